#include "frame/ConnectionManager.h"

#include "actions/ConfigTriggerItem.h"
#include "actions/ITriggerAction.h"
#include "config/ConfigClientParser.h"
#include "delivery/CouchDbRequestWorker.h"
#include "delivery/MongoDbRequestWorker.h"
#include "delivery/RestRequestWorker.h"
#include "frame/HostCallbacks.h"
#include "frame/PluginFrame.h"
#include "runtime/HGCmnConvert.h"
#include "tasks/IConfigTask.h"
#include "tasks/NodeNames.h"

#include <QNetworkAccessManager>
#include <QStringList>
#include <QThread>

namespace {

// How long destruction waits for each worker thread to end.
constexpr unsigned long kThreadWaitMs = 2000;
// The REST worker's network lanes (threads that send and handle replies):
// a parallel connection's six sockets are served by three threads, two
// each. OCT_REST_NETWORK_LANES (1 to RequestQueue::kMaxLanes) replaces it
// for the process.
constexpr int kRestNetworkLanes = 3;

// The REST worker's lane count: kRestNetworkLanes unless the environment
// names another; anything but a count in range is traced and ignored.
int restNetworkLanes()
{
    const QString text = qEnvironmentVariable("OCT_REST_NETWORK_LANES");
    if (text.isEmpty())
        return kRestNetworkLanes;
    bool ok = false;
    const int lanes = text.toInt(&ok);
    if (!ok || lanes < 1 || lanes > RequestQueue::kMaxLanes) {
        HostTraceF(0, 1, u"ConnectionManager: OCT_REST_NETWORK_LANES is no count of 1 to %d: %s; %d lanes are used.",
                   RequestQueue::kMaxLanes, Utf16Of(text), kRestNetworkLanes);
        return kRestNetworkLanes;
    }
    return lanes;
}

// A started thread for an HTTP worker, which moves there with its network
// manager. The name is the thread's name in the system's tools.
std::unique_ptr<QThread> startHttpWorkerThread(RestRequestWorker* worker, const char* name)
{
    auto thread = std::make_unique<QThread>();
    thread->setObjectName(QString::fromLatin1(name));
    thread->start(QThread::InheritPriority);
    worker->moveToThread(thread.get());
    worker->networkManager()->moveToThread(thread.get());
    return thread;
}

// Quits and waits for a worker thread. A thread that does not end within
// the wait is reported and then waited for without limit: deleting a
// running thread (and unloading the code it runs) is not an option.
void stopThread(QThread* thread, const char16_t* name)
{
    thread->quit();
    if (thread->wait(kThreadWaitMs))
        return;
    HostTraceF(0, 0, u"ConnectionManager: the %s thread did not end within %lu ms; waiting on", name,
               static_cast<uint32_t>(kThreadWaitMs));
    thread->wait();
}

// Stores a plug-in-wide count as a 32-bit unsigned VARIANT.
int storePluginCount(VARIANT* value, uint32_t count)
{
    VariantClear(value);
    value->vt = VT_UI4;
    value->u.ulVal = count;
    return 1;
}

} // namespace

ConnectionManager::ConnectionManager()
{
    HGCmnListOptions options;
    options.typeWord = HGCmnListType::kMapOfObjectsByNumber;
    options.bucketCount = 17;
    options.nodesPerBlock = 10;
    m_triggerMap.create(options);

    SetTraceId(NamedTraceId(u"ConnectionManager").c_str());
    HostTraceF(0, 3, u"ConnectionManager: Created [%s] !", GetTraceId());

    m_restWorker = std::make_unique<RestRequestWorker>();
    m_restThread = startHttpWorkerThread(m_restWorker.get(), "oct-rest");
    m_restWorker->startNetworkLanes(restNetworkLanes(), "oct-rest");
    m_couchDbWorker = std::make_unique<CouchDbRequestWorker>();
    m_couchDbThread = startHttpWorkerThread(m_couchDbWorker.get(), "oct-couchdb");
    m_mongoDbWorker = std::make_unique<MongoDbRequestWorker>();
    m_mongoDbThread = std::make_unique<QThread>();
    m_mongoDbThread->setObjectName(QStringLiteral("oct-mongodb"));
    m_mongoDbThread->start(QThread::InheritPriority);
    m_mongoDbWorker->moveToThread(m_mongoDbThread.get());

    // Stored requests find their actions here from now on, on the workers'
    // threads too; stopWorkers withdraws this once those threads ended.
    InstallActionLookup(this);
}

