/*
 * Turns the text of a task configuration into a TaskConfiguration: declared values with their
 * sources, triggers with their indented request lines, certificate settings, and the remaining
 * lines, which are collected for the plug-in. ReadTaskConfiguration loads the file,
 * SubstituteEnvironment fills in "${NAME}" over the whole text, and ParseTaskConfiguration hands
 * the result to a ConfigurationReader. That reader takes one line at a time from a LineReader and
 * loads a replay file as soon as its declaration is read. Trigger targets are checked only after
 * the last line. Failures come back as false with a message, and the caller's configuration is
 * written only when everything succeeded.
 */
#include "host/HostConfig.h"

#include "host/HostText.h"

#include "host/HostJson.h"
#include "host/HostValues.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <utility>

namespace octhost {

namespace {

// The most rows a replay file may hold: the rows live in memory for as long
// as the task runs.
constexpr size_t kMaxReplayRows = 1000000;

// --- small text helpers ------------------------------------------------------

std::string Where(const std::string& path, int line)
{
    // The prefix has the form "task.cfg:12: ", which is also what LineReader and ReplayReader put
    // in front of their own messages.
    return path + ":" + std::to_string(line) + ": ";
}

std::string JoinNames(const std::vector<std::string>& names)
{
    std::string text;
    for (const std::string& name : names)
        text += (text.empty() ? "" : ", ") + name;
    return text;
}

// The whole content of a file; false with the system's reason.
bool ReadWholeFile(const std::string& path, std::string* content, std::string* reason)
{
    // Binary mode hands over the bytes unchanged, so CR LF endings and stray control bytes reach
    // LineReader, which deals with them itself.
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) {
        *reason = std::strerror(errno);
        return false;
    }
    content->clear();
    char buffer[65536];
    for (;;) {
        const size_t read = std::fread(buffer, 1, sizeof buffer, file);
        content->append(buffer, read);
        // A short read means either the end of the file or an error; ferror below tells the two
        // apart.
        if (read < sizeof buffer)
            break;
    }
    const bool failed = std::ferror(file) != 0;
    // The error number is saved before fclose, which may overwrite errno.
    const int readError = errno;
    std::fclose(file);
    if (failed) {
        *reason = std::strerror(readError);
        return false;
    }
    return true;
}

// Walks the lines of a text that it does not own: LF or CR LF ends a line,
// a UTF-8 byte order mark in front is skipped. Every line is checked for NUL
// bytes and for UTF-8; a failed check ends the walk with error() set to
// "PATH:LINE: ...".
class LineReader {
public:
    // Keeps references to both strings, so the text and the path must outlive the reader.
    LineReader(const std::string& text, const std::string& path) : m_text(text), m_path(path)
    {
        // A text shorter than three bytes simply compares unequal here. A file that holds nothing
        // but the mark leaves m_pos at the end and so has no lines.
        if (m_text.compare(0, 3, "\xEF\xBB\xBF") == 0)
            m_pos = 3;
    }

    // The next line, without its ending; false at the end or on error.
    bool next(std::string* line)
    {
        // A final LF does not start another line: "a\n" gives one line, and "a\n\n" gives "a" and
        // one empty line.
        if (m_pos >= m_text.size())
            return false;
        // Counted before the checks, so that a message about a bad line carries that line's own
        // number.
        ++m_number;
        // This test comes before the NUL test because UTF-16 text is usually full of NUL bytes and
        // would otherwise get the vaguer message. The mark can only stand at the start of the
        // text, so the first line is enough.
        if (m_number == 1 && (m_text.compare(0, 2, "\xFF\xFE") == 0 || m_text.compare(0, 2, "\xFE\xFF") == 0)) {
            m_error = Where(m_path, m_number) + "the file is UTF-16; save it as UTF-8";
            return false;
        }
        const size_t end = m_text.find('\n', m_pos);
        const size_t stop = end == std::string::npos ? m_text.size() : end;
        std::string content = m_text.substr(m_pos, stop - m_pos);
        // Moves past the LF, or to the end of the text when the last line has none; the latter
        // makes the following call return false.
        m_pos = end == std::string::npos ? m_text.size() : end + 1;
        // At most one CR is removed, and only directly before the line end; a CR elsewhere stays
        // part of the line.
        if (!content.empty() && content.back() == '\r')
            content.pop_back();
        if (content.find('\0') != std::string::npos) {
            m_error = Where(m_path, m_number) + "the line contains a NUL byte (is this a text file?)";
            return false;
        }
        if (FindInvalidUtf8(content) != std::string::npos) {
            m_error = Where(m_path, m_number) + "the line is not valid UTF-8";
            return false;
        }
        *line = std::move(content);
        return true;
    }

    // Counts from 1 and is 0 before the first call of next(). It belongs to the line that next()
    // delivered or refused last.
    int number() const { return m_number; }
    // Empty unless the walk ended on a bad line.
    const std::string& error() const { return m_error; }
    // Lines left at most, for reserving room.
    size_t remainingLinesBound() const
    {
        const auto rest = m_text.begin() + static_cast<std::ptrdiff_t>(m_pos);
        // One is added for a last line without LF: "a\nb" gives the exact 2, while "a\nb\n" gives
        // 3, one too many. Blank lines count as well, hence a bound and not a count.
        return static_cast<size_t>(std::count(rest, m_text.end(), '\n')) + 1;
    }

private:
    const std::string& m_text;
    const std::string& m_path;
    // Byte offset where the next line starts; equal to the size of the text once all lines are
    // read.
    size_t m_pos = 0;
    int m_number = 0;
    std::string m_error;
};

// The NAME=VALUE options of a line, in the order written.
struct Options {
    std::vector<std::pair<std::string, std::string>> entries; // lower-case name, value as written

    // The value of an option, or null when the line does not give it.
    const std::string* find(const std::string& name) const
    {
        // The comparison is exact, so callers must ask for the lower-case name, which is how
        // ReadOptions stores it. The pointer returned refers into entries and stays valid only
        // while entries is not changed.
        for (const auto& entry : entries)
            if (entry.first == name)
                return &entry.second;
        return nullptr;
    }
    bool has(const std::string& name) const { return find(name) != nullptr; }
    // The value, or "" when not given.
    std::string text(const std::string& name) const
    {
        // Makes an option that is missing and one written as "key=" look the same; use has() or
        // find() where the difference matters.
        const std::string* value = find(name);
        return value ? *value : std::string();
    }
};

// NAME=VALUE fields from `first` on; every name (without regard to letter
// case) must be one of `allowed`, and none may come twice. `owner` names
// the line's kind in messages ("sine", "CERTIFICATES").
bool ReadOptions(const std::vector<std::string>& fields, size_t first, const std::vector<std::string>& allowed,
                 const std::string& owner, Options* options, std::string* reason)
{
    for (size_t i = first; i < fields.size(); ++i) {
        const std::string& field = fields[i];
        // Only the first "=" separates, so a value may contain more of them: "value=a=b" is the
        // option value with the text "a=b". A field that starts with "=" has no name and is
        // refused.
        const size_t equals = field.find('=');
        if (equals == std::string::npos || equals == 0) {
            *reason = Quoted(field) + " is not an option (NAME=VALUE)";
            return false;
        }
        const std::string written = field.substr(0, equals);
        const std::string name = Lower(written);
        if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
            *reason = "unknown option " + Quoted(written) + " for " + owner + " (" + JoinNames(allowed) + ")";
            return false;
        }
        // Compared after lower-casing, so "Min=1" and "min=2" on one line count as the same option
        // given twice.
        if (options->has(name)) {
            *reason = "option " + name + " is given twice";
            return false;
        }
        // The value keeps its letter case and blanks; whatever reads the option decides what they
        // mean.
        options->entries.emplace_back(name, field.substr(equals + 1));
    }
    return true;
}

