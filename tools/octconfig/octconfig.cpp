// octconfig: the configuration tool of the gateway's REST and NoSQL
// connections, on the plug-in's configurator exports. It tests a
// connection, lists a NoSQL server's databases and the documents or
// collections of one, fetches a server's certificate (and trusts it on
// request) and downloads a text from a web address.
//
// Connection settings come from options or from a REST or NOSQL line of a
// host configuration file. Passwords never come from the command line.
//
// Everything runs on the main thread: the exports block it in nested event
// loops, which also serve Ctrl-C (a signal handler writes to a pipe; the
// pipe's notifier calls the cancel export from that loop) and the spinner.
#include "frame/CertificateList.h"
#include "frame/InstanceFolder.h"
#include "runtime/HGCmnConvert.h"
#include "runtime/HGCmnRuntime.h"
#include "tools/octconfig/ConfiguratorPlugin.h"
#include "tools/octconfig/ConnectionSource.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaEnum>
#include <QNetworkReply>
#include <QSocketNotifier>
#include <QSslKey>
#include <QTextStream>
#include <QTimer>
#include <QUrl>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <iostream>
#include <string>
#include <unistd.h>

namespace {

// Exit codes (documented in the help text and the README).
enum ExitCode : int {
    // The values run from 0 without gaps because Run uses them as an index into its table of JSON
    // status words; a new code needs a word there.
    kExitOk = 0,
    kExitServerError = 1, // the server answered with an error, or could not be reached
    kExitUsage = 2,       // bad command line
    kExitFile = 3,        // a file unreadable or faulty
    kExitTimedOut = 4,
    kExitCanceled = 5,
    kExitPlugin = 6, // the plug-in cannot be loaded or lacks the exports
};

// The socket error and network error numbers that mean "timed out" in a
// result: the exports write 4 when their limit ran out.
constexpr int kTimedOutCode = 4;

// Repeats the ExitCode values as text, so both have to be changed together.
const char kExitCodeHelp[] =
    "Exit codes:\n"
    "  0  success\n"
    "  1  the server answered with an error or could not be reached\n"
    "  2  bad command line\n"
    "  3  a file is unreadable or faulty (configuration, password, certificate, key)\n"
    "  4  the operation timed out\n"
    "  5  canceled (Ctrl-C)\n"
    "  6  the plug-in cannot be loaded or lacks the configurator exports\n";

// Printed after the parser's own help, which describes the commands merely as one positional
// argument.
const char kCommandHelp[] =
    "Commands:\n"
    "  test                 test the connection\n"
    "  databases            list the databases of a CouchDB or MongoDB server\n"
    "  documents DB         list the document ids (CouchDB) or collections (MongoDB) of DB\n"
    "  certificate          show the server's certificate; --trust writes it (DER) into\n"
    "                       the trusted folder of the instance\n"
    "  import URL           download the text at URL (http:// or https://) to stdout\n";

// A failure with its exit code and one-line message.
struct Failure {
    // kExitOk means that nothing failed: Classify returns a default Failure for success, and Run
    // goes by the code, not by the message.
    int code = kExitOk;
    QString message;
};

// --- Ctrl-C --------------------------------------------------------------

int g_signalPipe[2] = {-1, -1};

// Does no more than write(), which may be called in a signal handler; the cancel export runs
// later, from the event loop, and not in the middle of whatever the signal interrupted. errno is
// put back because write() can change it under the interrupted code.
extern "C" void onSignal(int)
{
    const int saved = errno;
    const char byte = 1;
    // The pipe does not block, so when it is full the byte is dropped instead of hanging the
    // handler. The bytes already waiting wake the notifier just as well.
    [[maybe_unused]] const ssize_t written = write(g_signalPipe[1], &byte, 1);
    errno = saved;
}

// Turns SIGINT and SIGTERM into a cancel of the running export while it
// lives; restores the default handling afterwards. Main thread only.
class CancelOnSignal {
public:
    explicit CancelOnSignal(ConfiguratorPlugin& plugin)
        : m_plugin(plugin)
    {
        // The read end must not block either: the notifier below reads until the pipe is empty and
        // would otherwise hang on the last read().
        if (pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
            std::perror("octconfig: pipe");
            // Without a pipe no handler is installed, and the signals keep the handling they had.
            return;
        }
        m_notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read);
        QObject::connect(m_notifier, &QSocketNotifier::activated, [this]() {
            char buffer[16];
            // Empties the pipe, so several signals that arrive before the loop turns lead to one
            // cancel call.
            while (read(g_signalPipe[0], buffer, sizeof buffer) > 0) {
            }
            m_requested = true;
            m_plugin.cancelTestConnection();
        });
        // The handlers are installed last, when the pipe they write to and the notifier that reads
        // it exist.
        struct sigaction action = {};
        action.sa_handler = onSignal;
        sigemptyset(&action.sa_mask);
        // System calls that a signal interrupts are resumed where the system supports it, instead
        // of failing with EINTR inside the plug-in.
        action.sa_flags = SA_RESTART;
        sigaction(SIGINT, &action, nullptr);
        sigaction(SIGTERM, &action, nullptr);
    }
    ~CancelOnSignal()
    {
        // Default handling returns before the pipe is closed; otherwise a late signal would write
        // to a closed descriptor, or to another file that got the same number.
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        // The notifier goes before its descriptor is closed, so the event loop does not watch a
        // closed one. It is null when the pipe could not be made.
        delete m_notifier;
        for (int& fd : g_signalPipe) {
            if (fd >= 0)
                close(fd);
            // Back to -1, the mark for "no descriptor", so that a later object does not close a
            // number that is no longer its own.
            fd = -1;
        }
    }
    CancelOnSignal(const CancelOnSignal&) = delete;
    CancelOnSignal& operator=(const CancelOnSignal&) = delete;

    bool requested() const { return m_requested; }

private:
    // Not owned: the plug-in object has to outlive this one, since the notifier calls through it.
    ConfiguratorPlugin& m_plugin;
    QSocketNotifier* m_notifier = nullptr;
    // Set by the first signal and not cleared again. Run reads it after the export has returned,
    // to tell a cancel from an ordinary failure.
    bool m_requested = false;
};

