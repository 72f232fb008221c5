/*
 * Runs one MongoDB operation and keeps its outcome in the object for later reading. Each slot
 * connects, sends a command and then emits the completion signal, whether or not the earlier steps
 * worked. connectToServer builds the URI and the client, runCommand stores the reply and sets the
 * success flag, and the collection slot adds a second query. The getters turn the stored reply,
 * name array and error into Qt types, and the destructor releases whatever driver objects were
 * created.
 */
#include "configurator/MongoDbConfiguratorHelper.h"

#include "configurator/ConfiguratorTrace.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <cxxabi.h>
#include <dlfcn.h>

#include <mutex>

namespace {

const char kAppName[] = "Halvern Tessaro Gateway - Configurator";

} // namespace

// Apart from the runtime's own guard.
void MongoDbConfiguratorHelper::initialiseDriverOnce()
{
    static std::once_flag once;
    // Safe to call from several threads: later callers wait until the first has finished
    // initialising.
    std::call_once(once, [] {
        mongoc_init();
        Dl_info info;
        // dladdr finds the library that holds mongoc_cleanup, and the dlopen flags pin it without
        // loading anything new. The exit handler's address thus stays valid until the process
        // ends; if the pinning fails, no handler is registered.
        if (dladdr(reinterpret_cast<void*>(&mongoc_cleanup), &info) && info.dli_fname &&
            dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE)) {
            // A null owner ties the handler to the process, not to this
            // library, which may be unloaded before the process ends.
            __cxxabiv1::__cxa_atexit(reinterpret_cast<void (*)(void*)>(&mongoc_cleanup), nullptr, nullptr);
        }
    });
}

namespace {

QString pathIn(const QString& folder, const QString& file)
{
    // Folder "/certs" and file "client.pem" give "/certs/client.pem". An empty file name gives the
    // folder itself, which isFile rejects.
    return QDir::toNativeSeparators(folder + QDir::separator() + file);
}

bool isFile(const QString& path)
{
    const QFileInfo info(path);
    return info.exists() && info.isFile();
}

} // namespace

MongoDbConfiguratorHelper::MongoDbConfiguratorHelper()
{
    initialiseDriverOnce();
}

MongoDbConfiguratorHelper::~MongoDbConfiguratorHelper()
{
    if (m_client)
        mongoc_client_destroy(m_client);
    if (m_uri)
        mongoc_uri_destroy(m_uri);
    if (m_command)
        bson_destroy(m_command);
    if (m_database)
        mongoc_database_destroy(m_database);
    if (m_collectionNameArray)
        bson_strfreev(m_collectionNameArray);
    if (m_replyLive)
        bson_destroy(&m_reply);
}

QString MongoDbConfiguratorHelper::translated(const char* text)
{
    // Looks the text up in this class's translation context; without a matching translation the
    // source text comes back.
    return staticMetaObject.tr(text, "<HGF_REPLACE_ME>");
}

void MongoDbConfiguratorHelper::setOwnError(const QString& text)
{
    // The field is unsigned, so callers read -1 as 4294967295. The error domain is left as it was.
    m_error.code = static_cast<uint32_t>(-1);
    m_errorText = text;
}

QString MongoDbConfiguratorHelper::errorMessage() const
{
    // Both conditions count: databaseNames can set an error code after a command that succeeded,
    // and that text must still be shown.
    if (m_success && m_error.code == 0)
        return QString();
    if (!m_errorText.isEmpty())
        return m_errorText;
    return QString::fromUtf8(m_error.message);
}

QString MongoDbConfiguratorHelper::replyJson() const
{
    if (!m_success || !m_replyLive)
        return QString();
    // The driver allocates the string, so it is freed with bson_free once the QString holds a
    // copy. A null result becomes an empty text.
    char* json = bson_as_json(&m_reply, nullptr);
    const QString text = QString::fromUtf8(json ? json : "");
    bson_free(json);
    return text;
}

