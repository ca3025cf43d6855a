// Streaming extraction: slabs of z-slices walked by the surface kernel, welded by exact keys,
// spilled to scratch files and laid out into PLY or STL parts. The steps are listed in
// surface_stream.h and named at each function.
#include "export/surface_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <new>
#include <stdexcept>

#include "mesh/mesh.h"
#include "export/surface_export.h"
#include "base/parallel.h"
#include "surface/surface_walk.h"
#include "volume/volume.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "spilled floats are copied into the files as they are");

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

long long DefaultStreamMemory()
{
    long long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page <= 0)
        return 1LL << 30;
    return pages * page / 4;
}

std::string FormatStreamMeasures(const stream_measures &m)
{
    char text[512];
    snprintf(text, sizeof text, "vertices=%lld triangles=%lld area=%.6g volume=%.6g box=%.6g,%.6g,%.6g:%.6g,%.6g,%.6g",
             m.vertices, m.triangles, m.area, m.volume, m.lo[0], m.lo[1], m.lo[2], m.hi[0], m.hi[1], m.hi[2]);
    return text;
}

// ---------------------------------------------------------------------------------------
// PLAN

namespace {

// What one slab costs besides its voxels and its surface: the program, its threads' stacks
// and the copy buffers of the write.
const long long fixed_bytes = 48LL << 20;
// A triangle in memory while its piece is welded: three 64-bit corner keys and the radix
// sort's copy of them with their corner numbers (72 bytes), three 32-bit indices, about half
// a vertex's key and position, and the previous piece's mesh on its way to the scratch files.
const long long triangle_bytes = 128;
// The least room for the surface: a bound that leaves less is taken as too small.
const long long least_surface_bytes = 16LL << 20;

// Bytes of the bit grids of a slab of `slices`: one bit a voxel and its cap layers, in rows
// of whole bytes along z; a capped slab builds the plain grid and then the padded one.
long long BitGridBytes(long long width, long long height, long long slices, bool cap)
{
    return (cap ? 2 : 1) * ((width + 2) * (height + 2) * ((slices + 2 + 7) / 8) + 8);
}

long long SlabBytes(long long width, long long height, long long slices, bool cap)
{
    return width * height * slices + BitGridBytes(width, height, slices, cap);
}

} // namespace

bool PlanStream(const stream_options &o, long long width, long long height, long long depth, int rank, int ranks,
                stream_plan *plan, std::string *error)
{
    *plan = stream_plan();
    const long long least = std::min(2LL, std::max(depth, 1LL));
    // In 128 bits: two slices of a grid 2^31 wide each way pass 2^63 bytes.
    const __int128 least_bytes = (__int128)width * height * least * 9 / 8 + fixed_bytes + least_surface_bytes;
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
            if (SlabBytes(width, height, mid, o.cap) <= budget)
                lo = mid;
            else
                hi = mid - 1;
        }
        slices = lo;
    }
    slices = std::max(1LL, std::min(slices, std::max(depth, 1LL)));
    if (depth > 1)
        slices = std::max(2LL, slices);  // adjacent slabs share a slice: one alone walks no cell
    const long long room = o.memory - fixed_bytes - SlabBytes(width, height, slices, o.cap);
    if (room < least_surface_bytes) {
        *error = "--memory " + std::to_string(o.memory) + " bytes cannot hold slabs of " + std::to_string(slices) +
                 " slices of " + std::to_string(width) + " x " + std::to_string(height) + " voxels and their surface";
        return false;
    }
    plan->slices = slices;
    plan->slabs = depth <= 1 ? (depth == 1 ? 1 : 0) : (depth - 1 + slices - 2) / (slices - 1);
    // A piece is welded with 32-bit corner numbers: at most 2^32 - 1 corners, whatever the room.
    plan->triangle_room = std::min(room / triangle_bytes, (long long)(UINT32_MAX / 3));
    plan->first_slab = plan->slabs * rank / ranks;
    plan->end_slab = plan->slabs * (rank + 1) / ranks;
    return true;
}

// ---------------------------------------------------------------------------------------
// Progress

namespace {

double Now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

} // namespace

std::string ProgressLine(long long done, long long total, long long voxels_per_slice, double seconds)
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
    p.start = p.last = Now();
    p.terminal = isatty(fileno(stderr));
}

