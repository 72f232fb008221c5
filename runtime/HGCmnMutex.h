// HGCmnMutex: a recursive mutex with a time-out on lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

class HGCmnMutex {
public:
    static constexpr uint32_t kInfinite = 0xFFFFFFFFu;

    HGCmnMutex() = default;
    HGCmnMutex(const HGCmnMutex&) = delete;
    HGCmnMutex& operator=(const HGCmnMutex&) = delete;

    // Takes the mutex, waiting up to `timeoutMs` (kInfinite waits forever).
    // The owning thread may lock again; each lock needs its unlock.
    // Returns true when held, false on time-out.
    bool lock(uint32_t timeoutMs = kInfinite);
    // Returns false when the calling thread is not the owner.
    bool unlock();
    // True when the calling thread owns the mutex.
    bool isHeldByCurrentThread() const;

private:
    mutable std::mutex m_state;          // guards the fields below
    std::condition_variable m_released;  // signalled when m_depth drops to 0
    std::thread::id m_owner;             // guarded by m_state
    uint32_t m_depth = 0;                // guarded by m_state; 0 when free
};

// Scoped lock over an HGCmnMutex that waits forever.
class HGCmnMutexLocker {
public:
    explicit HGCmnMutexLocker(HGCmnMutex& mutex) : m_mutex(mutex) { m_mutex.lock(); }
    ~HGCmnMutexLocker() { m_mutex.unlock(); }
    HGCmnMutexLocker(const HGCmnMutexLocker&) = delete;
    HGCmnMutexLocker& operator=(const HGCmnMutexLocker&) = delete;

private:
    HGCmnMutex& m_mutex;
};
