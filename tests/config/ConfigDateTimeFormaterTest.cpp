/*
 * Checks how a formatter turns a file time into text by a mask of letter runs and a locale. The
 * fixture starts the runtime, gives each test a fresh formatter and collects the trace lines, so a
 * test can check the text, the return value and what was traced. Mask and locale stay set in the
 * formatter from one call to the next, so tests set them first and then format, often several
 * times in a row. Several tests expect German, French or other names and need those locales on the
 * machine.
 */
#include "config/ConfigDateTimeFormater.h"

#include "platform/WinTime.h"
#include "runtime/HGCmnRuntime.h"
#include "runtime/HGCmnTrace.h"

#include <QString>
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

// Reads up to the terminating zero. Unpaired surrogates have no valid UTF-8 form, so the surrogate
// test compares the units themselves and uses this for its message.
std::string utf8(const char16_t* text)
{
    return QString::fromUtf16(text).toStdString();
}

// The file time of calendar fields; one beyond the calendar (which the
// formatter refuses) when the fields are invalid.
FILETIME fileTimeOf(int year, int month, int day, int hour, int minute, int second, int milliseconds)
{
    // The weekday stays zero here; the formatter gets the file time alone, so names such as
    // Wednesday must come out of the date.
    SYSTEMTIME st{};
    st.wYear = static_cast<uint16_t>(year);
    st.wMonth = static_cast<uint16_t>(month);
    st.wDay = static_cast<uint16_t>(day);
    st.wHour = static_cast<uint16_t>(hour);
    st.wMinute = static_cast<uint16_t>(minute);
    st.wSecond = static_cast<uint16_t>(second);
    st.wMilliseconds = static_cast<uint16_t>(milliseconds);
    FILETIME fileTime = 0;
    // Sets all bits on failure, so a mistyped date makes the formatting fail instead of quietly
    // giving the text of another day.
    return SystemTimeToFileTime(st, &fileTime) ? fileTime : ~FILETIME(0);
}

// 2021-02-03 (a Wednesday, day 34 of the year) 14:05:09.250.
const FILETIME kWednesdayAfternoon = fileTimeOf(2021, 2, 3, 14, 5, 9, 250);

// Windows locale ids, as SetLocale takes them.
constexpr int32_t kEnglish = 1033;
constexpr int32_t kGerman = 1031;
constexpr int32_t kFrench = 1036;
constexpr int32_t kItalian = 1040;
constexpr int32_t kJapanese = 1041;
constexpr int32_t kSwedish = 1053;
constexpr int32_t kChinese = 2052;

// Sets an environment variable for the scope of a test and restores it.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone)
    {
        // The text is copied before setenv is called, because setting the variable can make the
        // pointer from getenv invalid.
        const char* old = std::getenv("TZ");
        // Remembers whether the variable existed, since an unset TZ and an empty one mean
        // different things to the C library.
        m_hadValue = old != nullptr;
        if (m_hadValue)
            m_oldValue = old;
        setenv("TZ", zone, 1);
        // Makes the C library read the changed variable; without it the old zone could stay in
        // use.
        tzset();
    }
    ~ScopedTimeZone()
    {
        if (m_hadValue)
            setenv("TZ", m_oldValue.c_str(), 1);
        else
            unsetenv("TZ");
        // Needed after the restore as well, or the zone of the test would go on into the next one.
        tzset();
    }

private:
    bool m_hadValue = false;
    std::string m_oldValue;
};

