// An outage soak: values fired through the plug-in's exports while the
// server they go to is killed (SIGKILL) and started again, over and over,
// with store-and-forward on. Afterwards every value fired must have arrived
// at the server at least once, unless a rule of the plug-in dropped it and a
// counter says so. What it prints per mode:
//
//   fired       values fired (OCTFireTrigger calls the plug-in took)
//   delivered   distinct values the server printed
//   duplicated  arrivals beyond the first of a value (a killed server that
//               read a request but could not answer makes one: delivery is
//               at least once)
//   dropped by rule, each with its counter: timed out ("Number Of Timed Out
//               Requests"), and refused by a full queue and file (the
//               queue's discard traces)
//   dropped as failed: "Number Of Dropped Requests" less the two above; a
//               failed drop is a rule only for a request whose answer had
//               begun, and the server has then read it (it is delivered)
//   lost        values neither delivered nor dropped by rule
// and the replies' error codes as the plug-in traced them. The exit code is
// 0 only when nothing was lost in any mode and every step succeeded.
//
//   outage_soak_bench [--values N] [--restarts M] [--rate R] [--down MS]
//                     [--mode sequential|parallel|both] [--queue-limit L]
//                     [--timeout S] [--drain-seconds S] [--plugin PATH]
//
// Defaults (20 000 values at 1 000 a second, 10 restarts, 300 ms down, both
// modes) take about 40 s; --values 80000 --restarts 40 --rate 2000 is a
// longer run.
//
// What runs where: the parent runs one child process per mode, this program
// again with "-instance Soak" (which the plug-in needs) and its own
// application-data folder. A child starts "octhost receive" on a loopback
// port the system picks (the receiver binds with SO_REUSEADDR, so a
// restarted one gets the same port at once), loads the plug-in, adds a task
// with one REST connection to the receiver (store-and-forward on, in a
// temporary folder) and one action, fires the values at a steady rate from
// its main thread while a second thread kills and restarts the receiver,
// waits until nothing is pending in the plug-in, and reads back what every
// receiver printed: "octhost receive" prints (and flushes) each request
// before it answers, so a request the plug-in saw answered is always among
// them. A child arms an alarm past its last deadline.
#include "bench/BenchFigures.h"
#include "bench/BenchHost.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using benchfigures::Clock;
using namespace benchhost;

constexpr char kInstanceName[] = "Soak";
constexpr char16_t kTaskId[] = u"s1";
constexpr char16_t kConnection[] = u"Soak";
constexpr char16_t kAction[] = u"Post";
constexpr char16_t kSeqItem[] = u"Seq";
// What the payload carries in front of the value; the receiver's line is
// searched for it.
constexpr char kPayloadKey[] = "\"soak\":";

// How long a receiver may take to listen (also after a restart, when the
// port may be busy for a moment).
constexpr auto kReceiverStartTimeout = std::chrono::seconds(10);

struct Options {
    long values = 20000;
    long restarts = 10;
    long rate = 1000;        // values per second
    long downMs = 300;       // the receiver is away this long per restart
    long queueLimit = 200;   // REST_REQ_PROC request limit: small, so that the file is used
    long timeoutSeconds = 10;
    long drainSeconds = 180;
    std::vector<std::string> modes = {"sequential", "parallel"};
    std::string pluginPath = testsupport::pluginPath();
};

void printUsage(std::FILE* out)
{
    std::fprintf(out,
                 "usage: outage_soak_bench [--values N] [--restarts M] [--rate R] [--down MS]\n"
                 "                         [--mode sequential|parallel|both] [--queue-limit L]\n"
                 "                         [--timeout S] [--drain-seconds S] [--plugin PATH]\n"
                 "  --values N        values fired per mode (20000)\n"
                 "  --restarts M      times the server is killed and started again per mode (10)\n"
                 "  --rate R          values fired per second (1000)\n"
                 "  --down MS         how long the server stays away each time (300)\n"
                 "  --queue-limit L   the connection's request limit; beyond it the file takes them (200)\n"
                 "  --timeout S       the connection's time-out in seconds (10)\n"
                 "  --drain-seconds S how long the plug-in may take to deliver the rest (180)\n"
                 "  --mode            sequential, parallel or both (both)\n"
                 "  --plugin PATH     the plug-in (%s)\n"
                 "Exit code 0 when no value was lost in any mode.\n",
                 testsupport::pluginPath());
}

using benchfigures::numberOption;

std::u16string U16(const std::string& text)
{
    return octhost::FromUtf8(text);
}

// --- The receiver ----------------------------------------------------------------------

