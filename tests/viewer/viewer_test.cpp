// The viewer's state changes, camera and drawing entry, called in a real GLUT window.
#include <GL/freeglut.h>
#include <unistd.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>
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

// Every global the viewer's callbacks read, at its start-up value, on a 2x2x2 grid of 0..7.
class Viewer : public testing::Test {
protected:
    // Table-driven tests also call this by hand at the head of each case, so one case's keys,
    // drags or grid do not carry over into the next. It leaves regenerate_arrays at 1, so a test
    // that wants to see whether a key asks for a rebuild must clear the flag afterwards.
    void SetUp() override
    {
        reset_viewer_state();
        isovalue = 128, epsilon = 0;
        camDistance = 100;
        set_grid(2, 2, 2, {0, 1, 2, 3, 4, 5, 6, 7});
        InitOpenGL();
        ReSizeScene(640, 480);
    }
};

// A 3x3x3 grid with a bright centre voxel: a small closed surface at any isovalue 1..199.
std::vector<unsigned char> bright_centre()
{
    // With x running fastest, voxel (1, 1, 1) of a 3x3x3 grid is byte 1 + 3 * 1 + 9 * 1 = 13. The
    // 26 zeros around it close the surface inside the grid.
    std::vector<unsigned char> bytes(27, 0);
    bytes[13] = 200;
    return bytes;
}

// Sends each character as its own key event at window position (0, 0), in order, so a string such
// as "130i" plays as three digits followed by the command that uses them.
void press(const std::string &keys)
{
    for (char k : keys)
        keyPressed((unsigned char)k, 0, 0);
}

//-----------------------------------------------------------------------------
// Start-up
//-----------------------------------------------------------------------------

TEST_F(Viewer, IsovalueArgumentReadsLikeAtoiThenKeepsLowByte)
{
    // The voxels play no part here: one small file of zeros serves all the argument cases, since
    // what is checked is the iso-value that is reported last and stored.
    std::string file = write_volume_file(volume_header(4, 1, 1), std::string(4, '\0'));
    for (const isovalue_argument_case &c : IsovalueArgumentCases()) {
        SCOPED_TRACE(c.why);
        std::string out = capture_stdout([&] { initialize_volume(file.c_str(), IsovalueFromArgument(c.text)); });
        std::vector<std::string> lines = split_lines(out);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "Iso-value = " + std::to_string(c.isovalue));
        EXPECT_EQ(isovalue, c.isovalue);
    }
}

TEST_F(Viewer, EyeStartsTwoVolumeWidthsAway)
{
    // The first distance is 2 * 64 * 1.5 = 192. In the second case 2 * 1200000000 = 2.4e9 is past
    // the largest int, 2147483647, so the product has to be formed in floating point. That file is
    // a header with no voxel bytes, and the test still expects nx and the distance to be set from
    // it.
    struct Case { const char *why; int nx; float sx; size_t bytes; float distance; };
    static const Case cases[] = {
        {"64 voxels of 1.5", 64, 1.5f, 64, 192},
        {"a very wide grid: 2 * nx does not overflow", 1200000000, 1, 0, 2.4e9f},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        SetUp();
        std::string file = write_volume_file(volume_header(c.nx, 1, 1, c.sx, 1, 1), std::string(c.bytes, '\0'));
        capture_stdout([&] { initialize_volume(file.c_str(), 7); });
        EXPECT_EQ(nx, c.nx);
        EXPECT_FLOAT_EQ(camDistance, c.distance);
    }
}