// Runs the runtime, writes the system group's levels 1 to 3 and keeps the
// lines.
class ConfigDateTimeFormaterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The runtime has to run before the trace is fetched and before a formatter is created.
        HGCmnRuntimeStart();
        HGCmnTrace* trace = HGCmnTrace::instance();
        ASSERT_NE(trace, nullptr);
        // Adds the group to what the level already writes, so other groups stay as they were.
        for (int level = 1; level <= 3; ++level)
            trace->setLevelMask(level, trace->levelMask(level) | HGCmnTrace::kGroupSystem);
        // The sink keeps a pointer to this fixture and has to be taken out again before the
        // fixture goes away.
        trace->setLineSink([this](const char16_t* line) { lines.push_back(utf8(line)); });
        formatter = HGCmnRef<ConfigDateTimeFormater>::adopt(new ConfigDateTimeFormater());
    }
    void TearDown() override
    {
        // Undoes SetUp in reverse: the formatter is released while trace and runtime are still
        // there, then the sink goes, and the runtime stops last.
        formatter.reset();
        HGCmnTrace::instance()->setLineSink({});
        HGCmnRuntimeStop();
    }

    // The formatted text; a formatting that fails is a test failure.
    std::string format(FILETIME fileTime, bool withFraction = true)
    {
        // A failure is recorded but does not stop the test; the caller then gets the text as the
        // formatter left it, normally empty.
        HGCmnString text;
        EXPECT_EQ(formatter->FormatFileTime(&fileTime, &text, withFraction), 1);
        return utf8(text.c_str());
    }

    std::string formatWith(int32_t localeId, const char16_t* mask, FILETIME fileTime, bool withFraction = true)
    {
        // With 0 the locale is left alone, which means the process's locale only as long as no
        // earlier call has set another one on this formatter.
        if (localeId != 0) {
            EXPECT_EQ(formatter->SetLocale(localeId), 1);
        }
        formatter->SetMask(mask);
        return format(fileTime, withFraction);
    }

    // Lines of this level that carry the formatter's id and end in the message.
    int countTraced(int level, const std::string& message) const
    {
        const char letters[] = {'E', 'W', 'I', ' '};
        const std::string id = "| ConfigDateTimeFormater]";
        // Comparing the end of the line leaves out what stands before the message, but it also
        // means that a message counts only when nothing follows it.
        const std::string ending = message + "\r\n";
        int count = 0;
        for (const std::string& line : lines) {
            if (line.empty() || line[0] != letters[level] || line.find(id) == std::string::npos)
                continue;
            // The size is checked first, because the subtraction would wrap around for a line
            // shorter than the ending.
            if (line.size() >= ending.size() && line.compare(line.size() - ending.size(), ending.size(), ending) == 0)
                ++count;
        }
        return count;
    }

    HGCmnRef<ConfigDateTimeFormater> formatter;
    std::vector<std::string> lines;
};

// One row of the mask tables. The expected text is UTF-8, as format() returns it, so names with
// accents or in other scripts can stand in the source as they are.
struct MaskCase {
    const char* name;
    int32_t localeId; // 0: the formatter's default (the process's locale)
    const char16_t* mask;
    FILETIME fileTime;
    bool withFraction;
    const char* expected;
};

