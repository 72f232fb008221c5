#include "delivery/IRestRequest.h"

#include "delivery/IRequestAction.h"
#include "delivery/IRequestConnection.h"
#include "delivery/RequestRecordReader.h"
#include "delivery/RequestRecordWriter.h"
#include "delivery/RequestShape.h"
#include "frame/HostCallbacks.h"
#include "platform/Mutex.h"
#include "runtime/HGCmnConvert.h"

#include <QByteArray>
#include <QList>
#include <QSslConfiguration>
#include <QUrl>

namespace {

// The value of the "Authorization" header for a connection with user and
// password, else empty. Never traced.
QString basicAuthorization(const IRequestConnection* connection)
{
    if (!connection || connection->authenticationType() != AuthenticationType::UsernameAndPassword)
        return QString();
    const ConnectionCredentials* credentials = connection->credentials();
    if (!credentials)
        return QString();
    const QString pair = ToQString(credentials->user) + QLatin1Char(':') + ToQString(credentials->password);
    return QStringLiteral("Basic ") + QString::fromLatin1(pair.toUtf8().toBase64());
}

// A header name or value as UTF-8 that is never a null array: setRawHeader
// removes a header whose value is null, and an empty text must still set
// it. Values come from process values: a line break (or a zero byte) in one
// would end the field and start a field or a request of the sender's
// choosing, so each becomes a space.
QByteArray headerBytes(const QString& text)
{
    QByteArray bytes = text.toUtf8();
    if (bytes.isNull())
        bytes = QByteArray("", 0);
    for (char& byte : bytes) {
        if (byte == '\r' || byte == '\n' || byte == '\0')
            byte = ' ';
    }
    return bytes;
}

// The network requests built lately, most recent first: a new request equal
// to one of them shares its data (QNetworkRequest is implicitly shared), so
// that the requests of one action hold one copy of the URL, the header
// fields and the TLS settings. Equality takes the TLS settings too, which
// QNetworkRequest's own comparison leaves out. Every request given out has
// its TLS settings made already (QNetworkRequest makes them on first read),
// so the threads that share it only read.
struct NetworkRequestPool {
    static constexpr int kMaxRequests = 64;
    Mutex mutex;
    QList<QNetworkRequest> recent OCT_GUARDED_BY(mutex);
};

NetworkRequestPool& networkRequestPool()
{
    static NetworkRequestPool pool;
    return pool;
}

QNetworkRequest sharedNetworkRequest(const QNetworkRequest& built)
{
    const QSslConfiguration tls = built.sslConfiguration();
    NetworkRequestPool& pool = networkRequestPool();
    MutexLocker lock(&pool.mutex);
    for (int i = 0; i < pool.recent.size(); ++i) {
        const QNetworkRequest& candidate = pool.recent.at(i);
        if (candidate == built && candidate.sslConfiguration() == tls) {
            if (i != 0)
                pool.recent.move(i, 0);
            return pool.recent.first();
        }
    }
    pool.recent.prepend(built);
    if (pool.recent.size() > NetworkRequestPool::kMaxRequests)
        pool.recent.removeLast();
    return built;
}

const QByteArray kAuthorizationHeader = QByteArrayLiteral("Authorization");
const QByteArray kContentTypeHeader = QByteArrayLiteral("Content-Type");

// Whether the cached HTTP part of an action's requests was made from what
// the action and its connection say now.
bool restPartFits(const RequestShapeCache::Rest& rest, const IRequestAction& action,
                  const IRequestConnection* connection, const QString& url)
{
    if (!rest.built || rest.connection != connection || rest.url != url ||
        rest.contentTypeText != action.contentType())
        return false;
    const int authentication = connection ? static_cast<int>(connection->authenticationType()) : -1;
    if (rest.authenticationType != authentication)
        return false;
    const ConnectionCredentials* credentials = connection ? connection->credentials() : nullptr;
    if (credentials && (rest.user != credentials->user || rest.password != credentials->password))
        return false;
    if (!credentials && (!rest.user.isEmpty() || !rest.password.isEmpty()))
        return false;
    const QList<HeaderEntry>& headers = action.headers();
    if (headers.size() != rest.headers.size())
        return false;
    for (int i = 0; i < headers.size(); ++i) {
        const QPair<QString, QString>& made = rest.headers.at(i);
        if (made.first != headers.at(i).name || made.second != headers.at(i).value)
            return false;
    }
    return true;
}

// The HTTP part of the requests of `action` to `url`, built anew, with the
// content type as a shared text.
void buildRestPart(RequestShapeCache::Rest* rest, const IRequestAction& action, const IRequestConnection* connection,
                   const QString& url, const QString& contentType)
{
    rest->connection = connection;
    rest->url = url;
    rest->contentTypeText = action.contentType();
    rest->authenticationType = connection ? static_cast<int>(connection->authenticationType()) : -1;
    const ConnectionCredentials* credentials = connection ? connection->credentials() : nullptr;
    rest->user = credentials ? credentials->user : HGCmnString();
    rest->password = credentials ? credentials->password : HGCmnString();
    rest->contentType = contentType;
    rest->authorization = basicAuthorization(connection);
    rest->headers.clear();

    QNetworkRequest built(QUrl(url, QUrl::TolerantMode));
    if (!rest->authorization.isEmpty())
        built.setRawHeader(kAuthorizationHeader, headerBytes(rest->authorization));
    built.setRawHeader(kContentTypeHeader, headerBytes(rest->contentType));
    for (const HeaderEntry& header : action.headers()) {
        built.setRawHeader(headerBytes(header.name), headerBytes(header.value));
        rest->headers.append(qMakePair(header.name, header.value)); // shares the action's texts
    }
    // Client certificate files are read for every request: such a part is
    // never reused.
    const bool certificateFiles =
        connection && connection->authenticationType() == AuthenticationType::Certificate;
    if (connection)
        connection->context().ApplyClientCertificate(&built, *connection);
    rest->networkRequest = sharedNetworkRequest(built);
    rest->built = !certificateFiles;
}

} // namespace

