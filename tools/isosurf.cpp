// The headless surface tool: loads a volume, runs the viewer's fill for one display mode,
// prints a summary line and optionally writes the surface as binary STL.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "arrays.h"
#include "volume.h"

static const char usage_text[] =
    "usage: isosurf [--mode surface|points|boxes] [--epsilon E] [-o FILE.stl] VOLUME ISOVALUE\n";

static int usage(const char *why)
{
    if (why)
        fprintf(stderr, "isosurf: %s\n", why);
    fputs(usage_text, stderr);
    return 2;
}

static void put_u32(unsigned char *p, uint32_t v)
{
    for (int b = 0; b < 4; b++)
        p[b] = (unsigned char)(v >> (8 * b));
}

static void put_f32(unsigned char *p, float f)
{
    uint32_t v;
    memcpy(&v, &f, 4);
    put_u32(p, v);
}

// Binary STL: 80-byte header, little-endian triangle count, then per triangle its normal,
// its three corners and a zero attribute word, 50 bytes.
static bool WriteStl(const char *filename)
{
    FILE *f = fopen(filename, "wb");
    if (!f) {
        fprintf(stderr, "isosurf: Could not open file '%s' for writing!\n", filename);
        return false;
    }
    unsigned char header[84] = {};
    snprintf((char *)header, 80, "isosurf surface at isovalue %d", isovalue);
    uint32_t triangles = (uint32_t)(num_vertices_in_array / 3);
    put_u32(header + 80, triangles);
    bool ok = fwrite(header, 1, 84, f) == 84;
    unsigned char record[50] = {};
    for (uint32_t t = 0; t < triangles && ok; t++) {
        const float *v = vertices + 9 * (size_t)t, *n = normals + 9 * (size_t)t;
        for (int c = 0; c < 3; c++)
            put_f32(record + 4 * c, n[c]);
        for (int c = 0; c < 9; c++)
            put_f32(record + 12 + 4 * c, v[c]);
        ok = fwrite(record, 1, 50, f) == 50;
    }
    ok = fclose(f) == 0 && ok;
    if (!ok)
        fprintf(stderr, "isosurf: Could not write file '%s'!\n", filename);
    return ok;
}

int main(int argc, char **argv)
{
    static const char *mode_names[] = {"points", "boxes", "surface"};
    int mode = MODE_ISOSURFACE;
    int eps = 0;
    const char *stl = nullptr;
    const char *positional[2];
    int count = 0;
    for (int a = 1; a < argc; a++) {
        std::string arg = argv[a];
        bool has_value = a + 1 < argc;
        if (arg == "--mode" && has_value) {
            std::string m = argv[++a];
            mode = m == "points" ? MODE_POINTS : m == "boxes" ? MODE_BOXES : m == "surface" ? MODE_ISOSURFACE : -1;
            if (mode < 0)
                return usage("--mode takes surface, points or boxes");
        } else if (arg == "--epsilon" && has_value) {
            char *end;
            long e = strtol(argv[++a], &end, 10);
            if (*argv[a] == '\0' || *end != '\0' || e < 0 || e > 255)
                return usage("--epsilon takes a whole number from 0 to 255");
            eps = (int)e;
        } else if (arg == "-o" && has_value) {
            stl = argv[++a];
        } else if (arg.size() > 1 && arg[0] == '-' && !(arg[1] >= '0' && arg[1] <= '9')) {
            return usage(("unknown option " + arg).c_str());
        } else if (count < 2) {
            positional[count++] = argv[a];
        } else {
            return usage("too many arguments");
        }
    }
    if (count != 2)
        return usage(nullptr);
    if (stl && mode != MODE_ISOSURFACE)
        return usage("-o writes the surface: it needs --mode surface");

    read_volume(positional[0]);
    isovalue = isovalue_from_argument(positional[1]);
    epsilon = (unsigned char)eps;
    printf("Iso-value = %d\n", isovalue);

    auto start = std::chrono::steady_clock::now();
    FillArraysForDisplayMode(mode);
    double fill_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();

    if (stl && !WriteStl(stl))
        return 1;
    printf("mode=%s isovalue=%d epsilon=%d vertices=%d fill_ms=%.3f\n", mode_names[mode], isovalue, epsilon,
           num_vertices_in_array, fill_ms);
    return 0;
}
