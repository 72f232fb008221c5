// ConfigDateTimeFormater: formats file times with a configurable mask.
//
// A mask is made of letter runs (tokens, matched with letter case) and
// literal characters, e.g. "YYYY-mm-ddTHH:MM:SS.FFFZ". The tokens become C
// time conversions (YYYY %Y, mm %m, dd %d, HH %H, MM %M, SS %S, pp %p, ...);
// a mask with "pp" uses the 12-hour clock; a run of 1 to 6 'F' stands for
// the fraction of a second. Every other character, '%' included, is printed
// as it is. Month and weekday names, %c, %x, %X and %p come from the
// formatter's locale.
//
// Reference counted. Each protocol side owns one, a connection may own its
// own, and actions share their connection's. Not synchronised: its users run
// under apiLock (the output buffer is the formatter's).
#pragma once

#include "platform/WinTime.h"
#include "runtime/HGCmnObject.h"
#include "runtime/HGCmnString.h"

#include <cstdint>
#include <locale.h> // locale_t (POSIX)

class ConfigDateTimeFormater : public HGCmnObject {
public:
    static constexpr int kOutputCapacity = 1024; // units, terminator included

    // Mask "mm/dd/YYYY HH:MM:SS pp" in the process's current C time locale.
    ConfigDateTimeFormater();

    // Stores the id and switches the names to its language: 1031 German,
    // 1036 French, 1040 Italian, 1041 Japanese, 1053 Swedish, 2052 Chinese,
    // English otherwise (and, traced, when the machine lacks the locale; the
    // C locale when it lacks English too). Returns 1.
    int SetLocale(int32_t localeId);
    // Stores the mask and its translation. An empty mask is traced and
    // stored all the same.
    void SetMask(const char16_t* mask);
    // Formats a file time (calendar fields taken as they are, no time-zone
    // conversion; the result never depends on the machine's time zone) into
    // `text` and returns 1. Returns 0, traced, and leaves `text` alone when
    // there is no file time (null), when the file time is beyond the
    // calendar (year 30827), when `text` is null, or when the result does
    // not fit into kOutputCapacity units.
    int FormatFileTime(const FILETIME* fileTime, HGCmnString* text, bool withFraction);

    const HGCmnString& mask() const { return m_mask; }
    // The mask translated into C conversions (a literal '%' of the mask
    // appears as "%%").
    const HGCmnString& format() const { return m_format; }
    int32_t localeId() const { return m_localeId; }

protected:
    ~ConfigDateTimeFormater() override;

private:
    // The text of the last formatting and what it was made from, for the
    // next call that asks for the same: the firings of a second format the
    // same calendar fields again and again. Kept only with a locale of the
    // formatter's own (the process's may change under it); forgotten when
    // the mask or the locale changes.
    struct LastText {
        bool valid = false;
        uint64_t key = 0;          // the file time in seconds, or in ms when the fraction is written
        bool withFraction = false;
        HGCmnString text;
    };
    // Forgets the last text.
    void forgetLastText() { m_last.valid = false; }

    char16_t m_output[kOutputCapacity] = {}; // result of the last formatting
    LastText m_last;
    HGCmnString m_mask;
    HGCmnString m_format;
    locale_t m_locale = nullptr;             // owned, LC_TIME only; null: the process's locale
    int32_t m_localeId = 0;
};
