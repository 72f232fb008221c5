// Triggers fired through the exports by the host library: the condition
// cache of a firing, the item-value queries of placeholders, the filled
// payloads that reach the workers, faulty host answers, the trigger
// settings shown as system items and the shutdown of the workers.
//
// The REST connection delivers to a recording server on loopback; the
// tests read the finished payloads from what arrived there, per action (each
// action posts to the path of its own name).
#include "tests/config/ConfigLines.h"
#include "tests/frame/FrameTestSupport.h"
#include "tests/support/RecordingServer.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using configtest::line;
using configtest::restLine;
using frametest::PluginFixture;
using octhost::HostValue;
using octhost::ItemAnswer;
using octhost::HostTrigger;

// A REST request line of connection t1 posting `payload` to the path that
// is the action's name.
std::u16string postLine(const std::u16string& action, const std::u16string& payload,
                        const std::u16string& condition = u"Default")
{
    // The path field is written in double quotes, which ReadRestActionPath removes, so action A1
    // posts to /A1, the target that accepted() looks for.
    return line({u"REST_REQ", condition, u"t1", action, u"Active", u"\"" + action + u"\"", u"POST", u"{}", payload,
                 u"application/json", u"x"});
}

// The defaults suit cases that care about the number alone: time 0 and quality 0xC0, the one value
// the hook in ConditionFalseForTheValuesStopsTheStatement accepts as good. Cases about the newest
// value or a bad quality pass their own.
HostValue intValue(const std::u16string& item, int32_t number, OctFileTime time = 0, uint16_t quality = 0xC0)
{
    HostValue value;
    value.itemId = item;
    value.value.vt = OCT_VT_I4;
    value.value.u.lVal = number;
    value.timestamp = time;
    value.quality = quality;
    return value;
}

std::u16string ToU16(const char* text)
{
    return octhost::FromUtf8(text);
}

// 2026-12-22 10:30:15.250 UTC as a FILETIME.
constexpr OctFileTime kSampleTime = 134424090152500000ull;

// A case collects triggers in TaskRecords, hands them over with addTask, tells the host what to
// answer and then fires by the key that addTrigger returned. Requests may still be under way when
// the firing returns, so payloads are read through waitForAccepted; most traces are checked
// straight away.
class TriggerExecutionTest : public PluginFixture {
protected:
    void SetUp() override
    {
        PluginFixture::SetUp();
        ASSERT_TRUE(m_server.start()) << m_server.error();
        ASSERT_EQ(plugin.initialize(host.callbacks()), OCT_S_OK);
    }
    void TearDown() override
    {
        // The traces of a failed case, or of every case with OCT_TEST_TRACES set.
        if (HasFailure() || std::getenv("OCT_TEST_TRACES")) {
            for (const auto& trace : host.traces())
                std::fprintf(stderr, "  trace %u: %s\n", trace.level, octhost::ToUtf8(trace.text).c_str());
        }
        // The memory counts below are read after terminate, since a block the plug-in still holds
        // before that would count as a leak. A case that terminates by itself has to initialize
        // again, because this call follows it.
        plugin.terminate();
        if (std::getenv("OCT_TEST_TRACES")) {
            for (const auto& trace : host.traces())
                std::fprintf(stderr, "  after: %s\n", octhost::ToUtf8(trace.text).c_str());
        }
        EXPECT_EQ(host.outstandingAllocations(), 0u) << "host memory the plug-in did not give back";
        EXPECT_EQ(host.foreignFrees(), 0u) << "memory freed that the host never gave";
        PluginFixture::TearDown();
    }

    // The REST connection t1 ("Conn1") to the recording server.
    std::u16string serverConnection() const
    {
        return restLine({u"t1", u"Conn1", u"Active", u"HTTP", serverAddress()});
    }
    std::u16string serverAddress() const { return octhost::FromUtf8("127.0.0.1:" + std::to_string(m_server.port())); }

    // Adds one task with the REST connection t1 and the triggers.
    void addTask(octhost::TaskRecords& records) { addTask(records, serverConnection()); }
    void addTask(octhost::TaskRecords& records, const std::u16string& connections)
    {
        // A failed assertion here leaves this helper, not the calling case, which then goes on
        // without a task. The cases add their triggers before this call.
        ASSERT_EQ(records.addTask(plugin, 7, connections), OCT_S_OK);
    }

    OctStatus fire(const octhost::TaskRecords& records, uintptr_t key, const OctTriggerData* data = nullptr)
    {
        // The status says little about the actions: a key that was never added gives OCT_S_OK too,
        // as KeyNeverAddedIsTracedAndRunsNothing shows. What ran is judged by traces and payloads.
        return plugin.fireTrigger(records.taskIndex, key, data);
    }

    // The payloads that arrived for an action so far.
    std::vector<std::u16string> accepted(const std::u16string& action) const
    {
        const std::string target = "/" + octhost::ToUtf8(action);
        std::vector<std::u16string> payloads;
        for (const testsupport::RecordedRequest& request : m_server.requests()) {
            // A CouchDB document's revision request carries no payload.
            if (request.target == target && request.method != "HEAD")
                payloads.push_back(octhost::FromUtf8(request.body));
        }
        return payloads;
    }

    // Waits until `count` payloads of the action arrived.
    std::vector<std::u16string> waitForAccepted(const std::u16string& action, size_t count) const
    {
        // A timeout is not reported here: the list then comes back short and the caller's
        // comparison fails with what did arrive. The list can also be longer than count, since the
        // wait ends at count or more.
        testsupport::waitUntil([&] { return accepted(action).size() >= count; });
        return accepted(action);
    }

    size_t countOf(const std::vector<std::u16string>& texts, const std::u16string& text) const
    {
        size_t count = 0;
        for (const auto& entry : texts)
            count += entry == text ? 1 : 0;
        return count;
    }

