// The triangles that cannot change a picture: the tests of one triangle against the pixel
// centres and the depth map on a transform made by hand, and whole frames drawn with and
// without them in a real GLUT window, pixel for pixel and depth for depth.
#include <GL/gl.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "surface/arrays.h"
#include "gl_test_main.h"
#include "gtest/gtest.h"
#include "synthetic.h"
#include "test_support.h"
#include "viewer/drawing.h"
#include "viewer/unseen_cull.h"
#include "viewer/viewer.h"
#include "volume/volume.h"

namespace {

// A viewport of width x height pixels whose window coordinates are the object's x and y, and
// whose depth is (z + 1) / 2: an orthographic projection, with the depth state of the
// viewer's frames when `hides`.
window_transform Orthographic(double width, double height, bool hides)
{
    window_transform t;
    const double clip[16] = {2 / width, 0, 0, 0, 0, 2 / height, 0, 0, 0, 0, 1, 0, -1, -1, 0, 1};
    for (int i = 0; i < 16; i++)
        t.clip[i] = clip[i], t.bound[i] = std::fabs(clip[i]);
    t.viewport[0] = 0, t.viewport[1] = 0, t.viewport[2] = width, t.viewport[3] = height;
    t.depth_bits = 24;
    t.depth_hides = hides;
    return t;
}

struct triangle {
    float corners[9];
};

triangle Flat(double x0, double y0, double x1, double y1, double x2, double y2, double z = 0)
{
    return {{(float)x0, (float)y0, (float)z, (float)x1, (float)y1, (float)z, (float)x2, (float)y2, (float)z}};
}

TEST(UnseenCull, ATriangleIsKeptUnlessSurelyNoCentreIsCovered)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char *why;
        triangle t;
        bool kept;
    };
    const Case cases[] = {
        {"no centre in its box", Flat(10.6, 10.6, 11.4, 10.6, 10.6, 11.4), false},
        {"a centre inside", Flat(10.2, 10.2, 11.0, 10.2, 10.2, 11.0), true},
        {"a centre on an edge", Flat(10.5, 10.0, 10.5, 11.0, 10.0, 10.5), true},
        {"a centre a thousandth of a pixel past an edge: within GL's snapping",
         Flat(10.501, 10.0, 10.501, 11.0, 11.2, 10.5), true},
        {"a centre in its box, but a tenth of a pixel past its long edge", Flat(10.0, 10.0, 10.9, 10.0, 10.0, 10.9),
         false},
        {"past the viewport's corner", Flat(-5, -5, -4, -5, -5, -4), false},
        {"past the viewport's far side, centres in line with it", Flat(100.2, 10.2, 101.0, 10.2, 100.2, 11.0), false},
        {"a corner past the far plane, no centre in its box", {{10.6, 10.6, 0, 11.4, 10.6, 0, 10.6, 11.4, 1.5}}, true},
        {"a corner on the near plane, no centre in its box", {{10.6, 10.6, -1, 11.4, 10.6, 0, 10.6, 11.4, 0}}, true},
        {"a corner not a number", {{10.6, 10.6, 0, 11.4, nan, 0, 10.6, 11.4, 0}}, true},
        {"a corner infinitely far", {{10.6, 10.6, 0, INFINITY, 10.6, 0, 10.6, 11.4, 0}}, true},
    };
    const window_transform t = Orthographic(100, 50, false);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        const float *k = c.t.corners;
        EXPECT_EQ(TriangleMayCoverCentre(t, k, k + 3, k + 6), c.kept) << "counter-clockwise";
        EXPECT_EQ(TriangleMayCoverCentre(t, k, k + 6, k + 3), c.kept) << "clockwise";
    }
}

// Triangles drawn after or before a large square in front at depth 0.25 (z = -0.5).
TEST(UnseenCull, ATriangleBehindTheNearestSurfaceAtEveryCentreGoes)
{
    struct Case {
        const char *why;
        triangle t;
        bool kept;
    };
    const Case cases[] = {
        {"well behind the square", Flat(20.2, 20.2, 24.0, 20.2, 20.2, 24.0, 0.5), false},
        {"behind it by less than the depth buffer resolves", Flat(20.2, 20.2, 24.0, 20.2, 20.2, 24.0, -0.5 + 1e-7),
         true},
        {"nearer than it", Flat(20.2, 20.2, 24.0, 20.2, 20.2, 24.0, -0.9), true},
        {"behind it but reaching past its edge", Flat(35.2, 20.2, 44.0, 20.2, 35.2, 24.0, 0.5), true},
    };
    const window_transform t = Orthographic(100, 50, true);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        for (bool after : {true, false}) {
            std::vector<triangle> list = {Flat(10, 10, 40, 10, 10, 40, -0.5), Flat(40, 10, 40, 40, 10, 40, -0.5)};
            list.insert(after ? list.end() : list.begin(), c.t);
            const kept_triangles k = FindTrianglesThatShow(t, list[0].corners, (long long)list.size());
            EXPECT_EQ(k.kept, c.kept ? 3 : 2) << (after ? "drawn after the square" : "drawn before it");
            EXPECT_EQ(k.hidden, c.kept ? 0 : 1);
        }
    }
    const window_transform without_depth = Orthographic(100, 50, false);
    const std::vector<triangle> hidden = {Flat(10, 10, 40, 10, 10, 40, -0.5),
                                          Flat(20.2, 20.2, 24.0, 20.2, 20.2, 24.0, 0.5)};
    EXPECT_EQ(FindTrianglesThatShow(without_depth, hidden[0].corners, 2).kept, 2)
        << "the depth test off, or not the nearest's: every triangle that covers a centre stays";
}

