// ThreadAnnotations: the lock rules written so that clang's thread-safety
// analysis (-Wthread-safety) checks them. Every process-wide lock is a
// Quillmark::Mutex (util/Mutex.h); the state it guards carries GUARDED_BY, a
// function that expects it held REQUIRES, one that takes it itself EXCLUDES.
// Other compilers see empty macros. No state; header only.
#pragma once

#if defined(__clang__)
#define QUILLMARK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QUILLMARK_THREAD_ANNOTATION(x)
#endif

// A type that is a lock.
#define CAPABILITY(name) QUILLMARK_THREAD_ANNOTATION(capability(name))
// A type whose objects hold a lock for their lifetime.
#define SCOPED_CAPABILITY QUILLMARK_THREAD_ANNOTATION(scoped_lockable)
// The variable is read and written only while the lock is held.
#define GUARDED_BY(lock) QUILLMARK_THREAD_ANNOTATION(guarded_by(lock))
// What the pointer points to is used only while the lock is held.
#define PT_GUARDED_BY(lock) QUILLMARK_THREAD_ANNOTATION(pt_guarded_by(lock))
// The caller must hold the locks.
#define REQUIRES(...) QUILLMARK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The caller must not hold the locks (the function takes them).
#define EXCLUDES(...) QUILLMARK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The function takes or releases the locks and returns with them so.
#define ACQUIRE(...) QUILLMARK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) QUILLMARK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// The same for a reader's (shared) hold of a reader-writer lock.
#define ACQUIRE_SHARED(...) QUILLMARK_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) QUILLMARK_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
// The function takes the lock when it returns the given value.
#define TRY_ACQUIRE(...) QUILLMARK_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// Tells the analysis that the lock is held at this point.
#define ASSERT_CAPABILITY(lock) QUILLMARK_THREAD_ANNOTATION(assert_capability(lock))
// The function follows a rule the analysis cannot see; its comment says which.
#define NO_THREAD_SAFETY_ANALYSIS QUILLMARK_THREAD_ANNOTATION(no_thread_safety_analysis)