ConnectionManager::~ConnectionManager()
{
    stopWorkers();
    HostTraceF(0, 3, u"ConnectionManager: Destroyed [%s] !", GetTraceId());
}

void ConnectionManager::stopWorkers()
{
    m_restWorker->endWork();
    m_couchDbWorker->endWork();
    m_restWorker->waitForNetworkManager();
    m_couchDbWorker->waitForNetworkManager();

    stopThread(m_restThread.get(), u"REST");
    m_restWorker->stopNetworkLanes();
    stopThread(m_couchDbThread.get(), u"CouchDB");
    stopThread(m_mongoDbThread.get(), u"MongoDB");
    // No worker thread runs any more: no stored request is read back.
    InstallActionLookup(nullptr);

    // The threads have ended: what lived on them may go from here, in this
    // order. The network managers first: their workers still point at them
    // and their replies are connected to the workers' slots. Then the
    // workers, then the threads: a thread object outlives every object that
    // lived on it.
    for (RestRequestWorker* worker :
         {static_cast<RestRequestWorker*>(m_restWorker.get()), static_cast<RestRequestWorker*>(m_couchDbWorker.get())}) {
        delete worker->networkManager();
        worker->releaseNetworkManager();
    }
    m_restWorker.reset();
    m_couchDbWorker.reset();
    m_mongoDbWorker.reset();
    m_restThread.reset();
    m_couchDbThread.reset();
    m_mongoDbThread.reset();
}

IRequestWorker* ConnectionManager::restWorker() const
{
    return m_restWorker.get();
}

IRequestWorker* ConnectionManager::couchDbWorker() const
{
    return m_couchDbWorker.get();
}

IRequestWorker* ConnectionManager::mongoDbWorker() const
{
    return m_mongoDbWorker.get();
}

void ConnectionManager::SetInstanceFolder(const HGCmnString& folder)
{
    MutexLocker lock(&m_settingsMutex);
    m_instanceFolder = folder;
}

HGCmnString ConnectionManager::instanceFolder() const
{
    MutexLocker lock(&m_settingsMutex);
    return m_instanceFolder;
}

void ConnectionManager::SetCertificateSettings(uint32_t kind, const char16_t* const texts[CertificateSettings::kCount])
{
    CertificateSettings read;
    for (int i = 0; i < CertificateSettings::kCount; ++i)
        read.texts[i] = texts ? texts[i] : nullptr;
    MutexLocker lock(&m_settingsMutex);
    (kind == OCT_KIND_REST ? m_restCertificates : m_noSqlCertificates) = read;
}

CertificateSettings ConnectionManager::certificateSettings(uint32_t kind) const
{
    MutexLocker lock(&m_settingsMutex);
    return kind == OCT_KIND_REST ? m_restCertificates : m_noSqlCertificates;
}

int ConnectionManager::AddTrigger(const OctTriggerRecord& record)
{
    if (record.key == 0)
        return 0;
    HGCmnRef<ConfigTriggerItem> item = HGCmnRef<ConfigTriggerItem>::adopt(new ConfigTriggerItem());
    if (const OctTriggerDescription* description = record.description) {
        const char16_t* name = description->preferredName ? description->preferredName : description->name;
        if (name)
            item->setName(name);
    }
    if (GetClientParser()->Parse(record.configText, item.get()) != 1)
        return 0;
    const HGCmnList& actions = item->actions();
    for (HGCmnListPosition position = actions.startPosition(); position;) {
        if (auto* action = static_cast<ITriggerAction*>(actions.next(position)))
            action->SetTriggerSettings(record.key);
    }
    // The map takes its own reference; an item stored under the same key
    // before stays the one that lookups find.
    return m_triggerMap.add(item.get(), HGCmnListKey::numeric(record.key)) ? 1 : 0;
}

