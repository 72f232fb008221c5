/*
 * Drives a RequestQueue in tests with a scripted worker on its own thread and records what it did.
 * A request reaches process() either through the queue's post and put signals or, with hand-off,
 * through sendNext(), which takes it from the queue. The script then decides whether the request
 * is answered at once, sent over HTTP or held until released. Each answer updates the queue first,
 * then logs an outcome. The log and the script are shared with the test's thread and have a mutex
 * each; the worker's other containers have none and belong to its thread.
 */
#include "tests/delivery/TestRequestWorker.h"

#include "delivery/IRequestAction.h"
#include "delivery/RequestQueue.h"
#include "delivery/RestRequestWorker.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QThread>

#include <gtest/gtest.h>

#include <utility>

namespace queuetest {

// --- WorkerLog

void WorkerLog::addAttempt(const Attempt& attempt)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_attempts.push_back(attempt);
}

void WorkerLog::addOutcome(const Outcome& outcome)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_outcomes.push_back(outcome);
    // Counted under the same lock as the append, so the count agrees with the stored outcomes.
    m_completedCount += outcome.completed ? 1 : 0;
}

void WorkerLog::setHeldCount(size_t count)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_heldCount = count;
}

std::vector<Attempt> WorkerLog::attempts() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_attempts;
}

std::vector<Outcome> WorkerLog::outcomes() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_outcomes;
}

size_t WorkerLog::attemptCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_attempts.size();
}

size_t WorkerLog::outcomeCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_outcomes.size();
}

size_t WorkerLog::completedCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_completedCount;
}

size_t WorkerLog::heldCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_heldCount;
}

std::vector<QString> WorkerLog::firstAttemptPayloads() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<QString> payloads;
    for (const Attempt& attempt : m_attempts) {
        if (attempt.number == 1)
            payloads.push_back(attempt.payload);
    }
    return payloads;
}

// Locks and unlocks only: whatever another thread wrote before it last released this mutex is
// visible to the caller afterwards.
void WorkerLog::synchronize() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
}

std::vector<QString> WorkerLog::completedPayloads() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<QString> payloads;
    for (const Outcome& outcome : m_outcomes) {
        if (outcome.completed)
            payloads.push_back(outcome.payload);
    }
    return payloads;
}

// --- TestRequestWorker

TestRequestWorker::TestRequestWorker(RequestQueue* queue, WorkerLog* log, bool handOff, int lane)
    : m_queue(queue), m_log(log), m_handOff(handOff), m_lane(lane)
{
}

TestRequestWorker::~TestRequestWorker()
{
    // As the HTTP workers at their end: the queue's deadline timer stops
    // on the thread of the replies (deleted there, after its event loop).
    m_queue->stopReplyDeadlines(m_lane);
}

void TestRequestWorker::setScript(Script script)
{
    // process() runs the script under this mutex, so a replacement waits for a running call to
    // return, and a script must not call setScript() on its own worker.
    std::lock_guard<std::mutex> lock(m_scriptMutex);
    m_script = std::move(script);
}

bool TestRequestWorker::isRetryable(int networkError)
{
    return RestRequestWorker::isRetryError(static_cast<QNetworkReply::NetworkError>(networkError));
}

void TestRequestWorker::processPostCommandSlot(const QString& taskId, QNetworkRequest* networkRequest,
                                               const QString& payload, IRequestAction* action)
{
    process(taskId, networkRequest, payload, action, false);
}

void TestRequestWorker::processPutCommandSlot(const QString& taskId, QNetworkRequest* networkRequest,
                                              const QString& payload, IRequestAction* action)
{
    process(taskId, networkRequest, payload, action, true);
}

void TestRequestWorker::process(const QString& taskId, QNetworkRequest* networkRequest, const QString& payload,
                                IRequestAction* action, bool put)
{
    Attempt attempt;
    attempt.taskId = taskId;
    attempt.payload = payload;
    attempt.networkRequest = networkRequest;
    attempt.put = put;
    // Counts by payload text alone: a payload sent, marked for resend and sent again gets 1, then
    // 2, and equal payloads of different tasks share one count.
    attempt.number = ++m_attemptsOfPayload[payload];
    attempt.at = Clock::now();
    // The queue's sizes are taken before the answer changes them, so the script and the log see
    // the state in which the attempt arrived.
    attempt.queueSize = m_queue->queueSize(taskId);
    attempt.bufferSize = m_queue->bufferSize(taskId);
    attempt.pendingReplies = m_queue->pendingReplyCount(taskId);
    {
        std::lock_guard<std::mutex> lock(m_scriptMutex);
        attempt.answer = m_script ? m_script(attempt) : Answer::Complete;
    }
    // Every attempt counts, as the HTTP workers count them.
    if (action)
        action->countSent();
    // Logged before the answer is given, so an attempt stands in the log before its outcome can.
    m_log->addAttempt(attempt);

    // The request and the action are kept as pointers, so they must stay valid until the answer is
    // given, however long the request is held.
    const Held held{taskId, networkRequest, payload, put, action};
    if (attempt.answer == Answer::Hold) {
        m_held.push_back(held);
        m_log->setHeldCount(m_held.size());
        return;
    }
    answer(held, attempt.answer);
}

