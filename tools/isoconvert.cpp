// isoconvert: converts a scan (NIfTI, NRRD, MetaImage, DICOM series) to a volume file and
// prints what a user needs to pick an isovalue: the mapping both ways, percentiles in both
// units, Otsu's threshold, a CT's skin and bone, a histogram picture. Exit status: 0 done,
// 1 the conversion failed (no output file is left), 2 bad usage.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "command_line.h"
#include "convert.h"
#include "histogram_png.h"
#include "scan_header.h"
#include "volume/label_map.h"
#include "volume/label_table.h"
#include "volume/regions.h"
#include "volume/scan_space.h"
#include "volume/value_scale.h"
#include "volume/volume.h"

namespace {

// The whole help: printed by --help, and after a bad command line on stderr.
const char usage_text[] =
    "usage: isoconvert INPUT [OUTPUT] [options]\n"
    "Converts a scan to a volume file for isoview and isosurf, and prints its value type, the\n"
    "mapping of its values to 0..255, percentiles and a suggested isovalue.\n"
    "  INPUT: a NIfTI (.nii, .nii.gz), NRRD (.nrrd, .nhdr) or MetaImage (.mhd, .mha) file, or a\n"
    "         directory holding a DICOM series\n"
    "  OUTPUT: the volume file to write; it may be left out with --level or --histogram\n"
    "options:\n"
    "  --range MIN MAX        map MIN..MAX to 0..255 (default: the data's minimum..maximum)\n"
    "  --window CENTER WIDTH  map CENTER-WIDTH/2..CENTER+WIDTH/2 to 0..255\n"
    "  --level VALUE          print the isovalue of a source value, such as a Hounsfield unit\n"
    "                         (may be given more than once)\n"
    "  --crop X0:X1,Y0:Y1,Z0:Z1\n"
    "                         keep voxels X0 to X1-1, Y0 to Y1-1, Z0 to Z1-1 (voxel indices; an\n"
    "                         empty bound is the grid's start or end, as in 10:,:,:50)\n"
    "  --keep-largest ISO     keep only the largest connected region of output voxels above\n"
    "                         ISO (0 to 255) and set the other voxels above ISO to 0, such as a\n"
    "                         CT's table beside the head; its surface at ISO is then\n"
    "                         isosurf's pieces that bound that region\n"
    "  --keep-largest-value V the same, with the level V in the scan's units (such as 300 HU),\n"
    "                         taken as the isovalue the mapping gives V\n"
    "  --histogram FILE.png   draw the source values' histogram, log counts, with the\n"
    "                         percentiles and the suggested isovalue marked\n"
    "  --histogram-size WxH   the picture's size in pixels (default 800x400)\n"
    "  --labels               keep the scan's values as labels (a segmentation, an atlas): whole\n"
    "                         values only, kept as they are when all lie in 1..255, else stored\n"
    "                         as 1..N in ascending order; names and colours from a label table,\n"
    "                         recorded beside OUTPUT (OUTPUT.labels)\n"
    "  --only V,V,...         with --labels: keep only the labels of these values, the rest 0\n"
    "  --label-table FILE     with --labels: the label table (default: the NRRD's own segments,\n"
    "                         or INPUT.txt and INPUT.lut beside INPUT, less a final .gz)\n"
    "  --files                print every file INPUT reads, one a line (a MetaImage's or a\n"
    "                         detached NRRD's data files after its header), and convert nothing\n"
    "  -h, --help             print this help\n";

int usage(const std::string &why) { return UsageError("isoconvert", usage_text, why.c_str()); }

// X0:X1,Y0:Y1,Z0:Z1 with either bound of each range left empty: -1 in hi stands for the end.
bool ParseCrop(const char *text, int lo[3], int hi[3])
{
    const char *p = text;
    for (int a = 0; a < 3; a++) {
        lo[a] = 0, hi[a] = -1;
        if (*p != ':' && !ReadWholeNumber(p, &p, 0, 2147483647, &lo[a]))
            return false;
        if (*p++ != ':')
            return false;
        if (*p != ',' && *p != '\0' && !ReadWholeNumber(p, &p, 0, 2147483647, &hi[a]))
            return false;
        if (*p != (a < 2 ? ',' : '\0'))
            return false;
        p++;
    }
    return true;
}

// WIDTHxHEIGHT, each from 16 to 10000.
bool ParseSize(const char *text, int *width, int *height)
{
    const char *p = text;
    return ReadWholeNumber(p, &p, 16, 10000, width) && *p++ == 'x' && ReadWholeNumber(p, &p, 16, 10000, height) && !*p;
}

struct options {
    const char *input = nullptr, *output = nullptr;
    std::string mapping;  // "--range" or "--window", once
    double a = 0, b = 0;  // its two numbers
    bool crop = false;
    int crop_lo[3], crop_hi[3];
    std::vector<double> levels;
    int keep_largest = -1;  // the isovalue of --keep-largest; -1: not given
    const char *keep_value = nullptr;  // --keep-largest-value's V, mapped once the map is known
    double keep_value_number = 0;
    const char *histogram = nullptr;
    int histogram_width = 800, histogram_height = 400;
    bool labels = false;
    bool only_given = false;
    std::vector<long long> only;  // --only's values, ascending
    const char *label_table = nullptr;
    bool files = false;  // --files: list the files INPUT reads
};

// The values an option takes, as its error messages name them.
const valued_option value_options[] = {
    {"--range", 2, "two numbers, MIN MAX"},
    {"--window", 2, "two numbers, CENTER WIDTH"},
    {"--level", 1, "a number"},
    {"--crop", 1, "X0:X1,Y0:Y1,Z0:Z1"},
    {"--keep-largest", 1, "an isovalue, 0 to 255"},
    {"--keep-largest-value", 1, "a number in the scan's units"},
    {"--histogram", 1, "FILE.png"},
    {"--histogram-size", 1, "WIDTHxHEIGHT"},
    {"--only", 1, "label values, as V,V,..."},
    {"--label-table", 1, "FILE"},
};

// The format another tool would take a file for from its name's ending, or null: a volume
// file named so is still written as asked, with a warning.
const char *FormatNamedBy(const char *path)
{
    static const struct {
        const char *ending, *format;
    } endings[] = {{".nii", "NIfTI"}, {".nii.gz", "NIfTI"}, {".nrrd", "NRRD"}, {".nhdr", "NRRD"},
                   {".mhd", "MetaImage"}, {".mha", "MetaImage"}, {".dcm", "DICOM"}, {".gz", "gzip"},
                   {".png", "PNG"}, {".stl", "STL"}, {".ply", "PLY"}, {".obj", "OBJ"}, {".glb", "glTF"}};
    std::string name = path;
    for (char &ch : name)
        ch = (char)tolower((unsigned char)ch);
    for (const auto &e : endings) {
        const size_t n = strlen(e.ending);
        if (name.size() > n && name.compare(name.size() - n, n, e.ending) == 0)
            return e.format;
    }
    return nullptr;
}

// A number the mapping can hold: the scan's values are compared with it as floats.
bool InFloatRange(double v) { return std::fabs(v) <= FLT_MAX; }

std::string FloatLimit()
{
    char text[32];
    snprintf(text, sizeof text, "%g", FLT_MAX);
    return text;
}

// Fills *o from argv; returns -1 to go on, or the exit status (0 after --help).
int ParseCommandLine(int argc, char **argv, options *o)
{
    const char *paths[2] = {nullptr, nullptr};
    int count = 0;
    bool options_end = false, histogram_size = false;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (options_end || arg == "-" || arg[0] != '-') {
            if (count == 2)
                return usage("too many arguments");
            paths[count++] = argv[i];
            continue;
        }
        if (arg == "--") {  // what follows is a file, even when it begins with -
            options_end = true;
            continue;
        }
        if (IsHelpOption(argv[i])) {
            fputs(usage_text, stdout);
            return 0;
        }
        // An option's values must be there; one that begins "--" is the next option instead.
        const std::string missing =
            MissingValue(value_options, (int)(sizeof value_options / sizeof *value_options), argc, argv, i);
        if (!missing.empty())
            return usage(missing);
        if (arg == "--range" || arg == "--window") {
            if (!o->mapping.empty())
                return usage("give one --range or --window");
            if (!ParseRealNumber(argv[i + 1], &o->a) || !ParseRealNumber(argv[i + 2], &o->b))
                return usage(arg + " takes two numbers");
            o->mapping = arg;
            i += 2;
        } else if (arg == "--level") {
            double v;
            if (!ParseRealNumber(argv[++i], &v))
                return usage("--level takes a number");
            if (!InFloatRange(v))
                return usage("--level " + std::string(argv[i]) + " is outside the float range (magnitudes up to " +
                         FloatLimit() + ")");
            o->levels.push_back(v);
        } else if (arg == "--crop") {
            if (!ParseCrop(argv[++i], o->crop_lo, o->crop_hi))
                return usage("--crop takes X0:X1,Y0:Y1,Z0:Z1, voxel indices of 0 or more");
            o->crop = true;
        } else if (arg == "--keep-largest") {
            if (o->keep_value)
                return usage("give one --keep-largest or --keep-largest-value");
            if (!ParseWholeNumber(argv[++i], 0, 255, &o->keep_largest))
                return usage("--keep-largest takes an isovalue, a whole number from 0 to 255");
        } else if (arg == "--keep-largest-value") {
            if (o->keep_largest >= 0)
                return usage("give one --keep-largest or --keep-largest-value");
            o->keep_value = argv[++i];
            if (!ParseRealNumber(o->keep_value, &o->keep_value_number))
                return usage("--keep-largest-value takes a number in the scan's units");
        } else if (arg == "--files") {
            o->files = true;
        } else if (arg == "--histogram") {
            o->histogram = argv[++i];
        } else if (arg == "--labels") {
            o->labels = true;
        } else if (arg == "--only") {
            if (!ParseLabelValues(argv[++i], &o->only))
                return usage("--only takes label values, whole numbers as V,V,...");
            o->only_given = true;
        } else if (arg == "--label-table") {
            o->label_table = argv[++i];
        } else if (arg == "--histogram-size") {
            if (!ParseSize(argv[++i], &o->histogram_width, &o->histogram_height))
                return usage("--histogram-size takes WIDTHxHEIGHT, 16 to 10000 pixels each");
            histogram_size = true;
        } else {
            return usage("unknown option " + arg);
        }
    }
    if (argc == 1)
        return usage("");
    if (o->labels) {
        // Labels are categories, kept as they are: nothing maps them to levels.
        const char *clash = !o->mapping.empty() ? o->mapping.c_str() : !o->levels.empty() ? "--level"
                            : o->keep_largest >= 0                  ? "--keep-largest"
                            : o->histogram                          ? "--histogram"
                                                                    : nullptr;
        if (clash)
            return usage(std::string("--labels keeps the scan's values as labels: ") + clash +
                         " maps values to levels, and cannot be given with it");
        if (count == 1)
            return usage("OUTPUT is missing: --labels writes a volume file");
    } else if (o->only_given || o->label_table) {
        return usage(std::string(o->only_given ? "--only" : "--label-table") + " is for --labels, which is not given");
    }
    std::sort(o->only.begin(), o->only.end());
    o->only.erase(std::unique(o->only.begin(), o->only.end()), o->only.end());
    if (std::binary_search(o->only.begin(), o->only.end(), 0LL))
        return usage("--only takes labels, and 0 is the background");
    if (count == 0)
        return usage("INPUT is missing");
    if (o->files && (count != 1 || argc != 3))
        return usage("--files takes INPUT alone");
    if (count == 1 && o->levels.empty() && !o->histogram && !o->files)
        return usage("OUTPUT is missing: it may be left out only with --level or --histogram");
    if (histogram_size && !o->histogram)
        return usage("--histogram-size sizes the picture of --histogram, which is not given");
    if (!o->mapping.empty()) {
        // Both ends of the range, and its width, as floats; an empty range maps nothing.
        const bool window = o->mapping == "--window";
        const double lo = window ? o->a - o->b / 2 : o->a, hi = window ? o->a + o->b / 2 : o->b;
        char text[160];
        snprintf(text, sizeof text, "%s %g %g", o->mapping.c_str(), o->a, o->b);
        if (!InFloatRange(o->a) || !InFloatRange(o->b) || !InFloatRange(lo) || !InFloatRange(hi) ||
            !InFloatRange(hi - lo))
            return usage(std::string(text) + " reaches outside the float range (magnitudes up to " + FloatLimit() +
                         ")");
        if (!window && !(lo < hi))
            return usage("--range needs MIN below MAX");
        if (window && !(o->b > 0))
            return usage("--window needs a WIDTH above 0");
        if (!(lo < hi) || !((hi - lo) / 255 >= DBL_MIN))
            return usage(std::string(text) + " gives a range too narrow to map at the values' precision");
    }
    o->input = paths[0];
    o->output = paths[1];
    return -1;
}

