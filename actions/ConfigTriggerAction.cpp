#include "actions/ConfigTriggerAction.h"

#include "config/ConfigFieldQueue.h"
#include "config/ConfigParser.h"
#include "runtime/HGCmnFormatCheck.h"
#include "platform/Utf16Equal.h"
#include "runtime/HGCmnTrace.h"

#include <array>
#include <cwctype>
#include <string>
#include <string_view>
#include <unordered_set>

namespace {

// Replaces every occurrence of `find` (letter case not counting) by `with`,
// left to right without rescanning replaced text; one pass over the text.
HGCmnString replaceNoCase(const HGCmnString& text, std::u16string_view find, std::u16string_view with)
{
    const std::u16string_view in(text.c_str());
    std::u16string out;
    out.reserve(in.size());
    size_t position = 0;
    while (position < in.size()) {
        // Every marker begins with '#': look only where one stands.
        const size_t hash = in.find(find.front(), position);
        if (hash == std::u16string_view::npos)
            break;
        out.append(in, position, hash - position);
        size_t i = 0;
        while (i < find.size() && hash + i < in.size() &&
               std::towlower(static_cast<wint_t>(in[hash + i])) == std::towlower(static_cast<wint_t>(find[i])))
            ++i;
        if (i == find.size()) {
            out.append(with);
            position = hash + find.size();
        } else {
            out.push_back(in[hash]);
            position = hash + 1;
        }
    }
    if (position == 0)
        return text;
    if (position < in.size())
        out.append(in, position, std::u16string_view::npos);
    return HGCmnString(out.c_str());
}

// Where `placeholder` (a start marker through an end marker) stands in
// `text` from `position` on, as ScanPlaceholders cuts the text: the next
// start marker and the first end marker after it. False when no complete
// placeholder is left.
bool nextPlaceholder(std::u16string_view text, size_t position, size_t* start, size_t* stop)
{
    static constexpr std::u16string_view kStart(ConfigTriggerAction::kStartMarker);
    static constexpr std::u16string_view kEnd(ConfigTriggerAction::kEndMarker);
    const size_t begin = text.find(kStart, position);
    if (begin == std::u16string_view::npos)
        return false;
    const size_t end = text.find(kEnd, begin);
    if (end == std::u16string_view::npos)
        return false;
    *start = begin;
    *stop = end + kEnd.size();
    return true;
}

// What stands in place of a placeholder when a text is rewritten, and
// whether the double quotes right around it go.
struct PlaceholderRewrite {
    std::u16string_view text;
    bool unquote;
};

// A copy of `text` in which every placeholder (as ScanPlaceholders cuts
// the text) is replaced by what `rewrite`(placeholder) gives. Quotes go
// when asked for, both are there, and the opening one was not already taken
// as the closing one of the placeholder before, as a left-to-right
// replacement of the quoted placeholder would take them; `unquoted` is told
// of each placeholder that lost them. One pass over the text.
template <class Rewrite, class Unquoted>
std::u16string rewritePlaceholders(std::u16string_view text, const Rewrite& rewrite, const Unquoted& unquoted)
{
    std::u16string out;
    out.reserve(text.size());
    size_t position = 0;
    size_t quoteFree = 0; // a quote before this index was taken as a closing one
    size_t start = 0;
    size_t stop = 0;
    while (nextPlaceholder(text, position, &start, &stop)) {
        out.append(text, position, start - position);
        const std::u16string_view placeholder = text.substr(start, stop - start);
        const PlaceholderRewrite replacement = rewrite(placeholder);
        position = stop;
        if (replacement.unquote && start > quoteFree && text[start - 1] == u'"' && stop < text.size() &&
            text[stop] == u'"') {
            out.pop_back(); // the opening quote, copied with the text before
            ++position;     // the closing quote
            quoteFree = position;
            unquoted(placeholder);
        }
        out.append(replacement.text);
    }
    out.append(text, position, std::u16string_view::npos);
    return out;
}

// Removes the double quotes around every occurrence of `placeholder` in
// the working text and, when given, the template; only when the working
// text holds it in quotes. 1 when quotes went.
int unquotePlaceholder(const HGCmnString& placeholder, HGCmnString* workingText, HGCmnString* templateText)
{
    const HGCmnString quoted = HGCmnString(u"\"") + placeholder + u"\"";
    if (workingText->find(quoted.c_str()) < 0)
        return 0;
    workingText->replace(quoted.c_str(), placeholder.c_str());
    if (templateText)
        templateText->replace(quoted.c_str(), placeholder.c_str());
    return 1;
}

} // namespace

