// Bad volume files and what each one leads to: the message and exit status, or the warning
// and the grid that results, in the reader, in its fills and in the real isosurf and isoview
// binaries; the inputs the fuzzer found; and surfaces larger than the vertex budget.
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "surface/arrays.h"
#include "gtest/gtest.h"
#include "synthetic.h"
#include "test_support.h"
#include "volume/volume.h"

#if defined(__SANITIZE_ADDRESS__)
#define UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define UNDER_ASAN 1
#endif
#endif

namespace {

const int test_budget = 3000;  // vertices: small, so the fills of every case stay cheap

class BadInput : public testing::Test {
protected:
    void SetUp() override
    {
        reset_grid();
        setenv("ISOVIEW_VERTEX_BUDGET", std::to_string(test_budget).c_str(), 1);
        SetVertexBudget();
        isovalue = 100, epsilon = 100;
    }
    void TearDown() override { reset_grid(); }
};

// Replaces every "%s" in text by path.
std::string with_path(const std::string &text, const std::string &path)
{
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        if (text.compare(i, 2, "%s") == 0) {
            out += path;
            i++;
        } else {
            out += text[i];
        }
    }
    return out;
}

// A deterministic stream of bytes, the same on every machine.
std::string random_bytes(size_t n, uint64_t seed)
{
    random_stream r = {seed};
    std::string out;
    for (size_t i = 0; i < n; i++)
        out += (char)r.next();
    return out;
}

// Every normal is a number: (0, 0, 0) or of unit length.
void expect_sound_normals()
{
    for (int v = 0; v < num_vertices_in_array; v++) {
        const float *n = normals + 3 * (size_t)v;
        ASSERT_FALSE(std::isnan(n[0]) || std::isnan(n[1]) || std::isnan(n[2])) << "vertex " << v;
        double len = std::sqrt((double)n[0] * n[0] + (double)n[1] * n[1] + (double)n[2] * n[2]);
        ASSERT_TRUE(len == 0 || std::fabs(len - 1) < 1e-5) << "vertex " << v << " normal length " << len;
    }
}

// Runs the three fills on the loaded grid and checks what they leave.
void fill_every_mode()
{
    for (int mode : {MODE_POINTS, MODE_BOXES, MODE_ISOSURFACE}) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        capture_stdout([&] { FillArraysForDisplayMode(mode); });
        EXPECT_GE(num_vertices_in_array, 0);
        EXPECT_LE(num_vertices_in_array, vertex_budget);
        expect_sound_normals();
    }
}

// A finished child process: its exit status (128 + the signal if one ended it), what it
// printed, and its peak resident memory.
struct ProgramRun {
    int status;
    std::string out, err;
    long max_rss_kb;
    bool timed_out;  // killed after run_program's timeout: a program that should have ended stayed
};

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Allocations of more than 1 GB fail in the current process from here on. Under
// AddressSanitizer an address-space limit would stop the sanitizer itself, so its own
// allocation limit is used; that one is read at start-up, so it applies to programs this
// process starts afterwards.
void limit_allocations()
{
#ifdef UNDER_ASAN
    const char *old = getenv("ASAN_OPTIONS");
    std::string options = std::string(old && *old ? std::string(old) + ":" : "") +
                          "allocator_may_return_null=1:max_allocation_size_mb=1024";
    setenv("ASAN_OPTIONS", options.c_str(), 1);
#else
    struct rlimit limit = {1L << 30, 1L << 30};
    setrlimit(RLIMIT_AS, &limit);
#endif
}

