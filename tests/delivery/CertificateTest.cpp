// The certificate lists read from the trusted and rejected folders, and the
// client certificate and key put into HTTPS requests, with certificates and
// keys made by the openssl command in temporary folders.
#include "actions/RestTriggerAction.h"
#include "delivery/RestRequest.h"
#include "frame/CertificateList.h"
#include "frame/ConnectionManager.h"
#include "host/OctHost.h"
#include "host/PasswordCipher.h"
#include "runtime/HGCmnConvert.h"
#include "tests/support/InProcessPlugin.h"
#include "tests/support/RecordingServer.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

using configtest::line;
using inprocess::PluginTest;

// Passphrase of "client-enc.pem". Material gives it to openssl in plain text, the tests put it
// enciphered into the connection line, and the key can be read only if it comes out of there
// unchanged.
const char* kKeyPassword = "s3cret";

// Runs the openssl command; fails the test when it does not succeed.
void openssl(const std::vector<std::string>& arguments)
{
    const testsupport::ProcessResult result = testsupport::runProcess("/usr/bin/openssl", arguments);
    // A failed ASSERT leaves only this helper, not its caller, so the Material constructor carries
    // on after a failed command. SetUp therefore checks the outcome again.
    ASSERT_EQ(result.exitCode, 0) << result.output;
}

// Certificates and keys made once for the whole suite: for every name a
// self-signed certificate "<name>.der" (DER) with its key "<name>-key.pem"
// (PEM); for the client also "client.pem" (PEM), "client-key.der" (DER)
// and its key enciphered with kKeyPassword, "client-enc.pem".
class Material {
public:
    // Starts openssl once or more for each file, and generating RSA keys takes time, which is why
    // the tests share one object. The conversions of the client's files come last because they
    // read what the loop has written.
    Material()
    {
        auto in = [this](const std::string& file) { return dir.path() + "/" + file; };
        for (const std::string name : {"a", "b", "c", "client", "default"}) {
            // With -nodes the key is written without a passphrase, so key() can read it without
            // one. Two days of validity are enough, as the files are made anew for each suite.
            openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", in(name + "-key.pem"), "-out",
                     in(name + ".der"), "-outform", "DER", "-days", "2", "-subj", "/CN=" + name});
        }
        openssl({"x509", "-inform", "DER", "-in", in("client.der"), "-out", in("client.pem")});
        // -traditional asks for the plain RSA key structure instead of the PKCS#8 wrapping.
        openssl({"rsa", "-in", in("client-key.pem"), "-outform", "DER", "-traditional", "-out",
                 in("client-key.der")});
        openssl({"rsa", "-in", in("client-key.pem"), "-aes256", "-passout", std::string("pass:") + kKeyPassword,
                 "-out", in("client-enc.pem")});
    }

    QString path(const std::string& file) const { return QString::fromStdString(dir.path() + "/" + file); }
    // Gives a null certificate when the file is missing or unreadable; SetUp uses that to notice
    // that openssl failed.
    QSslCertificate certificate(const std::string& name) const
    {
        const QList<QSslCertificate> read = QSslCertificate::fromPath(path(name + ".der"), QSsl::Der);
        return read.isEmpty() ? QSslCertificate() : read.first();
    }
    // Reads the unenciphered PEM key, which serves as the reference also for the DER and
    // enciphered copies, since they hold the same key. The result is null when the file cannot be
    // opened.
    QSslKey key(const std::string& name) const
    {
        QFile file(path(name + "-key.pem"));
        if (!file.open(QIODevice::ReadOnly))
            return QSslKey();
        return QSslKey(file.readAll(), QSsl::Rsa, QSsl::Pem, QSsl::PrivateKey);
    }

    testsupport::TempDir dir;
};

// Empty outside a running suite: SetUpTestSuite fills it and TearDownTestSuite clears it, so it
// may be used only from within the tests and their fixture.
std::unique_ptr<Material> g_material;

// Gives each test an instance folder of its own and points the connection manager at it. A test
// puts files there with place() and write(), names the folders and default files with settings(),
// and has the manager read them; list() and flagOf() then look at the outcome.
class CertificateTest : public PluginTest {
protected:
    static void SetUpTestSuite()
    {
        // The base suite is set up first and torn down last, so the material exists only while the
        // plug-in's own set-up is in force.
        PluginTest::SetUpTestSuite();
        g_material = std::make_unique<Material>();
    }
    static void TearDownTestSuite()
    {
        g_material.reset();
        PluginTest::TearDownTestSuite();
    }

