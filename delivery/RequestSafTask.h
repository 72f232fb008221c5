// RequestSafTask: the store-and-forward file of one connection. When the
// connection's in-memory queue is full, its requests are stored here as
// records and read back, oldest first, once the queue has room again.
//
// The file is a ring over the bytes [0, maxFileSize): a record is an 8-byte
// length n (signed, big-endian) followed by n bytes, the stored record of a
// request (IRequest::WriteRecord). A length field is never split: one that
// would cross the end is written whole and the ring's end grows to cover it
// until the next flush. The bytes behind it may be split, their first part
// up to the end and the rest from offset 0. Positions and counts live in
// memory only: the file has no header, and a file left by an earlier run is
// deleted when the store is initialised.
//
// With roll-over on, a full ring takes out its oldest records and hands them
// back to the caller, so that the newest are always stored; with roll-over
// off, a full ring refuses new records until one has been read.
//
// Ownership: the stores form a process-wide registry keyed by task id, which
// owns them; instance() creates, removeInstance() destroys. A pointer from
// instance() stays valid until removeInstance() for the same task id.
//
// Threads: one process-wide lock, safLock(), serialises every file operation
// of every store and every registry access. The setters and init() take it
// too, so a store configured on one thread may be used on any other.
// storedCount(), full() and rollOver() are single words read without it.
// Callers may hold a queue lock of their own when they call in; safLock is
// never held while a queue lock is taken.
#pragma once

#include "runtime/HGCmnString.h"

#include <QBuffer>
#include <QByteArray>
#include <QFile>
#include <QString>
#include <QtGlobal>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class IRequest;
struct StoreAndForwardSettings;

class RequestSafTask {
public:
    // Requests that a store hands out (read back, or taken out to make room),
    // oldest first; the caller owns them.
    using RequestList = std::vector<std::unique_ptr<IRequest>>;

    static constexpr qint64 kDefaultMaxFileSize = 52428800; // 50 MiB
    static constexpr uint32_t kDefaultMaxStoredRequests = 10000;

    // The registry entry for taskId, created (not initialised) if absent.
    static RequestSafTask* instance(const QString& taskId);
    // The registry entry for taskId, or null; never creates one.
    static RequestSafTask* find(const QString& taskId);
    // Closes and destroys the store of taskId and removes it from the
    // registry; the file stays on disk (the next init deletes it). Does
    // nothing for a task id without a store.
    static void removeInstance(const QString& taskId);

    // The file name a task id gets inside the folder ("<name>.bin"). A task
    // id is a text of the configuration, so it is spelt safely: '%', '/',
    // '\' and control characters become "%XX" (two upper-case hex digits of
    // the UTF-16 unit), and so does a leading '.'. Different task ids keep
    // different names; ordinary ids are unchanged.
    static QString FileNameOf(const QString& taskId);

    RequestSafTask(const RequestSafTask&) = delete;
    RequestSafTask& operator=(const RequestSafTask&) = delete;

    // Configuration, before init. Each refusal is traced and keeps the
    // previous value.
    void setFolderName(const HGCmnString& folder);    // empty: refused
    void setMaxFileSize(uint32_t megabytes);          // 0: refused
    void setMaxStoredRequests(uint32_t maximum);      // 0: refused
    void setRollOver(bool rollOver);
    // The four setters with the values of a connection's block.
    void configure(const StoreAndForwardSettings& settings);

    // Resolves (and creates) the folder, deletes a file left by an earlier
    // run and opens a new one. True when the store is (or already was)
    // initialised.
    bool init();

    // Stores a copy of the request: the caller keeps the request and
    // destroys it when the result is true (its content is in the file); on
    // false nothing of it was stored. Requests taken out of the file to make
    // room (roll-over on) are appended to *handedBack, whatever the result.
    bool addRequest(const IRequest& request, RequestList* handedBack);
    // Reads up to `maximum` requests, oldest first, and appends them to
    // *list. False when the store is empty or not initialised, or a read
    // failed; requests read before a failure stay in the list.
    bool getRequestList(RequestList* list, uint32_t maximum);

    // Records in the file.
    uint32_t storedCount() const { return m_storedCount.load(std::memory_order_acquire); }
    // A write was refused for lack of room (roll-over off) and no record has
    // been read since.
    bool full() const { return m_full.load(std::memory_order_acquire); }
    bool rollOver() const { return m_rollOver.load(std::memory_order_acquire); }

    // State for tests and benchmarks, each read under safLock.
    struct Positions {
        qint64 readPosition;
        qint64 writePosition;
        qint64 maxFileSize;
        qint64 totalHeaderExcess;
    };
    Positions positions() const;
    // The full file name, once init has built it.
    QString path() const;

    // The ring alone, without requests: stores one record's bytes, and reads
    // the oldest record's bytes. For benchmarks and tests of the ring; only
    // with roll-over off (making room hands back requests). Same results and
    // traces as addRequest / a single read.
    bool storeBytes(const QByteArray& record);
    bool readBytes(QByteArray* record);

private:
    explicit RequestSafTask(const QString& taskId);
    ~RequestSafTask();
    friend struct std::default_delete<RequestSafTask>;

    static std::mutex& safLock();

    // Every helper below expects safLock held.
    bool writeLocked(const IRequest& request, RequestList* handedBack);
    bool writeToFileLocked(const QByteArray& bytes, RequestList* handedBack);
    bool retrieveRequestsFromBeingOverwrittenLocked(qint64 length, RequestList* handedBack);
    bool overwriteExceedingSizeLocked(qint64 length, RequestList* handedBack);
    bool overwriteExceedingRequestsNumberLocked(RequestList* handedBack);
    // *request is null when the store was empty (result true) or the record
    // could not be made into a request (result false).
    bool readLocked(std::unique_ptr<IRequest>* request);
    bool readFromFileLocked(QByteArray* bytes);
    void flushFileLocked();
    qint64 freeSpaceLocked() const;
    const char16_t* traceName() const { return m_nameText.c_str(); }

    // All fields are guarded by safLock unless they are atomics.
    QFile m_file;
    QBuffer m_lengthBuffer;          // measures and assembles a record before it is written
    QByteArray m_lengthBytes;        // the buffer's storage, reused
    qint64 m_readPosition = 0;       // offset of the oldest stored record
    qint64 m_writePosition = 0;      // offset where the next record starts
    std::atomic<bool> m_full{false};
    bool m_initialised = false;
    const QString m_name;            // the task id
    HGCmnString m_nameText;          // the name for traces
    HGCmnString m_folder;            // as configured; resolved by init
    HGCmnString m_path;              // full file name, built by init
    qint64 m_maxFileSize = kDefaultMaxFileSize; // end of the ring; grows by header excess
    qint64 m_lastHeaderExcess = 0;
    qint64 m_totalHeaderExcess = 0;  // growth since the last flush
    uint32_t m_maxStoredRequests = kDefaultMaxStoredRequests;
    std::atomic<uint32_t> m_storedCount{0};
    std::atomic<bool> m_rollOver{false};
    qint64 m_positionAfterSplitRead = 0;  // after the last read of a wrapped record
    qint64 m_positionAfterSplitWrite = 0; // after the last write of a wrapped record (roll-over on)
};
