// MongoDB delivery against the project's MongoDB test server: inserts per
// second through fired triggers (the plug-in loaded by the host library,
// one MongoDB connection, one action), beside a bare C-driver loop that
// inserts the same documents one at a time into the same server, in the
// same run; and the memory a request costs while it waits for a server
// that is down.
//
//   mongodb_delivery_bench [--seconds S] [--repeats N] [--waiting N]
//
// Throughput: per repeat, a warm-up of one second, then a window of S
// seconds (default 5) for the plug-in and one for the bare loop, in turn;
// three repeats (default) give the medians and the spread (min..max). The
// plug-in is fired from the main thread while fewer than 1000 of its
// requests are pending, so its queue never runs dry; what counts is what
// the server stored within the window. Memory: the server is stopped, N
// (default 20000) requests are fired into a queue that holds them all, and
// the growth of the resident set divided by N is the cost of one waiting
// request (its document is about 40 bytes). The memory is measured first,
// before the throughput runs have grown the heap; the same run gives the
// rate at which the host thread fires triggers when nothing is delivered.
// The drain rate is the delivery alone: 50000 requests fired while the
// server is down, inserted once it is back.
//
// The program re-runs itself with "-instance Bench" on its command line,
// which the plug-in requires. Exit code 0 when every step succeeded.
#include "bench/BenchFigures.h"
#include "bench/BenchHost.h"
#include "tests/config/ConfigLines.h"
#include "tests/support/MongoTestServer.h"

#include <QCoreApplication>

#include <mongoc/mongoc.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using benchfigures::Clock;
using benchfigures::secondsSince;
using benchfigures::Spread;
using benchfigures::spreadOf;
using benchhost::BenchHost;
using configtest::line;
using testsupport::MongoTestServer;

constexpr uint32_t kConnectionTotalPending = 67;
constexpr int kWindow = 1000;

std::u16string U16(const std::string& text)
{
    return octhost::FromUtf8(text);
}

long residentBytes()
{
    FILE* file = std::fopen("/proc/self/statm", "r");
    if (!file)
        return -1;
    long pages = 0;
    long resident = 0;
    const int read = std::fscanf(file, "%ld %ld", &pages, &resident);
    std::fclose(file);
    return read == 2 ? resident * sysconf(_SC_PAGESIZE) : -1;
}

std::string documentOf(long n)
{
    return "{\"n\": " + std::to_string(n) + ", \"label\": \"bench \\\"quoted\\\"\"}";
}

// The plug-in with one task: a MongoDB connection to the server and one
// action whose document carries the item's value. The host keeps no
// traces: neither their memory nor their cost is the plug-in's; the
// plug-in's errors are not shown (the server is down on purpose).
class PluginRun {
public:
    bool start(const MongoTestServer& server, uint32_t queueLimit)
    {
        benchhost::HostSettings settings;
        settings.messagePrefix = "mongodb_delivery_bench: ";
        settings.shownErrorTraces = 0;
        if (!m_host.start(settings))
            return false;
        const std::u16string connection =
            line({u"NOSQL_REQ_PROC", U16(std::to_string(queueLimit)), u"Parallel"}) +
            line({u"NOSQL", u"m1", u"Mongo1", u"Active", u"MongoDB", u"MONGODB",
                  U16("127.0.0.1:" + std::to_string(server.port())), u"Anonymous", u"5", u"Inactive", u"saf", u"1",
                  u"1", u"Off", u"FALSE", u"1", u"utc", u"", u"FALSE", u"0"});
        const std::u16string action = line({u"NOSQL_REQ", u"Default", u"m1", u"A1", u"Active", u"bench", u"plugin",
                                            u"{\"n\": \"#%-ItemValue%Tank1-%#\", \"label\": \"#%-ItemValue%Label-%#\"}"});
        if (!m_host.addTask(connection, action, u"Tank1"))
            return false;
        octhost::HostValue label;
        label.itemId = u"Label";
        label.value.vt = OCT_VT_BSTR;
        label.value.u.bstrVal = OctBstrAlloc(u"bench \"quoted\"");
        octhost::Host::instance().setItemValues(u"#%-ItemValue%Label-%#", {label});
        OctBstrFree(label.value.u.bstrVal);
        return true;
    }
    void stop() { m_host.stop(); }
    void fire(long n) { m_host.fire(u"Tank1", static_cast<int32_t>(n)); }
    long pending()
    {
        const int64_t count = m_host.count(kConnectionTotalPending, u"_System.Data_Destination.NoSQL.Mongo1");
        return count < 0 ? -1 : static_cast<long>(count);
    }

private:
    BenchHost m_host;
};

