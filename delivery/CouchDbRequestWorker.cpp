#include "delivery/CouchDbRequestWorker.h"

CouchDbRequestWorker::CouchDbRequestWorker() : RestRequestWorker(u"CouchDbRequestWorker") {}

CouchDbRequestWorker::~CouchDbRequestWorker() = default;
