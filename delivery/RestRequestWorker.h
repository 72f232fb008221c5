// RestRequestWorker: the worker of every REST connection, and the base of
// the CouchDB worker. It owns the RequestQueue of its kind and one network
// access manager (a LowDelayNetworkAccessManager) that serves every
// connection of the kind; it posts or puts
// each request the queue's dispatcher hands it and classifies every
// finished reply: completed, to be resent, or dropped, keeping the action's
// counters ("Number Of Sent / Failed / Timed Out / Dropped Requests", "Last
// Execution Time").
//
// Outcome of one reply (classifyReply, applied by finishedSlot):
//   no error                      completed           last execution time
//   a retry error (see isRetryError) resent (paced)    failed + 1
//   RemoteHostClosedError before  resent (paced)       failed + 1
//   any byte of an answer
//   OperationCanceledError        completed, dropped   timed out + 1, dropped + 1
//   (the reply timer's abort, shutdown)
//   any other error               completed, dropped   failed + 1, dropped + 1
// The HTTP status decides nothing by itself: Qt reports 4xx and 5xx
// statuses as content and server errors. A connection the server closed
// before it answered (a server that restarts) may or may not have had the
// request read: it is sent again, so delivery is at least once. One whose
// answer had begun keeps the outcome of any other error.
//
// Life cycle: the connection manager creates the worker and its network
// manager without parent, moves both to a thread of its own, may give it
// more network lanes (startNetworkLanes) and, at shutdown, calls endWork()
// and waitForNetworkManager() before it stops the thread and the lanes'
// (stopNetworkLanes), deletes the network manager and then the worker.
//
// Network lanes: the worker itself is lane 0. startNetworkLanes adds lanes
// 1..n-1: each a worker of its own (same class, same slots, same traces)
// on a thread of its own with a network manager of its own, sharing this
// worker's queue. A lane sends, times, handles and deletes its own replies
// and, after a reply, sends the connection's next requests itself, so a
// parallel connection's sockets are served by several threads without a
// hand-over per request. The queue gives each lane its share of a
// connection's slots and records which lane took each attempt (see
// RequestQueue). Lanes are for REST only: the CouchDB worker's HEAD steps
// live on its one thread.
//
// How a request reaches a network manager: processRequest files it into
// the queue on the firing thread (RequestQueue::addRequest). When it can be
// sent at once, the queue hands its connection to a lane (handOffReady,
// queued to the lane's thread; handOffSlot) and the lane sends it with
// sendNext, as it sends a connection's next request after a reply;
// otherwise the dispatcher sends it later (processPostCommandSignal/
// processPutCommandSignal, queued to lane 0). Either way the request ends
// in processPostCommandSlot or processPutCommandSlot on a lane's thread.
//
// Threads: processRequest runs on the threads that execute actions;
// addTask, setStoreAndForward, getRequestCount, the settings and the totals
// on configuration and system-item threads; every slot on the lane's
// thread, which owns the lane's network manager, its replies and
// m_replyBodies; startNetworkLanes, endWork, waitForNetworkManager,
// stopNetworkLanes and destruction on the thread that creates and destroys
// the connection manager. Everything shared lives in the RequestQueue
// under its locks.
#pragma once

#include "delivery/IRequestWorker.h"
#include "delivery/LowDelayNetworkAccessManager.h"
#include "delivery/RequestQueue.h"
#include "platform/Mutex.h"
#include "platform/ThreadAnnotations.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QSslError>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <vector>

class QNetworkAccessManager;
class QThread;

class RestRequestWorker : public QObject, public IRequestWorker, public IHandOffLane {
    Q_OBJECT
public:
    RestRequestWorker();
    // Stops the lanes' threads if stopNetworkLanes was not called.
    ~RestRequestWorker() override;
    RestRequestWorker(const RestRequestWorker&) = delete;
    RestRequestWorker& operator=(const RestRequestWorker&) = delete;

    // Gives the worker `lanes` network lanes in all (1 to
    // RequestQueue::kMaxLanes; the worker is the first), each further one
    // on a started thread named `threadName` with its number ("-1", "-2",
    // ...). Once, before any request is filed; REST only.
    void startNetworkLanes(int lanes, const char* threadName);
    // After endWork and waitForNetworkManager: ends the further lanes'
    // threads (a wait beyond 2000 ms is traced, then waited out) and
    // deletes their network managers and the lanes. Again: nothing.
    void stopNetworkLanes();
    // The lanes in all, this worker included.
    int laneCount() const { return 1 + static_cast<int>(m_lanes.size()); }

