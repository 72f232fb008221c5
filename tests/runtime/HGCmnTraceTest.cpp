/*
 * Checks the text lines that the trace writes and how the runtime's starts and stops control the
 * trace object. The fixture starts the runtime and sets a sink that collects the output in lines,
 * which the tests compare whole or cut into fields with parse. Level and group masks decide
 * whether a call gets as far as a line, so some tests widen a mask first. The last test does
 * without the fixture, because it needs a runtime that has not been started.
 */
#include "RuntimeTestUtil.h"

#include "runtime/HGCmnRuntime.h"
#include "runtime/HGCmnTrace.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

using runtimetest::CountedObject;
using runtimetest::utf8;

namespace {

// A line with prefix, cut into its fields:
// "L GGG TTTT dd-hh:mm:ss.mmm <id, 60 wide> <message>\r\n".
struct Line {
    bool wellFormed = false;
    char letter = 0;
    std::string group, threadId, time, id, message;
};

// Returns early with wellFormed still false when a column does not fit, so callers check that flag
// before the fields.
Line parse(const std::string& text)
{
    Line line;
    // The columns are fixed: letter at 0, group at 2, thread at 6, time at 11 and id at 27. The id
    // is 60 wide, which puts a blank at 87 and the message at 88.
    const size_t messageStart = 88;
    if (text.size() < messageStart + 2 || text.compare(text.size() - 2, 2, "\r\n") != 0)
        return line;
    for (size_t blank : {1, 5, 10, 26, 87}) {
        if (text[blank] != ' ')
            return line;
    }
    const std::string timeShape = "00-00:00:00.000";
    for (size_t i = 0; i < timeShape.size(); ++i) {
        const char c = text[11 + i];
        // A '0' in the shape stands for a digit and other characters must match exactly. The cast
        // is needed because isdigit is undefined for negative char values.
        if (timeShape[i] == '0' ? !std::isdigit(static_cast<unsigned char>(c)) : c != timeShape[i])
            return line;
    }
    for (size_t i = 6; i < 10; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i])))
            return line;
    }
    if (text.find('\n') != text.size() - 1)
        return line; // one line only
    line.letter = text[0];
    line.group = text.substr(2, 3);
    line.threadId = text.substr(6, 4);
    line.time = text.substr(11, 15);
    line.id = text.substr(27, 60);
    line.message = text.substr(messageStart, text.size() - 2 - messageStart);
    line.wellFormed = true;
    return line;
}

// An id text as the line pads it.
std::string padded(const std::string& id)
{
    // The id must not be longer than 60: the subtraction is unsigned and would wrap to a huge
    // count.
    return id + std::string(60 - id.size(), ' ');
}

using HGCmnTraceTest = runtimetest::TraceCaptureTest;

TEST_F(HGCmnTraceTest, MasksDecideWhatIsWritten)
{
    // These cases run on the masks as the runtime start leaves them. A line needs a level the
    // trace knows and a group its mask lets through: group 0 is refused even at level 0, and
    // levels -1 and 4 even with all group bits set.
    const struct {
        int level;
        uint32_t group;
        bool written;
    } cases[] = {
        {0, HGCmnTrace::kGroupSystem, true},  {1, HGCmnTrace::kGroupSystem, true},
        {2, HGCmnTrace::kGroupSystem, false}, {3, HGCmnTrace::kGroupSystem, false},
        {0, 1, true},                         {1, 8, true},
        {2, 0x00200000, true},                {2, 1, false},
        {0, HGCmnTrace::kGroupObject, false}, {2, HGCmnTrace::kGroupObject, false},
        {3, HGCmnTrace::kGroupObject, false}, {4, 0xFFFFFFFF, false},
        {-1, 0xFFFFFFFF, false},              {0, 0, false},
    };
    for (const auto& c : cases) {
        lines.clear();
        EXPECT_EQ(trace->isEnabled(c.level, c.group), c.written) << c.level << " " << c.group;
        HGCMN_TRACE(c.level, c.group, u"[id]", u"message %d", c.level);
        EXPECT_EQ(lines.size(), c.written ? 1u : 0u) << c.level << " " << c.group;
    }
}

