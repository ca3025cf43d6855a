// Helpers shared by the tests: volume-file fixtures, stdout capture, grid set-up.
#include "test_support.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "surface/arrays.h"
#include "gtest/gtest.h"
#include "surface/marching_tetrahedra.h"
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

namespace {

void add_vertex(Mesh &m, vec3 p, vec3 n)
{
    m.v.insert(m.v.end(), {p.x, p.y, p.z});
    m.n.insert(m.n.end(), {n.x, n.y, n.z});
}

void reference_voxels(Mesh &m, bool boxes)
{
    // Corner bits 1 maxx, 2 maxy, 4 maxz; each face with its outward normal.
    static const int corners[24] = {0, 2, 3, 1, 4, 5, 7, 6, 0, 1, 5, 4, 2, 6, 7, 3, 0, 4, 6, 2, 1, 3, 7, 5};
    static const vec3 face_normals[6] = {{0, 0, -1}, {0, 0, 1}, {0, -1, 0}, {0, 1, 0}, {-1, 0, 0}, {1, 0, 0}};
    int idx = 0;
    for (int k = 0; k < nz; k++)
        for (int j = 0; j < ny; j++)
            for (int i = 0; i < nx; i++, idx++) {
                if (abs((int)volume[idx] - (int)isovalue) > (int)epsilon)
                    continue;
                if (!boxes) {
                    add_vertex(m, v3_create((float)((i + 0.5) * sizex), (float)((j + 0.5) * sizey),
                                            (float)((k + 0.5) * sizez)),
                               v3_create(0, 0, 0));
                    continue;
                }
                const float xs[2] = {i * sizex, (i + 1) * sizex};
                const float ys[2] = {j * sizey, (j + 1) * sizey};
                const float zs[2] = {k * sizez, (k + 1) * sizez};
                for (int c = 0; c < 24; c++) {
                    int b = corners[c];
                    add_vertex(m, v3_create(xs[b & 1], ys[(b >> 1) & 1], zs[b >> 2]), face_normals[c / 4]);
                }
            }
}

void reference_isosurface(Mesh &m)
{
    triangle tri[12];
    for (int x = 0; x < nx - 1; x++)
        for (int y = 0; y < ny - 1; y++)
            for (int z = 0; z < nz - 1; z++) {
                int count = generate_cell_triangles(tri, get_cell(x, y, z), isovalue);
                m.triangles += count;
                for (int t = 0; t < count; t++) {
                    const vec3 *p = tri[t].p;
                    vec3 cross = v3_crossprod(v3_subtract(p[1], p[0]), v3_subtract(p[2], p[0]));
                    float len2 = cross.x * cross.x + cross.y * cross.y + cross.z * cross.z;
                    vec3 normal = len2 > 0 && std::isfinite(len2) ? v3_normalize(cross) : v3_create(0, 0, 0);
                    for (int k = 0; k < 3; k++)
                        add_vertex(m, p[k], normal);
                }
            }
}

std::string show_vertex(const float *v)
{
    return "(" + std::to_string(v[0]) + ", " + std::to_string(v[1]) + ", " + std::to_string(v[2]) + ")";
}

} // namespace

Mesh reference_fill(int mode)
{
    Mesh m;
    if (mode == MODE_ISOSURFACE)
        reference_isosurface(m);
    else
        reference_voxels(m, mode == MODE_BOXES);
    return m;
}

long long append_to_arrays(const Mesh &m)
{
    for (long long v = 0; v < m.vertices(); v++)
        AddVertexToArray(v3_create(m.v[3 * v], m.v[3 * v + 1], m.v[3 * v + 2]),
                         v3_create(m.n[3 * v], m.n[3 * v + 1], m.n[3 * v + 2]));
    return m.vertices();
}

Mesh copy_and_scribble_arrays()
{
    Mesh m;
    m.v.assign(vertices, vertices + 3 * (size_t)num_vertices_in_array);
    m.n.assign(normals, normals + 3 * (size_t)num_vertices_in_array);
    if (num_vertices_in_array > 0) {
        memset(vertices, 0xa5, 12 * (size_t)num_vertices_in_array);
        memset(normals, 0x5a, 12 * (size_t)num_vertices_in_array);
    }
    return m;
}

testing::AssertionResult arrays_equal(const Mesh &m)
{
    if (num_vertices_in_array != m.vertices())
        return testing::AssertionFailure() << num_vertices_in_array << " vertices, expected " << m.vertices();
    return arrays_equal(m, m.vertices());
}

testing::AssertionResult arrays_equal(const Mesh &m, long long count)
{
    if (count > m.vertices() || count > num_vertices_in_array)
        return testing::AssertionFailure() << "comparing " << count << " vertices of " << num_vertices_in_array
                                           << ", expected " << m.vertices();
    const size_t bytes = 3 * sizeof(float) * (size_t)count;
    if (count <= 0 || (memcmp(vertices, m.v.data(), bytes) == 0 && memcmp(normals, m.n.data(), bytes) == 0))
        return testing::AssertionSuccess();
    long long v = 0;
    while (memcmp(&vertices[3 * v], &m.v[3 * v], 12) == 0 && memcmp(&normals[3 * v], &m.n[3 * v], 12) == 0)
        v++;
    return testing::AssertionFailure() << "vertex " << v << " (triangle " << v / 3 << "): "
                                       << show_vertex(&vertices[3 * v]) << " normal " << show_vertex(&normals[3 * v])
                                       << ", expected " << show_vertex(&m.v[3 * v]) << " normal "
                                       << show_vertex(&m.n[3 * v]);
}
