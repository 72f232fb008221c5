#include "config/ConfigDateTimeFormater.h"
