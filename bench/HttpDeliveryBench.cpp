// HTTP delivery, end to end, against a local nginx: how many requests per
// second the plug-in delivers in sequential and in parallel mode, what each
// request costs in CPU and memory, where the CPU time goes (per thread), the
// latency from firing a trigger to the request's arrival at a server, and
// the same figures for wrk, a load generator written for nothing but this,
// against the same nginx location with the same payload.
//
//   http_delivery_bench [--plugin PATH] [--requests N] [--mode sequential|parallel|both]
//                       [--window N] [--wrk-seconds S] [--early-answer] [--no-latency] [--no-wrk]
//
// The nginx location reads each request's body before it answers, as a
// REST server does (it hands the request on to an internal location of the
// same nginx once the body is in); --early-answer uses a location that
// answers as soon as the header is in, without waiting for the body.
//
// What runs where:
//   parent      starts nginx (its own configuration, prefix, logs and temp
//               folders in a temporary folder; loopback only), runs the
//               children one after the other, runs wrk, stops nginx, prints
//               the table. Exit code 0 only when every step succeeded.
//   throughput  (--child-throughput MODE) a fresh process per mode, so that
//   child       its peak memory is that mode's: loads the plug-in, adds one
//               task with one REST connection to nginx and one action, fires
//               the trigger N times from the main thread as fast as the
//               plug-in takes them while at most --window requests are
//               pending in the plug-in, waits until every one is delivered
//               and prints one line of figures. Without --requests, N is
//               what the warm-up's rate delivers in about four seconds
//               (at most 30000 sequential, 100000 parallel).
//   latency     (--child-latency MODE) a fresh process per mode with a
//   child       recording server of its own (it records each request's
//               arrival time): fires at a steady rate well below saturation
//               (half the rate of its warm-up and of the throughput child, at
//               most 500/s sequential and 2000/s parallel), then as fast as
//               the window allows, and matches every arrival to its firing
//               by the sequence number in the payload.
// A child re-runs this program with "-instance Bench" on its command line,
// which the plug-in requires. Every load loop is bounded by a count and a
// deadline; a child also arms an alarm, a minute past its last deadline,
// that ends it should it hang anyway.
//
// The child's line: "BENCH" then TAB-separated key=value fields; the keys
// "thread:NAME" carry "CPU-SECONDS:THREAD-COUNT" of the threads of that name.
#include "host/OctHost.h"
#include "tests/config/ConfigLines.h"
#include "tests/support/RecordingServer.h"
#include "tests/support/TestSupport.h"

#include <QCoreApplication>
#include <QStringList>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using configtest::line;

// --- What every part shares -----------------------------------------------------------

constexpr char kNginx[] = "/usr/sbin/nginx";
constexpr char kWrk[] = "/usr/bin/wrk";
// The locations that answer each POST with 200 and a short body: after the
// whole body is in, or at once; the internal one that answers for the
// first; the one that reports nginx's request counter.
constexpr char kDeliveryPath[] = "/in";
constexpr char kEarlyPath[] = "/early";
constexpr char kAnswerPath[] = "/answer";
constexpr char kStatusPath[] = "/nginx-status";
constexpr char kInstanceName[] = "Bench";

// The connection, its task id and the action, as the system items name them.
constexpr char16_t kTaskId[] = u"b1";
constexpr char16_t kConnection[] = u"Bench";
constexpr char16_t kAction[] = u"Post";
// The payload's placeholder names this host item: the sequence number.
constexpr char16_t kSeqPlaceholder[] = u"#%-ItemValue%Seq-%#";

// System items (REST side): the plug-in-wide pending requests (queued,
// buffered, stored) and replies, and the action's counters.
constexpr uint32_t kPluginPendingRequests = 44;
constexpr uint32_t kPluginPendingReplies = 45;
constexpr uint32_t kActionSent = 39;
constexpr uint32_t kActionFailed = 40;
constexpr uint32_t kActionTimedOut = 61;
constexpr uint32_t kActionDropped = 71;

// Requests delivered before the measurement starts: connections open, the
// network layer's thread up, first allocations done. Their rate sizes a
// measurement whose count was not given.
constexpr int kWarmUpRequests = 50;
// How long a measurement sized by the warm-up lasts, about, and its least
// number of requests.
constexpr double kTargetSeconds = 4.0;
constexpr long kLeastRequests = 100;
// How often a firing thread that waits for room in the window asks the
// plug-in again, and how often one that waits for the last deliveries does
// (the end of a run is seen that much late at most; the polls cost the
// firing thread CPU time, which is why they are not more frequent).
constexpr std::chrono::milliseconds kPollInterval{1};
constexpr std::chrono::milliseconds kDeliveredPollInterval{4};
// The host library records every trace, item query and condition it
// answers; it forgets them every this many firings, so that its own records
// neither grow with the run nor count as the plug-in's memory.
constexpr int kHostResetEvery = 1000;
// The window is checked every this many firings.
constexpr int kWindowCheckEvery = 16;
// A child's alarm before it knows its deadlines, and how long after its
// last deadline the alarm goes off.
constexpr unsigned kChildAlarmSeconds = 240;
constexpr auto kAlarmAfterDeadline = std::chrono::seconds(60);

// Re-arms the alarm of a child for kAlarmAfterDeadline past `deadline`.
void armAlarm(std::chrono::steady_clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
    alarm(static_cast<unsigned>(std::max<long long>(1, (left + kAlarmAfterDeadline).count())));
}

// A payload of about 150 bytes whose first field is the sequence number.
std::u16string payloadTemplate()
{
    return u"{\"seq\":" + std::u16string(kSeqPlaceholder) +
           u",\"v\":\"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdefghijklmnopqrstuvwxyz"
           u"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789\",\"q\":192}";
}

// The payload as the plug-in renders it for one sequence number (wrk sends
// this one).
std::string renderedPayload(long sequence)
{
    std::string text = octhost::ToUtf8(payloadTemplate());
    const std::string placeholder = octhost::ToUtf8(kSeqPlaceholder);
    text.replace(text.find(placeholder), placeholder.size(), std::to_string(sequence));
    return text;
}

double secondsBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

// A number from an option's text; nothing when it is not a positive whole
// number within `limit`.
std::optional<long> positiveNumber(const char* text, long limit)
{
    if (!text || !*text)
        return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || *end != 0 || value <= 0 || value > limit)
        return std::nullopt;
    return value;
}

// "BENCH\tk=v\t..." into its fields; empty when the line is not there.
std::map<std::string, std::string> parseResultLine(const std::string& output)
{
    std::map<std::string, std::string> fields;
    std::istringstream lines(output);
    std::string text;
    while (std::getline(lines, text)) {
        if (text.rfind("BENCH\t", 0) != 0)
            continue;
        std::istringstream parts(text.substr(6));
        std::string field;
        while (std::getline(parts, field, '\t')) {
            const size_t equals = field.find('=');
            if (equals != std::string::npos)
                fields[field.substr(0, equals)] = field.substr(equals + 1);
        }
    }
    return fields;
}

double numberField(const std::map<std::string, std::string>& fields, const std::string& key, double fallback = NAN)
{
    const auto it = fields.find(key);
    if (it == fields.end())
        return fallback;
    char* end = nullptr;
    const double value = std::strtod(it->second.c_str(), &end);
    return end == it->second.c_str() ? fallback : value;
}

// --- Process figures (a child measures itself) ----------------------------------------

