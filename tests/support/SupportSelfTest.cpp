// The loopback peers of the test support (RecordingServer, TestCertificates,
// TinyProxy), driven by a plain Qt client on the test thread.
#include "tests/support/HostileServer.h"
#include "tests/support/RecordingServer.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TinyProxy.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QEventLoop>
#include <QFile>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslError>
#include <QSslKey>
#include <QTcpSocket>
#include <QTimer>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using testsupport::Answer;
using testsupport::HostileServer;
using testsupport::Hostility;
using testsupport::RecordedRequest;
using testsupport::RecordingServer;
using testsupport::TestCertificates;
using testsupport::TinyProxy;

namespace {

// --- A plain Qt client

// What a request ended with, as the client saw it.
struct Outcome {
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    std::string errorText;
    int status = 0; // the HTTP status; 0 when no reply head arrived
    std::string body;
    qint64 received = 0; // body bytes, also those not kept (see abortAfterBytes)
    std::vector<std::pair<std::string, std::string>> headers;
    // Set by the deadline in Client::send() alone. The abort for abortAfterBytes ends in the same
    // OperationCanceledError, so this flag is what tells the two apart.
    bool timedOut = false; // the client gave up at its deadline
    std::vector<QSslError::SslError> sslErrors; // what the client's verification found

    std::string header(const std::string& name) const
    {
        // Names are compared without regard to case, as HTTP field names are, and the first match
        // wins. An absent field gives the same empty string as a field without a value.
        for (const auto& field : headers)
            if (QByteArray::fromStdString(field.first).toLower() == QByteArray::fromStdString(name).toLower())
                return field.second;
        return std::string();
    }
};

// What to send.
struct Call {
    // The tests fill a Call by position (verb, URL, body, headers, timeout, abort limit), so a
    // field added or moved here changes the meaning of those calls.
    QByteArray verb = "GET";
    std::string url;
    QByteArray body;
    std::vector<std::pair<QByteArray, QByteArray>> headers;
    std::chrono::milliseconds timeout = 10000ms;
    // Negative means no limit, and the body is kept. From 0 up, send() counts what readyRead
    // delivers without keeping it, so an endless body does not pile up in memory.
    qint64 abortAfterBytes = -1; // the client aborts once this much body has arrived
};

// A QNetworkAccessManager of its own (no connection or TLS session shared
// with other clients), used on the test thread, each request waited for in
// a local event loop.
class Client {
public:
    // Without an explicit NoProxy the manager would follow the application's proxy settings, and
    // requests to the loopback servers could leave by a proxy of the machine. The proxy tests
    // replace this through setProxy().
    Client() { m_manager.setProxy(QNetworkProxy(QNetworkProxy::NoProxy)); }

    void setProxy(const QNetworkProxy& proxy) { m_manager.setProxy(proxy); }
    // Applies to requests sent afterwards. While it is unset, send() leaves the request with Qt's
    // default TLS configuration.
    void setTls(const QSslConfiguration& configuration) { m_tls = configuration; }

    // Sends one request and blocks until it has ended. The local event loop runs the network code;
    // finished() ends the loop, whether the reply completed, failed or was aborted by one of the
    // two lambdas below. The outcome is read from the reply after that, so it has the same shape
    // for success and failure.
    Outcome send(const Call& call)
    {
        QNetworkRequest request(QUrl(QString::fromStdString(call.url)));
        for (const auto& field : call.headers)
            request.setRawHeader(field.first, field.second);
        if (m_tls)
            request.setSslConfiguration(*m_tls);
        Outcome outcome;
        QNetworkReply* reply = m_manager.sendCustomRequest(request, call.verb, call.body);
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        // The lambdas hold references to locals of this call. Naming the loop as their context
        // ties the connections to its lifetime, so none can run once the call has returned. With a
        // limit of 1048576, pieces are only counted, and the one that brings the sum to the limit
        // or above aborts the reply, which in turn emits finished().
        QObject::connect(reply, &QNetworkReply::readyRead, &loop, [&] {
            const QByteArray data = reply->readAll();
            outcome.received += data.size();
            if (call.abortAfterBytes < 0)
                outcome.body += data.toStdString();
            else if (outcome.received >= call.abortAfterBytes)
                reply->abort();
        });
        // The errors are noted but not ignored: without a call of ignoreSslErrors() Qt fails the
        // handshake, and the test sees both the failure and its reasons.
        QObject::connect(reply, &QNetworkReply::sslErrors, &loop, [&](const QList<QSslError>& errors) {
            for (const QSslError& error : errors)
                outcome.sslErrors.push_back(error.error());
        });
        QTimer deadline;
        deadline.setSingleShot(true);
        QObject::connect(&deadline, &QTimer::timeout, &loop, [&] {
            outcome.timedOut = true;
            reply->abort();
        });
        deadline.start(call.timeout);
        // If the reply had already finished, its signal would be gone and nothing would be left to
        // quit the loop.
        if (!reply->isFinished())
            loop.exec();
        // Picks up bytes that no readyRead announced. An aborted reply is closed, and reading a
        // closed device only earns a warning from Qt, hence the check.
        if (reply->isOpen()) {
            const QByteArray rest = reply->readAll();
            outcome.received += rest.size();
            outcome.body += rest.toStdString();
        }
        outcome.error = reply->error();
        outcome.errorText = reply->errorString().toStdString();
        // Without a reply head the attribute is an invalid QVariant, whose toInt() is 0; that is
        // where the status 0 of failed requests comes from.
        outcome.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        for (const auto& field : reply->rawHeaderPairs())
            outcome.headers.emplace_back(field.first.toStdString(), field.second.toStdString());
        // Deleted directly, as no signal of the reply is being handled any more. deleteLater()
        // would leave it alive until some later event loop ran.
        delete reply;
        return outcome;
    }

    Outcome get(const std::string& url) { return send(Call{"GET", url, {}, {}, 10000ms, -1}); }

private:
    QNetworkAccessManager m_manager;
    std::optional<QSslConfiguration> m_tls;
};

// Text for failure messages. The body is cut to 200 bytes, so that a test with a large reply does
// not flood the log; a shorter or empty body is taken whole.
std::string describe(const Outcome& outcome)
{
    return "error " + std::to_string(outcome.error) + " (" + outcome.errorText + "), status "
           + std::to_string(outcome.status) + ", body \"" + outcome.body.substr(0, 200) + "\"";
}

// A complete, well-formed answer. The mode and the delay stay as Answer sets them; tests that want
// a late answer set the delay on the result.
Answer reply(int status, const std::string& body, std::vector<std::pair<std::string, std::string>> headers = {})
{
    Answer answer;
    answer.status = status;
    answer.body = body;
    answer.headers = std::move(headers);
    return answer;
}

// Only the way of failing is chosen here; status, body and headers keep Answer's own values, so
// the tests of these modes rely on those.
Answer faulty(Answer::Mode mode)
{
    Answer answer;
    answer.mode = mode;
    return answer;
}

// --- A raw connection, for what a Qt client never sends

// A blocking TCP connection to the server, read with a deadline.
class RawConnection {
public:
    explicit RawConnection(uint16_t port)
    {
        // QTcpSocket's waitFor functions do the work without an event loop, so this class can be
        // used from straight-line test code. A refused or late connection is no test failure here:
        // the caller checks connected(), and one test expects it to be false.
        m_socket.connectToHost(QHostAddress::LocalHost, port);
        m_connected = m_socket.waitForConnected(5000);
    }

    bool connected() const { return m_connected; }

