#include "delivery/MongoDbRequestWorker.h"

#include "frame/HostCallbacks.h"
#include "runtime/HGCmnConvert.h"

MongoDbRequestWorker::MongoDbRequestWorker()
{
    connect(this, &MongoDbRequestWorker::requestsWaitingSignal, this, &MongoDbRequestWorker::takeRequestsSlot,
            Qt::QueuedConnection);
}

MongoDbRequestWorker::~MongoDbRequestWorker() = default;

void MongoDbRequestWorker::processRequest(IRequest* request)
{
    if (m_inbox.put(request))
        Q_EMIT requestsWaitingSignal();
}

void MongoDbRequestWorker::addTask(const QString& taskId)
{
    (void)taskId;
}

bool MongoDbRequestWorker::setStoreAndForward(const QString& taskId, const StoreAndForwardSettings& settings)
{
    (void)settings;
    HostTraceF(0, 3, u"MongoDbRequestWorker: store-and-forward is not available for %s", Utf16Of(taskId));
    return false;
}

uint32_t MongoDbRequestWorker::getRequestCount(const QString& taskId, RequestCountKind kind)
{
    (void)taskId;
    (void)kind;
    return 0;
}

void MongoDbRequestWorker::removeStoreAndForward() {}

void MongoDbRequestWorker::takeRequestsSlot()
{
    m_inbox.acceptWaiting();
}
