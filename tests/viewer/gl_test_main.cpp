// The entry of the test programs that call GL: the viewer's functions and callbacks need a
// current context, so one GLUT window stays open for the whole run. Listing the tests (done
// at build time) needs none. Without a display the run fails; it never skips.
#include <GL/freeglut.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gl_test_main.h"
#include "gtest/gtest.h"
#include "test_support.h"
#include "viewer/viewer.h"

void reset_viewer_state()
{
    display_mode = 2, use_arrays = 1, regenerate_arrays = 1, display_fps_counter = 0;
    entered_number = 0, backface_culling = 0;
    camRotZ = 45, camAzimuth = 20;
    mouse_mode = 0, mx = 0, my = 0, buttons_held = 0;
    saved_camRotZ = 0, saved_camAzimuth = 0, saved_camDistance = 0;
    frames_drawn = 0;
    glDisable(GL_CULL_FACE);
}

static const char *program = "";

static void fail_without_display(const char *format, va_list args)
{
    fprintf(stderr, "%s: cannot open a GLUT window: ", program);
    vfprintf(stderr, format, args);
    fprintf(stderr, "\nThese tests need an X display; ./test.sh runs them under Xvfb.\n");
    exit(1);
}

int main(int argc, char **argv)
{
    const char *slash = strrchr(argv[0], '/');
    program = slash ? slash + 1 : argv[0];
    testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests))
        return RUN_ALL_TESTS();
    const char *display = getenv("DISPLAY");
    if (!display || !*display) {
        fprintf(stderr, "%s: DISPLAY is not set. These tests need an X display; ./test.sh runs them under Xvfb.\n",
                program);
        return 1;
    }
    glutInitErrorFunc(fail_without_display);
    glutInit(&argc, argv);
    glutInitDisplayMode(GLUT_RGBA | GLUT_DOUBLE | GLUT_ALPHA | GLUT_DEPTH);
    glutInitWindowSize(640, 480);
    glutCreateWindow(program);
    return RUN_ALL_TESTS();
}
