/*
 * Tables of paired texts drive the conversions between HGCmnString, QString, raw UTF-16 and UTF-8.
 * Valid pairs go both ways and must come back unchanged, while broken input is checked one way per
 * table, because UTF-16 errors end as question marks and UTF-8 errors as U+FFFD. The UTF-8 buffers
 * pass through take(), which copies the bytes and then frees the buffer.
 */
#include "RuntimeTestUtil.h"

#include "runtime/HGCmnConvert.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Frees a buffer of ToUtf8Buffer and gives its bytes.
std::string take(char* buffer)
{
    // EXPECT rather than ASSERT, since ASSERT returns without a value and this function must give
    // a string; the next line therefore copes with null itself.
    EXPECT_NE(buffer, nullptr);
    std::string bytes(buffer != nullptr ? buffer : "");
    std::free(buffer);
    return bytes;
}

TEST(HGCmnConvert, RoundTrips)
{
    // The literals are split after \x9F because a hex escape runs on through every hex digit that
    // follows, and "e" is one.
    const struct {
        const char16_t* text;
        const char* utf8;
    } cases[] = {
        {u"", ""},
        {u"abc", "abc"},
        {u"Gr\u00FC\u00DFe", "Gr\xC3\xBC\xC3\x9F" "e"},
        {u"\u65E5\u672C", "\xE6\x97\xA5\xE6\x9C\xAC"},
        {u"x\U0001F600y", "x\xF0\x9F\x98\x80y"}, // outside the BMP: a surrogate pair
        {u"\U0010FFFF", "\xF4\x8F\xBF\xBF"},
    };
    for (const auto& c : cases) {
        const HGCmnString original(c.text);
        const QString q = ToQString(original);
        // Both lengths count UTF-16 units, not characters: "x", the surrogate pair and "y" make 4.
        EXPECT_EQ(q.size(), original.length());
        EXPECT_TRUE(ToHGCmnString(q) == original) << c.utf8;
        EXPECT_EQ(take(ToUtf8Buffer(original)), c.utf8);
        EXPECT_EQ(take(ToUtf8Buffer(q)), c.utf8);
        EXPECT_TRUE(Utf8ToHGCmnString(c.utf8) == original) << c.utf8;
        EXPECT_EQ(Utf8ToQString(c.utf8), q);
        EXPECT_EQ(ToQString(c.text), q);
    }
}

TEST(HGCmnConvert, InvalidUtf16StaysInUtf16AndBecomesQuestionMarksInUtf8)
{
    const struct {
        const char16_t* text;
        const char* utf8;
    } cases[] = {
        {u"a\xD800" u"b", "a?b"},   // lone high surrogate
        {u"a\xDC00", "a?"},         // lone low surrogate
        {u"\xDC00\xD800", "??"},   // pair in the wrong order
    };
    for (const auto& c : cases) {
        const HGCmnString original(c.text);
        const QString q = ToQString(original);
        // Stops here on a length mismatch, so the loop below cannot read past the end of original.
        ASSERT_EQ(q.size(), original.length());
        for (int i = 0; i < q.size(); ++i)
            EXPECT_EQ(q.at(i).unicode(), original.c_str()[i]);
        EXPECT_TRUE(ToHGCmnString(q) == original);
        // There is no check of the way back: a question mark in UTF-8 reads as an ordinary
        // character, so the surrogate is lost.
        EXPECT_EQ(take(ToUtf8Buffer(original)), c.utf8);
        EXPECT_EQ(take(ToUtf8Buffer(q)), c.utf8);
    }
}

TEST(HGCmnConvert, InvalidUtf8BecomesReplacementCharacters)
{
    const struct {
        const char* utf8;
        const char16_t* text;
    } cases[] = {
        {"a\xFF" "b", u"a\uFFFD" "b"},
        {"\xC3", u"\uFFFD"},       // cut sequence
        {"\xC0\xAF", u"\uFFFD\uFFFD"}, // overlong
    };
    for (const auto& c : cases) {
        // The overlong pair C0 AF gives two replacement characters, one per byte, while the lone
        // C3 gives one.
        EXPECT_TRUE(Utf8ToHGCmnString(c.utf8) == HGCmnString(c.text)) << c.utf8;
        EXPECT_EQ(Utf8ToQString(c.utf8), QString::fromUtf16(c.text)) << c.utf8;
    }
}

TEST(HGCmnConvert, NullsLengthsAndZeroUnits)
{
    EXPECT_TRUE(ToQString(static_cast<const char16_t*>(nullptr)).isEmpty());
    EXPECT_TRUE(ToQString(HGCmnString()).isEmpty());
    EXPECT_TRUE(ToHGCmnString(QString()).isEmpty());
    EXPECT_TRUE(Utf8ToQString(nullptr).isEmpty());
    EXPECT_TRUE(Utf8ToHGCmnString(nullptr).isEmpty());
    EXPECT_EQ(take(ToUtf8Buffer(HGCmnString())), "");
    EXPECT_EQ(take(ToUtf8Buffer(QString())), "");

    // With a length given, the conversion stops there and needs no terminating zero: 3 of the 6
    // bytes give "abc".
    EXPECT_EQ(Utf8ToQString("abcdef", 3), QStringLiteral("abc"));
    EXPECT_TRUE(Utf8ToHGCmnString("abcdef", 2) == HGCmnString(u"ab"));

    // A zero unit ends the text on the way to a C buffer or HGCmnString.
    const QString withZero = QStringLiteral("ab") + QChar(0) + QStringLiteral("cd");
    // The QString holds five units here. take() reads up to the first zero byte too, so this shows
    // what a C reader of the buffer gets.
    EXPECT_EQ(take(ToUtf8Buffer(withZero)), "ab");
    EXPECT_TRUE(ToHGCmnString(withZero) == HGCmnString(u"ab"));
}

} // namespace
