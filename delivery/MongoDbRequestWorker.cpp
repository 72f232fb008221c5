/*
 * Runs MongoDB requests on a thread pool, with one queue per task id and, with store-and-forward,
 * a file behind it. processRequest puts requests into an inbox; the worker's thread moves them to
 * queue or file and starts runnables for them. The runnables call back directly on pool threads,
 * where a finished entry is erased or set up for a retry, and the next one may follow on the same
 * thread. Methods ending in Locked expect the caller to hold m_mutex, which is recursive; the list
 * of executing actions has a mutex of its own.
 */
#include "delivery/MongoDbRequestWorker.h"

#include "delivery/IRequestAction.h"
#include "delivery/IRequestConnection.h"
#include "delivery/MongoDbRequest.h"
#include "delivery/MongoDbRunnableRequest.h"
#include "delivery/RequestQueue.h"
#include "delivery/RequestSafTask.h"
#include "frame/HostCallbacks.h"
#include "platform/WinTime.h"
#include "runtime/HGCmnConvert.h"

#include <QThread>
#include <QTimer>

#include <algorithm>

Q_DECLARE_METATYPE(MongoDbRunnableRequest*)

namespace {

// The driver's error domains and codes the rules name.
constexpr uint32_t kDomainCommand = 11;
constexpr uint32_t kDomainCollection = 12;
constexpr uint32_t kDomainWriteConcern = 16;
constexpr uint32_t kDomainServer = 17;
constexpr uint32_t kCodeWriteConcernFailed = 64;

uint32_t StoredCountOf(const QString& taskId)
{
    // A task without a file counts as zero stored requests, so callers need no check of their own.
    const RequestSafTask* file = RequestSafTask::find(taskId);
    return file ? file->storedCount() : 0u;
}

// The action's connection name for traces.
QString ConnectionNameOf(IRequestAction* action)
{
    IRequestConnection* connection = action ? action->GetConnection() : nullptr;
    return connection ? ToQString(connection->connectionName()) : QString();
}

} // namespace

// Decides whether a failed request is tried again and whether it counts as timed out. Code 64 in
// domain 16 gives a retry with a time-out, any other code in domain 16 aborts, and code 11000
// aborts in every domain. A permanent failure aborts whatever the code is.
MongoDbRequestWorker::ErrorOutcome MongoDbRequestWorker::ClassifyError(uint32_t code, uint32_t domain,
                                                                       bool permanentFailure)
{
    if (permanentFailure)
        return {false, false};
    // The write-concern failure first: the driver reports it in its
    // write-concern domain, which aborts otherwise.
    if (code == kCodeWriteConcernFailed)
        return {true, true};
    switch (domain) {
    case kDomainCommand:
    case kDomainCollection:
    case kDomainWriteConcern:
    case kDomainServer:
        return {false, false};
    default:
        break;
    }
    // Reached only for domains other than the four above. A code not listed here is retried, so an
    // unknown error does not lose the request.
    switch (code) {
    case 8:
    case 9:
    case 18:
    case 20:
    case 23:
    case 11000:
        return {false, false};
    default:
        return {true, false};
    }
}

// The longest delay is never below the first one: settings of 5000 and 1000 ms give 5000 for both.
MongoDbRequestWorker::MongoDbRequestWorker()
    : m_retryDelayMs(RequestQueue::DelaySetting("OCT_RESEND_DELAY_MS", RequestQueue::kDefaultResendDelayMs)),
      m_maxRetryDelayMs(std::max(m_retryDelayMs, RequestQueue::DelaySetting("OCT_RESEND_MAX_DELAY_MS",
                                                                            RequestQueue::kDefaultMaxResendDelayMs)))
{
    qRegisterMetaType<MongoDbRunnableRequest*>("MongoDbRunnableRequest*");
    // Both signals may be emitted on other threads, by callers of processRequest and by pool
    // threads. The queued connections bring the work to the worker's own thread, where the retry
    // timer lives.
    connect(this, &MongoDbRequestWorker::processRequestSignal, this, &MongoDbRequestWorker::processRequestSlot,
            Qt::QueuedConnection);
    connect(this, &MongoDbRequestWorker::fillRequestsSignal, this, &MongoDbRequestWorker::fillRequestsSlot,
            Qt::QueuedConnection);
}

