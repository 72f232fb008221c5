// CouchDbConfigTask: the connection of a NOSQL line of kind CouchDB. Served
// by the CouchDB worker, checked against the NoSQL certificate list; its
// actions are CouchDbTriggerActions.
#pragma once

#include "tasks/IRestConfigTask.h"

class CouchDbConfigTask : public IRestConfigTask {
public:
    CouchDbConfigTask(const ConnectionContext& context, const HGCmnString& taskId, const HGCmnString& connectionName,
                      const HGCmnString& serverUri);

    IRequestWorker* getRequestWorker() override;
    CertificateList getCertificateList() override;
    ITriggerAction* createAction(const HGCmnString& conditionText, const HGCmnString& actionName,
                                 ConfigFieldQueue& fields) override;

protected:
    ~CouchDbConfigTask() override;
};