    // As a member it outlives TearDown(), so the server is still there while terminate() ends the
    // workers.
    testsupport::RecordingServer m_server;
};

// The fired key is made up rather than taken from addTrigger, whose result is ignored. The firing
// still returns OCT_S_OK; the trace gives the key in hex, and the missing closing trace shows that
// the run ended early.
TEST_F(TriggerExecutionTest, KeyNeverAddedIsTracedAndRunsNothing)
{
    octhost::TaskRecords records;
    records.addTrigger(OCT_TRIGGER_ITEM, postLine(u"A1", u"x"), u"T");
    addTask(records);
    EXPECT_EQ(fire(records, 0x1234), OCT_S_OK);
    EXPECT_TRUE(host.hasTrace(u"ExecuteActions: Invalid trigger key: 0x1234", 1));
    EXPECT_FALSE(host.hasTrace(u"Execute Actions: terminated !"));
}

TEST_F(TriggerExecutionTest, TriggerWithoutActionsIsStoredAndReportsNone)
{
    octhost::TaskRecords records;
    const uintptr_t key = records.addTrigger(OCT_TRIGGER_ITEM, u"", u"Empty");
    addTask(records);
    fire(records, key);
    EXPECT_TRUE(host.hasTrace(u"Defined Actions: 0", 3));
    EXPECT_TRUE(host.hasTrace(u"ExecuteActions: There are no configured actions", 3));
}

// Uses the same empty trigger as TriggerWithoutActionsIsStoredAndReportsNone, but the task gets no
// connection line. The firing is still traced, yet ends before the actions are counted, so the
// text with the count of 0 must not appear.
TEST_F(TriggerExecutionTest, NoConnectionMeansNoActionsRun)
{
    octhost::TaskRecords records;
    const uintptr_t key = records.addTrigger(OCT_TRIGGER_ITEM, u"", u"Empty");
    addTask(records, u"");
    fire(records, key);
    EXPECT_TRUE(host.hasTrace(u"ExecuteActions", 3));
    EXPECT_FALSE(host.hasTrace(u"Defined Actions: 0"));
}

TEST_F(TriggerExecutionTest, RepeatedPlaceholderIsQueriedOnceAndFilledEverywhere)
{
    octhost::TaskRecords records;
    const uintptr_t key =
        records.addTrigger(OCT_TRIGGER_ITEM, postLine(u"A1", u"{\"v\":#%-ItemValue%A-%#,\"w\":#%-ItemValue%A-%#}"), u"T");
    addTask(records);
    // Set after addTask: the values are asked for at each firing, not when the trigger is stored.
    host.setItemValues(u"#%-ItemValue%A-%#", {intValue(u"A", 42)});
    fire(records, key);
    EXPECT_EQ(waitForAccepted(u"A1", 1), std::vector<std::u16string>{u"{\"v\":42,\"w\":42}"});
    EXPECT_EQ(host.itemQueries(), std::vector<std::u16string>{u"#%-ItemValue%A-%#"});
    EXPECT_TRUE(host.hasTrace(u"Defined Actions: 1", 3));
    EXPECT_TRUE(host.hasTrace(u"Execute Actions: terminated !", 3));

    // Between firings the working text is the template again.
    host.setItemValues(u"#%-ItemValue%A-%#", {intValue(u"A", 43)});
    // If the first firing had written 42 into the template itself, no placeholder would be left
    // and this body would carry 42 again.
    fire(records, key);
    EXPECT_EQ(waitForAccepted(u"A1", 2).back(), u"{\"v\":43,\"w\":43}");
}

// A placeholder without a source gets the trigger's item name put in: #%-ItemValue-%# is asked as
// #%-ItemValue%Tank1%-%#. The extra % after the name sets this query apart from one whose source
// is written out, such as #%-ItemValue%Tank1-%#, so the host answer has to be registered in
// exactly that form.
TEST_F(TriggerExecutionTest, PlaceholderWithoutSourceAsksForTheTriggerItem)
{
    octhost::TaskRecords records;
    const uintptr_t named = records.addTrigger(OCT_TRIGGER_ITEM, postLine(u"Named", u"level=#%-ItemValue-%#"), u"Tank1");
    const uintptr_t unnamed = records.addTrigger(OCT_TRIGGER_ITEM, postLine(u"Unnamed", u"level=#%-ItemValue-%#"));
    addTask(records);
    host.setItemValues(u"#%-ItemValue%Tank1%-%#", {intValue(u"Tank1", 7)});

    fire(records, named);
    EXPECT_EQ(waitForAccepted(u"Named", 1), std::vector<std::u16string>{u"level=7"});

    // Without an item name the gap stays empty, giving #%-ItemValue%%-%#. The query is still made,
    // no answer is registered for it, and the action is refused with a trace that names it.
    fire(records, unnamed);
    EXPECT_TRUE(host.hasTrace(u"ITriggerAction:applyPlaceholderReplacement: Invalid placeholders requested for this "
                              u"type of trigger: Unnamed",
                              1));
    EXPECT_EQ(host.itemQueries().back(), u"#%-ItemValue%%-%#");
}

