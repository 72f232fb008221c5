/*
 * Reads a stored password field in three steps: the text becomes a UTF-8 buffer, the shared cipher
 * code deciphers it into bytes, and the bytes are read as UTF-8.
 */
#include "config/Encryptor.h"

#include "platform/PasswordCipher.h"
#include "runtime/HGCmnConvert.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

struct FreeDeleter {
    void operator()(char* buffer) const { std::free(buffer); }
};

// Clears the deciphered bytes before the vector frees them.
struct WipeOnExit {
    std::vector<unsigned char>& bytes;
    ~WipeOnExit() { octshared::WipePassword(&bytes); }
};

} // namespace

Encryptor::~Encryptor() = default;

std::string Encryptor::KeyText()
{
    return octshared::PasswordKeyText();
}

HGCmnString Encryptor::Decrypt(const HGCmnString& stored) const
{
    if (stored.isEmpty())
        return HGCmnString();

    const std::unique_ptr<char, FreeDeleter> text(ToUtf8Buffer(stored));
    std::vector<unsigned char> bytes;
    // Declared after bytes, so it is destroyed first and wipes them on either return below, once
    // the result has been built.
    WipeOnExit wipe{bytes};
    if (!octshared::DecipherPassword(std::string_view(text.get(), std::strlen(text.get())), &bytes))
        return HGCmnString();
    return Utf8ToHGCmnString(reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()));
}
