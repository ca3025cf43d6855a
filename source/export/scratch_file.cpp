// Scratch files: unnamed where the file system allows, appended to in order and read back at
// offsets.
#include "export/scratch_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

scratch_file::~scratch_file()
{
    if (fd >= 0)
        close(fd);
}

bool OpenScratch(scratch_file &f, const std::string &folder, std::string *error)
{
    f.fd = open(folder.c_str(), O_TMPFILE | O_RDWR, 0600);
    if (f.fd < 0) {  // a file system without unnamed files
        std::string name = folder + "/.isosurf-scratch-XXXXXX";
        f.fd = mkstemp(&name[0]);
        if (f.fd >= 0)
            unlink(name.c_str());
    }
    if (f.fd < 0)
        *error = "Could not make a scratch file in '" + folder + "': " + strerror(errno);
    return f.fd >= 0;
}

bool AppendScratch(scratch_file &f, const void *data, size_t bytes, std::string *error)
{
    const char *p = (const char *)data;
    while (bytes > 0) {
        ssize_t n = write(f.fd, p, std::min<size_t>(bytes, 1 << 30));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            *error = std::string("Could not write a scratch file: ") + strerror(n < 0 ? errno : ENOSPC);
            return false;
        }
        p += n, bytes -= (size_t)n, f.bytes += (uint64_t)n;
    }
    return true;
}

bool ReadScratch(const scratch_file &f, uint64_t offset, void *data, size_t bytes, std::string *error)
{
    char *p = (char *)data;
    while (bytes > 0) {
        ssize_t n = pread(f.fd, p, bytes, (off_t)offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            *error = std::string("Could not read a scratch file: ") + (n < 0 ? strerror(errno) : "it ended early");
            return false;
        }
        p += n, bytes -= (size_t)n, offset += (uint64_t)n;
    }
    return true;
}
