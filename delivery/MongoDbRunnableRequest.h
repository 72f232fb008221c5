// MongoDbRunnableRequest: one insert attempt of one MongoDB request, run on
// the MongoDB worker's thread pool. run() inserts the request's document
// through its action's connection and reports through its four signals,
// which the worker connects directly: the worker's slots run inside run(),
// on the pool thread, in the order execution started, execution finished,
// error (failures only), finished.
//
// Ownership: the request belongs to the worker, which keeps it until the
// attempt has been reported (or the pool has discarded the runnable). While
// it handles a completion the worker may hand the runnable the next request
// of the same connection (continueWith): run() then goes on with it on the
// same thread, up to kMaxRequestsInARow requests, which saves two thread
// hand-overs per insert. The
// runnable has no parent and auto-delete on: the pool destroys it after
// run(), or when it discards it before it ran.
//
// Threads: made on the worker's thread, run on a pool thread. The request
// pointer is published with release/acquire, so that the pool thread sees
// everything the worker's thread did before (the pool's own hand-over is
// invisible to the thread sanitizer). done and permanentFailure belong to
// the pool thread while run() runs.
#pragma once

#include <QObject>
#include <QRunnable>
#include <QString>

#include <atomic>

class MongoDbRequest;

class MongoDbRunnableRequest : public QObject, public QRunnable {
    Q_OBJECT
public:
    explicit MongoDbRunnableRequest(MongoDbRequest* request);
    ~MongoDbRunnableRequest() override;
    MongoDbRunnableRequest(const MongoDbRunnableRequest&) = delete;
    MongoDbRunnableRequest& operator=(const MongoDbRunnableRequest&) = delete;

    void run() override;

    // The request (not owned).
    MongoDbRequest* request() const { return m_request.load(std::memory_order_acquire); }
    // No further attempt is needed: inserted, or aborted by the error rules.
    bool done() const { return m_done.load(std::memory_order_relaxed); }
    void setDone() { m_done.store(true, std::memory_order_relaxed); }
    // The failure can never turn into success: the document is no JSON the
    // driver reads, or the request has no MongoDB connection.
    bool permanentFailure() const { return m_permanentFailure.load(std::memory_order_relaxed); }

    // How many requests one runnable inserts in a row before it hands its
    // pool thread back (other connections may be waiting for one).
    static constexpr int kMaxRequestsInARow = 64;
    // Called by the worker while it handles this runnable's completion
    // (inside run()): the next request of the same connection, which run()
    // inserts on the same pool thread instead of a new runnable. False when
    // the runnable has had its turns; the worker then starts a new one.
    bool continueWith(MongoDbRequest* next);

Q_SIGNALS:
    void finishedSignal(const bool& success, MongoDbRunnableRequest* pRunnableRequest);
    void errorSignal(const uint& code, const uint& domain, const QString& error,
                     MongoDbRunnableRequest* pRunnableRequest);
    // Both carry the request's action name.
    void executionStartedSignal(const QString& taskId);
    void executionFinishedSignal(const QString& taskId);

private:
    // One insert attempt of the current request and its four signals.
    void attempt(MongoDbRequest* request);

    std::atomic<MongoDbRequest*> m_request;
    MongoDbRequest* m_next = nullptr; // set by continueWith, on the pool thread
    int m_requestsDone = 0;           // pool thread only
    std::atomic<bool> m_done{false};
    std::atomic<bool> m_permanentFailure{false};
};
