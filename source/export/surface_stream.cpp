// The stream's driver: the volume opened, then the steps listed in surface_stream.h in turn
// on this rank, meeting the other ranks between them.
#include "export/surface_stream.h"

#include <algorithm>
#include <string>
#include <vector>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/output_file.h"
#include "export/output_estimate.h"
#include "export/progress.h"
#include "export/stream_parts.h"
#include "export/stream_walk.h"
#include "export/surface_export.h"
#include "surface/startup.h"
#include "volume/volume.h"

namespace {

// What a rank's volume is, as the ranks compare it: the grid, the voxel sizes (their bits),
// the header's length and the file's size.
std::vector<long long> DescribeVolume(const volume_file &v)
{
    std::vector<long long> id = {v.nx, v.ny, v.nz, 0, 0, 0, v.data_offset, v.file_bytes};
    const float sizes[3] = {v.sizex, v.sizey, v.sizez};
    for (int k = 0; k < 3; k++) {
        uint32_t bits;
        memcpy(&bits, &sizes[k], sizeof bits);
        id[3 + k] = bits;
    }
    return id;
}

// A rank's volume as DescribeVolume gives it, in words.
std::string FormatVolume(const std::string &name, const long long *id)
{
    float sizes[3];
    for (int k = 0; k < 3; k++) {
        const uint32_t bits = (uint32_t)id[3 + k];
        memcpy(&sizes[k], &bits, sizeof bits);
    }
    char text[200];
    snprintf(text, sizeof text, "%lld x %lld x %lld voxels of %g x %g x %g, %lld bytes of header, %lld in all", id[0],
             id[1], id[2], (double)sizes[0], (double)sizes[1], (double)sizes[2], id[6], id[7]);
    return "'" + name + "' (" + text + ")";
}

// The ranks each open the volume themselves: all of them must read the same one, or the
// seams between their slabs would join different surfaces. False on every rank, with the
// same message, when some rank's differs from rank 0's.
bool CheckSameVolume(const stream_ranks &r, const volume_file &v, const char *name, std::string *error)
{
    const std::vector<long long> mine = DescribeVolume(v);
    const size_t n = mine.size();
    std::vector<long long> all(n * r.count);
    r.all_gather(mine.data(), n * sizeof(long long), all.data());
    int other = 1;
    while (other < r.count && std::equal(all.begin(), all.begin() + n, all.begin() + other * n))
        other++;
    if (other == r.count)
        return true;
    // The names, each ending in a NUL, rank by rank.
    const std::vector<char> names = GatherAll(r, std::vector<char>(name, name + strlen(name) + 1));
    std::vector<std::string> each;
    for (size_t at = 0; at < names.size(); at += each.back().size() + 1)
        each.push_back(std::string(&names[at]));
    *error = "the ranks read different volumes: rank " + std::to_string(other) + " read " +
             FormatVolume(each[other], &all[other * n]) + ", rank 0 " + FormatVolume(each[0], &all[0]);
    return false;
}

// What shapes the file the ranks write together, an option a line: every rank must be given
// the same, or each would write its own part of another surface.
std::vector<std::string> DescribeShapingOptions(const stream_options &o)
{
    char frame[512];
    snprintf(frame, sizeof frame, "origin %.17g %.17g %.17g, direction %.17g %.17g %.17g %.17g %.17g %.17g %.17g %.17g "
             "%.17g", o.origin[0], o.origin[1], o.origin[2], o.matrix[0], o.matrix[1], o.matrix[2], o.matrix[3],
             o.matrix[4], o.matrix[5], o.matrix[6], o.matrix[7], o.matrix[8]);
    return {"isovalue " + std::to_string(o.isovalue),
            o.cap ? "--cap" : "no --cap",
            frame,
            o.output ? "-o " + std::string(o.output) : "no -o",
            o.output ? std::string("format ") + NameMeshFormat(o.format) : "no format",
            o.placement.normals ? "normals" : "--no-normals",
            o.placement.midpoints ? "--midpoints" : "no --midpoints",
            o.slab_slices ? "--slab-slices " + std::to_string(o.slab_slices) : "no --slab-slices"};
}

} // namespace

