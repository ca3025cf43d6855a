// Scans to volume files: reads NIfTI, NRRD, MetaImage and DICOM series through ITK's image IO
// and maps their voxels to unsigned 8 bits.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// The value types a scan's voxels can have, as the reader delivers them (the format's scale
// and offset already applied, which may turn integers into floats).
enum scan_type {
    SCAN_UINT8, SCAN_INT8, SCAN_UINT16, SCAN_INT16, SCAN_UINT32, SCAN_INT32,
    SCAN_UINT64, SCAN_INT64, SCAN_FLOAT32, SCAN_FLOAT64
};

// One scalar volume read from a scan: its first 3-D volume and first component only.
struct scan {
    std::string format;              // "NIfTI", "NRRD", "MetaImage" or "DICOM"
    scan_type type = SCAN_UINT8;
    int nx = 0, ny = 0, nz = 0;      // voxels along each axis; nx*ny*nz fits an int
    float sx = 1, sy = 1, sz = 1;    // voxel spacing in the source's units, > 0
    std::vector<unsigned char> data; // nx*ny*nz values of type, host byte order, x fastest
    std::vector<std::string> notes;  // one line each: what was left out or replaced
};

// "unsigned 8-bit integer", "signed 16-bit integer", "32-bit float", ...
const char *scan_type_name(scan_type type);

// Size of one value of type, bytes.
size_t scan_type_size(scan_type type);

// Reads filename, a NIfTI, NRRD or MetaImage file, a DICOM file holding a volume, or a
// directory holding a DICOM series, into *s. Returns false with a message that names the
// file and the problem in *error: unreadable, unsupported, truncated, fewer than three
// dimensions, more voxels than an int can index.
bool read_scan(const char *filename, scan *s, std::string *error);

// Smallest and largest finite value of the scan (NaN and infinities left out); false when
// there is none.
bool scan_value_range(const scan &s, double *lo, double *hi);

// Maps every voxel to out[0..nx*ny*nz-1]: lo and below to 0, hi and above to 255, linearly
// and rounded to the nearest in between; NaN to 0. A range with hi <= lo maps everything to
// 0. Returns the number of NaN voxels.
size_t map_to_bytes(const scan &s, double lo, double hi, unsigned char *out);

// Nearest-rank percentiles of n >= 1 byte values.
struct byte_percentiles {
    int p1, p50, p99;
};
byte_percentiles percentiles_of(const unsigned char *values, size_t n);

// The isoconvert program: parses argv, converts, prints the summary on stdout and errors on
// stderr. Returns the exit status: 0 done, 1 the conversion failed (no output file is left),
// 2 bad usage.
int isoconvert(int argc, char **argv);
