// The drawing: everything a frame draws (the fixed GL state, the projection, the camera and
// headlight, the axes, the display modes and their drawing paths), given a current GL context
// and its size. Nothing here asks where the context came from: the platform file linked beside
// it (GLUT's window in main.cpp) made it and supplies what drawing.h asks of a platform.
//
// Sections, in this order:
//   [state]             settings, camera and the key times the drawing steps stamp
//   [start-up]          initialize_volume, InitOpenGL
//   [camera and frame]  ReSizeScene, SetupCamera, DrawVolumeAxes, DrawFrame
//   [drawing]           DrawVolumeUsingCurrentDisplayMode, the immediate-mode paths, the
//                       drawing path (buffer objects or client arrays) and the lighter
//                       surface drawn while the picture moves
// viewer.h declares the state and functions that the tests call.
#include <malloc.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <GL/gl.h>
#include <GL/glext.h>
#include <GL/glu.h>

#include "surface/arrays.h"
#include "surface/lighter_surface.h"
#include "surface/smooth_surface.h"
#include "surface/startup.h"
#include "mesh/label_arrays.h"
#include "viewer/unseen_cull.h"
#include "viewer/drawing.h"
#include "viewer/viewer.h"
#include "volume/volume.h"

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
long long typed_label_value = -1;    // the whole number `i` last took, 0..2^32-1; -1 after a step key
int backface_culling = 0;            // GL face culling on or off

// Camera: changed by mouseFunc/motionFunc, read by SetupCamera.
float camDistance = 100.0f;          // eye to volume centre, world units
float camRotZ = 45.0f;               // rotation of the eye about z, degrees; never wrapped
float camAzimuth = 20.0f;            // elevation of the eye above the x-y plane, degrees

// Mouse buttons held: written by mouseFunc, read by the drawing (a drag moves the picture).
int buttons_held = 0;                // bit b set while GLUT button b is down

// Set by every input callback, reshape and window-status change; cleared by the next frame,
// which is then drawn in full instead of showing the kept picture again.
int picture_stale = 1;

// ISOVIEW_KEY_TIMES=1: where a key's time goes, from the key to its first new picture, one
// line on stderr a key that rebuilt the arrays. NoteKeyStep stamps the end of a step.
static int key_times = -1;  // unread, off, on
static double key_pressed_at = -1;
static char key_steps[256];
void NoteKeyStep(const char *step)
{
    if (key_pressed_at < 0)
        return;
    const size_t used = strlen(key_steps);
    snprintf(key_steps + used, sizeof key_steps - used, " %s %.1f", step, 1000 * (Seconds() - key_pressed_at));
}

// A key arrived: its times start, unless they are off or another key's are running.
void StartKeyTimes()
{
    if (key_times < 0)
        key_times = getenv("ISOVIEW_KEY_TIMES") && strcmp(getenv("ISOVIEW_KEY_TIMES"), "1") == 0;
    if (key_times && key_pressed_at < 0)
        key_pressed_at = Seconds(), key_steps[0] = '\0';
}

bool KeyTimesRunning() { return key_pressed_at >= 0; }

// The key's first new picture is out: its line, and the times end.
void EndKeyTimes()
{
    NoteKeyStep("swap");
    fprintf(stderr, "key times (ms from the key):%s\n", key_steps);
    key_pressed_at = -1;
}

//-----------------------------------------------------------------------------
// [start-up]
//-----------------------------------------------------------------------------

// The eye's distance as a drag leaves it: never nearer than 0.01 (NaN counts as nearer) and
// within the finite floats, since from infinity or NaN no later drag comes back.
float HeldDistance(double distance)
{
    return !(distance >= 0.01) ? 0.01f : distance > FLT_MAX ? FLT_MAX : (float)distance;
}

// The eye's elevation as a turn leaves it: short of the pole, so the up vector (0, 0, 1) never
// lines up with the view.
float HeldAzimuth(float azimuth)
{
    if (azimuth > 89.99)
        return 89.99f;
    if (azimuth < -89.99)
        return -89.99f;
    return azimuth;
}

// Loads the volume (exits 255 if it cannot be opened; a tool gives its name for the system's
// reason), sets the isovalue and puts the eye two volume widths from the centre.
static std::string volume_name;  // the loaded volume file, whose label table the labels look reads

