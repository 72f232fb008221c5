#include "delivery/CouchDbRequest.h"

#include "actions/CouchDbTriggerAction.h"
#include "tasks/IConfigTask.h"

CouchDbRequest::CouchDbRequest() : IRestRequest(RequestKind::kCouchDb, static_cast<int>(IConfigTask::kKindNoSql)) {}

CouchDbRequest::CouchDbRequest(CouchDbTriggerAction* action) : IRestRequest(RequestKind::kCouchDb, action) {}

CouchDbRequest::~CouchDbRequest() = default;
