// Streaming extraction: its measures against the in-memory export's, and surfaces split into
// parts (the limit lowered so that small volumes need several).
#include "export/surface_stream.h"

#include <unistd.h>

#include <cmath>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "export/surface_export.h"
#include "gtest/gtest.h"
#include "synthetic.h"
#include "test_support.h"
#include "volume/volume.h"

// ---- measures ----

namespace {

// An n^3 grid: 200 inside a ball of radius r about the centre, 0 outside; past the grid's
// faces when r > n / 2, so that the surface is open there unless capped.
std::vector<unsigned char> Ball(int n, double r)
{
    std::vector<unsigned char> v((size_t)n * n * n);
    for (int z = 0; z < n; z++)
        for (int y = 0; y < n; y++)
            for (int x = 0; x < n; x++) {
                const double dx = x - (n - 1) / 2.0 + 0.3, dy = y - (n - 1) / 2.0 - 0.2, dz = z - (n - 1) / 2.0 + 0.1;
                v[((size_t)z * n + y) * n + x] = dx * dx + dy * dy + dz * dz < r * r ? 200 : 0;
            }
    return v;
}

} // namespace

// The stream adds its measures up sub-slab by sub-slab and rank by rank; they must be the
// in-memory export's of the one welded mesh: the same counts and box, the same area and
// (where the surface is closed) volume up to the order of the sums.
TEST(StreamSurface, MeasuresAgreeWithTheInMemoryExport)
{
    struct Case {
        const char *why;
        int n[3];
        std::vector<unsigned char> voxels;
        float size[3];
        unsigned char iso;
    };
    const Case cases[] = {
        {"blobs inside the grid", {40, 36, 30}, MakeBlobs(40, 36, 30), {1, 0.75f, 1.5f}, 100},
        {"a scan's nested shells", {37, 29, 23}, MakeHead(37, 29, 23, 2), {1, 1.2f, 0.8f}, 100},
        {"a field crossing every face, mirrored along x", {24, 20, 26}, MakeSmooth(24, 20, 26), {-1, 1, 0.5f}, 128},
        {"a ball past the grid's faces", {20, 20, 20}, Ball(20, 12), {1, 1, 1}, 100},
        {"no voxel above the isovalue: no surface", {6, 5, 9}, std::vector<unsigned char>(6 * 5 * 9, 40), {1, 1, 1},
         100},
    };
    const double origin[3] = {10, -3.5, 0.25};
    for (const Case &c : cases) {
        const std::string path = temp_path("measures.vol");
        std::string error;
        ASSERT_TRUE(WriteVolume(path.c_str(), "measures", c.voxels.data(), c.n[0], c.n[1], c.n[2], c.size[0],
                                c.size[1], c.size[2], &error))
            << error;
        for (bool cap : {false, true})
            for (bool shifted : {false, true}) {
                export_request r;
                r.grid = {c.voxels.data(), c.n[0], c.n[1], c.n[2], 1, c.n[0], (long long)c.n[0] * c.n[1], c.iso,
                          cap ? (unsigned)CAP_ALL : 0u};
                std::copy_n(c.size, 3, r.size);
                if (shifted)
                    std::copy_n(origin, 3, r.origin);
                export_result whole;
                ASSERT_TRUE(ExportSurface(r, &whole, &error)) << error;
                const mesh_measures &e = whole.measures;
                for (long long slices : {2, 3, 7, 0}) {
                    SCOPED_TRACE(std::string(c.why) + (cap ? ", capped" : "") + (shifted ? ", shifted" : "") +
                                 ", slabs of " + std::to_string(slices) + " slices");
                    stream_options o;
                    o.volume = path.c_str();
                    o.isovalue = c.iso;
                    o.cap = cap;
                    std::copy_n(r.origin, 3, o.origin);
                    o.memory = 256 << 20;
                    o.slab_slices = slices;
                    o.progress = false;
                    stream_result streamed;
                    bool ok = false;
                    capture_stdout([&] { ok = StreamSurface(o, stream_ranks(), &streamed, &error); });
                    ASSERT_TRUE(ok) << error;
                    const mesh_measures &m = streamed.measures;
                    EXPECT_EQ(m.vertices, e.vertices);
                    EXPECT_EQ(m.triangles, e.triangles);
                    for (int a = 0; a < 3; a++) {
                        EXPECT_EQ(m.lo[a], e.lo[a]) << "axis " << a;
                        EXPECT_EQ(m.hi[a], e.hi[a]) << "axis " << a;
                    }
                    EXPECT_NEAR(m.area, e.area, 1e-9 * std::max(1.0, e.area));
                    if (e.boundary_edges == 0) {  // an open surface's volume depends on where it is taken from
                        EXPECT_NEAR(m.volume, e.volume, 1e-9 * std::max(1.0, std::fabs(e.volume)));
                    }
                }
            }
    }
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
    o.placement = vertex_placement{true, false};  // the reader below takes 12-byte vertices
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
    // A folder where the second part goes: refused after the first part is in place.
    const std::string dir = temp_path("blocked");
    mkdir_for_test(dir);
    mkdir_for_test(dir + "/out.part2.ply");
    stream_result result;
    EXPECT_FALSE(Stream(path, dir + "/out.ply", 3000, 2, &result, &error));
    EXPECT_EQ(error, "Could not open file '" + dir + "/out.part2.ply' for writing: it is a directory, which is "
                     "never replaced");
    EXPECT_TRUE(result.files.empty());
    std::ifstream first(dir + "/out.part1.ply"), manifest(dir + "/out.parts");
    EXPECT_FALSE(first.good());
    EXPECT_FALSE(manifest.good());
}

