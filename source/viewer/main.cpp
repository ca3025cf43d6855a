// The viewer: one GLUT window showing the loaded volume as points, boxes or its isosurface,
// orbited with the mouse and steered with single keys.
//
// Sections, in this order:
//   [state]             settings, camera, mouse and frame-rate variables
//   [start-up]          main, initialize_volume, InitOpenGL
//   [camera and frame]  ReSizeScene, SetupCamera, DrawVolumeAxes, DrawScene
//   [input]             keyPressed, specialKeyPressed, mouseFunc, motionFunc
//   [drawing]           DrawVolumeUsingCurrentDisplayMode, the immediate-mode paths, the
//                       drawing path (buffer objects or client arrays) and the lighter
//                       surface drawn while the picture moves
// viewer.h declares the state and functions of these sections that the tests call.
#include <sys/time.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <GL/freeglut.h>
#include <GL/glu.h>

#include "surface/arrays.h"
#include "surface/lighter_surface.h"
#include "surface/startup.h"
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

// Settings: changed by keyPressed, picked up by the next frame. isovalue and epsilon live
// with the fills in arrays.cpp.
int display_mode = MODE_ISOSURFACE;  // 0 points, 1 boxes, 2 isosurface
int use_arrays = 1;                  // 1: draw from the vertex arrays; 0: immediate mode
int regenerate_arrays = 1;           // the arrays are stale; rebuild before drawing them
int display_fps_counter = 0;         // print the frame rate every 30 frames
int entered_number = 0;              // digits typed so far, wrapping modulo 2^32
int backface_culling = 0;            // GL face culling on or off

// Camera: changed by mouseFunc/motionFunc, read by SetupCamera.
float camDistance = 100.0f;          // eye to volume centre, world units
float camRotZ = 45.0f;               // rotation of the eye about z, degrees; never wrapped
float camAzimuth = 20.0f;            // elevation of the eye above the x-y plane, degrees

// Mouse drag: written by mouseFunc, read by motionFunc.
int mouse_mode = 0;                  // drag in progress as a GLUT button: 0 orbit (or none), 2 distance
int mx = 0, my = 0;                  // pointer when the drag started, window pixels, y down
float saved_camRotZ = 0, saved_camAzimuth = 0;  // camera when the orbit started
float saved_camDistance = 0;         // camera when the distance drag started
int buttons_held = 0;                // bit b set while GLUT button b is down (read by the drawing)

// Frame-rate window: counted by DrawScene whether or not the rate is printed.
int frames_drawn = 0;                // frames since t0, 0..29
struct timeval t0, t1;               // start and end of the running 30-frame window

//-----------------------------------------------------------------------------
// [start-up]
//-----------------------------------------------------------------------------

// The eye's distance as a drag leaves it: never nearer than 0.01 (NaN counts as nearer) and
// within the finite floats, since from infinity or NaN no later drag comes back.
static float HeldDistance(double distance)
{
    return !(distance >= 0.01) ? 0.01f : distance > FLT_MAX ? FLT_MAX : (float)distance;
}

// Loads the volume (exits 255 if it cannot be opened), sets the isovalue and puts the eye
// two volume widths from the centre.
void initialize_volume(const char *filename, unsigned char iso)
{
    ReadVolumeAtIsovalue(filename, iso);
    double distance = 2.0 * nx * sizex;  // in double: 2 * nx alone could overflow an int
    // A voxel width near the float limit, infinite or NaN would start the eye at infinity or
    // nowhere: such a start is held as a distance drag holds it.
    camDistance = fabs(distance) <= FLT_MAX ? (float)distance : HeldDistance(distance);
}

// The fixed GL state of the whole run; only culling changes later (the b key).
void InitOpenGL()
{
    static const GLfloat red[4] = {1, 0, 0, 1};
    static const GLfloat mat_no_specular[4] = {0, 0, 0, 1};
    static const GLfloat light_ambient[4] = {0.4f, 0.4f, 0.4f, 0};

    glClearColor(0.7f, 0.7f, 1.0f, 1.0f);
    glEnable(GL_COLOR_MATERIAL);  // default mode: ambient and diffuse of both faces follow glColor
    glMaterialfv(GL_FRONT_AND_BACK, GL_AMBIENT_AND_DIFFUSE, red);
    glMaterialfv(GL_FRONT_AND_BACK, GL_SPECULAR, mat_no_specular);
    glLightfv(GL_LIGHT0, GL_AMBIENT, light_ambient);
    glEnable(GL_LIGHTING);
    glEnable(GL_LIGHT0);
    glLightModeli(GL_LIGHT_MODEL_TWO_SIDE, 1);
    glLightModeli(GL_LIGHT_MODEL_LOCAL_VIEWER, 1);
    glDepthFunc(GL_LEQUAL);
    glEnable(GL_DEPTH_TEST);
    glDisable(GL_CULL_FACE);
    glShadeModel(GL_FLAT);
}

