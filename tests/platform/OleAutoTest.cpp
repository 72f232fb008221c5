// BSTR, array and variant stand-ins: memory layout, deep copies, clearing and
// the conversion to text. Run under AddressSanitizer, these tests also show
// that nothing leaks or is freed twice.
#include "platform/OleAuto.h"

#include "tests/support/VariantTestUtil.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

using varianttest::Make;
using varianttest::ScopedArray;
using varianttest::ScopedVariant;

// Takes the length from SysStringLen rather than scanning for a zero, so embedded zeros survive:
// the four units a, 0, b, 0 come back as four. A null BSTR reads as an empty string, so a test
// that must tell null from empty has to compare the pointer itself.
std::u16string TextOf(const char16_t* bstr)
{
    return bstr ? std::u16string(bstr, SysStringLen(bstr)) : std::u16string();
}

// These builders set the type tag through Make and then the one union member that belongs to it.
// The numeric ones own no heap memory, so their results can be copied or dropped without
// VariantClear.
VARIANT I1(int8_t x) { VARIANT v = Make(VT_I1); v.u.cVal = x; return v; }
VARIANT UI1(uint8_t x) { VARIANT v = Make(VT_UI1); v.u.bVal = x; return v; }
VARIANT I2(int16_t x) { VARIANT v = Make(VT_I2); v.u.iVal = x; return v; }
VARIANT UI2(uint16_t x) { VARIANT v = Make(VT_UI2); v.u.uiVal = x; return v; }
VARIANT I4(int32_t x) { VARIANT v = Make(VT_I4); v.u.lVal = x; return v; }
VARIANT UI4(uint32_t x) { VARIANT v = Make(VT_UI4); v.u.ulVal = x; return v; }
VARIANT Int(int32_t x) { VARIANT v = Make(VT_INT); v.u.intVal = x; return v; }
VARIANT UInt(uint32_t x) { VARIANT v = Make(VT_UINT); v.u.uintVal = x; return v; }
VARIANT I8(int64_t x) { VARIANT v = Make(VT_I8); v.u.llVal = x; return v; }
VARIANT UI8(uint64_t x) { VARIANT v = Make(VT_UI8); v.u.ullVal = x; return v; }
VARIANT R4(float x) { VARIANT v = Make(VT_R4); v.u.fltVal = x; return v; }
VARIANT R8(double x) { VARIANT v = Make(VT_R8); v.u.dblVal = x; return v; }
// Takes the raw scaled integer, not an amount: 15000 stands for 1.5.
VARIANT Cy(int64_t x) { VARIANT v = Make(VT_CY); v.u.cyVal = x; return v; }
// Takes days counted from 1899-12-30 with the time of day as the fraction, so 0.5 is noon.
VARIANT Date(double x) { VARIANT v = Make(VT_DATE); v.u.date = x; return v; }
// Takes the raw 16-bit value instead of a bool, which lets a test pass a true value other than
// VARIANT_TRUE, such as 1.
VARIANT Bool(int16_t x) { VARIANT v = Make(VT_BOOL); v.u.boolVal = x; return v; }
// The variant owns a new BSTR of the text.
VARIANT Bstr(const std::u16string& text)
{
    VARIANT v = Make(VT_BSTR);
    // The explicit length carries embedded zeros into the BSTR; SysAllocString would stop at the
    // first one.
    v.u.bstrVal = SysAllocStringLen(text.data(), static_cast<uint32_t>(text.size()));
    return v;
}

// The text of a value through VariantChangeTypeEx; "<error 0x...>" on failure.
std::u16string Convert(const VARIANT& value, LCID locale)
{
    ScopedVariant result;
    HRESULT hr = VariantChangeTypeEx(&result.v, &value, locale, 0, VT_BSTR);
    // A failure is returned as text instead of ending the test, so a table-driven caller reports
    // the result code beside the expected string and goes on with its next row.
    if (hr != S_OK) {
        std::string message = "<error " + std::to_string(hr) + ">";
        return std::u16string(message.begin(), message.end());
    }
    // Has to be EXPECT: gtest's ASSERT macros return without a value and do not compile in a
    // function that returns a string.
    EXPECT_EQ(result.v.vt, VT_BSTR);
    return TextOf(result.v.u.bstrVal);
}

// --- BSTR ---------------------------------------------------------------------

