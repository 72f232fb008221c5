// The request queue with a worker on a thread of its own: the pace of
// sequential and parallel connections, the direct hand-off to the worker
// (requests sent while the dispatcher cannot move), the queue bound with
// requests in flight, dropping and overflowing into the store-and-forward file and
// coming back from it in order, packing of data changes, resending and its
// pauses, requests handed back by a full roll-over file, replies aborted by
// their time-out and at stop, and a soak of many requests through one queue.
//
// Requests are built from configured actions; requests read back from the
// file find their action again through the configuration, as in the
// gateway. The worker answers at once, holds requests until the test
// releases them, or sends them for real to loopback peers.
#include "tests/delivery/TestRequestWorker.h"

#include "actions/RestTriggerAction.h"
#include "delivery/RequestQueue.h"
#include "delivery/RequestSafTask.h"
#include "delivery/RestRequest.h"
#include "frame/HostCallbacks.h"
#include "runtime/HGCmnConvert.h"
#include "tests/support/HoldingServer.h"
#include "tests/support/InProcessPlugin.h"
#include "tests/support/TestSupport.h"

#include <QNetworkReply>
#include <QThread>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using configtest::line;
using configtest::restLine;
using inprocess::PluginTest;
using queuetest::Answer;
using queuetest::Attempt;
using queuetest::Clock;
using queuetest::Outcome;
using queuetest::TestWorkerThread;
using std::chrono::milliseconds;

const QString kTask = QStringLiteral("t1");
const QString kOtherTask = QStringLiteral("u1");
// Long enough for a slow sanitizer build; a test that passes never waits it out.
constexpr milliseconds kDeadline{30000};

// How a test sets up its queue.
struct QueueOptions {
    bool sequential = true;
    uint32_t maxQueueSize = RequestQueue::kDefaultMaxQueueSize;
    // addTask(t1) before the first request.
    bool registerTask = true;
    // setResendDelays(resendBaseMs, resendCeilingMs); false keeps the
    // queue's defaults (environment or built in).
    bool setResendDelays = true;
    uint32_t resendBaseMs = 0;
    uint32_t resendCeilingMs = 0;
    // The worker takes the direct hand-off and sends a connection's next
    // requests itself, as the HTTP workers do.
    bool handOff = false;
};