// CPU seconds (user + system) of the whole process so far.
double processCpuSeconds()
{
    rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) != 0) {
        std::perror("getrusage");
        return NAN;
    }
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A field of /proc/self/status in KiB ("VmHWM", "VmRSS"); -1 when absent.
long statusKiB(const char* name)
{
    std::ifstream status("/proc/self/status");
    std::string text;
    const std::string prefix = std::string(name) + ":";
    while (std::getline(status, text)) {
        if (text.rfind(prefix, 0) == 0)
            return std::strtol(text.c_str() + prefix.size(), nullptr, 10);
    }
    std::fprintf(stderr, "http_delivery_bench: /proc/self/status has no %s\n", name);
    return -1;
}

// One thread of this process at one moment.
struct ThreadSample {
    std::string name;  // /proc/self/task/TID/comm (at most 15 bytes)
    double cpuSeconds; // utime + stime
};

// Every thread of this process now, by thread id. A thread that ends while
// it is read is left out.
std::map<long, ThreadSample> sampleThreads()
{
    std::map<long, ThreadSample> threads;
    static const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    DIR* folder = opendir("/proc/self/task");
    if (!folder) {
        std::perror("opendir /proc/self/task");
        return threads;
    }
    while (const dirent* entry = readdir(folder)) {
        if (entry->d_name[0] == '.')
            continue;
        const std::string base = std::string("/proc/self/task/") + entry->d_name;
        std::ifstream statFile(base + "/stat");
        std::string stat;
        if (!std::getline(statFile, stat))
            continue;
        std::ifstream commFile(base + "/comm");
        std::string comm;
        std::getline(commFile, comm);
        // The fields after the name in parentheses: state is the first,
        // utime the 12th, stime the 13th.
        const size_t close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream fields(stat.substr(close + 1));
        std::string field;
        double utime = 0;
        double stime = 0;
        for (int i = 1; i <= 13 && fields >> field; ++i) {
            if (i == 12)
                utime = std::strtod(field.c_str(), nullptr);
            else if (i == 13)
                stime = std::strtod(field.c_str(), nullptr);
        }
        threads[std::strtol(entry->d_name, nullptr, 10)] = ThreadSample{comm, (utime + stime) / ticks};
    }
    closedir(folder);
    return threads;
}

// The CPU each thread name spent between two samples, as "thread:NAME"
// fields. The main thread is the host's firing thread. Threads that came
// up in between count from zero; threads that ended in between are
// missing (the parent shows the rest of the process's CPU apart).
std::string threadFields(const std::map<long, ThreadSample>& before, const std::map<long, ThreadSample>& after)
{
    struct Group {
        double seconds = 0;
        int count = 0;
    };
    std::map<std::string, Group> groups;
    const long mainThread = static_cast<long>(getpid());
    for (const auto& [tid, sample] : after) {
        const auto old = before.find(tid);
        const double spent = sample.cpuSeconds - (old == before.end() ? 0.0 : old->second.cpuSeconds);
        const std::string name = tid == mainThread ? std::string("host firing thread (main)") : sample.name;
        groups[name].seconds += spent;
        groups[name].count += 1;
    }
    std::string text;
    char number[64];
    for (const auto& [name, group] : groups) {
        std::snprintf(number, sizeof number, "%.3f:%d", group.seconds, group.count);
        text += "\tthread:" + name + "=" + number;
    }
    return text;
}

// --- The host side of a child -----------------------------------------------------------

// Which way the REST connection sends.
struct ModeSettings {
    bool sequential = false;
    const char* name = "parallel";
};

std::optional<ModeSettings> modeOf(const std::string& name)
{
    if (name == "sequential")
        return ModeSettings{true, "sequential"};
    if (name == "parallel")
        return ModeSettings{false, "parallel"};
    return std::nullopt;
}

// The plug-in loaded and initialised in this process, with one task: one
// REST connection to http://127.0.0.1:PORT and one action that posts the
// payload to kDeliveryPath. Owned by the child's main function; every call
// on the main thread (the host's firing thread). The plug-in's threads call
// the host's callbacks.
class BenchHost {
public:
    BenchHost() = default;
    ~BenchHost() { stop(); }
    BenchHost(const BenchHost&) = delete;
    BenchHost& operator=(const BenchHost&) = delete;

    // Loads the plug-in at `pluginPath`, initialises it with the host
    // callbacks and adds the task posting to `path` ("/in"); false (said on
    // stderr) on any failure. `requestLimit` is the REST request limit.
    bool start(const std::string& pluginPath, uint16_t port, const std::string& path, const ModeSettings& mode,
               uint32_t requestLimit)
    {
        octhost::Host& host = octhost::Host::instance();
        host.reset();
        // Errors and warnings of the plug-in go to stderr (the first few)
        // and are counted; the sink runs on the plug-in's threads.
        host.setTraceSink([this](const octhost::TraceRecord& trace) {
            if (trace.level > 1)
                return;
            const long seen = m_errorTraces.fetch_add(1) + 1;
            if (seen <= 10)
                std::fprintf(stderr, "plug-in trace (level %u): %s\n", trace.level, octhost::ToUtf8(trace.text).c_str());
        });
        std::string error;
        if (!m_plugin.load(pluginPath, &error)) {
            std::fprintf(stderr, "cannot load the plug-in %s: %s\n", pluginPath.c_str(), error.c_str());
            return false;
        }
        if (m_plugin.initialize(host.callbacks()) != OCT_S_OK) {
            std::fprintf(stderr, "OCTInitialize failed\n");
            return false;
        }
        m_initialized = true;

        const std::u16string address = octhost::FromUtf8("127.0.0.1:" + std::to_string(port));
        // REST connection: HTTP, anonymous, values as JSON (no "SendText",
        // no "SendQuotes"), time-out 10 s, no store-and-forward, no
        // certificate check interval (plain HTTP has none).
        const std::u16string connection =
            line({u"REST", kTaskId, kConnection, u"Active", u"HTTP", address, u"Anonymous", u"x", u"x", u"10",
                  u"Inactive", u"saf", u"1", u"1000", u"Off", u"FALSE", u"100", u"utc", u"", u"FALSE", u"0"});
        const std::u16string processing = line({u"REST_REQ_PROC", octhost::FromUtf8(std::to_string(requestLimit)),
                                                mode.sequential ? u"Sequential" : u"Parallel"});
        const std::u16string request =
            line({u"REST_REQ", u"Default", kTaskId, kAction, u"Active",
                  u"\"" + octhost::FromUtf8(path.substr(1)) + u"\"", u"POST", u"{}", payloadTemplate(),
                  u"application/json", u"x"});
        m_key = m_records.addTrigger(OCT_TRIGGER_ITEM, request, u"Seq");
        if (m_records.addTask(m_plugin, 1, processing + connection) != OCT_S_OK) {
            std::fprintf(stderr, "OCTAddTask failed\n");
            return false;
        }
        return true;
    }

    // Fires the trigger once with Seq = `sequence`; false (said on stderr)
    // when the plug-in refuses.
    bool fire(long sequence)
    {
        octhost::Host& host = octhost::Host::instance();
        if (++m_firesSinceReset >= kHostResetEvery) {
            host.reset(); // no firing is under way: no block of the host is in use
            m_firesSinceReset = 0;
        }
        octhost::HostValue value;
        value.itemId = u"Seq";
        value.value.vt = OCT_VT_I4;
        value.value.u.lVal = static_cast<int32_t>(sequence);
        host.setItemValues(kSeqPlaceholder, {value});
        if (m_plugin.fireTrigger(m_records.taskIndex, m_key, nullptr) != OCT_S_OK) {
            std::fprintf(stderr, "OCTFireTrigger failed at sequence %ld\n", sequence);
            return false;
        }
        return true;
    }