TEST(Bstr, AllocKeepsLengthPrefixAndTerminator)
{
    // The strings with embedded zeros are built with an explicit length, since a plain literal
    // would end at its first zero. The one with U+1F600 has three units, because that character
    // takes a surrogate pair.
    const std::vector<std::u16string> texts = {
        u"", u"a", u"abc", std::u16string(u"a\0b\0", 4), std::u16string(1, u'\0'),
        u"\u00e4\U0001F600", std::u16string(5000, u'x')};
    for (const std::u16string& text : texts) {
        SCOPED_TRACE(testing::Message() << "length " << text.size());
        BSTR b = SysAllocStringLen(text.data(), static_cast<uint32_t>(text.size()));
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(SysStringLen(b), text.size());
        uint32_t prefix;
        // The prefix sits in the four bytes just before the pointer that callers hold. memcpy
        // reads it without assuming alignment or breaking the aliasing rules.
        std::memcpy(&prefix, reinterpret_cast<unsigned char*>(b) - 4, 4);
        // The prefix counts bytes, not units, and leaves out the terminator: "abc" stores 6.
        EXPECT_EQ(prefix, 2u * text.size());
        EXPECT_EQ(TextOf(b), text);
        // Reading one unit past the text is allowed here because the terminator is part of the
        // allocation, even when the text itself ends in a zero.
        EXPECT_EQ(b[text.size()], u'\0');
        SysFreeString(b);
    }
}

// A null source gives an allocated string, not a null pointer: empty from SysAllocString,
// zero-filled from SysAllocStringLen. In the other direction, a null BSTR counts as length 0 and
// may be freed.
TEST(Bstr, NullAndZeroTerminatedSources)
{
    BSTR fromNull = SysAllocString(nullptr);
    ASSERT_NE(fromNull, nullptr);
    EXPECT_EQ(SysStringLen(fromNull), 0u);
    EXPECT_EQ(fromNull[0], u'\0');
    SysFreeString(fromNull);

    // Length 0 with a null source, and a null source with a length: zeros.
    BSTR zeros = SysAllocStringLen(nullptr, 3);
    ASSERT_NE(zeros, nullptr);
    EXPECT_EQ(TextOf(zeros), std::u16string(3, u'\0'));
    SysFreeString(zeros);

    BSTR stopsAtZero = SysAllocString(u"ab\0cd");
    EXPECT_EQ(TextOf(stopsAtZero), u"ab");
    SysFreeString(stopsAtZero);

    EXPECT_EQ(SysStringLen(nullptr), 0u);
    SysFreeString(nullptr);
}

TEST(Bstr, ImpossibleLengthFailsInsteadOfWrapping)
{
    // Two bytes per unit plus the 4-byte prefix and 2-byte terminator do not fit in 32 bits. For
    // UINT32_MAX / 2 that is 4294967294 + 6 = 4294967300, which would wrap to a 4-byte block. With
    // a null source there is no text to read, so the result depends on the size check alone.
    EXPECT_EQ(SysAllocStringLen(nullptr, UINT32_MAX), nullptr);
    EXPECT_EQ(SysAllocStringLen(nullptr, UINT32_MAX / 2u), nullptr);
}

// --- SAFEARRAY ------------------------------------------------------------------

TEST(SafeArray, CreateVectorPerElementType)
{
    struct Case {
        VARTYPE vt;
        uint32_t size; // 0: not an element type
    };
    // The last three rows are refused: VT_EMPTY, the bare VT_ARRAY flag without an element type,
    // and the number 99. Pointer-sized and structure elements use sizeof, so the table holds for
    // 32-bit and 64-bit builds.
    const Case cases[] = {
        {VT_I1, 1}, {VT_UI1, 1}, {VT_I2, 2}, {VT_UI2, 2}, {VT_BOOL, 2}, {VT_I4, 4},
        {VT_UI4, 4}, {VT_INT, 4}, {VT_UINT, 4}, {VT_R4, 4}, {VT_I8, 8}, {VT_UI8, 8},
        {VT_R8, 8}, {VT_CY, 8}, {VT_DATE, 8}, {VT_BSTR, sizeof(BSTR)},
        {VT_VARIANT, sizeof(VARIANT)}, {VT_EMPTY, 0}, {VT_ARRAY, 0}, {99, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "vt " << c.vt);
        // Four elements from lower bound 0; a refused type shows up as a null array, not as an
        // error code.
        ScopedArray array(SafeArrayCreateVector(c.vt, 0, 4));
        if (c.size == 0) {
            EXPECT_EQ(array.a, nullptr);
            continue;
        }
        ASSERT_NE(array.a, nullptr);
        EXPECT_EQ(array.a->dimensions, 1);
        EXPECT_EQ(array.a->vt, c.vt);
        EXPECT_EQ(array.a->elementSize, c.size);
        EXPECT_EQ(array.a->elementCount, 4u);
        const unsigned char* bytes = static_cast<const unsigned char*>(array.a->data);
        // Zero filling matters for ownership: an unfilled BSTR array holds null pointers and an
        // unfilled variant array holds VT_EMPTY, so an array can be destroyed before its elements
        // are set. ASSERT stops at the first bad byte instead of reporting the whole block.
        for (uint32_t i = 0; i < 4 * c.size; ++i)
            ASSERT_EQ(bytes[i], 0) << "not zero-filled at byte " << i;
    }
}