// A loopback port that refuses connections: bound, never listening.
class RefusingPort {
public:
    RefusingPort()
    {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = testsupport::loopbackSocketAddress();
        socklen_t length = sizeof(address);
        if (m_fd >= 0 && bind(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
            getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            m_port = ntohs(address.sin_port);
    }
    ~RefusingPort()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    uint16_t port() const { return m_port; } // 0: could not be set up

private:
    int m_fd = -1;
    uint16_t m_port = 0;
};

std::u16string loopbackAddress(uint16_t port)
{
    return u"127.0.0.1:" + QString::number(port).toStdU16String();
}

std::u16string u16(const QString& text)
{
    return text.toStdU16String();
}

// How the queue writes an address into its traces ("[0x%08x]").
QString addressText(const void* address)
{
    return QString::asprintf("[0x%08x]", static_cast<uint32_t>(reinterpret_cast<uintptr_t>(address)));
}

std::vector<QString> payloadList(std::initializer_list<const char*> payloads)
{
    std::vector<QString> list;
    for (const char* payload : payloads)
        list.push_back(QString::fromUtf8(payload));
    return list;
}

std::string joined(const std::vector<QString>& payloads)
{
    std::string text;
    for (const QString& payload : payloads)
        text += (text.empty() ? "" : " ") + payload.left(24).toStdString();
    return text;
}

class RequestQueueTest : public PluginTest {
protected:
    void TearDown() override
    {
        finish();
        PluginTest::TearDown();
    }

    // Connections t1 (actions A, B, C posting, U putting) and u1 (action A)
    // on `address`, with the connect time-out in seconds.
    // `secondTimeoutSeconds` is Conn2's time-out when not empty.
    void configure(const std::u16string& address = u"127.0.0.1:9", const std::u16string& timeoutSeconds = u"0",
                   const std::u16string& secondTimeoutSeconds = u"")
    {
        parse(restLine({u"t1", u"Conn1", u"Active", u"HTTP", address, u"Anonymous", u"SendText", u"SendQuotes",
                        timeoutSeconds}) +
              restLine({u"u1", u"Conn2", u"Active", u"HTTP", address, u"Anonymous", u"SendText", u"SendQuotes",
                        secondTimeoutSeconds.empty() ? timeoutSeconds : secondTimeoutSeconds}));
        std::u16string actions;
        for (const char16_t* name : {u"A", u"B", u"C"})
            actions += line({u"REST_REQ", u"", u"t1", name, u"Active", u"\"items\"", u"POST", u"", u"{}",
                             u"application/json", u"x"});
        actions += line({u"REST_REQ", u"", u"t1", u"U", u"Active", u"\"items\"", u"PUT", u"", u"{}",
                         u"application/json", u"x"});
        actions += line({u"REST_REQ", u"", u"u1", u"A", u"Active", u"\"items\"", u"POST", u"", u"{}",
                         u"application/json", u"x"});
        parseActions(actions);
        for (const char* name : {"A", "B", "C", "U"})
            ASSERT_NE(actionOf(name), nullptr) << name;
        ASSERT_NE(actionOf("A", u"u1"), nullptr);
    }

    // The queue and its worker.
    void start(const QueueOptions& options = QueueOptions())
    {
        m_queue = std::make_unique<RequestQueue>();
        m_queue->setSequential(options.sequential);
        m_queue->setMaxQueueSize(options.maxQueueSize);
        if (options.setResendDelays)
            m_queue->setResendDelays(options.resendBaseMs, options.resendCeilingMs);
        if (options.registerTask)
            m_queue->addTask(kTask);
        m_worker = std::make_unique<TestWorkerThread>(m_queue.get(), options.handOff);
    }

    // Gives t1 a store-and-forward file in the test's folder and makes it
    // the overflow of the queue.
    RequestSafTask* openStore(uint32_t maxStoredRequests, bool rollOver, bool packDataChanges = false,
                              uint32_t maxPackedChanges = 0, uint32_t maxFileSizeMiB = 1)
    {
        RequestSafTask* store = RequestSafTask::instance(kTask);
        if (!store) {
            ADD_FAILURE() << "no store-and-forward file for " << kTask.toStdString();
            return nullptr;
        }
        store->setFolderName(ToHGCmnString(QString::fromStdString(m_dir.path())));
        store->setMaxFileSize(maxFileSizeMiB);
        store->setMaxStoredRequests(maxStoredRequests);
        store->setRollOver(rollOver);
        if (!store->init()) {
            ADD_FAILURE() << "the store-and-forward file could not be opened in " << m_dir.path();
            return nullptr;
        }
        m_queue->registerStoreAndForward(kTask, packDataChanges, maxPackedChanges);
        return store;
    }

    RestTriggerAction* actionOf(const char* name, const char16_t* taskId = u"t1")
    {
        return action<RestTriggerAction>(taskId, name);
    }

    // A request of the action with this payload.
    IRequest* request(const char* actionName, const QString& payload, const char16_t* taskId = u"t1")
    {
        RestTriggerAction* sender = actionOf(actionName, taskId);
        if (!sender)
            return nullptr;
        sender->PrepareTemplate(ToHGCmnString(payload));
        return new RestRequest(sender);
    }
    void add(const char* actionName, const QString& payload, const char16_t* taskId = u"t1")
    {
        IRequest* made = request(actionName, payload, taskId);
        ASSERT_NE(made, nullptr) << actionName;
        m_queue->addRequest(made);
    }
    void add(const char* actionName, const char* payload, const char16_t* taskId = u"t1")
    {
        add(actionName, QString::fromUtf8(payload), taskId);
    }
    // A request whose payload is "<id>:" padded with 'x' to `length`
    // characters (appended to the request: a template that long would take
    // its time being prepared).
    void addPadded(const char* actionName, const QString& id, int length)
    {
        IRequest* made = request(actionName, id + QLatin1Char(':'));
        ASSERT_NE(made, nullptr) << actionName;
        made->appendPayload(QString(length - id.size() - 1, QLatin1Char('x')));
        m_queue->addRequest(made);
    }

    const queuetest::WorkerLog& log() const { return m_worker->log(); }

    // The last recorded traces, one a line: shown when a wait runs out.
    std::string traceTail(size_t count = 12)
    {
        std::lock_guard<std::mutex> lock(inprocess::traceLock());
        const std::vector<inprocess::RecordedTrace>& all = inprocess::traces();
        std::string text = "\nlast traces:";
        for (size_t i = all.size() > count ? all.size() - count : 0; i < all.size(); ++i)
            text += "\n  " + QString::fromStdU16String(all[i].text).left(160).toStdString();
        return text;
    }

    bool waitFor(const std::function<bool()>& condition, milliseconds deadline = kDeadline)
    {
        return testsupport::waitUntil(condition, deadline);
    }
    bool waitForCompleted(size_t count, milliseconds deadline = kDeadline)
    {
        return waitFor([&] { return log().completedCount() >= count; }, deadline);
    }

    // Stops the dispatcher and waits for it, lets the worker finish what
    // the stop aborted, ends the worker's thread and destroys the queue.
    void finish()
    {
        if (!m_queue)
            return;
        m_queue->stop();
        EXPECT_TRUE(m_queue->wait(static_cast<unsigned long>(kDeadline.count())))
            << "the dispatcher did not end after stop";
        EXPECT_TRUE(waitFor([&] { return m_queue->totalPendingReplies() == 0; }))
            << "pending replies left after stop: " << m_queue->totalPendingReplies();
        if (m_worker)
            m_worker->shutdown();
        m_worker.reset();
        m_queue->removeStoreAndForward();
        m_queue.reset();
        RequestSafTask::removeInstance(kTask);
    }

    std::unique_ptr<RequestQueue> m_queue;
    std::unique_ptr<TestWorkerThread> m_worker; // stopped before m_queue goes
    testsupport::TempDir m_dir;
};

// --- Pace

TEST_F(RequestQueueTest, SequentialSendsOneAtATimeInFilingOrder)
{
    configure();
    start();
    m_worker->answerAll(Answer::Hold);
    add("A", "s1");
    add("U", "s2");
    add("A", "s3");
    // Filing is synchronous: the first waits in the buffer, the others in
    // the queue behind it.
    EXPECT_EQ(m_queue->bufferSize(kTask), 1u);
    EXPECT_EQ(m_queue->queueSize(kTask), 2u);
    EXPECT_TRUE(hasTrace(3, u"addRequest task t1 to queue, queue not full"));

    ASSERT_TRUE(waitFor([&] { return log().heldCount() == 1; }));
    EXPECT_EQ(m_queue->pendingReplyCount(kTask), 1u);
    EXPECT_EQ(m_queue->queueSize(kTask), 2u) << "the second must wait until the first reply is handled";
    for (size_t sent = 1; sent <= 3; ++sent) {
        ASSERT_TRUE(waitFor([&] { return log().heldCount() == 1 && log().attemptCount() == sent; })) << sent;
        m_worker->releaseHeld(1, Answer::Complete);
    }
    ASSERT_TRUE(waitForCompleted(3));

    const std::vector<Attempt> attempts = log().attempts();
    ASSERT_EQ(attempts.size(), 3u);
    EXPECT_EQ(joined(log().firstAttemptPayloads()), "s1 s2 s3");
    EXPECT_FALSE(attempts[0].put);
    EXPECT_TRUE(attempts[1].put);
    EXPECT_FALSE(attempts[2].put);
    for (size_t i = 0; i < attempts.size(); ++i) {
        // Counted on arrival: the request itself and nothing else in flight;
        // the ones behind it still in the queue (the first may arrive while
        // the others are being filed).
        EXPECT_EQ(attempts[i].bufferSize, 1u) << i;
        EXPECT_EQ(attempts[i].pendingReplies, 1u) << i;
        if (i > 0) {
            EXPECT_EQ(attempts[i].queueSize, 2u - i) << i;
        }
    }
    // The pass that sent the first found it alone in the buffer.
    EXPECT_TRUE(hasTrace(3, u"sequentialRequestBufferProcessing pending replies size: 0, buffer size: 1"));
    EXPECT_EQ(m_queue->bufferSize(kTask) + m_queue->queueSize(kTask) + m_queue->pendingReplyCount(kTask), 0u);
    EXPECT_EQ(actionOf("A")->sentCount(), 2u);
    EXPECT_EQ(actionOf("U")->sentCount(), 1u);
    EXPECT_EQ(actionOf("A")->droppedCount(), 0u);
}

TEST_F(RequestQueueTest, ParallelKeepsAtMostSixInFlightAndSendsMoreOnlyAfterAReply)
{
    configure();
    QueueOptions options;
    options.sequential = false;
    start(options);
    m_worker->answerAll(Answer::Hold);
    for (int i = 0; i < 10; ++i)
        add("A", QStringLiteral("p%1").arg(i));
    EXPECT_EQ(m_queue->bufferSize(kTask), 6u);
    EXPECT_EQ(m_queue->queueSize(kTask), 4u);

    ASSERT_TRUE(waitFor([&] { return log().heldCount() == 6; })) << log().heldCount() << " in flight" << traceTail();
    EXPECT_EQ(m_queue->pendingReplyCount(kTask), 6u);
    EXPECT_EQ(joined(log().firstAttemptPayloads()), "p0 p1 p2 p3 p4 p5");
    // Six in flight: no slot left until one reply is handled, then exactly
    // one more goes out (the buffer holds only that one unsent).
    m_worker->releaseHeld(1, Answer::Complete);
    ASSERT_TRUE(waitFor([&] { return log().attemptCount() == 7; }));
    ASSERT_TRUE(waitFor([&] { return log().heldCount() == 6; }));
    EXPECT_EQ(log().attempts().back().payload.toStdString(), "p6");
    EXPECT_EQ(log().attemptCount(), 7u);

    m_worker->answerAll(Answer::Complete);
    m_worker->releaseAllHeld(Answer::Complete);
    ASSERT_TRUE(waitForCompleted(10));
    const std::vector<Attempt> attempts = log().attempts();
    ASSERT_EQ(attempts.size(), 10u);
    std::set<QString> distinct;
    for (const Attempt& attempt : attempts) {
        distinct.insert(attempt.payload);
        EXPECT_LE(attempt.bufferSize, 6u) << attempt.payload.toStdString();
        EXPECT_LE(attempt.pendingReplies, 6u) << attempt.payload.toStdString();
        EXPECT_EQ(attempt.number, 1) << attempt.payload.toStdString();
    }
    EXPECT_EQ(distinct.size(), 10u);
    EXPECT_EQ(actionOf("A")->sentCount(), 10u);
    EXPECT_EQ(m_queue->totalBufferSize() + m_queue->totalQueueSize() + m_queue->totalPendingReplies(), 0u);
}

// Two lanes of one parallel connection: each takes at most its share of
// the six slots (three), the hand-off reaches the lane that holds fewer,
// and each lane sends the next requests itself after its own replies.
// Every request goes out once and ends once, whichever lane took it.
TEST_F(RequestQueueTest, LanesOfAParallelConnectionEachTakeTheirShareOfTheSlots)
{
    configure();
    QueueOptions options;
    options.sequential = false;
    options.handOff = true;
    start(options);
    TestWorkerThread lane1(m_queue.get(), true, 1);
    m_queue->setHandOffLanes({m_worker->handOffLane(), lane1.handOffLane()});
    m_worker->answerAll(Answer::Hold);
    lane1.answerAll(Answer::Hold);
    for (int i = 0; i < 10; ++i)
        add("A", QStringLiteral("p%1").arg(i));

    const auto held = [&] { return std::make_pair(m_worker->log().heldCount(), lane1.log().heldCount()); };
    ASSERT_TRUE(waitFor([&] { return held() == std::make_pair<size_t, size_t>(3, 3); }))
        << held().first << " and " << held().second << " held" << traceTail();
    EXPECT_EQ(m_queue->pendingReplyCount(kTask), 6u);

    // A reply of lane 0 frees a slot of its share: lane 0 sends the next.
    m_worker->releaseHeld(1, Answer::Complete);
    ASSERT_TRUE(waitFor([&] { return m_worker->log().attemptCount() == 4; })) << traceTail();
    ASSERT_TRUE(waitFor([&] { return held() == std::make_pair<size_t, size_t>(3, 3); }));
    EXPECT_EQ(lane1.log().attemptCount(), 3u);

    m_worker->answerAll(Answer::Complete);
    lane1.answerAll(Answer::Complete);
    m_worker->releaseAllHeld(Answer::Complete);
    lane1.releaseAllHeld(Answer::Complete);
    ASSERT_TRUE(waitFor([&] { return m_worker->log().completedPayloads().size() +
                                         lane1.log().completedPayloads().size() ==
                                     10; }))
        << traceTail();
    std::multiset<QString> sent;
    for (const TestWorkerThread* lane : {m_worker.get(), &lane1}) {
        for (const Attempt& attempt : lane->log().attempts()) {
            sent.insert(attempt.payload);
            EXPECT_EQ(attempt.number, 1) << attempt.payload.toStdString();
        }
    }
    EXPECT_EQ(sent.size(), 10u);
    EXPECT_EQ(std::set<QString>(sent.begin(), sent.end()).size(), 10u);
    EXPECT_GE(lane1.log().attemptCount(), 3u);
    EXPECT_EQ(actionOf("A")->sentCount(), 10u);
    EXPECT_EQ(m_queue->totalBufferSize() + m_queue->totalQueueSize() + m_queue->totalPendingReplies(), 0u);
    EXPECT_TRUE(lane1.shutdown());
}

TEST_F(RequestQueueTest, TaskNeverAddedIsNotVisitedUntilItIs)
{
    configure();
    QueueOptions options;
    options.sequential = false;
    start(options);
    add("A", "u-1", u"u1");
    add("A", "u-2", u"u1");
    add("A", "t-1");
    ASSERT_TRUE(waitForCompleted(1));
    // More traffic on t1 makes more passes; none of them looks at u1.
    add("A", "t-2");
    add("A", "t-3");
    ASSERT_TRUE(waitForCompleted(3));
    EXPECT_EQ(joined(log().firstAttemptPayloads()), "t-1 t-2 t-3");
    EXPECT_EQ(m_queue->bufferSize(kOtherTask), 2u);
    EXPECT_EQ(m_queue->pendingReplyCount(kOtherTask), 0u);
    EXPECT_EQ(m_queue->totalBufferSize(), 2u);
    EXPECT_EQ(actionOf("A", u"u1")->sentCount(), 0u);

    // Registered, it is served from the next pass on, in order.
    m_queue->addTask(kOtherTask);
    add("A", "u-3", u"u1");
    ASSERT_TRUE(waitForCompleted(6));
    EXPECT_EQ(joined(log().firstAttemptPayloads()), "t-1 t-2 t-3 u-1 u-2 u-3");
    EXPECT_EQ(m_queue->totalBufferSize() + m_queue->totalQueueSize(), 0u);
}

// --- The direct hand-off

// While it lives, holds the dispatcher's thread inside the next trace it
// gives, until release() (or the deadline, which timedOut() tells); every
// trace then goes on to the callback installed before.
class HeldDispatcher {
public:
    explicit HeldDispatcher(const QThread* dispatcher) : m_previous(HostCallbacks::snapshot())
    {
        {
            std::lock_guard<std::mutex> lock(s_mutex);
            s_open = false;
            s_holding = false;
            s_timedOut = false;
        }
        s_previous.store(m_previous.trace);
        s_dispatcher.store(dispatcher);
        OctHostCallbacks holding = m_previous;
        holding.trace = &HeldDispatcher::trace;
        HostCallbacks::install(&holding);
    }
    ~HeldDispatcher()
    {
        release();
        HostCallbacks::install(&m_previous);
        s_dispatcher.store(nullptr);
    }
    HeldDispatcher(const HeldDispatcher&) = delete;
    HeldDispatcher& operator=(const HeldDispatcher&) = delete;

    bool holding() const
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        return s_holding;
    }
    bool timedOut() const
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        return s_timedOut;
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        s_open = true;
        s_opened.notify_all();
    }

private:
    static void trace(uint32_t taskHandle, uint32_t level, const char16_t* text)
    {
        if (QThread::currentThread() == s_dispatcher.load()) {
            std::unique_lock<std::mutex> lock(s_mutex);
            s_holding = !s_open;
            if (!s_opened.wait_for(lock, kDeadline, [] { return s_open; }))
                s_timedOut = true;
            s_holding = false;
        }
        if (OctHostTraceFn previous = s_previous.load())
            previous(taskHandle, level, text);
    }

