#include "frame/TraceText.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

TEST(FormatTraceTextTest, FormatsWideTextsAndWindowsLengthModifiers)
{
    EXPECT_EQ(std::u16string(FormatTraceText(u"  OCTItems: %lu", 7u)), u"  OCTItems: 7");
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
    EXPECT_EQ(result.size(), kTraceTextCapacity - 1);
}

TEST(FormatTraceTextTest, EachThreadHasItsOwnBuffer)
{
    const char16_t* mine = FormatTraceText(u"main %d", 1);
    const char16_t* theirs = nullptr;
    std::thread other([&] { theirs = FormatTraceText(u"other %d", 2); });
    other.join();
    EXPECT_NE(mine, theirs);
    EXPECT_EQ(std::u16string(mine), u"main 1");
}

} // namespace