    // --- IRequestWorker
    // Files the request into the queue on the caller's thread.
    void processRequest(IRequest* request) override;
    void addTask(const QString& taskId) override;
    // Registers the connection's file with the queue, configures it from
    // the settings (each refusal traced) and opens it; false when it cannot
    // be opened.
    bool setStoreAndForward(const QString& taskId, const StoreAndForwardSettings& settings) override;
    uint32_t getRequestCount(const QString& taskId, RequestCountKind kind) override;
    void removeStoreAndForward() override;

    // --- Settings of the kind's configuration block, after every parse.
    void setSequential(bool sequential) { m_requestQueue.setSequential(sequential); }
    void setMaxQueueSize(uint32_t maxQueueSize) { m_requestQueue.setMaxQueueSize(maxQueueSize); }
    // The proxy of every later operation; applied on the worker's thread
    // (queued), before any request filed after this call is sent.
    void setProxy(const QNetworkProxy& proxy);

    // Queued, buffered and stored requests of every connection.
    uint32_t totalPendingRequests() const;
    // Requests sent whose reply is not yet handled.
    uint32_t totalPendingReplies() const { return m_requestQueue.totalPendingReplies(); }

    RequestQueue& requestQueue() { return m_requestQueue; }
    // Created without parent; moved to the worker's thread with the worker.
    // The connection manager deletes it after the thread has stopped.
    QNetworkAccessManager* networkManager() const { return m_networkManager; }
    void releaseNetworkManager() { m_networkManager = nullptr; }
    // Set by endWork.
    bool isEnding() const { return m_ending.load(); }

    // Shutdown: marks the worker and its lanes ending, stops the queue (its
    // pending replies are aborted on their lanes' threads) and has every
    // lane's thread finish what is left and hand its network manager back
    // to the application's thread (lane 0) or delete it there (the
    // further lanes).
    void endWork();
    // Waits until every lane's network manager was handed back; a wait that
    // runs out (a lane's thread does not answer) is traced and given up.
    void waitForNetworkManager();

    // --- IHandOffLane (any thread): posts handOffSlot to this lane's thread.
    void handOffReady() override;

    // How a finished reply ends; the one decision of this worker and of the
    // CouchDB worker.
    enum class ReplyOutcome {
        Completed, // delivered: the request is done
        Resend,    // sent again after its pause; failed + 1
        TimedOut,  // the reply timer's abort (or shutdown): dropped; timed out + 1
        Failed     // dropped; failed + 1
    };
    static ReplyOutcome classifyReply(const QNetworkReply* reply);
    // The table behind classifyReply: the reply's error, and whether any
    // byte of an answer had arrived when it ended.
    static ReplyOutcome classify(QNetworkReply::NetworkError error, bool answerArrived);
    // Whether any byte of an answer arrived for the reply: our low-delay
    // replies know; for Qt's own, an answer whose head came has a status.
    static bool answerArrived(const QNetworkReply* reply);
    // The errors after which a request is sent again whatever arrived.
    static bool isRetryError(QNetworkReply::NetworkError error);
    // The description errorSlot traces for an error code.
    static const char16_t* ErrorDescription(int code);

Q_SIGNALS:
    void pushNetworkAccessManagerAwaySignal();
    // Queued to the worker's thread by setProxy.
    void proxyChangedSignal();
    // Queued to the lane's thread by handOffReady.
    void handOffReadySignal();

protected:
    // `traceName` names the worker in the traces of its own
    // ("RestRequestWorker", "CouchDbRequestWorker"), `queueThreadName` the
    // dispatcher's thread in the system's tools; both static text.
    RestRequestWorker(const char16_t* traceName, const char* queueThreadName);

protected Q_SLOTS:
    // The queue's send signals (queued from the dispatcher thread).
    virtual void processPostCommandSlot(const QString& taskId, QNetworkRequest* networkRequest,
                                        const QString& payload, IRequestAction* action);
    virtual void processPutCommandSlot(const QString& taskId, QNetworkRequest* networkRequest,
                                       const QString& payload, IRequestAction* action);
    // Once per reply, through replyFinishedSlot: classifies the reply,
    // ends its attempt in the queue (finishReply) and keeps the counters.
    virtual void finishedSlot(QNetworkReply* reply);

protected:
    // False (traced) once the worker is ending: nothing more is sent.
    bool mayStillSend(const QNetworkRequest* networkRequest) const;
    // After post or put: connects the reply, records it with the queue,
    // starts its timer and counts the attempt.
    void trackReply(const QString& taskId, QNetworkRequest* networkRequest, QNetworkReply* reply,
                    IRequestAction* action);
    // The body the reply brought, at most kMaxKeptBodyBytes (the rest was
    // read and discarded as it came); forgets what was kept for it.
    QByteArray takeReplyBody(QNetworkReply* reply);
    // What sslErrorsSlot decides for a reply, with the action whose
    // connection's certificate settings apply (nothing is ignored without
    // one). For replies the queue does not know (the CouchDB worker's
    // revision requests), with the action of the request being sent.
    void checkSslErrors(QNetworkReply* reply, IRequestAction* action, const QList<QSslError>& sslErrors);
    // Hook of the shutdown, on the worker's thread, before the pending
    // replies are finished and the network manager is handed back.
    virtual void endingOnWorkerThread() {}
    // Hook of finishedSlot: true sends the request of a failed reply again
    // although its error is no retry error (counted as a retry). The
    // reply is still open when it is asked.
    virtual bool resendsAfter(QNetworkReply* reply, QNetworkReply::NetworkError error)
    {
        (void)reply;
        (void)error;
        return false;
    }

