// MongoDB delivery end to end: a host (the host library) loads the plug-in,
// adds a task whose MongoDB connections point at the project's MongoDB test
// server on loopback, fires triggers and compares what the server stored
// with what was fired, and the system items with what happened. The plug-in
// talks to the server through the real C driver.
#include "host/PasswordCipher.h"
#include "tests/config/ConfigLines.h"
#include "tests/delivery/DeliveryFixture.h"
#include "tests/support/MongoTestServer.h"
#include "tests/support/TestCertificates.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using configtest::line;
using deliverytest::Counters;
using deliverytest::DeliveryFixture;
using deliverytest::intValue;
using deliverytest::kNoSqlItems;
using deliverytest::kTank;
using deliverytest::ProcessSettings;
using deliverytest::ServerCertificate;
using deliverytest::U16;
using octhost::HostValue;
using testsupport::MongoFailure;
using testsupport::MongoServerOptions;
using testsupport::MongoTestServer;
using testsupport::TestCertificates;

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// A MongoDB connection line, field by field.
struct MongoConnection {
    // Ties the connection to its actions: documentLine uses the same m1 by default, and the
    // store-and-forward file is named after it (m1.bin).
    std::u16string taskId = u"m1";
    // Has to match the name given to the fixture's constructor; the expected traces quote it as
    // well.
    std::u16string name = u"Mongo1";
    bool tls = false;
    std::u16string address;
    // A list, because the number of fields depends on the kind: Anonymous is one field,
    // UsernameAndPassword is followed by the user and the enciphered password.
    std::vector<std::u16string> authentication = {u"Anonymous"};
    uint32_t timeoutSeconds = 2;
    bool storeAndForward = false;
    // The tests that store requests replace this with a temporary folder and a trailing slash.
    std::u16string folder = u"saf";
    uint32_t maxMiB = 1;
    uint32_t maxStored = 1000;
    bool rollOver = false;
    bool checkDisabled = false;
    uint32_t checkInterval = 0;

    // Builds the line by position, so a field added or moved here shifts every later one. The
    // closing newline lets callers put a processing line in front or append a second connection.
    std::u16string text() const
    {
        std::vector<std::u16string> fields = {u"NOSQL", taskId, name, u"Active", u"MongoDB",
                                              tls ? u"MONGODB_SSL" : u"MONGODB", address};
        // The authentication fields sit between the address and the time-out, and push the rest
        // along by as many fields as they take.
        fields.insert(fields.end(), authentication.begin(), authentication.end());
        for (const std::u16string& field :
             {U16(std::to_string(timeoutSeconds)), std::u16string(storeAndForward ? u"Active" : u"Inactive"), folder,
              U16(std::to_string(maxMiB)), U16(std::to_string(maxStored)), std::u16string(rollOver ? u"On" : u"Off"),
              std::u16string(u"FALSE"), std::u16string(u"1"), std::u16string(u"utc"), std::u16string(),
              std::u16string(checkDisabled ? u"TRUE" : u"FALSE"), U16(std::to_string(checkInterval))})
            fields.push_back(field);
        std::u16string text;
        // The tab depends on whether the text so far is empty, not on the field. The first field
        // is NOSQL, so an empty field further on, such as the one after utc, still gets its tab
        // and keeps its position.
        for (const std::u16string& field : fields)
            text += (text.empty() ? u"" : u"\t") + field;
        return text + u"\n";
    }
};

// The placeholder of the value of item Label (a text); kTank's is a number.
constexpr char16_t kLabel[] = u"#%-ItemValue%Label-%#";

// A document action of connection m1 into plant.values.
std::u16string documentLine(const std::u16string& document, const std::u16string& action = u"A1",
                            const std::u16string& taskId = u"m1", const std::u16string& collection = u"values")
{
    // The database is always plant. Tests that need to tell two actions apart change the action
    // id, the connection or the collection.
    return line({u"NOSQL_REQ", u"Default", taskId, action, u"Active", u"plant", collection, document});
}

// The default document: the number in quotes (it arrives unquoted) and
// the label.
std::u16string numberDocument()
{
    // With 5 as the value the template {"n": "<placeholder>"} is expected to arrive as {"n": 5},
    // which numbersOf can read.
    return u"{\"n\": \"" + std::u16string(kTank) + u"\"}";
}

// A stored document as a JSON object.
QJsonObject objectOf(const std::string& json)
{
    // Text that is not valid JSON gives an empty object here, so a broken document shows up as
    // missing values and not as a crash.
    return QJsonDocument::fromJson(QByteArray::fromStdString(json)).object();
}

// The numbers "n" of the stored documents, in order.
std::vector<int> numbersOf(const std::vector<std::string>& documents)
{
    std::vector<int> numbers;
    // A document without "n", or with "n" stored as a text, yields -1. The tests fire positive
    // numbers when they use this, so -1 makes the comparison fail instead of passing for a real
    // value.
    for (const std::string& document : documents)
        numbers.push_back(objectOf(document).value(QStringLiteral("n")).toInt(-1));
    return numbers;
}

