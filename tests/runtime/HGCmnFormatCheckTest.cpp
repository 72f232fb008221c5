// The compile-time format check: which argument types each conversion
// takes, and that checked calls print what the formatter always printed.
// The calls the check refuses are compiled by FormatMismatchCases.cpp
// (see CMakeLists.txt), which must not compile.
#include "runtime/HGCmnFormatCheck.h"

#include "runtime/HGCmnFormat.h"
#include "runtime/HGCmnString.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

using HGCmnFormatCheck::Check;
using HGCmnFormatCheck::Fault;
using HGCmnFormatCheck::Result;
using HGCmnFormatCheck::TypeList;

enum class Color { Red = 3 };
enum Plain { PlainValue = 4 };

// Accepted: every conversion with the types the formatter reads for it.
static_assert(Check<TypeList<>>(u"no conversion, 100%% plain") == Result(Fault::None, 0));
static_assert(Check<TypeList<int, unsigned, int16_t, uint8_t, bool, char16_t>>(u"%d %u %hd %hhu %i %c") ==
              Result(Fault::None, 0));
static_assert(Check<TypeList<uint32_t, int32_t, uint32_t>>(u"%lu %ld %8.8lX") == Result(Fault::None, 0));
static_assert(Check<TypeList<int64_t, uint64_t, long long, unsigned long>>(u"%lld %I64u %jd %llX") ==
              Result(Fault::None, 0));
static_assert(Check<TypeList<size_t, uintptr_t, ptrdiff_t>>(u"%zu %zX %td") == Result(Fault::None, 0));
static_assert(Check<TypeList<double, float, long double>>(u"%f %.3g %Lf") == Result(Fault::None, 0));
static_assert(Check<TypeList<const char16_t*, char16_t*, char16_t[4], std::nullptr_t>>(u"%s %-10.5s %s %s") ==
              Result(Fault::None, 0));
static_assert(Check<TypeList<int, int, const char16_t*>>(u"%*.*s") == Result(Fault::None, 0));
static_assert(Check<TypeList<const void*, int*>>(u"%p %p") == Result(Fault::None, 0));
static_assert(Check<TypeList<Color, Plain>>(u"%d %u") == Result(Fault::None, 0));
static_assert(Check<TypeList<uint32_t>>(u"%I32u") == Result(Fault::None, 0));

// Refused, with the fault and the argument's number.
static_assert(Check<TypeList<unsigned long>>(u"%lu") == Result(Fault::NotAnIntegerOf32Bits, 1));
static_assert(Check<TypeList<const char16_t*, size_t>>(u"%s %d") == Result(Fault::NotAnIntegerOf32Bits, 2));
static_assert(Check<TypeList<double>>(u"%d") == Result(Fault::NotAnIntegerOf32Bits, 1));
static_assert(Check<TypeList<uint32_t>>(u"%llu") == Result(Fault::NotAnIntegerOf64Bits, 1));
static_assert(Check<TypeList<uint32_t>>(u"%zu") == Result(Fault::NotAPointerSizedInteger, 1));
static_assert(Check<TypeList<int>>(u"%f") == Result(Fault::NotAFloatingPointNumber, 1));
static_assert(Check<TypeList<double>>(u"%Lf") == Result(Fault::NotALongDouble, 1));
static_assert(Check<TypeList<uintptr_t>>(u"%p") == Result(Fault::NotAPointer, 1));
static_assert(Check<TypeList<const char*>>(u"%s") == Result(Fault::NotAUtf16Text, 1));
static_assert(Check<TypeList<HGCmnString>>(u"%s") == Result(Fault::NotAUtf16Text, 1));
static_assert(Check<TypeList<int, const char16_t*>>(u"%d %s %d") == Result(Fault::TooFewArguments, 3));
static_assert(Check<TypeList<int, int>>(u"%d") == Result(Fault::TooManyArguments, 2));
static_assert(Check<TypeList<int64_t, const char16_t*>>(u"%*s") == Result(Fault::StarTakesAnInt, 1));
static_assert(Check<TypeList<int>>(u"%.*d") == Result(Fault::TooFewArguments, 2));
static_assert(Check<TypeList<int*>>(u"%n") == Result(Fault::UnknownConversion, 1));
static_assert(Check<TypeList<int>>(u"%y") == Result(Fault::UnknownConversion, 1));
static_assert(Check<TypeList<>>(u"ends with %") == Result(Fault::IncompleteDirective, 1));
static_assert(Check<TypeList<>>(nullptr) == Result(Fault::NullFormat, 0));

std::u16string Formatted(const char16_t* format, ...)
{
    char16_t buffer[256];
    va_list args;
    va_start(args, format);
    HGCmnFormatV(buffer, 256, format, args);
    va_end(args);
    return buffer;
}

// A checked call prints what the unchecked formatter prints for the same
// arguments; the two 64-bit "%lu" arguments of the system now pass 32 bits
// and print the same for values in range.
TEST(HGCmnFormatCheckTest, CheckedCallsPrintAsBefore)
{
    char16_t buffer[256];
    EXPECT_EQ(HGCmnFormat(buffer, 256, u"the %s thread did not end within %lu ms; waiting on", u"REST",
                          static_cast<uint32_t>(2000ul)),
              54);
    EXPECT_EQ(std::u16string(buffer), u"the REST thread did not end within 2000 ms; waiting on");
    EXPECT_EQ(std::u16string(buffer), Formatted(u"the %s thread did not end within %lu ms; waiting on", u"REST",
                                                 static_cast<uint32_t>(2000)));

    HGCmnString text;
    EXPECT_GT(HGCMN_STRING_FORMAT(text, u"[%s|%8.8lX|] %I64d %zX %c%-4.2f|%*d", u"T", 0xABCDu, int64_t{-5},
                                  static_cast<size_t>(0x1F), u'Z', 2.5, 3, 7),
              0);
    EXPECT_EQ(std::u16string(text.c_str()), u"[T|0000ABCD|] -5 1F Z2.50|  7");
}

} // namespace
