/*
 * Probes HTTP, TLS and MongoDB servers while the calling thread waits in a local event loop that
 * ends on completion, on a single-shot timer or on cancel(). The two CouchDB listings build an
 * address, send it through the HTTP test and parse the text it leaves in the result. MongoDB calls
 * block, so they run in a helper on a worker thread; when the wait is given up, helper and thread
 * move into m_abandoned, to be destroyed by a later call or by the destructor. The operations
 * share m_canceled, which each clears at its start and reads after its loop.
 */
#include "configurator/ConfiguratorConnectionTester.h"

#include "configurator/MongoDbConfiguratorHelper.h"
#include "configurator/ConfiguratorTrace.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <chrono>

namespace {

constexpr int kDefaultLimitMs = 60000;
// How long unloading waits for one abandoned MongoDB call: the driver's
// connect and socket time-outs (30 s each) bound it.
constexpr unsigned long kAbandonedWaitMs = 90000;
// Replaces the answer text of a timed-out HTTP or MongoDB operation. The certificate probe reports
// only the code below and keeps the socket's own error text.
const char kTimedOutText[] = "Request has timed out!";
constexpr int kTimedOutCode = 4;

// The pointer refers to the string's own buffer, so it is good only while that string lives
// unchanged. A temporary argument lasts until the end of the trace call, which is long enough.
const char16_t* utf16(const QString& text)
{
    return reinterpret_cast<const char16_t*>(text.utf16());
}

// An empty file name gives the folder with a trailing separator. That is a directory, so isFile()
// refuses it and the caller treats the file as not found.
QString pathIn(const QString& folder, const QString& file)
{
    return QDir::toNativeSeparators(folder + QDir::separator() + file);
}

bool isFile(const QString& path)
{
    const QFileInfo info(path);
    return info.exists() && info.isFile();
}

// The choice rests on the text after the last dot, compared exactly: "client.pem" is read as PEM,
// "client.crt" and "client.PEM" as DER.
QSsl::EncodingFormat formatOf(const QString& path)
{
    return QFileInfo(path).suffix() == QLatin1String("pem") ? QSsl::Pem : QSsl::Der;
}

// Failure is reported as a null certificate and a trace entry. The caller installs the returned
// value without testing it.
QSslCertificate readCertificate(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        ConfiguratorTrace(1, u"Configurator: certificate file \"%s\" cannot be read: %s", utf16(path),
                   utf16(file.errorString()));
        return QSslCertificate();
    }
    QSslCertificate certificate(&file, formatOf(path));
    if (certificate.isNull())
        ConfiguratorTrace(1, u"Configurator: \"%s\" holds no certificate", utf16(path));
    return certificate;
}

// Only RSA private keys are read. A wrong pass phrase and a file without such a key both end in a
// null key, which is why the trace text covers both.
QSslKey readKey(const QString& path, const QByteArray& passPhrase)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        ConfiguratorTrace(1, u"Configurator: key file \"%s\" cannot be read: %s", utf16(path),
                   utf16(file.errorString()));
        return QSslKey();
    }
    QSslKey key(&file, QSsl::Rsa, formatOf(path), QSsl::PrivateKey, passPhrase);
    if (key.isNull())
        ConfiguratorTrace(1, u"Configurator: \"%s\" holds no RSA private key that opens with the given pass phrase",
                   utf16(path));
    return key;
}

// Owns the tester from its first use until the plug-in is unloaded or the
// process ends; registered after the plug-in's load-time set-up, so it is
// destroyed before the plug-in's unload code runs.
struct TesterHolder {
    std::unique_ptr<ConfiguratorConnectionTester> tester;
};

} // namespace

// Members are destroyed in reverse order, so the helper goes before the QThread object it was
// moved to. Neither may be destroyed while the thread still runs.
struct ConfiguratorConnectionTester::AbandonedOperation {
    std::unique_ptr<QThread> thread;
    std::unique_ptr<MongoDbConfiguratorHelper> helper;
    // Set (release) by the thread's finished(), after the helper's last
    // access; read (acquire) before the helper is destroyed. QThread's own
    // hand-over is invisible to the thread sanitizer.
    std::shared_ptr<std::atomic<bool>> finished;
};

