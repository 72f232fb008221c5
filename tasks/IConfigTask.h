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

#include "config/ConfigDateTimeFormater.h"
#include "delivery/IRequestWorker.h"
#include "frame/CertificateList.h"
#include "tasks/ConnectionContext.h"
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

// How a connection authenticates.
enum class AuthenticationType : uint32_t {
    Anonymous = 0,
    UsernameAndPassword = 1,
    Certificate = 2,
    None = 255
};

// The credentials of an authentication: user and password, or the client
// certificate file, its private key file and the key's password (files
// relative to the instance folder).
struct ConnectionCredentials {
    HGCmnString user;
    HGCmnString password;
    HGCmnString certificateFile;
    HGCmnString privateKeyFile;
    HGCmnString keyPassword;
};

class IConfigTask : public HGCmnObject {
public:
    // Kinds of connections.
    static constexpr uint32_t kKindRest = 0x20;
    static constexpr uint32_t kKindNoSql = 0x40;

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
    virtual CertificateList getCertificateList() = 0;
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

    const HGCmnString& taskId() const { return m_taskId; }
    const HGCmnString& connectionName() const { return m_connectionName; }
    const HGCmnString& serverUri() const { return m_serverUri; }
    uint32_t kind() const { return m_kind; }
    AuthenticationType authenticationType() const { return m_authenticationType; }
    // Null unless the type is UsernameAndPassword or Certificate.
    const ConnectionCredentials* credentials() const { return m_credentials.get(); }
    uint32_t timeoutMs() const { return m_timeoutMs; }
    const StoreAndForwardSettings& storeAndForward() const { return m_storeAndForward; }
    bool isUtc() const { return m_utc != 0; }
    ConfigDateTimeFormater* timestampFormatter() const { return m_formatter.get(); }
    bool hasOwnTimestampFormatter() const { return m_ownFormatter; }
    int32_t localeId() const { return m_localeId; }
    bool isCertificateCheckDisabled() const { return m_certificateCheckDisabled != 0; }
    uint32_t certificateCheckInterval() const { return m_certificateCheckInterval; }
    // Shared by all actions of the connection; changed by whichever action
    // checks (under apiLock).
    FILETIME lastCertificateCheck() const { return m_lastCertificateCheck; }
    void setLastCertificateCheck(FILETIME time) { m_lastCertificateCheck = time; }
    bool isServerAvailable() const { return m_serverAvailable != 0; }
    void setServerAvailable(bool available) { m_serverAvailable = available ? 1 : 0; }
    IRequestWorker* requestWorker() const { return m_requestWorker; }
    // What the plug-in around this connection provides (handed down by the
    // configuration reader that created it).
    const ConnectionContext& context() const { return m_context; }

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
    const ConnectionContext m_context;
    uint32_t m_started = 0;
    uint32_t m_connectionState = 0;
    HGCmnString m_taskId;
    HGCmnString m_connectionName;
    HGCmnString m_serverUri;
    AuthenticationType m_authenticationType = AuthenticationType::None;
    std::unique_ptr<ConnectionCredentials> m_credentials;
    uint32_t m_timeoutMs = 0;
    StoreAndForwardSettings m_storeAndForward;
    uint32_t m_utc = 0;
    uint32_t m_certificateCheckDisabled = 0;
    HGCmnRef<ConfigDateTimeFormater> m_formatter;
    bool m_ownFormatter = false;
    int32_t m_localeId = 1031;
    QMap<QString, ITriggerAction*> m_actions; // one reference each
    const uint32_t m_kind;
    IRequestWorker* m_requestWorker = nullptr; // the manager's; set by start
    uint32_t m_certificateCheckInterval = 0;
    FILETIME m_lastCertificateCheck;
    uint32_t m_serverAvailable = 1;
};
