/*
 * Keeps one MongoDB client for a connection and uses it to ping databases and insert JSON
 * documents. The URI handle is built on the first connect and kept for later ones, while the
 * client and the database and collection handles made from it live and die together. Inserts and
 * pings connect by themselves when the state is 0, and a failure to reach the server drops the
 * client, so the next call starts with a fresh one. One recursive mutex guards all of this, and
 * methods whose names end in Locked expect it to be held. The configuration side turns the fields
 * of a line into an action that names a database, a collection and a document template.
 */
#include "tasks/MongoDbConfigTask.h"

#include "config/ConfigFieldNames.h"

#include "actions/MongoDbTriggerAction.h"
#include "config/ConfigFieldQueue.h"
#include "frame/HostCallbacks.h"
#include "runtime/HGCmnConvert.h"

#include <QFileInfo>

#include <mongoc/mongoc.h>

#include <cxxabi.h>
#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

constexpr char16_t kUriPrefix[] = u"mongodb://";

// The driver's process-wide start-up, once; its clean-up at process exit.
// The plug-in may be unloaded and loaded again before the process ends, so
// the clean-up is not tied to the plug-in: the driver is kept loaded for
// the rest of the process and its own clean-up function is registered for
// the process's exit (an exit handler registered from this library would
// run when the library is unloaded, and the driver cannot start again after
// its clean-up). Loading the plug-in again registers it again; the driver
// cleans up once.
// The driver's own log messages become traces (errors 0, warnings 2,
// messages 3; debug output is left out) instead of lines on the host's
// standard error. The handler lives in this library, so it is handed back
// to the driver's default when the library is unloaded.
void DriverLogHandler(mongoc_log_level_t logLevel, const char* domain, const char* message, void*)
{
    uint32_t level = 3;
    switch (logLevel) {
    case MONGOC_LOG_LEVEL_ERROR:
    case MONGOC_LOG_LEVEL_CRITICAL: level = 0; break;
    case MONGOC_LOG_LEVEL_WARNING: level = 2; break;
    case MONGOC_LOG_LEVEL_MESSAGE:
    case MONGOC_LOG_LEVEL_INFO: level = 3; break;
    // Debug and trace levels leave here, before any text is converted.
    default: return;
    }
    const QString domainText = QString::fromUtf8(domain ? domain : "");
    const QString messageText = QString::fromUtf8(message ? message : "");
    HostTraceF(0, level, u"MongoDB driver (%s): %s", Utf16Of(domainText), Utf16Of(messageText));
}

struct DriverLogRestorer {
    ~DriverLogRestorer() { mongoc_log_set_handler(mongoc_log_default_handler, nullptr); }
};

void InitialiseDriverOnce()
{
    static std::once_flag once;
    // Constructed on the first call, before the handler is installed; its destructor runs with
    // those of this library's other statics.
    static DriverLogRestorer restorer;
    std::call_once(once, [] {
        // Installed ahead of mongoc_init, so that messages logged during the start-up itself
        // already become traces.
        mongoc_log_set_handler(DriverLogHandler, nullptr);
        mongoc_init();
        Dl_info info;
        // dladdr finds the driver's file from the address of one of its functions. RTLD_NOLOAD
        // makes dlopen succeed only for a library that is already loaded, and RTLD_NODELETE pins
        // it. If either step fails, no exit handler is registered, because it could point into a
        // library that is gone by then.
        if (dladdr(reinterpret_cast<void*>(&mongoc_cleanup), &info) && info.dli_fname &&
            dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE)) {
            // A null owner ties the handler to the process, not to this library.
            __cxxabiv1::__cxa_atexit(reinterpret_cast<void (*)(void*)>(&mongoc_cleanup), nullptr, nullptr);
        }
    });
}

QByteArray Utf8(const HGCmnString& text)
{
    return ToQString(text).toUtf8();
}

