// The fills' threads: how many, and a parallel loop over units of work. The tools set
// fill_threads; the rest is the library's.
#pragma once

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>


// Threads the fills use: 0 (the default) for every core this process may run on. The output
// is the same for every count; only the time changes.
extern int fill_threads;

// fill_threads when set, else every core this process may run on.
inline int ThreadCount()
{
    if (fill_threads > 0)
        return fill_threads;
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return CPU_COUNT(&set);
    unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? (int)n : 1;
}

// Runs job(context) on the calling thread and on up to threads - 1 others at once, and
// returns when every one of them has returned. The others are kept from call to call:
// starting 14 threads took 1.4 to 11 ms here, as long as a warm fill of a 256^3 grid. A call
// made while the kept threads are busy (from inside a job, or from another thread) starts
// threads of its own for the time of the call. A thread that cannot be started only leaves
// fewer to run the job. job must not throw.
void RunOnThreads(int threads, void (*job)(void *), void *context);

// Runs body(u) once for every u in [0, units), spread over `threads` threads (the fill
// threads unless told), which take the next unit as they finish one. The calling thread
// works too. An exception thrown by body (a scratch allocation that fails) stops the handing
// out of units; every thread has stopped before the first exception is rethrown here, so no
// thread is still in body after the call.
template <class F>
void ParallelFor(long long units, F body, int threads = ThreadCount())
{
    threads = (int)std::min<long long>(threads, units);
    if (threads <= 1) {
        for (long long u = 0; u < units; u++)
            body(u);
        return;
    }
    struct shared {
        F &body;
        long long units;
        std::atomic<long long> next{0};
        std::exception_ptr failure = nullptr;
        std::mutex failure_lock;
        shared(F &b, long long n) : body(b), units(n) {}
    } s(body, units);
    RunOnThreads(threads, [](void *context) {
        shared &job = *(shared *)context;
        try {
            for (long long u; (u = job.next.fetch_add(1, std::memory_order_relaxed)) < job.units;)
                job.body(u);
        } catch (...) {
            std::lock_guard<std::mutex> hold(job.failure_lock);
            if (!job.failure)
                job.failure = std::current_exception();
            job.next.store(job.units, std::memory_order_relaxed);
        }
    }, &s);
    if (s.failure)
        std::rethrow_exception(s.failure);
}

// Splits `count` items into about `parts` runs of at least `smallest` items; returns the
// run length.
inline long long RunLength(long long count, long long parts, long long smallest)
{
    long long run = (count + parts - 1) / parts;
    run = std::max(run, smallest);
    return std::max(run, 1LL);
}

// Exclusive prefix sums of counts in place; returns the total.
inline long long PrefixSums(std::vector<long long> &counts)
{
    long long total = 0;
    for (long long &c : counts) {
        long long n = c;
        c = total;
        total += n;
    }
    return total;
}
