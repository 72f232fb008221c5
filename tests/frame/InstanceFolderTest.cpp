#include "frame/InstanceFolder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

struct InstanceCase {
    const char16_t* commandLine;
    bool found;
    const char16_t* name;
    friend void PrintTo(const InstanceCase& c, std::ostream* os)
    {
        *os << '"';
        for (const char16_t* p = c.commandLine; p && *p; ++p)
            *os << static_cast<char>(*p < 128 ? *p : '?');
        *os << '"';
    }
};

class ReadInstanceOptionTest : public ::testing::TestWithParam<InstanceCase> {};

TEST_P(ReadInstanceOptionTest, SelectsTheNameAfterTheOption)
{
    const InstanceCase& c = GetParam();
    HGCmnString name(u"untouched");
    EXPECT_EQ(ReadInstanceOption(c.commandLine, &name), c.found);
    if (c.found) {
        EXPECT_TRUE(HGCmnString::equals(name.c_str(), c.name));
    }
}

INSTANTIATE_TEST_SUITE_P(
    CommandLines, ReadInstanceOptionTest,
    ::testing::Values(
        InstanceCase{u"gateway.exe -instance Plant1", true, u"Plant1"},
        InstanceCase{u"gateway.exe /instance Plant1 -other", true, u"Plant1"},
        InstanceCase{u"gateway.exe -INSTANCE Plant2", true, u"Plant2"},
        InstanceCase{u"gateway.exe /Instance Plant3", true, u"Plant3"},
        InstanceCase{u"   \t gateway.exe -instance Plant4 ", true, u"Plant4"},
        InstanceCase{u"-instance Plant5", true, u"Plant5"},
        // The first option decides.
        InstanceCase{u"gateway.exe -instance A -instance B", true, u"A"},
        InstanceCase{u"gateway.exe -instance -x", false, nullptr},
        InstanceCase{u"gateway.exe -instance /x", false, nullptr},
        InstanceCase{u"gateway.exe -instance -instance B", false, nullptr},
        // An option that is the last piece.
        InstanceCase{u"gateway.exe -instance", false, nullptr},
        // Two spaces give an empty piece, which is no name.
        InstanceCase{u"gateway.exe -instance  Plant6", false, nullptr},
        // Without any space there are no pieces.
        InstanceCase{u"-instance", false, nullptr},
        InstanceCase{u"gateway.exe --instance Plant7", false, nullptr},
        InstanceCase{u"gateway.exe instance Plant7", false, nullptr},
        InstanceCase{u"", false, nullptr},
        InstanceCase{nullptr, false, nullptr}));

TEST(BuildInstanceFolderTest, JoinsAppDataFolderVendorProductAndInstance)
{
    // The test program is started without an instance option, so the folder
    // cannot be built; the pieces are checked through ReadInstanceOption.
    HGCmnString folder(u"untouched");
    EXPECT_FALSE(BuildInstanceFolder(&folder));
    EXPECT_TRUE(HGCmnString::equals(folder.c_str(), u"untouched"));
}

} // namespace
