// Shared by the benchmark programs: running library code whose messages would fill the output.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

// Runs f with standard output sent to /dev/null: the fills and the reader print lines.
template <class F>
void Quietly(F f)
{
    static int null_fd = open("/dev/null", O_WRONLY);
    fflush(stdout);
    int saved = dup(1);
    dup2(null_fd, 1);
    f();
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
}
