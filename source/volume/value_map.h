// A scan's values in their source type, and the linear map to the viewer's 0..255: value
// range, mapping both ways, percentiles, Otsu's threshold of a byte histogram, cropping.
// No file format here: isoconvert fills a scan from ITK's readers, isosurf uses the byte
// histogram on a loaded volume.
#pragma once

#include <cstddef>
#include <cstdint>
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
    scan_type type = SCAN_UINT8;     // of data, after any rescale
    scan_type stored_type = SCAN_UINT8;  // as the file stores it
    double slope = 1, intercept = 0; // value = stored * slope + intercept, applied by the reader
    std::string modality;            // DICOM's modality ("CT", "MR", ...); empty when unknown
    int nx = 0, ny = 0, nz = 0;      // voxels along each axis; nx*ny*nz fits an int
    float sx = 1, sy = 1, sz = 1;    // voxel spacing in the source's units, > 0
    double origin[3] = {0, 0, 0};    // position of voxel (0, 0, 0), source units
    double direction[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};  // row-major; column a: axis a's direction
    std::vector<unsigned char> data; // nx*ny*nz values of type, host byte order, x fastest
    std::vector<std::string> notes;  // one line each: what was left out or replaced
};

// Calls f with the values at p, of type, as a typed pointer.
template <class F>
void WithTypedValues(const void *p, scan_type type, F f)
{
    switch (type) {
    case SCAN_UINT8: f((const uint8_t *)p); break;
    case SCAN_INT8: f((const int8_t *)p); break;
    case SCAN_UINT16: f((const uint16_t *)p); break;
    case SCAN_INT16: f((const int16_t *)p); break;
    case SCAN_UINT32: f((const uint32_t *)p); break;
    case SCAN_INT32: f((const int32_t *)p); break;
    case SCAN_UINT64: f((const uint64_t *)p); break;
    case SCAN_INT64: f((const int64_t *)p); break;
    case SCAN_FLOAT32: f((const float *)p); break;
    case SCAN_FLOAT64: f((const double *)p); break;
    }
}

// Calls f with the scan's values as a typed pointer.
template <class F>
void WithValues(const scan &s, F f)
{
    WithTypedValues(s.data.data(), s.type, f);
}

// "unsigned 8-bit integer", "signed 16-bit integer", "32-bit float", ...
const char *ScanTypeName(scan_type type);

// Size of one value of type, bytes.
size_t ScanTypeSize(scan_type type);

// Values of a scan_type held in place by their caller (an array of any layout): value
// (x, y, z), 0 <= x < n[0] and so on, is at data + x * step[0] + y * step[1] + z * step[2],
// counted in values of type (any sign).
struct value_block {
    const void *data;
    scan_type type;
    long long n[3];
    long long step[3];
};

// Smallest and largest finite value of the block, on the fill threads; false when there is none.
bool BlockValueRange(const value_block &b, double *lo, double *hi);

// Maps every value of the block with ValueToByte to out + x * out_step[0] + y * out_step[1] +
// z * out_step[2], on the fill threads. Returns the number of NaN values.
size_t MapBlockToBytes(const value_block &b, double lo, double hi, unsigned char *out, const long long out_step[3]);

// Smallest and largest finite value of the scan (NaN and infinities left out); false when
// there is none.
bool ScanValueRange(const scan &s, double *lo, double *hi);

// The linear map of a conversion: lo and below to 0, hi and above to 255, rounded to the
// nearest in between (halves up); NaN to 0. A range with hi <= lo maps everything to 0.
inline unsigned char ValueToByte(double x, double lo, double hi)
{
    double t = hi > lo ? (x - lo) * 255.0 / (hi - lo) : 0.0;  // not * (255 / width): halves must round up
    return !(t >= 0.5) ? 0 : t >= 254.5 ? 255 : (unsigned char)(t + 0.5);  // !(>=) also takes NaN and inf-inf
}

// The source value that byte b (0..255) stands for under the map of lo..hi.
inline double ByteToValue(int b, double lo, double hi) { return lo + b * (hi - lo) / 255.0; }

// Maps every voxel with value_to_byte to out[0..nx*ny*nz-1]. Returns the number of NaN voxels.
size_t MapToBytes(const scan &s, double lo, double hi, unsigned char *out);

// Keeps voxels x0..x1-1, y0..y1-1, z0..z1-1 (lo[a] included, hi[a] not) and moves the
// origin to the first kept voxel: origin + direction * (lo * spacing), source units. False, with s unchanged and a message in *error, when a
// range is empty or reaches outside the grid.
bool CropScan(scan *s, const int lo[3], const int hi[3], std::string *error);

// Counts of each byte value among n values.
struct byte_histogram {
    uint64_t count[256] = {};
};
byte_histogram HistogramOf(const unsigned char *values, size_t n);

// Nearest-rank percentiles: the smallest value with at least ceil(p% of n) values at or
// below it, n >= 1.
struct byte_percentiles {
    int p1, p50, p99;
};
byte_percentiles PercentilesOf(const byte_histogram &h);
byte_percentiles PercentilesOf(const unsigned char *values, size_t n);

// The same percentiles of the scan's values in its own units, NaN left out; false when every
// value is NaN (or there are none).
struct value_percentiles {
    double p1, p50, p99;
};
bool ScanPercentiles(const scan &s, value_percentiles *p);

// Otsu's threshold: the byte t that best splits the values into t and below, above t (the
// sides of a surface at isovalue t), by the largest variance between the two classes. Where
// several t split alike (two levels with nothing between), the middle of the first such run.
// -1 when fewer than two distinct values occur.
int OtsuThreshold(const byte_histogram &h);

// Counts of the scan's values in bins equal parts of lo..hi, NaN left out; values at or
// beyond the ends go into the end bins.
std::vector<uint64_t> ValueHistogram(const scan &s, double lo, double hi, int bins);

// Whether the values look like a CT's Hounsfield units: air near -1000 (a minimum from
// -3100 to -900) and bone (a maximum of at least 300).
bool LooksLikeHounsfield(double lo, double hi);
