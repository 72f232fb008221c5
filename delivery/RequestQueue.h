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
//      the queue how the reply ended (the worker operations below). A
//      worker that takes the direct hand-off (setHandOff) picks a new
//      request itself instead (see below).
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
// Replies belong to the network managers of the worker's lanes; the queue
// keeps their addresses only. The replies' time-outs are deadlines served
// by one timer of the queue per lane, made on the lane's thread and used
// there only.
//
// Threads: producers (the threads that execute actions) call addRequest;
// the dispatcher runs run(); the threads of the worker's lanes call the
// worker operations (each for the attempts of its lane); configuration and
// system-item threads call the registration and count operations. Lock
// order: m_queueMutex before m_bufferMutex, and
// m_queueMutex before the store-and-forward lock. m_bufferMutex guards the
// buffer, the sending attempts, the pending replies and the reply deadlines
// together, so that ending a reply takes it once. No lock is held while a
// signal is emitted, except the leaf m_handOffMutex around a lane's
// handOffReady, which only posts: setHandOffLanes thus returns only after
// every call to a lane it drops was made.
//
// The worker's fast path: the worker ends a reply with finishReply (one
// hold of m_bufferMutex, no scan), then advance() moves queued and stored
// requests on and hands the worker the connection's next requests at once
// (takeNextToSend), so a reply does not travel to the dispatcher and back.
// The dispatcher is woken only while it sleeps and only when it has work:
// a request entered the buffer (and no hand-off took it), a connection was
// registered, a resend waits for its time, or the queue stops.
//
// The direct hand-off: a request that addRequest moves straight into the
// buffer of a registered connection can be sent at once (the buffer had
// room, so a slot is free, and nothing older of the connection waits in
// the queue or the file). With the hand-off on, the producer then hands
// the connection to one of the worker's network lanes (IHandOffLane: told
// only when no hand-off waits for that lane already) instead of waking the
// dispatcher; the lane sends what the connection may send now as after a
// reply (advance, takeNextToSend), so the pick, its order and its traces
// are those of the dispatcher. The request stays in the buffer throughout:
// only the connection's id travels. Stored requests, resends, connections
// registered late and everything after stop() stay with the dispatcher,
// whose send signals go to lane 0.
//
// Network lanes: a worker may send from several threads, each with its
// own network manager (a lane, numbered from 0). Every sending attempt
// records the lane that took it; a reply is handled, timed and aborted on
// its lane's thread. In parallel mode a lane takes at most its share of a
// connection's slots (the slots divided among the lanes, rounded up), so
// that the lanes keep the connection's sockets busy together; a hand-off
// goes to the lane with the fewest of the connection's attempts (the
// lowest number among equals, so that a connection that sends now and
// then keeps to lane 0), and a lane that holds its share while the
// connection has free slots passes what may go on to the others. A
// sequential connection is handed to lane 0 and its one attempt stays with
// the lane that sent it. With
// several lanes in parallel mode the dispatcher's pass hands a connection
// that has something to send to the lanes instead of sending itself
// (stored requests, resends, connections registered late), so those too
// are spread by the shares.
#pragma once

#include "delivery/IRequest.h"
#include "platform/Mutex.h"
#include "platform/ThreadAnnotations.h"

#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QThread>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

class IRequestAction;
class QNetworkReply;
class QNetworkRequest;
class QTimer;
class RequestSafTask;

// One network lane of a worker as the direct hand-off sees it.
class IHandOffLane {
public:
    // A connection was handed to this lane: have the lane's thread call
    // RequestQueue::takeHandOffs with the lane's number. Called on a
    // producer's or the dispatcher's thread with the queue's hand-off lock
    // held, once until that call; must only post (queued) and take no
    // lock of the queue.
    virtual void handOffReady() = 0;

protected:
    ~IHandOffLane() = default;
};

