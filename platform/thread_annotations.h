// Clang's thread-safety attributes, so that the compiler checks which lock
// guards which table. Other compilers see nothing.
#pragma once

#if defined(__clang__)
#define VELONIX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VELONIX_THREAD_ANNOTATION(x)
#endif

// A class that is a lock.
#ifndef CAPABILITY
#define CAPABILITY(x) VELONIX_THREAD_ANNOTATION(capability(x))
#endif

// A class whose objects hold a lock for their lifetime.
#ifndef SCOPED_CAPABILITY
#define SCOPED_CAPABILITY VELONIX_THREAD_ANNOTATION(scoped_lockable)
#endif

// A field read or written only with the lock held.
#ifndef GUARDED_BY
#define GUARDED_BY(x) VELONIX_THREAD_ANNOTATION(guarded_by(x))
#endif

// A pointer whose target is read or written only with the lock held.
#ifndef PT_GUARDED_BY
#define PT_GUARDED_BY(x) VELONIX_THREAD_ANNOTATION(pt_guarded_by(x))
#endif

#ifndef ACQUIRED_AFTER
#define ACQUIRED_AFTER(...) VELONIX_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#endif

#ifndef ACQUIRED_BEFORE
#define ACQUIRED_BEFORE(...) VELONIX_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#endif

// The caller must hold the lock.
#ifndef REQUIRES
#define REQUIRES(...) VELONIX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#endif

#ifndef REQUIRES_SHARED
#define REQUIRES_SHARED(...) VELONIX_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#endif

// The caller must not hold the lock (the function takes it).
#ifndef EXCLUDES
#define EXCLUDES(...) VELONIX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#endif

#ifndef ACQUIRE
#define ACQUIRE(...) VELONIX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#endif

#ifndef ACQUIRE_SHARED
#define ACQUIRE_SHARED(...) VELONIX_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#endif

#ifndef RELEASE
#define RELEASE(...) VELONIX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#endif

#ifndef RELEASE_SHARED
#define RELEASE_SHARED(...) VELONIX_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#endif

#ifndef TRY_ACQUIRE
#define TRY_ACQUIRE(...) VELONIX_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#endif

// Tells the analysis that the lock is held from here on (checked at run time).
#ifndef ASSERT_CAPABILITY
#define ASSERT_CAPABILITY(x) VELONIX_THREAD_ANNOTATION(assert_capability(x))
#endif

#ifndef RETURN_CAPABILITY
#define RETURN_CAPABILITY(x) VELONIX_THREAD_ANNOTATION(lock_returned(x))
#endif

// Turns the analysis off for one function; every use says why.
#ifndef NO_THREAD_SAFETY_ANALYSIS
#define NO_THREAD_SAFETY_ANALYSIS VELONIX_THREAD_ANNOTATION(no_thread_safety_analysis)
#endif
