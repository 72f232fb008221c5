#include "delivery/CouchDbRequest.h"