// Both ends are included: range(1, 3) gives 1, 2, 3. A first number above the last gives an empty
// list.
std::vector<int> range(int first, int last)
{
    std::vector<int> numbers;
    for (int n = first; n <= last; ++n)
        numbers.push_back(n);
    return numbers;
}

// Adds the MongoDB address to the delivery fixture. Each test starts its own server, adds a task
// that points at it, fires, and then waits for the counters and the stored documents, since
// delivery runs in the background.
class MongoDbDeliveryTest : public DeliveryFixture {
protected:
    MongoDbDeliveryTest() : DeliveryFixture(kNoSqlItems, u"Mongo1") {}

    // The address field of a connection to the server.
    static std::u16string addressOf(const MongoTestServer& server)
    {
        // Several tests call this after stop(), so they rely on port() still reporting the last
        // port used.
        return U16("127.0.0.1:" + std::to_string(server.port()));
    }
};

// --- What arrives --------------------------------------------------------------------

TEST_F(MongoDbDeliveryTest, DocumentsArriveWithNumbersUnquotedAndTextsEscaped)
{
    MongoTestServer server;
    ASSERT_TRUE(server.start()) << server.error();
    MongoConnection connection;
    connection.address = addressOf(server);
    const std::u16string document =
        u"{\"n\": \"" + std::u16string(kTank) + u"\", \"label\": \"" + std::u16string(kLabel) + u"\"}";
    // The task is added once, and its key then serves for every trigger; only the item values
    // change between the cases.
    const uintptr_t key = addTask(connection.text(), documentLine(document));

    struct Case {
        int32_t number;
        std::u16string label;
    };
    // Each text holds something JSON has to escape or encode: quotes, backslashes, both together,
    // characters outside ASCII, line breaks, and control characters with no short escape of their
    // own.
    const std::vector<Case> cases = {
        {1, u"plain"},
        {-25, u"say \"hi\""},
        {300, u"C:\\data\\new"},
        {7, u"both \\\" at once"},
        {8, u"Grüße €"},
        {9, u"line one\nline two\ttabbed"},
        {10, u"bell \u0007 and unit separator \u001f"},
    };
    for (const Case& c : cases) {
        HostValue label;
        label.itemId = u"Label";
        label.value.vt = OCT_VT_BSTR;
        // The test owns this string and frees it right after setItemValues, before the trigger
        // fires. The host therefore has to have taken what it needs by then.
        label.value.u.bstrVal = OctBstrAlloc(c.label.c_str());
        host.setItemValues(kLabel, {label});
        OctBstrFree(label.value.u.bstrVal);
        fire(key, c.number);
    }
    // This has to stop the test on failure, because the comparison below pairs stored documents
    // with cases by index.
    ASSERT_TRUE(server.waitForDocuments("plant", "values", cases.size())) << server.documentCount("plant", "values");
    // The counters read sent, failed, timed out, dropped. Seven cases make {7, 0, 0, 0}: one
    // attempt each and nothing lost.
    EXPECT_TRUE(settlesAt({static_cast<int64_t>(cases.size()), 0, 0, 0}));
    const std::vector<std::string> stored = server.documents("plant", "values");
    ASSERT_EQ(stored.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(stored[i]);
        const QJsonObject object = objectOf(stored[i]);
        // Checked apart from the value, because a number left in its quotes would arrive as a JSON
        // string, and that is what the unquoting rule has to prevent.
        EXPECT_TRUE(object.value(QStringLiteral("n")).isDouble()) << "the number arrives as a number";
        EXPECT_EQ(object.value(QStringLiteral("n")).toInt(), cases[i].number);
        // Parsing undoes the escapes, so the comparison is with the text as it was set and not
        // with its escaped form.
        EXPECT_EQ(object.value(QStringLiteral("label")).toString(), QString::fromStdU16String(cases[i].label));
    }
    // The action items of a MongoDB action.
    EXPECT_EQ(itemText(item.actionRequestType, actionNode()), u"N/A");
    // The payload format is fixed for this kind of action; documentLine sets none.
    EXPECT_EQ(itemText(item.actionPayloadFormat, actionNode()), u"bson");
    EXPECT_TRUE(host.hasTrace(u"MongoDBTriggerAction - executing action: {\"n\": 1, \"label\": \"plain\"}", 2));
}

