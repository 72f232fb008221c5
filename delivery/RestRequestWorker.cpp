#include "delivery/RestRequestWorker.h"

#include "frame/HostCallbacks.h"
#include "runtime/HGCmnConvert.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QNetworkAccessManager>

#include <chrono>

namespace {
// How long the destroyer waits for the worker's thread to hand the network
// manager back before it gives up (and says so).
constexpr qint64 kNetworkManagerWaitMs = 5000;
} // namespace

RestRequestWorker::RestRequestWorker() : RestRequestWorker(u"RestRequestWorker") {}

RestRequestWorker::RestRequestWorker(const char16_t* traceName)
    : m_traceName(traceName), m_networkManager(new QNetworkAccessManager()), m_inbox(traceName)
{
    connect(this, &RestRequestWorker::pushNetworkAccessManagerAwaySignal, this,
            &RestRequestWorker::pushNetworkAccessManagerAwaySlot, Qt::QueuedConnection);
    connect(this, &RestRequestWorker::requestsWaitingSignal, this, &RestRequestWorker::takeRequestsSlot,
            Qt::QueuedConnection);
}

RestRequestWorker::~RestRequestWorker()
{
    removeStoreAndForward();
    HostTraceF(0, 3, u"%s: destructed!", m_traceName);
    // A network manager that was never handed back (the thread did not
    // answer) still belongs to this worker.
    delete m_networkManager;
}

void RestRequestWorker::processRequest(IRequest* request)
{
    if (m_inbox.put(request))
        Q_EMIT requestsWaitingSignal();
}

void RestRequestWorker::addTask(const QString& taskId)
{
    (void)taskId;
}

bool RestRequestWorker::setStoreAndForward(const QString& taskId, const StoreAndForwardSettings& settings)
{
    (void)settings;
    HostTraceF(0, 3, u"%s: store-and-forward is not available for %s", m_traceName, Utf16Of(taskId));
    return false;
}

uint32_t RestRequestWorker::getRequestCount(const QString& taskId, RequestCountKind kind)
{
    (void)taskId;
    (void)kind;
    // Accepted requests are done at once: nothing is queued, stored or
    // waiting for a reply.
    return 0;
}

void RestRequestWorker::removeStoreAndForward() {}

void RestRequestWorker::takeRequestsSlot()
{
    m_inbox.acceptWaiting();
}

void RestRequestWorker::endWork()
{
    m_ending = true;
    HostTraceF(0, 3, u"%s: ending work!", m_traceName);
    Q_EMIT pushNetworkAccessManagerAwaySignal();
}

void RestRequestWorker::pushNetworkAccessManagerAwaySlot()
{
    disconnect(this, &RestRequestWorker::pushNetworkAccessManagerAwaySignal, this,
               &RestRequestWorker::pushNetworkAccessManagerAwaySlot);
    if (m_networkManager && QCoreApplication::instance())
        m_networkManager->moveToThread(QCoreApplication::instance()->thread());
    {
        std::lock_guard<std::mutex> lock(m_managerMutex);
        m_managerInUse = false;
    }
    m_managerReleased.notify_all();
}

void RestRequestWorker::waitForNetworkManager()
{
    QElapsedTimer timer;
    timer.start();
    std::unique_lock<std::mutex> lock(m_managerMutex);
    const bool released = m_managerReleased.wait_for(lock, std::chrono::milliseconds(kNetworkManagerWaitMs),
                                                     [this] { return !m_managerInUse; });
    lock.unlock();
    if (!released) {
        HostTraceF(0, 0, u"%s: the network manager was not handed back within %d ms!", m_traceName,
                   static_cast<int>(timer.elapsed()));
        return;
    }
    HostTraceF(0, 3, u"%s waited  %dms for finalizing network manager.", m_traceName,
               static_cast<int>(timer.elapsed()));
}
