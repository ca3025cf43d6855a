// The viewer's own state and functions, defined in main.cpp (the window) and drawing.cpp (what
// a frame draws); the GL tests call them through this header.
#pragma once

#include <sys/time.h>

// [state] Settings: changed by keyPressed, picked up by the next frame.
extern int display_mode;         // 0 points, 1 boxes, 2 isosurface
extern int use_arrays;           // 1: draw from the vertex arrays; 0: immediate mode
extern int regenerate_arrays;    // the arrays are stale; rebuild before drawing them
extern int display_fps_counter;  // print the frame rate every 30 frames
extern int entered_number;       // digits typed so far, wrapping modulo 2^32
extern long long typed_label_value;  // the whole number `i` last took (the labels look picks by it);
                                     // -1 after `[` or `]`, when the isovalue picks
extern int backface_culling;     // GL face culling on or off

// Camera: changed by mouseFunc/motionFunc, read by SetupCamera.
extern float camDistance;  // eye to volume centre, world units
extern float camRotZ;      // rotation of the eye about z, degrees
extern float camAzimuth;   // elevation of the eye above the x-y plane, degrees

// Mouse drag: written by mouseFunc, read by motionFunc.
extern int mouse_mode;                         // 0 orbit (or none), 2 distance
extern int mx, my;                             // pointer when the drag started, window pixels
extern float saved_camRotZ, saved_camAzimuth;  // camera when the orbit started
extern float saved_camDistance;                // camera when the distance drag started
extern int buttons_held;                       // bit b set while GLUT button b is down

// Frame-rate window: counted by DrawScene.
extern int frames_drawn;         // frames since t0, 0..29
extern struct timeval t0, t1;    // start and end of the running 30-frame window
// Set by every input callback, reshape and window-status change: the next frame is drawn in
// full instead of showing the kept picture again.
extern int picture_stale;

// [start-up] Loads the volume (exits 255 if it cannot be opened; a tool passes its name, and
// the system's reason is told too), sets the isovalue and puts the eye two volume widths from
// the centre.
void initialize_volume(const char *filename, unsigned char iso, const char *tool = nullptr);
// Reads ISOVIEW_OVER_BUDGET: whether a surface past the vertex budget is filled whole, on a
// coarser grid ("whole"), or cut where the budget ends.
void ChooseOverBudget();
// The fixed GL state of the whole run; needs a current GL context.
void InitOpenGL();

// [camera and frame]
void ReSizeScene(int Width, int Height);
void SetupCamera();
void DrawVolumeAxes();
void DrawScene();

// [input] The GLUT callbacks: they change state and ask for a redisplay.
void keyPressed(unsigned char key, int x, int y);
void specialKeyPressed(int key, int x, int y);
void mouseFunc(int button, int state, int x, int y);
void motionFunc(int x, int y);
void NoteWindowStatus(int state);  // the window-status callback

// [drawing]
void DrawVolumeUsingCurrentDisplayMode();
void DrawVolumeAsPoints();
void DrawVolumeAsCubes();
void DrawVolumeAsIsosurface();
// Picks buffer objects where the GL has them, unless ISOVIEW_DRAW=client asks for the client
// arrays (needs the GL context); DrawingFromBuffers says which it picked.
void ChooseDrawPath();
bool DrawingFromBuffers();
// Reads ISOVIEW_LOD: when the lighter surface is drawn while the picture moves.
void ChooseLighterSurface();
// Reads ISOVIEW_SURFACE: the flat surface, or the smooth one with "smooth" (needs the GL
// context: it sets the shade model).
void ChooseSurfaceLook();
// Whether a surface of `triangles` at `cost` seconds a triangle misses the frame goal in
// motion, and how many triangles the lighter surface may then have.
bool SurfaceIsSlow(long long triangles, double cost);
long long LighterTriangleBudget(long long triangles, double cost);