TEST_F(ConfigDateTimeFormaterTest, FormatsMasksAsDocumented)
{
    const FILETIME morning = fileTimeOf(2021, 2, 3, 0, 30, 0, 0);
    // Some values worked out: 3 February is day 31 + 3 = 34, and 1 March is day 61 in a leap year
    // and 60 otherwise. Weeks start on Sunday, the first on 3 January 2021, which puts 3 February
    // in week 5; Wednesday is weekday 3. A run longer than its token leaves the surplus as text,
    // so YYYYY gives 2021 and a Y. File time 0 is the first day of 1601.
    const MaskCase cases[] = {
        {"ISO with fraction", kEnglish, u"YYYY-mm-ddTHH:MM:SS.FFFZ", kWednesdayAfternoon, true,
         "2021-02-03T14:05:09.250Z"},
        {"ISO without fraction drops the dot", kEnglish, u"YYYY-mm-ddTHH:MM:SS.FFFZ", kWednesdayAfternoon, false,
         "2021-02-03T14:05:09Z"},
        {"comma fraction", kGerman, u"dd.mm.YYYY HH:MM:SS,FF", kWednesdayAfternoon, true, "03.02.2021 14:05:09,25"},
        {"comma run stays without fraction", kGerman, u"dd.mm.YYYY HH:MM:SS,FF", kWednesdayAfternoon, false,
         "03.02.2021 14:05:09,FF"},
        {"AM/PM switches to the 12-hour clock", kEnglish, u"HH:MM pp", kWednesdayAfternoon, true, "02:05 PM"},
        {"midnight hour is 12 AM", kEnglish, u"HH:MM pp", morning, true, "12:30 AM"},
        {"24-hour clock without AM/PM", kEnglish, u"HH:MM", morning, true, "00:30"},
        {"numeric tokens", kEnglish, u"jjj UU ww yy II", kWednesdayAfternoon, true, "034 05 3 21 02"},
        {"letters are case-sensitive", kEnglish, u"DD YY hh", kWednesdayAfternoon, true, "DD YY hh"},
        {"longer runs leave the rest", kEnglish, u"YYYYY ddd", kWednesdayAfternoon, true, "2021Y 03d"},
        {"German names", kGerman, u"AAAAAA, dd. BBBBBBBB YYYY", kWednesdayAfternoon, true,
         "Mittwoch, 03. Februar 2021"},
        {"German locale forms", kGerman, u"xxxxxxxxxx XXXXXXXX", kWednesdayAfternoon, true, "03.02.2021 14:05:09"},
        {"English locale forms", kEnglish, u"xxxxxxxxxx XXXXXXXX", kWednesdayAfternoon, true,
         "02/03/2021 02:05:09 PM"},
        {"French names", kFrench, u"aaa dd bbb / AAAAAA BBBBBBBB", kWednesdayAfternoon, true,
         "mer. 03 févr. / mercredi février"},
        {"Swedish names", kSwedish, u"AAAAAA dd BBBBBBBB", kWednesdayAfternoon, true, "onsdag 03 februari"},
        {"Italian names", kItalian, u"AAAAAA BBBBBBBB", kWednesdayAfternoon, true, "mercoledì febbraio"},
        {"Japanese names", kJapanese, u"AAAAAA pp", kWednesdayAfternoon, true, "水曜日 午後"},
        {"Chinese names", kChinese, u"AAAAAA BBBBBBBB", kWednesdayAfternoon, true, "星期三 二月"},
        {"unknown id is English", 9999, u"AAAAAA aaa BBBBBBBB bbb", kWednesdayAfternoon, true,
         "Wednesday Wed February Feb"},
        {"leap year end", kEnglish, u"jjj AAAAAA", fileTimeOf(2020, 12, 31, 0, 0, 0, 0), true, "366 Thursday"},
        {"March in a leap year", kEnglish, u"jjj", fileTimeOf(2020, 3, 1, 0, 0, 0, 0), true, "061"},
        {"March in a common year", kEnglish, u"jjj", fileTimeOf(2021, 3, 1, 0, 0, 0, 0), true, "060"},
        {"first day of the calendar", kEnglish, u"YYYY-mm-dd AAAAAA jjj", 0, true, "1601-01-01 Monday 001"},
        {"non-ASCII literals", kEnglish, u"YYYY ü € \U0001F600", kWednesdayAfternoon, true, "2021 ü € \U0001F600"},
    };
    for (const MaskCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Every row names a locale, so no row depends on the one before it.
        EXPECT_EQ(formatWith(c.localeId, c.mask, c.fileTime, c.withFraction), c.expected);
    }
}

// The mask becomes a format in which a percent sign starts a conversion, as the test of the
// default mask shows. A percent sign of the mask itself must therefore come out as it went in,
// whatever letter follows it.
TEST_F(ConfigDateTimeFormaterTest, PercentSignsOfTheMaskArePrintedLiterally)
{
    // The switch to twelve hours looks at tokens and not at text: in "%H HH pp" the literal H
    // stays and HH gives 02 for 14 hours, while "%p HH" has no AM/PM token and gives 14.
    const MaskCase cases[] = {
        {"lone percent", kEnglish, u"100%", kWednesdayAfternoon, true, "100%"},
        {"percent at the end after a token", kEnglish, u"YYYY%", kWednesdayAfternoon, true, "2021%"},
        {"percent before a token", kEnglish, u"%dd", kWednesdayAfternoon, true, "%03"},
        {"double percent", kEnglish, u"%%", kWednesdayAfternoon, true, "%%"},
        {"percent before a letter that is a C conversion", kEnglish, u"%Y %j %n %F", kWednesdayAfternoon, false,
         "%Y %j %n %F"},
        {"literal %H is not switched to 12 hours", kEnglish, u"%H HH pp", kWednesdayAfternoon, true, "%H 02 PM"},
        {"literal %p does not switch to 12 hours", kEnglish, u"%p HH", kWednesdayAfternoon, true, "%p 14"},
        {"percent before the fraction", kEnglish, u"SS%FFF", kWednesdayAfternoon, true, "09%250"},
    };
    for (const MaskCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(formatWith(c.localeId, c.mask, c.fileTime, c.withFraction), c.expected);
    }
}

