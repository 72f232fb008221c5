// The six host entry points, driven through the exports with the host
// library: status codes, traces with their task handles and levels, task
// slots, and bad input from the host.
#include "tests/frame/FrameTestSupport.h"

#include <atomic>
#include <thread>
#include <vector>

namespace {

using octhost::TraceRecord;

// The traces recorded so far, as (handle, level, text).
std::vector<TraceRecord> tracesOf(const octhost::Host& host, uint32_t handle)
{
    // Keeps the recording order and drops other handles, so one task's traces can be compared as a
    // sequence even when others were recorded in between.
    std::vector<TraceRecord> result;
    for (const TraceRecord& record : host.traces())
        if (record.taskHandle == handle)
            result.push_back(record);
    return result;
}

::testing::AssertionResult sameTraces(const std::vector<TraceRecord>& actual, const std::vector<TraceRecord>& expected)
{
    // Comparing the sizes first makes an extra or absent trace a failure and lets the loop index
    // both vectors with one counter.
    if (actual.size() != expected.size())
        return ::testing::AssertionFailure() << actual.size() << " traces instead of " << expected.size();
    for (size_t i = 0; i < actual.size(); ++i) {
        // The first difference ends the comparison. The texts are UTF-16 and are converted to
        // UTF-8 for the message.
        if (actual[i].taskHandle != expected[i].taskHandle || actual[i].level != expected[i].level ||
            actual[i].text != expected[i].text)
            return ::testing::AssertionFailure()
                   << "trace " << i << ": (" << actual[i].taskHandle << ", " << actual[i].level << ", \""
                   << octhost::ToUtf8(actual[i].text) << "\") instead of (" << expected[i].taskHandle << ", "
                   << expected[i].level << ", \"" << octhost::ToUtf8(expected[i].text) << "\")";
    }
    return ::testing::AssertionSuccess();
}

// An initialized plug-in; every case leaves it terminated again, so the next
// case finds the slots cleared.
class EntryPointTest : public frametest::PluginFixture {
protected:
    void SetUp() override
    {
        frametest::PluginFixture::SetUp();
        // A fatal assertion in the base SetUp returns from that function only, so this check keeps
        // initialize from being called after a failed setup.
        if (HasFatalFailure())
            return;
        ASSERT_EQ(plugin.initialize(host.callbacks()), OCT_S_OK);
    }
    void TearDown() override
    {
        // A second terminate would answer OCT_E_FAIL, so a case that has already ended the plug-in
        // must have set terminated. A plug-in that did not load is left alone.
        if (plugin.isLoaded() && !terminated) {
            EXPECT_EQ(plugin.terminate(), OCT_S_OK);
        }
        frametest::PluginFixture::TearDown();
    }

