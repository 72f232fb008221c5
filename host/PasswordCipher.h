// PasswordCipher: writes passwords in the form the plug-in reads back from
// its configuration lines. The cipher is the one the plug-in deciphers
// with (platform/PasswordCipher.h, see there for the stored form and the
// key setting).
#pragma once

#include "platform/PasswordCipher.h"

namespace octhost {

// The stored form of a password given as UTF-8 bytes. The bytes are
// enciphered as they are; the caller checks that they are valid UTF-8.
using octshared::EncipherPassword;

// The key text in force (8-bit characters).
using octshared::PasswordKeyText;

} // namespace octhost