bool StreamSurface(const stream_options &o, const stream_ranks &given, stream_result *result, std::string *error)
{
    const stream_ranks r = CompleteRanks(given);
    *result = stream_result();
    if (!CheckSameLines(r, DescribeShapingOptions(o), error)) {  // before any rank opens anything
        *error = "the ranks were given different options: " + *error + "; every rank must shape the output alike";
        result->bad_option = true;
        result->failed_rank = 0;
        return false;
    }
    slab_state st;
    st.o = &o;
    // Every rank opens the volume, and all stop when one cannot: a rank that gave up alone
    // would leave the others waiting for it for good.
    bool ok = OpenVolumeFile(o.volume, &st.v, error);
    std::unique_ptr<volume_file, void (*)(volume_file *)> closing(&st.v, CloseVolumeFile);
    if (!ok)
        *error += std::string(1, '\0') + FindVolumeFailureReason(o.volume);
    if (!AgreeAllRanks(r, ok, error, &result->failed_rank)) {
        const size_t cut = error->find('\0');
        result->volume_reason = error->substr(cut + 1);
        error->resize(cut);
        result->volume_failed = true;
        return false;
    }
    if (!CheckSameVolume(r, st.v, o.volume, error)) {
        result->failed_rank = 0;
        return false;
    }
    {
        // Refused before any work, alike on every rank, which read the same header.
        const long long dims[3] = {st.v.nx, st.v.ny, st.v.nz};
        const float size[3] = {st.v.sizex, st.v.sizey, st.v.sizez};
        *error = FindFramePastFloats(o.volume, dims, size, o.cap, o.origin_given, o.origin, o.matrix,
                                     &result->bad_option);
        if (!error->empty()) {
            result->failed_rank = 0;
            return false;
        }
    }
    const long long width = st.v.nx, height = st.v.ny, depth = st.v.nz;
    st.slice = width * height;
    // PLAN
    if (!AgreeAllRanks(r, PlanStream(o, width, height, depth, r.rank, r.count, &st.plan, error), error,
                       &result->failed_rank))
        return false;  // a rank's --memory too small for the grid
    {
        // Each rank plans from its own --memory, but the slabs must be the same on every rank:
        // all take the thinnest, which every rank's bound holds.
        std::vector<long long> slices(r.count);
        r.all_gather(&st.plan.slices, sizeof st.plan.slices, slices.data());
        const long long thinnest = *std::min_element(slices.begin(), slices.end());
        if (thinnest != st.plan.slices) {
            stream_options same = o;
            same.slab_slices = thinnest;
            PlanStream(same, width, height, depth, r.rank, r.count, &st.plan, error);
        }
    }
    result->slabs = st.plan.slabs, result->slab_slices = st.plan.slices;
    {
        // The grid's centre, moved as the vertices are.
        const double c[3] = {width * (double)st.v.sizex / 2, height * (double)st.v.sizey / 2,
                             depth * (double)st.v.sizez / 2};
        for (int a = 0; a < 3; a++)
            st.centre[a] = o.origin[a] + o.matrix[3 * a] * c[0] + o.matrix[3 * a + 1] * c[1] + o.matrix[3 * a + 2] * c[2];
    }
    const bool writing = o.output != nullptr;
    // Told before the walk, with or without the progress line, so that a surface past the
    // disk's room is no surprise: from a sample, so that it comes within a second.
    if (writing && r.rank == 0) {
        output_estimate e;
        std::string why;  // a slice that cannot be read fails the walk itself, with its reason
        if (EstimateStreamOutput(st.v, o, 16, 64LL << 20, &e, &why) && e.bytes > estimate_line_bytes) {
            fprintf(stderr, "%s\n", FormatEstimateLine(e, depth - 1, o.output).c_str());
            fflush(stderr);
        }
    }
    // The output opened before any work: one that cannot be made fails at once.
    output_file first;
    if (writing && r.rank == 0)
        ok = OpenOutput(first, o.output, error);
    std::unique_ptr<output_file, void (*)(output_file *)> abandoning(&first, [](output_file *f) { AbandonOutput(*f); });
    if (!AgreeAllRanks(r, ok, error, &result->failed_rank))
        return false;
    if (o.progress && r.rank == 0)
        st.meter.reset(new progress_meter());
    st.passes = writing ? 2 : 1;

    // COUNT, this rank's range: where every sub-slab goes, before any is made.
    const double count_start = ReadClockSeconds();
    std::vector<subslab_place> places;
    std::vector<part_totals> parts;
    size_t first_subslab = 0;
    if (writing) {
        st.counting = true;
        ok = WalkSlabs(st, error);
        if (ok)
            ok = CheckVolumeUnchanged(st.v, o.volume, error);
        if (!AgreeAllRanks(r, ok, error, &result->failed_rank))
            return false;
        // LAYOUT
        const std::vector<subslab_counts> all = GatherAll(r, st.counted);
        std::vector<long long> mine_count(1, (long long)st.counted.size()), counts(r.count);
        r.all_gather(mine_count.data(), sizeof(long long), counts.data());
        for (int k = 0; k < r.rank; k++)
            first_subslab += (size_t)counts[k];
        if (!LayOutParts(all, o.part_limit, places, parts, error)) {
            result->failed_rank = 0;  // alike on every rank, from the same counts
            return false;
        }
        st.counting = false;
        st.pass = 1;
    }
    result->parts = std::max<long long>(1, (long long)parts.size());
    const double walk_start = ReadClockSeconds();
    result->count_ms = 1000 * (walk_start - count_start);

    // WRITE's start: the files opened, then every sub-slab written as it is walked.
    open_parts open;
    if (writing) {
        abandoning.release();
        if (!OpenParts(o, r, parts, first, &open, error, &result->failed_rank))
            return false;
        st.write = [&](size_t k, const mesh &m) { return WriteSubslab(o, r, open, places[first_subslab + k], m); };
    }
    // SLABS, this rank's range, walked.
    ok = WalkSlabs(st, error);
    if (ok)
        ok = CheckVolumeUnchanged(st.v, o.volume, error);
    // The reader's warning, when the file ends before any rank's voxels, is every rank's.
    result->missing_voxels = !CheckAllRanks(r, !st.missing_voxels);
    ok = AgreeAllRanks(r, ok, error, &result->failed_rank);
    const double finish_start = ReadClockSeconds();
    result->walk_ms = 1000 * (finish_start - walk_start);
    if (!ok) {
        if (writing)
        {
            written_parts none;
            FinishParts(o, r, parts, false, open, &none, error, &result->failed_rank);
        }
        return false;
    }

    // The measures of the whole surface: the sub-slabs' in slice order, the vertices of the
    // seams, which the sub-slabs on both sides hold, once.
    const std::vector<subslab_counts> all = GatherAll(r, st.subslabs);
    mesh_measures &m = result->measures;
    for (const subslab_counts &p : all)
        MergeMeasures(m, p.measures);
    m.vertices = 0;
    for (const subslab_counts &p : all)
        m.vertices += p.vertices - p.bottom;
    if (!writing)
        return true;

    // WRITE's end: the files in place.
    written_parts written;
    ok = FinishParts(o, r, parts, true, open, &written, error, &result->failed_rank);
    result->files = written.files;
    result->manifest = written.manifest;
    result->bytes = written.bytes;
    result->write_ms = 1000 * (ReadClockSeconds() - finish_start);
    return ok;
}