ProgramRun run_program(const std::vector<std::string> &args, const std::vector<std::string> &env = {},
                bool limit_memory = false)
{
    static int counter = 0;
    std::string out_path = temp_path("run" + std::to_string(counter) + ".out");
    std::string err_path = temp_path("run" + std::to_string(counter++) + ".err");
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int in = open("/dev/null", O_RDONLY);
        dup2(in, 0), dup2(out, 1), dup2(err, 2);
        for (const std::string &e : env)
            putenv(strdup(e.c_str()));
        if (limit_memory)
            limit_allocations();
        std::vector<char *> argv;
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    ProgramRun r = {-1, "", "", 0, false};
    int st = 0;
    struct rusage usage = {};
    // Every run ends within the timeout: a viewer that opens its window on a file it should
    // refuse fails its test in seconds instead of holding the suite.
    const int timeout_ms = 30000;
    siginfo_t ended = {};
    for (int waited = 0; pid > 0 && waitid(P_PID, (id_t)pid, &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                         ended.si_pid == 0;
         waited += 10) {
        if (waited >= timeout_ms) {
            kill(pid, SIGKILL);
            r.timed_out = true;
            break;
        }
        usleep(10000);
    }
    if (pid > 0 && wait4(pid, &st, 0, &usage) == pid) {
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        r.max_rss_kb = usage.ru_maxrss;
    }
    r.out = read_file(out_path);
    r.err = read_file(err_path);
    return r;
}

const std::string head4 = "line 1\nline 2\nline 3\nline 4\n";
const std::string tail4 = "line 7\nline 8\nline 9\nline 10\n";
const std::string entries211 = "dimensions 2 1 1\nspacing 1 1 1\n";
const std::string sizes1 = "voxel sizes: 1.000, 1.000, 1.000";

enum PathKind { CONTENT, MISSING, ODD_NAME, DIRECTORY, UNDER_A_FILE, ZERO_DEVICE };

struct BadCase {
    const char *why;
    PathKind kind;
    std::string file;      // the whole file, for CONTENT
    std::string printed;   // the reader's whole stdout, %s for the path
    std::string error;     // the failure message, %s for the path; empty when the file loads
    int nx, ny, nz;        // the grid after a load
    std::string voxels;    // its bytes
};

const std::string open_error = "read_volume(): Could not open file '%s' for reading!";

// A NIfTI header: its size (348 or 540) as a 32-bit integer at offset 0 in either byte
// order, and its magic at its offset (344 or 4), then zeros up to the data.
std::string nifti_header(uint32_t size, bool big_endian, const std::string &magic)
{
    std::string h(size + 4, '\0');
    for (int b = 0; b < 4; b++)
        h[big_endian ? 3 - b : b] = (char)(size >> (8 * b));
    h.replace(size == 348 ? 344 : 4, magic.size(), magic);
    return h;
}

// The refusal of a file of another format, %s for the path.
std::string refused_as(const std::string &format)
{
    return "read_volume(): '%s' is " + format + ", not a volume file; convert it with isoconvert";
}

// The reader's refusal of a header that holds a NUL byte, %s for the path.
const std::string binary_header = "read_volume(): '%s' is not a volume file: its header holds a NUL byte";

std::vector<BadCase> bad_cases()
{
    const std::string unindexable =
        "more than the 2147483647 that can be indexed; isosurf --stream reads it a slab at a time";
    const std::string random = random_bytes(4096, 1);
    const std::string eight(8, 'v');
    const std::string dicom_start = std::string(128, '\0') + "DICM" + std::string("\x02\x00\x00\x00UL\x04\x00", 8);
    const std::string nrrd = "NRRD0004\ntype: uchar\ndimension: 3\nsizes: 2 2 2\nencoding: raw\n\n";
    const std::string meta = "ObjectType = Image\nNDims = 3\nDimSize = 2 2 2\nElementType = MET_UCHAR\n"
                             "ElementDataFile = LOCAL\n";
    return {
        {"a missing file", MISSING, "", "Reading %s\n", open_error, 0, 0, 0, ""},
        {"a missing file named with printf directives: printed as it is", ODD_NAME, "", "Reading %s\n", open_error,
         0, 0, 0, ""},
        {"a directory", DIRECTORY, "", "Reading %s\n", open_error, 0, 0, 0, ""},
        {"a path through a regular file, which nobody can open", UNDER_A_FILE, "", "Reading %s\n", open_error, 0, 0,
         0, ""},
        {"an empty file: an empty grid, no warning", CONTENT, "",
         "Reading %s\n0 x 0 x 0 voxels\nvoxel sizes: 0.000, 0.000, 0.000\n", "", 0, 0, 0, ""},
        {"a header only: the warning, the voxels 0", CONTENT, volume_header(2, 2, 2),
         "Reading %s\n2 x 2 x 2 voxels\n" + sizes1 + "\nWARNING: not all data could be read!\n", "", 2, 2, 2,
         std::string(8, '\0')},
        {"a file cut inside the skipped lines", CONTENT, "line 1\nline 2\nli",
         "Reading %s\n0 x 0 x 0 voxels\nvoxel sizes: 0.000, 0.000, 0.000\n", "", 0, 0, 0, ""},
        {"a file cut inside the dimension entry keeps the numbers read", CONTENT, head4 + "dimensions 4 4",
         "Reading %s\n4 x 4 x 0 voxels\nvoxel sizes: 0.000, 0.000, 0.000\n", "", 4, 4, 0, ""},
        {"a first line of 253 characters is one skipped line", CONTENT,
         std::string(253, 'x') + "\nline 2\nline 3\nline 4\n" + entries211 + tail4 + "AB",
         "Reading %s\n2 x 1 x 1 voxels\n" + sizes1 + "\n", "", 2, 1, 1, "AB"},
        // Two reads for the long line: "line 4" becomes the dimension entry, its word "line"
        // and its one number 4; "dimensions" then is the spacing entry's word.
        {"a first line of 254 characters takes two reads", CONTENT,
         std::string(254, 'x') + "\nline 2\nline 3\nline 4\n" + entries211 + tail4 + "AB",
         "Reading %s\n4 x 0 x 0 voxels\nvoxel sizes: 2.000, 1.000, 1.000\n", "", 4, 0, 0, ""},
        {"a first line of 300 characters takes two reads", CONTENT,
         std::string(300, 'x') + "\nline 2\nline 3\nline 4\n" + entries211 + tail4 + "AB",
         "Reading %s\n4 x 0 x 0 voxels\nvoxel sizes: 2.000, 1.000, 1.000\n", "", 4, 0, 0, ""},
        {"a negative dimension", CONTENT, head4 + "dimensions -3 2 2\nspacing 1 1 1\n" + tail4 + "ABCD",
         "Reading %s\n-3 x 2 x 2 voxels\n" + sizes1 + "\n", "read_volume(): '%s' has a negative dimension", 0, 0, 0,
         ""},
        {"a zero dimension: an empty grid, the data unread", CONTENT, volume_header(0, 2, 2) + "ABCD",
         "Reading %s\n0 x 2 x 2 voxels\n" + sizes1 + "\n", "", 0, 2, 2, ""},
        // The spacing entry then starts at the bad token: "two" is its word, then 2, 2, and
        // "spacing" ends it.
        {"a non-numeric dimension", CONTENT, head4 + "dimensions two 2 2\nspacing 1 1 1\n" + tail4,
         "Reading %s\n0 x 0 x 0 voxels\nvoxel sizes: 2.000, 2.000, 0.000\n", "", 0, 0, 0, ""},
        {"a partly numeric dimension keeps its digits", CONTENT, head4 + "dimensions 2 3abc 4\nspacing 1 1 1\n" + tail4,
         "Reading %s\n2 x 3 x 0 voxels\nvoxel sizes: 4.000, 0.000, 0.000\n", "", 2, 3, 0, ""},
        {"dimensions too large for the index", CONTENT, head4 + "dimensions 65536 65536 2\nspacing 1 1 1\n" + tail4,
         "Reading %s\n65536 x 65536 x 2 voxels\n" + sizes1 + "\n",
         "read_volume(): '%s' has 65536 x 65536 x 2 voxels, " + unindexable, 0, 0, 0, ""},
        {"a dimension past the int range saturates", CONTENT,
         head4 + "dimensions 99999999999 2 1\nspacing 1 1 1\n" + tail4,
         "Reading %s\n2147483647 x 2 x 1 voxels\n" + sizes1 + "\n",
         "read_volume(): '%s' has 2147483647 x 2 x 1 voxels, " + unindexable, 0, 0, 0, ""},
        {"data shorter than the header says: the warning, the rest 0", CONTENT, volume_header(2, 2, 2) + "\1\2\3",
         "Reading %s\n2 x 2 x 2 voxels\n" + sizes1 + "\nWARNING: not all data could be read!\n", "", 2, 2, 2,
         std::string("\1\2\3\0\0\0\0\0", 8)},
        {"data longer than the header says: the rest unread", CONTENT, volume_header(2, 1, 1) + "ABCDEF",
         "Reading %s\n2 x 1 x 1 voxels\n" + sizes1 + "\n", "", 2, 1, 1, "AB"},
        {"a keyword of several megabytes", CONTENT,
         head4 + std::string(6 << 20, 'k') + " 2 1 1\nspacing 1 1 1\n" + tail4 + "AB",
         "Reading %s\n2 x 1 x 1 voxels\n" + sizes1 + "\n", "", 2, 1, 1, "AB"},
        // The four reads take 1016 characters; the rest of the line is the dimension entry's
        // word, and "line" stops its numbers.
        {"a skipped line of several megabytes", CONTENT,
         std::string(4 << 20, 'x') + "\nline 2\nline 3\nline 4\n" + entries211 + tail4 + "AB",
         "Reading %s\n0 x 0 x 0 voxels\nvoxel sizes: 2.000, 0.000, 0.000\n", "", 0, 0, 0, ""},
        // These bytes hold no whitespace-separated number where the entries are looked for.
        {"a file of random bytes: an empty grid", CONTENT, random,
         "Reading %s\n0 x 0 x 0 voxels\nvoxel sizes: 0.000, 0.000, 0.000\n", "", 0, 0, 0, ""},

        // Files of other formats, told by their signatures and refused with the way forward.
        {"gzip's magic", CONTENT, std::string("\x1f\x8b\x08\x00", 4) + random, "Reading %s\n",
         refused_as("a gzip-compressed file"), 0, 0, 0, ""},
        {"NIfTI-1, little-endian", CONTENT, nifti_header(348, false, std::string("n+1\0", 4)) + eight,
         "Reading %s\n", refused_as("a NIfTI-1 file"), 0, 0, 0, ""},
        {"NIfTI-1 header of a pair, big-endian", CONTENT, nifti_header(348, true, std::string("ni1\0", 4)),
         "Reading %s\n", refused_as("a NIfTI-1 file"), 0, 0, 0, ""},
        {"NIfTI-2", CONTENT, nifti_header(540, false, std::string("n+2\0\r\n\x1a\n", 8)) + eight, "Reading %s\n",
         refused_as("a NIfTI-2 file"), 0, 0, 0, ""},
        {"DICOM: the preamble, DICM and a group-0002 element", CONTENT, dicom_start + random, "Reading %s\n",
         refused_as("a DICOM file"), 0, 0, 0, ""},
        {"NRRD whose lines give no grid", CONTENT, nrrd + eight, "Reading %s\n", refused_as("a NRRD file"), 0, 0,
         0, ""},
        {"MetaImage whose lines give no grid", CONTENT, meta + eight, "Reading %s\n",
         refused_as("a MetaImage file"), 0, 0, 0, ""},
        {"MetaImage beginning with NDims", CONTENT, "NDims = 3\n" + meta + eight, "Reading %s\n",
         refused_as("a MetaImage file"), 0, 0, 0, ""},
        {"a NRRD signature with dimensions that are not all 1 or more", CONTENT,
         "NRRD0004\n" + head4.substr(7) + "dimensions 2 0 2\nspacing 1 1 1\n" + tail4, "Reading %s\n",
         refused_as("a NRRD file"), 0, 0, 0, ""},
        // The format's own size line where the dimension entry is read: numbers that parse
        // would give a grid of voxel sizes 0.
        {"a NRRD whose sizes: line is the fifth", CONTENT,
         "NRRD0004\ntype: uchar\ndimension: 3\nencoding: raw\nsizes: 2 1 1\nspacing 1 1 1\n" + tail4 + "AB",
         "Reading %s\n", refused_as("a NRRD file"), 0, 0, 0, ""},
        {"a MetaImage whose DimSize line is the fifth", CONTENT,
         "ObjectType = Image\nNDims = 3\nElementType = MET_UCHAR\nBinaryData = True\nDimSize= 2 1 1\n"
         "spacing 1 1 1\n" + tail4 + "AB",
         "Reading %s\n", refused_as("a MetaImage file"), 0, 0, 0, ""},

        // No text holds a NUL byte; as a keyword, a stream of them (/dev/zero) would never end.
        {"a header of NUL bytes", CONTENT, head4 + std::string(4096, '\0'), "Reading %s\n", binary_header, 0, 0,
         0, ""},
        {"/dev/zero, a header of NUL bytes without end", ZERO_DEVICE, "", "Reading %s\n", binary_header, 0, 0, 0, ""},
        {"a NUL byte in the spacing entry's keyword", CONTENT,
         head4 + "dimensions 2 1 1\nspa" + std::string(1, '\0') + "cing 1 1 1\n" + tail4 + "AB",
         "Reading %s\n2 x 1 x 1 voxels\n", binary_header, 0, 0, 0, ""},

        // Volume files whose free first lines only look like another format: they load.
        {"a first line that begins like NRRD", CONTENT,
         "NRRD0004 was the source's format\n" + head4.substr(7) + entries211 + tail4 + "AB",
         "Reading %s\n2 x 1 x 1 voxels\n" + sizes1 + "\n", "", 2, 1, 1, "AB"},
        {"a first line that begins like MetaImage", CONTENT,
         "ObjectType = Image, converted\n" + head4.substr(7) + entries211 + tail4 + "AB",
         "Reading %s\n2 x 1 x 1 voxels\n" + sizes1 + "\n", "", 2, 1, 1, "AB"},
        {"NDims without an = is no MetaImage", CONTENT, "NDims 3\n" + head4.substr(7) + "dimensions x\n",
         "Reading %s\n0 x 0 x 0 voxels\nvoxel sizes: 0.000, 0.000, 0.000\n", "", 0, 0, 0, ""},
        {"NIfTI's header size without its magic is read as a volume file", CONTENT,
         nifti_header(348, false, "") + eight,
         "Reading %s\n0 x 0 x 0 voxels\nvoxel sizes: 0.000, 0.000, 0.000\n", "", 0, 0, 0, ""},
        {"DICM at offset 128 followed by text", CONTENT,
         std::string(128, 'x') + "DICM is a word\n" + head4.substr(7) + entries211 + tail4 + "AB",
         "Reading %s\n2 x 1 x 1 voxels\n" + sizes1 + "\n", "", 2, 1, 1, "AB"},
    };
}

std::string case_path(const BadCase &c)
{
    switch (c.kind) {
    case MISSING:
        return temp_path("no-such-file.vol");
    case ZERO_DEVICE:
        return "/dev/zero";
    case ODD_NAME:
        return temp_path("no %s%n%d%% file.vol");
    case DIRECTORY:
        mkdir_for_test(temp_path("a-directory.vol"));
        return temp_path("a-directory.vol");
    case UNDER_A_FILE:
        return write_volume_file(volume_header(1, 1, 1), "A") + "/inside.vol";
    case CONTENT:
        break;
    }
    return write_volume_file(c.file, "");
}

// What isosurf adds to the reader's message on a path that cannot be opened: the system's reason.
std::string isosurf_reason(PathKind kind, const std::string &path)
{
    const char *reason = kind == MISSING || kind == ODD_NAME ? "No such file or directory"
                         : kind == DIRECTORY                 ? "Is a directory"
                         : kind == UNDER_A_FILE              ? "Not a directory"
                                                             : nullptr;
    return reason ? "isosurf: '" + path + "': " + reason + "\n" : "";
}

} // namespace