TEST_F(Viewer, EyeDistanceStaysFiniteWhateverTheVoxelWidth)
{
    // The columns are the distance after loading, after a drag 10 pixels down and after one 10
    // pixels up, both measured from the press. For 2.6e36 the start is 3.328e38, inside the
    // floats; 2.6e37 more passes FLT_MAX and is held there, and 2.6e37 less gives 3.068e38. A
    // negative infinite width turns the directions round, so dragging up goes to FLT_MAX.
    struct Case { const char *why; const char *width; float start, farther, nearer; };
    static const Case cases[] = {
        {"2 * 64 * 1e38 is past the floats", "1e38", FLT_MAX, FLT_MAX, 0.01f},
        {"an infinite width", "inf", FLT_MAX, FLT_MAX, 0.01f},
        {"a negative infinite width", "-inf", 0.01f, 0.01f, FLT_MAX},
        {"a NaN width", "nan", 0.01f, 0.01f, 0.01f},
        {"a width just inside the floats is kept", "2.6e36", 2.6e36f * 128, FLT_MAX,
         (float)(2.6e36f * 128.0 - 10 * (double)2.6e36f)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        SetUp();
        std::string header = volume_header(64, 1, 1);
        // The width is spliced in as text so that the reader of the header meets the words "inf"
        // and "nan" themselves. The 9 is the length of "spacing 1", so what follows the first
        // width in the header stays as it was.
        header.replace(header.find("spacing 1"), 9, std::string("spacing ") + c.width);
        std::string file = write_volume_file(header, std::string(64, '\0'));
        capture_stdout([&] { initialize_volume(file.c_str(), 7); });
        EXPECT_EQ(camDistance, c.start);

        // The press at y = 100 is the anchor for the three motions below: they are 0, +10 and -10
        // pixels from it, not steps from one another. With an infinite width the first offset is 0
        // * infinity, a NaN, which must not reach camDistance.
        mouseFunc(GLUT_RIGHT_BUTTON, GLUT_DOWN, 0, 100);
        motionFunc(50, 100);  // no vertical motion: the distance stays, whatever 0 * width is
        EXPECT_EQ(camDistance, c.start);
        motionFunc(0, 110);
        EXPECT_EQ(camDistance, c.farther);
        motionFunc(0, 90);
        EXPECT_EQ(camDistance, c.nearer);
        mouseFunc(GLUT_RIGHT_BUTTON, GLUT_UP, 0, 90);

        // An orbit after the distance drag must leave the distance as the last motion set it, even
        // with an infinite or NaN width, and must keep both angles finite.
        mouseFunc(GLUT_LEFT_BUTTON, GLUT_DOWN, 0, 0);
        motionFunc(40, 40);
        mouseFunc(GLUT_LEFT_BUTTON, GLUT_UP, 40, 40);
        EXPECT_EQ(camDistance, c.nearer);
        EXPECT_TRUE(std::isfinite(camRotZ) && std::isfinite(camAzimuth));
    }
}

// SetUp has already run InitOpenGL, so the body just reads the state back from GL. Reading it
// through GL, not through the viewer's variables, shows what the driver really holds.
TEST_F(Viewer, InitOpenGLSetsLitFlatDepthTestedState)
{
    GLfloat v[4];
    glGetFloatv(GL_COLOR_CLEAR_VALUE, v);
    EXPECT_FLOAT_EQ(v[0], 0.7f);
    EXPECT_FLOAT_EQ(v[1], 0.7f);
    EXPECT_FLOAT_EQ(v[2], 1.0f);
    EXPECT_FLOAT_EQ(v[3], 1.0f);
    EXPECT_TRUE(glIsEnabled(GL_COLOR_MATERIAL));
    EXPECT_TRUE(glIsEnabled(GL_LIGHTING));
    EXPECT_TRUE(glIsEnabled(GL_LIGHT0));
    EXPECT_TRUE(glIsEnabled(GL_DEPTH_TEST));
    EXPECT_FALSE(glIsEnabled(GL_CULL_FACE));
    GLint i;
    glGetIntegerv(GL_DEPTH_FUNC, &i);
    // With GL_LEQUAL a fragment at the same depth as the stored one passes, so on a depth tie the
    // triangle drawn later wins. That makes the drawing order part of the picture.
    EXPECT_EQ(i, GL_LEQUAL);
    glGetIntegerv(GL_SHADE_MODEL, &i);
    EXPECT_EQ(i, GL_FLAT);
    glGetIntegerv(GL_LIGHT_MODEL_TWO_SIDE, &i);
    EXPECT_EQ(i, 1);
    glGetIntegerv(GL_LIGHT_MODEL_LOCAL_VIEWER, &i);
    EXPECT_EQ(i, 1);
    glGetLightfv(GL_LIGHT0, GL_AMBIENT, v);
    EXPECT_FLOAT_EQ(v[0], 0.4f);
    EXPECT_FLOAT_EQ(v[3], 0.0f);
    // (0, 0, 0, 1) is also GL's default specular colour, so this holds as long as the setup gives
    // back faces no highlight.
    glGetMaterialfv(GL_BACK, GL_SPECULAR, v);
    EXPECT_FLOAT_EQ(v[0], 0.0f);
    EXPECT_FLOAT_EQ(v[3], 1.0f);
    // GL keeps an error until it is read, so one query at the end also catches an error raised
    // earlier, by the setup or by the reads above.
    EXPECT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
}

//-----------------------------------------------------------------------------
// Camera and frame
//-----------------------------------------------------------------------------

// gluPerspective's matrix holds f/aspect and f: the aspect is their ratio.
TEST_F(Viewer, ReSizeSceneKeepsAValidProjectionForAnyWindow)
{
    // The expected aspect is worked out in floating point from the sizes after a 0 has been raised
    // to 1: 300 / 600 must give 0.5, where an integer division would give 0 and a projection that
    // cannot be used.
    struct Case { const char *why; int width, height; double aspect; int viewport_width, viewport_height; };
    static const Case cases[] = {
        {"the start-up window", 640, 480, 640.0 / 480, 640, 480},
        {"height 0 is taken as 1, viewport too", 640, 0, 640, 640, 1},
        {"width 0 is taken as 1, viewport too", 0, 480, 1.0 / 480, 1, 480},
        {"both 0: a one-pixel window", 0, 0, 1, 1, 1},
        {"taller than wide is a fraction, not 0", 300, 600, 0.5, 300, 600},
        {"a very tall window", 1, 1000, 0.001, 1, 1000},
        {"a quotient with a remainder", 700, 400, 1.75, 700, 400},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        ReSizeScene(c.width, c.height);
        GLfloat p[16];
        glGetFloatv(GL_PROJECTION_MATRIX, p);
        // The projection's f is the cotangent of half the vertical field of view; 22.5 degrees is
        // half of 45, which gives about 2.4142.
        double f = 1 / tan(22.5 * M_PI / 180);
        EXPECT_NEAR(p[5], f, 1e-5);
        // The tolerance is scaled by the aspect because the cases run from 0.001 to 640; one
        // absolute tolerance would be far too loose at one end or too tight at the other.
        EXPECT_NEAR(p[5] / p[0], c.aspect, c.aspect * 1e-5);
        // For near n and far f, gluPerspective stores p[10] = (f + n) / (n - f) and p[14] = 2fn /
        // (n - f). Then p[10] - 1 = 2f / (n - f), and the quotient is n whatever the far plane is.
        EXPECT_NEAR(p[14] / (p[10] - 1), 0.1, 1e-4);  // the near plane
        GLint viewport[4];
        glGetIntegerv(GL_VIEWPORT, viewport);
        EXPECT_EQ(viewport[2], c.viewport_width);
        EXPECT_EQ(viewport[3], c.viewport_height);
        GLint mode;
        // The resize must end with the modelview matrix selected and reset, or later matrix calls
        // would change the projection. In the 16 values the diagonal sits at 0, 5, 10 and 15, the
        // multiples of 5.
        glGetIntegerv(GL_MATRIX_MODE, &mode);
        EXPECT_EQ(mode, GL_MODELVIEW);
        GLfloat m[16];
        glGetFloatv(GL_MODELVIEW_MATRIX, m);
        for (int k = 0; k < 16; k++)
            EXPECT_EQ(m[k], k % 5 == 0 ? 1.0f : 0.0f);
    }
    EXPECT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
}

// The eye in the volume's own coordinates: the modelview is a rotation R and a translation
// t, so the eye (the point that maps to the origin) is -R^T t.
vec3 eye_from_modelview()
{
    GLfloat m[16];  // column-major: R(i, j) = m[4j + i], t = m[12..14]
    glGetFloatv(GL_MODELVIEW_MATRIX, m);
    // Component j is minus the dot product of column j of R with t. Using the transpose as the
    // inverse holds for a pure rotation; a scale in the modelview would make this result wrong.
    float e[3];
    for (int j = 0; j < 3; j++)
        e[j] = -(m[4 * j] * m[12] + m[4 * j + 1] * m[13] + m[4 * j + 2] * m[14]);
    return v3_create(e[0], e[1], e[2]);
}

TEST_F(Viewer, SetupCameraPutsEyeOnItsSphereWithTheLightThere)
{
    // The unit direction is (cos a cos r, -cos a sin r, sin a) for azimuth a and rotation r. At
    // the start-up angles cos 20 * cos 45 = 0.9397 * 0.7071 = 0.6645 and sin 20 = 0.3420. The
    // minus sign is why a rotation of 90 lands on -y.
    struct Case { const char *why; float rotz, azimuth; double x, y, z; };  // eye / distance
    static const Case cases[] = {
        {"start-up angles", 45, 20, 0.6645, -0.6645, 0.3420},
        {"azimuth 0, rotation 0: on +x", 0, 0, 1, 0, 0},
        {"rotation 90: on -y", 90, 0, 0, -1, 0},
        {"rotation 180: on -x", 180, 0, -1, 0, 0},
        {"rotation is not wrapped: 450 is 90", 450, 0, 0, -1, 0},
        {"below the x-y plane", 0, -30, 0.8660, 0, -0.5},
        {"just short of the pole", 0, 89.99f, 0.000175, 0, 1},
    };
    // An uneven grid, so a wrong centre shows.
    set_grid(4, 6, 8, std::vector<unsigned char>(4 * 6 * 8, 0), 1.5f, 1, 2);
    // Half the grid's extent on each axis: 4 * 1.5 / 2 = 3, 6 * 1 / 2 = 3 and 8 * 2 / 2 = 8.
    const vec3 centre = v3_create(3, 3, 8);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        camRotZ = c.rotz, camAzimuth = c.azimuth, camDistance = 250;
        SetupCamera();
        vec3 eye = v3_subtract(eye_from_modelview(), centre);
        // The table has four decimals, so at distance 250 its rounding alone can be off by 0.00005
        // * 250 = 0.0125; the tolerance of 0.02 leaves a little room for float error on top.
        EXPECT_NEAR(eye.x, c.x * 250, 0.02);
        EXPECT_NEAR(eye.y, c.y * 250, 0.02);
        EXPECT_NEAR(eye.z, c.z * 250, 0.02);
        // GL transforms a light's position by the modelview in force when it is set. Reading the
        // origin back therefore shows that the light was given the eye's place under this frame's
        // camera, and w = 1 that it is a point and not a direction.
        GLfloat light[4];  // stored in eye coordinates: a headlight sits at the origin
        glGetLightfv(GL_LIGHT0, GL_POSITION, light);
        EXPECT_NEAR(light[0], 0, 1e-3);
        EXPECT_NEAR(light[1], 0, 1e-3);
        EXPECT_NEAR(light[2], 0, 1e-3);
        EXPECT_EQ(light[3], 1);
    }
}

// The eye orbits with z up: at every angle the modelview turns world z into the screen's
// vertical, pointing up, so the volume never leans or turns over however it is orbited.
TEST_F(Viewer, WorldZStaysUprightOnScreenAtEveryOrbitAngle)
{
    set_grid(4, 6, 8, std::vector<unsigned char>(4 * 6 * 8, 0), 1.5f, 1, 2);
    camDistance = 250;
    // -200 and 1000 are here because the rotation is not wrapped to one turn, so the camera has to
    // work for angles outside 0 to 360.
    for (float rotz : {45.0f, 0.0f, 90.0f, 137.5f, -200.0f, 1000.0f}) {
        for (float azimuth : {20.0f, 0.0f, -45.0f, 70.0f, 89.99f, -89.99f}) {
            SCOPED_TRACE("rotation " + std::to_string(rotz) + ", elevation " + std::to_string(azimuth));
            camRotZ = rotz, camAzimuth = azimuth;
            SetupCamera();
            GLfloat m[16];  // column-major: the image of world z is m[8], m[9], m[10]
            glGetFloatv(GL_MODELVIEW_MATRIX, m);
            EXPECT_NEAR(m[8], 0, 1e-5) << "z leans sideways on screen";
            // Near the poles the cosine is only 0.000175, but the tolerance of 0.0001 still forces
            // m[9] above zero, so a view that turned over at an elevation of 89.99 would fail
            // here.
            EXPECT_NEAR(m[9], cos(azimuth * M_PI / 180), 1e-4) << "z is not upright";
            EXPECT_NEAR(m[10], sin(azimuth * M_PI / 180), 1e-4);
        }
    }
}

