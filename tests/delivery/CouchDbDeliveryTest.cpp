// CouchDB delivery end to end: a host (the host library) loads the plug-in,
// adds a task whose CouchDB connections point at loopback peers, fires
// triggers and reads back what the server holds through the server's own
// API. The peers are real: the CouchDB-compatible test server (in memory),
// the recording HTTP(S) server where a test scripts the revision request's
// answer, tinyproxy, certificates made with openssl.
#include "tests/config/ConfigLines.h"
#include "tests/delivery/DeliveryFixture.h"
#include "host/PasswordCipher.h"
#include "tests/support/CouchDbServer.h"
#include "tests/support/RecordingServer.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TinyProxy.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using configtest::line;
using deliverytest::Counters;
using deliverytest::DeliveryFixture;
using deliverytest::DeliveryItems;
using deliverytest::intValue;
using deliverytest::kNoSqlItems;
using deliverytest::kRestItems;
using deliverytest::kTank;
using deliverytest::ProcessSettings;
using deliverytest::U16;
using testsupport::Answer;
using testsupport::CouchDbServer;
using testsupport::RecordedRequest;
using testsupport::RecordingServer;
using testsupport::TestCertificates;
using testsupport::TinyProxy;
using testsupport::TlsSettings;

namespace fs = std::filesystem;

// This suite asks for the counts of its NoSQL nodes by the REST ids, which
// the plug-in answers for either kind of connection.
constexpr DeliveryItems kCouchItems = [] {
    DeliveryItems items = kRestItems;
    items.nodePrefix = kNoSqlItems.nodePrefix;
    return items;
}();

// A CouchDB connection line (NOSQL of kind CouchDB), field by field.
struct CouchConnection {
    std::u16string taskId = u"c1";
    std::u16string name = u"Couch";
    std::u16string protocol = u"HTTP";
    std::u16string address;
    std::vector<std::u16string> authentication = {u"Anonymous"};
    uint32_t timeoutSeconds = 10;
    bool storeAndForward = false;
    std::u16string folder = u"saf";
    bool checkDisabled = false;

    std::u16string text() const
    {
        std::vector<std::u16string> fields = {u"NOSQL", taskId, name, u"Active", u"CouchDB", protocol, address};
        fields.insert(fields.end(), authentication.begin(), authentication.end());
        fields.push_back(U16(std::to_string(timeoutSeconds)));
        fields.push_back(storeAndForward ? u"Active" : u"Inactive");
        fields.insert(fields.end(), {folder, u"1", u"1000", u"Off", u"FALSE", u"100", u"utc", u""});
        fields.push_back(checkDisabled ? u"TRUE" : u"FALSE");
        fields.push_back(u"unused");
        std::u16string text;
        for (const std::u16string& field : fields)
            text += (text.empty() ? u"" : u"\t") + field;
        return text + u"\n";
    }
};

// A CouchDB request line of connection c1.
std::u16string requestLine(const std::u16string& action, const std::u16string& database, const std::u16string& id,
                           const std::u16string& method, const std::u16string& payload,
                           const std::u16string& taskId = u"c1")
{
    return line({u"NOSQL_REQ", u"Default", taskId, action, u"Active", database, id, method, u"{}", payload,
                 u"application/json", u"x"});
}

// The value of item Tank1 as the payload.
const std::u16string kNumberPayload = u"{\"v\":" + std::u16string(kTank) + u"}";

std::u16string addressOf(uint16_t port)
{
    return U16("127.0.0.1:" + std::to_string(port));
}

Answer answerOf(Answer::Mode mode)
{
    Answer answer;
    answer.mode = mode;
    return answer;
}

Answer reply(int status, const std::string& body = "{\"ok\":true}",
             std::vector<std::pair<std::string, std::string>> headers = {})
{
    Answer answer;
    answer.status = status;
    answer.body = body;
    answer.headers = std::move(headers);
    return answer;
}

// What a HEAD answer with this Etag field looks like (no field for null).
Answer headWithEtag(const char* etag)
{
    Answer answer = reply(200, "");
    if (etag)
        answer.headers.push_back({"ETag", etag});
    return answer;
}

std::vector<RecordedRequest> withMethod(const RecordingServer& server, const std::string& method)
{
    std::vector<RecordedRequest> found;
    for (const RecordedRequest& request : server.requests()) {
        if (request.method == method)
            found.push_back(request);
    }
    return found;
}