class RequestQueue : public QThread {
    Q_OBJECT
public:
    static constexpr uint32_t kDefaultMaxQueueSize = 10000;
    static constexpr uint32_t kParallelPendingReplies = 6;
    // The most network lanes a worker may hand requests to.
    static constexpr int kMaxLanes = 8;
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

    // --- Worker operations (the thread of the lane of the attempt or reply)

    // The reply of a request whose send signal was emitted (or that
    // takeNextToSend gave), sent by `lane` on its thread, in one hold of
    // m_bufferMutex: records it as the attempt's reply, remembers its
    // action and sets its time-out deadline (the connection's time-out
    // from now; none for 0). A reply still running at its deadline is
    // aborted on this thread. One timer per lane serves every deadline of
    // the lane's replies; it runs while some reply of the lane has one. An
    // attempt the stop dropped before its reply came is recorded again, as
    // the lane's.
    void startReply(const QString& taskId, QNetworkRequest* networkRequest, QNetworkReply* reply,
                    IRequestAction* action, int lane);
    // Stops the lane's deadline timer (the lane's thread, at its end: the
    // timer is then idle when the queue is destroyed on another thread).
    void stopReplyDeadlines(int lane = 0);
    // Ends the reply's deadline and returns (and forgets) its action; null
    // if none.
    IRequestAction* takeReplyAction(QNetworkReply* reply);
    // The reply's action, null if none; nothing is forgotten.
    IRequestAction* replyAction(QNetworkReply* reply);
    QNetworkRequest* findRequestOfReply(QNetworkReply* reply);
    // The task id whose pending replies hold networkRequest; empty if none.
    QString findTaskOfRequest(QNetworkRequest* networkRequest);
    // The connection and network request of a pending reply, found by the
    // reply's address; false (nothing set) for a reply the queue does not
    // hold.
    bool findAttemptOfReply(QNetworkReply* reply, QString* taskId, QNetworkRequest** networkRequest);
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
    // Every reply of the lane's attempts on every registered connection,
    // nulls included.
    QList<QNetworkReply*> takeAllPendingReplies(int lane = 0);

    // What a finished reply leaves of its attempt.
    struct EndedReply {
        QString taskId;                           // empty for a reply the queue did not hold
        QNetworkRequest* networkRequest = nullptr;
        IRequestAction* action = nullptr;         // the action startReply remembered
    };
    // Ends a reply in one call, under one hold of m_bufferMutex: forgets
    // the pending reply, ends its deadline, and either marks the
    // request for resend (`resend`) or completes it (out of the buffer,
    // destroyed after the lock). What removePendingReply, takeReplyAction
    // and markForResend or completeRequest do together.
    EndedReply finishReply(QNetworkReply* reply, bool resend);

    // A request the worker sends itself (takeNextToSend): the pointers stay
    // valid until the worker ends the attempt's reply.
    struct Dispatch {
        QNetworkRequest* networkRequest = nullptr;
        QString payload;
        IRequestAction* action = nullptr;
        int operation = 0; // QNetworkAccessManager::Operation: 3 PUT, 4 POST
        // takeNextToSend: whether the lane may take another of the
        // connection's requests now (a slot of the connection and of the
        // lane's share is left); false spares the call that would say no.
        bool mayTakeMore = false;
        // The totals the pick's traces give: buffered and pending replies
        // of every connection after the pick, without its own attempt.
        int bufferedTotal = 0;
        int pendingTotal = 0;
    };
    // After a reply of the connection was ended (unless the queue stops):
    // moves queued and stored requests on, as moveRequestsToBuffer and
    // fillQueueFromStoreAndForward do, without waking the dispatcher for
    // them: the worker then takes the connection's next requests with
    // takeNextToSend.
    void advance(const QString& taskId);
    // The connection's next request to send, picked and traced as the
    // dispatcher's pass picks it (one connection, the mode's slots) and
    // recorded as pending, taken by `lane`; false when none may go now or
    // the lane holds its share of the slots already. A request left
    // waiting for its resend time wakes the dispatcher, which keeps the
    // time. Registered connections only.
    bool takeNextToSend(const QString& taskId, Dispatch* dispatch, int lane = 0);

