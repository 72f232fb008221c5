// Throughput of the store-and-forward ring file beside plain sequential file
// I/O of the same records in the same folder.
//
//   ringfile_bench [folder]
//
// The folder (default: a fresh one below /tmp, removed at the end) receives
// the ring files and the plain files; the program removes the files it made.
// Figures, per record size:
//   ring    records through a 1 MiB ring (storeBytes / readBytes): batches of
//           half a ring are written and then read, so the ring wraps many
//           times; write and read are timed apart;
//   plain   the same records written one write() each to a plain file, then
//           read back one length field and one payload read each;
//   request REST requests stored (addRequest: serialised, written) and read
//           back (getRequestList: read, rebuilt, action found again), same
//           batching; beside a plain file of records of the same length;
//   rollover every add of a request into a full ring with roll-over on
//           hands the oldest one back.
// Every record read back is checked against what was written. Traces are
// formatted and handed to a host trace callback that drops them, as a
// quiet host would. MB are 10^6 bytes of records as they lie on disk
// (length field and payload). The whole set runs OCT_BENCH_REPEATS times
// (default 3); "ROW" lines at the end give medians and ranges for
// scripts/bench.sh.
#include "bench/BenchFigures.h"
#include "bench/BenchStore.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QtEndian>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using benchfigures::Clock;
using benchfigures::secondsSince;
using namespace benchstore;
using benchfigures::spreadOf;
using benchfigures::spreadText;

constexpr qint64 kRingBytes = 1048576; // a ring of 1 MiB (openStore)
constexpr qint64 kField = kLengthField;

// A payload that carries its sequence number in front.
QByteArray payloadOf(int size, uint64_t sequence)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((sequence * 131 + static_cast<uint64_t>(i) * 7) & 0xFF);
    if (size >= 8)
        qToBigEndian<quint64>(sequence, bytes.data());
    return bytes;
}

struct Figures {
    const char* name;
    int payload = 0;       // bytes per record behind the length field
    long records = 0;
    double recordBytes = 0; // bytes on disk per record
    long wraps = -1;        // -1: not a ring
    double writeSeconds = 0;
    double readSeconds = 0;
    long errors = 0;

    // What every case sets first: `payload` bytes behind each length field,
    // `records` of them; a ring case starts counting its wraps.
    void describe(int payloadBytes, long recordCount, bool ring)
    {
        payload = payloadBytes;
        records = recordCount;
        recordBytes = static_cast<double>(kField + payloadBytes);
        if (ring)
            wraps = 0;
    }
};

void printHeader(const char* folder)
{
    std::printf("ringfile_bench: folder %s, ring %lld bytes (1 MiB), MB = 10^6 bytes on disk\n\n", folder,
                static_cast<long long>(kRingBytes));
    std::printf("%-9s %8s %8s %9s %8s %6s %9s %11s %9s %9s %11s %9s %6s\n", "case", "payload", "record", "records",
                "total MB", "wraps", "write s", "write rec/s", "write MB/s", "read s", "read rec/s", "read MB/s",
                "errors");
}

void printRow(const Figures& f)
{
    const double megabytes = f.records * f.recordBytes / 1e6;
    char wraps[24];
    if (f.wraps < 0)
        std::snprintf(wraps, sizeof wraps, "-");
    else
        std::snprintf(wraps, sizeof wraps, "%ld", f.wraps);
    std::printf("%-9s %8d %8.0f %9ld %8.1f %6s %9.3f %11.0f %9.1f %9.3f %11.0f %9.1f %6ld\n", f.name, f.payload,
                f.recordBytes, f.records, megabytes, wraps, f.writeSeconds, f.records / f.writeSeconds,
                megabytes / f.writeSeconds, f.readSeconds, f.records / f.readSeconds, megabytes / f.readSeconds,
                f.errors);
}

