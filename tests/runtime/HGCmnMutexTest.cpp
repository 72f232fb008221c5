#include "runtime/HGCmnMutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

// These tests lock recursively, unlock as a non-owner and branch on lock's
// result on purpose: what the lock analysis refuses in production code is
// what they check the mutex survives.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wthread-safety-analysis"
#endif

namespace {

// Tries the mutex from a second thread with a time-out; if it got the mutex
// it lets go again. The result of the try.
bool lockFromOtherThread(HGCmnMutex& mutex, uint32_t timeoutMs)
{
    bool got = false;
    std::thread other([&] {
        got = mutex.lock(timeoutMs);
        if (got)
            mutex.unlock();
    });
    other.join();
    return got;
}

TEST(HGCmnMutex, LockedTwiceNeedsTwoUnlocksBeforeAnotherThreadGetsIt)
{
    HGCmnMutex mutex;
    ASSERT_TRUE(mutex.lock());
    ASSERT_TRUE(mutex.lock(0)); // recursion never waits
    EXPECT_TRUE(mutex.isHeldByCurrentThread());
    EXPECT_FALSE(lockFromOtherThread(mutex, 20));

    EXPECT_TRUE(mutex.unlock());
    EXPECT_TRUE(mutex.isHeldByCurrentThread());
    EXPECT_FALSE(lockFromOtherThread(mutex, 20));

    EXPECT_TRUE(mutex.unlock());
    EXPECT_FALSE(mutex.isHeldByCurrentThread());
    EXPECT_TRUE(lockFromOtherThread(mutex, 0));
}

TEST(HGCmnMutex, AWaitingThreadGetsItWhenTheOwnerLetsGo)
{
    HGCmnMutex mutex;
    ASSERT_TRUE(mutex.lock());
    ASSERT_TRUE(mutex.lock());
    std::future<bool> waiter = std::async(std::launch::async, [&] {
        const bool got = mutex.lock(HGCmnMutex::kInfinite);
        const bool held = mutex.isHeldByCurrentThread();
        if (got)
            mutex.unlock();
        return got && held;
    });
    EXPECT_TRUE(mutex.unlock());
    EXPECT_TRUE(mutex.unlock());
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(waiter.get());
}

TEST(HGCmnMutex, UnlockByANonOwnerFails)
{
    HGCmnMutex mutex;
    EXPECT_FALSE(mutex.unlock()); // free
    ASSERT_TRUE(mutex.lock());
    bool otherUnlocked = true;
    std::thread other([&] { otherUnlocked = mutex.unlock(); });
    other.join();
    EXPECT_FALSE(otherUnlocked);
    EXPECT_TRUE(mutex.isHeldByCurrentThread());
    EXPECT_TRUE(mutex.unlock());
    EXPECT_FALSE(mutex.unlock());
}

TEST(HGCmnMutex, ScopedLockerAndManyThreads)
{
    HGCmnMutex mutex;
    long counter = 0; // guarded by mutex
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                HGCmnMutexLocker outer(mutex);
                HGCmnMutexLocker inner(mutex);
                ++counter;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    HGCmnMutexLocker locker(mutex);
    EXPECT_EQ(counter, 8000);
}

} // namespace
