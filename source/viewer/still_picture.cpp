// The still picture: the back buffer of the last whole frame kept in client memory and drawn
// back with glDrawPixels (GL 1.0: every GL the viewer runs on has it) when the back buffer no
// longer holds it, and the pacing of the frames that show it.
#include "viewer/still_picture.h"

#include <poll.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

#include <GL/gl.h>
#include <GL/glx.h>

namespace {

bool reuse = true;                  // ISOVIEW_STILL: false when every frame is drawn in full
std::vector<unsigned char> pixels;  // the kept picture, 4 bytes a pixel, bottom row first
std::vector<unsigned char> found;   // the back buffer as a frame that shows the picture finds it
int kept_width = 0, kept_height = 0;  // 0: none kept
const double still_interval = 1.0 / 60;  // seconds between frames that show the kept picture

double Seconds()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec + now.tv_nsec * 1e-9;
}

// The viewport's size: the part of the window a frame draws.
void ViewportSize(int &width, int &height)
{
    GLint viewport[4] = {0, 0, 0, 0};
    glGetIntegerv(GL_VIEWPORT, viewport);
    width = viewport[2], height = viewport[3];
}

} // namespace

void ChooseStillPictures()
{
    const char *env = getenv("ISOVIEW_STILL");
    reuse = !(env && strcmp(env, "redraw") == 0);
    if (env && strcmp(env, "redraw") != 0 && strcmp(env, "reuse") != 0)
        fprintf(stderr, "WARNING: ISOVIEW_STILL='%s' is not 'reuse' or 'redraw'; using reuse\n", env);
}

bool StillPicturesReused() { return reuse; }

void KeepPicture()
{
    int width, height;
    ViewportSize(width, height);
    try {
        pixels.resize((size_t)width * height * 4);
    } catch (const std::bad_alloc &) {
        ForgetPicture();  // the next frames are drawn in full instead
        return;
    }
    // BGRA is the layout of the X visuals GL draws into, so neither copy converts a pixel.
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glReadPixels(0, 0, width, height, GL_BGRA, GL_UNSIGNED_BYTE, pixels.data());
    kept_width = width, kept_height = height;
}

bool PictureKept()
{
    int width, height;
    ViewportSize(width, height);
    return kept_width > 0 && width == kept_width && height == kept_height;
}

void ForgetPicture()
{
    kept_width = kept_height = 0;
    std::vector<unsigned char>().swap(pixels);
    std::vector<unsigned char>().swap(found);
}

// True when the back buffer holds the kept picture. After a swap its contents are undefined,
// but many GLs (Mesa's software ones among them) leave the picture there, and reading it back
// costs a copy where drawing it back costs a textured draw over the whole window on every
// rasteriser thread.
static bool BackBufferHoldsPicture()
{
    // A point outside the view, drawn with every colour masked, comes first: a draw makes the
    // GL take up the window's new size if it changed since the swap, which Mesa's software GL
    // otherwise does in the middle of glReadPixels, reading past its buffer. Clipped away, it
    // gives the rasteriser nothing to do.
    glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
    glBegin(GL_POINTS);
    glVertex2f(2, 2);
    glEnd();
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    try {
        found.resize(pixels.size());
    } catch (const std::bad_alloc &) {
        return false;
    }
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glReadPixels(0, 0, kept_width, kept_height, GL_BGRA, GL_UNSIGNED_BYTE, found.data());
    return memcmp(found.data(), pixels.data(), pixels.size()) == 0;
}

void ShowKeptPicture()
{
    // Fragments of glDrawPixels go through the depth test like any other: off, so that every
    // kept pixel lands. The rest of the state set by the frames does not touch them.
    const GLboolean depth_test = glIsEnabled(GL_DEPTH_TEST);
    glDisable(GL_DEPTH_TEST);
    glMatrixMode(GL_PROJECTION);
    glPushMatrix();
    glLoadIdentity();
    glMatrixMode(GL_MODELVIEW);
    glPushMatrix();
    glLoadIdentity();
    if (!BackBufferHoldsPicture()) {
        glRasterPos2f(-1, -1);  // the viewport's lower left corner, without GL 1.4's glWindowPos
        glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
        glDrawPixels(kept_width, kept_height, GL_BGRA, GL_UNSIGNED_BYTE, pixels.data());
    }
    glPopMatrix();
    glMatrixMode(GL_PROJECTION);
    glPopMatrix();
    glMatrixMode(GL_MODELVIEW);
    if (depth_test)
        glEnable(GL_DEPTH_TEST);
}

void PaceFrame(bool showed_kept_picture)
{
    static double last_end = -1;  // when the previous frame's work ended, seconds
    double now = Seconds();
    Display *display = showed_kept_picture ? glXGetCurrentDisplay() : nullptr;
    const double until = last_end + still_interval;
    // Input from the X server wakes the wait: events already read into Xlib's queue (by a
    // GL call that waited for a reply) are counted by XPending, the rest make the socket readable.
    while (display && now < until && XPending(display) == 0) {
        pollfd x = {ConnectionNumber(display), POLLIN, 0};
        const double left = until - now;
        timespec wait = {(time_t)left, (long)((left - floor(left)) * 1e9)};
        ppoll(&x, 1, &wait, nullptr);
        now = Seconds();
    }
    last_end = now;
}