// --- sources -----------------------------------------------------------------

struct SourceInfo {
    const char* name;
    SourceKind kind;
    std::vector<std::string> options; // without the options every source takes
    bool numbers;                     // a simulated number source: scalar types only
};

// The table readValue looks sources up in. Source names and option names must be lower case here,
// because the written ones are lower-cased before the comparison. An option added to a list also
// needs a branch in readValue, or it would be accepted and then have no effect.
const std::vector<SourceInfo>& Sources()
{
    // Built once, on the first call. Pointers to its entries stay valid for the rest of the run,
    // which readValue relies on.
    static const std::vector<SourceInfo> sources = {
        {"constant", SourceKind::Constant, {"value"}, false},
        {"ramp", SourceKind::Ramp, {"every", "min", "max", "step"}, true},
        {"sine", SourceKind::Sine, {"every", "min", "max", "period"}, true},
        {"random", SourceKind::Random, {"every", "min", "max", "seed"}, true},
        {"counter", SourceKind::Counter, {"every", "start", "step"}, true},
        {"replay", SourceKind::Replay, {"file", "format", "loop", "stamp"}, false},
        {"stdin", SourceKind::Stdin, {}, false},
    };
    return sources;
}

// Appended to the source's own list in readValue, so a message about an unknown option names both
// groups.
const std::vector<std::string>& CommonOptions()
{
    static const std::vector<std::string> options = {"quality", "toggle", "toggle-quality", "subscription"};
    return options;
}

// Goes through ParseValueText as a double, and replaces that function's message by one that names
// the option. *number keeps its old value when the text is refused.
bool ReadNumberOption(const std::string& name, const std::string& text, double* number, std::string* reason)
{
    OctVariant value{};
    std::string ignored;
    if (!ParseValueText(text, OCT_VT_R8, &value, &ignored)) {
        *reason = name + ": " + Quoted(text) + " is not a number";
        return false;
    }
    *number = value.u.dblVal;
    return true;
}

// Puts the option's name in front of the parser's reason, since one line can carry several
// durations (every, period, toggle).
bool ReadDurationOption(const std::string& name, const std::string& text, std::chrono::milliseconds* duration,
                        std::string* reason)
{
    std::string why;
    if (!ParseDuration(text, duration, &why)) {
        *reason = name + ": " + why;
        return false;
    }
    return true;
}

// Accepts what ParseQuality accepts, so "quality=uncertain" and "quality=64" both store 0x40.
bool ReadQualityOption(const std::string& name, const std::string& text, uint16_t* quality, std::string* reason)
{
    std::string why;
    if (!ParseQuality(text, quality, &why)) {
        *reason = name + ": " + why;
        return false;
    }
    return true;
}

// --- replay files ------------------------------------------------------------

