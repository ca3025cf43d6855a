// The headless surface tool: loads a volume, runs the viewer's fill for one display mode,
// prints a summary line and optionally exports or measures the surface as a welded mesh; or
// draws the viewer's first picture offscreen as PNG; or suggests an isovalue from the
// volume's histogram.
#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/system.h"
#include "surface/arrays.h"
#include "command_line.h"
#include "isosurf_ranks.h"
#include "surface/startup.h"
#include "export/label_export.h"
#include "surface/surface_vertex.h"
#include "export/surface_export.h"
#include "export/surface_stream.h"
#include "volume/label_table.h"
#include "volume/scan_space.h"
#include "volume/value_map.h"
#include "viewer/picture.h"
#include "viewer/viewer.h"
#include "volume/value_scale.h"
#include "volume/volume.h"

// The whole help: printed by --help, and after a bad command line on stderr.
static const char usage_text[] =
    "usage: isosurf [options] VOLUME ISOVALUE\n"
    "       isosurf --picture FILE.png [--size WxH] [--turn X,Y] [--mode M] VOLUME ISOVALUE\n"
    "       isosurf --picture FILE.png --labels [--only V] [--size WxH] [--turn X,Y] VOLUME\n"
    "       isosurf [options] --value V VOLUME\n"
    "       isosurf --suggest VOLUME\n"
    "       isosurf --labels [options] VOLUME\n"
    "Loads VOLUME with the viewer's reader, fills the geometry of one display mode at ISOVALUE\n"
    "(a whole number from 0 to 255) and prints a summary line.\n"
    "options:\n"
    "  --value V                    the surface where the scan's values reach V, in the scan's\n"
    "                               units (such as 300 for bone in a CT's HU), from the map\n"
    "                               isoconvert records in VOLUME, in place of ISOVALUE\n"
    "  --mode surface|points|boxes  the display mode to fill (default surface)\n"
    "  --epsilon E                  half-width of the points and boxes band, 0 to 255 (default 0)\n"
    "  --threads K                  fill with K threads (default 0: every core)\n"
    "  --repeat N                   run the fill N times on the same arrays, so that every fill\n"
    "                               after the first is warm\n"
    "  -o FILE                      write the surface as a welded mesh, its format from the name:\n"
    "                               .stl (binary), .ply (binary), .obj or .glb (glTF binary)\n"
    "  --measure                    print the surface's measures without writing it\n"
    "  --cap                        close the exported surface where it meets the grid's faces\n"
    "  --largest                    export only the largest connected piece, by area\n"
    "  --simplify E                 reduce the exported mesh by edge collapses, every removed vertex\n"
    "                               and the points checked on each changed triangle within E times\n"
    "                               the smallest voxel size, and every point of the full surface's\n"
    "                               triangles shown within it where the line says so; its open edges\n"
    "                               kept where they are (with --labels: each interface between two\n"
    "                               labels, its junctions kept)\n"
    "  --origin X Y Z               the scan's origin in the scanner's LPS frame, in place of the\n"
    "                               one the volume file records (with --grid: a shift)\n"
    "  --ras                        export in the RAS frame of NIfTI tools (x and y negated)\n"
    "                               instead of the LPS frame of DICOM and ITK\n"
    "  --grid                       export in grid coordinates (voxel index times voxel size),\n"
    "                               the viewer's, instead of the scanner's frame\n"
    "  --midpoints                  export the vertices at their edges' midpoints, as the viewer\n"
    "                               draws them, instead of where the values cross the isovalue\n"
    "  --no-normals                 write no vertex normals (PLY, OBJ, glTF; STL keeps its facet\n"
    "                               normals)\n"
    "  --picture FILE.png           draw the viewer's first picture of VOLUME at ISOVALUE, as its\n"
    "                               window shows it (ISOVIEW_SURFACE and ISOVIEW_DRAW as there),\n"
    "                               offscreen, without an X server, and write it as PNG\n"
    "  --size WxH                   with --picture: its size in pixels (default 640x480, the\n"
    "                               window's), up to the GL's limit\n"
    "  --turn X,Y                   with --picture: X degrees added to the eye's turn about z and\n"
    "                               Y to its elevation, as a drag turns it\n"
    "  --isovalue-of V              print the viewer's isovalue for V in the scan's units (the byte a\n"
    "                               voxel of value V is written as) as the line isovalue=N, from\n"
    "                               VOLUME's map alone, instead of filling\n"
    "  --suggest                    print the histogram's percentiles and the isovalue that best\n"
    "                               separates object from background (Otsu's threshold) as the\n"
    "                               line suggested_isovalue=N, instead of filling\n"
    "  --stream                     read VOLUME a slab of z-slices at a time and write the surface\n"
    "                               as it is made, for volumes past memory and past 2^31 voxels:\n"
    "                               -o FILE.ply or FILE.stl (binary), welded and wound as the\n"
    "                               export; the measures that can be summed; --cap, --origin,\n"
    "                               --ras, --grid,\n"
    "                               --midpoints, --no-normals;\n"
    "                               under mpirun each process takes a range of slabs\n"
    "  --labels                     make every non-zero label's closed surface in one pass, each\n"
    "                               named and coloured from the volume's label table, where two\n"
    "                               labels touch the same triangles in both: -o SCENE.glb writes\n"
    "                               one glTF scene, -o 'DIR/{name}.ply' one file a label in any\n"
    "                               of the four formats ({name} or {value}; OBJ with a .mtl);\n"
    "                               one measures line a label, then their total\n"
    "  --only V,V,...               with --labels: only the labels of these values\n"
    "  --smooth N                   with --labels: N rounds of the smoothing filter (default 16;\n"
    "                               more is smoother and slower)\n"
    "  --no-smooth                  with --labels: the surfaces at the edges' midpoints, not smoothed\n"
    "  --memory SIZE                with --stream: the memory this process may use, such as 2G or\n"
    "                               512M (default: a quarter of the machine's)\n"
    "  --slab-slices N              with --stream: slices a slab, 2 or more, adjacent slabs sharing\n"
    "                               one (default: as many as --memory allows)\n"
    "  --no-progress                with --stream: no progress line on stderr\n"
    "  --                           ends the options: what follows is VOLUME and ISOVALUE\n"
    "  -h, --help                   print this help\n";