// Domains of failures that mean the server could not be reached (or did not
// answer): the driver's stream and server-selection domains.
bool IsUnreachable(uint32_t domain)
{
    return domain == MONGOC_ERROR_STREAM || domain == MONGOC_ERROR_SERVER_SELECTION;
}

// Copies the driver's error out of its fixed buffer, so the result outlives the bson_error_t. It
// does not set documentRejected; insertRecord does that itself for a document that cannot be
// parsed.
MongoDbError ErrorOf(const bson_error_t& error)
{
    MongoDbError result;
    result.domain = error.domain;
    result.code = error.code;
    result.message = QString::fromUtf8(error.message);
    return result;
}

} // namespace

MongoDbConfigTask::MongoDbConfigTask(const ConnectionContext& context, const HGCmnString& taskId,
                                     const HGCmnString& connectionName, const HGCmnString& serverUri)
    : IConfigTask(context, kKindNoSql, taskId, connectionName, serverUri)
{
}

MongoDbConfigTask::~MongoDbConfigTask()
{
    if (m_writeConcern)
        mongoc_write_concern_destroy(m_writeConcern);
    RecursiveMutexLocker lock(&m_mutex);
    // The handles and the client go first. disconnectLocked keeps the URI for a reconnect, so the
    // URI has to be freed separately here.
    disconnectLocked();
    if (m_uri)
        mongoc_uri_destroy(m_uri);
    m_uri = nullptr;
}

IRequestWorker* MongoDbConfigTask::getRequestWorker()
{
    return context().mongoDbWorker();
}

void MongoDbConfigTask::start()
{
    InitialiseDriverOnce();
    {
        RecursiveMutexLocker lock(&m_mutex);
        // A second start keeps the write concern that already exists. W_DEFAULT leaves the number
        // of acknowledging members to the default, and the wait for them is limited to 30000 ms.
        if (!m_writeConcern) {
            m_writeConcern = mongoc_write_concern_new();
            mongoc_write_concern_set_w(m_writeConcern, MONGOC_WRITE_CONCERN_W_DEFAULT);
            mongoc_write_concern_set_wtimeout_int64(m_writeConcern, m_writeConcernTimeoutMs);
        }
    }
    // Neither result stops the start. Creating a client does not contact the server, so the ping
    // is the first real exchange; if it finds the server unreachable, the client is dropped and a
    // later insert connects again.
    connect();
    pingDatabase(HGCmnString(u"admin"));
    IConfigTask::start();
}

int MongoDbConfigTask::validate() const
{
    if (authenticationType() != AuthenticationType::Certificate)
        return IConfigTask::validate();
    if (taskId().isEmpty() || connectionName().isEmpty())
        return 0;
    // Checks only that a file name is configured. Whether the file exists is looked at when a TLS
    // client is created, in clientCertificatePath.
    return credentials() && !credentials()->certificateFile.isEmpty() ? 1 : 0;
}

uint32_t MongoDbConfigTask::connect()
{
    RecursiveMutexLocker lock(&m_mutex);
    return connectLocked() ? 1u : 0u;
}

uint32_t MongoDbConfigTask::getConnectionState() const
{
    return m_state.load(std::memory_order_acquire);
}

uint32_t MongoDbConfigTask::disconnect()
{
    RecursiveMutexLocker lock(&m_mutex);
    disconnectLocked();
    return 0;
}

bool MongoDbConfigTask::connectLocked()
{
    // Repeated here because a connect, ping or insert may come before start(); the once flag makes
    // further calls do nothing.
    InitialiseDriverOnce();
    if (m_state.load(std::memory_order_relaxed) == 1)
        disconnectLocked();
    const bool ok = createClientLocked();
    // State 1 means that a client exists, not that a server has answered, since the driver opens
    // its sockets on the first operation.
    m_state.store(ok ? 1u : 0u, std::memory_order_release);
    return ok;
}

