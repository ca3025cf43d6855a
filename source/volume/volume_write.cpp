// The volume writer: a header that the reader loads and the voxels, whole or a few slices at
// a time, through the output file that appears whole or not at all.
#include <climits>
#include <cstdio>
#include <cstring>

#include "volume/scan_space.h"
#include "volume/value_scale.h"
#include "volume/volume.h"
#include "volume/volume_internal.h"

bool BeginVolumeFile(volume_writer *w, const char *filename, const char *note, int width, int height, int depth,
                       float spacing_x, float spacing_y, float spacing_z, std::string *error, const scan_space *space,
                       const value_scale *values, const char *labels)
{
    *w = volume_writer();
    if (width < 0 || height < 0 || depth < 0)
        return Fail(error, "write_volume(): '%s': the dimensions cannot be indexed", filename);
    // The label table's name stays one header line, within one read of the reader's.
    if (labels && (strpbrk(labels, "\r\n") || strlen(labels) > 246))
        return Fail(error, "write_volume(): '%s': the label table's name does not fit one header line", filename);
    if (!OpenOutput(w->out, filename, error)) {
        *error = "write_volume(): " + *error;
        return false;
    }
    // Four free lines, the two entries, then four lines that must not be blank: blank lines
    // after the spacing entry are skipped as whitespace rather than counted.
    std::string line = note;
    for (char &ch : line)
        if (ch == '\n' || ch == '\r')
            ch = ' ';
    // The reader skips a header line in reads of 254 characters; a longer line would use up
    // two of the four and shift the entries, so "source: " and the note stay within 253.
    if (line.size() > 245)
        line.resize(245);
    long long count = (long long)width * height * depth;  // each below 2^31: fits 63 bits
    // Lines 3 and 4 describe the layout, or carry the scan's place in the scanner's frame.
    const std::string free_lines = space ? FormatScanSpaceLines(*space)
                                         : "unsigned 8-bit voxels, x fastest, then y, then z\n"
                                           "voxel sizes in the units of the source\n";
    // The first free line after the spacing entry holds the map back to the scan's values.
    const std::string values_line = values ? FormatValuesLine(*values) : "type uchar\n";
    // The second names the label table beside the volume.
    const std::string labels_line = labels ? std::string("labels ") + labels : "encoding raw";
    char header[1792];  // the note's 245 characters, four lines of at most 253, the numbers' at most 100
    int n = snprintf(header, sizeof header,
                     "isoview volume\nsource: %s\n%sdimensions %d %d %d\nspacing %.9g %.9g %.9g\n"
                     "%s%s\nbytes %lld\nend of header\n",
                     line.c_str(), free_lines.c_str(), width, height, depth, spacing_x, spacing_y, spacing_z,
                     values_line.c_str(), labels_line.c_str(), count);
    WriteOutput(w->out, header, (size_t)n);
    return true;
}

void WriteVolumeVoxels(volume_writer *w, const unsigned char *voxels, size_t count)
{
    if (count > 0)  // an empty grid may come with no buffer
        WriteOutput(w->out, voxels, count);
}

bool FinishVolumeFile(volume_writer *w, std::string *error)
{
    if (CloseOutput(w->out, error))
        return true;
    *error = "write_volume(): " + *error;
    return false;
}

bool WriteVolume(const char *filename, const char *note, const unsigned char *voxels, int width, int height,
                  int depth, float spacing_x, float spacing_y, float spacing_z, std::string *error,
                  const scan_space *space, const value_scale *values, const char *labels)
{
    // Two steps, as in the reader: three ints can overflow a 64-bit product.
    long long area = (long long)width * height;
    if (width < 0 || height < 0 || depth < 0 || area > INT_MAX || area * depth > INT_MAX)
        return Fail(error, "write_volume(): '%s': the dimensions cannot be indexed", filename);
    volume_writer w;
    if (!BeginVolumeFile(&w, filename, note, width, height, depth, spacing_x, spacing_y, spacing_z, error, space, values,
                         labels))
        return false;
    WriteVolumeVoxels(&w, voxels, (size_t)(area * depth));
    return FinishVolumeFile(&w, error);
}
