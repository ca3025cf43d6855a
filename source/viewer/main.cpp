// The viewer's window: GLUT's window, its callbacks and its frame loop around the drawing
// (drawing.cpp), showing the loaded volume as points, boxes or its isosurface, orbited with the
// mouse and steered with single keys.
//
// Sections, in this order:
//   [state]             mouse and frame-rate variables
//   [start-up]          main
//   [camera and frame]  DrawScene and the still picture a frame shows again when nothing it
//                       depends on changed
//   [input]             keyPressed, specialKeyPressed, mouseFunc, motionFunc
//   [platform]          what the drawing asks of the platform that made its context
// viewer.h declares the state and functions of these sections that the tests call.
#include <sys/time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <GL/freeglut.h>

#include "surface/arrays.h"
#include "surface/startup.h"
#include "viewer/drawing.h"
#include "viewer/still_picture.h"
#include "viewer/viewer.h"
#include "volume/volume.h"

#ifdef __SANITIZE_ADDRESS__
// The GL driver keeps its allocations until exit and is unloaded before the leak check runs,
// so they show as leaks that no suppression can name. Without this the sanitizer build would
// end every run with the leak checker's status instead of the viewer's own.
extern "C" const char *__asan_default_options() { return "detect_leaks=0"; }
#endif

//-----------------------------------------------------------------------------
// [state]
//-----------------------------------------------------------------------------

// Mouse drag: written by mouseFunc, read by motionFunc.
int mouse_mode = 0;                  // drag in progress as a GLUT button: 0 orbit (or none), 2 distance
int mx = 0, my = 0;                  // pointer when the drag started, window pixels, y down
float saved_camRotZ = 0, saved_camAzimuth = 0;  // camera when the orbit started
float saved_camDistance = 0;         // camera when the distance drag started

// Frame-rate window: counted by DrawScene whether or not the rate is printed.
int frames_drawn = 0;                // frames since t0, 0..29
struct timeval t0, t1;               // start and end of the running 30-frame window

//-----------------------------------------------------------------------------
// [start-up]
//-----------------------------------------------------------------------------

// Reads ISOVIEW_OVER_BUDGET: "whole" shows a surface past the vertex budget whole, on the
// finest coarser grid that fits; unset or empty, the fill keeps the start of the surface that
// fits. Anything else is warned about once and taken as unset.
void ChooseOverBudget()
{
    const char *env = getenv("ISOVIEW_OVER_BUDGET");
    const bool whole = env && strcmp(env, "whole") == 0;
    if (env && *env && !whole)
        fprintf(stderr, "WARNING: ISOVIEW_OVER_BUDGET='%s' is not 'whole' (unset: the part of the surface that "
                        "fits); using the part of the surface that fits\n", env);
    over_budget = whole ? OVER_BUDGET_WHOLE : OVER_BUDGET_KEEP;
}

// freeglut's own report of a failure in glutInit, word for word, and its exit status 1; when
// the display would not open, one more line on what to do without one.
static const char *glut_program_name;
static void ReportGlutInitError(const char *fmt, va_list ap)
{
    fprintf(stderr, "freeglut ");
    if (glut_program_name)
        fprintf(stderr, "(%s): ", glut_program_name);
    vfprintf(stderr, fmt, ap);
    fprintf(stderr, "\n");
    if (strncmp(fmt, "failed to open display", strlen("failed to open display")) == 0)
        fprintf(stderr, "isoview needs an X display; without one, ./run.sh takes a screenshot instead\n");
    exit(1);
}

