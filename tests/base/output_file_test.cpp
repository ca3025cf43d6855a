// The output file: its parts appear under its name only when it is closed, and a write given
// up leaves nothing behind.
#include "base/output_file.h"

#include <dirent.h>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "gtest/gtest.h"
#include "test_support.h"

namespace {

// The names in dir, sorted.
std::vector<std::string> listing(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string fresh_dir(const std::string &name)
{
    std::string dir = temp_path(name);
    mkdir_for_test(dir);
    return dir;
}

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
    EXPECT_EQ(before[0].compare(0, 9, "parts.bin"), 0);
    EXPECT_NE(before[0], "parts.bin") << "the name appears only when the file is whole";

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

} // namespace
