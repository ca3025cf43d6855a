// Synthetic volumes: deterministic fields built from closed-form functions and a fixed PRNG.
#include "synthetic.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <thread>

namespace {

// The fields that draw one number a voxel draw voxel i's from a stream started i steps on:
// each step adds the same constant to the state, so voxel i is computed from i alone, in any
// order, and the bytes are those of one stream drawn voxel after voxel.
uint64_t RandomAt(unsigned seed, uint64_t idx)
{
    random_stream r = {seed + idx * 0x9e3779b97f4a7c15ULL};
    return r.next();
}

unsigned char ToByte(double v)
{
    return (unsigned char)(v < 0 ? 0 : v > 255 ? 255 : std::lround(v));
}

// Writes slices [z0, z0 + count) to out, f(u, v, w, idx) for each voxel with coordinates
// scaled to [-1, 1] along each axis and idx its index in the whole grid. The rows are shared
// out among the cores: each voxel depends on its coordinates alone.
template <class F>
void fill(int nx, int ny, int nz, int z0, int count, unsigned char *out, F f)
{
    const long long rows = (long long)ny * count;
    auto fill_rows = [&](long long r0, long long r1) {
        for (long long r = r0; r < r1; r++) {
            const int j = (int)(r % ny), k = z0 + (int)(r / ny);
            const uint64_t first = ((uint64_t)k * ny + j) * nx;
            unsigned char *row = out + (size_t)r * nx;
            for (int i = 0; i < nx; i++) {
                double u = nx > 1 ? 2.0 * i / (nx - 1) - 1 : 0;
                double v = ny > 1 ? 2.0 * j / (ny - 1) - 1 : 0;
                double w = nz > 1 ? 2.0 * k / (nz - 1) - 1 : 0;
                row[i] = f(u, v, w, first + i);
            }
        }
    };
    const long long threads = std::max(1LL, std::min<long long>(std::thread::hardware_concurrency(),
                                                                (long long)nx * rows / 65536));
    std::vector<std::thread> pool;
    for (long long t = 1; t < threads; t++)
        pool.emplace_back(fill_rows, rows * t / threads, rows * (t + 1) / threads);
    fill_rows(0, rows / threads);
    for (std::thread &t : pool)
        t.join();
}

void FillBlobs(int nx, int ny, int nz, int z0, int count, unsigned char *out)
{
    struct blob { double x, y, z, r; };
    static const blob blobs[] = {{-0.35, -0.2, 0.1, 0.30}, {0.3, 0.25, -0.1, 0.35}, {0.05, -0.3, -0.4, 0.22},
                                 {-0.1, 0.45, 0.45, 0.18}};
    fill(nx, ny, nz, z0, count, out, [](double u, double v, double w, uint64_t) {
        double field = 0;
        for (const blob &b : blobs) {
            double d2 = (u - b.x) * (u - b.x) + (v - b.y) * (v - b.y) + (w - b.z) * (w - b.z);
            field += std::exp(-d2 / (b.r * b.r));
        }
        double ring = std::sqrt(u * u + v * v) - 0.7;  // torus around the z axis
        field += 1.2 * std::exp(-(ring * ring + w * w) / 0.01);
        return ToByte(200 * field);
    });
}

void FillSmooth(int nx, int ny, int nz, int z0, int count, unsigned char *out)
{
    fill(nx, ny, nz, z0, count, out, [](double u, double v, double w, uint64_t) {
        double f = std::sin(6 * u) * std::cos(5 * v) + std::sin(4 * w + 2 * u) * 0.6;
        return ToByte(128 + 80 * f);
    });
}

void FillNoise(int nx, int ny, int nz, int z0, int count, unsigned char *out, unsigned seed)
{
    fill(nx, ny, nz, z0, count, out,
         [seed](double, double, double, uint64_t idx) { return (unsigned char)(RandomAt(seed, idx) >> 56); });
}

void FillHead(int nx, int ny, int nz, int z0, int count, unsigned char *out, unsigned seed)
{
    fill(nx, ny, nz, z0, count, out, [seed](double u, double v, double w, uint64_t idx) {
        // Radius of an ellipsoid with half-axes 0.8, 0.9, 0.85: 1 on the skin.
        double r = std::sqrt(u * u / 0.64 + v * v / 0.81 + w * w / 0.7225);
        double folds = 0.04 * std::sin(23 * u) * std::sin(19 * v) * std::sin(21 * w);
        double value;
        if (r > 1.0)
            value = 5;                                    // air
        else if (r > 0.93)
            value = 90;                                   // skin and fat
        else if (r > 0.85)
            value = 230;                                  // skull
        else if (r > 0.80)
            value = 40;                                   // fluid
        else
            value = r + folds < 0.55 ? 150 : 110;         // white and grey matter
        double noise = ((double)(RandomAt(seed, idx) >> 40) / (1 << 24) - 0.5) * 30;
        return ToByte(value + noise);
    });
}

std::vector<unsigned char> whole(int nx, int ny, int nz, void (*f)(int, int, int, int, int, unsigned char *))
{
    std::vector<unsigned char> out((size_t)nx * ny * nz);
    f(nx, ny, nz, 0, nz, out.data());
    return out;
}

} // namespace

std::vector<unsigned char> MakeBlobs(int nx, int ny, int nz) { return whole(nx, ny, nz, FillBlobs); }

std::vector<unsigned char> MakeSmooth(int nx, int ny, int nz) { return whole(nx, ny, nz, FillSmooth); }

std::vector<unsigned char> MakeNoise(int nx, int ny, int nz, unsigned seed)
{
    std::vector<unsigned char> out((size_t)nx * ny * nz);
    FillNoise(nx, ny, nz, 0, nz, out.data(), seed);
    return out;
}

std::vector<unsigned char> MakeHead(int nx, int ny, int nz, unsigned seed)
{
    std::vector<unsigned char> out((size_t)nx * ny * nz);
    FillHead(nx, ny, nz, 0, nz, out.data(), seed);
    return out;
}

bool MakeSlices(const std::string &kind, int nx, int ny, int nz, int z0, int count, unsigned seed,
                 unsigned char *out)
{
    if (kind == "blobs")
        FillBlobs(nx, ny, nz, z0, count, out);
    else if (kind == "smooth")
        FillSmooth(nx, ny, nz, z0, count, out);
    else if (kind == "noise")
        FillNoise(nx, ny, nz, z0, count, out, seed);
    else if (kind == "head")
        FillHead(nx, ny, nz, z0, count, out, seed);
    else
        return false;
    return true;
}
