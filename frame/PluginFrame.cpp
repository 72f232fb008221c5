#include "frame/PluginFrame.h"

#include "config/ConfigClientParser.h"
#include "frame/ConnectionManager.h"
#include "frame/HostCallbacks.h"
#include "frame/InstanceFolder.h"
#include "platform/ProcessEnv.h"
#include "runtime/HGCmnMutex.h"
#include "runtime/HGCmnRuntime.h"
#include "tasks/IConfigTask.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QStringList>

#include <atomic>
#include <cstdlib>
#include <shared_mutex>
#include <thread>

namespace {

std::atomic<uint32_t> g_pluginState{static_cast<uint32_t>(PluginStateValue::BeforeLoad)};
std::atomic<uint32_t> g_taskSlots[kTaskSlotCount];        // written under apiLock, read by any thread

// The three locks, constructed when the library loads and destroyed when it
// unloads, so that they outlive every entry point and the unload itself
// (statics of this library would be destroyed in an order of their own).
//
// systemItems guards what system-item queries read against the calls that
// change it: OCTAddTask (the task list, the connections' action maps, the
// trigger settings of new actions) and the release of the singletons. It is
// taken exclusively inside apiLock by those, and shared by
// OCTGetValueForSystemItem alone, so that a query never waits for a firing,
// which may take as long as a connection's time-out (a certificate probe).
// Everything else a query reads is atomic or has a lock of its own (the
// action counters, the request queues).
//
// The order: api, then systemItems, then manager or parser (never both).
// systemItems is no capability of the lock analysis: what it guards lives
// in the rooms below the frame, and a query takes it only when its own
// thread does not hold it already, which the analysis cannot express.
struct FrameLocks {
    HGCmnMutex api;
    HGCmnMutex manager OCT_ACQUIRED_AFTER(api);
    HGCmnMutex parser OCT_ACQUIRED_AFTER(api);
    std::shared_mutex systemItems;
    // The thread holding systemItems exclusively: a host that asks for a
    // system item from inside one of its callbacks during OCTAddTask would
    // otherwise wait for itself.
    std::atomic<std::thread::id> systemItemsWriter{};
};
FrameLocks* g_locks = nullptr; // owned; set by OnLibraryLoad, cleared by OnLibraryUnload

uint32_t g_initCount OCT_GUARDED_BY(g_locks->api) = 0;

// Holds systemItems exclusively for its lifetime.
class SystemItemsChange {
public:
    SystemItemsChange() : m_lock(g_locks->systemItems) { g_locks->systemItemsWriter.store(std::this_thread::get_id()); }
    ~SystemItemsChange() { g_locks->systemItemsWriter.store(std::thread::id()); }
    SystemItemsChange(const SystemItemsChange&) = delete;
    SystemItemsChange& operator=(const SystemItemsChange&) = delete;

private:
    std::unique_lock<std::shared_mutex> m_lock;
};

HGCmnMutex& apiLock() OCT_RETURN_CAPABILITY(g_locks->api);
HGCmnMutex& managerLock() OCT_RETURN_CAPABILITY(g_locks->manager);
HGCmnMutex& parserLock() OCT_RETURN_CAPABILITY(g_locks->parser);

HGCmnMutex& apiLock()
{
    return g_locks->api;
}
HGCmnMutex& managerLock()
{
    return g_locks->manager;
}
HGCmnMutex& parserLock()
{
    return g_locks->parser;
}

ConnectionManager* g_connectionManager OCT_GUARDED_BY(g_locks->manager) = nullptr; // owning reference
ConfigClientParser* g_clientParser OCT_GUARDED_BY(g_locks->parser) = nullptr;      // owning reference

// The connection manager as the process-wide reader hands it to the
// connections it creates and as it receives the reader's settings. Each call
// goes to the manager of the moment, created on first use: the reader may
// exist before the manager does, and after the last OCTTerminate both go
// and come back as new objects.
class PluginServices final : public IConnectionServices, public IProtocolSettingsSink {
public:
    IRequestWorker* restWorker() const override { return GetConnectionManager()->restWorker(); }
    IRequestWorker* couchDbWorker() const override { return GetConnectionManager()->couchDbWorker(); }
    IRequestWorker* mongoDbWorker() const override { return GetConnectionManager()->mongoDbWorker(); }
    CertificateList certificateList(uint32_t kind) const override
    {
        return GetConnectionManager()->certificateList(kind);
    }
    CertificateSettings certificateSettings(uint32_t kind) const override
    {
        return GetConnectionManager()->certificateSettings(kind);
    }
    HGCmnString instanceFolder() const override { return GetConnectionManager()->instanceFolder(); }
    void ApplyClientCertificate(QNetworkRequest* request, const IRequestConnection& task) const override
    {
        GetConnectionManager()->ApplyClientCertificate(request, task);
    }
    void ApplyProtocolSettings(const ProtocolSettings& rest, const ProtocolSettings& noSql) override
    {
        const ConnectionManager::WorkerSettings restWorkers{rest.proxy, rest.requestLimit, rest.sequential};
        const ConnectionManager::WorkerSettings noSqlWorkers{noSql.proxy, noSql.requestLimit, noSql.sequential};
        GetConnectionManager()->ApplyProtocolSettings(restWorkers, noSqlWorkers);
    }
};
PluginServices g_pluginServices; // no state of its own

// The application object this library created at load, if it created one.
QCoreApplication* g_ownApplication = nullptr;
int g_applicationArgc = 1;
char g_applicationArg0[] = "";
char* g_applicationArgv[] = {g_applicationArg0, nullptr};

bool isInitialized()
{
    return g_pluginState.load() == static_cast<uint32_t>(PluginStateValue::Initialized);
}

void setState(PluginStateValue state)
{
    g_pluginState.store(static_cast<uint32_t>(state));
}

// Releases the manager (its destruction stops the workers), then the parser.
//
// The manager stays published while it goes: until its workers' threads
// have stopped, code on those threads (a stored request rebuilt, a server
// certificate checked) may still ask GetConnectionManager() for it. Holding
// managerLock across the release would block such a thread while the
// release waits for it to end; clearing the pointer first would have it
// create a second manager. So the lock is taken only to read the pointer
// and, once the release is done, to clear it.
void releaseSingletons()
{
    SystemItemsChange change;
    ConnectionManager* manager = nullptr;
    {
        HGCmnMutexLocker lock(managerLock());
        manager = g_connectionManager;
    }
    if (manager) {
        manager->Release();
        HGCmnMutexLocker lock(managerLock());
        g_connectionManager = nullptr;
    }
    {
        HGCmnMutexLocker parser(parserLock());
        if (g_clientParser)
            g_clientParser->Release();
        g_clientParser = nullptr;
    }
}

// Asks the host for the certificate texts of one kind and hands them to the
// manager; the host's texts are freed with free().
void fetchCertificateSettings(ConnectionManager* manager, uint32_t kind, const char16_t* kindName)
{
    char16_t* texts[CertificateSettings::kCount] = {};
    OctHostCallbacks host = HostCallbacks::snapshot();
    if (host.getCertificateSettings)
        host.getCertificateSettings(kindName, texts);
    manager->SetCertificateSettings(kind, texts);
    for (char16_t* text : texts)
        std::free(text);
}

} // namespace

