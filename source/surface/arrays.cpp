// Geometry arrays: vertex and normal storage that grows in place, the mode dispatch and its
// messages, and the points and boxes fills (the isosurface fill is in surface_fill.cpp).
//
// The fills produce exactly what a plain loop calling AddVertexToArray per vertex would, in
// the same order, but in parallel: a cheap counting pass gives every block of the walk its
// place in the arrays, the storage is grown once for the total (ReserveVertices), and the
// blocks are then written straight into place by fill_threads threads.
#include "surface/arrays.h"

#include <sys/mman.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "base/parallel.h"
#include "base/system.h"
#include "volume/volume.h"

unsigned char isovalue = 128;
unsigned char epsilon = 0;

float *vertices = nullptr;
float *normals = nullptr;
int num_vertices_in_array = 0;
int vertex_budget = 0;
int over_budget = OVER_BUDGET_KEEP;
vertex_pieces fill_pieces = {};

namespace {

const int initial_capacity = 5000004;     // room for 5,000,000, rounded up to a multiple of 12
const int largest_budget = 715827876;     // 3 floats a vertex must stay indexable by an int
int capacity = 0;                         // vertices the storage holds now
long long dropped_vertices = 0;           // refused by AddVertexToArray since ClearArrays
vertex_placer fill_placer = nullptr;      // asked by the running fill's first reservation
const char *failed_scratch = nullptr;     // what a fill since ClearArrays could not allocate
int coarser_step = 0;                     // a fill since ClearArrays filled every step-th voxel
long long coarser_whole = 0;              // the vertices of the whole surface it stood for

int RoundDown12(long long n) { return (int)(n / 12 * 12); }

// Grows both arrays to hold at least `needed` vertices, doubling, up to vertex_budget. The
// storage is anonymous memory resized with mremap, so growing copies no data and pages
// that are never written cost nothing. Returns false when it cannot grow.
bool GrowArrays(long long needed)
{
    if (vertex_budget == 0)
        SetVertexBudget();
    if (needed > vertex_budget)
        return false;
    long long want = capacity == 0 ? initial_capacity : 2LL * capacity;
    if (want < needed)
        want = needed;
    if (want > vertex_budget)
        want = vertex_budget;
    int new_capacity = (int)((want + 11) / 12 * 12);
    size_t old_bytes = (size_t)capacity * 3 * sizeof(float);
    size_t new_bytes = (size_t)new_capacity * 3 * sizeof(float);
    float **arrays[2] = {&vertices, &normals};
    for (float **a : arrays) {
        void *p = *a ? mremap(*a, old_bytes, new_bytes, MREMAP_MAYMOVE)
                     : mmap(nullptr, new_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) {
            if (a == &normals) {  // undo the vertices' step: both arrays keep one size
                if (capacity == 0) {
                    munmap(vertices, new_bytes);
                    vertices = nullptr;
                } else if (mremap(vertices, new_bytes, old_bytes, 0) == MAP_FAILED) {
                    abort();  // shrinking in place cannot fail
                }
            }
            return false;
        }
        *a = (float *)p;
    }
    // Base pages, even where the kernel would give 2 MB ones (see base/system.h); warm
    // fills run alike on both.
    UseBasePages(vertices, new_bytes);
    UseBasePages(normals, new_bytes);
    capacity = new_capacity;
    return true;
}

// ---------------------------------------------------------------------------------------
// Points and boxes

// Per-axis world coordinates, computed with the same expressions a per-voxel loop uses.
std::vector<float> centre_x, centre_y, centre_z, edge_x, edge_y, edge_z;

void CentreTable(std::vector<float> &t, int n, float size)
{
    t.resize(n > 0 ? n : 0);
    for (int i = 0; i < n; i++)
        t[i] = (float)((i + 0.5) * size);
}

void EdgeTable(std::vector<float> &t, int n, float size)
{
    t.resize(n >= 0 ? n + 1 : 0);
    for (int i = 0; i <= n; i++)
        t[i] = i * size;
}

// Each face's corners run counter-clockwise seen from outside, with its outward normal.
// Corner bits: 1 maxx, 2 maxy, 4 maxz; one row of four a face.
const unsigned char box_corners[24] = {0, 2, 3, 1, 4, 5, 7, 6, 0, 1, 5, 4, 2, 6, 7, 3, 0, 4, 6, 2, 1, 3, 7, 5};
const float box_normals[72] = {
    0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, 1,  0, 0, 1,  0, 0, 1,  0, 0, 1,
    0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, 1, 0,  0, 1, 0,  0, 1, 0,  0, 1, 0,
    -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, 1, 0, 0,  1, 0, 0,  1, 0, 0,  1, 0, 0,
};

// out[i] = 1 when row[i] is in the band (the voxel is selected), else 0.
void MarkSelected(unsigned char *__restrict out, const unsigned char *__restrict row, int n, selection_band band)
{
    for (int i = 0; i < n; i++)
        out[i] = InSelectionBand(band, row[i]);
}

// Writes the point or box of voxel (i, j, k) at vertex index `at`, at most `room` of its
// vertices (the budget may cut a box); returns how many it wrote.
long long EmitVoxel(int per_voxel, int i, int j, int k, long long at, long long room)
{
    if (per_voxel == 1) {
        float *pv = VertexRun(at, 1), *pn = NormalRun(at, 1);
        pv[0] = centre_x[i], pv[1] = centre_y[j], pv[2] = centre_z[k];
        pn[0] = pn[1] = pn[2] = 0;
        return 1;
    }
    const float xs[2] = {edge_x[i], edge_x[i + 1]};
    const float ys[2] = {edge_y[j], edge_y[j + 1]};
    const float zs[2] = {edge_z[k], edge_z[k + 1]};
    float box[72];
    for (int c = 0; c < 24; c++) {
        box[3 * c] = xs[box_corners[c] & 1];
        box[3 * c + 1] = ys[(box_corners[c] >> 1) & 1];
        box[3 * c + 2] = zs[box_corners[c] >> 2];
    }
    long long n = std::min<long long>(24, room);
    WriteVertexRun(at, box, box_normals, n);
    return n;
}

// The points or boxes fill: every selected voxel in storage order, `per_voxel` vertices
// each (1 or 24). Blocks of rows are counted, placed and written in parallel.
void FillSelectedVoxels(int per_voxel)
{
    if (nx <= 0 || ny <= 0 || nz <= 0)
        return;
    const selection_band band = SelectionBand();
    const long long rows = (long long)ny * nz;  // row r = j + ny * k, x along the row
    const long long run = RunLength(rows, 64LL * ThreadCount(), (16384 + nx - 1) / nx);
    const long long units = (rows + run - 1) / run;

    std::vector<long long> start(units);
    ParallelFor(units, [&](long long u) {
        const unsigned char *p = volume + (size_t)(u * run) * nx;
        const unsigned char *end = volume + (size_t)std::min(rows, (u + 1) * run) * nx;
        long long n = 0;
        for (; p < end; p++)
            n += InSelectionBand(band, *p);
        start[u] = n * per_voxel;
    });
    const long long total = PrefixSums(start);
    const long long kept = ReserveVertices(total);
    const long long base = num_vertices_in_array;

    if (per_voxel == 1) {
        CentreTable(centre_x, nx, sizex);
        CentreTable(centre_y, ny, sizey);
        CentreTable(centre_z, nz, sizez);
    } else {
        EdgeTable(edge_x, nx, sizex);
        EdgeTable(edge_y, ny, sizey);
        EdgeTable(edge_z, nz, sizez);
    }
    ParallelFor(units, [&](long long u) {
        long long at = start[u];  // vertex index from base
        // 1 for each selected voxel of the row, padded to whole words: most words are 0 and
        // are passed over in one test.
        std::vector<unsigned char> selected((size_t)nx + 8, 0);
        for (long long r = u * run; r < std::min(rows, (u + 1) * run) && at < kept; r++) {
            const int j = (int)(r % ny), k = (int)(r / ny);
            MarkSelected(selected.data(), volume + (size_t)r * nx, nx, band);
            for (int i0 = 0; i0 < nx && at < kept; i0 += 8) {
                uint64_t word;
                memcpy(&word, &selected[i0], 8);
                for (; word && at < kept; word &= word - 1)
                    at += EmitVoxel(per_voxel, i0 + __builtin_ctzll(word) / 8, j, k, base + at, kept - at);
            }
        }
    });
    num_vertices_in_array += (int)kept;
}

} // namespace

