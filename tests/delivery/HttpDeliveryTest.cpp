// HTTP delivery end to end: a host (the host library) loads the plug-in,
// adds a task whose connections point at loopback peers, fires triggers and
// compares what arrives with what was fired, and the system items with what
// happened. The peers are real: the recording HTTP(S) server, tinyproxy,
// certificates made with openssl.
#include "host/PasswordCipher.h"
#include "tests/config/ConfigLines.h"
#include "tests/delivery/DeliveryFixture.h"
#include "tests/support/RecordingServer.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TinyProxy.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using configtest::line;
using deliverytest::Counters;
using deliverytest::DeliveryFixture;
using deliverytest::intValue;
using deliverytest::kRestItems;
using deliverytest::kTank;
using deliverytest::ProcessSettings;
using deliverytest::ServerCertificate;
using deliverytest::U16;
using octhost::HostValue;
using testsupport::Answer;
using testsupport::RecordedRequest;
using testsupport::RecordingServer;
using testsupport::TestCertificates;
using testsupport::TinyProxy;
using testsupport::TlsSettings;

namespace fs = std::filesystem;

// A REST connection line, field by field.
struct RestConnection {
    std::u16string taskId = u"t1";
    std::u16string name = u"Conn1";
    std::u16string protocol = u"HTTP";
    std::u16string address;
    std::vector<std::u16string> authentication = {u"Anonymous"};
    bool sendText = false;
    bool sendQuotes = false;
    uint32_t timeoutSeconds = 10;
    bool storeAndForward = false;
    std::u16string folder = u"saf";
    uint32_t maxMiB = 1;
    uint32_t maxStored = 1000;
    bool checkDisabled = false;
    uint32_t checkInterval = 0;

    std::u16string text() const
    {
        std::vector<std::u16string> fields = {u"REST", taskId, name, u"Active", protocol, address};
        fields.insert(fields.end(), authentication.begin(), authentication.end());
        fields.push_back(sendText ? u"SendText" : u"x");
        fields.push_back(sendQuotes ? u"SendQuotes" : u"x");
        fields.push_back(U16(std::to_string(timeoutSeconds)));
        fields.push_back(storeAndForward ? u"Active" : u"Inactive");
        fields.push_back(folder);
        fields.push_back(U16(std::to_string(maxMiB)));
        fields.push_back(U16(std::to_string(maxStored)));
        fields.push_back(u"Off");
        fields.push_back(u"FALSE");
        fields.push_back(u"100");
        fields.push_back(u"utc");
        fields.push_back(u"");
        fields.push_back(checkDisabled ? u"TRUE" : u"FALSE");
        fields.push_back(U16(std::to_string(checkInterval)));
        std::u16string text;
        for (const std::u16string& field : fields)
            text += (text.empty() ? u"" : u"\t") + field;
        return text + u"\n";
    }
};

// A REST request line of connection t1.
std::u16string requestLine(const std::u16string& action, const std::u16string& path, const std::u16string& method,
                           const std::u16string& headers, const std::u16string& payload, const std::u16string& taskId = u"t1")
{
    return line({u"REST_REQ", u"Default", taskId, action, u"Active", u"\"" + path + u"\"", method, headers, payload,
                 u"application/json", u"x"});
}

// The placeholder of the value of item Tok.
constexpr char16_t kToken[] = u"#%-ItemValue%Tok-%#";


// The address field of a connection to a loopback server.
std::u16string addressOf(const RecordingServer& server)
{
    return U16("127.0.0.1:" + std::to_string(server.port()));
}

Answer answerOf(Answer::Mode mode)
{
    Answer answer;
    answer.mode = mode;
    return answer;
}

// The requests that carried a delivery (the certificate probes are GETs).
std::vector<RecordedRequest> deliveries(const RecordingServer& server)
{
    std::vector<RecordedRequest> found;
    for (const RecordedRequest& request : server.requests()) {
        if (request.method == "POST" || request.method == "PUT")
            found.push_back(request);
    }
    return found;
}

std::vector<std::string> bodies(const std::vector<RecordedRequest>& requests)
{
    std::vector<std::string> texts;
    for (const RecordedRequest& request : requests)
        texts.push_back(request.body);
    return texts;
}

class HttpDeliveryTest : public DeliveryFixture {
protected:
    HttpDeliveryTest() : DeliveryFixture(kRestItems, u"Conn1") {}

    // The REST certificate folders (relative to the instance folder).
    void useCertificateFolders()
    {
        host.setCertificateSettings(u"REST", {u"", u"/trusted", u"", u"", u"/rejected"});
    }
};


// --- What arrives --------------------------------------------------------------------

TEST_F(HttpDeliveryTest, PostAndPutArriveWithPayloadAndHeaders)
{
    RecordingServer server;
    ASSERT_TRUE(server.start()) << server.error();
    RestConnection connection;
    connection.address = U16("127.0.0.1:" + std::to_string(server.port()) + "/api");
    const std::u16string headers = u"{\"X-Source\":\"" + std::u16string(kToken) +
                                   u"\",\"Accept\":\"application/json\",\"X-Bearer\":\"Bearer " + kToken + u"\"}";
    const uintptr_t key = addTask(
        connection.text(), requestLine(u"A1", u"items/all", u"POST", headers, u"{\"v\":\"" + std::u16string(kTank) + u"\"}") +
                               requestLine(u"A2", u"/doc", u"PUT", u"{}", u"{\"t\":\"" + std::u16string(kToken) + u"\"}"));
    HostValue token;
    token.itemId = u"Tok";
    token.value.vt = OCT_VT_BSTR;
    token.value.u.bstrVal = OctBstrAlloc(u"a\"b");
    host.setItemValues(kToken, {token}); // the host keeps a copy
    OctBstrFree(token.value.u.bstrVal);
    fire(key, 5);

    ASSERT_TRUE(server.waitForRequests(2));
    std::vector<RecordedRequest> arrived = deliveries(server);
    ASSERT_EQ(arrived.size(), 2u);
    std::sort(arrived.begin(), arrived.end(),
              [](const RecordedRequest& a, const RecordedRequest& b) { return a.method < b.method; });
    const RecordedRequest& post = arrived[0];
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.target, "/api/items/all");
    EXPECT_EQ(post.body, "{\"v\":5}"); // a number loses the quotes around its placeholder
    EXPECT_EQ(post.header("Content-Type"), "application/json");
    EXPECT_EQ(post.header("Accept"), "application/json");
    EXPECT_EQ(post.header("X-Source"), "a\"b");              // a header value is neither quoted nor escaped
    EXPECT_EQ(post.header("X-Bearer"), "Bearer #%-ItemValue%Tok-%#"); // not a whole placeholder: sent as written
    EXPECT_FALSE(post.hasHeader("Authorization"));
    const RecordedRequest& put = arrived[1];
    EXPECT_EQ(put.method, "PUT");
    EXPECT_EQ(put.target, "/api/doc");
    EXPECT_EQ(put.body, "{\"t\":\"a\\\"b\"}"); // text escaped in the payload

    EXPECT_TRUE(settlesAt({1, 0, 0, 0}, u"A1"));
    EXPECT_TRUE(settlesAt({1, 0, 0, 0}, u"A2"));
    OctVariant last{};
    ASSERT_EQ(plugin.getValueForSystemItem(item.actionLastExecution, actionNode().c_str(), &last), OCT_S_OK);
    EXPECT_EQ(last.vt, OCT_VT_DATE);
    EXPECT_GT(last.u.date, 46000.0); // a day of this century
    EXPECT_TRUE(host.hasTrace(u"RestRequestWorker: action execution succeeded, message: ok", 3));
    EXPECT_EQ(count(item.pluginPendingRequests, u""), -1); // an empty node name has no value
    EXPECT_EQ(count(item.pluginPendingRequests, u"_System"), 0);
    EXPECT_EQ(count(item.pluginPendingReplies, u"_System"), 0);
}