// The elapsed time on standard error while an export waits, when standard
// error is a terminal; nothing otherwise.
class Spinner {
public:
    explicit Spinner(const char* what)
        : m_what(what)
    {
        // The timer is then never started, which is also how the destructor knows that there is no
        // line to erase.
        if (!isatty(STDERR_FILENO))
            return;
        m_elapsed.start();
        m_timer.setInterval(100);
        // The timer fires while the export runs its nested event loop on this thread; draw() is
        // not called from anywhere else.
        QObject::connect(&m_timer, &QTimer::timeout, [this]() { draw(); });
        m_timer.start();
    }
    ~Spinner()
    {
        if (m_timer.isActive()) {
            m_timer.stop();
            // Goes back to the first column and erases to the end of the line, so that the next
            // message does not start behind the leftovers of the spinner.
            std::fprintf(stderr, "\r\033[K");
            std::fflush(stderr);
        }
    }
    Spinner(const Spinner&) = delete;
    Spinner& operator=(const Spinner&) = delete;

private:
    void draw()
    {
        static const char kFrames[] = "|/-\\";
        // Each drawing overwrites the one before, and the final escape removes what a longer
        // earlier text left over. The time comes in milliseconds: 1234 is shown as 1.2 s.
        std::fprintf(stderr, "\r%c %s %.1f s (Ctrl-C cancels)\033[K", kFrames[m_frame++ % 4], m_what,
                     m_elapsed.elapsed() / 1000.0);
        std::fflush(stderr);
    }

    // A pointer and not a copy, so the text must outlive the spinner; Run passes string literals.
    const char* m_what;
    QTimer m_timer;
    QElapsedTimer m_elapsed;
    unsigned m_frame = 0;
};

// --- Settings --------------------------------------------------------------

struct Settings {
    QString command;
    QStringList arguments;   // after the command
    bool json = false;
    bool trust = false;
    bool yes = false;
    QString pluginPath;
    QString instance;
    // Comes from --trusted-folder or, without that option, from the CERTIFICATES line of the
    // --from file.
    QString trustedFolderText;
    // Kept apart from the text because a --trusted-folder given with an empty value still counts
    // as given.
    bool haveTrustedFolderText = false;
    ConnectionSource source;
    // Decides how an unusable address is reported: as a faulty file (3) when the connection came
    // from one, else as a bad command line (2).
    bool fromFile = false;
};

// readLine() keeps the line end, so every trailing CR and LF is cut off; a password file with
// Windows line ends works too. Spaces stay, as they may belong to the password. Empty input gives
// an empty string.
QString ReadFirstLine(QIODevice& device)
{
    QByteArray line = device.readLine();
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);
    return QString::fromUtf8(line);
}

// An empty file is no failure: it gives an empty password.
bool ReadPasswordFile(const QString& path, QString* password, Failure* failure)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *failure = {kExitFile, QStringLiteral("password file %1: %2").arg(path, file.errorString())};
        return false;
    }
    *password = ReadFirstLine(file);
    return true;
}

// Looks beside the program, then in the neighbouring lib folder. When neither file is readable the
// bare name is returned, which dlopen() looks up along the system's library search path.
QString DefaultPluginPath()
{
    const QString folder = QCoreApplication::applicationDirPath();
    for (const QString& candidate : {folder + QStringLiteral("/liboctrestclient.so"),
                                     folder + QStringLiteral("/../lib/liboctrestclient.so")}) {
        if (QFileInfo(candidate).isReadable())
            return candidate;
    }
    return QStringLiteral("liboctrestclient.so");
}

// Serves to build a complete URL for CheckAddress; the address handed to the exports stays without
// a scheme.
QString SchemeOf(int protocol)
{
    switch (protocol) {
    case 0:
        return QStringLiteral("tcp://");
    case 1:
        return QStringLiteral("http://");
    case 2:
        return QStringLiteral("https://");
    default:
        return QStringLiteral("mongodb://");
    }
}

// A file below the certificate folder, the way the exports compose it.
QString CertificatePath(const ConnectionTestParams& params, const QString& file)
{
    return QDir::toNativeSeparators(params.certificateFolder + QDir::separator() + file);
}

// Reads a file whole; false with a message naming it.
bool ReadWholeFile(const QString& what, const QString& path, QByteArray* content, Failure* failure)
{
    // The existence test comes first so that a missing file gets its own message instead of a
    // general read error.
    const QFileInfo info(path);
    if (!info.exists()) {
        *failure = {kExitFile, QStringLiteral("%1 %2: no such file").arg(what, path)};
        return false;
    }
    QFile file(path);
    // A folder is refused before open() is tried, and the message then says "not a file", since no
    // error text of `file` exists in that case.
    if (!info.isFile() || !file.open(QIODevice::ReadOnly)) {
        *failure = {kExitFile, QStringLiteral("%1 %2: cannot be read (%3)")
                                   .arg(what, path, info.isFile() ? file.errorString() : QStringLiteral("not a file"))};
        return false;
    }
    *content = file.readAll();
    return true;
}

// The text after the last dot decides, compared with case: client.pem is read as PEM, while
// client.PEM and client.crt are read as DER.
QSsl::EncodingFormat EncodingBySuffix(const QString& path)
{
    return QFileInfo(path).suffix() == QLatin1String("pem") ? QSsl::Pem : QSsl::Der;
}