    // Ends the dispatcher: pending replies are aborted on their own thread.
    // No hand-off is made afterwards.
    void stop();

    // --- The direct hand-off (see the top of this file)

    // The worker's lanes, lane i at index i (at most kMaxLanes; the
    // objects outlive the hand-off): each sends for every connection
    // takeHandOffs gives it. Empty (the default): every request goes
    // through the dispatcher. A lane left out by a later call takes
    // nothing new (takeNextToSend) and passes what may go on to the
    // others. Any thread.
    void setHandOffLanes(const std::vector<IHandOffLane*>& lanes);
    // The connections handed to the lane since its last call, each once,
    // in the order they were handed over. The lane's thread.
    QList<QString> takeHandOffs(int lane = 0);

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
                                  IRequestAction* action);
    void processPutCommandSignal(const QString& taskId, QNetworkRequest* networkRequest, const QString& payload,
                                 IRequestAction* action);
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
    // A sending attempt: its reply (null until startReply) and the
    // lane that took it.
    struct PendingAttempt {
        QNetworkReply* reply = nullptr;
        int lane = 0;
    };
    // Where a pending reply belongs: its connection, network request and lane.
    struct ReplyAttempt {
        QString taskId;
        QNetworkRequest* networkRequest = nullptr;
        int lane = 0;
    };
    // The action and the time-out deadline of a reply (startReply).
    struct ReplyTimer {
        IRequestAction* action = nullptr;
        uint64_t serial = 0;    // its entry in m_replyDeadlines[lane]; 0: no deadline
        uint32_t timeoutMs = 0; // the key of that entry's list
        int lane = 0;
    };
    // A reply's deadline. The entry is current while the reply's ReplyTimer
    // holds the same serial; entries of ended replies are dropped when they
    // reach the front or when they outnumber the current ones.
    struct ReplyDeadline {
        std::chrono::steady_clock::time_point due;
        QNetworkReply* reply = nullptr;
        uint64_t serial = 0;
    };
    struct DeadlineList {
        std::deque<ReplyDeadline> entries; // by due time (one time-out per list)
        size_t current = 0;                // entries still current
    };
    bool deadlineCurrentLocked(const ReplyDeadline& entry) const OCT_REQUIRES(m_bufferMutex);
    // Forgets the deadline of an ending reply's entry.
    void endDeadlineLocked(const ReplyTimer& timed) OCT_REQUIRES(m_bufferMutex);
    // Drops the list's ended entries from its front, and all of them once
    // they outnumber its current ones.
    void pruneDeadlineListLocked(DeadlineList& list) OCT_REQUIRES(m_bufferMutex);
    // Drops the lane's ended entries from the front (and all of them once
    // they outnumber the current ones); the earliest current due time of
    // the lane, or max().
    std::chrono::steady_clock::time_point pruneDeadlinesLocked(int lane) OCT_REQUIRES(m_bufferMutex);
    // The lane's deadline timer's slot: aborts the lane's replies that are
    // due and arms the timer for the lane's next deadline.
    void replyDeadlinesDue(int lane);
    // Starts (or moves) the lane's deadline timer to `due`; stops it for max().
    void armDeadlineTimer(int lane, std::chrono::steady_clock::time_point due);

    // The file of a connection with store-and-forward, or null.
    RequestSafTask* storeOfLocked(const QString& taskId) const OCT_REQUIRES(m_queueMutex);
    // maxQueueSize less the connection's requests in flight (0 when they
    // exceed it).
    size_t roomLocked(const QString& taskId) const OCT_REQUIRES(m_queueMutex);
    // The queue is full when it holds roomLocked() requests.
    bool queueFullLocked(const QString& taskId) const OCT_REQUIRES(m_queueMutex);
    // Moves up to `room` stored requests into the queue.
    void fillFromStoreLocked(const QString& taskId, RequestSafTask* store) OCT_REQUIRES(m_queueMutex);
    // Drops the n oldest requests that are not in flight (buffer first).
    void removeRequests(const QString& taskId, size_t n);
    // Moves queued requests into the buffer; true when any moved. Then
    // `registered` (when given) tells whether the connection was registered.
    bool moveToBuffer(const QString& taskId, bool* registered = nullptr);
    // Hands the connection to a lane of the worker; false (nothing done)
    // when the hand-off is off or the queue stops.
    bool handOff(const QString& taskId);
    // The lane a hand-off of the connection goes to (see the top of this
    // file), of `lanes` lanes.
    int laneForHandOffLocked(const QString& taskId, int lanes) OCT_REQUIRES(m_bufferMutex);
    // Adds the connection to the lane's hand-offs and tells the lane when
    // its list was empty; false when the lane is not (any longer) one of
    // m_handOffLanes.
    bool handToLaneLocked(int lane, const QString& taskId) OCT_REQUIRES(m_handOffMutex);
    // A lane's share of a connection's `limit` slots among `lanes`.
    static int laneShare(int limit, int lanes);
    // The connection's attempts that the lane took.
    int laneAttemptsLocked(const QString& taskId, int lane) const OCT_REQUIRES(m_bufferMutex);
    // Reads stored requests back into the queue; true when any came.
    bool fillFromStore(const QString& taskId);
    // Starts another pass: sets the wake-up and, only while the dispatcher
    // sleeps, signals it.
    void wakeDispatcher();
    struct PassResult {
        bool sentAny = false;                              // another pass may send more
        Clock::time_point nextDue = Clock::time_point::max(); // the earliest resend due
    };
    // One pass over the registered connections: at most one request each.
    PassResult runPass(int limit);
    // Sends the connection's pick, if any; true when it sent one.
    bool sendRequestsFromRequestBuffer(const QString& taskId, int slots, Clock::time_point* nextDue);
    // With several lanes in parallel mode the dispatcher picks nothing
    // itself: when the connection has a request that may go (new, or a
    // resend that is due) and a free slot, it hands the connection to every
    // lane below its share, which pick as after a reply. Sets `nextDue`
    // for resends that wait, as a pass does.
    void handOffToLanes(const QString& taskId, int limit, int lanes, Clock::time_point* nextDue);
    // Picks, traces and records as pending the connection's next request;
    // false when none may go now.
    bool takeLocked(const QString& taskId, int slots, Dispatch* dispatch, Clock::time_point* nextDue, int lane)
        OCT_REQUIRES(m_bufferMutex);
    bool pickLocked(const QString& taskId, int slots, Dispatch* pick, Clock::time_point* nextDue)
        OCT_REQUIRES(m_bufferMutex);
    // The request pickLocked would take (new, or a resend that is due),
    // null when none; sets `nextDue` for the resends it passes. Changes
    // nothing.
    IRequest* findPickLocked(const QString& taskId, int slots, Clock::time_point* nextDue) const
        OCT_REQUIRES(m_bufferMutex);
    // Traces a pick as sendRequestsFromRequestBuffer does.
    void tracePick(const Dispatch& pick);
    // addRequest's closing trace: where the connection's requests are.
    void traceFiled(const QString& taskId);
    void markForResendLocked(const QString& taskId, QNetworkRequest* networkRequest) OCT_REQUIRES(m_bufferMutex);
    // Takes the request out of the buffer; null when it is not there.
    std::unique_ptr<IRequest> completeLocked(const QString& taskId, QNetworkRequest* networkRequest)
        OCT_REQUIRES(m_bufferMutex);
    void removePendingLocked(const QString& taskId, QNetworkRequest* networkRequest) OCT_REQUIRES(m_bufferMutex);
    uint32_t pendingCountLocked(const QString& taskId) const OCT_REQUIRES(m_bufferMutex);
    uint32_t totalPendingLocked() const OCT_REQUIRES(m_bufferMutex);
    void abortManagerPendingRequestsAndReplies();
    static void dropRequest(std::unique_ptr<IRequest> request);

    std::atomic<bool> m_stopRequested{false};
    std::atomic<uint32_t> m_maxQueueSize{kDefaultMaxQueueSize};
    std::atomic<uint32_t> m_maxPendingReplies{kParallelPendingReplies};
    std::atomic<bool> m_sequential{false};
    std::atomic<uint32_t> m_resendDelayMs;
    std::atomic<uint32_t> m_maxResendDelayMs;
    // The wake-up protocol without a lock on the way in: a waker sets
    // m_wakePending and then reads m_dispatcherSleeping; the dispatcher
    // sets m_dispatcherSleeping (holding m_bufferMutex) and then reads
    // m_wakePending before it waits. With sequentially consistent order at
    // least one of the two sees the other's store, so no wake-up is lost;
    // a waker that sees the dispatcher asleep signals it under
    // m_bufferMutex, which the dispatcher holds until it waits.
    std::atomic<bool> m_wakePending{false};
    std::atomic<bool> m_dispatcherSleeping{false};
    // m_handOffLanes.size(), read without its lock: 0 while the hand-off
    // is off.
    std::atomic<int> m_handOffLaneCount{0};

    // The lanes and the connections handed to each and not yet taken; a
    // leaf lock (nothing else is taken while it is held).
    Mutex m_handOffMutex;
    std::vector<IHandOffLane*> m_handOffLanes OCT_GUARDED_BY(m_handOffMutex);
    std::array<QList<QString>, kMaxLanes> m_handOffs OCT_GUARDED_BY(m_handOffMutex);

    mutable Mutex m_queueMutex OCT_ACQUIRED_BEFORE(m_bufferMutex);
    QList<QString> m_storeAndForwardTaskIds OCT_GUARDED_BY(m_queueMutex);
    QHash<QString, PackingSetting> m_packingSettings OCT_GUARDED_BY(m_queueMutex);
    std::map<QString, RequestFifo> m_requestQueues OCT_GUARDED_BY(m_queueMutex);

    mutable Mutex m_bufferMutex;
    std::condition_variable m_wakeCondition; // waits with m_bufferMutex
    QSet<QString> m_taskIds OCT_GUARDED_BY(m_bufferMutex);
    std::map<QString, RequestFifo> m_requestBuffers OCT_GUARDED_BY(m_bufferMutex);
    std::map<QString, QHash<QNetworkRequest*, SentEntry>> m_sentRequests OCT_GUARDED_BY(m_bufferMutex);
    std::map<QString, QMap<QNetworkRequest*, PendingAttempt>> m_pendingReplies OCT_GUARDED_BY(m_bufferMutex);
    // Every non-null reply of m_pendingReplies, by its address.
    std::unordered_map<QNetworkReply*, ReplyAttempt> m_replyAttempts OCT_GUARDED_BY(m_bufferMutex);
    std::unordered_map<QNetworkReply*, ReplyTimer> m_replyTimers OCT_GUARDED_BY(m_bufferMutex);
    // The deadlines of the running replies per lane, one list per time-out
    // value.
    std::array<std::map<uint32_t, DeadlineList>, kMaxLanes> m_replyDeadlines OCT_GUARDED_BY(m_bufferMutex);
    uint64_t m_lastDeadlineSerial OCT_GUARDED_BY(m_bufferMutex) = 0;
    // A lane's deadline timer: made on the thread of the lane's replies at
    // their first deadline and used on that thread only; it runs while a
    // list of the lane's m_replyDeadlines holds a current deadline.
    // armedDue is its due time.
    struct LaneTimer {
        std::unique_ptr<QTimer> timer;
        std::chrono::steady_clock::time_point armedDue;
    };
    std::array<LaneTimer, kMaxLanes> m_deadlineTimers;
};
