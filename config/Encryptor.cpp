#include "config/Encryptor.h"

#include "runtime/HGCmnConvert.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// Used when OCT_DECRYPTION_KEY is unset or empty. Whatever writes
// configurations (the reference host's encrypt-password) has the same rule.
constexpr char kDefaultKeyText[] = "582Hxk_Borelan";
constexpr char kKeyVariable[] = "OCT_DECRYPTION_KEY";

constexpr uint32_t kDelta = 0x9E3779B9u;
constexpr int kCycles = 64;
constexpr size_t kBlockSize = 8;
constexpr int kMaxFillCount = 8; // the fill count is 0..7

struct FreeDeleter {
    void operator()(char* buffer) const { std::free(buffer); }
};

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
    std::string text = Encryptor::KeyText();
    unsigned char bytes[16] = {};
    std::memcpy(bytes, text.data(), text.size() < sizeof bytes ? text.size() : sizeof bytes);
    for (int i = 0; i < 4; ++i)
        key[i] = readLittleEndian(bytes + 4 * i);
    explicit_bzero(bytes, sizeof bytes);
    explicit_bzero(text.data(), text.size());
}

// Clears the deciphered bytes before the vector frees them.
struct WipeOnExit {
    std::vector<unsigned char>& bytes;
    ~WipeOnExit()
    {
        if (!bytes.empty())
            explicit_bzero(bytes.data(), bytes.size());
    }
};

} // namespace

Encryptor::~Encryptor() = default;

std::string Encryptor::KeyText()
{
    // Read on every call: the setting is cheap to read and a process (or a
    // test) may change it. An empty value counts as unset, like the other
    // OCT_ variables.
    const char* configured = std::getenv(kKeyVariable);
    return configured && *configured ? std::string(configured) : std::string(kDefaultKeyText);
}

HGCmnString Encryptor::Decrypt(const HGCmnString& stored) const
{
    if (stored.isEmpty())
        return HGCmnString();

    const std::unique_ptr<char, FreeDeleter> text(ToUtf8Buffer(stored));
    const size_t textLength = std::strlen(text.get());

    // Pairs of characters from the start; a last unpaired one is ignored.
    std::vector<unsigned char> bytes;
    WipeOnExit wipe{bytes};
    bytes.reserve(textLength / 2);
    for (size_t i = 0; i + 1 < textLength; i += 2) {
        const int high = digitValue(static_cast<unsigned char>(text.get()[i]));
        const int low = digitValue(static_cast<unsigned char>(text.get()[i + 1]));
        bytes.push_back(static_cast<unsigned char>((16 * high + low) & 0xFF));
    }

    const size_t length = bytes.size();
    if (length % kBlockSize != 1)
        return HGCmnString();
    const int fillCount = static_cast<signed char>(bytes.back());
    if (fillCount < 0 || fillCount >= kMaxFillCount || static_cast<size_t>(fillCount) > length - 1)
        return HGCmnString();

    uint32_t key[4];
    keyWords(key);
    for (size_t offset = 0; offset + kBlockSize <= length - 1; offset += kBlockSize)
        decipherBlock(bytes.data() + offset, key);
    explicit_bzero(key, sizeof key);

    const size_t passwordLength = length - 1 - static_cast<size_t>(fillCount);
    return Utf8ToHGCmnString(reinterpret_cast<const char*>(bytes.data()), static_cast<int>(passwordLength));
}
