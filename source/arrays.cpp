// Geometry arrays: vertex and normal storage that grows in place, and the three fills.
//
// The fills produce exactly what a plain loop calling AddVertexToArray per vertex would, in
// the same order, but in parallel: a cheap counting pass gives every block of the walk its
// place in the arrays, the storage is grown once for the total (ReserveVertices), and the
// blocks are then written straight into place by fill_threads threads.
#include "arrays.h"

#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "marching_tetrahedra.h"
#include "volume.h"

unsigned char isovalue = 128;
unsigned char epsilon = 0;

float *vertices = nullptr;
float *normals = nullptr;
int num_vertices_in_array = 0;
int vertex_budget = 0;
int fill_threads = 0;

namespace {

const int initial_capacity = 5000004;     // room for 5,000,000, rounded up to a multiple of 12
const int largest_budget = 715827876;     // 3 floats a vertex must stay indexable by an int
int capacity = 0;                         // vertices the storage holds now
long long dropped_vertices = 0;           // refused by AddVertexToArray since ClearArrays

int round_down_12(long long n) { return (int)(n / 12 * 12); }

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
    // Large pages where the kernel offers them: a first fill faults in hundreds of MB, and
    // one fault per 2 MB instead of per 4 KB is most of its extra cost. Only a hint.
    madvise(vertices, new_bytes, MADV_HUGEPAGE);
    madvise(normals, new_bytes, MADV_HUGEPAGE);
    capacity = new_capacity;
    return true;
}

// ---------------------------------------------------------------------------------------
// Threads

int ThreadCount()
{
    if (fill_threads > 0)
        return fill_threads;
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return CPU_COUNT(&set);
    unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? (int)n : 1;
}

// Runs body(u) once for every u in [0, units), spread over the fill threads, which take the
// next unit as they finish one. The calling thread works too; a thread that cannot be
// started only leaves more units to the others.
template <class F>
void ParallelFor(long long units, F body)
{
    long long threads = std::min<long long>(ThreadCount(), units);
    if (threads <= 1) {
        for (long long u = 0; u < units; u++)
            body(u);
        return;
    }
    std::atomic<long long> next{0};
    auto work = [&] {
        for (long long u; (u = next.fetch_add(1, std::memory_order_relaxed)) < units;)
            body(u);
    };
    std::vector<std::thread> pool;
    for (long long t = 1; t < threads; t++) {
        try {
            pool.emplace_back(work);
        } catch (...) {
            break;
        }
    }
    work();
    for (std::thread &t : pool)
        t.join();
}

// Splits `count` items into about `parts` runs of at least `smallest` items; returns the
// run length.
long long RunLength(long long count, long long parts, long long smallest)
{
    long long run = (count + parts - 1) / parts;
    run = std::max(run, smallest);
    return std::max(run, 1LL);
}

