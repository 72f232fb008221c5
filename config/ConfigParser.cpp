// ConfigParser: line and field reading, keyword classification, the LOCALE
// setting, value texts and folder resolution shared by the configuration
// readers.
//
// Messages go to the runtime's own trace (group kGroupSystem) with the
// reader's trace id; the static services trace without an id.
#include "config/ConfigParser.h"

#include "platform/ProcessEnv.h"
#include "platform/WinTime.h"
#include "runtime/HGCmnConvert.h"
#include "runtime/HGCmnFormatCheck.h"
#include "runtime/HGCmnTrace.h"

#include <QFile>

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kLevelDetail = 3;
constexpr int kLevelError = 0;

constexpr char16_t kTab = u'\t';
constexpr char16_t kLf = u'\n';
constexpr char16_t kCr = u'\r';

// One flag for the whole program, not one for each parser: ApplyTimeZone() writes it and
// UseUtcTimes() reads it, so the parser that applied its setting last decides.
std::atomic<bool> s_useUtcTimes{false};

// Both units end a field and the rest of a line, but ReadLines() moves on to a new line only at an
// LF, so a CR LF pair counts as one line.
bool IsLineEnd(char16_t unit)
{
    return unit == kLf || unit == kCr;
}

// ---------------------------------------------------------------------------
// Keywords

struct Keyword {
    // Compared as a whole word, without regard to the case of ASCII letters. Two words may share a
    // type, as INIT and SQL_INIT do, so the type does not lead back to the word written.
    const char16_t* text;
    ConfigLineType type;
};

// Tried in this order; the first match gives the type.
constexpr Keyword kKeywords[] = {
    {u"DB", ConfigLineType::Db},
    {u"DBR", ConfigLineType::Dbr},
    {u"SQL", ConfigLineType::Sql},
    {u"SQL2", ConfigLineType::Sql2},
    {u"INIT", ConfigLineType::SqlInit},
    {u"SQL_INIT", ConfigLineType::SqlInit},
    {u"CONDITION", ConfigLineType::Condition},
    {u"FILE_TIMEFORMAT", ConfigLineType::FileTimeFormat},
    {u"FILE", ConfigLineType::File},
    {u"TEXT", ConfigLineType::Text},
    {u"FILEHEADER", ConfigLineType::FileHeader},
    {u"FILEFOOTER", ConfigLineType::FileFooter},
    {u"PROC", ConfigLineType::Proc},
    {u"PROCDATA", ConfigLineType::ProcData},
    {u"LOCALE", ConfigLineType::Locale},
    {u"COPY", ConfigLineType::Copy},
    {u"TIMEFORMAT_STORE", ConfigLineType::TimeFormatStore},
    {u"SQL_COMMANDSTORE", ConfigLineType::SqlCommandStore},
    {u"SQL_TIMESTAMPFORMAT", ConfigLineType::SqlTimestampFormat},
    {u"STOREANDFORWARD", ConfigLineType::StoreAndForward},
    {u"STORE_MAXITEMCHANGES", ConfigLineType::StoreMaxItemChanges},
    {u"STORE_MAXFILESIZE", ConfigLineType::StoreMaxFileSize},
    {u"STORE_FOLDER", ConfigLineType::StoreFolder},
    {u"STORE_FILEBASENAME", ConfigLineType::StoreFileBaseName},
    {u"STORE_ROLLOVERVALUES", ConfigLineType::StoreRolloverValues},
    {u"FORWARD", ConfigLineType::Forward},
    {u"FORWARD_MAXCHANGES", ConfigLineType::ForwardMaxChanges},
    {u"FORWARD_PACKED_DATA_CHANGES", ConfigLineType::ForwardPackedDataChanges},
    {u"FORWARD_CYCLE_TIME", ConfigLineType::ForwardCycleTime},
    {u"STORE", ConfigLineType::Store},
    {u"MODIFIER", ConfigLineType::Modifier},
    {u"FILE_TIMESTAMPFORMAT", ConfigLineType::FileTimestampFormat},
    {u"REST", ConfigLineType::Rest},
    {u"REST_PROXY", ConfigLineType::RestProxy},
    {u"REST_REQ_PROC", ConfigLineType::RestReqProc},
    {u"REST_TIMEFORMAT", ConfigLineType::RestTimeFormat},
    {u"REST_TIMESTAMPFORMAT", ConfigLineType::RestTimestampFormat},
    {u"REST_REQ", ConfigLineType::RestReq},
    {u"NOSQL", ConfigLineType::NoSql},
    {u"NOSQL_PROXY", ConfigLineType::NoSqlProxy},
    {u"NOSQL_REQ_PROC", ConfigLineType::NoSqlReqProc},
    {u"NOSQL_TIMEFORMAT", ConfigLineType::NoSqlTimeFormat},
    {u"NOSQL_TIMESTAMPFORMAT", ConfigLineType::NoSqlTimestampFormat},
    {u"NOSQL_REQ", ConfigLineType::NoSqlReq},
};

// Keywords of the host's own lines, which appear in the texts without being
// meant for this reader; compared with letter case.
constexpr const char16_t* kHostKeywords[] = {
    u"SUBSCRIPTION", u"ITEM", u"VARIABLE", u"DATACHANGE", u"TIMER", u"WILDCARD",
};

// Maps a to z by the fixed distance of 32, 'b' (0x62) to 'B' (0x42), and passes other units
// unchanged. The result does not depend on the process's locale, unlike that of towlower.
char16_t AsciiUpper(char16_t unit)
{
    return unit >= u'a' && unit <= u'z' ? static_cast<char16_t>(unit - (u'a' - u'A')) : unit;
}