// isoview VOLUME ISOVALUE, after any options GLUT takes for itself.
int main(int argc, char **argv)
{
    glutInit(&argc, argv);  // opens the display; strips the options it knows from argv
    // Line-buffered even into a pipe, so each message is seen when it is printed.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc != 3) {
        printf("usage: %s datafile isovalue\n", argv[0]);
        exit(0);
    }
    initialize_volume(argv[1], IsovalueFromArgument(argv[2]));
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

    InitOpenGL();
    glutMainLoop();
    return 1;  // the loop is not meant to return
}

//-----------------------------------------------------------------------------
// [camera and frame]
//-----------------------------------------------------------------------------

// Reshape callback: 45 degree vertical field of view, near 0.1, far 10000.
void ReSizeScene(int Width, int Height)
{
    // A window of no width or height must keep a projection: an aspect of 0 or infinity
    // gives none.
    if (Width == 0)
        Width = 1;
    if (Height == 0)
        Height = 1;
    glViewport(0, 0, Width, Height);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    // The aspect is a real quotient: integer division would stretch the picture, and give an
    // aspect of 0 (no projection at all) in a window taller than wide.
    gluPerspective(45.0, (double)Width / Height, 0.1f, 10000.0);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
}

// Model-view for this frame: the eye on a sphere of radius camDistance around the volume
// centre, looking at it with z up, and the light at the eye.
void SetupCamera()
{
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    float beta = camAzimuth / 180 * 3.1415926535;  // radians, rounded to float on purpose
    float gamma = camRotZ / 180 * 3.1415926535;
    // The trigonometry in double, each result rounded to float.
    float t = camDistance * cos((double)beta);
    vec3 eye = v3_create(t * cos((double)gamma), -t * sin((double)gamma), camDistance * sin((double)beta));
    gluLookAt(eye.x, eye.y, eye.z, 0, 0, 0, 0, 0, 1);
    double cx = 0.5 * nx * sizex, cy = 0.5 * ny * sizey, cz = 0.5 * nz * sizez;  // volume centre
    glTranslatef(-cx, -cy, -cz);
    // Given under the translated matrix, so eye + centre is the eye itself: a headlight.
    GLfloat light_position[4] = {(float)(eye.x + cx), (float)(eye.y + cy), (float)(eye.z + cz), 1};
    glLightfv(GL_LIGHT0, GL_POSITION, light_position);
}

// The volume's x, y and z edges from its origin corner in red, green and blue, unlit.
// Leaves the current colour at blue.
void DrawVolumeAxes()
{
    glPushAttrib(GL_LIGHTING_BIT);
    glDisable(GL_LIGHTING);
    glBegin(GL_LINES);
    glColor3f(1, 0, 0);
    glVertex3f(0, 0, 0);
    glVertex3f(nx * sizex, 0, 0);
    glColor3f(0, 1, 0);
    glVertex3f(0, 0, 0);
    glVertex3f(0, ny * sizey, 0);
    glColor3f(0, 0, 1);
    glVertex3f(0, 0, 0);
    glVertex3f(0, 0, nz * sizez);
    glEnd();
    glPopAttrib();
}

// Display and idle callback: one frame, timed in windows of 30 frames.
void DrawScene()
{
    if (frames_drawn == 0) {
        glFinish();  // time whole frames: start with an idle GPU
        gettimeofday(&t0, nullptr);
    }
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    SetupCamera();
    DrawVolumeAxes();
    DrawVolumeUsingCurrentDisplayMode();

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
}

//-----------------------------------------------------------------------------
// [input]
//-----------------------------------------------------------------------------

