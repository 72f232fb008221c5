// octhost running for a while, as a user runs it: an item that changes
// every millisecond, an item trigger that posts each change to "octhost
// receive", and the status port. Every second it prints the host's resident
// memory and the figures of /status, so that a reader sees whether anything
// grows while the host runs and how many firings per second it makes.
//
//   build/bin/host_soak_bench [--seconds N] [--every DURATION]
//
// It exits non-zero when a process cannot be started or the status cannot
// be read.
#include "bench/BenchHost.h"
#include "tests/support/TestSupport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <signal.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Joins the fields with tabs and ends the line with a newline. An empty field inside the line
// keeps its place: "utc", "", "FALSE" gives two tabs in a row. The first field must not be empty,
// because no tab is written while the text is still empty, so a line that begins with a tab gets
// it from the caller.
std::string line(std::initializer_list<std::string> fields)
{
    std::string text;
    for (const std::string& field : fields)
        text += (text.empty() ? "" : "\t") + field;
    return text + "\n";
}

using benchhost::printedPort;

// How long a process may take to tell its port.
constexpr std::chrono::milliseconds kStartTimeout{10000};

// VmRSS of a process in KiB; 0 when it cannot be read.
long residentKiB(int pid)
{
    // Each pass reads the first word of a line as the key. A process that is gone has no such
    // file, and one that has ended but is not yet reaped has no VmRSS line; both give 0.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            long kib = 0;
            status >> kib;
            return kib;
        }
        // Drops the rest of the line, so that its values are not taken for keys.
        status.ignore(4096, '\n');
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    int seconds = 30;
    std::string every = "1ms";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--seconds" && i + 1 < argc) {
            // atoi gives 0 for text that is no number, and the floor turns that and negative
            // values into 1. The loop below then runs at least once and the averages never divide
            // by 0.
            seconds = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--every" && i + 1 < argc) {
            every = argv[++i];
        } else {
            std::fprintf(stderr, "usage: host_soak_bench [--seconds N] [--every DURATION]\n");
            return arg == "--help" ? 0 : 2;
        }
    }

    // Declared before both processes, so it is destroyed after them.
    testsupport::TempDir folder;
    testsupport::ProcessOptions options;
    options.environment = {"OCT_COMMON_APPDATA=" + folder.path()};
    testsupport::BackgroundProcess receiver;
    // The receiver comes first because the configuration of octhost must name its port, which is
    // known only once the receiver has printed it.
    if (!receiver.start(testsupport::hostPath(), {"receive", "--port", "0"}, options)) {
        std::fprintf(stderr, "bench: cannot start the receiver: %s\n", receiver.output().c_str());
        return 1;
    }
    const uint16_t receiverPort = printedPort(receiver, benchhost::kReceiverListening, kStartTimeout);
    if (receiverPort == 0) {
        std::fprintf(stderr, "bench: the receiver did not start:\n%s\n", receiver.output().c_str());
        return 1;
    }

    std::string config;
    config += line({"REST_REQ_PROC", "10000", "Parallel"});
    config += line({"REST", "t1", "Receiver", "Active", "HTTP", "127.0.0.1:" + std::to_string(receiverPort) + "/soak",
                    "Anonymous", "x", "x", "10", "Inactive", "saf", "1", "1000", "Off", "FALSE", "100", "utc", "",
                    "FALSE", "0"});
    config += line({"ITEM", "Speed", "UI4", "counter", "every=" + every});
    config += line({"TRIGGER", "SpeedChanged", "ITEM", "Speed"});
    // The leading tab is added here because line() would drop an empty first field. In the body
    // the value placeholder stands without quotes, so the counter goes in as a JSON number.
    config += "\t" + line({"REST_REQ", "Default", "t1", "Post", "Active", "\"speed\"", "POST", "{}",
                           "{\"item\": \"#%-ItemItemID-%#\", \"value\": #%-ItemValue-%#, \"quality\": "
                           "\"#%-ItemQualityString-%#\"}",
                           "application/json", "x"});
    const std::string configPath = folder.path() + "/soak.conf";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // octhost is started on it.
    std::ofstream(configPath) << config;

    testsupport::BackgroundProcess host;
    if (!host.start(testsupport::hostPath(), {configPath, "--status-port", "0", "--level", "0"}, options)) {
        std::fprintf(stderr, "bench: cannot start octhost: %s\n", host.output().c_str());
        return 1;
    }
    const uint16_t statusPort = printedPort(host, "status on http://127.0.0.1:", kStartTimeout);
    if (statusPort == 0) {
        std::fprintf(stderr, "bench: octhost did not start:\n%s\n", host.output().c_str());
        return 1;
    }

    std::printf("octhost soak: item every %s, %d s, item trigger posting to the receiver\n\n", every.c_str(), seconds);
    std::printf("%6s %10s %12s %12s %10s %10s %10s\n", "s", "RSS KiB", "firings", "sent", "pending", "coalesced",
                "firings/s");
    long firstRss = 0;
    long lastRss = 0;
    long maxRss = 0;
    long long lastFirings = 0;
    long long lastSent = 0;
    int status = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int second = 1; second <= seconds; ++second) {
        // Each wake-up is counted from the common start, so the time spent on polling and printing
        // does not add up over the run.
        std::this_thread::sleep_until(start + std::chrono::seconds(second));
        const testsupport::HttpResult answer = testsupport::httpGet(statusPort, "/status");
        if (answer.status != 200) {
            std::fprintf(stderr, "bench: /status failed: %s\n", answer.body.c_str());
            status = 1;
            break;
        }
        // Text that is not valid JSON yields an empty object here, not an error.
        const QJsonObject document = QJsonDocument::fromJson(QByteArray::fromStdString(answer.body)).object();
        const QJsonObject hostFigures = document.value("host").toObject();
        const QJsonObject trigger =
            hostFigures.value("tasks").toArray()[0].toObject().value("triggers").toArray()[0].toObject();
        const QJsonObject connection =
            document.value("connections").toArray()[0].toObject().value("items").toObject();
        // JSON numbers are read as doubles, which hold whole counts exactly up to 2^53. A missing
        // key reads as 0.
        const long long firings = static_cast<long long>(hostFigures.value("firings").toDouble());
        lastSent = static_cast<long long>(connection.value("Number Of Sent Requests").toDouble());
        const long long pending = static_cast<long long>(connection.value("Total Number Of Pending Requests").toDouble());
        const long long coalesced = static_cast<long long>(trigger.value("coalesced").toDouble());
        lastRss = residentKiB(host.pid());
        // The baseline is taken after one second, so memory taken up before then does not show as
        // growth.
        if (second == 1)
            firstRss = lastRss;
        maxRss = std::max(maxRss, lastRss);
        // The last column is the growth since the previous poll: 980 and then 1975 firings print
        // 995. The first row counts from 0, so it includes firings made before the clock started.
        std::printf("%6d %10ld %12lld %12lld %10lld %10lld %10lld\n", second, lastRss, firings, lastSent, pending,
                    coalesced, firings - lastFirings);
        // Shows each row at once even when the output goes to a pipe or a file.
        std::fflush(stdout);
        lastFirings = firings;
    }
    // octhost is stopped first, so that the receiver still listens while octhost shuts down.
    host.signal(SIGTERM);
    const int hostExit = host.wait(std::chrono::milliseconds(30000));
    receiver.signal(SIGTERM);
    receiver.wait();
    std::printf("\nfirings/s %.0f, sent/s %.0f, RSS after 1 s %ld KiB, at the end %ld KiB, highest %ld KiB; "
                "octhost exit code %d\n",
                static_cast<double>(lastFirings) / seconds, static_cast<double>(lastSent) / seconds, firstRss, lastRss,
                maxRss, hostExit);
    // A non-zero exit code of octhost fails the run too; how the receiver ended does not count.
    return status != 0 || hostExit != 0 ? 1 : 0;
}
