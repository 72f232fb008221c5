// The reference host's status: the plug-in's system items read at every
// request and written as JSON, as metrics text and as a page.
#include "host/StatusService.h"

#include "host/HostJson.h"
#include "host/HostValues.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <utility>

namespace octhost {

namespace {

// The kinds of the plug-in's interface under local names. They select the item ids, one part of
// the node names and the "kind" label of the metrics.
constexpr uint32_t kKindRest = OCT_KIND_REST;
constexpr uint32_t kKindNoSql = OCT_KIND_NOSQL;
// How deep arrays of variants holding arrays are followed.
constexpr int kMaxValueDepth = 4;

const char* KindText(uint32_t kind)
{
    // Null marks a kind without a name here; CollectConnections drops such registrations, so the
    // code behind it meets just the two known kinds.
    return kind == kKindRest ? "REST" : kind == kKindNoSql ? "NoSQL" : nullptr;
}

// A label value of the metrics text format (version 0.0.4).
std::string EscapeLabelValue(const std::string& text)
{
    // Backslash, double quote and line feed would break the quoted value, so C:\a becomes C:\\a.
    // Other bytes, UTF-8 sequences included, pass unchanged.
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

// A HELP text of the metrics text format.
std::string EscapeHelp(const std::string& text)
{
    // A help text stands without quotes, so unlike in a label value a double quote is left as it
    // is.
    std::string out;
    for (const char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

// "Number Of Store&Forward Pending Requests" -> "number_of_store_and_forward_pending_requests".
std::string SnakeCase(const std::string& name)
{
    // A separator is just remembered in `gap` and written before the next piece, so a run of
    // separators gives one underscore and none appears at the start or the end.
    std::string out;
    bool gap = false;
    auto word = [&](const std::string& piece) {
        if (gap && !out.empty())
            out += '_';
        gap = false;
        out += piece;
    };
    for (const char c : name) {
        // The ranges are spelt out for ASCII, so the result does not depend on the locale; the
        // bytes of other characters count as separators.
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            word(std::string(1, c));
        } else if (c >= 'A' && c <= 'Z') {
            word(std::string(1, static_cast<char>(c - 'A' + 'a')));
        } else if (c == '&') {
            // The gap is set on both sides of the word; without the second one "Store&Forward"
            // would give store_andforward.
            gap = true;
            word("and");
            gap = true;
        } else {
            gap = true;
        }
    }
    return out;
}

// 1970-01-01 00:00 UTC in milliseconds since 1601-01-01 00:00 UTC.
constexpr int64_t kUnixEpochInFileTimeMs = 11644473600000;

// 1601-01-02 00:00 as an OLE date: anything before it stands for FILETIME 0.
constexpr double kFirstDayAfterFileTimeZero = -109204.0;

// Milliseconds since 1970 as seconds ("1798020000.25").
std::string SecondsText(int64_t milliseconds)
{
    const bool negative = milliseconds < 0;
    // The sign is removed in unsigned arithmetic, since negating the lowest int64_t would
    // overflow. -250 has the magnitude 250 and gives "-0.25".
    const uint64_t magnitude =
        negative ? 0 - static_cast<uint64_t>(milliseconds) : static_cast<uint64_t>(milliseconds);
    std::string out = (negative ? "-" : "") + std::to_string(magnitude / 1000);
    if (magnitude % 1000 != 0) {
        char digits[8];
        // Leading zeros keep the place of the fraction: 1050 ms leaves 50, which is written "050",
        // cut to "05" and gives "1.05". The remainder is not 0 here, so at least one digit stays.
        std::snprintf(digits, sizeof digits, "%03u", static_cast<unsigned>(magnitude % 1000));
        std::string tail(digits);
        while (!tail.empty() && tail.back() == '0')
            tail.pop_back();
        out += "." + tail;
    }
    return out;
}

// One item's value as read, in the forms the outputs need.
struct ItemValue {
    // Null is also what a value ends as that cannot be shown. Date covers a time that was never
    // set as well, with an empty text and the sample "0".
    enum class Kind { Null, Number, Bool, Text, Date, Array };
    Kind kind = Kind::Null;
    std::string json;    // the JSON form ("12", "\"text\"", "null")
    std::string text;    // Number: the number; Bool: "true"/"false"; Text: the text; Date: the ISO form
    std::string sample;  // the metric sample value; empty when it has none
};

std::string BstrText(const char16_t* text)
{
    // A null pointer is a valid way to pass an empty BSTR. Otherwise OctBstrLen gives the length,
    // and this code does not look for a terminator itself.
    if (!text)
        return std::string();
    return ToUtf8(std::u16string(text, OctBstrLen(text)));
}

ItemValue NumberValue(const std::string& number)
{
    // One text serves as JSON, as display text and as metric sample, so callers must pass a form
    // that JSON accepts.
    ItemValue value;
    value.kind = ItemValue::Kind::Number;
    value.json = number;
    value.text = number;
    value.sample = number;
    return value;
}

ItemValue DoubleValue(double number)
{
    // JSON has no form for NaN or infinity. They become null and, having no sample, are left out
    // of the metrics.
    if (!std::isfinite(number))
        return ItemValue{ItemValue::Kind::Null, "null", "", ""};
    return NumberValue(FormatDouble(number));
}

// Declared ahead because Render and RenderElement call each other for arrays.
ItemValue Render(const OctVariant& variant, int depth);

// The element at `index` of a well-formed array, rendered.
ItemValue RenderElement(const OctSafeArray& array, uint32_t index, int depth)
{
    // The index is widened before the multiplication, so the offset is not computed in 32 bits
    // where size_t is wider.
    const auto* bytes = static_cast<const unsigned char*>(array.data) + static_cast<size_t>(index) * array.elementSize;
    if (array.vt == OCT_VT_VARIANT) {
        // A bitwise copy: strings and arrays inside it still belong to the outer array, so the
        // copy must not be cleared.
        OctVariant element;
        std::memcpy(&element, bytes, sizeof element);
        return Render(element, depth + 1);
    }
    // A plain element is wrapped in a variant of the array's type, so Render needs no second set
    // of conversions. The copy takes elementSize bytes, which must fit into the union.
    OctVariant element{};
    element.vt = array.vt;
    std::memcpy(&element.u, bytes, array.elementSize);
    return Render(element, depth + 1);
}

// A variant as read; the variant stays the caller's.
ItemValue Render(const OctVariant& variant, int depth)
{
    ItemValue value;
    // Integer, floating and currency types go through NumberValue or DoubleValue, and the other
    // types fill the fields by themselves. A case that ends in break has nothing to show and
    // reaches the end with the kind still Null.
    switch (variant.vt) {
    case OCT_VT_I1: return NumberValue(std::to_string(variant.u.cVal));
    case OCT_VT_UI1: return NumberValue(std::to_string(variant.u.bVal));
    case OCT_VT_I2: return NumberValue(std::to_string(variant.u.iVal));
    case OCT_VT_UI2: return NumberValue(std::to_string(variant.u.uiVal));
    case OCT_VT_I4:
    case OCT_VT_INT: return NumberValue(std::to_string(variant.u.lVal));
    case OCT_VT_UI4:
    case OCT_VT_UINT: return NumberValue(std::to_string(variant.u.ulVal));
    case OCT_VT_I8: return NumberValue(std::to_string(variant.u.llVal));
    case OCT_VT_UI8: return NumberValue(std::to_string(variant.u.ullVal));
    case OCT_VT_R4: return DoubleValue(variant.u.fltVal);
    case OCT_VT_R8: return DoubleValue(variant.u.dblVal);
    case OCT_VT_CY: return NumberValue(FormatCurrency(variant.u.cyVal));
    // A variant's true is -1, so anything but 0 counts as true; the metric shows it as 1.
    case OCT_VT_BOOL:
        value.kind = ItemValue::Kind::Bool;
        value.text = variant.u.boolVal != 0 ? "true" : "false";
        value.json = value.text;
        value.sample = variant.u.boolVal != 0 ? "1" : "0";
        return value;
    case OCT_VT_BSTR:
        value.kind = ItemValue::Kind::Text;
        value.text = BstrText(variant.u.bstrVal);
        value.json = JsonQuote(value.text);
        return value;
    case OCT_VT_DATE: {
        int64_t milliseconds = 0;
        // The plug-in gives a time it never set as 0 or as FILETIME 0 (1601-01-01,
        // in whatever zone it converts to).
        if (variant.u.date == 0.0 || variant.u.date < kFirstDayAfterFileTimeZero) {
            // Never: null in the document, 0 as a metric.
            value.kind = ItemValue::Kind::Date;
            value.json = "null";
            value.sample = "0";
            return value;
        }
        // Dates a FILETIME cannot hold (before 1601, after 9999) have no text.
        const OctFileTime time = FileTimeFromOleDate(variant.u.date);
        if (time == 0)
            break;
        // A FILETIME counts steps of 100 ns, so 10000 of them make a millisecond. The subtraction
        // is signed, because dates before 1970 come out negative.
        milliseconds = static_cast<int64_t>(time / 10000) - kUnixEpochInFileTimeMs;
        value.kind = ItemValue::Kind::Date;
        value.text = FileTimeToIso(time);
        value.json = JsonQuote(value.text);
        value.sample = SecondsText(milliseconds);
        return value;
    }
    default:
        // The array's own element type must agree with the type in the variant, or its bytes would
        // be read as something else. The outer array has depth 0 and nesting adds 1, so arrays at
        // depths 0 to 3 are written out and one at depth 4 becomes null. That also ends data which
        // refers to itself.
        if ((variant.vt & OCT_VT_ARRAY) != 0 && depth < kMaxValueDepth && OctArrayIsWellFormed(variant.u.parray) &&
            variant.u.parray->vt == (variant.vt & ~OCT_VT_ARRAY)) {
            const OctSafeArray& array = *variant.u.parray;
            value.kind = ItemValue::Kind::Array;
            value.json = "[";
            for (uint32_t i = 0; i < array.elementCount; ++i) {
                if (i > 0)
                    value.json += ',';
                // Just the JSON of an element is used; the array's own text and sample stay empty,
                // so it yields no metric sample.
                value.json += RenderElement(array, i, depth).json;
            }
            value.json += "]";
            return value;
        }
        break;
    }
    value.json = "null"; // empty, or nothing this host can show
    return value;
}

// Reads one item through the reader, clearing the variant afterwards.
ItemValue ReadItem(const StatusService::ItemReader& reader, uint32_t id, const char16_t* nodeName)
{
    ItemValue value;
    value.json = "null";
    // Without a reader the items come out as null and the documents keep their shape.
    if (!reader)
        return value;
    OctVariant variant{};
    bool stored = false;
    try {
        // The reader may have put something into the variant before it throws or answers false, so
        // the variant is cleared on those paths too. Its content is used just when the answer is
        // true.
        stored = reader(id, nodeName, &variant);
    } catch (...) {
        OctVariantClear(&variant);
        throw;
    }
    // Render copies what it needs into strings, so nothing in the value refers to the variant when
    // it is cleared.
    if (stored)
        value = Render(variant, 0);
    if (!OctVariantClear(&variant))
        std::memset(&variant, 0, sizeof variant); // a type nobody can free; nothing to release
    return value;
}

// A connection with its actions, as the plug-in announced them.
struct ConnectionEntry {
    // Kind and name together identify a connection; a REST and a NoSQL connection may share a
    // name.
    uint32_t kind = 0;
    std::string kindText;
    std::string name;          // UTF-8
    std::u16string nodeName;   // "_System.Data_Destination.REST.C1"
    struct Action {
        std::string name;
        std::u16string nodeName;
    };
    std::vector<Action> actions;
};

// The announced connections without duplicates, in first-seen order. An
// action announced for a connection that was not announced itself still
// shows under that connection. Registrations of an unknown kind have no
// node names and are left out.
std::vector<ConnectionEntry> CollectConnections(const StatusService::RegistrationSource& source)
{
    std::vector<ConnectionEntry> out;
    if (!source)
        return out;
    // Maps to positions and not to pointers, because `out` moves its entries when it grows.
    // seenActions uses the same positions and holds the action names met so far under that
    // connection.
    std::map<std::pair<uint32_t, std::u16string>, size_t> index;
    std::vector<std::set<std::u16string>> seenActions;
    for (const Registration& registration : source()) {
        const char* kindText = KindText(registration.kind);
        if (!kindText)
            continue;
        // Compares the names as announced, in UTF-16, so two of them are one connection just when
        // their units agree.
        const auto key = std::make_pair(registration.kind, registration.connection);
        auto found = index.find(key);
        if (found == index.end()) {
            ConnectionEntry entry;
            entry.kind = registration.kind;
            entry.kindText = kindText;
            entry.name = ToUtf8(registration.connection);
            // Node names are built from the names as announced, not from
            // their UTF-8 forms, so that no text is altered on the way back.
            entry.nodeName = u"_System.Data_Destination." + FromUtf8(entry.kindText) + u"." + registration.connection;
            found = index.emplace(key, out.size()).first;
            out.push_back(std::move(entry));
            seenActions.emplace_back();
        }
        // An empty action announces the connection itself, which has been entered above.
        if (registration.action.empty())
            continue;
        // insert reports false for an action already met under this connection. The same name
        // under another connection is a separate action.
        if (!seenActions[found->second].insert(registration.action).second)
            continue;
        ConnectionEntry& entry = out[found->second];
        ConnectionEntry::Action action;
        action.name = ToUtf8(registration.action);
        action.nodeName = entry.nodeName + u"." + registration.action;
        entry.actions.push_back(std::move(action));
    }
    return out;
}

uint32_t ItemId(const SystemItem& item, uint32_t kind)
{
    // Anything but REST takes the NoSQL id, so callers have to pass one of the two known kinds.
    return kind == kKindRest ? item.restId : item.noSqlId;
}

const char* ItemName(const SystemItem& item, uint32_t kind)
{
    // NoSQL uses a name of its own where the table gives one, as with "NoSQL Server URI";
    // otherwise both kinds share the first name.
    return kind == kKindNoSql && item.noSqlName ? item.noSqlName : item.name;
}

// {"item name": value, ...} of one level, for one kind and node.
std::string ItemsObject(const StatusService::ItemReader& reader, SystemItemLevel level, uint32_t kind,
                        const char16_t* nodeName)
{
    // The table's order becomes the order of the members, and the page keeps it for its rows and
    // columns. An item without a value stays in as null, so the members do not depend on what
    // could be read.
    std::string out = "{";
    bool first = true;
    for (const SystemItem& item : SystemItems()) {
        if (item.level != level)
            continue;
        if (!first)
            out += ',';
        first = false;
        out += JsonQuote(ItemName(item, kind));
        out += ':';
        out += ReadItem(reader, ItemId(item, kind), nodeName).json;
    }
    out += '}';
    return out;
}

// One sample line; `labels` are name/value pairs, values unescaped.
void AppendSample(std::string* out, const std::string& family,
                  const std::vector<std::pair<const char*, std::string>>& labels, const std::string& value)
{
    *out += family;
    // Without labels the braces are left out, giving name value; with two labels the line is
    // name{a="x",b="y"} value.
    if (!labels.empty()) {
        *out += '{';
        for (size_t i = 0; i < labels.size(); ++i) {
            if (i > 0)
                *out += ',';
            *out += labels[i].first;
            *out += "=\"";
            *out += EscapeLabelValue(labels[i].second);
            *out += '"';
        }
        *out += '}';
    }
    *out += ' ';
    *out += value;
    *out += '\n';
}

// The sample of one item for a family of the item's delivered type; false
// when there is none (no value, or one the family cannot show).
bool SampleOf(const SystemItem& item, const ItemValue& value, std::string* sample, std::string* text)
{
    if (item.type == OCT_VT_BSTR) {
        if (value.kind == ItemValue::Kind::Null || value.kind == ItemValue::Kind::Array ||
            (value.kind == ItemValue::Kind::Date && value.text.empty()))
            return false;
        *text = value.text;
        *sample = "1";
        return true;
    }
    // No sample means no line: a value that could not be read is left out, since a 0 would look
    // like a real count.
    if (value.sample.empty())
        return false;
    *sample = value.sample;
    return true;
}

const char* LevelText(SystemItemLevel level)
{
    // These words become part of family names such as oct_action_sent_requests_total, so another
    // spelling would rename the metrics.
    switch (level) {
    case SystemItemLevel::Plugin: return "plugin";
    case SystemItemLevel::Connection: return "connection";
    case SystemItemLevel::Action: return "action";
    }
    return "";
}


// Item ids of the figures a connection's state is derived from.
struct FigureIds {
    // IdsOf fills these by position, so the order here and in its two lists must change together.
    uint32_t actionSent, actionFailed, actionTimedOut, connectionSent, pending, storeAndForward, queue, replies;
};

FigureIds IdsOf(uint32_t kind)
{
    // The numbers repeat ids of the SystemItems table: 39 is the REST id and 54 the NoSQL id of an
    // action's "Number Of Sent Requests". A change there has to be made here as well.
    if (kind == kKindRest)
        return {39, 40, 61, 33, 63, 64, 65, 66};
    return {54, 55, 62, 48, 67, 68, 69, 70};
}

uint64_t CountOf(const ItemValue& value)
{
    // A null, a text or a negative number counts as 0, so an item that cannot be read adds nothing
    // to a sum. strtoull stops at a decimal point, so "12.5" would give 12.
    if (value.kind != ItemValue::Kind::Number || value.text.empty() || value.text[0] == '-')
        return 0;
    return std::strtoull(value.text.c_str(), nullptr, 10);
}

std::string KeyOf(const ConnectionEntry& connection)
{
    // A REST connection C1 has the key "REST/C1". Samples, settled counts, last errors and limits
    // are looked up with it, and the page's script builds the same text to find a connection's
    // history, so the form must change in both places.
    return connection.kindText + "/" + connection.name;
}

ConnectionFigures ReadFigures(const StatusService::ItemReader& reader, const ConnectionEntry& connection)
{
    const FigureIds ids = IdsOf(connection.kind);
    const char16_t* node = connection.nodeName.c_str();
    ConnectionFigures figures;
    uint64_t failed = 0;
    uint64_t timedOut = 0;
    // Failures and timeouts are read from the actions, so the attempts are summed there too and
    // count the same requests.
    for (const ConnectionEntry::Action& action : connection.actions) {
        figures.attempts += CountOf(ReadItem(reader, ids.actionSent, action.nodeName.c_str()));
        failed += CountOf(ReadItem(reader, ids.actionFailed, action.nodeName.c_str()));
        timedOut += CountOf(ReadItem(reader, ids.actionTimedOut, action.nodeName.c_str()));
    }
    // With no action announced there is nothing to sum, and the connection's own count of sent
    // requests is used; failed and timed out stay 0 then.
    if (connection.actions.empty())
        figures.attempts = CountOf(ReadItem(reader, ids.connectionSent, node));
    figures.unsuccessful = failed + timedOut;
    figures.pending = CountOf(ReadItem(reader, ids.pending, node));
    figures.storeAndForward = CountOf(ReadItem(reader, ids.storeAndForward, node));
    figures.queue = CountOf(ReadItem(reader, ids.queue, node));
    figures.replies = CountOf(ReadItem(reader, ids.replies, node));
    // For REST, requests that still await a reply are not delivered yet. With 10 attempts, 2
    // failed, 1 timed out and 3 replies awaited, REST has 10 - (3 + 3) = 4 delivered, while NoSQL
    // has 10 - 3 = 7.
    const uint64_t inFlight = connection.kind == kKindRest ? figures.replies : 0;
    const uint64_t notDelivered = figures.unsuccessful + inFlight;
    // The items are read one after another while requests go on, so the parts can exceed the
    // attempts for a moment. The result is then 0, where the unsigned difference would wrap round
    // to a huge number.
    figures.delivered = figures.attempts > notDelivered ? figures.attempts - notDelivered : 0;
    return figures;
}

bool MentionsCertificate(const std::string& text)
{
    // Lower case first, so that "TLS" and "Handshake" match. The words are looked for anywhere in
    // the text, inside longer words as well.
    std::string lower;
    for (const char c : text)
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char* word : {"certificate", "ssl", "tls", "handshake"})
        if (lower.find(word) != std::string::npos)
            return true;
    return false;
}

// True when `text` holds `word` with no letter, digit, '_' or '-' on
// either side.
bool HoldsWord(const std::string& text, const std::string& word)
{
    // find matches an empty word at once, so it is turned away first.
    if (word.empty())
        return false;
    auto isWordChar = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; };
    // After a match inside a longer word the search goes on one character further: for "C1" the
    // text "C10 and C1" fails at the first place, because a digit follows, and succeeds at the
    // second. "C1-b" does not hold it.
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
        const bool before = at == 0 || !isWordChar(text[at - 1]);
        const size_t end = at + word.size();
        const bool after = end >= text.size() || !isWordChar(text[end]);
        if (before && after)
            return true;
    }
    return false;
}

// Traces of level 2 that report normal work, not a fault: an action being
// executed, the data-change summary, a successful ping.
bool IsExecutionReport(const std::string& text)
{
    // rfind with position 0 can match at the very start alone, so "Successfully " later in a text
    // does not count.
    return text.find("- executing action") != std::string::npos ||
           text.find("Number of datachanged items") != std::string::npos || text.rfind("Successfully ", 0) == 0;
}

// "http://host:8080/api" -> "host:8080/api"; texts too short to tell
// connections apart are not used.
std::string AddressKey(const std::string& uri)
{
    const size_t scheme = uri.find("://");
    std::string key = scheme == std::string::npos ? uri : uri.substr(scheme + 3);
    while (!key.empty() && key.back() == '/')
        key.pop_back();
    return key.size() >= 4 ? key : std::string();
}

// The process's own figures from /proc; false where one cannot be read.
struct ProcessFigures {
    // The have flags separate "could not be read" from a real 0; metricsText leaves out the
    // families whose flag is false.
    bool haveStat = false;
    double cpuSeconds = 0;
    double startSeconds = 0;
    bool haveMemory = false;
    uint64_t residentBytes = 0;
    bool haveFds = false;
    uint64_t openFds = 0;
};

ProcessFigures ReadProcessFigures()
{
    ProcessFigures figures;
    // /proc gives CPU and start times in clock ticks and memory in pages, so both units are asked
    // of the system.
    const long ticks = sysconf(_SC_CLK_TCK);
    const long page = sysconf(_SC_PAGESIZE);
    std::ifstream statFile("/proc/self/stat");
    std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
    // The command name is in parentheses and may hold anything; the fields
    // after its closing one are counted from field 3 (state).
    const size_t close = stat.rfind(')');
    // -1 marks a missing btime line. The start time cannot be placed without it, and the whole
    // group then stays unset, CPU time included.
    double bootSeconds = -1;
    {
        std::ifstream procStat("/proc/stat");
        std::string line;
        while (std::getline(procStat, line))
            if (line.compare(0, 6, "btime ") == 0)
                bootSeconds = std::strtod(line.c_str() + 6, nullptr);
    }
    if (close != std::string::npos && ticks > 0) {
        // The text behind the last ')' holds plain fields separated by blanks, so a command name
        // such as "a) b" cannot shift the count.
        std::istringstream fields(stat.substr(close + 1));
        std::vector<std::string> values;
        std::string field;
        while (fields >> field)
            values.push_back(field);
        // values[0] is field 3; utime 14, stime 15, starttime 22.
        if (values.size() > 19 && bootSeconds >= 0) {
            // values[i] is field i + 3, so 14, 15 and 22 stand at 11, 12 and 19. The test for more
            // than 19 entries covers the highest index used.
            const double utime = std::strtod(values[11].c_str(), nullptr);
            const double stime = std::strtod(values[12].c_str(), nullptr);
            const double start = std::strtod(values[19].c_str(), nullptr);
            figures.cpuSeconds = (utime + stime) / static_cast<double>(ticks);
            // starttime counts ticks since boot: at 100 ticks a second, 5000 ticks put the start
            // 50 s after btime.
            figures.startSeconds = bootSeconds + start / static_cast<double>(ticks);
            figures.haveStat = true;
        }
    }
    std::ifstream statm("/proc/self/statm");
    uint64_t size = 0;
    uint64_t resident = 0;
    // The second number of statm is the resident size in pages; the first is read just to get past
    // it.
    if (page > 0 && statm >> size >> resident) {
        figures.residentBytes = resident * static_cast<uint64_t>(page);
        figures.haveMemory = true;
    }
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        // The entries "." and ".." begin with a dot and are no descriptors, so they are not
        // counted.
        uint64_t count = 0;
        while (const dirent* entry = ::readdir(dir))
            if (entry->d_name[0] != '.')
                ++count;
        ::closedir(dir);
        figures.openFds = count > 0 ? count - 1 : 0; // less the one reading the folder
        figures.haveFds = true;
    }
    return figures;
}