void initialize_volume(const char *filename, unsigned char iso, const char *tool)
{
    ReadVolumeAtIsovalue(filename, iso, tool);
    volume_name = filename;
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

//-----------------------------------------------------------------------------
// [camera and frame]
//-----------------------------------------------------------------------------

// Reshape callback: 45 degree vertical field of view, near 0.1, far 10000.
void ReSizeScene(int Width, int Height)
{
    picture_stale = 1;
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

// A frame's work in slices (the window's frame loop sets slice_end): the whole surface's
// upload and its draw stop once the slice has ended, the frame left unfinished in the back
// buffer, and the next call goes on where it stopped. The fill, the lighter surface and the
// axes are never split.
double slice_end = 0;
static bool frame_unfinished = false;  // the back buffer holds a frame partly drawn
static bool whole_going_on = false;    // its whole surface's upload or draw has begun
static long long resume_vertex = 0;    // where the unfinished frame's draw goes on

static bool SliceOver() { return slice_end > 0 && Seconds() >= slice_end; }

bool FrameUnfinished() { return frame_unfinished; }

static double unfinished_seconds = 0;  // the unfinished frame's drawing time so far
void AbandonFrame()
{
    frame_unfinished = false;
    whole_going_on = false;
    resume_vertex = 0;
    unfinished_seconds = 0;
}

// One frame's picture in the back buffer: clear, the camera and headlight, the axes, the volume.
// A frame left unfinished by its slice goes on where it stopped.
bool DrawFrame()
{
    if (!frame_unfinished) {
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        SetupCamera();
        DrawVolumeAxes();
    }
    DrawVolumeUsingCurrentDisplayMode();
    if (frame_unfinished)
        glFlush();  // the GL works on what was drawn while the events are read
    return !frame_unfinished;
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
                PlatformSolidCube();
                glPopMatrix();
            }
}

// There is no immediate-mode surface: with arrays off the isosurface mode shows the axes only.
void DrawVolumeAsIsosurface() {}

// Buffer objects: GL 1.5's entry points, or the same ones of GL_ARB_vertex_buffer_object
// on an older GL; null where the frames draw from client arrays. get_buffer_sub_data may be
// null on its own: the client arrays are then kept after the upload. Without map_buffer (or
// buffer_sub_data) every fill is written to the client arrays and copied.
static PFNGLGENBUFFERSPROC gen_buffers = nullptr;
static PFNGLBINDBUFFERPROC bind_buffer = nullptr;
static PFNGLBUFFERDATAPROC buffer_data = nullptr;
static PFNGLBUFFERSUBDATAPROC buffer_sub_data = nullptr;
static PFNGLGETBUFFERSUBDATAPROC get_buffer_sub_data = nullptr;
static PFNGLMAPBUFFERPROC map_buffer = nullptr;
static PFNGLUNMAPBUFFERPROC unmap_buffer = nullptr;
static PFNGLMAPBUFFERRANGEPROC map_buffer_range = nullptr;  // GL 3.0: maps no more than the fill writes

// The frames draw from client arrays from now on.
static void ForgetBufferEntries()
{
    gen_buffers = nullptr, bind_buffer = nullptr, buffer_data = nullptr, buffer_sub_data = nullptr;
    get_buffer_sub_data = nullptr, map_buffer = nullptr, unmap_buffer = nullptr, map_buffer_range = nullptr;
}

// The arrays as the frames draw them: `count` vertices in client memory (normals too, or
// null), and, once `uploaded` is set, a copy in buffer objects: a vertex and a normal buffer
// for each piece of upload_piece vertices, in turn. `released`: the client memory of the fill's
// arrays was given back piece by piece as the buffers took them, or a fill was written into
// the buffers themselves, so the buffers hold the only copy. The fill's arrays keep their
// buffers' stores from fill to fill, a whole piece each (`stored` pieces), so that a later
// fill writes straight into them, mapped, in memory that is already the process's.
struct drawn_arrays {
    const float *vertices, *normals;
    int count;
    std::vector<GLuint> buffers;
    int pieces;  // pieces the buffers hold
    int stored;  // pieces whose two buffers have a whole piece's store (the fill's arrays only)
    int copied;  // pieces an upload stopped by its slice has copied: it goes on from there
    bool uploaded, released;
    bool client_only;  // drawn from client memory whatever the drawing path
};
static drawn_arrays full_arrays = {};     // the fill's arrays: vertices, normals
static lighter_surface lighter;           // step 0: stale, build before drawing it
static drawn_arrays lighter_arrays = {};  // lighter's vectors; null once uploaded and freed
// A frame drawn once (cull_unseen): the whole surface's triangles that may change its
// picture, in their order, and the labels look's runs of their colours.
static drawn_arrays showing_arrays = {};
static std::unique_ptr<float[]> showing_vertices, showing_normals;
static std::vector<label_run> showing_runs;
bool cull_unseen = false;

// Vertices a piece: a multiple of 12 (whole points, quads and triangles) whose 12 bytes a
// vertex fill whole 4 KB pages; about 12 MB of each array. Under software GL a buffer's
// store is written in full when it is made, so one store of the whole surface would hold it
// twice, beside the client arrays, for as long as the upload lasts.
static const int upload_piece = 21 * 12 * 4096;

// Frees the lighter surface's vectors once its buffer objects hold it.
static void ReleaseLighterCopy()
{
    std::vector<float>().swap(lighter.vertices);
    std::vector<float>().swap(lighter.normals);
    lighter_arrays.vertices = nullptr, lighter_arrays.normals = nullptr;
    lighter_arrays.released = true;
}

// Marks the lighter surface stale, to be built again when next drawn.
static void ForgetLighterSurface()
{
    lighter.step = 0;
    lighter_arrays.released = false;
}

static void RestoreClientArrays();

// True when the space-separated extension list names `name` exactly.
bool HasExtension(const char *list, const char *name)
{
    const size_t n = strlen(name);
    for (const char *p = list; p && (p = strstr(p, name)) != nullptr; p += n)
        if ((p == list || p[-1] == ' ') && (p[n] == ' ' || p[n] == '\0'))
            return true;
    return false;
}

// Picks the drawing path: buffer objects where the GL has them, unless ISOVIEW_DRAW=client
// asks for the client arrays; any other value (not empty) is warned about and taken as unset.
// Called by the first frame (it needs the GL context); callable again, to choose afresh.
void ChooseDrawPath()
{
    RestoreClientArrays();  // the choice may be client memory, which must hold the arrays again
    ForgetBufferEntries();
    full_arrays.uploaded = false, full_arrays.copied = 0;
    const char *env = getenv("ISOVIEW_DRAW");
    if (env && strcmp(env, "client") == 0)
        return;
    if (env && *env)
        fprintf(stderr, "WARNING: ISOVIEW_DRAW='%s' is not 'client' (unset: buffer objects where the GL has "
                        "them); using buffer objects where the GL has them\n", env);
    const char *version = (const char *)glGetString(GL_VERSION);
    int major = 0, minor = 0;
    if (!version || sscanf(version, "%d.%d", &major, &minor) != 2)
        return;
    const char *suffix = nullptr;  // of the entry points' names
    if (major > 1 || (major == 1 && minor >= 5))
        suffix = "";
    else if (HasExtension((const char *)glGetString(GL_EXTENSIONS), "GL_ARB_vertex_buffer_object"))
        suffix = "ARB";
    if (!suffix)
        return;
    auto entry = [suffix](const char *name) {
        char full[64];
        snprintf(full, sizeof full, "%s%s", name, suffix);
        return PlatformProcAddress(full);
    };
    gen_buffers = (PFNGLGENBUFFERSPROC)entry("glGenBuffers");
    bind_buffer = (PFNGLBINDBUFFERPROC)entry("glBindBuffer");
    buffer_data = (PFNGLBUFFERDATAPROC)entry("glBufferData");
    buffer_sub_data = (PFNGLBUFFERSUBDATAPROC)entry("glBufferSubData");
    get_buffer_sub_data = (PFNGLGETBUFFERSUBDATAPROC)entry("glGetBufferSubData");
    map_buffer = (PFNGLMAPBUFFERPROC)entry("glMapBuffer");
    unmap_buffer = (PFNGLUNMAPBUFFERPROC)entry("glUnmapBuffer");
    if (!gen_buffers || !bind_buffer || !buffer_data)
        ForgetBufferEntries();
    if (major >= 3 || HasExtension((const char *)glGetString(GL_EXTENSIONS), "GL_ARB_map_buffer_range"))
        map_buffer_range = (PFNGLMAPBUFFERRANGEPROC)PlatformProcAddress("glMapBufferRange");
    if (!buffer_sub_data || !map_buffer || !unmap_buffer)
        map_buffer = nullptr, unmap_buffer = nullptr, map_buffer_range = nullptr;
}

// True while the frames draw from buffer objects.
bool DrawingFromBuffers() { return buffer_data != nullptr; }

// The first vertex and the vertex count of piece p of d.
static int PieceStart(int p) { return p * upload_piece; }
static int PieceCount(const drawn_arrays &d, int p) { return std::min(upload_piece, d.count - PieceStart(p)); }

// Frees what d's buffer objects hold (before a fill replaces it, so that the old surface
// and the new one are never held together); d is uploaded again when next drawn.
static void EmptyBuffers(drawn_arrays &d)
{
    d.uploaded = false;
    if (DrawingFromBuffers()) {
        for (GLuint b : d.buffers) {
            bind_buffer(GL_ARRAY_BUFFER, b);
            buffer_data(GL_ARRAY_BUFFER, 0, nullptr, GL_STATIC_DRAW);
        }
        bind_buffer(GL_ARRAY_BUFFER, 0);
    }
    d.pieces = 0;
    d.stored = 0;
    d.copied = 0;
}

// Puts the fill's arrays back into client memory after their pages were given back: read
// from the buffer objects, which hold the only copy. Without a way to read them the arrays
// are filled again.
static void RestoreClientArrays()
{
    if (!full_arrays.released)
        return;
    full_arrays.released = false;
    // A fill written into the buffers may be larger than the client storage has grown to.
    if (!DrawingFromBuffers() || !get_buffer_sub_data || !HoldVertices(full_arrays.count)) {
        regenerate_arrays = 1;
        return;
    }
    for (int p = 0; p < full_arrays.pieces; p++) {
        const GLsizeiptr bytes = (GLsizeiptr)PieceCount(full_arrays, p) * 3 * sizeof(float);
        bind_buffer(GL_ARRAY_BUFFER, full_arrays.buffers[2 * p]);
        get_buffer_sub_data(GL_ARRAY_BUFFER, 0, bytes, vertices + 3 * (size_t)PieceStart(p));
        if (full_arrays.normals) {
            bind_buffer(GL_ARRAY_BUFFER, full_arrays.buffers[2 * p + 1]);
            get_buffer_sub_data(GL_ARRAY_BUFFER, 0, bytes, normals + 3 * (size_t)PieceStart(p));
        }
    }
    bind_buffer(GL_ARRAY_BUFFER, 0);
}

// Drains the GL's error flags; true when one was GL_OUT_OF_MEMORY.
static bool GLOutOfMemory()
{
    bool out = false;
    for (GLenum e; (e = glGetError()) != GL_NO_ERROR;)
        out = out || e == GL_OUT_OF_MEMORY;
    return out;
}

static void NoRoomForArrays(double megabytes)
{
    printf("WARNING: the GL has no room for the arrays in buffer objects (%.1f MB): drawing from client memory\n",
           megabytes);
}

// Frees every buffer store and turns to client arrays for the rest of the run; the fill's
// arrays must be in client memory again, or about to be filled.
static void StopDrawingFromBuffers()
{
    EmptyBuffers(full_arrays);
    if (lighter_arrays.released)
        ForgetLighterSurface();
    EmptyBuffers(lighter_arrays);
    ForgetBufferEntries();
}

// Copies d's client arrays into its buffer objects, a piece at a time, made on first use.
// The fill's arrays give each piece's client memory back once the GL holds it (where the GL
// can give it back again), so the surface is held once, not twice, even during the copy;
// the lighter surface frees its vectors at the end. When the GL runs out of memory, says so
// once, puts back into client memory whatever only the buffers held, frees the buffers and
// turns to client arrays for the rest of the run; returns whether the buffers now hold d. The
// fill's arrays stop between two pieces once the slice has ended, `pieces` holding those
// copied so far, and go on from there when called again.
static bool UploadArrays(drawn_arrays &d)
{
    const int pieces = std::max(1, (d.count + upload_piece - 1) / upload_piece);
    if ((int)d.buffers.size() < 2 * pieces) {
        const size_t had = d.buffers.size();
        d.buffers.resize(2 * pieces);
        gen_buffers((GLsizei)(d.buffers.size() - had), d.buffers.data() + had);
    }
    GLOutOfMemory();  // only the upload's own errors count below
    const bool give_back = &d == &full_arrays && d.vertices == vertices && get_buffer_sub_data;
    const bool whole_pieces = &d == &full_arrays && map_buffer;  // stores kept for later fills
    const int from_piece = std::min(d.copied, pieces);
    d.released = give_back;
    for (int p = from_piece; p < pieces; p++) {
        if (p > from_piece && &d == &full_arrays && SliceOver()) {
            d.pieces = d.copied = p;  // given back so far: what the buffers hold
            bind_buffer(GL_ARRAY_BUFFER, 0);
            return false;
        }
        const int first = PieceStart(p), n = std::max(0, PieceCount(d, p));
        const GLsizeiptr bytes = (GLsizeiptr)n * 3 * sizeof(float);
        const GLsizeiptr store = whole_pieces ? (GLsizeiptr)upload_piece * 3 * sizeof(float) : bytes;
        const float *from[2] = {d.vertices + 3 * (size_t)first, d.normals ? d.normals + 3 * (size_t)first : nullptr};
        for (int b = 0; b < 2; b++) {
            bind_buffer(GL_ARRAY_BUFFER, d.buffers[2 * p + b]);
            if (!whole_pieces) {
                buffer_data(GL_ARRAY_BUFFER, from[b] ? bytes : 0, from[b], GL_STATIC_DRAW);
                continue;
            }
            const bool made = p >= d.stored;
            if (made)
                buffer_data(GL_ARRAY_BUFFER, store, store == bytes ? from[b] : nullptr, GL_STATIC_DRAW);
            if (from[b] && bytes > 0 && !(made && store == bytes))
                buffer_sub_data(GL_ARRAY_BUFFER, 0, bytes, from[b]);
        }
        if (GLOutOfMemory()) {
            NoRoomForArrays(d.count * (d.normals ? 24.0 : 12.0) / (1 << 20));
            d.pieces = p;  // the pieces given back so far come back from the buffers
            RestoreClientArrays();
            StopDrawingFromBuffers();
            return false;
        }
        if (whole_pieces)
            d.stored = std::max(d.stored, p + 1);
        if (give_back)
            ReleaseArrayPages(first, n);
    }
    bind_buffer(GL_ARRAY_BUFFER, 0);
    d.pieces = pieces;
    d.copied = 0;
    d.uploaded = true;
    if (&d == &lighter_arrays)
        ReleaseLighterCopy();
    return true;
}

// The fill written straight into the fill's buffers: their pieces mapped while it runs.
static std::vector<float *> mapped_vertices, mapped_normals;
static int mapped_pieces = 0;     // pieces mapped, of the fill's buffers
static double no_room_mb = 0;     // a fill found no room in them: warned once its lines are out

static void UnmapPieces()
{
    for (int p = 0; p < mapped_pieces; p++)
        for (int b = 0; b < 2; b++) {
            bind_buffer(GL_ARRAY_BUFFER, full_arrays.buffers[2 * p + b]);
            // False only where the GL lost the store while it was mapped (a GPU's mode
            // switch): that fill shows damaged until the next one.
            unmap_buffer(GL_ARRAY_BUFFER);
        }
    bind_buffer(GL_ARRAY_BUFFER, 0);
    mapped_pieces = 0;
}

// The vertex_placer of a fill after the first: the fill's buffers, their stores kept from the
// fills before and made for the pieces they lack, mapped. False (the client arrays, then
// copied) without buffers that can be mapped, or before the first fill's upload: the first
// fill writes client memory made ready while the window opened. No room for the stores turns
// to client arrays for the rest of the run, as an upload's does; a map that fails empties the
// stores, and that fill is copied into new ones.
static bool PlaceFillInBuffers(long long count, vertex_pieces *out)
{
    if (!DrawingFromBuffers() || !map_buffer || full_arrays.stored == 0 || count <= 0)
        return false;
    const int pieces = (int)((count + upload_piece - 1) / upload_piece);
    if ((int)full_arrays.buffers.size() < 2 * pieces) {
        const size_t had = full_arrays.buffers.size();
        full_arrays.buffers.resize(2 * pieces);
        gen_buffers((GLsizei)(full_arrays.buffers.size() - had), full_arrays.buffers.data() + had);
    }
    GLOutOfMemory();
    for (int p = full_arrays.stored; p < pieces; p++) {
        for (int b = 0; b < 2; b++) {
            bind_buffer(GL_ARRAY_BUFFER, full_arrays.buffers[2 * p + b]);
            buffer_data(GL_ARRAY_BUFFER, (GLsizeiptr)upload_piece * 3 * sizeof(float), nullptr, GL_STATIC_DRAW);
        }
        if (GLOutOfMemory()) {
            no_room_mb = count * (display_mode > MODE_POINTS ? 24.0 : 12.0) / (1 << 20);
            full_arrays.released = false;  // the fill about to run rewrites the client arrays
            StopDrawingFromBuffers();
            return false;
        }
        full_arrays.stored = p + 1;
    }
    mapped_vertices.resize(pieces), mapped_normals.resize(pieces);
    for (int p = 0; p < pieces; p++) {
        float **to[2] = {&mapped_vertices[p], &mapped_normals[p]};
        const GLsizeiptr bytes = (GLsizeiptr)std::min<long long>(upload_piece, count - PieceStart(p)) * 12;
        for (int b = 0; b < 2; b++) {
            bind_buffer(GL_ARRAY_BUFFER, full_arrays.buffers[2 * p + b]);
            // Only the part the fill writes: the rest of the store is not read or copied.
            *to[b] = map_buffer_range ? (float *)map_buffer_range(GL_ARRAY_BUFFER, 0, bytes, GL_MAP_WRITE_BIT)
                                      : (float *)map_buffer(GL_ARRAY_BUFFER, GL_WRITE_ONLY);
        }
        mapped_pieces = p + 1;
        if (!mapped_vertices[p] || !mapped_normals[p]) {
            // This fill goes to the client arrays and is copied as the first was: the old
            // stores go first, so that the surface is not held twice meanwhile.
            UnmapPieces();
            GLOutOfMemory();
            full_arrays.released = false;
            EmptyBuffers(full_arrays);
            malloc_trim(0);
            return false;
        }
    }
    bind_buffer(GL_ARRAY_BUFFER, 0);
    *out = {upload_piece, mapped_vertices.data(), mapped_normals.data()};
    NoteKeyStep("mapped");
    return true;
}

// Vertices a draw of a frame in slices: whole points, quads and triangles, a few ms of
// software GL's time, so that a slice ends soon after its time is up.
static const int slice_draw = 16 * 12 * 1024;

static const std::vector<label_run> *colour_runs;  // the labels look's runs while the fill's arrays draw

// Sets the colour of the label run holding vertex `at` (the labels look's arrays) and returns
// n cut to that run's end.
static int ColourRunFrom(long long at, int n)
{
    for (const label_run &r : *colour_runs)
        if (at >= r.first && at < r.first + r.count) {
            glColor3ub(r.rgb[0], r.rgb[1], r.rgb[2]);
            return (int)std::min<long long>(n, r.first + r.count - at);
        }
    return n;
}

// Draws vertices [first, first + count) of the arrays bound to the pointers set, in draws of
// slice_draw vertices when the fill's arrays are drawn in slices; from *resume on, which it
// moves. False when the slice ended with vertices left.
static bool DrawRange(GLenum mode, int first, int count, bool sliced, long long *resume)
{
    int at = (int)std::max<long long>(first, std::min<long long>(*resume, first + count));
    while (at < first + count) {
        int n = sliced ? std::min(slice_draw, first + count - at) : first + count - at;
        if (colour_runs)  // one label's colour a draw
            n = ColourRunFrom(at, n);
        glDrawArrays(mode, at - first, n);
        at += n;
        *resume = at;
        if (at < first + count && SliceOver())
            return false;
    }
    return true;
}

// Draws d as `mode` primitives with the vertex array (enabled by the caller) and, with
// normals, the normal array: from its buffer objects, uploaded first if they do not hold it
// yet, one draw a piece in the arrays' order (so the picture is one draw's); or from client
// memory in one draw. The fill's arrays, drawn in slices, stop where their slice ends (their
// upload too) and return false, to go on from there in the next call; every draw keeps the
// arrays' order, so the picture is the same.
static bool DrawArrays(drawn_arrays &d, GLenum mode, bool with_normals)
{
    const bool sliced = &d == &full_arrays && slice_end > 0;
    long long whole = 0, *resume = sliced ? &resume_vertex : &whole;
    if (with_normals)
        glEnableClientState(GL_NORMAL_ARRAY);
    const bool from_buffers = DrawingFromBuffers() && !d.client_only;
    if (from_buffers && !d.uploaded) {
        if (UploadArrays(d))
            NoteKeyStep("upload");
        else if (sliced && DrawingFromBuffers())
            return false;  // the upload goes on in the next call
    }
    if (from_buffers && d.uploaded) {
        for (int p = 0; p < d.pieces; p++) {
            if (PieceStart(p) + PieceCount(d, p) <= *resume)
                continue;
            bind_buffer(GL_ARRAY_BUFFER, d.buffers[2 * p]);
            glVertexPointer(3, GL_FLOAT, 0, nullptr);
            if (with_normals) {
                bind_buffer(GL_ARRAY_BUFFER, d.buffers[2 * p + 1]);
                glNormalPointer(GL_FLOAT, 0, nullptr);
            }
            // Unbound again: client-array calls elsewhere (GLUT's solid cube) must not read a buffer.
            bind_buffer(GL_ARRAY_BUFFER, 0);
            if (!DrawRange(mode, PieceStart(p), std::max(0, PieceCount(d, p)), sliced, resume))
                return false;
        }
        return true;
    }
    glVertexPointer(3, GL_FLOAT, 0, d.vertices);
    if (with_normals)
        glNormalPointer(GL_FLOAT, 0, d.normals);
    return DrawRange(mode, 0, d.count, sliced, resume);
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

// Seconds from an arbitrary start, never going back.
double Seconds()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec + now.tv_nsec * 1e-9;
}

// The labels look: the volume's labels, each its closed surface in its colour, from the one
// scene record built at the first fill that shows them (the label table recorded beside the
// volume, or every non-zero value a label of the palette's colours).
static bool labels_look = false;
static bool scene_built = false;
static label_table scene_table;
static label_scene scene;
static std::vector<label_run> label_runs;  // the colours of the fill's arrays, in the labels look
static int shown_stored = -1;              // the labels the fill shows: LabelsShownAt's pick

// The lighter scene, drawn while the labels move: built once, by the first frame that wants
// it, at the step that fits that frame's triangle budget; each fill's lighter arrays are its
// labels the fill shows, with their colour runs.
static bool lighter_scene_built = false;
static label_scene lighter_scene;
static int lighter_scene_step = 0;
static std::vector<label_run> lighter_runs;

// Builds the scene once; a table that cannot be read or memory that cannot be had is told in
// one line and leaves the scene empty.
static void BuildSceneOnce()
{
    if (scene_built)
        return;
    scene_built = true;
    std::string error;
    if (!ReadVolumeLabels(volume_name.c_str(), &scene_table, &error)) {
        printf("WARNING: %s: the labels are shown with their own values' names and the palette's colours\n",
               error.c_str());
        scene_table = label_table();
    }
    try {
        const float size[3] = {sizex, sizey, sizez};
        scene = BuildLabelScene(volume, nx, ny, nz, size, scene_table, nullptr, label_smoothing_iterations);
    } catch (const std::exception &) {
        scene = label_scene();
        printf("WARNING: out of memory: could not build the labels' surfaces; none is shown\n");
    }
}

// The labels look's fill: the labels the isovalue picks, or none, said in one line. After `i`
// the whole number typed picks (a renumbered label's original value may be past 255, which the
// isovalue cannot hold); after `[` or `]` the isovalue picks again.
static void FillArraysWithShownLabels()
{
    BuildSceneOnce();
    const long long value = typed_label_value >= 0 ? typed_label_value : isovalue;
    shown_stored = LabelsShownAt(scene_table, scene, value);
    FillArraysWithLabels(scene, shown_stored, &label_runs);
    if (shown_stored < 0)
        printf("No label has the value %lld: no surface is shown (0 shows every label)\n", value);
}

// The lighter form of the labels the fill shows, into lighter: the lighter scene's same labels,
// the scene built first if this is the first frame that wants it (at most `most` triangles of
// every label). No memory for it leaves it empty: the whole scene is drawn.
static void BuildLighterLabels(long long most)
{
    if (!lighter_scene_built) {
        lighter_scene_built = true;
        lighter_scene_step = 1;  // none: the whole scene is drawn
        try {
            const float size[3] = {sizex, sizey, sizez};
            const long long whole = ShownLabelTriangles(scene, 0);
            if (whole > 0)
                lighter_scene_step = BuildLighterLabelScene(volume, nx, ny, nz, size, scene_table,
                                                            label_smoothing_iterations, whole, most, &lighter_scene);
        } catch (const std::exception &) {
            lighter_scene = label_scene();
        }
    }
    try {
        const long long triangles = ShownLabelTriangles(lighter_scene, shown_stored);
        lighter.vertices.resize(9 * (size_t)triangles);
        lighter.normals.resize(9 * (size_t)triangles);
        WriteShownLabels(lighter_scene, shown_stored, 3 * triangles, lighter.vertices.data(), lighter.normals.data(),
                         &lighter_runs);
        lighter.triangles = triangles;
    } catch (const std::bad_alloc &) {
        lighter = lighter_surface();
        lighter_runs.clear();
    }
    lighter.step = lighter_scene_step;
}

// Reads ISOVIEW_SURFACE: "smooth" draws the isosurface on the surface with the gradient's
// normals, shaded smoothly, each triangle facing the side at or below the isovalue; "labels"
// draws a label volume's labels instead, each in its colour, smoothly shaded (isovalue 0 every
// label, a label's value that label alone); unset or empty, the flat surface at the edges'
// midpoints. Anything else is warned about once and draws the flat surface. Called by the
// first frame (glShadeModel needs the context).
void ChooseSurfaceLook()
{
    const char *env = getenv("ISOVIEW_SURFACE");
    const bool smooth = env && strcmp(env, "smooth") == 0;
    labels_look = env && strcmp(env, "labels") == 0;
    if (env && *env && !smooth && !labels_look)
        fprintf(stderr, "WARNING: ISOVIEW_SURFACE='%s' is not 'smooth' or 'labels' (unset: the flat surface); using "
                        "the flat surface\n", env);
    surface_look = smooth ? LOOK_SMOOTH : LOOK_FLAT;
    glShadeModel(smooth || labels_look ? GL_SMOOTH : GL_FLAT);
}

// Reads ISOVIEW_LOD: "0" never draws the lighter surface, "1" draws it at every moment of
// motion whatever the surface; unset or empty, when the whole surface is slow. Anything else
// is warned about and taken as unset.
void ChooseLighterSurface()
{
    const char *env = getenv("ISOVIEW_LOD");
    lighter_setting = env && strcmp(env, "0") == 0 ? LIGHTER_OFF
                    : env && strcmp(env, "1") == 0 ? LIGHTER_ALWAYS
                    : LIGHTER_WHEN_SLOW;
    if (lighter_setting == LIGHTER_WHEN_SLOW && env && *env)
        fprintf(stderr, "WARNING: ISOVIEW_LOD='%s' is not '0' or '1' (unset: the lighter surface while a slow "
                        "surface moves); using the lighter surface while a slow surface moves\n", env);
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
    const int moving_buttons = 1 << 0 | 1 << 2;  // GLUT's left and right buttons
    return (buttons_held & moving_buttons) || (rebuilt_at >= 0 && now - rebuilt_at < key_moment);
}

static double rebuilt_at = -1;  // when a key's rebuild of the surface was made, seconds
long long fills_made = 0;       // fills since start-up
bool drew_lighter = false;      // the last frame drawn wanted the lighter surface
static bool fill_shown = true;  // a frame has been finished since the last fill

// Seconds a triangle before a whole frame has been timed: software GL's, about 0.6 s for
// 6 M triangles on the machines this was measured on. A faster GL shows its lighter surface
// for one frame more than it needed, no longer.
static const double unmeasured_cost = 2e-7;
static double CostPerTriangle() { return seconds_per_triangle > 0 ? seconds_per_triangle : unmeasured_cost; }

// True when a frame drawn at `now` should show the lighter surface: arrays on, the surface
// mode, and the picture moving, with the surface slow (or the lighter one asked for always).
// Or, in a frame loop of slices, a slow surface not ready to be drawn whole: the first frame
// after its fill, and those while its upload still runs, show the lighter one at once
// instead of nothing or the old picture.
bool LighterSurfaceWanted(double now)
{
    if (!use_arrays || lighter_setting == LIGHTER_OFF || display_mode != MODE_ISOSURFACE)
        return false;
    if (PictureMoves(now, rebuilt_at))
        return lighter_setting == LIGHTER_ALWAYS || SurfaceIsSlow(num_vertices_in_array / 3, seconds_per_triangle);
    const bool not_ready = !fill_shown || (DrawingFromBuffers() && !full_arrays.uploaded);
    return slice_end > 0 && not_ready && SurfaceIsSlow(num_vertices_in_array / 3, CostPerTriangle());
}

void AdvanceUpload()
{
    if (use_arrays && !regenerate_arrays && DrawingFromBuffers() && !full_arrays.uploaded &&
        full_arrays.vertices == vertices && full_arrays.count == num_vertices_in_array && full_arrays.count > 0)
        UploadArrays(full_arrays);
}

// The lighter form of the current surface when this frame wants it, built if stale; null to
// draw the whole surface.
static drawn_arrays *LighterSurfaceFor(long long triangles, bool wanted)
{
    if (!wanted)
        return nullptr;
    if (lighter.step == 0) {
        const long long most = LighterTriangleBudget(triangles, CostPerTriangle());
        if (labels_look) {
            BuildLighterLabels(most);
        } else {
            const surface_grid full = LoadedGrid(isovalue);
            const float size[3] = {sizex, sizey, sizez};
            BuildLighterSurface(lighter, full, size, LighterSurfaceStep(full, triangles, most));
        }
        lighter_arrays.vertices = lighter.vertices.data(), lighter_arrays.normals = lighter.normals.data();
        lighter_arrays.count = (int)(3 * lighter.triangles), lighter_arrays.uploaded = false;
        lighter_arrays.released = false;
    }
    // No memory for it, nothing left of the surface on the coarser grid (a grid too thin for
    // it, features thinner than its step), or no lighter: the whole surface then.
    if (lighter.step == 0 || lighter.triangles == 0 || lighter.triangles >= triangles)
        return nullptr;
    return &lighter_arrays;
}

// The fill's triangles that may change the picture under the frame's transform and depth
// state (after its camera set-up), copied in their order to client memory, with the labels
// look's runs renumbered; the fill's arrays themselves where there is no memory for that.
static drawn_arrays *TrianglesThatShow()
{
    try {
        const kept_triangles k = FindTrianglesThatShow(ReadWindowTransform(), full_arrays.vertices,
                                                       full_arrays.count / 3);
        showing_vertices.reset(new float[9 * (size_t)k.kept]);
        showing_normals.reset(full_arrays.normals ? new float[9 * (size_t)k.kept] : nullptr);
        showing_runs.clear();
        for (const label_run &r : label_runs) {
            const long long first = 3 * KeptTrianglesBefore(k, r.first / 3);
            showing_runs.push_back({first, 3 * KeptTrianglesBefore(k, (r.first + r.count) / 3) - first,
                                     {r.rgb[0], r.rgb[1], r.rgb[2]}});
        }
        CopyKeptTriangles(k, full_arrays.vertices, full_arrays.normals, showing_vertices.get(),
                          showing_normals.get());
        showing_arrays = {};
        showing_arrays.vertices = showing_vertices.get(), showing_arrays.normals = showing_normals.get();
        showing_arrays.count = (int)(3 * k.kept);
        showing_arrays.client_only = true;
        return &showing_arrays;
    } catch (const std::bad_alloc &) {
        showing_vertices.reset(), showing_normals.reset();
        return &full_arrays;
    }
}

// Draws the volume in the current mode, after the camera and the axes. With arrays on, a
// stale array is rebuilt first, once; with arrays off the rebuild waits until they are on
// again, and an unchanged array is reused as it is. While the picture moves, a slow surface
// is drawn in its lighter form.
static double drawing_began = -1;      // when the previous frame began drawing the whole surface
static long long drawn_triangles = 0;  // the triangles it drew

// Times the frame that drew the whole surface, if the last one did, now that it has ended; a
// frame drawn in slices by its slices' times added up.
void NoteFrameInFlight()
{
    if (drawing_began >= 0) {
        unfinished_seconds += Seconds() - drawing_began;
        if (!frame_unfinished) {
            NoteFullFrame(drawn_triangles, unfinished_seconds);
            unfinished_seconds = 0;
        }
    }
    drawing_began = -1;
}

void DrawVolumeUsingCurrentDisplayMode()
{
    static bool chosen = false;
    if (!chosen) {
        ChooseDrawPath();
        ChooseLighterSurface();
        ChooseSurfaceLook();
        chosen = true;
    }
    NoteFrameInFlight();
    const bool going_on = frame_unfinished && whole_going_on;  // the whole drawing its last slice left goes on
    frame_unfinished = false, whole_going_on = false;
    if (!going_on)
        resume_vertex = 0;
    drew_lighter = false;

    drawn_arrays *drawn = nullptr;  // what the arrays draw
    if (use_arrays) {
        if (regenerate_arrays == 1) {
            // A fill whose buffers can be mapped is written into them, over the old surface;
            // otherwise the old surface leaves the GL before the new one is made. Software GL
            // takes its stores from malloc, whose heap keeps freed blocks below 32 MB:
            // trimmed, they go back to the system instead of lying beside the new arrays.
            const bool labels = labels_look && display_mode == MODE_ISOSURFACE;
            const bool into_buffers = DrawingFromBuffers() && map_buffer && full_arrays.stored > 0 && !labels;
            if (!into_buffers)
                EmptyBuffers(full_arrays);
            EmptyBuffers(lighter_arrays);
            malloc_trim(0);
            NoteKeyStep("frame");
            if (labels)
                FillArraysWithShownLabels();
            else
                FillArraysForDisplayMode(display_mode, into_buffers ? PlaceFillInBuffers : nullptr);
            NoteKeyStep(mapped_pieces > 0 ? "fill-mapped" : "fill");
            const bool placed = mapped_pieces > 0;
            if (placed)
                UnmapPieces();
            regenerate_arrays = 0;
            full_arrays.released = false;
            if (placed) {  // the buffers hold it, and nothing else does
                full_arrays.vertices = vertices;
                full_arrays.normals = display_mode > MODE_POINTS ? normals : nullptr;
                full_arrays.count = num_vertices_in_array;
                full_arrays.pieces = (num_vertices_in_array + upload_piece - 1) / upload_piece;
                full_arrays.uploaded = true, full_arrays.released = true, full_arrays.copied = 0;
            }
            if (no_room_mb > 0)
                NoRoomForArrays(no_room_mb);
            no_room_mb = 0;
            ForgetLighterSurface();
            fill_shown = false;
            if (fills_made++ > 0)  // every fill after the first is a key's
                rebuilt_at = Seconds();
            if (SliceOver()) {  // the drawing in the next call, input read first
                frame_unfinished = true;
                return;
            }
        }
        // Points carry no normals: their buffer holds none.
        const float *with_normals = display_mode > MODE_POINTS ? normals : nullptr;
        if (full_arrays.vertices != vertices || full_arrays.normals != with_normals ||
            full_arrays.count != num_vertices_in_array) {
            full_arrays.vertices = vertices, full_arrays.normals = with_normals;
            full_arrays.count = num_vertices_in_array, full_arrays.uploaded = false, full_arrays.copied = 0;
            full_arrays.released = false;
            ForgetLighterSurface();
        }
        drew_lighter = !going_on && LighterSurfaceWanted(Seconds());
        const bool built = drew_lighter && lighter.step == 0;
        drawn = LighterSurfaceFor(num_vertices_in_array / 3, drew_lighter);
        if (drawn)
            NoteKeyStep("lighter");
        if (built && SliceOver()) {  // drawn in the next call, input read first
            frame_unfinished = true;
            return;
        }
        const bool whole_surface = !drawn && display_mode == MODE_ISOSURFACE;
        if (!drawn)
            drawn = &full_arrays;
        // A frame drawn once hands GL only what can show, from client memory: no upload.
        if (whole_surface && cull_unseen && !full_arrays.released)
            drawn = TrianglesThatShow();
        glEnableClientState(GL_VERTEX_ARRAY);
        // Before the clock starts: the frame's own drawing is timed. Stopped by its slice, the
        // upload goes on in the next call, and so does the frame.
        whole_going_on = true;
        if (whole_surface && drawn == &full_arrays && DrawingFromBuffers() && !full_arrays.uploaded &&
            !UploadArrays(full_arrays) &&
            DrawingFromBuffers()) {
            frame_unfinished = true;
            glDisableClientState(GL_VERTEX_ARRAY);
            return;
        }
        if (whole_surface) {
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
            frame_unfinished = !DrawArrays(*drawn, GL_POINTS, false);
        else
            DrawVolumeAsPoints();
    } else if (display_mode == MODE_BOXES) {
        if (use_arrays) {
            frame_unfinished = !DrawArrays(*drawn, GL_QUADS, true);
        } else {
            glEnable(GL_RESCALE_NORMAL);
            DrawVolumeAsCubes();
            glDisable(GL_RESCALE_NORMAL);
        }
    } else if (display_mode == MODE_ISOSURFACE) {
        if (!use_arrays)
            return;
        colour_runs = !labels_look ? nullptr
                    : drawn == &full_arrays ? &label_runs
                    : drawn == &showing_arrays ? &showing_runs
                    : drawn == &lighter_arrays ? &lighter_runs
                    : nullptr;
        frame_unfinished = !DrawArrays(*drawn, GL_TRIANGLES, true);
        colour_runs = nullptr;
        if (!frame_unfinished)
            NoteKeyStep("draw");
    }

    if (use_arrays) {
        glDisableClientState(GL_VERTEX_ARRAY);
        if (display_mode > MODE_POINTS)
            glDisableClientState(GL_NORMAL_ARRAY);
    }
    if (!frame_unfinished)
        fill_shown = true;
}
