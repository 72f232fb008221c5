/*
 * Converts OctVariant values from and to text and JSON, sets them from a double, and converts
 * times between ISO texts, FILETIME ticks and OLE dates. Scalars read from JSON are first turned
 * into text, so JSON and plain text meet in ParseScalarText and obey the same rules. Array
 * elements are gathered in a VariantList, which owns them until PackArray moves them into one
 * array. ParseValueText, VariantFromJson and VariantFromNumber clear their target before they
 * start, so it must hold a valid variant on entry. The public functions that report an error text
 * accept null for it.
 */
#include "host/HostValues.h"

#include "host/HostText.h"

#include "host/HostJson.h"
#include "host/OctHost.h"
#include "platform/Calendar.h"

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <limits>
#include <vector>

namespace octhost {

namespace {

// --- type names --------------------------------------------------------------

struct TypeName {
    const char* name;
    OctVarType type;
};

// The canonical names, in the order messages list them.
const TypeName kCanonicalTypes[] = {
    {"I1", OCT_VT_I1},   {"I2", OCT_VT_I2},     {"I4", OCT_VT_I4},     {"I8", OCT_VT_I8},
    {"UI1", OCT_VT_UI1}, {"UI2", OCT_VT_UI2},   {"UI4", OCT_VT_UI4},   {"UI8", OCT_VT_UI8},
    {"INT", OCT_VT_INT}, {"UINT", OCT_VT_UINT}, {"R4", OCT_VT_R4},     {"R8", OCT_VT_R8},
    {"CY", OCT_VT_CY},   {"BOOL", OCT_VT_BOOL}, {"BSTR", OCT_VT_BSTR}, {"DATE", OCT_VT_DATE},
};

// Aliases. "int" and "uint" differ from "INT" and "UINT" only in letter
// case: the spelling written exactly wins, any other spelling of those two
// words names the canonical types.
const TypeName kAliasTypes[] = {
    {"int", OCT_VT_I4},      {"int64", OCT_VT_I8},     {"uint", OCT_VT_UI4},   {"uint64", OCT_VT_UI8},
    {"float", OCT_VT_R4},    {"double", OCT_VT_R8},    {"text", OCT_VT_BSTR},  {"string", OCT_VT_BSTR},
    {"bool", OCT_VT_BOOL},   {"boolean", OCT_VT_BOOL}, {"date", OCT_VT_DATE},
};

// Looks a name up in four passes, and the first hit wins. "int" misses the exact canonical pass
// and hits the exact alias, giving I4, while "Int" misses both exact passes and then matches
// "INT", giving INT. On a miss *type keeps its value.
bool FindScalarType(const std::string& name, OctVarType* type)
{
    auto search = [&name, type](const TypeName* first, const TypeName* last, bool exact) {
        for (const TypeName* entry = first; entry != last; ++entry) {
            if (exact ? name == entry->name : EqualsIgnoreCase(name, entry->name)) {
                *type = entry->type;
                return true;
            }
        }
        return false;
    };
    // Exact spellings first, then any letter case; canonical names before
    // aliases.
    return search(std::begin(kCanonicalTypes), std::end(kCanonicalTypes), true) ||
           search(std::begin(kAliasTypes), std::end(kAliasTypes), true) ||
           search(std::begin(kCanonicalTypes), std::end(kCanonicalTypes), false) ||
           search(std::begin(kAliasTypes), std::end(kAliasTypes), false);
}

// Gives the canonical name even for a type that was written as an alias, so messages for "int"
// speak of I4. Returns null for a type without a name; IsScalarValueType relies on that to turn
// such types down.
const char* ScalarTypeName(OctVarType type)
{
    for (const TypeName& entry : kCanonicalTypes)
        if (entry.type == type)
            return entry.name;
    // These two have names for messages only: IsScalarValueType excludes them, so no text can be
    // parsed as either.
    switch (type) {
    case OCT_VT_EMPTY: return "EMPTY";
    case OCT_VT_VARIANT: return "VARIANT";
    default: return nullptr;
    }
}

// --- integers ----------------------------------------------------------------

struct IntegerRange {
    OctVarType type;
    int64_t min;
    // Unsigned so that the table can hold the largest UI8, while min stays signed for the lowest
    // I8.
    uint64_t max;
};

// INT and UINT have the limits of I4 and UI4 but are types of their own, so they need their own
// rows. A type without a row counts as no integer in ParseScalarText and VariantFromNumber.
const IntegerRange kIntegerRanges[] = {
    {OCT_VT_I1, INT8_MIN, INT8_MAX},     {OCT_VT_UI1, 0, UINT8_MAX},
    {OCT_VT_I2, INT16_MIN, INT16_MAX},   {OCT_VT_UI2, 0, UINT16_MAX},
    {OCT_VT_I4, INT32_MIN, INT32_MAX},   {OCT_VT_UI4, 0, UINT32_MAX},
    {OCT_VT_INT, INT32_MIN, INT32_MAX},  {OCT_VT_UINT, 0, UINT32_MAX},
    {OCT_VT_I8, INT64_MIN, INT64_MAX},   {OCT_VT_UI8, 0, UINT64_MAX},
};

const IntegerRange* FindIntegerRange(OctVarType type)
{
    for (const IntegerRange& range : kIntegerRanges)
        if (range.type == type)
            return &range;
    return nullptr;
}

// Stores an integer already checked against the type's range.
void StoreInteger(OctVarType type, int64_t value, OctVariant* variant)
{
    variant->vt = type;
    switch (type) {
    case OCT_VT_I1: variant->u.cVal = static_cast<int8_t>(value); break;
    case OCT_VT_UI1: variant->u.bVal = static_cast<uint8_t>(value); break;
    case OCT_VT_I2: variant->u.iVal = static_cast<int16_t>(value); break;
    case OCT_VT_UI2: variant->u.uiVal = static_cast<uint16_t>(value); break;
    case OCT_VT_I4: variant->u.lVal = static_cast<int32_t>(value); break;
    case OCT_VT_UI4: variant->u.ulVal = static_cast<uint32_t>(value); break;
    case OCT_VT_INT: variant->u.intVal = static_cast<int32_t>(value); break;
    case OCT_VT_UINT: variant->u.uintVal = static_cast<uint32_t>(value); break;
    case OCT_VT_I8: variant->u.llVal = value; break;
    // UI8 has no case because int64_t cannot carry its upper half; ParseScalarText and
    // VariantFromNumber write ullVal themselves and return before they would get here.
    default: break;
    }
}

// The integer of an integer variant: signed types in *value, UI8 in
// *unsignedValue (with *isUnsigned set). False for other types.
bool ReadInteger(const OctVariant& variant, int64_t* value, uint64_t* unsignedValue, bool* isUnsigned)
{
    *isUnsigned = false;
    // The types narrower than 64 bits, unsigned ones too, widen into int64_t without loss, so only
    // UI8 needs the second output. On false, *value and *unsignedValue are left as they were.
    switch (variant.vt) {
    case OCT_VT_I1: *value = variant.u.cVal; return true;
    case OCT_VT_UI1: *value = variant.u.bVal; return true;
    case OCT_VT_I2: *value = variant.u.iVal; return true;
    case OCT_VT_UI2: *value = variant.u.uiVal; return true;
    case OCT_VT_I4: *value = variant.u.lVal; return true;
    case OCT_VT_UI4: *value = variant.u.ulVal; return true;
    case OCT_VT_INT: *value = variant.u.intVal; return true;
    case OCT_VT_UINT: *value = variant.u.uintVal; return true;
    case OCT_VT_I8: *value = variant.u.llVal; return true;
    case OCT_VT_UI8:
        *unsignedValue = variant.u.ullVal;
        *isUnsigned = true;
        return true;
    default: return false;
    }
}

// TooLarge stands apart from NotInteger so that a well-formed number past 64 bits is reported as
// out of range rather than as no number.
enum class IntegerText { Ok, NotInteger, TooLarge };

// An integer text: an optional sign, then decimal digits or "0x" and
// hexadecimal digits.
IntegerText ReadIntegerText(const std::string& text, bool* negative, uint64_t* magnitude)
{
    // Sign and size are returned apart, since a uint64_t magnitude with a flag covers both -2^63
    // and the largest UI8.
    size_t i = 0;
    *negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        *negative = text[i++] == '-';
    unsigned base = 10;
    // At least one character must follow the prefix. A bare "0x" stays decimal and fails at the x,
    // so it is no integer.
    if (text.size() - i > 2 && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    // Reached by an empty text and by a lone sign.
    if (i == text.size())
        return IntegerText::NotInteger;
    uint64_t result = 0;
    bool tooLarge = false;
    for (; i < text.size(); ++i) {
        const char c = LowerAscii(text[i]);
        unsigned digit = 0;
        if (IsDigit(c))
            digit = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else
            return IntegerText::NotInteger;
        // Tests before multiplying so that the arithmetic does not wrap. For base 10 and digit 5
        // the bound is (2^64 - 1 - 5) / 10 = 1844674407370955161, and a result up to that still
        // fits. Scanning goes on after an overflow because a later bad character must still make
        // the text NotInteger.
        if (result > (UINT64_MAX - digit) / base)
            tooLarge = true;
        else
            result = result * base + digit;
    }
    *magnitude = result;
    return tooLarge ? IntegerText::TooLarge : IntegerText::Ok;
}

// --- decimal numbers ---------------------------------------------------------

// A decimal number text ("1.5", "-2e3", "+7"; the grammar of JSON numbers
// with an optional "+" in front) as a parsed number; false when it is none.
bool ReadDecimal(const std::string& text, Json* number)
{
    std::string plain = text;
    if (!plain.empty() && plain[0] == '+') {
        // A digit must follow the plus, which keeps out "+-5"; without this check, removing the
        // plus would leave a valid "-5".
        if (plain.size() < 2 || !IsDigit(plain[1]))
            return false;
        plain.erase(0, 1);
    }
    // JSON allows blanks around a value, so the parser alone would accept "1 " or a trailing line
    // break.
    if (plain.empty() || plain.find_first_of(" \t\r\n") != std::string::npos)
        return false;
    Json parsed;
    std::string reason;
    if (!ParseJson(plain, &parsed, &reason)) {
        // A number beyond the doubles is one: the nearest double is infinity.
        if (reason.find("number overflow") == std::string::npos)
            return false;
        parsed = plain[0] == '-' ? -HUGE_VAL : HUGE_VAL;
    }
    // Words such as true and quoted strings are valid JSON too, but no numbers.
    if (!parsed.is_number())
        return false;
    *number = std::move(parsed);
    return true;
}

// A number text of the JSON grammar times 10^scale, rounded half away from
// zero to an integer, without going through a double. False when the result
// is beyond int64.
bool ScaleDecimal(const std::string& text, int scale, int64_t* result)
{
    size_t i = 0;
    // Expects a text that ReadDecimal has accepted, with a leading plus already removed, so there
    // is a first character to look at.
    const bool negative = text[0] == '-';
    if (negative)
        ++i;
    // Collects the digits without the point and counts in the exponent how far the point moved.
    // With scale 4, "1.5" gives digits "15" and exponent 3, thus 15000, and "12.34565" gives
    // "1234565" and exponent -1.
    std::string digits;
    long exponent = scale;
    for (; i < text.size() && IsDigit(text[i]); ++i)
        digits.push_back(text[i]);
    if (i < text.size() && text[i] == '.') {
        for (++i; i < text.size() && IsDigit(text[i]); ++i) {
            digits.push_back(text[i]);
            --exponent;
        }
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool negativeExponent = false;
        if (text[i] == '+' || text[i] == '-')
            negativeExponent = text[i++] == '-';
        long written = 0;
        for (; i < text.size() && IsDigit(text[i]); ++i)
            written = std::min(written * 10 + (text[i] - '0'), 1000000000L);
        exponent += negativeExponent ? -written : written;
    }
    // For an all-zero text the search gives npos, the smaller value is the size, and the string
    // becomes empty, which leaves the result at 0 whatever the exponent. Without this, "0e30"
    // would fail the exponent test below.
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
    // value = digits * 10^exponent
    uint64_t magnitude = 0;
    // Appends one digit to magnitude, or returns false and leaves it alone when the result would
    // pass 64 bits.
    auto append = [&magnitude](char digit) {
        const unsigned d = static_cast<unsigned>(digit - '0');
        if (magnitude > (UINT64_MAX - d) / 10)
            return false;
        magnitude = magnitude * 10 + d;
        return true;
    };
    if (!digits.empty()) {
        if (exponent >= 0) {
            // The first digit is not zero here, so anything times 10^21 is beyond 64 bits. The
            // early exit also bounds the loop that appends zeros.
            if (exponent > 20)
                return false;
            for (char digit : digits)
                if (!append(digit))
                    return false;
            for (long k = 0; k < exponent; ++k)
                if (!append('0'))
                    return false;
        } else {
            // The digits behind the last place of the result fall away, and the first of them
            // decides the rounding. For "12.34565" with scale 4, dropped is 1 and kept is 6:
            // 123456 is followed by a 5 and becomes 123457.
            const size_t dropped = static_cast<size_t>(-exponent);
            const size_t kept = dropped >= digits.size() ? 0 : digits.size() - dropped;
            for (size_t k = 0; k < kept; ++k)
                if (!append(digits[k]))
                    return false;
            // With dropped equal to the digit count nothing is kept, but the first digit still
            // rounds: "0.00005" with scale 4 becomes 1. With more dropped than there are digits,
            // the value is below a tenth of a unit and rounds to 0.
            const char rounding = dropped > digits.size() ? '0' : digits[kept];
            if (rounding >= '5') {
                if (magnitude == UINT64_MAX)
                    return false;
                ++magnitude;
            }
        }
    }
    // The negative side reaches one further, to 2^63. That magnitude has no positive int64_t, so
    // it maps straight to INT64_MIN instead of being negated.
    const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    if (magnitude > limit)
        return false;
    if (!negative)
        *result = static_cast<int64_t>(magnitude);
    else
        *result = magnitude == limit ? INT64_MIN : -static_cast<int64_t>(magnitude);
    return true;
}

} // namespace

// The shortest decimal text that reads back as the same number.
std::string FormatDouble(double number)
{
    char buffer[64];
    const std::to_chars_result result = std::to_chars(buffer, buffer + sizeof buffer, number);
    return std::string(buffer, result.ptr);
}

// Works on the float itself: 0.1f gives "0.1", whereas widening it to double first would spell out
// 0.10000000149011612.
std::string FormatFloat(float number)
{
    char buffer[64];
    const std::to_chars_result result = std::to_chars(buffer, buffer + sizeof buffer, number);
    return std::string(buffer, result.ptr);
}

// A currency value (scaled by 10 000) as a decimal number: "12.5", "-0.0001".
std::string FormatCurrency(int64_t scaled)
{
    const bool negative = scaled < 0;
    // Negates in unsigned arithmetic, since INT64_MIN has no positive int64_t; for it the result
    // is 2^63.
    const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(scaled) : static_cast<uint64_t>(scaled);
    std::string text = (negative ? "-" : "") + std::to_string(magnitude / 10000);
    uint64_t fraction = magnitude % 10000;
    if (fraction != 0) {
        char digits[8];
        // Four digits with leading zeros keep the place value: a fraction of 5 must read .0005.
        // Trailing zeros go afterwards, so 125000 is split into "12" and "5000" and ends as
        // "12.5".
        std::snprintf(digits, sizeof digits, "%04u", static_cast<unsigned>(fraction));
        std::string tail = digits;
        // The fraction is not zero, so a digit other than 0 is found and the tail cannot become
        // empty.
        tail.erase(tail.find_last_not_of('0') + 1);
        text += "." + tail;
    }
    return text;
}

namespace {

// --- texts -------------------------------------------------------------------

// A BSTR as UTF-8, NUL units included.
std::string BstrToUtf8(const char16_t* bstr)
{
    std::string out;
    const uint32_t length = OctBstrLen(bstr);
    uint32_t start = 0;
    // Runs one step past the last unit so that the piece after the last NUL is written too. The
    // units "a", NUL, "b" give "a", then a NUL byte, then "b".
    for (uint32_t i = 0; i <= length; ++i) {
        if (i < length && bstr[i] != 0)
            continue;
        out += ToUtf8(std::u16string(bstr + start, bstr + i));
        if (i < length)
            out.push_back('\0');
        start = i + 1;
    }
    return out;
}

// Stores the text as it stands, without trimming. *value is written last, so a failure leaves it
// untouched; on success it owns the new BSTR.
bool StoreText(const std::string& text, OctVariant* value, std::string* error)
{
    if (FindInvalidUtf8(text) != std::string::npos) {
        *error = "the text is not valid UTF-8";
        return false;
    }
    const std::u16string units = FromUtf8(text);
    const OctBstr bstr = OctBstrAllocLen(units.data(), static_cast<uint32_t>(units.size()));
    if (!bstr) {
        *error = "out of memory";
        return false;
    }
    value->vt = OCT_VT_BSTR;
    value->u.bstrVal = bstr;
    return true;
}

// --- arrays ------------------------------------------------------------------

// Variants cleared when the list goes.
struct VariantList {
    std::vector<OctVariant> items;
    VariantList() = default;
    // Copying is deleted because two lists holding the same items would clear what they own twice.
    VariantList(const VariantList&) = delete;
    VariantList& operator=(const VariantList&) = delete;
    ~VariantList()
    {
        for (OctVariant& item : items)
            OctVariantClear(&item);
    }
};

// Moves scalars of `elementType` into a new array variant; the list is left
// with empty variants.
bool PackArray(OctVarType elementType, VariantList* elements, OctVariant* value, std::string* error)
{
    const size_t count = elements->items.size();
    // The count is passed on as 32 bits, so a larger one must stop here instead of being cut
    // short.
    if (count > UINT32_MAX) {
        *error = "the array has too many elements";
        return false;
    }
    // Until this succeeds the list still owns its elements, and a failure leaves them to its
    // destructor.
    OctSafeArray* array = OctArrayCreate(elementType, 0, static_cast<uint32_t>(count));
    if (!array) {
        *error = "out of memory";
        return false;
    }
    for (size_t i = 0; i < count; ++i) {
        // Copies the raw payload, so a BSTR moves as a pointer and is not duplicated. The vt of
        // the items is not looked at here, so they must already be of elementType.
        std::memcpy(static_cast<unsigned char*>(array->data) + i * array->elementSize, &elements->items[i].u,
                    array->elementSize);
        elements->items[i] = OctVariant{}; // the array owns what the element held
    }
    value->vt = static_cast<OctVarType>(OCT_VT_ARRAY | elementType);
    value->u.parray = array;
    return true;
}

// Element `index` of a well-formed array as a variant that does not own
// what it points at (never to be cleared).
OctVariant ElementView(const OctSafeArray& array, uint32_t index)
{
    OctVariant view{};
    const unsigned char* element = static_cast<const unsigned char*>(array.data) + size_t{index} * array.elementSize;
    // An array of VARIANT stores whole variants with a tag each; other arrays store bare payloads,
    // and the tag comes from the array.
    if (array.vt == OCT_VT_VARIANT) {
        std::memcpy(&view, element, sizeof view);
    } else {
        view.vt = array.vt;
        std::memcpy(&view.u, element, array.elementSize);
    }
    return view;
}

// Declared ahead because ParseArrayText parses its elements with it.
bool ParseScalarText(const std::string& text, OctVarType type, OctVariant* value, std::string* error);

// "[e1, e2, ...]" as an array of `elementType`.
bool ParseArrayText(const std::string& text, OctVarType elementType, OctVariant* value, std::string* error)
{
    // elementType must have a name, since a null pointer cannot become a string. ParseValueText
    // makes sure of it through IsArrayValueType.
    const std::string arrayName = std::string(ScalarTypeName(elementType)) + "[]";
    const std::string trimmed = Trim(text);
    if (trimmed.size() < 2 || trimmed.front() != '[' || trimmed.back() != ']') {
        *error = Quoted(text) + " is not an array for " + arrayName + " (expected [e1, e2, ...])";
        return false;
    }
    const std::string inner = trimmed.substr(1, trimmed.size() - 2);
    VariantList elements;
    // Blanks alone between the brackets make an empty array, not one empty element.
    if (!Trim(inner).empty()) {
        size_t pos = 0;
        // number counts from 1 and serves the messages. The round after a final comma finds
        // nothing left and reports an empty element, so "[1,]" is rejected at element 2.
        for (size_t number = 1;; ++number) {
            const std::string where = "element " + std::to_string(number) + ": ";
            while (pos < inner.size() && (inner[pos] == ' ' || inner[pos] == '\t'))
                ++pos;
            std::string elementText;
            size_t next = std::string::npos; // the comma after the element
            // Quotes let an element hold commas or be empty. They are not limited to texts: "5" in
            // quotes is also a valid I4.
            if (pos < inner.size() && inner[pos] == '"') {
                size_t end = pos + 1;
                // A backslash skips the character after it, so an escaped quote does not end the
                // text. The skip can step past the end, which the check below reports as a missing
                // closing quote.
                while (end < inner.size() && inner[end] != '"')
                    end += inner[end] == '\\' ? 2 : 1;
                if (end >= inner.size()) {
                    *error = where + "the text in double quotes has no closing quote";
                    return false;
                }
                Json quoted;
                std::string reason;
                if (!ParseJson(inner.substr(pos, end + 1 - pos), &quoted, &reason)) {
                    *error = where + reason;
                    return false;
                }
                elementText = quoted.get<std::string>();
                pos = end + 1;
                while (pos < inner.size() && (inner[pos] == ' ' || inner[pos] == '\t'))
                    ++pos;
                if (pos < inner.size() && inner[pos] != ',') {
                    *error = where + "text after the closing quote (elements are separated by commas)";
                    return false;
                }
                next = pos < inner.size() ? pos : std::string::npos;
            } else {
                // Without quotes the element ends at the next comma wherever it stands.
                next = inner.find(',', pos);
                elementText = Trim(inner.substr(pos, next == std::string::npos ? std::string::npos : next - pos));
                if (elementText.empty()) {
                    *error = where + "empty (write \"\" for an empty text)";
                    return false;
                }
            }
            OctVariant element{};
            std::string reason;
            // On failure the list's destructor clears the elements gathered so far. element itself
            // holds nothing then, as ParseScalarText writes its result only on success.
            if (!ParseScalarText(elementText, elementType, &element, &reason)) {
                *error = where + reason;
                return false;
            }
            elements.items.push_back(element);
            if (next == std::string::npos)
                break;
            pos = next + 1;
        }
    }
    return PackArray(elementType, &elements, value, error);
}

// Parses one scalar and writes *value only on success. *value must own nothing on entry, as it is
// overwritten without being cleared. A BSTR takes the text before trimming; the other types ignore
// surrounding blanks.
bool ParseScalarText(const std::string& text, OctVarType type, OctVariant* value, std::string* error)
{
    const char* typeName = ScalarTypeName(type);
    if (type == OCT_VT_BSTR)
        return StoreText(text, value, error);
    const std::string trimmed = Trim(text);
    if (const IntegerRange* range = FindIntegerRange(type)) {
        bool negative = false;
        uint64_t magnitude = 0;
        const IntegerText read = ReadIntegerText(trimmed, &negative, &magnitude);
        if (read == IntegerText::NotInteger) {
            // The second attempt only picks the message: "1.5" is a number but no integer, "abc"
            // is neither.
            Json number;
            const bool decimal = ReadDecimal(trimmed, &number);
            *error = Quoted(trimmed) + (decimal ? " is not an integer for " : " is not a number for ") + typeName;
            return false;
        }
        // The size of the lowest value, computed without negating min itself, which would overflow
        // for INT64_MIN. For I1 it is -(-128 + 1) + 1 = 128. Unsigned types get 0, so "-0" passes
        // and "-1" does not.
        const uint64_t negativeLimit = range->min < 0 ? static_cast<uint64_t>(-(range->min + 1)) + 1 : 0;
        const bool fits = read == IntegerText::Ok && (negative ? magnitude <= negativeLimit : magnitude <= range->max);
        if (!fits) {
            *error = trimmed + " is out of range for " + typeName + " (" + std::to_string(range->min) + " to " +
                     std::to_string(range->max) + ")";
            return false;
        }
        // Handled before the signed path, because values from 2^63 up would lose their top bit
        // there.
        if (type == OCT_VT_UI8) {
            value->vt = OCT_VT_UI8;
            value->u.ullVal = negative ? 0 : magnitude;
            return true;
        }
        // The mask matters only for -2^63, the one magnitude that can get here with the top bit
        // set; the next step then puts INT64_MIN in place of the masked value.
        int64_t signedValue = static_cast<int64_t>(magnitude & INT64_MAX);
        if (negative) // -2^63 has no positive counterpart in int64
            signedValue = magnitude > uint64_t{INT64_MAX} ? INT64_MIN : -signedValue;
        StoreInteger(type, signedValue, value);
        return true;
    }
    switch (type) {
    case OCT_VT_R4:
    case OCT_VT_R8:
    case OCT_VT_CY: {
        Json number;
        if (!ReadDecimal(trimmed, &number)) {
            *error = Quoted(trimmed) + " is not a number for " + typeName;
            return false;
        }
        const double x = number.get<double>();
        bool fits = std::isfinite(x);
        // Tested before narrowing, because converting a double beyond the float range is
        // undefined.
        if (type == OCT_VT_R4)
            fits = fits && std::fabs(x) <= FLT_MAX;
        int64_t scaled = 0;
        // CY is computed from the text, since a double cannot hold all 19 digits of the range, and
        // this verdict replaces the one on x. The plus goes first because ScaleDecimal does not
        // know it.
        if (type == OCT_VT_CY)
            fits = ScaleDecimal(trimmed[0] == '+' ? trimmed.substr(1) : trimmed, 4, &scaled);
        if (!fits) {
            *error = trimmed + " is out of range for " + typeName;
            return false;
        }
        value->vt = type;
        if (type == OCT_VT_R4)
            value->u.fltVal = static_cast<float>(x);
        else if (type == OCT_VT_R8)
            value->u.dblVal = x;
        else
            value->u.cyVal = scaled;
        return true;
    }
    case OCT_VT_BOOL: {
        static const char* const kTrue[] = {"true", "1", "on", "yes"};
        static const char* const kFalse[] = {"false", "0", "off", "no"};
        const std::string word = Lower(trimmed);
        // The two tables run in step, and the bound of 4 has to match the length of both.
        for (int i = 0; i < 4; ++i) {
            if (word == kTrue[i] || word == kFalse[i]) {
                value->vt = OCT_VT_BOOL;
                value->u.boolVal = word == kTrue[i] ? OCT_VARIANT_TRUE : OCT_VARIANT_FALSE;
                return true;
            }
        }
        *error = Quoted(trimmed) + " is not a BOOL (true, false, 1, 0, on, off, yes, no)";
        return false;
    }
    // A timestamp without a zone is read as local time, so the date stored for it depends on the
    // time zone of the machine.
    case OCT_VT_DATE: {
        OctFileTime time = 0;
        if (!ParseTimestamp(trimmed, &time, error))
            return false;
        value->vt = OCT_VT_DATE;
        value->u.date = OleDateFromFileTime(time);
        return true;
    }
    default:
        *error = "values of type " + ValueTypeName(type) + " are not supported";
        return false;
    }
}

// A JSON value that is no array as a scalar of `type`.
bool ScalarFromJson(const Json& json, OctVarType type, OctVariant* value, std::string* error)
{
    // null does not turn into a default such as 0 or an empty text; it is an error whatever the
    // type.
    if (json.is_null()) {
        *error = "null is not a value for " + ValueTypeName(type);
        return false;
    }
    // The words true and false suit BOOL and BSTR; a number type rejects them with its usual
    // message.
    if (json.is_boolean())
        return ParseScalarText(json.get<bool>() ? "true" : "false", type, value, error);
    // Numbers take the text route too, so they meet the same range checks as typed text.
    if (json.is_number())
        return ParseScalarText(JsonNumberText(json), type, value, error);
    if (json.is_string())
        return ParseScalarText(json.get<std::string>(), type, value, error);
    *error = std::string(json.is_array() ? "a JSON array" : "a JSON object") + " is not a value for " +
             ValueTypeName(type);
    return false;
}

bool IsScalarValueType(OctVarType type)
{
    return type != OCT_VT_EMPTY && type != OCT_VT_VARIANT && ScalarTypeName(type) != nullptr;
}

bool IsArrayValueType(OctVarType type)
{
    // The element must itself be a scalar value type, so an array of VARIANT can be written by
    // VariantToJson but not parsed.
    return (type & OCT_VT_ARRAY) != 0 && IsScalarValueType(static_cast<OctVarType>(type & ~OCT_VT_ARRAY));
}

// Writes one scalar as JSON text. What JSON cannot express becomes null: infinities, NaN, dates
// that cannot be converted, and types without a case, EMPTY among them.
std::string ScalarToJson(const OctVariant& value)
{
    int64_t integer = 0;
    uint64_t unsignedInteger = 0;
    bool isUnsigned = false;
    // UI8 has its own output, since values from 2^63 up would print as negative from an int64_t.
    if (ReadInteger(value, &integer, &unsignedInteger, &isUnsigned))
        return isUnsigned ? std::to_string(unsignedInteger) : std::to_string(integer);
    switch (value.vt) {
    case OCT_VT_R4:
        return std::isfinite(value.u.fltVal) ? FormatFloat(value.u.fltVal) : "null";
    case OCT_VT_R8:
        return std::isfinite(value.u.dblVal) ? FormatDouble(value.u.dblVal) : "null";
    case OCT_VT_CY:
        return FormatCurrency(value.u.cyVal);
    case OCT_VT_BOOL:
        return value.u.boolVal ? "true" : "false";
    case OCT_VT_BSTR:
        return JsonQuote(BstrToUtf8(value.u.bstrVal));
    case OCT_VT_DATE: {
        const std::string text = FileTimeToIso(FileTimeFromOleDate(value.u.date));
        // The text is empty when FileTimeFromOleDate gave 0 for a date that no FILETIME can hold.
        return text.empty() ? "null" : JsonQuote(text);
    }
    default:
        return "null";
    }
}

// NaN differs from itself under ==, which would make a NaN value look different from its own copy.
bool SameDouble(double a, double b)
{
    return a == b || (std::isnan(a) && std::isnan(b));
}

// Both must have the same vt, as SameValue makes sure, because a.vt alone picks the member to
// compare.
bool SameScalar(const OctVariant& a, const OctVariant& b)
{
    int64_t x = 0;
    int64_t y = 0;
    uint64_t ux = 0;
    uint64_t uy = 0;
    bool unsignedX = false;
    bool unsignedY = false;
    if (ReadInteger(a, &x, &ux, &unsignedX) && ReadInteger(b, &y, &uy, &unsignedY))
        return unsignedX ? ux == uy : x == y;
    switch (a.vt) {
    case OCT_VT_EMPTY: return true;
    case OCT_VT_R4: return SameDouble(a.u.fltVal, b.u.fltVal);
    case OCT_VT_R8: return SameDouble(a.u.dblVal, b.u.dblVal);
    case OCT_VT_DATE: return SameDouble(a.u.date, b.u.date);
    case OCT_VT_CY: return a.u.cyVal == b.u.cyVal;
    // A BOOL counts as true when it is not zero, so 1 and -1 are the same.
    case OCT_VT_BOOL: return (a.u.boolVal != 0) == (b.u.boolVal != 0);
    case OCT_VT_BSTR: {
        const uint32_t length = OctBstrLen(a.u.bstrVal);
        // Two empty texts are equal without memcmp, whose pointers must not be null even for size
        // 0.
        return length == OctBstrLen(b.u.bstrVal) &&
               (length == 0 || std::memcmp(a.u.bstrVal, b.u.bstrVal, size_t{length} * sizeof(char16_t)) == 0);
    }
    default: return std::memcmp(&a.u, &b.u, sizeof a.u) == 0;
    }
}

// --- calendar ----------------------------------------------------------------

constexpr int64_t kTicksPerMillisecond = 10000;
// A tick is 100 ns, so a second has 10 million of them.
constexpr int64_t kTicksPerSecond = 10000000;
constexpr int64_t kTicksPerDay = 86400 * kTicksPerSecond;
constexpr int64_t kMillisecondsPerDay = 86400000;
// FILETIME of 1970-01-01 00:00 UTC and of 1899-12-30 00:00 UTC (OLE date 0).
constexpr int64_t kUnixEpochTicks = 116444736000000000;
// This is 109205 days after 1601-01-01, so OLE day -109205 is the first one a FILETIME can hold.
constexpr int64_t kOleEpochTicks = 94353120000000000;
// Days from 1601-01-01 to 1970-01-01.
constexpr int64_t kDaysFrom1601To1970 = 134774;

using octshared::CivilFromDays;
using octshared::DaysFromCivil;
using octshared::DaysInMonth;

} // namespace

// --- public: types -----------------------------------------------------------

bool ParseValueType(const std::string& name, OctVarType* type, std::string* error)
{
    std::string scalar = name;
    bool array = false;
    // A bare "[]" is too short for this and is reported as unknown. One pair is removed, so
    // "I4[][]" is unknown as well.
    if (scalar.size() > 2 && scalar.compare(scalar.size() - 2, 2, "[]") == 0) {
        scalar.resize(scalar.size() - 2);
        array = true;
    }
    OctVarType found = OCT_VT_EMPTY;
    if (!FindScalarType(scalar, &found)) {
        // error and type may both be null, for a caller that only asks whether the name is valid.
        if (error) {
            std::string names;
            for (const TypeName& entry : kCanonicalTypes)
                names += std::string(names.empty() ? "" : ", ") + entry.name;
            *error = "unknown type " + Quoted(name) + " (" + names + ", or one of them with [] for an array)";
        }
        return false;
    }
    if (type)
        *type = array ? static_cast<OctVarType>(OCT_VT_ARRAY | found) : found;
    return true;
}

std::string ValueTypeName(OctVarType type)
{
    const bool array = (type & OCT_VT_ARRAY) != 0;
    const OctVarType scalar = static_cast<OctVarType>(type & ~OCT_VT_ARRAY);
    const char* name = ScalarTypeName(scalar);
    // Falls back to the number, so that a message can still tell which type it was.
    std::string text = name ? name : "type " + std::to_string(scalar);
    return array ? text + "[]" : text;
}

// --- public: values ----------------------------------------------------------

bool ParseValueText(const std::string& text, OctVarType type, OctVariant* value, std::string* error)
{
    std::string ignored;
    std::string& reason = error ? *error : ignored;
    // The old content goes even if parsing then fails, so a failed call leaves a cleared variant.
    // The new value is built in result and handed over at the end.
    OctVariantClear(value);
    OctVariant result{};
    bool ok = false;
    if (IsArrayValueType(type))
        ok = ParseArrayText(text, static_cast<OctVarType>(type & ~OCT_VT_ARRAY), &result, &reason);
    else if (IsScalarValueType(type))
        ok = ParseScalarText(text, type, &result, &reason);
    else
        reason = "values of type " + ValueTypeName(type) + " are not supported";
    if (ok)
        *value = result;
    return ok;
}

bool VariantFromJson(const Json& json, OctVarType type, OctVariant* value, std::string* error)
{
    std::string ignored;
    std::string& reason = error ? *error : ignored;
    OctVariantClear(value);
    if (!IsArrayValueType(type)) {
        if (!IsScalarValueType(type)) {
            reason = "values of type " + ValueTypeName(type) + " are not supported";
            return false;
        }
        OctVariant result{};
        if (!ScalarFromJson(json, type, &result, &reason))
            return false;
        *value = result;
        return true;
    }
    // A string may stand for an array and must then use the bracket form, such as "[1, 2]".
    if (json.is_string())
        return ParseValueText(json.get<std::string>(), type, value, &reason);
    if (!json.is_array()) {
        reason = "expected a JSON array for " + ValueTypeName(type);
        return false;
    }
    const OctVarType elementType = static_cast<OctVarType>(type & ~OCT_VT_ARRAY);
    // Holds the elements until all have parsed. One bad element makes the whole conversion fail,
    // and the list clears the others.
    VariantList elements;
    size_t number = 0;
    for (const Json& item : json) {
        ++number;
        OctVariant element{};
        std::string why;
        if (!ScalarFromJson(item, elementType, &element, &why)) {
            reason = "element " + std::to_string(number) + ": " + why;
            return false;
        }
        elements.items.push_back(element);
    }
    OctVariant result{};
    if (!PackArray(elementType, &elements, &result, &reason))
        return false;
    *value = result;
    return true;
}

// Unlike parsing, this clamps to the range of the type instead of failing: 300 gives 127 for I1
// and 255 for UI1. It returns false for types without a case, arrays among them, and when the text
// of a BSTR cannot be stored; the variant then stays cleared.
bool VariantFromNumber(double number, OctVarType type, OctVariant* value)
{
    OctVariantClear(value);
    if (const IntegerRange* range = FindIntegerRange(type)) {
        // NaN has no nearest integer and becomes 0. Halves round away from zero: 2.5 gives 3 and
        // -2.5 gives -3.
        const double rounded = std::isnan(number) ? 0.0 : std::round(number);
        // 2^63 and 2^64 as doubles: every double at or above them is beyond
        // int64 / uint64.
        const double twoTo63 = 9223372036854775808.0;
        if (type == OCT_VT_UI8) {
            value->vt = OCT_VT_UI8;
            value->u.ullVal = rounded <= 0 ? 0
                              : rounded >= 2 * twoTo63 ? UINT64_MAX
                                                       : static_cast<uint64_t>(rounded);
            return true;
        }
        int64_t integer = 0;
        // Tests the limits before the cast, because casting a double outside int64_t is undefined.
        // For I8, max turns into 2^63 as a double, and numbers at or above it get INT64_MAX.
        if (rounded <= static_cast<double>(range->min))
            integer = range->min;
        else if (rounded >= twoTo63 || rounded >= static_cast<double>(range->max))
            integer = static_cast<int64_t>(range->max);
        else
            integer = static_cast<int64_t>(rounded);
        StoreInteger(type, integer, value);
        return true;
    }
    switch (type) {
    case OCT_VT_R4:
        value->vt = OCT_VT_R4;
        // Finite numbers beyond the float range stop at FLT_MAX, so 1e300 does not turn into
        // infinity; infinities and NaN are passed on.
        value->u.fltVal = std::isfinite(number) ? static_cast<float>(std::fmax(-FLT_MAX, std::fmin(FLT_MAX, number)))
                                                : static_cast<float>(number);
        return true;
    case OCT_VT_R8:
        value->vt = OCT_VT_R8;
        value->u.dblVal = number;
        return true;
    case OCT_VT_DATE:
        value->vt = OCT_VT_DATE;
        value->u.date = number;
        return true;
    case OCT_VT_BOOL:
        value->vt = OCT_VT_BOOL;
        value->u.boolVal = number != 0 ? OCT_VARIANT_TRUE : OCT_VARIANT_FALSE;
        return true;
    case OCT_VT_CY: {
        // Amounts have only the precision of a double here, unlike on the exact text route of
        // ParseScalarText. NaN gives 0, and results past the int64_t limits are clamped.
        const double scaled = std::isnan(number) ? 0.0 : std::round(number * 10000.0);
        value->vt = OCT_VT_CY;
        value->u.cyVal = scaled <= -9223372036854775808.0 ? INT64_MIN
                         : scaled >= 9223372036854775808.0 ? INT64_MAX
                                                           : static_cast<int64_t>(scaled);
        return true;
    }
    case OCT_VT_BSTR: {
        std::string ignored;
        return StoreText(FormatDouble(number), value, &ignored);
    }
    default:
        return false;
    }
}

std::string VariantToJson(const OctVariant& value)
{
    if ((value.vt & OCT_VT_ARRAY) == 0)
        return ScalarToJson(value);
    const OctSafeArray* array = value.u.parray;
    // The elements of a null or malformed array, or of one whose element type contradicts the
    // variant's, are not read; the result is null.
    if (!array || !OctArrayIsWellFormed(array) || array->vt != (value.vt & ~OCT_VT_ARRAY))
        return "null";
    std::string text = "[";
    for (uint32_t i = 0; i < array->elementCount; ++i) {
        if (i)
            text += ",";
        // Going through VariantToJson again lets an array of VARIANT contain further arrays.
        text += VariantToJson(ElementView(*array, i));
    }
    return text + "]";
}

bool SameValue(const OctVariant& a, const OctVariant& b)
{
    // Types are compared strictly: 5 as I4 and 5 as I8 differ.
    if (a.vt != b.vt)
        return false;
    if ((a.vt & OCT_VT_ARRAY) == 0)
        return SameScalar(a, b);
    const OctSafeArray* x = a.u.parray;
    const OctSafeArray* y = b.u.parray;
    // Elements are read only when both arrays are well formed. Otherwise two variants are the same
    // only if they point at the same array, or both at none.
    if (!x || !y || !OctArrayIsWellFormed(x) || !OctArrayIsWellFormed(y))
        return x == y;
    if (x->vt != y->vt || x->elementCount != y->elementCount)
        return false;
    for (uint32_t i = 0; i < x->elementCount; ++i)
        if (!SameValue(ElementView(*x, i), ElementView(*y, i)))
            return false;
    return true;
}

// --- public: times -----------------------------------------------------------

OctFileTime FileTimeNow()
{
    const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    const int64_t nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch).count();
    // system_clock counts from 1970, FILETIME from 1601 in steps of 100 ns; hence the offset and
    // the division.
    return static_cast<OctFileTime>(kUnixEpochTicks + nanoseconds / 100);
}

bool ParseTimestamp(const std::string& text, OctFileTime* time, std::string* error)
{
    std::string ignored;
    std::string& reason = error ? *error : ignored;
    const std::string notATimestamp =
        Quoted(text) + " is not a timestamp (YYYY-MM-DD, YYYY-MM-DDTHH:MM or YYYY-MM-DDTHH:MM:SS[.fff], "
                       "optionally followed by Z or +HH:MM)";
    size_t pos = 0;
    // Reads exactly that many digits and moves pos only on success. pos stays within the text, so
    // the subtraction cannot wrap.
    auto number = [&](size_t digits, int* out) {
        if (text.size() - pos < digits)
            return false;
        int result = 0;
        for (size_t i = 0; i < digits; ++i) {
            if (!IsDigit(text[pos + i]))
                return false;
            result = result * 10 + (text[pos + i] - '0');
        }
        pos += digits;
        *out = result;
        return true;
    };
    // Accepts either letter case, so c must be given in lower case. It moves pos only on a match.
    auto literal = [&](char c) {
        if (pos < text.size() && LowerAscii(text[pos]) == c) {
            ++pos;
            return true;
        }
        return false;
    };
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    int64_t fractionTicks = 0;
    if (!number(4, &year) || !literal('-') || !number(2, &month) || !literal('-') || !number(2, &day)) {
        reason = notATimestamp;
        return false;
    }
    // A date alone is complete: it means midnight local time, and no zone can follow it directly.
    bool zoned = false;
    int zoneMinutes = 0; // east of UTC
    if (pos < text.size()) {
        if (!literal('t') && !literal(' ')) {
            reason = notATimestamp;
            return false;
        }
        if (!number(2, &hour) || !literal(':') || !number(2, &minute)) {
            reason = notATimestamp;
            return false;
        }
        if (literal(':')) {
            if (!number(2, &second)) {
                reason = notATimestamp;
                return false;
            }
            if (literal('.')) {
                size_t digits = 0;
                int64_t scale = kTicksPerSecond;
                // Each digit is worth a tenth of the one before: ".5" adds 5 * 1000000 ticks, half
                // a second. Seven digits reach the single tick, so an eighth is an error rather
                // than being dropped.
                while (pos < text.size() && IsDigit(text[pos]) && digits < 7) {
                    scale /= 10;
                    fractionTicks += (text[pos] - '0') * scale;
                    ++pos;
                    ++digits;
                }
                if (digits == 0 || (pos < text.size() && IsDigit(text[pos]))) {
                    reason = notATimestamp;
                    return false;
                }
            }
        }
        if (literal('z')) {
            zoned = true;
        } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
            const bool west = text[pos++] == '-';
            int zoneHour = 0, zoneMinute = 0;
            if (!number(2, &zoneHour) || !literal(':') || !number(2, &zoneMinute) || zoneHour > 23 ||
                zoneMinute > 59) {
                reason = notATimestamp;
                return false;
            }
            zoned = true;
            zoneMinutes = (west ? -1 : 1) * (zoneHour * 60 + zoneMinute);
        }
        if (pos != text.size()) {
            reason = notATimestamp;
            return false;
        }
    }
    // The syntax is settled before the ranges are checked. FILETIME starts in 1601, and four
    // digits cap the written year at 9999.
    if (year < 1601) {
        reason = Quoted(text) + " is out of range (years 1601 to 9999)";
        return false;
    }
    // The order matters: DaysInMonth is asked only once month is known to be 1 to 12.
    if (month < 1 || month > 12 || day < 1 ||
        static_cast<unsigned>(day) > DaysInMonth(year, static_cast<unsigned>(month))) {
        reason = Quoted(text) + " is not a valid date";
        return false;
    }
    // Second 60 is rejected, so a leap second cannot be written.
    if (hour > 23 || minute > 59 || second > 59) {
        reason = Quoted(text) + " is not a valid time of day";
        return false;
    }
    int64_t unixSeconds = 0;
    if (zoned) {
        // The offset is subtracted to get UTC: 12:00 at +02:00 is 10:00 UTC.
        unixSeconds = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                      hour * 3600 + minute * 60 + second - int64_t{zoneMinutes} * 60;
    } else {
        std::tm local{};
        local.tm_year = year - 1900;
        local.tm_mon = month - 1;
        local.tm_mday = day;
        local.tm_hour = hour;
        local.tm_min = minute;
        local.tm_sec = second;
        // Lets the C library find out whether daylight saving time applies at that local time.
        local.tm_isdst = -1;
        // -1 is also the proper result for the last second before 1970 UTC. Clearing errno first
        // tells that from a failure.
        errno = 0;
        const std::time_t converted = std::mktime(&local);
        if (converted == static_cast<std::time_t>(-1) && errno != 0) {
            reason = Quoted(text) + " cannot be converted from local time";
            return false;
        }
        unixSeconds = static_cast<int64_t>(converted);
    }
    const int64_t ticks = kUnixEpochTicks + unixSeconds * kTicksPerSecond + fractionTicks;
    // The zone can move a time in early 1601 to before the epoch. Tick 0 is turned down as well,
    // and FileTimeToIso likewise has no text for it.
    if (ticks <= 0) {
        reason = Quoted(text) + " is out of range (years 1601 to 9999)";
        return false;
    }
    if (time)
        *time = static_cast<OctFileTime>(ticks);
    return true;
}