TEST_F(ConfigDateTimeFormaterTest, FractionTakesOneToSixDigits)
{
    struct FractionCase {
        const char16_t* mask;
        int milliseconds;
        const char* withFraction;
        const char* withoutFraction;
    };
    // Digits are cut, not rounded: 7 ms are .007, so one or two digits give zeros. Beyond three
    // digits zeros are added, as a mask sees whole milliseconds. Without a fraction the dot goes
    // together with the letters, but a run that has no dot in front stays in the text.
    const FractionCase cases[] = {
        {u"SS.F", 250, "09.2", "09"},
        {u"SS.FF", 250, "09.25", "09"},
        {u"SS.FFF", 250, "09.250", "09"},
        {u"SS.FFFF", 250, "09.2500", "09"},
        {u"SS.FFFFF", 250, "09.25000", "09"},
        {u"SS.FFFFFF", 250, "09.250000", "09"},
        {u"SS.F", 7, "09.0", "09"},
        {u"SS.FF", 7, "09.00", "09"},
        {u"SS.FFF", 7, "09.007", "09"},
        {u"SS.FFFF", 7, "09.0070", "09"},
        {u"SS.FFFFF", 7, "09.00700", "09"},
        {u"SS.FFFFFF", 999, "09.999000", "09"},
        {u"FFF", 42, "042", "FFF"},
    };
    for (const FractionCase& c : cases) {
        SCOPED_TRACE(utf8(c.mask) + " at " + std::to_string(c.milliseconds) + " ms");
        const FILETIME fileTime = fileTimeOf(2021, 2, 3, 14, 5, 9, c.milliseconds);
        formatter->SetMask(c.mask);
        EXPECT_EQ(format(fileTime, true), c.withFraction);
        // The same time again with the same mask, so the formatter must not hand back the text
        // with the fraction that it has just made.
        EXPECT_EQ(format(fileTime, false), c.withoutFraction);
    }
}

// Six letters are the longest fraction. A seventh makes the whole run plain text, not six digits
// and a letter, and the warning appears once for setting and formatting together.
TEST_F(ConfigDateTimeFormaterTest, SevenFractionLettersAreTracedAndPrinted)
{
    formatter->SetMask(u"FFFFFFF");
    EXPECT_EQ(format(kWednesdayAfternoon, true), "FFFFFFF");
    EXPECT_EQ(countTraced(1, "ConfigDateTimeFormater: Invalid formater mask"), 1);
}

TEST_F(ConfigDateTimeFormaterTest, DefaultMaskIsUsDateWithTwelveHourClock)
{
    EXPECT_EQ(utf8(formatter->mask().c_str()), "mm/dd/YYYY HH:MM:SS pp");
    EXPECT_EQ(utf8(formatter->format().c_str()), "%m/%d/%Y %I:%M:%S %p");
    // Zero stands for no locale set; formatting then follows the process.
    EXPECT_EQ(formatter->localeId(), 0);
    // The test process runs in the C locale.
    EXPECT_EQ(format(kWednesdayAfternoon), "02/03/2021 02:05:09 PM");
    ASSERT_EQ(formatter->SetLocale(kEnglish), 1);
    EXPECT_EQ(formatter->localeId(), kEnglish);
    EXPECT_EQ(format(kWednesdayAfternoon), "02/03/2021 02:05:09 PM");
}

TEST_F(ConfigDateTimeFormaterTest, WithoutSetLocaleFollowsTheProcessLocale)
{
    // Copied into a string, because the next setlocale call may overwrite the text behind the
    // returned pointer.
    const std::string previous = std::setlocale(LC_TIME, nullptr);
    // Ends the test when the German locale is not installed, before the formatting could mislead.
    ASSERT_NE(std::setlocale(LC_TIME, "de_DE.UTF-8"), nullptr);
    formatter->SetMask(u"AAAAAA");
    const std::string german = format(kWednesdayAfternoon);
    // Restored before the expectations, so the process locale is back whatever they find.
    std::setlocale(LC_TIME, previous.c_str());
    EXPECT_EQ(german, "Mittwoch");
    // Mask and time are the same as in the German call. The process locale is looked at when
    // formatting, so the German text must not be given again.
    EXPECT_EQ(format(kWednesdayAfternoon), "Wednesday");
}

