#include "delivery/RestRequestWorker.h"

#include "delivery/IRequestAction.h"
#include "delivery/IRequestConnection.h"
#include "delivery/LowDelayHttpReply.h"
#include "delivery/LowDelayNetworkAccessManager.h"
#include "delivery/RequestSafTask.h"
#include "frame/HostCallbacks.h"
#include "frame/TraceText.h"
#include "platform/WinTime.h"
#include "runtime/HGCmnConvert.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <utility>

namespace {

// How long the destroyer waits for the worker's thread to hand the network
// manager back before it gives up (and says so).
constexpr qint64 kNetworkManagerWaitMs = 5000;
// How long stopNetworkLanes waits for a lane's thread before it says so.
constexpr unsigned long kLaneThreadWaitMs = 2000;

// The reply's HTTP status; 0 when it has none.
int statusOf(const QNetworkReply* reply)
{
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    return status.isValid() ? status.toInt() : 0;
}

// The reported errors a connection with its certificate check switched off
// lets pass: a host-name mismatch, a self-signed or an expired certificate.
QList<QSslError> ignorableWithoutCheck(const QList<QSslError>& errors)
{
    QList<QSslError> ignorable;
    for (const QSslError& error : errors) {
        switch (error.error()) {
        case QSslError::HostNameMismatch:
        case QSslError::SelfSignedCertificate:
        case QSslError::CertificateExpired:
            ignorable.append(error);
            break;
        default:
            break;
        }
    }
    return ignorable;
}

} // namespace

RestRequestWorker::RestRequestWorker() : RestRequestWorker(u"RestRequestWorker", "oct-rest-queue") {}

RestRequestWorker::RestRequestWorker(const char16_t* traceName, const char* queueThreadName)
    : m_traceName(traceName),
      m_networkManager(new LowDelayNetworkAccessManager()),
      m_ownQueue(std::make_unique<RequestQueue>()),
      m_requestQueue(*m_ownQueue)
{
    // The dispatcher's thread name in the system's tools.
    m_requestQueue.setObjectName(QString::fromLatin1(queueThreadName));
    connectLaneSignals();
    // From the dispatcher thread: queued. The slots are virtual; the
    // CouchDB worker replaces them.
    connect(&m_requestQueue, &RequestQueue::processPostCommandSignal, this, &RestRequestWorker::processPostCommandSlot,
            Qt::QueuedConnection);
    connect(&m_requestQueue, &RequestQueue::processPutCommandSignal, this, &RestRequestWorker::processPutCommandSlot,
            Qt::QueuedConnection);
    // Requests that may go at once come by handOffReady, without the
    // dispatcher's thread.
    m_requestQueue.setHandOffLanes({this});
}

RestRequestWorker::RestRequestWorker(RestRequestWorker& primary, int lane)
    : m_traceName(primary.m_traceName),
      m_networkManager(new LowDelayNetworkAccessManager()),
      m_requestQueue(primary.m_requestQueue),
      m_lane(lane)
{
    connectLaneSignals();
}

void RestRequestWorker::connectLaneSignals()
{
    // The manager and the lane share the lane's thread: direct calls.
    connect(m_networkManager, &QNetworkAccessManager::finished, this, &RestRequestWorker::replyFinishedSlot);
    // From the firing threads: queued.
    connect(this, &RestRequestWorker::handOffReadySignal, this, &RestRequestWorker::handOffSlot,
            Qt::QueuedConnection);
    connect(this, &RestRequestWorker::pushNetworkAccessManagerAwaySignal, this,
            &RestRequestWorker::pushNetworkAccessManagerAwaySlot, Qt::QueuedConnection);
    connect(this, &RestRequestWorker::proxyChangedSignal, this, &RestRequestWorker::applyProxySlot,
            Qt::QueuedConnection);
}

