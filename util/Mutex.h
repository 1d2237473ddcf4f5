// Mutex: the lock type of every process-wide lock of the service, a
// std::mutex that the thread-safety analysis knows as a lock, with the scoped
// holder MutexLock and the condition variable CondVar that waits on it.
// A Mutex is constant-initialised, so a lock with static storage is ready
// before any code runs and is never re-created. No state of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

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

}  // namespace Quillmark
