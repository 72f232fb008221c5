#include "delivery/RestRequestWorker.h"