// Keyboard callback. Changes settings only; the next frame rebuilds and draws. Keys are
// case-sensitive and any key not handled here is ignored.
void keyPressed(unsigned char key, int, int)
{
    if (key >= '0' && key <= '9') {
        // Unsigned, so a long run of digits wraps instead of overflowing; only the low
        // 8 bits are ever used.
        entered_number = (int)((unsigned)entered_number * 10u + (unsigned)(key - '0'));
        return;
    }
    switch (key) {
    case 'i':
        isovalue = (unsigned char)entered_number;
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
        printf("Setting isovalue to %d\n", isovalue);
        break;
    case ']':
        isovalue = isovalue > 245 ? 255 : isovalue + 10;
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
        exit(255);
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
    if (mouse_mode == 0) {
        // 0.25 degree a pixel: right turns the eye positively about z, down raises it.
        camRotZ = saved_camRotZ - 0.25 * ((double)mx - x);
        camAzimuth = saved_camAzimuth - 0.25 * ((double)my - y);
        // Short of the pole, so the up vector (0, 0, 1) never lines up with the view.
        if (camAzimuth > 89.99)
            camAzimuth = 89.99;
        else if (camAzimuth < -89.99)
            camAzimuth = -89.99;
    } else if (mouse_mode == GLUT_RIGHT_BUTTON) {
        // One voxel width a pixel, down moves away. No vertical motion moves nothing, even
        // when 0 times an infinite width would be NaN.
        double pixels = (double)my - y;
        camDistance = HeldDistance(pixels == 0 ? saved_camDistance : saved_camDistance - pixels * sizex);
    }
}

//-----------------------------------------------------------------------------
// [drawing]
//-----------------------------------------------------------------------------

// One point at the centre of each selected voxel, straight from the grid.
void DrawVolumeAsPoints()
{
    const selection_band band = SelectionBand();
    glBegin(GL_POINTS);
    int idx = 0;
    for (int k = 0; k < nz && nx > 0 && ny > 0; k++)  // no voxel: do not walk the other axes
        for (int j = 0; j < ny; j++)
            for (int i = 0; i < nx; i++, idx++)
                if (InSelectionBand(band, volume[idx]))
                    glVertex3f((i + 0.5) * sizex, (j + 0.5) * sizey, (k + 0.5) * sizez);
    glEnd();
}

// GLUT's unit cube scaled to each selected voxel's extent. The scale shortens the normals;
// the caller turns on GL_RESCALE_NORMAL.
void DrawVolumeAsCubes()
{
    const selection_band band = SelectionBand();
    int idx = 0;
    for (int k = 0; k < nz && nx > 0 && ny > 0; k++)  // no voxel: do not walk the other axes
        for (int j = 0; j < ny; j++)
            for (int i = 0; i < nx; i++, idx++) {
                if (!InSelectionBand(band, volume[idx]))
                    continue;
                glPushMatrix();
                glTranslatef((i + 0.5) * sizex, (j + 0.5) * sizey, (k + 0.5) * sizez);
                glScalef(sizex, sizey, sizez);
                glutSolidCube(1);
                glPopMatrix();
            }
}

// There is no immediate-mode surface: with arrays off the isosurface mode shows the axes only.
void DrawVolumeAsIsosurface() {}

// Buffer objects: GL 1.5's entry points, or the same ones of GL_ARB_vertex_buffer_object
// on an older GL; null where the frames draw from client arrays.
static PFNGLGENBUFFERSPROC gen_buffers = nullptr;
static PFNGLBINDBUFFERPROC bind_buffer = nullptr;
static PFNGLBUFFERDATAPROC buffer_data = nullptr;

// The arrays as the frames draw them: `count` vertices in client memory (normals too, or
// null), and the buffer objects that hold a copy once `uploaded` is set.
struct drawn_arrays {
    const float *vertices, *normals;
    int count;
    GLuint vertex_buffer, normal_buffer;
    bool uploaded;
};
static drawn_arrays full_arrays = {};  // the fill's arrays: vertices, normals

// True when the space-separated extension list names `name` exactly.
static bool HasExtension(const char *list, const char *name)
{
    const size_t n = strlen(name);
    for (const char *p = list; p && (p = strstr(p, name)) != nullptr; p += n)
        if ((p == list || p[-1] == ' ') && (p[n] == ' ' || p[n] == '\0'))
            return true;
    return false;
}

// Picks the drawing path: buffer objects where the GL has them, unless ISOVIEW_DRAW=client
// asks for the client arrays. Called by the first frame (it needs the GL context); callable
// again, to choose afresh.
void ChooseDrawPath()
{
    gen_buffers = nullptr, bind_buffer = nullptr, buffer_data = nullptr;
    full_arrays.uploaded = false;
    const char *env = getenv("ISOVIEW_DRAW");
    if (env && strcmp(env, "client") == 0)
        return;
    const char *version = (const char *)glGetString(GL_VERSION);
    int major = 0, minor = 0;
    if (!version || sscanf(version, "%d.%d", &major, &minor) != 2)
        return;
    if (major > 1 || (major == 1 && minor >= 5)) {
        gen_buffers = (PFNGLGENBUFFERSPROC)glutGetProcAddress("glGenBuffers");
        bind_buffer = (PFNGLBINDBUFFERPROC)glutGetProcAddress("glBindBuffer");
        buffer_data = (PFNGLBUFFERDATAPROC)glutGetProcAddress("glBufferData");
    } else if (HasExtension((const char *)glGetString(GL_EXTENSIONS), "GL_ARB_vertex_buffer_object")) {
        gen_buffers = (PFNGLGENBUFFERSPROC)glutGetProcAddress("glGenBuffersARB");
        bind_buffer = (PFNGLBINDBUFFERPROC)glutGetProcAddress("glBindBufferARB");
        buffer_data = (PFNGLBUFFERDATAPROC)glutGetProcAddress("glBufferDataARB");
    }
    if (!gen_buffers || !bind_buffer || !buffer_data)
        gen_buffers = nullptr, bind_buffer = nullptr, buffer_data = nullptr;
}

// True while the frames draw from buffer objects.
bool DrawingFromBuffers() { return buffer_data != nullptr; }

// Copies d's client arrays into its buffer objects, made on first use. When the GL runs out
// of memory, says so once, frees what the buffers took and turns to client arrays for the
// rest of the run; returns whether the buffers now hold d.
static bool UploadArrays(drawn_arrays &d)
{
    if (!d.vertex_buffer) {
        gen_buffers(1, &d.vertex_buffer);
        gen_buffers(1, &d.normal_buffer);
    }
    while (glGetError() != GL_NO_ERROR) {  // only the upload's own errors count below
    }
    bind_buffer(GL_ARRAY_BUFFER, d.vertex_buffer);
    buffer_data(GL_ARRAY_BUFFER, (GLsizeiptr)d.count * 3 * sizeof(float), d.vertices, GL_STATIC_DRAW);
    bind_buffer(GL_ARRAY_BUFFER, d.normal_buffer);
    buffer_data(GL_ARRAY_BUFFER, d.normals ? (GLsizeiptr)d.count * 3 * sizeof(float) : 0, d.normals,
                GL_STATIC_DRAW);
    if (glGetError() == GL_OUT_OF_MEMORY) {
        printf("WARNING: the GL has no room for the arrays in buffer objects (%.1f MB): drawing from client "
               "memory\n",
               d.count * (d.normals ? 24.0 : 12.0) / (1 << 20));
        buffer_data(GL_ARRAY_BUFFER, 0, nullptr, GL_STATIC_DRAW);
        bind_buffer(GL_ARRAY_BUFFER, d.vertex_buffer);
        buffer_data(GL_ARRAY_BUFFER, 0, nullptr, GL_STATIC_DRAW);
        bind_buffer(GL_ARRAY_BUFFER, 0);
        gen_buffers = nullptr, bind_buffer = nullptr, buffer_data = nullptr;
        return false;
    }
    bind_buffer(GL_ARRAY_BUFFER, 0);
    d.uploaded = true;
    return true;
}

// Points the enabled vertex (and, with normals, normal) array at d: in its buffer objects,
// uploaded first if they do not hold it yet, or in client memory.
static void PointArraysAt(drawn_arrays &d, bool with_normals)
{
    if (DrawingFromBuffers() && (d.uploaded || UploadArrays(d))) {
        bind_buffer(GL_ARRAY_BUFFER, d.vertex_buffer);
        glVertexPointer(3, GL_FLOAT, 0, nullptr);
        if (with_normals) {
            glEnableClientState(GL_NORMAL_ARRAY);
            bind_buffer(GL_ARRAY_BUFFER, d.normal_buffer);
            glNormalPointer(GL_FLOAT, 0, nullptr);
        }
        // Unbound again: client-array calls elsewhere (GLUT's solid cube) must not read a buffer.
        bind_buffer(GL_ARRAY_BUFFER, 0);
        return;
    }
    glVertexPointer(3, GL_FLOAT, 0, d.vertices);
    if (with_normals) {
        glEnableClientState(GL_NORMAL_ARRAY);
        glNormalPointer(GL_FLOAT, 0, d.normals);
    }
}

// The lighter surface. While the picture moves (a button held, or the moment after a key
// rebuilt the surface) a slow surface is drawn from a copy extracted on a coarser grid, sized
// so that such a frame takes about frame_goal. Points and boxes have no lighter form that
// keeps the picture steady (a stride through the voxels flickers as they move): they are
// always drawn in full.
enum { LIGHTER_OFF = 0, LIGHTER_ALWAYS = 1, LIGHTER_WHEN_SLOW = 2 };
static int lighter_setting = LIGHTER_WHEN_SLOW;  // ISOVIEW_LOD: 0 off, 1 at every moment of motion
static const double frame_goal = 1.0 / 20;       // seconds a frame in motion should take
static const long long fewest_slow = 500000;     // a surface of fewer triangles is always drawn whole
static const double key_moment = 0.5;            // seconds of motion after a key rebuilt the surface

static lighter_surface lighter;                  // step 0: stale, build before drawing it
static drawn_arrays lighter_arrays = {};

// Seconds from an arbitrary start, never going back.
static double Seconds()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec + now.tv_nsec * 1e-9;
}

