// The MongoDB connection task, worker and action in-process: the URI the
// connection gives the driver, the application name, the client
// certificate's fallback, the error rules of the worker and its counts for
// connections it does not know, and the JSON rules of documents. Connections
// are built from real configuration lines; the driver is the real one.
#include "actions/MongoDbTriggerAction.h"
#include "delivery/MongoDbRequestWorker.h"
#include "frame/ConnectionManager.h"
#include "host/PasswordCipher.h"
#include "runtime/HGCmnConvert.h"
#include "tasks/MongoDbConfigTask.h"
#include "tests/config/ConfigLines.h"
#include "tests/support/InProcessPlugin.h"
#include "tests/support/TestSupport.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <bson/bson.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using configtest::line;
namespace fs = std::filesystem;

// Reads the bytes as UTF-8, which is what QString::fromStdString does.
std::u16string U16(const std::string& text)
{
    return QString::fromStdString(text).toStdU16String();
}

// A MongoDB connection line m1 with the given protocol, address and
// authentication fields.
std::u16string mongoLine(const std::u16string& protocol, const std::u16string& address,
                         const std::vector<std::u16string>& authentication = {u"Anonymous"},
                         const std::u16string& timeoutSeconds = u"3")
{
    // The fields are placed by position, so the authentication list has to come complete, with
    // every field its kind needs, or the time-out is read from the wrong place.
    std::u16string text = u"NOSQL\tm1\tMongo\tActive\tMongoDB\t" + protocol + u"\t" + address;
    for (const std::u16string& field : authentication)
        text += u"\t" + field;
    // The fields after the time-out stay at plain values: no store-and-forward, no roll-over and
    // the certificate check left on. The two tabs after utc enclose an empty field that must keep
    // its place.
    text += u"\t" + timeoutSeconds + u"\tInactive\tsaf\t1\t1\tOff\tFALSE\t1\tutc\t\tFALSE\t0\n";
    return text;
}

// Gives the tests the connection m1 as its real type, after parse() has built it from a
// configuration line.
class MongoDbTaskTest : public inprocess::PluginTest {
protected:
    // Gives null if m1 does not exist or is another kind of connection, so the tests check the
    // result before they use it.
    MongoDbConfigTask* mongo()
    {
        return dynamic_cast<MongoDbConfigTask*>(connection(u"m1"));
    }
};

// --- The URI ---------------------------------------------------------------------------

TEST(MongoDbUriText, PrefixIsAddedUnlessTheTextBeginsWithItExactly)
{
    struct Case {
        const char16_t* serverUri;
        const char16_t* expected;
    };
    // The prefix is compared exactly and nothing else is examined: an empty address becomes the
    // bare scheme, and options after the host pass through unchanged.
    const Case cases[] = {
        {u"db:27017", u"mongodb://db:27017"},
        {u"mongodb://db:27017", u"mongodb://db:27017"},
        {u"MONGODB://db:27017", u"mongodb://MONGODB://db:27017"}, // the rule is case-sensitive
        {u"a,b:27018/?replicaSet=r", u"mongodb://a,b:27018/?replicaSet=r"},
        {u"", u"mongodb://"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ToQString(MongoDbConfigTask::UriTextOf(HGCmnString(c.serverUri))), QString::fromUtf16(c.expected))
            << QString::fromUtf16(c.serverUri).toStdString();
    }
}