    void SetUp() override
    {
        PluginTest::SetUp();
        // A fatal failure in the base SetUp returns only from that method. Without this check the
        // lines below would go on with a plug-in that is not ready.
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        // Stops here when openssl could not make the files; otherwise later comparisons might hold
        // one null certificate against another.
        ASSERT_FALSE(g_material->certificate("a").isNull());
        // The manager is reached through a global function and outlives the single test, so the
        // folder of the test before has to be replaced.
        GetConnectionManager()->SetInstanceFolder(ToHGCmnString(instanceFolder()));
    }

    QString instanceFolder() const { return QString::fromStdString(m_instance.path()); }

    // Copies a file of the material to a path below the instance folder.
    void place(const std::string& file, const std::string& target)
    {
        const QString destination = instanceFolder() + "/" + QString::fromStdString(target);
        // Neither copying nor opening a file creates missing folders, so the path is made first.
        ASSERT_TRUE(QDir().mkpath(QFileInfo(destination).path()));
        // QFile::copy refuses to overwrite, so an earlier file at the target has to go first.
        QFile::remove(destination);
        ASSERT_TRUE(QFile::copy(g_material->path(file), destination)) << target;
    }
    // Puts arbitrary bytes below the instance folder, for files that no openssl command would
    // make. The file is closed when the method returns, so the content is on disk before a test
    // has it read.
    void write(const std::string& target, const QByteArray& content)
    {
        const QString destination = instanceFolder() + "/" + QString::fromStdString(target);
        ASSERT_TRUE(QDir().mkpath(QFileInfo(destination).path()));
        QFile file(destination);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }

    // The five certificate texts of a kind: trusted folder, default client
    // certificate and key, rejected folder.
    static void settings(uint32_t kind, const char16_t* trusted, const char16_t* certificate, const char16_t* key,
                         const char16_t* rejected)
    {
        // Slot 0 stays null; the four texts take slots 1 to 4, and their order here decides which
        // text is the trusted folder and which the rejected one.
        const char16_t* texts[CertificateSettings::kCount] = {nullptr, trusted, certificate, key, rejected};
        GetConnectionManager()->SetCertificateSettings(kind, texts);
    }

    static CertificateList list(uint32_t kind) { return GetConnectionManager()->certificateList(kind); }
    // The flag of a material certificate in a list, or -1 when not listed.
    static int flagOf(uint32_t kind, const std::string& name)
    {
        const CertificateListEntry* entry = FindCertificate(list(kind), g_material->certificate(name));
        return entry ? static_cast<int>(entry->flag) : -1;
    }

private:
    // googletest builds a new fixture object for each test, so the folder is never shared between
    // tests.
    testsupport::TempDir m_instance;
};