    static inline std::mutex s_mutex;
    static inline std::condition_variable s_opened; // with s_mutex
    static inline bool s_open = false;              // guarded by s_mutex
    static inline bool s_holding = false;           // guarded by s_mutex
    static inline bool s_timedOut = false;          // guarded by s_mutex
    static inline std::atomic<const QThread*> s_dispatcher{nullptr};
    static inline std::atomic<OctHostTraceFn> s_previous{nullptr};
    OctHostCallbacks m_previous;
};

// Requests that may go at once reach the worker without the dispatcher's
// thread: they are sent, one connection's in order, while it cannot move.
TEST_F(RequestQueueTest, HandedOverRequestsGoWhileTheDispatcherIsHeldUp)
{
    configure();
    for (const bool sequential : {true, false}) {
        SCOPED_TRACE(sequential ? "sequential" : "parallel");
        QueueOptions options;
        options.sequential = sequential;
        options.handOff = true;
        start(options);
        clearTraces();
        const uint32_t sentBefore = actionOf("A")->sentCount();
        HeldDispatcher held(m_queue.get());
        // The first request starts the dispatcher, whose first pass stops
        // at its first trace.
        add("A", "h0");
        ASSERT_TRUE(waitFor([&] { return held.holding(); })) << traceTail();
        ASSERT_TRUE(waitForCompleted(1)) << traceTail();
        // One onto the idle connection, then four at once: the worker sends
        // the first of them itself and each further one after a reply.
        add("A", "h1");
        ASSERT_TRUE(waitForCompleted(2)) << traceTail();
        for (int i = 2; i <= 5; ++i)
            add("A", QStringLiteral("h%1").arg(i));
        ASSERT_TRUE(waitForCompleted(6)) << traceTail();
        EXPECT_TRUE(held.holding()) << "the dispatcher was let go";

        const std::vector<QString> completed = log().completedPayloads();
        if (sequential) {
            EXPECT_EQ(joined(completed), "h0 h1 h2 h3 h4 h5");
        } else {
            EXPECT_EQ(std::set<QString>(completed.begin(), completed.end()).size(), 6u) << joined(completed);
        }
        // Picked and traced as a pass of the dispatcher picks them.
        size_t picks = 0;
        {
            std::lock_guard<std::mutex> lock(inprocess::traceLock());
            for (const inprocess::RecordedTrace& trace : inprocess::traces()) {
                if (trace.level == 3 &&
                    trace.text.rfind(u"sendRequestsFromRequestBuffer processPostCommand Signal [", 0) == 0)
                    ++picks;
            }
        }
        EXPECT_EQ(picks, 6u);
        EXPECT_EQ(actionOf("A")->sentCount() - sentBefore, 6u);
        EXPECT_EQ(m_queue->totalBufferSize() + m_queue->totalQueueSize() + m_queue->totalPendingReplies(), 0u);
        held.release();
        EXPECT_FALSE(held.timedOut());
        finish();
    }
}

