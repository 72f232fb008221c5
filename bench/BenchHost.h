// The plug-in as the benchmark programs host it: loaded through its C
// interface by the host library (octhost::PluginLibrary, octhost::Host),
// with one task of one connection and one action on an item trigger; the
// host answers the placeholders' item values, the plug-in's errors and
// warnings are counted (the first few shown on stderr), and the plug-in's
// system items are read. The host announces no trace level, as the gateway
// does not: the plug-in formats every trace; a run with OCT_TRACE_LEVEL set
// shows a host that announces one, as octhost does from --level. Also what
// the programs that run themselves again as children share: the
// application-data folder of an instance.
#pragma once

#include "host/OctHost.h"
#include "tests/support/TestSupport.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace benchhost {

// System items the benchmarks read: plug-in wide (node "_System") the
// pending REST requests (queued, buffered, stored) and replies; per REST
// action its counters.
constexpr uint32_t kPluginPendingRequests = 44;
constexpr uint32_t kPluginPendingReplies = 45;
constexpr uint32_t kActionSent = 39;
constexpr uint32_t kActionFailed = 40;
constexpr uint32_t kActionTimedOut = 61;
constexpr uint32_t kActionDropped = 71;

// "#%-ItemValue%ITEM-%#": the placeholder of an item's value.
std::u16string valuePlaceholder(const std::u16string& item);

// How the host runs the plug-in.
struct HostSettings {
    std::string pluginPath = testsupport::pluginPath();
    // In front of every message on stderr ("soak: "); may be empty.
    std::string messagePrefix;
    // Host::setRecording: false keeps no traces, condition keywords and
    // item queries, so that their memory and cost are not the plug-in's.
    bool recording = false;
    // Every this many firings of fire(item, value) the host forgets what it
    // recorded and its item tables first (Host::reset; recording stays as
    // set); 0: never.
    int resetEvery = 0;
    // stop() fails when the plug-in kept blocks of host memory.
    bool checkHostMemory = false;
    // Errors and warnings (levels 0 and 1) shown on stderr, the first this
    // many; all of them are counted.
    long shownErrorTraces = 10;
    // Sees every trace first, on the plug-in's threads; may be empty.
    std::function<void(const octhost::TraceRecord&)> traceObserver;
};

// The store-and-forward fields of a REST connection line.
struct StoreAndForward {
    bool active = false;
    std::u16string folder = u"saf";
    std::u16string megabytes = u"1";
    std::u16string requests = u"1000";
};

// One REST task: the processing line, a connection to 127.0.0.1:port
// (HTTP, anonymous, values as JSON: no "SendText", no "SendQuotes"; no
// certificate check interval, plain HTTP has none) and `actions` actions
// posting `payload` to `resource` on the item trigger `triggerItem` (one
// action is named `action`; several are `action` followed by 1, 2, ...).
struct RestTask {
    std::u16string taskId;
    std::u16string connection;
    std::u16string action;
    uint16_t port = 0;
    std::u16string timeoutSeconds = u"10";
    StoreAndForward storeAndForward;
    uint32_t requestLimit = 1000; // REST_REQ_PROC
    bool sequential = true;
    std::u16string resource;      // without quotes: u"in"
    std::u16string payload;
    std::u16string triggerItem;
    int actions = 1;
};

// The plug-in loaded and initialised in this process, with one task. Owned
// by a program's main function; every call on one thread (the host's
// firing thread). The plug-in's threads call the host's callbacks. Host is
// one per process: one BenchHost runs at a time.
class BenchHost {
public:
    BenchHost() = default;
    ~BenchHost() { stop(); }
    BenchHost(const BenchHost&) = delete;
    BenchHost& operator=(const BenchHost&) = delete;

    // Loads the plug-in, initialises it with the host's callbacks; false
    // (said on stderr) on any failure.
    bool start(HostSettings settings);
    // Adds task 1 with `taskLines` and one item trigger `triggerItem` whose
    // request line is `actionLine`; false (said on stderr) when refused.
    bool addTask(const std::u16string& taskLines, const std::u16string& actionLine, const std::u16string& triggerItem);
    // start() and addTask() of a REST task; actionCount() then reads its
    // actions' counters.
    bool startRest(HostSettings settings, const RestTask& task);

    // The host answers the placeholder of `item` with the 32-bit `value`.
    void serve(const std::u16string& item, int32_t value);
    // Fires the trigger once; false (said on stderr) when the plug-in
    // refuses.
    bool fire();
    // The same after serve(item, value) (and the reset that is due).
    bool fire(const std::u16string& item, int32_t value);

    // A 32-bit count of a system item; -1 when the plug-in has none, -2
    // when it is not a 32-bit count.
    int64_t count(uint32_t id, const std::u16string& node);
    int64_t pendingRequests() { return count(kPluginPendingRequests, u"_System"); }
    int64_t pendingReplies() { return count(kPluginPendingReplies, u"_System"); }
    // A counter of the REST task's actions (startRest), summed over them; -1
    // or -2 as count() when an action has none.
    int64_t actionCount(uint32_t id);

    // Terminates and unloads the plug-in; false (said on stderr) when
    // OCTTerminate fails or (checkHostMemory) host memory was not given
    // back. Idempotent.
    bool stop();

    // Traces of level 0 and 1 so far.
    long errorTraces() const { return m_errorTraces.load(); }

private:
    HostSettings m_settings;
    octhost::PluginLibrary m_plugin;
    octhost::TaskRecords m_records; // the task's host records; live as long as the task
    uintptr_t m_key = 0;            // the trigger's key
    std::vector<std::u16string> m_actionNodes; // the REST actions' system-item nodes
    bool m_initialized = false;
    int m_firesSinceReset = 0;
    std::atomic<long> m_errorTraces{0}; // traces of level 0 and 1, from any thread
};

// A temporary application-data folder for the children of a program, with
// the folder of `instance` in it; empty (said on stderr) when it cannot be
// made. The children get it as OCT_COMMON_APPDATA (runSelf).
class InstanceData {
public:
    explicit InstanceData(const char* instance);
    InstanceData(const InstanceData&) = delete;
    InstanceData& operator=(const InstanceData&) = delete;

    bool ready() const { return m_ready; }
    const std::string& path() const { return m_folder.path(); }
    const char* instance() const { return m_instance; }

private:
    testsupport::TempDir m_folder;
    const char* m_instance;
    bool m_ready = false;
};

// What "octhost receive" prints when it listens, before its port.
constexpr char kReceiverListening[] = "receiving on http://127.0.0.1:";

// The port `process` printed after `prefix` ("receiving on
// http://127.0.0.1:"), polled for up to `timeout`; 0 when it did not come
// by then, or when `endMarker` (unless null) came first.
uint16_t printedPort(const testsupport::BackgroundProcess& process, const std::string& prefix,
                     std::chrono::milliseconds timeout, const char* endMarker = nullptr);

// This program again with `arguments` and "-instance NAME" (the plug-in
// needs it), with `data` as its application-data folder; its standard
// output and error apart.
testsupport::ProcessResult runSelf(std::vector<std::string> arguments, const InstanceData& data);

} // namespace benchhost