// These lines have to stand before the family's samples and once per family, so callers write them
// first and loop afterwards. A family without samples still gets them.
void AppendFamily(std::string* out, const std::string& name, const char* type, const std::string& help)
{
    *out += "# HELP " + name + " " + EscapeHelp(help) + "\n";
    *out += "# TYPE " + name + " " + type + "\n";
}

// How an item is written as a metric: its family name and type; an empty
// name for text items, which go into the info families.
struct MetricForm {
    std::string name;
    // Points at a string literal, so nothing has to free it.
    const char* type;
};

MetricForm MetricFormOf(const SystemItem& item, const std::string& itemName)
{
    if (item.type == OCT_VT_BSTR)
        return {std::string(), "info"};
    // For a connection, "Total Number Of Pending Requests" becomes
    // total_number_of_pending_requests, loses its prefix and ends as
    // oct_connection_pending_requests. The level in the name keeps it apart from the plug-in's own
    // pending requests. One prefix at most is taken off.
    std::string snake = SnakeCase(itemName);
    for (const char* prefix : {"total_number_of_", "number_of_"}) {
        const size_t length = std::strlen(prefix);
        if (snake.compare(0, length, prefix) == 0) {
            snake = snake.substr(length);
            break;
        }
    }
    const std::string base = std::string("oct_") + LevelText(item.level) + "_";
    if (item.type == OCT_VT_DATE) {
        // "Last Execution Time" becomes last_execution_time, loses _time and ends as
        // oct_action_last_execution_timestamp_seconds. The size test keeps a name that is nothing
        // but _time from becoming empty.
        if (snake.size() > 5 && snake.compare(snake.size() - 5, 5, "_time") == 0)
            snake.erase(snake.size() - 5);
        return {base + snake + "_timestamp_seconds", "gauge"};
    }
    // Pending figures go up and down; the others only count.
    if (snake.find("pending") != std::string::npos)
        return {base + snake, "gauge"};
    // The ending goes with the counter type: "Number Of Sent Requests" of an action gives
    // oct_action_sent_requests_total.
    return {base + snake + "_total", "counter"};
}