// A header value comes from a process value: a line break in it must not
// start a header field (or a request) of its own.
TEST_F(HttpDeliveryTest, LineBreaksInAHeaderValueCannotAddFields)
{
    RecordingServer server;
    ASSERT_TRUE(server.start()) << server.error();
    RestConnection connection;
    connection.address = addressOf(server);
    const uintptr_t key = addTask(connection.text(), requestLine(u"A1", u"in", u"POST",
                                                                 u"{\"X-Source\":\"" + std::u16string(kToken) + u"\"}", u"x"));
    HostValue token;
    token.itemId = u"Tok";
    token.value.vt = OCT_VT_BSTR;
    token.value.u.bstrVal = OctBstrAlloc(u"a\r\nX-Injected: 1\r\n\r\nPOST /evil HTTP/1.1");
    host.setItemValues(kToken, {token});
    OctBstrFree(token.value.u.bstrVal);
    fire(key, 1);
    ASSERT_TRUE(server.waitForRequests(1));
    EXPECT_TRUE(settlesAt({1, 0, 0, 0})) << counters();
    ASSERT_EQ(server.requestCount(), 1u);
    const RecordedRequest arrived = server.requests()[0];
    EXPECT_EQ(arrived.target, "/in");
    EXPECT_EQ(arrived.body, "x");
    EXPECT_FALSE(arrived.hasHeader("X-Injected"));
    EXPECT_EQ(arrived.header("X-Source"), "a  X-Injected: 1    POST /evil HTTP/1.1");
}

TEST_F(HttpDeliveryTest, BasicAuthenticationCarriesTheDecipheredPassword)
{
    RecordingServer server;
    ASSERT_TRUE(server.start()) << server.error();
    RestConnection connection;
    connection.address = addressOf(server);
    connection.authentication = {u"UsernameAndPassword", u"operator", U16(octhost::EncipherPassword("s3cr\xc3\xa9t"))};
    const uintptr_t key = addTask(connection.text(), requestLine(u"A1", u"in", u"POST", u"{}", u"1"));
    fire(key, 1);
    ASSERT_TRUE(server.waitForRequests(1));
    // "operator:s3cret" with an e acute, as UTF-8, in Base64.
    EXPECT_EQ(server.requests()[0].header("Authorization"), "Basic b3BlcmF0b3I6czNjcsOpdA==");
    for (const auto& trace : host.traces())
        EXPECT_EQ(octhost::ToUtf8(trace.text).find("s3cr"), std::string::npos) << "a password in a trace";
}

// A number in a quoted placeholder loses the quotes unless the connection
// sends text; the template keeps what it lost for the next firing.
TEST_F(HttpDeliveryTest, QuotedNumbersFollowTheConnectionsSendTextSwitch)
{
    RecordingServer server;
    ASSERT_TRUE(server.start()) << server.error();
    RestConnection plain;
    plain.address = addressOf(server);
    RestConnection text = plain;
    text.taskId = u"t2";
    text.name = u"Conn2";
    text.sendText = true;
    const std::u16string payload = u"{\"v\":\"" + std::u16string(kTank) + u"\"}";
    const uintptr_t key = addTask(plain.text() + text.text(), requestLine(u"A1", u"plain", u"POST", u"{}", payload) +
                                                                  requestLine(u"A2", u"text", u"POST", u"{}", payload, u"t2"));
    fire(key, 5);
    fire(key, 6);
    ASSERT_TRUE(server.waitForRequests(4));
    std::vector<std::string> plainBodies;
    std::vector<std::string> textBodies;
    for (const RecordedRequest& request : server.requests())
        (request.target == "/plain" ? plainBodies : textBodies).push_back(request.body);
    std::sort(plainBodies.begin(), plainBodies.end());
    std::sort(textBodies.begin(), textBodies.end());
    EXPECT_EQ(plainBodies, (std::vector<std::string>{"{\"v\":5}", "{\"v\":6}"}));
    EXPECT_EQ(textBodies, (std::vector<std::string>{"{\"v\":\"5\"}", "{\"v\":\"6\"}"}));
}

TEST_F(HttpDeliveryTest, TriggersFiredFromSeveralHostThreadsAllArrive)
{
    RecordingServer server;
    ASSERT_TRUE(server.start()) << server.error();
    RestConnection connection;
    connection.address = addressOf(server);
    const uintptr_t key = addTask(connection.text(), requestLine(u"A1", u"in", u"POST", u"{}", u"x"));
    constexpr int kThreads = 4;
    constexpr int kFires = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kFires; ++i)
                plugin.fireTrigger(m_records.taskIndex, key, nullptr);
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_TRUE(server.waitForRequests(kThreads * kFires, std::chrono::milliseconds(30000)));
    EXPECT_TRUE(settlesAt({kThreads * kFires, 0, 0, 0}));
    EXPECT_EQ(server.requestCount(), static_cast<size_t>(kThreads * kFires));
}

// --- The worker's own sending: after a reply it sends the connection's next
// requests itself; order, pacing, bounds and time-outs stay those of the queue.

