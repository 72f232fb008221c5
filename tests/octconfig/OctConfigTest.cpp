// octconfig as a user runs it, against the loopback peers: each command's
// main path, JSON output, connections read from a configuration file with
// enciphered passwords, trusting a certificate, and the exit codes of bad
// command lines, missing files, refused connections, time-outs and Ctrl-C.
#include "tests/support/CouchDbServer.h"
#include "tests/support/HostileServer.h"
#include "tests/support/MongoTestServer.h"
#include "tests/support/RecordingServer.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TinyProxy.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSslCertificate>

#include <dlfcn.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

// The path is a macro set by the build, so every start of octconfig in these tests uses the binary
// of the same build; nothing is looked up in PATH.
const char* toolPath()
{
    return OCT_CONFIG_TOOL_PATH;
}

// The configurator exports are there (the plug-in of this build has them).
bool pluginHasExports()
{
    // RTLD_NOW resolves all function references at load time, so a plug-in with an unresolved
    // symbol fails here and counts as having no exports. RTLD_LOCAL keeps its symbols out of the
    // lookup of libraries loaded later.
    void* handle = dlopen(testsupport::pluginPath(), RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        return false;
    // One symbol stands for the whole set of exports. The result is reduced to a bool before
    // dlclose, because the address may no longer be valid once the library is unloaded.
    const bool found = dlsym(handle, "HGF_AO_NoSQLClient_GetDocuments") != nullptr;
    dlclose(handle);
    return found;
}

// This must be a macro: GTEST_SKIP returns from the function it is expanded in, so inside a helper
// function it would leave only the helper and the test would run on. The do/while makes it a
// single statement that takes a semicolon. Tests put it ahead of their servers, so a skipped test
// starts none.
#define REQUIRE_EXPORTS()                                                                                    \
    do {                                                                                                     \
        if (!pluginHasExports())                                                                             \
            GTEST_SKIP() << "the plug-in of this build has no configurator exports";                        \
    } while (false)

// Binary mode matters for the DER certificates compared byte by byte. A file that cannot be opened
// gives an empty string and raises no error.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// An existing file is replaced. The stream flushes and closes when it goes out of scope, so the
// content is complete on disk before a caller starts a process that reads it.
void writeFile(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// Sets mode, status and body; the other fields of the answer keep their defaults. The local
// variable hides the function's own name within the body.
testsupport::Answer answer(testsupport::Answer::Mode mode, int status, const std::string& body)
{
    testsupport::Answer answer;
    answer.mode = mode;
    answer.status = status;
    answer.body = body;
    return answer;
}

std::string portText(uint16_t port)
{
    return std::to_string(port);
}

// GoogleTest builds a new fixture object for each test and each parameter, so the two folders are
// never shared between tests. The helpers write inputs to the work folder, run the tool and parse
// what it prints.
class OctConfigTest : public ::testing::Test {
protected:
    // Runs octconfig with the plug-in of this build and the temporary
    // application-data folder; standard error apart.
    testsupport::ProcessResult run(std::vector<std::string> arguments, std::vector<std::string> environment = {},
                                   const std::optional<std::string>& input = std::nullopt)
    {
        // The plug-in option goes in front of the command. The PluginMissing case relies on this:
        // it adds a second --plugin after this one and expects exit code 6, so the later value has
        // to win.
        arguments.insert(arguments.begin(), {"--plugin", testsupport::pluginPath()});
        testsupport::ProcessOptions options;
        options.environment = std::move(environment);
        // The tool places its instance folders under this path, which keeps the tests out of the
        // application data of the machine. instanceFolder() builds the same path for the checks.
        options.environment.push_back("OCT_COMMON_APPDATA=" + appData.path());
        options.input = input;
        // Several tests compare standard output with an exact text or parse it as JSON; a message
        // from standard error mixed into it would break both.
        options.separateError = true;
        return testsupport::runProcess(toolPath(), arguments, options);
    }

    // Standard output must be exactly one JSON document, since text after it is a parse error as
    // well. The check is an EXPECT because ASSERT macros cannot be used in a function that returns
    // a value. After a parse error the object is empty, so lookups of strings give "".
    QJsonObject json(const testsupport::ProcessResult& result)
    {
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(result.output), &error);
        EXPECT_EQ(error.error, QJsonParseError::NoError) << result.output << result.error;
        return document.object();
    }

    // The stored form of a password, written by octhost.
    std::string encipher(const std::string& password)
    {
        testsupport::ProcessOptions options;
        // The password travels over standard input as one line, so it does not show up in the
        // process list; the line feed ends it.
        options.input = password + "\n";
        options.separateError = true;
        const testsupport::ProcessResult result =
            testsupport::runProcess(testsupport::hostPath(), {"encrypt-password"}, options);
        // A failure here is recorded but does not stop the calling test, which goes on with
        // whatever was printed, possibly an empty string.
        EXPECT_EQ(result.exitCode, 0) << result.error;
        std::string stored = result.output;
        // The stored form becomes one tab-separated field of a configuration line. A line end left
        // on it would cut the line there, and the fields after it would land on a line of their
        // own.
        while (!stored.empty() && (stored.back() == '\n' || stored.back() == '\r'))
            stored.pop_back();
        return stored;
    }

    // Writes into the work folder and returns the full path, ready to be used as an argument.
    // Using the same name twice within a test replaces the earlier file.
    std::string file(const std::string& name, const std::string& content)
    {
        const std::string path = work.path() + "/" + name;
        writeFile(path, content);
        return path;
    }

    // Relative folders such as ./certificates/trusted are expected below this one. For the
    // instance "Plant" the path is the application-data folder, the two fixed levels and then
    // Plant.
    std::string instanceFolder(const std::string& instance) const
    {
        return appData.path() + "/Halvern/Tessaro Gateway/" + instance;
    }

    // Handed to the tool through OCT_COMMON_APPDATA, so this is where the tool writes; the work
    // folder beside it holds the inputs a test prepares.
    testsupport::TempDir appData;
    testsupport::TempDir work;
};

// --- command lines and files ---------------------------------------------------

struct UsageCase {
    // Becomes the last part of the test's name, so it must be unique in the list and consist of
    // letters, digits and underscores only.
    const char* name;
    std::vector<std::string> arguments; // FILE stands for an existing configuration file
    int exitCode;
    std::string message; // in standard error
    // GoogleTest finds this by argument-dependent lookup and prints the case name in its messages;
    // without it, it would dump the bytes of the struct.
    friend void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }
};

