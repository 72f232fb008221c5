// Mutex and MutexLocker: std::mutex and std::unique_lock with clang's
// thread-safety attributes (platform/ThreadAnnotations.h), so that a field
// declared OCT_GUARDED_BY(m_mutex) can only be touched with m_mutex held.
// Standard mutexes underneath, so the thread sanitizer sees them. Mutex
// tries a short while before a thread sleeps for it (lockSpinningFirst).
//
// Waiting on a condition: hold a MutexLocker and call its wait functions in
// a loop over the condition,
//     MutexLocker locker(&m_mutex);
//     while (!m_ready)
//         locker.wait(m_condition);
// rather than a predicate lambda (the analysis does not see that a lambda
// runs with the lock held).
//
// SharedMutex (std::shared_mutex) is held exclusively by SharedMutexLocker
// and shared by SharedMutexReadLocker; RecursiveMutex (std::recursive_mutex)
// by RecursiveMutexLocker.
#pragma once

#include "platform/ThreadAnnotations.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

class OCT_CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() OCT_ACQUIRE() { lockSpinningFirst(m_mutex); }
    void unlock() OCT_RELEASE() { m_mutex.unlock(); }
    bool tryLock() OCT_TRY_ACQUIRE(true) { return m_mutex.try_lock(); }
    // Tells the analysis that the caller holds this mutex (for paths it
    // cannot follow, such as a callback run under the caller's lock).
    void assertHeld() const OCT_ASSERT_CAPABILITY(this) {}

private:
    friend class MutexLocker;
    // Locks `mutex`, trying a few times before the thread goes to sleep
    // for it: the sections these mutexes guard are short, and a holder on
    // another core is usually done within the spin, while sleeping and
    // being woken costs both threads a system call and a switch.
    static void lockSpinningFirst(std::mutex& mutex)
    {
        for (int attempt = 0; attempt < kSpinAttempts; ++attempt) {
            if (mutex.try_lock())
                return;
            pause();
        }
        mutex.lock();
    }
    static constexpr int kSpinAttempts = 100;
    static void pause()
    {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        asm volatile("yield");
#endif
    }
    std::mutex m_mutex;
};

// Holds a Mutex for its scope; may be unlocked and locked again inside it.
class OCT_SCOPED_CAPABILITY MutexLocker {
public:
    explicit MutexLocker(Mutex* mutex) OCT_ACQUIRE(mutex) : m_lock(mutex->m_mutex, std::defer_lock)
    {
        Mutex::lockSpinningFirst(mutex->m_mutex);
        m_lock = std::unique_lock<std::mutex>(mutex->m_mutex, std::adopt_lock);
    }
    ~MutexLocker() OCT_RELEASE() {}
    MutexLocker(const MutexLocker&) = delete;
    MutexLocker& operator=(const MutexLocker&) = delete;

    void unlock() OCT_RELEASE() { m_lock.unlock(); }
    void relock() OCT_ACQUIRE()
    {
        std::mutex* mutex = m_lock.release();
        Mutex::lockSpinningFirst(*mutex);
        m_lock = std::unique_lock<std::mutex>(*mutex, std::adopt_lock);
    }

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

// A reader-writer mutex: fields guarded by it are written with it held
// exclusively and read with it held at least shared.
class OCT_CAPABILITY("mutex") SharedMutex {
public:
    SharedMutex() = default;
    SharedMutex(const SharedMutex&) = delete;
    SharedMutex& operator=(const SharedMutex&) = delete;

    void lock() OCT_ACQUIRE() { m_mutex.lock(); }
    void unlock() OCT_RELEASE() { m_mutex.unlock(); }
    void lockShared() OCT_ACQUIRE_SHARED() { m_mutex.lock_shared(); }
    void unlockShared() OCT_RELEASE_SHARED() { m_mutex.unlock_shared(); }

private:
    friend class SharedMutexLocker;
    friend class SharedMutexReadLocker;
    std::shared_mutex m_mutex;
};

// Holds a SharedMutex exclusively for its scope.
class OCT_SCOPED_CAPABILITY SharedMutexLocker {
public:
    explicit SharedMutexLocker(SharedMutex* mutex) OCT_ACQUIRE(mutex) : m_lock(mutex->m_mutex) {}
    ~SharedMutexLocker() OCT_RELEASE() {}
    SharedMutexLocker(const SharedMutexLocker&) = delete;
    SharedMutexLocker& operator=(const SharedMutexLocker&) = delete;

private:
    std::unique_lock<std::shared_mutex> m_lock;
};

// Holds a SharedMutex shared for its scope.
class OCT_SCOPED_CAPABILITY SharedMutexReadLocker {
public:
    explicit SharedMutexReadLocker(SharedMutex* mutex) OCT_ACQUIRE_SHARED(mutex) : m_lock(mutex->m_mutex) {}
    ~SharedMutexReadLocker() OCT_RELEASE() {}
    SharedMutexReadLocker(const SharedMutexReadLocker&) = delete;
    SharedMutexReadLocker& operator=(const SharedMutexReadLocker&) = delete;

private:
    std::shared_lock<std::shared_mutex> m_lock;
};

// A mutex its owner may lock again (each lock needs its unlock). The
// analysis does not count: it reports a second lock in the same function
// and cannot see one taken again by a called function, so a function that
// locks it must not be annotated OCT_EXCLUDES of it.
class OCT_CAPABILITY("mutex") RecursiveMutex {
public:
    RecursiveMutex() = default;
    RecursiveMutex(const RecursiveMutex&) = delete;
    RecursiveMutex& operator=(const RecursiveMutex&) = delete;

    void lock() OCT_ACQUIRE() { m_mutex.lock(); }
    void unlock() OCT_RELEASE() { m_mutex.unlock(); }

private:
    friend class RecursiveMutexLocker;
    std::recursive_mutex m_mutex;
};

// Holds a RecursiveMutex for its scope.
class OCT_SCOPED_CAPABILITY RecursiveMutexLocker {
public:
    explicit RecursiveMutexLocker(RecursiveMutex* mutex) OCT_ACQUIRE(mutex) : m_lock(mutex->m_mutex) {}
    ~RecursiveMutexLocker() OCT_RELEASE() {}
    RecursiveMutexLocker(const RecursiveMutexLocker&) = delete;
    RecursiveMutexLocker& operator=(const RecursiveMutexLocker&) = delete;

private:
    std::lock_guard<std::recursive_mutex> m_lock;
};
