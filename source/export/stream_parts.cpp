// The stream's parts: the layout of every rank's sub-slabs into parts, the parts' names, and
// the write of the part files and their manifest.
#include "export/stream_parts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/parallel.h"
#include "mesh/mesh_io.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "spilled floats are copied into the files as they are");

bool LayOutParts(const std::vector<subslab_counts> &all, uint64_t limit, std::vector<subslab_place> &places,
                 std::vector<part_totals> &parts, std::string *error)
{
    places.assign(all.size(), subslab_place());
    parts.clear();
    for (size_t i = 0; i < all.size(); i++) {
        const subslab_counts &p = all[i];
        if (i > 0 && p.s0 != all[i - 1].s1) {
            *error = "the sub-slabs of the surface do not meet at slice " + std::to_string(p.s0) +
                     ": a fault in this program";
            return false;
        }
        // Both sides walk the seam's slice from their own reads of it: they differ when the
        // slice did, after the file's checks (a rewrite that kept its size and times).
        if (i > 0 && p.bottom != all[i - 1].top) {
            *error = "the two sides of the seam at slice " + std::to_string(p.s0) +
                     " hold different vertices: the volume read differently there (rewritten while it was read, or "
                     "the ranks given different files of one size)";
            return false;
        }
        if ((uint64_t)p.vertices > limit || (uint64_t)p.triangles > limit) {
            *error = "the surface between slices " + std::to_string(p.s0) + " and " + std::to_string(p.s1) +
                     " alone has more vertices or triangles than one file can index";
            return false;
        }
        bool fits = !parts.empty() && parts.back().vertices + (uint64_t)(p.vertices - p.bottom) <= limit &&
                    parts.back().triangles + (uint64_t)p.triangles <= limit;
        if (!fits) {
            parts.push_back(part_totals());
            parts.back().s0 = p.s0;
        }
        part_totals &part = parts.back();
        subslab_place &place = places[i];
        place.part = (long long)parts.size() - 1;
        place.skip = fits ? p.bottom : 0;
        place.vertex_base = part.vertices;
        place.triangle_base = part.triangles;
        part.vertices += (uint64_t)(p.vertices - place.skip);
        part.triangles += (uint64_t)p.triangles;
        part.s1 = p.s1;
    }
    return true;
}

namespace {

// NAME.EXT as NAME + middle + EXT, or NAME + middle + ext when ext is given.
std::string NameSibling(const std::string &output, const std::string &middle, const char *ext = nullptr)
{
    const size_t slash = output.rfind('/'), dot = output.rfind('.');
    const size_t cut = dot != std::string::npos && (slash == std::string::npos || dot > slash) ? dot : output.size();
    return output.substr(0, cut) + middle + (ext ? std::string(ext) : output.substr(cut));
}

} // namespace

std::string NamePart(const std::string &output, long long k, long long parts)
{
    std::string number = std::to_string(k), width = std::to_string(parts);
    number.insert(0, width.size() - std::min(width.size(), number.size()), '0');
    return NameSibling(output, ".part" + number);
}