selection_band SelectionBand()
{
    const int lo = std::max(0, (int)isovalue - (int)epsilon);
    const int hi = std::min(255, (int)isovalue + (int)epsilon);
    return {(unsigned char)lo, (unsigned char)(hi - lo)};
}

void SetVertexBudget()
{
    long long budget = QuarterOfMemory() / (long long)(6 * sizeof(float));
    const char *env = getenv("ISOVIEW_VERTEX_BUDGET");
    if (env && *env) {
        // A whole decimal number in range, or the machine's default with one warning.
        char *end;
        errno = 0;
        long long asked = strtoll(env, &end, 10);
        // strtoll skips leading whitespace only: a space is refused on either side alike.
        const bool count = errno == 0 && end != env && *end == '\0' && !isspace((unsigned char)env[0]);
        if (count && asked > 0)
            budget = asked;
        else
            // stderr: the first fill calls this in the middle of its "Filling..." line
            fprintf(stderr, "WARNING: ISOVIEW_VERTEX_BUDGET='%s' is not a vertex count%s; using %lld\n", env,
                    count ? " above 0" : "",
                    (long long)RoundDown12(std::min<long long>(std::max(budget, 12LL), largest_budget)));
    }
    if (budget < 12)
        budget = 12;
    if (budget > largest_budget)
        budget = largest_budget;
    vertex_budget = RoundDown12(budget);
}

