// The triangles of a frame that cannot change its picture, found on the CPU with the frame's
// own transform, so that a picture drawn once hands GL only the rest. A triangle changes no
// pixel when it gives no fragment (GL rasterises it into the fragments whose pixel centres it
// covers, so one whose corners' box holds no centre gives none), or when each of its
// fragments lies behind the nearest fragment of that pixel by more than the depth buffer
// resolves: a pixel ends with the colour of the last of its nearest fragments (the first,
// under GL_LESS), whatever else came. Dropped, the rest keep their order, so every pixel,
// depth included, is the same. The tests allow for GL's float rounding of positions and
// depths and its snapping of corners to a subpixel grid, and keep anything near or past the
// near or far plane, anything past the viewport's edge for the depth test, and anything not
// finite.
#pragma once

#include <cstdint>
#include <vector>

// What GL does to a vertex up to the window and to its fragments' depths, as the frame set
// it up.
struct window_transform {
    double clip[16];     // projection * modelview, column-major: object to clip coordinates
    double bound[16];    // |projection| * |modelview|: the size of the terms GL's floats round
    double viewport[4];  // x, y, width, height, pixels
    double depth_near = 0, depth_far = 1;  // glDepthRange
    double depth_cleared = 1;              // the depth a pixel starts from
    int depth_bits = 0;                    // of the depth buffer
    // The nearer fragment wins (the depth test on, GL_LESS or GL_LEQUAL, depth writes on) and
    // every triangle gives its fragments (no face culled): the hidden ones may then go too.
    bool depth_hides = false;
};

// The current GL context's transform and depth state, after the frame's camera set-up.
window_transform ReadWindowTransform();

// False only when triangle (a, b, c), object coordinates, can give no fragment under t: its
// corners lie safely between the near and far planes and no pixel centre of the viewport
// lies within their box, grown by a margin that bounds GL's rounding and snapping; or the few
// centres within it each lie safely outside one of its edges, on either winding.
bool TriangleMayCoverCentre(const window_transform &t, const float *a, const float *b, const float *c);

// Which of a surface's triangles may change the picture, in blocks.
struct kept_triangles {
    long long triangles = 0;        // of the surface tested
    long long kept = 0;             // of them that may change the picture
    long long hidden = 0;           // of the others, those that cover a centre, but behind
    std::vector<uint64_t> bits;     // bit i of word i / 64: triangle i kept
    std::vector<long long> before;  // triangles kept before each block of kept_block
};
const long long kept_block = 1 << 14;  // triangles a block: a multiple of 64

// Tests `triangles` triangles of three vertices each (9 floats a triangle, object
// coordinates) on the fill threads: those that cover no centre go, and, where t.depth_hides,
// those whose every fragment lies behind the picture's nearest surface, as a depth map of the
// centres that triangles surely cover bounds it. Throws std::bad_alloc when the depth map's
// memory cannot be had.
kept_triangles FindTrianglesThatShow(const window_transform &t, const float *vertices, long long triangles);
// The triangles kept before triangle i (0..k.triangles).
long long KeptTrianglesBefore(const kept_triangles &k, long long i);
// Copies the kept triangles' vertices, and their normals unless `normals` is null, in their
// order, to to_vertices and to_normals (room for 3 * k.kept vertices each), on the fill threads.
void CopyKeptTriangles(const kept_triangles &k, const float *vertices, const float *normals, float *to_vertices,
                       float *to_normals);
