// Time stand-ins: FILETIME and automation-date conversions against known
// calendar values, rounding and cutting of seconds, validation, and local
// time through a time zone set by the test.
#include "platform/WinTime.h"

#include "tests/support/VariantTestUtil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>

namespace {

using varianttest::CalendarTime;

// Serves both as failure text and as the key by which SameCalendarTime compares. Eight 16-bit
// fields of up to five digits and 13 fixed characters make 53 at most, so even invalid fields fit
// the buffer uncut.
std::string Describe(const SYSTEMTIME& st)
{
    char text[64];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u.%03u (dow %u)",
                  unsigned(st.wYear), unsigned(st.wMonth), unsigned(st.wDay), unsigned(st.wHour),
                  unsigned(st.wMinute), unsigned(st.wSecond), unsigned(st.wMilliseconds),
                  unsigned(st.wDayOfWeek));
    return text;
}

// Compares every field, the day of the week included.
::testing::AssertionResult SameCalendarTime(const SYSTEMTIME& actual, const SYSTEMTIME& expected)
{
    // Comparing the texts covers all eight fields at once. The widths in the format are minimums,
    // so an oversized value is printed in full and cannot look like a valid one.
    if (Describe(actual) == Describe(expected))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
        << "got " << Describe(actual) << ", expected " << Describe(expected);
}

// Seconds as a fraction of a day.
double Seconds(double seconds)
{
    return seconds / 86400.0;
}

// 2021-02-03 14:05:09 as an automation date.
const double kFeb3 = 44230.0 + Seconds(14 * 3600 + 5 * 60 + 9);