// Loads twice. The first load shows which files count and which folder wins, the second what
// remains of the entries after files have gone and come.
TEST_F(CertificateTest, CertificateInTrustedAndRejectedFolderEndsRejected)
{
    place("a.der", "trusted/a.der");
    place("b.der", "trusted/b.der");
    place("b.der", "rejected/b.der");
    place("c.der", "rejected/c.der");
    // Not read: other suffixes, a PEM file, a file that is no certificate,
    // and files of a folder below.
    place("client.pem", "trusted/client.pem");
    // Valid DER content, but the name ends in ".txt"; having "DER" in the middle does not make it
    // a certificate file.
    place("client.der", "trusted/client.DER.txt");
    write("trusted/broken.der", QByteArray("not a certificate"));
    // Folders are not searched downwards, so this valid certificate has to stay unlisted.
    place("default.der", "trusted/sub/default.der");

    // The two texts use different separators on purpose; both lead to a folder below the instance
    // folder.
    settings(OCT_KIND_REST, u".\\trusted", nullptr, nullptr, u"./rejected");
    GetConnectionManager()->LoadCertificateLists();

    EXPECT_EQ(flagOf(OCT_KIND_REST, "a"), 1);
    // b.der lies in both folders and ends with flag 0: the rejected folder has the last word. Flag
    // 1 stands for trusted.
    EXPECT_EQ(flagOf(OCT_KIND_REST, "b"), 0);
    EXPECT_EQ(flagOf(OCT_KIND_REST, "c"), 0);
    EXPECT_EQ(flagOf(OCT_KIND_REST, "client"), -1);
    EXPECT_EQ(flagOf(OCT_KIND_REST, "default"), -1);
    // The total is a, b and c. It would also reveal an entry that none of the checks above asks
    // for.
    EXPECT_EQ(list(OCT_KIND_REST).size(), 3);
    // The other kind's list stays empty.
    EXPECT_TRUE(list(OCT_KIND_NOSQL).isEmpty());

    // A later load adds and updates, but never removes.
    ASSERT_TRUE(QFile::remove(instanceFolder() + "/trusted/a.der"));
    // Only the rejected copy of b goes. Its trusted copy is still there, so the next load turns
    // the flag from 0 to 1.
    ASSERT_TRUE(QFile::remove(instanceFolder() + "/rejected/b.der"));
    place("client.der", "trusted/client.der");
    GetConnectionManager()->LoadCertificateLists();
    // The file of a is gone, yet its entry stays trusted: deleting a file does not withdraw trust
    // while the manager keeps its list.
    EXPECT_EQ(flagOf(OCT_KIND_REST, "a"), 1);
    EXPECT_EQ(flagOf(OCT_KIND_REST, "b"), 1);
    EXPECT_EQ(flagOf(OCT_KIND_REST, "client"), 1);
    // The three entries of the first load plus client; a would be missing here if a load started
    // from an empty list.
    EXPECT_EQ(list(OCT_KIND_REST).size(), 4);
}