// "value + 1024", "value", "value - 10": the term value - lo, readable.
std::string MinusTerm(double lo)
{
    char text[64];
    if (lo == 0)
        return "value";
    snprintf(text, sizeof text, "value %c %g", lo < 0 ? '+' : '-', std::fabs(lo));
    return text;
}

// Where a source value falls against the mapped range lo..hi.
const char *outside(double v, double lo, double hi)
{
    return v < lo ? " (below the mapped range: clamped)" : v > hi ? " (above the mapped range: clamped)" : "";
}

// A CT's values are Hounsfield units: skin (the air to tissue boundary) and bone.
void PrintCtLevels(double lo, double hi)
{
    const int skin = -400, bone = 300;
    printf("CT, values in Hounsfield units: skin (%d HU) at isovalue %d%s, bone (%d HU) at isovalue %d%s\n", skin,
           ValueToByte(skin, lo, hi), outside(skin, lo, hi), bone, ValueToByte(bone, lo, hi),
           outside(bone, lo, hi));
}

// The histogram picture: the data's whole finite range left to right, labelled in values
// and in the bytes map_lo..map_hi maps them to, the percentiles in blue, the suggested
// isovalue's value in red. Integers of fewer distinct values than
// columns get a bin each, centred on its value, so that no column falls between two values.
bool WriteHistogram(const scan &s, const options &o, double map_lo, double map_hi, const value_percentiles *p,
                    const double *suggested, std::string *error)
{
    double lo, hi;
    if (!ScanValueRange(s, &lo, &hi))
        lo = hi = 0;
    const int width = o.histogram_width;
    const int columns = HistogramPlot(width, o.histogram_height).width;  // the rest holds the axes
    int bins = columns;
    bool integers = s.type != SCAN_FLOAT32 && s.type != SCAN_FLOAT64;
    if ((integers && hi - lo + 1 <= columns) || !(hi > lo)) {
        bins = integers ? (int)(hi - lo + 1) : 1;
        lo -= 0.5;
        hi += 0.5;
    }
    std::vector<histogram_mark> marks;
    if (p)
        for (double v : {p->p1, p->p50, p->p99})
            marks.push_back({v, {0, 90, 220}});
    if (suggested)
        marks.push_back({*suggested, {220, 0, 0}});
    std::vector<uint64_t> counts = ValueHistogram(s, lo, hi, bins);
    if (!WriteHistogramPng(o.histogram, counts, width, o.histogram_height, lo, hi, map_lo, map_hi, marks, error))
        return false;
    printf("histogram: %s, %d x %d pixels: source values %g .. %g from left to right, counts on a log scale; "
           "dashed lines: the percentiles in blue, the suggested isovalue in red\n",
           o.histogram, width, o.histogram_height, lo, hi);
    return true;
}

