/*
 * Keeps a connection's settings and its actions by name, brings them into operation and answers
 * numbered system items about them. The setters and addAction come first, then validate, then
 * start, which settles locale and formatter, registers with the worker and lastly attaches the
 * actions. Item queries map the id to a TaskItem, answer connection items from the task, its
 * actions' counters or the worker, and look up an action by node name for the rest. Answers reach
 * the caller's VARIANT as deep copies, except the execution date, which is written in place.
 */
#include "tasks/IConfigTask.h"

#include "actions/ITriggerAction.h"
#include "config/ConfigParser.h"
#include "frame/HostCallbacks.h"
#include "runtime/HGCmnConvert.h"
#include "runtime/HGCmnException.h"
#include "runtime/HGCmnVariant.h"
#include "tasks/NodeNames.h"

#include <limits>
#include <new>

namespace {

// Connection and action items; the REST id first, the NoSQL id second.
enum class TaskItem {
    None,
    ConnectionName,
    ServerUri,
    SentRequests,
    AuthenticationType,
    ActionName,
    TriggerType,
    TriggerSettings,
    ActionSent,
    ActionFailed,
    ActionTimedOut,
    LastExecutionTime,
    ActionDropped,
    TotalPending,
    StoreAndForwardPending,
    QueuePending,
    PendingReplies,
    DroppedRequests
};

// Folds the two ids of an item into one value, so the task answers either id whatever its own
// kind: 33 and 48 both give SentRequests. The distance between the ids of a pair varies (31 and
// 46, 63 and 67, 61 and 62), so it cannot be computed. Gaps such as 36 or 41 give None.
TaskItem taskItemOf(uint32_t id)
{
    switch (id) {
    case 31: case 46: return TaskItem::ConnectionName;
    case 32: case 47: return TaskItem::ServerUri;
    case 33: case 48: return TaskItem::SentRequests;
    case 34: case 49: return TaskItem::AuthenticationType;
    case 35: case 50: return TaskItem::ActionName;
    case 37: case 52: return TaskItem::TriggerType;
    case 38: case 53: return TaskItem::TriggerSettings;
    case 39: case 54: return TaskItem::ActionSent;
    case 40: case 55: return TaskItem::ActionFailed;
    case 61: case 62: return TaskItem::ActionTimedOut;
    case 43: case 58: return TaskItem::LastExecutionTime;
    case 71: case 72: return TaskItem::ActionDropped;
    case 63: case 67: return TaskItem::TotalPending;
    case 64: case 68: return TaskItem::StoreAndForwardPending;
    case 65: case 69: return TaskItem::QueuePending;
    case 66: case 70: return TaskItem::PendingReplies;
    case 73: case 74: return TaskItem::DroppedRequests;
    default: return TaskItem::None;
    }
}

const char16_t* triggerTypeText(uint32_t type)
{
    switch (type) {
    case TriggerType::kItem: return u"Trigger Type: Item";
    case TriggerType::kVariable: return u"Variable Type: Variable";
    case TriggerType::kDataChange: return u"Trigger Type: Datachange";
    case TriggerType::kTimer: return u"Trigger Type: Timer";
    default: return u"No Trigger";
    }
}

// The last execution time as an OLE date: converted to local time unless
// times are kept in UTC; 0 when a conversion fails.
double executionDate(FILETIME time)
{
    FILETIME shown = time;
    // The choice follows the global UseUtcTimes(), not the connection's m_utc.
    if (!UseUtcTimes() && !FileTimeToLocalFileTime(time, &shown))
        return 0.0;
    SYSTEMTIME calendar{};
    double date = 0.0;
    if (!FileTimeToSystemTime(shown, &calendar) || !DateFromCalendarTime(calendar, &date))
        return 0.0;
    return date;
}

} // namespace

IConfigTask::IConfigTask(const ConnectionContext& context, uint32_t kind, const HGCmnString& taskId,
                         const HGCmnString& connectionName, const HGCmnString& serverUri)
    : IActionConnection(context, kind, taskId, connectionName, serverUri)
{
}

IConfigTask::~IConfigTask()
{
    // Gives back the one reference that addAction took for each entry.
    for (ITriggerAction* action : m_actions) {
        if (action)
            action->Release();
    }
    m_actions.clear();
}

