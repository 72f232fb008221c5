/*
 * Runs one action of a trigger from condition to request. Execute evaluates the condition, lets
 * CollectPlaceholderValues ask the host for the placeholders' values, and then calls Send, which
 * creates and dispatches a request. Placeholders with one value are filled into m_workingText
 * during that walk; those with several gather in a block that replaceWithEveryValue or
 * replaceWithNewestValue works off before the send. m_valid and m_conditionResult carry the
 * outcome of the walk back to Execute. Derived classes supply the connection and the request and
 * can change how a value is written.
 */
#include "actions/ITriggerAction.h"

#include "actions/ConfigTriggerItem.h"
#include "config/ConfigParser.h"
#include "delivery/IRequestWorker.h"
#include "delivery/IRequest.h"
#include "frame/CertificateList.h"
#include "frame/HostCallbacks.h"
#include "frame/HostValueBlock.h"
#include "runtime/HGCmnFormatCheck.h"

#include <QSslCertificate>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace {


bool listHolds(const HGCmnList& list, const HGCmnString& text)
{
    return list.findElement(text.c_str()) != HGCmnListPosition();
}

// The value a value record points at; an empty VARIANT for none.
const VARIANT& valueOf(const OctValueRecord& record)
{
    // Static, so that the returned reference outlives the call when the record has no value.
    static const VARIANT kEmpty{};
    return record.value ? *record.value : kEmpty;
}

// A VARIANT that owns a BSTR copy of a text.
struct TextVariant {
    explicit TextVariant(const HGCmnString& text)
    {
        VariantInit(&value);
        value.vt = VT_BSTR;
        value.u.bstrVal = SysAllocString(text.c_str());
    }
    ~TextVariant() { VariantClear(&value); }
    // Copying is barred because two objects would free the same BSTR.
    TextVariant(const TextVariant&) = delete;
    TextVariant& operator=(const TextVariant&) = delete;
    VARIANT value;
};

VARIANT unsignedShortVariant(uint16_t number)
{
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_UI2;
    value.u.uiVal = number;
    return value;
}

// The host's text, or empty for null.
HGCmnString hostText(const char16_t* text)
{
    return HGCmnString(text);
}

} // namespace

ITriggerAction::ITriggerAction(const HGCmnString& taskId, uint32_t type, const HGCmnString& conditionText,
                               const HGCmnString& actionName)
    : ConfigTriggerAction(taskId, type, conditionText), m_actionName(actionName)
{
}

ITriggerAction::~ITriggerAction() = default;

// Cannot run from the constructor, since GetConnection comes from the derived class. The attached
// mark is set even without a formatter, so it does not prove that m_formatter is filled.
void ITriggerAction::AttachFormatter()
{
    IActionConnection* connection = GetConnection();
    m_formatter = HGCmnRef<ConfigDateTimeFormater>::share(connection ? connection->timestampFormatter() : nullptr);
    m_formatterAttached = 1;
}

void ITriggerAction::MarkValid()
{
    setValid(1);
}

// --- Trigger settings ---------------------------------------------------------------

