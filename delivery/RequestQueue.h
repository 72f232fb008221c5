// RequestQueue: holds the HTTP requests of every connection of one kind and
// feeds them to the kind's worker at the pace each connection allows. The
// REST and the CouchDB worker each own one; everything per connection is
// keyed by the connection's task id.
//
// A request passes three stages per connection:
//   1. the request queue (FIFO, bounded by maxQueueSize together with the
//      requests in flight);
//   2. the request buffer (FIFO, at most maxPendingReplies: 1 sequential,
//      6 parallel): requests being sent or about to be; a request leaves it
//      only when its reply has been handled;
//   3. sending: the dispatcher thread (run()) picks a request from the
//      buffer and emits processPostCommandSignal or processPutCommandSignal;
//      the worker, on its own thread, issues the operation and later tells
//      the queue how the reply ended (the worker operations below).
// When a connection's queue is full its requests go to its store-and-forward
// file (RequestSafTask), if it has one, and come back from there, oldest
// first, as soon as the queue has room. A new request never overtakes the
// requests waiting in the file.
//
// Resending: a request whose reply failed with a retryable error stays in
// the buffer and is sent again with the same network request. It becomes
// eligible again only after a pause that starts at the resend base delay
// and doubles with each further failure of that request, up to the ceiling;
// the dispatcher sleeps until the earliest resend is due. A base of 0
// resends at the next pass.
//
// Ownership: from addRequest on, the queue owns the request, which is in
// exactly one of the request queue, the request buffer or the file (as
// bytes), and is destroyed by the queue when it completes, is dropped, is
// merged into another request, or has gone to the file. The network request
// belongs to the request; its address keys the request's sending attempts.
// Replies belong to the worker's network manager; the queue keeps their
// addresses only. Reply timers are created by the queue on the worker's
// thread and destroyed with their entry.
//
// Threads: producers (the threads that execute actions) call addRequest;
// the dispatcher runs run(); the worker's thread calls the worker
// operations; configuration and system-item threads call the registration
// and count operations. Lock order: m_queueMutex before m_bufferMutex, and
// m_queueMutex before the store-and-forward lock. m_pendingMutex and
// m_replyMutex are taken alone. No lock is held while a signal is emitted.
// Standard mutexes are used so that the thread sanitizer sees them.
#pragma once

#include "delivery/IRequest.h"

#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QThread>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

class ITriggerAction;
class QNetworkReply;
class QNetworkRequest;
class QTimer;
class RequestSafTask;

class RequestQueue : public QThread {
    Q_OBJECT
public:
    static constexpr uint32_t kDefaultMaxQueueSize = 10000;
    static constexpr uint32_t kParallelPendingReplies = 6;
    // Resend pacing defaults, in milliseconds; OCT_RESEND_DELAY_MS and
    // OCT_RESEND_MAX_DELAY_MS replace them for the process.
    static constexpr uint32_t kDefaultResendDelayMs = 500;
    static constexpr uint32_t kDefaultMaxResendDelayMs = 30000;
    // A pause in milliseconds from the environment variable `name`; unset
    // or empty gives `fallback`, anything but a whole number gives it with
    // a trace. The MongoDB worker paces its retries with the same settings.
    static uint32_t DelaySetting(const char* name, uint32_t fallback);

    RequestQueue();
    // Stops the dispatcher and waits for it (a wait beyond 2000 ms is
    // traced, then waited out), then destroys every request still held.
    ~RequestQueue() override;

    // --- Producers (any thread)

    // Takes ownership and files the request: queue, file, or dropped (the
    // action's dropped counter). Starts the dispatcher if it is not running.
    void addRequest(IRequest* request);

    // --- Registration (configuration threads)

