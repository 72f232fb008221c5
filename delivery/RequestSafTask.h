// RequestSafTask: the store-and-forward file of one connection. When the
// connection's in-memory queue is full, its requests are stored here as
// records and read back, oldest first, once the queue has room again.
//
// The file is a ring over the bytes [0, maxFileSize): a record is an 8-byte
// length n (signed, big-endian) followed by n bytes, the stored record of a
// request (IRequest::WriteRecord). A length field is never split: one that
// would cross the end is written whole and the ring's end grows to cover it
// until the next flush. The bytes behind it may be split, their first part
// up to the end and the rest from offset 0. The file has no header: the
// positions and counts live in memory, and in a small state file beside it
// ("<name>.bin.state", see StateFileNameOf).
//
// A file left by an earlier run: by default it is deleted when the store is
// initialised; init first counts the requests it held (from the state file
// the earlier store wrote when it was closed, checked against the records)
// and traces the number discarded at level 1, or that it cannot be known.
// With the process setting OCT_KEEP_STORE=1 the store keeps its state file
// up to date at every change, and init resumes the earlier run's file: the
// state is checked against every record (each length against what is
// left, each record read as a request) before anything is trusted. Records
// whose action no longer exists are counted then (level 1) and dropped when
// read. The ring keeps the earlier run's size until it runs empty, then
// takes the configured one. A file that does not pass is set aside
// ("<name>.bin.damaged-<time>", traced at level 1) and never read; the
// store then starts empty. A worker sends what storedCount() shows after
// init before anything filed later (RequestQueue::takeUpStoredRequests).
//
// With roll-over on, a full ring takes out its oldest records and hands them
// back to the caller, so that the newest are always stored; with roll-over
// off, a full ring refuses new records until one has been read.
//
// Ownership: the stores form a process-wide registry keyed by task id, which
// owns them; instance() creates, removeInstance() destroys. A pointer from
// instance() stays valid until removeInstance() for the same task id.
//
// Threads: one process-wide lock, safLock, serialises every file operation
// of every store and every registry access. The setters and init() take it
// too, so a store configured on one thread may be used on any other.
// storedCount(), full() and rollOver() are single words read without it.
// Callers may hold a queue lock of their own when they call in; safLock is
// never held while a queue lock is taken, nor while a request is made from
// a record or into one. Making a request from a record looks its action up
// through the connection manager, whose lock is held while the manager's
// workers remove their stores; so under safLock the file is read and written
// as bytes only, and requests are made from those bytes after the lock has
// been released, in the order the records were read.
#pragma once

#include "platform/Mutex.h"
#include "platform/ThreadAnnotations.h"
#include "runtime/HGCmnString.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QtGlobal>

#include <atomic>
#include <cstdint>
#include <memory>
#include <map>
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

    // The process setting that keeps stored requests across a restart.
    static constexpr const char* kKeepStoreVariable = "OCT_KEEP_STORE";

    // The file name a task id gets inside the folder ("<name>.bin"). A task
    // id is a text of the configuration, so it is spelt safely: '%', '/',
    // '\' and control characters become "%XX" (two upper-case hex digits of
    // the UTF-16 unit), and so does a leading '.'. Different task ids keep
    // different names; ordinary ids are unchanged.
    static QString FileNameOf(const QString& taskId);
    // The name of the store's state file: FileNameOf and ".state". Fixed
    // size, big-endian: "OCTSAFS1", the ring's size without header excess,
    // the ring's end, the total and the last header excess, the read and the write
    // position, the bytes stored (int64 each), the stored count (uint32),
    // 4 zero bytes, and the first 8 bytes of the SHA-256 of all before.
    static QString StateFileNameOf(const QString& taskId);

    RequestSafTask(const RequestSafTask&) = delete;
    RequestSafTask& operator=(const RequestSafTask&) = delete;

    // Configuration, before init. Each refusal is traced and keeps the
    // previous value. The size of the ring is fixed once init has opened the
    // file (records in it would be cut off): setMaxFileSize on an
    // initialised store is refused as well. The other values may change
    // later and take effect with the next write.
    void setFolderName(const HGCmnString& folder);    // empty: refused
    void setMaxFileSize(uint32_t megabytes);          // 0: refused
    void setMaxStoredRequests(uint32_t maximum);      // 0: refused
    void setRollOver(bool rollOver);
    // For tests and benchmarks only: the ring's size in bytes, so that small
    // rings can be built. Refused like setMaxFileSize (0 or less, or after
    // init). Connections configure whole megabytes through setMaxFileSize.
    void setMaxFileSizeBytes(qint64 bytes);
    // The four setters with the values of a connection's block.
    void configure(const StoreAndForwardSettings& settings);

    // Resolves (and creates) the folder, then deletes a file left by an
    // earlier run (tracing how many requests it held) and opens a new one,
    // or, with OCT_KEEP_STORE=1, resumes it (see above). True when the store
    // is (or already was) initialised. Calls into the configuration (to
    // find the actions of resumed records) without safLock held.
    bool init();

    // Stores a copy of the request: the caller keeps the request and
    // destroys it when the result is true (its content is in the file); on
    // false nothing of it was stored. Requests taken out of the file to make
    // room (roll-over on) are appended to *handedBack, oldest first,
    // whatever the result (with a null handedBack they are destroyed); one
    // that makes no request (kind unknown, action gone) is traced and
    // dropped. A record longer than the whole ring is refused before
    // anything is taken out, and does not set full().
    bool addRequest(const IRequest& request, RequestList* handedBack);
    // Reads up to `maximum` requests, oldest first, and appends them to
    // *list. False when the store is empty or not initialised, or a read
    // failed. A record that is read but cannot be made into a request (kind
    // unknown, action gone) is traced and skipped; the requests read before
    // and after it are in the list, which belongs to the caller whatever
    // the result.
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
    // with roll-over off (making room hands back requests): with roll-over
    // on both refuse with a trace. Same results and traces as addRequest /
    // a single read: readBytes on an empty store is true and leaves
    // *record empty (storedCount() tells an empty store from an empty
    // record); false when not initialised or the read failed.
    bool storeBytes(const QByteArray& record);
    bool readBytes(QByteArray* record);

