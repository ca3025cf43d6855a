// Slab reads: the header by the reader's rules, slices at their offsets (past 4 GB too), and
// files that cannot be read at offsets.
#include "volume/volume.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "test_support.h"
#include "volume/volume_fixture.h"

// Reads slices [z0, z0 + count) of path through the slab reader; "" on any failure.
static std::string read_slices(const std::string &path, long long z0, long long count)
{
    volume_file v;
    std::string error, bytes;
    capture_stdout([&] {
        if (OpenVolumeFile(path.c_str(), &v, &error)) {
            bytes.assign((size_t)(v.nx * v.ny * count), '?');
            if (!ReadVolumeSlices(v, z0, count, (unsigned char *)&bytes[0], &error))
                bytes.clear();
        }
    });
    CloseVolumeFile(&v);
    return bytes;
}

TEST(ReadVolumeSlices, HeaderByTheReadersRulesAndSlicesAtTheirOffsets)
{
    // 3 x 2 voxels a slice, four slices: slice z holds bytes 'a' + 6z ...
    std::string data;
    for (int i = 0; i < 24; i++)
        data += (char)('a' + i);
    struct Case {
        const char *why;
        std::string file;
        long long z0, count;
        std::string expected;
    };
    const std::string odd_header = std::string(300, 'h') + "\nline 2\nline 3\ndimensions\n3\n\n2 4 spacing 1 1 2\n" +
                                   trailing;
    const Case cases[] = {
        {"every slice", volume_header(3, 2, 4) + data, 0, 4, data},
        {"one slice inside", volume_header(3, 2, 4) + data, 2, 1, data.substr(12, 6)},
        {"a long first line and entries over several lines", odd_header + data, 1, 2, data.substr(6, 12)},
        {"bytes past the grid are not read", volume_header(3, 2, 4) + data + "XYZ", 3, 1, data.substr(18, 6)},
        {"short data: the slice cut short ends in zeros", volume_header(3, 2, 4) + data.substr(0, 15), 1, 2,
         data.substr(6, 9) + std::string(3, '\0')},
        {"short data: a slice wholly past the end is zeros", volume_header(3, 2, 4) + data.substr(0, 7), 2, 2,
         std::string(12, '\0')},
        {"a header only", volume_header(3, 2, 4), 0, 4, std::string(24, '\0')},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(read_slices(write_volume_file(c.file, ""), c.z0, c.count), c.expected);
    }
}

TEST(ReadVolumeSlices, PrintsTheReadersLinesAndKeepsTheHeader)
{
    std::string path = write_volume_file(volume_header(3, 2, 1, 0.5f, 1.25f, 3) + "abcdef", "");
    volume_file v;
    std::string error;
    std::string out = capture_stdout([&] { EXPECT_TRUE(OpenVolumeFile(path.c_str(), &v, &error)); });
    EXPECT_EQ(out, "Reading " + path + "\n3 x 2 x 1 voxels\nvoxel sizes: 0.500, 1.250, 3.000\n");
    EXPECT_EQ(v.nx, 3);
    EXPECT_EQ(v.ny, 2);
    EXPECT_EQ(v.nz, 1);
    EXPECT_EQ(v.sizey, 1.25f);
    EXPECT_EQ(v.data_offset, (long long)volume_header(3, 2, 1, 0.5f, 1.25f, 3).size());
    EXPECT_EQ(v.file_bytes, v.data_offset + 6);
    CloseVolumeFile(&v);
}

// Past 2^31 voxels and 4 GB of offset, as a sparse file: 4096 x 256 voxels a slice, 5000
// slices, one marked slice far into it. The holes read as zeros and cost no disk.
TEST(ReadVolumeSlices, SixtyFourBitOffsetsInASparseFile)
{
    const int sx = 4096, sy = 256, sz = 5000, marked = 4500;
    const std::string header = volume_header(sx, sy, sz);
    std::string path = write_volume_file(header, "");
    const long long slice = (long long)sx * sy;
    ASSERT_EQ(truncate(path.c_str(), (off_t)(header.size() + slice * sz)), 0);
    {
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp((std::streamoff)(header.size() + slice * marked + 7));
        f << "mark";
    }
    std::string two = read_slices(path, marked - 1, 2);
    ASSERT_EQ(two.size(), (size_t)(2 * slice));
    EXPECT_EQ(two.substr((size_t)slice + 7, 4), "mark");
    EXPECT_EQ(two.find_first_not_of('\0'), (size_t)slice + 7);
    EXPECT_EQ(two.find_last_not_of('\0'), (size_t)slice + 10);
    unlink(path.c_str());
}

