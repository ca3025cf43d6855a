// The stream's progress line on stderr, and the clock it and the stream's timings read.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

// Seconds on a steady clock, from an arbitrary start.
double ReadClockSeconds();

// The progress line on stderr: the slices done and the rate, printed when the walk begins,
// then by a thread of its own every progress_seconds (rewritten in place on a terminal, a
// line each time otherwise) however long a slab takes, and once more at the end.
struct progress_meter {
    long long total_slices = 0;
    long long voxels_per_slice = 0;
    double start = 0;  // seconds
    bool terminal = false;
    std::atomic<long long> done{0};  // slices, written by the walk, read by the ticker
    std::mutex lock;
    std::condition_variable wake;
    bool stopping = false;
    std::thread ticker;
    ~progress_meter();  // stops the ticker, silently, when the walk left by an exception
};
// Seconds between two progress lines: on a terminal, and in a file or a pipe, where each is
// a line of its own (under 2 s however the thread is scheduled).
const double progress_seconds_terminal = 0.25, progress_seconds_file = 1.5;

void BeginProgress(progress_meter &p, long long total_slices, long long voxels_per_slice);
void ShowProgress(progress_meter &p, long long slices_done);
void EndProgress(progress_meter &p, long long slices_done);

// The line for `done` of `total` slices after `seconds`:
// "slices D/T (P%), R M voxels/s, S s left".
std::string FormatProgressLine(long long done, long long total, long long voxels_per_slice, double seconds);
