// The configuration line reader: lines and fields, keyword classes, the
// LOCALE setting, value texts and folder resolution.
#include "config/ConfigParser.h"

#include "platform/OleAuto.h"
#include "platform/WinTime.h"
#include "runtime/HGCmnRuntime.h"
#include "runtime/HGCmnTrace.h"
#include "tests/support/VariantTestUtil.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

// QString::fromUtf16 reads up to the terminating zero. Null becomes "(null)" because the locale
// tables hold a null text and pass it here to build their failure messages.
std::string utf8(const char16_t* text)
{
    return text ? QString::fromUtf16(text).toStdString() : std::string("(null)");
}

// Goes through c_str(), so a text holding a zero character would be compared just up to that
// character.
std::string utf8(const HGCmnString& text)
{
    return utf8(text.c_str());
}

// Copies the texts out of the list, so the result stays valid after the list is gone. The list
// must hold HGCmnString elements: next() hands back an untyped pointer and the cast is not
// checked.
std::vector<std::string> Texts(const HGCmnList& list)
{
    std::vector<std::string> texts;
    // There is no step expression because next() takes the position by reference and moves it on;
    // the loop ends when the position turns false. An empty list gives an empty vector.
    for (HGCmnListPosition position = list.startPosition(); position;)
        texts.push_back(utf8(*static_cast<HGCmnString*>(list.next(position))));
    return texts;
}

// One call of the reader's line callback, copied into standard types so that it can be compared
// after the callback's arguments are gone.
struct Line {
    ConfigLineType type;
    std::string rest;
    std::vector<std::string> fields;

    // Lets EXPECT_EQ compare whole vectors of lines. The rest is compared as well as the fields
    // because splitting loses a trailing TAB: "a\t\tb\t" and "a\t\tb" give the same fields.
    bool operator==(const Line& other) const
    {
        return type == other.type && rest == other.rest && fields == other.fields;
    }
};

// GoogleTest finds this function through argument-dependent lookup, so it has to stay in the
// namespace of Line; elsewhere a failure would print raw bytes. The type is shown as its number,
// which matches the table of keywords further down.
void PrintTo(const Line& line, std::ostream* os)
{
    *os << "{" << static_cast<int>(line.type) << ", \"" << line.rest << "\", [";
    for (const std::string& field : line.fields)
        *os << "\"" << field << "\" ";
    *os << "]}";
}

// The smallest concrete reader: records every line and, like the client
// reader, acts on LOCALE lines.
class RecordingReader : public ConfigParser {
public:
    // The name given here ends up in the trace id, which the life cycle test matches as "[OTH|",
    // eight hex digits, "| RecordingReader]".
    RecordingReader() : ConfigParser(u"RecordingReader") {}

    // Appends to what earlier calls recorded, so a test that parses twice with one reader has to
    // clear `lines` itself. The trigger item is ignored and the answer is 1 whatever the text
    // holds.
    int Parse(const char16_t* text, ConfigTriggerItem*) override
    {
        // The callback runs just for lines that have a keyword, a TAB and a rest, while the
        // returned count also includes the lines that were skipped.
        lineCount = ReadLines(text, [this](ConfigLineType type, const HGCmnString& rest, HGCmnList& fields) {
            lines.push_back({type, utf8(rest), Texts(fields)});
            // The setting is applied while the text is still being read, so a later LOCALE line
            // replaces an earlier one.
            if (type == ConfigLineType::Locale)
                ReadLocaleLine(rest.c_str());
        });
        return 1;
    }

    std::vector<Line> lines;
    // Overwritten by each Parse, unlike `lines`, which grows.
    int lineCount = 0;
};

// A message of the runtime trace: the id column and the message.
struct Traced {
    // The id column without the blanks that pad it to 60 characters.
    std::string id;
    std::string message;
};

// Starts the runtime with level 3 of the system group written, collects
// every line, and gives each test a fresh reader.
class ConfigParserTest : public ::testing::Test {
protected:
    // The order matters: the trace is fetched after the runtime has started, and the sink is in
    // place before the reader is created. The reader's own creation message therefore reaches
    // rawLines and is cleared last, so a test starts with no lines.
    void SetUp() override
    {
        HGCmnRuntimeStart();
        trace = HGCmnTrace::instance();
        ASSERT_NE(trace, nullptr);
        // Kept for TearDown, because the mask belongs to the trace and not to this fixture, and
        // one test sets it to 0 on the way.
        savedMask = trace->levelMask(3);
        trace->setLevelMask(3, HGCmnTrace::kGroupSystem);
        // The sink captures this fixture, so it must be taken out again before the fixture is
        // destroyed.
        trace->setLineSink([this](const char16_t* line) { rawLines.push_back(utf8(line)); });
        // A new reader already carries one reference, as the life cycle test shows by destroying
        // one with a single Release. adopt takes that reference over.
        reader = HGCmnRef<RecordingReader>::adopt(new RecordingReader);
        rawLines.clear();
    }

    // Undoes SetUp in reverse. The reader goes first because its destruction writes a trace
    // message, which needs the runtime and the sink alive; the sink goes before the fixture it
    // points to.
    void TearDown() override
    {
        reader.reset();
        trace->setLineSink({});
        trace->setLevelMask(3, savedMask);
        HGCmnRuntimeStop();
    }

    // "L GGG TTTT dd-hh:mm:ss.mmm <id, 60 wide> <message>\r\n"
    std::vector<Traced> traced() const
    {
        // Cuts the lines at fixed columns. The part before the id is 27 characters
        // (1+1+3+1+4+1+15+1), the id takes 60 and one blank follows, so the message starts at 88.
        // The offsets count UTF-8 bytes, so they hold while everything before the message is
        // ASCII.
        std::vector<Traced> result;
        for (const std::string& line : rawLines) {
            EXPECT_GE(line.size(), 90u) << line;
            // EXPECT_GE reports but does not stop. Without this check a short line would make
            // substr throw or size() - 90 wrap around to a huge length.
            if (line.size() < 90u)
                continue;
            std::string id = line.substr(27, 60);
            // For a column of nothing but blanks find_last_not_of gives npos, and npos + 1 is 0,
            // so the whole id is erased.
            id.erase(id.find_last_not_of(' ') + 1);
            // The 90 is the 88 characters before the message plus the CR LF at the end. A line of
            // exactly 90 characters has an empty message.
            result.push_back({id, line.substr(88, line.size() - 90)});
        }
        return result;
    }

