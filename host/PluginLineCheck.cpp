/*
 * Checks a task's plug-in lines and lists the connections they configure. CheckPluginLines first
 * scans the raw text for lines the reader would skip, then feeds the task text and the trigger
 * texts to one ConfigClientParser while a trace callback gathers its traces. CheckText joins
 * faults and traces by text line, turns them into messages and remembers refused connections,
 * which is why the task text goes before the trigger texts. The callback gets no pointer to the
 * run, so it reaches it through s_collector, guarded by s_checkMutex. ConfiguredConnections splits
 * the text by itself and needs no check before it.
 */
#include "host/PluginLineCheck.h"

#include "actions/ConfigTriggerItem.h"
#include "config/ConfigClientParser.h"
#include "config/ConfigFieldNames.h"
#include "config/ConfigParser.h"
#include "frame/HostCallbacks.h"
#include "host/HostText.h"
#include "platform/Mutex.h"
#include "runtime/HGCmnObject.h"

#include <QString>

#include <algorithm>
#include <cstring>
#include <strings.h>
#include <map>
#include <set>

namespace octhost {

namespace {

// The host's own top-level keywords, which never reach the plug-in.
const char* const kHostKeywords[] = {"ITEM", "VARIABLE", "TRIGGER", "CERTIFICATES"};

std::vector<std::string> AllKeywords()
{
    std::vector<std::string> words = ConfigParser::KnownKeywords();
    words.insert(words.end(), std::begin(kHostKeywords), std::end(kHostKeywords));
    return words;
}

bool IsKnownKeyword(const std::string& word)
{
    // Just the word is put in upper case; the known keywords are compared as they stand.
    const std::string upper = Upper(word);
    for (const std::string& known : AllKeywords()) {
        if (known == upper)
            return true;
    }
    return false;
}

// One trace of the reader, with the line the reading loop was at.
struct Trace {
    uint32_t level;
    std::string text;
    int line;
};

// The run in progress.
struct Collector {
    const ConfigClientParser* parser = nullptr;
    std::vector<Trace> traces;
};
Mutex s_checkMutex;
Collector* s_collector OCT_GUARDED_BY(s_checkMutex) = nullptr;

void CollectTrace(uint32_t /*taskHandle*/, uint32_t level, const char16_t* text)
{
    // The trace callback only while a check runs, which holds s_checkMutex
    // and reads the lines on its own thread; the parser traces from there.
    s_checkMutex.assertHeld();
    Collector* collector = s_collector;
    if (!collector || !text || level > 1)
        return;
    collector->traces.push_back(
        Trace{level, QString::fromUtf16(text).toStdString(), collector->parser ? collector->parser->currentLine() : 0});
}

std::u16string Utf16(const std::string& text)
{
    const QString converted = QString::fromStdString(text);
    // The units are copied out before `converted` and its buffer go; the length is passed along,
    // so a zero character in the text does not end the copy.
    return std::u16string(reinterpret_cast<const char16_t*>(converted.utf16()), static_cast<size_t>(converted.size()));
}

std::string Where(const std::string& path, const std::vector<int>& lines, int textLine)
{
    const int fileLine =
        textLine >= 1 && static_cast<size_t>(textLine) <= lines.size() ? lines[static_cast<size_t>(textLine - 1)] : 0;
    return fileLine > 0 ? path + ":" + std::to_string(fileLine) + ": " : path + ": ";
}

std::string FaultText(const ConfigFault& fault)
{
    // Field 0 stands for a fault of the whole line. A missing field has no value to quote, so the
    // value is left out there.
    std::string text = fault.keyword;
    if (fault.field > 0) {
        text += " field " + std::to_string(fault.field);
        if (!fault.name.empty())
            text += " (" + fault.name + ")";
        text += ": ";
        const bool missing = fault.reason.compare(0, 10, "is missing") == 0;
        if (!missing && !fault.value.empty())
            text += "\"" + fault.value + "\" ";
    } else {
        text += " line ";
    }
    text += fault.reason;
    if (!fault.hint.empty())
        text += "; " + fault.hint;
    return text;
}

// The lines of a text, without their ends.
std::vector<std::string> TextLines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t begin = 0;
    while (begin < text.size()) {
        // A last line without an end is still taken: min turns npos into the size, and begin then
        // passes the end and stops the loop.
        const size_t end = std::min(text.find('\n', begin), text.size());
        lines.push_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
    return lines;
}

// The keyword and the first field of a line of a text (leading TABs
// skipped), as the reader cuts them.
void KeywordAndFirstField(const std::string& line, std::string* keyword, std::string* first)
{
    // A line of TABs alone gives start == size and so an empty keyword.
    const size_t start = std::min(line.find_first_not_of('\t'), line.size());
    const size_t tab = line.find('\t', start);
    *keyword = Upper(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    first->clear();
    if (tab != std::string::npos)
        *first = line.substr(tab + 1, line.find('\t', tab + 1) == std::string::npos
                                          ? std::string::npos
                                          : line.find('\t', tab + 1) - tab - 1);
}

// More faults than this on one line are mostly one missing or extra field
// that shifts the ones after it: the first is shown, the rest counted.
constexpr size_t kFaultsShownPerLine = 3;

// Reads one text with the check's reader and reports its faults against
// the file lines `lines`. `rejected` maps the task ids of connection lines
// that were not created to their file lines; the task text adds to it, the
// trigger texts consult it.
void CheckText(ConfigClientParser* parser, Collector* collector, const std::string& path, const std::string& text,
               const std::vector<int>& lines, ConfigTriggerItem* triggerItem, std::map<std::string, int>* rejected,
               PluginLineReport* report)
{
    std::vector<ConfigFault> faults;
    // The sink refers to the local `faults`, so it is taken off again right after Parse; the
    // parser outlives this call and reads the next text.
    parser->setCheckSink([&faults](const ConfigFault& fault) { faults.push_back(fault); });
    collector->traces.clear();
    const std::u16string wide = Utf16(text);
    parser->Parse(wide.c_str(), triggerItem);
    parser->setCheckSink(nullptr);
    const std::vector<std::string> textLines = TextLines(text);
    const auto fileLine = [&lines](int textLine) {
        return textLine >= 1 && static_cast<size_t>(textLine) <= lines.size() ? lines[size_t(textLine - 1)] : 0;
    };

    // The faults by line, in order; the first missing field of a line says
    // it all, the ones after it are missing because of it.
    std::map<int, std::vector<ConfigFault>> byLine;
    for (ConfigFault& fault : faults) {
        std::vector<ConfigFault>& lineFaults = byLine[fault.line];
        const bool missing = fault.reason.compare(0, 10, "is missing") == 0;
        // A fault of the whole line (field 0) hides later missing fields as well; faults of
        // another kind are still kept.
        const bool missingBefore = std::any_of(lineFaults.begin(), lineFaults.end(), [](const ConfigFault& f) {
            return f.reason.compare(0, 10, "is missing") == 0 || f.field == 0;
        });
        if (missing && missingBefore)
            continue;
        if (fault.reason.find("names no connection") != std::string::npos) {
            const auto found = rejected->find(fault.value);
            if (found != rejected->end()) {
                fault.reason = "names the connection of line " + std::to_string(found->second) +
                               ", which is not created because of the faults reported there";
                fault.hint.clear();
            }
        }
        lineFaults.push_back(std::move(fault));
    }
    for (const auto& [line, lineFaults] : byLine) {
        bool lineHasError = false;
        for (size_t i = 0; i < lineFaults.size() && i < kFaultsShownPerLine; ++i) {
            const ConfigFault& fault = lineFaults[i];
            std::string message = Where(path, lines, line) + FaultText(fault);
            // With 5 faults the third message ends in "(2 more faults ...", so the rest is counted
            // without an entry of its own.
            if (i + 1 == kFaultsShownPerLine && lineFaults.size() > kFaultsShownPerLine)
                message += " (" + std::to_string(lineFaults.size() - kFaultsShownPerLine) +
                           " more faults on this line: a missing or extra field shifts every field after it)";
            // The fault's wording picks the list: where the reader falls back to en-US, the line
            // is still usable and the fault is a warning.
            const bool warning = fault.reason.find("en-US is used") != std::string::npos;
            (warning ? report->warnings : report->errors).push_back(message);
            lineHasError = lineHasError || !warning;
        }
        // Refused connections are recorded from the task text alone, which is read without a
        // trigger item; emplace keeps the first line when a task id comes twice.
        if (lineHasError && !triggerItem && line >= 1 && static_cast<size_t>(line) <= textLines.size()) {
            std::string keyword, taskId;
            KeywordAndFirstField(textLines[size_t(line - 1)], &keyword, &taskId);
            if ((keyword == "REST" || keyword == "NOSQL") && !taskId.empty())
                rejected->emplace(taskId, fileLine(line));
        }
    }
    // What the reader traced as an error on a line that no fault explains.
    std::set<int> tracedLines;
    for (const Trace& trace : collector->traces) {
        // A line with a fault needs no trace beside it, and of several traces on one line the
        // first is kept.
        if (byLine.count(trace.line) != 0 || !tracedLines.insert(trace.line).second)
            continue;
        std::string message = Where(path, lines, trace.line) + trace.text;
        if (trace.text.find("outside of a trigger") != std::string::npos)
            message += "; indent it by one TAB below the TRIGGER line whose firing sends it";
        (trace.level == 0 ? report->errors : report->warnings).push_back(message);
    }
}

// The lines the reader passes over in silence.
void CheckKeywords(const std::string& path, const std::string& text, const std::vector<int>& lines,
                   PluginLineReport* report)
{
    size_t begin = 0;
    int number = 0;
    while (begin < text.size()) {
        const size_t end = std::min(text.find('\n', begin), text.size());
        std::string line = text.substr(begin, end - begin);
        begin = end + 1;
        ++number;
        // For a line of TABs alone the search gives npos, and erase then empties the line.
        line.erase(0, line.find_first_not_of('\t'));
        if (line.empty() || line[0] == '#')
            continue;
        const size_t tab = line.find('\t');
        const std::string keyword = line.substr(0, tab);
        const std::string where = Where(path, lines, number);
        if (tab == std::string::npos) {
            // "REST C1" with a space arrives here as one word without a TAB. Its first part is a
            // known keyword, so the line was meant to count, and this is an error and not a
            // warning.
            const std::string first = keyword.substr(0, keyword.find(' '));
            if (keyword.find(' ') != std::string::npos && IsKnownKeyword(first)) {
                report->errors.push_back(where + first +
                                         " line: fields are separated by TABs, not spaces; the plug-in would "
                                         "ignore the whole line");
                continue;
            }
            report->warnings.push_back(where + "\"" + keyword +
                                       "\" has no TAB and fields after it: the plug-in ignores the line");
            continue;
        }
        const std::u16string wide = Utf16(keyword);
        // Either test lets the line pass: ClassifyLine asks the reader, and IsKnownKeyword also
        // accepts the host's own keywords.
        if (ConfigParser::ClassifyLine(wide.c_str(), static_cast<int>(wide.size())) != ConfigLineType::Unsupported ||
            IsKnownKeyword(keyword))
            continue;
        std::string message = where + "unknown keyword \"" + keyword + "\": the plug-in ignores the line";
        const std::string nearest = NearestKeyword(keyword);
        if (!nearest.empty())
            message += "; did you mean " + nearest + "?";
        report->warnings.push_back(message);
    }
}

} // namespace

std::string NearestKeyword(const std::string& word)
{
    const std::string upper = Upper(word);
    std::string best;
    size_t bestDistance = std::string::npos;
    for (const std::string& known : AllKeywords()) {
        const size_t distance = EditDistance(upper, known);
        // Strictly less, so on equal distances the keyword listed first wins; the host's own words
        // come last.
        if (distance < bestDistance) {
            bestDistance = distance;
            best = known;
        }
    }
    return IsSlip(bestDistance, best.size()) ? best : std::string();
}

bool CheckPluginLines(const TaskConfiguration& task, PluginLineReport* report)
{
    // The report may already hold errors from another call, so success is judged by growth and not
    // by an empty list.
    const size_t errorsBefore = report->errors.size();
    CheckKeywords(task.path, task.pluginText, task.pluginLines, report);
    for (const TriggerDeclaration& trigger : task.triggers)
        CheckKeywords(task.path, trigger.configText, trigger.configLines, report);

    MutexLocker lock(&s_checkMutex);
    Collector collector;
    OctHostCallbacks callbacks;
    // Callbacks that are not set below must be null and not whatever the stack held.
    std::memset(&callbacks, 0, sizeof callbacks);
    callbacks.trace = &CollectTrace;
    HostCallbacks::install(&callbacks);
    s_collector = &collector;
    {
        HGCmnRef<ConfigClientParser> parser = HGCmnRef<ConfigClientParser>::adopt(new ConfigClientParser());
        collector.parser = parser.get();
        std::map<std::string, int> rejected;
        CheckText(parser.get(), &collector, task.path, task.pluginText, task.pluginLines, nullptr, &rejected, report);
        for (const TriggerDeclaration& trigger : task.triggers) {
            // The parser is kept from the task text on, because trigger lines refer to the
            // connections read there; the item that receives the actions is new for each trigger.
            HGCmnRef<ConfigTriggerItem> item = HGCmnRef<ConfigTriggerItem>::adopt(new ConfigTriggerItem());
            CheckText(parser.get(), &collector, task.path, trigger.configText, trigger.configLines, item.get(),
                      &rejected, report);
        }
        // Traces raised while the parser is being released must not ask it for its line.
        collector.parser = nullptr;
    }
    // Both pointers lead to locals of this call, so they are taken back before those end and while
    // the mutex is still held.
    s_collector = nullptr;
    HostCallbacks::clear();
    return report->errors.size() == errorsBefore;
}

namespace {

// A decimal field as a count; `fallback` when it is none.
uint64_t CountField(const std::string& text, uint64_t fallback)
{
    // Eighteen digits are at most 999999999999999999, which fits into uint64_t, so stoull cannot
    // overflow. A sign, a blank or a letter gives the fallback.
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos)
        return fallback;
    return std::stoull(text);
}

// The number (1-based) of `field` in the form of `keyword` whose variant is
// `variant`; 0 when there is none.
size_t FieldNumber(const char* keyword, const std::string& variant, const char* field)
{
    for (const ConfigFieldNames::LineFields& line : ConfigFieldNames::Lines()) {
        if (std::strcmp(line.keyword, keyword) != 0 || strcasecmp(variant.c_str(), line.variant) != 0)
            continue;
        // The list leaves out the keyword, so index i is field i + 1, the number that
        // ConfiguredConnections uses, where 0 is the keyword.
        for (size_t i = 0; i < line.fields.size(); ++i)
            if (std::strcmp(line.fields[i], field) == 0)
                return i + 1;
    }
    return 0;
}

} // namespace

std::vector<ConfiguredConnection> ConfiguredConnections(const TaskConfiguration& task)
{
    constexpr uint64_t kDefaultQueueLimit = 10000;
    uint64_t restQueue = kDefaultQueueLimit;
    uint64_t noSqlQueue = kDefaultQueueLimit;
    std::vector<ConfiguredConnection> connections;
    // Runs parallel to `connections`, so that the limits can be assigned after the last line has
    // been read.
    std::vector<bool> isRest;
    size_t begin = 0;
    const std::string& text = task.pluginText;
    while (begin < text.size()) {
        const size_t end = std::min(text.find('\n', begin), text.size());
        std::string line = text.substr(begin, end - begin);
        begin = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        line.erase(0, line.find_first_not_of('\t'));
        const std::vector<std::string> fields = SplitTabs(line);
        // A short line gives empty text for the fields it lacks instead of reading past the end.
        auto field = [&fields](size_t number) { return number < fields.size() ? fields[number] : std::string(); };
        const std::string& keyword = fields[0];
        // A later line of the same kind replaces the earlier limit, and an unreadable count gives
        // 10000.
        if (keyword == "REST_REQ_PROC" || keyword == "NOSQL_REQ_PROC") {
            (keyword == "REST_REQ_PROC" ? restQueue : noSqlQueue) = CountField(field(1), kDefaultQueueLimit);
            continue;
        }
        const bool rest = keyword == "REST";
        // (the reader takes its keywords in any letter case)
        if ((!rest && keyword != "NOSQL") || strcasecmp(field(3).c_str(), "Active") != 0)
            continue;
        // The form of the line: REST by its authentication, NOSQL by its
        // database kind and authentication.
        const std::string variant = rest ? field(6) : field(4) + ", " + field(7);
        const char* kind = rest ? "REST" : "NOSQL";
        ConfiguredConnection connection;
        connection.kindText = rest ? "REST" : "NoSQL";
        connection.name = field(2);
        const size_t storeField = FieldNumber(kind, variant, ConfigFieldNames::kStoreAndForward);
        const size_t maximumField = FieldNumber(kind, variant, ConfigFieldNames::kMaxStoredRequests);
        // If the form has no maximum field, maximumField is 0 and field(0) is the keyword, which
        // is no number, so the limit becomes 0.
        if (storeField != 0 && strcasecmp(field(storeField).c_str(), "Active") == 0)
            connection.storedLimit = CountField(field(maximumField), 0);
        connections.push_back(connection);
        isRest.push_back(rest);
    }
    // The request limit holds for every connection of its kind, wherever
    // its line stands.
    for (size_t i = 0; i < connections.size(); ++i)
        connections[i].queueLimit = isRest[i] ? restQueue : noSqlQueue;
    return connections;
}

} // namespace octhost
