// Workers: the threads that run the requests a listener must not run itself
// (every adapter call, and the opening of a session). A small pool: a job
// goes to an idle worker, or to a new one while fewer than kMaxWorkers run;
// a worker that stays idle for kWorkerIdleSeconds ends, down to
// kKeptWorkers. So the pool grows while calls run long (a user answering a
// PIN dialog) and shrinks again afterwards.
//
// State (Workers.cpp): the pool record (job queue, thread and idle counts)
// under its own lock. It is made once and never destroyed, and its threads
// are detached: a worker stuck in an adapter call that never returns cannot
// hold up the process's exit.
//
// Any thread may submit jobs; a job runs on a worker thread.
#pragma once

#include <functional>

constexpr int kMaxWorkers = 64;
constexpr int kKeptWorkers = 2;
constexpr int kWorkerIdleSeconds = 30;

// Runs job on a worker. False (and the job is not run) when every one of
// kMaxWorkers workers is busy.
bool runOnWorker(std::function<void()> job);

// Workers running a job now.
int busyWorkers();