// The upper bound is lower + count - 1, so an empty array from 0 reports -1. The last two rows
// push that sum out of the int32_t range: INT32_MAX + 2 - 1 is too large and INT32_MIN + 0 - 1 too
// small. Creating such arrays still succeeds; asking for the upper bound is what fails.
TEST(SafeArray, BoundsAndElementAddresses)
{
    struct Case {
        int32_t lowerBound;
        uint32_t count;
        HRESULT upperResult;
        int32_t upperBound;
    };
    const Case cases[] = {
        {0, 3, S_OK, 2},
        {-2, 3, S_OK, 0},
        {5, 1, S_OK, 5},
        {0, 0, S_OK, -1},
        {INT32_MAX, 1, S_OK, INT32_MAX},
        {INT32_MAX, 2, DISP_E_BADINDEX, 0},
        {INT32_MIN, 0, DISP_E_BADINDEX, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "lower " << c.lowerBound << " count " << c.count);
        ScopedArray array(SafeArrayCreateVector(VT_I4, c.lowerBound, c.count));
        ASSERT_NE(array.a, nullptr);
        // The start value 12345 matches no bound in the table, so a call that returns S_OK without
        // writing its output is noticed.
        int32_t lower = 12345, upper = 12345;
        EXPECT_EQ(SafeArrayGetLBound(array.a, &lower), S_OK);
        EXPECT_EQ(lower, c.lowerBound);
        EXPECT_EQ(SafeArrayGetUBound(array.a, &upper), c.upperResult);
        if (c.upperResult == S_OK) {
            EXPECT_EQ(upper, c.upperBound);
        }

        int32_t* data = static_cast<int32_t*>(array.a->data);
        // Probes from two below the lower bound to two past the last element. For lower -2 and
        // count 3 that is -4 to 2, of which -2, -1 and 0 are valid. The 64-bit index keeps the
        // loop from overflowing near INT32_MAX.
        for (int64_t index = int64_t(c.lowerBound) - 2; index <= int64_t(c.lowerBound) + c.count + 1;
             ++index) {
            // SafeArrayElement takes an int32_t; without this skip the cast below would turn an
            // index past INT32_MAX into a different one.
            if (index < INT32_MIN || index > INT32_MAX)
                continue;
            const int64_t offset = index - c.lowerBound;
            // An index outside the array must give null; inside it, the address is counted from
            // the lower bound, so index -2 in an array starting at -2 is data + 0.
            void* expected = offset >= 0 && offset < int64_t(c.count) ? data + offset : nullptr;
            EXPECT_EQ(SafeArrayElement(array.a, static_cast<int32_t>(index)), expected)
                << "index " << index;
        }
    }
    int32_t bound;
    EXPECT_EQ(SafeArrayGetLBound(nullptr, &bound), E_INVALIDARG);
    EXPECT_EQ(SafeArrayGetUBound(nullptr, &bound), E_INVALIDARG);
    EXPECT_EQ(SafeArrayElement(nullptr, 0), nullptr);
}

// The source mixes the cases a copy can confuse: ordinary text, null, an embedded zero and an
// allocated empty string. Lower bound 1 shows that the bounds travel with the elements.
TEST(SafeArray, CopyOfBstrArrayIsDeep)
{
    ScopedArray source(SafeArrayCreateVector(VT_BSTR, 1, 4));
    ASSERT_NE(source.a, nullptr);
    BSTR* texts = static_cast<BSTR*>(source.a->data);
    const std::u16string withZero(u"x\0y", 3);
    texts[0] = SysAllocString(u"first");
    texts[1] = nullptr; // a null element stays null
    texts[2] = SysAllocStringLen(withZero.data(), 3);
    texts[3] = SysAllocString(u"");

    ScopedArray copy;
    ASSERT_EQ(SafeArrayCopy(source.a, &copy.a), S_OK);
    ASSERT_NE(copy.a, nullptr);
    EXPECT_EQ(copy.a->vt, VT_BSTR);
    EXPECT_EQ(copy.a->lowerBound, 1);
    EXPECT_EQ(copy.a->elementCount, 4u);
    BSTR* copied = static_cast<BSTR*>(copy.a->data);
    for (int i = 0; i < 4; ++i) {
        // A null element is skipped because its copy is null too, and the two pointers would
        // compare equal without being shared.
        if (texts[i]) {
            EXPECT_NE(copied[i], texts[i]) << "element " << i << " shared";
        }
    }
    EXPECT_EQ(copied[1], nullptr);

    // The copy survives the source.
    SafeArrayDestroy(source.a);
    // SafeArrayDestroy has already freed the array, so the ScopedArray must not keep the old
    // pointer. The reads below then touch memory that belongs to the copy alone, and
    // AddressSanitizer would report any string still shared with the source.
    source.a = nullptr;
    EXPECT_EQ(TextOf(copied[0]), u"first");
    EXPECT_EQ(TextOf(copied[2]), withZero);
    // An empty string must stay allocated; SysStringLen alone would return 0 for null as well and
    // hide the difference.
    ASSERT_NE(copied[3], nullptr);
    EXPECT_EQ(SysStringLen(copied[3]), 0u);
}

