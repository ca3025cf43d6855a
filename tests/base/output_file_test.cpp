// The output file: its parts appear under its name only when it is closed, a write given up
// leaves nothing behind, and what stands at the name (a link, a device, a file's mode) is
// respected.
#include "base/output_file.h"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "gtest/gtest.h"
#include "test_support.h"

namespace {

TEST(OutputFile, PartsAppearWholeUnderTheNameWhenClosed)
{
    const std::string dir = fresh_dir("output_parts");
    const std::string path = dir + "/parts.bin";
    output_file out;
    std::string error;
    ASSERT_TRUE(OpenOutput(out, path.c_str(), &error)) << error;
    ASSERT_TRUE(WriteOutput(out, "head:", 5));
    for (int part = 0; part < 3; part++)
        ASSERT_TRUE(WriteOutput(out, "0123456789", 10));
    ASSERT_TRUE(WriteOutput(out, "", 0));
    EXPECT_EQ(out.bytes, 35u);
    const std::vector<std::string> before = listing(dir);
    ASSERT_EQ(before.size(), 1u);
    // Named after its target with a fixed pattern, so that one a kill left can be recognised.
    EXPECT_EQ(before[0].compare(0, 19, ".parts.bin.partial-"), 0) << before[0];
    EXPECT_EQ(before[0].size(), 19u + 6u) << before[0];

    ASSERT_TRUE(CloseOutput(out, &error)) << error;
    EXPECT_EQ(listing(dir), std::vector<std::string>{"parts.bin"});
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    EXPECT_EQ(s.str(), "head:012345678901234567890123456789");
}

TEST(OutputFile, AbandonedLeavesNothing)
{
    const std::string dir = fresh_dir("output_abandon");
    output_file out;
    std::string error;
    ASSERT_TRUE(OpenOutput(out, (dir + "/x.ply").c_str(), &error)) << error;
    WriteOutput(out, "ply\n", 4);
    AbandonOutput(out);
    EXPECT_TRUE(listing(dir).empty());
}

std::string contents(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string Resolved(const std::string &path)
{
    char buffer[PATH_MAX];
    return realpath(path.c_str(), buffer) ? buffer : "";
}

bool WriteWhole(const std::string &path, const char *text, std::string *error)
{
    output_file out;
    if (!OpenOutput(out, path.c_str(), error))
        return false;
    WriteOutput(out, text, strlen(text));
    return CloseOutput(out, error);
}

// What stands at the name and is not a regular file is refused before anything is written,
// and stays as it was.
TEST(OutputFile, RefusesTargetsThatAreNotRegularFiles)
{
    const std::string dir = fresh_dir("output_special");
    const std::string fifo = dir + "/fifo.ply", folder = dir + "/folder.ply", link = dir + "/to-fifo.ply";
    const std::string socket_name = dir + "/socket.ply";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(symlink("fifo.ply", link.c_str()), 0);
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_name.c_str());
    const bool have_socket = socket_name.size() < sizeof addr.sun_path &&
                             bind(sock, (sockaddr *)&addr, sizeof addr) == 0;
    struct Case { const char *why; std::string path; mode_t kind; std::string reason; };
    std::vector<Case> cases = {
        {"a character device", "/dev/null", S_IFCHR, "it is a character device, which is never replaced"},
        {"a FIFO", fifo, S_IFIFO, "it is a FIFO, which is never replaced"},
        {"a directory", folder, S_IFDIR, "it is a directory, which is never replaced"},
        {"a symlink to a FIFO: what it leads to counts", link, S_IFIFO, "it is a FIFO, which is never replaced"},
    };
    if (have_socket)
        cases.push_back({"a socket", socket_name, S_IFSOCK, "it is a socket, which is never replaced"});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        std::string error;
        EXPECT_FALSE(WriteWhole(c.path, "ply\n", &error));
        EXPECT_EQ(error, "Could not open file '" + c.path + "' for writing: " + c.reason);
        struct stat st;
        ASSERT_EQ(stat(c.path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & S_IFMT, c.kind);
    }
    close(sock);
    std::vector<std::string> left = listing(dir);
    EXPECT_EQ(left.size(), have_socket ? 4u : 3u) << "no temporary file left";
}

// A directory made at the name while the file was written: the rename fails, the reason is
// the system's, and the temporary file goes.
TEST(OutputFile, ARenameThatFailsRemovesTheTemporary)
{
    const std::string dir = fresh_dir("output_rename");
    const std::string path = dir + "/late.ply";
    output_file out;
    std::string error;
    ASSERT_TRUE(OpenOutput(out, path.c_str(), &error)) << error;
    WriteOutput(out, "ply\n", 4);
    mkdir_for_test(path);
    EXPECT_FALSE(CloseOutput(out, &error));
    EXPECT_EQ(error, "Could not write file '" + path + "': Is a directory");
    EXPECT_EQ(listing(dir), std::vector<std::string>{"late.ply"});
}

// A symlink is written through: its target gets the new contents, the link stays a link, and
// the temporary file is made beside the target (a rename across folders is not atomic).
TEST(OutputFile, WritesThroughSymlinksBesideTheirTarget)
{
    const std::string dir = fresh_dir("output_links");
    mkdir_for_test(dir + "/real");
    mkdir_for_test(dir + "/links");
    struct Case { const char *why; std::string link, points_to, target; bool target_exists; };
    const Case cases[] = {
        {"a relative link to an existing file", dir + "/links/a.stl", "../real/a.stl", dir + "/real/a.stl", true},
        {"an absolute link to an existing file", dir + "/links/b.stl", dir + "/real/b.stl", dir + "/real/b.stl",
         true},
        {"a dangling link: its target is made", dir + "/links/c.stl", "../real/c.stl", dir + "/real/c.stl", false},
        {"a link to a link", dir + "/links/d.stl", "a.stl", dir + "/real/a.stl", true},
    };
    {
        std::ofstream(dir + "/real/a.stl") << "old";
        std::ofstream(dir + "/real/b.stl") << "old";
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        ASSERT_EQ(symlink(c.points_to.c_str(), c.link.c_str()), 0);
        output_file out;
        std::string error;
        ASSERT_TRUE(OpenOutput(out, c.link.c_str(), &error)) << error;
        EXPECT_EQ(Resolved(out.temp.substr(0, out.temp.rfind('/'))), Resolved(dir + "/real")) << out.temp;
        WriteOutput(out, c.why, strlen(c.why));
        ASSERT_TRUE(CloseOutput(out, &error)) << error;
        struct stat st;
        ASSERT_EQ(lstat(c.link.c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        EXPECT_EQ(contents(c.target), c.why);
    }
    EXPECT_EQ(listing(dir + "/real"), (std::vector<std::string>{"a.stl", "b.stl", "c.stl"}));
}

TEST(OutputFile, KeepsAnExistingFilesPermissions)
{
    const std::string dir = fresh_dir("output_modes");
    struct Case {
        const char *why;
        mode_t mode;
    };
    const Case cases[] = {
        {"private", 0600},
        {"group-readable", 0640},
        {"executable", 0755},
        {"read-only", 0444},
        {"setuid", 04755},
        {"setgid", 02750},
        {"sticky", 01644},
        {"all three", 07755},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        const mode_t mode = c.mode;
        const std::string path = dir + "/m" + std::to_string(mode) + ".vol";
        std::ofstream(path) << "old";
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
        std::string error;
        ASSERT_TRUE(WriteWhole(path, "new", &error)) << error;
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode);
        EXPECT_EQ(contents(path), "new");
    }
    // A new file takes the mode a plain open gives under the umask.
    const mode_t mask = umask(027);
    std::string error;
    ASSERT_TRUE(WriteWhole(dir + "/fresh.vol", "new", &error)) << error;
    umask(mask);
    struct stat st;
    ASSERT_EQ(stat((dir + "/fresh.vol").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// A target name near the file system's limit still gets a temporary name beside it.
TEST(OutputFile, ShortensTheTemporaryNameOfALongTarget)
{
    const std::string dir = fresh_dir("output_long");
    const std::string path = dir + "/" + std::string(250, 'n') + ".ply";
    std::string error;
    ASSERT_TRUE(WriteWhole(path, "ply", &error)) << error;
    EXPECT_EQ(contents(path), "ply");
}

} // namespace
