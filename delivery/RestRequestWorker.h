// RestRequestWorker: the worker of every REST connection, and the base of
// the CouchDB worker. It lives on a thread of its own that the connection
// manager creates, together with its network access manager.
//
// Until HTTP delivery exists the worker accepts requests: each request is
// taken on the worker's thread, traced with its action, target and payload,
// counted per connection and destroyed. The shutdown sequence is the final
// one: endWork, then waitForNetworkManager, then the manager stops the
// thread and deletes the network manager and the worker.
//
// Threads: processRequest, addTask, setStoreAndForward, getRequestCount and
// the totals run on host threads; the slots on the worker's thread; endWork,
// waitForNetworkManager and destruction on the thread that destroys the
// connection manager.
#pragma once

#include "delivery/IRequestWorker.h"
#include "delivery/RequestInbox.h"

#include <QObject>

#include <atomic>
#include <condition_variable>
#include <mutex>

class QNetworkAccessManager;

class RestRequestWorker : public QObject, public IRequestWorker {
    Q_OBJECT
public:
    RestRequestWorker();
    ~RestRequestWorker() override;

    void processRequest(IRequest* request) override;
    void addTask(const QString& taskId) override;
    bool setStoreAndForward(const QString& taskId, const StoreAndForwardSettings& settings) override;
    uint32_t getRequestCount(const QString& taskId, RequestCountKind kind) override;
    void removeStoreAndForward() override;

    // Requests handed over and not yet taken by the worker's thread.
    uint32_t totalPendingRequests() const { return m_inbox.size(); }
    // Requests sent whose reply is not yet handled.
    uint32_t totalPendingReplies() const { return 0; }
    // Requests the worker's thread has taken for a connection.
    uint32_t acceptedCount(const QString& taskId) const { return m_inbox.acceptedCount(taskId); }

    // Created without parent; moved to the worker's thread with the worker.
    // The connection manager deletes it after the thread has stopped.
    QNetworkAccessManager* networkManager() const { return m_networkManager; }
    void releaseNetworkManager() { m_networkManager = nullptr; }

    // Shutdown: marks the worker ending and has its thread hand the network
    // manager back to the application's thread.
    void endWork();
    // Waits until the network manager was handed back; a wait that runs out
    // (the worker's thread does not answer) is traced and given up.
    void waitForNetworkManager();

Q_SIGNALS:
    void pushNetworkAccessManagerAwaySignal();
    // Queued to the worker's thread when the inbox stops being empty.
    void requestsWaitingSignal();

protected:
    // The name the traces carry ("RestRequestWorker", "CouchDbRequestWorker").
    explicit RestRequestWorker(const char16_t* traceName);

private Q_SLOTS:
    void pushNetworkAccessManagerAwaySlot();
    void takeRequestsSlot();

private:
    const char16_t* m_traceName;
    QNetworkAccessManager* m_networkManager;  // owned until handed back; see networkManager()
    RequestInbox m_inbox;                     // requests from host threads
    std::atomic<bool> m_ending{false};
    std::mutex m_managerMutex;                // guards m_managerInUse
    std::condition_variable m_managerReleased; // signalled when m_managerInUse is cleared
    bool m_managerInUse = true;               // cleared on the worker's thread; guarded by m_managerMutex
};
