// RequestInbox: requests handed to the MongoDB worker from the threads that
// execute actions, waiting for the worker's own thread to take them.
//
// Until MongoDB delivery exists, taking a request means accepting it: it is traced
// with its action, target and payload, counted for its connection and
// destroyed. Requests travel through the inbox and not inside queued
// events, so a request still waiting when the worker's thread stops is
// destroyed with the inbox instead of being lost with the event.
//
// Any thread may call every operation.
#pragma once

#include "delivery/IRequest.h"

#include <QHash>
#include <QString>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class RequestInbox {
public:
    // `workerName` begins the traces ("RestRequestWorker", ...); static text.
    explicit RequestInbox(const char16_t* workerName) : m_workerName(workerName) {}
    RequestInbox(const RequestInbox&) = delete;
    RequestInbox& operator=(const RequestInbox&) = delete;

    // Takes ownership (null is ignored). True when the inbox was empty
    // before, i.e. the worker's thread needs a wake-up.
    bool put(IRequest* request);
    // Accepts everything waiting, in the order it came.
    void acceptWaiting();

    // Requests handed over and not yet accepted.
    uint32_t size() const;
    // Requests accepted for a connection.
    uint32_t acceptedCount(const QString& taskId) const;

private:
    const char16_t* const m_workerName;
    // A standard mutex rather than a QMutex: the thread sanitizer sees it.
    mutable std::mutex m_mutex;                         // guards the two fields below
    std::vector<std::unique_ptr<IRequest>> m_requests;  // waiting; guarded by m_mutex
    QHash<QString, uint32_t> m_accepted;                // task id -> accepted; guarded by m_mutex
};