// Reads ISOVIEW_LOD: "0" never draws the lighter surface, "1" draws it at every moment of
// motion whatever the surface, anything else (or nothing) when the whole surface is slow.
void ChooseLighterSurface()
{
    const char *env = getenv("ISOVIEW_LOD");
    lighter_setting = env && strcmp(env, "0") == 0 ? LIGHTER_OFF
                    : env && strcmp(env, "1") == 0 ? LIGHTER_ALWAYS
                    : LIGHTER_WHEN_SLOW;
}

// The cost of drawing a triangle, from the frames that drew the whole surface. A frame's time
// runs from the start of its drawing here to the next frame's call (the swap, the next clear
// and axes included), so a frame of many triangles gives a fair cost per triangle; the median
// of the last few keeps one frame held up by input from skewing it. 0 until measured.
static double seconds_per_triangle = 0;
static const long long fewest_timed = 100000;  // below this the frame's fixed costs dominate

static void NoteFullFrame(long long triangles, double seconds)
{
    static double recent[5];
    static int count = 0, next = 0;
    if (triangles < fewest_timed)
        return;
    recent[next] = seconds / triangles;
    next = (next + 1) % 5;
    count = std::min(count + 1, 5);
    double sorted[5];
    for (int i = 0; i < count; i++) {  // insertion sort of at most five
        int j = i;
        for (; j > 0 && sorted[j - 1] > recent[i]; j--)
            sorted[j] = sorted[j - 1];
        sorted[j] = recent[i];
    }
    seconds_per_triangle = sorted[count / 2];
}