// One CSV row split into fields; a field in double quotes loses them ("" is
// a quote inside). Fields without quotes are kept as written.
bool SplitCsvRow(const std::string& row, std::vector<std::string>* fields, std::string* reason)
{
    fields->clear();
    size_t pos = 0;
    for (;;) {
        // The position before the blanks is remembered because they are dropped only in front of a
        // quoted field; an unquoted field is cut out from here, blanks included.
        const size_t start = pos;
        while (pos < row.size() && (row[pos] == ' ' || row[pos] == '\t'))
            ++pos;
        if (pos < row.size() && row[pos] == '"') {
            std::string field;
            ++pos;
            for (;;) {
                // Each row is a single line by the time it gets here, so a quoted field cannot
                // continue on the next line and the end of the row means a missing quote.
                if (pos >= row.size()) {
                    *reason = "a field in double quotes has no closing quote";
                    return false;
                }
                if (row[pos] == '"') {
                    // Two quotes in a row stand for one and do not end the field: "a""b" in quotes
                    // becomes a"b. This has to be tested before the quote is taken as the closing
                    // one.
                    if (pos + 1 < row.size() && row[pos + 1] == '"') {
                        field.push_back('"');
                        pos += 2;
                        continue;
                    }
                    ++pos;
                    break;
                }
                field.push_back(row[pos++]);
            }
            // Blanks between the closing quote and the comma are allowed and dropped; anything
            // else there is refused, since it would belong to no field.
            while (pos < row.size() && (row[pos] == ' ' || row[pos] == '\t'))
                ++pos;
            if (pos < row.size() && row[pos] != ',') {
                *reason = "text after the closing quote of a field";
                return false;
            }
            fields->push_back(std::move(field));
        } else {
            const size_t comma = row.find(',', start);
            fields->push_back(row.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
            pos = comma == std::string::npos ? row.size() : comma;
        }
        // At least one field has been added by now, even for an empty row, which is why readCsvRow
        // may look at the first field without checking.
        if (pos >= row.size())
            return true;
        // With a comma at the very end, as in "0,5,", the position is now the row's size and the
        // next round adds an empty field. The row has three fields, the last one empty.
        ++pos; // the comma
    }
}

// A replay timestamp: a whole number of milliseconds from the start of the
// replay (*isOffset) or a ParseTimestamp text.
bool ParseReplayStamp(const std::string& written, bool* isOffset, int64_t* offsetMs, OctFileTime* time,
                      std::string* reason)
{
    const std::string text = Trim(written);
    OctVariant number{};
    std::string ignored;
    // The number is tried first, so a text that reads as a whole number is an offset and is not
    // considered as a date. Only the output that belongs to the kind found is written: *offsetMs
    // here, *time below.
    if (ParseValueText(text, OCT_VT_I8, &number, &ignored)) {
        if (number.u.llVal < 0) {
            *reason = "the millisecond offset " + text + " is negative";
            return false;
        }
        *isOffset = true;
        *offsetMs = number.u.llVal;
        return true;
    }
    std::string why;
    if (ParseTimestamp(text, time, &why)) {
        *isOffset = false;
        return true;
    }
    // A text that looks like a date gets the reason why it is none.
    const bool dateLike = text.size() > 4 && text[4] == '-';
    *reason = dateLike ? why : Quoted(text) + " is neither a timestamp nor a whole number of milliseconds";
    return false;
}

// The rows of a replay file, checked one by one and in order.
class ReplayReader {
public:
    // Neither the path nor the row list is owned; both must outlive the reader. After a failed
    // read the list still holds the rows accepted before the bad one, so the caller has to discard
    // it.
    ReplayReader(const std::string& path, OctVarType type, std::vector<ReplayRow>* rows)
        : m_path(path), m_type(type), m_rows(rows)
    {
    }

    bool read(const std::string& content, bool csv, std::string* error)
    {
        LineReader lines(content, m_path);
        m_rows->clear();
        // Reserving up front avoids moving the rows around as the list grows. The cap keeps a file
        // with a huge number of line ends from reserving room for more rows than addRow would
        // accept.
        m_rows->reserve(std::min(lines.remainingLinesBound(), kMaxReplayRows));
        std::string line;
        bool firstRow = true;
        while (lines.next(&line)) {
            if (Trim(line).empty())
                continue;
            // Only the first row that is not blank may be a CSV header. The flag is dropped right
            // after, so a second "timestamp" row is read as data and fails as a bad timestamp.
            const bool header = firstRow && csv;
            firstRow = false;
            std::string reason;
            bool ok = csv ? readCsvRow(line, header, lines.number(), &reason)
                          : readJsonRow(line, lines.number(), &reason);
            if (!ok) {
                *error = Where(m_path, lines.number()) + reason;
                return false;
            }
        }
        // next() returns false both at the end and on a bad line; only the error text tells them
        // apart. Without this check a damaged file would pass as a shorter one.
        if (!lines.error().empty()) {
            *error = lines.error();
            return false;
        }
        // Also catches a CSV file that has only its header, because a header adds no row.
        if (m_rows->empty()) {
            *error = m_path + ": the replay file has no rows";
            return false;
        }
        return true;
    }

private:
    bool readCsvRow(const std::string& line, bool mayBeHeader, int number, std::string* reason)
    {
        std::vector<std::string> fields;
        if (!SplitCsvRow(line, &fields, reason))
            return false;
        // Only the first field decides, in any letter case; the other column names are not looked
        // at. The columns are taken by position, so a header cannot reorder them.
        if (mayBeHeader && Lower(Trim(fields[0])) == "timestamp")
            return true;
        if (fields.size() < 2) {
            *reason = "expected TIMESTAMP,VALUE[,QUALITY]";
            return false;
        }
        const std::string bareValue = Trim(fields[1]);
        // Catches an array written without quotes. In "0,[1,2]" the comma splits the value, the
        // second field is "[1" and has no "]" at its end. This stands before the field count
        // check, because "0,[1,2,3]" has four fields and would otherwise get the more general
        // message.
        if ((m_type & OCT_VT_ARRAY) != 0 && fields.size() > 2 && !bareValue.empty() && bareValue.front() == '[' &&
            bareValue.back() != ']') {
            *reason = "an array in a CSV row needs double quotes around it (\"[1, 2]\")";
            return false;
        }
        if (fields.size() > 3) {
            *reason = "more than TIMESTAMP,VALUE,QUALITY (put an array or a text with commas in double quotes)";
            return false;
        }
        bool isOffset = false;
        int64_t offsetMs = 0;
        OctFileTime time = 0;
        if (!ParseReplayStamp(fields[0], &isOffset, &offsetMs, &time, reason))
            return false;
        uint16_t quality = 0xC0;
        // A missing or blank third field keeps the default 0xC0, the same value that the word good
        // gives.
        if (fields.size() == 3 && !Trim(fields[2]).empty() && !ParseQuality(Trim(fields[2]), &quality, reason))
            return false;
        // The value is parsed last, so that the returns above have no variant to release. Once
        // parsed, it is handed to addRow, which either stores or clears it.
        OctVariant value{};
        // The field goes in as split, with its blanks; the trimmed copy above served only the
        // array check.
        if (!ParseValueText(fields[1], m_type, &value, reason))
            return false;
        return addRow(number, value, quality, isOffset, offsetMs, time, reason);
    }

    // Reads one JSON object per line. The members may come in any order; they are first sorted
    // into slots and then run through the same parsers as a CSV row.
    bool readJsonRow(const std::string& line, int number, std::string* reason)
    {
        Json row;
        if (!ParseJson(line, &row, reason))
            return false;
        if (!row.is_object()) {
            *reason = "expected a JSON object {\"timestamp\": ..., \"value\": ..., \"quality\": ...}";
            return false;
        }
        // The two tables run in parallel: slot 0 is the timestamp, 1 the value and 2 the quality,
        // whichever spelling the row uses.
        static const char* const kLong[] = {"timestamp", "value", "quality"};
        static const char* const kShort[] = {"t", "v", "q"};
        // The pointers refer into row, so row must stay alive and unchanged until the end of the
        // method.
        const Json* members[3] = {nullptr, nullptr, nullptr};
        for (const auto& member : row.items()) {
            int slot = -1;
            for (int i = 0; i < 3; ++i)
                if (member.key() == kLong[i] || member.key() == kShort[i])
                    slot = i;
            if (slot < 0) {
                *reason = "unknown member " + Quoted(member.key()) + " (timestamp, value, quality, or t, v, q)";
                return false;
            }
            // A slot that is already filled means that the row has both spellings, for example "t"
            // and "timestamp". Neither is preferred, so the row is refused.
            if (members[slot]) {
                *reason = std::string("both \"") + kLong[slot] + "\" and \"" + kShort[slot] + "\"";
                return false;
            }
            members[slot] = &member.value();
        }
        // Only the first two slots are required; a row without quality counts as good.
        for (int i = 0; i < 2; ++i) {
            if (!members[i]) {
                *reason = std::string("the row has no \"") + kLong[i] + "\"";
                return false;
            }
        }
        bool isOffset = false;
        int64_t offsetMs = 0;
        OctFileTime time = 0;
        const Json& stamp = *members[0];
        // A number is turned into text so that both forms follow one rule in ParseReplayStamp. A
        // string that holds a whole number is therefore an offset too, just like the bare number.
        if (stamp.is_number() || stamp.is_string()) {
            const std::string text = stamp.is_number() ? JsonNumberText(stamp) : stamp.get<std::string>();
            if (!ParseReplayStamp(text, &isOffset, &offsetMs, &time, reason))
                return false;
        } else {
            *reason = "\"timestamp\" must be a timestamp text or a number of milliseconds";
            return false;
        }
        uint16_t quality = 0xC0;
        if (const Json* q = members[2]) {
            // An explicit null is refused here: the member exists, but is neither a number nor a
            // string. To get the default, a row has to leave the member out.
            if (!q->is_number() && !q->is_string()) {
                *reason = "\"quality\" must be a number or good, bad or uncertain";
                return false;
            }
            if (!ParseQuality(q->is_number() ? JsonNumberText(*q) : q->get<std::string>(), &quality, reason))
                return false;
        }
        OctVariant value{};
        if (!VariantFromJson(*members[1], m_type, &value, reason))
            return false;
        return addRow(number, value, quality, isOffset, offsetMs, time, reason);
    }

    // Takes `value` over (it is cleared when the row is refused).
    bool addRow(int number, OctVariant value, uint16_t quality, bool isOffset, int64_t offsetMs, OctFileTime time,
                std::string* reason)
    {
        // The checks go from the row limit over the kind of timestamp to the order in time. The
        // first row fixes the kind for the whole file. Comparing with the last row alone is
        // enough, as the earlier ones were accepted in order; equal times are allowed.
        std::string refusal;
        if (m_rows->size() >= kMaxReplayRows) {
            refusal = "more than " + std::to_string(kMaxReplayRows) + " rows (the most a replay file may hold)";
        } else if (!m_rows->empty() && isOffset != m_offsets) {
            refusal = m_offsets ? "a timestamp among rows of millisecond offsets (write all rows one way)"
                                : "a millisecond offset among rows of timestamps (write all rows one way)";
        } else if (!m_rows->empty() &&
                   (isOffset ? offsetMs < m_rows->back().offsetMs : time < m_rows->back().timestamp)) {
            refusal = "the timestamp goes back in time";
        }
        if (!refusal.empty()) {
            // No row holds the value yet, so it has to be released here.
            OctVariantClear(&value);
            *reason = refusal;
            return false;
        }
        if (m_rows->empty()) {
            m_offsets = isOffset;
            // Stays 0 for a file of offsets, where it is not used.
            m_firstTime = time;
        }
        m_rows->emplace_back();
        ReplayRow& row = m_rows->back();
        row.line = number;
        // A plain assignment that hands the variant over to the row, whose destructor clears it.
        // The local copy must not be cleared afterwards.
        row.value = value;
        row.quality = quality;
        row.timestamp = isOffset ? 0 : time;
        // Both kinds of file end up with an offset from the start. There are 10000 time units in a
        // millisecond: a row 25000000 units after the first gets 2500, and a remainder is cut off,
        // so 19999 units give 1. The difference cannot fall below zero, because the order check
        // above has already passed.
        row.offsetMs = isOffset ? offsetMs : static_cast<int64_t>((time - m_firstTime) / 10000);
        return true;
    }

    const std::string& m_path;
    OctVarType m_type;
    std::vector<ReplayRow>* m_rows;
    bool m_offsets = false;     // the rows are millisecond offsets
    OctFileTime m_firstTime = 0; // absolute rows: the first row's timestamp
};

// --- the configuration file --------------------------------------------------

bool ParseTimeOfDay(const std::string& text, int* seconds)
{
    // Reads exactly two digits at pos and checks them against the limit. *out may be written even
    // when the limit is exceeded, which is why the results go into locals and *seconds is set only
    // at the end.
    auto twoDigits = [&text](size_t pos, int limit, int* out) {
        if (pos + 2 > text.size() || text[pos] < '0' || text[pos] > '9' || text[pos + 1] < '0' || text[pos + 1] > '9')
            return false;
        *out = (text[pos] - '0') * 10 + (text[pos + 1] - '0');
        return *out <= limit;
    };
    int hour = 0, minute = 0, second = 0;
    // The length test comes first, so that the fixed positions read below exist. It also refuses
    // "8:30", which lacks the leading zero. "08:30" gives 8 * 3600 + 30 * 60 = 30600, and the
    // largest result is 86399 for "23:59:59".
    if (text.size() != 5 && text.size() != 8)
        return false;
    if (!twoDigits(0, 23, &hour) || text[2] != ':' || !twoDigits(3, 59, &minute))
        return false;
    if (text.size() == 8 && (text[5] != ':' || !twoDigits(6, 59, &second)))
        return false;
    *seconds = hour * 3600 + minute * 60 + second;
    return true;
}

// Reads one configuration text into `m_result`.
class ConfigurationReader {
public:
    // Keeps a reference to the path, which must outlive the reader, and puts a copy into the
    // result. A reader is meant for one text: its tables of known names are not reset between
    // calls of read().
    explicit ConfigurationReader(const std::string& path) : m_path(path) { m_result.path = path; }

    bool read(const std::string& text, std::string* error)
    {
        LineReader lines(text, m_path);
        std::string line;
        while (lines.next(&line)) {
            // Set before the line is handled, because declarations, plug-in lines and messages all
            // take their line number from here.
            m_line = lines.number();
            std::string reason;
            if (!readLine(line, &reason)) {
                // A bad replay row is reported at its own file and line.
                *error = m_replayError.empty() ? Where(m_path, m_line) + reason : m_replayError;
                return false;
            }
        }
        if (!lines.error().empty()) {
            *error = lines.error();
            return false;
        }
        return checkTriggerTargets(error);
    }

    // Complete only after read() has returned true. It is not const so that the caller can move
    // the configuration out.
    TaskConfiguration& result() { return m_result; }

private:
    // Sorts a line by how it starts. A TAB adds it to the open trigger, one of the four host
    // keywords declares something, and any other word sends it to the plug-in text. The order of
    // the tests matters, since the indentation has to be judged on the untrimmed line.
    bool readLine(const std::string& line, std::string* reason)
    {
        const std::string trimmed = Trim(line);
        // Empty lines and comments mean nothing: they neither end a
        // trigger's block nor reach the plug-in.
        if (trimmed.empty() || trimmed[0] == '#')
            return true;
        if (line[0] == '\t') {
            if (m_openTrigger < 0) {
                *reason = "an indented line belongs to a TRIGGER line above it";
                return false;
            }
            if (line.size() > 1 && line[1] == '\t') {
                *reason = "a request line below a TRIGGER is indented by one TAB, not more";
                return false;
            }
            // The open trigger is kept as an index because a pointer into the list would break
            // when the list grows.
            TriggerDeclaration& trigger = m_result.triggers[static_cast<size_t>(m_openTrigger)];
            // The leading TAB is removed and the rest kept as written. configText and configLines
            // grow together, so the n-th line of the text came from the file line in the n-th
            // entry; skipped comments and blank lines leave gaps in those numbers.
            trigger.configText += line.substr(1) + "\n";
            trigger.configLines.push_back(m_line);
            return true;
        }
        if (m_openTrigger >= 0 && line[0] == ' ') {
            *reason = "a request line below a TRIGGER is indented by one TAB, not by spaces";
            return false;
        }
        // Any line that is not indented ends the block, including one for the plug-in. Only
        // readTrigger opens a new one.
        m_openTrigger = -1;
        std::vector<std::string> fields = SplitTabs(line);
        const std::string keyword = Lower(fields[0]);
        auto isHostKeyword = [](const std::string& word) {
            return word == "item" || word == "variable" || word == "trigger" || word == "certificates";
        };
        // An editor that turned the TABs into spaces: the line would reach
        // the plug-in, which ignores a keyword it does not know.
        const size_t space = keyword.find(' ');
        // In "ITEM Temp R8" written with spaces there is no TAB, so the whole line is one field.
        // The part before the first space is "item", which gives the mistake away.
        if (space != std::string::npos && isHostKeyword(keyword.substr(0, space))) {
            *reason = "fields are separated by TABs, not spaces";
            return false;
        }
        if (!isHostKeyword(keyword)) {
            // A slip in ITEM or VARIABLE: its name, for the trigger that
            // names it.
            for (const char* hostWord : {"item", "variable"}) {
                // Only noted, not refused, because the word may be a proper plug-in keyword. The
                // note is used when a trigger names a value that nothing declares. For a name that
                // is noted twice, emplace keeps the first line.
                if (fields.size() > 1 && IsSlip(EditDistance(keyword, hostWord), std::strlen(hostWord)))
                    m_misspeltValues.emplace(fields[1], MisspeltValue{m_line, fields[0], hostWord});
            }
            // Passed on as written, with the same pairing as in a trigger's block: one entry in
            // pluginLines for each line of pluginText.
            m_result.pluginText += line + "\n";
            m_result.pluginLines.push_back(m_line);
            return true;
        }
        // TABs at the end of a line are forgiven, so the check below concerns only gaps between
        // fields.
        while (fields.size() > 1 && fields.back().empty())
            fields.pop_back();
        // Starts at 1 because the keyword is known not to be empty. The message counts the keyword
        // as field 1: in "ITEM", TAB, TAB, "R8" the empty one is field 2.
        for (size_t i = 1; i < fields.size(); ++i) {
            if (fields[i].empty()) {
                *reason = "field " + std::to_string(i + 1) + " is empty (two TABs in a row)";
                return false;
            }
        }
        if (keyword == "item")
            return readValue(fields, ValueDeclaration::Role::Item, reason);
        if (keyword == "variable")
            return readValue(fields, ValueDeclaration::Role::Variable, reason);
        if (keyword == "trigger")
            return readTrigger(fields, reason);
        // Reached only for CERTIFICATES. A new host keyword has to be added to isHostKeyword and
        // also get its own branch above, or it would end up here.
        return readCertificates(fields, reason);
    }

    // Reads an ITEM or a VARIABLE, which differ only in their role. The type comes before the
    // options because a constant's text and the replay rows are parsed against it. Nothing is
    // added to the result until every check has passed.
    bool readValue(const std::vector<std::string>& fields, ValueDeclaration::Role role, std::string* reason)
    {
        const std::string keyword = role == ValueDeclaration::Role::Item ? "ITEM" : "VARIABLE";
        if (fields.size() < 4) {
            *reason = keyword + " needs a name, a type and a source, separated by TABs (" + keyword +
                      " NAME TYPE SOURCE [OPTION...])";
            return false;
        }
        ValueDeclaration value;
        value.role = role;
        value.name = fields[1];
        value.line = m_line;
        // Items and variables share one table, so an item and a variable cannot have the same
        // name. findValue relies on this when it returns the first match. Letter case counts.
        const auto known = m_valueLines.find(value.name);
        if (known != m_valueLines.end()) {
            *reason = "the name " + value.name + " is already declared on line " + std::to_string(known->second);
            return false;
        }
        if (!ParseValueType(fields[2], &value.type, reason))
            return false;
        const std::string sourceName = Lower(fields[3]);
        const SourceInfo* source = nullptr;
        std::vector<std::string> sourceNames;
        // Runs through the whole table even after a match, since it also gathers the names for the
        // message below.
        for (const SourceInfo& info : Sources()) {
            sourceNames.push_back(info.name);
            if (sourceName == info.name)
                source = &info;
        }
        if (!source) {
            *reason = "unknown source " + Quoted(fields[3]) + " (" + JoinNames(sourceNames) + ")";
            return false;
        }
        if (source->numbers && (value.type & OCT_VT_ARRAY) != 0) {
            *reason = std::string(source->name) + " needs a scalar type, not " + ValueTypeName(value.type) +
                      " (constant, replay and stdin take arrays)";
            return false;
        }
        std::vector<std::string> allowed = source->options;
        allowed.insert(allowed.end(), CommonOptions().begin(), CommonOptions().end());
        Options options;
        // Fields 0 to 3 are the keyword, name, type and source; options start at 4.
        if (!ReadOptions(fields, 4, allowed, source->name, &options, reason))
            return false;
        SourceSettings& settings = value.source;
        settings.kind = source->kind;
        // Options are handled in the order written, so the message is about the first bad one.
        // Checks that need two options together come after the loop, when all of them are known.
        for (const auto& option : options.entries) {
            const std::string& name = option.first;
            const std::string& text = option.second;
            bool ok = true;
            if (name == "every") {
                ok = ReadDurationOption(name, text, &settings.every, reason);
            } else if (name == "period") {
                ok = ReadDurationOption(name, text, &settings.period, reason);
            } else if (name == "toggle") {
                ok = ReadDurationOption(name, text, &settings.toggle, reason);
            } else if (name == "min") {
                ok = ReadNumberOption(name, text, &settings.min, reason);
            } else if (name == "max") {
                ok = ReadNumberOption(name, text, &settings.max, reason);
            } else if (name == "step") {
                ok = ReadNumberOption(name, text, &settings.step, reason);
            } else if (name == "start") {
                ok = ReadNumberOption(name, text, &settings.start, reason);
            } else if (name == "seed") {
                OctVariant seed{};
                std::string ignored;
                // Read as an unsigned 64-bit number and not through ReadNumberOption, because a
                // double cannot hold every whole number above 2^53 and different seeds could
                // become equal.
                ok = ParseValueText(text, OCT_VT_UI8, &seed, &ignored);
                if (ok)
                    settings.seed = seed.u.ullVal;
                else
                    *reason = "seed: " + Quoted(text) + " is not a whole number from 0 to 18446744073709551615";
            } else if (name == "quality") {
                ok = ReadQualityOption(name, text, &settings.quality, reason);
            } else if (name == "toggle-quality") {
                ok = ReadQualityOption(name, text, &settings.toggleQuality, reason);
            } else if (name == "subscription") {
                value.subscriptionId = text;
                // An empty id is refused because an empty string stands for "not given" after the
                // loop, where it would be replaced by the value's name.
                if (text.empty()) {
                    *reason = "subscription: the subscription item id must not be empty";
                    ok = false;
                }
            } else if (name == "value") {
                OctVariant constant{};
                // Parsed only to find out now whether the text fits the type. The parsed value is
                // released again and the text itself is what the settings keep.
                ok = ParseValueText(text, value.type, &constant, reason);
                OctVariantClear(&constant);
                settings.constantText = text;
            } else if (name == "loop") {
                OctVariant loop{};
                std::string ignored;
                ok = ParseValueText(text, OCT_VT_BOOL, &loop, &ignored);
                if (ok)
                    settings.loop = loop.u.boolVal != 0;
                else
                    *reason = "loop: " + Quoted(text) + " is neither yes nor no";
            } else if (name == "stamp") {
                const std::string stamp = Lower(text);
                ok = stamp == "file" || stamp == "now";
                settings.stampNow = stamp == "now";
                if (!ok)
                    *reason = "stamp: " + Quoted(text) + " is neither file nor now";
            } else if (name == "format") {
                // Only checks the word; readReplay looks the option up again and picks the parser.
                const std::string format = Lower(text);
                ok = format == "csv" || format == "jsonl";
                if (!ok)
                    *reason = "format: " + Quoted(text) + " is neither csv nor jsonl";
            }
            // "file" is read below, once the type is known.
            if (!ok)
                return false;
        }
        if (value.subscriptionId.empty())
            value.subscriptionId = value.name;
        // An option as written, or its default.
        auto shown = [&options](const char* name, double number) {
            // Used in messages only. The text as written is preferred, so min=5.0 is shown as 5.0
            // and not in the form the number would get when converted back.
            if (const std::string* written = options.find(name))
                return *written;
            OctVariant defaultValue{};
            defaultValue.vt = OCT_VT_R8;
            defaultValue.u.dblVal = number;
            return VariantToJson(defaultValue);
        };
        const bool range = source->kind == SourceKind::Ramp || source->kind == SourceKind::Sine ||
                           source->kind == SourceKind::Random;
        // Equal limits are allowed and describe a range of a single value.
        if (range && settings.min > settings.max) {
            *reason = "min " + shown("min", settings.min) + " is greater than max " + shown("max", settings.max);
            return false;
        }
        // Written as a negated comparison so that a step that is not a number is refused too:
        // every comparison with NaN is false, and "step <= 0" would let it through.
        if (source->kind == SourceKind::Ramp && !(settings.step > 0)) {
            *reason = "step must be greater than 0 for ramp";
            return false;
        }
        // Only zero is refused, as a counter may also count down with a negative step.
        if (source->kind == SourceKind::Counter && settings.step == 0) {
            *reason = "step must not be 0 for counter";
            return false;
        }
        // Asks the options and not the settings, because only the options tell whether something
        // was written. toggle on its own is accepted.
        if (options.has("toggle-quality") && !options.has("toggle")) {
            *reason = "toggle-quality needs toggle=DURATION";
            return false;
        }
        // Tests only that the option is there. Whether an empty text is a proper value was decided
        // by ParseValueText for the type.
        if (source->kind == SourceKind::Constant && !options.has("value")) {
            *reason = "constant needs value=TEXT";
            return false;
        }
        // The file is loaded last, so a mistake in the declaration itself is reported before any
        // time is spent on the rows.
        if (source->kind == SourceKind::Replay && !readReplay(options, &value, reason))
            return false;
        // The name must be recorded before the next line moves value away. Refused declarations do
        // not get this far, so the table lists only values that are in the result.
        m_valueLines[value.name] = m_line;
        m_result.values.push_back(std::move(value));
        return true;
    }

    bool readReplay(const Options& options, ValueDeclaration* value, std::string* reason)
    {
        const std::string* file = options.find("file");
        if (!file || file->empty()) {
            *reason = "replay needs file=PATH";
            return false;
        }
        std::filesystem::path replayPath(*file);
        // A relative path starts at the folder of the configuration file and not at the working
        // directory: with "conf/task.cfg", file=data.csv becomes "conf/data.csv".
        if (replayPath.is_relative())
            replayPath = std::filesystem::path(m_path).parent_path() / replayPath;
        value->source.replayPath = replayPath.string();
        bool csv = false;
        // A written format wins over the file's extension. readValue has already refused anything
        // but csv and jsonl, so "not csv" means jsonl here.
        if (const std::string* format = options.find("format")) {
            csv = Lower(*format) == "csv";
        } else {
            const std::string extension = Lower(replayPath.extension().string());
            // The three JSON extensions are treated alike: a .json file also has to hold one
            // object per line, not one array around all rows.
            if (extension == ".csv") {
                csv = true;
            } else if (extension != ".jsonl" && extension != ".ndjson" && extension != ".json") {
                *reason = "cannot tell the format of " + *file +
                          " from its name (.csv, .jsonl, .ndjson, .json); add format=csv or format=jsonl";
                return false;
            }
        }
        std::string content;
        std::string why;
        if (!ReadWholeFile(value->source.replayPath, &content, &why)) {
            *reason = "cannot read the replay file " + value->source.replayPath + ": " + why;
            return false;
        }
        // The rows go straight into the declaration. If the read fails, readValue drops the
        // declaration together with the rows read so far.
        ReplayReader reader(value->source.replayPath, value->type, &value->source.rows);
        if (!reader.read(content, csv, &why)) {
            // Tells read() to use this message as it is, without the configuration's own path and
            // line in front. A file that cannot be opened does not get here and is reported at the
            // configuration line.
            m_replayError = why; // names the replay file and its line already
            *reason = why;
            return false;
        }
        return true;
    }

    bool readTrigger(const std::vector<std::string>& fields, std::string* reason)
    {
        if (fields.size() < 3) {
            *reason = "TRIGGER needs a name and a kind, separated by TABs (TRIGGER NAME "
                      "ITEM|VARIABLE|DATACHANGE|TIMER ...)";
            return false;
        }
        TriggerDeclaration trigger;
        trigger.name = fields[1];
        trigger.line = m_line;
        // Triggers have a table of their own, so a trigger may have the same name as an item or a
        // variable.
        const auto known = m_triggerLines.find(trigger.name);
        if (known != m_triggerLines.end()) {
            *reason = "trigger " + trigger.name + " is already declared on line " + std::to_string(known->second);
            return false;
        }
        const std::string prefix = "TRIGGER " + trigger.name + " ";
        const std::string kind = Lower(fields[2]);
        // Only the form is checked here. Whether the name exists and has the right role is left to
        // checkTriggerTargets, when all declarations are known.
        if (kind == "item" || kind == "variable") {
            const bool item = kind == "item";
            if (fields.size() != 4) {
                *reason = prefix + (item ? "ITEM" : "VARIABLE") +
                          (fields.size() < 4 ? " needs the name of " : " takes only the name of ") +
                          (item ? "an item" : "a variable");
                return false;
            }
            trigger.kind = item ? OCT_TRIGGER_ITEM : OCT_TRIGGER_VARIABLE;
            (item ? trigger.itemName : trigger.variableName) = fields[3];
        } else if (kind == "datachange") {
            trigger.kind = OCT_TRIGGER_DATA_CHANGE;
            // DATACHANGE without names is accepted and leaves the list empty; there is then
            // nothing to check against the declarations.
            for (size_t i = 3; i < fields.size(); ++i) {
                if (std::find(trigger.items.begin(), trigger.items.end(), fields[i]) != trigger.items.end()) {
                    *reason = prefix + "names item " + fields[i] + " twice";
                    return false;
                }
                trigger.items.push_back(fields[i]);
            }
        } else if (kind == "timer") {
            trigger.kind = OCT_TRIGGER_TIMER;
            if (!readTimer(fields, prefix, &trigger, reason))
                return false;
        } else {
            *reason = "unknown trigger kind " + Quoted(fields[2]) + " (ITEM, VARIABLE, DATACHANGE, TIMER)";
            return false;
        }
        m_triggerLines[trigger.name] = m_line;
        m_result.triggers.push_back(std::move(trigger));
        // From here on, lines indented by a TAB belong to this trigger. This is set only after the
        // trigger has been added, so the index is valid.
        m_openTrigger = static_cast<int>(m_result.triggers.size() - 1);
        return true;
    }

    bool readTimer(const std::vector<std::string>& fields, const std::string& prefix, TriggerDeclaration* trigger,
                   std::string* reason)
    {
        if (fields.size() < 4) {
            *reason = prefix + "TIMER needs INTERVAL or SCHEDULE and its entries";
            return false;
        }
        const std::string mode = Lower(fields[3]);
        // The fields after the mode are kept as written, next to the parsed interval or times. The
        // size check above makes sure that position 4 is at most the end of the list.
        trigger->timerEntries.assign(fields.begin() + 4, fields.end());
        if (mode == "interval") {
            trigger->timerMode = 0;
            if (trigger->timerEntries.empty()) {
                *reason = prefix + "TIMER INTERVAL needs a duration (e.g. 5s, or 5 and s in two fields)";
                return false;
            }
            // The entries are joined without a separator, so "5" and "s" in two fields become "5s"
            // and are read like the one-field form.
            std::string joined;
            for (const std::string& entry : trigger->timerEntries)
                joined += entry;
            std::string why;
            if (!ParseDuration(joined, &trigger->interval, &why)) {
                *reason = prefix + "TIMER INTERVAL: " + why;
                return false;
            }
            return true;
        }
        if (mode == "schedule") {
            trigger->timerMode = 1;
            if (trigger->timerEntries.empty()) {
                *reason = prefix + "TIMER SCHEDULE needs at least one time of day HH:MM or HH:MM:SS";
                return false;
            }
            for (const std::string& entry : trigger->timerEntries) {
                int seconds = 0;
                if (!ParseTimeOfDay(entry, &seconds)) {
                    *reason = prefix + "TIMER SCHEDULE: " + Quoted(entry) +
                              " is not a time of day HH:MM or HH:MM:SS (hours 00-23, minutes and seconds 00-59)";
                    return false;
                }
                // Compares the seconds and not the text, so "08:30" and "08:30:00" are the same
                // time, 30600, and count as named twice.
                if (std::find(trigger->scheduleSeconds.begin(), trigger->scheduleSeconds.end(), seconds) !=
                    trigger->scheduleSeconds.end()) {
                    *reason = prefix + "TIMER SCHEDULE names the time " + entry + " twice";
                    return false;
                }
                trigger->scheduleSeconds.push_back(seconds);
            }
            // The times end up in ascending order, while timerEntries keeps the order of the file;
            // the two lists must not be matched by position.
            std::sort(trigger->scheduleSeconds.begin(), trigger->scheduleSeconds.end());
            return true;
        }
        *reason = "unknown timer mode " + Quoted(fields[3]) + " (INTERVAL, SCHEDULE)";
        return false;
    }

    bool readCertificates(const std::vector<std::string>& fields, std::string* reason)
    {
        if (fields.size() < 2) {
            *reason = "CERTIFICATES needs a kind (REST or NoSQL)";
            return false;
        }
        const std::string written = Lower(fields[1]);
        // Brings the kind to one spelling, whatever the letter case in the file. It is the key of
        // both maps, so "rest" and "REST" meet in the same entry and the second one is refused.
        const std::string kind = written == "rest" ? "REST" : written == "nosql" ? "NoSQL" : "";
        if (kind.empty()) {
            *reason = "unknown certificate kind " + Quoted(fields[1]) + " (REST, NoSQL)";
            return false;
        }
        const auto known = m_certificateLines.find(kind);
        if (known != m_certificateLines.end()) {
            *reason = "CERTIFICATES " + kind + " is already set on line " + std::to_string(known->second);
            return false;
        }
        Options options;
        if (!ReadOptions(fields, 2, {"trusted", "rejected", "certificate", "key"}, "CERTIFICATES", &options, reason))
            return false;
        // The slots are fixed: 1 trusted, 2 certificate, 3 key, 4 rejected; slot 0 is not set
        // here. An option that is left out is stored as an empty text, so a line with only the
        // kind still creates an entry.
        std::array<std::string, 5>& texts = m_result.certificates[kind];
        texts[1] = options.text("trusted");
        texts[2] = options.text("certificate");
        texts[3] = options.text("key");
        texts[4] = options.text("rejected");
        m_certificateLines[kind] = m_line;
        return true;
    }

    // The declaration named `name`, or null.
    const ValueDeclaration* findValue(const std::string& name) const
    {
        // The first match is the only one, because readValue refuses duplicates. The pointer
        // refers into the list of values and is used only after the last line, when the list no
        // longer grows.
        for (const ValueDeclaration& value : m_result.values)
            if (value.name == name)
                return &value;
        return nullptr;
    }

    // Every name a trigger gives must be declared, as an item or a variable
    // as the trigger's kind asks. Declarations may follow the trigger.
    bool checkTriggerTargets(std::string* error) const
    {
        for (const TriggerDeclaration& trigger : m_result.triggers) {
            // A copy, so that the single name of an ITEM trigger can join the DATACHANGE names and
            // one loop checks both kinds. For a TIMER or VARIABLE trigger the list is empty.
            std::vector<std::string> items = trigger.items;
            if (trigger.kind == OCT_TRIGGER_ITEM)
                items.push_back(trigger.itemName);
            const std::string where = Where(m_path, trigger.line) + "TRIGGER " + trigger.name + " names ";
            for (const std::string& name : items) {
                const ValueDeclaration* value = findValue(name);
                // A misspelt declaration is looked for first, since it points at the line that has
                // to be corrected. Only when there is none does the message blame the trigger's
                // line.
                if (!value) {
                    *error = misspeltDeclaration(name, trigger);
                    if (error->empty())
                        *error = where + "item " + name + " that this file does not declare";
                    return false;
                }
                if (value->role != ValueDeclaration::Role::Item) {
                    *error = where + "item " + name + ", but line " + std::to_string(value->line) +
                             " declares it as a VARIABLE";
                    return false;
                }
            }
            if (trigger.kind == OCT_TRIGGER_VARIABLE) {
                const ValueDeclaration* value = findValue(trigger.variableName);
                if (!value) {
                    *error = misspeltDeclaration(trigger.variableName, trigger);
                    if (error->empty())
                        *error = where + "variable " + trigger.variableName + " that this file does not declare";
                    return false;
                }
                if (value->role != ValueDeclaration::Role::Variable) {
                    *error = where + "variable " + trigger.variableName + ", but line " +
                             std::to_string(value->line) + " declares it as an ITEM";
                    return false;
                }
            }
        }
        return true;
    }

    // The fault of a line that meant to declare `name` under a misspelt
    // keyword, reported at that line; empty when there is none.
    std::string misspeltDeclaration(const std::string& name, const TriggerDeclaration& trigger) const
    {
        const auto found = m_misspeltValues.find(name);
        if (found == m_misspeltValues.end())
            return std::string();
        const MisspeltValue& line = found->second;
        // Reported at the line with the misspelt keyword, with the trigger's line given in the
        // text, so that both places can be found from one message.
        return Where(m_path, line.line) + "unknown keyword " + Quoted(line.keyword) + "; did you mean " +
               Upper(line.meant) +
               "? TRIGGER " + trigger.name + " (line " + std::to_string(trigger.line) + ") names " + name +
               ", which this line would declare";
    }

    struct MisspeltValue {
        int line;
        std::string keyword; // as written
        std::string meant;   // "item" or "variable"
    };

    const std::string& m_path;
    TaskConfiguration m_result;
    std::map<std::string, MisspeltValue> m_misspeltValues; // name -> the line
    int m_line = 0;
    int m_openTrigger = -1; // index of the trigger whose indented lines may follow; -1: none
    std::map<std::string, int> m_valueLines;       // item and variable names -> line
    std::map<std::string, int> m_triggerLines;     // trigger names -> line
    std::map<std::string, int> m_certificateLines; // kind -> line
    std::string m_replayError;                     // a replay file's own "PATH:LINE: ..." message
};

} // namespace

