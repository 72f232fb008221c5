#include "delivery/INoSqlRequest.h"