IRestRequest::~IRestRequest() = default;

IRestRequest::IRestRequest(int requestKind, int connectionType) : IRequest(requestKind, connectionType) {}

IRestRequest::IRestRequest(int requestKind, IRequestAction* action) : IRequest(requestKind, action)
{
    if (!action) {
        m_networkRequest = std::make_unique<QNetworkRequest>(QUrl(m_url, QUrl::TolerantMode));
        return;
    }
    const IRequestConnection* connection = action->GetConnection();
    RequestShapeCache& cache = action->requestShapeCache();
    {
        MutexLocker lock(&cache.mutex);
        RequestShapeCache::Rest& rest = cache.rest;
        if (!restPartFits(rest, *action, connection, m_url))
            buildRestPart(&rest, *action, connection, m_url, SharedText(ToQString(action->contentType())));
        m_contentType = rest.contentType;
        m_authorization = rest.authorization;
        m_headers = rest.headers;
        m_networkRequest = std::make_unique<QNetworkRequest>(rest.networkRequest);
    }
    m_operation = static_cast<int>(action->method());
}

void IRestRequest::writeToStream(RequestRecordWriter& out) const
{
    IRequest::writeToStream(out);
    // The authorization is never stored: the reader rebuilds it from the
    // connection.
    out << static_cast<qint32>(0);
    out << m_contentType;
    out << static_cast<qint32>(m_headers.size());
    for (const QPair<QString, QString>& header : m_headers)
        out << header.first << header.second;
    out << static_cast<qint32>(m_operation);
}

namespace {

// Equal texts that are also both null or both not: a null text and an
// empty one are stored differently.
bool sameStoredText(const QString& a, const QString& b)
{
    return a.isNull() == b.isNull() && a == b;
}

} // namespace

