/*
 * Ties a REST connection to the REST worker and builds its actions from configuration fields.
 * createAction makes the action, has ReadRestActionPath fill in the path, and passes the action on
 * to CompleteHttpAction, whose result it returns.
 */
#include "tasks/RestConfigTask.h"

#include "actions/RestTriggerAction.h"
#include "config/ConfigFieldNames.h"
#include "config/ConfigFieldQueue.h"

namespace {

// The path of a REST action (double quotes removed; may be empty).
bool ReadRestActionPath(RestTriggerAction& action, ConfigFieldQueue& fields)
{
    HGCmnString path;
    if (!fields.named(ConfigFieldNames::kPath).take(&path))
        return false;
    path.replace(u"\"", u"");
    action.setPath(path);
    return true;
}

} // namespace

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
    // A failed path read does not end the method: namesOk carries the result into
    // CompleteHttpAction, and the action keeps the path it was constructed with.
    const bool namesOk = ReadRestActionPath(*action, fields);
    return CompleteHttpAction(HGCmnRef<IRestTriggerAction>::share(action.get()), namesOk, fields);
}