std::string FileTimeToIso(OctFileTime time)
{
    // Both ends give an empty text: 0, which FileTimeFromOleDate returns for dates it cannot
    // convert, and values too large for the signed arithmetic below.
    if (time == 0 || time > uint64_t{INT64_MAX})
        return std::string();
    const int64_t ticks = static_cast<int64_t>(time);
    const int64_t days = ticks / kTicksPerDay;
    const int64_t rest = ticks % kTicksPerDay;
    int64_t year = 0;
    unsigned month = 0, day = 0;
    CivilFromDays(days - kDaysFrom1601To1970, &year, &month, &day);
    const int64_t seconds = rest / kTicksPerSecond;
    // Cut off, not rounded, so 59.9999 seconds shows as 59.999 and does not carry into the next
    // minute.
    const int64_t milliseconds = (rest % kTicksPerSecond) / kTicksPerMillisecond;
    char text[64];
    std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<long long>(year), month,
                  day, static_cast<int>(seconds / 3600), static_cast<int>(seconds / 60 % 60),
                  static_cast<int>(seconds % 60), static_cast<int>(milliseconds));
    return text;
}

double OleDateFromFileTime(OctFileTime time)
{
    if (time > uint64_t{INT64_MAX}) // far beyond year 9999: no exact days needed
        return static_cast<double>(time - kOleEpochTicks) / static_cast<double>(kTicksPerDay);
    const int64_t ticks = static_cast<int64_t>(time) - kOleEpochTicks;
    int64_t days = ticks / kTicksPerDay;
    int64_t rest = ticks % kTicksPerDay;
    // Division truncates towards zero, but the day must be the one that contains the time.
    // 1899-12-29 06:00 lies 18 hours before the epoch: day 0 and a rest of -18 h become day -1 and
    // 6 h.
    if (rest < 0) {
        rest += kTicksPerDay;
        --days;
    }
    const double fraction = static_cast<double>(rest) / static_cast<double>(kTicksPerDay);
    // Before day 0 the whole part counts days back while the fraction still
    // counts the time of day forward: 1899-12-29 06:00 is -1.25.
    return days >= 0 ? static_cast<double>(days) + fraction : static_cast<double>(days) - fraction;
}

