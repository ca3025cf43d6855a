// The stream's output size told before the walk: exact triangles when every layer is
// sampled, near the real file when a few are, and the line that tells it.
#include "export/output_estimate.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include "export/surface_stream.h"
#include "gtest/gtest.h"
#include "synthetic.h"
#include "test_support.h"

namespace {

struct opened {
    volume_file v;
    ~opened() { CloseVolumeFile(&v); }
};

long long FileBytes(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (long long)st.st_size : -1;
}

} // namespace

// A scan-like head of nested shells across 30 slices, streamed to PLY (with and without
// normals) and STL: sampling every layer counts the triangles the stream writes, and the bytes
// come within a tenth of the file written (the vertices are taken as half the triangles); ten
// layers of the 29 within a quarter.
TEST(EstimateStreamOutput, CountsTheSampledLayersAndScalesThem)
{
    const int w = 40, h = 36, d = 30;
    std::vector<unsigned char> head = MakeHead(w, h, d, 2);
    const std::string path =
        write_volume_file(volume_header(w, h, d), std::string(head.begin(), head.end()));
    struct Case {
        const char *why;
        mesh_format format;
        bool normals;
        const char *output;
    };
    const Case cases[] = {
        {"PLY with normals", FORMAT_PLY, true, "estimate.ply"},
        {"PLY, positions only", FORMAT_PLY, false, "estimate-plain.ply"},
        {"STL", FORMAT_STL, false, "estimate.stl"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        const std::string output = temp_path(c.output);
        stream_options o;
        o.volume = path.c_str();
        o.output = output.c_str();
        o.format = c.format;
        o.isovalue = 100;
        o.memory = 256 << 20;
        o.progress = false;
        o.placement.normals = c.normals;
        stream_result r;
        std::string error;
        bool ok = false;
        capture_stdout([&] { ok = StreamSurface(o, stream_ranks(), &r, &error); });
        ASSERT_TRUE(ok) << error;
        const long long real = FileBytes(output);

        opened f;
        capture_stdout([&] { ASSERT_TRUE(OpenVolumeFile(path.c_str(), &f.v, &error)) << error; });
        output_estimate every, few;
        ASSERT_TRUE(EstimateStreamOutput(f.v, o, 1000, 1LL << 30, &every, &error)) << error;
        EXPECT_EQ(every.layers, d - 1);
        EXPECT_EQ(every.triangles, r.measures.triangles);
        EXPECT_NEAR((double)every.bytes, (double)real, 0.1 * real);
        ASSERT_TRUE(EstimateStreamOutput(f.v, o, 10, 1LL << 30, &few, &error)) << error;
        EXPECT_EQ(few.layers, 10);
        EXPECT_NEAR((double)few.triangles, (double)r.measures.triangles, 0.25 * r.measures.triangles);
        // The voxel bound: two slices a layer, at least one layer.
        ASSERT_TRUE(EstimateStreamOutput(f.v, o, 1000, 5 * w * h, &few, &error)) << error;
        EXPECT_EQ(few.layers, 2);
        ASSERT_TRUE(EstimateStreamOutput(f.v, o, 1000, 1, &few, &error)) << error;
        EXPECT_EQ(few.layers, 1);
    }
}

// One slice has no layer of cells: nothing to sample, nothing expected.
TEST(EstimateStreamOutput, OneSliceExpectsNothing)
{
    const std::string path = write_volume_file(volume_header(3, 2, 1), std::string(6, (char)200));
    opened f;
    std::string error;
    capture_stdout([&] { ASSERT_TRUE(OpenVolumeFile(path.c_str(), &f.v, &error)) << error; });
    stream_options o;
    output_estimate e;
    ASSERT_TRUE(EstimateStreamOutput(f.v, o, 16, 1 << 26, &e, &error));
    EXPECT_EQ(e.layers, 0);
    EXPECT_EQ(e.bytes, 0);
}

TEST(FormatEstimateLine, SizeFileTrianglesAndSample)
{
    output_estimate e;
    e.layers = 16, e.triangles = 1657000000, e.bytes = 31540000000;
    EXPECT_EQ(FormatEstimateLine(e, 2047, "/data/head.ply"),
              "expected output: about 31.5 GB in /data/head.ply (about 1657000000 triangles, estimated from 16 of "
              "the 2047 layers of cells)");
    EXPECT_EQ(StreamOutputBytes(FORMAT_STL, false, 5, 10), 84 + 500);
    EXPECT_EQ(StreamOutputBytes(FORMAT_PLY, false, 5, 10), 300 + 60 + 130);
    EXPECT_EQ(StreamOutputBytes(FORMAT_PLY, true, 5, 10), 300 + 120 + 130);
}