// The fixture supplies run() and file(), WithParamInterface supplies GetParam(); deriving from
// both gives a parameterised test the same helpers as the plain ones.
class OctConfigUsageTest : public OctConfigTest, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(OctConfigUsageTest, ExitsWithTheDocumentedCodeAndOneLine)
{
    const UsageCase& c = GetParam();
    // Written for every case, including those that do not mention FILE. It holds a single
    // connection, line1, so a case that asks for line9 finds a valid file but no such connection.
    const std::string config = file("plant.conf", "REST\tline1\tPlant\tActive\tHTTP\t127.0.0.1:1/api\tAnonymous\n");
    std::vector<std::string> arguments;
    // The real path exists only once the fixture has made its folder, while the cases are built
    // when the tests are registered. The word FILE is therefore swapped for the path here, and
    // only when it is the whole argument.
    for (const std::string& argument : c.arguments)
        arguments.push_back(argument == "FILE" ? config : argument);
    const testsupport::ProcessResult result = run(arguments);
    EXPECT_EQ(result.exitCode, c.exitCode) << result.error;
    EXPECT_NE(result.error.find(c.message), std::string::npos) << result.error;
    // A command that fails this way must leave standard output empty, so a script that captures it
    // does not take an error text for a result.
    EXPECT_EQ(result.output, "");
    // Counts line feeds, so the message may take up to two lines; a full usage text printed after
    // the error would fail here.
    EXPECT_LE(std::count(result.error.begin(), result.error.end(), '\n'), 2) << result.error;
}