// --- The queue bound and dropping

TEST_F(RequestQueueTest, FullQueueWithoutStoreAndForwardDropsTheNewRequest)
{
    struct Case {
        const char* name;
        bool sequential;
        uint32_t maxQueueSize;
        int filed;        // requests filed before the one that is dropped
        size_t inFlight;  // of them, sent and held
        const char16_t* results; // the results trace of the dropped one
    };
    const Case cases[] = {
        {"SequentialMaxTwo", true, 2, 2, 1,
         u"addRequest task t1 results: requests in SAF file 0, in queue 1, in buffer 1, pending replies 1"},
        // Requests in flight count against the bound: 6 sent + 4 queued = 10.
        {"ParallelInFlightShrinkTheRoom", false, 10, 10, 6,
         u"addRequest task t1 results: requests in SAF file 0, in queue 4, in buffer 6, pending replies 6"},
    };
    configure();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t droppedBefore = actionOf("B")->droppedCount();
        QueueOptions options;
        options.sequential = c.sequential;
        options.maxQueueSize = c.maxQueueSize;
        start(options);
        m_worker->answerAll(Answer::Hold);
        for (int i = 0; i < c.filed; ++i)
            add("A", QStringLiteral("d%1").arg(i));
        ASSERT_TRUE(waitFor([&] { return log().heldCount() == c.inFlight; }))
            << log().heldCount() << " in flight" << traceTail();
        EXPECT_EQ(m_queue->queueSize(kTask), c.filed - c.inFlight);

        clearTraces();
        add("B", "dropped");
        EXPECT_TRUE(hasTrace(3, u"addRequest task t1 remove and discard request, queue full, SAF is not active"));
        EXPECT_TRUE(hasTrace(3, c.results));
        EXPECT_EQ(actionOf("B")->droppedCount(), droppedBefore + 1);
        EXPECT_EQ(actionOf("A")->droppedCount(), 0u);
        EXPECT_EQ(m_queue->queueSize(kTask), c.filed - c.inFlight);

        m_worker->answerAll(Answer::Complete);
        m_worker->releaseAllHeld(Answer::Complete);
        ASSERT_TRUE(waitForCompleted(static_cast<size_t>(c.filed)));
        std::vector<QString> completed = log().completedPayloads();
        EXPECT_EQ(std::count(completed.begin(), completed.end(), QStringLiteral("dropped")), 0);
        if (c.sequential) {
            EXPECT_EQ(joined(completed), "d0 d1");
        }
        EXPECT_EQ(completed.size(), static_cast<size_t>(c.filed));
        finish();
    }
}

// --- Store-and-forward

