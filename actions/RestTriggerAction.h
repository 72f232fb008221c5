// RestTriggerAction: the action of a REST_REQ line. Its URL is the
// connection's server URI joined with the line's path.
#pragma once

#include "actions/IRestTriggerAction.h"

class RestTriggerAction : public IRestTriggerAction {
public:
    // Refers to `connection` (not owned: the connection owns the action).
    RestTriggerAction(IActionConnection* connection, const HGCmnString& conditionText, const HGCmnString& actionName);

    IActionConnection* GetConnection() const override;
    int requestKind() const override { return RequestKind::kRest; }
    // A RestRequest of the working text.
    IRequest* CreateRequest() override;
    // Hands the request to the worker while the server is available; drops
    // and counts it otherwise.
    int Dispatch(IRequest* request) override;
    void ComposeUrl() override;

    const HGCmnString& path() const { return m_path; }
    void setPath(const HGCmnString& path) { m_path = path; }

protected:
    ~RestTriggerAction() override;

private:
    HGCmnString m_path;
    IActionConnection* m_connection; // not owned
};