// The client certificate and key must be there and readable: the exports
// would leave them out silently.
bool CheckClientFiles(const ConnectionTestParams& params, Failure* failure)
{
    // Other kinds of authentication name no files, so there is nothing to check.
    if (params.authenticationType != 2)
        return true;
    const QString certificatePath = CertificatePath(params, params.certificateFile);
    QByteArray content;
    if (!ReadWholeFile(QStringLiteral("certificate file"), certificatePath, &content, failure))
        return false;
    const bool mongo = params.destinationType == 2;
    // MongoDB reads certificate and key from one PEM file.
    const QSsl::EncodingFormat format = mongo ? QSsl::Pem : EncodingBySuffix(certificatePath);
    // The certificate is null when the content does not parse in the chosen format. A PEM text in
    // a file named client.crt is therefore refused here for REST and CouchDB.
    if (QSslCertificate(content, format).isNull()) {
        *failure = {kExitFile, QStringLiteral("certificate file %1: holds no %2 certificate")
                                   .arg(certificatePath, format == QSsl::Pem ? "PEM" : "DER")};
        return false;
    }
    const QString keyPath = mongo ? certificatePath : CertificatePath(params, params.privateKeyFile);
    // A --from line may leave the key file blank for REST and CouchDB; without a name there is no
    // key to check.
    if (!mongo && params.privateKeyFile.isEmpty())
        return true;
    if (!ReadWholeFile(QStringLiteral("key file"), keyPath, &content, failure))
        return false;
    // The key is null when it is not RSA, is in the other format or does not open with the pass
    // phrase. These cases cannot be told apart here, so one message covers them.
    const QSslKey key(content, QSsl::Rsa, mongo ? QSsl::Pem : EncodingBySuffix(keyPath), QSsl::PrivateKey,
                      params.privateKeyPassword.toLocal8Bit());
    if (key.isNull()) {
        *failure = {kExitFile, QStringLiteral("key file %1: no RSA private key that opens with the given key password")
                                   .arg(keyPath)};
        return false;
    }
    return true;
}

// `usageCode` is the exit code for a bad address, passed in because the same fault is a usage
// error on the command line and a file error in a configuration file.
bool CheckAddress(const ConnectionTestParams& params, int usageCode, Failure* failure)
{
    if (params.address.trimmed().isEmpty() || params.address.contains(QLatin1Char(' '))) {
        *failure = {usageCode, QStringLiteral("address \"%1\" is no URL").arg(params.address)};
        return false;
    }
    if (params.destinationType == 2)
        return true; // the driver reads MongoDB URIs (several hosts, options)
    // The scheme has to be put in front before parsing: "db1:5984/x" alone would be read as a URL
    // with the scheme "db1".
    const QUrl url(SchemeOf(params.protocol) + params.address, QUrl::StrictMode);
    // A URL can be valid and still have no host, for example when the address consists of a path
    // alone, so the host is tested separately.
    if (!url.isValid() || url.host().isEmpty()) {
        *failure = {usageCode, QStringLiteral("address \"%1\" is no URL%2")
                                   .arg(params.address, url.isValid() ? QStringLiteral(" (no host)")
                                                                      : QStringLiteral(" (") + url.errorString() + ")")};
        return false;
    }
    return true;
}

// An empty string stands for failure. Callers test for it before they build a path, because the
// path would otherwise start at the root folder.
QString InstanceFolder(const QString& instance)
{
    HGCmnString folder;
    if (!BuildInstanceFolderOf(ToHGCmnString(instance), &folder))
        return QString();
    return ToQString(folder);
}