ConfiguratorConnectionTester::ConfiguratorConnectionTester() = default;

ConfiguratorConnectionTester::~ConfiguratorConnectionTester()
{
    // A MongoDB call given up on still runs plug-in code: wait for it before
    // the code goes away, and destroy the helper and its thread.
    MutexLocker lock(&m_abandonedLock);
    // The calls are waited for one after another, each with its own limit: two stuck calls can
    // hold the unloading for 180 s. An operation that does not end has its pointers released,
    // because destroying a running QThread aborts the process; clear() then deletes only the ended
    // ones.
    for (auto& operation : m_abandoned) {
        if (!operation->thread->wait(kAbandonedWaitMs) || !operation->finished->load(std::memory_order_acquire)) {
            ConfiguratorTrace(0, u"Configurator: an abandoned MongoDB call did not end within %d ms; its thread is left",
                       static_cast<int>(kAbandonedWaitMs));
            (void)operation->thread.release();
            (void)operation->helper.release();
        }
    }
    m_abandoned.clear();
}

// The tester is a QObject and belongs to the thread that makes the first call here. A cancel() on
// that thread therefore reaches a loop waiting there directly.
ConfiguratorConnectionTester* ConfiguratorConnectionTester::instance()
{
    // The driver's cleanup at exit is registered first, so that it runs
    // after the tester has waited for its abandoned calls.
    static const bool driverReady = (MongoDbConfiguratorHelper::initialiseDriverOnce(), true);
    (void)driverReady;
    static TesterHolder holder;
    static std::once_flag once;
    std::call_once(once, [] { holder.tester.reset(new ConfiguratorConnectionTester()); });
    return holder.tester.get();
}

// A value that is unset, not a number, zero or negative falls back to the default: "2500" gives
// 2500, "0" and "abc" give 60000.
int ConfiguratorConnectionTester::operationLimitMs()
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue("OCT_CONFIGURATOR_TIMEOUT_MS", &ok);
    return ok && value > 0 ? value : kDefaultLimitMs;
}

void ConfiguratorConnectionTester::cancel()
{
    // Set before the signal, so that the loop it wakes finds the flag already true. With no
    // operation waiting the cancel has no lasting effect, since the next one clears the flag when
    // it starts.
    m_canceled = true;
    Q_EMIT testConnectionCanceled();
}

// Type 1 adds a Basic header, type 2 installs a client certificate and key, and other types leave
// the request as it is.
void ConfiguratorConnectionTester::setHttpAuthentication(const ConnectionTestParams& params,
                                                         const CertificateDefaults& defaults,
                                                         QNetworkRequest& request)
{
    if (params.authenticationType == 1) {
        // User "a" with password "b" gives "a:b", sent as "Basic YTpi". The header is set in
        // advance, without waiting for the server to ask for it.
        const QByteArray credentials = (params.user + QLatin1Char(':') + params.password).toLocal8Bit();
        request.setRawHeader("Authorization", QByteArray("Basic ") + credentials.toBase64());
        return;
    }
    if (params.authenticationType != 2)
        return;
    // Starts from the request's present configuration, so settings the caller made earlier survive
    // when it is written back at the end.
    QSslConfiguration configuration = request.sslConfiguration();
    bool certificateFound = false;
    bool keyFound = false;
    const QString certificatePath = pathIn(params.certificateFolder, params.certificateFile);
    if (isFile(certificatePath)) {
        // Found means that the file exists. A file that exists but cannot be parsed still counts,
        // so it does not bring in the default below.
        certificateFound = true;
        configuration.setLocalCertificate(readCertificate(certificatePath));
    }
    const QString keyPath = pathIn(params.certificateFolder, params.privateKeyFile);
    if (isFile(keyPath)) {
        keyFound = true;
        configuration.setPrivateKey(readKey(keyPath, params.privateKeyPassword.toLocal8Bit()));
    }
    // One missing half is enough to replace both, so that certificate and key come from the same
    // default file, opened with an empty pass phrase. If there is no default file either, a half
    // that was found stays installed.
    if (!certificateFound || !keyFound) {
        const QString fallback = pathIn(params.certificateFolder, defaults.defaultClientCertificateFile);
        if (isFile(fallback)) {
            configuration.setLocalCertificate(readCertificate(fallback));
            configuration.setPrivateKey(readKey(fallback, QByteArray()));
        } else {
            ConfiguratorTrace(1, u"Configurator: client certificate \"%s\" or key \"%s\" not found, nor a default",
                       utf16(certificatePath), utf16(keyPath));
        }
    }
    request.setSslConfiguration(configuration);
}