// Sequential: every request goes only after the reply of the one before;
// a request refused with 404 is sent again (after its pause) before any
// later one, so the arrivals are the firing order with the resent ones
// repeated in place.
TEST_F(HttpDeliveryTest, SequentialSendsInFiringOrderAndResendsBeforeTheNext)
{
    RecordingServer server;
    ASSERT_TRUE(server.start()) << server.error();
    Answer ok;
    Answer notFound;
    notFound.status = 404;
    // The 2nd and the 5th request are refused twice and once.
    server.queueAnswers({ok, notFound, notFound, ok, ok, ok, notFound});
    RestConnection connection;
    connection.address = addressOf(server);
    const uintptr_t key =
        addTask(line({u"REST_REQ_PROC", u"100", u"Sequential"}) + connection.text(),
                requestLine(u"A1", u"in", u"POST", u"{}", u"{\"n\":" + std::u16string(kTank) + u"}"));
    constexpr int kFires = 20;
    for (int n = 0; n < kFires; ++n)
        fire(key, n);
    EXPECT_TRUE(settlesAt({kFires + 3, 3, 0, 0})) << counters();
    std::vector<std::string> expected;
    for (int n = 0; n < kFires; ++n) {
        const int times = n == 1 ? 3 : n == 4 ? 2 : 1;
        for (int t = 0; t < times; ++t)
            expected.push_back("{\"n\":" + std::to_string(n) + "}");
    }
    EXPECT_EQ(bodies(server.requests()), expected);
}

// Parallel: at most six replies pending while replies keep ending (here by
// the connection's time-out, the server never answers), and every request
// ends in its outcome: sent, timed out and dropped once each.
TEST_F(HttpDeliveryTest, ParallelKeepsSixInFlightWhileTimedOutRepliesMakeRoom)
{
    RecordingServer server;
    ASSERT_TRUE(server.start()) << server.error();
    server.setDefaultAnswer(answerOf(Answer::Mode::Hold));
    RestConnection connection;
    connection.address = addressOf(server);
    connection.timeoutSeconds = 1;
    const uintptr_t key = addTask(line({u"REST_REQ_PROC", u"100", u"Parallel"}) + connection.text(),
                                  requestLine(u"A1", u"in", u"POST", u"{}", u"x"));
    constexpr int kFires = 10;
    for (int n = 0; n < kFires; ++n)
        fire(key, n);
    int64_t mostPending = 0;
    const bool settled = testsupport::waitUntil(
        [&] {
            mostPending = std::max(mostPending, count(item.pluginPendingReplies, u"_System"));
            return counters() == Counters{kFires, 0, kFires, kFires};
        },
        std::chrono::milliseconds(20000));
    EXPECT_TRUE(settled) << counters();
    EXPECT_LE(mostPending, 6);
    EXPECT_EQ(server.requestCount(), static_cast<size_t>(kFires));
    EXPECT_EQ(count(item.connectionTotalPending, connectionNode()), 0);
}

// Shutdown while a sequential connection has one reply pending and more
// requests queued behind it: the pending reply is aborted and handled, and
// nothing queued is sent any more.
TEST_F(HttpDeliveryTest, ShutdownSendsNothingQueuedBehindAPendingReply)
{
    RecordingServer server;
    ASSERT_TRUE(server.start()) << server.error();
    server.setDefaultAnswer(answerOf(Answer::Mode::Hold));
    RestConnection connection;
    connection.address = addressOf(server);
    connection.timeoutSeconds = 0;
    const uintptr_t key = addTask(line({u"REST_REQ_PROC", u"100", u"Sequential"}) + connection.text(),
                                  requestLine(u"A1", u"in", u"POST", u"{}", u"x"));
    for (int n = 0; n < 4; ++n)
        fire(key, n);
    ASSERT_TRUE(server.waitForRequests(1));
    ASSERT_TRUE(testsupport::waitUntil([&] { return count(item.pluginPendingReplies, u"_System") == 1; }));
    host.clearTraces();
    ASSERT_EQ(plugin.terminate(), OCT_S_OK);
    m_initialized = false;
    size_t aborted = 0;
    for (const auto& trace : host.traces()) {
        const std::string text = octhost::ToUtf8(trace.text);
        if (text.rfind("finishedSlot [", 0) == 0 && text.find("]: error code 5, status code 0") != std::string::npos)
            ++aborted;
    }
    EXPECT_EQ(aborted, 1u);
    EXPECT_EQ(server.requestCount(), 1u);
}

// --- Outcomes of replies --------------------------------------------------------------

// How each kind of failed reply ends: never a resend without end, never a
// request lost without its dropped counter, never a hang past the time-out.
TEST_F(HttpDeliveryTest, FailedRepliesEndInTheirOutcome)
{
    struct Case {
        const char* name;
        Answer answer;
        uint32_t timeoutSeconds; // short only where the time-out is the outcome
        Counters expected;
    };
    Answer status500;
    status500.status = 500;
    status500.body = "broken";
    const std::vector<Case> cases = {
        {"Status500", status500, 10, {1, 1, 0, 1}},
        {"NoReplyTimesOut", answerOf(Answer::Mode::Hold), 1, {1, 0, 1, 1}},
        {"Garbage", answerOf(Answer::Mode::Garbage), 10, {1, 1, 0, 1}},
        {"ClosedMidReply", answerOf(Answer::Mode::CloseMidReply), 10, {1, 1, 0, 1}},
        {"EndlessBodyTimesOut", answerOf(Answer::Mode::EndlessBody), 1, {1, 0, 1, 1}},
    };
    RecordingServer server;
    ASSERT_TRUE(server.start()) << server.error();
    // A connection, an action and a trigger per case, so that each answer
    // meets its own request.
    std::u16string connections;
    std::vector<uintptr_t> keys;
    for (size_t i = 0; i < cases.size(); ++i) {
        RestConnection connection;
        connection.taskId = U16("t" + std::to_string(i));
        connection.name = U16(cases[i].name);
        connection.address = addressOf(server);
        connection.timeoutSeconds = cases[i].timeoutSeconds;
        connections += connection.text();
        keys.push_back(m_records.addTrigger(
            OCT_TRIGGER_ITEM,
            requestLine(U16(cases[i].name), U16(cases[i].name), u"POST", u"{}", u"x", connection.taskId), u"Tank1"));
    }
    ASSERT_EQ(m_records.addTask(plugin, 7, connections), OCT_S_OK);
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        server.setDefaultAnswer(cases[i].answer);
        const size_t before = server.requestCount();
        plugin.fireTrigger(m_records.taskIndex, keys[i], nullptr);
        ASSERT_TRUE(server.waitForRequests(before + 1));
        const std::u16string connectionItem = u"_System.Data_Destination.REST." + U16(cases[i].name);
        const std::u16string node = connectionItem + u"." + U16(cases[i].name);
        const auto caseCounters = [&] {
            return Counters{count(item.actionSent, node), count(item.actionFailed, node),
                            count(item.actionTimedOut, node), count(item.actionDropped, node)};
        };
        EXPECT_TRUE(testsupport::waitUntil(
            [&] {
                return caseCounters() == cases[i].expected && count(item.connectionTotalPending, connectionItem) == 0;
            },
            std::chrono::milliseconds(20000)))
            << caseCounters();
    }
    EXPECT_TRUE(host.hasTrace(
        u"RestRequestWorker: action execution failed, message: Error transferring http://127.0.0.1:" +
        U16(std::to_string(server.port())) + u"/Status500 - server replied: Internal Server Error -- broken"));
}