TEST_F(MongoDbDeliveryTest, StartPingsAdminAndTheActionsDatabaseWithTheApplicationName)
{
    MongoTestServer server;
    ASSERT_TRUE(server.start()) << server.error();
    MongoConnection connection;
    connection.address = addressOf(server);
    // No trigger is fired in this test, so the pings and the handshake checked below come from
    // adding the task alone.
    addTask(connection.text(), documentLine(numberDocument()));
    // The connection line holds the bare address. The traces show it with the scheme in front, as
    // the driver gets it.
    const std::u16string uri = u"mongodb://" + addressOf(server);
    EXPECT_TRUE(host.hasTrace(u"Successfully pinged MongoDB database \"admin\" on \"" + uri + u"\".", 2));
    EXPECT_TRUE(host.hasTrace(u"Successfully pinged MongoDB database \"plant\" on \"" + uri + u"\".", 2));
    EXPECT_TRUE(hasTraceStartingWith(u"\tServer response ("));
    // The name may be in any command the server recorded, so all of them are searched instead of
    // relying on a position.
    bool named = false;
    for (const testsupport::MongoCommand& command : server.commands()) {
        if (command.json.find("Halvern Tessaro Gateway - FrameTests") != std::string::npos)
            named = true;
    }
    EXPECT_TRUE(named) << "the handshake carries the application name";
}

TEST_F(MongoDbDeliveryTest, PingOfAnUnreachableServerIsTracedAndTheActionStaysUsable)
{
    MongoTestServer server;
    ASSERT_TRUE(server.start()) << server.error();
    const std::u16string address = addressOf(server);
    // Starting and stopping the server first yields a port where nothing listens any more, and one
    // the server can be started on again later.
    server.stop();
    MongoConnection connection;
    connection.address = address;
    // One second keeps the failing ping, which runs while the task is added, from holding up the
    // test.
    connection.timeoutSeconds = 1;
    const uintptr_t key = addTask(connection.text(), documentLine(numberDocument()));
    // The text ends before the error code, so the test does not depend on which error the driver
    // reports for a refused connection.
    EXPECT_TRUE(hasTraceStartingWith(u"Failed to ping MongoDB database \"admin\" on \"mongodb://" + address +
                                     u"\": E "));
    // The port has to be the same one, because the task's address was fixed when it was added.
    ASSERT_TRUE(server.start(server.port())) << server.error();
    fire(key, 3);
    ASSERT_TRUE(server.waitForDocuments("plant", "values", 1));
    // Exactly one attempt is counted: the failed ping is not counted as a request, and the
    // connection needed no new configuration to recover.
    EXPECT_TRUE(settlesAt({1, 0, 0, 0}));
}

TEST_F(MongoDbDeliveryTest, UserAndPasswordAuthenticateAndAWrongPasswordIsRetriedNotLost)
{
    MongoServerOptions options;
    options.username = "operator";
    // The characters @, :, / and % have a meaning inside a MongoDB URI, so this password only
    // works if it reaches the driver without being read as part of the address.
    options.password = "p@ss:w/rd%";
    MongoTestServer server(options);
    ASSERT_TRUE(server.start()) << server.error();
    MongoConnection good;
    good.address = addressOf(server);
    good.authentication = {u"UsernameAndPassword", u"operator", U16(octhost::EncipherPassword("p@ss:w/rd%"))};
    // Copying keeps server and user equal, so the password is the only thing that can make the
    // second connection fail. Task id and name must differ for both lines to exist side by side.
    MongoConnection wrong = good;
    wrong.taskId = u"m2";
    wrong.name = u"Mongo2";
    wrong.authentication = {u"UsernameAndPassword", u"operator", U16(octhost::EncipherPassword("other"))};
    // Both actions hang on the same trigger, so one fire makes one request for each connection.
    // The separate collections show which of the two got through.
    const uintptr_t key = addTask(good.text() + wrong.text(),
                                  documentLine(numberDocument()) + documentLine(numberDocument(), u"B1", u"m2", u"other"));
    fire(key, 5);
    ASSERT_TRUE(server.waitForDocuments("plant", "values", 1));
    EXPECT_TRUE(settlesAt({1, 0, 0, 0})) << counters();
    EXPECT_GE(server.authenticationCount(), 1u);
    // The refused login is retried (paced) and the request stays held.
    EXPECT_TRUE(testsupport::waitUntil([&] { return server.failedAuthenticationCount() >= 2; }));
    // Taken together, nothing stored, one request pending and none dropped mean that the refused
    // request is still held, neither delivered nor lost.
    EXPECT_EQ(server.documentCount("plant", "other"), 0u);
    EXPECT_EQ(count(item.connectionTotalPending, connectionNode(u"Mongo2")), 1);
    EXPECT_EQ(count(item.actionDropped, actionNode(u"B1", u"Mongo2")), 0);
}

// --- The error rules -----------------------------------------------------------------