// The scan's place in the scanner's frame, for the volume's header (isosurf's meshes).
scan_space SpaceOf(const scan &s)
{
    scan_space space;
    for (int k = 0; k < 3; k++)
        space.origin[k] = s.origin[k];
    for (int k = 0; k < 9; k++)
        space.direction[k] = s.direction[k];
    return space;
}

// isoconvert --labels: the scan's whole values kept as labels, numbered into 1..255 where they
// do not all lie there, named and coloured from a label table that is recorded beside the
// volume. Returns the exit status.
int ConvertLabels(const scan &s, const options &o)
{
    std::vector<long long> labels;
    std::string error;
    if (!GatherScanLabels(s, o.only, &labels, &error)) {
        fprintf(stderr, "isoconvert: %s: --labels takes whole-valued data: %s\n", o.input, error.c_str());
        return 1;
    }
    if (labels.size() > 255) {
        fprintf(stderr,
                "isoconvert: %s: %zu distinct non-zero labels, more than the 255 a volume file holds; keep some "
                "with --only V,V,...\n",
                o.input, labels.size());
        return 1;
    }
    for (long long v : o.only)
        if (!std::binary_search(labels.begin(), labels.end(), v))
            printf("WARNING: --only %lld: no voxel holds the label %lld\n", v, v);
    label_table names;
    std::vector<std::string> sources;
    if (!FindScanLabels(o.input, o.label_table, &names, &sources, &error)) {
        fprintf(stderr, "isoconvert: %s\n", error.c_str());
        return 1;
    }
    const label_table table = StoreLabels(labels, names);
    const bool as_is = std::all_of(table.entries.begin(), table.entries.end(),
                                   [](const label_entry &e) { return e.stored == e.value; });
    if (labels.empty())
        printf("WARNING: no voxel holds a label%s: every voxel is written as 0\n",
               o.only.empty() ? "" : " that --only lists");
    else
        printf("labels: %zu distinct non-zero values%s, %lld .. %lld, %s\n", labels.size(),
               o.only.empty() ? "" : " (of those --only lists)", labels.front(), labels.back(),
               as_is ? "kept as they are" : "stored as 1 .. N in ascending order");
    if (!sources.empty()) {
        size_t named = 0, coloured = 0;
        for (const label_entry &e : table.entries)
            named += e.named, coloured += e.coloured;
        std::string files;
        for (const std::string &f : sources)
            files += (files.empty() ? "" : ", ") + f;
        printf("label table: %s: %zu of the %zu labels named, %zu coloured\n", files.c_str(), named,
               table.entries.size(), coloured);
    }
    for (const label_entry &t : table.entries) {
        const label_entry e = LabelFor(table, t.stored);
        printf("label %lld%s: %s, colour %d %d %d%s\n", e.value,
               as_is ? "" : (" (stored " + std::to_string(e.stored) + ")").c_str(), e.name.c_str(), e.rgb[0],
               e.rgb[1], e.rgb[2], e.coloured ? "" : " (palette)");
    }
    std::vector<unsigned char> bytes((size_t)s.nx * s.ny * s.nz);
    MapLabelsToBytes(s, table, bytes.data());

    std::string labels_name;
    if (!WriteVolumeLabels(o.output, table, &labels_name, &error)) {
        fprintf(stderr, "isoconvert: %s\n", error.c_str());
        return 1;
    }
    const std::string note = std::string(o.input) + " (" + s.format + ", " + ScanTypeName(s.type) + ", " +
                             std::to_string(labels.size()) + " labels" +
                             (as_is ? "" : ", stored as 1 .. N in ascending order") + ")";
    const scan_space space = SpaceOf(s);
    if (!WriteVolume(o.output, note.c_str(), bytes.data(), s.nx, s.ny, s.nz, s.sx, s.sy, s.sz, &error, &space,
                     nullptr, labels_name.c_str())) {
        std::string path = o.output;
        path = path.substr(0, path.rfind('/') + 1) + labels_name;  // no table without its volume
        remove(path.c_str());
        fprintf(stderr, "isoconvert: %s\n", error.c_str());
        return 1;
    }
    printf("Wrote %s, with its label table %s\n", o.output, labels_name.c_str());
    return 0;
}

