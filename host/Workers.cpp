// Workers: the request worker pool (contracts in host/Workers.h).
#include "host/Workers.h"

#include <chrono>
#include <deque>
#include <thread>

#include "util/Mutex.h"

namespace {

struct Pool {
    Quillmark::Mutex lock;
    Quillmark::CondVar wake;
    std::deque<std::function<void()>> jobs GUARDED_BY(lock);
    int threads GUARDED_BY(lock) = 0;  // workers alive
    int idle GUARDED_BY(lock) = 0;     // workers waiting for a job
};

// Made on first use and never destroyed (see host/Workers.h).
Pool& pool() {
    static Pool* const made = new Pool;
    return *made;
}

void workerLoop(Pool* p) {
    for (;;) {
        std::function<void()> job;
        {
            Quillmark::MutexLock hold(&p->lock);
            const auto idleSince = std::chrono::steady_clock::now();
            while (p->jobs.empty()) {
                ++p->idle;
                p->wake.waitFor(&p->lock, std::chrono::seconds(1));
                --p->idle;
                if (p->jobs.empty() && p->threads > kKeptWorkers &&
                    std::chrono::steady_clock::now() - idleSince >=
                        std::chrono::seconds(kWorkerIdleSeconds)) {
                    --p->threads;
                    return;
                }
            }
            job = std::move(p->jobs.front());
            p->jobs.pop_front();
        }
        job();
    }
}

}  // namespace

bool runOnWorker(std::function<void()> job) {
    Pool& p = pool();
    Quillmark::MutexLock hold(&p.lock);
    // Jobs already queued take the idle workers first.
    const bool idleFree = p.idle > static_cast<int>(p.jobs.size());
    if (!idleFree) {
        if (p.threads >= kMaxWorkers) return false;
        std::thread(workerLoop, &p).detach();
        ++p.threads;
    }
    p.jobs.push_back(std::move(job));
    p.wake.notifyAll();
    return true;
}

int busyWorkers() {
    Pool& p = pool();
    Quillmark::MutexLock hold(&p.lock);
    return p.threads - p.idle;
}
