// Writes synthetic volume files: the sample, and fields for manual runs and benchmarks.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "synthetic.h"
#include "volume.h"

static int usage()
{
    fprintf(stderr,
            "usage: make_volume sample OUT\n"
            "       make_volume blobs|smooth|noise|head NX NY NZ SX SY SZ OUT\n"
            "The sample is blobs at 128 x 128 x 96 with voxel sizes 1, 1, 1.5.\n");
    return 2;
}

int main(int argc, char **argv)
{
    std::string kind = argc > 1 ? argv[1] : "";
    int dims[3] = {128, 128, 96};
    float sizes[3] = {1.0f, 1.0f, 1.5f};
    const char *out;
    if (kind == "sample" && argc == 3) {
        kind = "blobs";
        out = argv[2];
    } else if (argc == 9) {
        for (int a = 0; a < 3; a++) {
            dims[a] = atoi(argv[2 + a]);
            sizes[a] = strtof(argv[5 + a], nullptr);
            if (dims[a] < 1 || dims[a] > 4096)
                return usage();
        }
        out = argv[8];
    } else {
        return usage();
    }
    std::vector<unsigned char> data;
    if (kind == "blobs")
        data = make_blobs(dims[0], dims[1], dims[2]);
    else if (kind == "smooth")
        data = make_smooth(dims[0], dims[1], dims[2]);
    else if (kind == "noise")
        data = make_noise(dims[0], dims[1], dims[2], 1);
    else if (kind == "head")
        data = make_head(dims[0], dims[1], dims[2], 1);
    else
        return usage();
    if ((long long)dims[0] * dims[1] * dims[2] > 2147483647LL)
        return usage();
    std::string note = "make_volume " + kind;
    std::string error;
    if (!write_volume(out, note.c_str(), data.data(), dims[0], dims[1], dims[2], sizes[0], sizes[1], sizes[2],
                      &error)) {
        fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    printf("wrote %s: %s, %d x %d x %d voxels, sizes %g, %g, %g\n", out, kind.c_str(), dims[0], dims[1], dims[2],
           sizes[0], sizes[1], sizes[2]);
    return 0;
}
