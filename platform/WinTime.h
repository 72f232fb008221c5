// Time stand-ins: FILETIME, calendar time (SYSTEMTIME), OLE automation dates
// and local time through the system time zone.
#pragma once

#include "octrestclient.h"

#include <cstdint>

using FILETIME = OctFileTime; // 100-ns units since 1601-01-01 00:00 UTC

struct SYSTEMTIME {
    uint16_t wYear;
    uint16_t wMonth;     // 1..12
    uint16_t wDayOfWeek; // 0 Sunday .. 6 Saturday
    uint16_t wDay;       // 1..31
    uint16_t wHour;
    uint16_t wMinute;
    uint16_t wSecond;
    uint16_t wMilliseconds;
};

// 100-ns units between 1601-01-01 and 1970-01-01.
constexpr uint64_t FILETIME_UNIX_EPOCH = 116444736000000000ull;

// The current time as a FILETIME (UTC).
FILETIME GetSystemTimeAsFileTime();
// The current local time.
SYSTEMTIME GetLocalTime();
// The current UTC time.
SYSTEMTIME GetSystemTime();

// FILETIME <-> calendar time, both UTC. False when out of range
// (years 1601..30827).
bool FileTimeToSystemTime(FILETIME fileTime, SYSTEMTIME* systemTime);
bool SystemTimeToFileTime(const SYSTEMTIME& systemTime, FILETIME* fileTime);
// UTC <-> local FILETIME through the system time zone (daylight saving as
// in force at that instant).
bool FileTimeToLocalFileTime(FILETIME utc, FILETIME* local);
bool LocalFileTimeToFileTime(FILETIME local, FILETIME* utc);

// OLE automation date <-> calendar time, the platform conversions: whole
// seconds only. SystemTimeToVariantTime ignores the milliseconds;
// VariantTimeToSystemTime rounds to the nearest second and sets
// wMilliseconds to 0. False when out of range (years 100..9999) or invalid.
bool SystemTimeToVariantTime(const SYSTEMTIME& systemTime, double* date);
bool VariantTimeToSystemTime(double date, SYSTEMTIME* systemTime);

// The millisecond-exact conversions of the common runtime:
// DateFromCalendarTime adds milliseconds / 86 400 000 to the platform
// conversion; CalendarTimeFromDate converts (date - 5.78125e-6) so that
// seconds are cut rather than rounded, then takes the milliseconds from the
// remaining fraction (+0.5, cut, limited to 0..999).
bool DateFromCalendarTime(const SYSTEMTIME& calendarTime, double* date);
bool CalendarTimeFromDate(double date, SYSTEMTIME* calendarTime);

// File time <-> microseconds since 1601 (division / multiplication by 10).
inline uint64_t FileTimeToMicroseconds(FILETIME fileTime) { return fileTime / 10u; }
inline FILETIME MicrosecondsToFileTime(uint64_t microseconds) { return microseconds * 10u; }