// No server is started for these cases, so each message has to come from the tool's own checks: 2
// for a faulty command line, 3 for a file or connection that is not found, 6 for a plug-in that
// does not load. For example, "--from FILE --connection line9" becomes the path of plant.conf,
// which has only line1, and must end with 3 and a message naming line9. A new case needs just one
// more entry; its message may be any part of the error text.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, OctConfigUsageTest,
    ::testing::Values(
        UsageCase{"NoCommand", {}, 2, "no command given"},
        UsageCase{"UnknownCommand", {"ping"}, 2, "unknown command \"ping\""},
        UsageCase{"DocumentsWithoutDatabase", {"documents", "--kind", "couchdb", "--address", "h:1"}, 2,
                  "documents takes one argument"},
        UsageCase{"PasswordOnTheCommandLine", {"test", "--address", "h:1", "--password", "x"}, 2,
                  "Unknown option 'password'"},
        UsageCase{"UnknownKind", {"test", "--kind", "ftp", "--address", "h:1"}, 2, "unknown --kind \"ftp\""},
        UsageCase{"ProtocolOfAnotherKind", {"test", "--kind", "rest", "--protocol", "mongodb", "--address", "h:1"},
                  2, "does not fit --kind rest"},
        UsageCase{"NoAddress", {"test"}, 2, "--address is missing"},
        UsageCase{"AddressIsNoUrl", {"test", "--address", "local host:80"}, 2, "address \"local host:80\" is no URL"},
        UsageCase{"AddressWithBadPort", {"test", "--address", "localhost:99999"}, 2, "is no URL"},
        UsageCase{"PasswordWithoutUser", {"test", "--address", "h:1", "--password-stdin"}, 2,
                  "a password needs --user"},
        UsageCase{"CertificateWithoutKey", {"test", "--protocol", "https", "--address", "h:1", "--certificate", "c.pem"},
                  2, "--certificate needs --key"},
        UsageCase{"BadProxy", {"test", "--address", "h:1", "--proxy", "nohost"}, 2, "--proxy \"nohost\""},
        UsageCase{"FromWithoutConnection", {"test", "--from", "FILE"}, 2, "--from and --connection go together"},
        UsageCase{"FromWithAddress", {"test", "--from", "FILE", "--connection", "line1", "--address", "h:1"}, 2,
                  "--address does not go with --from"},
        UsageCase{"CertificateOverPlainHttp", {"certificate", "--address", "h:1"}, 2, "needs a TLS connection"},
        UsageCase{"TrustWithoutFolder", {"certificate", "--protocol", "https", "--address", "h:1", "--trust"}, 2,
                  "--trust needs the trusted folder"},
        UsageCase{"TrustOnAnotherCommand", {"test", "--address", "h:1", "--trust"}, 2,
                  "--trust and --yes belong to the certificate command"},
        UsageCase{"ListingOfARestServer", {"databases", "--address", "h:1"}, 2, "needs a CouchDB or MongoDB connection"},
        UsageCase{"ImportOfNoWebAddress", {"import", "ftp://h/x"}, 2, "is no http:// or https:// URL"},
        UsageCase{"MissingConfigurationFile", {"test", "--from", "/nonexistent/plant.conf", "--connection", "a"}, 3,
                  "/nonexistent/plant.conf"},
        UsageCase{"UnknownConnection", {"test", "--from", "FILE", "--connection", "line9"}, 3,
                  "no REST or NOSQL line of connection \"line9\""},
        UsageCase{"MissingPasswordFile", {"test", "--address", "h:1", "--user", "u", "--password-file", "/nonexistent/pw"},
                  3, "password file /nonexistent/pw"},
        UsageCase{"MissingCertificateFile",
                  {"test", "--protocol", "https", "--address", "h:1", "--certificate", "/nonexistent/c.pem", "--key",
                   "/nonexistent/k.pem"},
                  3, "certificate file /nonexistent/c.pem: no such file"},
        UsageCase{"PluginMissing", {"--plugin", "/nonexistent/lib.so", "test", "--address", "h:1"}, 6,
                  "cannot load the plug-in"}),
    [](const ::testing::TestParamInfo<UsageCase>& info) { return std::string(info.param.name); });

TEST_F(OctConfigTest, HelpNamesCommandsAndExitCodes)
{
    const testsupport::ProcessResult result = run({"--help"});
    EXPECT_EQ(result.exitCode, 0);
    // Each text is searched for as it stands, spacing included: "5  canceled" has two spaces, so a
    // change to the layout of the exit code table needs a change here.
    for (const char* text : {"test", "databases", "documents DB", "certificate", "import URL", "--password-file",
                             "--from", "--json", "Exit codes", "5  canceled"})
        EXPECT_NE(result.output.find(text), std::string::npos) << text << " missing in\n" << result.output;
}

TEST_F(OctConfigTest, FaultyClientCertificateAndKeyFilesAreNamed)
{
    const testsupport::TestCertificates& certificates = testsupport::TestCertificates::get();
    ASSERT_TRUE(certificates.ok()) << certificates.error;
    // A key with a pass phrase, and a file that holds no certificate.
    const std::string lockedKey = work.path() + "/locked.pem";
    // Encrypts the client's own key under a pass phrase. The key still belongs to the client
    // certificate, so the cases below that use it can fail only over the phrase.
    const testsupport::ProcessResult made =
        testsupport::runProcess("/usr/bin/openssl", {"rsa", "-in", certificates.client.keyPem, "-aes256", "-passout",
                                            "pass:right-phrase", "-out", lockedKey});
    ASSERT_EQ(made.exitCode, 0) << made.output;
    const std::string wrongPhrase = file("wrong.txt", "wrong-phrase\n");
    // The line feed at the end is not part of the phrase. The last run of this test reaches the
    // server only if the tool drops it when reading the file.
    const std::string rightPhrase = file("right.txt", "right-phrase\n");
    const std::string notACertificate = file("notes.pem", "no certificate here\n");

    // An empty phraseFile means that the option is left out, which differs from naming a file that
    // does not exist: the fourth case does the former, the fifth the latter.
    struct Case {
        std::string certificate, key, phraseFile, message;
        int exitCode;
    } cases[] = {
        {notACertificate, certificates.client.keyPem, "", "holds no PEM certificate", 3},
        {certificates.client.certificatePem, work.path() + "/missing-key.pem", "", "key file", 3},
        {certificates.client.certificatePem, lockedKey, wrongPhrase, "opens with the given key password", 3},
        {certificates.client.certificatePem, lockedKey, "", "opens with the given key password", 3},
        {certificates.client.certificatePem, certificates.client.keyPem, work.path() + "/missing-phrase", "password file",
         3},
    };
    for (const Case& c : cases) {
        // Nothing is started on port 1 of the loopback address, so a run that got as far as
        // connecting would end with 1. The expected 3 shows that the certificate, key and phrase
        // are checked first.
        std::vector<std::string> arguments{"test", "--protocol", "https", "--address", "127.0.0.1:1",
                                           "--certificate", c.certificate, "--key", c.key};
        if (!c.phraseFile.empty()) {
            arguments.push_back("--key-password-file");
            arguments.push_back(c.phraseFile);
        }
        const testsupport::ProcessResult result = run(arguments);
        EXPECT_EQ(result.exitCode, c.exitCode) << c.message << ": " << result.error;
        EXPECT_NE(result.error.find(c.message), std::string::npos) << result.error;
    }
    // The right phrase opens the key: the run gets as far as the server
    // (none there: refused).
    REQUIRE_EXPORTS();
    const testsupport::ProcessResult result =
        run({"test", "--protocol", "https", "--address", "127.0.0.1:1", "--certificate",
             certificates.client.certificatePem, "--key", lockedKey, "--key-password-file", rightPhrase});
    EXPECT_EQ(result.exitCode, 1) << result.error;
}