// Parses the command line into `settings`; false with a failure.
bool ParseCommandLine(const QStringList& arguments, Settings* settings, Failure* failure, bool* helpShown)
{
    // The checks go from general to particular: syntax and help, the command and its arguments,
    // the connection from file or options, the import address, then the rules that both sources
    // share. Files are read on the way, so a failure can carry kExitFile as well as kExitUsage.
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Tests gateway connections and reads servers' databases and "
                                                    "certificates through the plug-in's configurator exports."));
    // Reads -kind as --kind instead of as the four short options k, i, n and d.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    // Help is an ordinary option handled below, which lets the command and exit code texts follow
    // the parser's own help.
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("Shows this help."));
    const QCommandLineOption kind(QStringLiteral("kind"), QStringLiteral("Connection kind: rest, couchdb or mongodb."),
                                  QStringLiteral("KIND"));
    const QCommandLineOption protocol(QStringLiteral("protocol"),
                                      QStringLiteral("http, https (rest, couchdb; default http), mongodb or "
                                                     "mongodb-tls (mongodb; default mongodb)."),
                                      QStringLiteral("PROTOCOL"));
    const QCommandLineOption address(QStringLiteral("address"),
                                     QStringLiteral("Server address without scheme (host:port/path); MongoDB: the "
                                                    "URI with or without mongodb://."),
                                     QStringLiteral("ADDRESS"));
    const QCommandLineOption user(QStringLiteral("user"), QStringLiteral("User name (Basic authentication)."),
                                  QStringLiteral("USER"));
    const QCommandLineOption passwordFile(QStringLiteral("password-file"),
                                          QStringLiteral("Reads the password from the first line of FILE."),
                                          QStringLiteral("FILE"));
    const QCommandLineOption passwordStdin(QStringLiteral("password-stdin"),
                                           QStringLiteral("Reads the password from the first line of stdin."));
    const QCommandLineOption certificate(QStringLiteral("certificate"),
                                         QStringLiteral("Client certificate file (PEM when named *.pem, else DER; "
                                                        "MongoDB: PEM with the key)."),
                                         QStringLiteral("FILE"));
    const QCommandLineOption key(QStringLiteral("key"), QStringLiteral("Client RSA private key file."),
                                 QStringLiteral("FILE"));
    const QCommandLineOption keyPasswordFile(QStringLiteral("key-password-file"),
                                             QStringLiteral("Reads the key's pass phrase from FILE."),
                                             QStringLiteral("FILE"));
    const QCommandLineOption certificateFolder(QStringLiteral("certificate-folder"),
                                               QStringLiteral("Folder the certificate and key names are relative to "
                                                              "(default: the current folder; with --from: the "
                                                              "instance folder)."),
                                               QStringLiteral("DIR"));
    const QCommandLineOption proxy(QStringLiteral("proxy"), QStringLiteral("HTTP proxy host:port."),
                                   QStringLiteral("HOST:PORT"));
    const QCommandLineOption from(QStringLiteral("from"),
                                  QStringLiteral("Takes the connection from a host configuration file."),
                                  QStringLiteral("FILE"));
    const QCommandLineOption connection(QStringLiteral("connection"),
                                        QStringLiteral("The connection id (first field of its REST or NOSQL line) "
                                                       "in the --from file."),
                                        QStringLiteral("ID"));
    const QCommandLineOption instance(QStringLiteral("instance"),
                                      QStringLiteral("Gateway instance whose folder holds certificates (default "
                                                     "octhost)."),
                                      QStringLiteral("NAME"), QStringLiteral("octhost"));
    const QCommandLineOption trustedFolder(QStringLiteral("trusted-folder"),
                                           QStringLiteral("Trusted folder text below the instance folder (default: "
                                                          "the CERTIFICATES line of the --from file)."),
                                           QStringLiteral("FOLDER"));
    const QCommandLineOption trust(QStringLiteral("trust"),
                                   QStringLiteral("certificate: write the certificate into the trusted folder."));
    const QCommandLineOption yes(QStringLiteral("yes"), QStringLiteral("certificate --trust: do not ask."));
    const QCommandLineOption json(QStringLiteral("json"), QStringLiteral("Writes the outcome as JSON to stdout."));
    const QCommandLineOption plugin(QStringLiteral("plugin"),
                                    QStringLiteral("The plug-in library (default liboctrestclient.so beside the "
                                                   "program)."),
                                    QStringLiteral("PATH"));
    parser.addOptions({help, kind, protocol, address, user, passwordFile, passwordStdin, certificate, key,
                       keyPasswordFile, certificateFolder, proxy, from, connection, instance, trustedFolder, trust,
                       yes, json, plugin});
    parser.addPositionalArgument(QStringLiteral("command"), QStringLiteral("test, databases, documents DB, "
                                                                           "certificate or import URL."));

    // parse() merely reports an error, whereas process() would print it and end the program with
    // an exit code of its own.
    if (!parser.parse(arguments)) {
        *failure = {kExitUsage, parser.errorText()};
        return false;
    }
    // Tested before the command, so that --help works alone. The false return with `helpShown` set
    // is turned into exit code 0 by main().
    if (parser.isSet(help)) {
        std::cout << parser.helpText().toStdString() << '\n' << kCommandHelp << '\n' << kExitCodeHelp;
        *helpShown = true;
        return false;
    }
    const QStringList positional = parser.positionalArguments();
    if (positional.isEmpty()) {
        *failure = {kExitUsage, QStringLiteral("no command given (test, databases, documents, certificate, import; "
                                               "--help)")};
        return false;
    }
    settings->command = positional.first();
    settings->arguments = positional.mid(1);
    // The counts are exact: "documents" without a name is refused, and so is "documents a b".
    static const struct {
        const char* name;
        int arguments;
    } kCommands[] = {{"test", 0}, {"databases", 0}, {"documents", 1}, {"certificate", 0}, {"import", 1}};
    bool known = false;
    for (const auto& command : kCommands) {
        if (settings->command != QLatin1String(command.name))
            continue;
        known = true;
        if (settings->arguments.size() != command.arguments) {
            *failure = {kExitUsage, QStringLiteral("%1 takes %2").arg(settings->command,
                                                                      command.arguments ? QStringLiteral("one argument")
                                                                                        : QStringLiteral("no argument"))};
            return false;
        }
    }
    if (!known) {
        *failure = {kExitUsage, QStringLiteral("unknown command \"%1\"").arg(settings->command)};
        return false;
    }
    settings->json = parser.isSet(json);
    settings->trust = parser.isSet(trust);
    settings->yes = parser.isSet(yes);
    if ((settings->trust || settings->yes) && settings->command != QLatin1String("certificate")) {
        *failure = {kExitUsage, QStringLiteral("--trust and --yes belong to the certificate command")};
        return false;
    }
    // A path given by the user is passed on unchecked; a wrong one shows up when main() loads the
    // plug-in.
    settings->pluginPath = parser.isSet(plugin) ? parser.value(plugin) : DefaultPluginPath();
    settings->instance = parser.value(instance);
    settings->haveTrustedFolderText = parser.isSet(trustedFolder);
    settings->trustedFolderText = parser.value(trustedFolder);
    if (parser.isSet(passwordFile) && parser.isSet(passwordStdin)) {
        *failure = {kExitUsage, QStringLiteral("--password-file and --password-stdin exclude each other")};
        return false;
    }

    ConnectionSource& source = settings->source;
    ConnectionTestParams& params = source.params;
    const bool isImport = settings->command == QLatin1String("import");

    // The two flags differ when exactly one of the options is given.
    if (parser.isSet(from) != parser.isSet(connection)) {
        *failure = {kExitUsage, QStringLiteral("--from and --connection go together")};
        return false;
    }
    if (parser.isSet(from)) {
        // Each of these describes the connection itself and would compete with the values in the
        // file. The folder options and --instance stay allowed, since they say where files lie.
        for (const QCommandLineOption* option : {&kind, &protocol, &address, &user, &passwordFile, &passwordStdin,
                                                 &certificate, &key, &keyPasswordFile, &proxy}) {
            if (parser.isSet(*option)) {
                *failure = {kExitUsage, QStringLiteral("--%1 does not go with --from: the connection comes from the "
                                                       "file")
                                            .arg(option->names().first())};
                return false;
            }
        }
        QString error;
        if (!ReadConnectionSource(parser.value(from), parser.value(connection), &source, &error)) {
            *failure = {kExitFile, error};
            return false;
        }
        settings->fromFile = true;
        // An explicit --certificate-folder wins over the instance folder.
        const QString folder = parser.isSet(certificateFolder) ? parser.value(certificateFolder)
                                                               : InstanceFolder(settings->instance);
        // A missing folder matters here just for a connection that logs in with certificate files;
        // others go on without one.
        if (folder.isEmpty() && params.authenticationType == 2) {
            *failure = {kExitUsage, QStringLiteral("no instance folder for the certificate files (--instance)")};
            return false;
        }
        params.certificateFolder = folder;
        // The option has precedence; the file's folder text is a fallback and counts as present
        // when it is not empty.
        if (!settings->haveTrustedFolderText) {
            settings->trustedFolderText = source.trustedFolder;
            settings->haveTrustedFolderText = !source.trustedFolder.isEmpty();
        }
    } else {
        // Option values are compared with case, unlike the words in a configuration file.
        const QString kindText = parser.isSet(kind) ? parser.value(kind) : QStringLiteral("rest");
        if (kindText == QLatin1String("rest")) {
            params.destinationType = 0;
        } else if (kindText == QLatin1String("couchdb")) {
            params.destinationType = 1;
        } else if (kindText == QLatin1String("mongodb")) {
            params.destinationType = 2;
        } else {
            *failure = {kExitUsage, QStringLiteral("unknown --kind \"%1\" (rest, couchdb, mongodb)").arg(kindText)};
            return false;
        }
        const bool mongo = params.destinationType == 2;
        const QString protocolText = parser.isSet(protocol) ? parser.value(protocol)
                                                            : mongo ? QStringLiteral("mongodb")
                                                                    : QStringLiteral("http");
        // As in the file reader, the index is the protocol number, but the words differ:
        // "mongodb-tls" here is MONGODB_SSL there, and both give 4.
        static const char* const kProtocols[] = {"tcp", "http", "https", "mongodb", "mongodb-tls"};
        params.protocol = -1;
        for (int i = 0; i < 5; ++i) {
            if (protocolText == QLatin1String(kProtocols[i]))
                params.protocol = i;
        }
        // With --kind mongodb and --protocol https, `mongo` is true and 2 >= 3 is false, so the
        // pair is refused; an unknown word has left -1 and is refused as well.
        if (params.protocol < 0 || mongo != (params.protocol >= 3)) {
            *failure = {kExitUsage, QStringLiteral("--protocol %1 does not fit --kind %2 (%3)")
                                        .arg(protocolText, kindText,
                                             mongo ? QStringLiteral("mongodb, mongodb-tls")
                                                   : QStringLiteral("http, https"))};
            return false;
        }
        // An import takes its address from the URL argument further down.
        if (!isImport && !parser.isSet(address)) {
            *failure = {kExitUsage, QStringLiteral("--address is missing (or take --from FILE --connection ID)")};
            return false;
        }
        params.address = parser.value(address);
        // With --user and neither password option the password stays empty, and the connection is
        // still tried with user and password.
        if (parser.isSet(user)) {
            params.authenticationType = 1;
            params.user = parser.value(user);
            if (parser.isSet(passwordFile)) {
                if (!ReadPasswordFile(parser.value(passwordFile), &params.password, failure))
                    return false;
            } else if (parser.isSet(passwordStdin)) {
                // QFile uses the stdin that is already open and does not close it when it goes out
                // of scope.
                QFile input;
                input.open(stdin, QIODevice::ReadOnly);
                params.password = ReadFirstLine(input);
            }
        } else if (parser.isSet(passwordFile) || parser.isSet(passwordStdin)) {
            *failure = {kExitUsage, QStringLiteral("a password needs --user")};
            return false;
        }
        if (parser.isSet(certificate)) {
            if (parser.isSet(user)) {
                *failure = {kExitUsage, QStringLiteral("--user and --certificate exclude each other")};
                return false;
            }
            // For MongoDB the certificate file also holds the key, so --key is not required there.
            if (!mongo && !parser.isSet(key)) {
                *failure = {kExitUsage, QStringLiteral("--certificate needs --key")};
                return false;
            }
            params.authenticationType = 2;
            // With a folder given, both names stay relative to it, as they do in a configuration
            // file.
            if (parser.isSet(certificateFolder)) {
                params.certificateFolder = parser.value(certificateFolder);
                params.certificateFile = parser.value(certificate);
                params.privateKeyFile = parser.value(key);
            } else {
                // Folder empty, names absolute without their first
                // separator: the exports join them with one.
                params.certificateFolder = QString();
                // For c.pem in /home/u the absolute path is "/home/u/c.pem" and "home/u/c.pem" is
                // stored. CertificatePath joins the empty folder, a separator and this name, which
                // gives the absolute path again.
                params.certificateFile = QFileInfo(parser.value(certificate)).absoluteFilePath().mid(1);
                if (parser.isSet(key))
                    params.privateKeyFile = QFileInfo(parser.value(key)).absoluteFilePath().mid(1);
            }
            if (parser.isSet(keyPasswordFile) &&
                !ReadPasswordFile(parser.value(keyPasswordFile), &params.privateKeyPassword, failure))
                return false;
        } else if (parser.isSet(key) || parser.isSet(keyPasswordFile)) {
            *failure = {kExitUsage, QStringLiteral("--key and --key-password-file need --certificate")};
            return false;
        }
        if (parser.isSet(proxy)) {
            const QString text = parser.value(proxy);
            // Splits at the last colon: "proxy.lan:8080" gives the host "proxy.lan" and port 8080.
            // For ":8080" the colon is at 0, the port is not read and portOk stays false, so an
            // empty host is refused too.
            const int colon = text.lastIndexOf(QLatin1Char(':'));
            bool portOk = false;
            const uint port = colon > 0 ? text.mid(colon + 1).toUInt(&portOk) : 0;
            // The upper limit is tested before the cast to 16 bits below, which would cut a larger
            // number down to some other port.
            if (!portOk || port == 0 || port > 65535) {
                *failure = {kExitUsage, QStringLiteral("--proxy \"%1\" is not HOST:PORT").arg(text)};
                return false;
            }
            source.proxy = QNetworkProxy(QNetworkProxy::HttpProxy, text.left(colon), static_cast<quint16>(port));
        }
    }

    // An import replaces the protocol and address of the connection; its credentials, client
    // certificate and proxy remain in use for the download.
    if (isImport) {
        const QUrl url(settings->arguments.first(), QUrl::StrictMode);
        const QString scheme = url.scheme().toLower();
        if (!url.isValid() || url.host().isEmpty() ||
            (scheme != QLatin1String("http") && scheme != QLatin1String("https"))) {
            *failure = {kExitUsage, QStringLiteral("\"%1\" is no http:// or https:// URL").arg(settings->arguments.first())};
            return false;
        }
        const QString text = settings->arguments.first();
        params.protocol = scheme == QLatin1String("https") ? 2 : 1;
        params.address = text.mid(text.indexOf(QStringLiteral("://")) + 3);
        // Has to happen before CheckAddress and CheckClientFiles, which both treat MongoDB
        // differently.
        if (params.destinationType == 2)
            params.destinationType = 0; // a download is HTTP whatever the connection
    }
    if (!CheckAddress(params, settings->fromFile ? kExitFile : kExitUsage, failure))
        return false;
    const QString& command = settings->command;
    // REST servers have no databases to list, so type 0 ends here.
    if ((command == QLatin1String("databases") || command == QLatin1String("documents")) &&
        params.destinationType == 0) {
        *failure = {kExitUsage, QStringLiteral("%1 needs a CouchDB or MongoDB connection").arg(command)};
        return false;
    }
    // Protocols 2 and 4 are the two with TLS; on the others the server presents no certificate.
    if (command == QLatin1String("certificate") && params.protocol != 2 && params.protocol != 4) {
        *failure = {kExitUsage, QStringLiteral("certificate needs a TLS connection (https or mongodb-tls)")};
        return false;
    }
    // Refused now, before the server is contacted, and not after the user has already confirmed
    // the certificate.
    if (settings->trust && !settings->haveTrustedFolderText) {
        *failure = {kExitUsage, QStringLiteral("--trust needs the trusted folder: --trusted-folder FOLDER or a "
                                               "CERTIFICATES line in the --from file")};
        return false;
    }
    return CheckClientFiles(params, failure);
}

