#include "delivery/CouchDbRequestWorker.h"