TEST_F(HttpDeliveryTest, RefusedConnectionIsRetriedUntilTheServerComesUp)
{
    RecordingServer server;
    ASSERT_TRUE(server.start()) << server.error();
    const uint16_t port = server.port();
    server.stop(); // the port refuses connections from now on
    RestConnection connection;
    connection.address = U16("127.0.0.1:" + std::to_string(port));
    const uintptr_t key = addTask(connection.text(), requestLine(u"A1", u"in", u"POST", u"{}", u"{\"n\":" + std::u16string(kTank) + u"}"));
    fire(key, 7);
    // Resends are paced 0.5, 1, 2, 4 s ... apart: under a loaded sanitizer
    // build the third refusal and the first attempt after the restart may
    // each come seconds late.
    const std::chrono::milliseconds patience(30000);
    ASSERT_TRUE(testsupport::waitUntil([&] { return counters().failed >= 3; }, patience));
    EXPECT_EQ(counters().dropped, 0);
    EXPECT_EQ(count(item.connectionTotalPending, connectionNode()), 1);
    ASSERT_TRUE(server.start(port)) << server.error();
    ASSERT_TRUE(server.waitForRequests(1, patience));
    EXPECT_EQ(server.requests()[0].body, "{\"n\":7}");
    ASSERT_TRUE(testsupport::waitUntil([&] { return count(item.connectionTotalPending, connectionNode()) == 0; },
                                       patience));
    const Counters done = counters();
    EXPECT_EQ(done.sent, done.failed + 1); // every refused attempt, then the one that arrived
    EXPECT_EQ(done.dropped, 0);
    EXPECT_EQ(done.timedOut, 0);
    EXPECT_EQ(server.requestCount(), 1u);
}

// 404 is among the errors after which a request is sent again.
TEST_F(HttpDeliveryTest, NotFoundIsSentAgainUntilTheServerTakesIt)
{
    RecordingServer server;
    ASSERT_TRUE(server.start()) << server.error();
    Answer notFound;
    notFound.status = 404;
    server.queueAnswers({notFound, notFound});
    RestConnection connection;
    connection.address = addressOf(server);
    const uintptr_t key = addTask(connection.text(), requestLine(u"A1", u"in", u"POST", u"{}", u"again"));
    fire(key, 1);
    EXPECT_TRUE(settlesAt({3, 2, 0, 0})) << counters();
    EXPECT_EQ(bodies(server.requests()), (std::vector<std::string>{"again", "again", "again"}));
}

// The server is down long enough for the queue to fill: the rest goes to
// the store-and-forward file, and when the server is back every request
// arrives once, in the order fired.
TEST_F(HttpDeliveryTest, StoreAndForwardDeliversEverythingInOrderWhenTheServerReturns)
{
    testsupport::TempDir saf;
    RecordingServer server;
    ASSERT_TRUE(server.start()) << server.error();
    const uint16_t port = server.port();
    server.stop();
    RestConnection connection;
    connection.address = U16("127.0.0.1:" + std::to_string(port));
    connection.storeAndForward = true;
    connection.folder = U16(saf.path() + "/");
    const uintptr_t key =
        addTask(line({u"REST_REQ_PROC", u"3", u"Sequential"}) + connection.text(),
                requestLine(u"A1", u"in", u"POST", u"{}", u"{\"n\":" + std::u16string(kTank) + u"}"));
    constexpr int kFired = 40;
    for (int n = 1; n <= kFired; ++n)
        fire(key, n);
    // The counts are read one after the other while requests move between
    // stages: wait for a steady reading.
    EXPECT_TRUE(testsupport::waitUntil([&] { return count(item.connectionTotalPending, connectionNode()) == kFired; }));
    EXPECT_GT(count(item.connectionStored, connectionNode()), 0);
    // The limit of 3 counts the queue and the replies in flight; the
    // request waiting for its resend is neither.
    EXPECT_LE(count(item.connectionQueued, connectionNode()), 4);
    EXPECT_EQ(counters().dropped, 0);
    EXPECT_TRUE(fs::exists(fs::path(saf.path()) / "t1.bin"));

    ASSERT_TRUE(server.start(port)) << server.error();
    ASSERT_TRUE(server.waitForRequests(kFired, std::chrono::milliseconds(30000))) << server.requestCount();
    std::vector<std::string> expected;
    for (int n = 1; n <= kFired; ++n)
        expected.push_back("{\"n\":" + std::to_string(n) + "}");
    EXPECT_EQ(bodies(server.requests()), expected);
    EXPECT_TRUE(testsupport::waitUntil([&] { return count(item.connectionTotalPending, connectionNode()) == 0; }));
    EXPECT_EQ(count(item.connectionStored, connectionNode()), 0);
    EXPECT_EQ(counters().dropped, 0);
}

