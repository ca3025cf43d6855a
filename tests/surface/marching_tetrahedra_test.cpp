// Marching tetrahedra over one cell: the case table, vertex orders and midpoints.
#include "surface/marching_tetrahedra.h"

#include <cstring>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "test_support.h"

namespace {

// The six tetrahedra of a cell as corner numbers, in the order the triangles come out.
const int tetrahedra[6][4] = {{0, 1, 3, 7}, {0, 2, 6, 7}, {0, 1, 5, 7}, {0, 2, 3, 7}, {0, 4, 5, 7}, {0, 4, 6, 7}};

// For each case index (bit n set when the tetrahedron's vertex n is at or below the
// isovalue): its triangles as edges "ab" between tetrahedron vertices a and b, three a triangle.
const char *const case_edges[16] = {
    "",                   // 0
    "01 02 03",           // 1
    "10 13 12",           // 2
    "03 02 13 13 02 12",  // 3
    "20 21 23",           // 4
    "01 23 03 01 12 23",  // 5
    "01 23 13 01 02 23",  // 6
    "30 32 31",           // 7
    "30 32 31",           // 8
    "01 23 13 01 02 23",  // 9
    "01 23 03 01 12 23",  // 10
    "20 21 23",           // 11
    "03 02 13 13 02 12",  // 12
    "10 13 12",           // 13
    "01 02 03",           // 14
    "",                   // 15
};

// A cell at voxel (i, j, k) with corner c at or below the isovalue when bit c of `below` is set.
cell make_cell(int i, int j, int k, unsigned below, unsigned char low, unsigned char high)
{
    cell c;
    memset(&c, 0, sizeof c);
    for (int n = 0; n < 8; n++) {
        c.p[n] = v3_create((float)(i + (n & 1)), (float)(j + ((n >> 1) & 1)), (float)(k + ((n >> 2) & 1)));
        c.value[n] = (below >> n) & 1 ? low : high;
    }
    return c;
}

// Midpoint of corners a and b of c in world units.
vec3 world_midpoint(const cell &c, int a, int b)
{
    return v3_create((c.p[a].x + c.p[b].x) / 2 * sizex, (c.p[a].y + c.p[b].y) / 2 * sizey,
                     (c.p[a].z + c.p[b].z) / 2 * sizez);
}

// The triangles the case table gives for cell c, written out corner by corner.
std::vector<vec3> expected_corners(const cell &c, unsigned char iso)
{
    std::vector<vec3> corners;
    for (const int *t : tetrahedra) {
        int index = 0;
        for (int n = 0; n < 4; n++)
            if (c.value[t[n]] <= iso)
                index |= 1 << n;
        for (const char *e = case_edges[index]; *e; e += e[2] ? 3 : 2)
            corners.push_back(world_midpoint(c, t[e[0] - '0'], t[e[1] - '0']));
    }
    return corners;
}

std::string show(vec3 v)
{
    return "(" + std::to_string(v.x) + ", " + std::to_string(v.y) + ", " + std::to_string(v.z) + ")";
}

bool same(vec3 a, vec3 b) { return a.x == b.x && a.y == b.y && a.z == b.z; }

class MarchingTetrahedra : public testing::Test {
protected:
    void SetUp() override { sizex = sizey = sizez = 1; }
};

} // namespace

TEST_F(MarchingTetrahedra, EveryCornerPatternFollowsTheCaseTable)
{
    // Sizes unequal and an offset cell, so that world units and index units differ.
    sizex = 2, sizey = 3, sizez = 0.5f;
    struct Level { const char *why; unsigned char low, high, iso; };
    const Level levels[] = {
        {"below the isovalue", 50, 200, 100},
        {"equal to the isovalue counts as below", 100, 101, 100},
        {"isovalue 0, values 0 and 1", 0, 1, 0},
        {"isovalue 254, values 254 and 255", 254, 255, 254},
    };
    for (const Level &l : levels) {
        SCOPED_TRACE(l.why);
        for (unsigned below = 0; below < 256; below++) {
            SCOPED_TRACE("corners at or below: bit mask " + std::to_string(below));
            cell c = make_cell(3, 1, 2, below, l.low, l.high);
            triangle tri[12];
            int n = generate_cell_triangles(tri, c, l.iso);
            std::vector<vec3> want = expected_corners(c, l.iso);
            ASSERT_EQ(3 * n, (int)want.size());
            for (int t = 0; t < n; t++)
                for (int k = 0; k < 3; k++)
                    EXPECT_TRUE(same(tri[t].p[k], want[3 * t + k]))
                        << "triangle " << t << " corner " << k << ": " << show(tri[t].p[k]) << " instead of "
                        << show(want[3 * t + k]);
        }
    }
}

