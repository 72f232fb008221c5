#include "delivery/IRequest.h"