// A restart while requests wait in the store-and-forward file: by default
// they are discarded and their number traced; with OCT_KEEP_STORE=1 they are
// delivered first, in the order fired, then the requests of the new run.
TEST_F(HttpDeliveryTest, StoredRequestsOfAnEarlierRunAreCountedOrDeliveredFirstAfterARestart)
{
    struct Case {
        const char* name;
        const char* keep; // OCT_KEEP_STORE; null: not set
    };
    for (const Case& c : {Case{"Default", nullptr}, Case{"Kept", "1"}}) {
        SCOPED_TRACE(c.name);
        testsupport::ScopedEnvironment keep("OCT_KEEP_STORE", c.keep);
        testsupport::TempDir saf;
        RecordingServer server;
        ASSERT_TRUE(server.start()) << server.error();
        const uint16_t port = server.port();
        server.stop();
        RestConnection connection;
        connection.address = U16("127.0.0.1:" + std::to_string(port));
        connection.storeAndForward = true;
        connection.folder = U16(saf.path() + "/");
        const std::u16string config = line({u"REST_REQ_PROC", u"3", u"Sequential"}) + connection.text();
        const std::u16string requests =
            requestLine(u"A1", u"in", u"POST", u"{}", u"{\"n\":" + std::u16string(kTank) + u"}");
        const auto fireAll = [&](octhost::TaskRecords& records, uintptr_t key, int from, int to) {
            for (int n = from; n <= to; ++n) {
                host.setItemValues(kTank, {intValue(u"Tank1", n)});
                EXPECT_EQ(plugin.fireTrigger(records.taskIndex, key, nullptr), OCT_S_OK);
            }
        };

        // The first run: the server is down, the queue fills, the rest waits
        // in the file when the gateway stops.
        octhost::TaskRecords first;
        const uintptr_t firstKey = first.addTrigger(OCT_TRIGGER_ITEM, requests, u"Tank1");
        ASSERT_EQ(first.addTask(plugin, 7, config), OCT_S_OK);
        constexpr int kFired = 20;
        fireAll(first, firstKey, 1, kFired);
        ASSERT_TRUE(
            testsupport::waitUntil([&] { return count(item.connectionTotalPending, connectionNode()) == kFired; }));
        const int64_t stored = count(item.connectionStored, connectionNode());
        ASSERT_GT(stored, 0);
        plugin.terminate();
        m_initialized = false;
        host.clearTraces();

        // The second run, with the server up.
        ASSERT_EQ(plugin.initialize(host.callbacks()), OCT_S_OK);
        m_initialized = true;
        ASSERT_TRUE(server.start(port)) << server.error();
        octhost::TaskRecords second;
        const uintptr_t secondKey = second.addTrigger(OCT_TRIGGER_ITEM, requests, u"Tank1");
        ASSERT_EQ(second.addTask(plugin, 7, config), OCT_S_OK);
        if (c.keep) {
            // The kept requests go out by themselves, without a new firing.
            ASSERT_TRUE(server.waitForRequests(1, std::chrono::milliseconds(30000)));
        }
        fireAll(second, secondKey, 101, 103);

        std::vector<std::string> expected;
        if (c.keep) {
            // The requests queued in memory went with the first run; the file
            // held the newest ones.
            for (int n = kFired - static_cast<int>(stored) + 1; n <= kFired; ++n)
                expected.push_back("{\"n\":" + std::to_string(n) + "}");
            EXPECT_TRUE(host.hasTrace(
                u"RequestSafTask t1 init: " + U16(std::to_string(stored)) + u" stored requests of an earlier run resumed.",
                1));
        } else {
            EXPECT_TRUE(host.hasTrace(u"RequestSafTask t1 init: " + U16(std::to_string(stored)) +
                                          u" stored requests of an earlier run discarded.",
                                      1));
        }
        for (int n = 101; n <= 103; ++n)
            expected.push_back("{\"n\":" + std::to_string(n) + "}");
        ASSERT_TRUE(server.waitForRequests(expected.size(), std::chrono::milliseconds(30000))) << server.requestCount();
        EXPECT_TRUE(testsupport::waitUntil([&] { return count(item.connectionTotalPending, connectionNode()) == 0; }));
        EXPECT_EQ(bodies(server.requests()), expected);
        EXPECT_EQ(counters().dropped, 0);

        // A fresh gateway for the next case.
        plugin.terminate();
        m_initialized = false;
        ASSERT_EQ(plugin.initialize(host.callbacks()), OCT_S_OK);
        m_initialized = true;
    }
}

TEST_F(HttpDeliveryTest, AFullQueueWithoutStoreAndForwardDropsAndCounts)
{
    RecordingServer server;
    ASSERT_TRUE(server.start()) << server.error();
    server.setDefaultAnswer(answerOf(Answer::Mode::Hold));
    RestConnection connection;
    connection.address = addressOf(server);
    connection.timeoutSeconds = 0; // held replies stay until shutdown
    const uintptr_t key = addTask(line({u"REST_REQ_PROC", u"2", u"Sequential"}) + connection.text(),
                                  requestLine(u"A1", u"in", u"POST", u"{}", u"x"));
    fire(key, 1);
    ASSERT_TRUE(testsupport::waitUntil([&] { return count(item.connectionPendingReplies, connectionNode()) == 1; }));
    for (int n = 2; n <= 5; ++n)
        fire(key, n);
    // One in flight and one queued fill the limit of 2; three are dropped.
    EXPECT_TRUE(testsupport::waitUntil([&] { return counters().dropped == 3; })) << counters();
    EXPECT_TRUE(testsupport::waitUntil([&] { return count(item.connectionTotalPending, connectionNode()) == 2; }));
    EXPECT_TRUE(testsupport::waitUntil([&] { return count(item.connectionPendingReplies, connectionNode()) == 1; }));
}

// A connection the server closes before any byte of an answer (a server
// that is restarted) may never have had its request read: the request is
// sent again, paced, until it is delivered, each attempt counted as failed.
// One whose answer had begun was read by the server and is dropped as
// before. Sequential and parallel; directly (the workers' low-delay
// replies) and through a proxy (Qt's replies). Qt's replies tell no partial
// head from none (neither has a status), so a head cut short through a
// proxy is sent again too.
class ClosedConnectionTest : public HttpDeliveryTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ClosedConnectionTest, ClosedBeforeAnyAnswerIsSentAgainAndAfterPartOfOneDropped)
{
    const bool sequential = GetParam();
    struct Case {
        const char* name;
        Answer::Mode mode;
        bool viaProxy;
        bool resent; // else dropped as failed
    };
    const std::vector<Case> cases = {
        {"Closed", Answer::Mode::Close, false, true},
        {"ClosedMidHead", Answer::Mode::CloseMidReply, false, false},
        {"ClosedMidBody", Answer::Mode::CloseMidBody, false, false},
        {"ProxyClosed", Answer::Mode::Close, true, true},
        {"ProxyClosedMidHead", Answer::Mode::CloseMidReply, true, true},
        {"ProxyClosedMidBody", Answer::Mode::CloseMidBody, true, false},
    };
    // Closes in a row before a case that is resent gets its answer: more
    // than Qt's replies try again by themselves, so that the worker resends
    // through Qt's replies too.
    constexpr size_t kCloses = 6;
    RecordingServer server;
    ASSERT_TRUE(server.start()) << server.error();
    // The proxy: a server Qt's replies speak to as to a proxy, which closes
    // as scripted (a real proxy would turn the origin's close into an
    // answer of its own).
    RecordingServer proxy;
    ASSERT_TRUE(proxy.start()) << proxy.error();
    std::vector<std::unique_ptr<octhost::TaskRecords>> tasks;
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        RecordingServer& peer = c.viaProxy ? proxy : server;
        const std::u16string name = U16(c.name);
        const std::string payload = std::string(c.name) + (sequential ? "-sequential" : "-parallel");
        RestConnection connection;
        connection.taskId = U16("c" + std::to_string(i));
        connection.name = name;
        connection.address = addressOf(server);
        // Each text sets the mode and the proxy of every later request.
        std::u16string text = line({u"REST_REQ_PROC", u"100", sequential ? u"Sequential" : u"Parallel"});
        if (c.viaProxy)
            text += line({u"REST_PROXY", u"HttpProxy", u"127.0.0.1", U16(std::to_string(proxy.port())), u"None"});
        text += connection.text();
        tasks.push_back(std::make_unique<octhost::TaskRecords>());
        const uintptr_t key = tasks.back()->addTrigger(
            OCT_TRIGGER_ITEM, requestLine(name, name, u"POST", u"{}", U16(payload), connection.taskId), u"Tank1");
        ASSERT_EQ(tasks.back()->addTask(plugin, 10 + static_cast<uint32_t>(i), text), OCT_S_OK);
        if (c.resent) {
            server.setDefaultAnswer(Answer{});
            proxy.setDefaultAnswer(Answer{});
            peer.queueAnswers(std::vector<Answer>(kCloses, answerOf(c.mode)));
        } else {
            peer.setDefaultAnswer(answerOf(c.mode));
        }
        const size_t before = peer.requestCount();
        plugin.fireTrigger(tasks.back()->taskIndex, key, nullptr);