// The values are chosen so that a detour through double would show: UINT64_MAX and
// 0x8000000000000001 need 64 significant bits, while a double has 53.
TEST(SafeArray, CopyOfSixtyFourBitElementsIsExact)
{
    struct Case {
        VARTYPE vt;
        uint64_t bits[3];
    };
    const Case cases[] = {
        {VT_I8, {uint64_t(INT64_MIN), uint64_t(INT64_MAX), uint64_t(-1)}},
        {VT_UI8, {UINT64_MAX, 0x8000000000000001ull, 0}},
        {VT_CY, {uint64_t(INT64_MIN), 15000, uint64_t(-1)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "vt " << c.vt);
        ScopedArray source(SafeArrayCreateVector(c.vt, -1, 3));
        ASSERT_NE(source.a, nullptr);
        // Writes the bit patterns straight into the data block, three elements of 8 bytes each, so
        // one table serves signed, unsigned and currency elements.
        std::memcpy(source.a->data, c.bits, sizeof c.bits);
        ScopedArray copy;
        ASSERT_EQ(SafeArrayCopy(source.a, &copy.a), S_OK);
        ASSERT_NE(copy.a, nullptr);
        EXPECT_NE(copy.a->data, source.a->data);
        EXPECT_EQ(std::memcmp(copy.a->data, c.bits, sizeof c.bits), 0);
        EXPECT_EQ(copy.a->lowerBound, -1);
    }
}

// Variant elements can own strings and further arrays, so the copy has to descend into them. The
// source is destroyed before the copy is read, which makes a nested pointer that was merely
// duplicated show up as a use after free.
TEST(SafeArray, CopyOfVariantArrayIsDeepAndRecursive)
{
    ScopedArray source(SafeArrayCreateVector(VT_VARIANT, 0, 4));
    ASSERT_NE(source.a, nullptr);
    VARIANT* elements = static_cast<VARIANT*>(source.a->data);
    elements[0] = Bstr(u"text");
    elements[1] = I8(INT64_MIN);
    elements[2] = Make(VT_ARRAY | VT_UI8);
    // The nested array now belongs to this element and is released with the outer array; it needs
    // no owner of its own.
    elements[2].u.parray = SafeArrayCreateVector(VT_UI8, 0, 2);
    ASSERT_NE(elements[2].u.parray, nullptr);
    static_cast<uint64_t*>(elements[2].u.parray->data)[1] = UINT64_MAX;
    elements[3] = Make(VT_ARRAY | VT_BSTR);
    elements[3].u.parray = SafeArrayCreateVector(VT_BSTR, 0, 1);
    ASSERT_NE(elements[3].u.parray, nullptr);
    static_cast<BSTR*>(elements[3].u.parray->data)[0] = SysAllocString(u"inner");

    ScopedArray copy;
    ASSERT_EQ(SafeArrayCopy(source.a, &copy.a), S_OK);
    SafeArrayDestroy(source.a);
    source.a = nullptr;

    ASSERT_NE(copy.a, nullptr);
    const VARIANT* copied = static_cast<const VARIANT*>(copy.a->data);
    EXPECT_EQ(copied[0].vt, VT_BSTR);
    EXPECT_EQ(TextOf(copied[0].u.bstrVal), u"text");
    EXPECT_EQ(copied[1].vt, VT_I8);
    EXPECT_EQ(copied[1].u.llVal, INT64_MIN);
    // ASSERT on the tag and the pointer first, because the next step reads the union as an array
    // pointer and dereferences it.
    ASSERT_EQ(copied[2].vt, VT_ARRAY | VT_UI8);
    ASSERT_NE(copied[2].u.parray, nullptr);
    EXPECT_EQ(static_cast<const uint64_t*>(copied[2].u.parray->data)[1], UINT64_MAX);
    ASSERT_EQ(copied[3].vt, VT_ARRAY | VT_BSTR);
    ASSERT_NE(copied[3].u.parray, nullptr);
    EXPECT_EQ(TextOf(static_cast<BSTR*>(copied[3].u.parray->data)[0]), u"inner");
}

TEST(SafeArray, CopyRejectsMalformedArrays)
{
    ScopedArray copy;
    // Copying a null array is a success that yields null, unlike a null destination, which is
    // refused below.
    EXPECT_EQ(SafeArrayCopy(nullptr, &copy.a), S_OK);
    EXPECT_EQ(copy.a, nullptr);

    ScopedArray source(SafeArrayCreateVector(VT_I4, 0, 2));
    ASSERT_NE(source.a, nullptr);
    EXPECT_EQ(SafeArrayCopy(source.a, nullptr), E_INVALIDARG);

    // Each damage would make a byte-wise copy read out of bounds.
    struct Damage {
        const char* name;
        void (*apply)(SAFEARRAY*);
    };
    const Damage damages[] = {
        {"element size", [](SAFEARRAY* a) { a->elementSize = 8; }},
        {"dimensions", [](SAFEARRAY* a) { a->dimensions = 2; }},
        {"element type", [](SAFEARRAY* a) { a->vt = VT_EMPTY; }},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.name);
        // Copies the header only; its data pointer still refers to the block of source. The damage
        // therefore leaves source intact for its own release, and the damaged header must not be
        // destroyed. With element size 8, two VT_I4 elements would be read as 16 bytes from an
        // 8-byte block.
        SAFEARRAY damaged = *source.a;
        d.apply(&damaged);
        // A non-null marker that is not dereferenced. It proves that a refused copy sets the
        // output to null, so a caller is not left with an old pointer.
        SAFEARRAY* result = reinterpret_cast<SAFEARRAY*>(1);
        EXPECT_EQ(SafeArrayCopy(&damaged, &result), E_INVALIDARG);
        EXPECT_EQ(result, nullptr);
    }
    EXPECT_EQ(SafeArrayDestroy(nullptr), S_OK);
}

