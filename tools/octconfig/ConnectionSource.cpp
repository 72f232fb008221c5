/*
 * Turns one connection of a host configuration file into the parameters, defaults and proxy that
 * the exports take. ReadConnectionSource walks the plug-in text line by line; SplitLine cuts a
 * line into keyword and fields, and the readers then take fields from a queue in the order in
 * which the line holds them, so the order of the Take calls is the file format. Everything is
 * gathered in a local object and copied out at the end, which leaves the caller's source untouched
 * on failure.
 */
#include "tools/octconfig/ConnectionSource.h"

#include "config/ConfigFieldQueue.h"
#include "config/ConfigParser.h"
#include "config/Encryptor.h"
#include "host/HostConfig.h"
#include "runtime/HGCmnConvert.h"
#include "runtime/HGCmnList.h"

#include <QStringList>

namespace {

// One line of the plug-in's text, cut into keyword and fields by the
// plug-in's own line reader.
struct PluginLine {
    HGCmnString keyword;
    HGCmnList fields;
    int number = 0; // line of the plug-in text, for messages
};

// Skips leading tabs, reads the keyword and splits the rest. False when no tab follows the
// keyword, so the caller passes over empty lines and lone keywords. A line of tab, REST, tab, c1
// gives the keyword REST and c1 as the first field.
bool SplitLine(const QString& line, PluginLine* out)
{
    // The cursor runs inside this copy, which therefore has to live until the fields are split;
    // its terminating zero stops the tab loop on a line of tabs alone.
    const std::u16string text = line.toStdU16String();
    const char16_t* cursor = text.c_str();
    while (*cursor == u'\t')
        ++cursor;
    const char16_t* keyword = nullptr;
    int length = 0;
    if (ConfigParser::ReadField(cursor, &keyword, &length) != ConfigFieldResult::Field || *cursor != u'\t')
        return false;
    ++cursor;
    out->keyword.setFromTextAndLength(keyword, length);
    out->fields.create(HGCmnListOptions{HGCmnListType::kListOfStrings});
    ConfigParser::SplitFields(cursor, out->fields);
    return true;
}

bool IsKeyword(const HGCmnString& keyword, const char16_t* word)
{
    return ConfigFieldQueue::EqualsNoCase(keyword.c_str(), word);
}

// Removes the next field from the queue. A missing field clears *ok and nothing here sets it
// again, so a caller can take several fields and test once afterwards.
QString Take(ConfigFieldQueue& queue, bool* ok)
{
    HGCmnString field;
    if (!queue.take(&field))
        *ok = false;
    return ToQString(field);
}

QString Decipher(const QString& stored)
{
    return ToQString(Encryptor().Decrypt(ToHGCmnString(stored)));
}

// Backslashes in file texts are separators, as the plug-in reads them.
QString FileText(const QString& text)
{
    QString file = text;
    file.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return file;
}

// The first field names the kind and decides how many more are taken: none, two or three. On
// failure `reason` is set, and `params` may be partly filled.
bool ReadAuthentication(ConfigFieldQueue& queue, ConnectionTestParams* params, QString* reason)
{
    bool ok = true;
    const QString kind = Take(queue, &ok);
    if (kind.compare(QLatin1String("Anonymous"), Qt::CaseInsensitive) == 0) {
        params->authenticationType = 0;
        return true;
    }
    if (kind.compare(QLatin1String("UsernameAndPassword"), Qt::CaseInsensitive) == 0) {
        params->authenticationType = 1;
        params->user = Take(queue, &ok);
        const QString stored = Take(queue, &ok);
        // The stored text is tested before it is deciphered, so an empty field is reported as a
        // missing password.
        if (!ok || params->user.isEmpty() || stored.isEmpty()) {
            *reason = QStringLiteral("UsernameAndPassword needs a user and a stored password");
            return false;
        }
        params->password = Decipher(stored);
        return true;
    }
    if (kind.compare(QLatin1String("Certificate"), Qt::CaseInsensitive) == 0) {
        params->authenticationType = 2;
        // The stored key password stands between the two file names in the line; the three calls
        // must keep this order.
        params->certificateFile = FileText(Take(queue, &ok));
        params->privateKeyPassword = Decipher(Take(queue, &ok));
        params->privateKeyFile = FileText(Take(queue, &ok));
        // The key file may be blank, as for MongoDB, where the key is read from the certificate
        // file.
        if (!ok || params->certificateFile.isEmpty()) {
            *reason = QStringLiteral("Certificate needs a certificate file, a stored key password and a key file");
            return false;
        }
        return true;
    }
    *reason = QStringLiteral("unknown authentication \"%1\"").arg(kind);
    return false;
}

// Takes the type word and, for a real proxy, host, port and authentication field, plus user and
// stored password after UsingProxyAuth. Any other authentication word that is not empty means a
// proxy without credentials.
bool ReadProxy(ConfigFieldQueue& queue, QNetworkProxy* proxy, QString* reason)
{
    bool ok = true;
    const QString type = Take(queue, &ok);
    static const struct {
        const char* word;
        QNetworkProxy::ProxyType type;
    } kTypes[] = {{"NoProxy", QNetworkProxy::NoProxy},
                  {"Socks5Proxy", QNetworkProxy::Socks5Proxy},
                  {"HttpProxy", QNetworkProxy::HttpProxy},
                  {"HttpCachingProxy", QNetworkProxy::HttpCachingProxy},
                  {"FtpCachingProxy", QNetworkProxy::FtpCachingProxy}};
    for (const auto& known : kTypes) {
        if (type.compare(QLatin1String(known.word), Qt::CaseInsensitive) != 0)
            continue;
        *proxy = QNetworkProxy(known.type);
        if (known.type == QNetworkProxy::NoProxy)
            return true;
        const QString host = Take(queue, &ok);
        uint32_t port = 0;
        // The number is read as 32 bits, so the range is tested before the cast below: 65537 would
        // otherwise become port 1.
        const bool portOk = queue.takeDecimal(&port) && port <= 65535;
        const QString authentication = Take(queue, &ok);
        if (!ok || host.isEmpty() || !portOk || authentication.isEmpty()) {
            *reason = QStringLiteral("a proxy line needs a host, a port and an authentication field");
            return false;
        }
        proxy->setHostName(host);
        proxy->setPort(static_cast<quint16>(port));
        if (authentication.compare(QLatin1String("UsingProxyAuth"), Qt::CaseInsensitive) == 0) {
            const QString user = Take(queue, &ok);
            const QString stored = Take(queue, &ok);
            if (!ok || user.isEmpty() || stored.isEmpty()) {
                *reason = QStringLiteral("UsingProxyAuth needs a user and a stored password");
                return false;
            }
            proxy->setUser(user);
            proxy->setPassword(Decipher(stored));
        }
        return true;
    }
    *reason = QStringLiteral("unknown proxy type \"%1\"").arg(type);
    return false;
}

// The position in kWords is the protocol number the exports expect, so the words must keep their
// order: HTTPS gives 2, MONGODB_SSL gives 4, an unknown word -1.
int ProtocolNumber(const QString& text)
{
    static const char* const kWords[] = {"TCP", "HTTP", "HTTPS", "MONGODB", "MONGODB_SSL"};
    for (int i = 0; i < 5; ++i) {
        if (text.compare(QLatin1String(kWords[i]), Qt::CaseInsensitive) == 0)
            return i;
    }
    return -1;
}

} // namespace