    // Goes through traced(), so a line that is too short fails the test here too instead of going
    // unnoticed.
    std::vector<std::string> messages() const
    {
        std::vector<std::string> result;
        for (const Traced& t : traced())
            result.push_back(t.message);
        return result;
    }

    HGCmnTrace* trace = nullptr;
    uint32_t savedMask = 0;
    std::vector<std::string> rawLines;
    HGCmnRef<RecordingReader> reader;
};

// --- Reading loop -------------------------------------------------------------

TEST_F(ConfigParserTest, ReadingLoopSkipsWhatHasNoKeywordTabAndRest)
{
    using T = ConfigLineType;
    // `count` is the number of LF characters plus one, whether or not a line was handed over.
    // "REST\ta\tb\r\nNOSQL\tc\r\n" has two lines of content but counts 3, since the last LF opens
    // an empty line; a null text counts 1. A CR ends the rest but not the line, so text after a
    // lone CR is dropped.
    const struct {
        const char* name;
        const char16_t* text;
        std::vector<Line> lines;
        int count;
    } cases[] = {
        {"null text", nullptr, {}, 1},
        {"empty text", u"", {}, 1},
        {"last keyword without TAB or line end", u"REST", {}, 1},
        {"last keyword after TABs", u"\tREST", {}, 1},
        {"keyword without TAB", u"REST\nNOSQL\tb", {{T::NoSql, "b", {"b"}}}, 2},
        {"keyword, TAB, end", u"REST\t", {}, 1},
        {"empty rest then line end", u"REST\t\nNOSQL\tb", {{T::NoSql, "b", {"b"}}}, 2},
        {"empty rest before CR", u"REST\t\r\nNOSQL\tb", {{T::NoSql, "b", {"b"}}}, 2},
        {"leading TABs", u"\t\tREST\tx", {{T::Rest, "x", {"x"}}}, 1},
        {"letter case", u"rest\tx\nReSt_ReQ\ty", {{T::Rest, "x", {"x"}}, {T::RestReq, "y", {"y"}}}, 2},
        {"comment", u"#REST\ta", {{T::Unsupported, "a", {"a"}}}, 1},
        {"CR-only line ends make one line", u"REST\ta\rNOSQL\tb\rLOCALE\tde\r", {{T::Rest, "a", {"a"}}}, 1},
        {"CR LF", u"REST\ta\tb\r\nNOSQL\tc\r\n",
         {{T::Rest, "a\tb", {"a", "b"}}, {T::NoSql, "c", {"c"}}}, 3},
        {"empty and TAB-only lines", u"\n\t\t\n\r\nREST\tx\n", {{T::Rest, "x", {"x"}}}, 5},
        {"fields of the rest", u"REST_REQ\ta\t\tb\t", {{T::RestReq, "a\t\tb\t", {"a", "", "b"}}}, 1},
        {"rest starting with TAB", u"NOSQL_REQ\t\ta", {{T::NoSqlReq, "\ta", {"", "a"}}}, 1},
        {"spaces belong to fields", u" REST \t a b \n",
         {{T::Unsupported, " a b ", {" a b "}}}, 2},
        {"unknown keyword still handed over", u"FOO\tbar", {{T::Unsupported, "bar", {"bar"}}}, 1},
    };
    for (const auto& c : cases) {
        // One reader serves all cases and Parse appends, so without this the lines of earlier
        // cases would be compared again.
        reader->lines.clear();
        EXPECT_EQ(reader->Parse(c.text, nullptr), 1) << c.name;
        EXPECT_EQ(reader->lines, c.lines) << c.name;
        EXPECT_EQ(reader->lineCount, c.count) << c.name;
    }
}

// The caller has to step over the separator itself. This is how it can tell a TAB, after which
// another field may follow, from a line end, after which none does.
TEST_F(ConfigParserTest, ReadFieldLeavesTheCursorOnTheSeparator)
{
    const struct {
        const char16_t* text;
        ConfigFieldResult result;
        int length; // of the field, and how far the cursor moved
    } cases[] = {
        {u"abc\tx", ConfigFieldResult::Field, 3},
        {u"a b\ny", ConfigFieldResult::Field, 3},
        {u"ab\r\n", ConfigFieldResult::Field, 2},
        {u"abc", ConfigFieldResult::Field, 3},
        {u"\tx", ConfigFieldResult::EmptyBeforeTab, 0},
        {u"\nx", ConfigFieldResult::EmptyAtLineEnd, 0},
        {u"\rx", ConfigFieldResult::EmptyAtLineEnd, 0},
        {u"", ConfigFieldResult::EmptyAtEnd, 0},
    };
    for (const auto& c : cases) {
        const char16_t* cursor = c.text;
        // Start values that a found field cannot leave behind, so a result that was never written
        // shows up in the comparison.
        const char16_t* start = nullptr;
        int length = -1;
        EXPECT_EQ(ConfigParser::ReadField(cursor, &start, &length), c.result) << utf8(c.text);
        // The distance moved equals the field length: "ab\r\n" stops on the CR at 2, and the empty
        // cases do not move at all.
        EXPECT_EQ(cursor, c.text + c.length) << utf8(c.text);
        // Start and length are checked just for a real field; for the three empty results this
        // test requires nothing of them.
        if (c.result == ConfigFieldResult::Field) {
            EXPECT_EQ(start, c.text) << utf8(c.text);
            EXPECT_EQ(length, c.length) << utf8(c.text);
        }
    }
    // A null cursor counts as the end of the text. The call also shows that the start and length
    // arguments may be left out.
    const char16_t* none = nullptr;
    EXPECT_EQ(ConfigParser::ReadField(none), ConfigFieldResult::EmptyAtEnd);
}