void IConfigTask::start()
{
    // Replaces the initial 1031; a context without settings gives 0 here.
    m_localeId = m_context.localeId();

    const ProtocolSettings& settings = m_context.protocolSettings(m_kind);
    if (!m_ownFormatter) {
        // The default formatter is shared with the settings, so its locale is left alone; only a
        // formatter of the connection's own gets SetLocale below.
        m_formatter = HGCmnRef<ConfigDateTimeFormater>::share(settings.formatter.get());
        // Can only switch UTC on: a value set earlier through setUtc(true) survives settings
        // without it.
        if (settings.utc)
            m_utc = 1;
    } else if (m_formatter) {
        m_formatter->SetLocale(m_localeId);
    }

    m_requestWorker = getRequestWorker();
    if (m_requestWorker) {
        const QString taskId = ToQString(m_taskId);
        // The task is made known to the worker before its store-and-forward settings are passed
        // under the same id.
        m_requestWorker->addTask(taskId);
        if (m_storeAndForward.active)
            m_requestWorker->setStoreAndForward(taskId, m_storeAndForward);
    }

    // Runs after the formatter has been chosen above, so that actions attach to the final one.
    for (ITriggerAction* action : m_actions) {
        if (action)
            action->AttachFormatter();
    }
    // Set last, so getStartState reports 0 until the whole sequence has run; an exception on the
    // way leaves it at 0.
    m_started = 1;
}

int IConfigTask::validate() const
{
    if (m_taskId.isEmpty() || m_connectionName.isEmpty())
        return 0;
    // Missing credentials count as invalid for both types that need them. The certificate check
    // looks only at whether both file names are present, not at the files.
    switch (m_authenticationType) {
    case AuthenticationType::UsernameAndPassword:
        return m_credentials && !m_credentials->user.isEmpty() && !m_credentials->password.isEmpty() ? 1 : 0;
    case AuthenticationType::Certificate:
        return m_credentials && !m_credentials->certificateFile.isEmpty() &&
                       !m_credentials->privateKeyFile.isEmpty()
                   ? 1
                   : 0;
    default:
        return 1;
    }
}

uint32_t IConfigTask::connect()
{
    // Only the state flag changes; the worker is not involved and nothing is sent.
    m_connectionState = 1;
    return m_connectionState;
}

uint32_t IConfigTask::disconnect()
{
    m_connectionState = 0;
    return m_connectionState;
}

void IConfigTask::setAuthentication(AuthenticationType type, std::unique_ptr<ConnectionCredentials> credentials)
{
    m_authenticationType = type;
    // Takes ownership and frees the earlier credentials, so pointers into those must not be kept
    // across this call.
    m_credentials = std::move(credentials);
}

void IConfigTask::setTimeoutSeconds(uint32_t seconds)
{
    // Multiplied in 64 bits because 4294968 seconds would wrap to 704 ms in 32. The cap takes
    // effect from 2147484 seconds, which would be 2147484000 ms against a limit of 2147483647.
    const uint64_t ms = static_cast<uint64_t>(seconds) * 1000u;
    const uint64_t cap = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
    m_timeoutMs = static_cast<uint32_t>(ms > cap ? cap : ms);
}

void IConfigTask::setOwnTimestampMask(const HGCmnString& mask)
{
    auto* formatter = new (std::nothrow) ConfigDateTimeFormater();
    if (!formatter)
        HGCmnException::throwOutOfMemory();
    formatter->SetMask(mask.c_str());
    m_formatter = HGCmnRef<ConfigDateTimeFormater>::adopt(formatter);
    // Tells start to keep this formatter instead of replacing it with the default of the kind.
    m_ownFormatter = true;
}

void IConfigTask::setCertificateCheckInterval(uint32_t seconds)
{
    m_certificateCheckInterval = seconds;
    // Counts 10000000 units to the second: an interval of 60 gives 1200000000. The 64-bit product
    // cannot overflow for any 32-bit interval.
    const uint64_t back = static_cast<uint64_t>(seconds) * 2u * 10000000u;
    // The value is unsigned, so a step back past zero stops at 0 instead of wrapping to a huge
    // time.
    m_lastCertificateCheck = m_lastCertificateCheck > back ? m_lastCertificateCheck - back : 0;
}

void IConfigTask::addAction(ITriggerAction* action)
{
    if (!action)
        return;
    // Taken before the old entry is released: when the same action is added again, its count
    // cannot fall to zero in between.
    action->AddRef();
    const QString name = ToQString(action->actionName());
    auto existing = m_actions.find(name);
    if (existing != m_actions.end()) {
        if (existing.value())
            existing.value()->Release();
        existing.value() = action;
    } else {
        m_actions.insert(name, action);
    }
}

ITriggerAction* IConfigTask::findAction(const QString& actionName) const
{
    return m_actions.value(actionName, nullptr);
}

