/*
 * Passes the REST kind to IRestRequest, which does all the work.
 */
#include "delivery/RestRequest.h"

#include "delivery/IRequestConnection.h"

// With no action given, the connection's kind constant is passed instead.
RestRequest::RestRequest() : IRestRequest(RequestKind::kRest, static_cast<int>(IRequestConnection::kKindRest)) {}

RestRequest::RestRequest(IRequestAction* action) : IRestRequest(RequestKind::kRest, action) {}

RestRequest::~RestRequest() = default;