// --- Output ----------------------------------------------------------------

QString Hex(const QByteArray& digest)
{
    // Two digits per byte in upper case with colons between them: the bytes 0xab and 0x12 give
    // "AB:12".
    return QString::fromLatin1(digest.toHex(':').toUpper());
}

// An attribute can have several values, and each becomes a part of its own: two units give "OU=a,
// OU=b". The text is meant for reading, as commas inside a value are not escaped.
QString DistinguishedName(const QSslCertificate& certificate, bool issuer)
{
    QStringList parts;
    const QList<QByteArray> attributes = issuer ? certificate.issuerInfoAttributes()
                                                : certificate.subjectInfoAttributes();
    for (const QByteArray& attribute : attributes) {
        const QStringList values = issuer ? certificate.issuerInfo(attribute) : certificate.subjectInfo(attribute);
        for (const QString& value : values)
            parts << QString::fromLatin1(attribute) + QLatin1Char('=') + value;
    }
    return parts.join(QStringLiteral(", "));
}

// Serves both the JSON output and PrintCertificate, so the two show the same values. Dates are
// converted to UTC.
QJsonObject CertificateJson(const QSslCertificate& certificate)
{
    return QJsonObject{
        {QStringLiteral("subject"), DistinguishedName(certificate, false)},
        {QStringLiteral("issuer"), DistinguishedName(certificate, true)},
        {QStringLiteral("notBefore"), certificate.effectiveDate().toUTC().toString(Qt::ISODate)},
        {QStringLiteral("notAfter"), certificate.expiryDate().toUTC().toString(Qt::ISODate)},
        {QStringLiteral("md5"), Hex(certificate.digest(QCryptographicHash::Md5))},
        {QStringLiteral("sha256"), Hex(certificate.digest(QCryptographicHash::Sha256))},
    };
}