TEST_F(ConfigDateTimeFormaterTest, SetLocaleReplacesTheLanguage)
{
    formatter->SetMask(u"AAAAAA");
    // German comes twice, first and last, to show that a locale can be set again after others have
    // replaced it.
    const std::pair<int32_t, const char*> steps[] = {
        {kGerman, "Mittwoch"}, {kFrench, "mercredi"}, {kSwedish, "onsdag"}, {kEnglish, "Wednesday"}, {kGerman, "Mittwoch"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.first);
        ASSERT_EQ(formatter->SetLocale(step.first), 1);
        EXPECT_EQ(formatter->localeId(), step.first);
        EXPECT_EQ(format(kWednesdayAfternoon), step.second);
    }
    // Every locale here exists, so no fallback is traced.
    for (const std::string& line : lines)
        EXPECT_EQ(line.find("not available"), std::string::npos) << line;
}

TEST_F(ConfigDateTimeFormaterTest, EmptyMaskIsTracedStoredAndFormatsAsEmptyText)
{
    // The cast gives both entries the same pointer type; a bare nullptr would keep the list's type
    // from being deduced.
    for (const char16_t* mask : {u"", static_cast<const char16_t*>(nullptr)}) {
        SCOPED_TRACE(mask == nullptr ? "null mask" : "empty mask");
        // The counts below are per pass, so the lines of the pass before must go.
        lines.clear();
        // Sets a real mask first, so that the empty mask has something to replace and is seen to
        // be stored.
        formatter->SetMask(u"YYYY");
        formatter->SetMask(mask);
        EXPECT_TRUE(formatter->mask().isEmpty());
        EXPECT_TRUE(formatter->format().isEmpty());
        EXPECT_EQ(countTraced(1, "ConfigDateTimeFormater: Empty date time formater mask !"), 1);
        // The line for YYYY ends in the mask and not in this message, so it is not counted and 1
        // stands for the empty mask alone.
        EXPECT_EQ(countTraced(2, "ConfigDateTimeFormater: Datetime formater mask set to: "), 1);

        HGCmnString text(u"previous");
        const FILETIME fileTime = kWednesdayAfternoon;
        // An empty mask is not a failure: the call returns 1 and overwrites the earlier text with
        // an empty one.
        EXPECT_EQ(formatter->FormatFileTime(&fileTime, &text, true), 1);
        EXPECT_TRUE(text.isEmpty());
    }
}

TEST_F(ConfigDateTimeFormaterTest, TracesMaskAndResult)
{
    formatter->SetMask(u"HH:MM:SS.FFF");
    // One call of SetMask writes one line, with the mask as it was given and not as the converted
    // format.
    EXPECT_EQ(countTraced(2, "ConfigDateTimeFormater: Datetime formater mask set to: HH:MM:SS.FFF"), 1);
    EXPECT_EQ(countTraced(1, "ConfigDateTimeFormater: Empty date time formater mask !"), 0);
    EXPECT_EQ(format(kWednesdayAfternoon), "14:05:09.250");
    EXPECT_EQ(countTraced(3, "ConfigDateTimeFormater: System time conversion succesful"), 1);
    EXPECT_EQ(countTraced(2, "ConfigDateTimeFormater: Formated datetime: 14:05:09.250"), 1);
}