TEST_F(MongoDbDeliveryTest, FailuresEndAsTheErrorRulesSay)
{
    struct Case {
        const char* name;
        MongoFailure failure;
        Counters expected;
        // Can be larger than one for a single request, because some failures are reported after
        // the server has stored the document and the retry then stores it again.
        size_t stored; // documents the server holds in the end
        const char16_t* trace;
    };
    // Sets kind and code and leaves every other member of MongoFailure at its default.
    const auto failure = [](MongoFailure::Kind kind, int code) {
        MongoFailure f;
        f.kind = kind;
        f.code = code;
        return f;
    };
    // Sent counts attempts, not requests. An aborted request is one attempt that is also failed
    // and dropped, {1, 1, 0, 1}. A retried one is two attempts with nothing failed or dropped, {2,
    // 0, 0, 0}, and a write-concern time-out adds one to timed out. In the traces E is followed by
    // the error code and D by its domain.
    const std::vector<Case> cases = {
        // A duplicate key ends the request: failed and dropped.
        {"DuplicateKey", failure(MongoFailure::Kind::WriteError, 11000), {1, 1, 0, 1}, 0,
         u"MongoDbRequestWorker: Request execution failed (and aborted), for connection \"Mongo1\", action \"A1\": E 11000"},
        // A write-concern failure is retried and counted timed out; the
        // server had stored the document of the first attempt as well.
        {"WriteConcernTimeout", failure(MongoFailure::Kind::WriteConcernError, 64), {2, 0, 1, 0}, 2,
         u"MongoDbRequestWorker: Request execution failed (will be retried), for connection \"Mongo1\", action \"A1\": E 64, D 16"},
        // Another write-concern error aborts.
        {"WriteConcernOther", failure(MongoFailure::Kind::WriteConcernError, 100), {1, 1, 0, 1}, 1,
         u"MongoDbRequestWorker: Request execution failed (and aborted), for connection \"Mongo1\", action \"A1\": E 100, D 16"},
        // A command error of the server aborts.
        {"CommandError", failure(MongoFailure::Kind::CommandError, 2), {1, 1, 0, 1}, 0,
         u"MongoDbRequestWorker: Request execution failed (and aborted), for connection \"Mongo1\", action \"A1\": E 2, D 17"},
        // A database or collection name the server refuses.
        {"InvalidNamespace", failure(MongoFailure::Kind::CommandError, 73), {1, 1, 0, 1}, 0,
         u"MongoDbRequestWorker: Request execution failed (and aborted), for connection \"Mongo1\", action \"A1\": E 73, D 17"},
        // A command error that reports a write-concern time-out (64) is
        // retried like one.
        {"CommandErrorWriteConcernTimeout", failure(MongoFailure::Kind::CommandError, 64), {2, 0, 1, 0}, 1,
         u"MongoDbRequestWorker: Request execution failed (will be retried), for connection \"Mongo1\", action \"A1\": E 64, D 17"},
        // A connection that drops in the middle of the reply is retried;
        // the document had been stored before the reply broke.
        {"ClosedMidReply", failure(MongoFailure::Kind::CloseMidReply, 0), {2, 0, 0, 0}, 2,
         u"MongoDbRequestWorker: Request execution failed (will be retried), for connection \"Mongo1\", action \"A1\": E "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from nothing: the plug-in is shut down, the host's traces are cleared
        // and the task records are emptied. Otherwise a trace or a count of an earlier case could
        // satisfy the checks of this one.
        terminate();
        host.reset();
        m_records = octhost::TaskRecords();
        ASSERT_EQ(plugin.initialize(host.callbacks()), OCT_S_OK);
        // The plug-in is initialised directly here and not through a helper of the fixture, so the
        // fixture's flag is set by hand.
        m_initialized = true;

        MongoTestServer server;
        ASSERT_TRUE(server.start()) << server.error();
        // Scripted before the task is added, so it is in place for the first insert. The start-up
        // pings do not use it up, or the expected counts would not come out.
        server.scriptFailure(c.failure);
        MongoConnection connection;
        connection.address = addressOf(server);
        const uintptr_t key = addTask(connection.text(), documentLine(numberDocument()));
        fire(key, 1);
        EXPECT_TRUE(settlesAt(c.expected)) << counters();
        EXPECT_TRUE(hasTraceStartingWith(c.trace));
        // The next request goes through.
        fire(key, 2);
        // For WriteConcernTimeout this waits for 2 + 1 = 3 documents: two from the retried request
        // and one from this one.
        EXPECT_TRUE(server.waitForDocuments("plant", "values", c.stored + 1));
        // The second request adds one successful attempt and nothing else: {2, 0, 1, 0} becomes
        // {3, 0, 1, 0}. A failure must not leave the connection unable to deliver.
        EXPECT_TRUE(settlesAt({c.expected.sent + 1, c.expected.failed, c.expected.timedOut, c.expected.dropped}))
            << counters();
        // Checked again after the counters have settled, so a surplus attempt that stored another
        // document would show.
        EXPECT_EQ(server.documentCount("plant", "values"), c.stored + 1);
    }
}

TEST_F(MongoDbDeliveryTest, ADocumentTheDriverCannotReadIsAbortedNotRetried)
{
    MongoTestServer server;
    ASSERT_TRUE(server.start()) << server.error();
    MongoConnection connection;
    connection.address = addressOf(server);
    // The value lands outside any quotes: a text makes the document no JSON.
    const uintptr_t key = addTask(connection.text(), documentLine(u"{\"label\": " + std::u16string(kLabel) + u"}"));
    // Filling in this text gives {"label": not json}, which no JSON parser accepts.
    HostValue label;
    label.itemId = u"Label";
    label.value.vt = OCT_VT_BSTR;
    label.value.u.bstrVal = OctBstrAlloc(u"not json");
    host.setItemValues(kLabel, {label});
    OctBstrFree(label.value.u.bstrVal);
    // Fired directly because fire() takes a number for the tank item, and this template holds only
    // the label.
    EXPECT_EQ(plugin.fireTrigger(m_records.taskIndex, key, nullptr), OCT_S_OK);
    // The attempt counts as sent although nothing reached the server. It is aborted at once, since
    // the same text would fail again on every retry.
    EXPECT_TRUE(settlesAt({1, 1, 0, 1})) << counters();
    EXPECT_TRUE(hasTraceStartingWith(
        u"MongoDbRequestWorker: Request execution failed (and aborted), for connection \"Mongo1\", action \"A1\": E "));
    EXPECT_EQ(server.documentCount("plant", "values"), 0u);
    // No insert command arrived at all, so the document was refused on the plug-in's side and not
    // by the server.
    EXPECT_EQ(server.commandCount("insert"), 0u);
}

// --- Servers that are not there --------------------------------------------------------

TEST_F(MongoDbDeliveryTest, RefusedConnectionIsRetriedPacedUntilTheServerComes)
{
    MongoTestServer server;
    ASSERT_TRUE(server.start()) << server.error();
    const uint16_t port = server.port();
    server.stop();
    MongoConnection connection;
    connection.address = addressOf(server);
    const uintptr_t key = addTask(connection.text(), documentLine(numberDocument()));
    fire(key, 7);
    // Attempts go on, paced: 50 ms doubling up to 200 ms gives about ten
    // in two seconds; an unpaced loop would make thousands.
    ASSERT_TRUE(testsupport::waitUntil([&] { return counters().sent >= 3; }));
    // The window opens after three attempts, when the first short delays are over and the pace is
    // close to its limit of 200 ms.
    const auto start = std::chrono::steady_clock::now();
    const int64_t before = counters().sent;
    std::this_thread::sleep_for(milliseconds(2000)); // a window to count attempts in, not a wait for an outcome
    const int64_t attempts = counters().sent - before;
    // The real length of the window is measured, because a busy machine may sleep longer than
    // asked and would then rightly see more attempts.
    const auto elapsed = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start).count();
    // For 2000 ms this allows 2000 / 150 + 3 = 16 attempts, above the ten or so expected and far
    // below what a loop without pauses would make.
    EXPECT_LE(attempts, elapsed / 150 + 3) << attempts << " attempts in " << elapsed << " ms";
    // The lower bound catches the opposite fault, a worker that stops trying.
    EXPECT_GE(attempts, 2);
    EXPECT_EQ(count(item.connectionTotalPending, connectionNode()), 1);
    // However many attempts are refused, the request is not counted as failed while it is still
    // being retried.
    EXPECT_EQ(counters().failed, 0);
    EXPECT_TRUE(hasTraceStartingWith(
        u"MongoDbRequestWorker: Request execution failed (will be retried), for connection \"Mongo1\", action \"A1\": E "));

    ASSERT_TRUE(server.start(port)) << server.error();
    ASSERT_TRUE(server.waitForDocuments("plant", "values", 1, milliseconds(20000)));
    // The attempt that stored the document is counted once the driver's
    // call has returned, which may be after the server stored it.
    ASSERT_TRUE(testsupport::waitUntil([&] { return count(item.connectionTotalPending, connectionNode()) == 0; },
                                       milliseconds(20000)));
    // The number of attempts depends on timing, so it is read once nothing is pending and then
    // only has to stay the same, with no failure, time-out or drop beside it.
    const int64_t sent = counters().sent;
    EXPECT_TRUE(settlesAt({sent, 0, 0, 0})) << counters();
    // Many attempts, one document: the refused ones stored nothing.
    EXPECT_EQ(numbersOf(server.documents("plant", "values")), std::vector<int>{7});
}

