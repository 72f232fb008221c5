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
    bool ok = ConfigClientParser::ReadRestActionPath(*action, fields);
    action->ComposeUrl();
    action->MarkValid();
    ok = ConfigClientParser::ReadHttpActionFields(*action, fields) && ok;
    if (!ok || !action->isValid())
        return nullptr;
    return action.release();
}