    // To be set by a case that leaves the plug-in terminated. A case that terminates and then
    // initializes again leaves it false, so that TearDown still ends the plug-in.
    bool terminated = false;
};

TEST_F(EntryPointTest, AddTaskTracesItemsAndHandsOutIndexes)
{
    octhost::TaskRecords records;
    records.addItem(u"Channel1.Tag1", u"Plant.Temperature");
    records.addItem(u"Channel1.Tag2", u"Plant.Pressure");
    const uintptr_t key = records.addTrigger(OCT_TRIGGER_ITEM, u"", u"On change");
    host.clearTraces();

    ASSERT_EQ(records.addTask(plugin, 42, u"LOCALE\ten-US\n"), OCT_S_OK);
    EXPECT_EQ(records.taskIndex, 1u);
    // Pins the full sequence for handle 42: the entry trace, the item count, then one line per
    // item with an index of three digits that starts at 000.
    EXPECT_TRUE(sameTraces(tracesOf(host, 42),
                           {{42, 3, u"OCTAddTask - REST Client"},
                            {42, 3, u"traceOCTItems"},
                            {42, 3, u"  OCTItems: 2"},
                            {42, 3, u"    [000] ##### Subscription Item ID: Channel1.Tag1 | OCT Item ID: Plant.Temperature"},
                            {42, 3, u"    [001] ##### Subscription Item ID: Channel1.Tag2 | OCT Item ID: Plant.Pressure"}}));
    ASSERT_EQ(records.itemRefs.size(), 2u);
    // Compared by address: the references handed out must point at the host's own item records,
    // not at copies with equal content.
    EXPECT_EQ(records.itemRefs[0], &records.items()[0]);
    EXPECT_EQ(records.itemRefs[1], &records.items()[1]);
    ASSERT_EQ(records.triggerKeys.size(), 1u);
    EXPECT_EQ(records.triggerKeys[0], key);
    EXPECT_EQ(host.registeredKinds(), (std::vector<uint32_t>{OCT_KIND_REST, OCT_KIND_NOSQL}));

    octhost::TaskRecords second;
    ASSERT_EQ(second.addTask(plugin, 43, u""), OCT_S_OK);
    // Handle 42 holds slot 1, so the next task gets index 2.
    EXPECT_EQ(second.taskIndex, 2u);
    // Kinds are registered again by every task.
    EXPECT_EQ(host.registeredKinds().size(), 4u);
}

TEST_F(EntryPointTest, TaskHandleZeroLeavesItsSlotFree)
{
    octhost::TaskRecords records;
    ASSERT_EQ(records.addTask(plugin, 0, u""), OCT_S_OK);
    EXPECT_EQ(records.taskIndex, 1u);
    ASSERT_EQ(records.addTask(plugin, 0, u""), OCT_S_OK);
    EXPECT_EQ(records.taskIndex, 1u);
    // A slot that holds handle 0 still counts as free, so both tasks above got index 1 and handle
    // 9 gets it as well. Only now is slot 1 taken, and handle 10 moves on to index 2.
    ASSERT_EQ(records.addTask(plugin, 9, u""), OCT_S_OK);
    EXPECT_EQ(records.taskIndex, 1u);
    ASSERT_EQ(records.addTask(plugin, 10, u""), OCT_S_OK);
    EXPECT_EQ(records.taskIndex, 2u);
}

TEST_F(EntryPointTest, NullRecordsAndOutPointersAreAccepted)
{
    // The counts claim 3 triggers and 2 items, but both arrays are null. The plug-in has to treat
    // them as empty, which is why the trace checked next says 0 items and not 2.
    EXPECT_EQ(plugin.addTask(5, nullptr, 3, nullptr, 2, nullptr, nullptr, nullptr, nullptr), OCT_S_OK);
    EXPECT_TRUE(host.hasTrace(u"  OCTItems: 0", 3));

    // Arrays given, but the host's out arrays missing.
    OctItemRecord item{};
    OctTriggerRecord trigger{};
    // Unlike in the first call, the out pointers themselves are valid here, but the arrays they
    // lead to are null, so there is no place to store a key or an item reference.
    uintptr_t* noKeys = nullptr;
    const OctItemRecord** noRefs = nullptr;
    uint32_t index = 0;
    EXPECT_EQ(plugin.addTask(6, u"", 1, &trigger, 1, &item, &index, &noKeys, &noRefs), OCT_S_OK);
    // The first call took slot 1 for handle 5 although it had no pointer through which to report
    // the index, so this task gets 2.
    EXPECT_EQ(index, 2u);
    // An item whose texts are null is traced with empty texts.
    EXPECT_TRUE(host.hasTrace(u"    [000] ##### Subscription Item ID:  | OCT Item ID: ", 3));
}

// One firing and what it must trace. The task added by the test has handle 77 and index 1; a case
// with another index expects handle 0 in its traces, because no task stands behind that index.
struct FireCase {
    const char* name;
    uint32_t taskIndex;
    bool withData;
    // Also decides whether a value block is passed: 0 passes none, a negative count passes a block
    // with that count but without records.
    int32_t changedCount;
    uint8_t type;
    uint32_t expectedHandle;
    const char16_t* expectedSummary;
    // GoogleTest finds this function by argument lookup and prints the case's name in its messages
    // instead of the bytes of the struct.
    friend void PrintTo(const FireCase& c, std::ostream* os) { *os << c.name; }
};

// Each case gets its own SetUp and TearDown, so the slots are clear again and the task added by
// the test has index 1 every time.
class FireTriggerTest : public EntryPointTest, public ::testing::WithParamInterface<FireCase> {};

TEST_P(FireTriggerTest, TracesTheFiringAndTheUnknownKey)
{
    const FireCase& c = GetParam();
    octhost::TaskRecords records;
    ASSERT_EQ(records.addTask(plugin, 77, u""), OCT_S_OK);
    ASSERT_EQ(records.taskIndex, 1u);
    host.clearTraces();

    // A negative count must not reach the cast: -5 as size_t would ask for a gigantic vector. The
    // vectors stay empty then, while block.count below still carries -5 to the plug-in.
    std::vector<OctItemRecord> items(c.changedCount > 0 ? static_cast<size_t>(c.changedCount) : 0);
    std::vector<OctValueRecord> values(items.size());
    OctValueBlock block{};
    block.count = c.changedCount;
    block.items = items.data();
    block.values = values.data();
    OctTriggerData data{};
    data.type = c.type;
    data.dataChanged = c.changedCount != 0 ? &block : nullptr;

    // The task was added without triggers, so this key belongs to none. The firing still returns
    // OCT_S_OK and reports the key in a level 1 trace.
    const uintptr_t unknownKey = 0x1234ABCD;
    EXPECT_EQ(plugin.fireTrigger(c.taskIndex, unknownKey, c.withData ? &data : nullptr), OCT_S_OK);
    const uint32_t h = c.expectedHandle;
    // Compares all recorded traces, not just those of one handle, so a trace under a wrong handle
    // fails the case too. The closing trace must follow even though the key was invalid.
    EXPECT_TRUE(sameTraces(host.traces(), {{h, 3, u"OCTFireTrigger - REST Client"},
                                           {h, 2, c.expectedSummary},
                                           {h, 3, u"ExecuteActions"},
                                           {h, 1, u"ExecuteActions: Invalid trigger key: 0x1234ABCD"},
                                           {h, 3, u"OCTFireTrigger terminated !"}}));
}

// A negative count is traced as 0, and null data as count 0 with type 0. Index 2 is a free slot,
// while 0 and 257 lie outside the valid range 1 to 256; all three are traced under handle 0 and
// still return OCT_S_OK.
INSTANTIATE_TEST_SUITE_P(
    Cases, FireTriggerTest,
    ::testing::Values(
        FireCase{"DataChange", 1, true, 2, OCT_TRIGGER_DATA_CHANGE, 77,
                 u"  Number of datachanged items: 2 - Trigger type: 3"},
        FireCase{"NoBlock", 1, true, 0, OCT_TRIGGER_TIMER, 77, u"  Number of datachanged items: 0 - Trigger type: 4"},
        FireCase{"NegativeCount", 1, true, -5, OCT_TRIGGER_ITEM, 77,
                 u"  Number of datachanged items: 0 - Trigger type: 1"},
        FireCase{"NullData", 1, false, 0, 0, 77, u"  Number of datachanged items: 0 - Trigger type: 0"},
        FireCase{"FreeSlot", 2, true, 0, OCT_TRIGGER_ITEM, 0, u"  Number of datachanged items: 0 - Trigger type: 1"},
        FireCase{"IndexZero", 0, true, 0, OCT_TRIGGER_ITEM, 0, u"  Number of datachanged items: 0 - Trigger type: 1"},
        FireCase{"IndexBeyond256", 257, true, 0, OCT_TRIGGER_ITEM, 0,
                 u"  Number of datachanged items: 0 - Trigger type: 1"}),
    [](const ::testing::TestParamInfo<FireCase>& info) { return std::string(info.param.name); });

// A host that announces a trace level before OCTInitialize gets no trace
// above it; the next initialization without the announcement gets all again.
TEST_F(EntryPointTest, AnnouncedTraceLevelDropsTheLevelsAbove)
{
    // SetUp has already initialized the plug-in without the variable, so it must be ended first
    // for the announcement to come before an initialization.
    ASSERT_EQ(plugin.terminate(), OCT_S_OK);
    host.clearTraces();
    setenv("OCT_TRACE_LEVEL", "2", 1);
    ASSERT_EQ(plugin.initialize(host.callbacks()), OCT_S_OK);
    // Removed before the firing, which must still honour the level: it is taken over during
    // initialize. It also leaves the environment clean for the initialization at the end of this
    // case.
    unsetenv("OCT_TRACE_LEVEL");
    octhost::TaskRecords records;
    ASSERT_EQ(records.addTask(plugin, 77, u""), OCT_S_OK);
    host.clearTraces();
    OctTriggerData data{};
    data.type = OCT_TRIGGER_TIMER;
    EXPECT_EQ(plugin.fireTrigger(records.taskIndex, 0x1234ABCD, &data), OCT_S_OK);
    // Of the five traces of a firing, the three with level 3 are dropped. Level 2 equals the
    // announced limit and stays, as does level 1.
    EXPECT_TRUE(sameTraces(host.traces(), {{77, 2, u"  Number of datachanged items: 0 - Trigger type: 4"},
                                           {77, 1, u"ExecuteActions: Invalid trigger key: 0x1234ABCD"}}));

    ASSERT_EQ(plugin.terminate(), OCT_S_OK);
    ASSERT_EQ(plugin.initialize(host.callbacks()), OCT_S_OK);
    // The expected trace has level 3, so its arrival shows that the limit of 2 did not outlive the
    // terminate. The plug-in stays initialized for TearDown.
    EXPECT_TRUE(host.hasTrace(u"OCTInitialize - REST Client", 3));
}

TEST_F(EntryPointTest, RemoveTaskOnlyTracesAndTheTaskKeepsRunning)
{
    octhost::TaskRecords records;
    ASSERT_EQ(records.addTask(plugin, 31, u""), OCT_S_OK);
    host.clearTraces();

    // No task was added with handle 999. The call succeeds all the same and traces the handle just
    // as it was given.
    EXPECT_EQ(plugin.removeTask(999), OCT_S_OK);
    EXPECT_TRUE(sameTraces(host.traces(), {{999, 3, u"OCTRemoveTask - REST Client"}}));

    host.clearTraces();
    EXPECT_EQ(plugin.fireTrigger(records.taskIndex, 0x10, nullptr), OCT_S_OK);
    EXPECT_TRUE(host.hasTrace(u"OCTFireTrigger - REST Client", 3));
    // Five is the full set of traces of a firing with an unknown key. All of them carry handle 31,
    // so the slot still maps its index to the task.
    EXPECT_EQ(tracesOf(host, 31).size(), 5u);
}

// One query and its status. For nodeName, null and an empty text are different inputs: with id 44
// the first is answered and the second gives no value.
struct SystemItemCase {
    const char* name;
    uint32_t id;
    const char16_t* nodeName;
    OctStatus expected;
    friend void PrintTo(const SystemItemCase& c, std::ostream* os) { *os << c.name; }
};

// Shares the fixture, so each query runs against a newly initialized plug-in with the one task
// that the test adds.
class SystemItemTest : public EntryPointTest, public ::testing::WithParamInterface<SystemItemCase> {};

TEST_P(SystemItemTest, AnswersPluginItemsAndReleasesTheOldValue)
{
    const SystemItemCase& c = GetParam();
    octhost::TaskRecords records;
    ASSERT_EQ(records.addTask(plugin, 2, u""), OCT_S_OK);
    OctVariant value{};
    // The variant starts out owning a text. A stored answer has to release it, while a query
    // without a value has to leave it in place; the type checked below tells the two apart.
    value.vt = OCT_VT_BSTR;
    value.u.bstrVal = OctBstrAlloc(u"old content, released by the plug-in when it stores");
    host.clearTraces();

    EXPECT_EQ(plugin.getValueForSystemItem(c.id, c.nodeName, &value), c.expected);
    if (c.expected == OCT_S_OK) {
        // Nothing is queued for sending here, so each answered item has the value 0.
        EXPECT_EQ(value.vt, OCT_VT_UI4);
        EXPECT_EQ(value.u.ulVal, 0u);
    } else {
        EXPECT_EQ(value.vt, OCT_VT_BSTR);
    }
    // Where no value was stored, the variant still owns the text from above, and this call frees
    // it.
    OctVariantClear(&value);
    // A query is silent once the manager exists. addTask has created it, and clearTraces has
    // removed the trace of its creation.
    EXPECT_TRUE(host.traces().empty());
}

// Ids 44, 45, 59 and 60 are answered without a connection. Id 31 asks about a single connection
// and gives no value, since none is configured, and an unknown id is no error but also
// OCT_S_NOVALUE.
INSTANTIATE_TEST_SUITE_P(
    Items, SystemItemTest,
    ::testing::Values(SystemItemCase{"RestPendingRequests", 44, nullptr, OCT_S_OK},
                      SystemItemCase{"RestPendingReplies", 45, nullptr, OCT_S_OK},
                      SystemItemCase{"NoSqlPendingRequests", 59, nullptr, OCT_S_OK},
                      SystemItemCase{"NoSqlPendingReplies", 60, nullptr, OCT_S_OK},
                      SystemItemCase{"PluginItemWithNodeName", 44, u"anything", OCT_S_OK},
                      SystemItemCase{"EmptyNodeName", 44, u"", OCT_S_NOVALUE},
                      SystemItemCase{"ConnectionItemWithoutConnections", 31,
                                     u"_System.Data_Destination.REST.Conn1", OCT_S_NOVALUE},
                      SystemItemCase{"ConnectionItemWithNullName", 31, nullptr, OCT_S_NOVALUE},
                      SystemItemCase{"UnknownId", 9999, nullptr, OCT_S_NOVALUE}),
    [](const ::testing::TestParamInfo<SystemItemCase>& info) { return std::string(info.param.name); });

// Id 44 would be answered, but without a variant there is no place for the value, so the status is
// OCT_S_NOVALUE and not a failure.
TEST_F(EntryPointTest, SystemItemWithoutVariantStoresNothing)
{
    EXPECT_EQ(plugin.getValueForSystemItem(44, nullptr, nullptr), OCT_S_NOVALUE);
}

TEST_F(EntryPointTest, EmptyNodeNameIsAnsweredWithoutTheManager)
{
    // No task is added in this case, because addTask would create the manager and its creation
    // could no longer be seen in the traces.
    OctVariant value{};
    host.clearTraces();
    EXPECT_EQ(plugin.getValueForSystemItem(44, u"", &value), OCT_S_NOVALUE);
    EXPECT_TRUE(host.traces().empty());
    // A null name reaches the manager, which is created on first use.
    EXPECT_EQ(plugin.getValueForSystemItem(44, nullptr, &value), OCT_S_OK);
    ASSERT_EQ(host.traces().size(), 1u);
    // rfind with position 0 can match at the start only, which makes this a prefix test; the rest
    // of the text is not compared.
    EXPECT_EQ(host.traces()[0].text.rfind(u"ConnectionManager: Created [", 0), 0u);
}

TEST_F(EntryPointTest, CertificateSettingsAreFetchedForBothKinds)
{
    // The plug-in frees the host's texts with free(); the sanitizer build
    // reports any it keeps.
    host.setCertificateSettings(u"REST", {u"", u".\\trusted", u"client.pem", u"client.key", u"rejected"});
    host.setCertificateSettings(u"NoSQL", {u"x", u"trusted", u"", u"", u"rejected"});
    octhost::TaskRecords records;
    // The settings have to be in place before this call, the only one this case makes into the
    // plug-in between SetUp and TearDown.
    EXPECT_EQ(records.addTask(plugin, 3, u""), OCT_S_OK);
}

TEST_F(EntryPointTest, TerminateReleasesTheManagerAndEndsEveryEntryPoint)
{
    octhost::TaskRecords records;
    ASSERT_EQ(records.addTask(plugin, 8, u""), OCT_S_OK);
    host.clearTraces();

    EXPECT_EQ(plugin.terminate(), OCT_S_OK);
    terminated = true;
    // The manager goes first (its workers end before it), then the
    // configuration reader.
    // The workers' and their queues' own traces are left out here.
    std::vector<TraceRecord> traces;
    // Drops the traces that begin with one of the four names, so that the three left over can be
    // checked by position.
    for (const TraceRecord& trace : host.traces()) {
        bool worker = false;
        for (const char16_t* prefix :
             {u"RestRequestWorker", u"CouchDBRequestWorker", u"MongoDBRequestWorker", u"RequestQueue"})
            worker = worker || trace.text.rfind(prefix, 0) == 0;
        if (!worker)
            traces.push_back(trace);
    }
    ASSERT_EQ(traces.size(), 3u);
    EXPECT_EQ(traces[0].text, u"OCTTerminate - REST Client");
    EXPECT_EQ(traces[0].level, 3u);
    EXPECT_EQ(traces[1].text.rfind(u"ConnectionManager: Destroyed [[OTH|", 0), 0u) << octhost::ToUtf8(traces[1].text);
    // 23 is the length of the expected ending, as 27 is below. The part between the beginning and
    // the ending is not compared.
    EXPECT_EQ(traces[1].text.substr(traces[1].text.size() - 23), u"| ConnectionManager]] !");
    EXPECT_EQ(traces[2].text.rfind(u"ConfigClientParser: Destroyed [[OTH|", 0), 0u) << octhost::ToUtf8(traces[2].text);
    EXPECT_EQ(traces[2].text.substr(traces[2].text.size() - 27), u"| ConfigRESTClientParser]]!");

    host.clearTraces();
    OctVariant value{};
    // In the terminated state each entry point fails before it traces anything, even its own entry
    // trace, so the list stays empty.
    EXPECT_EQ(plugin.terminate(), OCT_E_FAIL);
    EXPECT_EQ(records.addTask(plugin, 8, u""), OCT_E_FAIL);
    EXPECT_EQ(plugin.removeTask(8), OCT_E_FAIL);
    EXPECT_EQ(plugin.fireTrigger(1, 0x10, nullptr), OCT_E_FAIL);
    EXPECT_EQ(plugin.getValueForSystemItem(44, nullptr, &value), OCT_E_FAIL);
    EXPECT_TRUE(host.traces().empty());
}

// Three threads query a system item and fire a trigger while this thread adds tasks, so the calls
// overlap on the slots and the manager. The value is in running this under a thread or address
// sanitizer as well as in the statuses.
TEST_F(EntryPointTest, HostThreadsMayCallConcurrently)
{
    octhost::TaskRecords first;
    ASSERT_EQ(first.addTask(plugin, 1, u""), OCT_S_OK);

    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&] {
            // Each thread has a variant of its own; the calls share the plug-in's state, not the
            // host's output.
            OctVariant value{};
            while (!stop.load()) {
                if (plugin.getValueForSystemItem(44, nullptr, &value) == OCT_S_OK)
                    ++answered;
                plugin.fireTrigger(1, 0x99, nullptr);
            }
            OctVariantClear(&value);
        });
    }
    // With the first task this makes 51 slots, well below the 256 at which addTask would fail.
    for (int i = 0; i < 50; ++i) {
        octhost::TaskRecords records;
        records.addItem(u"s", u"i");
        ASSERT_EQ(records.addTask(plugin, 100 + i, u""), OCT_S_OK);
    }
    // Adding the tasks may be done before the threads have got far, so they are kept running until
    // more than 100 queries were answered.
    EXPECT_TRUE(testsupport::waitUntil([&] { return answered.load() > 100; }));
    // Has to come before the joins, since the threads loop until they see it.
    stop = true;
    for (std::thread& thread : threads)
        thread.join();
}