bool ringBytes(const QString& folder, int payload, long records, Figures* f)
{
    const QString id = QStringLiteral("bench-ring-%1").arg(payload);
    RequestSafTask* ring = openStore(id, folder, 1, 0xFFFFFFFFu, false);
    if (!ring)
        return false;
    f->describe(payload, records, true);
    const long batch = static_cast<long>((kRingBytes / 2) / (kField + payload));

    // Made before the clock runs: the ring's cost, not the payloads'.
    std::vector<QByteArray> payloads;
    payloads.reserve(static_cast<size_t>(batch));
    uint64_t written = 0;
    uint64_t read = 0;
    QByteArray back;
    while (static_cast<long>(written) < records) {
        const long count = std::min(batch, records - static_cast<long>(written));
        payloads.clear();
        for (long i = 0; i < count; ++i)
            payloads.push_back(payloadOf(payload, written + static_cast<uint64_t>(i)));

        const qint64 before = ring->positions().writePosition;
        Clock::time_point start = Clock::now();
        for (const QByteArray& bytes : payloads) {
            if (!ring->storeBytes(bytes))
                ++f->errors;
        }
        f->writeSeconds += secondsSince(start);
        written += static_cast<uint64_t>(count);
        if (ring->positions().writePosition < before)
            ++f->wraps;

        start = Clock::now();
        for (long i = 0; i < count; ++i) {
            if (!ring->readBytes(&back) || back != payloads[static_cast<size_t>(i)])
                ++f->errors;
            ++read;
        }
        f->readSeconds += secondsSince(start);
    }
    removeStore(id);
    return true;
}

bool plainFile(const QString& folder, int payload, long records, Figures* f)
{
    const QString path = folder + QStringLiteral("/bench-plain-%1.dat").arg(payload);
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
        std::fprintf(stderr, "cannot open %s: %s\n", name.constData(), std::strerror(errno));
        return false;
    }
    f->describe(payload, records, false);
    const long batch = static_cast<long>((kRingBytes / 2) / (kField + payload));

    // The same batches of payloads as the ring, each written as one record
    // (length field and payload) with one write.
    std::vector<QByteArray> payloads;
    QByteArray record;
    long written = 0;
    while (written < records) {
        const long count = std::min(batch, records - written);
        payloads.clear();
        for (long i = 0; i < count; ++i)
            payloads.push_back(payloadOf(payload, static_cast<uint64_t>(written + i)));
        const Clock::time_point start = Clock::now();
        for (const QByteArray& bytes : payloads) {
            if (!writeRecord(fd, bytes, &record))
                ++f->errors;
        }
        f->writeSeconds += secondsSince(start);
        written += count;
    }

    // Read back in order, in the same batches: the length field, then as
    // many bytes as it says.
    ::lseek(fd, 0, SEEK_SET);
    QByteArray back;
    long read = 0;
    while (read < records) {
        const long count = std::min(batch, records - read);
        payloads.clear();
        for (long i = 0; i < count; ++i)
            payloads.push_back(payloadOf(payload, static_cast<uint64_t>(read + i)));
        const Clock::time_point start = Clock::now();
        for (const QByteArray& expected : payloads) {
            char field[kField];
            bool ok = ::read(fd, field, kField) == kField;
            const qint64 length = qFromBigEndian<qint64>(field);
            ok = ok && length >= 0 && length <= kRingBytes;
            if (ok) {
                back.resize(static_cast<int>(length));
                ok = ::read(fd, back.data(), static_cast<size_t>(length)) == length && back == expected;
            }
            if (!ok)
                ++f->errors;
        }
        f->readSeconds += secondsSince(start);
        read += count;
    }
    ::close(fd);
    QFile::remove(path);
    return true;
}

bool requests(const QString& folder, RestTriggerAction* action, int payloadUnits, long records, Figures* f)
{
    const QString id = QStringLiteral("bench-request-%1").arg(payloadUnits);
    RequestSafTask* ring = openStore(id, folder, 1, 0xFFFFFFFFu, false);
    if (!ring)
        return false;
    const qint64 recordLength = kField + IRequest::WriteRecord(*benchRequest(action, payloadUnits, 0)).size();
    f->describe(static_cast<int>(recordLength - kField), records, true);
    const long batch = static_cast<long>((kRingBytes / 2) / recordLength);

    std::vector<std::unique_ptr<RestRequest>> made;
    RequestSafTask::RequestList list;
    long written = 0;
    while (written < records) {
        const long count = std::min(batch, records - written);
        made.clear();
        for (long i = 0; i < count; ++i)
            made.push_back(benchRequest(action, payloadUnits, written + i));

        const qint64 before = ring->positions().writePosition;
        Clock::time_point start = Clock::now();
        for (const std::unique_ptr<RestRequest>& request : made) {
            if (!ring->addRequest(*request, nullptr))
                ++f->errors;
        }
        f->writeSeconds += secondsSince(start);
        if (ring->positions().writePosition < before)
            ++f->wraps;

        list.clear();
        start = Clock::now();
        if (!ring->getRequestList(&list, static_cast<uint32_t>(count)))
            ++f->errors;
        f->readSeconds += secondsSince(start);
        if (static_cast<long>(list.size()) != count)
            f->errors += count - static_cast<long>(list.size());
        for (size_t i = 0; i < list.size() && i < made.size(); ++i) {
            if (list[i]->payload() != made[i]->payload() || list[i]->action() != action)
                ++f->errors;
        }
        written += count;
    }
    removeStore(id);
    return true;
}