TEST_F(BadInput, ReaderOutcomeForEachBadFile)
{
    for (const BadCase &c : bad_cases()) {
        SCOPED_TRACE(c.why);
        reset_grid();
        std::string path = case_path(c);
        std::string error;
        bool ok = false;
        std::string out = capture_stdout([&] { ok = TryReadVolume(path.c_str(), &error); });
        EXPECT_EQ(out, with_path(c.printed, path));
        if (!c.error.empty()) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(error, with_path(c.error, path));
            EXPECT_EQ(volume, nullptr);
            continue;
        }
        ASSERT_TRUE(ok) << error;
        EXPECT_EQ(nx, c.nx);
        EXPECT_EQ(ny, c.ny);
        EXPECT_EQ(nz, c.nz);
        ASSERT_NE(volume, nullptr);
        EXPECT_EQ(grid_bytes(), c.voxels);
        fill_every_mode();
    }
}

TEST_F(BadInput, IsosurfOutcomeForEachBadFile)
{
    for (const BadCase &c : bad_cases()) {
        SCOPED_TRACE(c.why);
        std::string path = case_path(c);
        ProgramRun r = run_program({ISOSURF_PATH, path, "100"});
        std::string printed = with_path(c.printed, path);
        if (!c.error.empty()) {
            EXPECT_EQ(r.status, 255);
            EXPECT_EQ(r.err, with_path(c.error, path) + "\n" + isosurf_reason(c.kind, path));
            EXPECT_EQ(r.out, printed);
        } else {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out.substr(0, printed.size()), printed);
            EXPECT_NE(r.out.find("\nIso-value = 100\n"), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("\nmode=surface isovalue=100 epsilon=0 vertices="), std::string::npos) << r.out;
        }
        // The stream reads the same header with its own reader: the same refusals, no output
        // (a grid past what the viewer indexes is the stream's to read).
        if (!c.error.empty() && c.kind != MISSING && c.kind != ODD_NAME &&
            c.error.find("isosurf --stream") == std::string::npos) {
            const std::string out = temp_path("streamed.ply");
            r = run_program({ISOSURF_PATH, "--stream", "--no-progress", "-o", out, path, "100"});
            EXPECT_NE(r.status, 0);
            EXPECT_NE(r.err.find(with_path(c.error, path)), std::string::npos) << r.err;
            EXPECT_NE(access(out.c_str(), F_OK), 0) << "the stream left " << out;
        }
    }
}