std::string FigureNumber(double value)
{
    return FormatDouble(value);
}

std::string DurationSeconds(std::chrono::steady_clock::duration duration)
{
    // The cast cuts off the fraction, so 1.9 s gives "1".
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(duration).count());
}

// Declared here because pageHtml uses it before its definition further down.
std::string PageText();

} // namespace

const std::vector<SystemItem>& SystemItems()
{
    using L = SystemItemLevel;
    // The columns are the REST id, the NoSQL id, the level, the name, the NoSQL name where it
    // differs, and the delivered type. The level decides which node name goes with a read. The
    // type decides the form in the metrics: BSTR items appear as labels of the info families and
    // the others get a family of their own. Metric names are made from the item names, so renaming
    // an item here renames its metric as well.
    static const std::vector<SystemItem> items = {
        {44, 59, L::Plugin, "Number Of Pending Requests", nullptr, OCT_VT_UI4},
        {45, 60, L::Plugin, "Number Of Pending Replies", nullptr, OCT_VT_UI4},

        {31, 46, L::Connection, "Connection Name", nullptr, OCT_VT_BSTR},
        {32, 47, L::Connection, "HTTP REST Server URI", "NoSQL Server URI", OCT_VT_BSTR},
        {33, 48, L::Connection, "Number Of Sent Requests", nullptr, OCT_VT_UI4},
        {34, 49, L::Connection, "User Authentication Type", nullptr, OCT_VT_BSTR},
        {63, 67, L::Connection, "Total Number Of Pending Requests", nullptr, OCT_VT_UI4},
        {64, 68, L::Connection, "Number Of Store&Forward Pending Requests", nullptr, OCT_VT_UI4},
        {65, 69, L::Connection, "Number Of Queue Pending Requests", nullptr, OCT_VT_UI4},
        {66, 70, L::Connection, "Number Of Pending Replies", nullptr, OCT_VT_UI4},
        {73, 74, L::Connection, "Total Number Of Dropped Requests", nullptr, OCT_VT_UI4},

        {35, 50, L::Action, "Action Name", nullptr, OCT_VT_BSTR},
        {36, 51, L::Action, "HTTP Request Type", nullptr, OCT_VT_BSTR},
        {37, 52, L::Action, "Trigger Type", nullptr, OCT_VT_BSTR},
        {38, 53, L::Action, "Trigger Settings", nullptr, OCT_VT_BSTR},
        {39, 54, L::Action, "Number Of Sent Requests", nullptr, OCT_VT_UI4},
        {40, 55, L::Action, "Number Of Failed Requests", nullptr, OCT_VT_UI4},
        {61, 62, L::Action, "Number Of Timed Out Requests", nullptr, OCT_VT_UI4},
        {42, 57, L::Action, "Request Payload Format", nullptr, OCT_VT_BSTR},
        {43, 58, L::Action, "Last Execution Time", nullptr, OCT_VT_DATE},
        {71, 72, L::Action, "Number Of Dropped Requests", nullptr, OCT_VT_UI4},
    };
    return items;
}

std::u16string ConnectionNodeName(const std::string& kindText, const std::string& connection)
{
    // Takes UTF-8 and converts the finished text in one go; CollectConnections builds the same
    // form from the announced UTF-16 instead. kindText has to be spelt as KindText gives it.
    return FromUtf8("_System.Data_Destination." + kindText + "." + connection);
}

std::u16string ActionNodeName(const std::string& kindText, const std::string& connection, const std::string& action)
{
    // An action's node name is its connection's node name with one more part behind it, the same
    // form that CollectConnections gives.
    return FromUtf8("_System.Data_Destination." + kindText + "." + connection + "." + action);
}

