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

#include "platform/OleAuto.h"
#include "runtime/HGCmnList.h"
#include "runtime/HGCmnObject.h"
#include "runtime/HGCmnString.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class ConfigTriggerItem;

// The renderings a placeholder's type name selects (PlaceholderType).
enum class PlaceholderCode : int {
    Value = 0,               // ItemValue, DataValue
    Quality = 1,             // ItemQuality, DataQuality
    QualityString = 2,       // ItemQualityString, DataQualityString
    Timestamp = 3,           // ItemTimestamp, DataTimestamp
    TimestampMS = 4,         // ItemTimestampMS, DataTimestampMS
    TimestampMSPart = 5,     // ItemTimestampMSPart, DataTimestampMSPart
    TimestampOCT = 6,        // ItemTimestampOCT, DataTimestampOCT
    TimestampOCTMS = 7,      // ItemTimestampOCTMS, DataTimestampOCTMS
    TimestampOCTMSPart = 8,  // ItemTimestampOCTMSPart, DataTimestampOCTMSPart
    SubscriptionId = 9,      // ItemSubscriptionID
    ItemId = 10,             // ItemItemID, DataItemID
    Tab = 11,                // TAB
    VariableValue = 12,
    VariableQuality = 13,
    VariableQualityString = 14,
    VariableTimestamp = 15,
    VariableTimestampMS = 16,
    CrLf = 17,
    Cr = 18,
    Lf = 19,
    Undefined = 20
};

// The three parts of a placeholder and the text a special-character
// placeholder stands for.
struct PlaceholderParts {
    HGCmnString typeName;
    HGCmnString sourceName;
    // The third part; for TAB the source name when it is not empty, else a
    // TAB; for CRLF, CR and LF those characters.
    HGCmnString extraText;
    // The code of the type name, found once when the placeholder is split.
    PlaceholderCode code = PlaceholderCode::Undefined;
};

// A placeholder of a text, split once when the text is scanned, so that a
// firing does not split it again.
struct PreparedPlaceholder {
    HGCmnString text; // the placeholder as it stands in the text
    PlaceholderParts parts;
};
// The placeholders of one scan, in list order. Never changed once built: a
// walk over them holds its own reference while a new scan replaces them.
using PreparedPlaceholders = std::vector<PreparedPlaceholder>;
using PreparedPlaceholderList = std::shared_ptr<const PreparedPlaceholders>;

class ConfigTriggerAction : public HGCmnObject {
public:
    static constexpr const char16_t* kStartMarker = u"#%-";
    static constexpr const char16_t* kEndMarker = u"-%#";

    // ReplacePlaceholder's flag: what the value stands for.
    static constexpr int kFlagOther = 0;  // qualities, timestamps, item ids
    static constexpr int kFlagValue = 1;  // the item's or variable's value
    // The characters of a TAB, CRLF, CR or LF placeholder: part of the
    // template's layout, written as they are.
    static constexpr int kFlagLayout = 2;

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

    // The code of a type name (letter case not counting); Undefined, with a
    // trace (0), for an unknown name.
    static PlaceholderCode PlaceholderType(const HGCmnString& typeName);
    // The code of split parts, with PlaceholderType's trace for Undefined.
    static PlaceholderCode PlaceholderType(const PlaceholderParts& parts);
    // Splits a placeholder: the markers removed, the rest cut at '%' with
    // empty parts skipped; parts after the third are ignored.
    static PlaceholderParts ParsePlaceholder(const HGCmnString& placeholder);
    // The text of an OPC quality: class, then the substatus text.
    static HGCmnString QualityText(uint16_t quality);
    // A value rendered for a JSON payload: strings (escaped with `escape`),
    // one-dimensional arrays as JSON arrays (elements separated by ", ", or
    // "; " with `semicolon`; with `quoteArray` and `escape` the array
    // becomes one JSON string), everything else as FormatValueText.
    // Texts are escaped as EscapeJsonText does with `controls`.
    static void FormatJsonValueText(HGCmnString* text, const VARIANT& value, int32_t localeId, bool withFraction,
                                    bool semicolon, bool quoteArray, bool escape);
    // A text as the content of a JSON string: a backslash before every
    // backslash and every double quote; with `controls`, the characters
    // U+0000 to U+001F written as JSON writes them (\b \f \n \r \t, the
    // others as \u0001 and the like, lower-case hex). One pass; a text with
    // nothing to escape stays as it is.
    static void EscapeJsonText(HGCmnString* text, bool controls);
    // For a value that is neither a string, a date nor empty: removes the
    // double quotes around every occurrence of the placeholder in the
    // working text and in the template. 1 when quotes were removed.
    static int UnquoteNumericPlaceholder(const VARIANT& value, const HGCmnString& placeholder,
                                         HGCmnString* workingText, HGCmnString* templateText);
    // Whether a placeholder in quotes loses them for this value: neither a
    // string, a date nor empty.
    static bool LosesQuotes(const VARIANT& value);

