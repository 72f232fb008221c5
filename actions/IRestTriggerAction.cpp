/*
 * Adds the HTTP side to a trigger action: URL, header fields, JSON payload values and a
 * certificate probe before dispatch. setHeaders turns the template into entries plus an index from
 * placeholder to entries. At execution CollectPlaceholderValues runs the payload pass of the base
 * and then a header pass, and both reach header fields through setHeaderValue. The finished
 * request goes through DispatchWhenAvailable, which asks CheckServerAvailability before it
 * involves the worker. The outcome of a probe is stored in the connection, so the connection's
 * actions share it.
 */
#include "actions/IRestTriggerAction.h"

#include "config/ConfigParser.h"
#include "delivery/IRestRequest.h"
#include "frame/HostCallbacks.h"
#include "frame/HostValueBlock.h"
#include "platform/WinTime.h"
#include "runtime/HGCmnConvert.h"

#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTimer>
#include <QVariant>

#include <memory>

namespace {

// FILETIME ticks per second.
constexpr int64_t kTicksPerSecond = 10000000;

// Tests only the two ends. A value such as Bearer #%-X-%# does not start with the marker, so it
// keeps its template text.
bool isWholePlaceholder(const QString& text)
{
    return text.startsWith(QLatin1String("#%-")) && text.endsWith(QLatin1String("-%#"));
}

} // namespace

IRestTriggerAction::IRestTriggerAction(const HGCmnString& taskId, uint32_t type, const HGCmnString& conditionText,
                                       const HGCmnString& actionName)
    : ITriggerAction(taskId, type, conditionText, actionName)
{
    HGCmnListOptions options;
    options.typeWord = HGCmnListType::kListOfStrings;
    m_headerPlaceholders.create(options);
    m_preparedHeaderPlaceholders = PreparePlaceholders(m_headerPlaceholders);
}

IRestTriggerAction::~IRestTriggerAction() = default;

void IRestTriggerAction::MarkValid()
{
    setValid(1);
}

// Starts the URL anew, so it must run before the JoinToUrl calls of a derived ComposeUrl; without
// a connection the text becomes empty.
void IRestTriggerAction::ComposeUrl()
{
    IActionConnection* connection = GetConnection();
    setUrlText(connection ? connection->serverUri() : HGCmnString());
}

void IRestTriggerAction::JoinToUrl(const HGCmnString& name)
{
    HGCmnString url = urlText();
    const int length = url.length();
    const bool endsWithSlash = length > 0 && url.c_str()[length - 1] == u'/';
    const bool beginsWithSlash = !name.isEmpty() && name.c_str()[0] == u'/';
    // base and db give base/db, and so do base/ and db; an empty name still gets the slash, so
    // base becomes base/.
    if (!endsWithSlash && !beginsWithSlash)
        url.append(u'/');
    url.append(name);
    setUrlText(url);
}

// The action must already be marked valid: otherwise parseHeaders returns at once, and only the
// text is stored while the entries stay as they were.
void IRestTriggerAction::setHeaders(const HGCmnString& text)
{
    m_headerText = ReplaceSpecialCharacterPlaceholders(text);
    parseHeaders();
}