void IConfigTask::announceActions() const
{
    // Works on one snapshot, so the pointer tested here is the one called in the loop.
    const OctHostCallbacks host = HostCallbacks::snapshot();
    if (!host.registerAction)
        return;
    // The host receives a pointer to this local copy, not to the task's own field.
    const uint32_t kind = m_kind;
    for (auto it = m_actions.constBegin(); it != m_actions.constEnd(); ++it) {
        if (it.value())
            host.registerAction(&kind, m_connectionName.c_str(), it.value()->actionName().c_str());
    }
}

int IConfigTask::StoreText(VARIANT* value, const QString& text)
{
    // A named local, because c_str() must stay valid while the variant copies the text.
    const HGCmnString converted = ToHGCmnString(text);
    HGCmnVariant variant(converted.c_str());
    // copyTo clears the caller's old contents and gives it a copy of its own; the local variant
    // frees the original. A failed copy returns 0, whereas running out of memory while building
    // the variant throws.
    return variant.copyTo(value) == S_OK ? 1 : 0;
}

int IConfigTask::StoreNumber(VARIANT* value, uint32_t number)
{
    HGCmnVariant variant(number);
    return variant.copyTo(value) == S_OK ? 1 : 0;
}

ITriggerAction* IConfigTask::ActionOfNodeName(const char16_t* nodeName) const
{
    return findAction(NodeNames::actionName(nodeName));
}

int IConfigTask::getSystemItemValue(uint32_t itemId, const char16_t* nodeName, VARIANT* value)
{
    // The outer bounds of the known ids; gaps between them are caught by TaskItem::None.
    if (!value || itemId < 31 || itemId > 74)
        return 0;
    const TaskItem item = taskItemOf(itemId);
    switch (item) {
    case TaskItem::None:
        return 0;
    case TaskItem::ConnectionName:
        return StoreText(value, ToQString(m_connectionName));
    case TaskItem::ServerUri:
        return StoreText(value, ToQString(m_serverUri));
    case TaskItem::AuthenticationType:
        return StoreText(value, m_authenticationType == AuthenticationType::UsernameAndPassword ? QStringLiteral("Username and password")
                                : m_authenticationType == AuthenticationType::Certificate ? QStringLiteral("Certificate")
                                                                                            : QStringLiteral("Anonymous"));
    case TaskItem::SentRequests:
    case TaskItem::DroppedRequests: {
        // Summed on each query from the actions' counters, so a connection without actions reports
        // 0. The sum is 32-bit unsigned and wraps past 4294967295.
        uint32_t sum = 0;
        for (ITriggerAction* action : m_actions) {
            if (!action)
                return 0;
            sum += item == TaskItem::SentRequests ? action->sentCount() : action->droppedCount();
        }
        return StoreNumber(value, sum);
    }
    case TaskItem::TotalPending:
    case TaskItem::StoreAndForwardPending:
    case TaskItem::QueuePending:
    case TaskItem::PendingReplies: {
        const RequestCountKind kind = item == TaskItem::TotalPending             ? RequestCountKind::TotalPending
                                      : item == TaskItem::StoreAndForwardPending ? RequestCountKind::StoreAndForwardPending
                                      : item == TaskItem::QueuePending           ? RequestCountKind::QueuePending
                                                                                 : RequestCountKind::PendingReplies;
        // A connection whose worker does not exist has nothing pending.
        IRequestWorker* worker = getRequestWorker();
        return StoreNumber(value, worker ? worker->getRequestCount(ToQString(m_taskId), kind) : 0u);
    }
    default:
        // What remains are action items; nodeName has played no part up to here.
        break;
    }

    ITriggerAction* action = ActionOfNodeName(nodeName);
    if (!action)
        return 0;
    switch (item) {
    case TaskItem::ActionName:
        return StoreText(value, ToQString(action->actionName()));
    case TaskItem::TriggerType:
        return StoreText(value, QString::fromUtf16(triggerTypeText(action->triggerType())));
    case TaskItem::TriggerSettings:
        return StoreText(value, ToQString(action->triggerSettingsText()));
    case TaskItem::ActionSent:
        return StoreNumber(value, action->sentCount());
    case TaskItem::ActionFailed:
        return StoreNumber(value, action->failedCount());
    case TaskItem::ActionTimedOut:
        return StoreNumber(value, action->timedOutCount());
    case TaskItem::ActionDropped:
        return StoreNumber(value, action->droppedCount());
    case TaskItem::LastExecutionTime: {
        // Frees the old contents while vt still describes them; changing vt first would leak a
        // string held there.
        VariantClear(value);
        value->vt = VT_DATE;
        // A failed conversion still stores a VT_DATE, of value 0, and the item counts as answered.
        value->u.date = executionDate(action->lastExecutionTime());
        return 1;
    }
    default:
        return 0;
    }
}