bool MongoDbConfigTask::createClientLocked()
{
    if (m_client)
        disconnectLocked();
    // The URI is built once and reused by later connects, so credentials and time-outs are those
    // of the first successful build. After a failed build m_uri is null, and the next attempt
    // parses the text again.
    if (!m_uri && !buildUriLocked())
        return false;
    // The client is made from the URI handle itself: its text form would
    // carry the password through an encoding round trip.
    bson_error_t error;
    m_client = mongoc_client_new_from_uri_with_error(m_uri, &error);
    if (!m_client) {
        m_lastError = ErrorOf(error);
        HostTraceF(0, 0, u"MongoDB client for \"%s\" could not be created: E %d D %d M %s", m_uriText.c_str(),
                   static_cast<int>(error.code), static_cast<int>(error.domain), Utf16Of(m_lastError.message));
        return false;
    }
    // Version 2 gives errors reported by the server the domain MONGOC_ERROR_SERVER, apart from the
    // driver's own domains; lastError() passes that domain on.
    mongoc_client_set_error_api(m_client, MONGOC_ERROR_API_VERSION_2);

    const QString appName = ApplicationNameOf(ToQString(context().instanceFolder()));
    // The driver accepts the name only before the first operation and refuses one that is too
    // long. A refusal is traced and the client is used without the name.
    if (!mongoc_client_set_appname(m_client, appName.toUtf8().constData()))
        HostTraceF(0, 3, u"MongoDB client application name refused: %s", Utf16Of(appName));

    if (m_useTls) {
        mongoc_ssl_opt_t options;
        // Zeroed so that the members not set below are null, which the driver takes as not given.
        std::memset(&options, 0, sizeof options);
        options.weak_cert_validation = m_weakCertificateValidation;
        // These arrays are declared outside the inner block because options holds bare pointers
        // into them. They must live until mongoc_client_set_ssl_opts has made its copies.
        QByteArray pemFile;
        QByteArray pemPassword;
        if (authenticationType() == AuthenticationType::Certificate) {
            QString password;
            pemFile = clientCertificatePath(&password).toUtf8();
            pemPassword = password.toUtf8();
            if (!pemFile.isEmpty())
                options.pem_file = pemFile.constData();
            if (!pemPassword.isEmpty())
                options.pem_pwd = pemPassword.constData();
        }
        mongoc_client_set_ssl_opts(m_client, &options); // copies the texts
    }
    return true;
}

bool MongoDbConfigTask::buildUriLocked()
{
    // Stored before parsing, so that the traces can show the text even when the driver refuses it.
    m_uriText = UriTextOf(serverUri());
    if (m_uri)
        mongoc_uri_destroy(m_uri);
    bson_error_t error;
    m_uri = mongoc_uri_new_with_error(Utf8(m_uriText).constData(), &error);
    if (!m_uri) {
        // The driver's reason stays as the last error: the worker's rules
        // decide about the requests that met it.
        m_lastError = ErrorOf(error);
        HostTrace(0, 3, u"MongoDB server connection URI is invalid.");
        HostTraceF(0, 0, u"MongoDB server connection URI \"%s\" refused: E %d D %d M %s", m_uriText.c_str(),
                   static_cast<int>(error.code), static_cast<int>(error.domain), Utf16Of(m_lastError.message));
        return false;
    }
    // User and password are set on the parsed handle instead of being written into the text.
    // Characters such as @ or : in them therefore need no escaping, and m_uriText, which goes into
    // traces, does not receive them.
    if (authenticationType() == AuthenticationType::UsernameAndPassword && credentials()) {
        mongoc_uri_set_username(m_uri, Utf8(credentials()->user).constData());
        mongoc_uri_set_password(m_uri, Utf8(credentials()->password).constData());
    }
    // The connect time-out comes from the configuration, the socket time-out is the fixed 30000
    // ms. A server that stops answering thus ends a call with a stream error, which makes
    // noteFailureLocked drop the client.
    mongoc_uri_set_option_as_int32(m_uri, MONGOC_URI_CONNECTTIMEOUTMS, static_cast<int32_t>(timeoutMs()));
    mongoc_uri_set_option_as_int32(m_uri, MONGOC_URI_SOCKETTIMEOUTMS, m_socketTimeoutMs);
    if (m_useTls)
        mongoc_uri_set_option_as_bool(m_uri, MONGOC_URI_SSL, true);
    return true;
}

