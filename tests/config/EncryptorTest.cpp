// Stored password fields: the plug-in's Encryptor reads them, the host's
// PasswordCipher writes them. The fixed stored forms below were computed
// outside this code base, with a separate XTEA-64 implementation.
#include "config/Encryptor.h"
#include "host/PasswordCipher.h"
#include "runtime/HGCmnConvert.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <string>

namespace {

constexpr char kKeyVariable[] = "OCT_DECRYPTION_KEY";
constexpr char kDefaultKey[] = "582Hxk_Borelan";

HGCmnString decrypt(const std::string& stored)
{
    return Encryptor().Decrypt(Utf8ToHGCmnString(stored.c_str()));
}

std::string utf8(const HGCmnString& text)
{
    char* buffer = ToUtf8Buffer(text);
    std::string result(buffer);
    std::free(buffer);
    return result;
}

// Every test starts with the key variable unset and leaves it as it was.
class EncryptorTest : public ::testing::Test {
protected:
    testsupport::ScopedEnvironment m_key{kKeyVariable, nullptr};
};

// --- stored forms that give an empty password

struct InvalidCase {
    const char* name;
    const char* stored;
    friend void PrintTo(const InvalidCase& c, std::ostream* os) { *os << c.name; }
};

class EncryptorRejectsTest : public EncryptorTest, public ::testing::WithParamInterface<InvalidCase> {};

TEST_P(EncryptorRejectsTest, GivesAnEmptyPassword)
{
    EXPECT_EQ(utf8(decrypt(GetParam().stored)), "");
}

// Two valid blocks of "s3cret-Pa55" under the default key, without the fill byte.
#define TWO_BLOCKS "CEF98AF8DC96D026AD4759F33E0357F2"

INSTANTIATE_TEST_SUITE_P(
    Edges, EncryptorRejectsTest,
    ::testing::Values(InvalidCase{"EmptyText", ""},
                      InvalidCase{"OneUnpairedCharacter", "0"},
                      InvalidCase{"FillByteZeroWithoutBlock", "00"},
                      InvalidCase{"FillCountLargerThanTheData", "03"},
                      InvalidCase{"NegativeFillByteWithoutBlock", "80"},
                      InvalidCase{"OneBlockWithoutFillByte", "CEF98AF8DC96D026"},
                      InvalidCase{"TwoBytes", "0000"},
                      InvalidCase{"TwoBlocksWithoutFillByte", TWO_BLOCKS},
                      InvalidCase{"TwoBlocksAndTwoBytes", TWO_BLOCKS "0500"},
                      InvalidCase{"FillCountEight", TWO_BLOCKS "08"},
                      InvalidCase{"NegativeFillCount", TWO_BLOCKS "80"},
                      InvalidCase{"FillCountMinusOne", TWO_BLOCKS "FF"}),
    [](const ::testing::TestParamInfo<InvalidCase>& info) { return std::string(info.param.name); });

// --- fixed stored forms

struct VectorCase {
    const char* name;
    const char* key; // null: the variable unset (default key)
    const char* stored;
    const char* password; // UTF-8
    friend void PrintTo(const VectorCase& c, std::ostream* os) { *os << c.name; }
};

class EncryptorVectorTest : public EncryptorTest, public ::testing::WithParamInterface<VectorCase> {
protected:
    void SetUp() override
    {
        if (GetParam().key)
            setenv(kKeyVariable, GetParam().key, 1);
    }
};

TEST_P(EncryptorVectorTest, DecryptsToThePassword)
{
    EXPECT_EQ(utf8(decrypt(GetParam().stored)), GetParam().password);
}

TEST_P(EncryptorVectorTest, LowerCaseDigitsDecodeLikeUpperCase)
{
    std::string lower = GetParam().stored;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(utf8(decrypt(lower)), GetParam().password);
}

TEST_P(EncryptorVectorTest, LastUnpairedCharacterIsIgnored)
{
    EXPECT_EQ(utf8(decrypt(std::string(GetParam().stored) + "7")), GetParam().password);
}

TEST_P(EncryptorVectorTest, PasswordCipherWritesTheSameForm)
{
    EXPECT_EQ(octhost::EncipherPassword(GetParam().password), GetParam().stored);
}

INSTANTIATE_TEST_SUITE_P(
    Vectors, EncryptorVectorTest,
    ::testing::Values(
        VectorCase{"Ascii", nullptr, "CEF98AF8DC96D026AD4759F33E0357F205", "s3cret-Pa55"},
        VectorCase{"NonAscii", nullptr, "F25CF011B7BAE60D7C583D800D8213E4A11DE3612C447F2505",
                   "Gr\u00fc\u00dfe, \u6771\u4eac \u2603"},
        VectorCase{"OutsideTheBasicPlane", nullptr, "71B4C1C41017780C3A060B87A9F2C24604",
                   "pass\U0001F511word"},
        VectorCase{"ExactlyTwoBlocks", nullptr, "FE3C9DF061EEA9CA15CD9460F1004D1600", "ExactlySixteen!!"},
        VectorCase{"EmptyPassword", nullptr, "00", ""},
        VectorCase{"DefaultKeyGivenExplicitly", kDefaultKey, "CEF98AF8DC96D026AD4759F33E0357F205", "s3cret-Pa55"},
        VectorCase{"EmptyKeyMeansDefault", "", "CEF98AF8DC96D026AD4759F33E0357F205", "s3cret-Pa55"},
        VectorCase{"ShortKeyFilledWithZeros", "Short", "4F577E74E0A27C826F34798D8DA2F5C705", "s3cret-Pa55"},
        VectorCase{"LongKeyCutAfter16Bytes", "0123456789ABCDEF-not-used", "EEE950D43B919F2C071C0E6D05F8C53605",
                   "s3cret-Pa55"}),
    [](const ::testing::TestParamInfo<VectorCase>& info) { return std::string(info.param.name); });

// --- decoding details

struct SpellingCase {
    const char* name;
    const char* stored;
    const char* password;
    friend void PrintTo(const SpellingCase& c, std::ostream* os) { *os << c.name; }
};

class EncryptorSpellingTest : public EncryptorTest, public ::testing::WithParamInterface<SpellingCase> {};

TEST_P(EncryptorSpellingTest, DecodesAsDocumented)
{
    EXPECT_EQ(utf8(decrypt(GetParam().stored)), GetParam().password);
}

INSTANTIATE_TEST_SUITE_P(
    Spellings, EncryptorSpellingTest,
    ::testing::Values(
        // The fill count says how many deciphered bytes are dropped.
        SpellingCase{"FillCountSeven", TWO_BLOCKS "07", "s3cret-Pa"},
        SpellingCase{"FillCountSix", TWO_BLOCKS "06", "s3cret-Pa5"},
        // A pair's byte is 16 * high + low with the characters' values, so
        // letters beyond F stand for 16 and more: "BU" (11, 30) is 0xCE.
        SpellingCase{"UpperCaseLettersBeyondF", "BUF98AF8DC96D026AD4759F33E0357F205", "s3cret-Pa55"},
        SpellingCase{"LowerCaseLettersBeyondF", "buF98AF8DC96D026AD4759F33E0357F205", "s3cret-Pa55"}),
    [](const ::testing::TestParamInfo<SpellingCase>& info) { return std::string(info.param.name); });

// --- the key setting

TEST_F(EncryptorTest, KeyTextIsTheDefaultWhenTheVariableIsUnsetOrEmpty)
{
    EXPECT_EQ(Encryptor::KeyText(), kDefaultKey);
    EXPECT_EQ(octhost::PasswordKeyText(), kDefaultKey);
    setenv(kKeyVariable, "", 1);
    EXPECT_EQ(Encryptor::KeyText(), kDefaultKey);
    EXPECT_EQ(octhost::PasswordKeyText(), kDefaultKey);
}

TEST_F(EncryptorTest, KeyTextFollowsTheVariableOnEveryCall)
{
    setenv(kKeyVariable, "first key", 1);
    EXPECT_EQ(Encryptor::KeyText(), "first key");
    EXPECT_EQ(octhost::PasswordKeyText(), "first key");
    setenv(kKeyVariable, "second key", 1);
    EXPECT_EQ(Encryptor::KeyText(), "second key");
    EXPECT_EQ(octhost::PasswordKeyText(), "second key");
}

TEST_F(EncryptorTest, AnotherKeyDoesNotGiveThePassword)
{
    setenv(kKeyVariable, "Short", 1);
    EXPECT_NE(utf8(decrypt("CEF98AF8DC96D026AD4759F33E0357F205")), "s3cret-Pa55");
    unsetenv(kKeyVariable);
    EXPECT_NE(utf8(decrypt("4F577E74E0A27C826F34798D8DA2F5C705")), "s3cret-Pa55");
}

// Reading UTF-8 drops a byte order mark at the start, so such a password
// cannot be stored (octhost encrypt-password refuses it).
TEST_F(EncryptorTest, LeadingByteOrderMarkIsNotReadBack)
{
    EXPECT_EQ(utf8(decrypt(octhost::EncipherPassword("\ufeffpass"))), "pass");
}

// --- what PasswordCipher writes, the Encryptor reads back

struct RoundTripCase {
    const char* name;
    std::string password; // UTF-8
    friend void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.name; }
};

