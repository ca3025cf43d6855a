// Helpers shared by the tests: volume-file fixtures, stdout capture, grid set-up.
#include "test_support.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "gtest/gtest.h"
#include "volume/volume.h"

namespace {

// The test files' folder: made once per test program, under $TMPDIR (else /tmp), and removed
// when the program that made it exits, pass or fail, unless ISOVIEW_KEEP_TEST_FILES=1. A
// death test's child, forked or started again, shares its parent's folder through
// ISOVIEW_TEST_FOLDER and leaves it to the parent.
const char *const folder_variable = "ISOVIEW_TEST_FOLDER";
// Stays null until TestFolder first runs. The string is never deleted, so the exit and signal
// handlers can still read the path however late they run.
std::string *folder = nullptr;
// The process that made the folder. It stays 0 in a process that took the path from the
// environment, and a forked child inherits its parent's number, so in neither does getpid() match
// it.
pid_t folder_owner = 0;
// Read from the environment once, when the folder is made, so that the signal handler needs no
// getenv call.
bool keep_folder = false;

// Removes path and all below it, depth first, since rmdir takes only empty directories. lstat
// makes a symbolic link count as itself: the link is unlinked and its target left alone. Failures
// are passed over, so the rest is still removed.
void RemoveTree(const std::string &path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return;
    if (S_ISDIR(st.st_mode)) {
        chmod(path.c_str(), 0700);  // a test may leave a folder unreadable or unwritable
        if (DIR *d = opendir(path.c_str())) {
            // The names are gathered and the directory closed before any removal, so entries don't
            // vanish under readdir and deep trees don't hold one open descriptor per level.
            std::vector<std::string> names;
            while (const dirent *e = readdir(d))
                if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                    names.push_back(e->d_name);
            closedir(d);
            for (const std::string &name : names)
                RemoveTree(path + "/" + name);
        }
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

bool KeepTestFiles()
{
    const char *keep = getenv("ISOVIEW_KEEP_TEST_FILES");
    return keep && strcmp(keep, "1") == 0;
}

void EndTestFolder()
{
    // A forked child that calls exit() runs this handler too, having inherited its registration;
    // the process number keeps it from removing the parent's folder.
    if (!folder || getpid() != folder_owner)
        return;
    if (keep_folder)
        fprintf(stderr, "ISOVIEW_KEEP_TEST_FILES=1: the test files are kept in %s\n", folder->c_str());
    else
        RemoveTree(*folder);
}

// A program stopped by SIGINT, SIGTERM or SIGHUP removes its folder too, with rm in a child
// process: fork, exec and waitpid are calls a signal handler may make. Then the signal ends
// the program as it would have.
void EndTestFolderOnSignal(int signal_number)
{
    if (folder && getpid() == folder_owner && !keep_folder) {
        pid_t rm = fork();
        if (rm == 0) {
            execl("/bin/rm", "rm", "-rf", "--", folder->c_str(), (char *)nullptr);
            // Reached only when exec fails. _exit skips the exit handlers and the stdio buffers
            // copied from the parent, which exit() would run and flush a second time.
            _exit(127);
        }
        // Waits again when another signal interrupts the wait. If fork failed, rm is -1 and the
        // loop is skipped, leaving the folder in place.
        while (rm > 0 && waitpid(rm, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    // The default action must be back before the raise, or the signal would enter this handler
    // again instead of ending the program.
    signal(signal_number, SIG_DFL);
    raise(signal_number);
}

void EndTestFolderOnSignals()
{
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction now;
        if (sigaction(signal_number, nullptr, &now) == 0 && now.sa_handler == SIG_DFL)
            signal(signal_number, EndTestFolderOnSignal);  // an ignored or handled signal stays so
    }
}

// Returns the folder, settling it on the first call: a path inherited through the environment
// comes first, and only without one is a new folder made. Later calls return the stored path.
const std::string &TestFolder()
{
    if (folder)
        return *folder;
    const char *shared = getenv(folder_variable);
    // An inherited folder is used without registering any clean-up here; an empty variable counts
    // as unset.
    if (shared && *shared) {
        folder = new std::string(shared);
        return *folder;
    }
    const char *tmpdir = getenv("TMPDIR");
    std::string pattern = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/isoview-test-XXXXXX";
    // mkdtemp replaces the X's in place, so it needs the string's own writable buffer, and pattern
    // holds the real name afterwards.
    if (!mkdtemp(&pattern[0])) {
        fprintf(stderr, "cannot make the test files' folder %s: %s\n", pattern.c_str(), strerror(errno));
        exit(1);
    }
    folder = new std::string(pattern);
    folder_owner = getpid();
    keep_folder = KeepTestFiles();
    // Exported so that a death test's child that starts the program afresh finds this folder
    // instead of making its own.
    setenv(folder_variable, folder->c_str(), 1);
    atexit(EndTestFolder);
    EndTestFolderOnSignals();
    return *folder;
}

// Makes the folder before the first test, so that every death test's child finds it made.
class test_folder_environment : public testing::Environment {
    void SetUp() override { TestFolder(); }
};
// Initialized before main, so the environment is registered by the time the tests run. GoogleTest
// takes ownership of the object and deletes it.
testing::Environment *const test_folder = testing::AddGlobalTestEnvironment(new test_folder_environment);

// The state of the one capture in progress, set by begin_capture_stdout and used up by
// end_capture_stdout. Captures therefore can't be nested.
int saved_stdout = -1;
FILE *capture_file = nullptr;

} // namespace

std::string temp_path(const std::string &name) { return TestFolder() + "/" + name; }

std::string write_volume_file(const std::string &header_text, const std::string &data)
{
    // Numbers the files fixture0.vol, fixture1.vol and so on within one process; a child sharing
    // the folder counts with its own copy.
    static int counter = 0;
    std::string path = temp_path("fixture" + std::to_string(counter++) + ".vol");
    std::ofstream out(path, std::ios::binary);
    out << header_text << data;
    // The stream closes as the function returns, so the data is written out before the caller
    // opens the path.
    return path;
}

// Ten lines, with the dimensions on the fifth and the spacing on the sixth. %g writes six
// significant digits, so a spacing with more is rounded in the file.
std::string volume_header(int x, int y, int z, float sx, float sy, float sz)
{
    char text[256];
    snprintf(text, sizeof text, "line 1\nline 2\nline 3\nline 4\ndimensions %d %d %d\nspacing %g %g %g\n"
                                "line 7\nline 8\nline 9\nline 10\n",
             x, y, z, sx, sy, sz);
    return text;
}

void begin_capture_stdout()
{
    // Text already buffered must go to the real standard output, or it would turn up in the
    // capture.
    fflush(stdout);
    // A file of the test folder's, unlinked at once: tmpfile() would ignore TMPDIR.
    std::string name = temp_path("stdout-XXXXXX");
    int fd = mkstemp(&name[0]);
    if (fd < 0 || unlink(name.c_str()) != 0 || !(capture_file = fdopen(fd, "w+"))) {
        fprintf(stderr, "cannot capture standard output in %s: %s\n", name.c_str(), strerror(errno));
        exit(1);
    }
    // Redirecting the descriptor rather than the stream also catches direct writes to it. The
    // duplicate is what end_capture_stdout restores.
    saved_stdout = dup(fileno(stdout));
    dup2(fileno(capture_file), fileno(stdout));
}

std::string end_capture_stdout()
{
    // Flushed while the descriptor still leads to the file; after the next line the remaining text
    // would go to the real output.
    fflush(stdout);
    dup2(saved_stdout, fileno(stdout));
    close(saved_stdout);
    std::string text;
    // Both descriptors share one file position, which the captured writes left at the end.
    rewind(capture_file);
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, capture_file)) > 0)
        text.append(buffer, n);
    fclose(capture_file);
    return text;
}

// "a\n\nb" gives "a", "" and "b", while "a\n" gives only "a" and an empty text gives no lines.
std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The caller must pass x * y * z bytes: the size isn't checked here, and grid_bytes reads that
// many.
void set_grid(int x, int y, int z, const std::vector<unsigned char> &bytes, float sx, float sy, float sz)
{
    free(volume);
    // The extra byte keeps the request above zero for an empty vector. The memory comes from
    // calloc because both this function and reset_grid release it with free.
    volume = (unsigned char *)calloc(bytes.size() + 1, 1);
    if (!bytes.empty())
        memcpy(volume, bytes.data(), bytes.size());
    nx = x, ny = y, nz = z;
    sizex = sx, sizey = sy, sizez = sz;
}

void mkdir_for_test(const std::string &path)
{
    mkdir(path.c_str(), 0777);
}

// An existing directory is accepted with its contents, so each test needs a name of its own.
std::string fresh_dir(const std::string &name)
{
    std::string dir = temp_path(name);
    mkdir_for_test(dir);
    return dir;
}

std::vector<std::string> listing(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
                names.push_back(e->d_name);
        closedir(d);
    }
    // readdir promises no order, so sorting is what lets tests compare against a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

void reset_grid()
{
    free(volume);
    volume = nullptr;
    nx = ny = nz = 0;
    sizex = sizey = sizez = 0;
}

// The cast comes first so that the product is taken in size_t: 2048 x 2048 x 1024 would overflow
// an int.
std::string grid_bytes() { return volume ? std::string((const char *)volume, (size_t)nx * ny * nz) : ""; }

void expect_grid(int x, int y, int z, float sx, float sy, float sz)
{
    EXPECT_EQ(nx, x);
    EXPECT_EQ(ny, y);
    EXPECT_EQ(nz, z);
    EXPECT_EQ(sizex, sx);
    EXPECT_EQ(sizey, sy);
    EXPECT_EQ(sizez, sz);
}

// The first field of statm is the program's total size in pages: 5000 pages of 4096 bytes and an
// extra of 1000 give a cap of 20481000 bytes.
void limit_address_space_to_use_plus(size_t extra)
{
    long pages = 0;
    FILE *statm = fopen("/proc/self/statm", "r");
    if (!statm || fscanf(statm, "%ld", &pages) != 1)
        exit(3);
    fclose(statm);
    rlim_t cap = (rlim_t)pages * sysconf(_SC_PAGESIZE) + extra;
    // The hard limit drops as well, so an unprivileged process can't raise it again.
    struct rlimit limit = {cap, cap};
    setrlimit(RLIMIT_AS, &limit);
}

const std::vector<isovalue_argument_case> &IsovalueArgumentCases()
{
    // 300 is 256 + 44, so 44 remains, and -129 + 256 gives 127. 2147483648 tells saturating from
    // wrapping: held at 2147483647 its low byte is 255, while its own low byte is 0.
    static const std::vector<isovalue_argument_case> cases = {
        {"plain number", "128", 128},
        {"another plain number", "100", 100},
        {"above 255 keeps the low byte", "300", 44},
        {"256 wraps to 0", "256", 0},
        {"0x prefix is not hexadecimal", "0x80", 0},
        {"-1 wraps to 255", "-1", 255},
        {"-129 wraps to 127", "-129", 127},
        {"leading spaces, a plus sign, trailing text", "  +12abc", 12},
        {"leading whitespace and a plus sign", " \t+77", 77},
        {"leading newlines and tabs", "\t\n 7", 7},
        {"trailing text ends the number", "12abc", 12},
        {"an exponent is trailing text", "1e3", 1},
        {"no digits gives 0", "abc", 0},
        {"empty gives 0", "", 0},
        {"a sign apart from its digits gives 0", "- 5", 0},
        {"INT_MAX", "2147483647", 255},
        {"just past INT_MAX saturates", "2147483648", 255},
        {"far past INT_MAX saturates", "2147483903", 255},
        {"beyond int saturates at 2147483647", "99999999999", 255},
        {"INT_MIN", "-2147483648", 0},
        {"beyond -int saturates at -2147483648", "-99999999999", 0},
        {"many leading zeros", "000000000000000000000000000042", 42},
    };
    return cases;
}