// --- cases that need a process of their own ----------------------------------

FRESH_PROCESS_TEST(EntryPointsFailBeforeInitialize, true)
{
    // Needs a process in which initialize has not been called yet; the fixture's cases cover the
    // state after a terminate instead.
    octhost::TaskRecords records;
    OctVariant value{};
    EXPECT_EQ(plugin.terminate(), OCT_E_FAIL);
    EXPECT_EQ(records.addTask(plugin, 1, u""), OCT_E_FAIL);
    EXPECT_EQ(plugin.removeTask(1), OCT_E_FAIL);
    EXPECT_EQ(plugin.fireTrigger(1, 0x10, nullptr), OCT_E_FAIL);
    EXPECT_EQ(plugin.getValueForSystemItem(44, nullptr, &value), OCT_E_FAIL);
    EXPECT_TRUE(host.traces().empty());
}

FRESH_PROCESS_TEST(NullCallbackTableServesEveryEntryPoint, true)
{
    // Null instead of a table is accepted, and the plug-in then has to work without calling back
    // into the host.
    ASSERT_EQ(plugin.initialize(nullptr), OCT_S_OK);
    octhost::TaskRecords records;
    records.addItem(u"sub", u"item");
    records.addTrigger(OCT_TRIGGER_ITEM, u"", u"trigger");
    ASSERT_EQ(records.addTask(plugin, 3, u"LOCALE\tde-DE\n"), OCT_S_OK);
    // Fires the key of a trigger that was really added, so the path behind a valid key is also run
    // without callbacks.
    EXPECT_EQ(plugin.fireTrigger(records.taskIndex, records.triggerKeys[0], nullptr), OCT_S_OK);
    OctVariant value{};
    EXPECT_EQ(plugin.getValueForSystemItem(44, nullptr, &value), OCT_S_OK);
    EXPECT_EQ(plugin.terminate(), OCT_S_OK);
    EXPECT_TRUE(host.traces().empty());
}