TEST_F(Viewer, FrameRateLineEveryThirtyFramesWhenAskedFor)
{
    use_arrays = 0;  // axes only: no fill messages
    display_fps_counter = 1;
    // The first 29 frames are counted without a line. The 30th, drawn below, prints the rate and
    // sets the count back to 0.
    std::string out = capture_stdout([] {
        for (int f = 0; f < 29; f++)
            DrawScene();
    });
    EXPECT_EQ(out, "");
    EXPECT_EQ(frames_drawn, 29);
    out = capture_stdout([] { DrawScene(); });
    EXPECT_EQ(frames_drawn, 0);
    double fps, secs;
    int frames;
    char rest;
    // The trailing %c takes the character after the closing bracket, so a result of 4 together
    // with the newline check shows that nothing else follows on that line.
    ASSERT_EQ(sscanf(out.c_str(), "%lf fps (%lf secs for %d frames)%c", &fps, &secs, &frames, &rest), 4) << out;
    EXPECT_EQ(frames, 30);
    EXPECT_EQ(rest, '\n');
    EXPECT_EQ(split_lines(out).size(), 1u);
    EXPECT_GT(secs, 0);

    display_fps_counter = 0;  // the window is still counted, silently
    // Of these 31 frames the 30th closes the window, with nothing printed because the counter is
    // off, and the 31st is the first of the next window, hence a count of 1.
    out = capture_stdout([] {
        for (int f = 0; f < 31; f++)
            DrawScene();
    });
    EXPECT_EQ(out, "");
    EXPECT_EQ(frames_drawn, 1);
    EXPECT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
}

// The 30th frame of a window that began 2.5 s ago: one line, the rate 30 / secs to one
// decimal, the seconds to six.
TEST_F(Viewer, FrameRateLineIsThirtyFramesOverTheWindowsSeconds)
{
    use_arrays = 0;  // axes only: no fill messages
    display_fps_counter = 1;
    // With 29 frames already counted, the next DrawScene is the 30th and closes the window. Its
    // start is t0, which is moved back below so that the test needs no real wait.
    frames_drawn = 29;
    gettimeofday(&t0, nullptr);
    t0.tv_sec -= 3, t0.tv_usec += 500000;  // 2.5 s earlier, microseconds kept below a second
    if (t0.tv_usec >= 1000000)
        t0.tv_sec += 1, t0.tv_usec -= 1000000;
    std::string out = capture_stdout([] { DrawScene(); });
    double fps = 0, secs = 0;
    ASSERT_EQ(sscanf(out.c_str(), "%lf fps (%lf secs", &fps, &secs), 2) << out;
    char expected[128];
    // The expected line is rebuilt from the numbers just parsed, so this comparison checks the
    // wording and the number of decimals. The values themselves are checked afterwards.
    snprintf(expected, sizeof expected, "%.1f fps (%f secs for 30 frames)\n", fps, secs);
    EXPECT_EQ(out, expected);
    EXPECT_GE(secs, 2.5);
    // The upper bound is loose on purpose: the real time between setting t0 and drawing the frame
    // is added to the 2.5 seconds, and a busy machine may take long.
    EXPECT_LT(secs, 60);
    // One printed decimal can be off by at most half a tenth, 0.05; the small extra covers the
    // seconds having been rounded to six decimals.
    EXPECT_NEAR(fps, 30 / secs, 0.05 + 1e-6);  // within the rounding to one decimal
    EXPECT_EQ(frames_drawn, 0);
}

//-----------------------------------------------------------------------------
// Keyboard
//-----------------------------------------------------------------------------

