// The texts placeholders are replaced by: type names, the parts of a
// placeholder, quality texts, JSON renderings of values, and the removal of
// the quotes around placeholders that stand for numbers. Run under
// AddressSanitizer, the malformed values also show that nothing is read out
// of bounds.
#include "actions/ConfigTriggerAction.h"

#include "config/ConfigParser.h"
#include "platform/OleAuto.h"
#include "platform/WinTime.h"
#include "runtime/HGCmnConvert.h"
#include "runtime/HGCmnRuntime.h"
#include "runtime/HGCmnTrace.h"
#include "tests/runtime/RuntimeTestUtil.h"
#include "tests/support/VariantTestUtil.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using varianttest::DateOf;
using varianttest::Make;
using varianttest::ScopedArray;
using varianttest::ScopedVariant;

using runtimetest::utf8;

// Sits beside the imported utf8. Passing c_str() selects the overload for char16_t pointers, so
// this one does not call itself.
std::string utf8(const HGCmnString& text)
{
    return utf8(text.c_str());
}

// Goes through QString, which reads the bytes as UTF-8, because PlaceholderType takes an
// HGCmnString while the tests build their spellings as std::string.
HGCmnString U16(const std::string& text)
{
    return ToHGCmnString(QString::fromStdString(text));
}

// I4, R8 and Date hold their value inside the VARIANT itself, so the results can be copied freely
// and need no clearing, unlike those of Bstr.
VARIANT I4(int32_t x) { return Make(VT_I4, [x](auto& u) { u.lVal = x; }); }
VARIANT R8(double x) { return Make(VT_R8, [x](auto& u) { u.dblVal = x; }); }
VARIANT Date(DATE x) { return Make(VT_DATE, [x](auto& u) { u.date = x; }); }
// The variant owns a new BSTR; clear it (or hand it to an owner).
VARIANT Bstr(const char16_t* text) { return Make(VT_BSTR, [text](auto& u) { u.bstrVal = SysAllocString(text); }); }

// The last argument is milliseconds: with fraction the 250 show up as six digits, 14:05:09,250000,
// and without it they are dropped. The hour lies after noon, so the 12-hour English form (02 PM)
// differs from the German one (14).
const DATE kAfternoon = DateOf(2021, 2, 3, 14, 5, 9, 250);

// The flags of FormatJsonValueText.
struct Json {
    // Adds the fraction of a second to a single date and to the elements of a VT_DATE array. Dates
    // held in the variants of a VT_VARIANT array are written without it even when it is set.
    bool withFraction = false;
    // Separates array elements by "; " instead of ", ". It reaches nested arrays too and has no
    // effect on single values.
    bool semicolon = false;
    // Turns a whole array into one JSON string, but only together with escape; alone it changes
    // nothing.
    bool quoteArray = false;
    // Escapes backslashes, quotes and control characters inside texts. The quotes around the text
    // elements of an array are written with or without it.
    bool escape = false;
};

// Relies on the member defaults, so all four flags are off.
constexpr Json kPlain{};
// The values follow the member order withFraction, semicolon, quoteArray, escape. Reordering the
// members of Json would silently change the meaning of every such list in the tests.
constexpr Json kEscaped{false, false, false, true};
// The HTTP payload with sendText 0 and sendQuotes 1.
constexpr Json kQuotedArray{false, false, true, true};

std::string JsonText(const VARIANT& value, int32_t localeId, const Json& flags)
{
    // Starts with old content so that a rendering which appended to the target, or left it alone
    // for an empty value, would show up as "stale" in the result.
    HGCmnString text(u"stale");
    ConfigTriggerAction::FormatJsonValueText(&text, value, localeId, flags.withFraction, flags.semicolon,
                                             flags.quoteArray, flags.escape);
    return utf8(text);
}

std::string ValueText(const VARIANT& value, int32_t localeId, bool withFraction)
{
    // Prefilled for the same reason as in JsonText: the expected text is sometimes empty, and only
    // a non-empty start proves that the target is replaced.
    HGCmnString text(u"stale");
    ConfigParser::FormatValueText(&text, value, localeId, withFraction);
    return utf8(text);
}

// Starts the runtime and collects the lines of its trace.
using ValueRenderingTest = runtimetest::TraceCaptureTest;

// --- Type names ------------------------------------------------------------------

