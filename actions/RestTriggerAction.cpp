/*
 * Ties a REST action to its connection: the base class gets the connection's task id and kind,
 * while URL, request and dispatch build on what that base provides.
 */
#include "actions/RestTriggerAction.h"

#include "delivery/RestRequest.h"

RestTriggerAction::RestTriggerAction(IActionConnection* connection, const HGCmnString& conditionText,
                                     const HGCmnString& actionName)
    : IRestTriggerAction(connection->taskId(), connection->kind(), conditionText, actionName),
      m_connection(connection)
{
}

RestTriggerAction::~RestTriggerAction() = default;

IActionConnection* RestTriggerAction::GetConnection() const
{
    return m_connection;
}

void RestTriggerAction::ComposeUrl()
{
    IRestTriggerAction::ComposeUrl();
    // Joins onto the URL the base has just composed, so the base call goes first.
    JoinToUrl(m_path);
}

IRequest* RestTriggerAction::CreateRequest()
{
    return new RestRequest(this);
}

int RestTriggerAction::Dispatch(IRequest* request)
{
    return DispatchWhenAvailable(request, u"RestTriggerAction - executing action: %s", u"RestTriggerAction - action %s will not be executed!");
}
