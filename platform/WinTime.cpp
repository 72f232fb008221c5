// Time stand-ins: FILETIME, calendar time, OLE automation dates and local
// time.
//
// Calendar arithmetic is proleptic Gregorian, done on day numbers
// (platform/Calendar.h), so nothing but the local-time conversions depends
// on the C library. Local time goes through localtime_r with the system time zone (TZ respected).
// The zone is read again (tzset) when TZ differs from the last reading, and
// otherwise at most once a second, which catches a new zone file: tzset on
// every conversion costs a stat of the zone file each time.
//
// Automation dates: the integral part counts days from 1899-12-30, the
// fraction is the time of day. Below zero the integral part still names the
// day but the fraction is the positive time of that day, so -1.25 is
// 1899-12-29 06:00. The value is not monotonic there; all arithmetic on
// dates (rounding, adding and cutting milliseconds) is therefore done on a
// "linear" day count, which is monotonic, and converted back.
#include "platform/WinTime.h"

#include "platform/Calendar.h"
#include "platform/Mutex.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <type_traits>

namespace {

constexpr int64_t kTicksPerSecond = 10000000;
constexpr int64_t kTicksPerMillisecond = 10000;
constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kTicksPerDay = kTicksPerSecond * kSecondsPerDay;

using octshared::CivilFromDays;
using octshared::DaysFromCivil;
using octshared::DaysInMonth;
using octshared::WeekdayFromDays;

// Division rounding toward minus infinity, for a positive divisor.
int64_t FloorDiv(int64_t value, int64_t divisor)
{
    int64_t q = value / divisor;
    return (value % divisor != 0 && value < 0) ? q - 1 : q;
}

// True when the fields form a valid calendar time within the years given.
// The day of the week is not checked (it is an output only). Milliseconds
// are checked only when asked.
bool IsValidCalendarTime(const SYSTEMTIME& st, unsigned minYear, unsigned maxYear,
                         bool checkMilliseconds)
{
    if (st.wYear < minYear || st.wYear > maxYear)
        return false;
    if (st.wMonth < 1 || st.wMonth > 12)
        return false;
    if (st.wDay < 1 || st.wDay > DaysInMonth(st.wYear, st.wMonth))
        return false;
    if (st.wHour > 23 || st.wMinute > 59 || st.wSecond > 59)
        return false;
    return !checkMilliseconds || st.wMilliseconds <= 999;
}

// Fills the fields from a day count (from 1970-01-01) and the time of day.
void FillCalendarTime(int64_t days, int64_t secondOfDay, unsigned milliseconds, SYSTEMTIME* st)
{
    int64_t year;
    unsigned month, day;
    CivilFromDays(days, &year, &month, &day);
    st->wYear = static_cast<uint16_t>(year);
    st->wMonth = static_cast<uint16_t>(month);
    st->wDayOfWeek = static_cast<uint16_t>(WeekdayFromDays(days));
    st->wDay = static_cast<uint16_t>(day);
    st->wHour = static_cast<uint16_t>(secondOfDay / 3600);
    st->wMinute = static_cast<uint16_t>(secondOfDay / 60 % 60);
    st->wSecond = static_cast<uint16_t>(secondOfDay % 60);
    st->wMilliseconds = static_cast<uint16_t>(milliseconds);
}

// --- FILETIME range -----------------------------------------------------------

constexpr int64_t kDays1601 = DaysFromCivil(1601, 1, 1);
// First tick after the last representable calendar time (year 30827).
constexpr uint64_t kFileTimeEnd =
    static_cast<uint64_t>(DaysFromCivil(30828, 1, 1) - kDays1601) * kTicksPerDay;

// --- Automation dates -----------------------------------------------------------

// Day number of 1899-12-30 counted from 1970-01-01.
constexpr int64_t kDays1899 = DaysFromCivil(1899, 12, 30);
// Automation dates accepted: years 100 to 9999.
constexpr unsigned kMinDateYear = 100;
constexpr unsigned kMaxDateYear = 9999;
// Generous bounds on the raw value, checked before any integer conversion;
// the exact year check follows after rounding.
constexpr double kMinRawDate = static_cast<double>(DaysFromCivil(100, 1, 1) - kDays1899) - 2.0;
constexpr double kMaxRawDate = static_cast<double>(DaysFromCivil(10000, 1, 1) - kDays1899) + 2.0;

// The monotonic day count (days since 1899-12-30, fraction included) of an
// automation date.
double LinearFromDate(double date)
{
    if (date >= 0.0)
        return date;
    const double day = std::trunc(date); // the day, 0 for -1 < date < 0
    const double timeOfDay = day - date; // the positive time of that day
    return day + timeOfDay;
}

// The automation date of a monotonic day count.
double DateFromLinear(double linear)
{
    if (linear >= 0.0)
        return linear;
    const double day = std::floor(linear);
    const double timeOfDay = linear - day;
    return day - timeOfDay;
}

// The monotonic day count of valid calendar fields, whole seconds only: the
// same arithmetic everywhere, so that a date and the date of its calendar
// time differ by exactly what was added.
double LinearFromCalendarTime(const SYSTEMTIME& st)
{
    const int64_t day = DaysFromCivil(st.wYear, st.wMonth, st.wDay) - kDays1899;
    const int64_t second = (st.wHour * 60 + st.wMinute) * 60 + st.wSecond;
    return static_cast<double>(day) + static_cast<double>(second) / kSecondsPerDay;
}

// Calendar time of a monotonic day count, rounded to the nearest second
// (half a second rounds up); false outside years 100..9999.
bool CalendarTimeFromLinear(double linear, SYSTEMTIME* st)
{
    if (!std::isfinite(linear) || linear < kMinRawDate || linear > kMaxRawDate)
        return false;
    const int64_t seconds = static_cast<int64_t>(std::floor(linear * kSecondsPerDay + 0.5));
    const int64_t day = FloorDiv(seconds, kSecondsPerDay);
    const int64_t secondOfDay = seconds - day * kSecondsPerDay;
    int64_t year;
    unsigned month, dayOfMonth;
    CivilFromDays(day + kDays1899, &year, &month, &dayOfMonth);
    if (year < kMinDateYear || year > kMaxDateYear)
        return false;
    FillCalendarTime(day + kDays1899, secondOfDay, 0, st);
    return true;
}

// --- Local time -------------------------------------------------------------------

// How often the zone is read again while TZ stays the same.
constexpr int64_t kZoneRecheckNanoseconds = 1000000000;

// The TZ text of the last reading of the zone and when the next reading is
// due, process-wide. Trivially destructible, so that it serves until the
// library is unloaded, whichever thread converts last.
class ZoneReading {
public:
    // Reads the zone (tzset) when TZ changed since the last reading or the
    // last reading is a second old.
    void refresh()
    {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
        const int64_t nanoseconds = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
        MutexLocker locker(&m_mutex);
        const char* zone = std::getenv("TZ");
        if (sameZone(zone) && nanoseconds < m_nextReading)
            return;
        tzset();
        m_read = true;
        m_zoneSet = zone != nullptr;
        m_zoneLength = zone != nullptr ? std::strlen(zone) : 0;
        // A TZ text too long to keep is read again on every conversion.
        m_zoneKept = m_zoneLength < sizeof m_zone;
        if (m_zoneKept && zone != nullptr)
            std::memcpy(m_zone, zone, m_zoneLength);
        m_nextReading = nanoseconds + kZoneRecheckNanoseconds;
    }

private:
    bool sameZone(const char* zone) const OCT_REQUIRES(m_mutex)
    {
        if (!m_read || !m_zoneKept)
            return false;
        if (zone == nullptr)
            return !m_zoneSet;
        return m_zoneSet && std::strlen(zone) == m_zoneLength && std::memcmp(zone, m_zone, m_zoneLength) == 0;
    }

