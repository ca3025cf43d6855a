// The reader's bulk read of large voxel blocks, which are read as several pieces side by
// side: every byte lands where one plain read would put it, a short file still ends in zeros
// with the one warning, and a pipe, which cannot be read at offsets, still loads.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "synthetic.h"
#include "test_support.h"
#include "volume/volume.h"

namespace {

// 4096 x 1031 x 5: 21 MB, large enough for the pieces, and a count that no piece size divides.
const int big_x = 4096, big_y = 1031, big_z = 5;
const size_t big_count = (size_t)big_x * big_y * big_z;

const std::string &BigBytes()
{
    static const std::string bytes = [] {
        std::vector<unsigned char> v = MakeNoise(big_x, big_y, big_z, 9);
        return std::string(v.begin(), v.end());
    }();
    return bytes;
}

// A header whose first line is long, so that the voxels start at an odd offset.
std::string BigHeader()
{
    return std::string(200, 'h') + "\n" + volume_header(big_x, big_y, big_z, 1, 1, 2).substr(7);
}

class BulkRead : public testing::Test {
protected:
    void SetUp() override { Reset(); }
    void TearDown() override { Reset(); }
    void Reset()
    {
        free(volume);
        volume = nullptr;
        nx = ny = nz = 0;
    }
};

TEST_F(BulkRead, LargeBlockLandsByteForByte)
{
    std::string path = write_volume_file(BigHeader(), BigBytes() + "trailing bytes are not read");
    std::string out = capture_stdout([&] { read_volume(path.c_str()); });
    EXPECT_EQ(out, "Reading " + path + "\n4096 x 1031 x 5 voxels\nvoxel sizes: 1.000, 1.000, 2.000\n");
    ASSERT_EQ(nx * ny * nz, (int)big_count);
    EXPECT_EQ(memcmp(volume, BigBytes().data(), big_count), 0);
}

TEST_F(BulkRead, ShortLargeFileEndsInZerosWithTheWarning)
{
    struct cut_case {
        const char *why;
        size_t kept;  // voxel bytes in the file
    };
    const cut_case cases[] = {
        {"no voxel bytes at all", 0},
        {"cut inside the second quarter", big_count / 4 + 12345},
        {"cut exactly at the half", big_count / 2},
        {"one byte short", big_count - 1},
    };
    for (const cut_case &c : cases) {
        SCOPED_TRACE(c.why);
        std::string path = write_volume_file(BigHeader(), BigBytes().substr(0, c.kept));
        std::vector<std::string> lines = split_lines(capture_stdout([&] { read_volume(path.c_str()); }));
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "WARNING: not all data could be read!");
        ASSERT_NE(volume, nullptr);
        EXPECT_EQ(memcmp(volume, BigBytes().data(), c.kept), 0);
        std::vector<unsigned char> zeros(big_count - c.kept, 0);
        EXPECT_EQ(memcmp(volume + c.kept, zeros.data(), zeros.size()), 0) << "the voxels after the file's end";
        Reset();
    }
}

TEST_F(BulkRead, LargeBlockFromAPipe)
{
    std::string path = temp_path("bulk-read.fifo");
    unlink(path.c_str());
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    std::string file = BigHeader() + BigBytes();
    std::thread writer([&] {
        int fd = open(path.c_str(), O_WRONLY);  // waits for the reader to open its end
        for (size_t done = 0; fd >= 0 && done < file.size();) {
            ssize_t n = write(fd, file.data() + done, file.size() - done);
            if (n <= 0)
                break;
            done += (size_t)n;
        }
        if (fd >= 0)
            close(fd);
    });
    std::string out = capture_stdout([&] { read_volume(path.c_str()); });
    writer.join();
    unlink(path.c_str());
    EXPECT_EQ(out.find("WARNING"), std::string::npos) << out;
    ASSERT_EQ(nx * ny * nz, (int)big_count);
    EXPECT_EQ(memcmp(volume, BigBytes().data(), big_count), 0);
}

} // namespace