TEST_F(RequestQueueTest, OverflowGoesToTheFileAndComesBackInOrder)
{
    // Request k0 is in flight, k1 and k2 fill the queue (bound 3), k3..k9
    // wait in the file. Then the bound is configured anew and k10 comes:
    // it must never overtake what waits in the file.
    struct Case {
        const char* name;
        uint32_t newMaxQueueSize;
        const char16_t* trace; // how k10 is filed
        uint32_t storedAfter;
        uint32_t queuedAfter;
    };
    const Case cases[] = {
        {"QueueStillFull", 3, u"addRequest task t1 to file, queue full, SAF is active, file not full", 8, 2},
        // Room for three: k3..k5 come back first, which fills the queue,
        // and k10 goes behind k9.
        {"RoomForSomeOfTheFile", 6, u"addRequest task t1 to file, queue full, SAF is active, file not full", 5, 5},
        // Room for all: the file is emptied first, then k10 joins the queue.
        {"RoomForAll", 20, u"addRequest task t1 to queue, queue not full", 0, 10},
    };
    configure();
    // With the dispatcher alone, and with the worker taking the hand-off.
    for (const bool handOff : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (handOff ? ", hand-off" : ", dispatcher"));
            QueueOptions options;
            options.maxQueueSize = 3;
            options.handOff = handOff;
            start(options);
            RequestSafTask* store = openStore(100, false);
            ASSERT_NE(store, nullptr);
            m_worker->answerAll(Answer::Hold);
            add("A", "k0");
            ASSERT_TRUE(waitFor([&] { return log().heldCount() == 1; }));
            clearTraces();
            for (int i = 1; i <= 9; ++i)
                add("A", QStringLiteral("k%1").arg(i));
            EXPECT_EQ(m_queue->queueSize(kTask), 2u);
            EXPECT_EQ(m_queue->storedCount(kTask), 7u);
            EXPECT_EQ(m_queue->totalStoredCount(), 7u);
            EXPECT_EQ(store->storedCount(), 7u);
            EXPECT_TRUE(hasTrace(3, u"addRequest task t1 to file, queue full, SAF is active, file not full"));
            EXPECT_TRUE(hasTrace(
                3, u"addRequest task t1 results: requests in SAF file 7, in queue 2, in buffer 1, pending replies 1"));

            clearTraces();
            m_queue->setMaxQueueSize(c.newMaxQueueSize);
            add("A", "k10");
            EXPECT_TRUE(hasTrace(3, c.trace));
            EXPECT_EQ(m_queue->storedCount(kTask), c.storedAfter);
            EXPECT_EQ(m_queue->queueSize(kTask), c.queuedAfter);

            m_worker->answerAll(Answer::Complete);
            m_worker->releaseAllHeld(Answer::Complete);
            ASSERT_TRUE(waitForCompleted(11));
            EXPECT_EQ(joined(log().completedPayloads()), "k0 k1 k2 k3 k4 k5 k6 k7 k8 k9 k10");
            for (const Attempt& attempt : log().attempts())
                EXPECT_LE(attempt.queueSize + attempt.bufferSize, c.newMaxQueueSize + 1)
                    << attempt.payload.toStdString();
            EXPECT_EQ(m_queue->storedCount(kTask), 0u);
            EXPECT_EQ(actionOf("A")->droppedCount(), 0u);

            // The queue removes the stores it was given.
            m_queue->removeStoreAndForward();
            EXPECT_EQ(RequestSafTask::find(kTask), nullptr);
            EXPECT_EQ(m_queue->storedCount(kTask), 0u);
            finish();
        }
    }
}

TEST_F(RequestQueueTest, FullFileWithoutRollOverDropsByTheTable)
{
    configure();
    QueueOptions options;
    options.maxQueueSize = 3;
    start(options);
    // At most two stored requests: the count is tested before a write, so a
    // third still goes in and the fourth is refused.
    ASSERT_NE(openStore(2, false), nullptr);
    m_worker->answerAll(Answer::Hold);
    add("A", "k0");
    ASSERT_TRUE(waitFor([&] { return log().heldCount() == 1; }));
    for (int i = 1; i <= 5; ++i)
        add("A", QStringLiteral("k%1").arg(i));
    EXPECT_EQ(m_queue->storedCount(kTask), 3u);

    struct Case {
        const char* payload;
        const char16_t* trace;
    };
    const Case cases[] = {
        {"refused", u"addRequest task t1 to file, queue full, SAF is active, file not full, add to SAF file failure"},
        {"full", u"addRequest task t1 remove and discard request, queue full, SAF is active, file full, rollover "
                 u"disabled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        clearTraces();
        const uint32_t dropped = actionOf("B")->droppedCount();
        add("B", c.payload);
        EXPECT_TRUE(hasTrace(3, c.trace));
        EXPECT_EQ(actionOf("B")->droppedCount(), dropped + 1);
        EXPECT_EQ(m_queue->storedCount(kTask), 3u);
    }

    m_worker->answerAll(Answer::Complete);
    m_worker->releaseAllHeld(Answer::Complete);
    ASSERT_TRUE(waitForCompleted(6));
    EXPECT_EQ(joined(log().completedPayloads()), "k0 k1 k2 k3 k4 k5");
    EXPECT_EQ(actionOf("B")->sentCount(), 0u);
    EXPECT_EQ(actionOf("A")->droppedCount(), 0u);
}

TEST_F(RequestQueueTest, HandedBackRequestsReplaceTheOldestThatAreNotInFlight)
{
    // A roll-over file of 1 MiB with two records of about a third of it
    // each: storing a record of two thirds hands both back at once.
    configure();
    QueueOptions options;
    options.sequential = false;
    options.maxQueueSize = 4;
    options.registerTask = false;
    start(options);
    ASSERT_NE(openStore(100, true), nullptr);
    m_worker->answerAll(Answer::Hold);

    // Buffer: "inflight" and "unsent" (filed in parallel mode while the
    // task is not served yet); then sequential, so that once "inflight" is
    // sent nothing may pass it.
    add("A", "inflight");
    add("B", "unsent");
    EXPECT_EQ(m_queue->bufferSize(kTask), 2u);
    m_queue->setSequential(true);
    m_queue->addTask(kTask);
    add("C", "q1");
    add("A", "q2");
    add("A", "q3");
    ASSERT_TRUE(waitFor([&] { return log().heldCount() == 1; }));
    EXPECT_EQ(joined(log().firstAttemptPayloads()), "inflight");
    EXPECT_EQ(m_queue->bufferSize(kTask), 2u);
    EXPECT_EQ(m_queue->queueSize(kTask), 3u);

    // Queue full (4 - 1 in flight = 3): both go to the file.
    addPadded("A", QStringLiteral("r1"), 175000);
    addPadded("A", QStringLiteral("r2"), 175000);
    EXPECT_EQ(m_queue->storedCount(kTask), 2u);

    clearTraces();
    addPadded("A", QStringLiteral("n"), 350000);
    EXPECT_TRUE(hasTrace(3, u"removeRequests task t1, number of requests removed from buffer 1, and from queue 1"));
    EXPECT_TRUE(hasTrace(3, u"addRequest task t1 to file, queue full, SAF is active, file not full"));
    EXPECT_EQ(actionOf("B")->droppedCount(), 1u); // "unsent"
    EXPECT_EQ(actionOf("C")->droppedCount(), 1u); // "q1"
    EXPECT_EQ(actionOf("A")->droppedCount(), 0u);
    EXPECT_EQ(m_queue->bufferSize(kTask), 1u);
    EXPECT_EQ(m_queue->queueSize(kTask), 4u); // q2 q3 r1 r2
    EXPECT_EQ(m_queue->storedCount(kTask), 1u); // n

    m_worker->answerAll(Answer::Complete);
    m_worker->releaseAllHeld(Answer::Complete);
    ASSERT_TRUE(waitForCompleted(6));
    std::vector<QString> ids;
    for (const QString& payload : log().completedPayloads())
        ids.push_back(payload.section(QLatin1Char(':'), 0, 0));
    EXPECT_EQ(joined(ids), "inflight q2 q3 r1 r2 n");
    EXPECT_EQ(log().completedPayloads().back().size(), 350000);
    EXPECT_EQ(actionOf("B")->sentCount(), 0u);
    EXPECT_EQ(actionOf("C")->sentCount(), 0u);
}

// --- Packing

TEST_F(RequestQueueTest, PackingJoinsPayloadsOfOneActionInQueueOrder)
{
    struct Case {
        const char* name;
        bool pack;
        uint32_t maxPacked;
        std::vector<QString> sent; // after "x0", which is in flight while the others are filed
    };
    const std::vector<Case> cases = {
        {"MaximumThree", true, 3, payloadList({"p1p2p3", "o1", "q1", "p4p5"})},
        {"NoLimit", true, 0, payloadList({"p1p2p3p4p5", "o1", "q1"})},
        {"MaximumOne", true, 1, payloadList({"p1", "o1", "p2", "q1", "p3", "p4", "p5"})},
        {"Off", false, 3, payloadList({"p1", "o1", "p2", "q1", "p3", "p4", "p5"})},
    };
    configure();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start();
        ASSERT_NE(openStore(100, false, c.pack, c.maxPacked), nullptr);
        m_worker->answerAll(Answer::Hold);
        add("U", "x0");
        ASSERT_TRUE(waitFor([&] { return log().heldCount() == 1; }));
        add("A", "p1");
        add("B", "o1");
        add("A", "p2");
        add("C", "q1");
        add("A", "p3");
        add("A", "p4");
        add("A", "p5");
        EXPECT_EQ(m_queue->queueSize(kTask), 7u);

        m_worker->answerAll(Answer::Complete);
        m_worker->releaseAllHeld(Answer::Complete);
        ASSERT_TRUE(waitForCompleted(1 + c.sent.size()));
        std::vector<QString> expected = payloadList({"x0"});
        expected.insert(expected.end(), c.sent.begin(), c.sent.end());
        EXPECT_EQ(joined(log().completedPayloads()), joined(expected));
        EXPECT_EQ(m_queue->queueSize(kTask) + m_queue->bufferSize(kTask), 0u);
        // Merged requests are neither sent on their own nor dropped.
        EXPECT_EQ(actionOf("A")->droppedCount(), 0u);
        EXPECT_EQ(m_queue->storedCount(kTask), 0u);
        finish();
    }
}