// --- against the servers ----------------------------------------------------------

TEST_F(OctConfigTest, TestsARestConnectionWithBasicAuthentication)
{
    REQUIRE_EXPORTS();
    testsupport::RecordingServer server;
    ASSERT_TRUE(server.start()) << server.error();
    server.setDefaultAnswer(answer(testsupport::Answer::Mode::Reply, 200, "{\"state\":\"up\"}"));
    // Ends with a line feed that must not reach the server: the header expected below is made from
    // "plant:s3cret" alone.
    const std::string passwordFile = file("password", "s3cret\n");

    const testsupport::ProcessResult human = run({"test", "--address", "127.0.0.1:" + portText(server.port()) + "/api/ping",
                                                  "--user", "plant", "--password-file", passwordFile});
    EXPECT_EQ(human.exitCode, 0) << human.error;
    EXPECT_EQ(human.output, "connection OK (OK)\n");
    EXPECT_EQ(human.error, "") << "no spinner or elapsed time when standard error is no terminal";
    // An ASSERT, because front() on an empty list is undefined. The exact count also shows that
    // the tool sends the credentials with its first request and does not wait to be asked for
    // them.
    ASSERT_EQ(server.requestCount(), 1u);
    const testsupport::RecordedRequest request = server.requests().front();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/api/ping");
    // The credentials are joined by a colon and encoded in Base64, so "plant:s3cret" gives "Basic
    // cGxhbnQ6czNjcmV0".
    EXPECT_EQ(request.header("Authorization"), "Basic " + QByteArray("plant:s3cret").toBase64().toStdString());

    // The same request again, now with JSON output and the password from standard input. The body
    // the server sent appears under "text", whereas the plain form above prints just one line of
    // its own.
    const testsupport::ProcessResult machine =
        run({"test", "--json", "--address", "127.0.0.1:" + portText(server.port()) + "/api/ping", "--user", "plant",
             "--password-stdin"},
            {}, std::string("s3cret\n"));
    EXPECT_EQ(machine.exitCode, 0) << machine.error;
    const QJsonObject object = json(machine);
    EXPECT_EQ(object.value("status").toString(), "ok");
    EXPECT_EQ(object.value("exitCode").toInt(), 0);
    EXPECT_EQ(object.value("text").toString(), "{\"state\":\"up\"}");
    // back() is the request of the second run. Comparing it with the first shows that both ways of
    // giving the password lead to the same header.
    EXPECT_EQ(server.requests().back().header("Authorization"), request.header("Authorization"));
}

TEST_F(OctConfigTest, ServerErrorsAndRefusedConnectionsExitWithOne)
{
    REQUIRE_EXPORTS();
    testsupport::RecordingServer server;
    ASSERT_TRUE(server.start()) << server.error();
    server.setDefaultAnswer(answer(testsupport::Answer::Mode::Reply, 404, "no such thing"));
    testsupport::ProcessResult result = run({"test", "--json", "--address", "127.0.0.1:" + portText(server.port()) + "/x"});
    EXPECT_EQ(result.exitCode, 1) << result.error;
    EXPECT_EQ(json(result).value("status").toString(), "error");
    // "Not Found" is the standard phrase for status 404, while the body says "no such thing"; the
    // message is thus expected to name the status. With --json a failure is reported twice, as an
    // object on standard output and as text on standard error.
    EXPECT_NE(result.error.find("Not Found"), std::string::npos) << result.error;

    // The port is saved before stop(), because the next run needs an address on which a server was
    // listening a moment ago and now is not, so that the connection is refused.
    const uint16_t port = server.port();
    server.stop();
    result = run({"test", "--address", "127.0.0.1:" + portText(port) + "/x"});
    EXPECT_EQ(result.exitCode, 1) << result.error;
    EXPECT_NE(result.error.find("ConnectionRefusedError"), std::string::npos) << result.error;
    // Without --json a failed run prints nothing to standard output.
    EXPECT_EQ(result.output, "");
}

