/*
 * Collects requests under one mutex and hands them over by a single swap, so the lock is held
 * briefly however many are waiting.
 */
#include "delivery/RequestInbox.h"

bool RequestInbox::put(IRequest* request)
{
    if (!request)
        return false;
    MutexLocker locker(&m_mutex);
    m_requests.emplace_back(request);
    return m_requests.size() == 1;
}

RequestInbox::Requests RequestInbox::takeAll()
{
    Requests taken;
    MutexLocker locker(&m_mutex);
    taken.swap(m_requests);
    return taken;
}

uint32_t RequestInbox::size() const
{
    MutexLocker locker(&m_mutex);
    return static_cast<uint32_t>(m_requests.size());
}
