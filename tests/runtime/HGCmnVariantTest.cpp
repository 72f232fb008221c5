/*
 * Checks a wrapper that owns a VARIANT: how values get in, how copies are kept apart and what is
 * left after a failure. A copy must own its string or array, so the tests compare pointers as well
 * as contents, or clear the source before reading the copy. Moves hand the value over and leave
 * the source VT_EMPTY. A failed copy ends as VT_EMPTY too, so the old value cannot be mistaken for
 * the new one.
 */
#include "RuntimeTestUtil.h"

#include "runtime/HGCmnVariant.h"

#include <gtest/gtest.h>

#include <utility>

using runtimetest::utf8;

namespace {

TEST(HGCmnVariant, ConstructorsSetTypeAndValue)
{
    EXPECT_EQ(HGCmnVariant().type(), VT_EMPTY);

    HGCmnVariant text(u"hello");
    ASSERT_EQ(text.type(), VT_BSTR);
    EXPECT_EQ(SysStringLen(text.value().u.bstrVal), 5u);
    EXPECT_EQ(utf8(text.value().u.bstrVal), "hello");

    // Null text gives a string of length 0, not VT_EMPTY.
    HGCmnVariant none(static_cast<const char16_t*>(nullptr));
    ASSERT_EQ(none.type(), VT_BSTR);
    EXPECT_EQ(SysStringLen(none.value().u.bstrVal), 0u);

    HGCmnVariant small(uint16_t(65535));
    EXPECT_EQ(small.type(), VT_UI2);
    EXPECT_EQ(small.value().u.uiVal, 65535);

    HGCmnVariant large(uint32_t(4000000000u));
    EXPECT_EQ(large.type(), VT_UI4);
    EXPECT_EQ(large.value().u.ulVal, 4000000000u);
}

TEST(HGCmnVariant, CopiesAreDeep)
{
    VARIANT source;
    VariantInit(&source);
    source.vt = VT_UI8 | VT_ARRAY;
    // The lower bound is 1 with two elements, so index 2 is the last one. The value 1 << 60 does
    // not fit 32 bits, so an element cut short in the copy would show.
    source.u.parray = SafeArrayCreateVector(VT_UI8, 1, 2);
    ASSERT_NE(source.u.parray, nullptr);
    *static_cast<uint64_t*>(SafeArrayElement(source.u.parray, 2)) = 1ull << 60;

    HGCmnVariant fromVariant(source);
    VariantClear(&source);
    ASSERT_EQ(fromVariant.type(), VT_UI8 | VT_ARRAY);
    EXPECT_EQ(*static_cast<const uint64_t*>(SafeArrayElement(fromVariant.value().u.parray, 2)), 1ull << 60);

    HGCmnVariant text(u"abc");
    HGCmnVariant copy(text);
    EXPECT_NE(copy.value().u.bstrVal, text.value().u.bstrVal);
    EXPECT_EQ(utf8(copy.value().u.bstrVal), "abc");

    HGCmnVariant assigned(uint16_t(1));
    assigned = text;
    EXPECT_EQ(utf8(assigned.value().u.bstrVal), "abc");
    HGCmnVariant& same = assigned;
    assigned = same; // self-assignment keeps the value
    EXPECT_EQ(utf8(assigned.value().u.bstrVal), "abc");
    assigned = fromVariant;
    EXPECT_EQ(assigned.type(), VT_UI8 | VT_ARRAY);

    HGCmnVariant moved(std::move(copy));
    EXPECT_EQ(utf8(moved.value().u.bstrVal), "abc");
    EXPECT_EQ(copy.type(), VT_EMPTY);
    moved = std::move(assigned);
    EXPECT_EQ(moved.type(), VT_UI8 | VT_ARRAY);
    EXPECT_EQ(assigned.type(), VT_EMPTY);
}

TEST(HGCmnVariant, CopyToClearAndFailures)
{
    HGCmnVariant text(u"out");
    VARIANT destination;
    VariantInit(&destination);
    destination.vt = VT_BSTR;
    destination.u.bstrVal = SysAllocString(u"old"); // cleared by copyTo
    EXPECT_EQ(text.copyTo(&destination), S_OK);
    ASSERT_EQ(destination.vt, VT_BSTR);
    EXPECT_EQ(utf8(destination.u.bstrVal), "out");
    EXPECT_NE(destination.u.bstrVal, text.value().u.bstrVal);
    VariantClear(&destination);
    EXPECT_EQ(text.copyTo(nullptr), E_INVALIDARG);

    EXPECT_EQ(text.clear(), S_OK);
    EXPECT_EQ(text.type(), VT_EMPTY);

    VARIANT unknown;
    VariantInit(&unknown);
    unknown.vt = 99;
    HGCmnVariant value(uint32_t(5));
    // The copy fails on the unknown type and drops the old 5 as well. The constructor has no
    // return value to report this, so its caller has to look for VT_EMPTY.
    EXPECT_NE(value.copyFrom(unknown), S_OK);
    EXPECT_EQ(value.type(), VT_EMPTY);
    EXPECT_EQ(HGCmnVariant(unknown).type(), VT_EMPTY);
}

} // namespace
