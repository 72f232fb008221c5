/*
 * Moves each connection's HTTP requests from a queue into a small send buffer and on to the
 * network, with an optional store-and-forward file for what the queue cannot take. Producers enter
 * through addRequest; the dispatcher in run, or sending lanes through takeNextToSend, pick from
 * the buffer; startReply links a reply to its request and finishReply ends the attempt.
 * m_queueMutex guards queues, packing settings and the file list, m_bufferMutex the buffers, sent
 * entries, replies and deadlines. Where both are held, m_queueMutex is taken first; m_handOffMutex
 * is taken with neither of them held.
 */
#include "delivery/RequestQueue.h"

#include "delivery/IRequestAction.h"
#include "delivery/IRequestConnection.h"
#include "delivery/IRestRequest.h"
#include "delivery/RequestSafTask.h"
#include "frame/HostCallbacks.h"
#include "frame/TraceText.h"
#include "runtime/HGCmnConvert.h"

#include <QMetaObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include <algorithm>
#include <vector>

Q_DECLARE_METATYPE(QNetworkRequest*)
Q_DECLARE_METATYPE(IRequestAction*)

namespace {

constexpr int kPutOperation = QNetworkAccessManager::PutOperation;   // 3
constexpr int kPostOperation = QNetworkAccessManager::PostOperation; // 4
// How long the destructor waits for the dispatcher before it says so.
constexpr unsigned long kDispatcherWaitMs = 2000;

} // namespace

// Reads a delay from the environment. An unset or empty variable gives the fallback silently; text
// that toUInt refuses, such as "2s" or "-1", gives it with a trace. A plain "0" is accepted, and a
// resend is then due at once.
uint32_t RequestQueue::DelaySetting(const char* name, uint32_t fallback)
{
    const QString text = qEnvironmentVariable(name);
    if (text.isEmpty())
        return fallback;
    bool ok = false;
    const uint value = text.toUInt(&ok);
    if (!ok) {
        HostTraceF(0, 1, u"RequestQueue: %s is not a number of milliseconds: %s; %lu ms are used.",
                   Utf16Of(QString::fromLatin1(name)), Utf16Of(text), fallback);
        return fallback;
    }
    return value;
}

namespace {

// Only HTTP requests with a network request and a PUT or POST operation can
// be sent; anything else would stay in the buffer for good.
bool isDeliverable(const IRequest& request)
{
    // The kind is tested before the cast below, because static_cast checks nothing at run time and
    // another kind would be read as an IRestRequest.
    if (request.requestKind() != RequestKind::kRest && request.requestKind() != RequestKind::kCouchDb)
        return false;
    const auto& rest = static_cast<const IRestRequest&>(request);
    return rest.networkRequest() && (rest.operation() == kPutOperation || rest.operation() == kPostOperation);
}

// Precondition: the request is an HTTP one, as the cast is unchecked. The pointer is the key under
// which m_sentRequests and m_pendingReplies know the request.
QNetworkRequest* networkRequestOf(const IRequest& request)
{
    return static_cast<const IRestRequest&>(request).networkRequest();
}

// An unknown connection counts as 0. Using find instead of operator[] keeps a mere count from
// adding an empty entry to the map.
template <class Map>
uint32_t sizeOf(const Map& map, const QString& taskId)
{
    const auto it = map.find(taskId);
    return it == map.end() ? 0u : static_cast<uint32_t>(it->second.size());
}

template <class Map>
uint32_t totalOf(const Map& map)
{
    size_t total = 0;
    for (const auto& entry : map)
        total += entry.second.size();
    return static_cast<uint32_t>(total);
}

} // namespace

RequestQueue::RequestQueue()
    : m_resendDelayMs(DelaySetting("OCT_RESEND_DELAY_MS", kDefaultResendDelayMs)),
      m_maxResendDelayMs(DelaySetting("OCT_RESEND_MAX_DELAY_MS", kDefaultMaxResendDelayMs))
{
    // The send signals carry these pointers. For a queued connection Qt copies the arguments into
    // an event and has to know their types by name.
    qRegisterMetaType<QNetworkRequest*>("QNetworkRequest*");
    qRegisterMetaType<IRequestAction*>("IRequestAction*");
}

// The dispatcher must have ended before the containers are emptied, because its passes use them.
// The first wait is bounded so that a slow end gets traced; the second has no bound. Requests
// still held are destroyed without being counted as dropped. m_sentRequests holds plain pointers
// to requests in m_requestBuffers, so both are emptied under one lock.
RequestQueue::~RequestQueue()
{
    stop();
    if (!wait(kDispatcherWaitMs)) {
        HostTraceF(0, 0, u"RequestQueue: the dispatcher thread did not end within %d ms!",
                   static_cast<int>(kDispatcherWaitMs));
        wait();
    }
    {
        MutexLocker lock(&m_bufferMutex);
        m_requestBuffers.clear();
        m_sentRequests.clear();
        m_taskIds.clear();
        m_replyTimers.clear();
        for (auto& lists : m_replyDeadlines)
            lists.clear();
        m_replyAttempts.clear();
        m_pendingReplies.clear();
    }
    {
        MutexLocker lock(&m_queueMutex);
        m_requestQueues.clear();
        m_packingSettings.clear();
        m_storeAndForwardTaskIds.clear();
    }
    HostTrace(0, 3, u"RequestQueue: destructed!");
}

// --- Producers

void RequestQueue::addRequest(IRequest* incoming)
{
    // Ownership is taken at once, so each way out below files the request, destroys it after
    // storing its content, or drops it with a count.
    std::unique_ptr<IRequest> request(incoming);
    if (!request)
        return;
    if (!isRunning())
        start(QThread::InheritPriority);

    // The id is a copy of its own, because the request may be moved away or destroyed long before
    // the last use of the id.
    const QString taskId = request->taskId();
    const char16_t* taskText = Utf16Of(taskId);
    if (!isDeliverable(*request)) {
        HostTraceF(0, 0, u"addRequest task %s remove and discard request of action %s, not an HTTP request",
                   taskText, Utf16Of(request->actionName()));
        dropRequest(std::move(request));
        return;
    }

    // The request goes to the queue only when the queue has room and no
    // older request of the connection waits in its file; otherwise it goes
    // to the file behind them, so that requests leave in the order they came.
    RequestSafTask* store = nullptr;
    bool queueFull = false;
    {
        MutexLocker lock(&m_queueMutex);
        store = storeOfLocked(taskId);
        // With room for 5, 1 request queued and 2 in the file, both stored ones are read, the file
        // is empty and the new request becomes the fourth in the queue. With 6 in the file, 4 are
        // read, the queue is full and the new request goes to the file behind the remaining 2.
        if (store && store->storedCount() > 0 && !queueFullLocked(taskId))
            fillFromStoreLocked(taskId, store);
        queueFull = queueFullLocked(taskId);
        const bool waitingInFile = store && store->storedCount() > 0;
        if (!queueFull && !waitingInFile)
            m_requestQueues[taskId].push_back(std::move(request));
    }

    // The move into the queue left the pointer null, so null means queued here; a null argument
    // has already returned above.
    if (!request) {
        HostTraceF(0, 3, u"addRequest task %s to queue, queue not full", taskText);
    } else if (!store) {
        HostTraceF(0, 3, u"addRequest task %s remove and discard request, queue full, SAF is not active", taskText);
        dropRequest(std::move(request));
    } else {
        const char16_t* reason = queueFull ? u"queue full" : u"requests waiting in SAF file";
        const bool fileFull = store->full();
        if (fileFull && !store->rollOver()) {
            HostTraceF(0, 3, u"addRequest task %s remove and discard request, %s, SAF is active, file full, rollover disabled",
                       taskText, reason);
            dropRequest(std::move(request));
        } else {
            RequestSafTask::RequestList handedBack;
            const bool stored = store->addRequest(*request, &handedBack);
            const char16_t* fileState = fileFull ? u"file full, rollover enabled" : u"file not full";
            if (stored) {
                HostTraceF(0, 3, u"addRequest task %s to file, %s, SAF is active, %s", taskText, reason, fileState);
                request.reset(); // its content is in the file
            } else {
                HostTraceF(0, 3, u"addRequest task %s to file, %s, SAF is active, %s, add to SAF file failure", taskText,
                           reason, fileState);
                dropRequest(std::move(request));
            }
            // What the file hands back goes to the end of the queue, and as many waiting requests
            // are dropped first, as far as there are that many, to make room for it.
            // removeRequests takes both mutexes itself and therefore has to run before the lock
            // below.
            if (!handedBack.empty()) {
                removeRequests(taskId, handedBack.size());
                MutexLocker lock(&m_queueMutex);
                RequestFifo& queue = m_requestQueues[taskId];
                for (auto& back : handedBack)
                    queue.push_back(std::move(back));
            }
        }
    }

    // Someone must send only when the buffer took a request: a full buffer
    // leaves nothing new to do. That is the worker, handed the connection,
    // when the connection is known; else the dispatcher.
    bool registered = false;
    // An unknown connection is not handed off, because takeNextToSend refuses it; addTask wakes
    // the dispatcher once it is known. handOff also returns false without lanes or after a stop,
    // and then the dispatcher is woken instead.
    if (moveToBuffer(taskId, &registered) && !(registered && handOff(taskId)))
        wakeDispatcher();
    // The move to the buffer may have freed places in the queue, which stored requests can take
    // now.
    fillQueueFromStoreAndForward(taskId);
    traceFiled(taskId);
}

