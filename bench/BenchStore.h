// What the store-and-forward benchmarks share: the plug-in's internals set
// up in this process with one REST connection and the action the stored
// requests are made from, the requests themselves, a store of its own in a
// folder, the folder, and the records of the plain file beside it.
#pragma once

#include "actions/ConfigTriggerItem.h"
#include "actions/RestTriggerAction.h"
#include "delivery/RequestSafTask.h"
#include "delivery/RestRequest.h"

#include <QByteArray>
#include <QString>
#include <QtEndian>

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>

namespace benchstore {

// The plug-in frame initialised in this process with one REST connection
// ("b1", to srv:8080, store-and-forward off) and its action "BenchPost"
// (POST "items" with one header field). Traces are formatted and handed to
// a host trace callback that drops them, as a quiet host would. Used on the
// main thread.
class BenchFrame {
public:
    BenchFrame() = default;
    ~BenchFrame() { stop(); }
    BenchFrame(const BenchFrame&) = delete;
    BenchFrame& operator=(const BenchFrame&) = delete;

    // False when the frame or the connection could not be set up.
    bool start();
    // Terminates the frame; idempotent.
    void stop();
    // The connection's action (null before start()).
    RestTriggerAction* action() const { return m_action; }

private:
    bool m_loaded = false;
    bool m_initialized = false;
    HGCmnRef<ConfigTriggerItem> m_item; // the item the action is parsed for
    RestTriggerAction* m_action = nullptr; // the connection's
};

// A request of `action` whose payload is `units` UTF-16 units of JSON that
// carries `sequence`: {"seq":N,"v":"vvv..."}.
std::unique_ptr<RestRequest> benchRequest(RestTriggerAction* action, int units, long sequence);

// A store of its own for `taskId` in `folder`: a ring of `megabytes`
// MiB holding at most `maxStored` requests, with roll-over or not. Null
// (said on stderr) when it does not open; nothing of it is left then.
RequestSafTask* openStore(const QString& taskId, const QString& folder, uint32_t megabytes, uint32_t maxStored,
                          bool rollOver);
// Closes the store of `taskId` and removes its file and state file.
void removeStore(const QString& taskId);

// The folder the benchmark's files go to: the one given (made when it is
// missing), or a fresh one below /tmp that is removed with its content
// when the object goes.
class BenchFolder {
public:
    BenchFolder() = default;
    ~BenchFolder();
    BenchFolder(const BenchFolder&) = delete;
    BenchFolder& operator=(const BenchFolder&) = delete;

    // `given` empty: a fresh folder named after `pattern`
    // ("/tmp/NAME-XXXXXX"). False (said on stderr) on failure.
    bool open(const QString& given, const char* pattern);
    const QString& path() const { return m_path; }

private:
    QString m_path;
    bool m_own = false;
};

// The length field of the records in the store's file, in bytes.
constexpr qint64 kLengthField = 8;

// Writes `bytes` as the store lays a record out, the length field
// (big-endian) and the bytes, with one write() to `fd`; `scratch` holds the
// record between calls. False when the write fell short. Inline: it runs in
// the timed loops of the plain file.
inline bool writeRecord(int fd, const QByteArray& bytes, QByteArray* scratch)
{
    scratch->resize(static_cast<int>(kLengthField + bytes.size()));
    qToBigEndian<qint64>(bytes.size(), scratch->data());
    std::memcpy(scratch->data() + kLengthField, bytes.constData(), static_cast<size_t>(bytes.size()));
    return ::write(fd, scratch->constData(), static_cast<size_t>(scratch->size())) == scratch->size();
}

} // namespace benchstore
