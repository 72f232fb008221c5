/*
 * Specialises the HTTP action for CouchDB: it composes the document's URL, makes the matching
 * request and leaves the choice between sending and dropping to the dispatch shared with the base.
 */
#include "actions/CouchDbTriggerAction.h"

#include "delivery/CouchDbRequest.h"

CouchDbTriggerAction::CouchDbTriggerAction(IActionConnection* connection, const HGCmnString& conditionText,
                                           const HGCmnString& actionName)
    : IRestTriggerAction(connection->taskId(), connection->kind(), conditionText, actionName),
      m_connection(connection)
{
}

CouchDbTriggerAction::~CouchDbTriggerAction() = default;

IActionConnection* CouchDbTriggerAction::GetConnection() const
{
    return m_connection;
}

void CouchDbTriggerAction::ComposeUrl()
{
    // The base resets the text to the server URI; the joins then give URI/database/document.
    IRestTriggerAction::ComposeUrl();
    JoinToUrl(databaseName());
    JoinToUrl(documentId());
}

IRequest* CouchDbTriggerAction::CreateRequest()
{
    return new CouchDbRequest(this);
}

int CouchDbTriggerAction::Dispatch(IRequest* request)
{
    return DispatchWhenAvailable(request, u"CouchDBTriggerAction - executing action: %s", u"CouchDBTriggerAction -- action will not be executed: %s");
}
