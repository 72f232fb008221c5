// Costs on the path of every entry point and fired trigger: formatting a
// trace text, finding a trigger item in a map of trigger keys, and filling
// large payload templates, when they are stored and when a trigger fires.
#include "actions/ConfigTriggerItem.h"
#include "actions/ITriggerAction.h"
#include "config/ConfigClientParser.h"
#include "frame/HostCallbacks.h"
#include "frame/PluginFrame.h"
#include "frame/TraceText.h"
#include "host/OctHost.h"
#include "platform/WinTime.h"
#include "runtime/HGCmnConvert.h"
#include "runtime/HGCmnList.h"
#include "runtime/HGCmnObject.h"
#include "tasks/IConfigTask.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

void BM_FormatTraceText(benchmark::State& state)
{
    uint32_t i = 0;
    for (auto _ : state) {
        const char16_t* text = FormatTraceText(u"    [%3.3lu] ##### Subscription Item ID: %s | OCT Item ID: %s", ++i,
                                               u"Channel1.Device1.Tag1", u"Plant.Area.Line.Temperature");
        benchmark::DoNotOptimize(text);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FormatTraceText);

// A trace of level 3 that the host does not read. Arg 0: no level announced,
// so the text is formatted and handed to a host that drops it (the cost
// before a host could announce one). Arg 1: the host announced level 2, and
// the call returns before formatting.
void BM_HostTraceFAboveTheHostsLevel(benchmark::State& state)
{
    OctHostCallbacks table{};
    table.trace = [](uint32_t, uint32_t level, const char16_t* text) {
        if (level <= 2)
            benchmark::DoNotOptimize(text);
    };
    HostCallbacks::install(&table);
    if (state.range(0) != 0)
        setenv("OCT_TRACE_LEVEL", "2", 1);
    else
        unsetenv("OCT_TRACE_LEVEL");
    HostCallbacks::readAnnouncedTraceLevel();
    uint32_t i = 0;
    for (auto _ : state)
        HostTraceF(0, 3, u"RequestQueue: %s takes request %lu of connection %s into the buffer", u"REST worker", ++i,
                   u"Conn1");
    unsetenv("OCT_TRACE_LEVEL");
    HostCallbacks::clear();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HostTraceFAboveTheHostsLevel)->Arg(0)->Arg(1);

// One UTC-to-local conversion with the process's zone (TZ as the benchmark
// was started with). Arg 0: as the conversions are now, the zone read again
// only when TZ changes or once a second. Arg 1: with a tzset() before each
// conversion, as every conversion did before (a stat of the zone file when
// TZ is unset).
void BM_LocalTimeConversion(benchmark::State& state)
{
    const bool tzsetEachTime = state.range(0) != 0;
    FILETIME utc = GetSystemTimeAsFileTime();
    for (auto _ : state) {
        if (tzsetEachTime)
            tzset();
        FILETIME local = 0;
        benchmark::DoNotOptimize(FileTimeToLocalFileTime(utc, &local));
        benchmark::DoNotOptimize(local);
        utc += 10000; // the next millisecond
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LocalTimeConversion)->Arg(0)->Arg(1);

void BM_TriggerMapFind(benchmark::State& state)
{
    const int64_t count = state.range(0);
    HGCmnList map;
    HGCmnListOptions options;
    options.typeWord = HGCmnListType::kMapOfObjectsByNumber;
    map.create(options);
    std::vector<HGCmnObject*> objects;
    for (int64_t i = 0; i < count; ++i) {
        auto* object = new HGCmnObject();
        uintptr_t key = 0;
        object->GetNumericKey(&key);
        map.add(object, HGCmnListKey::numeric(key));
        objects.push_back(object);
    }
    size_t next = 0;
    for (auto _ : state) {
        uintptr_t key = 0;
        objects[next]->GetNumericKey(&key);
        next = (next + 1) % objects.size();
        auto* found = static_cast<HGCmnObject*>(map.findByKey(HGCmnListKey::numeric(key)));
        benchmark::DoNotOptimize(found);
        if (found)
            found->Release();
    }
    map.destroy();
    for (HGCmnObject* object : objects)
        object->Release();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TriggerMapFind)->Arg(10)->Arg(100)->Arg(1000);

// --- Large templates --------------------------------------------------------

// A JSON payload template of about `units` UTF-16 units: records of three
// placeholders of an item of their own (a quoted number among them) and
// special-character placeholders between the records. `tags` gets the
// item names.
std::u16string LargeTemplate(size_t units, std::vector<std::u16string>* tags)
{
    std::u16string text = u"[";
    for (size_t i = 0; text.size() < units; ++i) {
        const std::u16string tag = u"Tag" + octhost::FromUtf8(std::to_string(i));
        if (tags)
            tags->push_back(tag);
        text += u"{\"id\":\"#%-ItemItemID%" + tag + u"-%#\",\"v\":\"#%-ItemValue%" + tag +
                u"-%#\",\"q\":#%-ItemQuality%" + tag + u"-%#},#%-CRLF-%##%-TAB-%#";
    }
    return text + u"{}]";
}

// Storing a template: the special-character placeholders replaced.
void BM_StoreLargeTemplate(benchmark::State& state)
{
    const HGCmnString text(LargeTemplate(static_cast<size_t>(state.range(0)) * 1024, nullptr).c_str());
    for (auto _ : state) {
        HGCmnString stored = ConfigTriggerAction::ReplaceSpecialCharacterPlaceholders(text);
        benchmark::DoNotOptimize(stored.data());
    }
    state.SetBytesProcessed(state.iterations() * text.length() * 2);
}
BENCHMARK(BM_StoreLargeTemplate)->Arg(16)->Arg(64)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond);

// One firing of a REST action with a large template: every placeholder
// queried from the host stand-in and filled in, the request built (the
// connection is not started, so no worker takes it). Parsing the request
// line (storing the template) is measured as the set-up's own figure.
void BM_FireLargeTemplate(benchmark::State& state)
{
    octhost::Host& host = octhost::Host::instance();
    host.reset();
    host.setRecording(false);
    PluginFrame::OnLibraryLoad();
    if (PluginFrame::Initialize(host.callbacks()) != OCT_S_OK) {
        state.SkipWithError("Initialize failed");
        PluginFrame::OnLibraryUnload();
        return;
    }
    std::vector<std::u16string> tags;
    const std::u16string payload = LargeTemplate(static_cast<size_t>(state.range(0)) * 1024, &tags);
    for (size_t i = 0; i < tags.size(); ++i) {
        octhost::HostValue value;
        value.itemId = tags[i];
        value.value.vt = OCT_VT_I4;
        value.value.u.lVal = static_cast<int32_t>(i);
        for (const char16_t* type : {u"ItemItemID", u"ItemValue", u"ItemQuality"})
            host.setItemValues(u"#%-" + std::u16string(type) + u"%" + tags[i] + u"-%#", {value});
    }
    const std::u16string connection =
        u"REST\tt1\tConn1\tActive\tHTTP\t127.0.0.1:9\tAnonymous\tx\tx\t10\tInactive\tsaf\t1\t1000\tOff\tFALSE"
        u"\t100\tutc\t\tFALSE\t0\n";
    const std::u16string request = u"REST_REQ\tDefault\tt1\tA1\tActive\t\"in\"\tPOST\t{}\t" + payload +
                                   u"\tapplication/json\tx\n";
    auto* item = new ConfigTriggerItem();
    GetClientParser()->Parse(connection.c_str(), nullptr);
    const auto stored = std::chrono::steady_clock::now();
    GetClientParser()->Parse(request.c_str(), item);
    const double storeSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - stored).count();
    IConfigTask* task = GetClientParser()->FindTask(u"t1");
    ITriggerAction* action = task ? task->findAction(QStringLiteral("A1")) : nullptr;
    if (!action) {
        state.SkipWithError("no action");
    } else {
        for (auto _ : state) {
            HGCmnList trueList;
            HGCmnList falseList;
            HGCmnListOptions options;
            options.typeWord = HGCmnListType::kListOfStrings;
            trueList.create(options);
            falseList.create(options);
            action->Execute(1, 0, nullptr, trueList, falseList);
        }
        state.counters["placeholders"] = static_cast<double>(tags.size() * 3);
        state.counters["store_s"] = storeSeconds;
        state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(payload.size()) * 2);
    }
    if (task)
        task->Release();
    item->Release();
    PluginFrame::Terminate();
    PluginFrame::OnLibraryUnload();
    host.reset();
}
BENCHMARK(BM_FireLargeTemplate)->Arg(16)->Arg(64)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