// A second table that only counts its traces.
std::atomic<int> g_secondTableTraces{0};
void secondTableTrace(uint32_t, uint32_t, const char16_t*)
{
    ++g_secondTableTraces;
}

FRESH_PROCESS_TEST(NestedInitializeKeepsTheFirstTable, true)
{
    OctHostCallbacks second{};
    second.trace = &secondTableTrace;

    ASSERT_EQ(plugin.initialize(host.callbacks()), OCT_S_OK);
    octhost::TaskRecords records;
    ASSERT_EQ(records.addTask(plugin, 4, u""), OCT_S_OK);
    // The second initialize succeeds, but its table is ignored: its own entry trace goes to the
    // first table, which makes two there and none in the second.
    ASSERT_EQ(plugin.initialize(&second), OCT_S_OK);
    EXPECT_EQ(g_secondTableTraces.load(), 0);
    EXPECT_EQ(host.countTraces(u"OCTInitialize - REST Client"), 2u);

    // The first terminate already ends the initialized state; the count
    // stays above zero, so the manager lives on.
    EXPECT_EQ(plugin.terminate(), OCT_S_OK);
    EXPECT_EQ(plugin.terminate(), OCT_E_FAIL);
    EXPECT_EQ(records.addTask(plugin, 4, u""), OCT_E_FAIL);
    // The refused terminate leaves no trace, so only the successful one is counted.
    EXPECT_EQ(host.countTraces(u"OCTTerminate - REST Client"), 1u);

    ASSERT_EQ(plugin.initialize(&second), OCT_S_OK);
    EXPECT_EQ(g_secondTableTraces.load(), 0);
    // The slots were not cleared: the first task's slot is still taken.
    ASSERT_EQ(records.addTask(plugin, 5, u""), OCT_S_OK);
    // Handle 4 still holds slot 1 from before the terminate, so handle 5 gets index 2.
    EXPECT_EQ(records.taskIndex, 2u);
    EXPECT_EQ(plugin.terminate(), OCT_S_OK);
    // Three initializes stand against two successful terminates, which leaves the count at 1; the
    // refused terminate must not have lowered it. At 0 the manager would have been destroyed and
    // traced that.
    for (const TraceRecord& record : host.traces()) {
        EXPECT_EQ(record.text.find(u"ConnectionManager: Destroyed"), std::u16string::npos);
    }
}

