/*
 * Checks a UTF-16 string class that owns its buffer: construction, copying, editing, searching,
 * cutting, comparing and printf-like formatting. Many cases sit in tables that a loop runs
 * through, with the expected text or index beside the input. Null, empty and out-of-range
 * arguments are covered as ordinary input with defined results. Trimming and case changes work in
 * place, so those tests make copies where they need the old text again.
 */
#include "runtime/HGCmnString.h"

#include "RuntimeTestUtil.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::u16string text(const HGCmnString& s)
{
    return std::u16string(s.c_str());
}

TEST(HGCmnString, NullAndEmptyAreTheSameEmptyString)
{
    HGCmnString fromNull(static_cast<const char16_t*>(nullptr));
    HGCmnString fromEmpty(u"");
    HGCmnString fromZeroUnit(char16_t(0));
    for (const HGCmnString* s : {&fromNull, &fromEmpty, &fromZeroUnit}) {
        EXPECT_TRUE(s->isEmpty());
        EXPECT_EQ(s->length(), 0);
        ASSERT_NE(s->c_str(), nullptr);
        EXPECT_EQ(s->c_str()[0], u'\0');
    }
    // A string built from null holds no buffer, yet c_str() still gives a readable empty text;
    // code that must not meet a null pointer uses c_str().
    EXPECT_EQ(fromNull.data(), nullptr);
    EXPECT_TRUE(fromNull == fromEmpty);
}

TEST(HGCmnString, CopiesOwnTheirBuffer)
{
    char16_t source[] = u"abc";
    HGCmnString s(source);
    HGCmnString copy(s);
    HGCmnString assigned;
    assigned = s;
    source[0] = u'x';
    EXPECT_EQ(text(s), u"abc");
    EXPECT_NE(copy.data(), s.data());
    EXPECT_EQ(text(copy), u"abc");
    EXPECT_EQ(text(assigned), u"abc");

    HGCmnString moved(std::move(copy));
    EXPECT_EQ(text(moved), u"abc");
    EXPECT_TRUE(copy.isEmpty());
}

TEST(HGCmnString, AssignAndAppendMayUseTheirOwnText)
{
    HGCmnString s(u"hello");
    // The right side points into the buffer being replaced, so the assignment has to copy the text
    // before the old buffer goes.
    s = s.c_str() + 2; // a text inside the old buffer
    EXPECT_EQ(text(s), u"llo");
    s.append(s);
    EXPECT_EQ(text(s), u"llollo");
    // The string is "llollo" here, so offset 4 is "lo", and growing the buffer must not lose that
    // source before it is appended.
    s.append(s.c_str() + 4);
    EXPECT_EQ(text(s), u"llollolo");
    s = u'x';
    s += u'y';
    s += u"z";
    EXPECT_EQ(text(s), u"xyz");
    EXPECT_EQ(text(s + u"1" + u'2' + HGCmnString(u"3")), u"xyz123");
    s.clear();
    EXPECT_TRUE(s.isEmpty());
}

struct ReplaceCase {
    const char16_t* text;
    const char16_t* find;
    const char16_t* with;
    const char16_t* expected;
    int replacements;
};

TEST(HGCmnString, Replace)
{
    // After a match the search goes on behind the matched text: in "aaa" the "aa" at 0 is
    // replaced, only one "a" is left from index 2, and the result is "ba" with a count of 1.
    const ReplaceCase cases[] = {
        {u"a-b-c", u"-", u"==", u"a==b==c", 2},        // two longer by two
        {u"", u"x", u"y", u"", 0},                      // empty string
        {u"abc", u"", u"x", u"abc", 0},                 // empty find
        {u"abc", nullptr, u"x", u"abc", 0},
        {u"aaa", u"aa", u"b", u"ba", 1},                // left to right
        {u"abab", u"ab", u"abab", u"abababab", 2},      // no rescanning
        {u"Abc", u"a", u"x", u"Abc", 0},                // case-sensitive
        {u"abcb", u"b", nullptr, u"ac", 2},             // null with removes
        {u"xyz", u"xyz", u"", u"", 1},
    };
    for (const ReplaceCase& c : cases) {
        HGCmnString s(c.text);
        EXPECT_EQ(s.replace(c.find, c.with), c.replacements) << runtimetest::utf8(c.text);
        EXPECT_EQ(text(s), c.expected);
    }
    HGCmnString s(u"a-b");
    ASSERT_EQ(s.replace(u"-", u"--"), 1);
    EXPECT_EQ(s.length(), 4);
}

