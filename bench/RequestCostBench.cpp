// What one fired request costs the host and the memory, each beside the same
// work done by minimal C++ in the same run:
//
//   fire     the host thread's time in OCTFireTrigger for one REST action
//            whose payload has five placeholders, paced at --rate firings per
//            second against the project's recording server (answers 200);
//            per call the thread's CPU time (CLOCK_THREAD_CPUTIME_ID) and the
//            wall time. The peer fills the same five values from a host
//            table into the same template, converts it to UTF-8, builds a
//            request record and hands it to a consumer thread by a
//            mutex-guarded queue and a condition-variable wake-up.
//   shared   the same with --actions REST actions (8 unless told) on the
//            trigger, all on the one connection: the host thread's CPU per
//            OCTFireTrigger divided by the actions, the cost per action when
//            the actions of one firing share the wake of the REST worker;
//            paced at --rate / actions firings per second, so that as many
//            requests go per second as in the fire part.
//            The peer fills and builds as many records and hands them over
//            under one lock with one wake-up.
//            Both parts also time the host's own share: per action the calls
//            that the plug-in interface prescribes for five placeholders
//            (five value look-ups, five condition checks, and the frees of
//            each block's five pieces), made by minimal code to the same
//            host on the same thread, and nothing else. No plug-in under
//            this host can cost less per action than that floor.
//   memory   the heap each queued request takes beyond its 100-byte payload:
//            the growth of malloc's bytes in use (mallinfo2 uordblks +
//            hblkhd, every arena) while --count requests are fired at a
//            server that takes requests and never answers, so that they
//            stay queued; divided by the count, less the payload. The peer
//            is a minimal request record (method, URL, content type, one
//            header field, the body, a sequence number and a time) in a
//            std::deque, measured the same way.
//
//   request_cost_bench [--part fire|shared|memory|both] [--seconds S] [--repeats N] [--rate N] [--count N]
//                      [--actions N]
//
// Each part runs in a fresh child process of this program (so that the
// memory part's heap holds nothing of the firing part) with "-instance
// Bench" on its command line, which the plug-in requires. Every part prints
// its windows, medians and ranges, and "ROW" lines for scripts/bench.sh.
// "both" is fire and memory.
// Exit code 0 when every request was delivered (fire) or queued (memory).
#include "bench/BenchFigures.h"
#include "bench/BenchHost.h"
#include "tests/support/HoldingServer.h"
#include "tests/support/RecordingServer.h"
#include "tests/support/TestSupport.h"

#include <QCoreApplication>
#include <QStringList>

#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

using namespace benchfigures;
using namespace benchhost;

constexpr char16_t kTaskId[] = u"c1";
constexpr char16_t kConnection[] = u"Cost";
constexpr char16_t kAction[] = u"Post";
constexpr char kInstanceName[] = "Bench";
constexpr size_t kMemoryPayloadBytes = 100;

// The five placeholders of the firing part, and their items.
const char16_t* const kItems[] = {u"A", u"B", u"C", u"D", u"E"};
std::u16string fireTemplate()
{
    std::u16string text = u"{";
    for (const char16_t* item : kItems)
        text += std::u16string(text.size() > 1 ? u"," : u"") + u"\"" + item + u"\":" + valuePlaceholder(item);
    return text + u"}";
}
// A JSON body of exactly kMemoryPayloadBytes, without placeholders.
std::u16string memoryPayload()
{
    std::u16string text = u"{\"v\":\"";
    text += std::u16string(kMemoryPayloadBytes - text.size() - 2, u'x');
    return text + u"\"}";
}

double threadCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}
// Bytes malloc hands out now, in every arena, mapped blocks included.
double heapBytes()
{
    const struct mallinfo2 info = mallinfo2();
    return static_cast<double>(info.uordblks + info.hblkhd);
}

