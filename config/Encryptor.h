// Encryptor: turns a stored password field back into the password.
//
// Passwords in configuration texts are stored enciphered: XTEA with 64
// cycles over 8-byte blocks, written as hexadecimal digits, two per byte:
// n enciphered blocks followed by one byte p (0..7), the number of fill
// bytes at the end of the deciphered data. The result is read as UTF-8.
// The cipher is shared with the reference host (platform/PasswordCipher.h).
//
// The key is a process-wide setting: the environment variable
// OCT_DECRYPTION_KEY when set, else the built-in default; whatever writes a
// configuration must encipher with the same key. Stateless; any thread.
#pragma once

#include "runtime/HGCmnString.h"

#include <cstdint>
#include <string>

class Encryptor {
public:
    Encryptor() = default;
    virtual ~Encryptor();

    // The password, or an empty text when the stored text is empty or not a
    // valid stored form.
    HGCmnString Decrypt(const HGCmnString& stored) const;

    // The key text in force (8-bit characters).
    static std::string KeyText();
};