    // A 32-bit count of a system item; -1 when the plug-in has none.
    int64_t count(uint32_t id, const std::u16string& node)
    {
        OctVariant value{};
        if (m_plugin.getValueForSystemItem(id, node.c_str(), &value) != OCT_S_OK)
            return -1;
        const int64_t number = value.vt == OCT_VT_UI4 ? static_cast<int64_t>(value.u.ulVal) : -2;
        OctVariantClear(&value);
        return number;
    }
    int64_t pendingRequests() { return count(kPluginPendingRequests, u"_System"); }
    int64_t pendingReplies() { return count(kPluginPendingReplies, u"_System"); }
    int64_t actionCount(uint32_t id)
    {
        return count(id, u"_System.Data_Destination.REST." + std::u16string(kConnection) + u"." + kAction);
    }

    // Waits while more than `window` requests are pending in the plug-in;
    // false (said on stderr) when that lasts past `deadline`. Counts the
    // waits in `stalls`.
    bool waitForRoom(int64_t window, Clock::time_point deadline, long* stalls)
    {
        int64_t pending = pendingRequests();
        if (pending < 0) {
            std::fprintf(stderr, "system item %u (pending requests) has no value\n", kPluginPendingRequests);
            return false;
        }
        if (pending <= window)
            return true;
        ++*stalls;
        while (pending > window) {
            if (Clock::now() > deadline) {
                std::fprintf(stderr, "still %lld requests pending at the deadline\n", static_cast<long long>(pending));
                return false;
            }
            std::this_thread::sleep_for(kPollInterval);
            pending = pendingRequests();
        }
        return true;
    }

    // Waits until `expected` requests were sent and nothing is pending any
    // more (every reply handled); false (said on stderr) at the deadline.
    // `done` receives the moment it was seen.
    bool waitUntilDelivered(int64_t expected, Clock::time_point deadline, Clock::time_point* done)
    {
        for (;;) {
            const int64_t sent = actionCount(kActionSent);
            if (sent >= expected && pendingRequests() == 0 && pendingReplies() == 0) {
                *done = Clock::now();
                return true;
            }
            if (Clock::now() > deadline) {
                std::fprintf(stderr, "not delivered at the deadline: sent %lld of %lld, pending %lld, replies %lld\n",
                             static_cast<long long>(sent), static_cast<long long>(expected),
                             static_cast<long long>(pendingRequests()), static_cast<long long>(pendingReplies()));
                return false;
            }
            std::this_thread::sleep_for(kDeliveredPollInterval);
        }
    }

    // The action's counters as fields; false when one is off: sent is
    // not `expected`, or a request failed, timed out or was dropped.
    bool checkCounters(int64_t expected, std::string* fields)
    {
        const int64_t sent = actionCount(kActionSent);
        const int64_t failed = actionCount(kActionFailed);
        const int64_t timedOut = actionCount(kActionTimedOut);
        const int64_t dropped = actionCount(kActionDropped);
        *fields += "\tsent=" + std::to_string(sent) + "\tfailed=" + std::to_string(failed) +
                   "\ttimed_out=" + std::to_string(timedOut) + "\tdropped=" + std::to_string(dropped);
        if (sent == expected && failed == 0 && timedOut == 0 && dropped == 0)
            return true;
        std::fprintf(stderr, "action counters: sent %lld (expected %lld), failed %lld, timed out %lld, dropped %lld\n",
                     static_cast<long long>(sent), static_cast<long long>(expected), static_cast<long long>(failed),
                     static_cast<long long>(timedOut), static_cast<long long>(dropped));
        return false;
    }

    // Terminates and unloads the plug-in; false (said on stderr) when
    // OCTTerminate fails or host memory was not given back.
    bool stop()
    {
        bool ok = true;
        if (m_initialized) {
            m_initialized = false;
            if (m_plugin.terminate() != OCT_S_OK) {
                std::fprintf(stderr, "OCTTerminate failed\n");
                ok = false;
            }
            const size_t outstanding = octhost::Host::instance().outstandingAllocations();
            if (outstanding != 0) {
                std::fprintf(stderr, "the plug-in kept %zu blocks of host memory\n", outstanding);
                ok = false;
            }
        }
        if (m_plugin.isLoaded())
            m_plugin.unload();
        octhost::Host::instance().setTraceSink(nullptr);
        return ok;
    }

    long errorTraces() const { return m_errorTraces.load(); }

private:
    octhost::PluginLibrary m_plugin;
    octhost::TaskRecords m_records; // the task's host records; live as long as the task
    uintptr_t m_key = 0;            // the trigger's key
    bool m_initialized = false;
    int m_firesSinceReset = 0;
    std::atomic<long> m_errorTraces{0}; // traces of level 0 and 1, from any thread
};

// Options of a child, from its command line.
struct ChildOptions {
    ModeSettings mode;
    std::string pluginPath = testsupport::pluginPath();
    uint16_t port = 0;  // nginx (throughput)
    std::string path = kDeliveryPath; // nginx's location (throughput)
    long requests = 0;  // throughput: measured firings (0: sized by the warm-up); latency: firings under full load
    long maxRequests = 0; // throughput: the most a sized measurement fires
    long window = 2000; // most requests pending in the plug-in while firing
    long rate = 0;      // latency: the highest paced rate, firings per second
    long seconds = 3;   // latency: the least time the paced firing lasts
};

// The throughput child: fires options.requests times as fast as the window
// allows and prints its figures. Exit code 0 when everything was delivered.
int runThroughputChild(const ChildOptions& options)
{
    BenchHost bench;
    const uint32_t limit = static_cast<uint32_t>(options.window * 5);
    if (!bench.start(options.pluginPath, options.port, options.path, options.mode, limit))
        return 1;

    long sequence = 0;
    long stalls = 0;
    // Warm-up: delivered before the clock runs.
    const Clock::time_point warmStart = Clock::now();
    Clock::time_point deadline = warmStart + std::chrono::seconds(60);
    for (int i = 0; i < kWarmUpRequests; ++i) {
        if (!bench.fire(sequence++))
            return 1;
    }
    Clock::time_point warmDone;
    if (!bench.waitUntilDelivered(kWarmUpRequests, deadline, &warmDone))
        return 1;
    const double warmRate = kWarmUpRequests / secondsBetween(warmStart, warmDone);
    long requests = options.requests;
    if (requests <= 0)
        requests = std::clamp(std::lround(warmRate * kTargetSeconds), kLeastRequests,
                              std::max(kLeastRequests, options.maxRequests));

    const long rssBefore = statusKiB("VmRSS");
    const std::map<long, ThreadSample> threadsBefore = sampleThreads();
    const double cpuBefore = processCpuSeconds();
    const Clock::time_point start = Clock::now();
    // Far longer than the warm-up's rate needs, or the run counts as hung.
    deadline = start + std::chrono::seconds(30) +
               std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(4.0 * requests / warmRate));
    armAlarm(deadline);
    bool ok = true;
    for (long i = 0; i < requests && ok; ++i) {
        ok = bench.fire(sequence++);
        if (ok && i % kWindowCheckEvery == 0)
            ok = bench.waitForRoom(options.window, deadline, &stalls);
    }
    const Clock::time_point fired = Clock::now();
    Clock::time_point delivered = fired;
    ok = ok && bench.waitUntilDelivered(kWarmUpRequests + requests, deadline, &delivered);
    const double cpuAfter = processCpuSeconds();
    const std::map<long, ThreadSample> threadsAfter = sampleThreads();
    const long peak = statusKiB("VmHWM");

    std::string counters;
    ok = bench.checkCounters(kWarmUpRequests + requests, &counters) && ok;
    ok = bench.stop() && ok;

    const double seconds = secondsBetween(start, delivered);
    const double cpu = cpuAfter - cpuBefore;
    std::printf("BENCH\tkind=throughput\tmode=%s\tok=%d\trequests=%ld\twarm_up=%d\twarm_rate=%.1f\twindow=%ld"
                "\tlimit=%u\tseconds=%.4f\tfire_seconds=%.4f\trate=%.1f\tcpu_seconds=%.4f\tcpu_per_1000=%.5f"
                "\tpeak_kib=%ld\trss_before_kib=%ld\tstalls=%ld\terror_traces=%ld%s%s\n",
                options.mode.name, ok ? 1 : 0, requests, kWarmUpRequests, warmRate, options.window, limit, seconds,
                secondsBetween(start, fired), requests / seconds, cpu, cpu / requests * 1000.0, peak,
                rssBefore, stalls, bench.errorTraces(), counters.c_str(),
                threadFields(threadsBefore, threadsAfter).c_str());
    std::fflush(stdout);
    return ok ? 0 : 1;
}