bool ReadConnectionSource(const QString& path, const QString& connectionId, ConnectionSource* source,
                          QString* error)
{
    octhost::TaskConfiguration configuration;
    std::string readError;
    if (!octhost::ReadTaskConfiguration(path.toStdString(), &configuration, &readError)) {
        *error = QString::fromStdString(readError);
        return false;
    }

    const QStringList lines = QString::fromStdString(configuration.pluginText).split(QLatin1Char('\n'));
    ConnectionSource found;
    bool haveConnection = false;
    bool nosql = false;
    QString proxyLines[2]; // REST, NoSQL: kept as text, read once the kind is known
    for (const QString& line : lines) {
        PluginLine pluginLine;
        if (!SplitLine(line, &pluginLine))
            continue;
        const HGCmnString& keyword = pluginLine.keyword;
        if (IsKeyword(keyword, u"REST_PROXY")) {
            // A later proxy line of the same kind replaces an earlier one, whereas a connection id
            // may occur once only.
            proxyLines[0] = line;
            continue;
        }
        if (IsKeyword(keyword, u"NOSQL_PROXY")) {
            proxyLines[1] = line;
            continue;
        }
        const bool isRest = IsKeyword(keyword, u"REST");
        if (!isRest && !IsKeyword(keyword, u"NOSQL"))
            continue;
        ConfigFieldQueue queue(pluginLine.fields);
        bool ok = true;
        // Lines of other connections are left here, before any check, so a fault in one of them
        // does not stop this connection from being read. The id is compared with case.
        if (Take(queue, &ok) != connectionId)
            continue;
        if (haveConnection) {
            *error = QStringLiteral("%1: connection \"%2\" is defined twice").arg(path, connectionId);
            return false;
        }
        haveConnection = true;
        nosql = !isRest;
        ConnectionTestParams& params = found.params;
        params.name = Take(queue, &ok);
        Take(queue, &ok); // status: a disabled connection can still be tested
        // Holds the first fault found. Reading goes on after it, but each later check is skipped
        // once it is set, so the message names the cause and not a consequence.
        QString reason;
        if (isRest) {
            params.destinationType = 0;
        } else {
            const QString kind = Take(queue, &ok);
            if (kind.compare(QLatin1String("CouchDB"), Qt::CaseInsensitive) == 0) {
                params.destinationType = 1;
            } else if (kind.compare(QLatin1String("MongoDB"), Qt::CaseInsensitive) == 0) {
                params.destinationType = 2;
            } else {
                reason = QStringLiteral("unknown database kind \"%1\"").arg(kind);
            }
        }
        const QString protocolText = Take(queue, &ok);
        params.protocol = ProtocolNumber(protocolText);
        params.address = Take(queue, &ok);
        const bool mongo = params.destinationType == 2;
        // Numbers 3 and 4 belong to MongoDB, the lower ones to REST and CouchDB. MongoDB with
        // HTTPS compares true with (2 >= 3), which is false, and is refused.
        if (reason.isEmpty() && (params.protocol < 0 || mongo != (params.protocol >= 3)))
            reason = QStringLiteral("protocol \"%1\" does not fit the connection").arg(protocolText);
        if (reason.isEmpty() && (!ok || params.address.isEmpty()))
            reason = QStringLiteral("the line has no address");
        // The return value is not needed: each false return has filled `reason`, which is tested
        // next.
        if (reason.isEmpty())
            ReadAuthentication(queue, &params, &reason);
        if (!reason.isEmpty()) {
            *error = QStringLiteral("%1: connection \"%2\": %3").arg(path, connectionId, reason);
            return false;
        }
    }
    if (!haveConnection) {
        *error = QStringLiteral("%1: no REST or NOSQL line of connection \"%2\"").arg(path, connectionId);
        return false;
    }

    const QString& proxyLine = proxyLines[nosql ? 1 : 0];
    // Without a proxy line found.proxy keeps its initial NoProxy.
    if (!proxyLine.isEmpty()) {
        PluginLine pluginLine;
        // This line was already split once when its keyword was recognised, so the split succeeds
        // again.
        SplitLine(proxyLine, &pluginLine);
        ConfigFieldQueue queue(pluginLine.fields);
        QString reason;
        if (!ReadProxy(queue, &found.proxy, &reason)) {
            *error = QStringLiteral("%1: %2 line: %3").arg(path, nosql ? "NOSQL_PROXY" : "REST_PROXY", reason);
            return false;
        }
    }

    // Without an entry for the kind, both the trusted folder and the default client certificate
    // stay empty.
    const auto certificates = configuration.certificates.find(nosql ? "NoSQL" : "REST");
    if (certificates != configuration.certificates.end()) {
        found.trustedFolder = QString::fromStdString(certificates->second[1]);
        found.defaults.defaultClientCertificateFile = FileText(QString::fromStdString(certificates->second[2]));
    }
    *source = found;
    return true;
}