// Returns true when the request ended by itself, even with an error: a 404 answer returns true
// with errorCode 203 (ContentNotFoundError). Callers that need the content must check errorCode as
// well.
bool ConfiguratorConnectionTester::testHttpConnection(const ConnectionTestParams& params,
                                                      const CertificateDefaults& defaults,
                                                      const QNetworkProxy& proxy, ConnectionTestResult& result)
{
    m_canceled = false;
    QString urlText;
    switch (params.protocol) {
    case 0: urlText = QStringLiteral("tcp://"); break;
    case 1: urlText = QStringLiteral("http://"); break;
    case 2: urlText = QStringLiteral("https://"); break;
    default: break;
    }
    urlText += params.address;
    QNetworkRequest request(QUrl(urlText, QUrl::TolerantMode));
    QSslConfiguration configuration = request.sslConfiguration();
    configuration.setPeerVerifyMode(QSslSocket::QueryPeer);
    request.setSslConfiguration(configuration);
    setHttpAuthentication(params, defaults, request);

    auto manager = std::make_unique<QNetworkAccessManager>();
    if (proxy.type() != QNetworkProxy::NoProxy)
        manager->setProxy(proxy);

    QTimer timer;
    timer.setSingleShot(true);
    timer.setInterval(operationLimitMs());
    QEventLoop loop;
    QNetworkReply* reply = manager->get(request); // owned by the manager until deleted below
    // The time-out does not quit the loop itself: it aborts the reply, the abort makes the manager
    // emit finished(), and that signal ends the loop.
    const QMetaObject::Connection onTimeout = connect(&timer, &QTimer::timeout, reply, &QNetworkReply::abort);
    const QMetaObject::Connection onCancel =
        connect(this, &ConfiguratorConnectionTester::testConnectionCanceled, &loop, &QEventLoop::quit);
    const QMetaObject::Connection onFinished =
        connect(manager.get(), &QNetworkAccessManager::finished, &loop, &QEventLoop::quit);
    timer.start();
    // A reply that is already finished may have no further signal to give, so entering the loop
    // could mean waiting for the timer.
    if (!reply->isFinished())
        loop.exec();
    disconnect(onTimeout);
    disconnect(onCancel);
    disconnect(onFinished);

    // A single-shot timer turns inactive when it fires, and stop() has the same effect. The state
    // must therefore be read before the stop() further down, or each request would look timed out.
    const bool timedOut = !timer.isActive();
    const bool canceled = m_canceled;
    result.canceled = canceled;
    // A canceled request sets only the canceled flag; the other result fields keep what the caller
    // put there.
    if (!canceled) {
        result.certificate = reply->sslConfiguration().peerCertificate();
        result.detail = reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
        result.errorCode = reply->error();
        // An aborted reply is closed: nothing to read.
        result.text = reply->isReadable() ? QString::fromUtf8(reply->readAll()) : QString();
        // The abort left its own error code in the reply, so the code and text copied above are
        // replaced by those for a time-out.
        if (timedOut) {
            result.errorCode = kTimedOutCode;
            result.text = QString::fromLatin1(kTimedOutText);
            reply->abort();
        }
    } else {
        reply->abort();
    }
    timer.stop();
    reply->close();
    // Deleted before its manager, which would otherwise delete it as its child. The signals were
    // disconnected above, so neither deletion can reach the loop or the timer.
    delete reply;
    manager.reset();
    return !canceled && !timedOut;
}

