// The fill threads: one set, started on first use and kept until the process ends.
#include "base/parallel.h"

#include <pthread.h>

#include <condition_variable>
#include <vector>

int fill_threads = 0;

namespace {

// The kept threads and the job they run. Worker i takes part in a job when i < taking_part;
// the caller waits until `running` of them have returned before the next job can start, so
// no worker that takes part in a job can miss it.
struct worker_pool {
    std::atomic<bool> busy{false};  // a caller is using the pool
    std::mutex lock;                // guards the fields below
    std::condition_variable wake, finished;
    std::vector<std::thread> threads;
    unsigned long long generation = 0;  // jobs handed out so far
    void (*job)(void *) = nullptr;
    void *context = nullptr;
    int taking_part = 0;
    int running = 0;
};

// Never destroyed: its threads wait until the process ends. A child made by fork has none of
// them, only their records, so it starts on a pool of its own.
worker_pool *pool = nullptr;
std::once_flag at_fork_registered;

void Work(worker_pool *p, int index)
{
    std::unique_lock<std::mutex> hold(p->lock);
    unsigned long long seen = 0;
    for (;;) {
        p->wake.wait(hold, [&] { return p->generation != seen; });
        seen = p->generation;
        if (index >= p->taking_part)
            continue;
        void (*job)(void *) = p->job;
        void *context = p->context;
        hold.unlock();
        job(context);
        hold.lock();
        if (--p->running == 0)
            p->finished.notify_one();
    }
}

// Threads of the caller's own, for a call that finds the pool busy.
void RunOnNewThreads(int threads, void (*job)(void *), void *context)
{
    std::vector<std::thread> started;
    try {
        started.reserve((size_t)threads - 1);
        for (int t = 1; t < threads; t++)
            started.emplace_back(job, context);
    } catch (...) {
    }
    job(context);
    for (std::thread &t : started)
        t.join();
}

} // namespace

void RunOnThreads(int threads, void (*job)(void *), void *context)
{
    std::call_once(at_fork_registered, [] { pthread_atfork(nullptr, nullptr, [] { pool = nullptr; }); });
    if (!pool)
        pool = new worker_pool;
    worker_pool *p = pool;
    if (threads <= 1 || p->busy.exchange(true)) {
        if (threads <= 1)
            job(context);
        else
            RunOnNewThreads(threads, job, context);
        return;
    }
    {
        std::lock_guard<std::mutex> hold(p->lock);
        try {
            while ((int)p->threads.size() < threads - 1)
                p->threads.emplace_back(Work, p, (int)p->threads.size());
        } catch (...) {  // fewer threads than asked for: the job runs on those there are
        }
        p->job = job;
        p->context = context;
        p->taking_part = std::min<int>(threads - 1, (int)p->threads.size());
        p->running = p->taking_part;
        p->generation++;
    }
    p->wake.notify_all();
    job(context);
    {
        std::unique_lock<std::mutex> hold(p->lock);
        p->finished.wait(hold, [&] { return p->running == 0; });
    }
    p->busy.store(false);
}