void ShowProgress(progress_meter &p, long long slices_done)
{
    const double now = Now();
    if (now - p.last < (p.terminal ? 0.25 : 10))
        return;
    p.last = now;
    p.printed = true;
    fprintf(stderr, p.terminal ? "\r%s\033[K" : "%s\n",
            ProgressLine(slices_done, p.total_slices, p.voxels_per_slice, now - p.start).c_str());
    fflush(stderr);
}

void EndProgress(progress_meter &p, long long slices_done)
{
    const double seconds = Now() - p.start;
    fprintf(stderr, p.terminal ? "\r%s\033[K\n" : "%s\n",
            ProgressLine(slices_done, p.total_slices, p.voxels_per_slice, seconds).c_str());
    fflush(stderr);
}

// ---------------------------------------------------------------------------------------
// SLABS

namespace {

// One piece of the surface as every rank learns it: slices [s0, s1], its welded vertices in
// increasing key order (the first `bottom` in slice s0, the last `top` in slice s1, both 0
// at the grid's ends), its triangles.
struct piece_counts {
    long long s0, s1;
    long long vertices, bottom, top, triangles;
};

// Where this rank spilled a piece: byte offsets in its scratch files.
struct piece_spill {
    uint64_t positions, indices;
};

// A scratch file, gone when closed: in the output's folder, which has room for the output.
struct scratch_file {
    int fd = -1;
    uint64_t bytes = 0;
    scratch_file() = default;
    scratch_file(const scratch_file &) = delete;
    scratch_file &operator=(const scratch_file &) = delete;
    ~scratch_file()
    {
        if (fd >= 0)
            close(fd);
    }
};

bool OpenScratch(scratch_file &f, const std::string &folder, std::string *error)
{
    f.fd = open(folder.c_str(), O_TMPFILE | O_RDWR, 0600);
    if (f.fd < 0) {  // a file system without unnamed files
        std::string name = folder + "/.isosurf-scratch-XXXXXX";
        f.fd = mkstemp(&name[0]);
        if (f.fd >= 0)
            unlink(name.c_str());
    }
    if (f.fd < 0)
        *error = "Could not make a scratch file in '" + folder + "': " + strerror(errno);
    return f.fd >= 0;
}

bool AppendScratch(scratch_file &f, const void *data, size_t bytes, std::string *error)
{
    const char *p = (const char *)data;
    while (bytes > 0) {
        ssize_t n = write(f.fd, p, std::min<size_t>(bytes, 1 << 30));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            *error = std::string("Could not write a scratch file: ") + strerror(n < 0 ? errno : ENOSPC);
            return false;
        }
        p += n, bytes -= (size_t)n, f.bytes += (uint64_t)n;
    }
    return true;
}

bool ReadScratch(const scratch_file &f, uint64_t offset, void *data, size_t bytes, std::string *error)
{
    char *p = (char *)data;
    while (bytes > 0) {
        ssize_t n = pread(f.fd, p, bytes, (off_t)offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            *error = std::string("Could not read a scratch file: ") + (n < 0 ? strerror(errno) : "it ended early");
            return false;
        }
        p += n, bytes -= (size_t)n, offset += (uint64_t)n;
    }
    return true;
}