OctFileTime FileTimeFromOleDate(double date)
{
    if (!std::isfinite(date))
        return 0;
    const double whole = std::trunc(date);
    // Years 1601 to about 29000: beyond, a FILETIME cannot hold the date.
    if (whole < -109206.0 || whole > 10000000.0)
        return 0;
    // The fraction counts forward from midnight for negative dates too, so its sign is dropped:
    // -1.25 is day -1 plus 0.25, or 06:00 on 1899-12-29.
    const double fraction = std::fabs(date - whole);
    // Rounding to the millisecond takes out the small error of a fraction held in a double, which
    // FileTimeToIso could otherwise show as a time one millisecond early. Finer parts of the time
    // are lost.
    const int64_t milliseconds = static_cast<int64_t>(whole) * kMillisecondsPerDay +
                                 std::llround(fraction * static_cast<double>(kMillisecondsPerDay));
    const int64_t ticks = kOleEpochTicks + milliseconds * kTicksPerMillisecond;
    // The bound above still admits the day before 1601-01-01, whose times come out negative here.
    return ticks < 0 ? 0 : static_cast<OctFileTime>(ticks);
}

bool ParseDuration(const std::string& text, std::chrono::milliseconds* duration, std::string* error)
{
    std::string ignored;
    std::string& reason = error ? *error : ignored;
    const std::string trimmed = Trim(text);
    const std::string notADuration =
        Quoted(text) + " is not a duration (a number of milliseconds, or a number with ms, s, m or h: 250ms, 1.5s, 2m)";
    const std::string outOfRange = Quoted(text) + " is out of range (1 ms to 7 days)";
    size_t pos = 0;
    // The sign is read only so that "-5s" can be reported as out of range rather than as no
    // duration.
    const bool negative = pos < trimmed.size() && trimmed[pos] == '-';
    if (negative)
        ++pos;
    std::string whole;
    std::string fraction;
    while (pos < trimmed.size() && IsDigit(trimmed[pos]))
        whole.push_back(trimmed[pos++]);
    // A digit must stand before the point, so ".5s" is not accepted.
    if (whole.empty()) {
        reason = notADuration;
        return false;
    }
    if (pos < trimmed.size() && trimmed[pos] == '.') {
        ++pos;
        while (pos < trimmed.size() && IsDigit(trimmed[pos]))
            fraction.push_back(trimmed[pos++]);
        if (fraction.empty()) {
            reason = notADuration;
            return false;
        }
    }
    while (pos < trimmed.size() && (trimmed[pos] == ' ' || trimmed[pos] == '\t'))
        ++pos;
    // Letter case does not matter, so "5M" means minutes; a bare number means milliseconds.
    const std::string unit = Lower(trimmed.substr(pos));
    int64_t factor = 0;
    if (unit.empty() || unit == "ms")
        factor = 1;
    else if (unit == "s")
        factor = 1000;
    else if (unit == "m")
        factor = 60000;
    else if (unit == "h")
        factor = 3600000;
    if (factor == 0) {
        reason = notADuration;
        return false;
    }
    // Removes zeros that carry no value, so that the length checks below count only digits that
    // matter: "0001.50" becomes 1 and 5. A part made of zeros becomes empty and is read as 0.
    whole.erase(0, std::min(whole.find_first_not_of('0'), whole.size()));
    fraction.erase(std::min(fraction.find_last_not_of('0') + 1, fraction.size()));
    // Past 12 digits the whole part alone is beyond 7 days.
    if (negative || whole.size() > 12) {
        reason = outOfRange;
        return false;
    }
    // A fraction of more than 9 significant digits cannot give a whole
    // number of milliseconds with these factors.
    if (fraction.size() > 9) {
        reason = Quoted(text) + " is not a whole number of milliseconds";
        return false;
    }
    // The length limits keep the products within int64_t: 12 digits times 3600000 stays below 3.6
    // * 10^18.
    const int64_t wholeValue = whole.empty() ? 0 : std::stoll(whole);
    const int64_t fractionValue = fraction.empty() ? 0 : std::stoll(fraction);
    int64_t fractionScale = 1;
    for (size_t i = 0; i < fraction.size(); ++i)
        fractionScale *= 10;
    // The remainder shows whether the part after the point gives whole milliseconds. "1.5s" gives
    // 5 * 1000 % 10 = 0 and passes; "1.5ms" gives 5 * 1 % 10 = 5 and does not.
    if ((fractionValue * factor) % fractionScale != 0) {
        reason = Quoted(text) + " is not a whole number of milliseconds";
        return false;
    }
    // For "1.5s" this is 1 * 1000 + 5 * 1000 / 10 = 1500.
    const int64_t total = wholeValue * factor + fractionValue * factor / fractionScale;
    // Zero is out of range as well, so "0s" fails here.
    if (total < 1 || total > int64_t{7} * kMillisecondsPerDay) {
        reason = outOfRange;
        return false;
    }
    if (duration)
        *duration = std::chrono::milliseconds(total);
    return true;
}

} // namespace octhost
