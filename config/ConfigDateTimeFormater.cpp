// ConfigDateTimeFormater: mask translation and locale-aware formatting.
//
// The mask is translated once, when it is set: every '%' of the mask is
// doubled first, so that it is printed literally and can never start a C
// conversion of its own; then each token becomes its conversion. Tokens are
// letters only, so the doubling never touches them, and the conversions they
// produce always pair a '%' with a letter. The 12-hour rule afterwards looks
// at real conversions only, never at a "%%" followed by a letter.
//
// Formatting works on the calendar fields of the file time as they are. The
// weekday and the day of the year are computed from the date itself, not by
// the C library's local-time normalisation, and the calendar structure
// carries no time zone, so neither the fields nor a locale form that names
// the zone (%c of some locales) depend on TZ or daylight saving.
//
// wchar_t is 32 bits wide here: the format goes to wcsftime as code points
// (a surrogate pair becomes one character) and the result comes back as
// UTF-16. An unpaired surrogate passes through unchanged, as the runtime's
// other UTF-16 copies do.
#include "config/ConfigDateTimeFormater.h"

#include "runtime/HGCmnConvert.h"
#include "runtime/HGCmnFormatCheck.h"
#include "runtime/HGCmnTrace.h"

#include <algorithm>
#include <ctime>
#include <cwchar>
#include <string>

namespace {

struct MaskToken {
    const char16_t* letters;
    const char16_t* conversion;
};

// In the order of translation; every token is replaced everywhere before
// the next one is looked at.
const MaskToken kMaskTokens[] = {
    {u"AAAAAA", u"%A"},
    {u"aaa", u"%a"},
    {u"BBBBBBBB", u"%B"},
    {u"bbb", u"%b"},
    {u"ccccccccccccccccccc", u"%c"},
    {u"dd", u"%d"},
    {u"HH", u"%H"},
    {u"II", u"%I"},
    {u"jjj", u"%j"},
    {u"MM", u"%M"},
    {u"mm", u"%m"},
    {u"pp", u"%p"},
    {u"SS", u"%S"},
    {u"UU", u"%U"},
    {u"ww", u"%w"},
    {u"xxxxxxxxxx", u"%x"},
    {u"XXXXXXXX", u"%X"},
    {u"YYYY", u"%Y"},
    {u"yy", u"%y"},
};

const char kEnglishLocale[] = "en_US.UTF-8";
const char kCLocale[] = "C";

// The glibc locale of a Windows locale id.
const char* LocaleNameOf(int32_t localeId)
{
    switch (localeId) {
    case 1031: return "de_DE.UTF-8";
    case 1036: return "fr_FR.UTF-8";
    case 1040: return "it_IT.UTF-8";
    case 1041: return "ja_JP.UTF-8";
    case 1053: return "sv_SE.UTF-8";
    case 2052: return "zh_CN.UTF-8";
    default: return kEnglishLocale;
    }
}

// Calls `visit(index)` for the index of the letter of every conversion in
// a translated format; "%%" is a literal and skipped.
template <class Visit>
void ForEachConversion(const std::u16string& format, Visit visit)
{
    for (size_t i = 0; i + 1 < format.size(); ++i) {
        if (format[i] != u'%')
            continue;
        ++i; // the unit after '%': either '%' (a literal) or the conversion
        if (format[i] != u'%')
            visit(i);
    }
}

// The mask as C conversions (see the top of this file).
HGCmnString TranslateMask(const HGCmnString& mask)
{
    HGCmnString format = mask;
    format.replace(u"%", u"%%");
    for (const MaskToken& token : kMaskTokens)
        format.replace(token.letters, token.conversion);

    // With an AM/PM indicator the hour is the 12-hour one.
    std::u16string units(format.c_str());
    bool hasIndicator = false;
    ForEachConversion(units, [&](size_t i) { hasIndicator = hasIndicator || units[i] == u'p'; });
    if (hasIndicator) {
        ForEachConversion(units, [&](size_t i) {
            if (units[i] == u'H')
                units[i] = u'I';
        });
        format.setFromTextAndLength(units.data(), static_cast<int>(units.size()));
    }
    return format;
}

// Zero-based day of the year of a valid date.
int DayOfYear(int year, int month, int day)
{
    static const int kDaysBeforeMonth[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return kDaysBeforeMonth[month - 1] + (leap && month > 2 ? 1 : 0) + day - 1;
}

// UTF-16 to code points; an unpaired surrogate is kept as its own value.
std::wstring ToWide(const char16_t* text)
{
    std::wstring wide;
    for (size_t i = 0; text[i] != 0; ++i) {
        const char16_t unit = text[i];
        if (unit >= 0xD800 && unit <= 0xDBFF && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            wide += static_cast<wchar_t>(0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00));
            ++i;
        } else {
            wide += static_cast<wchar_t>(unit);
        }
    }
    return wide;
}

// Code points to UTF-16; a value that is no code point becomes U+FFFD.
std::u16string FromWide(const wchar_t* text, size_t length)
{
    std::u16string units;
    for (size_t i = 0; i < length; ++i) {
        const uint32_t cp = static_cast<uint32_t>(text[i]);
        if (cp <= 0xFFFF) {
            units += static_cast<char16_t>(cp);
        } else if (cp <= 0x10FFFF) {
            units += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
            units += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            units += u'\xFFFD';
        }
    }
    return units;
}

} // namespace