// "octhost receive" as a child process; every run's output is kept, so that
// what a killed receiver printed is read at the end.
class Receivers {
public:
    // Starts the first receiver on a port the system picks; false (said on
    // stderr) when it does not come up.
    bool startFirst() { return startOn(0); }
    // Kills the running receiver at once (no goodbye to its clients).
    void kill()
    {
        if (!m_current)
            return;
        m_current->signal(SIGKILL);
        m_current->wait();
        m_outputs.push_back(m_current->output());
        m_current.reset();
    }
    // Starts a receiver on the port of the first one again.
    bool restart() { return startOn(m_port); }
    // Ends the running receiver and keeps its output.
    void stop()
    {
        if (!m_current)
            return;
        m_current->signal(SIGTERM);
        m_current->wait();
        m_outputs.push_back(m_current->output());
        m_current.reset();
    }
    uint16_t port() const { return m_port; }
    size_t starts() const { return m_starts; }
    const std::vector<std::string>& outputs() const { return m_outputs; }

private:
    bool startOn(uint16_t port)
    {
        const auto deadline = Clock::now() + kReceiverStartTimeout;
        for (;;) {
            auto process = std::make_unique<testsupport::BackgroundProcess>();
            if (!process->start(testsupport::hostPath(), {"receive", "--port", std::to_string(port)})) {
                std::fprintf(stderr, "soak: cannot start the receiver: %s\n", process->output().c_str());
                return false;
            }
            const uint16_t listening =
                printedPort(*process, kReceiverListening, std::chrono::milliseconds(5000), "octhost: receiver:");
            if (listening != 0) {
                m_port = listening;
                m_current = std::move(process);
                ++m_starts;
                return true;
            }
            // The port may still be held for a moment (a connection of the
            // killed receiver): try again until the deadline.
            process->signal(SIGKILL);
            process->wait();
            if (Clock::now() > deadline) {
                std::fprintf(stderr, "soak: the receiver did not come up on port %u:\n%s\n", port,
                             process->output().c_str());
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    std::unique_ptr<testsupport::BackgroundProcess> m_current;
    std::vector<std::string> m_outputs;
    uint16_t m_port = 0;
    size_t m_starts = 0;
};

// What the receivers printed: arrivals per value.
struct Arrivals {
    std::map<long, long> perValue;
    long unknown = 0; // lines with a value that was never fired
};

Arrivals countArrivals(const std::vector<std::string>& outputs, long fired)
{
    Arrivals arrivals;
    for (const std::string& output : outputs) {
        std::istringstream lines(output);
        std::string text;
        while (std::getline(lines, text)) {
            const size_t at = text.find(kPayloadKey);
            if (at == std::string::npos)
                continue;
            const long value = std::strtol(text.c_str() + at + std::strlen(kPayloadKey), nullptr, 10);
            if (value < 1 || value > fired)
                ++arrivals.unknown;
            else
                ++arrivals.perValue[value];
        }
    }
    return arrivals;
}

// --- The plug-in -------------------------------------------------------------------------

// What the plug-in's traces told, counted on its threads.
class TraceCounts {
public:
    void take(const octhost::TraceRecord& trace)
    {
        const std::u16string& text = trace.text;
        static const std::u16string finished = u"finishedSlot [";
        static const std::u16string errorCode = u"]: error code ";
        static const std::u16string discarded = u"remove and discard request";
        static const std::u16string storeFailed = u"add to SAF file failure";
        if (text.compare(0, finished.size(), finished) == 0) {
            const size_t at = text.find(errorCode);
            if (at == std::u16string::npos)
                return;
            const int code = std::atoi(octhost::ToUtf8(text.substr(at + errorCode.size(), 6)).c_str());
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_replyErrors[code];
        } else if (text.find(discarded) != std::u16string::npos || text.find(storeFailed) != std::u16string::npos) {
            m_refused.fetch_add(1);
        }
    }
    std::map<int, long> replyErrors() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_replyErrors;
    }
    long refused() const { return m_refused.load(); }

private:
    mutable std::mutex m_mutex;
    std::map<int, long> m_replyErrors; // error code -> replies; guarded by m_mutex
    std::atomic<long> m_refused{0};
};

// The plug-in loaded in this process with one task: one REST connection to
// the receiver with store-and-forward on (in `safFolder`: 64 MiB, 1 000 000
// requests, no roll-over, no packing) and one action posting the value.
// Every call on the main thread; the plug-in's threads call the host's
// callbacks, and every trace goes to `counts` first.
bool startHost(BenchHost* host, const Options& options, bool sequential, uint16_t port, const std::string& safFolder,
               TraceCounts* counts)
{
    HostSettings settings;
    settings.pluginPath = options.pluginPath;
    settings.messagePrefix = "soak: ";
    settings.traceObserver = [counts](const octhost::TraceRecord& trace) { counts->take(trace); };
    RestTask task;
    task.taskId = kTaskId;
    task.connection = kConnection;
    task.action = kAction;
    task.port = port;
    task.timeoutSeconds = U16(std::to_string(options.timeoutSeconds));
    task.storeAndForward = StoreAndForward{true, U16(safFolder + "/"), u"64", u"1000000"};
    task.requestLimit = static_cast<uint32_t>(options.queueLimit);
    task.sequential = sequential;
    task.resource = u"soak";
    task.payload = u"{" + U16(kPayloadKey) + u" " + valuePlaceholder(kSeqItem) + u"}";
    task.triggerItem = kSeqItem;
    return host->startRest(settings, task);
}

// Nothing pending in the plug-in: requests and replies.
int64_t pending(BenchHost& host)
{
    return host.pendingRequests() + host.pendingReplies();
}

const char* errorName(int code)
{
    switch (code) {
    case 0: return "no error";
    case 1: return "connection refused";
    case 2: return "connection closed";
    case 5: return "canceled (time-out)";
    case 99: return "unknown network error";
    default: return "";
    }
}

// One mode, in this process. 0 when nothing was lost and every step worked.
int runMode(const Options& options, const std::string& mode)
{
    const bool sequential = mode == "sequential";
    const long fireMs = std::max(1L, options.values * 1000 / options.rate);
    // The restarts are spread over the firing; the last one ends before it.
    const auto restartEvery = std::chrono::milliseconds(fireMs / (options.restarts + 1));
    // The alarm ends a child that hangs anyway.
    alarm(static_cast<unsigned>(fireMs / 1000 + options.restarts * (options.downMs / 1000 + 11) +
                                options.drainSeconds + 120));

    testsupport::TempDir saf;
    Receivers receivers;
    if (!receivers.startFirst())
        return 1;
    TraceCounts traces;
    BenchHost host;
    if (!startHost(&host, options, sequential, receivers.port(), saf.path(), &traces))
        return 1;

    std::printf("%s: %ld values at %ld/s to 127.0.0.1:%u, %ld restarts (%ld ms down, every %lld ms), "
                "request limit %ld, store-and-forward on\n",
                mode.c_str(), options.values, options.rate, receivers.port(), options.restarts, options.downMs,
                static_cast<long long>(restartEvery.count()), options.queueLimit);
    std::fflush(stdout);

    const Clock::time_point start = Clock::now();
    std::atomic<bool> outageFailed{false};
    std::thread outages([&] {
        for (long k = 1; k <= options.restarts; ++k) {
            std::this_thread::sleep_until(start + k * restartEvery);
            receivers.kill();
            std::this_thread::sleep_for(std::chrono::milliseconds(options.downMs));
            if (!receivers.restart()) {
                outageFailed = true;
                return;
            }
        }
    });
    long fired = 0;
    bool fireFailed = false;
    for (long value = 1; value <= options.values; ++value) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(value * 1000000 / options.rate));
        if (!host.fire(kSeqItem, static_cast<int32_t>(value))) {
            fireFailed = true;
            break;
        }
        ++fired;
    }
    const double fireSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    outages.join();

