// The host's trace through the plug-in's copy of the callback table: checked
// formats print as they always did, formats chosen at run time are checked
// at run time, and a level the host announces drops the traces above it.
#include "frame/HostCallbacks.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace {

// One trace as the callback received it. The text is copied into a string, so an entry stays valid
// after the traced buffer is reused.
struct Traced {
    uint32_t level;
    std::u16string text;
};

std::mutex g_tracedLock;
std::vector<Traced> g_traced; // guarded by g_tracedLock

// Stands in for the host's trace function. The table holds a plain function pointer, which can
// carry no object, so the records live in globals; the first argument is not recorded.
void Capture(uint32_t, uint32_t level, const char16_t* text)
{
    std::lock_guard<std::mutex> lock(g_tracedLock);
    g_traced.push_back({level, text});
}

class HostTraceTest : public ::testing::Test {
protected:
    // The table starts zeroed with only the trace entry set, and it may be a local because
    // install() keeps a copy. The final taken() throws away what was recorded before the test body
    // starts.
    void SetUp() override
    {
        OctHostCallbacks table{};
        table.trace = &Capture;
        HostCallbacks::install(&table);
        taken();
    }
    void TearDown() override
    {
        // The environment belongs to the whole process, so a level left set here could reach a
        // later test.
        unsetenv("OCT_TRACE_LEVEL");
        HostCallbacks::clear();
    }
    // What was traced since the last call.
    static std::vector<Traced> taken()
    {
        std::lock_guard<std::mutex> lock(g_tracedLock);
        std::vector<Traced> result;
        // Swapping with an empty vector hands over the records and empties the global in one step
        // under the lock, so no trace is lost or returned twice.
        result.swap(g_traced);
        return result;
    }
    static std::vector<uint32_t> levelsOf(const std::vector<Traced>& traced)
    {
        std::vector<uint32_t> levels;
        for (const Traced& t : traced)
            levels.push_back(t.level);
        return levels;
    }
};

TEST_F(HostTraceTest, CheckedCallsPrintAsBefore)
{
    // In these formats %lu stands for a 32-bit value as on Windows, while unsigned long may have
    // 64 bits here; hence the casts to uint32_t.
    HostTraceF(0, 0, u"ConnectionManager: the %s thread did not end within %lu ms; waiting on", u"REST",
               static_cast<uint32_t>(2000ul));
    HostTraceF(0, 3, u"Defined Actions: %lu", static_cast<uint32_t>(3));
    HostTraceF(0, 1, u"ExecuteActions: Invalid trigger key: 0x%zX", static_cast<uintptr_t>(0x1234ABCD));
    const std::vector<Traced> traced = taken();
    ASSERT_EQ(traced.size(), 3u);
    EXPECT_EQ(traced[0].text, u"ConnectionManager: the REST thread did not end within 2000 ms; waiting on");
    EXPECT_EQ(traced[1].text, u"Defined Actions: 3");
    EXPECT_EQ(traced[2].text, u"ExecuteActions: Invalid trigger key: 0x1234ABCD");
}

TEST_F(HostTraceTest, FormatsChosenAtRunTimeAreCheckedAtRunTime)
{
    const char16_t* fitting = u"RestTriggerAction - executing action: %s";
    // Two conversions but only one argument is passed: nothing matches %d. The trace still arrives
    // at its own level 2, with the format itself quoted in place of a formatted text.
    const char16_t* unfitting = u"RestTriggerAction - action %s of %d";
    HostTraceFRuntime(0, 2, fitting, u"post");
    HostTraceFRuntime(0, 2, unfitting, u"post");
    const std::vector<Traced> traced = taken();
    ASSERT_EQ(traced.size(), 2u);
    EXPECT_EQ(traced[0].text, u"RestTriggerAction - executing action: post");
    EXPECT_EQ(traced[1].level, 2u);
    EXPECT_EQ(traced[1].text, u"Trace format does not fit its arguments: RestTriggerAction - action %s of %d");
}

TEST_F(HostTraceTest, AnAnnouncedLevelDropsTheLevelsAbove)
{
    struct Case {
        const char* announced; // nullptr: none
        std::vector<uint32_t> delivered; // of the levels 0 to 3
    };
    // An empty value counts as no announcement, and a number above the highest level used, such as
    // 17, lets everything through.
    const Case cases[] = {
        {nullptr, {0, 1, 2, 3}}, {"", {0, 1, 2, 3}}, {"0", {0}},           {"1", {0, 1}},
        {"2", {0, 1, 2}},        {"3", {0, 1, 2, 3}}, {"17", {0, 1, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.announced ? c.announced : "(unset)");
        if (c.announced)
            setenv("OCT_TRACE_LEVEL", c.announced, 1);
        else
            unsetenv("OCT_TRACE_LEVEL");
        // The variable is evaluated in this call, so it has to be set or removed first.
        HostCallbacks::readAnnouncedTraceLevel();
        // Each way of tracing, at every level.
        for (uint32_t level = 0; level < 4; ++level)
            HostTraceF(0, level, u"formatted %lu", level);
        for (uint32_t level = 0; level < 4; ++level)
            HostTrace(0, level, u"plain");
        for (uint32_t level = 0; level < 4; ++level)
            HostTraceFRuntime(0, level, u"%s", u"chosen at run time");
        // The three loops above run one after another and order is kept, so the delivered levels
        // repeat three times: "1" gives 0, 1, 0, 1, 0, 1.
        std::vector<uint32_t> expected;
        for (int way = 0; way < 3; ++way)
            expected.insert(expected.end(), c.delivered.begin(), c.delivered.end());
        EXPECT_EQ(levelsOf(taken()), expected);
    }

    // clear() forgets the level: the next table gets every trace.
    HostCallbacks::clear();
    OctHostCallbacks table{};
    table.trace = &Capture;
    HostCallbacks::install(&table);
    HostTraceF(0, 3, u"%s", u"detail");
    EXPECT_EQ(levelsOf(taken()), std::vector<uint32_t>{3});
}

TEST_F(HostTraceTest, AValueThatIsNoLevelIsTracedAndIgnored)
{
    // In turn: no digits, a sign, trailing text, a leading space, and a number too large even for
    // 64 bits.
    for (const char* value : {"two", "-1", "1x", " 1", "99999999999999999999"}) {
        SCOPED_TRACE(value);
        setenv("OCT_TRACE_LEVEL", value, 1);
        HostCallbacks::readAnnouncedTraceLevel();
        // UINT32_MAX means that no level holds: no level can be above it, so nothing is dropped.
        EXPECT_EQ(HostCallbacks::announcedTraceLevel(), UINT32_MAX);
        const std::vector<Traced> traced = taken();
        // Exactly one trace, the complaint itself, at level 0, which every valid announced level
        // lets through.
        ASSERT_EQ(traced.size(), 1u);
        EXPECT_EQ(traced[0].level, 0u);
        EXPECT_EQ(traced[0].text, u"OCT_TRACE_LEVEL is no trace level: \"" +
                                      std::u16string(value, value + std::char_traits<char>::length(value)) +
                                      u"\"; every trace goes to the host");
        // The rejected value must not filter anything, so a trace at the highest level used here
        // still arrives.
        HostTraceF(0, 3, u"%s", u"detail");
        EXPECT_EQ(levelsOf(taken()), std::vector<uint32_t>{3});
    }
}

} // namespace