// The callbacks are called by the sampling thread as well as by those who ask for a document, so
// they must bear calls at the same time. An empty one is allowed and gives null items, no
// connections or a null host. Nothing is sampled before startSampling.
StatusService::StatusService(ItemReader reader, RegistrationSource registrations, HostSection host)
    : m_reader(std::move(reader)), m_registrations(std::move(registrations)), m_host(std::move(host))
{
}

StatusService::~StatusService()
{
    // The sampling thread uses the members and must have ended before they go; a std::thread that
    // is destroyed while joinable also ends the program.
    stopSampling();
}

// Files a trace under the connection it speaks of. The name is tried first, then the address, then
// the connection that the same thread named last. If none fits, the trace goes under the empty
// key, which statusJson shows as the last error of the host itself. m_lock is held throughout,
// since the known connections, the thread table and the errors are used together.
void StatusService::noteTrace(uint32_t level, const std::u16string& text)
{
    const std::string utf8 = ToUtf8(text);
    MutexLocker lock(&m_lock);
    // Who is named: a connection's name, quoted or as a word, or its address
    // (as the last sample read it: no item is read from inside a trace).
    std::string named;
    // The first match wins, so a text that names two connections goes to the one that stands
    // earlier in m_known. While m_known is empty, no trace can be matched by name or address.
    for (const KnownConnection& connection : m_known) {
        if (utf8.find("\"" + connection.name + "\"") != std::string::npos || HoldsWord(utf8, connection.name)) {
            named = connection.key;
            break;
        }
    }
    // The address comes second because connections to the same server share it, and then the first
    // of them would get the trace.
    if (named.empty()) {
        for (const KnownConnection& connection : m_known) {
            if (!connection.address.empty() && utf8.find(connection.address) != std::string::npos) {
                named = connection.key;
                break;
            }
        }
    }
    const std::thread::id thread = std::this_thread::get_id();
    if (!named.empty()) {
        // A new thread that finds 256 entries empties the table. What is lost is the link from a
        // thread to its connection, which that thread's next trace with a name restores.
        if (m_threadConnection.size() >= 256 && !m_threadConnection.count(thread))
            m_threadConnection.clear(); // threads come and go; keep the table small
        m_threadConnection[thread] = named;
    } else {
        // A text that names nobody is taken to continue what this thread reported before.
        const auto found = m_threadConnection.find(thread);
        if (found != m_threadConnection.end())
            named = found->second;
    }
    // This test comes after the thread's connection was noted, so a level 3 trace or an execution
    // report that names a connection still helps to place a later error from the same thread.
    if (level > 2 || IsExecutionReport(utf8))
        return;
    // One error is kept per key, and a newer one overwrites it whatever the levels of the two are.
    LastError& error = m_lastErrors[named];
    // A longer text keeps its first 2000 bytes and gets three dots, which limits what the status
    // document and the health reasons repeat.
    error.text = utf8.size() > 2000 ? utf8.substr(0, 2000) + "..." : utf8;
    error.time = FileTimeToIso(FileTimeNow());
    error.level = level;
    // `at` comes from the clock that healthOf compares with its window, while `time` is wall-clock
    // text for display.
    error.at = m_clock();
}

// Takes one snapshot of the connections' figures and renews the names and addresses that noteTrace
// looks for. m_lock is not held while the items are read, so a trace that arrives meanwhile can
// still be filed. The results are then put in place under one lock, so that others see either the
// old state or the new one.
void StatusService::sample()
{
    Snapshot snapshot;
    snapshot.at = m_clock();
    // Two times are kept: this one goes into the history's "times", and the one from m_clock
    // serves the window in healthOf.
    snapshot.unixSeconds =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::vector<KnownConnection> known;
    for (const ConnectionEntry& connection : CollectConnections(m_registrations)) {
        ConnectionFigures figures = ReadFigures(m_reader, connection);
        settle(KeyOf(connection), &figures);
        snapshot.connections[KeyOf(connection)] = figures;
        // 32 and 47 are the ids of the server URI in SystemItems, for REST and for NoSQL.
        const uint32_t addressId = connection.kind == kKindRest ? 32 : 47;
        known.push_back({KeyOf(connection), connection.name,
                         AddressKey(ReadItem(m_reader, addressId, connection.nodeName.c_str()).text)});
    }
    MutexLocker lock(&m_lock);
    // Replaced as a whole, so a connection that is no longer announced stops attracting traces.
    m_known = std::move(known);
    m_history.push_back(std::move(snapshot));
    // New snapshots go in at the back and old ones leave at the front, which keeps the history in
    // time order; healthOf and historyJson rely on it.
    while (m_history.size() > kHistorySamples)
        m_history.pop_front();
}

// A joinable thread means that sampling already runs, so a second call does nothing.
// m_samplingControl keeps starting and stopping apart. It cannot be m_lock, because stopSampling
// holds it while joining and the loop needs m_lock to finish.
void StatusService::startSampling()
{
    MutexLocker control(&m_samplingControl);
    if (m_sampler.joinable())
        return;
    {
        MutexLocker lock(&m_lock);
        // After an earlier stop the flag is still true, and a new loop that saw it would end after
        // one sample, so it is reset before the thread exists.
        m_samplingStop = false;
    }
    m_sampler = std::thread(&StatusService::samplingLoop, this);
}

// Does nothing when no thread runs, so the destructor may follow an explicit stop. On return the
// loop has ended. A sample in progress is finished first, so the call can take as long as the item
// reader does. The sampling thread itself must not call this, since it cannot join itself.
void StatusService::stopSampling()
{
    MutexLocker control(&m_samplingControl);
    if (!m_sampler.joinable())
        return;
    {
        MutexLocker lock(&m_lock);
        // Set under m_lock: the loop tests the flag under the same lock before it waits, so the
        // wake-up cannot fall between its test and its wait.
        m_samplingStop = true;
    }
    m_samplingWake.notify_all();
    // m_lock is free again here. The loop has to take it back to leave its wait, so joining under
    // it would hang.
    m_sampler.join();
}

// Samples at once and then at planned times one second apart. The next time is counted from the
// last planned one and not from the end of the sample, so the time that sampling takes does not
// add up to a drift.
void StatusService::samplingLoop()
{
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        // Runs without m_lock: the locker below lives for one turn of the loop and is gone before
        // the next sample.
        sample();
        // If a sample planned for 0 ends at 3.5 s, next is 1 and more than a second behind, so it
        // becomes 3.5 and the following sample comes at once. Without that reset several samples
        // would follow without a pause to make up for the lost seconds.
        next += std::chrono::seconds(1);
        MutexLocker lock(&m_lock);
        bool timedOut = false;
        // A wait can return before its time without a stop, so both conditions are tested again
        // until one holds.
        while (!m_samplingStop && !timedOut)
            timedOut = !lock.waitUntil(m_samplingWake, next);
        if (m_samplingStop)
            return;
        // Behind by more than a second (a slow plug-in): sample from now on.
        if (std::chrono::steady_clock::now() > next + std::chrono::seconds(1))
            next = std::chrono::steady_clock::now();
    }
}

// Keeps a connection's delivered count from going down between two answers. The count is a
// difference of items read at different moments, so after 100 a reading may give 99; the 100 is
// then given again. The highest value per key is shared by sampling, status, health and metrics.
// It takes m_lock itself, so callers call it before they take that lock.
void StatusService::settle(const std::string& key, ConnectionFigures* figures) const
{
    MutexLocker lock(&m_lock);
    // A key met for the first time starts at 0, so its first reading becomes the highest.
    uint64_t& most = m_deliveredSoFar[key];
    most = std::max(most, figures->delivered);
    figures->delivered = most;
}

// Reads the figures afresh and not from the last sample, so the answer is current even when no
// sampling runs. settle is left out because no delivered count is handed on. The total is the
// plug-in's own pending figure and not a sum made here.
std::vector<UndeliveredRequests> StatusService::undelivered() const
{
    std::vector<UndeliveredRequests> out;
    for (const ConnectionEntry& connection : CollectConnections(m_registrations)) {
        const ConnectionFigures figures = ReadFigures(m_reader, connection);
        UndeliveredRequests entry;
        entry.kind = connection.kindText;
        entry.connection = connection.name;
        entry.queue = figures.queue;
        entry.storeAndForward = figures.storeAndForward;
        entry.replies = figures.replies;
        entry.total = figures.pending;
        out.push_back(std::move(entry));
    }
    return out;
}