// The two locks are taken one after the other, so the four numbers come from two moments and need
// not match while other threads work.
void RequestQueue::traceFiled(const QString& taskId)
{
    if (!HostTraceWanted(3))
        return; // the counts are taken for this trace only
    uint32_t stored = 0;
    uint32_t queued = 0;
    {
        MutexLocker lock(&m_queueMutex);
        const RequestSafTask* store = storeOfLocked(taskId);
        stored = store ? store->storedCount() : 0u;
        queued = sizeOf(m_requestQueues, taskId);
    }
    uint32_t buffered = 0;
    uint32_t pending = 0;
    {
        MutexLocker lock(&m_bufferMutex);
        buffered = sizeOf(m_requestBuffers, taskId);
        pending = pendingCountLocked(taskId);
    }
    HostTraceF(0, 3, u"addRequest task %s results: requests in SAF file %d, in queue %d, in buffer %d, pending replies %d",
               Utf16Of(taskId), static_cast<int>(stored), static_cast<int>(queued), static_cast<int>(buffered),
               static_cast<int>(pending));
}

// Counts the drop at the request's action, if it has one, and destroys the request when the
// parameter goes out of scope. Null does nothing.
void RequestQueue::dropRequest(std::unique_ptr<IRequest> request)
{
    if (request && request->action())
        request->action()->countDropped();
}

// --- Registration

void RequestQueue::addTask(const QString& taskId)
{
    {
        // runPass visits the ids in this set and takeNextToSend refuses others, so requests of an
        // id that was not entered stay where they are. The lock ends with the block because
        // wakeDispatcher may take the same mutex.
        MutexLocker lock(&m_bufferMutex);
        m_taskIds.insert(taskId);
    }
    // Requests buffered before the connection was known can go now.
    wakeDispatcher();
}

// Sequential means one attempt at a time and one place in the buffer. Both matter for the order: a
// request waiting for its resend holds no slot, but with a single place in the buffer no later
// request can overtake it. A buffer that already holds more when the mode changes is not trimmed.
void RequestQueue::setSequential(bool sequential)
{
    m_sequential.store(sequential, std::memory_order_relaxed);
    m_maxPendingReplies.store(sequential ? 1u : kParallelPendingReplies, std::memory_order_relaxed);
}

// The bound is per connection and sent requests count against it (roomLocked). With 0 the queue is
// full at all times, so new requests go to the file or are dropped.
void RequestQueue::setMaxQueueSize(uint32_t maxQueueSize)
{
    m_maxQueueSize.store(maxQueueSize, std::memory_order_relaxed);
}

// A second call for the same connection replaces its packing settings but adds no second list
// entry, which would make totalStoredCount count its file twice.
void RequestQueue::registerStoreAndForward(const QString& taskId, bool packDataChanges, uint32_t maxPackedChanges)
{
    MutexLocker lock(&m_queueMutex);
    m_packingSettings[taskId] = PackingSetting{packDataChanges, maxPackedChanges};
    if (!m_storeAndForwardTaskIds.contains(taskId))
        m_storeAndForwardTaskIds.append(taskId);
}

void RequestQueue::takeUpStoredRequests(const QString& taskId)
{
    {
        // The lock ends with this block, because fillQueueFromStoreAndForward takes m_queueMutex
        // itself.
        MutexLocker lock(&m_queueMutex);
        const RequestSafTask* store = storeOfLocked(taskId);
        if (!store || store->storedCount() == 0)
            return;
    }
    // New requests go behind what waits in the file (addRequest), so these
    // leave first, in stored order.
    if (!isRunning())
        start(QThread::InheritPriority);
    fillQueueFromStoreAndForward(taskId);
}

// The list is emptied under the lock first, so storeOfLocked finds no file for these connections
// from then on. The instances are removed afterwards, without the lock.
void RequestQueue::removeStoreAndForward()
{
    QList<QString> taskIds;
    {
        MutexLocker lock(&m_queueMutex);
        taskIds.swap(m_storeAndForwardTaskIds);
    }
    for (const QString& taskId : taskIds)
        RequestSafTask::removeInstance(taskId);
}

// A ceiling below the base is raised to it: 2000 and 500 become 2000 and 2000. The new values
// apply from the next failure on; a resend already scheduled keeps its due time.
void RequestQueue::setResendDelays(uint32_t baseMs, uint32_t ceilingMs)
{
    m_resendDelayMs.store(baseMs, std::memory_order_relaxed);
    m_maxResendDelayMs.store(std::max(baseMs, ceilingMs), std::memory_order_relaxed);
}

// --- Filing helpers

RequestSafTask* RequestQueue::storeOfLocked(const QString& taskId) const
{
    // Expects m_queueMutex held. An id that was never registered, or was taken off the list by
    // removeStoreAndForward, gives null even if RequestSafTask still knows it.
    return m_storeAndForwardTaskIds.contains(taskId) ? RequestSafTask::find(taskId) : nullptr;
}

// Expects m_queueMutex held and takes m_bufferMutex inside it, the same nesting as in
// moveToBuffer. Sent requests, including those waiting for a resend, use up room: a maximum of 100
// with 3 sent leaves 97. More sent than the maximum, possible after it was lowered, gives 0
// instead of an unsigned wrap-around.
size_t RequestQueue::roomLocked(const QString& taskId) const
{
    size_t sent = 0;
    {
        MutexLocker lock(&m_bufferMutex);
        const auto it = m_sentRequests.find(taskId);
        if (it != m_sentRequests.end())
            sent = static_cast<size_t>(it->second.size());
    }
    const size_t maxQueue = maxQueueSize();
    return sent > maxQueue ? 0 : maxQueue - sent;
}

