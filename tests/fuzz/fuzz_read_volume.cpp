// libFuzzer target for the volume reader: each input is written to an in-memory file and
// loaded with TryReadVolume; small grids that load are then walked cell by cell and put
// through the three fills, whose vertices and normals must come out without NaN, and through
// the export's welded mesh, which must hold the fill's triangles and close where capped.
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "surface/arrays.h"
#include "mesh/mesh.h"
#include "export/surface_export.h"
#include "volume/volume.h"

namespace {

int memfd = -1;
char path[64];

// Grids up to this many voxels also go through get_cell and the fills; larger ones are only
// loaded, so that one input cannot take seconds.
const long long largest_filled_grid = 4096;

void check(bool ok, const char *why)
{
    if (!ok) {
        fprintf(stderr, "fuzz_read_volume: %s\n", why);
        abort();
    }
}

void check_arrays(bool points)
{
    for (long long v = 0; v < 3LL * num_vertices_in_array; v++) {
        check(!std::isnan(normals[v]), "NaN normal");
        if (points)
            check(normals[v] == 0, "a point carries a normal");
    }
}

} // namespace

// A header of a few bytes may ask for up to 2 GB of voxels, and under AddressSanitizer each
// such allocation costs a good part of a second. Refusing allocations above 64 MB keeps the
// fuzzer fast and sends those headers down the reader's allocation-failure path instead.
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1:max_allocation_size_mb=64"; }

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The reader reports every load on stdout; the fuzzer's own output is on stderr.
    if (!freopen("/dev/null", "w", stdout))
        abort();
    memfd = memfd_create("fuzz-volume", 0);
    if (memfd < 0)
        abort();
    snprintf(path, sizeof path, "/proc/self/fd/%d", memfd);
    // Small arrays, so that the budget's cut is reached and exercised too.
    setenv("ISOVIEW_VERTEX_BUDGET", "3000", 1);
    SetVertexBudget();
    // One thread: the surface fill still splits the grid into blocks and places them, and
    // a thread started for each fill would cost more than most inputs take.
    fill_threads = 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (ftruncate(memfd, 0) != 0 || pwrite(memfd, data, size, 0) != (ssize_t)size)
        abort();
    // A fresh start each run: entries that do not parse keep the grid's previous values.
    nx = ny = nz = 0;
    sizex = sizey = sizez = 0;

    std::string error;
    bool ok = TryReadVolume(path, &error);
    if (!ok) {
        check(volume == nullptr, "a failed load left a buffer");
        check(error.compare(0, 15, "read_volume(): ") == 0, "failure without its message");
        return 0;
    }
    check(volume != nullptr, "a load without a buffer");
    check(nx >= 0 && ny >= 0 && nz >= 0, "a negative dimension loaded");
    long long count = (long long)nx * ny * nz;
    check(count <= 2147483647LL, "an unindexable grid loaded");
    if (count > largest_filled_grid)
        return 0;

    // Touch every voxel: ASan reports any byte outside the buffer.
    unsigned sum = 0;
    for (long long v = 0; v < count; v++)
        sum += volume[v];
    for (int i = 0; count > 0 && i + 1 < nx; i++)
        for (int j = 0; j + 1 < ny; j++)
            for (int k = 0; k + 1 < nz; k++)
                sum += get_cell(i, j, k).value[7];

    isovalue = (unsigned char)(size * 31 + sum);
    epsilon = (unsigned char)(size & 7);
    FillArraysForDisplayMode(MODE_POINTS);
    check_arrays(true);
    FillArraysForDisplayMode(MODE_BOXES);
    check_arrays(false);
    FillArraysForDisplayMode(MODE_ISOSURFACE);
    check_arrays(false);
    check(num_vertices_in_array <= vertex_budget, "the arrays passed their budget");
    const long long fill_vertices = num_vertices_in_array;

    // The export walks the same cells: uncapped, the fill's triangles; capped, a closed
    // surface, every edge run once each way.
    const float spacing[3] = {sizex, sizey, sizez};
    for (unsigned cap : {0u, (unsigned)CAP_ALL}) {
        const surface_grid g = LoadedGrid(isovalue, cap);
        mesh m = ExtractMesh(g, spacing);
        mesh_measures measures = MeasureMesh(m);
        if (cap == 0 && fill_vertices < vertex_budget)
            check(3 * m.TriangleCount() == fill_vertices, "the export lost or gained triangles");
        if (cap)
            check(measures.boundary_edges == 0, "a capped surface is open");
    }
    return 0;
}
