/*
 * Writes CouchDB documents in two steps: a HEAD request fetches the current revision, then a PUT
 * sends the payload with that revision in it. Only one request at a time may work on a document
 * URL; later ones wait in order, and finishedSlot hands the document on once the holder is done. A
 * request due for another attempt keeps its document, so waiting writes cannot overtake it. The
 * maps that track steps, holders, waiting jobs and PUT replies have no lock of their own, and
 * shutdown empties the steps, holders and waiting jobs on the worker thread.
 */
#include "delivery/CouchDbRequestWorker.h"

#include "delivery/IRequestAction.h"
#include "delivery/IRequestConnection.h"
#include "frame/HostCallbacks.h"
#include "frame/TraceText.h"
#include "runtime/HGCmnConvert.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QTimer>

#include <algorithm>

namespace {

// A text as a JSON string, quotes included, escaped as JSON requires.
QString jsonString(const QString& text)
{
    // The array serves as a wrapper, since QJsonDocument takes only an array or an object at the
    // top. For 3-a the output ["3-a"] has 7 bytes, and mid(1, 5) keeps the quoted text.
    const QByteArray array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    // ["..."] without the brackets.
    return QString::fromUtf8(array.mid(1, array.size() - 2));
}

// The database a document URL belongs to, without user information.
QString databaseOf(const QUrl& document)
{
    // The path /shop/doc1 with a query becomes /shop/, so all documents of one database share a
    // key in m_missingDatabases.
    return document.adjusted(QUrl::RemoveFilename | QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment)
        .toString();
}

} // namespace

CouchDbRequestWorker::CouchDbRequestWorker() : RestRequestWorker(u"CouchDbRequestWorker", "oct-couch-queue") {}

CouchDbRequestWorker::~CouchDbRequestWorker()
{
    HostTrace(0, 3, u"CouchDBRequestWorker: destructed!");
    // Steps still running (a shutdown whose worker thread did not answer):
    // their replies go with the network manager; only the timers are ours.
    for (auto& entry : m_steps)
        disconnect(entry.first, nullptr, this, nullptr);
    m_steps.clear();
}

// --- The document's revision --------------------------------------------------------

QString CouchDbRequestWorker::RevisionOfEtag(const QByteArray& etag)
{
    // W/"3-abc" first loses its two-character prefix and then its quotes, leaving 3-abc. A missing
    // header gives an empty text, which DocumentWithRevision takes as no revision.
    QString value = QString::fromUtf8(etag).trimmed();
    // A weak validator ("W/" before the quoted value) names the same
    // revision; the prefix would make the document invalid JSON.
    if (value.startsWith(QLatin1String("W/\"")))
        value = value.mid(2);
    if (value.startsWith(QLatin1Char('"')) && value.endsWith(QLatin1Char('"')))
        value.remove(QLatin1Char('"'));
    return value;
}

QString CouchDbRequestWorker::DocumentWithRevision(const QString& payload, const QString& revision)
{
    // With no revision the payload goes out unchanged, as for a new document.
    if (revision.isEmpty())
        return payload;
    int brace = 0;
    while (brace < payload.size() && payload.at(brace).isSpace())
        ++brace;
    if (brace >= payload.size() || payload.at(brace) != QLatin1Char('{'))
        return payload; // no JSON object: the server refuses it as it is

    // A payload that names a revision of its own gets the current one
    // instead, so that the document holds one "_rev" only.
    QJsonParseError parseError{};
    // Parsing only serves to find an existing "_rev". Only that case is written out again from the
    // parsed object; otherwise the text is extended in place, which keeps its number formats,
    // spacing and member order.
    const QJsonDocument parsed = QJsonDocument::fromJson(payload.toUtf8(), &parseError);
    if (parseError.error == QJsonParseError::NoError && parsed.isObject() &&
        parsed.object().contains(QLatin1String("_rev"))) {
        QJsonObject object = parsed.object();
        object.insert(QLatin1String("_rev"), revision);
        return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
    }

    int next = brace + 1;
    while (next < payload.size() && payload.at(next).isSpace())
        ++next;
    // {"a":1} becomes {"_rev": "3-abc","a":1}, while {} becomes {"_rev": "3-abc"}: a comma before
    // the closing brace would make the JSON invalid.
    const bool emptyObject = next < payload.size() && payload.at(next) == QLatin1Char('}');
    QString member = QStringLiteral("\"_rev\": ") + jsonString(revision);
    if (!emptyObject)
        member += QLatin1Char(',');
    return payload.left(brace + 1) + member + payload.mid(brace + 1);
}

