// Writes synthetic volume files: the sample, and fields for manual runs and benchmarks.
// The field is generated and written a slab of slices at a time, so a volume of any size up
// to 4096 voxels along each axis (past the viewer's 2^31 voxels too) takes a few tens of MB.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "command_line.h"
#include "synthetic.h"
#include "volume/volume.h"

// Turns the command line into a kind of field, three dimensions, three voxel sizes and an output
// path, then streams the field to that path. Arguments are checked in full before BeginVolumeFile
// runs, so a usage error returns without starting the output. From there one volume_writer carries
// the state: BeginVolumeFile, then WriteVolumeVoxels once a slab in rising z, then
// FinishVolumeFile, with one error string shared by the first and last.
static const char usage_text[] =
    "usage: make_volume sample OUT\n"
    "       make_volume blobs|smooth|noise|head NX NY NZ SX SY SZ OUT\n"
    "  sample: blobs at 128 x 128 x 96 with voxel sizes 1, 1, 1.5 (the sample volume)\n"
    "  blobs: a few blended blobs and a torus; smooth: a field that crosses every level often;\n"
    "  noise: independent uniform bytes; head: nested shells like a scan of a head\n"
    "  NX NY NZ: voxels along each axis, 1 to 4096 each (past 2147483647 in all only isosurf\n"
    "  --stream reads the volume)\n"
    "  SX SY SZ: voxel sizes, numbers within the float range; OUT: the volume file to write\n"
    "  --: ends the options, so that OUT may begin with -\n";

static int usage(const char *why) { return UsageError("make_volume", usage_text, why); }

int main(int argc, char **argv)
{
    if (argc == 2 && IsHelpOption(argv[1])) {
        fputs(usage_text, stdout);
        return 0;
    }
    // The program name moves over the "--" before argv advances, so the argument positions and
    // counts below hold with or without it. Help is tested earlier, so "-- --help" ends as an
    // unknown option.
    if (argc > 1 && strcmp(argv[1], "--") == 0) {  // what follows is read as arguments, whatever they begin with
        argv[1] = argv[0];
        argv++;
        argc--;
    }
    std::string kind = argc > 1 ? argv[1] : "";
    int dims[3] = {128, 128, 96};
    float sizes[3] = {1.0f, 1.0f, 1.5f};
    const char *out;
    // Sample keeps the default dims and sizes above; renaming the kind makes the file's note and
    // MakeSlices see blobs.
    if (kind == "sample" && argc == 3) {
        kind = "blobs";
        out = argv[2];
    } else if (argc == 9) {
        if (kind != "blobs" && kind != "smooth" && kind != "noise" && kind != "head")
            return usage(("unknown kind of volume '" + kind + "'").c_str());
        for (int a = 0; a < 3; a++) {
            if (!ParseWholeNumber(argv[2 + a], 1, 4096, &dims[a]))
                return usage(("each dimension must be a whole number from 1 to 4096, not '" +
                              std::string(argv[2 + a]) + "'").c_str());
            if (!ParseFloatNumber(argv[5 + a], &sizes[a]))
                return usage(("each voxel size must be a number within the float range (magnitudes up to "
                              "3.40282e+38), not '" + std::string(argv[5 + a]) + "'").c_str());
        }
        out = argv[8];
    } else if (argc == 1) {
        return usage(nullptr);
    } else if (kind == "sample" || (!kind.empty() && kind[0] == '-' && kind != "-")) {
        // A lone "-" is not taken for an option and gets the argument count message instead.
        return usage(kind == "sample" ? "sample takes OUT alone" : ("unknown option " + kind).c_str());
    } else {
        return usage(("takes sample OUT, or a kind, NX NY NZ SX SY SZ and OUT: " + std::to_string(argc - 1) +
                      " arguments given").c_str());
    }
    std::string note = "make_volume " + kind;
    std::string error;
    volume_writer w;
    bool ok = BeginVolumeFile(&w, out, note.c_str(), dims[0], dims[1], dims[2], sizes[0], sizes[1], sizes[2],
                                &error);
    // Slabs of about 64 MB, at least one slice.
    const size_t slice = (size_t)dims[0] * dims[1];
    // A 4096 x 4096 slice is 16777216 bytes, giving slabs of 4 slices; at 128 x 128 the quotient
    // is 4096, cut to the 96 slices there are.
    const int slab = (int)std::max<size_t>(1, std::min<size_t>(dims[2], ((size_t)64 << 20) / slice));
    std::vector<unsigned char> buffer(ok ? slice * slab : 0);
    for (int z = 0; ok && z < dims[2]; z += slab) {
        // The last slab may be short: 10 slices in slabs of 4 go out as 4, 4 and 2.
        int count = std::min(slab, dims[2] - z);
        MakeSlices(kind, dims[0], dims[1], dims[2], z, count, 1, buffer.data());
        WriteVolumeVoxels(&w, buffer.data(), slice * count);
    }
    // When BeginVolumeFile failed, the short circuit skips FinishVolumeFile, so the error printed
    // is the first one's.
    if (!ok || !FinishVolumeFile(&w, &error)) {
        fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    printf("wrote %s: %s, %d x %d x %d voxels, sizes %g, %g, %g\n", out, kind.c_str(), dims[0], dims[1], dims[2],
           sizes[0], sizes[1], sizes[2]);
    return 0;
}
