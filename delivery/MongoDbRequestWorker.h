// MongoDbRequestWorker: the worker of every MongoDB connection, on a thread
// of its own that the connection manager creates.
//
// Per connection it keeps a queue of requests in the order they came; at
// most maxRunningRequests (1) of them are inserted at a time, each by a
// MongoDbRunnableRequest on the worker's private thread pool. A failed
// insert is sorted by ClassifyError: aborted (failed and dropped counted),
// or retried at the head of its connection's queue. Retries are paced like
// the HTTP resends: the first after OCT_RESEND_DELAY_MS (500 ms), doubling
// per further failure of the same request up to OCT_RESEND_MAX_DELAY_MS
// (30 s); the connection's later requests wait behind it, so their order
// holds. A connection whose queue is full overflows into its
// store-and-forward file, and the file's requests come back, oldest first,
// whenever the queue has room: after every completion and every new
// request, and also when no new value arrives.
//
// Ownership: the worker owns every request it has accepted until it is
// finished (inserted or aborted), dropped or stored (its content is then in
// the file); each is destroyed exactly once. Requests are kept by the queue
// entries; a runnable only points at its entry's request.
//
// Threads: processRequest, addTask, setStoreAndForward, getRequestCount and
// the counts run on host threads; processRequestSlot, fillRequestsSlot and
// the retry timer on the worker's thread; the runnable's four slots on pool
// threads, inside run(). m_mutex guards the connections; it is recursive
// because starting a request is done from several paths that already hold
// it. The destructor runs after the worker's thread has stopped: it discards
// the runnables that have not started, waits for the running ones and
// destroys what is left.
#pragma once

#include "delivery/IRequestWorker.h"
#include "delivery/RequestInbox.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QThreadPool>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

class MongoDbRequest;
class MongoDbRunnableRequest;
class QTimer;

class MongoDbRequestWorker : public QObject, public IRequestWorker {
    Q_OBJECT
public:
    static constexpr uint32_t kDefaultMaxWaitingRequests = 10000;

    // What the error rules decide for a failed insert.
    struct ErrorOutcome {
        bool retry = false;    // false: aborted
        bool timedOut = false; // counted as timed out (write-concern time-out)
    };
    // The error rules: a document the driver cannot read and a request
    // without connection abort; the driver's write-concern failure (code
    // 64, in whatever domain it comes) is retried and counted timed out;
    // errors of the command, collection, write-concern and server domains
    // (11, 12, 16, 17) abort, and so do the codes 8, 9, 18, 20, 23 and
    // 11000 (message too big or too small, invalid BSON, invalid
    // namespace, insert failed, duplicate key); everything else (refused
    // connections, time-outs, server selection, an empty record) is
    // retried.
    static ErrorOutcome ClassifyError(uint32_t code, uint32_t domain, bool permanentFailure);

    MongoDbRequestWorker();
    ~MongoDbRequestWorker() override;
    MongoDbRequestWorker(const MongoDbRequestWorker&) = delete;
    MongoDbRequestWorker& operator=(const MongoDbRequestWorker&) = delete;

    void processRequest(IRequest* request) override;
    void addTask(const QString& taskId) override;
    bool setStoreAndForward(const QString& taskId, const StoreAndForwardSettings& settings) override;
    // Kind 0: in memory + stored; 1: stored; 2: in memory (waiting or
    // running, each counted once); 3: running. 0 for an unknown connection.
    uint32_t getRequestCount(const QString& taskId, RequestCountKind kind) override;
    void removeStoreAndForward() override;

    // The bound of each connection's in-memory queue (the NoSQL request
    // limit); 0 is read as 1.
    void setMaxWaitingRequests(uint32_t maximum);
    // Requests accepted and not finished: handed over, in memory, running
    // or stored.
    uint32_t heldCount() const;
    // Inserts running now, all connections.
    uint32_t executingCount() const;
    // The action names of the inserts running now.
    QStringList executingActions() const;

Q_SIGNALS:
    // Requests wait in the inbox.
    void processRequestSignal();
    void fillRequestsSignal(const QString& taskId);

private Q_SLOTS:
    void processRequestSlot();
    void requestErrorSlot(const uint& code, const uint& domain, const QString& error,
                          MongoDbRunnableRequest* pRunnableRequest);
    void requestCompletedSlot(const bool& success, MongoDbRunnableRequest* pRunnableRequest);
    void fillRequestsSlot(const QString& taskId);
    void executionStartedSlot(const QString& taskId);
    void executionFinishedSlot(const QString& taskId);
    void retryTimerSlot();

private:
    using Clock = std::chrono::steady_clock;

    // One accepted request of a connection.
    struct Entry {
        std::unique_ptr<MongoDbRequest> request;
        bool running = false;
        bool started = false;      // attempted at least once
        bool retryPending = false; // the last attempt failed; not before retryDue
        uint32_t failures = 0;
        Clock::time_point retryDue;
    };
    struct Connection {
        std::deque<Entry> queue; // in order; the running request stays at its place
        uint32_t running = 0;
        bool storeAndForward = false;
    };

    // Every helper named ...Locked expects m_mutex held.
    Connection& connectionLocked(const QString& taskId);
    // Files a new request: queue, file, or dropped (counted).
    void enqueueLocked(const QString& taskId, std::unique_ptr<MongoDbRequest> request);
    // Starts queued requests while the connection may run more; a retry
    // that is not due yet holds the connection (and arms the retry timer).
    void startWaitingLocked(const QString& taskId);
    // Reads stored requests into the queue while it has room.
    void refillLocked(const QString& taskId);
    // start, refill, start: what is read back starts at once.
    void fillLocked(const QString& taskId);
    // The first queued request that may start now; null when there is
    // none, with *retryDue set when a retry that is not due yet holds the
    // connection.
    Entry* nextStartableLocked(Connection& connection, Clock::time_point* retryDue);
    void markRunningLocked(Connection& connection, Entry& entry);
    void startRunnableLocked(const QString& taskId, Entry& entry);
    // Drops up to n queued requests that never started (counted).
    void discardWaitingLocked(const QString& taskId, size_t n);
    // The retry timer (worker's thread) fires at the earliest due retry.
    void armRetryTimerLocked(Clock::time_point due);
    uint32_t retryDelayMs(uint32_t failures) const;

    RequestInbox m_inbox;
    QThreadPool m_threadPool;
    mutable std::recursive_mutex m_mutex;         // guards the fields down to m_retryDue
    std::map<QString, Connection> m_connections;  // guarded by m_mutex
    uint32_t m_maxWaitingRequests = kDefaultMaxWaitingRequests; // guarded by m_mutex
    const uint32_t m_maxRunningRequests = 1;
    QTimer* m_retryTimer = nullptr;               // child; made and used on the worker's thread
    Clock::time_point m_retryDue = Clock::time_point::max(); // when the timer fires; guarded by m_mutex
    mutable std::mutex m_executingMutex;          // guards m_executingActions
    QStringList m_executingActions;               // guarded by m_executingMutex
    std::atomic<bool> m_stopping{false};
    const uint32_t m_retryDelayMs;
    const uint32_t m_maxRetryDelayMs;
};