// The "v" member of a document's body; -1 without one.
int valueOf(const std::string& document)
{
    const QJsonObject object = QJsonDocument::fromJson(QByteArray::fromStdString(document)).object();
    return object.contains(QStringLiteral("v")) ? object.value(QStringLiteral("v")).toInt() : -1;
}

class CouchDbDeliveryTest : public DeliveryFixture {
protected:
    CouchDbDeliveryTest() : DeliveryFixture(kCouchItems, u"Couch", std::chrono::milliseconds(60000)) {}

    // A running CouchDB test server, or the reason why there is none.
    static void startServer(CouchDbServer& server, uint16_t port = 0)
    {
        std::string why;
        ASSERT_TRUE(CouchDbServer::available(&why)) << why;
        ASSERT_TRUE(server.start(port)) << server.error();
    }
};

// --- Against the CouchDB-compatible server ----------------------------------------

// Every firing is one write: the document holds the last firing's payload
// and as many revisions as firings, one request after the other and with
// several in flight at once.
TEST_F(CouchDbDeliveryTest, EveryUpdateOfADocumentLands)
{
    CouchDbServer server;
    ASSERT_NO_FATAL_FAILURE(startServer(server));
    struct Mode {
        const char* name;
        std::u16string procLine;
    };
    const std::vector<Mode> modes = {
        {"Sequential", line({u"NOSQL_REQ_PROC", u"100", u"Sequential"})},
        {"Parallel", line({u"NOSQL_REQ_PROC", u"100", u"Parallel"})},
    };
    constexpr int kWrites = 12;
    std::vector<std::unique_ptr<octhost::TaskRecords>> kept;
    for (size_t m = 0; m < modes.size(); ++m) {
        SCOPED_TRACE(modes[m].name);
        const std::string database = "plant" + std::to_string(m);
        ASSERT_TRUE(server.createDatabase(database));
        CouchConnection connection;
        connection.taskId = U16("c" + std::to_string(m));
        connection.name = U16(modes[m].name);
        connection.address = addressOf(server.port());
        // The plug-in keeps the task's trigger (keyed by its record's
        // address) until it terminates: the records live as long.
        kept.push_back(std::make_unique<octhost::TaskRecords>());
        octhost::TaskRecords& records = *kept.back();
        const uintptr_t key = records.addTrigger(
            OCT_TRIGGER_ITEM, requestLine(u"A1", U16(database), u"tank", u"PUT", kNumberPayload, connection.taskId),
            u"Tank1");
        ASSERT_EQ(records.addTask(plugin, 7, modes[m].procLine + connection.text()), OCT_S_OK);
        for (int n = 1; n <= kWrites; ++n) {
            host.setItemValues(kTank, {intValue(u"Tank1", n)});
            EXPECT_EQ(plugin.fireTrigger(records.taskIndex, key, nullptr), OCT_S_OK);
        }
        EXPECT_TRUE(settlesAt({kWrites, 0, 0, 0}, u"A1", connection.name)) << counters(u"A1", connection.name);
        EXPECT_EQ(server.revisionCount(database, "tank"), kWrites);
        EXPECT_EQ(valueOf(server.document(database, "tank")), kWrites);
    }
    // In parallel mode the writes of one document waited for each other.
    EXPECT_GT(traceCount(u"CouchDBRequestWorker: request ["), 0u);
}

// An empty object gets the revision alone; a POST goes without a revision
// request, each firing a document of its own.
TEST_F(CouchDbDeliveryTest, EmptyDocumentsAndPostedDocumentsLand)
{
    CouchDbServer server;
    ASSERT_NO_FATAL_FAILURE(startServer(server));
    ASSERT_TRUE(server.createDatabase("plant"));
    CouchConnection connection;
    connection.address = addressOf(server.port());
    const uintptr_t key =
        addTask(line({u"NOSQL_REQ_PROC", u"100", u"Sequential"}) + connection.text(),
                requestLine(u"A1", u"plant", u"empty", u"PUT", u"{}") +
                    requestLine(u"A2", u"plant", u"", u"POST", kNumberPayload));
    for (int n = 1; n <= 3; ++n)
        fire(key, n);
    EXPECT_TRUE(settlesAt({3, 0, 0, 0}, u"A1")) << counters(u"A1");
    EXPECT_TRUE(settlesAt({3, 0, 0, 0}, u"A2")) << counters(u"A2");
    EXPECT_EQ(server.revisionCount("plant", "empty"), 3);
    EXPECT_EQ(server.documentCount("plant"), 4); // "empty" and three posted
}

