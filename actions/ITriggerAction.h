// ITriggerAction: the base of every action. On top of the payload side it
// keeps the action's identity (connection task id, action name), what the
// request line's last field says, the timestamp formatter shared with its
// connection, the trigger it belongs to, and the counters shown as the
// action's system items.
//
// Reference counted; shared by the trigger item and the connection's action
// map. Configuration and execution run on host threads under apiLock; the
// counters and the last execution time are changed by the worker threads
// and read by system-item queries on any thread, so they are atomic.
#pragma once

#include "actions/ConfigTriggerAction.h"
#include "actions/IActionConnection.h"
#include "config/ConfigDateTimeFormater.h"
#include "delivery/IRequest.h"
#include "delivery/IRequestAction.h"
#include "octrestclient.h"
#include "platform/WinTime.h"
#include "runtime/HGCmnMutex.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <type_traits>

class ConnectionContext;
class IRequest;
class QSslCertificate;

// Trigger types of the host's trigger descriptor.
namespace TriggerType {
constexpr uint32_t kNone = 0;
constexpr uint32_t kItem = 1;
constexpr uint32_t kVariable = 2;
constexpr uint32_t kDataChange = 3;
constexpr uint32_t kTimer = 4;
} // namespace TriggerType

// What the collection of placeholder values found out for one execution.
struct PlaceholderFlags {
    // A placeholder had several values and the host asked for every one
    // (host flag 1): the every-value pass runs.
    uint32_t everyValue = 0;
    // The host flag of the last item-value query.
    uint32_t hostFlag = 0;
    // A placeholder had several values with host flag 0: the newest-value
    // pass runs.
    uint32_t newestValue = 0;
};

class ITriggerAction : public ConfigTriggerAction, public IRequestAction {
public:
    // The connection task the action belongs to (not owned: the task owns
    // the action and outlives it in its action map).
    IActionConnection* GetConnection() const override = 0;
    // The action's start, called by its connection's start: shares the
    // connection's timestamp formatter.
    virtual void AttachFormatter();
    // Runs the action for one firing of its trigger: the condition (cached
    // per firing in the two lists), the placeholder values from the host,
    // the finished text handed to the connection's worker. 1 when the
    // trigger condition was false, else 0.
    virtual int Execute(uint32_t taskIndex, uintptr_t triggerKey, const OctTriggerData* data, HGCmnList& trueList,
                        HGCmnList& falseList);
    virtual void MarkValid();
    // A new request of the action's kind from the current working text.
    virtual IRequest* CreateRequest() = 0;
    // Dispatch(CreateRequest()); 0.
    virtual int Send(uint32_t taskIndex);
    // Takes ownership of the request and hands it on for delivery.
    virtual int Dispatch(IRequest* request) = 0;
    // Renders one value for a placeholder by its type and replaces the
    // placeholder with it.
    virtual void ReplaceWithValue(const OctItemRecord& item, const OctValueRecord& value,
                                  const HGCmnString& placeholder, const PlaceholderParts& parts);
    // Asks the host for the values of every placeholder; single values are
    // replaced at once, several are appended to `*collected` (host memory,
    // created on first use).
    virtual void CollectPlaceholderValues(PlaceholderFlags* flags, OctValueBlock** collected, uint32_t taskIndex,
                                          const OctTriggerData* data);

    // 1 when the condition text holds for the firing: from the firing's
    // cache lists, else from the host (and then cached).
    int EvaluateCondition(uint32_t taskIndex, const OctTriggerData* data, HGCmnList& trueList, HGCmnList& falseList);
    // Reads the host's trigger descriptor behind the key: trigger type and
    // trigger-settings text. A null key changes nothing.
    void SetTriggerSettings(uintptr_t triggerKey);
    // True when the server certificate is trusted by the certificate list
    // of the action's connection kind; every refusal is traced (2).
    // Virtual: the workers below call it through their requests' actions.
    bool CheckServerCertificate(const QSslCertificate& certificate, const HGCmnString& connectionName, bool timedOut,
                                int errorCode) override;

    const HGCmnString& actionName() const final { return m_actionName; }
    const HGCmnString& urlText() const final { return m_urlText; }
    // What the action's requests copy of the payload side.
    const HGCmnString& workingText() const final { return ConfigTriggerAction::workingText(); }
    const HGCmnString& taskId() const final { return ConfigTriggerAction::taskId(); }
    uint32_t type() const final { return ConfigTriggerAction::type(); }
    const HGCmnString& lastField() const { return m_lastField; }
    void setLastField(const HGCmnString& text) { m_lastField = text; }
    ConfigDateTimeFormater* formatter() const { return m_formatter.get(); }
    bool isFormatterAttached() const { return m_formatterAttached != 0; }