TEST_F(Viewer, KeysSetIsovalueAndEpsilon)
{
    struct Case {
        const char *why;
        int iso_before, eps_before;
        const char *keys;
        int iso, eps, number;  // after the keys; number is entered_number
        const char *out;
        int rebuild;
    };
    // A command takes the low byte of the entered number and then sets the number to 0: 300 - 256
    // = 44, and 2147483778 is 2^31 + 130, whose low byte is 130. Twenty nines are 10^20 - 1; 10^20
    // is a multiple of 256, so the low byte is 255. Keys that do not use the number leave it
    // alone, so "1]2i" steps the isovalue to 110 and then sets 12.
    static const Case cases[] = {
        {"1 3 0 i sets 130", 128, 0, "130i", 130, 0, 0, "Setting isovalue to 130\n", 1},
        {"3 0 0 e is 300 modulo 256", 128, 0, "300e", 128, 44, 0, "Setting epsilon to 44\n", 1},
        {"i with no digits gives 0", 128, 0, "i", 0, 0, 0, "Setting isovalue to 0\n", 1},
        {"digits alone only accumulate", 128, 0, "12", 128, 0, 12, "", 0},
        {"digits accumulate across a mode key", 128, 0, "1p2i", 12, 0, 0, "Setting isovalue to 12\n", 1},
        {"digits accumulate across a step key", 100, 0, "1]2i", 12, 0, 0,
         "Setting isovalue to 110\nSetting isovalue to 12\n", 1},
        {"digits accumulate across ignored keys", 128, 0, "4Xf2e", 128, 42, 0, "Setting epsilon to 42\n", 1},
        {"i starts a new number", 128, 0, "5i7e", 5, 7, 0, "Setting isovalue to 5\nSetting epsilon to 7\n", 1},
        {"2^32 wraps to 0", 128, 0, "4294967296i", 0, 0, 0, "Setting isovalue to 0\n", 1},
        {"2^32 + 130 gives 130", 128, 0, "4294967426i", 130, 0, 0, "Setting isovalue to 130\n", 1},
        {"past 2^31 wraps through the negatives", 128, 0, "2147483778i", 130, 0, 0, "Setting isovalue to 130\n", 1},
        {"twenty nines give 255", 128, 0, "99999999999999999999i", 255, 0, 0, "Setting isovalue to 255\n", 1},
        {"] at 250 stops at 255", 250, 0, "]", 255, 0, 0, "Setting isovalue to 255\n", 1},
        {"] at 245 reaches 255", 245, 0, "]", 255, 0, 0, "Setting isovalue to 255\n", 1},
        {"[ at 5 stops at 0", 5, 0, "[", 0, 0, 0, "Setting isovalue to 0\n", 1},
        {"[ at 10 reaches 0", 10, 0, "[", 0, 0, 0, "Setting isovalue to 0\n", 1},
        {"[ steps by 10", 128, 0, "[[", 108, 0, 0, "Setting isovalue to 118\nSetting isovalue to 108\n", 1},
        {"} at 254 stops at 255", 128, 254, "}", 128, 255, 0, "Setting epsilon to 255\n", 1},
        {"{ at 1 stops at 0", 128, 1, "{", 128, 0, 0, "Setting epsilon to 0\n", 1},
        {"} steps by 2", 128, 3, "}", 128, 5, 0, "Setting epsilon to 5\n", 1},
        {"{ steps by 2", 128, 7, "{", 128, 5, 0, "Setting epsilon to 5\n", 1},
        {"[ at 0 still prints and rebuilds", 0, 0, "[", 0, 0, 0, "Setting isovalue to 0\n", 1},
        {"] at 255 still prints and rebuilds", 255, 0, "]", 255, 0, 0, "Setting isovalue to 255\n", 1},
        {"{ at 0 still prints and rebuilds", 128, 0, "{", 128, 0, 0, "Setting epsilon to 0\n", 1},
        {"} at 255 still prints and rebuilds", 128, 255, "}", 128, 255, 0, "Setting epsilon to 255\n", 1},
        {"upper case does nothing", 128, 0, "IEQPCSABF", 128, 0, 0, "", 0},
        {"unknown keys do nothing", 128, 0, "xyz !\x1b\t-+", 128, 0, 0, "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        // The order matters: SetUp puts the isovalue at 128, epsilon at 0 and the rebuild flag at
        // 1, so the case's own starting values and the cleared flag must come after it.
        SetUp();
        regenerate_arrays = 0;
        isovalue = (unsigned char)c.iso_before, epsilon = (unsigned char)c.eps_before;
        std::string out = capture_stdout([&] { press(c.keys); });
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(isovalue, c.iso);
        EXPECT_EQ(epsilon, c.eps);
        EXPECT_EQ(entered_number, c.number);
        EXPECT_EQ(regenerate_arrays, c.rebuild);
    }
}

TEST_F(Viewer, ModeKeysRebuildEvenWhenTheModeIsShown)
{
    struct Case { const char *why; int before; char key; int after; };
    static const Case cases[] = {
        {"p: points", 2, 'p', 0},
        {"c: boxes", 0, 'c', 1},
        {"s: isosurface", 1, 's', 2},
        {"p again", 0, 'p', 0},
        {"c again", 1, 'c', 1},
        {"s again", 2, 's', 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        // The flag is cleared for each case so that the 1 seen afterwards can come from this key.
        // The last three rows press the key of the mode already shown and still expect the
        // rebuild.
        display_mode = c.before, regenerate_arrays = 0;
        EXPECT_EQ(capture_stdout([&] { keyPressed((unsigned char)c.key, 0, 0); }), "");
        EXPECT_EQ(display_mode, c.after);
        EXPECT_EQ(regenerate_arrays, 1);
    }
}

TEST_F(Viewer, ToggleKeysFlipTheirSettingAndSaySo)
{
    // Cleared first because the fixture starts with a rebuild pending; the check at the end of the
    // test would otherwise say nothing about the toggle keys.
    regenerate_arrays = 0;
    EXPECT_EQ(capture_stdout([] { press("a"); }), "Stopped using arrays\n");
    EXPECT_EQ(use_arrays, 0);
    EXPECT_EQ(capture_stdout([] { press("a"); }), "Now using arrays\n");
    EXPECT_EQ(use_arrays, 1);

    // The setting and GL's own culling switch have to move together, so both are checked after
    // each press.
    EXPECT_EQ(capture_stdout([] { press("b"); }), "Backface culling is now enabled\n");
    EXPECT_EQ(backface_culling, 1);
    EXPECT_TRUE(glIsEnabled(GL_CULL_FACE));
    GLint face;
    glGetIntegerv(GL_CULL_FACE_MODE, &face);
    EXPECT_EQ(face, GL_BACK);
    EXPECT_EQ(capture_stdout([] { press("b"); }), "Backface culling is now disabled\n");
    EXPECT_EQ(backface_culling, 0);
    EXPECT_FALSE(glIsEnabled(GL_CULL_FACE));

    EXPECT_EQ(capture_stdout([] { press("f"); }), "");
    EXPECT_EQ(display_fps_counter, 1);
    EXPECT_EQ(capture_stdout([] { press("f"); }), "");
    EXPECT_EQ(display_fps_counter, 0);

    EXPECT_EQ(regenerate_arrays, 0);  // none of them changes the geometry
}

TEST_F(Viewer, SpecialKeysDoNothing)
{
    regenerate_arrays = 0;
    std::string out = capture_stdout([] {
        for (int key : {GLUT_KEY_UP, GLUT_KEY_DOWN, GLUT_KEY_LEFT, GLUT_KEY_F1, GLUT_KEY_F12, GLUT_KEY_HOME})
            specialKeyPressed(key, 10, 10);
    });
    EXPECT_EQ(out, "");
    EXPECT_EQ(display_mode, 2);
    EXPECT_EQ(isovalue, 128);
    EXPECT_EQ(regenerate_arrays, 0);
    EXPECT_FLOAT_EQ(camRotZ, 45);
    EXPECT_FLOAT_EQ(camDistance, 100);
}

using ViewerDeathTest = Viewer;

// The alias gives this test a suite name ending in DeathTest, and GoogleTest runs such suites
// before the others.
TEST_F(ViewerDeathTest, QuitKeyExitsWith255)
{
    // In this style the child process runs the test program again from the start, up to the
    // statement under test, instead of going on from a bare fork, which would carry over just the
    // calling thread and leave any locks of the other threads held.
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // the GL driver runs threads
    EXPECT_EXIT(keyPressed('q', 0, 0), testing::ExitedWithCode(255), "");
}

//-----------------------------------------------------------------------------
// Mouse
//-----------------------------------------------------------------------------

// One GLUT event: a button going down or up, or a motion with a button held.
struct MouseEvent {
    // A MOVE has no button of its own, as GLUT's motion callback reports none, so its button field
    // is a filler that the replay loop does not read.
    enum { DOWN, UP, MOVE } kind;
    int button, x, y;
};
MouseEvent down(int button, int x, int y) { return {MouseEvent::DOWN, button, x, y}; }
MouseEvent up(int button, int x, int y) { return {MouseEvent::UP, button, x, y}; }
MouseEvent move(int x, int y) { return {MouseEvent::MOVE, 0, x, y}; }
const int L = GLUT_LEFT_BUTTON, M = GLUT_MIDDLE_BUTTON, R = GLUT_RIGHT_BUTTON;

TEST_F(Viewer, MouseDragsOrbitAndZoomFromTheirAnchors)
{
    struct Case {
        const char *why;
        std::vector<MouseEvent> events;
        float rotz, azimuth, distance;  // after the events, from 45, 20, 100 with sizex 2
        int mode;
    };
    // Worked from the rules the rows state: a move from (100, 100) to (140, 120) adds 40 / 4 = 10
    // to the rotation and 20 / 4 = 5 to the elevation. With a voxel 2 wide, a right drag from y =
    // 100 to 110 adds 10 * 2 = 20 to the distance. An orbit leaves mouse_mode at 0, and a distance
    // drag holds it at 2 until the right button is released.
    const Case cases[] = {
        {"left drag: a quarter degree a pixel, right and down increase", {down(L, 100, 100), move(140, 120)},
         55, 25, 100, 0},
        {"left drag measures from the press, not the last motion",
         {down(L, 100, 100), move(300, 300), move(96, 104)}, 44, 21, 100, 0},
        {"left press and release without motion", {down(L, 10, 10), up(L, 10, 10)}, 45, 20, 100, 0},
        {"tilt past the top stops at 89.99", {down(L, 0, 0), move(0, 1000)}, 45, 89.99f, 100, 0},
        {"tilt past the bottom stops at -89.99", {down(L, 0, 0), move(0, -1000)}, 45, -89.99f, 100, 0},
        {"rotation is never wrapped", {down(L, 0, 0), move(2000, 0)}, 545, 20, 100, 0},
        {"right drag: one voxel width a pixel, down is farther", {down(R, 0, 100), move(0, 90), move(0, 110)},
         45, 20, 120, 2},
        {"right drag up stops at 0.01", {down(R, 0, 500), move(0, 0)}, 45, 20, 0.01f, 2},
        {"right drag down has no limit", {down(R, 0, 0), move(0, 10000)}, 45, 20, 20100, 2},
        {"right release ends the distance drag", {down(R, 0, 0), up(R, 0, 0)}, 45, 20, 100, 0},
        {"left press during a distance drag is ignored", {down(R, 0, 100), down(L, 50, 50), move(0, 110)}, 45, 20,
         120, 2},
        {"left release during a distance drag changes nothing", {down(R, 0, 100), up(L, 0, 0), move(0, 105)}, 45,
         20, 110, 2},
        {"right press during an orbit takes over at once",
         {down(L, 100, 100), down(R, 0, 200), move(0, 210), up(L, 0, 210), move(0, 220)}, 45, 20, 140, 2},
        {"orbit after a distance drag measures y from the right press",
         {down(L, 100, 100), down(R, 100, 200), up(R, 100, 200), move(120, 210)}, 50, 22.5f, 100, 0},
        {"middle drag orbits from the last left press",
         {down(L, 100, 100), up(L, 100, 100), down(M, 0, 0), move(140, 100)}, 55, 20, 100, 0},
        {"middle drag with no press before starts from zero anchors", {down(M, 5, 5), move(4, 8)}, 1, 2, 100, 0},
        {"middle during a distance drag goes on changing the distance",
         {down(R, 0, 100), down(M, 0, 0), move(0, 105), up(M, 0, 105)}, 45, 20, 110, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        SetUp();
        // Set after SetUp, which loads its own grid, so that the voxel width is 2 whatever that
        // grid's was.
        sizex = 2;
        for (const MouseEvent &e : c.events) {
            if (e.kind == MouseEvent::MOVE)
                motionFunc(e.x, e.y);
            else
                mouseFunc(e.button, e.kind == MouseEvent::DOWN ? GLUT_DOWN : GLUT_UP, e.x, e.y);
        }
        EXPECT_FLOAT_EQ(camRotZ, c.rotz);
        EXPECT_FLOAT_EQ(camAzimuth, c.azimuth);
        EXPECT_FLOAT_EQ(camDistance, c.distance);
        EXPECT_EQ(mouse_mode, c.mode);
    }
}

TEST_F(Viewer, MouseClampsStoreTheNearestFloats)
{
    // A drag of 100000 pixels asks for 25000 degrees, far past either limit. The results are
    // compared exactly with the limits rounded to float, since that is what the variable can hold.
    mouseFunc(L, GLUT_DOWN, 0, 0);
    motionFunc(0, 100000);
    EXPECT_EQ(camAzimuth, (float)89.99);
    motionFunc(0, -100000);
    EXPECT_EQ(camAzimuth, (float)-89.99);
    // A tilt that lands between the float nearest 89.99 and 89.99 itself is kept as it is.
    saved_camAzimuth = 89.9899f, my = 0;
    // The anchor and the pointer are both at y = 0, so nothing is added and the saved elevation
    // must come through the limits unchanged.
    motionFunc(0, 0);
    EXPECT_EQ(camAzimuth, 89.9899f);
    mouseFunc(L, GLUT_UP, 0, 0);

    // The fixture's distance is 100 and its voxels are 1 wide, so each pixel upward from y = 100
    // takes exactly 1 off, with no rounding to blur the comparison.
    mouseFunc(R, GLUT_DOWN, 0, 100);
    motionFunc(0, 1);  // exactly 100 - 99 = 1 is kept
    EXPECT_EQ(camDistance, 1.0f);
    motionFunc(0, 0);  // exactly 0 is below the floor
    EXPECT_EQ(camDistance, (float)0.01);
}

//-----------------------------------------------------------------------------
// Drawing
//-----------------------------------------------------------------------------

TEST_F(Viewer, FirstFrameBuildsTheSurfaceOnceAndSaysHowBig)
{
    set_grid(3, 3, 3, bright_centre());
    isovalue = 100;
    // The fixture leaves regenerate_arrays at 1, so this first draw has to fill the arrays. The
    // two lines are the fill's message, ended by its triangle count, and the summary of the
    // vertices used.
    std::vector<std::string> lines = split_lines(capture_stdout([] { DrawVolumeUsingCurrentDisplayMode(); }));
    ASSERT_EQ(lines.size(), 2u);
    int triangles = -1;
    ASSERT_EQ(sscanf(lines[0].c_str(), "Filling vertex/normal arrays... generated %d triangles", &triangles), 1)
        << lines[0];
    EXPECT_GT(triangles, 0);
    EXPECT_EQ(lines[1], "done, " + std::to_string(3 * triangles) +
                            " array vertices used (1 per point, 4 per quad, 3 per triangle)");
    EXPECT_EQ(num_vertices_in_array, 3 * triangles);
    EXPECT_EQ(regenerate_arrays, 0);
    // Later frames draw the stored arrays without rebuilding.
    EXPECT_EQ(capture_stdout([] { DrawVolumeUsingCurrentDisplayMode(); }), "");
    EXPECT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
}

TEST_F(Viewer, SwitchingModesRebuildsOnceWithTheTwoMessages)
{
    set_grid(3, 3, 3, bright_centre());
    // With epsilon 0 an isovalue of 200 selects just the voxels of exactly that value, here the
    // centre one. As a box it is 6 quads of 4 vertices, 24 in all, and as a point it is 1.
    isovalue = 200;
    display_mode = 1;
    capture_stdout([] { DrawVolumeUsingCurrentDisplayMode(); });
    EXPECT_EQ(num_vertices_in_array, 24);  // one box
    press("p");
    EXPECT_EQ(capture_stdout([] { DrawVolumeUsingCurrentDisplayMode(); }),
              "Filling vertex/normal arrays... done, 1 array vertices used (1 per point, 4 per quad, 3 per "
              "triangle)\n");
    EXPECT_EQ(capture_stdout([] { DrawVolumeUsingCurrentDisplayMode(); }), "");
    EXPECT_EQ(num_vertices_in_array, 1);
}

// What the last frame's vertex array pointed at: its buffer object's contents, or the
// client memory.
std::vector<float> drawn_vertices(int floats);

TEST_F(Viewer, ArraysOffDefersTheRebuildAndOffThenOnReusesThem)
{
    set_grid(3, 3, 3, bright_centre());
    isovalue = 100;
    capture_stdout([] { DrawVolumeUsingCurrentDisplayMode(); });
    const int built = num_vertices_in_array;
    // A copy of what was drawn, taken now, since later frames may use other storage; the frame
    // after switching off and on is compared with it float by float.
    const std::vector<float> first = drawn_vertices(3 * built);

    // Off and on again with nothing else changed: the same arrays, no rebuild.
    capture_stdout([] { press("a"); });
    EXPECT_EQ(capture_stdout([] { DrawVolumeUsingCurrentDisplayMode(); }), "");
    capture_stdout([] { press("a"); });
    EXPECT_EQ(capture_stdout([] { DrawVolumeUsingCurrentDisplayMode(); }), "");
    EXPECT_EQ(num_vertices_in_array, built);
    EXPECT_EQ(drawn_vertices(3 * built), first);

    // A change while arrays are off waits, in every mode, until they are on again.
    for (const char *keys : {"ap", "c", "s", "]"}) {
        SCOPED_TRACE(keys);
        // The presses add up: "ap" switches arrays off and asks for points, and the other keys
        // follow with arrays still off. The rebuild stays pending through all four, and the count
        // stays that of the first surface.
        capture_stdout([&] { press(keys); });
        EXPECT_EQ(capture_stdout([] { DrawVolumeUsingCurrentDisplayMode(); }), "");
        EXPECT_EQ(regenerate_arrays, 1);
        EXPECT_EQ(num_vertices_in_array, built);
    }
    // The last two presses left the isosurface mode and an isovalue of 100 + 10 = 110, so this one
    // press must lead to a single fill that takes in all the changes.
    capture_stdout([] { press("a"); });  // isosurface at 110, arrays on
    std::vector<std::string> lines = split_lines(capture_stdout([] { DrawVolumeUsingCurrentDisplayMode(); }));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("Filling vertex/normal arrays... generated ", 0), 0u) << lines[0];
    EXPECT_EQ(regenerate_arrays, 0);
}

TEST_F(Viewer, EachModeSetsColourLightingAndLeavesNoArrayEnabled)
{
    struct Case { const char *why; int mode, arrays; bool lit; };
    static const Case cases[] = {
        {"points from arrays: unlit", 0, 1, false},
        {"points immediate: unlit", 0, 0, false},
        {"boxes from arrays: lit", 1, 1, true},
        {"boxes immediate: lit", 1, 0, true},
        {"surface from arrays: lit", 2, 1, true},
        {"surface with arrays off: nothing drawn, still lit", 2, 0, true},
    };
    set_grid(3, 3, 3, bright_centre());
    // These values select 0 to 200 with both ends included, so all 27 voxels are drawn in the
    // point and box modes.
    isovalue = 100, epsilon = 100;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        display_mode = c.mode, use_arrays = c.arrays, regenerate_arrays = 1;
        // Blue and a point size of 1 are values the drawing does not use, so the red and the size
        // of 8 found afterwards must have been set by the draw itself.
        glColor3f(0, 0, 1);
        glPointSize(1);
        capture_stdout([] { DrawVolumeUsingCurrentDisplayMode(); });
        GLfloat colour[4];
        glGetFloatv(GL_CURRENT_COLOR, colour);
        EXPECT_FLOAT_EQ(colour[0], 0.6f);
        EXPECT_FLOAT_EQ(colour[1], 0);
        EXPECT_FLOAT_EQ(colour[2], 0);
        EXPECT_EQ((bool)glIsEnabled(GL_LIGHTING), c.lit);
        if (c.mode == 0) {
            GLfloat size;
            glGetFloatv(GL_POINT_SIZE, &size);
            EXPECT_EQ(size, 8);
        }
        // Client arrays left enabled would be read by the next array drawing, even one that sets
        // no pointer of its own, so each path has to switch off what it switched on.
        EXPECT_FALSE(glIsEnabled(GL_VERTEX_ARRAY));
        EXPECT_FALSE(glIsEnabled(GL_NORMAL_ARRAY));
        EXPECT_FALSE(glIsEnabled(GL_RESCALE_NORMAL));
        EXPECT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
    }
}

// The vertices a drawing sends down the pipeline, in window coordinates (x, y, depth), each
// rounded to 1/1000 so that the same corner reached by two float paths compares equal.
using Corner = std::array<long, 3>;
// Runs draw in GL's feedback mode, where primitives are clipped and projected but written to a
// buffer instead of the window, and returns their corners in the order sent. The buffer is static
// because a million floats are too many for the stack. If it overflows, GL returns a negative
// count: the check fails and the list is empty.
std::vector<Corner> feedback_vertices(void (*draw)())
{
    static GLfloat buffer[1 << 20];
    glFeedbackBuffer(1 << 20, GL_3D, buffer);
    glRenderMode(GL_FEEDBACK);
    draw();
    const int n = glRenderMode(GL_RENDER);
    EXPECT_GE(n, 0) << "feedback buffer overflow";
    std::vector<Corner> corners;
    auto take = [&](int at) {
        corners.push_back({lround(buffer[at] * 1000), lround(buffer[at + 1] * 1000), lround(buffer[at + 2] * 1000)});
    };
    for (int at = 0; at < n;) {
        // The buffer is a run of floats: a token, then its data. A polygon token is followed by
        // its number of corners, a line has two and a point one, and with GL_3D each corner takes
        // three floats. Reading a wrong count here would put the loop out of step for the rest of
        // the buffer.
        GLint token = (GLint)buffer[at++];
        int count = token == GL_POLYGON_TOKEN ? (int)buffer[at++]
                  : token == GL_LINE_TOKEN || token == GL_LINE_RESET_TOKEN ? 2
                  : 1;
        // A pass-through token carries one value and no corner, so that value is stepped over.
        if (token == GL_PASS_THROUGH_TOKEN) {
            at++;
            continue;
        }
        for (int v = 0; v < count; v++, at += 3)
            take(at);
    }
    return corners;
}

// With an orthographic projection of one window pixel a world unit, window x and y are the
// world x and y, and depth is (z + 10) / 20. Each path is drawn under GL feedback.
TEST_F(Viewer, ImmediateModeDrawsTheSameVoxelsAsTheArrays)
{
    // The values rise by 9 a voxel, up to 9 * 26 = 234, so they fit a byte and no two voxels share
    // one. A selected range of values is then a run of consecutive voxels.
    std::vector<unsigned char> bytes(27);
    for (int idx = 0; idx < 27; idx++)
        bytes[idx] = (unsigned char)(9 * idx);
    set_grid(3, 3, 3, bytes, 2, 3, 0.5f);
    isovalue = 100, epsilon = 28;  // values 72..126: voxels 8..14, voxel 8 on the edge
    glViewport(0, 0, 64, 64);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    // Near is 10 and far is -10, the reverse of the usual order, so that depth grows with world z:
    // z = -10 gives 0 and z = 10 gives 1.
    glOrtho(0, 64, 0, 64, 10, -10);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    auto draw = [] { capture_stdout([] { DrawVolumeUsingCurrentDisplayMode(); }); };

    display_mode = 0, use_arrays = 0;
    std::vector<Corner> immediate = feedback_vertices(draw);
    std::vector<Corner> centres;
    for (int idx = 8; idx <= 14; idx++) {
        int i = idx % 3, j = idx / 3 % 3, k = idx / 9;
        // Voxel 8 is i = 2, j = 2, k = 0, so its centre is at x = 2.5 * 2 = 5 and y = 2.5 * 3 =
        // 7.5, stored as 5000 and 7500. The last factor is 50 because depth is (z + 10) / 20 and
        // is then stored in thousandths.
        centres.push_back({lround((i + 0.5) * 2000), lround((j + 0.5) * 3000), lround(((k + 0.5) * 0.5 + 10) * 50)});
    }
    EXPECT_EQ(immediate, centres) << "points at the selected voxels' centres, in storage order";
    use_arrays = 1, regenerate_arrays = 1;
    EXPECT_EQ(feedback_vertices(draw), centres);

    // Boxes: GLUT's scaled cube and the array's six quads reach the same eight corners of
    // each selected voxel.
    display_mode = 1, use_arrays = 0;
    immediate = feedback_vertices(draw);
    use_arrays = 1, regenerate_arrays = 1;
    std::vector<Corner> arrays = feedback_vertices(draw);
    EXPECT_EQ(num_vertices_in_array, 7 * 24);
    // The two paths may send a corner a different number of times and in another order, so they
    // are compared as sets of distinct corners.
    std::set<Corner> immediate_corners(immediate.begin(), immediate.end());
    std::set<Corner> array_corners(arrays.begin(), arrays.end());
    // Voxels 9..14 make a 3 x 2 x 1 block (24 corners); voxel 8 adds 8, 2 of them shared.
    EXPECT_EQ(array_corners.size(), 30u);
    EXPECT_EQ(immediate_corners, array_corners);

    // Nothing selected: an empty primitive, and no GL error.
    isovalue = 1, epsilon = 0, display_mode = 0, use_arrays = 0;
    // The grid's values are multiples of 9, so with epsilon 0 an isovalue of 1 matches no voxel.
    EXPECT_TRUE(feedback_vertices(draw).empty());
    EXPECT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
}

TEST_F(Viewer, FullArraysWarnAndTheFrameGoesOn)
{
    // The budget is the storage's starting size, so it bites whatever earlier tests filled.
    setenv("ISOVIEW_VERTEX_BUDGET", "5000004", 1);
    SetVertexBudget();
    set_grid(60, 60, 60, std::vector<unsigned char>(60 * 60 * 60, 0));
    isovalue = 0, epsilon = 0, display_mode = 1;  // 216000 boxes, 5184000 vertices wanted
    // 60 * 60 * 60 * 24 = 5184000 vertices are wanted and 5000004 fit, which leaves 183996. The
    // budget is a multiple of 4, so the last quad kept is whole, though the last box is not.
    std::vector<std::string> lines = split_lines(capture_stdout([] { DrawScene(); }));
    // The default budget is put back before the first ASSERT, which would leave the test at once
    // on a failure and let the small budget reach the tests after it. Unsetting the variable is
    // not enough: the budget changes when SetVertexBudget reads it.
    unsetenv("ISOVIEW_VERTEX_BUDGET");
    SetVertexBudget();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Filling vertex/normal arrays... done, 5000004 array vertices used (1 per point, 4 per quad, "
                        "3 per triangle)");
    EXPECT_EQ(lines[1].rfind("WARNING: vertex arrays full: kept 5000004 vertices, dropped the other 183996", 0), 0u)
        << lines[1];
    // A fill that was cut short still counts as done. If the flag stayed set, each later frame
    // would fill the arrays and print the warning again.
    EXPECT_EQ(regenerate_arrays, 0);
    EXPECT_EQ(capture_stdout([] { DrawScene(); }), "");
    EXPECT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
}

TEST_F(Viewer, AxesLeaveLightingAsItWasAndTheColourBlue)
{
    glEnable(GL_LIGHTING);
    DrawVolumeAxes();
    EXPECT_TRUE(glIsEnabled(GL_LIGHTING));
    GLfloat colour[4];
    glGetFloatv(GL_CURRENT_COLOR, colour);
    EXPECT_FLOAT_EQ(colour[0], 0);
    EXPECT_FLOAT_EQ(colour[2], 1);
    // The second round starts with lighting off, to show that the axes restore the earlier state
    // and do not simply switch lighting on at the end.
    glDisable(GL_LIGHTING);
    DrawVolumeAxes();
    EXPECT_FALSE(glIsEnabled(GL_LIGHTING));
    EXPECT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
}

//-----------------------------------------------------------------------------
// Drawing paths
//-----------------------------------------------------------------------------

// The bytes of the buffer object bound to an array's pointer, or nothing when it is bound to none.
std::vector<float> buffer_contents(GLenum binding, int floats)
{
    // The buffer calls are newer than GL 1.1, so their addresses are asked for at run time. This
    // needs a current context, which the test program's window gives.
    auto bind = (PFNGLBINDBUFFERPROC)glutGetProcAddress("glBindBuffer");
    auto read = (PFNGLGETBUFFERSUBDATAPROC)glutGetProcAddress("glGetBufferSubData");
    GLint buffer = 0;
    // GL records which buffer was bound when the array's pointer was set. That record outlasts
    // both the unbinding of GL_ARRAY_BUFFER and the disabling of the array, which is why it can
    // still be read after the frame.
    glGetIntegerv(binding, &buffer);
    if (buffer == 0)
        return {};
    std::vector<float> contents(floats);
    bind(GL_ARRAY_BUFFER, buffer);
    read(GL_ARRAY_BUFFER, 0, (GLsizeiptr)floats * sizeof(float), contents.data());
    // Unbound again because, with a buffer bound, the next client pointer given to GL would be
    // taken as an offset into that buffer.
    bind(GL_ARRAY_BUFFER, 0);
    return contents;
}

std::vector<float> drawn_vertices(int floats)
{
    // The buffer is tried first, since with one in use the array pointer is an offset and must not
    // be read as an address. Call it after a draw, with no more floats than that draw's arrays
    // hold, as the client path copies without a check.
    std::vector<float> in_buffer = buffer_contents(GL_VERTEX_ARRAY_BUFFER_BINDING, floats);
    if (!in_buffer.empty())
        return in_buffer;
    GLvoid *pointer = nullptr;
    glGetPointerv(GL_VERTEX_ARRAY_POINTER, &pointer);
    return std::vector<float>((const float *)pointer, (const float *)pointer + floats);
}

// The frames draw from buffer objects holding the fill's arrays as they are, so the triangle
// order (and with it every depth tie) is the plain path's; the array buffer is left unbound
// for GLUT's own client arrays. The client arrays give their memory back once the buffers
// hold them, so the fill is made again here to compare with.
TEST_F(Viewer, BufferObjectsHoldTheFillsArraysAsTheyAre)
{
    // Chooses the path again from the environment as it is now, so that the test does not depend
    // on the path an earlier one used.
    ChooseDrawPath();
    ASSERT_TRUE(DrawingFromBuffers()) << "this GL offers buffer objects";
    set_grid(3, 3, 3, bright_centre(), 2, 1, 0.5f);
    // The range reaches from below 0 past 200, so boxes and points take in all 27 voxels, while
    // the isosurface uses the isovalue alone.
    isovalue = 100, epsilon = 200;
    for (int mode : {MODE_ISOSURFACE, MODE_BOXES, MODE_POINTS, MODE_ISOSURFACE}) {
        SCOPED_TRACE(mode);
        display_mode = mode, regenerate_arrays = 1;
        capture_stdout([] { DrawVolumeUsingCurrentDisplayMode(); });
        // This call fills the client arrays and draws nothing, so the buffers still hold the frame
        // above, and the two copies come from separate fills of the same grid.
        capture_stdout([mode] { FillArraysForDisplayMode(mode); });
        const int floats = 3 * num_vertices_in_array;
        ASSERT_GT(floats, 0);
        EXPECT_EQ(buffer_contents(GL_VERTEX_ARRAY_BUFFER_BINDING, floats),
                  std::vector<float>(vertices, vertices + floats));
        // Points are drawn unlit and need no normals, so in that mode there is nothing to compare.
        if (mode != MODE_POINTS) {
            EXPECT_EQ(buffer_contents(GL_NORMAL_ARRAY_BUFFER_BINDING, floats),
                      std::vector<float>(normals, normals + floats));
        }
        GLint bound = -1;
        glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &bound);
        EXPECT_EQ(bound, 0);
        EXPECT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
    }
}