    Mutex m_mutex;
    bool m_read OCT_GUARDED_BY(m_mutex) = false;        // false until the first tzset
    bool m_zoneSet OCT_GUARDED_BY(m_mutex) = false;     // TZ was set at the last reading
    bool m_zoneKept OCT_GUARDED_BY(m_mutex) = false;    // and its text fits m_zone
    char m_zone[256] OCT_GUARDED_BY(m_mutex) = {};      // that text, m_zoneLength bytes
    size_t m_zoneLength OCT_GUARDED_BY(m_mutex) = 0;
    int64_t m_nextReading OCT_GUARDED_BY(m_mutex) = 0;  // CLOCK_MONOTONIC_COARSE, ns
};

static_assert(std::is_trivially_destructible<ZoneReading>::value, "the zone reading outlives every user");
ZoneReading g_zone;

// The offset of local time from UTC (seconds east) at the UTC instant.
bool UtcOffsetAt(int64_t unixSeconds, int64_t* offset)
{
    const std::time_t t = static_cast<std::time_t>(unixSeconds);
    std::tm fields;
    if (!localtime_r(&t, &fields))
        return false;
    *offset = fields.tm_gmtoff;
    return true;
}

// Seconds since 1970 (floored) of a FILETIME.
int64_t UnixSecondsOf(FILETIME fileTime)
{
    return FloorDiv(static_cast<int64_t>(fileTime) - static_cast<int64_t>(FILETIME_UNIX_EPOCH),
                    kTicksPerSecond);
}

// fileTime + offsetSeconds, false when the result leaves 0..kFileTimeEnd.
bool ShiftFileTime(FILETIME fileTime, int64_t offsetSeconds, FILETIME* result)
{
    const int64_t shifted = static_cast<int64_t>(fileTime) + offsetSeconds * kTicksPerSecond;
    if (shifted < 0 || static_cast<uint64_t>(shifted) >= kFileTimeEnd)
        return false;
    *result = static_cast<FILETIME>(shifted);
    return true;
}

} // namespace

FILETIME GetSystemTimeAsFileTime()
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return FILETIME_UNIX_EPOCH + static_cast<uint64_t>(now.tv_sec) * kTicksPerSecond
        + static_cast<uint64_t>(now.tv_nsec) / 100u;
}

