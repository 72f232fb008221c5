// HTTP delivery, end to end, against a local nginx: how many requests per
// second the plug-in delivers in sequential and in parallel mode, what each
// request costs in CPU and memory, where the CPU time goes (per thread), the
// latency from firing a trigger to the request's arrival at a server, and
// beside each the same figure of a peer in the same run: wrk (a load
// generator written for nothing but this) against the same nginx location
// with the same 49-byte body, and a raw-socket client posting the same body
// to the same recording server.
//
//   http_delivery_bench [--plugin PATH] [--mode sequential|parallel|both] [--window N]
//                       [--seconds S] [--warm-up S] [--repeats N] [--rate N] [--no-latency] [--no-wrk]
//
// nginx answers every POST to its one location with 200 and a short body;
// both clients post there over plain HTTP on loopback. Sequential mode is
// set beside wrk -c1 -t1, parallel mode beside wrk -c6 -t2.
//
// What runs where:
//   parent      starts nginx (its own configuration, prefix, logs and temp
//               folders in a temporary folder; loopback only), checks that
//               the location answers POST with 200, then per mode and
//               repeat runs a throughput child and wrk one after the other
//               (each a warm-up, then a measured window), then the latency
//               children; stops nginx, prints the tables with medians and
//               ranges, and "ROW" lines for scripts/bench.sh. Exit code 0
//               only when every step succeeded: every request answered 200
//               and counted by nginx.
//   throughput  (--child-throughput MODE) a fresh process per window: loads
//   child       the plug-in, adds one task with one REST connection to nginx
//               and one action, fires the trigger from the main thread as
//               fast as the plug-in takes them while at most --window
//               requests are pending, through the warm-up and the window;
//               delivered/s is the growth of the action's sent counter over
//               the window, CPU per thread from /proc/self/task/*/stat over
//               the window. It then waits until every request is delivered.
//   latency     (--child-latency MODE) a fresh process per repeat with a
//   child       recording server of its own (it records each request's
//               arrival time): the plug-in fires at a paced --rate per
//               second, then a raw-socket client posts the same bodies at the
//               same pace; every arrival is matched to its sending by the
//               sequence number in the payload.
// A child re-runs this program with "-instance Bench" on its command line,
// which the plug-in requires. Every load loop is bounded by a deadline; a
// child also arms an alarm, a minute past its last deadline, that ends it
// should it hang anyway.
//
// The child's line: "BENCH" then TAB-separated key=value fields; the keys
// "thread:NAME" carry "CPU-SECONDS:THREAD-COUNT" of the threads of that name.
#include "bench/BenchFigures.h"
#include "bench/BenchHost.h"
#include "tests/support/RecordingServer.h"
#include "tests/support/TestSupport.h"

#include <QCoreApplication>
#include <QStringList>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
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
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace benchfigures;
using namespace benchhost;

// --- What every part shares -----------------------------------------------------------

constexpr char kNginx[] = "/usr/sbin/nginx";
constexpr char kWrk[] = "/usr/bin/wrk";
// The location that answers each POST with 200 and a short body, and the
// one that reports nginx's request counter.
constexpr char kDeliveryPath[] = "/in";
constexpr char kStatusPath[] = "/nginx-status";
constexpr char kInstanceName[] = "Bench";

// The connection, its task id and the action, as the system items name them.
constexpr char16_t kTaskId[] = u"b1";
constexpr char16_t kConnection[] = u"Bench";
constexpr char16_t kAction[] = u"Post";
// The payload's placeholder names this host item: the sequence number.
constexpr char16_t kSeqItem[] = u"Seq";
const std::u16string kSeqPlaceholder = valuePlaceholder(kSeqItem);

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

// Sequence numbers as the payload carries them start here, so that every
// body has seven digits in it and the same length (kPayloadBytes).
constexpr long kSequenceBase = 1000000;
constexpr size_t kPayloadBytes = 49;

// The payload: a small JSON object whose first field is the sequence number.
std::u16string payloadTemplate()
{
    return u"{\"seq\":" + kSeqPlaceholder + u",\"v\":\"abcdefghijklmnopqrs\",\"q\":192}";
}

