#include "delivery/RequestInbox.h"

#include "frame/HostCallbacks.h"
#include "runtime/HGCmnConvert.h"


bool RequestInbox::put(IRequest* request)
{
    if (!request)
        return false;
    std::lock_guard<std::mutex> locker(m_mutex);
    m_requests.emplace_back(request);
    return m_requests.size() == 1;
}

void RequestInbox::acceptWaiting()
{
    std::vector<std::unique_ptr<IRequest>> taken;
    {
        std::lock_guard<std::mutex> locker(m_mutex);
        taken.swap(m_requests);
        for (const auto& request : taken)
            ++m_accepted[request->taskId()];
    }
    for (const auto& request : taken) {
        HostTraceF(0, 3, u"%s: accepted request of action %s to %s: %s", m_workerName,
                   Utf16Of(request->actionName()), Utf16Of(request->url()), Utf16Of(request->payload()));
    }
}

uint32_t RequestInbox::size() const
{
    std::lock_guard<std::mutex> locker(m_mutex);
    return static_cast<uint32_t>(m_requests.size());
}

uint32_t RequestInbox::acceptedCount(const QString& taskId) const
{
    std::lock_guard<std::mutex> locker(m_mutex);
    return m_accepted.value(taskId, 0u);
}
