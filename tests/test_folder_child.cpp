// The test program that test_folder_test.sh runs: its one test writes a fixture into the test
// folder and then ends as ISOVIEW_TEST_OUTCOME says, so that the script can check what each
// ending leaves behind.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gtest/gtest.h"
#include "test_support.h"

TEST(TestFolder, WritesAFixtureThenEnds)
{
    const std::string path = write_volume_file(volume_header(2, 2, 2), std::string(8, '\0'));
    printf("fixture %s\n", path.c_str());
    fflush(stdout);
    EXPECT_EQ(capture_stdout([] { printf("captured"); }), "captured");
    const char *outcome = getenv("ISOVIEW_TEST_OUTCOME");
    const std::string how = outcome ? outcome : "pass";
    if (how == "fail") {
        ADD_FAILURE() << "failing on purpose";
    } else if (how == "exit") {
        exit(3);
    } else if (how == "term") {
        raise(SIGTERM);
    } else if (how == "death") {
        // The children write into their parent's folder and end, with and without their exit
        // handlers, forked or started again: the folder stays the parent's, which still writes
        // to it and then removes everything.
        for (const char *style : {"threadsafe", "fast"}) {
            SCOPED_TRACE(style);
            GTEST_FLAG_SET(death_test_style, style);
            EXPECT_EXIT(
                {
                    write_volume_file(volume_header(1, 1, 1), "x");
                    _exit(4);
                },
                testing::ExitedWithCode(4), "");
            EXPECT_EXIT(
                {
                    write_volume_file(volume_header(1, 1, 1), "x");
                    exit(5);
                },
                testing::ExitedWithCode(5), "");
            const std::string after = write_volume_file(volume_header(1, 1, 1), "x");
            EXPECT_EQ(access(after.c_str(), F_OK), 0) << after;
        }
    }
}