TEST_F(ConfigParserTest, SplitFieldsKeepsInnerEmptyFieldsButNotATrailingOne)
{
    // Unlike ReadField, the split steps over TABs and stops on a line end or the end of the text.
    // "a\t" ends at 2, behind the TAB, where nothing is left to make a field. "\t\t" gives two
    // empty fields, one before each TAB, and no third. "a\tb\rc\td" ends at 3, on the CR.
    const struct {
        const char16_t* rest;
        std::vector<std::string> fields;
        int stop; // where the cursor ends
    } cases[] = {
        {u"a\t\tb", {"a", "", "b"}, 4},
        {u"a\t", {"a"}, 2},
        {u"\ta", {"", "a"}, 2},
        {u"\t", {""}, 1},
        {u"\t\t", {"", ""}, 2},
        {u"", {}, 0},
        {u"a b\tc", {"a b", "c"}, 5},
        {u"a\tb\rc\td", {"a", "b"}, 3},
        {u"a\t\nb", {"a"}, 2},
    };
    for (const auto& c : cases) {
        HGCmnList fields; // an empty handle gets a string list
        const char16_t* cursor = c.rest;
        ConfigParser::SplitFields(cursor, fields);
        EXPECT_EQ(fields.typeWord(), HGCmnListType::kListOfStrings) << utf8(c.rest);
        EXPECT_EQ(Texts(fields), c.fields) << utf8(c.rest);
        EXPECT_EQ(cursor, c.rest + c.stop) << utf8(c.rest);
    }

    // A list of another element kind is refused rather than given pointers
    // into temporary texts.
    HGCmnList pointers;
    // Created beforehand with the default kind, so SplitFields does not find an empty handle that
    // it could turn into a string list.
    ASSERT_TRUE(pointers.create(HGCmnListOptions{HGCmnListType::kDefault}));
    const char16_t* cursor = u"a\tb";
    ConfigParser::SplitFields(cursor, pointers);
    EXPECT_TRUE(pointers.isEmpty());
    // An assertion that stops the test, because the next line reads the first message.
    ASSERT_EQ(messages().size(), 1u);
    EXPECT_NE(messages()[0].find("list of strings"), std::string::npos) << messages()[0];
}

// --- Keywords ------------------------------------------------------------------

TEST_F(ConfigParserTest, EveryKeywordHasItsLineType)
{
    // The types are written as numbers, so inserting or reordering enumerators fails here even
    // when the keywords still match. INIT and SQL_INIT share 4, no keyword in this table gives 18
    // or 19, and 45 is the answer for a text that is no keyword.
    const struct {
        const char16_t* keyword;
        int type;
    } cases[] = {
        {u"DB", 0}, {u"DBR", 1}, {u"SQL", 2}, {u"SQL2", 3}, {u"INIT", 4}, {u"SQL_INIT", 4},
        {u"CONDITION", 5}, {u"FILE_TIMEFORMAT", 6}, {u"FILE", 7}, {u"TEXT", 8}, {u"FILEHEADER", 9},
        {u"FILEFOOTER", 10}, {u"PROC", 11}, {u"PROCDATA", 12}, {u"LOCALE", 13}, {u"COPY", 14},
        {u"TIMEFORMAT_STORE", 15}, {u"SQL_COMMANDSTORE", 16}, {u"SQL_TIMESTAMPFORMAT", 17},
        {u"STOREANDFORWARD", 20}, {u"STORE_MAXITEMCHANGES", 21}, {u"STORE_MAXFILESIZE", 22},
        {u"STORE_FOLDER", 23}, {u"STORE_FILEBASENAME", 24}, {u"STORE_ROLLOVERVALUES", 25},
        {u"FORWARD", 26}, {u"FORWARD_MAXCHANGES", 27}, {u"FORWARD_PACKED_DATA_CHANGES", 28},
        {u"FORWARD_CYCLE_TIME", 29}, {u"STORE", 30}, {u"MODIFIER", 31}, {u"FILE_TIMESTAMPFORMAT", 44},
        {u"REST", 32}, {u"REST_PROXY", 33}, {u"REST_REQ_PROC", 34}, {u"REST_TIMEFORMAT", 36},
        {u"REST_TIMESTAMPFORMAT", 37}, {u"REST_REQ", 35}, {u"NOSQL", 38}, {u"NOSQL_PROXY", 39},
        {u"NOSQL_REQ_PROC", 40}, {u"NOSQL_TIMEFORMAT", 42}, {u"NOSQL_TIMESTAMPFORMAT", 43},
        {u"NOSQL_REQ", 41},
        // Letter case does not count.
        {u"rest", 32}, {u"Sql_Init", 4}, {u"nosql_req_proc", 40}, {u"locale", 13},
        // Whole keywords only.
        {u"RES", 45}, {u"REST_", 45}, {u"RESTX", 45}, {u"NOSQL_REQ_", 45}, {u"", 45},
        // Only ASCII letters fold: a dotless i is not an I.
        {u"\u0131NIT", 45},
    };
    for (const auto& c : cases) {
        const int length = static_cast<int>(std::char_traits<char16_t>::length(c.keyword));
        EXPECT_EQ(static_cast<int>(ConfigParser::ClassifyLine(c.keyword, length)), c.type) << utf8(c.keyword);
    }
    // The length bounds the keyword: it need not be zero-terminated.
    EXPECT_EQ(ConfigParser::ClassifyLine(u"REST_REQ\tx", 4), ConfigLineType::Rest);
    // The same text with two lengths: 4 characters are REST and 8 are REST_REQ, so the lookup must
    // neither read past the length nor stop at the first keyword that fits.
    EXPECT_EQ(ConfigParser::ClassifyLine(u"REST_REQ\tx", 8), ConfigLineType::RestReq);
}

// Each of these texts is classified as unsupported; they differ in whether a message is written.
// Host keywords are matched with their letter case, so ITEM is silent and item is traced, although
// the reader's own keywords ignore case. A comment needs the # as its very first character, so "
// #x" is traced.
TEST_F(ConfigParserTest, UnknownKeywordsAreTracedUnlessCommentsOrHostKeywords)
{
    const struct {
        const char16_t* keyword;
        bool traced;
    } cases[] = {
        {u"SUBSCRIPTION", false}, {u"ITEM", false},  {u"VARIABLE", false}, {u"DATACHANGE", false},
        {u"TIMER", false},        {u"WILDCARD", false}, {u"#REST", false}, {u"#", false},
        {u"item", true},          {u"Timer", true},  {u"FOO", true},      {u"REST_", true},
        {u" #x", true},
    };
    for (const auto& c : cases) {
        rawLines.clear();
        const int length = static_cast<int>(std::char_traits<char16_t>::length(c.keyword));
        EXPECT_EQ(ConfigParser::ClassifyLine(c.keyword, length), ConfigLineType::Unsupported) << utf8(c.keyword);
        if (c.traced) {
            // Compares the whole list, so a second message would fail too. The keyword appears as
            // it was written, not in upper case.
            EXPECT_EQ(messages(), std::vector<std::string>{"Line type: " + utf8(c.keyword) + " not supported !"});
        } else {
            // Looks at the raw lines instead of the messages, so a line of any shape counts as
            // output.
            EXPECT_TRUE(rawLines.empty()) << utf8(c.keyword);
        }
    }

    // Only when level 3 is written.
    rawLines.clear();
    // Not put back here; TearDown restores the mask saved in SetUp.
    trace->setLevelMask(3, 0);
    ConfigParser::ClassifyLine(u"item", 4);
    EXPECT_TRUE(rawLines.empty());
}

