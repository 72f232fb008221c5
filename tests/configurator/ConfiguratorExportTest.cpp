// The configuration tool's six exports, called as a tool calls them: this
// program creates its own application object, then loads the plug-in and
// resolves the exports by name. The peers are real: the recording HTTP(S)
// server, tinyproxy, the CouchDB-compatible server and the MongoDB test
// server, all on loopback.
#include "octconfigurator.h"

#include "host/OctHost.h"
#include "tests/support/CouchDbServer.h"
#include "tests/support/MongoTestServer.h"
#include "tests/support/RecordingServer.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestSupport.h"
#include "tests/support/TinyProxy.h"

#include <QCoreApplication>
#include <QFile>
#include <QNetworkReply>
#include <QTimer>

#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>

using namespace testsupport;

namespace {

struct ConfiguratorExports {
    OctConfiguratorOperationFn testConnection = nullptr;
    OctConfiguratorCancelFn cancel = nullptr;
    OctConfiguratorOperationFn importFromWeb = nullptr;
    OctConfiguratorOperationFn getServerCertificate = nullptr;
    OctConfiguratorGetDatabasesFn getDatabases = nullptr;
    OctConfiguratorGetDocumentsFn getDocuments = nullptr;
};

// A server that still holds a call when main() unloads the plug-in; reset
// by main() afterwards (child process of UnloadWaitsForACallStillHeld).
std::unique_ptr<MongoTestServer> g_heldServer;

// Resolved by main() once the plug-in is loaded.
octhost::PluginLibrary* g_plugin = nullptr;
ConfiguratorExports g_exports;

template <class Fn>
bool resolve(Fn& target, const char* name)
{
    target = reinterpret_cast<Fn>(dlsym(g_plugin->handle(), name));
    if (!target)
        std::fprintf(stderr, "the plug-in does not export %s\n", name);
    return target != nullptr;
}

const ConfiguratorExports& exports()
{
    return g_exports;
}

// Sets the operations' limit for one test (the test-only setting).
class ScopedLimit {
public:
    explicit ScopedLimit(int milliseconds)
    {
        qputenv("OCT_CONFIGURATOR_TIMEOUT_MS", QByteArray::number(milliseconds));
    }
    ~ScopedLimit() { qputenv("OCT_CONFIGURATOR_TIMEOUT_MS", QByteArray::number(kSuiteLimitMs)); }
    ScopedLimit(const ScopedLimit&) = delete;
    ScopedLimit& operator=(const ScopedLimit&) = delete;

    // What every test runs with, so that a fault fails a test instead of
    // holding it for a minute.
    static constexpr int kSuiteLimitMs = 15000;
};

// Calls the cancel export from inside the export's loop, on this thread,
// once `ready` holds (polled every 10 ms).
class CancelWhen {
public:
    explicit CancelWhen(std::function<bool()> ready) : m_ready(std::move(ready))
    {
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            if (m_ready()) {
                m_timer.stop();
                m_fired = exports().cancel();
            }
        });
        m_timer.start(10);
    }
    bool fired() const { return m_fired; }

private:
    std::function<bool()> m_ready;
    QTimer m_timer;
    bool m_fired = false;
};

// The address of a temporary, for an argument that lives as long as the call.
template <class T>
const T* tmp(const T& value)
{
    return &value;
}

QString q(const std::string& text)
{
    return QString::fromStdString(text);
}

ConnectionTestParams httpParams(uint16_t port, const std::string& path = "/", int protocol = 1)
{
    ConnectionTestParams params;
    params.destinationType = 0;
    params.protocol = protocol;
    params.address = QStringLiteral("127.0.0.1:%1%2").arg(port).arg(q(path));
    return params;
}

QSslCertificate certificateIn(const std::string& pemFile)
{
    QFile file(q(pemFile));
    if (!file.open(QIODevice::ReadOnly))
        return QSslCertificate();
    return QSslCertificate(&file, QSsl::Pem);
}

Answer reply(int status, const std::string& body)
{
    Answer answer;
    answer.status = status;
    answer.body = body;
    return answer;
}

Answer holding()
{
    Answer answer;
    answer.mode = Answer::Mode::Hold;
    return answer;
}

const TestCertificates& certificates()
{
    const TestCertificates& made = TestCertificates::get();
    EXPECT_TRUE(made.ok()) << made.error;
    return made;
}

std::string readText(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void writeText(const std::string& path, const std::string& text)
{
    std::ofstream file(path, std::ios::binary);
    file << text;
}

// ---------------------------------------------------------------------------
// HTTP: status, body, reason phrase, authentication, proxy.

TEST(ConfiguratorHttpTest, StatusBodyAndReasonPhraseReachTheResult)
{
    struct Case {
        int status;
        std::string body;
        int errorCode;
        const char* reason;
    };
    const Case cases[] = {
        {200, "hello", QNetworkReply::NoError, "OK"},
        {404, "no such page", QNetworkReply::ContentNotFoundError, "Not Found"},
        {401, "who are you", QNetworkReply::AuthenticationRequiredError, "Unauthorized"},
        {500, "broken", QNetworkReply::InternalServerError, "Internal Server Error"},
        {200, "gr\xc3\xbc\xc3\x9f" "e", QNetworkReply::NoError, "OK"},
    };
    RecordingServer server;
    ASSERT_TRUE(server.start()) << server.error();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        server.setDefaultAnswer(reply(c.status, c.body));
        ConnectionTestResult result;
        // An HTTP error status is no failure of the export.
        EXPECT_TRUE(exports().testConnection(tmp(httpParams(server.port(), "/status")), nullptr, nullptr, &result));
        EXPECT_EQ(result.errorCode, c.errorCode);
        EXPECT_EQ(result.text, QString::fromUtf8(c.body.c_str()));
        EXPECT_EQ(result.detail, QLatin1String(c.reason));
        EXPECT_FALSE(result.canceled);
        EXPECT_TRUE(result.certificate.isNull());
    }
    ASSERT_EQ(server.requestCount(), std::size(cases));
    EXPECT_EQ(server.requests()[0].method, "GET");
    EXPECT_EQ(server.requests()[0].target, "/status");
}