RestRequestWorker::~RestRequestWorker()
{
    if (m_ownQueue) {
        stopNetworkLanes();
        m_requestQueue.setHandOffLanes({});
        disconnect(&m_requestQueue, nullptr, this, nullptr);
        removeStoreAndForward();
        HostTrace(0, 3, u"RestRequestWorker: destructed!");
    }
    // A network manager that was never handed back (the thread did not
    // answer) still belongs to this worker, and so do the replies it
    // still has (m_retiredReplies is left alone: it is the worker
    // thread's, and its pointers follow the replies' deletion).
    delete m_networkManager;
    // The queue goes next (lane 0): it stops its dispatcher and destroys
    // the requests it still holds.
}

void RestRequestWorker::startNetworkLanes(int lanes, const char* threadName)
{
    if (!m_ownQueue || !m_lanes.empty())
        return;
    const int count = std::clamp(lanes, 1, RequestQueue::kMaxLanes);
    for (int lane = 1; lane < count; ++lane) {
        auto worker = std::unique_ptr<RestRequestWorker>(new RestRequestWorker(*this, lane));
        auto thread = std::make_unique<QThread>();
        thread->setObjectName(QStringLiteral("%1-%2").arg(QString::fromLatin1(threadName)).arg(lane));
        thread->start(QThread::InheritPriority);
        worker->moveToThread(thread.get());
        worker->m_networkManager->moveToThread(thread.get());
        m_lanes.push_back(std::move(worker));
        m_laneThreads.push_back(std::move(thread));
    }
    m_requestQueue.setHandOffLanes(handOffLanes(true));
}

std::vector<IHandOffLane*> RestRequestWorker::handOffLanes(bool all)
{
    std::vector<IHandOffLane*> lanes{this};
    if (all)
        for (const std::unique_ptr<RestRequestWorker>& lane : m_lanes)
            lanes.push_back(lane.get());
    return lanes;
}

void RestRequestWorker::stopNetworkLanes()
{
    if (m_lanes.empty())
        return;
    m_requestQueue.setHandOffLanes(handOffLanes(false));
    for (size_t i = 0; i < m_laneThreads.size(); ++i) {
        QThread* thread = m_laneThreads[i].get();
        thread->quit();
        if (!thread->wait(kLaneThreadWaitMs)) {
            // Deleting a running thread (and what runs on it) is no option.
            HostTraceF(0, 0, u"%s: the thread of network lane %d did not end within %lu ms; waiting on", m_traceName,
                       static_cast<int>(i + 1), static_cast<uint32_t>(kLaneThreadWaitMs));
            thread->wait();
        }
    }
    // A lane's network manager went on its thread
    // (pushNetworkAccessManagerAwaySlot); one still here (its thread did
    // not answer) goes first: its replies are connected to the lane.
    for (const std::unique_ptr<RestRequestWorker>& lane : m_lanes) {
        delete lane->m_networkManager;
        lane->m_networkManager = nullptr;
    }
    m_lanes.clear();
    m_laneThreads.clear();
}

void RestRequestWorker::handOffReady()
{
    Q_EMIT handOffReadySignal();
}

// --- IRequestWorker -------------------------------------------------------------------

void RestRequestWorker::processRequest(IRequest* request)
{
    m_requestQueue.addRequest(request);
}

void RestRequestWorker::addTask(const QString& taskId)
{
    m_requestQueue.addTask(taskId);
}

bool RestRequestWorker::setStoreAndForward(const QString& taskId, const StoreAndForwardSettings& settings)
{
    m_requestQueue.registerStoreAndForward(taskId, settings.packDataChanges, settings.maxPackedChanges);
    RequestSafTask* store = RequestSafTask::instance(taskId);
    store->configure(settings);
    if (!store->init())
        return false;
    m_requestQueue.takeUpStoredRequests(taskId); // what an earlier run left, when kept
    return true;
}