QStringList MongoDbConfiguratorHelper::databaseNames()
{
    if (!m_success)
        return QStringList();
    QString errorText;
    const QStringList names = namesOfDatabaseListing(replyJson(), &errorText);
    // The parser writes a text only on failure, so an empty one means the reply was readable, even
    // when it names no database.
    if (!errorText.isEmpty())
        setOwnError(errorText);
    return names;
}

QStringList MongoDbConfiguratorHelper::namesOfDatabaseListing(const QString& json, QString* errorText)
{
    QStringList names;
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(json.toUtf8(), &parseError);
    if (document.isNull() || parseError.error != QJsonParseError::NoError) {
        *errorText = translated("Error parsing server answer (invalid)");
        return names;
    }
    // For valid JSON that is not an object this is empty, so the reply ends up in the
    // missing-fields branch below.
    const QJsonObject object = document.object();
    const bool complete = object.contains(QStringLiteral("ok")) && object.contains(QStringLiteral("databases"));
    // A reply {"databases":[{"name":"admin"},{"name":"shop"}],"ok":1} gives "admin" and "shop".
    // With "ok":0 the list stays empty and the error text reports the 0. Entries without a name
    // are skipped.
    if (complete && object.value(QStringLiteral("ok")).toDouble() == 1) {
        for (const QJsonValue& entry : object.value(QStringLiteral("databases")).toArray()) {
            const QVariantMap map = entry.toObject().toVariantMap();
            const auto name = map.constFind(QStringLiteral("name"));
            if (name != map.constEnd())
                names.append(name.value().toString());
        }
        return names;
    }
    if (complete)
        *errorText = translated("Error parsing server answer, received \"ok\":%1")
                         .arg(object.value(QStringLiteral("ok")).toDouble(), 0, 'g');
    else
        *errorText = translated("Error parsing server response, missing \"ok\" and/or \"databases\" fields.");
    return names;
}

QStringList MongoDbConfiguratorHelper::collectionNames() const
{
    QStringList names;
    if (!m_success || !m_collectionNameArray)
        return names;
    // The driver ends the array with a null pointer; there is no separate count.
    for (char** name = m_collectionNameArray; *name; ++name)
        names.append(QString::fromUtf8(*name));
    return names;
}

void MongoDbConfiguratorHelper::loadClientCertificate(mongoc_ssl_opt_t& options, QByteArray& pemFile,
                                                      QByteArray& pemPassword) const
{
    // The connection's own certificate comes first, then the default one in the same folder. The
    // private key password is used only with the connection's own file. When neither file exists,
    // the options stay without a certificate and the connection attempt goes on.
    const QString path = pathIn(m_params.certificateFolder, m_params.certificateFile);
    if (isFile(path)) {
        // The options hold only a raw pointer, so the bytes are kept in the caller's QByteArray,
        // which outlives this method.
        pemFile = path.toUtf8();
        options.pem_file = pemFile.constData();
        if (!m_params.privateKeyPassword.isEmpty()) {
            pemPassword = m_params.privateKeyPassword.toUtf8();
            options.pem_pwd = pemPassword.constData();
        }
        return;
    }
    const QString fallback = pathIn(m_params.certificateFolder, m_defaults.defaultClientCertificateFile);
    if (isFile(fallback)) {
        pemFile = fallback.toUtf8();
        options.pem_file = pemFile.constData();
        return;
    }
    ConfiguratorTrace(1, u"MongoDB configurator: no client certificate file \"%s\" and no default one",
               reinterpret_cast<const char16_t*>(path.utf16()));
}