namespace {

// Two ranks in one process, a thread each: every gather and broadcast a meeting of both, the
// files written by each with its own pwrite, as ranks on one machine do.
struct two_ranks_meeting {
    std::mutex lock;
    std::condition_variable turn;
    int arrived = 0;
    long long round = 0;
    std::vector<char> slots[2];
} meeting;
thread_local int this_rank = 0;

void WaitForBoth()
{
    std::unique_lock<std::mutex> hold(meeting.lock);
    const long long round = meeting.round;
    if (++meeting.arrived == 2) {
        meeting.arrived = 0;
        meeting.round++;
        meeting.turn.notify_all();
    } else {
        meeting.turn.wait(hold, [&] { return meeting.round != round; });
    }
}

void GatherBoth(const void *mine, size_t bytes, void *all)
{
    meeting.slots[this_rank].assign((const char *)mine, (const char *)mine + bytes);
    WaitForBoth();
    for (int k = 0; k < 2; k++)
        memcpy((char *)all + k * bytes, meeting.slots[k].data(), bytes);
    WaitForBoth();  // both have read the slots before either writes them again
}

void BroadcastFirst(void *data, size_t bytes)
{
    if (this_rank == 0)
        meeting.slots[0].assign((const char *)data, (const char *)data + bytes);
    WaitForBoth();
    if (this_rank != 0)
        memcpy(data, meeting.slots[0].data(), bytes);
    WaitForBoth();
}

std::string ReadWhole(const std::string &name)
{
    std::ifstream f(name, std::ios::binary);
    std::stringstream text;
    text << f.rdbuf();
    return text.str();
}

} // namespace

// Parts laid out across ranks: each rank counts and writes its own slabs, which fall in
// several parts, some of them shared by both; the files, the manifest and the measures are
// those of one process with the same slabs, byte for byte.
TEST(StreamSurface, PartsAcrossRanksAreOneProcesssByteForByte)
{
    std::vector<unsigned char> blobs = MakeBlobs(40, 36, 30);
    const std::string path = temp_path("ranks-blobs.vol");
    std::string error;
    ASSERT_TRUE(WriteVolume(path.c_str(), "blobs", blobs.data(), 40, 36, 30, 1, 0.75f, 1.5f, &error)) << error;
    mkdir_for_test(temp_path("one"));
    mkdir_for_test(temp_path("two"));
    stream_result one;
    ASSERT_TRUE(Stream(path, temp_path("one/out.ply"), 3000, 2, &one, &error)) << error;
    ASSERT_GT(one.parts, 3);

    stream_result two[2];
    std::string errors[2];
    bool ok[2] = {false, false};
    const std::string out = temp_path("two/out.ply");
    auto rank = [&](int k) {
        this_rank = k;
        stream_options o;
        o.volume = path.c_str();
        o.output = out.c_str();
        o.isovalue = 100;
        o.memory = 256 << 20;
        o.slab_slices = 2;
        o.progress = false;
        o.part_limit = 3000;
        o.placement = vertex_placement{true, false};
        stream_ranks r;
        r.rank = k, r.count = 2;
        r.all_gather = GatherBoth;
        r.broadcast = BroadcastFirst;
        ok[k] = StreamSurface(o, r, &two[k], &errors[k]);
    };
    capture_stdout([&] {
        std::thread second(rank, 1);
        rank(0);
        second.join();
    });
    ASSERT_TRUE(ok[0]) << errors[0];
    ASSERT_TRUE(ok[1]) << errors[1];
    for (int k = 0; k < 2; k++) {
        SCOPED_TRACE(k);
        EXPECT_EQ(two[k].parts, one.parts);
        EXPECT_EQ(two[k].measures.vertices, one.measures.vertices);
        EXPECT_EQ(two[k].measures.triangles, one.measures.triangles);
        EXPECT_EQ(two[k].measures.area, one.measures.area);
        EXPECT_EQ(two[k].files.size(), one.files.size());
    }
    ASSERT_EQ(two[0].files.size(), one.files.size());
    for (size_t f = 0; f < one.files.size(); f++) {
        SCOPED_TRACE(one.files[f]);
        const std::string a = ReadWhole(one.files[f]), b = ReadWhole(two[0].files[f]);
        EXPECT_FALSE(a.empty());
        EXPECT_TRUE(a == b);
    }
}