namespace PluginFrame {

void OnLibraryLoad()
{
    g_locks = new FrameLocks();
    // Qt stays loaded once it was: the threads of the workers and of Qt's
    // network layer leave through Qt's code after they were waited for, and
    // Qt cannot be loaded a second time into the same process anyway.
    if (!PinModuleOf(reinterpret_cast<const void*>(&qVersion)) ||
        !PinModuleOf(reinterpret_cast<const void*>(&QNetworkAccessManager::staticMetaObject)))
        OutputDebugString(u"PluginFrame: Qt could not be kept loaded; unloading the plug-in may fail\n");
    HGCmnRuntimeStart();
    if (!QCoreApplication::instance()) {
        g_ownApplication = new QCoreApplication(g_applicationArgc, g_applicationArgv);
        // The application object we own is deleted while the library is
        // unloaded, that is while the dynamic loader holds its lock. Plug-ins
        // that Qt loaded for it (the network bearer plug-ins behind every
        // network access manager) would then be unloaded on Qt's bearer
        // thread, which waits for that lock while the deletion waits for the
        // thread: five seconds of stall on every unload. The plug-in needs
        // no Qt plug-ins, so its own application object loads none.
        QCoreApplication::setLibraryPaths(QStringList());
        QCoreApplication::processEvents();
    }
    setState(PluginStateValue::Loaded);
}

void OnLibraryUnload()
{
    // A host that unloads the library without a final OCTTerminate (after a
    // nested OCTInitialize the count cannot reach zero again) would leave the
    // singletons and their threads behind. Release them here, without
    // calling the host any more: it may be going away as well.
    HostCallbacks::clear();
    releaseSingletons();
    delete g_ownApplication;
    g_ownApplication = nullptr;
    HGCmnRuntimeStop();
    setState(PluginStateValue::Unloaded);
    delete g_locks;
    g_locks = nullptr;
}

PluginStateValue State()
{
    return static_cast<PluginStateValue>(g_pluginState.load());
}

OctStatus Initialize(const OctHostCallbacks* callbacks)
{
    HGCmnMutexLocker api(apiLock());
    setState(PluginStateValue::Initialized);
    if (g_initCount == 0) {
        HostCallbacks::install(callbacks);
        HostCallbacks::readAnnouncedTraceLevel();
        for (auto& slot : g_taskSlots)
            slot.store(0);
    }
    HostTrace(0, 3, u"OCTInitialize - REST Client");
    ++g_initCount;
    return OCT_S_OK;
}

OctStatus Terminate()
{
    HGCmnMutexLocker api(apiLock());
    if (!isInitialized())
        return OCT_E_FAIL;
    setState(PluginStateValue::Terminated);
    HostTrace(0, 3, u"OCTTerminate - REST Client");
    --g_initCount;
    if (g_initCount == 0) {
        releaseSingletons();
        HostCallbacks::clear();
    }
    return OCT_S_OK;
}

OctStatus AddTask(uint32_t taskHandle, const char16_t* configText, uint32_t triggerCount,
                  const OctTriggerRecord* triggers, uint32_t itemCount, const OctItemRecord* items,
                  uint32_t* taskIndex, uintptr_t** triggerKeys, const OctItemRecord*** itemRefs)
{
    HGCmnMutexLocker api(apiLock());
    if (!isInitialized())
        return OCT_E_FAIL;
    SystemItemsChange change;
    HostTrace(taskHandle, 3, u"OCTAddTask - REST Client");

    uint32_t slot = 0;
    while (slot < kTaskSlotCount && g_taskSlots[slot].load() != 0)
        ++slot;
    if (slot == kTaskSlotCount)
        return OCT_E_FAIL;
    g_taskSlots[slot].store(taskHandle);

    // A null array counts as no records.
    if (!items)
        itemCount = 0;
    if (!triggers)
        triggerCount = 0;

    HostTrace(taskHandle, 3, u"traceOCTItems");
    HostTraceF(taskHandle, 3, u"  OCTItems: %lu", itemCount);
    for (uint32_t i = 0; i < itemCount; ++i) {
        const char16_t* subscriptionId = items[i].subscriptionItemId ? items[i].subscriptionItemId : u"";
        const char16_t* itemId = items[i].itemId ? items[i].itemId : u"";
        HostTraceF(taskHandle, 3, u"    [%3.3lu] ##### Subscription Item ID: %s | OCT Item ID: %s", i,
                   subscriptionId, itemId);
    }

    HGCmnString instanceFolder;
    if (!BuildInstanceFolder(&instanceFolder))
        return OCT_E_FAIL;

    ConnectionManager* manager = GetConnectionManager();
    manager->SetInstanceFolder(instanceFolder);
    fetchCertificateSettings(manager, OCT_KIND_REST, u"REST");
    fetchCertificateSettings(manager, OCT_KIND_NOSQL, u"NoSQL");
    manager->LoadCertificateLists();

    GetClientParser()->Parse(configText, nullptr);

    if (itemRefs && *itemRefs) {
        for (uint32_t i = 0; i < itemCount; ++i)
            (*itemRefs)[i] = &items[i];
    }
    for (uint32_t i = 0; i < triggerCount; ++i) {
        if (triggerKeys && *triggerKeys)
            (*triggerKeys)[i] = triggers[i].key;
        manager->AddTrigger(triggers[i]);
    }

    const HGCmnList& tasks = GetClientParser()->taskList();
    OctHostCallbacks host = HostCallbacks::snapshot();
    for (uint32_t kind : {OCT_KIND_REST, OCT_KIND_NOSQL}) {
        if (host.registerKind)
            host.registerKind(&kind);
        for (HGCmnListPosition position = tasks.startPosition(); position;) {
            auto* task = static_cast<IConfigTask*>(tasks.next(position));
            if (!task || task->kind() != kind)
                continue;
            if (host.registerConnection)
                host.registerConnection(&kind, task->connectionName().c_str());
            task->announceActions();
        }
    }
    for (HGCmnListPosition position = tasks.startPosition(); position;) {
        auto* task = static_cast<IConfigTask*>(tasks.next(position));
        if (!task || (task->kind() != OCT_KIND_REST && task->kind() != OCT_KIND_NOSQL) || task->getStartState() != 0)
            continue;
        task->start();
        task->connect();
    }

    if (taskIndex)
        *taskIndex = slot + 1;
    return OCT_S_OK;
}

OctStatus RemoveTask(uint32_t task)
{
    HGCmnMutexLocker api(apiLock());
    if (!isInitialized())
        return OCT_E_FAIL;
    HostTrace(task, 3, u"OCTRemoveTask - REST Client");
    return OCT_S_OK;
}

OctStatus FireTrigger(uint32_t taskIndex, uintptr_t triggerKey, const OctTriggerData* data)
{
    HGCmnMutexLocker api(apiLock());
    if (!isInitialized())
        return OCT_E_FAIL;
    const uint32_t handle = TaskHandleOf(taskIndex);
    HostTrace(handle, 3, u"OCTFireTrigger - REST Client");
    const uint32_t changedCount =
        data && data->dataChanged && data->dataChanged->count > 0 ? static_cast<uint32_t>(data->dataChanged->count) : 0u;
    const uint32_t triggerType = data ? data->type : 0u;
    HostTraceF(handle, 2, u"  Number of datachanged items: %lu - Trigger type: %lu", changedCount, triggerType);
    GetConnectionManager()->ExecuteActions(taskIndex, triggerKey, data);
    HostTrace(handle, 3, u"OCTFireTrigger terminated !");
    return OCT_S_OK;
}

OctStatus GetValueForSystemItem(uint32_t itemId, const char16_t* nodeName, OctVariant* value)
{
    if (!isInitialized())
        return OCT_E_FAIL;
    if (nodeName && nodeName[0] == 0)
        return OCT_S_NOVALUE;
    // The task list must not be read while OCTAddTask changes it; a firing
    // in progress does not hold the query up.
    std::shared_lock<std::shared_mutex> items(g_locks->systemItems, std::defer_lock);
    if (g_locks->systemItemsWriter.load() != std::this_thread::get_id())
        items.lock();
    return GetConnectionManager()->GetSystemItemValue(itemId, nodeName, value) ? OCT_S_OK : OCT_S_NOVALUE;
}

} // namespace PluginFrame

uint32_t TaskHandleOf(uint32_t taskIndex)
{
    if (taskIndex < 1 || taskIndex > kTaskSlotCount)
        return 0;
    return g_taskSlots[taskIndex - 1].load();
}

ConnectionManager* GetConnectionManager()
{
    HGCmnMutexLocker lock(managerLock());
    if (!g_connectionManager)
        g_connectionManager = new ConnectionManager();
    return g_connectionManager;
}

ConfigClientParser* GetClientParser()
{
    HGCmnMutexLocker lock(parserLock());
    if (!g_clientParser)
        g_clientParser = new ConfigClientParser(&g_pluginServices, &g_pluginServices);
    return g_clientParser;
}