// Every add into a full ring hands the oldest request back (roll-over on);
// the time of an add includes taking the oldest out and rebuilding it.
bool rollOver(const QString& folder, RestTriggerAction* action, int payloadUnits, long records, Figures* f)
{
    const QString id = QStringLiteral("bench-rollover-%1").arg(payloadUnits);
    RequestSafTask* ring = openStore(id, folder, 1, 0xFFFFFFFFu, true);
    if (!ring)
        return false;
    const qint64 recordLength = kField + IRequest::WriteRecord(*benchRequest(action, payloadUnits, 0)).size();
    f->describe(static_cast<int>(recordLength - kField), records, true);

    // Fill the ring first (not timed).
    long sequence = 0;
    RequestSafTask::RequestList handedBack;
    while (handedBack.empty() && sequence < 1000000)
        ring->addRequest(*benchRequest(action, payloadUnits, sequence++), &handedBack);
    long expected = static_cast<long>(handedBack.size());
    handedBack.clear();

    std::vector<std::unique_ptr<RestRequest>> made;
    const long batch = 1000;
    long done = 0;
    while (done < records) {
        const long count = std::min(batch, records - done);
        made.clear();
        for (long i = 0; i < count; ++i)
            made.push_back(benchRequest(action, payloadUnits, sequence++));
        const qint64 before = ring->positions().writePosition;
        const Clock::time_point start = Clock::now();
        for (const std::unique_ptr<RestRequest>& request : made) {
            if (!ring->addRequest(*request, &handedBack))
                ++f->errors;
        }
        f->writeSeconds += secondsSince(start);
        if (ring->positions().writePosition < before)
            ++f->wraps;
        // Handed back oldest first, each request once.
        for (const std::unique_ptr<IRequest>& back : handedBack) {
            if (!back->payload().contains(QStringLiteral("{\"seq\":%1,").arg(expected)))
                ++f->errors;
            ++expected;
        }
        handedBack.clear();
        done += count;
    }
    f->readSeconds = 0; // reads are part of the adds
    removeStore(id);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    BenchFolder benchFolder;
    if (!benchFolder.open(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString(), "/tmp/ringfile-bench-XXXXXX"))
        return 1;
    const QString folder = benchFolder.path();

    BenchFrame plugin;
    if (!plugin.start()) {
        std::fprintf(stderr, "the plug-in frame could not be set up\n");
        return 1;
    }

    struct Size {
        int payload;
        long records;
    };
    const Size sizes[] = {{200, 200000}, {2048, 40000}};
    long repeats = 3;
    if (const char* text = std::getenv("OCT_BENCH_REPEATS"); text && *text)
        repeats = std::max(1L, std::strtol(text, nullptr, 10));
    // Per repeat: write and read MB/s of the 200-byte ring and its plain
    // file, of the stored requests and a plain file of records as long.
    std::vector<double> ringWrite, ringRead, plainWrite, plainRead, ringWriteRatio, ringReadRatio;
    std::vector<double> requestWrite, requestRead, requestPlainWrite, requestPlainRead, requestWriteRatio,
        requestReadRatio;
    auto rate = [](const Figures& f, double seconds) { return f.records * f.recordBytes / 1e6 / seconds; };
    bool ok = true;
    long errors = 0;
    for (long repeat = 1; repeat <= repeats; ++repeat) {
        std::vector<std::pair<Figures, Figures>> pairs;
        std::vector<Figures> others;
        for (const Size& size : sizes) {
            Figures ring{"ring"};
            Figures plain{"plain"};
            ok = ringBytes(folder, size.payload, size.records, &ring) && ok;
            ok = plainFile(folder, size.payload, size.records, &plain) && ok;
            pairs.emplace_back(ring, plain);
        }
        Figures request{"request"};
        Figures requestPlain{"plain"};
        {
            ok = requests(folder, plugin.action(), 200, 50000, &request) && ok;
            // A plain file of records as long as the stored requests'.
            ok = plainFile(folder, static_cast<int>(request.recordBytes) - static_cast<int>(kField), request.records,
                           &requestPlain) &&
                 ok;
            others.push_back(request);
            others.push_back(requestPlain);
            Figures roll{"rollover"};
            ok = rollOver(folder, plugin.action(), 200, 20000, &roll) && ok;
            others.push_back(roll);
        }

        std::printf("repeat %ld of %ld\n", repeat, repeats);
        printHeader(qPrintable(folder));
        for (const auto& pair : pairs) {
            printRow(pair.first);
            printRow(pair.second);
            errors += pair.first.errors + pair.second.errors;
        }
        for (const Figures& f : others) {
            if (f.readSeconds > 0) {
                printRow(f);
            } else {
                const double megabytes = f.records * f.recordBytes / 1e6;
                std::printf("%-9s %8d %8.0f %9ld %8.1f %6ld %9.3f %11.0f %9.1f %9s %11s %9s %6ld\n", f.name, f.payload,
                            f.recordBytes, f.records, megabytes, f.wraps, f.writeSeconds, f.records / f.writeSeconds,
                            megabytes / f.writeSeconds, "-", "-", "-", f.errors);
            }
            errors += f.errors;
        }
        std::printf("\nratio ring/plain (throughput)\n");
        for (const auto& pair : pairs) {
            std::printf("  payload %5d B: write %.2f, read %.2f\n", pair.first.payload,
                        pair.second.writeSeconds / pair.first.writeSeconds,
                        pair.second.readSeconds / pair.first.readSeconds);
        }
        std::printf("  stored requests against the plain file of %.0f-byte records: write %.2f, read %.2f\n",
                    request.recordBytes, requestPlain.writeSeconds / request.writeSeconds,
                    requestPlain.readSeconds / request.readSeconds);
        std::printf("\nrequest: payload and record are the stored record of a REST request with a payload text of 200 "
                    "units;\nthe plain row after it: the same count of records of the same length;\n"
                    "rollover: each add into a full ring also takes the oldest request out and rebuilds it.\n\n");
        const Figures& ring = pairs.front().first;
        const Figures& plain = pairs.front().second;
        ringWrite.push_back(rate(ring, ring.writeSeconds));
        ringRead.push_back(rate(ring, ring.readSeconds));
        plainWrite.push_back(rate(plain, plain.writeSeconds));
        plainRead.push_back(rate(plain, plain.readSeconds));
        ringWriteRatio.push_back(plain.writeSeconds / ring.writeSeconds);
        ringReadRatio.push_back(plain.readSeconds / ring.readSeconds);
        requestWrite.push_back(rate(request, request.writeSeconds));
        requestRead.push_back(rate(request, request.readSeconds));
        requestPlainWrite.push_back(rate(requestPlain, requestPlain.writeSeconds));
        requestPlainRead.push_back(rate(requestPlain, requestPlain.readSeconds));
        requestWriteRatio.push_back(requestPlain.writeSeconds / request.writeSeconds);
        requestReadRatio.push_back(requestPlain.readSeconds / request.readSeconds);
    }
    // The summary rows for scripts/bench.sh: medians (min-max) of the repeats.
    auto pairText = [](const std::vector<double>& write, const std::vector<double>& read, const char* format) {
        return "write " + spreadText(spreadOf(write), format) + " / read " + spreadText(spreadOf(read), format);
    };
    std::printf("ROW\tstored REST requests, write+read MB/s\t%s\tplain file: %s\t%s\t>= 0.8\n",
                pairText(requestWrite, requestRead, "%.0f").c_str(),
                pairText(requestPlainWrite, requestPlainRead, "%.0f").c_str(),
                pairText(requestWriteRatio, requestReadRatio, "%.2f").c_str());
    std::printf("ROW\tring file alone, 200-byte payloads, write+read MB/s\t%s\tplain file: %s\t%s\t>= 0.8\n",
                pairText(ringWrite, ringRead, "%.0f").c_str(),
                pairText(plainWrite, plainRead, "%.0f").c_str(),
                pairText(ringWriteRatio, ringReadRatio, "%.2f").c_str());

    plugin.stop();
    if (!ok || errors != 0) {
        std::fprintf(stderr, "ringfile_bench: %ld records did not come back as written\n", errors);
        return 1;
    }
    return 0;
}
