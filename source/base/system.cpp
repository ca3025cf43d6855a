// The system's calls behind base/system.h: one loop for interrupted and partial transfers,
// the page size and the memory size.
#include "base/system.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

// Bytes one call is asked to move: Linux moves at most 2 GB - 4 KB a call anyway.
const size_t largest_call = (size_t)1 << 30;

// The one retry loop: call(done, n) moves at most n bytes from position `done` of the
// transfer and returns what the system call returned.
template <class Call>
size_t Transfer(size_t bytes, bool writing, int *error_number, Call call)
{
    size_t done = 0;
    *error_number = 0;
    while (done < bytes) {
        ssize_t n = call(done, std::min(bytes - done, largest_call));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            *error_number = errno;
        else if (n == 0 && writing)
            *error_number = ENOSPC;  // a write that takes nothing will take nothing again
        if (n <= 0)
            break;
        done += (size_t)n;
    }
    return done;
}

} // namespace

size_t ReadAt(int fd, void *data, size_t bytes, uint64_t offset, int *error_number)
{
    return Transfer(bytes, false, error_number, [&](size_t done, size_t n) {
        return pread(fd, (char *)data + done, n, (off_t)(offset + done));
    });
}

size_t WriteAll(int fd, const void *data, size_t bytes, int *error_number)
{
    return Transfer(bytes, true, error_number,
                    [&](size_t done, size_t n) { return write(fd, (const char *)data + done, n); });
}

size_t WriteAt(int fd, const void *data, size_t bytes, uint64_t offset, int *error_number)
{
    return Transfer(bytes, true, error_number, [&](size_t done, size_t n) {
        return pwrite(fd, (const char *)data + done, n, (off_t)(offset + done));
    });
}

size_t PageBytes()
{
    static const size_t page = [] {
        long p = sysconf(_SC_PAGESIZE);
        return p > 0 ? (size_t)p : (size_t)4096;
    }();
    return page;
}

void UseBasePages(void *p, size_t bytes) { madvise(p, bytes, MADV_NOHUGEPAGE); }

void TouchPages(void *from, void *to)
{
    char *begin = (char *)from, *end = (char *)to;
    if (begin >= end)
        return;
    const size_t page = PageBytes();
    *(volatile char *)begin = 0;  // the page it starts in
    for (uintptr_t a = ((uintptr_t)begin / page + 1) * page; a < (uintptr_t)end; a += page)
        *(volatile char *)a = 0;
}

long long QuarterOfMemory()
{
    long long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page <= 0)
        return 1LL << 30;
    return pages * page / 4;
}

const char *NameFileKind(unsigned mode)
{
    return S_ISREG(mode) ? "a regular file" : S_ISDIR(mode) ? "a directory" : S_ISCHR(mode) ? "a character device"
           : S_ISBLK(mode) ? "a block device" : S_ISFIFO(mode) ? "a FIFO" : S_ISSOCK(mode) ? "a socket"
                                                                             : "not a regular file";
}