ConfigTriggerAction::ConfigTriggerAction(const HGCmnString& taskId, uint32_t type, const HGCmnString& conditionText)
    : m_prepared(std::make_shared<const PreparedPlaceholders>()), m_conditionText(conditionText), m_taskId(taskId),
      m_type(type)
{
    HGCmnListOptions options;
    options.typeWord = HGCmnListType::kListOfStrings;
    m_placeholders.create(options);
}

PreparedPlaceholderList ConfigTriggerAction::PreparePlaceholders(const HGCmnList& placeholders)
{
    auto prepared = std::make_shared<PreparedPlaceholders>();
    prepared->reserve(static_cast<size_t>(placeholders.count()));
    for (HGCmnListPosition position = placeholders.startPosition(); position;) {
        const auto* text = static_cast<const HGCmnString*>(placeholders.next(position));
        if (!text || text->isEmpty())
            continue;
        prepared->push_back(PreparedPlaceholder{*text, ParsePlaceholder(*text)});
    }
    return prepared;
}

ConfigTriggerAction::~ConfigTriggerAction() = default;

int ConfigTriggerAction::ReplacePlaceholder(const HGCmnString& placeholder, const VARIANT& value,
                                            const HGCmnString& extraText, int32_t localeId, bool withFraction,
                                            int flag)
{
    (void)extraText;
    (void)flag;
    HGCmnString text;
    ConfigParser::FormatValueText(&text, value, localeId, withFraction);
    ReplaceInWorkingText(placeholder, std::move(text), false);
    return 1;
}

void ConfigTriggerAction::PendingReplacements::note(std::u16string_view placeholder, HGCmnString text, bool unquote)
{
    if (m_index.empty() && m_used < kComparedInTurn) {
        if (find(placeholder))
            return;
    } else {
        if (m_index.empty()) {
            for (size_t i = 0; i < m_used; ++i)
                m_index.emplace(m_entries[i].placeholder, i);
        }
        if (!m_index.emplace(std::u16string(placeholder), m_used).second)
            return;
    }
    if (m_used == m_entries.size())
        m_entries.emplace_back();
    Entry& entry = m_entries[m_used];
    entry.placeholder.assign(placeholder);
    entry.text = std::move(text);
    entry.unquote = unquote;
    ++m_used;
}

const ConfigTriggerAction::PendingReplacements::Entry*
ConfigTriggerAction::PendingReplacements::find(std::u16string_view placeholder) const
{
    if (m_index.empty()) {
        // Placeholders share their start ("#%-ItemValue%..."): compared as
        // bytes (a unit-by-unit compare was most of the cost here).
        for (size_t i = 0; i < m_used; ++i) {
            if (octshared::SameUnits(m_entries[i].placeholder, placeholder))
                return &m_entries[i];
        }
        return nullptr;
    }
    const auto found = m_index.find(std::u16string(placeholder));
    return found == m_index.end() ? nullptr : &m_entries[found->second];
}

void ConfigTriggerAction::PendingReplacements::clear()
{
    for (size_t i = 0; i < m_used; ++i)
        m_entries[i].text.clear();
    m_used = 0;
    m_index.clear();
}

