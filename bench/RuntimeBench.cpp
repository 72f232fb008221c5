// Costs on the path of every entry point and fired trigger: formatting a
// trace text, finding a trigger item in a map of trigger keys, filling
// large payload templates, when they are stored and when a trigger fires,
// and the host thread's cost of one OCTFireTrigger beside the same work in
// minimal C++.
#include "actions/ConfigTriggerItem.h"
#include "actions/ITriggerAction.h"
#include "config/ConfigClientParser.h"
#include "frame/HostCallbacks.h"
#include "frame/ConnectionManager.h"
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
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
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

// --- One action, five placeholders -------------------------------------------

// The payload of the firing case: five placeholders of three items (a text
// item id, an integer, a double, a text value and a timestamp), about 100
// bytes once filled.
constexpr const char16_t* kFivePlaceholderTemplate =
    u"{\"item\":\"#%-ItemItemID%Line1.Speed-%#\",\"value\":#%-ItemValue%Line1.Speed-%#,"
    u"\"temperature\":#%-ItemValue%Line1.Temp-%#,\"state\":\"#%-ItemValue%Line1.State-%#\","
    u"\"time\":\"#%-ItemTimestamp%Line1.Speed-%#\"}";

// 2026-12-22 10:30:15.250 UTC as a FILETIME.
constexpr OctFileTime kSampleTime = 134424090152500000ull;

// The host's answers for the five placeholders: one value each.
void SetFivePlaceholderValues(octhost::Host& host)
{
    octhost::HostValue speed;
    speed.itemId = u"Line1.Speed";
    speed.value.vt = OCT_VT_I4;
    speed.value.u.lVal = 1234;
    speed.timestamp = kSampleTime;
    octhost::HostValue temperature;
    temperature.itemId = u"Line1.Temp";
    temperature.value.vt = OCT_VT_R8;
    temperature.value.u.dblVal = 21.5;
    temperature.timestamp = kSampleTime;
    octhost::HostValue state;
    state.itemId = u"Line1.State";
    state.value.vt = OCT_VT_BSTR;
    state.value.u.bstrVal = OctBstrAlloc(u"Running");
    state.timestamp = kSampleTime;
    host.setItemValues(u"#%-ItemItemID%Line1.Speed-%#", {speed});
    host.setItemValues(u"#%-ItemValue%Line1.Speed-%#", {speed});
    host.setItemValues(u"#%-ItemValue%Line1.Temp-%#", {temperature});
    host.setItemValues(u"#%-ItemValue%Line1.State-%#", {state});
    host.setItemValues(u"#%-ItemTimestamp%Line1.Speed-%#", {speed});
    OctBstrFree(state.value.u.bstrVal);
}

// A TCP port on 127.0.0.1 that completes connections in the kernel and never
// accepts them: requests sent there wait for an answer until their time-out,
// so the REST worker holds the first request and leaves the others queued.
class NeverAcceptingPort {
public:
    NeverAcceptingPort()
    {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(m_fd, 16) != 0 || getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        m_port = ntohs(address.sin_port);
    }
    ~NeverAcceptingPort()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    NeverAcceptingPort(const NeverAcceptingPort&) = delete;
    NeverAcceptingPort& operator=(const NeverAcceptingPort&) = delete;
    uint16_t port() const { return m_port; }

private:
    int m_fd = -1;
    uint16_t m_port = 0;
};

// The same work in minimal C++: the five values read from the same host
// stand-in, formatted, filled into the template split once beforehand, and
// one request record built and queued.
class MinimalFiring {
public:
    explicit MinimalFiring(const OctHostCallbacks* host) : m_host(host)
    {
        // Pieces of literal text and the placeholder after each.
        const std::u16string text(kFivePlaceholderTemplate);
        size_t position = 0;
        while (true) {
            const size_t start = text.find(u"#%-", position);
            const size_t stop = start == std::u16string::npos ? start : text.find(u"-%#", start);
            if (stop == std::u16string::npos) {
                m_tail = octhost::ToUtf8(text.substr(position));
                break;
            }
            Slot slot;
            slot.literal = octhost::ToUtf8(text.substr(position, start - position));
            slot.name = text.substr(start, stop + 3 - start);
            slot.kind = slot.name.find(u"Timestamp") != std::u16string::npos ? Slot::Timestamp
                        : slot.name.find(u"ItemID") != std::u16string::npos  ? Slot::ItemId
                                                                             : Slot::Value;
            m_slots.push_back(slot);
            position = stop + 3;
        }
        m_payloadSize = m_tail.size();
        for (const Slot& slot : m_slots)
            m_payloadSize += slot.literal.size() + 32;
    }