MongoDbRequestWorker::~MongoDbRequestWorker()
{
    // Set before anything else, so that a request completing from now on neither continues with
    // another one nor asks for a refill.
    m_stopping.store(true, std::memory_order_release);
    disconnect(this, &MongoDbRequestWorker::processRequestSignal, this, &MongoDbRequestWorker::processRequestSlot);
    disconnect(this, &MongoDbRequestWorker::fillRequestsSignal, this, &MongoDbRequestWorker::fillRequestsSlot);
    // Runnables that have not started are discarded (the pool deletes
    // them; their requests stay with the queue entries); running inserts
    // end by the driver's time-outs at the latest.
    m_threadPool.clear();
    // Must run without m_mutex: requestCompletedSlot takes it on the pool threads, and holding it
    // here would deadlock. It must also come before the queues are cleared, because running
    // inserts use requests that the entries own.
    m_threadPool.waitForDone();
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        m_connections.clear(); // destroys every request still held, once
    }
    removeStoreAndForward();
    HostTrace(0, 3, u"MongoDBRequestWorker: destructed!");
}

// --- Interface for connections and actions -------------------------------------------

void MongoDbRequestWorker::processRequest(IRequest* request)
{
    if (!request)
        return;
    if (m_stopping.load(std::memory_order_acquire)) {
        // The caller has handed over ownership, so a request that comes during shutdown is deleted
        // here.
        delete request;
        return;
    }
    // The slot empties the whole inbox at once, so one signal can serve several requests; put
    // tells whether one is due.
    if (m_inbox.put(request))
        Q_EMIT processRequestSignal();
}

void MongoDbRequestWorker::addTask(const QString& taskId)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    connectionLocked(taskId);
}

bool MongoDbRequestWorker::setStoreAndForward(const QString& taskId, const StoreAndForwardSettings& settings)
{
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        connectionLocked(taskId).storeAndForward = true;
    }
    RequestSafTask* file = RequestSafTask::instance(taskId);
    file->configure(settings);
    return file->init();
}

uint32_t MongoDbRequestWorker::getRequestCount(const QString& taskId, RequestCountKind kind)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // Looked up with find, so that asking about an unknown task does not create a connection for
    // it.
    const auto found = m_connections.find(taskId);
    if (found == m_connections.end())
        return 0;
    const Connection& connection = found->second;
    const uint32_t stored = connection.storeAndForward ? StoredCountOf(taskId) : 0u;
    // Running entries stay in the queue until they finish, so they are counted here too. With 3
    // entries, 1 of them running, and 10 stored requests, TotalPending is 13, QueuePending 3 and
    // PendingReplies 1.
    const auto inMemory = static_cast<uint32_t>(connection.queue.size());
    switch (kind) {
    case RequestCountKind::TotalPending:
        return inMemory + stored;
    case RequestCountKind::StoreAndForwardPending:
        return stored;
    case RequestCountKind::QueuePending:
        return inMemory;
    case RequestCountKind::PendingReplies:
        return connection.running;
    }
    return 0;
}

void MongoDbRequestWorker::removeStoreAndForward()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    for (auto& [taskId, connection] : m_connections) {
        if (connection.storeAndForward)
            RequestSafTask::removeInstance(taskId);
        connection.storeAndForward = false;
    }
}

void MongoDbRequestWorker::setMaxWaitingRequests(uint32_t maximum)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // At least 1: with 0 no request could enter a queue and refillLocked would never read the
    // file.
    m_maxWaitingRequests = std::max<uint32_t>(maximum, 1);
}

uint32_t MongoDbRequestWorker::heldCount() const
{
    // Counted before m_mutex is taken, so the sum is only a snapshot while requests move from the
    // inbox to a queue.
    uint32_t held = m_inbox.size();
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    for (const auto& [taskId, connection] : m_connections) {
        held += static_cast<uint32_t>(connection.queue.size());
        if (connection.storeAndForward)
            held += StoredCountOf(taskId);
    }
    return held;
}

