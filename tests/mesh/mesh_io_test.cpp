// Mesh files: format names, each format read back by a small reader of its layout, the
// fixed-length PLY header, and files that cannot be written.
#include "mesh/mesh_io.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>

#include "gtest/gtest.h"
#include "test_support.h"

namespace {

// Reads in binary mode, so offsets in the string are offsets on disk. A file that cannot be opened
// gives an empty string, which the callers' checks of size or content then catch.
std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Builds the value from the highest byte down, so it reads little-endian data on a host of either
// byte order: bytes 4, 0, 0, 0 give 4. The caller must make sure that at + 4 does not pass the
// end.
uint32_t u32_at(const std::string &s, size_t at)
{
    uint32_t v = 0;
    // Each byte goes through unsigned char: where char is signed, a byte of 0x80 or more would
    // otherwise widen to a negative number and set the bits above it.
    for (int b = 3; b >= 0; b--)
        v = v << 8 | (unsigned char)s[at + b];
    return v;
}

// Copies the bit pattern and does not convert the number, so tests can compare floats for exact
// equality.
float f32_at(const std::string &s, size_t at)
{
    uint32_t v = u32_at(s, at);
    float f;
    memcpy(&f, &v, 4);
    return f;
}

// A tetrahedron wound outward, with a vertex no triangle uses between them.
mesh tetrahedron()
{
    // The unused vertex is number 3, at (9, 9, 9), so the apex is number 4. A writer that dropped
    // or renumbered vertices would change the counts and indices the tests expect. The first three
    // triangles lie in the planes z = 0, y = 0 and x = 0, the last one is slanted.
    mesh m;
    m.positions = {0, 0, 0, 2, 0, 0, 0, 2, 0, 9, 9, 9, 0, 0, 2.5f};
    m.indices = {0, 2, 1, 0, 1, 4, 0, 4, 2, 1, 2, 4};
    return m;
}

TEST(MeshFormat, FromTheExtension)
{
    // Letter case does not matter, and just the last extension of the last path component counts.
    // A name that is nothing but an extension has none. In rows with known false the format is a
    // filler and is not compared.
    struct Case {
        const char *name;
        bool known;
        mesh_format format;
    } cases[] = {
        {"out.stl", true, FORMAT_STL},     {"OUT.STL", true, FORMAT_STL},       {"a/b.c/out.ply", true, FORMAT_PLY},
        {"x.Obj", true, FORMAT_OBJ},       {"scene.glb", true, FORMAT_GLB},     {"out.gltf", false, FORMAT_STL},
        {"out.ply.gz", false, FORMAT_STL}, {"out", false, FORMAT_STL},          {"dir.ply/out", false, FORMAT_STL},
        {".ply", false, FORMAT_STL},       {"dir/.stl", false, FORMAT_STL},     {"out.", false, FORMAT_STL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        mesh_format f = FORMAT_STL;
        EXPECT_EQ(FindMeshFormat(c.name, &f), c.known);
        if (c.known) {
            EXPECT_EQ(f, c.format);
        }
    }
    EXPECT_STREQ(mesh_extensions, ".stl, .ply, .obj, .glb");
}

TEST(WriteMesh, StlRecordsWithNormalsOfTheWinding)
{
    const std::string path = temp_path("tetra.stl");
    std::string error;
    const mesh m = tetrahedron();
    ASSERT_TRUE(WriteMesh(path.c_str(), FORMAT_STL, m, "solid-looking note", &error)) << error;
    const std::string s = read_file(path);
    // 80 bytes of header and 4 of count make 84; a record is 12 floats and 2 attribute bytes, 50
    // in all, so four triangles give 284 bytes.
    ASSERT_EQ(s.size(), 84u + 4 * 50);
    EXPECT_EQ(s.substr(0, 19), " solid-looking note");  // never "solid" first: text STL starts so
    EXPECT_EQ(u32_at(s, 80), 4u);
    const float normals[3][3] = {{0, 0, -1}, {0, -1, 0}, {-1, 0, 0}};
    for (int t = 0; t < 4; t++) {
        SCOPED_TRACE(t);
        // Within a record the normal is at 0, the corners at 12, 24 and 36, and the attribute
        // bytes at 48. STL has no shared vertices, so each corner is looked up through the
        // indices.
        const size_t at = 84 + 50 * (size_t)t;
        for (int k = 0; k < 3; k++)
            for (int a = 0; a < 3; a++)
                EXPECT_EQ(f32_at(s, at + 12 + 12 * k + 4 * a), m.positions[3 * m.indices[3 * t + k] + a]);
        float n[3] = {f32_at(s, at), f32_at(s, at + 4), f32_at(s, at + 8)};
        // The edges (-2, 2, 0) and (-2, 0, 2.5) have the cross product (5, 5, 4); divided by its
        // length, the root of 66, it gives these numbers. They are rounded to six places, hence
        // the tolerance below.
        const double slanted[3] = {0.615457, 0.615457, 0.492366};  // (2,0,0), (0,2,0), (0,0,2.5): along (5, 5, 4)
        for (int a = 0; a < 3; a++) {
            if (t < 3) {
                EXPECT_EQ(n[a], normals[t][a]);
            } else {
                EXPECT_NEAR(n[a], slanted[a], 1e-6);
            }
        }
        EXPECT_EQ(s[at + 48], 0);
        EXPECT_EQ(s[at + 49], 0);
    }
    // A triangle of no area gets the zero normal.
    unsigned char record[stl_triangle_bytes];
    // Three equal corners make a zero cross product, and dividing it by its length would give NaN.
    // Comparing bytes also rules out a negative zero.
    const float p[3] = {1, 2, 3};
    FormatStlTriangle(record, p, p, p);
    EXPECT_EQ(std::string((char *)record, 12), std::string(12, '\0'));
    unsigned char header[stl_header_bytes];
    // 2^32 is the first count that does not fit; cut to 32 bits it would read as 0 triangles.
    EXPECT_FALSE(FormatStlHeader(header, 1ULL << 32, "parts"));  // STL counts in 32 bits
}

TEST(WriteMesh, PlyHeaderAndBinaryRecords)
{
    const std::string path = temp_path("tetra.ply");
    std::string error;
    const mesh m = tetrahedron();
    // A line break kept in the note would end the comment line and leave "second line" as a header
    // line of its own, so a space is expected in its place.
    ASSERT_TRUE(WriteMesh(path.c_str(), FORMAT_PLY, m, "a note\nsecond line", &error)) << error;
    const std::string s = read_file(path);
    const std::string header = FormatPlyHeader(5, 4, "a note\nsecond line");
    ASSERT_EQ(s.substr(0, header.size()), header);
    // Compares the text before the padding. Two 64-bit counts can take 20 digits each; 5 and 4 use
    // 2 of those 40, which leaves 38 spaces to fill.
    EXPECT_EQ(header.substr(0, header.find("comment " + std::string(38, ' '))),
              "ply\nformat binary_little_endian 1.0\ncomment a note second line\nelement vertex 5\n"
              "property float x\nproperty float y\nproperty float z\nelement face 4\n"
              "property list uchar uint vertex_indices\n");
    EXPECT_EQ(header.substr(header.size() - 11), "end_header\n");
    // A vertex is three floats, 12 bytes; a face is a count byte and three 4-byte indices, 13
    // bytes.
    ASSERT_EQ(s.size(), header.size() + 5 * 12 + 4 * 13);
    for (int i = 0; i < 15; i++)
        EXPECT_EQ(f32_at(s, header.size() + 4 * i), m.positions[i]);
    for (int t = 0; t < 4; t++) {
        // The faces start after the 60 bytes of the five vertices.
        const size_t at = header.size() + 60 + 13 * (size_t)t;
        EXPECT_EQ(s[at], 3);
        for (int k = 0; k < 3; k++)
            EXPECT_EQ(u32_at(s, at + 1 + 4 * k), m.indices[3 * t + k]);
    }
    // The same length for any counts, so a writer can patch it in place.
    EXPECT_EQ(FormatPlyHeader(0, 0, "n").size(), FormatPlyHeader(UINT64_MAX, UINT64_MAX, "n").size());
    EXPECT_EQ(FormatPlyHeader(12345, 7, "n").size(), FormatPlyHeader(0, 0, "n").size());
}

TEST(WriteMesh, ObjTextReadsBackExactly)
{
    const std::string path = temp_path("tetra.obj");
    std::string error;
    mesh m = tetrahedron();
    // Values that lose bits if printed with too few digits: at six significant digits 123456.79
    // would come back as 123457.
    m.positions[0] = 0.1f, m.positions[1] = -1e-7f, m.positions[2] = 123456.79f;
    ASSERT_TRUE(WriteMesh(path.c_str(), FORMAT_OBJ, m, "note", &error)) << error;
    std::istringstream in(read_file(path));
    std::string line;
    // The note is taken off before the loop, which reports any line that is neither a vertex nor a
    // face.
    std::getline(in, line);
    EXPECT_EQ(line, "# note");
    mesh_array<float> positions;
    mesh_array<uint32_t> indices;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        if (kind == "v")
            for (int a = 0; a < 3; a++) {
                std::string number;
                words >> number;
                positions.push_back(strtof(number.c_str(), nullptr));
            }
        else if (kind == "f")
            for (int k = 0; k < 3; k++) {
                // OBJ counts vertices from 1, the mesh from 0.
                uint32_t v;
                words >> v;
                indices.push_back(v - 1);
            }
        else
            ADD_FAILURE() << "unexpected line '" << line << "'";
    }
    EXPECT_EQ(positions, m.positions);
    EXPECT_EQ(indices, m.indices);
}

TEST(WriteMesh, GlbContainerAndChunks)
{
    const std::string path = temp_path("tetra.glb");
    std::string error;
    ASSERT_TRUE(WriteMesh(path.c_str(), FORMAT_GLB, tetrahedron(), "isosurf", &error)) << error;
    const std::string s = read_file(path);
    // 12 bytes of file header and two chunk headers of 8 bytes each: the least a file with both
    // chunks can hold.
    ASSERT_GE(s.size(), 28u);
    EXPECT_EQ(s.substr(0, 4), "glTF");
    EXPECT_EQ(u32_at(s, 4), 2u);
    EXPECT_EQ(u32_at(s, 8), s.size());
    const uint32_t json_length = u32_at(s, 12);
    EXPECT_EQ(s.substr(16, 4), "JSON");
    const std::string json = s.substr(20, json_length);
    EXPECT_NE(json.find("\"POSITION\""), std::string::npos) << json;
    // json_length comes from the file itself, so it is checked before the second chunk's header is
    // read at 20 + json_length.
    ASSERT_GE(s.size(), 20 + json_length + 8);
    EXPECT_EQ(s.substr(24 + json_length, 4), std::string("BIN\0", 4));
    // Five positions of 12 bytes and twelve 4-byte indices: 108 bytes at least.
    EXPECT_GE(u32_at(s, 20 + json_length), 5u * 12 + 12 * 4);

    // No triangles: a scene without a mesh, still a valid container.
    ASSERT_TRUE(WriteMesh(path.c_str(), FORMAT_GLB, mesh(), "isosurf", &error)) << error;
    EXPECT_EQ(read_file(path).substr(0, 4), "glTF");
}

// Vertex normals, where a mesh has them: PLY's nx ny nz after each position, OBJ's vn
// lines and v//vn faces, glTF's NORMAL attribute in the binary chunk; STL keeps its facets.
TEST(WriteMesh, VertexNormalsInEveryFormatThatHoldsThem)
{
    mesh m = tetrahedron();
    // One unit normal for each of the five vertices, the unused one included, all different so
    // that a mix-up of order shows.
    m.normals = {-0.6f, -0.48f, -0.64f, 1, 0, 0, 0, 1, 0, 0, 0, -1, 0, 0, 1};
    std::string error;

    const std::string ply = temp_path("normals.ply");
    ASSERT_TRUE(WriteMesh(ply.c_str(), FORMAT_PLY, m, "n", &error)) << error;
    const std::string header = FormatPlyHeader(5, 4, "n", true);
    EXPECT_NE(header.find("property float z\nproperty float nx\nproperty float ny\nproperty float nz\nelement face"),
              std::string::npos);
    EXPECT_EQ(header.size(), FormatPlyHeader(UINT64_MAX, 0, "n", true).size());
    std::string s = read_file(ply);
    // Position and normal are interleaved, so a vertex takes 24 bytes, with its normal 12 bytes
    // in.
    ASSERT_EQ(s.size(), header.size() + 5 * 24 + 4 * 13);
    for (int v = 0; v < 5; v++)
        for (int a = 0; a < 3; a++) {
            EXPECT_EQ(f32_at(s, header.size() + 24 * v + 4 * a), m.positions[3 * v + a]);
            EXPECT_EQ(f32_at(s, header.size() + 24 * v + 12 + 4 * a), m.normals[3 * v + a]);
        }
    // The 1 steps over the first face's count byte.
    EXPECT_EQ(u32_at(s, header.size() + 5 * 24 + 1), m.indices[0]);

    const std::string obj = temp_path("normals.obj");
    ASSERT_TRUE(WriteMesh(obj.c_str(), FORMAT_OBJ, m, "n", &error)) << error;
    std::istringstream in(read_file(obj));
    std::string line;
    mesh_array<float> normals;
    std::vector<std::string> faces;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        if (kind == "vn")
            for (float f; words >> f;)
                normals.push_back(f);
        else if (kind == "f")
            faces.push_back(line);
    }
    EXPECT_EQ(normals, m.normals);
    ASSERT_EQ(faces.size(), 4u);
    // Triangle 0, 2, 1 counted from 1. Position and normal share a number because normals are
    // stored per vertex; the gap between the slashes is the absent texture coordinate.
    EXPECT_EQ(faces[0], "f 1//1 3//3 2//2");