    // Everything delivered or dropped: nothing pending for a steady while.
    const Clock::time_point drainStart = Clock::now();
    const bool drained = testsupport::waitUntil(
        [&] {
            if (pending(host) != 0)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            return pending(host) == 0;
        },
        std::chrono::milliseconds(options.drainSeconds * 1000));
    const double drainSeconds = std::chrono::duration<double>(Clock::now() - drainStart).count();
    if (!drained)
        std::fprintf(stderr, "soak: still %lld pending after %ld s\n", static_cast<long long>(pending(host)),
                     options.drainSeconds);
    const int64_t sent = host.actionCount(kActionSent);
    const int64_t failed = host.actionCount(kActionFailed);
    const int64_t timedOut = host.actionCount(kActionTimedOut);
    const int64_t dropped = host.actionCount(kActionDropped);
    const bool stopped = host.stop();
    receivers.stop();

    const Arrivals arrivals = countArrivals(receivers.outputs(), fired);
    const long delivered = static_cast<long>(arrivals.perValue.size());
    long duplicated = 0;
    for (const auto& entry : arrivals.perValue)
        duplicated += entry.second - 1;
    const long refused = traces.refused();
    const long byRule = static_cast<long>(timedOut) + refused;
    const long asFailed = std::max(0L, static_cast<long>(dropped) - byRule);
    const long lost = std::max(0L, fired - delivered - byRule);