TEST(HGCmnString, Find)
{
    const HGCmnString s(u"hello");
    // A negative start counts as 0 and a start at or past the end finds nothing. The result is
    // counted from the beginning of the string, not from the start index: "l" from 3 gives 3, not
    // 0.
    struct Case {
        const char16_t* needle;
        int start;
        int expected;
    } const cases[] = {
        {u"l", 0, 2}, {u"l", 3, 3}, {u"l", 4, -1}, {u"lo", 0, 3}, {u"hello", 0, 0},
        {u"hello!", 0, -1}, {u"h", -5, 0}, {u"o", 5, -1}, {u"o", 6, -1}, {u"o", 1000, -1},
        {u"", 0, -1}, {nullptr, 0, -1}, {u"L", 0, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(s.find(c.needle, c.start), c.expected) << c.start;

    EXPECT_EQ(s.find(u'l'), 2);
    EXPECT_EQ(s.find(u'l', 3), 3);
    EXPECT_EQ(s.find(u'l', 6), -1);
    EXPECT_EQ(s.find(u'z'), -1);
    EXPECT_EQ(s.find(char16_t(0)), -1);
    EXPECT_EQ(s.findLast(u'l'), 3);
    EXPECT_EQ(s.findLast(u'z'), -1);
    EXPECT_EQ(HGCmnString().find(u"a"), -1);
    EXPECT_EQ(HGCmnString().findLast(u'a'), -1);
}

TEST(HGCmnString, Substrings)
{
    const HGCmnString s(u"hello");
    // Counts and positions outside the string are clamped: left(99) gives the whole text, mid(-2)
    // starts at 0, and a negative count gives an empty text.
    struct Case {
        HGCmnString result;
        const char16_t* expected;
    } const cases[] = {
        {s.left(2), u"he"},   {s.left(0), u""},      {s.left(-1), u""},     {s.left(99), u"hello"},
        {s.right(2), u"lo"},  {s.right(-3), u""},    {s.right(99), u"hello"},
        {s.mid(1), u"ello"},  {s.mid(5), u""},       {s.mid(10), u""},      {s.mid(-2), u"hello"},
        {s.mid(1, 2), u"el"}, {s.mid(1, -1), u""},   {s.mid(3, 99), u"lo"}, {s.mid(10, 2), u""},
        {HGCmnString().mid(0, 3), u""},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
        EXPECT_EQ(text(cases[i].result), cases[i].expected) << "case " << i;
}

TEST(HGCmnString, TrimAndCase)
{
    HGCmnString s(u" \t\r\n ab c \v\f\n");
    HGCmnString t(s);
    EXPECT_EQ(text(s.trimLeft()), u"ab c \v\f\n");
    EXPECT_EQ(text(t.trimRight()), u" \t\r\n ab c");
    EXPECT_EQ(text(HGCmnString(u"   ").trimLeft()), u"");
    EXPECT_EQ(text(HGCmnString(u"   ").trimRight()), u"");
    EXPECT_EQ(text(HGCmnString().trimLeft().trimRight()), u"");

    HGCmnString word(u"HeLLo");
    EXPECT_EQ(text(HGCmnString(word).lower()), u"hello");
    // The argument is the index where the change begins: from 2, "HeLLo" keeps "He" and becomes
    // "Hello". A negative index means the whole string, and one past the end changes nothing.
    EXPECT_EQ(text(HGCmnString(word).lower(2)), u"Hello");
    EXPECT_EQ(text(HGCmnString(word).upper(1)), u"HELLO");
    EXPECT_EQ(text(HGCmnString(word).upper(99)), u"HeLLo");
    EXPECT_EQ(text(HGCmnString(word).lower(-1)), u"hello");
}

TEST(HGCmnString, Equals)
{
    struct Case {
        const char16_t* a;
        const char16_t* b;
        bool equal;
    } const cases[] = {
        {nullptr, nullptr, true}, {nullptr, u"", true}, {u"", nullptr, true}, {u"ab", u"ab", true},
        {u"a", u"A", false},      {u"ab", u"abc", false}, {u"abc", u"ab", false}, {nullptr, u"a", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(HGCmnString::equals(c.a, c.b), c.equal);
    EXPECT_TRUE(HGCmnString(u"x") != HGCmnString(u"y"));
}

TEST(HGCmnString, SetFromTextAndLength)
{
    HGCmnString s;
    EXPECT_EQ(text(s.setFromTextAndLength(u"abcdef", 3)), u"abc");
    EXPECT_EQ(text(s.setFromTextAndLength(u"abcdef", 0)), u"");
    EXPECT_EQ(text(s.setFromTextAndLength(u"abcdef", -2)), u"");
    EXPECT_EQ(text(s.setFromTextAndLength(nullptr, 4)), u"");
}

TEST(HGCmnString, Format)
{
    HGCmnString s;
    EXPECT_EQ(s.format(u"%s=%lu", u"count", static_cast<uint32_t>(42)), 8);
    EXPECT_EQ(text(s), u"count=42");

    // Results around and beyond the first 100-unit try.
    for (int width : {98, 99, 100, 101, 250, 5000}) {
        // The star takes the field width from the arguments, so 7 is padded on the left and is the
        // last unit, at width - 1.
        EXPECT_EQ(s.format(u"%*d", width, 7), width);
        ASSERT_EQ(s.length(), width);
        EXPECT_EQ(s.c_str()[width - 1], u'7');
    }

    // A failed format returns -1 and empties the string, here one that still held 5000 units from
    // the loop.
    EXPECT_EQ(s.format(u"%y"), -1); // unknown conversion
    EXPECT_TRUE(s.isEmpty());
    // Filled again, since the failure above left it empty and the next check would prove nothing.
    s = u"x";
    EXPECT_EQ(s.format(nullptr), -1);
    EXPECT_TRUE(s.isEmpty());
}

} // namespace