FRESH_PROCESS_TEST(AddTaskFailsWithoutInstanceOption, false)
{
    ASSERT_EQ(plugin.initialize(host.callbacks()), OCT_S_OK);
    octhost::TaskRecords records;
    records.addItem(u"sub", u"item");
    EXPECT_EQ(records.addTask(plugin, 12, u""), OCT_E_FAIL);
    // The items are traced before the instance folder is built, and nothing
    // after it happens: no kind is registered, no message names the cause.
    EXPECT_TRUE(sameTraces(tracesOf(host, 12), {{12, 3, u"OCTAddTask - REST Client"},
                                                {12, 3, u"traceOCTItems"},
                                                {12, 3, u"  OCTItems: 1"},
                                                {12, 3, u"    [000] ##### Subscription Item ID: sub | OCT Item ID: item"}}));
    EXPECT_TRUE(host.registeredKinds().empty());
    // The failed addTask does not end the initialized state, so terminate still succeeds.
    EXPECT_EQ(plugin.terminate(), OCT_S_OK);
}

FRESH_PROCESS_TEST(AllSlotsTakenAfter256Tasks, true)
{
    ASSERT_EQ(plugin.initialize(host.callbacks()), OCT_S_OK);
    octhost::TaskRecords records;
    // Handles 1001 to 1256 take the indexes 1 to 256 in order. Each handle is nonzero, as a slot
    // with handle 0 would be given out again.
    for (uint32_t i = 1; i <= 256; ++i) {
        ASSERT_EQ(records.addTask(plugin, 1000 + i, u""), OCT_S_OK);
        ASSERT_EQ(records.taskIndex, i);
    }
    host.clearTraces();
    // The 257th task fails after the entry trace and before its items are traced, so a single
    // trace is expected.
    EXPECT_EQ(records.addTask(plugin, 5000, u""), OCT_E_FAIL);
    EXPECT_TRUE(sameTraces(host.traces(), {{5000, 3, u"OCTAddTask - REST Client"}}));

    // Task index 256 still maps to its handle.
    host.clearTraces();
    EXPECT_EQ(plugin.fireTrigger(256, 0x10, nullptr), OCT_S_OK);
    // Handle 1256 is 1000 + 256, the task in the last slot. Five traces under it show that index
    // 256 is still in range, whereas 257 is traced under handle 0.
    EXPECT_EQ(tracesOf(host, 1256).size(), 5u);
    EXPECT_EQ(plugin.terminate(), OCT_S_OK);
}

} // namespace