    // What is kept of a reply's body for the traces; a server that sends an
    // endless body costs no more memory than this per reply.
    static constexpr int kMaxKeptBodyBytes = 64 * 1024;

private Q_SLOTS:
    // The network manager's finished(): finishedSlot, then the
    // connection's next requests (sendNext).
    void replyFinishedSlot(QNetworkReply* reply);
    // A handled reply is deleted from the event loop, outside its own
    // signals: the replies of one pass of the loop wait in
    // m_retiredReplies and go together, by one posted call.
    void retireReply(QNetworkReply* reply);
    void deleteRetiredReplies();
    // The queue's hand-off (handOffReady, queued from the firing threads):
    // sendNext for every connection handed to this lane.
    void handOffSlot();
    void pushNetworkAccessManagerAwaySlot();
    void errorSlot(QNetworkReply::NetworkError code);
    void sslErrorsSlot(const QList<QSslError>& sslErrors);
    void readyReadSlot();
    // Puts the proxy last given to setProxy on the network manager.
    void applyProxySlot();

private:
    // A further lane of `primary`, numbered `lane`, sharing its queue.
    RestRequestWorker(RestRequestWorker& primary, int lane);
    // The connections every lane makes to itself and its network manager.
    void connectLaneSignals();
    // What the queue hands requests to: this lane, and with `all` the
    // further lanes too.
    std::vector<IHandOffLane*> handOffLanes(bool all);
    // After a reply of the connection ended, or when the queue handed the
    // connection over (unless the queue stops): moves queued and stored
    // requests on and sends what may go now, up to this lane's share.
    void sendNext(const QString& taskId);
    // Waits until `deadline` for this lane's network manager to be handed
    // back; whether it was.
    bool waitForOwnManager(std::chrono::steady_clock::time_point deadline);

    const char16_t* m_traceName;
    LowDelayNetworkAccessManager* m_networkManager; // owned until handed back; see networkManager()
    // The queue: owned by lane 0 (null in the further lanes), shared by
    // every lane through m_requestQueue.
    const std::unique_ptr<RequestQueue> m_ownQueue;
    RequestQueue& m_requestQueue;
    const int m_lane = 0; // this lane's number
    // Lane 0 only: the further lanes and their threads, index i for lane
    // i + 1. Made by startNetworkLanes and emptied by stopNetworkLanes, both
    // on the owner's thread; not changed while requests flow, so read
    // without a lock by setProxy, endWork and waitForNetworkManager.
    std::vector<std::unique_ptr<RestRequestWorker>> m_lanes;
    std::vector<std::unique_ptr<QThread>> m_laneThreads;
    std::atomic<bool> m_ending{false};
    QHash<QNetworkReply*, QByteArray> m_replyBodies; // worker's thread only
    // Handled replies (children of m_networkManager) waiting for
    // deleteRetiredReplies, which is posted when the first comes; each
    // once. Worker's thread only.
    QList<QPointer<QNetworkReply>> m_retiredReplies;
    Mutex m_proxyMutex;
    QNetworkProxy m_proxy OCT_GUARDED_BY(m_proxyMutex) = QNetworkProxy(QNetworkProxy::NoProxy); // the latest setProxy
    Mutex m_managerMutex;
    std::condition_variable m_managerReleased; // signalled when m_managerInUse is cleared
    bool m_managerInUse OCT_GUARDED_BY(m_managerMutex) = true; // cleared on the worker's thread
};
