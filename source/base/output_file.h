// A file that appears whole or not at all: written under a temporary name beside its target
// and renamed at the end, with the system's reason on any failure.
//
// The temporary file is named .NAME.partial-XXXXXX after the target NAME, in the target's
// folder, so that one left by a kill that cannot be caught (SIGKILL, a power cut) can be
// recognised and removed. SIGTERM, SIGINT, SIGHUP and SIGPIPE (a reader of stdout or stderr
// gone) remove every temporary file still open, then end the process by the same signal: the first OpenOutput installs the handlers, unless
// the signal was ignored when the process started (nohup).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct output_file {
    int fd = -1;
    std::string name;    // the file's own name, as given (in messages)
    std::string target;  // where it lands: name, or what name's symlinks lead to
    std::string temp;    // where it is written until CloseOutput renames it
    uint64_t bytes = 0;  // written so far
    int error = 0;       // errno of the first failure; later writes do nothing
    int slot = -1;       // its place among the temporary files the signals remove
    unsigned mode = 0;   // the replaced file's permissions, set whole when the file is closed
};

// The suffix of a temporary file's name before its six random characters.
extern const char output_partial_pattern[];  // ".partial-"

// Creates the temporary file beside the target. A symlink is followed to its target (which
// is replaced, the link kept); an existing target keeps its permissions, and one that is not
// a regular file (a device, a FIFO, a directory) is refused, never replaced. Returns false
// with "Could not open file 'NAME' for writing: REASON" in *error.
bool OpenOutput(output_file &out, const char *filename, std::string *error);
// Appends bytes; false (and every later call false) once a write has failed.
bool WriteOutput(output_file &out, const void *data, size_t bytes);
// Closes the file and renames it to its target; on any failure so far removes it and returns
// false with "Could not write file 'NAME': REASON" in *error.
bool CloseOutput(output_file &out, std::string *error);
// Closes and removes the temporary file (a write given up).
void AbandonOutput(output_file &out);
// Installs the signal handlers (once; OpenOutput does it first), and ignores SIGXFSZ so that a
// write past the file size limit fails with EFBIG: for a process that writes to a file
// another one opened (an MPI rank's share of the output).
void InstallOutputSignalHandlers();
