// The host library's answers to the plug-in, called through its callback
// table the way the plug-in calls them.
#include "host/OctHost.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

class HostLibraryTest : public ::testing::Test {
protected:
    void SetUp() override { host.reset(); }
    void TearDown() override { host.reset(); }

    // Frees a block the way the plug-in must: each variant cleared and
    // freed, then the three arrays and the block.
    void freeBlock(OctValueBlock* block)
    {
        const OctHostCallbacks* table = host.callbacks();
        for (int32_t i = 0; i < block->count; ++i) {
            OctVariantClear(block->values[i].value);
            table->free(block->values[i].value);
        }
        table->free(block->items);
        table->free(block->values);
        table->free(block->words);
        table->free(block);
    }

    octhost::Host& host = octhost::Host::instance();
};

TEST_F(HostLibraryTest, ItemValuesAreDeepCopiesThatOutliveTheCall)
{
    octhost::HostValue text;
    text.itemId = u"Plant.Name";
    text.value.vt = OCT_VT_BSTR;
    text.value.u.bstrVal = OctBstrAlloc(u"Line 1");
    text.quality = 0x1C;
    text.timestamp = 132000000000000000ull;
    octhost::HostValue number;
    number.itemId = u"Plant.Count";
    number.value.vt = OCT_VT_I4;
    number.value.u.lVal = -7;
    host.setItemValues(u"Plant", {text, number}, 1);
    OctVariantClear(&text.value); // the host keeps its own copy

    OctValueBlock* block = nullptr;
    uint32_t flag = 0;
    ASSERT_NE(host.callbacks()->getItemValues(1, nullptr, u"Plant", &block, &flag), 0);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(flag, 1u);
    ASSERT_EQ(block->count, 2);
    // The item texts stay readable after the call returned.
    EXPECT_EQ(std::u16string(block->items[0].itemId), u"Plant.Name");
    EXPECT_EQ(std::u16string(block->items[1].itemId), u"Plant.Count");
    EXPECT_EQ(std::u16string(block->values[0].value->u.bstrVal), u"Line 1");
    EXPECT_EQ(block->values[0].quality, 0x1C);
    EXPECT_EQ(block->values[0].timestamp, 132000000000000000ull);
    EXPECT_EQ(block->values[1].value->u.lVal, -7);

    // Replacing the values keeps the texts of blocks still in use.
    host.setItemValues(u"Plant", {});
    EXPECT_EQ(std::u16string(block->items[0].itemId), u"Plant.Name");

    freeBlock(block);
    EXPECT_EQ(host.outstandingAllocations(), 0u);
    EXPECT_EQ(host.foreignFrees(), 0u);
}

TEST_F(HostLibraryTest, UnknownAndEmptyItemsAndForeignFrees)
{
    OctValueBlock* block = reinterpret_cast<OctValueBlock*>(0x1);
    uint32_t flag = 7;
    EXPECT_EQ(host.callbacks()->getItemValues(1, nullptr, u"Nowhere", &block, &flag), 0);

    host.setItemValues(u"Empty", {});
    EXPECT_NE(host.callbacks()->getItemValues(1, nullptr, u"Empty", &block, &flag), 0);
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(flag, 0u);

    void* notFromHost = std::malloc(8);
    host.callbacks()->free(notFromHost);
    EXPECT_EQ(host.foreignFrees(), 1u);
    std::free(notFromHost);
}

} // namespace