// --- VARIANT ----------------------------------------------------------------

TEST(Variant, CopyOfEveryTypeIsEqualAndIndependent)
{
    std::vector<VARIANT> values = {
        Make(VT_EMPTY), I1(-5), UI1(200), I2(-30000), UI2(60000), I4(INT32_MIN),
        UI4(UINT32_MAX), Int(-7), UInt(7), I8(INT64_MIN), UI8(UINT64_MAX), R4(0.1f),
        R8(1.0 / 3.0), Cy(-15000), Date(44230.5), Bool(VARIANT_TRUE),
        Bstr(std::u16string(u"a\0b", 3)), Make(VT_BSTR) /* null BSTR */};
    for (VARIANT& value : values) {
        SCOPED_TRACE(testing::Message() << "vt " << value.vt);
        // The vector holds plain VARIANTs that release nothing themselves, so each one is handed
        // to a ScopedVariant here.
        ScopedVariant source(value);
        ScopedVariant copy;
        // Starts with owned text, so that VariantCopy has something to release in the destination
        // for each source type.
        copy.v = Bstr(u"old content, freed by the copy");
        ASSERT_EQ(VariantCopy(&copy.v, &source.v), S_OK);
        EXPECT_EQ(copy.v.vt, source.v.vt);
        if (source.v.vt == VT_BSTR) {
            EXPECT_EQ(TextOf(copy.v.u.bstrVal), TextOf(source.v.u.bstrVal));
            // TextOf gives an empty string for null and for empty text alike, so whether the
            // pointer is null is compared separately.
            EXPECT_EQ(copy.v.u.bstrVal == nullptr, source.v.u.bstrVal == nullptr);
            if (source.v.u.bstrVal) {
                EXPECT_NE(copy.v.u.bstrVal, source.v.u.bstrVal);
            }
        } else {
            // Compares the whole union, not just the active member: even for a one-byte value such
            // as I1(-5) the remaining bytes must match.
            EXPECT_EQ(std::memcmp(&copy.v.u, &source.v.u, sizeof copy.v.u), 0);
        }
    }
}

// Both element types get the same two bit patterns. As VT_I8 they are INT64_MIN and -1, as VT_UI8
// they are 2^63 and 2^64 - 1, and the 16 bytes must arrive unchanged in a separate array.
TEST(Variant, CopyOfArraysOfSixtyFourBitIntegers)
{
    for (VARTYPE element : {VARTYPE(VT_I8), VARTYPE(VT_UI8)}) {
        SCOPED_TRACE(testing::Message() << "element vt " << element);
        ScopedVariant source;
        source.v.vt = static_cast<VARTYPE>(VT_ARRAY | element);
        source.v.u.parray = SafeArrayCreateVector(element, 0, 2);
        ASSERT_NE(source.v.u.parray, nullptr);
        static_cast<uint64_t*>(source.v.u.parray->data)[0] = 0x8000000000000000ull;
        static_cast<uint64_t*>(source.v.u.parray->data)[1] = 0xFFFFFFFFFFFFFFFFull;
        ScopedVariant copy;
        ASSERT_EQ(VariantCopy(&copy.v, &source.v), S_OK);
        ASSERT_NE(copy.v.u.parray, nullptr);
        EXPECT_NE(copy.v.u.parray, source.v.u.parray);
        EXPECT_EQ(std::memcmp(copy.v.u.parray->data, source.v.u.parray->data, 16), 0);
    }
}

