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
#include "platform/WinTime.h"
#include "runtime/HGCmnMutex.h"

#include <atomic>
#include <cstdint>

class IConfigTask;

// Trigger types of the host's trigger descriptor.
namespace TriggerType {
constexpr uint32_t kNone = 0;
constexpr uint32_t kItem = 1;
constexpr uint32_t kVariable = 2;
constexpr uint32_t kDataChange = 3;
constexpr uint32_t kTimer = 4;
} // namespace TriggerType

class ITriggerAction : public ConfigTriggerAction {
public:
    // The connection task the action belongs to (not owned: the task owns
    // the action and outlives it in its action map).
    virtual IConfigTask* GetConnection() const = 0;
    // The action's start, called by its connection's start: shares the
    // connection's timestamp formatter.
    virtual void AttachFormatter();
    virtual void MarkValid();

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

protected:
    ITriggerAction(const HGCmnString& taskId, uint32_t type, const HGCmnString& conditionText,
                   const HGCmnString& actionName);
    ~ITriggerAction() override;

    void setUrlText(const HGCmnString& text) { m_urlText = text; }

    HGCmnMutex m_lock;                     // held while a finished text is sent
    HGCmnString m_urlText;
    HGCmnString m_actionName;
    HGCmnString m_lastField;
    HGCmnRef<ConfigDateTimeFormater> m_formatter; // shared with the connection
    uint32_t m_triggerType = TriggerType::kNone;
    HGCmnString m_triggerSettingsText;

private:
    std::atomic<FILETIME> m_lastExecutionTime{0};
    std::atomic<uint32_t> m_sentCount{0};
    std::atomic<uint32_t> m_failedCount{0};
    std::atomic<uint32_t> m_timedOutCount{0};
    std::atomic<uint32_t> m_droppedCount{0};
    int32_t m_formatterAttached = 0;
};