uint32_t MongoDbRequestWorker::executingCount() const
{
    uint32_t running = 0;
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // An entry counts as running once it is handed to the pool, even while it still waits for a
    // thread. executingActions lists only what has reported its start.
    for (const auto& entry : m_connections)
        running += entry.second.running;
    return running;
}

QStringList MongoDbRequestWorker::executingActions() const
{
    std::lock_guard<std::mutex> lock(m_executingMutex);
    return m_executingActions;
}

// --- The worker's thread ---------------------------------------------------------------

void MongoDbRequestWorker::processRequestSlot()
{
    RequestInbox::Requests requests = m_inbox.takeAll();
    QStringList filled; // the connections that got requests
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    for (std::unique_ptr<IRequest>& taken : requests) {
        if (m_stopping.load(std::memory_order_acquire))
            return; // the requests go with the list
        // The cast only looks at the object; for a foreign request the result is null and the list
        // still owns it.
        std::unique_ptr<MongoDbRequest> request(dynamic_cast<MongoDbRequest*>(taken.get()));
        if (!request) {
            HostTraceF(0, 0, u"MongoDbRequestWorker: request of action %s is no MongoDB request; dropped.",
                       Utf16Of(taken->actionName()));
            if (IRequestAction* action = taken->action())
                action->countDropped();
            continue;
        }
        // Until this release two pointers own the same object, so nothing may return or throw in
        // between, or it would be destroyed twice.
        taken.release();
        // Copied before the move below leaves request empty.
        const QString taskId = request->taskId();
        // What waits goes first: enqueueing never puts a request ahead of
        // the queue or of what the file holds.
        enqueueLocked(taskId, std::move(request));
        if (!filled.contains(taskId))
            filled.append(taskId);
    }
    // Filling waits until all requests are placed, so 50 requests for one connection need one pass
    // instead of 50.
    for (const QString& taskId : filled)
        fillLocked(taskId);
}

void MongoDbRequestWorker::fillRequestsSlot(const QString& taskId)
{
    if (m_stopping.load(std::memory_order_acquire))
        return;
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    fillLocked(taskId);
}

void MongoDbRequestWorker::retryTimerSlot()
{
    if (m_stopping.load(std::memory_order_acquire))
        return;
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // Must be reset before the loop. armRetryTimerLocked ignores a due time that is not earlier
    // than this one, so with the old value left here no later retry would arm the timer.
    m_retryDue = Clock::time_point::max();
    // The timer serves all connections, so each is looked at. fillLocked uses only task ids that
    // are already in the map, so the map does not grow during the loop.
    for (auto& entry : m_connections)
        fillLocked(entry.first);
}

MongoDbRequestWorker::Connection& MongoDbRequestWorker::connectionLocked(const QString& taskId)
{
    // Creates an empty connection the first time a task id is used.
    return m_connections[taskId];
}

void MongoDbRequestWorker::fillLocked(const QString& taskId)
{
    // Starts what already waits, then brings stored requests in behind it, then starts those too
    // if running slots are left.
    startWaitingLocked(taskId);
    refillLocked(taskId);
    startWaitingLocked(taskId);
}

void MongoDbRequestWorker::enqueueLocked(const QString& taskId, std::unique_ptr<MongoDbRequest> request)
{
    Connection& connection = connectionLocked(taskId);
    IRequestAction* action = request->action();
    // A request never overtakes the ones stored before it: while the file
    // holds any, new ones go behind them into the file.
    const bool fileHoldsRequests = connection.storeAndForward && StoredCountOf(taskId) > 0;
    // The limit counts running entries as well. With a limit of 10, 4 running and 6 waiting
    // entries leave no room, and the next request goes to the file or, without one, is dropped.
    if (connection.queue.size() < m_maxWaitingRequests && !fileHoldsRequests) {
        Entry entry;
        entry.request = std::move(request);
        connection.queue.push_back(std::move(entry));
        return;
    }
    RequestSafTask* file = connection.storeAndForward ? RequestSafTask::find(taskId) : nullptr;
    // A full file gets the chance to roll over first. If there is no file or it does not take the
    // request, the request is counted as dropped at the end and destroyed with the parameter.
    if (file && (!file->full() || file->rollOver())) {
        RequestSafTask::RequestList handedBack;
        const bool stored = file->addRequest(*request, &handedBack);
        if (!handedBack.empty()) {
            // Roll-over took the oldest stored requests out: they take the
            // place of as many queued requests that never started.
            discardWaitingLocked(taskId, handedBack.size());
            // With 3 requests handed back, up to 3 entries that never started have left the queue
            // and the 3 are appended. If fewer could be discarded, the queue grows past its limit
            // for a while.
            for (std::unique_ptr<IRequest>& back : handedBack) {
                std::unique_ptr<MongoDbRequest> mongo(dynamic_cast<MongoDbRequest*>(back.get()));
                if (!mongo)
                    continue; // not ours; destroyed with the list
                back.release();
                Entry entry;
                entry.request = std::move(mongo);
                connection.queue.push_back(std::move(entry));
            }
        }
        if (stored)
            return; // its content is in the file; the object goes here
    }
    if (action)
        action->countDropped();
}

