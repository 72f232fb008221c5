// Stored REST requests through the store-and-forward file beside a plain
// file of the same bytes in the same folder, in the same run.
//
//   saf_request_bench [--seconds S] [--units U] [folder]
//
// store   REST requests stored one addRequest each (serialised, written)
//         and read back by getRequestList, 100 requests a call (each record
//         read, the request rebuilt and its action found again);
// plain   the same record bytes (length field and record, as they lie in
//         the store's file) written with one write() per record to a plain
//         file (written over from its start each round, as the ring is),
//         then read back in order, a length field and the record's bytes
//         each, into a byte array per record.
// Both work in rounds of 2000 records: a round is written, then read
// back, so the store's ring (8 MiB) never fills. The requests are made
// before the clock runs. Each figure is the throughput of one window of S
// seconds (default 5) of rounds after a warm-up round; three windows per
// side, store and plain alternating. Printed: the median and the spread
// (lowest to highest) of write and read MB/s (10^6 bytes on disk), and the
// ratios store/plain of the medians; the write+read ratio compares the time
// to write and read the same bytes once. Traces are formatted and handed to a
// host trace callback that drops them, as a quiet host would.
// U is the payload text of each request in UTF-16 units (default 200).
// Every record read back is checked; the exit status is 1 when one differs.
#include "bench/BenchFigures.h"
#include "bench/BenchStore.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QtEndian>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using benchfigures::Clock;
using benchfigures::secondsSince;
using benchfigures::Spread;
using benchfigures::spreadOf;
using namespace benchstore;

constexpr long kRound = 2000;      // records written, then read, per round
constexpr uint32_t kReadBatch = 100; // requests per getRequestList
constexpr int kRepeats = 3;

struct Window {
    double writeMBs = 0;
    double readMBs = 0;
};

// What both sides work on: one round of requests and their records.
struct Round {
    std::vector<std::unique_ptr<RestRequest>> requests;
    std::vector<QByteArray> records; // IRequest::WriteRecord of each
    double diskBytes = 0;            // length fields and records
};

// One window of the store: rounds until `seconds` of timed work.
bool storeWindow(RequestSafTask* store, const Round& round, double seconds, bool warmUp, Window* window, long* errors)
{
    double written = 0;
    double writeSeconds = 0;
    double readSeconds = 0;
    RequestSafTask::RequestList list;
    list.reserve(kRound);
    do {
        Clock::time_point start = Clock::now();
        for (const std::unique_ptr<RestRequest>& request : round.requests) {
            if (!store->addRequest(*request, nullptr))
                ++*errors;
        }
        writeSeconds += secondsSince(start);

        list.clear();
        start = Clock::now();
        while (store->storedCount() > 0) {
            if (!store->getRequestList(&list, kReadBatch)) {
                ++*errors;
                break;
            }
        }
        readSeconds += secondsSince(start);
        if (list.size() != round.requests.size()) {
            *errors += std::labs(static_cast<long>(round.requests.size()) - static_cast<long>(list.size()));
        }
        for (size_t i = 0; i < list.size() && i < round.requests.size(); ++i) {
            if (list[i]->payload() != round.requests[i]->payload() || list[i]->action() != round.requests[i]->action())
                ++*errors;
        }
        written += round.diskBytes;
    } while (!warmUp && writeSeconds + readSeconds < seconds);
    window->writeMBs = written / writeSeconds / 1e6;
    window->readMBs = written / readSeconds / 1e6;
    return *errors == 0;
}

bool plainWindow(const QString& path, const Round& round, double seconds, bool warmUp, Window* window, long* errors)
{
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
        std::fprintf(stderr, "cannot open %s: %s\n", name.constData(), std::strerror(errno));
        return false;
    }
    double written = 0;
    double writeSeconds = 0;
    double readSeconds = 0;
    QByteArray record;
    std::vector<QByteArray> back(round.records.size());
    do {
        // Written over from the start, as the store's ring is: both write
        // into pages the file already has.
        if (::lseek(fd, 0, SEEK_SET) != 0)
            ++*errors;
        Clock::time_point start = Clock::now();
        for (const QByteArray& bytes : round.records) {
            if (!writeRecord(fd, bytes, &record))
                ++*errors;
        }
        writeSeconds += secondsSince(start);

        ::lseek(fd, 0, SEEK_SET);
        start = Clock::now();
        for (QByteArray& bytes : back) {
            char field[8];
            bool ok = ::read(fd, field, 8) == 8;
            const qint64 length = qFromBigEndian<qint64>(field);
            ok = ok && length >= 0 && length < (1 << 30);
            if (ok) {
                bytes = QByteArray(static_cast<int>(length), Qt::Uninitialized);
                ok = ::read(fd, bytes.data(), static_cast<size_t>(length)) == length;
            }
            if (!ok)
                ++*errors;
        }
        readSeconds += secondsSince(start);
        for (size_t i = 0; i < back.size(); ++i) {
            if (back[i] != round.records[i])
                ++*errors;
        }
        written += round.diskBytes;
    } while (!warmUp && writeSeconds + readSeconds < seconds);
    ::close(fd);
    QFile::remove(path);
    window->writeMBs = written / writeSeconds / 1e6;
    window->readMBs = written / readSeconds / 1e6;
    return *errors == 0;
}

