#include "actions/MongoDbTriggerAction.h"

#include "delivery/MongoDbRequest.h"
#include "tasks/MongoDbConfigTask.h"

MongoDbTriggerAction::MongoDbTriggerAction(MongoDbConfigTask* connection, const HGCmnString& conditionText,
                                           const HGCmnString& actionName)
    : ITriggerAction(connection->taskId(), connection->kind(), conditionText, actionName), m_connection(connection)
{
    setUrlText(connection->serverUri());
}

MongoDbTriggerAction::~MongoDbTriggerAction() = default;

IConfigTask* MongoDbTriggerAction::GetConnection() const
{
    return m_connection;
}

IRequest* MongoDbTriggerAction::CreateRequest()
{
    return new MongoDbRequest(this);
}

int MongoDbTriggerAction::Dispatch(IRequest* request)
{
    return HandToWorker(request);
}