TEST_F(CertificateTest, FolderTextsLoseEveryDotAndReadBackslashesAsSeparators)
{
    struct Case {
        const char16_t* text;
        const char* folder;     // where the text leads, below the instance folder
        const char* notFolder;  // the folder as written, which is not read ("" none)
    };
    // Worked through for the last row: ".\sub.d\tr.usted\" loses its three dots and its
    // backslashes become slashes, which leaves "/subd/trusted/". For "..\certs" both dots go, so
    // the text cannot lead to the parent folder.
    const std::vector<Case> cases = {
        {u".\\certs", "certs", ""},
        {u"./certs", "certs", ""},
        {u"\\certs", "certs", ""},
        {u"/my.certs", "mycerts", "my.certs"},
        {u"..\\certs", "certs", ""},
        {u".\\sub.d\\tr.usted\\", "subd/trusted", "sub.d/tr.usted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(QString::fromUtf16(c.text).toStdString());
        testsupport::TempDir instance;
        const QString folder = QString::fromStdString(instance.path());
        GetConnectionManager()->SetInstanceFolder(ToHGCmnString(folder));
        QDir().mkpath(folder + "/" + c.folder);
        ASSERT_TRUE(QFile::copy(g_material->path("a.der"), folder + "/" + c.folder + "/a.der"));
        // Puts a different certificate into the folder as written. If the dots were kept, b would
        // be listed and a would not.
        if (*c.notFolder) {
            QDir().mkpath(folder + "/" + c.notFolder);
            ASSERT_TRUE(QFile::copy(g_material->path("b.der"), folder + "/" + c.notFolder + "/b.der"));
        }
        settings(OCT_KIND_NOSQL, c.text, nullptr, nullptr, nullptr);
        GetConnectionManager()->LoadCertificateLists();
        EXPECT_EQ(flagOf(OCT_KIND_NOSQL, "a"), 1);
        EXPECT_EQ(flagOf(OCT_KIND_NOSQL, "b"), -1);
        EXPECT_TRUE(list(OCT_KIND_REST).isEmpty());
    }
}

// Calls the folder and file helpers directly, without the manager. Bad input has to end in a count
// of 0 or in false, and must leave the list and the configuration as they were.
TEST_F(CertificateTest, FolderHelpersRefuseWhatIsNoCertificate)
{
    CertificateList certificates;
    EXPECT_EQ(AddCertificatesFromFolder(&certificates, instanceFolder() + "/missing", 1), 0);
    // 0x30 is the byte that opens a DER certificate, so this file looks right at its start and
    // fails only when it is parsed.
    write("bad/broken.der", QByteArray(5000, '\x30'));
    write("bad/empty.der", QByteArray());
    EXPECT_EQ(AddCertificatesFromFolder(&certificates, instanceFolder() + "/bad", 1), 0);
    EXPECT_TRUE(certificates.isEmpty());
    // Looking up a null certificate is allowed and finds nothing.
    EXPECT_EQ(FindCertificate(certificates, QSslCertificate()), nullptr);

    QSslConfiguration configuration;
    // The PEM frame is correct but "AAAA" decodes to three zero bytes, so the failure comes from
    // the content and not from missing markers.
    write("broken.pem", QByteArray("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"));
    EXPECT_FALSE(LoadClientCertificate(&configuration, instanceFolder() + "/broken.pem"));
    EXPECT_FALSE(LoadClientCertificate(&configuration, instanceFolder() + "/missing.der"));
    // A folder given in place of a file has to be refused as well.
    EXPECT_FALSE(LoadClientCertificate(&configuration, instanceFolder()));
    EXPECT_FALSE(LoadClientPrivateKey(&configuration, instanceFolder() + "/broken.pem", QByteArray()));
    EXPECT_TRUE(configuration.localCertificate().isNull());
    EXPECT_TRUE(configuration.privateKey().isNull());
    // Unreadable files are reported; missing ones are not.
    EXPECT_EQ(traceCount(2), 2u);
}

// What ApplyClientCertificate puts into a request of a connection.
struct ClientCase {
    const char* name;
    const char16_t* scheme; // HTTP or HTTPS
    bool certificateAuthentication;
    const char16_t* certificateFile;
    const char16_t* keyFile;
    // In plain text here; the test enciphers it before it goes into the connection line.
    const char* password;
    bool defaults;               // REST defaults default.der / default-key.pem
    const char* expectCertificate; // material name, "" none
    // Kept apart from the certificate because one can be set without the other: a wrong password
    // without defaults gives the client certificate and no key.
    const char* expectKey;
    // Makes googletest print the case's name; otherwise it would dump the bytes of the struct.
    friend void PrintTo(const ClientCase& c, std::ostream* os) { *os << c.name; }
};

// Joins the folder fixture with the table of cases. It counts as a suite of its own, so the suite
// set-up runs again and makes its own material.
class ClientCertificateTest : public CertificateTest, public ::testing::WithParamInterface<ClientCase> {};

// Lays out the files, writes a connection line for the case, has it parsed and compares what ends
// up in the request's SSL configuration. Nothing is sent.
TEST_P(ClientCertificateTest, PutsTheConnectionsOrTheDefaultFilesIntoTheRequest)
{
    const ClientCase& c = GetParam();
    place("client.der", "client.der");
    place("client.pem", "client.pem");
    place("client.pem", "client.PEM"); // PEM content, read as DER
    place("client.der", "client.crt");
    place("client.der", "certs/client.der");
    place("client-key.pem", "client-key.pem");
    place("client-key.pem", "certs/client-key.pem");
    place("client-key.der", "client-key.der");
    place("client-enc.pem", "client-enc.pem");
    place("default.der", "defaults/default.der");
    place("default-key.pem", "defaults/default-key.pem");
    if (c.defaults)
        settings(OCT_KIND_REST, nullptr, u"defaults\\default.der", u"defaults/default-key.pem", nullptr);
    // The NoSQL defaults never serve a REST connection.
    settings(OCT_KIND_NOSQL, nullptr, u"client.der", u"client-key.pem", nullptr);

    // The connection line carries the password enciphered, so the key opens only if it is
    // deciphered on the way to the file.
    const std::u16string stored = octhost::FromUtf8(octhost::EncipherPassword(c.password));
    std::vector<std::u16string> fields = {u"REST", u"t1", u"Conn", u"Active", c.scheme, u"srv"};
    // The number of columns depends on the authentication: "Certificate" is followed by the
    // certificate file, the password and the key file, "Anonymous" by none. All later columns move
    // accordingly, so the three must be left out and not left empty.
    if (c.certificateAuthentication) {
        for (const std::u16string& field : {std::u16string(u"Certificate"), std::u16string(c.certificateFile),
                                            stored, std::u16string(c.keyFile)})
            fields.push_back(field);
    } else {
        fields.push_back(u"Anonymous");
    }
    // These columns are the same for both kinds of authentication and have to keep this order,
    // since fields are told apart by position.
    for (const char16_t* field : {u"x", u"y", u"0", u"Inactive", u"saf", u"1", u"1", u"Off", u"FALSE", u"1", u"utc",
                                  u"", u"FALSE", u"0"})
        fields.push_back(field);
    std::u16string text;
    // The tab is left out only while the text is still empty. That works because the first field
    // is "REST"; later empty fields still get their tab and keep their column.
    for (const std::u16string& field : fields)
        text += (text.empty() ? u"" : u"\t") + field;
    parse(text + u"\n");
    IConfigTask* task = connection(u"t1");
    ASSERT_NE(task, nullptr);

    // The URL is https in every case, also in "HttpGetsNothing". That row therefore shows that the
    // scheme is taken from the connection and not from the request.
    QNetworkRequest request(QUrl(QStringLiteral("https://srv/")));
    GetConnectionManager()->ApplyClientCertificate(&request, *task);
    const QSslConfiguration configuration = request.sslConfiguration();
    if (*c.expectCertificate)
        EXPECT_EQ(configuration.localCertificate(), g_material->certificate(c.expectCertificate));
    else
        EXPECT_TRUE(configuration.localCertificate().isNull());
    if (*c.expectKey) {
        // Two null keys compare equal, so the key has to be known to be set before the comparison
        // says anything.
        ASSERT_FALSE(configuration.privateKey().isNull());
        EXPECT_EQ(configuration.privateKey(), g_material->key(c.expectKey));
    } else {
        EXPECT_TRUE(configuration.privateKey().isNull());
    }
}

// Certificate and key are replaced as a pair, and the key decides: in "MissingKeyTakesDefaults"
// client.der could be read, yet both files come from the defaults. The names become test names, so
// they must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Files, ClientCertificateTest,
    ::testing::Values(
        ClientCase{"DerCertificatePemKey", u"HTTPS", true, u"client.der", u"client-key.pem", "", true, "client", "client"},
        ClientCase{"PemCertificateDerKey", u"HTTPS", true, u"client.pem", u"client-key.der", "", true, "client", "client"},
        ClientCase{"OtherSuffixIsDer", u"HTTPS", true, u"client.crt", u"client-key.der", "", false, "client", "client"},
        // Only "pem" exactly means PEM: the certificate is not read, the
        // key is, so the defaults are not taken.
        ClientCase{"UpperCasePemIsReadAsDer", u"HTTPS", true, u"client.PEM", u"client-key.pem", "", true, "", "client"},
        ClientCase{"BackslashSeparators", u"HTTPS", true, u"certs\\client.der", u"certs\\client-key.pem", "", false,
                   "client", "client"},
        ClientCase{"EncipheredKeyWithItsPassword", u"HTTPS", true, u"client.der", u"client-enc.pem", kKeyPassword,
                   false, "client", "client"},
        // A key that cannot be read is not set: the defaults serve instead.
        ClientCase{"EncipheredKeyWrongPassword", u"HTTPS", true, u"client.der", u"client-enc.pem", "wrong", true,
                   "default", "default"},
        ClientCase{"EncipheredKeyWrongPasswordNoDefaults", u"HTTPS", true, u"client.der", u"client-enc.pem", "wrong",
                   false, "client", ""},
        ClientCase{"MissingKeyTakesDefaults", u"HTTPS", true, u"client.der", u"missing.pem", "", true, "default",
                   "default"},
        ClientCase{"MissingFilesTakeDefaults", u"HTTPS", true, u"missing.der", u"missing.pem", "", true, "default",
                   "default"},
        ClientCase{"MissingFilesAndDefaults", u"HTTPS", true, u"missing.der", u"missing.pem", "", false, "", ""},
        ClientCase{"HttpGetsNothing", u"HTTP", true, u"client.der", u"client-key.pem", "", true, "", ""},
        ClientCase{"AnonymousGetsNothing", u"HTTPS", false, u"", u"", "", true, "", ""}),
    [](const ::testing::TestParamInfo<ClientCase>& info) { return std::string(info.param.name); });

