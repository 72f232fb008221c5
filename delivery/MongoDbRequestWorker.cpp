#include "delivery/MongoDbRequestWorker.h"