// Latency percentiles in milliseconds of one phase.
struct Latencies {
    double p50 = NAN;
    double p99 = NAN;
    double max = NAN;
};

// The latency of each request that arrived since `server` was last
// cleared, by the sequence number in its body, against the firing times
// from `firstSequence` on; false (said on stderr) when a request is
// missing, unknown or came twice.
bool matchArrivals(const testsupport::RecordingServer& server, const std::vector<Clock::time_point>& fireTimes,
                   long firstSequence, long count, Latencies* result)
{
    std::vector<bool> seen(static_cast<size_t>(count), false);
    std::vector<double> milliseconds;
    milliseconds.reserve(static_cast<size_t>(count));
    long unknown = 0;
    long twice = 0;
    for (const testsupport::RecordedRequest& request : server.requests()) {
        const size_t at = request.body.find("\"seq\":");
        const long sequence = at == std::string::npos ? -1 : std::strtol(request.body.c_str() + at + 6, nullptr, 10);
        const long index = sequence - firstSequence;
        if (request.method != "POST" || index < 0 || index >= count) {
            ++unknown;
            continue;
        }
        if (seen[static_cast<size_t>(index)]) {
            ++twice;
            continue;
        }
        seen[static_cast<size_t>(index)] = true;
        milliseconds.push_back(
            std::chrono::duration<double, std::milli>(request.arrival - fireTimes[static_cast<size_t>(sequence)]).count());
    }
    const long missing = count - static_cast<long>(milliseconds.size());
    if (unknown || twice || missing) {
        std::fprintf(stderr, "arrivals: %ld missing, %ld unknown, %ld twice\n", missing, unknown, twice);
        return false;
    }
    std::sort(milliseconds.begin(), milliseconds.end());
    auto rank = [&](double share) {
        const size_t n = milliseconds.size();
        const size_t index = static_cast<size_t>(std::ceil(share * static_cast<double>(n)));
        return milliseconds[std::min(n - 1, index == 0 ? 0 : index - 1)];
    };
    result->p50 = rank(0.50);
    result->p99 = rank(0.99);
    result->max = milliseconds.back();
    return true;
}

// The latency child: paced firing, then full load, against a recording
// server of its own. The warm-up's rate against that server bounds the
// plan: paced at most at half of it, for at least 100 firings (3 to 10 s),
// and at most about 3 s worth of firings at full load. Exit code 0 when
// every request arrived once.
int runLatencyChild(const ChildOptions& options)
{
    testsupport::RecordingServer server;
    if (!server.start()) {
        std::fprintf(stderr, "the recording server does not listen: %s\n", server.error().c_str());
        return 1;
    }
    BenchHost bench;
    const uint32_t limit = static_cast<uint32_t>(options.window * 5);
    if (!bench.start(options.pluginPath, server.port(), kDeliveryPath, options.mode, limit))
        return 1;

    // Firing times by sequence number.
    std::vector<Clock::time_point> fireTimes(static_cast<size_t>(kWarmUpRequests));
    long sequence = 0;
    long stalls = 0;
    bool ok = true;

    // Warm-up, then forget what arrived.
    const Clock::time_point warmStart = Clock::now();
    Clock::time_point deadline = warmStart + std::chrono::seconds(60);
    for (int i = 0; i < kWarmUpRequests && ok; ++i) {
        fireTimes[static_cast<size_t>(sequence)] = Clock::now();
        ok = bench.fire(sequence++);
    }
    Clock::time_point done = warmStart;
    ok = ok && bench.waitUntilDelivered(kWarmUpRequests, deadline, &done) &&
         server.waitForRequests(kWarmUpRequests, std::chrono::milliseconds(10000));
    server.clearRequests();
    const double warmRate = kWarmUpRequests / std::max(1e-6, secondsBetween(warmStart, done));
    const long rate = std::clamp(std::lround(warmRate / 2), 1L, options.rate);
    const long seconds = std::clamp((100 + rate - 1) / rate, options.seconds, std::max(options.seconds, 10L));
    const long paced = rate * seconds;
    const long load = std::min(options.requests, std::max(50L, std::lround(warmRate * 3)));
    fireTimes.resize(static_cast<size_t>(kWarmUpRequests + paced + load));
    // Both phases' deadlines lie within this one.
    armAlarm(Clock::now() + std::chrono::seconds(seconds * 2 + 60) +
             std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(5.0 * load / warmRate)));

    // Paced: firing i is due at start + i / rate; one that is more than a
    // millisecond behind its time counts as late.
    Latencies steady;
    long late = 0;
    const long pacedFirst = sequence;
    if (ok) {
        const Clock::time_point start = Clock::now();
        deadline = start + std::chrono::seconds(seconds * 2 + 30);
        for (long i = 0; i < paced && ok; ++i) {
            const Clock::time_point due =
                start + std::chrono::duration_cast<Clock::duration>(
                            std::chrono::duration<double>(static_cast<double>(i) / static_cast<double>(rate)));
            std::this_thread::sleep_until(due);
            const Clock::time_point now = Clock::now();
            if (now - due > std::chrono::milliseconds(1))
                ++late;
            fireTimes[static_cast<size_t>(sequence)] = now;
            ok = bench.fire(sequence++);
            if (ok && i % kWindowCheckEvery == 0)
                ok = bench.waitForRoom(options.window, deadline, &stalls);
        }
        ok = ok && bench.waitUntilDelivered(kWarmUpRequests + paced, deadline, &done) &&
             server.waitForRequests(static_cast<size_t>(paced), std::chrono::milliseconds(10000)) &&
             matchArrivals(server, fireTimes, pacedFirst, paced, &steady);
        server.clearRequests();
    }

    // Full load: as fast as the window allows.
    Latencies loaded;
    double loadRate = NAN;
    const long loadFirst = sequence;
    if (ok && load > 0) {
        const Clock::time_point start = Clock::now();
        // At least a fifth of the warm-up's rate, or the run counts as hung.
        deadline = start + std::chrono::seconds(30) +
                   std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(5.0 * load / warmRate));
        for (long i = 0; i < load && ok; ++i) {
            fireTimes[static_cast<size_t>(sequence)] = Clock::now();
            ok = bench.fire(sequence++);
            if (ok && i % kWindowCheckEvery == 0)
                ok = bench.waitForRoom(options.window, deadline, &stalls);
        }
        ok = ok && bench.waitUntilDelivered(kWarmUpRequests + paced + load, deadline, &done);
        loadRate = load / secondsBetween(start, done);
        ok = ok && server.waitForRequests(static_cast<size_t>(load), std::chrono::milliseconds(10000)) &&
             matchArrivals(server, fireTimes, loadFirst, load, &loaded);
    }

    std::string counters;
    ok = bench.checkCounters(kWarmUpRequests + paced + load, &counters) && ok;
    ok = bench.stop() && ok;
    server.stop();
    std::printf("BENCH\tkind=latency\tmode=%s\tok=%d\twarm_rate=%.1f\trate=%ld\tpaced_requests=%ld\tlate_fires=%ld"
                "\tp50_ms=%.3f\tp99_ms=%.3f\tmax_ms=%.3f\tload_requests=%ld\tload_rate=%.1f\tload_p50_ms=%.3f"
                "\tload_p99_ms=%.3f\twindow=%ld\tstalls=%ld\terror_traces=%ld%s\n",
                options.mode.name, ok ? 1 : 0, warmRate, rate, paced, late, steady.p50, steady.p99, steady.max, load,
                loadRate, loaded.p50, loaded.p99, options.window, stalls, bench.errorTraces(), counters.c_str());
    std::fflush(stdout);
    return ok ? 0 : 1;
}

