// IConfigTask: the base of every connection task, one object per REST or
// NOSQL connection line. It holds the connection's identity (task id and
// connection name), server URI, authentication, connect time-out,
// store-and-forward block, timestamp formatting and certificate-check state,
// owns the connection's actions by name, and answers the connection and
// action system items.
//
// Reference counted. The configuration reader creates, fills and validates
// a task and keeps it in its task list; OCTAddTask announces and starts it.
// Configuration, start and announcements run on host threads under apiLock.
// After start the workers read the time-out and store-and-forward settings
// from their own threads; those fields do not change any more. System items
// are answered on host threads without apiLock, so that a query never waits
// for a firing: the frame holds its systemItems lock shared meanwhile, which
// OCTAddTask holds exclusively while it changes the task list and starts
// tasks. The counters they read are atomic. (apiLock and systemItems are the
// frame's, above this room; the lock analysis cannot name them here.)
#pragma once

#include "actions/IActionConnection.h"
#include "config/ConfigDateTimeFormater.h"
#include "delivery/IRequestWorker.h"
#include "frame/CertificateList.h"
#include "delivery/ConnectionContext.h"
#include "platform/OleAuto.h"
#include "platform/WinTime.h"
#include "runtime/HGCmnList.h"
#include "runtime/HGCmnObject.h"
#include "runtime/HGCmnString.h"

#include <QMap>
#include <QString>

#include <cstdint>
#include <memory>

class ConfigFieldQueue;
class ITriggerAction;

// The connection's identity, authentication and time-out (what its requests
// read) and what its actions use are the bases' fields (IRequestConnection,
// IActionConnection); this class fills them.
class IConfigTask : public HGCmnObject, public IActionConnection {
public:
    // --- Virtual operations, in their slot order.

    // The connection manager's worker of this kind; null while there is none.
    virtual IRequestWorker* getRequestWorker() = 0;
    // Takes the configuration's locale and the kind's default formatter,
    // registers with the worker, opens store-and-forward when active, starts
    // every action. Runs once (OCTAddTask skips started tasks).
    virtual void start();
    virtual uint32_t getStartState() const { return m_started; }
    // 1 valid, 0 invalid: task id and connection name present, and the
    // credentials the authentication type needs.
    virtual int validate() const;
    // Connection state: 0 disconnected, 1 connected.
    virtual uint32_t connect();
    virtual uint32_t getConnectionState() const { return m_connectionState; }
    virtual uint32_t disconnect();
    // Fills `value` (an initialised VARIANT, cleared first) with a
    // connection or action item; 1 when a value was stored, 0 otherwise
    // (`value` untouched).
    virtual int getSystemItemValue(uint32_t itemId, const char16_t* nodeName, VARIANT* value);
    // The certificate list of this kind.
    CertificateList getCertificateList() override = 0;
    // Creates an action of this kind from the kind-specific fields of a
    // request line; null when a field rule fails (nothing is left behind).
    virtual ITriggerAction* createAction(const HGCmnString& conditionText, const HGCmnString& actionName,
                                         ConfigFieldQueue& fields) = 0;

    // --- Configuration, filled by the reader before the task is stored.

    void setAuthentication(AuthenticationType type, std::unique_ptr<ConnectionCredentials> credentials);
    // Seconds; kept as milliseconds (0: no time-out), capped at INT32_MAX ms.
    void setTimeoutSeconds(uint32_t seconds);
    StoreAndForwardSettings& storeAndForward() { return m_storeAndForward; }
    void setUtc(bool utc) { m_utc = utc ? 1 : 0; }
    // Gives the connection a formatter of its own with this mask; releases
    // the one it had. Throws HGCmnException "Out of memory" when it cannot.
    void setOwnTimestampMask(const HGCmnString& mask);
    void setCertificateCheckDisabled(bool disabled) { m_certificateCheckDisabled = disabled ? 1 : 0; }
    // Also moves the last check back by twice the interval, so that the
    // first check is due at once.
    void setCertificateCheckInterval(uint32_t seconds);

    // --- Actions.

    // Enters an action under its name (one reference); an action already
    // stored under the name is released and replaced.
    void addAction(ITriggerAction* action);
    // The action of that name (exact), not referenced; null when absent.
    ITriggerAction* findAction(const QString& actionName) const;
    const QMap<QString, ITriggerAction*>& actions() const { return m_actions; }
    // Calls the host's registerAction for every action, in name order.
    void announceActions() const;

    // --- Read access.

    const StoreAndForwardSettings& storeAndForward() const { return m_storeAndForward; }
    bool hasOwnTimestampFormatter() const { return m_ownFormatter; }
    int32_t localeId() const { return m_localeId; }

protected:
    IConfigTask(const ConnectionContext& context, uint32_t kind, const HGCmnString& taskId,
                const HGCmnString& connectionName, const HGCmnString& serverUri);
    ~IConfigTask() override;

    // Stores a text or a 32-bit unsigned value into the caller's VARIANT.
    static int StoreText(VARIANT* value, const QString& text);
    static int StoreNumber(VARIANT* value, uint32_t number);
    // The action a node name addresses; null when absent.
    ITriggerAction* ActionOfNodeName(const char16_t* nodeName) const;

    void setServerUri(const HGCmnString& uri) { m_serverUri = uri; }

private:
    uint32_t m_started = 0;
    uint32_t m_connectionState = 0;
    StoreAndForwardSettings m_storeAndForward;
    bool m_ownFormatter = false;
    int32_t m_localeId = 1031;
    QMap<QString, ITriggerAction*> m_actions; // one reference each
};