TEST_F(TriggerExecutionTest, FalseConditionIsAskedOncePerFiringAndSendsNothing)
{
    octhost::TaskRecords records;
    const uintptr_t key = records.addTrigger(
        OCT_TRIGGER_ITEM, postLine(u"First", u"a", u"OneBadQuality") + postLine(u"Second", u"b", u"OneBadQuality") + postLine(u"Third", u"c"),
        u"T");
    addTask(records);
    host.setCondition(u"OneBadQuality", false);

    fire(records, key);
    // Two of the three actions share OneBadQuality, so without the cache it would be asked twice
    // in this firing. Each of the two stopped actions still gets its own trace.
    EXPECT_EQ(countOf(host.conditionKeywords(), u"OneBadQuality"), 1u);
    EXPECT_EQ(countOf(host.conditionKeywords(), u"Default"), 1u);
    EXPECT_TRUE(host.hasTrace(u"ITriggerAction: Condition evaluated as FALSE - could not execute action: First", 1));
    EXPECT_TRUE(host.hasTrace(u"ITriggerAction: Condition evaluated as FALSE - could not execute action: Second", 1));
    EXPECT_EQ(waitForAccepted(u"Third", 1).size(), 1u);
    EXPECT_TRUE(accepted(u"First").empty());
    EXPECT_TRUE(accepted(u"Second").empty());

    // The cache belongs to one firing.
    fire(records, key);
    // One question for each firing makes 2 in all; asking for each action would have made 4 by
    // now.
    EXPECT_EQ(countOf(host.conditionKeywords(), u"OneBadQuality"), 2u);
}

TEST_F(TriggerExecutionTest, ConditionFalseForTheValuesStopsTheStatement)
{
    octhost::TaskRecords records;
    const uintptr_t key = records.addTrigger(OCT_TRIGGER_ITEM, postLine(u"A1", u"#%-ItemValue%A-%#", u"AllGoodQuality"), u"T");
    addTask(records);
    host.setItemValues(u"#%-ItemValue%A-%#", {intValue(u"A", 1, 0, 0x00)});
    // Holds for the firing, fails for the bad-quality values of A.
    host.setConditionHook([](const std::u16string& keyword, const OctValueBlock* block) -> std::optional<bool> {
        if (keyword != u"AllGoodQuality")
            return std::nullopt;
        // For the firing itself no block with bad values is given and the answer is true; for the
        // action the block holds A with quality 0x00, so the answer is false. The count is tested
        // before values[0] is read.
        return !(block && block->count > 0 && block->values[0].quality != 0xC0);
    });
    fire(records, key);
    EXPECT_TRUE(host.hasTrace(u"ITriggerAction: Condition evaluated as FALSE for items used in action - could not "
                              u"execute statement: A1",
                              1));
    EXPECT_EQ(countOf(host.conditionKeywords(), u"AllGoodQuality"), 2u); // the firing's, then the values' (not cached)

    // Good values: the same action sends.
    host.setItemValues(u"#%-ItemValue%A-%#", {intValue(u"A", 2)});
    fire(records, key);
    EXPECT_EQ(waitForAccepted(u"A1", 1), std::vector<std::u16string>{u"2"});
}

// No answer is registered for Nope at first. That costs more than the one firing: the action keeps
// the state, so a value that becomes known later does not bring it back.
TEST_F(TriggerExecutionTest, UnknownPlaceholderMakesTheActionUnusable)
{
    octhost::TaskRecords records;
    const uintptr_t key = records.addTrigger(OCT_TRIGGER_ITEM, postLine(u"A1", u"v=#%-ItemValue%Nope-%#"), u"T");
    addTask(records);
    fire(records, key);
    EXPECT_TRUE(host.hasTrace(u"ITriggerAction:ExecuteActions: Invalid placeholders #%-ItemValue%Nope-%# requested", 2));
    EXPECT_TRUE(host.hasTrace(u"ITriggerAction: Action contains unreplaced placeholders: v=#%-ItemValue%Nope-%#", 0));
    EXPECT_TRUE(host.hasTrace(u"ITriggerAction: Items associated condition is: TRUE", 0));

    // Known later, the action still does not run.
    host.setItemValues(u"#%-ItemValue%Nope-%#", {intValue(u"Nope", 1)});
    fire(records, key);
    EXPECT_EQ(host.countTraces(u"ITriggerAction: Items associated condition is: TRUE"), 2u);
    EXPECT_TRUE(accepted(u"A1").empty());
}

TEST_F(TriggerExecutionTest, SeveralValuesNewestWinsAndTheOlderIsTraced)
{
    octhost::TaskRecords records;
    const uintptr_t key = records.addTrigger(OCT_TRIGGER_DATA_CHANGE, postLine(u"A1", u"v=#%-DataValue%A-%#"), u"T");
    addTask(records);
    // The newer value comes second, so taking the first entry would send 11. The times differ by
    // 10 FILETIME units, one microsecond, which is too small to see in milliseconds; the
    // comparison needs the full time.
    host.setItemValues(u"#%-DataValue%A-%#", {intValue(u"A", 11, kSampleTime), intValue(u"A", 22, kSampleTime + 10)},
                       /*flag=*/0);
    fire(records, key);
    EXPECT_EQ(waitForAccepted(u"A1", 1), std::vector<std::u16string>{u"v=22"});
    EXPECT_TRUE(host.hasTrace(u"ITriggerAction: Multiple values received for item \"A\", action \"A1\", dropping older "
                              u"value: 11",
                              3));
    EXPECT_EQ(host.countTraces(u"ITriggerAction: Multiple values received for item \"A\", action \"A1\", dropping "
                               u"older value: 22"),
              0u);

    // The placeholder is back for the next firing.
    host.setItemValues(u"#%-DataValue%A-%#", {intValue(u"A", 5)});
    // This value carries time 0 and is thus older than the 22 sent before. It is used all the
    // same, as times are compared within one firing.
    fire(records, key);
    EXPECT_EQ(waitForAccepted(u"A1", 2).back(), u"v=5");
}