bool ConfiguratorConnectionTester::listCouchDbDatabases(const ConnectionTestParams& params,
                                                        const CertificateDefaults& defaults,
                                                        const QNetworkProxy& proxy, QStringList& databases,
                                                        ConnectionTestResult& result)
{
    // Cleared first because a canceled request does not write errorCode, and an old value would
    // remain.
    result.errorCode = 0;
    ConnectionTestParams listing = params;
    // The name is joined without a separator, so the address has to end in a slash: "host:5984/"
    // becomes "host:5984/_all_dbs".
    listing.address = QStringLiteral("%1_all_dbs").arg(params.address);
    if (!testHttpConnection(listing, defaults, proxy, result) || result.errorCode != 0)
        return false;
    QStringList names;
    if (!parseCouchDbDatabases(result.text.toLatin1(), names))
        // The address is not traced: it may carry credentials.
        ConfiguratorTrace(1, u"Configurator: the CouchDB database listing is no JSON array of names");
    // An answer that is not a list of names still returns true, with an empty list. When the
    // request itself fails, the caller's list is left untouched.
    databases = names;
    return true;
}

bool ConfiguratorConnectionTester::parseCouchDbDatabases(const QByteArray& answer, QStringList& names)
{
    names.clear();
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(answer, &error);
    if (error.error != QJsonParseError::NoError || !document.isArray())
        return false;
    // Collected apart, so that a wrong element in the middle leaves names empty: ["a","b"] gives
    // two names, ["a",1] gives false and none, and [] gives true and none.
    QStringList parsed;
    for (const QJsonValue& value : document.array()) {
        if (!value.isString())
            return false;
        parsed.append(value.toString());
    }
    names = parsed;
    return true;
}

bool ConfiguratorConnectionTester::listCouchDbDocuments(const ConnectionTestParams& params,
                                                        const CertificateDefaults& defaults,
                                                        const QNetworkProxy& proxy, const QString& database,
                                                        QStringList& names, ConnectionTestResult& result)
{
    result.errorCode = 0;
    ConnectionTestParams listing = params;
    // Here the slash is supplied: "host:5984" and "db" become "host:5984/db/_all_docs?limit=100",
    // so at most 100 documents are asked for. Both values go into one arg() call, so percent signs
    // in the address are not taken for place markers.
    listing.address = QStringLiteral("%1/%2/_all_docs?limit=100").arg(params.address, database);
    if (!testHttpConnection(listing, defaults, proxy, result) || result.errorCode != 0)
        return false;
    const QJsonDocument document = QJsonDocument::fromJson(result.text.toLatin1());
    if (document.isNull()) {
        ConfiguratorTrace(1, u"Configurator: the document listing of \"%s\" is no JSON", utf16(database));
        return true;
    }
    // Names are added to what the list already holds. A missing "rows" member or a row that is no
    // object counts as empty, and a row without "id" adds nothing.
    for (const QJsonValue& row : document.object().value(QStringLiteral("rows")).toArray()) {
        const QVariantMap map = row.toObject().toVariantMap();
        for (auto entry = map.constBegin(); entry != map.constEnd(); ++entry) {
            if (entry.key() == QLatin1String("id"))
                names.append(entry.value().toString());
        }
    }
    return true;
}

