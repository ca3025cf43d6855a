// The two distance measures of a simplification, timed on one volume's surface: the reduced
// surface's sample points to the full surface (BucketSurface, then MeasureSampleDistances)
// and the full surface's vertices to the reduced one (MeasureDistances), as
// SimplifyWithinBound takes them, the reduced mesh still on the full mesh's vertices.
//
//     distances_bench VOLUME ISOVALUE E CACHE [--runs N] [--out FILE]
//
// The full mesh is extracted as isosurf exports it, simplified once to within E voxel widths
// and both kept in CACHE (built on the first run, read after), so that builds of different
// revisions time the same meshes. Prints one line per run (wall and CPU time of each step); --out writes both measures'
// distances (floats, the reduced surface's first) for a byte comparison between builds.
#include <algorithm>
#include <array>
#include <chrono>
#include <sys/resource.h>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "export/surface_export.h"
#include "mesh/mesh.h"
#include "quietly.h"
#include "surface/arrays.h"
#include "volume/volume.h"

namespace {

double Now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// CPU seconds of every thread of the process so far: on a shared machine, steadier than the
// wall time a step takes.
double CpuNow()
{
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + 1e-6 * (u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

template <class T>
bool WriteArray(FILE *f, const std::vector<T> &v)
{
    const uint64_t n = v.size();
    return fwrite(&n, sizeof n, 1, f) == 1 && fwrite(v.data(), sizeof(T), n, f) == n;
}

template <class T>
bool ReadArray(FILE *f, std::vector<T> &v)
{
    uint64_t n = 0;
    if (fread(&n, sizeof n, 1, f) != 1 || n > ((uint64_t)1 << 34))
        return false;
    v.resize(n);
    return fread(v.data(), sizeof(T), n, f) == n;
}

struct cached_meshes {
    double reach = 0;
    std::vector<float> positions;    // the full mesh's vertices, also the reduced mesh's
    std::vector<uint32_t> full, reduced;
};

bool ReadCache(const char *name, cached_meshes &c)
{
    FILE *f = fopen(name, "rb");
    if (!f)
        return false;
    const bool ok = fread(&c.reach, sizeof c.reach, 1, f) == 1 && ReadArray(f, c.positions) && ReadArray(f, c.full) &&
                    ReadArray(f, c.reduced);
    fclose(f);
    return ok;
}

bool WriteCache(const char *name, const cached_meshes &c)
{
    FILE *f = fopen(name, "wb");
    if (!f)
        return false;
    bool ok = fwrite(&c.reach, sizeof c.reach, 1, f) == 1 && WriteArray(f, c.positions) && WriteArray(f, c.full) &&
              WriteArray(f, c.reduced);
    return fclose(f) == 0 && ok;
}

// Extracts and simplifies as isosurf does; the simplified mesh's vertices (renumbered when
// the unused ones went) are found again among the full mesh's by their positions.
bool BuildCache(const char *volume_file, int iso, double e, cached_meshes &c)
{
    Quietly([&] { read_volume(volume_file); });
    const float size[3] = {sizex, sizey, sizez};
    mesh full = ExtractMesh(LoadedGrid((unsigned char)iso), size);
    const double width = std::min({std::fabs(sizex), std::fabs(sizey), std::fabs(sizez)});
    const double widest = std::max({std::fabs(sizex), std::fabs(sizey), std::fabs(sizez)});
    c.reach = std::max(4 * e * width, widest);
    mesh reduced = full;
    const bounded_simplify s = SimplifyWithinBound(reduced, e * width, c.reach, 4);
    if (s.kept_full)
        fprintf(stderr, "distances_bench: the simplification was not held; timing the full mesh against itself\n");
    struct key_hash {
        size_t operator()(const std::array<uint32_t, 3> &k) const
        {
            return ((size_t)k[0] * 0x9E3779B97F4A7C15ull) ^ ((size_t)k[1] * 0xC2B2AE3D27D4EB4Full) ^ k[2];
        }
    };
    std::unordered_map<std::array<uint32_t, 3>, uint32_t, key_hash> at;
    auto key = [](const float *p) {
        std::array<uint32_t, 3> k;
        memcpy(k.data(), p, sizeof k);
        return k;
    };
    for (long long v = 0; v < full.VertexCount(); v++)
        at.emplace(key(&full.positions[3 * v]), (uint32_t)v);
    c.reduced.resize(reduced.indices.size());
    for (size_t i = 0; i < reduced.indices.size(); i++) {
        auto it = at.find(key(&reduced.positions[3 * (size_t)reduced.indices[i]]));
        if (it == at.end()) {
            fprintf(stderr, "distances_bench: a simplified vertex is not a full one\n");
            return false;
        }
        c.reduced[i] = it->second;
    }
    c.positions.assign(full.positions.begin(), full.positions.end());
    c.full.assign(full.indices.begin(), full.indices.end());
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 5) {
        fprintf(stderr, "usage: distances_bench VOLUME ISOVALUE E CACHE [--runs N] [--out FILE]\n");
        return 2;
    }
    int runs = 5;
    const char *out = nullptr;
    for (int a = 5; a + 1 < argc; a += 2) {
        if (!strcmp(argv[a], "--runs"))
            runs = std::max(1, atoi(argv[a + 1]));
        else if (!strcmp(argv[a], "--out"))
            out = argv[a + 1];
    }
    cached_meshes c;
    if (!ReadCache(argv[4], c)) {
        if (!BuildCache(argv[1], atoi(argv[2]), atof(argv[3]), c) || !WriteCache(argv[4], c)) {
            fprintf(stderr, "distances_bench: cannot build %s\n", argv[4]);
            return 1;
        }
    }
    mesh full, reduced;
    full.positions.assign(c.positions.begin(), c.positions.end());
    full.indices.assign(c.full.begin(), c.full.end());
    reduced.positions.assign(c.positions.begin(), c.positions.end());
    reduced.indices.assign(c.reduced.begin(), c.reduced.end());
    printf("full %lld triangles, reduced %lld triangles, %lld vertices, reach %g\n", full.TriangleCount(),
           reduced.TriangleCount(), full.VertexCount(), c.reach);
    std::vector<float> ahead, back;
    for (int r = 0; r < runs; r++) {
        double t0 = Now(), u0 = CpuNow();
        const bucketed_surface surface = BucketSurface(full, c.reach);
        double t1 = Now(), u1 = CpuNow();
        ahead = MeasureSampleDistances(reduced, surface);
        double t2 = Now(), u2 = CpuNow();
        back = MeasureDistances(full.positions.data(), full.VertexCount(), reduced, c.reach);
        double t3 = Now(), u3 = CpuNow();
        printf("run %d: bucket_ms=%.1f samples_ms=%.1f back_ms=%.1f total_ms=%.1f bucket_cpu_ms=%.0f "
               "samples_cpu_ms=%.0f back_cpu_ms=%.0f total_cpu_ms=%.0f\n",
               r, 1000 * (t1 - t0), 1000 * (t2 - t1), 1000 * (t3 - t2), 1000 * (t3 - t0), 1000 * (u1 - u0),
               1000 * (u2 - u1), 1000 * (u3 - u2), 1000 * (u3 - u0));
        fflush(stdout);
    }
    if (out) {
        FILE *f = fopen(out, "wb");
        if (!f || !WriteArray(f, ahead) || !WriteArray(f, back) || fclose(f) != 0) {
            fprintf(stderr, "distances_bench: cannot write %s\n", out);
            return 1;
        }
    }
    return 0;
}
