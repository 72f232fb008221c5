// TestRequestWorker: a worker for tests of the RequestQueue. It takes the
// queue's send signals on a thread of its own and answers each attempt the
// way the HTTP workers do, by the test's script: at once without network
// (complete, or resend after a retryable failure), held until the test
// releases it, or with a real POST or PUT through its own network manager
// to a loopback peer. Everything it received and how each attempt ended is
// logged for the test to read.
//
// With the direct hand-off (TestWorkerThread's handOff) the worker takes
// the queue's hand-off (as the lane its number names) as the HTTP workers
// do and, as they do, sends a connection's next requests itself after
// every answer (advance and takeNextToSend) instead of leaving them to the
// dispatcher.
//
// TestWorkerThread owns the worker and its thread: it creates the worker
// without parent; as lane 0 it connects it to the queue's two signals with
// queued connections (and, with the hand-off, registers it as the queue's
// one lane); it moves it to a new QThread and starts that thread's event
// loop. shutdown() (or the destructor) quits the thread and waits for it
// with a deadline; an expired wait is reported as a test failure. The
// worker, its network manager and its replies are deleted on the worker's
// thread as the thread finishes.
//
// Threads: the worker's slots run on the worker's thread only; the log, the
// script and the releases may be used from any thread (the test's).
#pragma once

#include "delivery/RequestQueue.h"

#include <QObject>
#include <QHash>
#include <QString>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

class IRequestAction;
class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;
class QThread;

namespace queuetest {

using Clock = std::chrono::steady_clock;

// How the worker answers one attempt.
enum class Answer {
    Complete, // at once, without network: done (success, or a failure that is not retried)
    Resend,   // at once, without network: a retryable failure, to be sent again
    Hold,     // kept, reply pending, until the test releases it
    Http,     // a real POST or PUT to the request's URL; the reply's error decides
};

// One send signal the worker received.
struct Attempt {
    QString taskId;
    QString payload;
    const QNetworkRequest* networkRequest = nullptr; // compared only; never read by tests
    bool put = false;          // processPutCommandSignal (else post)
    int number = 0;            // 1: first attempt of this payload, 2: first resend, ...
    Clock::time_point at;      // arrival on the worker's thread
    Answer answer = Answer::Complete;
    // The task's counts when the signal arrived.
    uint32_t queueSize = 0;
    uint32_t bufferSize = 0;
    uint32_t pendingReplies = 0;
};

// How one attempt ended.
struct Outcome {
    QString taskId;
    QString payload;
    bool completed = false;             // completeRequest; false: markForResend
    int networkError = -1;              // the reply's QNetworkReply::NetworkError; -1 without network
    const QNetworkReply* reply = nullptr; // the reply (Http), compared only
    Clock::time_point at;
};

// Decides the answer to an attempt; called on the worker's thread.
using Script = std::function<Answer(const Attempt&)>;

// What the worker received and did; shared by the worker's thread (writer)
// and the test (reader). Every member is guarded by m_mutex.
class WorkerLog {
public:
    void addAttempt(const Attempt& attempt);
    void addOutcome(const Outcome& outcome);
    void setHeldCount(size_t count);

    std::vector<Attempt> attempts() const;
    std::vector<Outcome> outcomes() const;
    size_t attemptCount() const;
    size_t outcomeCount() const;
    // Outcomes that completed their request.
    size_t completedCount() const;
    // Attempts that got Answer::Hold and were not released yet.
    size_t heldCount() const;
    // The payloads of the first attempts, in arrival order.
    std::vector<QString> firstAttemptPayloads() const;
    // The payloads whose attempts completed, in completion order.
    std::vector<QString> completedPayloads() const;
    // Takes and releases the lock once: after the worker's thread has been
    // waited for, this orders its last writes before what the caller does
    // next where the thread sanitizer can see it (it cannot see the wait).
    void synchronize() const;

private:
    mutable std::mutex m_mutex;
    std::vector<Attempt> m_attempts; // guarded by m_mutex
    std::vector<Outcome> m_outcomes; // guarded by m_mutex
    size_t m_heldCount = 0;          // guarded by m_mutex
    size_t m_completedCount = 0;     // guarded by m_mutex
};

// The worker object; lives on its TestWorkerThread's thread.
class TestRequestWorker : public QObject, public IHandOffLane {
    Q_OBJECT
public:
    // Neither is owned; both outlive the worker. `handOff`: the worker
    // sends the connection's next requests itself (see above), as the
    // queue's lane number `lane`.
    TestRequestWorker(RequestQueue* queue, WorkerLog* log, bool handOff = false, int lane = 0);
    ~TestRequestWorker() override;

    // The script for the attempts that follow (any thread).
    void setScript(Script script);

