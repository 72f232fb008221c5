// RestConfigTask: the connection of a REST line. Served by the REST worker,
// checked against the REST certificate list; its actions are
// RestTriggerActions.
#pragma once

#include "tasks/IRestConfigTask.h"

class RestConfigTask : public IRestConfigTask {
public:
    RestConfigTask(const ConnectionContext& context, const HGCmnString& taskId, const HGCmnString& connectionName,
                   const HGCmnString& serverUri);

    IRequestWorker* getRequestWorker() override;
    ITriggerAction* createAction(const HGCmnString& conditionText, const HGCmnString& actionName,
                                 ConfigFieldQueue& fields) override;

protected:
    ~RestConfigTask() override;
};