private:
    explicit RequestSafTask(const QString& taskId);
    ~RequestSafTask();
    friend struct std::default_delete<RequestSafTask>;

    // Which step took a record out of the file to make room; names the
    // trace when the record cannot be made into a request.
    enum class TakenBy { ExceedingSize, ExceedingRequestsNumber };
    struct TakenRecord {
        QByteArray bytes;
        TakenBy takenBy;
    };
    using TakenRecords = std::vector<TakenRecord>;

    // Serialises init() of every store: held while a file of an earlier run
    // is examined without safLock. Taken before safLock, never after.
    static Mutex s_initLock OCT_ACQUIRED_BEFORE(s_safLock);
    // safLock: every file operation of every store, every registry access.
    static Mutex s_safLock;
    // The stores by task id; owns them.
    using Registry = std::map<QString, std::unique_ptr<RequestSafTask>>;
    static Registry& registryLocked() OCT_REQUIRES(s_safLock);

    // The state of a ring as its state file holds it.
    struct RingState {
        qint64 ringSize = 0;          // the ring's size without header excess
        qint64 ringEnd = 0;
        qint64 totalHeaderExcess = 0;
        qint64 lastHeaderExcess = 0;
        qint64 readPosition = 0;
        qint64 writePosition = 0;
        qint64 storedBytes = 0;
        uint32_t storedCount = 0;
    };
    // What init found of an earlier run's file.
    struct EarlierRun {
        bool found = false;        // a file (or a link) was there
        qint64 fileSize = 0;
        bool sound = false;        // state and records agree (and, when checked, every record is a request)
        QString problem;           // why not sound
        RingState state;
        uint32_t actionGone = 0;   // records whose action no longer exists
        qint64 splitWriteEnd = 0;  // where the stored record that wraps ends; 0 without one
    };
    // Reads the earlier run's state file and walks its records; with
    // `readRequests` each record is also made into a request. Without any
    // lock: the store is not initialised, so nothing else uses the files.
    static EarlierRun examineEarlierRun(const QString& path, const QString& statePath, bool readRequests);
    static bool decodeState(const QByteArray& bytes, RingState* state, QString* problem);
    // Whether OCT_KEEP_STORE asks for stored requests to be kept; a value
    // other than 0 or 1 is traced and taken as 0.
    bool keepStoreSetting() const;

    // Every helper named ...Locked expects safLock held.
    void setMaxFileSizeLocked(qint64 bytes) OCT_REQUIRES(s_safLock);
    // The first steps of addRequest and storeBytes, then writeToFile; the
    // write trace on failure. `framed` is the record as it goes to the
    // file: its length field (filled in), then its bytes.
    bool writeLocked(const QByteArray& framed, TakenRecords* taken) OCT_REQUIRES(s_safLock);
    bool writeToFileLocked(const QByteArray& framed, TakenRecords* taken) OCT_REQUIRES(s_safLock);
    bool retrieveRequestsFromBeingOverwrittenLocked(qint64 length, TakenRecords* taken) OCT_REQUIRES(s_safLock);
    bool overwriteExceedingSizeLocked(qint64 length, TakenRecords* taken) OCT_REQUIRES(s_safLock);
    bool overwriteExceedingRequestsNumberLocked(TakenRecords* taken) OCT_REQUIRES(s_safLock);
    // The size refusal of the room check (trace only).
    void traceSizeRefusalLocked(qint64 length) const OCT_REQUIRES(s_safLock);
    // The file part of a read: false (traced) when the read failed; true
    // with *read false when the store was empty.
    bool readLocked(QByteArray* bytes, bool* read) OCT_REQUIRES(s_safLock);
    bool readFromFileLocked(QByteArray* bytes) OCT_REQUIRES(s_safLock);
    // Reads exactly `count` bytes at `offset`; the raw error text is traced
    // for a read that fails outright (-1). False when fewer bytes came;
    // *got receives how many did (-1 for the error).
    bool readRawLocked(qint64 offset, char* into, qint64 count, const char16_t* errorFormat, qint64* got)
        OCT_REQUIRES(s_safLock);
    // Positioned writes and reads on the file's descriptor, repeated until
    // `count` bytes are done, the file ends (read) or an error occurs: the
    // bytes done, or -1 for an error.
    qint64 writeAtLocked(qint64 offset, const char* data, qint64 count) OCT_REQUIRES(s_safLock);
    // Reads go through a read-ahead of the stored bytes behind the one
    // asked for; a write drops what it holds of the written bytes.
    qint64 readAtLocked(qint64 offset, char* into, qint64 count) OCT_REQUIRES(s_safLock);
    void dropReadAheadLocked() OCT_REQUIRES(s_safLock);
    void flushFileLocked() OCT_REQUIRES(s_safLock);
    // Writes the state file (when one is open): after every change with
    // OCT_KEEP_STORE=1, and when the store is closed.
    void persistStateLocked() OCT_REQUIRES(s_safLock);
    // A resumed ring of another size than configured takes the configured
    // size once it is empty.
    void takeConfiguredSizeWhenEmptyLocked() OCT_REQUIRES(s_safLock);
    qint64 freeSpaceLocked() const OCT_REQUIRES(s_safLock);
    const char16_t* traceName() const { return m_nameText.c_str(); }

    // Makes requests from records read out of a file, without safLock (see
    // Threads above). Null, traced by IRequest, when a record carries no
    // known kind or its action is gone. `previous` is the request made from
    // the record read before in the same batch (or null); it lends what the
    // new one has equal to it (IRequest::ReadRecord).
    static std::unique_ptr<IRequest> requestOf(const QByteArray& record, const IRequest* previous);
    // Hands the records taken out to make room back as requests.
    void handBack(const TakenRecords& taken, RequestList* handedBack) const;

    // Every field is guarded by safLock unless it is an atomic or const.
    // Opened by init; read and written at positions through its descriptor.
    QFile m_file OCT_GUARDED_BY(s_safLock);
    // Bytes of the stored records, length fields included: what lies
    // between the read and the write position. A record read must fit in
    // it, and the last one must fill it exactly.
    qint64 m_storedBytes OCT_GUARDED_BY(s_safLock) = 0;
    // The file's size as this store wrote it (0 after init and flush).
    qint64 m_fileSize OCT_GUARDED_BY(s_safLock) = 0;
    // Assembles length field and bytes of a record of storeBytes; reused.
    QByteArray m_recordBuffer OCT_GUARDED_BY(s_safLock);
    // File bytes [m_readAheadOffset, + m_readAheadSize) as they were read
    // (and not written since); allocated at the first read.
    std::unique_ptr<char[]> m_readAhead OCT_GUARDED_BY(s_safLock);
    qint64 m_readAheadOffset OCT_GUARDED_BY(s_safLock) = 0;
    qint64 m_readAheadSize OCT_GUARDED_BY(s_safLock) = 0;
    qint64 m_readPosition OCT_GUARDED_BY(s_safLock) = 0;  // offset of the oldest stored record
    qint64 m_writePosition OCT_GUARDED_BY(s_safLock) = 0; // offset where the next record starts
    std::atomic<bool> m_full{false};                      // written under safLock
    bool m_initialised OCT_GUARDED_BY(s_safLock) = false;
    const QString m_name;                                 // the task id
    const HGCmnString m_nameText;                         // the name for traces
    const size_t m_nameLength;                            // units of m_nameText
    HGCmnString m_folder OCT_GUARDED_BY(s_safLock);       // as configured; resolved by init
    HGCmnString m_path OCT_GUARDED_BY(s_safLock);         // full file name, built by init
    // The end of the ring; grows by header excess.
    qint64 m_maxFileSize OCT_GUARDED_BY(s_safLock) = kDefaultMaxFileSize;
    qint64 m_lastHeaderExcess OCT_GUARDED_BY(s_safLock) = 0;
    qint64 m_totalHeaderExcess OCT_GUARDED_BY(s_safLock) = 0; // growth since the last flush
    uint32_t m_maxStoredRequests OCT_GUARDED_BY(s_safLock) = kDefaultMaxStoredRequests;
    std::atomic<uint32_t> m_storedCount{0}; // written under safLock
    std::atomic<bool> m_rollOver{false};    // written under safLock
    qint64 m_positionAfterSplitRead OCT_GUARDED_BY(s_safLock) = 0;  // after the last read of a wrapped record
    qint64 m_positionAfterSplitWrite OCT_GUARDED_BY(s_safLock) = 0; // after the last write of a wrapped record
    // The ring's size as configured.
    qint64 m_configuredMaxFileSize OCT_GUARDED_BY(s_safLock) = kDefaultMaxFileSize;
    bool m_adoptedSize OCT_GUARDED_BY(s_safLock) = false; // a resumed ring kept an earlier run's size
    // OCT_KEEP_STORE=1 at init: the state file follows every change.
    bool m_keepState OCT_GUARDED_BY(s_safLock) = false;
    QFile m_stateFile OCT_GUARDED_BY(s_safLock);          // open from init to close with m_keepState
    HGCmnString m_statePath OCT_GUARDED_BY(s_safLock);    // the state file's name, built by init
};