void MongoDbConfigTask::disconnectLocked()
{
    // Set to 0 before anything is destroyed, because getConnectionState reads it without the mutex
    // and should not report a connection that is being taken down.
    m_state.store(0, std::memory_order_release);
    if (!m_client)
        return;
    // Collection and database handles refer to the client they came from, so they must be
    // destroyed before it.
    for (DatabaseEntry& entry : m_databaseHandles) {
        for (_mongoc_collection_t* collection : entry.collections)
            mongoc_collection_destroy(collection);
        if (entry.database)
            mongoc_database_destroy(entry.database);
    }
    // Without this, collectionLocked would find the destroyed handles again after a reconnect.
    m_databaseHandles.clear();
    mongoc_client_destroy(m_client);
    m_client = nullptr;
}

void MongoDbConfigTask::noteFailureLocked(uint32_t domain)
{
    // Other failures, such as a duplicate key, say nothing against the connection, and the client
    // stays.
    if (IsUnreachable(domain))
        disconnectLocked();
}

_mongoc_collection_t* MongoDbConfigTask::collectionLocked(const QString& database, const QString& collection)
{
    // Operator [] adds an empty entry on first use. Inserting into collections a and b of one
    // database therefore creates one database handle and two collection handles. The caller must
    // have a client, and the returned handle is valid only until the next disconnectLocked.
    DatabaseEntry& entry = m_databaseHandles[database];
    if (!entry.database)
        entry.database = mongoc_client_get_database(m_client, database.toUtf8().constData());
    auto found = entry.collections.find(collection);
    if (found != entry.collections.end())
        return found.value();
    _mongoc_collection_t* handle =
        mongoc_client_get_collection(m_client, database.toUtf8().constData(), collection.toUtf8().constData());
    entry.collections.insert(collection, handle);
    return handle;
}

bool MongoDbConfigTask::pingDatabase(const HGCmnString& database)
{
    // Declared outside the locked block because both are used after it. The early return below
    // comes before the driver has initialised reply, so nothing has to be destroyed there.
    bson_t reply;
    bson_error_t error;
    bool ok = false;
    HGCmnString uriText;
    {
        RecursiveMutexLocker lock(&m_mutex);
        if (m_state.load(std::memory_order_relaxed) == 0 && !connectLocked())
            return false;
        bson_t* command = BCON_NEW("ping", BCON_INT32(1));
        // The driver initialises reply even when the command fails, which is why it is destroyed
        // on both paths at the end.
        ok = mongoc_client_command_simple(m_client, Utf8(database).constData(), command, nullptr, &reply, &error);
        bson_destroy(command);
        // A failed ping command is traced but not stored in m_lastError, so an insert that pings
        // after its own failure keeps its own error.
        if (!ok)
            noteFailureLocked(error.domain);
        // Copied under the mutex, so that the traces below need no guarded member.
        uriText = m_uriText;
    }
    if (ok) {
        HostTraceF(0, 2, u"Successfully pinged MongoDB database \"%s\" on \"%s\".", database.c_str(), uriText.c_str());
        size_t length = 0;
        char* json = bson_as_json(&reply, &length);
        const QString text = QString::fromUtf8(json, static_cast<int>(length));
        HostTraceF(0, 3, u"\tServer response (%d bytes): %s.", static_cast<int>(length), Utf16Of(text));
        bson_free(json);
    } else {
        const QString message = QString::fromUtf8(error.message);
        HostTraceF(0, 0, u"Failed to ping MongoDB database \"%s\" on \"%s\": E %d D %d M %s", database.c_str(),
                   uriText.c_str(), static_cast<int>(error.code), static_cast<int>(error.domain), Utf16Of(message));
    }
    bson_destroy(&reply);
    return ok;
}