void MongoDbRequestWorker::startWaitingLocked(const QString& taskId)
{
    if (m_stopping.load(std::memory_order_acquire))
        return;
    Connection& connection = connectionLocked(taskId);
    // Each start raises running by one, so the loop ends at the limit or when nothing may start.
    while (connection.running < m_maxRunningRequests) {
        Clock::time_point retryDue = Clock::time_point::max();
        Entry* entry = nextStartableLocked(connection, &retryDue);
        if (!entry) {
            // A due time here means that a retry blocks the queue; without one nothing is waiting
            // and no timer is needed.
            if (retryDue != Clock::time_point::max())
                armRetryTimerLocked(retryDue);
            return;
        }
        startRunnableLocked(taskId, *entry);
    }
}

// Finds the oldest entry that may start now. There are two kinds of null result: *retryDue is set
// when a retry is still waiting, and left as the caller set it when nothing waits. With A running,
// B due for a retry in 500 ms and C new, the result is null with B's time, and C waits.
MongoDbRequestWorker::Entry* MongoDbRequestWorker::nextStartableLocked(Connection& connection,
                                                                       Clock::time_point* retryDue)
{
    const Clock::time_point now = Clock::now();
    for (Entry& entry : connection.queue) {
        if (entry.running)
            continue;
        if (entry.retryPending && entry.retryDue > now) {
            // The connection's order holds: later requests wait behind it.
            *retryDue = entry.retryDue;
            return nullptr;
        }
        return &entry;
    }
    return nullptr;
}

void MongoDbRequestWorker::markRunningLocked(Connection& connection, Entry& entry)
{
    entry.running = true;
    // Stays true through later retries and keeps the entry from being discarded. The failure count
    // is not reset either, so the delay goes on growing.
    entry.started = true;
    entry.retryPending = false;
    connection.running += 1;
}

void MongoDbRequestWorker::refillLocked(const QString& taskId)
{
    Connection& connection = connectionLocked(taskId);
    if (!connection.storeAndForward || StoredCountOf(taskId) == 0)
        return;
    if (connection.queue.size() >= m_maxWaitingRequests)
        return;
    RequestSafTask* file = RequestSafTask::find(taskId);
    if (!file)
        return;
    RequestSafTask::RequestList read;
    // Asks only for what fits: a limit of 10 with 7 entries in the queue reads up to 3.
    file->getRequestList(&read, static_cast<uint32_t>(m_maxWaitingRequests - connection.queue.size()));
    for (std::unique_ptr<IRequest>& stored : read) {
        std::unique_ptr<MongoDbRequest> request(dynamic_cast<MongoDbRequest*>(stored.get()));
        if (!request)
            continue;
        stored.release();
        Entry entry;
        entry.request = std::move(request);
        connection.queue.push_back(std::move(entry));
    }
}

