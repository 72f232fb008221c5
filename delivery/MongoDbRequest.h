// MongoDbRequest: the request of a MongoDB action (kind 2). Its url is the
// connection URI; the stored record ends after the connection type.
#pragma once

#include "delivery/INoSqlRequest.h"
#include "delivery/IRequest.h"

class IRequestAction;

class MongoDbRequest : public INoSqlRequest, public IRequest {
public:
    MongoDbRequest(); // empty, to be read from a stream; connection type 64
    explicit MongoDbRequest(IRequestAction* action);
    ~MongoDbRequest() override;

    // The stored part (it ends after the connection type); false, with a
    // trace when the stream was whole, when the action is gone.
    bool readFromStream(RequestRecordReader& in) override;
};