TEST_F(ConfigParserTest, ReadingLoopTracesUnknownKeywordsWithTheReadersId)
{
    // Of the four lines just "item" is traced: ITEM is a host keyword, #c a comment and REST a
    // known keyword.
    reader->Parse(u"item\tx\nITEM\ty\n#c\tz\nREST\tw", nullptr);
    const std::vector<Traced> lines = traced();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "Line type: item not supported !");
    // The message carries the id of the reader that was parsing, so with several readers it can be
    // told whose configuration has the unknown line.
    EXPECT_EQ(lines[0].id, utf8(reader->GetTraceId()));
}

// --- Life cycle ------------------------------------------------------------------

TEST_F(ConfigParserTest, CreationAndDestructionAreTracedWithTheTraceId)
{
    // A plain pointer, so that the test decides when the reader is destroyed and can look at the
    // message this writes.
    auto* other = new RecordingReader;
    // Copied as text now, because the reader no longer exists when the messages are compared.
    const std::string id = utf8(other->GetTraceId());
    EXPECT_TRUE(QRegularExpression("^\\[OTH\\|[0-9A-F]{8}\\| RecordingReader\\]$")
                    .match(QString::fromStdString(id))
                    .hasMatch())
        << id;
    other->Release();

    const std::vector<Traced> lines = traced();
    // Two lines and not three: the creation of the fixture's reader was cleared at the end of
    // SetUp.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].id, id);
    EXPECT_EQ(lines[0].message, "ConfigParser: created " + id);
    EXPECT_EQ(lines[1].id, id);
    EXPECT_EQ(lines[1].message, "ConfigParser: destroyed " + id);
}

TEST_F(ConfigParserTest, InitialSettings)
{
    // 0 stands for no locale set yet. It differs from 1033, which a LOCALE value that is not
    // recognised sets.
    EXPECT_EQ(reader->GetLocaleId(), 0);
    EXPECT_TRUE(reader->localeName().isEmpty());
    EXPECT_EQ(utf8(reader->GetTimeZoneText()), "utc");
    EXPECT_EQ(reader->SetLocaleId(1040), 1040);
    EXPECT_EQ(reader->GetLocaleId(), 1040);
}

// --- Locale ------------------------------------------------------------------------

TEST_F(ConfigParserTest, LocaleLines)
{
    const std::string set = "ConfigParser: Locale ID set to: ";
    const std::string wrong = "ConfigParser: Wrong locale ID specified ! Default values considered instead: ";
    // `name` is the text as written when it was recognised, so "1036" stays "1036" and is not
    // turned into a language name. For any other value both the name and the id become the
    // default, en-US and 1033.
    const struct {
        const char16_t* text;
        int32_t id;
        const char* name;
        std::vector<std::string> messages;
    } cases[] = {
        {u"LOCALE\tde-DE", 1031, "de-DE", {set + "de-DE - 1031 !"}},
        {u"LOCALE\t1036", 1036, "1036", {set + "1036 - 1036 !"}},
        {u"LOCALE\tEN", 1033, "en-US", {wrong + "en-US - 1033 !"}},
        {u"LOCALE\t1034\r\n", 1033, "en-US", {wrong + "en-US - 1033 !"}},
        {u"locale\tja-JP\tignored", 1041, "ja-JP", {set + "ja-JP - 1041 !"}},
        {u"LOCALE\t\tde", 1033, "en-US", {wrong + "en-US - 1033 !"}}, // the first field is empty
        // A LOCALE line without a value changes nothing.
        {u"LOCALE\tsv-SE\nLOCALE\nLOCALE\t\nLOCALE", 1053, "sv-SE", {set + "sv-SE - 1053 !"}},
        // The last LOCALE line counts.
        {u"LOCALE\tzh\nLOCALE\tit", 1040, "it", {set + "zh - 2052 !", set + "it - 1040 !"}},
    };
    for (const auto& c : cases) {
        // A new reader per case, so an id left by the case before cannot pass for a result. Its
        // creation message is cleared before parsing.
        HGCmnRef<RecordingReader> fresh = HGCmnRef<RecordingReader>::adopt(new RecordingReader);
        rawLines.clear();
        fresh->Parse(c.text, nullptr);
        EXPECT_EQ(fresh->GetLocaleId(), c.id) << utf8(c.text);
        EXPECT_EQ(utf8(fresh->localeName()), c.name) << utf8(c.text);
        EXPECT_EQ(messages(), c.messages) << utf8(c.text);
        for (const Traced& t : traced())
            EXPECT_EQ(t.id, utf8(fresh->GetTraceId()));
    }

    // A LOCALE line alone leaves the initial state.
    reader->Parse(u"LOCALE\n", nullptr);
    EXPECT_EQ(reader->GetLocaleId(), 0);
    EXPECT_TRUE(reader->localeName().isEmpty());
}

// With no first field the answer is 0 and the locale stays as it was; the en-US default is for a
// field that is present but not recognised. With "fr-FR\tx" the field ends at the TAB.
TEST_F(ConfigParserTest, ReadLocaleLineNeedsAFirstField)
{
    EXPECT_EQ(reader->ReadLocaleLine(u""), 0);
    EXPECT_EQ(reader->ReadLocaleLine(u"\nde"), 0);
    EXPECT_EQ(reader->ReadLocaleLine(nullptr), 0);
    EXPECT_EQ(reader->GetLocaleId(), 0);
    EXPECT_EQ(reader->ReadLocaleLine(u"fr-FR\tx"), 1);
    EXPECT_EQ(reader->GetLocaleId(), 1036);
    EXPECT_EQ(utf8(reader->localeName()), "fr-FR");
}