    void write(const std::string& bytes)
    {
        m_socket.write(bytes.data(), static_cast<qint64>(bytes.size()));
        // Waiting here pushes one piece out before the next is queued, which the test of split
        // chunks relies on. It makes separate arrival likely, though TCP may still join pieces on
        // the way.
        m_socket.waitForBytesWritten(5000);
    }

    // Reads until `text` has arrived (true) or the deadline passes or the
    // peer closes first (false).
    bool readUntil(const std::string& text, std::chrono::milliseconds timeout = 5000ms)
    {
        // A fixed point in time, not a span per read: a peer that sends a byte now and then cannot
        // stretch the wait beyond the timeout.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        // Searches all that has arrived since the connection was made, since nothing is ever
        // consumed. Text read by an earlier call therefore matches at once, and a test that waits
        // for a second reply needs a text the first did not contain.
        while (m_received.find(text) == std::string::npos) {
            if (!readSome(deadline))
                return m_received.find(text) != std::string::npos;
        }
        return true;
    }

    // Reads until the peer closes (true) or the deadline passes (false).
    bool readUntilClosed(std::chrono::milliseconds timeout = 5000ms)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        // readSome() gives false both for a closed peer and for a passed deadline; the socket's
        // state afterwards tells which it was. All bytes read on the way stay in received().
        while (readSome(deadline)) {
        }
        return m_socket.state() == QAbstractSocket::UnconnectedState;
    }

    // Refers to the buffer itself, so later reads on the connection show through the reference.
    const std::string& received() const { return m_received; }

private:
    // One step of both waiting methods: collects what is there, then waits for more until the
    // deadline. False means that there is no use in going on, yet bytes may have been added all
    // the same.
    bool readSome(std::chrono::steady_clock::time_point deadline)
    {
        // Taken before waiting, because waitForReadyRead() reports only new data; bytes already in
        // the socket's buffer would not end the wait.
        m_received += m_socket.readAll().toStdString();
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The time left must be positive: Qt takes -1 as "wait without limit", so a deadline just
        // missed would turn into an endless wait.
        if (left.count() <= 0 || m_socket.state() != QAbstractSocket::ConnectedState)
            return false;
        if (!m_socket.waitForReadyRead(static_cast<int>(left.count()))) {
            // The wait also fails when the peer closes, and the peer's last bytes may have come
            // along with the close.
            m_received += m_socket.readAll().toStdString();
            return false;
        }
        m_received += m_socket.readAll().toStdString();
        return true;
    }

    QTcpSocket m_socket;
    bool m_connected = false;
    std::string m_received;
};

size_t occurrences(const std::string& text, const std::string& part)
{
    size_t count = 0;
    // Moves on by one character, not by the length of the part, so overlapping finds count too:
    // "aa" occurs twice in "aaa". For the reply lines searched here this makes no difference.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// --- Plain HTTP

TEST(RecordingServerTest, RecordsAPostAndAnswersAsScripted)
{
    RecordingServer server;
    ASSERT_TRUE(server.start()) << server.error();
    // The answer names no Content-Type, so the text/plain expected below must be the server's own
    // addition.
    server.setDefaultAnswer(reply(201, "created", {{"X-Answer", "yes"}, {"Location", "/api/items/7"}}));

    Client client;
    const Outcome outcome = client.send(Call{"POST",
                                             server.url() + "/api/items?x=1",
                                             "{\"value\": 42}",
                                             {{"Content-Type", "application/json"}, {"X-Custom", "Some Value"}},
                                             10000ms,
                                             -1});
    EXPECT_EQ(outcome.error, QNetworkReply::NoError) << describe(outcome);
    EXPECT_EQ(outcome.status, 201);
    EXPECT_EQ(outcome.body, "created");
    EXPECT_EQ(outcome.header("X-Answer"), "yes");
    EXPECT_EQ(outcome.header("Location"), "/api/items/7");
    EXPECT_EQ(outcome.header("Content-Type"), "text/plain");

    ASSERT_EQ(server.requestCount(), 1u);
    // A copy, which stays valid when clearRequests() empties the record at the end.
    const RecordedRequest request = server.requests().at(0);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/api/items?x=1");
    EXPECT_EQ(request.body, "{\"value\": 42}");
    EXPECT_EQ(request.header("x-custom"), "Some Value");
    // Asked for in other letter cases than the client sent, as for x-custom above and host below:
    // the lookup must not depend on case.
    EXPECT_EQ(request.header("CONTENT-TYPE"), "application/json");
    // The client computed this from the body: {"value": 42} is 13 bytes, with the space.
    EXPECT_EQ(request.header("Content-Length"), "13");
    EXPECT_TRUE(request.hasHeader("host"));
    EXPECT_FALSE(request.hasHeader("X-Absent"));
    EXPECT_EQ(request.header("X-Absent"), "");
    EXPECT_FALSE(request.tls);
    EXPECT_EQ(request.clientCertificateName, "");
    // Connections are numbered from 1, so 1 is the first the server accepted.
    EXPECT_EQ(request.connection, 1u);
    EXPECT_EQ(server.connectionCount(), 1u);

    server.clearRequests();
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST(RecordingServerTest, TakesScriptedAnswersInOrderThenTheDefault)
{
    RecordingServer server;
    ASSERT_TRUE(server.start()) << server.error();
    server.setDefaultAnswer(reply(200, "default"));
    // Queued in two calls to show that the second appends and does not replace what still waits.
    // Five requests then use up the three queued answers and get the default twice, which shows
    // that the default is not used up.
    server.queueAnswers({reply(500, "first"), reply(404, "second")});
    server.queueAnswers({reply(202, "third")});

    Client client;
    const std::vector<std::pair<int, std::string>> expected = {
        {500, "first"}, {404, "second"}, {202, "third"}, {200, "default"}, {200, "default"}};
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("request " + std::to_string(i + 1));
        const Outcome outcome = client.get(server.url() + "/n" + std::to_string(i));
        EXPECT_EQ(outcome.status, expected[i].first) << describe(outcome);
        EXPECT_EQ(outcome.body, expected[i].second);
    }
    const std::vector<RecordedRequest> requests = server.requests();
    ASSERT_EQ(requests.size(), expected.size());
    for (size_t i = 0; i < requests.size(); ++i)
        EXPECT_EQ(requests[i].target, "/n" + std::to_string(i));
}

TEST(RecordingServerTest, ReadsChunkedBodiesAsTheyArrive)
{
    struct Case {
        const char* name;
        std::vector<std::string> pieces; // written one after the other
        std::string body;                // as recorded
    };
    // The head is shared by the cases; they differ in how the chunks behind it are written and
    // cut.
    const std::string head = "POST /chunked HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    // In the split case the pieces "1" and "0\r\n" form the size 10, which is hexadecimal: 16
    // bytes, "0123456789ab" and "cdef". A reader that took the lone "1" for a whole size would go
    // wrong there. The first cut, after 20 bytes, falls inside "HTTP/1.1". In the third case "A"
    // means 10 bytes, the text after the semicolon is skipped, and the trailer field must not end
    // up in the body.
    const std::vector<Case> cases = {
        {"in one write", {head + "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"}, "hello world"},
        {"split inside sizes, data and line ends",
         {head.substr(0, 20), head.substr(20), "5\r", "\nhel", "lo\r\n", "1", "0\r\n0123456789ab", "cdef\r\n0\r\n",
          "\r\n"},
         "hello0123456789abcdef"},
        {"extensions, upper-case sizes and trailer fields",
         {head + "A;name=value\r\n0123456789\r\n0\r\nX-Trailer: t\r\n\r\n"},
         "0123456789"},
        {"no data", {head + "0\r\n\r\n"}, ""},
    };
    RecordingServer server;
    ASSERT_TRUE(server.start()) << server.error();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case then finds its own request at index 0.
        server.clearRequests();
        RawConnection connection(server.port());
        ASSERT_TRUE(connection.connected());
        for (const std::string& piece : c.pieces)
            connection.write(piece);
        // The empty line followed by "ok" is the end of the reply head and the server's default
        // body. It comes only after the server has found the end of the chunks.
        EXPECT_TRUE(connection.readUntil("\r\n\r\nok")) << connection.received();
        ASSERT_TRUE(server.waitForRequests(1));
        EXPECT_EQ(server.requests().at(0).body, c.body);
        EXPECT_EQ(server.requests().at(0).header("Transfer-Encoding"), "chunked");
    }
}

