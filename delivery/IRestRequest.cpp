#include "delivery/IRestRequest.h"