TEST(ConfiguratorHttpTest, ImportFromWebDownloadsWhateverTheDestinationType)
{
    RecordingServer server;
    ASSERT_TRUE(server.start()) << server.error();
    server.setDefaultAnswer(reply(200, "line 1\nline 2\n"));
    for (int destinationType : {0, 1, 2, 7}) {
        ConnectionTestParams params = httpParams(server.port(), "/file.txt");
        params.destinationType = destinationType;
        ConnectionTestResult result;
        EXPECT_TRUE(exports().importFromWeb(&params, nullptr, nullptr, &result)) << destinationType;
        EXPECT_EQ(result.text, QStringLiteral("line 1\nline 2\n")) << destinationType;
    }
    EXPECT_EQ(server.requestCount(), 4u);
}

TEST(ConfiguratorHttpTest, BasicAuthenticationOnlyForTypeOne)
{
    RecordingServer server;
    ASSERT_TRUE(server.start()) << server.error();
    for (int type : {0, 1, 2, 3}) {
        ConnectionTestParams params = httpParams(server.port());
        params.authenticationType = type;
        params.user = QStringLiteral("alice");
        params.password = QStringLiteral("pa:ss word");
        ConnectionTestResult result;
        ASSERT_TRUE(exports().testConnection(&params, nullptr, nullptr, &result));
    }
    const std::vector<RecordedRequest> requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_FALSE(requests[0].hasHeader("Authorization"));
    // Base64 of "alice:pa:ss word": the password keeps its colon and space.
    EXPECT_EQ(requests[1].header("Authorization"), "Basic YWxpY2U6cGE6c3Mgd29yZA==");
    EXPECT_FALSE(requests[2].hasHeader("Authorization"));
    EXPECT_FALSE(requests[3].hasHeader("Authorization"));
}

TEST(ConfiguratorHttpTest, ProxyIsUsedUnlessItsTypeIsNoProxy)
{
    TinyProxy proxy;
    ASSERT_TRUE(proxy.start()) << proxy.error();
    RecordingServer server;
    ASSERT_TRUE(server.start()) << server.error();
    server.setDefaultAnswer(reply(200, "via proxy"));

    const QNetworkProxy httpProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), proxy.port());
    ConnectionTestResult result;
    ASSERT_TRUE(exports().testConnection(tmp(httpParams(server.port())), nullptr, &httpProxy, &result));
    EXPECT_EQ(result.text, QStringLiteral("via proxy"));
    EXPECT_EQ(proxy.handledCount(), 1u);

    const QNetworkProxy none(QNetworkProxy::NoProxy);
    ASSERT_TRUE(exports().testConnection(tmp(httpParams(server.port())), nullptr, &none, &result));
    EXPECT_EQ(proxy.handledCount(), 1u);
    EXPECT_EQ(server.requestCount(), 2u);
}