// A database that does not exist: the PUT's 404 is sent again until the
// database is there, and the operator is told once why nothing arrives.
TEST_F(CouchDbDeliveryTest, MissingDatabaseIsReportedOnceAndWaitedFor)
{
    CouchDbServer server;
    ASSERT_NO_FATAL_FAILURE(startServer(server));
    CouchConnection connection;
    connection.address = addressOf(server.port());
    const uintptr_t key = addTask(connection.text(), requestLine(u"A1", u"later", u"doc", u"PUT", kNumberPayload));
    fire(key, 4);
    ASSERT_TRUE(testsupport::waitUntil([&] { return counters().failed >= 3; }));
    EXPECT_EQ(counters().dropped, 0);
    const std::u16string report = u"CouchDBRequestWorker: the database http://127.0.0.1:" +
                                  U16(std::to_string(server.port())) +
                                  u"/later/ does not exist; its documents are sent again until it does.";
    EXPECT_TRUE(host.hasTrace(report, 1));
    EXPECT_EQ(traceCount(u"CouchDBRequestWorker: the database "), 1u);
    ASSERT_TRUE(server.createDatabase("later"));
    ASSERT_TRUE(testsupport::waitUntil([&] { return count(item.connectionTotalPending, connectionNode()) == 0; },
                                       std::chrono::milliseconds(20000)));
    EXPECT_EQ(valueOf(server.document("later", "doc")), 4);
    EXPECT_EQ(server.revisionCount("later", "doc"), 1);
}

// Basic credentials go with the revision request and the PUT; wrong ones
// are refused by the server, and the refusal is counted and traced.
TEST_F(CouchDbDeliveryTest, BasicAuthentication)
{
    CouchDbServer server("writer", "s3cret");
    ASSERT_NO_FATAL_FAILURE(startServer(server));
    ASSERT_TRUE(server.createDatabase("plant"));
    CouchConnection good;
    good.address = addressOf(server.port());
    good.authentication = {u"UsernameAndPassword", u"writer", U16(octhost::EncipherPassword("s3cret"))};
    CouchConnection wrong = good;
    wrong.taskId = u"c2";
    wrong.name = u"Wrong";
    wrong.authentication = {u"UsernameAndPassword", u"writer", U16(octhost::EncipherPassword("guess"))};
    const uintptr_t key =
        addTask(good.text() + wrong.text(), requestLine(u"A1", u"plant", u"doc", u"PUT", kNumberPayload) +
                                                requestLine(u"A2", u"plant", u"other", u"PUT", kNumberPayload, u"c2"));
    fire(key, 1);
    EXPECT_TRUE(settlesAt({1, 0, 0, 0})) << counters();
    EXPECT_TRUE(settlesAt({1, 1, 0, 1}, u"A2", u"Wrong")) << counters(u"A2", u"Wrong");
    fire(key, 2);
    EXPECT_TRUE(settlesAt({2, 0, 0, 0})) << counters();
    EXPECT_EQ(server.revisionCount("plant", "doc"), 2);
    EXPECT_EQ(valueOf(server.document("plant", "doc")), 2);
    EXPECT_EQ(server.document("plant", "other"), "");
    bool refusalTraced = false;
    for (const auto& trace : host.traces()) {
        const std::string text = octhost::ToUtf8(trace.text);
        refusalTraced = refusalTraced || (text.rfind("RestRequestWorker: action execution failed, message: ", 0) == 0 &&
                                          text.find("Name or password is incorrect.") != std::string::npos);
        EXPECT_EQ(text.find("s3cret"), std::string::npos) << "a password in a trace";
    }
    EXPECT_TRUE(refusalTraced);
}