// The payload as the plug-in renders it for one value of the sequence
// placeholder (wrk and the raw client send these).
std::string renderedPayload(long value)
{
    std::string text = octhost::ToUtf8(payloadTemplate());
    const std::string placeholder = octhost::ToUtf8(kSeqPlaceholder);
    text.replace(text.find(placeholder), placeholder.size(), std::to_string(value));
    return text;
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
// payload to `path` ("/in"); `requestLimit` is the REST request limit.
// False (said on stderr) on any failure. The host keeps no traces, as
// octhost does not (every trace is still formatted and handed to it), and
// forgets its item tables every kHostResetEvery firings.
bool startHost(BenchHost* host, const std::string& pluginPath, uint16_t port, const std::string& path,
               const ModeSettings& mode, uint32_t requestLimit)
{
    HostSettings settings;
    settings.pluginPath = pluginPath;
    settings.recording = false;
    settings.resetEvery = kHostResetEvery;
    settings.checkHostMemory = true;
    RestTask task;
    task.taskId = kTaskId;
    task.connection = kConnection;
    task.action = kAction;
    task.port = port;
    task.requestLimit = requestLimit;
    task.sequential = mode.sequential;
    task.resource = octhost::FromUtf8(path.substr(1));
    task.payload = payloadTemplate();
    task.triggerItem = kSeqItem;
    return host->startRest(settings, task);
}

// Fires the trigger once with Seq = kSequenceBase + `sequence`; false (said
// on stderr) when the plug-in refuses.
bool fireSequence(BenchHost& host, long sequence)
{
    return host.fire(kSeqItem, static_cast<int32_t>(kSequenceBase + sequence));
}

// Waits while more than `window` requests are pending in the plug-in;
// false (said on stderr) when that lasts past `deadline`. Counts the waits
// in `stalls`.
bool waitForRoom(BenchHost& host, int64_t window, Clock::time_point deadline, long* stalls)
{
    int64_t pending = host.pendingRequests();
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
        pending = host.pendingRequests();
    }
    return true;
}

// Waits until `expected` requests were sent and nothing is pending any more
// (every reply handled); false (said on stderr) at the deadline. `done`
// receives the moment it was seen.
bool waitUntilDelivered(BenchHost& host, int64_t expected, Clock::time_point deadline, Clock::time_point* done)
{
    for (;;) {
        const int64_t sent = host.actionCount(kActionSent);
        if (sent >= expected && host.pendingRequests() == 0 && host.pendingReplies() == 0) {
            *done = Clock::now();
            return true;
        }
        if (Clock::now() > deadline) {
            std::fprintf(stderr, "not delivered at the deadline: sent %lld of %lld, pending %lld, replies %lld\n",
                         static_cast<long long>(sent), static_cast<long long>(expected),
                         static_cast<long long>(host.pendingRequests()), static_cast<long long>(host.pendingReplies()));
            return false;
        }
        std::this_thread::sleep_for(kDeliveredPollInterval);
    }
}

// The action's counters as fields; false when one is off: sent is not
// `expected`, or a request failed, timed out or was dropped.
bool checkCounters(BenchHost& host, int64_t expected, std::string* fields)
{
    const int64_t sent = host.actionCount(kActionSent);
    const int64_t failed = host.actionCount(kActionFailed);
    const int64_t timedOut = host.actionCount(kActionTimedOut);
    const int64_t dropped = host.actionCount(kActionDropped);
    *fields += "\tsent=" + std::to_string(sent) + "\tfailed=" + std::to_string(failed) +
               "\ttimed_out=" + std::to_string(timedOut) + "\tdropped=" + std::to_string(dropped);
    if (sent == expected && failed == 0 && timedOut == 0 && dropped == 0)
        return true;
    std::fprintf(stderr, "action counters: sent %lld (expected %lld), failed %lld, timed out %lld, dropped %lld\n",
                 static_cast<long long>(sent), static_cast<long long>(expected), static_cast<long long>(failed),
                 static_cast<long long>(timedOut), static_cast<long long>(dropped));
    return false;
}

// Options of a child, from its command line.
struct ChildOptions {
    ModeSettings mode;
    std::string pluginPath = testsupport::pluginPath();
    uint16_t port = 0;  // nginx (throughput)
    std::string path = kDeliveryPath; // nginx's location (throughput)
    long window = 2000; // most requests pending in the plug-in while firing
    long rate = 1000;   // latency: paced firings per second
    long seconds = 5;   // the measured window, seconds
    double warmUp = 1;  // the warm-up before it, seconds
};