    const HGCmnList& placeholders() const { return m_placeholders; }
    // The same placeholders, split; rebuilt with them by ScanPlaceholders.
    const PreparedPlaceholderList& preparedPlaceholders() const { return m_prepared; }
    // The placeholders of a string list (type 0x4013), split; empty
    // entries are left out.
    static PreparedPlaceholderList PreparePlaceholders(const HGCmnList& placeholders);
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

    // Replaces every occurrence of `placeholder` in the working text by the
    // text of `value` (FormatValueText in `localeId`). `flag` is 1 for value
    // placeholders. Returns 1.
    virtual int ReplacePlaceholder(const HGCmnString& placeholder, const VARIANT& value, const HGCmnString& extraText,
                                   int32_t localeId, bool withFraction, int flag);

protected:
    ConfigTriggerAction(const HGCmnString& taskId, uint32_t type, const HGCmnString& conditionText);
    ~ConfigTriggerAction() override;

    void setValid(int valid) { m_valid = valid; }

    // Replaces every occurrence of `placeholder` in the working text by
    // `text`; with `unquote`, double quotes right around an occurrence go
    // as well, in the working text and in the template (so numbers stay
    // numbers in later firings). Between BeginReplacements and
    // EndReplacements the replacement is only noted (the first text noted
    // for a placeholder stays, as a replacement in place would leave
    // nothing for a later one) and EndReplacements rewrites the working text
    // in one pass: a pass over many placeholders costs the length of the
    // text once, not once per placeholder. Replacement texts are not
    // searched for placeholders again.
    void ReplaceInWorkingText(const HGCmnString& placeholder, HGCmnString text, bool unquote);
    // Calls nest; the outermost EndReplacements applies what was noted.
    void BeginReplacements();
    void EndReplacements();
    // Begins on construction, ends when it goes.
    class ReplacementBatch {
    public:
        explicit ReplacementBatch(ConfigTriggerAction* action) : m_action(action) { m_action->BeginReplacements(); }
        ~ReplacementBatch() { m_action->EndReplacements(); }
        ReplacementBatch(const ReplacementBatch&) = delete;
        ReplacementBatch& operator=(const ReplacementBatch&) = delete;

    private:
        ConfigTriggerAction* m_action;
    };

    HGCmnList m_placeholders;        // owned; type 0x4013
    PreparedPlaceholderList m_prepared; // m_placeholders split; same lock (apiLock)
    HGCmnString m_conditionText;
    HGCmnString m_taskId;
    HGCmnString m_workingText;
    HGCmnString m_template;
    ConfigTriggerItem* m_triggerItem = nullptr; // not owned
    int32_t m_valid = 0;
    int32_t m_conditionResult = 0;   // of the last condition evaluation
    uint32_t m_type;

private:
    // The replacements noted while a pass runs, the first per placeholder.
    // A few are found by comparing them in turn, many through an index;
    // the entries keep their buffers from one pass to the next.
    class PendingReplacements {
    public:
        struct Entry {
            std::u16string placeholder;
            HGCmnString text;
            bool unquote = false;
        };
        // Notes a replacement unless the placeholder has one already.
        void note(std::u16string_view placeholder, HGCmnString text, bool unquote);
        // The replacement of a placeholder, or null.
        const Entry* find(std::u16string_view placeholder) const;
        bool empty() const { return m_used == 0; }
        // Forgets every replacement (their texts go, the buffers of the
        // entries stay).
        void clear();

    private:
        static constexpr size_t kComparedInTurn = 16;
        std::vector<Entry> m_entries; // the first m_used are in use
        size_t m_used = 0;
        std::unordered_map<std::u16string, size_t> m_index; // once more than kComparedInTurn are in use
    };
    // Same lock as the working text (apiLock).
    PendingReplacements m_pending;
    int m_batchDepth = 0;
};