TEST(RecordingServerTest, KeepsConnectionsAlive)
{
    RecordingServer server;
    ASSERT_TRUE(server.start()) << server.error();
    Client client;
    for (int i = 0; i < 3; ++i) {
        const Outcome outcome = client.get(server.url() + "/again");
        EXPECT_EQ(outcome.error, QNetworkReply::NoError) << describe(outcome);
    }
    const std::vector<RecordedRequest> requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    // Qt's client reuses a connection that stays open. A server that closed after each answer
    // would still pass the requests above, but would count three connections here.
    EXPECT_EQ(server.connectionCount(), 1u);
    for (const RecordedRequest& request : requests)
        EXPECT_EQ(request.connection, 1u);
}

TEST(RecordingServerTest, AnswersPipelinedRequestsInOrderAndHonoursConnectionClose)
{
    RecordingServer server;
    ASSERT_TRUE(server.start()) << server.error();
    // The first answer is late: the second must still come after it.
    Answer late = reply(200, "first-answer");
    // Holds back the first answer while the server already has the other two requests, the
    // situation in which a wrong order would show.
    late.delay = 200ms;
    server.queueAnswers({late, reply(200, "second-answer"), reply(200, "third-answer")});

    RawConnection connection(server.port());
    ASSERT_TRUE(connection.connected());
    // All three requests go out in one write, before any answer. The second has a body, so the
    // server must use its length to find where the third begins: after the 4 bytes of "body".
    connection.write("GET /1 HTTP/1.1\r\nHost: x\r\n\r\n"
                     "POST /2 HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nbody"
                     "GET /3 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    // Waiting for the close, not for a text, means that the checks below see everything the server
    // sent on this connection.
    EXPECT_TRUE(connection.readUntilClosed()) << "the server kept the connection open after \"Connection: close\"";
    const std::string& received = connection.received();
    const size_t first = received.find("first-answer");
    const size_t second = received.find("second-answer");
    const size_t third = received.find("third-answer");
    ASSERT_NE(first, std::string::npos) << received;
    ASSERT_NE(second, std::string::npos) << received;
    ASSERT_NE(third, std::string::npos) << received;
    EXPECT_LT(first, second);
    EXPECT_LT(second, third);
    EXPECT_EQ(occurrences(received, "HTTP/1.1 200 OK\r\n"), 3u);
    // Only the reply to the request that asked for the close may announce it; the two before it
    // must leave the connection usable.
    EXPECT_EQ(occurrences(received, "Connection: close\r\n"), 1u);

    const std::vector<RecordedRequest> requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].body, "body");
    for (const RecordedRequest& request : requests)
        EXPECT_EQ(request.connection, requests[0].connection);
}