    void addTask(const QString& taskId);
    // Sequential: one request of a connection in flight at a time, in
    // order; otherwise up to six.
    void setSequential(bool sequential);
    void setMaxQueueSize(uint32_t maxQueueSize);
    // Makes the connection's store-and-forward file (already configured and
    // initialised) the overflow of its queue, with the packing of data
    // changes of its block (maxPackedChanges 0: no limit).
    void registerStoreAndForward(const QString& taskId, bool packDataChanges, uint32_t maxPackedChanges);
    // After the connection's file was initialised: requests it holds from
    // an earlier run (kept with OCT_KEEP_STORE=1) go to the queue and are
    // sent before anything filed later; the dispatcher is started for them.
    // Nothing when the file holds none.
    void takeUpStoredRequests(const QString& taskId);
    // Removes the store-and-forward file of every registered connection.
    void removeStoreAndForward();
    // The resend pacing: first pause `baseMs`, doubling per further failure
    // of the same request up to `ceilingMs`. A base of 0 resends at once.
    void setResendDelays(uint32_t baseMs, uint32_t ceilingMs);

    // --- Worker operations (the worker's thread)

    // The reply of a request whose send signal was emitted.
    void setPendingReply(const QString& taskId, QNetworkRequest* networkRequest, QNetworkReply* reply);
    // Remembers the reply's action and starts its time-out timer (the
    // connection's time-out; none for 0). A time-out aborts the reply.
    void startReplyTimer(QNetworkReply* reply, ITriggerAction* action);
    // Stops and destroys the reply's timer and returns (and forgets) its
    // action; null if none.
    ITriggerAction* takeReplyAction(QNetworkReply* reply);
    // The reply's action, null if none; nothing is forgotten.
    ITriggerAction* replyAction(QNetworkReply* reply);
    QNetworkRequest* findRequestOfReply(QNetworkReply* reply);
    // The task id whose pending replies hold networkRequest; empty if none.
    QString findTaskOfRequest(QNetworkRequest* networkRequest);
    void removePendingReply(const QString& taskId, QNetworkRequest* networkRequest);
    // The last attempt failed with a retryable error: send it again, after
    // the request's resend pause.
    void markForResend(const QString& taskId, QNetworkRequest* networkRequest);
    // Whether the request was marked for resend and waits for its next
    // attempt.
    bool awaitsResend(const QString& taskId, const QNetworkRequest* networkRequest) const;
    // The request is done: out of the buffer and destroyed.
    void completeRequest(const QString& taskId, QNetworkRequest* networkRequest);
    // Both after every finished reply, in this order.
    void moveRequestsToBuffer(const QString& taskId);
    void fillQueueFromStoreAndForward(const QString& taskId);
    // Every reply of every registered connection, nulls included.
    QList<QNetworkReply*> takeAllPendingReplies();

    // Ends the dispatcher: pending replies are aborted on their own thread.
    void stop();

    // --- Counts (any thread; a connection never seen counts 0)

    uint32_t queueSize(const QString& taskId) const;
    uint32_t bufferSize(const QString& taskId) const;
    uint32_t pendingReplyCount(const QString& taskId) const;
    // The stored count of the connection's file; 0 without one.
    uint32_t storedCount(const QString& taskId) const;
    uint32_t totalQueueSize() const;
    uint32_t totalBufferSize() const;
    uint32_t totalPendingReplies() const;
    uint32_t totalStoredCount() const;

    // Set by stop(): the worker no longer moves or refills requests.
    bool stopRequested() const { return m_stopRequested.load(); }
    bool sequential() const { return m_sequential.load(std::memory_order_relaxed); }
    uint32_t maxQueueSize() const { return m_maxQueueSize.load(std::memory_order_relaxed); }
    uint32_t maxPendingReplies() const { return m_maxPendingReplies.load(std::memory_order_relaxed); }

Q_SIGNALS:
    // taskId, the request's network request, its payload, its action. The
    // pointers stay valid until the worker calls completeRequest.
    void processPostCommandSignal(const QString& taskId, QNetworkRequest* networkRequest, const QString& payload,
                                  ITriggerAction* action);
    void processPutCommandSignal(const QString& taskId, QNetworkRequest* networkRequest, const QString& payload,
                                 ITriggerAction* action);

protected:
    void run() override;

private:
    using Clock = std::chrono::steady_clock;
    using RequestFifo = std::deque<std::unique_ptr<IRequest>>;

