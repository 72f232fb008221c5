/*
 * Fills placeholders in a MongoDB action's text, turns the finished text into requests and decides
 * whether each may go to the connection's worker. Dispatch takes over a request and asks
 * CheckServerAvailability, which works from the availability flag and last check time kept on the
 * connection. When TLS checking applies and the interval has run out, RetrieveServerCertificate
 * opens a short-lived probe connection and the result is stored back on the connection. A request
 * that fails the check is traced, counted as dropped and destroyed.
 */
#include "actions/MongoDbTriggerAction.h"

#include "delivery/IMongoDbConnection.h"
#include "delivery/MongoDbRequest.h"
#include "frame/HostCallbacks.h"
#include "platform/WinTime.h"
#include "runtime/HGCmnConvert.h"

#include <QAbstractSocket>
#include <QNetworkProxy>
#include <QSslCertificate>
#include <QSslSocket>
#include <QUrl>

#include <memory>

namespace {
// FILETIME ticks (100 ns) per second.
constexpr int64_t kTicksPerSecond = 10000000;
} // namespace

// The connection must not be null here, since the base class is built from its task id and kind.
MongoDbTriggerAction::MongoDbTriggerAction(IActionConnection* connection, IMongoDbConnection* database,
                                           const HGCmnString& conditionText, const HGCmnString& actionName)
    : ITriggerAction(connection->taskId(), connection->kind(), conditionText, actionName),
      m_connection(connection),
      m_database(database)
{
    setUrlText(connection->serverUri());
}

MongoDbTriggerAction::~MongoDbTriggerAction() = default;

IActionConnection* MongoDbTriggerAction::GetConnection() const
{
    return m_connection;
}

int MongoDbTriggerAction::ReplacePlaceholder(const HGCmnString& placeholder, const VARIANT& value,
                                             const HGCmnString& extraText, int32_t localeId, bool withFraction,
                                             int flag)
{
    (void)extraText;
    (void)flag;
    // Runs before the replacement because it is given the placeholder to look for, which the
    // replacement below takes out of the working text.
    UnquoteNumericPlaceholder(value, placeholder, &m_workingText, &m_template);
    HGCmnString text;
    FormatJsonValueText(&text, value, localeId, withFraction, false, false, true);
    m_workingText.replace(placeholder.c_str(), text.c_str());
    return 1;
}

void MongoDbTriggerAction::AttachFormatter()
{
    ITriggerAction::AttachFormatter();
    if (m_connection)
        m_database->pingDatabase(databaseName());
}

IRequest* MongoDbTriggerAction::CreateRequest()
{
    return new MongoDbRequest(this);
}

INoSqlRequest* MongoDbTriggerAction::CreateNoSqlRequest()
{
    return new MongoDbRequest(this);
}

int MongoDbTriggerAction::Dispatch(IRequest* request)
{
    // Owns the request from here on, so the early return for an unavailable server destroys it;
    // release() passes ownership on only at the hand-over.
    std::unique_ptr<IRequest> owned(request);
    if (!owned)
        return 0;
    if (!CheckServerAvailability(*owned)) {
        HostTraceF(0, 2, u"MongoDBTriggerAction - action will not be executed: %s", m_workingText.c_str());
        countDropped();
        return 0;
    }
    HostTraceF(0, 2, u"MongoDBTriggerAction - executing action: %s", m_workingText.c_str());
    return HandToWorker(owned.release());
}

bool MongoDbTriggerAction::CheckServerAvailability(const IRequest& request)
{
    if (!m_connection)
        return false;
    // Without TLS, or with the certificate check disabled, no probe is made and the stored flag
    // decides alone.
    if (!m_connection->useTls() || m_connection->isCertificateCheckDisabled())
        return m_connection->isServerAvailable();
    const FILETIME now = GetSystemTimeAsFileTime();
    // A clock set back makes the check due as well.
    const int64_t elapsed =
        (static_cast<int64_t>(now) - static_cast<int64_t>(m_connection->lastCertificateCheck())) / kTicksPerSecond;
    // With an interval of 60, a check 45 s old (450000000 ticks / 10000000 = 45) reuses the stored
    // flag; from 60 on the server is probed again.
    if (elapsed < 0 || elapsed >= static_cast<int64_t>(m_connection->certificateCheckInterval())) {
        bool timedOut = false;
        bool connectionFailed = false;
        const bool verified = RetrieveServerCertificate(request, &timedOut, &connectionFailed);
        // A failed connection still counts as available, so the request reaches the worker; a
        // refused certificate or an invalid URL blocks requests until the next check is due.
        m_connection->setServerAvailable((verified && !timedOut) || connectionFailed);
        // The clock is read again because the probe can block for its whole timeout; the interval
        // counts from its end.
        m_connection->setLastCertificateCheck(GetSystemTimeAsFileTime());
    }
    return m_connection->isServerAvailable();
}

bool MongoDbTriggerAction::RetrieveServerCertificate(const IRequest& request, bool* timedOut, bool* connectionFailed)
{
    *timedOut = false;
    *connectionFailed = false;
    // Without a scheme, QUrl would read the host in "db1:27017" as the scheme.
    QString urlText = request.url();
    if (!urlText.contains(QLatin1String("mongodb://")))
        urlText.prepend(QLatin1String("mongodb://"));
    const QUrl url(urlText, QUrl::TolerantMode);
    if (!url.isValid())
        return false;

    QSslSocket socket;
    socket.setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    const int port = url.port();
    socket.connectToHostEncrypted(url.host(QUrl::FullyDecoded), static_cast<quint16>(port < 0 ? 65535 : port),
                                  QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
    const uint32_t configured = m_connection ? m_connection->timeoutMs() : 0;
    // Blocks the calling thread until the handshake ends or the timeout passes; a configured 0
    // selects the fallback constant.
    const bool encrypted =
        socket.waitForEncrypted(static_cast<int>(configured != 0 ? configured : kProbeTimeoutWithoutSettingMs));

    // The error and the certificate are read before an unfinished
    // handshake is aborted, which resets the socket.
    const QAbstractSocket::SocketError error = socket.error();
    QSslCertificate certificate;
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError:
    case QAbstractSocket::RemoteHostClosedError:
    case QAbstractSocket::HostNotFoundError:
    case QAbstractSocket::SocketAccessError:
    case QAbstractSocket::NetworkError:
    case QAbstractSocket::SocketAddressNotAvailableError:
    case QAbstractSocket::UnfinishedSocketOperationError:
        *connectionFailed = true;
        break;
    case QAbstractSocket::SocketTimeoutError:
        *connectionFailed = true;
        *timedOut = true;
        break;
    // Also the path of a successful handshake, where error() still holds its initial
    // UnknownSocketError.
    default:
        certificate = socket.peerCertificate();
        break;
    }
    if (!encrypted)
        socket.abort();
    socket.close();
    // After a connection failure the certificate passed here is null, and the caller then goes by
    // connectionFailed whatever the result.
    return CheckServerCertificate(certificate, ToHGCmnString(request.url()), *timedOut, static_cast<int>(error));
}
