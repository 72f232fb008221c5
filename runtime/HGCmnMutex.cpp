// HGCmnMutex: a recursive mutex with a time-out, built on std::mutex and a
// condition variable. The state (owner and depth) changes only under
// m_state; waiting threads sleep on m_released until the depth drops to 0.
#include "HGCmnMutex.h"

#include <chrono>

bool HGCmnMutex::lock(uint32_t timeoutMs)
{
    const std::thread::id self = std::this_thread::get_id();
    MutexLocker guard(&m_state);
    if (m_depth != 0 && m_owner == self) {
        ++m_depth;
        return true;
    }
    if (timeoutMs == kInfinite) {
        while (m_depth != 0)
            guard.wait(m_released);
    } else {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (m_depth != 0) {
            if (!guard.waitUntil(m_released, deadline) && m_depth != 0)
                return false;
        }
    }
    m_owner = self;
    m_depth = 1;
    return true;
}

bool HGCmnMutex::unlock()
{
    MutexLocker guard(&m_state);
    if (m_depth == 0 || m_owner != std::this_thread::get_id())
        return false;
    if (--m_depth != 0)
        return true;
    m_owner = std::thread::id();
    guard.unlock();
    // One waiter is enough: the mutex is free for exactly one new owner, and
    // every owner wakes the next one when it lets go.
    m_released.notify_one();
    return true;
}

bool HGCmnMutex::isHeldByCurrentThread() const
{
    MutexLocker guard(&m_state);
    return m_depth != 0 && m_owner == std::this_thread::get_id();
}