void MongoDbRequestWorker::startRunnableLocked(const QString& taskId, Entry& entry)
{
    markRunningLocked(connectionLocked(taskId), entry);
    // The runnable gets a plain pointer and the entry stays the owner, so a running entry must not
    // be erased before its completion is reported.
    auto* runnable = new MongoDbRunnableRequest(entry.request.get());
    // Direct connections run the slots on the pool thread, inside the runnable's run(), while it
    // still exists. Queued ones would come too late to continue with a next request.
    connect(runnable, &MongoDbRunnableRequest::errorSignal, this, &MongoDbRequestWorker::requestErrorSlot,
            Qt::DirectConnection);
    connect(runnable, &MongoDbRunnableRequest::finishedSignal, this, &MongoDbRequestWorker::requestCompletedSlot,
            Qt::DirectConnection);
    connect(runnable, &MongoDbRunnableRequest::executionStartedSignal, this,
            &MongoDbRequestWorker::executionStartedSlot, Qt::DirectConnection);
    connect(runnable, &MongoDbRunnableRequest::executionFinishedSignal, this,
            &MongoDbRequestWorker::executionFinishedSlot, Qt::DirectConnection);
    m_threadPool.start(runnable, 0);
}

void MongoDbRequestWorker::discardWaitingLocked(const QString& taskId, size_t n)
{
    Connection& connection = connectionLocked(taskId);
    for (auto it = connection.queue.begin(); it != connection.queue.end() && n > 0;) {
        // A started entry is either in use on a pool thread or waiting for its retry, so neither
        // kind is removed; the oldest of the others go first.
        if (it->started) {
            ++it;
            continue;
        }
        if (IRequestAction* action = it->request->action())
            action->countDropped();
        it = connection.queue.erase(it);
        --n;
    }
}

void MongoDbRequestWorker::armRetryTimerLocked(Clock::time_point due)
{
    // A timer that fires at the same time or earlier is enough, because it looks at all
    // connections and arms itself again for what is still waiting.
    if (due >= m_retryDue)
        return;
    if (QThread::currentThread() != thread()) {
        // Only the worker's thread runs the timer; it looks again soon.
        return;
    }
    if (!m_retryTimer) {
        // Created at first need and on the worker's own thread, since a QTimer can only be started
        // from the thread it lives in.
        m_retryTimer = new QTimer(this);
        m_retryTimer->setSingleShot(true);
        m_retryTimer->setTimerType(Qt::PreciseTimer);
        connect(m_retryTimer, &QTimer::timeout, this, &MongoDbRequestWorker::retryTimerSlot);
        // Stopped on its own thread when that thread ends, before the
        // worker is destroyed elsewhere.
        connect(thread(), &QThread::finished, m_retryTimer, &QTimer::stop, Qt::DirectConnection);
    }
    m_retryDue = due;
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count();
    // The cast cuts off fractions, so one millisecond is added to keep the timer from firing too
    // early: 250.7 ms becomes 250 and starts as 251. A due time already past gives 1 ms.
    m_retryTimer->start(static_cast<int>(std::max<long long>(0, std::min<long long>(wait, INT32_MAX))) + 1);
}

uint32_t MongoDbRequestWorker::retryDelayMs(uint32_t failures) const
{
    // The delay doubles with each failure after the first: with 1000 ms and a maximum of 60000,
    // failures 1, 2 and 3 wait 1000, 2000 and 4000 ms, and the seventh waits 60000 instead of
    // 64000. Stopping at 32 doublings keeps a 32-bit delay within the 64-bit product.
    const uint32_t doublings = std::min<uint32_t>(failures > 0 ? failures - 1 : 0, 32);
    const uint64_t delay = static_cast<uint64_t>(m_retryDelayMs) << doublings;
    return static_cast<uint32_t>(std::min<uint64_t>(delay, m_maxRetryDelayMs));
}

// --- Pool threads, inside MongoDbRunnableRequest::run ---------------------------------