void ReleaseArrayPages(long long first, long long count)
{
    const long long end = std::min<long long>(first + count, capacity);
    if (first < 0 || end <= first)
        return;
    const size_t page = PageBytes();
    const size_t from = ((size_t)first * 12 + page - 1) / page * page, to = (size_t)end * 12 / page * page;
    if (to <= from)
        return;
    // The storage is private anonymous memory: dropped pages come back as zero pages.
    madvise((char *)vertices + from, to - from, MADV_DONTNEED);
    madvise((char *)normals + from, to - from, MADV_DONTNEED);
}

void WriteVertexRun(long long v, const float *pv, const float *pn, long long count)
{
    while (count > 0) {
        // The part that lies in v's piece (all of it in the own storage).
        const long long piece = fill_pieces.piece;
        const long long n = piece == 0 ? count : std::min(count, piece - v % piece);
        memcpy(VertexRun(v, n), pv, 12 * n);
        memcpy(NormalRun(v, n), pn, 12 * n);
        v += n, pv += 3 * n, pn += 3 * n, count -= n;
    }
}

bool HoldVertices(long long count)
{
    while (capacity < count && GrowArrays((long long)capacity + 1)) {
    }
    return capacity >= count;
}

void ClearArrays()
{
    FinishPreparingIsosurfaceFill();
    num_vertices_in_array = 0;
    dropped_vertices = 0;
    failed_scratch = nullptr;
    coarser_step = 0;
}

void NoteFillFailure(const char *what) { failed_scratch = what; }

long long VertexRoom()
{
    if (vertex_budget == 0)
        SetVertexBudget();
    return std::max(0LL, (long long)vertex_budget - num_vertices_in_array);
}

void NoteCoarserFill(int step, long long whole_vertices)
{
    coarser_step = step;
    coarser_whole = whole_vertices;
}

void AddVertexToArray(vec3 v, vec3 n)
{
    FinishPreparingIsosurfaceFill();
    // The budget can be lowered below storage that has already grown: it must stop appends too.
    // At or past the storage's end: a fill written elsewhere counts more than it holds.
    if ((num_vertices_in_array >= capacity || num_vertices_in_array >= vertex_budget) &&
        !GrowArrays((long long)num_vertices_in_array + 1)) {
        dropped_vertices++;
        return;
    }
    float *pv = vertices + 3 * (size_t)num_vertices_in_array;
    float *pn = normals + 3 * (size_t)num_vertices_in_array;
    pv[0] = v.x, pv[1] = v.y, pv[2] = v.z;
    pn[0] = n.x, pn[1] = n.y, pn[2] = n.z;
    num_vertices_in_array++;
}

void PrepareVertices(long long count, int threads)
{
    if (count <= 0)
        return;
    const long long needed = (long long)num_vertices_in_array + count;
    while (capacity < needed && GrowArrays((long long)capacity + 1)) {
    }
    const long long end = std::min<long long>(needed, std::min(capacity, vertex_budget));
    if (end <= num_vertices_in_array)
        return;
    // 2 MB of one array a unit, its pages faulted in by writes; nothing reads the arrays
    // past num_vertices_in_array.
    const size_t first = (size_t)num_vertices_in_array * 12, last = (size_t)end * 12;
    const size_t chunk = (size_t)2 << 20, chunks = (last - first + chunk - 1) / chunk;
    ParallelFor(2 * (long long)chunks, [&](long long u) {
        char *base = (char *)(u % 2 ? normals : vertices);
        const size_t from = first + (size_t)(u / 2) * chunk, to = std::min(last, from + chunk);
        TouchPages(base + from, base + to);
    }, threads > 0 ? threads : ThreadCount());
}

