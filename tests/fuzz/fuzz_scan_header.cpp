// libFuzzer target for the converter's header checks, the ones made before ITK reads a
// scan: each input is written to scan.mha in a directory of its own (a NRRD is known by its
// magic whatever its name), beside a short data file data.raw, and checked. A refusal must
// give its reason; nothing may read outside its memory or take long.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "scan_header.h"

namespace {

std::string dir, path;

// The folder goes with the process that made it, which libFuzzer ends with exit().
void RemoveFolder()
{
    unlink(path.c_str());
    unlink((dir + "/data.raw").c_str());
    rmdir(dir.c_str());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    char pattern[] = "/dev/shm/fuzz-scan-header-XXXXXX";  // memory, not disk: a file is written each run
    if (!mkdtemp(pattern))
        abort();
    dir = pattern;
    path = dir + "/scan.mha";
    atexit(RemoveFolder);
    FILE *raw = fopen((dir + "/data.raw").c_str(), "wb");
    if (!raw || fwrite("0123456789abcdef", 1, 16, raw) != 16 || fclose(raw) != 0)
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f || fwrite(data, 1, size, f) != size || fclose(f) != 0)
        abort();
    std::string why;
    if (!CheckScanHeader(path.c_str(), &why) && why.empty()) {
        fprintf(stderr, "fuzz_scan_header: a refusal without its reason\n");
        abort();
    }
    return 0;
}
