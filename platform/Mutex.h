// Mutex and MutexLocker: std::mutex and std::unique_lock with clang's
// thread-safety attributes (platform/ThreadAnnotations.h), so that a field
// declared OCT_GUARDED_BY(m_mutex) can only be touched with m_mutex held.
// Standard mutexes underneath, so the thread sanitizer sees them.
//
// Waiting on a condition: hold a MutexLocker and call its wait functions in
// a loop over the condition,
//     MutexLocker locker(&m_mutex);
//     while (!m_ready)
//         locker.wait(m_condition);
// rather than a predicate lambda (the analysis does not see that a lambda
// runs with the lock held).
#pragma once

#include "platform/ThreadAnnotations.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

class OCT_CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() OCT_ACQUIRE() { m_mutex.lock(); }
    void unlock() OCT_RELEASE() { m_mutex.unlock(); }
    bool tryLock() OCT_TRY_ACQUIRE(true) { return m_mutex.try_lock(); }
    // Tells the analysis that the caller holds this mutex (for paths it
    // cannot follow, such as a callback run under the caller's lock).
    void assertHeld() const OCT_ASSERT_CAPABILITY(this) {}

private:
    friend class MutexLocker;
    std::mutex m_mutex;
};

// Holds a Mutex for its scope; may be unlocked and locked again inside it.
class OCT_SCOPED_CAPABILITY MutexLocker {
public:
    explicit MutexLocker(Mutex* mutex) OCT_ACQUIRE(mutex) : m_lock(mutex->m_mutex) {}
    ~MutexLocker() OCT_RELEASE() {}
    MutexLocker(const MutexLocker&) = delete;
    MutexLocker& operator=(const MutexLocker&) = delete;

    void unlock() OCT_RELEASE() { m_lock.unlock(); }
    void relock() OCT_ACQUIRE() { m_lock.lock(); }

    // Releases the mutex while waiting and holds it again on return, also
    // on a spurious wake-up: call in a loop over the condition.
    void wait(std::condition_variable& condition) { condition.wait(m_lock); }
    // As wait; false when `deadline` passed first.
    template <class Clock, class Duration>
    bool waitUntil(std::condition_variable& condition,
                   const std::chrono::time_point<Clock, Duration>& deadline)
    {
        return condition.wait_until(m_lock, deadline) == std::cv_status::no_timeout;
    }
    // As wait; false when `timeout` passed first.
    template <class Rep, class Period>
    bool waitFor(std::condition_variable& condition, const std::chrono::duration<Rep, Period>& timeout)
    {
        return condition.wait_for(m_lock, timeout) == std::cv_status::no_timeout;
    }

private:
    std::unique_lock<std::mutex> m_lock;
};