// True when a whole surface of this many triangles is too slow for a moving picture: at least
// fewest_slow triangles, and a frame of them would take longer than frame_goal at the
// measured cost (unknown cost: not slow).
bool SurfaceIsSlow(long long triangles, double cost)
{
    return triangles >= fewest_slow && cost * triangles > frame_goal;
}

// The most triangles the lighter surface may have so that a frame of it stays near
// frame_goal; unmeasured cost: a quarter of the surface.
long long LighterTriangleBudget(long long triangles, double cost)
{
    return cost > 0 ? (long long)(frame_goal / cost) : triangles / 4;
}

// True while the picture moves: the left or right button held (a drag), or the moment after
// a key rebuilt the surface.
static bool PictureMoves(double now, double rebuilt_at)
{
    const int moving_buttons = 1 << GLUT_LEFT_BUTTON | 1 << GLUT_RIGHT_BUTTON;
    return (buttons_held & moving_buttons) || (rebuilt_at >= 0 && now - rebuilt_at < key_moment);
}

// The lighter form of the current surface when this frame should draw it, built if stale;
// null to draw the whole surface.
static drawn_arrays *LighterSurfaceFor(long long triangles, double now, double rebuilt_at)
{
    if (lighter_setting == LIGHTER_OFF || display_mode != MODE_ISOSURFACE || !PictureMoves(now, rebuilt_at))
        return nullptr;
    if (lighter_setting == LIGHTER_WHEN_SLOW && !SurfaceIsSlow(triangles, seconds_per_triangle))
        return nullptr;
    if (lighter.step == 0) {
        const long long most = LighterTriangleBudget(triangles, seconds_per_triangle);
        const surface_grid full = LoadedGrid(isovalue);
        const float size[3] = {sizex, sizey, sizez};
        BuildLighterSurface(lighter, full, size, LighterSurfaceStep(full, triangles, most));
        lighter_arrays.vertices = lighter.vertices.data(), lighter_arrays.normals = lighter.normals.data();
        lighter_arrays.count = (int)(3 * lighter.triangles), lighter_arrays.uploaded = false;
    }
    // No memory for it, nothing left of the surface on the coarser grid (a grid too thin for
    // it, features thinner than its step), or no lighter: the whole surface then.
    if (lighter.step == 0 || lighter.triangles == 0 || lighter.triangles >= triangles)
        return nullptr;
    return &lighter_arrays;
}