TEST_F(MongoDbDeliveryTest, StoreAndForwardWhileTheServerIsDownDeliversEverythingOnceInOrder)
{
    MongoTestServer server;
    ASSERT_TRUE(server.start()) << server.error();
    const uint16_t port = server.port();
    server.stop();
    testsupport::TempDir saf;
    MongoConnection connection;
    connection.address = addressOf(server);
    connection.storeAndForward = true;
    connection.folder = U16(saf.path() + "/");
    // The processing line limits the queue to 5 requests, so the other 35 of the 40 have to go to
    // the file.
    const uintptr_t key =
        addTask(line({u"NOSQL_REQ_PROC", u"5", u"Parallel"}) + connection.text(), documentLine(numberDocument()));
    constexpr int kFired = 40;
    for (int n = 1; n <= kFired; ++n)
        fire(key, n);
    // Waits until all requests are accounted for; the split between queue and file is only
    // meaningful after that.
    EXPECT_TRUE(testsupport::waitUntil([&] { return count(item.connectionTotalPending, connectionNode()) == kFired; }))
        << count(item.connectionTotalPending, connectionNode());
    EXPECT_EQ(count(item.connectionQueued, connectionNode()), 5);
    EXPECT_EQ(count(item.connectionStored, connectionNode()), kFired - 5);
    EXPECT_EQ(count(item.pluginPendingRequests, u"_System"), kFired);
    EXPECT_EQ(counters().dropped, 0);
    EXPECT_TRUE(fs::exists(fs::path(saf.path()) / "m1.bin"));

    // Nothing new is fired: the stored requests come back by themselves.
    ASSERT_TRUE(server.start(port)) << server.error();
    // The limit is generous because the worker first has to come out of its retry pause and then
    // insert forty documents.
    ASSERT_TRUE(server.waitForDocuments("plant", "values", kFired, milliseconds(30000)))
        << server.documentCount("plant", "values");
    EXPECT_TRUE(testsupport::waitUntil([&] { return count(item.connectionTotalPending, connectionNode()) == 0; }));
    // Comparing the whole list checks three things at once: nothing is missing, nothing arrives
    // twice, and the order is that of firing, even with Parallel set.
    EXPECT_EQ(numbersOf(server.documents("plant", "values")), range(1, kFired));
    EXPECT_EQ(counters().failed, 0);
    EXPECT_EQ(counters().dropped, 0);
    EXPECT_EQ(count(item.pluginPendingRequests, u"_System"), 0);
    EXPECT_EQ(count(item.pluginPendingReplies, u"_System"), 0);
}