void ConfigTriggerAction::ReplaceInWorkingText(const HGCmnString& placeholder, HGCmnString text, bool unquote)
{
    if (placeholder.isEmpty())
        return;
    if (m_batchDepth == 0) {
        if (unquote)
            unquotePlaceholder(placeholder, &m_workingText, &m_template);
        m_workingText.replace(placeholder.c_str(), text.c_str());
        return;
    }
    // The first text stays: replaced in place, the placeholder would be
    // gone for every later call.
    m_pending.note(placeholder.c_str(), std::move(text), unquote);
}

void ConfigTriggerAction::BeginReplacements()
{
    ++m_batchDepth;
}

void ConfigTriggerAction::EndReplacements()
{
    if (m_batchDepth > 0 && --m_batchDepth > 0)
        return;
    if (m_pending.empty())
        return;
    // Placeholders whose quotes went; the template loses them as well.
    std::unordered_set<std::u16string_view> unquoted;
    const std::u16string working = rewritePlaceholders(
        std::u16string_view(m_workingText.c_str()),
        [this](std::u16string_view placeholder) {
            const PendingReplacements::Entry* found = m_pending.find(placeholder);
            if (!found)
                return PlaceholderRewrite{placeholder, false};
            return PlaceholderRewrite{std::u16string_view(found->text.c_str()), found->unquote};
        },
        [this, &unquoted](std::u16string_view placeholder) {
            unquoted.insert(std::u16string_view(m_pending.find(placeholder)->placeholder));
        });
    if (!unquoted.empty()) {
        // So that later firings keep the change.
        m_template = rewritePlaceholders(
                         std::u16string_view(m_template.c_str()),
                         [&unquoted](std::u16string_view placeholder) {
                             return PlaceholderRewrite{placeholder, unquoted.count(placeholder) != 0};
                         },
                         [](std::u16string_view) {})
                         .c_str();
    }
    m_pending.clear();
    m_workingText = working.c_str();
}

HGCmnString ConfigTriggerAction::ReplaceSpecialCharacterPlaceholders(const HGCmnString& text)
{
    // One pass per kind, in this order, as each may meet what an earlier
    // one left.
    HGCmnString result = replaceNoCase(text, u"#%-CRLF-%#", u"\r\n");
    result = replaceNoCase(result, u"#%-CR-%#", u"\r");
    result = replaceNoCase(result, u"#%-LF-%#", u"\n");
    return replaceNoCase(result, u"#%-TAB-%#", u"\t");
}

void ConfigTriggerAction::PrepareTemplate(const HGCmnString& text)
{
    m_template = ReplaceSpecialCharacterPlaceholders(text);
    m_workingText = m_template;
    ScanPlaceholders();
}

int ConfigTriggerAction::ScanPlaceholders()
{
    if (m_valid != 1)
        return 0;
    m_placeholders.removeAll();
    const std::u16string_view text(m_workingText.c_str());
    std::unordered_set<std::u16string_view> listed;
    size_t position = 0;
    size_t start = 0;
    size_t stop = 0;
    while (nextPlaceholder(text, position, &start, &stop)) {
        position = stop;
        const std::u16string_view placeholder = text.substr(start, stop - start);
        if (listed.insert(placeholder).second)
            m_placeholders.add(std::u16string(placeholder).c_str());
    }
    m_prepared = PreparePlaceholders(m_placeholders);
    if (text.find(std::u16string_view(kStartMarker), position) != std::u16string_view::npos) {
        HGCMN_TRACE(0, HGCmnTrace::kGroupSystem, u"ConfigTriggerAction",
                    u"ConfigTriggerAction: There are no marked placeholder end character sets !");
        return 0;
    }
    return m_placeholders.isEmpty() ? 0 : 1;
}

// ---------------------------------------------------------------------------
// Placeholder parts and value renderings