TEST(ConfiguratorHttpTest, DeniedByTheProxyIsAnHttpErrorNotAFailure)
{
    TinyProxy proxy(TinyProxy::Mode::Deny);
    ASSERT_TRUE(proxy.start()) << proxy.error();
    RecordingServer server;
    ASSERT_TRUE(server.start()) << server.error();
    const QNetworkProxy httpProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), proxy.port());
    ConnectionTestResult result;
    EXPECT_TRUE(exports().testConnection(tmp(httpParams(server.port())), nullptr, &httpProxy, &result));
    EXPECT_NE(result.errorCode, QNetworkReply::NoError);
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST(ConfiguratorHttpTest, UnsupportedTypesDoNothing)
{
    RecordingServer server;
    ASSERT_TRUE(server.start()) << server.error();
    ConnectionTestParams params = httpParams(server.port());
    params.destinationType = 7;
    ConnectionTestResult result;
    result.text = QStringLiteral("untouched");
    EXPECT_TRUE(exports().testConnection(&params, nullptr, nullptr, &result));
    EXPECT_EQ(result.text, QStringLiteral("untouched"));

    // The certificate of a plain HTTP server: false, without a request.
    params = httpParams(server.port(), "/", 1);
    EXPECT_FALSE(exports().getServerCertificate(&params, nullptr, nullptr, &result));
    params = httpParams(server.port(), "/", 2);
    params.destinationType = 3;
    EXPECT_FALSE(exports().getServerCertificate(&params, nullptr, nullptr, &result));

    QStringList names{QStringLiteral("kept")};
    for (int type : {0, 3}) {
        params = httpParams(server.port());
        params.destinationType = type;
        EXPECT_FALSE(exports().getDatabases(&params, nullptr, nullptr, &names, &result));
        const QString database = QStringLiteral("db");
        EXPECT_FALSE(exports().getDocuments(&params, nullptr, nullptr, &database, &names, &result));
    }
    EXPECT_EQ(names, QStringList{QStringLiteral("kept")});
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST(ConfiguratorHttpTest, NullArgumentsAreRefused)
{
    ConnectionTestParams params;
    ConnectionTestResult result;
    QStringList names;
    EXPECT_FALSE(exports().testConnection(nullptr, nullptr, nullptr, &result));
    EXPECT_FALSE(exports().testConnection(&params, nullptr, nullptr, nullptr));
    EXPECT_FALSE(exports().importFromWeb(nullptr, nullptr, nullptr, &result));
    EXPECT_FALSE(exports().getServerCertificate(&params, nullptr, nullptr, nullptr));
    params.destinationType = 1;
    EXPECT_FALSE(exports().getDatabases(&params, nullptr, nullptr, nullptr, &result));
    EXPECT_FALSE(exports().getDocuments(&params, nullptr, nullptr, nullptr, nullptr, &result));
    EXPECT_TRUE(exports().cancel());
}

TEST(ConfiguratorHttpTest, AddressesThatAreNoUrlGiveAnErrorCode)
{
    struct Case {
        int protocol;
        const char* address;
    };
    const Case cases[] = {
        {0, "127.0.0.1:1/"},       // "tcp://" is no scheme the network access knows
        {1, "exa mple .invalid/"}, // a host name with spaces
        {1, ""},
        {1, "[::1"},               // an unterminated IPv6 literal
        {9, "just text"},          // no scheme at all
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        ConnectionTestParams params;
        params.protocol = c.protocol;
        params.address = QLatin1String(c.address);
        ConnectionTestResult result;
        EXPECT_TRUE(exports().testConnection(&params, nullptr, nullptr, &result));
        EXPECT_NE(result.errorCode, QNetworkReply::NoError);
        EXPECT_FALSE(result.canceled);
    }
}

TEST(ConfiguratorHttpTest, ServerThatNeverAnswersTimesOut)
{
    ScopedLimit limit(300);
    RecordingServer server;
    ASSERT_TRUE(server.start()) << server.error();
    server.setDefaultAnswer(holding());
    ConnectionTestResult result;
    EXPECT_FALSE(exports().testConnection(tmp(httpParams(server.port())), nullptr, nullptr, &result));
    EXPECT_EQ(result.errorCode, 4);
    EXPECT_EQ(result.text, QStringLiteral("Request has timed out!"));
    EXPECT_FALSE(result.canceled);
    EXPECT_EQ(server.requestCount(), 1u);
}

TEST(ConfiguratorHttpTest, CancelFromTheCallingThreadEndsTheWait)
{
    RecordingServer server;
    ASSERT_TRUE(server.start()) << server.error();
    server.setDefaultAnswer(holding());
    CancelWhen cancel([&] { return server.requestCount() == 1; });
    ConnectionTestResult result;
    result.text = QStringLiteral("untouched");
    result.errorCode = 77;
    EXPECT_FALSE(exports().testConnection(tmp(httpParams(server.port())), nullptr, nullptr, &result));
    EXPECT_TRUE(cancel.fired());
    EXPECT_TRUE(result.canceled);
    EXPECT_EQ(result.text, QStringLiteral("untouched"));
    EXPECT_EQ(result.errorCode, 77);
    EXPECT_TRUE(result.certificate.isNull());

    // The next operation starts afresh.
    server.setDefaultAnswer(reply(200, "again"));
    ASSERT_TRUE(exports().testConnection(tmp(httpParams(server.port())), nullptr, nullptr, &result));
    EXPECT_FALSE(result.canceled);
    EXPECT_EQ(result.text, QStringLiteral("again"));
}

// ---------------------------------------------------------------------------
// HTTPS: the server's certificate, client certificates.

class ConfiguratorHttpsTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(certificates().ok()); }

    // A server whose certificate no system authority issued; with
    // `clientAuthority`, it demands a client certificate issued by the test
    // authority.
    std::unique_ptr<RecordingServer> startServer(bool clientAuthority)
    {
        TlsSettings tls;
        tls.certificateFile = certificates().server.certificatePem;
        tls.keyFile = certificates().server.keyPem;
        if (clientAuthority)
            tls.clientAuthorityFile = certificates().authorityPem;
        auto server = std::make_unique<RecordingServer>(tls);
        EXPECT_TRUE(server->start()) << server->error();
        return server;
    }

    ConnectionTestParams certificateParams(uint16_t port, const std::string& certificate, const std::string& key,
                                           const std::string& password = std::string())
    {
        ConnectionTestParams params = httpParams(port, "/", 2);
        params.authenticationType = 2;
        params.certificateFolder = q(folder.path());
        params.certificateFile = q(certificate);
        params.privateKeyFile = q(key);
        params.privateKeyPassword = q(password);
        return params;
    }

    std::string copyIn(const std::string& source, const std::string& name)
    {
        writeText(folder.path() + "/" + name, readText(source));
        return name;
    }

    TempDir folder;
};

TEST_F(ConfiguratorHttpsTest, UntrustedServerCertificateIsReturned)
{
    auto server = startServer(false);
    server->setDefaultAnswer(reply(200, "secure"));
    const QSslCertificate expected = certificateIn(certificates().server.certificatePem);
    ASSERT_FALSE(expected.isNull());
    for (int destinationType : {0, 1}) {
        ConnectionTestParams params = httpParams(server->port(), "/", 2);
        params.destinationType = destinationType;
        ConnectionTestResult result;
        EXPECT_TRUE(exports().testConnection(&params, nullptr, nullptr, &result));
        EXPECT_EQ(result.errorCode, QNetworkReply::NoError);
        EXPECT_EQ(result.text, QStringLiteral("secure"));
        EXPECT_EQ(result.certificate, expected);

        ConnectionTestResult probe;
        EXPECT_TRUE(exports().getServerCertificate(&params, nullptr, nullptr, &probe));
        EXPECT_EQ(probe.certificate, expected);
    }
}

