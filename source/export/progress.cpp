// The stream's progress line: how far the walk of the slices is, its rate and the time left.
#include "export/progress.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>

// Prints progress from two threads: the walk stores its slice count in an atomic, and a ticker
// thread reads it and prints once a period. BeginProgress starts the ticker and EndProgress joins
// it before the closing line. The lock keeps a phase change from falling in the middle of a
// ticker's line. Times come from a steady clock, so setting the system time does not disturb them.
double ReadClockSeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A total of 0 counts as 100 %, and zero seconds give rate 0, so neither divides by zero. With 25
// of 100 slices done in 10 s, the time left is 10 * 75 / 25 = 30 s.
std::string FormatProgressLine(long long done, long long total, long long voxels_per_slice, double seconds,
                                 int phase, int phases)
{
    const double fraction = total > 0 ? (double)done / total : 1;
    const double rate = seconds > 0 ? (double)done * voxels_per_slice / seconds / 1e6 : 0;
    const char *name = phases < 2 ? "" : phase == 0 ? "count: " : "write: ";
    char text[176];
    int n = snprintf(text, sizeof text, "%sslices %lld/%lld (%.1f%%), %.0f M voxels/s", name, done, total,
                     100 * fraction, rate);
    if (done > 0 && done < total)
        snprintf(text + n, sizeof text - n, ", %.0f s left", seconds * (total - done) / done);
    return text;
}

namespace {

// Reads the phase and its start, so the caller holds the lock or no ticker is running.
void PrintProgressLine(const progress_meter &p, long long done, bool last)
{
    const std::string line = FormatProgressLine(done, p.total_slices, p.voxels_per_slice, ReadClockSeconds() - p.start,
                                                p.phase, p.phases);
    // The escape clears the rest of the row, where a longer earlier line would show through.
    if (p.terminal)
        fprintf(stderr, last ? "\r%s\033[K\n" : "\r%s\033[K", line.c_str());
    else
        fprintf(stderr, "%s\n", line.c_str());
    fflush(stderr);
}

// The ticker: a line each period until EndProgress, whether or not a slab has ended since.
void TickProgress(progress_meter *p)
{
    const double period = p->terminal ? progress_seconds_terminal : progress_seconds_file;
    std::unique_lock<std::mutex> hold(p->lock);
    while (!p->stopping) {
        // Waiting releases the lock; a spurious wake-up prints nothing, as the predicate is
        // checked again.
        if (p->wake.wait_for(hold, std::chrono::duration<double>(period), [p] { return p->stopping; }))
            break;
        PrintProgressLine(*p, p->done.load(), false);
    }
}

} // namespace

void BeginProgress(progress_meter &p, long long total_slices, long long voxels_per_slice, int phases)
{
    p.total_slices = total_slices;
    p.voxels_per_slice = voxels_per_slice;
    p.start = ReadClockSeconds();
    p.phase = 0;
    p.phases = phases;
    p.terminal = isatty(fileno(stderr));
    p.done = 0;
    p.stopping = false;
    PrintProgressLine(p, 0, false);  // at once: a slab can take longer than the period
    // Started last, once the fields it reads are set. An earlier ticker must have been joined:
    // assigning over a running thread ends the program.
    p.ticker = std::thread(TickProgress, &p);
}

void NextProgressPhase(progress_meter &p)
{
    std::lock_guard<std::mutex> hold(p.lock);  // the ticker prints under it
    PrintProgressLine(p, p.total_slices, true);
    p.phase++;
    p.start = ReadClockSeconds();
    p.done = 0;
    PrintProgressLine(p, 0, false);
}

void ShowProgress(progress_meter &p, long long slices_done) { p.done = slices_done; }

static void StopTicker(progress_meter &p)
{
    {
        // Set under the lock, or the ticker could miss the wake-up between its check and its
        // sleep. It is released before the join because the ticker needs it to finish.
        std::lock_guard<std::mutex> hold(p.lock);
        p.stopping = true;
    }
    p.wake.notify_one();
    // False once joined, so the destructor can follow EndProgress.
    if (p.ticker.joinable())
        p.ticker.join();
}

progress_meter::~progress_meter() { StopTicker(*this); }

void EndProgress(progress_meter &p, long long slices_done)
{
    StopTicker(p);
    PrintProgressLine(p, slices_done, true);
}