void PrintCertificate(const QSslCertificate& certificate)
{
    const QJsonObject fields = CertificateJson(certificate);
    // The stream is flushed when the function ends, so the certificate is on the screen before
    // AskConfirmation puts its question.
    QTextStream out(stdout);
    out << "Subject:    " << fields.value(QStringLiteral("subject")).toString() << '\n'
        << "Issuer:     " << fields.value(QStringLiteral("issuer")).toString() << '\n'
        << "Valid from: " << fields.value(QStringLiteral("notBefore")).toString() << '\n'
        << "Valid to:   " << fields.value(QStringLiteral("notAfter")).toString() << '\n'
        << "MD5:        " << fields.value(QStringLiteral("md5")).toString() << '\n'
        << "SHA-256:    " << fields.value(QStringLiteral("sha256")).toString() << '\n';
}

// --- Running the commands ----------------------------------------------------

// What one export call produced.
struct Outcome {
    // The export's own return value. Whether it means success depends on the command, which Run
    // works out.
    bool returned = false;
    // True when a signal came and the export then returned false.
    bool canceled = false;
    ConnectionTestResult result;
    // Filled by the two listing commands and empty for the others.
    QStringList names;
};

// The exit code and message of an outcome; a command's own success rule
// comes in as `succeeded`. `httpReply`: the result is a network reply's
// (its errorCode a QNetworkReply::NetworkError, its detail the reason
// phrase); otherwise a MongoDB or TLS probe result, whose text or detail
// says what went wrong.
Failure Classify(const Outcome& outcome, bool succeeded, bool httpReply)
{
    const ConnectionTestResult& result = outcome.result;
    // The order of the tests is the rule: a cancel comes first, then success, then the time limit,
    // and whatever is left counts as a server error.
    if (outcome.canceled || result.canceled)
        return {kExitCanceled, QStringLiteral("canceled")};
    if (succeeded)
        return {};
    // Code 4 counts as the time limit only if the export returned false. With a true return the
    // same number belongs to the server's reply and is reported as an ordinary error below.
    if (!outcome.returned && result.errorCode == kTimedOutCode)
        return {kExitTimedOut, QStringLiteral("timed out")};
    QString message;
    if (httpReply) {
        // valueToKey() returns null for a number that the enumeration does not have; a general
        // phrase then takes the name's place.
        const char* name = QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(result.errorCode);
        const QString error = QStringLiteral("%1, error %2")
                                  .arg(name ? QLatin1String(name) : QLatin1String("network error"))
                                  .arg(result.errorCode);
        // Error 203 with the detail "Not Found" gives "Not Found (ContentNotFoundError, error
        // 203)". simplified() folds line breaks into spaces, which keeps the message on one line.
        message = result.detail.isEmpty() ? error : QStringLiteral("%1 (%2)").arg(result.detail.simplified(), error);
    } else {
        message = (!result.detail.isEmpty() ? result.detail : result.text).simplified();
        // With neither detail nor text, the return value still separates an answer from the server
        // from a request that was not carried out.
        if (message.isEmpty())
            message = outcome.returned ? QStringLiteral("the server answered with an error")
                                       : QStringLiteral("the plug-in could not carry out the request");
        // A detail "login failed" with code 18 and domain 5 ends up as "login failed (error 18,
        // domain 5)"; domain 0 is left out.
        message += QStringLiteral(" (error %1").arg(result.errorCode);
        if (result.errorDomain != 0)
            message += QStringLiteral(", domain %1").arg(result.errorDomain);
        message += QLatin1Char(')');
    }
    return {kExitServerError, message};
}

