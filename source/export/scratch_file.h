// The stream's scratch files: unnamed files beside the output that hold each sub-slab's
// welded mesh between the walk and the write of the parts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// A scratch file, gone when closed: in the output's folder, which has room for the output.
struct scratch_file {
    int fd = -1;
    uint64_t bytes = 0;  // appended so far
    scratch_file() = default;
    scratch_file(const scratch_file &) = delete;
    scratch_file &operator=(const scratch_file &) = delete;
    ~scratch_file();
};

// Each false with the reason in *error.
bool OpenScratch(scratch_file &f, const std::string &folder, std::string *error);
bool AppendScratch(scratch_file &f, const void *data, size_t bytes, std::string *error);
// Reads bytes at offset; safe from several threads at once.
bool ReadScratch(const scratch_file &f, uint64_t offset, void *data, size_t bytes, std::string *error);