// --- Resending

TEST_F(RequestQueueTest, RetryableFailureIsResentWithTheSameNetworkRequest)
{
    RefusingPort refusing;
    ASSERT_NE(refusing.port(), 0);
    struct Case {
        const char* name;
        Answer failure; // the first two attempts
    };
    const Case cases[] = {
        {"AnsweredAtOnce", Answer::Resend},
        // A real POST to a port that refuses: error 1, retryable.
        {"ConnectionRefused", Answer::Http},
    };
    configure(loopbackAddress(refusing.port()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t sentBefore = actionOf("A")->sentCount();
        start(); // sequential, resend at the next pass
        m_worker->setScript([&c](const Attempt& attempt) {
            return attempt.payload == QStringLiteral("r1") && attempt.number <= 2 ? c.failure : Answer::Complete;
        });
        add("A", "r1");
        add("B", "r2");
        ASSERT_TRUE(waitForCompleted(2));

        const std::vector<Attempt> attempts = log().attempts();
        ASSERT_EQ(attempts.size(), 4u);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(attempts[i].payload.toStdString(), "r1") << i;
            EXPECT_EQ(attempts[i].number, i + 1);
            EXPECT_EQ(attempts[i].networkRequest, attempts[0].networkRequest) << i;
        }
        EXPECT_EQ(attempts[3].payload.toStdString(), "r2") << "sequential: r2 waits behind r1's resends";
        const std::vector<Outcome> outcomes = log().outcomes();
        ASSERT_EQ(outcomes.size(), 4u);
        for (int i = 0; i < 2; ++i) {
            EXPECT_FALSE(outcomes[i].completed) << i;
            if (c.failure == Answer::Http) {
                EXPECT_EQ(outcomes[i].networkError, static_cast<int>(QNetworkReply::ConnectionRefusedError)) << i;
            }
        }
        EXPECT_EQ(actionOf("A")->sentCount(), sentBefore + 3);
        EXPECT_EQ(actionOf("A")->droppedCount(), 0u);
        EXPECT_EQ(m_queue->bufferSize(kTask) + m_queue->pendingReplyCount(kTask), 0u);
        finish();
    }
}

TEST_F(RequestQueueTest, ResendPausesDoubleUpToTheCeiling)
{
    struct Case {
        const char* name;
        bool set;                 // setResendDelays(base, ceiling); else the defaults
        uint32_t base;
        uint32_t ceiling;
        const char* environmentBase;    // OCT_RESEND_DELAY_MS, null: unset
        const char* environmentCeiling; // OCT_RESEND_MAX_DELAY_MS, null: unset
        std::vector<int64_t> minimumGapsMs; // between the attempts of the request
    };
    const std::vector<Case> cases = {
        {"Configured", true, 40, 160, nullptr, nullptr, {40, 80, 160, 160, 160}},
        {"FromEnvironment", false, 0, 0, "30", "60", {30, 60, 60}},
        // Neither: 500 ms.
        {"Default", false, 0, 0, nullptr, nullptr, {500}},
        // The setting wins over the environment.
        {"SettingOverEnvironment", true, 20, 20, "5000", "5000", {20, 20}},
    };
    configure();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::ScopedEnvironment base("OCT_RESEND_DELAY_MS", c.environmentBase);
        testsupport::ScopedEnvironment ceiling("OCT_RESEND_MAX_DELAY_MS", c.environmentCeiling);
        QueueOptions options;
        options.setResendDelays = c.set;
        options.resendBaseMs = c.base;
        options.resendCeilingMs = c.ceiling;
        start(options);
        const int failures = static_cast<int>(c.minimumGapsMs.size());
        m_worker->setScript([failures](const Attempt& attempt) {
            return attempt.number <= failures ? Answer::Resend : Answer::Complete;
        });
        add("A", "paced");
        ASSERT_TRUE(waitForCompleted(1));

        const std::vector<Attempt> attempts = log().attempts();
        ASSERT_EQ(attempts.size(), c.minimumGapsMs.size() + 1);
        for (size_t i = 1; i < attempts.size(); ++i) {
            const int64_t gapUs =
                std::chrono::duration_cast<std::chrono::microseconds>(attempts[i].at - attempts[i - 1].at).count();
            EXPECT_GE(gapUs, c.minimumGapsMs[i - 1] * 1000) << "gap before attempt " << i + 1;
        }
        finish();
    }
}

TEST_F(RequestQueueTest, PausedResendLetsOtherRequestsPassInParallelAndStopEndsThePause)
{
    configure();
    // With the dispatcher alone, and with the worker taking the hand-off.
    for (const bool handOff : {false, true}) {
        SCOPED_TRACE(handOff ? "hand-off" : "dispatcher");
        QueueOptions options;
        options.sequential = false;
        options.resendBaseMs = 60000;
        options.resendCeilingMs = 60000;
        options.handOff = handOff;
        start(options);
        m_worker->setScript([](const Attempt& attempt) {
            return attempt.payload == QStringLiteral("slow") ? Answer::Resend : Answer::Complete;
        });
        const uint32_t sentBefore = actionOf("A")->sentCount();
        add("A", "slow");
        ASSERT_TRUE(waitFor([&] { return log().outcomeCount() == 1; }));
        for (int i = 1; i <= 5; ++i)
            add("B", QStringLiteral("f%1").arg(i));
        ASSERT_TRUE(waitForCompleted(5));
        // The wake-ups of five requests and their replies did not cut the pause.
        EXPECT_EQ(actionOf("A")->sentCount() - sentBefore, 1u);
        EXPECT_EQ(m_queue->bufferSize(kTask), 1u);
        EXPECT_EQ(m_queue->pendingReplyCount(kTask), 0u);

        // A dispatcher waiting for a resend due in a minute still stops at once.
        m_queue->stop();
        EXPECT_TRUE(m_queue->wait(static_cast<unsigned long>(kDeadline.count())));
        finish();
    }
}

