#include "tasks/RestConfigTask.h"

#include "actions/RestTriggerAction.h"
#include "config/ConfigClientParser.h"

RestConfigTask::RestConfigTask(const ConnectionContext& context, const HGCmnString& taskId,
                               const HGCmnString& connectionName, const HGCmnString& serverUri)
    : IRestConfigTask(context, kKindRest, taskId, connectionName, serverUri)
{
}

RestConfigTask::~RestConfigTask() = default;

IRequestWorker* RestConfigTask::getRequestWorker()
{
    return context().restWorker();
}

ITriggerAction* RestConfigTask::createAction(const HGCmnString& conditionText, const HGCmnString& actionName,
                                             ConfigFieldQueue& fields)
{
    HGCmnRef<RestTriggerAction> action =
        HGCmnRef<RestTriggerAction>::adopt(new RestTriggerAction(this, conditionText, actionName));
    const bool namesOk = ConfigClientParser::ReadRestActionPath(*action, fields);
    return CompleteHttpAction(HGCmnRef<IRestTriggerAction>::share(action.get()), namesOk, fields);
}