// Inserts per second through the plug-in within `seconds`, after a warm-up.
double pluginRate(PluginRun& run, MongoTestServer& server, double seconds, long* next)
{
    auto feedFor = [&](double duration) {
        const Clock::time_point start = Clock::now();
        while (secondsSince(start) < duration) {
            if (run.pending() < kWindow) {
                for (int i = 0; i < 100; ++i)
                    run.fire((*next)++);
            } else {
                usleep(2000); // a 1000-request window lasts much longer than this
            }
        }
    };
    feedFor(1.0);
    const size_t before = server.documentCount("bench", "plugin");
    const Clock::time_point start = Clock::now();
    feedFor(seconds);
    const size_t after = server.documentCount("bench", "plugin");
    const double elapsed = secondsSince(start);
    // Let what is pending drain before the next window.
    while (run.pending() > 0)
        usleep(5000);
    return static_cast<double>(after - before) / elapsed;
}

// Inserts per second of a bare driver loop, one insert at a time.
double bareRate(const MongoTestServer& server, double seconds, long* next)
{
    mongoc_client_t* client = mongoc_client_new(server.uri().c_str());
    mongoc_collection_t* collection = mongoc_client_get_collection(client, "bench", "bare");
    mongoc_write_concern_t* concern = mongoc_write_concern_new();
    bson_error_t error;
    long done = 0;
    auto insertFor = [&](double duration, long* count) {
        const Clock::time_point start = Clock::now();
        while (secondsSince(start) < duration) {
            const std::string json = documentOf((*next)++);
            bson_t document;
            if (!bson_init_from_json(&document, json.c_str(), static_cast<ssize_t>(json.size()), &error))
                break;
            if (mongoc_collection_insert(collection, MONGOC_INSERT_NONE, &document, concern, &error))
                ++*count;
            bson_destroy(&document);
        }
        return secondsSince(start);
    };
    long warm = 0;
    insertFor(1.0, &warm);
    const double elapsed = insertFor(seconds, &done);
    mongoc_write_concern_destroy(concern);
    mongoc_collection_destroy(collection);
    mongoc_client_destroy(client);
    return static_cast<double>(done) / elapsed;
}

// Inserts per second of the delivery alone: `count` requests fired while
// the server is down wait in the queue; from the first stored document to
// the last once it is back.
double drainRate(MongoTestServer& server, long count, long* next)
{
    server.stop();
    PluginRun run;
    if (!run.start(server, static_cast<uint32_t>(count) + 10))
        return -1;
    for (long n = 0; n < count; ++n)
        run.fire((*next)++);
    while (run.pending() < count)
        usleep(1000);
    const size_t before = server.documentCount("bench", "plugin");
    if (!server.start(server.port()))
        return -1;
    while (server.documentCount("bench", "plugin") == before)
        usleep(100);
    const Clock::time_point start = Clock::now();
    const size_t first = server.documentCount("bench", "plugin");
    // Polled seldom: every look takes the server's lock.
    while (server.documentCount("bench", "plugin") < before + static_cast<size_t>(count))
        usleep(20000);
    const double elapsed = secondsSince(start);
    run.stop();
    return static_cast<double>(before + static_cast<size_t>(count) - first) / elapsed;
}

} // namespace

