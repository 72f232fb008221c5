// HGCmnMutex: a recursive mutex with a time-out on lock.
//
// A capability for the lock analysis: a field declared
// OCT_GUARDED_BY(an HGCmnMutex) needs it held, through HGCmnMutexLocker or a
// successful lock(). The analysis does not count recursion: it reports a
// second lock of the same mutex in one function and cannot see one taken
// again by a called function, so a function that locks it is not annotated
// OCT_EXCLUDES of it.
#pragma once

#include "platform/Mutex.h"

#include <condition_variable>
#include <cstdint>
#include <thread>

class OCT_CAPABILITY("mutex") HGCmnMutex {
public:
    static constexpr uint32_t kInfinite = 0xFFFFFFFFu;

    HGCmnMutex() = default;
    HGCmnMutex(const HGCmnMutex&) = delete;
    HGCmnMutex& operator=(const HGCmnMutex&) = delete;

    // Takes the mutex, waiting up to `timeoutMs` (kInfinite waits forever).
    // The owning thread may lock again; each lock needs its unlock.
    // Returns true when held, false on time-out.
    bool lock(uint32_t timeoutMs = kInfinite) OCT_TRY_ACQUIRE(true);
    // Returns false when the calling thread is not the owner.
    bool unlock() OCT_RELEASE();
    // True when the calling thread owns the mutex.
    bool isHeldByCurrentThread() const;

private:
    mutable Mutex m_state;
    std::condition_variable m_released;                  // signalled when m_depth drops to 0
    std::thread::id m_owner OCT_GUARDED_BY(m_state);
    uint32_t m_depth OCT_GUARDED_BY(m_state) = 0;        // 0 when free
};

// Scoped lock over an HGCmnMutex that waits forever.
class OCT_SCOPED_CAPABILITY HGCmnMutexLocker {
public:
    explicit HGCmnMutexLocker(HGCmnMutex& mutex) OCT_ACQUIRE(mutex) : m_mutex(mutex) { m_mutex.lock(); }
    ~HGCmnMutexLocker() OCT_RELEASE() { m_mutex.unlock(); }
    HGCmnMutexLocker(const HGCmnMutexLocker&) = delete;
    HGCmnMutexLocker& operator=(const HGCmnMutexLocker&) = delete;

private:
    HGCmnMutex& m_mutex;
};
