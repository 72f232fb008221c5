#include "delivery/RequestSafTask.h"