// The sums of stream_measures over a rank's pieces, as doubles for one gather.
struct measure_sums {
    double area = 0, volume = 0;
    double lo[3] = {HUGE_VAL, HUGE_VAL, HUGE_VAL}, hi[3] = {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
};

void AddMeasures(const mesh &m, const double centre[3], measure_sums &s)
{
    const long long nt = m.TriangleCount(), nv = m.VertexCount();
    const long long blocks = (nt + 65535) / 65536;
    std::vector<double> area(blocks), volume(blocks);
    ParallelFor(blocks, [&](long long b) {
        double sa = 0, sv = 0;
        for (long long t = b * 65536; t < std::min(nt, (b + 1) * 65536); t++) {
            double p[3][3];
            for (int k = 0; k < 3; k++)
                for (int a = 0; a < 3; a++)
                    p[k][a] = (double)m.positions[3 * (size_t)m.indices[3 * t + k] + a] - centre[a];
            const double u[3] = {p[1][0] - p[0][0], p[1][1] - p[0][1], p[1][2] - p[0][2]};
            const double v[3] = {p[2][0] - p[0][0], p[2][1] - p[0][1], p[2][2] - p[0][2]};
            const double n[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
            sa += std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]) / 2;
            // The tetrahedron from the centre: p0 . (p1 x p2) / 6.
            sv += (p[0][0] * (p[1][1] * p[2][2] - p[1][2] * p[2][1]) + p[0][1] * (p[1][2] * p[2][0] - p[1][0] * p[2][2]) +
                   p[0][2] * (p[1][0] * p[2][1] - p[1][1] * p[2][0])) /
                  6;
        }
        area[b] = sa, volume[b] = sv;
    });
    for (long long b = 0; b < blocks; b++)
        s.area += area[b], s.volume += volume[b];
    const long long vertex_blocks = (nv + 65535) / 65536;
    std::vector<measure_sums> boxes((size_t)vertex_blocks);
    ParallelFor(vertex_blocks, [&](long long b) {
        measure_sums &box = boxes[(size_t)b];
        for (long long v = b * 65536; v < std::min(nv, (b + 1) * 65536); v++)
            for (int a = 0; a < 3; a++) {
                box.lo[a] = std::min<double>(box.lo[a], m.positions[3 * v + a]);
                box.hi[a] = std::max<double>(box.hi[a], m.positions[3 * v + a]);
            }
    });
    for (const measure_sums &box : boxes)
        for (int a = 0; a < 3; a++)
            s.lo[a] = std::min(s.lo[a], box.lo[a]), s.hi[a] = std::max(s.hi[a], box.hi[a]);
}

// Everything a rank keeps while it walks its slabs.
struct slab_state {
    const stream_options *o;
    volume_file v;
    stream_plan plan;
    long long slice = 0;          // voxels a slice
    const unsigned char *voxels = nullptr;  // slices [slab_z0, ...] of the current slab
    long long slab_z0 = 0;
    bit_grid bits;
    corner_key_table table;       // the export's corner keys, for the piece being walked
    double centre[3] = {0, 0, 0};  // the grid's centre, world units: the measures' origin
    bool spill = false;
    scratch_file positions, indices;
    std::vector<piece_counts> pieces;
    std::vector<piece_spill> spills;
    measure_sums sums;
    // The last piece's mesh, written to the scratch files while the next one is walked.
    std::future<std::string> spilling;
};

// Waits for the spill in flight; false with its message when it failed.
bool FinishSpill(slab_state &st, std::string *error)
{
    if (!st.spilling.valid())
        return true;
    std::string why = st.spilling.get();
    if (why.empty())
        return true;
    *error = why;
    return false;
}

// Vertices of sorted keys in slice s (doubled coordinate 2 s).
long long KeysInSlice(const std::vector<uint64_t> &keys, const key_grid &g, long long s)
{
    const uint64_t first = PackKey(g, g.lo[0], g.lo[1], 2 * s), end = PackKey(g, g.lo[0], g.lo[1], 2 * s + 1);
    return std::lower_bound(keys.begin(), keys.end(), end) - std::lower_bound(keys.begin(), keys.end(), first);
}