// The options that take values: how many, and what they take (the usage error's words).
static const valued_option valued_options[] = {
    {"--memory", 1, "a size such as 2G, 512M or 1000000 (bytes)"},
    {"--slab-slices", 1, "a whole number from 2 to 2147483647"},
    {"--mode", 1, "surface, points or boxes"},
    {"--epsilon", 1, "a whole number from 0 to 255"},
    {"--threads", 1, "a whole number from 0 to 4096"},
    {"--repeat", 1, "a whole number from 1 to 1000000"},
    {"-o", 1, "FILE.stl, FILE.ply, FILE.obj or FILE.glb"},
    {"--only", 1, "label values, as V,V,..."},
    {"--simplify", 1, "a number of voxel widths above 0"},
    {"--smooth", 1, "a whole number from 0 to 1000"},
    {"--origin", 3, "three numbers, X Y Z"},
    {"--picture", 1, "FILE.png"},
    {"--size", 1, "WIDTHxHEIGHT, such as 1920x1080"},
    {"--turn", 1, "two numbers of degrees, X,Y"},
    {"--value", 1, "a number in the scan's units"},
    {"--isovalue-of", 1, "a number in the scan's units"},
};

static int usage(const char *why) { return UsageError("isosurf", usage_text, why); }

// --suggest: the loaded grid's byte percentiles and Otsu's threshold, the last line for scripts.
static int PrintSuggestion()
{
    byte_histogram h = HistogramOf(volume, (size_t)nx * ny * nz);
    if ((size_t)nx * ny * nz > 0) {
        byte_percentiles p = PercentilesOf(h);
        printf("percentiles (0..255): 1st %d, 50th %d, 99th %d\n", p.p1, p.p50, p.p99);
    }
    int suggested = OtsuThreshold(h);
    if (suggested < 0) {
        suggested = PercentilesOf(h).p50;  // the one value there is (0 for no voxels)
        fprintf(stderr, "isosurf: WARNING: the voxels hold a single value: no isovalue separates them\n");
    }
    printf("suggested_isovalue=%d\n", suggested);
    return 0;
}

// The export's lines: one for each shaping step done, then the file written or the measures.
// The frames a mesh can be exported in.
enum mesh_frame { FRAME_LPS, FRAME_RAS, FRAME_GRID };

// The map from grid coordinates to the frame asked for: origin + matrix * p. The scanner's
// frame is the one the volume file records (isoconvert's header lines): from the header the
// reader kept when the volume is loaded, so that a pipe is read once, else from the file. A
// file without them, and --grid, keep grid coordinates, shifted by --origin as given. Lines that
// do not read are warned about, and the grid's coordinates kept; a direction that is no frame
// (not finite, or scaling the grid) is refused: false, with the message printed.
static bool FindMeshFrame(const char *volume_name, bool loaded, mesh_frame frame, bool origin_given,
                          double origin[3], double matrix[9])
{
    scan_space space;
    std::string error;
    bool refused = false;
    const bool recorded = frame != FRAME_GRID && (loaded ? ParseScanSpace(volume_name, volume_free_lines, &space, &error,
                                                                          &refused)
                                                         : ReadScanSpace(volume_name, &space, &error, &refused));
    if (refused) {
        fprintf(stderr, "isosurf: %s: it places the grid in no scanner's frame (--grid exports in grid coordinates)\n",
                error.c_str());
        return false;
    }
    if (!error.empty())
        fprintf(stderr, "isosurf: WARNING: %s: exporting in grid coordinates\n", error.c_str());
    else if (frame == FRAME_RAS && !recorded)
        fprintf(stderr, "isosurf: WARNING: '%s' records no scanner frame: exporting in grid coordinates\n",
                volume_name);
    if (!recorded)
        return true;
    for (int k = 0; k < 9; k++)
        matrix[k] = space.direction[k];
    for (int k = 0; k < 3 && !origin_given; k++)
        origin[k] = space.origin[k];
    if (frame == FRAME_RAS) {  // RAS is LPS with x and y negated: the first two rows
        origin[0] = -origin[0], origin[1] = -origin[1];
        for (int k = 0; k < 6; k++)
            matrix[k] = -matrix[k];
    }
    return true;
}

// The loaded volume's frame (FindMeshFrame), refused where it puts the grid (with its caps
// when `cap`) past the float range: then the exit status, 2 when --origin does it (a bad
// command line), else 1; 0 when it fits.
static int FindLoadedFrame(const char *volume_name, mesh_frame frame, bool cap, bool origin_given, double origin[3],
                           double matrix[9])
{
    if (!FindMeshFrame(volume_name, true, frame, origin_given, origin, matrix))
        return 1;
    const long long dims[3] = {nx, ny, nz};
    const float size[3] = {sizex, sizey, sizez};
    bool by_origin;
    const std::string past = FindFramePastFloats(volume_name, dims, size, cap, origin_given, origin, matrix, &by_origin);
    if (by_origin)
        return usage(past.c_str());
    if (!past.empty()) {
        fprintf(stderr, "isosurf: %s\n", past.c_str());
        return 1;
    }
    return 0;
}