// The throughput child: fires as fast as the window allows for the warm-up
// and then for one measured window of options.seconds, and prints its
// figures. Delivered/s is the growth of the action's sent counter over the
// window; the per-thread CPU is that of the window. After the window it
// stops firing and waits until every fired request is delivered. Exit code
// 0 when everything was delivered without a failure.
int runThroughputChild(const ChildOptions& options)
{
    BenchHost bench;
    const uint32_t limit = static_cast<uint32_t>(options.window * 5);
    if (!startHost(&bench, options.pluginPath, options.port, options.path, options.mode, limit))
        return 1;

    long fired = 0;
    long stalls = 0;
    const auto window = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds));
    const auto warmUp = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.warmUp));
    const Clock::time_point warmStart = Clock::now();
    // Room waits may not last past this; the drain at the end neither.
    const Clock::time_point deadline = warmStart + warmUp + window + std::chrono::seconds(60);
    armAlarm(deadline);
    bool ok = true;
    // Fires until `until`, checking the window every kWindowCheckEvery
    // firings and the clock every firing.
    auto fireUntil = [&](Clock::time_point until) {
        for (long i = 0; ok && Clock::now() < until; ++i) {
            ok = fireSequence(bench, fired++);
            if (ok && i % kWindowCheckEvery == 0)
                ok = waitForRoom(bench, options.window, deadline, &stalls);
        }
    };
    fireUntil(warmStart + warmUp);
    const int64_t sentBefore = bench.actionCount(kActionSent);
    const std::map<long, ThreadSample> threadsBefore = sampleThreads();
    const double cpuBefore = processCpuSeconds();
    const long rssBefore = statusKiB("VmRSS");
    const Clock::time_point start = Clock::now();
    const long stallsBefore = stalls;
    fireUntil(start + window);
    const int64_t sentAfter = bench.actionCount(kActionSent);
    const double cpuAfter = processCpuSeconds();
    const std::map<long, ThreadSample> threadsAfter = sampleThreads();
    const Clock::time_point end = Clock::now();
    const long peak = statusKiB("VmHWM");

    Clock::time_point drained = end;
    ok = ok && waitUntilDelivered(bench, fired, deadline, &drained);
    std::string counters;
    ok = checkCounters(bench, fired, &counters) && ok;
    ok = bench.stop() && ok;

    const double seconds = secondsBetween(start, end);
    const double delivered = static_cast<double>(sentAfter - sentBefore);
    const double cpu = cpuAfter - cpuBefore;
    std::printf("BENCH\tkind=throughput\tmode=%s\tok=%d\tfired=%ld\tdelivered=%.0f\twindow=%ld\tlimit=%u"
                "\tseconds=%.4f\trate=%.1f\tcpu_seconds=%.4f\tcpu_per_1000=%.5f\tpeak_kib=%ld\trss_before_kib=%ld"
                "\tstalls=%ld\tdrain_seconds=%.3f\terror_traces=%ld%s%s\n",
                options.mode.name, ok ? 1 : 0, fired, delivered, options.window, limit, seconds, delivered / seconds,
                cpu, delivered > 0 ? cpu / delivered * 1000.0 : NAN, peak, rssBefore, stalls - stallsBefore,
                secondsBetween(end, drained), bench.errorTraces(), counters.c_str(),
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
        const long sequence =
            at == std::string::npos ? -1 : std::strtol(request.body.c_str() + at + 6, nullptr, 10) - kSequenceBase;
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
    result->p50 = quantile(milliseconds, 0.50);
    result->p99 = quantile(milliseconds, 0.99);
    result->max = quantile(milliseconds, 1.0);
    return true;
}

// A keep-alive connection of plain POSIX sockets to 127.0.0.1:port that
// posts one request at a time and reads its answer: the least a client can
// do to deliver the payload, the peer of the plug-in's latency. Used on one
// thread.
class RawClient {
public:
    RawClient() = default;
    ~RawClient()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    // Connects; false (said on stderr) on failure.
    bool connectTo(uint16_t port, const std::string& path)
    {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_fd < 0) {
            std::perror("socket");
            return false;
        }
        const int one = 1;
        setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        timeval limit{10, 0};
        setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        if (connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            std::perror("connect");
            return false;
        }
        m_head = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                 "\r\nContent-Type: application/json\r\nContent-Length: ";
        return true;
    }

    // Posts `body` and reads the answer; its status, or -1 (said on stderr).
    int post(const std::string& body)
    {
        const std::string request = m_head + std::to_string(body.size()) + "\r\n\r\n" + body;
        if (send(m_fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
            std::perror("send");
            return -1;
        }
        // The head up to the empty line, then Content-Length body bytes.
        std::string answer;
        size_t headEnd = std::string::npos;
        size_t want = std::string::npos;
        char buffer[4096];
        while (want == std::string::npos || answer.size() < want) {
            const ssize_t n = recv(m_fd, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                std::fprintf(stderr, "raw client: the answer ended early (%s)\n", n < 0 ? std::strerror(errno) : "closed");
                return -1;
            }
            answer.append(buffer, static_cast<size_t>(n));
            if (headEnd == std::string::npos && (headEnd = answer.find("\r\n\r\n")) != std::string::npos) {
                std::string head = answer.substr(0, headEnd);
                std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
                const size_t at = head.find("\r\ncontent-length:");
                want = headEnd + 4 + (at == std::string::npos ? 0 : std::strtoul(head.c_str() + at + 17, nullptr, 10));
            }
        }
        int status = -1;
        if (std::sscanf(answer.c_str(), "HTTP/1.%*d %d", &status) != 1)
            std::fprintf(stderr, "raw client: no status line in the answer\n");
        return status;
    }

private:
    int m_fd = -1;
    std::string m_head; // the request line and header fields up to the length's value
};

// Calls `send(i)` at start + i / rate for i in [0, count) and stores when
// each call began in times[first + i]; counts the calls that began more than
// a millisecond behind their time in `late`. False when a call fails.
template <typename Send>
bool paced(long rate, long count, long first, std::vector<Clock::time_point>* times, long* late, Send&& send)
{
    const Clock::time_point start = Clock::now();
    for (long i = 0; i < count; ++i) {
        const Clock::time_point due = pacedDue(start, i, rate);
        std::this_thread::sleep_until(due);
        const Clock::time_point now = Clock::now();
        if (now - due > std::chrono::milliseconds(1))
            ++*late;
        (*times)[static_cast<size_t>(first + i)] = now;
        if (!send(first + i))
            return false;
    }
    return true;
}

