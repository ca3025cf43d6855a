// Geometry arrays: vertex and normal storage that grows in place, and the three fills.
#include "arrays.h"

#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "marching_tetrahedra.h"
#include "volume.h"

unsigned char isovalue = 128;
unsigned char epsilon = 0;

float *vertices = nullptr;
float *normals = nullptr;
int num_vertices_in_array = 0;
int vertex_budget = 0;

namespace {

const int initial_capacity = 5000004;     // room for 5,000,000, rounded up to a multiple of 12
const int largest_budget = 715827876;     // 3 floats a vertex must stay indexable by an int
int capacity = 0;                         // vertices the storage holds now
long long dropped_vertices = 0;           // refused by AddVertexToArray since ClearArrays

int round_down_12(long long n) { return (int)(n / 12 * 12); }

// Grows both arrays to hold at least `needed` vertices, doubling, up to vertex_budget. The
// storage is anonymous memory resized with mremap, so growing copies no data and pages
// that are never written cost nothing. Returns false when it cannot grow.
bool GrowArrays(long long needed)
{
    if (vertex_budget == 0)
        SetVertexBudget();
    if (needed > vertex_budget)
        return false;
    long long want = capacity == 0 ? initial_capacity : 2LL * capacity;
    if (want < needed)
        want = needed;
    if (want > vertex_budget)
        want = vertex_budget;
    int new_capacity = (int)((want + 11) / 12 * 12);
    size_t old_bytes = (size_t)capacity * 3 * sizeof(float);
    size_t new_bytes = (size_t)new_capacity * 3 * sizeof(float);
    float **arrays[2] = {&vertices, &normals};
    for (float **a : arrays) {
        void *p = *a ? mremap(*a, old_bytes, new_bytes, MREMAP_MAYMOVE)
                     : mmap(nullptr, new_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) {
            if (a == &normals) {  // undo the vertices' step: both arrays keep one size
                if (capacity == 0) {
                    munmap(vertices, new_bytes);
                    vertices = nullptr;
                } else if (mremap(vertices, new_bytes, old_bytes, 0) == MAP_FAILED) {
                    abort();  // shrinking in place cannot fail
                }
            }
            return false;
        }
        *a = (float *)p;
    }
    capacity = new_capacity;
    return true;
}

inline bool Selected(unsigned char value)
{
    return abs((int)value - (int)isovalue) <= (int)epsilon;
}

} // namespace

unsigned char isovalue_from_argument(const char *text)
{
    const char *s = text;
    while (*s == ' ' || (*s >= '\t' && *s <= '\r'))
        s++;
    bool negative = *s == '-';
    if (*s == '-' || *s == '+')
        s++;
    long long v = 0;
    for (; *s >= '0' && *s <= '9'; s++)
        if (v <= INT_MAX)
            v = v * 10 + (*s - '0');
    if (negative)
        v = -v;
    int n = v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : (int)v;
    return (unsigned char)(n & 0xff);
}

void SetVertexBudget()
{
    long long budget;
    const char *env = getenv("ISOVIEW_VERTEX_BUDGET");
    if (env && *env)
        budget = atoll(env);
    else
        budget = (long long)sysconf(_SC_PHYS_PAGES) * sysconf(_SC_PAGESIZE) / 4 / (6 * sizeof(float));
    if (budget < 12)
        budget = 12;
    if (budget > largest_budget)
        budget = largest_budget;
    vertex_budget = round_down_12(budget);
}

void ClearArrays()
{
    num_vertices_in_array = 0;
    dropped_vertices = 0;
}

void AddVertexToArray(vec3 v, vec3 n)
{
    if (num_vertices_in_array == capacity && !GrowArrays((long long)num_vertices_in_array + 1)) {
        dropped_vertices++;
        return;
    }
    float *pv = vertices + 3 * (size_t)num_vertices_in_array;
    float *pn = normals + 3 * (size_t)num_vertices_in_array;
    pv[0] = v.x, pv[1] = v.y, pv[2] = v.z;
    pn[0] = n.x, pn[1] = n.y, pn[2] = n.z;
    num_vertices_in_array++;
}

void FillArrayWithPoints()
{
    const vec3 no_normal = v3_create(0, 0, 0);
    int idx = 0;
    for (int k = 0; k < nz; k++)
        for (int j = 0; j < ny; j++)
            for (int i = 0; i < nx; i++, idx++)
                if (Selected(volume[idx]))
                    AddVertexToArray(v3_create((float)((i + 0.5) * sizex), (float)((j + 0.5) * sizey),
                                               (float)((k + 0.5) * sizez)),
                                     no_normal);
}