    void fire()
    {
        auto request = std::make_unique<Request>();
        request->url = "http://127.0.0.1/in";
        request->contentType = "application/json";
        request->payload.reserve(m_payloadSize);
        for (const Slot& slot : m_slots) {
            request->payload += slot.literal;
            OctValueBlock* block = nullptr;
            uint32_t flag = 0;
            if (m_host->getItemValues(1, nullptr, slot.name.c_str(), &block, &flag) && block && block->count == 1)
                appendValue(&request->payload, block->items[0], block->values[0], slot.kind);
            freeBlock(block);
        }
        request->payload += m_tail;
        std::lock_guard<std::mutex> lock(m_queueLock);
        m_queue.push_back(std::move(request));
    }
    size_t lastPayloadSize()
    {
        std::lock_guard<std::mutex> lock(m_queueLock);
        return m_queue.empty() ? 0 : m_queue.back()->payload.size();
    }

private:
    struct Slot {
        std::string literal;  // the text before the placeholder
        std::u16string name;  // the placeholder, as the host is asked
        enum Kind { Value, ItemId, Timestamp } kind = Value;
    };
    struct Request {
        std::string url;
        std::string contentType;
        std::string payload;
    };

    static void appendText(std::string* out, const char16_t* text)
    {
        for (const char16_t* unit = text; unit && *unit; ++unit) {
            if (*unit == u'"' || *unit == u'\\')
                out->push_back('\\');
            if (*unit < 0x80)
                out->push_back(static_cast<char>(*unit));
            else
                out->append(octhost::ToUtf8(std::u16string(1, *unit)));
        }
    }
    static void appendValue(std::string* out, const OctItemRecord& item, const OctValueRecord& record,
                            Slot::Kind kind)
    {
        char buffer[64];
        if (kind == Slot::ItemId) {
            appendText(out, item.itemId);
            return;
        }
        if (kind == Slot::Timestamp) {
            const time_t seconds = static_cast<time_t>(record.timestamp / 10000000ull - 11644473600ull);
            tm parts{};
            gmtime_r(&seconds, &parts);
            const size_t length = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &parts);
            out->append(buffer, length);
            return;
        }
        const OctVariant& value = *record.value;
        switch (value.vt) {
        case OCT_VT_I4: {
            const auto result = std::to_chars(buffer, buffer + sizeof buffer, value.u.lVal);
            out->append(buffer, result.ptr);
            break;
        }
        case OCT_VT_R8: {
            const auto result = std::to_chars(buffer, buffer + sizeof buffer, value.u.dblVal);
            out->append(buffer, result.ptr);
            break;
        }
        case OCT_VT_BSTR:
            appendText(out, value.u.bstrVal);
            break;
        default:
            break;
        }
    }
    // The host stand-in's own blocks: it frees them as a plug-in must.
    static void freeBlock(OctValueBlock* block) { octhost::Host::instance().freeValueBlock(block); }

    const OctHostCallbacks* m_host;
    std::vector<Slot> m_slots;
    std::string m_tail;
    size_t m_payloadSize = 0;
    std::mutex m_queueLock;
    std::deque<std::unique_ptr<Request>> m_queue; // guarded by m_queueLock
};

double ThreadCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The host thread's cost of OCTFireTrigger for a trigger with one REST
// action whose payload has five placeholders: the condition, the five
// item-value queries answered by the host stand-in, the filled payload and
// the request handed to the REST worker's queue. The worker's first request
// waits at a port that never answers, the rest stay queued (the request
// limit is above the number of firings), so only the firing thread works.
// Time is the firing thread's CPU time. Every 1000 firings the minimal C++
// doing the same work runs 1000 times beside it (not counted in the
// benchmark's time); the counters give both per call and their ratio.
void BM_FireFivePlaceholders(benchmark::State& state)
{
    octhost::Host& host = octhost::Host::instance();
    host.reset();
    host.setRecording(false);
    NeverAcceptingPort port;
    PluginFrame::OnLibraryLoad();
    if (port.port() == 0 || PluginFrame::Initialize(host.callbacks()) != OCT_S_OK) {
        state.SkipWithError("no port or Initialize failed");
        PluginFrame::OnLibraryUnload();
        return;
    }
    SetFivePlaceholderValues(host);
    // What OCTAddTask does with the task's texts, without the instance
    // folder (no store-and-forward, no certificates are used): the
    // connection read, the trigger added, the connection started.
    const std::u16string address = u"127.0.0.1:" + octhost::FromUtf8(std::to_string(port.port()));
    const std::u16string connection =
        u"REST_REQ_PROC\t10000000\tSequential\n"
        u"REST\tt1\tConn1\tActive\tHTTP\t" + address + u"\tAnonymous\tx\tx\t600\tInactive\tsaf\t1\t1000\tOff\tFALSE"
        u"\t100\tutc\t\tFALSE\t0\n";
    const std::u16string request = u"REST_REQ\tDefault\tt1\tA1\tActive\t\"in\"\tPOST\t{}\t" +
                                   std::u16string(kFivePlaceholderTemplate) + u"\tapplication/json\tx\n";
    octhost::TaskRecords records;
    const uintptr_t key = records.addTrigger(OCT_TRIGGER_ITEM, request, u"T1");
    GetClientParser()->Parse(connection.c_str(), nullptr);
    GetConnectionManager()->AddTrigger(records.triggers()[0]);
    IConfigTask* task = GetClientParser()->FindTask(u"t1");
    if (task) {
        task->start();
        task->connect();
    }
    OctTriggerData data{};
    data.type = OCT_TRIGGER_ITEM;
    MinimalFiring minimal(host.callbacks());

    // The first firing's payload, as the action traces it when it hands
    // the request on: every placeholder filled.
    std::u16string firstPayload;
    host.setTraceSink([&firstPayload](const octhost::TraceRecord& trace) {
        static const std::u16string kExecuting = u"RestTriggerAction - executing action: ";
        if (trace.text.compare(0, kExecuting.size(), kExecuting) == 0)
            firstPayload = trace.text.substr(kExecuting.size());
    });
    PluginFrame::FireTrigger(1, key, &data);
    host.setTraceSink(nullptr);
    if (firstPayload.empty() || firstPayload.find(u"#%-") != std::u16string::npos)
        state.SkipWithError("the payload was not filled");

    // Warm-up: the queue's thread started, the first request in flight.
    for (int i = 0; i < 1000; ++i) {
        PluginFrame::FireTrigger(1, key, &data);
        minimal.fire();
    }
    ITriggerAction* action = task ? task->findAction(QStringLiteral("A1")) : nullptr;
    const uint32_t droppedBefore = action ? action->droppedCount() : 0;

    constexpr int64_t kChunk = 1000;
    double minimalSeconds = 0;
    int64_t minimalCalls = 0;
    int64_t fired = 0;
    const double started = ThreadCpuSeconds();
    for (auto _ : state) {
        PluginFrame::FireTrigger(1, key, &data);
        if (++fired % kChunk == 0) {
            state.PauseTiming();
            const double before = ThreadCpuSeconds();
            for (int64_t i = 0; i < kChunk; ++i)
                minimal.fire();
            minimalSeconds += ThreadCpuSeconds() - before;
            minimalCalls += kChunk;
            state.ResumeTiming();
        }
    }
    const double fireSeconds = ThreadCpuSeconds() - started - minimalSeconds;
    if (!action || action->droppedCount() != droppedBefore)
        state.SkipWithError("requests were dropped: not the queueing path");
    const double fireUs = fired ? fireSeconds * 1e6 / static_cast<double>(fired) : 0;
    const double minimalUs = minimalCalls ? minimalSeconds * 1e6 / static_cast<double>(minimalCalls) : 0;
    state.counters["fire_us"] = fireUs;
    state.counters["minimal_us"] = minimalUs;
    state.counters["ratio"] = minimalUs > 0 ? fireUs / minimalUs : 0;
    state.counters["payload_bytes"] = static_cast<double>(octhost::ToUtf8(firstPayload).size());
    state.counters["minimal_payload_bytes"] = static_cast<double>(minimal.lastPayloadSize());
    state.SetItemsProcessed(state.iterations());

    if (task)
        task->Release();
    PluginFrame::Terminate();
    PluginFrame::OnLibraryUnload();
    host.reset();
}
BENCHMARK(BM_FireFivePlaceholders)->Iterations(50000)->Repetitions(3)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
