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
#include "config/ConfigDateTimeFormater.h"
#include "delivery/IRequest.h"
#include "delivery/RequestShape.h"
#include "octrestclient.h"
#include "platform/WinTime.h"
#include "runtime/HGCmnMutex.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <type_traits>

class ConnectionContext;
class IConfigTask;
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

class ITriggerAction : public ConfigTriggerAction {
public:
    // The connection task the action belongs to (not owned: the task owns
    // the action and outlives it in its action map).
    virtual IConfigTask* GetConnection() const = 0;
    // The kind of the requests this action builds (RequestKind).
    virtual int requestKind() const = 0;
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
    // Renders one value for a placeholder by its type name and replaces
    // the placeholder with it.
    virtual void ReplaceWithValue(const OctItemRecord& item, const OctValueRecord& value,
                                  const HGCmnString& placeholder, const HGCmnString& typeName,
                                  const HGCmnString& extraText);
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
    virtual bool CheckServerCertificate(const QSslCertificate& certificate, const HGCmnString& connectionName, bool timedOut,
                                int errorCode);

    const HGCmnString& actionName() const { return m_actionName; }
    const HGCmnString& urlText() const { return m_urlText; }
    const HGCmnString& lastField() const { return m_lastField; }
    void setLastField(const HGCmnString& text) { m_lastField = text; }
    ConfigDateTimeFormater* formatter() const { return m_formatter.get(); }
    bool isFormatterAttached() const { return m_formatterAttached != 0; }

    uint32_t triggerType() const { return m_triggerType; }
    const HGCmnString& triggerSettingsText() const { return m_triggerSettingsText; }

    // Counters: "Number Of Sent / Failed / Timed Out / Dropped Requests".
    uint32_t sentCount() const { return m_sentCount.load(std::memory_order_relaxed); }
    uint32_t failedCount() const { return m_failedCount.load(std::memory_order_relaxed); }
    uint32_t timedOutCount() const { return m_timedOutCount.load(std::memory_order_relaxed); }
    uint32_t droppedCount() const { return m_droppedCount.load(std::memory_order_relaxed); }
    void countSent() { m_sentCount.fetch_add(1, std::memory_order_relaxed); }
    void countFailed() { m_failedCount.fetch_add(1, std::memory_order_relaxed); }
    void countTimedOut() { m_timedOutCount.fetch_add(1, std::memory_order_relaxed); }
    void countDropped() { m_droppedCount.fetch_add(1, std::memory_order_relaxed); }
    // "Last Execution Time": when the last reply of a request of this action
    // was handled (UTC); 0 before.
    FILETIME lastExecutionTime() const { return m_lastExecutionTime.load(std::memory_order_relaxed); }
    void setLastExecutionTime(FILETIME time) { m_lastExecutionTime.store(time, std::memory_order_relaxed); }

    // What the action's requests share, kept for the request constructors
    // (delivery/RequestShape.h); it has its own lock.
    RequestShapeCache& requestShapeCache() const { return m_requestShapes; }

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
    // Builds the value that a placeholder's type name selects from the
    // item and value records (times local unless the connection works in
    // UTC) and hands it to `sink`. False, with nothing handed on, for a type
    // name that selects nothing.
    bool RenderPlaceholderValue(const OctItemRecord& item, const OctValueRecord& value, const HGCmnString& typeName,
                                const HGCmnString& extraText, const ValueSink& sink) const;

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
                           const HGCmnString& typeName, const HGCmnString& extraText)>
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

    mutable RequestShapeCache m_requestShapes;
    std::atomic<FILETIME> m_lastExecutionTime{0};
    std::atomic<uint32_t> m_sentCount{0};
    std::atomic<uint32_t> m_failedCount{0};
    std::atomic<uint32_t> m_timedOutCount{0};
    std::atomic<uint32_t> m_droppedCount{0};
    int32_t m_formatterAttached = 0;
};
