// Streaming extraction: memory sizes, the slab plan, the progress line, and surfaces split
// into parts (the limit lowered so that small volumes need several).
#include "export/surface_stream.h"
#include "export/progress.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "synthetic.h"
#include "test_support.h"
#include "volume/volume.h"

TEST(ParseMemorySize, SizesWithBinarySuffixes)
{
    struct Case {
        const char *text;
        bool ok;
        long long bytes;
    };
    const Case cases[] = {
        {"1000000", true, 1000000},  {"2G", true, 2LL << 30},       {"2g", true, 2LL << 30},
        {"512M", true, 512LL << 20}, {"512MiB", true, 512LL << 20}, {"64kb", true, 64LL << 10},
        {"1.5G", true, 3LL << 29},   {"1T", true, 1LL << 40},       {".5K", true, 512},
        {"0", false, 0},             {"0.1", false, 0},             {"-1G", false, 0},
        {"G", false, 0},             {"2X", false, 0},              {"2GG", false, 0},
        {"", false, 0},              {"1e30", false, 0},            {"inf", false, 0},
        {"nan", false, 0},           {" 2G", false, 0},             {"2 G", false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        long long bytes = -1;
        EXPECT_EQ(ParseMemorySize(c.text, &bytes), c.ok);
        if (c.ok) {
            EXPECT_EQ(bytes, c.bytes);
        }
    }
}

TEST(PlanStream, SlabsFromTheMemoryBound)
{
    struct Case {
        const char *why;
        long long nx, ny, nz, memory, slab_slices;
        bool ok;
        long long slices, slabs;  // expected when ok
    };
    const long long M = 1 << 20;
    const Case cases[] = {
        {"a bound that holds the whole grid: one slab", 64, 64, 64, 256 * M, 0, true, 64, 1},
        {"half the bound past the fixed part goes to the voxels: 2048^2 slices", 2048, 2048, 2048, 2048LL * M, 0,
         true, 221, 10},
        {"slices given: adjacent slabs share one, the last shorter", 10, 10, 30, 256 * M, 8, true, 8, 5},
        {"slabs of one cell layer", 10, 10, 30, 256 * M, 2, true, 2, 29},
        {"one slice asked: two, or no cell would be walked", 10, 10, 30, 256 * M, 1, true, 2, 29},
        {"more slices asked than the grid has", 10, 10, 5, 256 * M, 100, true, 5, 1},
        {"a grid of one slice: one slab of it", 10, 10, 1, 256 * M, 0, true, 1, 1},
        {"no slices: nothing to walk", 10, 10, 0, 256 * M, 0, true, 1, 0},
        {"too small for two slices and their scratch", 4096, 4096, 3, 64 * M, 0, false, 0, 0},
        {"two slices of a grid 2^31 wide each way: refused, not overflowed", 2147483647, 2147483647, 2, 1LL << 40,
         0, false, 0, 0},
        {"slices given that do not fit the bound", 1024, 1024, 100, 96 * M, 100, false, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        stream_options o;
        o.memory = c.memory;
        o.slab_slices = c.slab_slices;
        stream_plan plan;
        std::string error;
        EXPECT_EQ(PlanStream(o, c.nx, c.ny, c.nz, 0, 1, &plan, &error), c.ok) << error;
        if (!c.ok) {
            EXPECT_EQ(error.rfind("--memory " + std::to_string(c.memory) + " bytes cannot hold ", 0), 0u) << error;
            continue;
        }
        EXPECT_EQ(plan.slices, c.slices);
        EXPECT_EQ(plan.slabs, c.slabs);
        EXPECT_GT(plan.triangle_room, 0);
        EXPECT_EQ(plan.first_slab, 0);
        EXPECT_EQ(plan.end_slab, c.slabs);
    }
}

TEST(PlanStream, RanksTakeContiguousRangesOfSlabs)
{
    stream_options o;
    o.memory = 256 << 20;
    o.slab_slices = 3;
    std::string error;
    for (int ranks : {1, 2, 3, 7, 40}) {
        SCOPED_TRACE(ranks);
        long long next = 0;
        for (int r = 0; r < ranks; r++) {
            stream_plan plan;
            ASSERT_TRUE(PlanStream(o, 8, 8, 41, r, ranks, &plan, &error)) << error;
            EXPECT_EQ(plan.slabs, 20);
            EXPECT_EQ(plan.first_slab, next);
            EXPECT_GE(plan.end_slab, plan.first_slab);
            EXPECT_LE(plan.end_slab - plan.first_slab, (20 + ranks - 1) / ranks);
            next = plan.end_slab;
        }
        EXPECT_EQ(next, 20);
    }
}

TEST(ProgressLine, FractionRateAndTimeLeft)
{
    EXPECT_EQ(ProgressLine(512, 2048, 4194304, 4), "slices 512/2048 (25.0%), 537 M voxels/s, 12 s left");
    EXPECT_EQ(ProgressLine(2048, 2048, 4194304, 16), "slices 2048/2048 (100.0%), 537 M voxels/s");
    EXPECT_EQ(ProgressLine(0, 100, 1000, 0), "slices 0/100 (0.0%), 0 M voxels/s");
    EXPECT_EQ(ProgressLine(0, 0, 1000, 1), "slices 0/0 (100.0%), 0 M voxels/s");
}

// ---- parts ----

namespace {

struct ply_file {
    std::vector<std::array<float, 3>> vertices;
    std::vector<std::array<uint32_t, 3>> faces;
};

// A binary little-endian PLY as the writers make it, read here; empty on any surprise.
ply_file ReadPly(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    ply_file p;
    size_t end = text.find("end_header\n");
    unsigned long long nv = 0, nt = 0;
    const char *v = strstr(text.c_str(), "element vertex "), *f = strstr(text.c_str(), "element face ");
    if (end == std::string::npos || !v || !f || sscanf(v, "element vertex %llu", &nv) != 1 ||
        sscanf(f, "element face %llu", &nt) != 1)
        return p;
    end += strlen("end_header\n");
    if (text.size() != end + 12 * nv + 13 * nt)
        return p;
    p.vertices.resize(nv);
    memcpy(p.vertices.data(), &text[end], 12 * nv);
    for (unsigned long long t = 0; t < nt; t++) {
        std::array<uint32_t, 3> face;
        memcpy(face.data(), &text[end + 12 * nv + 13 * t + 1], 12);
        p.faces.push_back(face);
    }
    return p;
}

using corner = std::array<float, 3>;
using position_triangle = std::array<corner, 3>;

// Each triangle as its corners' positions, rotated (keeping its winding) to start at its
// smallest corner.
std::multiset<position_triangle> Triangles(const ply_file &p)
{
    std::multiset<position_triangle> set;
    for (const auto &f : p.faces) {
        position_triangle t = {p.vertices[f[0]], p.vertices[f[1]], p.vertices[f[2]]};
        std::rotate(t.begin(), std::min_element(t.begin(), t.end()), t.end());
        set.insert(t);
    }
    return set;
}

bool Stream(const std::string &volume, const std::string &output, uint64_t part_limit, long long slab_slices,
            stream_result *result, std::string *error)
{
    stream_options o;
    o.volume = volume.c_str();
    o.output = output.c_str();
    o.isovalue = 100;
    o.memory = 256 << 20;
    o.slab_slices = slab_slices;
    o.progress = false;
    o.part_limit = part_limit;
    bool ok = false;
    capture_stdout([&] { ok = StreamSurface(o, stream_ranks(), result, error); });
    return ok;
}

} // namespace

TEST(StreamSurface, PartsPastTheLimitWeldedWithinThemselvesMeetingAtExactPositions)
{
    std::vector<unsigned char> blobs = MakeBlobs(40, 36, 30);
    const std::string path = temp_path("parts-blobs.vol");
    std::string error;
    ASSERT_TRUE(WriteVolume(path.c_str(), "blobs", blobs.data(), 40, 36, 30, 1, 0.75f, 1.5f, &error)) << error;
    stream_result whole, split;
    ASSERT_TRUE(Stream(path, temp_path("whole.ply"), UINT32_MAX, 4, &whole, &error)) << error;
    ASSERT_EQ(whole.parts, 1);
    EXPECT_EQ(whole.files, std::vector<std::string>{temp_path("whole.ply")});
    const ply_file all = ReadPly(temp_path("whole.ply"));
    ASSERT_EQ((long long)all.faces.size(), whole.measures.triangles);

    // At most 3000 vertices or triangles a part: the 13096-triangle surface needs several.
    ASSERT_TRUE(Stream(path, temp_path("split.ply"), 3000, 2, &split, &error)) << error;
    ASSERT_GT(split.parts, 3);
    ASSERT_EQ(split.files.size(), (size_t)split.parts + 1);
    EXPECT_EQ(split.manifest, temp_path("split.parts"));
    EXPECT_EQ(split.files.back(), split.manifest);
    EXPECT_EQ(split.measures.vertices, whole.measures.vertices);
    EXPECT_EQ(split.measures.triangles, whole.measures.triangles);

    std::ifstream manifest(split.manifest);
    std::string line;
    std::getline(manifest, line);
    EXPECT_EQ(line, "isosurf parts");
    std::getline(manifest, line);
    EXPECT_EQ(line, "format PLY binary little-endian");
    std::getline(manifest, line);
    EXPECT_EQ(line, "parts " + std::to_string(split.parts));
    std::multiset<position_triangle> joined;
    std::set<corner> previous_top;
    long long previous_end = -1;
    for (long long k = 0; k < split.parts; k++) {
        SCOPED_TRACE(k);
        const std::string name = temp_path("split.part" + std::to_string(k + 1) + ".ply");
        EXPECT_EQ(split.files[k], name);
        const ply_file part = ReadPly(name);
        ASSERT_FALSE(part.faces.empty());
        EXPECT_LE(part.vertices.size(), 3000u);
        EXPECT_LE(part.faces.size(), 3000u);
        // Welded within itself: every position once.
        std::set<corner> positions(part.vertices.begin(), part.vertices.end());
        EXPECT_EQ(positions.size(), part.vertices.size());
        long long s0 = -1, s1 = -1;
        unsigned long long nv = 0, nt = 0;
        std::getline(manifest, line);
        char listed[256];
        ASSERT_EQ(sscanf(line.c_str(), "%255s vertices %llu triangles %llu slices %lld %lld", listed, &nv, &nt, &s0,
                         &s1),
                  5)
            << line;
        EXPECT_EQ(temp_path(listed), name);
        EXPECT_EQ(nv, part.vertices.size());
        EXPECT_EQ(nt, part.faces.size());
        // Consecutive parts share a slice, and the vertices in it at the same positions.
        if (k > 0) {
            EXPECT_EQ(s0, previous_end);
            std::set<corner> bottom;
            for (const corner &c : positions)
                if (c[2] == (float)s0 * 1.5f)
                    bottom.insert(c);
            EXPECT_FALSE(bottom.empty());
            EXPECT_EQ(bottom, previous_top);
        }
        previous_top.clear();
        for (const corner &c : positions)
            if (c[2] == (float)s1 * 1.5f)
                previous_top.insert(c);
        previous_end = s1;
        std::multiset<position_triangle> triangles = Triangles(part);
        joined.insert(triangles.begin(), triangles.end());
    }
    EXPECT_TRUE(joined == Triangles(all));
}

TEST(StreamSurface, PartsAreAllOrNothing)
{
    std::vector<unsigned char> blobs = MakeBlobs(40, 36, 30);
    const std::string path = temp_path("blocked-blobs.vol");
    std::string error;
    ASSERT_TRUE(WriteVolume(path.c_str(), "blobs", blobs.data(), 40, 36, 30, 1, 1, 1, &error)) << error;
    // A folder where the second part goes: its rename fails after the first part is in place.
    const std::string dir = temp_path("blocked");
    mkdir_for_test(dir);
    mkdir_for_test(dir + "/out.part2.ply");
    stream_result result;
    EXPECT_FALSE(Stream(path, dir + "/out.ply", 3000, 2, &result, &error));
    EXPECT_EQ(error.rfind("Could not write file '" + dir + "/out.part2.ply': ", 0), 0u) << error;
    EXPECT_TRUE(result.files.empty());
    std::ifstream first(dir + "/out.part1.ply"), manifest(dir + "/out.parts");
    EXPECT_FALSE(first.good());
    EXPECT_FALSE(manifest.good());
}

TEST(StreamSurface, ScratchFilesBesideAnOutputThatCannotBeWrittenFailCleanly)
{
    std::vector<unsigned char> blobs = MakeBlobs(12, 10, 8);
    const std::string path = temp_path("scratch-blobs.vol");
    std::string error;
    ASSERT_TRUE(WriteVolume(path.c_str(), "blobs", blobs.data(), 12, 10, 8, 1, 1, 1, &error)) << error;
    stream_result result;
    EXPECT_FALSE(Stream(path, temp_path("no-such-dir/out.ply"), UINT32_MAX, 0, &result, &error));
    EXPECT_EQ(error.rfind("Could not make a scratch file in '" + temp_path("no-such-dir") + "': ", 0), 0u) << error;
    EXPECT_TRUE(result.files.empty());
}