static void PrintExport(const export_request &r, const export_result &e)
{
    if (e.kept_largest && e.largest.pieces == 0) {
        printf("largest piece: the surface is empty: there is no piece to keep\n");
    } else if (e.kept_largest) {
        const largest_piece &l = e.largest;
        printf("largest piece: kept 1 of %lld pieces, %.2f%% of the area (%.9g of %.9g)\n", l.pieces,
               l.total_area > 0 ? 100 * l.kept_area / l.total_area : 100.0, l.kept_area, l.total_area);
    }
    if (e.simplified) {
        const bounded_simplify &s = e.simplify;
        const deviation &d = s.measured;
        auto widths = [&](double v) { return e.voxel_width > 0 ? v / e.voxel_width : 0.0; };
        auto largest = [&](const deviation &x) {
            char text[64];
            if (std::isinf(x.largest))
                snprintf(text, sizeof text, "over %.3g", widths(e.reach));
            else
                snprintf(text, sizeof text, "%.3g", widths(x.largest));
            return std::string(text);
        };
        const deviation &b = s.measured_back;
        if (s.result.triangles_before == 0)
            printf("simplified: there is no surface to reduce\n");
        else if (s.result.triangles_after == s.result.triangles_before && !s.kept_full)
            printf("simplified: nothing could be removed within %.3g voxel widths; the full mesh of %lld triangles "
                   "is kept\n",
                   r.simplify, s.result.triangles_before);
        else
            printf("simplified: %lld -> %lld triangles at a target of %.3g voxel widths (attempt %d), every removed "
                   "vertex within %.3g of its triangle; measured on %lld points of the reduced surface: %.2f%% within %.3g, "
                   "99.9th percentile %.3g, largest %s; shown over each whole triangle of the full surface (%lld, "
                   "%lld vertices put back): %.2f%% within %.3g, %s\n",
                   s.result.triangles_before, s.result.triangles_after, widths(s.target), s.attempts,
                   widths(s.result.farthest), d.points, d.points ? 100.0 * d.within / d.points : 0.0, r.simplify,
                   widths(d.p999), largest(d).c_str(), b.points, s.inserted, b.points ? 100.0 * b.within / b.points : 0.0,
                   r.simplify,
                   s.unshown ? (std::to_string(s.unshown) + " not shown").c_str()
                             : ("every point at most " + largest(b)).c_str());
        if (s.kept_full)
            printf("simplified: %s; the full mesh is written instead\n",
                   !s.whole ? "the reduced mesh was not whole" : "the reduced surface is not within the bound");
    }
    if (!e.measured)
        return;
    const std::string measures = FormatMeasures(e.measures);
    if (!r.output)
        printf("measures: %s\n", measures.c_str());
    else if (e.written)
        printf("wrote %s: %s, %lld bytes, %s\n", r.output, NameMeshFormat(r.format), e.bytes, measures.c_str());
}

static double MillisecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// --picture: the offscreen context first, so that a machine without one, or a size past the
// GL's limit, is told before the volume is read.
static int RunPicture(const picture_request &picture, int mode, int eps, int threads, const char *volume_name,
                      unsigned char iso)
{
    std::string error;
    const int opened = OpenPicture(picture, &error);
    if (opened != PICTURE_DONE) {
        fprintf(stderr, "isosurf: %s\n", error.c_str());
        return opened;
    }
    initialize_volume(volume_name, iso, "isosurf");
    display_mode = mode;
    epsilon = (unsigned char)eps;
    fill_threads = threads;
    const int drawn = DrawPicture(picture, &error);
    if (drawn != PICTURE_DONE) {
        fprintf(stderr, "isosurf: %s\n", error.c_str());
        return drawn;
    }
    printf("wrote %s: a %dx%d picture\n", picture.output, picture.width, picture.height);
    return 0;
}

// --stream: the surface of a volume of any size, read and written a slab at a time, on this
// process or, under mpirun, on each rank's range of slabs.
static int RunStream(stream_options &o, const char *volume_name)
{
    o.volume = volume_name;
    // Every sub-slab allocates and frees the same large buffers: from the heap, and kept there,
    // they are reused without the page faults of fresh mappings.
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, INT_MAX);
    stream_ranks ranks;
    BeginRanks(&ranks);
    if (ranks.rank != 0 && !freopen("/dev/null", "w", stdout))  // one rank speaks for all
        fclose(stdout);
    auto start = std::chrono::steady_clock::now();
    stream_result result;
    std::string error;
    bool ok = StreamSurface(o, ranks, &result, &error);
    double ms = MillisecondsSince(start);
    if (result.missing_voxels)  // the reader's warning: the voxels past the file's end read as 0
        printf("WARNING: not all data could be read!\n");
    // A failure the ranks agreed on is told once, by rank 0, naming the rank it came from.
    const bool agreed = result.failed_rank >= 0;
    const std::string from = result.failed_rank > 0 ? "rank " + std::to_string(result.failed_rank) + ": " : "";
    if (!ok && result.volume_failed) {  // as the reader fails
        if (ranks.rank == 0 || !agreed) {
            fprintf(stderr, "%s%s\n", from.c_str(), error.c_str());
            if (!result.volume_reason.empty())
                fprintf(stderr, "isosurf: %s%s\n", from.c_str(), result.volume_reason.c_str());
        }
        EndRanks();
        return 255;
    }
    if (!ok && result.bad_option) {  // alike on every rank: one usage error, from rank 0
        const int status = ranks.rank == 0 ? usage(error.c_str()) : 2;
        EndRanks();
        return status;
    }
    if (!ok) {
        if (agreed && ranks.rank == 0)
            fprintf(stderr, "isosurf: %s%s\n", from.c_str(), error.c_str());
        else if (!agreed && ranks.rank == 0)
            fprintf(stderr, "isosurf: %s\n", error.c_str());
        else if (!agreed)
            fprintf(stderr, "isosurf: rank %d: %s\n", ranks.rank, error.c_str());
        EndRanks();
        return 1;
    }
    const std::string measures = FormatSums(result.measures);
    // As the export says it: the file, its format, its size, the measures.
    if (o.output && result.parts > 1)
        printf("wrote %lld parts listed in %s: %s, %llu bytes in all, %s\n", result.parts, result.manifest.c_str(),
               NameMeshFormat(o.format), (unsigned long long)result.bytes, measures.c_str());
    else if (o.output)
        printf("wrote %s: %s, %llu bytes, %s\n", o.output, NameMeshFormat(o.format), (unsigned long long)result.bytes,
               measures.c_str());
    else
        printf("measures: %s\n", measures.c_str());
    // The last line, read by scripts.
    printf("mode=stream isovalue=%d ranks=%d slabs=%lld slab_slices=%lld parts=%lld stream_ms=%.3f count_ms=%.3f "
           "walk_ms=%.3f write_ms=%.3f\n",
           o.isovalue, ranks.count, result.slabs, result.slab_slices, result.parts, ms, result.count_ms,
           result.walk_ms, result.write_ms);
    EndRanks();
    return 0;
}