SYSTEMTIME GetLocalTime()
{
    const FILETIME utc = GetSystemTimeAsFileTime();
    FILETIME local;
    SYSTEMTIME st{};
    // Without a usable time zone the local time is UTC.
    if (!FileTimeToLocalFileTime(utc, &local))
        local = utc;
    FileTimeToSystemTime(local, &st);
    return st;
}

SYSTEMTIME GetSystemTime()
{
    SYSTEMTIME st{};
    FileTimeToSystemTime(GetSystemTimeAsFileTime(), &st);
    return st;
}

bool FileTimeToSystemTime(FILETIME fileTime, SYSTEMTIME* systemTime)
{
    if (!systemTime || fileTime >= kFileTimeEnd)
        return false;
    const int64_t ticks = static_cast<int64_t>(fileTime);
    const int64_t day = ticks / kTicksPerDay;
    const int64_t tickOfDay = ticks % kTicksPerDay;
    FillCalendarTime(day + kDays1601, tickOfDay / kTicksPerSecond,
                     static_cast<unsigned>(tickOfDay % kTicksPerSecond / kTicksPerMillisecond),
                     systemTime);
    return true;
}

bool SystemTimeToFileTime(const SYSTEMTIME& systemTime, FILETIME* fileTime)
{
    if (!fileTime || !IsValidCalendarTime(systemTime, 1601, 30827, true))
        return false;
    const int64_t day = DaysFromCivil(systemTime.wYear, systemTime.wMonth, systemTime.wDay) - kDays1601;
    const int64_t second =
        (systemTime.wHour * 60 + systemTime.wMinute) * 60 + systemTime.wSecond;
    *fileTime = static_cast<FILETIME>(day * kTicksPerDay + second * kTicksPerSecond
                                      + systemTime.wMilliseconds * kTicksPerMillisecond);
    return true;
}

bool FileTimeToLocalFileTime(FILETIME utc, FILETIME* local)
{
    if (!local || utc >= kFileTimeEnd)
        return false;
    g_zone.refresh();
    int64_t offset;
    if (!UtcOffsetAt(UnixSecondsOf(utc), &offset))
        return false;
    return ShiftFileTime(utc, offset, local);
}

bool LocalFileTimeToFileTime(FILETIME local, FILETIME* utc)
{
    if (!utc || local >= kFileTimeEnd)
        return false;
    g_zone.refresh();
    // Find the UTC instant u with u + offset(u) == local. Try the offset at
    // `local` read as UTC, then the offset found at the first guess. A local
    // time that occurs twice (clocks set back) takes the first consistent
    // guess; one that does not occur (clocks set forward) is read with the
    // smaller of the two offsets, i.e. the one in force before the change.
    const int64_t localSeconds = UnixSecondsOf(local);
    int64_t first, second, third;
    if (!UtcOffsetAt(localSeconds, &first) || !UtcOffsetAt(localSeconds - first, &second))
        return false;
    int64_t offset = first;
    if (second != first) {
        if (!UtcOffsetAt(localSeconds - second, &third))
            return false;
        offset = third == second ? second : (first < second ? first : second);
    }
    return ShiftFileTime(local, -offset, utc);
}

bool SystemTimeToVariantTime(const SYSTEMTIME& systemTime, double* date)
{
    if (!date || !IsValidCalendarTime(systemTime, kMinDateYear, kMaxDateYear, false))
        return false;
    *date = DateFromLinear(LinearFromCalendarTime(systemTime));
    return true;
}

bool VariantTimeToSystemTime(double date, SYSTEMTIME* systemTime)
{
    if (!systemTime || !std::isfinite(date))
        return false;
    return CalendarTimeFromLinear(LinearFromDate(date), systemTime);
}

bool DateFromCalendarTime(const SYSTEMTIME& calendarTime, double* date)
{
    if (!date || !IsValidCalendarTime(calendarTime, kMinDateYear, kMaxDateYear, true))
        return false;
    const double linear = LinearFromCalendarTime(calendarTime)
        + static_cast<double>(calendarTime.wMilliseconds) / (kSecondsPerDay * 1000);
    *date = DateFromLinear(linear);
    return true;
}

bool CalendarTimeFromDate(double date, SYSTEMTIME* calendarTime)
{
    if (!calendarTime || !std::isfinite(date))
        return false;
    // 5.78125e-6 days is 0.4995 s: rounding the shifted value to the nearest
    // second cuts the seconds of the original one (up to .9995 s).
    const double linear = LinearFromDate(date);
    SYSTEMTIME st;
    if (!CalendarTimeFromLinear(linear - 5.78125e-6, &st))
        return false;
    const double milliseconds =
        (linear - LinearFromCalendarTime(st)) * (kSecondsPerDay * 1000) + 0.5;
    st.wMilliseconds = milliseconds <= 0.0 ? 0 : milliseconds >= 999.0 ? 999
                                                 : static_cast<uint16_t>(milliseconds);
    *calendarTime = st;
    return true;
}