TEST(Variant, CopyEdgeCases)
{
    // Copy onto itself keeps the value.
    ScopedVariant self;
    self.v = Bstr(u"self");
    // Clearing the destination before reading the source would free the very text that is to be
    // copied.
    EXPECT_EQ(VariantCopy(&self.v, &self.v), S_OK);
    EXPECT_EQ(TextOf(self.v.u.bstrVal), u"self");

    // A variant of an unknown type is refused; the destination is kept.
    VARIANT bad = Make(VT_VARIANT);
    ScopedVariant destination;
    destination.v = I4(42);
    EXPECT_EQ(VariantCopy(&destination.v, &bad), DISP_E_BADVARTYPE);
    EXPECT_EQ(destination.v.vt, VT_I4);
    EXPECT_EQ(destination.v.u.lVal, 42);

    // An array variant with a null array copies as null.
    ScopedVariant nullArray;
    nullArray.v.vt = VT_ARRAY | VT_I4;
    ScopedVariant copy;
    EXPECT_EQ(VariantCopy(&copy.v, &nullArray.v), S_OK);
    EXPECT_EQ(copy.v.vt, VT_ARRAY | VT_I4);
    EXPECT_EQ(copy.v.u.parray, nullptr);

    EXPECT_EQ(VariantCopy(nullptr, &copy.v), E_INVALIDARG);
    EXPECT_EQ(VariantCopy(&copy.v, nullptr), E_INVALIDARG);
}

TEST(Variant, ClearEmptiesEveryKnownTypeAndRefusesUnknownOnes)
{
    // No scoped owner holds these values; the VariantClear calls in the loop are what release
    // them. The last one is a null BSTR, which must clear like any other string.
    std::vector<VARIANT> owned = {Bstr(u"text"), I8(1), UI8(2), R8(3), Make(VT_BSTR)};
    for (VARTYPE element : {VARTYPE(VT_I8), VARTYPE(VT_UI8), VARTYPE(VT_BSTR), VARTYPE(VT_VARIANT)}) {
        VARIANT array = Make(static_cast<VARTYPE>(VT_ARRAY | element));
        array.u.parray = SafeArrayCreateVector(element, 0, 3);
        owned.push_back(array);
    }
    for (VARIANT& v : owned) {
        SCOPED_TRACE(testing::Message() << "vt " << v.vt);
        EXPECT_EQ(VariantClear(&v), S_OK);
        EXPECT_EQ(v.vt, VT_EMPTY);
    }
    // Covers a type valid only inside arrays, plain numbers without a supported type, VT_ARRAY
    // with no usable element type, and a known type with an extra bit set. A refused variant keeps
    // its tag, so the caller can still see what it held.
    for (VARTYPE vt : {VARTYPE(VT_VARIANT), VARTYPE(1), VARTYPE(9), VARTYPE(VT_ARRAY),
                       VARTYPE(VT_ARRAY | VT_EMPTY), VARTYPE(0x4000 | VT_I4)}) {
        VARIANT v = Make(vt);
        EXPECT_EQ(VariantClear(&v), DISP_E_BADVARTYPE) << "vt " << vt;
        EXPECT_EQ(v.vt, vt);
    }
    EXPECT_EQ(VariantClear(nullptr), E_INVALIDARG);
}

// --- Conversion to text --------------------------------------------------------