// isoview VOLUME ISOVALUE, after any options GLUT takes for itself.
int main(int argc, char **argv)
{
    glut_program_name = argc > 0 ? argv[0] : nullptr;
    glutInitErrorFunc(ReportGlutInitError);
    glutInit(&argc, argv);  // opens the display; strips the options it knows from argv
    glutInitErrorFunc(nullptr);  // later failures are reported by freeglut itself
    // Line-buffered even into a pipe, so each message is seen when it is printed.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc != 3) {
        printf("usage: %s datafile isovalue\n", argv[0]);
        exit(0);
    }
    initialize_volume(argv[1], IsovalueFromArgument(argv[2]));
    ChooseOverBudget();
    StartPreparingIsosurfaceFill();  // the first frame's fill finds its memory ready

    glutInitDisplayMode(GLUT_RGBA | GLUT_DOUBLE | GLUT_ALPHA | GLUT_DEPTH);
    glutInitWindowSize(640, 480);
    glutInitWindowPosition(0, 0);
    glutCreateWindow("OpenGL Framework");

    glutDisplayFunc(DrawScene);
    glutIdleFunc(DrawScene);  // draw frames back to back
    glutReshapeFunc(ReSizeScene);
    glutSpecialFunc(specialKeyPressed);
    glutKeyboardFunc(keyPressed);
    glutMouseFunc(mouseFunc);
    glutMotionFunc(motionFunc);
    // A window mapped, unmapped or uncovered may have lost its pixels: draw it in full.
    glutWindowStatusFunc(NoteWindowStatus);

    InitOpenGL();
    glutMainLoop();
    return 1;  // the loop is not meant to return
}

//-----------------------------------------------------------------------------
// [camera and frame]
//-----------------------------------------------------------------------------

// What a frame's pixels depend on beside the window's size (which the kept picture holds)
// and the input (which marks the picture stale): two frames with equal keys and no fill
// pending between them draw the same pixels.
struct frame_key {
    float distance, rotation, azimuth;       // the camera
    int mode, arrays, culling, iso, eps;     // the settings
    const unsigned char *grid;               // the volume and its shape
    int nx, ny, nz;
    float sx, sy, sz;
    long long fills;                         // fills since start-up: the arrays' contents
    int count;                               // vertices in the arrays
    bool lighter;                            // the lighter surface instead of the whole
};

static frame_key CurrentFrameKey(bool lighter)
{
    return {camDistance, camRotZ, camAzimuth, display_mode, use_arrays, backface_culling, isovalue, epsilon,
            volume, nx, ny, nz, sizex, sizey, sizez, fills_made, num_vertices_in_array, lighter};
}

static bool SameFrame(const frame_key &a, const frame_key &b)
{
    return a.distance == b.distance && a.rotation == b.rotation && a.azimuth == b.azimuth && a.mode == b.mode &&
           a.arrays == b.arrays && a.culling == b.culling && a.iso == b.iso && a.eps == b.eps && a.grid == b.grid &&
           a.nx == b.nx && a.ny == b.ny && a.nz == b.nz && a.sx == b.sx && a.sy == b.sy && a.sz == b.sz &&
           a.fills == b.fills && a.count == b.count && a.lighter == b.lighter;
}

// True when this frame's picture is the kept one's: still pictures are reused, no input or
// reshape since it was drawn, no fill pending, and nothing the pixels depend on changed.
static bool ShowsKeptPicture(const frame_key &kept)
{
    if (!StillPicturesReused() || picture_stale || (use_arrays && regenerate_arrays == 1) || !PictureKept())
        return false;
    return SameFrame(CurrentFrameKey(LighterSurfaceWanted(Seconds())), kept);
}

// Seconds of work a call of DrawScene does at most (about: it stops at the first point past
// them), so that GLUT reads input between two calls that soon.
static const double frame_slice = 0.04;

