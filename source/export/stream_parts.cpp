// The stream's parts: the layout of every rank's sub-slabs into parts, the parts' names, and
// the part files: opened, written a sub-slab at a time at their offsets, renamed into place
// with their manifest.
#include "export/stream_parts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/parallel.h"
#include "mesh/mesh_io.h"

// The vertex jobs hand float arrays to write_shared as raw bytes with no conversion, so the host's
// byte order becomes the file's.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "floats are written into the files as they are in memory");

// A running sum: each sub-slab's place is the current part's totals before its own counts are
// added. Nothing but the arguments goes in, so ranks holding the same counts reach the same layout
// without talking to each other.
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
        // Tested with the bottom vertices included, because a sub-slab that starts a part writes
        // them all. Once this passes, a fresh part can take any sub-slab, so a new part is never
        // over the limit.
        if ((uint64_t)p.vertices > limit || (uint64_t)p.triangles > limit) {
            *error = "the surface between slices " + std::to_string(p.s0) + " and " + std::to_string(p.s1) +
                     " alone has more vertices or triangles than one file can index";
            return false;
        }
        // Joining a part costs only the vertices above the seam. With a limit of 100 and 90
        // vertices in the part, a sub-slab of 25 with 10 at its bottom adds 15, makes 105 and
        // opens a new part, where it writes all 25.
        bool fits = !parts.empty() && parts.back().vertices + (uint64_t)(p.vertices - p.bottom) <= limit &&
                    parts.back().triangles + (uint64_t)p.triangles <= limit;
        if (!fits) {
            parts.push_back(part_totals());
            parts.back().s0 = p.s0;
        }
        part_totals &part = parts.back();
        subslab_place &place = places[i];
        place.part = (long long)parts.size() - 1;
        // At the start of a part nothing is skipped: a file cannot index vertices held by another,
        // so the seam's vertices are then written in both parts.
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
    // A dot counts as the extension's only after the last slash. For "run.1/out" the dot belongs
    // to the folder, so the middle goes at the end: "run.1/out.part2".
    const size_t cut = dot != std::string::npos && (slash == std::string::npos || dot > slash) ? dot : output.size();
    return output.substr(0, cut) + middle + (ext ? std::string(ext) : output.substr(cut));
}

} // namespace

std::string NamePart(const std::string &output, long long k, long long parts)
{
    std::string number = std::to_string(k), width = std::to_string(parts);
    // Part 3 of 12 becomes "03", which keeps the names in order when sorted as text. The min keeps
    // the unsigned difference from wrapping if k has more digits than the count.
    number.insert(0, width.size() - std::min(width.size(), number.size()), '0');
    return NameSibling(output, ".part" + number);
}

