// ConfigParser: the base of the configuration readers. It cuts a
// configuration text into lines and TAB-separated fields, classifies the
// keyword at the head of each line, keeps the LOCALE setting, renders
// process values as text in that locale and resolves configured folders.
//
// A configuration text is zero-terminated UTF-16. TAB separates fields, LF
// ends a line, CR ends a field and the rest of a line (the line itself ends
// at the next LF). There is no quoting: a field is every unit between two
// separators, spaces included. A line is: leading TABs, the keyword, one
// TAB, and the rest of the line, which is split into fields at every TAB.
//
// The only concrete reader is ConfigClientParser, a process-wide object used
// on host threads under apiLock; the readers' state (locale, time-zone text)
// belongs to that lock. The static services are pure and may run anywhere.
#pragma once

#include "platform/OleAuto.h"
#include "runtime/HGCmnList.h"
#include "runtime/HGCmnObject.h"
#include "runtime/HGCmnString.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class ConfigTriggerItem;

// The line types the reader knows, with the numbers the client reader
// dispatches on. Keywords are compared without regard to letter case, in
// the order of ClassifyLine's table.
enum class ConfigLineType : int {
    Db = 0,
    Dbr = 1,
    Sql = 2,
    Sql2 = 3,
    SqlInit = 4,           // "INIT" or "SQL_INIT"
    Condition = 5,
    FileTimeFormat = 6,
    File = 7,
    Text = 8,
    FileHeader = 9,
    FileFooter = 10,
    Proc = 11,
    ProcData = 12,
    Locale = 13,
    Copy = 14,
    TimeFormatStore = 15,
    SqlCommandStore = 16,
    SqlTimestampFormat = 17,
    StoreAndForward = 20,
    StoreMaxItemChanges = 21,
    StoreMaxFileSize = 22,
    StoreFolder = 23,
    StoreFileBaseName = 24,
    StoreRolloverValues = 25,
    Forward = 26,
    ForwardMaxChanges = 27,
    ForwardPackedDataChanges = 28,
    ForwardCycleTime = 29,
    Store = 30,
    Modifier = 31,
    Rest = 32,
    RestProxy = 33,
    RestReqProc = 34,
    RestReq = 35,
    RestTimeFormat = 36,
    RestTimestampFormat = 37,
    NoSql = 38,
    NoSqlProxy = 39,
    NoSqlReqProc = 40,
    NoSqlReq = 41,
    NoSqlTimeFormat = 42,
    NoSqlTimestampFormat = 43,
    FileTimestampFormat = 44,
    Unsupported = 45
};

// What ReadField found at the cursor.
enum class ConfigFieldResult {
    Field,          // at least one unit before the next separator
    EmptyBeforeTab, // the cursor stands on a TAB
    EmptyAtLineEnd, // the cursor stands on LF or CR
    EmptyAtEnd      // the cursor stands on the terminating zero
};

// ResolveFolderPath's answers.
namespace FolderResolution {
constexpr int kExists = 1;
constexpr int kNoRoot = -1;        // not even the root of the path exists
constexpr int kCreated = -2;       // every missing folder was created
constexpr int kCreationFailed = -3;
} // namespace FolderResolution

// True when file times are converted as UTC rather than local time. False
// at load; only ApplyTimeZone sets it. Any thread may read it.
bool UseUtcTimes();

class ConfigParser : public HGCmnObject {
public:
    // Virtual operations after those of HGCmnObject, in their slot order.
    virtual int32_t GetLocaleId() const;
    virtual int32_t SetLocaleId(int32_t localeId);          // returns the id
    // 1 when the locale table has the text; stores the id (1033 when not).
    virtual int SetLocaleFromText(const char16_t* text);
    virtual const HGCmnString& GetTimeZoneText() const;
    virtual void SetTimeZoneText(const char16_t* text);
    // Sets UseUtcTimes() to (time-zone text == "utc", exactly); returns it.
    virtual int ApplyTimeZone();
    // Reads a whole text; the client reader's. `triggerItem` is null for a
    // task's connection text. Returns 1.
    virtual int Parse(const char16_t* text, ConfigTriggerItem* triggerItem) = 0;
    // The rest of a LOCALE line: 1, or 0 when it holds no first field.
    virtual int ReadLocaleLine(const char16_t* rest);
    // Stores the first field of the rest as time-zone text: 1, or 0 when the
    // rest holds no first field.
    virtual int ReadTimeZoneLine(const char16_t* rest);

    const HGCmnString& localeName() const { return m_localeName; }
    // The number of the line the reading loop is at (from 1); 0 outside it.
    int currentLine() const { return m_currentLine; }
    // Every keyword ClassifyLine knows, in its table's order (ASCII).
    static std::vector<std::string> KnownKeywords();

