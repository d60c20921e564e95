// Clang's thread-safety attributes, for the lock of the session table and
// what it guards. With -Wthread-safety clang checks every access at compile
// time; other compilers see nothing.
#ifndef KESTRUM_SRC_THREAD_ANNOTATIONS_H_
#define KESTRUM_SRC_THREAD_ANNOTATIONS_H_

#if defined(__clang__)
#define KS_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KS_THREAD_ANNOTATION(x)
#endif

// A type whose objects are locks.
#define KS_CAPABILITY(name) KS_THREAD_ANNOTATION(capability(name))
// Data that may be read or written only with the lock held.
#define KS_GUARDED_BY(lock) KS_THREAD_ANNOTATION(guarded_by(lock))
// A function that the caller calls with the lock held.
#define KS_REQUIRES(...) KS_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// A function that must not be called with the lock held (it takes it).
#define KS_EXCLUDES(...) KS_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// A function that takes, or gives back, the lock.
#define KS_ACQUIRE(...) KS_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define KS_RELEASE(...) KS_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// The lock's own implementation, which the analysis cannot follow.
#define KS_NO_THREAD_SAFETY_ANALYSIS KS_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif  // KESTRUM_SRC_THREAD_ANNOTATIONS_H_