TEST(RecordingServerTest, AnswersWhatItCannotReadWithAnErrorAndCloses)
{
    struct Case {
        const char* name;
        std::string request;
        const char* statusLine;
    };
    // The first four cases fail in the head. The chunk size case has a good head and fails only
    // when the body is read, which must lead to the same answer and close. A coding or version
    // that is well-formed but not supported gets a 5xx status instead of 400.
    const std::vector<Case> cases = {
        {"no request line", "NOT-A-REQUEST\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"unknown version", "GET / HTTP/2.0\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported\r\n"},
        {"field without colon", "GET / HTTP/1.1\r\nHost x\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"bad length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"bad chunk size", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
         "HTTP/1.1 400 Bad Request\r\n"},
        {"unknown coding", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", "HTTP/1.1 501 Not Implemented\r\n"},
    };
    RecordingServer server;
    ASSERT_TRUE(server.start()) << server.error();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A connection per case, as the server ends each one after its error reply.
        RawConnection connection(server.port());
        ASSERT_TRUE(connection.connected());
        connection.write(c.request);
        EXPECT_TRUE(connection.readUntilClosed());
        // rfind() with position 0 can match only at the start, so this is a test for a prefix.
        EXPECT_EQ(connection.received().rfind(c.statusLine, 0), 0u) << connection.received();
    }
    // What could not be read as a request must not be recorded, or tests that count requests would
    // count these too.
    EXPECT_EQ(server.requestCount(), 0u);
    // A good request on the same server is still answered.
    EXPECT_EQ(Client().get(server.url()).status, 200);
}

TEST(RecordingServerTest, LetsAClientThatExpectsContinueSendItsBody)
{
    RecordingServer server;
    ASSERT_TRUE(server.start()) << server.error();
    RawConnection connection(server.port());
    ASSERT_TRUE(connection.connected());
    connection.write("PUT /item HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    // The body is withheld until the interim reply is here. A server that waited silently for the
    // 5 bytes would leave both sides waiting, and this line would fail after its timeout.
    ASSERT_TRUE(connection.readUntil("HTTP/1.1 100 Continue\r\n\r\n")) << connection.received();
    connection.write("12345");
    // The interim reply is still in the buffer, but its status line differs, so only the final
    // reply can match.
    EXPECT_TRUE(connection.readUntil("HTTP/1.1 200 OK\r\n")) << connection.received();
    ASSERT_TRUE(server.waitForRequests(1));
    EXPECT_EQ(server.requests().at(0).body, "12345");
}

TEST(RecordingServerTest, WaitsTheScriptedDelayBeforeAnswering)
{
    RecordingServer server;
    ASSERT_TRUE(server.start()) << server.error();
    Answer late = reply(200, "late");
    late.delay = 300ms;
    server.queueAnswers({late});

    Client client;
    // Taken before the request is built and sent, so the measured span includes the whole delay;
    // the time spent on sending can only lengthen it.
    const auto sent = std::chrono::steady_clock::now();
    const Outcome outcome = client.get(server.url());
    const auto answered = std::chrono::steady_clock::now();
    EXPECT_EQ(outcome.body, "late") << describe(outcome);
    ASSERT_EQ(server.requestCount(), 1u);
    // The answer cannot have come before the delay had passed.
    EXPECT_GE(answered - sent, 300ms);
    // Measured from the server's side as well. Subtracting the two works only because the arrival
    // is a steady_clock time like the others, which no change of the system clock can disturb.
    EXPECT_GE(answered - server.requests().at(0).arrival, 300ms);
}

TEST(RecordingServerTest, HoldsARequestUnansweredUntilTheClientGivesUp)
{
    RecordingServer server;
    ASSERT_TRUE(server.start()) << server.error();
    server.queueAnswers({faulty(Answer::Mode::Hold)});

    Client client;
    Call call;
    call.url = server.url() + "/held";
    // A held request never ends by itself, so this deadline decides how long the test takes.
    call.timeout = 300ms;
    const Outcome held = client.send(call);
    EXPECT_TRUE(held.timedOut) << describe(held);
    EXPECT_EQ(held.error, QNetworkReply::OperationCanceledError);
    // Not even a reply head may have come: a status here would mean that the server had begun to
    // answer.
    EXPECT_EQ(held.status, 0);
    EXPECT_EQ(server.requestCount(), 1u);

    // The hold used up the only queued answer, so this request gets the default "ok". It also
    // shows that one held connection does not block the server for others.
    const Outcome next = client.get(server.url() + "/next");
    EXPECT_EQ(next.error, QNetworkReply::NoError) << describe(next);
    EXPECT_EQ(next.body, "ok");
}

// Each faulty way of answering fails a request of a fresh client (set up
// by `configure`), and the server answers normally afterwards.
void expectFaultyAnswersFailTheClient(RecordingServer& server, const std::function<void(Client&)>& configure)
{
    struct Case {
        const char* name;
        Answer::Mode mode;
    };
    const std::vector<Case> cases = {
        {"garbage", Answer::Mode::Garbage},
        {"closed in the middle of the reply", Answer::Mode::CloseMidReply},
        {"closed in the middle of the body", Answer::Mode::CloseMidBody},
        {"closed without a byte", Answer::Mode::Close},
        {"a body without end", Answer::Mode::EndlessBody},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The default answer, not a queued one: Qt's client sends a request
        // again on a new connection (up to three times more) when the
        // connection closed before a complete reply.
        server.setDefaultAnswer(faulty(c.mode));
        server.clearRequests();
        // A fresh client has no open connection or TLS session from the case before, so each fault
        // meets the same starting point.
        Client client;
        configure(client);
        Call call;
        call.url = server.url() + "/faulty";
        call.abortAfterBytes = 1024 * 1024; // for the endless body: enough to tell it goes on
        const Outcome outcome = client.send(call);
        // The order of the checks narrows it down: first that the request failed at all, then that
        // the fault caused it and not the client's own deadline, then which error and status it
        // left.
        EXPECT_NE(outcome.error, QNetworkReply::NoError) << describe(outcome);
        EXPECT_FALSE(outcome.timedOut) << describe(outcome);
        EXPECT_GE(server.requestCount(), 1u);
        // Here the client ends the reply itself, after 1048576 bytes. The status is 200 because
        // the head was in order; the counted bytes show that the body really kept coming.
        if (c.mode == Answer::Mode::EndlessBody) {
            EXPECT_EQ(outcome.error, QNetworkReply::OperationCanceledError) << describe(outcome);
            EXPECT_EQ(outcome.status, 200);
            EXPECT_GE(outcome.received, 1024 * 1024);
        } else if (c.mode == Answer::Mode::CloseMidBody) {
            EXPECT_EQ(outcome.error, QNetworkReply::RemoteHostClosedError) << describe(outcome);
            EXPECT_EQ(outcome.status, 200);
        } else {
            // In the three remaining modes no usable head arrives, so the status stays 0. Garbage
            // belongs here too: Qt reports it with the same error as a connection closed early.
            EXPECT_EQ(outcome.error, QNetworkReply::RemoteHostClosedError) << describe(outcome);
            EXPECT_EQ(outcome.status, 0);
        }

        // Replaces the faulty default before the check, which would otherwise meet the same fault
        // again. A second client keeps the broken connection of the first out of it.
        server.setDefaultAnswer(reply(200, "fine"));
        Client next;
        configure(next);
        const Outcome after = next.get(server.url() + "/after");
        EXPECT_EQ(after.error, QNetworkReply::NoError) << describe(after);
        EXPECT_EQ(after.body, "fine");
    }
}

TEST(RecordingServerTest, FaultyAnswersFailTheClientAndTheServerStaysUsable)
{
    RecordingServer server;
    ASSERT_TRUE(server.start()) << server.error();
    expectFaultyAnswersFailTheClient(server, [](Client&) {});
}

TEST(RecordingServerTest, RecordsLargeBodiesWhole)
{
    RecordingServer server;
    ASSERT_TRUE(server.start()) << server.error();
    // 3145728 bytes, far more than one read or one socket buffer is likely to deliver, so the
    // server has to put the body together from many pieces. The alphabet repeats every 26 bytes,
    // which divides no power of two: a block of 4096 bytes lost or doubled shifts the letters
    // after it by 14 and shows in the comparison.
    QByteArray body(3 * 1024 * 1024, '\0');
    for (int i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>('a' + i % 26);
    Client client;
    const Outcome outcome = client.send(Call{"PUT", server.url() + "/large", body, {}, 10000ms, -1});
    EXPECT_EQ(outcome.error, QNetworkReply::NoError) << describe(outcome);
    ASSERT_EQ(server.requestCount(), 1u);
    // Compared inside EXPECT_TRUE on purpose: EXPECT_EQ would print both bodies, 3 MiB each, on a
    // difference.
    EXPECT_TRUE(server.requests().at(0).body == body.toStdString()) << "the body differs from what was sent";
}

TEST(RecordingServerTest, WritesReplyHeadsAsTheStatusAndMethodRequire)
{
    struct Case {
        const char* name;
        std::string request;
        Answer answer;
        std::string expectedHead; // the reply up to and with its empty line
        std::string expectedBody;
    };
    // The expected heads fix the order of the fields as well. The server's own Content-Type comes
    // first and is left out when the answer brings one, which then follows the length with the
    // other extra fields. For HEAD the length is that of the body not sent: "twelve bytes" has 12.
    const std::vector<Case> cases = {
        {"a plain reply", "GET / HTTP/1.1\r\n\r\n", reply(200, "ok"),
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\n", "ok"},
        {"extra fields", "GET / HTTP/1.1\r\n\r\n", reply(503, "busy", {{"Retry-After", "5"}}),
         "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: 4\r\nRetry-After: 5\r\n\r\n",
         "busy"},
        {"a content type of its own", "GET / HTTP/1.1\r\n\r\n",
         reply(200, "{}", {{"Content-Type", "application/json"}}),
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: application/json\r\n\r\n", "{}"},
        {"a status without a common reason", "GET / HTTP/1.1\r\n\r\n", reply(299, ""),
         "HTTP/1.1 299 Success\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n\r\n", ""},
        {"HEAD: the length, no body", "HEAD / HTTP/1.1\r\n\r\n", reply(200, "twelve bytes"),
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 12\r\n\r\n", ""},
        {"204: neither length nor body", "DELETE /x HTTP/1.1\r\n\r\n", reply(204, "ignored"),
         "HTTP/1.1 204 No Content\r\n\r\n", ""},
        {"HTTP/1.0 without keep-alive", "GET / HTTP/1.0\r\n\r\n", reply(200, "ok"),
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\nConnection: close\r\n\r\n", "ok"},
    };
    RecordingServer server;
    ASSERT_TRUE(server.start()) << server.error();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawConnection connection(server.port());
        ASSERT_TRUE(connection.connected());
        // HTTP/1.0 closes by default, so a second request behind this one would never be answered,
        // and its queued answer would go to the next case instead.
        if (c.request.find("HTTP/1.0") != std::string::npos) {
            // The server closes after the answer: nothing can follow it.
            server.queueAnswers({c.answer});
            connection.write(c.request);
            EXPECT_TRUE(connection.readUntilClosed());
            EXPECT_EQ(connection.received(), c.expectedHead + c.expectedBody);
            continue;
        }
        // A second request behind the first shows where the first reply ends.
        server.queueAnswers({c.answer, reply(200, "next")});
        // The second request asks for the close, so the stream has an end and can be compared as a
        // whole.
        connection.write(c.request + "GET /next HTTP/1.1\r\nConnection: close\r\n\r\n");
        EXPECT_TRUE(connection.readUntilClosed());
        const std::string& received = connection.received();
        const std::string next = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 4\r\n"
                                 "Connection: close\r\n\r\nnext";
        // Compares all bytes of the connection. A body sent by mistake after the HEAD or 204 reply
        // would stand between the first head and the second reply and fail here, although a client
        // might have skipped it.
        EXPECT_EQ(received, c.expectedHead + c.expectedBody + next);
    }
}

// Whether a socket that asks for 127.0.0.1:port as an unrelated program's
// would (no SO_REUSEADDR) is given it.
bool portIsFree(uint16_t port)
{
    // Probes by binding only, without listening or connecting, so the probe leaves no trace on the
    // port.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Without a socket nothing is known about the port, and it counts as not free.
    if (fd < 0)
        return false;
    sockaddr_in address = testsupport::loopbackSocketAddress(port);
    const bool bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    // Closed before returning, since the probe would otherwise hold the port itself and spoil the
    // next call, or a server's start on it.
    close(fd);
    return bound;
}

TEST(RecordingServerTest, StopRefusesConnectionsUntilStartTakesThePortAgain)
{
    RecordingServer server;
    EXPECT_FALSE(server.isListening());
    server.stop(); // nothing when not started
    ASSERT_TRUE(server.start()) << server.error();
    EXPECT_TRUE(server.isListening());
    // The refused second start must leave the running server alone: its port is read below, and
    // the first request goes to it.
    EXPECT_FALSE(server.start()) << "a second start() while running";
    EXPECT_FALSE(server.error().empty());
    const uint16_t port = server.port();
    ASSERT_NE(port, 0);
    EXPECT_EQ(server.url(), "http://127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(server.localhostUrl(), "http://localhost:" + std::to_string(port));

    Client client; // one client throughout: its kept-alive connection must not hide the stop
    EXPECT_EQ(client.get(server.url() + "/before").error, QNetworkReply::NoError);
    server.stop();
    EXPECT_FALSE(server.isListening());
    // The port stays known after stop(), so that a test can start the server again at the same
    // address.
    EXPECT_EQ(server.port(), port);
    // Refused, not timed out: the port has no listener in this state, and the kernel turns the
    // connection away at once.
    const Outcome refused = client.get(server.url() + "/between");
    EXPECT_EQ(refused.error, QNetworkReply::ConnectionRefusedError) << describe(refused);

    // Asking for the same port matters: the client keeps using the old URL, as a program under
    // test would after an outage.
    ASSERT_TRUE(server.start(port)) << server.error();
    EXPECT_EQ(server.port(), port);
    const Outcome after = client.get(server.url() + "/after");
    EXPECT_EQ(after.error, QNetworkReply::NoError) << describe(after);
    const std::vector<RecordedRequest> requests = server.requests();
    ASSERT_EQ(requests.size(), 2u) << "recorded requests are kept across stop() and start()";
    EXPECT_EQ(requests[0].target, "/before");
    EXPECT_EQ(requests[1].target, "/after");
}

// Between stop() and start() the port is held, so that no server of a test
// running beside this one is given it; the server's end frees it. (No
// connection is made: one the server closed would hold the port for a while
// by itself.)
TEST(RecordingServerTest, StopHoldsThePortUntilTheServerIsGone)
{
    // Declared outside the block, because the last check needs the number after the server is
    // gone.
    uint16_t port = 0;
    {
        RecordingServer server;
        ASSERT_TRUE(server.start()) << server.error();
        port = server.port();
        server.stop();
        EXPECT_FALSE(portIsFree(port)) << "the stopped server's port can go to another socket";
        ASSERT_TRUE(server.start(port)) << server.error();
        server.stop();
        // Checked a second time because start() gave the port back to the listener in between; the
        // next stop() must hold it again.
        EXPECT_FALSE(portIsFree(port));
    }
    EXPECT_TRUE(portIsFree(port));
}

TEST(RecordingServerTest, StopEndsHeldAndEndlessConnections)
{
    RecordingServer server;
    ASSERT_TRUE(server.start()) << server.error();
    server.queueAnswers({faulty(Answer::Mode::Hold)});
    RawConnection held(server.port());
    ASSERT_TRUE(held.connected());
    held.write("GET /held HTTP/1.1\r\nHost: x\r\n\r\n");
    // Both answers come from one queue, in order of arrival. Waiting here makes sure that this
    // request is the one that gets Hold, before the second connection exists.
    ASSERT_TRUE(server.waitForRequests(1));

    server.queueAnswers({faulty(Answer::Mode::EndlessBody)});
    RawConnection endless(server.port());
    ASSERT_TRUE(endless.connected());
    endless.write("GET /endless HTTP/1.1\r\nHost: x\r\n\r\n");
    // Four bytes of body prove that the endless answer is running, so stop() meets a connection in
    // the middle of sending and not one still idle.
    ASSERT_TRUE(endless.readUntil("\r\n\r\nxxxx"));

    server.stop();
    EXPECT_TRUE(held.readUntilClosed());
    // A longer limit than for the held connection: bytes already on their way have to be read
    // before the close shows.
    EXPECT_TRUE(endless.readUntilClosed(10000ms));
}

TEST(RecordingServerTest, StartFailsClearlyWhenThePortIsTaken)
{
    RecordingServer first;
    ASSERT_TRUE(first.start()) << first.error();
    RecordingServer second;
    // The first server is still listening, so its port cannot be had. The error must contain the
    // number, so that a failing test names the port in dispute.
    EXPECT_FALSE(second.start(first.port()));
    EXPECT_FALSE(second.isListening());
    EXPECT_NE(second.error().find(std::to_string(first.port())), std::string::npos) << second.error();
}

// --- Certificates

QSslCertificate certificateFrom(const std::string& path, QSsl::EncodingFormat format)
{
    QFile file(QString::fromStdString(path));
    // An unreadable file gives a null certificate and no failure of its own; the certificate test
    // asserts on isNull() where it loads one.
    if (!file.open(QIODevice::ReadOnly))
        return QSslCertificate();
    return QSslCertificate(file.readAll(), format);
}

TEST(TestCertificatesTest, MakesEveryCertificateAsDocumented)
{
    const TestCertificates& files = TestCertificates::get();
    ASSERT_TRUE(files.ok()) << files.error;
    // Compares addresses, not contents: a second call must return the same object, as making keys
    // anew for each test would be slow and would break the trust between them.
    EXPECT_EQ(&files, &TestCertificates::get()) << "made once per process";

    const QSslCertificate authority = certificateFrom(files.authorityPem, QSsl::Pem);
    ASSERT_FALSE(authority.isNull());
    // Qt compares the certificates themselves, so equality shows that the DER file holds the same
    // certificate as the PEM file and not a second one.
    EXPECT_EQ(certificateFrom(files.authorityDer, QSsl::Der), authority);
    EXPECT_TRUE(authority.isSelfSigned());

    struct Case {
        const char* name;
        const testsupport::CertificateFiles* files;
        QString commonName;
        QStringList dnsNames;
        QStringList ipAddresses;
        bool selfSigned;
    };
    // The server and self-signed certificates carry both the name and the address, so a client can
    // use either URL. The one for the other host has neither, and the client's has no alternative
    // names, since no host is checked against it.
    const std::vector<Case> cases = {
        {"server", &files.server, "localhost", {"localhost"}, {"127.0.0.1"}, false},
        {"other host", &files.otherHost, "other.invalid", {"other.invalid"}, {}, false},
        {"self-signed", &files.selfSigned, "localhost", {"localhost"}, {"127.0.0.1"}, true},
        {"client", &files.client, "oct-client", {}, {}, false},
    };
    // Read after get() has made the files, so that a certificate valid from the moment of its
    // creation is not taken as starting in the future.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QSslCertificate pem = certificateFrom(c.files->certificatePem, QSsl::Pem);
        ASSERT_FALSE(pem.isNull());
        EXPECT_EQ(certificateFrom(c.files->certificateDer, QSsl::Der), pem);
        // Compared with a list of one entry, so a second common name would fail as well.
        EXPECT_EQ(pem.subjectInfo(QSslCertificate::CommonName), QStringList{c.commonName});
        const auto names = pem.subjectAlternativeNames();
        EXPECT_EQ(QStringList(names.values(QSsl::DnsEntry)), c.dnsNames);
        EXPECT_EQ(QStringList(names.values(QSsl::IpAddressEntry)), c.ipAddresses);
        EXPECT_EQ(pem.isSelfSigned(), c.selfSigned);
        if (!c.selfSigned) {
            // Only the names are compared here; that the signature really leads to the authority
            // is shown by the TLS tests, where the client verifies the chain.
            EXPECT_EQ(pem.issuerInfo(QSslCertificate::CommonName), authority.subjectInfo(QSslCertificate::CommonName));
        }
        EXPECT_LE(pem.effectiveDate(), now);
        // More than a week must be left, so that a run cannot meet an expiry on the way.
        EXPECT_GT(pem.expiryDate(), now.addDays(7));

        QFile keyFile(QString::fromStdString(c.files->keyPem));
        ASSERT_TRUE(keyFile.open(QIODevice::ReadOnly));
        // QSslKey does not detect the algorithm, and gives a null key when the data is not a
        // private RSA key in PEM form.
        const QSslKey key(keyFile.readAll(), QSsl::Rsa, QSsl::Pem, QSsl::PrivateKey);
        ASSERT_FALSE(key.isNull());
        EXPECT_EQ(key.length(), 2048);
    }
}

// --- HTTPS

QSslConfiguration trusting(const std::vector<std::string>& authorityFiles)
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    QList<QSslCertificate> authorities;
    for (const std::string& path : authorityFiles)
        authorities.append(certificateFrom(path, QSsl::Pem));
    // Replaces the system's authorities instead of adding to them. The client then trusts exactly
    // the files given, and the result does not depend on what the machine has installed.
    configuration.setCaCertificates(authorities);
    return configuration;
}

// The same, presenting a client certificate with its key (PEM files).
QSslConfiguration presenting(const std::vector<std::string>& authorityFiles,
                             const testsupport::CertificateFiles& identity)
{
    QSslConfiguration configuration = trusting(authorityFiles);
    configuration.setLocalCertificate(certificateFrom(identity.certificatePem, QSsl::Pem));
    QFile key(QString::fromStdString(identity.keyPem));
    // EXPECT and not ASSERT, because googletest's fatal checks return without a value and so
    // cannot stand in a function that returns one. A failure is recorded, and the test goes on
    // with a null key.
    EXPECT_TRUE(key.open(QIODevice::ReadOnly)) << identity.keyPem;
    configuration.setPrivateKey(QSslKey(key.readAll(), QSsl::Rsa));
    return configuration;
}

TEST(RecordingServerTlsTest, ServesHttpsToClientsThatTrustItsCertificate)
{
    const TestCertificates& files = TestCertificates::get();
    ASSERT_TRUE(files.ok()) << files.error;
    struct Case {
        const char* name;
        const testsupport::CertificateFiles* serverFiles;
        std::string trusted;  // the client's only authority
        bool byLocalhostName; // localhostUrl() instead of url()
        QSslError::SslError found; // what the client's verification finds; NoError: it succeeds
    };
    // The first three cases succeed: by address, by name, and with a certificate that serves as
    // its own authority. The others change one thing each: the self-signed one is no longer
    // trusted, the issuer is unknown, or the chain is good but the name in the URL is not in the
    // certificate.
    const std::vector<Case> cases = {
        {"issued by a trusted authority, by address", &files.server, files.authorityPem, false, QSslError::NoError},
        {"issued by a trusted authority, by name", &files.server, files.authorityPem, true, QSslError::NoError},
        {"self-signed and trusted itself", &files.selfSigned, files.selfSigned.certificatePem, false,
         QSslError::NoError},
        {"self-signed, not trusted", &files.selfSigned, files.authorityPem, false, QSslError::SelfSignedCertificate},
        {"from an unknown authority", &files.server, files.selfSigned.certificatePem, false,
         QSslError::UnableToGetLocalIssuerCertificate},
        {"for another host", &files.otherHost, files.authorityPem, true, QSslError::HostNameMismatch},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The certificate is given to the constructor, so each case needs a server of its own; its
        // counters therefore start at 0.
        RecordingServer server(testsupport::TlsSettings{c.serverFiles->certificatePem, c.serverFiles->keyPem, ""});
        ASSERT_TRUE(server.start()) << server.error();
        EXPECT_EQ(server.url(), "https://127.0.0.1:" + std::to_string(server.port()));
        Client client;
        client.setTls(trusting({c.trusted}));
        const Outcome outcome = client.get((c.byLocalhostName ? server.localhostUrl() : server.url()) + "/secure");
        if (c.found == QSslError::NoError) {
            EXPECT_EQ(outcome.error, QNetworkReply::NoError) << describe(outcome);
            EXPECT_TRUE(outcome.sslErrors.empty());
            EXPECT_EQ(outcome.body, "ok");
            ASSERT_EQ(server.requestCount(), 1u);
            EXPECT_TRUE(server.requests().at(0).tls);
            EXPECT_EQ(server.requests().at(0).clientCertificateName, "");
            EXPECT_EQ(server.failedHandshakeCount(), 0u);
            // What was read is the decrypted request.
            EXPECT_EQ(server.receivedBytes().rfind("GET /secure HTTP/1.1\r\n", 0), 0u) << server.receivedBytes();
        } else {
            EXPECT_EQ(outcome.error, QNetworkReply::SslHandshakeFailedError) << describe(outcome);
            // Searched for and not compared with the whole list, since one verification can report
            // several errors.
            EXPECT_NE(std::find(outcome.sslErrors.begin(), outcome.sslErrors.end(), c.found), outcome.sslErrors.end())
                << "the client's verification did not find " << c.found;
            EXPECT_EQ(server.requestCount(), 0u);
            // The client knows of its refusal first; the server counts it on its own thread a
            // little later, so the count is waited for.
            EXPECT_TRUE(testsupport::waitUntil([&] { return server.failedHandshakeCount() >= 1; }))
                << "the refused handshake was not counted";
        }
    }
}

TEST(RecordingServerTlsTest, RequiresAClientCertificateFromItsAuthority)
{
    const TestCertificates& files = TestCertificates::get();
    ASSERT_TRUE(files.ok()) << files.error;
    // The third file makes the difference to the servers above: it is the authority that a
    // client's certificate must come from.
    RecordingServer server(
        testsupport::TlsSettings{files.server.certificatePem, files.server.keyPem, files.authorityPem});
    ASSERT_TRUE(server.start()) << server.error();

    {
        SCOPED_TRACE("without a client certificate");
        Client client;
        client.setTls(trusting({files.authorityPem}));
        const Outcome outcome = client.get(server.url() + "/anonymous");
        // Any error will do. In TLS 1.3 the client can finish its side of the handshake before the
        // server rejects the certificate, so the failure may show as a broken handshake or as a
        // closed connection.
        EXPECT_NE(outcome.error, QNetworkReply::NoError) << describe(outcome);
        EXPECT_TRUE(testsupport::waitUntil([&] { return server.failedHandshakeCount() >= 1; }));
        EXPECT_EQ(server.requestCount(), 0u);
    }
    {
        SCOPED_TRACE("a self-signed client certificate");
        Client client;
        client.setTls(presenting({files.authorityPem}, files.selfSigned));
        // The server is shared by the three blocks, and the first has already raised the count, so
        // only growth proves that this client was refused.
        const size_t failedBefore = server.failedHandshakeCount();
        const Outcome outcome = client.get(server.url() + "/stranger");
        EXPECT_NE(outcome.error, QNetworkReply::NoError) << describe(outcome);
        EXPECT_TRUE(testsupport::waitUntil([&] { return server.failedHandshakeCount() > failedBefore; }));
        EXPECT_EQ(server.requestCount(), 0u);
    }
    {
        SCOPED_TRACE("with the client certificate");
        Client client;
        client.setTls(presenting({files.authorityPem}, files.client));
        const Outcome outcome = client.get(server.url() + "/known");
        EXPECT_EQ(outcome.error, QNetworkReply::NoError) << describe(outcome);
        // Exactly one over the whole test: neither of the refused clients got a request through.
        ASSERT_EQ(server.requestCount(), 1u);
        // The common name from the client's certificate, which the certificate test checks against
        // the same text.
        EXPECT_EQ(server.requests().at(0).clientCertificateName, "oct-client");
        EXPECT_TRUE(server.requests().at(0).tls);
    }
}

TEST(RecordingServerTlsTest, FaultyAnswersFailTheClientOverTlsToo)
{
    const TestCertificates& files = TestCertificates::get();
    ASSERT_TRUE(files.ok()) << files.error;
    RecordingServer server(testsupport::TlsSettings{files.server.certificatePem, files.server.keyPem, ""});
    ASSERT_TRUE(server.start()) << server.error();
    // The helper makes new clients for each case, and each needs the trust set, so it is handed
    // over as a function and not done once.
    expectFaultyAnswersFailTheClient(server, [&](Client& client) { client.setTls(trusting({files.authorityPem})); });
    // All faults must come after a completed handshake. A failed one would also give the client an
    // error, and the cases would pass without having tested the answers.
    EXPECT_EQ(server.failedHandshakeCount(), 0u);
}

TEST(RecordingServerTlsTest, StartFailsClearlyOnUnusableFiles)
{
    const TestCertificates& files = TestCertificates::get();
    ASSERT_TRUE(files.ok()) << files.error;
    testsupport::TempDir folder;
    // Nothing creates this file in the test's own folder, so opening it must fail.
    const std::string missing = folder.path() + "/missing.pem";
    struct Case {
        const char* name;
        testsupport::TlsSettings settings;
        std::string named; // the file the error names
    };
    // Swapped files exist and are valid PEM, but hold the wrong kind of object, so a check for
    // existence alone would let them pass. In each case one file is to blame, and the error must
    // name that one.
    const std::vector<Case> cases = {
        {"no certificate file", {missing, files.server.keyPem, ""}, missing},
        {"a key where the certificate belongs", {files.server.keyPem, files.server.keyPem, ""}, files.server.keyPem},
        {"a certificate where the key belongs",
         {files.server.certificatePem, files.server.certificatePem, ""},
         files.server.certificatePem},
        {"no client authority file", {files.server.certificatePem, files.server.keyPem, missing}, missing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingServer server(c.settings);
        EXPECT_FALSE(server.start());
        EXPECT_FALSE(server.isListening());
        EXPECT_NE(server.error().find(c.named), std::string::npos) << server.error();
    }
}

// --- The proxy

QNetworkProxy proxyAt(const TinyProxy& proxy)
{
    // The port is read at this moment, so the proxy must have been started before.
    return QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), proxy.port());
}

TEST(TinyProxyTest, ForwardsRequestsAndCountsThem)
{
    TinyProxy proxy(TinyProxy::Mode::Forward);
    ASSERT_TRUE(proxy.start()) << proxy.error();
    EXPECT_TRUE(proxy.isRunning());
    EXPECT_NE(proxy.port(), 0);
    EXPECT_EQ(proxy.handledCount(), 0u);
    RecordingServer server;
    ASSERT_TRUE(server.start()) << server.error();
    server.setDefaultAnswer(reply(200, "through"));

    Client client;
    client.setProxy(proxyAt(proxy));
    const Outcome outcome =
        client.send(Call{"POST", server.url() + "/via-proxy", "payload", {{"Content-Type", "text/plain"}},
                         10000ms, -1});
    EXPECT_EQ(outcome.error, QNetworkReply::NoError) << describe(outcome);
    EXPECT_EQ(outcome.body, "through");
    ASSERT_EQ(server.requestCount(), 1u);
    const RecordedRequest request = server.requests().at(0);
    // The client gives the proxy a full URL; the server must see the plain path, as it would from
    // a direct client.
    EXPECT_EQ(request.target, "/via-proxy");
    EXPECT_EQ(request.body, "payload");
    // The proof that the request took the way through the proxy, since a direct request would
    // arrive with the same target and body.
    EXPECT_NE(request.header("Via").find("tinyproxy"), std::string::npos) << request.header("Via");
    // The client can have its reply before the proxy's count shows the request, so the value is
    // waited for.
    EXPECT_TRUE(testsupport::waitUntil([&] { return proxy.handledCount() == 1; })) << proxy.handledCount();
}

TEST(TinyProxyTest, TunnelsHttpsRequests)
{
    const TestCertificates& files = TestCertificates::get();
    ASSERT_TRUE(files.ok()) << files.error;
    TinyProxy proxy(TinyProxy::Mode::Forward);
    ASSERT_TRUE(proxy.start()) << proxy.error();
    RecordingServer server(testsupport::TlsSettings{files.server.certificatePem, files.server.keyPem, ""});
    ASSERT_TRUE(server.start()) << server.error();

    Client client;
    client.setProxy(proxyAt(proxy));
    // The trust concerns the server's certificate: TLS runs from the client to the server, and the
    // proxy only passes the encrypted bytes on.
    client.setTls(trusting({files.authorityPem}));
    const Outcome outcome = client.get(server.url() + "/tunnelled");
    EXPECT_EQ(outcome.error, QNetworkReply::NoError) << describe(outcome);
    ASSERT_EQ(server.requestCount(), 1u);
    EXPECT_TRUE(server.requests().at(0).tls);
    // Inside the tunnel the proxy adds nothing.
    EXPECT_FALSE(server.requests().at(0).hasHeader("Via"));
    // The tunnel counts as one request, whatever is sent inside it. With no Via field to look for,
    // this count is what shows that the proxy was used.
    EXPECT_TRUE(testsupport::waitUntil([&] { return proxy.handledCount() == 1; })) << proxy.handledCount();
}

TEST(TinyProxyTest, RefusesEveryRequestInDenyMode)
{
    TinyProxy proxy(TinyProxy::Mode::Deny);
    ASSERT_TRUE(proxy.start()) << proxy.error();
    RecordingServer server;
    ASSERT_TRUE(server.start()) << server.error();

    Client client;
    client.setProxy(proxyAt(proxy));
    const Outcome outcome = client.get(server.url() + "/refused");
    // This 403 is the proxy's own reply. The server would have answered 200, and its count below
    // shows that it was never asked.
    EXPECT_EQ(outcome.status, 403) << describe(outcome);
    EXPECT_EQ(outcome.error, QNetworkReply::ContentAccessDenied) << describe(outcome);
    EXPECT_EQ(server.requestCount(), 0u);
    EXPECT_TRUE(testsupport::waitUntil([&] { return proxy.handledCount() == 1; })) << proxy.handledCount();
}

TEST(TinyProxyTest, RequiresProxyCredentialsInAuthenticationMode)
{
    TinyProxy proxy(TinyProxy::Mode::RequireAuthentication);
    ASSERT_TRUE(proxy.start()) << proxy.error();
    RecordingServer server;
    ASSERT_TRUE(server.start()) << server.error();

    struct Case {
        const char* name;
        QString user;
        QString password;
        QNetworkReply::NetworkError error;
        int status;
    };
    const std::vector<Case> cases = {
        {"without credentials", QString(), QString(), QNetworkReply::ProxyAuthenticationRequiredError, 407},
        // The proxy answers wrong credentials with 401 and a
        // WWW-Authenticate field, not with 407.
        {"with a wrong password", TinyProxy::kUser, "wrong", QNetworkReply::AuthenticationRequiredError, 401},
        {"with the credentials", TinyProxy::kUser, TinyProxy::kPassword, QNetworkReply::NoError, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The server and the proxy serve all cases; cleared here, the count below belongs to the
        // one case.
        server.clearRequests();
        // A QNetworkAccessManager remembers credentials and connections, so a shared one could
        // carry the result of one case into the next.
        Client client;
        QNetworkProxy settings = proxyAt(proxy);
        settings.setUser(c.user);
        settings.setPassword(c.password);
        client.setProxy(settings);
        const Outcome outcome = client.get(server.url() + "/guarded");
        EXPECT_EQ(outcome.error, c.error) << describe(outcome);
        EXPECT_EQ(outcome.status, c.status) << describe(outcome);
        // Both refusals must end at the proxy. Checking the server too rules out a proxy that
        // forwards the request and reports an error afterwards.
        EXPECT_EQ(server.requestCount(), c.error == QNetworkReply::NoError ? 1u : 0u);
    }
}

TEST(TinyProxyTest, StopsTheProgramWhenDestroyed)
{
    uint16_t port = 0;
    {
        TinyProxy proxy;
        ASSERT_TRUE(proxy.start()) << proxy.error();
        // Saved while the proxy lives, for the attempt to connect after its destructor has run.
        port = proxy.port();
        EXPECT_FALSE(proxy.start()) << "a second start() while running";
    }
    // Made after the block has destroyed the proxy. The constructor only tries to connect; that it
    // fails is the result wanted here.
    RawConnection afterwards(port);
    EXPECT_FALSE(afterwards.connected()) << "the proxy still listens on " << port;
}

// The hostile server, read with a raw connection: what each answer starts
// with, that the endless ones keep going, and how the others end.
TEST(HostileServerTest, EachHostilityAnswersAsDescribed)
{
    const std::string request = "POST /h HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}";
    struct Case {
        Hostility hostility;
        std::string start;      // what the answer starts with
        size_t atLeast;         // bytes that arrive (the endless ones: at least this many)
        bool closes;            // the server ends the connection
    };
    const std::string longHeadStart = "HTTP/1.1 200 OK\r\nX-Long-0: ";
    // The endless answers must reach 1u << 20, that is 1048576 bytes. For the long head with the
    // short body the sum is 60 * 1024 + 69000 = 130440: at least 61440 bytes of head and 69000 of
    // body. A 0 means that the start and the close are what counts.
    const std::vector<Case> cases = {
        {Hostility::EndlessInterimHeads, "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n", 1u << 20, false},
        {Hostility::EndlessTrailers, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nX-Trailer: t\r\n",
         1u << 20, false},
        {Hostility::EndlessBody, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nxxxx", 1u << 20, false},
        {Hostility::Drip, HostileServer::dripAnswer(), HostileServer::dripAnswer().size(), false},
        {Hostility::ResetMidBody, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nrrrr", 0, true},
        {Hostility::CloseBeforeAnswer, "", 0, true},
        {Hostility::CloseOnFirstBytes, "", 0, true},
        {Hostility::LongHeadShortBody, longHeadStart, 60 * 1024 + 69000, true},
        {Hostility::ResetAfterAnswer, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\nok", 0,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(HostileServer::nameOf(c.hostility));
        HostileServer server(c.hostility);
        ASSERT_TRUE(server.listening()) << server.error();
        // A plain QTcpSocket in place of RawConnection, because the checks below need its state
        // and error, and because the reading has to stop at a size.
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, server.port());
        ASSERT_TRUE(socket.waitForConnected(5000));
        socket.write(request.data(), static_cast<qint64>(request.size()));
        ASSERT_TRUE(socket.waitForBytesWritten(5000));
        std::string received;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        // Two ways to finish: a server that closes is read until it does, one that keeps the
        // connection open until enough bytes have come. The deadline covers a server that does
        // neither, and the checks below then fail.
        while (std::chrono::steady_clock::now() < deadline && socket.state() == QAbstractSocket::ConnectedState &&
               (c.closes || received.size() < std::max(c.atLeast, c.start.size()))) {
            // Waits in short steps, so that the conditions of the loop are looked at again even
            // when nothing arrives.
            if (socket.waitForReadyRead(100))
                received += socket.readAll().toStdString();
        }
        // Bytes that came together with the close can still lie in the socket's buffer.
        received += socket.readAll().toStdString();
        EXPECT_EQ(received.substr(0, c.start.size()), c.start);
        EXPECT_GE(received.size(), c.atLeast);
        // Works in both directions: a server that should close must have done so, and one that
        // should keep going must still be connected.
        EXPECT_EQ(socket.state() != QAbstractSocket::ConnectedState, c.closes) << socket.errorString().toStdString();
        // The one that closes on the first bytes never sees a whole request.
        EXPECT_EQ(server.requestCount(), c.hostility == Hostility::CloseOnFirstBytes ? 0u : 1u);
        // The dripped answer is complete after its last byte, so nothing may follow the expected
        // text.
        if (c.hostility == Hostility::Drip) {
            EXPECT_EQ(received, c.start);
        }
        if (c.hostility == Hostility::ResetMidBody) {
            // The head announced 100000 bytes. Even head and body together stay below that, so the
            // reset must have come within the body.
            EXPECT_LT(received.size(), 100000u);
        }
        if (c.hostility == Hostility::ResetAfterAnswer) {
            EXPECT_EQ(received, c.start);
            // A whole answer has arrived, and yet the connection is gone: the case of a client
            // that wants to reuse a connection promised as keep-alive.
            EXPECT_EQ(socket.error(), QAbstractSocket::RemoteHostClosedError);
        }
        if (c.hostility == Hostility::CloseBeforeAnswer) {
            EXPECT_EQ(received, "");
        }
        if (c.hostility == Hostility::LongHeadShortBody) {
            const size_t headEnd = received.find("\r\n\r\n");
            ASSERT_NE(headEnd, std::string::npos);
            // With the line ends on both sides only a complete field line can match.
            EXPECT_NE(received.find("\r\nContent-Length: 70000\r\n"), std::string::npos);
            // The 4 bytes are the empty line that ends the head. The body is 69000 bytes where
            // 70000 were announced, so the answer stops 1000 bytes short.
            EXPECT_EQ(received.size() - headEnd - 4, 69000u);
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    // Comes before Qt or a test can bring OpenSSL into use. If it fails, no test runs, and the
    // exit code 1 reports the run as failed.
    if (!testsupport::keepOpenSslStateAtExit()) {
        std::fprintf(stderr, "OpenSSL refused to initialise\n");
        return 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    // Qt's sockets, timers and event loops need an application object, and it must outlive the
    // tests. It is made after googletest has taken its own options out of the arguments.
    QCoreApplication application(argc, argv);
    return RUN_ALL_TESTS();
}