bool RequestQueue::queueFullLocked(const QString& taskId) const
{
    const size_t room = roomLocked(taskId);
    const auto queue = m_requestQueues.find(taskId);
    const size_t queued = queue == m_requestQueues.end() ? 0 : queue->second.size();
    // The queue can be longer than the room, for instance after the maximum was lowered, so the
    // test is not for equality.
    return queued >= room;
}

void RequestQueue::fillFromStoreLocked(const QString& taskId, RequestSafTask* store)
{
    const uint32_t stored = store ? store->storedCount() : 0;
    if (stored == 0)
        return;
    size_t room = roomLocked(taskId);
    RequestFifo& queue = m_requestQueues[taskId];
    // The queue may already exceed the room; the comparison keeps the unsigned difference from
    // wrapping to a huge count.
    room = room > queue.size() ? room - queue.size() : 0;
    const size_t count = std::min<size_t>(room, stored);
    if (count == 0)
        return;
    RequestSafTask::RequestList read;
    store->getRequestList(&read, static_cast<uint32_t>(count)); // what was read before a failure counts too
    for (auto& request : read) {
        // networkRequestOf later casts without a test, so a request read from the file has to pass
        // the same check as a new one.
        if (!isDeliverable(*request)) {
            HostTraceF(0, 0, u"fillQueueFromStoreAndForward task %s remove and discard request of action %s, not an HTTP request",
                       Utf16Of(taskId), Utf16Of(request->actionName()));
            dropRequest(std::move(request));
            continue;
        }
        queue.push_back(std::move(request));
    }
}

// Drops up to n waiting requests, first from the buffer, then from the front of the queue.
// Requests with a sent entry stay, whether in flight or waiting for a resend, because
// m_sentRequests points at them. With n = 3, two unsent requests in the buffer and five queued,
// both buffered ones and the first queued one go.
void RequestQueue::removeRequests(const QString& taskId, size_t n)
{
    std::vector<std::unique_ptr<IRequest>> dropped;
    {
        MutexLocker lock(&m_bufferMutex);
        auto buffer = m_requestBuffers.find(taskId);
        if (buffer != m_requestBuffers.end()) {
            const auto sent = m_sentRequests.find(taskId);
            RequestFifo& fifo = buffer->second;
            for (auto it = fifo.begin(); it != fifo.end() && dropped.size() < n;) {
                const bool inFlight = sent != m_sentRequests.end() && sent->second.contains(networkRequestOf(**it));
                if (inFlight) {
                    ++it;
                    continue;
                }
                dropped.push_back(std::move(*it));
                it = fifo.erase(it);
            }
        }
    }
    const size_t fromBuffer = dropped.size();
    {
        // Not nested in the buffer lock above: elsewhere m_bufferMutex is taken inside
        // m_queueMutex, and the reverse order could deadlock.
        MutexLocker lock(&m_queueMutex);
        auto queue = m_requestQueues.find(taskId);
        while (queue != m_requestQueues.end() && dropped.size() < n && !queue->second.empty()) {
            dropped.push_back(std::move(queue->second.front()));
            queue->second.pop_front();
        }
    }
    for (auto& request : dropped)
        dropRequest(std::move(request));
    HostTraceF(0, 3, u"removeRequests task %s, number of requests removed from buffer %d, and from queue %d",
               Utf16Of(taskId), static_cast<int>(fromBuffer), static_cast<int>(dropped.size() - fromBuffer));
}

void RequestQueue::moveRequestsToBuffer(const QString& taskId)
{
    // Also when nothing moved: a caller that marked a resend relies on the
    // pass that follows.
    moveToBuffer(taskId);
    wakeDispatcher();
}

// Moves requests from the front of the queue until the buffer holds maxPendingReplies. Both
// mutexes are held for the whole move, so two threads moving the same connection cannot mix up its
// order. Returns true when at least one request moved; *registered is written in that case alone,
// so the caller has to preset it.
bool RequestQueue::moveToBuffer(const QString& taskId, bool* registered)
{
    std::vector<std::unique_ptr<IRequest>> merged; // destroyed after the locks
    bool moved = false;
    MutexLocker lock(&m_queueMutex);
    const auto queueIt = m_requestQueues.find(taskId);
    if (queueIt == m_requestQueues.end() || queueIt->second.empty())
        return false;
    const PackingSetting setting = m_packingSettings[taskId];
    RequestFifo& queue = queueIt->second;
    const size_t maxBuffer = maxPendingReplies();
    MutexLocker bufferLock(&m_bufferMutex);
    RequestFifo& buffer = m_requestBuffers[taskId];
    while (!queue.empty() && buffer.size() < maxBuffer) {
        std::unique_ptr<IRequest> taken = std::move(queue.front());
        queue.pop_front();
        // A maximum of 1 leaves nothing to join, and 0 means no limit. With a maximum of 3 and the
        // queue A1 B1 A2 A3 A4, where the letters are actions, A1 is taken, A2 and A3 join it, and
        // B1 and A4 stay in that order.
        if (setting.packDataChanges && setting.maxPackedChanges != 1) {
            // Later requests of the same action join the taken one; the
            // others keep their places.
            uint32_t count = 1;
            RequestFifo kept;
            for (auto& candidate : queue) {
                const bool limitReached = setting.maxPackedChanges != 0 && count >= setting.maxPackedChanges;
                if (!limitReached && candidate->actionName() == taken->actionName()) {
                    taken->appendPayload(candidate->payload());
                    // Its content now travels in the payload of the taken request, so the object
                    // is put aside for destruction and not counted as dropped.
                    merged.push_back(std::move(candidate));
                    ++count;
                } else {
                    kept.push_back(std::move(candidate));
                }
            }
            queue.swap(kept);
        }
        buffer.push_back(std::move(taken));
        moved = true;
    }
    // m_taskIds is guarded by m_bufferMutex, so the question is answered here while that lock is
    // still held.
    if (moved && registered)
        *registered = m_taskIds.contains(taskId);
    bufferLock.unlock();
    lock.unlock();
    return moved;
}

void RequestQueue::fillQueueFromStoreAndForward(const QString& taskId)
{
    // Requests read back move on at once: no later reply may come to move
    // them (the queue may have been empty with every slot free).
    if (fillFromStore(taskId) && moveToBuffer(taskId))
        wakeDispatcher();
}

bool RequestQueue::fillFromStore(const QString& taskId)
{
    MutexLocker lock(&m_queueMutex);
    RequestSafTask* store = storeOfLocked(taskId);
    if (!store || store->storedCount() == 0)
        return false;
    const size_t before = m_requestQueues[taskId].size();
    fillFromStoreLocked(taskId, store);
    // The growth is compared, not the number read: stored requests dropped as undeliverable add
    // nothing, and then there is nothing to move on.
    return m_requestQueues[taskId].size() > before;
}

void RequestQueue::advance(const QString& taskId)
{
    if (m_stopRequested.load())
        return;
    // The queue empties into the buffer first, which makes room for stored requests; these then
    // fill the places the buffer has left. Nobody is woken here, unlike in moveRequestsToBuffer,
    // so the caller has to see to the sending.
    moveToBuffer(taskId);
    if (fillFromStore(taskId))
        moveToBuffer(taskId);
}

// --- Dispatcher