void ITriggerAction::SetTriggerSettings(uintptr_t triggerKey)
{
    if (triggerKey == 0)
        return;
    // The key is the address of a trigger descriptor. The type is stored even when the definition
    // is null or its kind out of range; the settings text then keeps its former content.
    const auto* descriptor = reinterpret_cast<const OctTriggerDescriptor*>(triggerKey);
    m_triggerType = descriptor->type;
    const OctTriggerDefinition* definition = descriptor->definition;
    if (!definition || definition->kind < TriggerType::kItem || definition->kind > TriggerType::kTimer)
        return;

    HGCmnString text;
    switch (definition->kind) {
    case TriggerType::kItem:
        text = HGCmnString(u"Item Trigger: ") + hostText(definition->itemName);
        break;
    case TriggerType::kVariable:
        text = HGCmnString(u"Variable Trigger: ") + hostText(definition->variableName);
        break;
    case TriggerType::kDataChange:
        text = u"Datachange Trigger: ";
        break;
    default: {
        text = HGCmnString(u"Timer Trigger: ") + hostText(definition->variableName);
        // Other timer modes leave the text at the name. For a timer T, the schedule entries 08:00
        // and 12:00 are each followed by a space, after Timer Trigger: T ( Schedule: and before
        // the closing bracket.
        const bool interval = definition->timerMode == 0;
        const bool schedule = definition->timerMode == 1;
        if (!interval && !schedule)
            break;
        text += interval ? u" ( Interval: " : u" ( Schedule: ";
        // A count without an array is taken as 0, so the loop does not read through a null
        // pointer.
        const uint32_t entries = definition->timerEntries ? definition->timerEntryCount : 0u;
        for (uint32_t i = 0; i < entries; ++i) {
            text += hostText(definition->timerEntries[i]);
            if (schedule)
                text += u" ";
        }
        text += u" )";
        break;
    }
    }
    m_triggerSettingsText = text;
}

// --- Conditions ---------------------------------------------------------------------

int ITriggerAction::EvaluateCondition(uint32_t taskIndex, const OctTriggerData* data, HGCmnList& trueList,
                                      HGCmnList& falseList)
{
    // The two lists are a cache keyed by the condition text: actions with the same text that run
    // with the same lists ask the host once and share the answer, even if values change in
    // between.
    if (listHolds(trueList, m_conditionText))
        return 1;
    if (listHolds(falseList, m_conditionText))
        return 0;
    const OctHostCallbacks host = HostCallbacks::snapshot();
    // Without the callback the result is 0. Only 1 counts as true; any other number from the host
    // is cached as false.
    const int32_t result = host.checkCondition
                               ? host.checkCondition(taskIndex, data ? data->conditionContext : 0,
                                                     m_conditionText.c_str(), data ? data->dataChanged : nullptr)
                               : 0;
    if (result == 1) {
        trueList.add(m_conditionText.c_str());
        return 1;
    }
    falseList.add(m_conditionText.c_str());
    return 0;
}

// --- Execution ----------------------------------------------------------------------

int ITriggerAction::Execute(uint32_t taskIndex, uintptr_t triggerKey, const OctTriggerData* data,
                            HGCmnList& trueList, HGCmnList& falseList)
{
    (void)triggerKey;
    // A false result here is the one case that returns 1, before anything is collected or
    // replaced. The walk below can still set m_conditionResult to 0, which is why it is tested
    // again.
    m_conditionResult = EvaluateCondition(taskIndex, data, trueList, falseList);
    if (m_conditionResult == 0) {
        HostTraceF(0, 1, u"ITriggerAction: Condition evaluated as FALSE - could not execute action: %s",
                   m_actionName.c_str());
        return 1;
    }

    PlaceholderFlags flags;
    OctValueBlock* collected = nullptr;
    CollectPlaceholderValues(&flags, &collected, taskIndex, data);

    // The walk clears m_valid when the host does not know a placeholder. The block is freed here
    // too, since it may already hold values of other placeholders.
    if (m_valid != 1) {
        HostTraceF(0, 0, u"ITriggerAction: Action contains unreplaced placeholders: %s", m_workingText.c_str());
        HostTraceF(0, 0, u"ITriggerAction: Items associated condition is: %s",
                   m_conditionResult == 1 ? u"TRUE" : u"FALSE");
        FreeHostValueBlock(collected);
        return 0;
    }

    if (m_conditionResult != 1) {
        HostTraceF(0, 1,
                   u"ITriggerAction: Condition evaluated as FALSE for items used in action - could not execute "
                   u"statement: %s",
                   m_actionName.c_str());
    } else {
        HGCmnMutexLocker locker(m_lock);
        // Tested first, so everyValue wins when both flags are set, as can happen when the payload
        // and header passes of an HTTP action differ.
        if (flags.everyValue == 1) {
            if (collected)
                replaceWithEveryValue(*collected);
            Send(taskIndex);
        } else if (flags.hostFlag == 0 && flags.newestValue == 0) {
            Send(taskIndex); // every placeholder had one value
        } else if (flags.newestValue == 1) {
            if (collected)
                replaceWithNewestValue(*collected);
            Send(taskIndex);
        }
    }

    FreeHostValueBlock(collected);
    // The replacements used up placeholders in the working text, so the next execution starts from
    // the template. The placeholder list needs a new scan only after the multi-value paths, which
    // rescanned a partly filled text.
    m_workingText = m_template;
    if (flags.everyValue || flags.newestValue)
        ScanPlaceholders();
    return 0;
}

