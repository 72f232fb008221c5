#include "tasks/RestConfigTask.h"

#include "actions/RestTriggerAction.h"
#include "config/ConfigClientParser.h"
#include "frame/ConnectionManager.h"
#include "frame/PluginFrame.h"

RestConfigTask::RestConfigTask(const HGCmnString& taskId, const HGCmnString& connectionName,
                               const HGCmnString& serverUri)
    : IRestConfigTask(kKindRest, taskId, connectionName, serverUri)
{
}

RestConfigTask::~RestConfigTask() = default;

IRequestWorker* RestConfigTask::getRequestWorker()
{
    return GetConnectionManager()->restWorker();
}

ITriggerAction* RestConfigTask::createAction(const HGCmnString& conditionText, const HGCmnString& actionName,
                                             ConfigFieldQueue& fields)
{
    HGCmnRef<RestTriggerAction> action =
        HGCmnRef<RestTriggerAction>::adopt(new RestTriggerAction(this, conditionText, actionName));
    const bool namesOk = ConfigClientParser::ReadRestActionPath(*action, fields);
    return CompleteHttpAction(HGCmnRef<IRestTriggerAction>::share(action.get()), namesOk, fields);
}
