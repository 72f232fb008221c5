/*
 * Sets up what the store-and-forward benchmarks need without a gateway: a plug-in frame driven
 * directly, requests of a chosen size, stores and a folder. BenchFrame::start() comes first, as
 * its action is what benchRequest() is given; stop() undoes as much of start() as was reached.
 * Stores are looked up by task id, so removeStore() needs no pointer.
 */
#include "bench/BenchStore.h"

#include "config/ConfigClientParser.h"
#include "frame/PluginFrame.h"
#include "runtime/HGCmnConvert.h"
#include "tasks/IConfigTask.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace benchstore {

namespace {

void dropTrace(uint32_t, uint32_t, const char16_t*) {}

} // namespace

bool BenchFrame::start()
{
    PluginFrame::OnLibraryLoad();
    // Noted before Initialize(), so that stop() still undoes the library load when that fails.
    m_loaded = true;
    OctHostCallbacks callbacks{};
    callbacks.trace = dropTrace;
    if (PluginFrame::Initialize(&callbacks) != OCT_S_OK)
        return false;
    m_initialized = true;
    const char16_t* connections =
        u"REST\tb1\tBench\tActive\tHTTP\tsrv:8080\tAnonymous\tSendText\tSendQuotes\t10\tInactive\tsaf\t10\t1000"
        u"\tOff\tFALSE\t100\tutc\t\tFALSE\t60\n";
    const char16_t* actions =
        u"REST_REQ\tDefault\tb1\tBenchPost\tActive\t\"items\"\tPOST\t{\"X-Line\":\"1\"}\t{}\tapplication/json\tx\n";
    m_item = HGCmnRef<ConfigTriggerItem>::adopt(new ConfigTriggerItem());
    // The connection is parsed first because the action line names its task, b1. Each text has one
    // line, so a result other than 1 means failure.
    if (GetClientParser()->Parse(connections, nullptr) != 1 || GetClientParser()->Parse(actions, m_item.get()) != 1)
        return false;
    IConfigTask* task = GetClientParser()->FindTask(u"b1");
    if (!task)
        return false;
    m_action = dynamic_cast<RestTriggerAction*>(task->findAction(QStringLiteral("BenchPost")));
    task->Release(); // the parser's list keeps it
    return m_action != nullptr;
}

void BenchFrame::stop()
{
    m_item.reset(); // the item's actions go before their connections
    m_action = nullptr;
    if (m_initialized)
        PluginFrame::Terminate();
    m_initialized = false;
    if (m_loaded)
        PluginFrame::OnLibraryUnload();
    m_loaded = false;
}

std::unique_ptr<RestRequest> benchRequest(RestTriggerAction* action, int units, long sequence)
{
    auto request = std::make_unique<RestRequest>(action);
    QString tail = QStringLiteral("{\"seq\":%1,\"v\":\"").arg(sequence);
    // Fills up to the size: 40 units and sequence 7 give a head of 14, so 24 letters and the
    // closing 2 make 40. With that sequence, below 16 units there is no filler and the payload is
    // longer than asked.
    tail += QString(std::max(0, units - tail.size() - 2), QLatin1Char('v'));
    tail += QStringLiteral("\"}");
    request->appendPayload(tail);
    return request;
}

RequestSafTask* openStore(const QString& taskId, const QString& folder, uint32_t megabytes, uint32_t maxStored,
                          bool rollOver)
{
    RequestSafTask* store = RequestSafTask::instance(taskId);
    store->setFolderName(ToHGCmnString(folder));
    store->setMaxFileSize(megabytes);
    store->setMaxStoredRequests(maxStored);
    store->setRollOver(rollOver);
    if (!store->init()) {
        std::fprintf(stderr, "cannot open the store %s in %s\n", qPrintable(taskId), qPrintable(folder));
        // Removes what instance() gave above, so that a failed store does not stay under this task
        // id.
        RequestSafTask::removeInstance(taskId);
        return nullptr;
    }
    return store;
}

void removeStore(const QString& taskId)
{
    RequestSafTask* store = RequestSafTask::find(taskId);
    // Read before removeInstance(), after which the store may be gone. With no store the path
    // stays empty and no file is removed.
    const QString path = store ? store->path() : QString();
    RequestSafTask::removeInstance(taskId);
    if (!path.isEmpty()) {
        QFile::remove(path);
        QFile::remove(path + QStringLiteral(".state"));
    }
}

BenchFolder::~BenchFolder()
{
    if (m_own)
        QDir(m_path).removeRecursively();
}

bool BenchFolder::open(const QString& given, const char* pattern)
{
    if (!given.isEmpty()) {
        if (!QDir().mkpath(given)) {
            std::fprintf(stderr, "cannot create the folder %s\n", qPrintable(given));
            return false;
        }
        m_path = given;
        return true;
    }
    // mkdtemp writes the chosen name over the X's, so it gets a writable copy, closing zero
    // included.
    std::vector<char> name(pattern, pattern + std::strlen(pattern) + 1);
    if (!mkdtemp(name.data())) {
        std::perror("mkdtemp");
        return false;
    }
    m_path = QString::fromLocal8Bit(name.data());
    m_own = true;
    return true;
}

} // namespace benchstore
