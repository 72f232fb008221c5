#include "config/Encryptor.h"