// The output is opened before the count pass: one that cannot be made costs no read.
TEST(StreamSurface, AnOutputThatCannotBeMadeFailsCleanly)
{
    std::vector<unsigned char> blobs = MakeBlobs(12, 10, 8);
    const std::string path = temp_path("unmade-blobs.vol");
    std::string error;
    ASSERT_TRUE(WriteVolume(path.c_str(), "blobs", blobs.data(), 12, 10, 8, 1, 1, 1, &error)) << error;
    stream_result result;
    EXPECT_FALSE(Stream(path, temp_path("no-such-dir/out.ply"), UINT32_MAX, 0, &result, &error));
    EXPECT_EQ(error, "Could not open file '" + temp_path("no-such-dir/out.ply") + "' for writing: No such file or directory");
    EXPECT_TRUE(result.files.empty());
}

namespace {

// A one-process run whose meeting points change the volume file at one of them: the fifth,
// once the volume is open and before its slabs are read (the ranks compare their options in
// the first three and agree on the open in the fourth), or the ninth, the first after the
// count pass.
std::function<void()> change_at_meeting;
int meetings = 0, changing_meeting = 5;

void GatherAndChange(const void *mine, size_t bytes, void *all)
{
    if (++meetings == changing_meeting)
        change_at_meeting();
    memcpy(all, mine, bytes);
}

} // namespace

// A volume that changes while it is streamed is named as such, and no output is left.
TEST(StreamSurface, AVolumeThatChangesWhileItIsStreamedIsNamed)
{
    std::vector<unsigned char> blobs = MakeBlobs(12, 10, 8);
    const std::string path = temp_path("changing-blobs.vol");
    struct Case {
        const char *why;
        std::function<void()> change;
        std::string error;
        int meeting;
    };
    const Case cases[] = {
        {"cut short", [&] { ASSERT_EQ(truncate(path.c_str(), 400), 0); },
         "'" + path + "': the file changed while it was read: it ends before slice ", 5},
        {"grown", [&] { std::ofstream(path, std::ios::app) << "more"; },
         "'" + path + "' changed while it was read: its surface would mix two versions of it", 5},
        {"replaced", [&] {
             std::string error;
             ASSERT_TRUE(WriteVolume(temp_path("other.vol").c_str(), "x", blobs.data(), 12, 10, 8, 1, 1, 1, &error));
             ASSERT_EQ(rename(temp_path("other.vol").c_str(), path.c_str()), 0);
         },
         "'" + path + "' was replaced or removed while it was read: its surface would mix two versions of it", 5},
        // Within the file system's clock tick the file's times may not show it: the walk
        // finds its surface unlike its count.
        {"rewritten in place between the count and the walk", [&] {
             FILE *f = fopen(path.c_str(), "r+b");
             ASSERT_NE(f, nullptr);
             ASSERT_EQ(fseek(f, -(long)blobs.size(), SEEK_END), 0);
             const std::vector<unsigned char> zeros(blobs.size(), 0);
             ASSERT_EQ(fwrite(zeros.data(), 1, zeros.size(), f), zeros.size());
             ASSERT_EQ(fclose(f), 0);
         },
         "'" + path + "': the surface between slices 0 and 2 differs from its count in the first pass", 9},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        std::string error;
        ASSERT_TRUE(WriteVolume(path.c_str(), "blobs", blobs.data(), 12, 10, 8, 1, 1, 1, &error)) << error;
        const std::string dir = temp_path(std::string("changing-") + c.why);
        mkdir_for_test(dir);
        stream_options o;
        o.volume = path.c_str();
        const std::string out = dir + "/out.ply";
        o.output = out.c_str();
        o.isovalue = 100;
        o.memory = 256 << 20;
        o.slab_slices = 3;
        o.progress = false;
        stream_ranks ranks;
        ranks.all_gather = GatherAndChange;
        meetings = 0;
        changing_meeting = c.meeting;
        change_at_meeting = c.change;
        stream_result result;
        capture_stdout([&] { EXPECT_FALSE(StreamSurface(o, ranks, &result, &error)); });
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
        EXPECT_EQ(result.failed_rank, 0);
        std::ifstream left(out);
        EXPECT_FALSE(left.good());
    }
}