void MongoDbRequestWorker::requestErrorSlot(const uint& code, const uint& domain, const QString& error,
                                            MongoDbRunnableRequest* pRunnableRequest)
{
    MongoDbRequest* request = pRunnableRequest ? pRunnableRequest->request() : nullptr;
    if (!request)
        return;
    IRequestAction* action = request->action();
    // Works without m_mutex, since it touches only the runnable and its request, which the running
    // entry keeps alive.
    const ErrorOutcome outcome = ClassifyError(code, domain, pRunnableRequest->permanentFailure());
    const QString connectionName = ConnectionNameOf(action);
    if (!outcome.retry) {
        if (action) {
            action->countFailed();
            action->countDropped();
        }
        // Lets requestCompletedSlot erase the entry although the insert failed; without it the
        // request would be queued for a retry.
        pRunnableRequest->setDone();
        HostTraceF(0, 2,
                   u"MongoDbRequestWorker: Request execution failed (and aborted), for connection \"%s\", action "
                   u"\"%s\": E %d, D %d, msg \"%s\"",
                   Utf16Of(connectionName), Utf16Of(request->actionName()), static_cast<int>(code),
                   static_cast<int>(domain), Utf16Of(error));
        return;
    }
    if (outcome.timedOut && action)
        action->countTimedOut();
    // Only traced here; requestCompletedSlot sets the time of the retry.
    HostTraceF(0, 2,
               u"MongoDbRequestWorker: Request execution failed (will be retried), for connection \"%s\", action "
               u"\"%s\": E %d, D %d, msg \"%s\"",
               Utf16Of(connectionName), Utf16Of(request->actionName()), static_cast<int>(code),
               static_cast<int>(domain), Utf16Of(error));
}

void MongoDbRequestWorker::requestCompletedSlot(const bool& success, MongoDbRunnableRequest* pRunnableRequest)
{
    if (!pRunnableRequest)
        return;
    MongoDbRequest* request = pRunnableRequest->request();
    // Copied, because erasing the entry destroys the request and the id is still needed for the
    // refill and the signal.
    const QString taskId = request->taskId();
    bool continued = false;
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        if (IRequestAction* action = request->action()) {
            action->countSent();
            action->setLastExecutionTime(GetSystemTimeAsFileTime());
        }
        Connection& connection = connectionLocked(taskId);
        // Guards the unsigned counter against wrapping below zero.
        connection.running -= connection.running > 0 ? 1 : 0;
        const auto found = std::find_if(connection.queue.begin(), connection.queue.end(),
                                        [request](const Entry& entry) { return entry.request.get() == request; });
        if (found != connection.queue.end()) {
            if (success || pRunnableRequest->done()) {
                connection.queue.erase(found); // the request is finished
            } else {
                found->running = false;
                found->retryPending = true;
                // Raised before the delay is worked out, so the first failure waits the base
                // delay.
                found->failures += 1;
                found->retryDue = Clock::now() + std::chrono::milliseconds(retryDelayMs(found->failures));
            }
        }
        // The next request of the connection goes on on this thread when it
        // may start now; the worker's thread starts everything else (and
        // keeps the retry timer).
        if (!m_stopping.load(std::memory_order_acquire) && connection.running < m_maxRunningRequests) {
            Clock::time_point retryDue = Clock::time_point::max();
            Entry* next = nextStartableLocked(connection, &retryDue);
            // The file is read only when nothing waits in the queue. A pending retry leaves
            // retryDue set and so holds back stored requests as well, which keeps the order.
            if (!next && retryDue == Clock::time_point::max()) {
                refillLocked(taskId);
                next = nextStartableLocked(connection, &retryDue);
            }
            // If the runnable does not take the request, the entry stays unmarked and the signal
            // below lets the worker's thread start it.
            if (next && pRunnableRequest->continueWith(next->request.get())) {
                // Marked while m_mutex is still held, so the worker's thread cannot start the same
                // entry a second time.
                markRunningLocked(connection, *next);
                continued = true;
            }
        }
    }
    // The connections stay in place, because the same runnable reports its next request through
    // them.
    if (continued)
        return;
    disconnect(pRunnableRequest, nullptr, this, nullptr);
    // Sent for a pending retry too, since the timer can be armed only on the worker's thread.
    if (!m_stopping.load(std::memory_order_acquire))
        Q_EMIT fillRequestsSignal(taskId);
}

void MongoDbRequestWorker::executionStartedSlot(const QString& taskId)
{
    std::lock_guard<std::mutex> lock(m_executingMutex);
    m_executingActions.append(taskId);
}

void MongoDbRequestWorker::executionFinishedSlot(const QString& taskId)
{
    std::lock_guard<std::mutex> lock(m_executingMutex);
    // Removes one occurrence only: the same text is in the list once for each execution under way,
    // and the others must stay.
    m_executingActions.removeOne(taskId);
}
