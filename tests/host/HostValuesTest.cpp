// The reference host's values: type names, value texts, JSON in and out,
// timestamps, OLE dates and durations.
#include "host/HostJson.h"
#include "host/HostValues.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <vector>

using octhost::Json;

namespace {

// A variant cleared when the scope ends, also after a failed assertion.
struct ScopedValue {
    // Value-initialised, so the destructor has a defined variant to clear even when the test
    // returns before anything was stored in it.
    OctVariant v{};
    ScopedValue() = default;
    // A copy would hold the same text or array pointer as the original, and the two destructors
    // would release it twice.
    ScopedValue(const ScopedValue&) = delete;
    ScopedValue& operator=(const ScopedValue&) = delete;
    ~ScopedValue() { OctVariantClear(&v); }
};

// Goes through the parser under test, so a row with a misspelt type reports itself here by name.
// It uses EXPECT because gtest's ASSERT macros only work in functions that return void. After a
// failed lookup the caller goes on with whatever type holds, at first OCT_VT_EMPTY.
OctVarType TypeOf(const std::string& name)
{
    OctVarType type = OCT_VT_EMPTY;
    std::string error;
    EXPECT_TRUE(octhost::ParseValueType(name, &type, &error)) << name << ": " << error;
    return type;
}

// Fills the variant with a text, so that a parse into it must release it.
void Occupy(OctVariant* v)
{
    // Released first, so that occupying a variant that already holds a text or an array does not
    // leak it.
    OctVariantClear(v);
    v->vt = OCT_VT_BSTR;
    v->u.bstrVal = OctBstrAlloc(u"held before");
}

// --- type names --------------------------------------------------------------

TEST(HostValuesTypes, NamesAndAliasesWithoutRegardToCase)
{
    // Case is ignored except where an alias and a canonical name share their letters. Exactly
    // "int" and "uint" are the aliases of I4 and UI4, while "INT", "Int" and "UINT" name the
    // separate types INT and UINT. A lookup that folded the case first could not tell these apart.
    // The array rows show that the brackets work with aliases too: "string[]" is the array flag
    // combined with BSTR.
    const struct {
        const char* name;
        OctVarType type;
    } cases[] = {
        {"R8", OCT_VT_R8},          {"r8", OCT_VT_R8},          {"I1", OCT_VT_I1},
        {"ui8", OCT_VT_UI8},        {"CY", OCT_VT_CY},          {"bstr", OCT_VT_BSTR},
        {"int", OCT_VT_I4},         {"INT", OCT_VT_INT},        {"Int", OCT_VT_INT},
        {"uint", OCT_VT_UI4},       {"UINT", OCT_VT_UINT},      {"int64", OCT_VT_I8},
        {"UINT64", OCT_VT_UI8},     {"float", OCT_VT_R4},       {"Double", OCT_VT_R8},
        {"text", OCT_VT_BSTR},      {"STRING", OCT_VT_BSTR},    {"bool", OCT_VT_BOOL},
        {"Boolean", OCT_VT_BOOL},   {"date", OCT_VT_DATE},
        {"R8[]", static_cast<OctVarType>(OCT_VT_ARRAY | OCT_VT_R8)},
        {"string[]", static_cast<OctVarType>(OCT_VT_ARRAY | OCT_VT_BSTR)},
        {"date[]", static_cast<OctVarType>(OCT_VT_ARRAY | OCT_VT_DATE)},
    };
    for (const auto& c : cases) {
        OctVarType type = OCT_VT_EMPTY;
        std::string error;
        EXPECT_TRUE(octhost::ParseValueType(c.name, &type, &error)) << c.name << ": " << error;
        EXPECT_EQ(type, c.type) << c.name;
    }
    // Spaces are not trimmed from a type name, and one pair of brackets is the limit. VARIANT and
    // EMPTY are kinds a variant can have, yet they are refused as types to parse into.
    for (const char* bad : {"R9", "VARIANT", "EMPTY", "[]", "R8[][]", "R8 ", " R8", "R8[", ""}) {
        std::string error;
        // The type pointer is null here, so a refusal must be decided without writing through it.
        EXPECT_FALSE(octhost::ParseValueType(bad, nullptr, &error)) << bad;
        EXPECT_NE(error.find("unknown type \"" + std::string(bad) + "\""), std::string::npos) << error;
        EXPECT_NE(error.find("BSTR"), std::string::npos) << "the message lists the types: " << error;
    }
}

TEST(HostValuesTypes, CanonicalNamesReadBack)
{
    // Each name goes to its type and back, alone and as an array. That also keeps the look-alikes
    // apart: if INT were stored as I4, it would read back as "I4" and fail here.
    for (const char* name : {"I1", "I2", "I4", "I8", "UI1", "UI2", "UI4", "UI8", "INT", "UINT", "R4", "R8", "CY",
                             "BOOL", "BSTR", "DATE"}) {
        EXPECT_EQ(octhost::ValueTypeName(TypeOf(name)), name);
        EXPECT_EQ(octhost::ValueTypeName(TypeOf(std::string(name) + "[]")), std::string(name) + "[]");
    }
}

// --- value texts -------------------------------------------------------------

struct TextCase {
    // A plain C string, so a row cannot carry a zero byte inside its text; the tests of JSON
    // quoting and of counted texts cover that case.
    const char* text;
    const char* type;
    const char* json;  // the value's JSON text; null: the text is refused
    const char* error; // part of the reason when refused
};

// gtest finds this function through the parameter's namespace, so it has to stay beside TextCase.
// Without it a failing row would be printed as raw bytes instead of its type and text.
void PrintTo(const TextCase& c, std::ostream* os)
{
    *os << c.type << " <" << c.text << ">";
}

// One test body serves the integer, decimal, text and array tables below. Each row becomes a test
// of its own, so one failing row does not hide the others.
class HostValuesText : public ::testing::TestWithParam<TextCase> {};

TEST_P(HostValuesText, ParsesOrNamesTheFault)
{
    const TextCase& c = GetParam();
    ScopedValue value;
    Occupy(&value.v); // released by the parse (the leak checker watches)
    std::string error;
    const bool ok = octhost::ParseValueText(c.text, TypeOf(c.type), &value.v, &error);
    if (c.json) {
        ASSERT_TRUE(ok) << error;
        EXPECT_EQ(value.v.vt, TypeOf(c.type));
        // The result is compared as JSON so that one column can describe every type. A row
        // therefore depends on VariantToJson as well as on the parser; the tests after the tables
        // look at the stored fields directly.
        EXPECT_EQ(octhost::VariantToJson(value.v), c.json);
    } else {
        ASSERT_FALSE(ok) << octhost::VariantToJson(value.v);
        // A refused text leaves the variant empty, so the old text is gone even though nothing
        // replaced it. The timestamp and duration parsers behave differently and leave their
        // output as it was.
        EXPECT_EQ(value.v.vt, OCT_VT_EMPTY);
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

// The rows sit on both sides of each limit: 0xFFFF is 65535 and fits UI2, 0x10000 is 65536 and
// does not. A minus sign applies to hex as well, so -0x10 is -16, and "-0" is accepted for an
// unsigned type because its value is 0. Outer spaces are ignored, but not one after the sign. A
// text that is a number without being written as an integer gets its own message, even 1e3, whose
// value is whole.
INSTANTIATE_TEST_SUITE_P(HostValuesIntegers, HostValuesText, ::testing::Values(
    TextCase{"127", "I1", "127", nullptr},
    TextCase{"-128", "I1", "-128", nullptr},
    TextCase{"128", "I1", nullptr, "128 is out of range for I1 (-128 to 127)"},
    TextCase{"255", "UI1", "255", nullptr},
    TextCase{"-1", "UI1", nullptr, "-1 is out of range for UI1 (0 to 255)"},
    TextCase{"-0", "UI1", "0", nullptr},
    TextCase{"-32768", "I2", "-32768", nullptr},
    TextCase{"40000", "I2", nullptr, "40000 is out of range for I2 (-32768 to 32767)"},
    TextCase{"0xFFFF", "UI2", "65535", nullptr},
    TextCase{"0x10000", "UI2", nullptr, "out of range for UI2"},
    TextCase{" 42 ", "I4", "42", nullptr},
    TextCase{"+7", "I4", "7", nullptr},
    TextCase{"-0x10", "I4", "-16", nullptr},
    TextCase{"2147483648", "I4", nullptr, "out of range for I4 (-2147483648 to 2147483647)"},
    TextCase{"-2147483648", "INT", "-2147483648", nullptr},
    TextCase{"4294967295", "UINT", "4294967295", nullptr},
    TextCase{"4294967296", "UI4", nullptr, "out of range for UI4"},
    TextCase{"-9223372036854775808", "I8", "-9223372036854775808", nullptr},
    TextCase{"9223372036854775807", "I8", "9223372036854775807", nullptr},
    TextCase{"9223372036854775808", "I8", nullptr, "out of range for I8"},
    TextCase{"-9223372036854775809", "I8", nullptr, "out of range for I8"},
    TextCase{"18446744073709551615", "UI8", "18446744073709551615", nullptr},
    TextCase{"18446744073709551616", "UI8", nullptr, "out of range for UI8"},
    TextCase{"12abc", "I4", nullptr, "\"12abc\" is not a number for I4"},
    TextCase{"1.5", "I4", nullptr, "\"1.5\" is not an integer for I4"},
    TextCase{"1e3", "I8", nullptr, "\"1e3\" is not an integer for I8"},
    TextCase{"", "I4", nullptr, "\"\" is not a number for I4"},
    TextCase{"0x", "I4", nullptr, "is not a number"},
    TextCase{"- 5", "I4", nullptr, "is not a number"},
    TextCase{"1 2", "I4", nullptr, "is not a number"}));

// Too small is not an error but too large is: 1e-400 becomes 0, while 1e400 is refused. R4 ends
// near 3.4028e38, which lies between the two R4 rows. CY keeps four decimals and rounds the rest:
// 1.23456 is 12345.6 ten-thousandths, so 12346, written 1.2346, and the exact half 0.00005 goes up
// to 0.0001. The words nan and inf do not count as numbers.
INSTANTIATE_TEST_SUITE_P(HostValuesDecimals, HostValuesText, ::testing::Values(
    TextCase{"1.5", "R8", "1.5", nullptr},
    TextCase{"-2e3", "R8", "-2000", nullptr},
    TextCase{"+0.25", "R8", "0.25", nullptr},
    TextCase{"0.1", "R8", "0.1", nullptr},
    TextCase{"1e-400", "R8", "0", nullptr},
    TextCase{"abc", "R8", nullptr, "\"abc\" is not a number for R8"},
    TextCase{"1.5.2", "R8", nullptr, "is not a number for R8"},
    TextCase{"nan", "R8", nullptr, "is not a number for R8"},
    TextCase{"inf", "R8", nullptr, "is not a number for R8"},
    TextCase{"1e400", "R8", nullptr, "1e400 is out of range for R8"},
    TextCase{"0.1", "R4", "0.1", nullptr},
    TextCase{"3.4e38", "R4", "3.4e+38", nullptr},
    TextCase{"3.5e38", "R4", nullptr, "out of range for R4"},
    TextCase{"1.5", "CY", "1.5", nullptr},
    TextCase{"-0.0001", "CY", "-0.0001", nullptr},
    TextCase{"1.23456", "CY", "1.2346", nullptr},
    TextCase{"0.00005", "CY", "0.0001", nullptr},
    TextCase{"2e3", "CY", "2000", nullptr},
    TextCase{"922337203685477.5807", "CY", "922337203685477.5807", nullptr},
    TextCase{"-922337203685477.5808", "CY", "-922337203685477.5808", nullptr},
    TextCase{"922337203685477.5808", "CY", nullptr, "out of range for CY"},
    TextCase{"1e30", "CY", nullptr, "out of range for CY"},
    TextCase{"ten", "CY", nullptr, "is not a number for CY"}));

// A BSTR takes the text as it stands, spaces included, whereas a BOOL accepts only the listed
// words in either case, so "2" is refused rather than taken as true. The UTF-8 literals are split
// before the "e" because a C++ hex escape takes in every hex digit that follows, and \x9Fe would
// be one escape too large for a char.
INSTANTIATE_TEST_SUITE_P(HostValuesBoolsTextsDates, HostValuesText, ::testing::Values(
    TextCase{"TRUE", "BOOL", "true", nullptr},
    TextCase{"off", "BOOL", "false", nullptr},
    TextCase{"Yes", "BOOL", "true", nullptr},
    TextCase{"no", "BOOL", "false", nullptr},
    TextCase{"1", "BOOL", "true", nullptr},
    TextCase{"0", "BOOL", "false", nullptr},
    TextCase{"2", "BOOL", nullptr, "\"2\" is not a BOOL (true, false, 1, 0, on, off, yes, no)"},
    TextCase{"  two  spaces ", "BSTR", "\"  two  spaces \"", nullptr},
    TextCase{"Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x98\x80", "BSTR", "\"Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x98\x80\"", nullptr},
    TextCase{"", "BSTR", "\"\"", nullptr},
    TextCase{"bad \xC3", "BSTR", nullptr, "not valid UTF-8"},
    TextCase{"2026-12-22T10:00:00.250Z", "DATE", "\"2026-12-22T10:00:00.250Z\"", nullptr},
    TextCase{"1899-12-29T06:00:00Z", "DATE", "\"1899-12-29T06:00:00.000Z\"", nullptr},
    TextCase{"2026-02-30", "DATE", nullptr, "\"2026-02-30\" is not a valid date"},
    TextCase{"yesterday", "DATE", nullptr, "\"yesterday\" is not a timestamp"}));

// Elements are numbered from 1 in messages. A bare element loses its outer spaces, while a quoted
// one is read as a JSON string, so its comma does not separate and its escapes are decoded. An
// empty text has to be quoted: nothing between two commas, or after the last one, is an error,
// which is why [1,2,] blames element 3. In the last row the column counts within the element:
// quote, backslash, then q at 3.
INSTANTIATE_TEST_SUITE_P(HostValuesArrays, HostValuesText, ::testing::Values(
    TextCase{"[1, 2, -3]", "I4[]", "[1,2,-3]", nullptr},
    TextCase{"[]", "R8[]", "[]", nullptr},
    TextCase{" [ ] ", "BSTR[]", "[]", nullptr},
    TextCase{"[1.5, 2e0]", "R8[]", "[1.5,2]", nullptr},
    TextCase{"[true, no]", "BOOL[]", "[true,false]", nullptr},
    TextCase{"[\"a, b\",  plain text , \"q\\\"uote\\u00e9\", \"\"]", "BSTR[]",
             "[\"a, b\",\"plain text\",\"q\\\"uote\xC3\xA9\",\"\"]", nullptr},
    TextCase{"[\"7\", 8]", "UI1[]", "[7,8]", nullptr},
    TextCase{"[2026-01-01T00:00:00Z]", "DATE[]", "[\"2026-01-01T00:00:00.000Z\"]", nullptr},
    TextCase{"[1, x]", "I4[]", nullptr, "element 2: \"x\" is not a number for I4"},
    TextCase{"[1, 300]", "UI1[]", nullptr, "element 2: 300 is out of range for UI1"},
    TextCase{"[1,,2]", "I4[]", nullptr, "element 2: empty"},
    TextCase{"[1,2,]", "I4[]", nullptr, "element 3: empty"},
    TextCase{"1,2", "I4[]", nullptr, "\"1,2\" is not an array for I4[]"},
    TextCase{"[1,2", "I4[]", nullptr, "is not an array for I4[]"},
    TextCase{"[\"open]", "BSTR[]", nullptr, "element 1: the text in double quotes has no closing quote"},
    TextCase{"[\"a\" b]", "BSTR[]", nullptr, "element 1: text after the closing quote"},
    TextCase{"[\"\\q\"]", "BSTR[]", nullptr,
             "element 1: column 3: syntax error while parsing value - invalid string: forbidden character after "
             "backslash"}));

// Reads the union fields themselves, because a JSON text could match while the stored value is
// wrong. One variant is reused throughout, so each parse also has to replace the value and type
// left by the one before it.
TEST(HostValuesText, ExactIntegersAndCurrencyReachTheVariant)
{
    ScopedValue value;
    std::string error;
    ASSERT_TRUE(octhost::ParseValueText("-9223372036854775808", OCT_VT_I8, &value.v, &error)) << error;
    EXPECT_EQ(value.v.u.llVal, std::numeric_limits<int64_t>::min());
    ASSERT_TRUE(octhost::ParseValueText("0xFFFFFFFFFFFFFFFF", OCT_VT_UI8, &value.v, &error)) << error;
    // Sixteen F digits are 2^64 - 1, the largest UI8, so hex input has to use the full unsigned
    // range and not stop at the signed limit.
    EXPECT_EQ(value.v.u.ullVal, std::numeric_limits<uint64_t>::max());
    ASSERT_TRUE(octhost::ParseValueText("-1", OCT_VT_I1, &value.v, &error)) << error;
    EXPECT_EQ(value.v.u.cVal, -1);
    ASSERT_TRUE(octhost::ParseValueText("on", OCT_VT_BOOL, &value.v, &error)) << error;
    // JSON only says true; this pins the constant that is stored, which a plain 1 need not equal.
    EXPECT_EQ(value.v.u.boolVal, OCT_VARIANT_TRUE);
    // Currency is read from the digits, not through a double.
    ASSERT_TRUE(octhost::ParseValueText("922337203685477.5807", OCT_VT_CY, &value.v, &error)) << error;
    // cyVal counts ten-thousandths, so 922337203685477.5807 is stored as 9223372036854775807, the
    // largest int64_t. Doubles of that size lie 0.125 apart and could not hold the .5807.
    EXPECT_EQ(value.v.u.cyVal, std::numeric_limits<int64_t>::max());
    ASSERT_TRUE(octhost::ParseValueText("0.3", OCT_VT_CY, &value.v, &error)) << error;
    EXPECT_EQ(value.v.u.cyVal, 3000);
}

// Checks the layout that readers of a parsed array rely on: one dimension, lower bound 0 and the
// elements side by side in data. The texts belong to the array, so nothing is freed here apart
// from the variant itself.
TEST(HostValuesText, ArraysOwnTheirTexts)
{
    ScopedValue value;
    std::string error;
    ASSERT_TRUE(octhost::ParseValueText("[alpha, \"be ta\"]", TypeOf("BSTR[]"), &value.v, &error)) << error;
    const OctSafeArray* array = value.v.u.parray;
    ASSERT_NE(array, nullptr);
    EXPECT_EQ(array->dimensions, 1);
    EXPECT_EQ(array->vt, OCT_VT_BSTR);
    EXPECT_EQ(array->lowerBound, 0);
    ASSERT_EQ(array->elementCount, 2u);
    // data has no type of its own; reading it as OctBstr is right only because the array's vt is
    // OCT_VT_BSTR. The count asserted just before keeps both indexes below inside the array.
    const OctBstr* texts = static_cast<const OctBstr*>(array->data);
    EXPECT_EQ(std::u16string(texts[0], OctBstrLen(texts[0])), u"alpha");
    EXPECT_EQ(std::u16string(texts[1], OctBstrLen(texts[1])), u"be ta");
}

// --- JSON --------------------------------------------------------------------

TEST(HostValuesJson, ParsesEveryKindOfValue)
{
    // A number keeps the kind it was written in: 1 stays an integer, while -2.5e3 is floating and
    // comes back as -2500.0 although its value is whole. White space around the document is
    // accepted, and a bare number or string is a complete document.
    const struct {
        const char* text;
        const char* dump;
    } cases[] = {
        {" {\"a\": [1, -2.5e3, true, false, null], \"b\": {}, \"c\": \"x\"} ",
         "{\"a\":[1,-2500.0,true,false,null],\"b\":{},\"c\":\"x\"}"},
        {"[]", "[]"},
        {"\t\r\n0\n", "0"},
        {"\"\"", "\"\""},
        {"{\"k\":1,\"k\":2}", "{\"k\":2}"}, // a later duplicate replaces an earlier one
        {"[[[]], {\"\": [{}]}]", "[[[]],{\"\":[{}]}]"},
        // 64-bit integers keep every digit, signed and unsigned.
        {"[-9223372036854775808, 9223372036854775807, 18446744073709551615]",
         "[-9223372036854775808,9223372036854775807,18446744073709551615]"},
    };
    for (const auto& c : cases) {
        Json value;
        std::string error;
        ASSERT_TRUE(octhost::ParseJson(c.text, &value, &error)) << c.text << ": " << error;
        EXPECT_EQ(octhost::JsonText(value), c.dump) << c.text;
    }
}

TEST(HostValuesJson, EscapesBecomeUtf8)
{
    Json value;
    std::string error;
    ASSERT_TRUE(octhost::ParseJson("\"\\u00e9\\ud83d\\ude00\\n\\t\\/\\\\\\\"\\u0000.\"", &value, &error)) << error;
    ASSERT_TRUE(value.is_string());
    // The length is given because the expected text contains a zero byte, at which a plain C
    // string would end. It is 2 bytes for the first character, 4 for the second and 7 single ones,
    // 13 in all.
    EXPECT_EQ(value.get<std::string>(), std::string("\xC3\xA9\xF0\x9F\x98\x80\n\t/\\\"\0.", 13));
}

TEST(HostValuesJson, NumberTextsKeepIntegersAndRoundTripDoubles)
{
    // An integer prints without a point and a floating number always shows one or an exponent, so
    // the text tells the two kinds apart: "1E2" gives 100.0, not 100. The last row is 2^64, one
    // more than the largest unsigned integer, where the exact digits are given up.
    const struct {
        const char* text;
        const char* numberText;
    } cases[] = {
        {"12", "12"},
        {"-0", "0"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"18446744073709551615", "18446744073709551615"},
        {"-1.5e3", "-1500.0"},
        {"1E2", "100.0"},
        {"0.1", "0.1"},
        {"1e300", "1e+300"},
        {"1e-400", "0.0"},
        // Beyond 64 bits an integer is the nearest double.
        {"18446744073709551616", "1.8446744073709552e+19"},
    };
    for (const auto& c : cases) {
        Json value;
        std::string error;
        ASSERT_TRUE(octhost::ParseJson(c.text, &value, &error)) << c.text << ": " << error;
        EXPECT_EQ(octhost::JsonNumberText(value), c.numberText) << c.text;
    }
}

TEST(HostValuesJson, RefusesBadTextsWithTheColumn)
{
    // Columns count bytes from 1 and name the last byte read. In {"a":1 "b":2} the unexpected
    // string ends at byte 10, so the column is 10 and not 8, where it begins. An input that ends
    // too early is reported one past its end: three spaces give column 4. In the row with the
    // bytes C3 28, the quote is 1, C3 is 2, and the byte that breaks the sequence is 3.
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"", "column 1: syntax error while parsing value - unexpected end of input"},
        {"   ", "column 4: syntax error while parsing value - unexpected end of input"},
        {"{\"a\" 1}", "column 6: syntax error while parsing object separator"},
        {"{\"a\":1 \"b\":2}", "column 10: syntax error while parsing object - unexpected string literal"},
        {"{1:2}", "column 2: syntax error while parsing object key"},
        {"[1,]", "column 4: syntax error while parsing value - unexpected ']'"},
        {"[1 2]", "column 4: syntax error while parsing array"},
        {"[1", "column 3: syntax error while parsing array - unexpected end of input"},
        {"01", "expected end of input"},
        {"1.", "invalid number"},
        {"1e+", "invalid number"},
        {"+1", "invalid literal"},
        {"\"abc", "missing closing quote"},
        {"\"a\tb\"", "control character U+0009 (HT) must be escaped"},
        {"\"\\x\"", "forbidden character after backslash"},
        {"\"\\u12G4\"", "'\\u' must be followed by 4 hex digits"},
        {"\"\\ud800\"", "surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF"},
        {"\"\\udc00\"", "surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF"},
        {"tru", "invalid literal"},
        {"[1] x", "column 5: syntax error while parsing value - invalid literal"},
        {"1e400", "number overflow parsing '1e400'"},
        {"\"\xC3\x28\"", "column 3: syntax error while parsing value - invalid string: ill-formed UTF-8 byte"},
        {"\"\xED\xA0\x80\"", "ill-formed UTF-8 byte"}, // a surrogate written in UTF-8
        {"\"\xC0\xAF\"", "ill-formed UTF-8 byte"},     // an overlong form
        {"\"\xF4\x90\x80\x80\"", "ill-formed UTF-8 byte"}, // beyond U+10FFFF
    };
    for (const auto& c : cases) {
        // Starts with a recognisable value, so the last check can show that a failed parse does
        // not leave a half-built document behind.
        Json value = "untouched";
        std::string error;
        EXPECT_FALSE(octhost::ParseJson(c.text, &value, &error)) << c.text;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.text << ": " << error;
        // The JSON library's own messages carry an exception id that begins this way; it must not
        // reach the user.
        EXPECT_EQ(error.find("json.exception"), std::string::npos) << error;
        EXPECT_EQ(octhost::FindInvalidUtf8(error), std::string::npos) << error; // the message is printable
        EXPECT_EQ(value, "untouched") << c.text;
    }
}

TEST(HostValuesJson, NestingStopsAt64Levels)
{
    // 64 levels is the deepest text accepted, and arrays and objects count alike.
    const std::string arrays64 = std::string(64, '[') + std::string(64, ']');
    Json value;
    std::string error;
    EXPECT_TRUE(octhost::ParseJson(arrays64, &value, &error)) << error;

    // 63 objects around an array: 64 levels.
    std::string objects64;
    for (int i = 0; i < 63; ++i)
        objects64 += "{\"a\":";
    // The innermost array makes the 64th level, so wrapping the whole text in one more array below
    // gives 65 and must fail.
    objects64 += "[]" + std::string(63, '}');
    EXPECT_TRUE(octhost::ParseJson(objects64, &value, &error)) << error;
    EXPECT_FALSE(octhost::ParseJson("[" + objects64 + "]", &value, &error));
    EXPECT_NE(error.find("nesting deeper than 64 levels"), std::string::npos) << error;

    EXPECT_FALSE(octhost::ParseJson(std::string(65, '[') + std::string(65, ']'), &value, &error));
    EXPECT_NE(error.find("nesting deeper than 64 levels"), std::string::npos) << error;
    // Siblings do not add up: 64 levels, many times over.
    std::string wide = "[";
    // The outer array is one level and each element adds 63, so none of the hundred elements goes
    // deeper than 64. A counter that was not lowered at closing brackets would refuse the second
    // element.
    for (int i = 0; i < 100; ++i)
        wide += (i ? "," : "") + std::string(63, '[') + std::string(63, ']');
    EXPECT_TRUE(octhost::ParseJson(wide + "]", &value, &error)) << error;
    // A very deep text ends with the same message, not with the stack.
    EXPECT_FALSE(octhost::ParseJson(std::string(100000, '['), &value, &error));
    // The text has no closing brackets either, but the depth is noticed long before the end, so
    // the message is about nesting and not about unexpected end of input.
    EXPECT_NE(error.find("nesting deeper than 64 levels"), std::string::npos) << error;
}

TEST(HostValuesJson, MemberLooksUpObjectsOnly)
{
    Json value;
    // Passing null for the error is allowed when the caller does not want the reason.
    ASSERT_TRUE(octhost::ParseJson("{\"t\": 5, \"v\": [1]}", &value, nullptr));
    ASSERT_NE(octhost::JsonMember(value, "t"), nullptr);
    EXPECT_EQ(*octhost::JsonMember(value, "t"), 5);
    EXPECT_EQ(octhost::JsonMember(value, "missing"), nullptr);
    // Asking an array for a member gives null, the same answer as for a missing name, so a caller
    // may look up a name without checking the kind first.
    EXPECT_EQ(octhost::JsonMember(*octhost::JsonMember(value, "v"), "x"), nullptr);
}

TEST(HostValuesJson, QuoteEscapesAndKeepsUtf8)
{
    // The control characters below 0x20 are escaped, by short forms where JSON has them, while the
    // slash, 0x7F and valid UTF-8 pass through unchanged. The fields are std::string because one
    // text contains a zero byte. In the last row each of the two bad bytes is replaced by the
    // three bytes of U+FFFD, so the result is valid JSON even for broken input.
    const struct {
        std::string text;
        std::string quoted;
    } cases[] = {
        {"plain", "\"plain\""},
        {"a\"b\\c/", "\"a\\\"b\\\\c/\""},
        {"\n\t\r\b\f", "\"\\n\\t\\r\\b\\f\""},
        {"\x01\x1f\x7f", "\"\\u0001\\u001f\x7f\""},
        {std::string("a\0b", 3), "\"a\\u0000b\""},
        {"\xC3\xA9\xF0\x9F\x98\x80", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
        {"x\xFFy\xC3", "\"x\xEF\xBF\xBDy\xEF\xBF\xBD\""}, // not UTF-8: U+FFFD
    };
    for (const auto& c : cases) {
        EXPECT_EQ(octhost::JsonQuote(c.text), c.quoted);
        Json back;
        std::string error;
        ASSERT_TRUE(octhost::ParseJson(octhost::JsonQuote(c.text), &back, &error)) << error;
        // A text with invalid bytes cannot come back the same, since they were replaced, so only
        // valid texts are compared after the round trip.
        if (octhost::FindInvalidUtf8(c.text) == std::string::npos) {
            EXPECT_EQ(back.get<std::string>(), c.text);
        }
    }
}

TEST(HostValuesJson, FindsTheFirstByteThatIsNotUtf8)
{
    EXPECT_EQ(octhost::FindInvalidUtf8(""), std::string::npos);
    EXPECT_EQ(octhost::FindInvalidUtf8("ab\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), std::string::npos);
    EXPECT_EQ(octhost::FindInvalidUtf8("ab\x80"), 2u);
    // The position is where the incomplete character starts, 2, not 4, where the text runs out;
    // everything before the reported byte is therefore whole characters.
    EXPECT_EQ(octhost::FindInvalidUtf8("ab\xE2\x82"), 2u); // cut short
    // The first three bytes are U+FFFF, which is well-formed UTF-8 even though it is not assigned
    // to a character, so the search goes on to the byte 0xF8.
    EXPECT_EQ(octhost::FindInvalidUtf8("\xEF\xBF\xBF\xF8"), 3u);
}

// --- JSON values as variants -------------------------------------------------

struct JsonCase {
    // Has to be valid JSON even in rows that expect a refusal, because the test asserts the parse
    // before it tries the conversion.
    const char* json;
    const char* type;
    const char* result; // VariantToJson of the value; null: refused
    const char* error;
};

void PrintTo(const JsonCase& c, std::ostream* os)
{
    *os << c.type << " <" << c.json << ">";
}

class HostValuesFromJson : public ::testing::TestWithParam<JsonCase> {};

// The same contract as for texts: an occupied variant goes in, and either a value of the asked
// type or an empty variant with a reason comes out.
TEST_P(HostValuesFromJson, ConvertsAsTextsDo)
{
    const JsonCase& c = GetParam();
    Json json;
    std::string error;
    ASSERT_TRUE(octhost::ParseJson(c.json, &json, &error)) << error;
    ScopedValue value;
    Occupy(&value.v);
    const bool ok = octhost::VariantFromJson(json, TypeOf(c.type), &value.v, &error);
    if (c.result) {
        ASSERT_TRUE(ok) << error;
        EXPECT_EQ(value.v.vt, TypeOf(c.type));
        EXPECT_EQ(octhost::VariantToJson(value.v), c.result);
    } else {
        ASSERT_FALSE(ok);
        EXPECT_EQ(value.v.vt, OCT_VT_EMPTY);
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

// A JSON string is read by the rules for value texts, so "12" becomes the number 12 and "[1, 2]" a
// whole array, and a number given for a BSTR becomes its digits. Nothing else is bent to fit: null
// is never a value, true is not 1 for I4, and one number is not an array of one. 9007199254740993
// is 2^53 + 1, the first integer a double cannot hold.
INSTANTIATE_TEST_SUITE_P(HostValues, HostValuesFromJson, ::testing::Values(
    JsonCase{"12", "I4", "12", nullptr},
    JsonCase{"\"12\"", "I4", "12", nullptr},
    JsonCase{"1.5", "I4", nullptr, "\"1.5\" is not an integer for I4"},
    JsonCase{"9007199254740993", "I8", "9007199254740993", nullptr}, // beyond a double's integers
    JsonCase{"18446744073709551615", "UI8", "18446744073709551615", nullptr},
    JsonCase{"0.1", "CY", "0.1", nullptr},
    JsonCase{"true", "BOOL", "true", nullptr},
    JsonCase{"0", "BOOL", "false", nullptr},
    JsonCase{"true", "I4", nullptr, "\"true\" is not a number for I4"},
    JsonCase{"null", "R8", nullptr, "null is not a value for R8"},
    JsonCase{"[1]", "R8", nullptr, "a JSON array is not a value for R8"},
    JsonCase{"{}", "R8", nullptr, "a JSON object is not a value for R8"},
    JsonCase{"42", "BSTR", "\"42\"", nullptr},
    JsonCase{"\"caf\\u00e9\"", "BSTR", "\"caf\xC3\xA9\"", nullptr},
    JsonCase{"\"2026-01-02T03:04:05Z\"", "DATE", "\"2026-01-02T03:04:05.000Z\"", nullptr},
    JsonCase{"[1, \"2\", 3.5]", "R8[]", "[1,2,3.5]", nullptr},
    JsonCase{"[]", "BOOL[]", "[]", nullptr},
    JsonCase{"[\"a\\u0000b\", \"\"]", "BSTR[]", "[\"a\\u0000b\",\"\"]", nullptr},
    JsonCase{"\"[1, 2]\"", "I4[]", "[1,2]", nullptr},
    JsonCase{"[[1]]", "R8[]", nullptr, "element 1: a JSON array is not a value for R8"},
    JsonCase{"[1, null]", "R8[]", nullptr, "element 2: null is not a value for R8"},
    JsonCase{"5", "R8[]", nullptr, "expected a JSON array for R8[]"}));

// --- numbers of simulated sources --------------------------------------------

TEST(HostValuesNumber, RoundsAndClampsToTheType)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Unlike the parser of texts, this conversion does not refuse a scalar that is out of range
    // but moves it to the nearest limit: 1e10 becomes 32767 for I2, and -1e10 becomes 0 for UI1.
    // Halves round away from zero, so -2.5 gives -3, and NaN gives 0 for an integer. CY rounds at
    // the fourth decimal: 12.34567 is 123456.7 ten-thousandths, stored as 123457. For DATE the
    // number is a day count, so .5 is noon.
    const struct {
        double number;
        const char* type;
        const char* json;
    } cases[] = {
        {2.5, "I4", "3"},
        {-2.5, "I4", "-3"},
        {2.4999, "UI2", "2"},
        {1e10, "I2", "32767"},
        {-1e10, "I2", "-32768"},
        {-1e10, "UI1", "0"},
        {nan, "I4", "0"},
        {1e30, "I8", "9223372036854775807"},
        {-1e30, "I8", "-9223372036854775808"},
        {1e30, "UI8", "18446744073709551615"},
        {4294967295.4, "UINT", "4294967295"},
        {0.1, "R8", "0.1"},
        {1e300, "R4", "3.4028235e+38"},
        {-1e300, "R4", "-3.4028235e+38"},
        {0.5, "BOOL", "true"},
        {0, "BOOL", "false"},
        {12.34567, "CY", "12.3457"},
        {-1e30, "CY", "-922337203685477.5808"},
        {0.1, "BSTR", "\"0.1\""},
        {-1500, "BSTR", "\"-1500\""},
        {46000.5, "DATE", "\"2025-12-09T12:00:00.000Z\""},
    };
    for (const auto& c : cases) {
        ScopedValue value;
        Occupy(&value.v);
        ASSERT_TRUE(octhost::VariantFromNumber(c.number, TypeOf(c.type), &value.v)) << c.type << " " << c.number;
        EXPECT_EQ(value.v.vt, TypeOf(c.type));
        EXPECT_EQ(octhost::VariantToJson(value.v), c.json) << c.type << " " << c.number;
    }
    ScopedValue value;
    // One number has no meaning as an array or as an empty value, so these types are the ones
    // refused here.
    EXPECT_FALSE(octhost::VariantFromNumber(1, TypeOf("R8[]"), &value.v));
    EXPECT_FALSE(octhost::VariantFromNumber(1, OCT_VT_EMPTY, &value.v));
}

// --- JSON of variants --------------------------------------------------------

TEST(HostValuesToJson, DoublesAreShortestAndReadBackExactly)
{
    // Picked for the ends of the range and for neighbours that short output could confuse, such as
    // 0.30000000000000004 beside 0.3. The sign of -0.0 is not checked, because the comparison
    // below treats it as equal to 0.
    const double values[] = {0.1, 1.0 / 3, 2.0 / 3, 123.456, 1e21, 1e-7, 5e-324, DBL_MAX, -DBL_MIN, 100, -0.0,
                             9007199254740993.0, 0.30000000000000004};
    for (double x : values) {
        OctVariant value{};
        value.vt = OCT_VT_R8;
        value.u.dblVal = x;
        const std::string text = octhost::VariantToJson(value);
        Json back;
        std::string error;
        ASSERT_TRUE(octhost::ParseJson(text, &back, &error)) << text << ": " << error;
        // Compared without a tolerance: the printed digits must lead back to the same double.
        EXPECT_EQ(back.get<double>(), x) << text;
        // 24 characters is the most that a shortest form needs. -DBL_MIN reaches it:
        // -2.2250738585072014e-308 is a sign, 17 digits, a point and five characters of exponent.
        EXPECT_LE(text.size(), 24u) << text;
    }
    OctVariant value{};
    value.vt = OCT_VT_R8;
    value.u.dblVal = 0.1;
    EXPECT_EQ(octhost::VariantToJson(value), "0.1");
    value.u.dblVal = 1.0 / 3;
    EXPECT_EQ(octhost::VariantToJson(value), "0.3333333333333333");
    // JSON has no notation for these numbers, so they are written as null. The cast keeps NaN and
    // infinity as they are, so R4 meets the same cases as R8.
    for (double x : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
        value.vt = OCT_VT_R8;
        value.u.dblVal = x;
        EXPECT_EQ(octhost::VariantToJson(value), "null");
        value.vt = OCT_VT_R4;
        value.u.fltVal = static_cast<float>(x);
        EXPECT_EQ(octhost::VariantToJson(value), "null");
        value.vt = OCT_VT_DATE;
        value.u.date = x;
        EXPECT_EQ(octhost::VariantToJson(value), "null");
    }
}

TEST(HostValuesToJson, OtherKindsOfValue)
{
    OctVariant empty{};
    EXPECT_EQ(octhost::VariantToJson(empty), "null");

    ScopedValue text;
    const char16_t units[] = {u'a', u'"', 0, u'\n', 0xE9};
    text.v.vt = OCT_VT_BSTR;
    // The length is passed because the third unit is zero; a call that looked for the end would
    // stop after two units.
    text.v.u.bstrVal = OctBstrAllocLen(units, 5);
    EXPECT_EQ(octhost::VariantToJson(text.v), "\"a\\\"\\u0000\\n\xC3\xA9\"");
    OctVariant nullText{};
    nullText.vt = OCT_VT_BSTR;
    // A null text pointer is written as an empty text and not as null, which is kept for variants
    // without a value.
    EXPECT_EQ(octhost::VariantToJson(nullText), "\"\"");

    // An array of variants: each element as its own kind.
    ScopedValue mixed;
    mixed.v.vt = static_cast<OctVarType>(OCT_VT_ARRAY | OCT_VT_VARIANT);
    // The elements are variants themselves. The first one is never assigned below and is still
    // expected to print as null, so a new array has to start out with empty elements.
    mixed.v.u.parray = OctArrayCreate(OCT_VT_VARIANT, 0, 3);
    ASSERT_NE(mixed.v.u.parray, nullptr);
    OctVariant* elements = static_cast<OctVariant*>(mixed.v.u.parray->data);
    elements[1].vt = OCT_VT_I4;
    elements[1].u.lVal = 5;
    elements[2].vt = OCT_VT_BSTR;
    // The element takes this text over. It is released only through the outer variant when the
    // scope ends.
    elements[2].u.bstrVal = OctBstrAlloc(u"x");
    EXPECT_EQ(octhost::VariantToJson(mixed.v), "[null,5,\"x\"]");

    OctVariant noArray{};
    noArray.vt = static_cast<OctVarType>(OCT_VT_ARRAY | OCT_VT_R8);
    // The type says array but the pointer is null, so the type alone must not be taken as proof
    // that there are elements to read.
    EXPECT_EQ(octhost::VariantToJson(noArray), "null");
    // A DATE outside what a FILETIME holds.
    OctVariant ancient{};
    ancient.vt = OCT_VT_DATE;
    ancient.u.date = -200000;
    EXPECT_EQ(octhost::VariantToJson(ancient), "null");
}

// --- comparing values --------------------------------------------------------

TEST(HostValuesSame, ComparesTypeAndContent)
{
    // The type is part of the value: 1 as I4 differs from 1 as I8, for arrays as well. Spelling is
    // not, since both texts are parsed first: "yes" equals "true", and the two forms of the same
    // date match. The UI8 pair differs only in the last digit and would be equal if compared as
    // doubles.
    const struct {
        const char* typeA;
        const char* textA;
        const char* typeB;
        const char* textB;
        bool same;
    } cases[] = {
        {"R8", "1.5", "R8", "1.5", true},
        {"R8", "1.5", "R8", "2", false},
        {"I4", "1", "I8", "1", false},
        {"I8", "-1", "I8", "-1", true},
        {"UI8", "18446744073709551615", "UI8", "18446744073709551614", false},
        {"BSTR", "ab", "BSTR", "ab", true},
        {"BSTR", "ab", "BSTR", "abc", false},
        {"BSTR", "", "BSTR", "", true},
        {"BOOL", "yes", "BOOL", "true", true},
        {"CY", "1.0001", "CY", "1.0002", false},
        {"DATE", "2026-01-01T00:00Z", "DATE", "2026-01-01T00:00:00.000Z", true},
        {"I4[]", "[1,2]", "I4[]", "[1, 2]", true},
        {"I4[]", "[1,2]", "I4[]", "[1,3]", false},
        {"I4[]", "[1,2]", "I4[]", "[1,2,3]", false},
        {"I4[]", "[]", "I4[]", "[]", true},
        {"BSTR[]", "[a,b]", "BSTR[]", "[a, b]", true},
        {"BSTR[]", "[a,b]", "BSTR[]", "[a,c]", false},
        {"I4[]", "[1]", "I8[]", "[1]", false},
    };
    for (const auto& c : cases) {
        ScopedValue a;
        ScopedValue b;
        std::string error;
        ASSERT_TRUE(octhost::ParseValueText(c.textA, TypeOf(c.typeA), &a.v, &error)) << error;
        ASSERT_TRUE(octhost::ParseValueText(c.textB, TypeOf(c.typeB), &b.v, &error)) << error;
        EXPECT_EQ(octhost::SameValue(a.v, b.v), c.same) << c.typeA << " " << c.textA << " vs " << c.typeB << " "
                                                        << c.textB;
        // Asked both ways round, so the answer cannot depend on the order, for example when one
        // text or array is the beginning of the other.
        EXPECT_EQ(octhost::SameValue(b.v, a.v), c.same);
    }
    ScopedValue nanA;
    ScopedValue nanB;
    ASSERT_TRUE(octhost::VariantFromNumber(std::nan(""), OCT_VT_R8, &nanA.v));
    ASSERT_TRUE(octhost::VariantFromNumber(std::nan(""), OCT_VT_R8, &nanB.v));
    // Under == a NaN differs even from itself; here two NaN values count as the same.
    EXPECT_TRUE(octhost::SameValue(nanA.v, nanB.v));
}

// --- timestamps --------------------------------------------------------------

OctFileTime TimeOf(const std::string& text)
{
    // Stays 0 if the parse fails without writing. The failure is reported here and the caller's
    // comparison still runs.
    OctFileTime time = 0;
    std::string error;
    EXPECT_TRUE(octhost::ParseTimestamp(text, &time, &error)) << text << ": " << error;
    return time;
}

TEST(HostValuesTime, TimestampsWithAZone)
{
    // The offset is subtracted to reach UTC and may change the date: 00:30 at +01:00 on 1 January
    // is 23:30 on 31 December. The output has three decimals and cuts the rest instead of
    // rounding, so .9999999 stays .999 and does not run over into the next day.
    const struct {
        const char* text;
        const char* iso;
    } cases[] = {
        {"2026-12-22T10:00:00.250Z", "2026-12-22T10:00:00.250Z"},
        {"2026-12-22 10:00:00.25z", "2026-12-22T10:00:00.250Z"},
        {"2026-12-22t10:00Z", "2026-12-22T10:00:00.000Z"},
        {"2026-12-22T12:30:00+02:30", "2026-12-22T10:00:00.000Z"},
        {"2026-12-22T05:00-05:00", "2026-12-22T10:00:00.000Z"},
        {"2027-01-01T00:30:00+01:00", "2026-12-31T23:30:00.000Z"},
        {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00.000Z"},
        {"2000-02-29T23:59:59.9999999Z", "2000-02-29T23:59:59.999Z"},
        {"1970-01-01T00:00:00Z", "1970-01-01T00:00:00.000Z"},
        {"1601-01-01T00:00:00.001Z", "1601-01-01T00:00:00.001Z"},
        {"9999-12-31T23:59:59.999Z", "9999-12-31T23:59:59.999Z"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(octhost::FileTimeToIso(TimeOf(c.text)), c.iso) << c.text;
    // 100-ns digits are kept in the FILETIME.
    EXPECT_EQ(TimeOf("2026-01-01T00:00:00.0000001Z") - TimeOf("2026-01-01T00:00:00Z"), 1u);
    // A FILETIME counts 100-ns steps from 1601. The Unix epoch comes 11644473600 seconds later,
    // which times 10^7 is this number.
    EXPECT_EQ(TimeOf("1970-01-01T00:00:00Z"), 116444736000000000ull);
    // Zero stands for no time and gives an empty text, not the first moment of 1601. That is why
    // the earliest row above starts a millisecond later.
    EXPECT_EQ(octhost::FileTimeToIso(0), "");
}

TEST(HostValuesTime, RefusesTextsAndDatesThatDoNotExist)
{
    // The range is checked after the zone is applied: midnight on 1601-01-01 at +01:00 is still
    // 1600 in UTC and is refused. 2100 is not a leap year, since it divides by 100 but not by 400.
    // In form, a fraction has one to seven digits and needs seconds before it, a zone needs a time
    // of day, and no outer spaces are trimmed.
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"2026-02-30", "is not a valid date"},
        {"2025-02-29T00:00Z", "is not a valid date"},
        {"2100-02-29", "is not a valid date"},
        {"2026-04-31", "is not a valid date"},
        {"2026-13-01", "is not a valid date"},
        {"2026-00-10", "is not a valid date"},
        {"2026-01-00", "is not a valid date"},
        {"2026-12-22T24:00Z", "is not a valid time of day"},
        {"2026-12-22T10:60Z", "is not a valid time of day"},
        {"2026-12-22T10:00:60Z", "is not a valid time of day"},
        {"1600-12-31T23:59:59Z", "out of range (years 1601 to 9999)"},
        {"1601-01-01T00:00:00+01:00", "out of range"},
        {"", "\"\" is not a timestamp"},
        {"26-12-22", "is not a timestamp"},
        {"2026-1-22", "is not a timestamp"},
        {"2026-12-22Z", "is not a timestamp"},
        {"2026-12-22T10", "is not a timestamp"},
        {"2026-12-22T10:00:00.Z", "is not a timestamp"},
        {"2026-12-22T10:00:00.12345678Z", "is not a timestamp"},
        {"2026-12-22T10:00.5Z", "is not a timestamp"},
        {"2026-12-22T10:00:00+2:00", "is not a timestamp"},
        {"2026-12-22T10:00:00+02:60", "is not a timestamp"},
        {"2026-12-22T10:00:00 Z", "is not a timestamp"},
        {"2026-12-22T10:00:00Zjunk", "is not a timestamp"},
        {" 2026-12-22", "is not a timestamp"},
    };
    for (const auto& c : cases) {
        // An arbitrary value that no row could produce, so the check at the end shows whether a
        // refused text wrote to it.
        OctFileTime time = 7;
        std::string error;
        EXPECT_FALSE(octhost::ParseTimestamp(c.text, &time, &error)) << c.text;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.text << ": " << error;
        EXPECT_EQ(time, 7u) << "untouched on failure";
    }
}

// Local times under a known time zone with daylight saving time.
class HostValuesLocalTime : public ::testing::Test {
protected:
    void SetUp() override
    {
        // In this notation the sign is reversed: CET-1 is one hour ahead of UTC. Summer time, two
        // hours ahead, runs from the last Sunday in March to the last Sunday in October at 03:00.
        m_zone.emplace("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
        // The C library keeps the zone it read earlier; without this call the new variable might
        // not take effect.
        tzset();
    }
    void TearDown() override
    {
        // The variable has to be given up before tzset runs, or the C library would read the
        // test's zone again and carry it into later tests.
        m_zone.reset();
        tzset();
    }

private:
    // Optional so that TearDown can end it at the right moment; a plain member would live until
    // the fixture is destroyed, after TearDown has already called tzset.
    std::optional<testsupport::ScopedEnvironment> m_zone;
};

TEST_F(HostValuesLocalTime, TimestampsWithoutAZoneAreLocal)
{
    // In January the offset is one hour, in July two. A date alone means local midnight, so
    // 2026-07-15 is 22:00 UTC on the day before. The October row is the morning the clocks go
    // back: 01:59:59 comes just before the hour that occurs twice, so it has one meaning and still
    // counts as summer time.
    const struct {
        const char* text;
        const char* iso;
    } cases[] = {
        {"2026-01-15T12:00", "2026-01-15T11:00:00.000Z"},
        {"2026-07-15T12:00:00.5", "2026-07-15T10:00:00.500Z"},
        {"2026-07-15", "2026-07-14T22:00:00.000Z"},
        {"2026-10-25T01:59:59", "2026-10-24T23:59:59.000Z"},
        {"2026-07-15T12:00Z", "2026-07-15T12:00:00.000Z"}, // a zone wins
    };
    for (const auto& c : cases)
        EXPECT_EQ(octhost::FileTimeToIso(TimeOf(c.text)), c.iso) << c.text;
}

TEST(HostValuesTime, NowIsTheSystemClock)
{
    // In 100 ns ticks against the precise system clock: std::time reads a
    // coarse clock that may lag a few milliseconds behind, so near a second's
    // end the precise "now" would be a second past a later std::time.
    using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;
    const auto ticksNow = [] {
        return std::chrono::duration_cast<Ticks>(std::chrono::system_clock::now().time_since_epoch()).count();
    };
    const int64_t before = ticksNow();
    // The number subtracted is the Unix epoch as a FILETIME, which puts this reading on the same
    // scale as the two around it.
    const int64_t now = static_cast<int64_t>(octhost::FileTimeNow() - 116444736000000000ull);
    const int64_t after = ticksNow();
    // Both limits are inclusive, because neighbouring readings may fall into the same tick.
    EXPECT_GE(now, before);
    EXPECT_LE(now, after);
}

TEST(HostValuesTime, OleDatesAreUtcDays)
{
    const struct {
        const char* iso;
        double date;
    } cases[] = {
        {"1899-12-30T00:00:00.000Z", 0},
        {"1899-12-30T12:00:00.000Z", 0.5},
        {"1900-01-01T00:00:00.000Z", 2},
        {"1899-12-29T06:00:00.000Z", -1.25}, // before day 0 the fraction still counts forward
        {"1899-12-29T18:00:00.000Z", -1.75},
        {"1601-01-02T00:00:00.000Z", -109204},
        {"2026-12-22T18:00:00.000Z", 46378.75},
    };
    for (const auto& c : cases) {
        // Exact comparison of doubles works here because the fractions used are quarters and
        // halves of a day, which binary holds exactly.
        EXPECT_EQ(octhost::OleDateFromFileTime(TimeOf(c.iso)), c.date) << c.iso;
        EXPECT_EQ(octhost::FileTimeToIso(octhost::FileTimeFromOleDate(c.date)), c.iso) << c.date;
    }
    // -0.5 and 0.5 name the same time.
    EXPECT_EQ(octhost::FileTimeFromOleDate(-0.5), octhost::FileTimeFromOleDate(0.5));
    // Numbers that no FILETIME can express give 0, the same value that prints as an empty text.
    EXPECT_EQ(octhost::FileTimeFromOleDate(std::nan("")), 0u);
    EXPECT_EQ(octhost::FileTimeFromOleDate(std::numeric_limits<double>::infinity()), 0u);
    EXPECT_EQ(octhost::FileTimeFromOleDate(-200000), 0u); // before 1601
}

TEST(HostValuesTime, DatesKeepEveryMillisecond)
{
    // The days lie on both sides of day 0, at the far end of the range and on the last day before
    // day 0, where the date is negative and its fraction still counts forward.
    for (const char* day : {"1650-06-01", "1899-12-29", "2026-12-22", "2999-12-31", "9999-12-31"}) {
        // Steps of 37 give 28 samples, and since 27 * 37 is 999 they include both the first and
        // the last millisecond of the second.
        for (int ms = 0; ms < 1000; ms += 37) {
            char iso[40];
            std::snprintf(iso, sizeof iso, "%sT23:59:59.%03dZ", day, ms);
            ScopedValue value;
            std::string error;
            ASSERT_TRUE(octhost::ParseValueText(iso, OCT_VT_DATE, &value.v, &error)) << error;
            EXPECT_EQ(octhost::VariantToJson(value.v), "\"" + std::string(iso) + "\"");
            // Compares whole 100-ns counts. Near the year 9999 neighbouring doubles lie about 40
            // microseconds apart, some 400 ticks, so the two sides can agree only if the
            // conversion back rounds to a coarser step.
            EXPECT_EQ(octhost::FileTimeFromOleDate(value.v.u.date), TimeOf(iso)) << iso;
        }
    }
}

// --- durations ---------------------------------------------------------------

TEST(HostValuesDuration, UnitsAndRange)
{
    // A number without a unit is in milliseconds. Units ignore case and may follow a space, and a
    // fraction is fine as long as the result is whole: 0.25m is 15000 ms. The upper limit is
    // included and is written here in three ways, 168 hours, 10080 minutes and 604800000 ms.
    const struct {
        const char* text;
        long long ms;
    } good[] = {
        {"250ms", 250}, {"1.5s", 1500}, {"2m", 120000}, {"1h", 3600000},     {"1000", 1000},
        {"5 s", 5000},  {"0.5S", 500},  {"1MS", 1},     {"0.001s", 1},       {"168h", 604800000},
        {"10080m", 604800000},          {"604800000", 604800000},           {"007s", 7000},
        {"1.250s", 1250}, {"0.25m", 15000},
    };
    for (const auto& c : good) {
        std::chrono::milliseconds duration{0};
        std::string error;
        ASSERT_TRUE(octhost::ParseDuration(c.text, &duration, &error)) << c.text << ": " << error;
        EXPECT_EQ(duration.count(), c.ms) << c.text;
    }
    // A well-formed duration gets a message of its own kind: a negative or zero one is out of
    // range, not unreadable. 168.0001h is 360 ms too long. The value with twenty digits must not
    // wrap round into the valid range. 1.0000000001h is 0.00036 ms more than an hour, and that
    // remainder is refused instead of being dropped. Exponents, which numbers allow, are not
    // accepted here.
    const struct {
        const char* text;
        const char* error;
    } bad[] = {
        {"0ms", "\"0ms\" is out of range (1 ms to 7 days)"},
        {"0", "out of range"},
        {"-5s", "out of range"},
        {"604800001", "out of range"},
        {"168.0001h", "out of range"},
        {"99999999999999999999s", "out of range"},
        {"1.25ms", "\"1.25ms\" is not a whole number of milliseconds"},
        {"0.0001s", "not a whole number of milliseconds"},
        {"1.0000000001h", "not a whole number of milliseconds"},
        {"abc", "\"abc\" is not a duration"},
        {"5x", "is not a duration"},
        {"5 sec", "is not a duration"},
        {"", "is not a duration"},
        {"1.s", "is not a duration"},
        {".5s", "is not a duration"},
        {"1e3", "is not a duration"},
        {"s", "is not a duration"},
    };
    for (const auto& c : bad) {
        std::chrono::milliseconds duration{42};
        std::string error;
        EXPECT_FALSE(octhost::ParseDuration(c.text, &duration, &error)) << c.text;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.text << ": " << error;
        EXPECT_EQ(duration.count(), 42) << "untouched on failure";
    }
}

} // namespace
