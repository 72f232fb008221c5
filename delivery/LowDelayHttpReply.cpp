#include "delivery/LowDelayHttpReply.h"

#include <QAbstractSocket>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QSslCertificate>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#include <cerrno>
#include <cstring>
#include <utility>

#include <sys/socket.h>
#include <sys/types.h>

namespace {

// Body bytes kept in front of the read position before they are dropped.
constexpr qint64 kCompactBytes = 64 * 1024;

bool isHttps(const QUrl& url)
{
    return url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
}

quint16 portOf(const QUrl& url)
{
    return static_cast<quint16>(url.port(isHttps(url) ? 443 : 80));
}

// Qt's mapping of an HTTP error status to a reply error.
QNetworkReply::NetworkError errorOfStatus(int status)
{
    switch (status) {
    case 400: return QNetworkReply::ProtocolInvalidOperationError;
    case 401: return QNetworkReply::AuthenticationRequiredError;
    case 403: return QNetworkReply::ContentAccessDenied;
    case 404: return QNetworkReply::ContentNotFoundError;
    case 405: return QNetworkReply::ContentOperationNotPermittedError;
    case 407: return QNetworkReply::ProxyAuthenticationRequiredError;
    case 409: return QNetworkReply::ContentConflictError;
    case 410: return QNetworkReply::ContentGoneError;
    case 418: return QNetworkReply::ProtocolInvalidOperationError;
    case 500: return QNetworkReply::InternalServerError;
    case 501: return QNetworkReply::OperationNotImplementedError;
    case 503: return QNetworkReply::ServiceUnavailableError;
    default:
        return status > 500 ? QNetworkReply::UnknownServerError : QNetworkReply::UnknownContentError;
    }
}

// Whether a comma-separated field value holds `token` (letter case not
// counting).
bool hasToken(const QByteArray& value, const char* token)
{
    for (const QByteArray& part : value.split(','))
        if (part.trimmed().compare(token, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

} // namespace

// --- LowDelayConnectionPool --------------------------------------------------------

LowDelayConnectionPool::LowDelayConnectionPool(QObject* parent) : QObject(parent) {}

LowDelayConnectionPool::~LowDelayConnectionPool()
{
    // Sockets are children: deleted by ~QObject. Waiting replies keep a
    // QPointer to this pool and find it gone.
}

QByteArray LowDelayConnectionPool::keyOf(const QNetworkRequest& request)
{
    const QUrl url = request.url();
    QByteArray key = url.scheme().toLower().toLatin1() + '\n' + url.host(QUrl::FullyEncoded).toLower().toUtf8() +
                     '\n' + QByteArray::number(portOf(url));
    if (isHttps(url)) {
        const QSslConfiguration tls = request.sslConfiguration();
        // The authorities a connection was verified against belong to it
        // too: a request that trusts fewer must not ride on it. qHash of a
        // certificate is its cached digest; two seeds make 64 bits.
        uint low = 0;
        uint high = 0;
        const QList<QSslCertificate> authorities = tls.caCertificates();
        for (const QSslCertificate& authority : authorities) {
            low = low * 31 + qHash(authority, 0x9e3779b9u);
            high = high * 37 + qHash(authority, 0x85ebca6bu);
        }
        key += '\n' + tls.localCertificate().digest(QCryptographicHash::Sha256).toHex() + '\n' +
               QByteArray::number(static_cast<int>(tls.peerVerifyMode())) + '\n' +
               QByteArray::number(static_cast<int>(tls.protocol())) + '\n' +
               QByteArray::number(authorities.size()) + ':' + QByteArray::number(low, 16) +
               QByteArray::number(high, 16);
    }
    return key;
}

void LowDelayConnectionPool::acquire(LowDelayHttpReply* reply)
{
    Slot& slot = m_slots[reply->poolKey()];
    // Earlier waiting requests go first.
    if (slot.busy >= kMaxBusyPerKey || !slot.waiting.empty()) {
        slot.waiting.emplace_back(reply);
        return;
    }
    grant(slot, reply);
}

void LowDelayConnectionPool::grant(Slot& slot, LowDelayHttpReply* reply)
{
    ++slot.busy;
    while (!slot.idle.isEmpty()) {
        QAbstractSocket* socket = slot.idle.takeLast();
        if (socket->state() == QAbstractSocket::ConnectedState && socket->bytesAvailable() == 0) {
            reply->startOnSocket(socket, true);
            return;
        }
        discard(socket);
    }
    reply->startOnSocket(newSocket(reply), false);
}

void LowDelayConnectionPool::replaceWithFresh(LowDelayHttpReply* reply, QAbstractSocket* stale)
{
    if (stale)
        discard(stale);
    reply->startOnSocket(newSocket(reply), false);
}

void LowDelayConnectionPool::release(LowDelayHttpReply* reply, QAbstractSocket* socket, bool reusable)
{
    const QByteArray key = reply->poolKey();
    auto it = m_slots.find(key);
    if (it == m_slots.end()) {
        if (socket)
            discard(socket);
        return;
    }
    Slot& slot = *it;
    if (slot.busy > 0)
        --slot.busy;
    if (socket) {
        if (reusable && socket->state() == QAbstractSocket::ConnectedState) {
            // Its events drop it from now on (see passOn).
            slot.idle.append(socket);
        } else {
            discard(socket);
        }
    }
    dispatch(key);
}

void LowDelayConnectionPool::forget(LowDelayHttpReply* reply)
{
    auto it = m_slots.find(reply->poolKey());
    if (it == m_slots.end())
        return;
    auto& waiting = it->waiting;
    for (auto w = waiting.begin(); w != waiting.end(); ++w) {
        if (w->data() == reply) {
            waiting.erase(w);
            return;
        }
    }
}

void LowDelayConnectionPool::lend(QAbstractSocket* socket, LowDelayHttpReply* reply)
{
    const auto it = m_borrowers.find(socket);
    if (it != m_borrowers.end())
        it.value() = reply;
}

char* LowDelayConnectionPool::readBuffer()
{
    if (m_readBuffer.isEmpty())
        m_readBuffer.resize(static_cast<int>(LowDelayHttpReply::kReadChunkBytes));
    return m_readBuffer.data();
}

void LowDelayConnectionPool::passOn(QAbstractSocket* socket, void (LowDelayHttpReply::*event)(), bool dropsIdle)
{
    if (LowDelayHttpReply* reply = m_borrowers.value(socket))
        (reply->*event)();
    else if (dropsIdle)
        dropIdle(socket);
}

void LowDelayConnectionPool::onSslErrors(QAbstractSocket* socket, const QList<QSslError>& errors)
{
    if (LowDelayHttpReply* reply = m_borrowers.value(socket))
        reply->onSslErrors(errors);
}

void LowDelayConnectionPool::dispatch(const QByteArray& key)
{
    auto it = m_slots.find(key);
    if (it == m_slots.end())
        return;
    // startOnSocket emits nothing and changes no slot: the iterator holds.
    while (it->busy < kMaxBusyPerKey && !it->waiting.empty()) {
        QPointer<LowDelayHttpReply> next = it->waiting.front();
        it->waiting.pop_front();
        if (next)
            grant(*it, next.data());
    }
    if (it->busy == 0 && it->waiting.empty() && it->idle.isEmpty())
        m_slots.erase(it);
}

QAbstractSocket* LowDelayConnectionPool::newSocket(const LowDelayHttpReply* reply)
{
    const QUrl url = reply->request().url();
    QAbstractSocket* socket = nullptr;
    if (isHttps(url)) {
        auto* tls = new QSslSocket(this);
        tls->setSslConfiguration(reply->request().sslConfiguration());
        connect(tls, &QSslSocket::encrypted, this, [this, tls] { passOn(tls, &LowDelayHttpReply::onEncrypted, false); });
        connect(tls, QOverload<const QList<QSslError>&>::of(&QSslSocket::sslErrors), this,
                [this, tls](const QList<QSslError>& errors) { onSslErrors(tls, errors); });
        socket = tls;
    } else {
        socket = new QTcpSocket(this);
    }
    // The socket reads no further ahead than a reply takes at a time: a
    // server that sends without end waits for us (TCP's flow control)
    // instead of filling memory.
    socket->setReadBufferSize(LowDelayHttpReply::kReadChunkBytes);
    // The option is taken by the socket's engine once it exists, that is
    // once connected; writes go out only after that.
    connect(socket, &QAbstractSocket::connected, socket,
            [socket] { socket->setSocketOption(QAbstractSocket::LowDelayOption, 1); });
    connect(socket, &QIODevice::readyRead, this, [this, socket] { passOn(socket, &LowDelayHttpReply::onReadyRead, true); });
    connect(socket, &QAbstractSocket::errorOccurred, this, [this, socket] { passOn(socket, &LowDelayHttpReply::onSocketError, true); });
    connect(socket, &QAbstractSocket::disconnected, this, [this, socket] { passOn(socket, &LowDelayHttpReply::onDisconnected, true); });
    m_borrowers.insert(socket, nullptr);
    return socket;
}

void LowDelayConnectionPool::discard(QAbstractSocket* socket)
{
    m_borrowers.remove(socket);
    disconnect(socket, nullptr, this, nullptr);
    socket->abort();
    socket->deleteLater();
}

void LowDelayConnectionPool::dropIdle(QAbstractSocket* socket)
{
    for (auto it = m_slots.begin(); it != m_slots.end(); ++it) {
        if (it->idle.removeOne(socket)) {
            discard(socket);
            if (it->busy == 0 && it->waiting.empty() && it->idle.isEmpty())
                m_slots.erase(it);
            return;
        }
    }
}

int LowDelayConnectionPool::busyCount() const
{
    int total = 0;
    for (const Slot& slot : m_slots)
        total += slot.busy;
    return total;
}

int LowDelayConnectionPool::waitingCount() const
{
    int total = 0;
    for (const Slot& slot : m_slots)
        total += static_cast<int>(slot.waiting.size());
    return total;
}

int LowDelayConnectionPool::idleCount() const
{
    int total = 0;
    for (const Slot& slot : m_slots)
        total += slot.idle.size();
    return total;
}

// --- LowDelayHttpReply: set-up ---------------------------------------------------------

LowDelayHttpReply::LowDelayHttpReply(QNetworkAccessManager::Operation operation, const QNetworkRequest& request,
                                     const QByteArray& method, const QByteArray& body,
                                     LowDelayConnectionPool* pool, QObject* parent,
                                     QNetworkAccessManager* announceTo)
    : QNetworkReply(parent), m_poolKey(LowDelayConnectionPool::keyOf(request)), m_pool(pool),
      m_announceTo(announceTo), m_sslConfiguration(request.sslConfiguration())
{
    setRequest(request);
    setUrl(request.url());
    setOperation(operation);
    open(QIODevice::ReadOnly);

    const QUrl url = request.url();
    QByteArray target = url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment);
    if (!target.startsWith('/'))
        target.prepend('/');
    QByteArray host = url.host(QUrl::FullyEncoded).toUtf8();
    if (host.contains(':'))
        host = '[' + host + ']';
    if (url.port() != -1 && url.port() != (isHttps(url) ? 443 : 80))
        host += ':' + QByteArray::number(url.port());

    QByteArray head;
    head.reserve(256 + body.size());
    head += method + ' ' + target + " HTTP/1.1\r\n";
    const QList<QByteArray> names = request.rawHeaderList();
    const auto given = [&names](const char* name) {
        for (const QByteArray& n : names)
            if (n.compare(name, Qt::CaseInsensitive) == 0)
                return true;
        return false;
    };
    if (!given("Host"))
        head += "Host: " + host + "\r\n";
    if (!given("Content-Length"))
        head += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    if (!given("Content-Type") && operation == QNetworkAccessManager::PostOperation)
        head += "Content-Type: application/x-www-form-urlencoded\r\n";
    if (!given("Authorization") && !url.userName().isEmpty()) {
        const QByteArray credentials = url.userName().toUtf8() + ':' + url.password().toUtf8();
        head += "Authorization: Basic " + credentials.toBase64() + "\r\n";
    }
    if (!given("Connection"))
        head += "Connection: Keep-Alive\r\n";
    if (!given("User-Agent"))
        head += "User-Agent: Mozilla/5.0\r\n";
    for (const QByteArray& name : names)
        head += name + ": " + request.rawHeader(name) + "\r\n";
    head += "\r\n";
    head += body;
    m_requestBytes = std::move(head);

    if (m_pool)
        m_pool->acquire(this);
}

LowDelayHttpReply::~LowDelayHttpReply()
{
    if (m_state == State::Finished || !m_pool)
        return;
    if (m_state == State::Waiting)
        m_pool->forget(this);
    else
        releaseSocket(false);
}

void LowDelayHttpReply::startOnSocket(QAbstractSocket* socket, bool reused)
{
    m_socket = socket;
    m_reused = reused;
    m_answerStarted = false;
    m_parser = LowDelayHttpParser(operation() == QNetworkAccessManager::HeadOperation);
    m_state = State::Sending;
    auto* tls = qobject_cast<QSslSocket*>(socket);
    // A connection that is ready (connected and, for TLS, encrypted) takes
    // the request now: written and flushed to the system in this call, not
    // on the next pass of the event loop. That happens before this reply
    // listens to the socket, so that nothing the flush emits (a failed
    // write's errorOccurred and disconnected) reaches the reply's user
    // inside post() or put(); what it found is taken up below, from the
    // event loop.
    const bool ready = socket->state() == QAbstractSocket::ConnectedState && (!tls || tls->isEncrypted());
    if (ready && (tls || !sendDirect(socket))) {
        socket->write(m_requestBytes);
        socket->flush();
    }
    if (socket->state() == QAbstractSocket::UnconnectedState && !ready) {
        const QUrl url = request().url();
        if (tls)
            tls->connectToHostEncrypted(url.host(), portOf(url));
        else
            socket->connectToHost(url.host(), portOf(url));
    }
    if (m_pool)
        m_pool->lend(socket, this);
    if (socket->state() == QAbstractSocket::UnconnectedState) {
        // It failed at once, inside connectToHost or the flush (the
        // signals went before the reply borrowed the socket). The reply may still be
        // inside its constructor, whose finished() nobody could see yet:
        // later.
        QTimer::singleShot(0, this, &LowDelayHttpReply::onSocketError);
        return;
    }
    if (ready) {
        // Bytes that came meanwhile (a server speaking unasked) were
        // announced before this reply listened.
        if (socket->bytesAvailable() > 0)
            QTimer::singleShot(0, this, &LowDelayHttpReply::onReadyRead);
        return;
    }
    // Head and body in one write; the socket holds it until connected (and,
    // for TLS, encrypted) and hands it to the system in one piece.
    socket->write(m_requestBytes);
}

bool LowDelayHttpReply::sendDirect(QAbstractSocket* socket)
{
    // Qt's own write would enable the socket's write notifier and its
    // flush disable it again: two changes of the thread's poll set, each a
    // wake of its event loop, for bytes the system takes at once.
    if (socket->bytesToWrite() != 0)
        return false;
    const qintptr descriptor = socket->socketDescriptor();
    if (descriptor < 0)
        return false;
    const char* data = m_requestBytes.constData();
    const qint64 size = m_requestBytes.size();
    ssize_t sent = 0;
    do {
        sent = ::send(static_cast<int>(descriptor), data, static_cast<size_t>(size), MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
        // A connection the server reset or closed: Qt's write meets the
        // same error and reports it as it always does.
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return false;
        sent = 0;
    }
    // What the system did not take waits in the socket's buffer, which
    // writes it when the connection can take more.
    if (sent < size)
        socket->write(data + sent, size - sent);
    return true;
}

// --- Socket events -------------------------------------------------------------------

void LowDelayHttpReply::onReadyRead()
{
    // A posted piece takes what came meanwhile.
    if (!m_readQueued)
        readPiece(true);
}

void LowDelayHttpReply::readPiece(bool yield)
{
    if (yield)
        m_readQueued = false;
    if (!m_socket || m_state == State::Finished || !m_pool)
        return;
    // Into the pool's buffer, not a new one per piece: the parser takes
    // the bytes before anything is emitted.
    char* piece = m_pool->readBuffer();
    const qint64 arrived = m_socket->read(piece, kReadChunkBytes);
    if (arrived <= 0)
        return;
    m_answerStarted = true;
    m_parser.feed(piece, static_cast<int>(arrived));
    if (!parse() || !yield || !m_socket || m_socket->bytesAvailable() == 0)
        return;
    // More is there (a TLS socket decrypts more than its read buffer
    // holds): the next piece after what else waits in the event loop.
    m_readQueued = true;
    QMetaObject::invokeMethod(this, [this] { readPiece(true); }, Qt::QueuedConnection);
}

void LowDelayHttpReply::drainSocket()
{
    while (m_socket && m_state != State::Finished && m_socket->bytesAvailable() > 0) {
        const qint64 before = m_socket->bytesAvailable();
        readPiece(false);
        if (m_socket && m_socket->bytesAvailable() >= before)
            return; // nothing could be read
    }
}

void LowDelayHttpReply::onSocketError()
{
    if (!m_socket || m_state == State::Finished)
        return;
    const QAbstractSocket::SocketError error = m_socket->error();
    // What is still buffered belongs to the answer.
    drainSocket();
    if (!m_socket || m_state == State::Finished)
        return;
    switch (error) {
    case QAbstractSocket::RemoteHostClosedError:
        onDisconnected();
        return;
    case QAbstractSocket::HostNotFoundError:
        failConnection(QNetworkReply::HostNotFoundError,
                       QCoreApplication::translate("QHttp", "Host %1 not found").arg(request().url().host()));
        return;
    case QAbstractSocket::ConnectionRefusedError:
        failConnection(QNetworkReply::ConnectionRefusedError,
                       QCoreApplication::translate("QHttp", "Connection refused"));
        return;
    case QAbstractSocket::SocketTimeoutError:
        failConnection(QNetworkReply::TimeoutError,
                       QCoreApplication::translate("QAbstractSocket", "Socket operation timed out"));
        return;
    case QAbstractSocket::SslHandshakeFailedError:
        failConnection(QNetworkReply::SslHandshakeFailedError,
                       QCoreApplication::translate("QHttp", "SSL handshake failed"));
        return;
    default:
        failConnection(QNetworkReply::UnknownNetworkError, m_socket->errorString());
        return;
    }
}

void LowDelayHttpReply::onDisconnected()
{
    if (!m_socket || m_state == State::Finished)
        return;
    drainSocket();
    if (!m_socket || m_state == State::Finished)
        return;
    // A body that runs until the connection closes is complete now.
    if (m_state == State::Body && m_parser.endsAtClose()) {
        finishOk();
        return;
    }
    failConnection(QNetworkReply::RemoteHostClosedError, QCoreApplication::translate("QHttp", "Connection closed"));
}

void LowDelayHttpReply::onEncrypted()
{
    if (auto* tls = qobject_cast<QSslSocket*>(m_socket.data()))
        m_sslConfiguration = tls->sslConfiguration();
    if (m_announceTo) {
        QPointer<LowDelayHttpReply> self(this);
        Q_EMIT m_announceTo->encrypted(this);
        if (!self)
            return;
    }
    Q_EMIT encrypted();
}

void LowDelayHttpReply::onSslErrors(const QList<QSslError>& errors)
{
    if (auto* tls = qobject_cast<QSslSocket*>(m_socket.data()))
        m_sslConfiguration = tls->sslConfiguration();
    // Decisions made for an earlier connection of this reply hold.
    if (m_ignoreAllSslErrors) {
        if (m_socket)
            qobject_cast<QSslSocket*>(m_socket.data())->ignoreSslErrors();
    } else if (!m_ignoredSslErrors.isEmpty()) {
        if (m_socket)
            qobject_cast<QSslSocket*>(m_socket.data())->ignoreSslErrors(m_ignoredSslErrors);
    }
    // Synchronously: a directly connected slot decides before the
    // handshake goes on.
    if (m_announceTo) {
        QPointer<LowDelayHttpReply> self(this);
        Q_EMIT m_announceTo->sslErrors(this, errors);
        if (!self)
            return;
    }
    Q_EMIT sslErrors(errors);
}

// --- LowDelayHttpParser ------------------------------------------------------------------

void LowDelayHttpParser::feed(const char* data, int size)
{
    if (size > 0)
        m_in.append(data, size);
}

LowDelayHttpParser::Step LowDelayHttpParser::parse(QByteArray* body)
{
    const Step step = run(body);
    // Used bytes go once per call: dropping each line from the front
    // would copy the rest of the buffer for every line.
    if (m_pos > 0) {
        m_in.remove(0, m_pos);
        m_scanned -= m_pos;
        m_pos = 0;
    }
    return step;
}

LowDelayHttpParser::Step LowDelayHttpParser::fail()
{
    m_phase = Phase::Failed;
    return Step::Failed;
}

bool LowDelayHttpParser::nextLine(QByteArray* line)
{
    const int end = m_in.indexOf('\n', qMax(m_scanned, m_pos));
    if (end < 0) {
        m_scanned = m_in.size();
        return false;
    }
    int length = end - m_pos;
    if (length > 0 && m_in[end - 1] == '\r')
        --length;
    *line = QByteArray(m_in.constData() + m_pos, length);
    m_pos = end + 1;
    m_scanned = m_pos;
    return true;
}

LowDelayHttpParser::Step LowDelayHttpParser::run(QByteArray* body)
{
    while (m_phase == Phase::StatusLine || m_phase == Phase::Fields) {
        // Every head of the answer counts against one budget: interim
        // answers without end are as broken as one head without end.
        const int lineStart = m_pos;
        QByteArray line;
        if (!nextLine(&line)) {
            if (m_headBytes + partialLineBytes() > kMaxHeadBytes)
                return fail();
            return Step::NeedMore;
        }
        m_headBytes += m_pos - lineStart;
        if (m_headBytes > kMaxHeadBytes)
            return fail();
        if (m_phase == Phase::StatusLine) {
            if (line.isEmpty())
                continue; // stray line ends before a status line are tolerated
            if (!parseStatusLine(line))
                return fail();
            m_phase = Phase::Fields;
            continue;
        }
        if (!line.isEmpty()) {
            if (!parseHeaderLine(line))
                return fail();
            continue;
        }
        // The head is complete. An interim answer (100 Continue) is
        // skipped: the real one follows.
        if (m_status >= 100 && m_status < 200) {
            m_phase = Phase::StatusLine;
            m_fields.clear();
            m_fieldIndex.clear();
            continue;
        }
        if (!headComplete())
            return fail();
        return Step::Head;
    }
    switch (m_phase) {
    case Phase::Body:
        return takeBody(body);
    case Phase::Done:
        return Step::Done;
    default:
        return Step::Failed;
    }
}

bool LowDelayHttpParser::parseStatusLine(const QByteArray& line)
{
    // "HTTP/1.1 200 OK"
    if (line.size() < 12 || !line.startsWith("HTTP/") || line[5] != '1' || line[6] != '.' || line[8] != ' ')
        return false;
    if (line[7] < '0' || line[7] > '9')
        return false;
    m_minorVersion = line[7] - '0';
    int status = 0;
    for (int i = 9; i < 12; ++i) {
        if (line[i] < '0' || line[i] > '9')
            return false;
        status = status * 10 + (line[i] - '0');
    }
    if (line.size() > 12 && line[12] != ' ')
        return false;
    m_status = status;
    m_reason = line.mid(13).trimmed();
    m_fields.clear();
    m_fieldIndex.clear();
    return true;
}

bool LowDelayHttpParser::parseHeaderLine(const QByteArray& line)
{
    if ((line[0] == ' ' || line[0] == '\t') && !m_fields.isEmpty()) {
        // A continuation of the previous field's value.
        m_fields.last().second += ' ' + line.trimmed();
        return true;
    }
    const int colon = line.indexOf(':');
    if (colon <= 0)
        return false;
    const QByteArray name = line.left(colon).trimmed();
    const QByteArray value = line.mid(colon + 1).trimmed();
    // Repeated fields are joined as Qt joins them; the index keeps a head
    // of many fields linear.
    const QByteArray key = name.toLower();
    const auto known = m_fieldIndex.constFind(key);
    if (known != m_fieldIndex.constEnd()) {
        QByteArray& joined = m_fields[known.value()].second;
        joined += (key == "set-cookie" ? "\n" : ", ") + value;
        return true;
    }
    m_fieldIndex.insert(key, m_fields.size());
    m_fields.append({name, value});
    return true;
}

bool LowDelayHttpParser::headComplete()
{
    QByteArray connection;
    QByteArray transferEncoding;
    QByteArray contentLength;
    bool haveLength = false;
    for (const auto& field : m_fields) {
        if (field.first.compare("connection", Qt::CaseInsensitive) == 0) {
            connection = field.second;
        } else if (field.first.compare("transfer-encoding", Qt::CaseInsensitive) == 0) {
            transferEncoding = field.second;
        } else if (field.first.compare("content-length", Qt::CaseInsensitive) == 0) {
            contentLength = field.second;
            haveLength = true;
        }
    }
    m_keepAlive = m_minorVersion >= 1 ? !hasToken(connection, "close") : hasToken(connection, "keep-alive");

    const bool noBody = m_bodyless || m_status == 204 || m_status == 304;
    if (noBody) {
        m_bodyKind = BodyKind::None;
    } else if (!transferEncoding.isEmpty() && hasToken(transferEncoding, "chunked")) {
        m_bodyKind = BodyKind::Chunked;
        m_chunkState = ChunkState::Size;
    } else if (haveLength) {
        // Repeated equal lengths were joined with ", ".
        const QList<QByteArray> values = contentLength.split(',');
        bool ok = !values.isEmpty();
        qint64 length = -1;
        for (const QByteArray& v : values) {
            bool valueOk = false;
            const qint64 n = v.trimmed().toLongLong(&valueOk);
            if (!valueOk || n < 0 || (length >= 0 && n != length))
                ok = false;
            length = n;
        }
        if (!ok)
            return false;
        m_bodyKind = BodyKind::Length;
        m_remaining = length;
        m_total = length;
    } else {
        m_bodyKind = BodyKind::UntilClose;
        m_keepAlive = false;
    }
    m_phase = Phase::Body;
    return true;
}

LowDelayHttpParser::Step LowDelayHttpParser::takeBody(QByteArray* body)
{
    const auto take = [this, body] {
        const int count = static_cast<int>(qMin<qint64>(m_remaining, m_in.size() - m_pos));
        body->append(m_in.constData() + m_pos, count);
        m_pos += count;
        m_remaining -= count;
    };
    switch (m_bodyKind) {
    case BodyKind::None:
        m_phase = Phase::Done;
        return Step::Done;
    case BodyKind::UntilClose:
        body->append(m_in.constData() + m_pos, m_in.size() - m_pos);
        m_pos = m_in.size();
        return Step::NeedMore;
    case BodyKind::Length:
        take();
        if (m_remaining > 0)
            return Step::NeedMore;
        m_phase = Phase::Done;
        return Step::Done;
    case BodyKind::Chunked:
        break;
    }
    for (;;) {
        if (m_chunkState == ChunkState::Data) {
            take();
            if (m_remaining > 0)
                return Step::NeedMore;
            m_chunkState = ChunkState::DataEnd;
            continue;
        }
        const bool trailer = m_chunkState == ChunkState::Trailer;
        const int lineStart = m_pos;
        QByteArray line;
        if (!nextLine(&line)) {
            // The trailer shares the head's budget; a framing line has
            // the same bound on its own.
            if ((trailer ? m_headBytes : 0) + partialLineBytes() > kMaxHeadBytes)
                return fail();
            return Step::NeedMore;
        }
        if (trailer) {
            m_headBytes += m_pos - lineStart;
            if (m_headBytes > kMaxHeadBytes)
                return fail();
        } else if (m_pos - lineStart - 1 > kMaxHeadBytes) {
            return fail();
        }
        if (m_chunkState == ChunkState::DataEnd) {
            if (!line.isEmpty())
                return fail();
            m_chunkState = ChunkState::Size;
        } else if (m_chunkState == ChunkState::Size) {
            const int semicolon = line.indexOf(';');
            bool ok = false;
            const qint64 size = (semicolon >= 0 ? line.left(semicolon) : line).trimmed().toLongLong(&ok, 16);
            if (!ok || size < 0)
                return fail();
            m_remaining = size;
            m_chunkState = size == 0 ? ChunkState::Trailer : ChunkState::Data;
        } else if (line.isEmpty()) { // Trailer: fields until an empty line
            m_phase = Phase::Done;
            return Step::Done;
        }
    }
}

// --- Parsing the answer -------------------------------------------------------------

bool LowDelayHttpReply::parse()
{
    for (;;) {
        const qint64 before = m_body.size();
        const LowDelayHttpParser::Step step = m_parser.parse(&m_body);
        const qint64 added = m_body.size() - before;
        switch (step) {
        case LowDelayHttpParser::Step::Head:
            if (!headComplete())
                return false;
            continue;
        case LowDelayHttpParser::Step::NeedMore:
            return added == 0 || announce(added);
        case LowDelayHttpParser::Step::Done:
            if (added > 0 && !announce(added))
                return false;
            finishOk();
            return false;
        case LowDelayHttpParser::Step::Failed:
            finishWithError(QNetworkReply::ProtocolFailure, QCoreApplication::translate("QHttp", "Data corrupted"));
            return false;
        }
    }
}

bool LowDelayHttpReply::headComplete()
{
    for (const auto& field : m_parser.fields())
        setRawHeader(field.first, field.second);
    const int status = m_parser.status();
    setAttribute(QNetworkRequest::HttpStatusCodeAttribute, status);
    setAttribute(QNetworkRequest::HttpReasonPhraseAttribute, QString::fromLatin1(m_parser.reason()));
    setAttribute(QNetworkRequest::ConnectionEncryptedAttribute, isHttps(request().url()));
    setAttribute(QNetworkRequest::HttpPipeliningWasUsedAttribute, false);
    setAttribute(QNetworkRequest::Http2WasUsedAttribute, false);
    if (status == 301 || status == 302 || status == 303 || status == 305 || status == 307 || status == 308) {
        const QByteArray location = rawHeader("Location");
        if (!location.isEmpty())
            setAttribute(QNetworkRequest::RedirectionTargetAttribute, QUrl::fromEncoded(location));
    }
    m_state = State::Body;

    QPointer<LowDelayHttpReply> self(this);
    Q_EMIT metaDataChanged();
    if (!self || m_state == State::Finished)
        return false;
    return true;
}

bool LowDelayHttpReply::announce(qint64 count)
{
    m_received += count;
    QPointer<LowDelayHttpReply> self(this);
    Q_EMIT readyRead();
    if (!self || m_state == State::Finished)
        return false;
    Q_EMIT downloadProgress(m_received, m_parser.contentLength());
    return self && m_state != State::Finished;
}

// --- Ending ----------------------------------------------------------------------------

void LowDelayHttpReply::failConnection(QNetworkReply::NetworkError code, const QString& text)
{
    // A connection that was idle before may have been closed by the server
    // in the meantime: the request goes once more, on a fresh connection,
    // when nothing of an answer came.
    if (m_reused && !m_retried && !m_answerStarted && m_pool && m_socket) {
        m_retried = true;
        QAbstractSocket* stale = m_socket.data();
        m_pool->lend(stale, nullptr);
        m_socket.clear();
        m_parser = LowDelayHttpParser(operation() == QNetworkAccessManager::HeadOperation);
        m_readQueued = false;
        m_pool->replaceWithFresh(this, stale);
        return;
    }
    finishWithError(code, text);
}

void LowDelayHttpReply::releaseSocket(bool reusable)
{
    QAbstractSocket* socket = m_socket.data();
    if (socket) {
        if (m_pool)
            m_pool->lend(socket, nullptr);
        if (auto* tls = qobject_cast<QSslSocket*>(socket))
            m_sslConfiguration = tls->sslConfiguration();
    }
    m_socket.clear();
    if (m_pool)
        m_pool->release(this, socket, reusable);
}

void LowDelayHttpReply::finishOk()
{
    // Bytes beyond the answer mean the connection is out of step.
    const bool reusable = m_parser.keepAlive() && m_parser.pendingBytes() == 0 && m_socket &&
                          m_socket->bytesAvailable() == 0;
    m_state = State::Finished;
    releaseSocket(reusable);
    QPointer<LowDelayHttpReply> self(this);
    const int status = m_parser.status();
    if (status >= 400) {
        QString text = QCoreApplication::translate("QNetworkReply", "Error transferring %1 - server replied: %2")
                           .arg(request().url().toString(), QString::fromLatin1(m_parser.reason()));
        // The texts Qt gives when nobody supplies credentials.
        if (status == 401)
            text = QCoreApplication::translate("QHttp", "Host requires authentication");
        else if (status == 407)
            text = QCoreApplication::translate("QHttp", "Proxy requires authentication");
        const QNetworkReply::NetworkError code = errorOfStatus(status);
        setError(code, text);
        Q_EMIT errorOccurred(code);
        if (!self)
            return;
    }
    emitFinished();
}

void LowDelayHttpReply::finishWithError(QNetworkReply::NetworkError code, const QString& text)
{
    if (m_state == State::Finished)
        return;
    const bool waiting = m_state == State::Waiting;
    m_state = State::Finished;
    if (waiting) {
        if (m_pool)
            m_pool->forget(this);
    } else {
        releaseSocket(false);
    }
    QPointer<LowDelayHttpReply> self(this);
    setError(code, text);
    Q_EMIT errorOccurred(code);
    if (!self)
        return;
    emitFinished();
}

void LowDelayHttpReply::emitFinished()
{
    setFinished(true);
    QPointer<LowDelayHttpReply> self(this);
    Q_EMIT readChannelFinished();
    if (!self)
        return;
    if (m_announceTo) {
        Q_EMIT m_announceTo->finished(this);
        if (!self)
            return;
    }
    Q_EMIT finished();
}

void LowDelayHttpReply::abort()
{
    if (m_state == State::Finished)
        return;
    // The device closes first, as Qt's replies do; then the error and the
    // end.
    m_body.clear();
    m_bodyOffset = 0;
    QNetworkReply::close();
    finishWithError(QNetworkReply::OperationCanceledError,
                    QCoreApplication::translate("QNetworkReply", "Operation canceled"));
}

void LowDelayHttpReply::close()
{
    if (m_state != State::Finished) {
        abort();
        return;
    }
    QNetworkReply::close();
}

// --- QIODevice --------------------------------------------------------------------------

qint64 LowDelayHttpReply::bytesAvailable() const
{
    return (m_body.size() - m_bodyOffset) + QNetworkReply::bytesAvailable();
}

qint64 LowDelayHttpReply::readData(char* data, qint64 maxSize)
{
    const qint64 available = m_body.size() - m_bodyOffset;
    if (available <= 0)
        return m_state == State::Finished ? -1 : 0;
    const qint64 count = qMin(maxSize, available);
    // QIODevice::skip passes no buffer: the bytes are dropped.
    if (data && count > 0)
        std::memcpy(data, m_body.constData() + m_bodyOffset, static_cast<size_t>(count));
    m_bodyOffset += count;
    if (m_bodyOffset == m_body.size()) {
        m_body.clear();
        m_bodyOffset = 0;
    } else if (m_bodyOffset >= kCompactBytes) {
        m_body.remove(0, static_cast<int>(m_bodyOffset));
        m_bodyOffset = 0;
    }
    return count;
}

// --- TLS ---------------------------------------------------------------------------------

void LowDelayHttpReply::ignoreSslErrors()
{
    m_ignoreAllSslErrors = true;
    if (auto* tls = qobject_cast<QSslSocket*>(m_socket.data()))
        tls->ignoreSslErrors();
}

void LowDelayHttpReply::ignoreSslErrorsImplementation(const QList<QSslError>& errors)
{
    m_ignoredSslErrors = errors;
    if (auto* tls = qobject_cast<QSslSocket*>(m_socket.data()))
        tls->ignoreSslErrors(errors);
}

void LowDelayHttpReply::setSslConfigurationImplementation(const QSslConfiguration& configuration)
{
    // Taken by a connection that is not yet made; a pooled one keeps its own.
    m_sslConfiguration = configuration;
}

void LowDelayHttpReply::sslConfigurationImplementation(QSslConfiguration& configuration) const
{
    if (auto* tls = qobject_cast<QSslSocket*>(m_socket.data()))
        configuration = tls->sslConfiguration();
    else
        configuration = m_sslConfiguration;
}