TEST_F(TriggerExecutionTest, SeveralValuesOfTwoItemsAreMergedAndEachGetsItsNewest)
{
    octhost::TaskRecords records;
    const uintptr_t key = records.addTrigger(
        OCT_TRIGGER_DATA_CHANGE, postLine(u"A1", u"a=#%-DataValue%A-%#;b=#%-DataValue%B-%#;q=#%-DataQuality%B-%#"),
        u"T");
    addTask(records);
    // The newest entry stands first for A (1 at +30, before 2 at 0 and 3 at +20) and last for B (5
    // at +5, after 4 at 0), so the position in the answer cannot decide.
    host.setItemValues(u"#%-DataValue%A-%#", {intValue(u"A", 1, kSampleTime + 30), intValue(u"A", 2, kSampleTime),
                                              intValue(u"A", 3, kSampleTime + 20)});
    host.setItemValues(u"#%-DataValue%B-%#", {intValue(u"B", 4, kSampleTime), intValue(u"B", 5, kSampleTime + 5)});
    // The quality query has its own answer: 0x40 renders as 64. Were the quality taken from the
    // newest value of B, which has 0xC0, the text would show 192.
    host.setItemValues(u"#%-DataQuality%B-%#", {intValue(u"B", 0, kSampleTime, 0x40)});
    fire(records, key);
    EXPECT_EQ(waitForAccepted(u"A1", 1), std::vector<std::u16string>{u"a=1;b=5;q=64"});
    for (const char16_t* dropped : {u"item \"A\", action \"A1\", dropping older value: 2",
                                    u"item \"A\", action \"A1\", dropping older value: 3",
                                    u"item \"B\", action \"A1\", dropping older value: 4"}) {
        EXPECT_TRUE(host.hasTrace(u"ITriggerAction: Multiple values received for " + std::u16string(dropped), 3))
            << octhost::ToUtf8(dropped);
    }
}

TEST_F(TriggerExecutionTest, SeveralValuesWithHostFlagTakeTheFirst)
{
    octhost::TaskRecords records;
    const uintptr_t key = records.addTrigger(OCT_TRIGGER_DATA_CHANGE, postLine(u"A1", u"v=#%-DataValue%A-%#"), u"T");
    addTask(records);
    // With flag 1 the entry at index 0 is the one sent, here 11; the cases above pass 0 or leave
    // the flag out.
    host.setItemValues(u"#%-DataValue%A-%#", {intValue(u"A", 11, kSampleTime + 10), intValue(u"A", 22, kSampleTime)},
                       /*flag=*/1);
    fire(records, key);
    EXPECT_EQ(waitForAccepted(u"A1", 1), std::vector<std::u16string>{u"v=11"});
}

TEST_F(TriggerExecutionTest, RenderingsOfEveryPlaceholderKind)
{
    // The last seven digits of kSampleTime, 2500000, are the part of the second in units of 100
    // ns, which gives the 250 in the cases that show milliseconds.
    struct Case {
        const char* name;
        std::u16string payload;
        std::u16string expected;
    };
    // The connection keeps times in UTC; the default mask is
    // "YYYY-mm-ddTHH:MM:SS.FFFZ".
    const std::vector<Case> cases = {
        {"Value", u"#%-ItemValue%A-%#", u"42"},
        {"VariableValue", u"#%-VariableValue%A-%#", u"42"},
        {"Quality", u"#%-ItemQuality%A-%#", u"216"},
        {"QualityString", u"#%-ItemQualityString%A-%#", u"GOOD (local override)"},
        {"VariableQualityString", u"#%-VariableQualityString%A-%#", u"GOOD (local override)"},
        {"TimestampWithFraction", u"#%-ItemTimestampMS%A-%#", u"2026-12-22T10:30:15.250Z"},
        {"OctTimestampWithFraction", u"#%-DataTimestampOCTMS%A-%#", u"2026-12-22T10:30:15.250Z"},
        {"MillisecondPart", u"#%-ItemTimestampMSPart%A-%#", u"250"},
        {"ItemId", u"#%-ItemItemID%A-%#", u"A"},
        {"SubscriptionId", u"#%-ItemSubscriptionID%A-%#", u"sub.A"},
        {"TypeNameInAnyCase", u"#%-itemvalue%A-%#", u"42"},
        {"TabWithText", u"#%-TAB%A-%#", u"A"},
        {"UnknownTypeStays", u"#%-ItemWhatever%A-%#", u"#%-ItemWhatever%A-%#"},
    };
    octhost::TaskRecords records;
    std::vector<uintptr_t> keys;
    for (const Case& c : cases)
        keys.push_back(records.addTrigger(OCT_TRIGGER_ITEM, postLine(ToU16(c.name), c.payload), u"T"));
    addTask(records);
    for (const Case& c : cases) {
        // Every placeholder names its source: the query is the placeholder.
        HostValue value = intValue(u"A", 42, kSampleTime, 0xD8);
        // Different from the item id A, so that the two id placeholders cannot be mixed up
        // unnoticed. The quality 0xD8 is 216 in decimal and reads as good with a local override.
        value.subscriptionItemId = u"sub.A";
        host.setItemValues(c.payload, {value});
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        // Two cases stand out. A TAB placeholder with a further part sends A here, not a tab. An
        // unknown type is sent as it was written, with a trace, whereas a source the host does not
        // know keeps the action from being sent at all.
        fire(records, keys[i]);
        EXPECT_EQ(waitForAccepted(ToU16(cases[i].name), 1), std::vector<std::u16string>{cases[i].expected});
    }
    EXPECT_TRUE(host.hasTrace(u"ITriggerAction: Wrong placeholder requested ! Placeholder: #%-ItemWhatever%A-%#", 0));
}

