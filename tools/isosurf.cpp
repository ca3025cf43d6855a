// The headless surface tool: loads a volume, runs the viewer's fill for one display mode,
// prints a summary line and optionally writes the surface as binary STL; or suggests an
// isovalue from the volume's histogram.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "arrays.h"
#include "startup.h"
#include "value_map.h"
#include "volume.h"

// The whole help: printed by --help, and after a bad command line on stderr.
static const char usage_text[] =
    "usage: isosurf [options] VOLUME ISOVALUE\n"
    "       isosurf --suggest VOLUME\n"
    "Loads VOLUME with the viewer's reader, fills the geometry of one display mode at ISOVALUE\n"
    "(0 to 255, read as the viewer reads it) and prints a summary line.\n"
    "options:\n"
    "  --mode surface|points|boxes  the display mode to fill (default surface)\n"
    "  --epsilon E                  half-width of the points and boxes band, 0 to 255 (default 0)\n"
    "  --threads K                  fill with K threads (default 0: every core)\n"
    "  --repeat N                   run the fill N times on the same arrays, so that every fill\n"
    "                               after the first is warm\n"
    "  -o FILE.stl                  write the surface as binary STL (surface mode)\n"
    "  --suggest                    print the histogram's percentiles and the isovalue that best\n"
    "                               separates object from background (Otsu's threshold) as the\n"
    "                               line suggested_isovalue=N, instead of filling\n"
    "  -h, --help                   print this help\n";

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
        fprintf(stderr, "isosurf: Could not open file '%s' for writing: %s\n", filename, strerror(errno));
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
    int reason = ok ? 0 : errno;
    if (fclose(f) != 0 && ok) {
        ok = false;
        reason = errno;
    }
    if (!ok)
        fprintf(stderr, "isosurf: Could not write file '%s': %s\n", filename, strerror(reason));
    return ok;
}

// A base-10 whole number from lo to hi, the whole of text.
static bool whole_number(const char *text, long lo, long hi, int *out)
{
    char *end;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || errno != 0 || v < lo || v > hi)
        return false;
    *out = (int)v;
    return true;
}

// --suggest: the loaded grid's byte percentiles and Otsu's threshold, the last line for scripts.
static int PrintSuggestion()
{
    byte_histogram h = histogram_of(volume, (size_t)nx * ny * nz);
    if ((size_t)nx * ny * nz > 0) {
        byte_percentiles p = percentiles_of(h);
        printf("percentiles (0..255): 1st %d, 50th %d, 99th %d\n", p.p1, p.p50, p.p99);
    }
    int suggested = otsu_threshold(h);
    if (suggested < 0) {
        suggested = percentiles_of(h).p50;  // the one value there is (0 for no voxels)
        fprintf(stderr, "isosurf: WARNING: the voxels hold a single value: no isovalue separates them\n");
    }
    printf("suggested_isovalue=%d\n", suggested);
    return 0;
}

static double MillisecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

int main(int argc, char **argv)
{
    static const char *mode_names[] = {"points", "boxes", "surface"};
    int mode = MODE_ISOSURFACE;
    int eps = 0;
    int threads = 0, repeat = 1;
    const char *stl = nullptr;
    bool suggest = false;
    const char *positional[2];
    int count = 0;
    for (int a = 1; a < argc; a++) {
        std::string arg = argv[a];
        bool has_value = a + 1 < argc;
        if (arg == "--help" || arg == "-h") {
            fputs(usage_text, stdout);
            return 0;
        } else if (arg == "--suggest") {
            suggest = true;
        } else if (arg == "--mode" && has_value) {
            std::string m = argv[++a];
            mode = m == "points" ? MODE_POINTS : m == "boxes" ? MODE_BOXES : m == "surface" ? MODE_ISOSURFACE : -1;
            if (mode < 0)
                return usage("--mode takes surface, points or boxes");
        } else if (arg == "--epsilon" && has_value) {
            if (!whole_number(argv[++a], 0, 255, &eps))
                return usage("--epsilon takes a whole number from 0 to 255");
        } else if (arg == "--threads" && has_value) {
            if (!whole_number(argv[++a], 0, 4096, &threads))
                return usage("--threads takes a whole number from 0 to 4096");
        } else if (arg == "--repeat" && has_value) {
            if (!whole_number(argv[++a], 1, 1000000, &repeat))
                return usage("--repeat takes a whole number from 1 to 1000000");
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
    if (suggest) {
        if (count != 1)
            return usage("--suggest takes VOLUME alone");
        read_volume_giving_reason("isosurf", positional[0]);
        return PrintSuggestion();
    }
    if (count != 2)
        return usage(nullptr);
    if (stl && mode != MODE_ISOSURFACE)
        return usage("-o writes the surface: it needs --mode surface");
    int exact;
    if (!whole_number(positional[1], 0, 255, &exact))
        fprintf(stderr, "isosurf: WARNING: the isovalue '%s' is not a number from 0 to 255: using %d, as the viewer "
                        "reads it\n",
                positional[1], isovalue_from_argument(positional[1]));

    auto load_start = std::chrono::steady_clock::now();
    read_volume_at_isovalue(positional[0], isovalue_from_argument(positional[1]), "isosurf");
    double load_ms = MillisecondsSince(load_start);
    if ((long long)nx * ny * nz == 0)
        fprintf(stderr, "isosurf: WARNING: '%s' describes no voxels (%d x %d x %d): there is nothing to fill\n",
                positional[0], nx, ny, nz);
    epsilon = (unsigned char)eps;
    fill_threads = threads;

    // The first fill grows the arrays from their initial size; the later ones reuse them.
    std::vector<double> fill_ms;
    for (int r = 0; r < repeat; r++) {
        auto start = std::chrono::steady_clock::now();
        FillArraysForDisplayMode(mode);
        fill_ms.push_back(MillisecondsSince(start));
    }
    double first_ms = fill_ms[0];
    std::vector<double> warm(fill_ms.begin() + (repeat > 1 ? 1 : 0), fill_ms.end());
    std::sort(warm.begin(), warm.end());
    size_t half = warm.size() / 2;
    double median_ms = warm.size() % 2 ? warm[half] : (warm[half - 1] + warm[half]) / 2;

    if (stl && !WriteStl(stl))
        return 1;
    // The last line, read by scripts: fill_ms is the warm fill (the first when N is 1), then
    // the first fill and the reader's wall time.
    printf("mode=%s isovalue=%d epsilon=%d vertices=%d fill_ms=%.3f first_fill_ms=%.3f load_ms=%.3f\n",
           mode_names[mode], isovalue, epsilon, num_vertices_in_array, median_ms, first_ms, load_ms);
    return 0;
}