// Where buffer objects hold a fill, its client arrays give their memory back (they read as
// zeros) and the frames still draw the whole fill; the client path keeps its arrays. Asking
// for the client path afterwards brings the arrays back from the buffers.
TEST_F(Viewer, TheSurfaceIsHeldOnceWhereBufferObjectsHoldIt)
{
    set_grid(40, 32, 24, MakeBlobs(40, 32, 24), 1.25f, 1, 1.5f);
    isovalue = 100;
    struct Case { const char *why; const char *draw; bool refill; bool released; };
    // The order of the rows matters: the second asks for no refill, so its arrays can come only
    // from the buffers that the first one filled. The third fills again with the client path
    // already chosen.
    static const Case cases[] = {
        {"buffer objects", nullptr, true, true},
        {"client arrays, chosen after: read back from the buffers", "client", false, false},
        {"client arrays", "client", true, false},
    };
    std::vector<float> fill;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        if (c.draw)
            setenv("ISOVIEW_DRAW", c.draw, 1);
        else
            unsetenv("ISOVIEW_DRAW");
        ChooseDrawPath();
        regenerate_arrays = c.refill;
        capture_stdout([] { DrawVolumeUsingCurrentDisplayMode(); });
        const int floats = 3 * num_vertices_in_array;
        ASSERT_GT(floats, 4096);
        // The first case's vertices, read from its buffer, become the reference for the two cases
        // after it.
        if (fill.empty())
            fill = drawn_vertices(floats);
        EXPECT_EQ(drawn_vertices(floats), fill);
        // 1024 floats are 4096 bytes, a usual page size. A real fill of this surface would not
        // have them all zero, so zeros here mean that the memory was given back.
        const bool zeros = std::all_of(vertices, vertices + 1024, [](float f) { return f == 0; });
        EXPECT_EQ(zeros, c.released) << "the client arrays' first page";
        EXPECT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
    }
    unsetenv("ISOVIEW_DRAW");
    ChooseDrawPath();
}