// The state over the last kStateWindow: no attempt failed or timed out
// (or some were delivered after the last that did): delivering; failures
// and no delivery for the whole window: down, or certificate refused when
// the last error names a certificate or the TLS handshake; else retrying.
StatusService::Health StatusService::healthOf(const std::string& key, const ConnectionFigures& now) const
{
    // Runs with m_lock held by the caller, because it walks m_history and m_lastErrors and keeps
    // pointers into the history.
    const auto at = m_clock();
    const ConnectionFigures* oldest = nullptr;     // the first sample in the window
    const ConnectionFigures* sinceFailure = nullptr; // the first sample after the last failure
    // Stays in force when no sample lies in the window; the figures then cover the time since the
    // start.
    std::chrono::steady_clock::time_point since = m_startedSteady;
    // The history is in time order, so the first snapshot that passes the window test is the
    // oldest one in it. Snapshots without this connection, such as those taken before it was
    // announced, are passed over.
    for (const Snapshot& snapshot : m_history) {
        if (at - snapshot.at > kStateWindow)
            continue;
        const auto found = snapshot.connections.find(key);
        if (found == snapshot.connections.end())
            continue;
        if (!oldest) {
            oldest = &found->second;
            since = snapshot.at;
        }
        // With failure counts 3, 4, 5, 5 in the samples and 5 now, the first two clear the pointer
        // and the third sets it, so it marks the earliest sample that already includes the last
        // failure. If the count has risen since the newest sample, the pointer ends as null and no
        // delivery can be shown to come after that failure.
        if (found->second.unsuccessful < now.unsuccessful)
            sinceFailure = nullptr;
        else if (!sinceFailure)
            sinceFailure = &found->second;
    }
    // Without an earlier sample, everything counted so far is the window.
    const ConnectionFigures before = oldest ? *oldest : ConnectionFigures{};
    // Both differences stop at 0, so a counter that went back does not wrap round to a huge
    // number.
    const uint64_t delivered = now.delivered > before.delivered ? now.delivered - before.delivered : 0;
    const uint64_t unsuccessful = now.unsuccessful > before.unsuccessful ? now.unsuccessful - before.unsuccessful : 0;
    // This is also the answer for a connection without traffic: with no failure in the window it
    // counts as delivering, even if nothing was delivered.
    if (unsuccessful == 0)
        return {"delivering", std::string()};
    // With 40 delivered in that sample and 41 now, one delivery after the last failure is enough,
    // however many attempts failed before it.
    if (sinceFailure && sinceFailure != oldest && now.delivered > sinceFailure->delivered)
        return {"delivering", std::string()}; // delivering again since the last failure
    std::string lastError;
    const auto error = m_lastErrors.find(key);
    // An older error is left out of the reason and cannot decide the state, though
    // connectionExtras still shows it.
    if (error != m_lastErrors.end() && at - error->second.at <= kStateWindow)
        lastError = error->second.text;
    // The real distance to the baseline sample, which is shorter than the window soon after the
    // start.
    const std::string seconds = DurationSeconds(at - since);
    std::string reason = std::to_string(unsuccessful) + " attempts failed or timed out and " +
                         std::to_string(delivered) + " delivered in the last " + seconds + " s";
    if (!lastError.empty())
        reason += "; last error: " + lastError;
    // Stands before the test for "down" and does not wait for a full window, so a refused
    // certificate shows with its first failures. Without a recent error the text is empty and the
    // test is false.
    if (delivered == 0 && MentionsCertificate(lastError))
        return {"certificate refused", reason};
    // Samples are about a second apart, so the oldest one in the window is as a rule a little
    // younger than the window itself. The two seconds make up for that; without them a connection
    // could stay at "retrying" although it had failed throughout.
    if (delivered == 0 && at - since >= kStateWindow - std::chrono::seconds(2))
        return {"down", reason};
    return {"retrying", reason};
}

// Returns a piece of JSON that begins with a comma and goes behind the "items" member which
// statusJson has just written. The caller holds m_lock, which healthOf and the look-up of the last
// error need.
std::string StatusService::connectionExtras(const std::string& key, const ConnectionFigures& figures) const
{
    const Health health = healthOf(key, figures);
    auto textOrNull = [](const std::string& text) { return text.empty() ? OrderedJson() : OrderedJson(text); };
    // A limit of 0 becomes null, and the page then shows the depth alone instead of "depth /
    // limit".
    auto limitOrNull = [](uint64_t limit) { return limit ? OrderedJson(limit) : OrderedJson(); };
    const auto limits = m_limits.find(key);
    const ConnectionLimits known = limits == m_limits.end() ? ConnectionLimits() : limits->second;
    // The figures are those the caller has read and settled, so the state and the numbers beside
    // it come from the same reading.
    OrderedJson out = {{"state", health.state},
                       {"reason", textOrNull(health.reason)},
                       {"attempts", figures.attempts},
                       {"unsuccessful", figures.unsuccessful},
                       {"delivered", figures.delivered},
                       {"pending", figures.pending},
                       {"storeAndForward", figures.storeAndForward},
                       {"queue", figures.queue},
                       {"replies", figures.replies},
                       {"queueLimit", limitOrNull(known.queue)},
                       {"storeAndForwardLimit", limitOrNull(known.storeAndForward)},
                       {"lastError", nullptr}};
    // Shown whatever its age, unlike in healthOf; it takes the place of the null set above.
    const auto error = m_lastErrors.find(key);
    if (error != m_lastErrors.end())
        out["lastError"] = {{"text", error->second.text}, {"time", error->second.time}, {"level", error->second.level}};
    return ",\"health\":" + JsonText(out);
}

// {"interval": 1, "times": [unix seconds...], "connections": {"REST/C1":
//  {"delivered": [...], "unsuccessful": [...], "pending": [...],
//   "storeAndForward": [...], "queue": [...]}}}; a connection missing from
// a sample has null there.
std::string StatusService::historyJson() const
{
    // The caller holds m_lock. The keys are gathered over the whole history, so a connection that
    // came later or has gone still gets its series; the set makes them unique and sorts them.
    std::set<std::string> keys;
    for (const Snapshot& snapshot : m_history)
        for (const auto& entry : snapshot.connections)
            keys.insert(entry.first);
    std::string out = "{\"interval\":1,\"times\":[";
    // floor gives whole seconds, so neighbouring times may differ by 0 or 2 even though samples
    // are planned one second apart. The page's rates() leaves a gap where the difference is 0.
    for (size_t i = 0; i < m_history.size(); ++i)
        out += (i ? "," : "") + FigureNumber(std::floor(m_history[i].unixSeconds));
    out += "],\"connections\":{";
    bool firstKey = true;
    for (const std::string& key : keys) {
        out += (firstKey ? "" : ",") + JsonQuote(key) + ":{";
        firstKey = false;
        // Pairs of a member name in the document and a pointer to the matching figure, so one loop
        // writes the series. A further series needs just another row.
        const std::pair<const char*, uint64_t ConnectionFigures::*> series[] = {
            {"delivered", &ConnectionFigures::delivered},
            {"unsuccessful", &ConnectionFigures::unsuccessful},
            {"pending", &ConnectionFigures::pending},
            {"storeAndForward", &ConnectionFigures::storeAndForward},
            {"queue", &ConnectionFigures::queue}};
        bool firstSeries = true;
        for (const auto& one : series) {
            out += (firstSeries ? "\"" : ",\"") + std::string(one.first) + "\":[";
            firstSeries = false;
            // Each series gets as many entries as "times", with null for a gap, because the page
            // pairs the two by index.
            for (size_t i = 0; i < m_history.size(); ++i) {
                const auto found = m_history[i].connections.find(key);
                out += i ? "," : "";
                out += found == m_history[i].connections.end() ? "null" : std::to_string(found->second.*one.second);
            }
            out += ']';
        }
        out += '}';
    }
    out += "}}";
    return out;
}

// Tells as a document and as an HTTP status whether the connections deliver. Items are read and
// settled first and judged afterwards under one lock, so m_lock is not held while the plug-in is
// asked. One connection in another state, even "retrying", turns the answer into "failing" with
// 503. With no connection announced it is "ok" with 200. `status` must not be null.
std::string StatusService::healthJson(int* status) const
{
    std::vector<std::pair<ConnectionEntry, ConnectionFigures>> figures;
    for (const ConnectionEntry& connection : CollectConnections(m_registrations)) {
        figures.emplace_back(connection, ReadFigures(m_reader, connection));
        settle(KeyOf(connection), &figures.back().second);
    }
    MutexLocker lock(&m_lock);
    bool healthy = true;
    OrderedJson list = OrderedJson::array();
    for (const auto& entry : figures) {
        const Health health = healthOf(KeyOf(entry.first), entry.second);
        // The loop goes on after a bad state, so the list still names the connections behind it.
        healthy = healthy && health.state == "delivering";
        list.push_back({{"kind", entry.first.kindText},
                        {"name", entry.first.name},
                        {"state", health.state},
                        {"reason", health.reason.empty() ? OrderedJson() : OrderedJson(health.reason)}});
    }
    *status = healthy ? 200 : 503;
    return JsonText(OrderedJson{{"status", healthy ? "ok" : "failing"}, {"connections", std::move(list)}});
}

// Builds the document by appending text, so the order of the steps is the order of the members.
// The figures are read for all connections first and the items of each one later, so under load
// the two can differ by a few requests. m_lock is taken for short stretches and is not held while
// items are read or m_host is called.
std::string StatusService::statusJson() const
{
    const std::vector<ConnectionEntry> connections = CollectConnections(m_registrations);
    std::vector<ConnectionFigures> figures;
    for (const ConnectionEntry& connection : connections) {
        figures.push_back(ReadFigures(m_reader, connection));
        settle(KeyOf(connection), &figures.back());
    }
    std::string out = "{\"plugin\":{";
    // Both kinds are asked even when no connection uses them. The null node name stands for the
    // plug-in as a whole.
    out += "\"REST\":" + ItemsObject(m_reader, SystemItemLevel::Plugin, kKindRest, nullptr);
    out += ",\"NoSQL\":" + ItemsObject(m_reader, SystemItemLevel::Plugin, kKindNoSql, nullptr);
    out += "},\"connections\":[";
    for (size_t i = 0; i < connections.size(); ++i) {
        const ConnectionEntry& connection = connections[i];
        if (i > 0)
            out += ',';
        out += "{\"kind\":" + JsonQuote(connection.kindText);
        out += ",\"name\":" + JsonQuote(connection.name);
        out += ",\"items\":" +
               ItemsObject(m_reader, SystemItemLevel::Connection, connection.kind, connection.nodeName.c_str());
        {
            // Held for this one call: the actions below and the next connection read items again,
            // which must happen without the lock.
            MutexLocker lock(&m_lock);
            out += connectionExtras(KeyOf(connection), figures[i]);
        }
        out += ",\"actions\":[";
        for (size_t j = 0; j < connection.actions.size(); ++j) {
            const ConnectionEntry::Action& action = connection.actions[j];
            if (j > 0)
                out += ',';
            out += "{\"name\":" + JsonQuote(action.name);
            out += ",\"items\":" +
                   ItemsObject(m_reader, SystemItemLevel::Action, connection.kind, action.nodeName.c_str());
            out += '}';
        }
        out += "]}";
    }
    out += "],\"host\":";
    // The text goes in as it is, without quoting, so m_host has to return valid JSON; an empty
    // text becomes null.
    std::string host = m_host ? m_host() : std::string();
    out += host.empty() ? "null" : host;
    out += ",\"version\":" + (m_version.empty() ? std::string("null") : JsonQuote(m_version));
    // The start is worked out as the wall clock now less the steady time gone by, in steps of 100
    // ns, hence microseconds times 10. If the wall clock is corrected, the shown start moves with
    // it, while the uptime does not.
    out += ",\"started\":" + JsonQuote(FileTimeToIso(FileTimeNow() -
                                                      static_cast<OctFileTime>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                          std::chrono::steady_clock::now() - m_startedSteady).count() * 10)));
    out += ",\"uptimeSeconds\":" + DurationSeconds(std::chrono::steady_clock::now() - m_startedSteady);
    MutexLocker lock(&m_lock);
    // The empty key holds the last error that noteTrace could not tie to a connection.
    const auto hostError = m_lastErrors.find(std::string());
    out += ",\"lastError\":";
    if (hostError == m_lastErrors.end())
        out += "null";
    else
        out += "{\"text\":" + JsonQuote(hostError->second.text) + ",\"time\":" + JsonQuote(hostError->second.time) +
               ",\"level\":" + std::to_string(hostError->second.level) + "}";
    out += ",\"history\":" + historyJson();
    lock.unlock();
    out += '}';
    return out;
}