// Draws the volume in the current mode, after the camera and the axes. With arrays on, a
// stale array is rebuilt first, once; with arrays off the rebuild waits until they are on
// again, and an unchanged array is reused as it is. While the picture moves, a slow surface
// is drawn in its lighter form.
void DrawVolumeUsingCurrentDisplayMode()
{
    static bool chosen = false;
    static int fills = 0;                   // fills since start-up
    static double rebuilt_at = -1;          // when a key's rebuild of the surface was made, seconds
    static double drawing_began = -1;       // when the previous frame began drawing the whole surface
    static long long drawn_triangles = 0;   // the triangles it drew
    if (!chosen) {
        ChooseDrawPath();
        ChooseLighterSurface();
        chosen = true;
    }
    if (drawing_began >= 0)
        NoteFullFrame(drawn_triangles, Seconds() - drawing_began);
    drawing_began = -1;

    int count = 0;  // vertices to draw
    if (use_arrays) {
        if (regenerate_arrays == 1) {
            FillArraysForDisplayMode(display_mode);
            regenerate_arrays = 0;
            full_arrays.uploaded = false;
            lighter.step = 0;
            if (fills++ > 0)  // every fill after the first is a key's
                rebuilt_at = Seconds();
        }
        // Points carry no normals: their buffer holds none.
        const float *with_normals = display_mode > MODE_POINTS ? normals : nullptr;
        if (full_arrays.vertices != vertices || full_arrays.normals != with_normals ||
            full_arrays.count != num_vertices_in_array) {
            full_arrays.vertices = vertices, full_arrays.normals = with_normals;
            full_arrays.count = num_vertices_in_array, full_arrays.uploaded = false;
            lighter.step = 0;
        }
        drawn_arrays *drawn = LighterSurfaceFor(num_vertices_in_array / 3, Seconds(), rebuilt_at);
        const bool whole_surface = !drawn && display_mode == MODE_ISOSURFACE;
        if (!drawn)
            drawn = &full_arrays;
        glEnableClientState(GL_VERTEX_ARRAY);
        PointArraysAt(*drawn, display_mode > MODE_POINTS);
        count = drawn->count;
        if (whole_surface) {  // timed from here, after any upload: the frame's own drawing
            drawn_triangles = num_vertices_in_array / 3;
            drawing_began = Seconds();
        }
    }

    glColor3f(0.6f, 0, 0);  // with colour material on, the ambient and diffuse of all below
    if (display_mode == MODE_POINTS)
        glDisable(GL_LIGHTING);
    else
        glEnable(GL_LIGHTING);

    if (display_mode == MODE_POINTS) {
        glPointSize(8);
        if (use_arrays)
            glDrawArrays(GL_POINTS, 0, count);
        else
            DrawVolumeAsPoints();
    } else if (display_mode == MODE_BOXES) {
        if (use_arrays) {
            glDrawArrays(GL_QUADS, 0, count);
        } else {
            glEnable(GL_RESCALE_NORMAL);
            DrawVolumeAsCubes();
            glDisable(GL_RESCALE_NORMAL);
        }
    } else if (display_mode == MODE_ISOSURFACE) {
        if (!use_arrays)
            return;
        glDrawArrays(GL_TRIANGLES, 0, count);
    }

    if (use_arrays) {
        glDisableClientState(GL_VERTEX_ARRAY);
        if (display_mode > MODE_POINTS)
            glDisableClientState(GL_NORMAL_ARRAY);
    }
}
