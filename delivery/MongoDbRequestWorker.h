// MongoDbRequestWorker: the worker of every MongoDB connection, on a thread
// of its own that the connection manager creates.
//
// Until database delivery exists the worker accepts requests: each request
// is taken on the worker's thread, traced, counted per connection and
// destroyed.
//
// Threads: processRequest, addTask, setStoreAndForward, getRequestCount and
// the counts run on host threads; the slot on the worker's thread;
// destruction on the thread that destroys the connection manager, after the
// worker's thread has stopped.
#pragma once

#include "delivery/IRequestWorker.h"
#include "delivery/RequestInbox.h"

#include <QObject>

class MongoDbRequestWorker : public QObject, public IRequestWorker {
    Q_OBJECT
public:
    MongoDbRequestWorker();
    ~MongoDbRequestWorker() override;

    void processRequest(IRequest* request) override;
    void addTask(const QString& taskId) override;
    bool setStoreAndForward(const QString& taskId, const StoreAndForwardSettings& settings) override;
    uint32_t getRequestCount(const QString& taskId, RequestCountKind kind) override;
    void removeStoreAndForward() override;

    // Requests held for delivery (handed over, not yet taken).
    uint32_t heldCount() const { return m_inbox.size(); }
    // Requests being executed.
    uint32_t executingCount() const { return 0; }
    uint32_t acceptedCount(const QString& taskId) const { return m_inbox.acceptedCount(taskId); }

Q_SIGNALS:
    void requestsWaitingSignal();

private Q_SLOTS:
    void takeRequestsSlot();

private:
    RequestInbox m_inbox{u"MongoDbRequestWorker"};
};
