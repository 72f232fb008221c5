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
// manager without parent, moves both to a thread of its own and, at
// shutdown, calls endWork() and waitForNetworkManager() before it stops the
// thread, deletes the network manager and then the worker.
//
// How a request reaches the network manager: processRequest files it into
// the queue on the firing thread (RequestQueue::addRequest). When it can be
// sent at once, the queue hands its connection to this worker
// (handOffSignal, queued to the worker's thread; handOffSlot) and the
// worker sends it with sendNext, as it sends a connection's next request
// after a reply; otherwise the dispatcher sends it later
// (processPostCommandSignal/processPutCommandSignal, queued). Either way
// the request ends in processPostCommandSlot or processPutCommandSlot on
// the worker's thread.
//
// Threads: processRequest runs on the threads that execute actions;
// addTask, setStoreAndForward, getRequestCount, the settings and the totals
// on configuration and system-item threads; every slot on the worker's
// thread, which owns the network manager, its replies and m_replyBodies;
// endWork, waitForNetworkManager and destruction on the thread that
// destroys the connection manager. Everything shared lives in the
// RequestQueue under its locks.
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
#include <condition_variable>

class QNetworkAccessManager;

class RestRequestWorker : public QObject, public IRequestWorker {
    Q_OBJECT
public:
    RestRequestWorker();
    ~RestRequestWorker() override;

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

    // Shutdown: marks the worker ending, stops the queue (its pending
    // replies are aborted on this worker's thread) and has the worker's
    // thread finish what is left and hand the network manager back to the
    // application's thread.
    void endWork();
    // Waits until the network manager was handed back; a wait that runs out
    // (the worker's thread does not answer) is traced and given up.
    void waitForNetworkManager();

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
    // The queue's handOffSignal (queued from the firing threads): sendNext
    // for every connection handed over.
    void handOffSlot();
    void pushNetworkAccessManagerAwaySlot();
    void errorSlot(QNetworkReply::NetworkError code);
    void sslErrorsSlot(const QList<QSslError>& sslErrors);
    void readyReadSlot();
    // Puts the proxy last given to setProxy on the network manager.
    void applyProxySlot();

private:
    // After a reply of the connection ended, or when the queue handed the
    // connection over (unless the queue stops): moves queued and stored
    // requests on and sends what may go now.
    void sendNext(const QString& taskId);

    const char16_t* m_traceName;
    LowDelayNetworkAccessManager* m_networkManager; // owned until handed back; see networkManager()
    RequestQueue m_requestQueue;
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