bool AskConfirmation()
{
    // Without a terminal nobody can answer, so the reply is no; Run then points to --yes.
    if (!isatty(STDIN_FILENO))
        return false;
    // The question goes to standard error, which keeps standard output free for the JSON object.
    std::fprintf(stderr, "Trust this certificate? [y/N] ");
    std::fflush(stderr);
    std::string answer;
    if (!std::getline(std::cin, answer))
        return false;
    // Anything else means no, including an empty line; the end of input has already returned false
    // above.
    return answer == "y" || answer == "Y" || answer == "yes";
}

// Writes the certificate as DER into the trusted folder; the file is named
// after its SHA-256 digest. Returns the path or a failure.
bool WriteTrusted(const QSslCertificate& certificate, const Settings& settings, QString* path, Failure* failure)
{
    const QString instanceFolder = InstanceFolder(settings.instance);
    if (instanceFolder.isEmpty()) {
        *failure = {kExitUsage, QStringLiteral("no instance folder (--instance)")};
        return false;
    }
    const QString folder = CertificateFolderPath(instanceFolder, settings.trustedFolderText);
    // mkpath() also creates missing parent folders and succeeds when the folder is already there.
    if (!QDir().mkpath(folder)) {
        *failure = {kExitFile, QStringLiteral("trusted folder %1: cannot be created").arg(folder)};
        return false;
    }
    *path = folder + QLatin1Char('/') +
            QString::fromLatin1(certificate.digest(QCryptographicHash::Sha256).toHex()) + QStringLiteral(".der");
    // As the name comes from the digest, writing the same certificate again replaces its own file
    // and adds no second one.
    QFile file(*path);
    // flush() hands buffered bytes to the system here, where an error such as a full disk can
    // still be reported; the destructor could not report it.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(certificate.toDer()) < 0 ||
        !file.flush()) {
        *failure = {kExitFile, QStringLiteral("%1: cannot be written (%2)").arg(*path, file.errorString())};
        // Takes away a half-written file, so that no incomplete certificate stays in the trusted
        // folder.
        file.remove();
        return false;
    }
    return true;
}