TEST_F(OctConfigTest, AServerThatClosesDuringTheHandshakeIsAnError)
{
    REQUIRE_EXPORTS();
    const testsupport::TestCertificates& certificates = testsupport::TestCertificates::get();
    ASSERT_TRUE(certificates.ok()) << certificates.error;
    // One server closes on the client's hello; a TLS server that requires
    // a client certificate ends the handshake when none comes.
    testsupport::HostileServer plain(testsupport::Hostility::CloseOnFirstBytes);
    ASSERT_TRUE(plain.listening()) << plain.error();
    testsupport::RecordingServer demanding(testsupport::TlsSettings{
        certificates.server.certificatePem, certificates.server.keyPem, certificates.authorityPem});
    ASSERT_TRUE(demanding.start()) << demanding.error();

    // The first two entries send both commands that open a TLS connection to the server that hangs
    // up early; the third sends "test" to the one that wants a client certificate, and none is
    // given.
    struct Case {
        const char* command;
        uint16_t port;
    } cases[] = {{"test", plain.port()}, {"certificate", plain.port()}, {"test", demanding.port()}};
    for (const Case& c : cases) {
        const testsupport::ProcessResult result =
            run({c.command, "--protocol", "https", "--address", "127.0.0.1:" + portText(c.port) + "/"});
        EXPECT_EQ(result.exitCode, 1) << c.command << ": " << result.error;
        // rfind with start position 0 can match only at the beginning, so a result of 0 means that
        // the message starts with the tool's name and the command.
        EXPECT_EQ(result.error.rfind("octconfig: " + std::string(c.command) + ": ", 0), 0u) << result.error;
        EXPECT_EQ(std::count(result.error.begin(), result.error.end(), '\n'), 1) << result.error;
    }
    // Confirms from the server's side that the handshake was begun and failed, so the error did
    // not come from an earlier step. At least one is asked for, which leaves the number of
    // attempts open.
    EXPECT_GE(demanding.failedHandshakeCount(), 1u);
}

TEST_F(OctConfigTest, TimesOutAtTheLimit)
{
    REQUIRE_EXPORTS();
    testsupport::SilentListener silent;
    ASSERT_NE(silent.port(), 0);
    // The limit is cut to 500 ms through the environment, which keeps the test short. A time-out
    // has its own exit code, 4, and its own status, apart from the 1 and "error" of other
    // failures.
    const testsupport::ProcessResult result =
        run({"test", "--json", "--address", "127.0.0.1:" + portText(silent.port()) + "/"},
            {"OCT_CONFIGURATOR_TIMEOUT_MS=500"});
    EXPECT_EQ(result.exitCode, 4) << result.error;
    EXPECT_EQ(json(result).value("status").toString(), "timeout");
}

TEST_F(OctConfigTest, CtrlCCancelsAWaitingTest)
{
    REQUIRE_EXPORTS();
    testsupport::RecordingServer server;
    ASSERT_TRUE(server.start()) << server.error();
    // The server takes the request but holds back its reply, so the tool is still waiting when the
    // signal comes.
    server.setDefaultAnswer(answer(testsupport::Answer::Mode::Hold, 200, ""));
    // run() returns only after the tool has ended, which is too late to send a signal. The process
    // is therefore started in the background, and the plug-in option and data folder that run()
    // would add are given by hand.
    testsupport::BackgroundProcess tool;
    testsupport::ProcessOptions options;
    options.environment.push_back("OCT_COMMON_APPDATA=" + appData.path());
    ASSERT_TRUE(tool.start(toolPath(), {"--plugin", testsupport::pluginPath(), "test", "--address",
                                        "127.0.0.1:" + portText(server.port()) + "/slow"},
                           options))
        << tool.output();
    // The signal may go out only once the request has arrived. Sent earlier, it could hit the tool
    // while it is still starting and end it in a way that has nothing to do with canceling a
    // request.
    ASSERT_TRUE(server.waitForRequests(1, 10s));
    // The time is taken at the signal, not at the start of the tool, so that a slow start does not
    // count against the five seconds.
    const auto signaled = std::chrono::steady_clock::now();
    tool.signal(SIGINT);
    EXPECT_EQ(tool.wait(5s), 5) << tool.output();
    EXPECT_LT(std::chrono::steady_clock::now() - signaled, 5s);
    EXPECT_NE(tool.output().find("canceled"), std::string::npos) << tool.output();
}

