// A file that appears whole or not at all: written under a temporary name beside its own
// name and renamed at the end, with the system's reason on any failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct output_file {
    int fd = -1;
    std::string name;    // the file's own name
    std::string temp;    // where it is written until CloseOutput renames it
    uint64_t bytes = 0;  // written so far
    int error = 0;       // errno of the first failure; later writes do nothing
};

// Creates the temporary file beside filename, with the mode a plain open would give.
// Returns false with "Could not open file 'NAME' for writing: REASON" in *error.
bool OpenOutput(output_file &out, const char *filename, std::string *error);
// Appends bytes; false (and every later call false) once a write has failed.
bool WriteOutput(output_file &out, const void *data, size_t bytes);
// Closes the file and renames it to its name; on any failure so far removes it and returns
// false with "Could not write file 'NAME': REASON" in *error.
bool CloseOutput(output_file &out, std::string *error);
// Closes and removes the temporary file (a write given up).
void AbandonOutput(output_file &out);
