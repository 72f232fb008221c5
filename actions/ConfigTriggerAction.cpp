#include "actions/ConfigTriggerAction.h"

#include "config/ConfigFieldQueue.h"
#include "config/ConfigParser.h"
#include "runtime/HGCmnTrace.h"

#include <cwctype>
#include <string>

namespace {

// Replaces every occurrence of `find` (letter case not counting) by `with`.
HGCmnString replaceNoCase(const HGCmnString& text, const char16_t* find, const char16_t* with)
{
    int findLength = 0;
    while (find[findLength])
        ++findLength;
    const char16_t* p = text.c_str();
    HGCmnString result;
    while (*p) {
        int i = 0;
        while (i < findLength && p[i] &&
               std::towlower(static_cast<wint_t>(p[i])) == std::towlower(static_cast<wint_t>(find[i])))
            ++i;
        if (i == findLength) {
            result.append(with);
            p += findLength;
        } else {
            result.append(*p);
            ++p;
        }
    }
    return result;
}

} // namespace

ConfigTriggerAction::ConfigTriggerAction(const HGCmnString& taskId, uint32_t type, const HGCmnString& conditionText)
    : m_conditionText(conditionText), m_taskId(taskId), m_type(type)
{
    HGCmnListOptions options;
    options.typeWord = HGCmnListType::kListOfStrings;
    m_placeholders.create(options);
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
    m_workingText.replace(placeholder.c_str(), text.c_str());
    return 1;
}

HGCmnString ConfigTriggerAction::ReplaceSpecialCharacterPlaceholders(const HGCmnString& text)
{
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
    int position = 0;
    for (;;) {
        const int start = m_workingText.find(kStartMarker, position);
        if (start < 0)
            break;
        const int end = m_workingText.find(kEndMarker, start);
        if (end < 0) {
            HGCMN_TRACE(0, HGCmnTrace::kGroupSystem, u"ConfigTriggerAction",
                        u"ConfigTriggerAction: There are no marked placeholder end character sets !");
            return 0;
        }
        const int stop = end + 3;
        position = stop;
        HGCmnString placeholder = m_workingText.mid(start, stop - start);
        if (!m_placeholders.findElement(placeholder.c_str()))
            m_placeholders.add(placeholder.c_str());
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

// PlaceholderType without its trace, for callers that only look.
PlaceholderCode CodeOfTypeName(const HGCmnString& typeName)
{
    for (const TypeName& entry : kTypeNames) {
        if (ConfigFieldQueue::EqualsNoCase(typeName.c_str(), entry.name))
            return entry.code;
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

// A text as the content of a JSON string: a backslash before every
// backslash, then before every double quote.
void EscapeJsonText(HGCmnString* text)
{
    text->replace(u"\\", u"\\\\");
    text->replace(u"\"", u"\\\"");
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
            EscapeJsonText(text);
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

PlaceholderCode ConfigTriggerAction::PlaceholderType(const HGCmnString& typeName)
{
    const PlaceholderCode code = CodeOfTypeName(typeName);
    if (code == PlaceholderCode::Undefined)
        HGCMN_TRACE(0, HGCmnTrace::kGroupSystem, u"ConfigTriggerAction",
                    u"ConfigTriggerAction: Undefined placeholder type !");
    return code;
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
    switch (CodeOfTypeName(result.typeName)) {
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
        text.format(u" QUALITY 0x%4.4X", unsigned(quality));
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
            EscapeJsonText(text);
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
        EscapeJsonText(text);
        QuoteText(text);
    }
}

int ConfigTriggerAction::UnquoteNumericPlaceholder(const VARIANT& value, const HGCmnString& placeholder,
                                                   HGCmnString* workingText, HGCmnString* templateText)
{
    if (value.vt == VT_BSTR || value.vt == VT_DATE || value.vt == VT_EMPTY)
        return 0;
    if (!workingText || placeholder.isEmpty())
        return 0;
    const HGCmnString quoted = HGCmnString(u"\"") + placeholder + u"\"";
    if (workingText->find(quoted.c_str()) < 0)
        return 0;
    workingText->replace(quoted.c_str(), placeholder.c_str());
    if (templateText)
        templateText->replace(quoted.c_str(), placeholder.c_str());
    return 1;
}
