// MongoDbTriggerAction: the action of a NOSQL_REQ line on a MongoDB
// connection: a JSON document template inserted into a database and
// collection. Its URL text is the connection's server URI.
#pragma once

#include "actions/INoSqlTriggerAction.h"
#include "actions/ITriggerAction.h"

class MongoDbConfigTask;

class MongoDbTriggerAction : public INoSqlTriggerAction, public ITriggerAction {
public:
    // Refers to `connection` (not owned: the connection owns the action).
    MongoDbTriggerAction(MongoDbConfigTask* connection, const HGCmnString& conditionText,
                         const HGCmnString& actionName);

    IConfigTask* GetConnection() const override;
    // A MongoDbRequest of the working text.
    IRequest* CreateRequest() override;
    // Hands the request to the connection's worker.
    int Dispatch(IRequest* request) override;

protected:
    ~MongoDbTriggerAction() override;

private:
    MongoDbConfigTask* m_connection; // not owned
};
