// Helpers shared by the tests: volume-file fixtures, stdout capture, grid set-up.
#include "test_support.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "gtest/gtest.h"
#include "volume/volume.h"

namespace {

const std::string &temp_dir()
{
    static std::string dir = [] {
        char pattern[] = "/tmp/isoview-test-XXXXXX";
        const char *d = mkdtemp(pattern);
        if (!d)
            abort();
        return std::string(d);
    }();
    return dir;
}

int saved_stdout = -1;
FILE *capture_file = nullptr;

} // namespace

std::string temp_path(const std::string &name) { return temp_dir() + "/" + name; }

std::string write_volume_file(const std::string &header_text, const std::string &data)
{
    static int counter = 0;
    std::string path = temp_path("fixture" + std::to_string(counter++) + ".vol");
    std::ofstream out(path, std::ios::binary);
    out << header_text << data;
    return path;
}

std::string volume_header(int x, int y, int z, float sx, float sy, float sz)
{
    char text[256];
    snprintf(text, sizeof text, "line 1\nline 2\nline 3\nline 4\ndimensions %d %d %d\nspacing %g %g %g\n"
                                "line 7\nline 8\nline 9\nline 10\n",
             x, y, z, sx, sy, sz);
    return text;
}

void begin_capture_stdout()
{
    fflush(stdout);
    capture_file = tmpfile();
    saved_stdout = dup(fileno(stdout));
    dup2(fileno(capture_file), fileno(stdout));
}

std::string end_capture_stdout()
{
    fflush(stdout);
    dup2(saved_stdout, fileno(stdout));
    close(saved_stdout);
    std::string text;
    rewind(capture_file);
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, capture_file)) > 0)
        text.append(buffer, n);
    fclose(capture_file);
    return text;
}

std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

void set_grid(int x, int y, int z, const std::vector<unsigned char> &bytes, float sx, float sy, float sz)
{
    free(volume);
    volume = (unsigned char *)calloc(bytes.size() + 1, 1);
    if (!bytes.empty())
        memcpy(volume, bytes.data(), bytes.size());
    nx = x, ny = y, nz = z;
    sizex = sx, sizey = sy, sizez = sz;
}

void mkdir_for_test(const std::string &path)
{
    mkdir(path.c_str(), 0777);
}

void reset_grid()
{
    free(volume);
    volume = nullptr;
    nx = ny = nz = 0;
    sizex = sizey = sizez = 0;
}

std::string grid_bytes() { return volume ? std::string((const char *)volume, (size_t)nx * ny * nz) : ""; }

void expect_grid(int x, int y, int z, float sx, float sy, float sz)
{
    EXPECT_EQ(nx, x);
    EXPECT_EQ(ny, y);
    EXPECT_EQ(nz, z);
    EXPECT_EQ(sizex, sx);
    EXPECT_EQ(sizey, sy);
    EXPECT_EQ(sizez, sz);
}

void limit_address_space_to_use_plus(size_t extra)
{
    long pages = 0;
    FILE *statm = fopen("/proc/self/statm", "r");
    if (!statm || fscanf(statm, "%ld", &pages) != 1)
        exit(3);
    fclose(statm);
    rlim_t cap = (rlim_t)pages * sysconf(_SC_PAGESIZE) + extra;
    struct rlimit limit = {cap, cap};
    setrlimit(RLIMIT_AS, &limit);
}