void FillArrayWithCubes()
{
    // Each face's corners run counter-clockwise seen from outside, with its outward normal.
    const vec3 zlow = v3_create(0, 0, -1), zhigh = v3_create(0, 0, 1);
    const vec3 ylow = v3_create(0, -1, 0), yhigh = v3_create(0, 1, 0);
    const vec3 xlow = v3_create(-1, 0, 0), xhigh = v3_create(1, 0, 0);
    int idx = 0;
    for (int k = 0; k < nz; k++)
        for (int j = 0; j < ny; j++)
            for (int i = 0; i < nx; i++, idx++) {
                if (!Selected(volume[idx]))
                    continue;
                float minx = i * sizex, maxx = (i + 1) * sizex;
                float miny = j * sizey, maxy = (j + 1) * sizey;
                float minz = k * sizez, maxz = (k + 1) * sizez;
                AddVertexToArray(v3_create(minx, miny, minz), zlow);
                AddVertexToArray(v3_create(minx, maxy, minz), zlow);
                AddVertexToArray(v3_create(maxx, maxy, minz), zlow);
                AddVertexToArray(v3_create(maxx, miny, minz), zlow);
                AddVertexToArray(v3_create(minx, miny, maxz), zhigh);
                AddVertexToArray(v3_create(maxx, miny, maxz), zhigh);
                AddVertexToArray(v3_create(maxx, maxy, maxz), zhigh);
                AddVertexToArray(v3_create(minx, maxy, maxz), zhigh);
                AddVertexToArray(v3_create(minx, miny, minz), ylow);
                AddVertexToArray(v3_create(maxx, miny, minz), ylow);
                AddVertexToArray(v3_create(maxx, miny, maxz), ylow);
                AddVertexToArray(v3_create(minx, miny, maxz), ylow);
                AddVertexToArray(v3_create(minx, maxy, minz), yhigh);
                AddVertexToArray(v3_create(minx, maxy, maxz), yhigh);
                AddVertexToArray(v3_create(maxx, maxy, maxz), yhigh);
                AddVertexToArray(v3_create(maxx, maxy, minz), yhigh);
                AddVertexToArray(v3_create(minx, miny, minz), xlow);
                AddVertexToArray(v3_create(minx, miny, maxz), xlow);
                AddVertexToArray(v3_create(minx, maxy, maxz), xlow);
                AddVertexToArray(v3_create(minx, maxy, minz), xlow);
                AddVertexToArray(v3_create(maxx, miny, minz), xhigh);
                AddVertexToArray(v3_create(maxx, maxy, minz), xhigh);
                AddVertexToArray(v3_create(maxx, maxy, maxz), xhigh);
                AddVertexToArray(v3_create(maxx, miny, maxz), xhigh);
            }
}

void FillArrayWithIsosurface()
{
    triangle tri[12];
    long long tri_count = 0;
    for (int x = 0; x < nx - 1; x++)
        for (int y = 0; y < ny - 1; y++)
            for (int z = 0; z < nz - 1; z++) {
                cell c = get_cell(x, y, z);
                int n = generate_cell_triangles(tri, c, isovalue);
                tri_count += n;
                for (int t = 0; t < n; t++) {
                    const vec3 *p = tri[t].p;
                    vec3 cross = v3_crossprod(v3_subtract(p[1], p[0]), v3_subtract(p[2], p[0]));
                    // A zero-area triangle (a voxel size of 0, say) has no direction: give it
                    // the zero normal rather than the NaN that normalizing would produce.
                    float len2 = cross.x * cross.x + cross.y * cross.y + cross.z * cross.z;
                    vec3 normal = len2 > 0 && std::isfinite(len2) ? v3_normalize(cross) : v3_create(0, 0, 0);
                    AddVertexToArray(p[0], normal);
                    AddVertexToArray(p[1], normal);
                    AddVertexToArray(p[2], normal);
                }
            }
    printf("generated %lld triangles\n", tri_count);
}

void FillArraysForDisplayMode(int mode)
{
    printf("Filling vertex/normal arrays... ");
    fflush(stdout);  // the fill can take seconds; show the message first
    ClearArrays();
    if (mode == MODE_POINTS)
        FillArrayWithPoints();
    else if (mode == MODE_BOXES)
        FillArrayWithCubes();
    else if (mode == MODE_ISOSURFACE)
        FillArrayWithIsosurface();
    printf("done, %d array vertices used (1 per point, 4 per quad, 3 per triangle)\n", num_vertices_in_array);
    if (dropped_vertices > 0)
        printf("WARNING: vertex arrays full: kept %d vertices, dropped the other %lld (budget %d vertices, "
               "%lld MB)\n",
               num_vertices_in_array, dropped_vertices, vertex_budget,
               (long long)vertex_budget * 6 * (long long)sizeof(float) >> 20);
}