// The plug-in loaded in this process with one task: one REST connection to
// 127.0.0.1:port and one action posting `payload` to "/in" on the item
// trigger "A". Used on the main thread (the host's firing thread); the host
// keeps no traces.
bool startHost(BenchHost* host, uint16_t port, const std::u16string& payload, uint32_t requestLimit,
               const char16_t* timeoutSeconds, int actions = 1)
{
    RestTask task;
    task.taskId = kTaskId;
    task.connection = kConnection;
    task.action = kAction;
    task.port = port;
    task.timeoutSeconds = timeoutSeconds;
    task.requestLimit = requestLimit;
    task.resource = u"in";
    task.payload = payload;
    task.triggerItem = u"A";
    task.actions = actions;
    return host->startRest(HostSettings{}, task);
}

// --- The minimal C++ peers ----------------------------------------------------------------

// A request as little code would keep it.
struct MinimalRequest {
    std::string method;
    std::string url;
    std::string contentType;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    uint64_t sequence = 0;
    Clock::time_point fired;
};

std::string utf8(const std::u16string& text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t c = text[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size()) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// The template split at its placeholders once (as a stored template is),
// the values asked from a host table under its lock per firing, the record
// handed to a consumer thread that drops it. fire() on one thread.
class MinimalFirer {
public:
    explicit MinimalFirer(const std::u16string& text)
    {
        size_t from = 0;
        for (;;) {
            const size_t at = text.find(u"#%-ItemValue%", from);
            if (at == std::u16string::npos)
                break;
            const size_t end = text.find(u"-%#", at);
            m_literals.push_back(text.substr(from, at - from));
            m_names.push_back(text.substr(at, end + 3 - at));
            from = end + 3;
        }
        m_literals.push_back(text.substr(from));
        for (size_t i = 0; i < m_names.size(); ++i)
            m_table[m_names[i]] = static_cast<int32_t>(i + 1);
        m_consumer = std::thread([this] { consume(); });
    }
    ~MinimalFirer()
    {
        {
            std::lock_guard<std::mutex> lock(m_queueMutex);
            m_stopping = true;
        }
        m_wake.notify_one();
        m_consumer.join();
    }
    MinimalFirer(const MinimalFirer&) = delete;
    MinimalFirer& operator=(const MinimalFirer&) = delete;

    void fire(uint64_t sequence)
    {
        MinimalRequest request = build(sequence);
        {
            std::lock_guard<std::mutex> lock(m_queueMutex);
            m_queue.push_back(std::move(request));
        }
        m_wake.notify_one();
    }
    // `count` requests, handed over together with one wake-up.
    void fireMany(uint64_t sequence, int count)
    {
        m_batch.clear();
        for (int i = 0; i < count; ++i)
            m_batch.push_back(build(sequence + static_cast<uint64_t>(i)));
        {
            std::lock_guard<std::mutex> lock(m_queueMutex);
            for (MinimalRequest& request : m_batch)
                m_queue.push_back(std::move(request));
        }
        m_wake.notify_one();
    }

private:
    MinimalRequest build(uint64_t sequence)
    {
        std::u16string filled = m_literals[0];
        for (size_t i = 0; i < m_names.size(); ++i) {
            int32_t value = 0;
            {
                std::lock_guard<std::mutex> lock(m_tableMutex);
                value = m_table.at(m_names[i]);
            }
            const std::string digits = std::to_string(value);
            filled.append(digits.begin(), digits.end());
            filled += m_literals[i + 1];
        }
        MinimalRequest request;
        request.method = "POST";
        request.url = "http://127.0.0.1:8080/in";
        request.contentType = "application/json";
        request.headers.emplace_back("Content-Type", request.contentType);
        request.body = utf8(filled);
        request.sequence = sequence;
        request.fired = Clock::now();
        return request;
    }

    void consume()
    {
        std::unique_lock<std::mutex> lock(m_queueMutex);
        for (;;) {
            m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
            if (m_queue.empty() && m_stopping)
                return;
            MinimalRequest taken = std::move(m_queue.front());
            m_queue.pop_front();
            lock.unlock();
            m_consumed += taken.body.size();
            lock.lock();
        }
    }

    std::vector<std::u16string> m_literals;
    std::vector<std::u16string> m_names;
    std::mutex m_tableMutex;
    std::unordered_map<std::u16string, int32_t> m_table; // guarded by m_tableMutex
    std::mutex m_queueMutex;
    std::condition_variable m_wake;
    std::deque<MinimalRequest> m_queue; // guarded by m_queueMutex
    bool m_stopping = false;            // guarded by m_queueMutex
    size_t m_consumed = 0;              // consumer thread only
    std::vector<MinimalRequest> m_batch; // fireMany's, on the firing thread
    std::thread m_consumer;
};

// The host's share of one action: for each of the five placeholders what
// the plug-in interface asks of any plug-in (the value block, the condition
// on it, the block's pieces freed), against octhost's callbacks, keeping
// only the value. Used on the firing thread.
class HostCallsOnly {
public:
    explicit HostCallsOnly(const OctHostCallbacks* host) : m_host(host)
    {
        for (const char16_t* item : kItems)
            m_queries.push_back(valuePlaceholder(item));
    }

    bool fire(int actions)
    {
        for (int action = 0; action < actions; ++action) {
            for (const std::u16string& query : m_queries) {
                OctValueBlock* block = nullptr;
                uint32_t flag = 0;
                if (m_host->getItemValues(1, nullptr, query.c_str(), &block, &flag) == 0 || !block)
                    return false;
                if (m_host->checkCondition(1, 0, u"Default", block) == 1 && block->count == 1 && block->values[0].value)
                    m_sum += block->values[0].value->u.lVal;
                octhost::Host::instance().freeValueBlock(block);
            }
        }
        return true;
    }

private:
    const OctHostCallbacks* m_host;
    std::vector<std::u16string> m_queries;
    int64_t m_sum = 0; // so that the values are read
};

// --- The parts ------------------------------------------------------------------------------

struct Options {
    std::string part = "both";
    long seconds = 5;
    long repeats = 3;
    long rate = 1000;
    long count = 100000;
    long actions = 8; // the shared part's
};

// Per call of `call` at `rate` per second for `seconds`: thread CPU and
// wall microseconds appended to the vectors. False when a call failed.
template <typename Call>
bool pacedCalls(long rate, double seconds, std::vector<double>* cpu, std::vector<double>* wall, Call&& call)
{
    const long count = std::max(1L, std::lround(rate * seconds));
    const Clock::time_point start = Clock::now();
    for (long i = 0; i < count; ++i) {
        std::this_thread::sleep_until(pacedDue(start, i, rate));
        const double cpuBefore = threadCpuSeconds();
        const Clock::time_point before = Clock::now();
        if (!call())
            return false;
        const Clock::time_point after = Clock::now();
        const double cpuAfter = threadCpuSeconds();
        if (cpu) {
            cpu->push_back((cpuAfter - cpuBefore) * 1e6);
            wall->push_back(std::chrono::duration<double, std::micro>(after - before).count());
        }
    }
    return true;
}

// The fire part with one action, the shared part with options.actions.
int runFirePart(const Options& options, int actions)
{
    testsupport::RecordingServer server;
    if (!server.start()) {
        std::fprintf(stderr, "the recording server does not listen: %s\n", server.error().c_str());
        return 1;
    }
    BenchHost host;
    const std::u16string text = fireTemplate();
    if (!startHost(&host, server.port(), text, 100000, u"10", actions))
        return 1;
    const long rate = std::max(1L, options.rate / actions);
    for (size_t i = 0; i < std::size(kItems); ++i)
        host.serve(kItems[i], static_cast<int32_t>(i + 1));
    MinimalFirer peer(text);
    HostCallsOnly hostShare(octhost::Host::instance().callbacks());
    uint64_t sequence = 0;
    long fired = 0;
    auto ours = [&] {
        ++fired;
        return host.fire();
    };
    auto minimal = [&] {
        if (actions == 1) {
            peer.fire(++sequence);
        } else {
            peer.fireMany(sequence + 1, actions);
            sequence += static_cast<uint64_t>(actions);
        }
        return true;
    };
    auto hostCalls = [&] { return hostShare.fire(actions); };

    if (actions == 1) {
        std::printf("request_cost_bench fire: OCTFireTrigger of one REST action, payload %s (five placeholders),\n"
                    "  paced at %ld/s against the recording server; %ld repeat(s) of a 1 s warm-up and a %ld s window"
                    " each;\n  per call: host thread CPU (mean) and wall time (median, p99), microseconds\n",
                    octhost::ToUtf8(text).c_str(), options.rate, options.repeats, options.seconds);
    } else {
        std::printf("request_cost_bench shared: OCTFireTrigger of %d REST actions of one connection, payload %s"
                    " (five placeholders) each,\n  paced at %ld/s against the recording server; %ld repeat(s) of a"
                    " 1 s warm-up and a %ld s window each;\n  per action (the call's figures divided by %d): host"
                    " thread CPU (mean) and wall time (median, p99), microseconds; the peer builds %d records and"
                    " wakes once\n",
                    actions, octhost::ToUtf8(text).c_str(), rate, options.repeats, options.seconds, actions,
                    actions);
    }
    std::printf("  the host's share: the interface's calls alone (five value blocks, conditions and frees per"
                " action) to the same host\n");
    std::printf("  %-7s %9s %9s %9s   %9s %9s %9s   %9s\n", "repeat", "CPU us", "wall p50", "wall p99", "peer CPU", "p50",
                "p99", "host CPU");
    bool ok = true;
    std::vector<double> oursCpu, peerCpu, hostCpu, ratios;
    for (long r = 1; r <= options.repeats && ok; ++r) {
        std::vector<double> cpu, wall, cpuPeer, wallPeer, cpuHost, wallHost;
        ok = pacedCalls(rate, 1.0, nullptr, nullptr, ours) &&
             pacedCalls(rate, static_cast<double>(options.seconds), &cpu, &wall, ours) &&
             pacedCalls(rate, 1.0, nullptr, nullptr, minimal) &&
             pacedCalls(rate, static_cast<double>(options.seconds), &cpuPeer, &wallPeer, minimal) &&
             pacedCalls(rate, 1.0, nullptr, nullptr, hostCalls) &&
             pacedCalls(rate, static_cast<double>(options.seconds), &cpuHost, &wallHost, hostCalls);
        server.clearRequests();
        for (std::vector<double>* figures : {&cpu, &wall, &cpuPeer, &wallPeer, &cpuHost}) {
            for (double& figure : *figures)
                figure /= actions;
        }
        std::printf("  %-7ld %9.2f %9.2f %9.2f   %9.2f %9.2f %9.2f   %9.2f\n", r, mean(cpu), quantile(wall, 0.5),
                    quantile(wall, 0.99), mean(cpuPeer), quantile(wallPeer, 0.5), quantile(wallPeer, 0.99),
                    mean(cpuHost));
        oursCpu.push_back(mean(cpu));
        peerCpu.push_back(mean(cpuPeer));
        hostCpu.push_back(mean(cpuHost));
        ratios.push_back(mean(cpu) / mean(cpuPeer));
    }
    // Every firing delivered by every action, none failed.
    const int64_t requests = static_cast<int64_t>(fired) * actions;
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(30);
    while (ok && host.actionCount(kActionSent) < requests && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const int64_t sent = host.actionCount(kActionSent);
    const int64_t failed = host.actionCount(kActionFailed);
    if (sent != requests || failed != 0 || host.errorTraces() != 0) {
        std::fprintf(stderr, "fire: sent %lld of %lld, failed %lld, %ld error traces\n", static_cast<long long>(sent),
                     static_cast<long long>(requests), static_cast<long long>(failed), host.errorTraces());
        ok = false;
    }
    ok = host.stop() && ok;
    server.stop();
    if (actions == 1) {
        printSummaryRow("host-thread CPU us per OCTFireTrigger, one action, five placeholders",
                        spreadText(spreadOf(oursCpu), "%.1f"),
                        "minimal C++: " + spreadText(spreadOf(peerCpu), "%.1f") +
                            "; host's calls alone: " + spreadText(spreadOf(hostCpu), "%.1f"),
                        spreadText(spreadOf(ratios), "%.1f"), "<= 10 us");
    } else {
        printSummaryRow("host-thread CPU us per action, OCTFireTrigger of " + std::to_string(actions) +
                            " actions of one connection, five placeholders each",
                        spreadText(spreadOf(oursCpu), "%.1f"),
                        "minimal C++, one wake: " + spreadText(spreadOf(peerCpu), "%.1f") +
                            "; host's calls alone: " + spreadText(spreadOf(hostCpu), "%.1f"),
                        spreadText(spreadOf(ratios), "%.1f"), "<= 10 us");
    }
    std::fflush(stdout);
    return ok ? 0 : 1;
}

int runMemoryPart(const Options& options)
{
    testsupport::HoldingServer server;
    if (!server.listening()) {
        std::fprintf(stderr, "the holding server does not listen: %s\n", server.error().c_str());
        return 1;
    }
    const std::u16string payload = memoryPayload();
    const long warm = 1000;
    const uint32_t limit = static_cast<uint32_t>(warm + options.count * options.repeats + 1000);
    BenchHost host;
    if (!startHost(&host, server.port(), payload, limit, u"600"))
        return 1;
    bool ok = true;
    long fired = 0;
    // Waits until the plug-in's pending count holds still at `expected` or
    // at most one less (the request in flight); false at the deadline.
    auto settle = [&](int64_t expected) {
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(60);
        for (;;) {
            const int64_t now = host.pendingRequests();
            if (now >= expected - 1 && now <= expected)
                return true;
            if (Clock::now() > deadline) {
                std::fprintf(stderr, "memory: %lld requests pending, not %lld\n", static_cast<long long>(now),
                             static_cast<long long>(expected));
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    };
    for (long i = 0; i < warm && ok; ++i, ++fired)
        ok = host.fire();
    ok = ok && settle(fired);
    std::printf("request_cost_bench memory: %ld requests of a %zu-byte payload queued per repeat against a server"
                " that never answers\n  (sequential; one in flight); heap = mallinfo2 uordblks + hblkhd, all arenas\n",
                options.count, octhost::ToUtf8(payload).size());
    std::printf("  %-7s %14s %14s %16s\n", "repeat", "heap growth MB", "B per request", "beyond payload");
    std::vector<double> ours;
    for (long r = 1; r <= options.repeats && ok; ++r) {
        malloc_trim(0);
        const double before = heapBytes();
        for (long i = 0; i < options.count && ok; ++i, ++fired)
            ok = host.fire();
        ok = ok && settle(fired);
        const double grown = heapBytes() - before;
        const double per = grown / static_cast<double>(options.count);
        ours.push_back(per - static_cast<double>(kMemoryPayloadBytes));
        std::printf("  %-7ld %14.1f %14.0f %16.0f\n", r, grown / 1e6, per, per - kMemoryPayloadBytes);
    }
    const int64_t failed = host.actionCount(kActionFailed);
    const int64_t timedOut = host.actionCount(kActionTimedOut);
    const int64_t dropped = host.actionCount(kActionDropped);
    if (failed != 0 || timedOut != 0 || dropped != 0 || host.errorTraces() != 0) {
        std::fprintf(stderr, "memory: failed %lld, timed out %lld, dropped %lld, %ld error traces\n",
                     static_cast<long long>(failed), static_cast<long long>(timedOut),
                     static_cast<long long>(dropped), host.errorTraces());
        ok = false;
    }
    const Clock::time_point stopping = Clock::now();
    ok = host.stop() && ok;
    std::printf("  (OCTTerminate with %ld requests queued took %.2f s)\n", fired, secondsBetween(stopping, Clock::now()));

    // The peer: the same count of minimal records, the same measure.
    const std::string body = octhost::ToUtf8(payload);
    std::vector<double> peer;
    std::printf("  minimal request record in a std::deque:\n");
    for (long r = 1; r <= options.repeats; ++r) {
        std::deque<MinimalRequest> queue;
        malloc_trim(0);
        const double before = heapBytes();
        for (long i = 0; i < options.count; ++i) {
            MinimalRequest request;
            request.method = "POST";
            request.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/in";
            request.contentType = "application/json";
            request.headers.emplace_back("Content-Type", request.contentType);
            request.body = body;
            request.sequence = static_cast<uint64_t>(i);
            request.fired = Clock::now();
            queue.push_back(std::move(request));
        }
        const double per = (heapBytes() - before) / static_cast<double>(options.count);
        peer.push_back(per - static_cast<double>(kMemoryPayloadBytes));
        std::printf("  %-7ld %14.1f %14.0f %16.0f\n", r, (heapBytes() - before) / 1e6, per, per - kMemoryPayloadBytes);
    }
    std::vector<double> ratios;
    for (size_t i = 0; i < ours.size() && i < peer.size(); ++i)
        ratios.push_back(ours[i] / peer[i]);
    printSummaryRow("memory B per queued request beyond its 100-byte payload", spreadText(spreadOf(ours), "%.0f"),
             "minimal record: " + spreadText(spreadOf(peer), "%.0f"), spreadText(spreadOf(ratios), "%.1f"),
             "<= 1024 B");
    std::fflush(stdout);
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    bool child = false;
    if (const char* text = std::getenv("OCT_BENCH_SECONDS"); text && *text)
        options.seconds = positiveNumber(text, 600).value_or(options.seconds);
    if (const char* text = std::getenv("OCT_BENCH_REPEATS"); text && *text)
        options.repeats = positiveNumber(text, 100).value_or(options.repeats);
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        auto number = [&](long limit) {
            const long parsed = numberOption("request_cost_bench", option, value, limit);
            ++i;
            return parsed;
        };
        if (option == "--part" && value) {
            options.part = argv[++i];
        } else if (option == "--seconds") {
            options.seconds = number(600);
        } else if (option == "--repeats") {
            options.repeats = number(100);
        } else if (option == "--rate") {
            options.rate = number(100000);
        } else if (option == "--count") {
            options.count = number(10000000);
        } else if (option == "--actions") {
            options.actions = number(64);
        } else if (option == "-instance" && value) {
            child = true;
            ++i;
        } else if (option == "--help" || option == "-h") {
            std::printf("usage: request_cost_bench [--part fire|shared|memory|both] [--seconds S] [--repeats N]"
                        " [--rate N] [--count N] [--actions N]\n  defaults: both (fire and memory), 5 s"
                        " (OCT_BENCH_SECONDS), 3 repeats (OCT_BENCH_REPEATS), 1000 firings/s, 100000 requests,"
                        " 8 actions (shared)\n");
            return 0;
        } else {
            std::fprintf(stderr, "request_cost_bench: unknown option %s\n", option.c_str());
            return 2;
        }
    }
    if (options.part != "fire" && options.part != "shared" && options.part != "memory" && options.part != "both") {
        std::fprintf(stderr, "request_cost_bench: --part is fire, shared, memory or both\n");
        return 2;
    }

    if (!child) {
        // Each part in a child process of its own with an application-data
        // folder for the plug-in.
        const InstanceData data(kInstanceName);
        if (!data.ready())
            return 1;
        int status = 0;
        for (const char* part : {"fire", "shared", "memory"}) {
            const bool inBoth = std::strcmp(part, "shared") != 0;
            if (options.part != part && !(options.part == "both" && inBoth))
                continue;
            const testsupport::ProcessResult result =
                runSelf({"--part", part, "--seconds", std::to_string(options.seconds), "--repeats",
                         std::to_string(options.repeats), "--rate", std::to_string(options.rate), "--count",
                         std::to_string(options.count), "--actions", std::to_string(options.actions)},
                        data);
            std::printf("%s", result.output.c_str());
            if (!result.error.empty())
                std::fprintf(stderr, "--- %s part, standard error:\n%s", part, result.error.c_str());
            if (result.exitCode != 0) {
                std::fprintf(stderr, "request_cost_bench: the %s part failed (exit code %d)\n", part, result.exitCode);
                status = 1;
            }
            std::printf("\n");
            std::fflush(stdout);
        }
        return status;
    }
    alarm(static_cast<unsigned>(600 + options.repeats * (options.seconds + 1) * 2));
    if (options.part == "fire" || options.part == "shared") {
        QCoreApplication application(argc, argv);
        QCoreApplication::setLibraryPaths(QStringList());
        return runFirePart(options, options.part == "fire" ? 1 : static_cast<int>(options.actions));
    }
    return runMemoryPart(options);
}