// The latency child: against a recording server of its own (arrival = when
// the server has the whole request), the plug-in fires at options.rate per
// second for the warm-up and then for options.seconds; then a raw-socket
// client posts the same body to the same server at the same pace for the
// same times. Each arrival is matched to its sending by the sequence number
// in the body. Exit code 0 when every request arrived once and the raw
// client saw only 200s.
int runLatencyChild(const ChildOptions& options)
{
    testsupport::RecordingServer server;
    if (!server.start()) {
        std::fprintf(stderr, "the recording server does not listen: %s\n", server.error().c_str());
        return 1;
    }
    BenchHost bench;
    const uint32_t limit = static_cast<uint32_t>(options.window * 5);
    if (!startHost(&bench, options.pluginPath, server.port(), kDeliveryPath, options.mode, limit))
        return 1;
    const long warm = std::max(1L, std::lround(options.rate * options.warmUp));
    const long measured = options.rate * options.seconds;
    armAlarm(Clock::now() + std::chrono::seconds(2 * (options.seconds + 2 + static_cast<long>(options.warmUp)) + 60));
    std::vector<Clock::time_point> times(static_cast<size_t>(warm + measured));
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(options.seconds + 60);
    long late = 0;
    long stalls = 0;
    Latencies ours;
    Latencies raw;

    // The plug-in: warm-up, forget, window.
    auto fire = [&](long sequence) {
        return fireSequence(bench, sequence) &&
               (sequence % kWindowCheckEvery != 0 || waitForRoom(bench, options.window, deadline, &stalls));
    };
    Clock::time_point done;
    bool ok = paced(options.rate, warm, 0, &times, &late, fire) && waitUntilDelivered(bench, warm, deadline, &done) &&
              server.waitForRequests(static_cast<size_t>(warm), std::chrono::milliseconds(10000));
    server.clearRequests();
    const long lateWarm = late;
    ok = ok && paced(options.rate, measured, warm, &times, &late, fire) &&
         waitUntilDelivered(bench, warm + measured, deadline, &done) &&
         server.waitForRequests(static_cast<size_t>(measured), std::chrono::milliseconds(10000)) &&
         matchArrivals(server, times, warm, measured, &ours);
    const long lateOurs = late - lateWarm;
    std::string counters;
    ok = checkCounters(bench, warm + measured, &counters) && ok;
    ok = bench.stop() && ok;
    server.clearRequests();

    // The raw client: the same, with the same bodies.
    RawClient client;
    long rawLate = 0;
    long non200 = 0;
    auto post = [&](long sequence) {
        const int status = client.post(renderedPayload(kSequenceBase + sequence));
        if (status != 200)
            ++non200;
        return status > 0;
    };
    ok = ok && client.connectTo(server.port(), kDeliveryPath) && paced(options.rate, warm, 0, &times, &rawLate, post) &&
         server.waitForRequests(static_cast<size_t>(warm), std::chrono::milliseconds(10000));
    server.clearRequests();
    const long rawLateWarm = rawLate;
    ok = ok && paced(options.rate, measured, warm, &times, &rawLate, post) &&
         server.waitForRequests(static_cast<size_t>(measured), std::chrono::milliseconds(10000)) &&
         matchArrivals(server, times, warm, measured, &raw);
    if (non200 != 0) {
        std::fprintf(stderr, "raw client: %ld answers were not 200\n", non200);
        ok = false;
    }
    server.stop();
    std::printf("BENCH\tkind=latency\tmode=%s\tok=%d\trate=%ld\tseconds=%ld\tpaced_requests=%ld\tlate_fires=%ld"
                "\tp50_ms=%.3f\tp99_ms=%.3f\tmax_ms=%.3f\traw_late=%ld\traw_p50_ms=%.3f\traw_p99_ms=%.3f"
                "\traw_max_ms=%.3f\traw_non200=%ld\tstalls=%ld\terror_traces=%ld%s\n",
                options.mode.name, ok ? 1 : 0, options.rate, options.seconds, measured, lateOurs, ours.p50, ours.p99,
                ours.max, rawLate - rawLateWarm, raw.p50, raw.p99, raw.max, non200, stalls, bench.errorTraces(),
                counters.c_str());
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
        const testsupport::HttpResult answer = testsupport::httpGet(m_port, kStatusPath);
        if (answer.status != 200) {
            std::fprintf(stderr, "GET http://127.0.0.1:%u%s: %d %s\n", m_port, kStatusPath, answer.status,
                         answer.body.c_str());
            return read;
        }
        // "...server accepts handled requests\n A H R \n..."
        const size_t at = answer.body.find("requests\n");
        long long accepted = 0, handled = 0, requests = 0;
        if (at == std::string::npos ||
            std::sscanf(answer.body.c_str() + at + 9, "%lld %lld %lld", &accepted, &handled, &requests) != 3) {
            std::fprintf(stderr, "nginx's status page has no counters:\n%s\n", answer.body.c_str());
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
             << "  server {\n"
                "    listen 127.0.0.1:"
             << m_port << ";\n"
             // The one location both clients post to: 200 and a short body
             // to every POST (nginx reads and drops the body), 405 to the rest.
             << "    location = " << kDeliveryPath << " {\n"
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
            if (testsupport::httpGet(m_port, kStatusPath).status == 200)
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
    long window = 2000;
    long seconds = 5;   // each measured window
    double warmUp = 1;  // the warm-up before each window
    long repeats = 3;
    long rate = 1000;   // the latency runs' paced rate
    bool latency = true;
    bool wrk = true;
    std::vector<ModeSettings> modes = {*modeOf("sequential"), *modeOf("parallel")};
};

// What wrk reported for one window.
struct WrkFigures {
    double rate = NAN;      // Requests/sec
    long long requests = -1; // completed requests
    long long non2xx = 0;   // answers that were not 2xx
    long long socketErrors = 0;
    long long serverHandled = -1; // requests nginx counted during the run
};

// The figures of one mode over the repeats, as the tables show them.
struct ModeFigures {
    std::string mode;
    std::vector<std::map<std::string, std::string>> throughput; // the throughput children's lines
    std::vector<WrkFigures> wrk;
    std::vector<long long> serverHandled; // requests nginx counted during each throughput child
    std::vector<std::map<std::string, std::string>> latency; // the latency children's lines
};

// What a thread of the plug-in or of Qt does, for the breakdown.
const char* threadRole(const std::string& name)
{
    if (name == "oct-rest")
        return "REST worker: posts, handles replies";
    if (name.rfind("oct-rest-", 0) == 0 && name != "oct-rest-queue")
        return "REST network lane: posts, handles replies";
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
std::map<std::string, std::string> runChild(const std::vector<std::string>& arguments, const InstanceData& data,
                                            const char* what)
{
    const testsupport::ProcessResult result = runSelf(arguments, data);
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

// A whole number after `label` in wrk's output; `fallback` when absent.
long long wrkNumber(const std::string& output, const std::string& label, long long fallback)
{
    const size_t at = output.find(label);
    return at == std::string::npos ? fallback : std::strtoll(output.c_str() + at + label.size(), nullptr, 10);
}

// wrk posting the payload to the delivery location with `connections`
// connections on `threads` threads for `seconds`; nothing (said on stderr)
// when it failed to run.
std::optional<WrkFigures> runWrk(const Nginx& nginx, int connections, int threads, double seconds)
{
    const std::string script = nginx.folder() + "/post.lua";
    {
        std::ofstream file(script, std::ios::trunc);
        file << "wrk.method = \"POST\"\n"
             << "wrk.body = '" << renderedPayload(kSequenceBase + 123456) << "'\n"
             << "wrk.headers[\"Content-Type\"] = \"application/json\"\n";
        if (!file) {
            std::fprintf(stderr, "cannot write %s\n", script.c_str());
            return std::nullopt;
        }
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(nginx.port()) + kDeliveryPath;
    char duration[32];
    std::snprintf(duration, sizeof duration, "%.0fs", std::max(1.0, std::round(seconds)));
    const Nginx::Counters before = nginx.counters();
    const testsupport::ProcessResult result =
        testsupport::runProcess(kWrk, {"-t", std::to_string(threads), "-c", std::to_string(connections), "-d",
                                       duration, "--timeout", "10s", "-s", script, url});
    const Nginx::Counters after = nginx.counters();
    const size_t at = result.output.find("Requests/sec:");
    if (result.exitCode != 0 || at == std::string::npos) {
        std::fprintf(stderr, "wrk failed (exit code %d):\n%s\n", result.exitCode, result.output.c_str());
        return std::nullopt;
    }
    WrkFigures figures;
    figures.rate = std::strtod(result.output.c_str() + at + 13, nullptr);
    // "  N requests in 5.00s, ..."
    const size_t in = result.output.find(" requests in ");
    if (in != std::string::npos) {
        size_t from = in;
        while (from > 0 && std::isdigit(static_cast<unsigned char>(result.output[from - 1])))
            --from;
        figures.requests = std::strtoll(result.output.c_str() + from, nullptr, 10);
    }
    figures.non2xx = wrkNumber(result.output, "Non-2xx or 3xx responses:", 0);
    if (result.output.find("Socket errors") != std::string::npos)
        figures.socketErrors = 1;
    if (before.valid() && after.valid())
        figures.serverHandled = after.requests - before.requests - 1; // the later status request counts itself
    if (figures.non2xx != 0 || figures.socketErrors != 0)
        std::fprintf(stderr, "wrk saw errors:\n%s\n", result.output.c_str());
    return figures;
}

std::vector<double> fieldValues(const std::vector<std::map<std::string, std::string>>& lines, const std::string& key)
{
    std::vector<double> values;
    for (const auto& fields : lines)
        values.push_back(fields.count("ok") && fields.at("ok") == "1" ? numberField(fields, key) : NAN);
    return values;
}

void printTables(const std::vector<ModeFigures>& figures, const ParentOptions& options, const Nginx& nginx)
{
    std::printf("\nhttp_delivery_bench: nginx on 127.0.0.1:%u (2 worker processes), plain HTTP, POST %s answered"
                " 200 '{\"ok\":true}',\n  payload %zu bytes (%s), window %ld pending requests, request limit %ld,"
                "\n  %ld repeat(s) of a %.1f s warm-up and a %ld s window per client, median (min-max); plug-in %s\n",
                nginx.port(), kDeliveryPath, renderedPayload(kSequenceBase).size(),
                renderedPayload(kSequenceBase).c_str(), options.window, options.window * 5, options.repeats,
                options.warmUp, options.seconds, options.pluginPath.c_str());

    for (const ModeFigures& f : figures) {
        const int connections = f.mode == "sequential" ? 1 : 6;
        const int threads = f.mode == "sequential" ? 1 : 2;
        std::printf("\n== %s: the plug-in beside wrk -c%d -t%d, same location, same body\n", f.mode.c_str(),
                    connections, threads);
        std::printf("  %-7s %13s %9s %9s %8s %8s %11s %9s %11s %9s %9s\n", "repeat", "delivered/s", "failed",
                    "nginx", "stalls", "drain s", "CPU s/1000", "peak MiB", "wrk req/s", "non-2xx", "nginx");
        std::vector<double> ratios;
        for (size_t r = 0; r < f.throughput.size(); ++r) {
            const auto& t = f.throughput[r];
            const WrkFigures w = r < f.wrk.size() ? f.wrk[r] : WrkFigures{};
            std::printf("  %-7zu %13s %9s %9lld %8s %8s %11s %9s %11s %9lld %9lld\n", r + 1,
                        cell(numberField(t, "rate"), "%.0f").c_str(), cell(numberField(t, "failed"), "%.0f").c_str(),
                        r < f.serverHandled.size() ? f.serverHandled[r] : -1LL,
                        cell(numberField(t, "stalls"), "%.0f").c_str(),
                        cell(numberField(t, "drain_seconds"), "%.2f").c_str(),
                        cell(numberField(t, "cpu_per_1000"), "%.3f").c_str(),
                        cell(numberField(t, "peak_kib") / 1024.0, "%.1f").c_str(), cell(w.rate, "%.0f").c_str(),
                        w.non2xx, w.serverHandled);
            ratios.push_back(numberField(t, "rate") / w.rate);
        }
        std::printf("  (failed: the action's failed count, non-2xx answers among them; nginx: requests it counted,"
                    " all of them for the plug-in's child including warm-up and drain)\n");
        std::vector<double> wrkRates;
        for (const WrkFigures& w : f.wrk)
            wrkRates.push_back(w.rate);
        const Spread ours = spreadOf(fieldValues(f.throughput, "rate"));
        const Spread peer = spreadOf(wrkRates);
        const Spread ratio = spreadOf(ratios);
        std::printf("  median (min-max): plug-in %s/s, wrk %s/s, ratio of the same repeat %s\n",
                    spreadText(ours, "%.0f").c_str(), spreadText(peer, "%.0f").c_str(),
                    spreadText(ratio, "%.2f").c_str());
        if (options.wrk)
            printSummaryRow(f.mode + " delivered/s", spreadText(ours, "%.0f"),
                     "wrk -c" + std::to_string(connections) + " -t" + std::to_string(threads) + ": " +
                         spreadText(peer, "%.0f"),
                     spreadText(ratio, "%.2f"), ">= 0.5");

        // Per-thread CPU of each window: seconds, and share of one core.
        std::map<std::string, std::vector<std::string>> rows; // name -> per repeat
        std::map<std::string, std::string> counts;
        for (size_t r = 0; r < f.throughput.size(); ++r) {
            const auto& t = f.throughput[r];
            const double window = numberField(t, "seconds");
            for (const auto& [key, value] : t) {
                if (key.rfind("thread:", 0) != 0)
                    continue;
                const std::string name = key.substr(7);
                const double seconds = std::strtod(value.c_str(), nullptr);
                const size_t colon = value.find(':');
                counts[name] = colon == std::string::npos ? "?" : value.substr(colon + 1);
                auto& cells = rows[name];
                cells.resize(f.throughput.size(), "-");
                cells[r] = cell(seconds, "%.2f") + " s " + cell(100.0 * seconds / window, "%.0f") + "%";
            }
        }
        std::printf("  CPU of the plug-in's process per window, by thread (CPU s, %% of one core; ticks of 10 ms):\n");
        std::printf("    %-28s %7s", "thread", "threads");
        for (size_t r = 0; r < f.throughput.size(); ++r)
            std::printf(" %14s", ("repeat " + std::to_string(r + 1)).c_str());
        std::printf("  does\n");
        for (const auto& [name, cells] : rows) {
            std::printf("    %-28s %7s", name.c_str(), counts[name].c_str());
            for (const std::string& c : cells)
                std::printf(" %14s", c.c_str());
            std::printf("  %s\n", threadRole(name));
        }
        std::printf("    %-28s %7s", "whole process", "");
        for (const auto& t : f.throughput)
            std::printf(" %14s", (cell(numberField(t, "cpu_seconds"), "%.2f") + " s " +
                                  cell(100.0 * numberField(t, "cpu_seconds") / numberField(t, "seconds"), "%.0f") + "%")
                                     .c_str());
        std::printf("\n");
    }

    for (const ModeFigures& f : figures) {
        if (f.latency.empty())
            continue;
        std::printf("\n== %s: fire-to-arrival at a paced %ld/s (recording server; arrival = whole request read),"
                    " plug-in beside a raw-socket client\n", f.mode.c_str(), options.rate);
        std::printf("  %-7s %9s %9s %9s %7s %9s %9s %9s %7s\n", "repeat", "p50 ms", "p99 ms", "max ms", "late",
                    "raw p50", "raw p99", "raw max", "late");
        std::vector<double> ratios;
        for (size_t r = 0; r < f.latency.size(); ++r) {
            const auto& l = f.latency[r];
            std::printf("  %-7zu %9s %9s %9s %7s %9s %9s %9s %7s\n", r + 1, cell(numberField(l, "p50_ms"), "%.3f").c_str(),
                        cell(numberField(l, "p99_ms"), "%.3f").c_str(), cell(numberField(l, "max_ms"), "%.3f").c_str(),
                        cell(numberField(l, "late_fires"), "%.0f").c_str(),
                        cell(numberField(l, "raw_p50_ms"), "%.3f").c_str(),
                        cell(numberField(l, "raw_p99_ms"), "%.3f").c_str(),
                        cell(numberField(l, "raw_max_ms"), "%.3f").c_str(),
                        cell(numberField(l, "raw_late"), "%.0f").c_str());
            ratios.push_back(numberField(l, "p99_ms") / numberField(l, "raw_p99_ms"));
        }
        std::printf("  (late: sendings that began more than 1 ms after their time)\n");
        const Spread ours = spreadOf(fieldValues(f.latency, "p99_ms"));
        const Spread peer = spreadOf(fieldValues(f.latency, "raw_p99_ms"));
        const Spread ratio = spreadOf(ratios);
        printSummaryRow("fire-to-arrival p99 ms at " + std::to_string(options.rate) + "/s, " + f.mode, spreadText(ours, "%.3f"),
                 "raw socket: " + spreadText(peer, "%.3f"), spreadText(ratio, "%.2f"), "<= 2");
    }
}

void printUsage(FILE* out)
{
    std::fprintf(out,
                 "usage: http_delivery_bench [--plugin PATH] [--mode sequential|parallel|both] [--window N]\n"
                 "                           [--seconds S] [--warm-up S] [--repeats N] [--rate N]\n"
                 "                           [--no-latency] [--no-wrk]\n"
                 "  --seconds S   each measured window (default 5, or OCT_BENCH_SECONDS)\n"
                 "  --warm-up S   the warm-up before each window (default 1)\n"
                 "  --repeats N   windows per client and mode (default 3, or OCT_BENCH_REPEATS)\n"
                 "  --window N    most requests pending in the plug-in while firing (default 2000)\n"
                 "  --rate N      the latency runs' paced firings per second (default 1000)\n"
                 "  --no-latency  no latency runs\n"
                 "  --no-wrk      no wrk runs\n");
}

// One POST of the payload to the delivery location, answered 200: nginx
// really answers POST there. False (said on stderr) otherwise.
bool checkDeliveryLocation(uint16_t port)
{
    RawClient client;
    if (!client.connectTo(port, kDeliveryPath))
        return false;
    const int status = client.post(renderedPayload(kSequenceBase));
    if (status != 200) {
        std::fprintf(stderr, "nginx answered POST %s with %d, not 200\n", kDeliveryPath, status);
        return false;
    }
    return true;
}

int runParent(const ParentOptions& options)
{
    bool ok = true;
    if (access(kNginx, X_OK) != 0 || (options.wrk && access(kWrk, X_OK) != 0)) {
        std::fprintf(stderr, "http_delivery_bench needs %s and %s (the Debian packages nginx-light and wrk)\n", kNginx,
                     kWrk);
        return 1;
    }
    if (renderedPayload(kSequenceBase).size() != kPayloadBytes) {
        std::fprintf(stderr, "the payload has %zu bytes, not %zu\n", renderedPayload(kSequenceBase).size(),
                     kPayloadBytes);
        return 1;
    }
    Nginx nginx;
    if (!nginx.start() || !checkDeliveryLocation(nginx.port()))
        return 1;
    const InstanceData appData(kInstanceName); // the children's common application-data folder
    if (!appData.ready())
        return 1;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%ld", options.seconds);
    char warmUp[32];
    std::snprintf(warmUp, sizeof warmUp, "%g", options.warmUp);

    std::vector<ModeFigures> figures;
    for (const ModeSettings& mode : options.modes) {
        ModeFigures f;
        f.mode = mode.name;
        const int connections = mode.sequential ? 1 : 6;
        const int threads = mode.sequential ? 1 : 2;
        // The plug-in's window and wrk's, one after the other, per repeat.
        for (long r = 1; r <= options.repeats; ++r) {
            std::fprintf(stderr, "%s %ld/%ld: plug-in, %s s warm-up and a %s s window ...\n", mode.name, r,
                         options.repeats, warmUp, seconds);
            const Nginx::Counters before = nginx.counters();
            auto line = runChild({"--child-throughput", mode.name, "--plugin", options.pluginPath, "--port",
                                  std::to_string(nginx.port()), "--path", kDeliveryPath, "--window",
                                  std::to_string(options.window), "--seconds", seconds, "--warm-up", warmUp},
                                 appData, (std::string(mode.name) + " throughput child").c_str());
            const Nginx::Counters after = nginx.counters();
            long long handled = -1;
            if (before.valid() && after.valid())
                handled = after.requests - before.requests - 1; // the later status request counts itself
            if (line["ok"] == "1" && handled != static_cast<long long>(numberField(line, "fired", -1))) {
                std::fprintf(stderr, "%s: nginx handled %lld requests for %s fired\n", mode.name, handled,
                             line["fired"].c_str());
                ok = false;
            }
            ok = line["ok"] == "1" && ok;
            f.throughput.push_back(std::move(line));
            f.serverHandled.push_back(handled);
            if (options.wrk) {
                std::fprintf(stderr, "%s %ld/%ld: wrk -c%d -t%d, %s s warm-up and a %s s window ...\n", mode.name, r,
                             options.repeats, connections, threads, warmUp, seconds);
                const std::optional<WrkFigures> warm = runWrk(nginx, connections, threads, options.warmUp);
                const std::optional<WrkFigures> measured =
                    runWrk(nginx, connections, threads, static_cast<double>(options.seconds));
                if (!warm || !measured || measured->non2xx != 0 || measured->socketErrors != 0 ||
                    measured->requests <= 0 || measured->serverHandled < measured->requests ||
                    measured->serverHandled > measured->requests + connections) {
                    if (measured)
                        std::fprintf(stderr, "%s: wrk counted %lld requests, nginx %lld\n", mode.name,
                                     measured->requests, measured->serverHandled);
                    ok = false;
                }
                f.wrk.push_back(measured.value_or(WrkFigures{}));
            }
        }
        if (options.latency) {
            for (long r = 1; r <= options.repeats; ++r) {
                std::fprintf(stderr, "%s %ld/%ld: latency at %ld/s, plug-in then raw socket ...\n", mode.name, r,
                             options.repeats, options.rate);
                auto line = runChild({"--child-latency", mode.name, "--plugin", options.pluginPath, "--rate",
                                      std::to_string(options.rate), "--seconds", seconds, "--warm-up", warmUp,
                                      "--window", std::to_string(options.window)},
                                     appData, (std::string(mode.name) + " latency child").c_str());
                ok = line["ok"] == "1" && ok;
                f.latency.push_back(std::move(line));
            }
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
    printTables(figures, options, nginx);
    if (!ok)
        std::fprintf(stderr, "\nhttp_delivery_bench: a step failed (see above)\n");
    return ok ? 0 : 1;
}

// A positive whole number from the environment variable `name`; `fallback`
// when it is not set, and exit code 2 when it is set to something else.
long environmentNumber(const char* name, long fallback, long limit)
{
    const char* text = std::getenv(name);
    if (!text || !*text)
        return fallback;
    const std::optional<long> value = positiveNumber(text, limit);
    if (!value) {
        std::fprintf(stderr, "http_delivery_bench: %s needs a whole number from 1 to %ld\n", name, limit);
        std::exit(2);
    }
    return *value;
}

} // namespace

int main(int argc, char** argv)
{
    ParentOptions parent;
    ChildOptions child;
    parent.seconds = environmentNumber("OCT_BENCH_SECONDS", parent.seconds, 600);
    parent.repeats = environmentNumber("OCT_BENCH_REPEATS", parent.repeats, 100);
    enum class Role { Parent, Throughput, Latency } role = Role::Parent;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        auto number = [&](long limit) {
            const long parsed = numberOption("http_delivery_bench", option, value, limit);
            ++i;
            return parsed;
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
        } else if (option == "--window") {
            parent.window = child.window = number(1000000);
        } else if (option == "--seconds") {
            parent.seconds = child.seconds = number(600);
        } else if (option == "--warm-up") {
            const std::string given = text();
            char* end = nullptr;
            const double seconds = std::strtod(given.c_str(), &end);
            if (end == given.c_str() || *end != 0 || !(seconds > 0) || seconds > 600) {
                std::fprintf(stderr, "http_delivery_bench: --warm-up needs seconds above 0, at most 600\n");
                return 2;
            }
            parent.warmUp = child.warmUp = seconds;
        } else if (option == "--repeats") {
            parent.repeats = number(100);
        } else if (option == "--rate") {
            parent.rate = child.rate = number(100000);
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
        if (child.port == 0) {
            std::fprintf(stderr, "http_delivery_bench: a throughput child needs --port\n");
            return 2;
        }
        // No application object: the plug-in creates its own, as it does in
        // a host that does not use Qt.
        return runThroughputChild(child);
    case Role::Latency: {
        alarm(kChildAlarmSeconds);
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
