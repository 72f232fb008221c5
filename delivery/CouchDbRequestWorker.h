// CouchDbRequestWorker: the worker of every CouchDB connection. It is the
// HTTP worker with its queue, replies, counters and shutdown, with one step
// added before every PUT: the server refuses to overwrite a document unless
// the new version names the revision it replaces, so the worker first asks
// for the document's current revision with a HEAD request to the PUT's URL
// (with the PUT's header fields), takes it from the answer's "Etag" field
// and writes it into a fresh copy of the document as its "_rev" member.
// POST requests go without that step.
//
// The HEAD step runs asynchronously on the worker's thread: the HEAD is
// issued and the slot returns; the answer (or the step's time limit) goes
// on with the decision below. No local event loop is run, so no other reply
// or send signal is ever handled inside a waiting step.
//
//   HEAD outcome                                    what follows
//   answered, with a usable "Etag"                  PUT with "_rev" set
//   answered without "Etag", or 404                 PUT of the payload unchanged
//   no answer within the limit (aborted)            time-out trace, resend (HEAD first)
//   a retry error (refused, ...)                    resend (HEAD first)
//   any other error (authentication, TLS, ...)      PUT; its own reply decides
//   worker ending                                   nothing sent, shutdown trace
// The limit is the connection's connect time-out, 2000 ms without one. HEAD
// replies never reach the delivery accounting: no counter, no reply trace.
//
// Writes of one document (one URL) go one at a time, in the order the
// dispatcher hands them over: a PUT step whose document is being written by
// another waits until that write has ended (completed, dropped, or resent
// and ended later), so two writes in flight never read the same revision
// and the last firing is the last write. A PUT that carried a revision and
// is refused with 409 (someone else wrote the document in between) is sent
// again, HEAD first, at most kMaxConflictResends times; then it is dropped
// as any other failure.
//
// Ownership: the worker owns its running steps (their timers and the
// waiting lists); HEAD replies belong to the network manager and are
// deleted with deleteLater once decided. Threads: everything below runs on
// the worker's thread; m_steps, m_busyDocuments, m_waiting,
// m_putsWithRevision, m_puts, m_conflictResends and m_missingDatabases
// belong to it alone.
#pragma once

#include "delivery/RestRequestWorker.h"

#include <QHash>
#include <QSet>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <deque>
#include <map>
#include <memory>

class CouchDbRequestWorker : public RestRequestWorker {
    Q_OBJECT
public:
    // How often a PUT refused with 409 is sent again (HEAD first).
    static constexpr uint32_t kMaxConflictResends = 3;
    // The HEAD step's limit when the connection has no connect time-out.
    static constexpr uint32_t kDefaultHeadLimitMs = 2000;

    CouchDbRequestWorker();
    ~CouchDbRequestWorker() override;
    CouchDbRequestWorker(const CouchDbRequestWorker&) = delete;
    CouchDbRequestWorker& operator=(const CouchDbRequestWorker&) = delete;

    // The revision an "Etag" field value names, empty when it names none:
    // the quotes of a quoted value are removed, as is the weak prefix "W/".
    static QString RevisionOfEtag(const QByteArray& etag);
    // The document to put: the payload with its "_rev" member set to
    // `revision` (unchanged for an empty revision). The member is written
    // right after the object's opening brace as "_rev": "<revision>",
    // followed by a comma unless the object is empty; the revision is
    // escaped as a JSON string. A payload that already has a "_rev" member
    // gets it replaced (the object is then written anew); a payload that is
    // no JSON object is left as it is (the server refuses it).
    static QString DocumentWithRevision(const QString& payload, const QString& revision);

private Q_SLOTS:
    void processPutCommandSlot(const QString& taskId, QNetworkRequest* networkRequest, const QString& payload,
                               IRequestAction* action) override;
    void finishedSlot(QNetworkReply* reply) override;

protected:
    bool resendsAfter(QNetworkReply* reply, QNetworkReply::NetworkError error) override;
    void endingOnWorkerThread() override;

private:
    // One PUT handed over by the dispatcher, waiting for its document or
    // running its HEAD step.
    struct PutJob {
        QString taskId;
        QNetworkRequest* networkRequest = nullptr; // the request's; valid until it completes
        QString payload;
        IRequestAction* action = nullptr;
    };
    // A running HEAD step.
    struct HeadStep {
        PutJob job;
        QNetworkReply* reply = nullptr; // the network manager's
        std::unique_ptr<QTimer> timer;  // the step's limit
    };

    // Starts the HEAD step of a job whose document is free (now its own).
    void startHead(const PutJob& job);
    // The HEAD reply finished, or the step's limit ran out (timedOut).
    void headEnded(QNetworkReply* reply, bool timedOut);
    // The request goes back to the buffer, marked; its document stays its
    // own until the request has ended.
    void resend(const PutJob& job);
    // The document's current write has ended: the next waiting job starts.
    void releaseDocument(const QUrl& document, const QNetworkRequest* networkRequest);
    // Ends every running step without a PUT (shutdown).
    void cancelSteps();

    std::map<QNetworkReply*, HeadStep> m_steps;                      // running HEAD steps
    QHash<QUrl, const QNetworkRequest*> m_busyDocuments;             // document → the request writing it
    QHash<QUrl, std::deque<PutJob>> m_waiting;                       // jobs waiting for their document
    QHash<QNetworkReply*, QUrl> m_putsWithRevision;                  // PUT replies that carried "_rev"
    QHash<QNetworkReply*, QUrl> m_puts;                              // every PUT reply → its document
    QHash<const QNetworkRequest*, uint32_t> m_conflictResends;       // 409 resends so far, per request
    // The request of the reply finishedSlot is handling, for resendsAfter.
    QNetworkRequest* m_finishingRequest = nullptr;
    QSet<QString> m_missingDatabases;                                // reported as missing, not yet written
};