// The connection names two files that do not exist, so the defaults have to serve. The REST
// defaults point at files that do exist; if the kinds were mixed up, the request would carry the
// client certificate instead of the default one.
TEST_F(CertificateTest, NoSqlConnectionsTakeTheNoSqlDefaults)
{
    place("client.der", "client.der");
    place("default.der", "default.der");
    place("default-key.pem", "default-key.pem");
    place("client-key.pem", "client-key.pem");
    settings(OCT_KIND_REST, nullptr, u"client.der", u"client-key.pem", nullptr);
    settings(OCT_KIND_NOSQL, nullptr, u"default.der", u"default-key.pem", nullptr);
    parse(line({u"NOSQL", u"c1", u"Couch", u"Active", u"CouchDB", u"HTTPS", u"srv", u"Certificate", u"none.der",
                u"00", u"none.pem", u"5", u"Inactive", u"saf", u"1", u"1", u"Off", u"FALSE", u"2", u"utc", u"",
                u"FALSE", u"0"}));
    IConfigTask* task = connection(u"c1");
    ASSERT_NE(task, nullptr);
    QNetworkRequest request(QUrl(QStringLiteral("https://srv/")));
    GetConnectionManager()->ApplyClientCertificate(&request, *task);
    EXPECT_EQ(request.sslConfiguration().localCertificate(), g_material->certificate("default"));
    EXPECT_EQ(request.sslConfiguration().privateKey(), g_material->key("default"));
}