TEST_F(ValueRenderingTest, TypeNamesGiveTheirCodesInAnyLetterCase)
{
    // Item and Data names share one code, with a single exception: ItemSubscriptionID has no Data
    // twin, and DataSubscriptionID is among the unknown names of the next test.
    const struct {
        const char* name;
        PlaceholderCode code;
    } cases[] = {
        {"ItemValue", PlaceholderCode::Value},
        {"DataValue", PlaceholderCode::Value},
        {"ItemQuality", PlaceholderCode::Quality},
        {"DataQuality", PlaceholderCode::Quality},
        {"ItemQualityString", PlaceholderCode::QualityString},
        {"DataQualityString", PlaceholderCode::QualityString},
        {"ItemTimestamp", PlaceholderCode::Timestamp},
        {"DataTimestamp", PlaceholderCode::Timestamp},
        {"ItemTimestampMS", PlaceholderCode::TimestampMS},
        {"DataTimestampMS", PlaceholderCode::TimestampMS},
        {"ItemTimestampMSPart", PlaceholderCode::TimestampMSPart},
        {"DataTimestampMSPart", PlaceholderCode::TimestampMSPart},
        {"ItemTimestampOCT", PlaceholderCode::TimestampOCT},
        {"DataTimestampOCT", PlaceholderCode::TimestampOCT},
        {"ItemTimestampOCTMS", PlaceholderCode::TimestampOCTMS},
        {"DataTimestampOCTMS", PlaceholderCode::TimestampOCTMS},
        {"ItemTimestampOCTMSPart", PlaceholderCode::TimestampOCTMSPart},
        {"DataTimestampOCTMSPart", PlaceholderCode::TimestampOCTMSPart},
        {"ItemSubscriptionID", PlaceholderCode::SubscriptionId},
        {"ItemItemID", PlaceholderCode::ItemId},
        {"DataItemID", PlaceholderCode::ItemId},
        {"TAB", PlaceholderCode::Tab},
        {"VariableValue", PlaceholderCode::VariableValue},
        {"VariableQuality", PlaceholderCode::VariableQuality},
        {"VariableQualityString", PlaceholderCode::VariableQualityString},
        {"VariableTimestamp", PlaceholderCode::VariableTimestamp},
        {"VariableTimestampMS", PlaceholderCode::VariableTimestampMS},
        {"CRLF", PlaceholderCode::CrLf},
        {"CR", PlaceholderCode::Cr},
        {"LF", PlaceholderCode::Lf},
    };
    for (const auto& c : cases) {
        const QString name = QString::fromLatin1(c.name);
        // Each name is looked up as written, in lower case and in upper case, so a new row is
        // covered in three spellings without further work.
        for (const QString& spelling : {name, name.toLower(), name.toUpper()}) {
            EXPECT_EQ(ConfigTriggerAction::PlaceholderType(U16(spelling.toStdString())), c.code)
                << spelling.toStdString();
        }
    }
    // A mix that matches none of the three spellings above, so a lookup that merely tried those
    // forms would fail here.
    EXPECT_EQ(ConfigTriggerAction::PlaceholderType(u"iTEMtIMESTAMPoctms"), PlaceholderCode::TimestampOCTMS);
    // Known names must leave no trace line. The streamed lines.front() is evaluated only when the
    // check fails, which means when there is a line, so it never touches an empty vector.
    EXPECT_TRUE(lines.empty()) << lines.front();
}

// An unknown name gives the Undefined code and exactly one error line. The near misses show that
// the whole name has to match: a trailing space, one more letter or a missing prefix is enough to
// be unknown.
TEST_F(ValueRenderingTest, UnknownTypeNamesAreUndefinedAndTraced)
{
    // Prefixes the system does not have, near misses and the empty name.
    const char16_t* names[] = {u"", u"ItemValueX", u"Item Value", u"ItemValue ", u"VariableItemID",
                               u"VariableSubscriptionID", u"DataSubscriptionID", u"TABS", u"CRL", u"Value"};
    for (const char16_t* name : names) {
        // Without this the lines of earlier names would add up and the count of one would hold
        // only for the first name.
        lines.clear();
        EXPECT_EQ(ConfigTriggerAction::PlaceholderType(name), PlaceholderCode::Undefined) << utf8(name);
        // ASSERT rather than EXPECT, because lines.front() below would be undefined on an empty
        // vector.
        ASSERT_EQ(lines.size(), 1u) << utf8(name);
        // "L GGG TTTT dd-hh:mm:ss.mmm <id, 60 wide> <message>\r\n", level 0.
        const std::string& line = lines.front();
        EXPECT_EQ(line.rfind("E ", 0), 0u) << line;
        // The id starts at column 27: level, group and thread with their blanks take 2 + 4 + 5 =
        // 11 characters, the time 15 and its blank 1. The 20 characters compared are the 19 of the
        // name and the first blank of the padding.
        EXPECT_EQ(line.substr(27, 20), "ConfigTriggerAction ") << line;
        EXPECT_NE(line.find(" ConfigTriggerAction: Undefined placeholder type !\r\n"), std::string::npos) << line;
    }
}

// --- Placeholder parts -------------------------------------------------------------

