// The cipher of stored passwords, shared by the plug-in (which deciphers the
// password fields of configuration lines) and the reference host (which
// writes them).
//
// The stored form is hexadecimal text, two digits per byte (written in
// upper case): the UTF-8 password filled with p zero bytes (0..7) to a
// multiple of 8 bytes, enciphered with XTEA of 64 cycles block by block,
// followed by the byte p. An empty password is stored as "00".
//
// The key is a process-wide setting: the environment variable
// OCT_DECRYPTION_KEY when set and not empty, else the built-in default; it
// is cut or extended with zero bytes to 16 bytes and read as four
// little-endian words. The key is never printed. Any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace octshared {

// The key text in force (8-bit characters).
std::string PasswordKeyText();

// The stored form of a password given as UTF-8 bytes. The bytes are
// enciphered as they are; the caller checks that they are valid UTF-8.
std::string EncipherPassword(std::string_view password);

// Deciphers a stored form into `password` (the UTF-8 bytes, not checked).
// Digits are taken in pairs from the start (a last unpaired one is
// ignored); '0'..'9' and 'A'..'Z' count by their own rule and any other
// character as a lower-case letter, so 'a'..'f' read like 'A'..'F'. False,
// with `password` empty, when the text does not decode to n * 8 + 1 bytes
// with a fill count that fits. The caller wipes `password` when done
// (WipePassword); no other copy of the clear bytes is left behind.
bool DecipherPassword(std::string_view stored, std::vector<unsigned char>* password);

// Overwrites the bytes with zeros (kept by the optimiser) and empties the
// vector.
void WipePassword(std::vector<unsigned char>* password);

} // namespace octshared
