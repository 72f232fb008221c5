#include "config/ConfigParser.h"