uint32_t RestRequestWorker::getRequestCount(const QString& taskId, RequestCountKind kind)
{
    switch (kind) {
    case RequestCountKind::TotalPending:
        return m_requestQueue.queueSize(taskId) + m_requestQueue.bufferSize(taskId) +
               m_requestQueue.storedCount(taskId);
    case RequestCountKind::StoreAndForwardPending:
        return m_requestQueue.storedCount(taskId);
    case RequestCountKind::QueuePending:
        return m_requestQueue.queueSize(taskId) + m_requestQueue.bufferSize(taskId);
    case RequestCountKind::PendingReplies:
        return m_requestQueue.pendingReplyCount(taskId);
    }
    return 0;
}

void RestRequestWorker::removeStoreAndForward()
{
    m_requestQueue.removeStoreAndForward();
}

uint32_t RestRequestWorker::totalPendingRequests() const
{
    return m_requestQueue.totalQueueSize() + m_requestQueue.totalBufferSize() + m_requestQueue.totalStoredCount();
}

void RestRequestWorker::setProxy(const QNetworkProxy& proxy)
{
    for (const std::unique_ptr<RestRequestWorker>& lane : m_lanes)
        lane->setProxy(proxy);
    // Through a proxy the requests go through Qt's own HTTP code, which
    // has threads of its own: lane 0 serves them all, as before there were
    // lanes, and the further lanes only end what they have in flight.
    if (!m_lanes.empty())
        m_requestQueue.setHandOffLanes(handOffLanes(proxy.type() == QNetworkProxy::NoProxy));
    {
        MutexLocker lock(&m_proxyMutex);
        m_proxy = proxy;
    }
    // The network manager belongs to the worker's thread. A request filed
    // after this call is sent by an event posted after this one.
    Q_EMIT proxyChangedSignal();
}

void RestRequestWorker::applyProxySlot()
{
    QNetworkProxy proxy;
    {
        MutexLocker lock(&m_proxyMutex);
        proxy = m_proxy;
    }
    if (!m_networkManager || isEnding())
        return;
    if (m_networkManager->proxy() == proxy)
        return;
    m_networkManager->setProxy(proxy);
    if (proxy.type() != QNetworkProxy::NoProxy)
        HostTraceF(0, 3, u"%s: proxy %s:%lu.", m_traceName, Utf16Of(proxy.hostName()),
                   static_cast<uint32_t>(proxy.port()));
}

// --- Sending ----------------------------------------------------------------------

void RestRequestWorker::processPostCommandSlot(const QString& taskId, QNetworkRequest* networkRequest,
                                               const QString& payload, IRequestAction* action)
{
    if (!mayStillSend(networkRequest))
        return;
    QNetworkReply* reply =
        m_networkManager->send(QNetworkAccessManager::PostOperation, *networkRequest, payload.toUtf8());
    trackReply(taskId, networkRequest, reply, action);
    HostTraceF(0, 3, u"processPostCommandSlot [0x%08x,0x%08x] command: %s", TraceAddress(networkRequest),
               TraceAddress(reply), Utf16Of(payload));
}

void RestRequestWorker::processPutCommandSlot(const QString& taskId, QNetworkRequest* networkRequest,
                                              const QString& payload, IRequestAction* action)
{
    if (!mayStillSend(networkRequest))
        return;
    QNetworkReply* reply =
        m_networkManager->send(QNetworkAccessManager::PutOperation, *networkRequest, payload.toUtf8());
    trackReply(taskId, networkRequest, reply, action);
    HostTraceF(0, 3, u"processPutCommandSlot [0x%08x,0x%08x] command: %s", TraceAddress(networkRequest),
               TraceAddress(reply), Utf16Of(payload));
}

bool RestRequestWorker::mayStillSend(const QNetworkRequest* networkRequest) const
{
    // A send signal the dispatcher emitted just before it stopped may come
    // after the network manager was handed back; the request stays where
    // it is and goes with the queue.
    if (!isEnding() && m_networkManager)
        return true;
    HostTraceF(0, 3, u"%s: request [0x%08x] not sent, the worker is ending.", m_traceName,
               TraceAddress(networkRequest));
    return false;
}

