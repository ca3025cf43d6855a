// The volume file and the voxel grid: whole reads into the grid (volume_read.cpp, with the
// header in volume_header.cpp), slab reads (volume_slices.cpp), cells (cell.cpp), writes
// (volume_write.cpp).
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

#include "base/output_file.h"
#include "base/v3math.h"

// The voxel grid: loaded by read_volume and kept until exit; zero (null) before that.
extern unsigned char *volume;     // nx*ny*nz bytes, x fastest, then y, then z
extern int nx, ny, nz;            // voxels along each axis
extern float sizex, sizey, sizez; // voxel spacing, world units

// Lines 3 and 4 of the header read last (read_volume, TryReadVolume, OpenVolumeFile), as the
// reader skips them: at most 254 characters each, the newline kept. isoconvert records the
// scanner's frame there (scan_space.h); kept so that a header is read once, a pipe's too.
extern std::string volume_free_lines[2];

// Prints "Reading FILE", loads the volume file into the grid and prints its dimensions and
// voxel sizes. A file that cannot be opened or whose header describes no indexable grid ends
// the process with a message on stderr and exit status 255. Short data is only a warning.
void read_volume(const char *filename);

// The same reader, for callers that must survive a bad file: returns false and puts the
// message (without its newline) in *error instead of ending the process. The previous
// voxels are freed first: after a failure volume is null, and nx..sizez hold what the header
// set (as they were, when the file could not be opened).
bool TryReadVolume(const char *filename, std::string *error);

// The surface level from a command-line argument: base 10 as atoi reads it (leading
// whitespace, a sign, digits; no hex), saturated at the int range, then its low 8 bits.
unsigned char IsovalueFromArgument(const char *text);

// A volume file opened for reading by z-slices, for grids of any size the header allows
// (each dimension up to 2^31 - 1; their product is 64-bit). The header is read by
// read_volume's rules, with the fields starting at zero.
struct volume_file {
    FILE *file = nullptr;
    int nx = 0, ny = 0, nz = 0;
    float sizex = 0.0f, sizey = 0.0f, sizez = 0.0f;
    long long data_offset = 0;  // bytes of header before voxel (0, 0, 0)
    long long file_bytes = 0;   // the file's size when opened
    // What the file was when opened, to tell whether it changed while it was read.
    long long device = 0, inode = 0;
    long long modified_ns = 0, changed_ns = 0;
};

// Prints what read_volume prints for the header ("Reading FILE", the dimensions, the voxel
// sizes) and opens the file for ReadVolumeSlices. Returns false with a message in *error
// for a file that cannot be opened, is not a regular file, or has a negative dimension;
// *v is then closed.
bool OpenVolumeFile(const char *filename, volume_file *v, std::string *error);
void CloseVolumeFile(volume_file *v);

// False with a message in *error when the file opened as v, or what `filename` now names,
// is not what it was when opened: another size, modification or change time, or file.
bool CheckVolumeUnchanged(const volume_file &v, const char *filename, std::string *error);

// Voxels past the end of the file: those of slices [z0, z0 + count) that the file lacks.
long long MissingVoxels(const volume_file &v, long long z0, long long count);

// Reads slices z0 .. z0 + count - 1 (nx * ny * count bytes, x fastest, then y, then z) into
// buffer with positioned reads at 64-bit offsets. What lies past the end of the file reads
// as zeros, as in read_volume. Returns false with the system's reason in *error when a read
// fails, or when the file has become shorter than it was when opened.
bool ReadVolumeSlices(const volume_file &v, long long z0, long long count, unsigned char *buffer,
                        std::string *error);

// Asks the kernel to read slices [z0, z0 + count) into the page cache in the background, so
// that a later ReadVolumeSlices finds them there; costs the process no memory.
void PrefetchVolumeSlices(const volume_file &v, long long z0, long long count);

// Index of voxel (i, j, k) in volume. No range check: callers pass valid coordinates.
inline int voxel2idx(int i, int j, int k) { return i + (j + k * ny) * nx; }

// The cube between eight neighbouring voxels. Corner c is voxel
// (i + bit 0 of c, j + bit 1 of c, k + bit 2 of c); the tetrahedron table depends on it.
struct cell {
    vec3 p[8];                // corner positions, voxel index units
    vec3 n[8];                // corner normals: declared, never filled
    unsigned char value[8];   // voxel value at each corner
};

// The cell whose lowest corner is voxel (i, j, k); valid for 0 <= i < nx-1, 0 <= j < ny-1,
// 0 <= k < nz-1. n is left unset.
cell get_cell(int i, int j, int k);

struct scan_space;
struct value_scale;

// Writes a volume file that read_volume loads: the header lines with `note` (one line, the
// source of the data), the scan's origin and direction when `space` is given (as lines 3
// and 4, FormatScanSpaceLines), the map back to the scan's values when `values` is given (as
// the first line after the spacing entry, FormatValuesLine), the name of the label table file
// beside it when `labels` is given (the second line after the spacing entry, "labels NAME":
// ReadVolumeLabels), and the voxels as given, x fastest. The file appears whole or not at all:
// it is written under a temporary name beside filename and renamed at the end.
// Returns false with a message in *error.
bool WriteVolume(const char *filename, const char *note, const unsigned char *voxels, int width, int height,
                  int depth, float spacing_x, float spacing_y, float spacing_z, std::string *error,
                  const scan_space *space = nullptr, const value_scale *values = nullptr,
                  const char *labels = nullptr);

// The same file written a few slices at a time, for grids too big to hold (each dimension up
// to 2^31 - 1, the product 64-bit): BeginVolumeFile writes the header under a temporary
// name, WriteVolumeVoxels appends voxels in storage order, FinishVolumeFile renames the
// file into place, or removes it and returns false when any step failed.
struct volume_writer {
    output_file out;
};
bool BeginVolumeFile(volume_writer *w, const char *filename, const char *note, int width, int height, int depth,
                       float spacing_x, float spacing_y, float spacing_z, std::string *error,
                       const scan_space *space = nullptr, const value_scale *values = nullptr,
                  const char *labels = nullptr);
void WriteVolumeVoxels(volume_writer *w, const unsigned char *voxels, size_t count);
bool FinishVolumeFile(volume_writer *w, std::string *error);