void RequestQueue::wakeDispatcher()
{
    // The flag is set before m_dispatcherSleeping is read, while run sets m_dispatcherSleeping
    // before it tests the flag. With sequentially consistent atomics at least one side sees the
    // other's write: the dispatcher stays awake, or it is notified below. Swapping the two steps
    // on either side could lose a wake-up.
    m_wakePending.store(true);
    if (!m_dispatcherSleeping.load())
        return; // the dispatcher is in a pass, or about to test m_wakePending
    // The dispatcher holds this mutex from its test of the flag until it waits, so the
    // notification cannot fall between the two. A caller must not hold m_bufferMutex already.
    MutexLocker lock(&m_bufferMutex);
    m_wakeCondition.notify_one();
}

void RequestQueue::stop()
{
    // Set before the wake-up, so that the woken dispatcher finds it in its loop condition. The
    // call does not wait for the thread to end; the destructor does that.
    m_stopRequested.store(true);
    wakeDispatcher();
}

// --- The direct hand-off

void RequestQueue::setHandOffLanes(const std::vector<IHandOffLane*>& lanes)
{
    Q_ASSERT(lanes.size() <= static_cast<size_t>(kMaxLanes));
    // handToLaneLocked calls lanes under this same mutex, so once it is released no lane missing
    // from the new list is called any more. The count is kept as an atomic for readers without the
    // mutex; it may be out of date by the time they lock, which is why handToLaneLocked checks the
    // list again.
    MutexLocker lock(&m_handOffMutex);
    m_handOffLanes.assign(lanes.begin(), lanes.begin() + std::min<size_t>(lanes.size(), kMaxLanes));
    m_handOffLaneCount.store(static_cast<int>(m_handOffLanes.size()));
}

// Rounds up so that the shares together cover the limit: 6 on 4 lanes gives (6 + 3) / 4 = 2 each,
// where rounding down would leave two slots unused. lanes must be at least 1.
int RequestQueue::laneShare(int limit, int lanes)
{
    return (limit + lanes - 1) / lanes;
}

bool RequestQueue::handToLaneLocked(int lane, const QString& taskId)
{
    if (static_cast<size_t>(lane) >= m_handOffLanes.size())
        return false; // the lanes were withdrawn meanwhile
    QList<QString>& handOffs = m_handOffs[static_cast<size_t>(lane)];
    if (!handOffs.contains(taskId)) {
        // A list that holds any connection has its call on the way. The
        // call only posts; made under the lock, it is over when
        // setHandOffLanes drops the lane.
        if (handOffs.isEmpty())
            m_handOffLanes[static_cast<size_t>(lane)]->handOffReady();
        handOffs.append(taskId);
    }
    return true;
}

bool RequestQueue::handOff(const QString& taskId)
{
    const int lanes = m_handOffLaneCount.load();
    if (lanes == 0 || m_stopRequested.load())
        return false;
    int lane = 0;
    // In sequential mode, and with a single lane, lane 0 is used without a count, the same lane
    // the dispatcher's send signals go to.
    if (lanes > 1 && !sequential()) {
        MutexLocker lock(&m_bufferMutex);
        lane = laneForHandOffLocked(taskId, lanes);
    }
    MutexLocker lock(&m_handOffMutex);
    return handToLaneLocked(lane, taskId);
}

// Attempts that have no reply yet count as well, since takeLocked enters them with their lane at
// the pick.
int RequestQueue::laneAttemptsLocked(const QString& taskId, int lane) const
{
    const auto pending = m_pendingReplies.find(taskId);
    if (pending == m_pendingReplies.end())
        return 0;
    int attempts = 0;
    for (const PendingAttempt& attempt : pending->second)
        attempts += attempt.lane == lane ? 1 : 0;
    return attempts;
}

int RequestQueue::laneForHandOffLocked(const QString& taskId, int lanes)
{
    // The fewest attempts; among equals the lowest number, so that a
    // connection that sends now and then keeps to one thread (whose socket
    // and caches are warm). A burst handed over before lane 0 took its
    // share spreads when lane 0 passes the rest on (takeNextToSend).
    int best = 0;
    int fewest = laneAttemptsLocked(taskId, 0);
    // A lane without attempts ends the search. Attempts of 2, 1 and 0 choose lane 2; 1 and 1 stay
    // with lane 0, because a lane has to have fewer to replace the best.
    for (int lane = 1; lane < lanes && fewest > 0; ++lane) {
        const int attempts = laneAttemptsLocked(taskId, lane);
        if (attempts < fewest) {
            best = lane;
            fewest = attempts;
        }
    }
    return best;
}

QList<QString> RequestQueue::takeHandOffs(int lane)
{
    QList<QString> taken;
    if (lane < 0 || lane >= kMaxLanes)
        return taken;
    // Emptying the list under the lock also readies the next call: the next connection handed to
    // this lane finds the list empty and calls handOffReady again. The lane therefore has to work
    // through each id it receives here.
    MutexLocker lock(&m_handOffMutex);
    taken.swap(m_handOffs[static_cast<size_t>(lane)]);
    return taken;
}

void RequestQueue::run()
{
    while (!m_stopRequested.load()) {
        m_wakePending.store(false); // a wake-up from now on starts another pass
        const PassResult pass = runPass(sequential() ? 1 : static_cast<int>(kParallelPendingReplies));
        if (pass.sentAny)
            continue; // a pass sends one request per connection: more may be waiting
        const Clock::time_point nextDue = pass.nextDue;
        MutexLocker lock(&m_bufferMutex);
        m_dispatcherSleeping.store(true);
        // A condition variable may wake without a notification, so the flags are tested after each
        // wait. Without a scheduled resend the wait has no time limit.
        while (!m_wakePending.load() && !m_stopRequested.load()) {
            if (nextDue == Clock::time_point::max()) {
                lock.wait(m_wakeCondition);
            } else if (!lock.waitUntil(m_wakeCondition, nextDue)) {
                break; // a resend is due
            }
        }
        m_dispatcherSleeping.store(false);
    }
    // Keeps this object from emitting further signals while its thread ends.
    blockSignals(true);
    abortManagerPendingRequestsAndReplies();
    HostTrace(0, 3, u"RequestQueue::run -- Request queue thread finished, abort pending requests and replies.");
}

// Sends at most one request per connection itself, so a connection with a full buffer cannot hold
// up the others; nextDue gathers the earliest resend that is not due yet. The ids are copied
// first, because sending takes m_bufferMutex again for each connection.
RequestQueue::PassResult RequestQueue::runPass(int limit)
{
    const int pending = static_cast<int>(totalPendingReplies());
    const int buffered = static_cast<int>(totalBufferSize());
    if (limit == 1) {
        HostTraceF(0, 3, u"sequentialRequestBufferProcessing pending replies size: %d, buffer size: %d", pending, buffered);
    } else {
        HostTraceF(0, 3, u"parallelRequestBufferProcessing pending replies size: %d, buffer size: %d", pending, buffered);
    }
    QList<QString> taskIds;
    {
        MutexLocker lock(&m_bufferMutex);
        taskIds = m_taskIds.values();
    }
    PassResult result;
    for (const QString& taskId : taskIds) {
        if (sendRequestsFromRequestBuffer(taskId, limit, &result.nextDue))
            result.sentAny = true;
        if (m_stopRequested.load())
            break;
    }
    return result;
}