namespace {

struct TypeName {
    const char16_t* name;
    PlaceholderCode code;
};

// Compared without regard to letter case.
constexpr TypeName kTypeNames[] = {
    {u"ItemValue", PlaceholderCode::Value},
    {u"DataValue", PlaceholderCode::Value},
    {u"ItemQuality", PlaceholderCode::Quality},
    {u"DataQuality", PlaceholderCode::Quality},
    {u"ItemQualityString", PlaceholderCode::QualityString},
    {u"DataQualityString", PlaceholderCode::QualityString},
    {u"ItemTimestamp", PlaceholderCode::Timestamp},
    {u"DataTimestamp", PlaceholderCode::Timestamp},
    {u"ItemTimestampMS", PlaceholderCode::TimestampMS},
    {u"DataTimestampMS", PlaceholderCode::TimestampMS},
    {u"ItemTimestampMSPart", PlaceholderCode::TimestampMSPart},
    {u"DataTimestampMSPart", PlaceholderCode::TimestampMSPart},
    {u"ItemTimestampOCT", PlaceholderCode::TimestampOCT},
    {u"DataTimestampOCT", PlaceholderCode::TimestampOCT},
    {u"ItemTimestampOCTMS", PlaceholderCode::TimestampOCTMS},
    {u"DataTimestampOCTMS", PlaceholderCode::TimestampOCTMS},
    {u"ItemTimestampOCTMSPart", PlaceholderCode::TimestampOCTMSPart},
    {u"DataTimestampOCTMSPart", PlaceholderCode::TimestampOCTMSPart},
    {u"ItemSubscriptionID", PlaceholderCode::SubscriptionId},
    {u"ItemItemID", PlaceholderCode::ItemId},
    {u"DataItemID", PlaceholderCode::ItemId},
    {u"TAB", PlaceholderCode::Tab},
    {u"VariableValue", PlaceholderCode::VariableValue},
    {u"VariableQuality", PlaceholderCode::VariableQuality},
    {u"VariableQualityString", PlaceholderCode::VariableQualityString},
    {u"VariableTimestamp", PlaceholderCode::VariableTimestamp},
    {u"VariableTimestampMS", PlaceholderCode::VariableTimestampMS},
    {u"CRLF", PlaceholderCode::CrLf},
    {u"CR", PlaceholderCode::Cr},
    {u"LF", PlaceholderCode::Lf},
};

constexpr size_t kTypeNameCount = sizeof kTypeNames / sizeof kTypeNames[0];

// PlaceholderType without its trace, for callers that only look. Names of
// another length are passed over without comparing (a letter and its other
// case are one unit each).
PlaceholderCode CodeOfTypeName(const HGCmnString& typeName)
{
    static const std::array<size_t, kTypeNameCount> kLengths = [] {
        std::array<size_t, kTypeNameCount> lengths{};
        for (size_t i = 0; i < kTypeNameCount; ++i)
            lengths[i] = std::char_traits<char16_t>::length(kTypeNames[i].name);
        return lengths;
    }();
    const size_t length = static_cast<size_t>(typeName.length());
    for (size_t i = 0; i < kTypeNameCount; ++i) {
        if (kLengths[i] == length && ConfigFieldQueue::EqualsNoCase(typeName.c_str(), kTypeNames[i].name))
            return kTypeNames[i].code;
    }
    return PlaceholderCode::Undefined;
}

struct QualityName {
    unsigned substatus; // quality AND 0xFC
    const char16_t* text;
};

constexpr QualityName kBadSubstatus[] = {
    {4, u" (config error)"},  {8, u" (not connected)"}, {12, u" (device failure)"},
    {16, u" (sensor failure)"}, {20, u" (last known)"},   {24, u" (comm failure)"},
    {28, u" (out of service)"}, {32, u" (waiting for initial data)"},
};

constexpr QualityName kUncertainSubstatus[] = {
    {68, u" (last usable)"}, {80, u" (sensor cal)"}, {84, u" (egu exceeded)"}, {88, u" (sub normal)"},
};

template <size_t N>
const char16_t* SubstatusText(const QualityName (&table)[N], unsigned substatus)
{
    for (const QualityName& entry : table) {
        if (entry.substatus == substatus)
            return entry.text;
    }
    return u"";
}

void QuoteText(HGCmnString* text)
{
    *text = HGCmnString(u"\"") + *text + u"\"";
}

// What a JSON array is rendered with.
struct JsonArrayForm {
    int32_t localeId;
    bool withFraction;         // for the elements of arrays that are not of variants
    const char16_t* separator; // ", " or "; "
    bool escape;               // string elements escaped
};

bool FormatJsonArray(HGCmnString* text, const VARIANT& value, const JsonArrayForm& form, int nesting);

// One element of an array, or what an element of an array of variants
// holds: texts escaped and quoted, dates quoted, arrays as JSON arrays, the
// rest as FormatValueText writes it.
void FormatJsonElement(HGCmnString* text, const VARIANT& element, bool withFraction, const JsonArrayForm& form,
                       int nesting)
{
    if (element.vt == VT_BSTR) {
        ConfigParser::FormatValueText(text, element, form.localeId, withFraction);
        if (form.escape)
            ConfigTriggerAction::EscapeJsonText(text, true);
        QuoteText(text);
    } else if (element.vt == VT_DATE) {
        ConfigParser::FormatValueText(text, element, form.localeId, withFraction);
        QuoteText(text);
    } else if ((element.vt & VT_ARRAY) == 0 || !FormatJsonArray(text, element, form, nesting + 1)) {
        // Scalars, and arrays that cannot be read: FormatValueText's text.
        ConfigParser::FormatValueText(text, element, form.localeId, withFraction);
    }
}

// "[" elements "]"; false (text untouched) when the array cannot be read or
// lies too deep.
bool FormatJsonArray(HGCmnString* text, const VARIANT& value, const JsonArrayForm& form, int nesting)
{
    if (nesting >= ConfigParser::kMaxArrayNesting)
        return false;
    // As in FormatValueText, elements of variants are written without
    // fraction.
    const bool elementFraction = (value.vt & ~VT_ARRAY) == VT_VARIANT ? false : form.withFraction;
    std::u16string out(u"[");
    HGCmnString elementText;
    bool first = true;
    const bool readable = ConfigParser::VisitArrayElements(value, nullptr, nullptr, [&](const VARIANT& element) {
        if (!first)
            out += form.separator;
        first = false;
        FormatJsonElement(&elementText, element, elementFraction, form, nesting);
        out += elementText.c_str();
    });
    if (!readable)
        return false;
    out += u']';
    *text = out.c_str();
    return true;
}

} // namespace