// Returns true for any end other than an invalid address, a cancel or a time-out. A refused
// connection or a certificate that fails verification is thus an answer, described by the result
// fields.
bool ConfiguratorConnectionTester::retrieveTlsCertificate(const QString& urlText, ConnectionTestResult& result)
{
    const QUrl url(urlText, QUrl::TolerantMode);
    if (!url.isValid()) {
        // The text is not traced: a MongoDB address may carry a password.
        ConfiguratorTrace(1, u"Configurator: the address of the certificate probe is no valid URL");
        return false;
    }
    m_canceled = false;
    QTimer timer;
    timer.setSingleShot(true);
    timer.setInterval(operationLimitMs());
    QEventLoop loop;
    QSslSocket socket;
    socket.setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    const QString host = url.host(QUrl::FullyDecoded);
    // A MongoDB address without a port means the server's standard port.
    const int port = url.port(url.scheme() == QLatin1String("mongodb") ? 27017 : -1);

    const QMetaObject::Connection connections[] = {
        connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit),
        connect(this, &ConfiguratorConnectionTester::testConnectionCanceled, &loop, &QEventLoop::quit),
        connect(&socket, &QSslSocket::encrypted, &loop, &QEventLoop::quit),
        connect(&socket, &QAbstractSocket::errorOccurred, &loop, &QEventLoop::quit),
        connect(&socket, QOverload<const QList<QSslError>&>::of(&QSslSocket::sslErrors), &loop,
                &QEventLoop::quit),
    };
    timer.start();
    if (port < 0 || port > 65535) {
        // No port to connect to: reported as the socket reports a host it
        // cannot find, without a connection attempt.
        for (const auto& connection : connections)
            disconnect(connection);
        result.canceled = false;
        result.detail.clear();
        result.text = QStringLiteral("The address names no port");
        result.errorCode = QAbstractSocket::HostNotFoundError;
        result.certificate = QSslCertificate();
        return true;
    }
    socket.connectToHostEncrypted(host, static_cast<quint16>(port), QIODevice::ReadWrite,
                                  QAbstractSocket::AnyIPProtocol);
    loop.exec();
    for (const auto& connection : connections)
        disconnect(connection);

    const bool canceled = m_canceled;
    const bool timedOut = !timer.isActive();
    result.canceled = canceled;
    // Tested before the time-out, so a cancel wins when both happened. The socket is dropped at
    // once, without a closing exchange.
    if (canceled) {
        socket.abort();
        return false;
    }
    result.detail = QString::fromUtf8(socket.readAll());
    result.text = socket.errorString();
    // With no socket error on record the code is UnknownSocketError, which is -1, so 0 does not
    // stand for success here.
    result.errorCode = timedOut ? kTimedOutCode : socket.error();
    result.certificate = socket.peerCertificate();
    socket.close();
    return !timedOut;
}

void ConfiguratorConnectionTester::reapAbandoned()
{
    MutexLocker lock(&m_abandonedLock);
    for (auto it = m_abandoned.begin(); it != m_abandoned.end();) {
        // The flag is set while the thread is emitting finished(), slightly before it has really
        // ended. The wait() covers that remainder, so that the erase does not destroy a running
        // thread.
        if ((*it)->finished->load(std::memory_order_acquire)) {
            (*it)->thread->wait();
            it = m_abandoned.erase(it);
        } else {
            ++it;
        }
    }
}

size_t ConfiguratorConnectionTester::abandonedOperationCount()
{
    // Takes and releases the lock itself, so it has to come before the lock below.
    reapAbandoned();
    MutexLocker lock(&m_abandonedLock);
    return m_abandoned.size();
}