        const std::u16string connectionItem = connectionNode(name);
        const std::u16string node = actionNode(name, name);
        const auto caseCounters = [&] {
            return Counters{count(item.actionSent, node), count(item.actionFailed, node),
                            count(item.actionTimedOut, node), count(item.actionDropped, node)};
        };
        // A request waiting for its resend is still pending.
        ASSERT_TRUE(testsupport::waitUntil(
            [&] { return caseCounters().sent > 0 && count(item.connectionTotalPending, connectionItem) == 0; },
            std::chrono::milliseconds(20000)))
            << caseCounters();
        const Counters done = caseCounters();
        const std::vector<RecordedRequest> all = peer.requests();
        const std::vector<RecordedRequest> arrived(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
        EXPECT_FALSE(arrived.empty());
        for (const RecordedRequest& request : arrived) {
            EXPECT_EQ(request.body, payload);
            // A proxy is asked for the whole URL.
            EXPECT_EQ(request.target.rfind("http://", 0) == 0, c.viaProxy) << request.target;
        }
        if (c.resent) {
            // Every close taken, then the answer that delivered it; the
            // worker sent it more than once.
            EXPECT_EQ(arrived.size(), kCloses + 1);
            EXPECT_GE(done.failed, 1) << done;
            EXPECT_EQ(done.sent, done.failed + 1) << done;
            EXPECT_EQ(done.dropped, 0) << done;
            // Paced: the delivery came at least one resend pause after the
            // first close.
            if (arrived.size() >= 2) {
                EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(arrived.back().arrival -
                                                                                arrived.front().arrival)
                              .count(),
                          50);
            }
            EXPECT_TRUE(host.hasTrace(u"errorSlot: error: 2, description: " +
                                      std::u16string(u"RemoteHostClosedError: the remote server closed the connection "
                                                     u"prematurely, before the entire reply was received and processed.")));
        } else {
            EXPECT_EQ(done, (Counters{1, 1, 0, 1}));
        }
        EXPECT_EQ(done.timedOut, 0) << done;
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, ClosedConnectionTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Sequential" : "Parallel";
                         });

// --- HTTPS ---------------------------------------------------------------------------