TEST_F(OctConfigTest, CtrlCCancelsAWaitingMongoDbPing)
{
    REQUIRE_EXPORTS();
    testsupport::MongoTestServer mongo;
    ASSERT_TRUE(mongo.start()) << mongo.error();
    // The failure is scripted before the tool starts, so the first ping already meets it.
    testsupport::MongoFailure hold;
    hold.kind = testsupport::MongoFailure::Kind::Hold;
    hold.command = "ping";
    hold.times = -1;
    mongo.scriptFailure(hold);
    testsupport::BackgroundProcess tool;
    testsupport::ProcessOptions options;
    options.environment.push_back("OCT_COMMON_APPDATA=" + appData.path());
    ASSERT_TRUE(tool.start(toolPath(), {"--plugin", testsupport::pluginPath(), "test", "--kind", "mongodb",
                                        "--address", "127.0.0.1:" + portText(mongo.port())},
                           options))
        << tool.output();
    // Waits for the ping by name. A MongoDB client exchanges a greeting with the server first, so
    // a mere connection would not show that the held command is under way.
    ASSERT_TRUE(mongo.waitForCommands("ping", 1, 10s));
    tool.signal(SIGINT);
    EXPECT_EQ(tool.wait(10s), 5) << tool.output();
    EXPECT_NE(tool.output().find("canceled"), std::string::npos) << tool.output();
}

TEST_F(OctConfigTest, ReportsMongoDbErrorsAndFetchesItsCertificate)
{
    REQUIRE_EXPORTS();
    const testsupport::TestCertificates& certificates = testsupport::TestCertificates::get();
    ASSERT_TRUE(certificates.ok()) << certificates.error;
    testsupport::MongoServerOptions tls;
    tls.certificateFile = certificates.server.certificatePem;
    tls.keyFile = certificates.server.keyPem;
    testsupport::MongoTestServer mongo(tls);
    ASSERT_TRUE(mongo.start()) << mongo.error();
    const std::string address = "127.0.0.1:" + portText(mongo.port());

    testsupport::ProcessResult result =
        run({"certificate", "--json", "--kind", "mongodb", "--protocol", "mongodb-tls", "--address", address});
    ASSERT_EQ(result.exitCode, 0) << result.error;
    // The expected fingerprint is worked out from the DER file of the same certificate,
    // independently of what the tool prints. toHex(':') and toUpper() fix the form as pairs of
    // capitals, such as AB:0F.
    const QSslCertificate expected(QByteArray::fromStdString(readFile(certificates.server.certificateDer)), QSsl::Der);
    EXPECT_EQ(json(result).value("certificate").toObject().value("md5").toString(),
              QString::fromLatin1(expected.digest(QCryptographicHash::Md5).toHex(':').toUpper()));

    // One refused command carries two things to check: the number 13 must come back as errorCode
    // in the JSON object, and the server's own words must appear on standard error.
    testsupport::MongoFailure refused;
    refused.kind = testsupport::MongoFailure::Kind::CommandError;
    refused.command = "listDatabases";
    refused.code = 13;
    refused.message = "not authorized on admin";
    mongo.scriptFailure(refused);
    result = run({"databases", "--json", "--kind", "mongodb", "--protocol", "mongodb-tls", "--address", address});
    EXPECT_EQ(result.exitCode, 1) << result.error;
    const QJsonObject object = json(result);
    EXPECT_EQ(object.value("errorCode").toInt(), 13) << result.output;
    EXPECT_NE(result.error.find("not authorized on admin"), std::string::npos) << result.error;
}

TEST_F(OctConfigTest, TakesACouchDbConnectionWithStoredCredentials)
{
    REQUIRE_EXPORTS();
    std::string why;
    if (!testsupport::CouchDbServer::available(&why))
        GTEST_SKIP() << why;
    // The password contains a space, so it also shows that a space survives enciphering and the
    // way back.
    testsupport::CouchDbServer couch("plant", "c0uch pass");
    ASSERT_TRUE(couch.start()) << couch.error();
    ASSERT_TRUE(couch.createDatabase("readings"));
    // The two lines differ only in the connection name and the enciphered password. When "couch"
    // succeeds and "wrong" fails, the password must be the cause and not the address or the user.
    const std::string config = file(
        "couch.conf", "NOSQL\tcouch\tPlant store\tActive\tCouchDB\tHTTP\t127.0.0.1:" + portText(couch.port()) +
                          "\tUsernameAndPassword\tplant\t" + encipher("c0uch pass") + "\n"
                          "NOSQL\twrong\tPlant store\tActive\tCouchDB\tHTTP\t127.0.0.1:" + portText(couch.port()) +
                          "\tUsernameAndPassword\tplant\t" + encipher("not it") + "\n");
    testsupport::ProcessResult result = run({"databases", "--from", config, "--connection", "couch"});
    EXPECT_EQ(result.exitCode, 0) << result.error;
    EXPECT_NE(result.output.find("readings\n"), std::string::npos) << result.output;

    result = run({"databases", "--from", config, "--connection", "wrong"});
    EXPECT_EQ(result.exitCode, 1) << result.error;
    EXPECT_EQ(result.output, "");
}

