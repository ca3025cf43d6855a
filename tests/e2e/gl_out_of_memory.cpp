// Preloaded into isoview by the end-to-end tests: a GL whose buffer objects have no room.
// A buffer upload that would store bytes asks the real GL for 2^62 of them instead, which no
// machine has, so the real GL itself reports GL_OUT_OF_MEMORY; emptying a buffer passes through.
// With ISOVIEW_TEST_BUFFER_ROOM=N, stores are made as asked until N bytes have been asked for
// in all (emptied ones still counted), and refused from the store that would pass N.
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

#include <GL/gl.h>
#include <GL/glext.h>
#include <GL/glx.h>

namespace {

PFNGLBUFFERDATAPROC real_buffer_data = nullptr;
PFNGLBUFFERDATAPROC real_buffer_data_arb = nullptr;

void BufferDataWithoutRoom(PFNGLBUFFERDATAPROC real, GLenum target, GLsizeiptr size, const void *data, GLenum usage)
{
    static const char *room_text = getenv("ISOVIEW_TEST_BUFFER_ROOM");
    static long long room = room_text ? atoll(room_text) : 0, asked = 0;
    if (size > 0 && asked + size <= room) {
        asked += size;
        real(target, size, data, usage);
    } else if (size > 0)
        real(target, (GLsizeiptr)1 << 62, nullptr, usage);
    else
        real(target, size, data, usage);
}

void APIENTRY BufferData(GLenum target, GLsizeiptr size, const void *data, GLenum usage)
{
    BufferDataWithoutRoom(real_buffer_data, target, size, data, usage);
}

void APIENTRY BufferDataArb(GLenum target, GLsizeiptr size, const void *data, GLenum usage)
{
    BufferDataWithoutRoom(real_buffer_data_arb, target, size, data, usage);
}

} // namespace

// GLUT looks GL entry points up through this function.
extern "C" __GLXextFuncPtr glXGetProcAddressARB(const GLubyte *name)
{
    static auto real = (__GLXextFuncPtr(*)(const GLubyte *))dlsym(RTLD_NEXT, "glXGetProcAddressARB");
    __GLXextFuncPtr f = real(name);
    if (f && strcmp((const char *)name, "glBufferData") == 0) {
        real_buffer_data = (PFNGLBUFFERDATAPROC)f;
        return (__GLXextFuncPtr)BufferData;
    }
    if (f && strcmp((const char *)name, "glBufferDataARB") == 0) {
        real_buffer_data_arb = (PFNGLBUFFERDATAPROC)f;
        return (__GLXextFuncPtr)BufferDataArb;
    }
    return f;
}
