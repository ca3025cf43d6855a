// Preloaded into isoview by the end-to-end tests: a GL whose buffer objects cannot be mapped.
// glMapBuffer, glMapBufferARB and glMapBufferRange return null, as a GL does that has no
// address space left for the store; everything else is the real GL's.
#include <cstring>

#include <dlfcn.h>

#include <GL/gl.h>
#include <GL/glext.h>
#include <GL/glx.h>

namespace {

void *APIENTRY MapBuffer(GLenum, GLenum) { return nullptr; }
void *APIENTRY MapBufferRange(GLenum, GLintptr, GLsizeiptr, GLbitfield) { return nullptr; }

} // namespace

// GLUT looks GL entry points up through this function.
extern "C" __GLXextFuncPtr glXGetProcAddressARB(const GLubyte *name)
{
    static auto real = (__GLXextFuncPtr(*)(const GLubyte *))dlsym(RTLD_NEXT, "glXGetProcAddressARB");
    __GLXextFuncPtr f = real(name);
    if (f && (strcmp((const char *)name, "glMapBuffer") == 0 || strcmp((const char *)name, "glMapBufferARB") == 0))
        return (__GLXextFuncPtr)MapBuffer;
    if (f && strcmp((const char *)name, "glMapBufferRange") == 0)
        return (__GLXextFuncPtr)MapBufferRange;
    return f;
}