ConfigDateTimeFormater::ConfigDateTimeFormater()
{
    SetTraceId(NamedTraceId(u"ConfigDateTimeFormater").c_str());
    HGCMN_STRING_FORMAT(m_mask, u"%s/%s/%s %s:%s:%s %s", u"mm", u"dd", u"YYYY", u"HH", u"MM", u"SS", u"pp");
    m_format = TranslateMask(m_mask);
}

ConfigDateTimeFormater::~ConfigDateTimeFormater()
{
    if (m_locale != nullptr)
        freelocale(m_locale);
}

int ConfigDateTimeFormater::SetLocale(int32_t localeId)
{
    m_localeId = localeId;
    const char* const wanted = LocaleNameOf(localeId);
    const char* const candidates[] = {wanted, kEnglishLocale, kCLocale};
    const char* used = nullptr;
    locale_t locale = nullptr;
    for (const char* name : candidates) {
        if (used != nullptr && std::string(name) == used)
            continue; // English asked for and missing: straight to C
        used = name;
        locale = newlocale(LC_TIME_MASK, name, static_cast<locale_t>(nullptr));
        if (locale != nullptr)
            break;
    }

    if (locale == nullptr) {
        HGCMN_TRACE(1, HGCmnTrace::kGroupSystem, GetTraceId(),
                    u"ConfigDateTimeFormater: No time locale available for locale id %d, using the process's",
                    static_cast<int>(localeId));
    } else if (used != wanted) {
        HGCMN_TRACE(1, HGCmnTrace::kGroupSystem, GetTraceId(),
                    u"ConfigDateTimeFormater: Locale %s not available, using %s",
                    Utf8ToHGCmnString(wanted).c_str(), Utf8ToHGCmnString(used).c_str());
    }

    if (m_locale != nullptr)
        freelocale(m_locale);
    m_locale = locale;
    forgetLastText();
    return 1;
}

void ConfigDateTimeFormater::SetMask(const char16_t* mask)
{
    m_mask = mask;
    if (m_mask.isEmpty())
        HGCMN_TRACE(1, HGCmnTrace::kGroupSystem, GetTraceId(),
                    u"ConfigDateTimeFormater: Empty date time formater mask !");
    m_format = TranslateMask(m_mask);
    forgetLastText();
    HGCMN_TRACE(2, HGCmnTrace::kGroupSystem, GetTraceId(),
                u"ConfigDateTimeFormater: Datetime formater mask set to: %s", m_mask.c_str());
}

