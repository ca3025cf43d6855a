// isoconvert: converts a scan (NIfTI, NRRD, MetaImage, DICOM series) to a volume file and
// prints what a user needs to pick an isovalue. Exit status: 0 done, 1 the conversion
// failed (no output file is left), 2 bad usage.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "convert.h"
#include "volume.h"

namespace {

// A number argument: the whole text, finite.
bool parse_number(const char *text, double *out)
{
    char *end = nullptr;
    errno = 0;
    double v = strtod(text, &end);
    if (end == text || *end != '\0' || errno == ERANGE || !std::isfinite(v))
        return false;
    *out = v;
    return true;
}

const char usage_text[] = "usage: isoconvert INPUT OUTPUT [--range MIN MAX | --window CENTER WIDTH]\n"
                          "  INPUT: a NIfTI (.nii, .nii.gz), NRRD (.nrrd, .nhdr) or MetaImage (.mhd, .mha)\n"
                          "         file, or a directory holding a DICOM series\n"
                          "  OUTPUT: the volume file to write\n"
                          "  --range MIN MAX: map MIN..MAX to 0..255 (default: the data's minimum..maximum)\n"
                          "  --window CENTER WIDTH: map CENTER-WIDTH/2..CENTER+WIDTH/2 to 0..255\n";

int usage(const std::string &why)
{
    if (!why.empty())
        fprintf(stderr, "isoconvert: %s\n", why.c_str());
    fputs(usage_text, stderr);
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    const char *paths[2] = {nullptr, nullptr};
    int count = 0;
    std::string option;  // "--range" or "--window", once
    double a = 0, b = 0;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (arg == "--range" || arg == "--window") {
            if (!option.empty())
                return usage("give one --range or --window");
            if (i + 2 >= argc || !parse_number(argv[i + 1], &a) || !parse_number(argv[i + 2], &b))
                return usage(arg + " takes two numbers");
            option = arg;
            i += 2;
        } else if (arg.size() > 1 && arg[0] == '-') {
            return usage("unknown option " + arg);
        } else if (count < 2) {
            paths[count++] = argv[i];
        } else {
            return usage("too many arguments");
        }
    }
    if (count != 2)
        return usage("");
    if (option == "--range" && !(a < b))
        return usage("--range needs MIN below MAX");
    if (option == "--window" && !(b > 0))
        return usage("--window needs a WIDTH above 0");
    const char *input = paths[0], *output = paths[1];

    printf("Reading %s\n", input);
    fflush(stdout);  // a large scan takes a while; show what is being read first
    scan s;
    std::string error;
    if (!read_scan(input, &s, &error)) {
        fprintf(stderr, "isoconvert: %s\n", error.c_str());
        return 1;
    }
    printf("%s, %s, %d x %d x %d voxels, spacing %g %g %g\n", s.format.c_str(), scan_type_name(s.type), s.nx, s.ny,
           s.nz, s.sx, s.sy, s.sz);
    for (const std::string &note : s.notes)
        printf("%s\n", note.c_str());

    size_t n = (size_t)s.nx * s.ny * s.nz;
    std::vector<unsigned char> bytes(n);
    char how[160];
    if (s.type == SCAN_UINT8 && option.empty()) {
        memcpy(bytes.data(), s.data.data(), n);
        snprintf(how, sizeof how, "copied unchanged");
        printf("unsigned 8-bit data: copied unchanged\n");
    } else {
        double lo = a, hi = b;
        char source[96];
        if (option == "--window") {
            lo = a - b / 2;
            hi = a + b / 2;
            snprintf(source, sizeof source, "--window %g %g", a, b);
        } else if (option == "--range") {
            snprintf(source, sizeof source, "--range");
        } else if (scan_value_range(s, &lo, &hi)) {
            snprintf(source, sizeof source, "data minimum and maximum");
        } else {
            lo = hi = 0;
            snprintf(source, sizeof source, "no finite value in the data");
        }
        snprintf(how, sizeof how, "%g .. %g mapped to 0 .. 255", lo, hi);
        printf("range %g .. %g (%s) mapped to 0 .. 255, values outside clamped\n", lo, hi, source);
        if (!(hi > lo))
            printf("WARNING: the range is empty: every voxel is written as 0\n");
        size_t nans = map_to_bytes(s, lo, hi, bytes.data());
        if (nans > 0)
            printf("%zu NaN voxels written as 0\n", nans);
    }
    byte_percentiles p = percentiles_of(bytes.data(), n);
    printf("output percentiles (0..255): 1st %d, 50th %d, 99th %d\n", p.p1, p.p50, p.p99);

    std::string note = std::string(input) + " (" + s.format + ", " + scan_type_name(s.type) + ", " + how + ")";
    if (!write_volume(output, note.c_str(), bytes.data(), s.nx, s.ny, s.nz, s.sx, s.sy, s.sz, &error)) {
        fprintf(stderr, "isoconvert: %s\n", error.c_str());
        return 1;
    }
    printf("Wrote %s\n", output);
    return 0;
}