void ITriggerAction::CollectPlaceholderValues(PlaceholderFlags* flags, OctValueBlock** collected,
                                              uint32_t taskIndex, const OctTriggerData* data)
{
    // Held for the walk: the replacements must not change the list they walk.
    const PreparedPlaceholderList placeholders = preparedPlaceholders();
    applyPlaceholderReplacement(*placeholders, flags, collected, taskIndex, data, PayloadPass());
}

ITriggerAction::ReplacementPass ITriggerAction::PayloadPass()
{
    ReplacementPass pass;
    pass.noTriggerItemText =
        u"ITriggerAction:applyPlaceholderReplacement: Invalid placeholders requested for this type of trigger: %s";
    pass.noTriggerItemLevel = 1;
    pass.unresolvedText = u"ITriggerAction:ExecuteActions: Invalid placeholders %s requested";
    pass.unresolvedLevel = 2;
    // ReplaceWithValue is virtual, so in the HTTP actions this one call fills payload and header
    // fields alike.
    pass.replaceSingle = [this](const OctItemRecord& item, const OctValueRecord& value, const HGCmnString& placeholder,
                                const PlaceholderParts& parts) { ReplaceWithValue(item, value, placeholder, parts); };
    return pass;
}

// Serves payload and header placeholders; the pass supplies the trace texts and the handling of a
// single value. The host returns a block per placeholder, the condition is checked against that
// block, and then a single value is replaced at once while several are collected and set a flag.
void ITriggerAction::applyPlaceholderReplacement(const PreparedPlaceholders& placeholders, PlaceholderFlags* flags,
                                                 OctValueBlock** collected, uint32_t taskIndex,
                                                 const OctTriggerData* data, const ReplacementPass& pass)
{
    const OctHostCallbacks host = HostCallbacks::snapshot();
    const ReplacementBatch batch(this);
    HGCmnString query; // for placeholders without a source name
    for (const PreparedPlaceholder& prepared : placeholders) {
        const HGCmnString& placeholder = prepared.text;
        const PlaceholderParts& parts = prepared.parts;

        // A placeholder names its source; without one, the trigger item.
        const char16_t* queryText = placeholder.c_str();
        if (parts.sourceName.isEmpty()) {
            const HGCmnString itemName = m_triggerItem ? m_triggerItem->name() : HGCmnString();
            if (itemName.isEmpty())
                HostTraceFRuntime(0, pass.noTriggerItemLevel, pass.noTriggerItemText, m_actionName.c_str());
            HGCMN_STRING_FORMAT(query, u"%s%s%s%s%s%s%s", kStartMarker, parts.typeName.c_str(), u"%",
                                itemName.c_str(), u"%", parts.extraText.c_str(), kEndMarker);
            queryText = query.c_str();
        }

        OctValueBlock* block = nullptr;
        const int32_t known =
            host.getItemValues ? host.getItemValues(taskIndex, data, queryText, &block, &flags->hostFlag) : 0;
        // A failed call may still have left a block, so it is freed. The walk goes on, so that one
        // execution traces all unknown placeholders.
        if (known == 0 || !block) {
            m_valid = 0;
            HostTraceFRuntime(0, pass.unresolvedLevel, pass.unresolvedText, placeholder.c_str());
            FreeHostValueBlock(block);
            continue;
        }

        // The same condition text as in EvaluateCondition, but checked against the values of this
        // block instead of the changed data. One failure sets the result to 0 for the whole
        // action, and no later success raises it again.
        const int32_t holds = host.checkCondition
                                  ? host.checkCondition(taskIndex, data ? data->conditionContext : 0,
                                                        m_conditionText.c_str(), block)
                                  : 0;
        if (holds != 1) {
            m_conditionResult = 0;
        } else {
            const int32_t count = ReadableValueCount(block);
            if (count == 1) {
                pass.replaceSingle(block->items[0], block->values[0], placeholder, parts);
            } else if (count > 1) {
                // The host sets hostFlag through getItemValues. With several values, 1 selects the
                // every-value path in Execute and 0 the newest-value path.
                if (flags->hostFlag == 1 && flags->everyValue == 0)
                    flags->everyValue = 1;
                if (flags->hostFlag == 0)
                    flags->newestValue = 1;
                if (!AppendHostValues(collected, *block))
                    HostTraceF(0, 0, u"ITriggerAction: Out of host memory collecting the values of %s",
                               placeholder.c_str());
            }
        }
        FreeHostValueBlock(block);
    }
}

