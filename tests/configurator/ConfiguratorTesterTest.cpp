// The connection tester in-process: a MongoDB call given up on is finished
// and destroyed in the background, and the CouchDB listing parser on
// hostile answers.
#include "configurator/ConfiguratorConnectionTester.h"
#include "configurator/MongoDbConfiguratorHelper.h"

#include "tests/support/MongoTestServer.h"
#include "tests/support/RecordingServer.h"
#include "tests/support/TestSupport.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <cstdio>

using namespace testsupport;

namespace {

// Holds back the server's answer to listDatabases so that the call outlives its limit, then
// follows the tester's count of abandoned operations from 0 to 1 and back to 0. The tester is a
// single instance for the process and its limit comes from the environment, so the tests here
// share both.
TEST(ConfiguratorTesterTest, AbandonedMongoDbCallEndsAndIsDestroyed)
{
    // Set before the call because the limit is read anew for each operation; 300 ms replaces a
    // default of 60000, which would hold up the test for a minute.
    qputenv("OCT_CONFIGURATOR_TIMEOUT_MS", "300");
    ConfiguratorConnectionTester* tester = ConfiguratorConnectionTester::instance();
    ASSERT_EQ(tester->abandonedOperationCount(), 0u);
    // Kept in a unique_ptr so that the server can be destroyed halfway through the test, while the
    // call is still waiting for it.
    auto server = std::make_unique<MongoTestServer>();
    ASSERT_TRUE(server->start()) << server->error();
    MongoFailure hold;
    hold.kind = MongoFailure::Kind::Hold;
    hold.command = "listDatabases";
    server->scriptFailure(hold);

    ConnectionTestParams params;
    params.destinationType = 2;
    params.protocol = 3;
    params.address = QStringLiteral("127.0.0.1:%1").arg(server->port());
    ConnectionTestResult result;
    QStringList names;
    EXPECT_FALSE(tester->runMongoDbOperation(ConfiguratorConnectionTester::MongoOperation::Databases, params,
                                             CertificateDefaults(), QString(), result, &names));
    EXPECT_EQ(result.errorCode, 4);
    // The helper is still inside the driver call, on its own thread.
    EXPECT_EQ(tester->abandonedOperationCount(), 1u);
    // The open connection shows that giving up ended only the caller's wait: the driver call still
    // occupies the server.
    EXPECT_EQ(server->openConnectionCount(), 1u);

    // The server goes: the driver call fails, the thread ends, and the
    // helper and its thread are destroyed.
    server.reset();
    // The count falls on another thread's schedule, so it is polled, with 20 seconds as the bound.
    EXPECT_TRUE(waitUntil([&] { return tester->abandonedOperationCount() == 0; }, std::chrono::seconds(20)));
    qunsetenv("OCT_CONFIGURATOR_TIMEOUT_MS");
}

// Hands raw bytes straight to the static parser, so no server is needed. The result is all or
// nothing: the return value tells whether the whole answer was a flat array of strings, and the
// list holds either all its names or none.
TEST(ConfiguratorTesterTest, DatabaseListingParserOnHostileAnswers)
{
    struct Case {
        const char* name;
        QByteArray answer;
        bool ok;
        QStringList expected;
    };
    // Rows that fail expect an empty list even where good names come before the fault: "mixed"
    // starts with "a" and then holds the number 1, and "a" is not kept.
    const Case cases[] = {
        {"two names", "[\"a\",\"b\"]\n", true, {"a", "b"}},
        {"empty array", "[]", true, {}},
        {"escaped quote", "[\"a\\\"\",\"\\\"b\"]", true, {"a\"", "\"b"}},
        {"unicode escape", "[\"\\u00e4\"]", true, {QString::fromUtf8("\xc3\xa4")}},
        {"an empty name", "[\"\"]", true, {""}},
        {"cut short", "[\"a\",\"b", false, {}},
        {"two bytes", "[]\n\n", true, {}},
        {"one byte", "[", false, {}},
        {"nothing", "", false, {}},
        {"nested arrays", "[[\"a\"]]", false, {}},
        {"mixed", "[\"a\",1]", false, {}},
        {"null", "null", false, {}},
        {"trailing garbage", "[\"a\"] x", false, {}},
        {"a NUL byte", QByteArray("[\"a\0b\"]", 8), false, {}},
        {"deep nesting", QByteArray(5000, '['), false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Filled beforehand so that a parser that only appended, or left the list alone on
        // failure, would show "stale" in the comparison.
        QStringList names{QStringLiteral("stale")};
        EXPECT_EQ(ConfiguratorConnectionTester::parseCouchDbDatabases(c.answer, names), c.ok);
        EXPECT_EQ(names, c.expected);
    }
}

// The listing has no success flag: an empty error text means accepted. That is how "no databases"
// (empty list, no text) differs from a refused reply (empty list, with text).
TEST(ConfiguratorTesterTest, DatabaseListingReplyIsAcceptedOnlyWithOkOne)
{
    const QString invalid = QStringLiteral("Error parsing server answer (invalid)");
    const QString missing = QStringLiteral("Error parsing server response, missing \"ok\" and/or \"databases\" fields.");
    struct Case {
        const char* name;
        const char* json;
        QStringList expected;
        QString errorText;
    };
    // The value of "ok" has to be 1, written as 1 or 1.0; 0.5 is refused and quoted in the text. A
    // listed entry without a name is skipped and does not spoil the others.
    const Case cases[] = {
        {"two databases", R"({ "databases" : [ { "name" : "a", "sizeOnDisk" : 1 }, { "name" : "b" } ], "ok" : 1.0 })",
         {"a", "b"}, QString()},
        {"ok as an integer", R"({"databases":[{"name":"a"}],"ok":1})", {"a"}, QString()},
        {"an entry without name", R"({"databases":[{"size":1},{"name":"b"}],"ok":1})", {"b"}, QString()},
        {"no databases", R"({"databases":[],"ok":1})", {}, QString()},
        {"ok 0", R"({"databases":[{"name":"a"}],"ok":0})", {},
         QStringLiteral("Error parsing server answer, received \"ok\":0")},
        {"ok 0.5", R"({"databases":[],"ok":0.5})", {},
         QStringLiteral("Error parsing server answer, received \"ok\":0.5")},
        {"ok missing", R"({"databases":[{"name":"a"}]})", {}, missing},
        {"databases missing", R"({"ok":1})", {}, missing},
        {"no JSON", "{ \"ok\" : ", {}, invalid},
        {"empty", "", {}, invalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QString errorText;
        EXPECT_EQ(MongoDbConfiguratorHelper::namesOfDatabaseListing(QString::fromUtf8(c.json), &errorText),
                  c.expected);
        EXPECT_EQ(errorText, c.errorText);
    }
}

// In the tool's process no host traces: the text goes to standard error,
// without the secrets of the params.
TEST(ConfiguratorTesterTest, MissingCertificateIsTracedWithoutSecrets)
{
    RecordingServer server;
    ASSERT_TRUE(server.start()) << server.error();
    // A new folder without files, so both file names below lead nowhere.
    TempDir folder;
    ConnectionTestParams params;
    params.protocol = 1;
    params.address = QStringLiteral("127.0.0.1:%1/").arg(server.port());
    params.authenticationType = 2;
    params.certificateFolder = QString::fromStdString(folder.path());
    params.certificateFile = QStringLiteral("absent.pem");
    params.privateKeyFile = QStringLiteral("absent-key.pem");
    params.user = QStringLiteral("operator");
    // Both secrets begin with "TopSecret", so a single search of the trace covers the two of them.
    params.password = QStringLiteral("TopSecretPassword");
    params.privateKeyPassword = QStringLiteral("TopSecretPhrase");
    ConnectionTestResult result;
    ::testing::internal::CaptureStderr();
    // Expected to succeed: the missing files are traced but do not stop the request. NoProxy makes
    // the request go directly to the loopback server.
    const bool done = ConfiguratorConnectionTester::instance()->testHttpConnection(
        params, CertificateDefaults(), QNetworkProxy(QNetworkProxy::NoProxy), result);
    const std::string traced = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(done);
    EXPECT_NE(traced.find("absent.pem"), std::string::npos) << traced;
    EXPECT_EQ(traced.find("TopSecret"), std::string::npos) << traced;
}

TEST(ConfiguratorTesterTest, LimitSettingIsReadPerCall)
{
    qunsetenv("OCT_CONFIGURATOR_TIMEOUT_MS");
    EXPECT_EQ(ConfiguratorConnectionTester::operationLimitMs(), 60000);
    // Zero, a negative number, text that is no number and an empty value all fall back to the
    // default of 60000.
    for (const char* ignored : {"0", "-5", "soon", ""}) {
        qputenv("OCT_CONFIGURATOR_TIMEOUT_MS", ignored);
        EXPECT_EQ(ConfiguratorConnectionTester::operationLimitMs(), 60000) << ignored;
    }
    qputenv("OCT_CONFIGURATOR_TIMEOUT_MS", "250");
    EXPECT_EQ(ConfiguratorConnectionTester::operationLimitMs(), 250);
    qunsetenv("OCT_CONFIGURATOR_TIMEOUT_MS");
}

} // namespace

int main(int argc, char** argv)
{
    // Has to come before the application object and the tests, which may already use OpenSSL.
    if (!keepOpenSslStateAtExit()) {
        std::fprintf(stderr, "OpenSSL refused to initialise\n");
        return 1;
    }
    // Qt's networking needs an application object; this one lives until the last test has run.
    QCoreApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