TEST_F(ConfiguratorHttpsTest, ClientCertificateFromFilesOrTheDefaultFile)
{
    auto server = startServer(true);
    const CertificateFiles& client = certificates().client;
    const std::string pem = copyIn(client.certificatePem, "client.pem");
    const std::string der = copyIn(client.certificateDer, "client.der");
    const std::string key = copyIn(client.keyPem, "client-key.pem");
    writeText(folder.path() + "/default.pem", readText(client.certificatePem) + readText(client.keyPem));
    CertificateDefaults defaults;
    defaults.defaultClientCertificateFile = QStringLiteral("default.pem");

    struct Case {
        const char* name;
        std::string certificate;
        std::string key;
        bool withDefaults;
        bool accepted;
    };
    const Case cases[] = {
        {"PEM certificate and key", pem, key, false, true},
        {"DER certificate, PEM key", der, key, false, true},
        {"missing certificate: the default file", "absent.pem", key, true, true},
        {"missing key: the default file", pem, "absent-key.pem", true, true},
        {"missing certificate, no default", "absent.pem", key, false, false},
        {"nothing at all", "", "", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server->clearRequests();
        ConnectionTestParams params = certificateParams(server->port(), c.certificate, c.key);
        ConnectionTestResult result;
        EXPECT_TRUE(exports().testConnection(&params, c.withDefaults ? &defaults : nullptr, nullptr, &result));
        if (c.accepted) {
            EXPECT_EQ(result.errorCode, QNetworkReply::NoError) << result.text.toStdString();
            ASSERT_EQ(server->requestCount(), 1u);
            EXPECT_FALSE(server->requests()[0].clientCertificateName.empty());
        } else {
            EXPECT_NE(result.errorCode, QNetworkReply::NoError);
            EXPECT_EQ(server->requestCount(), 0u);
        }
    }
}

TEST_F(ConfiguratorHttpsTest, BadCertificateAndKeyFilesFailTheHandshakeOnly)
{
    auto server = startServer(true);
    const CertificateFiles& client = certificates().client;
    const std::string pem = copyIn(client.certificatePem, "client.pem");
    const std::string key = copyIn(client.keyPem, "client-key.pem");
    writeText(folder.path() + "/garbage.pem", "this is no certificate\n");
    writeText(folder.path() + "/garbage.der", std::string("\x30\x82\xff\xff junk", 9));
    ASSERT_TRUE(mkdir((folder.path() + "/folder.pem").c_str(), 0700) == 0);
    // The key under a pass phrase.
    const ProcessResult encrypted =
        runProcess("/usr/bin/openssl", {"pkey", "-in", folder.path() + "/" + key, "-aes256", "-passout",
                                        "pass:right phrase", "-out", folder.path() + "/locked-key.pem"});
    ASSERT_EQ(encrypted.exitCode, 0) << encrypted.output;

    struct Case {
        const char* name;
        std::string certificate;
        std::string key;
        std::string password;
        bool accepted;
    };
    const Case cases[] = {
        {"locked key, right pass phrase", pem, "locked-key.pem", "right phrase", true},
        {"locked key, wrong pass phrase", pem, "locked-key.pem", "wrong phrase", false},
        {"locked key, no pass phrase", pem, "locked-key.pem", "", false},
        {"certificate file holds text", "garbage.pem", key, "", false},
        {"certificate file holds broken DER", "garbage.der", key, "", false},
        {"certificate name is a folder", "folder.pem", key, "", false},
        {"key file holds a certificate", pem, pem, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server->clearRequests();
        ConnectionTestParams params = certificateParams(server->port(), c.certificate, c.key, c.password);
        ConnectionTestResult result;
        EXPECT_TRUE(exports().testConnection(&params, nullptr, nullptr, &result));
        if (c.accepted) {
            EXPECT_EQ(result.errorCode, QNetworkReply::NoError) << result.text.toStdString();
            EXPECT_EQ(server->requestCount(), 1u);
        } else {
            EXPECT_NE(result.errorCode, QNetworkReply::NoError);
            EXPECT_EQ(server->requestCount(), 0u);
        }
    }

    if (geteuid() != 0) { // the superuser reads any file
        const std::string locked = copyIn(client.certificatePem, "unreadable.pem");
        ASSERT_EQ(chmod((folder.path() + "/" + locked).c_str(), 0), 0);
        server->clearRequests();
        ConnectionTestParams params = certificateParams(server->port(), locked, key);
        ConnectionTestResult result;
        EXPECT_TRUE(exports().testConnection(&params, nullptr, nullptr, &result));
        EXPECT_NE(result.errorCode, QNetworkReply::NoError);
        EXPECT_EQ(server->requestCount(), 0u);
    }
}

TEST_F(ConfiguratorHttpsTest, ServerThatEndsTheHandshakeGivesTheSocketError)
{
    // The server aborts the handshake of a client without certificate.
    auto server = startServer(true);
    for (int destinationType : {0, 1}) {
        ConnectionTestParams params = httpParams(server->port(), "/", 2);
        params.destinationType = destinationType;
        ConnectionTestResult result;
        EXPECT_TRUE(exports().getServerCertificate(&params, nullptr, nullptr, &result));
        EXPECT_NE(result.errorCode, QNetworkReply::NoError);
        EXPECT_FALSE(result.canceled);
    }
    EXPECT_EQ(server->requestCount(), 0u);
    EXPECT_GE(server->failedHandshakeCount(), 1u);
}

// ---------------------------------------------------------------------------
// The TLS certificate probe of a MongoDB server.

class ConfiguratorProbeTest : public ::testing::Test {
protected:
    static ConnectionTestParams probeParams(const QString& address)
    {
        ConnectionTestParams params;
        params.destinationType = 2;
        params.protocol = 4;
        params.address = address;
        return params;
    }
};

TEST_F(ConfiguratorProbeTest, UntrustedCertificateOfAMongoDbServerIsReturned)
{
    ASSERT_TRUE(certificates().ok());
    MongoServerOptions options;
    options.certificateFile = certificates().server.certificatePem;
    options.keyFile = certificates().server.keyPem;
    MongoTestServer server(options);
    ASSERT_TRUE(server.start()) << server.error();
    const QSslCertificate expected = certificateIn(certificates().server.certificatePem);
    const QString hostAndPort = QStringLiteral("127.0.0.1:%1").arg(server.port());
    // Without the scheme, with it, and with it after other text: only the
    // first gets "mongodb://" put in front.
    for (const QString& address : {hostAndPort, QStringLiteral("mongodb://") + hostAndPort,
                                   QStringLiteral("mongodb://") + hostAndPort + QStringLiteral("/?tls=true")}) {
        SCOPED_TRACE(address.toStdString());
        ConnectionTestParams params = probeParams(address);
        ConnectionTestResult result;
        result.canceled = true;
        EXPECT_TRUE(exports().getServerCertificate(&params, nullptr, nullptr, &result));
        EXPECT_FALSE(result.canceled);
        EXPECT_EQ(result.certificate, expected);
        EXPECT_FALSE(result.text.isEmpty()); // the socket's text of the untrusted issuer
    }
}

TEST_F(ConfiguratorProbeTest, ProtocolMustBeATlsOne)
{
    SilentListener listener;
    ConnectionTestParams params = probeParams(QStringLiteral("127.0.0.1:%1").arg(listener.port()));
    params.protocol = 3;
    ConnectionTestResult result;
    EXPECT_FALSE(exports().getServerCertificate(&params, nullptr, nullptr, &result));
}

TEST_F(ConfiguratorProbeTest, AddressThatIsNoUrlIsRefused)
{
    for (const char* address : {"mongodb://127.0.0.1:99999", "mongodb://[::1", "exa mple:1"}) {
        ConnectionTestParams params = probeParams(QLatin1String(address));
        ConnectionTestResult result;
        EXPECT_FALSE(exports().getServerCertificate(&params, nullptr, nullptr, &result)) << address;
    }
}

TEST_F(ConfiguratorProbeTest, ClosedPortAndEndedHandshakeGiveTheSocketError)
{
    // A port nobody listens on.
    uint16_t closedPort = 0;
    {
        SilentListener listener;
        closedPort = listener.port();
    }
    ConnectionTestParams params = probeParams(QStringLiteral("127.0.0.1:%1").arg(closedPort));
    ConnectionTestResult result;
    EXPECT_TRUE(exports().getServerCertificate(&params, nullptr, nullptr, &result));
    EXPECT_EQ(result.errorCode, QAbstractSocket::ConnectionRefusedError);
    EXPECT_TRUE(result.certificate.isNull());

    // An HTTPS server that demands a client certificate ends the handshake.
    ASSERT_TRUE(certificates().ok());
    TlsSettings tls;
    tls.certificateFile = certificates().server.certificatePem;
    tls.keyFile = certificates().server.keyPem;
    tls.clientAuthorityFile = certificates().authorityPem;
    RecordingServer server(tls);
    ASSERT_TRUE(server.start()) << server.error();
    params = probeParams(QStringLiteral("127.0.0.1:%1").arg(server.port()));
    EXPECT_TRUE(exports().getServerCertificate(&params, nullptr, nullptr, &result));
    EXPECT_NE(result.errorCode, 4);
}

TEST_F(ConfiguratorProbeTest, SilentServerTimesOutAndCancelEndsTheWait)
{
    SilentListener listener;
    const ConnectionTestParams params = probeParams(QStringLiteral("127.0.0.1:%1").arg(listener.port()));
    {
        ScopedLimit limit(300);
        ConnectionTestResult result;
        EXPECT_FALSE(exports().getServerCertificate(&params, nullptr, nullptr, &result));
        EXPECT_EQ(result.errorCode, 4);
        EXPECT_FALSE(result.canceled);
    }
    QTimer::singleShot(100, [] { exports().cancel(); });
    ConnectionTestResult result;
    result.text = QStringLiteral("untouched");
    EXPECT_FALSE(exports().getServerCertificate(&params, nullptr, nullptr, &result));
    EXPECT_TRUE(result.canceled);
    EXPECT_EQ(result.text, QStringLiteral("untouched"));
}

// ---------------------------------------------------------------------------
// CouchDB listings.

ConnectionTestParams couchParams(uint16_t port)
{
    ConnectionTestParams params = httpParams(port, "/");
    params.destinationType = 1;
    return params;
}

TEST(ConfiguratorCouchDbTest, DatabaseListingIsReadAsJson)
{
    struct Case {
        const char* name;
        std::string answer;
        QStringList expected;
    };
    const Case cases[] = {
        {"two names and a line feed", "[\"_users\",\"tanks\"]\n", {"_users", "tanks"}},
        {"one name", "[\"tanks\"]\n", {"tanks"}},
        {"no line feed", "[\"a\",\"b\"]", {"a", "b"}},
        {"an empty server", "[]\n", {}},
        {"a name with an escaped quote", "[\"a\\\"b\",\"c\"]\n", {"a\"b", "c"}},
        {"a name with a comma between quotes", "[\"x\\\",\\\"y\"]\n", {"x\",\"y"}},
        {"white space", "[ \"a\" , \"b\" ]\n", {"a", "b"}},
        {"no JSON", "<html>proxy error</html>", {}},
        {"an object", "{\"error\":\"x\"}", {}},
        {"numbers", "[1,2]", {}},
        {"empty body", "", {}},
    };
    RecordingServer server;
    ASSERT_TRUE(server.start()) << server.error();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.clearRequests();
        server.setDefaultAnswer(reply(200, c.answer));
        QStringList databases{QStringLiteral("stale")};
        ConnectionTestResult result;
        EXPECT_TRUE(exports().getDatabases(tmp(couchParams(server.port())), nullptr, nullptr, &databases, &result));
        EXPECT_EQ(databases, c.expected);
        ASSERT_EQ(server.requestCount(), 1u);
        EXPECT_EQ(server.requests()[0].target, "/_all_dbs");
    }
}

TEST(ConfiguratorCouchDbTest, ListingsFailOnHttpErrors)
{
    RecordingServer server;
    ASSERT_TRUE(server.start()) << server.error();
    server.setDefaultAnswer(reply(401, "{\"error\":\"unauthorized\"}"));
    QStringList names{QStringLiteral("kept")};
    ConnectionTestResult result;
    EXPECT_FALSE(exports().getDatabases(tmp(couchParams(server.port())), nullptr, nullptr, &names, &result));
    EXPECT_EQ(result.errorCode, QNetworkReply::AuthenticationRequiredError);
    const QString database = QStringLiteral("tanks");
    EXPECT_FALSE(exports().getDocuments(tmp(couchParams(server.port())), nullptr, nullptr, &database, &names, &result));
    EXPECT_EQ(names, QStringList{QStringLiteral("kept")});
}

TEST(ConfiguratorCouchDbTest, DocumentListingAppendsTheIds)
{
    struct Case {
        const char* name;
        std::string answer;
        QStringList expected;
    };
    const Case cases[] = {
        {"two rows", R"({"total_rows":2,"offset":0,"rows":[{"id":"a","key":"a","value":{"rev":"1-x"}},)"
                     R"({"id":"b\"c","key":"b","value":{}}]})",
         {"kept", "a", "b\"c"}},
        {"no rows", R"({"total_rows":0,"rows":[]})", {"kept"}},
        {"a row without id", R"({"rows":[{"key":"a"}]})", {"kept"}},
        {"no JSON", "oops", {"kept"}},
    };
    RecordingServer server;
    ASSERT_TRUE(server.start()) << server.error();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.clearRequests();
        server.setDefaultAnswer(reply(200, c.answer));
        QStringList names{QStringLiteral("kept")};
        ConnectionTestResult result;
        const QString database = QStringLiteral("tanks");
        ConnectionTestParams params = couchParams(server.port());
        params.address = QStringLiteral("127.0.0.1:%1").arg(server.port());
        EXPECT_TRUE(exports().getDocuments(&params, nullptr, nullptr, &database, &names, &result));
        EXPECT_EQ(names, c.expected);
        ASSERT_EQ(server.requestCount(), 1u);
        EXPECT_EQ(server.requests()[0].target, "/tanks/_all_docs?limit=100");
    }
}