TEST_F(HGCmnTraceTest, LineHasLetterGroupThreadTimeIdAndMessage)
{
    HGCMN_TRACE(0, HGCmnTrace::kGroupSystem, u"[ConfigParser]", u"Invalid line %lu: %s", uint32_t(3), u"xyz");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("E    ", 0), 0u) << lines[0]; // 'E', a blank, three blanks for the group
    const Line line = parse(lines[0]);
    ASSERT_TRUE(line.wellFormed) << lines[0];
    EXPECT_EQ(line.letter, 'E');
    EXPECT_EQ(line.group, "   ");
    EXPECT_EQ(line.id, padded("[ConfigParser]"));
    EXPECT_EQ(line.message, "Invalid line 3: xyz");
}

TEST_F(HGCmnTraceTest, LettersAndGroupNames)
{
    trace->setLevelMask(3, 0xFFFFFFFF);
    // The start text is the first six columns: level letter, blank, three-letter group name,
    // blank. Group 3, which joins the bits of OPC and OPA, has no name and gets blanks, and so
    // does 16.
    const struct {
        int level;
        uint32_t group;
        const char* start;
    } cases[] = {
        {0, 1, "E OPC "},         {1, 2, "W OPA "},      {3, 4, "  OpC "},     {3, 8, "  OpA "},
        {3, 64, "  REF "},        {3, 128, "  OLG "},    {3, 512, "  SRV "},   {3, 2048, "  ENT "},
        {3, 0xFF0000, "  OTB "},  {3, 0xFFFF000F, "  ALL "}, {2, 0x00200000, "I     "},
        {3, 16, "      "},        {3, 3, "      "},
    };
    for (const auto& c : cases) {
        lines.clear();
        HGCMN_TRACE(c.level, c.group, u"", u"x");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].substr(0, 6), c.start) << c.group;
    }
}

TEST_F(HGCmnTraceTest, LongTextsAreCut)
{
    const std::u16string longMessage(500, u'm');
    const std::u16string longId(80, u'i');
    HGCMN_TRACE(0, HGCmnTrace::kGroupSystem, longId.c_str(), u"%s", longMessage.c_str());
    trace->output(0, HGCmnTrace::kGroupSystem, nullptr, longMessage.c_str()); // without expand
    ASSERT_EQ(lines.size(), 2u);
    const Line expanded = parse(lines[0]);
    const Line direct = parse(lines[1]);
    ASSERT_TRUE(expanded.wellFormed && direct.wellFormed) << lines[0] << lines[1];
    EXPECT_EQ(expanded.id, std::string(60, 'i'));
    EXPECT_EQ(expanded.message, std::string(400, 'm'));
    EXPECT_EQ(direct.id, std::string(60, ' '));
    EXPECT_EQ(direct.message, std::string(400, 'm'));
}

TEST_F(HGCmnTraceTest, WithoutPrefixAndFailedFormat)
{
    // With the last argument false, the text goes out bare, without the columns or the closing
    // line break.
    trace->output(1, HGCmnTrace::kGroupSystem, u"id", trace->expand(u"plain %d", 5), false);
    trace->output(1, HGCmnTrace::kGroupSystem, u"id", trace->expand(u"bad %y"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "plain 5");
    EXPECT_NE(lines[1].find(" EXCEPTION in HGCmnTrace::expand\r\n"), std::string::npos) << lines[1];
    // The lock went with each output: another thread can trace now.
    std::thread other([] { HGCMN_TRACE(0, HGCmnTrace::kGroupSystem, u"", u"other"); });
    // If the lock were still held, the other thread could not finish and this join would hang.
    other.join();
    EXPECT_EQ(lines.size(), 3u);
}

TEST_F(HGCmnTraceTest, ThreadsWriteWholeLines)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 100; ++i)
                HGCMN_TRACE(0, HGCmnTrace::kGroupSystem, u"[worker]", u"thread %d line %d", t, i);
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    ASSERT_EQ(lines.size(), 400u);
    int perThread[4] = {0, 0, 0, 0};
    for (const std::string& text : lines) {
        const Line line = parse(text);
        ASSERT_TRUE(line.wellFormed) << text;
        EXPECT_EQ(line.id, padded("[worker]"));
        int t = -1;
        int i = -1;
        ASSERT_EQ(std::sscanf(line.message.c_str(), "thread %d line %d", &t, &i), 2) << text;
        ASSERT_TRUE(t >= 0 && t < 4);
        EXPECT_EQ(i, perThread[t]++); // each thread's lines in its order
    }
}

