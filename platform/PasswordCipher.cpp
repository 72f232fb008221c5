#include "platform/PasswordCipher.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace octshared {

namespace {

// Used when OCT_DECRYPTION_KEY is unset or empty.
constexpr char kDefaultKeyText[] = "582Hxk_Borelan";
constexpr char kKeyVariable[] = "OCT_DECRYPTION_KEY";

constexpr uint32_t kDelta = 0x9E3779B9u;
constexpr int kCycles = 64;
constexpr size_t kBlockSize = 8;
constexpr int kMaxFillCount = 8; // the fill count is 0..7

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
        y += (((z << 4) ^ (z >> 5)) + z) ^ (sum + key[sum & 3]);
        sum += kDelta;
        z += (((y << 4) ^ (y >> 5)) + y) ^ (sum + key[(sum >> 11) & 3]);
    }
    writeLittleEndian(y, block);
    writeLittleEndian(z, block + 4);
}

void decipherBlock(unsigned char* block, const uint32_t key[4])
{
    uint32_t y = readLittleEndian(block);
    uint32_t z = readLittleEndian(block + 4);
    uint32_t sum = kDelta * static_cast<uint32_t>(kCycles);
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        z -= (((y << 4) ^ (y >> 5)) + y) ^ (sum + key[(sum >> 11) & 3]);
        sum -= kDelta;
        y -= (((z << 4) ^ (z >> 5)) + z) ^ (sum + key[sum & 3]);
    }
    writeLittleEndian(y, block);
    writeLittleEndian(z, block + 4);
}

// The key text cut or extended with zero bytes to 16 bytes, as four
// little-endian words.
void keyWords(uint32_t key[4])
{
    std::string text = PasswordKeyText();
    unsigned char bytes[16] = {};
    std::memcpy(bytes, text.data(), text.size() < sizeof bytes ? text.size() : sizeof bytes);
    for (int i = 0; i < 4; ++i)
        key[i] = readLittleEndian(bytes + 4 * i);
    explicit_bzero(bytes, sizeof bytes);
    explicit_bzero(text.data(), text.size());
}

// Value of one stored character: digits and upper-case letters by their own
// rule, everything else as if it were a lower-case letter. Only the low 8
// bits of a pair's sum are used, so no range check is needed here.
int digitValue(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'Z')
        return c - 55;
    return c - 87;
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
    // Read on every call: the setting is cheap to read and a process (or a
    // test) may change it. An empty value counts as unset, like the other
    // OCT_ variables.
    const char* configured = std::getenv(kKeyVariable);
    return configured && *configured ? std::string(configured) : std::string(kDefaultKeyText);
}

std::string EncipherPassword(std::string_view password)
{
    uint32_t key[4];
    keyWords(key);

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

bool DecipherPassword(std::string_view stored, std::vector<unsigned char>* password)
{
    WipePassword(password);
    // Pairs of characters from the start; a last unpaired one is ignored.
    // Sized once: the bytes are deciphered in place, no copy is left behind.
    password->reserve(stored.size() / 2);
    for (size_t i = 0; i + 1 < stored.size(); i += 2) {
        const int high = digitValue(static_cast<unsigned char>(stored[i]));
        const int low = digitValue(static_cast<unsigned char>(stored[i + 1]));
        password->push_back(static_cast<unsigned char>((16 * high + low) & 0xFF));
    }

    const size_t length = password->size();
    if (length % kBlockSize != 1) {
        WipePassword(password);
        return false;
    }
    const int fillCount = static_cast<signed char>(password->back());
    if (fillCount < 0 || fillCount >= kMaxFillCount || static_cast<size_t>(fillCount) > length - 1) {
        WipePassword(password);
        return false;
    }

    uint32_t key[4];
    keyWords(key);
    for (size_t offset = 0; offset + kBlockSize <= length - 1; offset += kBlockSize)
        decipherBlock(password->data() + offset, key);
    explicit_bzero(key, sizeof key);

    // Drop the fill count and the fill bytes, clearing them first.
    const size_t passwordLength = length - 1 - static_cast<size_t>(fillCount);
    explicit_bzero(password->data() + passwordLength, length - passwordLength);
    password->resize(passwordLength);
    return true;
}

void WipePassword(std::vector<unsigned char>* password)
{
    if (!password->empty())
        explicit_bzero(password->data(), password->size());
    password->clear();
}

} // namespace octshared