void ITriggerAction::replaceWithEveryValue(const OctValueBlock& collected)
{
    // Rescanned because the walk has already filled the placeholders with one value; the list must
    // match the working text as it is now.
    ScanPlaceholders();
    const PreparedPlaceholderList placeholders = preparedPlaceholders();
    const ReplacementBatch batch(this);
    const int32_t count = ReadableValueCount(&collected);
    for (const PreparedPlaceholder& prepared : *placeholders) {
        const HGCmnString& placeholder = prepared.text;
        const PlaceholderParts& parts = prepared.parts;
        for (int32_t i = 0; i < count; ++i)
            ReplaceWithValue(collected.items[i], collected.values[i], placeholder, parts);
    }
}

const ConnectionContext& ITriggerAction::connectionContext() const
{
    // Static, so that callers get a valid reference even for an action without a connection.
    static const ConnectionContext kNone;
    const IActionConnection* connection = GetConnection();
    return connection ? connection->context() : kNone;
}

// Fills a placeholder with the record of its source that has the latest timestamp and traces the
// other records of that source as dropped.
void ITriggerAction::replaceWithNewestValue(const OctValueBlock& collected)
{
    ScanPlaceholders();
    const ReplacementBatch batch(this);
    const int32_t count = ReadableValueCount(&collected);
    const int32_t localeId = connectionContext().localeId();
    // The entries of each source name (subscription item id or item id), in
    // block order: one walk over the block instead of one per placeholder.
    std::unordered_map<std::u16string, std::vector<int32_t>> entriesOf;
    for (int32_t i = 0; i < count; ++i) {
        const OctItemRecord& item = collected.items[i];
        const std::u16string subscriptionId(hostText(item.subscriptionItemId).c_str());
        const std::u16string itemId(hostText(item.itemId).c_str());
        entriesOf[subscriptionId].push_back(i);
        // An entry whose two ids are equal goes in once; listed twice, it would be compared with
        // itself and traced as dropped although it is kept.
        if (itemId != subscriptionId)
            entriesOf[itemId].push_back(i);
    }
    const PreparedPlaceholderList placeholders = preparedPlaceholders();
    for (const PreparedPlaceholder& prepared : *placeholders) {
        const HGCmnString& placeholder = prepared.text;
        const PlaceholderParts& parts = prepared.parts;
        const auto entries = entriesOf.find(std::u16string(parts.sourceName.c_str()));
        if (entries == entriesOf.end())
            continue;
        int32_t kept = -1;
        for (const int32_t i : entries->second) {
            int32_t dropped = i;
            if (kept < 0) {
                kept = i;
                continue;
            }
            // With timestamps 10, 30 and 20 the first is kept, then 30 replaces it and 10 is
            // traced, then 20 is traced. The comparison is strict, so among equal timestamps the
            // first in block order stays.
            if (collected.values[i].timestamp > collected.values[kept].timestamp) {
                dropped = kept;
                kept = i;
            }
            HGCmnString text;
            ConfigParser::FormatValueText(&text, valueOf(collected.values[dropped]), localeId, false);
            HostTraceF(0, 3,
                       u"ITriggerAction: Multiple values received for item \"%s\", action \"%s\", dropping older "
                       u"value: %s",
                       parts.sourceName.c_str(), m_actionName.c_str(), text.c_str());
        }
        if (kept >= 0)
            ReplaceWithValue(collected.items[kept], collected.values[kept], placeholder, parts);
    }
}