TEST(ConfiguratorCouchDbTest, ListingsOfTheCouchDbServer)
{
    std::string why;
    ASSERT_TRUE(CouchDbServer::available(&why)) << why;
    CouchDbServer server("admin", "s3cret");
    ASSERT_TRUE(server.start()) << server.error();
    ASSERT_TRUE(server.createDatabase("tanks"));
    ASSERT_TRUE(server.createDatabase("pumps"));
    for (const char* id : {"tank1", "tank2"})
        ASSERT_EQ(server.request("PUT", std::string("/tanks/") + id, std::string("{\"level\":1}")).status, 201);

    ConnectionTestParams params = couchParams(server.port());
    params.authenticationType = 1;
    params.user = QStringLiteral("admin");
    params.password = QStringLiteral("s3cret");
    QStringList databases;
    ConnectionTestResult result;
    ASSERT_TRUE(exports().getDatabases(&params, nullptr, nullptr, &databases, &result)) << result.text.toStdString();
    EXPECT_TRUE(databases.contains(QStringLiteral("tanks"))) << result.text.toStdString();
    EXPECT_TRUE(databases.contains(QStringLiteral("pumps")));

    params.address = QStringLiteral("127.0.0.1:%1").arg(server.port());
    QStringList names;
    const QString database = QStringLiteral("tanks");
    ASSERT_TRUE(exports().getDocuments(&params, nullptr, nullptr, &database, &names, &result));
    EXPECT_EQ(names, (QStringList{QStringLiteral("tank1"), QStringLiteral("tank2")}));

    // Without the credentials the server refuses: the listing fails.
    params.authenticationType = 0;
    EXPECT_FALSE(exports().getDocuments(&params, nullptr, nullptr, &database, &names, &result));
    EXPECT_EQ(result.errorCode, QNetworkReply::AuthenticationRequiredError);
}