// True when the `length` units of `text` equal the zero-terminated `word`.
// Keywords are ASCII, so only ASCII letters are folded when `ignoreCase`.
bool KeywordEquals(const char16_t* text, int length, const char16_t* word, bool ignoreCase)
{
    // The text is bounded by its length and needs no terminator, since a keyword is a slice of the
    // line; the word is bounded by its zero.
    int i = 0;
    for (; i < length && word[i] != 0; ++i) {
        const char16_t a = ignoreCase ? AsciiUpper(text[i]) : text[i];
        const char16_t b = ignoreCase ? AsciiUpper(word[i]) : word[i];
        if (a != b)
            return false;
    }
    // Both have to be used up. For the text "DB" and the word "DBR" the loop ends after two equal
    // units, but the word still has its 'R', so they differ. This is what keeps FILE from matching
    // FILEHEADER whatever the order of the table.
    return i == length && word[i] == 0;
}

// ---------------------------------------------------------------------------
// Locales

struct LocaleRow {
    // The two texts are alternative ways to write the same locale; LookupLocaleId() compares the
    // code with the first two units of the value and the decimal id with all of it.
    const char16_t* languageCode;
    const char16_t* decimalId;
    int32_t id;
};

constexpr LocaleRow kLocales[] = {
    {u"en", u"1033", 1033}, {u"de", u"1031", 1031}, {u"sv", u"1053", 1053}, {u"fr", u"1036", 1036},
    {u"it", u"1040", 1040}, {u"zh", u"2052", 2052}, {u"ja", u"1041", 1041},
};

// Goes with the name below: ReadLocaleLine() sets both together when the value is not in the
// table.
constexpr int32_t kDefaultLocaleId = 1033;
constexpr const char16_t* kDefaultLocaleName = u"en-US";

// ---------------------------------------------------------------------------
// Value texts

// The text of a value this formatter cannot render: a type it does not know,
// and also a date out of range or an array record that cannot be read.
void FormatUnknown(HGCmnString* text, VARTYPE vt)
{
    HGCMN_STRING_FORMAT(*text, u"VARIANT vt; 0x%8.8X", static_cast<unsigned>(vt));
}

// Floats and currency: the locale-aware conversion to text, cut to
// `maxUnits` units (-1: not cut).
void FormatConverted(HGCmnString* text, const VARIANT& value, int32_t localeId, int maxUnits)
{
    VARIANT converted;
    // The conversion clears its destination before writing to it, so the destination has to be a
    // valid empty variant first.
    VariantInit(&converted);
    if (VariantChangeTypeEx(&converted, &value, static_cast<LCID>(localeId), 0, VT_BSTR) != S_OK) {
        // Only running out of memory gets here for these types.
        text->clear();
        return;
    }
    // The limit is passed as the precision and the text is aligned left, without a width to pad
    // to.
    HGCMN_STRING_FORMAT(*text, u"%-.*s", maxUnits, converted.u.bstrVal ? converted.u.bstrVal : u"");
    // Frees the string the conversion allocated; it has to wait until the text has been copied out
    // by the line above.
    VariantClear(&converted);
}

enum class DateOrder { DayMonthYear, YearMonthDay, MonthDayYear };

// One row holds what FormatDate() needs for a locale. The id 0 does two jobs: it marks the
// fallback row, and FormatDate() tests it to choose the 12-hour clock, whose time formats take one
// more argument for AM or PM.
struct DateStyle {
    int32_t localeId;              // 0: every other locale (12-hour clock)
    const char16_t* timeWithFraction;
    const char16_t* time;
    const char16_t* whole;         // first, separator, second, separator, third, time
    DateOrder order;
    const char16_t* separator;
};

// The row with id 0 has to stay last, because DateStyleOf() returns the last row when no id
// matches.
constexpr DateStyle kDateStyles[] = {
    {1031, u"%02.2d:%02.2d:%02.2d,%6.6d", u"%02.2d:%02.2d:%02.2d", u"%02.2d%s%02.2d%s%2.2d %s",
     DateOrder::DayMonthYear, u"."},
    {1053, u"%02.2d:%02.2d:%02.2d,%6.6d", u"%02.2d:%02.2d:%02.2d", u"%02.2d%s%02.2d%s%2.2d %s",
     DateOrder::YearMonthDay, u"-"},
    {1036, u"%2.2d:%02.2d:%02.2d.%6.6d", u"%02.2d:%02.2d:%02.2d", u"%2.2d%s%2.2d%s%2.2d %s",
     DateOrder::DayMonthYear, u"/"},
    {1040, u"%2.2d.%02.2d.%02.2d.%6.6d", u"%02.2d.%02.2d.%02.2d", u"%2.2d%s%2.2d%s%2.2d %s",
     DateOrder::DayMonthYear, u"/"},
    {1041, u"%2.2d:%02.2d:%02.2d.%6.6d", u"%02.2d:%02.2d:%02.2d", u"%2.2d%s%2.2d%s%2.2d %s",
     DateOrder::YearMonthDay, u"/"},
    {2052, u"%2.2d:%02.2d:%02.2d.%6.6d", u"%02.2d:%02.2d:%02.2d", u"%2.2d%s%2.2d%s%2.2d %s",
     DateOrder::YearMonthDay, u"-"},
    // The 12-hour clock; the time formats take "AM" or "PM" last.
    {0, u"%2.2d:%02.2d:%02.2d.%6.6d %s", u"%2.2d:%02.2d:%02.2d %s", u"%2.2d%s%2.2d%s%2.2d %s",
     DateOrder::MonthDayYear, u"/"},
};

