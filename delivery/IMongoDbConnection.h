// IMongoDbConnection: a MongoDB connection as its actions and the MongoDB
// worker's inserts use it: one insert, a ping, and the driver's error of
// the last failure. Implemented by the MongoDB connection task, which owns
// the driver's client; each call takes the connection's own lock.
#pragma once

#include "runtime/HGCmnString.h"

#include <QString>

#include <cstdint>

// The driver's error of the last failed insert (or of the URI, when the
// driver refused it): its domain, code and message.
struct MongoDbError {
    uint32_t domain = 0;
    uint32_t code = 0;
    QString message;
    // The document text was no JSON the driver could read: no attempt can
    // ever succeed.
    bool documentRejected = false;
};

class IMongoDbConnection {
public:
    // Inserts one JSON document; true when the server took it. On false
    // lastError() says why (unchanged when there was no client to try with,
    // except for a URI the driver refused).
    virtual bool insertRecord(const HGCmnString& database, const HGCmnString& collection,
                              const HGCmnString& document) = 0;
    // Runs {"ping": 1} on the database, connecting first when disconnected;
    // traces the outcome (success 2 with the reply at 3, failure 0).
    virtual bool pingDatabase(const HGCmnString& database) = 0;
    virtual MongoDbError lastError() const = 0;

protected:
    ~IMongoDbConnection() = default;
};
