// The stream's progress line on stderr, and the clock it and the stream's timings read.
#pragma once

#include <string>

// Seconds on a steady clock, from an arbitrary start.
double ReadClockSeconds();

// The progress line on stderr: the fraction of slices done and the rate, rewritten in place
// on a terminal and printed every ten seconds otherwise; once more at the end.
struct progress_meter {
    long long total_slices = 0;
    long long voxels_per_slice = 0;
    double start = 0, last = 0;  // seconds
    bool terminal = false;
    bool printed = false;
};
void BeginProgress(progress_meter &p, long long total_slices, long long voxels_per_slice);
void ShowProgress(progress_meter &p, long long slices_done);
void EndProgress(progress_meter &p, long long slices_done);

// The line for `done` of `total` slices after `seconds`:
// "slices D/T (P%), R M voxels/s, S s left".
std::string FormatProgressLine(long long done, long long total, long long voxels_per_slice, double seconds);