void RestRequestWorker::trackReply(const QString& taskId, QNetworkRequest* networkRequest, QNetworkReply* reply,
                                   IRequestAction* action)
{
    connect(reply, &QNetworkReply::errorOccurred, this, &RestRequestWorker::errorSlot);
    connect(reply, &QNetworkReply::sslErrors, this, &RestRequestWorker::sslErrorsSlot);
    connect(reply, &QNetworkReply::readyRead, this, &RestRequestWorker::readyReadSlot);
    m_requestQueue.startReply(taskId, networkRequest, reply, action, m_lane);
    if (action)
        action->countSent();
}

void RestRequestWorker::readyReadSlot()
{
    auto* reply = qobject_cast<QNetworkReply*>(sender());
    if (!reply)
        return;
    QByteArray& kept = m_replyBodies[reply];
    // What is there, up to the room left: read(n) makes an array of n
    // bytes first, whatever it then finds.
    const qint64 room = qMin<qint64>(kMaxKeptBodyBytes - kept.size(), reply->bytesAvailable());
    if (room > 0)
        kept.append(reply->read(room));
    // Whatever is beyond the kept part is read and dropped, so that the
    // reply's own buffer does not grow either.
    while (reply->bytesAvailable() > 0) {
        if (reply->skip(reply->bytesAvailable()) <= 0)
            break;
    }
}

QByteArray RestRequestWorker::takeReplyBody(QNetworkReply* reply)
{
    QByteArray body = m_replyBodies.take(reply);
    // An aborted reply is closed already: nothing more to read.
    if (!reply->isOpen())
        return body;
    const qint64 room = qMin<qint64>(kMaxKeptBodyBytes - body.size(), reply->bytesAvailable());
    if (room > 0)
        body.append(reply->read(room));
    return body;
}

// --- Replies ----------------------------------------------------------------------

bool RestRequestWorker::isRetryError(QNetworkReply::NetworkError error)
{
    switch (error) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::ContentNotFoundError:
    case QNetworkReply::ContentReSendError:
    case QNetworkReply::UnknownNetworkError:
    case QNetworkReply::UnknownProxyError:
    case QNetworkReply::TimeoutError:
        return true;
    default:
        return false;
    }
}

bool RestRequestWorker::answerArrived(const QNetworkReply* reply)
{
    if (const auto* lowDelay = qobject_cast<const LowDelayHttpReply*>(reply))
        return lowDelay->answerStarted();
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
}

RestRequestWorker::ReplyOutcome RestRequestWorker::classify(QNetworkReply::NetworkError error, bool answerArrived)
{
    if (error == QNetworkReply::NoError)
        return ReplyOutcome::Completed;
    if (isRetryError(error))
        return ReplyOutcome::Resend;
    // The server went away before it answered: it may not have read the
    // request at all.
    if (error == QNetworkReply::RemoteHostClosedError && !answerArrived)
        return ReplyOutcome::Resend;
    if (error == QNetworkReply::OperationCanceledError)
        return ReplyOutcome::TimedOut;
    return ReplyOutcome::Failed;
}

RestRequestWorker::ReplyOutcome RestRequestWorker::classifyReply(const QNetworkReply* reply)
{
    return classify(reply->error(), answerArrived(reply));
}