// --- Replies that do not come

TEST_F(RequestQueueTest, StopAbortsEveryReplyInFlightOnce)
{
    testsupport::HoldingServer server;
    ASSERT_TRUE(server.listening()) << server.error();
    configure(loopbackAddress(server.port()));
    QueueOptions options;
    options.sequential = false;
    start(options);
    m_worker->answerAll(Answer::Http);
    add("A", "h1");
    add("U", "h2");
    add("A", "h3");
    ASSERT_TRUE(waitFor([&] { return server.requestCount() == 3; }))
        << server.requestCount() << " requests seen" << traceTail();
    EXPECT_EQ(m_queue->pendingReplyCount(kTask), 3u);
    EXPECT_EQ(log().outcomeCount(), 0u);

    m_queue->stop();
    ASSERT_TRUE(m_queue->wait(static_cast<unsigned long>(kDeadline.count())));
    ASSERT_TRUE(waitFor([&] { return log().outcomeCount() == 3; }));
    EXPECT_TRUE(hasTrace(3, u"RequestQueue::run -- Request queue thread finished, abort pending requests and replies."));
    std::set<const QNetworkReply*> replies;
    for (const Outcome& outcome : log().outcomes()) {
        EXPECT_EQ(outcome.networkError, static_cast<int>(QNetworkReply::OperationCanceledError));
        EXPECT_EQ(outcome.taskId, kTask);
        EXPECT_FALSE(outcome.payload.isEmpty()) << "the queue did not find the reply's request";
        replies.insert(outcome.reply);
        const std::u16string aborted =
            u"abortManagerPendingRequestsAndReplies reply " + u16(addressText(outcome.reply)) + u" aborted";
        EXPECT_TRUE(hasTrace(3, aborted)) << QString::fromStdU16String(aborted).toStdString();
    }
    EXPECT_EQ(replies.size(), 3u);
    size_t abortTraces = 0;
    {
        std::lock_guard<std::mutex> lock(inprocess::traceLock());
        for (const inprocess::RecordedTrace& trace : inprocess::traces())
            abortTraces += trace.text.rfind(u"abortManagerPendingRequestsAndReplies reply ", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(abortTraces, 3u) << "each reply is aborted once";
    // The aborts closed the connections.
    EXPECT_TRUE(waitFor([&] { return server.openConnectionCount() == 0; })) << server.openConnectionCount();
    EXPECT_EQ(m_queue->totalPendingReplies(), 0u);
    EXPECT_EQ(m_queue->totalBufferSize(), 0u);
}

TEST_F(RequestQueueTest, ReplyTimerAbortsAReplyThatNeverComes)
{
    testsupport::HoldingServer server;
    ASSERT_TRUE(server.listening()) << server.error();
    configure(loopbackAddress(server.port()), u"1");
    start();
    m_worker->answerAll(Answer::Http);
    add("A", "never");
    add("B", "next");
    ASSERT_TRUE(waitFor([&] { return log().outcomeCount() >= 1; }));
    const Outcome first = log().outcomes().front();
    const Attempt sent = log().attempts().front();
    EXPECT_EQ(first.payload.toStdString(), "never");
    EXPECT_EQ(first.networkError, static_cast<int>(QNetworkReply::OperationCanceledError));
    EXPECT_TRUE(first.completed);
    EXPECT_GE(std::chrono::duration_cast<milliseconds>(first.at - sent.at).count(), 1000);
    // Sequential: the next goes out once the first has ended.
    ASSERT_TRUE(waitFor([&] { return server.requestCount() == 2; })) << server.requestCount();
    EXPECT_GE(server.connectionCount(), 1u);
    EXPECT_EQ(server.requestLines().front(), "POST /items HTTP/1.1");
}

// The time-outs of replies that run at once are kept apart: a shorter
// time-out started after a longer one ends its reply before the longer one
// is due, and each reply is aborted at its own time-out, never before.
TEST_F(RequestQueueTest, ReplyTimersOfDifferentTimeOutsEachAbortAtTheirOwn)
{
    testsupport::HoldingServer server;
    ASSERT_TRUE(server.listening()) << server.error();
    configure(loopbackAddress(server.port()), u"3", u"1");
    start();
    m_queue->addTask(kOtherTask);
    m_worker->answerAll(Answer::Http);
    add("A", "long");
    ASSERT_TRUE(waitFor([&] { return log().attempts().size() == 1; }));
    add("A", "short", u"u1");
    ASSERT_TRUE(waitFor([&] { return log().outcomeCount() >= 2; }, std::chrono::milliseconds(10000)))
        << log().attempts().size() << " sent, " << log().outcomeCount() << " ended";
    std::map<std::string, Clock::time_point> sentAt;
    for (const Attempt& attempt : log().attempts())
        sentAt.emplace(attempt.payload.toStdString(), attempt.at);
    const std::vector<Outcome> outcomes = log().outcomes();
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(outcomes[0].payload.toStdString(), "short");
    EXPECT_EQ(outcomes[1].payload.toStdString(), "long");
    for (const Outcome& outcome : outcomes) {
        const std::string payload = outcome.payload.toStdString();
        EXPECT_EQ(outcome.networkError, static_cast<int>(QNetworkReply::OperationCanceledError)) << payload;
        const auto took = std::chrono::duration_cast<milliseconds>(outcome.at - sentAt.at(payload)).count();
        EXPECT_GE(took, payload == "short" ? 1000 : 3000) << payload;
    }
    // The short one did not wait for the long one's deadline.
    EXPECT_LT(outcomes[0].at, sentAt.at("long") + std::chrono::milliseconds(3000));
}

// --- Soak

// Counts the traces instead of recording them, while it lives.
class CountingTraces {
public:
    CountingTraces() : m_previous(HostCallbacks::snapshot())
    {
        OctHostCallbacks counting = m_previous;
        counting.trace = &CountingTraces::count;
        HostCallbacks::install(&counting);
    }
    ~CountingTraces() { HostCallbacks::install(&m_previous); }
    CountingTraces(const CountingTraces&) = delete;
    CountingTraces& operator=(const CountingTraces&) = delete;
    static uint64_t total() { return s_count.load(std::memory_order_relaxed); }

private:
    static void count(uint32_t, uint32_t, const char16_t*) { s_count.fetch_add(1, std::memory_order_relaxed); }
    static inline std::atomic<uint64_t> s_count{0};
    OctHostCallbacks m_previous;
};

class RequestQueueSoak : public RequestQueueTest {
protected:
    struct Figures {
        int requests = 0;
        size_t attempts = 0;
        uint32_t maxInMemory = 0;   // queue + buffer
        uint32_t maxStored = 0;
        int producerWaits = 0;
        double seconds = 0;
        uint64_t traces = 0;
    };

    // Files `requests` requests as fast as the file allows; the worker fails
    // a seeded share of the attempts with a retryable error.
    void soak(bool sequential, int requests, Figures* figures, bool handOff = false)
    {
        constexpr uint32_t kMaxQueueSize = 50;
        constexpr uint32_t kMaxStored = 3000;
        constexpr double kFailureShare = 0.05;
        configure();
        QueueOptions options;
        options.sequential = sequential;
        options.maxQueueSize = kMaxQueueSize;
        options.resendBaseMs = 1;
        options.resendCeilingMs = 4;
        options.handOff = handOff;
        start(options);
        ASSERT_NE(openStore(kMaxStored, false), nullptr);
        const uint32_t inMemoryBound = kMaxQueueSize + m_queue->maxPendingReplies();
        m_worker->setScript([rng = std::mt19937(20240611), fail = std::bernoulli_distribution(kFailureShare)](
                                const Attempt&) mutable { return fail(rng) ? Answer::Resend : Answer::Complete; });

        CountingTraces counting;
        const uint64_t tracesBefore = CountingTraces::total();
        const auto started = Clock::now();
        auto pending = [&] {
            return m_queue->queueSize(kTask) + m_queue->bufferSize(kTask) + m_queue->storedCount(kTask);
        };
        for (int i = 0; i < requests; ++i) {
            // Keep clear of the file's limit, so that nothing is dropped.
            if (pending() + 1 >= kMaxStored) {
                ++figures->producerWaits;
                ASSERT_TRUE(waitFor([&] { return pending() < kMaxStored / 2; }, milliseconds(120000)))
                    << "the queue stopped draining at request " << i << ", pending " << pending();
            }
            add("A", QString::number(i));
            const uint32_t inMemory = m_queue->queueSize(kTask) + m_queue->bufferSize(kTask);
            figures->maxInMemory = std::max(figures->maxInMemory, inMemory);
            figures->maxStored = std::max(figures->maxStored, m_queue->storedCount(kTask));
        }
        ASSERT_TRUE(waitForCompleted(static_cast<size_t>(requests), milliseconds(600000)))
            << log().completedCount() << " of " << requests << " completed";
        figures->seconds = std::chrono::duration<double>(Clock::now() - started).count();
        figures->traces = CountingTraces::total() - tracesBefore;
        figures->requests = requests;

        const std::vector<Attempt> attempts = log().attempts();
        const std::vector<Outcome> outcomes = log().outcomes();
        figures->attempts = attempts.size();
        for (const Attempt& attempt : attempts) {
            figures->maxInMemory = std::max(figures->maxInMemory, attempt.queueSize + attempt.bufferSize);
            EXPECT_LE(attempt.bufferSize, m_queue->maxPendingReplies());
        }
        EXPECT_LE(figures->maxInMemory, inMemoryBound);

        // Exactly once: every id completed once, after its failed attempts.
        std::vector<int> completions(static_cast<size_t>(requests), 0);
        std::vector<int> lastCompleted(static_cast<size_t>(requests), -1); // 1 completed, 0 resent
        std::vector<int> order;
        order.reserve(static_cast<size_t>(requests));
        for (const Outcome& outcome : outcomes) {
            bool ok = false;
            const int id = outcome.payload.toInt(&ok);
            ASSERT_TRUE(ok && id >= 0 && id < requests) << outcome.payload.toStdString();
            lastCompleted[static_cast<size_t>(id)] = outcome.completed ? 1 : 0;
            if (outcome.completed) {
                ++completions[static_cast<size_t>(id)];
                order.push_back(id);
            }
        }
        int missing = 0, twice = 0, endedResent = 0;
        for (int id = 0; id < requests; ++id) {
            missing += completions[static_cast<size_t>(id)] == 0 ? 1 : 0;
            twice += completions[static_cast<size_t>(id)] > 1 ? 1 : 0;
            endedResent += lastCompleted[static_cast<size_t>(id)] != 1 ? 1 : 0;
        }
        EXPECT_EQ(missing, 0);
        EXPECT_EQ(twice, 0);
        EXPECT_EQ(endedResent, 0);
        EXPECT_EQ(order.size(), static_cast<size_t>(requests));
        if (sequential) {
            int outOfOrder = 0;
            for (size_t i = 0; i < order.size(); ++i)
                outOfOrder += order[i] != static_cast<int>(i) ? 1 : 0;
            EXPECT_EQ(outOfOrder, 0) << "completions out of filing order";
        }
        EXPECT_EQ(actionOf("A")->droppedCount(), 0u);
        EXPECT_EQ(actionOf("A")->sentCount(), attempts.size());
        EXPECT_EQ(pending(), 0u);
        EXPECT_GT(figures->maxStored, 0u) << "the file was never used";
        EXPECT_GT(figures->attempts, static_cast<size_t>(requests)) << "no resend happened";
    }

    static void report(const char* name, const Figures& f)
    {
        std::cout << "[ soak     ] " << name << ": " << f.requests << " requests, " << f.attempts << " attempts ("
                  << (f.attempts - static_cast<size_t>(f.requests)) << " resends) in " << f.seconds << " s ("
                  << static_cast<int64_t>(f.requests / std::max(f.seconds, 1e-9)) << " requests/s); at most "
                  << f.maxInMemory << " in memory, " << f.maxStored << " in the file; producer waited "
                  << f.producerWaits << " times; " << f.traces << " traces" << std::endl;
        ::testing::Test::RecordProperty("seconds", std::to_string(f.seconds));
        ::testing::Test::RecordProperty("maxInMemory", static_cast<int>(f.maxInMemory));
    }
};

TEST_F(RequestQueueSoak, SequentialHundredThousandThroughStoreAndForwardInOrderExactlyOnce)
{
    Figures figures;
    soak(true, 100000, &figures);
    report("sequential", figures);
}

TEST_F(RequestQueueSoak, ParallelThroughStoreAndForwardExactlyOnce)
{
    Figures figures;
    soak(false, 30000, &figures);
    report("parallel", figures);
}

// The same with the worker taking the hand-off: requests handed over meet
// queued, stored and resent ones.
TEST_F(RequestQueueSoak, SequentialWithHandOffThroughStoreAndForwardInOrderExactlyOnce)
{
    Figures figures;
    soak(true, 30000, &figures, true);
    report("sequential, hand-off", figures);
}

TEST_F(RequestQueueSoak, ParallelWithHandOffThroughStoreAndForwardExactlyOnce)
{
    Figures figures;
    soak(false, 30000, &figures, true);
    report("parallel, hand-off", figures);
}

} // namespace