class EncryptorRoundTripTest : public EncryptorTest,
                      public ::testing::WithParamInterface<std::tuple<RoundTripCase, const char*>> {};

TEST_P(EncryptorRoundTripTest, DecryptGivesBackTheEncipheredPassword)
{
    const auto& [c, key] = GetParam();
    if (key)
        setenv(kKeyVariable, key, 1);
    const std::string stored = octhost::EncipherPassword(c.password);

    const size_t blocks = (c.password.size() + 7) / 8;
    ASSERT_EQ(stored.size(), 2 * (8 * blocks + 1));
    EXPECT_EQ(stored.find_first_not_of("0123456789ABCDEF"), std::string::npos) << stored;
    EXPECT_EQ(utf8(decrypt(stored)), c.password) << stored;
}

INSTANTIATE_TEST_SUITE_P(
    Passwords, EncryptorRoundTripTest,
    ::testing::Combine(
        ::testing::Values(RoundTripCase{"OneByte", "x"},
                          RoundTripCase{"SevenBytes", "abcdefg"},
                          RoundTripCase{"EightBytes", "abcdefgh"},
                          RoundTripCase{"NineBytes", "abcdefghi"},
                          RoundTripCase{"FifteenBytes", "abcdefghijklmno"},
                          RoundTripCase{"SeventeenBytes", "abcdefghijklmnopq"},
                          RoundTripCase{"Long", std::string(300, 'q') + "!"},
                          RoundTripCase{"SeparatorsOfConfigurationLines", "a\tb c\rd#e"},
                          RoundTripCase{"TwoByteCharacters", "\u00e4\u00f6\u00fc\u00c4\u00d6\u00dc\u00df"},
                          RoundTripCase{"ThreeByteCharacters", "\u5bc6\u7801\u20ac"},
                          RoundTripCase{"FourByteCharacters", "\U0001F511\U0001F512"},
                          RoundTripCase{"ByteOrderMarkInside", "pa\ufeffss"},
                          RoundTripCase{"Noncharacters", "\ufdd0\ufffe\uffff"},
                          RoundTripCase{"HighestCodePoint", "\U0010ffff"},
                          RoundTripCase{"ControlCharacters", "\x01\x1b\x7f"}),
        ::testing::Values(static_cast<const char*>(nullptr), "Short", "a key longer than sixteen bytes")),
    [](const ::testing::TestParamInfo<std::tuple<RoundTripCase, const char*>>& info) {
        const char* key = std::get<1>(info.param);
        return std::string(std::get<0>(info.param).name) + (key == nullptr ? "_DefaultKey"
                                                            : std::string(key) == "Short" ? "_ShortKey"
                                                                                          : "_LongKey");
    });

} // namespace
