/*
 * Turns a clear password into upper-case hexadecimal text. The key text comes from the environment
 * or from a built-in default, and its first 16 bytes become four 32-bit key words. The password is
 * padded with zero bytes to whole 8-byte blocks, which are enciphered one by one with XTEA, and a
 * last byte records how many were added. The local copies of the key are wiped after use.
 */
#include "host/PasswordCipher.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace octhost {

namespace {

// Must stay equal to the plug-in's default.
constexpr char kDefaultKeyText[] = "582Hxk_Borelan";
constexpr char kKeyVariable[] = "OCT_DECRYPTION_KEY";

constexpr uint32_t kDelta = 0x9E3779B9u;
constexpr int kCycles = 64;
constexpr size_t kBlockSize = 8;

uint32_t readLittleEndian(const unsigned char* bytes)
{
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

void writeLittleEndian(uint32_t word, unsigned char* bytes)
{
    bytes[0] = static_cast<unsigned char>(word);
    bytes[1] = static_cast<unsigned char>(word >> 8);
    bytes[2] = static_cast<unsigned char>(word >> 16);
    bytes[3] = static_cast<unsigned char>(word >> 24);
}

void encipherBlock(unsigned char* block, const uint32_t key[4])
{
    uint32_t y = readLittleEndian(block);
    uint32_t z = readLittleEndian(block + 4);
    uint32_t sum = 0;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        // The arithmetic wraps at 32 bits, and sum moves on between the two halves; swapping these
        // statements would give text that the plug-in cannot decipher.
        y += (((z << 4) ^ (z >> 5)) + z) ^ (sum + key[sum & 3]);
        sum += kDelta;
        z += (((y << 4) ^ (y >> 5)) + y) ^ (sum + key[(sum >> 11) & 3]);
    }
    writeLittleEndian(y, block);
    writeLittleEndian(z, block + 4);
}

void appendHex(unsigned char byte, std::string* out)
{
    static const char kDigits[] = "0123456789ABCDEF";
    out->push_back(kDigits[byte >> 4]);
    out->push_back(kDigits[byte & 0x0F]);
}

} // namespace

std::string PasswordKeyText()
{
    const char* configured = std::getenv(kKeyVariable);
    return configured && *configured ? std::string(configured) : std::string(kDefaultKeyText);
}

std::string EncipherPassword(std::string_view password)
{
    uint32_t key[4];
    {
        std::string text = PasswordKeyText();
        unsigned char bytes[16] = {};
        // A longer key text is cut at 16 bytes, and a shorter one is filled up with zero bytes.
        std::memcpy(bytes, text.data(), text.size() < sizeof bytes ? text.size() : sizeof bytes);
        for (int i = 0; i < 4; ++i)
            key[i] = readLittleEndian(bytes + 4 * i);
        explicit_bzero(bytes, sizeof bytes);
        explicit_bzero(text.data(), text.size());
    }

    // A 10-byte password gets (8 - 2) % 8 = 6 zero bytes, so 16 data bytes and the count byte make
    // 34 digits. The outer remainder gives 0, not 8, for a length of 8; an empty password gives
    // "00".
    const size_t fillCount = (kBlockSize - password.size() % kBlockSize) % kBlockSize;
    // Sized once, so no copy of the clear password is left in freed memory.
    std::vector<unsigned char> data(password.size() + fillCount, 0);
    if (!password.empty())
        std::memcpy(data.data(), password.data(), password.size());

    std::string stored;
    stored.reserve(2 * (data.size() + 1));
    for (size_t offset = 0; offset < data.size(); offset += kBlockSize) {
        encipherBlock(data.data() + offset, key);
        for (size_t i = 0; i < kBlockSize; ++i)
            appendHex(data[offset + i], &stored);
    }
    appendHex(static_cast<unsigned char>(fillCount), &stored);

    // The blocks are enciphered in place, so only the key is left to clear.
    explicit_bzero(key, sizeof key);
    return stored;
}

} // namespace octhost