TEST_F(ValueRenderingTest, PlaceholdersSplitIntoTypeSourceAndExtra)
{
    // The expected parts follow from two steps: all "#%-" and "-%#" markers go, then the rest is
    // split at "%". "#%-Item#%-Value%A-%#B-%#" becomes "ItemValue%AB" and so gives the type
    // ItemValue and the source AB.
    const struct {
        const char16_t* placeholder;
        const char* type;
        const char* source;
        // For ordinary types this is the third part. For TAB, CRLF, CR and LF it is the text to
        // insert: "#%-tab%;-%#" has no third part and still gives ";", taken from the source name.
        const char* extra;
    } cases[] = {
        {u"#%-ItemValue%Line1.Speed-%#", "ItemValue", "Line1.Speed", ""},
        {u"#%-ItemValue-%#", "ItemValue", "", ""},
        {u"#%-ItemTimestamp%A%x y-%#", "ItemTimestamp", "A", "x y"},
        // Empty parts are skipped, so the next part moves up.
        {u"#%-ItemValue%%x-%#", "ItemValue", "x", ""},
        {u"#%-%ItemValue%x-%#", "ItemValue", "x", ""},
        {u"#%-ItemValue%-%#", "ItemValue", "", ""},
        {u"#%-ItemValue%A%%%B-%#", "ItemValue", "A", "B"},
        // Parts after the third are ignored.
        {u"#%-ItemValue%A%B%C%D-%#", "ItemValue", "A", "B"},
        // Every marker goes, also inside the text.
        {u"#%-Item#%-Value%A-%#B-%#", "ItemValue", "AB", ""},
        {u"#%--%#", "", "", ""},
        {u"", "", "", ""},
        {u"%%%", "", "", ""},
        // Spaces are text.
        {u"#%- ItemValue % A -%#", " ItemValue ", " A ", ""},
        // TAB: the source name if there is one, else a TAB.
        {u"#%-TAB-%#", "TAB", "", "\t"},
        {u"#%-tab%;-%#", "tab", ";", ";"},
        {u"#%-TAB%, %ignored-%#", "TAB", ", ", ", "},
        {u"#%-TAB%%-%#", "TAB", "", "\t"},
        // CRLF, CR and LF stand for their characters whatever follows.
        {u"#%-CRLF%x%y-%#", "CRLF", "x", "\r\n"},
        {u"#%-CRLF-%#", "CRLF", "", "\r\n"},
        {u"#%-cr%x-%#", "cr", "x", "\r"},
        {u"#%-Lf%x%y-%#", "Lf", "x", "\n"},
    };
    for (const auto& c : cases) {
        // The type name keeps the spelling of the placeholder, as the rows with "tab", "cr" and
        // "Lf" show; ignoring letter case affects the code only.
        const PlaceholderParts parts = ConfigTriggerAction::ParsePlaceholder(c.placeholder);
        EXPECT_EQ(utf8(parts.typeName), c.type) << utf8(c.placeholder);
        EXPECT_EQ(utf8(parts.sourceName), c.source) << utf8(c.placeholder);
        EXPECT_EQ(utf8(parts.extraText), c.extra) << utf8(c.placeholder);
    }
    // The type's code is found while splitting, letter case not counting;
    // an unknown type name is not an error yet.
    const struct {
        const char16_t* placeholder;
        PlaceholderCode code;
    } codes[] = {
        {u"#%-ItemValue%A-%#", PlaceholderCode::Value},
        {u"#%-itemtimestampms%A-%#", PlaceholderCode::TimestampMS},
        {u"#%-tab%;-%#", PlaceholderCode::Tab},
        {u"#%- ItemValue %A-%#", PlaceholderCode::Undefined},
        {u"#%-Unknown%A-%#", PlaceholderCode::Undefined},
    };
    for (const auto& c : codes)
        EXPECT_EQ(ConfigTriggerAction::ParsePlaceholder(c.placeholder).code, c.code) << utf8(c.placeholder);
    // Covers both tables. The rows with undefined types must stay silent here, although
    // PlaceholderType writes an error line for such names.
    EXPECT_TRUE(lines.empty()) << lines.front();
}

// --- Qualities ----------------------------------------------------------------------