// The server is down while the connection fills its queue and its
// store-and-forward file; when it is back every update lands, in order.
TEST_F(CouchDbDeliveryTest, StoreAndForwardWhileTheServerIsDown)
{
    testsupport::TempDir saf;
    CouchDbServer server;
    ASSERT_NO_FATAL_FAILURE(startServer(server));
    const uint16_t port = server.port();
    server.stop();
    CouchConnection connection;
    connection.address = addressOf(port);
    connection.storeAndForward = true;
    connection.folder = U16(saf.path() + "/");
    const uintptr_t key = addTask(line({u"NOSQL_REQ_PROC", u"3", u"Sequential"}) + connection.text(),
                                  requestLine(u"A1", u"plant", u"tank", u"PUT", kNumberPayload));
    constexpr int kFired = 15;
    for (int n = 1; n <= kFired; ++n)
        fire(key, n);
    EXPECT_TRUE(testsupport::waitUntil(
        [&] { return count(item.connectionTotalPending, connectionNode()) == kFired; }));
    EXPECT_TRUE(fs::exists(fs::path(saf.path()) / "c1.bin"));
    // Refused revision requests count nothing: nothing was put yet.
    EXPECT_EQ(counters(), (Counters{0, 0, 0, 0}));
    ASSERT_NO_FATAL_FAILURE(startServer(server, port));
    ASSERT_TRUE(server.createDatabase("plant"));
    EXPECT_TRUE(testsupport::waitUntil([&] { return count(item.connectionTotalPending, connectionNode()) == 0; },
                                       std::chrono::milliseconds(30000)));
    EXPECT_EQ(server.revisionCount("plant", "tank"), kFired);
    EXPECT_EQ(valueOf(server.document("plant", "tank")), kFired);
    EXPECT_EQ(counters().dropped, 0);
}

// --- The revision request, scripted -------------------------------------------------

// What the PUT carries after each kind of revision answer. Sequential, one
// firing at a time: each case takes its two scripted answers.
TEST_F(CouchDbDeliveryTest, RevisionAnswerDecidesTheDocumentPut)
{
    struct Case {
        const char* name;
        Answer head;
        std::u16string payload;
        std::string expected; // the PUT's body
    };
    const std::vector<Case> cases = {
        {"QuotedEtag", headWithEtag("\"3-abc\""), u"{\"v\":1}", "{\"_rev\": \"3-abc\",\"v\":1}"},
        {"EmptyObject", headWithEtag("\"3-abc\""), u"{}", "{\"_rev\": \"3-abc\"}"},
        {"UnquotedEtag", headWithEtag("3-abc"), u"{\"v\":1}", "{\"_rev\": \"3-abc\",\"v\":1}"},
        {"WeakEtag", headWithEtag("W/\"3-abc\""), u"{\"v\":1}", "{\"_rev\": \"3-abc\",\"v\":1}"},
        {"BackslashInRevision", headWithEtag("\"3-a\\b\""), u"{\"v\":1}", "{\"_rev\": \"3-a\\\\b\",\"v\":1}"},
        {"EmptyEtag", headWithEtag(""), u"{\"v\":1}", "{\"v\":1}"},
        {"NoEtag", headWithEtag(nullptr), u"{\"v\":1}", "{\"v\":1}"},
        {"NotFound", reply(404, "{\"error\":\"not_found\"}", {{"ETag", "\"9-x\""}}), u"{\"v\":1}", "{\"v\":1}"},
        {"SpaceBeforeTheBrace", headWithEtag("\"3-abc\""), u" {\"v\":1}", " {\"_rev\": \"3-abc\",\"v\":1}"},
        {"SpacesInAnEmptyObject", headWithEtag("\"3-abc\""), u"{ }", "{\"_rev\": \"3-abc\" }"},
        {"PayloadWithARevision", headWithEtag("\"3-abc\""), u"{\"_rev\":\"1-old\",\"v\":1}",
         "{\"_rev\":\"3-abc\",\"v\":1}"},
        {"NoObject", headWithEtag("\"3-abc\""), u"[1]", "[1]"},
        // Refused (authentication): the PUT goes, and its answer decides.
        {"HeadRefused401", reply(401, "{\"error\":\"unauthorized\"}"), u"{\"v\":1}", "{\"v\":1}"},
    };
    RecordingServer server;
    ASSERT_TRUE(server.start()) << server.error();
    CouchConnection connection;
    connection.address = addressOf(server.port());
    std::u16string requests;
    std::vector<uintptr_t> keys;
    for (const Case& c : cases) {
        keys.push_back(m_records.addTrigger(OCT_TRIGGER_ITEM,
                                            requestLine(U16(c.name), u"plant", U16(c.name), u"PUT", c.payload),
                                            u"Tank1"));
    }
    ASSERT_EQ(m_records.addTask(plugin, 7, line({u"NOSQL_REQ_PROC", u"100", u"Sequential"}) + connection.text()),
              OCT_S_OK);
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        server.clearRequests();
        server.queueAnswers({cases[i].head, reply(201)});
        plugin.fireTrigger(m_records.taskIndex, keys[i], nullptr);
        ASSERT_TRUE(settlesAt({1, 0, 0, 0}, U16(cases[i].name))) << counters(U16(cases[i].name));
        const std::vector<RecordedRequest> arrived = server.requests();
        ASSERT_EQ(arrived.size(), 2u);
        EXPECT_EQ(arrived[0].method, "HEAD");
        EXPECT_EQ(arrived[1].method, "PUT");
        EXPECT_EQ(arrived[0].target, "/plant/" + std::string(cases[i].name));
        EXPECT_EQ(arrived[1].target, arrived[0].target);
        EXPECT_EQ(arrived[0].header("Content-Type"), "application/json"); // the PUT's header fields
        EXPECT_EQ(arrived[0].body, "");
        EXPECT_EQ(arrived[1].body, cases[i].expected);
    }
    // The revision requests never reach the reply accounting.
    EXPECT_EQ(traceCount(u"RestRequestWorker: action terminated on http address: "), cases.size());
}

