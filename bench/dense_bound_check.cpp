// An independent check of a simplification's bound: dense random points on both surfaces,
// each measured to the other surface by the exact point-to-mesh distance (MeasureDistances,
// which the tests check against every triangle one by one), and the share of triangles whose
// three corner normals all point against the face.
//
//     dense_bound_check FULL.ply REDUCED.ply [--points N] [--reach R] [--seed S]
//
// Both files binary little-endian PLY (ours or VTK's). N points (default 1,000,000) are drawn
// uniformly by area on each surface with a fixed seed; distances past R world units (default
// 10) print as "over R". Prints one line of key=value pairs.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "mesh/mesh.h"

namespace {

// A binary little-endian PLY's vertices (x, y, z and nx, ny, nz where present, any scalar
// type) and its triangles; false with a message for anything else.
bool ReadPly(const char *name, mesh &m, std::string *error)
{
    // Opened in binary mode because the header's text lines and the raw values after them are read
    // from the same stream.
    FILE *f = fopen(name, "rb");
    if (!f) {
        *error = std::string("cannot open ") + name;
        return false;
    }
    // For a list, count_type is the type of the length stored before the items and type is that of
    // the items; for a scalar, count_type stays empty.
    struct property {
        std::string name, type, count_type;
        bool list = false;
    };
    // Elements and properties are kept in header order. The body has no markers, so a value's
    // place in that order is the only thing that tells what it is.
    struct element {
        std::string name;
        long long count = 0;
        std::vector<property> properties;
    };
    std::vector<element> elements;
    char line[1024];
    bool binary = false;
    // The loop eats the end_header line with its newline, which leaves f at the first byte of the
    // body.
    while (fgets(line, sizeof line, f)) {
        char a[64] = "", b[64] = "", c[64] = "", d[64] = "", e[64] = "";
        const int n = sscanf(line, "%63s %63s %63s %63s %63s", a, b, c, d, e);
        if (n >= 1 && !strcmp(a, "end_header"))
            break;
        if (n >= 2 && !strcmp(a, "format"))
            binary = !strcmp(b, "binary_little_endian");
        else if (n >= 3 && !strcmp(a, "element"))
            elements.push_back({b, atoll(c), {}});
        else if (n >= 3 && !strcmp(a, "property") && !elements.empty()) {
            // The words shift with the kind of property: "property list uchar int vertex_indices"
            // puts the count type in c, the item type in d and the name in e, while "property
            // float x" has the type in b and the name in c.
            if (!strcmp(b, "list") && n >= 5)
                elements.back().properties.push_back({e, d, c, true});
            else
                elements.back().properties.push_back({c, b, "", false});
        }
    }
    // Type names not matched here count as four bytes wide, which covers int, uint and float under
    // either spelling.
    auto size_of = [](const std::string &t) {
        if (t == "char" || t == "uchar" || t == "int8" || t == "uint8")
            return 1;
        if (t == "short" || t == "ushort" || t == "int16" || t == "uint16")
            return 2;
        if (t == "double" || t == "float64")
            return 8;
        return 4;
    };
    // Reads the next value from f and widens it to double, which holds every 32-bit integer
    // exactly, so vertex indices come through unchanged. Returns false when the file ends inside
    // the value.
    auto read_value = [&](const std::string &t, double *v) {
        unsigned char raw[8];
        const int s = size_of(t);
        if (fread(raw, 1, s, f) != (size_t)s)
            return false;
        if (t == "float" || t == "float32") {
            float x;
            memcpy(&x, raw, 4), *v = x;
        } else if (t == "double" || t == "float64") {
            memcpy(v, raw, 8);
        } else if (s == 1) {
            *v = t == "char" || t == "int8" ? (double)(int8_t)raw[0] : (double)raw[0];
        } else if (s == 2) {
            uint16_t x;
            memcpy(&x, raw, 2);
            *v = t == "short" || t == "int16" ? (double)(int16_t)x : (double)x;
        } else {
            uint32_t x;
            memcpy(&x, raw, 4);
            *v = t == "int" || t == "int32" ? (double)(int32_t)x : (double)x;
        }
        return true;
    };
    // Starting from the format line's verdict means that an ASCII or big-endian file has none of
    // its body read and ends at the error below.
    bool ok = binary;
    for (const element &el : elements) {
        for (long long i = 0; i < el.count && ok; i++)
            for (const property &p : el.properties) {
                double v = 0;
                if (p.list) {
                    if (!read_value(p.count_type, &v))
                        return fclose(f), *error = std::string("short file ") + name, false;
                    const int k = (int)v;
                    // Lists of other elements are read through as well, since skipping their bytes
                    // would misplace everything that follows.
                    for (int j = 0; j < k && ok; j++) {
                        ok = read_value(p.type, &v);
                        if (el.name == "face" && k == 3)
                            m.indices.push_back((uint32_t)v);
                    }
                    // A face must have exactly three corners: a quad (k = 4) clears ok, which
                    // stops the reading and rejects the file.
                    ok = ok && (el.name != "face" || k == 3);
                    continue;
                }
                // The value is read before its name is looked at, so unwanted properties such as
                // colours are stepped over.
                ok = ok && read_value(p.type, &v);
                if (el.name != "vertex")
                    continue;
                if (p.name == "x" || p.name == "y" || p.name == "z")
                    m.positions.push_back((float)v);
                else if (p.name == "nx" || p.name == "ny" || p.name == "nz")
                    m.normals.push_back((float)v);
            }
    }
    fclose(f);
    // Normals may be missing altogether, but if there are some, there must be as many as
    // positions.
    if (!ok || m.positions.size() % 3 || (!m.normals.empty() && m.normals.size() != m.positions.size())) {
        *error = std::string("not a binary little-endian PLY of triangles: ") + name;
        return false;
    }
    return true;
}

// n points drawn uniformly by area on m.
std::vector<float> SamplePoints(const mesh &m, long long n, uint64_t seed)
{
    const long long nt = m.TriangleCount();
    // running[t] is the summed weight of triangles 0 to t, so it never decreases and can be
    // searched by bisection.
    std::vector<double> running(nt);
    double total = 0;
    auto corner = [&](long long t, int k) { return &m.positions[3 * (size_t)m.indices[3 * t + k]]; };
    for (long long t = 0; t < nt; t++) {
        const float *a = corner(t, 0), *b = corner(t, 1), *c = corner(t, 2);
        const double u[3] = {(double)b[0] - a[0], (double)b[1] - a[1], (double)b[2] - a[2]};
        const double v[3] = {(double)c[0] - a[0], (double)c[1] - a[1], (double)c[2] - a[2]};
        const double x = u[1] * v[2] - u[2] * v[1], y = u[2] * v[0] - u[0] * v[2], z = u[0] * v[1] - u[1] * v[0];
        // The cross product's length is twice the triangle's area. The factor can stay, because
        // the draws below are scaled by the same total.
        total += std::sqrt(x * x + y * y + z * z);
        running[t] = total;
    }
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> unit(0, 1);
    std::vector<float> points(3 * (size_t)n);
    // On a mesh without triangles the loop does not run and all n points stay at the origin.
    for (long long i = 0; i < n && nt > 0; i++) {
        // Picks the first triangle whose running sum exceeds the draw. With areas 1 and 3 the sums
        // are 2 and 8; a draw of 0.5 gives 4 and picks triangle 1, which gets three quarters of
        // the points. A triangle of no area adds nothing to the sum and is passed over. The min
        // keeps the index in range should the product round up to the total.
        const long long t = std::min<long long>(
            nt - 1, std::upper_bound(running.begin(), running.end(), unit(random) * total) - running.begin());
        // The square root makes the points even over the triangle; without it they would crowd
        // towards corner a. Draws of 0.25 and 0.5 give r1 = 0.5 and the weights 0.5, 0.25 and
        // 0.25, which sum to 1.
        double r1 = std::sqrt(unit(random)), r2 = unit(random);
        const double wa = 1 - r1, wb = r1 * (1 - r2), wc = r1 * r2;
        const float *a = corner(t, 0), *b = corner(t, 1), *c = corner(t, 2);
        for (int k = 0; k < 3; k++)
            points[3 * i + k] = (float)(wa * a[k] + wb * b[k] + wc * c[k]);
    }
    return points;
}

// The share of m's triangles whose three corner normals each have a negative dot product
// with the face's normal (from its winding).
double AgainstFaces(const mesh &m)
{
    // -1 marks a share that cannot be computed, as no real percentage is negative.
    if (m.normals.empty() || m.TriangleCount() == 0)
        return -1;
    long long against = 0;
    for (long long t = 0; t < m.TriangleCount(); t++) {
        const uint32_t *ix = &m.indices[3 * t];
        const float *a = &m.positions[3 * ix[0]], *b = &m.positions[3 * ix[1]], *c = &m.positions[3 * ix[2]];
        const double u[3] = {(double)b[0] - a[0], (double)b[1] - a[1], (double)b[2] - a[2]};
        const double v[3] = {(double)c[0] - a[0], (double)c[1] - a[1], (double)c[2] - a[2]};
        const double f[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
        int n = 0;
        for (int k = 0; k < 3; k++) {
            const float *q = &m.normals[3 * ix[k]];
            // The comparison applies to the whole sum and adds 0 or 1. A dot product of exactly
            // zero does not count, so a face of no area is never against its normals.
            n += f[0] * q[0] + f[1] * q[1] + f[2] * q[2] < 0;
        }
        against += n == 3;
    }
    // The result is a percentage: 1 triangle in 8 gives 12.5.
    return 100.0 * against / m.TriangleCount();
}

void PrintLargest(const char *key, const std::vector<float> &d, double reach)
{
    float largest = 0;
    for (float x : d)
        largest = std::max(largest, x);
    // One infinite distance is enough to make the maximum infinite, and then only the limit can be
    // reported, as in "over10".
    if (std::isinf(largest))
        printf(" %s=over%g", key, reach);
    else
        printf(" %s=%.4f", key, largest);
}

} // namespace

int main(int argc, char **argv)
{
    long long n = 1000000;
    double reach = 10;
    uint64_t seed = 1;
    std::vector<const char *> files;
    // An option given last, without its value, falls through to the file names and so normally
    // ends in the usage message.
    for (int a = 1; a < argc; a++) {
        if (!strcmp(argv[a], "--points") && a + 1 < argc)
            n = atoll(argv[++a]);
        else if (!strcmp(argv[a], "--reach") && a + 1 < argc)
            reach = atof(argv[++a]);
        else if (!strcmp(argv[a], "--seed") && a + 1 < argc)
            seed = strtoull(argv[++a], nullptr, 10);
        else
            files.push_back(argv[a]);
    }
    // Text that is not a number converts to 0 and is refused here; the negated comparison also
    // refuses a reach of NaN.
    if (files.size() != 2 || n <= 0 || !(reach > 0)) {
        fprintf(stderr, "usage: dense_bound_check FULL.ply REDUCED.ply [--points N] [--reach R] [--seed S]\n");
        return 2;
    }
    mesh full, reduced;
    std::string error;
    if (!ReadPly(files[0], full, &error) || !ReadPly(files[1], reduced, &error)) {
        fprintf(stderr, "dense_bound_check: %s\n", error.c_str());
        return 1;
    }
    // The two surfaces get different seeds, so that their points do not come from the same
    // sequence of draws.
    const std::vector<float> on_reduced = SamplePoints(reduced, n, seed), on_full = SamplePoints(full, n, seed + 1);
    // Both directions are needed: if the reduced surface lost a whole piece, its own points would
    // still lie close to the full one, and only the full surface's points would show the gap.
    const std::vector<float> ahead = MeasureDistances(on_reduced.data(), n, full, reach);
    const std::vector<float> back = MeasureDistances(on_full.data(), n, reduced, reach);
    printf("triangles_full=%lld triangles_reduced=%lld points=%lld", full.TriangleCount(), reduced.TriangleCount(), n);
    PrintLargest("reduced_to_full", ahead, reach);
    PrintLargest("full_to_reduced", back, reach);
    printf(" against_full=%.3f%% against_reduced=%.3f%%\n", AgainstFaces(full), AgainstFaces(reduced));
    return 0;
}
