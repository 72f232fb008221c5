#include "host/PluginLineCheck.h"

#include "actions/ConfigTriggerItem.h"
#include "config/ConfigClientParser.h"
#include "config/ConfigParser.h"
#include "frame/HostCallbacks.h"
#include "runtime/HGCmnObject.h"

#include <QString>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

namespace octhost {

namespace {

// The host's own top-level keywords, which never reach the plug-in.
const char* const kHostKeywords[] = {"ITEM", "VARIABLE", "TRIGGER", "CERTIFICATES"};

std::string Upper(std::string text)
{
    for (char& c : text)
        c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    return text;
}

size_t EditDistance(const std::string& a, const std::string& b)
{
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

std::vector<std::string> AllKeywords()
{
    std::vector<std::string> words = ConfigParser::KnownKeywords();
    words.insert(words.end(), std::begin(kHostKeywords), std::end(kHostKeywords));
    return words;
}

bool IsKnownKeyword(const std::string& word)
{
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

// The run in progress; guarded by s_checkMutex.
struct Collector {
    const ConfigClientParser* parser = nullptr;
    std::vector<Trace> traces;
};
std::mutex s_checkMutex;
Collector* s_collector = nullptr;

void CollectTrace(uint32_t /*taskHandle*/, uint32_t level, const char16_t* text)
{
    Collector* collector = s_collector;
    if (!collector || !text || level > 1)
        return;
    collector->traces.push_back(
        Trace{level, QString::fromUtf16(text).toStdString(), collector->parser ? collector->parser->currentLine() : 0});
}

std::u16string Utf16(const std::string& text)
{
    const QString converted = QString::fromStdString(text);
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

// Reads one text with the check's reader and reports its faults against
// the file lines `lines`.
void CheckText(ConfigClientParser* parser, Collector* collector, const std::string& path, const std::string& text,
               const std::vector<int>& lines, ConfigTriggerItem* triggerItem, PluginLineReport* report)
{
    std::vector<ConfigFault> faults;
    parser->setCheckSink([&faults](const ConfigFault& fault) { faults.push_back(fault); });
    collector->traces.clear();
    const std::u16string wide = Utf16(text);
    parser->Parse(wide.c_str(), triggerItem);
    parser->setCheckSink(nullptr);

    // The first missing field of a line says it all; the ones after it are
    // missing because of it.
    std::set<int> linesWithFault;
    std::set<int> linesWithMissing;
    for (const ConfigFault& fault : faults) {
        const bool missing = fault.reason.compare(0, 10, "is missing") == 0;
        if (missing && !linesWithMissing.insert(fault.line).second)
            continue;
        // A short line: its own message covers the fields it lacks.
        if (missing && linesWithFault.count(fault.line) != 0)
            continue;
        linesWithFault.insert(fault.line);
        if (fault.reason.find("en-US is used") != std::string::npos)
            report->warnings.push_back(Where(path, lines, fault.line) + FaultText(fault));
        else
            report->errors.push_back(Where(path, lines, fault.line) + FaultText(fault));
    }
    // What the reader traced as an error on a line that no fault explains.
    std::set<int> tracedLines;
    for (const Trace& trace : collector->traces) {
        if (linesWithFault.count(trace.line) != 0 || !tracedLines.insert(trace.line).second)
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
        line.erase(0, line.find_first_not_of('\t'));
        if (line.empty() || line[0] == '#')
            continue;
        const size_t tab = line.find('\t');
        const std::string keyword = line.substr(0, tab);
        const std::string where = Where(path, lines, number);
        if (tab == std::string::npos) {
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
        if (distance < bestDistance) {
            bestDistance = distance;
            best = known;
        }
    }
    // A slip is a letter or two, and less than a third of the word.
    const size_t limit = std::min<size_t>(2, std::max<size_t>(1, best.size() / 3));
    return bestDistance > 0 && bestDistance <= limit ? best : std::string();
}

bool CheckPluginLines(const TaskConfiguration& task, PluginLineReport* report)
{
    const size_t errorsBefore = report->errors.size();
    CheckKeywords(task.path, task.pluginText, task.pluginLines, report);
    for (const TriggerDeclaration& trigger : task.triggers)
        CheckKeywords(task.path, trigger.configText, trigger.configLines, report);

    std::lock_guard<std::mutex> lock(s_checkMutex);
    Collector collector;
    OctHostCallbacks callbacks;
    std::memset(&callbacks, 0, sizeof callbacks);
    callbacks.trace = &CollectTrace;
    HostCallbacks::install(&callbacks);
    s_collector = &collector;
    {
        HGCmnRef<ConfigClientParser> parser = HGCmnRef<ConfigClientParser>::adopt(new ConfigClientParser());
        collector.parser = parser.get();
        CheckText(parser.get(), &collector, task.path, task.pluginText, task.pluginLines, nullptr, report);
        for (const TriggerDeclaration& trigger : task.triggers) {
            HGCmnRef<ConfigTriggerItem> item = HGCmnRef<ConfigTriggerItem>::adopt(new ConfigTriggerItem());
            CheckText(parser.get(), &collector, task.path, trigger.configText, trigger.configLines, item.get(),
                      report);
        }
        collector.parser = nullptr;
    }
    s_collector = nullptr;
    HostCallbacks::clear();
    return report->errors.size() == errorsBefore;
}

} // namespace octhost
