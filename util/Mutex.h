// Mutex: the lock type of every process-wide lock of the service, a
// std::mutex that the thread-safety analysis knows as a lock, with the scoped
// holder MutexLock and the condition variable CondVar that waits on it; and
// SharedMutex, a reader-writer lock for a table that many readers may hold
// at once.
// A Mutex is constant-initialised, so a lock with static storage is ready
// before any code runs and is never re-created. No state of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "util/ThreadAnnotations.h"

namespace Quillmark {

class CAPABILITY("mutex") Mutex {
public:
    constexpr Mutex() noexcept = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }
    // For code that the analysis cannot follow to where the lock was taken.
    void assertHeld() ASSERT_CAPABILITY(this) {}

private:
    friend class CondVar;
    std::mutex mutex_;
};

// Holds a Mutex from construction to the end of the scope.
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex* mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_->lock(); }
    ~MutexLock() RELEASE() { mutex_->unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex* const mutex_;
};

class CondVar {
public:
    // Releases the mutex while it waits at most timeout (an earlier wake-up
    // may end the wait) and holds it again on return.
    void waitFor(Mutex* mutex, std::chrono::milliseconds timeout) REQUIRES(mutex) {
        std::unique_lock<std::mutex> held(mutex->mutex_, std::adopt_lock);
        condition_.wait_for(held, timeout);
        held.release();
    }
    void notifyAll() { condition_.notify_all(); }

private:
    std::condition_variable condition_;
};

// Many shared holders or one exclusive holder; the exclusive side can be
// tried with a time limit.
class CAPABILITY("mutex") SharedMutex {
public:
    SharedMutex() = default;
    SharedMutex(const SharedMutex&) = delete;
    SharedMutex& operator=(const SharedMutex&) = delete;

    void lock() ACQUIRE() { lock_.lock(); }
    // False when the lock could not be had within timeout (zero: at once).
    bool tryLockFor(std::chrono::milliseconds timeout) TRY_ACQUIRE(true) {
        return lock_.try_lock_for(timeout);
    }
    void unlock() RELEASE() { lock_.unlock(); }
    void lockShared() ACQUIRE_SHARED() { lock_.lock_shared(); }
    void unlockShared() RELEASE_SHARED() { lock_.unlock_shared(); }

private:
    std::shared_timed_mutex lock_;
};

}  // namespace Quillmark