// Returns true when a signal was emitted, which makes run start another pass at once. With several
// lanes a parallel pass emits nothing and notifies the lanes that have room, while sequential
// sending keeps to the signals.
bool RequestQueue::sendRequestsFromRequestBuffer(const QString& taskId, int limit, Clock::time_point* nextDue)
{
    const int lanes = m_handOffLaneCount.load();
    if (lanes > 1 && limit > 1) {
        handOffToLanes(taskId, limit, lanes, nextDue);
        return false; // the lanes send; a pass after theirs is not needed
    }
    Dispatch pick;
    {
        MutexLocker lock(&m_bufferMutex);
        // The send signals go to lane 0.
        if (!takeLocked(taskId, limit, &pick, nextDue, 0))
            return false;
    }
    tracePick(pick);
    if (pick.operation == kPutOperation)
        Q_EMIT processPutCommandSignal(taskId, pick.networkRequest, pick.payload, pick.action);
    else
        Q_EMIT processPostCommandSignal(taskId, pick.networkRequest, pick.payload, pick.action);
    return true;
}

// Gives the calling lane the connection's next request and enters the attempt; false means that
// this lane may send nothing now. With a limit of 6 and 2 lanes the share is 3: a lane with 3
// attempts takes nothing more, and while fewer than 6 are pending the rest is offered to the other
// lane.
bool RequestQueue::takeNextToSend(const QString& taskId, Dispatch* dispatch, int lane)
{
    if (m_stopRequested.load() || lane < 0 || lane >= kMaxLanes)
        return false;
    const int limit = sequential() ? 1 : static_cast<int>(kParallelPendingReplies);
    const int lanes = std::max(1, m_handOffLaneCount.load());
    const int share = laneShare(limit, lanes);
    Clock::time_point nextDue = Clock::time_point::max();
    bool taken = false;
    // The lane holds its share while the connection has free slots: what
    // may go now is for the other lanes.
    bool passOn = false;
    {
        MutexLocker lock(&m_bufferMutex);
        if (!m_taskIds.contains(taskId))
            return false;
        // A lane withdrawn from the hand-off (setHandOffLanes) ends what it
        // has in flight and takes nothing new.
        const bool withdrawn = lane >= lanes;
        // With one lane the share equals the whole limit, so its attempts need no count of their
        // own.
        int attempts = lanes == 1 ? 0 : laneAttemptsLocked(taskId, lane);
        taken = !withdrawn && (lanes == 1 || attempts < share) && takeLocked(taskId, limit, dispatch, &nextDue, lane);
        attempts += taken ? 1 : 0;
        const bool freeSlots = static_cast<int>(pendingCountLocked(taskId)) < limit;
        const bool laneFull = withdrawn || (lanes > 1 && attempts >= share);
        // Tells the lane that another call may find a request: a slot is free and the lane is
        // below its share. It does not promise that one is waiting.
        if (taken)
            dispatch->mayTakeMore = freeSlots && !laneFull;
        passOn = freeSlots && laneFull;
    }
    // Done after the lock has ended, because handOffToLanes takes m_bufferMutex itself.
    if (passOn)
        handOffToLanes(taskId, limit, lanes, &nextDue);
    if (taken) {
        tracePick(*dispatch);
    } else if (nextDue != Clock::time_point::max()) {
        wakeDispatcher(); // it sleeps until the resend is due
    }
    return taken;
}

bool RequestQueue::takeLocked(const QString& taskId, int limit, Dispatch* dispatch, Clock::time_point* nextDue,
                              int lane)
{
    const int slots = limit - static_cast<int>(pendingCountLocked(taskId));
    if (!pickLocked(taskId, slots, dispatch, nextDue))
        return false;
    // The totals the pick's traces give are those after the pick, before
    // the pending entry: as the dispatcher has always traced them.
    dispatch->bufferedTotal = static_cast<int>(totalOf(m_requestBuffers));
    dispatch->pendingTotal = static_cast<int>(totalPendingLocked());
    // The attempt is entered before a reply exists, so its slot counts as used from the pick on;
    // startReply adds the reply. Otherwise two lanes picking one after the other would both see
    // the same slot free.
    m_pendingReplies[taskId][dispatch->networkRequest] = PendingAttempt{nullptr, lane};
    return true;
}

void RequestQueue::handOffToLanes(const QString& taskId, int limit, int lanes, Clock::time_point* nextDue)
{
    const int share = laneShare(limit, lanes);
    std::vector<int> withRoom;
    {
        MutexLocker lock(&m_bufferMutex);
        const int slots = limit - static_cast<int>(pendingCountLocked(taskId));
        // findPickLocked looks without changing a sent entry, so lanes are called when something
        // can go now; a resend that is due later lowers *nextDue instead.
        if (slots <= 0 || !findPickLocked(taskId, slots, nextDue))
            return;
        for (int lane = 0; lane < lanes; ++lane)
            if (laneAttemptsLocked(taskId, lane) < share)
                withRoom.push_back(lane);
    }
    // Several lanes may be called for a single request. The pick under m_bufferMutex gives it to
    // one of them, and the others find nothing to take.
    MutexLocker lock(&m_handOffMutex);
    for (int lane : withRoom)
        if (!handToLaneLocked(lane, taskId))
            break;
}

// Must be called without m_bufferMutex, because totalQueueSize takes m_queueMutex, which comes
// first in the nesting order. The buffer and pending totals were noted at the pick; the queue
// total is read now.
void RequestQueue::tracePick(const Dispatch& pick)
{
    const int queued = static_cast<int>(totalQueueSize());
    const int buffered = pick.bufferedTotal;
    const int pending = pick.pendingTotal;
    HostTraceF(0, 3, u"sendRequestsFromRequestBuffer remove, queue size: %d, buffer size: %d, pending replies size: %d",
               queued, buffered, pending);
    if (pick.operation == kPutOperation) {
        HostTraceF(0, 3,
                   u"sendRequestsFromRequestBuffer processPutCommand Signal [0x%08x], queue size: %d, buffer size: %d, "
                   u"pending replies size: %d command: %s",
                   TraceAddress(pick.networkRequest), queued, buffered, pending, Utf16Of(pick.payload));
    } else {
        HostTraceF(0, 3,
                   u"sendRequestsFromRequestBuffer processPostCommand Signal [0x%08x], queue size: %d, buffer size: %d, "
                   u"pending replies size: %d, command: %s",
                   TraceAddress(pick.networkRequest), queued, buffered, pending, Utf16Of(pick.payload));
    }
}

// Walks the buffer from the front and returns the first request that was not sent yet or whose
// resend is due. With free slots, A in flight, B to be resent in 2 s and C new, it returns C and
// lowers *nextDue to B's time if that is earlier; without free slots it stops at A.
IRequest* RequestQueue::findPickLocked(const QString& taskId, int slots, Clock::time_point* nextDue) const
{
    const auto buffer = m_requestBuffers.find(taskId);
    if (buffer == m_requestBuffers.end())
        return nullptr;
    const auto sent = m_sentRequests.find(taskId);
    const Clock::time_point now = Clock::now();
    for (const std::unique_ptr<IRequest>& request : buffer->second) {
        const SentEntry* entry = nullptr;
        if (sent != m_sentRequests.end()) {
            const auto found = sent->second.constFind(networkRequestOf(*request));
            // The key is an address, so the request is compared too; an entry belonging to another
            // request under the same key does not count for this one.
            if (found != sent->second.constEnd() && found->request == request.get())
                entry = &found.value();
        }
        if (entry && (!entry->resend || entry->resendDue > now)) {
            // In flight, or resent later: the walk passes it only while the
            // connection has free slots.
            if (entry->resend)
                *nextDue = std::min(*nextDue, entry->resendDue);
            if (slots <= 0 || m_stopRequested.load())
                return nullptr;
            continue;
        }
        return request.get();
    }
    return nullptr;
}