int ConfigDateTimeFormater::FormatFileTime(const FILETIME* fileTime, HGCmnString* text, bool withFraction)
{
    SYSTEMTIME st{};
    if (fileTime == nullptr || !FileTimeToSystemTime(*fileTime, &st)) {
        HGCMN_TRACE(1, HGCmnTrace::kGroupSystem, GetTraceId(),
                    u"ConfigDateTimeFormater: Converison not executed - invalid file time");
        return 0;
    }
    if (text == nullptr) {
        HGCMN_TRACE(1, HGCmnTrace::kGroupSystem, GetTraceId(),
                    u"ConfigDateTimeFormater: Converison not executed - no output text");
        return 0;
    }

    std::tm fields{};
    fields.tm_year = st.wYear - 1900;
    fields.tm_mon = st.wMonth - 1;
    fields.tm_mday = st.wDay;
    fields.tm_hour = st.wHour;
    fields.tm_min = st.wMinute;
    fields.tm_sec = st.wSecond;
    fields.tm_wday = st.wDayOfWeek;
    fields.tm_yday = DayOfYear(st.wYear, st.wMonth, st.wDay);
    fields.tm_isdst = -1;  // unknown: the fields carry no time zone
    fields.tm_gmtoff = 0;
    fields.tm_zone = "";   // a zone the locale form asks for prints as nothing
    HGCMN_TRACE(3, HGCmnTrace::kGroupSystem, GetTraceId(),
                u"ConfigDateTimeFormater: System time conversion succesful");

    int fLetters = 0;
    for (const char16_t* unit = m_format.c_str(); *unit != 0; ++unit)
        fLetters += *unit == u'F' ? 1 : 0;
    // The same calendar fields as last time give the same text: the
    // milliseconds count only when the fraction is written. A fraction
    // run the formatter cannot write is traced at every call, so it is
    // never taken from the last text.
    constexpr uint64_t kTicksPerMillisecond = 10000;
    constexpr uint64_t kTicksPerSecond = 10000000;
    const bool fractionWritten = withFraction && fLetters > 0;
    const bool reusable = m_locale != nullptr && !(fractionWritten && fLetters > 6);
    const uint64_t key = fractionWritten ? *fileTime / kTicksPerMillisecond : *fileTime / kTicksPerSecond;
    if (reusable && m_last.valid && m_last.key == key && m_last.withFraction == withFraction) {
        const int length = m_last.text.length();
        std::copy(m_last.text.c_str(), m_last.text.c_str() + length, m_output);
        m_output[length] = 0;
        HGCMN_TRACE(2, HGCmnTrace::kGroupSystem, GetTraceId(),
                    u"ConfigDateTimeFormater: Formated datetime: %s", m_output);
        *text = m_last.text;
        return 1;
    }
    m_last.valid = false;

    HGCmnString format = m_format;
    if (fLetters > 0) {
        const std::u16string run(static_cast<size_t>(fLetters), u'F');
        if (withFraction) {
            const int m = st.wMilliseconds;
            HGCmnString digits;
            switch (fLetters) {
            case 1: HGCMN_STRING_FORMAT(digits, u"%1.1d", m / 100); break;
            case 2: HGCMN_STRING_FORMAT(digits, u"%2.2d", m / 10); break;
            case 3: HGCMN_STRING_FORMAT(digits, u"%3.3d", m); break;
            case 4: HGCMN_STRING_FORMAT(digits, u"%4.4d", m * 10); break;
            case 5: HGCMN_STRING_FORMAT(digits, u"%5.5d", m * 100); break;
            case 6: HGCMN_STRING_FORMAT(digits, u"%6.6d", m * 1000); break;
            default:
                HGCMN_TRACE(1, HGCmnTrace::kGroupSystem, GetTraceId(),
                            u"ConfigDateTimeFormater: Invalid formater mask");
                break;
            }
            if (!digits.isEmpty())
                format.replace(run.c_str(), digits.c_str());
        } else {
            format.replace((u"." + run).c_str(), u"");
        }
    }

    // A literal after the format makes the result never empty, so that 0
    // from wcsftime always means "does not fit" (an empty %p of some
    // locales would otherwise look the same).
    std::wstring wideFormat = ToWide(format.c_str());
    wideFormat += L'.';
    wchar_t wide[kOutputCapacity + 1]; // room for the marker
    const size_t wideLength = m_locale != nullptr
        ? wcsftime_l(wide, kOutputCapacity + 1, wideFormat.c_str(), &fields, m_locale)
        : wcsftime(wide, kOutputCapacity + 1, wideFormat.c_str(), &fields);
    const std::u16string result = wideLength > 0 ? FromWide(wide, wideLength - 1) : std::u16string();
    if (wideLength == 0 || result.size() >= static_cast<size_t>(kOutputCapacity)) {
        m_output[0] = 0;
        HGCMN_TRACE(1, HGCmnTrace::kGroupSystem, GetTraceId(),
                    u"ConfigDateTimeFormater: Formated datetime longer than %d units, not formated",
                    kOutputCapacity - 1);
        return 0;
    }
    result.copy(m_output, result.size());
    m_output[result.size()] = 0;
    HGCMN_TRACE(2, HGCmnTrace::kGroupSystem, GetTraceId(),
                u"ConfigDateTimeFormater: Formated datetime: %s", m_output);
    *text = m_output;
    if (reusable) {
        m_last.text = m_output;
        m_last.key = key;
        m_last.withFraction = withFraction;
        m_last.valid = static_cast<size_t>(m_last.text.length()) == result.size(); // not when memory ran out
    }
    return 1;
}
