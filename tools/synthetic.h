// Synthetic volumes for the sample, the tests and the benchmarks: deterministic fields of
// unsigned bytes, x fastest, then y, then z.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// splitmix64: small, fast and the same on every machine. The volumes below and the tests'
// random inputs draw from it, so a seed always means the same bytes.
struct random_stream {
    uint64_t state;  // the seed, then advanced by each draw
    uint64_t next()
    {
        uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    int below(int n) { return (int)(next() % (uint64_t)n); }  // 0..n-1, for n > 0
};

// A few blended blobs and a torus: a smooth surface of moderate size (the sample volume).
std::vector<unsigned char> MakeBlobs(int nx, int ny, int nz);
// A smooth trigonometric field that crosses every level many times.
std::vector<unsigned char> MakeSmooth(int nx, int ny, int nz);
// Independent uniform bytes: the largest surface per cell a grid can have.
std::vector<unsigned char> MakeNoise(int nx, int ny, int nz, unsigned seed);
// Scan-like: nested ellipsoid shells (skin, skull, brain) with folds and noise.
std::vector<unsigned char> MakeHead(int nx, int ny, int nz, unsigned seed);

// Slices [z0, z0 + count) of the nx x ny x nz field `kind` (blobs, smooth, noise or head,
// seeded with seed where it draws numbers) into out, nx * ny * count bytes: the same bytes
// as that part of the whole field, for volumes too big to build at once. Returns false for
// an unknown kind.
bool MakeSlices(const std::string &kind, int nx, int ny, int nz, int z0, int count, unsigned seed,
                 unsigned char *out);