bool RequestQueue::pickLocked(const QString& taskId, int slots, Dispatch* pick, Clock::time_point* nextDue)
{
    IRequest* request = findPickLocked(taskId, slots, nextDue);
    if (!request)
        return false;
    QNetworkRequest* networkRequest = networkRequestOf(*request);
    QHash<QNetworkRequest*, SentEntry>& sent = m_sentRequests[taskId];
    const auto entry = sent.find(networkRequest);
    // A resend keeps its entry and with it the failure count from which the next pause is worked
    // out. A first send gets a new entry with 0 failures, replacing whatever stood under the key.
    if (entry != sent.end() && entry->request == request) {
        entry->resend = false;
    } else {
        sent.insert(networkRequest, SentEntry{request, false, 0, {}});
    }
    // Noted under the lock, so that the sender need not look into the buffer afterwards. The
    // request itself stays in the buffer while it is being sent.
    pick->networkRequest = networkRequest;
    pick->payload = request->payload();
    pick->action = request->action();
    pick->operation = static_cast<const IRestRequest&>(*request).operation();
    return true;
}

void RequestQueue::abortManagerPendingRequestsAndReplies()
{
    std::vector<uint32_t> aborted; // traced once the lock is released
    MutexLocker lock(&m_bufferMutex);
    const QList<QString> taskIds = m_taskIds.values();
    for (const QString& taskId : taskIds) {
        const auto pending = m_pendingReplies.find(taskId);
        if (pending == m_pendingReplies.end())
            continue;
        for (auto it = pending->second.begin(); it != pending->second.end();) {
            QNetworkReply* reply = it.value().reply;
            // Picked but without a reply yet, so there is nothing to abort and the entry just
            // goes.
            if (!reply) {
                it = pending->second.erase(it);
                continue;
            }
            // Replies are touched only on their own thread. The worker
            // removes a reply's entry (under m_bufferMutex, held here)
            // before it deletes the reply, so the reply exists while the
            // call is posted; that is why it is posted under the lock. A
            // reply deleted before the call runs takes the call with it,
            // and abort() does nothing to a reply that finished meanwhile.
            // The call is posted by name: a functor built here and run on
            // the other thread would be handed over inside Qt, where the
            // thread sanitizer cannot see it.
            QMetaObject::invokeMethod(reply, "abort", Qt::QueuedConnection);
            // Kept as a number, since the reply may already be deleted when the trace is written.
            aborted.push_back(TraceAddress(reply));
            ++it;
        }
    }
    lock.unlock();
    for (uint32_t address : aborted)
        HostTraceF(0, 3, u"abortManagerPendingRequestsAndReplies reply [0x%08x] aborted", address);
}

// --- Worker operations

void RequestQueue::startReply(const QString& taskId, QNetworkRequest* networkRequest, QNetworkReply* reply,
                              IRequestAction* action, int lane)
{
    // Links a started reply to its attempt and, when the connection has a time-out, gives it a
    // deadline. It must run on the thread of the lane's replies, because the lane's timer is made
    // and started from here. The lane indexes arrays of kMaxLanes elements, so a number out of
    // range is refused.
    if (lane < 0 || lane >= kMaxLanes)
        return;
    IRequestConnection* connection = action ? action->GetConnection() : nullptr;
    // A timer's interval is an int of milliseconds.
    const uint32_t timeoutMs = std::min<uint32_t>(connection ? connection->timeoutMs() : 0, INT32_MAX);
    const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    {
        MutexLocker lock(&m_bufferMutex);
        // The entry the lane's take made, unless the stop dropped it
        // meanwhile: the lane that sent is the one whose timer and thread
        // the reply has.
        PendingAttempt& held = m_pendingReplies[taskId][networkRequest];
        // When the attempt gets another reply, the link of the old one goes, so that a late end of
        // the old reply cannot finish the new attempt.
        if (held.reply && held.reply != reply)
            m_replyAttempts.erase(held.reply);
        held.reply = reply;
        held.lane = lane;
        // Without a reply there is nothing to time, but the attempt stays entered and holds its
        // slot until it is removed.
        if (!reply)
            return;
        m_replyAttempts[reply] = ReplyAttempt{taskId, networkRequest, lane};
        ReplyTimer& entry = m_replyTimers[reply];
        // Has to come before the fields are overwritten, because the old list is found by the
        // entry's old lane and time-out.
        endDeadlineLocked(entry); // a reply started again keeps only its last deadline
        entry.action = action;
        entry.serial = 0;
        entry.timeoutMs = timeoutMs;
        entry.lane = lane;
        if (timeoutMs == 0)
            return;
        // Serial 0 stands for no deadline. The number tells this deadline from an older one of the
        // same reply, or of a reply that had the same address, whose entry may still be in a list.
        entry.serial = ++m_lastDeadlineSerial;
        // One list per lane and time-out. Replies with equal time-outs are appended as they start,
        // so each list is in order of due time without sorting and its front is the earliest.
        DeadlineList& list = m_replyDeadlines[static_cast<size_t>(lane)][timeoutMs];
        list.entries.push_back(ReplyDeadline{due, reply, entry.serial});
        ++list.current;
        pruneDeadlineListLocked(list);
    }
    // One time-out per list: a later deadline of the same list never comes
    // before the one the timer waits for.
    const LaneTimer& timer = m_deadlineTimers[static_cast<size_t>(lane)];
    // With the timer armed for second 30, a reply with a 5 s time-out started at second 1 is due
    // at second 6 and arms it anew; another one with 30 s leaves it alone.
    if (!timer.timer || !timer.timer->isActive() || due < timer.armedDue)
        armDeadlineTimer(lane, due);
}

// An entry counts while its reply is still timed under the same serial. Ended, restarted and
// handled deadlines fail the test, so their entries can stay in the list until a prune and need
// not be searched for.
bool RequestQueue::deadlineCurrentLocked(const ReplyDeadline& entry) const
{
    const auto it = m_replyTimers.find(entry.reply);
    return it != m_replyTimers.end() && it->second.serial == entry.serial;
}

// Lowers the count of current entries and leaves the list entry in place. The caller must erase
// the timer entry or change its serial under the same lock, or the count no longer agrees with
// deadlineCurrentLocked.
void RequestQueue::endDeadlineLocked(const ReplyTimer& timed)
{
    if (timed.serial == 0)
        return;
    auto& lists = m_replyDeadlines[static_cast<size_t>(timed.lane)];
    const auto list = lists.find(timed.timeoutMs);
    if (list != lists.end() && list->second.current != 0)
        --list->second.current;
}

void RequestQueue::pruneDeadlineListLocked(DeadlineList& list)
{
    while (!list.entries.empty() && !deadlineCurrentLocked(list.entries.front()))
        list.entries.pop_front();
    // Ended entries behind a current one (a slow reply ahead of quick ones)
    // go once they are more than half of the list.
    constexpr size_t kCompactFrom = 64;
    // With 64 entries of which 31 are current, 62 is less than 64 and the list is rebuilt; with 32
    // current it is left. A rebuild thus throws out more than half of what it walks, which keeps
    // the cost per reply small.
    if (list.entries.size() >= kCompactFrom && list.current * 2 < list.entries.size()) {
        std::deque<ReplyDeadline> kept;
        for (const ReplyDeadline& entry : list.entries)
            if (deadlineCurrentLocked(entry))
                kept.push_back(entry);
        list.entries.swap(kept);
    }
}

