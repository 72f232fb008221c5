// CouchDbTriggerAction: the action of a NOSQL_REQ line on a CouchDB
// connection. Its URL is the connection's server URI joined with the
// database name and the document id.
#pragma once

#include "actions/INoSqlTriggerAction.h"
#include "actions/IRestTriggerAction.h"

class CouchDbTriggerAction : public IRestTriggerAction, public INoSqlTriggerAction {
public:
    // Refers to `connection` (not owned: the connection owns the action).
    CouchDbTriggerAction(IActionConnection* connection, const HGCmnString& conditionText,
                         const HGCmnString& actionName);

    IActionConnection* GetConnection() const override;
    int requestKind() const override { return RequestKind::kCouchDb; }
    // A CouchDbRequest of the working text.
    IRequest* CreateRequest() override;
    // Hands the request to the worker while the server is available; drops
    // and counts it otherwise.
    int Dispatch(IRequest* request) override;
    void ComposeUrl() override;

    const HGCmnString& documentId() const { return collectionName(); }

protected:
    ~CouchDbTriggerAction() override;

private:
    IActionConnection* m_connection; // not owned
};