void ConfigTriggerAction::EscapeJsonText(HGCmnString* text, bool controls)
{
    const std::u16string_view in(text->c_str());
    size_t first = 0;
    while (first < in.size() && in[first] != u'\\' && in[first] != u'"' && !(controls && in[first] < 0x20))
        ++first;
    if (first == in.size())
        return;
    static constexpr char16_t kHex[] = u"0123456789abcdef";
    std::u16string out;
    out.reserve(in.size() + in.size() / 8 + 8);
    out.append(in, 0, first);
    for (size_t i = first; i < in.size(); ++i) {
        const char16_t unit = in[i];
        if (unit == u'\\' || unit == u'"') {
            out.push_back(u'\\');
            out.push_back(unit);
            continue;
        }
        if (!controls || unit >= 0x20) {
            out.push_back(unit);
            continue;
        }
        out.push_back(u'\\');
        switch (unit) {
        case u'\b': out.push_back(u'b'); break;
        case u'\f': out.push_back(u'f'); break;
        case u'\n': out.push_back(u'n'); break;
        case u'\r': out.push_back(u'r'); break;
        case u'\t': out.push_back(u't'); break;
        default:
            out.append(u"u00");
            out.push_back(kHex[(unit >> 4) & 0xF]);
            out.push_back(kHex[unit & 0xF]);
            break;
        }
    }
    *text = out.c_str();
}

PlaceholderCode ConfigTriggerAction::PlaceholderType(const HGCmnString& typeName)
{
    PlaceholderParts parts;
    parts.code = CodeOfTypeName(typeName);
    return PlaceholderType(parts);
}

