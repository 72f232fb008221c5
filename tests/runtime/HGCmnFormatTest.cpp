// The UTF-16 printf behind every trace text and HGCmnString::format.
#include "runtime/HGCmnFormat.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace {

// Goes through HGCmnFormatV with a va_list, so the compiler does not check the arguments against
// the format; a caller must pass exactly what each conversion reads. A failing format is recorded
// as a test failure, but the buffer is still returned.
std::u16string format(const char16_t* fmt, ...)
{
    char16_t buffer[256];
    va_list args;
    va_start(args, fmt);
    // The capacity is counted in char16_t units, so 256 and not the 512 bytes of the buffer.
    int length = HGCmnFormatV(buffer, sizeof buffer / sizeof buffer[0], fmt, args);
    va_end(args);
    EXPECT_GE(length, 0);
    return buffer;
}

TEST(HGCmnFormatTest, ConversionsFlagsWidthsAndPrecisions)
{
    // The texts are formatted while the table is built. Narrowing keeps the low bits: 70000 -
    // 65536 = 4464 for "h" and 300 - 256 = 44 for "hh". Precision cuts a string before the width
    // pads it, so "%-4.2s" makes "ab" and two spaces. 2.25 is an exact tie and rounds to the even
    // digit, 2.2.
    struct Case {
        std::u16string actual;
        std::u16string expected;
    } cases[] = {
        {format(u"%d|%i|%u", -12, 34, 56u), u"-12|34|56"},
        {format(u"[%5d][%-5d][%05d]", 42, 42, 42), u"[   42][42   ][00042]"},
        {format(u"%+d % d", 7, 7), u"+7  7"},
        // A flag written twice means what it means once.
        {format(u"[%--5d][%++d][%0-0-3d][%#-#8x]", 42, 7, 5, 255u), u"[42   ][+7][5  ][0xff    ]"},
        // "l" is 32 bits, as the system's formats were written for it.
        {format(u"%lu %li %lX", 4000000000u, -5, 0xDEADBEEFu), u"4000000000 -5 DEADBEEF"},
        {format(u"%8.8lX", 0x1Au), u"0000001A"},
        {format(u"%3.3lu", 7u), u"007"},
        {format(u"%I64d %I64u %lld %llu", INT64_MIN, UINT64_MAX, -1ll, 1ull),
         u"-9223372036854775808 18446744073709551615 -1 1"},
        {format(u"%zX %zu", static_cast<uintptr_t>(0xABCDEF0123ull), static_cast<size_t>(99)), u"ABCDEF0123 99"},
        {format(u"%hd %hu %hhd %hhu", 70000, 70000, 300, 300), u"4464 4464 44 44"},
        {format(u"%x %o %#x", 255u, 8u, 255u), u"ff 10 0xff"},
        {format(u"%.2f %e %G %g", 3.14159, 1500.0, 0.0001, 1e20), u"3.14 1.500000e+03 0.0001 1e+20"},
        {format(u"%*d|%-*d|%.*f", 4, 1, 3, 2, 1, 2.25), u"   1|2  |2.2"},
        {format(u"%c%c%c", u'A', 0x00E9, 0x4E2D), u"A\u00E9\u4E2D"},
        {format(u"[%s][%.3s][%6s][%-6s]", u"text", u"text", u"ab", u"ab"), u"[text][tex][    ab][ab    ]"},
        {format(u"[%-4.2s]", u"abcdef"), u"[ab  ]"},
        {format(u"%s", static_cast<const char16_t*>(nullptr)), u"(null)"},
        {format(u"100%% %s", u"\U0001F600"), u"100% \U0001F600"},
        {format(u"plain text"), u"plain text"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.actual, c.expected);
}

// Whole numbers without flags, width or precision are written without the
// C library; they must read as the C library writes them.
TEST(HGCmnFormatTest, PlainWholeNumbersReadAsTheCLibraryWritesThem)
{
    // Widening unit by unit is enough because the C library's output here is ASCII: digits,
    // letters, minus signs and bars.
    auto widened = [](const char* text) { return std::u16string(text, text + std::char_traits<char>::length(text)); };
    // The values change sign and digit count, and INT32_MIN is included because its magnitude does
    // not fit in an int32_t.
    const int32_t signed32[] = {0, 1, -1, 9, 10, -10, 1234567, INT32_MIN, INT32_MAX};
    for (const int32_t value : signed32) {
        char expected[128];
        std::snprintf(expected, sizeof expected, "%d|%i|%u|%x|%X|%o", value, value, static_cast<unsigned>(value),
                      static_cast<unsigned>(value), static_cast<unsigned>(value), static_cast<unsigned>(value));
        EXPECT_EQ(format(u"%d|%i|%u|%x|%X|%o", value, value, static_cast<unsigned>(value),
                         static_cast<unsigned>(value), static_cast<unsigned>(value), static_cast<unsigned>(value)),
                  widened(expected))
            << value;
    }
    // 4294967296 is 2^32, whose low 32 bits are zero; a formatter that read half the argument
    // would print 0, and -1 for -4294967297.
    const int64_t signed64[] = {0, -1, 4294967296ll, -4294967297ll, INT64_MIN, INT64_MAX};
    for (const int64_t value : signed64) {
        const auto bits = static_cast<unsigned long long>(value);
        // The longest row needs 20 + 20 + 16 + 16 + 22 digits and signs plus 4 bars, 98
        // characters, so nothing is cut.
        char expected[128];
        std::snprintf(expected, sizeof expected, "%lld|%llu|%llx|%llX|%llo", static_cast<long long>(value), bits,
                      bits, bits, bits);
        // "I64" is not standard C, so the C library gets "%lld" and "%llu" for the same values.
        EXPECT_EQ(format(u"%I64d|%I64u|%llx|%llX|%llo", value, static_cast<uint64_t>(value), bits, bits, bits),
                  widened(expected))
            << value;
    }
}

TEST(HGCmnFormatTest, CutsToTheCapacityAndReportsTheFullLength)
{
    char16_t buffer[6];
    // The full text "abcdef-12345" has 6 + 1 + 5 = 12 units; the buffer takes five of them and the
    // terminating zero.
    EXPECT_EQ(HGCmnFormat(buffer, 6, u"%s-%d", u"abcdef", 12345), 12);
    EXPECT_EQ(std::u16string(buffer), u"abcde");

    char16_t untouched[1] = {u'x'};
    // With capacity 0 not even the terminating zero may be written, yet the length is still
    // counted.
    EXPECT_EQ(HGCmnFormat(untouched, 0, u"%d", 123), 3);
    EXPECT_EQ(untouched[0], u'x');

    char16_t one[1];
    // Capacity 1 has room for the terminating zero alone.
    EXPECT_EQ(HGCmnFormat(one, 1, u"abc"), 3);
    EXPECT_EQ(one[0], 0);
}

TEST(HGCmnFormatTest, InvalidFormatsReportFailure)
{
    // HGCmnFormat refuses these formats when compiling; the function behind
    // it still refuses them at run time.
    char16_t buffer[32];
    // Gives "%n" a valid target, so a formatter that did honour it would not write to stray
    // memory.
    int written = 0;
    EXPECT_EQ(HGCmnFormatUnchecked(buffer, 32, u"count%n", &written), -1);
    EXPECT_EQ(HGCmnFormatUnchecked(buffer, 32, u"ends with %"), -1);
    EXPECT_EQ(HGCmnFormatUnchecked(buffer, 32, u"bad %y conversion"), -1);
    EXPECT_EQ(HGCmnFormatUnchecked(buffer, 32, nullptr), -1);
    // The buffer starts uninitialised, so this zero was written by a failing call: a refused
    // format leaves an empty text.
    EXPECT_EQ(buffer[0], 0);
}

} // namespace
