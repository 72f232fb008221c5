#include "actions/ConfigTriggerAction.h"

#include "config/ConfigParser.h"
#include "runtime/HGCmnTrace.h"

#include <cwctype>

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