std::string FindFolder(const std::string &path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

namespace {

std::string StripFolder(const std::string &path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// WRITE: this rank's sub-slabs of part `part` into the open file, at their places.
bool WriteSubslabs(const slab_state &st, const stream_ranks &r, void *file, const std::string &name, long long part,
                   const part_totals &totals, size_t header, const std::vector<subslab_place> &places,
                   size_t first_subslab, std::string *error)
{
    const bool ply = st.o->format == FORMAT_PLY;
    const long long chunk = 1 << 16;  // vertices or triangles a job copies
    const size_t vertex_bytes = StreamWritesNormals(*st.o) ? ply_normal_vertex_bytes : ply_vertex_bytes;
    const uint64_t faces = header + (ply ? totals.vertices * vertex_bytes : 0);
    const size_t record = ply ? ply_triangle_bytes : stl_triangle_bytes;
    std::vector<float> positions;
    for (size_t i = 0; i < st.subslabs.size(); i++) {
        const subslab_place &place = places[first_subslab + i];
        if (place.part != part)
            continue;
        const subslab_counts &sc = st.subslabs[i];
        const subslab_spill &sp = st.spills[i];
        if (!ply) {  // every position of the sub-slab, for the triangles' corners
            positions.resize(3 * (size_t)sc.vertices);
            if (!ReadScratch(st.positions, sp.positions, positions.data(), positions.size() * sizeof(float), error))
                return false;
        }
        // The jobs: the sub-slab's own vertices as spilled (PLY), then its triangles, their
        // indices within the sub-slab made indices within the part.
        const long long own = sc.vertices - place.skip;
        const long long vertex_jobs = ply ? (own + chunk - 1) / chunk : 0;
        const long long jobs = vertex_jobs + (sc.triangles + chunk - 1) / chunk;
        const long long delta = (long long)place.vertex_base - place.skip;
        std::vector<std::string> failures((size_t)jobs);
        ParallelFor(jobs, [&](long long j) {
            std::string &why = failures[(size_t)j];
            if (j < vertex_jobs) {
                const long long v0 = j * chunk, n = std::min(chunk, own - v0);
                std::vector<char> copy((size_t)n * vertex_bytes);
                if (ReadScratch(st.positions, sp.positions + (uint64_t)(place.skip + v0) * vertex_bytes,
                                copy.data(), copy.size(), &why) &&
                    !r.write_shared(file, header + (place.vertex_base + (uint64_t)v0) * vertex_bytes,
                                    copy.data(), copy.size()))
                    why = "Could not write file '" + name + "': " + strerror(errno ? errno : EIO);
                return;
            }
            const long long t0 = (j - vertex_jobs) * chunk, n = std::min(chunk, sc.triangles - t0);
            std::vector<uint32_t> ix(3 * (size_t)n);
            std::vector<unsigned char> records((size_t)n * record);
            if (!ReadScratch(st.indices, sp.indices + (uint64_t)t0 * 12, ix.data(), 12 * (size_t)n, &why))
                return;
            for (long long t = 0; t < n; t++) {
                const uint32_t *c = &ix[3 * (size_t)t];
                if (ply)
                    FormatPlyTriangle(&records[(size_t)t * record], (uint32_t)(c[0] + delta),
                                      (uint32_t)(c[1] + delta), (uint32_t)(c[2] + delta));
                else
                    FormatStlTriangle(&records[(size_t)t * record], &positions[3 * (size_t)c[0]],
                                      &positions[3 * (size_t)c[1]], &positions[3 * (size_t)c[2]]);
            }
            if (!r.write_shared(file, faces + (place.triangle_base + (uint64_t)t0) * record, records.data(),
                                records.size()))
                why = "Could not write file '" + name + "': " + strerror(errno ? errno : EIO);
        });
        for (const std::string &why : failures)
            if (!why.empty()) {
                *error = why;
                return false;
            }
    }
    return true;
}

bool WriteManifest(const stream_options &o, const std::vector<part_totals> &parts, const std::string &name,
                   std::string *error)
{
    std::string text = "isosurf parts\nformat " + std::string(NameMeshFormat(o.format)) +
                       "\nparts " + std::to_string(parts.size()) + "\n";
    for (size_t k = 0; k < parts.size(); k++)
        text += StripFolder(NamePart(o.output, (long long)k + 1, (long long)parts.size())) + " vertices " +
                std::to_string(parts[k].vertices) + " triangles " + std::to_string(parts[k].triangles) +
                " slices " + std::to_string(parts[k].s0) + " " + std::to_string(parts[k].s1) + "\n";
    output_file out;
    if (!OpenOutput(out, name.c_str(), error))
        return false;
    WriteOutput(out, text.data(), text.size());
    return CloseOutput(out, error);
}

} // namespace

bool WriteParts(const slab_state &st, const stream_ranks &r, const std::vector<subslab_place> &places,
                const std::vector<part_totals> &parts, size_t first_subslab, written_parts *written,
                std::string *error)
{
    const stream_options &o = *st.o;
    const std::string note = "isosurf surface at isovalue " + std::to_string(o.isovalue);
    const long long count = (long long)parts.size();
    bool ok = true;
    for (long long k = 0; k < std::max(count, 1LL) && ok; k++) {
        const part_totals totals = count > 0 ? parts[k] : part_totals();
        const std::string name = count > 1 ? NamePart(o.output, k + 1, count) : std::string(o.output);
        std::string header;
        if (o.format == FORMAT_PLY) {
            header = FormatPlyHeader(totals.vertices, totals.triangles, note.c_str(), StreamWritesNormals(o));
        } else {
            header.assign(stl_header_bytes, '\0');
            FormatStlHeader((unsigned char *)&header[0], totals.triangles, note.c_str());
        }
        output_file out;
        char temp[4096] = {};
        if (r.rank == 0) {
            ok = OpenOutput(out, name.c_str(), error);
            if (ok)
                snprintf(temp, sizeof temp, "%s", out.temp.c_str());
        }
        r.broadcast(temp, sizeof temp);
        if (!temp[0]) {  // rank 0 could not create it: the parts in place go too, below
            if (r.rank != 0)
                *error = "Could not open file '" + name + "' for writing";
            ok = false;
            break;
        }
        errno = 0;
        void *file = r.open_shared(temp);
        bool mine = file != nullptr;
        std::string why;
        if (mine && r.rank == 0)
            mine = r.write_shared(file, 0, header.data(), header.size());
        if (mine)
            mine = WriteSubslabs(st, r, file, name, k, totals, header.size(), places, first_subslab, &why);
        if (file && !r.close_shared(file))
            mine = false;
        if (!mine && why.empty())
            why = "Could not write file '" + name + "': " + strerror(errno ? errno : EIO);
        ok = CheckAllRanks(r, mine);
        if (r.rank == 0) {
            if (ok) {
                ok = CloseOutput(out, error);
            } else {
                AbandonOutput(out);
                *error = mine ? "Could not write file '" + name + "': another rank failed" : why;
            }
        } else if (!ok) {
            *error = mine ? "Could not write file '" + name + "': another rank failed" : why;
        }
        ok = CheckAllRanks(r, ok);
        if (!ok && error->empty())
            *error = "Could not write file '" + name + "' on the first rank";
        if (ok) {
            struct stat sb;
            written->files.push_back(name);
            if (r.rank == 0 && stat(name.c_str(), &sb) == 0)
                written->bytes += (uint64_t)sb.st_size;
        }
    }
    if (ok && count > 1) {
        const std::string manifest = NameSibling(o.output, "", ".parts");
        const bool listed = r.rank != 0 || WriteManifest(o, parts, manifest, error);
        ok = CheckAllRanks(r, listed);
        if (!ok && listed)
            *error = "Could not write file '" + manifest + "' on the first rank";
        if (ok) {
            written->manifest = manifest;
            written->files.push_back(manifest);
        }
    }
    // All or nothing: the parts already in place go again when a later one failed.
    if (!ok) {
        if (r.rank == 0)
            for (const std::string &name : written->files)
                unlink(name.c_str());
        written->files.clear();
        written->bytes = 0;
    }
    return ok;
}
