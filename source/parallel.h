// The fills' threads: how many, and a parallel loop over units of work. Internal to the
// library: the tools set fill_threads (arrays.h) and never see these.
#pragma once

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "arrays.h"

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

// Runs body(u) once for every u in [0, units), spread over the fill threads, which take the
// next unit as they finish one. The calling thread works too; a thread that cannot be
// started only leaves more units to the others. An exception thrown by body (a scratch
// allocation that fails) stops the handing out of units; every thread is joined before the
// first exception is rethrown here, so no thread outlives the call.
template <class F>
void ParallelFor(long long units, F body)
{
    long long threads = std::min<long long>(ThreadCount(), units);
    if (threads <= 1) {
        for (long long u = 0; u < units; u++)
            body(u);
        return;
    }
    std::atomic<long long> next{0};
    std::exception_ptr failure;
    std::mutex failure_lock;
    auto work = [&] {
        try {
            for (long long u; (u = next.fetch_add(1, std::memory_order_relaxed)) < units;)
                body(u);
        } catch (...) {
            std::lock_guard<std::mutex> hold(failure_lock);
            if (!failure)
                failure = std::current_exception();
            next.store(units, std::memory_order_relaxed);
        }
    };
    std::vector<std::thread> pool;
    try {
        pool.reserve((size_t)threads - 1);
        for (long long t = 1; t < threads; t++)
            pool.emplace_back(work);
    } catch (...) {
    }
    work();
    for (std::thread &t : pool)
        t.join();
    if (failure)
        std::rethrow_exception(failure);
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
