// CouchDbRequest: the request of a CouchDB action (kind 1).
#pragma once

#include "delivery/INoSqlRequest.h"
#include "delivery/IRestRequest.h"

class IRequestAction;

class CouchDbRequest : public INoSqlRequest, public IRestRequest {
public:
    CouchDbRequest(); // empty, to be read from a stream; connection type 64
    explicit CouchDbRequest(IRequestAction* action);
    ~CouchDbRequest() override;
};