TEST_F(ConfigParserTest, LocaleTable)
{
    // Language texts are matched by their first two letters, in lower case: "de-AT" and even
    // "de1033" give 1031, while "De" and " de" fail. Numbers must match as a whole, so "10310" is
    // not found although it starts with 1031. A text that is not found still yields 1033.
    const struct {
        const char16_t* text;
        bool found;
        int32_t id;
    } cases[] = {
        {u"en", true, 1033},    {u"de-AT", true, 1031}, {u"1031", true, 1031}, {u"sv-SE", true, 1053},
        {u"fr", true, 1036},    {u"it-IT", true, 1040}, {u"zh-CN", true, 2052}, {u"ja", true, 1041},
        {u"2052", true, 2052},  {u"1041", true, 1041},  {u"de1033", true, 1031},
        {u"EN", false, 1033},   {u"De", false, 1033},   {u"1034", false, 1033}, {u"d", false, 1033},
        {u"", false, 1033},     {nullptr, false, 1033}, {u"10310", false, 1033}, {u" de", false, 1033},
        {u"x1031", false, 1033},
    };
    for (const auto& c : cases) {
        // A value no case expects, which shows that the id is written even when the answer is
        // false.
        int32_t id = -1;
        EXPECT_EQ(ConfigParser::LookupLocaleId(c.text, &id), c.found) << utf8(c.text);
        EXPECT_EQ(id, c.id) << utf8(c.text);

        // Set back to 0 so that the 1033 expected after a failed lookup must come from this call
        // and not from the case before.
        reader->SetLocaleId(0);
        EXPECT_EQ(reader->SetLocaleFromText(c.text), c.found ? 1 : 0) << utf8(c.text);
        EXPECT_EQ(reader->GetLocaleId(), c.id) << utf8(c.text);
    }
}

// --- Time zone -----------------------------------------------------------------------

TEST_F(ConfigParserTest, TimeZoneLineAndUtcFlag)
{
    // The flag belongs to the process and not to the reader, so this holds as long as no earlier
    // test in the same process leaves it set.
    EXPECT_FALSE(UseUtcTimes());

    // A line without a first field answers 0, keeps the text "utc" and writes no message.
    EXPECT_EQ(reader->ReadTimeZoneLine(u""), 0);
    EXPECT_EQ(reader->ReadTimeZoneLine(u"\r\nlocal"), 0);
    EXPECT_EQ(utf8(reader->GetTimeZoneText()), "utc");
    EXPECT_TRUE(rawLines.empty());

    // The comparison is exact: "UTC" and "utc " are stored and traced like any other text but do
    // not switch to UTC.
    const struct {
        const char16_t* text;
        bool utc;
    } cases[] = {{u"local", false}, {u"utc", true}, {u"UTC", false}, {u"utc ", false}};
    for (const auto& c : cases) {
        rawLines.clear();
        // The added field shows that the text ends at the first TAB.
        const std::u16string rest = std::u16string(c.text) + u"\tmore";
        EXPECT_EQ(reader->ReadTimeZoneLine(rest.c_str()), 1);
        EXPECT_EQ(utf8(reader->GetTimeZoneText()), utf8(c.text));
        EXPECT_EQ(messages(), std::vector<std::string>{"ConfigParser: Timeformat set to: " + utf8(c.text) + " !"});
        // Reading the line just stores the text. The process flag changes with this call, which
        // therefore has to come before the check of UseUtcTimes.
        EXPECT_EQ(reader->ApplyTimeZone(), c.utc ? 1 : 0) << utf8(c.text);
        EXPECT_EQ(UseUtcTimes(), c.utc) << utf8(c.text);
    }

    reader->SetTimeZoneText(u"local");
    EXPECT_EQ(utf8(reader->GetTimeZoneText()), "local");
    EXPECT_EQ(reader->ApplyTimeZone(), 0);
    EXPECT_FALSE(UseUtcTimes()); // as the process had it
}

// --- Value texts ------------------------------------------------------------------------

using varianttest::DateOf;
using varianttest::Make;
using varianttest::ScopedArray;
using varianttest::ScopedVariant;

// A date variant owns no memory, so the result can be copied around and dropped without clearing
// it.
VARIANT DateValue(DATE date)
{
    return Make(VT_DATE, [date](auto& u) { u.date = date; });
}

std::string TextOf(const VARIANT& value, int32_t localeId, bool withFraction)
{
    // Filled beforehand so that a call that appends, or that leaves the text alone for an empty
    // value, fails the comparison.
    HGCmnString text(u"stale");
    ConfigParser::FormatValueText(&text, value, localeId, withFraction);
    return utf8(text);
}