TEST(VariantText, ValuesPerTypeAndLocale)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The rows hold plain VARIANTs and none of them is a string or an array, so the table has
    // nothing to release.
    struct Case {
        VARIANT value;
        LCID locale;
        std::u16string expected;
    };
    // Rounding comes before the choice of notation: 0.1 + 0.2 gives 0.3 at 15 digits. Exponents
    // start where the integer part needs more digits than the precision (1e15 has 16) or below
    // 0.0001, and have at least two digits. Currency INT64_MIN has no positive int64_t
    // counterpart, so negating it to print the digits would overflow. In a negative date the
    // fraction still counts forward within the day: -1.25 is one day before 1899-12-30, at 06:00,
    // not 18:00 two days before.
    const std::vector<Case> cases = {
        // Doubles: 15 significant digits, shortest notation, no group separators.
        {R8(3.5), LCID_GERMAN, u"3,5"},
        {R8(3.5), LCID_ENGLISH_US, u"3.5"},
        {R8(3.5), LCID_FRENCH, u"3,5"},
        {R8(3.5), LCID_ITALIAN, u"3,5"},
        {R8(3.5), LCID_SWEDISH, u"3,5"},
        {R8(3.5), LCID_JAPANESE, u"3.5"},
        {R8(3.5), LCID_CHINESE, u"3.5"},
        {R8(3.5), 0, u"3.5"},
        {R8(1.0 / 3.0), LCID_ENGLISH_US, u"0.333333333333333"},
        {R8(2.0 / 3.0), LCID_ENGLISH_US, u"0.666666666666667"},
        {R8(0.1 + 0.2), LCID_ENGLISH_US, u"0.3"},
        {R8(-2.5), LCID_GERMAN, u"-2,5"},
        {R8(1234567.891), LCID_GERMAN, u"1234567,891"},
        {R8(42.0), LCID_ENGLISH_US, u"42"},
        {R8(123456789012345.0), LCID_ENGLISH_US, u"123456789012345"},
        {R8(1e15), LCID_ENGLISH_US, u"1E+15"},
        {R8(1e20), LCID_ENGLISH_US, u"1E+20"},
        {R8(-1.5e20), LCID_GERMAN, u"-1,5E+20"},
        {R8(1e100), LCID_ENGLISH_US, u"1E+100"},
        {R8(0.0001), LCID_ENGLISH_US, u"0.0001"},
        {R8(0.00001), LCID_ENGLISH_US, u"1E-05"},
        {R8(1.25e-7), LCID_GERMAN, u"1,25E-07"},
        {R8(std::numeric_limits<double>::max()), LCID_ENGLISH_US, u"1.79769313486232E+308"},
        {R8(0.0), LCID_ENGLISH_US, u"0"},
        {R8(-0.0), LCID_ENGLISH_US, u"0"},
        {R8(nan), LCID_ENGLISH_US, u"NaN"},
        {R8(inf), LCID_ENGLISH_US, u"Infinity"},
        {R8(-inf), LCID_ENGLISH_US, u"-Infinity"},
        // Floats: 7 significant digits of the float value.
        {R4(0.1f), LCID_ENGLISH_US, u"0.1"},
        {R4(3.5f), LCID_GERMAN, u"3,5"},
        {R4(1.0f / 3.0f), LCID_ENGLISH_US, u"0.3333333"},
        {R4(1234567.0f), LCID_ENGLISH_US, u"1234567"},
        {R4(12345678.0f), LCID_ENGLISH_US, u"1.234568E+07"},
        {R4(-0.0f), LCID_ENGLISH_US, u"0"},
        {R4(std::numeric_limits<float>::infinity()), LCID_ENGLISH_US, u"Infinity"},
        // Currency: value / 10 000, trailing zeros removed.
        {Cy(15000), LCID_ENGLISH_US, u"1.5"},
        {Cy(15000), LCID_GERMAN, u"1,5"},
        {Cy(120000), LCID_ENGLISH_US, u"12"},
        {Cy(-1), LCID_ENGLISH_US, u"-0.0001"},
        {Cy(12345), LCID_ENGLISH_US, u"1.2345"},
        {Cy(0), LCID_ENGLISH_US, u"0"},
        {Cy(INT64_MAX), LCID_ENGLISH_US, u"922337203685477.5807"},
        {Cy(INT64_MIN), LCID_GERMAN, u"-922337203685477,5808"},
        // Booleans.
        {Bool(VARIANT_TRUE), LCID_ENGLISH_US, u"-1"},
        {Bool(VARIANT_FALSE), LCID_ENGLISH_US, u"0"},
        {Bool(1), LCID_GERMAN, u"-1"},
        // Integers: decimal, no separators.
        {I1(-128), LCID_GERMAN, u"-128"},
        {UI1(255), LCID_GERMAN, u"255"},
        {I2(-32768), LCID_GERMAN, u"-32768"},
        {UI2(65535), LCID_GERMAN, u"65535"},
        {I4(INT32_MIN), LCID_GERMAN, u"-2147483648"},
        {UI4(UINT32_MAX), LCID_GERMAN, u"4294967295"},
        {Int(-5), LCID_ENGLISH_US, u"-5"},
        {UInt(7), LCID_ENGLISH_US, u"7"},
        {I8(INT64_MIN), LCID_GERMAN, u"-9223372036854775808"},
        {UI8(UINT64_MAX), LCID_GERMAN, u"18446744073709551615"},
        // Dates: locale-independent, to the second.
        {Date(44230.0 + (14 * 3600 + 5 * 60 + 9) / 86400.0), LCID_GERMAN, u"2021-02-03 14:05:09"},
        {Date(0.0), LCID_ENGLISH_US, u"1899-12-30 00:00:00"},
        {Date(-1.25), LCID_ENGLISH_US, u"1899-12-29 06:00:00"},
        {Date(-657434.0), LCID_ENGLISH_US, u"0100-01-01 00:00:00"},
        // Empty.
        {Make(VT_EMPTY), LCID_ENGLISH_US, u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "vt " << c.value.vt << " locale " << c.locale);
        EXPECT_EQ(Convert(c.value, c.locale), c.expected);
    }
}

TEST(VariantText, IndependentOfTheCLibraryLocale)
{
    // Qt applications set the C library's locale from the environment.
    const std::string previous = std::setlocale(LC_ALL, nullptr);
    // A failed setlocale changes nothing, so the skipped test has no locale to restore.
    if (!std::setlocale(LC_ALL, "de_DE.UTF-8"))
        GTEST_SKIP() << "locale de_DE.UTF-8 not installed";
    // Under this C locale, printf-style formatting writes a comma. The English result shows that
    // the comma does not leak in, the German one that the separator is still right; one goes
    // through double and the other through float.
    const std::u16string english = Convert(R8(3.5), LCID_ENGLISH_US);
    const std::u16string german = Convert(R4(1234.5f), LCID_GERMAN);
    // Restored before the checks, so the tests that follow run under the old locale whatever the
    // outcome. The name was kept in a std::string because a later setlocale call may overwrite the
    // buffer the query returned.
    std::setlocale(LC_ALL, previous.c_str());
    EXPECT_EQ(english, u"3.5");
    EXPECT_EQ(german, u"1234,5");
}

