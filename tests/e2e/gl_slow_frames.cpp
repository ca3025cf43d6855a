// Preloaded into isoview by the end-to-end tests: a GL whose every array draw takes seconds,
// as the whole surface of a large scan does under software GL. Each glDrawArrays sleeps
// ISOVIEW_TEST_DRAW_SECONDS (default 4) before drawing, and says on stderr when it begins
// and ends, so that a test knows whether a frame is in flight.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include <GL/gl.h>

namespace {

void Say(const char *text, size_t n)
{
    ssize_t written = write(2, text, n);
    (void)written;  // the tests read what arrives; nothing to do if it does not
}

} // namespace

extern "C" void glDrawArrays(GLenum mode, GLint first, GLsizei count)
{
    static auto real = (void (*)(GLenum, GLint, GLsizei))dlsym(RTLD_NEXT, "glDrawArrays");
    const char *env = getenv("ISOVIEW_TEST_DRAW_SECONDS");
    const double seconds = env ? atof(env) : 4;
    Say("slow draw begins\n", 17);
    timespec wait = {(time_t)seconds, (long)((seconds - (time_t)seconds) * 1e9)};
    while (nanosleep(&wait, &wait) != 0) {
    }
    real(mode, first, count);
    Say("slow draw ends\n", 15);
}