// --- nginx -----------------------------------------------------------------------------

// A port on 127.0.0.1 that was free a moment ago; 0 (said on stderr) when
// none could be had.
uint16_t freePort()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        std::perror("socket");
        return 0;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    else
        std::perror("bind 127.0.0.1:0");
    close(fd);
    return port;
}

// Sends one GET to 127.0.0.1:port and returns the whole answer; nothing
// (said on stderr when `quiet` is false) on failure. Two seconds at most
// for each step.
std::optional<std::string> httpGet(uint16_t port, const char* path, bool quiet)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        std::perror("socket");
        return std::nullopt;
    }
    timeval limit{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    std::string answer;
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (ok) {
        const std::string request =
            std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        ok = send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    }
    char buffer[4096];
    while (ok) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            ok = false;
        if (n <= 0)
            break;
        answer.append(buffer, static_cast<size_t>(n));
    }
    if (!ok && !quiet)
        std::fprintf(stderr, "GET http://127.0.0.1:%u%s: %s\n", port, path, std::strerror(errno));
    close(fd);
    if (!ok)
        return std::nullopt;
    return answer;
}

// nginx as a child of this process, listening on 127.0.0.1:port() with the
// delivery and the status location; everything it writes lies in its own
// temporary folder. Owned by the parent's main function, used on its
// thread. The destructor stops it.
class Nginx {
public:
    Nginx() = default;
    ~Nginx() { stop(); }
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;

    // Writes the configuration and starts nginx; true once it answers on
    // its port. A port taken in between is tried again with another one.
    bool start()
    {
        // The worker processes run as another user when this runs as root:
        // they must be able to enter the folder.
        chmod(m_folder.path().c_str(), 0755);
        for (int attempt = 0; attempt < 3; ++attempt) {
            m_port = freePort();
            if (m_port == 0)
                return false;
            if (!writeConfiguration() || !spawn())
                return false;
            if (waitUntilAnswering())
                return true;
            stop();
        }
        std::fprintf(stderr, "nginx did not start; its error log:\n%s\n", errorLog().c_str());
        return false;
    }

