/*
 * Binds the general REST task to CouchDB by choosing the worker, the certificate list and the
 * action class. Creating an action runs in two stages: the CouchDB names are read from the field
 * queue here, then the base's CompleteHttpAction receives the action, the outcome so far and the
 * same queue.
 */
#include "tasks/CouchDbConfigTask.h"

#include "actions/CouchDbTriggerAction.h"
#include "config/ConfigFieldNames.h"
#include "config/ConfigFieldQueue.h"

namespace {

// The database name (not empty) and the document id (may be empty) of a
// CouchDB action.
bool ReadCouchDbActionNames(CouchDbTriggerAction& action, ConfigFieldQueue& fields)
{
    HGCmnString database;
    HGCmnString document;
    // Both results are stored before they are combined, so the document field is read even when
    // the database name fails.
    const bool databaseOk = fields.named(ConfigFieldNames::kDatabase).takeNonEmpty(&database);
    const bool documentOk = fields.named(ConfigFieldNames::kDocumentId).take(&document);
    action.setDatabaseName(database);
    // The document id travels in the action's collection name.
    action.setCollectionName(document);
    return databaseOk && documentOk;
}

} // namespace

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
    // adopt takes over the reference that new created, so this local releases it on return; share
    // gives CompleteHttpAction one of its own.
    HGCmnRef<CouchDbTriggerAction> action =
        HGCmnRef<CouchDbTriggerAction>::adopt(new CouchDbTriggerAction(this, conditionText, actionName));
    const bool namesOk = ReadCouchDbActionNames(*action, fields);
    return CompleteHttpAction(HGCmnRef<IRestTriggerAction>::share(action.get()), namesOk, fields);
}