// Where a file lies, so that two names of one file compare equal: its device and inode when it
// exists, else its folder's real path and its own name.
struct file_place {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    std::string path;
};

file_place PlaceOf(const std::string &name)
{
    file_place p;
    struct stat st;
    if (stat(name.c_str(), &st) == 0) {
        p.exists = true, p.device = st.st_dev, p.inode = st.st_ino;
        return p;
    }
    const size_t slash = name.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
    char *real = realpath(folder.c_str(), nullptr);
    p.path = std::string(real ? real : folder.c_str()) + "/" + name.substr(slash == std::string::npos ? 0 : slash + 1);
    free(real);
    return p;
}

bool SamePlace(const file_place &a, const file_place &b)
{
    return a.exists && b.exists ? a.device == b.device && a.inode == b.inode : !a.exists && !b.exists && a.path == b.path;
}

// The files the conversion reads: the input, the data files its header names, and the files
// of a DICOM directory. An output that is one of them would be replaced by its own conversion,
// and the two outputs must be two files. Returns the usage error's status, or -1.
int RefuseOutputsOverInputs(const options &o)
{
    std::vector<std::pair<std::string, std::string>> read;  // the file, and how it is the input's
    read.push_back({o.input, "the input itself"});
    struct stat st;
    if (stat(o.input, &st) == 0 && S_ISDIR(st.st_mode)) {
        if (DIR *dir = opendir(o.input)) {
            while (dirent *e = readdir(dir))
                read.push_back({std::string(o.input) + "/" + e->d_name, "a file of the input's folder"});
            closedir(dir);
        }
    } else {
        const std::vector<std::string> files = ScanFiles(o.input);  // the input, then its data files
        for (size_t k = 1; k < files.size(); k++)
            read.push_back({files[k], "the input's data file " + files[k]});
    }
    const struct {
        const char *file, *what;
    } outputs[] = {{o.output, "the output"}, {o.histogram, "--histogram"}};
    std::vector<file_place> read_places;
    for (const auto &r : read)
        read_places.push_back(PlaceOf(r.first));
    for (const auto &out : outputs) {
        if (!out.file)
            continue;
        const file_place place = PlaceOf(out.file);
        if (!place.exists)
            continue;  // a file that is not there yet cannot be one the conversion reads
        for (size_t k = 0; k < read.size(); k++)
            if (SamePlace(place, read_places[k]))
                return usage(std::string(out.what) + " '" + out.file + "' is " + read[k].second +
                             ": writing it would replace what is read");
    }
    if (o.output && o.histogram && SamePlace(PlaceOf(o.output), PlaceOf(o.histogram)))
        return usage(std::string("the output and --histogram are both '") + o.output + "': give them two names");
    return -1;
}

} // namespace