bool MongoDbConfigTask::insertRecord(const HGCmnString& database, const HGCmnString& collection,
                                     const HGCmnString& document)
{
    RecursiveMutexLocker lock(&m_mutex);
    // When no client can be created, connectLocked has already set m_lastError, and the document
    // is not looked at.
    if (m_state.load(std::memory_order_relaxed) == 0 && !connectLocked())
        return false;
    const QString databaseName = ToQString(database);
    const QString collectionName = ToQString(collection);
    _mongoc_collection_t* handle = collectionLocked(databaseName, collectionName);

    bson_t record;
    bson_error_t error;
    const QByteArray json = Utf8(document);
    // On failure record is left uninitialised and must not be destroyed. A text such as {"a": ends
    // here with documentRejected set, which tells the caller that the document is at fault; the
    // connection is kept and no ping is sent.
    m_lastInsertResult = bson_init_from_json(&record, json.constData(), json.size(), &error);
    if (!m_lastInsertResult) {
        m_lastError = ErrorOf(error);
        m_lastError.documentRejected = true;
        return false;
    }
    // m_writeConcern is null until start() has run; the driver then applies the collection's own
    // write concern.
    m_lastInsertResult = mongoc_collection_insert(handle, MONGOC_INSERT_NONE, &record, m_writeConcern, &error);
    bson_destroy(&record);
    if (m_lastInsertResult) {
        m_state.store(1, std::memory_order_release);
        HostTraceF(0, 3, u"Successfully inserted record into collection \"%s\", database \"%s\" on \"%s\".",
                   collection.c_str(), database.c_str(), m_uriText.c_str());
        return true;
    }
    m_lastError = ErrorOf(error);
    // The error is saved before this call, and handle must not be used after it, since dropping
    // the client destroys it. For an unreachable server the ping below then finds state 0 and
    // creates a new client, so the next insert may already find a connection.
    noteFailureLocked(error.domain);
    // The ping says whether the database is there at all; it traces itself.
    if (pingDatabase(database)) {
        HostTraceF(0, 2,
                   u"Failed to insert record into collection \"%s\"; successfully pinged MongoDB database \"%s\" on "
                   u"\"%s\".",
                   collection.c_str(), database.c_str(), m_uriText.c_str());
    } else {
        HostTraceF(0, 2,
                   u"Failed to insert record into collection \"%s\"; could not ping MongoDB database \"%s\" on "
                   u"\"%s\". Will try to create.",
                   collection.c_str(), database.c_str(), m_uriText.c_str());
    }
    // False also after a successful ping: the record is not sent a second time here.
    return false;
}

MongoDbError MongoDbConfigTask::lastError() const
{
    RecursiveMutexLocker lock(&m_mutex);
    // Returns a copy made under the mutex. A successful insert does not clear the stored error, so
    // the value tells something only after a call that returned false.
    return m_lastError;
}

HGCmnString MongoDbConfigTask::UriTextOf(const HGCmnString& serverUri)
{
    if (serverUri.find(kUriPrefix) == 0)
        return serverUri;
    return HGCmnString(kUriPrefix) + serverUri;
}

QString MongoDbConfigTask::ApplicationNameOf(const QString& instanceFolder)
{
    // Takes whichever separator comes last, as the folder may use either kind. For /opt/gw/line1
    // the backslash search gives -1 and the slash search 7, so the text from position 8, line1, is
    // used. Without a separator both give -1 and the whole text is kept.
    const int cut = std::max(instanceFolder.lastIndexOf(QLatin1Char('\\')), instanceFolder.lastIndexOf(QLatin1Char('/')));
    const QString instance = cut < 0 ? instanceFolder : instanceFolder.mid(cut + 1);
    return QStringLiteral("Halvern Tessaro Gateway - ") + instance;
}

