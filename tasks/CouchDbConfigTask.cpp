#include "tasks/CouchDbConfigTask.h"

#include "actions/CouchDbTriggerAction.h"
#include "config/ConfigClientParser.h"
#include "frame/ConnectionManager.h"
#include "frame/PluginFrame.h"

CouchDbConfigTask::CouchDbConfigTask(const HGCmnString& taskId, const HGCmnString& connectionName,
                                     const HGCmnString& serverUri)
    : IRestConfigTask(kKindNoSql, taskId, connectionName, serverUri)
{
}

CouchDbConfigTask::~CouchDbConfigTask() = default;

IRequestWorker* CouchDbConfigTask::getRequestWorker()
{
    return GetConnectionManager()->couchDbWorker();
}

CertificateList CouchDbConfigTask::getCertificateList()
{
    return GetConnectionManager()->certificateList(kKindNoSql);
}

ITriggerAction* CouchDbConfigTask::createAction(const HGCmnString& conditionText, const HGCmnString& actionName,
                                                ConfigFieldQueue& fields)
{
    HGCmnRef<CouchDbTriggerAction> action =
        HGCmnRef<CouchDbTriggerAction>::adopt(new CouchDbTriggerAction(this, conditionText, actionName));
    const bool namesOk = ConfigClientParser::ReadCouchDbActionNames(*action, fields);
    return CompleteHttpAction(HGCmnRef<IRestTriggerAction>::share(action.get()), namesOk, fields);
}
