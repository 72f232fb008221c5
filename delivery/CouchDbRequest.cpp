/*
 * Both constructors fix the request kind to CouchDB; one passes the base the NoSQL connection
 * kind, the other an action.
 */
#include "delivery/CouchDbRequest.h"

#include "delivery/IRequestConnection.h"

CouchDbRequest::CouchDbRequest() : IRestRequest(RequestKind::kCouchDb, static_cast<int>(IRequestConnection::kKindNoSql)) {}

CouchDbRequest::CouchDbRequest(IRequestAction* action) : IRestRequest(RequestKind::kCouchDb, action) {}

CouchDbRequest::~CouchDbRequest() = default;