// Roll-over: a full file hands its oldest records back, and as many queued
// requests that never started make room for them (dropped, counted). What
// arrives is in order, and arrived plus dropped is what was fired.
TEST_F(MongoDbDeliveryTest, StoreAndForwardRollOverKeepsTheNewestAndCountsWhatItDrops)
{
    MongoTestServer server;
    ASSERT_TRUE(server.start()) << server.error();
    const uint16_t port = server.port();
    server.stop();
    testsupport::TempDir saf;
    MongoConnection connection;
    connection.address = addressOf(server);
    connection.storeAndForward = true;
    connection.folder = U16(saf.path() + "/");
    // Together with the queue of 5 this is far too little room for 40 requests, so the roll-over
    // has to happen.
    connection.maxStored = 10;
    connection.rollOver = true;
    const uintptr_t key =
        addTask(line({u"NOSQL_REQ_PROC", u"5", u"Parallel"}) + connection.text(), documentLine(numberDocument()));
    constexpr int kFired = 40;
    for (int n = 1; n <= kFired; ++n)
        fire(key, n);
    // A request that has not been delivered is either dropped or still pending, so with the server
    // down the two must add up to the number fired. The wait ends when every request has reached
    // one of these states.
    const auto accounted = [&] { return counters().dropped + count(item.connectionTotalPending, connectionNode()); };
    EXPECT_TRUE(testsupport::waitUntil([&] { return accounted() == kFired; })) << counters() << " " << accounted();
    // Rolling over replaces records instead of emptying the file, so it stays full at its limit of
    // 10.
    EXPECT_EQ(count(item.connectionStored, connectionNode()), 10);
    // The test leaves the exact number open and checks the balance below instead.
    EXPECT_GT(counters().dropped, 0);

    ASSERT_TRUE(server.start(port)) << server.error();
    EXPECT_TRUE(testsupport::waitUntil([&] { return count(item.connectionTotalPending, connectionNode()) == 0; },
                                       milliseconds(30000)));
    const std::vector<int> arrived = numbersOf(server.documents("plant", "values"));
    // Nothing may vanish without being counted: if 25 were dropped, exactly 15 would have to
    // arrive.
    EXPECT_EQ(static_cast<int64_t>(arrived.size()) + counters().dropped, kFired) << counters();
    // Sorted order alone would let equal neighbours pass, so the next check looks for them. In a
    // sorted list, comparing neighbours is enough to find every duplicate.
    EXPECT_TRUE(std::is_sorted(arrived.begin(), arrived.end()));
    EXPECT_EQ(std::adjacent_find(arrived.begin(), arrived.end()), arrived.end()) << "each arrives once";
    // Has to stop the test on failure, because back() on an empty list is undefined.
    ASSERT_FALSE(arrived.empty());
    EXPECT_EQ(arrived.back(), kFired) << "the newest are kept";
    EXPECT_EQ(counters().failed, 0);
}