void IRestTriggerAction::parseHeaders()
{
    if (!isValid())
        return;
    // These are rebuilt together, because the index holds positions in m_headers and the prepared
    // list mirrors the placeholder list. Clearing them before parsing means that empty or
    // malformed text leaves no header.
    m_headers.clear();
    m_headerPlaceholders.removeAll();
    m_headersOfPlaceholder.clear();
    m_preparedHeaderPlaceholders = PreparePlaceholders(m_headerPlaceholders);
    if (m_headerText.isEmpty())
        return;

    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(ToQString(m_headerText).toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return;
    const QJsonObject object = document.object();
    const QStringList keys = object.keys(); // ascending
    m_headers.reserve(keys.size());
    for (const QString& key : keys) {
        const QString valueText = object.value(key).toVariant().toString();
        if (isWholePlaceholder(valueText)) {
            // Fields with the same placeholder share one index list. With A and C set to #%-X-%#
            // and B to 7, the keys come as A, B, C: the placeholder is listed once, with the
            // indexes 0 and 2.
            QList<int>& entries = m_headersOfPlaceholder[valueText];
            if (entries.isEmpty())
                m_headerPlaceholders.add(ToHGCmnString(valueText).c_str());
            entries.append(m_headers.size());
        }
        // The template text is kept beside the value, since executions overwrite the value and
        // must still recognise placeholder fields.
        m_headers.append(HeaderEntry{valueText, key, valueText});
    }
    m_preparedHeaderPlaceholders = PreparePlaceholders(m_headerPlaceholders);
}

IActionConnection* IRestTriggerAction::httpConnection() const
{
    // Every connection that makes HTTP actions is an HTTP connection.
    return GetConnection();
}

// --- Payload and header values -------------------------------------------------------

int IRestTriggerAction::ReplacePlaceholder(const HGCmnString& placeholder, const VARIANT& value,
                                           const HGCmnString& extraText, int32_t localeId, bool withFraction,
                                           int flag)
{
    (void)extraText;
    const IActionConnection* connection = httpConnection();
    const bool sendText = connection && connection->sendText();
    const bool sendQuotes = connection && connection->sendQuotes();
    // SendText wins over SendQuotes. For a placeholder in quotes and the number 5 the quotes go
    // and the JSON holds 5; with SendText they stay and it holds "5".
    const bool unquote = !sendText && LosesQuotes(value);
    HGCmnString text;
    if (flag == kFlagLayout) {
        // The TAB or line break the placeholder stands for is part of the
        // template's layout (between JSON members, say): not escaped.
        ConfigParser::FormatValueText(&text, value, localeId, withFraction);
        EscapeJsonText(&text, false);
    } else {
        FormatJsonValueText(&text, value, localeId, withFraction, false, !sendText && sendQuotes, true);
    }
    ReplaceInWorkingText(placeholder, std::move(text), unquote);
    return 1;
}

void IRestTriggerAction::ReplaceWithValue(const OctItemRecord& item, const OctValueRecord& value,
                                          const HGCmnString& placeholder, const PlaceholderParts& parts)
{
    // The base renders the payload and comes back to ReplacePlaceholder of this class for the JSON
    // form.
    ITriggerAction::ReplaceWithValue(item, value, placeholder, parts);
    ReplaceHeaderWithValue(item, value, placeholder, parts);
}

// Looks the placeholder up in the header index before rendering. The lookup key borrows the
// placeholder's characters without copying them, so it must not outlive this expression.
void IRestTriggerAction::ReplaceHeaderWithValue(const OctItemRecord& item, const OctValueRecord& value,
                                                const HGCmnString& placeholder, const PlaceholderParts& parts)
{
    // A placeholder that no header field is made of needs no rendering:
    // only an unknown type name is traced, as the rendering would.
    const bool rendered =
        m_headersOfPlaceholder.isEmpty() ||
                !m_headersOfPlaceholder.contains(QString::fromRawData(
                    reinterpret_cast<const QChar*>(placeholder.c_str()), placeholder.length()))
            ? PlaceholderType(parts) != PlaceholderCode::Undefined
            : RenderPlaceholderValue(item, value, parts,
                                     [&](const VARIANT& rendering, int32_t localeId, bool, int) {
                                         // Fraction and flag are left out: times arrive as
                                         // finished text, and setHeaderValue treats layout
                                         // characters like other text.
                                         setHeaderValue(placeholder, rendering, localeId);
                                     });
    if (!rendered)
        HostTraceF(0, 0, u"IRestTriggerAction: Wrong placeholder requested ! Placeholder: %s", placeholder.c_str());
}

void IRestTriggerAction::setHeaderValue(const HGCmnString& placeholder, const VARIANT& value, int32_t localeId)
{
    const auto entries = m_headersOfPlaceholder.constFind(ToQString(placeholder));
    if (entries == m_headersOfPlaceholder.constEnd())
        return;
    HGCmnString text;
    FormatJsonValueText(&text, value, localeId, false, false, false, false);
    const QString valueText = ToQString(text);
    for (const int index : *entries)
        m_headers[index].value = valueText;
}

void IRestTriggerAction::CollectPlaceholderValues(PlaceholderFlags* flags, OctValueBlock** collected,
                                                  uint32_t taskIndex, const OctTriggerData* data)
{
    // Emptied before either pass, so that a placeholder that yields nothing this time does not
    // leave the value of the previous execution in its field.
    for (HeaderEntry& header : m_headers) {
        if (isWholePlaceholder(header.templateText))
            header.value.clear();
    }
    // This pass already fills header fields whose placeholder also stands in the payload, through
    // the overridden ReplaceWithValue.
    ITriggerAction::CollectPlaceholderValues(flags, collected, taskIndex, data);

    if (m_headerPlaceholders.isEmpty()) {
        HostTrace(0, 3, u"IRestTriggerAction: Empty header placeholder list !");
        return;
    }
    // Held for the walk: the replacements must not change the list they walk.
    const PreparedPlaceholderList placeholders = m_preparedHeaderPlaceholders;

    ReplacementPass pass;
    pass.noTriggerItemText = u"IRestTriggerAction:applyHeaderPlaceholderReplacement: Invalid placeholders requested "
                             u"for this type of trigger: %s";
    pass.noTriggerItemLevel = 0;
    pass.unresolvedText = u"IRestTriggerAction:applyHeaderPlaceholderReplacement: Invalid placeholders %s requested";
    pass.unresolvedLevel = 0;
    // Calls the header half directly; ReplaceWithValue would touch the payload again.
    pass.replaceSingle = [this](const OctItemRecord& item, const OctValueRecord& value, const HGCmnString& placeholder,
                                const PlaceholderParts& parts) { ReplaceHeaderWithValue(item, value, placeholder, parts); };
    // Several values of a header placeholder are collected into a block of
    // the header pass's own, which is discarded: such a header keeps its
    // empty value unless the payload's pass fills it. The flags still decide
    // about sending.
    PlaceholderFlags own;
    OctValueBlock* ownCollected = nullptr;
    // Works on the same m_valid and m_conditionResult as the payload pass, so an unresolved header
    // placeholder or a false condition also keeps the request from being sent.
    applyPlaceholderReplacement(*placeholders, &own, &ownCollected, taskIndex, data, pass);
    FreeHostValueBlock(ownCollected);
    // Merged so that Execute picks its branch from both passes. A flag can therefore be set while
    // the payload's block is still null.
    flags->everyValue |= own.everyValue;
    flags->hostFlag |= own.hostFlag;
    flags->newestValue |= own.newestValue;
}

// --- Dispatch and the server certificate ---------------------------------------------

int IRestTriggerAction::DispatchWhenAvailable(IRequest* request, const char16_t* executingText,
                                              const char16_t* notExecutedText)
{
    // Takes the request over at once, so a drop below frees it. Both texts are format strings and
    // need exactly one %s, for the working text.
    std::unique_ptr<IRequest> owned(request);
    if (!owned)
        return 0;
    const auto* httpRequest = dynamic_cast<const IRestRequest*>(owned.get());
    const QNetworkRequest* networkRequest = httpRequest ? httpRequest->networkRequest() : nullptr;
    const bool available = networkRequest ? CheckServerAvailability(*networkRequest) : false;
    if (!available) {
        HostTraceFRuntime(0, 2, notExecutedText, m_workingText.c_str());
        countDropped();
        return 0;
    }
    HostTraceFRuntime(0, 2, executingText, m_workingText.c_str());
    return HandToWorker(owned.release());
}

bool IRestTriggerAction::CheckServerAvailability(const QNetworkRequest& networkRequest)
{
    IActionConnection* connection = GetConnection();
    if (!connection)
        return false;
    // The requests of one action carry the same URL: its text is looked at
    // once, not at every dispatch.
    const QUrl& url = networkRequest.url();
    if (url != m_checkedUrl) {
        m_checkedUrlIsHttps = url.toString().contains(QLatin1String("https://"));
        m_checkedUrl = url;
    }
    if (m_checkedUrlIsHttps && !connection->isCertificateCheckDisabled()) {
        const FILETIME now = GetSystemTimeAsFileTime();
        // A clock set back makes the check due as well.
        const int64_t elapsed =
            (static_cast<int64_t>(now) - static_cast<int64_t>(connection->lastCertificateCheck())) / kTicksPerSecond;
        // Whole seconds are compared, rounded down: with an interval of 60, 599000000 ticks are 59
        // and not yet due, 600000000 are 60 and due. An interval of 0 makes every check due.
        if (elapsed < 0 || elapsed >= static_cast<int64_t>(connection->certificateCheckInterval())) {
            bool timedOut = false;
            bool connectionFailed = false;
            const bool verified = RetrieveServerCertificate(networkRequest, &timedOut, &connectionFailed);
            connection->setServerAvailable((verified && !timedOut) || connectionFailed);
            // Read again after the probe, so that the time it blocked does not count towards the
            // next interval.
            connection->setLastCertificateCheck(GetSystemTimeAsFileTime());
        }
    }
    return connection->isServerAvailable();
}

bool IRestTriggerAction::RetrieveServerCertificate(const QNetworkRequest& networkRequest, bool* timedOut,
                                                   bool* connectionFailed)
{
    // A manager of its own on the calling thread; it goes with this call
    // and takes its reply along.
    QNetworkAccessManager manager;
    // The probe is there to fetch the certificate, and the certificate is
    // not trusted yet: the request's URL and TLS identity (the client
    // certificate a server may require) only, without the Authorization
    // and configured header fields (credentials, API keys) and without a
    // payload.
    QNetworkRequest probe(networkRequest.url());
    // A copy: the changed verify mode stays with the probe and the request keeps its own.
    QSslConfiguration tls = networkRequest.sslConfiguration();
    tls.setPeerVerifyMode(QSslSocket::QueryPeer); // fetched even when it does not verify
    probe.setSslConfiguration(tls);
    const ProtocolSettings& settings =
        connectionContext().protocolSettings(type() == IRequestConnection::kKindNoSql ? IRequestConnection::kKindNoSql
                                                                                      : IRequestConnection::kKindRest);
    if (settings.proxy.type() != QNetworkProxy::NoProxy)
        manager.setProxy(settings.proxy);

    // The local event loop turns the asynchronous get into a blocking call; the manager's finished
    // signal ends it.
    QEventLoop loop;
    const QMetaObject::Connection finished =
        QObject::connect(&manager, &QNetworkAccessManager::finished, &loop, &QEventLoop::quit);
    QNetworkReply* reply = manager.get(probe);
    QTimer timer;
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    // An abort also finishes the reply, so a time-out ends the loop through the same finished
    // signal and shows up below as OperationCanceledError.
    const QMetaObject::Connection timeout = QObject::connect(&timer, &QTimer::timeout, reply, &QNetworkReply::abort);
    const IActionConnection* connection = GetConnection();
    const uint32_t configured = connection ? connection->timeoutMs() : 0;
    timer.start(static_cast<int>(configured != 0 ? configured : kProbeTimeoutWithoutSettingMs));
    // A quit sent before exec has no effect, so entering the loop with a finished reply would miss
    // the signal that ends it.
    if (!reply->isFinished())
        loop.exec();
    QObject::disconnect(finished);
    QObject::disconnect(timeout);
    timer.stop();

    const QVariant statusAttribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const int error = static_cast<int>(reply->error());
    if (error == QNetworkReply::ProxyAuthenticationRequiredError)
        HostTrace(0, 2, u"IRestTriggerAction: Proxy settings detected, authentication required.");
    // Stays null unless the last branch below fills it, and CheckServerCertificate returns false
    // for a null certificate.
    QSslCertificate certificate;
    if ((error != QNetworkReply::NoError && error != QNetworkReply::OperationCanceledError &&
         error != QNetworkReply::ProxyAuthenticationRequiredError) ||
        (statusAttribute.isValid() && statusAttribute.toInt() >= 400)) {
        *connectionFailed = true;
    } else if (error == QNetworkReply::OperationCanceledError) {
        *timedOut = true;
    } else {
        certificate = reply->sslConfiguration().peerCertificate();
    }
    reply->close();
    reply->deleteLater();
    return CheckServerCertificate(certificate, ToHGCmnString(networkRequest.url().toString()), *timedOut, error);
}