// --labels: what the command line asked of a label volume's surfaces.
struct labels_request {
    const char *volume = nullptr;
    const char *output = nullptr;  // null: measure only
    mesh_format format = FORMAT_GLB;
    std::vector<long long> only;   // original values; empty: every label
    int smoothing = label_smoothing_iterations;
    double simplify = 0;           // voxel widths; 0: not reduced
    bool normals = true;
    mesh_frame frame = FRAME_LPS;
    double origin[3] = {0, 0, 0};  // --origin's, then the frame's
    double matrix[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    bool origin_given = false;
};

// --labels: every label's closed surface, named and coloured, written as one scene or one
// file a label, and each label's measures.
static int RunLabels(labels_request &r)
{
    const auto run_start = std::chrono::steady_clock::now();
    mallopt(M_MMAP_MAX, 0);  // as the export: large buffers kept on the heap when freed
    mallopt(M_TRIM_THRESHOLD, INT_MAX);
    auto load_start = std::chrono::steady_clock::now();
    ReadVolumeGivingReason("isosurf", r.volume);
    const double load_ms = MillisecondsSince(load_start);
    label_table table;
    std::string error;
    if (!ReadVolumeLabels(r.volume, &table, &error)) {
        fprintf(stderr, "isosurf: %s\n", error.c_str());
        return 1;
    }
    bool wanted[256] = {};
    for (long long v : r.only) {
        const int stored = StoredValueOf(table, v);
        if (stored == 0) {
            fprintf(stderr, "isosurf: --only %lld: no label of '%s' has the value %lld\n", v, r.volume, v);
            return 1;
        }
        wanted[stored] = true;
    }
    if (const int status = FindLoadedFrame(r.volume, r.frame, true, r.origin_given, r.origin, r.matrix))
        return status;  // the labels are capped
    if ((long long)nx * ny * nz == 0)
        fprintf(stderr, "isosurf: WARNING: '%s' describes no voxels (%d x %d x %d): there is nothing to fill\n",
                r.volume, nx, ny, nz);
    auto start = std::chrono::steady_clock::now();
    label_scene scene;
    // As the export reduces a surface: E voxel widths of the smallest voxel size, distances
    // resolved to four times that or a voxel, whichever is more.
    const double voxel_width = std::min({std::fabs((double)sizex), std::fabs((double)sizey), std::fabs((double)sizez)});
    label_reduction reduce;
    label_simplify_result reduced;
    label_scene_times times;
    double place_ms = 0;
    if (r.simplify > 0) {
        reduce.bound = r.simplify * voxel_width;
        reduce.reach = std::max(4 * reduce.bound, (double)std::max({std::fabs(sizex), std::fabs(sizey), std::fabs(sizez)}));
    }
    // The surfaces' working memory, freed to the heap, given back to the system on a thread of
    // its own while the scene is placed, measured and written: the process's end, which frees
    // every page it still holds on one thread, took twice as long without. Started as soon as
    // the surfaces are made: the writer's allocations wait while it holds the heap.
    std::thread trimmer;
    try {
        const float size[3] = {sizex, sizey, sizez};
        scene = BuildLabelScene(volume, nx, ny, nz, size, table, r.only.empty() ? nullptr : wanted, r.smoothing, reduce,
                                &reduced, &times);
        trimmer = std::thread([] { malloc_trim(0); });
        const auto place_start = std::chrono::steady_clock::now();
        PlaceLabelScene(scene, r.origin, r.matrix);
        place_ms = MillisecondsSince(place_start);
    } catch (const std::bad_alloc &) {
        if (trimmer.joinable())
            trimmer.join();
        fprintf(stderr, "isosurf: out of memory making the label surfaces\n");
        return 1;
    } catch (const std::length_error &e) {
        if (trimmer.joinable())
            trimmer.join();
        fprintf(stderr, "isosurf: the label surfaces cannot be made: %s\n", e.what());
        return 1;
    }
    for (scene_label &l : scene.labels)
        if (!r.normals)
            l.surface.normals = mesh_array<float>();
    const double labels_ms = MillisecondsSince(start);
    if (r.simplify > 0)
        printf("simplified: %lld -> %lld interface triangles at %.3g voxel widths, each interface between two "
               "labels apart, its junctions kept; every removed vertex within %.3g, measured both ways within %.3g "
               "(%lld of %lld interfaces left as they were)\n",
               reduced.triangles_before, reduced.triangles_after, r.simplify, reduced.farthest / voxel_width,
               reduced.measured / voxel_width, reduced.kept_full, reduced.patches);
    for (long long v : r.only) {
        const int stored = StoredValueOf(table, v);
        bool found = false;
        for (const scene_label &l : scene.labels)
            found |= l.label.stored == stored;
        if (!found)
            fprintf(stderr, "isosurf: WARNING: label %lld has no voxels in '%s'\n", v, r.volume);
    }
    // The files written on a thread of their own while the measures are taken, as the export does.
    std::vector<written_file> written;
    bool ok = true;
    double write_ms = 0;
    std::thread writer([&] {
        if (!r.output)
            return;
        auto write_start = std::chrono::steady_clock::now();
        try {
            ok = WriteLabelScene(scene, r.output, r.format, "isoview label surfaces", &written, &error);
        } catch (const std::bad_alloc &) {
            ok = false;
            error = "out of memory writing '" + std::string(r.output) + "'";
        }
        write_ms = MillisecondsSince(write_start);
    });
    // A label at a time on the fill threads: each label's mesh is too small for its measures
    // to spread over them.
    const auto measures_start = std::chrono::steady_clock::now();
    std::vector<mesh_measures> measures(scene.labels.size());
    const std::vector<size_t> order = LargestFirst(scene);
    ParallelFor((long long)order.size(), [&](long long i) {
        // Every edge of a label's mesh is in two of its triangles, one each way: each lies in a
        // tetrahedron's face or inside one, where the tetrahedra on both sides cut it alike
        // (the tests count them). A reduced mesh is counted.
        const mesh &m = scene.labels[order[(size_t)i]].surface;
        measures[order[(size_t)i]] = r.simplify > 0 ? MeasureMesh(m) : MeasureMesh(m, edge_census{});
    });
    const double measures_ms = MillisecondsSince(measures_start);
    long long vertex_total = 0;
    for (const scene_label &l : scene.labels)
        vertex_total += l.surface.VertexCount();
    writer.join();
    trimmer.join();
    for (size_t i = 0; i < measures.size(); i++)
        printf("%s\n", FormatLabelMeasures(scene.labels[i].label, measures[i]).c_str());
    printf("%s\n", FormatLabelTotal(measures).c_str());
    for (const written_file &w : written)
        printf("wrote %s: %s, %lld bytes\n", w.name.c_str(), NameMeshFormat(r.format), w.bytes);
    if (!ok) {
        fprintf(stderr, "isosurf: %s\n", error.c_str());
        return 1;
    }
    long long triangles = 0;
    for (const mesh_measures &m : measures)
        triangles += m.triangles;
    // The last line, read by scripts.
    printf("mode=labels labels=%zu vertices=%lld triangles=%lld smoothing=%d load_ms=%.3f labels_ms=%.3f "
           "write_ms=%.3f extract_ms=%.3f smooth_ms=%.3f reduce_ms=%.3f cut_ms=%.3f place_ms=%.3f measures_ms=%.3f "
           "run_ms=%.3f\n",
           scene.labels.size(), vertex_total, triangles, r.smoothing, load_ms, labels_ms, write_ms, times.extract,
           times.smooth, times.reduce, times.cut, place_ms, measures_ms, MillisecondsSince(run_start));
    return 0;
}

// The map VOLUME records, for `option` V (--value, --isovalue-of) in the scan's units. Returns 0
// with *map filled; 2 after a one-line message when the volume records no map, a damaged one,
// or V lies outside it; -1 when the file cannot be read, which the reader then reports as it
// does for an ISOVALUE.
static int ReadValueMap(const char *volume_name, const char *option, const char *value_text, double value,
                        value_scale *map)
{
    std::string error;
    if (!ReadVolumeValues(volume_name, map, &error)) {
        struct stat st;
        if (stat(volume_name, &st) != 0 || S_ISDIR(st.st_mode))
            return -1;  // missing, or a directory
        if (!S_ISREG(st.st_mode)) {
            fprintf(stderr, "isosurf: %s %s: '%s' is not a regular file: %s reads the map in its header before the "
                            "voxels\n",
                    option, value_text, volume_name, option);
            return 2;
        }
        FILE *f = fopen(volume_name, "rb");
        if (!f)
            return -1;
        fclose(f);
        if (error.empty())
            fprintf(stderr, "isosurf: %s %s: '%s' records no map to the scan's values (isoconvert writes one): "
                            "give an ISOVALUE from 0 to 255 instead\n",
                    option, value_text, volume_name);
        else
            fprintf(stderr, "isosurf: %s %s: %s\n", option, value_text, error.c_str());
        return 2;
    }
    const double at = ByteLevelOf(*map, value);
    if (!(at >= 0 && at <= 255)) {
        fprintf(stderr, "isosurf: %s %s is outside the volume's values, %s to %s\n", option,
                ValueWithUnits(*map, value).c_str(), ValueWithUnits(*map, ValueOfByteLevel(*map, 0)).c_str(),
                ValueWithUnits(*map, ValueOfByteLevel(*map, 255)).c_str());
        return 2;
    }
    return 0;
}

// --value V: the level in the bytes where the scan's values reach V, placed by SurfaceLevelAt;
// printed. Returns ReadValueMap's status (-1: left to the reader).
static int LevelOfValue(const char *volume_name, const char *value_text, double value, surface_level *level)
{
    value_scale map;
    const int status = ReadValueMap(volume_name, "--value", value_text, value, &map);
    if (status != 0)
        return status;
    const double at = ByteLevelOf(map, value);
    *level = SurfaceLevelAt(at);
    const double placed = level->isovalue + level->crossing;
    printf("value %s: level %.4g of the volume's 0..255, the surface of isovalue %d with its vertices where the "
           "values reach %.4g (%s)\n",
           ValueWithUnits(map, value).c_str(), at, level->isovalue, placed,
           ValueWithUnits(map, ValueOfByteLevel(map, placed)).c_str());
    return 0;
}

// --isovalue-of V: the viewer's isovalue for V, the byte a voxel of value V is written as
// (isoconvert's rounding), from the map alone; the last line for scripts.
static int PrintIsovalueOf(const char *volume_name, const char *value_text, double value)
{
    value_scale map;
    const int status = ReadValueMap(volume_name, "--isovalue-of", value_text, value, &map);
    if (status < 0)
        ReadVolumeGivingReason("isosurf", volume_name);  // fails, saying why
    if (status != 0)
        return status;
    const int iso = ValueToByte(value, map.offset, ValueOfByteLevel(map, 255));
    printf("%s is isovalue %d\n", ValueWithUnits(map, value).c_str(), iso);
    printf("isovalue=%d\n", iso);
    return 0;
}

int main(int argc, char **argv)
{
    static const char *mode_names[] = {"points", "boxes", "surface"};
    int mode = MODE_ISOSURFACE;
    int eps = 0;
    int threads = 0, repeat = 1;
    export_request request;
    bool cap = false;
    bool measure = false;
    const char *shaping = nullptr;  // the last option that shapes the exported surface
    mesh_frame frame = FRAME_LPS;
    const char *frame_option = nullptr;
    bool origin_given = false;
    bool suggest = false;
    bool stream = false;
    bool labels = false;
    labels_request labelling;
    const char *labels_only = nullptr;  // the last option that does something only with --labels
    const char *not_with_labels = nullptr;  // the last option --labels does not take
    stream_options streaming;
    streaming.memory = QuarterOfMemory();
    const char *whole = nullptr;     // the last option that needs the whole grid or mesh
    const char *streaming_only = nullptr;  // the last option that does something only with --stream
    picture_request picture;
    const char *picture_only = nullptr;  // the last option that does something only with --picture
    const char *repeat_option = nullptr;
    const char *positional[2];
    int count = 0;
    const char *value_text = nullptr;  // --value's or --isovalue-of's V
    double value = 0;
    bool isovalue_of = false;
    bool options_ended = false;
    for (int a = 1; a < argc; a++) {
        std::string arg = argv[a];
        if (!options_ended) {
            const std::string missing =
                MissingValue(valued_options, (int)(sizeof valued_options / sizeof *valued_options), argc, argv, a);
            if (!missing.empty())
                return usage(missing.c_str());
        }
        if (options_ended) {
            if (count >= 2)
                return usage("too many arguments");
            positional[count++] = argv[a];
        } else if (arg == "--") {
            options_ended = true;
        } else if (IsHelpOption(argv[a])) {
            fputs(usage_text, stdout);
            return 0;
        } else if (arg == "--suggest") {
            suggest = true;
            whole = not_with_labels = argv[a];
        } else if (arg == "--stream") {
            stream = true;
            not_with_labels = argv[a];
        } else if (arg == "--labels") {
            labels = true;
        } else if (arg == "--only") {
            labels_only = argv[a];
            if (!ParseLabelValues(argv[++a], &labelling.only))
                return usage("--only takes label values, as V,V,...");
        } else if (arg == "--smooth") {
            labels_only = argv[a];
            int rounds;
            if (!ParseWholeNumber(argv[++a], 0, 1000, &rounds))
                return usage("--smooth takes a whole number from 0 to 1000");
            labelling.smoothing = rounds;
        } else if (arg == "--no-smooth") {
            labels_only = argv[a];
            labelling.smoothing = 0;
        } else if (arg == "--memory") {
            streaming_only = argv[a];
            if (strpbrk(argv[a + 1], "xX") || !ParseMemorySize(argv[++a], &streaming.memory))  // no hex
                return usage("--memory takes a size such as 2G, 512M or 1000000 (bytes)");
        } else if (arg == "--slab-slices") {
            streaming_only = argv[a];
            int n;
            if (!ParseWholeNumber(argv[++a], 2, INT_MAX, &n))  // a slab's two faces are two slices
                return usage("--slab-slices takes a whole number from 2 to 2147483647");
            streaming.slab_slices = n;
        } else if (arg == "--no-progress") {
            streaming_only = argv[a];
            streaming.progress = false;
        } else if (arg == "--mode") {
            whole = not_with_labels = argv[a];
            std::string m = argv[++a];
            mode = m == "points" ? MODE_POINTS : m == "boxes" ? MODE_BOXES : m == "surface" ? MODE_ISOSURFACE : -1;
            if (mode < 0)
                return usage("--mode takes surface, points or boxes");
        } else if (arg == "--epsilon") {
            whole = not_with_labels = argv[a];
            if (!ParseWholeNumber(argv[++a], 0, 255, &eps))
                return usage("--epsilon takes a whole number from 0 to 255");
        } else if (arg == "--threads") {
            if (!ParseWholeNumber(argv[++a], 0, 4096, &threads))
                return usage("--threads takes a whole number from 0 to 4096");
        } else if (arg == "--repeat") {
            whole = not_with_labels = repeat_option = argv[a];
            if (!ParseWholeNumber(argv[++a], 1, 1000000, &repeat))
                return usage("--repeat takes a whole number from 1 to 1000000");
        } else if (arg == "-o") {
            request.output = argv[++a];
            if (!FindMeshFormat(request.output, &request.format))
                return usage(("'" + std::string(request.output) + "': the output's name must end in one of " +
                              mesh_extensions).c_str());
        } else if (arg == "--picture") {
            picture.output = argv[++a];
            const size_t n = strlen(picture.output);
            if (n < 4 || strcmp(picture.output + n - 4, ".png") != 0)
                return usage(("'" + std::string(picture.output) + "': the picture's name must end in .png").c_str());
        } else if (arg == "--size") {
            picture_only = argv[a];
            const char *text = argv[++a], *end = text;
            if (!ReadWholeNumber(text, &end, 1, INT_MAX, &picture.width) || *end != 'x' ||
                !ParseWholeNumber(end + 1, 1, INT_MAX, &picture.height) || !(end[1] >= '0' && end[1] <= '9'))
                return usage(("--size takes WIDTHxHEIGHT in pixels, such as 1920x1080, each 1 or more, not '" +
                              std::string(text) + "'").c_str());
        } else if (arg == "--turn") {
            picture_only = argv[a];
            const std::string text = argv[++a];
            const size_t comma = text.find(',');
            if (comma == std::string::npos || !ParseFloatNumber(text.substr(0, comma).c_str(), &picture.turn_z) ||
                !ParseFloatNumber(text.substr(comma + 1).c_str(), &picture.turn_azimuth))
                return usage(("--turn takes two numbers of degrees, X,Y, such as 30,-10, not '" + text + "'").c_str());
        } else if (arg == "--measure") {
            measure = true;
        } else if (arg == "--cap") {
            cap = true;
            shaping = argv[a];
        } else if (arg == "--largest") {
            request.largest = true;
            shaping = whole = not_with_labels = argv[a];
        } else if (arg == "--simplify") {
            shaping = whole = argv[a];
            if (!ParseRealNumber(argv[++a], &request.simplify) || !(request.simplify > 0))
                return usage("--simplify takes a number of voxel widths above 0");
        } else if (arg == "--midpoints") {
            request.placement.midpoints = true;
            shaping = not_with_labels = argv[a];
        } else if (arg == "--no-normals") {
            request.placement.normals = false;
            shaping = argv[a];
        } else if (arg == "--origin") {
            shaping = argv[a];
            for (int k = 0; k < 3; k++) {
                float f;
                if (!ParseRealNumber(argv[a + 1 + k], &request.origin[k]))
                    return usage("--origin takes three numbers, X Y Z");
                if (!ParseFloatNumber(argv[a + 1 + k], &f))  // the mesh's positions are floats
                    return usage(("--origin " + std::string(argv[a + 1 + k]) +
                                  " is outside the float range (magnitudes up to 3.40282e+38)").c_str());
            }
            a += 3;
            origin_given = true;
        } else if (arg == "--value" || arg == "--isovalue-of") {
            if (value_text)
                return usage("give one --value or --isovalue-of");
            isovalue_of = arg == "--isovalue-of";
            not_with_labels = argv[a];
            value_text = argv[++a];
            if (!ParseRealNumber(value_text, &value))
                return usage((arg + " takes a number in the scan's units").c_str());
        } else if (arg == "--ras" || arg == "--grid") {
            if (frame_option && arg != frame_option)
                return usage("--ras and --grid are two frames: give one");
            frame = arg == "--ras" ? FRAME_RAS : FRAME_GRID;
            shaping = frame_option = argv[a];
        } else if (arg.size() > 1 && arg[0] == '-' && !(arg[1] >= '0' && arg[1] <= '9')) {
            return usage(("unknown option " + arg).c_str());
        } else if (count < 2) {
            positional[count++] = argv[a];
        } else {
            return usage("too many arguments");
        }
    }
    if (!labels && labels_only)
        return usage((std::string(labels_only) + " works only with --labels").c_str());
    if (labels && picture.output) {
        // The viewer's labels look, as ISOVIEW_SURFACE=labels draws it: every label, or the
        // one --only names, at its value as the isovalue.
        if (not_with_labels || streaming_only || labelling.smoothing != label_smoothing_iterations || request.output)
            return usage("--picture --labels draws the viewer's labels look: it takes --only V and the picture's "
                         "options alone");
        if (count != 1)
            return usage("--picture --labels takes VOLUME alone: the labels have no isovalue");
        if (labelling.only.size() > 1 || (labelling.only.size() == 1 && labelling.only[0] < 1))
            return usage("--picture --labels --only takes one label value, 1 or more");
        setenv("ISOVIEW_SURFACE", "labels", 1);
        // As the window has it after V and i: the isovalue V modulo 256, the label picked by
        // the whole V (a renumbered label's original value may be past 255).
        const unsigned char iso = (unsigned char)(labelling.only.empty() ? 0 : labelling.only[0]);
        typed_label_value = labelling.only.empty() ? -1 : labelling.only[0];
        return RunPicture(picture, MODE_ISOSURFACE, 0, threads, positional[0], iso);
    }
    if (labels) {
        if (!not_with_labels)
            not_with_labels = streaming_only;
        if (not_with_labels)
            return usage(("--labels does not take " + std::string(not_with_labels) + " (not built for label volumes)")
                             .c_str());
        if (count == 2)
            return usage("--labels takes VOLUME alone: a label volume's surfaces have no isovalue");
        if (count != 1)
            return usage(nullptr);
        labelling.volume = positional[0];
        labelling.output = request.output;
        labelling.format = request.format;
        if (request.output && !IsLabelPattern(request.output) && request.format != FORMAT_GLB)
            return usage(("--labels writes one .glb scene, or one file a label named with {name} or {value}, not '" +
                          std::string(request.output) + "'").c_str());
        labelling.normals = request.placement.normals;
        labelling.simplify = request.simplify;
        labelling.frame = frame;
        for (int k = 0; k < 3; k++)
            labelling.origin[k] = request.origin[k];
        labelling.origin_given = origin_given;
        fill_threads = threads;
        return RunLabels(labelling);
    }
    if (!picture.output && picture_only)
        return usage((std::string(picture_only) + " works only with --picture").c_str());
    if (picture.output) {
        const char *other = request.output ? "-o" : measure ? "--measure" : stream ? "--stream" : suggest ? "--suggest"
                          : repeat_option ? repeat_option : nullptr;
        if (other)
            return usage(("--picture draws the picture alone: it does not take " + std::string(other)).c_str());
    }
    if (!stream && streaming_only)
        return usage((std::string(streaming_only) + " works only with --stream").c_str());
    if (stream) {
        if (whole)
            return usage(("--stream does not take " + std::string(whole) +
                          ": it needs the whole grid or mesh in memory, or another mode than the surface")
                             .c_str());
        if (request.output && request.format != FORMAT_PLY && request.format != FORMAT_STL)
            return usage(("--stream writes binary PLY (.ply) or STL (.stl), not '" + std::string(request.output) + "'")
                             .c_str());
    }
    if (suggest) {
        if (count != 1 || value_text)
            return usage("--suggest takes VOLUME alone");
        ReadVolumeGivingReason("isosurf", positional[0]);
        return PrintSuggestion();
    }
    if (isovalue_of) {
        if (count != 1 || stream || whole || shaping || request.output || measure)
            return usage("--isovalue-of takes VOLUME alone");
        return PrintIsovalueOf(positional[0], value_text, value);
    }
    if (argc == 1)
        return usage(nullptr);
    if (value_text && count == 2)
        return usage("give ISOVALUE or --value V, not both");
    if (count == 0)
        return usage(value_text ? "VOLUME is missing" : "VOLUME and ISOVALUE are missing");
    if (count == 1 && !value_text)
        return usage("ISOVALUE is missing (or --value V, in the scan's units)");
    const bool exporting = request.output || measure || stream;
    if (exporting && mode != MODE_ISOSURFACE)
        return usage("-o and --measure take the surface: they need --mode surface");
    if (!exporting && shaping)
        return usage((std::string(shaping) + " shapes the exported surface: it needs -o or --measure").c_str());
    surface_level level = {0, 0.5};  // an ISOVALUE's surface lies halfway between the whole values
    int exact;
    if (value_text) {
        const int status = LevelOfValue(positional[0], value_text, value, &level);
        if (status > 0)
            return status;
    } else if (ParseWholeNumber(positional[1], 0, 255, &exact)) {
        level.isovalue = (unsigned char)exact;
    } else {
        // The viewer reads any text as some isovalue (300 as 44); a tool refuses it instead,
        // and says how a value in the scan's units is given where the volume records its map.
        value_scale map;
        std::string ignored;
        double v;
        std::string why = "the isovalue '" + std::string(positional[1]) + "' is not a whole number from 0 to 255";
        if (ParseRealNumber(positional[1], &v) && ReadVolumeValues(positional[0], &map, &ignored))
            why += ": for " + ValueWithUnits(map, v) + " in the scan's units, give --value " + positional[1];
        return usage(why.c_str());
    }

    if (picture.output)
        return RunPicture(picture, mode, eps, threads, positional[0], level.isovalue);
    if (stream) {
        // The stream reads the volume at offsets, and twice to write a file: a pipe's bytes
        // would be gone after the first look. Refused before anything is read from it (a
        // device gets the reader's own refusal).
        struct stat st;
        if (stat(positional[0], &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) {
            fprintf(stderr, "isosurf: '%s' is %s, which can be read only once: --stream reads the volume at offsets, "
                            "in two passes when it writes a file; give it a regular file\n",
                    positional[0], NameFileKind(st.st_mode));
            return 1;
        }
        if (!FindMeshFrame(positional[0], false, frame, origin_given, request.origin, request.matrix))
            return 1;
        fill_threads = threads;
        streaming.output = request.output;
        streaming.format = request.format;
        streaming.cap = cap;
        streaming.placement = request.placement;
        for (int k = 0; k < 3; k++)
            streaming.origin[k] = request.origin[k];
        for (int k = 0; k < 9; k++)
            streaming.matrix[k] = request.matrix[k];
        streaming.origin_given = origin_given;
        streaming.isovalue = level.isovalue;
        streaming.crossing = level.crossing;
        return RunStream(streaming, positional[0]);
    }
    if (exporting && !(request.simplify > 0)) {
        // The export's large buffers from the heap, and kept there when freed: freeing them
        // back to the system stops every thread of the process to flush its mappings, and
        // the next buffer reuses their pages instead of faulting in fresh ones. (Not measured
        // for the simplification's many buffers, which keep the system's default.)
        mallopt(M_MMAP_MAX, 0);
        mallopt(M_TRIM_THRESHOLD, INT_MAX);
    }
    auto load_start = std::chrono::steady_clock::now();
    ReadVolumeAtIsovalue(positional[0], level.isovalue, "isosurf");
    double load_ms = MillisecondsSince(load_start);
    if (exporting)
        if (const int status = FindLoadedFrame(positional[0], frame, cap, origin_given, request.origin, request.matrix))
            return status;
    if ((long long)nx * ny * nz == 0)
        fprintf(stderr, "isosurf: WARNING: '%s' describes no voxels (%d x %d x %d): there is nothing to fill\n",
                positional[0], nx, ny, nz);
    epsilon = (unsigned char)eps;
    fill_threads = threads;

    // The first fill grows the arrays from their initial size; the later ones reuse them. An
    // export has no use for the arrays: it only counts what the fill would keep, for the same
    // lines, and spends neither the time nor the memory of filling them.
    std::vector<double> fill_ms;
    for (int r = 0; r < repeat; r++) {
        auto start = std::chrono::steady_clock::now();
        if (exporting)
            CountArraysForDisplayMode(mode);
        else
            FillArraysForDisplayMode(mode);
        fill_ms.push_back(MillisecondsSince(start));
    }
    double first_ms = fill_ms[0];
    std::vector<double> warm(fill_ms.begin() + (repeat > 1 ? 1 : 0), fill_ms.end());
    std::sort(warm.begin(), warm.end());
    size_t half = warm.size() / 2;
    double median_ms = warm.size() % 2 ? warm[half] : (warm[half - 1] + warm[half]) / 2;

    std::string error;
    if (exporting) {
        request.grid = LoadedGrid(isovalue, cap ? (unsigned)CAP_ALL : 0u);
        request.crossing = level.crossing;
        request.size[0] = sizex, request.size[1] = sizey, request.size[2] = sizez;
        export_result exported;
        const bool ok = ExportSurface(request, &exported, &error);
        PrintExport(request, exported);
        if (!ok) {
            fprintf(stderr, "isosurf: %s\n", error.c_str());
            return 1;
        }
    }
    // The last line, read by scripts: fill_ms is the warm fill (the first when N is 1), then
    // the first fill and the reader's wall time.
    printf("mode=%s isovalue=%d epsilon=%d vertices=%d fill_ms=%.3f first_fill_ms=%.3f load_ms=%.3f\n",
           mode_names[mode], isovalue, epsilon, num_vertices_in_array, median_ms, first_ms, load_ms);
    return 0;
}
