// RestRequest: the request of a REST action (kind 0).
#pragma once

#include "delivery/IRestRequest.h"

class IRequestAction;

class RestRequest : public IRestRequest {
public:
    RestRequest(); // empty, to be read from a stream
    explicit RestRequest(IRequestAction* action);
    ~RestRequest() override;
};