TEST_F(MongoDbDeliveryTest, AFullQueueWithoutStoreAndForwardDropsAndCounts)
{
    MongoTestServer server;
    ASSERT_TRUE(server.start()) << server.error();
    const uint16_t port = server.port();
    server.stop();
    MongoConnection connection;
    connection.address = addressOf(server);
    // The queue holds 3 requests and there is no file behind it, so of the ten fired seven have
    // nowhere to go.
    const uintptr_t key =
        addTask(line({u"NOSQL_REQ_PROC", u"3", u"Sequential"}) + connection.text(), documentLine(numberDocument()));
    for (int n = 1; n <= 10; ++n)
        fire(key, n);
    EXPECT_TRUE(testsupport::waitUntil([&] { return counters().dropped == 7; })) << counters();
    EXPECT_EQ(count(item.connectionTotalPending, connectionNode()), 3);
    ASSERT_TRUE(server.start(port)) << server.error();
    ASSERT_TRUE(server.waitForDocuments("plant", "values", 3, milliseconds(20000)));
    EXPECT_TRUE(testsupport::waitUntil([&] { return count(item.connectionTotalPending, connectionNode()) == 0; }));
    // Without roll-over the oldest are kept: the first three fill the queue and the later ones are
    // turned away, the reverse of the roll-over test.
    EXPECT_EQ(numbersOf(server.documents("plant", "values")), range(1, 3));
}

TEST_F(MongoDbDeliveryTest, AServerThatNeverAnswersEndsByTheSocketTimeOutAndIsRetried)
{
    MongoTestServer server;
    ASSERT_TRUE(server.start()) << server.error();
    MongoFailure hold;
    hold.kind = MongoFailure::Kind::Hold;
    // The first insert gets no answer. The attempt after it is served normally, which is how the
    // document arrives in the end.
    server.scriptFailure(hold);
    MongoConnection connection;
    connection.address = addressOf(server);
    const uintptr_t key = addTask(connection.text(), documentLine(numberDocument()));
    const auto start = std::chrono::steady_clock::now();
    fire(key, 1);
    // Must be longer than the driver's 30 s socket time-out plus the retry, or the test would give
    // up before the behaviour it checks.
    ASSERT_TRUE(server.waitForDocuments("plant", "values", 1, milliseconds(60000)));
    const auto elapsed =
        std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start).count();
    // One second below the 30 s leaves room for timer differences. A much shorter time would mean
    // that the insert was not really held.
    EXPECT_GE(elapsed, 29000) << "the held insert ended by the driver's socket time-out (30 s)";
    // Two attempts, the held one and its retry. The timed-out counter stays at 0: it counts
    // write-concern time-outs, not socket time-outs.
    EXPECT_TRUE(settlesAt({2, 0, 0, 0})) << counters();
    EXPECT_TRUE(hasTraceStartingWith(
        u"MongoDbRequestWorker: Request execution failed (will be retried), for connection \"Mongo1\", action \"A1\": E "));
}

TEST_F(MongoDbDeliveryTest, ShutdownWithInsertsRunningEndsAndReleasesEverything)
{
    MongoTestServer server;
    ASSERT_TRUE(server.start()) << server.error();
    MongoFailure hold;
    hold.kind = MongoFailure::Kind::Hold;
    hold.times = -1;
    server.scriptFailure(hold);
    testsupport::TempDir saf;
    MongoConnection connection;
    connection.address = addressOf(server);
    connection.storeAndForward = true;
    connection.folder = U16(saf.path() + "/");
    // Two actions on one trigger turn the 20 fires into 40 requests, far more than the queue of 4,
    // so the shutdown meets queued and stored requests as well as a running one.
    const uintptr_t key = addTask(line({u"NOSQL_REQ_PROC", u"4", u"Parallel"}) + connection.text(),
                                  documentLine(numberDocument()) + documentLine(numberDocument(), u"A2"));
    for (int n = 1; n <= 20; ++n)
        fire(key, n);
    // Makes sure that an insert really is under way; a shutdown before that would not test the
    // wait. The count is 1 although the connection is set to Parallel.
    ASSERT_TRUE(testsupport::waitUntil([&] { return count(item.pluginPendingReplies, u"_System") == 1; }));
    // The shutdown waits for the running insert; the server going away ends it.
    std::atomic<bool> ended{false};
    // The shutdown blocks until the insert ends, and only stopping the server ends it early. It
    // therefore needs a thread of its own, while this one stops the server.
    std::thread terminator([&] {
        terminate();
        ended = true;
    });
    std::this_thread::sleep_for(milliseconds(200)); // lets the shutdown reach its wait
    server.stop();
    EXPECT_TRUE(testsupport::waitUntil([&] { return ended.load(); }, milliseconds(30000)));
    // The thread uses the fixture and the local flag by reference, so it has to be finished before
    // either goes away. Destroying a thread that was not joined would end the process.
    terminator.join();
    EXPECT_TRUE(host.hasTrace(u"MongoDBRequestWorker: destructed!", 3));
}