// Uses the enciphered key, so a correct result needs the stored password both when the request is
// built and when it is read back from its record.
TEST_F(CertificateTest, RestRequestCarriesTheClientCertificateAlsoWhenReadBack)
{
    place("client.der", "client.der");
    place("client-enc.pem", "client-enc.pem");
    const std::u16string stored = octhost::FromUtf8(octhost::EncipherPassword(kKeyPassword));
    parse(line({u"REST", u"t1", u"Conn", u"Active", u"HTTPS", u"srv", u"Certificate", u"client.der", stored,
                u"client-enc.pem", u"x", u"y", u"0", u"Inactive", u"saf", u"1", u"1", u"Off", u"FALSE", u"1",
                u"utc", u"", u"FALSE", u"0"}));
    parseActions(line({u"REST_REQ", u"", u"t1", u"Post", u"Active", u"p", u"POST", u"", u"{}", u"t", u"e"}));
    auto* post = action<RestTriggerAction>(u"t1", "Post");
    ASSERT_NE(post, nullptr);

    // Building the request from the action is enough to put the certificate in; the test makes no
    // separate call for it.
    RestRequest request(post);
    ASSERT_NE(request.networkRequest(), nullptr);
    EXPECT_EQ(request.networkRequest()->sslConfiguration().localCertificate(), g_material->certificate("client"));
    EXPECT_EQ(request.networkRequest()->sslConfiguration().privateKey(), g_material->key("client"));
    // Nothing of the key or its password is in the record.
    const QByteArray record = IRequest::WriteRecord(request);
    EXPECT_EQ(record.indexOf(QByteArray(kKeyPassword)), -1);

    // The caller owns what ReadRecord returns, hence the unique_ptr; the cast below only borrows
    // the object.
    std::unique_ptr<IRequest> back(IRequest::ReadRecord(record));
    auto* rest = dynamic_cast<RestRequest*>(back.get());
    ASSERT_NE(rest, nullptr);
    ASSERT_NE(rest->networkRequest(), nullptr);
    EXPECT_EQ(rest->networkRequest()->sslConfiguration().localCertificate(), g_material->certificate("client"));
    // The key cannot have come from the record, so it is obtained again on reading. The connection
    // and its files must therefore still be there when a stored request is read back.
    EXPECT_EQ(rest->networkRequest()->sslConfiguration().privateKey(), g_material->key("client"));
}

