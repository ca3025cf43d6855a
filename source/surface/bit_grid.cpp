// PASS 1 of the surface kernel: the bit grid of a block (one bit a voxel, set at or below the
// isovalue), built in long runs of storage order and transposed to walk order; cap layers.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "surface/marching_tetrahedra.h"
#include "surface/surface_walk.h"
#include "volume/volume.h"


namespace {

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

// Bytes of one bit grid of nx x ny x nz bit voxels: rows of whole bytes along z, and the 8
// bytes of padding the 64-bit reads need. SIZE_MAX past size_t.
size_t GridBytes(long long nx, long long ny, long long nz)
{
    size_t bytes;
    if (__builtin_mul_overflow((size_t)nx, (size_t)ny, &bytes) ||
        __builtin_mul_overflow(bytes, ((size_t)nz + 7) / 8, &bytes) || __builtin_add_overflow(bytes, (size_t)8, &bytes))
        return SIZE_MAX;
    return bytes;
}

void SizeBitGrid(bit_grid &b, long long nx, long long ny, long long nz)
{
    b.nx = nx, b.ny = ny, b.nz = nz;
    b.row_bytes = ((size_t)nz + 7) / 8;
    b.row_words = (b.row_bytes + 7) / 8;
    const size_t bytes = GridBytes(nx, ny, nz);
    if (bytes == SIZE_MAX)
        throw std::bad_alloc();
    b.bits.assign(bytes, 0);
}

// Cap layers of cap along x, y and z: one on each capped face.
void CapLayers(unsigned cap, long long layers[3])
{
    layers[0] = (cap & CAP_X0 ? 1 : 0) + (cap & CAP_X1 ? 1 : 0);
    layers[1] = (cap & CAP_Y0 ? 1 : 0) + (cap & CAP_Y1 ? 1 : 0);
    layers[2] = (cap & CAP_Z0 ? 1 : 0) + (cap & CAP_Z1 ? 1 : 0);
}

// A block stored x fastest, then y, then z, with no gaps (the viewer's grid, a slab): read in
// long runs, 64 planes of z at a time, and transposed eight x at a time.
void BuildDenseBits(const surface_grid &g, bit_grid &b)
{
    const long long nx = g.nx, ny = g.ny, nz = g.nz;
    const unsigned char iso = g.isovalue;
    const size_t words = b.row_words, row_bytes = b.row_bytes;
    const size_t plane = (size_t)g.step_z;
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
        for (int k = 0; k < (int)stored; k++) {
            const long long z0 = 64LL * (long long)w + 8 * k;
            const unsigned char *first = g.data + (size_t)z0 * plane + (size_t)y0 * g.step_y + xa;
            if (z0 + 8 <= nz)
                MarkBelow8(&bytes[k * n], first, plane, n, iso);
            else
                MarkBelowFew(&bytes[k * n], first, plane, (int)std::max(0LL, nz - z0), n, iso);
        }
        for (long long y = y0; y < y1; y++)
            for (size_t x0 = 0; x0 < width; x0 += 8) {
                const size_t count = std::min<size_t>(8, width - x0);
                uint64_t v[8] = {};
                for (size_t k = 0; k < stored; k++)
                    memcpy(&v[k], &bytes[k * n + (size_t)(y - y0) * width + x0], count);
                TransposeBytes8(v);
                for (size_t k = 0; k < count; k++)
                    memcpy(&b.bits[(((size_t)xa + x0 + k) * ny + y) * row_bytes + 8 * w], &v[k], stored);
            }
    });
}

// Any other steps (a coarser grid): voxel by voxel, one bit row a time.
void BuildStridedBits(const surface_grid &g, bit_grid &b)
{
    ParallelFor(g.nx, [&](long long x) {
        for (long long y = 0; y < g.ny; y++) {
            unsigned char *row = &b.bits[((size_t)x * g.ny + y) * b.row_bytes];
            const unsigned char *p = g.data + x * g.step_x + y * g.step_y;
            for (long long z = 0; z < g.nz; z++)
                row[z / 8] |= (unsigned char)((p[z * g.step_z] <= g.isovalue) << (z % 8));
        }
    });
}

