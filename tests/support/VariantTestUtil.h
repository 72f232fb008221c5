// Building variants, arrays, dates and calendar times in tests of the variant stand-ins and
// of the renderings that read them.
#pragma once

#include "platform/OleAuto.h"
#include "platform/WinTime.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace varianttest {

// An empty variant of type `vt`, and one whose union `set` fills.
inline VARIANT Make(VARTYPE vt)
{
    VARIANT v;
    VariantInit(&v);
    v.vt = vt;
    return v;
}

template <class Setter>
VARIANT Make(VARTYPE vt, Setter set)
{
    VARIANT v = Make(vt);
    set(v.u);
    return v;
}

// A variant that is cleared when the scope ends, also after a failed
// assertion.
struct ScopedVariant {
    VARIANT v;
    ScopedVariant() { VariantInit(&v); }
    explicit ScopedVariant(const VARIANT& value) : v(value) {}
    ~ScopedVariant() { VariantClear(&v); }
    ScopedVariant(const ScopedVariant&) = delete;
    ScopedVariant& operator=(const ScopedVariant&) = delete;
};

// An array that is destroyed when the scope ends.
struct ScopedArray {
    SAFEARRAY* a;
    explicit ScopedArray(SAFEARRAY* array = nullptr) : a(array) {}
    ScopedArray(VARTYPE vt, int32_t lowerBound, uint32_t count) : a(SafeArrayCreateVector(vt, lowerBound, count)) {}
    ~ScopedArray() { SafeArrayDestroy(a); }
    ScopedArray(const ScopedArray&) = delete;
    ScopedArray& operator=(const ScopedArray&) = delete;

    template <class T>
    T& at(uint32_t index) { return static_cast<T*>(a->data)[index]; }
    // A view of the array as a variant of its element type, or of `vt`;
    // not owned.
    VARIANT variant() const { return variant(a->vt); }
    VARIANT variant(VARTYPE vt) const
    {
        VARIANT v = Make(static_cast<VARTYPE>(VT_ARRAY | vt));
        v.u.parray = a;
        return v;
    }
};

// A calendar time from its fields.
inline SYSTEMTIME CalendarTime(uint16_t year, uint16_t month, uint16_t day, uint16_t hour = 0, uint16_t minute = 0,
                               uint16_t second = 0, uint16_t milliseconds = 0, uint16_t dayOfWeek = 0)
{
    SYSTEMTIME st{};
    st.wYear = year;
    st.wMonth = month;
    st.wDay = day;
    st.wHour = hour;
    st.wMinute = minute;
    st.wSecond = second;
    st.wMilliseconds = milliseconds;
    st.wDayOfWeek = dayOfWeek;
    return st;
}

// The OLE date of a calendar time.
inline DATE DateOf(uint16_t year, uint16_t month, uint16_t day, uint16_t hour, uint16_t minute, uint16_t second,
                   uint16_t milliseconds)
{
    DATE date = 0;
    EXPECT_TRUE(DateFromCalendarTime(CalendarTime(year, month, day, hour, minute, second, milliseconds), &date));
    return date;
}

} // namespace varianttest