int main(int argc, char** argv)
{
    double seconds = 5;
    int repeats = 3;
    long waiting = 20000;
    bool hasInstance = false;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "-instance") {
            hasInstance = true;
            ++i;
        } else if (option == "--seconds" && i + 1 < argc) {
            seconds = std::max(1.0, std::atof(argv[++i]));
        } else if (option == "--repeats" && i + 1 < argc) {
            repeats = std::max(1, std::atoi(argv[++i]));
        } else if (option == "--waiting" && i + 1 < argc) {
            waiting = std::max(1000L, std::atol(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: mongodb_delivery_bench [--seconds S] [--repeats N] [--waiting N]\n");
            return 2;
        }
    }
    if (!hasInstance) {
        std::vector<char*> arguments(argv, argv + argc);
        char instanceOption[] = "-instance";
        char instanceName[] = "Bench";
        arguments.push_back(instanceOption);
        arguments.push_back(instanceName);
        arguments.push_back(nullptr);
        execv("/proc/self/exe", arguments.data());
        std::perror("mongodb_delivery_bench: execv");
        return 1;
    }
    QCoreApplication application(argc, argv);
    testsupport::TempDir appData;
    setenv("OCT_COMMON_APPDATA", appData.path().c_str(), 1);
    mongoc_init();

    // Memory per waiting request, first, in a fresh heap: a server that is
    // down, a queue that holds them all.
    MongoTestServer server;
    if (!server.start()) {
        std::fprintf(stderr, "mongodb_delivery_bench: %s\n", server.error().c_str());
        return 1;
    }
    server.stop();
    long before = 0, after = 0, held = 0;
    double fireRate = 0;
    {
        PluginRun down;
        if (!down.start(server, static_cast<uint32_t>(waiting) + 10))
            return 1;
        before = residentBytes();
        const Clock::time_point firing = Clock::now();
        for (long n = 0; n < waiting; ++n)
            down.fire(n);
        fireRate = static_cast<double>(waiting) / secondsSince(firing);
        const Clock::time_point start = Clock::now();
        while (down.pending() < waiting && secondsSince(start) < 30)
            usleep(1000);
        held = down.pending();
        after = residentBytes();
        down.stop();
    }
    if (!server.start(server.port())) {
        std::fprintf(stderr, "mongodb_delivery_bench: %s\n", server.error().c_str());
        return 1;
    }
    PluginRun run;
    if (!run.start(server, 100000))
        return 1;
    std::vector<double> plugin;
    std::vector<double> bare;
    std::vector<double> ratios;
    long next = 1;
    for (int repeat = 0; repeat < repeats; ++repeat) {
        // The order alternates, so that neither side always meets the
        // fuller server.
        if (repeat % 2 == 0) {
            plugin.push_back(pluginRate(run, server, seconds, &next));
            bare.push_back(bareRate(server, seconds, &next));
        } else {
            bare.push_back(bareRate(server, seconds, &next));
            plugin.push_back(pluginRate(run, server, seconds, &next));
        }
        ratios.push_back(plugin.back() / bare.back());
        std::printf("repeat %d: plug-in %.0f inserts/s, bare driver loop %.0f inserts/s, ratio %.3f\n", repeat + 1,
                    plugin.back(), bare.back(), ratios.back());
        std::fflush(stdout);
    }
    run.stop();
    std::vector<double> drains;
    for (int repeat = 0; repeat < repeats; ++repeat) {
        drains.push_back(drainRate(server, 50000, &next));
        std::printf("drain %d: %.0f inserts/s\n", repeat + 1, drains.back());
        std::fflush(stdout);
    }

    const Spread p = spreadOf(plugin);
    const Spread b = spreadOf(bare);
    const Spread r = spreadOf(ratios);
    std::printf("\nMongoDB inserts through fired triggers vs a bare driver loop (%d x %.0f s windows)\n", repeats,
                seconds);
    std::printf("  plug-in       %8.0f inserts/s  (%.0f..%.0f)\n", p.median, p.min, p.max);
    std::printf("  bare driver   %8.0f inserts/s  (%.0f..%.0f)\n", b.median, b.min, b.max);
    std::printf("  ratio         %8.3f            (%.3f..%.3f)  goal >= 0.8\n", r.median, r.min, r.max);
    const Spread d = spreadOf(drains);
    std::printf("  plug-in, queue drained after the server came back (50000 fired before): %.0f inserts/s (%.0f..%.0f)\n",
                d.median, d.min, d.max);
    std::printf("  firing alone (host thread, into a queue, server down): %.0f triggers/s\n", fireRate);
    std::printf("  memory per waiting request: %.0f bytes (%ld requests held, resident %ld -> %ld bytes)\n",
                held > 0 ? static_cast<double>(after - before) / static_cast<double>(held) : -1.0, held, before,
                after);
    return held == waiting ? 0 : 1;
}
