// A picture without a window: the viewer's settled first picture of the loaded volume, drawn
// by the window's own drawing functions into an offscreen context of any size the GL allows,
// and written as PNG.
#pragma once

#include <string>

struct picture_request {
    const char *output = nullptr;  // FILE.png
    int width = 640, height = 480;  // the viewer's window by default
    float turn_z = 0;               // degrees added to the eye's turn about z
    float turn_azimuth = 0;         // degrees added to its elevation, held within the drag's limits
};

// The outcomes of OpenPicture and DrawPicture, as exit statuses.
enum { PICTURE_DONE = 0, PICTURE_FAILED = 1, PICTURE_PAST_LIMIT = 2 };

// Opens the offscreen context of the picture's size, before the volume is read: no EGL
// display or context is PICTURE_FAILED, a size past the GL's limit PICTURE_PAST_LIMIT, each
// with one line in *error (the limit named).
int OpenPicture(const picture_request &r, std::string *error);
// With the volume loaded (initialize_volume), the mode, isovalue and epsilon set: turns the
// eye by the request, draws the first frame as the window draws it (ISOVIEW_SURFACE and
// ISOVIEW_DRAW read as there), reads its pixels and writes them as an RGB PNG through the
// output file (whole or not at all), then closes the context. PICTURE_FAILED with the
// file's message in *error.
int DrawPicture(const picture_request &r, std::string *error);
