/*
 * Checks how trace texts are put together as UTF-16, either from a printf-like format by
 * FormatTraceText or piece by piece by TraceLine. Both have to give the same text and cut it at
 * the same length, so the formatted result serves as the expected value for the assembled one. The
 * formatter returns a pointer into a buffer that belongs to the calling thread, which is why
 * results are copied into strings before they are compared.
 */
#include "frame/TraceText.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>

namespace {

TEST(FormatTraceTextTest, FormatsWideTextsAndWindowsLengthModifiers)
{
    EXPECT_EQ(std::u16string(FormatTraceText(u"  OCTItems: %lu", 7u)), u"  OCTItems: 7");
    // The precision in %3.3lu pads with zeros, so 2 becomes 002.
    EXPECT_EQ(std::u16string(FormatTraceText(u"    [%3.3lu] ##### Subscription Item ID: %s | OCT Item ID: %s", 2u,
                                             u"sub", u"item")),
              u"    [002] ##### Subscription Item ID: sub | OCT Item ID: item");
    EXPECT_EQ(std::u16string(FormatTraceText(u"key 0x%zX", static_cast<uintptr_t>(0xABCDEF0123ull))),
              u"key 0xABCDEF0123");
}

TEST(FormatTraceTextTest, CutsLongResultsTo399Units)
{
    std::u16string longText(1000, u'x');
    std::u16string result = FormatTraceText(u"%s", longText.c_str());
    // The capacity counts the terminating zero, so one unit less remains for text.
    EXPECT_EQ(result.size(), kTraceTextCapacity - 1);
}

// A line put together from its parts reads as its format gives it, numbers
// at their limits included, and is cut where a formatted text is.
TEST(TraceLineTest, ReadsAsItsFormatGivesIt)
{
    const std::u16string name = u"store-1";
    struct Case {
        long long length;
        uint32_t count;
        long long position;
    } cases[] = {
        {0, 0, 0},
        {-1, 1, 9},
        {10, 10, 1048576},
        {INT64_MIN, UINT32_MAX, INT64_MAX},
    };
    for (const Case& c : cases) {
        TraceLine line;
        line << u"RequestSafTask ";
        line.append(name.data(), name.size());
        line << u" writeToFile: length " << c.length << u", count " << c.count << u", position " << c.position
             << u".";
        const std::u16string formatted = FormatTraceText(u"RequestSafTask %s writeToFile: length %lld, count %lu, "
                                                         u"position %lld.",
                                                         name.c_str(), c.length, c.count, c.position);
        EXPECT_EQ(std::u16string(line.text()), formatted) << c.length;
    }

    const std::u16string longText(1000, u'x');
    TraceLine cut;
    // The five units of "head " leave room for 394 of the 1000 x, and the tail and the number are
    // dropped.
    cut << u"head ";
    cut.append(longText.data(), longText.size());
    cut << u" tail " << 42ll;
    EXPECT_EQ(std::u16string(cut.text()), std::u16string(FormatTraceText(u"head %s tail %lld", longText.c_str(), 42ll)));
    EXPECT_EQ(std::u16string(cut.text()).size(), kTraceTextCapacity - 1);
}

TEST(FormatTraceTextTest, EachThreadHasItsOwnBuffer)
{
    const char16_t* mine = FormatTraceText(u"main %d", 1);
    const char16_t* theirs = nullptr;
    std::thread other([&] { theirs = FormatTraceText(u"other %d", 2); });
    other.join();
    // Only the address is compared: the other thread has ended, and its buffer may be gone with
    // it.
    EXPECT_NE(mine, theirs);
    EXPECT_EQ(std::u16string(mine), u"main 1");
}

} // namespace