TEST_F(ConfigParserTest, ScalarValueTexts)
{
    // A currency value counts ten-thousandths: 15000 is 1.5 and -1 is -0.0001. The locale changes
    // the decimal sign but adds no group separators, and locale 0 writes a point. 0.1 + 0.2 comes
    // out as 0.3, so the last digits of a double are rounded away. Types without a text of their
    // own show the type word as eight hex digits, and so does a date that cannot be converted,
    // here NaN with type 7.
    const struct {
        const char* name;
        VARIANT value;
        int32_t localeId;
        const char* text;
    } cases[] = {
        {"empty", Make(VT_EMPTY), 1033, ""},
        {"I2", Make(VT_I2, [](auto& u) { u.iVal = -32768; }), 1033, "-32768"},
        {"I1", Make(VT_I1, [](auto& u) { u.cVal = -128; }), 1033, "-128"},
        {"INT", Make(VT_INT, [](auto& u) { u.intVal = std::numeric_limits<int32_t>::min(); }), 1033, "-2147483648"},
        {"UI1", Make(VT_UI1, [](auto& u) { u.bVal = 255; }), 1033, "255"},
        {"UI2", Make(VT_UI2, [](auto& u) { u.uiVal = 65535; }), 1033, "65535"},
        {"UINT", Make(VT_UINT, [](auto& u) { u.uintVal = 4294967295u; }), 1033, "4294967295"},
        {"I4", Make(VT_I4, [](auto& u) { u.lVal = std::numeric_limits<int32_t>::min(); }), 1033, "-2147483648"},
        {"UI4", Make(VT_UI4, [](auto& u) { u.ulVal = 4294967295u; }), 1033, "4294967295"},
        {"I8", Make(VT_I8, [](auto& u) { u.llVal = std::numeric_limits<int64_t>::min(); }), 1033,
         "-9223372036854775808"},
        {"UI8", Make(VT_UI8, [](auto& u) { u.ullVal = std::numeric_limits<uint64_t>::max(); }), 1033,
         "18446744073709551615"},
        {"R4 German", Make(VT_R4, [](auto& u) { u.fltVal = 3.5f; }), 1031, "3,5"},
        {"R4 English", Make(VT_R4, [](auto& u) { u.fltVal = 3.5f; }), 1033, "3.5"},
        {"R4 seven digits", Make(VT_R4, [](auto& u) { u.fltVal = 1.0f / 3.0f; }), 1033, "0.3333333"},
        {"R8 Swedish", Make(VT_R8, [](auto& u) { u.dblVal = -1234567.891; }), 1053, "-1234567,891"},
        {"R8 Japanese", Make(VT_R8, [](auto& u) { u.dblVal = 0.1 + 0.2; }), 1041, "0.3"},
        {"R8 no locale", Make(VT_R8, [](auto& u) { u.dblVal = 2.25; }), 0, "2.25"},
        {"CY French", Make(VT_CY, [](auto& u) { u.cyVal = 15000; }), 1036, "1,5"},
        {"CY English", Make(VT_CY, [](auto& u) { u.cyVal = -1; }), 1033, "-0.0001"},
        {"BSTR null", Make(VT_BSTR, [](auto& u) { u.bstrVal = nullptr; }), 1033, ""},
        {"BOOL true", Make(VT_BOOL, [](auto& u) { u.boolVal = VARIANT_TRUE; }), 1031, "-1"},
        {"BOOL false", Make(VT_BOOL, [](auto& u) { u.boolVal = VARIANT_FALSE; }), 1031, "0"},
        {"unknown type", Make(0x40), 1033, "VARIANT vt; 0x00000040"},
        {"variant without array", Make(VT_VARIANT), 1033, "VARIANT vt; 0x0000000C"},
        {"by reference", Make(0x4003), 1033, "VARIANT vt; 0x00004003"},
        {"date out of range", DateValue(std::nan("")), 1033, "VARIANT vt; 0x00000007"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TextOf(c.value, c.localeId, true), c.text) << c.name;

    // The text of a string is passed on unchanged, with its TAB and its non-ASCII letter.
    ScopedVariant text(Make(VT_BSTR, [](auto& u) { u.bstrVal = SysAllocString(u"a\tb \u00e4"); }));
    EXPECT_EQ(TextOf(text.v, 1031, false), "a\tb \u00e4");
}

TEST_F(ConfigParserTest, DateTextsFollowTheLocale)
{
    // Chosen so that day and month differ, the hour needs the 12-hour clock and the milliseconds
    // are not zero. 250 ms show as six digits, 250000.
    const DATE afternoon = DateOf(2021, 2, 3, 14, 5, 9, 250);
    // The sign before the fraction is not the decimal sign of numbers: French writes 1,5 but
    // 09.250000. Locale 0 and the unlisted 1034 fall back to the US form. There 13 to 23 lose 12,
    // so 14 becomes 02 PM, while midnight stays 00 AM and noon 12 PM. Day and month are padded to
    // two digits, the year is not padded.
    const struct {
        DATE date;
        int32_t localeId;
        bool withFraction;
        const char* text;
    } cases[] = {
        {afternoon, 1031, true, "03.02.2021 14:05:09,250000"},
        {afternoon, 1031, false, "03.02.2021 14:05:09"},
        {afternoon, 1053, true, "2021-02-03 14:05:09,250000"},
        {afternoon, 1036, true, "03/02/2021 14:05:09.250000"},
        {afternoon, 1040, true, "03/02/2021 14.05.09.250000"},
        {afternoon, 1040, false, "03/02/2021 14.05.09"},
        {afternoon, 1041, true, "2021/02/03 14:05:09.250000"},
        {afternoon, 2052, false, "2021-02-03 14:05:09"},
        {afternoon, 1033, true, "02/03/2021 02:05:09.250000 PM"},
        {afternoon, 1033, false, "02/03/2021 02:05:09 PM"},
        {afternoon, 0, true, "02/03/2021 02:05:09.250000 PM"},
        {afternoon, 1034, false, "02/03/2021 02:05:09 PM"},
        // The 12-hour clock around midnight and noon.
        {DateOf(2021, 2, 3, 0, 0, 0, 0), 1033, true, "02/03/2021 00:00:00.000000 AM"},
        {DateOf(2021, 2, 3, 0, 30, 0, 0), 1033, false, "02/03/2021 00:30:00 AM"},
        {DateOf(2021, 2, 3, 11, 59, 59, 999), 1033, true, "02/03/2021 11:59:59.999000 AM"},
        {DateOf(2021, 2, 3, 12, 0, 0, 0), 1033, false, "02/03/2021 12:00:00 PM"},
        {DateOf(2021, 2, 3, 13, 0, 0, 1), 1033, true, "02/03/2021 01:00:00.001000 PM"},
        {DateOf(2021, 2, 3, 23, 59, 59, 0), 1033, false, "02/03/2021 11:59:59 PM"},
        // Single-digit fields and years below 1000.
        {DateOf(999, 1, 2, 3, 4, 5, 6), 1031, true, "02.01.999 03:04:05,006000"},
        {DateOf(999, 1, 2, 3, 4, 5, 6), 1036, true, "02/01/999 03:04:05.006000"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TextOf(DateValue(c.date), c.localeId, c.withFraction), c.text) << c.localeId << " " << c.text;
}


TEST_F(ConfigParserTest, ArrayTexts)
{
    // The arguments are the element type, the lower bound and the number of elements, and at()
    // counts from 0 whatever the lower bound is. The text starts with both bounds, the upper one
    // being lower + count - 1, here 0 + 2 - 1 = 1.
    ScopedArray longs(VT_I4, 0, 2);
    longs.at<int32_t>(0) = 7;
    longs.at<int32_t>(1) = 8;
    EXPECT_EQ(TextOf(longs.variant(VT_I4), 1033, true), "[0,1] (7; 8)");

    // Without elements the upper bound falls below the lower one, 0 + 0 - 1 = -1.
    ScopedArray empty(VT_UI2, 0, 0);
    EXPECT_EQ(TextOf(empty.variant(VT_UI2), 1033, true), "[0,-1] ()");

    // The middle string is left null and gives an empty text between its separators, so the number
    // of elements can still be read from the result.
    ScopedArray texts(VT_BSTR, -2, 3);
    texts.at<BSTR>(0) = SysAllocString(u"x");
    texts.at<BSTR>(2) = SysAllocString(u"z z");
    EXPECT_EQ(TextOf(texts.variant(VT_BSTR), 1033, true), "[-2,0] (x; ; z z)");

    // Elements follow the locale like single values. The separator is a semicolon, so it cannot be
    // confused with a decimal comma.
    ScopedArray doubles(VT_R8, 1, 2);
    doubles.at<double>(0) = 1.5;
    doubles.at<double>(1) = -2;
    EXPECT_EQ(TextOf(doubles.variant(VT_R8), 1031, true), "[1,2] (1,5; -2)");

    // The second element is not set here and is expected to read as false, which relies on the
    // array starting out zeroed.
    ScopedArray flags(VT_BOOL, 0, 2);
    flags.at<int16_t>(0) = VARIANT_TRUE;
    EXPECT_EQ(TextOf(flags.variant(VT_BOOL), 1033, true), "[0,1] (-1; 0)");

    ScopedArray bigs(VT_UI8, 0, 1);
    bigs.at<uint64_t>(0) = std::numeric_limits<uint64_t>::max();
    EXPECT_EQ(TextOf(bigs.variant(VT_UI8), 1033, true), "[0,0] (18446744073709551615)");

    // Date elements keep the caller's fraction setting; inside variants they
    // are written without fraction.
    const DATE afternoon = DateOf(2021, 2, 3, 14, 5, 9, 250);
    ScopedArray dates(VT_DATE, 0, 1);
    dates.at<double>(0) = afternoon;
    EXPECT_EQ(TextOf(dates.variant(VT_DATE), 1031, true), "[0,0] (03.02.2021 14:05:09,250000)");

    ScopedArray variants(VT_VARIANT, 0, 4);
    variants.at<VARIANT>(0) = Make(VT_I4, [](auto& u) { u.lVal = -1; });
    variants.at<VARIANT>(1) = Make(VT_BSTR, [](auto& u) { u.bstrVal = SysAllocString(u"a"); });
    variants.at<VARIANT>(2) = DateValue(afternoon);
    const VARIANT nested = longs.variant(VT_I4);
    // Copied instead of assigned, so that the element holds an array of its own and `longs` is not
    // freed twice.
    ASSERT_EQ(VariantCopy(&variants.at<VARIANT>(3), &nested), S_OK);
    EXPECT_EQ(TextOf(variants.variant(VT_VARIANT), 1031, true),
              "[0,3] (-1; a; 03.02.2021 14:05:09; [0,1] (7; 8))");
}

TEST_F(ConfigParserTest, UnreadableArraysRenderAsUnknownValues)
{
    // The type word of an array of VT_I4: 0x2000 for the array plus 3 for the element type.
    const std::string unknown = "VARIANT vt; 0x00002003";

    // Says that it is an array but has none behind it.
    VARIANT null = Make(static_cast<VARTYPE>(VT_ARRAY | VT_I4));
    EXPECT_EQ(TextOf(null, 1033, true), unknown);
    EXPECT_EQ(TextOf(Make(VT_ARRAY), 1033, true), "VARIANT vt; 0x00002000");

    ScopedArray array(VT_I4, 0, 2);
    // Each pair breaks one property of the same array and puts it back, so that the next case
    // fails for its own reason and the array is freed with its true size and type. In the last
    // case the upper bound would be 2147483647 + 2 - 1, one more than 32 signed bits can hold.
    const struct {
        const char* name;
        void (*spoil)(SAFEARRAY*);
        void (*mend)(SAFEARRAY*);
    } cases[] = {
        {"two dimensions", [](SAFEARRAY* a) { a->dimensions = 2; }, [](SAFEARRAY* a) { a->dimensions = 1; }},
        {"element size", [](SAFEARRAY* a) { a->elementSize = 8; }, [](SAFEARRAY* a) { a->elementSize = 4; }},
        {"element type differs from the variant's", [](SAFEARRAY* a) { a->vt = VT_UI4; },
         [](SAFEARRAY* a) { a->vt = VT_I4; }},
        {"upper bound beyond 32 bits", [](SAFEARRAY* a) { a->lowerBound = std::numeric_limits<int32_t>::max(); },
         [](SAFEARRAY* a) { a->lowerBound = 0; }},
    };
    for (const auto& c : cases) {
        c.spoil(array.a);
        EXPECT_EQ(TextOf(array.variant(VT_I4), 1033, true), unknown) << c.name;
        c.mend(array.a);
    }
    // Kept aside and put back below, because the array still has to free its memory.
    void* data = array.a->data;
    array.a->data = nullptr;
    EXPECT_EQ(TextOf(array.variant(VT_I4), 1033, true), unknown);
    array.a->data = data;

    // An array of variants that holds itself ends in the unknown text
    // instead of recursing without end.
    ScopedArray self(VT_VARIANT, 0, 1);
    // The element refers to the very array that contains it, without a copy.
    self.at<VARIANT>(0) = self.variant(VT_VARIANT);
    const std::string text = TextOf(self.variant(VT_VARIANT), 1033, false);
    // Breaks the cycle before the array goes out of scope, so that freeing it does not lead back
    // to itself through its element.
    self.at<VARIANT>(0) = Make(VT_EMPTY);
    // rfind with position 0 tests for a prefix. At least two levels must be written out before the
    // nesting is cut off; the exact depth is left open.
    EXPECT_EQ(text.rfind("[0,0] ([0,0] (", 0), 0u) << text;
    // 0x200C is the array flag 0x2000 plus 0x0C for variant elements.
    EXPECT_NE(text.find("VARIANT vt; 0x0000200C"), std::string::npos) << text;
}

// --- Folders ---------------------------------------------------------------------------

std::string Resolved(const std::u16string& path, int* answer)
{
    // Filled beforehand, so an empty result has to be written by the call.
    HGCmnString resolved(u"stale");
    *answer = ConfigParser::ResolveFolderPath(path.c_str(), &resolved);
    return utf8(resolved);
}

// utf16() points into q, so the characters are copied together with their count before q is
// destroyed.
std::u16string U16(const std::string& text)
{
    const QString q = QString::fromStdString(text);
    return std::u16string(reinterpret_cast<const char16_t*>(q.utf16()), q.size());
}

// False for a plain file as well as for a missing path, so a file standing where a folder is
// expected does not pass.
bool IsDir(const std::string& path)
{
    return QFileInfo(QString::fromStdString(path)).isDir();
}

TEST_F(ConfigParserTest, FolderPathsAreCreatedBelowAnExistingRoot)
{
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    const std::string t = temp.path().toStdString();
    {
        // The block closes the file at its end. It is empty and exists just to stand in the way of
        // a folder.
        QFile file(temp.path() + "/plain");
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    // The same folder with backslashes. Results are expected with forward slashes whichever kind
    // came in.
    const std::string back = QString::fromStdString(t).replace('/', '\\').toStdString();

    // The order counts: "/new" is created by one case and found by the next, and "/a/.." needs the
    // folder made by "/a/b/c/". A last part with a dot inside is taken as a file name and dropped,
    // so "/d/store.saf" gives "/d". A leading dot as in ".hidden" or a dot in an earlier part as
    // in "v1.2" does not count.
    const struct {
        std::string path;
        int answer;
        std::string resolved;
    } cases[] = {
        {t, FolderResolution::kExists, t},
        {t + "/", FolderResolution::kExists, t},
        {t + "//", FolderResolution::kExists, t},
        {t + "/config.ini", FolderResolution::kExists, t},
        {t + "/new", FolderResolution::kCreated, t + "/new"},
        {t + "/new", FolderResolution::kExists, t + "/new"},
        {t + "/a/b/c/", FolderResolution::kCreated, t + "/a/b/c"},
        {t + "/d/store.saf", FolderResolution::kCreated, t + "/d"},
        {t + "/v1.2/data", FolderResolution::kCreated, t + "/v1.2/data"},
        {t + "/.hidden", FolderResolution::kCreated, t + "/.hidden"},
        {back + "\\e\\f\\", FolderResolution::kCreated, t + "/e/f"},
        {back + "\\g/h\\name.txt", FolderResolution::kCreated, t + "/g/h"},
        // ".." inside a path is the file system's to resolve.
        {t + "/a/../i", FolderResolution::kCreated, t + "/a/../i"},
        {t + "/a/..", FolderResolution::kExists, t + "/a/.."},
        // A file where a folder belongs.
        {t + "/plain", FolderResolution::kCreationFailed, t + "/plain"},
        {t + "/plain/sub", FolderResolution::kCreationFailed, t + "/plain/sub"},
        {"/", FolderResolution::kExists, "/"},
    };
    for (const auto& c : cases) {
        int answer = 0;
        EXPECT_EQ(Resolved(U16(c.path), &answer), c.resolved) << c.path;
        EXPECT_EQ(answer, c.answer) << c.path;
        if (answer == FolderResolution::kExists || answer == FolderResolution::kCreated) {
            EXPECT_TRUE(IsDir(c.resolved)) << c.path;
        }
    }
    // The dropped file names must not have been created as folders either.
    EXPECT_FALSE(QFileInfo::exists(temp.path() + "/d/store.saf"));
    EXPECT_FALSE(QFileInfo::exists(temp.path() + "/g/h/name.txt"));
    // The file system has resolved "/a/../i" to a folder directly below the root, although the
    // returned text keeps the "..".
    EXPECT_TRUE(IsDir(t + "/i"));
}

TEST_F(ConfigParserTest, FolderPathsWithoutRootOrFolder)
{
    // The process id keeps test runs at the same time apart.
    const std::string missingRoot = "oct-no-such-root-" + std::to_string(::getpid());
    ASSERT_FALSE(QFileInfo::exists(QString::fromStdString(missingRoot)));
    // A path without a leading dot or slash needs its first part to exist already; it is not
    // created, but the path is still handed back. "store.saf" is a file name alone, so no folder
    // remains and the text is empty.
    const struct {
        std::u16string path;
        std::string resolved;
    } cases[] = {
        {U16(missingRoot + "/x/y"), missingRoot + "/x/y"},
        {U16(missingRoot), missingRoot},
        {u"", ""},
        {u"store.saf", ""},
    };
    for (const auto& c : cases) {
        int answer = 0;
        EXPECT_EQ(Resolved(c.path, &answer), c.resolved) << utf8(c.path.c_str());
        EXPECT_EQ(answer, FolderResolution::kNoRoot) << utf8(c.path.c_str());
    }
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(missingRoot)));
    // The output may be null too; the answer alone is returned.
    EXPECT_EQ(ConfigParser::ResolveFolderPath(nullptr, nullptr), FolderResolution::kNoRoot);
}

TEST_F(ConfigParserTest, RelativeFolderPathsStartAtTheModuleFolder)
{
    // The tests link the reader statically: the module is this executable.
    const QDir module = QFileInfo(QFileInfo("/proc/self/exe").canonicalFilePath()).dir();
    const std::string m = module.path().toStdString();
    QDir up = module;
    // cdUp fails at the file system root, so the test needs an executable at least two folders
    // deep.
    ASSERT_TRUE(up.cdUp());
    const std::string parent = up.path().toStdString();
    QDir upUp = up;
    ASSERT_TRUE(upUp.cdUp());
    const std::string grandparent = upUp.path().toStdString();
    // Lets a path go up and come back down into the same folder.
    const std::string own = module.dirName().toStdString();

    // "." and ".." at the end count as folders and not as file names despite their dots, while
    // "settings.ini" and "x.cfg" are dropped. The results contain no dots from the input: the
    // leading steps are worked out against the module folder.
    const struct {
        std::string path;
        std::string resolved;
    } cases[] = {
        {"./", m},
        {".\\", m},
        {".", m},
        {"./settings.ini", m},
        {"../", parent},
        {"..\\", parent},
        {"..", parent},
        {"../" + own, m},
        {"..\\" + own + "\\", m},
        {"../../", grandparent},
        {"..\\..", grandparent},
        {"../../x.cfg", grandparent},
    };
    for (const auto& c : cases) {
        int answer = 0;
        EXPECT_EQ(Resolved(U16(c.path), &answer), c.resolved) << c.path;
        EXPECT_EQ(answer, FolderResolution::kExists) << c.path;
    }

    // A folder that is missing is created next to the module; removed again.
    const std::string name = "oct-parser-test-" + std::to_string(::getpid());
    int answer = 0;
    EXPECT_EQ(Resolved(U16("./" + name + "/sub"), &answer), m + "/" + name + "/sub");
    EXPECT_EQ(answer, FolderResolution::kCreated);
    EXPECT_TRUE(IsDir(m + "/" + name + "/sub"));
    // The checks before this one do not stop the test, so the folder is removed even when one of
    // them fails.
    EXPECT_TRUE(QDir(QString::fromStdString(m + "/" + name)).removeRecursively());
}

} // namespace
