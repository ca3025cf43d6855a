// What drawing.cpp gives the platform files beside it (GLUT's window in main.cpp), and what it
// asks of them. The drawing needs a current GL context and the size given to ReSizeScene;
// which platform made the context is no concern of it. The settings, the camera and the
// drawing functions the tests call are in viewer.h.
#pragma once

// [platform] Defined by the one platform file linked with the drawing.
typedef void (*gl_entry_point)();
gl_entry_point PlatformProcAddress(const char *name);  // a GL entry point by name, or null
void PlatformSolidCube();  // a solid cube of edge 1 about the origin: the boxes of immediate mode

// [frame] One frame's picture in the back buffer: clear, camera and headlight, axes, volume.
// Returns true once it is complete. With slice_end set (a time from Seconds), the work stops
// soon after it: the whole surface's upload between two pieces, its draw between two draws of
// a few ms, and DrawFrame returns false with the frame unfinished in the back buffer; called
// again, it goes on where it stopped. The fill, the lighter surface and the axes are never
// split. 0, the default, draws every frame whole in one call.
bool DrawFrame();
extern double slice_end;
bool FrameUnfinished();  // a frame is partly drawn in the back buffer
void AbandonFrame();     // forgets it: the next DrawFrame starts a new frame
// For a frame loop that shows a kept or a lighter picture meanwhile: goes on with the whole
// surface's upload until slice_end (a piece at least), so that it is ready to be drawn.
void AdvanceUpload();
// Times the frame that drew the whole surface, if the last one did, now that it has ended.
void NoteFrameInFlight();
// True when a frame drawn at `now` should show the lighter surface.
bool LighterSurfaceWanted(double now);
extern long long fills_made;  // fills since start-up
extern bool drew_lighter;     // the last frame drawn wanted the lighter surface

// Set for a frame drawn once (the offscreen picture): the whole surface's triangles that
// cannot change the picture (unseen_cull.h) are left out of what GL is handed, and the rest
// is drawn from client memory, with no upload.
extern bool cull_unseen;

// The eye's distance as a drag leaves it: at least 0.01 and finite.
float HeldDistance(double distance);
// The eye's elevation as a drag leaves it: within -89.99..89.99 degrees.
float HeldAzimuth(float azimuth);
// Seconds from an arbitrary start, never going back.
double Seconds();
// True when the space-separated extension list names `name` exactly (GL's, or EGL's).
bool HasExtension(const char *list, const char *name);

// ISOVIEW_KEY_TIMES=1: a key's time from its arrival to its first new picture. StartKeyTimes
// as the key arrives; NoteKeyStep stamps the end of a step while they run; EndKeyTimes once
// the picture is out prints the line.
void StartKeyTimes();
bool KeyTimesRunning();
void NoteKeyStep(const char *step);
void EndKeyTimes();
