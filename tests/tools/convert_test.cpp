// Tests of the scan converter: fixtures written in each format with ITK's own writers, read
// back through read_scan and isoconvert, and the output loaded as the viewer loads it.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <png.h>
#include <zlib.h>

#include "surface/arrays.h"
#include "convert.h"
#include "histogram_png.h"
#include "scan_header.h"
#include "gtest/gtest.h"
#include "itkGDCMImageIO.h"
#include "itkMetaDataObject.h"
#include "itkMetaImageIO.h"
#include "itkNiftiImageIO.h"
#include "itkNrrdImageIO.h"
#include "nifti1.h"
#include "reference/reference_fill.h"
#include "test_support.h"
#include "volume/label_table.h"
#include "volume/value_scale.h"
#include "volume/volume.h"

// tools/isoconvert.cpp's main, renamed for the tests.
int isoconvert_main(int argc, char **argv);

namespace {

// The size test has to come first: with a tail longer than s the unsigned subtraction would wrap
// round and compare would throw out_of_range.
bool ends_with(const std::string &s, const std::string &tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// stat follows symbolic links and its failure for whatever reason counts as absent, so a link
// whose target is gone does not exist here.
bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Gives io the image's geometry and a region that covers it, as ITK's image writer would.
void set_image_info(itk::ImageIOBase *io, const std::vector<size_t> &dims, const std::vector<double> &spacing,
                    unsigned components)
{
    // The number of dimensions goes first because ITK sizes its per-axis arrays by it; the
    // SetDimensions and SetSpacing calls in the loop then fill slots that are there.
    io->SetNumberOfDimensions((unsigned)dims.size());
    itk::ImageIORegion region((unsigned)dims.size());
    for (unsigned d = 0; d < dims.size(); d++) {
        io->SetDimensions(d, dims[d]);
        // A spacing list shorter than dims is allowed: the axes left over get 1.0.
        io->SetSpacing(d, d < spacing.size() ? spacing[d] : 1.0);
        region.SetIndex(d, 0);
        region.SetSize(d, dims[d]);
    }
    // The region starts at index 0 on all axes and spans the full sizes, so that one Write call
    // covers the whole buffer.
    io->SetIORegion(region);
    io->SetNumberOfComponents(components);
    io->SetPixelType(components == 1 ? itk::IOPixelEnum::SCALAR : itk::IOPixelEnum::VECTOR);
}

// Writes values (components interleaved, then x fastest) to a new file in the test
// directory with ITK's writer for the extension's format: .nii, .nii.gz, .nrrd, .nhdr (with
// a .raw beside it), .mha, .mhd (with a .raw). A NIfTI may carry a scale and offset, which
// the file's readers apply: value = stored * slope + intercept.
template <class T>
std::string write_scan(const std::string &name, const std::vector<size_t> &dims, const std::vector<double> &spacing,
                       const std::vector<T> &values, unsigned components = 1, double slope = 1,
                       double intercept = 0)
{
    // The extension alone picks the writer, and whatever is neither NIfTI nor NRRD falls through
    // to MetaImage. slope and intercept reach the file in the NIfTI branch alone; for the other
    // formats they are ignored.
    std::string path = temp_path(name);
    itk::ImageIOBase::Pointer io;
    if (ends_with(name, ".nii") || ends_with(name, ".nii.gz")) {
        itk::NiftiImageIO::Pointer nifti = itk::NiftiImageIO::New();
        nifti->SetRescaleSlope(slope);
        nifti->SetRescaleIntercept(intercept);
        io = nifti;
    } else if (ends_with(name, ".nrrd") || ends_with(name, ".nhdr")) {
        io = itk::NrrdImageIO::New();
    } else {
        io = itk::MetaImageIO::New();
    }
    set_image_info(io, dims, spacing, components);
    // The component type is derived from T, so the type declared in the header cannot drift from
    // the buffer that Write receives as an untyped pointer.
    io->SetComponentType(itk::ImageIOBase::MapPixelType<T>::CType);
    io->SetFileName(path);
    // The header information has to be complete, file name included, before this call; the voxel
    // data follows in a second step.
    io->WriteImageInformation();
    io->Write(values.data());
    return path;
}

// base + 100 k + i + nx j for voxel (i, j, k) of an nx x ny x nz grid, x fastest.
std::vector<int> dicom_ramp(int nx, int ny, int nz, int base)
{
    // Slices lie 100 apart, so a wrongly ordered stack shows in the values: a 2 x 2 x 3 ramp from
    // -1000 holds -1000..-997, then -900..-897, then -800..-797. With more than 100 voxels in a
    // slice the ranges of neighbours would overlap.
    std::vector<int> values;
    for (int k = 0; k < nz; k++)
        for (int v = 0; v < nx * ny; v++)
            values.push_back(base + 100 * k + v);
    return values;
}

// Writes a DICOM series of nz slices of nx x ny 16-bit voxels holding values (x fastest) into
// a new directory, slice k at z = k * dz. With an intercept the slices store unsigned values
// and the intercept to add (as a CT scanner stores Hounsfield units), else signed ones. The
// file names run against the slices' order, so only their positions order them.
std::string write_dicom_series(const std::string &name, int nx, int ny, int nz, double sx, double sy, double dz,
                               const std::vector<int> &values, int intercept = 0)
{
    std::string dir = temp_path(name);
    mkdir(dir.c_str(), 0755);
    for (int k = 0; k < nz; k++) {
        // A new writer for each slice starts with an empty dictionary, so no tag set for one slice
        // carries over to the next.
        itk::GDCMImageIO::Pointer io = itk::GDCMImageIO::New();
        itk::MetaDataDictionary &dict = io->GetMetaDataDictionary();
        itk::EncapsulateMetaData<std::string>(dict, "0008|0060", "CT");
        itk::EncapsulateMetaData<std::string>(dict, "0028|0004", "MONOCHROME2");
        // The study UID here and the series UID below are the same for all slices of a call, which
        // makes them one series, while the instance UID ends in k + 1 and tells the slices apart.
        itk::EncapsulateMetaData<std::string>(dict, "0020|000d", "1.2.826.0.1.3680043.2.1125.1");
        itk::EncapsulateMetaData<std::string>(dict, "0020|000e", "1.2.826.0.1.3680043.2.1125.1." + name.substr(0, 1) + "1");
        itk::EncapsulateMetaData<std::string>(dict, "0008|0018",
                                              "1.2.826.0.1.3680043.2.1125.1.2." + std::to_string(k + 1));
        // The instance number counts down as the position goes up, like the file name: of three
        // slices, the one at z = 0 gets number 3 and is called slice3.dcm. A reader that sorted by
        // number or by name would stack the series upside down.
        itk::EncapsulateMetaData<std::string>(dict, "0020|0013", std::to_string(nz - k));
        // An intercept of 0 means that no rescale tags are set by hand. Otherwise intercept and
        // slope go in as a pair with slope 1, so a value of 40 with intercept -1024 is stored as
        // 1064.
        if (intercept != 0) {  // the writer stores value - intercept
            itk::EncapsulateMetaData<std::string>(dict, "0028|1052", std::to_string(intercept));
            itk::EncapsulateMetaData<std::string>(dict, "0028|1053", "1");
        }
        io->KeepOriginalUIDOn();  // the slices must share the series UID above
        set_image_info(io, {(size_t)nx, (size_t)ny, 1}, {sx, sy, dz}, 1);
        // The position along z is what orders the series. It is set after set_image_info, which
        // gives the single slice its in-plane geometry and dz as its thickness.
        io->SetOrigin(2, k * dz);
        io->SetFileName(dir + "/slice" + std::to_string(nz - k) + ".dcm");
        io->SetComponentType(intercept != 0 ? itk::IOComponentEnum::USHORT : itk::IOComponentEnum::SHORT);
        io->WriteImageInformation();
        // Slice k is the k-th run of nx * ny values: in an 8 x 8 x 3 series slice 1 takes the
        // values 64 to 127. values must therefore hold at least nx * ny * nz entries.
        std::vector<short> slice(values.begin() + k * nx * ny, values.begin() + (k + 1) * nx * ny);
        // Both buffers are made, but the one written is the one whose type was declared above. The
        // conversion to unsigned wraps negative numbers modulo 65536, so this buffer has a meaning
        // only together with an intercept.
        std::vector<unsigned short> unsigned_slice(slice.begin(), slice.end());
        if (intercept != 0)
            io->Write(unsigned_slice.data());
        else
            io->Write(slice.data());
    }
    return dir;
}

// Runs isoconvert in this process with its standard output captured.
struct run_result {
    // status is what main returned and lines is its standard output alone. Messages on standard
    // error are not in here, so tests that check their wording start the real program through
    // run_command.
    int status;
    std::vector<std::string> lines;
};
// args is a copy because the program name is put in front and main receives writable pointers into
// the strings. The insertion must come before the pointers are taken, since it moves the strings.
run_result run_isoconvert(std::vector<std::string> args)
{
    args.insert(args.begin(), "isoconvert");
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(&a[0]);
    // status travels out through the reference capture, because capture_stdout returns nothing but
    // the text.
    int status = 0;
    std::string out = capture_stdout([&] { status = isoconvert_main((int)argv.size(), argv.data()); });
    return {status, split_lines(out)};
}

// Runs a shell command; returns its exit status and its stdout and stderr together.
int run_command(const std::string &command, std::string *output)
{
    // The redirection is appended to the end of the text, so in a list of commands it would apply
    // to the last one alone. Callers that need several commands wrap them in one bash -c.
    FILE *p = popen((command + " 2>&1").c_str(), "r");
    if (!p)
        return -1;
    char buffer[4096];
    size_t n;
    // The text of an earlier run is dropped, so callers can reuse one string for several commands.
    // It is dropped after popen has succeeded, so a command that could not be started leaves the
    // old text in place.
    output->clear();
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0)
        output->append(buffer, n);
    int status = pclose(p);
    // -1 stands for a command that did not exit by itself; it equals none of the statuses the
    // tests expect, which are 0, 1, 2 and 255.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The whole line has to match, so a line with something added at its end counts as missing.
bool has_line(const std::vector<std::string> &lines, const std::string &line)
{
    for (const std::string &l : lines)
        if (l == line)
            return true;
    return false;
}

const float nan_value = std::numeric_limits<float>::quiet_NaN();
const float inf_value = std::numeric_limits<float>::infinity();

} // namespace

// Each case writes one fixture, converts it with the given options and checks the volume
// file as the viewer's reader loads it, and the summary lines.
TEST(Isoconvert, ConvertsEachFormatAndMapping)
{
    // Uneven steps make the rounding visible. Mapped from -100..1000, the value 200 gives 300 *
    // 255 / 1100 = 69.5 and is written as 70; with the range 0..500 the value 100 gives 100 * 255
    // / 500 = 51 exactly.
    const std::vector<short> shorts = {-100, 0, 100, 200, 300, 400, 500, 1000};
    struct Case {
        const char *why;
        std::string input;
        std::vector<std::string> options;
        int nx, ny, nz;
        float sx, sy, sz;
        std::vector<unsigned char> expected;
        std::vector<std::string> lines;  // printed lines to find, besides the fixed ones
        double map_lo, map_hi;           // the map the header records; equal: none
    };
    // The fixtures are written while this array is being built, so all files exist before the
    // first row runs. In the unsigned 16-bit row one output step is 65535 / 255 = 257 source
    // values: 128 / 257 = 0.498 rounds to 0, 257 gives 1, 32767 gives 127.498 and so 127, and
    // 32768 gives 127.502 and so 128.
    const Case cases[] = {
        {"unsigned 8-bit NIfTI: copied unchanged, spacing carried over",
         write_scan<unsigned char>("u8.nii", {2, 2, 2}, {0.5, 0.75, 2}, {0, 1, 2, 3, 127, 128, 254, 255}),
         {}, 2, 2, 2, 0.5f, 0.75f, 2.0f, {0, 1, 2, 3, 127, 128, 254, 255},
         {"NIfTI, unsigned 8-bit integer, 2 x 2 x 2 voxels, spacing 0.5 0.75 2",
          "unsigned 8-bit data: copied unchanged",
          "output percentiles (0..255): 1st 0, 50th 3, 99th 255"}, 0, 255},
        {"unsigned 8-bit with --range: mapped like any other type",
         write_scan<unsigned char>("u8r.mha", {2, 2, 2}, {1, 1, 1}, {0, 50, 100, 150, 200, 250, 255, 10}),
         {"--range", "50", "150"}, 2, 2, 2, 1, 1, 1, {0, 0, 128, 255, 255, 255, 255, 0},
         {"range 50 .. 150 (--range) mapped to 0 .. 255, values outside clamped"}, 50, 150},
        {"signed 16-bit MetaImage: data minimum and maximum to 0..255, rounded",
         write_scan<short>("s16.mha", {2, 2, 2}, {1, 2, 3}, shorts), {}, 2, 2, 2, 1, 2, 3,
         {0, 23, 46, 70, 93, 116, 139, 255},
         {"MetaImage, signed 16-bit integer, 2 x 2 x 2 voxels, spacing 1 2 3",
          "range -100 .. 1000 (data minimum and maximum) mapped to 0 .. 255, values outside clamped"}, -100, 1000},
        {"--range clamps values outside it",
         write_scan<short>("s16r.nrrd", {2, 2, 2}, {1, 1, 1}, shorts), {"--range", "0", "500"}, 2, 2, 2, 1, 1, 1,
         {0, 0, 51, 102, 153, 204, 255, 255},
         {"range 0 .. 500 (--range) mapped to 0 .. 255, values outside clamped"}, 0, 500},
        {"--window CENTER WIDTH is the range CENTER-WIDTH/2..CENTER+WIDTH/2",
         write_scan<short>("s16w.nii", {2, 2, 2}, {1, 1, 1}, shorts), {"--window", "250", "500"}, 2, 2, 2, 1, 1,
         1, {0, 0, 51, 102, 153, 204, 255, 255},
         {"range 0 .. 500 (--window 250 500) mapped to 0 .. 255, values outside clamped"}, 0, 500},
        {"unsigned 16-bit, full range",
         write_scan<unsigned short>("u16.nrrd", {2, 2, 2}, {1, 1, 1}, {0, 1, 128, 257, 32767, 32768, 65534, 65535}),
         {}, 2, 2, 2, 1, 1, 1, {0, 0, 0, 1, 127, 128, 255, 255},
         {"NRRD, unsigned 16-bit integer, 2 x 2 x 2 voxels, spacing 1 1 1"}, 0, 65535},
        {"float: NaN to 0, infinities left out of the range and clamped",
         write_scan<float>("f32.nrrd", {2, 2, 2}, {1, 1, 1},
                           {0, 0.25f, 0.5f, 1, nan_value, -inf_value, inf_value, 0.75f}),
         {}, 2, 2, 2, 1, 1, 1, {0, 64, 128, 255, 0, 0, 255, 191},
         {"NRRD, 32-bit float, 2 x 2 x 2 voxels, spacing 1 1 1",
          "range 0 .. 1 (data minimum and maximum) mapped to 0 .. 255, values outside clamped",
          "1 NaN voxels written as 0"}, 0, 1},
        {"64-bit float MetaImage",
         write_scan<double>("f64.mhd", {2, 2, 2}, {1, 1, 1}, {-1, -0.5, 0, 0.5, 1, 1, 1, 1}), {}, 2, 2, 2, 1, 1,
         1, {0, 64, 128, 191, 255, 255, 255, 255}, {"MetaImage, 64-bit float, 2 x 2 x 2 voxels, spacing 1 1 1"}, -1, 1},
        {"gzipped NIfTI with a scale and offset: applied before mapping",
         write_scan<short>("scaled.nii.gz", {2, 2, 2}, {1, 1, 1}, {0, 2, 4, 6, 8, 10, 12, 14}, 1, 0.5, 10), {}, 2,
         2, 2, 1, 1, 1, {0, 36, 73, 109, 146, 182, 219, 255},
         {"NIfTI, signed 16-bit integer, 2 x 2 x 2 voxels, spacing 1 1 1",
          "rescaled by the file's slope and intercept: value = stored * 0.5 + 10, read as 32-bit float",
          "range 10 .. 17 (data minimum and maximum) mapped to 0 .. 255, values outside clamped"}, 10, 17},
        {"detached NRRD header with its data in a .raw file",
         write_scan<short>("detached.nhdr", {2, 2, 2}, {0.25, 0.5, 4}, shorts), {}, 2, 2, 2, 0.25f, 0.5f, 4,
         {0, 23, 46, 70, 93, 116, 139, 255}, {"NRRD, signed 16-bit integer, 2 x 2 x 2 voxels, spacing 0.25 0.5 4"}, -100, 1000},
        {"4-D NIfTI: the first volume",
         write_scan<short>("four.nii.gz", {2, 2, 2, 3}, {1, 1, 1, 5},
                           {0, 10, 20, 30, 40, 50, 60, 70, 500, 500, 500, 500, 500, 500, 500, 500, -9, -9, -9, -9,
                            -9, -9, -9, -9}),
         {}, 2, 2, 2, 1, 1, 1, {0, 36, 73, 109, 146, 182, 219, 255},
         {"4-D input: converting the first of 3 volumes",
          "range 0 .. 70 (data minimum and maximum) mapped to 0 .. 255, values outside clamped"}, 0, 70},
        {"3 components per voxel: the first",
         write_scan<short>("rgb.nrrd", {2, 1, 1}, {1, 1, 1}, {0, 999, -999, 7, 999, -999}, 3), {}, 2, 1, 1, 1, 1,
         1, {0, 255}, {"3 components per voxel: converting the first"}, 0, 7},
        {"constant data: an empty range, all 0",
         write_scan<short>("flat.nii", {2, 1, 1}, {1, 1, 1}, {42, 42}), {}, 2, 1, 1, 1, 1, 1, {0, 0},
         {"range 42 .. 42 (data minimum and maximum) mapped to 0 .. 255, values outside clamped",
          "WARNING: the range is empty: every voxel is written as 0"}, 42, 42},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        std::string output = c.input + ".vol";
        // The two file names come first and the options after them, which is also the order the
        // command-line tests mostly use.
        std::vector<std::string> args = {c.input, output};
        args.insert(args.end(), c.options.begin(), c.options.end());
        run_result r = run_isoconvert(args);
        // A failed ASSERT ends the test with the rows after it unrun; it is used here because the
        // checks below index the output lines.
        ASSERT_EQ(r.status, 0);
        ASSERT_GE(r.lines.size(), 4u);
        // Position matters for these two: the input is announced before anything else, and the
        // line about the written file comes last. The row's own lines may stand anywhere between
        // them.
        EXPECT_EQ(r.lines[0], "Reading " + c.input);
        EXPECT_EQ(r.lines.back(), "Wrote " + output);
        for (const std::string &line : c.lines)
            EXPECT_TRUE(has_line(r.lines, line)) << "missing line: " << line;

        std::string error;
        // The file is loaded into the volume library's globals, which the checks below read as nx
        // to sizez and through grid_bytes. An ASSERT inside the lambda leaves the lambda alone, so
        // after a failed load those checks still run, on whatever the globals hold.
        capture_stdout([&] { ASSERT_TRUE(TryReadVolume(output.c_str(), &error)) << error; });
        EXPECT_EQ(nx, c.nx);
        EXPECT_EQ(ny, c.ny);
        EXPECT_EQ(nz, c.nz);
        // Spacing is compared within a few units in the last place, while the voxel bytes below
        // must match exactly.
        EXPECT_FLOAT_EQ(sizex, c.sx);
        EXPECT_FLOAT_EQ(sizey, c.sy);
        EXPECT_FLOAT_EQ(sizez, c.sz);
        EXPECT_EQ(grid_bytes(), std::string(c.expected.begin(), c.expected.end()));

        std::ifstream in(output);
        std::string header;
        std::getline(in, header);
        // The second getline overwrites the first: the volume file's first line is passed over and
        // the source comment is expected on the second. rfind with position 0 then tests for a
        // prefix, so what follows the opening parenthesis is left open.
        std::getline(in, header);
        EXPECT_EQ(header.rfind("source: " + c.input + " (", 0), 0u) << header;
        value_scale values;
        // Constant data has map_hi equal to map_lo, no step can be derived from it, and the reader
        // must then report that no values entry is there.
        EXPECT_EQ(ReadVolumeValues(output.c_str(), &values, &error), c.map_hi > c.map_lo) << error;
        if (c.map_hi > c.map_lo) {
            EXPECT_EQ(values.offset, c.map_lo);
            // Equality of doubles is intended: the step has to survive being written as text and
            // read back. For the signed 16-bit row it is 1100 / 255.
            EXPECT_EQ(values.step, (c.map_hi - c.map_lo) / 255);
            EXPECT_EQ(values.units, "unknown");
        }
    }
}

// A segmentation NRRD: labels of unsigned 8 bits and its segments' fields, as a segment editor
// writes them (key:=value lines).
std::string write_segmentation(const std::string &name, const std::vector<unsigned char> &values)
{
    std::string path = temp_path(name);
    itk::NrrdImageIO::Pointer io = itk::NrrdImageIO::New();
    // The segment fields go into the dictionary before WriteImageInformation. Segment1 gets no
    // colour on purpose, so its label has to fall back to the palette, while Segment0's 1 0.5 0
    // becomes 255,128,0.
    itk::MetaDataDictionary &dict = io->GetMetaDataDictionary();
    itk::EncapsulateMetaData<std::string>(dict, "Segment0_Name", "liver");
    itk::EncapsulateMetaData<std::string>(dict, "Segment0_Color", "1 0.5 0");
    itk::EncapsulateMetaData<std::string>(dict, "Segment0_LabelValue", "2");
    itk::EncapsulateMetaData<std::string>(dict, "Segment1_Name", "portal vein");
    itk::EncapsulateMetaData<std::string>(dict, "Segment1_LabelValue", "7");
    // The labels form a single row along x, so a voxel's index is its position in values.
    set_image_info(io, {values.size(), 1, 1}, {1, 1, 1}, 1);
    io->SetComponentType(itk::IOComponentEnum::UCHAR);
    io->SetFileName(path);
    io->WriteImageInformation();
    io->Write(values.data());
    return path;
}

// "STORED>VALUE NAME R,G,B" of each label the volume's table records, as every tool sees it.
std::string recorded_labels(const std::string &path)
{
    // A table that cannot be read adds a failure but does not stop the caller; the string returned
    // is then empty unless entries were read before the error.
    label_table table;
    std::string error, out;
    EXPECT_TRUE(ReadVolumeLabels(path.c_str(), &table, &error)) << error;
    for (const label_entry &t : table.entries) {
        // The entry is looked up again by its stored number instead of being printed directly, so
        // the lookup is tested along with the table's content.
        const label_entry e = LabelFor(table, t.stored);
        out += (out.empty() ? "" : "; ") + std::to_string(e.stored) + ">" + std::to_string(e.value) + " " + e.name +
               " " + std::to_string(e.rgb[0]) + "," + std::to_string(e.rgb[1]) + "," + std::to_string(e.rgb[2]);
    }
    return out;
}

// --labels: the scan's whole values kept as labels, numbered into 1..255 where they must be,
// named from the table found or given, recorded beside the volume.
TEST(Isoconvert, KeepsLabels)
{
    const std::string named = write_scan<unsigned char>("atlas.nii.gz", {4, 1, 1}, {1, 1, 1}, {0, 5, 1, 5});
    // The table found beside atlas.nii.gz is atlas.nii.txt: just the .gz gives way to .txt. Its
    // lines end in CR LF and carry a third column, and neither may turn up in the names the test
    // expects.
    std::ofstream(temp_path("atlas.nii.txt")) << "1 Precentral_L 2001\r\n5 Frontal_Sup_L 2101\r\n";
    // This table opens with a comment line and names label 5 alone, with a colour of its own.
    // Label 1 has to come out as "label 1" in its palette colour.
    std::ofstream(temp_path("other.txt")) << "# colours\n5 five 1 2 3\n";
    // 256 voxels hold the labels 1 to 256, one each, which is one label more than a volume file
    // can number. The voxel at index v holds v + 1.
    std::vector<unsigned short> many(256);
    for (size_t v = 0; v < many.size(); v++)
        many[v] = (unsigned short)(v + 1);
    const std::string wide = write_scan<unsigned short>("wide.nii", {8, 8, 4}, {1, 1, 1}, many);
    // The palette's colour of value v, its components joined by sep.
    auto palette = [](long long v, const char *sep) {
        unsigned char c[3];
        // The expected colours are asked of the library, so these rows check that the palette is
        // used and leave open which colours it contains.
        PaletteColour(v, c);
        return std::to_string(c[0]) + sep + std::to_string(c[1]) + sep + std::to_string(c[2]);
    };
    struct Case {
        const char *why;
        std::string input;
        std::vector<std::string> options;
        int status;
        std::vector<unsigned char> voxels;  // x fastest
        std::string labels;                 // recorded_labels of the volume
        std::vector<std::string> lines;     // printed lines to find; on a failure, stderr's
    };
    // Renumbering follows the sorted values and not their order in the scan: {70000, 0, -5, 300}
    // sorts to -5, 300, 70000, numbered 1, 2, 3, so the voxels become 3, 0, 1, 2. Labels that all
    // fit in 1..255 keep their numbers even with gaps, as 1 and 5 do.
    const Case cases[] = {
        {"labels in 1..255 kept as they are, named from the table beside the scan", named, {}, 0, {0, 5, 1, 5},
         "1>1 Precentral_L " + palette(1, ",") + "; 5>5 Frontal_Sup_L " + palette(5, ","),
         {"labels: 2 distinct non-zero values, 1 .. 5, kept as they are",
          "label table: " + temp_path("atlas.nii.txt") + ": 2 of the 2 labels named, 0 coloured",
          "label 5: Frontal_Sup_L, colour " + palette(5, " ") + " (palette)"}},
        {"a table given instead of the one beside the scan", named, {"--label-table", temp_path("other.txt")}, 0,
         {0, 5, 1, 5}, "1>1 label 1 " + palette(1, ",") + "; 5>5 five 1,2,3",
         {"label 1: label 1, colour " + palette(1, " ") + " (palette)"}},
        {"labels past 255 and below 0 stored as 1..N in ascending order; named by their values",
         write_scan<int>("signed.nrrd", {2, 2, 1}, {1, 1, 1}, {70000, 0, -5, 300}), {}, 0, {3, 0, 1, 2},
         "1>-5 label -5 " + palette(-5, ",") + "; 2>300 label 300 " + palette(300, ",") + "; 3>70000 label 70000 " +
             palette(70000, ","),
         {"labels: 3 distinct non-zero values, -5 .. 70000, stored as 1 .. N in ascending order",
          "label 70000 (stored 3): label 70000, colour " + palette(70000, " ") + " (palette)"}},
        {"whole floats are labels", write_scan<float>("whole.nii", {3, 1, 1}, {1, 1, 1}, {2, 0, 1000}), {}, 0,
         {1, 0, 2}, "1>2 label 2 " + palette(2, ",") + "; 2>1000 label 1000 " + palette(1000, ","), {}},
        {"a scale that leaves whole values", write_scan<short>("scaled.nii", {2, 1, 1}, {1, 1, 1}, {2, 6}, 1, 0.5, 0),
         {}, 0, {1, 3}, "1>1 label 1 " + palette(1, ",") + "; 3>3 label 3 " + palette(3, ","), {}},
        {"a fraction is refused, its voxel named",
         write_scan<float>("fraction.nrrd", {2, 2, 1}, {1, 1, 1}, {1, 2, 3, 3.5f}), {}, 1, {}, "",
         {"isoconvert: " + temp_path("fraction.nrrd") +
          ": --labels takes whole-valued data: voxel (1, 1, 0) holds 3.5, not a whole number"}},
        {"NaN is no label", write_scan<float>("nan.nrrd", {2, 1, 1}, {1, 1, 1}, {1, nan_value}), {}, 1, {}, "",
         {"isoconvert: " + temp_path("nan.nrrd") + ": --labels takes whole-valued data: voxel (1, 0, 0) holds nan, "
          "not a whole number"}},
        {"more than 255 labels refused with their count", wide, {}, 1, {}, "",
         {"isoconvert: " + wide + ": 256 distinct non-zero labels, more than the 255 a volume file holds; keep "
          "some with --only V,V,..."}},
        {"--only picks some, the rest 0; a value no voxel holds is a warning", wide, {"--only", "256,2,900"}, 0,
         [] {
             // Label 2 sits at index 1 and becomes 1; label 256 sits at index 255 and becomes 2.
             // The order in --only, 256 before 2, has no influence on the numbering.
             std::vector<unsigned char> v(256, 0);
             v[1] = 1, v[255] = 2;
             return v;
         }(),
         "1>2 label 2 " + palette(2, ",") + "; 2>256 label 256 " + palette(256, ","),
         {"WARNING: --only 900: no voxel holds the label 900",
          "labels: 2 distinct non-zero values (of those --only lists), 2 .. 256, stored as 1 .. N in ascending order"}},
        {"a crop keeps the voxels as they are", wide, {"--crop", "1:3,0:1,0:1", "--only", "2,3"}, 0, {2, 3},
         "2>2 label 2 " + palette(2, ",") + "; 3>3 label 3 " + palette(3, ","), {}},
        {"a segmentation's own names, colours and values",
         write_segmentation("seg.nrrd", {0, 2, 7, 2}), {}, 0, {0, 2, 7, 2},
         "2>2 liver 255,128,0; 7>7 portal vein " + palette(7, ","),
         {"label table: " + temp_path("seg.nrrd") + ": 2 of the 2 labels named, 1 coloured"}},
        {"a table that cannot be read", named, {"--label-table", temp_path("atlas.nii.gz")}, 1, {}, "",
         {"isoconvert: " + temp_path("atlas.nii.gz") + ": line 1: a NUL byte: not a text table"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        const std::string output = temp_path("labels.vol"), table = output + ".labels";
        // The rows share one output name, so what the previous row wrote has to go first;
        // otherwise a refusal would seem to have left a volume or a table behind.
        unlink(output.c_str());
        unlink(table.c_str());
        // The program runs through the shell because the refusals are printed on standard error.
        // The arguments are put in single quotes, so a path or label list reaches it as one word.
        std::string command = std::string(ISOCONVERT_BINARY) + " '" + c.input + "' '" + output + "' --labels";
        for (const std::string &o : c.options)
            command += " '" + o + "'";
        std::string text;
        EXPECT_EQ(run_command(command, &text), c.status) << text;
        const std::vector<std::string> lines = split_lines(text);
        for (const std::string &line : c.lines)
            EXPECT_TRUE(has_line(lines, line)) << "missing line: " << line << "\n" << text;
        // The volume and its label table exist together or not at all: a refusal may leave
        // neither.
        EXPECT_EQ(exists(output), c.status == 0);
        EXPECT_EQ(exists(table), c.status == 0);
        if (c.status != 0)
            continue;
        EXPECT_EQ(lines.back(), "Wrote " + output + ", with its label table labels.vol.labels");
        // The viewer's reader loads it as any volume file.
        reset_grid();
        // read_volume is the reader that prints what it finds, so its text is captured and
        // searched: a labelled volume must load without a single warning.
        const std::string read = capture_stdout([&] { read_volume(output.c_str()); });
        EXPECT_EQ(read.find("WARNING"), std::string::npos) << read;
        // The grid holds the stored numbers; the original label values are found through the
        // table, which the next check covers.
        EXPECT_EQ(grid_bytes(), std::string(c.voxels.begin(), c.voxels.end()));
        EXPECT_EQ(recorded_labels(output), c.labels);
    }
}

TEST(Isoconvert, StacksADicomSeriesByPosition)
{
    // The slices are at 2.5 apart with their numbers and file names in reverse, so the expected
    // bytes below come out in this order only if the positions decide.
    std::string dir = write_dicom_series("series", 2, 2, 3, 0.7, 0.8, 2.5, dicom_ramp(2, 2, 3, -1000));
    run_result r = run_isoconvert({dir, dir + ".vol"});
    ASSERT_EQ(r.status, 0);
    EXPECT_TRUE(has_line(r.lines, "DICOM series of 3 slices"));
    EXPECT_TRUE(has_line(r.lines, "range -1000 .. -797 (data minimum and maximum) mapped to 0 .. 255, values outside "
                                  "clamped"));
    std::string error;
    capture_stdout([&] { ASSERT_TRUE(TryReadVolume((dir + ".vol").c_str(), &error)) << error; });
    EXPECT_EQ(nx, 2);
    EXPECT_EQ(ny, 2);
    EXPECT_EQ(nz, 3);
    EXPECT_FLOAT_EQ(sizex, 0.7f);
    EXPECT_FLOAT_EQ(sizey, 0.8f);
    EXPECT_FLOAT_EQ(sizez, 2.5f);  // from the slice positions
    // value -1000 + 100 k + v, mapped from -1000..-797
    std::vector<unsigned char> expected;
    // The values span 203, from -1000 to -797. The first voxel of slice 1 is 100 above the
    // minimum: 100 * 255 / 203 = 125.6, written as 126. Stacked by file name the grid would begin
    // with slice 2's bytes instead.
    for (int k = 0; k < 3; k++)
        for (int v = 0; v < 4; v++)
            expected.push_back((unsigned char)std::floor((100 * k + v) * 255.0 / 203 + 0.5));
    EXPECT_EQ(grid_bytes(), std::string(expected.begin(), expected.end()));
}

// Bad inputs: a message naming the file and the problem, status 1, no output file.
TEST(Isoconvert, RefusesBadInputsAndLeavesNoOutput)
{
    // 40 * 30 * 20 = 24000 voxels of two bytes make the 48000 bytes that the truncation messages
    // name, and the largest value, 23999, still fits a short.
    std::vector<short> ramp(40 * 30 * 20);
    for (size_t v = 0; v < ramp.size(); v++)
        ramp[v] = (short)v;
    // The fixture is written whole and then cut to keep bytes, header included. A NIfTI kept to
    // 20000 bytes loses 352 of them to its header, which leaves the 19648 bytes of data in the
    // expected message.
    auto truncated = [&](const std::string &name, long keep) {
        std::string path = write_scan<short>(name, {40, 30, 20}, {1, 1, 1}, ramp);
        EXPECT_EQ(truncate(path.c_str(), keep), 0);
        return path;
    };
    auto text_file = [](const std::string &name, const std::string &text) {
        std::string path = temp_path(name);
        std::ofstream(path) << text;
        return path;
    };
    // A header with the lines given: 2 x 2 x 2 unsigned bytes unless told otherwise.
    auto meta_image = [&](const std::string &name, const std::string &lines, const std::string &ndims = "3",
                          const std::string &dims = "2 2 2", const std::string &data = "LOCAL") {
        return text_file(name, "ObjectType = Image\nNDims = " + ndims + "\nDimSize = " + dims + "\n" + lines +
                                   "ElementType = MET_UCHAR\nElementDataFile = " + data + "\n" +
                                   (data == "LOCAL" ? "12345678" : ""));
    };
    auto nrrd = [&](const std::string &name, const std::string &lines, const std::string &sizes = "2 2 2",
                    const std::string &encoding = "raw", const std::string &data = "12345678") {
        return text_file(name, "NRRD0004\ntype: uchar\ndimension: 3\nsizes: " + sizes + "\nencoding: " +
                                   encoding + "\n" + lines + "\n" + data);
    };
    auto longest = [](size_t n) { return std::string(n, 'a'); };
    text_file("short.raw", "123");
    // A 2 x 2 x 2 NIfTI-1 of bytes with one field changed: frames ITK would abort or spin on,
    // sizes and offsets that place no voxel data.
    auto nifti = [&](const std::string &name, auto change, const std::string &data = "12345678") {
        // The zeroed header is filled in to a valid one first, and change runs last, so a case
        // differs from a readable file in just the fields it touches.
        nifti_1_header n;
        memset(&n, 0, sizeof n);
        n.sizeof_hdr = 348;
        // dim[0] is the number of dimensions and the sizes follow it; the unused ones are 1.
        const short dims[8] = {3, 2, 2, 2, 1, 1, 1, 1};
        memcpy(n.dim, dims, sizeof dims);
        n.datatype = DT_UINT8;
        n.bitpix = 8;
        for (float &p : n.pixdim)
            p = 1;
        // The data begins after the 348 bytes of the header and 4 bytes that mark no extensions,
        // which are the zero bytes added below. With 8 voxels the file is 360 bytes long, the end
        // named in the case of the offset that lies too far.
        n.vox_offset = 352;
        n.sform_code = 1;
        n.srow_x[0] = n.srow_y[1] = n.srow_z[2] = 1;
        memcpy(n.magic, "n+1", 4);
        // The change is made to the struct before it is turned into bytes, so the same lambda
        // serves the plain and the gzipped form.
        change(n);
        const std::string bytes = std::string((const char *)&n, sizeof n) + std::string(4, '\0') + data;
        if (!ends_with(name, ".gz"))
            return text_file(name, bytes);
        const std::string path = temp_path(name);
        // The compressed form goes through zlib, so a bad field has to be found by inflating the
        // header.
        gzFile z = gzopen(path.c_str(), "wb");
        gzwrite(z, bytes.data(), (unsigned)bytes.size());
        gzclose(z);
        return path;
    };
    // The header of a 32767 x 32767 x 1 grid of floats, and 960 bytes of its data.
    const std::string huge_nifti = nifti("huge.nii", [](nifti_1_header &n) {
        // 32767 * 32767 voxels of 4 bytes are the 4294705156 bytes in the message, while the file
        // has 348 + 4 + 960 = 1312. The check has to compare the two before anything is allocated
        // from the header.
        const short dims[8] = {3, 32767, 32767, 1, 1, 1, 1, 1};
        memcpy(n.dim, dims, sizeof dims);
        n.datatype = DT_FLOAT32;
        n.bitpix = 32;
    }, std::string(960, '\0'));
    std::string gzip_nrrd_cut = temp_path("cut-gzip.nrrd");
    {
        itk::NrrdImageIO::Pointer io = itk::NrrdImageIO::New();
        io->SetUseCompression(true);
        set_image_info(io, {40, 30, 20}, {1, 1, 1}, 1);
        io->SetComponentType(itk::IOComponentEnum::SHORT);
        io->SetFileName(gzip_nrrd_cut);
        io->WriteImageInformation();
        io->Write(ramp.data());
        // How long the compressed file gets is up to the compressor, so the cut is taken from its
        // measured size. Half of it leaves the header readable and ends the data early.
        struct stat gz;
        stat(gzip_nrrd_cut.c_str(), &gz);
        EXPECT_EQ(truncate(gzip_nrrd_cut.c_str(), gz.st_size / 2), 0);
    }
    // Opening a FIFO for reading waits until somebody opens it for writing, which nobody does
    // here. If the reader opened it before checking its type, this test would hang and not fail.
    const std::string fifo = temp_path("fifo.nii");
    EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string empty_dir = temp_path("empty-dir");
    mkdir(empty_dir.c_str(), 0755);
    std::string one_slice = write_dicom_series("oneslice", 2, 2, 1, 1, 1, 1, dicom_ramp(2, 2, 1, 0));
    std::string cut_series = write_dicom_series("cutseries", 8, 8, 3, 1, 1, 1, dicom_ramp(8, 8, 3, 0));
    struct stat st;
    // slice2.dcm is the middle one of the three, as the numbers run nz - k. Cutting 10 bytes off
    // its end reaches into its 128 bytes of pixels and leaves the header whole.
    stat((cut_series + "/slice2.dcm").c_str(), &st);
    EXPECT_EQ(truncate((cut_series + "/slice2.dcm").c_str(), st.st_size - 10), 0);

    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // Data files that are not regular files, and data files too short for their header.
    const std::string data_fifo = temp_path("data-fifo.raw");
    EXPECT_EQ(mkfifo(data_fifo.c_str(), 0600), 0);
    // Four bytes are half of what a 2 x 2 x 2 byte grid needs. The LIST cases name this file once
    // or twice to show that the lengths are added up before they are compared.
    text_file("four.raw", "1234");
    struct Case {
        const char *why;
        std::string input;
        // The fixed start of the message is checked separately, so a row gives just the part that
        // tells its problem from others.
        std::string problem;  // part of the message after "INPUT: "
    };
    // The sizes are picked to reach one check each. 1290 cubed is 2146689000 voxels, still below
    // the 2147483647 the viewer can index, so those cases fail for their 8586756000 bytes of
    // floats; 2048 x 2048 x 1024 is past the limit and fails without a data file. The 1115
    // characters of the long NRRD field are the 11 of "data file: ", 1100 letters and ".raw".
    const Case cases[] = {
        {"no such file", temp_path("missing.nii"), "No such file or directory"},
        {"text in a .nii file", text_file("text.nii", "not an image\n"),
         "not a NIfTI, NRRD, MetaImage or DICOM file that can be read"},
        {"a format that is not offered", text_file("picture.png", "\x89PNG\r\n\x1a\n"),
         "not a NIfTI, NRRD, MetaImage or DICOM file that can be read"},
        {"NIfTI cut inside its data", truncated("cut.nii", 20000),
         "the file is truncated: its voxel data has 19648 of the 48000 bytes its header gives"},
        {"gzipped NIfTI cut inside its data", truncated("cut.nii.gz", 20000), "the file is truncated"},
        {"NIfTI cut inside its header", truncated("cuthead.nii", 200), "not a NIfTI, NRRD, MetaImage or DICOM file"},
        {"MetaImage cut inside its data", truncated("cut.mha", 20000),
         "the file is truncated: its voxel data has 19705 of the 48000 bytes its header gives"},
        {"NRRD cut inside its data", truncated("cut.nrrd", 20000),
         "the file is truncated: its voxel data has 19704 of the 48000 bytes its header gives"},
        // Headers that ITK's readers crash on, spin on, or size gigabytes from: refused first.
        {"a NIfTI of 1,312 bytes claiming 32767 x 32767 float voxels", huge_nifti,
         "the file is truncated: its voxel data has 960 of the 4294705156 bytes its header gives"},
        {"a MetaImage of 0 channels", meta_image("channels0.mha", "ElementNumberOfChannels = 0\n"),
         "its MetaImage header gives ElementNumberOfChannels '0': a whole number of 1 or more is needed"},
        {"a MetaImage of -1 dimensions", meta_image("ndims.mha", "", "-1"),
         "its MetaImage header gives NDims '-1': a whole number from 1 to 32 is needed"},
        {"a MetaImage of 2^31 - 1 dimensions", meta_image("ndims-big.mha", "", "2147483647"),
         "its MetaImage header gives NDims '2147483647'"},
        {"a MetaImage whose DimSize holds a negative size", meta_image("negative.mha", "", "3", "2 -2 2"),
         "its MetaImage header gives DimSize '2 -2 2': 3 whole numbers of 1 or more are needed"},
        {"a MetaImage comment of 300 characters", meta_image("comment.mha", "Comment = " + longest(300) + "\n"),
         "the value of 'Comment' in its MetaImage header is 301 characters long, more than the 254 accepted"},
        {"a MetaImage key of 300 characters", meta_image("key.mha", longest(300) + " = 1\n"),
         "line 4 of its MetaImage header has a key of 301 characters, more than the 254 accepted"},
        {"a MetaImage data file pattern of %s", meta_image("pattern.mhd", "", "3", "2 2 2", "x%s.raw 1 2 1"),
         "the data file pattern 'x%s.raw 1 2 1' of its MetaImage header is not a name with one %d"},
        {"a MetaImage whose data file is short", meta_image("short.mhd", "", "3", "2 2 2", "short.raw"),
         "the data file " + temp_path("short.raw") + " is truncated: it has 3 of the 8 bytes its header gives"},
        {"a NRRD data file name of 1,100 characters", nrrd("longname.nhdr", "data file: " + longest(1100) + ".raw\n"),
         "line 6 of its NRRD header ('data file: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa...') is 1115 "
         "characters long, more than the 512 a field may have"},
        {"a NRRD data file in a LIST, 1,100 characters", nrrd("list.nhdr", "data file: LIST\n" + longest(1100) + "\n"),
         "the data file on line 7 of its NRRD header makes a path longer than the 512 characters accepted"},
        {"a NRRD data file pattern of %2000d", nrrd("pattern.nhdr", "data file: x%2000d.raw 1 2 1\n"),
         "the data file pattern 'x%2000d.raw 1 2 1' of its NRRD header is not a name with one %d"},
        {"NRRD space directions of 1,000 characters",
         nrrd("directions.nrrd", "space directions: (" + longest(1000) + ",0,0) (0,1,0) (0,0,1)\n"),
         "line 6 of its NRRD header ('space directions: (aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa...') is 1040 "
         "characters long, more than the 512 a field may have"},
        {"a gzip NRRD of 20 bytes claiming 10^9 voxels",
         nrrd("deflate.nrrd", "", "1000 1000 1000", "gzip", std::string(20, 'x')),
         "the file is truncated: its voxel data holds 20 compressed bytes, too few to inflate to the 1000000000 "
         "bytes its header gives"},
        {"a NRRD of text values, fewer characters than values", nrrd("text.nrrd", "", "2 2 2", "ascii", "1 2 3\n"),
         "the file is truncated: its voxel data holds 6 characters, fewer than the 8 values its header gives"},
        {"a NRRD detached from a short data file", nrrd("detached.nhdr", "data file: short.raw\n"),
         "the data file " + temp_path("short.raw") + " is truncated: it has 3 of the 8 bytes its header gives"},
        {"a FIFO, which would never end", fifo, "not a regular file or a directory"},
        {"a MetaImage cut inside its data file's name",
         text_file("cutname.mha", "ObjectType = Image\nNDims = 3\nDimSize = 2 2 2\nElementType = MET_UCHAR\n"
                                  "ElementDataFile = LOC"),
         "File cannot be read"},
        {"a gzip NRRD cut inside its data", gzip_nrrd_cut, "_nrrdEncodingGzip_read: expected 48000 bytes but received"},
        {"a 2-D image", write_scan<short>("flat2d.nii", {4, 4}, {1, 1}, std::vector<short>(16)),
         "a 2-D image: a volume needs three dimensions"},
        {"more voxels than an int indexes (the header alone is enough)",
         text_file("huge.mhd", "ObjectType = Image\nNDims = 3\nDimSize = 2048 2048 1024\n"
                               "ElementType = MET_UCHAR\nElementDataFile = huge.raw\n"),
         "2048 x 2048 x 1024 voxels are more than the 2147483647 the viewer can index"},
        {"a directory without DICOM files", empty_dir, "a directory that holds no DICOM series"},
        {"one DICOM slice, given as a file", one_slice + "/slice1.dcm",
         "a single DICOM slice: give the directory that holds its series"},
        {"a DICOM series of one slice", one_slice, "its DICOM series has a single slice"},
        // NIfTI frames and offsets, checked before ITK reads them.
        {"a NIfTI sform of NaN, which ITK aborts on", nifti("sform-nan.nii", [&](nifti_1_header &n) {
             n.srow_x[0] = nan;
         }),
         "its NIfTI sform holds nan, not a finite number"},
        {"a NIfTI sform of infinity", nifti("sform-inf.nii", [&](nifti_1_header &n) { n.srow_x[0] = inf; }),
         "its NIfTI sform holds inf, not a finite number"},
        {"a NIfTI sform offset of NaN", nifti("sform-offset-nan.nii", [&](nifti_1_header &n) { n.srow_x[3] = nan; }),
         "its NIfTI sform holds nan, not a finite number"},
        {"a NIfTI sform offset of 3e38, which spins ITK", nifti("sform-far.nii", [&](nifti_1_header &n) {
             // 3e38 is a finite float, so the test for NaN and infinity lets it pass; the separate
             // limit of 1e15 has to catch it.
             n.srow_x[3] = 3e38f;
         }),
         "its NIfTI sform holds 3e+38, past the 1e+15 that a scanner's frame may reach"},
        {"a gzipped NIfTI's sform of NaN", nifti("sform-nan.nii.gz", [&](nifti_1_header &n) { n.srow_y[1] = nan; }),
         "its NIfTI sform holds nan, not a finite number"},
        {"a NIfTI sform that flattens the grid", nifti("sform-flat.nii", [&](nifti_1_header &n) { n.srow_z[2] = 0; }),
         "its NIfTI sform cannot be inverted (its 3 x 3 part has determinant 0.000000): it places no grid"},
        {"a NIfTI qform quaternion of NaN", nifti("qform-nan.nii", [&](nifti_1_header &n) {
             // The sform is switched off and the qform on, because the quaternion matters only
             // when the header places the grid by it.
             n.sform_code = 0, n.qform_code = 1, n.quatern_c = nan;
         }),
         "its NIfTI qform's quaternion holds nan, not a finite number"},
        {"a NIfTI voxel size of NaN", nifti("pixdim-nan.nii", [&](nifti_1_header &n) { n.pixdim[2] = nan; }),
         "its NIfTI pixdim[2] is nan: a voxel size must be a finite number other than 0"},
        {"a NIfTI voxel size of 0", nifti("pixdim-0.nii", [&](nifti_1_header &n) { n.pixdim[3] = 0; }),
         "its NIfTI pixdim[3] is 0: a voxel size must be a finite number other than 0"},
        {"a NIfTI vox_offset inside its header", nifti("offset-0.nii", [&](nifti_1_header &n) { n.vox_offset = 0; }),
         "its NIfTI vox_offset is 0: the voxel data cannot begin before byte 352, where the header ends"},
        {"a NIfTI vox_offset of NaN", nifti("offset-nan.nii", [&](nifti_1_header &n) { n.vox_offset = nan; }),
         "its NIfTI vox_offset is nan, not a finite number"},
        {"a NIfTI vox_offset past its end", nifti("offset-far.nii", [&](nifti_1_header &n) { n.vox_offset = 1e9f; }),
         "its NIfTI vox_offset 1e+09 lies past the file's end, at 360 bytes"},
        // Detached data: only regular files are read, and several files' lengths are summed.
        {"a NRRD whose data file is a FIFO, which would never end", nrrd("fifo-data.nhdr", "data file: data-fifo.raw\n"),
         "the data file '" + data_fifo + "' it names is a FIFO, not a regular file: it is not read"},
        {"a MetaImage whose data file is a FIFO", meta_image("fifo-data.mhd", "", "3", "2 2 2", "data-fifo.raw"),
         "the data file '" + data_fifo + "' it names is a FIFO, not a regular file: it is not read"},
        {"a NRRD whose data file is /dev/zero", nrrd("zero.nhdr", "data file: /dev/zero\n"),
         "the data file '/dev/zero' it names is a character device, not a regular file: it is not read"},
        {"a MetaImage whose data file is /dev/urandom", meta_image("urandom.mhd", "", "3", "2 2 2", "/dev/urandom"),
         "the data file '/dev/urandom' it names is a character device, not a regular file: it is not read"},
        {"a MetaImage LIST of two short files for 1290^3 floats",
         text_file("list.mhd", "ObjectType = Image\nNDims = 3\nDimSize = 1290 1290 1290\nElementType = MET_FLOAT\n"
                               "ElementDataFile = LIST\nfour.raw\nfour.raw\n"),
         "its 2 data files (the first '" + temp_path("four.raw") + "') hold 8 of the 8586756000 bytes its header "
         "gives"},
        {"a MetaImage pattern of missing files for 1290^3 floats",
         text_file("none-pattern.mhd", "ObjectType = Image\nNDims = 3\nDimSize = 1290 1290 1290\nElementType = MET_FLOAT\n"
                                  "ElementDataFile = none%03d.raw 1 1290 1\n"),
         "its 1290 data files (the first '" + temp_path("none001.raw") + "', 1290 of them missing) hold 0 of the "
         "8586756000 bytes its header gives"},
        {"a MetaImage pattern whose step is 0", meta_image("step0.mhd", "", "3", "2 2 2", "four%d.raw 1 2 0"),
         "the data file pattern 'four%d.raw' from 1 to 2 in steps of 0 names no files"},
        {"a NRRD LIST of short files", nrrd("list-short.nhdr", "data file: LIST\nfour.raw", "2 2 2", "raw", ""),
         "its 1 data files (the first '" + temp_path("four.raw") + "') hold 4 of the 8 bytes its header gives"},
        {"a MetaImage CompressedDataSize past its file",
         text_file("compressed.mha", "ObjectType = Image\nNDims = 3\nDimSize = 2 2 2\nElementType = MET_UCHAR\n"
                                     "CompressedData = True\nCompressedDataSize = 100000000000\n"
                                     "ElementDataFile = LOCAL\n0123456789abcdef"),
         "the file is truncated: its voxel data holds 16 of the 100000000000 compressed bytes its "
         "CompressedDataSize gives"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        scan s;
        std::string error;
        // ReadScan is called directly first because it hands back its message as a string.
        // Whatever it prints is captured and dropped.
        capture_stdout([&] { EXPECT_FALSE(ReadScan(c.input.c_str(), &s, &error)); });
        // The message has to begin with the input's path, so a user who converts many files can
        // tell which one failed.
        EXPECT_EQ(error.rfind(c.input + ": ", 0), 0u) << error;
        EXPECT_NE(error.find(c.problem), std::string::npos) << error;

        std::string output = temp_path("refused.vol");
        // The same input then goes through the whole program, which must turn the failure into
        // status 1. No row creates refused.vol, so all can share the name.
        run_result r = run_isoconvert({c.input, output});
        EXPECT_EQ(r.status, 1);
        EXPECT_FALSE(exists(output));
    }

    // A series with one slice cut short: the message names that slice.
    scan s;
    std::string error;
    // This case is outside the table because its message begins with the path of the damaged slice
    // and not with the directory that was given.
    capture_stdout([&] { EXPECT_FALSE(ReadScan(cut_series.c_str(), &s, &error)); });
    EXPECT_EQ(error, cut_series + "/slice2.dcm: the file is truncated: its pixel data is shorter than its header says");
    EXPECT_EQ(run_isoconvert({cut_series, temp_path("refused.vol")}).status, 1);
    EXPECT_FALSE(exists(temp_path("refused.vol")));
}

// An output that is the input, one of its data files or the other output is a usage error:
// nothing is read, and the scan stays as it was.
TEST(Isoconvert, RefusesOutputsOntoWhatItReads)
{
    const std::string voxels = "12345678";
    // Files are written in binary and their path is returned, so a fixture can be made and named
    // in one statement.
    auto file = [](const std::string &name, const std::string &text) {
        std::ofstream(temp_path(name), std::ios::binary) << text;
        return temp_path(name);
    };
    const std::string attached = file("same.nrrd", "NRRD0004\ntype: uchar\ndimension: 3\nsizes: 2 2 2\n"
                                                   "encoding: raw\n\n" + voxels);
    // The detached NRRD and the MetaImage below name the same data file, same.raw, so one file
    // serves both tests of writing onto data.
    const std::string detached = file("same.nhdr", "NRRD0004\ntype: uchar\ndimension: 3\nsizes: 2 2 2\n"
                                                   "encoding: raw\ndata file: same.raw\n\n");
    const std::string data = file("same.raw", voxels);
    const std::string meta = file("same.mhd", "ObjectType = Image\nNDims = 3\nDimSize = 2 2 2\n"
                                              "ElementType = MET_UCHAR\nElementDataFile = same.raw\n");
    const std::string link = temp_path("same-link.vol");
    // The link has another name than the scan, so comparing the paths as text would miss it; the
    // two have to be recognised as one file.
    EXPECT_EQ(symlink(attached.c_str(), link.c_str()), 0);
    struct Case {
        const char *why;
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {"the output is the input", {attached, attached},
         "isoconvert: the output '" + attached + "' is the input itself: writing it would replace what is read"},
        {"the output is a link to the input", {attached, link},
         "isoconvert: the output '" + link + "' is the input itself: writing it would replace what is read"},
        {"the output is a NRRD's data file", {detached, data},
         "isoconvert: the output '" + data + "' is the input's data file " + data +
             ": writing it would replace what is read"},
        {"the output is a MetaImage's data file", {meta, data},
         "isoconvert: the output '" + data + "' is the input's data file " + data +
             ": writing it would replace what is read"},
        {"--histogram onto the input", {attached, "--histogram", attached},
         "isoconvert: --histogram '" + attached + "' is the input itself: writing it would replace what is read"},
        {"--histogram onto the output", {attached, temp_path("both.vol"), "--histogram", temp_path("both.vol")},
         "isoconvert: the output and --histogram are both '" + temp_path("both.vol") + "': give them two names"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        std::string command = ISOCONVERT_BINARY, text;
        // The arguments are joined with blanks and without quotes, which works as long as the test
        // folder's path holds no blank or shell character.
        for (const std::string &a : c.args)
            command += " " + a;
        // 2 is the status of a usage error, as for a malformed command line; a scan that cannot be
        // read gives 1.
        EXPECT_EQ(run_command(command, &text), 2);
        // Just the first line is compared. If the text had no newline, find would return npos and
        // substr would take all of it.
        EXPECT_EQ(text.substr(0, text.find('\n')), c.message + "; see isoconvert --help") << text;
        std::ifstream in(data, std::ios::binary);
        // The data file is read back after each row, so a row that overwrote it is the one that
        // reports it.
        EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), voxels);
        EXPECT_FALSE(exists(temp_path("both.vol")));
    }
    std::ifstream in(attached, std::ios::binary);
    const std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // In the attached scan the voxels are the last eight bytes, so these are compared; an output
    // written over the file would have replaced them.
    EXPECT_EQ(kept.substr(kept.size() - voxels.size()), voxels);
}

// The length limits stop at what the readers copy into fixed buffers: comments, content and
// key:=value lines of a NRRD, and a MetaImage's lists of numbers, still load at any length.
TEST(Isoconvert, ReadsLongTextItsReadersKeepWhole)
{
    // An entry is 34 characters with its blank, and the nine of the matrix make 306, past the 254
    // that the refusal test gives as the limit for a MetaImage comment. A limit applied to all
    // fields alike would turn this file away.
    const std::string text(5000, 'a'), one = "1.0000000000000000000000000000000 ", zero = "0.0000000000000000000000000000000 ";
    struct Case {
        const char *why;
        std::string name, text;
    };
    const Case cases[] = {
        {"NRRD comment, content and key:=value of 5,000 characters", "long-text.nrrd",
         "NRRD0004\n# " + text + "\ncontent: " + text + "\ntype: uchar\ndimension: 3\nsizes: 2 2 2\n" + text +
             ":=" + text + "\nencoding: raw\n\n12345678"},
        {"MetaImage TransformMatrix of 306 characters", "long-matrix.mha",
         "ObjectType = Image\nNDims = 3\nDimSize = 2 2 2\nTransformMatrix = " + one + zero + zero + zero + one + zero +
             zero + zero + one + "\nElementType = MET_UCHAR\nElementDataFile = LOCAL\n12345678"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        std::string input = temp_path(c.name);
        std::ofstream(input) << c.text;
        run_result r = run_isoconvert({input, input + ".vol"});
        // Success is all that is asked for here: the voxels are not compared, since the point is
        // that long text does not stop the conversion.
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(exists(input + ".vol"));
    }
}

TEST(Isoconvert, RefusesBadCommandLines)
{
    // The scan itself is readable, so a refusal below can come from the command line alone.
    std::string input = write_scan<short>("args.nii", {2, 2, 2}, {1, 1, 1}, std::vector<short>(8, 3));
    std::string output = temp_path("args.vol");
    struct Case {
        const char *why;
        std::vector<std::string> args;
    };
    // Some of the range rows need arithmetic to fail. -3e38 and 3e38 both fit a float but lie 6e38
    // apart, more than a float holds; the window of 1e308 around 1.7e308 reaches 2.2e308, past a
    // double; and 1e30 plus or minus 0.5 rounds back to 1e30, which leaves a range of no width.
    const Case cases[] = {
        {"no arguments", {}},
        {"no output", {input}},
        {"three files", {input, output, output}},
        {"--range with one number", {input, output, "--range", "5"}},
        {"--range that is not a number", {input, output, "--range", "five", "10"}},
        {"--range MIN above MAX", {input, output, "--range", "10", "5"}},
        {"--range of no width", {input, output, "--range", "5", "5"}},
        {"--window of no width", {input, output, "--window", "5", "0"}},
        {"both --range and --window", {input, output, "--range", "0", "1", "--window", "5", "1"}},
        {"unknown option", {input, output, "--scale", "2"}},
        {"--range past the float range", {input, output, "--range", "-1e308", "1e308"}},
        {"--range whose width passes the float range", {input, output, "--range", "-3e38", "3e38"}},
        {"--window whose top passes the float range", {input, output, "--window", "1.7e308", "1e308"}},
        {"--window whose ends round to one number", {input, output, "--window", "1e30", "1"}},
        {"--level past the float range", {input, output, "--level", "-1e39"}},
        {"--histogram without its file", {input, output, "--histogram"}},
        {"--crop followed by an option", {input, output, "--crop", "--level", "5"}},
        {"--histogram-size without --histogram", {input, output, "--histogram-size", "100x100"}},
        {"a third file after --", {input, "--", output, output}},
        {"--labels with --range", {input, output, "--labels", "--range", "0", "1"}},
        {"--labels with --window", {input, output, "--window", "5", "1", "--labels"}},
        {"--labels with --level", {input, output, "--labels", "--level", "3"}},
        {"--labels with --keep-largest", {input, output, "--labels", "--keep-largest", "3"}},
        {"--labels with --histogram", {input, output, "--labels", "--histogram", output + ".png"}},
        {"--labels without an output", {input, "--labels"}},
        {"--only without --labels", {input, output, "--only", "3"}},
        {"--label-table without --labels", {input, output, "--label-table", input}},
        {"--only of the background", {input, output, "--labels", "--only", "3,0"}},
        {"--only of no number", {input, output, "--labels", "--only", "3,x"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        run_result r = run_isoconvert(c.args);
        EXPECT_EQ(r.status, 2);
        // Empty standard output shows that the refusal came before the line that announces
        // reading.
        EXPECT_TRUE(r.lines.empty());
        // No row may create the output, so the file needs no removal between rows, and finding it
        // would point at the current row or an earlier one.
        EXPECT_FALSE(exists(output));
    }
    // negative numbers are values, not options
    EXPECT_EQ(run_isoconvert({input, output, "--window", "-5", "20"}).status, 0);
}

// The real programs: isoconvert writes the file, isosurf loads it and extracts the surface.
TEST(IsoconvertEndToEnd, OutputLoadsInIsosurf)
{
    // One cell: corner 0 low, the other seven high; at isovalue 128 its six tetrahedra each
    // cut off corner 0 with one triangle.
    std::string corner = write_scan<short>("corner.nii.gz", {2, 2, 2}, {1, 1, 1}, {-500, 900, 900, 900, 900, 900,
                                                                                   900, 900});
    // A ball of radius 6 in a 16 x 12 x 10 float grid, value 10 - distance from the centre.
    std::vector<float> ball;
    std::vector<unsigned char> ball_bytes;
    // The values fall with the distance from voxel (8, 6, 5), measured in voxels. The spacing of 2
    // along z stretches the ball in the file's own units without changing the voxel values.
    for (int k = 0; k < 10; k++)
        for (int j = 0; j < 12; j++)
            for (int i = 0; i < 16; i++)
                ball.push_back(10 - std::sqrt((float)((i - 8) * (i - 8) + (j - 6) * (j - 6) + (k - 5) * (k - 5))));
    std::string ball_file = write_scan<float>("ball.nrrd", {16, 12, 10}, {1, 1, 2}, ball);

    struct Case {
        const char *why;
        std::string input;
        std::string dims_line, sizes_line;
        long long triangles;  // -1: the count of the library's own fill of the output
    };
    // In the first row the range -500..900 maps to 0..255, so the low corner is written as 0 and
    // the rest as 255, and 128 separates them. The count of 6 can be worked out by hand; for the
    // ball it comes from a second implementation.
    const Case cases[] = {
        {"one corner cut off", corner, "2 x 2 x 2 voxels", "voxel sizes: 1.000, 1.000, 1.000", 6},
        {"a ball, anisotropic", ball_file, "16 x 12 x 10 voxels", "voxel sizes: 1.000, 1.000, 2.000", -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        std::string output = c.input + ".e2e.vol", text;
        // Both programs run as separate processes, so the volume file is the one thing passed
        // between them.
        ASSERT_EQ(run_command(std::string(ISOCONVERT_BINARY) + " " + c.input + " " + output, &text), 0) << text;
        ASSERT_EQ(run_command(std::string(ISOSURF_BINARY) + " " + output + " 128", &text), 0) << text;
        std::vector<std::string> lines = split_lines(text);
        EXPECT_TRUE(has_line(lines, c.dims_line)) << text;
        EXPECT_TRUE(has_line(lines, c.sizes_line)) << text;
        long long expected = c.triangles;
        if (expected < 0) {
            std::string error;
            // The converted file is loaded into this process's globals, because reference_fill
            // takes its grid and its isovalue from there. The isovalue must be set before the call
            // and equal the 128 given to isosurf.
            capture_stdout([&] { ASSERT_TRUE(TryReadVolume(output.c_str(), &error)); });
            isovalue = 128;
            expected = reference_fill(MODE_ISOSURFACE).triangles;
            // Without a lower bound two empty surfaces would agree and the row would pass without
            // having tested a ball.
            EXPECT_GT(expected, 100);
        }
        // The word before the number and the newline after the text pin the count down, so 6 is
        // not found inside 16 or 60.
        EXPECT_NE(text.find("generated " + std::to_string(expected) + " triangles\n"), std::string::npos) << text;
    }
}

TEST(IsoconvertEndToEnd, FailsWithTheFileNamedAndNoOutput)
{
    std::string input = temp_path("e2e-garbage.nii.gz"), output = temp_path("e2e-garbage.vol"), text;
    // The name promises a gzipped NIfTI and the content is neither, so the format has to be judged
    // from the bytes.
    std::ofstream(input) << "garbage";
    EXPECT_EQ(run_command(std::string(ISOCONVERT_BINARY) + " " + input + " " + output, &text), 1);
    EXPECT_NE(text.find("isoconvert: " + input + ": not a NIfTI, NRRD, MetaImage or DICOM file"), std::string::npos)
        << text;
    EXPECT_FALSE(exists(output));
    // Without arguments the program prints its usage and gives the status of a usage error.
    EXPECT_EQ(run_command(ISOCONVERT_BINARY, &text), 2);
    EXPECT_NE(text.find("usage: isoconvert INPUT [OUTPUT] [options]"), std::string::npos);
}

// Scans as ITK writes them, given to the viewer's reader by mistake: refused, each with its
// format named and the way forward, status 255.
TEST(IsoconvertEndToEnd, IsosurfRefusesScansAndNamesTheirFormat)
{
    const std::vector<short> values = {0, 1, 2, 3, 4, 5, 6, 7};
    std::string series = write_dicom_series("refused-series", 2, 2, 2, 1, 1, 1, dicom_ramp(2, 2, 2, 0));
    struct Case {
        std::string input, format;
    };
    // The gzipped NIfTI is expected to be named as a gzip file: the reader goes by the first bytes
    // and does not look inside the compression. Both NRRD forms and both MetaImage forms share a
    // description.
    const Case cases[] = {
        {write_scan<short>("refused.nii", {2, 2, 2}, {1, 1, 1}, values), "a NIfTI-1 file"},
        {write_scan<short>("refused.nii.gz", {2, 2, 2}, {1, 1, 1}, values), "a gzip-compressed file"},
        {write_scan<short>("refused.nrrd", {2, 2, 2}, {1, 1, 1}, values), "a NRRD file"},
        {write_scan<short>("refused.nhdr", {2, 2, 2}, {1, 1, 1}, values), "a NRRD file"},
        {write_scan<short>("refused.mha", {2, 2, 2}, {1, 1, 1}, values), "a MetaImage file"},
        {write_scan<short>("refused.mhd", {2, 2, 2}, {1, 1, 1}, values), "a MetaImage file"},
        {series + "/slice1.dcm", "a DICOM file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.input);
        std::string text;
        EXPECT_EQ(run_command(std::string(ISOSURF_BINARY) + " " + c.input + " 100", &text), 255);
        // The expected text runs to the newline, so the advice to use isoconvert has to be the end
        // of the message.
        EXPECT_NE(text.find("read_volume(): '" + c.input + "' is " + c.format +
                            ", not a volume file; convert it with isoconvert\n"),
                  std::string::npos)
            << text;
        EXPECT_EQ(text.find(" voxels"), std::string::npos) << text;  // refused before the header is read
    }
}

// A CT of 64 voxels in Hounsfield units, stored unsigned with an intercept of -1024: half air
// (-1024), 24 of tissue (40), 8 of bone (1000).
std::string write_ct_series(const std::string &name)
{
    // In slices of 16 voxels the first two are air, the third is tissue and the last is half
    // tissue, half bone. With the intercept of -1024 the stored numbers are 0, 1064 and 2024, all
    // of them fit for an unsigned type.
    std::vector<int> hu(64, -1024);
    std::fill(hu.begin() + 32, hu.begin() + 56, 40);
    std::fill(hu.begin() + 56, hu.end(), 1000);
    return write_dicom_series(name, 4, 4, 4, 0.5, 0.5, 2, hu, -1024);
}

// What a user needs to pick an isovalue, for a CT. The map is -1024..1000 over 255 steps
// of 2024 / 255 = 7.93725: tissue at (40 + 1024) / 7.93725 = 134.05, skin (-400 HU) at 78.6,
// bone (300 HU) at 166.8. Otsu's best split is air | tissue and bone, anywhere in 0..133, so
// its middle 66, the value -1024 + 66 * 7.93725 = -500.141.
// The origin and direction as ITK reports them: a MetaImage's Offset, and its
// TransformMatrix, whose rows ITK takes for the axes' directions (the matrix's columns).
TEST(Isoconvert, PrintsTheOriginAndDirection)
{
    const std::string header = temp_path("turned.mhd");
    std::ofstream(temp_path("turned.raw"), std::ios::binary) << std::string(8, '\x10');
    std::ofstream(header) << "ObjectType = Image\nNDims = 3\nDimSize = 2 2 2\nElementSpacing = 1 1 1\n"
                             "Offset = 10 -20 30.5\nTransformMatrix = 0 1 0 -1 0 0 0 0 1\n"
                             "ElementType = MET_UCHAR\nElementDataFile = turned.raw\n";
    run_result r = run_isoconvert({header, header + ".vol"});
    ASSERT_EQ(r.status, 0);
    // The origin line is located first because the direction is expected right after it. The two
    // assertions below keep the test from stepping past the end of the lines when either is
    // missing.
    auto origin = std::find(r.lines.begin(), r.lines.end(), "origin 10 -20 30.5");
    ASSERT_NE(origin, r.lines.end());
    ASSERT_NE(origin + 1, r.lines.end());
    // The rows of the TransformMatrix become the columns of the printed direction: its first row 0
    // 1 0 is read down the first numbers of the three groups, 0, 1 and 0.
    EXPECT_EQ(origin[1], "direction 0 -1 0, 1 0 0, 0 0 1 (not the identity: the grid is written as stored, not turned)");

    // A NRRD whose y axis leans 45 degrees toward x: recorded as it is, and warned about.
    const std::string sheared = temp_path("sheared.nrrd");
    // The second axis, (1,1,0), makes 45 degrees with the first, which is the angle the warning
    // has to give. Its length is not 1, so the angle comes out right only when the lengths are
    // divided out.
    std::ofstream(sheared, std::ios::binary) << "NRRD0004\ntype: uchar\ndimension: 3\nsizes: 2 2 2\nspace: LPS\n"
                                                "space directions: (1,0,0) (1,1,0) (0,0,1.5)\nencoding: raw\n\n"
                                              << std::string(8, '\x10');
    r = run_isoconvert({sheared, sheared + ".vol"});
    ASSERT_EQ(r.status, 0);
    EXPECT_TRUE(has_line(r.lines, "WARNING: the direction is not a rotation: its columns 1 and 2 are 45 degrees apart, "
                                  "not 90; isosurf's meshes follow its sheared axes, their normals turned to stay "
                                  "normal"));

    // A crop moves the origin along the axes' directions: x runs along +y, y along -x.
    r = run_isoconvert({header, header + ".vol", "--crop", "1:2,1:2,0:2"});
    ASSERT_EQ(r.status, 0);
    // One voxel is cut off in front along x and one along y. The x axis runs along +y and moves
    // the origin from -20 to -19; the y axis runs along -x and moves it from 10 to 9. z starts at
    // 0 and keeps 30.5.
    EXPECT_TRUE(has_line(r.lines, "cropped to 1:2,1:2,0:2: 1 x 1 x 2 voxels, origin 9 -19 30.5"));
}

TEST(Isoconvert, PrintsTheMappingPercentilesAndIsovaluesOfACt)
{
    std::string dir = write_ct_series("ct"), output = dir + ".vol";
    // --level may be given more than once, and the answers come in the order asked. The second
    // level lies below the data's minimum to bring out the note about clamping.
    run_result r = run_isoconvert({dir, output, "--level", "40", "--level", "-2000"});
    ASSERT_EQ(r.status, 0);
    // The complete output is listed, so an added, missing or reordered line fails too. 32 of the
    // 64 voxels are air, which puts the 50th percentile still on -1024. Level 40 is 1064 / 7.93725
    // = 134.05, printed as 134.
    const std::vector<std::string> expected = {
        "Reading " + dir,
        "DICOM, unsigned 16-bit integer, 4 x 4 x 4 voxels, spacing 0.5 0.5 2",
        "rescaled by the file's slope and intercept: value = stored * 1 - 1024, read as signed 32-bit integer",
        "origin 0 0 0",
        "direction 1 0 0, 0 1 0, 0 0 1",
        "DICOM series of 4 slices",
        "range -1024 .. 1000 (data minimum and maximum) mapped to 0 .. 255, values outside clamped",
        "mapping: isovalue = (value + 1024) / 7.93725, rounded; value = -1024 + 7.93725 * isovalue",
        "output percentiles (0..255): 1st 0, 50th 0, 99th 255",
        "source percentiles: 1st -1024, 50th -1024, 99th 1000",
        "suggested isovalue 66 (value -500.141): Otsu's threshold of the output's histogram",
        "CT, values in Hounsfield units: skin (-400 HU) at isovalue 79, bone (300 HU) at isovalue 167",
        "level 40: isovalue 134",
        "level -2000: isovalue 0 (below the mapped range: clamped)",
        "Wrote " + output,
    };
    EXPECT_EQ(r.lines, expected);
    // The map recorded in the first line after the spacing entry, in Hounsfield units.
    std::ifstream in(output);
    std::string after_spacing;
    // The loop has no body: it reads on until a line begins with "spacing ", and the getline after
    // it fetches the line that follows. If the entry were missing, the string would end up empty
    // and the comparison would fail.
    while (std::getline(in, after_spacing) && after_spacing.rfind("spacing ", 0) != 0) {
    }
    std::getline(in, after_spacing);
    // The step is 2024 / 255 with enough digits to give the same double when read back, and the
    // units are HU because the series is a CT.
    EXPECT_EQ(after_spacing, "values -1024 7.9372549019607845 units HU");

    // isosurf suggests the same from the volume file alone.
    std::string text;
    ASSERT_EQ(run_command(std::string(ISOSURF_BINARY) + " --suggest " + output, &text), 0) << text;
    EXPECT_NE(text.find("\nsuggested_isovalue=66\n"), std::string::npos) << text;

    // Without OUTPUT, --level only prints.
    ASSERT_EQ(unlink(output.c_str()), 0);
    r = run_isoconvert({dir, "--level", "300"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.lines.back(), "level 300: isovalue 167");
    EXPECT_FALSE(exists(output));

    // A window narrower than the skin and bone levels: both clamped, and said so.
    r = run_isoconvert({dir, "--level", "300", "--window", "40", "400"});
    // A window of 400 around 40 is the range -160..240. Skin at -400 lies below it and bone at 300
    // above it, so one goes to 0 and the other to 255.
    EXPECT_TRUE(has_line(r.lines, "CT, values in Hounsfield units: skin (-400 HU) at isovalue 0 (below the mapped "
                                  "range: clamped), bone (300 HU) at isovalue 255 (above the mapped range: clamped)"));

    // Not a CT: no modality, values far from Hounsfield's air.
    std::string mri = write_scan<unsigned short>("mri.nrrd", {2, 2, 2}, {1, 1, 1}, {0, 10, 20, 30, 40, 50, 600, 4095});
    r = run_isoconvert({mri, "--level", "20"});
    EXPECT_EQ(r.status, 0);
    for (const std::string &line : r.lines)
        EXPECT_EQ(line.find("CT"), std::string::npos) << line;
}

// Each box is checked in the written volume (its voxels hold 1000 + i + 4 j + 12 k of the
// whole grid) and in the printed origin, which moves by the cut voxels times the spacing.
TEST(Isoconvert, CropKeepsTheBoxAskedFor)
{
    // All 24 values differ, so a kept voxel can be told from its value: voxel (1, 2, 1) holds 1000
    // + 1 + 8 + 12 = 1021.
    std::vector<short> values(4 * 3 * 2);
    for (size_t v = 0; v < values.size(); v++)
        values[v] = (short)(1000 + v);
    std::string input = write_scan<short>("crop.nrrd", {4, 3, 2}, {0.5, 2, 3}, values);
    std::string output = temp_path("crop.vol");
    struct Case {
        const char *why;
        std::string crop;
        int status;
        std::string line;  // the crop line, or the message on failure
        // An empty list on a successful row means that the voxels are not compared; the printed
        // line is then the whole check.
        std::vector<int> kept;  // values of the voxels kept, x fastest
    };
    // The origin moves by the voxels cut off times the spacing 0.5, 2, 3. The box 1:2,2:3,1:2
    // drops one voxel along x, two along y and one along z, which gives 0.5, 4 and 3.
    const Case cases[] = {
        {"the whole grid", "0:4,0:3,0:2", 0, "cropped to 0:4,0:3,0:2: 4 x 3 x 2 voxels, origin 0 0 0", {}},
        {"empty bounds are the start and end", ":,:,:", 0, "cropped to 0:4,0:3,0:2: 4 x 3 x 2 voxels, origin 0 0 0",
         {}},
        {"one voxel: the end is not included", "1:2,2:3,1:2", 0,
         "cropped to 1:2,2:3,1:2: 1 x 1 x 1 voxels, origin 0.5 4 3", {1000 + 1 + 8 + 12}},
        {"a box with open ends", "2:,:1,1:", 0, "cropped to 2:4,0:1,1:2: 2 x 1 x 1 voxels, origin 1 0 3",
         {1000 + 2 + 12, 1000 + 3 + 12}},
        {"past the end of x", "0:5,:,:", 1,
         "isoconvert: " + input + ": the crop 0:5 along x reaches outside the grid's 0:4", {}},
        {"an empty range", ":,:,1:1", 1, "isoconvert: " + input + ": the crop 1:1 along z keeps no voxel", {}},
        {"a reversed range", ":,2:1,:", 1, "isoconvert: " + input + ": the crop 2:1 along y keeps no voxel", {}},
        {"two ranges only", "0:1,0:1", 2, "", {}},
        {"a negative index", "-1:2,:,:", 2, "", {}},
        {"letters", "a:b,:,:", 2, "", {}},
        {"four ranges", "0:1,0:1,0:1,0:1", 2, "", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        // The rows write to one name, so the last row's volume is removed before the check that a
        // refused crop leaves none.
        unlink(output.c_str());
        std::string text;
        int status = run_command(std::string(ISOCONVERT_BINARY) + " " + input + " " + output + " --crop '" + c.crop +
                                     "'",
                                 &text);
        EXPECT_EQ(status, c.status) << text;
        // A malformed crop is a usage error and is told apart from a well-formed one that does not
        // fit this grid: the first gets status 2 and a reminder of the form, the second status 1
        // and the axis at fault.
        if (c.status == 2) {
            EXPECT_NE(text.find("isoconvert: --crop takes X0:X1,Y0:Y1,Z0:Z1"), std::string::npos) << text;
        } else {
            EXPECT_TRUE(has_line(split_lines(text), c.line)) << text;
        }
        EXPECT_EQ(exists(output), c.status == 0);
        if (c.status != 0 || c.kept.empty())
            continue;
        // The second run fixes the range at 1000..1255, which is 255 wide, so one unit of the
        // source is one step of the output. Value 1021 becomes byte 21, and the expected bytes are
        // the values less 1000.
        run_result r = run_isoconvert({input, output, "--crop", c.crop, "--range", "1000", "1255"});
        ASSERT_EQ(r.status, 0);
        std::string error;
        capture_stdout([&] { ASSERT_TRUE(TryReadVolume(output.c_str(), &error)) << error; });
        std::string expected;
        for (int v : c.kept)
            expected += (char)(v - 1000);
        EXPECT_EQ(grid_bytes(), expected);
    }
}

// The picture is decoded and its marks looked for in the columns the printed numbers give.
TEST(Isoconvert, DrawsTheHistogramWithItsMarks)
{
    // 600 voxels 0..599, 400 at 900: percentiles 9, 499 and 900; Otsu's threshold at byte 169
    // (value 596.5), the top of the ramp.
    std::vector<float> values;
    // A ramp and a single far peak give percentiles that can be counted: the 10th smallest of 1000
    // values is 9, the 500th is 499, and the 990th lies among the 400 at 900.
    for (int v = 0; v < 1000; v++)
        values.push_back(v < 600 ? (float)v : 900.0f);
    std::string input = write_scan<float>("histogram.nrrd", {20, 10, 5}, {1, 1, 1}, values);
    std::string picture = temp_path("histogram.png");
    run_result r = run_isoconvert({input, "--histogram", picture, "--histogram-size", "200x100"});
    ASSERT_EQ(r.status, 0);
    double p1 = 0, p50 = 0, p99 = 0, suggested = 0, lo = 0, hi = 0;
    int iso = 0, width = 0, height = 0;
    // All patterns are tried on all lines. sscanf stops at the first character that does not match
    // and stores nothing before its fixed opening text has passed, so lines of another kind leave
    // the variables alone.
    for (const std::string &line : r.lines) {
        sscanf(line.c_str(), "source percentiles: 1st %lf, 50th %lf, 99th %lf", &p1, &p50, &p99);
        sscanf(line.c_str(), "suggested isovalue %d (value %lf)", &iso, &suggested);
        if (line.rfind("histogram: " + picture + ", ", 0) == 0)
            sscanf(line.c_str() + picture.size() + 13, "%d x %d pixels: source values %lf .. %lf", &width, &height,
                   &lo, &hi);
    }
    EXPECT_EQ(p1, 9);
    EXPECT_EQ(p50, 499);
    EXPECT_EQ(p99, 900);
    // The size is asserted, not just expected, because the pixel lookup below works with a fixed
    // row length of 200.
    ASSERT_EQ(width, 200);
    ASSERT_EQ(height, 100);
    EXPECT_EQ(lo, 0);
    EXPECT_EQ(hi, 900);

    png_image image;
    // libpng's simplified interface asks for a zeroed struct with its version filled in before the
    // first call.
    memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&image, picture.c_str())) << image.message;
    image.format = PNG_FORMAT_RGB;
    // The buffer size depends on the format, so the format is set first; with RGB it is three
    // bytes a pixel.
    std::vector<unsigned char> rgb(PNG_IMAGE_SIZE(image));
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) << image.message;
    ASSERT_EQ(image.width, 200u);
    ASSERT_EQ(image.height, 100u);
    auto pixel = [&](int x, int y) {
        const unsigned char *p = &rgb[(y * 200 + x) * 3];
        return std::vector<int>{p[0], p[1], p[2]};
    };
    // 900 values over 200 columns are 4.5 a column: 9 falls in column 2, 499 in 110 and 596.5 in
    // 132. The largest value works out to column 200, one past the last, which is why the 99th
    // percentile is limited to width - 1.
    auto column = [&](double v) { return (int)std::floor((v - lo) * width / (hi - lo)); };
    const std::vector<int> blue = {0, 90, 220}, red = {220, 0, 0}, white = {255, 255, 255}, grey = {110, 110, 110};
    std::vector<int> marked = {column(p1), column(p50), std::min(width - 1, column(p99)), column(suggested)};
    EXPECT_EQ(iso, 169);
    EXPECT_EQ(marked, (std::vector<int>{2, 110, 199, 132}));  // 4.5 values a column
    // Dashed: three pixels of the mark's colour from the top, three of the picture behind.
    for (int m = 0; m < 4; m++) {
        SCOPED_TRACE(m);
        const std::vector<int> &colour = m < 3 ? blue : red;
        // The dashes repeat every six rows. Rows 0, 2, 6, 48 and 96 leave remainders of 0 or 2 and
        // are coloured; rows 3, 5 and 51 leave 3 or 5 and show what lies behind.
        for (int y : {0, 2, 6, 48, 96})
            EXPECT_EQ(pixel(marked[m], y), colour) << y;
        for (int y : {3, 5, 51})
            EXPECT_NE(pixel(marked[m], y), colour) << y;
    }
    // Columns 0..133 hold 4 or 5 voxels each, a bar of log(6) / log(401) of the height at
    // most; 134..198 none; 199 the 400 voxels at 900, under its mark.
    EXPECT_EQ(pixel(50, 0), white);
    EXPECT_EQ(pixel(50, height - 1), grey);
    // Column 50 covers the values 225 to 229, five voxels, so its bar is log(6) / log(401) = 0.30
    // of the height, about 30 rows. 20 rows up is inside the bar and 40 rows up is above it.
    EXPECT_EQ(pixel(50, height - 20), grey);
    EXPECT_EQ(pixel(50, height - 40), white);
    EXPECT_EQ(pixel(170, height - 1), white);
}

// A decoded PNG: its size and RGB pixels; false when libpng cannot read it.
struct png_picture {
    int width = 0, height = 0;
    std::vector<unsigned char> rgb;
    // The coordinates count from the top left corner and are not checked; the product is taken in
    // size_t so that it cannot overflow an int.
    std::vector<int> pixel(int x, int y) const
    {
        const unsigned char *p = &rgb[((size_t)y * width + x) * 3];
        return {p[0], p[1], p[2]};
    }
};
bool ReadPng(const std::string &path, png_picture *picture)
{
    png_image image;
    memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str()))
        return false;
    image.format = PNG_FORMAT_RGB;
    // The size and the buffer are set before the pixels are decoded, so after a return of false
    // the picture may already hold a size but no valid pixels.
    picture->rgb.resize(PNG_IMAGE_SIZE(image));
    picture->width = (int)image.width;
    picture->height = (int)image.height;
    return png_image_finish_read(&image, nullptr, picture->rgb.data(), 0, nullptr) != 0;
}

// At a size with room for labels the bars and marks move into the plot, the size stays the
// one asked for, and the margins hold the axes: dark pixels below the plot (the values' and
// the bytes' rows) and left of it (the counts), none of them inside the plot.
TEST(Isoconvert, LabelsTheHistogramsAxesAroundItsPlot)
{
    std::vector<float> values;
    for (int v = 0; v < 1000; v++)
        values.push_back(v < 600 ? (float)v : 900.0f);
    std::string input = write_scan<float>("axes.nrrd", {20, 10, 5}, {1, 1, 1}, values);
    std::string picture = temp_path("axes.png");
    run_result r = run_isoconvert({input, "--histogram", picture, "--histogram-size", "640x300"});
    ASSERT_EQ(r.status, 0);
    png_picture png;
    ASSERT_TRUE(ReadPng(picture, &png));
    EXPECT_EQ(png.width, 640);
    EXPECT_EQ(png.height, 300);
    // The test asks the library where the plot lies in a picture of this size, so it does not
    // repeat the width of the margins.
    histogram_plot plot = HistogramPlot(640, 300);
    ASSERT_GT(plot.x, 0);
    ASSERT_LT(plot.y + plot.height, 300);
    // These two are one pixel short of the sizes that get labels, in width and in height; the plot
    // then takes the whole picture.
    EXPECT_EQ(HistogramPlot(239, 300).width, 239);  // too narrow for labels: all plot
    EXPECT_EQ(HistogramPlot(640, 119).height, 119);

    auto dark = [&](int x0, int x1, int y0, int y1) {
        int n = 0;
        for (int y = y0; y < y1; y++)
            for (int x = x0; x < x1; x++) {
                std::vector<int> p = png.pixel(x, y);
                // A pixel counts as dark when its channels add up to less than 480, an average of
                // 160. The exact grey of the bars is left out, so what is counted in the margins
                // is text and axis lines.
                n += p[0] + p[1] + p[2] < 3 * 160 && !(p[0] == 110 && p[1] == 110 && p[2] == 110);
            }
        return n;
    };
    const int bottom = plot.y + plot.height;
    // The two rows of labels are searched in separate bands, 2 to 17 pixels below the plot and
    // from 20 pixels below it down to the picture's end, so that one row cannot stand in for the
    // other.
    EXPECT_GT(dark(plot.x, plot.x + plot.width, bottom + 2, bottom + 18), 50) << "no value labels";
    EXPECT_GT(dark(plot.x, plot.x + plot.width, bottom + 20, 300), 50) << "no 0..255 labels";
    EXPECT_GT(dark(0, plot.x - 1, plot.y, bottom), 50) << "no count labels";
    // The bars: the ramp's columns grey at the plot's bottom, the empty ones white, and the
    // 400 voxels at 900 in the plot's last column under the 99th percentile's blue.
    EXPECT_EQ(png.pixel(plot.x + plot.width / 4, bottom - 1), (std::vector<int>{110, 110, 110}));
    // Three quarters of the width is the value 675, in the gap between the ramp's 599 and the peak
    // at 900; a quarter is 225, inside the ramp.
    EXPECT_EQ(png.pixel(plot.x + plot.width * 3 / 4, bottom - 1), (std::vector<int>{255, 255, 255}));
    EXPECT_EQ(png.pixel(plot.x + plot.width - 1, plot.y), (std::vector<int>{0, 90, 220}));
    // Row 3 is the first gap of the dashed mark. The bar shows through it right at the top because
    // the last column holds the largest count and fills the full height.
    EXPECT_EQ(png.pixel(plot.x + plot.width - 1, plot.y + 3), (std::vector<int>{110, 110, 110}));
}

// The picture goes through the file that appears whole or not at all: a write past a file
// size limit fails, whether the signal the limit raises was ignored already or the tool
// ignores it itself, and leaves the picture that was there, byte for byte, and no temporary
// file.
TEST(Isoconvert, HistogramWriteThatFailsLeavesTheOldPicture)
{
    std::vector<float> values;
    for (int v = 0; v < 1000; v++)
        values.push_back((float)(v * v % 997));
    std::string input = write_scan<float>("old-picture.nrrd", {20, 10, 5}, {1, 1, 1}, values);
    // An ignored signal stays ignored across exec, so the trap of the first row reaches the tool,
    // while the second row starts it with the default action. Both limits are set in the shell and
    // inherited.
    struct {
        const char *why, *limit;
        int status;
        const char *message;
    } cases[] = {
        {"a failed write", "trap '' XFSZ; ulimit -f 8", 1, "File too large"},
        {"the signal at its default, which would kill the tool midway", "ulimit -f 8", 1, "File too large"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        // The first letter of the limit, t or u, gives each row a directory of its own, so one
        // row's leftovers cannot affect the other.
        std::string dir = temp_path(std::string("old-picture-") + c.limit[0]);
        mkdir(dir.c_str(), 0755);
        std::string picture = dir + "/h.png";
        const std::string old = "an older picture, kept whole";
        std::ofstream(picture) << old;
        std::string text;
        // bash is named because the limit is a shell setting counted in its blocks. exec replaces
        // the shell by the tool, so the status seen is the tool's own.
        int status = run_command("/bin/bash -c \"" + std::string(c.limit) + "; exec " + ISOCONVERT_BINARY + " " +
                                     input + " --histogram " + picture + "\"",
                                 &text);
        EXPECT_EQ(status, c.status) << text;
        if (c.status == 1) {
            EXPECT_NE(text.find("isoconvert: Could not write file '" + picture + "': " + c.message), std::string::npos)
                << text;
        }
        std::ifstream in(picture);
        std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(kept, old);
        {
            std::string listing;
            // -A lists names that begin with a dot as well, so a hidden temporary file would show
            // up too.
            run_command("ls -A " + dir, &listing);
            EXPECT_EQ(listing, "h.png\n");
        }
    }
}

// A table beside a head, in small: a ball and a smaller box apart from it. --keep-largest
// keeps the ball, whose surface is then the one piece isosurf --largest keeps of the whole.
TEST(IsoconvertEndToEnd, KeepLargestLeavesOnePieceAsIsosurfLargestDoes)
{
    const int w = 20, h = 14, d = 12;
    std::vector<unsigned char> values(w * h * d, 10);
    for (int k = 0; k < d; k++)
        for (int j = 0; j < h; j++)
            for (int i = 0; i < w; i++) {
                // The ball reaches out to a squared distance of 20, where its value is 250 - 5 *
                // 20 = 150, so the whole ball is above 100. All that is neither ball nor table
                // keeps the 10 it was filled with.
                const double r2 = (i - 7) * (i - 7) + (j - 7) * (j - 7) + (k - 6) * (k - 6);
                unsigned char &v = values[i + w * (j + h * k)];
                if (r2 <= 20)
                    v = (unsigned char)(250 - 5 * r2);  // above 100 out to the rim
                else if (i >= 15 && i <= 17 && j >= 2 && j <= 11 && k >= 1 && k <= 2)
                    v = 180;  // the table: 3 x 10 x 2 voxels, two voxels from the ball
            }
    const std::string input = write_scan<unsigned char>("ball-and-table.nrrd", {(size_t)w, (size_t)h, (size_t)d},
                                                        {1, 1, 1}, values);
    const std::string whole = temp_path("ball-and-table.vol"), kept = temp_path("ball-kept.vol");
    // The bytes are copied unchanged without a range, so the 100 given to --keep-largest and the
    // 100 given to isosurf mean the same level.
    run_result r = run_isoconvert({input, whole});
    ASSERT_EQ(r.status, 0);
    r = run_isoconvert({input, kept, "--keep-largest", "100"});
    ASSERT_EQ(r.status, 0);
    EXPECT_TRUE(has_line(r.lines, "largest region above 100: kept 1 of 2 regions, 389 voxels; 60 voxels of the "
                                  "others set to 0"));

    auto measures = [](const std::string &text) {
        // If no measures line is there, the returned string carries the whole text, so a failed
        // comparison shows what the program did print.
        for (const std::string &line : split_lines(text))
            if (line.compare(0, 10, "measures: ") == 0)
                return line;
        return std::string("no measures in: ") + text;
    };
    std::string all, largest, after;
    const std::string isosurf = std::string(ISOSURF_BINARY) + " --measure ";
    ASSERT_EQ(run_command(isosurf + whole + " 100", &all), 0) << all;
    ASSERT_EQ(run_command(isosurf + "--largest " + whole + " 100", &largest), 0) << largest;
    ASSERT_EQ(run_command(isosurf + kept + " 100", &after), 0) << after;
    // The unfiltered volume has to show two pieces first; otherwise the single piece afterwards
    // would prove nothing.
    EXPECT_NE(measures(all).find(" pieces=2 "), std::string::npos) << all;
    EXPECT_NE(measures(after).find(" pieces=1 "), std::string::npos) << after;
    // The full line is compared, so all the numbers that isosurf measures have to agree between
    // clearing voxels beforehand and dropping pieces of the mesh afterwards.
    EXPECT_EQ(measures(after), measures(largest));

    // At 200 the ball's core alone is above: one region, nothing cleared.
    r = run_isoconvert({input, kept, "--keep-largest", "200"});
    ASSERT_EQ(r.status, 0);
    // A ball voxel is above 200 while its squared distance is below 10, which is true of 123
    // voxels, and the table at 180 is not above it at all.
    EXPECT_TRUE(has_line(r.lines, "largest region above 200: kept 1 of 1 regions, 123 voxels; 0 voxels of the "
                                  "others set to 0"));
    // The level has to be a whole number from 0 to 255; the empty string tests an argument that is
    // present but holds nothing.
    for (const char *bad : {"256", "-1", "12x", ""}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(run_isoconvert({input, kept, "--keep-largest", bad}).status, 2);
    }
    EXPECT_EQ(run_isoconvert({input, kept, "--keep-largest"}).status, 2);
}

// A CT-like scan of signed 16-bit Hounsfield units from -1024 to 3000: air around a head of
// tissue (40 HU) holding a smooth bump of bone that peaks at 3000 on the centre voxel.
std::vector<short> ct_like_values(int n[3], const double spacing[3])
{
    std::vector<short> hu((size_t)n[0] * n[1] * n[2]);
    for (int k = 0; k < n[2]; k++)
        for (int j = 0; j < n[1]; j++)
            for (int i = 0; i < n[0]; i++) {
                // Distances are measured in the scan's units, so the ball stays round although the
                // voxels are not cubes. The integer division puts the centre exactly on a voxel,
                // which is what makes the maximum exactly 3000.
                const double d[3] = {(i - n[0] / 2) * spacing[0], (j - n[1] / 2) * spacing[1],
                                     (k - n[2] / 2) * spacing[2]};
                const double r2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
                // At the centre the exponential is 1 and the value -1024 + 4024 = 3000. It falls
                // to 300 at a distance of about 7.5, inside the tissue's radius of 10, so the
                // surface tested later lies on the smooth slope and not on the jump at the rim.
                const double bone = -1024 + 4024 * std::exp(-r2 / (2 * 5.0 * 5.0));
                hu[i + (size_t)n[0] * (j + (size_t)n[1] * k)] = (short)std::lround(std::max(bone, r2 < 100 ? 40.0 : -1024.0));
            }
    return hu;
}

// The int16 scan's value at grid point p (voxel index times spacing), trilinear.
double sample_trilinear(const std::vector<short> &hu, const int n[3], const double spacing[3], const double p[3])
{
    int c[3];
    double f[3];
    for (int a = 0; a < 3; a++) {
        // The limit just under n - 1 keeps the lower corner at n - 2 or below, so the corner one
        // step further still exists: with 40 voxels the position 39 becomes 38.999999 and gives
        // cell 38. Points outside the grid are moved onto its edge.
        const double x = std::min(std::max(p[a] / spacing[a], 0.0), n[a] - 1.000001);
        c[a] = (int)x;
        f[a] = x - c[a];
    }
    double sum = 0;
    // The three bits of corner pick the lower or upper neighbour along x, y and z. The eight
    // weights add up to 1, so on a voxel the result is that voxel's value, apart from the tiny
    // shift at the far edge.
    for (int corner = 0; corner < 8; corner++) {
        double w = 1;
        int v[3];
        for (int a = 0; a < 3; a++) {
            const int bit = corner >> a & 1;
            v[a] = c[a] + bit;
            w *= bit ? f[a] : 1 - f[a];
        }
        sum += w * hu[v[0] + (size_t)n[0] * (v[1] + (size_t)n[1] * v[2])];
    }
    return sum;
}

// The surface asked for in the scan's units lies at that value in the scan itself: its
// vertices, sampled back in the int16 voxels, read 300 HU at the median. An ISOVALUE's surface,
// halfway between two whole bytes, lies that half step (7.9 HU here) off.
TEST(IsoconvertEndToEnd, ValueInTheScansUnitsLiesAtThatValueInTheScan)
{
    int n[3] = {40, 36, 30};
    const double spacing[3] = {0.8, 0.9, 1.25};
    const std::vector<short> hu = ct_like_values(n, spacing);
    const std::string scan = write_scan<short>("ct-like.nii", {(size_t)n[0], (size_t)n[1], (size_t)n[2]},
                                               {spacing[0], spacing[1], spacing[2]}, hu);
    const std::string converted = scan + ".vol", mesh = temp_path("bone.obj");
    run_result r = run_isoconvert({scan, converted});
    ASSERT_EQ(r.status, 0);
    ASSERT_TRUE(has_line(r.lines, "range -1024 .. 3000 (data minimum and maximum) mapped to 0 .. 255, values outside "
                                  "clamped"));
    // One output step is 4024 / 255 = 15.78 HU. 300 HU is 1324 / 15.78 = 83.9, printed as 84, and
    // the difference between these two numbers is what the two rows below tell apart.
    ASSERT_TRUE(has_line(r.lines, "CT, values in Hounsfield units: skin (-400 HU) at isovalue 40, bone (300 HU) at "
                                  "isovalue 84"));
    struct Case {
        const char *why;
        std::string options, isovalue;  // the arguments that give the surface's level
        std::string line;    // a line the run prints
        double median;       // HU, within 2
    };
    // The surface for the whole isovalue 84 lies at 84.5, which is -1024 + 84.5 * 15.78 = 309.4
    // HU. With a tolerance of 2 neither row could pass with the other's surface.
    const Case cases[] = {
        {"--value 300: where the values reach 300 HU", "--value 300", "",
         "value 300 HU: level 83.9 of the volume's 0..255, the surface of isovalue 83 with its vertices where the "
         "values reach 83.9 (300 HU)",
         300},
        {"ISOVALUE 84, the nearest whole one: half a step above it, 84.5", "", "84", "", -1024 + 84.5 * 4024 / 255},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        std::string text;
        // The vertices have to be in the grid's own coordinates, voxel index times spacing,
        // because sample_trilinear divides by the spacing to find the voxel.
        ASSERT_EQ(run_command(std::string(ISOSURF_BINARY) + " --grid --no-normals -o " + mesh + " " + c.options +
                                  " " + converted + " " + c.isovalue,
                              &text),
                  0)
            << text;
        if (!c.line.empty()) {
            EXPECT_NE(text.find(c.line + "\n"), std::string::npos) << text;
        }
        std::ifstream in(mesh);
        std::vector<double> read_back;
        for (std::string line; std::getline(in, line);) {
            double p[3];
            // Lines that do not begin with v and three numbers are skipped, so faces and comments
            // in the mesh file need no handling of their own.
            if (sscanf(line.c_str(), "v %lf %lf %lf", &p[0], &p[1], &p[2]) == 3)
                read_back.push_back(sample_trilinear(hu, n, spacing, p));
        }
        // The median is read at an index, so an empty list has to end the test here; the bound
        // also rules out a mesh of a few stray triangles.
        ASSERT_GT(read_back.size(), 100u);
        // nth_element puts the median in its place without sorting the rest. The median is used so
        // that a few badly placed vertices do not decide the result.
        std::nth_element(read_back.begin(), read_back.begin() + read_back.size() / 2, read_back.end());
        EXPECT_NEAR(read_back[read_back.size() / 2], c.median, 2.0);
        // The next row writes to the same name, and removing the mesh makes sure it cannot read
        // this one by mistake.
        ASSERT_EQ(unlink(mesh.c_str()), 0);
    }
}

// Every file a scan reads, for the conversion cache's key: the header, then its data files in
// each form the headers name them.
TEST(ScanFiles, NamesEveryDataFileOfAHeader)
{
    const std::string dir = temp_path("files");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    struct Case {
        const char *why;
        const char *name;
        const char *header;
        std::vector<std::string> data;  // beside the header, in order; "/..." absolute
    };
    // None of the data files is created, so the names have to come from the header's text alone. A
    // pattern is followed by its first number, last number and step: 1 5 2 gives 1, 3 and 5, and 3
    // 1 -1 counts down. In a LIST blank lines are skipped and blanks around a name are dropped,
    // while those inside it stay.
    const Case cases[] = {
        {"a MetaImage's one data file", "one.mhd", "NDims = 3\nDimSize = 2 2 2\nElementType = MET_UCHAR\n"
                                                   "ElementDataFile = one.raw\n", {"one.raw"}},
        {"a MetaImage's data in the header's file", "local.mha", "NDims = 3\nDimSize = 2 2 2\n"
                                                                 "ElementDataFile = LOCAL\n", {}},
        {"a MetaImage's LIST, a file a slice", "list.mhd", "NDims = 3\nDimSize = 2 2 2\n"
                                                           "ElementDataFile = LIST 2D\nz0.raw\nz1.raw\n",
         {"z0.raw", "z1.raw"}},
        {"a MetaImage's pattern", "pattern.mhd", "NDims = 3\nDimSize = 2 2 3\nElementDataFile = s%03d.raw 1 5 2\n",
         {"s001.raw", "s003.raw", "s005.raw"}},
        {"an absolute data file", "absolute.mhd", "NDims = 3\nElementDataFile = /no/such/where.raw\n",
         {"/no/such/where.raw"}},
        {"a detached NRRD's data file", "one.nhdr", "NRRD0004\ntype: uchar\nsizes: 2 2 2\ndata file: one.raw\n\n",
         {"one.raw"}},
        {"a detached NRRD's LIST", "list.nhdr", "NRRD0004\nsizes: 2 2 2\ndata file: LIST\na.raw\nb.raw\n",
         {"a.raw", "b.raw"}},
        {"a LIST's names with spaces, a name a line", "spaced.nhdr",
         "NRRD0004\nsizes: 2 2 2\ndata file: LIST\nslice one.raw\n\n  slice two.raw  \n", {"slice one.raw", "slice two.raw"}},
        {"a detached NRRD's pattern, counting down", "pattern.nhdr", "NRRD0004\ndatafile: p%d.raw 3 1 -1\n\n",
         {"p3.raw", "p2.raw", "p1.raw"}},
        {"a NRRD with its data attached", "attached.nrrd", "NRRD0004\nsizes: 2 2 2\n\n", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        const std::string path = dir + "/" + c.name;
        std::ofstream(path) << c.header;
        std::vector<std::string> expected = {path};
        // Relative names are taken from the header's directory and not from the current one; a
        // name that begins with a slash stays as it is.
        for (const std::string &d : c.data)
            expected.push_back(d[0] == '/' ? d : dir + "/" + d);
        EXPECT_EQ(ScanFiles(path.c_str()), expected);
        run_result r = run_isoconvert({path, "--files"});
        EXPECT_EQ(r.status, 0);
        // With --files the program prints the list and nothing else, so its output can be compared
        // as a whole, without the line that announces reading.
        EXPECT_EQ(r.lines, expected);
        ASSERT_EQ(unlink(path.c_str()), 0);
    }
    // rmdir works on an empty directory alone, so this also checks that listing the files left
    // nothing beside the headers.
    ASSERT_EQ(rmdir(dir.c_str()), 0);
}