    // SIGTERM (nginx's fast shutdown), reaped; SIGKILL to its process group
    // after 5 s. Nothing when it is not running.
    void stop()
    {
        if (m_pid <= 0)
            return;
        kill(m_pid, SIGTERM);
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(5);
        while (!reaped() && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (m_pid > 0) {
            std::fprintf(stderr, "nginx did not end within 5 s of SIGTERM; killing it\n");
            kill(-m_pid, SIGKILL);
            int status = 0;
            waitpid(m_pid, &status, 0);
            m_pid = 0;
        }
    }

    uint16_t port() const { return m_port; }
    const std::string& folder() const { return m_folder.path(); }

    // nginx's counters so far: connections accepted and requests handled
    // (the status request itself included).
    struct Counters {
        long long connections = -1;
        long long requests = -1;
        bool valid() const { return connections >= 0 && requests >= 0; }
    };
    // Both -1 (said on stderr) when the status location does not say.
    Counters counters() const
    {
        Counters read;
        const std::optional<std::string> answer = httpGet(m_port, kStatusPath, false);
        if (!answer)
            return read;
        // "...server accepts handled requests\n A H R \n..."
        const size_t at = answer->find("requests\n");
        long long accepted = 0, handled = 0, requests = 0;
        if (at == std::string::npos ||
            std::sscanf(answer->c_str() + at + 9, "%lld %lld %lld", &accepted, &handled, &requests) != 3) {
            std::fprintf(stderr, "nginx's status page has no counters:\n%s\n", answer->c_str());
            return read;
        }
        read.connections = accepted;
        read.requests = requests;
        return read;
    }

    std::string errorLog() const
    {
        std::ifstream file(m_folder.path() + "/error.log");
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

private:
    bool writeConfiguration()
    {
        const std::string& p = m_folder.path();
        std::ofstream file(p + "/nginx.conf", std::ios::trunc);
        file << "daemon off;\n"
                "master_process on;\n"
                "worker_processes 2;\n"
                "pid "
             << p << "/nginx.pid;\n"
             << "lock_file " << p << "/nginx.lock;\n"
             << "error_log " << p << "/error.log warn;\n"
             << "events { worker_connections 1024; }\n"
                "http {\n"
                "  access_log off;\n"
                "  keepalive_timeout 60;\n"
                "  keepalive_requests 100000000;\n"
                "  client_body_temp_path "
             << p << "/client_body;\n"
             << "  proxy_temp_path " << p << "/proxy;\n"
             << "  fastcgi_temp_path " << p << "/fastcgi;\n"
             << "  uwsgi_temp_path " << p << "/uwsgi;\n"
             << "  scgi_temp_path " << p << "/scgi;\n"
             // The delivery location reads the whole body first (the proxy
             // buffers it) and then has the answering location of this
             // same nginx answer, over kept-alive connections.
             << "  upstream answering { server 127.0.0.1:" << m_port << "; keepalive 16; }\n"
             << "  server {\n"
                "    listen 127.0.0.1:"
             << m_port << ";\n"
             << "    location = " << kDeliveryPath << " {\n"
             << "      if ($request_method != POST) { return 405; }\n"
                "      proxy_pass http://answering"
             << kAnswerPath << ";\n"
             << "      proxy_http_version 1.1;\n"
                "      proxy_set_header Connection \"\";\n"
                "    }\n"
                "    location = "
             << kAnswerPath << " {\n"
             << "      allow 127.0.0.1; deny all;\n"
                "      default_type application/json;\n"
                "      return 200 '{\"ok\":true}';\n"
                "    }\n"
                "    location = "
             << kEarlyPath << " {\n"
             << "      if ($request_method != POST) { return 405; }\n"
                "      default_type application/json;\n"
                "      return 200 '{\"ok\":true}';\n"
                "    }\n"
                "    location = "
             << kStatusPath << " { stub_status; }\n"
             << "  }\n"
                "}\n";
        file.close();
        if (!file) {
            std::fprintf(stderr, "cannot write %s/nginx.conf\n", p.c_str());
            return false;
        }
        return true;
    }

    // Starts nginx in a process group of its own; it ends when this process
    // ends. Its standard output and error go to a file in the folder.
    bool spawn()
    {
        const std::string& p = m_folder.path();
        const std::string configuration = p + "/nginx.conf";
        const std::string errorLogPath = p + "/error.log";
        const std::string outputPath = p + "/stderr.log";
        const pid_t parent = getpid();
        const pid_t child = fork();
        if (child < 0) {
            std::perror("fork");
            return false;
        }
        if (child == 0) {
            setpgid(0, 0);
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent)
                _exit(127);
            if (!std::freopen("/dev/null", "r", stdin) || !std::freopen(outputPath.c_str(), "a", stdout) ||
                !std::freopen(outputPath.c_str(), "a", stderr))
                _exit(127);
            execl(kNginx, kNginx, "-p", (p + "/").c_str(), "-c", configuration.c_str(), "-e", errorLogPath.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        m_pid = child;
        return true;
    }

    // True once the status location answers; false when nginx ended or did
    // not answer within 5 s.
    bool waitUntilAnswering()
    {
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(5);
        while (Clock::now() < deadline) {
            if (reaped())
                return false;
            if (httpGet(m_port, kStatusPath, true))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // True (and m_pid cleared) when nginx has ended.
    bool reaped()
    {
        if (m_pid <= 0)
            return true;
        int status = 0;
        const pid_t done = waitpid(m_pid, &status, WNOHANG);
        if (done == m_pid || (done < 0 && errno == ECHILD)) {
            m_pid = 0;
            return true;
        }
        return false;
    }

    testsupport::TempDir m_folder; // prefix, configuration, logs, temp folders
    uint16_t m_port = 0;
    pid_t m_pid = 0; // the master process; 0 when not running
};

// --- The parent -------------------------------------------------------------------------

// What the parent was asked for.
struct ParentOptions {
    std::string pluginPath = testsupport::pluginPath();
    long requests = 0; // 0: sized by each throughput child's warm-up
    long window = 2000;
    long wrkSeconds = 3;
    bool earlyAnswer = false; // the location that answers before the body is in
    bool latency = true;
    bool wrk = true;
    std::vector<ModeSettings> modes = {*modeOf("sequential"), *modeOf("parallel")};
};

// The figures of one mode, as the table shows them.
struct ModeFigures {
    std::string mode;
    std::map<std::string, std::string> throughput; // the throughput child's line
    std::map<std::string, std::string> latency;    // the latency child's line
    double wrkRate = NAN;
    long long serverCounted = -1; // deliveries nginx handled during the throughput child
    long long connections = -1;   // connections nginx accepted during the throughput child (incl. its own)
};

// Per mode: the most requests a sized throughput measurement fires, the
// highest paced rate, the most requests fired under full load.
long maxRequests(const ModeSettings& mode)
{
    return mode.sequential ? 30000 : 100000;
}
long maxPacedRate(const ModeSettings& mode)
{
    return mode.sequential ? 500 : 2000;
}
long maxLoadRequests(const ModeSettings& mode)
{
    return mode.sequential ? 6000 : 20000;
}

// The bounds the parent sets for the latency child of a mode, from the rate
// its throughput child reached (NaN when it failed): paced at most at half
// that rate (and the mode's highest), for at least 3 s, then at most about
// 3 s worth of firings at full load. The child lowers them to what its own
// warm-up against the recording server shows.
struct LatencyPlan {
    long rate;
    long seconds;
    long loadRequests;
};
LatencyPlan latencyPlan(const ModeSettings& mode, double measuredRate)
{
    if (std::isnan(measuredRate))
        return {maxPacedRate(mode), 3, maxLoadRequests(mode)};
    LatencyPlan plan;
    plan.rate = std::clamp(std::lround(measuredRate / 2), 1L, maxPacedRate(mode));
    plan.seconds = 3;
    plan.loadRequests = std::clamp(std::lround(measuredRate * 3), 50L, maxLoadRequests(mode));
    return plan;
}

// What a thread of the plug-in or of Qt does, for the breakdown.
const char* threadRole(const std::string& name)
{
    if (name == "oct-rest")
        return "REST worker: posts, handles replies";
    if (name == "oct-rest-queue")
        return "REST dispatcher: picks requests";
    if (name == "QNetworkAccessM")
        return "Qt's HTTP thread: sockets, HTTP";
    if (name == "Qt bearer threa")
        return "Qt's network bearer thread";
    if (name.rfind("host firing", 0) == 0)
        return "fires, answers the plug-in's calls";
    return "";
}

// Runs this program again as a child; its result line, or empty (said on
// stderr) when it failed. What the child wrote on stderr is shown.
std::map<std::string, std::string> runChild(const std::vector<std::string>& arguments, const std::string& appData,
                                            const char* what)
{
    std::vector<std::string> all = arguments;
    all.push_back("-instance");
    all.push_back(kInstanceName);
    testsupport::ProcessOptions process;
    process.environment = {"OCT_COMMON_APPDATA=" + appData};
    process.separateError = true;
    const testsupport::ProcessResult result = testsupport::runProcess("/proc/self/exe", all, process);
    if (!result.error.empty())
        std::fprintf(stderr, "--- %s, standard error:\n%s", what, result.error.c_str());
    std::map<std::string, std::string> fields = parseResultLine(result.output);
    if (result.exitCode != 0 || fields.empty() || fields["ok"] != "1") {
        std::fprintf(stderr, "%s failed (exit code %d)%s\n", what, result.exitCode,
                     fields.empty() ? "; no result line" : "");
        if (fields.empty())
            std::fprintf(stderr, "%s", result.output.c_str());
        fields["ok"] = "0";
    }
    return fields;
}

// wrk against the delivery location with the payload, `connections`
// connections on `threads` threads for `seconds`; its requests per second,
// or nothing (said on stderr).
std::optional<double> runWrk(const Nginx& nginx, const std::string& path, int connections, int threads,
                             long seconds)
{
    const std::string script = nginx.folder() + "/post.lua";
    {
        std::ofstream file(script, std::ios::trunc);
        file << "wrk.method = \"POST\"\n"
             << "wrk.body = '" << renderedPayload(123456) << "'\n"
             << "wrk.headers[\"Content-Type\"] = \"application/json\"\n";
        if (!file) {
            std::fprintf(stderr, "cannot write %s\n", script.c_str());
            return std::nullopt;
        }
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(nginx.port()) + path;
    const testsupport::ProcessResult result =
        testsupport::runProcess(kWrk, {"-t", std::to_string(threads), "-c", std::to_string(connections), "-d",
                                       std::to_string(seconds) + "s", "--timeout", "10s", "-s", script, url});
    const size_t at = result.output.find("Requests/sec:");
    if (result.exitCode != 0 || at == std::string::npos) {
        std::fprintf(stderr, "wrk failed (exit code %d):\n%s\n", result.exitCode, result.output.c_str());
        return std::nullopt;
    }
    if (result.output.find("Non-2xx") != std::string::npos || result.output.find("Socket errors") != std::string::npos) {
        std::fprintf(stderr, "wrk saw errors:\n%s\n", result.output.c_str());
        return std::nullopt;
    }
    return std::strtod(result.output.c_str() + at + 13, nullptr);
}

std::string cell(double value, const char* format)
{
    if (std::isnan(value))
        return "-";
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

void printTable(const std::vector<ModeFigures>& figures, const ParentOptions& options, const Nginx& nginx)
{
    std::printf("\nhttp_delivery_bench: nginx on 127.0.0.1:%u (2 worker processes), POST %s (%s), payload %zu bytes,\n"
                "window %ld pending requests, request limit %ld, plug-in %s\n\n",
                nginx.port(), options.earlyAnswer ? kEarlyPath : kDeliveryPath,
                options.earlyAnswer ? "answers without waiting for the body" : "answers once the body is in",
                renderedPayload(123456).size(), options.window, options.window * 5, options.pluginPath.c_str());
    std::printf("%-10s %8s %12s %10s %7s %11s %9s %18s %18s\n", "mode", "requests", "delivered/s", "wrk/s", "ratio",
                "CPU s/1000", "peak MiB", "paced p50/p99 ms", "full p50/p99 ms");
    for (const ModeFigures& f : figures) {
        const double rate = numberField(f.throughput, "rate");
        const std::string paced = cell(numberField(f.latency, "p50_ms"), "%.2f") + " / " +
                                  cell(numberField(f.latency, "p99_ms"), "%.2f");
        const std::string full = cell(numberField(f.latency, "load_p50_ms"), "%.1f") + " / " +
                                 cell(numberField(f.latency, "load_p99_ms"), "%.1f");
        std::printf("%-10s %8s %12s %10s %7s %11s %9s %18s %18s\n", f.mode.c_str(),
                    cell(numberField(f.throughput, "requests"), "%.0f").c_str(), cell(rate, "%.0f").c_str(),
                    cell(f.wrkRate, "%.0f").c_str(), cell(rate / f.wrkRate, rate / f.wrkRate < 0.1 ? "%.4f" : "%.2f").c_str(),
                    cell(numberField(f.throughput, "cpu_per_1000"), "%.3f").c_str(),
                    cell(numberField(f.throughput, "peak_kib") / 1024.0, "%.1f").c_str(), paced.c_str(), full.c_str());
    }
    std::printf("\n");
    for (const ModeFigures& f : figures) {
        if (!f.latency.empty() && f.latency.count("rate"))
            std::printf("%s latency (recording server): paced at %s/s for %s requests (%s fired more than 1 ms late),"
                        " max %s ms; full load: %s requests at %s/s\n",
                        f.mode.c_str(), f.latency.at("rate").c_str(), f.latency.count("paced_requests") ? f.latency.at("paced_requests").c_str() : "-",
                        f.latency.count("late_fires") ? f.latency.at("late_fires").c_str() : "-",
                        cell(numberField(f.latency, "max_ms"), "%.2f").c_str(),
                        f.latency.count("load_requests") ? f.latency.at("load_requests").c_str() : "-",
                        cell(numberField(f.latency, "load_rate"), "%.0f").c_str());
    }
    for (const ModeFigures& f : figures) {
        if (f.throughput.empty() || !f.throughput.count("cpu_seconds"))
            continue;
        const double total = numberField(f.throughput, "cpu_seconds");
        std::printf("\n%s: %s s wall, %s s CPU (%.0f%% of one core), firing took %s s, window waits %s,"
                    " RSS before firing %.1f MiB,\n  nginx saw %lld deliveries (warm-up included) on %lld connections"
                    " it accepted (nginx's own to its answering location included)\n",
                    f.mode.c_str(), cell(numberField(f.throughput, "seconds"), "%.2f").c_str(),
                    cell(total, "%.2f").c_str(), 100.0 * total / numberField(f.throughput, "seconds"),
                    cell(numberField(f.throughput, "fire_seconds"), "%.2f").c_str(),
                    f.throughput.count("stalls") ? f.throughput.at("stalls").c_str() : "-",
                    numberField(f.throughput, "rss_before_kib") / 1024.0, f.serverCounted, f.connections);
        struct Row {
            std::string name;
            double seconds;
            std::string count;
        };
        std::vector<Row> rows;
        double listed = 0;
        for (const auto& [key, value] : f.throughput) {
            if (key.rfind("thread:", 0) != 0)
                continue;
            const size_t colon = value.find(':');
            const double seconds = std::strtod(value.c_str(), nullptr);
            rows.push_back({key.substr(7), seconds, colon == std::string::npos ? "?" : value.substr(colon + 1)});
            listed += seconds;
        }
        if (total - listed > 0.005)
            rows.push_back({"(threads that ended during the run)", total - listed, "-"});
        std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.seconds > b.seconds; });
        // Thread times come in clock ticks (10 ms): their sum may pass the
        // process's figure a little, and then is the whole.
        const double whole = std::max(total, listed);
        std::printf("  %-36s %7s %9s %7s  %s\n", "thread", "threads", "CPU s", "share", "does");
        for (const Row& row : rows) {
            if (row.seconds < 0.005)
                continue;
            std::printf("  %-36s %7s %9.2f %6.1f%%  %s\n", row.name.c_str(), row.count.c_str(), row.seconds,
                        whole > 0 ? 100.0 * row.seconds / whole : 0.0, threadRole(row.name));
        }
    }
}

void printUsage(FILE* out)
{
    std::fprintf(out,
                 "usage: http_delivery_bench [--plugin PATH] [--requests N] [--mode sequential|parallel|both]\n"
                 "                           [--window N] [--wrk-seconds S] [--early-answer] [--no-latency] [--no-wrk]\n"
                 "  --requests N     measured requests per mode (default: what the warm-up's rate delivers in\n"
                 "                   about 4 s, at most 30000 sequential, 100000 parallel)\n"
                 "  --window N       most requests pending in the plug-in while firing (default 2000)\n"
                 "  --wrk-seconds S  how long wrk runs per mode (default 3)\n"
                 "  --early-answer   nginx answers as soon as a request's header is in, not after its body\n"
                 "  --no-latency     no latency runs\n"
                 "  --no-wrk         no wrk runs\n");
}

int runParent(const ParentOptions& options)
{
    bool ok = true;
    if (access(kNginx, X_OK) != 0 || (options.wrk && access(kWrk, X_OK) != 0)) {
        std::fprintf(stderr, "http_delivery_bench needs %s and %s (the Debian packages nginx-light and wrk)\n", kNginx,
                     kWrk);
        return 1;
    }
    Nginx nginx;
    if (!nginx.start())
        return 1;
    testsupport::TempDir appData; // the children's common application-data folder
    const fs::path instance = fs::path(appData.path()) / "Halvern" / "Tessaro Gateway" / kInstanceName;
    std::error_code error;
    fs::create_directories(instance, error);
    if (error) {
        std::fprintf(stderr, "cannot create %s: %s\n", instance.c_str(), error.message().c_str());
        return 1;
    }

    const std::string path = options.earlyAnswer ? kEarlyPath : kDeliveryPath;
    // nginx handles each delivery to the reading location twice: once as
    // it arrives, once as it is handed on.
    const long long perDelivery = options.earlyAnswer ? 1 : 2;
    std::vector<ModeFigures> figures;
    for (const ModeSettings& mode : options.modes) {
        ModeFigures f;
        f.mode = mode.name;
        std::vector<std::string> arguments = {"--child-throughput", mode.name, "--plugin", options.pluginPath,
                                              "--port", std::to_string(nginx.port()), "--path", path, "--window",
                                              std::to_string(options.window)};
        if (options.requests > 0) {
            arguments.insert(arguments.end(), {"--requests", std::to_string(options.requests)});
            std::fprintf(stderr, "%s: throughput, %ld requests ...\n", mode.name, options.requests);
        } else {
            arguments.insert(arguments.end(), {"--max-requests", std::to_string(maxRequests(mode))});
            std::fprintf(stderr, "%s: throughput, about %.0f s of requests ...\n", mode.name, kTargetSeconds);
        }
        const Nginx::Counters before = nginx.counters();
        f.throughput = runChild(arguments, appData.path(), (std::string(mode.name) + " throughput child").c_str());
        const bool delivered = f.throughput["ok"] == "1";
        ok = delivered && ok;
        const Nginx::Counters after = nginx.counters();
        if (before.valid() && after.valid()) {
            // The later status request and its connection count themselves.
            const long long handled = after.requests - before.requests - 1;
            f.serverCounted = handled / perDelivery;
            f.connections = after.connections - before.connections - 1;
            const long long expected = static_cast<long long>(numberField(f.throughput, "requests", 0)) + kWarmUpRequests;
            if (delivered && handled != expected * perDelivery) {
                std::fprintf(stderr, "%s: nginx handled %lld requests for %lld deliveries\n", mode.name, handled,
                             expected);
                ok = false;
            }
        } else {
            ok = false;
        }
        if (options.wrk) {
            const int connections = mode.sequential ? 1 : 6;
            const int threads = mode.sequential ? 1 : 2;
            std::fprintf(stderr, "%s: wrk, %d connection(s) on %d thread(s), %ld s ...\n", mode.name, connections,
                         threads, options.wrkSeconds);
            if (const std::optional<double> rate = runWrk(nginx, path, connections, threads, options.wrkSeconds))
                f.wrkRate = *rate;
            else
                ok = false;
        }
        if (options.latency) {
            const LatencyPlan plan = latencyPlan(mode, delivered ? numberField(f.throughput, "rate") : NAN);
            std::fprintf(stderr, "%s: latency, at most %ld/s for %ld s or more, then at most %ld requests at full load ...\n",
                         mode.name, plan.rate, plan.seconds, plan.loadRequests);
            f.latency = runChild({"--child-latency", mode.name, "--plugin", options.pluginPath, "--rate",
                                  std::to_string(plan.rate), "--seconds", std::to_string(plan.seconds), "--requests",
                                  std::to_string(plan.loadRequests), "--window", std::to_string(options.window)},
                                 appData.path(), (std::string(mode.name) + " latency child").c_str());
            ok = f.latency["ok"] == "1" && ok;
        }
        figures.push_back(std::move(f));
    }
    nginx.stop();
    const std::string log = nginx.errorLog();
    if (log.find("[error]") != std::string::npos || log.find("[crit]") != std::string::npos ||
        log.find("[alert]") != std::string::npos || log.find("[emerg]") != std::string::npos) {
        std::fprintf(stderr, "nginx logged errors:\n%s\n", log.c_str());
        ok = false;
    }
    printTable(figures, options, nginx);
    if (!ok)
        std::fprintf(stderr, "\nhttp_delivery_bench: a step failed (see above)\n");
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    ParentOptions parent;
    ChildOptions child;
    enum class Role { Parent, Throughput, Latency } role = Role::Parent;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        auto number = [&](long limit) {
            const std::optional<long> parsed = positiveNumber(value, limit);
            if (!parsed) {
                std::fprintf(stderr, "http_delivery_bench: %s needs a whole number from 1 to %ld\n", option.c_str(),
                             limit);
                std::exit(2);
            }
            ++i;
            return *parsed;
        };
        auto text = [&]() {
            if (!value) {
                std::fprintf(stderr, "http_delivery_bench: %s needs a value\n", option.c_str());
                std::exit(2);
            }
            ++i;
            return std::string(value);
        };
        auto mode = [&]() {
            const std::string name = text();
            const std::optional<ModeSettings> settings = modeOf(name);
            if (!settings) {
                std::fprintf(stderr, "http_delivery_bench: %s is sequential or parallel, not %s\n", option.c_str(),
                             name.c_str());
                std::exit(2);
            }
            return *settings;
        };
        if (option == "--help" || option == "-h") {
            printUsage(stdout);
            return 0;
        } else if (option == "--plugin") {
            parent.pluginPath = child.pluginPath = text();
        } else if (option == "--requests") {
            parent.requests = child.requests = number(10000000);
        } else if (option == "--window") {
            parent.window = child.window = number(1000000);
        } else if (option == "--wrk-seconds") {
            parent.wrkSeconds = number(60);
        } else if (option == "--early-answer") {
            parent.earlyAnswer = true;
        } else if (option == "--no-latency") {
            parent.latency = false;
        } else if (option == "--no-wrk") {
            parent.wrk = false;
        } else if (option == "--mode") {
            const std::string name = text();
            if (name == "both")
                continue;
            const std::optional<ModeSettings> settings = modeOf(name);
            if (!settings) {
                std::fprintf(stderr, "http_delivery_bench: --mode is sequential, parallel or both, not %s\n",
                             name.c_str());
                return 2;
            }
            parent.modes = {*settings};
        } else if (option == "--child-throughput") {
            role = Role::Throughput;
            child.mode = mode();
        } else if (option == "--child-latency") {
            role = Role::Latency;
            child.mode = mode();
        } else if (option == "--port") {
            child.port = static_cast<uint16_t>(number(65535));
        } else if (option == "--path") {
            child.path = text();
            if (child.path.size() < 2 || child.path[0] != '/') {
                std::fprintf(stderr, "http_delivery_bench: --path is a location such as /in\n");
                return 2;
            }
        } else if (option == "--max-requests") {
            child.maxRequests = number(10000000);
        } else if (option == "--rate") {
            child.rate = number(1000000);
        } else if (option == "--seconds") {
            child.seconds = number(600);
        } else if (option == "-instance" && value) {
            ++i; // for the plug-in, which reads it from the process's command line
        } else {
            std::fprintf(stderr, "http_delivery_bench: unknown option %s\n", option.c_str());
            printUsage(stderr);
            return 2;
        }
    }

    switch (role) {
    case Role::Parent:
        return runParent(parent);
    case Role::Throughput:
        alarm(kChildAlarmSeconds);
        if (child.port == 0 || (child.requests <= 0 && child.maxRequests <= 0)) {
            std::fprintf(stderr, "http_delivery_bench: a throughput child needs --port and --requests or --max-requests\n");
            return 2;
        }
        // No application object: the plug-in creates its own, as it does in
        // a host that does not use Qt.
        return runThroughputChild(child);
    case Role::Latency: {
        alarm(kChildAlarmSeconds);
        if (child.rate <= 0) {
            std::fprintf(stderr, "http_delivery_bench: a latency child needs --rate\n");
            return 2;
        }
        // The recording server's thread needs an application object, made
        // before the plug-in is loaded (which then makes none). It loads no
        // Qt plug-ins, as the plug-in's own application object would not.
        QCoreApplication application(argc, argv);
        QCoreApplication::setLibraryPaths(QStringList());
        return runLatencyChild(child);
    }
    }
    return 2;
}
