// Whole reads: the threaded bulk read, the loader into the grid, and the isovalue argument.
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "base/parallel.h"
#include "base/system.h"
#include "volume/volume.h"
#include "volume/volume_internal.h"

unsigned char *volume = nullptr;
int nx = 0, ny = 0, nz = 0;
float sizex = 0.0f, sizey = 0.0f, sizez = 0.0f;

namespace {

// Room for the voxels, freed with free like the rest of the grid's memory. Small grids get
// calloc's zeros and one plain read. A larger one is read in pieces side by side, each
// thread first faulting in its part of the buffer in base pages: a fresh page costs more to
// fault in than to copy from the page cache, and faults scale over threads where one
// thread's do not. Its bytes are not zeroed here; the reader zeroes what a short read leaves.
const size_t piece_bytes = (size_t)1 << 20;  // smallest piece one thread reads
const size_t max_pieces = 8;                 // more threads faulted no faster here

unsigned char *AllocateVoxels(size_t count)
{
    if (count < 2 * piece_bytes)  // one byte for an empty grid keeps volume non-null
        return (unsigned char *)calloc(count > 0 ? count : 1, 1);
    const size_t page = PageBytes(), bytes = (count + page - 1) / page * page;
    unsigned char *p = (unsigned char *)aligned_alloc(page, bytes);
    if (p)
        UseBasePages(p, bytes);
    return p;
}

} // namespace

size_t ReadInPieces(int fd, unsigned char *buffer, size_t count, off_t start, size_t held, int *error_number)
{
    const size_t threads = std::max<size_t>(
        1, std::min<size_t>({max_pieces, std::thread::hardware_concurrency(), count / piece_bytes}));
    std::vector<size_t> got(threads, 0);
    std::vector<int> errors(threads, 0);
    ParallelFor((long long)threads, [&](long long t) {
        size_t begin = count * t / threads, end = count * (t + 1) / threads;
        TouchPages(buffer + begin, buffer + std::min(end, held));
        got[t] = ReadAt(fd, buffer + begin, end - begin, start + (off_t)begin, &errors[t]);
    }, (int)threads);
    size_t total = 0;
    *error_number = 0;
    for (size_t t = 0; t < threads; t++) {
        total += got[t];
        if (got[t] < count * (t + 1) / threads - count * t / threads) {
            *error_number = errors[t];
            break;  // a short piece ends the data, whatever later pieces read
        }
    }
    return total;
}

namespace {

// The voxel block, read in bulk into buffer: returns the bytes read before the first
// missing one. A block of a regular file large enough for pieces is read as pieces side by
// side; anything else goes through stdio.
size_t ReadVoxels(FILE *f, unsigned char *buffer, size_t count)
{
    struct stat st;
    off_t start = count >= 2 * piece_bytes ? ftello(f) : -1;
    if (start < 0 || fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode))  // small, or a pipe
        return fread(buffer, 1, count, f);
    const size_t held = st.st_size > start ? (size_t)(st.st_size - start) : 0;
    int error_number;
    return ReadInPieces(fileno(f), buffer, count, start, held, &error_number);  // an error reads as short data
}

// Zeroes the n bytes at p that a short read left. The whole pages among them of a large
// gap go back to the kernel instead, which hands them out as zeros when they are touched:
// a short file whose header promises gigabytes then costs no memory for the bytes it lacks.
void ZeroUnread(unsigned char *p, size_t n)
{
    const size_t large_unread = (size_t)16 << 20;
    const uintptr_t page = PageBytes();
    const uintptr_t first = ((uintptr_t)p + page - 1) / page * page, last = ((uintptr_t)p + n) / page * page;
    if (n < large_unread || madvise((void *)first, last - first, MADV_DONTNEED) != 0) {
        memset(p, 0, n);
        return;
    }
    memset(p, 0, first - (uintptr_t)p);
    memset((void *)last, 0, (uintptr_t)p + n - last);
}

} // namespace

unsigned char IsovalueFromArgument(const char *text)
{
    const char *s = text;
    while (IsSpace((unsigned char)*s))
        s++;
    bool negative = *s == '-';
    if (*s == '-' || *s == '+')
        s++;
    saturating_int v;
    for (; IsDigit(*s); s++)
        v.AddDigit(*s - '0');
    return (unsigned char)(v.value(negative) & 0xff);
}

bool TryReadVolume(const char *filename, std::string *error)
{
    // The previous voxels go first, so that every failure below leaves volume null.
    free(volume);
    volume = nullptr;
    int dims[3] = {nx, ny, nz};
    float sizes[3] = {sizex, sizey, sizez};
    FILE *f = OpenVolumeHeader(filename, dims, sizes, error);
    nx = dims[0], ny = dims[1], nz = dims[2];
    sizex = sizes[0], sizey = sizes[1], sizez = sizes[2];
    if (!f)
        return false;

    // Refused rather than wrapped: voxel2idx must index every voxel with an int.
    if (nx < 0 || ny < 0 || nz < 0) {
        fclose(f);
        return Fail(error, "read_volume(): '%s' has a negative dimension", filename);
    }
    // nx*ny fits 64 bits; once it is known to fit an int, so does the product with nz.
    long long count = (long long)nx * ny;
    if (count <= INT_MAX)
        count *= nz;
    if (count > INT_MAX) {
        fclose(f);
        return Fail(error,
                    "read_volume(): '%s' has %d x %d x %d voxels, more than the 2147483647 that can be indexed; "
                    "isosurf --stream reads it a slab at a time",
                    filename, nx, ny, nz);
    }
    volume = AllocateVoxels((size_t)count);
    if (!volume) {
        fclose(f);
        return Fail(error, "read_volume(): '%s' needs %lld bytes for its voxels and they could not be allocated",
                    filename, count);
    }
    size_t got = ReadVoxels(f, volume, (size_t)count);
    if (got < (size_t)count) {
        ZeroUnread(volume + got, (size_t)count - got);  // voxels after a short read are 0
        printf("WARNING: not all data could be read!\n");
    }
    fclose(f);
    return true;
}

void read_volume(const char *filename)
{
    std::string error;
    if (!TryReadVolume(filename, &error)) {
        fprintf(stderr, "%s\n", error.c_str());
        exit(255);
    }
}

