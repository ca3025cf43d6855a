// Scratch files: unnamed where the file system allows, appended to in order and read back at
// offsets.
#include "export/scratch_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/system.h"

scratch_file::~scratch_file()
{
    if (fd >= 0)
        close(fd);
}

bool OpenScratch(scratch_file &f, const std::string &folder, std::string *error)
{
    // O_TMPFILE takes the folder itself, not a file name, and the file never gets a directory
    // entry, so closing the descriptor is all the cleanup it needs.
    f.fd = open(folder.c_str(), O_TMPFILE | O_RDWR, 0600);
    if (f.fd < 0) {  // a file system without unnamed files
        // mkstemp writes the name it chose over the X's, so the unlink below sees the real one.
        // With the name gone at once, only the descriptor keeps the data alive.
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
    int failure;
    const size_t done = WriteAll(f.fd, data, bytes, &failure);
    // Counted even after a short write, so bytes matches what WriteAll reported written.
    f.bytes += (uint64_t)done;
    if (done == bytes)
        return true;
    *error = std::string("Could not write a scratch file: ") + strerror(failure);
    return false;
}

bool ReadScratch(const scratch_file &f, uint64_t offset, void *data, size_t bytes, std::string *error)
{
    int failure;
    // A short read with failure left at 0 means the file ended before the range did.
    if (ReadAt(f.fd, data, bytes, offset, &failure) == bytes)
        return true;
    *error = std::string("Could not read a scratch file: ") + (failure ? strerror(failure) : "it ended early");
    return false;
}