TEST_F(HttpDeliveryTest, HttpsServerCertificateDecidesDelivery)
{
    const TestCertificates& certificates = TestCertificates::get();
    ASSERT_TRUE(certificates.ok()) << certificates.error;
    struct Case {
        const char* name;
        const testsupport::CertificateFiles* serverFiles;
        // What the connection's lists hold: the server's certificate
        // trusted, rejected, or another certificate only.
        ServerCertificate list;
        bool delivered;
        Counters expected;
    };
    const std::vector<Case> cases = {
        {"Trusted", &certificates.server, ServerCertificate::Trusted, true, {1, 0, 0, 0}},
        {"Rejected", &certificates.server, ServerCertificate::Rejected, false, {0, 0, 0, 1}},
        {"MissingFromTheList", &certificates.server, ServerCertificate::Missing, false, {0, 0, 0, 1}},
        {"OtherHostButPinned", &certificates.otherHost, ServerCertificate::Trusted, true, {1, 0, 0, 0}},
        {"OtherHostNotListed", &certificates.otherHost, ServerCertificate::Missing, false, {0, 0, 0, 1}},
        {"CheckOffSelfSigned", &certificates.selfSigned, ServerCertificate::CheckOff, true, {1, 0, 0, 0}},
        // An issuer the system does not trust is not among what an
        // unchecked connection lets pass: the handshake fails.
        {"CheckOffUnknownIssuer", &certificates.server, ServerCertificate::CheckOff, false, {1, 1, 0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has an instance of the plug-in of its own.
        ASSERT_NO_FATAL_FAILURE(restartWithCertificates(c.list, c.serverFiles->certificateDer,
                                                        certificates.client.certificateDer, u"REST"));

        RecordingServer server(TlsSettings{c.serverFiles->certificatePem, c.serverFiles->keyPem, ""});
        ASSERT_TRUE(server.start()) << server.error();
        RestConnection connection;
        connection.protocol = u"HTTPS";
        connection.address = addressOf(server);
        connection.checkDisabled = c.list == ServerCertificate::CheckOff;
        const uintptr_t key = addTask(connection.text(), requestLine(u"A1", u"in", u"POST", u"{}", u"x"));
        fire(key, 1);
        EXPECT_TRUE(settlesAt(c.expected)) << counters();
        EXPECT_EQ(deliveries(server).size(), c.delivered ? 1u : 0u);
        if (!c.delivered && c.list != ServerCertificate::CheckOff) {
            EXPECT_TRUE(host.hasTrace(u"RestTriggerAction - action x will not be executed!", 2));
        }
    }
}

TEST_F(HttpDeliveryTest, ClientCertificateRequiredByTheServer)
{
    const TestCertificates& certificates = TestCertificates::get();
    ASSERT_TRUE(certificates.ok()) << certificates.error;
    install(certificates.server.certificateDer, "trusted", "server.der");
    // PEM files end in ".pem"; any other name is read as DER.
    fs::copy_file(certificates.client.certificatePem, ProcessSettings::instanceFolder() / "client.pem");
    fs::copy_file(certificates.client.keyPem, ProcessSettings::instanceFolder() / "clientkey.pem");
    useCertificateFolders();

    // Two servers that require a client certificate: the network layer
    // shares its connections to one server between the connections of the
    // plug-in.
    const TlsSettings requiring{certificates.server.certificatePem, certificates.server.keyPem,
                                certificates.authorityPem};
    RecordingServer server(requiring);
    ASSERT_TRUE(server.start()) << server.error();
    RecordingServer other(requiring);
    ASSERT_TRUE(other.start()) << other.error();
    RestConnection withCertificate;
    withCertificate.protocol = u"HTTPS";
    withCertificate.address = addressOf(server);
    withCertificate.authentication = {u"Certificate", u"client.pem", u"", u"clientkey.pem"};
    RestConnection without = withCertificate;
    without.taskId = u"t2";
    without.name = u"Conn2";
    without.address = addressOf(other);
    without.authentication = {u"Anonymous"};
    const uintptr_t key =
        addTask(withCertificate.text() + without.text(),
                requestLine(u"A1", u"in", u"POST", u"{}", u"with") + requestLine(u"A2", u"in", u"POST", u"{}", u"without", u"t2"));
    fire(key, 1);
    ASSERT_TRUE(testsupport::waitUntil([&] { return deliveries(server).size() == 1; }));
    const RecordedRequest arrived = deliveries(server)[0];
    EXPECT_EQ(arrived.body, "with");
    EXPECT_EQ(arrived.clientCertificateName, "oct-client");
    EXPECT_TRUE(arrived.tls);
    EXPECT_TRUE(settlesAt({1, 0, 0, 0}, u"A1"));
    // Without a certificate the handshake fails: the probe cannot connect,
    // which leaves the server available. The server refuses the handshake
    // once the client's side of it is done (TLS 1.3) and closes the
    // connection before it has read the request: a close before any byte of
    // an answer, so the request stays and is sent again, paced, each
    // attempt failed, and never arrives.
    const std::u16string node = actionNode(u"A2", u"Conn2");
    EXPECT_TRUE(testsupport::waitUntil([&] { return count(item.actionFailed, node) >= 2; }));
    EXPECT_EQ(count(item.actionDropped, node), 0);
    EXPECT_EQ(count(item.connectionTotalPending, connectionNode(u"Conn2")), 1);
    EXPECT_GT(other.failedHandshakeCount(), 0u);
    EXPECT_EQ(other.requestCount(), 0u);
}

// The probe of an https server runs at most once per check interval of
// the connection; CouchDB connections have none and probe every time.
TEST_F(HttpDeliveryTest, CertificateProbesFollowTheCheckInterval)
{
    const TestCertificates& certificates = TestCertificates::get();
    ASSERT_TRUE(certificates.ok()) << certificates.error;
    install(certificates.server.certificateDer, "trusted", "server.der");
    host.setCertificateSettings(u"REST", {u"", u"/trusted", u"", u"", u""});
    host.setCertificateSettings(u"NoSQL", {u"", u"/trusted", u"", u"", u""});
    const TlsSettings tls{certificates.server.certificatePem, certificates.server.keyPem, ""};
    RecordingServer every(tls);
    RecordingServer minute(tls);
    RecordingServer couch(tls);
    for (RecordingServer* server : {&every, &minute, &couch})
        ASSERT_TRUE(server->start()) << server->error();

    RestConnection everyTime;
    everyTime.protocol = u"HTTPS";
    everyTime.address = addressOf(every);
    RestConnection oncePerMinute = everyTime;
    oncePerMinute.taskId = u"t2";
    oncePerMinute.name = u"Conn2";
    oncePerMinute.address = addressOf(minute);
    oncePerMinute.checkInterval = 60;
    const std::u16string couchLine =
        line({u"NOSQL", u"c1", u"Couch", u"Active", u"CouchDB", u"HTTPS", addressOf(couch),
              u"Anonymous", u"10", u"Inactive", u"saf", u"1", u"1", u"Off", u"FALSE", u"1", u"utc", u"", u"FALSE", u"0"});
    const uintptr_t key = addTask(
        everyTime.text() + oncePerMinute.text() + couchLine,
        requestLine(u"A1", u"in", u"POST", u"{}", u"a") + requestLine(u"A2", u"in", u"POST", u"{}", u"b", u"t2") +
            line({u"NOSQL_REQ", u"Default", u"c1", u"Couch1", u"Active", u"plant", u"doc", u"PUT", u"{}", u"{}",
                  u"application/json", u"x"}));
    fire(key, 1);
    fire(key, 2);
    for (RecordingServer* server : {&every, &minute, &couch})
        EXPECT_TRUE(testsupport::waitUntil([&] { return deliveries(*server).size() == 2; })) << deliveries(*server).size();
    auto probes = [](const RecordingServer& server) {
        size_t count = 0;
        for (const RecordedRequest& request : server.requests())
            count += request.method == "GET" ? 1 : 0;
        return count;
    };
    EXPECT_EQ(probes(every), 2u);
    EXPECT_EQ(probes(minute), 1u);
    EXPECT_EQ(probes(couch), 2u);
}

TEST_F(HttpDeliveryTest, ProbeThatTimesOutDropsAndOneThatCannotConnectLetsThrough)
{
    const TestCertificates& certificates = TestCertificates::get();
    ASSERT_TRUE(certificates.ok()) << certificates.error;
    install(certificates.server.certificateDer, "trusted", "server.der");
    useCertificateFolders();
    RecordingServer silent(TlsSettings{certificates.server.certificatePem, certificates.server.keyPem, ""});
    ASSERT_TRUE(silent.start()) << silent.error();
    silent.setDefaultAnswer(answerOf(Answer::Mode::Hold));
    RecordingServer gone;
    ASSERT_TRUE(gone.start()) << gone.error();
    const uint16_t refusingPort = gone.port();
    gone.stop();

    RestConnection timingOut;
    timingOut.protocol = u"HTTPS";
    timingOut.address = addressOf(silent);
    timingOut.timeoutSeconds = 1;
    RestConnection refusing = timingOut;
    refusing.taskId = u"t2";
    refusing.name = u"Conn2";
    refusing.address = U16("127.0.0.1:" + std::to_string(refusingPort));
    const uintptr_t key = addTask(timingOut.text() + refusing.text(),
                                  requestLine(u"A1", u"in", u"POST", u"{}", u"late") +
                                      requestLine(u"A2", u"in", u"POST", u"{}", u"refused", u"t2"));
    fire(key, 1);
    // The probe waited for the time-out on the firing thread: dropped.
    EXPECT_EQ(counters(u"A1"), (Counters{0, 0, 0, 1}));
    EXPECT_TRUE(host.hasTrace(u"RestTriggerAction - action late will not be executed!", 2));
    EXPECT_TRUE(deliveries(silent).empty());
    // A probe that cannot connect hands the request on; the delivery meets
    // the refused connection and retries.
    EXPECT_TRUE(host.hasTrace(u"RestTriggerAction - executing action: refused", 2));
    const std::u16string node = actionNode(u"A2", u"Conn2");
    EXPECT_TRUE(testsupport::waitUntil([&] { return count(item.actionFailed, node) >= 1; }));
    EXPECT_EQ(count(item.actionDropped, node), 0);
}

// A firing that waits for a certificate probe (a server that accepts the
// connection and never answers the handshake) holds the API lock for the
// connection's time-out; system items are answered meanwhile.
TEST_F(HttpDeliveryTest, SystemItemsAnswerWhileAFiringWaitsForItsProbe)
{
    const testsupport::SilentListener silent;
    ASSERT_NE(silent.port(), 0);

    RestConnection held;
    held.protocol = u"HTTPS";
    held.address = U16("127.0.0.1:" + std::to_string(silent.port()));
    held.timeoutSeconds = 2;
    const uintptr_t key = addTask(held.text(), requestLine(u"A1", u"in", u"POST", u"{}", u"held"));
    host.setItemValues(kTank, {intValue(u"Tank1", 1)});
    std::atomic<bool> fired{false};
    std::thread firing([&] {
        EXPECT_EQ(plugin.fireTrigger(m_records.taskIndex, key, nullptr), OCT_S_OK);
        fired = true;
    });
    ASSERT_TRUE(testsupport::waitUntil([&] { return host.hasTrace(u"OCTFireTrigger - REST Client"); }));
    // The firing holds the API lock for its probe now, for two seconds.
    EXPECT_EQ(count(item.actionSent, actionNode()), 0);
    OctVariant pending{};
    EXPECT_EQ(plugin.getValueForSystemItem(item.pluginPendingRequests, nullptr, &pending), OCT_S_OK);
    OctVariantClear(&pending);
    EXPECT_FALSE(fired.load()) << "the system items waited for the firing";
    firing.join();
    EXPECT_EQ(counters(), (Counters{0, 0, 0, 1}));
}

// --- Proxies -------------------------------------------------------------------------

TEST_F(HttpDeliveryTest, RequestsGoThroughTheConfiguredProxy)
{
    TinyProxy proxy;
    ASSERT_TRUE(proxy.start()) << proxy.error();
    TinyProxy refusing(TinyProxy::Mode::Deny);
    ASSERT_TRUE(refusing.start()) << refusing.error();
    RecordingServer server;
    ASSERT_TRUE(server.start()) << server.error();

    RestConnection connection;
    connection.address = addressOf(server);
    const std::u16string proxyLine =
        line({u"REST_PROXY", u"HttpProxy", u"127.0.0.1", U16(std::to_string(proxy.port())), u"None"});
    const uintptr_t key = addTask(proxyLine + connection.text(), requestLine(u"A1", u"in", u"POST", u"{}", u"via"));
    fire(key, 1);
    ASSERT_TRUE(server.waitForRequests(1));
    EXPECT_EQ(server.requests()[0].body, "via");
    EXPECT_NE(server.requests()[0].header("Via").find("tinyproxy"), std::string::npos)
        << server.requests()[0].header("Via");
    EXPECT_TRUE(settlesAt({1, 0, 0, 0}));
    EXPECT_GE(proxy.handledCount(), 1u);

    // A later text switches to a proxy that refuses: the request is dropped
    // and counted, and never reaches the server.
    octhost::TaskRecords second;
    const uintptr_t refusedKey =
        second.addTrigger(OCT_TRIGGER_ITEM, requestLine(u"A2", u"in", u"POST", u"{}", u"refused"), u"Tank1");
    ASSERT_EQ(second.addTask(plugin, 9,
                             line({u"REST_PROXY", u"HttpProxy", u"127.0.0.1", U16(std::to_string(refusing.port())),
                                   u"None"})),
              OCT_S_OK);
    plugin.fireTrigger(second.taskIndex, refusedKey, nullptr);
    EXPECT_TRUE(settlesAt({1, 1, 0, 1}, u"A2")) << counters(u"A2");
    EXPECT_EQ(server.requestCount(), 1u);
}

// An https request through a proxy that wants credentials: the probe
// says so. The tunnel was refused before any reply of the server, so the
// probe has neither a status nor a certificate, and the request is dropped
// before it is sent.
TEST_F(HttpDeliveryTest, ProxyThatRequiresAuthenticationIsTracedAndTheRequestDropped)
{
    const TestCertificates& certificates = TestCertificates::get();
    ASSERT_TRUE(certificates.ok()) << certificates.error;
    install(certificates.server.certificateDer, "trusted", "server.der");
    useCertificateFolders();
    TinyProxy proxy(TinyProxy::Mode::RequireAuthentication);
    ASSERT_TRUE(proxy.start()) << proxy.error();
    RecordingServer server(TlsSettings{certificates.server.certificatePem, certificates.server.keyPem, ""});
    ASSERT_TRUE(server.start()) << server.error();
    RestConnection connection;
    connection.protocol = u"HTTPS";
    connection.address = addressOf(server);
    const uintptr_t key =
        addTask(line({u"REST_PROXY", u"HttpProxy", u"127.0.0.1", U16(std::to_string(proxy.port())), u"None"}) +
                    connection.text(),
                requestLine(u"A1", u"in", u"POST", u"{}", u"x"));
    fire(key, 1);
    EXPECT_TRUE(host.hasTrace(u"IRestTriggerAction: Proxy settings detected, authentication required.", 2));
    EXPECT_TRUE(settlesAt({0, 0, 0, 1})) << counters();
    EXPECT_TRUE(host.hasTrace(u"RestTriggerAction - action x will not be executed!", 2));
    EXPECT_EQ(server.requestCount(), 0u);
}

// --- Bad configuration ----------------------------------------------------------------

TEST_F(HttpDeliveryTest, UrlThatDoesNotParseIsDroppedAndCounted)
{
    RestConnection connection;
    connection.address = u"[::1";
    const uintptr_t key = addTask(connection.text(), requestLine(u"A1", u"in", u"POST", u"{}", u"x"));
    fire(key, 1);
    EXPECT_TRUE(settlesAt({1, 1, 0, 1})) << counters();
}

// --- Shutdown ------------------------------------------------------------------------

TEST_F(HttpDeliveryTest, ShutdownWithRepliesPendingHandsEachToTheReplyHandling)
{
    RecordingServer server;
    ASSERT_TRUE(server.start()) << server.error();
    server.setDefaultAnswer(answerOf(Answer::Mode::Hold));
    RestConnection connection;
    connection.address = addressOf(server);
    connection.timeoutSeconds = 0;
    const uintptr_t key = addTask(connection.text(), requestLine(u"A1", u"in", u"POST", u"{}", u"x"));
    for (int n = 0; n < 3; ++n)
        fire(key, n);
    ASSERT_TRUE(server.waitForRequests(3));
    ASSERT_TRUE(testsupport::waitUntil([&] { return count(item.pluginPendingReplies, u"_System") == 3; }));
    host.clearTraces();
    ASSERT_EQ(plugin.terminate(), OCT_S_OK);
    m_initialized = false;
    size_t aborted = 0;
    for (const auto& trace : host.traces()) {
        const std::string text = octhost::ToUtf8(trace.text);
        if (text.rfind("finishedSlot [", 0) == 0 && text.find("]: error code 5, status code 0") != std::string::npos)
            ++aborted;
    }
    EXPECT_EQ(aborted, 3u);
    EXPECT_TRUE(host.hasTrace(u"RestRequestWorker: ending work!", 3));
    bool waited = false;
    for (const auto& trace : host.traces())
        waited = waited || trace.text.rfind(u"RestRequestWorker waited  ", 0) == 0;
    EXPECT_TRUE(waited);
}

} // namespace