FILETIME ITriggerAction::renderTime(const OctValueRecord& value) const
{
    // A record with timestamp 0 gets the current time, read anew at each call, so two placeholders
    // of one record can then differ slightly.
    const FILETIME time = value.timestamp != 0 ? value.timestamp : GetSystemTimeAsFileTime();
    IActionConnection* connection = GetConnection();
    if (connection && connection->isUtc())
        return time;
    FILETIME local = time;
    // If the conversion fails, the UTC time is used unchanged.
    if (!FileTimeToLocalFileTime(time, &local))
        return time;
    return local;
}

// Picks the rendering by the placeholder's type and passes it to the sink once; an undefined type
// returns false without calling the sink. Payload and headers share this method and differ only in
// their sinks. The VARIANT may be a local that is cleared right after the call, so a sink must not
// keep it.
bool ITriggerAction::RenderPlaceholderValue(const OctItemRecord& item, const OctValueRecord& value,
                                            const PlaceholderParts& parts, const ValueSink& sink) const
{
    const int32_t localeId = connectionContext().localeId();
    auto formatTime = [&](bool withFraction) {
        const FILETIME time = renderTime(value);
        HGCmnString text;
        if (m_formatter)
            m_formatter->FormatFileTime(&time, &text, withFraction);
        return text;
    };
    auto sinkText = [&](const HGCmnString& text) {
        const TextVariant variant(text);
        // The fraction argument is false because a time has already become text here, with or
        // without its fraction.
        sink(variant.value, localeId, false, kFlagOther);
    };

    switch (PlaceholderType(parts)) {
    case PlaceholderCode::Value:
    case PlaceholderCode::VariableValue:
        sink(valueOf(value), localeId, false, kFlagValue);
        return true;
    case PlaceholderCode::Quality:
    case PlaceholderCode::VariableQuality:
        sink(unsignedShortVariant(value.quality), localeId, false, kFlagOther);
        return true;
    case PlaceholderCode::QualityString:
    case PlaceholderCode::VariableQualityString:
        sinkText(QualityText(value.quality));
        return true;
    case PlaceholderCode::Timestamp:
    case PlaceholderCode::TimestampOCT:
    case PlaceholderCode::VariableTimestamp:
        sinkText(formatTime(false));
        return true;
    case PlaceholderCode::TimestampMS:
    case PlaceholderCode::TimestampOCTMS:
    case PlaceholderCode::VariableTimestampMS:
        sinkText(formatTime(true));
        return true;
    case PlaceholderCode::TimestampMSPart:
    case PlaceholderCode::TimestampOCTMSPart: {
        SYSTEMTIME parts{};
        // Only the milliseconds, as a number from 0 to 999: a time ending in .045 gives 45,
        // without a leading zero.
        FileTimeToSystemTime(renderTime(value), &parts);
        sink(unsignedShortVariant(parts.wMilliseconds), localeId, false, kFlagOther);
        return true;
    }
    case PlaceholderCode::SubscriptionId:
        sinkText(HGCmnString(item.subscriptionItemId));
        return true;
    case PlaceholderCode::ItemId:
        sinkText(HGCmnString(item.itemId));
        return true;
    case PlaceholderCode::Tab:
    case PlaceholderCode::CrLf:
    case PlaceholderCode::Cr:
    case PlaceholderCode::Lf: {
        // The character itself is in the extra text. kFlagLayout lets ReplacePlaceholder tell it
        // from a value, which the HTTP actions render as JSON.
        const TextVariant variant(parts.extraText);
        sink(variant.value, localeId, false, kFlagLayout);
        return true;
    }
    case PlaceholderCode::Undefined:
        break;
    }
    return false;
}

