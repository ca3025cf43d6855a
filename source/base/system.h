// What the library asks of the system, each rule in one place: reads and writes that carry
// on through interrupted calls, the pages fresh memory is faulted in by, and the share of
// the machine's memory a default takes.
#pragma once

#include <cstddef>
#include <cstdint>

// Each moves `bytes` between data and fd, calling again after a call that a signal
// interrupted (EINTR) or that moved only part, and returns the bytes moved before the first
// that could not be. *error_number is then the errno of the failed call, 0 when all moved or
// a read met the end of the file, and ENOSPC for a write that the system took nothing of.
size_t ReadAt(int fd, void *data, size_t bytes, uint64_t offset, int *error_number);         // pread
size_t WriteAll(int fd, const void *data, size_t bytes, int *error_number);                  // write, at fd's position
size_t WriteAt(int fd, const void *data, size_t bytes, uint64_t offset, int *error_number);  // pwrite

// Fresh memory is faulted in the system's base pages (4 KB here), never in 2 MB ones: the
// free 2 MB blocks are what the host of a virtual machine reclaims first, and faulting them
// back in cost 3 to 10 times as much as base pages spread over threads (64 MB of voxels:
// 30-120 ms against 10-13 ms; the head surface's first fill on one thread: 615-860 ms against
// 235-300 ms). Only right after another process freed its memory were 2 MB pages faster.
size_t PageBytes();
// Asks for base pages in [p, p + bytes); p is page-aligned. Advice: a kernel without
// transparent huge pages ignores it.
void UseBasePages(void *p, size_t bytes);
// Faults in the pages of [from, to) by writing a zero at from and at the start of every page
// after it. Only written: a read first would map the shared zero page, and replacing it then
// costs every thread a TLB flush (13 times as long here).
void TouchPages(void *from, void *to);

// A quarter of the machine's physical memory, in bytes (1 GB when the system cannot tell):
// what the viewer's vertex arrays and a stream may take unless told otherwise.
long long QuarterOfMemory();

// What a file of st_mode `mode` is, in words: "a regular file", "a directory", "a FIFO", "a
// character device", ..., for messages that refuse what is not the kind a tool reads or writes.
const char *NameFileKind(unsigned mode);