// --- The HEAD step ------------------------------------------------------------------

void CouchDbRequestWorker::processPutCommandSlot(const QString& taskId, QNetworkRequest* networkRequest,
                                                 const QString& payload, IRequestAction* action)
{
    HostTraceF(0, 3, u"CouchDBRequestWorker: processPutCommandSlot [0x%08x]!", TraceAddress(networkRequest));
    if (isEnding() || !networkManager()) {
        HostTrace(0, 3, u"CouchDBRequestWorker: HEAD action aborted! Shutting down.");
        return;
    }
    // Copies the task id and payload but only the pointers of the request and the action, which
    // must therefore stay valid while the job waits or runs.
    const PutJob job{taskId, networkRequest, payload, action};
    const QUrl document = networkRequest->url();
    const auto busy = m_busyDocuments.constFind(document);
    // The same request may come again for a new attempt while it still holds the document. It must
    // pass, or it would wait for itself.
    if (busy != m_busyDocuments.constEnd() && busy.value() != networkRequest) {
        // Jobs are added at the back and taken from the front, so writes to one document keep
        // their order.
        m_waiting[document].push_back(job);
        HostTraceF(0, 3, u"CouchDBRequestWorker: request [0x%08x] waits for the write of [0x%08x] to %s.",
                   TraceAddress(networkRequest), TraceAddress(busy.value()),
                   Utf16Of(document.toString(QUrl::RemoveUserInfo)));
        return;
    }
    m_busyDocuments.insert(document, networkRequest);
    startHead(job);
}

void CouchDbRequestWorker::startHead(const PutJob& job)
{
    // The HEAD uses the same request object as the later PUT, and so the same URL, headers and TLS
    // configuration.
    QNetworkReply* reply = networkManager()->head(*job.networkRequest);
    IRequestConnection* connection = job.action ? job.action->GetConnection() : nullptr;
    // A connection without a time limit (0), or an action without a connection, gets the default
    // limit.
    const uint32_t limitMs = connection && connection->timeoutMs() != 0 ? connection->timeoutMs() : kDefaultHeadLimitMs;

    HeadStep& step = m_steps[reply];
    step.job = job;
    step.reply = reply;
    step.timer = std::make_unique<QTimer>();
    step.timer->setSingleShot(true);
    step.timer->setTimerType(Qt::PreciseTimer);
    // QTimer takes a signed interval. A limit of 4000000000 ms would turn negative in the cast, so
    // it is cut to 2147483647.
    step.timer->setInterval(static_cast<int>(std::min<uint32_t>(limitMs, INT32_MAX)));
    // Timeout and completion both lead to headEnded. Whichever comes first removes the step, and
    // the other then finds nothing to do.
    connect(step.timer.get(), &QTimer::timeout, this, [this, reply] { headEnded(reply, true); });
    connect(reply, &QNetworkReply::finished, this, [this, reply] { headEnded(reply, false); });
    // Copied so that the lambda holds the pointer itself; the job reference may be gone when the
    // signal arrives.
    IRequestAction* action = job.action;
    connect(reply, &QNetworkReply::sslErrors, this,
            [this, reply, action](const QList<QSslError>& errors) { checkSslErrors(reply, action, errors); });
    step.timer->start();
    // A reply that failed at once has emitted finished before it was
    // connected.
    if (reply->isFinished())
        headEnded(reply, false);
}

