// RequestInbox: requests handed to the MongoDB worker from the threads that
// execute actions, waiting for the worker's own thread to take them.
// Requests travel through the inbox and not inside queued events, so a
// request still waiting when the worker's thread stops is destroyed with the
// inbox instead of being lost with the event.
//
// Any thread may call every operation.
#pragma once

#include "delivery/IRequest.h"
#include "platform/Mutex.h"
#include "platform/ThreadAnnotations.h"

#include <cstdint>
#include <memory>
#include <vector>

class RequestInbox {
public:
    using Requests = std::vector<std::unique_ptr<IRequest>>;

    RequestInbox() = default;
    RequestInbox(const RequestInbox&) = delete;
    RequestInbox& operator=(const RequestInbox&) = delete;

    // Takes ownership (null is ignored). True when the inbox was empty
    // before, i.e. the worker's thread needs a wake-up.
    bool put(IRequest* request);
    // Everything waiting, in the order it came; the inbox is empty after.
    Requests takeAll();

    // Requests handed over and not yet taken.
    uint32_t size() const;

private:
    // A standard mutex underneath: the thread sanitizer sees it.
    mutable Mutex m_mutex;
    Requests m_requests OCT_GUARDED_BY(m_mutex);
};