// Display and idle callback: one frame, timed in windows of 30 frames. A frame whose picture
// cannot differ from the last one drawn in full shows that picture again, paced like a
// display's vertical sync, and the whole surface's upload goes on meanwhile; the others clear,
// place the camera and draw. A frame whose work outlasts frame_slice is drawn over several
// calls, input read between them, and swapped (and counted) once it is complete; input that
// changes the picture starts it again.
void DrawScene()
{
    static bool chosen = false;
    static frame_key kept = {};  // the key of the kept picture
    if (!chosen) {
        ChooseStillPictures();
        chosen = true;
    }
    NoteFrameInFlight();
    slice_end = Seconds() + frame_slice;
    const bool begun_again = FrameUnfinished() && picture_stale;
    if (begun_again)
        AbandonFrame();
    const bool going_on = FrameUnfinished();
    const bool again = !going_on && ShowsKeptPicture(kept);
    // As a window's first frame begins; a frame drawn over several calls, or begun again
    // after input, is timed from its first call.
    if (frames_drawn == 0 && !going_on && !begun_again) {
        glFinish();  // time whole frames: start with an idle GPU
        gettimeofday(&t0, nullptr);
    }
    if (again) {
        ShowKeptPicture();
    } else {
        picture_stale = 0;
        const bool complete = DrawFrame();
        if (!complete) {
            slice_end = 0;  // the rest in the next call, after GLUT has read the input
            return;
        }
        if (StillPicturesReused()) {
            KeepPicture();
            kept = CurrentFrameKey(drew_lighter);
        }
    }
    AdvanceUpload();  // behind the kept or the lighter picture, a piece at least each frame
    slice_end = 0;
    PaceFrame(again);
    const bool timed = !again && KeyTimesRunning() && !regenerate_arrays;

    frames_drawn++;
    if (frames_drawn == 30) {
        glFinish();
        gettimeofday(&t1, nullptr);
        if (display_fps_counter) {
            double elapsed = (t1.tv_sec + t1.tv_usec / 1000000.0) - (t0.tv_sec + t0.tv_usec / 1000000.0);
            printf("%.1f fps (%f secs for %d frames)\n", 30 / elapsed, elapsed, 30);
        }
        frames_drawn = 0;
    }
    glutSwapBuffers();
    if (timed) {  // the key's first new picture is out
        EndKeyTimes();
    }
}

//-----------------------------------------------------------------------------
// [input]
//-----------------------------------------------------------------------------

// Keyboard callback. Changes settings only; the next frame rebuilds and draws. Keys are
// case-sensitive and any key not handled here is ignored.
void keyPressed(unsigned char key, int, int)
{
    picture_stale = 1;
    StartKeyTimes();
    if (key >= '0' && key <= '9') {
        // Unsigned, so a long run of digits wraps instead of overflowing; only the low
        // 8 bits are ever used.
        entered_number = (int)((unsigned)entered_number * 10u + (unsigned)(key - '0'));
        return;
    }
    switch (key) {
    case 'i':
        isovalue = (unsigned char)entered_number;
        // Whole as well: the labels look picks a label by its original value, which may be
        // past 255 in a volume whose labels were renumbered.
        typed_label_value = (unsigned)entered_number;
        entered_number = 0;
        printf("Setting isovalue to %d\n", isovalue);
        break;
    case 'e':
        epsilon = (unsigned char)entered_number;
        entered_number = 0;
        printf("Setting epsilon to %d\n", epsilon);
        break;
    // The four step keys print and rebuild even when the clamp leaves the value as it was.
    case '[':
        isovalue = isovalue < 10 ? 0 : isovalue - 10;
        typed_label_value = -1;  // the isovalue picks again
        printf("Setting isovalue to %d\n", isovalue);
        break;
    case ']':
        isovalue = isovalue > 245 ? 255 : isovalue + 10;
        typed_label_value = -1;  // the isovalue picks again
        printf("Setting isovalue to %d\n", isovalue);
        break;
    case '{':
        epsilon = epsilon < 2 ? 0 : epsilon - 2;
        printf("Setting epsilon to %d\n", epsilon);
        break;
    case '}':
        epsilon = epsilon > 253 ? 255 : epsilon + 2;
        printf("Setting epsilon to %d\n", epsilon);
        break;
    // The mode keys rebuild even when the mode is already shown.
    case 'p':
        display_mode = MODE_POINTS;
        break;
    case 'c':
        display_mode = MODE_BOXES;
        break;
    case 's':
        display_mode = MODE_ISOSURFACE;
        break;
    case 'a':
        use_arrays = 1 - use_arrays;
        if (use_arrays)
            printf("Now using arrays\n");
        else
            printf("Stopped using arrays\n");
        glutPostRedisplay();
        return;
    case 'b':
        backface_culling = 1 - backface_culling;
        if (backface_culling) {
            glEnable(GL_CULL_FACE);
            printf("Backface culling is now enabled\n");
        } else {
            glDisable(GL_CULL_FACE);
            printf("Backface culling is now disabled\n");
        }
        glutPostRedisplay();
        return;
    case 'f':
        display_fps_counter = 1 - display_fps_counter;  // takes effect at the end of the running window
        return;
    case 'q':
        // At once: what was printed is flushed, and nothing else waits (the GL's teardown, the
        // freeing of the arrays, the fill threads).
        fflush(stdout);
        fflush(stderr);
        _exit(255);
    default:
        return;
    }
    regenerate_arrays = 1;
    glutPostRedisplay();
}

