// PasswordCipher: writes passwords in the form the plug-in reads back from
// its configuration lines.
//
// The stored form is upper-case hexadecimal, two digits per byte: the UTF-8
// password, filled with p zero bytes (0..7) to a multiple of 8 bytes,
// enciphered with XTEA of 64 cycles block by block, followed by the byte p.
// An empty password is stored as "00".
//
// The key is the same setting the plug-in reads: the environment variable
// OCT_DECRYPTION_KEY when set and not empty, else the built-in default; it
// is cut or extended with zero bytes to 16 bytes. The key is never printed.
// Any thread.
#pragma once

#include <string>
#include <string_view>

namespace octhost {

// The stored form of a password given as UTF-8 bytes. The bytes are
// enciphered as they are; the caller checks that they are valid UTF-8.
std::string EncipherPassword(std::string_view password);

// The key text in force (8-bit characters).
std::string PasswordKeyText();

} // namespace octhost