// Exclusive prefix sums of counts in place; returns the total.
long long PrefixSums(std::vector<long long> &counts)
{
    long long total = 0;
    for (long long &c : counts) {
        long long n = c;
        c = total;
        total += n;
    }
    return total;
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

// out[i] = 1 when row[i] - lo, as a byte, is at most range (the voxel is selected), else 0.
void MarkSelected(unsigned char *__restrict out, const unsigned char *__restrict row, int n, unsigned char lo,
                  unsigned char range)
{
    for (int i = 0; i < n; i++)
        out[i] = (unsigned char)(row[i] - lo) <= range;
}

// Writes the point or box of voxel (i, j, k) at vertex index `at`, at most `room` of its
// vertices (the budget may cut a box); returns how many it wrote.
long long EmitVoxel(int per_voxel, int i, int j, int k, long long at, long long room)
{
    float *pv = vertices + 3 * (size_t)at;
    float *pn = normals + 3 * (size_t)at;
    if (per_voxel == 1) {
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
    memcpy(pv, box, 12 * n);
    memcpy(pn, box_normals, 12 * n);
    return n;
}

// The points or boxes fill: every selected voxel in storage order, `per_voxel` vertices
// each (1 or 24). Blocks of rows are counted, placed and written in parallel.
void FillSelectedVoxels(int per_voxel)
{
    if (nx <= 0 || ny <= 0 || nz <= 0)
        return;
    const int lo = std::max(0, (int)isovalue - (int)epsilon);
    const int hi = std::min(255, (int)isovalue + (int)epsilon);
    const unsigned char range = (unsigned char)(hi - lo);
    const long long rows = (long long)ny * nz;  // row r = j + ny * k, x along the row
    const long long run = RunLength(rows, 64LL * ThreadCount(), (16384 + nx - 1) / nx);
    const long long units = (rows + run - 1) / run;

    std::vector<long long> start(units);
    ParallelFor(units, [&](long long u) {
        const unsigned char *p = volume + (size_t)(u * run) * nx;
        const unsigned char *end = volume + (size_t)std::min(rows, (u + 1) * run) * nx;
        long long n = 0;
        for (; p < end; p++)
            n += (unsigned char)(*p - lo) <= range;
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
            MarkSelected(selected.data(), volume + (size_t)r * nx, nx, (unsigned char)lo, range);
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

// ---------------------------------------------------------------------------------------
// Isosurface
//
// A cell's triangles depend only on which of its corners are at or below the isovalue (an
// 8-bit mask) and on its position. So the fill first turns the grid into one bit per voxel,
// laid out with z fastest and x slowest, the order of the cell walk: 64 cells along z are
// then classified with a few word operations, and cells with all corners on one side are
// skipped without looking at them one by one.

// For each corner mask (bit c set when corner c is at or below the isovalue): the
// triangles generate_cell_triangles makes, three corners a triangle. A corner sits at the
// middle of an edge, so along each axis it is at 0, 1/2 or 1 of the cell: its code along
// that axis is 0, 1 or 2, twice its offset in voxels.
struct cell_case {
    int count;                      // triangles, 0..12
    unsigned char ax[36], ay[36], az[36];
};
cell_case cell_cases[256];

// Six tetrahedra around the diagonal 0-7 (the ones generate_cell_triangles uses). The
// counting pass needs them to count triangles 64 cells at a time; BuildCellCases checks
// them against generate_cell_triangles.
const int tetrahedra[6][4] = {{0, 1, 3, 7}, {0, 2, 6, 7}, {0, 1, 5, 7}, {0, 2, 3, 7}, {0, 4, 5, 7}, {0, 4, 6, 7}};

int TetrahedraTriangleCount(unsigned mask)
{
    int n = 0;
    for (const int *t : tetrahedra) {
        int below = 0;
        for (int c = 0; c < 4; c++)
            below += (mask >> t[c]) & 1;
        n += below == 0 || below == 4 ? 0 : below == 2 ? 2 : 1;
    }
    return n;
}

// Runs generate_cell_triangles on a unit cell with corners at twice their voxel offsets and
// voxel sizes of 1, so that each triangle corner comes out as its three codes.
void BuildCellCases()
{
    static bool built = false;
    if (built)
        return;
    const float saved[3] = {sizex, sizey, sizez};
    sizex = sizey = sizez = 1;
    for (unsigned mask = 0; mask < 256; mask++) {
        cell c = {};
        for (int n = 0; n < 8; n++) {
            c.p[n] = v3_create(2.0f * (n & 1), 2.0f * ((n >> 1) & 1), 2.0f * ((n >> 2) & 1));
            c.value[n] = (mask >> n) & 1 ? 0 : 1;
        }
        triangle tri[12];
        cell_case &cc = cell_cases[mask];
        cc.count = generate_cell_triangles(tri, c, 0);
        if (cc.count != TetrahedraTriangleCount(mask)) {
            fprintf(stderr, "FillArrayWithIsosurface: the tetrahedra disagree with generate_cell_triangles\n");
            abort();
        }
        for (int t = 0; t < cc.count; t++)
            for (int k = 0; k < 3; k++) {
                cc.ax[3 * t + k] = (unsigned char)tri[t].p[k].x;
                cc.ay[3 * t + k] = (unsigned char)tri[t].p[k].y;
                cc.az[3 * t + k] = (unsigned char)tri[t].p[k].z;
            }
    }
    sizex = saved[0], sizey = saved[1], sizez = saved[2];
    built = true;
}

// The world coordinate of code h = 2 i + (0, 1 or 2) along an axis of spacing `size`: the
// midpoint of voxel coordinates i or i + 1, as generate_cell_triangles computes it.
std::vector<float> mid_x, mid_y, mid_z;

void MidpointTable(std::vector<float> &t, int n, float size)
{
    t.resize(2 * (size_t)n - 1);
    for (int i = 0; i + 1 < n; i++)
        for (int a = 0; a < 3; a++) {
            float lo = (float)(i + a / 2), hi = (float)(i + (a + 1) / 2);
            float m = lo * 0.5f + hi * 0.5f;
            t[2 * (size_t)i + a] = m * size;
        }
}

// True when the differences between the coordinates of one cell are the same, bit for bit,
// in every cell along the axis. A triangle's normal depends only on those differences, so
// then it depends only on the cell's mask, and one table serves every cell.
bool SameStepsEverywhere(const std::vector<float> &t, int n)
{
    for (int a = 0; a < 3; a++)
        for (int b = 0; b < 3; b++) {
            float first = t[b] - t[a];
            for (int i = 1; i + 1 < n; i++) {
                float d = t[2 * (size_t)i + b] - t[2 * (size_t)i + a];
                if (memcmp(&d, &first, sizeof d) != 0)
                    return false;
            }
        }
    return true;
}

// The face normal the fill gives a triangle. A zero-area triangle (a voxel size of 0, say)
// has no direction: it gets the zero normal rather than the NaN normalizing would produce.
inline vec3 FaceNormal(vec3 p0, vec3 p1, vec3 p2)
{
    vec3 cross = v3_crossprod(v3_subtract(p1, p0), v3_subtract(p2, p0));
    float len2 = cross.x * cross.x + cross.y * cross.y + cross.z * cross.z;
    return len2 > 0 && std::isfinite(len2) ? v3_normalize(cross) : v3_create(0, 0, 0);
}

vec3 shared_normals[256][12];  // when SameStepsEverywhere holds on all three axes

// One bit per voxel, set when the voxel is at or below the isovalue. Voxel (x, y, z) is bit
// z % 8 of byte ((x * ny + y) * row_bytes + z / 8), row_bytes = nz / 8 rounded up; the bits
// past nz are 0. Rows are read as 64-bit words, the last one masked to the row; 8 bytes of
// padding at the end keep that read inside the vector.
std::vector<unsigned char> below_bits;
size_t row_bytes = 0;
size_t row_words = 0;  // row_bytes / 8 rounded up

// Transposes an 8 x 8 block of bytes: afterwards byte j of r[i] is what byte i of r[j] was.
inline void TransposeBytes8(uint64_t r[8])
{
    for (int step = 8, half = 1; step <= 32; step *= 2, half *= 2) {
        const uint64_t keep = step == 8 ? 0x00FF00FF00FF00FFULL : step == 16 ? 0x0000FFFF0000FFFFULL : 0xFFFFFFFFULL;
        for (int i = 0; i < 8; i++)
            if ((i & half) == 0) {
                uint64_t t = ((r[i] >> step) ^ r[(i + half) & 7]) & keep;
                r[(i + half) & 7] ^= t;
                r[i] ^= t << step;
            }
    }
}

// out[i] = bit z set when plane[z][i] <= iso, for the eight planes (z = 0..7) and i < n.
// Eight long runs read side by side, which the prefetcher follows.
void MarkBelow8(unsigned char *__restrict out, const unsigned char *__restrict plane, size_t stride, size_t n,
                unsigned char iso)
{
    const unsigned char *p0 = plane, *p1 = p0 + stride, *p2 = p1 + stride, *p3 = p2 + stride;
    const unsigned char *p4 = p3 + stride, *p5 = p4 + stride, *p6 = p5 + stride, *p7 = p6 + stride;
    for (size_t i = 0; i < n; i++)
        out[i] = (p0[i] <= iso ? 1 : 0) | (p1[i] <= iso ? 2 : 0) | (p2[i] <= iso ? 4 : 0) | (p3[i] <= iso ? 8 : 0) |
                 (p4[i] <= iso ? 16 : 0) | (p5[i] <= iso ? 32 : 0) | (p6[i] <= iso ? 64 : 0) |
                 (p7[i] <= iso ? 128 : 0);
}

// The same for fewer than eight planes (the last byte of a row); the missing planes give 0.
void MarkBelowFew(unsigned char *out, const unsigned char *plane, size_t stride, int planes, size_t n,
                  unsigned char iso)
{
    memset(out, 0, n);
    for (int z = 0; z < planes; z++)
        for (size_t i = 0; i < n; i++)
            out[i] |= plane[z * stride + i] <= iso ? (unsigned char)(1 << z) : 0;
}

void BuildBelowBits()
{
    row_bytes = ((size_t)nz + 7) / 8;
    row_words = (row_bytes + 7) / 8;
    below_bits.resize((size_t)nx * ny * row_bytes + 8);
    const unsigned char iso = isovalue;
    const size_t words = row_words;
    const size_t plane = (size_t)nx * ny;
    // A unit is 64 planes of z (one word of every bit row) over a run of whole x rows, or over
    // part of one row when rows are long: its volume reads are long runs in storage order, and
    // its eight byte planes (at most 512 KB) stay in the core's cache.
    const long long most = 65536;
    const long long x_run = std::min<long long>(nx, most);
    const long long x_units = (nx + x_run - 1) / x_run;
    long long y_run = x_units > 1 ? 1 : std::max(1LL, std::min<long long>(ny, most / nx));
    const long long wanted = 4LL * ThreadCount();
    while (y_run > 1 && (long long)words * ((ny + y_run - 1) / y_run) < wanted && (y_run / 2) * nx >= 8192)
        y_run /= 2;
    const long long y_units = (ny + y_run - 1) / y_run;
    ParallelFor((long long)words * y_units * x_units, [&](long long u) {
        const size_t w = (size_t)(u / (y_units * x_units));
        const long long y0 = u / x_units % y_units * y_run, y1 = std::min<long long>(ny, y0 + y_run);
        const long long xa = u % x_units * x_run, xb = std::min<long long>(nx, xa + x_run);
        const size_t width = (size_t)(xb - xa), n = (size_t)(y1 - y0) * width;
        // bytes[b * n + (y - y0) * width + x - xa]: bits of planes 64 w + 8 b .. + 7 at (x, y)
        std::vector<unsigned char> bytes(8 * n);
        const size_t stored = std::min<size_t>(8, row_bytes - 8 * w);  // bytes of this word in a row
        for (int b = 0; b < (int)stored; b++) {
            const long long z0 = 64LL * (long long)w + 8 * b;
            const unsigned char *first = volume + (size_t)z0 * plane + (size_t)y0 * nx + xa;
            if (z0 + 8 <= nz)
                MarkBelow8(&bytes[b * n], first, plane, n, iso);
            else
                MarkBelowFew(&bytes[b * n], first, plane, (int)std::max(0LL, nz - z0), n, iso);
        }
        // Eight x at a time: an 8 x 8 transpose turns the eight byte planes into one word per x.
        for (long long y = y0; y < y1; y++)
            for (size_t x0 = 0; x0 < width; x0 += 8) {
                const size_t count = std::min<size_t>(8, width - x0);
                uint64_t v[8] = {};
                for (size_t b = 0; b < stored; b++)
                    memcpy(&v[b], &bytes[b * n + (size_t)(y - y0) * width + x0], count);
                TransposeBytes8(v);
                for (size_t k = 0; k < count; k++)
                    memcpy(&below_bits[(((size_t)xa + x0 + k) * ny + y) * row_bytes + 8 * w], &v[k], stored);
            }
    });
}

inline uint64_t Word(const unsigned char *row, size_t w)
{
    uint64_t v;
    memcpy(&v, row + 8 * w, 8);  // bit i is z = 64 w + i (little-endian)
    size_t left = row_bytes - 8 * w;
    return left >= 8 ? v : v & ((1ULL << (8 * left)) - 1);  // the rest is the next row's
}

// The eight corner words of 64 cells along z: corner c of cell z is bit z of corner[c].
struct cell_words {
    uint64_t corner[8];
    uint64_t active;  // cells with corners on both sides
};

inline cell_words CellWords(const unsigned char *const rows[4], size_t w, size_t words, int cells_z)
{
    cell_words cw;
    for (int r = 0; r < 4; r++) {
        uint64_t v = Word(rows[r], w);
        uint64_t next = w + 1 < words ? Word(rows[r], w + 1) : 0;
        cw.corner[r] = v;                          // corners 0..3: x, y offsets from bits 0, 1
        cw.corner[4 + r] = (v >> 1) | (next << 63);  // corners 4..7: one step along z
    }
    uint64_t any = 0, all = ~0ULL;
    for (uint64_t c : cw.corner)
        any |= c, all &= c;
    long long left = cells_z - 64LL * (long long)w;
    uint64_t valid = left >= 64 ? ~0ULL : left > 0 ? (1ULL << left) - 1 : 0;
    cw.active = any & ~all & valid;
    return cw;
}

// Triangles of the active cells of cw, counted 64 cells at a time: a tetrahedron gives one
// triangle when an odd number of its corners are below, two when exactly two are.
inline long long CountTriangles(const cell_words &cw)
{
    long long n = 0;
    for (const int *t : tetrahedra) {
        uint64_t a = cw.corner[t[0]], b = cw.corner[t[1]], c = cw.corner[t[2]], d = cw.corner[t[3]];
        uint64_t odd = a ^ b ^ c ^ d;
        uint64_t same = (a & b & c & d) | ~(a | b | c | d);
        n += __builtin_popcountll(odd & cw.active) + 2 * __builtin_popcountll(~odd & ~same & cw.active);
    }
    return n;
}

inline unsigned CellMask(const cell_words &cw, int bit)
{
    unsigned m = 0;
    for (int c = 0; c < 8; c++)
        m |= (unsigned)((cw.corner[c] >> bit) & 1) << c;
    return m;
}

// The cell walk is split into units, in output order: one x and a run of y, or, when there
// are many x, a run of x over every y. Either way a unit's cells are consecutive in the walk.
struct iso_units {
    long long x_run, y_run;
    long long runs_per_x;  // y runs for each x (1 when x_run > 1)
    long long count;
};

iso_units IsoUnits()
{
    const long long cells_x = nx - 1, cells_y = ny - 1;
    const long long wanted = 32LL * ThreadCount(), most = 1 << 16;  // enough to share, few to count
    iso_units u;
    u.x_run = std::max(1LL, cells_x / most);
    long long per_x = u.x_run > 1 ? 1 : std::min(cells_y, std::max(1LL, (wanted + cells_x - 1) / cells_x));
    u.y_run = (cells_y + per_x - 1) / per_x;
    u.runs_per_x = (cells_y + u.y_run - 1) / u.y_run;
    u.count = (cells_x + u.x_run - 1) / u.x_run * u.runs_per_x;
    return u;
}

// The cells of unit u: x in [x0, x1), y in [y0, y1).
struct unit_cells {
    long long x0, x1, y0, y1;
};

unit_cells UnitCells(const iso_units &units, long long u)
{
    unit_cells c;
    c.x0 = u / units.runs_per_x * units.x_run;
    c.x1 = std::min<long long>(nx - 1, c.x0 + units.x_run);
    c.y0 = u % units.runs_per_x * units.y_run;
    c.y1 = std::min<long long>(ny - 1, c.y0 + units.y_run);
    return c;
}

// The four bit rows under the cells (x, y, *): (x, y), (x + 1, y), (x, y + 1), (x + 1, y + 1).
inline void CellRows(long long x, long long y, const unsigned char *rows[4])
{
    for (int r = 0; r < 4; r++)
        rows[r] = &below_bits[((size_t)(x + (r & 1)) * ny + (size_t)(y + (r >> 1))) * row_bytes];
}

long long CountRow(long long x, long long y)
{
    const unsigned char *rows[4];
    CellRows(x, y, rows);
    long long n = 0;
    for (size_t w = 0; w < row_words; w++) {
        cell_words cw = CellWords(rows, w, row_words, nz - 1);
        if (cw.active)
            n += CountTriangles(cw);
    }
    return n;
}

// Writes the triangles of the cells (x, y, *) from vertex index `at` (from base), none at or
// past `kept`; returns the index after them.
long long EmitRow(long long x, long long y, long long base, long long at, long long kept, bool shared)
{
    const unsigned char *rows[4];
    CellRows(x, y, rows);
    const float px[3] = {mid_x[2 * x], mid_x[2 * x + 1], mid_x[2 * x + 2]};
    const float py[3] = {mid_y[2 * y], mid_y[2 * y + 1], mid_y[2 * y + 2]};
    const float *mz = mid_z.data();
    float vbuf[108], nbuf[108];
    for (size_t w = 0; w < row_words && at < kept; w++) {
        cell_words cw = CellWords(rows, w, row_words, nz - 1);
        for (uint64_t bits = cw.active; bits && at < kept; bits &= bits - 1) {
            const int bit = __builtin_ctzll(bits);
            const int z = 64 * (int)w + bit;
            const unsigned mask = CellMask(cw, bit);
            const cell_case &cc = cell_cases[mask];
            const float *pz = mz + 2 * (size_t)z;
            const bool whole = at + 3 * cc.count <= kept;
            float *pv = whole ? vertices + 3 * (size_t)(base + at) : vbuf;
            float *pn = whole ? normals + 3 * (size_t)(base + at) : nbuf;
            for (int t = 0; t < cc.count; t++, pv += 9, pn += 9) {
                vec3 p[3];
                for (int k = 0; k < 3; k++) {
                    p[k] = v3_create(px[cc.ax[3 * t + k]], py[cc.ay[3 * t + k]], pz[cc.az[3 * t + k]]);
                    pv[3 * k] = p[k].x, pv[3 * k + 1] = p[k].y, pv[3 * k + 2] = p[k].z;
                }
                vec3 n = shared ? shared_normals[mask][t] : FaceNormal(p[0], p[1], p[2]);
                for (int k = 0; k < 3; k++)
                    pn[3 * k] = n.x, pn[3 * k + 1] = n.y, pn[3 * k + 2] = n.z;
            }
            if (!whole) {  // the budget cuts this cell: keep the vertices that fit
                long long n = kept - at;
                memcpy(vertices + 3 * (size_t)(base + at), vbuf, 12 * n);
                memcpy(normals + 3 * (size_t)(base + at), nbuf, 12 * n);
            }
            at += 3 * cc.count;
        }
    }
    return at;
}

} // namespace

unsigned char isovalue_from_argument(const char *text)
{
    const char *s = text;
    while (*s == ' ' || (*s >= '\t' && *s <= '\r'))
        s++;
    bool negative = *s == '-';
    if (*s == '-' || *s == '+')
        s++;
    long long v = 0;
    for (; *s >= '0' && *s <= '9'; s++)
        if (v <= INT_MAX)
            v = v * 10 + (*s - '0');
    if (negative)
        v = -v;
    int n = v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : (int)v;
    return (unsigned char)(n & 0xff);
}

void SetVertexBudget()
{
    long long budget;
    const char *env = getenv("ISOVIEW_VERTEX_BUDGET");
    if (env && *env)
        budget = atoll(env);
    else
        budget = (long long)sysconf(_SC_PHYS_PAGES) * sysconf(_SC_PAGESIZE) / 4 / (6 * sizeof(float));
    if (budget < 12)
        budget = 12;
    if (budget > largest_budget)
        budget = largest_budget;
    vertex_budget = round_down_12(budget);
}

void ClearArrays()
{
    num_vertices_in_array = 0;
    dropped_vertices = 0;
}

void AddVertexToArray(vec3 v, vec3 n)
{
    // The budget can be lowered below storage that has already grown: it must stop appends too.
    if ((num_vertices_in_array == capacity || num_vertices_in_array >= vertex_budget) &&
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

long long ReserveVertices(long long count)
{
    if (count <= 0)
        return 0;
    // The same growth steps count calls of AddVertexToArray would take, so the storage ends
    // the same size and the budget cuts at the same vertex.
    long long needed = (long long)num_vertices_in_array + count;
    while (capacity < needed && GrowArrays((long long)capacity + 1)) {
    }
    // As in AddVertexToArray, a budget lowered below grown storage still limits the room.
    long long room = (long long)std::min(capacity, vertex_budget) - num_vertices_in_array;
    long long fit = std::min(count, std::max(0LL, room));
    dropped_vertices += count - fit;
    return fit;
}

void FillArrayWithPoints() { FillSelectedVoxels(1); }

void FillArrayWithCubes() { FillSelectedVoxels(24); }

void FillArrayWithIsosurface()
{
    long long tri_count = 0;
    if (nx >= 2 && ny >= 2 && nz >= 2) {
        BuildCellCases();
        BuildBelowBits();
        const iso_units units = IsoUnits();
        std::vector<long long> start(units.count);
        ParallelFor(units.count, [&](long long u) {
            const unit_cells uc = UnitCells(units, u);
            long long n = 0;
            for (long long x = uc.x0; x < uc.x1; x++)
                for (long long y = uc.y0; y < uc.y1; y++)
                    n += CountRow(x, y);
            start[u] = 3 * n;
        });
        const long long total = PrefixSums(start);
        tri_count = total / 3;
        const long long kept = ReserveVertices(total);
        const long long base = num_vertices_in_array;

        MidpointTable(mid_x, nx, sizex);
        MidpointTable(mid_y, ny, sizey);
        MidpointTable(mid_z, nz, sizez);
        const bool shared = SameStepsEverywhere(mid_x, nx) && SameStepsEverywhere(mid_y, ny) &&
                            SameStepsEverywhere(mid_z, nz);
        if (shared)
            for (int mask = 0; mask < 256; mask++)
                for (int t = 0; t < cell_cases[mask].count; t++) {
                    const cell_case &cc = cell_cases[mask];
                    vec3 p[3];
                    for (int k = 0; k < 3; k++)
                        p[k] = v3_create(mid_x[cc.ax[3 * t + k]], mid_y[cc.ay[3 * t + k]], mid_z[cc.az[3 * t + k]]);
                    shared_normals[mask][t] = FaceNormal(p[0], p[1], p[2]);
                }
        ParallelFor(units.count, [&](long long u) {
            const unit_cells uc = UnitCells(units, u);
            long long at = start[u];
            for (long long x = uc.x0; x < uc.x1 && at < kept; x++)
                for (long long y = uc.y0; y < uc.y1 && at < kept; y++)
                    at = EmitRow(x, y, base, at, kept, shared);
        });
        num_vertices_in_array += (int)kept;
    }
    printf("generated %lld triangles\n", tri_count);
}

void FillArrayForDisplayMode(int mode)
{
    if (mode == MODE_POINTS)
        FillArrayWithPoints();
    else if (mode == MODE_BOXES)
        FillArrayWithCubes();
    else if (mode == MODE_ISOSURFACE)
        FillArrayWithIsosurface();
}

void FillArraysForDisplayMode(int mode)
{
    printf("Filling vertex/normal arrays... ");
    fflush(stdout);  // the fill can take seconds; show the message first
    ClearArrays();
    FillArrayForDisplayMode(mode);
    printf("done, %d array vertices used (1 per point, 4 per quad, 3 per triangle)\n", num_vertices_in_array);
    if (dropped_vertices > 0)
        printf("WARNING: vertex arrays full: kept %d vertices, dropped the other %lld (budget %d vertices, "
               "%lld MB)\n",
               num_vertices_in_array, dropped_vertices, vertex_budget,
               (long long)vertex_budget * 6 * (long long)sizeof(float) >> 20);
}