// Returns the helper's own success, so false can also mean that the server or driver reported an
// error; the result fields then hold the details.
bool ConfiguratorConnectionTester::runMongoDbOperation(MongoOperation operation, const ConnectionTestParams& params,
                                                       const CertificateDefaults& defaults, const QString& database,
                                                       ConnectionTestResult& result, QStringList* names)
{
    reapAbandoned();
    m_canceled = false;
    QEventLoop loop;
    auto thread = std::make_unique<QThread>();
    auto helper = std::make_unique<MongoDbConfiguratorHelper>();
    // The settings are made before the move, while the helper still belongs to this thread and no
    // other one can touch it.
    helper->setParams(params);
    helper->setDefaults(defaults);
    if (operation == MongoOperation::Collections)
        helper->setDatabaseName(database);
    helper->setConfigured();
    helper->moveToThread(thread.get());

    QTimer timer;
    timer.setSingleShot(true);
    timer.setInterval(operationLimitMs());
    void (MongoDbConfiguratorHelper::*slot)() = &MongoDbConfiguratorHelper::testConnectionSlot;
    if (operation == MongoOperation::Databases)
        slot = &MongoDbConfiguratorHelper::retreiveDatabasesSlot;
    else if (operation == MongoOperation::Collections)
        slot = &MongoDbConfiguratorHelper::retreiveCollectionsSlot;
    // Kept as a plain pointer because the owning one may be moved into the abandoned list below.
    QThread* const worker = thread.get();
    // Set on the worker thread once the helper is done with; connected
    // first, so it is set before the loop hears of the thread's end.
    const auto finished = std::make_shared<std::atomic<bool>>(false);
    connect(
        worker, &QThread::finished, worker, [finished] { finished->store(true, std::memory_order_release); },
        Qt::DirectConnection);
    // Stays connected after the loop: an abandoned helper still ends its
    // thread when its call returns (QThread::quit is thread-safe).
    connect(helper.get(), &MongoDbConfiguratorHelper::operationCompletedSignal, worker, &QThread::quit,
            Qt::DirectConnection);
    // The helper lives on the worker thread, so the queued slot runs in that thread's event loop.
    // These four connections serve the wait only and are cut after it, unlike the two above.
    const QMetaObject::Connection connections[] = {
        connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit),
        connect(this, &ConfiguratorConnectionTester::testConnectionCanceled, &loop, &QEventLoop::quit),
        connect(worker, &QThread::started, helper.get(), slot, Qt::QueuedConnection),
        connect(worker, &QThread::finished, &loop, &QEventLoop::quit),
    };
    // Started before the worker, so the limit includes the time the thread needs to start.
    timer.start();
    worker->start(QThread::InheritPriority);
    loop.exec();
    for (const auto& connection : connections)
        disconnect(connection);

    // Read before stop(), which would also make the timer inactive.
    const bool timedOut = !timer.isActive();
    const bool canceled = m_canceled;
    timer.stop();
    // If the call ended just as the limit ran out, finished is already true and the helper is not
    // abandoned, but the operation is still reported as timed out.
    if (!finished->load(std::memory_order_acquire) && (canceled || timedOut)) {
        // The helper is inside a driver call: leave it to finish in the
        // background; it is destroyed once its thread has ended.
        MutexLocker lock(&m_abandonedLock);
        m_abandoned.push_back(std::unique_ptr<AbandonedOperation>(
            new AbandonedOperation{std::move(thread), std::move(helper), finished}));
    } else {
        // After this the thread has ended, so the helper can be read here and destroyed on return.
        worker->wait();
    }
    if (canceled)
        return false;
    bool success = false;
    // The helper must not be touched after a time-out: it may have moved into the abandoned list,
    // which leaves this pointer null.
    if (!timedOut) {
        success = helper->success();
        if (names && operation == MongoOperation::Databases)
            *names = helper->databaseNames();
        else if (names && operation == MongoOperation::Collections)
            *names = helper->collectionNames();
        // Success gives 0 at first, but a non-zero code left in the helper replaces it below, so
        // the method can return true with an errorCode other than 0.
        result.errorCode = success ? 0 : static_cast<int>(helper->errorCode());
        result.errorDomain = success ? 0 : static_cast<int>(helper->errorDomain());
        result.detail = helper->errorMessage();
        result.text = helper->replyJson();
        // A reply that could not be read leaves its own code behind.
        if (success && helper->errorCode() != 0)
            result.errorCode = static_cast<int>(helper->errorCode());
    } else {
        result.errorCode = kTimedOutCode;
        result.text = QString::fromLatin1(kTimedOutText);
    }
    return success;
}
