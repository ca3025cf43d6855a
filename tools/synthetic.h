// Synthetic volumes for the sample, the tests and the benchmarks: deterministic fields of
// unsigned bytes, x fastest, then y, then z.
#pragma once

#include <vector>

// A few blended blobs and a torus: a smooth surface of moderate size (the sample volume).
std::vector<unsigned char> make_blobs(int nx, int ny, int nz);
// A smooth trigonometric field that crosses every level many times.
std::vector<unsigned char> make_smooth(int nx, int ny, int nz);
// Independent uniform bytes: the largest surface per cell a grid can have.
std::vector<unsigned char> make_noise(int nx, int ny, int nz, unsigned seed);
// Scan-like: nested ellipsoid shells (skin, skull, brain) with folds and noise.
std::vector<unsigned char> make_head(int nx, int ny, int nz, unsigned seed);