// Every third triangle covers no centre, across blocks: the others keep their order, and the
// count before each triangle is theirs.
TEST(UnseenCull, TheKeptTrianglesKeepTheirOrderAcrossBlocks)
{
    const long long n = 2 * kept_block + 1000;
    std::vector<triangle> list(n);
    std::vector<float> normals(9 * n);
    for (long long i = 0; i < n; i++) {
        const double x = i % 90, y = 10.2 + (i / 90) % 30;
        list[i] = i % 3 == 1 ? Flat(x + 0.6, y + 0.4, x + 1.4, y + 0.4, x + 0.6, y + 1.2)
                             : Flat(x + 0.2, y, x + 1.0, y, x + 0.2, y + 0.8);
        for (int f = 0; f < 9; f++)
            normals[9 * i + f] = (float)i;
    }
    const kept_triangles k = FindTrianglesThatShow(Orthographic(100, 50, false), list[0].corners, n);
    ASSERT_EQ(k.kept, n - (n + 1) / 3);
    std::vector<float> to_vertices(9 * k.kept), to_normals(9 * k.kept);
    CopyKeptTriangles(k, list[0].corners, normals.data(), to_vertices.data(), to_normals.data());
    long long at = 0;
    for (long long i = 0; i < n; i++) {
        ASSERT_EQ(KeptTrianglesBefore(k, i), at) << i;
        if (i % 3 == 1)
            continue;
        ASSERT_EQ(std::memcmp(&to_vertices[9 * at], list[i].corners, 36), 0) << i;
        ASSERT_EQ(to_normals[9 * at], (float)i);
        at++;
    }
    EXPECT_EQ(KeptTrianglesBefore(k, n), k.kept);
}

// The viewport's colours and depths after one frame, drawn with the unseen triangles left
// out or not.
struct frame_buffers {
    std::vector<unsigned char> colour;
    std::vector<GLuint> depth;
};

frame_buffers DrawAndRead(bool cull)
{
    cull_unseen = cull;
    capture_stdout([] { DrawFrame(); });
    cull_unseen = false;
    GLint viewport[4];
    glGetIntegerv(GL_VIEWPORT, viewport);
    frame_buffers f;
    f.colour.resize((size_t)viewport[2] * viewport[3] * 4);
    f.depth.resize((size_t)viewport[2] * viewport[3]);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, viewport[2], viewport[3], GL_RGBA, GL_UNSIGNED_BYTE, f.colour.data());
    glReadPixels(0, 0, viewport[2], viewport[3], GL_DEPTH_COMPONENT, GL_UNSIGNED_INT, f.depth.data());
    return f;
}

// Dense surfaces in every look, from afar (most triangles smaller than a pixel or hidden),
// from inside the volume (the near plane cutting the surface), past the window's edges and
// in a viewport smaller than the window: the same colours and depths either way.
TEST(UnseenCull, FramesDrawTheSamePixelsWithoutTheUnseenTriangles)
{
    struct Case {
        const char *why;
        const char *look;
        int width, height;
        float distance;  // the eye's, in volume widths
        float turn, elevation;
    };
    static const Case cases[] = {
        {"from afar", nullptr, 640, 480, 2, 45, 20},
        {"from afar, smoothly shaded", "smooth", 640, 480, 2, 45, 20},
        {"the volume past the window's edges, turned", nullptr, 640, 480, 0.9f, 160, -35},
        {"the eye inside the volume", "smooth", 640, 480, 0.3f, 10, 5},
        {"a viewport smaller than the window", nullptr, 211, 157, 2, 300, 60},
    };
    reset_viewer_state();
    InitOpenGL();
    setenv("ISOVIEW_DRAW", "client", 1);  // the fill's arrays stay in client memory to be culled
    ChooseDrawPath();
    const int n = 56;
    set_grid(n, n + 8, n, MakeHead(n, n + 8, n, 7), 1, 1.25f, 0.75f);
    isovalue = 100;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        if (c.look)
            setenv("ISOVIEW_SURFACE", c.look, 1);
        else
            unsetenv("ISOVIEW_SURFACE");
        ChooseSurfaceLook();
        regenerate_arrays = 1;
        camDistance = c.distance * n, camRotZ = c.turn, camAzimuth = c.elevation;
        ReSizeScene(c.width, c.height);
        const frame_buffers whole = DrawAndRead(false), culled = DrawAndRead(true);
        ASSERT_GT(num_vertices_in_array, 300000);
        EXPECT_TRUE(whole.colour == culled.colour);
        EXPECT_TRUE(whole.depth == culled.depth);
        long long surface = 0;
        for (size_t p = 0; p < whole.colour.size(); p += 4)
            surface += whole.colour[p] > 2 * whole.colour[p + 2];  // red, not the blue ground
        EXPECT_GT(surface, (long long)whole.depth.size() / 20) << "the surface fills the picture";
        SetupCamera();
        const kept_triangles k = FindTrianglesThatShow(ReadWindowTransform(), vertices, num_vertices_in_array / 3);
        EXPECT_LT(k.kept, k.triangles / 2) << "most triangles cannot change the picture";
        EXPECT_GT(k.hidden, 0);
        EXPECT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
    }
    unsetenv("ISOVIEW_SURFACE");
    ChooseSurfaceLook();
    unsetenv("ISOVIEW_DRAW");
    ChooseDrawPath();
    ReSizeScene(640, 480);
}

} // namespace