TEST_F(OctConfigTest, TakesTheConnectionFromAConfigurationFile)
{
    REQUIRE_EXPORTS();
    testsupport::RecordingServer server;
    ASSERT_TRUE(server.start()) << server.error();
    testsupport::TinyProxy proxy;
    ASSERT_TRUE(proxy.start()) << proxy.error();
    // The umlaut and the space are there on purpose: the password has to pass through octhost, the
    // configuration file and the request header without a change of encoding.
    const std::string stored = encipher("Pässwort 1");
    ASSERT_FALSE(stored.empty());
    // The connection "other" comes first and points to port 1, so picking the wrong line would end
    // in a refused connection. line1 is marked Inactive and must still be usable for a test, and
    // it carries the full row of fields where "other" stops after Anonymous. The proxy line names
    // no connection, yet the request to line1 must go through it.
    const std::string config = file(
        "plant.conf",
        "# the plant's REST side\n"
        "REST_PROXY\tHttpProxy\t127.0.0.1\t" + portText(proxy.port()) + "\tNone\n"
        "REST\tother\tOther\tActive\tHTTP\t127.0.0.1:1\tAnonymous\n"
        "REST\tline1\tPlant line 1\tInactive\tHTTP\t127.0.0.1:" + portText(server.port()) +
            "/api\tUsernameAndPassword\tplant\t" + stored +
            "\tSendText\tSendQuotes\t10\tInactive\t./saf\t1\t100\tOff\tFALSE\t10\t\t\tFALSE\t60\n");

    const testsupport::ProcessResult result = run({"test", "--json", "--from", config, "--connection", "line1"});
    EXPECT_EQ(result.exitCode, 0) << result.error;
    EXPECT_EQ(json(result).value("status").toString(), "ok");
    ASSERT_EQ(server.requestCount(), 1u);
    const testsupport::RecordedRequest request = server.requests().front();
    EXPECT_EQ(request.target, "/api");
    // The header is expected over the UTF-8 bytes: "plant:Pässwort 1" has 16 characters but 17
    // bytes, since the umlaut takes two. Latin-1 would give 16 bytes and a different header.
    EXPECT_EQ(request.header("Authorization"),
              "Basic " + QString::fromUtf8("plant:Pässwort 1").toUtf8().toBase64().toStdString());
    // A proxy adds Via to what it forwards, so the header is seen only if the request took that
    // way; the proxy's own count confirms it from the other side.
    EXPECT_TRUE(request.hasHeader("Via")) << "the proxy line was not used";
    EXPECT_EQ(proxy.handledCount(), 1u);
}

TEST_F(OctConfigTest, ImportsATextFromTheWeb)
{
    REQUIRE_EXPORTS();
    testsupport::RecordingServer server;
    ASSERT_TRUE(server.start()) << server.error();
    server.setDefaultAnswer(answer(testsupport::Answer::Mode::Reply, 200, "line one\nline two\n"));
    const testsupport::ProcessResult result = run({"import", server.url() + "/payload.txt"});
    EXPECT_EQ(result.exitCode, 0) << result.error;
    // The text must come out byte for byte, with no line added before or after it, so that the
    // output can be redirected into a file.
    EXPECT_EQ(result.output, "line one\nline two\n");
    ASSERT_EQ(server.requestCount(), 1u);
    EXPECT_EQ(server.requests().front().target, "/payload.txt");
}

