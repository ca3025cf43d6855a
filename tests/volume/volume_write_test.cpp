// The volume writer: round trips through the reader, clean failures, and a file written a
// few slices at a time.
#include "volume/volume.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "test_support.h"
#include "volume/volume_fixture.h"

// Writes small grids with WriteVolume and with the begin, voxels, finish calls, then compares the
// files byte for byte or through the ReadVolume fixture, and checks the error text of refused
// writes. The helper here lists a directory without "." and "..", which lets the tests see what a
// write leaves beside its target. A directory that cannot be opened gives the same empty list as
// an empty one.
static std::vector<std::string> directory_entries(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (!d)
        return names;
    while (dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, ".."))
            names.push_back(e->d_name);
    closedir(d);
    return names;
}

TEST_F(ReadVolume, WriteVolumeRoundTrips)
{
    struct Case {
        const char *why;
        const char *note;
        int w, h, d;
        float sx, sy, sz;
        std::vector<unsigned char> voxels;
    };
    // 8 x 4 x 8 is 256 voxels, so the grid holds each byte value exactly once, from 255 down to 0.
    std::vector<unsigned char> all(256);
    for (int v = 0; v < 256; v++)
        all[v] = (unsigned char)(255 - v);
    // A Case keeps only the c_str() pointer, so this string has to outlive the cases array.
    static const std::string long_note(1000, 'n');
    // The voxels begin with whitespace: a reader that skips blanks after the header would swallow
    // some of them and shift the rest.
    std::vector<unsigned char> spaces = {'\n', ' ', '\n', '\r', '\t', ' ', 0, 255};
    const Case cases[] = {
        {"every byte value, unequal sizes", "synthetic", 8, 4, 8, 1, 1, 1.5f, all},
        {"whitespace bytes first, a note with newlines", "two\nlines\r\n", 2, 2, 2, 0.1f, 1.0f / 3, 1e-7f, spaces},
        {"an empty grid", "", 0, 0, 0, 2, 2, 2, {}},
        {"a note longer than a header line may be", long_note.c_str(), 2, 1, 1, 1, 1, 1, {7, 9}},
    };
    std::string dir = temp_path("roundtrip");
    mkdir_for_test(dir);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        // Every case writes to the same path, so from the second case on the write also has to
        // replace an existing file.
        std::string path = dir + "/out.vol";
        std::string error;
        ASSERT_TRUE(WriteVolume(path.c_str(), c.note, c.voxels.data(), c.w, c.h, c.d, c.sx, c.sy, c.sz, &error))
            << error;
        EXPECT_EQ(directory_entries(dir), std::vector<std::string>{"out.vol"});  // no temporary left
        reset_grid();
        std::string out = capture_stdout([&] { read_volume(path.c_str()); });
        EXPECT_EQ(split_lines(out).size(), 3u) << out;
        expect_grid(c.w, c.h, c.d, c.sx, c.sy, c.sz);
        EXPECT_EQ(grid_bytes(), std::string(c.voxels.begin(), c.voxels.end()));
    }
}

TEST_F(ReadVolume, WriteVolumeFailsCleanly)
{
    // Eight bytes cover only the 2 x 2 x 2 calls; the calls with other sizes must be refused
    // before the voxels are read.
    unsigned char voxels[8] = {};
    std::string error;
    std::string in_missing_dir = temp_path("no-such-dir/out.vol");
    EXPECT_FALSE(WriteVolume(in_missing_dir.c_str(), "", voxels, 2, 2, 2, 1, 1, 1, &error));
    EXPECT_EQ(error,
              "write_volume(): Could not open file '" + in_missing_dir + "' for writing: No such file or directory");

    std::string dir = temp_path("write-fails");
    mkdir_for_test(dir);
    std::string path = dir + "/out.vol";
    EXPECT_FALSE(WriteVolume(path.c_str(), "", voxels, -1, 2, 2, 1, 1, 1, &error));
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix
    // and leaves the rest of the message free.
    EXPECT_EQ(error.rfind("write_volume(): '" + path + "'", 0), 0u) << error;
    // 65536 x 65536 is 2^32, which would wrap to 0 in 32-bit arithmetic and pass for an empty
    // grid.
    EXPECT_FALSE(WriteVolume(path.c_str(), "", voxels, 65536, 65536, 1, 1, 1, 1, &error));
    EXPECT_TRUE(directory_entries(dir).empty());

    // A directory in the way: refused before anything is written, and left as it was.
    mkdir_for_test(path);
    EXPECT_FALSE(WriteVolume(path.c_str(), "", voxels, 2, 2, 2, 1, 1, 1, &error));
    EXPECT_EQ(error, "write_volume(): Could not open file '" + path + "' for writing: it is a directory, which is "
                     "never replaced");
    EXPECT_EQ(directory_entries(dir), std::vector<std::string>{"out.vol"});
}

TEST_F(ReadVolume, VolumeWrittenInPiecesIsTheWholeWrite)
{
    std::vector<unsigned char> voxels(4 * 3 * 5);
    // 7 is odd, so the 60 bytes are all different even after wrapping (i = 37 gives 259, stored as
    // 3), and a misplaced piece shows.
    for (size_t i = 0; i < voxels.size(); i++)
        voxels[i] = (unsigned char)(i * 7);
    std::string whole = temp_path("whole.vol"), pieces = temp_path("pieces.vol"), error;
    ASSERT_TRUE(WriteVolume(whole.c_str(), "note", voxels.data(), 4, 3, 5, 1, 2, 3, &error)) << error;
    volume_writer w;
    ASSERT_TRUE(BeginVolumeFile(&w, pieces.c_str(), "note", 4, 3, 5, 1, 2, 3, &error)) << error;
    // A slice is 4 x 3 = 12 voxels: the pieces are one slice, then two, then two, 12 + 24 + 24 =
    // 60 in file order.
    for (size_t at : {0, 12, 36})
        WriteVolumeVoxels(&w, &voxels[at], at == 36 ? 24 : at == 12 ? 24 : 12);
    ASSERT_TRUE(FinishVolumeFile(&w, &error)) << error;
    std::ifstream a(whole, std::ios::binary), b(pieces, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(a), {}), std::string(std::istreambuf_iterator<char>(b), {}));

    // Past the viewer's 2^31 voxels: the header is written and reads back; the voxels are a
    // short file's zeros.
    std::string huge = temp_path("huge.vol");
    ASSERT_TRUE(BeginVolumeFile(&w, huge.c_str(), "huge", 65536, 65536, 2, 1, 1, 1, &error)) << error;
    ASSERT_TRUE(FinishVolumeFile(&w, &error)) << error;
    volume_file v;
    capture_stdout([&] { ASSERT_TRUE(OpenVolumeFile(huge.c_str(), &v, &error)) << error; });
    EXPECT_EQ(v.nx, 65536);
    EXPECT_EQ(v.nz, 2);
    // No voxels were written, so both slices count as missing: 2^33 in all, with LL keeping the
    // product out of int.
    EXPECT_EQ(MissingVoxels(v, 0, 2), 65536LL * 65536 * 2);
    CloseVolumeFile(&v);
}
