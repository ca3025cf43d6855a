// Helpers shared by the tests: volume-file fixtures, stdout capture, grid set-up.
#pragma once

#include <string>
#include <vector>

#include "gtest/gtest.h"

// Writes header_text followed by data to a new file in a temporary directory and returns
// its path. The directory lives as long as the test program.
std::string write_volume_file(const std::string &header_text, const std::string &data);

// The standard header for a grid of the given size and spacing.
std::string volume_header(int nx, int ny, int nz, float sx = 1, float sy = 1, float sz = 1);

// A path inside the test program's temporary directory; nothing is created.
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

// Vertices and normals as a fill leaves them, 3 floats a vertex each.
struct Mesh {
    std::vector<float> v, n;
    long long triangles = 0;  // of an isosurface
    long long vertices() const { return (long long)v.size() / 3; }
};

// What the fill of mode (MODE_POINTS, MODE_BOXES, MODE_ISOSURFACE) gives for the grid and
// settings, built the plain way from the public pieces: points and boxes voxel by voxel in
// storage order for |value - isovalue| <= epsilon; the isosurface cell by cell with get_cell
// and generate_cell_triangles, x outermost and z innermost, each triangle with the face
// normal of its winding, or (0, 0, 0) unless the cross product's squared length is positive
// and finite. The arrays are not touched.
Mesh reference_fill(int mode);

// Appends the mesh to the arrays one AddVertexToArray at a time, so that a budget cuts it
// where it cuts the plain fill; returns the vertices offered.
long long append_to_arrays(const Mesh &m);

// A copy of the arrays; the storage is then overwritten with a byte pattern, so that a fill
// run next cannot pass by leaving these vertices in place.
Mesh copy_and_scribble_arrays();

// Compares the arrays with the mesh as bytes (so -0 differs from 0 and NaNs compare) and
// names the first vertex that differs: all of them, the count included, or with `count` the
// first `count` only.
testing::AssertionResult arrays_equal(const Mesh &m);
testing::AssertionResult arrays_equal(const Mesh &m, long long count);

// The viewer's names, defined in source/main.cpp (which has no header) and linked into
// viewer_tests; its main is renamed viewer_main there.
struct timeval;
extern int display_mode, use_arrays, regenerate_arrays, display_fps_counter, entered_number, backface_culling;
extern float camDistance, camRotZ, camAzimuth;
extern int mouse_mode, mx, my, buttons_held;
extern float saved_camRotZ, saved_camAzimuth, saved_camDistance;
extern int frames_drawn;
extern struct timeval t0, t1;
int viewer_main(int argc, char **argv);
// Puts the callbacks' settings, the camera angles and the mouse back at their start-up
// values, with culling off (defined beside the GL test entry, which links the viewer).
void reset_viewer_state();
void initialize_volume(const char *filename, unsigned char iso);
void InitOpenGL();
void ReSizeScene(int Width, int Height);
void SetupCamera();
void DrawVolumeAxes();
void DrawScene();
void keyPressed(unsigned char key, int x, int y);
void specialKeyPressed(int key, int x, int y);
void mouseFunc(int button, int state, int x, int y);
void motionFunc(int x, int y);
void DrawVolumeUsingCurrentDisplayMode();
void DrawVolumeAsPoints();
void DrawVolumeAsCubes();
void DrawVolumeAsIsosurface();
void ChooseDrawPath();
bool DrawingFromBuffers();
void ChooseLighterSurface();
bool SurfaceIsSlow(long long triangles, double cost);
long long LighterTriangleBudget(long long triangles, double cost);
