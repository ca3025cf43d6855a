// Helpers shared by the tests: volume-file fixtures, stdout capture, grid set-up.
#pragma once

#include <string>
#include <vector>

#include "base/parallel.h"
#include "gtest/gtest.h"

// Puts the fill threads' count back as it was when the scope ends, whatever the test set it
// to, a failed assertion's early return included.
struct kept_fill_threads {
    int saved = fill_threads;
    ~kept_fill_threads() { fill_threads = saved; }
};

// Writes header_text followed by data to a new file in the test folder and returns its path.
std::string write_volume_file(const std::string &header_text, const std::string &data);

// The standard header for a grid of the given size and spacing.
std::string volume_header(int nx, int ny, int nz, float sx = 1, float sy = 1, float sz = 1);

// A path inside the test folder, which is made under $TMPDIR (else /tmp) as
// isoview-test-XXXXXX and removed with everything in it when the test program exits, unless
// ISOVIEW_KEEP_TEST_FILES=1 keeps it (its path is then printed); nothing else is created.
std::string temp_path(const std::string &name);

// Caps this process's address space at what it uses now plus `extra` bytes, so that a later
// allocation fails; for death tests, whose child process it then constrains alone. Exits 3
// when the current use cannot be read.
void limit_address_space_to_use_plus(size_t extra);

// Runs f with standard output captured and returns what it printed.
template <class F>
std::string capture_stdout(F f);

void begin_capture_stdout();
std::string end_capture_stdout();

template <class F>
std::string capture_stdout(F f)
{
    begin_capture_stdout();
    f();
    return end_capture_stdout();
}

// Splits text into lines without their newlines; a last line without a newline counts too.
std::vector<std::string> split_lines(const std::string &text);

// Frees the grid and zeroes its variables: the state before any file is read.
void reset_grid();

// The loaded voxels as bytes; empty when nothing is loaded.
std::string grid_bytes();

// Checks the grid's dimensions and voxel sizes, each exactly.
void expect_grid(int nx, int ny, int nz, float sx, float sy, float sz);

// Replaces the grid with an nx x ny x nz copy of bytes and the given spacing, as a loaded
// file would leave it.
void set_grid(int nx, int ny, int nz, const std::vector<unsigned char> &bytes, float sx = 1, float sy = 1,
              float sz = 1);

// Creates directory path (mode 0777 less the umask) if it does not exist yet.
void mkdir_for_test(const std::string &path);

// A new directory for one test, in the test program's temporary directory.
std::string fresh_dir(const std::string &name);

// The names in dir, sorted, without . and ..; empty when it cannot be read.
std::vector<std::string> listing(const std::string &dir);

// The isovalue argument's texts and the isovalue each gives: read like atoi (saturating at the
// int limits), then the low 8 bits kept. Shared by the parser's test and the viewer's start.
struct isovalue_argument_case {
    const char *why;
    const char *text;
    unsigned char isovalue;
};
const std::vector<isovalue_argument_case> &IsovalueArgumentCases();
