#include "delivery/CouchDbRequestWorker.h"

#include "frame/HostCallbacks.h"

CouchDbRequestWorker::CouchDbRequestWorker() : RestRequestWorker(u"CouchDbRequestWorker", "oct-couch-queue") {}

CouchDbRequestWorker::~CouchDbRequestWorker()
{
    HostTrace(0, 3, u"CouchDBRequestWorker: destructed!");
}