// The formats of the table take the arguments FormatDate gives them.
constexpr bool DateStylesFitTheirArguments()
{
    using HGCmnFormatCheck::Accepts;
    // Runs at compile time over the rows above. The argument lists here mirror the calls in
    // FormatDate(): if an argument is added or changes its type there, it has to change here too,
    // or the check no longer covers the real call.
    for (const DateStyle& style : kDateStyles) {
        const bool fit = style.localeId == 0
            ? Accepts<int, int, int, int, const char16_t*>(style.timeWithFraction) &&
                  Accepts<int, int, int, const char16_t*>(style.time)
            : Accepts<int, int, int, int>(style.timeWithFraction) && Accepts<int, int, int>(style.time);
        if (!fit || !Accepts<int, const char16_t*, int, const char16_t*, int, const char16_t*>(style.whole))
            return false;
    }
    return true;
}
static_assert(DateStylesFitTheirArguments(), "a date style's format does not fit the arguments of FormatDate");

const DateStyle& DateStyleOf(int32_t localeId)
{
    for (const DateStyle& style : kDateStyles) {
        if (style.localeId == localeId)
            return style;
    }
    // An id without a row of its own gets the fallback. That includes 1033, the default locale of
    // this reader, so English dates use the 12-hour clock with the month first.
    return kDateStyles[sizeof kDateStyles / sizeof kDateStyles[0] - 1];
}

// Builds the time first and then puts it behind the three date parts. The fifth of March 2024,
// 14:07:09, gives "05.03.2024 14:07:09" for 1031, "2024-03-05 14:07:09" for 1053 and "03/05/2024
// 02:07:09 PM" for an id without a row.
void FormatDate(HGCmnString* text, DATE date, int32_t localeId, bool withFraction)
{
    SYSTEMTIME st;
    if (!CalendarTimeFromDate(date, &st)) {
        FormatUnknown(text, VT_DATE);
        return;
    }
    const DateStyle& style = DateStyleOf(localeId);
    // The fraction is printed with six digits, so milliseconds are scaled up: 250 becomes 250000
    // and 7 becomes 7000, printed as "007000".
    const int microseconds = st.wMilliseconds * 1000;
    int hour = st.wHour;
    HGCmnString time;
    // The test is on the row found, not on the id passed in, since many ids lead to the fallback
    // row.
    if (style.localeId == 0) {
        // 13..23 become 1..11 PM, 12 stays 12 PM, 0..11 stay AM.
        const char16_t* half = hour >= 12 ? u"PM" : u"AM";
        // Hour 0 is not turned into 12, so a quarter past midnight reads "00:15:00 AM".
        if (hour > 12)
            hour -= 12;
        if (withFraction)
            time.format(style.timeWithFraction, hour, int(st.wMinute), int(st.wSecond), microseconds, half);
        else
            time.format(style.time, hour, int(st.wMinute), int(st.wSecond), half);
    } else if (withFraction) {
        time.format(style.timeWithFraction, hour, int(st.wMinute), int(st.wSecond), microseconds);
    } else {
        time.format(style.time, hour, int(st.wMinute), int(st.wSecond));
    }

    // Starts as day, month, year. The branches below move only what differs: year first exchanges
    // the outer two and leaves the month in the middle, month first exchanges the first two and
    // leaves the year last.
    int first = st.wDay, second = st.wMonth, third = st.wYear;
    if (style.order == DateOrder::YearMonthDay) {
        first = st.wYear;
        third = st.wDay;
    } else if (style.order == DateOrder::MonthDayYear) {
        first = st.wMonth;
        second = st.wDay;
    }
    text->format(style.whole, first, style.separator, second, style.separator, third, time.c_str());
}

// Declared ahead because the two functions call each other: an array formats its elements with
// FormatValue(), and an element may be an array again.
void FormatValue(HGCmnString* text, const VARIANT& value, int32_t localeId, bool withFraction, int nesting);

// "[lower,upper] (a; b; ...)". An array that VisitArrayElements cannot read,
// or one nested deeper than kMaxArrayNesting, renders as a value of unknown
// type, so the text shows that the value could not be rendered.
void FormatArray(HGCmnString* text, const VARIANT& value, int32_t localeId, bool withFraction, int nesting)
{
    // FormatValueText() starts at 0 and each array level adds 1, so this test puts an end to the
    // recursion. An array too deep is rendered as unknown inside its parent, and the parent's
    // other elements still appear.
    if (nesting >= ConfigParser::kMaxArrayNesting) {
        FormatUnknown(text, value.vt);
        return;
    }
    // Elements of type variant are written without fraction.
    const bool elementFraction = (value.vt & ~VT_ARRAY) == VT_VARIANT ? false : withFraction;
    // Collected apart from the result, because whether the array can be read is known only when
    // the visit returns; until then nothing is written to the caller's text.
    std::u16string elements;
    bool first = true;
    HGCmnString elementText;
    int32_t lower = 0;
    int32_t upper = 0;
    const bool readable = ConfigParser::VisitArrayElements(value, &lower, &upper, [&](const VARIANT& element) {
        if (!first)
            elements += u"; ";
        first = false;
        // The same text object serves all elements; each call replaces its content, which is then
        // appended at once.
        FormatValue(&elementText, element, localeId, elementFraction, nesting + 1);
        elements += elementText.c_str();
    });
    if (!readable) {
        FormatUnknown(text, value.vt);
        return;
    }
    HGCmnString head;
    // The bounds are the array's own, not a count: the elements 4, 5 and 6 at the indexes 0 to 2
    // give "[0,2] (4; 5; 6)".
    HGCMN_STRING_FORMAT(head, u"[%ld,%ld] (", lower, upper);
    std::u16string out(head.c_str());
    out += elements;
    out += u')';
    *text = out.c_str();
}

