/*
 * Carries out inserts on a pool thread and turns each result into signals for the worker. run
 * loops over attempt; while attempt emits its closing signal, a directly connected worker may name
 * a follow-up through continueWith, and run picks it up from m_next. The insert blocks the pool
 * thread, and no lock is held around it.
 */
#include "delivery/MongoDbRunnableRequest.h"

#include "delivery/IRequestAction.h"
#include "delivery/MongoDbRequest.h"
#include "runtime/HGCmnConvert.h"
#include "delivery/IMongoDbConnection.h"

MongoDbRunnableRequest::MongoDbRunnableRequest(MongoDbRequest* request)
{
    setAutoDelete(true);
    m_request.store(request, std::memory_order_release);
}

MongoDbRunnableRequest::~MongoDbRunnableRequest() = default;

bool MongoDbRunnableRequest::continueWith(MongoDbRequest* next)
{
    // m_requestsDone already counts the request being handled, so during the 64th attempt the test
    // fails and run ends after it.
    if (!next || m_requestsDone >= kMaxRequestsInARow)
        return false;
    m_next = next;
    return true;
}

void MongoDbRunnableRequest::run()
{
    MongoDbRequest* request = this->request();
    while (request) {
        ++m_requestsDone;
        // Cleared before each attempt; a pointer left from the previous round would make run
        // insert the same request again.
        m_next = nullptr;
        m_request.store(request, std::memory_order_release);
        attempt(request);
        request = m_next;
    }
}

void MongoDbRunnableRequest::attempt(MongoDbRequest* request)
{
    m_done.store(false, std::memory_order_relaxed);
    m_permanentFailure.store(false, std::memory_order_relaxed);
    const QString actionName = request->actionName();
    Q_EMIT executionStartedSignal(actionName);
    IRequestAction* requestAction = request->action();
    auto* action = requestAction && requestAction->requestKind() == RequestKind::kMongoDb
                       ? requestAction->mongoDbAction()
                       : nullptr;
    IMongoDbConnection* connection = action ? action->database() : nullptr;
    bool ok = false;
    if (connection) {
        ok = connection->insertRecord(action->databaseName(), action->collectionName(),
                                      ToHGCmnString(request->payload()));
    }
    Q_EMIT executionFinishedSignal(actionName);
    if (ok) {
        setDone();
    } else {
        MongoDbError error;
        if (connection)
            error = connection->lastError();
        else
            error.message = QStringLiteral("the request has no MongoDB connection");
        // Both cases fail in the same way on each new attempt, so the flag is set before
        // errorSignal lets the worker judge.
        m_permanentFailure.store(!connection || error.documentRejected, std::memory_order_relaxed);
        Q_EMIT errorSignal(error.code, error.domain, error.message, this);
    }
    Q_EMIT finishedSignal(ok, this);
}