// ---------------------------------------------------------------------------
// MongoDB operations.

ConnectionTestParams mongoParams(const MongoTestServer& server, int protocol = 3)
{
    ConnectionTestParams params;
    params.destinationType = 2;
    params.protocol = protocol;
    params.address = QStringLiteral("127.0.0.1:%1").arg(server.port());
    return params;
}

TEST(ConfiguratorMongoDbTest, TestPingsTheServerWithOrWithoutTheScheme)
{
    MongoTestServer server;
    ASSERT_TRUE(server.start()) << server.error();
    for (const QString& prefix : {QString(), QStringLiteral("mongodb://")}) {
        ConnectionTestParams params = mongoParams(server);
        params.address.prepend(prefix);
        ConnectionTestResult result;
        result.errorCode = 77;
        ASSERT_TRUE(exports().testConnection(&params, nullptr, nullptr, &result)) << result.detail.toStdString();
        EXPECT_EQ(result.errorCode, 0);
        EXPECT_EQ(result.errorDomain, 0);
        EXPECT_TRUE(result.detail.isEmpty());
        EXPECT_TRUE(result.text.contains(QStringLiteral("\"ok\""))) << result.text.toStdString();
    }
    EXPECT_EQ(server.commandCount("ping"), 2u);
    bool appName = false;
    for (const MongoCommand& command : server.commands())
        appName = appName || command.json.find("Halvern Tessaro Gateway - Configurator") != std::string::npos;
    EXPECT_TRUE(appName);
}

TEST(ConfiguratorMongoDbTest, InvalidProtocolAndUriAreReported)
{
    MongoTestServer server;
    ASSERT_TRUE(server.start()) << server.error();
    ConnectionTestParams params = mongoParams(server, 2);
    ConnectionTestResult result;
    EXPECT_FALSE(exports().testConnection(&params, nullptr, nullptr, &result));
    EXPECT_EQ(result.errorCode, -1);
    EXPECT_EQ(result.detail, QStringLiteral("requested protocol type is invalid"));

    for (const char* address : {"mongodb://", "127.0.0.1:notaport", "mongodb://a:b:c@"}) {
        params = mongoParams(server);
        params.address = QLatin1String(address);
        EXPECT_FALSE(exports().testConnection(&params, nullptr, nullptr, &result)) << address;
        EXPECT_EQ(result.errorCode, -1) << address;
        EXPECT_EQ(result.detail, QStringLiteral("MongoDB server connection URI is invalid")) << address;
    }
    EXPECT_EQ(server.commandCount("ping"), 0u);
}

TEST(ConfiguratorMongoDbTest, DatabasesAndCollectionsAreListed)
{
    MongoTestServer server;
    ASSERT_TRUE(server.start()) << server.error();
    server.createCollection("plant", "tanks");
    server.createCollection("plant", "pumps");
    server.createCollection("archive", "old");

    QStringList databases{QStringLiteral("stale")};
    ConnectionTestResult result;
    ASSERT_TRUE(exports().getDatabases(tmp(mongoParams(server)), nullptr, nullptr, &databases, &result))
        << result.detail.toStdString();
    databases.sort();
    EXPECT_EQ(databases, (QStringList{QStringLiteral("archive"), QStringLiteral("plant")}));
    EXPECT_EQ(result.errorCode, 0);
    EXPECT_TRUE(result.text.contains(QStringLiteral("databases")));

    QStringList names{QStringLiteral("stale")};
    const QString database = QStringLiteral("plant");
    ASSERT_TRUE(exports().getDocuments(tmp(mongoParams(server)), nullptr, nullptr, &database, &names, &result))
        << result.detail.toStdString();
    names.sort();
    EXPECT_EQ(names, (QStringList{QStringLiteral("pumps"), QStringLiteral("tanks")}));

    const QString empty = QStringLiteral("nothing");
    ASSERT_TRUE(exports().getDocuments(tmp(mongoParams(server)), nullptr, nullptr, &empty, &names, &result));
    EXPECT_TRUE(names.isEmpty());
}

