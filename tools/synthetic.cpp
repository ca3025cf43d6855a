// Synthetic volumes: deterministic fields built from closed-form functions and a fixed PRNG.
#include "synthetic.h"

#include <cmath>

namespace {

unsigned char to_byte(double v)
{
    return (unsigned char)(v < 0 ? 0 : v > 255 ? 255 : std::lround(v));
}

// Calls f(u, v, w) for each voxel with coordinates scaled to [-1, 1] along each axis.
template <class F>
std::vector<unsigned char> fill(int nx, int ny, int nz, F f)
{
    std::vector<unsigned char> out((size_t)nx * ny * nz);
    size_t idx = 0;
    for (int k = 0; k < nz; k++)
        for (int j = 0; j < ny; j++)
            for (int i = 0; i < nx; i++, idx++) {
                double u = nx > 1 ? 2.0 * i / (nx - 1) - 1 : 0;
                double v = ny > 1 ? 2.0 * j / (ny - 1) - 1 : 0;
                double w = nz > 1 ? 2.0 * k / (nz - 1) - 1 : 0;
                out[idx] = f(u, v, w, idx);
            }
    return out;
}

} // namespace

std::vector<unsigned char> make_blobs(int nx, int ny, int nz)
{
    struct blob { double x, y, z, r; };
    static const blob blobs[] = {{-0.35, -0.2, 0.1, 0.30}, {0.3, 0.25, -0.1, 0.35}, {0.05, -0.3, -0.4, 0.22},
                                 {-0.1, 0.45, 0.45, 0.18}};
    return fill(nx, ny, nz, [](double u, double v, double w, size_t) {
        double field = 0;
        for (const blob &b : blobs) {
            double d2 = (u - b.x) * (u - b.x) + (v - b.y) * (v - b.y) + (w - b.z) * (w - b.z);
            field += std::exp(-d2 / (b.r * b.r));
        }
        double ring = std::sqrt(u * u + v * v) - 0.7;  // torus around the z axis
        field += 1.2 * std::exp(-(ring * ring + w * w) / 0.01);
        return to_byte(200 * field);
    });
}

std::vector<unsigned char> make_smooth(int nx, int ny, int nz)
{
    return fill(nx, ny, nz, [](double u, double v, double w, size_t) {
        double f = std::sin(6 * u) * std::cos(5 * v) + std::sin(4 * w + 2 * u) * 0.6;
        return to_byte(128 + 80 * f);
    });
}

std::vector<unsigned char> make_noise(int nx, int ny, int nz, unsigned seed)
{
    random_stream r = {seed};
    std::vector<unsigned char> out((size_t)nx * ny * nz);
    for (unsigned char &b : out)
        b = (unsigned char)(r.next() >> 56);
    return out;
}

std::vector<unsigned char> make_head(int nx, int ny, int nz, unsigned seed)
{
    random_stream draws = {seed};
    return fill(nx, ny, nz, [&draws](double u, double v, double w, size_t) {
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
        double noise = ((double)(draws.next() >> 40) / (1 << 24) - 0.5) * 30;
        return to_byte(value + noise);
    });
}