int main(int argc, char **argv)
{
    options o;
    int status = ParseCommandLine(argc, argv, &o);
    if (status >= 0)
        return status;
    status = RefuseOutputsOverInputs(o);
    if (status >= 0)
        return status;

    if (o.files) {
        for (const std::string &file : ScanFiles(o.input))
            printf("%s\n", file.c_str());
        return 0;
    }
    printf("Reading %s\n", o.input);
    fflush(stdout);  // a large scan takes a while; show what is being read first
    scan s;
    std::string error;
    if (!ReadScan(o.input, &s, &error)) {
        fprintf(stderr, "isoconvert: %s\n", error.c_str());
        return 1;
    }
    printf("%s, %s, %d x %d x %d voxels, spacing %g %g %g\n", s.format.c_str(), ScanTypeName(s.stored_type), s.nx,
           s.ny, s.nz, s.sx, s.sy, s.sz);
    if (s.slope != 1 || s.intercept != 0)
        printf("rescaled by the file's slope and intercept: value = stored * %g %c %g, read as %s\n", s.slope,
               s.intercept < 0 ? '-' : '+', std::fabs(s.intercept), ScanTypeName(s.type));
    else if (s.type != s.stored_type)
        printf("read as %s\n", ScanTypeName(s.type));
    printf("origin %g %g %g\n", s.origin[0], s.origin[1], s.origin[2]);
    // The grid is written as stored: a mesh of it lines up with the scan, shifted by the
    // origin (isosurf --origin), only when the directions are the axes themselves.
    const double *d = s.direction;
    const bool identity = d[0] == 1 && d[1] == 0 && d[2] == 0 && d[3] == 0 && d[4] == 1 && d[5] == 0 && d[6] == 0 &&
                          d[7] == 0 && d[8] == 1;
    printf("direction %g %g %g, %g %g %g, %g %g %g%s\n", d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7], d[8],
           identity ? "" : " (not the identity: the grid is written as stored, not turned)");
    bool scales;
    const std::string fault = FindDirectionFault(d, &scales);
    if (!fault.empty())  // recorded as it is; what isosurf makes of it is said here, once
        printf("WARNING: the direction is not a rotation: %s; %s\n", fault.c_str(),
               scales ? "isosurf exports meshes of this volume in grid coordinates"
                      : "isosurf's meshes follow its sheared axes, their normals turned to stay normal");
    for (const std::string &note : s.notes)
        printf("%s\n", note.c_str());
    if (o.crop) {
        const int dims[3] = {s.nx, s.ny, s.nz};
        for (int a = 0; a < 3; a++)
            if (o.crop_hi[a] < 0)
                o.crop_hi[a] = dims[a];
        if (!CropScan(&s, o.crop_lo, o.crop_hi, &error)) {
            fprintf(stderr, "isoconvert: %s: %s\n", o.input, error.c_str());
            return 1;
        }
        printf("cropped to %d:%d,%d:%d,%d:%d: %d x %d x %d voxels, origin %g %g %g\n", o.crop_lo[0], o.crop_hi[0],
               o.crop_lo[1], o.crop_hi[1], o.crop_lo[2], o.crop_hi[2], s.nx, s.ny, s.nz, s.origin[0], s.origin[1],
               s.origin[2]);
    }

    if (o.labels)
        return ConvertLabels(s, o);

    size_t n = (size_t)s.nx * s.ny * s.nz;
    std::vector<unsigned char> bytes(n);
    char how[160];
    double lo = 0, hi = 255;  // unsigned 8-bit data copied unchanged: the identity
    if (s.type == SCAN_UINT8 && o.mapping.empty()) {
        memcpy(bytes.data(), s.data.data(), n);
        snprintf(how, sizeof how, "copied unchanged");
        printf("unsigned 8-bit data: copied unchanged\n");
        printf("mapping: isovalue = value\n");
    } else {
        char source[96];
        if (o.mapping == "--window") {
            lo = o.a - o.b / 2;
            hi = o.a + o.b / 2;
            snprintf(source, sizeof source, "--window %g %g", o.a, o.b);
        } else if (o.mapping == "--range") {
            lo = o.a, hi = o.b;
            snprintf(source, sizeof source, "--range");
        } else if (ScanValueRange(s, &lo, &hi)) {
            snprintf(source, sizeof source, "data minimum and maximum");
        } else {
            lo = hi = 0;
            snprintf(source, sizeof source, "no finite value in the data");
        }
        snprintf(how, sizeof how, "%g .. %g mapped to 0 .. 255", lo, hi);
        printf("range %g .. %g (%s) mapped to 0 .. 255, values outside clamped\n", lo, hi, source);
        if (hi > lo) {
            double step = (hi - lo) / 255;
            char back[64] = "";
            if (lo != 0)
                snprintf(back, sizeof back, "%g + ", lo);
            printf("mapping: isovalue = (%s) / %g, rounded; value = %s%g * isovalue\n", MinusTerm(lo).c_str(), step,
                   back, step);
        } else {
            printf("WARNING: the range is empty: every voxel is written as 0\n");
        }
        size_t nans = MapToBytes(s, lo, hi, bytes.data());
        if (nans > 0)
            printf("%zu NaN voxels written as 0\n", nans);
    }
    if (o.keep_value) {
        const double v = o.keep_value_number;
        if (!(hi > lo && v >= lo && v <= hi)) {
            fprintf(stderr, "isoconvert: --keep-largest-value %s is outside the mapped range %g .. %g\n", o.keep_value,
                    lo, hi);
            return 2;
        }
        o.keep_largest = ValueToByte(v, lo, hi);
        printf("--keep-largest-value %g: isovalue %d\n", v, o.keep_largest);
    }
    if (o.keep_largest >= 0) {
        region_summary r;
        if (!KeepLargestRegion(bytes.data(), s.nx, s.ny, s.nz, (unsigned char)o.keep_largest, &r)) {
            fprintf(stderr, "isoconvert: not enough memory to find the regions above %d (4 to 8 bytes a voxel)\n",
                    o.keep_largest);
            return 1;
        }
        if (r.regions == 0)
            printf("largest region above %d: no voxel is above %d: there is no region to keep\n", o.keep_largest,
                   o.keep_largest);
        else
            printf("largest region above %d: kept 1 of %lld regions, %lld voxels; %lld voxels of the others set to "
                   "0\n", o.keep_largest, r.regions, r.kept_voxels, r.cleared_voxels);
        snprintf(how + strlen(how), sizeof how - strlen(how), ", largest region above %d kept", o.keep_largest);
    }
    byte_histogram h = HistogramOf(bytes.data(), n);
    byte_percentiles bp = PercentilesOf(h);
    printf("output percentiles (0..255): 1st %d, 50th %d, 99th %d\n", bp.p1, bp.p50, bp.p99);
    value_percentiles vp;
    bool have_percentiles = ScanPercentiles(s, &vp);
    if (have_percentiles)
        printf("source percentiles: 1st %g, 50th %g, 99th %g\n", vp.p1, vp.p50, vp.p99);
    int suggested = OtsuThreshold(h);
    double suggested_value = ByteToValue(suggested, lo, hi);
    if (suggested >= 0)
        printf("suggested isovalue %d (value %g): Otsu's threshold of the output's histogram\n", suggested,
               suggested_value);
    else
        printf("no suggested isovalue: every output voxel is %d\n", bp.p50);
    double data_lo, data_hi;
    const bool ct = s.modality == "CT" || (ScanValueRange(s, &data_lo, &data_hi) && LooksLikeHounsfield(data_lo, data_hi));
    if (ct)
        PrintCtLevels(lo, hi);
    for (double v : o.levels)
        printf("level %g: isovalue %d%s\n", v, ValueToByte(v, lo, hi), outside(v, lo, hi));
    if (o.histogram && !WriteHistogram(s, o, lo, hi, have_percentiles ? &vp : nullptr,
                                       suggested >= 0 ? &suggested_value : nullptr, &error)) {
        fprintf(stderr, "isoconvert: %s\n", error.c_str());
        return 1;
    }
    if (!o.output)
        return 0;
    if (const char *format = FormatNamedBy(o.output))
        fprintf(stderr, "isoconvert: WARNING: '%s' is named like a %s file, but is written as a volume file for "
                        "isoview and isosurf\n",
                o.output, format);

    std::string note = std::string(o.input) + " (" + s.format + ", " + ScanTypeName(s.type) + ", " + how + ")";
    // The scan's place in the scanner's frame goes into the header, for isosurf's meshes.
    const scan_space space = SpaceOf(s);
    // The map back to the scan's values, for thresholds in its own units (isosurf --value);
    // an empty range maps every value to 0 and has no way back.
    value_scale values;
    values.offset = lo;
    values.step = (hi - lo) / 255;
    values.units = ct ? "HU" : "unknown";
    if (!WriteVolume(o.output, note.c_str(), bytes.data(), s.nx, s.ny, s.nz, s.sx, s.sy, s.sz, &error, &space,
                     hi > lo ? &values : nullptr)) {
        fprintf(stderr, "isoconvert: %s\n", error.c_str());
        return 1;
    }
    printf("Wrote %s\n", o.output);
    return 0;
}
