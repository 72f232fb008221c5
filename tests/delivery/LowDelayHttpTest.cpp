// The low-delay network access manager of the HTTP workers, in-process
// against loopback peers: what its POST and PUT requests carry, connection
// reuse and the pool's bounds, every way an answer ends (statuses compared
// with what Qt's own implementation reports for the same answer, framings,
// faulty servers, refused and stale connections, abort), requests on pooled
// connections sent within the call, HTTPS with trusted authorities, ignored
// errors and client certificates, and the requests it leaves to Qt's
// implementation.
//
// Threads: the managers and their replies live on the test's thread, which
// runs a QEventLoop with a deadline while it waits; the peers run on
// threads of their own.
#include "delivery/LowDelayHttpReply.h"
#include "delivery/LowDelayNetworkAccessManager.h"
#include "tests/support/HostileServer.h"
#include "tests/support/RecordingServer.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TinyProxy.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QPointer>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/socket.h>

namespace {

using testsupport::Answer;
using testsupport::HostileServer;
using testsupport::Hostility;
using testsupport::RecordedRequest;
using testsupport::RecordingServer;
using testsupport::TestCertificates;
using testsupport::TinyProxy;
using testsupport::TlsSettings;

constexpr int kDeadlineMs = 10000;

// Runs the test thread's event loop until `condition` holds or the
// deadline passes; true when it held.
bool spinUntil(const std::function<bool()>& condition, int timeoutMs = kDeadlineMs);

// Spins until the server recorded `count` requests (its own wait would
// block the loop our sockets need).
bool spinForRequests(const RecordingServer& server, size_t count)
{
    return spinUntil([&] { return server.requestCount() >= count; });
}

bool spinUntil(const std::function<bool()>& condition, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() >= timeoutMs)
            return false;
        QEventLoop loop;
        QTimer::singleShot(2, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

QSslCertificate certificateOf(const std::string& pemFile)
{
    QFile file(QString::fromStdString(pemFile));
    if (!file.open(QIODevice::ReadOnly))
        return QSslCertificate();
    return QSslCertificate(file.readAll(), QSsl::Pem);
}

QSslKey keyOf(const std::string& pemFile)
{
    QFile file(QString::fromStdString(pemFile));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QSslKey(file.readAll(), QSsl::Rsa, QSsl::Pem);
}

// What one reply showed its user.
struct Outcome {
    bool finished = false;          // the manager's finished(reply) came
    int finishedSignals = 0;        // the reply's finished() signals
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QString errorString;
    int errorSignals = 0;
    int status = 0;
    QString reason;
    QByteArray body;                // read as readyRead came, then the rest
    qint64 skipped = 0;             // body bytes skipped (a Tracker with keepAtMost)
    qint64 largestPiece = 0;        // the most bytes available at one readyRead
    bool ours = false;              // a LowDelayHttpReply
};

// A reply of `manager` followed to its end: read on every readyRead, the
// outcome filled when the manager reports it finished. With `keepAtMost`
// it reads as the HTTP workers do: that many bytes of the body are kept,
// what comes beyond them is skipped as it arrives.
class Tracker {
public:
    Tracker(QNetworkAccessManager& manager, QNetworkReply* reply, qint64 keepAtMost = -1) : m_reply(reply)
    {
        m_outcome.ours = qobject_cast<LowDelayHttpReply*>(reply) != nullptr;
        QObject::connect(reply, &QNetworkReply::readyRead, &m_context, [this, keepAtMost] {
            m_outcome.largestPiece = qMax(m_outcome.largestPiece, m_reply->bytesAvailable());
            if (keepAtMost < 0) {
                m_outcome.body += m_reply->readAll();
                return;
            }
            const qint64 room = keepAtMost - m_outcome.body.size();
            if (room > 0)
                m_outcome.body += m_reply->read(room);
            while (m_reply->bytesAvailable() > 0) {
                const qint64 skipped = m_reply->skip(m_reply->bytesAvailable());
                if (skipped <= 0)
                    break;
                m_outcome.skipped += skipped;
            }
        });
        QObject::connect(reply, &QNetworkReply::errorOccurred, &m_context, [this] { ++m_outcome.errorSignals; });
        QObject::connect(reply, &QNetworkReply::finished, &m_context, [this] { ++m_outcome.finishedSignals; });
        QObject::connect(&manager, &QNetworkAccessManager::finished, &m_context, [this, keepAtMost](QNetworkReply* finished) {
            if (finished != m_reply)
                return;
            m_outcome.finished = true;
            m_outcome.error = finished->error();
            m_outcome.errorString = finished->errorString();
            m_outcome.status = finished->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            m_outcome.reason = finished->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
            if (finished->isOpen() && keepAtMost < 0)
                m_outcome.body += finished->readAll();
            else if (finished->isOpen())
                m_outcome.body += finished->read(qMax<qint64>(0, keepAtMost - m_outcome.body.size()));
        });
    }
    ~Tracker() { delete m_reply.data(); }

    QNetworkReply* reply() const { return m_reply.data(); }
    const Outcome& outcome() const { return m_outcome; }
    bool waitFinished(int timeoutMs = kDeadlineMs) { return spinUntil([this] { return m_outcome.finished; }, timeoutMs); }

private:
    QObject m_context;
    QPointer<QNetworkReply> m_reply;
    Outcome m_outcome;
};

QNetworkRequest requestTo(const std::string& url)
{
    QNetworkRequest request(QUrl(QString::fromStdString(url)));
    request.setRawHeader("Content-Type", "application/json");
    return request;
}

// Posts and follows the reply to its end.
Outcome postAndWait(QNetworkAccessManager& manager, const QNetworkRequest& request, const QByteArray& body = "{}")
{
    Tracker tracker(manager, manager.post(request, body));
    EXPECT_TRUE(tracker.waitFinished()) << request.url().toString().toStdString();
    return tracker.outcome();
}

// A request on a ready pooled connection is on the wire when post()
// returns: the server receives it while this thread's event loop does not
// run. The reply has shown nothing inside the call (not finished, no
// error, nothing to read), and it ends once, from the event loop, on the
// same connection.
void expectSentWithinTheCall(QNetworkAccessManager& manager, const QNetworkRequest& request,
                             const RecordingServer& server)
{
    ASSERT_EQ(postAndWait(manager, request).error, QNetworkReply::NoError);
    QNetworkReply* reply = manager.post(request, "{\"n\":2}");
    EXPECT_FALSE(reply->isFinished());
    EXPECT_EQ(reply->error(), QNetworkReply::NoError);
    EXPECT_EQ(reply->bytesAvailable(), 0);
    Tracker tracker(manager, reply);
    // Blocking: no event of this thread runs while it waits.
    EXPECT_TRUE(testsupport::waitUntil([&] { return server.requestCount() >= 2; }));
    EXPECT_FALSE(reply->isFinished());
    ASSERT_TRUE(tracker.waitFinished());
    EXPECT_EQ(tracker.outcome().error, QNetworkReply::NoError) << tracker.outcome().errorString.toStdString();
    EXPECT_EQ(tracker.outcome().finishedSignals, 1);
    EXPECT_EQ(tracker.outcome().body, QByteArray("ok"));
    const auto arrived = server.requests();
    ASSERT_EQ(arrived.size(), 2u);
    EXPECT_EQ(arrived[1].body, "{\"n\":2}");
    EXPECT_EQ(arrived[1].connection, arrived[0].connection);
}

class LowDelayHttpTest : public ::testing::Test {
protected:
    LowDelayNetworkAccessManager manager;
};

// --- What goes out --------------------------------------------------------------------

TEST_F(LowDelayHttpTest, PostAndPutCarryTargetHeadersAndBody)
{
    RecordingServer server;
    ASSERT_TRUE(server.start()) << server.error();
    struct Case {
        const char* method;
        QByteArray body;
    };
    const std::vector<Case> cases = {{"POST", "{\"v\":1}"}, {"PUT", "{\"text\":\"\xc3\xa4\"}"}, {"POST", ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        server.clearRequests();
        QNetworkRequest request = requestTo(server.url() + "/api/items%20x?a=1&b=%2F");
        request.setRawHeader("Authorization", "Basic dXNlcjpwYXNz");
        request.setRawHeader("X-Custom", "value 1");
        Tracker tracker(manager, std::string(c.method) == "POST" ? manager.post(request, c.body)
                                                                   : manager.put(request, c.body));
        EXPECT_TRUE(tracker.outcome().ours);
        ASSERT_TRUE(tracker.waitFinished());
        EXPECT_EQ(tracker.outcome().error, QNetworkReply::NoError) << tracker.outcome().errorString.toStdString();
        EXPECT_EQ(tracker.outcome().status, 200);
        EXPECT_EQ(tracker.outcome().reason, QStringLiteral("OK"));
        EXPECT_EQ(tracker.outcome().body, QByteArray("ok"));
        EXPECT_EQ(tracker.reply()->rawHeader("Content-Type"), QByteArray("text/plain"));
        EXPECT_EQ(tracker.reply()->header(QNetworkRequest::ContentLengthHeader).toInt(), 2);
        ASSERT_EQ(server.requestCount(), 1u);
        const RecordedRequest arrived = server.requests()[0];
        EXPECT_EQ(arrived.method, c.method);
        EXPECT_EQ(arrived.target, "/api/items%20x?a=1&b=%2F");
        EXPECT_EQ(arrived.body, c.body.toStdString());
        EXPECT_EQ(arrived.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
        EXPECT_EQ(arrived.header("Content-Length"), std::to_string(c.body.size()));
        EXPECT_EQ(arrived.header("Content-Type"), "application/json");
        EXPECT_EQ(arrived.header("Authorization"), "Basic dXNlcjpwYXNz");
        EXPECT_EQ(arrived.header("X-Custom"), "value 1");
        EXPECT_EQ(QByteArray::fromStdString(arrived.header("Connection")).toLower(), QByteArray("keep-alive"));
    }
}

TEST_F(LowDelayHttpTest, SequentialRequestsReuseOneConnection)
{
    RecordingServer server;
    ASSERT_TRUE(server.start()) << server.error();
    for (int n = 0; n < 3; ++n)
        EXPECT_EQ(postAndWait(manager, requestTo(server.url() + "/r")).error, QNetworkReply::NoError);
    const auto arrived = server.requests();
    ASSERT_EQ(arrived.size(), 3u);
    EXPECT_EQ(arrived[0].connection, arrived[1].connection);
    EXPECT_EQ(arrived[1].connection, arrived[2].connection);
    EXPECT_EQ(server.connectionCount(), 1u);
    EXPECT_EQ(manager.connectionPool()->idleCount(), 1);
    EXPECT_EQ(manager.connectionPool()->busyCount(), 0);
}

TEST_F(LowDelayHttpTest, PooledConnectionSendsWithinTheCall)
{
    RecordingServer server;
    ASSERT_TRUE(server.start()) << server.error();
    expectSentWithinTheCall(manager, requestTo(server.url() + "/now"), server);
}

// An answer that says "Connection: close" ends its connection; the next
// request opens another.
TEST_F(LowDelayHttpTest, ConnectionCloseIsNotReused)
{
    RecordingServer server;
    ASSERT_TRUE(server.start()) << server.error();
    QNetworkRequest closing = requestTo(server.url() + "/c");
    closing.setRawHeader("Connection", "close");
    EXPECT_EQ(postAndWait(manager, closing).error, QNetworkReply::NoError);
    EXPECT_EQ(postAndWait(manager, requestTo(server.url() + "/d")).error, QNetworkReply::NoError);
    const auto arrived = server.requests();
    ASSERT_EQ(arrived.size(), 2u);
    EXPECT_NE(arrived[0].connection, arrived[1].connection);
}

// --- How answers end ---------------------------------------------------------------------

// Every status ends as it ends with Qt's own implementation: the same
// error code and text, status and reason, and a readable body.
TEST_F(LowDelayHttpTest, StatusesEndAsWithQtsImplementation)
{
    RecordingServer server;
    ASSERT_TRUE(server.start()) << server.error();
    QNetworkAccessManager qtManager;
    const std::vector<int> statuses = {200, 201, 202, 204, 301, 400, 401, 403, 404, 405, 407, 409,
                                       410, 418, 422, 500, 501, 502, 503, 504, 505};
    for (const int status : statuses) {
        SCOPED_TRACE(status);
        Answer answer;
        answer.status = status;
        answer.body = "body of " + std::to_string(status);
        server.setDefaultAnswer(answer);
        const std::string url = server.url() + "/Status" + std::to_string(status);
        const Outcome ours = postAndWait(manager, requestTo(url));
        const Outcome qt = postAndWait(qtManager, requestTo(url));
        EXPECT_TRUE(ours.ours);
        EXPECT_FALSE(qt.ours);
        EXPECT_EQ(ours.error, qt.error);
        EXPECT_EQ(ours.errorString.toStdString(), qt.errorString.toStdString());
        EXPECT_EQ(ours.status, status);
        EXPECT_EQ(ours.status, qt.status);
        EXPECT_EQ(ours.reason, qt.reason);
        EXPECT_EQ(ours.body, qt.body);
        EXPECT_EQ(ours.errorSignals, ours.error == QNetworkReply::NoError ? 0 : 1);
        EXPECT_EQ(ours.finishedSignals, 1);
    }
    // The text the worker's traces rely on.
    server.setDefaultAnswer(Answer{Answer::Mode::Reply, 500, "broken", {}, {}});
    const Outcome failed = postAndWait(manager, requestTo(server.url() + "/Status500"));
    EXPECT_EQ(failed.error, QNetworkReply::InternalServerError);
    EXPECT_EQ(failed.errorString.toStdString(),
              "Error transferring " + server.url() + "/Status500 - server replied: Internal Server Error");
    EXPECT_EQ(failed.body, QByteArray("broken"));
}

// Chunked, close-delimited and length-framed bodies, an interim
// 100 Continue, and a head too large to be a reply.
TEST_F(LowDelayHttpTest, BodyFramings)
{
    RecordingServer server;
    ASSERT_TRUE(server.start()) << server.error();
    struct Case {
        const char* name;
        Answer answer;
        std::vector<std::pair<QByteArray, QByteArray>> requestHeaders;
        QNetworkReply::NetworkError error;
        QByteArray body;
        bool reused; // the next request goes on the same connection
    };
    const std::string bigBody(200 * 1024, 'b');
    const std::vector<Case> cases = {
        {"Length", Answer{Answer::Mode::Reply, 200, "plain", {}, {}}, {}, QNetworkReply::NoError, "plain", true},
        {"Large", Answer{Answer::Mode::Reply, 200, bigBody, {}, {}}, {}, QNetworkReply::NoError,
         QByteArray::fromStdString(bigBody), true},
        {"Chunked",
         Answer{Answer::Mode::Reply, 200, "5;ext=1\r\nhello\r\n7\r\n, world\r\n0\r\nX-Trailer: t\r\n\r\n",
                {{"Transfer-Encoding", "chunked"}}, {}},
         {}, QNetworkReply::NoError, "hello, world", true},
        {"UntilClose", Answer{Answer::Mode::Reply, 200, "until the end", {{"Transfer-Encoding", "identity"}}, {}},
         {{"Connection", "close"}}, QNetworkReply::NoError, "until the end", false},
        {"Continue", Answer{Answer::Mode::Reply, 201, "created", {}, {}}, {{"Expect", "100-continue"}},
         QNetworkReply::NoError, "created", true},
        {"NoContent", Answer{Answer::Mode::Reply, 204, "", {}, {}}, {}, QNetworkReply::NoError, "", true},
        {"BadLength", Answer{Answer::Mode::Reply, 200, "x", {{"Content-Length", "many"}}, {}}, {},
         QNetworkReply::ProtocolFailure, "", false},
        {"BadChunk", Answer{Answer::Mode::Reply, 200, "zz\r\n", {{"Transfer-Encoding", "chunked"}}, {}}, {},
         QNetworkReply::ProtocolFailure, "", false},
        {"HugeHead", Answer{Answer::Mode::Reply, 200, "x", {{"X-Huge", std::string(70 * 1024, 'h')}}, {}}, {},
         QNetworkReply::ProtocolFailure, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.clearRequests();
        server.queueAnswers({c.answer, Answer{}});
        QNetworkRequest request = requestTo(server.url() + "/" + c.name);
        for (const auto& field : c.requestHeaders)
            request.setRawHeader(field.first, field.second);
        const Outcome outcome = postAndWait(manager, request);
        EXPECT_EQ(outcome.error, c.error) << outcome.errorString.toStdString();
        EXPECT_EQ(outcome.body.size(), c.body.size());
        EXPECT_TRUE(outcome.body == c.body);
        EXPECT_EQ(outcome.finishedSignals, 1);
        const Outcome next = postAndWait(manager, requestTo(server.url() + "/next"));
        EXPECT_EQ(next.error, QNetworkReply::NoError);
        const auto arrived = server.requests();
        ASSERT_EQ(arrived.size(), 2u);
        EXPECT_EQ(arrived[0].connection == arrived[1].connection, c.reused);
    }
}

// The faulty servers: each ends in its error, once, and a server that
// never stops (or never starts) ends at abort.
TEST_F(LowDelayHttpTest, FaultyServersEndInTheirErrors)
{
    RecordingServer server;
    ASSERT_TRUE(server.start()) << server.error();
    struct Case {
        const char* name;
        Answer::Mode mode;
        QNetworkReply::NetworkError error;
        QString text;
        bool abortAfterData;
    };
    const std::vector<Case> cases = {
        {"Garbage", Answer::Mode::Garbage, QNetworkReply::ProtocolFailure, QStringLiteral("Data corrupted"), false},
        {"CloseMidReply", Answer::Mode::CloseMidReply, QNetworkReply::RemoteHostClosedError,
         QStringLiteral("Connection closed"), false},
        {"Close", Answer::Mode::Close, QNetworkReply::RemoteHostClosedError, QStringLiteral("Connection closed"),
         false},
        {"EndlessBody", Answer::Mode::EndlessBody, QNetworkReply::OperationCanceledError,
         QStringLiteral("Operation canceled"), true},
        {"Hold", Answer::Mode::Hold, QNetworkReply::OperationCanceledError, QStringLiteral("Operation canceled"),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.clearRequests();
        Answer answer;
        answer.mode = c.mode;
        server.setDefaultAnswer(answer);
        // A fresh manager: the request goes on a fresh connection, which
        // is never retried.
        LowDelayNetworkAccessManager fresh;
        Tracker tracker(fresh, fresh.post(requestTo(server.url() + "/" + c.name), "{}"));
        if (c.mode == Answer::Mode::Hold || c.mode == Answer::Mode::EndlessBody) {
            ASSERT_TRUE(spinForRequests(server, 1));
            if (c.abortAfterData) {
                ASSERT_TRUE(spinUntil([&] { return tracker.outcome().body.size() > 100000; }));
            }
            EXPECT_FALSE(tracker.outcome().finished);
            tracker.reply()->abort();
            EXPECT_TRUE(tracker.outcome().finished); // at once
            EXPECT_FALSE(tracker.reply()->isOpen());
            EXPECT_EQ(fresh.connectionPool()->busyCount(), 0);
            EXPECT_EQ(fresh.connectionPool()->idleCount(), 0);
        }
        ASSERT_TRUE(tracker.waitFinished());
        EXPECT_EQ(tracker.outcome().error, c.error);
        EXPECT_EQ(tracker.outcome().errorString, c.text);
        EXPECT_EQ(tracker.outcome().errorSignals, 1);
        EXPECT_EQ(tracker.outcome().finishedSignals, 1);
        EXPECT_EQ(server.requestCount(), 1u);
        // abort after the end changes nothing.
        tracker.reply()->abort();
        EXPECT_EQ(tracker.reply()->error(), c.error);
        EXPECT_EQ(tracker.outcome().finishedSignals, 1);
    }
}

// Hostile servers, read as the workers read (64 KiB kept, the rest
// skipped), each with a time-out that aborts the reply as the request
// queue's timer does: every one ends once in its outcome (the error the
// worker classifies) with a bounded piece per event, and a healthy request
// to another server through the same manager completes meanwhile; the
// endless ones keep going until their time-out, after it.
TEST_F(LowDelayHttpTest, HostileServersEndInTheirOutcomesWhileOthersAreServed)
{
    RecordingServer healthy;
    ASSERT_TRUE(healthy.start()) << healthy.error();
    constexpr qint64 kKept = 64 * 1024;
    struct Case {
        Hostility hostility;
        int timeoutMs;
        QNetworkReply::NetworkError error;
        QString text;
        bool endless; // ends only at its time-out
    };
    const QString corrupted = QStringLiteral("Data corrupted");
    const QString closed = QStringLiteral("Connection closed");
    const std::vector<Case> cases = {
        {Hostility::EndlessInterimHeads, 5000, QNetworkReply::ProtocolFailure, corrupted, false},
        {Hostility::EndlessTrailers, 5000, QNetworkReply::ProtocolFailure, corrupted, false},
        {Hostility::EndlessBody, 1500, QNetworkReply::OperationCanceledError, QStringLiteral("Operation canceled"),
         true},
        {Hostility::Drip, 5000, QNetworkReply::NoError, QString(), false},
        {Hostility::ResetMidBody, 5000, QNetworkReply::RemoteHostClosedError, closed, false},
        {Hostility::CloseBeforeAnswer, 5000, QNetworkReply::RemoteHostClosedError, closed, false},
        {Hostility::LongHeadShortBody, 5000, QNetworkReply::RemoteHostClosedError, closed, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(HostileServer::nameOf(c.hostility));
        HostileServer hostile(c.hostility);
        ASSERT_TRUE(hostile.listening()) << hostile.error();
        Tracker tracker(manager, manager.post(requestTo(hostile.url() + "/hostile"), "{}"), kKept);
        ASSERT_TRUE(tracker.outcome().ours);
        QTimer timeout;
        timeout.setSingleShot(true);
        QObject::connect(&timeout, &QTimer::timeout, tracker.reply(), &QNetworkReply::abort);
        timeout.start(c.timeoutMs);
        if (c.endless) {
            // Let the answer flow before the other request goes.
            ASSERT_TRUE(spinUntil([&] { return hostile.bytesSent() > 1024 * 1024; }));
        }
        const Outcome other = postAndWait(manager, requestTo(healthy.url() + "/healthy"));
        EXPECT_EQ(other.error, QNetworkReply::NoError) << other.errorString.toStdString();
        EXPECT_EQ(other.body, QByteArray("ok"));
        if (c.endless) {
            EXPECT_FALSE(tracker.outcome().finished) << "ended before its time-out";
        }
        ASSERT_TRUE(tracker.waitFinished(c.timeoutMs + kDeadlineMs));
        const Outcome& outcome = tracker.outcome();
        EXPECT_EQ(outcome.error, c.error) << outcome.errorString.toStdString();
        if (c.error != QNetworkReply::NoError) {
            EXPECT_EQ(outcome.errorString.toStdString(), c.text.toStdString());
        }
        EXPECT_EQ(outcome.finishedSignals, 1);
        EXPECT_EQ(outcome.errorSignals, c.error == QNetworkReply::NoError ? 0 : 1);
        EXPECT_LE(outcome.body.size(), kKept);
        // What one event brings is bounded, however fast the server sends.
        EXPECT_LE(outcome.largestPiece, LowDelayHttpReply::kReadChunkBytes);
        if (c.hostility == Hostility::Drip) {
            EXPECT_EQ(outcome.body.toStdString(), HostileServer::dripBody());
        }
        if (c.hostility == Hostility::LongHeadShortBody) {
            EXPECT_EQ(tracker.reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
            EXPECT_EQ(outcome.body.size() + outcome.skipped, 69000);
        }
        EXPECT_EQ(hostile.requestCount(), 1u);
        EXPECT_EQ(manager.connectionPool()->busyCount(), 0);
    }
}

TEST_F(LowDelayHttpTest, AbortBeforeAnyAnswerAndAfterTheEnd)
{
    RecordingServer server;
    ASSERT_TRUE(server.start()) << server.error();
    {
        // At once, before the connection is even made.
        Tracker tracker(manager, manager.post(requestTo(server.url() + "/a"), "{}"));
        tracker.reply()->abort();
        ASSERT_TRUE(tracker.outcome().finished);
        EXPECT_EQ(tracker.outcome().error, QNetworkReply::OperationCanceledError);
        EXPECT_EQ(tracker.outcome().errorSignals, 1);
        EXPECT_FALSE(tracker.reply()->isOpen());
        EXPECT_EQ(manager.connectionPool()->busyCount(), 0);
    }
    {
        Tracker tracker(manager, manager.post(requestTo(server.url() + "/b"), "{}"));
        ASSERT_TRUE(tracker.waitFinished());
        EXPECT_EQ(tracker.outcome().error, QNetworkReply::NoError);
        tracker.reply()->abort();
        EXPECT_EQ(tracker.reply()->error(), QNetworkReply::NoError);
        EXPECT_EQ(tracker.outcome().finishedSignals, 1);
        EXPECT_EQ(tracker.outcome().errorSignals, 0);
        tracker.reply()->close();
    }
    // The connection of the finished one is still good.
    EXPECT_EQ(postAndWait(manager, requestTo(server.url() + "/c")).error, QNetworkReply::NoError);
}

// A reply deleted while it runs gives its connection up; one deleted while
// it waits for a connection leaves the line.
TEST_F(LowDelayHttpTest, DeletingRunningAndWaitingRepliesFreesTheirPlaces)
{
    RecordingServer server;
    ASSERT_TRUE(server.start()) << server.error();
    server.setDefaultAnswer(Answer{Answer::Mode::Hold, 200, "", {}, {}});
    std::vector<QNetworkReply*> replies;
    for (int n = 0; n < LowDelayConnectionPool::kMaxBusyPerKey + 2; ++n)
        replies.push_back(manager.post(requestTo(server.url() + "/held"), "{}"));
    ASSERT_TRUE(spinForRequests(server, LowDelayConnectionPool::kMaxBusyPerKey));
    EXPECT_EQ(manager.connectionPool()->waitingCount(), 2);
    delete replies.back(); // waiting
    replies.pop_back();
    EXPECT_EQ(manager.connectionPool()->waitingCount(), 1);
    for (QNetworkReply* reply : replies)
        delete reply;
    EXPECT_EQ(manager.connectionPool()->busyCount(), 0);
    EXPECT_EQ(manager.connectionPool()->waitingCount(), 0);
    server.setDefaultAnswer(Answer{});
    EXPECT_EQ(postAndWait(manager, requestTo(server.url() + "/after")).error, QNetworkReply::NoError);
}

// --- Connections ----------------------------------------------------------------------------

TEST_F(LowDelayHttpTest, RefusedAndUnknownHosts)
{
    RecordingServer server;
    ASSERT_TRUE(server.start()) << server.error();
    const std::string url = server.url();
    server.stop();
    const Outcome refused = postAndWait(manager, requestTo(url + "/x"));
    EXPECT_EQ(refused.error, QNetworkReply::ConnectionRefusedError);
    EXPECT_EQ(refused.errorString, QStringLiteral("Connection refused"));
    EXPECT_EQ(refused.errorSignals, 1);
    const Outcome unknown = postAndWait(manager, requestTo("http://no-such-host.invalid/x"));
    EXPECT_EQ(unknown.error, QNetworkReply::HostNotFoundError);
    EXPECT_EQ(unknown.errorString, QStringLiteral("Host no-such-host.invalid not found"));
    EXPECT_EQ(manager.connectionPool()->busyCount(), 0);
}

// An idle connection the server closed goes once more on a fresh one; a
// fresh one that fails is not retried, and a retry is not retried again.
TEST_F(LowDelayHttpTest, StaleConnectionIsRetriedOnceOnAFreshOne)
{
    RecordingServer server;
    ASSERT_TRUE(server.start()) << server.error();
    const uint16_t port = server.port();
    ASSERT_EQ(postAndWait(manager, requestTo(server.url() + "/first")).error, QNetworkReply::NoError);
    ASSERT_EQ(manager.connectionPool()->idleCount(), 1);
    server.stop();
    ASSERT_TRUE(server.start(port)) << server.error();
    server.clearRequests();
    // Whether or not the pool noticed the close already, the request
    // arrives once and succeeds.
    const Outcome second = postAndWait(manager, requestTo(server.url() + "/second"));
    EXPECT_EQ(second.error, QNetworkReply::NoError) << second.errorString.toStdString();
    EXPECT_EQ(server.requestCount(), 1u);

    // Now a live idle connection whose next answer is a close without a
    // byte: sent again once on a fresh connection, which closes too.
    server.clearRequests();
    server.setDefaultAnswer(Answer{Answer::Mode::Close, 200, "", {}, {}});
    const Outcome closed = postAndWait(manager, requestTo(server.url() + "/closed"));
    EXPECT_EQ(closed.error, QNetworkReply::RemoteHostClosedError);
    const auto arrived = server.requests();
    ASSERT_EQ(arrived.size(), 2u);
    EXPECT_NE(arrived[0].connection, arrived[1].connection);

    // A fresh connection that closes is not retried.
    server.clearRequests();
    const Outcome freshClosed = postAndWait(manager, requestTo(server.url() + "/fresh"));
    EXPECT_EQ(freshClosed.error, QNetworkReply::RemoteHostClosedError);
    EXPECT_EQ(server.requestCount(), 1u);
}

// The descriptor of the pool's one connected socket; -1 unless there is
// exactly one.
int soleConnectedDescriptor(const LowDelayNetworkAccessManager& manager)
{
    int descriptor = -1;
    int connected = 0;
    for (const QTcpSocket* socket : manager.connectionPool()->findChildren<QTcpSocket*>()) {
        if (socket->state() == QAbstractSocket::ConnectedState) {
            descriptor = static_cast<int>(socket->socketDescriptor());
            ++connected;
        }
    }
    return connected == 1 ? descriptor : -1;
}

// A pooled connection that cannot take a request any more while the pool
// still holds it as idle (the server reset it and this thread has not
// looked at it since, or it was shut down for sending here): the send
// fails within post(), and the request goes once more, on a fresh
// connection; the reply shows no failure and ends once.
TEST_F(LowDelayHttpTest, PooledConnectionWhoseSendFailsGoesOnAFreshOne)
{
    struct Case {
        const char* name;
        bool shutDownHere; // else the server's reset
    };
    const std::vector<Case> cases = {{"ResetByTheServer", false}, {"ShutDownForSending", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostileServer server(Hostility::ResetAfterAnswer);
        ASSERT_TRUE(server.listening()) << server.error();
        LowDelayNetworkAccessManager fresh;
        const QNetworkRequest request = requestTo(server.url() + "/r");
        Tracker first(fresh, fresh.post(request, "{}"));
        std::unique_ptr<Tracker> second;
        bool broken = false;
        // The next request goes from the end of the first, as the workers
        // send it, before the event loop looks at the idle connection.
        QObject context;
        QObject::connect(&fresh, &QNetworkAccessManager::finished, &context, [&](QNetworkReply* finished) {
            if (finished != first.reply())
                return;
            const int descriptor = soleConnectedDescriptor(fresh);
            if (descriptor < 0)
                return;
            if (c.shutDownHere) {
                broken = ::shutdown(descriptor, SHUT_WR) == 0;
            } else {
                // Blocking: the reset arrives while no event of this
                // thread runs.
                pollfd watched{descriptor, POLLRDHUP, 0};
                broken = ::poll(&watched, 1, kDeadlineMs) == 1 && (watched.revents & (POLLERR | POLLHUP)) != 0;
            }
            second = std::make_unique<Tracker>(fresh, fresh.post(request, "{\"n\":2}"));
            EXPECT_FALSE(second->reply()->isFinished());
            EXPECT_EQ(second->reply()->error(), QNetworkReply::NoError);
        });
        ASSERT_TRUE(first.waitFinished());
        EXPECT_EQ(first.outcome().error, QNetworkReply::NoError) << first.outcome().errorString.toStdString();
        ASSERT_TRUE(broken) << "the idle connection was not broken before the second request";
        ASSERT_TRUE(second);
        ASSERT_TRUE(second->waitFinished());
        const Outcome& outcome = second->outcome();
        EXPECT_EQ(outcome.error, QNetworkReply::NoError) << outcome.errorString.toStdString();
        EXPECT_EQ(outcome.body, QByteArray("ok"));
        EXPECT_EQ(outcome.errorSignals, 0);
        EXPECT_EQ(outcome.finishedSignals, 1);
        EXPECT_EQ(server.requestCount(), 2u);
        EXPECT_EQ(fresh.connectionPool()->busyCount(), 0);
    }
}

// A request larger than the system takes at once on a pooled connection:
// the rest follows from the socket's own buffer, the request arrives whole
// and in order, and the connection carries the next request after it.
TEST_F(LowDelayHttpTest, LargeRequestOnAPooledConnectionArrivesWhole)
{
    RecordingServer server;
    ASSERT_TRUE(server.start()) << server.error();
    ASSERT_EQ(postAndWait(manager, requestTo(server.url() + "/small")).error, QNetworkReply::NoError);
    QByteArray large(16 * 1024 * 1024, Qt::Uninitialized);
    for (int i = 0; i < large.size(); ++i)
        large[i] = static_cast<char>('a' + (i / 7) % 26);
    const Outcome big = postAndWait(manager, requestTo(server.url() + "/large"), large);
    EXPECT_EQ(big.error, QNetworkReply::NoError) << big.errorString.toStdString();
    EXPECT_EQ(postAndWait(manager, requestTo(server.url() + "/after")).error, QNetworkReply::NoError);
    const auto arrived = server.requests();
    ASSERT_EQ(arrived.size(), 3u);
    EXPECT_TRUE(arrived[1].body == large.toStdString()) << "the large body arrived with " << arrived[1].body.size()
                                                         << " bytes or out of order";
    EXPECT_EQ(arrived[1].connection, arrived[0].connection);
    EXPECT_EQ(arrived[2].connection, arrived[0].connection);
    EXPECT_EQ(arrived[2].target, "/after");
}

// Requests beyond six per server wait and go in order as slots free up.
TEST_F(LowDelayHttpTest, AtMostSixInFlightPerServer)
{
    RecordingServer server;
    ASSERT_TRUE(server.start()) << server.error();
    RecordingServer other;
    ASSERT_TRUE(other.start()) << other.error();
    server.setDefaultAnswer(Answer{Answer::Mode::Hold, 200, "", {}, {}});
    constexpr int kMax = LowDelayConnectionPool::kMaxBusyPerKey;
    std::vector<std::unique_ptr<Tracker>> trackers;
    for (int n = 0; n < kMax + 2; ++n)
        trackers.push_back(std::make_unique<Tracker>(
            manager, manager.post(requestTo(server.url() + "/held"), QByteArray::number(n))));
    ASSERT_TRUE(spinForRequests(server, kMax));
    EXPECT_EQ(manager.connectionPool()->busyCount(), kMax);
    EXPECT_EQ(manager.connectionPool()->waitingCount(), 2);
    // Another server is not held up by them.
    EXPECT_EQ(postAndWait(manager, requestTo(other.url() + "/free")).error, QNetworkReply::NoError);
    EXPECT_EQ(server.requestCount(), static_cast<size_t>(kMax));
    // Each end frees a slot for the next waiting one, in order.
    trackers[0]->reply()->abort();
    ASSERT_TRUE(spinForRequests(server, kMax + 1));
    trackers[1]->reply()->abort();
    ASSERT_TRUE(spinForRequests(server, kMax + 2));
    const auto arrived = server.requests();
    EXPECT_EQ(arrived[kMax].body, std::to_string(kMax));
    EXPECT_EQ(arrived[kMax + 1].body, std::to_string(kMax + 1));
    EXPECT_EQ(manager.connectionPool()->busyCount(), kMax);
    EXPECT_EQ(manager.connectionPool()->waitingCount(), 0);
    trackers.clear();
    EXPECT_EQ(manager.connectionPool()->busyCount(), 0);
}

// --- HTTPS -------------------------------------------------------------------------------------

class LowDelayHttpsTest : public LowDelayHttpTest {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(certificates.ok()) << certificates.error;
        ASSERT_TRUE(QSslSocket::supportsSsl());
    }
    // A request that trusts the test authority.
    QNetworkRequest trusting(const std::string& url) const
    {
        QNetworkRequest request = requestTo(url);
        QSslConfiguration tls = request.sslConfiguration();
        tls.setCaCertificates({certificateOf(certificates.authorityPem)});
        request.setSslConfiguration(tls);
        return request;
    }
    QNetworkRequest withClientCertificate(QNetworkRequest request) const
    {
        QSslConfiguration tls = request.sslConfiguration();
        tls.setLocalCertificate(certificateOf(certificates.client.certificatePem));
        tls.setPrivateKey(keyOf(certificates.client.keyPem));
        request.setSslConfiguration(tls);
        return request;
    }
    const TestCertificates& certificates = TestCertificates::get();
};

TEST_F(LowDelayHttpsTest, TrustedAuthorityFromTheRequestsConfiguration)
{
    RecordingServer server(TlsSettings{certificates.server.certificatePem, certificates.server.keyPem, ""});
    ASSERT_TRUE(server.start()) << server.error();
    Tracker tracker(manager, manager.post(trusting(server.url() + "/tls"), "{\"tls\":1}"));
    EXPECT_TRUE(tracker.outcome().ours);
    ASSERT_TRUE(tracker.waitFinished());
    EXPECT_EQ(tracker.outcome().error, QNetworkReply::NoError) << tracker.outcome().errorString.toStdString();
    EXPECT_EQ(tracker.reply()->sslConfiguration().peerCertificate(), certificateOf(certificates.server.certificatePem));
    EXPECT_TRUE(tracker.reply()->attribute(QNetworkRequest::ConnectionEncryptedAttribute).toBool());
    EXPECT_EQ(postAndWait(manager, trusting(server.url() + "/again")).error, QNetworkReply::NoError);
    const auto arrived = server.requests();
    ASSERT_EQ(arrived.size(), 2u);
    EXPECT_TRUE(arrived[0].tls);
    EXPECT_EQ(arrived[0].body, "{\"tls\":1}");
    EXPECT_EQ(arrived[0].connection, arrived[1].connection);

    // Without the authority the handshake fails, as with Qt's own.
    QNetworkAccessManager qtManager;
    const Outcome ours = postAndWait(manager, requestTo(server.url() + "/untrusted"));
    const Outcome qt = postAndWait(qtManager, requestTo(server.url() + "/untrusted"));
    EXPECT_EQ(ours.error, QNetworkReply::SslHandshakeFailedError);
    EXPECT_EQ(ours.error, qt.error);
    EXPECT_EQ(ours.errorString.toStdString(), qt.errorString.toStdString());
}

// A large body arrives whole over TLS and plain HTTP although the socket
// reads only a piece at a time, whether it is read as it comes or only at
// the end; and it can be skipped as the workers skip what they do not keep
// (QIODevice::skip hands readData a null buffer once its own is empty).
TEST_F(LowDelayHttpsTest, PooledConnectionSendsWithinTheCall)
{
    RecordingServer server(TlsSettings{certificates.server.certificatePem, certificates.server.keyPem, ""});
    ASSERT_TRUE(server.start()) << server.error();
    expectSentWithinTheCall(manager, trusting(server.url() + "/now"), server);
}

TEST_F(LowDelayHttpsTest, LargeBodiesArriveWholeAndCanBeSkipped)
{
    RecordingServer tlsServer(TlsSettings{certificates.server.certificatePem, certificates.server.keyPem, ""});
    ASSERT_TRUE(tlsServer.start()) << tlsServer.error();
    RecordingServer plainServer;
    ASSERT_TRUE(plainServer.start()) << plainServer.error();
    std::string large(3 * 1024 * 1024 + 7, '\0');
    for (size_t i = 0; i < large.size(); ++i)
        large[i] = static_cast<char>('a' + i % 23);
    const QByteArray expected = QByteArray::fromStdString(large);
    for (RecordingServer* server : {&tlsServer, &plainServer}) {
        SCOPED_TRACE(server->url());
        server->setDefaultAnswer(Answer{Answer::Mode::Reply, 200, large, {}, {}});
        const Outcome read = postAndWait(manager, trusting(server->url() + "/large"));
        EXPECT_EQ(read.error, QNetworkReply::NoError) << read.errorString.toStdString();
        EXPECT_EQ(read.body.size(), expected.size());
        EXPECT_TRUE(read.body == expected);
        // Nobody reads until the end.
        QNetworkReply* reply = manager.post(trusting(server->url() + "/unread"), "{}");
        ASSERT_TRUE(spinUntil([reply] { return reply->isFinished(); }));
        EXPECT_EQ(reply->error(), QNetworkReply::NoError) << reply->errorString().toStdString();
        const QByteArray body = reply->readAll();
        EXPECT_EQ(body.size(), expected.size());
        EXPECT_TRUE(body == expected);
        delete reply;
        // The first bytes kept (a short read fills QIODevice's buffer), the
        // rest skipped.
        Tracker skipped(manager, manager.post(trusting(server->url() + "/skipped"), "{}"), 100);
        ASSERT_TRUE(skipped.waitFinished());
        EXPECT_EQ(skipped.outcome().error, QNetworkReply::NoError);
        EXPECT_TRUE(skipped.outcome().body == expected.left(100));
        EXPECT_EQ(skipped.outcome().skipped, expected.size() - 100);
        QNetworkReply* late = manager.post(trusting(server->url() + "/late"), "{}");
        ASSERT_TRUE(spinUntil([late] { return late->isFinished(); }));
        EXPECT_TRUE(late->read(100) == expected.left(100));
        qint64 lateSkipped = 0;
        while (late->bytesAvailable() > 0) {
            const qint64 count = late->skip(late->bytesAvailable());
            if (count <= 0)
                break;
            lateSkipped += count;
        }
        EXPECT_EQ(lateSkipped, expected.size() - 100);
        delete late;
    }
}

// sslErrors comes while the handshake waits; a directly connected slot
// that ignores them lets the request through; one that does not, not.
TEST_F(LowDelayHttpsTest, IgnoredErrorsFromADirectlyConnectedSlot)
{
    RecordingServer server(TlsSettings{certificates.selfSigned.certificatePem, certificates.selfSigned.keyPem, ""});
    ASSERT_TRUE(server.start()) << server.error();
    struct Case {
        const char* name;
        enum { All, Listed, None } ignore;
        QNetworkReply::NetworkError error;
    };
    const std::vector<Case> cases = {
        {"IgnoreAll", Case::All, QNetworkReply::NoError},
        {"IgnoreListed", Case::Listed, QNetworkReply::NoError},
        {"IgnoreNone", Case::None, QNetworkReply::SslHandshakeFailedError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LowDelayNetworkAccessManager fresh;
        QNetworkReply* reply = fresh.post(requestTo(server.url() + "/self"), "{}");
        int errorsSeen = 0;
        QSslCertificate peer;
        QObject::connect(reply, &QNetworkReply::sslErrors, reply, [&](const QList<QSslError>& errors) {
            ++errorsSeen;
            peer = reply->sslConfiguration().peerCertificate();
            if (c.ignore == Case::All)
                reply->ignoreSslErrors();
            else if (c.ignore == Case::Listed)
                reply->ignoreSslErrors(errors);
        });
        Tracker tracker(fresh, reply);
        ASSERT_TRUE(tracker.waitFinished());
        EXPECT_EQ(tracker.outcome().error, c.error) << tracker.outcome().errorString.toStdString();
        EXPECT_EQ(errorsSeen, 1);
        EXPECT_EQ(peer, certificateOf(certificates.selfSigned.certificatePem));
    }
}

// send() gives the replies post() and put() give, without the manager's
// own connections to them: the manager's signals come all the same, each
// once and before the reply's own, in the order they come for post(), on
// plain connections and TLS ones that the reply's user lets through. What
// we do not take, and a reply that deletes itself at its end, go through
// post() and put().
TEST_F(LowDelayHttpsTest, SendAnnouncesThroughTheManagerAsPostDoes)
{
    RecordingServer plain;
    ASSERT_TRUE(plain.start()) << plain.error();
    RecordingServer selfSigned(TlsSettings{certificates.selfSigned.certificatePem, certificates.selfSigned.keyPem, ""});
    ASSERT_TRUE(selfSigned.start()) << selfSigned.error();
    // What the manager and the reply emitted, in order.
    const auto follow = [](LowDelayNetworkAccessManager& fresh, QNetworkReply* reply, QObject* context,
                           std::vector<std::string>* log) {
        QObject::connect(&fresh, &QNetworkAccessManager::encrypted, context,
                         [log](QNetworkReply*) { log->push_back("manager encrypted"); });
        QObject::connect(&fresh, &QNetworkAccessManager::sslErrors, context,
                         [log](QNetworkReply*, const QList<QSslError>&) { log->push_back("manager sslErrors"); });
        QObject::connect(&fresh, &QNetworkAccessManager::finished, context,
                         [log](QNetworkReply*) { log->push_back("manager finished"); });
        QObject::connect(reply, &QNetworkReply::encrypted, context, [log] { log->push_back("reply encrypted"); });
        QObject::connect(reply, &QNetworkReply::sslErrors, context, [log, reply] {
            log->push_back("reply sslErrors");
            reply->ignoreSslErrors();
        });
        QObject::connect(reply, &QNetworkReply::finished, context, [log] { log->push_back("reply finished"); });
    };
    const std::vector<std::string> plainLog = {"manager finished", "reply finished"};
    const std::vector<std::string> tlsLog = {"manager sslErrors", "reply sslErrors", "manager encrypted",
                                             "reply encrypted", "manager finished", "reply finished"};
    for (RecordingServer* server : {&plain, &selfSigned}) {
        for (const QNetworkAccessManager::Operation operation :
             {QNetworkAccessManager::PostOperation, QNetworkAccessManager::PutOperation}) {
            for (const bool viaSend : {false, true}) {
                SCOPED_TRACE(server->url() + (operation == QNetworkAccessManager::PutOperation ? " PUT" : " POST") +
                             (viaSend ? " send()" : " post() or put()"));
                server->clearRequests();
                LowDelayNetworkAccessManager fresh;
                const QNetworkRequest request = requestTo(server->url() + "/s");
                const bool put = operation == QNetworkAccessManager::PutOperation;
                const QByteArray body = "{\"s\":1}";
                QNetworkReply* reply = viaSend ? fresh.send(operation, request, body)
                                       : put   ? fresh.put(request, body)
                                               : fresh.post(request, body);
                QObject context;
                std::vector<std::string> log;
                follow(fresh, reply, &context, &log);
                Tracker tracker(fresh, reply);
                EXPECT_TRUE(tracker.outcome().ours);
                ASSERT_TRUE(tracker.waitFinished());
                EXPECT_EQ(tracker.outcome().error, QNetworkReply::NoError)
                    << tracker.outcome().errorString.toStdString();
                EXPECT_EQ(tracker.outcome().body, QByteArray("ok"));
                EXPECT_EQ(log, server == &plain ? plainLog : tlsLog);
                EXPECT_EQ(reply->manager(), viaSend ? nullptr : &fresh);
                ASSERT_EQ(server->requestCount(), 1u);
                EXPECT_EQ(server->requests()[0].method, put ? "PUT" : "POST");
                EXPECT_EQ(server->requests()[0].body, body.toStdString());
            }
        }
    }

    // A reply that deletes itself at its end is Qt's business.
    plain.clearRequests();
    QNetworkRequest deleting = requestTo(plain.url() + "/deleting");
    deleting.setAttribute(QNetworkRequest::AutoDeleteReplyOnFinishAttribute, true);
    QPointer<QNetworkReply> selfDeleting = manager.send(QNetworkAccessManager::PostOperation, deleting, "{}");
    ASSERT_TRUE(selfDeleting);
    EXPECT_EQ(selfDeleting->manager(), &manager);
    EXPECT_TRUE(spinUntil([&] { return selfDeleting.isNull(); }));
    EXPECT_EQ(plain.requestCount(), 1u);
    // A proxy, too.
    TinyProxy proxy;
    ASSERT_TRUE(proxy.start()) << proxy.error();
    manager.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), proxy.port()));
    Tracker proxied(manager,
                    manager.send(QNetworkAccessManager::PutOperation, requestTo(plain.url() + "/proxied"), "{}"));
    EXPECT_FALSE(proxied.outcome().ours);
    ASSERT_TRUE(proxied.waitFinished());
    EXPECT_EQ(proxied.outcome().error, QNetworkReply::NoError) << proxied.outcome().errorString.toStdString();
    ASSERT_EQ(plain.requestCount(), 2u);
    EXPECT_TRUE(plain.requests()[1].hasHeader("Via"));
    EXPECT_EQ(plain.requests()[1].method, "PUT");
}

TEST_F(LowDelayHttpsTest, ClientCertificateRequiredByTheServer)
{
    RecordingServer server(TlsSettings{certificates.server.certificatePem, certificates.server.keyPem,
                                       certificates.authorityPem});
    ASSERT_TRUE(server.start()) << server.error();
    const Outcome with = postAndWait(manager, withClientCertificate(trusting(server.url() + "/with")));
    EXPECT_EQ(with.error, QNetworkReply::NoError) << with.errorString.toStdString();
    ASSERT_EQ(server.requestCount(), 1u);
    EXPECT_EQ(server.requests()[0].clientCertificateName, "oct-client");
    // Without one the request fails (never on the connection made with
    // the certificate), with an error that does not ask for a resend.
    const Outcome without = postAndWait(manager, trusting(server.url() + "/without"));
    EXPECT_NE(without.error, QNetworkReply::NoError);
    EXPECT_NE(without.error, QNetworkReply::UnknownNetworkError) << without.errorString.toStdString();
    EXPECT_EQ(server.requestCount(), 1u);
    EXPECT_GT(server.failedHandshakeCount(), 0u);
}

TEST_F(LowDelayHttpsTest, ClientIdentitiesNeverShareAConnection)
{
    RecordingServer server(TlsSettings{certificates.server.certificatePem, certificates.server.keyPem, ""});
    ASSERT_TRUE(server.start()) << server.error();
    const QNetworkRequest with = withClientCertificate(trusting(server.url() + "/with"));
    const QNetworkRequest without = trusting(server.url() + "/without");
    EXPECT_NE(LowDelayConnectionPool::keyOf(with), LowDelayConnectionPool::keyOf(without));
    for (const QNetworkRequest* request : {&with, &without, &with, &without})
        EXPECT_EQ(postAndWait(manager, *request).error, QNetworkReply::NoError);
    const auto arrived = server.requests();
    ASSERT_EQ(arrived.size(), 4u);
    EXPECT_NE(arrived[0].connection, arrived[1].connection);
    EXPECT_EQ(arrived[0].connection, arrived[2].connection);
    EXPECT_EQ(arrived[1].connection, arrived[3].connection);
    EXPECT_EQ(manager.connectionPool()->idleCount(), 2);
}

// --- What stays with Qt's implementation -----------------------------------------------------

TEST_F(LowDelayHttpTest, ProxiesOtherOperationsAndBadUrlsGoToQt)
{
    RecordingServer server;
    ASSERT_TRUE(server.start()) << server.error();
    {
        Tracker get(manager, manager.get(requestTo(server.url() + "/get")));
        EXPECT_FALSE(get.outcome().ours);
        ASSERT_TRUE(get.waitFinished());
        EXPECT_EQ(get.outcome().error, QNetworkReply::NoError);
    }
    {
        Tracker invalid(manager, manager.post(requestTo("http://[::1/x"), "{}"));
        EXPECT_FALSE(invalid.outcome().ours);
        ASSERT_TRUE(invalid.waitFinished());
        EXPECT_NE(invalid.outcome().error, QNetworkReply::NoError);
    }
    {
        Tracker other(manager, manager.post(requestTo("ftp://127.0.0.1/x"), "{}"));
        EXPECT_FALSE(other.outcome().ours);
        ASSERT_TRUE(other.waitFinished());
    }
    TinyProxy proxy;
    ASSERT_TRUE(proxy.start()) << proxy.error();
    server.clearRequests();
    manager.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), proxy.port()));
    {
        Tracker proxied(manager, manager.post(requestTo(server.url() + "/proxied"), "{\"p\":1}"));
        EXPECT_FALSE(proxied.outcome().ours);
        ASSERT_TRUE(proxied.waitFinished());
        EXPECT_EQ(proxied.outcome().error, QNetworkReply::NoError) << proxied.outcome().errorString.toStdString();
    }
    ASSERT_EQ(server.requestCount(), 1u);
    EXPECT_TRUE(server.requests()[0].hasHeader("Via"));
    EXPECT_EQ(server.requests()[0].body, "{\"p\":1}");
    manager.setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    // The application's proxy counts as well; Qt takes none for a
    // loopback host, and neither do we.
    QNetworkProxy::setApplicationProxy(
        QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), proxy.port()));
    manager.setProxy(QNetworkProxy(QNetworkProxy::DefaultProxy));
    ASSERT_EQ(manager.proxy().type(), QNetworkProxy::DefaultProxy);
    const size_t handled = proxy.handledCount();
    {
        Tracker proxied(manager, manager.put(requestTo("http://oct-test.invalid/app"), "{}"));
        EXPECT_FALSE(proxied.outcome().ours);
        ASSERT_TRUE(proxied.waitFinished());
        EXPECT_TRUE(spinUntil([&] { return proxy.handledCount() > handled; }));
    }
    {
        Tracker loopback(manager, manager.put(requestTo(server.url() + "/loopback"), "{}"));
        EXPECT_TRUE(loopback.outcome().ours);
        ASSERT_TRUE(loopback.waitFinished());
    }
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    ASSERT_EQ(server.requestCount(), 2u);
    EXPECT_FALSE(server.requests()[1].hasHeader("Via"));
    {
        Tracker direct(manager, manager.put(requestTo(server.url() + "/direct"), "{}"));
        EXPECT_TRUE(direct.outcome().ours);
        ASSERT_TRUE(direct.waitFinished());
    }
    EXPECT_FALSE(server.requests().back().hasHeader("Via"));
}

// The revision request of the CouchDB worker: a HEAD with the PUT's header
// fields goes the same way as the PUT, and its answer's length announces a
// body that never comes, so the PUT after it shares the connection.
TEST_F(LowDelayHttpTest, HeadIsOursAndLeavesTheConnectionReusable)
{
    RecordingServer server;
    ASSERT_TRUE(server.start()) << server.error();
    Answer head;
    head.body = "12345"; // its length is announced; the server sends no body to a HEAD
    head.headers = {{"ETag", "\"1-a\""}};
    server.queueAnswers({head});
    QNetworkRequest request = requestTo(server.url() + "/plant/doc");
    request.setRawHeader("Authorization", "Basic dXNlcjpwYXNz");
    {
        Tracker tracker(manager, manager.head(request));
        EXPECT_TRUE(tracker.outcome().ours);
        ASSERT_TRUE(tracker.waitFinished());
        EXPECT_EQ(tracker.outcome().error, QNetworkReply::NoError) << tracker.outcome().errorString.toStdString();
        EXPECT_EQ(tracker.outcome().status, 200);
        EXPECT_EQ(tracker.outcome().body, QByteArray());
        EXPECT_EQ(tracker.reply()->rawHeader("Etag"), QByteArray("\"1-a\""));
        EXPECT_EQ(tracker.reply()->operation(), QNetworkAccessManager::HeadOperation);
    }
    {
        Tracker tracker(manager, manager.put(request, "{\"_rev\": \"1-a\"}"));
        ASSERT_TRUE(tracker.waitFinished());
        EXPECT_EQ(tracker.outcome().body, QByteArray("ok"));
    }
    ASSERT_EQ(server.requestCount(), 2u);
    const std::vector<RecordedRequest> arrived = server.requests();
    EXPECT_EQ(arrived[0].method, "HEAD");
    EXPECT_EQ(arrived[0].body, "");
    EXPECT_EQ(arrived[0].header("Authorization"), "Basic dXNlcjpwYXNz");
    EXPECT_EQ(arrived[0].header("Content-Type"), "application/json");
    EXPECT_EQ(arrived[1].method, "PUT");
    EXPECT_EQ(arrived[1].connection, arrived[0].connection);
}

} // namespace

int main(int argc, char** argv)
{
    if (!testsupport::keepOpenSslStateAtExit()) {
        std::fprintf(stderr, "OpenSSL refused to initialise\n");
        return 1;
    }
    QCoreApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
