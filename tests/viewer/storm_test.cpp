// Storms of random input against the viewer's callbacks in a real GLUT window: thousands of
// keys, button events and drags, with frames drawn in between, must leave every setting in
// its range and the camera finite, the elevation within +-89.99 and the distance >= 0.01.
#include <GL/freeglut.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "surface/arrays.h"
#include "gl_test_main.h"
#include "gtest/gtest.h"
#include "synthetic.h"
#include "test_support.h"
#include "viewer/viewer.h"
#include "volume/volume.h"

namespace {

// Window coordinates as GLUT may report them, mostly inside a 640 x 480 window, sometimes
// far outside it (a drag that leaves the window), now and then at the int limits.
int coordinate(random_stream &r)
{
    switch (r.below(20)) {
    case 0:
        return r.below(2) ? 2147483647 : -2147483647 - 1;
    case 1:
    case 2:
        return r.below(200001) - 100000;
    default:
        return r.below(800) - 80;
    }
}

unsigned char storm_key(random_stream &r)
{
    static const char command_keys[] = "iepcsabf[]{}";
    switch (r.below(4)) {
    case 0:
        return (unsigned char)command_keys[r.below((int)strlen(command_keys))];
    case 1:
        return (unsigned char)('0' + r.below(10));
    default: {
        unsigned char k;
        do
            k = (unsigned char)r.below(256);
        while (k == 'q');  // the quit key ends the process; it has its own test
        return k;
    }
    }
}

class Storm : public testing::Test {
protected:
    void SetUp() override
    {
        reset_viewer_state();
        isovalue = 100, epsilon = 0;
    }
};

// Everything the callbacks change, checked after every event.
void expect_sane_state(long event)
{
    ASSERT_TRUE(std::isfinite(camDistance) && std::isfinite(camRotZ) && std::isfinite(camAzimuth))
        << "event " << event << ": camera " << camDistance << " " << camRotZ << " " << camAzimuth;
    ASSERT_GE(camAzimuth, -89.99f) << "event " << event;
    ASSERT_LE(camAzimuth, 89.99f) << "event " << event;
    ASSERT_GE(camDistance, 0.01f) << "event " << event;
    ASSERT_TRUE(mouse_mode == 0 || mouse_mode == 2) << "event " << event << ": mouse_mode " << mouse_mode;
    ASSERT_TRUE(display_mode >= 0 && display_mode <= 2) << "event " << event;
    ASSERT_TRUE(use_arrays == 0 || use_arrays == 1) << "event " << event;
    ASSERT_TRUE(backface_culling == 0 || backface_culling == 1) << "event " << event;
    ASSERT_TRUE(display_fps_counter == 0 || display_fps_counter == 1) << "event " << event;
    ASSERT_EQ(glIsEnabled(GL_CULL_FACE), backface_culling ? GL_TRUE : GL_FALSE) << "event " << event;
    ASSERT_LE(num_vertices_in_array, vertex_budget) << "event " << event;
}

// Runs `events` random events on the loaded grid, a frame every `frame_every` of them.
void run_storm(uint64_t seed, long events, int frame_every)
{
    random_stream r = {seed};
    std::string out = capture_stdout([&] {
        for (long e = 0; e < events; e++) {
            switch (r.below(10)) {
            case 0:
            case 1:
            case 2:
                keyPressed(storm_key(r), coordinate(r), coordinate(r));
                break;
            case 3:
                specialKeyPressed(r.below(200), coordinate(r), coordinate(r));
                break;
            case 4:
            case 5:
                // Buttons 0-2, the wheel's 3 and 4, and a few GLUT never sends; states 0 and 1
                // mostly, and an odd one.
                mouseFunc(r.below(8), r.below(9) ? r.below(2) : r.below(5) - 2, coordinate(r), coordinate(r));
                break;
            default:
                motionFunc(coordinate(r), coordinate(r));
                break;
            }
            expect_sane_state(e);
            if (testing::Test::HasFatalFailure())
                return;
            if (e % frame_every == 0)
                DrawScene();
        }
        DrawScene();
    });
    EXPECT_NE(out.find("Filling vertex/normal arrays... "), std::string::npos);
}

} // namespace

TEST_F(Storm, RandomKeysButtonsAndDragsKeepTheStateInRange)
{
    std::vector<unsigned char> blobs = MakeBlobs(24, 20, 16);
    set_grid(24, 20, 16, blobs, 1, 1, 1.5f);
    camDistance = 2 * nx * sizex;
    for (uint64_t seed : {1, 2, 3}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        run_storm(seed, 10000, 50);
        if (HasFatalFailure())
            return;
    }
}

// Voxel widths that make a distance drag's step tiny, huge or negative: the distance still
// never goes below 0.01 and stays finite.
TEST_F(Storm, DistanceDragsWithOddVoxelWidths)
{
    for (float width : {1e-30f, 1e30f, -3.0f, 0.0f}) {
        SCOPED_TRACE("sizex " + std::to_string(width));
        set_grid(2, 2, 2, {0, 1, 2, 3, 4, 5, 6, 7}, width, 1, 1);
        camDistance = 1;
        random_stream r = {7};
        for (long e = 0; e < 5000; e++) {
            int button = r.below(2) ? GLUT_RIGHT_BUTTON : GLUT_LEFT_BUTTON;
            mouseFunc(button, GLUT_DOWN, coordinate(r), coordinate(r));
            motionFunc(coordinate(r), coordinate(r));
            mouseFunc(button, GLUT_UP, coordinate(r), coordinate(r));
            expect_sane_state(e);
            if (HasFatalFailure())
                return;
        }
    }
}

// A grid with a dimension of 0 and two of 2^31 - 1 holds no voxel: the immediate-mode
// paths visit nothing instead of looping over the empty axes.
TEST_F(Storm, EmptyGridWithLongAxesDrawsAtOnce)
{
    set_grid(0, 2147483647, 2147483647, {0});
    use_arrays = 0;
    for (int mode : {MODE_POINTS, MODE_BOXES, MODE_ISOSURFACE}) {
        display_mode = mode;
        DrawScene();
    }
    use_arrays = 1;
    for (int mode : {MODE_POINTS, MODE_BOXES, MODE_ISOSURFACE}) {
        display_mode = mode;
        regenerate_arrays = 1;
        capture_stdout([] { DrawScene(); });
        EXPECT_EQ(num_vertices_in_array, 0);
    }
}

namespace {

// The window comes from the shared test entry; the storms also need the viewer's GL state,
// and a small budget, so that a storm that selects every voxel as a box cannot take the machine.
class StormEnvironment : public testing::Environment {
    void SetUp() override
    {
        setenv("ISOVIEW_VERTEX_BUDGET", "600000", 1);
        SetVertexBudget();
        InitOpenGL();
        ReSizeScene(640, 480);
    }
};

testing::Environment *const storm_environment = testing::AddGlobalTestEnvironment(new StormEnvironment);

} // namespace