    std::printf("  fired %ld in %.1f s, drained in %.1f s; receiver started %zu times\n", fired, fireSeconds,
                drainSeconds, receivers.starts());
    std::printf("  delivered   %8ld\n", delivered);
    std::printf("  duplicated  %8ld\n", duplicated);
    std::printf("  dropped by rule: timed out %ld (Number Of Timed Out Requests), refused by a full queue and file "
                "%ld (discard traces)\n",
                static_cast<long>(timedOut), refused);
    std::printf("  dropped as failed %ld (Number Of Dropped Requests %lld less the above)\n", asFailed,
                static_cast<long long>(dropped));
    std::printf("  lost        %8ld%s\n", lost, lost ? "  <-- values that never arrived" : "");
    std::printf("  counters: sent %lld, failed %lld, timed out %lld, dropped %lld\n", static_cast<long long>(sent),
                static_cast<long long>(failed), static_cast<long long>(timedOut), static_cast<long long>(dropped));
    std::printf("  replies by error code:");
    for (const auto& entry : traces.replyErrors())
        std::printf(" %d %s: %ld;", entry.first, errorName(entry.first), entry.second);
    std::printf("\n");
    if (arrivals.unknown)
        std::printf("  arrivals of values never fired: %ld\n", arrivals.unknown);
    if (lost) {
        std::printf("  first lost values:");
        long shown = 0;
        for (long value = 1; value <= fired && shown < 10; ++value) {
            if (arrivals.perValue.count(value) == 0) {
                std::printf(" %ld", value);
                ++shown;
            }
        }
        std::printf("\n");
    }
    std::fflush(stdout);
    const bool ok = !fireFailed && !outageFailed && drained && stopped && arrivals.unknown == 0;
    return ok && lost == 0 ? 0 : 1;
}

// Runs this program again for one mode, with the same output.
int runChild(const std::string& mode, const std::vector<std::string>& passOn)
{
    testsupport::TempDir appData;
    std::vector<std::string> arguments = {"/proc/self/exe"};
    arguments.insert(arguments.end(), passOn.begin(), passOn.end());
    arguments.insert(arguments.end(), {"--child", mode, "-instance", kInstanceName});
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    const std::string appDataSetting = "OCT_COMMON_APPDATA=" + appData.path();
    std::vector<char*> environment;
    for (char** entry = environ; *entry; ++entry) {
        if (std::strncmp(*entry, "OCT_COMMON_APPDATA=", 19) != 0)
            environment.push_back(*entry);
    }
    environment.push_back(const_cast<char*>(appDataSetting.c_str()));
    environment.push_back(nullptr);
    std::fflush(stdout);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), environment.data());
    if (spawned != 0) {
        std::fprintf(stderr, "soak: cannot run the %s child: %s\n", mode.c_str(), std::strerror(spawned));
        return 1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return 1;
    }
    if (!WIFEXITED(status)) {
        std::fprintf(stderr, "soak: the %s child ended by signal %d\n", mode.c_str(),
                     WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        return 1;
    }
    return WEXITSTATUS(status);
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    std::string childMode;
    std::vector<std::string> passOn; // the options the children get
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        auto number = [&](long limit) {
            const long parsed = numberOption("outage_soak_bench", option, value, limit);
            passOn.push_back(option);
            passOn.push_back(value);
            ++i;
            return parsed;
        };
        if (option == "--help" || option == "-h") {
            printUsage(stdout);
            return 0;
        } else if (option == "--values") {
            options.values = number(2000000000);
        } else if (option == "--restarts") {
            options.restarts = number(100000);
        } else if (option == "--rate") {
            options.rate = number(1000000);
        } else if (option == "--down") {
            options.downMs = number(600000);
        } else if (option == "--queue-limit") {
            options.queueLimit = number(1000000);
        } else if (option == "--timeout") {
            options.timeoutSeconds = number(3600);
        } else if (option == "--drain-seconds") {
            options.drainSeconds = number(86400);
        } else if (option == "--plugin" && value) {
            options.pluginPath = value;
            passOn.push_back(option);
            passOn.push_back(value);
            ++i;
        } else if (option == "--mode" && value) {
            const std::string name = value;
            ++i;
            if (name == "both") {
                options.modes = {"sequential", "parallel"};
            } else if (name == "sequential" || name == "parallel") {
                options.modes = {name};
            } else {
                std::fprintf(stderr, "outage_soak_bench: --mode is sequential, parallel or both, not %s\n",
                             name.c_str());
                return 2;
            }
        } else if (option == "--child" && value) {
            childMode = value;
            ++i;
        } else if (option == "-instance" && value) {
            ++i;
        } else {
            printUsage(stderr);
            return 2;
        }
    }
    if (!childMode.empty())
        return runMode(options, childMode);

    int status = 0;
    for (const std::string& mode : options.modes) {
        const int result = runChild(mode, passOn);
        if (result != 0) {
            std::printf("%s: FAILED (exit code %d)\n\n", mode.c_str(), result);
            status = 1;
        } else {
            std::printf("%s: nothing lost\n\n", mode.c_str());
        }
    }
    return status;
}
