// ConfigTriggerAction: the payload side of an action: the template as
// configured, the working text that values are filled into, and the
// placeholders found in it.
//
// A placeholder is the text from the start marker "#%-" through the next end
// marker "-%#", e.g. #%-ItemValue%Line1.Speed-%#: a type name, a source
// name and an extra text, separated by '%'. The same placeholder text
// occurring several times is one placeholder.
//
// Reference counted (actions are shared by their trigger item and their
// connection). Configured while a request line is read and executed on host
// threads, both under apiLock.
#pragma once

#include "runtime/HGCmnList.h"
#include "runtime/HGCmnObject.h"
#include "runtime/HGCmnString.h"

#include <cstdint>

class ConfigTriggerItem;

class ConfigTriggerAction : public HGCmnObject {
public:
    static constexpr const char16_t* kStartMarker = u"#%-";
    static constexpr const char16_t* kEndMarker = u"-%#";

    // Replaces the placeholders that consist of CRLF, CR, LF or TAB alone
    // (type names without regard to letter case) by those characters.
    static HGCmnString ReplaceSpecialCharacterPlaceholders(const HGCmnString& text);

    // Stores a payload template: the special-character placeholders
    // replaced, kept as template and working text; then ScanPlaceholders.
    void PrepareTemplate(const HGCmnString& text);
    // Collects the distinct placeholders of the working text. Only for a
    // valid action; 1 when at least one was found. A start marker without an
    // end marker stops the scan with a trace (0); the placeholders before it
    // stay in the list.
    int ScanPlaceholders();

    const HGCmnList& placeholders() const { return m_placeholders; }
    const HGCmnString& conditionText() const { return m_conditionText; }
    const HGCmnString& taskId() const { return m_taskId; }
    const HGCmnString& workingText() const { return m_workingText; }
    const HGCmnString& templateText() const { return m_template; }
    ConfigTriggerItem* triggerItem() const { return m_triggerItem; }
    // Set by ConfigTriggerItem::AddAction; the item is not owned.
    void setTriggerItem(ConfigTriggerItem* item) { m_triggerItem = item; }
    bool isValid() const { return m_valid == 1; }
    // 0x20 REST, 0x40 NoSQL: the kind of the action's connection.
    uint32_t type() const { return m_type; }

protected:
    ConfigTriggerAction(const HGCmnString& taskId, uint32_t type, const HGCmnString& conditionText);
    ~ConfigTriggerAction() override;

    void setValid(int valid) { m_valid = valid; }

    HGCmnList m_placeholders;        // owned; type 0x4013
    HGCmnString m_conditionText;
    HGCmnString m_taskId;
    HGCmnString m_workingText;
    HGCmnString m_template;
    ConfigTriggerItem* m_triggerItem = nullptr; // not owned
    int32_t m_valid = 0;
    int32_t m_conditionResult = 0;
    uint32_t m_type;
};