// The rule derived without the case table: a tetrahedron's surface parts its corners at or
// below the isovalue from those above, so it cuts exactly the edges with one end on each
// side: three when one corner is apart (one triangle), four when two and two are (a
// quadrilateral, two triangles), none otherwise. Every vertex is the midpoint of a cut edge,
// every cut edge gets one, and a quadrilateral's two triangles share one of its diagonals and
// face the same way. All 256 corner patterns give every tetrahedron each of its 16 cases.
TEST_F(MarchingTetrahedra, EveryTetrahedronCutsExactlyItsCrossedEdgesInEachCase)
{
    sizex = 2, sizey = 3, sizez = 0.5f;
    const unsigned char iso = 100;
    for (unsigned below = 0; below < 256; below++) {
        SCOPED_TRACE("corners at or below: bit mask " + std::to_string(below));
        cell c = make_cell(3, 1, 2, below, iso, iso + 1);  // equal to the isovalue counts as below
        triangle tri[12];
        const int n = generate_cell_triangles(tri, c, iso);
        int first = 0;  // the current tetrahedron's first triangle
        for (int t = 0; t < 6; t++) {
            SCOPED_TRACE("tetrahedron " + std::to_string(t));
            const int *v = tetrahedra[t];
            struct edge { int a, b; bool crossed; int uses; };
            std::vector<edge> edges;  // the six edges, as tetrahedron vertices a < b
            int crossed = 0;
            for (int a = 0; a < 4; a++)
                for (int b = a + 1; b < 4; b++) {
                    bool cut = ((below >> v[a]) & 1) != ((below >> v[b]) & 1);
                    edges.push_back({a, b, cut, 0});
                    crossed += cut;
                }
            const int want = crossed == 3 ? 1 : crossed == 4 ? 2 : 0;
            ASSERT_LE(first + want, n);
            for (int k = first; k < first + want; k++) {
                int used[3];
                for (int corner = 0; corner < 3; corner++) {
                    // A tetrahedron's six edge midpoints are six distinct points.
                    int found = -1;
                    for (int e = 0; e < 6; e++)
                        if (same(tri[k].p[corner], world_midpoint(c, v[edges[e].a], v[edges[e].b])))
                            found = e;
                    ASSERT_GE(found, 0) << "triangle " << k << " corner " << corner << " " << show(tri[k].p[corner])
                                        << " is no edge midpoint of this tetrahedron";
                    EXPECT_TRUE(edges[found].crossed) << "a vertex on edge " << edges[found].a << edges[found].b
                                                      << ", which has both ends on one side";
                    edges[found].uses++;
                    used[corner] = found;
                }
                EXPECT_TRUE(used[0] != used[1] && used[1] != used[2] && used[0] != used[2]) << "a degenerate triangle";
            }
            std::vector<int> twice;
            for (int e = 0; e < 6; e++) {
                if (!edges[e].crossed)
                    continue;
                EXPECT_GE(edges[e].uses, 1) << "cut edge " << edges[e].a << edges[e].b << " has no vertex";
                if (edges[e].uses == 2)
                    twice.push_back(e);
            }
            if (want == 1) {
                EXPECT_TRUE(twice.empty());
            }
            if (want == 2) {
                ASSERT_EQ(twice.size(), 2u) << "two triangles of a quadrilateral share exactly two vertices";
                const edge &d0 = edges[twice[0]], &d1 = edges[twice[1]];
                EXPECT_TRUE(d0.a != d1.a && d0.a != d1.b && d0.b != d1.a && d0.b != d1.b)
                    << "the shared vertices are a side of the quadrilateral, not a diagonal";
                auto face = [](const triangle &r) {
                    return v3_crossprod(v3_subtract(r.p[1], r.p[0]), v3_subtract(r.p[2], r.p[0]));
                };
                vec3 f0 = face(tri[first]), f1 = face(tri[first + 1]);
                EXPECT_GT(f0.x * f1.x + f0.y * f1.y + f0.z * f1.z, 0) << "the two triangles face opposite ways";
            }
            first += want;
        }
        EXPECT_EQ(first, n);
    }
}