// Asks the action directly about certificates, without a server: first with no list at all, then
// with one trusted and one rejected entry, and finally for the cases where no certificate arrived.
TEST_F(CertificateTest, ServerCertificateIsAcceptedOnlyWhenListedAsTrusted)
{
    parse(line({u"REST", u"t1", u"Conn", u"Active", u"HTTPS", u"srv", u"Anonymous", u"x", u"y", u"0", u"Inactive",
                u"saf", u"1", u"1", u"Off", u"FALSE", u"1", u"utc", u"", u"FALSE", u"0"}));
    parseActions(line({u"REST_REQ", u"", u"t1", u"Post", u"Active", u"p", u"POST", u"", u"{}", u"t", u"e"}));
    auto* post = action<RestTriggerAction>(u"t1", "Post");
    ASSERT_NE(post, nullptr);

    // Nothing listed yet: no certificate is accepted.
    EXPECT_FALSE(post->CheckServerCertificate(g_material->certificate("a"), u"Conn", false, 0));
    // An empty list has a message of its own, which differs from that for a rejected certificate
    // and names the connection.
    EXPECT_TRUE(hasTrace(2, u"ITriggerAction: No certificates found for connection Conn! Actions of this connection "
                            u"will not be executed!"));

    place("a.der", "trusted/a.der");
    place("b.der", "rejected/b.der");
    settings(OCT_KIND_REST, u"/trusted", nullptr, nullptr, u"/rejected");
    GetConnectionManager()->LoadCertificateLists();

    struct Case {
        const char* name;
        std::string certificate; // empty: none
        bool timedOut;
        bool accepted;
        std::u16string trace; // level 2; empty: none
    };
    // A certificate in neither folder is refused just like a rejected one, but leaves no level 2
    // trace. Of the two rows without a certificate, only the timed-out one quotes the error code.
    const std::vector<Case> cases = {
        {"Trusted", "a", false, true, u""},
        {"Rejected", "b", false, false,
         u"ITriggerAction: The certificate for connection Conn is rejected! Actions of this connection will not be "
         u"executed!"},
        {"NotListed", "c", false, false, u""},
        {"NoneTimedOut", "", true, false,
         u"ITriggerAction: Retrieving the certificate from server with connection Conn has timedout: error code 5!"},
        {"NoneReceived", "", false, false,
         u"ITriggerAction: Retrieving the certificate from server with connection Conn was unsuccessful: the "
         u"certificate is null!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row counts its own traces, so those of the row before have to go.
        clearTraces();
        const QSslCertificate certificate =
            c.certificate.empty() ? QSslCertificate() : g_material->certificate(c.certificate);
        // The 5 is passed in every row, but shows up only in the trace of the row that timed out.
        EXPECT_EQ(post->CheckServerCertificate(certificate, u"Conn", c.timedOut, 5), c.accepted);
        if (c.trace.empty())
            EXPECT_EQ(traceCount(2), 0u);
        else
            EXPECT_TRUE(hasTrace(2, c.trace));
    }
}

// The probe that fetches an https server's certificate goes out before the
// certificate is known to be trusted: whoever answers it sees what it
// carries. It carries the URL and nothing else of the request: no
// credentials, no configured header field, no payload. Two servers whose
// certificate is refused (rejected, not listed) log every byte they read.
TEST_F(CertificateTest, ProbeOfARefusedServerCarriesNoCredentialsHeadersOrPayload)
{
    // The server needs its certificate and key as PEM files, so this test uses the shared test
    // certificates; of the suite's material it takes only a.der.
    const testsupport::TestCertificates& files = testsupport::TestCertificates::get();
    ASSERT_TRUE(files.ok()) << files.error;
    // The secrets are distinctive strings, so finding one among the received bytes cannot be
    // chance. The Base64 form is needed too, because Basic authentication never sends the password
    // as typed.
    const std::string password = "pr0be-s3cret";
    const std::string apiKey = "api-key-5829";
    const std::string payload = "payload-7731";
    // "operator:pr0be-s3cret" in Base64, as the delivery's Authorization
    // field carries it.
    const std::string credentials = QByteArray("operator:pr0be-s3cret").toBase64().toStdString();

    // Keeps a trusted certificate in the list, so the servers are refused for their own
    // certificates and not because nothing is trusted.
    place("a.der", "trusted/a.der");
    // place() copies only from the suite's material, so the folder for this file has to be made by
    // hand.
    QDir().mkpath(instanceFolder() + "/rejected");
    ASSERT_TRUE(QFile::copy(QString::fromStdString(files.server.certificateDer), instanceFolder() + "/rejected/server.der"));
    settings(OCT_KIND_REST, u"/trusted", nullptr, nullptr, u"/rejected");
    GetConnectionManager()->LoadCertificateLists();

    struct Case {
        const char* name;
        const testsupport::CertificateFiles* serverFiles;
    };
    // The server's certificate is in the rejected folder; the self-signed
    // one is in neither.
    const std::vector<Case> cases = {{"Rejected", &files.server}, {"NotListed", &files.selfSigned}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clearTraces();
        testsupport::RecordingServer server(
            testsupport::TlsSettings{c.serverFiles->certificatePem, c.serverFiles->keyPem, ""});
        ASSERT_TRUE(server.start()) << server.error();
        // Each round has its own task id. The lookup of the action then cannot return the one from
        // the round before, whose connection holds the port of a server that is gone.
        const std::u16string taskId = c.name == std::string("Rejected") ? u"r1" : u"n1";
        const std::u16string stored = octhost::FromUtf8(octhost::EncipherPassword(password));
        parse(line({u"REST", taskId, u"Conn", u"Active", u"HTTPS",
                    octhost::FromUtf8("127.0.0.1:" + std::to_string(server.port())), u"UsernameAndPassword",
                    u"operator", stored, u"x", u"y", u"5", u"Inactive", u"saf", u"1", u"1", u"Off", u"FALSE", u"1",
                    u"utc", u"", u"FALSE", u"0"}));
        // The header fields are configured as JSON text, here {"X-Api-Key":"api-key-5829"}, and
        // "in" becomes the path "/in" that the server sees.
        parseActions(line({u"REST_REQ", u"", taskId, u"Post", u"Active", u"in", u"POST",
                           u"{\"X-Api-Key\":\"" + octhost::FromUtf8(apiKey) + u"\"}", octhost::FromUtf8(payload),
                           u"application/json", u"e"}));
        auto* post = action<RestTriggerAction>(taskId.c_str(), "Post");
        ASSERT_NE(post, nullptr);

        // What the delivery would carry, so that the probe had it at hand.
        {
            RestRequest request(post);
            ASSERT_NE(request.networkRequest(), nullptr);
            // Without these two checks the test would also pass if the credentials and the header
            // field had never been configured properly.
            EXPECT_EQ(request.networkRequest()->rawHeader("Authorization").toStdString(), "Basic " + credentials);
            EXPECT_EQ(request.networkRequest()->rawHeader("X-Api-Key").toStdString(), apiKey);
        }

        // Dispatch returns 0 although nothing is delivered; that the request was refused shows
        // only in the dropped count and the trace.
        EXPECT_EQ(post->Dispatch(post->CreateRequest()), 0);
        EXPECT_EQ(post->droppedCount(), 1u);
        EXPECT_TRUE(hasTrace(2, u"RestTriggerAction - action " + octhost::FromUtf8(payload) + u" will not be executed!"));

        // The probe arrived, and nothing of the secrets with it.
        ASSERT_EQ(server.requestCount(), 1u);
        // The action is configured as POST, so a GET with an empty body is the probe and not the
        // delivery.
        EXPECT_EQ(server.requests()[0].method, "GET");
        EXPECT_EQ(server.requests()[0].target, "/in");
        EXPECT_TRUE(server.requests()[0].body.empty());
        // The raw bytes are searched as well as the parsed request, so a secret is found wherever
        // in the stream it stands.
        const std::string bytes = server.receivedBytes();
        // rfind with position 0 can match only at the very start, so this checks that the probe's
        // request line came first.
        EXPECT_EQ(bytes.rfind("GET /in HTTP/1.1\r\n", 0), 0u) << bytes;
        // The field names are searched along with the values: an Authorization field would be
        // noticed even if its value were encoded differently, and Content-Type would announce a
        // payload.
        for (const std::string& secret : {credentials, password, apiKey, payload, std::string("Authorization"),
                                          std::string("X-Api-Key"), std::string("Content-Type")})
            EXPECT_EQ(bytes.find(secret), std::string::npos) << secret << " reached the server:\n" << bytes;
    }
}

} // namespace