    // The retryable errors of the HTTP workers: a reply ending with one is
    // marked for resend, any other ends the request.
    static bool isRetryable(int networkError);

public Q_SLOTS:
    void processPostCommandSlot(const QString& taskId, QNetworkRequest* networkRequest, const QString& payload,
                                IRequestAction* action);
    void processPutCommandSlot(const QString& taskId, QNetworkRequest* networkRequest, const QString& payload,
                               IRequestAction* action);
    // Answers the oldest held attempts (at most `count`) with the Answer
    // `answer`; queued by name from TestWorkerThread::releaseHeld, so that
    // Qt copies the arguments.
    void releaseHeldSlot(qulonglong count, int answer);
    // The queue's hand-off (handOffReady, queued): sends for every
    // connection handed over.
    void handOffSlot();

public:
    // --- IHandOffLane (any thread): posts handOffSlot to the worker's thread.
    void handOffReady() override;
    // Answers the oldest held attempts (at most `count`) with `answer`.
    // Worker's thread only.
    void releaseHeld(size_t count, Answer answer);

Q_SIGNALS:
    // Queued to the worker's thread by handOffReady.
    void handOffReadySignal();

private Q_SLOTS:
    void finishedSlot(QNetworkReply* reply);

private:
    // An attempt whose answer is still to be given.
    struct Held {
        QString taskId;
        QNetworkRequest* networkRequest = nullptr; // owned by the request in the queue's buffer
        QString payload;
        bool put = false;
        IRequestAction* action = nullptr; // not owned
    };

    void process(const QString& taskId, QNetworkRequest* networkRequest, const QString& payload,
                 IRequestAction* action, bool put);
    void answer(const Held& held, Answer answer);
    // Without network: complete (or mark for resend), then move and refill.
    void answerAtOnce(const Held& held, bool complete);
    void startHttp(const Held& held);
    // After an attempt ended, called before and after its outcome is
    // logged (outcomeLogged): the dispatcher's next pass (before), or
    // sendNext (hand-off; after).
    void moveOn(const QString& taskId, bool outcomeLogged);
    // The hand-off's sending: advance, then every request takeNextToSend
    // gives. A call made while one runs (an answer given at once) adds the
    // connection to that call's list instead of nesting.
    void sendNext(const QString& taskId);

    RequestQueue* const m_queue;
    WorkerLog* const m_log;
    const bool m_handOff;
    const int m_lane;
    std::mutex m_scriptMutex;
    Script m_script;                        // guarded by m_scriptMutex; called with it held
    // Worker's thread only:
    QNetworkAccessManager* m_network = nullptr; // child of this worker, created on first use
    QHash<QString, int> m_attemptsOfPayload;
    std::deque<Held> m_held;
    QHash<QNetworkReply*, Held> m_running;  // replies started and not finished
    std::deque<QString> m_sendNextTasks;    // connections sendNext is still to serve
    bool m_sendingNext = false;             // sendNext runs
};

// Owns a TestRequestWorker and the thread it runs on.
class TestWorkerThread {
public:
    // Starts the worker's thread, connected to `queue` (not owned; must
    // outlive this object); `handOff` turns the queue's direct hand-off on
    // (and shutdown turns it off). A worker of a further lane (`lane` > 0)
    // gets no send signals of the dispatcher and is not made the queue's
    // lane: the test hands the queue every lane (handOffLane()).
    explicit TestWorkerThread(RequestQueue* queue, bool handOff = false, int lane = 0);
    ~TestWorkerThread();
    TestWorkerThread(const TestWorkerThread&) = delete;
    TestWorkerThread& operator=(const TestWorkerThread&) = delete;

    // Before shutdown only.
    void setScript(Script script);
    // Every attempt gets `answer`.
    void answerAll(Answer answer);
    // Answers the oldest held attempts, on the worker's thread.
    void releaseHeld(size_t count, Answer answer);
    void releaseAllHeld(Answer answer);

    const WorkerLog& log() const { return m_log; }
    // The worker as the queue's hand-off sees it (for setHandOffLanes).
    IHandOffLane* handOffLane() const { return m_worker; }

    // Quits the thread and waits for it; false (and a test failure) when it
    // does not end within the deadline. Called by the destructor too.
    bool shutdown(std::chrono::milliseconds deadline = std::chrono::milliseconds(10000));

private:
    WorkerLog m_log;                   // outlives the worker
    RequestQueue* const m_queue;       // not owned
    const bool m_handOff;
    QThread* m_thread = nullptr;       // owned; deleted after it has ended
    // Deleted on its thread as the thread finishes; null after shutdown.
    TestRequestWorker* m_worker = nullptr;
};

} // namespace queuetest