// The switches' values: the known ones and unset say nothing; any other gets one warning
// naming the values taken, and the default is used.
TEST_F(Viewer, UnknownSwitchValuesAreWarnedAboutOnce)
{
    struct Case { const char *why, *name, *value; void (*choose)(); const char *warning; };
    static const Case cases[] = {
        {"ISOVIEW_DRAW=client", "ISOVIEW_DRAW", "client", ChooseDrawPath, ""},
        {"ISOVIEW_DRAW empty", "ISOVIEW_DRAW", "", ChooseDrawPath, ""},
        {"ISOVIEW_DRAW=Client", "ISOVIEW_DRAW", "Client", ChooseDrawPath,
         "WARNING: ISOVIEW_DRAW='Client' is not 'client' (unset: buffer objects where the GL has them); using "
         "buffer objects where the GL has them\n"},
        {"ISOVIEW_LOD=0", "ISOVIEW_LOD", "0", ChooseLighterSurface, ""},
        {"ISOVIEW_LOD=1", "ISOVIEW_LOD", "1", ChooseLighterSurface, ""},
        {"ISOVIEW_LOD empty", "ISOVIEW_LOD", "", ChooseLighterSurface, ""},
        {"ISOVIEW_LOD=off", "ISOVIEW_LOD", "off", ChooseLighterSurface,
         "WARNING: ISOVIEW_LOD='off' is not '0' or '1' (unset: the lighter surface while a slow surface moves); "
         "using the lighter surface while a slow surface moves\n"},
        {"ISOVIEW_LOD=2", "ISOVIEW_LOD", "2", ChooseLighterSurface,
         "WARNING: ISOVIEW_LOD='2' is not '0' or '1' (unset: the lighter surface while a slow surface moves); "
         "using the lighter surface while a slow surface moves\n"},
        {"ISOVIEW_OVER_BUDGET=whole", "ISOVIEW_OVER_BUDGET", "whole", ChooseOverBudget, ""},
        {"ISOVIEW_OVER_BUDGET empty", "ISOVIEW_OVER_BUDGET", "", ChooseOverBudget, ""},
        {"ISOVIEW_OVER_BUDGET=all", "ISOVIEW_OVER_BUDGET", "all", ChooseOverBudget,
         "WARNING: ISOVIEW_OVER_BUDGET='all' is not 'whole' (unset: the part of the surface that fits); using the "
         "part of the surface that fits\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        setenv(c.name, c.value, 1);
        // The capture spans just the choosing call, so the text compared is that call's own
        // output, and an accepted value must give none at all.
        testing::internal::CaptureStderr();
        c.choose();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warning);
        unsetenv(c.name);
    }
    // The switches keep what they last read, so with the variables now unset each is chosen again
    // to put the defaults back for the tests that follow.
    ChooseDrawPath();
    ChooseLighterSurface();
    ChooseOverBudget();
}