// Sets TZ for the lifetime of the object and restores the previous value.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone)
    {
        const char* old = std::getenv("TZ");
        hadOld_ = old != nullptr;
        if (old)
            old_ = old;
        setenv("TZ", zone, 1);
        // Makes the C library take over the new zone at once. The destructor does the same after
        // restoring, so no later test runs with a zone left over from this one.
        tzset();
    }
    ~ScopedTimeZone()
    {
        if (hadOld_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    bool hadOld_ = false;
    std::string old_;
};

// A FILETIME here is a plain integer counting steps of 100 ns, ten million to a second.
constexpr uint64_t kTicksPerSecond = 10000000;
constexpr uint64_t kTicksPerHour = 3600 * kTicksPerSecond;

// --- FILETIME <-> calendar time ---------------------------------------------------

TEST(FileTime, KnownInstantsBothWays)
{
    struct Case {
        FILETIME fileTime;
        SYSTEMTIME fields;
    };
    // The values can be checked by division: 94353120000000000 ticks at 864000000000 a day are
    // exactly 109205 days after 1601-01-01, which is 1899-12-30. The last entry is the final
    // millisecond of the highest supported year.
    const Case cases[] = {
        {0, CalendarTime(1601, 1, 1, 0, 0, 0, 0, 1)},
        {FILETIME_UNIX_EPOCH, CalendarTime(1970, 1, 1, 0, 0, 0, 0, 4)},
        {132568347092500000ull, CalendarTime(2021, 2, 3, 14, 5, 9, 250, 3)},
        {125962992000000000ull, CalendarTime(2000, 2, 29, 12, 0, 0, 0, 2)},
        {133537247999990000ull, CalendarTime(2024, 2, 29, 23, 59, 59, 999, 4)},
        {94405824000000000ull, CalendarTime(1900, 3, 1, 0, 0, 0, 0, 4)},
        {94353120000000000ull, CalendarTime(1899, 12, 30, 0, 0, 0, 0, 6)},
        {9223149887999990000ull, CalendarTime(30827, 12, 31, 23, 59, 59, 999, 5)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Describe(c.fields));
        SYSTEMTIME st;
        ASSERT_TRUE(FileTimeToSystemTime(c.fileTime, &st));
        EXPECT_TRUE(SameCalendarTime(st, c.fields));
        // Ticks below a millisecond are cut, not rounded.
        ASSERT_TRUE(FileTimeToSystemTime(c.fileTime + 9999, &st));
        EXPECT_TRUE(SameCalendarTime(st, c.fields));

        // Starts at 1 because the first case expects 0, so a result that was never written would
        // not pass.
        FILETIME back = 1;
        SYSTEMTIME withWrongWeekday = c.fields;
        // Subtracting from 6 keeps the value within 0 to 6 while moving it, Monday's 1 to 5 for
        // example. Only 3 maps to itself.
        withWrongWeekday.wDayOfWeek = 6 - c.fields.wDayOfWeek; // ignored on input
        ASSERT_TRUE(SystemTimeToFileTime(withWrongWeekday, &back));
        EXPECT_EQ(back, c.fileTime);
    }
}

TEST(FileTime, EveryDayOfFourCenturiesRoundTrips)
{
    // 400 Gregorian years, from 1601, contain every leap-year rule.
    const uint64_t day = 24 * kTicksPerHour;
    uint16_t expectedWeekday = 1; // 1601-01-01 was a Monday
    // 400 years of 365 days are 146000 days, and 97 leap days make 146097. That is also 20871
    // whole weeks, so the weekdays repeat with the same period.
    for (uint64_t n = 0; n < 146097; ++n) {
        // Noon gives each day a time part other than zero, so the round trip checks hours along
        // with the date.
        const FILETIME ft = n * day + 12 * kTicksPerHour;
        SYSTEMTIME st;
        // Assertions that stop the test are used in this loop, as one wrong rule could otherwise
        // report thousands of days.
        ASSERT_TRUE(FileTimeToSystemTime(ft, &st)) << "day " << n;
        ASSERT_EQ(st.wDayOfWeek, expectedWeekday) << Describe(st);
        FILETIME back;
        ASSERT_TRUE(SystemTimeToFileTime(st, &back)) << Describe(st);
        ASSERT_EQ(back, ft) << Describe(st);
        expectedWeekday = static_cast<uint16_t>((expectedWeekday + 1) % 7);
    }
}

TEST(FileTime, OutOfRange)
{
    SYSTEMTIME st;
    // This is the tick right after the last millisecond of 30827 ends, so together with the
    // highest known instant it fixes the upper limit from both sides.
    EXPECT_FALSE(FileTimeToSystemTime(9223149888000000000ull, &st)); // 30828-01-01
    EXPECT_FALSE(FileTimeToSystemTime(UINT64_MAX, &st));
    EXPECT_FALSE(FileTimeToSystemTime(0, nullptr));
}

// Calendar fields that are invalid in every year range.
const SYSTEMTIME kInvalidFields[] = {
    CalendarTime(2021, 0, 1), CalendarTime(2021, 13, 1), CalendarTime(2021, 1, 0), CalendarTime(2021, 1, 32),
    CalendarTime(2021, 2, 29), CalendarTime(2024, 2, 30), CalendarTime(1900, 2, 29), CalendarTime(2021, 4, 31),
    CalendarTime(2021, 6, 31), CalendarTime(2021, 9, 31), CalendarTime(2021, 11, 31), CalendarTime(2021, 1, 1, 24),
    CalendarTime(2021, 1, 1, 0, 60), CalendarTime(2021, 1, 1, 0, 0, 60),
};

TEST(FileTime, InvalidFieldsRejected)
{
    for (const SYSTEMTIME& st : kInvalidFields) {
        // The 7 must still be there afterwards: a rejected conversion leaves the caller's value
        // untouched.
        FILETIME ft = 7;
        EXPECT_FALSE(SystemTimeToFileTime(st, &ft)) << Describe(st);
        EXPECT_EQ(ft, 7u);
    }
    // Kept apart from the shared table because the year limits here belong to FILETIME. An
    // automation date accepts the year 1600, as its range reaches back to the year 100.
    const SYSTEMTIME others[] = {CalendarTime(1600, 12, 31), CalendarTime(30828, 1, 1),
                                 CalendarTime(2021, 1, 1, 0, 0, 0, 1000)};
    for (const SYSTEMTIME& st : others) {
        FILETIME ft;
        EXPECT_FALSE(SystemTimeToFileTime(st, &ft)) << Describe(st);
    }
    FILETIME ft;
    // 2000 is divisible by 400 and so has a February 29, unlike 1900 in the table of invalid
    // fields.
    EXPECT_TRUE(SystemTimeToFileTime(CalendarTime(2000, 2, 29), &ft));
    EXPECT_FALSE(SystemTimeToFileTime(CalendarTime(2000, 2, 29), nullptr));
}

// --- Automation date <-> calendar time ------------------------------------------

TEST(VariantTime, KnownDatesBothWays)
{
    struct Case {
        double date;
        SYSTEMTIME fields;
    };
    // Day numbers count from 1899-12-30 as 0. 44256 is 26 days after the 44230 of kFeb3, which
    // leads from February 3 to March 1 in a year without a leap day.
    const Case cases[] = {
        {0.0, CalendarTime(1899, 12, 30, 0, 0, 0, 0, 6)},
        {1.0, CalendarTime(1899, 12, 31, 0, 0, 0, 0, 0)},
        {2.5, CalendarTime(1900, 1, 1, 12, 0, 0, 0, 1)},
        {kFeb3, CalendarTime(2021, 2, 3, 14, 5, 9, 0, 3)},
        {44256.0, CalendarTime(2021, 3, 1, 0, 0, 0, 0, 1)},
        {36585.0, CalendarTime(2000, 2, 29, 0, 0, 0, 0, 2)},
        // Below zero the fraction is the positive time of the named day.
        {-1.0, CalendarTime(1899, 12, 29, 0, 0, 0, 0, 5)},
        {-1.25, CalendarTime(1899, 12, 29, 6, 0, 0, 0, 5)},
        {-2.75, CalendarTime(1899, 12, 28, 18, 0, 0, 0, 4)},
        {-0.5, CalendarTime(1899, 12, 30, 12, 0, 0, 0, 6)},
        {-657434.0, CalendarTime(100, 1, 1, 0, 0, 0, 0, 5)},
        {2958465.0 + Seconds(86399), CalendarTime(9999, 12, 31, 23, 59, 59, 0, 5)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Describe(c.fields));
        SYSTEMTIME st;
        ASSERT_TRUE(VariantTimeToSystemTime(c.date, &st));
        EXPECT_TRUE(SameCalendarTime(st, c.fields));
        double back = 1e300;
        ASSERT_TRUE(SystemTimeToVariantTime(c.fields, &back));
        // -0.5 and 0.5 name the same instant; the conversion gives the positive one.
        const double expected = c.date == -0.5 ? 0.5 : c.date;
        // The tolerance of 1e-9 day is about 86 microseconds. It is far below a second, yet above
        // the spacing of doubles near 2958465, which is about 4.7e-10.
        EXPECT_NEAR(back, expected, 1e-9);
    }
}

TEST(VariantTime, RoundsToTheNearestSecond)
{
    struct Case {
        const char* name;
        double date;
        SYSTEMTIME fields;
    };
    // Rounding has to carry through all fields: 86399.6 seconds become 86400 and so midnight of
    // the next day. For negative dates the carry goes towards the later day too, so about
    // -1.999995, which is 23:59:59.6 on 1899-12-29, becomes 1899-12-30.
    const Case cases[] = {
        {"0.6 s up", kFeb3 + Seconds(0.6), CalendarTime(2021, 2, 3, 14, 5, 10, 0, 3)},
        {"0.4 s down", kFeb3 + Seconds(0.4), CalendarTime(2021, 2, 3, 14, 5, 9, 0, 3)},
        {"into the next day", 44230.0 + Seconds(86399.6), CalendarTime(2021, 2, 4, 0, 0, 0, 0, 4)},
        {"negative date, 0.6 s up", -1.25 - Seconds(0.6), CalendarTime(1899, 12, 29, 6, 0, 1, 0, 5)},
        {"negative date, 0.4 s down", -1.25 - Seconds(0.4), CalendarTime(1899, 12, 29, 6, 0, 0, 0, 5)},
        {"negative date, into the next day", -1.0 - Seconds(86399.6),
         CalendarTime(1899, 12, 30, 0, 0, 0, 0, 6)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SYSTEMTIME st;
        // Every case expects 0 milliseconds, so the 77 shows whether the conversion really clears
        // the field.
        st.wMilliseconds = 77;
        ASSERT_TRUE(VariantTimeToSystemTime(c.date, &st));
        EXPECT_TRUE(SameCalendarTime(st, c.fields));
    }
}

TEST(VariantTime, PlatformConversionIgnoresMilliseconds)
{
    double withMs, without;
    ASSERT_TRUE(SystemTimeToVariantTime(CalendarTime(2021, 2, 3, 14, 5, 9, 999), &withMs));
    ASSERT_TRUE(SystemTimeToVariantTime(CalendarTime(2021, 2, 3, 14, 5, 9, 0), &without));
    // Exact equality is intended: 999 ms must not move the result at all, neither as a fraction
    // nor by rounding up the second.
    EXPECT_EQ(withMs, without);
}

TEST(VariantTime, InvalidFieldsAndValuesRejected)
{
    // Both conversions to a date share these rules. They run on the same variable, so the final
    // check shows that neither of them wrote to it.
    for (const SYSTEMTIME& st : kInvalidFields) {
        double date = 7.0;
        EXPECT_FALSE(SystemTimeToVariantTime(st, &date)) << Describe(st);
        EXPECT_FALSE(DateFromCalendarTime(st, &date)) << Describe(st);
        EXPECT_EQ(date, 7.0);
    }
    const SYSTEMTIME outOfRange[] = {CalendarTime(99, 12, 31), CalendarTime(10000, 1, 1), CalendarTime(0, 1, 1)};
    for (const SYSTEMTIME& st : outOfRange) {
        double date;
        EXPECT_FALSE(SystemTimeToVariantTime(st, &date)) << Describe(st);
        EXPECT_FALSE(DateFromCalendarTime(st, &date)) << Describe(st);
    }
    double date;
    EXPECT_FALSE(DateFromCalendarTime(CalendarTime(2021, 1, 1, 0, 0, 0, 1000), &date));

    // The finite limits lie one whole day outside the range. A fraction below -657434 still names
    // a time on 0100-01-01, and the first value of the day before is -657435.
    const double values[] = {std::numeric_limits<double>::quiet_NaN(),
                             std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(),
                             -657435.0,                      // 0099-12-31
                             2958466.0,                      // 10000-01-01
                             1e300, -1e300};
    for (double value : values) {
        SYSTEMTIME st;
        EXPECT_FALSE(VariantTimeToSystemTime(value, &st)) << value;
        EXPECT_FALSE(CalendarTimeFromDate(value, &st)) << value;
    }
    // The last second of 9999 rounds into 10000, but cut it is still valid.
    SYSTEMTIME st;
    // 86399.6 seconds would round up to 10000-01-01 and fail the range check, so the limit applies
    // to the rounded time and not to the input alone.
    EXPECT_FALSE(VariantTimeToSystemTime(2958465.0 + Seconds(86399.6), &st));
    ASSERT_TRUE(CalendarTimeFromDate(2958465.0 + Seconds(86399.6), &st));
    EXPECT_TRUE(SameCalendarTime(st, CalendarTime(9999, 12, 31, 23, 59, 59, 600, 5)));
}

// --- Millisecond-exact conversions ----------------------------------------------

TEST(CalendarTime, MillisecondsSurviveTheRoundTrip)
{
    // The bases cover both signs, day zero, a leap day and both ends of the range. Far from zero
    // the doubles lie furthest apart, so milliseconds are hardest to keep there.
    const SYSTEMTIME bases[] = {
        CalendarTime(2021, 2, 3, 14, 5, 9, 0, 3),     CalendarTime(1899, 12, 30, 0, 0, 0, 0, 6),
        CalendarTime(1899, 12, 29, 6, 0, 0, 0, 5),    CalendarTime(1899, 12, 29, 23, 59, 59, 0, 5),
        CalendarTime(1700, 3, 1, 0, 0, 0, 0, 1),      CalendarTime(100, 1, 1, 0, 0, 0, 0, 5),
        CalendarTime(9999, 12, 31, 23, 59, 59, 0, 5), CalendarTime(2024, 2, 29, 23, 59, 59, 0, 4),
    };
    for (const SYSTEMTIME& base : bases) {
        // Starts below every date, so the first millisecond of each base passes the order check.
        double previous = -std::numeric_limits<double>::infinity();
        for (uint16_t ms = 0; ms < 1000; ++ms) {
            SYSTEMTIME st = base;
            st.wMilliseconds = ms;
            double date;
            ASSERT_TRUE(DateFromCalendarTime(st, &date)) << Describe(st);
            SYSTEMTIME back;
            ASSERT_TRUE(CalendarTimeFromDate(date, &back)) << Describe(st);
            ASSERT_TRUE(SameCalendarTime(back, st));
            // Later instants are later on the linear time scale.
            double linear = date >= 0 ? date : std::trunc(date) * 2 - date;
            // Negative dates need the conversion above because their fraction grows away from
            // zero: -1.25 is 06:00 and the later -1.5 is 12:00 of the same day. They become
            // -1*2+1.25 = -0.75 and -0.5, which are in order. Strictly greater also proves that no
            // two milliseconds share a double.
            ASSERT_GT(linear, previous) << Describe(st);
            previous = linear;
        }
    }
}

TEST(CalendarTime, KnownValues)
{
    // 2021-02-03 14:05:09.250 gives exactly 250 ms back.
    double date;
    ASSERT_TRUE(DateFromCalendarTime(CalendarTime(2021, 2, 3, 14, 5, 9, 250), &date));
    // 250 ms are about 2.9e-9 day, so the tolerance must be smaller than that to notice lost
    // milliseconds. 1e-10 day is under 9 microseconds.
    EXPECT_NEAR(date, kFeb3 + 250.0 / 86400000.0, 1e-10);
    SYSTEMTIME st;
    ASSERT_TRUE(CalendarTimeFromDate(date, &st));
    EXPECT_TRUE(SameCalendarTime(st, CalendarTime(2021, 2, 3, 14, 5, 9, 250, 3)));

    // Before 1899-12-30 the milliseconds lie further from zero.
    ASSERT_TRUE(DateFromCalendarTime(CalendarTime(1899, 12, 29, 6, 0, 0, 250), &date));
    EXPECT_NEAR(date, -1.25 - 250.0 / 86400000.0, 1e-10);
    ASSERT_TRUE(DateFromCalendarTime(CalendarTime(1899, 12, 29, 0, 0, 0, 500), &date));
    EXPECT_NEAR(date, -1.0 - 500.0 / 86400000.0, 1e-10);

    struct Case {
        const char* name;
        double date;
        SYSTEMTIME fields;
    };
    // Cutting applies to the seconds, while the milliseconds themselves are rounded: 999.4 gives
    // 999, but 999.6 gives 1000 and carries into the next second. In the last case the whole part
    // is zero, so the value names 0.6 s after midnight of 1899-12-30 despite its sign.
    const Case cases[] = {
        // Where the platform conversion rounds up, this one cuts.
        {"0.6 s cut", kFeb3 + Seconds(0.6), CalendarTime(2021, 2, 3, 14, 5, 9, 600, 3)},
        {"0.4 s", kFeb3 + Seconds(0.4), CalendarTime(2021, 2, 3, 14, 5, 9, 400, 3)},
        {"0.9994 s", kFeb3 + Seconds(0.9994), CalendarTime(2021, 2, 3, 14, 5, 9, 999, 3)},
        {"0.9996 s rounds to the next second", kFeb3 + Seconds(0.9996),
         CalendarTime(2021, 2, 3, 14, 5, 10, 0, 3)},
        {"negative date, 0.6 s cut", -1.25 - Seconds(0.6), CalendarTime(1899, 12, 29, 6, 0, 0, 600, 5)},
        {"just below zero", -Seconds(0.6), CalendarTime(1899, 12, 30, 0, 0, 0, 600, 6)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(CalendarTimeFromDate(c.date, &st));
        EXPECT_TRUE(SameCalendarTime(st, c.fields));
    }
}

// --- Local time ---------------------------------------------------------------------

TEST(LocalTime, CentralEuropeanTimeBothWays)
{
    // In this POSIX notation the sign is reversed, so CET-1 is one hour east of UTC. Summer time
    // runs from the last Sunday of March at 02:00 to the last Sunday of October at 03:00 local
    // time, which needs no installed zone data.
    ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    struct Case {
        const char* name;
        SYSTEMTIME utc;
        SYSTEMTIME local;
    };
    const Case cases[] = {
        {"winter", CalendarTime(2021, 2, 3, 14, 5, 9, 250), CalendarTime(2021, 2, 3, 15, 5, 9, 250)},
        {"summer", CalendarTime(2021, 7, 1, 12, 0, 0, 1), CalendarTime(2021, 7, 1, 14, 0, 0, 1)},
        {"last second of winter time", CalendarTime(2021, 3, 28, 0, 59, 59, 999),
         CalendarTime(2021, 3, 28, 1, 59, 59, 999)},
        {"first second of summer time", CalendarTime(2021, 3, 28, 1, 0, 0),
         CalendarTime(2021, 3, 28, 3, 0, 0)},
        {"new year, previous day in UTC", CalendarTime(2020, 12, 31, 23, 30, 0),
         CalendarTime(2021, 1, 1, 0, 30, 0)},
        {"before 1970", CalendarTime(1960, 1, 15, 12, 0, 0), CalendarTime(1960, 1, 15, 13, 0, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FILETIME utc, local, expectedLocal, back;
        ASSERT_TRUE(SystemTimeToFileTime(c.utc, &utc));
        // A local FILETIME is simply the wall-clock reading counted as ticks, so the expected
        // value is built with the same zone-free conversion as the UTC one.
        ASSERT_TRUE(SystemTimeToFileTime(c.local, &expectedLocal));
        ASSERT_TRUE(FileTimeToLocalFileTime(utc, &local));
        EXPECT_EQ(local, expectedLocal);
        ASSERT_TRUE(LocalFileTimeToFileTime(local, &back));
        EXPECT_EQ(back, utc);
    }
}

TEST(LocalTime, LocalTimesAroundTheChangesMapBack)
{
    ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    // 02:30 on 2021-10-31 occurs twice; either instant is a correct answer.
    // 02:30 on 2021-03-28 does not occur; it is read with the winter offset.
    FILETIME local, utc, again;
    ASSERT_TRUE(SystemTimeToFileTime(CalendarTime(2021, 10, 31, 2, 30, 0), &local));
    ASSERT_TRUE(LocalFileTimeToFileTime(local, &utc));
    ASSERT_TRUE(FileTimeToLocalFileTime(utc, &again));
    // The instant may be 00:30 or 01:30 UTC, so utc itself is not compared. Both show 02:30 on a
    // local clock, and that is what has to come back.
    EXPECT_EQ(again, local);

    FILETIME expected;
    ASSERT_TRUE(SystemTimeToFileTime(CalendarTime(2021, 3, 28, 2, 30, 0), &local));
    ASSERT_TRUE(LocalFileTimeToFileTime(local, &utc));
    ASSERT_TRUE(SystemTimeToFileTime(CalendarTime(2021, 3, 28, 1, 30, 0), &expected));
    // With the winter offset of one hour, 02:30 gives 01:30 UTC. Summer time has begun by then, so
    // converting back would show 03:30, and this case has no round trip.
    EXPECT_EQ(utc, expected);
}

TEST(LocalTime, FollowsTheZoneOfTheEnvironment)
{
    struct Case {
        const char* zone;
        int64_t offsetHours; // January 2021
    };
    const Case cases[] = {{"UTC0", 0}, {"EST5EDT,M3.2.0,M11.1.0", -5}, {"JST-9", 9}};
    FILETIME utc;
    ASSERT_TRUE(SystemTimeToFileTime(CalendarTime(2021, 1, 15, 12, 0, 0), &utc));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.zone);
        ScopedTimeZone zone(c.zone);
        FILETIME local, back;
        ASSERT_TRUE(FileTimeToLocalFileTime(utc, &local));
        // The subtraction is unsigned and wraps for zones west of UTC; the cast turns it back into
        // a negative number, -180000000000 ticks for five hours. kTicksPerHour is cast as well, or
        // the product would be unsigned.
        EXPECT_EQ(static_cast<int64_t>(local - utc), c.offsetHours * int64_t(kTicksPerHour));
        ASSERT_TRUE(LocalFileTimeToFileTime(local, &back));
        EXPECT_EQ(back, utc);
    }
}

// The conversions read the zone again as soon as TZ changes, without a
// tzset() of the caller and within the same second: the zone read once is
// not kept past a change.
TEST(LocalTime, SeesEveryChangeOfTzAtOnce)
{
    const char* old = std::getenv("TZ");
    // Copied before the loop, since setenv may invalidate the pointer. After that old is used only
    // to tell whether the variable was set.
    const std::string oldValue = old ? old : "";
    FILETIME utc;
    ASSERT_TRUE(SystemTimeToFileTime(CalendarTime(2021, 7, 15, 12, 0, 0), &utc));
    struct Case {
        const char* zone;
        int64_t offsetHours;
    };
    // Neighbouring entries always differ in offset, also from the last entry to the first of the
    // next round, so a zone kept from the previous step gives a wrong result. Zones return later
    // to catch a stale entry for a known name. The offsets are those of July, with summer time
    // where the zone has it.
    const Case cases[] = {{"JST-9", 9}, {"UTC0", 0}, {"JST-9", 9}, {"EST5EDT,M3.2.0,M11.1.0", -4},
                          {"CET-1CEST,M3.5.0,M10.5.0/3", 2}, {"UTC0", 0}};
    for (int round = 0; round < 3; ++round) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.zone);
            // ScopedTimeZone is not used here because it calls tzset itself, which would hide
            // whether the conversions notice the change on their own.
            setenv("TZ", c.zone, 1);
            FILETIME local, back;
            ASSERT_TRUE(FileTimeToLocalFileTime(utc, &local));
            EXPECT_EQ(static_cast<int64_t>(local - utc), c.offsetHours * int64_t(kTicksPerHour));
            ASSERT_TRUE(LocalFileTimeToFileTime(local, &back));
            EXPECT_EQ(back, utc);
        }
    }
    if (old)
        setenv("TZ", oldValue.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(LocalTime, RangeLimits)
{
    ScopedTimeZone zone("JST-9");
    FILETIME result;
    // Nine hours east, local tick 0 is an instant nine hours before tick 0 in UTC, which the
    // unsigned count cannot express.
    EXPECT_FALSE(LocalFileTimeToFileTime(0, &result)); // before 1601 in UTC
    // Replaces the zone set above for the rest of the test. Objects are destroyed in reverse
    // order, so this one puts JST-9 back first and the other then restores the original value.
    ScopedTimeZone west("EST5");
    EXPECT_FALSE(FileTimeToLocalFileTime(0, &result)); // before 1601 in local time
    EXPECT_FALSE(FileTimeToLocalFileTime(UINT64_MAX, &result));
}

// --- Clocks -------------------------------------------------------------------------

FILETIME FileTimeOf(const SYSTEMTIME& st)
{
    // A function that returns a value cannot use the ASSERT macros, so a failure is recorded by
    // EXPECT and the result stays at the 0 set here.
    FILETIME ft = 0;
    EXPECT_TRUE(SystemTimeToFileTime(st, &ft)) << Describe(st);
    return ft;
}

TEST(Clock, SystemTimeAgreesWithTheCLibrary)
{
    // The C library's precise real-time clock, in 100 ns ticks (std::time
    // reads a coarse clock that may lag a few milliseconds behind, so near
    // a second's end a precise reading would be a second past it).
    const auto ticksNow = [] {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        // One second is 10000000 ticks and the nanoseconds are cut to whole ticks. The factor is
        // cast so that the arithmetic stays signed.
        return static_cast<int64_t>(ts.tv_sec) * static_cast<int64_t>(kTicksPerSecond) + ts.tv_nsec / 100;
    };
    const int64_t before = ticksNow();
    // The reading must stay between the two others: the bounds hold however long the thread is
    // interrupted, without any tolerance.
    const FILETIME now = GetSystemTimeAsFileTime();
    const int64_t after = ticksNow();
    const int64_t ticks = static_cast<int64_t>(now - FILETIME_UNIX_EPOCH);
    EXPECT_GE(ticks, before);
    EXPECT_LE(ticks, after);
}

TEST(Clock, LocalTimeIsSystemTimePlusTheZoneOffset)
{
    ScopedTimeZone zone("XYZ-3"); // three hours east, no daylight saving
    const FILETIME before = FileTimeOf(GetSystemTime());
    const FILETIME local = FileTimeOf(GetLocalTime());
    const FILETIME after = FileTimeOf(GetSystemTime()) + 1; // milliseconds are cut
    // The allowance of 10000 ticks is one millisecond, the resolution of the calendar fields. If
    // the offset were not applied, the left side would lie three hours too early and fail here.
    EXPECT_GE(local - 3 * kTicksPerHour, before - 10000);
    EXPECT_LE(local - 3 * kTicksPerHour, after);
}

} // namespace