void CouchDbRequestWorker::headEnded(QNetworkReply* reply, bool timedOut)
{
    // The step's entry marks it as unfinished. A second call for the same reply ends here.
    const auto found = m_steps.find(reply);
    if (found == m_steps.end())
        return;
    // Copied, and the timer moved out, before erase destroys the entry.
    const PutJob job = found->second.job;
    std::unique_ptr<QTimer> timer = std::move(found->second.timer);
    m_steps.erase(found);
    timer->stop();
    // This may run inside the timer's own signal.
    timer.release()->deleteLater();
    // abort() below can emit finished at once; without the connections it does not lead back into
    // this method.
    disconnect(reply, nullptr, this, nullptr);

    if (isEnding()) {
        HostTrace(0, 3, u"CouchDBRequestWorker: HEAD action canceled! Shutting down.");
        reply->abort();
        reply->deleteLater();
        return;
    }
    // On a reply still running this sets OperationCanceledError. A reply that finished just before
    // the timer fired keeps its real result, which is why the error is tested together with
    // timedOut below.
    if (timedOut)
        reply->abort();
    const QNetworkReply::NetworkError error = reply->error();
    QString message = reply->errorString();
    // An aborted reply is closed, and reading from a closed device would only produce a Qt
    // warning.
    const QByteArray body = reply->isOpen() ? reply->readAll() : QByteArray();
    if (!body.isEmpty())
        message += QStringLiteral(" -- ") + QString::fromUtf8(body);

    bool put = false;
    // Three outcomes follow: a missing document is written without a revision, even after a
    // timeout; a timeout or a retryable error sends the request back for another attempt; anything
    // else goes on to the PUT.
    if (timedOut && error == QNetworkReply::OperationCanceledError) {
        HostTraceF(0, 3, u"CouchDBRequestWorker: HEAD operation timed out! Action will be retried. Response message: %s",
                   Utf16Of(message));
    } else if (error == QNetworkReply::ContentNotFoundError) {
        put = true; // the document does not exist yet
    } else if (timedOut || isRetryError(error)) {
        put = false;
    } else {
        put = true; // success, or an error the PUT's own reply decides on
    }

    // The document is not released here. The request keeps it for its next attempt, and the jobs
    // behind it go on waiting.
    if (!put) {
        reply->close();
        reply->deleteLater();
        resend(job);
        return;
    }

    // A document that does not exist has no revision to name, whatever
    // the answer's fields say.
    const QString revision =
        error == QNetworkReply::ContentNotFoundError ? QString() : RevisionOfEtag(reply->rawHeader("Etag"));
    const QString document = DocumentWithRevision(job.payload, revision);
    reply->close();
    reply->deleteLater();
    if (!mayStillSend(job.networkRequest))
        return;
    QNetworkReply* putReply = networkManager()->put(*job.networkRequest, document.toUtf8());
    // finishedSlot uses this entry to tell which document the reply belongs to.
    m_puts.insert(putReply, job.networkRequest->url());
    // Only a PUT that named a revision qualifies for the conflict resend in resendsAfter.
    if (!revision.isEmpty())
        m_putsWithRevision.insert(putReply, job.networkRequest->url());
    trackReply(job.taskId, job.networkRequest, putReply, job.action);
    HostTraceF(0, 3, u"processPutCommandSlot [0x%08x,0x%08x] command: %s", TraceAddress(job.networkRequest),
               TraceAddress(putReply), Utf16Of(document));
}

void CouchDbRequestWorker::resend(const PutJob& job)
{
    RequestQueue& queue = requestQueue();
    queue.markForResend(job.taskId, job.networkRequest);
    // No reply of the connection may come to start the dispatcher's next
    // pass: it is started here, as after a finished reply.
    if (!queue.stopRequested()) {
        // Once a stop is requested, the request is only marked and no new pass begins.
        queue.moveRequestsToBuffer(job.taskId);
        queue.fillQueueFromStoreAndForward(job.taskId);
    }
}

void CouchDbRequestWorker::releaseDocument(const QUrl& document, const QNetworkRequest* networkRequest)
{
    const auto busy = m_busyDocuments.find(document);
    // Only the current holder can release a document; a call for any other request changes
    // nothing.
    if (busy == m_busyDocuments.end() || busy.value() != networkRequest)
        return;
    const auto waiting = m_waiting.find(document);
    if (waiting == m_waiting.end() || waiting->empty()) {
        m_busyDocuments.erase(busy);
        if (waiting != m_waiting.end())
            m_waiting.erase(waiting);
        return;
    }
    // Copied first, because pop_front and the erase below destroy the original.
    const PutJob next = waiting->front();
    waiting->pop_front();
    if (waiting->empty())
        m_waiting.erase(waiting);
    // The document passes straight to the next job without being free in between, so a newly
    // arriving request cannot slip ahead of those waiting.
    busy.value() = next.networkRequest;
    if (isEnding() || !networkManager()) {
        HostTrace(0, 3, u"CouchDBRequestWorker: HEAD action aborted! Shutting down.");
        return;
    }
    startHead(next);
}

// --- Replies ------------------------------------------------------------------------