// Emptied lists are erased, so that time-outs no longer in use do not pile up. After pruning, each
// front is current and the earliest of its list, so the smallest front is the lane's next
// deadline; the maximum time point means there is none.
std::chrono::steady_clock::time_point RequestQueue::pruneDeadlinesLocked(int lane)
{
    auto earliest = std::chrono::steady_clock::time_point::max();
    auto& lists = m_replyDeadlines[static_cast<size_t>(lane)];
    for (auto it = lists.begin(); it != lists.end();) {
        pruneDeadlineListLocked(it->second);
        if (it->second.entries.empty()) {
            it = lists.erase(it);
            continue;
        }
        earliest = std::min(earliest, it->second.entries.front().due);
        ++it;
    }
    return earliest;
}

void RequestQueue::armDeadlineTimer(int lane, std::chrono::steady_clock::time_point due)
{
    LaneTimer& laneTimer = m_deadlineTimers[static_cast<size_t>(lane)];
    std::unique_ptr<QTimer>& timer = laneTimer.timer;
    if (due == std::chrono::steady_clock::time_point::max()) {
        if (timer)
            timer->stop();
        return;
    }
    // A QTimer can be started only on the thread it belongs to, so an idle one of another thread
    // is replaced by one made here.
    if (timer && timer->thread() != QThread::currentThread() && !timer->isActive())
        timer.reset(); // the replies moved to another thread
    if (!timer) {
        timer = std::make_unique<QTimer>();
        timer->setSingleShot(true);
        timer->setTimerType(Qt::PreciseTimer); // a coarse timer may fire 5 % early
        // On the timer's (the lane's replies') thread, whichever thread
        // this object belongs to.
        QObject::connect(
            timer.get(), &QTimer::timeout, this, [this, lane] { replyDeadlinesDue(lane); }, Qt::DirectConnection);
    }
    // Rounded up: a reply is never aborted before its deadline.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
    laneTimer.armedDue = due;
    // A deadline already past gives 0, which fires on the next turn of the event loop. The upper
    // bound keeps the value within the int that start takes.
    timer->start(static_cast<int>(std::clamp<int64_t>(wait.count(), 0, INT32_MAX)));
}

// Works in three steps: collects the due entries under the lock, aborts their replies without it,
// then prunes and arms the timer for the next deadline. The timer may also fire for a reply that
// has ended since; then nothing is aborted and the timer is set for what remains.
void RequestQueue::replyDeadlinesDue(int lane)
{
    const auto now = std::chrono::steady_clock::now();
    std::vector<ReplyDeadline> due;
    std::chrono::steady_clock::time_point next;
    {
        MutexLocker lock(&m_bufferMutex);
        for (auto& list : m_replyDeadlines[static_cast<size_t>(lane)]) {
            for (const ReplyDeadline& entry : list.second.entries) {
                // The list is in order of due time, so the first later entry ends the walk.
                if (entry.due > now)
                    break;
                if (deadlineCurrentLocked(entry))
                    due.push_back(entry);
            }
        }
    }
    // abort() finishes the reply at once (finished, the worker's slot,
    // finishReply): no lock is held across it. A reply that ended in the
    // meantime (another abort may end it) has left its entry.
    for (const ReplyDeadline& entry : due) {
        bool current = false;
        {
            MutexLocker lock(&m_bufferMutex);
            current = deadlineCurrentLocked(entry);
        }
        if (current)
            entry.reply->abort();
    }
    {
        MutexLocker lock(&m_bufferMutex);
        // Replies aborted but not ended (their finish may be queued) keep
        // their entry until it ends: drop the due entries that were handled.
        for (auto& list : m_replyDeadlines[static_cast<size_t>(lane)]) {
            while (!list.second.entries.empty() && list.second.entries.front().due <= now) {
                if (deadlineCurrentLocked(list.second.entries.front())) {
                    // With serial 0, endDeadlineLocked leaves the count alone when the reply
                    // finally ends; the decrement below has already taken it off. The timer entry
                    // itself stays, so the reply's action can still be found.
                    m_replyTimers[list.second.entries.front().reply].serial = 0;
                    --list.second.current;
                }
                list.second.entries.pop_front();
            }
        }
        next = pruneDeadlinesLocked(lane);
    }
    armDeadlineTimer(lane, next);
}

// Stops the timer but leaves the deadlines entered. The next startReply with a time-out on this
// lane finds the timer inactive and arms it again. As with any QTimer, this has to happen on the
// timer's own thread.
void RequestQueue::stopReplyDeadlines(int lane)
{
    if (lane < 0 || lane >= kMaxLanes)
        return;
    if (const std::unique_ptr<QTimer>& timer = m_deadlineTimers[static_cast<size_t>(lane)].timer)
        timer->stop();
}

// Ends the timing and gives the action out once: a second call returns null, and finishReply finds
// no timer entry but still ends the attempt. replyAction looks the action up without taking it.
IRequestAction* RequestQueue::takeReplyAction(QNetworkReply* reply)
{
    MutexLocker lock(&m_bufferMutex);
    const auto it = m_replyTimers.find(reply);
    if (it == m_replyTimers.end())
        return nullptr;
    IRequestAction* action = it->second.action;
    endDeadlineLocked(it->second);
    m_replyTimers.erase(it);
    return action;
}

IRequestAction* RequestQueue::replyAction(QNetworkReply* reply)
{
    MutexLocker lock(&m_bufferMutex);
    const auto it = m_replyTimers.find(reply);
    return it == m_replyTimers.end() ? nullptr : it->second.action;
}

// m_replyAttempts leads from the reply to its attempt without a walk through m_pendingReplies. It
// is an index of that map, so whoever changes one has to change the other under the same lock.
QNetworkRequest* RequestQueue::findRequestOfReply(QNetworkReply* reply)
{
    MutexLocker lock(&m_bufferMutex);
    const auto it = m_replyAttempts.find(reply);
    return it == m_replyAttempts.end() ? nullptr : it->second.networkRequest;
}

// No index leads from a network request to its connection, so the connections are searched one by
// one. A request waiting for its resend is not found, because its attempt has ended.
QString RequestQueue::findTaskOfRequest(QNetworkRequest* networkRequest)
{
    MutexLocker lock(&m_bufferMutex);
    QString found;
    for (const auto& connection : m_pendingReplies) {
        if (connection.second.contains(networkRequest))
            found = connection.first;
    }
    return found;
}

// When it returns false, neither output has been written.
bool RequestQueue::findAttemptOfReply(QNetworkReply* reply, QString* taskId, QNetworkRequest** networkRequest)
{
    MutexLocker lock(&m_bufferMutex);
    const auto it = m_replyAttempts.find(reply);
    if (it == m_replyAttempts.end())
        return false;
    *taskId = it->second.taskId;
    *networkRequest = it->second.networkRequest;
    return true;
}

void RequestQueue::removePendingReply(const QString& taskId, QNetworkRequest* networkRequest)
{
    MutexLocker lock(&m_bufferMutex);
    removePendingLocked(taskId, networkRequest);
}

// Frees the slot and removes the index entry. The request keeps its place in the buffer and its
// sent entry, so it still counts as in flight until markForResend or completeRequest decides what
// becomes of it.
void RequestQueue::removePendingLocked(const QString& taskId, QNetworkRequest* networkRequest)
{
    const auto it = m_pendingReplies.find(taskId);
    if (it == m_pendingReplies.end())
        return;
    const auto entry = it->second.find(networkRequest);
    if (entry == it->second.end())
        return;
    if (QNetworkReply* reply = entry.value().reply)
        m_replyAttempts.erase(reply);
    it->second.erase(entry);
}

void RequestQueue::markForResend(const QString& taskId, QNetworkRequest* networkRequest)
{
    MutexLocker lock(&m_bufferMutex);
    markForResendLocked(taskId, networkRequest);
}