int ConnectionManager::ExecuteActions(uint32_t taskIndex, uintptr_t triggerKey, const OctTriggerData* data)
{
    const uint32_t handle = TaskHandleOf(taskIndex);
    HostTrace(handle, 3, u"ExecuteActions");

    HGCmnRef<ConfigTriggerItem> item = HGCmnRef<ConfigTriggerItem>::adopt(
        static_cast<ConfigTriggerItem*>(m_triggerMap.findByKey(HGCmnListKey::numeric(triggerKey))));
    if (!item) {
        HostTraceF(handle, 1, u"ExecuteActions: Invalid trigger key: 0x%zX", triggerKey);
        return 0;
    }
    if (GetClientParser()->taskList().isEmpty())
        return 0;
    const HGCmnList& actions = item->actions();
    HostTraceF(handle, 3, u"Defined Actions: %lu", static_cast<uint32_t>(actions.count()));
    if (actions.isEmpty()) {
        HostTrace(handle, 3, u"ExecuteActions: There are no configured actions");
        return 0;
    }

    // The condition cache of this firing, shared by all its actions. With
    // one action nothing would read it: no lists are made (a list never
    // made finds nothing and takes nothing).
    HGCmnList trueConditions;
    HGCmnList falseConditions;
    if (actions.count() > 1) {
        HGCmnListOptions options;
        options.typeWord = HGCmnListType::kListOfStrings;
        trueConditions.create(options);
        falseConditions.create(options);
    }
    for (HGCmnListPosition position = actions.startPosition(); position;) {
        if (auto* action = static_cast<ITriggerAction*>(actions.next(position)))
            action->Execute(taskIndex, triggerKey, data, trueConditions, falseConditions);
    }
    HostTrace(handle, 3, u"Execute Actions: terminated !");
    return 1;
}

int ConnectionManager::GetSystemItemValue(uint32_t itemId, const char16_t* nodeName, VARIANT* value)
{
    if (!value)
        return 0;
    switch (itemId) {
    case SystemItemId::kRestPendingRequests:
        return storePluginCount(value, m_restWorker ? m_restWorker->totalPendingRequests() : 0u);
    case SystemItemId::kRestPendingReplies:
        return storePluginCount(value, m_restWorker ? m_restWorker->totalPendingReplies() : 0u);
    case SystemItemId::kNoSqlPendingRequests:
        return storePluginCount(value, (m_couchDbWorker ? m_couchDbWorker->totalPendingRequests() : 0u) +
                                           (m_mongoDbWorker ? m_mongoDbWorker->heldCount() : 0u));
    case SystemItemId::kNoSqlPendingReplies:
        return storePluginCount(value, (m_couchDbWorker ? m_couchDbWorker->totalPendingReplies() : 0u) +
                                           (m_mongoDbWorker ? m_mongoDbWorker->executingCount() : 0u));
    default:
        break;
    }

    // Connection and action items: the first connection of that name.
    const HGCmnList& tasks = GetClientParser()->taskList();
    if (tasks.isEmpty())
        return 0;
    const HGCmnString connectionName = ToHGCmnString(ConnectionNameFromPath(nodeName));
    for (HGCmnListPosition position = tasks.startPosition(); position;) {
        auto* task = static_cast<IConfigTask*>(tasks.next(position));
        if (task && task->connectionName() == connectionName)
            return task->getSystemItemValue(itemId, nodeName, value);
    }
    return 0;
}

QString ConnectionManager::ConnectionNameFromPath(const char16_t* nodeName)
{
    return NodeNames::connectionName(nodeName);
}

QString ConnectionManager::ActionNameFromPath(const char16_t* nodeName)
{
    return NodeNames::actionName(nodeName);
}