    // --- Line services, pure.

    // Scans from `cursor` to the first zero, TAB, LF or CR and leaves the
    // cursor on it (not consumed). On Field, `start` and `length` give the
    // field.
    static ConfigFieldResult ReadField(const char16_t*& cursor, const char16_t** start = nullptr,
                                       int* length = nullptr);
    // Appends the fields of the rest of a line to `fields` (a string list,
    // type 0x4013): a field, or an empty field before a TAB (as an empty
    // string); a TAB after it is consumed; LF, CR or the end stop the loop
    // (the cursor stays on them). An empty field at the very end of the line
    // is not appended: a<TAB><TAB>b gives three fields, a<TAB> one, <TAB>a two.
    static void SplitFields(const char16_t*& cursor, HGCmnList& fields);
    // The type of a keyword of `length` units. For an unknown keyword that is
    // neither a comment (first unit '#') nor one of the host's own keywords
    // (SUBSCRIPTION, ITEM, VARIABLE, DATACHANGE, TIMER, WILDCARD, with letter
    // case) it traces "Line type: %s not supported !" through the runtime
    // trace at level 3.
    static ConfigLineType ClassifyLine(const char16_t* keyword, int length);
    // Looks a text up in the locale table (first two units equal a language
    // code, letter case counting, or the whole text equals an identifier).
    // Not found: false and *localeId = 1033.
    static bool LookupLocaleId(const char16_t* text, int32_t* localeId);
    // The text of a process value in a locale: integers in decimal, floats
    // and currency with the locale's decimal separator, strings as they are,
    // booleans "0" / "-1", dates in the locale's form (with microseconds when
    // `withFraction`), one-dimensional arrays as "[lower,upper] (a; b)",
    // anything else "VARIANT vt; 0x%8.8X".
    static void FormatValueText(HGCmnString* text, const VARIANT& value, int32_t localeId, bool withFraction);

    // Arrays of variants may hold arrays again: value renderers descend at
    // most this many arrays deep, so that a record that (through a faulty
    // host) refers back to itself does not recurse without end.
    static constexpr int kMaxArrayNesting = 32;
    // Receives one element of an array as a borrowed view, never to be
    // cleared: an element of an array of variants as it is stored, any other
    // as a variant of the array's element type.
    using ArrayElementVisitor = std::function<void(const VARIANT& element)>;
    // The one walk over the elements of a one-dimensional array value that
    // the value renderers share: `visit` for every element from the lower to
    // the upper bound; `lower` and `upper` (may be null) receive the bounds.
    // An array that cannot be read safely is not walked and gives false: an
    // element type no array may hold, a null array, a record that is not
    // well formed or whose element type is not the one the variant names,
    // bounds that do not fit 32 bits. Renderers show such a value as one of
    // unknown type.
    static bool VisitArrayElements(const VARIANT& value, int32_t* lower, int32_t* upper,
                                   const ArrayElementVisitor& visit);
    // Resolves a configured folder: a last component with a dot after its
    // first unit names a file and is cut off; "./" and "../" (or ".\" and
    // "..\") are taken relative to the plug-in's own module folder; '\' is a
    // separator like '/'. Missing folders are created. Returns a
    // FolderResolution value; `resolved` (may be null) receives the path.
    static int ResolveFolderPath(const char16_t* path, HGCmnString* resolved);

protected:
    // `className` names the reader in its trace id ("ConfigParser",
    // "ConfigRESTClientParser").
    explicit ConfigParser(const char16_t* className);
    ~ConfigParser() override;

    // Receives one line of the reading loop: its type, the rest of the line
    // (zero-terminated copy) and its fields.
    using LineHandler = std::function<void(ConfigLineType type, const HGCmnString& rest, HGCmnList& fields)>;
    // The reading loop over a whole text; calls `handler` for every line
    // that has a keyword, a TAB and a non-empty rest. Returns the line
    // counter (starts at 1, one more per line end passed).
    int ReadLines(const char16_t* text, const LineHandler& handler);

private:
    // The first field of the rest of a line (empty before a TAB); false when
    // the rest holds none.
    static bool ReadFirstField(const char16_t* rest, HGCmnString* value);
    // ClassifyLine with the id text its trace carries (null for none).
    static ConfigLineType ClassifyKeyword(const char16_t* keyword, int length, const char16_t* traceId);

    HGCmnString m_localeName;              // last LOCALE value, or "en-US"
    int32_t m_localeId = 0;                // 0 until a LOCALE line is read
    HGCmnString m_timeZoneText{u"utc"};    // "utc" or "local"
    int m_currentLine = 0;                 // set by ReadLines while it runs
};