void TestRequestWorker::releaseHeldSlot(qulonglong count, int answerGiven)
{
    releaseHeld(static_cast<size_t>(count), static_cast<Answer>(answerGiven));
}

void TestRequestWorker::releaseHeld(size_t count, Answer answerGiven)
{
    // Releases the oldest first and stops early when nothing is held. With hand-off, an answer can
    // send the next request and hold it within this loop; with one held and a count of 2, that new
    // one is released too.
    for (size_t i = 0; i < count && !m_held.empty(); ++i) {
        const Held held = m_held.front();
        // Removed before the answer, since answering can append to the same container through
        // sendNext() and process().
        m_held.pop_front();
        m_log->setHeldCount(m_held.size());
        answer(held, answerGiven);
    }
}

void TestRequestWorker::handOffReady()
{
    // The signal is connected to handOffSlot() with a queued connection, so the sending happens on
    // the worker's thread whichever thread calls this.
    Q_EMIT handOffReadySignal();
}

void TestRequestWorker::handOffSlot()
{
    for (const QString& taskId : m_queue->takeHandOffs(m_lane))
        sendNext(taskId);
}

// Called twice for each answer, before and after the outcome is logged; just one of the two calls
// acts, depending on m_handOff.
void TestRequestWorker::moveOn(const QString& taskId, bool outcomeLogged)
{
    // The dispatcher's worker moves the requests on before it logs the
    // outcome; the hand-off's sends the next ones after it, so that the
    // log keeps the order of the outcomes.
    if (!m_handOff && !outcomeLogged) {
        m_queue->moveRequestsToBuffer(taskId);
        m_queue->fillQueueFromStoreAndForward(taskId);
    } else if (m_handOff && outcomeLogged) {
        sendNext(taskId);
    }
}

void TestRequestWorker::sendNext(const QString& taskId)
{
    // An answer given at once comes back here through process() and moveOn(). Such a nested call
    // only appends its task and returns, and the outermost call works the list off, so a long run
    // of immediate answers does not deepen the stack.
    m_sendNextTasks.push_back(taskId);
    if (m_sendingNext)
        return;
    m_sendingNext = true;
    while (!m_sendNextTasks.empty()) {
        const QString next = m_sendNextTasks.front();
        m_sendNextTasks.pop_front();
        // After a stop request the remaining tasks are dropped one by one, which leaves the list
        // empty for the next call.
        if (m_queue->stopRequested())
            continue;
        m_queue->advance(next);
        RequestQueue::Dispatch dispatch;
        while (m_queue->takeNextToSend(next, &dispatch, m_lane))
            process(next, dispatch.networkRequest, dispatch.payload, dispatch.action,
                    dispatch.operation == QNetworkAccessManager::PutOperation);
    }
    m_sendingNext = false;
}

void TestRequestWorker::answer(const Held& held, Answer answerGiven)
{
    switch (answerGiven) {
    case Answer::Complete:
        answerAtOnce(held, true);
        break;
    case Answer::Resend:
        answerAtOnce(held, false);
        break;
    case Answer::Http:
        startHttp(held);
        break;
    case Answer::Hold:
        // A release with Hold puts the request back at the end, behind those still held.
        m_held.push_back(held);
        m_log->setHeldCount(m_held.size());
        break;
    }
}

void TestRequestWorker::answerAtOnce(const Held& held, bool complete)
{
    m_queue->removePendingReply(held.taskId, held.networkRequest);
    if (complete)
        m_queue->completeRequest(held.taskId, held.networkRequest);
    else
        m_queue->markForResend(held.taskId, held.networkRequest);
    moveOn(held.taskId, false);

    Outcome outcome;
    outcome.taskId = held.taskId;
    outcome.payload = held.payload;
    outcome.completed = complete;
    outcome.at = Clock::now();
    m_log->addOutcome(outcome);
    moveOn(held.taskId, true);
}

void TestRequestWorker::startHttp(const Held& held)
{
    // Created on first use, and so on the worker's thread: the constructor runs before
    // moveToThread(), and a network manager must be used on the thread it lives in.
    if (!m_network) {
        m_network = new QNetworkAccessManager(this);
        // Loopback peers only: no proxy from the environment.
        m_network->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
        connect(m_network, &QNetworkAccessManager::finished, this, &TestRequestWorker::finishedSlot);
    }
    const QByteArray body = held.payload.toUtf8();
    QNetworkReply* reply = held.put ? m_network->put(*held.networkRequest, body)
                                    : m_network->post(*held.networkRequest, body);
    // finishedSlot() looks the reply up both here and in the queue, so both entries must exist
    // before it runs.
    m_running.insert(reply, held);
    m_queue->startReply(held.taskId, held.networkRequest, reply, held.action, m_lane);
}

