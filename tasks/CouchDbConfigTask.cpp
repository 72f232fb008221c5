#include "tasks/CouchDbConfigTask.h"

#include "actions/CouchDbTriggerAction.h"
#include "config/ConfigClientParser.h"

CouchDbConfigTask::CouchDbConfigTask(const ConnectionContext& context, const HGCmnString& taskId,
                                     const HGCmnString& connectionName, const HGCmnString& serverUri)
    : IRestConfigTask(context, kKindNoSql, taskId, connectionName, serverUri)
{
}

CouchDbConfigTask::~CouchDbConfigTask() = default;

IRequestWorker* CouchDbConfigTask::getRequestWorker()
{
    return context().couchDbWorker();
}

CertificateList CouchDbConfigTask::getCertificateList()
{
    return context().certificateList(kKindNoSql);
}

ITriggerAction* CouchDbConfigTask::createAction(const HGCmnString& conditionText, const HGCmnString& actionName,
                                                ConfigFieldQueue& fields)
{
    HGCmnRef<CouchDbTriggerAction> action =
        HGCmnRef<CouchDbTriggerAction>::adopt(new CouchDbTriggerAction(this, conditionText, actionName));
    const bool namesOk = ConfigClientParser::ReadCouchDbActionNames(*action, fields);
    return CompleteHttpAction(HGCmnRef<IRestTriggerAction>::share(action.get()), namesOk, fields);
}