TEST_F(Viewer, ClientArraysWhenTheEnvironmentAsks)
{
    struct Case { const char *why; const char *value; bool buffers; };
    static const Case cases[] = {
        {"client: the client arrays", "client", false},
        {"unset: buffer objects", nullptr, true},
        {"any other value: buffer objects", "Client", true},
    };
    set_grid(3, 3, 3, bright_centre());
    isovalue = 100;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        if (c.value)
            setenv("ISOVIEW_DRAW", c.value, 1);
        else
            unsetenv("ISOVIEW_DRAW");
        ChooseDrawPath();
        EXPECT_EQ(DrawingFromBuffers(), c.buffers);
        regenerate_arrays = 1;
        capture_stdout([] { DrawVolumeUsingCurrentDisplayMode(); });
        GLint buffer = -1;
        glGetIntegerv(GL_VERTEX_ARRAY_BUFFER_BINDING, &buffer);
        GLvoid *pointer = nullptr;
        glGetPointerv(GL_VERTEX_ARRAY_POINTER, &pointer);
        // In a buffer the array starts at offset 0, so the pointer GL reports is null; from client
        // memory it is the address of the vertices array itself.
        EXPECT_EQ(buffer != 0, c.buffers);
        EXPECT_EQ(pointer, c.buffers ? nullptr : (GLvoid *)vertices);
        EXPECT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
    }
    unsetenv("ISOVIEW_DRAW");
    ChooseDrawPath();
}

