// The stream's driver: the volume opened, then the steps listed in surface_stream.h in turn
// on this rank, meeting the other ranks between them.
#include "export/surface_stream.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "export/output_estimate.h"
#include "export/progress.h"
#include "export/stream_parts.h"
#include "export/stream_walk.h"
#include "volume/volume.h"

bool StreamSurface(const stream_options &o, const stream_ranks &given, stream_result *result, std::string *error)
{
    const stream_ranks r = CompleteRanks(given);
    *result = stream_result();
    slab_state st;
    st.o = &o;
    if (!OpenVolumeFile(o.volume, &st.v, error)) {
        result->volume_failed = true;
        return false;
    }
    std::unique_ptr<volume_file, void (*)(volume_file *)> closing(&st.v, CloseVolumeFile);
    const long long width = st.v.nx, height = st.v.ny, depth = st.v.nz;
    st.slice = width * height;
    // PLAN
    if (!PlanStream(o, width, height, depth, r.rank, r.count, &st.plan, error))
        return false;
    result->slabs = st.plan.slabs, result->slab_slices = st.plan.slices;
    st.centre[0] = o.origin[0] + width * (double)st.v.sizex / 2;
    st.centre[1] = o.origin[1] + height * (double)st.v.sizey / 2;
    st.centre[2] = o.origin[2] + depth * (double)st.v.sizez / 2;
    st.spill = o.output != nullptr;
    // Told before the walk, with or without the progress line, so that a surface past the
    // disk's room is no surprise: from a sample, so that it comes within a second.
    if (st.spill && r.rank == 0) {
        output_estimate e;
        std::string why;  // a slice that cannot be read fails the walk itself, with its reason
        if (EstimateStreamOutput(st.v, o, 16, 64LL << 20, &e, &why) && e.bytes > estimate_line_bytes) {
            fprintf(stderr, "%s\n", FormatEstimateLine(e, depth - 1, o.output).c_str());
            fflush(stderr);
        }
    }
    bool ok = true;
    if (st.spill) {
        const std::string folder = FindFolder(o.output);
        ok = OpenScratch(st.positions, folder, error) && OpenScratch(st.indices, folder, error);
    }
    if (!CheckAllRanks(r, ok))
        return ok ? (*error = "another rank could not make its scratch files", false) : false;

    // SLABS, this rank's range.
    const double walk_start = ReadClockSeconds();
    ok = WalkSlabs(st, o.progress && r.rank == 0, error);
    result->missing_voxels = st.missing_voxels;
    if (!CheckAllRanks(r, ok))
        return ok ? (*error = "another rank failed", false) : false;
    const double write_start = ReadClockSeconds();
    result->walk_ms = 1000 * (write_start - walk_start);

    // LAYOUT
    const std::vector<subslab_counts> all = GatherAll(r, st.subslabs);
    std::vector<long long> mine_count(1, (long long)st.subslabs.size()), counts(r.count);
    r.all_gather(mine_count.data(), sizeof(long long), counts.data());
    size_t first_subslab = 0;
    for (int k = 0; k < r.rank; k++)
        first_subslab += (size_t)counts[k];
    std::vector<subslab_place> places;
    std::vector<part_totals> parts;
    if (!LayOutParts(all, o.part_limit, places, parts, error))
        return false;

    // The measures of the whole surface: the sub-slabs' in slice order, the vertices of the
    // seams, which the sub-slabs on both sides hold, once.
    mesh_measures &m = result->measures;
    for (const subslab_counts &p : all)
        MergeMeasures(m, p.measures);
    m.vertices = 0;
    for (const subslab_counts &p : all)
        m.vertices += p.vertices - p.bottom;
    result->parts = std::max<long long>(1, (long long)parts.size());
    if (!st.spill)
        return true;

    // WRITE
    written_parts written;
    ok = WriteParts(st, r, places, parts, first_subslab, &written, error);
    result->files = written.files;
    result->manifest = written.manifest;
    result->bytes = written.bytes;
    result->write_ms = 1000 * (ReadClockSeconds() - write_start);
    return ok;
}
