// The offscreen platform: EGL on Mesa's surfaceless platform (llvmpipe without a GPU), no X.
#include "viewer/offscreen.h"

#include <cstdio>
#include <string>

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/gl.h>

#include "viewer/drawing.h"

namespace {

EGLDisplay display = EGL_NO_DISPLAY;
EGLSurface surface = EGL_NO_SURFACE;
EGLContext context = EGL_NO_CONTEXT;

// EGL's last error as its name, for the one-line reports.
std::string EglError()
{
    static const struct {
        EGLint code;
        const char *name;
    } names[] = {{EGL_NOT_INITIALIZED, "EGL_NOT_INITIALIZED"}, {EGL_BAD_ACCESS, "EGL_BAD_ACCESS"},
                 {EGL_BAD_ALLOC, "EGL_BAD_ALLOC"},             {EGL_BAD_ATTRIBUTE, "EGL_BAD_ATTRIBUTE"},
                 {EGL_BAD_CONFIG, "EGL_BAD_CONFIG"},           {EGL_BAD_CONTEXT, "EGL_BAD_CONTEXT"},
                 {EGL_BAD_DISPLAY, "EGL_BAD_DISPLAY"},         {EGL_BAD_MATCH, "EGL_BAD_MATCH"},
                 {EGL_BAD_PARAMETER, "EGL_BAD_PARAMETER"},     {EGL_BAD_SURFACE, "EGL_BAD_SURFACE"}};
    const EGLint code = eglGetError();
    for (const auto &n : names)
        if (n.code == code)
            return n.name;
    char text[32];
    snprintf(text, sizeof text, "EGL error 0x%x", (unsigned)code);
    return text;
}

EGLint Attribute(EGLConfig config, EGLint name)
{
    EGLint value = -1;
    eglGetConfigAttrib(display, config, name, &value);
    return value;
}

// The configuration of exactly the window's buffers. eglChooseConfig would sort deeper colour
// (10 bits a channel) first, whose rounding differs from the window's pixels.
bool FindConfig(EGLConfig *found)
{
    const EGLint wanted[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT,
                             EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8, EGL_ALPHA_SIZE, 8,
                             EGL_DEPTH_SIZE, 24, EGL_NONE};
    EGLint count = 0;
    if (!eglChooseConfig(display, wanted, nullptr, 0, &count) || count <= 0)
        return false;
    EGLConfig configs[256];
    if (!eglChooseConfig(display, wanted, configs, count < 256 ? count : 256, &count))
        return false;
    for (int i = 0; i < count; i++)
        if (Attribute(configs[i], EGL_RED_SIZE) == 8 && Attribute(configs[i], EGL_GREEN_SIZE) == 8 &&
            Attribute(configs[i], EGL_BLUE_SIZE) == 8 && Attribute(configs[i], EGL_ALPHA_SIZE) == 8 &&
            Attribute(configs[i], EGL_DEPTH_SIZE) == 24 && Attribute(configs[i], EGL_SAMPLES) == 0) {
            *found = configs[i];
            return true;
        }
    return false;
}

}  // namespace

bool OpenOffscreenContext(int width, int height, bool *past_limit, int *limit_width, int *limit_height,
                          std::string *error)
{
    *past_limit = false;
    const char *client = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    auto platform_display = (PFNEGLGETPLATFORMDISPLAYEXTPROC)eglGetProcAddress("eglGetPlatformDisplayEXT");
    if (!HasExtension(client, "EGL_MESA_platform_surfaceless") || !platform_display) {
        *error = "no EGL display: EGL has no surfaceless platform here (Debian's libegl-mesa0 gives it)";
        return false;
    }
    display = platform_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    EGLint major = 0, minor = 0;
    if (display == EGL_NO_DISPLAY || !eglInitialize(display, &major, &minor)) {
        *error = "no EGL display: the surfaceless platform would not start (" + EglError() + ")";
        display = EGL_NO_DISPLAY;
        return false;
    }
    EGLConfig config;
    if (!eglBindAPI(EGL_OPENGL_API) || !FindConfig(&config)) {
        *error = "no EGL configuration of desktop GL with 8-bit RGBA and a 24-bit depth buffer on a pbuffer";
        CloseOffscreenContext();
        return false;
    }
    *limit_width = Attribute(config, EGL_MAX_PBUFFER_WIDTH);
    *limit_height = Attribute(config, EGL_MAX_PBUFFER_HEIGHT);
    if (width > *limit_width || height > *limit_height) {
        *past_limit = true;
        CloseOffscreenContext();
        return false;
    }
    const EGLint size[] = {EGL_WIDTH, width, EGL_HEIGHT, height, EGL_NONE};
    surface = eglCreatePbufferSurface(display, config, size);
    if (surface == EGL_NO_SURFACE) {
        *error = "no EGL pbuffer of " + std::to_string(width) + "x" + std::to_string(height) + " (" + EglError() + ")";
        CloseOffscreenContext();
        return false;
    }
    context = eglCreateContext(display, config, EGL_NO_CONTEXT, nullptr);
    if (context == EGL_NO_CONTEXT || !eglMakeCurrent(display, surface, surface, context)) {
        *error = "no EGL context of desktop GL (" + EglError() + ")";
        CloseOffscreenContext();
        return false;
    }
    // The viewport may be smaller than the pbuffer: the picture must fit both.
    GLint viewport[2] = {0, 0};
    glGetIntegerv(GL_MAX_VIEWPORT_DIMS, viewport);
    if (viewport[0] < *limit_width)
        *limit_width = viewport[0];
    if (viewport[1] < *limit_height)
        *limit_height = viewport[1];
    if (width > *limit_width || height > *limit_height) {
        *past_limit = true;
        CloseOffscreenContext();
        return false;
    }
    return true;
}

// The display stays initialised until the process ends, as a window's display does: ended,
// it unloads the GL driver, whose allocations kept until exit would then show to the leak
// checker as leaks from no module that any suppression can name.
void CloseOffscreenContext()
{
    if (display == EGL_NO_DISPLAY)
        return;
    eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    if (context != EGL_NO_CONTEXT)
        eglDestroyContext(display, context);
    if (surface != EGL_NO_SURFACE)
        eglDestroySurface(display, surface);
    eglReleaseThread();
    surface = EGL_NO_SURFACE, context = EGL_NO_CONTEXT;
}

//-----------------------------------------------------------------------------
// [platform]
//-----------------------------------------------------------------------------

gl_entry_point PlatformProcAddress(const char *name) { return (gl_entry_point)eglGetProcAddress(name); }

// The picture draws from the arrays, as the viewer's first picture does; only the window's `a`
// key reaches the immediate-mode boxes, so no cube is ever asked for here.
void PlatformSolidCube() {}