// The viewer reads the file before it opens a window: a file it cannot use ends it there,
// with the reader's message.
TEST_F(BadInput, IsoviewEndsWith255OnFilesItCannotUse)
{
    const char *display = getenv("DISPLAY");
    ASSERT_TRUE(display && *display) << "DISPLAY is not set: ./test.sh runs these tests under Xvfb";
    for (const BadCase &c : bad_cases()) {
        if (c.error.empty())
            continue;
        SCOPED_TRACE(c.why);
        std::string path = case_path(c);
        // The GL driver's allocations outlive it, as in the viewer tests: no leak check.
        ProgramRun r = run_program({ISOVIEW_PATH, path, "100"}, {"ASAN_OPTIONS=detect_leaks=0"});
        EXPECT_FALSE(r.timed_out) << "isoview stayed open on '" << path << "' instead of refusing it";
        EXPECT_EQ(r.status, 255);
        EXPECT_NE(r.err.find(with_path(c.error, path) + "\n"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, with_path(c.printed, path));
    }
}

TEST_F(BadInput, UnreadableFileIsReportedLikeAMissingOne)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "running as root, which reads a mode-000 file anyway; the path through a regular file "
                        "covers a file that cannot be opened";
    std::string path = write_volume_file(volume_header(1, 1, 1), "A");
    ASSERT_EQ(chmod(path.c_str(), 0), 0);
    std::string error;
    std::string out = capture_stdout([&] { EXPECT_FALSE(TryReadVolume(path.c_str(), &error)); });
    EXPECT_EQ(out, "Reading " + path + "\n");
    EXPECT_EQ(error, with_path(open_error, path));
    ProgramRun r = run_program({ISOSURF_PATH, path, "100"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, with_path(open_error, path) + "\nisosurf: '" + path + "': Permission denied\n");
}

// Voxel sizes that make triangles of zero area, or of no real position at all: the fills
// run to the end, and every normal is (0, 0, 0) or of unit length, never NaN.
TEST_F(BadInput, FillsSurviveOddVoxelSizes)
{
    enum Normals { UNIT, ZERO, EITHER };
    struct SizeCase {
        const char *why;
        const char *spacing;
        const char *printed;
        Normals normals;
    };
    const SizeCase cases[] = {
        {"ordinary sizes, for reference", "1 1 1", "voxel sizes: 1.000, 1.000, 1.000", UNIT},
        {"all sizes 0: every triangle has zero area", "0 0 0", "voxel sizes: 0.000, 0.000, 0.000", ZERO},
        {"one size 0: the triangles across it keep an area", "0 1 1", "voxel sizes: 0.000, 1.000, 1.000", EITHER},
        {"negative sizes mirror the surface", "-1 -2 -3", "voxel sizes: -1.000, -2.000, -3.000", UNIT},
        {"NaN sizes", "nan nan nan", "voxel sizes: nan, nan, nan", ZERO},
        {"infinite sizes", "inf inf inf", "voxel sizes: inf, inf, inf", ZERO},
        {"one size -infinity", "-infinity 1 1", "voxel sizes: -inf, 1.000, 1.000", ZERO},
        {"a size past the float range reads as infinity", "1e39 1 1", "voxel sizes: inf, 1.000, 1.000", ZERO},
        {"sizes of 2^127, near the float limit: the cross product overflows",
         "170141183460469231731687303715884105728 170141183460469231731687303715884105728 1",
         "voxel sizes: 170141183460469231731687303715884105728.000, 170141183460469231731687303715884105728.000, "
         "1.000",
         EITHER},
        {"tiny sizes: the cross product underflows", "1e-30 1e-30 1e-30", "voxel sizes: 0.000, 0.000, 0.000",
         EITHER},
    };
    std::vector<unsigned char> centre(27, 0);
    centre[13] = 200;  // one bright voxel: a small closed surface at isovalue 100
    const std::string data(centre.begin(), centre.end());
    long long reference_triangles = -1;
    for (const SizeCase &c : cases) {
        SCOPED_TRACE(c.why);
        reset_grid();
        std::string path = write_volume_file(head4 + "dimensions 3 3 3\nspacing " + c.spacing + "\n" + tail4, data);
        std::string error;
        std::string out = capture_stdout([&] { ASSERT_TRUE(TryReadVolume(path.c_str(), &error)); });
        std::vector<std::string> lines = split_lines(out);
        ASSERT_EQ(lines.size(), 3u) << out;
        EXPECT_EQ(lines[2], c.printed);

        fill_every_mode();
        std::string printed = capture_stdout([] { FillArraysForDisplayMode(MODE_ISOSURFACE); });
        long long triangles = -1;
        sscanf(printed.c_str(), "Filling vertex/normal arrays... generated %lld triangles", &triangles);
        if (reference_triangles < 0)
            reference_triangles = triangles;
        EXPECT_GT(triangles, 0);
        EXPECT_EQ(triangles, reference_triangles) << "the sizes place the surface, they do not choose it";
        EXPECT_EQ(num_vertices_in_array, 3 * triangles);
        for (int v = 0; v < num_vertices_in_array; v++) {
            const float *n = normals + 3 * (size_t)v;
            double len = std::sqrt((double)n[0] * n[0] + (double)n[1] * n[1] + (double)n[2] * n[2]);
            if (c.normals == ZERO) {
                ASSERT_EQ(len, 0) << "vertex " << v;
            } else if (c.normals == UNIT) {
                ASSERT_NEAR(len, 1, 1e-5) << "vertex " << v;
            }
        }
    }
}

// The header asks for 2,000,000,000 bytes, more than the process may have: the message and
// exit status 255, from the reader and from isosurf.
TEST(BadInputDeathTest, AllocationFailureEndsWith255AndSaysHowMuch)
{
    std::string path = write_volume_file(head4 + "dimensions 2000 1000 1000\nspacing 1 1 1\n" + tail4, "ABCD");
    std::string message =
        "read_volume(): '" + path + "' needs 2000000000 bytes for its voxels and they could not be allocated";
#ifdef UNDER_ASAN
    // The limit reaches the death test's child only when it starts afresh.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char *old = getenv("ASAN_OPTIONS");
    std::string saved = old ? old : "";
    limit_allocations();
#endif
    EXPECT_EXIT(
        {
            limit_allocations();
            read_volume(path.c_str());
            exit(0);
        },
        // A child started afresh writes its own fixture, whose number may differ from the parent's.
        testing::ExitedWithCode(255),
        "read_volume\\(\\): '.*/fixture[0-9]*\\.vol' needs 2000000000 bytes for its voxels and they could not be "
        "allocated\n$");
#ifdef UNDER_ASAN
    setenv("ASAN_OPTIONS", saved.c_str(), 1);
#endif
    ProgramRun r = run_program({ISOSURF_PATH, path, "100"}, {}, true);
    EXPECT_EQ(r.status, 255);
    // The sanitizer says so too, on a line of its own before the message.
    EXPECT_EQ(r.err.substr(r.err.size() - std::min(r.err.size(), message.size() + 1)), message + "\n") << r.err;
    EXPECT_EQ(r.out, "Reading " + path + "\n2000 x 1000 x 1000 voxels\nvoxel sizes: 1.000, 1.000, 1.000\n");
}

// The inputs the fuzzer found, each with its outcome, then every seed and regression input:
// each loads or fails with the reader's message, and a small grid survives the fills.
TEST_F(BadInput, FuzzerFindsAndSeeds)
{
    struct Find {
        const char *file;
        const char *error_part;  // nullptr: it loads
        int nx, ny, nz;
    };
    const Find finds[] = {
        {"voxel_count_past_64_bits.vol", "more than the 2147483647 that can be indexed", 0, 0, 0},
        {"empty_grid_with_long_axis.vol", nullptr, 2147483647, 0, 0},
        {"empty_grid_with_two_long_axes.vol", nullptr, 0, 2147483647, 2147483647},
    };
    const std::string dir = std::string(SOURCE_DIR) + "/tests/fuzz/";
    for (const Find &f : finds) {
        SCOPED_TRACE(f.file);
        reset_grid();
        std::string path = dir + "regressions/" + f.file;
        std::string error;
        bool ok = false;
        capture_stdout([&] { ok = TryReadVolume(path.c_str(), &error); });
        if (f.error_part) {
            EXPECT_FALSE(ok);
            EXPECT_NE(error.find(f.error_part), std::string::npos) << error;
            continue;
        }
        ASSERT_TRUE(ok) << error;
        EXPECT_EQ(nx, f.nx);
        EXPECT_EQ(ny, f.ny);
        EXPECT_EQ(nz, f.nz);
        fill_every_mode();  // an empty grid: nothing to visit, however long its other axes
        EXPECT_EQ(num_vertices_in_array, 0);
    }
    int files = 0;
    for (const char *sub : {"corpus", "regressions"}) {
        DIR *d = opendir((dir + sub).c_str());
        ASSERT_NE(d, nullptr) << dir + sub;
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            std::string path = dir + sub + "/" + e->d_name;
            SCOPED_TRACE(path);
            files++;
            reset_grid();
            std::string error;
            bool ok = false;
            capture_stdout([&] { ok = TryReadVolume(path.c_str(), &error); });
            if (!ok) {
                EXPECT_EQ(error.rfind("read_volume(): ", 0), 0u) << error;
                EXPECT_EQ(volume, nullptr);
                continue;
            }
            ASSERT_NE(volume, nullptr);
            if ((long long)nx * ny * nz <= 4096)
                fill_every_mode();
        }
        closedir(d);
    }
    EXPECT_GT(files, 0);
}