ReplayRow::ReplayRow(const ReplayRow& other)
    : line(other.line), quality(other.quality), timestamp(other.timestamp), offsetMs(other.offsetMs)
{
    // Each row needs a variant of its own, because each destructor clears one. A constructor has
    // no return value for a failure, so it throws instead of leaving a row without its value.
    if (OctVariantCopy(&value, &other.value) != OCT_S_OK)
        throw std::bad_alloc();
}

// The new value is copied into a local first. If that fails, the row still has its old contents;
// only after success is the old variant released and replaced.
ReplayRow& ReplayRow::operator=(const ReplayRow& other)
{
    if (this == &other)
        return *this;
    OctVariant copy{};
    if (OctVariantCopy(&copy, &other.value) != OCT_S_OK)
        throw std::bad_alloc();
    OctVariantClear(&value);
    // Takes over the local copy by plain assignment, so copy must not be cleared here.
    value = copy;
    line = other.line;
    quality = other.quality;
    timestamp = other.timestamp;
    offsetMs = other.offsetMs;
    return *this;
}

// The row owns its variant. ReplayReader relies on this: once addRow has stored a value, clearing
// the list is enough to release it.
ReplayRow::~ReplayRow()
{
    OctVariantClear(&value);
}

// Accepts one of three words or a number, in any letter case and with blanks around it. Both
// output pointers may be null, so it can be used as a mere check. *quality is written only on
// success.
bool ParseQuality(const std::string& text, uint16_t* quality, std::string* error)
{
    const std::string word = Lower(Trim(text));
    uint16_t result = 0;
    if (word == "good") {
        result = 0xC0;
    } else if (word == "bad") {
        result = 0x00;
    } else if (word == "uncertain") {
        result = 0x40;
    } else {
        // Any 16-bit number is taken as it is, so 192 gives the same result as good (0xC0) and 64
        // the same as uncertain (0x40).
        OctVariant number{};
        std::string ignored;
        if (!ParseValueText(word, OCT_VT_UI2, &number, &ignored)) {
            if (error)
                *error = Quoted(text) + " is not a quality (good, bad, uncertain, or a number from 0 to 65535)";
            return false;
        }
        result = number.u.uiVal;
    }
    if (quality)
        *quality = result;
    return true;
}

