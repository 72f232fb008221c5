#include "delivery/RestRequest.h"

#include "actions/RestTriggerAction.h"
#include "tasks/IConfigTask.h"

RestRequest::RestRequest() : IRestRequest(RequestKind::kRest, static_cast<int>(IConfigTask::kKindRest)) {}

RestRequest::RestRequest(RestTriggerAction* action) : IRestRequest(RequestKind::kRest, action) {}

RestRequest::~RestRequest() = default;