bool MongoDbConfiguratorHelper::connectToServer()
{
    QString uriText = m_params.address;
    if (!uriText.startsWith(QLatin1String("mongodb://")))
        uriText.prepend(QLatin1String("mongodb://"));
    // Parsing stops a malformed address here, before any network traffic; the object's own text
    // then replaces the driver's message.
    m_uri = mongoc_uri_new_with_error(uriText.toUtf8().constData(), &m_error);
    if (!m_uri) {
        setOwnError(translated("MongoDB server connection URI is invalid"));
        m_success = false;
        return false;
    }
    // Credentials are set on the parsed URI instead of being written into its text, so characters
    // such as "@" or ":" in a password need no percent-encoding.
    if (m_params.authenticationType == 1) {
        mongoc_uri_set_username(m_uri, m_params.user.toUtf8().constData());
        mongoc_uri_set_password(m_uri, m_params.password.toUtf8().constData());
    }
    // Both limits are 30 seconds and replace values given in the address.
    mongoc_uri_set_option_as_int32(m_uri, MONGOC_URI_CONNECTTIMEOUTMS, 30000);
    mongoc_uri_set_option_as_int32(m_uri, MONGOC_URI_SOCKETTIMEOUTMS, 30000);
    // Protocol 4 means TLS and 3 an unencrypted connection; any other value ends the attempt
    // before a client exists.
    if (m_params.protocol == 4) {
        mongoc_uri_set_option_as_bool(m_uri, MONGOC_URI_SSL, true);
    } else if (m_params.protocol != 3) {
        mongoc_uri_destroy(m_uri);
        m_uri = nullptr;
        setOwnError(translated("requested protocol type is invalid"));
        m_success = false;
        return false;
    }
    // The client is made from the URI handle itself: its text form would
    // lose the credentials and options set on it above.
    m_client = mongoc_client_new_from_uri_with_error(m_uri, &m_error);
    if (!m_client) {
        // The driver's own message is kept when there is one; the general text only fills the gap.
        if (m_errorText.isEmpty() && m_error.code == 0)
            setOwnError(translated("MongoDB server connection URI is invalid"));
        m_success = false;
        return false;
    }
    // The name goes to the server in the connection handshake, so it is set before the first
    // command opens a connection.
    mongoc_client_set_appname(m_client, kAppName);
    if (m_params.protocol == 4) {
        mongoc_ssl_opt_t options{};
        options.weak_cert_validation = true;
        // Declared next to the options because those point into both arrays, which must stay alive
        // until mongoc_client_set_ssl_opts has run.
        QByteArray pemFile;
        QByteArray pemPassword;
        if (m_params.authenticationType == 2)
            loadClientCertificate(options, pemFile, pemPassword);
        mongoc_client_set_ssl_opts(m_client, &options);
    }
    return true;
}

bool MongoDbConfiguratorHelper::runCommand(const char* databaseName, const char* commandName)
{
    if (m_command)
        bson_destroy(m_command);
    // Builds a document such as {"ping": 1}; the command name is the key.
    m_command = BCON_NEW(commandName, BCON_INT32(1));
    if (m_replyLive)
        bson_destroy(&m_reply);
    m_success = mongoc_client_command_simple(m_client, databaseName, m_command, nullptr, &m_reply, &m_error);
    // The driver initialises the reply even when the command fails, so it has to be destroyed in
    // either case.
    m_replyLive = true;
    return m_success;
}

void MongoDbConfiguratorHelper::testConnectionSlot()
{
    // Without setConfigured, or when connecting fails, no command is sent and success stays false.
    if (m_configured && connectToServer())
        runCommand("admin", "ping");
    Q_EMIT operationCompletedSignal();
}

void MongoDbConfiguratorHelper::retreiveDatabasesSlot()
{
    if (m_configured && connectToServer())
        runCommand("admin", "listDatabases");
    Q_EMIT operationCompletedSignal();
}

void MongoDbConfiguratorHelper::retreiveCollectionsSlot()
{
    if (m_configured && connectToServer()) {
        const QByteArray name = m_databaseName.toUtf8();
        // The ping is the first exchange with the server, so connection and login failures show up
        // here, before the listing is requested.
        if (runCommand(name.constData(), "ping")) {
            m_database = mongoc_client_get_database(m_client, name.constData());
            // On failure the driver puts its reason into m_error, and clearing the success flag
            // makes errorMessage return it.
            m_collectionNameArray = mongoc_database_get_collection_names_with_opts(m_database, nullptr, &m_error);
            if (!m_collectionNameArray)
                m_success = false;
        }
    }
    Q_EMIT operationCompletedSignal();
}