// A noisy volume whose surface needs far more vertices than the budget allows: isosurf keeps
// what fits, prints the one warning, exits 0, and its memory stays near the budget.
TEST_F(BadInput, IsosurfKeepsAHugeSurfaceWithinTheBudget)
{
    const int n = 96, budget = 1200000;
    std::vector<unsigned char> noise = MakeNoise(n, n, n, 7);
    std::string path = temp_path("noise96.vol"), error;
    ASSERT_TRUE(WriteVolume(path.c_str(), "noise", noise.data(), n, n, n, 1, 1, 1, &error)) << error;
    ProgramRun r = run_program({ISOSURF_PATH, path, "128"}, {"ISOVIEW_VERTEX_BUDGET=" + std::to_string(budget)});
    ASSERT_EQ(r.status, 0) << r.err;
    long long triangles = -1;
    size_t at = r.out.find("generated ");
    ASSERT_NE(at, std::string::npos) << r.out;
    sscanf(r.out.c_str() + at, "generated %lld triangles", &triangles);
    ASSERT_GT(3 * triangles, 4LL * budget) << "the surface must need several times the budget";

    std::vector<std::string> warnings;
    for (const std::string &line : split_lines(r.out))
        if (line.rfind("WARNING: ", 0) == 0)
            warnings.push_back(line);
    ASSERT_EQ(warnings.size(), 1u) << r.out;
    char expected[256];
    snprintf(expected, sizeof expected,
             "WARNING: vertex arrays full: kept %d vertices, dropped the other %lld (budget %d vertices, %d MB)",
             budget, 3 * triangles - budget, budget, budget * 24 >> 20);
    EXPECT_EQ(warnings[0], expected);
    EXPECT_NE(r.out.find("vertices=" + std::to_string(budget) + " "), std::string::npos) << r.out;

    // The arrays may take the budget's 24 bytes a vertex; the grid and the program itself
    // come on top. The whole surface would have needed 3 * triangles * 24 bytes.
    long budget_kb = (long)budget * 24 / 1024;
    long whole_kb = (long)(3 * triangles * 24 / 1024);
#ifdef UNDER_ASAN
    const long overhead_kb = 160 * 1024;  // the sanitizer's own memory
#else
    const long overhead_kb = 48 * 1024;
#endif
    printf("isosurf peak RSS %ld KB with a budget of %ld KB; the whole surface needs %ld KB\n", r.max_rss_kb,
           budget_kb, whole_kb);
    EXPECT_LT(r.max_rss_kb, budget_kb + overhead_kb);
    EXPECT_GT(whole_kb, budget_kb + overhead_kb) << "the test must be able to tell a kept budget from none";
}

// A file of a few bytes whose header promises 2,000,000,000 voxels loads, with the warning,
// as a grid of zeros; the bytes it lacks cost no memory, only address space.
TEST_F(BadInput, ShortFileWithAHugeHeaderTakesNoMemoryForWhatItLacks)
{
    std::string path = write_volume_file(head4 + "dimensions 2000 1000 1000\nspacing 1 1 1\n" + tail4, "ABCD");
    ProgramRun r = run_program({ISOSURF_PATH, "--mode", "points", path, "65"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\nWARNING: not all data could be read!\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("vertices=1 "), std::string::npos) << "one voxel of value 65 ('A')\n" << r.out;
#ifdef UNDER_ASAN
    const long limit_kb = 512 * 1024;  // the sanitizer keeps an eighth of the block as shadow
#else
    const long limit_kb = 128 * 1024;
#endif
    printf("isosurf peak RSS %ld KB for a 2,000,000,000-voxel header over 4 bytes of data\n", r.max_rss_kb);
    EXPECT_LT(r.max_rss_kb, limit_kb);
}