void RestRequestWorker::finishedSlot(QNetworkReply* reply)
{
    HostTraceF(0, 3, u"RestRequestWorker: action terminated on http address: %s", Utf16Of(reply->url().toString()));
    const QNetworkReply::NetworkError error = reply->error();
    const QByteArray body = takeReplyBody(reply);
    if (error == QNetworkReply::NoError) {
        HostTraceF(0, 3, u"RestRequestWorker: action execution succeeded, message: %s",
                   Utf16Of(QString::fromUtf8(body)));
    } else {
        QString message = reply->errorString();
        if (!body.isEmpty())
            message += QStringLiteral(" -- ") + QString::fromUtf8(body);
        HostTraceF(0, 2, u"RestRequestWorker: action execution failed, message: %s", Utf16Of(message));
    }

    QString taskId;
    QNetworkRequest* networkRequest = nullptr;
    m_requestQueue.findAttemptOfReply(reply, &taskId, &networkRequest);
    HostTraceF(0, 3, u"finishedSlot [0x%08x,0x%08x]: error code %d, status code %d", TraceAddress(networkRequest),
               TraceAddress(reply), static_cast<int>(error), statusOf(reply));

    ReplyOutcome outcome = classifyReply(reply);
    if (outcome == ReplyOutcome::Failed && resendsAfter(reply, error))
        outcome = ReplyOutcome::Resend;
    // One call ends the attempt: pending reply, timer, resend or done.
    IRequestAction* action = m_requestQueue.finishReply(reply, outcome == ReplyOutcome::Resend).action;
    if (action && outcome != ReplyOutcome::Resend && outcome != ReplyOutcome::Completed)
        action->countDropped();
    if (action) {
        action->setLastExecutionTime(GetSystemTimeAsFileTime());
        if (outcome == ReplyOutcome::TimedOut)
            action->countTimedOut();
        else if (outcome != ReplyOutcome::Completed)
            action->countFailed();
    }

    disconnect(reply, nullptr, this, nullptr);
    reply->close();
    retireReply(reply);
}

void RestRequestWorker::retireReply(QNetworkReply* reply)
{
    // A reply handled twice is there already (closing one that had not
    // finished, as the shutdown hands them over, ends it inside
    // finishedSlot, whose manager's finished() comes once more).
    for (const QPointer<QNetworkReply>& retired : qAsConst(m_retiredReplies))
        if (retired == reply)
            return;
    m_retiredReplies.append(reply);
    if (m_retiredReplies.size() == 1)
        QMetaObject::invokeMethod(this, &RestRequestWorker::deleteRetiredReplies, Qt::QueuedConnection);
}

void RestRequestWorker::deleteRetiredReplies()
{
    // The posted call can come after the shutdown deleted the replies and
    // handed the manager back. From the hand-back on, the main thread
    // knows of this thread only through QThread::wait, a lock the thread
    // sanitizer does not see: the empty list is then only read.
    if (m_retiredReplies.isEmpty())
        return;
    const QList<QPointer<QNetworkReply>> replies = std::exchange(m_retiredReplies, {});
    for (const QPointer<QNetworkReply>& reply : replies)
        delete reply.data();
}

void RestRequestWorker::replyFinishedSlot(QNetworkReply* reply)
{
    QString taskId;
    QNetworkRequest* networkRequest = nullptr;
    const bool known = m_requestQueue.findAttemptOfReply(reply, &taskId, &networkRequest);
    finishedSlot(reply);
    if (known)
        sendNext(taskId);
}

void RestRequestWorker::handOffSlot()
{
    // A proxy given before the requests were filed applies to them, also
    // when this event was posted before the proxy's (a hand-off waiting for
    // this worker takes later requests along).
    applyProxySlot();
    for (const QString& taskId : m_requestQueue.takeHandOffs(m_lane))
        sendNext(taskId);
}

void RestRequestWorker::sendNext(const QString& taskId)
{
    if (m_requestQueue.stopRequested())
        return;
    m_requestQueue.advance(taskId);
    // The connection's next requests go from here, as the dispatcher's
    // signal would have sent them, without the trip to its thread and back.
    RequestQueue::Dispatch next;
    bool more = true;
    while (more && m_requestQueue.takeNextToSend(taskId, &next, m_lane)) {
        more = next.mayTakeMore;
        if (next.operation == QNetworkAccessManager::PutOperation)
            processPutCommandSlot(taskId, next.networkRequest, next.payload, next.action);
        else
            processPostCommandSlot(taskId, next.networkRequest, next.payload, next.action);
    }
}