TEST_F(MarchingTetrahedra, CornerZeroAloneGivesOneTriangleAroundItPerTetrahedron)
{
    sizex = 2;  // world units: x doubled, so the midpoint of edge 0-1 is (1, 0, 0)
    const float want[6][3][3] = {
        {{1, 0, 0}, {1, 0.5f, 0}, {1, 0.5f, 0.5f}},    // 0 1 3 7
        {{0, 0.5f, 0}, {0, 0.5f, 0.5f}, {1, 0.5f, 0.5f}},  // 0 2 6 7
        {{1, 0, 0}, {1, 0, 0.5f}, {1, 0.5f, 0.5f}},    // 0 1 5 7
        {{0, 0.5f, 0}, {1, 0.5f, 0}, {1, 0.5f, 0.5f}},  // 0 2 3 7
        {{0, 0, 0.5f}, {1, 0, 0.5f}, {1, 0.5f, 0.5f}},  // 0 4 5 7
        {{0, 0, 0.5f}, {0, 0.5f, 0.5f}, {1, 0.5f, 0.5f}},  // 0 4 6 7
    };
    set_grid(2, 2, 2, {100, 200, 200, 200, 200, 200, 200, 200}, 2, 1, 1);
    triangle tri[12];
    ASSERT_EQ(generate_cell_triangles(tri, get_cell(0, 0, 0), 100), 6);
    for (int t = 0; t < 6; t++)
        for (int k = 0; k < 3; k++)
            EXPECT_TRUE(same(tri[t].p[k], v3_create(want[t][k][0], want[t][k][1], want[t][k][2])))
                << "triangle " << t << " corner " << k << ": " << show(tri[t].p[k]);
}

TEST_F(MarchingTetrahedra, CornerSevenAloneGivesEdgesThreeZeroThreeTwoThreeOne)
{
    triangle tri[12];
    ASSERT_EQ(generate_cell_triangles(tri, make_cell(0, 0, 0, 1u << 7, 0, 255), 0), 6);
    // Tetrahedron 0 1 3 7: edges 7-0, 7-3, 7-1.
    EXPECT_TRUE(same(tri[0].p[0], v3_create(0.5f, 0.5f, 0.5f)));
    EXPECT_TRUE(same(tri[0].p[1], v3_create(1, 1, 0.5f)));
    EXPECT_TRUE(same(tri[0].p[2], v3_create(1, 0.5f, 0.5f)));
    // Tetrahedron 0 4 6 7: edges 7-0, 7-6, 7-4.
    EXPECT_TRUE(same(tri[5].p[0], v3_create(0.5f, 0.5f, 0.5f)));
    EXPECT_TRUE(same(tri[5].p[1], v3_create(0.5f, 1, 1)));
    EXPECT_TRUE(same(tri[5].p[2], v3_create(0.5f, 0.5f, 1)));
}

