// The stream's progress line: how far the walk of the slices is, its rate and the time left.
#include "export/progress.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>

double ReadClockSeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string FormatProgressLine(long long done, long long total, long long voxels_per_slice, double seconds)
{
    const double fraction = total > 0 ? (double)done / total : 1;
    const double rate = seconds > 0 ? (double)done * voxels_per_slice / seconds / 1e6 : 0;
    char text[160];
    int n = snprintf(text, sizeof text, "slices %lld/%lld (%.1f%%), %.0f M voxels/s", done, total, 100 * fraction,
                     rate);
    if (done > 0 && done < total)
        snprintf(text + n, sizeof text - n, ", %.0f s left", seconds * (total - done) / done);
    return text;
}

void BeginProgress(progress_meter &p, long long total_slices, long long voxels_per_slice)
{
    p = progress_meter();
    p.total_slices = total_slices;
    p.voxels_per_slice = voxels_per_slice;
    p.start = p.last = ReadClockSeconds();
    p.terminal = isatty(fileno(stderr));
}

void ShowProgress(progress_meter &p, long long slices_done)
{
    const double now = ReadClockSeconds();
    if (now - p.last < (p.terminal ? 0.25 : 10))
        return;
    p.last = now;
    p.printed = true;
    fprintf(stderr, p.terminal ? "\r%s\033[K" : "%s\n",
            FormatProgressLine(slices_done, p.total_slices, p.voxels_per_slice, now - p.start).c_str());
    fflush(stderr);
}

void EndProgress(progress_meter &p, long long slices_done)
{
    const double seconds = ReadClockSeconds() - p.start;
    fprintf(stderr, p.terminal ? "\r%s\033[K\n" : "%s\n",
            FormatProgressLine(slices_done, p.total_slices, p.voxels_per_slice, seconds).c_str());
    fflush(stderr);
}