TEST_F(HGCmnTraceTest, ObjectBookkeepingWhenSwitchedOn)
{
    std::atomic<int> destroyed{0};
    CountedObject* quiet = new CountedObject(&destroyed);
    quiet->AddRef();
    quiet->Release();
    quiet->Release();
    EXPECT_TRUE(lines.empty()); // off by default

    // Both levels are needed: creation and destruction are traced at level 2, letter I, and count
    // changes at level 3, whose letter is a blank.
    trace->setLevelMask(2, HGCmnTrace::kGroupObject);
    trace->setLevelMask(3, HGCmnTrace::kGroupObject);
    CountedObject* object = new CountedObject(&destroyed);
    object->AddRef();
    object->Release();
    object->Release();
    ASSERT_EQ(lines.size(), 5u);
    const char* const messages[] = {"Object created", "AddRef: 2", "Release: 1", "Release: 0", "Object destroyed"};
    const char letters[] = {'I', ' ', ' ', ' ', 'I'};
    char id[32];
    std::snprintf(id, sizeof id, "[OTH|%08X|]", static_cast<unsigned>(reinterpret_cast<uintptr_t>(object) & 0xFFFFFFFFu));
    for (size_t i = 0; i < lines.size(); ++i) {
        const Line line = parse(lines[i]);
        ASSERT_TRUE(line.wellFormed) << lines[i];
        EXPECT_EQ(line.letter, letters[i]);
        EXPECT_EQ(line.group, "REF");
        EXPECT_EQ(line.id, padded(id));
        EXPECT_EQ(line.message, messages[i]);
    }
    EXPECT_EQ(destroyed.load(), 2);
}

TEST(HGCmnRuntime, StartsNestAndTracingWithoutItDoesNothing)
{
    // Needs every earlier start in this process to have been stopped, as the fixture does in
    // TearDown.
    ASSERT_FALSE(HGCmnRuntimeIsStarted());
    EXPECT_EQ(HGCmnTrace::instance(), nullptr);
    EXPECT_FALSE(HGCmnTraceEnabled(0, HGCmnTrace::kGroupSystem));
    HGCMN_TRACE(0, HGCmnTrace::kGroupSystem, u"", u"nowhere"); // no trace object: nothing happens

    HGCmnRuntimeStart();
    HGCmnTrace* first = HGCmnTrace::instance();
    ASSERT_NE(first, nullptr);
    HGCmnRuntimeStart();
    EXPECT_EQ(HGCmnTrace::instance(), first);
    // Starts are counted: after two starts the first stop keeps the same trace object, and the
    // second one removes it.
    HGCmnRuntimeStop();
    EXPECT_EQ(HGCmnTrace::instance(), first);
    EXPECT_TRUE(HGCmnRuntimeIsStarted());
    HGCmnRuntimeStop();
    EXPECT_EQ(HGCmnTrace::instance(), nullptr);
    EXPECT_FALSE(HGCmnRuntimeIsStarted());
    HGCmnRuntimeStop(); // unbalanced: nothing
    EXPECT_FALSE(HGCmnRuntimeIsStarted());
}

} // namespace