// Writes one family after the other: the items of the table, the info families, what the host
// derives, and the figures of the process. The outer loop runs over items and the inner ones over
// connections, because the text format wants the samples of a family together under its HELP and
// TYPE lines. Items are read while writing, without m_lock.
std::string StatusService::metricsText() const
{
    const std::vector<ConnectionEntry> connections = CollectConnections(m_registrations);
    std::string out;
    for (const SystemItem& item : SystemItems()) {
        if (item.type == OCT_VT_BSTR)
            continue; // in the info families below
        // An item named differently per kind is one family per kind.
        std::vector<std::pair<std::string, std::vector<uint32_t>>> families;
        if (item.noSqlName) {
            families.push_back({item.name, {kKindRest}});
            families.push_back({item.noSqlName, {kKindNoSql}});
        } else {
            families.push_back({item.name, {kKindRest, kKindNoSql}});
        }
        for (const auto& family : families) {
            const MetricForm form = MetricFormOf(item, family.first);
            const std::string& name = form.name;
            AppendFamily(&out, name, form.type, family.first);
            // Filters by kind, so a family that is named for one kind is not filled from
            // connections of the other.
            auto covers = [&](uint32_t kind) {
                return std::find(family.second.begin(), family.second.end(), kind) != family.second.end();
            };
            auto emit = [&](uint32_t kind, const char16_t* nodeName,
                            std::vector<std::pair<const char*, std::string>> labels) {
                const ItemValue value = ReadItem(m_reader, ItemId(item, kind), nodeName);
                std::string sample;
                std::string text;
                // Drops this one line; the other nodes of the family still get theirs.
                if (!SampleOf(item, value, &sample, &text))
                    return;
                AppendSample(&out, name, labels, sample);
            };
            // The level chooses the node name and the labels: kind alone, kind and connection, or
            // kind, connection and action. These labels tell the samples of one family apart, so
            // none of them can be left out.
            switch (item.level) {
            case SystemItemLevel::Plugin:
                for (const uint32_t kind : {kKindRest, kKindNoSql})
                    if (covers(kind))
                        emit(kind, nullptr, {{"kind", KindText(kind)}});
                break;
            case SystemItemLevel::Connection:
                for (const ConnectionEntry& connection : connections)
                    if (covers(connection.kind))
                        emit(connection.kind, connection.nodeName.c_str(),
                             {{"kind", connection.kindText}, {"connection", connection.name}});
                break;
            case SystemItemLevel::Action:
                for (const ConnectionEntry& connection : connections)
                    if (covers(connection.kind))
                        for (const ConnectionEntry::Action& action : connection.actions)
                            emit(connection.kind, action.nodeName.c_str(),
                                 {{"kind", connection.kindText},
                                  {"connection", connection.name},
                                  {"action", action.name}});
                break;
            }
        }
    }

    // The texts of connections and actions as labels of info families.
    auto text = [&](uint32_t restId, uint32_t noSqlId, uint32_t kind, const char16_t* node) {
        // The value's text is used and not its sample. An item that could not be read gives an
        // empty label, so the set of labels stays the same from one sample to the next.
        const ItemValue value = ReadItem(m_reader, kind == kKindRest ? restId : noSqlId, node);
        return value.kind == ItemValue::Kind::Array ? std::string() : value.text;
    };
    // Texts cannot be metric values, so they are carried as labels of a sample whose value is the
    // constant 1. The kind and connection labels match those of the other families, which lets a
    // query join them.
    AppendFamily(&out, "oct_connection_info", "gauge", "A connection: its kind, server address and authentication");
    for (const ConnectionEntry& connection : connections)
        AppendSample(&out, "oct_connection_info",
                     {{"connection", connection.name},
                      {"kind", connection.kindText},
                      {"address", text(32, 47, connection.kind, connection.nodeName.c_str())},
                      {"authentication", text(34, 49, connection.kind, connection.nodeName.c_str())}},
                     "1");
    // The id pairs below are REST and NoSQL as in SystemItems: 36 and 51, for instance, are the
    // request type.
    AppendFamily(&out, "oct_action_info", "gauge", "An action: its request type, trigger and payload format");
    for (const ConnectionEntry& connection : connections)
        for (const ConnectionEntry::Action& action : connection.actions)
            AppendSample(&out, "oct_action_info",
                         {{"connection", connection.name},
                          {"kind", connection.kindText},
                          {"action", action.name},
                          {"request_type", text(36, 51, connection.kind, action.nodeName.c_str())},
                          {"trigger_type", text(37, 52, connection.kind, action.nodeName.c_str())},
                          {"trigger_settings", text(38, 53, connection.kind, action.nodeName.c_str())},
                          {"payload_format", text(42, 57, connection.kind, action.nodeName.c_str())}},
                         "1");

    // What the host derives from the items.
    std::vector<ConnectionFigures> figures;
    // Settling matters for the counter below: a counter that falls is taken for a restart by
    // whoever computes rates from it, and one reading that is lower by 1 would show up as a burst.
    for (const ConnectionEntry& connection : connections) {
        figures.push_back(ReadFigures(m_reader, connection));
        settle(KeyOf(connection), &figures.back());
    }
    AppendFamily(&out, "oct_connection_delivered_requests_total", "counter",
                 "Attempts that delivered: sent - failed - timed out - replies awaited");
    // figures[i] belongs to connections[i], because both were filled in the same order.
    for (size_t i = 0; i < connections.size(); ++i)
        AppendSample(&out, "oct_connection_delivered_requests_total",
                     {{"kind", connections[i].kindText}, {"connection", connections[i].name}},
                     std::to_string(figures[i].delivered));
    AppendFamily(&out, "oct_connection_state", "gauge",
                 "1 for the state a connection is in: delivering, retrying, down, certificate refused");
    {
        MutexLocker lock(&m_lock);
        // healthOf needs m_lock, and the figures it gets were read before the lock was taken.
        for (size_t i = 0; i < connections.size(); ++i) {
            const Health health = healthOf(KeyOf(connections[i]), figures[i]);
            // Each state gets a sample, 1 for the current one and 0 for the others, so a query
            // sees a state end as well as begin. The texts must equal those healthOf returns; a
            // new state there needs an entry here, or none of the samples would be 1.
            for (const char* state : {"delivering", "retrying", "down", "certificate refused"})
                AppendSample(&out, "oct_connection_state",
                             {{"kind", connections[i].kindText}, {"connection", connections[i].name}, {"state", state}},
                             health.state == state ? "1" : "0");
        }
    }

    AppendFamily(&out, "oct_queue_limit", "gauge", "Requests a connection's queue holds (its request limit)");
    for (const ConnectionEntry& connection : connections) {
        const auto limits = m_limits.find(KeyOf(connection));
        // A connection without known limits, or with a limit of 0, gets no sample, so a missing
        // figure is not taken for a queue that holds nothing.
        if (limits != m_limits.end() && limits->second.queue)
            AppendSample(&out, "oct_queue_limit", {{"kind", connection.kindText}, {"connection", connection.name}},
                         std::to_string(limits->second.queue));
    }
    AppendFamily(&out, "oct_store_limit", "gauge",
                 "Requests a connection's store-and-forward files hold (its maximum stored requests)");
    for (const ConnectionEntry& connection : connections) {
        const auto limits = m_limits.find(KeyOf(connection));
        if (limits != m_limits.end() && limits->second.storeAndForward)
            AppendSample(&out, "oct_store_limit", {{"kind", connection.kindText}, {"connection", connection.name}},
                         std::to_string(limits->second.storeAndForward));
    }

    AppendFamily(&out, "oct_build_info", "gauge", "The host's version");
    // The version is carried as a label with the value 1; "unknown" keeps the label filled when no
    // version was set.
    AppendSample(&out, "oct_build_info", {{"version", m_version.empty() ? std::string("unknown") : m_version}}, "1");
    // The count of firings comes through an optional callback; without it the family is left out
    // altogether.
    if (m_firings) {
        AppendFamily(&out, "oct_host_trigger_firings_total", "counter", "Triggers the host fired into the plug-in");
        AppendSample(&out, "oct_host_trigger_firings_total", {}, std::to_string(m_firings()));
    }
    // Read anew for each answer. A group that could not be read is left out together with its HELP
    // and TYPE lines, and the others are still written.
    const ProcessFigures process = ReadProcessFigures();
    if (process.haveStat) {
        AppendFamily(&out, "process_cpu_seconds_total", "counter", "User and system CPU time spent in seconds");
        AppendSample(&out, "process_cpu_seconds_total", {}, FigureNumber(process.cpuSeconds));
        AppendFamily(&out, "process_start_time_seconds", "gauge", "Start time of the process since 1970 in seconds");
        AppendSample(&out, "process_start_time_seconds", {}, FigureNumber(process.startSeconds));
    }
    if (process.haveMemory) {
        AppendFamily(&out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes");
        AppendSample(&out, "process_resident_memory_bytes", {}, std::to_string(process.residentBytes));
    }
    if (process.haveFds) {
        AppendFamily(&out, "process_open_fds", "gauge", "Number of open file descriptors");
        AppendSample(&out, "process_open_fds", {}, std::to_string(process.openFds));
    }
    return out;
}

const std::string& StatusService::pageHtml()
{
    // Built on the first call and shared afterwards. The language synchronises the initialisation
    // of a local static, so several first requests may come at the same time.
    static const std::string page = PageText();
    return page;
}

// Answers by path. The path is judged before the method, so a POST to an unknown path gets 404 and
// one to /status gets 405. Documents are made anew for each request, and just the page text is
// kept between them.
HttpResponse StatusService::handle(const HttpRequest& request) const
{
    HttpResponse response;
    // Set before the early returns, so the error answers carry these headers too. Without no-store
    // a cache could hand out old figures.
    response.headers.emplace_back("Cache-Control", "no-store");
    response.headers.emplace_back("X-Content-Type-Options", "nosniff");
    const bool known =
        request.path == "/" || request.path == "/status" || request.path == "/metrics" || request.path == "/health";
    if (!known) {
        response.status = 404;
        response.body = "not found: " + request.path + "\n";
        return response;
    }
    if (request.method != "GET" && request.method != "HEAD") {
        response.status = 405;
        // A 405 answer has to name the methods that the path does accept.
        response.headers.emplace_back("Allow", "GET, HEAD");
        response.body = "method not allowed: " + request.method + "\n";
        return response;
    }
    // HEAD gets the same answer; the server leaves its body out.
    if (request.path == "/status") {
        response.contentType = "application/json";
        response.body = statusJson();
    } else if (request.path == "/health") {
        response.contentType = "application/json";
        // Here the state of the connections decides the HTTP status, so a monitor can go by the
        // code without reading the document.
        response.body = healthJson(&response.status);
    } else if (request.path == "/metrics") {
        response.contentType = "text/plain; version=0.0.4; charset=utf-8";
        response.body = metricsText();
    } else {
        // The policy below has to allow inline script and style, because the page carries both in
        // its own text, and connect-src 'self' for its fetch of "status".
        response.contentType = "text/html; charset=utf-8";
        // The page loads nothing but its own status document.
        response.headers.emplace_back("Content-Security-Policy",
                                      "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
                                      "connect-src 'self'; base-uri 'none'; form-action 'none'");
        response.body = pageHtml();
    }
    return response;
}

namespace {

// The page. Its structure, for whoever looks for things in it:
//   #updated        "updated HH:MM:SS" after each good refresh
//   #unavailable    "status unavailable", shown while fetching fails (the last figures stay)
//   #version, #uptime   the host's version and how long it runs
//   #overview       a card per connection: div.card#card-<kind>-<encoded name>
//                     [data-kind][data-connection][data-state] with span.badge (the state),
//                     table.figures (Delivered, Attempts, Failed or timed out, Pending,
//                     In memory, Store-and-forward (both "depth / limit" where the
//                     configuration gives the limit), Awaiting a reply, Last error) and
//                     svg.chart elements (data-series="delivered-rate", "failure-rate",
//                     "queue", "store-and-forward") drawn from the history
//   #plugin         a table per kind: table#plugin-REST / table#plugin-NoSQL [data-kind]
//   #connections    a section per connection:
//                   section.connection#connection-<kind>-<encodeURIComponent(name)>
//                     [data-kind][data-connection="<name>"]
//                   with table.connection-items and table.actions; each action row is
//                   tr#action-<kind>-<encoded connection>/<encoded action>
//                     [data-kind][data-connection][data-action="<name>"]
//   #host           the host's tasks: per task its values and triggers as tables
// Every value cell carries data-item="<item name>". Texts are set with
// textContent only.
std::string PageText()
{
    // The script's refresh() fetches the status document, gives up after 5 s and plans its next
    // run 1 s after the last one has ended, so two fetches do not overlap. render() builds the new
    // content in a fragment and swaps it in at the end, so a failure before that leaves the old
    // figures standing. card() finds its history under kind + '/' + name, the form KeyOf gives.
    // rates() turns counts 10, 14 at times 5, 7 into (14 - 10) / 2 = 2 per second. The text must
    // not hold the sequence that closes this raw string.
    return R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>octhost status</title>
<style>
body { font: 14px/1.4 system-ui, sans-serif; margin: 1.5em; color: #222; background: #fff; }
h1 { font-size: 1.4em; margin: 0 0 .2em; }
h2 { font-size: 1.15em; margin: 1.4em 0 .4em; }
h3 { font-size: 1em; margin: 1em 0 .3em; }
h4 { font-size: .95em; margin: .6em 0 .3em; font-weight: 600; }
table { border-collapse: collapse; margin: .3em 0; }
th, td { border: 1px solid #ccc; padding: .2em .6em; text-align: left; vertical-align: top; }
th { background: #f3f3f3; font-weight: 600; }
td.number { text-align: right; font-variant-numeric: tabular-nums; }
td.none { color: #999; }
td.error { color: #8a1c1c; max-width: 40em; overflow-wrap: anywhere; }
#state { color: #555; margin: 0 0 1em; }
#state span + span { margin-left: 1em; }
#unavailable { color: #fff; background: #b00020; padding: .1em .5em; }
#overview { display: flex; flex-wrap: wrap; gap: 1em; }
.card { border: 1px solid #ccc; border-radius: 6px; padding: .6em 1em; min-width: 22em; }
.card h3 { margin: 0 0 .4em; }
.badge { display: inline-block; border-radius: 1em; padding: 0 .7em; margin-left: .5em; color: #fff; font-size: .85em; font-weight: 600; vertical-align: middle; }
.badge[data-state="delivering"] { background: #1b7f3b; }
.badge[data-state="retrying"] { background: #b86e00; }
.badge[data-state="down"] { background: #b00020; }
.badge[data-state="certificate refused"] { background: #6a1b9a; }
.reason { color: #555; font-size: .9em; max-width: 40em; overflow-wrap: anywhere; }
.charts { display: grid; grid-template-columns: repeat(2, auto); gap: .4em 1em; margin-top: .5em; }
.charts figure { margin: 0; }
.charts figcaption { font-size: .8em; color: #555; }
svg.chart { background: #fafafa; border: 1px solid #e3e3e3; }
svg.chart polyline { fill: none; stroke-width: 1.5; }
svg.chart text { font-size: 10px; fill: #555; }
[hidden] { display: none !important; }
</style>
</head>
<body>
<h1>octhost status</h1>
<p id="state"><span id="version"></span><span id="uptime"></span><span id="updated">waiting for the first status</span><span id="unavailable" role="alert" hidden>status unavailable</span></p>
<main id="content"></main>
<noscript><p>The page needs JavaScript. The figures are at <a href="status">status</a>, <a href="health">health</a> and <a href="metrics">metrics</a>.</p></noscript>
<script>
(function () {
  'use strict';
  var SVG = 'http://www.w3.org/2000/svg';
  var content = document.getElementById('content');
  var updated = document.getElementById('updated');
  var unavailable = document.getElementById('unavailable');
  var versionText = document.getElementById('version');
  var uptimeText = document.getElementById('uptime');

  function element(tag, text, attributes) {
    var node = document.createElement(tag);
    if (text !== undefined && text !== null) node.textContent = String(text);
    if (attributes) {
      Object.keys(attributes).forEach(function (name) { node.setAttribute(name, attributes[name]); });
    }
    return node;
  }

  function svgElement(tag, attributes, text) {
    var node = document.createElementNS(SVG, tag);
    Object.keys(attributes).forEach(function (name) { node.setAttribute(name, String(attributes[name])); });
    if (text !== undefined) node.textContent = String(text);
    return node;
  }

  function valueCell(name, value) {
    var cell = element('td', null, { 'data-item': name });
    if (value === null || value === undefined) {
      cell.textContent = '\u2013';
      cell.className = 'none';
    } else if (typeof value === 'number') {
      cell.textContent = String(value);
      cell.className = 'number';
    } else if (typeof value === 'object') {
      cell.textContent = JSON.stringify(value);
    } else {
      cell.textContent = String(value);
    }
    return cell;
  }

  function isObject(value) {
    return value !== null && typeof value === 'object' && !Array.isArray(value);
  }

  function itemsTable(items, attributes) {
    var table = element('table', null, attributes);
    var body = element('tbody');
    if (isObject(items)) {
      Object.keys(items).forEach(function (name) {
        var row = element('tr');
        row.appendChild(element('th', name, { scope: 'row' }));
        row.appendChild(valueCell(name, items[name]));
        body.appendChild(row);
      });
    }
    table.appendChild(body);
    return table;
  }

  /* An array of objects as a table: a column per key, in first-seen order. */
  function rowsTable(rows, attributes, skip) {
    var columns = [];
    rows.forEach(function (row) {
      if (!isObject(row)) return;
      Object.keys(row).forEach(function (name) {
        if (columns.indexOf(name) < 0 && (!skip || skip.indexOf(name) < 0)) columns.push(name);
      });
    });
    var table = element('table', null, attributes);
    var head = element('thead');
    var headRow = element('tr');
    columns.forEach(function (name) { headRow.appendChild(element('th', name, { scope: 'col' })); });
    head.appendChild(headRow);
    table.appendChild(head);
    var body = element('tbody');
    rows.forEach(function (row) {
      var line = element('tr');
      columns.forEach(function (name) { line.appendChild(valueCell(name, isObject(row) ? row[name] : null)); });
      body.appendChild(line);
    });
    table.appendChild(body);
    return table;
  }

  function actionsTable(connection) {
    var actions = Array.isArray(connection.actions) ? connection.actions : [];
    if (actions.length === 0) return element('p', 'no actions registered', { 'class': 'none' });
    var columns = [];
    actions.forEach(function (action) {
      if (!isObject(action.items)) return;
      Object.keys(action.items).forEach(function (name) {
        if (columns.indexOf(name) < 0) columns.push(name);
      });
    });
    var table = element('table', null, { 'class': 'actions' });
    var head = element('thead');
    var headRow = element('tr');
    headRow.appendChild(element('th', 'Action', { scope: 'col' }));
    columns.forEach(function (name) { headRow.appendChild(element('th', name, { scope: 'col' })); });
    head.appendChild(headRow);
    table.appendChild(head);
    var body = element('tbody');
    actions.forEach(function (action) {
      var name = String(action.name);
      var row = element('tr', null, {
        id: 'action-' + connection.kind + '-' + encodeURIComponent(connection.name) + '/' + encodeURIComponent(name),
        'data-kind': connection.kind,
        'data-connection': connection.name,
        'data-action': name
      });
      row.appendChild(element('th', name, { scope: 'row' }));
      var items = isObject(action.items) ? action.items : {};
      columns.forEach(function (column) { row.appendChild(valueCell(column, items[column])); });
      body.appendChild(row);
    });
    table.appendChild(body);
    return table;
  }

  /* Per second from a counter's samples (null where a sample is missing or
     the counter went back). */
  function rates(times, counts) {
    var out = [];
    for (var i = 1; i < counts.length; ++i) {
      var seconds = times[i] - times[i - 1];
      if (counts[i] === null || counts[i - 1] === null || !(seconds > 0) || counts[i] < counts[i - 1]) out.push(null);
      else out.push((counts[i] - counts[i - 1]) / seconds);
    }
    return out;
  }

  function formatNumber(value) {
    if (value === null || value === undefined) return '\u2013';
    return Math.abs(value) >= 100 || value === Math.round(value) ? String(Math.round(value)) : value.toFixed(1);
  }

  /* A line chart of the values (oldest first) with its scale and latest value. */
  function chart(series, caption, values, colour) {
    var width = 260, height = 64, pad = 3;
    var figure = element('figure');
    var known = values.filter(function (v) { return v !== null && v !== undefined; });
    var top = known.length ? Math.max.apply(null, known) : 0;
    var scale = top > 0 ? top : 1;
    var svg = svgElement('svg', {
      'class': 'chart', 'data-series': series, width: width, height: height,
      viewBox: '0 0 ' + width + ' ' + height, role: 'img',
      'aria-label': caption + ', latest ' + formatNumber(known.length ? known[known.length - 1] : null)
    });
    var points = [];
    var step = values.length > 1 ? (width - 2 * pad) / (values.length - 1) : 0;
    values.forEach(function (v, i) {
      if (v === null || v === undefined) return;
      points.push((pad + i * step).toFixed(1) + ',' + (height - pad - (v / scale) * (height - 2 * pad - 10)).toFixed(1));
    });
    svg.appendChild(svgElement('line', { x1: pad, y1: height - pad, x2: width - pad, y2: height - pad, stroke: '#ccc' }));
    if (points.length === 1) points.push(points[0]);
    svg.appendChild(svgElement('polyline', { points: points.join(' '), stroke: colour }));
    svg.appendChild(svgElement('text', { x: pad + 2, y: 10 }, 'max ' + formatNumber(top)));
    svg.appendChild(svgElement('text', { x: width - pad - 2, y: 10, 'text-anchor': 'end' },
                               'now ' + formatNumber(known.length ? known[known.length - 1] : null)));
    figure.appendChild(svg);
    figure.appendChild(element('figcaption', caption));
    return figure;
  }

  function againstLimit(depth, limit) {
    return typeof limit === 'number' ? String(depth) + ' / ' + String(limit) : depth;
  }

  function figureRow(body, name, value, className) {
    var row = element('tr');
    row.appendChild(element('th', name, { scope: 'row' }));
    var cell = valueCell(name, value);
    if (className) cell.className = className;
    row.appendChild(cell);
    body.appendChild(row);
  }

  function card(connection, history) {
    var kind = String(connection.kind);
    var name = String(connection.name);
    var health = isObject(connection.health) ? connection.health : {};
    var state = String(health.state || 'unknown');
    var box = element('div', null, {
      id: 'card-' + kind + '-' + encodeURIComponent(name), 'class': 'card',
      'data-kind': kind, 'data-connection': name, 'data-state': state
    });
    var title = element('h3', kind + ' ' + name);
    title.appendChild(element('span', state, { 'class': 'badge', 'data-state': state }));
    box.appendChild(title);
    if (health.reason) box.appendChild(element('p', health.reason, { 'class': 'reason' }));
    var table = element('table', null, { 'class': 'figures' });
    var body = element('tbody');
    figureRow(body, 'Delivered', health.delivered);
    figureRow(body, 'Attempts', health.attempts);
    figureRow(body, 'Failed or timed out', health.unsuccessful);
    figureRow(body, 'Pending', health.pending);
    figureRow(body, 'In memory', againstLimit(health.queue, health.queueLimit), 'number');
    figureRow(body, 'Store-and-forward', againstLimit(health.storeAndForward, health.storeAndForwardLimit),
              'number');
    figureRow(body, 'Awaiting a reply', health.replies);
    var error = isObject(health.lastError) ? health.lastError : null;
    figureRow(body, 'Last error', error ? error.time + '  ' + error.text : null, error ? 'error' : 'none');
    table.appendChild(body);
    box.appendChild(table);

    var times = isObject(history) && Array.isArray(history.times) ? history.times : [];
    var own = isObject(history) && isObject(history.connections) ? history.connections[kind + '/' + name] : null;
    if (isObject(own) && times.length > 1) {
      var charts = element('div', null, { 'class': 'charts' });
      var minutes = Math.round((times[times.length - 1] - times[0]) / 60);
      var span = minutes >= 1 ? ' (last ' + minutes + ' min)' : ' (last ' + (times[times.length - 1] - times[0]) + ' s)';
      charts.appendChild(chart('delivered-rate', 'delivered per second' + span, rates(times, own.delivered || []), '#1b7f3b'));
      charts.appendChild(chart('failure-rate', 'failed or timed out per second' + span, rates(times, own.unsuccessful || []), '#b00020'));
      charts.appendChild(chart('queue', 'in memory' + span, own.queue || [], '#1f5fa8'));
      charts.appendChild(chart('store-and-forward', 'store-and-forward' + span, own.storeAndForward || [], '#6a1b9a'));
      box.appendChild(charts);
    }
    return box;
  }

  function duration(seconds) {
    seconds = Math.max(0, Math.floor(seconds));
    var d = Math.floor(seconds / 86400), h = Math.floor(seconds % 86400 / 3600), m = Math.floor(seconds % 3600 / 60);
    return (d ? d + 'd ' : '') + (d || h ? h + 'h ' : '') + m + 'm ' + (seconds % 60) + 's';
  }

  function render(data) {
    var parts = document.createDocumentFragment();
    var connections = Array.isArray(data.connections) ? data.connections : [];

    versionText.textContent = 'version ' + (data.version || 'unknown');
    uptimeText.textContent = typeof data.uptimeSeconds === 'number' ? 'up ' + duration(data.uptimeSeconds) : '';

    var overviewSection = element('section', null, { id: 'overview-section' });
    overviewSection.appendChild(element('h2', 'Delivery'));
    var overview = element('div', null, { id: 'overview' });
    if (connections.length === 0) overview.appendChild(element('p', 'no connections registered', { 'class': 'none' }));
    connections.forEach(function (connection) { overview.appendChild(card(connection, data.history)); });
    overviewSection.appendChild(overview);
    if (isObject(data.lastError)) {
      overviewSection.appendChild(element('p', 'Last error of the host: ' + data.lastError.time + '  ' + data.lastError.text,
                                          { id: 'host-error', 'class': 'reason' }));
    }
    parts.appendChild(overviewSection);

    var plugin = element('section', null, { id: 'plugin' });
    plugin.appendChild(element('h2', 'Plug-in'));
    var kinds = isObject(data.plugin) ? data.plugin : {};
    Object.keys(kinds).forEach(function (kind) {
      plugin.appendChild(element('h3', kind));
      plugin.appendChild(itemsTable(kinds[kind], { id: 'plugin-' + kind, 'data-kind': kind, 'class': 'plugin-items' }));
    });
    parts.appendChild(plugin);

    var list = element('section', null, { id: 'connections' });
    list.appendChild(element('h2', 'Connections'));
    if (connections.length === 0) list.appendChild(element('p', 'no connections registered', { 'class': 'none' }));
    connections.forEach(function (connection) {
      var kind = String(connection.kind);
      var name = String(connection.name);
      var section = element('section', null, {
        id: 'connection-' + kind + '-' + encodeURIComponent(name),
        'class': 'connection',
        'data-kind': kind,
        'data-connection': name
      });
      section.appendChild(element('h3', kind + ' connection ' + name));
      section.appendChild(itemsTable(connection.items, { 'class': 'connection-items' }));
      section.appendChild(element('h4', 'Actions'));
      section.appendChild(actionsTable({ kind: kind, name: name, actions: connection.actions }));
      list.appendChild(section);
    });
    parts.appendChild(list);

    if (isObject(data.host)) {
      var host = element('section', null, { id: 'host' });
      host.appendChild(element('h2', 'Host'));
      var summary = {};
      Object.keys(data.host).forEach(function (name) { if (name !== 'tasks') summary[name] = data.host[name]; });
      host.appendChild(itemsTable(summary, { 'class': 'host-items' }));
      var tasks = Array.isArray(data.host.tasks) ? data.host.tasks : [];
      tasks.forEach(function (task) {
        if (!isObject(task)) return;
        host.appendChild(element('h3', 'Task ' + task.handle + ': ' + task.file));
        host.appendChild(element('h4', 'Items and variables'));
        host.appendChild(rowsTable(Array.isArray(task.values) ? task.values : [], { 'class': 'task-values' }));
        host.appendChild(element('h4', 'Triggers'));
        host.appendChild(rowsTable(Array.isArray(task.triggers) ? task.triggers : [], { 'class': 'task-triggers' }));
      });
      parts.appendChild(host);
    }

    while (content.firstChild) content.removeChild(content.firstChild);
    content.appendChild(parts);
  }

  function twoDigits(number) {
    return (number < 10 ? '0' : '') + number;
  }

  function refresh() {
    var controller = typeof AbortController === 'function' ? new AbortController() : null;
    var timer = controller ? setTimeout(function () { controller.abort(); }, 5000) : 0;
    var options = { cache: 'no-store' };
    if (controller) options.signal = controller.signal;
    fetch('status', options)
      .then(function (response) {
        if (!response.ok) throw new Error('status answered ' + response.status);
        return response.json();
      })
      .then(function (data) {
        if (!isObject(data)) throw new Error('status is not an object');
        render(data);
        var now = new Date();
        updated.textContent = 'updated ' + twoDigits(now.getHours()) + ':' + twoDigits(now.getMinutes()) + ':' +
          twoDigits(now.getSeconds());
        unavailable.hidden = true;
      })
      .catch(function () {
        unavailable.hidden = false;
      })
      .then(function () {
        if (timer) clearTimeout(timer);
        setTimeout(refresh, 1000);
      });
  }

  refresh();
})();
</script>
</body>
</html>
)HTML";
}

} // namespace

} // namespace octhost