TEST_F(TriggerExecutionTest, SpecialCharacterPlaceholdersAreNeverQueried)
{
    octhost::TaskRecords records;
    // Names count in any letter case, and CR directly followed by LF gives one line break. No item
    // value is registered: these placeholders are resolved without the host, so the action runs
    // all the same.
    const uintptr_t key =
        records.addTrigger(OCT_TRIGGER_ITEM, postLine(u"A1", u"a#%-TAB-%#b#%-cr-%##%-LF-%#c#%-CRLF-%#"), u"T");
    addTask(records);
    fire(records, key);
    EXPECT_EQ(waitForAccepted(u"A1", 1), std::vector<std::u16string>{u"a\tb\r\nc\r\n"});
    EXPECT_TRUE(host.itemQueries().empty());
}

// Leaks are looked for in TearDown(), which checks that the host has no allocation outstanding
// after these answers.
TEST_F(TriggerExecutionTest, FaultyHostAnswersEndInTheirOutcomeWithoutLeaks)
{
    struct Case {
        const char* name;
        ItemAnswer answer;
        OctVarType type;
        bool invalid;          // the action becomes unusable
        bool placeholderStays; // sent with the placeholder as it was
        std::u16string text;   // otherwise: the text the value renders as
    };
    // A block without readable values leaves the placeholder in the text;
    // a missing VARIANT renders as an empty one, an unknown type by its code.
    const std::vector<Case> cases = {
        {"NullBlock", ItemAnswer::NullBlock, OCT_VT_I4, true, false, u""},
        {"EmptyBlock", ItemAnswer::EmptyBlock, OCT_VT_I4, false, true, u""},
        {"NegativeCount", ItemAnswer::NegativeCount, OCT_VT_I4, false, true, u""},
        {"MissingArrays", ItemAnswer::MissingArrays, OCT_VT_I4, false, true, u""},
        {"NullVariant", ItemAnswer::NullVariants, OCT_VT_I4, false, false, u""},
        {"UnknownVariantType", ItemAnswer::Values, static_cast<OctVarType>(0x7F), false, false,
         u"VARIANT vt; 0x0000007F"},
    };
    octhost::TaskRecords records;
    std::vector<uintptr_t> keys;
    for (const Case& c : cases) {
        keys.push_back(records.addTrigger(OCT_TRIGGER_ITEM,
                                          line({u"REST_REQ", u"Default", u"t1", ToU16(c.name), u"Active", ToU16(c.name),
                                                u"POST", u"{}", u"v=#%-ItemValue%" + ToU16(c.name) + u"-%#",
                                                u"text/plain", u"x"}),
                                          u"T"));
    }
    addTask(records);
    for (const Case& c : cases) {
        HostValue value = intValue(ToU16(c.name), 1);
        // Replaces the type set by intValue() and leaves the number 1 in place. For type 0x7F the
        // number does not show: the text is the type code in eight hex digits.
        value.value.vt = c.type;
        host.setItemValues(u"#%-ItemValue%" + ToU16(c.name) + u"-%#", {value}, 0, c.answer);
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const std::u16string action = ToU16(cases[i].name);
        fire(records, keys[i]);
        if (cases[i].invalid) {
            EXPECT_TRUE(host.hasTrace(u"ITriggerAction:ExecuteActions: Invalid placeholders #%-ItemValue%" + action +
                                      u"-%# requested"));
            // Nothing is sent for an unusable action, so waiting for a payload would only run into
            // the timeout.
            continue;
        }
        const std::u16string expected =
            cases[i].placeholderStays ? u"v=#%-ItemValue%" + action + u"-%#" : u"v=" + cases[i].text;
        EXPECT_EQ(waitForAccepted(action, 1), std::vector<std::u16string>{expected});
    }
}

TEST_F(TriggerExecutionTest, TriggerSettingsShownAsSystemItems)
{
    struct Case {
        const char* name;
        HostTrigger trigger;
        std::u16string type;
        std::u16string settings;
    };
    // Sets type and kind alike, though they are separate fields: the text of item 37 follows type,
    // the text of item 38 follows kind. KindOutOfRange sets them apart, and with kind 9 the
    // settings are empty while the type text stays.
    auto triggerOf = [](uint8_t kind) {
        HostTrigger s;
        s.type = kind;
        s.kind = kind;
        s.name = u"T";
        return s;
    };
    HostTrigger item = triggerOf(OCT_TRIGGER_ITEM);
    item.itemName = u"Line1.Speed";
    HostTrigger variable = triggerOf(OCT_TRIGGER_VARIABLE);
    variable.variableName = u"Shift";
    HostTrigger interval = triggerOf(OCT_TRIGGER_TIMER);
    interval.variableName = u"T1";
    // The two timer modes read the same list differently. An interval joins the entries as they
    // are, 1000 and ms giving 1000ms; a schedule puts a blank after each, which together with the
    // blank before the closing bracket makes two.
    interval.timerEntries = {u"1000", u"ms"};
    HostTrigger schedule = interval;
    schedule.timerMode = 1;
    schedule.timerEntries = {u"08:00", u"12:00"};
    HostTrigger otherMode = interval;
    otherMode.timerMode = 7;
    HostTrigger noDefinition = triggerOf(OCT_TRIGGER_ITEM);
    // The type text needs no definition; the settings text comes from it and is empty without it.
    noDefinition.withDefinition = false;
    HostTrigger badKind = triggerOf(OCT_TRIGGER_VARIABLE);
    badKind.kind = 9;

    const std::vector<Case> cases = {
        {"Item", item, u"Trigger Type: Item", u"Item Trigger: Line1.Speed"},
        {"Variable", variable, u"Variable Type: Variable", u"Variable Trigger: Shift"},
        {"DataChange", triggerOf(OCT_TRIGGER_DATA_CHANGE), u"Trigger Type: Datachange", u"Datachange Trigger: "},
        {"Interval", interval, u"Trigger Type: Timer", u"Timer Trigger: T1 ( Interval: 1000ms )"},
        {"Schedule", schedule, u"Trigger Type: Timer", u"Timer Trigger: T1 ( Schedule: 08:00 12:00  )"},
        {"OtherTimerMode", otherMode, u"Trigger Type: Timer", u"Timer Trigger: T1"},
        {"NoDefinition", noDefinition, u"Trigger Type: Item", u""},
        {"KindOutOfRange", badKind, u"Variable Type: Variable", u""},
    };
    octhost::TaskRecords records;
    for (const Case& c : cases) {
        HostTrigger s = c.trigger;
        s.configText = postLine(ToU16(c.name), u"x");
        records.addTrigger(s);
    }
    addTask(records);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Split at the dots this gives Conn1 at position 3 and the action name at position 4. The
        // items are read without any firing.
        const std::u16string node = u"_System.Data_Destination.REST.Conn1." + ToU16(c.name);
        EXPECT_EQ(itemText(37, node), c.type);
        EXPECT_EQ(itemText(38, node), c.settings);
    }
}

