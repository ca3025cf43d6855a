// The offscreen platform: a GL context with no window and no X server, through EGL on Mesa's
// surfaceless platform, drawing into a pbuffer of 8-bit RGBA with a 24-bit depth buffer and no
// multisampling, the buffers the viewer's window has under Xvfb. It supplies what drawing.h
// asks of a platform.
#pragma once

#include <string>

// Opens the context on a width x height pbuffer and makes it current. False with one line in
// *error when no EGL display, configuration or context can be had, and *past_limit set with
// the size the GL allows in *limit_width x *limit_height when width x height is past it.
bool OpenOffscreenContext(int width, int height, bool *past_limit, int *limit_width, int *limit_height,
                          std::string *error);
// Releases the context and its pbuffer; the display stays open until the process ends.
void CloseOffscreenContext();