// The block's bits inside cap layers of set bits, one layer on each capped face: rows of
// whole capped faces are all set, the others are the block's rows moved up one bit when the
// low z face is capped.
void AddCapLayers(const bit_grid &in, unsigned cap, bit_grid &out)
{
    const long long lx = cap & CAP_X0 ? 1 : 0, ly = cap & CAP_Y0 ? 1 : 0, lz = cap & CAP_Z0 ? 1 : 0;
    const long long hz = cap & CAP_Z1 ? 1 : 0;
    long long layers[3];
    CapLayers(cap, layers);
    SizeBitGrid(out, in.nx + layers[0], in.ny + layers[1], in.nz + layers[2]);
    out.x0 = -lx, out.y0 = -ly, out.z0 = -lz;
    ParallelFor(out.nx, [&](long long x) {
        for (long long y = 0; y < out.ny; y++) {
            unsigned char *row = &out.bits[((size_t)x * out.ny + y) * out.row_bytes];
            const long long sx = x - lx, sy = y - ly;
            if (sx < 0 || sx >= in.nx || sy < 0 || sy >= in.ny) {
                for (long long z = 0; z < out.nz; z++)
                    row[z / 8] |= (unsigned char)(1 << (z % 8));
                continue;
            }
            const unsigned char *src = &in.bits[((size_t)sx * in.ny + sy) * in.row_bytes];
            for (size_t k = 0; k < in.row_bytes; k++) {
                const unsigned v = (unsigned)src[k] << lz;
                row[k] |= (unsigned char)v;
                if (v >> 8)
                    row[k + 1] |= (unsigned char)(v >> 8);
            }
            if (lz)
                row[0] |= 1;
            if (hz)
                row[(out.nz - 1) / 8] |= (unsigned char)(1 << ((out.nz - 1) % 8));
        }
    });
}

} // namespace

void BuildBitGrid(const surface_grid &g, bit_grid &b)
{
    // A block without voxels has no surface, capped or not: its cap layers would enclose
    // nothing, and around an empty axis of 2^31 voxels they would be a grid of 2^62.
    const bool empty = g.nx <= 0 || g.ny <= 0 || g.nz <= 0;
    const unsigned cap = empty ? 0 : g.cap & CAP_ALL;
    bit_grid plain;
    bit_grid &block = cap ? plain : b;
    SizeBitGrid(block, std::max(0LL, g.nx), std::max(0LL, g.ny), std::max(0LL, g.nz));
    block.x0 = block.y0 = block.z0 = 0;
    if (block.nx > 0 && block.ny > 0 && block.nz > 0) {
        if (g.step_x == 1 && g.step_y == g.nx && g.step_z == g.nx * g.ny)
            BuildDenseBits(g, block);
        else
            BuildStridedBits(g, block);
    }
    if (cap)
        AddCapLayers(plain, cap, b);
}

size_t BitGridBytes(long long width, long long height, long long depth, unsigned cap)
{
    width = std::max(0LL, width), height = std::max(0LL, height), depth = std::max(0LL, depth);
    const size_t plain = GridBytes(width, height, depth);
    if (!(cap & CAP_ALL) || width == 0 || height == 0 || depth == 0)
        return plain;
    long long layers[3];
    CapLayers(cap, layers);
    const size_t capped = GridBytes(width + layers[0], height + layers[1], depth + layers[2]);
    return plain == SIZE_MAX || capped == SIZE_MAX || plain + capped < plain ? SIZE_MAX : plain + capped;
}

surface_grid LoadedGrid(unsigned char isovalue, unsigned cap)
{
    return {volume, nx, ny, nz, 1, nx, (long long)nx * ny, isovalue, cap};
}