    // One sending attempt of a buffered request.
    struct SentEntry {
        IRequest* request = nullptr; // owned by the buffer
        bool resend = false;         // the last attempt failed; send again
        uint32_t failures = 0;       // retryable failures so far
        Clock::time_point resendDue; // not before; valid when resend is set
    };
    struct PackingSetting {
        bool packDataChanges = false;
        uint32_t maxPackedChanges = 0;
    };
    // What a pick hands to the sending: copied under m_bufferMutex.
    struct Pick {
        QNetworkRequest* networkRequest = nullptr;
        QString payload;
        ITriggerAction* action = nullptr;
        int operation = 0;
    };

    // The file of a connection with store-and-forward, or null.
    // Expects m_queueMutex held.
    RequestSafTask* storeOfLocked(const QString& taskId) const;
    // maxQueueSize less the connection's requests in flight (0 when they
    // exceed it); expects m_queueMutex held.
    size_t roomLocked(const QString& taskId) const;
    // The queue is full when it holds roomLocked() requests; expects
    // m_queueMutex held.
    bool queueFullLocked(const QString& taskId) const;
    // Moves up to `room` stored requests into the queue; expects
    // m_queueMutex held.
    void fillFromStoreLocked(const QString& taskId, RequestSafTask* store);
    // Drops the n oldest requests that are not in flight (buffer first).
    void removeRequests(const QString& taskId, size_t n);
    void wakeDispatcher();
    struct PassResult {
        bool sentAny = false;                              // another pass may send more
        Clock::time_point nextDue = Clock::time_point::max(); // the earliest resend due
    };
    // One pass over the registered connections: at most one request each.
    PassResult runPass(int limit);
    // Sends the connection's pick, if any; true when it sent one.
    bool sendRequestsFromRequestBuffer(const QString& taskId, int slots, Clock::time_point* nextDue);
    // Expects m_bufferMutex held.
    bool pickLocked(const QString& taskId, int slots, Pick* pick, Clock::time_point* nextDue);
    void abortManagerPendingRequestsAndReplies();
    static void dropRequest(std::unique_ptr<IRequest> request);

    std::atomic<bool> m_stopRequested{false};
    std::atomic<uint32_t> m_maxQueueSize{kDefaultMaxQueueSize};
    std::atomic<uint32_t> m_maxPendingReplies{kParallelPendingReplies};
    std::atomic<bool> m_sequential{false};
    std::atomic<uint32_t> m_resendDelayMs;
    std::atomic<uint32_t> m_maxResendDelayMs;

    mutable std::mutex m_queueMutex;
    QList<QString> m_storeAndForwardTaskIds;             // guarded by m_queueMutex
    QHash<QString, PackingSetting> m_packingSettings;    // guarded by m_queueMutex
    std::map<QString, RequestFifo> m_requestQueues;      // guarded by m_queueMutex

    mutable std::mutex m_bufferMutex;
    std::condition_variable m_wakeCondition;             // waits with m_bufferMutex
    bool m_wakePending = false;                          // guarded by m_bufferMutex
    QSet<QString> m_taskIds;                             // guarded by m_bufferMutex
    std::map<QString, RequestFifo> m_requestBuffers;     // guarded by m_bufferMutex
    std::map<QString, QHash<QNetworkRequest*, SentEntry>> m_sentRequests; // guarded by m_bufferMutex

    mutable std::mutex m_replyMutex;
    QHash<QNetworkReply*, ITriggerAction*> m_replyActions;       // guarded by m_replyMutex
    std::map<QNetworkReply*, std::unique_ptr<QTimer>> m_replyTimers; // guarded by m_replyMutex

    mutable std::mutex m_pendingMutex;
    std::map<QString, QMap<QNetworkRequest*, QNetworkReply*>> m_pendingReplies; // guarded by m_pendingMutex
};
