// IRequestWorker: what connection tasks and actions see of the three
// request workers (REST, CouchDB, MongoDB). A worker lives on a thread of
// its own; these operations are called from host threads and hand work to
// that thread (processRequest) or read counters kept for it.
#pragma once

#include "runtime/HGCmnString.h"

#include <QString>

#include <cstdint>

class IRequest;

// The store-and-forward block of a connection, filled from its connection
// line and handed to its worker when the connection starts. Written only
// while the line is read; read-only afterwards.
struct StoreAndForwardSettings {
    bool active = false;
    HGCmnString folder;             // as configured; resolved when the file is opened
    uint32_t maxFileSizeMiB = 0;
    uint32_t maxStoredRequests = 10000;
    bool rollOver = false;          // On/Off: the oldest records make room for new ones
    bool packDataChanges = false;   // TRUE/FALSE
    uint32_t maxPackedChanges = 10000;
};

// Which of a connection's requests getRequestCount counts.
enum class RequestCountKind : uint32_t {
    TotalPending = 0,           // queued, in flight and stored
    StoreAndForwardPending = 1, // in the store-and-forward file
    QueuePending = 2,           // in the in-memory queue
    PendingReplies = 3          // sent, reply not yet handled
};

class IRequestWorker {
public:
    virtual ~IRequestWorker() = default;

    // Takes ownership of the request and files it for delivery.
    virtual void processRequest(IRequest* request) = 0;
    // Makes the worker know a connection by its task id.
    virtual void addTask(const QString& taskId) = 0;
    // Opens the connection's store-and-forward file; false when it cannot.
    virtual bool setStoreAndForward(const QString& taskId, const StoreAndForwardSettings& settings) = 0;
    virtual uint32_t getRequestCount(const QString& taskId, RequestCountKind kind) = 0;
    // Closes every store-and-forward file of the worker.
    virtual void removeStoreAndForward() = 0;
};
