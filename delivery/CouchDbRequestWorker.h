// CouchDbRequestWorker: the worker of every CouchDB connection. It shares
// the HTTP worker's life cycle and threads; the revision look-up of CouchDB
// documents is its own.
#pragma once

#include "delivery/RestRequestWorker.h"

class CouchDbRequestWorker : public RestRequestWorker {
    Q_OBJECT
public:
    CouchDbRequestWorker();
    ~CouchDbRequestWorker() override;
};