// Text passes through unconverted: the German locale must not alter the comma, and the zero in the
// middle must not shorten the five units. A null BSTR as source converts successfully and reads as
// empty.
TEST(VariantText, TextIsCopiedWithItsLength)
{
    const std::u16string text(u"a\0b,c", 5);
    ScopedVariant source(Bstr(text));
    EXPECT_EQ(Convert(source.v, LCID_GERMAN), text);

    ScopedVariant nullText;
    nullText.v.vt = VT_BSTR;
    EXPECT_EQ(Convert(nullText.v, LCID_ENGLISH_US), u"");
}

TEST(VariantText, InPlaceConversionAndReplacedDestination)
{
    ScopedVariant value(R8(2.25));
    // Source and destination are the same variant, so the double has to be read before the union
    // is overwritten with the string pointer.
    ASSERT_EQ(VariantChangeTypeEx(&value.v, &value.v, LCID_GERMAN, 0, VT_BSTR), S_OK);
    EXPECT_EQ(value.v.vt, VT_BSTR);
    EXPECT_EQ(TextOf(value.v.u.bstrVal), u"2,25");

    // Text to text in place: the old text is freed only after it was copied.
    ASSERT_EQ(VariantChangeTypeEx(&value.v, &value.v, LCID_GERMAN, 0, VT_BSTR), S_OK);
    EXPECT_EQ(TextOf(value.v.u.bstrVal), u"2,25");

    // A destination holding an array is released (no leak under ASan).
    ScopedVariant destination;
    destination.v.vt = VT_ARRAY | VT_BSTR;
    destination.v.u.parray = SafeArrayCreateVector(VT_BSTR, 0, 1);
    static_cast<BSTR*>(destination.v.u.parray->data)[0] = SysAllocString(u"old");
    // An integer owns no memory, so a plain VARIANT is enough for the source.
    VARIANT source = I4(9);
    ASSERT_EQ(VariantChangeTypeEx(&destination.v, &source, LCID_ENGLISH_US, 0, VT_BSTR), S_OK);
    EXPECT_EQ(TextOf(destination.v.u.bstrVal), u"9");
}

// A refused conversion must leave the caller's old value usable, so the destination may be
// released only once the new text exists. Even VT_I4 to VT_I4 is refused, which shows that text is
// the supported target here and not that equal types pass through.
TEST(VariantText, RefusedConversionsLeaveDestination)
{
    ScopedVariant array;
    array.v.vt = VT_ARRAY | VT_I4;
    array.v.u.parray = SafeArrayCreateVector(VT_I4, 0, 2);
    VARIANT number = I4(5);
    VARIANT unknown = Make(VT_VARIANT);
    // NaN compares false with both ends of a range, so a check written as "below minimum or above
    // maximum" would let it through.
    VARIANT badDate = Date(std::numeric_limits<double>::quiet_NaN());
    struct Case {
        const char* name;
        // A pointer, so the array variant keeps its single owner and is not duplicated into the
        // table.
        const VARIANT* source;
        VARTYPE target;
        HRESULT expected;
    };
    const Case cases[] = {
        {"array to text", &array.v, VT_BSTR, DISP_E_TYPEMISMATCH},
        {"number to number", &number, VT_I4, DISP_E_TYPEMISMATCH},
        {"number to date", &number, VT_DATE, DISP_E_TYPEMISMATCH},
        {"unknown type", &unknown, VT_BSTR, DISP_E_BADVARTYPE},
        {"date out of range", &badDate, VT_BSTR, E_INVALIDARG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new destination per row, so a case that wrongly changes it cannot affect the next one.
        ScopedVariant destination(Bstr(u"kept"));
        EXPECT_EQ(VariantChangeTypeEx(&destination.v, c.source, LCID_ENGLISH_US, 0, c.target),
                  c.expected);
        EXPECT_EQ(destination.v.vt, VT_BSTR);
        EXPECT_EQ(TextOf(destination.v.u.bstrVal), u"kept");
    }
}

// The lookup goes by the complete identifier. 2055 and 3079 have the same low ten bits as 1031
// (the value 7) and still give a point, so masking the identifier would break these rows.
// Identifiers without a comma entry, 0 among them, fall back to the point.
TEST(VariantText, DecimalSeparatorPerLocale)
{
    const std::pair<LCID, char16_t> cases[] = {
        {1031, u','}, {1036, u','}, {1040, u','}, {1053, u','}, {1033, u'.'},
        {1041, u'.'}, {2052, u'.'}, {0, u'.'}, {2055, u'.'}, {3079, u'.'}};
    for (const auto& c : cases)
        EXPECT_EQ(DecimalSeparatorOf(c.first), c.second) << "locale " << c.first;
}

} // namespace