bool IRestRequest::readFromStream(RequestRecordReader& in)
{
    m_networkRequest.reset();
    m_authorization.clear();
    m_headers.clear();
    // The kinds are made by one class each (createRequest), and every kind
    // read here is a REST one.
    const IRestRequest* previous = in.previous() && in.previous()->requestKind() == m_requestKind
                                       ? static_cast<const IRestRequest*>(in.previous())
                                       : nullptr;
    IRequest::readFromStream(in); // whether the action was found decides below
    if (!in.ok())
        return false;

    qint32 authorizationLength = 0;
    if (!in.readInt32(&authorizationLength))
        return false;
    if (authorizationLength != 0) {
        QString discarded; // written by older writers; rebuilt below
        if (!in.readText(&discarded))
            return false;
    }
    static const QString kNoText;
    qint32 headerCount = 0;
    if (!ReadSharedText(in, &m_contentType, previous ? previous->m_contentType : kNoText) ||
        !in.readInt32(&headerCount))
        return false;
    // Each pair takes at least two length fields; a count that cannot fit
    // into what is left is corrupt.
    if (headerCount < 0 || static_cast<qint64>(headerCount) > in.remaining() / 8) {
        in.setStatus(RequestRecordReader::Status::ReadCorruptData);
        return false;
    }
    // The header fields of the request before, when they are the same, are
    // taken whole (one list for the batch); a list of their own is made from
    // the first field that differs on.
    const QList<QPair<QString, QString>>* like =
        previous && previous->m_headers.size() == headerCount ? &previous->m_headers : nullptr;
    bool sameHeaders = like != nullptr;
    QList<QPair<QString, QString>> headers;
    if (!sameHeaders)
        headers.reserve(headerCount);
    for (qint32 i = 0; i < headerCount; ++i) {
        QString name;
        QString value;
        if (!ReadSharedText(in, &name, like ? like->at(i).first : kNoText) ||
            !ReadSharedText(in, &value, like ? like->at(i).second : kNoText))
            return false;
        if (sameHeaders && sameStoredText(name, like->at(i).first) && sameStoredText(value, like->at(i).second))
            continue;
        if (sameHeaders) { // the first that differs: the equal ones before it
            sameHeaders = false;
            headers.reserve(headerCount);
            for (qint32 j = 0; j < i; ++j)
                headers.append(like->at(j));
        }
        headers.append(qMakePair(std::move(name), std::move(value)));
    }
    m_headers = sameHeaders ? previous->m_headers : std::move(headers);
    qint32 operation = 0;
    if (!in.readInt32(&operation))
        return false;
    m_operation = operation;
    return buildNetworkRequest(previous);
}

bool IRestRequest::buildNetworkRequest(const IRestRequest* previous)
{
    if (!m_action) {
        HostTraceF(0, 0, u"IRestRequest build network request unsuccessful, action not found: %s! Connection name %s and type %d.",
                   ToHGCmnString(m_actionName).c_str(), ToHGCmnString(m_taskId).c_str(), m_connectionType);
        return false;
    }
    // What the network request is made of is the same as for the request
    // read before: the same network request (the connection's
    // authorization and certificate are read once for the batch).
    if (previous && previous->m_networkRequest && previous->m_action == m_action && previous->m_url == m_url &&
        previous->m_contentType == m_contentType && previous->m_headers == m_headers) {
        m_networkRequest = std::make_unique<QNetworkRequest>(*previous->m_networkRequest);
        m_authorization = previous->m_authorization;
        return true;
    }
    IRequestConnection* connection = m_action->GetConnection();
    m_networkRequest = std::make_unique<QNetworkRequest>(QUrl(m_url, QUrl::TolerantMode));
    m_authorization = basicAuthorization(connection);
    if (!m_authorization.isEmpty())
        m_networkRequest->setRawHeader(kAuthorizationHeader, headerBytes(m_authorization));
    m_networkRequest->setRawHeader(kContentTypeHeader, headerBytes(m_contentType));
    if (connection)
        connection->context().ApplyClientCertificate(m_networkRequest.get(), *connection);
    for (const QPair<QString, QString>& header : m_headers)
        m_networkRequest->setRawHeader(headerBytes(header.first), headerBytes(header.second));
    *m_networkRequest = sharedNetworkRequest(*m_networkRequest);
    return true;
}