// A formatter gives the text of its last call again when the calendar
// fields it writes are the same; anything else it writes is formatted anew,
// and a call taken from the last text traces as one that is not.
TEST_F(ConfigDateTimeFormaterTest, RepeatedTimesGiveTheSameTextsAndTraces)
{
    formatter->SetLocale(kEnglish);
    formatter->SetMask(u"YYYY-mm-dd HH:MM:SS.FFF");
    // A file time counts 100 ns steps, so 10000 of them are a millisecond. 9999 more still lie
    // within .250, and 10000 more give .251.
    const FILETIME sameMillisecond = kWednesdayAfternoon + 9999; // 0.9999 ms later
    const FILETIME nextMillisecond = kWednesdayAfternoon + 10000;
    const FILETIME nextSecond = fileTimeOf(2021, 2, 3, 14, 5, 10, 250);
    // The order of the rows matters, as each is formatted right after the one above. The second
    // may repeat the first text, the fourth has the same time but no fraction, and the fifth
    // differs from the fourth only in milliseconds, which it does not write.
    struct Case {
        FILETIME time;
        bool withFraction;
        const char* expected;
    } cases[] = {
        {kWednesdayAfternoon, true, "2021-02-03 14:05:09.250"}, {sameMillisecond, true, "2021-02-03 14:05:09.250"},
        {nextMillisecond, true, "2021-02-03 14:05:09.251"},     {nextMillisecond, false, "2021-02-03 14:05:09"},
        {kWednesdayAfternoon, false, "2021-02-03 14:05:09"},    {nextSecond, false, "2021-02-03 14:05:10"},
        {nextSecond, true, "2021-02-03 14:05:10.250"},          {kWednesdayAfternoon, true, "2021-02-03 14:05:09.250"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(format(c.time, c.withFraction), c.expected);
    // Eight rows give eight lines, including those whose text could be taken from the call before.
    EXPECT_EQ(countTraced(3, "ConfigDateTimeFormater: System time conversion succesful"), 8);
    // Three rows give this text: the first, the second and the last.
    EXPECT_EQ(countTraced(2, "ConfigDateTimeFormater: Formated datetime: 2021-02-03 14:05:09.250"), 3);

    // Another mask or locale: formatted anew.
    formatter->SetMask(u"dd.mm.YYYY");
    EXPECT_EQ(format(kWednesdayAfternoon), "03.02.2021");
    formatter->SetMask(u"AAAAAA");
    EXPECT_EQ(format(kWednesdayAfternoon), "Wednesday");
    // Time and mask stay the same and the locale alone changes, so a repeated Wednesday here would
    // mean that the last text outlived its locale.
    formatter->SetLocale(kGerman);
    EXPECT_EQ(format(kWednesdayAfternoon), "Mittwoch");
}

TEST_F(ConfigDateTimeFormaterTest, InvalidFileTimeReturnsZeroAndKeepsText)
{
    formatter->SetMask(u"YYYY");
    // 30827 is the last year that calendar fields can hold; one millisecond after its end is the
    // first time that has no fields.
    const FILETIME beyondCalendar = fileTimeOf(30827, 12, 31, 23, 59, 59, 999) + 10000;
    HGCmnString text(u"unchanged");
    EXPECT_EQ(formatter->FormatFileTime(nullptr, &text, true), 0);
    EXPECT_EQ(formatter->FormatFileTime(&beyondCalendar, &text, true), 0);
    EXPECT_EQ(utf8(text.c_str()), "unchanged");
    // The missing file time and the one beyond the calendar are traced with the same message,
    // hence two.
    EXPECT_EQ(countTraced(1, "ConfigDateTimeFormater: Converison not executed - invalid file time"), 2);

    const FILETIME fileTime = kWednesdayAfternoon;
    // The file time is valid here, so the refusal and its separate message come from the missing
    // output text.
    EXPECT_EQ(formatter->FormatFileTime(&fileTime, nullptr, true), 0);
    EXPECT_EQ(countTraced(1, "ConfigDateTimeFormater: Converison not executed - no output text"), 1);
}

TEST_F(ConfigDateTimeFormaterTest, ResultDoesNotDependOnTheTimeZone)
{
    ASSERT_EQ(formatter->SetLocale(kEnglish), 1);
    // en_US writes %c with the zone at the end; the fields carry none, so it
    // stays empty whatever TZ says.
    formatter->SetMask(u"ccccccccccccccccccc|YYYY-mm-dd HH:MM:SS AAAAAA jjj ww");
    const std::string expected = "Wed 03 Feb 2021 02:05:09 PM |2021-02-03 14:05:09 Wednesday 034 3";
    EXPECT_EQ(format(kWednesdayAfternoon), expected);
    for (const char* zone : {"America/New_York", "Pacific/Kiritimati", "Europe/Berlin", "UTC"}) {
        SCOPED_TRACE(zone);
        // Lives for one pass of the loop, so the old zone is back before the next one is set.
        ScopedTimeZone scoped(zone);
        EXPECT_EQ(format(kWednesdayAfternoon), expected);
        // Midnight fields stay on their day in a zone far from UTC.
        formatter->SetMask(u"YYYY-mm-dd HH:MM AAAAAA");
        // On this day clocks in Berlin went from 2:00 to 3:00, so 02:30 does not exist there as
        // local time. A conversion through local time would move the hour; the fields must come
        // out as they went in.
        EXPECT_EQ(format(fileTimeOf(2021, 3, 28, 2, 30, 0, 0)), "2021-03-28 02:30 Sunday");
        // Puts the long mask back for the first expectation of the next zone.
        formatter->SetMask(u"ccccccccccccccccccc|YYYY-mm-dd HH:MM:SS AAAAAA jjj ww");
    }
}

TEST_F(ConfigDateTimeFormaterTest, SurrogatesSurviveTheRoundTrip)
{
    // The blank between the two surrogates keeps them from forming a pair; the real pair at the
    // end checks that pairs still work beside them.
    const std::u16string lone = std::u16string(u"YYYY ") + char16_t(0xD800) + u" " + char16_t(0xDC00) + u" \U0001F600";
    formatter->SetMask(lone.c_str());
    HGCmnString text;
    const FILETIME fileTime = kWednesdayAfternoon;
    ASSERT_EQ(formatter->FormatFileTime(&fileTime, &text, true), 1);
    const std::u16string expected = std::u16string(u"2021 ") + char16_t(0xD800) + u" " + char16_t(0xDC00) + u" \U0001F600";
    // Compared unit by unit, because going through UTF-8 would replace the unpaired surrogates and
    // hide a loss.
    EXPECT_TRUE(std::u16string(text.c_str()) == expected) << utf8(text.c_str());
}

TEST_F(ConfigDateTimeFormaterTest, ResultLongerThanTheBufferIsRefused)
{
    struct LengthCase {
        const char* name;
        std::u16string mask;
        int32_t localeId;
        bool fits;
    };
    std::u16string emoji;
    for (int i = 0; i < 512; ++i)
        emoji += u"\U0001F600"; // 1024 units, 512 characters
    // The mask itself has 6 times 128, that is 768 units, and the result 8 times 128, that is
    // 1024. So the length that counts is the one after the names are filled in.
    std::u16string weekdays;
    for (int i = 0; i < 128; ++i)
        weekdays += u"AAAAAA"; // "Mittwoch" 128 times: 1024 units
    // The limit lies between 1023 and 1024 units of UTF-16. 511 pairs and a hyphen are 1023 units
    // and fit, while 512 pairs are 1024 and do not, although they are half as many characters.
    const LengthCase cases[] = {
        {"1023 units fit", std::u16string(1023, u'-'), kEnglish, true},
        {"1024 units do not", std::u16string(1024, u'-'), kEnglish, false},
        {"surrogate pairs count as two units", emoji, kEnglish, false},
        {"1023 units of pairs fit", emoji.substr(0, 1022) + u"-", kEnglish, true},
        {"names that grow beyond the buffer", weekdays, kGerman, false},
    };
    for (const LengthCase& c : cases) {
        SCOPED_TRACE(c.name);
        lines.clear();
        ASSERT_EQ(formatter->SetLocale(c.localeId), 1);
        formatter->SetMask(c.mask.c_str());
        // Filled beforehand, so that a refused call can be seen to leave the text alone, without a
        // shortened result.
        HGCmnString text(u"unchanged");
        const FILETIME fileTime = kWednesdayAfternoon;
        const int result = formatter->FormatFileTime(&fileTime, &text, true);
        const int refusals = countTraced(1, "ConfigDateTimeFormater: Formated datetime longer than 1023 units, not formated");
        if (c.fits) {
            EXPECT_EQ(result, 1);
            EXPECT_EQ(text.length(), 1023);
            EXPECT_EQ(refusals, 0);
        } else {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(utf8(text.c_str()), "unchanged");
            EXPECT_EQ(refusals, 1);
        }
    }
}

} // namespace