TEST_F(OctConfigTest, ListsCouchDbDatabasesAndDocuments)
{
    REQUIRE_EXPORTS();
    std::string why;
    if (!testsupport::CouchDbServer::available(&why))
        GTEST_SKIP() << why;
    testsupport::CouchDbServer couch;
    ASSERT_TRUE(couch.start()) << couch.error();
    ASSERT_TRUE(couch.createDatabase("plant"));
    ASSERT_TRUE(couch.createDatabase("archive"));
    // CouchDB answers 201 when a document is created. Stopping at any other status keeps a failed
    // set-up from looking like a faulty listing.
    for (const char* id : {"reading-1", "reading-2"})
        ASSERT_EQ(couch.request("PUT", std::string("/plant/") + id, "{\"v\":1}").status, 201);
    const std::string address = "127.0.0.1:" + portText(couch.port());

    testsupport::ProcessResult result = run({"databases", "--kind", "couchdb", "--address", address});
    EXPECT_EQ(result.exitCode, 0) << result.error;
    // Looks for each name with its line end and does not compare the whole output, as the server
    // may list databases of its own too.
    EXPECT_NE(result.output.find("plant\n"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("archive\n"), std::string::npos) << result.output;

    // The address now ends with a slash, which must not lead to a doubled slash or an empty part
    // in the request path.
    result = run({"documents", "plant", "--json", "--kind", "couchdb", "--address", address + "/"});
    EXPECT_EQ(result.exitCode, 0) << result.error;
    const QJsonArray documents = json(result).value("documents").toArray();
    // Comparing arrays takes the order into account. CouchDB returns documents sorted by id, so
    // reading-1 has to come before reading-2.
    EXPECT_EQ(documents, QJsonArray({"reading-1", "reading-2"})) << result.output;
}

TEST_F(OctConfigTest, ListsMongoDbDatabasesAndCollections)
{
    REQUIRE_EXPORTS();
    testsupport::MongoTestServer mongo;
    ASSERT_TRUE(mongo.start()) << mongo.error();
    mongo.createCollection("plant", "readings");
    mongo.createCollection("plant", "alarms");
    const std::string address = "127.0.0.1:" + portText(mongo.port());

    testsupport::ProcessResult result = run({"test", "--kind", "mongodb", "--address", address});
    EXPECT_EQ(result.exitCode, 0) << result.error;

    result = run({"databases", "--json", "--kind", "mongodb", "--address", address});
    EXPECT_EQ(result.exitCode, 0) << result.error;
    EXPECT_TRUE(json(result).value("databases").toArray().contains("plant")) << result.output;

    result = run({"documents", "plant", "--kind", "mongodb", "--address", "mongodb://" + address});
    EXPECT_EQ(result.exitCode, 0) << result.error;
    EXPECT_NE(result.output.find("readings\n"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("alarms\n"), std::string::npos) << result.output;
}

TEST_F(OctConfigTest, TrustsTheServersCertificate)
{
    REQUIRE_EXPORTS();
    const testsupport::TestCertificates& certificates = testsupport::TestCertificates::get();
    ASSERT_TRUE(certificates.ok()) << certificates.error;
    testsupport::RecordingServer server(
        testsupport::TlsSettings{certificates.server.certificatePem, certificates.server.keyPem, ""});
    ASSERT_TRUE(server.start()) << server.error();
    const std::string config =
        file("tls.conf", "CERTIFICATES\tREST\ttrusted=./certificates/trusted\n"
                         "REST\ttls\tTLS line\tActive\tHTTPS\t127.0.0.1:" + portText(server.port()) + "/\tAnonymous\n");

    // --yes stands in for the answer to the question, since this run has no terminal to ask on.
    // The trusted folder comes from the CERTIFICATES line and is relative, so --instance decides
    // where it lies.
    const testsupport::ProcessResult result = run(
        {"certificate", "--json", "--trust", "--yes", "--from", config, "--connection", "tls", "--instance", "Plant"});
    ASSERT_EQ(result.exitCode, 0) << result.error;
    const QJsonObject object = json(result);
    const std::string der = readFile(certificates.server.certificateDer);
    const QSslCertificate expected(QByteArray::fromStdString(der), QSsl::Der);
    const QJsonObject certificate = object.value("certificate").toObject();
    EXPECT_EQ(certificate.value("sha256").toString(),
              QString::fromLatin1(expected.digest(QCryptographicHash::Sha256).toHex(':').toUpper()));
    EXPECT_NE(certificate.value("subject").toString().indexOf("CN=localhost"), -1);
    const std::string written = object.value("trustedFile").toString().toStdString();
    // Only the start of the path is checked: ./certificates/trusted must have been resolved below
    // the folder of the instance Plant. The file name that follows is left to the tool.
    EXPECT_EQ(written.rfind(instanceFolder("Plant") + "/certificates/trusted/", 0), 0u) << written;
    // The file must hold exactly the DER bytes of the server's certificate, not a PEM text.
    EXPECT_EQ(readFile(written), der);

    // On a terminal it asks first; "n" writes nothing.
    testsupport::ScopedEnvironment appDataSetting("OCT_COMMON_APPDATA", appData.path().c_str());
    // This helper is given no environment, so the data folder is set in the test process for the
    // tool to inherit. It waits for "[y/N]" and then types the answer. The folder ./refused is
    // used here alone, so anything found in it could come only from this run.
    const testsupport::TerminalRun declined =
        testsupport::runProcessOnTerminal(toolPath(),
                                          {"--plugin", testsupport::pluginPath(), "certificate", "--trust",
                                           "--trusted-folder", "./refused", "--instance", "Plant", "--protocol",
                                           "https", "--address", "127.0.0.1:" + portText(server.port()) + "/"},
                                          "[y/N]", "n\n");
    EXPECT_TRUE(declined.typed) << declined.process.output;
    // Declining counts as canceling and shares exit code 5 with Ctrl-C.
    EXPECT_EQ(declined.process.exitCode, 5) << declined.process.output;
    // The fingerprint has to be on the screen, as the user needs it to decide about the
    // certificate.
    EXPECT_NE(declined.process.output.find("SHA-256:"), std::string::npos) << declined.process.output;
    // Even the folder must be absent: the tool may create it only after a yes.
    EXPECT_FALSE(std::filesystem::exists(instanceFolder("Plant") + "/refused"));
}

} // namespace

int main(int argc, char** argv)
{
    // Called first, ahead of Qt and the tests, which can bring OpenSSL into use.
    testsupport::keepOpenSslStateAtExit();
    ::testing::InitGoogleTest(&argc, argv);
    // Created after InitGoogleTest, which takes its own options out of argv, so Qt sees only what
    // is left. The object lives until main returns and so covers every test.
    QCoreApplication application(argc, argv);
    return RUN_ALL_TESTS();
}