QString MongoDbConfigTask::clientCertificatePath(QString* password) const
{
    // Cleared first, so that the paths that return the default file or nothing leave no old
    // password behind.
    if (password)
        password->clear();
    const QString base = ToQString(context().instanceFolder()) + QLatin1Char('/');
    if (const ConnectionCredentials* own = credentials()) {
        const QString path = CertificateFilePath(base, ToQString(own->certificateFile));
        // A configured name whose file is not on disk does not end the search; the default
        // certificate is tried next.
        if (QFileInfo(path).isFile()) {
            if (password)
                *password = ToQString(own->keyPassword);
            return path;
        }
    }
    const CertificateSettings settings = context().certificateSettings(kKindNoSql);
    const QString fallback =
        CertificateFilePath(base, ToQString(settings.texts[CertificateSettings::kClientCertificateFile]));
    // The setting is tested as well as the path built from it, so an empty setting never counts as
    // a file.
    if (!ToQString(settings.texts[CertificateSettings::kClientCertificateFile]).isEmpty() && QFileInfo(fallback).isFile())
        return fallback;
    return QString();
}

QString MongoDbConfigTask::driverUriText() const
{
    // The driver returns pointers into the handle, so the lock is held until their texts have been
    // copied into the result.
    RecursiveMutexLocker lock(&m_mutex);
    if (!m_uri)
        return QString();
    // The handle's text is the one it was made from; the user and the
    // options set afterwards live in the handle only.
    QString text = QString::fromUtf8(mongoc_uri_get_string(m_uri));
    if (const char* user = mongoc_uri_get_username(m_uri))
        text += QStringLiteral(" user=") + QString::fromUtf8(user);
    if (mongoc_uri_get_password(m_uri))
        text += QStringLiteral(" password=***");
    if (const bson_t* options = mongoc_uri_get_options(m_uri)) {
        // The driver allocates this text and the caller has to free it with bson_free. Its length
        // is not needed, as the text ends with a null.
        char* json = bson_as_relaxed_extended_json(options, nullptr);
        text += QStringLiteral(" options=") + QString::fromUtf8(json);
        bson_free(json);
    }
    return text;
}

int MongoDbConfigTask::getSystemItemValue(uint32_t itemId, const char16_t* nodeName, VARIANT* value)
{
    // Only 51 and 57 are answered here; other ids, 36 and 42 among them, go to the base class.
    if (itemId != 51 && itemId != 57)
        return IConfigTask::getSystemItemValue(itemId, nodeName, value);
    // The action is looked up only to see that the node name belongs to one, as the answers are
    // the same for each action.
    if (!value || !ActionOfNodeName(nodeName))
        return 0;
    return StoreText(value, itemId == 51 ? QStringLiteral("N/A") : QStringLiteral("bson"));
}

CertificateList MongoDbConfigTask::getCertificateList()
{
    return context().certificateList(kKindNoSql);
}

ITriggerAction* MongoDbConfigTask::createAction(const HGCmnString& conditionText, const HGCmnString& actionName,
                                                ConfigFieldQueue& fields)
{
    // The reference owns the new action from here on, so a null return below lets go of it, while
    // release() hands it to the caller.
    HGCmnRef<MongoDbTriggerAction> action =
        HGCmnRef<MongoDbTriggerAction>::adopt(new MongoDbTriggerAction(this, this, conditionText, actionName));
    HGCmnString database;
    HGCmnString collection;
    // Both are taken, also when the first fails.
    const bool databaseOk = fields.named(ConfigFieldNames::kDatabase).takeNonEmpty(&database);
    const bool collectionOk = fields.named(ConfigFieldNames::kCollection).takeNonEmpty(&collection);
    const bool namesOk = databaseOk && collectionOk;
    action->setDatabaseName(database);
    action->setCollectionName(collection);
    // Marked valid before the template is prepared, so that the isValid() test below can still see
    // a template that was refused.
    action->MarkValid();
    HGCmnString document;
    const bool hasDocument = fields.named(ConfigFieldNames::kDocument).take(&document);
    if (hasDocument)
        action->PrepareTemplate(document);
    if (!namesOk || !hasDocument || !action->isValid())
        return nullptr;
    return action.release();
}