TEST_F(ValueRenderingTest, QualityTextsFollowClassAndSubstatus)
{
    // The low byte is read as class (mask 0xC0), substatus (0x3C) and limit bits (0x03). 0x1F has
    // class 0x00 and substatus 0x1C, hence the same text as 0x1C. A substatus without a text of
    // its own, such as 0x24 or 0xC4, falls back to the bare class name.
    const struct {
        uint16_t quality;
        // For class 0x80 the text starts with a blank and shows all 16 bits as four upper-case hex
        // digits, limit bits included: 0xBF gives 0x00BF. The other classes never show the number.
        const char* text;
    } cases[] = {
        {0x00, "BAD"},
        {0x04, "BAD (config error)"},
        {0x08, "BAD (not connected)"},
        {0x0C, "BAD (device failure)"},
        {0x10, "BAD (sensor failure)"},
        {0x14, "BAD (last known)"},
        {0x18, "BAD (comm failure)"},
        {0x1C, "BAD (out of service)"},
        {0x20, "BAD (waiting for initial data)"},
        {0x24, "BAD"},
        {0x3C, "BAD"},
        {0x1F, "BAD (out of service)"}, // the limit bits do not count
        {0x40, "UNCERTAIN"},
        {0x44, "UNCERTAIN (last usable)"},
        {0x48, "UNCERTAIN"},
        {0x50, "UNCERTAIN (sensor cal)"},
        {0x54, "UNCERTAIN (egu exceeded)"},
        {0x56, "UNCERTAIN (egu exceeded)"},
        {0x58, "UNCERTAIN (sub normal)"},
        {0x5C, "UNCERTAIN"},
        {0xC0, "GOOD"},
        {0xC3, "GOOD"},
        {0xC4, "GOOD"},
        {0xD8, "GOOD (local override)"},
        {0xDB, "GOOD (local override)"},
        {0x80, " QUALITY 0x0080"},
        {0x9A, " QUALITY 0x009A"},
        {0xBF, " QUALITY 0x00BF"},
        // The upper byte only shows in the class 0x80 text.
        {0x12C0, "GOOD"},
        {0xFF1C, "BAD (out of service)"},
        {0xFF80, " QUALITY 0xFF80"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(utf8(ConfigTriggerAction::QualityText(c.quality)), c.text) << std::hex << c.quality;
}

// --- JSON renderings -------------------------------------------------------------

TEST_F(ValueRenderingTest, TextValuesAreEscapedOnlyWhenAsked)
{
    // In the row of a backslash followed by a quote, two characters become four: each gets one
    // backslash in front. Escaping the quote first would give five, since its new backslash would
    // be doubled as well.
    const struct {
        // The bars in the control character row also end the hex escapes: a \x escape takes every
        // hex digit that follows it, so it needs a character that is not one.
        const char16_t* value;
        const char* plain;
        const char* escaped;
    } cases[] = {
        {u"abc", "abc", "abc"},
        {u"", "", ""},
        {u"say \"hi\"", "say \"hi\"", "say \\\"hi\\\""},
        {u"C:\\temp\\", "C:\\temp\\", "C:\\\\temp\\\\"},
        // The backslash is escaped first, so the quote's backslash is not
        // doubled.
        {u"\\\"", "\\\"", "\\\\\\\""},
        {u"\u00e4\t\u20ac", "\u00e4\t\u20ac", "\u00e4\\t\u20ac"},
        // Control characters as JSON writes them: the five short forms,
        // the others as \u00xx in lower-case hex; DEL and what lies above
        // U+001F stay.
        {u"a\nb", "a\nb", "a\\nb"},
        {u"\r\n", "\r\n", "\\r\\n"},
        {u"\b\f", "\b\f", "\\b\\f"},
        {u"\x01|\x1f|\x1b|\x0b", "\x01|\x1f|\x1b|\x0b", "\\u0001|\\u001f|\\u001b|\\u000b"},
        {u"\x7f \u2028", "\x7f \u2028", "\x7f \u2028"},
        {u"\"\n\\", "\"\n\\", "\\\"\\n\\\\"},
    };
    for (const auto& c : cases) {
        // Owns the BSTR allocated by Bstr and frees it at the end of each round; all three
        // renderings below only read it.
        ScopedVariant value(Bstr(c.value));
        EXPECT_EQ(JsonText(value.v, 1033, kPlain), c.plain) << utf8(c.value);
        EXPECT_EQ(JsonText(value.v, 1033, kEscaped), c.escaped) << utf8(c.value);
        // A single text is never put in quotes, not even with quote array.
        EXPECT_EQ(JsonText(value.v, 1033, kQuotedArray), c.escaped) << utf8(c.value);
    }
    // A null BSTR is a valid empty string under the OLE rules, so it has to render as the empty
    // text and must not be read through.
    const VARIANT null = Make(VT_BSTR, [](auto& u) { u.bstrVal = nullptr; });
    EXPECT_EQ(JsonText(null, 1033, kEscaped), "");
    EXPECT_EQ(JsonText(null, 1033, kQuotedArray), "");
}

TEST_F(ValueRenderingTest, ScalarsOtherThanTextAreWrittenAsValueTexts)
{
    // Locale 1033 is US English and 1031 German, which decides the decimal sign and the date
    // format. A VT_CY value counts ten-thousandths, so 123456 is 12.3456, and VARIANT_TRUE is the
    // number -1, not the word true.
    const struct {
        const char* name;
        // Three rows have no readable value and yield the type number in hex instead: type 0x40,
        // the by-reference type 0x4003 (0x4000 | VT_I4), whose pointer is not followed, and the
        // date NaN, which shows 7 for VT_DATE.
        VARIANT value;
        int32_t localeId;
        bool withFraction;
        const char* text;
    } cases[] = {
        {"empty", Make(VT_EMPTY), 1033, false, ""},
        {"I4", I4(-42), 1031, false, "-42"},
        {"UI8", Make(VT_UI8, [](auto& u) { u.ullVal = std::numeric_limits<uint64_t>::max(); }), 1033, false,
         "18446744073709551615"},
        {"I1", Make(VT_I1, [](auto& u) { u.cVal = -5; }), 1033, false, "-5"},
        {"R8 English", R8(3.5), 1033, false, "3.5"},
        {"R8 German", R8(3.5), 1031, false, "3,5"},
        {"R4 German", Make(VT_R4, [](auto& u) { u.fltVal = -0.25f; }), 1031, false, "-0,25"},
        {"CY English", Make(VT_CY, [](auto& u) { u.cyVal = 123456; }), 1033, false, "12.3456"},
        {"CY German", Make(VT_CY, [](auto& u) { u.cyVal = 123456; }), 1031, false, "12,3456"},
        {"BOOL true", Make(VT_BOOL, [](auto& u) { u.boolVal = VARIANT_TRUE; }), 1033, false, "-1"},
        {"BOOL false", Make(VT_BOOL, [](auto& u) { u.boolVal = VARIANT_FALSE; }), 1031, false, "0"},
        // A single date is not quoted: the template's quotes are kept for it.
        {"date German", Date(kAfternoon), 1031, true, "03.02.2021 14:05:09,250000"},
        {"date English", Date(kAfternoon), 1033, false, "02/03/2021 02:05:09 PM"},
        {"unknown type", Make(0x40), 1033, false, "VARIANT vt; 0x00000040"},
        {"by reference", Make(0x4003), 1033, false, "VARIANT vt; 0x00004003"},
        {"date out of range", Date(std::nan("")), 1033, false, "VARIANT vt; 0x00000007"},
    };
    for (const auto& c : cases) {
        // No flag but the fraction changes the text of a scalar.
        for (Json flags : {kPlain, kEscaped, kQuotedArray, Json{false, true, true, true}}) {
            // The loop variable is a copy, so the row's setting can be put in without changing the
            // shared constants.
            flags.withFraction = c.withFraction;
            EXPECT_EQ(JsonText(c.value, c.localeId, flags), c.text) << c.name;
        }
        // For scalars both renderers must agree to the letter; the same expected text is used for
        // both so that they cannot drift apart.
        EXPECT_EQ(ValueText(c.value, c.localeId, c.withFraction), c.text) << c.name;
    }
}

TEST_F(ValueRenderingTest, TypedArraysBecomeJsonArrays)
{
    // The ScopedArray arguments are element type, lower bound and element count. The index given
    // to at counts from 0 whatever the lower bound is.
    ScopedArray longs(VT_I4, 0, 3);
    longs.at<int32_t>(0) = 7;
    longs.at<int32_t>(1) = -8;
    longs.at<int32_t>(2) = 2147483647;

    // Lower bound 1, yet the result has to list both elements from the first on. A renderer that
    // took the bound as an offset into the data would skip one and read past the end.
    ScopedArray doubles(VT_R8, 1, 2);
    doubles.at<double>(0) = 1.5;
    doubles.at<double>(1) = -2;

    // A negative lower bound: the valid indices run from -2 to 1, and the four elements must still
    // come out in storage order.
    ScopedArray texts(VT_BSTR, -2, 4);
    texts.at<BSTR>(0) = SysAllocString(u"x");
    // Element 1 stays a null BSTR.
    texts.at<BSTR>(2) = SysAllocString(u"a \"b\"");
    texts.at<BSTR>(3) = SysAllocString(u"c:\\d");

    // This local hides the fixture's member of the same name, so inside this test lines means the
    // array and not the trace.
    ScopedArray lines(VT_BSTR, 0, 2);
    lines.at<BSTR>(0) = SysAllocString(u"a\nb");
    lines.at<BSTR>(1) = SysAllocString(u"\t\x02");

    ScopedArray dates(VT_DATE, 0, 2);
    dates.at<double>(0) = kAfternoon;
    dates.at<double>(1) = DateOf(2021, 12, 24, 0, 0, 0, 5);

    // Only the first element is set; the second keeps its zero, which is VARIANT_FALSE and renders
    // as 0.
    ScopedArray flags(VT_BOOL, 0, 2);
    flags.at<int16_t>(0) = VARIANT_TRUE;

    // 15000 ten-thousandths are 1.5, so "[1,5]" in the German row is one element with a decimal
    // comma, not two elements.
    ScopedArray currencies(VT_CY, 0, 1);
    currencies.at<int64_t>(0) = 15000;

    ScopedArray empty(VT_I4, 0, 0);

    // The variants in the table only refer to the arrays above, which stay the owners and have to
    // outlive the loop.
    const struct {
        const char* name;
        VARIANT value;
        int32_t localeId;
        Json flags;
        // Raw strings show the text exactly as it is rendered. In the "as string" rows an inner
        // quote is escaped twice: one character becomes two in the element and four in the string
        // around the array, so a "b" ends up as a \\\"b\\\". A backslash grows in the same way.
        const char* text;
    } cases[] = {
        {"I4", longs.variant(), 1033, kEscaped, "[7, -8, 2147483647]"},
        {"I4 semicolon", longs.variant(), 1033, Json{false, true, false, true}, "[7; -8; 2147483647]"},
        {"R8 English", doubles.variant(), 1033, kEscaped, "[1.5, -2]"},
        {"R8 German", doubles.variant(), 1031, kEscaped, "[1,5, -2]"},
        {"R8 German semicolon", doubles.variant(), 1031, Json{false, true, false, false}, "[1,5; -2]"},
        {"BSTR escaped", texts.variant(), 1033, kEscaped, R"(["x", "", "a \"b\"", "c:\\d"])"},
        {"BSTR plain", texts.variant(), 1033, kPlain, R"(["x", "", "a "b"", "c:\d"])"},
        {"BSTR control characters escaped", lines.variant(), 1033, kEscaped, R"(["a\nb", "\t\u0002"])"},
        {"BSTR control characters plain", lines.variant(), 1033, kPlain, "[\"a\nb\", \"\t\x02\"]"},
        // In one JSON string, the escapes are escaped once more and read
        // back as the array text.
        {"BSTR control characters as string", lines.variant(), 1033, kQuotedArray,
         R"("[\"a\\nb\", \"\\t\\u0002\"]")"},
        {"DATE German with fraction", dates.variant(), 1031, Json{true, false, false, true},
         R"(["03.02.2021 14:05:09,250000", "24.12.2021 00:00:00,005000"])"},
        {"DATE English", dates.variant(), 1033, kEscaped, R"(["02/03/2021 02:05:09 PM", "12/24/2021 00:00:00 AM"])"},
        {"BOOL", flags.variant(), 1033, kEscaped, "[-1, 0]"},
        {"CY German", currencies.variant(), 1031, kEscaped, "[1,5]"},
        {"empty", empty.variant(), 1033, kEscaped, "[]"},
        // Quote array without escape leaves the array as it is.
        {"quote array without escape", texts.variant(), 1033, Json{false, false, true, false},
         R"(["x", "", "a "b"", "c:\d"])"},
        // With both, the array is the content of one JSON string.
        {"I4 as string", longs.variant(), 1033, kQuotedArray, R"("[7, -8, 2147483647]")"},
        {"empty as string", empty.variant(), 1033, kQuotedArray, R"("[]")"},
        {"DATE as string", dates.variant(), 1033, kQuotedArray,
         R"("[\"02/03/2021 02:05:09 PM\", \"12/24/2021 00:00:00 AM\"]")"},
        {"BSTR as string", texts.variant(), 1033, kQuotedArray,
         R"("[\"x\", \"\", \"a \\\"b\\\"\", \"c:\\\\d\"]")"},
        {"BSTR as string semicolon", texts.variant(), 1033, Json{false, true, true, true},
         R"("[\"x\"; \"\"; \"a \\\"b\\\"\"; \"c:\\\\d\"]")"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(JsonText(c.value, c.localeId, c.flags), c.text) << c.name;
}

// Mixes the element kinds in one array. Texts and dates get quotes, numbers do not, a nested array
// is written in place with its own brackets, and an empty variant leaves nothing between its
// separators while a null BSTR gives a pair of quotes.
TEST_F(ValueRenderingTest, VariantElementsAreRenderedByTheSameRules)
{
    ScopedArray inner(VT_BSTR, 0, 2);
    inner.at<BSTR>(0) = SysAllocString(u"in\"ner");
    inner.at<BSTR>(1) = SysAllocString(u"b");

    ScopedArray variants(VT_VARIANT, 0, 7);
    variants.at<VARIANT>(0) = I4(-1);
    variants.at<VARIANT>(1) = Bstr(u"a\"b");
    variants.at<VARIANT>(2) = Date(kAfternoon);
    const VARIANT nested = inner.variant();
    // Takes a deep copy, since the outer array frees what its elements hold. Storing nested
    // directly would leave inner owned twice and freed twice.
    ASSERT_EQ(VariantCopy(&variants.at<VARIANT>(3), &nested), S_OK);
    variants.at<VARIANT>(4) = Make(VT_EMPTY);
    variants.at<VARIANT>(5) = R8(0.5);
    variants.at<VARIANT>(6) = Make(VT_BSTR, [](auto& u) { u.bstrVal = nullptr; });

    const VARIANT value = variants.variant();
    // Dates inside variants are written without fraction, as FormatValueText
    // writes them.
    EXPECT_EQ(JsonText(value, 1031, Json{true, false, false, true}),
              R"([-1, "a\"b", "03.02.2021 14:05:09", ["in\"ner", "b"], , 0,5, ""])");
    // The separator carries over into the nested array, and without escape the inner quotes stay
    // as they are, so this text is not valid JSON.
    EXPECT_EQ(JsonText(value, 1033, Json{false, true, false, false}),
              R"([-1; "a"b"; "02/03/2021 02:05:09 PM"; ["in"ner"; "b"]; ; 0.5; ""])");
}

// What a JSON reader makes of the renderings: the payload of an HTTP action
// with sendQuotes, with values holding quotes and backslashes.
TEST_F(ValueRenderingTest, QuotedArraysReadBackAsTheArrayText)
{
    // The nested text ends in a backslash, the hardest case: escaped too little, that backslash
    // would swallow the quote that closes the element.
    ScopedArray inner(VT_VARIANT, 0, 2);
    inner.at<VARIANT>(0) = Bstr(u"q\"\\");
    inner.at<VARIANT>(1) = I4(3);
    ScopedArray texts(VT_VARIANT, 0, 3);
    texts.at<VARIANT>(0) = Bstr(u"say \"hi\"");
    texts.at<VARIANT>(1) = Bstr(u"back\\slash\\\"");
    const VARIANT nested = inner.variant();
    ASSERT_EQ(VariantCopy(&texts.at<VARIANT>(2), &nested), S_OK);

    const std::string asString = JsonText(texts.variant(), 1033, kQuotedArray);
    QJsonParseError error{};
    // The rendering is put in without quotes around it, because it brings its own pair. If an
    // escape were missing, the string would end early and the parse would fail.
    const QJsonDocument payload =
        QJsonDocument::fromJson(QByteArray::fromStdString("{\"v\":" + asString + "}"), &error);
    ASSERT_EQ(error.error, QJsonParseError::NoError) << asString;
    const QJsonValue v = payload.object().value("v");
    // It must arrive as a string; an array here would mean that the quote array flag had no
    // effect.
    ASSERT_TRUE(v.isString()) << asString;

    // The string holds exactly the array as it is rendered without quote
    // array, and that text reads as the array of the original values.
    const std::string asArray = JsonText(texts.variant(), 1033, kEscaped);
    // Parsing the payload removes one level of escapes, and what remains has to equal the
    // rendering with escape alone, character by character.
    EXPECT_EQ(v.toString().toStdString(), asArray);
    // The second parse removes the inner level and leads back to the original values.
    const QJsonDocument array = QJsonDocument::fromJson(v.toString().toUtf8(), &error);
    ASSERT_EQ(error.error, QJsonParseError::NoError) << asArray;
    ASSERT_TRUE(array.isArray());
    const QJsonArray elements = array.array();
    // Has to stop the test on failure, since the elements are accessed by index below.
    ASSERT_EQ(elements.size(), 3);
    EXPECT_EQ(elements[0].toString().toStdString(), "say \"hi\"");
    EXPECT_EQ(elements[1].toString().toStdString(), "back\\slash\\\"");
    ASSERT_TRUE(elements[2].isArray());
    EXPECT_EQ(elements[2].toArray()[0].toString().toStdString(), "q\"\\");
    EXPECT_EQ(elements[2].toArray()[1].toInt(), 3);

    // Without quote array the escaped array is JSON as it stands.
    const QJsonDocument direct = QJsonDocument::fromJson(QByteArray::fromStdString(asArray), &error);
    ASSERT_EQ(error.error, QJsonParseError::NoError) << asArray;
    EXPECT_EQ(direct.array(), elements);
}

// Arrays that cannot be read must give the text of FormatValueText under all flag combinations,
// without added brackets, quotes or escapes.
TEST_F(ValueRenderingTest, UnreadableArraysRenderAsFormatValueTextDoes)
{
    // The number is the variant's type in hex: 0x2000 for VT_ARRAY plus 3 for VT_I4.
    const std::string unknown = "VARIANT vt; 0x00002003";
    const Json all[] = {kPlain, kEscaped, kQuotedArray, Json{true, true, true, true}};

    // No setter is given, so the array pointer stays null. The cast is needed because the bitwise
    // or of the type constants does not yield a VARTYPE by itself.
    const VARIANT nullArray = Make(static_cast<VARTYPE>(VT_ARRAY | VT_I4));
    for (const Json& flags : all) {
        EXPECT_EQ(JsonText(nullArray, 1033, flags), unknown);
        EXPECT_EQ(JsonText(Make(VT_ARRAY), 1033, flags), "VARIANT vt; 0x00002000");
        EXPECT_EQ(JsonText(Make(static_cast<VARTYPE>(VT_ARRAY | 0x40)), 1033, flags), "VARIANT vt; 0x00002040");
    }

    ScopedArray array(VT_I4, 0, 2);
    // Each row damages one header field. The size row claims 2 * 8 bytes where 2 * 4 exist, VT_UI4
    // has the same size as VT_I4 so only a comparison of types can notice it, and the bound row
    // gives 2147483647 + 2 - 1, one above the largest 32-bit value.
    const struct {
        const char* name;
        void (*spoil)(SAFEARRAY*);
        // Undoes the damage, so that each row tests one fault alone and the array can be released
        // normally at the end.
        void (*mend)(SAFEARRAY*);
    } cases[] = {
        {"two dimensions", [](SAFEARRAY* a) { a->dimensions = 2; }, [](SAFEARRAY* a) { a->dimensions = 1; }},
        {"element size", [](SAFEARRAY* a) { a->elementSize = 8; }, [](SAFEARRAY* a) { a->elementSize = 4; }},
        {"element type differs from the variant's", [](SAFEARRAY* a) { a->vt = VT_UI4; },
         [](SAFEARRAY* a) { a->vt = VT_I4; }},
        {"upper bound beyond 32 bits", [](SAFEARRAY* a) { a->lowerBound = std::numeric_limits<int32_t>::max(); },
         [](SAFEARRAY* a) { a->lowerBound = 0; }},
    };
    // Refers to the same SAFEARRAY, so changes to its header are seen through this variant without
    // building it again.
    const VARIANT value = array.variant();
    for (const auto& c : cases) {
        c.spoil(array.a);
        // Taken while the array is damaged: the test asks for agreement with FormatValueText and
        // does not fix the text itself. The checks up to mend must not leave the test early, which
        // is why they are EXPECT and not ASSERT.
        const std::string expected = ValueText(value, 1033, false);
        for (const Json& flags : all)
            EXPECT_EQ(JsonText(value, 1033, flags), expected) << c.name;
        c.mend(array.a);
    }
    void* data = array.a->data;
    // A sound header without data. The pointer is kept and put back below, since otherwise the
    // buffer would be lost when the array is released.
    array.a->data = nullptr;
    for (const Json& flags : all)
        EXPECT_EQ(JsonText(value, 1033, flags), unknown);
    array.a->data = data;

    // Inside an array of variants such a value is one element with the
    // unknown text; the other elements are rendered as usual.
    ScopedArray variants(VT_VARIANT, 0, 3);
    variants.at<VARIANT>(0) = Bstr(u"ok");
    // A plain assignment is enough, as the null array holds nothing that two owners could free.
    variants.at<VARIANT>(1) = nullArray;
    variants.at<VARIANT>(2) = Make(0x40);
    EXPECT_EQ(JsonText(variants.variant(), 1033, kEscaped),
              R"(["ok", VARIANT vt; 0x00002003, VARIANT vt; 0x00000040])");
    variants.at<VARIANT>(1) = Make(VT_EMPTY);
}

// Following such an array without a limit would never end, so the rendering has to stop at some
// depth and write the type number there. The test does not fix that depth; it only asks for at
// least four levels.
TEST_F(ValueRenderingTest, ArraysThatHoldThemselvesEndInTheUnknownText)
{
    ScopedArray self(VT_VARIANT, 0, 1);
    // A plain copy of the reference, not VariantCopy, which would duplicate the array and so break
    // the cycle.
    self.at<VARIANT>(0) = self.variant();
    const std::string text = JsonText(self.variant(), 1033, kQuotedArray);
    self.at<VARIANT>(0) = Make(VT_EMPTY); // not owned: the array must not free itself
    // The first quote opens the JSON string made by quote array; each bracket after it is one
    // level of descent.
    EXPECT_EQ(text.rfind("\"[[[[", 0), 0u) << text;
    // 0x200C is VT_ARRAY (0x2000) plus VT_VARIANT (0x0C), the type of the element at which the
    // descent ends.
    EXPECT_NE(text.find("VARIANT vt; 0x0000200C"), std::string::npos) << text;
}

// --- Unquoting numbers ---------------------------------------------------------

TEST_F(ValueRenderingTest, QuotesAroundNumericPlaceholdersGoInBothTexts)
{
    // The call looks for this text with a quote directly on both sides and takes away just those
    // two characters. The placeholder itself stays, to be replaced later.
    const HGCmnString placeholder(u"#%-ItemValue%A-%#");
    // The owner of the BSTR row's text; the table only holds a copy of the variant, which must not
    // be cleared a second time.
    ScopedVariant text(Bstr(u"5"));
    ScopedArray longs(VT_I4, 0, 1);

    const struct {
        const char* name;
        VARIANT value;
        const char16_t* working;
        const char16_t* templateText;
        // 1 if quotes were removed from the working text, else 0. The template does not count:
        // with quotes only there, the result is 0 and the template keeps them.
        int result;
        const char* workingAfter;
        const char* templateAfter;
    } cases[] = {
        {"I4", I4(5), u"{\"v\":\"#%-ItemValue%A-%#\"}", u"{\"v\":\"#%-ItemValue%A-%#\"}", 1,
         "{\"v\":#%-ItemValue%A-%#}", "{\"v\":#%-ItemValue%A-%#}"},
        {"R8", R8(2.5), u"\"#%-ItemValue%A-%#\"", u"\"#%-ItemValue%A-%#\"", 1, "#%-ItemValue%A-%#",
         "#%-ItemValue%A-%#"},
        {"BOOL", Make(VT_BOOL, [](auto& u) { u.boolVal = VARIANT_TRUE; }), u"[\"#%-ItemValue%A-%#\"]",
         u"[\"#%-ItemValue%A-%#\"]", 1, "[#%-ItemValue%A-%#]", "[#%-ItemValue%A-%#]"},
        {"array", longs.variant(), u"\"#%-ItemValue%A-%#\"", u"\"#%-ItemValue%A-%#\"", 1, "#%-ItemValue%A-%#",
         "#%-ItemValue%A-%#"},
        // Every occurrence, and only the quotes right around the placeholder.
        {"several", I4(1), u"{\"a\":\"#%-ItemValue%A-%#\",\"b\":\"#%-ItemValue%A-%#\",\"c\":\"x\"}",
         u"{\"a\":\"#%-ItemValue%A-%#\",\"b\":\"#%-ItemValue%A-%#\",\"c\":\"x\"}", 1,
         "{\"a\":#%-ItemValue%A-%#,\"b\":#%-ItemValue%A-%#,\"c\":\"x\"}",
         "{\"a\":#%-ItemValue%A-%#,\"b\":#%-ItemValue%A-%#,\"c\":\"x\"}"},
        {"quoted and bare", I4(1), u"[#%-ItemValue%A-%#,\"#%-ItemValue%A-%#\"]",
         u"[#%-ItemValue%A-%#,\"#%-ItemValue%A-%#\"]", 1, "[#%-ItemValue%A-%#,#%-ItemValue%A-%#]",
         "[#%-ItemValue%A-%#,#%-ItemValue%A-%#]"},
        // The working text decides; the template follows.
        {"template already unquoted", I4(1), u"\"#%-ItemValue%A-%#\"", u"#%-ItemValue%A-%#", 1, "#%-ItemValue%A-%#",
         "#%-ItemValue%A-%#"},
        {"only the template quoted", I4(1), u"#%-ItemValue%A-%#", u"\"#%-ItemValue%A-%#\"", 0, "#%-ItemValue%A-%#",
         "\"#%-ItemValue%A-%#\""},
        // Texts, dates and empty values keep their quotes.
        {"BSTR", text.v, u"\"#%-ItemValue%A-%#\"", u"\"#%-ItemValue%A-%#\"", 0, "\"#%-ItemValue%A-%#\"",
         "\"#%-ItemValue%A-%#\""},
        {"null BSTR", Make(VT_BSTR), u"\"#%-ItemValue%A-%#\"", u"\"#%-ItemValue%A-%#\"", 0,
         "\"#%-ItemValue%A-%#\"", "\"#%-ItemValue%A-%#\""},
        {"DATE", Date(kAfternoon), u"\"#%-ItemValue%A-%#\"", u"\"#%-ItemValue%A-%#\"", 0, "\"#%-ItemValue%A-%#\"",
         "\"#%-ItemValue%A-%#\""},
        {"empty", Make(VT_EMPTY), u"\"#%-ItemValue%A-%#\"", u"\"#%-ItemValue%A-%#\"", 0, "\"#%-ItemValue%A-%#\"",
         "\"#%-ItemValue%A-%#\""},
        // A placeholder not in quotes, or with something between it and
        // the quotes, is left alone.
        {"not quoted", I4(1), u"{\"v\":#%-ItemValue%A-%#}", u"{\"v\":#%-ItemValue%A-%#}", 0,
         "{\"v\":#%-ItemValue%A-%#}", "{\"v\":#%-ItemValue%A-%#}"},
        {"quoted with more text", I4(1), u"\"x #%-ItemValue%A-%#\"", u"\"x #%-ItemValue%A-%#\"", 0,
         "\"x #%-ItemValue%A-%#\"", "\"x #%-ItemValue%A-%#\""},
        {"other placeholder quoted", I4(1), u"\"#%-ItemValue%B-%#\" #%-ItemValue%A-%#",
         u"\"#%-ItemValue%B-%#\" #%-ItemValue%A-%#", 0, "\"#%-ItemValue%B-%#\" #%-ItemValue%A-%#",
         "\"#%-ItemValue%B-%#\" #%-ItemValue%A-%#"},
        {"empty texts", I4(1), u"", u"", 0, "", ""},
    };
    for (const auto& c : cases) {
        // Fresh copies for each row, because the call edits both texts in place.
        HGCmnString working(c.working);
        HGCmnString templateText(c.templateText);
        EXPECT_EQ(ConfigTriggerAction::UnquoteNumericPlaceholder(c.value, placeholder, &working, &templateText),
                  c.result)
            << c.name;
        EXPECT_EQ(utf8(working), c.workingAfter) << c.name;
        EXPECT_EQ(utf8(templateText), c.templateAfter) << c.name;
    }

    // Without a template only the working text changes; an empty
    // placeholder or no working text change nothing.
    HGCmnString working(u"\"#%-ItemValue%A-%#\"");
    // The template is optional, and a null pointer for it does not change the result.
    EXPECT_EQ(ConfigTriggerAction::UnquoteNumericPlaceholder(I4(1), placeholder, &working, nullptr), 1);
    EXPECT_EQ(utf8(working), "#%-ItemValue%A-%#");
    // An empty placeholder between quotes would match this pair itself; the call has to return 0
    // and must not delete the empty JSON string.
    working = u"\"\"";
    EXPECT_EQ(ConfigTriggerAction::UnquoteNumericPlaceholder(I4(1), HGCmnString(), &working, nullptr), 0);
    EXPECT_EQ(utf8(working), "\"\"");
    HGCmnString templateText(u"\"#%-ItemValue%A-%#\"");
    // With no working text there is nothing to decide by, so the template stays untouched although
    // it holds the quoted placeholder.
    EXPECT_EQ(ConfigTriggerAction::UnquoteNumericPlaceholder(I4(1), placeholder, nullptr, &templateText), 0);
    EXPECT_EQ(utf8(templateText), "\"#%-ItemValue%A-%#\"");
}

} // namespace
