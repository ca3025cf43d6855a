// The output file that appears whole or not at all, under a temporary name until it is done.
#include "base/output_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/system.h"

bool OpenOutput(output_file &out, const char *filename, std::string *error)
{
    out = output_file();
    out.name = filename;
    out.temp = out.name + ".XXXXXX";
    out.fd = mkstemp(&out.temp[0]);
    if (out.fd < 0) {
        *error = "Could not open file '" + out.name + "' for writing: " + strerror(errno);
        return false;
    }
    mode_t mask = umask(0);  // mkstemp makes the file private; give it the mode open would
    umask(mask);
    fchmod(out.fd, 0666 & ~mask);
    return true;
}

bool WriteOutput(output_file &out, const void *data, size_t bytes)
{
    if (out.error == 0)
        out.bytes += WriteAll(out.fd, data, bytes, &out.error);
    return out.error == 0;
}

bool CloseOutput(output_file &out, std::string *error)
{
    if (out.fd >= 0) {
        if (close(out.fd) != 0 && out.error == 0)
            out.error = errno;
        out.fd = -1;
    }
    if (out.error == 0 && rename(out.temp.c_str(), out.name.c_str()) != 0)
        out.error = errno;
    if (out.error == 0)
        return true;
    unlink(out.temp.c_str());
    *error = "Could not write file '" + out.name + "': " + strerror(out.error);
    return false;
}

void AbandonOutput(output_file &out)
{
    if (out.fd >= 0)
        close(out.fd);
    out.fd = -1;
    unlink(out.temp.c_str());
}