// Calls the one export that belongs to the command, judges the outcome, asks about trust if
// requested, and then writes the result. Results go to standard output, failures to standard
// error, and the return value is the exit code.
int Run(const Settings& settings, ConfiguratorPlugin& plugin)
{
    // A copy, because the address may be changed below while `settings` stays constant.
    ConnectionSource source = settings.source;
    const QString& command = settings.command;
    // The CouchDB listings append "_all_dbs" and "/DB/_all_docs" to the
    // address as it stands: the server's root needs its slash for the one
    // and none for the other.
    if (source.params.destinationType == 1) {
        QString& address = source.params.address;
        // All slashes at the end go first, so the address has one at most: "db1:5984//" becomes
        // "db1:5984/" for databases and "db1:5984" for documents.
        while (address.endsWith(QLatin1Char('/')))
            address.chop(1);
        if (command == QLatin1String("databases"))
            address += QLatin1Char('/');
    }
    Outcome outcome;
    {
        // These two live for the length of the call. At the end of the block the spinner goes
        // first and clears its line, then the signals get their default handling back, all before
        // anything is printed.
        CancelOnSignal cancel(plugin);
        Spinner spinner(command == QLatin1String("import") ? "downloading" : "waiting for the server");
        if (command == QLatin1String("test")) {
            outcome.returned = plugin.testConnection(&source.params, &source.defaults, &source.proxy, &outcome.result);
        } else if (command == QLatin1String("import")) {
            outcome.returned = plugin.importFromWeb(&source.params, &source.defaults, &source.proxy, &outcome.result);
        } else if (command == QLatin1String("certificate")) {
            outcome.returned =
                plugin.getRestServerCertificate(&source.params, &source.defaults, &source.proxy, &outcome.result);
        } else if (command == QLatin1String("databases")) {
            outcome.returned = plugin.getDatabases(&source.params, &source.defaults, &source.proxy, &outcome.names,
                                                   &outcome.result);
        } else {
            const QString database = settings.arguments.first();
            outcome.returned = plugin.getDocuments(&source.params, &source.defaults, &source.proxy, &database,
                                                   &outcome.names, &outcome.result);
        }
        // Has to be read while `cancel` still exists. A signal that arrives when the export has
        // already succeeded does not spoil the result.
        outcome.canceled = cancel.requested() && !outcome.returned;
    }

    // Filled in even when the call failed; the JSON output below writes its codes and detail in
    // either case.
    const ConnectionTestResult& result = outcome.result;
    const bool isCertificate = command == QLatin1String("certificate");
    const bool isList = command == QLatin1String("databases") || command == QLatin1String("documents");
    // The listings report failures by their result; a test or download
    // succeeds when the reply carried no error; a certificate when one came.
    bool succeeded = outcome.returned;
    // A certificate that came is the answer, even when the request after
    // the handshake failed or ran out of time.
    if (isCertificate)
        succeeded = !outcome.canceled && !result.canceled && !result.certificate.isNull();
    else if (!isList)
        succeeded = succeeded && result.errorCode == 0;
    // A MongoDB listing whose reply could not be read says so in detail.
    if (isList && succeeded && source.params.destinationType == 2 && command == QLatin1String("databases") &&
        !result.detail.isEmpty() && outcome.names.isEmpty())
        succeeded = false;
    // Chooses how Classify words a failure and, at the end of the function, whether the process
    // leaves by _exit().
    const bool mongo = source.params.destinationType == 2 && command != QLatin1String("import");
    Failure failure = Classify(outcome, succeeded, !mongo);

    QString trustedPath;
    bool trusted = false;
    // Printed before the question, so that the user can compare the digests first. With --json the
    // certificate goes into the object instead.
    if (failure.code == kExitOk && isCertificate && !settings.json)
        PrintCertificate(result.certificate);
    if (failure.code == kExitOk && isCertificate && settings.trust) {
        // --yes skips the question altogether, which makes the command usable without a terminal.
        if (!settings.yes && !AskConfirmation()) {
            // A refused question shares exit code 5 with Ctrl-C; the message tells them apart.
            failure = {kExitCanceled, isatty(STDIN_FILENO) ? QStringLiteral("not trusted")
                                                           : QStringLiteral("not trusted: no terminal to ask, add --yes")};
        } else if (WriteTrusted(result.certificate, settings, &trustedPath, &failure)) {
            // Stays false if the file could not be written; WriteTrusted has then set `failure`,
            // and the exit code is no longer 0 although the certificate was fetched.
            trusted = true;
        }
    }

    if (settings.json) {
        // Indexed by the exit code: kExitTimedOut, 4, gives "timeout".
        static const char* const kStatus[] = {"ok", "error", "usage", "file", "timeout", "canceled", "plugin"};
        // The object is written for failures too, so a script can read the outcome from it as well
        // as from the exit code.
        QJsonObject object{
            {QStringLiteral("command"), command},
            {QStringLiteral("status"), QLatin1String(kStatus[failure.code])},
            {QStringLiteral("exitCode"), failure.code},
            {QStringLiteral("errorCode"), result.errorCode},
            {QStringLiteral("errorDomain"), result.errorDomain},
            {QStringLiteral("detail"), result.detail},
        };
        if (!failure.message.isEmpty())
            object.insert(QStringLiteral("message"), failure.message);
        if (!isCertificate)
            object.insert(QStringLiteral("text"), result.text);
        // The list stands under the command's own name, "databases" or "documents"; with no names
        // it is an empty array.
        if (isList)
            object.insert(command, QJsonArray::fromStringList(outcome.names));
        // Goes by the certificate and not by the command, so another command whose result carries
        // one shows it too.
        if (!result.certificate.isNull())
            object.insert(QStringLiteral("certificate"), CertificateJson(result.certificate));
        if (trusted)
            object.insert(QStringLiteral("trustedFile"), trustedPath);
        std::cout << QJsonDocument(object).toJson(QJsonDocument::Indented).toStdString();
    } else if (failure.code == kExitOk) {
        QTextStream out(stdout);
        if (command == QLatin1String("test")) {
            out << "connection OK";
            if (!result.detail.isEmpty())
                out << " (" << result.detail << ")";
            out << '\n';
        } else if (command == QLatin1String("import")) {
            // No line end is added, so standard output holds nothing but the downloaded text.
            out << result.text;
        } else if (isList) {
            for (const QString& name : outcome.names)
                out << name << '\n';
        } else if (trusted) {
            // The certificate itself has already been printed above; this adds where it was
            // stored.
            out << "trusted: " << trustedPath << '\n';
        }
    }
    // Written with --json as well, on standard error, where it does not disturb the object.
    if (failure.code != kExitOk)
        std::fprintf(stderr, "octconfig: %s: %s\n", command.toUtf8().constData(), failure.message.toUtf8().constData());
    // A canceled or timed-out MongoDB operation leaves its driver call to
    // finish in the background (up to the driver's 30 s), and the plug-in
    // waits for it when the process ends: a user who pressed Ctrl-C does
    // not wait for that. The tool has nothing left to save.
    if (mongo && (failure.code == kExitCanceled || failure.code == kExitTimedOut)) {
        // _exit() runs no destructors and flushes no streams, so what has been printed must be
        // pushed out by hand first.
        std::cout.flush();
        std::fflush(nullptr);
        _exit(failure.code);
    }
    return failure.code;
}

} // namespace

int main(int argc, char** argv)
{
    // Has to exist before the arguments and the program's folder are asked for, and before the
    // exports run their event loops.
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("octconfig"));
    // Started ahead of the command line, because reading a --from file already uses the runtime's
    // strings and lists.
    HGCmnRuntimeStart();
    // Stops the runtime on each return from main(). It is declared before `settings` and `plugin`,
    // so it is destroyed after them.
    struct RuntimeStop {
        ~RuntimeStop() { HGCmnRuntimeStop(); }
    } runtimeStop;

    Settings settings;
    Failure failure;
    bool helpShown = false;
    if (!ParseCommandLine(QCoreApplication::arguments(), &settings, &failure, &helpShown)) {
        // A false return after --help is no failure, and `failure` is then empty.
        if (helpShown)
            return kExitOk;
        std::fprintf(stderr, "octconfig: %s\n", failure.message.toUtf8().constData());
        // The hint is given for a bad command line alone; for a faulty file the help text would be
        // of no use.
        if (failure.code == kExitUsage)
            std::fprintf(stderr, "Try 'octconfig --help'.\n");
        return failure.code;
    }

    // Loaded after the command line has been accepted, so --help and usage errors work without the
    // plug-in.
    ConfiguratorPlugin plugin;
    QString error;
    if (!plugin.load(settings.pluginPath, &error)) {
        std::fprintf(stderr, "octconfig: cannot load the plug-in: %s\n", error.toUtf8().constData());
        return kExitPlugin;
    }
    return Run(settings, plugin);
}