void ConnectionManager::ApplyProtocolSettings(const WorkerSettings& rest, const WorkerSettings& noSql)
{
    m_restWorkerSettings = rest;
    m_noSqlWorkerSettings = noSql;
    const std::pair<RestRequestWorker*, const WorkerSettings*> workers[] = {{m_restWorker.get(), &rest},
                                                                            {m_couchDbWorker.get(), &noSql}};
    for (const auto& [worker, settings] : workers) {
        if (!worker)
            continue;
        worker->setProxy(settings->proxy);
        worker->setSequential(settings->sequential);
        worker->setMaxQueueSize(settings->requestLimit);
    }
    // The MongoDB worker bounds each connection's queue by the NoSQL limit;
    // it runs one insert per connection whatever the mode says.
    if (m_mongoDbWorker)
        m_mongoDbWorker->setMaxWaitingRequests(noSql.requestLimit);
}

const ConnectionManager::WorkerSettings& ConnectionManager::workerSettings(uint32_t kind) const
{
    return kind == OCT_KIND_REST ? m_restWorkerSettings : m_noSqlWorkerSettings;
}

CertificateList ConnectionManager::certificateList(uint32_t kind) const
{
    MutexLocker lock(&m_settingsMutex);
    return kind == OCT_KIND_REST ? m_restCertificateList : m_noSqlCertificateList;
}

// --- Certificates and action lookup ---------------------------------------------

void ConnectionManager::LoadCertificateLists()
{
    const QString instanceFolder = ToQString(this->instanceFolder());
    // Trusted first, then rejected: a certificate in both ends up rejected.
    // Entries are never removed; every call adds or updates. The lists are
    // read from files outside the lock and then put in place.
    auto loadGroup = [&instanceFolder](const CertificateSettings& settings, CertificateList* list) {
        const HGCmnString& trusted = settings.texts[CertificateSettings::kTrustedFolder];
        if (!trusted.isEmpty())
            AddCertificatesFromFolder(list, CertificateFolderPath(instanceFolder, ToQString(trusted)), 1);
        const HGCmnString& rejected = settings.texts[CertificateSettings::kRejectedFolder];
        if (!rejected.isEmpty())
            AddCertificatesFromFolder(list, CertificateFolderPath(instanceFolder, ToQString(rejected)), 0);
    };
    CertificateList rest = certificateList(OCT_KIND_REST);
    CertificateList noSql = certificateList(OCT_KIND_NOSQL);
    loadGroup(certificateSettings(OCT_KIND_REST), &rest);
    loadGroup(certificateSettings(OCT_KIND_NOSQL), &noSql);
    MutexLocker lock(&m_settingsMutex);
    m_restCertificateList = rest;
    m_noSqlCertificateList = noSql;
}

void ConnectionManager::ApplyClientCertificate(QNetworkRequest* request, const IRequestConnection& task) const
{
    if (!request || !ToQString(task.serverUri()).contains(QLatin1String("https://")) ||
        task.authenticationType() != AuthenticationType::Certificate)
        return;
    // '/' is the platform's separator.
    const QString base = ToQString(instanceFolder()) + QLatin1Char('/');
    QSslConfiguration configuration = request->sslConfiguration();

    // The connection's own files; the kind's defaults unless its key was set.
    bool fallback = true;
    if (const ConnectionCredentials* credentials = task.credentials()) {
        LoadClientCertificate(&configuration, CertificateFilePath(base, ToQString(credentials->certificateFile)));
        const QString keyPassword = ToQString(credentials->keyPassword);
        const QByteArray password = keyPassword.isEmpty() ? QByteArray() : keyPassword.toLocal8Bit();
        if (LoadClientPrivateKey(&configuration, CertificateFilePath(base, ToQString(credentials->privateKeyFile)),
                                 password))
            fallback = false;
    }
    if (fallback) {
        const CertificateSettings settings = certificateSettings(task.kind());
        LoadClientCertificate(
            &configuration,
            CertificateFilePath(base, ToQString(settings.texts[CertificateSettings::kClientCertificateFile])));
        LoadClientPrivateKey(
            &configuration,
            CertificateFilePath(base, ToQString(settings.texts[CertificateSettings::kClientPrivateKeyFile])),
            QByteArray());
    }
    request->setSslConfiguration(configuration);
}

IRequestAction* ConnectionManager::FindAction(const QString& actionName, const QString& taskId, uint32_t kind) const
{
    return GetClientParser()->FindAction(actionName, taskId, kind);
}
