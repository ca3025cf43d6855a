// The stream's plan: memory sizes as written on the command line, and the slab thickness and
// sub-slab room that a memory bound allows.
#include "export/stream_plan.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "surface/surface_walk.h"

bool ParseMemorySize(const char *text, long long *bytes)
{
    char *end = nullptr;
    errno = 0;
    double v = strtod(text, &end);
    if (end == text || errno != 0 || !(v > 0))
        return false;
    double unit = 1;
    switch (*end | 0x20) {
    case 'k': unit = 1024.0, end++; break;
    case 'm': unit = 1048576.0, end++; break;
    case 'g': unit = 1073741824.0, end++; break;
    case 't': unit = 1099511627776.0, end++; break;
    }
    if (unit > 1 && (*end | 0x20) == 'i')
        end++;
    if ((*end | 0x20) == 'b')
        end++;
    if (*end != '\0' || (!(*text >= '0' && *text <= '9') && *text != '.'))
        return false;
    const double b = std::floor(v * unit);
    if (b < 1 || b > 4611686018427387904.0)  // 2^62
        return false;
    *bytes = (long long)b;
    return true;
}

namespace {

// What one slab costs besides its voxels and its surface: the program, its threads' stacks
// and the record buffers of the write.
const long long fixed_bytes = 48LL << 20;
// A triangle in memory while its sub-slab is welded: three 64-bit corner keys and the radix
// sort's copy of them with their corner numbers (72 bytes), three 32-bit indices, about half
// a vertex's key and position, and the previous sub-slab's mesh on its way into the output.
const long long triangle_bytes = 128;
// The least room for the surface: a bound that leaves less is taken as too small.
const long long least_surface_bytes = 16LL << 20;

// Bytes of a slab of `slices` in memory: its voxels, the slices beyond it that its normals
// read (halo on each side), and the bit grids the kernel builds of it, capped on every face
// at most. Past 2^63: INT64_MAX.
long long CountSlabBytes(long long width, long long height, long long slices, bool cap, long long halo)
{
    const size_t bits = BitGridBytes(width, height, slices, cap ? (unsigned)CAP_ALL : 0u);
    const __int128 bytes = (__int128)width * height * (slices + 2 * halo) + (__int128)bits;
    return bits == SIZE_MAX || bytes > (__int128)INT64_MAX ? INT64_MAX : (long long)bytes;
}

} // namespace

bool PlanStream(const stream_options &o, long long width, long long height, long long depth, int rank, int ranks,
                stream_plan *plan, std::string *error)
{
    *plan = stream_plan();
    const long long least = std::min(2LL, std::max(depth, 1LL));
    // In 128 bits: two slices of a grid 2^31 wide each way pass 2^63 bytes.
    const long long halo = StreamHaloSlices(o);
    const __int128 least_bytes =
        (__int128)width * height * least * 9 / 8 + (__int128)width * height * 2 * halo + fixed_bytes + least_surface_bytes;
    if ((__int128)o.memory < least_bytes) {
        char text[256];
        snprintf(text, sizeof text,
                 "--memory %lld bytes cannot hold two slices of %lld x %lld voxels and their scratch: "
                 "at least %lld bytes are needed",
                 o.memory, width, height, least_bytes > (__int128)INT64_MAX ? INT64_MAX : (long long)least_bytes);
        *error = text;
        return false;
    }
    long long slices = o.slab_slices;
    if (slices == 0) {
        // Half the bound for the voxels and their bits, the rest for the surface.
        const long long budget = (o.memory - fixed_bytes) / 2;
        long long lo = least, hi = std::max(least, depth);
        while (lo < hi) {
            long long mid = lo + (hi - lo + 1) / 2;
            if (CountSlabBytes(width, height, mid, o.cap, halo) <= budget)
                lo = mid;
            else
                hi = mid - 1;
        }
        slices = lo;
    }
    slices = std::max(1LL, std::min(slices, std::max(depth, 1LL)));
    if (depth > 1)
        slices = std::max(2LL, slices);  // adjacent slabs share a slice: one alone walks no cell
    const long long room = o.memory - fixed_bytes - CountSlabBytes(width, height, slices, o.cap, halo);
    if (room < least_surface_bytes) {
        *error = "--memory " + std::to_string(o.memory) + " bytes cannot hold slabs of " + std::to_string(slices) +
                 " slices of " + std::to_string(width) + " x " + std::to_string(height) + " voxels and their surface";
        return false;
    }
    plan->slices = slices;
    plan->slabs = depth <= 1 ? (depth == 1 ? 1 : 0) : (depth - 1 + slices - 2) / (slices - 1);
    // A sub-slab is welded with 32-bit corner numbers: at most 2^32 - 1 corners, whatever the
    // room.
    // Normals add 12 bytes and a flag to each vertex, about half a vertex a triangle, twice over.
    const long long per_triangle = triangle_bytes + (StreamWritesNormals(o) ? 14 : 0);
    plan->triangle_room = std::min(room / per_triangle, (long long)(UINT32_MAX / 3));
    plan->first_slab = plan->slabs * rank / ranks;
    plan->end_slab = plan->slabs * (rank + 1) / ranks;
    return true;
}
