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
// line each time otherwise) however long a slab takes, and once more at the end. A stream
// that counts the surface before it writes it shows the two passes as two phases, "count: "
// then "write: ", each from 0 to 100 % with its own rate and time left: the count costs a
// fraction of the walk, so one percentage over both would race to half and then stall.
struct progress_meter {
    long long total_slices = 0;
    long long voxels_per_slice = 0;
    double start = 0;  // seconds, of the phase; written under lock
    int phase = 0, phases = 1;  // written under lock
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

// phases: 1, or 2 for a count pass before the walk that writes.
void BeginProgress(progress_meter &p, long long total_slices, long long voxels_per_slice, int phases = 1);
// Ends the phase with its line at 100 % and starts the next from 0 slices, its clock anew.
void NextProgressPhase(progress_meter &p);
void ShowProgress(progress_meter &p, long long slices_done);  // of the phase
void EndProgress(progress_meter &p, long long slices_done);

// The line for `done` of `total` slices after `seconds`:
// "slices D/T (P%), R M voxels/s, S s left", after "count: " or "write: " for phase 0 or 1 of
// two phases.
std::string FormatProgressLine(long long done, long long total, long long voxels_per_slice, double seconds,
                                 int phase = 0, int phases = 1);