const char16_t* RestRequestWorker::ErrorDescription(int code)
{
    switch (code) {
    case 1: return u"ConnectionRefusedError: the remote server refused the connection (the server is not accepting requests).";
    case 2: return u"RemoteHostClosedError: the remote server closed the connection prematurely, before the entire reply was received and processed.";
    case 3: return u"HostNotFoundError: the remote host name was not found (invalid host name).";
    case 4: return u"TimeoutError: the connection to the remote server timed out.";
    case 5: return u"OperationCanceledError: the operation was canceled via calls to abort() or close() before it was finished.";
    case 6: return u"SslHandshakeFailedError: the SSL/TLS handshake failed and the encrypted channel could not be established.";
    case 7: return u"TemporaryNetworkFailureError: the connection was broken due to disconnection from the network, however the system has initiated roaming to another access point.";
    case 8: return u"NetworkSessionFailedError: the connection was broken due to disconnection from the network or failure to start the network.";
    case 9: return u"BackgroundRequestNotAllowedError: the background request is not currently allowed due to platform policy.";
    case 99: return u"UnknownNetworkError: an unknown network-related error was detected.";
    case 101: return u"ProxyConnectionRefusedError: the connection to the proxy server was refused (the proxy server is not accepting requests).";
    case 102: return u"ProxyConnectionClosedError: the proxy server closed the connection prematurely, before the entire reply was received and processed.";
    case 103: return u"ProxyNotFoundError: the proxy host name was not found (invalid proxy host name).";
    case 104: return u"ProxyTimeoutError: the connection to the proxy timed out or the proxy did not reply in time to the request sent.";
    case 105: return u"ProxyAuthenticationRequiredError: the proxy requires authentication in order to honor the request but did not accept any credentials offered (if any).";
    case 199: return u"UnknownProxyError: an unknown proxy-related error was detected.";
    case 201: return u"ContentAccessDenied: the access to the remote content was denied (similar to HTTP error 401).";
    case 202: return u"ContentOperationNotPermittedError: the operation requested on the remote content is not permitted.";
    case 203: return u"ContentNotFoundError: the remote content was not found at the server (similar to HTTP error 404).";
    case 204: return u"AuthenticationRequiredError: the remote server requires authentication to serve the content but the credentials provided were not accepted (if any).";
    case 205: return u"ContentReSendError: the request needed to be sent again, but this failed for example because the upload data could not be read a second time.";
    case 299: return u"UnknownContentError: an unknown error related to the remote content was detected.";
    case 301: return u"ProtocolUnknownError: the Network Access API cannot honor the request because the protocol is not known.";
    case 302: return u"ProtocolInvalidOperationError: the requested operation is invalid for this protocol.";
    case 399: return u"ProtocolFailure: a breakdown in protocol was detected (parsing error, invalid or unexpected responses, etc.).";
    default: return u"Generic/unknown error.";
    }
}

void RestRequestWorker::errorSlot(QNetworkReply::NetworkError code)
{
    if (!qobject_cast<QNetworkReply*>(sender()))
        return;
    HostTraceF(0, 3, u"errorSlot: error: %d, description: %s", static_cast<int>(code),
               ErrorDescription(static_cast<int>(code)));
}

void RestRequestWorker::sslErrorsSlot(const QList<QSslError>& sslErrors)
{
    auto* reply = qobject_cast<QNetworkReply*>(sender());
    if (!reply)
        return;
    checkSslErrors(reply, m_requestQueue.replyAction(reply), sslErrors);
}

