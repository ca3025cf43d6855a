// What the GL test entry gives the viewer's tests, beside viewer/viewer.h.
#pragma once

// The viewer's main, renamed so that the test program has its own.
int viewer_main(int argc, char **argv);

// Puts the callbacks' settings, the camera angles and the mouse back at their start-up
// values, with culling off.
void reset_viewer_state();
