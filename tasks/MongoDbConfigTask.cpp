#include "tasks/MongoDbConfigTask.h"

#include "actions/MongoDbTriggerAction.h"
#include "config/ConfigFieldQueue.h"
#include "frame/ConnectionManager.h"
#include "frame/PluginFrame.h"

MongoDbConfigTask::MongoDbConfigTask(const HGCmnString& taskId, const HGCmnString& connectionName,
                                     const HGCmnString& serverUri)
    : IConfigTask(kKindNoSql, taskId, connectionName, serverUri)
{
}

MongoDbConfigTask::~MongoDbConfigTask() = default;

IRequestWorker* MongoDbConfigTask::getRequestWorker()
{
    return GetConnectionManager()->mongoDbWorker();
}

int MongoDbConfigTask::validate() const
{
    if (authenticationType() != AuthenticationType::Certificate)
        return IConfigTask::validate();
    if (taskId().isEmpty() || connectionName().isEmpty())
        return 0;
    return credentials() && !credentials()->certificateFile.isEmpty() ? 1 : 0;
}

int MongoDbConfigTask::getSystemItemValue(uint32_t itemId, const char16_t* nodeName, VARIANT* value)
{
    if (itemId != 51 && itemId != 57)
        return IConfigTask::getSystemItemValue(itemId, nodeName, value);
    if (!value || !ActionOfNodeName(nodeName))
        return 0;
    return StoreText(value, itemId == 51 ? QStringLiteral("N/A") : QStringLiteral("bson"));
}

CertificateList MongoDbConfigTask::getCertificateList()
{
    return GetConnectionManager()->certificateList(kKindNoSql);
}

ITriggerAction* MongoDbConfigTask::createAction(const HGCmnString& conditionText, const HGCmnString& actionName,
                                                ConfigFieldQueue& fields)
{
    HGCmnRef<MongoDbTriggerAction> action =
        HGCmnRef<MongoDbTriggerAction>::adopt(new MongoDbTriggerAction(this, conditionText, actionName));
    HGCmnString database;
    HGCmnString collection;
    const bool namesOk = fields.takeNonEmpty(&database) & fields.takeNonEmpty(&collection);
    action->setDatabaseName(database);
    action->setCollectionName(collection);
    action->MarkValid();
    HGCmnString document;
    const bool hasDocument = fields.take(&document);
    if (hasDocument)
        action->PrepareTemplate(document);
    if (!namesOk || !hasDocument || !action->isValid())
        return nullptr;
    return action.release();
}