TEST_F(TriggerExecutionTest, PluginItemsAnswerWithoutNodeName)
{
    octhost::TaskRecords records;
    addTask(records);
    for (uint32_t id : {44u, 45u, 59u, 60u}) {
        SCOPED_TRACE(id);
        // Starts zeroed, so the 0 alone would prove nothing; the type OCT_VT_UI4 shows that the
        // plug-in wrote the answer. The null node name is accepted for these ids, as they belong
        // to no connection.
        OctVariant value{};
        ASSERT_EQ(plugin.getValueForSystemItem(id, nullptr, &value), OCT_S_OK);
        EXPECT_EQ(value.vt, OCT_VT_UI4);
        EXPECT_EQ(value.u.ulVal, 0u);
    }
    EXPECT_EQ(itemText(31, u"_System.Data_Destination.REST"), u"<none>"); // three parts: no connection
    EXPECT_EQ(itemText(31, u"_System.Data_Destination.REST.Conn1"), u"Conn1");
}

TEST_F(TriggerExecutionTest, EveryKindReachesItsWorker)
{
    // The CouchDB connection points at the recording server as well, so both HTTP kinds are
    // checked by what arrives. The MongoDB connection names another address, and its action is
    // checked by a trace instead.
    const std::u16string connections =
        serverConnection() +
        line({u"NOSQL", u"c1", u"Couch", u"Active", u"CouchDB", u"HTTP", serverAddress(), u"Anonymous", u"5",
              u"Inactive", u"saf", u"1", u"1", u"Off", u"FALSE", u"1", u"utc", u"", u"FALSE", u"0"}) +
        line({u"NOSQL", u"m1", u"Mongo", u"Active", u"MongoDB", u"MONGODB", u"db:27017", u"Anonymous", u"5",
              u"Inactive", u"saf", u"1", u"1", u"Off", u"FALSE", u"1", u"utc", u"", u"FALSE", u"0"});
    octhost::TaskRecords records;
    const uintptr_t key = records.addTrigger(
        OCT_TRIGGER_ITEM,
        postLine(u"Rest1", u"r") +
            line({u"NOSQL_REQ", u"Default", u"c1", u"Couch1", u"Active", u"plant", u"doc1", u"PUT", u"{}", u"{\"c\":1}",
                  u"application/json", u"x"}) +
            line({u"NOSQL_REQ", u"Default", u"m1", u"Mongo1", u"Active", u"plant", u"values", u"{\"m\":1}"}),
        u"T");
    addTask(records, connections);
    fire(records, key);
    EXPECT_EQ(waitForAccepted(u"Rest1", 1), std::vector<std::u16string>{u"r"});
    // The fields plant and doc1 form the path. The HEAD request to the same path is left out by
    // accepted(), so one payload is expected.
    EXPECT_EQ(waitForAccepted(u"plant/doc1", 1), std::vector<std::u16string>{u"{\"c\":1}"});
    // The document's revision is asked for first.
    std::vector<std::string> methods;
    for (const testsupport::RecordedRequest& request : m_server.requests()) {
        if (request.target == "/plant/doc1")
            methods.push_back(request.method);
    }
    EXPECT_EQ(methods, (std::vector<std::string>{"HEAD", "PUT"}));
    EXPECT_TRUE(testsupport::waitUntil([&] {
        return host.hasTrace(u"MongoDBTriggerAction - executing action: {\"m\":1}", 2);
    }));
}

TEST_F(TriggerExecutionTest, ShutdownEndsTheWorkersInOrder)
{
    octhost::TaskRecords records;
    const uintptr_t key = records.addTrigger(OCT_TRIGGER_ITEM, postLine(u"A1", u"x"), u"T");
    addTask(records);
    for (int i = 0; i < 50; ++i)
        fire(records, key); // some may still wait for the worker's thread
    ASSERT_EQ(plugin.terminate(), OCT_S_OK);
    // Both HTTP workers write the same texts; the CouchDB worker's
    // destruction adds its own before the shared one.
    const std::vector<std::u16string> watched = {
        u"RestRequestWorker: ending work!", u"RestRequestWorker waited", u"RestRequestWorker: destructed!",
        u"CouchDBRequestWorker: destructed!", u"ConnectionManager: Destroyed ["};
    std::vector<std::u16string> order;
    for (const auto& trace : host.traces()) {
        for (const std::u16string& text : watched) {
            // rfind with position 0 tests for a prefix, because a trace may go on after the
            // watched text. No watched text is the beginning of another, so a trace is counted
            // once at most.
            if (trace.text.rfind(text, 0) == 0)
                order.push_back(text);
        }
    }
    // Both workers are told to end before either one is waited for, so they can wind up side by
    // side. Then the REST worker is destroyed, then the CouchDB worker with its two texts, and the
    // connection manager last.
    const std::vector<std::u16string> expected = {
        u"RestRequestWorker: ending work!",    u"RestRequestWorker: ending work!", u"RestRequestWorker waited",
        u"RestRequestWorker waited",           u"RestRequestWorker: destructed!",  u"CouchDBRequestWorker: destructed!",
        u"RestRequestWorker: destructed!",     u"ConnectionManager: Destroyed [",
    };
    ASSERT_EQ(order.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(order[i].substr(0, expected[i].size()), expected[i]);
    ASSERT_EQ(plugin.initialize(host.callbacks()), OCT_S_OK); // for TearDown's terminate
}

} // namespace