// The decimal text of a whole number, as "%i", "%u", "%li", "%lu", "%I64d"
// and "%I64u" write it, without going through the formatter.
void SetDecimal(HGCmnString* text, uint64_t magnitude, bool negative)
{
    // The largest 64-bit number, 18446744073709551615, has 20 digits, so 24 units hold it with a
    // sign. No terminator is needed, as the length is passed along with the text.
    char16_t units[24];
    char16_t* end = units + sizeof units / sizeof units[0];
    // Division yields the lowest digit first, so the buffer is filled from its end: 305 stores
    // '5', then '0', then '3' in front of them. The loop body runs once even for 0, which gives
    // "0" and not an empty text.
    char16_t* first = end;
    do {
        *--first = static_cast<char16_t>(u'0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (negative)
        *--first = u'-';
    text->setFromTextAndLength(first, static_cast<int>(end - first));
}
void SetSigned(HGCmnString* text, int64_t number)
{
    // The magnitude of the smallest number does not fit into int64_t.
    const uint64_t magnitude = number < 0 ? 0u - static_cast<uint64_t>(number) : static_cast<uint64_t>(number);
    // Unsigned arithmetic wraps modulo 2^64: -5 is cast to 2^64 - 5, and subtracting that from 0
    // gives the magnitude 5. The sign travels separately.
    SetDecimal(text, magnitude, number < 0);
}
void SetUnsigned(HGCmnString* text, uint64_t number)
{
    SetDecimal(text, number, false);
}

// Chooses the union member by the type tag, so a case has to read the member that belongs to its
// tag. Whole numbers ignore the locale; floats, currency and dates depend on it, and the fraction
// flag matters to dates and to the arrays that may contain them.
void FormatValue(HGCmnString* text, const VARIANT& value, int32_t localeId, bool withFraction, int nesting)
{
    const auto& u = value.u;
    switch (value.vt) {
    // An empty variant gives an empty text, whereas VT_NULL has no case of its own and is written
    // by the default branch as "VARIANT vt; 0x00000001".
    case VT_EMPTY: text->clear(); break;
    case VT_I2: SetSigned(text, u.iVal); break;
    case VT_I1: SetSigned(text, u.cVal); break;
    case VT_INT: SetSigned(text, u.intVal); break;
    case VT_UI1: SetUnsigned(text, u.bVal); break;
    case VT_UI2: SetUnsigned(text, u.uiVal); break;
    case VT_UINT: SetUnsigned(text, u.uintVal); break;
    case VT_I4: SetSigned(text, u.lVal); break;
    case VT_UI4: SetUnsigned(text, u.ulVal); break;
    case VT_I8: SetSigned(text, u.llVal); break;
    case VT_UI8: SetUnsigned(text, u.ullVal); break;
    case VT_R4: FormatConverted(text, value, localeId, 25); break;
    case VT_R8: FormatConverted(text, value, localeId, 50); break;
    case VT_CY: FormatConverted(text, value, localeId, -1); break;
    case VT_BSTR: *text = u.bstrVal; break; // null gives ""
    // True is written as -1, the value of VARIANT_TRUE; any other value that is not zero gives the
    // same text.
    case VT_BOOL: *text = u.boolVal != 0 ? u"-1" : u"0"; break;
    case VT_DATE: FormatDate(text, u.date, localeId, withFraction); break;
    default:
        // The array flag is combined with the element type in the tag, so arrays match none of the
        // cases above and are recognised here by the bit.
        if ((value.vt & VT_ARRAY) != 0)
            FormatArray(text, value, localeId, withFraction, nesting);
        else
            FormatUnknown(text, value.vt);
        break;
    }
}

// ---------------------------------------------------------------------------
// Folders

using Path = std::u16string;

constexpr char16_t kSeparator = kNativeSeparator;

// '\' is read as a separator too; runs of separators count as one.
Path NormalisedPath(const char16_t* text)
{
    // With '/' as the native separator "a\b//c" becomes "a/b/c". The other folder helpers rely on
    // this form: they search for one separator kind and cut at a single unit. A null text gives an
    // empty path.
    Path path;
    for (const char16_t* p = text; p && *p; ++p) {
        const char16_t unit = *p == u'\\' ? kSeparator : *p;
        if (unit == kSeparator && !path.empty() && path.back() == kSeparator)
            continue;
        path.push_back(unit);
    }
    return path;
}

bool StartsWith(const Path& path, const char16_t* prefix)
{
    // A path shorter than the prefix compares unequal, so no length check is needed before it.
    return path.compare(0, std::char_traits<char16_t>::length(prefix), prefix) == 0;
}

Path Join(const Path& folder, const Path& rest)
{
    if (rest.empty())
        return folder;
    // A folder that ends with a separator, the root above all, must not get a second one: "/" and
    // "logs" give "/logs".
    if (!folder.empty() && folder.back() == kSeparator)
        return folder + rest;
    return folder + kSeparator + rest;
}

// The folder of the module file; empty when the module file is unknown.
Path ModuleFolder()
{
    const Path file = GetModuleFileName();
    const size_t slash = file.rfind(kSeparator);
    if (slash == Path::npos)
        return Path();
    // A module directly below the root has its separator at 0; cutting there would give an empty
    // path, which ResolveFolderPath() takes for an unknown module folder.
    return slash == 0 ? Path(1, kSeparator) : file.substr(0, slash);
}

// The folder without its last component; the root stays the root.
Path ParentFolder(const Path& folder)
{
    // "/opt/app" gives "/opt", then "/", and "/" again however often it is called, so surplus ".."
    // components cannot climb past the root. A single name without a separator is returned as it
    // is.
    const size_t slash = folder.rfind(kSeparator);
    if (slash == Path::npos || folder.size() == 1)
        return folder;
    return slash == 0 ? Path(1, kSeparator) : folder.substr(0, slash);
}

// Other covers whatever exists but is not a directory; a folder cannot be created in its place, so
// ResolveFolderPath() gives up there instead of calling mkdir.
enum class Entry { Missing, Directory, Other };

Entry EntryAt(const Path& path)
{
    const QByteArray name = QFile::encodeName(ToQString(path.c_str()));
    struct stat info;
    // stat follows symbolic links, so a link to a directory counts as a directory. Any failure
    // counts as missing, also one for lack of permission; the later attempt to create the folder
    // then decides.
    if (::stat(name.constData(), &info) != 0)
        return Entry::Missing;
    return S_ISDIR(info.st_mode) ? Entry::Directory : Entry::Other;
}

bool MakeDirectory(const Path& path)
{
    const QByteArray name = QFile::encodeName(ToQString(path.c_str()));
    // The process's umask takes its bits away from 0777. The parent has to exist already, because
    // mkdir creates one level; ResolveFolderPath() therefore walks from the top down.
    if (::mkdir(name.constData(), 0777) == 0)
        return true;
    // Someone else may have created it in the meantime.
    return errno == EEXIST && EntryAt(path) == Entry::Directory;
}

} // namespace

bool UseUtcTimes()
{
    // The acquire load pairs with the release store in ApplyTimeZone().
    return s_useUtcTimes.load(std::memory_order_acquire);
}

// ---------------------------------------------------------------------------
// Life cycle and settings

ConfigParser::ConfigParser(const char16_t* className) : HGCmnObject(kTypeOther)
{
    // Set before the trace below, which prints the id and is written under it.
    SetTraceId(NamedTraceId(className ? className : u"ConfigParser").c_str());
    HGCMN_TRACE(kLevelDetail, HGCmnTrace::kGroupSystem, GetTraceId(), u"ConfigParser: created %s", GetTraceId());
}

ConfigParser::~ConfigParser()
{
    HGCMN_TRACE(kLevelDetail, HGCmnTrace::kGroupSystem, GetTraceId(), u"ConfigParser: destroyed %s", GetTraceId());
}

int32_t ConfigParser::GetLocaleId() const
{
    return m_localeId;
}

int32_t ConfigParser::SetLocaleId(int32_t localeId)
{
    // Takes the id as given, without looking it up in the locale table; the two text-based setters
    // do look it up.
    m_localeId = localeId;
    return m_localeId;
}

int ConfigParser::SetLocaleFromText(const char16_t* text)
{
    int32_t localeId = kDefaultLocaleId;
    const bool found = LookupLocaleId(text, &localeId);
    // Stored in both cases: a text the table does not have sets the default 1033, and the result 0
    // tells the caller so.
    m_localeId = localeId;
    return found ? 1 : 0;
}

const HGCmnString& ConfigParser::GetTimeZoneText() const
{
    return m_timeZoneText;
}

void ConfigParser::SetTimeZoneText(const char16_t* text)
{
    m_timeZoneText = text;
}

// Publishes the stored text as the program-wide flag. Reading a time zone line or calling
// SetTimeZoneText() stores the text and has no effect on UseUtcTimes() before this runs. A text
// that does not equal "utc" clears the flag, even if another parser had set it.
int ConfigParser::ApplyTimeZone()
{
    const bool utc = HGCmnString::equals(m_timeZoneText.c_str(), u"utc");
    s_useUtcTimes.store(utc, std::memory_order_release);
    return utc ? 1 : 0;
}

bool ConfigParser::ReadFirstField(const char16_t* rest, HGCmnString* value)
{
    const char16_t* cursor = rest;
    const char16_t* start = nullptr;
    int length = 0;
    // Separates a line that has no first field (false, the value untouched) from one whose first
    // field is empty because a TAB follows at once (true, the value cleared). The callers keep
    // their settings in the first case and apply the empty value in the second.
    switch (ReadField(cursor, &start, &length)) {
    case ConfigFieldResult::EmptyAtLineEnd:
    case ConfigFieldResult::EmptyAtEnd:
        return false;
    case ConfigFieldResult::EmptyBeforeTab:
        value->clear();
        return true;
    case ConfigFieldResult::Field:
        value->setFromTextAndLength(start, length);
        return true;
    }
    return false;
}

int ConfigParser::ReadLocaleLine(const char16_t* rest)
{
    HGCmnString value; // empty before a TAB: a value the table does not have
    if (!ReadFirstField(rest, &value))
        return 0;

    // The name is kept as written in the line while the id comes from the table: "de-AT" stores
    // the id 1031 with the name "de-AT".
    if (LookupLocaleId(value.c_str(), &m_localeId)) {
        m_localeName = value;
        HGCMN_TRACE(kLevelDetail, HGCmnTrace::kGroupSystem, GetTraceId(), u"ConfigParser: Locale ID set to: %s - %d !",
                    m_localeName.c_str(), int(m_localeId));
    } else {
        m_localeId = kDefaultLocaleId;
        m_localeName = kDefaultLocaleName;
        HGCMN_TRACE(kLevelDetail, HGCmnTrace::kGroupSystem, GetTraceId(),
                    u"ConfigParser: Wrong locale ID specified ! Default values considered instead: %s - %d !",
                    m_localeName.c_str(), int(m_localeId));
    }
    // An unknown locale also returns 1, since the line was read and the defaults were applied; 0
    // means that there was no value and nothing changed.
    return 1;
}

int ConfigParser::ReadTimeZoneLine(const char16_t* rest)
{
    HGCmnString value;
    if (!ReadFirstField(rest, &value))
        return 0;
    // Stored without a check of its content; ApplyTimeZone() interprets it later.
    m_timeZoneText = value;
    HGCMN_TRACE(kLevelDetail, HGCmnTrace::kGroupSystem, GetTraceId(), u"ConfigParser: Timeformat set to: %s !",
                m_timeZoneText.c_str());
    return 1;
}

// ---------------------------------------------------------------------------
// Lines and fields

ConfigFieldResult ConfigParser::ReadField(const char16_t*& cursor, const char16_t** start, int* length)
{
    if (!cursor)
        return ConfigFieldResult::EmptyAtEnd;
    // The cursor stops on the unit that ended the field and does not pass it; stepping over a TAB
    // or a line end is the caller's task. For "a", TAB, TAB, "b" the first call gives the field
    // "a". After one step the next call reports an empty field before a TAB, and after another
    // step the third gives "b".
    const char16_t* begin = cursor;
    while (*cursor != 0 && *cursor != kTab && !IsLineEnd(*cursor))
        ++cursor;
    if (cursor != begin) {
        // Points into the caller's text and has no terminator of its own, so it is valid only with
        // the length and as long as that text lives. Both outputs stay untouched when the result
        // is one of the empty kinds.
        if (start)
            *start = begin;
        if (length)
            *length = static_cast<int>(cursor - begin);
        return ConfigFieldResult::Field;
    }
    if (*cursor == kTab)
        return ConfigFieldResult::EmptyBeforeTab;
    return *cursor == 0 ? ConfigFieldResult::EmptyAtEnd : ConfigFieldResult::EmptyAtLineEnd;
}

void ConfigParser::SplitFields(const char16_t*& cursor, HGCmnList& fields)
{
    // Appends to a list that already exists and does not empty it, so a caller that reuses a list
    // has to clear it first, as ReadLines() does.
    if (!fields.hasList())
        fields.create(HGCmnListOptions{HGCmnListType::kListOfStrings});
    if ((fields.typeWord() & HGCmnListType::kElementMask) != HGCmnListType::kElementString) {
        // Another element kind would keep pointers into a temporary text.
        HGCMN_TRACE(kLevelError, HGCmnTrace::kGroupSystem, nullptr,
                    u"ConfigParser: Fields need a list of strings, not of type 0x%4.4X !", unsigned(fields.typeWord()));
        return;
    }
    // A TAB separates fields and does not end them: "a", TAB, TAB, "b" gives three fields, the
    // middle one empty. After a last TAB there is nothing more to read, so "a" followed by a TAB
    // gives the one field "a" and no empty second one.
    for (;;) {
        const char16_t* start = nullptr;
        int length = 0;
        switch (ReadField(cursor, &start, &length)) {
        case ConfigFieldResult::Field: {
            HGCmnString field;
            field.setFromTextAndLength(start, length);
            fields.add(field.c_str());
            break;
        }
        case ConfigFieldResult::EmptyBeforeTab:
            fields.add(u"");
            break;
        case ConfigFieldResult::EmptyAtLineEnd:
        case ConfigFieldResult::EmptyAtEnd:
            return;
        }
        // Only a TAB leads to another field; at a line end or the end of the text the cursor stays
        // there for the caller.
        if (*cursor != kTab)
            return;
        ++cursor;
    }
}

ConfigLineType ConfigParser::ClassifyLine(const char16_t* keyword, int length)
{
    // Without a reader there is no trace id to pass on.
    return ClassifyKeyword(keyword, length, nullptr);
}

ConfigLineType ConfigParser::ClassifyKeyword(const char16_t* keyword, int length, const char16_t* traceId)
{
    // Length 0 matches no word of the tables and keeps the tests below from touching a null
    // keyword.
    if (!keyword || length < 0)
        length = 0;
    for (const Keyword& entry : kKeywords) {
        if (KeywordEquals(keyword, length, entry.text, true))
            return entry.type;
    }
    // Lines that start with '#' and the host's own lines get the same type as unknown ones but
    // leave no trace. The host's words have to match in letter case, so "item" is traced while
    // "ITEM" is not.
    if (length > 0 && keyword[0] == u'#')
        return ConfigLineType::Unsupported;
    for (const char16_t* hostKeyword : kHostKeywords) {
        if (KeywordEquals(keyword, length, hostKeyword, false))
            return ConfigLineType::Unsupported;
    }
    // Asked first so that the copy of the keyword, which the trace needs as a terminated text, is
    // made only when the trace is on.
    if (HGCmnTraceEnabled(kLevelDetail, HGCmnTrace::kGroupSystem)) {
        HGCmnString text;
        text.setFromTextAndLength(keyword, length);
        HGCmnTraceWrite(kLevelDetail, HGCmnTrace::kGroupSystem, traceId, u"Line type: %s not supported !",
                        text.c_str());
    }
    return ConfigLineType::Unsupported;
}

// Walks the text line by line and calls the handler for each line that has a keyword, a TAB and
// something after it. The handler gets the type, the unsplit rest and the split fields. The line
// "DB", TAB, "x", TAB, "y" gives type Db, the rest "x", TAB, "y" and the fields "x" and "y". The
// result is the number of the line where reading stopped: a text of one line gives 1, or 2 when an
// LF ends it.
int ConfigParser::ReadLines(const char16_t* text, const LineHandler& handler)
{
    int lineCounter = 1;
    const char16_t* cursor = text ? text : u"";
    // The list and the rest are shared by all lines and overwritten by the next one, so a handler
    // that needs them later has to copy them.
    HGCmnList fields;
    fields.create(HGCmnListOptions{HGCmnListType::kListOfStrings});
    HGCmnString rest;

    for (;;) {
        const char16_t* keyword = nullptr;
        int keywordLength = 0;
        const ConfigFieldResult result = ReadField(cursor, &keyword, &keywordLength);
        // TABs before the keyword are skipped one at a time; the line keeps its number and the
        // next round looks for the keyword again.
        if (result == ConfigFieldResult::EmptyBeforeTab) {
            ++cursor; // leading TABs
            continue;
        }
        if (result == ConfigFieldResult::EmptyAtEnd)
            break;

        if (result == ConfigFieldResult::Field) {
            if (*cursor == 0)
                break; // a last keyword without TAB is not read
            // A keyword that runs straight into a line end has no fields; the line is passed over
            // without a call of the handler and without being classified.
            if (*cursor == kTab) {
                ++cursor;
                const char16_t* restStart = cursor;
                while (*cursor != 0 && !IsLineEnd(*cursor))
                    ++cursor;
                if (cursor == restStart && *cursor == 0)
                    break;
                if (cursor != restStart) {
                    rest.setFromTextAndLength(restStart, static_cast<int>(cursor - restStart));
                    fields.removeAll();
                    // A cursor of its own, because SplitFields() advances the one it is given,
                    // while the main cursor already stands at the end of the line.
                    const char16_t* fieldCursor = restStart;
                    SplitFields(fieldCursor, fields);
                    const ConfigLineType type = ClassifyKeyword(keyword, keywordLength, GetTraceId());
                    // Holds the line number while the handler runs, so code called from there can
                    // tell which line it works on; it is 0 between lines.
                    m_currentLine = lineCounter;
                    if (handler)
                        handler(type, rest, fields);
                    m_currentLine = 0;
                }
            }
        }

        // On to the next line: past the next LF (a CR alone does not end it).
        while (*cursor != 0 && *cursor != kLf)
            ++cursor;
        if (*cursor == 0)
            break;
        ++cursor;
        // Counted for lines without a call too, so the numbers agree with those an editor shows
        // for text with LF or CR LF ends.
        ++lineCounter;
    }
    return lineCounter;
}

// ---------------------------------------------------------------------------
// Locales and values

std::vector<std::string> ConfigParser::KnownKeywords()
{
    // Follows the order of the table and includes both spellings of a type that has two; the
    // host's keywords are left out.
    std::vector<std::string> words;
    for (const Keyword& entry : kKeywords)
        words.push_back(QString::fromUtf16(entry.text).toStdString());
    return words;
}

bool ConfigParser::LookupLocaleId(const char16_t* text, int32_t* localeId)
{
    const char16_t* value = text ? text : u"";
    for (const LocaleRow& row : kLocales) {
        // Compares two units and ignores what follows, with letter case: "de", "de-DE" and "de_AT"
        // all give 1031, "DE" does not. The comparisons stop at the first difference, so the
        // second unit of an empty text is never read.
        const bool codeMatches = value[0] == row.languageCode[0] && value[0] != 0 &&
                                 value[1] == row.languageCode[1] && value[1] != 0;
        if (codeMatches || HGCmnString::equals(value, row.decimalId)) {
            if (localeId)
                *localeId = row.id;
            return true;
        }
    }
    // The output is written on failure too, so a caller may use it without testing the result.
    if (localeId)
        *localeId = kDefaultLocaleId;
    return false;
}

void ConfigParser::FormatValueText(HGCmnString* text, const VARIANT& value, int32_t localeId, bool withFraction)
{
    if (!text)
        return;
    // Starts the nesting count at 0; FormatArray() raises it for the elements.
    FormatValue(text, value, localeId, withFraction, 0);
}

// Calls the visitor for the elements in index order after checking the whole array, so a false
// result means that no element was visited and neither bound was written.
bool ConfigParser::VisitArrayElements(const VARIANT& value, int32_t* lower, int32_t* upper,
                                      const ArrayElementVisitor& visit)
{
    if ((value.vt & VT_ARRAY) == 0)
        return false;
    const VARTYPE elementType = static_cast<VARTYPE>(value.vt & ~VT_ARRAY);
    // The element type is checked before the union is read as an array.
    if (OctArrayElementSize(elementType) == 0u)
        return false;
    const SAFEARRAY* array = value.u.parray;
    int32_t first = 0;
    int32_t last = 0;
    // The record's own element type has to agree with the tag of the value, because the tag
    // decides below how the bytes are read and the record decides how many are copied.
    if (!OctArrayIsWellFormed(array) || array->vt != elementType || SafeArrayGetLBound(array, &first) != S_OK ||
        SafeArrayGetUBound(array, &last) != S_OK)
        return false;
    // Written before the first visit, so the visitor may already use them.
    if (lower)
        *lower = first;
    if (upper)
        *upper = last;
    // The index has 64 bits because an upper bound of 2147483647 could not be passed by a 32-bit
    // one. When the upper bound lies below the lower one, no element is visited.
    for (int64_t index = first; index <= last; ++index) {
        const void* address = SafeArrayElement(array, static_cast<int32_t>(index));
        if (elementType == VT_VARIANT) {
            // Passed in place, not copied; the reference is good for as long as the array is
            // unchanged.
            visit(*static_cast<const VARIANT*>(address));
        } else {
            VARIANT element;
            VariantInit(&element);
            element.vt = elementType;
            // Copies the bits of the element, not what they point to: a string still belongs to
            // the array. For that reason the temporary is not cleared, which would free the
            // array's string, and a visitor that keeps the element has to copy it.
            std::memcpy(&element.u, address, array->elementSize);
            visit(element);
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// Folders

int ConfigParser::ResolveFolderPath(const char16_t* path, HGCmnString* resolved)
{
    Path folder = NormalisedPath(path);
    // Captures the path by reference, so the caller receives it as it stands at the moment of the
    // answer, on failure as well as on success.
    const auto answer = [&folder, resolved](int value) {
        if (resolved)
            *resolved = folder.c_str();
        return value;
    };

    // A last component with a dot after its first unit names a file. "." and
    // ".." are folders, though.
    const size_t lastSlash = folder.rfind(kSeparator);
    // The file rule looks at the name alone, not at the disk: "/var/log/a.txt" becomes "/var/log/"
    // and a last folder named "v1.2" is dropped the same way. ".cache" stays, as its one dot is
    // the first unit.
    const size_t lastStart = lastSlash == Path::npos ? 0 : lastSlash + 1;
    const Path last = folder.substr(lastStart);
    if (last.find(u'.', 1) != Path::npos && last.find_first_not_of(u'.') != Path::npos)
        folder.erase(lastStart);
    // One trailing separator goes, unless the path is the root itself.
    if (folder.size() > 1 && folder.back() == kSeparator)
        folder.pop_back();
    if (folder.empty())
        return answer(FolderResolution::kNoRoot); // nothing names a folder

    // "./" and "../" are relative to the module's folder.
    const bool fromModule = folder == u"." || StartsWith(folder, u"./");
    const bool aboveModule = folder == u".." || StartsWith(folder, u"../");
    if (fromModule || aboveModule) {
        Path base = ModuleFolder();
        if (base.empty())
            return answer(FolderResolution::kNoRoot);
        Path rest;
        if (fromModule) {
            // The two units of "./" are cut off; for "." alone nothing remains and Join() returns
            // the module's folder itself.
            rest = folder.size() > 2 ? folder.substr(2) : Path();
        } else {
            // Only the leading ".." components climb; any later one is the
            // file system's to resolve like in every other path.
            size_t position = 0;
            // With the module in "/opt/app/bin", "../../data" climbs to "/opt/app" and then
            // "/opt"; the position ends at 6, the rest is "data" and the result "/opt/data".
            while (folder.compare(position, 3, u"../") == 0) {
                base = ParentFolder(base);
                position += 3;
            }
            // A path that ends in ".." has no separator after it, so the loop above misses that
            // last step: "../.." takes one step there and one here.
            if (folder.compare(position, Path::npos, u"..") == 0) {
                base = ParentFolder(base);
                position += 2;
            }
            rest = folder.substr(position);
        }
        folder = Join(base, rest);
    }

    switch (EntryAt(folder)) {
    case Entry::Directory:
        return answer(FolderResolution::kExists);
    case Entry::Other:
        return answer(FolderResolution::kCreationFailed); // a file stands where the folder belongs
    case Entry::Missing:
        break;
    }

    // The root is the first component with a separator ("/" for an absolute
    // path); it must exist. Then every component is walked from there, and
    // the first missing one and all after it are created.
    std::vector<Path> components;
    // "/opt/data" splits into an empty text, "opt" and "data"; the empty first part together with
    // the separator gives the root "/". For the relative path "data/logs" the first part gives
    // "data/", so "data" itself has to exist and is not created.
    size_t begin = 0;
    for (;;) {
        const size_t slash = folder.find(kSeparator, begin);
        components.push_back(folder.substr(begin, slash == Path::npos ? Path::npos : slash - begin));
        if (slash == Path::npos)
            break;
        begin = slash + 1;
    }
    Path current = components.front() + kSeparator;
    if (EntryAt(current) != Entry::Directory)
        return answer(FolderResolution::kNoRoot);

    bool created = false;
    for (size_t i = 1; i < components.size(); ++i) {
        if (components[i].empty())
            continue;
        current = Join(current, components[i]);
        // Below a folder that was just created nothing is expected to exist, so the look at the
        // disk is skipped; should another process be faster, MakeDirectory() accepts its
        // directory.
        if (!created) {
            const Entry entry = EntryAt(current);
            if (entry == Entry::Directory)
                continue;
            if (entry == Entry::Other)
                return answer(FolderResolution::kCreationFailed);
        }
        // Folders made in earlier rounds stay in place when a later one fails.
        if (!MakeDirectory(current))
            return answer(FolderResolution::kCreationFailed);
        created = true;
    }
    // Nothing was created although the path was missing above: another process made it between the
    // two looks, and the folder counts as existing.
    return answer(created ? FolderResolution::kCreated : FolderResolution::kExists);
}
