// CouchDbRequestWorker: the worker of every CouchDB connection. It is the
// HTTP worker with its queue, replies, counters and shutdown; the documents
// it puts are those the CouchDB actions made.
#pragma once

#include "delivery/RestRequestWorker.h"

class CouchDbRequestWorker : public RestRequestWorker {
    Q_OBJECT
public:
    CouchDbRequestWorker();
    ~CouchDbRequestWorker() override;
};