// A revision request that fails in a way worth waiting for is made again,
// without a PUT and without counting; one that is answered, whatever the
// answer, lets the PUT go.
TEST_F(CouchDbDeliveryTest, RevisionRequestFailures)
{
    struct Case {
        const char* name;
        std::vector<Answer> answers; // HEAD, ..., the last PUT's
        uint32_t timeoutSeconds;
        std::vector<std::string> methods; // what arrives, in order
        Counters expected;
        const char16_t* trace; // a trace that must be there, or null
    };
    Answer closing = headWithEtag("\"2-b\"");
    closing.headers.push_back({"Connection", "close"});
    const std::vector<Case> cases = {
        {"HeadTimesOut", {answerOf(Answer::Mode::Hold), headWithEtag("\"2-b\""), reply(201)}, 1,
         {"HEAD", "HEAD", "PUT"}, {1, 0, 0, 0},
         u"CouchDBRequestWorker: HEAD operation timed out! Action will be retried. Response message: Operation canceled"},
        // Without a connect time-out the revision request waits 2000 ms.
        {"HeadTimesOutWithoutTimeOut", {answerOf(Answer::Mode::Hold), headWithEtag("\"2-b\""), reply(201)}, 0,
         {"HEAD", "HEAD", "PUT"}, {1, 0, 0, 0},
         u"CouchDBRequestWorker: HEAD operation timed out! Action will be retried. Response message: Operation canceled"},
        {"HeadAnsweredThenClosed", {closing, reply(201)}, 10, {"HEAD", "PUT"}, {1, 0, 0, 0}, nullptr},
        {"Head503IsNoRetryError", {reply(503, "busy"), reply(201)}, 10, {"HEAD", "PUT"}, {1, 0, 0, 0}, nullptr},
        // The PUT refused: counted failed and dropped, the server's body
        // in the trace.
        {"PutRefused", {headWithEtag("\"1-a\""), reply(400, "{\"error\":\"bad_request\"}")}, 10, {"HEAD", "PUT"},
         {1, 1, 0, 1}, nullptr},
        // Someone wrote the document in between: sent again, revision first.
        {"ConflictThenLands",
         {headWithEtag("\"1-a\""), reply(409, "{\"error\":\"conflict\"}"), headWithEtag("\"2-b\""), reply(201)},
         10, {"HEAD", "PUT", "HEAD", "PUT"}, {2, 1, 0, 0}, nullptr},
        {"ConflictWithoutEnd",
         {headWithEtag("\"1-a\""), reply(409, "{\"error\":\"conflict\"}"), headWithEtag("\"1-a\""),
          reply(409, "{\"error\":\"conflict\"}"), headWithEtag("\"1-a\""), reply(409, "{\"error\":\"conflict\"}"),
          headWithEtag("\"1-a\""), reply(409, "{\"error\":\"conflict\"}")},
         10, {"HEAD", "PUT", "HEAD", "PUT", "HEAD", "PUT", "HEAD", "PUT"}, {4, 4, 0, 1}, nullptr},
        // A conflict on a PUT without revision is the server's last word.
        {"ConflictWithoutRevision", {reply(404, ""), reply(409, "{\"error\":\"conflict\"}")}, 10, {"HEAD", "PUT"},
         {1, 1, 0, 1}, nullptr},
    };
    RecordingServer server;
    ASSERT_TRUE(server.start()) << server.error();
    std::u16string connections;
    std::vector<uintptr_t> keys;
    for (size_t i = 0; i < cases.size(); ++i) {
        CouchConnection connection;
        connection.taskId = U16("c" + std::to_string(i));
        connection.name = U16(cases[i].name);
        connection.address = addressOf(server.port());
        connection.timeoutSeconds = cases[i].timeoutSeconds;
        connections += connection.text();
        keys.push_back(m_records.addTrigger(
            OCT_TRIGGER_ITEM, requestLine(u"A1", u"plant", U16(cases[i].name), u"PUT", u"{\"v\":1}", connection.taskId),
            u"Tank1"));
    }
    ASSERT_EQ(m_records.addTask(plugin, 7, connections), OCT_S_OK);
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        server.clearRequests();
        server.queueAnswers(cases[i].answers);
        plugin.fireTrigger(m_records.taskIndex, keys[i], nullptr);
        const std::u16string name = U16(cases[i].name);
        EXPECT_TRUE(settlesAt(cases[i].expected, u"A1", name)) << counters(u"A1", name);
        std::vector<std::string> methods;
        for (const RecordedRequest& request : server.requests())
            methods.push_back(request.method);
        EXPECT_EQ(methods, cases[i].methods);
        if (cases[i].trace) {
            EXPECT_TRUE(host.hasTrace(cases[i].trace, 3));
        }
    }
    EXPECT_TRUE(host.hasTrace(u"RestRequestWorker: action execution failed, message: Error transferring "
                              u"http://127.0.0.1:" +
                                  U16(std::to_string(server.port())) +
                                  u"/plant/PutRefused - server replied: Bad Request -- {\"error\":\"bad_request\"}",
                              2));
}