bool ReadTaskConfiguration(const std::string& path, TaskConfiguration* configuration, std::string* error)
{
    std::string content;
    std::string reason;
    if (!ReadWholeFile(path, &content, &reason)) {
        if (error)
            *error = path + ": cannot read the file: " + reason;
        return false;
    }
    std::string substituted;
    // Done on the whole text before it is split into lines and fields, so a variable may supply
    // any part of a line. Line numbers in later messages match the file as long as no inserted
    // value contains a line break. Replay files do not pass through here.
    if (!SubstituteEnvironment(content, path, &substituted, error))
        return false;
    return ParseTaskConfiguration(substituted, path, configuration, error);
}

// Copies the text character by character and replaces "${NAME}" and "${NAME:-DEFAULT}"; "$$" gives
// a single "$". Inserted text is not scanned again, so a "${" inside a variable's value stays as
// it is. *result is written only on success.
bool SubstituteEnvironment(const std::string& text, const std::string& path, std::string* result,
                           std::string* error)
{
    std::string out;
    out.reserve(text.size());
    size_t lineNumber = 1;
    auto fail = [&](const std::string& reason) {
        if (error)
            *error = path + ":" + std::to_string(lineNumber) + ": " + reason;
        return false;
    };
    // The cast is needed because isalpha and isalnum are undefined for negative values, which a
    // plain char can have for bytes above 127.
    const auto isNameStart = [](char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; };
    const auto isNameChar = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    for (size_t i = 0; i < text.size(); ++i) {
        if (i == 0 || text[i - 1] == '\n') {
            // A comment line stays as it is: it may show "${NAME}" as an example.
            const size_t first = text.find_first_not_of(" \t\r", i);
            if (first != std::string::npos && text[first] == '#') {
                const size_t end = text.find('\n', first);
                const size_t next = end == std::string::npos ? text.size() : end;
                out.append(text, i, next - i);
                // Stops one before the line end, so the loop's own step lands on the LF, which is
                // then copied and counted in the usual way. Skipping past it would make all later
                // line numbers too small.
                i = next - 1;
                continue;
            }
        }
        const char c = text[i];
        if (c == '\n')
            ++lineNumber;
        // A "$" that is followed by neither "$" nor "{" is ordinary text: "$5", "$HOME" and a "$"
        // at the very end are copied unchanged.
        if (c != '$' || i + 1 >= text.size() || (text[i + 1] != '$' && text[i + 1] != '{')) {
            out += c;
            continue;
        }
        // The second "$" is skipped, so "$${NAME}" comes out as the literal text "${NAME}".
        if (text[i + 1] == '$') {
            out += '$';
            ++i;
            continue;
        }
        // Searching for the line end as well keeps a forgotten "}" from swallowing the following
        // lines. The first "}" closes the expression, so a default cannot contain one.
        const size_t close = text.find_first_of("}\n", i + 2);
        if (close == std::string::npos || text[close] != '}')
            return fail("\"${\" without \"}\" on its line");
        const std::string inside = text.substr(i + 2, close - i - 2);
        // Without ":-" the marker is npos and the name is the whole inside. For "${PORT:-80}" the
        // inside is "PORT:-80", the marker is 4, the name is "PORT" and the default starts at 6.
        const size_t marker = inside.find(":-");
        const std::string name = inside.substr(0, marker);
        if (name.empty() || !isNameStart(name[0]) || !std::all_of(name.begin(), name.end(), isNameChar))
            return fail("\"${" + inside + "}\": not a variable name (letters, digits and _)");
        const char* value = std::getenv(name.c_str());
        if (marker != std::string::npos) {
            // With a default given, a variable that is set but empty counts as missing, as in a
            // shell. Without one, an empty value is accepted and inserts nothing; only an unset
            // variable is an error.
            out += value && *value ? std::string(value) : inside.substr(marker + 2);
        } else if (value) {
            out += value;
        } else {
            return fail("the environment variable " + name + " is not set (\"${" + name +
                        ":-DEFAULT}\" gives a default)");
        }
        // Continues at the "}"; the loop's step then moves past it.
        i = close;
    }
    *result = std::move(out);
    return true;
}

// Parses a text that is already in memory; path serves for messages and as the base for relative
// replay files. configuration may be null to check a text only, though replay files are still
// read. On failure *configuration is not touched, and on success it is replaced as a whole.
bool ParseTaskConfiguration(const std::string& text, const std::string& path, TaskConfiguration* configuration,
                            std::string* error)
{
    ConfigurationReader reader(path);
    std::string reason;
    if (!reader.read(text, &reason)) {
        if (error)
            *error = reason;
        return false;
    }
    if (configuration)
        *configuration = std::move(reader.result());
    return true;
}

} // namespace octhost