TEST_F(MarchingTetrahedra, TriangleCountsAtTheLevels)
{
    struct Case { const char *why; unsigned char v[8]; unsigned char iso; int expected; };
    const Case cases[] = {
        {"all corners above", {200, 200, 200, 200, 200, 200, 200, 200}, 100, 0},
        {"all corners below", {1, 2, 3, 4, 5, 6, 7, 8}, 100, 0},
        {"all corners equal to the isovalue", {100, 100, 100, 100, 100, 100, 100, 100}, 100, 0},
        {"corner 0 equal to the isovalue counts as below", {100, 200, 200, 200, 200, 200, 200, 200}, 100, 6},
        {"isovalue one less: no corner below", {100, 200, 200, 200, 200, 200, 200, 200}, 99, 0},
        {"isovalue 255: every value is at or below", {0, 255, 7, 200, 255, 1, 128, 254}, 255, 0},
        {"isovalue 0 with corner 0 at 0", {0, 1, 1, 1, 1, 1, 1, 1}, 0, 6},
        {"corner 7 alone above", {9, 9, 9, 9, 9, 9, 9, 10}, 9, 6},
        {"corners 0,1,2,4 below fill all 12", {0, 0, 0, 200, 0, 200, 200, 200}, 100, 12},
        {"corners 3,5,6,7 below fill all 12", {200, 200, 200, 0, 200, 0, 0, 0}, 100, 12},
        {"the x = 0 face below: a plane through every tetrahedron", {0, 200, 0, 200, 0, 200, 0, 200}, 100, 8},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        set_grid(2, 2, 2, std::vector<unsigned char>(c.v, c.v + 8));
        triangle tri[12];
        EXPECT_EQ(generate_cell_triangles(tri, get_cell(0, 0, 0), c.iso), c.expected);
    }
}

TEST_F(MarchingTetrahedra, TwelveTrianglesFillTheBufferExactlyAndComplementsMatch)
{
    // Heap buffer of exactly 12, so that the sanitizer build catches a write past it.
    std::vector<triangle> a(12), b(12);
    ASSERT_EQ(generate_cell_triangles(a.data(), make_cell(0, 0, 0, 0x17, 0, 200), 100), 12);
    ASSERT_EQ(generate_cell_triangles(b.data(), make_cell(0, 0, 0, 0xE8, 0, 200), 100), 12);
    // Case k and 15 - k give the same triangles in the same order.
    for (int t = 0; t < 12; t++)
        for (int k = 0; k < 3; k++)
            EXPECT_TRUE(same(a[t].p[k], b[t].p[k])) << "triangle " << t << " corner " << k;
}

TEST_F(MarchingTetrahedra, LeavesTheRestOfTheBufferAndTheNormalsAlone)
{
    triangle tri[12];
    memset(tri, 0x5a, sizeof tri);
    triangle untouched;
    memset(&untouched, 0x5a, sizeof untouched);
    ASSERT_EQ(generate_cell_triangles(tri, make_cell(0, 0, 0, 1, 0, 200), 100), 6);
    for (int t = 0; t < 12; t++) {
        SCOPED_TRACE(t);
        EXPECT_EQ(memcmp(tri[t].n, untouched.n, sizeof untouched.n), 0);
        if (t >= 6) {
            EXPECT_EQ(memcmp(&tri[t], &untouched, sizeof untouched), 0);
        }
    }
}

TEST_F(MarchingTetrahedra, MirrorImageTetrahedraFaceOppositeWays)
{
    // Corner 0 alone below: the same case in every tetrahedron, yet the triangles of the
    // tetrahedra 0137, 0267 and 0457 face away from corner 0 and those of 0157, 0237 and
    // 0467 face towards it.
    triangle tri[12];
    ASSERT_EQ(generate_cell_triangles(tri, make_cell(0, 0, 0, 1, 0, 200), 100), 6);
    const bool away[6] = {true, true, false, false, true, false};
    for (int t = 0; t < 6; t++) {
        SCOPED_TRACE(t);
        const vec3 *p = tri[t].p;
        vec3 normal = v3_crossprod(v3_subtract(p[1], p[0]), v3_subtract(p[2], p[0]));
        vec3 centre = v3_multiply(v3_add(v3_add(p[0], p[1]), p[2]), 1.0f / 3);  // corner 0 is the origin
        float facing = normal.x * centre.x + normal.y * centre.y + normal.z * centre.z;
        EXPECT_EQ(facing > 0, away[t]) << facing;
        EXPECT_NE(facing, 0);
    }
}