void ITriggerAction::ReplaceWithValue(const OctItemRecord& item, const OctValueRecord& value,
                                      const HGCmnString& placeholder, const PlaceholderParts& parts)
{
    const bool rendered = RenderPlaceholderValue(
        item, value, parts, [&](const VARIANT& rendering, int32_t localeId, bool withFraction, int flag) {
            ReplacePlaceholder(placeholder, rendering, parts.extraText, localeId, withFraction, flag);
        });
    if (!rendered)
        HostTraceF(0, 0, u"ITriggerAction: Wrong placeholder requested ! Placeholder: %s", placeholder.c_str());
}

// --- Sending ------------------------------------------------------------------------

int ITriggerAction::Send(uint32_t taskIndex)
{
    (void)taskIndex;
    // Ownership of the new request passes to Dispatch. Its result is not passed on: Send returns 0
    // also when the request was dropped.
    Dispatch(CreateRequest());
    return 0;
}

int ITriggerAction::HandToWorker(IRequest* request)
{
    // Owned from the start, so the request is deleted when there is no connection or no worker
    // yet. It is released only at the hand-over to the worker.
    std::unique_ptr<IRequest> owned(request);
    if (!owned)
        return 0;
    IActionConnection* connection = GetConnection();
    IRequestWorker* worker = connection ? connection->requestWorker() : nullptr;
    if (!worker) {
        HostTraceF(0, 0, u"ITriggerAction: No worker takes the requests of action %s!", m_actionName.c_str());
        return 0;
    }
    worker->processRequest(owned.release());
    return 1;
}

// --- Server certificates ------------------------------------------------------------

bool ITriggerAction::CheckServerCertificate(const QSslCertificate& certificate, const HGCmnString& connectionName,
                                            bool timedOut, int errorCode)
{
    // Null certificate, empty list and lookup are checked in this order, and each failure ends in
    // false. connectionName and errorCode only feed the traces.
    if (certificate.isNull()) {
        if (timedOut) {
            HostTraceF(0, 2,
                       u"ITriggerAction: Retrieving the certificate from server with connection %s has timedout: "
                       u"error code %d!",
                       connectionName.c_str(), errorCode);
        } else {
            HostTraceF(0, 2,
                       u"ITriggerAction: Retrieving the certificate from server with connection %s was "
                       u"unsuccessful: the certificate is null!",
                       connectionName.c_str());
        }
        return false;
    }
    IActionConnection* connection = GetConnection();
    // Without a connection the list is empty, so that case is refused by the test below.
    const CertificateList certificates = connection ? connection->getCertificateList() : CertificateList();
    if (certificates.isEmpty()) {
        HostTraceF(0, 2,
                   u"ITriggerAction: No certificates found for connection %s! Actions of this connection will not "
                   u"be executed!",
                   connectionName.c_str());
        return false;
    }
    // A certificate missing from the list is refused without a trace here; a listed one passes
    // only with flag 1.
    const CertificateListEntry* entry = FindCertificate(certificates, certificate);
    if (!entry)
        return false;
    if (entry->flag == 1)
        return true;
    HostTraceF(0, 2,
               u"ITriggerAction: The certificate for connection %s is rejected! Actions of this connection will not "
               u"be executed!",
               connectionName.c_str());
    return false;
}
