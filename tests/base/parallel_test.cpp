// The fill threads: every unit runs once whatever the thread count, calls from inside a job or
// from two threads at once finish, an exception reaches the caller only after every thread
// has stopped, and a child made by fork, which has none of the kept threads, still runs jobs.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "base/parallel.h"

namespace {

class Parallel : public testing::Test {
protected:
    void SetUp() override { fill_threads = 0; }
    void TearDown() override { fill_threads = 0; }
};

// Runs ParallelFor over `units` and checks that each ran exactly once.
void ExpectEachUnitOnce(long long units, int threads)
{
    std::vector<std::atomic<int>> runs(units);
    ParallelFor(units, [&](long long u) { runs[u]++; }, threads);
    for (long long u = 0; u < units; u++)
        ASSERT_EQ(runs[u].load(), 1) << "unit " << u;
}

TEST_F(Parallel, EveryUnitRunsOnceForEveryThreadCount)
{
    // Counts up and down again, so that kept threads sit out some jobs and rejoin later ones.
    const int thread_counts[] = {1, 2, 7, 3, 40, 2, ThreadCount()};
    const long long unit_counts[] = {0, 1, 5, 1000};
    for (int threads : thread_counts)
        for (long long units : unit_counts) {
            SCOPED_TRACE(testing::Message() << threads << " threads, " << units << " units");
            ExpectEachUnitOnce(units, threads);
        }
}

TEST_F(Parallel, CallsFromInsideAJobAndFromTwoThreadsFinish)
{
    std::vector<std::atomic<int>> runs(64 * 64);
    ParallelFor(64, [&](long long outer) {
        ParallelFor(64, [&](long long inner) { runs[outer * 64 + inner]++; }, 4);
    }, 4);
    for (size_t i = 0; i < runs.size(); i++)
        ASSERT_EQ(runs[i].load(), 1) << "unit " << i;

    std::thread other([] {
        for (int r = 0; r < 50; r++)
            ExpectEachUnitOnce(200, 5);
    });
    for (int r = 0; r < 50; r++)
        ExpectEachUnitOnce(200, 5);
    other.join();
}

TEST_F(Parallel, ExceptionReachesTheCallerAfterEveryThreadStopped)
{
    std::atomic<long long> running{0}, started{0};
    auto body = [&](long long u) {
        if (u == 0)
            throw std::runtime_error("unit 0");
        running++;
        started++;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        running--;
    };
    EXPECT_THROW(ParallelFor(4000, body, 8), std::runtime_error);
    EXPECT_EQ(running.load(), 0) << "a thread was still in the body after the call";
    EXPECT_LT(started.load(), 3999) << "units went on being handed out after the throw";
    ExpectEachUnitOnce(1000, 8);  // and the threads are there for the next job
}

TEST_F(Parallel, ChildOfForkRunsJobs)
{
    ExpectEachUnitOnce(100, 6);  // the kept threads exist in this process
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(20);  // a job waiting for threads the child does not have ends here, as a failure
        std::atomic<long long> sum{0};
        ParallelFor(100, [&](long long u) { sum += u; }, 6);
        _exit(sum == 4950 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

} // namespace