TEST(ConfiguratorMongoDbTest, RefusedCommandsGiveTheDriversError)
{
    MongoTestServer server;
    ASSERT_TRUE(server.start()) << server.error();
    server.createCollection("plant", "tanks");

    MongoFailure failure;
    failure.kind = MongoFailure::Kind::CommandError;
    failure.command = "listDatabases";
    failure.code = 13;
    failure.message = "not allowed to list";
    server.scriptFailure(failure);
    QStringList databases{QStringLiteral("stale")};
    ConnectionTestResult result;
    EXPECT_FALSE(exports().getDatabases(tmp(mongoParams(server)), nullptr, nullptr, &databases, &result));
    EXPECT_EQ(result.errorCode, 13);
    EXPECT_NE(result.errorDomain, 0);
    EXPECT_TRUE(result.detail.contains(QStringLiteral("not allowed to list"))) << result.detail.toStdString();
    EXPECT_TRUE(databases.isEmpty());

    // A database that cannot be pinged: no collections, the driver's error.
    failure.command = "ping";
    failure.message = "ping refused";
    server.scriptFailure(failure);
    QStringList names{QStringLiteral("stale")};
    const QString database = QStringLiteral("plant");
    EXPECT_FALSE(exports().getDocuments(tmp(mongoParams(server)), nullptr, nullptr, &database, &names, &result));
    EXPECT_EQ(result.errorCode, 13);
    EXPECT_TRUE(result.detail.contains(QStringLiteral("ping refused")));
    EXPECT_TRUE(names.isEmpty());

    // The listing itself refused after a good ping: a failure too.
    failure.command = "listCollections";
    failure.message = "listing refused";
    server.scriptFailure(failure);
    EXPECT_FALSE(exports().getDocuments(tmp(mongoParams(server)), nullptr, nullptr, &database, &names, &result));
    EXPECT_EQ(result.errorCode, 13);
    EXPECT_TRUE(result.detail.contains(QStringLiteral("listing refused")));
    EXPECT_TRUE(names.isEmpty());
}

TEST(ConfiguratorMongoDbTest, CredentialsAreSentAndAWrongPasswordIsRefused)
{
    MongoServerOptions options;
    options.username = "operator";
    options.password = "s3cret";
    MongoTestServer server(options);
    ASSERT_TRUE(server.start()) << server.error();
    server.createCollection("plant", "tanks");

    ConnectionTestParams params = mongoParams(server);
    params.authenticationType = 1;
    params.user = QStringLiteral("operator");
    params.password = QStringLiteral("s3cret");
    QStringList databases;
    ConnectionTestResult result;
    ASSERT_TRUE(exports().getDatabases(&params, nullptr, nullptr, &databases, &result)) << result.detail.toStdString();
    EXPECT_EQ(databases, QStringList{QStringLiteral("plant")});
    EXPECT_EQ(server.authenticationCount(), 1u);

    params.password = QStringLiteral("wrong");
    EXPECT_FALSE(exports().testConnection(&params, nullptr, nullptr, &result));
    EXPECT_EQ(result.errorCode, MONGOC_ERROR_CLIENT_AUTHENTICATE);
    EXPECT_EQ(result.errorDomain, MONGOC_ERROR_CLIENT);
    EXPECT_FALSE(result.detail.isEmpty());
    EXPECT_FALSE(result.detail.contains(QStringLiteral("wrong")));
    EXPECT_EQ(server.failedAuthenticationCount(), 1u);

    // Without credentials the listing is unauthorised.
    params.authenticationType = 0;
    EXPECT_FALSE(exports().getDatabases(&params, nullptr, nullptr, &databases, &result));
    EXPECT_EQ(result.errorCode, 13);
}

TEST(ConfiguratorMongoDbTest, TlsServerIsReachedWithoutCheckingItsCertificate)
{
    ASSERT_TRUE(certificates().ok());
    MongoServerOptions options;
    options.certificateFile = certificates().server.certificatePem;
    options.keyFile = certificates().server.keyPem;
    MongoTestServer server(options);
    ASSERT_TRUE(server.start()) << server.error();

    ConnectionTestResult result;
    EXPECT_TRUE(exports().testConnection(tmp(mongoParams(server, 4)), nullptr, nullptr, &result))
        << result.detail.toStdString();
    EXPECT_EQ(result.errorCode, 0);

    // Plain protocol against the TLS server: the driver's error.
    EXPECT_FALSE(exports().testConnection(tmp(mongoParams(server, 3)), nullptr, nullptr, &result));
    EXPECT_NE(result.errorCode, 0);
    EXPECT_FALSE(result.detail.isEmpty());

    // A client certificate for the TLS server: taken from the files.
    TempDir folder;
    writeText(folder.path() + "/client.pem",
              readText(certificates().client.certificatePem) + readText(certificates().client.keyPem));
    ConnectionTestParams params = mongoParams(server, 4);
    params.authenticationType = 2;
    params.certificateFolder = q(folder.path());
    params.certificateFile = QStringLiteral("client.pem");
    EXPECT_TRUE(exports().testConnection(&params, nullptr, nullptr, &result)) << result.detail.toStdString();
    // ... or from the default file.
    params.certificateFile = QStringLiteral("absent.pem");
    CertificateDefaults defaults;
    defaults.defaultClientCertificateFile = QStringLiteral("client.pem");
    EXPECT_TRUE(exports().testConnection(&params, &defaults, nullptr, &result)) << result.detail.toStdString();
}

TEST(ConfiguratorMongoDbTest, UnreachableServerIsADriverError)
{
    uint16_t closedPort = 0;
    {
        SilentListener listener;
        closedPort = listener.port();
    }
    ConnectionTestParams params;
    params.destinationType = 2;
    params.protocol = 3;
    params.address = QStringLiteral("127.0.0.1:%1").arg(closedPort);
    ConnectionTestResult result;
    EXPECT_FALSE(exports().testConnection(&params, nullptr, nullptr, &result));
    EXPECT_NE(result.errorCode, 0);
    EXPECT_NE(result.errorCode, 4);
    EXPECT_NE(result.errorDomain, 0);
    EXPECT_FALSE(result.detail.isEmpty());
}