void printLine(const char* name, const Spread& write, const Spread& read)
{
    std::printf("%-6s write %8.1f MB/s (%.1f-%.1f)   read %8.1f MB/s (%.1f-%.1f)\n", name, write.median, write.min,
                write.max, read.median, read.min, read.max);
}

} // namespace

int main(int argc, char** argv)
{
    double seconds = 5;
    int units = 200;
    QString folder;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            seconds = std::atof(argv[++i]);
        } else if (std::strcmp(argv[i], "--units") == 0 && i + 1 < argc) {
            units = std::atoi(argv[++i]);
        } else if (argv[i][0] == '-') {
            std::fprintf(stderr, "usage: %s [--seconds S] [--units U] [folder]\n", argv[0]);
            return 2;
        } else {
            folder = QString::fromLocal8Bit(argv[i]);
        }
    }
    if (seconds <= 0 || units < 16) {
        std::fprintf(stderr, "saf_request_bench: S must be positive and U at least 16\n");
        return 2;
    }
    BenchFolder benchFolder;
    if (!benchFolder.open(folder, "/tmp/saf-request-bench-XXXXXX"))
        return 1;
    folder = benchFolder.path();

    BenchFrame plugin;
    if (!plugin.start()) {
        std::fprintf(stderr, "the plug-in frame could not be set up\n");
        return 1;
    }

    Round round;
    for (long i = 0; i < kRound; ++i) {
        round.requests.push_back(benchRequest(plugin.action(), units, i));
        round.records.push_back(IRequest::WriteRecord(*round.requests.back()));
        round.diskBytes += 8 + round.records.back().size();
    }

    const QString taskId = QStringLiteral("bench-saf-request");
    RequestSafTask* store = openStore(taskId, folder, 8, 0xFFFFFFFFu, false);
    long errors = 0;
    bool ok = store != nullptr;
    const QString plainPath = folder + QStringLiteral("/bench-saf-plain.dat");

    std::vector<double> storeWrite, storeRead, plainWrite, plainRead;
    Window window;
    ok = ok && storeWindow(store, round, seconds, true, &window, &errors);
    ok = ok && plainWindow(plainPath, round, seconds, true, &window, &errors);
    for (int repeat = 0; ok && repeat < kRepeats; ++repeat) {
        ok = storeWindow(store, round, seconds, false, &window, &errors);
        storeWrite.push_back(window.writeMBs);
        storeRead.push_back(window.readMBs);
        ok = ok && plainWindow(plainPath, round, seconds, false, &window, &errors);
        plainWrite.push_back(window.writeMBs);
        plainRead.push_back(window.readMBs);
    }
    removeStore(taskId);
    plugin.stop();
    if (!ok || errors != 0) {
        std::fprintf(stderr, "saf_request_bench: %ld records did not come back as written\n", errors);
        return 1;
    }

    const Spread sw = spreadOf(storeWrite), sr = spreadOf(storeRead);
    const Spread pw = spreadOf(plainWrite), pr = spreadOf(plainRead);
    std::printf("saf_request_bench: REST requests, payload %d units, record %.0f bytes on disk, %d windows of %.0f s, "
                "median (low-high)\n",
                units, round.diskBytes / kRound, kRepeats, seconds);
    printLine("store", sw, sr);
    printLine("plain", pw, pr);
    // write+read: the time to write and read the same bytes, plain over store.
    std::printf("ratio  write %.2f   read %.2f   write+read %.2f\n", sw.median / pw.median, sr.median / pr.median,
                (1 / pw.median + 1 / pr.median) / (1 / sw.median + 1 / sr.median));
    // The row of scripts/bench.sh's table.
    std::printf("ROW\tstore-and-forward path, %d-unit REST requests, write+read MB/s\twrite %.0f (%.0f-%.0f) / read %.0f "
                "(%.0f-%.0f)\tplain file: write %.0f (%.0f-%.0f) / read %.0f (%.0f-%.0f)\twrite+read %.2f\t>= 0.8\n",
                units, sw.median, sw.min, sw.max, sr.median, sr.min, sr.max, pw.median, pw.min, pw.max, pr.median,
                pr.min, pr.max, (1 / pw.median + 1 / pr.median) / (1 / sw.median + 1 / sr.median));
    return 0;
}
