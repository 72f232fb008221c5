// IRequestAction: an action as its requests and the workers that send them
// see it: what a new request copies (name, target text, payload, the HTTP
// header template and method), its connection, the server-certificate
// check, and the counters every reply's outcome lands in. Implemented by
// the actions' base (ITriggerAction) and the HTTP actions; the actions own
// themselves (reference counted) and outlive their queued requests.
//
// The counters and the last execution time are plain atomics here, changed
// by the worker threads without a call and read by system-item queries on
// any thread. The rest is read on the thread that builds or sends a
// request: an action's texts change only under apiLock while it executes,
// and its requests copy them then.
#pragma once

#include "delivery/RequestShape.h"
#include "platform/WinTime.h"
#include "runtime/HGCmnString.h"

#include <QList>
#include <QString>

#include <atomic>
#include <cstdint>

class IMongoDbConnection;
class IRequestConnection;
class QSslCertificate;

// One header field of an HTTP action's template.
struct HeaderEntry {
    QString templateText; // the member's value as written
    QString name;         // the member's key
    QString value;        // the value sent (for a placeholder: the text last set)
};

// What a MongoDB insert needs of its action: the connection that inserts,
// and the database and collection the action addresses.
class IMongoDbRequestAction {
public:
    // The action's connection, as its inserts use it.
    virtual IMongoDbConnection* database() const = 0;
    virtual const HGCmnString& databaseName() const = 0;
    virtual const HGCmnString& collectionName() const = 0;

protected:
    ~IMongoDbRequestAction() = default;
};

class IRequestAction {
public:
    IRequestAction(const IRequestAction&) = delete;
    IRequestAction& operator=(const IRequestAction&) = delete;

    // The connection the action belongs to (not owned: it owns the action);
    // null for an action made without one.
    virtual IRequestConnection* GetConnection() const = 0;
    // The kind of the requests this action builds (RequestKind).
    virtual int requestKind() const = 0;

    // What a new request copies: the action's name, its target text (URL or
    // URI), its finished payload text, and the task id and connection kind
    // it was made with (for an action without a connection).
    virtual const HGCmnString& actionName() const = 0;
    virtual const HGCmnString& urlText() const = 0;
    virtual const HGCmnString& workingText() const = 0;
    virtual const HGCmnString& taskId() const = 0;
    virtual uint32_t type() const = 0;
    // HTTP actions: the content type, the header fields and the method
    // (HttpMethod). Empty, none and 0 for the other kinds.
    virtual const HGCmnString& contentType() const
    {
        static const HGCmnString kNone;
        return kNone;
    }
    virtual const QList<HeaderEntry>& headers() const
    {
        static const QList<HeaderEntry> kNone;
        return kNone;
    }
    virtual uint32_t method() const { return 0; }
    // MongoDB actions: what an insert needs; null for the other kinds.
    virtual IMongoDbRequestAction* mongoDbAction() { return nullptr; }

    // True when the server certificate is trusted by the certificate list
    // of the action's connection kind; every refusal is traced (2).
    virtual bool CheckServerCertificate(const QSslCertificate& certificate, const HGCmnString& connectionName,
                                        bool timedOut, int errorCode) = 0;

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

    // What the action's requests share, kept for the request constructors
    // (delivery/RequestShape.h); it has its own lock.
    RequestShapeCache& requestShapeCache() const { return m_requestShapes; }

protected:
    IRequestAction() = default;
    ~IRequestAction() = default;

private:
    mutable RequestShapeCache m_requestShapes;
    std::atomic<FILETIME> m_lastExecutionTime{0};
    std::atomic<uint32_t> m_sentCount{0};
    std::atomic<uint32_t> m_failedCount{0};
    std::atomic<uint32_t> m_timedOutCount{0};
    std::atomic<uint32_t> m_droppedCount{0};
};