namespace {

std::string StripFolder(const std::string &path)
{
    // The manifest lists bare names, so it still fits its parts when they are moved together to
    // another folder.
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string FormatWriteFailure(const std::string &name)
{
    // An errno of 0 would read as success in the message, so it becomes EIO. Callers clear errno
    // before a call where a stale value could be blamed.
    return "Could not write file '" + name + "': " + strerror(errno ? errno : EIO);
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

// Every rank's handles closed and rank 0's temporary files removed: a write given up.
void AbandonParts(const stream_ranks &r, open_parts &open)
{
    // Both lists are cleared after use, so no handle is closed twice and no output is abandoned
    // twice.
    for (void *file : open.files)
        r.close_shared(file);
    open.files.clear();
    for (output_file &out : open.outputs)
        AbandonOutput(out);
    open.outputs.clear();
}

} // namespace

// Every rank must call this with the same parts: each turn of the loop holds a broadcast and an
// agreement that all ranks have to reach in the same order. For each part, rank 0 makes the
// temporary file and sends its name, then every rank opens it by that name.
bool OpenParts(const stream_options &o, const stream_ranks &r, const std::vector<part_totals> &parts,
               output_file &first, open_parts *open, std::string *error, int *failed_rank)
{
    const std::string note = "isosurf surface at isovalue " + std::to_string(o.isovalue);
    // An empty surface has no parts but still gets one file, with a header that counts zero
    // vertices and triangles.
    const long long count = std::max((long long)parts.size(), 1LL);
    const size_t vertex_bytes = StreamWritesNormals(o) ? ply_normal_vertex_bytes : ply_vertex_bytes;
    if (r.rank == 0 && count > 1)
        AbandonOutput(first);  // the parts have names of their own
    // Ownership moves here: the caller's copy is reset so that it no longer refers to a file that
    // open will close or abandon.
    output_file taken = first;
    first = output_file();  // open's from here on
    *open = open_parts();
    for (long long k = 0; k < count; k++) {
        const part_totals totals = parts.empty() ? part_totals() : parts[k];
        const std::string name = count > 1 ? NamePart(o.output, k + 1, count) : std::string(o.output);
        std::string header;
        if (o.format == FORMAT_PLY) {
            header = FormatPlyHeader(totals.vertices, totals.triangles, note.c_str(), StreamWritesNormals(o));
        } else {
            // Filled to its full size first, then formatted in place, so header.size() is the
            // fixed STL header length whatever bytes it holds.
            header.assign(stl_header_bytes, '\0');
            FormatStlHeader((unsigned char *)&header[0], totals.triangles, note.c_str());
        }
        // Zeroed so that an empty name, after the broadcast, tells the other ranks that rank 0
        // failed to create the file.
        char temp[4096] = {};
        if (r.rank == 0) {
            bool ok = true;
            output_file out;
            if (count == 1)
                out = taken;
            else
                ok = OpenOutput(out, name.c_str(), error);
            if (ok) {
                snprintf(temp, sizeof temp, "%s", out.temp.c_str());
                // Listed before anything else can fail, so AbandonParts finds this file too.
                open->outputs.push_back(out);
            }
        }
        r.broadcast(temp, sizeof temp);
        if (!temp[0]) {  // rank 0 could not create it: the parts opened so far go too
            if (r.rank != 0)
                *error = "Could not open file '" + name + "' for writing";
            *failed_rank = 0;
            AbandonParts(r, *open);
            return false;
        }
        errno = 0;
        void *file = r.open_shared(temp);
        if (file)
            open->files.push_back(file);
        std::string why;
        bool mine = file != nullptr && (r.rank != 0 || r.write_shared(file, 0, header.data(), header.size()));
        if (!mine)
            why = FormatWriteFailure(name);
        open->names.push_back(name);
        open->headers.push_back(header.size());
        // PLY triangles follow all of the part's vertices, so this offset rests on the counted
        // total, before any vertex is written. STL has no vertex block, and its triangles start
        // right after the header.
        open->faces.push_back(header.size() + (o.format == FORMAT_PLY ? totals.vertices * vertex_bytes : 0));
        if (!AgreeAllRanks(r, mine, &why, failed_rank)) {
            *error = why;
            AbandonParts(r, *open);
            return false;
        }
    }
    return true;
}

// Makes no collective call, so ranks may write different numbers of sub-slabs in their own time.
// Jobs need no lock between them: each writes its own byte range and sets its own entry in
// failures.
std::string WriteSubslab(const stream_options &o, const stream_ranks &r, const open_parts &open,
                         const subslab_place &place, const mesh &m)
{
    const bool ply = o.format == FORMAT_PLY;
    const long long chunk = 1 << 16;  // vertices or triangles a job writes
    const bool normals = StreamWritesNormals(o);
    const size_t vertex_bytes = normals ? ply_normal_vertex_bytes : ply_vertex_bytes;
    const size_t record = ply ? ply_triangle_bytes : stl_triangle_bytes;
    void *file = open.files[(size_t)place.part];
    const std::string &name = open.names[(size_t)place.part];
    const uint64_t header = open.headers[(size_t)place.part], faces = open.faces[(size_t)place.part];
    // The jobs: the sub-slab's own vertices (PLY), then its triangles, their indices within
    // the sub-slab made indices within the part.
    const long long own = m.VertexCount() - place.skip, triangles = m.TriangleCount();
    // Rounded up: 70000 vertices make two jobs, of 65536 and 4464, and none make no job.
    const long long vertex_jobs = ply ? (own + chunk - 1) / chunk : 0;
    const long long jobs = vertex_jobs + (triangles + chunk - 1) / chunk;
    // Signed, as it can be negative in principle and is added to unsigned indices. With
    // vertex_base 100 and skip 10 it is 90: the sub-slab's own first vertex, index 10, becomes
    // 100, and bottom vertex 3 becomes 93, among the last ten the sub-slab before it wrote.
    const long long delta = (long long)place.vertex_base - place.skip;
    std::vector<std::string> failures((size_t)jobs);
    ParallelFor(jobs, [&](long long j) {
        std::string &why = failures[(size_t)j];
        if (j < vertex_jobs) {
            const long long v0 = j * chunk, n = std::min(chunk, own - v0);
            const float *p = &m.positions[3 * (size_t)(place.skip + v0)];
            // Declared outside the branch because p may point into it until write_shared returns.
            std::vector<float> records;
            if (normals) {  // PLY's records: x, y, z, nx, ny, nz
                const float *q = &m.normals[3 * (size_t)(place.skip + v0)];
                records.resize(6 * (size_t)n);
                for (size_t v = 0; v < (size_t)n; v++)
                    for (int a = 0; a < 3; a++)
                        records[6 * v + a] = p[3 * v + a], records[6 * v + 3 + a] = q[3 * v + a];
                p = records.data();
            }
            // The mesh is read from skip + v0 but the file is written from vertex_base + v0, since
            // vertex_base already leaves the skipped vertices out.
            if (!r.write_shared(file, header + (place.vertex_base + (uint64_t)v0) * vertex_bytes, p,
                                (size_t)n * vertex_bytes))
                why = FormatWriteFailure(name);
            return;
        }
        // Jobs past the vertex jobs count triangles from 0 again.
        const long long t0 = (j - vertex_jobs) * chunk, n = std::min(chunk, triangles - t0);
        std::vector<unsigned char> records((size_t)n * record);
        for (long long t = 0; t < n; t++) {
            const uint32_t *c = &m.indices[3 * (size_t)(t0 + t)];
            if (ply)
                FormatPlyTriangle(&records[(size_t)t * record], (uint32_t)(c[0] + delta), (uint32_t)(c[1] + delta),
                                  (uint32_t)(c[2] + delta));
            else
                FormatStlTriangle(&records[(size_t)t * record], &m.positions[3 * (size_t)c[0]],
                                  &m.positions[3 * (size_t)c[1]], &m.positions[3 * (size_t)c[2]]);
        }
        if (!r.write_shared(file, faces + (place.triangle_base + (uint64_t)t0) * record, records.data(),
                            records.size()))
            why = FormatWriteFailure(name);
    });
    // The lowest-numbered failed job gives the reason, whichever thread finished first.
    for (const std::string &why : failures)
        if (!why.empty())
            return why;
    return "";
}

bool FinishParts(const stream_options &o, const stream_ranks &r, const std::vector<part_totals> &parts, bool ok,
                 open_parts &open, written_parts *written, std::string *error, int *failed_rank)
{
    *written = written_parts();
    // ok must be the same on every rank: this return comes before the agreements below, and a rank
    // that went on alone would wait there for the others. *error is left as the caller set it.
    if (!ok) {
        AbandonParts(r, open);
        return false;
    }
    bool closed = true;
    std::string why;
    for (size_t k = 0; k < open.files.size(); k++) {
        errno = 0;
        // The close stands first in the condition so that every handle is closed even after one
        // has failed; only the first failure's reason is kept.
        if (!r.close_shared(open.files[k]) && closed) {
            closed = false;
            why = FormatWriteFailure(open.names[k]);
        }
    }
    open.files.clear();
    // Agreed before any rename, so no file takes its final name while some rank's close has
    // failed.
    ok = AgreeAllRanks(r, closed, &why, failed_rank);
    // Rank 0 renames the parts into place in turn; a later one's failure takes the earlier
    // ones away again.
    if (r.rank == 0) {
        // With three parts and a failure on the second, the first is already in files and is
        // unlinked below, the second turns ok false, and the third is abandoned without being
        // renamed.
        for (output_file &out : open.outputs) {
            if (ok && CloseOutput(out, &why)) {
                written->files.push_back(out.name);
                struct stat sb;
                if (stat(out.name.c_str(), &sb) == 0)
                    written->bytes += (uint64_t)sb.st_size;
            } else if (ok) {
                ok = false;
            } else {
                AbandonOutput(out);
            }
        }
        open.outputs.clear();
        // Written last, so a manifest appears only once every part it names is in place.
        if (ok && parts.size() > 1) {
            written->manifest = NameSibling(o.output, "", ".parts");
            ok = WriteManifest(o, parts, written->manifest, &why);
            if (ok)
                written->files.push_back(written->manifest);
        }
        if (!ok)
            for (const std::string &name : written->files)
                unlink(name.c_str());
    }
    // The other ranks pass true and learn rank 0's result here, so none reports success before the
    // renames are done.
    if (!AgreeAllRanks(r, r.rank != 0 || ok, &why, failed_rank)) {
        *error = why;
        *written = written_parts();
        return false;
    }
    if (r.rank != 0) {  // the names, as rank 0 has them
        // Every rank built the same names in OpenParts, so nothing is sent. The bytes total stays
        // 0 on these ranks; only rank 0 measures the files.
        for (size_t k = 0; k < open.names.size(); k++)
            written->files.push_back(open.names[k]);
        if (parts.size() > 1) {
            written->manifest = NameSibling(o.output, "", ".parts");
            written->files.push_back(written->manifest);
        }
    }
    return true;
}
