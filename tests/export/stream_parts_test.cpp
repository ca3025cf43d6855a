// The stream's parts: the layout of sub-slabs into parts under a limit, and the parts' names.
#include "export/stream_parts.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace {

// Bottom and top count the vertices lying in slices s0 and s1, and both are already included in
// vertices. Neighbouring sub-slabs share a slice, so one's top and the next one's bottom count the
// same vertices.
subslab_counts Subslab(long long s0, long long s1, long long vertices, long long bottom, long long top,
                       long long triangles)
{
    subslab_counts c;
    c.s0 = s0, c.s1 = s1;
    c.vertices = vertices, c.bottom = bottom, c.top = top, c.triangles = triangles;
    return c;
}

} // namespace

// Vertices and triangles are held to the limit separately, not by their sum: 49 vertices and 90
// triangles fit a limit of 95. A third sub-slab with 30 more triangles would make 120, so it opens
// part 1, where its bases and skip return to 0 and all its 20 vertices count.
TEST(LayOutParts, SubslabsIntoPartsUnderTheLimit)
{
    struct Case {
        const char *why;
        std::vector<subslab_counts> subslabs;
        uint64_t limit;
        // Expected: each sub-slab's part, skip, vertex and triangle bases; each part's totals.
        std::vector<subslab_place> places;
        std::vector<part_totals> parts;
    };
    // A place reads part, vertex base, triangle base, skip. In the third case the second sub-slab
    // follows 30 vertices and 50 triangles and skips its 6 bottom vertices, so the part totals 30
    // + 25 - 6 = 49 vertices and 90 triangles, over slices 0 to 9.
    const Case cases[] = {
        {"no sub-slabs: no parts", {}, 100, {}, {}},
        {"one sub-slab: one part of it", {Subslab(0, 4, 30, 0, 0, 50)}, 100, {{0, 0, 0, 0}}, {{30, 50, 0, 4}}},
        {"a sub-slab that continues a part writes no bottom vertices: the previous ones are its",
         {Subslab(0, 4, 30, 0, 6, 50), Subslab(4, 9, 25, 6, 0, 40)},
         100,
         {{0, 0, 0, 0}, {0, 30, 50, 6}},
         {{49, 90, 0, 9}}},
        {"past the limit a new part starts, holding the shared slice's vertices itself",
         {Subslab(0, 4, 30, 0, 6, 50), Subslab(4, 9, 25, 6, 7, 40), Subslab(9, 12, 20, 7, 0, 30)},
         95,
         {{0, 0, 0, 0}, {0, 30, 50, 6}, {1, 0, 0, 0}},
         {{49, 90, 0, 9}, {20, 30, 9, 12}}},
        {"exactly at the limit still fits",
         {Subslab(0, 2, 10, 0, 2, 10), Subslab(2, 3, 12, 2, 0, 10)},
         20,
         {{0, 0, 0, 0}, {0, 10, 10, 2}},
         {{20, 20, 0, 3}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<subslab_place> places;
        std::vector<part_totals> parts;
        std::string error;
        ASSERT_TRUE(LayOutParts(c.subslabs, c.limit, places, parts, &error)) << error;
        // The sizes must match before the loop, as it indexes the expected places by the same i.
        ASSERT_EQ(places.size(), c.places.size());
        for (size_t i = 0; i < places.size(); i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(places[i].part, c.places[i].part);
            EXPECT_EQ(places[i].vertex_base, c.places[i].vertex_base);
            EXPECT_EQ(places[i].triangle_base, c.places[i].triangle_base);
            EXPECT_EQ(places[i].skip, c.places[i].skip);
        }
        ASSERT_EQ(parts.size(), c.parts.size());
        for (size_t k = 0; k < parts.size(); k++) {
            SCOPED_TRACE(k);
            EXPECT_EQ(parts[k].vertices, c.parts[k].vertices);
            EXPECT_EQ(parts[k].triangles, c.parts[k].triangles);
            EXPECT_EQ(parts[k].s0, c.parts[k].s0);
            EXPECT_EQ(parts[k].s1, c.parts[k].s1);
        }
    }
}

// Each table is laid out under a limit of 100, so 101 is the smallest count refused. In the second
// case the first sub-slab fits; the message names the slices of the one that fails.
TEST(LayOutParts, RefusesWhatNoPartCanHold)
{
    struct Case {
        const char *why;
        std::vector<subslab_counts> subslabs;
        const char *error;
    };
    const Case cases[] = {
        {"more vertices than a part may hold", {Subslab(0, 4, 101, 0, 0, 50)},
         "the surface between slices 0 and 4 alone has more vertices or triangles than one file can index"},
        {"more triangles than a part may hold", {Subslab(0, 4, 30, 0, 3, 50), Subslab(4, 6, 30, 3, 0, 101)},
         "the surface between slices 4 and 6 alone has more vertices or triangles than one file can index"},
        {"sub-slabs that do not share a slice", {Subslab(0, 4, 30, 0, 0, 50), Subslab(5, 6, 30, 0, 0, 50)},
         "the sub-slabs of the surface do not meet at slice 5: a fault in this program"},
        {"a seam whose two sides hold different vertices", {Subslab(0, 4, 30, 0, 6, 50), Subslab(4, 6, 30, 5, 0, 50)},
         "the two sides of the seam at slice 4 hold different vertices: the volume read differently there (rewritten "
         "while it was read, or the ranks given different files of one size)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<subslab_place> places;
        std::vector<part_totals> parts;
        std::string error;
        EXPECT_FALSE(LayOutParts(c.subslabs, 100, places, parts, &error));
        EXPECT_EQ(error, c.error);
    }
}

// The number goes before the extension, with as many digits as the count of parts has: part 3 of
// 12 becomes 03, part 7 of 100 becomes 007. Without an extension it ends the name.
TEST(NamePart, NumberedBesideTheOutputAndPaddedToTheCount)
{
    EXPECT_EQ(NamePart("out.ply", 1, 1), "out.part1.ply");
    EXPECT_EQ(NamePart("out.ply", 3, 12), "out.part03.ply");
    EXPECT_EQ(NamePart("a/b.c.stl", 10, 10), "a/b.c.part10.stl");
    EXPECT_EQ(NamePart("dir.v/out", 7, 100), "dir.v/out.part007");  // a dot in the folder is no extension
}