void RestRequestWorker::checkSslErrors(QNetworkReply* reply, IRequestAction* action, const QList<QSslError>& sslErrors)
{
    IRequestConnection* connection = action ? action->GetConnection() : nullptr;
    if (!action || !connection)
        return;
    if (connection->isCertificateCheckDisabled()) {
        const QList<QSslError> ignorable = ignorableWithoutCheck(sslErrors);
        if (!ignorable.isEmpty())
            reply->ignoreSslErrors(ignorable);
        return;
    }
    // A certificate the connection's list trusts is pinned: whatever else
    // is wrong with it, this very certificate is accepted.
    const QSslCertificate certificate = reply->sslConfiguration().peerCertificate();
    if (action->CheckServerCertificate(certificate, ToHGCmnString(reply->url().toString()), false, 0))
        reply->ignoreSslErrors();
}

// --- Shutdown ---------------------------------------------------------------------

void RestRequestWorker::endWork()
{
    m_ending = true;
    for (const std::unique_ptr<RestRequestWorker>& lane : m_lanes)
        lane->m_ending = true;
    HostTrace(0, 3, u"RestRequestWorker: ending work!");
    m_requestQueue.stop();
    Q_EMIT pushNetworkAccessManagerAwaySignal();
    for (const std::unique_ptr<RestRequestWorker>& lane : m_lanes)
        Q_EMIT lane->pushNetworkAccessManagerAwaySignal();
}

void RestRequestWorker::pushNetworkAccessManagerAwaySlot()
{
    disconnect(this, &RestRequestWorker::pushNetworkAccessManagerAwaySignal, this,
               &RestRequestWorker::pushNetworkAccessManagerAwaySlot);
    endingOnWorkerThread();
    const uint32_t before = totalPendingReplies();
    QElapsedTimer timer;
    timer.start();
    if (m_networkManager) {
        // Replies the queue's abort has not ended yet are handled as they
        // stand, one by one.
        for (QNetworkReply* reply : m_requestQueue.takeAllPendingReplies(m_lane)) {
            if (reply)
                Q_EMIT m_networkManager->finished(reply);
        }
    }
    m_requestQueue.stopReplyDeadlines(m_lane);
    // The handled ones go before the manager leaves this thread.
    deleteRetiredReplies();
    if (m_ownQueue)
        HostTraceF(0, 3, u"RestRequestWorker in %d ms finished with and decreased the pending replies from %d to %d.",
                   static_cast<int>(timer.elapsed()), static_cast<int>(before), static_cast<int>(totalPendingReplies()));
    if (m_networkManager) {
        disconnect(m_networkManager, &QNetworkAccessManager::finished, this, &RestRequestWorker::replyFinishedSlot);
        if (!m_ownQueue) {
            // A further lane's manager ends here, on its own thread: an
            // object moved to another thread with a timer running leaves
            // Qt's list for re-registering it behind when it is deleted
            // before that thread's loop runs again (the leak checker saw
            // one).
            delete m_networkManager;
            m_networkManager = nullptr;
        } else if (QCoreApplication::instance()) {
            m_networkManager->moveToThread(QCoreApplication::instance()->thread());
        }
    }
    {
        MutexLocker lock(&m_managerMutex);
        m_managerInUse = false;
    }
    m_managerReleased.notify_all();
}

bool RestRequestWorker::waitForOwnManager(std::chrono::steady_clock::time_point deadline)
{
    MutexLocker lock(&m_managerMutex);
    while (m_managerInUse && lock.waitUntil(m_managerReleased, deadline)) {
    }
    return !m_managerInUse;
}

void RestRequestWorker::waitForNetworkManager()
{
    QElapsedTimer timer;
    timer.start();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kNetworkManagerWaitMs);
    bool released = waitForOwnManager(deadline);
    for (const std::unique_ptr<RestRequestWorker>& lane : m_lanes)
        released = lane->waitForOwnManager(deadline) && released;
    if (!released) {
        HostTraceF(0, 0, u"%s: the network manager was not handed back within %d ms!", m_traceName,
                   static_cast<int>(timer.elapsed()));
        return;
    }
    HostTraceF(0, 3, u"RestRequestWorker waited  %dms for finalizing network manager.",
               static_cast<int>(timer.elapsed()));
}
