// The host library's answers to the plug-in, called through its callback
// table the way the plug-in calls them.
#include "host/OctHost.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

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

// Blocks given back in any order leave nothing outstanding; a second free
// of the same memory is a foreign free and leaves the heap alone.
TEST_F(HostLibraryTest, BlocksFreedInAnyOrderAndASecondFreeIsForeign)
{
    octhost::HostValue number;
    number.itemId = u"Line.Count";
    number.value.vt = OCT_VT_I4;
    number.value.u.lVal = 3;
    host.setItemValues(u"Line", {number, number});
    OctValueBlock* first = nullptr;
    OctValueBlock* second = nullptr;
    uint32_t flag = 0;
    ASSERT_NE(host.callbacks()->getItemValues(1, nullptr, u"Line", &first, &flag), 0);
    ASSERT_NE(host.callbacks()->getItemValues(1, nullptr, u"Line", &second, &flag), 0);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(host.outstandingAllocations(), 2u * (4u + 2u)); // block, three arrays, two variants each

    void* firstWords = first->words;
    freeBlock(first); // the older one first
    EXPECT_EQ(host.outstandingAllocations(), 6u);
    host.callbacks()->free(firstWords);
    EXPECT_EQ(host.foreignFrees(), 1u);
    freeBlock(second);
    EXPECT_EQ(host.outstandingAllocations(), 0u);
    EXPECT_EQ(host.foreignFrees(), 1u);
}

// A sink with a highest level sees only the traces up to it; the host
// records every trace all the same.
TEST_F(HostLibraryTest, ASinkWithAHighestLevelSeesOnlyTracesUpToIt)
{
    std::vector<uint32_t> seen;
    host.setTraceSink([&](const octhost::TraceRecord& trace) { seen.push_back(trace.level); }, 1);
    const OctHostCallbacks* table = host.callbacks();
    for (uint32_t level : {0u, 3u, 1u, 2u})
        table->trace(0, level, u"a trace");
    host.setTraceSink(nullptr);
    EXPECT_EQ(seen, (std::vector<uint32_t>{0u, 1u}));
    EXPECT_EQ(host.countTraces(u"a trace"), 4u);
}

// A responder answers in place of the tables, with blocks of the host's
// memory; with recording off the host keeps no traces or queries, and its
// sink still sees every trace.
TEST_F(HostLibraryTest, AResponderAnswersAndNothingIsRecordedWhenRecordingIsOff)
{
    struct Responder : octhost::HostResponder {
        int32_t checkCondition(uint32_t, uintptr_t context, const std::u16string& keyword,
                               const OctValueBlock* block) override
        {
            return keyword == u"Mine" && context == 42 && block == nullptr ? 1 : 0;
        }
        int32_t getItemValues(uint32_t, const OctTriggerData*, const std::u16string& name, OctValueBlock** block,
                              uint32_t* flag) override
        {
            if (name != u"Tank")
                return 0;
            OctVariant value{};
            value.vt = OCT_VT_BSTR;
            value.u.bstrVal = OctBstrAlloc(u"full");
            *block = octhost::Host::instance().newValueBlock(
                {{u"sub.Tank", u"Tank", &value, 0x1C, 7}, {u"sub.Tank", u"Tank", nullptr, 0xC0, 8}});
            OctVariantClear(&value);
            *flag = 1;
            return 1;
        }
    } responder;
    host.setResponder(&responder);
    host.setRecording(false);
    size_t sunk = 0;
    host.setTraceSink([&](const octhost::TraceRecord&) { ++sunk; });

    const OctHostCallbacks* table = host.callbacks();
    EXPECT_EQ(table->checkCondition(1, 42, u"Mine", nullptr), 1);
    EXPECT_EQ(table->checkCondition(1, 42, u"Default", nullptr), 0); // the responder decides, not the table
    OctValueBlock* block = nullptr;
    uint32_t flag = 0;
    ASSERT_EQ(table->getItemValues(1, nullptr, u"Tank", &block, &flag), 1);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(flag, 1u);
    ASSERT_EQ(block->count, 2);
    EXPECT_EQ(std::u16string(block->items[0].subscriptionItemId), u"sub.Tank");
    EXPECT_EQ(std::u16string(block->values[0].value->u.bstrVal), u"full");
    EXPECT_EQ(block->values[0].quality, 0x1C);
    EXPECT_EQ(block->values[1].value->vt, OCT_VT_EMPTY);
    EXPECT_EQ(block->values[1].timestamp, 8u);
    freeBlock(block);
    EXPECT_EQ(table->getItemValues(1, nullptr, u"Other", &block, &flag), 0);
    table->trace(0, 3, u"not kept");

    EXPECT_EQ(sunk, 1u);
    EXPECT_TRUE(host.traces().empty());
    EXPECT_TRUE(host.itemQueries().empty());
    EXPECT_TRUE(host.conditionKeywords().empty());
    EXPECT_EQ(host.outstandingAllocations(), 0u);
    host.setTraceSink(nullptr);
}

} // namespace