TEST_F(MongoDbTaskTest, AddressWithOrWithoutTheSchemeGivesOneValidUri)
{
    struct Case {
        const char16_t* address;
        const char* serverUri;
    };
    // Both spellings have to end in the same URI; adding the scheme a second time would make the
    // driver refuse it.
    const Case cases[] = {
        {u"127.0.0.1:1", "mongodb://127.0.0.1:1"},
        {u"mongodb://127.0.0.1:1", "mongodb://127.0.0.1:1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(QString::fromUtf16(c.address).toStdString());
        parse(mongoLine(u"MONGODB", c.address));
        ASSERT_NE(mongo(), nullptr);
        EXPECT_EQ(ToQString(mongo()->serverUri()).toStdString(), c.serverUri);
        // Succeeds although the test starts no server: connecting prepares the driver's client,
        // and the network is first needed by a ping or an insert.
        EXPECT_EQ(mongo()->connect(), 1u);
        EXPECT_EQ(mongo()->getConnectionState(), 1u);
        // Compares only the beginning, because the driver's text goes on with the options set on
        // the URI.
        EXPECT_TRUE(mongo()->driverUriText().startsWith(QLatin1String(c.serverUri)));
        // The call returns the state it leaves behind, so 0 is the success here, while connect()
        // reports success with 1.
        EXPECT_EQ(mongo()->disconnect(), 0u);
        EXPECT_EQ(mongo()->getConnectionState(), 0u);
    }
}

TEST_F(MongoDbTaskTest, UriCarriesTimeOutsTlsAndCredentials)
{
    // The time-out of 7 seconds differs from the helper's default of 3, so the 7000 ms expected
    // below can only come from this line.
    parse(mongoLine(u"MONGODB_SSL", u"127.0.0.1:1",
                    {u"UsernameAndPassword", u"operator", U16(octhost::EncipherPassword("p@ss:w/rd%"))}, u"7"));
    MongoDbConfigTask* task = mongo();
    ASSERT_NE(task, nullptr);
    EXPECT_TRUE(task->useTls());
    EXPECT_TRUE(task->weakCertificateValidation());
    ASSERT_EQ(task->connect(), 1u);
    const QString uri = task->driverUriText();
    // Option names are compared without regard to case, so the test does not depend on how the
    // driver spells them.
    EXPECT_TRUE(uri.contains(QLatin1String("\"connecttimeoutms\" : 7000"), Qt::CaseInsensitive)) << uri.toStdString();
    // The socket time-out stays at 30 s whatever the connection line says; the 7 seconds apply to
    // connecting only.
    EXPECT_TRUE(uri.contains(QLatin1String("\"sockettimeoutms\" : 30000"), Qt::CaseInsensitive)) << uri.toStdString();
    EXPECT_TRUE(uri.contains(QLatin1String("\"tls\" : true"), Qt::CaseInsensitive)) << uri.toStdString();
    EXPECT_TRUE(uri.contains(QLatin1String("user=operator"))) << uri.toStdString();
    EXPECT_FALSE(uri.contains(QLatin1String("p@ss"))) << "the password is not shown";
}

TEST_F(MongoDbTaskTest, PlainConnectionDoesNotAskForTls)
{
    parse(mongoLine(u"MONGODB", u"127.0.0.1:1"));
    ASSERT_NE(mongo(), nullptr);
    EXPECT_FALSE(mongo()->useTls());
    ASSERT_EQ(mongo()->connect(), 1u);
    const QString uri = mongo()->driverUriText();
    // TLS can be asked for under two option names, tls and the older ssl, so both have to be
    // absent.
    EXPECT_FALSE(uri.contains(QLatin1String("\"tls\" : true"), Qt::CaseInsensitive)) << uri.toStdString();
    EXPECT_FALSE(uri.contains(QLatin1String("\"ssl\" : true"), Qt::CaseInsensitive)) << uri.toStdString();
}

TEST_F(MongoDbTaskTest, UriTheDriverRefusesLeavesTheConnectionDownWithTheDriversReason)
{
    parse(mongoLine(u"MONGODB", u"MONGODB://127.0.0.1:1"));
    MongoDbConfigTask* task = mongo();
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(task->connect(), 0u);
    EXPECT_EQ(task->getConnectionState(), 0u);
    EXPECT_TRUE(hasTrace(3, u"MongoDB server connection URI is invalid."));
    // On a connection that never came up both calls have to return false and leave the driver's
    // reason readable in lastError().
    EXPECT_FALSE(task->pingDatabase(HGCmnString(u"admin")));
    EXPECT_FALSE(task->insertRecord(HGCmnString(u"plant"), HGCmnString(u"values"), HGCmnString(u"{}")));
    const MongoDbError error = task->lastError();
    // Domain and code must not be zero: ClassifyError treats an empty record, 0 and 0, as worth a
    // retry, and a URI that can never work would then be retried without end.
    EXPECT_NE(error.domain, 0u);
    EXPECT_NE(error.code, 0u);
    EXPECT_FALSE(error.message.isEmpty());
    // The worker's rules abort such a request instead of retrying it for good.
    EXPECT_FALSE(MongoDbRequestWorker::ClassifyError(error.code, error.domain, error.documentRejected).retry);
}

TEST_F(MongoDbTaskTest, DocumentTheDriverCannotReadIsRejectedWithTheParsersError)
{
    testsupport::SilentListener silent; // never reached: the document fails first
    parse(mongoLine(u"MONGODB", U16("127.0.0.1:" + std::to_string(silent.port()))));
    MongoDbConfigTask* task = mongo();
    ASSERT_NE(task, nullptr);
    ASSERT_EQ(task->connect(), 1u);
    // Covers a missing value, plain text, an unclosed string and an empty document; the last must
    // count as unreadable too, not as a document without fields.
    for (const char16_t* document : {u"{\"a\": }", u"not json", u"{\"a\": \"unterminated}", u""}) {
        SCOPED_TRACE(QString::fromUtf16(document).toStdString());
        EXPECT_FALSE(task->insertRecord(HGCmnString(u"plant"), HGCmnString(u"values"), HGCmnString(document)));
        const MongoDbError error = task->lastError();
        // The flag travels beside code and domain, and the worker hands it on to ClassifyError,
        // where it rules out a retry.
        EXPECT_TRUE(error.documentRejected);
        EXPECT_FALSE(error.message.isEmpty());
        EXPECT_FALSE(MongoDbRequestWorker::ClassifyError(error.code, error.domain, error.documentRejected).retry);
    }
}

// --- Application name and client certificate -----------------------------------------

TEST(MongoDbApplicationName, IsTheProductAndTheInstanceFoldersLastPart)
{
    struct Case {
        const char* folder;
        const char* name;
    };
    // Both kinds of separator are understood whatever the platform. Without a separator the whole
    // text is the last part, and an empty folder leaves the name ending in its dash and space.
    const Case cases[] = {
        {"/var/lib/Halvern/Tessaro Gateway/Line1", "Halvern Tessaro Gateway - Line1"},
        {"C:\\ProgramData\\Halvern\\Tessaro Gateway\\Line2", "Halvern Tessaro Gateway - Line2"},
        {"NoSeparator", "Halvern Tessaro Gateway - NoSeparator"},
        {"", "Halvern Tessaro Gateway - "},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MongoDbConfigTask::ApplicationNameOf(QString::fromUtf8(c.folder)).toStdString(), c.name);
}

TEST_F(MongoDbTaskTest, ClientCertificateFallsBackToTheNoSqlDefault)
{
    testsupport::TempDir instance;
    // The certificate names in this test are relative, and the paths expected below show that they
    // are resolved against this folder.
    GetConnectionManager()->SetInstanceFolder(ToHGCmnString(QString::fromStdString(instance.path())));
    // The third text is the default client certificate, used when the connection's own file is not
    // there.
    const char16_t* texts[CertificateSettings::kCount] = {u"", u"/trusted", u"default.pem", u"", u"/rejected"};
    GetConnectionManager()->SetCertificateSettings(IConfigTask::kKindNoSql, texts);
    parse(mongoLine(u"MONGODB_SSL", u"127.0.0.1:1", {u"Certificate", u"own.pem", U16(octhost::EncipherPassword("pw")), u""}));
    MongoDbConfigTask* task = mongo();
    ASSERT_NE(task, nullptr);
    // An empty file is enough, because the choice depends on the file being there and not on what
    // it holds.
    const auto touch = [&](const char* name) {
        QFile file(QString::fromStdString(instance.path() + "/" + name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    };
    QString password;
    EXPECT_TRUE(task->clientCertificatePath(&password).isEmpty()) << "neither file exists";

    // The files appear in this order on purpose: with the default alone the fallback has to show,
    // and the connection's own file added later has to win over it.
    touch("default.pem");
    EXPECT_EQ(task->clientCertificatePath(&password).toStdString(), instance.path() + "/default.pem");
    // The password belongs to own.pem, so it must not be handed out together with the default
    // file.
    EXPECT_TRUE(password.isEmpty()) << "the default file has no password";

    touch("own.pem");
    EXPECT_EQ(task->clientCertificatePath(&password).toStdString(), instance.path() + "/own.pem");
    EXPECT_EQ(password.toStdString(), "pw");
}

// --- The worker's rules and counts -----------------------------------------------------

TEST(MongoDbErrorRules, AbortOrRetryByDomainAndCode)
{
    struct Case {
        uint32_t domain;
        uint32_t code;
        bool permanent;
        bool retry;
        bool timedOut;
    };
    // The domain alone does not decide. In domain 1 authentication, code 11, is retried while 18
    // and 20 abort; in domains 11, 16 and 17 code 64 is retried as a time-out while other codes
    // abort. The last row is aborted through its flag.
    const Case cases[] = {
        {2, 5, false, true, false},        // stream: connect failure
        {2, 6, false, true, false},        // stream: socket time-out
        {15, 13053, false, true, false},   // server selection
        {0, 0, false, true, false},        // an empty record
        {16, 64, false, true, true},       // the driver's write-concern failure
        {17, 64, false, true, true},       // the same, reported as a server error
        {11, 64, false, true, true},       // ... or as a command error
        {16, 100, false, false, false},    // other write-concern errors
        {11, 22, false, false, false},     // command domain
        {12, 1, false, false, false},      // collection domain
        {17, 11000, false, false, false},  // duplicate key from the server
        {17, 2, false, false, false},      // server domain
        {1, 8, false, false, false},       // message too big
        {1, 9, false, false, false},       // too small
        {1, 18, false, false, false},      // invalid BSON
        {1, 20, false, false, false},      // invalid namespace
        {1, 23, false, false, false},      // insert failed
        {6, 11000, false, false, false},   // duplicate key, other domain
        {1, 11, false, true, false},       // client domain, authentication: retried
        {1, 2, true, false, false},        // a document the driver cannot read
    };
    for (const Case& c : cases) {
        // ClassifyError takes the code before the domain, the reverse of the table's columns. Both
        // are uint32_t, so the compiler would not notice a swap.
        const MongoDbRequestWorker::ErrorOutcome outcome =
            MongoDbRequestWorker::ClassifyError(c.code, c.domain, c.permanent);
        EXPECT_EQ(outcome.retry, c.retry) << "domain " << c.domain << " code " << c.code;
        EXPECT_EQ(outcome.timedOut, c.timedOut) << "domain " << c.domain << " code " << c.code;
    }
}

TEST_F(MongoDbTaskTest, WorkerCountsNothingForUnknownConnectionsAndKinds)
{
    IRequestWorker* worker = GetConnectionManager()->mongoDbWorker();
    ASSERT_NE(worker, nullptr);
    // Runs through the kinds by number, so a value the worker has no counter for also has to give
    // 0 and not an error.
    for (uint32_t kind = 0; kind <= 5; ++kind)
        EXPECT_EQ(worker->getRequestCount(QStringLiteral("never-seen"), static_cast<RequestCountKind>(kind)), 0u);
    // Registering a connection gives it no requests: the counts stay 0, for an odd kind as well as
    // for the total.
    worker->addTask(QStringLiteral("known"));
    EXPECT_EQ(worker->getRequestCount(QStringLiteral("known"), static_cast<RequestCountKind>(4)), 0u);
    EXPECT_EQ(worker->getRequestCount(QStringLiteral("known"), RequestCountKind::TotalPending), 0u);
}

// --- Documents -------------------------------------------------------------------------

// A document action whose template holds one value placeholder, filled
// with one value as the action does it.
class MongoDbDocumentTest : public MongoDbTaskTest {
protected:
    // Parses a fresh connection and action on every call, so a caller that uses it repeatedly has
    // to reset the fixture in between. Gives an empty text if the action was not found.
    QString fill(const std::u16string& documentTemplate, const VARIANT& value)
    {
        parse(mongoLine(u"MONGODB", u"127.0.0.1:1"));
        parseActions(line({u"NOSQL_REQ", u"Default", u"m1", u"A1", u"Active", u"plant", u"values", documentTemplate}));
        // The this-> is needed: the new variable has the same name and would otherwise hide the
        // member function in its own initialiser.
        auto* action = this->action<MongoDbTriggerAction>(u"m1", "A1");
        // A fatal assertion cannot be used in a function that returns a value, hence the plain
        // expectation followed by the check for null.
        EXPECT_NE(action, nullptr);
        if (!action)
            return QString();
        // The placeholder has to be written exactly as in the template, or nothing is replaced.
        action->ReplacePlaceholder(HGCmnString(u"#%-ItemValue%V-%#"), value, HGCmnString(), 1033, false, 1);
        return ToQString(action->workingText());
    }
};

TEST_F(MongoDbDocumentTest, ValuesFollowTheJsonRulesAndTheDocumentStaysReadable)
{
    struct Case {
        const char* name;
        std::u16string documentTemplate;
        VARIANT value;
        const char* expected;
    };
    VARIANT number{};
    number.vt = VT_I4;
    number.u.lVal = 42;
    VARIANT real{};
    real.vt = VT_R8;
    real.u.dblVal = 2.5;
    // A boolean's text form is not laid down here: its expected text is null, so only the checks
    // for a readable document apply.
    VARIANT boolean{};
    boolean.vt = VT_BOOL;
    boolean.u.boolVal = VARIANT_TRUE;
    // The quotes around a number disappear, and a number without quotes stays as it is, so both
    // ways of writing the template give the same document.
    std::vector<Case> cases = {
        {"QuotedNumber", u"{\"v\": \"#%-ItemValue%V-%#\"}", number, "{\"v\": 42}"},
        {"QuotedReal", u"{\"v\": \"#%-ItemValue%V-%#\"}", real, "{\"v\": 2.5}"},
        {"UnquotedNumber", u"{\"v\": #%-ItemValue%V-%#}", number, "{\"v\": 42}"},
        {"QuotedBoolean", u"{\"v\": \"#%-ItemValue%V-%#\"}", boolean, nullptr},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString filled = fill(c.documentTemplate, c.value);
        if (c.expected) {
            EXPECT_EQ(filled.toStdString(), c.expected);
        }
        // A quote directly before a placeholder start would mean that the value was never filled
        // in.
        EXPECT_FALSE(filled.contains(QLatin1String("\"#%"))) << filled.toStdString();
        bson_t document;
        bson_error_t error;
        const QByteArray json = filled.toUtf8();
        // Read by the driver's own JSON parser, the same kind of check a document has to pass
        // before it can be inserted.
        EXPECT_TRUE(bson_init_from_json(&document, json.constData(), json.size(), &error))
            << json.toStdString() << ": " << error.message;
        bson_destroy(&document);
        // The test framework resets the fixture only between tests, and fill() needs a clean one
        // each time. Ending on SetUp leaves the fixture ready for the framework's own TearDown.
        inprocess::PluginTest::TearDown();
        inprocess::PluginTest::SetUp();
    }
}

TEST_F(MongoDbDocumentTest, TextsWithQuotesAndBackslashesStayOneValidString)
{
    // Texts ending in a backslash are the hard ones: left unescaped, that backslash would swallow
    // the closing quote and the string would run on into the rest of the document.
    const std::vector<std::u16string> texts = {u"plain", u"say \"hi\"", u"C:\\data\\", u"\\\"", u"end\\",
                                               u"\"", u"Grüße"};
    for (const std::u16string& text : texts) {
        SCOPED_TRACE(QString::fromStdU16String(text).toStdString());
        VARIANT value{};
        value.vt = VT_BSTR;
        value.u.bstrVal = SysAllocString(text.c_str());
        const QString filled = fill(u"{\"v\": \"#%-ItemValue%V-%#\"}", value);
        // Can be freed here, because fill() has returned and its result is a text of its own.
        SysFreeString(value.u.bstrVal);
        const QJsonDocument json = QJsonDocument::fromJson(filled.toUtf8());
        ASSERT_TRUE(json.isObject()) << filled.toStdString();
        // The text has to come back exactly: valid JSON with one backslash too many or too few
        // would still be wrong.
        EXPECT_EQ(json.object().value(QStringLiteral("v")).toString().toStdU16String(), text);
        bson_t document;
        bson_error_t error;
        const QByteArray utf8 = filled.toUtf8();
        // Qt's parser gave the value back above; the driver's parser is asked too, because it is
        // the one that accepts or refuses documents in a delivery.
        EXPECT_TRUE(bson_init_from_json(&document, utf8.constData(), utf8.size(), &error)) << error.message;
        bson_destroy(&document);
        inprocess::PluginTest::TearDown();
        inprocess::PluginTest::SetUp();
    }
}

} // namespace
