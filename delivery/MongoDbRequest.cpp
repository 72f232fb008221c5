#include "delivery/MongoDbRequest.h"