TEST(ReadVolumeSlices, RefusesWhatCannotBeReadAtOffsets)
{
    std::string fifo = temp_path("slices.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A writer that closes at once, so that opening the pipe for reading does not block.
    std::thread writer([&] { std::ofstream(fifo) << volume_header(2, 2, 2) << "abcdefgh"; });
    struct Case { const char *why; std::string path, error; };
    const std::string negative = write_volume_file(volume_header(2, -2, 2), "");
    const Case cases[] = {
        {"a missing file", temp_path("no-such.vol"),
         "read_volume(): Could not open file '" + temp_path("no-such.vol") + "' for reading!"},
        {"a directory", temp_path(""), "read_volume(): Could not open file '" + temp_path("") + "' for reading!"},
        {"a pipe", fifo, "read_volume(): '" + fifo + "' is not a regular file: its slices cannot be read at offsets"},
        {"a negative dimension", negative, "read_volume(): '" + negative + "' has a negative dimension"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        volume_file v;
        std::string error;
        capture_stdout([&] { EXPECT_FALSE(OpenVolumeFile(c.path.c_str(), &v, &error)); });
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(v.file, nullptr);
    }
    writer.join();
}

// A file that changes between its opening and the end of its reading is named as such, not
// read as a mix of two volumes: shorter files at the read, any other change at the check.
TEST(ReadVolumeSlices, AFileThatChangesWhileItIsReadIsNamed)
{
    const std::string header = volume_header(3, 2, 4), data(24, 'v');
    struct Case {
        const char *why;
        std::function<void(const std::string &path)> change;
        const char *read_error;   // ReadVolumeSlices' message, or "" when the read succeeds
        const char *check_error;  // then CheckVolumeUnchanged's, after the file's name
    };
    const Case cases[] = {
        {"unchanged", [](const std::string &) {}, "", ""},
        {"read again, unchanged", [](const std::string &p) { std::ifstream(p).get(); }, "", ""},
        {"cut short", [&](const std::string &p) { ASSERT_EQ(truncate(p.c_str(), (off_t)header.size() + 9), 0); },
         "the file changed while it was read: it ends before slice 1, where it did not when opened", nullptr},
        {"grown", [](const std::string &p) { std::ofstream(p, std::ios::app) << "more"; }, "",
         "' changed while it was read: its surface would mix two versions of it"},
        {"rewritten in place at the same size",
         [](const std::string &p) {
             std::fstream(p, std::ios::in | std::ios::out | std::ios::binary).seekp(-1, std::ios::end).put('w');
             // At a time of its own: the clock's tick may not have moved since the file was made.
             const timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
             ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
         },
         "", "' changed while it was read: its surface would mix two versions of it"},
        {"replaced under its name",
         [&](const std::string &p) {
             const std::string other = write_volume_file(header, data);
             ASSERT_EQ(rename(other.c_str(), p.c_str()), 0);
         },
         "", "' was replaced or removed while it was read: its surface would mix two versions of it"},
        {"removed", [](const std::string &p) { ASSERT_EQ(unlink(p.c_str()), 0); }, "",
         "' was replaced or removed while it was read: its surface would mix two versions of it"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        const std::string path = write_volume_file(header, data);
        volume_file v;
        std::string error;
        capture_stdout([&] { ASSERT_TRUE(OpenVolumeFile(path.c_str(), &v, &error)); });
        c.change(path);
        std::string bytes(24, '?');
        EXPECT_EQ(ReadVolumeSlices(v, 0, 4, (unsigned char *)&bytes[0], &error), !*c.read_error);
        if (*c.read_error)
            EXPECT_EQ(error, c.read_error);
        else if (!*c.check_error)
            EXPECT_TRUE(CheckVolumeUnchanged(v, path.c_str(), &error)) << error;
        else {
            EXPECT_FALSE(CheckVolumeUnchanged(v, path.c_str(), &error));
            EXPECT_EQ(error, "'" + path + c.check_error);
        }
        CloseVolumeFile(&v);
        unlink(path.c_str());
    }
}