// SLABS: walks slices [s0, s1] of the slab in memory, welds its triangles and spills them;
// a piece whose surface does not fit the room is walked as two thinner ones.
bool ExtractPieces(slab_state &st, long long s0, long long s1, std::string *error)
{
    const stream_options &o = *st.o;
    const long long depth = st.v.nz;
    surface_grid g;
    g.data = st.voxels + (s0 - st.slab_z0) * st.slice;
    g.nx = st.v.nx, g.ny = st.v.ny, g.nz = s1 - s0 + 1;
    g.step_x = 1, g.step_y = st.v.nx, g.step_z = st.slice;
    g.isovalue = o.isovalue;
    g.cap = !o.cap ? 0 : CAP_X0 | CAP_X1 | CAP_Y0 | CAP_Y1 | (s0 == 0 ? CAP_Z0 : 0) | (s1 == depth - 1 ? CAP_Z1 : 0);
    BuildBitGrid(g, st.bits);
    const walk_units units = WalkUnits(st.bits);
    std::vector<long long> first(units.count);
    ParallelFor(units.count, [&](long long u) { first[u] = CountUnitTriangles(st.bits, units, u); });
    const long long total = PrefixSums(first);
    if (total > st.plan.triangle_room) {
        if (s1 - s0 >= 2) {
            const long long mid = s0 + (s1 - s0) / 2;
            return ExtractPieces(st, s0, mid, error) && ExtractPieces(st, mid, s1, error);
        }
        *error = "the surface between slices " + std::to_string(s0) + " and " + std::to_string(s1) + " has " +
                 std::to_string(total) + " triangles, more than the " + std::to_string(st.plan.triangle_room) +
                 " that --memory leaves room for";
        return false;
    }
    // The piece's keys: the grid's, z limited to the piece (and its cap layers), so that the
    // sort has fewer digits; the order of keys is the grid's.
    key_grid keys = KeyGridForVoxels(st.v.nx, st.v.ny, depth);
    keys.lo[2] = 2 * s0 - 1;
    keys.size[2] = (uint64_t)(2 * (s1 - s0) + 3);
    const float sizes[3] = {st.v.sizex, st.v.sizey, st.v.sizez};
    // The table's key grid counts z from the piece's first slice, as the walk does: packed
    // keys are offsets from the grid's lowest key, so they come out as the piece grid's.
    key_grid local = keys;
    local.lo[2] = -1;
    BuildCornerKeyTable(local, sizes, st.table);
    std::unique_ptr<uint64_t[]> corners(new uint64_t[3 * (size_t)total]);  // every one written by the walk
    ParallelFor(units.count, [&](long long u) {
        key_output::writer w = {&st.table, corners.get() + 3 * first[u]};
        WalkUnit(st.bits, units, u, w);
    });
    std::vector<uint64_t> vertex_keys;
    std::vector<uint32_t> indices;
    WeldKeys(corners.get(), 3 * (size_t)total, keys.size[0] * keys.size[1] * keys.size[2], vertex_keys, indices);
    corners.reset();
    piece_counts pc;
    pc.s0 = s0, pc.s1 = s1;
    pc.vertices = (long long)vertex_keys.size();
    pc.bottom = s0 > 0 ? KeysInSlice(vertex_keys, keys, s0) : 0;
    pc.top = s1 < depth - 1 ? KeysInSlice(vertex_keys, keys, s1) : 0;
    pc.triangles = total;
    mesh m = MeshFromKeys(keys, vertex_keys, std::move(indices), sizes);
    vertex_keys = std::vector<uint64_t>();
    if (o.origin[0] != 0 || o.origin[1] != 0 || o.origin[2] != 0)
        TranslateMesh(m, o.origin);
    AddMeasures(m, st.centre, st.sums);
    if (!FinishSpill(st, error))
        return false;
    piece_spill sp = {st.positions.bytes, st.indices.bytes};
    if (st.spill) {
        auto held = std::make_shared<mesh>(std::move(m));
        st.spilling = std::async(std::launch::async, [&st, held] {
            std::string why;
            if (AppendScratch(st.positions, held->positions.data(), held->positions.size() * sizeof(float), &why))
                AppendScratch(st.indices, held->indices.data(), held->indices.size() * sizeof(uint32_t), &why);
            return why;
        });
    }
    st.pieces.push_back(pc);
    st.spills.push_back(sp);
    return true;
}

// ---------------------------------------------------------------------------------------
// LAYOUT

// Where a piece goes: its part, the place of its first written vertex and first triangle
// there, and how many of its bottom vertices it leaves to the piece before it.
struct piece_place {
    long long part;
    uint64_t vertex_base, triangle_base;
    long long skip;
};

struct part_totals {
    uint64_t vertices = 0, triangles = 0;
    long long s0 = 0, s1 = 0;
};

// LAYOUT: every rank computes the same parts from the same gathered counts. A new part
// starts where the next piece would carry the current one past the limit.
bool LayOutParts(const std::vector<piece_counts> &all, uint64_t limit, std::vector<piece_place> &places,
                 std::vector<part_totals> &parts, std::string *error)
{
    places.assign(all.size(), piece_place());
    parts.clear();
    for (size_t i = 0; i < all.size(); i++) {
        const piece_counts &p = all[i];
        if (i > 0 && (p.s0 != all[i - 1].s1 || p.bottom != all[i - 1].top)) {
            *error = "the pieces of the surface do not meet at slice " + std::to_string(p.s0) +
                     ": a fault in this program";
            return false;
        }
        if ((uint64_t)p.vertices > limit || (uint64_t)p.triangles > limit) {
            *error = "the surface between slices " + std::to_string(p.s0) + " and " + std::to_string(p.s1) +
                     " alone has more vertices or triangles than one file can index";
            return false;
        }
        bool fits = !parts.empty() && parts.back().vertices + (uint64_t)(p.vertices - p.bottom) <= limit &&
                    parts.back().triangles + (uint64_t)p.triangles <= limit;
        if (!fits) {
            parts.push_back(part_totals());
            parts.back().s0 = p.s0;
        }
        part_totals &part = parts.back();
        piece_place &place = places[i];
        place.part = (long long)parts.size() - 1;
        place.skip = fits ? p.bottom : 0;
        place.vertex_base = part.vertices;
        place.triangle_base = part.triangles;
        part.vertices += (uint64_t)(p.vertices - place.skip);
        part.triangles += (uint64_t)p.triangles;
        part.s1 = p.s1;
    }
    return true;
}