void CouchDbRequestWorker::finishedSlot(QNetworkReply* reply)
{
    // The HEAD step handles its own replies.
    if (reply->operation() == QNetworkAccessManager::HeadOperation)
        return;
    // Removes the entry as well. A reply not recorded as a PUT gives an empty URL, which the tests
    // below use to skip the document handling.
    const QUrl document = m_puts.take(reply);
    const QNetworkReply::NetworkError error = reply->error();
    QString taskId;
    QNetworkRequest* networkRequest = nullptr;
    // Looked up before the base slot runs, because that slot settles the reply.
    requestQueue().findAttemptOfReply(reply, &taskId, &networkRequest);
    m_finishingRequest = networkRequest;

    if (!document.isEmpty()) {
        const QString database = databaseOf(document);
        // A PUT creates a missing document, so "not found" here means that the database is
        // missing. It is traced once per database, and again only after a write to it has
        // succeeded in between.
        if (error == QNetworkReply::ContentNotFoundError) {
            if (!m_missingDatabases.contains(database)) {
                m_missingDatabases.insert(database);
                HostTraceF(0, 1,
                           u"CouchDBRequestWorker: the database %s does not exist; its documents are sent again "
                           u"until it does.",
                           Utf16Of(database));
            }
        } else if (error == QNetworkReply::NoError) {
            m_missingDatabases.remove(database);
        }
    }

    RestRequestWorker::finishedSlot(reply);
    // Removed only after the base slot, since resendsAfter needs the entry to recognise a
    // conflict. m_finishingRequest is likewise set just for that span.
    m_putsWithRevision.remove(reply);
    m_finishingRequest = nullptr;

    // Still held for another attempt: the document stays this request's.
    const bool resent = networkRequest && requestQueue().awaitsResend(taskId, networkRequest);
    if (!resent) {
        // The request is finished, so its conflict count goes and the next waiting job may start.
        // The pointer serves only as a key from here on.
        m_conflictResends.remove(networkRequest);
        if (!document.isEmpty())
            releaseDocument(document, networkRequest);
    }
}

bool CouchDbRequestWorker::resendsAfter(QNetworkReply* reply, QNetworkReply::NetworkError error)
{
    // A conflict means that the document changed between HEAD and PUT. Another attempt starts with
    // a new HEAD and so picks up the newer revision.
    if (error != QNetworkReply::ContentConflictError || !m_putsWithRevision.contains(reply) || !m_finishingRequest)
        return false;
    const QString document = m_putsWithRevision.value(reply).toString(QUrl::RemoveUserInfo);
    // The first conflict creates the entry with 0. With a limit of 3, three conflicts would each
    // lead to a resend and the fourth would end the request.
    uint32_t& resends = m_conflictResends[m_finishingRequest];
    if (resends >= kMaxConflictResends) {
        HostTraceF(0, 2, u"CouchDBRequestWorker: %s still conflicts after %d resends; the request is dropped.",
                   Utf16Of(document), static_cast<int>(resends));
        return false;
    }
    ++resends;
    HostTraceF(0, 2,
               u"CouchDBRequestWorker: %s was changed meanwhile; the document is sent again with its current "
               u"revision (%d of %d).",
               Utf16Of(document), static_cast<int>(resends), static_cast<int>(kMaxConflictResends));
    return true;
}

// --- Shutdown -----------------------------------------------------------------------

void CouchDbRequestWorker::endingOnWorkerThread()
{
    // Running steps end here, before the network manager leaves this
    // thread: none of them sends a PUT or a resend any more.
    for (auto& entry : m_steps) {
        QNetworkReply* reply = entry.first;
        entry.second.timer->stop();
        // Must come before abort(), which can emit finished: headEnded would then erase the entry
        // this loop is standing on.
        disconnect(reply, nullptr, this, nullptr);
        HostTrace(0, 3, u"CouchDBRequestWorker: HEAD action canceled! Shutting down.");
        reply->abort();
        reply->deleteLater();
    }
    m_steps.clear();
    for (auto waiting = m_waiting.cbegin(); waiting != m_waiting.cend(); ++waiting) {
        for (size_t i = 0; i < waiting->size(); ++i)
            HostTrace(0, 3, u"CouchDBRequestWorker: HEAD action aborted! Shutting down.");
    }
    m_waiting.clear();
    // With no holders left, a late releaseDocument call finds nothing and starts no further HEAD.
    m_busyDocuments.clear();
}