void TestRequestWorker::finishedSlot(QNetworkReply* reply)
{
    // The order of the HTTP workers: the reply's action and timer first,
    // then its request and task, and its pending entry goes before the
    // reply is deleted.
    m_queue->takeReplyAction(reply);
    QNetworkRequest* networkRequest = m_queue->findRequestOfReply(reply);
    const QString taskId = m_queue->findTaskOfRequest(networkRequest);
    m_queue->removePendingReply(taskId, networkRequest);

    const int error = static_cast<int>(reply->error());
    // An error that is not retryable also completes the request, since sending it again is not
    // expected to help; the outcome still carries the error code.
    const bool complete = !isRetryable(error);
    const Held held = m_running.take(reply);
    if (complete)
        m_queue->completeRequest(taskId, networkRequest);
    else
        m_queue->markForResend(taskId, networkRequest);
    moveOn(taskId, false);

    Outcome outcome;
    // The queue's answers, so that a test sees when they do not match the
    // attempt that started the reply.
    outcome.taskId = taskId;
    outcome.payload = networkRequest == held.networkRequest ? held.payload : QString();
    outcome.completed = complete;
    outcome.networkError = error;
    outcome.reply = reply;
    outcome.at = Clock::now();
    m_log->addOutcome(outcome);
    // Deleted later because this slot runs from the manager's finished signal. The pointer in the
    // logged outcome then dangles and serves only for comparing.
    reply->deleteLater();
    moveOn(taskId, true);
}

// --- TestWorkerThread

TestWorkerThread::TestWorkerThread(RequestQueue* queue, bool handOff, int lane)
    : m_queue(queue), m_handOff(handOff)
{
    m_thread = new QThread();
    m_thread->setObjectName(QStringLiteral("TestRequestWorker"));
    m_worker = new TestRequestWorker(queue, &m_log, handOff, lane);
    // Only lane 0 listens to the queue's post and put signals, so one emission is not processed by
    // several lanes. The queued connections run the slots in the worker's event loop.
    if (lane == 0) {
        QObject::connect(queue, &RequestQueue::processPostCommandSignal, m_worker,
                         &TestRequestWorker::processPostCommandSlot, Qt::QueuedConnection);
        QObject::connect(queue, &RequestQueue::processPutCommandSignal, m_worker,
                         &TestRequestWorker::processPutCommandSlot, Qt::QueuedConnection);
    }
    if (handOff) {
        QObject::connect(m_worker, &TestRequestWorker::handOffReadySignal, m_worker, &TestRequestWorker::handOffSlot,
                         Qt::QueuedConnection);
        if (lane == 0)
            queue->setHandOffLanes({m_worker});
    }
    // Deleted on its own thread, after its event loop has ended.
    QObject::connect(m_thread, &QThread::finished, m_worker, &QObject::deleteLater);
    // The worker has no parent, which moveToThread() requires, and the thread starts only after
    // the connections are made.
    m_worker->moveToThread(m_thread);
    m_thread->start();
}

TestWorkerThread::~TestWorkerThread()
{
    // Runs while m_log still exists, as the worker writes to it until its thread ends.
    shutdown();
}

void TestWorkerThread::setScript(Script script)
{
    if (m_worker)
        m_worker->setScript(std::move(script));
}

void TestWorkerThread::answerAll(Answer answer)
{
    setScript([answer](const Attempt&) { return answer; });
}

void TestWorkerThread::releaseHeld(size_t count, Answer answer)
{
    if (!m_worker)
        return;
    // Returns before anything is released. The arguments travel as qulonglong and int, which Qt
    // can queue without registering a type; releaseHeldSlot() casts them back.
    QMetaObject::invokeMethod(m_worker, "releaseHeldSlot", Qt::QueuedConnection,
                              Q_ARG(qulonglong, static_cast<qulonglong>(count)), Q_ARG(int, static_cast<int>(answer)));
}

void TestWorkerThread::releaseAllHeld(Answer answer)
{
    releaseHeld(SIZE_MAX, answer);
}

bool TestWorkerThread::shutdown(std::chrono::milliseconds deadline)
{
    if (!m_thread)
        return true;
    // Takes the worker out of the queue's lanes before its thread ends and deletes it.
    if (m_handOff)
        m_queue->setHandOffLanes({});
    m_thread->quit();
    bool ended = m_thread->wait(static_cast<unsigned long>(deadline.count()));
    if (!ended) {
        ADD_FAILURE() << "the worker's thread did not end within " << deadline.count() << " ms";
        // It cannot be deleted while it runs: wait it out.
        m_thread->wait();
    }
    m_log.synchronize();
    // The worker was deleted by the thread's finished signal, so only the thread is left. The null
    // pointers turn later calls of setScript(), releaseHeld() and shutdown() into no-ops.
    delete m_thread;
    m_thread = nullptr;
    m_worker = nullptr;
    return ended;
}

} // namespace queuetest