// ---------------------------------------------------------------------------------------
// WRITE

// The one-process forms of the ranks' meeting points.
void GatherAlone(const void *mine, size_t bytes, void *all) { memcpy(all, mine, bytes); }
void BroadcastAlone(void *, size_t) {}
void *OpenShared(const char *path)
{
    int fd = open(path, O_WRONLY);
    return fd < 0 ? nullptr : new int(fd);
}
bool WriteShared(void *file, uint64_t offset, const void *data, size_t bytes)
{
    const char *p = (const char *)data;
    while (bytes > 0) {
        ssize_t n = pwrite(*(int *)file, p, bytes, (off_t)offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n, bytes -= (size_t)n, offset += (uint64_t)n;
    }
    return true;
}
bool CloseShared(void *file)
{
    bool ok = close(*(int *)file) == 0;
    delete (int *)file;
    return ok;
}

stream_ranks Completed(const stream_ranks &r)
{
    stream_ranks c = r;
    if (!c.all_gather)
        c.all_gather = GatherAlone;
    if (!c.broadcast)
        c.broadcast = BroadcastAlone;
    if (!c.open_shared)
        c.open_shared = OpenShared, c.write_shared = WriteShared, c.close_shared = CloseShared;
    return c;
}

// Every rank's count of items, then the items, padded to the longest rank's.
template <class T>
std::vector<T> GatherAll(const stream_ranks &r, const std::vector<T> &mine)
{
    long long n = (long long)mine.size();
    std::vector<long long> counts(r.count);
    r.all_gather(&n, sizeof n, counts.data());
    const long long most = *std::max_element(counts.begin(), counts.end());
    std::vector<T> padded(mine), everything((size_t)(most * r.count));
    padded.resize((size_t)most);
    if (most > 0)
        r.all_gather(padded.data(), sizeof(T) * most, everything.data());
    std::vector<T> all;
    for (int k = 0; k < r.count; k++)
        all.insert(all.end(), everything.begin() + k * most, everything.begin() + k * most + counts[k]);
    return all;
}

// True on every rank when `ok` is true on every rank.
bool AllOk(const stream_ranks &r, bool ok)
{
    std::vector<char> all(r.count);
    char mine = ok;
    r.all_gather(&mine, 1, all.data());
    return std::all_of(all.begin(), all.end(), [](char c) { return c != 0; });
}

// NAME.EXT as NAME + middle + EXT, or NAME + middle + ext when ext is given.
std::string SiblingName(const std::string &output, const std::string &middle, const char *ext = nullptr)
{
    const size_t slash = output.rfind('/'), dot = output.rfind('.');
    const size_t cut = dot != std::string::npos && (slash == std::string::npos || dot > slash) ? dot : output.size();
    return output.substr(0, cut) + middle + (ext ? std::string(ext) : output.substr(cut));
}

// The name of part k of `parts` (counting from 1): NAME.partK.EXT, K padded to the width of
// the count, beside the output.
std::string PartName(const std::string &output, long long k, long long parts)
{
    std::string number = std::to_string(k), width = std::to_string(parts);
    number.insert(0, width.size() - std::min(width.size(), number.size()), '0');
    return SiblingName(output, ".part" + number);
}

std::string Folder(const std::string &path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseName(const std::string &path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// WRITE: this rank's pieces of part `part` into the open file, at their places.
bool WritePieces(const slab_state &st, const stream_ranks &r, void *file, const std::string &name, long long part,
                 const part_totals &totals, size_t header, const std::vector<piece_place> &places, size_t first_piece,
                 std::string *error)
{
    const bool ply = st.o->format == FORMAT_PLY;
    const long long chunk = 1 << 16;  // vertices or triangles a job copies
    const uint64_t faces = header + (ply ? totals.vertices * ply_vertex_bytes : 0);
    const size_t record = ply ? ply_triangle_bytes : stl_triangle_bytes;
    std::vector<float> positions;
    for (size_t i = 0; i < st.pieces.size(); i++) {
        const piece_place &place = places[first_piece + i];
        if (place.part != part)
            continue;
        const piece_counts &pc = st.pieces[i];
        const piece_spill &sp = st.spills[i];
        if (!ply) {  // every position of the piece, for the triangles' corners
            positions.resize(3 * (size_t)pc.vertices);
            if (!ReadScratch(st.positions, sp.positions, positions.data(), positions.size() * sizeof(float), error))
                return false;
        }
        // The jobs: the piece's own vertices as spilled (PLY), then its triangles, their
        // indices within the piece made indices within the part.
        const long long own = pc.vertices - place.skip;
        const long long vertex_jobs = ply ? (own + chunk - 1) / chunk : 0;
        const long long jobs = vertex_jobs + (pc.triangles + chunk - 1) / chunk;
        const long long delta = (long long)place.vertex_base - place.skip;
        std::vector<std::string> failures((size_t)jobs);
        ParallelFor(jobs, [&](long long j) {
            std::string &why = failures[(size_t)j];
            if (j < vertex_jobs) {
                const long long v0 = j * chunk, n = std::min(chunk, own - v0);
                std::vector<char> copy((size_t)n * ply_vertex_bytes);
                if (ReadScratch(st.positions, sp.positions + (uint64_t)(place.skip + v0) * ply_vertex_bytes,
                                copy.data(), copy.size(), &why) &&
                    !r.write_shared(file, header + (place.vertex_base + (uint64_t)v0) * ply_vertex_bytes,
                                    copy.data(), copy.size()))
                    why = "Could not write file '" + name + "': " + strerror(errno ? errno : EIO);
                return;
            }
            const long long t0 = (j - vertex_jobs) * chunk, n = std::min(chunk, pc.triangles - t0);
            std::vector<uint32_t> ix(3 * (size_t)n);
            std::vector<unsigned char> records((size_t)n * record);
            if (!ReadScratch(st.indices, sp.indices + (uint64_t)t0 * 12, ix.data(), 12 * (size_t)n, &why))
                return;
            for (long long t = 0; t < n; t++) {
                const uint32_t *c = &ix[3 * (size_t)t];
                if (ply)
                    PlyTriangle(&records[(size_t)t * record], (uint32_t)(c[0] + delta), (uint32_t)(c[1] + delta),
                                (uint32_t)(c[2] + delta));
                else
                    StlTriangle(&records[(size_t)t * record], &positions[3 * (size_t)c[0]],
                                &positions[3 * (size_t)c[1]], &positions[3 * (size_t)c[2]]);
            }
            if (!r.write_shared(file, faces + (place.triangle_base + (uint64_t)t0) * record, records.data(),
                                records.size()))
                why = "Could not write file '" + name + "': " + strerror(errno ? errno : EIO);
        });
        for (const std::string &why : failures)
            if (!why.empty()) {
                *error = why;
                return false;
            }
    }
    return true;
}

bool WriteManifest(const stream_options &o, const std::vector<part_totals> &parts, const std::string &name,
                   std::string *error)
{
    std::string text = "isosurf parts\nformat " + std::string(MeshFormatName(o.format)) +
                       "\nparts " + std::to_string(parts.size()) + "\n";
    for (size_t k = 0; k < parts.size(); k++)
        text += BaseName(PartName(o.output, (long long)k + 1, (long long)parts.size())) + " vertices " +
                std::to_string(parts[k].vertices) + " triangles " + std::to_string(parts[k].triangles) +
                " slices " + std::to_string(parts[k].s0) + " " + std::to_string(parts[k].s1) + "\n";
    output_file out;
    if (!OpenOutput(out, name.c_str(), error))
        return false;
    WriteOutput(out, text.data(), text.size());
    return CloseOutput(out, error);
}

// WRITE: every part, its header by rank 0, the pieces by whichever rank made them; rank 0
// renames the files into place once every rank has written.
bool WriteParts(slab_state &st, const stream_ranks &r, const std::vector<piece_place> &places,
                const std::vector<part_totals> &parts, size_t first_piece, stream_result *result, std::string *error)
{
    const stream_options &o = *st.o;
    const std::string note = "isosurf surface at isovalue " + std::to_string(o.isovalue);
    const long long count = (long long)parts.size();
    bool ok = true;
    for (long long k = 0; k < std::max(count, 1LL) && ok; k++) {
        const part_totals totals = count > 0 ? parts[k] : part_totals();
        const std::string name = count > 1 ? PartName(o.output, k + 1, count) : std::string(o.output);
        std::string header;
        if (o.format == FORMAT_PLY) {
            header = PlyHeader(totals.vertices, totals.triangles, note.c_str());
        } else {
            header.assign(stl_header_bytes, '\0');
            StlHeader((unsigned char *)&header[0], totals.triangles, note.c_str());
        }
        output_file out;
        char temp[4096] = {};
        if (r.rank == 0) {
            ok = OpenOutput(out, name.c_str(), error);
            if (ok)
                snprintf(temp, sizeof temp, "%s", out.temp.c_str());
        }
        r.broadcast(temp, sizeof temp);
        if (!temp[0]) {  // rank 0 could not create it
            if (r.rank != 0)
                *error = "Could not open file '" + name + "' for writing";
            return false;
        }
        errno = 0;
        void *file = r.open_shared(temp);
        bool mine = file != nullptr;
        std::string why;
        if (mine && r.rank == 0)
            mine = r.write_shared(file, 0, header.data(), header.size());
        if (mine)
            mine = WritePieces(st, r, file, name, k, totals, header.size(), places, first_piece, &why);
        if (file && !r.close_shared(file))
            mine = false;
        if (!mine && why.empty())
            why = "Could not write file '" + name + "': " + strerror(errno ? errno : EIO);
        ok = AllOk(r, mine);
        if (r.rank == 0) {
            if (ok) {
                ok = CloseOutput(out, error);
            } else {
                AbandonOutput(out);
                *error = mine ? "Could not write file '" + name + "': another rank failed" : why;
            }
        } else if (!ok) {
            *error = mine ? "Could not write file '" + name + "': another rank failed" : why;
        }
        ok = AllOk(r, ok);
        if (!ok && error->empty())
            *error = "Could not write file '" + name + "' on the first rank";
        if (ok) {
            struct stat sb;
            result->files.push_back(name);
            if (r.rank == 0 && stat(name.c_str(), &sb) == 0)
                result->bytes += (uint64_t)sb.st_size;
        }
    }
    if (ok && count > 1) {
        const std::string manifest = SiblingName(o.output, "", ".parts");
        const bool written = r.rank != 0 || WriteManifest(o, parts, manifest, error);
        ok = AllOk(r, written);
        if (!ok && written)
            *error = "Could not write file '" + manifest + "' on the first rank";
        if (ok) {
            result->manifest = manifest;
            result->files.push_back(manifest);
        }
    }
    // All or nothing: the parts already in place go again when a later one failed.
    if (!ok) {
        if (r.rank == 0)
            for (const std::string &name : result->files)
                unlink(name.c_str());
        result->files.clear();
        result->bytes = 0;
    }
    return ok;
}

} // namespace

// ---------------------------------------------------------------------------------------

bool StreamSurface(const stream_options &o, const stream_ranks &given, stream_result *result, std::string *error)
{
    const stream_ranks r = Completed(given);
    *result = stream_result();
    slab_state st;
    st.o = &o;
    if (!OpenVolumeFile(o.volume, &st.v, error)) {
        result->volume_failed = true;
        return false;
    }
    std::unique_ptr<volume_file, void (*)(volume_file *)> closing(&st.v, CloseVolumeFile);
    const long long width = st.v.nx, height = st.v.ny, depth = st.v.nz;
    st.slice = width * height;
    if (!PlanStream(o, width, height, depth, r.rank, r.count, &st.plan, error))
        return false;
    result->slabs = st.plan.slabs, result->slab_slices = st.plan.slices;
    st.centre[0] = o.origin[0] + width * (double)st.v.sizex / 2;
    st.centre[1] = o.origin[1] + height * (double)st.v.sizey / 2;
    st.centre[2] = o.origin[2] + depth * (double)st.v.sizez / 2;
    st.spill = o.output != nullptr;
    bool ok = true;
    if (st.spill) {
        const std::string folder = Folder(o.output);
        ok = OpenScratch(st.positions, folder, error) && OpenScratch(st.indices, folder, error);
    }
    if (!AllOk(r, ok))
        return ok ? (*error = "another rank could not make its scratch files", false) : false;

    // SLABS, this rank's range.
    const double walk_start = Now();
    const long long step = st.plan.slices - 1;
    const long long z_first = st.plan.first_slab * step;
    const long long z_end = std::min(depth - 1, st.plan.end_slab * step);  // the last slice walked
    std::unique_ptr<unsigned char, void (*)(void *)> voxels(nullptr, free);
    progress_meter meter;
    if (o.progress && r.rank == 0)
        BeginProgress(meter, std::max(0LL, z_end - z_first + 1), st.slice);
    bool warned = false;
    try {
        if (st.plan.end_slab > st.plan.first_slab) {
            voxels.reset((unsigned char *)malloc((size_t)(st.slice * st.plan.slices)));
            if (!voxels)
                throw std::bad_alloc();
        }
        for (long long s = st.plan.first_slab; ok && s < st.plan.end_slab; s++) {
            const long long z0 = s * step, z1 = std::min(depth - 1, z0 + std::max(step, 0LL));
            if (!warned && MissingVoxels(st.v, z0, z1 - z0 + 1) > 0) {
                printf("WARNING: not all data could be read!\n");
                warned = true;
            }
            ok = ReadVolumeSlices(st.v, z0, z1 - z0 + 1, voxels.get(), error);
            if (!ok) {
                *error = "'" + std::string(o.volume) + "': " + *error;
                break;
            }
            if (s + 1 < st.plan.end_slab) {  // the next slab comes off the disk while this one is walked
                const long long next = (s + 1) * step;
                PrefetchVolumeSlices(st.v, next, std::min(depth - 1, next + step) - next + 1);
            }
            st.voxels = voxels.get();
            st.slab_z0 = z0;
            ok = ExtractPieces(st, z0, z1, error);
            if (o.progress && r.rank == 0)
                ShowProgress(meter, z1 - z_first + 1);
        }
    } catch (const std::bad_alloc &) {
        ok = false;
        *error = "memory for a slab of " + std::to_string(st.plan.slices) + " slices and its surface could not be had";
    } catch (const std::length_error &e) {
        ok = false;
        *error = e.what();
    }
    if (!FinishSpill(st, error))
        ok = false;
    voxels.reset();
    st.bits = bit_grid();
    if (o.progress && r.rank == 0)
        EndProgress(meter, std::max(0LL, z_end - z_first + 1));
    if (!AllOk(r, ok))
        return ok ? (*error = "another rank failed", false) : false;
    const double write_start = Now();
    result->walk_ms = 1000 * (write_start - walk_start);

    // LAYOUT
    const std::vector<piece_counts> all = GatherAll(r, st.pieces);
    std::vector<long long> mine_count(1, (long long)st.pieces.size()), counts(r.count);
    r.all_gather(mine_count.data(), sizeof(long long), counts.data());
    size_t first_piece = 0;
    for (int k = 0; k < r.rank; k++)
        first_piece += (size_t)counts[k];
    std::vector<piece_place> places;
    std::vector<part_totals> parts;
    if (!LayOutParts(all, o.part_limit, places, parts, error))
        return false;

    // The measures of the whole surface.
    std::vector<measure_sums> sums(r.count);
    r.all_gather(&st.sums, sizeof st.sums, sums.data());
    stream_measures &m = result->measures;
    measure_sums total;
    for (const measure_sums &s : sums) {
        total.area += s.area, total.volume += s.volume;
        for (int a = 0; a < 3; a++)
            total.lo[a] = std::min(total.lo[a], s.lo[a]), total.hi[a] = std::max(total.hi[a], s.hi[a]);
    }
    for (const piece_counts &p : all)
        m.vertices += p.vertices - p.bottom, m.triangles += p.triangles;
    m.area = total.area, m.volume = total.volume;
    for (int a = 0; a < 3; a++) {
        m.lo[a] = m.vertices > 0 ? total.lo[a] : 0;
        m.hi[a] = m.vertices > 0 ? total.hi[a] : 0;
    }
    result->parts = std::max<long long>(1, (long long)parts.size());
    if (!st.spill)
        return true;
    ok = WriteParts(st, r, places, parts, first_piece, result, error);
    result->write_ms = 1000 * (Now() - write_start);
    return ok;
}
