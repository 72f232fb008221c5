// ConnectionManager: the process-wide hub behind the host entry points. It
// keeps the trigger map (trigger key to trigger item), the certificate
// settings of the two destination kinds and the instance folder, dispatches
// fired triggers to their actions and answers system items.
//
// It owns the three request workers (REST, CouchDB, MongoDB) and the thread
// each of them lives on, for its whole life.
//
// Obtained only through GetConnectionManager(), released by the last
// OCTTerminate. The rooms below see it only through the narrow interfaces
// it implements: IConnectionServices (connection tasks, actions and
// requests, through their ConnectionContext) and IActionLookup (stored
// requests; installed for the manager's whole life). Its operations run on
// host threads under apiLock, except the system items, answered on host
// threads under the frame's systemItems lock held shared instead (the
// plug-in-wide ones read the workers' counters), and what the workers'
// threads read while they rebuild stored requests and check server
// certificates: the instance folder, the certificate settings and lists,
// which m_settingsMutex guards.
#pragma once

#include "delivery/ActionLookup.h"
#include "frame/CertificateList.h"
#include "octrestclient.h"
#include "platform/Mutex.h"
#include "platform/OleAuto.h"
#include "runtime/HGCmnList.h"
#include "runtime/HGCmnObject.h"
#include "runtime/HGCmnString.h"
#include "delivery/ConnectionContext.h"

#include <QNetworkProxy>
#include <QString>

#include <cstdint>
#include <memory>

class CouchDbRequestWorker;
class IConfigTask;
class IRequestWorker;
class ITriggerAction;
class MongoDbRequestWorker;
class QNetworkRequest;
class QThread;
class RestRequestWorker;

// System item ids answered for the whole plug-in.
namespace SystemItemId {
constexpr uint32_t kRestPendingRequests = 44;
constexpr uint32_t kRestPendingReplies = 45;
constexpr uint32_t kNoSqlPendingRequests = 59;
constexpr uint32_t kNoSqlPendingReplies = 60;
} // namespace SystemItemId

class ConnectionManager : public HGCmnObject, public IConnectionServices, public IActionLookup {
public:
    // What the configuration hands to the workers of one protocol side after
    // every text: the proxy of their network access, and the queue's mode
    // and bound.
    struct WorkerSettings {
        QNetworkProxy proxy{QNetworkProxy::NoProxy};
        uint32_t requestLimit = 10000;
        bool sequential = false;
    };

    ConnectionManager();

    ConnectionManager(const ConnectionManager&) = delete;
    ConnectionManager& operator=(const ConnectionManager&) = delete;

    void SetInstanceFolder(const HGCmnString& folder);
    HGCmnString instanceFolder() const override;

    // Stores the texts for kind 0x20 (REST) or 0x40 (NoSQL); a null entry
    // is stored as empty.
    void SetCertificateSettings(uint32_t kind, const char16_t* const texts[CertificateSettings::kCount]);
    CertificateSettings certificateSettings(uint32_t kind) const override;
    // Reads the trusted and rejected certificate folders of both kinds.
    void LoadCertificateLists();

    // Stores the trigger of a record; 1 when stored, 0 when not (a record
    // whose key is 0 is never stored).
    int AddTrigger(const OctTriggerRecord& record);
    // Runs the actions of a fired trigger; 1 when actions ran.
    int ExecuteActions(uint32_t taskIndex, uintptr_t triggerKey, const OctTriggerData* data);
    // Fills `value` (initialised; its old content is released) with a
    // system item; 1 when a value was stored.
    int GetSystemItemValue(uint32_t itemId, const char16_t* nodeName, VARIANT* value);

    // The connection name ("_System.Data_Destination.<kind>.<connection>")
    // or the action name ("...<connection>.<action>") of a node name: the
    // part at that position when the name is split at every "."; empty when
    // the name has too few parts (or is null).
    static QString ConnectionNameFromPath(const char16_t* nodeName);
    static QString ActionNameFromPath(const char16_t* nodeName);

    // Keeps the settings of both sides and hands them to the REST and the
    // CouchDB worker (proxy, sequential mode, queue bound); the NoSQL bound
    // also to the MongoDB worker.
    void ApplyProtocolSettings(const WorkerSettings& rest, const WorkerSettings& noSql);
    const WorkerSettings& workerSettings(uint32_t kind) const;

    // The workers, as connection tasks and actions see them. They exist
    // from construction to destruction.
    IRequestWorker* restWorker() const override;
    IRequestWorker* couchDbWorker() const override;
    IRequestWorker* mongoDbWorker() const override;

    // The certificate list of kind 0x20 (REST) or 0x40 (NoSQL), as it is
    // now (a shared copy).
    CertificateList certificateList(uint32_t kind) const override;

    // For an https connection with Certificate authentication: puts the
    // connection's client certificate and private key (files below the
    // instance folder) into the request's TLS configuration, or the kind's
    // default ones when the connection's files are missing.
    void ApplyClientCertificate(QNetworkRequest* request, const IRequestConnection& task) const override;
    // The action of that name in the connection with that task id and
    // kind (both exact); null when none matches. Not referenced.
    IRequestAction* FindAction(const QString& actionName, const QString& taskId, uint32_t kind) const override;

protected:
    ~ConnectionManager() override;

private:
    // Stops the worker threads and deletes the workers and then the
    // threads, in that order (destruction).
    void stopWorkers();

    HGCmnList m_triggerMap;                 // trigger key -> ConfigTriggerItem; type 0x2024
    // The workers and their threads, created by the constructor and reset
    // by stopWorkers in an order of its own (not in the order of the fields).
    std::unique_ptr<RestRequestWorker> m_restWorker;       // lives on m_restThread
    std::unique_ptr<QThread> m_restThread;
    std::unique_ptr<QThread> m_couchDbThread;
    std::unique_ptr<CouchDbRequestWorker> m_couchDbWorker; // lives on m_couchDbThread
    std::unique_ptr<QThread> m_mongoDbThread;
    std::unique_ptr<MongoDbRequestWorker> m_mongoDbWorker; // lives on m_mongoDbThread
    mutable Mutex m_settingsMutex;
    CertificateSettings m_restCertificates OCT_GUARDED_BY(m_settingsMutex);
    CertificateList m_restCertificateList OCT_GUARDED_BY(m_settingsMutex);
    CertificateSettings m_noSqlCertificates OCT_GUARDED_BY(m_settingsMutex);
    CertificateList m_noSqlCertificateList OCT_GUARDED_BY(m_settingsMutex);
    HGCmnString m_instanceFolder OCT_GUARDED_BY(m_settingsMutex);
    WorkerSettings m_restWorkerSettings;
    WorkerSettings m_noSqlWorkerSettings;
};