    const std::string glb = temp_path("normals.glb");
    ASSERT_TRUE(WriteMesh(glb.c_str(), FORMAT_GLB, m, "n", &error)) << error;
    s = read_file(glb);
    const uint32_t json_length = u32_at(s, 12);
    EXPECT_NE(s.substr(20, json_length).find("\"NORMAL\""), std::string::npos);
    // 60 bytes of positions, 48 of indices and 60 of normals: 168 exactly.
    EXPECT_EQ(u32_at(s, 20 + json_length), 5u * 12 + 12 * 4 + 5 * 12);

    // STL: the same bytes as without vertex normals.
    const std::string with = temp_path("normals.stl"), without = temp_path("plain.stl");
    ASSERT_TRUE(WriteMesh(with.c_str(), FORMAT_STL, m, "n", &error)) << error;
    ASSERT_TRUE(WriteMesh(without.c_str(), FORMAT_STL, tetrahedron(), "n", &error)) << error;
    EXPECT_EQ(read_file(with), read_file(without));
}

TEST(WriteMesh, ReplacesAFileWholeAndLeavesNothingElse)
{
    const std::string dir = fresh_dir("replace");
    const std::string path = dir + "/out.stl";
    // Far longer than the 284 bytes to come, so old bytes left behind the new ones would show in
    // the size.
    std::ofstream(path) << std::string(100000, 'x');
    std::string error;
    ASSERT_TRUE(WriteMesh(path.c_str(), FORMAT_STL, tetrahedron(), "", &error)) << error;
    EXPECT_EQ(read_file(path).size(), 84u + 4 * 50);
    EXPECT_EQ(listing(dir), std::vector<std::string>{"out.stl"});
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // umask can be read only by setting it, so it is set to 0 and put back at once. The file must
    // get the permissions of a plainly created one, not the narrower ones of a private temporary
    // file.
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST(WriteMesh, FailuresNameTheFileAndTheReason)
{
    const std::string dir = fresh_dir("failures");
    mkdir_for_test(dir + "/taken.ply");
    struct Case {
        const char *why;
        std::string path;
        std::string message;
    } cases[] = {
        {"a folder that does not exist", dir + "/none/out.ply",
         "Could not open file '" + dir + "/none/out.ply' for writing: No such file or directory"},
        {"a folder where the file should go", dir + "/taken.ply",
         "Could not open file '" + dir + "/taken.ply' for writing: it is a directory, which is never replaced"},
    };
    // Both cases share one folder, and the listing after each shows that a failed write left no
    // partial file there.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        std::string error;
        EXPECT_FALSE(WriteMesh(c.path.c_str(), FORMAT_PLY, tetrahedron(), "", &error));
        EXPECT_EQ(error, c.message);
        EXPECT_EQ(listing(dir), std::vector<std::string>{"taken.ply"});
    }
}