namespace {

// --- Large templates and text values in JSON ------------------------------------------

class TemplateFillTest : public TriggerExecutionTest {
protected:
    // Connection t1 to the recording server, numbers in quoted
    // placeholders unquoted (no SendText, no SendQuotes).
    std::u16string jsonConnection() const
    {
        // Unlike serverConnection(), this line goes on after the address. With it, a quoted
        // placeholder whose value is the number 3 is sent as a bare 3, while a text keeps its
        // quotes.
        return restLine({u"t1", u"Conn1", u"Active", u"HTTP", serverAddress(), u"Anonymous", u"x", u"x"});
    }
};

// A template of a megabyte with tens of thousands of placeholders, special-
// character placeholders in any letter case and a text repeated in every
// record: stored and filled as a small one is.
TEST_F(TemplateFillTest, MegabyteTemplateWithManyPlaceholdersIsFilledCompletely)
{
    // Template and expected body grow together. Record 2 asks for Tag2 and expects the id "Tag2",
    // the bare number 6 and the text of Name with its quotes and line break escaped; after the
    // comma come a real line break and tab from the two special placeholders.
    std::u16string payload = u"[";
    std::u16string expected = u"[";
    int records = 0;
    for (; payload.size() < 1024 * 1024; ++records) {
        const std::u16string tag = u"Tag" + octhost::FromUtf8(std::to_string(records));
        const std::u16string number = octhost::FromUtf8(std::to_string(records * 3));
        payload += u"{\"id\":\"#%-ItemItemID%" + tag + u"-%#\",\"v\":\"#%-ItemValue%" + tag +
                   u"-%#\",\"name\":\"#%-ItemValue%Name-%#\"},#%-CRLF-%##%-tab-%#";
        expected += u"{\"id\":\"" + tag + u"\",\"v\":" + number + u",\"name\":\"say \\\"hi\\\"\\n\"},\r\n\t";
    }
    payload += u"#%-Lf-%#{}]";
    expected += u"\n{}]";

    octhost::TaskRecords records_;
    const uintptr_t key = records_.addTrigger(OCT_TRIGGER_ITEM, postLine(u"Big", payload), u"T");
    addTask(records_, jsonConnection());
    HostValue name;
    name.itemId = u"Name";
    name.value.vt = OCT_VT_BSTR;
    name.value.u.bstrVal = OctBstrAlloc(u"say \"hi\"\n");
    host.setItemValues(u"#%-ItemValue%Name-%#", {name});
    OctBstrFree(name.value.u.bstrVal);
    for (int i = 0; i < records; ++i) {
        const std::u16string tag = u"Tag" + octhost::FromUtf8(std::to_string(i));
        // The type is part of the query text, so each tag needs two answers. The number i * 3
        // matters to ItemValue; ItemItemID shows the item id.
        for (const char16_t* type : {u"ItemItemID", u"ItemValue"})
            host.setItemValues(u"#%-" + std::u16string(type) + u"%" + tag + u"-%#", {intValue(tag, i * 3)});
    }
    host.setRecording(false); // tens of thousands of queries and a megabyte in the traces

    for (int firing = 0; firing < 2; ++firing) {
        SCOPED_TRACE(firing);
        ASSERT_EQ(fire(records_, key), OCT_S_OK);
        const std::vector<std::u16string> arrived =
            [&] {
                testsupport::waitUntil([&] { return accepted(u"Big").size() > static_cast<size_t>(firing); },
                                       std::chrono::milliseconds(20000));
                return accepted(u"Big");
            }();
        ASSERT_EQ(arrived.size(), static_cast<size_t>(firing + 1));
        // Compared as a whole: a mismatch names the first place it differs.
        const std::u16string& body = arrived.back();
        // Finds the first place where the two differ. The index never passes the end of either
        // text, so the substr calls below stay in range, and equal sizes with the index at the end
        // mean equal texts. A direct comparison would print a megabyte on failure.
        size_t differs = 0;
        while (differs < body.size() && differs < expected.size() && body[differs] == expected[differs])
            ++differs;
        EXPECT_EQ(body.size(), expected.size());
        EXPECT_EQ(differs, expected.size()) << "first difference at " << differs << ": "
                                            << octhost::ToUtf8(body.substr(differs, 80)) << " | expected "
                                            << octhost::ToUtf8(expected.substr(differs, 80));
    }
    host.setRecording(true);
}

// The quotes around a placeholder go for a number (in the template too, so
// later firings keep the change) and stay for a text; placeholders that
// stand side by side each get their own value, and a value that looks like
// a placeholder is not filled in again.
TEST_F(TemplateFillTest, QuotesAroundNumbersGoOncePerOccurrence)
{
    // Take P as the placeholder of A. ["P""P"] loses both pairs and gives [55]. In ["P"P"] the
    // first P uses up the shared quote, so the second has only a closing one, which stays: [55"].
    // In ["P] there is no pair either, and the quote stays. In the second firing the text x stands
    // bare, because the number of the first has already taken the quotes out of the template.
    const struct {
        const char* name;
        std::u16string payload;
        std::u16string first;  // the body of the first firing
        std::u16string second; // of the second, A now a text
    } cases[] = {
        {"Quoted", u"{\"a\":\"#%-ItemValue%A-%#\"}", u"{\"a\":5}", u"{\"a\":x}"},
        {"TwiceSideBySide", u"[\"#%-ItemValue%A-%#\"\"#%-ItemValue%A-%#\"]", u"[55]", u"[xx]"},
        {"SharingAQuote", u"[\"#%-ItemValue%A-%#\"#%-ItemValue%A-%#\"]", u"[55\"]", u"[xx\"]"},
        {"OnlyOpened", u"[\"#%-ItemValue%A-%#]", u"[\"5]", u"[\"x]"},
        {"TextStaysQuoted", u"[\"#%-ItemValue%T-%#\",#%-ItemValue%A-%#]", u"[\"#%-ItemValue%A-%#\",5]",
         u"[\"#%-ItemValue%A-%#\",x]"},
        {"Neighbours", u"\"#%-ItemValue%A-%#\"#%-ItemValue%T-%#\"#%-ItemValue%A-%#\"",
         u"5#%-ItemValue%A-%#5", u"x#%-ItemValue%A-%#x"},
    };
    octhost::TaskRecords records_;
    std::vector<uintptr_t> keys;
    for (const auto& c : cases)
        keys.push_back(records_.addTrigger(OCT_TRIGGER_ITEM, postLine(octhost::FromUtf8(c.name), c.payload), u"T"));
    addTask(records_, jsonConnection());
    HostValue text;
    text.itemId = u"T";
    text.value.vt = OCT_VT_BSTR;
    // The text of T spells the placeholder of A. A fill that scanned its own output again would
    // turn it into 5 or x.
    text.value.u.bstrVal = OctBstrAlloc(u"#%-ItemValue%A-%#");
    host.setItemValues(u"#%-ItemValue%T-%#", {text});
    OctBstrFree(text.value.u.bstrVal);
    HostValue later;
    later.itemId = u"A";
    later.value.vt = OCT_VT_BSTR;
    later.value.u.bstrVal = OctBstrAlloc(u"x");

    host.setItemValues(u"#%-ItemValue%A-%#", {intValue(u"A", 5)});
    for (size_t i = 0; i < keys.size(); ++i)
        ASSERT_EQ(fire(records_, keys[i]), OCT_S_OK);
    // Changed without waiting for the first bodies, which must carry 5 all the same: the values
    // are taken during the firing, and sending later does not ask again.
    host.setItemValues(u"#%-ItemValue%A-%#", {later});
    OctBstrFree(later.value.u.bstrVal);
    for (size_t i = 0; i < keys.size(); ++i)
        ASSERT_EQ(fire(records_, keys[i]), OCT_S_OK);
    // The connection sends up to six requests at a time, so the two
    // firings of one action may arrive in either order.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::u16string> arrived = waitForAccepted(octhost::FromUtf8(c.name), 2);
        std::vector<std::u16string> expected = {c.first, c.second};
        std::sort(arrived.begin(), arrived.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(arrived, expected);
    }
}

// Text values with control characters reach the server as JSON strings
// that read back as the text; the line break and TAB of special-character
// placeholders between the members stay layout.
TEST_F(TemplateFillTest, ControlCharactersInTextValuesKeepThePayloadValidJson)
{
    // A hex escape takes in every hex digit that follows it. Here \x1f ends at the next backslash;
    // a letter such as a right after it would become part of the number.
    const std::u16string text = u"line 1\nline 2\r\n\ttab \"quoted\" back\\slash \x01\x1f\b\f end";
    octhost::TaskRecords records_;
    const uintptr_t key = records_.addTrigger(
        OCT_TRIGGER_ITEM,
        postLine(u"Json", u"{\"text\":\"#%-ItemValue%Txt-%#\",#%-CRLF%x-%##%-LF%y-%#\"n\":\"#%-ItemValue%Num-%#\"}"),
        u"T");
    addTask(records_, jsonConnection());
    HostValue value;
    value.itemId = u"Txt";
    value.value.vt = OCT_VT_BSTR;
    value.value.u.bstrVal = OctBstrAlloc(text.c_str());
    host.setItemValues(u"#%-ItemValue%Txt-%#", {value});
    OctBstrFree(value.value.u.bstrVal);
    host.setItemValues(u"#%-ItemValue%Num-%#", {intValue(u"Num", 5)});
    // Special-character placeholders with further parts are resolved at
    // firing time; the host knows them.
    host.setItemValues(u"#%-CRLF%x-%#", {intValue(u"x", 0)});
    // The value 0 of x and y does not show up in the body; the answers are there because a source
    // unknown to the host would make the action unusable.
    host.setItemValues(u"#%-LF%y-%#", {intValue(u"y", 0)});
    ASSERT_EQ(fire(records_, key), OCT_S_OK);
    const std::vector<std::u16string> arrived = waitForAccepted(u"Json", 1);
    ASSERT_EQ(arrived.size(), 1u);
    const QByteArray body = QString::fromStdU16String(arrived[0]).toUtf8();
    // Outside strings the line breaks are sent raw: the comma, CR LF from the first placeholder,
    // LF from the second, then the member n with its bare number. Inside a string the same
    // characters have to be escaped for JSON to accept them.
    EXPECT_NE(body.indexOf("\",\r\n\n\"n\":5}"), -1) << body.toStdString();
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    ASSERT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString() << ": " << body.toStdString();
    EXPECT_EQ(document.object().value("text").toString().toStdU16String(), text);
    EXPECT_EQ(document.object().value("n").toInt(), 5);
}

} // namespace