    uint32_t triggerType() const { return m_triggerType; }
    const HGCmnString& triggerSettingsText() const { return m_triggerSettingsText; }

    // The counters, the last execution time and the cache of what the
    // action's requests share are IRequestAction's.

protected:
    ITriggerAction(const HGCmnString& taskId, uint32_t type, const HGCmnString& conditionText,
                   const HGCmnString& actionName);
    ~ITriggerAction() override;

    void setUrlText(const HGCmnString& text) { m_urlText = text; }

    // The context of this action's connection (its locale and protocol
    // settings); an empty one when the action has no connection.
    const ConnectionContext& connectionContext() const;

    // Receives the value a placeholder stands for, with the locale id,
    // whether timestamps carry fractions and ReplacePlaceholder's flag. A
    // borrowed reference to a callable that outlives the call it is handed
    // to (a lambda written in the call): nothing is copied or allocated.
    class ValueSink {
    public:
        template <class Callable,
                  class = std::enable_if_t<!std::is_same<std::decay_t<Callable>, ValueSink>::value>>
        ValueSink(const Callable& callable) // NOLINT: converts like a std::function
            : m_callable(&callable), m_call([](const void* target, const VARIANT& value, int32_t localeId,
                                               bool withFraction, int flag) {
                  (*static_cast<const Callable*>(target))(value, localeId, withFraction, flag);
              })
        {
        }
        void operator()(const VARIANT& value, int32_t localeId, bool withFraction, int flag) const
        {
            m_call(m_callable, value, localeId, withFraction, flag);
        }

    private:
        const void* m_callable;
        void (*m_call)(const void*, const VARIANT&, int32_t, bool, int);
    };
    // Builds the value that a placeholder's type selects from the item and
    // value records (times local unless the connection works in UTC) and
    // hands it to `sink`. False, with nothing handed on, for a type name
    // that selects nothing.
    bool RenderPlaceholderValue(const OctItemRecord& item, const OctValueRecord& value, const PlaceholderParts& parts,
                                const ValueSink& sink) const;

    // One run of the query and replacement loop of CollectPlaceholderValues:
    // its two traces and what a single value is given to.
    struct ReplacementPass {
        // "... for this type of trigger: %s" (action name) and "... %s
        // requested" (placeholder), with their levels.
        const char16_t* noTriggerItemText;
        uint32_t noTriggerItemLevel;
        const char16_t* unresolvedText;
        uint32_t unresolvedLevel;
        // A placeholder with exactly one value.
        std::function<void(const OctItemRecord& item, const OctValueRecord& value, const HGCmnString& placeholder,
                           const PlaceholderParts& parts)>
            replaceSingle;
    };
    // The payload's pass: single values go to ReplaceWithValue.
    ReplacementPass PayloadPass();
    // The query and replacement loop over `placeholders` (held by the
    // caller for the walk).
    void applyPlaceholderReplacement(const PreparedPlaceholders& placeholders, PlaceholderFlags* flags,
                                     OctValueBlock** collected, uint32_t taskIndex, const OctTriggerData* data,
                                     const ReplacementPass& pass);
    // Hands a request to the connection's worker (ownership passes); a
    // connection without worker destroys it with a trace. 1 when handed on.
    int HandToWorker(IRequest* request);

    HGCmnMutex m_lock;                     // held while a finished text is sent
    HGCmnString m_urlText;
    HGCmnString m_actionName;
    HGCmnString m_lastField;
    HGCmnRef<ConfigDateTimeFormater> m_formatter; // shared with the connection
    uint32_t m_triggerType = TriggerType::kNone;
    HGCmnString m_triggerSettingsText;

private:
    // The two passes over the values collected for placeholders that had
    // several: every value in turn, or the newest per source name.
    void replaceWithEveryValue(const OctValueBlock& collected);
    void replaceWithNewestValue(const OctValueBlock& collected);
    // The time a value is rendered with: its own or now, local unless the
    // connection works in UTC.
    FILETIME renderTime(const OctValueRecord& value) const;

    int32_t m_formatterAttached = 0;
};
