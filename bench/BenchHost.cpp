/*
 * Runs the plug-in in this process for a benchmark, from loading it to checking what it left
 * behind. The order is start() and addTask(), or startRest() in place of both, then firings and
 * counter reads, then stop(), which the destructor also calls. The host is one shared object, so
 * start() resets it and stop() takes the trace sink off it. Two helpers serve programs with
 * children: one polls a child's output for its port, the other runs this same binary again.
 */
#include "bench/BenchHost.h"

#include "tests/config/ConfigLines.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>

namespace benchhost {

using configtest::line;

std::u16string valuePlaceholder(const std::u16string& item)
{
    return u"#%-ItemValue%" + item + u"-%#";
}

bool BenchHost::start(HostSettings settings)
{
    m_settings = std::move(settings);
    const char* prefix = m_settings.messagePrefix.c_str();
    octhost::Host& host = octhost::Host::instance();
    host.reset();
    host.setRecording(m_settings.recording);
    // The sink runs on the plug-in's threads; the settings are not changed
    // while the plug-in runs. Without an observer it needs only the errors
    // and warnings.
    const uint32_t sinkLevel = m_settings.traceObserver ? UINT32_MAX : 1u;
    host.setTraceSink([this](const octhost::TraceRecord& trace) {
        if (m_settings.traceObserver)
            m_settings.traceObserver(trace);
        if (trace.level > 1)
            return;
        // fetch_add gives the count before this trace: with 10 shown, the traces that get 0 to 9
        // are printed, and the eleventh gets 10 and is only counted.
        if (m_errorTraces.fetch_add(1) < m_settings.shownErrorTraces)
            std::fprintf(stderr, "%splug-in trace (level %u): %s\n", m_settings.messagePrefix.c_str(), trace.level,
                         octhost::ToUtf8(trace.text).c_str());
    }, sinkLevel);
    std::string error;
    if (!m_plugin.load(m_settings.pluginPath, &error)) {
        std::fprintf(stderr, "%scannot load the plug-in %s: %s\n", prefix, m_settings.pluginPath.c_str(),
                     error.c_str());
        return false;
    }
    if (m_plugin.initialize(host.callbacks()) != OCT_S_OK) {
        std::fprintf(stderr, "%sOCTInitialize failed\n", prefix);
        return false;
    }
    // Set only after success: stop() then calls terminate() for an initialised plug-in only, but
    // still unloads one whose OCTInitialize failed.
    m_initialized = true;
    return true;
}

bool BenchHost::addTask(const std::u16string& taskLines, const std::u16string& actionLine,
                        const std::u16string& triggerItem)
{
    m_key = m_records.addTrigger(OCT_TRIGGER_ITEM, actionLine, triggerItem);
    if (m_records.addTask(m_plugin, 1, taskLines) != OCT_S_OK) {
        std::fprintf(stderr, "%sOCTAddTask failed\n", m_settings.messagePrefix.c_str());
        return false;
    }
    return true;
}

bool BenchHost::startRest(HostSettings settings, const RestTask& task)
{
    if (!start(std::move(settings)))
        return false;
    const std::u16string address = octhost::FromUtf8("127.0.0.1:" + std::to_string(task.port));
    const StoreAndForward& saf = task.storeAndForward;
    // The fields go by position. The two "x" take the places of SendText and SendQuotes, which
    // leaves both off.
    const std::u16string connection =
        line({u"REST", task.taskId, task.connection, u"Active", u"HTTP", address, u"Anonymous", u"x", u"x",
              task.timeoutSeconds, saf.active ? u"Active" : u"Inactive", saf.folder, saf.megabytes, saf.requests,
              u"Off", u"FALSE", u"100", u"utc", u"", u"FALSE", u"0"});
    const std::u16string processing = line({u"REST_REQ_PROC", octhost::FromUtf8(std::to_string(task.requestLimit)),
                                            task.sequential ? u"Sequential" : u"Parallel"});
    std::u16string requests;
    m_actionNodes.clear();
    // A count of 0 or less still gives one action, so there is a request line to add.
    for (int i = 1; i <= std::max(1, task.actions); ++i) {
        const std::u16string action =
            task.actions > 1 ? task.action + octhost::FromUtf8(std::to_string(i)) : task.action;
        requests += line({u"REST_REQ", u"Default", task.taskId, action, u"Active", u"\"" + task.resource + u"\"",
                          u"POST", u"{}", task.payload, u"application/json", u"x"});
        m_actionNodes.push_back(u"_System.Data_Destination.REST." + task.connection + u"." + action);
    }
    return addTask(processing + connection, requests, task.triggerItem);
}

void BenchHost::serve(const std::u16string& item, int32_t value)
{
    octhost::HostValue answer;
    answer.itemId = item;
    answer.value.vt = OCT_VT_I4;
    answer.value.u.lVal = value;
    octhost::Host::instance().setItemValues(valuePlaceholder(item), {answer});
}

bool BenchHost::fire()
{
    if (m_plugin.fireTrigger(m_records.taskIndex, m_key, nullptr) == OCT_S_OK)
        return true;
    std::fprintf(stderr, "%sOCTFireTrigger failed\n", m_settings.messagePrefix.c_str());
    return false;
}

bool BenchHost::fire(const std::u16string& item, int32_t value)
{
    // With resetEvery 3 the counter goes 1, 2, 3: firings 1 and 2 leave the host alone, firing 3
    // resets it first and starts again from 0. The fire() without arguments does not count.
    if (m_settings.resetEvery > 0 && ++m_firesSinceReset >= m_settings.resetEvery) {
        octhost::Host& host = octhost::Host::instance();
        host.reset(); // no firing is under way: no block of the host is in use
        host.setRecording(m_settings.recording); // reset records again
        m_firesSinceReset = 0;
    }
    // Comes after the reset, which would drop the value with the other item tables.
    serve(item, value);
    if (m_plugin.fireTrigger(m_records.taskIndex, m_key, nullptr) == OCT_S_OK)
        return true;
    std::fprintf(stderr, "%sOCTFireTrigger failed at %s = %d\n", m_settings.messagePrefix.c_str(),
                 octhost::ToUtf8(item).c_str(), value);
    return false;
}

int64_t BenchHost::count(uint32_t id, const std::u16string& node)
{
    OctVariant value{};
    if (m_plugin.getValueForSystemItem(id, node.c_str(), &value) != OCT_S_OK)
        return -1;
    const int64_t number = value.vt == OCT_VT_UI4 ? static_cast<int64_t>(value.u.ulVal) : -2;
    // Cleared for the -2 case too, as a value of another type may own memory.
    OctVariantClear(&value);
    return number;
}

int64_t BenchHost::actionCount(uint32_t id)
{
    int64_t sum = 0;
    for (const std::u16string& node : m_actionNodes) {
        const int64_t one = count(id, node);
        // A negative result is an error code and must not enter the sum: 5 and -1 would otherwise
        // read as a count of 4.
        if (one < 0)
            return one;
        sum += one;
    }
    return sum;
}

bool BenchHost::stop()
{
    const char* prefix = m_settings.messagePrefix.c_str();
    bool ok = true;
    if (m_initialized) {
        // Cleared before the call, so a second stop() (the destructor's after an explicit one)
        // does not terminate again, even when this one fails.
        m_initialized = false;
        if (m_plugin.terminate() != OCT_S_OK) {
            std::fprintf(stderr, "%sOCTTerminate failed\n", prefix);
            ok = false;
        }
        // Counted after terminate(), so blocks the plug-in gives back while ending do not count as
        // kept.
        const size_t outstanding = octhost::Host::instance().outstandingAllocations();
        if (m_settings.checkHostMemory && outstanding != 0) {
            std::fprintf(stderr, "%sthe plug-in kept %zu blocks of host memory\n", prefix, outstanding);
            ok = false;
        }
    }
    if (m_plugin.isLoaded())
        m_plugin.unload();
    // The sink holds a pointer to this object, and the host outlives it, so it is taken off here,
    // after the unload and also when start() failed.
    octhost::Host::instance().setTraceSink(nullptr);
    return ok;
}

// Keeps the pointer and not a copy of the text: the text must outlive the object.
InstanceData::InstanceData(const char* instance) : m_instance(instance)
{
    const std::filesystem::path folder =
        std::filesystem::path(m_folder.path()) / "Halvern" / "Tessaro Gateway" / instance;
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error)
        std::fprintf(stderr, "cannot create %s: %s\n", folder.c_str(), error.message().c_str());
    m_ready = !error;
}

uint16_t printedPort(const testsupport::BackgroundProcess& process, const std::string& prefix,
                     std::chrono::milliseconds timeout, const char* endMarker)
{
    uint16_t port = 0;
    testsupport::waitUntil(
        [&] {
            const std::string output = process.output();
            const size_t at = output.find(prefix);
            if (at != std::string::npos)
                port = static_cast<uint16_t>(std::atoi(output.c_str() + at + prefix.size()));
            // A prefix without digits yet gives 0 and polling goes on, unless the end marker is
            // there.
            return port != 0 || (endMarker && output.find(endMarker) != std::string::npos);
        },
        timeout);
    return port;
}

testsupport::ProcessResult runSelf(std::vector<std::string> arguments, const InstanceData& data)
{
    arguments.push_back("-instance");
    arguments.push_back(data.instance());
    testsupport::ProcessOptions process;
    process.environment = {"OCT_COMMON_APPDATA=" + data.path()};
    process.separateError = true;
    // /proc/self/exe is the running binary itself, whatever the working directory or the name it
    // was started by.
    return testsupport::runProcess("/proc/self/exe", arguments, process);
}

} // namespace benchhost