// Does nothing for a request without a sent entry, such as one already completed. It sets the due
// time but wakes nobody, so a pass or a take has to follow for the resend to be noticed.
void RequestQueue::markForResendLocked(const QString& taskId, QNetworkRequest* networkRequest)
{
    const auto sent = m_sentRequests.find(taskId);
    if (sent == m_sentRequests.end())
        return;
    const auto entry = sent->second.find(networkRequest);
    if (entry == sent->second.end())
        return;
    // The pause doubles with every failure of this request, up to the ceiling.
    const uint64_t base = m_resendDelayMs.load(std::memory_order_relaxed);
    const uint64_t ceiling = m_maxResendDelayMs.load(std::memory_order_relaxed);
    // The failures so far give the shift. With a base of 500 and a ceiling of 30000 the pauses are
    // 500, 1000, 2000, 4000, 8000, 16000, and then 30000 in place of 32000. At most 32 doublings
    // keep a 32-bit base within 64 bits.
    const uint32_t doublings = std::min<uint32_t>(entry->failures, 32);
    const uint64_t delayMs = std::min<uint64_t>(base << doublings, ceiling);
    entry->failures += 1;
    entry->resend = true;
    entry->resendDue = Clock::now() + std::chrono::milliseconds(delayMs);
}

// True from the failure until the request is picked again, even when the pause is already over.
bool RequestQueue::awaitsResend(const QString& taskId, const QNetworkRequest* networkRequest) const
{
    MutexLocker lock(&m_bufferMutex);
    const auto sent = m_sentRequests.find(taskId);
    if (sent == m_sentRequests.end())
        return false;
    const auto entry = sent->second.constFind(const_cast<QNetworkRequest*>(networkRequest));
    return entry != sent->second.constEnd() && entry->resend;
}

void RequestQueue::completeRequest(const QString& taskId, QNetworkRequest* networkRequest)
{
    std::unique_ptr<IRequest> done; // destroyed after the lock
    MutexLocker lock(&m_bufferMutex);
    done = completeLocked(taskId, networkRequest);
}

std::unique_ptr<IRequest> RequestQueue::completeLocked(const QString& taskId, QNetworkRequest* networkRequest)
{
    const auto sent = m_sentRequests.find(taskId);
    if (sent == m_sentRequests.end())
        return nullptr;
    // take removes the entry and returns a default one when there was none, so completing the same
    // request twice does nothing the second time.
    const SentEntry entry = sent->second.take(networkRequest);
    if (!entry.request)
        return nullptr;
    const auto buffer = m_requestBuffers.find(entry.request->taskId());
    if (buffer == m_requestBuffers.end())
        return nullptr;
    // The buffer holds at most maxPendingReplies requests.
    RequestFifo& fifo = buffer->second;
    const auto it = std::find_if(fifo.begin(), fifo.end(),
                                 [&](const std::unique_ptr<IRequest>& held) { return held.get() == entry.request; });
    if (it == fifo.end())
        return nullptr;
    // The sent entry is gone already and the request follows under the same lock, so no entry is
    // left pointing at a destroyed request.
    std::unique_ptr<IRequest> done = std::move(*it);
    fifo.erase(it);
    return done;
}

// Ends a reply in one locked step: its timer entry, its link, its slot, and then the resend mark
// or the completion. If the lock were released in between, another lane could see the slot free
// while the request still counts as in flight. An unknown reply changes nothing, and picking the
// next request is left to the caller.
RequestQueue::EndedReply RequestQueue::finishReply(QNetworkReply* reply, bool resend)
{
    EndedReply ended;
    std::unique_ptr<IRequest> done; // destroyed after the lock
    {
        MutexLocker lock(&m_bufferMutex);
        const auto timed = m_replyTimers.find(reply);
        if (timed != m_replyTimers.end()) {
            ended.action = timed->second.action;
            endDeadlineLocked(timed->second);
            m_replyTimers.erase(timed);
        }
        const auto attempt = m_replyAttempts.find(reply);
        if (attempt != m_replyAttempts.end()) {
            ended.taskId = attempt->second.taskId;
            ended.networkRequest = attempt->second.networkRequest;
            m_replyAttempts.erase(attempt);
            const auto pending = m_pendingReplies.find(ended.taskId);
            if (pending != m_pendingReplies.end())
                pending->second.remove(ended.networkRequest);
            if (resend)
                markForResendLocked(ended.taskId, ended.networkRequest);
            else
                done = completeLocked(ended.taskId, ended.networkRequest);
        }
    }
    return ended;
}

// Lists the replies of one lane and leaves the entries in place; finishReply removes them as the
// replies end. An attempt without a reply yet is listed as null, and connections that are not in
// m_taskIds are left out.
QList<QNetworkReply*> RequestQueue::takeAllPendingReplies(int lane)
{
    QList<QNetworkReply*> replies;
    MutexLocker lock(&m_bufferMutex);
    for (const QString& taskId : m_taskIds) {
        const auto it = m_pendingReplies.find(taskId);
        if (it == m_pendingReplies.end())
            continue;
        for (const PendingAttempt& attempt : it->second)
            if (attempt.lane == lane)
                replies.append(attempt.reply);
    }
    return replies;
}

// --- Counts

uint32_t RequestQueue::queueSize(const QString& taskId) const
{
    MutexLocker lock(&m_queueMutex);
    return sizeOf(m_requestQueues, taskId);
}

uint32_t RequestQueue::bufferSize(const QString& taskId) const
{
    MutexLocker lock(&m_bufferMutex);
    return sizeOf(m_requestBuffers, taskId);
}

uint32_t RequestQueue::pendingReplyCount(const QString& taskId) const
{
    MutexLocker lock(&m_bufferMutex);
    return pendingCountLocked(taskId);
}

// Expects m_bufferMutex held. The limit minus this count gives the free slots, so attempts without
// a reply have to be included.
uint32_t RequestQueue::pendingCountLocked(const QString& taskId) const
{
    const auto it = m_pendingReplies.find(taskId);
    return it == m_pendingReplies.end() ? 0u : static_cast<uint32_t>(it->second.size());
}

uint32_t RequestQueue::storedCount(const QString& taskId) const
{
    MutexLocker lock(&m_queueMutex);
    const RequestSafTask* store = storeOfLocked(taskId);
    return store ? store->storedCount() : 0u;
}

uint32_t RequestQueue::totalQueueSize() const
{
    MutexLocker lock(&m_queueMutex);
    return totalOf(m_requestQueues);
}

uint32_t RequestQueue::totalBufferSize() const
{
    MutexLocker lock(&m_bufferMutex);
    return totalOf(m_requestBuffers);
}

// Takes the lock itself and must be called without it; totalPendingLocked is for callers that
// already hold m_bufferMutex, such as takeLocked.
uint32_t RequestQueue::totalPendingReplies() const
{
    MutexLocker lock(&m_bufferMutex);
    return totalPendingLocked();
}

uint32_t RequestQueue::totalPendingLocked() const
{
    size_t total = 0;
    for (const auto& connection : m_pendingReplies)
        total += static_cast<size_t>(connection.second.size());
    return static_cast<uint32_t>(total);
}

uint32_t RequestQueue::totalStoredCount() const
{
    MutexLocker lock(&m_queueMutex);
    uint32_t total = 0;
    for (const QString& taskId : m_storeAndForwardTaskIds) {
        // Each id comes from the list that storeOfLocked would test, so the store is looked up
        // directly. Connections taken off the list no longer count here.
        if (const RequestSafTask* store = RequestSafTask::find(taskId))
            total += store->storedCount();
    }
    return total;
}