// A server that holds the command: the export returns at its limit or at
// cancel and leaves the call to the helper's thread, which ends once the
// server goes (the server objects are destroyed at the end of each test;
// unloading the plug-in in main() waits for whatever is still running).
TEST(ConfiguratorMongoDbTest, HeldCommandTimesOutAndTheProcessGoesOn)
{
    MongoTestServer server;
    ASSERT_TRUE(server.start()) << server.error();
    MongoFailure hold;
    hold.kind = MongoFailure::Kind::Hold;
    hold.command = "ping";
    server.scriptFailure(hold);
    {
        ScopedLimit limit(500);
        ConnectionTestResult result;
        EXPECT_FALSE(exports().testConnection(tmp(mongoParams(server)), nullptr, nullptr, &result));
        EXPECT_EQ(result.errorCode, 4);
        EXPECT_EQ(result.text, QStringLiteral("Request has timed out!"));
    }
    // The next operation runs while the first is still held.
    ConnectionTestResult result;
    EXPECT_TRUE(exports().testConnection(tmp(mongoParams(server)), nullptr, nullptr, &result))
        << result.detail.toStdString();
    EXPECT_EQ(server.commandCount("ping"), 2u);
}

TEST(ConfiguratorMongoDbTest, CancelEndsEveryKindOfOperation)
{
    MongoTestServer server;
    ASSERT_TRUE(server.start()) << server.error();
    server.createCollection("plant", "tanks");
    const QString database = QStringLiteral("plant");
    struct Case {
        const char* command;
        std::function<bool(ConnectionTestResult&)> call;
    };
    const Case cases[] = {
        {"ping", [&](ConnectionTestResult& r) { return exports().testConnection(tmp(mongoParams(server)), nullptr, nullptr, &r); }},
        {"listDatabases",
         [&](ConnectionTestResult& r) {
             QStringList names;
             return exports().getDatabases(tmp(mongoParams(server)), nullptr, nullptr, &names, &r);
         }},
        {"listCollections",
         [&](ConnectionTestResult& r) {
             QStringList names;
             return exports().getDocuments(tmp(mongoParams(server)), nullptr, nullptr, &database, &names, &r);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        MongoFailure hold;
        hold.kind = MongoFailure::Kind::Hold;
        hold.command = c.command;
        server.scriptFailure(hold);
        const size_t before = server.commandCount(c.command);
        CancelWhen cancel([&] { return server.commandCount(c.command) > before; });
        ConnectionTestResult result;
        result.text = QStringLiteral("untouched");
        EXPECT_FALSE(c.call(result));
        EXPECT_TRUE(cancel.fired());
        EXPECT_EQ(result.text, QStringLiteral("untouched"));
    }
}

// Runs only in the child process of the next test: leaves a call held by a
// server that outlives the tests.
TEST(DISABLED_ConfiguratorChild, AbandonsACallTheServerKeepsHolding)
{
    g_heldServer = std::make_unique<MongoTestServer>();
    ASSERT_TRUE(g_heldServer->start()) << g_heldServer->error();
    MongoFailure hold;
    hold.kind = MongoFailure::Kind::Hold;
    hold.command = "ping";
    g_heldServer->scriptFailure(hold);
    ScopedLimit limit(300);
    ConnectionTestResult result;
    EXPECT_FALSE(exports().testConnection(tmp(mongoParams(*g_heldServer)), nullptr, nullptr, &result));
    EXPECT_EQ(result.errorCode, 4);
    EXPECT_EQ(g_heldServer->openConnectionCount(), 1u);
}

// Unloading the plug-in while a MongoDB call is still held: unloading waits
// until the driver's socket time-out (30 s) ends the call, then destroys
// the helper and its thread; the process ends cleanly.
TEST(ConfiguratorMongoDbTest, UnloadWaitsForACallStillHeld)
{
    const ProcessResult child =
        runProcess("/proc/self/exe", {"--gtest_also_run_disabled_tests",
                                      "--gtest_filter=DISABLED_ConfiguratorChild.AbandonsACallTheServerKeepsHolding"});
    EXPECT_EQ(child.exitCode, 0) << child.output;
    EXPECT_NE(child.output.find("[  PASSED  ] 1 test"), std::string::npos) << child.output;
    // Had the unload not waited, the held thread would have run on in code
    // that was unmapped: a crash, or a sanitizer report, not a clean end.
    EXPECT_EQ(child.output.find("Sanitizer"), std::string::npos) << child.output;
}

} // namespace

int main(int argc, char** argv)
{
    if (!keepOpenSslStateAtExit()) {
        std::fprintf(stderr, "OpenSSL refused to initialise\n");
        return 1;
    }
    qputenv("OCT_CONFIGURATOR_TIMEOUT_MS", QByteArray::number(ScopedLimit::kSuiteLimitMs));
    // A tool: its own application object first, then the plug-in.
    QCoreApplication application(argc, argv);
    octhost::PluginLibrary plugin;
    std::string error;
    if (!plugin.load(pluginPath(), &error)) {
        std::fprintf(stderr, "cannot load the plug-in: %s\n", error.c_str());
        return 1;
    }
    g_plugin = &plugin;
    if (!resolve(g_exports.testConnection, "HGF_AO_Client_TestConnection") ||
        !resolve(g_exports.cancel, "HGF_AO_Client_CancelTestConnection") ||
        !resolve(g_exports.importFromWeb, "HGF_AO_Client_ImportFromWeb") ||
        !resolve(g_exports.getServerCertificate, "HGF_AO_Client_GetRestServerCertificate") ||
        !resolve(g_exports.getDatabases, "HGF_AO_NoSQLClient_GetDatabases") ||
        !resolve(g_exports.getDocuments, "HGF_AO_NoSQLClient_GetDocuments"))
        return 1;
    ::testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    // Unloading destroys the tester, which waits for abandoned MongoDB calls.
    plugin.unload();
    g_heldServer.reset();
    if (QCoreApplication::instance() != &application) {
        std::fprintf(stderr, "the plug-in replaced the tool's application object\n");
        return 1;
    }
    return status;
}