// Special-key callback: arrows and function keys do nothing.
void specialKeyPressed(int, int, int) {}

// Mouse-button callback. Left drag orbits, right drag changes the distance; each drag
// starts from the camera as it was when its button went down. A right press during an
// orbit takes over at once and moves the shared vertical anchor my; a left press during
// a distance drag, and every middle-button event, are ignored.
void mouseFunc(int button, int state, int x, int y)
{
    picture_stale = 1;
    if (button >= 0 && button < 3) {  // left, middle and right; the wheel's steps are buttons too
        if (state == GLUT_DOWN)
            buttons_held |= 1 << button;
        else if (state == GLUT_UP)
            buttons_held &= ~(1 << button);
    }
    if (state == GLUT_DOWN) {
        if (mouse_mode != 0)
            return;
        if (button == GLUT_LEFT_BUTTON) {
            mouse_mode = GLUT_LEFT_BUTTON;
            saved_camRotZ = camRotZ;
            saved_camAzimuth = camAzimuth;
            mx = x;
            my = y;
        } else if (button == GLUT_RIGHT_BUTTON) {
            mouse_mode = GLUT_RIGHT_BUTTON;
            saved_camDistance = camDistance;
            my = y;
        }
    } else if (state == GLUT_UP) {
        if (button == mouse_mode)
            mouse_mode = 0;
    }
}

// Motion callback (a button held). The offsets are taken in double, so no pointer position
// can overflow them.
void motionFunc(int x, int y)
{
    picture_stale = 1;
    if (mouse_mode == 0) {
        // 0.25 degree a pixel: right turns the eye positively about z, down raises it.
        camRotZ = saved_camRotZ - 0.25 * ((double)mx - x);
        camAzimuth = HeldAzimuth(saved_camAzimuth - 0.25 * ((double)my - y));
    } else if (mouse_mode == GLUT_RIGHT_BUTTON) {
        // One voxel width a pixel, down moves away. No vertical motion moves nothing, even
        // when 0 times an infinite width would be NaN.
        double pixels = (double)my - y;
        camDistance = HeldDistance(pixels == 0 ? saved_camDistance : saved_camDistance - pixels * sizex);
    }
}

// Window-status callback: the window was mapped, unmapped, covered or uncovered. Uncovering
// also sends an expose, which GLUT turns into a display call that must draw in full.
void NoteWindowStatus(int) { picture_stale = 1; }

//-----------------------------------------------------------------------------
// [platform]
//-----------------------------------------------------------------------------

// GL entry points, as GLUT finds them in the window's GL.
gl_entry_point PlatformProcAddress(const char *name) { return glutGetProcAddress(name); }

// GLUT's solid cube of edge 1: the boxes of immediate mode.
void PlatformSolidCube() { glutSolidCube(1); }