// The corners one call of the drawing entry sends down the pipeline, divided by three (the
// triangles of a surface), under an orthographic view that holds the whole grid, so that
// none is clipped away.
long long triangles_drawn()
{
    // Both matrices are saved and put back, so the caller's view is unchanged. The grids measured
    // with this reach 50 units across at most and fit the -1 to 65 view; a triangle cut by its
    // edge could come back with more corners and spoil the count.
    glMatrixMode(GL_PROJECTION);
    glPushMatrix();
    glLoadIdentity();
    glOrtho(-1, 65, -1, 65, -100, 100);
    glMatrixMode(GL_MODELVIEW);
    glPushMatrix();
    glLoadIdentity();
    long long n = (long long)feedback_vertices([] { capture_stdout([] { DrawVolumeUsingCurrentDisplayMode(); }); })
                      .size() / 3;
    glPopMatrix();
    glMatrixMode(GL_PROJECTION);
    glPopMatrix();
    glMatrixMode(GL_MODELVIEW);
    return n;
}

// With ISOVIEW_LOD=1 the lighter surface is drawn at every moment of motion, whatever the
// surface: while the left or right button is held, and just after a rebuild; the still
// picture, points and boxes are always whole.
TEST_F(Viewer, LighterSurfaceWhileAButtonIsHeldOrJustAfterARebuild)
{
    setenv("ISOVIEW_LOD", "1", 1);
    ChooseLighterSurface();
    set_grid(40, 32, 24, MakeBlobs(40, 32, 24), 1.25f, 1, 1.5f);
    isovalue = 100;
    for (int fill = 0; fill < 2; fill++) {  // the second is a rebuild whatever ran before
        regenerate_arrays = 1;
        capture_stdout([] { DrawVolumeUsingCurrentDisplayMode(); });
    }
    const long long whole = num_vertices_in_array / 3;
    ASSERT_GT(whole, 1000);
    // This must run within half a second of the rebuild above, while the surface still counts as
    // moving. The same count is expected again when a button is held.
    const long long lighter = triangles_drawn();
    EXPECT_GT(lighter, 0);
    EXPECT_LT(lighter, whole / 2) << "just after a rebuild";
    usleep(600000);  // the moment after a rebuild is half a second
    EXPECT_EQ(triangles_drawn(), whole) << "the still picture";

    struct Case { const char *why; int button; bool lighter; };
    static const Case cases[] = {
        {"left button held", GLUT_LEFT_BUTTON, true},
        {"right button held", GLUT_RIGHT_BUTTON, true},
        {"middle button held: no drag", GLUT_MIDDLE_BUTTON, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        // By now the moment after the rebuild has passed, so a lighter surface here can be put
        // down to the button alone, and letting go must bring the whole one back at once.
        mouseFunc(c.button, GLUT_DOWN, 10, 10);
        motionFunc(20, 20);
        EXPECT_EQ(triangles_drawn(), c.lighter ? lighter : whole);
        mouseFunc(c.button, GLUT_UP, 20, 20);
        EXPECT_EQ(triangles_drawn(), whole) << "button up";
    }
    // The left button stays down through both loops below, so the conditions for a lighter drawing
    // hold throughout, and a whole drawing is due to the mode or the setting.
    mouseFunc(GLUT_LEFT_BUTTON, GLUT_DOWN, 10, 10);
    for (int mode : {MODE_BOXES, MODE_POINTS}) {
        SCOPED_TRACE(mode);
        display_mode = mode, epsilon = 10, regenerate_arrays = 1;
        capture_stdout([] { DrawVolumeUsingCurrentDisplayMode(); });
        // Feedback gives a quad as two triangles, a point as one corner.
        EXPECT_EQ(triangles_drawn(), num_vertices_in_array / (mode == MODE_BOXES ? 2 : 3)) << "drawn whole";
    }
    // Back to the surface at the same isovalue, so the whole triangle count measured at the start
    // still applies; the epsilon set for the boxes and points does not change it.
    display_mode = MODE_ISOSURFACE, regenerate_arrays = 1;
    capture_stdout([] { DrawVolumeUsingCurrentDisplayMode(); });
    for (const char *setting : {"0", "2"}) {  // off, and when slow: this surface is fast
        SCOPED_TRACE(setting);
        setenv("ISOVIEW_LOD", setting, 1);
        ChooseLighterSurface();
        EXPECT_EQ(triangles_drawn(), whole);
    }
    mouseFunc(GLUT_LEFT_BUTTON, GLUT_UP, 10, 10);
    unsetenv("ISOVIEW_LOD");
    ChooseLighterSurface();
    EXPECT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
}

// A grid two voxels deep has no coarser grid: its surface is drawn whole even in motion.
TEST_F(Viewer, NoLighterSurfaceWhereTheCoarseGridHasNone)
{
    setenv("ISOVIEW_LOD", "1", 1);
    ChooseLighterSurface();
    std::vector<unsigned char> bytes(40 * 40 * 2, 0);
    for (int i = 0; i < 40 * 40; i += 3)
        bytes[i] = 200;  // a pattern in the first slice only
    set_grid(40, 40, 2, bytes);
    isovalue = 100;
    capture_stdout([] { DrawVolumeUsingCurrentDisplayMode(); });
    mouseFunc(GLUT_LEFT_BUTTON, GLUT_DOWN, 10, 10);
    // The count is that of the full fill, so a draw that sends the same number of triangles while
    // the button is held shows that nothing lighter took its place.
    const long long whole = num_vertices_in_array / 3;
    ASSERT_GT(whole, 0);
    EXPECT_EQ(triangles_drawn(), whole);
    mouseFunc(GLUT_LEFT_BUTTON, GLUT_UP, 10, 10);
    unsetenv("ISOVIEW_LOD");
    ChooseLighterSurface();
}

TEST(LighterSurface, UsedForLargeSurfacesWhoseFramesTakeOverATwentiethOfASecond)
{
    struct Case { const char *why; long long triangles; double cost; bool slow; };
    // A surface is slow when it has at least 500000 triangles and triangles * cost is above 0.05
    // s. 6000000 * 2e-7 is 1.2 s and 500000 * 2e-7 is 0.1 s, both slow; 500000 * 1e-7 is just 0.05
    // s and is not. A cost of 0 means that no frame has been timed yet, and the surface is then
    // taken as fast.
    static const Case cases[] = {
        {"large and slow", 6000000, 2e-7, true},
        {"the smallest large surface, slow", 500000, 2e-7, true},
        {"one triangle fewer", 499999, 2e-7, false},
        {"large but fast: 0.05 s exactly", 500000, 1e-7, false},
        {"cost not measured yet", 6000000, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(SurfaceIsSlow(c.triangles, c.cost), c.slow);
    }
    // 0.05 s / 2e-7 s a triangle gives 250000. Without a measured cost there is nothing to divide
    // by, so a fixed share is used: 6000000 / 4 = 1500000.
    EXPECT_EQ(LighterTriangleBudget(6000000, 2e-7), 250000) << "a twentieth of a second of triangles";
    EXPECT_EQ(LighterTriangleBudget(6000000, 0), 1500000) << "unmeasured: a quarter";
}

} // namespace