PlaceholderCode ConfigTriggerAction::PlaceholderType(const PlaceholderParts& parts)
{
    if (parts.code == PlaceholderCode::Undefined)
        HGCMN_TRACE(0, HGCmnTrace::kGroupSystem, u"ConfigTriggerAction",
                    u"ConfigTriggerAction: Undefined placeholder type !");
    return parts.code;
}

PlaceholderParts ConfigTriggerAction::ParsePlaceholder(const HGCmnString& placeholder)
{
    HGCmnString rest = placeholder;
    rest.replace(kStartMarker, u"");
    rest.replace(kEndMarker, u"");

    // Up to three non-empty parts between the '%' characters.
    HGCmnString parts[3];
    int count = 0;
    int position = 0;
    const int length = rest.length();
    while (position < length && count < 3) {
        int cut = rest.find(u'%', position);
        if (cut < 0)
            cut = length;
        if (cut > position)
            parts[count++] = rest.mid(position, cut - position);
        position = cut + 1;
    }

    PlaceholderParts result;
    result.typeName = parts[0];
    result.sourceName = parts[1];
    result.code = CodeOfTypeName(result.typeName);
    switch (result.code) {
    case PlaceholderCode::Tab:
        result.extraText = result.sourceName.isEmpty() ? HGCmnString(u"\t") : result.sourceName;
        break;
    case PlaceholderCode::CrLf: result.extraText = u"\r\n"; break;
    case PlaceholderCode::Cr: result.extraText = u"\r"; break;
    case PlaceholderCode::Lf: result.extraText = u"\n"; break;
    default: result.extraText = parts[2]; break;
    }
    return result;
}

HGCmnString ConfigTriggerAction::QualityText(uint16_t quality)
{
    const unsigned substatus = quality & 0xFCu;
    HGCmnString text;
    switch (quality & 0xC0u) {
    case 0x00u:
        text = HGCmnString(u"BAD") + SubstatusText(kBadSubstatus, substatus);
        break;
    case 0x40u:
        text = HGCmnString(u"UNCERTAIN") + SubstatusText(kUncertainSubstatus, substatus);
        break;
    case 0xC0u:
        text = substatus == 216u ? u"GOOD (local override)" : u"GOOD";
        break;
    default: // 0x80
        HGCMN_STRING_FORMAT(text, u" QUALITY 0x%4.4X", unsigned(quality));
        break;
    }
    return text;
}

void ConfigTriggerAction::FormatJsonValueText(HGCmnString* text, const VARIANT& value, int32_t localeId,
                                              bool withFraction, bool semicolon, bool quoteArray, bool escape)
{
    if (!text)
        return;
    if (value.vt == VT_BSTR) {
        ConfigParser::FormatValueText(text, value, localeId, withFraction); // a null BSTR gives ""
        if (escape)
            ConfigTriggerAction::EscapeJsonText(text, true);
        return;
    }
    const JsonArrayForm form{localeId, withFraction, semicolon ? u"; " : u", ", escape};
    if ((value.vt & VT_ARRAY) == 0 || !FormatJsonArray(text, value, form, 0)) {
        ConfigParser::FormatValueText(text, value, localeId, withFraction);
        return;
    }
    if (quoteArray && escape) {
        // The array becomes the content of one JSON string. Its text is
        // escaped as a whole, backslashes included, so that the escaped
        // string elements inside it survive a reader's unescaping.
        EscapeJsonText(text, true);
        QuoteText(text);
    }
}

int ConfigTriggerAction::UnquoteNumericPlaceholder(const VARIANT& value, const HGCmnString& placeholder,
                                                   HGCmnString* workingText, HGCmnString* templateText)
{
    if (!LosesQuotes(value) || !workingText || placeholder.isEmpty())
        return 0;
    return unquotePlaceholder(placeholder, workingText, templateText);
}

bool ConfigTriggerAction::LosesQuotes(const VARIANT& value)
{
    return value.vt != VT_BSTR && value.vt != VT_DATE && value.vt != VT_EMPTY;
}
