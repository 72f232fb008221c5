#include "delivery/RestRequest.h"