// A refused revision request (nobody listens) is made again until the
// server is up; nothing is counted until the PUT.
TEST_F(CouchDbDeliveryTest, RefusedRevisionRequestWaitsForTheServer)
{
    RecordingServer server;
    ASSERT_TRUE(server.start()) << server.error();
    const uint16_t port = server.port();
    server.stop();
    CouchConnection connection;
    connection.address = addressOf(port);
    const uintptr_t key = addTask(connection.text(), requestLine(u"A1", u"plant", u"doc", u"PUT", kNumberPayload));
    fire(key, 3);
    // Let several refused attempts pass.
    ASSERT_TRUE(testsupport::waitUntil([&] {
        return traceCount(u"CouchDBRequestWorker: processPutCommandSlot [") >= 3;
    }));
    EXPECT_EQ(counters(), (Counters{0, 0, 0, 0}));
    EXPECT_EQ(count(item.connectionTotalPending, connectionNode()), 1);
    server.queueAnswers({headWithEtag("\"5-e\""), reply(201)});
    ASSERT_TRUE(server.start(port)) << server.error();
    EXPECT_TRUE(settlesAt({1, 0, 0, 0})) << counters();
    const std::vector<RecordedRequest> puts = withMethod(server, "PUT");
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0].body, "{\"_rev\": \"5-e\",\"v\":3}");
    EXPECT_EQ(traceCount(u"CouchDBRequestWorker: HEAD operation timed out!"), 0u);
}

// A POST of a CouchDB connection goes without a revision request.
TEST_F(CouchDbDeliveryTest, PostGoesWithoutRevisionRequest)
{
    RecordingServer server;
    ASSERT_TRUE(server.start()) << server.error();
    CouchConnection connection;
    connection.address = addressOf(server.port());
    const uintptr_t key = addTask(connection.text(), requestLine(u"A1", u"plant", u"", u"POST", kNumberPayload));
    fire(key, 8);
    EXPECT_TRUE(settlesAt({1, 0, 0, 0})) << counters();
    const std::vector<RecordedRequest> arrived = server.requests();
    ASSERT_EQ(arrived.size(), 1u);
    EXPECT_EQ(arrived[0].method, "POST");
    EXPECT_EQ(arrived[0].target, "/plant/");
    EXPECT_EQ(arrived[0].body, "{\"v\":8}");
}

