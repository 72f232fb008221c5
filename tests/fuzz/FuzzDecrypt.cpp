// Fuzz target: stored password fields of any shape through the Encryptor,
// and any password through the host's cipher and back.
//
// The first byte chooses how the rest is used:
//   0  the stored text as UTF-8 (as a configuration line holds it)
//   1  the stored text as raw UTF-16 units, unpaired surrogates included
//   2  a password: what PasswordCipher writes must decrypt to it
#include "config/Encryptor.h"
#include "host/PasswordCipher.h"
#include "runtime/HGCmnConvert.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const uint8_t mode = data[0] % 3;
    const char* rest = reinterpret_cast<const char*>(data + 1);
    const size_t restSize = size - 1;
    const Encryptor encryptor;

    switch (mode) {
    case 0:
        encryptor.Decrypt(Utf8ToHGCmnString(rest, static_cast<int>(restSize)));
        break;
    case 1: {
        std::vector<char16_t> units(restSize / 2 + 1, 0);
        std::memcpy(units.data(), rest, restSize / 2 * sizeof(char16_t));
        encryptor.Decrypt(HGCmnString(units.data()));
        break;
    }
    default: {
        const std::string_view password(rest, restSize);
        const std::string stored = octhost::EncipherPassword(password);
        const HGCmnString back = encryptor.Decrypt(Utf8ToHGCmnString(stored.c_str()));
        // Read the same way as the plug-in reads the deciphered bytes.
        const HGCmnString expected = Utf8ToHGCmnString(password.data(), static_cast<int>(password.size()));
        if (back != expected)
            __builtin_trap();
        break;
    }
    }
    return 0;
}