// --- TLS -----------------------------------------------------------------------------

TEST_F(MongoDbDeliveryTest, TlsServerCertificateDecidesDelivery)
{
    const TestCertificates& certificates = TestCertificates::get();
    ASSERT_TRUE(certificates.ok()) << certificates.error;
    struct Case {
        const char* name;
        const testsupport::CertificateFiles* serverFiles;
        // What the plug-in has been told about the server's certificate, as opposed to which
        // certificate the server shows.
        ServerCertificate list;
        bool delivered;
        // The counts for one request; the loop fires two and doubles them.
        Counters expected;
    };
    // A pinned certificate is accepted even if it is self-signed. A certificate that is rejected
    // or not listed drops the request before any attempt, so sent stays 0 and dropped becomes 1.
    const std::vector<Case> cases = {
        {"Pinned", &certificates.server, ServerCertificate::Trusted, true, {1, 0, 0, 0}},
        {"PinnedSelfSigned", &certificates.selfSigned, ServerCertificate::Trusted, true, {1, 0, 0, 0}},
        {"Rejected", &certificates.server, ServerCertificate::Rejected, false, {0, 0, 0, 1}},
        {"NotListed", &certificates.server, ServerCertificate::Missing, false, {0, 0, 0, 1}},
        // Unchecked: no probe; the driver accepts any certificate.
        {"UncheckedSelfSigned", &certificates.selfSigned, ServerCertificate::CheckOff, true, {1, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        terminate();
        host.reset();
        // A fatal failure inside the helper would only leave the helper, so the macro is needed to
        // end the test here too.
        ASSERT_NO_FATAL_FAILURE(restartWithCertificates(c.list, c.serverFiles->certificateDer,
                                                        certificates.client.certificateDer, u"NoSQL"));

        MongoServerOptions options;
        // The server needs the certificate and key as PEM files, while the plug-in's lists above
        // are given the same certificate in DER form.
        options.certificateFile = c.serverFiles->certificatePem;
        options.keyFile = c.serverFiles->keyPem;
        MongoTestServer server(options);
        ASSERT_TRUE(server.start()) << server.error();
        MongoConnection connection;
        connection.tls = true;
        connection.address = addressOf(server);
        connection.checkDisabled = c.list == ServerCertificate::CheckOff;
        connection.checkInterval = 60;
        const uintptr_t key = addTask(connection.text(), documentLine(numberDocument()));
        fire(key, 1);
        fire(key, 2);
        // Two requests give {2, 0, 0, 0} for an accepted certificate and {0, 0, 0, 2} for a
        // refused one, so the decision has to hold for the second request too.
        const Counters expected = {c.expected.sent * 2, c.expected.failed * 2, c.expected.timedOut * 2,
                                   c.expected.dropped * 2};
        EXPECT_TRUE(settlesAt(expected)) << counters();
        if (c.delivered) {
            EXPECT_TRUE(server.waitForDocuments("plant", "values", 2));
            EXPECT_EQ(numbersOf(server.documents("plant", "values")), range(1, 2));
        } else {
            EXPECT_EQ(server.documentCount("plant", "values"), 0u);
            // The trace shows the finished document, so the refusal comes after the values were
            // filled in.
            EXPECT_TRUE(host.hasTrace(u"MongoDBTriggerAction - action will not be executed: {\"n\": 1}", 2));
        }
    }
}

TEST_F(MongoDbDeliveryTest, ProbeOfARefusingServerLetsTheRequestThroughToTheRetries)
{
    MongoTestServer server;
    ASSERT_TRUE(server.start()) << server.error();
    const uint16_t port = server.port();
    server.stop();
    // Names the trusted and the rejected folder and leaves the other three settings empty, so no
    // default client certificate is involved.
    host.setCertificateSettings(u"NoSQL", {u"", u"/trusted", u"", u"", u"/rejected"});
    MongoConnection connection;
    connection.tls = true;
    connection.address = addressOf(server);
    const uintptr_t key = addTask(connection.text(), documentLine(numberDocument()));
    fire(key, 1);
    // A probe that cannot connect has seen no certificate and so has no reason to refuse it. The
    // action runs, and the request is left to the ordinary retries.
    EXPECT_TRUE(host.hasTrace(u"MongoDBTriggerAction - executing action: {\"n\": 1}", 2));
    EXPECT_TRUE(testsupport::waitUntil([&] { return counters().sent >= 1; }));
    // The request is still held after its first failed attempt, unlike one with a refused
    // certificate, which would have been dropped.
    EXPECT_EQ(count(item.connectionTotalPending, connectionNode()), 1);
    (void)port;
}

} // namespace
