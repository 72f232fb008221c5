// Clang's thread-safety attributes, spelled as macros so that other
// compilers see nothing. Shared fields say which lock guards them
// (OCT_GUARDED_BY), functions say which lock their caller must hold
// (OCT_REQUIRES) or must not hold (OCT_EXCLUDES); a clang build with
// -Wthread-safety (cmake -DOCT_THREAD_SAFETY=ON) turns every breach into a
// compile error, and with -Wthread-safety-beta (on in that build) a lock
// taken against its OCT_ACQUIRED_BEFORE/AFTER order as well. The annotated
// lock types are in platform/Mutex.h (and HGCmnMutex in runtime/).
#pragma once

#if defined(__clang__)
#define OCT_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define OCT_THREAD_ANNOTATION(x)
#endif

#define OCT_CAPABILITY(name) OCT_THREAD_ANNOTATION(capability(name))
#define OCT_SCOPED_CAPABILITY OCT_THREAD_ANNOTATION(scoped_lockable)
#define OCT_GUARDED_BY(lock) OCT_THREAD_ANNOTATION(guarded_by(lock))
#define OCT_PT_GUARDED_BY(lock) OCT_THREAD_ANNOTATION(pt_guarded_by(lock))
#define OCT_ACQUIRED_BEFORE(...) OCT_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define OCT_ACQUIRED_AFTER(...) OCT_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define OCT_REQUIRES(...) OCT_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define OCT_ACQUIRE(...) OCT_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define OCT_RELEASE(...) OCT_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define OCT_ACQUIRE_SHARED(...) OCT_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define OCT_RELEASE_SHARED(...) OCT_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define OCT_REQUIRES_SHARED(...) OCT_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define OCT_TRY_ACQUIRE(...) OCT_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define OCT_EXCLUDES(...) OCT_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define OCT_ASSERT_CAPABILITY(lock) OCT_THREAD_ANNOTATION(assert_capability(lock))
#define OCT_RETURN_CAPABILITY(lock) OCT_THREAD_ANNOTATION(lock_returned(lock))
// For the rare function whose locking the analysis cannot follow; each use
// says in a comment why it is sound.
#define OCT_NO_THREAD_SAFETY_ANALYSIS OCT_THREAD_ANNOTATION(no_thread_safety_analysis)