// A full disk, as a file-size limit: the write fails part way, the reason is the system's,
// and the file that was there before is untouched.
TEST(WriteMeshDeathTest, AWriteThatFailsPartWayLeavesTheOldFile)
{
    const std::string dir = fresh_dir("full");
    const std::string path = dir + "/big.ply";
    std::ofstream(path) << "before";
    // Runs in the child process of EXPECT_EXIT, so the limit and the ignored signal do not reach
    // the other tests.
    auto write_past_the_limit = [&] {
        // By default this signal ends the process at the limit; ignored, the write fails with an
        // error that WriteMesh can report.
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit = {4096, 4096};
        setrlimit(RLIMIT_FSIZE, &limit);
        mesh m = tetrahedron();
        // 6000 floats are 24000 bytes, well past the limit of 4096. The indices stay valid because
        // the array only grows.
        m.positions.resize(3 * 2000, 1.0f);  // 24 KB of vertices
        std::string error;
        bool ok = WriteMesh(path.c_str(), FORMAT_PLY, m, "", &error);
        // EXPECT_EXIT matches its pattern against the child's stderr, so the message is printed
        // there; a write that succeeds exits with 0 and fails the test.
        fprintf(stderr, "%s\n", error.c_str());
        exit(ok ? 0 : 1);
    };
    EXPECT_EXIT(write_past_the_limit(),
        testing::ExitedWithCode(1), "Could not write file '.*/big.ply': File too large");
    // Checked in the parent after the child has ended: the old content is whole, and no temporary
    // file is left beside it.
    EXPECT_EQ(read_file(path), "before");
    EXPECT_EQ(listing(dir), std::vector<std::string>{"big.ply"});
}

} // namespace
