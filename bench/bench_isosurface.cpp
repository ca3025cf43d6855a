// Benchmarks of the fills (points, boxes, surface; warm and cold arrays; one thread and all)
// and of the volume reader, on synthetic volumes built in memory.
//
// Warm: the arrays already hold the surface, as for the second fill after `[` then `]`.
// Cold: before each fill the arrays' pages are handed back to the kernel, so the fill pays
// for faulting them in again, as the first fill of a process does.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/system.h"
#include "surface/arrays.h"
#include "benchmark/benchmark.h"
#include "synthetic.h"
#include "quietly.h"
#include "volume/volume.h"

namespace {

struct volume_kind {
    const char *name;
    int nx, ny, nz;
    float sx, sy, sz;
    int isovalue;
};

// smooth: one large smooth surface; wide: unequal spacings that round differently in every
// cell; head: a scan-like layered field with millions of triangles.
const volume_kind kinds[] = {
    {"smooth256", 256, 256, 256, 1, 1, 1, 100},
    {"wide512x512x256", 512, 512, 256, 0.7f, 0.8f, 1.3f, 100},
    {"head181x217x181", 181, 217, 181, 1, 1, 1, 100},
};

std::vector<unsigned char> &Bytes(int kind)
{
    static std::vector<unsigned char> cache[3];
    if (cache[kind].empty()) {
        const volume_kind &k = kinds[kind];
        std::string name = k.name;
        cache[kind] = name.rfind("head", 0) == 0 ? MakeHead(k.nx, k.ny, k.nz, 1) : MakeSmooth(k.nx, k.ny, k.nz);
    }
    return cache[kind];
}

// Points the grid at the cached bytes of kind (not a copy: the reader's buffer is not used).
void UseVolume(int kind)
{
    const volume_kind &k = kinds[kind];
    volume = Bytes(kind).data();
    nx = k.nx, ny = k.ny, nz = k.nz;
    sizex = k.sx, sizey = k.sy, sizez = k.sz;
    isovalue = (unsigned char)k.isovalue;
}

void QuietFill(int mode)
{
    Quietly([mode] {
        ClearArrays();
        AppendDisplayModeGeometry(mode);
    });
}

// Hands the pages of the filled part of the arrays back to the kernel: they read as zero
// afterwards and the next fill faults them in again.
void DropArrayPages()
{
    size_t page = PageBytes();
    size_t bytes = ((size_t)num_vertices_in_array * 12 + page - 1) / page * page;
    if (bytes > 0) {
        madvise(vertices, bytes, MADV_DONTNEED);
        madvise(normals, bytes, MADV_DONTNEED);
    }
}

// Arguments: mode, volume kind, threads (0: all), cold (1) or warm (0).
void BM_Fill(benchmark::State &state)
{
    const int mode = (int)state.range(0), kind = (int)state.range(1);
    const bool cold = state.range(3) != 0;
    UseVolume(kind);
    epsilon = mode == MODE_ISOSURFACE ? 0 : 2;
    fill_threads = (int)state.range(2);
    QuietFill(mode);  // grows the arrays once, outside the timing
    for (auto _ : state) {
        if (cold) {
            state.PauseTiming();
            DropArrayPages();
            state.ResumeTiming();
        }
        QuietFill(mode);
        benchmark::DoNotOptimize(vertices[0]);
    }
    const volume_kind &k = kinds[kind];
    double cells = mode == MODE_ISOSURFACE ? (double)(k.nx - 1) * (k.ny - 1) * (k.nz - 1)
                                           : (double)k.nx * k.ny * k.nz;
    state.counters["cells_per_s"] = benchmark::Counter(cells, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["vertices"] = num_vertices_in_array;
    if (mode == MODE_ISOSURFACE)
        state.counters["triangles"] = num_vertices_in_array / 3;
    state.SetLabel(std::string(k.name) + (cold ? " cold" : " warm"));
    fill_threads = 0;
    volume = nullptr;  // the bytes belong to the cache
}

void FillArguments(benchmark::internal::Benchmark *b)
{
    for (int mode : {MODE_ISOSURFACE, MODE_POINTS, MODE_BOXES})
        for (int kind = 0; kind < 3; kind++)
            for (int threads : {1, 0})
                for (int cold : {0, 1})
                    if (mode == MODE_ISOSURFACE || kind == 0)
                        b->Args({mode, kind, threads, cold});
}
BENCHMARK(BM_Fill)->Apply(FillArguments)->ArgNames({"mode", "volume", "threads", "cold"})->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A 64 MB volume file (512 x 512 x 256), written once into the temporary directory.
const std::string &BigVolumeFile()
{
    static std::string path;
    if (path.empty()) {
        const char *dir = getenv("TMPDIR");
        path = std::string(dir && *dir ? dir : "/tmp") + "/bench_isosurface_" + std::to_string(getpid()) + ".vol";
        std::vector<unsigned char> bytes = MakeSmooth(512, 512, 256);
        std::string error;
        if (!WriteVolume(path.c_str(), "bench_isosurface", bytes.data(), 512, 512, 256, 0.7f, 0.8f, 1.3f, &error)) {
            fprintf(stderr, "%s\n", error.c_str());
            exit(1);
        }
        atexit([] { unlink(path.c_str()); });
    }
    return path;
}

void BM_ReadVolume(benchmark::State &state)
{
    const std::string &path = BigVolumeFile();
    std::string error;
    for (auto _ : state) {
        bool ok = false;
        Quietly([&] { ok = TryReadVolume(path.c_str(), &error); });
        if (!ok)
            state.SkipWithError(error.c_str());
    }
    state.SetBytesProcessed((int64_t)state.iterations() * 512 * 512 * 256);
    free(volume);
    volume = nullptr;
}
BENCHMARK(BM_ReadVolume)->Unit(benchmark::kMillisecond)->UseRealTime();

// What the reader is measured against: the file read through a small buffer, as cat does.
void BM_ReadFileLikeCat(benchmark::State &state)
{
    const std::string &path = BigVolumeFile();
    std::vector<char> buffer(128 << 10);
    for (auto _ : state) {
        int fd = open(path.c_str(), O_RDONLY);
        while (read(fd, buffer.data(), buffer.size()) > 0) {
        }
        close(fd);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * 512 * 512 * 256);
}
BENCHMARK(BM_ReadFileLikeCat)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