// HTTPS with the server's certificate pinned in the NoSQL list: the revision
// request and the PUT both go over TLS.
TEST_F(CouchDbDeliveryTest, HttpsWithThePinnedCertificate)
{
    const TestCertificates& certificates = TestCertificates::get();
    ASSERT_TRUE(certificates.ok()) << certificates.error;
    const fs::path trusted = ProcessSettings::instanceFolder() / "trusted";
    fs::create_directories(trusted);
    fs::create_directories(ProcessSettings::instanceFolder() / "rejected");
    fs::copy_file(certificates.otherHost.certificateDer, trusted / "server.der", fs::copy_options::overwrite_existing);
    host.setCertificateSettings(u"NoSQL", {u"", u"/trusted", u"", u"", u"/rejected"});
    plugin.terminate();
    ASSERT_EQ(plugin.initialize(host.callbacks()), OCT_S_OK);

    RecordingServer server(TlsSettings{certificates.otherHost.certificatePem, certificates.otherHost.keyPem, ""});
    ASSERT_TRUE(server.start()) << server.error();
    server.setDefaultAnswer(headWithEtag("\"7-g\""));
    CouchConnection connection;
    connection.protocol = u"HTTPS";
    connection.address = addressOf(server.port());
    const uintptr_t key = addTask(connection.text(), requestLine(u"A1", u"plant", u"doc", u"PUT", kNumberPayload));
    fire(key, 2);
    EXPECT_TRUE(settlesAt({1, 0, 0, 0})) << counters();
    const std::vector<RecordedRequest> heads = withMethod(server, "HEAD");
    const std::vector<RecordedRequest> puts = withMethod(server, "PUT");
    ASSERT_EQ(heads.size(), 1u);
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_TRUE(heads[0].tls);
    EXPECT_TRUE(puts[0].tls);
    EXPECT_EQ(puts[0].body, "{\"_rev\": \"7-g\",\"v\":2}");
}

// With a NoSQL proxy both the revision request and the PUT go through it.
TEST_F(CouchDbDeliveryTest, RevisionRequestGoesThroughTheProxy)
{
    TinyProxy proxy;
    ASSERT_TRUE(proxy.start()) << proxy.error();
    RecordingServer server;
    ASSERT_TRUE(server.start()) << server.error();
    server.queueAnswers({headWithEtag("\"4-d\""), reply(201)});
    CouchConnection connection;
    connection.address = addressOf(server.port());
    const std::u16string proxyLine =
        line({u"NOSQL_PROXY", u"HttpProxy", u"127.0.0.1", U16(std::to_string(proxy.port())), u"None"});
    const uintptr_t key =
        addTask(proxyLine + connection.text(), requestLine(u"A1", u"plant", u"doc", u"PUT", kNumberPayload));
    fire(key, 6);
    EXPECT_TRUE(settlesAt({1, 0, 0, 0})) << counters();
    const std::vector<RecordedRequest> arrived = server.requests();
    ASSERT_EQ(arrived.size(), 2u);
    for (const RecordedRequest& request : arrived)
        EXPECT_NE(request.header("Via").find("tinyproxy"), std::string::npos) << request.method;
    EXPECT_EQ(arrived[1].body, "{\"_rev\": \"4-d\",\"v\":6}");
    EXPECT_GE(proxy.handledCount(), 2u);
}

// A revision request still waiting at shutdown ends there: no PUT follows.
TEST_F(CouchDbDeliveryTest, ShutdownEndsAWaitingRevisionRequest)
{
    RecordingServer server;
    ASSERT_TRUE(server.start()) << server.error();
    server.setDefaultAnswer(answerOf(Answer::Mode::Hold));
    CouchConnection connection;
    connection.address = addressOf(server.port());
    connection.timeoutSeconds = 60;
    const uintptr_t key = addTask(connection.text(), requestLine(u"A1", u"plant", u"doc", u"PUT", kNumberPayload));
    fire(key, 1);
    ASSERT_TRUE(server.waitForRequests(1));
    host.clearTraces();
    ASSERT_EQ(plugin.terminate(), OCT_S_OK);
    m_initialized = false;
    EXPECT_TRUE(host.hasTrace(u"CouchDBRequestWorker: HEAD action canceled! Shutting down.", 3));
    EXPECT_TRUE(host.hasTrace(u"CouchDBRequestWorker: destructed!", 3));
    EXPECT_TRUE(withMethod(server, "PUT").empty());
}

} // namespace