long long ReserveVertices(long long count)
{
    if (count <= 0)
        return 0;
    if (fill_placer && num_vertices_in_array == 0) {
        // The caller's storage, asked once, for what the budget lets in (the same cut as below).
        const vertex_placer place = fill_placer;
        fill_placer = nullptr;
        if (vertex_budget == 0)
            SetVertexBudget();
        const long long fit = std::min<long long>(count, vertex_budget);
        vertex_pieces pieces = {};
        if (place(fit, &pieces) && pieces.piece > 0) {
            fill_pieces = pieces;
            dropped_vertices += count - fit;
            return fit;
        }
    }
    // Grow one step at a time, as single appends do (see arrays.h).
    long long needed = (long long)num_vertices_in_array + count;
    while (capacity < needed && GrowArrays((long long)capacity + 1)) {
    }
    // As in AddVertexToArray, a budget lowered below grown storage still limits the room.
    long long room = (long long)std::min(capacity, vertex_budget) - num_vertices_in_array;
    long long fit = std::min(count, std::max(0LL, room));
    dropped_vertices += count - fit;
    return fit;
}

// The points or boxes fill, or nothing and a note when its scratch memory cannot be had.
void FillSelectedVoxelsOrNote(int per_voxel)
{
    const int before = num_vertices_in_array;
    try {
        FillSelectedVoxels(per_voxel);
    } catch (const std::bad_alloc &) {
        num_vertices_in_array = before;
        NoteFillFailure(per_voxel == 1 ? "the points' scratch memory" : "the boxes' scratch memory");
    }
}

void FillArrayWithPoints()
{
    FinishPreparingIsosurfaceFill();
    FillSelectedVoxelsOrNote(1);
}

void FillArrayWithCubes()
{
    FinishPreparingIsosurfaceFill();
    FillSelectedVoxelsOrNote(24);
}

void AppendDisplayModeGeometry(int mode)
{
    if (mode == MODE_POINTS)
        FillArrayWithPoints();
    else if (mode == MODE_BOXES)
        FillArrayWithCubes();
    else if (mode == MODE_ISOSURFACE)
        FillArrayWithIsosurface();
}

long long CountReservedVertices(long long count)
{
    if (count <= 0)
        return 0;
    if (vertex_budget == 0)
        SetVertexBudget();
    const long long room = (long long)vertex_budget - num_vertices_in_array;
    const long long fit = std::min(count, std::max(0LL, room));
    dropped_vertices += count - fit;
    return fit;
}

namespace {

// "2nd", "3rd", "11th", "21st": the ordinal suffix of n.
const char *OrdinalSuffix(int n)
{
    if (n % 100 >= 11 && n % 100 <= 13)
        return "th";
    return n % 10 == 1 ? "st" : n % 10 == 2 ? "nd" : n % 10 == 3 ? "rd" : "th";
}

// Both reports' lines around a fill (or its count) that `append` runs.
template <class F>
void ReportFill(F append)
{
    printf("Filling vertex/normal arrays... ");
    fflush(stdout);  // the fill can take seconds; show the message first
    ClearArrays();
    append();
    if (failed_scratch) {  // a fill that could not finish keeps nothing
        num_vertices_in_array = 0;
        dropped_vertices = 0;
    }
    printf("done, %d array vertices used (1 per point, 4 per quad, 3 per triangle)\n", num_vertices_in_array);
    if (coarser_step > 0 && !failed_scratch)
        printf("The surface's %lld vertices are past the budget of %d: showing the whole surface on the grid of "
               "every %d%s voxel (step %d)\n",
               coarser_whole, vertex_budget, coarser_step, OrdinalSuffix(coarser_step), coarser_step);
    if (dropped_vertices > 0)
        printf("WARNING: vertex arrays full: kept %d vertices, dropped the other %lld (budget %d vertices, "
               "%lld MB)\n",
               num_vertices_in_array, dropped_vertices, vertex_budget,
               (long long)vertex_budget * 6 * (long long)sizeof(float) >> 20);
    if (failed_scratch)
        printf("WARNING: out of memory: could not allocate %s; the arrays are left empty\n", failed_scratch);
}

} // namespace

void FillArraysForDisplayMode(int mode, vertex_placer place)
{
    ReportFill([&] {
        fill_placer = place;
        AppendDisplayModeGeometry(mode);
        fill_placer = nullptr;
        fill_pieces = {};
    });
}

void FillArraysWith(void (*append)(void *context), void *context)
{
    ReportFill([&] { append(context); });
}

void CountArraysForDisplayMode(int mode)
{
    ReportFill([&] {
        if (mode == MODE_ISOSURFACE)
            CountArrayWithIsosurface();
        else
            AppendDisplayModeGeometry(mode);
    });
}
