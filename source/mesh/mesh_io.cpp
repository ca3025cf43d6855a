// Mesh files: the four formats' records, and WriteMesh, which formats records in parallel:
// fixed-size ones (STL, PLY) written at their offsets as each run is ready, text (OBJ) in
// batches written in order.
#include "mesh/mesh_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

#include "base/parallel.h"
#include "base/system.h"
#include "mesh/blocks.h"
#include "mesh/point.h"
#include "tiny_gltf.h"

const char mesh_extensions[] = ".stl, .ply, .obj, .glb";

namespace {

void PutU32(unsigned char *p, uint32_t v)
{
    for (int b = 0; b < 4; b++)
        p[b] = (unsigned char)(v >> (8 * b));
}

void PutF32(unsigned char *p, float f)
{
    uint32_t v;
    memcpy(&v, &f, 4);
    PutU32(p, v);
}

std::string FlattenNote(const char *note)
{
    std::string s = note ? note : "";
    for (char &c : s)
        if (c == '\n' || c == '\r')
            c = ' ';
    return s;
}

// Writes items 0 .. count - 1, each formatted by put(i, dst), which writes at most `most`
// bytes and returns how many. Runs of items are formatted on the fill threads a batch at a
// time and written in order.
template <class Put>
bool WriteItems(output_file &out, long long count, size_t most, Put put)
{
    const long long run = 16384;
    const long long runs_per_batch = 2LL * ThreadCount();
    std::vector<std::vector<char>> buffers(std::min(runs_per_batch, (count + run - 1) / run));
    std::vector<size_t> lengths(buffers.size());
    for (long long first = 0; first < count && out.error == 0; first += run * runs_per_batch) {
        const long long runs = std::min(runs_per_batch, (count - first + run - 1) / run);
        ParallelFor(runs, [&](long long r) {
            std::vector<char> &buf = buffers[r];
            buf.resize(run * most);
            char *at = buf.data();
            for (long long i = first + r * run; i < std::min(count, first + (r + 1) * run); i++)
                at += put(i, at);
            lengths[r] = at - buf.data();
        });
        for (long long r = 0; r < runs; r++)
            WriteOutput(out, buffers[r].data(), lengths[r]);
    }
    return out.error == 0;
}

// Writes items 0 .. count - 1 of `bytes` bytes each, formatted by put(i, dst), at out's
// position: each run is formatted on a fill thread into that thread's own buffer and written
// at its offset in the file (pwrite) there and then, so the system copies one run while
// the others are formatted, and no run waits for a batch. Leaves out's position after the
// last item.
template <class Put>
bool WriteRecords(output_file &out, long long count, size_t bytes, Put put)
{
    if (out.error != 0)
        return false;
    const long long run = 16384;
    const uint64_t start = out.bytes;
    std::atomic<int> failure{0};
    ParallelFor((count + run - 1) / run, [&](long long r) {
        if (failure.load(std::memory_order_relaxed) != 0)
            return;
        thread_local std::vector<char> buffer;  // each fill thread's, kept for the next run and call
        const long long first = r * run, n = std::min(count, first + run) - first;
        buffer.resize((size_t)(run * (long long)bytes));
        for (long long i = 0; i < n; i++)
            put(first + i, buffer.data() + (size_t)i * bytes);
        int error = 0;
        WriteAt(out.fd, buffer.data(), (size_t)n * bytes, start + (uint64_t)first * bytes, &error);
        if (error != 0) {
            int none = 0;
            failure.compare_exchange_strong(none, error);
        }
    });
    if (failure.load() != 0) {
        out.error = failure.load();
        return false;
    }
    out.bytes += (uint64_t)count * bytes;
    if (lseek(out.fd, (off_t)out.bytes, SEEK_SET) < 0) {
        out.error = errno;
        return false;
    }
    return true;
}

bool WriteStl(output_file &out, const mesh &m, const char *note)
{
    unsigned char header[stl_header_bytes];
    FormatStlHeader(header, (uint64_t)m.TriangleCount(), note);  // WriteMesh checked the count
    WriteOutput(out, header, sizeof header);
    const float *p = m.positions.data();
    const uint32_t *ix = m.indices.data();
    return WriteRecords(out, m.TriangleCount(), stl_triangle_bytes, [&](long long t, char *dst) {
        FormatStlTriangle((unsigned char *)dst, p + 3 * (size_t)ix[3 * t], p + 3 * (size_t)ix[3 * t + 1],
                          p + 3 * (size_t)ix[3 * t + 2]);
    });
}

bool WritePlyVertices(output_file &out, const mesh &m)
{
    const bool with_normals = !m.normals.empty();
    const float *p = m.positions.data(), *n = m.normals.data();
    const size_t bytes = with_normals ? ply_normal_vertex_bytes : ply_vertex_bytes;
    return WriteRecords(out, m.VertexCount(), bytes, [&](long long v, char *dst) {
        for (int a = 0; a < 3; a++)
            PutF32((unsigned char *)dst + 4 * a, p[3 * v + a]);
        if (with_normals)
            for (int a = 0; a < 3; a++)
                PutF32((unsigned char *)dst + 12 + 4 * a, n[3 * v + a]);
    });
}

bool WritePlyTriangles(output_file &out, const uint32_t *ix, uint64_t triangles)
{
    return WriteRecords(out, (long long)triangles, ply_triangle_bytes, [&](long long t, char *dst) {
        FormatPlyTriangle((unsigned char *)dst, ix[3 * t], ix[3 * t + 1], ix[3 * t + 2]);
    });
}

bool WritePly(output_file &out, const mesh &m, const char *note)
{
    std::string header = FormatPlyHeader((uint64_t)m.VertexCount(), (uint64_t)m.TriangleCount(), note,
                                         !m.normals.empty());
    WriteOutput(out, header.data(), header.size());
    WritePlyVertices(out, m);
    return WritePlyTriangles(out, m.indices.data(), (uint64_t)m.TriangleCount());
}

// "TAG x y z\n" for three floats, each the shortest text that reads back as the same float.
size_t ObjTriple(char *dst, const char *tag, const float *v)
{
    char *at = dst, *end = dst + 3 * 16 + 4;
    while (*tag)
        *at++ = *tag++;
    for (int a = 0; a < 3; a++) {
        *at++ = ' ';
        at = std::to_chars(at, end, v[a]).ptr;
    }
    *at++ = '\n';
    return (size_t)(at - dst);
}

// OBJ: "v x y z" a vertex, then "vn x y z" a vertex where the mesh has normals, then
// "f a b c" a triangle ("f a//a b//b c//c" with normals), counting vertices from 1.
bool WriteObj(output_file &out, const mesh &m, const char *note, const std::string &material = "",
              const std::string &library = "")
{
    std::string header = "# " + FlattenNote(note) + "\n";
    if (!material.empty())
        header += "mtllib " + library + "\nusemtl " + material + "\n";
    WriteOutput(out, header.data(), header.size());
    const bool with_normals = !m.normals.empty();
    const float *p = m.positions.data(), *n = m.normals.data();
    const uint32_t *ix = m.indices.data();
    WriteItems(out, m.VertexCount(), 3 * 16 + 4, [&](long long v, char *dst) { return ObjTriple(dst, "v", p + 3 * v); });
    if (with_normals)
        WriteItems(out, m.VertexCount(), 3 * 16 + 4,
                   [&](long long v, char *dst) { return ObjTriple(dst, "vn", n + 3 * v); });
    return WriteItems(out, m.TriangleCount(), 3 * 24 + 2, [&](long long t, char *dst) {
        char *at = dst, *end = dst + 3 * 24 + 2;
        *at++ = 'f';
        for (int k = 0; k < 3; k++) {
            *at++ = ' ';
            const unsigned long long number = (unsigned long long)ix[3 * t + k] + 1;
            at = std::to_chars(at, end, number).ptr;
            if (with_normals) {
                *at++ = '/', *at++ = '/';
                at = std::to_chars(at, end, number).ptr;
            }
        }
        *at++ = '\n';
        return (size_t)(at - dst);
    });
}

// One mesh of a glTF file: its node's name, and its material's colour where it has one.
struct glb_entry {
    const mesh *m;
    std::string name;
    const unsigned char *rgb;  // null: no material
    bool compact = false;      // 16-bit indices where they fit (ShortIndices)
};

// Whether an entry's indices are written in 16 bits: a compact entry of at most 65536
// vertices. The bytes of its indices, padded to 4 so that what follows stays aligned.
bool ShortIndices(const glb_entry &e) { return e.compact && e.m->VertexCount() <= 65536; }
size_t GlbIndexBytes(const glb_entry &e)
{
    return ShortIndices(e) ? (2 * e.m->indices.size() + 3) / 4 * 4 : 4 * e.m->indices.size();
}

// Writes the indices as 16-bit little-endian values, then the padding: the mesh's whole at
// once (at most 65536 vertices, so a few MB), for as few writes as the 32-bit indices take.
void WriteShortIndices(output_file &out, const glb_entry &e)
{
    const uint32_t *ix = e.m->indices.data();
    const size_t n = e.m->indices.size();
    std::vector<unsigned char> run(2 * n);
    for (size_t j = 0; j < n; j++)
        run[2 * j] = (unsigned char)ix[j], run[2 * j + 1] = (unsigned char)(ix[j] >> 8);
    WriteOutput(out, run.data(), run.size());
    const unsigned char pad[2] = {0, 0};
    if (GlbIndexBytes(e) > 2 * n)
        WriteOutput(out, pad, GlbIndexBytes(e) - 2 * n);
}

// Writes n 32-bit values (floats or unsigned) little-endian, as glTF stores them: as they
// are in memory on a little-endian machine, else a run at a time turned.
template <class T>
void WriteLittleEndian(output_file &out, const T *values, size_t n)
{
    static_assert(sizeof(T) == 4, "32-bit values");
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    WriteOutput(out, values, 4 * n);
#else
    unsigned char run[4096];
    for (size_t i = 0; i < n; i += sizeof run / 4) {
        const size_t m = std::min(n - i, sizeof run / 4);
        for (size_t j = 0; j < m; j++) {
            uint32_t v;
            memcpy(&v, &values[i + j], 4);
            PutU32(run + 4 * j, v);
        }
        WriteOutput(out, run, 4 * m);
    }
#endif
}

// glTF binary: the JSON from tinygltf, one buffer holding each mesh's positions, then its
// indices (in 16 bits for a compact entry that has at most 65536 vertices, then padded to 4
// bytes: a quarter less file for most labels of an atlas), then its normals where it has
// them; one mesh of one triangle primitive per entry,
// each in a node under the root node that turns millimetres in LPS into glTF's metres with +Y
// up, in the one scene. Entries without triangles are left out: glTF has no accessor of zero
// elements. The container (a 12-byte header, the JSON chunk, the binary chunk) is written
// here, the binary chunk straight from the meshes' arrays: a copy of a scene of hundreds of
// MB into tinygltf's buffer, then its stream, then a string cost more than the rest.
bool WriteGlbEntries(output_file &out, const std::vector<glb_entry> &entries, const char *scene_name, const char *note)
{
    tinygltf::Model model;
    model.asset.version = "2.0";
    model.asset.generator = FlattenNote(note);
    tinygltf::Scene scene;
    scene.name = scene_name;  // a scene with no nodes would be written as null without it
    size_t total = 0;
    for (const glb_entry &e : entries)
        if (e.m->TriangleCount() > 0)
            total += (e.m->positions.size() + e.m->normals.size()) * 4 + GlbIndexBytes(e);
    // glTF is in metres with +Y up and +Z to the front; the meshes are in millimetres of the
    // scanner's LPS frame (superior +z, posterior +y). A root node turns them: (x, y, z)
    // becomes (x, z, -y) / 1000. The positions stay the floats the other formats write,
    // rounded once, rather than rounded again by a baked-in scale.
    tinygltf::Node root;
    root.name = "LPS millimetres to glTF metres, +Y up";
    root.matrix = {0.001, 0, 0, 0, 0, 0, -0.001, 0, 0, 0.001, 0, 0, 0, 0, 0, 1};  // column-major
    model.nodes.push_back(root);
    size_t at = 0;
    for (const glb_entry &e : entries) {
        const mesh &m = *e.m;
        if (m.TriangleCount() == 0)
            continue;
        const size_t position_bytes = m.positions.size() * sizeof(float);
        const size_t index_bytes = GlbIndexBytes(e);
        const size_t normal_bytes = m.normals.size() * sizeof(float);
        const int view = (int)model.bufferViews.size(), accessor = (int)model.accessors.size();
        tinygltf::BufferView positions, indices;
        positions.buffer = indices.buffer = 0;
        positions.byteOffset = at;
        positions.byteLength = position_bytes;
        positions.target = TINYGLTF_TARGET_ARRAY_BUFFER;
        indices.byteOffset = at + position_bytes;
        indices.byteLength = m.indices.size() * (ShortIndices(e) ? 2 : 4);  // the padding is the view's gap
        indices.target = TINYGLTF_TARGET_ELEMENT_ARRAY_BUFFER;
        model.bufferViews.push_back(positions);
        model.bufferViews.push_back(indices);

        tinygltf::Accessor position_accessor, index_accessor;
        position_accessor.bufferView = view;
        position_accessor.componentType = TINYGLTF_COMPONENT_TYPE_FLOAT;
        position_accessor.count = (size_t)m.VertexCount();
        position_accessor.type = TINYGLTF_TYPE_VEC3;
        // The format requires the positions' bounds, exactly.
        const mesh_box box = MeasureBox(m);
        position_accessor.minValues.assign(box.lo, box.lo + 3);
        position_accessor.maxValues.assign(box.hi, box.hi + 3);
        index_accessor.bufferView = view + 1;
        index_accessor.componentType = ShortIndices(e) ? TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT : TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT;
        index_accessor.count = m.indices.size();
        index_accessor.type = TINYGLTF_TYPE_SCALAR;
        model.accessors.push_back(position_accessor);
        model.accessors.push_back(index_accessor);
        if (!m.normals.empty()) {
            tinygltf::BufferView normals;
            normals.buffer = 0;
            normals.byteOffset = at + position_bytes + index_bytes;
            normals.byteLength = normal_bytes;
            normals.target = TINYGLTF_TARGET_ARRAY_BUFFER;
            model.bufferViews.push_back(normals);
            tinygltf::Accessor normal_accessor;
            normal_accessor.bufferView = view + 2;
            normal_accessor.componentType = TINYGLTF_COMPONENT_TYPE_FLOAT;
            normal_accessor.count = (size_t)m.VertexCount();
            normal_accessor.type = TINYGLTF_TYPE_VEC3;
            model.accessors.push_back(normal_accessor);
        }
        at += position_bytes + index_bytes + normal_bytes;

        tinygltf::Primitive primitive;
        primitive.attributes["POSITION"] = accessor;
        if (!m.normals.empty())
            primitive.attributes["NORMAL"] = accessor + 2;
        primitive.indices = accessor + 1;
        primitive.mode = TINYGLTF_MODE_TRIANGLES;
        if (e.rgb) {
            tinygltf::Material material;
            material.name = e.name;
            material.pbrMetallicRoughness.baseColorFactor = {e.rgb[0] / 255.0, e.rgb[1] / 255.0, e.rgb[2] / 255.0, 1.0};
            material.pbrMetallicRoughness.metallicFactor = 0.0;
            primitive.material = (int)model.materials.size();
            model.materials.push_back(material);
        }
        tinygltf::Mesh surface;
        surface.name = e.name;
        surface.primitives.push_back(primitive);
        tinygltf::Node node;
        node.name = e.name;
        node.mesh = (int)model.meshes.size();
        model.meshes.push_back(surface);
        model.nodes[0].children.push_back((int)model.nodes.size());
        model.nodes.push_back(node);
    }
    if (model.nodes.size() == 1)
        model.nodes.clear();
    else
        scene.nodes.push_back(0);
    model.scenes.push_back(scene);
    model.defaultScene = 0;
    std::ostringstream text;
    tinygltf::TinyGLTF gltf;
    if (!gltf.WriteGltfSceneToStream(&model, text, false, false)) {
        out.error = EIO;
        return false;
    }
    // The model's JSON object, with the one buffer (the binary chunk) added as its last member.
    std::string json = text.str();
    while (!json.empty() && isspace((unsigned char)json.back()))
        json.pop_back();
    if (json.empty() || json.back() != '}') {
        out.error = EIO;
        return false;
    }
    if (total > 0) {
        json.pop_back();
        json += ",\"buffers\":[{\"byteLength\":" + std::to_string(total) + "}]}";
    }
    json.resize((json.size() + 3) / 4 * 4, ' ');  // chunks are padded to 4 bytes
    const uint64_t length = 12 + 8 + json.size() + (total > 0 ? 8 + total : 0);
    if (length > UINT32_MAX) {
        out.error = EFBIG;  // the container's lengths are 32-bit
        return false;
    }
    unsigned char head[20];
    memcpy(head, "glTF", 4);
    PutU32(head + 4, 2);
    PutU32(head + 8, (uint32_t)length);
    PutU32(head + 12, (uint32_t)json.size());
    memcpy(head + 16, "JSON", 4);
    WriteOutput(out, head, sizeof head);
    WriteOutput(out, json.data(), json.size());
    if (total == 0)
        return out.error == 0;
    unsigned char bin[8];
    PutU32(bin, (uint32_t)total);
    memcpy(bin + 4, "BIN\0", 4);
    WriteOutput(out, bin, sizeof bin);
    for (const glb_entry &e : entries)
        if (e.m->TriangleCount() > 0) {
            WriteLittleEndian(out, e.m->positions.data(), e.m->positions.size());
            if (ShortIndices(e))
                WriteShortIndices(out, e);
            else
                WriteLittleEndian(out, e.m->indices.data(), e.m->indices.size());
            WriteLittleEndian(out, e.m->normals.data(), e.m->normals.size());
        }
    return out.error == 0;
}

bool WriteGlb(output_file &out, const mesh &m, const char *note)
{
    return WriteGlbEntries(out, {{&m, "isosurface", nullptr}}, "isosurface", note);
}

} // namespace

bool FindMeshFormat(const char *filename, mesh_format *format)
{
    static const struct {
        const char *extension;
        mesh_format format;
    } known[] = {{".stl", FORMAT_STL}, {".ply", FORMAT_PLY}, {".obj", FORMAT_OBJ}, {".glb", FORMAT_GLB}};
    const char *dot = strrchr(filename, '.');
    const char *slash = strrchr(filename, '/');
    if (!dot || (slash && dot < slash) || dot == filename || dot[-1] == '/')
        return false;
    for (const auto &k : known)
        if (strcasecmp(dot, k.extension) == 0) {
            *format = k.format;
            return true;
        }
    return false;
}

const char *NameMeshFormat(mesh_format format)
{
    static const char *names[] = {"STL binary", "PLY binary little-endian", "OBJ", "glTF binary"};
    return names[format];
}

bool FormatStlHeader(unsigned char out[stl_header_bytes], uint64_t triangles, const char *note)
{
    memset(out, 0, stl_header_bytes);
    // A header starting with "solid" would make readers take the file for text STL.
    std::string text = FlattenNote(note);
    if (strncasecmp(text.c_str(), "solid", 5) == 0)
        text = " " + text;
    memcpy(out, text.data(), std::min<size_t>(80, text.size()));
    if (triangles > UINT32_MAX)
        return false;
    PutU32(out + 80, (uint32_t)triangles);
    return true;
}

void FormatStlTriangle(unsigned char out[stl_triangle_bytes], const float p0[3], const float p1[3], const float p2[3])
{
    const point q = PointAt(p0), c = Cross(Sub(PointAt(p1), q), Sub(PointAt(p2), q));
    const double length = std::sqrt(Dot(c, c)), n[3] = {c.x, c.y, c.z};
    for (int a = 0; a < 3; a++) {
        PutF32(out + 4 * a, length > 0 && std::isfinite(length) ? (float)(n[a] / length) : 0.0f);
        PutF32(out + 12 + 4 * a, p0[a]);
        PutF32(out + 24 + 4 * a, p1[a]);
        PutF32(out + 36 + 4 * a, p2[a]);
    }
    out[48] = out[49] = 0;
}

std::string FormatPlyHeader(uint64_t vertex_count, uint64_t triangle_count, const char *note, bool normals)
{
    char v[24], t[24];
    int digits = snprintf(v, sizeof v, "%llu", (unsigned long long)vertex_count) +
                 snprintf(t, sizeof t, "%llu", (unsigned long long)triangle_count);
    // The last comment pads the counts to 20 digits each, the most 64 bits need.
    return "ply\nformat binary_little_endian 1.0\ncomment " + FlattenNote(note) + "\nelement vertex " + v +
           "\nproperty float x\nproperty float y\nproperty float z\n" +
           (normals ? "property float nx\nproperty float ny\nproperty float nz\n" : "") + "element face " + t +
           "\nproperty list uchar uint vertex_indices\ncomment " + std::string(40 - digits, ' ') + "\nend_header\n";
}

void FormatPlyTriangle(unsigned char out[ply_triangle_bytes], uint32_t a, uint32_t b, uint32_t c)
{
    out[0] = 3;
    PutU32(out + 1, a);
    PutU32(out + 5, b);
    PutU32(out + 9, c);
}

bool WriteMesh(const char *filename, mesh_format format, const mesh &m, const char *note, std::string *error)
{
    if (format == FORMAT_STL && (uint64_t)m.TriangleCount() > UINT32_MAX) {
        *error = "Could not write file '" + std::string(filename) + "': STL holds at most 4294967295 triangles";
        return false;
    }
    output_file out;
    if (!OpenOutput(out, filename, error))
        return false;
    try {
        if (format == FORMAT_STL)
            WriteStl(out, m, note);
        else if (format == FORMAT_PLY)
            WritePly(out, m, note);
        else if (format == FORMAT_OBJ)
            WriteObj(out, m, note);
        else
            WriteGlb(out, m, note);
    } catch (const std::bad_alloc &) {
        out.error = ENOMEM;
    }
    return CloseOutput(out, error);
}

bool WriteMeshScene(const char *filename, const std::vector<scene_mesh> &meshes, const char *note, std::string *error)
{
    output_file out;
    if (!OpenOutput(out, filename, error))
        return false;
    try {
        std::vector<glb_entry> entries;
        for (const scene_mesh &e : meshes)
            entries.push_back({e.surface, e.name, e.rgb, true});
        WriteGlbEntries(out, entries, "labels", note);
    } catch (const std::bad_alloc &) {
        out.error = ENOMEM;
    }
    return CloseOutput(out, error);
}

bool WriteColouredMesh(const char *filename, mesh_format format, const scene_mesh &m, const char *note,
                       std::string *error)
{
    if (format == FORMAT_GLB)
        return WriteMeshScene(filename, {m}, note, error);
    if (format != FORMAT_OBJ)
        return WriteMesh(filename, format, *m.surface, note, error);
    // The material file beside the OBJ, named as it is with .mtl for .obj; the material's
    // name without the white space that ends a name in these files.
    std::string material = m.name;
    for (char &c : material)
        if (isspace((unsigned char)c))
            c = '_';
    const std::string path = filename, library_path = path.substr(0, path.size() - 4) + ".mtl";
    const size_t slash = library_path.rfind('/');
    const std::string library = slash == std::string::npos ? library_path : library_path.substr(slash + 1);
    char colour[96];
    snprintf(colour, sizeof colour, "Kd %.6g %.6g %.6g\n", m.rgb[0] / 255.0, m.rgb[1] / 255.0, m.rgb[2] / 255.0);
    const std::string text = "# " + FlattenNote(note) + "\nnewmtl " + material + "\n" + colour;
    output_file mtl;
    if (!OpenOutput(mtl, library_path.c_str(), error))
        return false;
    WriteOutput(mtl, text.data(), text.size());
    if (!CloseOutput(mtl, error))
        return false;
    output_file out;
    if (!OpenOutput(out, filename, error)) {
        unlink(library_path.c_str());
        return false;
    }
    try {
        WriteObj(out, *m.surface, note, material, library);
    } catch (const std::bad_alloc &) {
        out.error = ENOMEM;
    }
    if (CloseOutput(out, error))
        return true;
    unlink(library_path.c_str());
    return false;
}

bool BeginPlyFile(ply_parts &f, const char *filename, uint64_t vertices, bool normals, const uint32_t *indices,
                  uint64_t triangles, const char *note, std::string *error)
{
    if (!OpenOutput(f.out, filename, error))
        return false;
    try {
        const std::string header = FormatPlyHeader(vertices, triangles, note, normals);
        f.header_bytes = header.size();
        WriteOutput(f.out, header.data(), header.size());
        // The triangles go after the vertices' room, which FinishPlyFile fills.
        f.out.bytes += vertices * (normals ? ply_normal_vertex_bytes : ply_vertex_bytes);
        WritePlyTriangles(f.out, indices, triangles);
    } catch (const std::bad_alloc &) {
        f.out.error = ENOMEM;
    }
    if (f.out.error == 0)
        return true;
    return CloseOutput(f.out, error);  // removes the file and says why
}

bool FinishPlyFile(ply_parts &f, const mesh &m, std::string *error)
{
    const uint64_t end = f.out.bytes;
    f.out.bytes = f.header_bytes;
    try {
        WritePlyVertices(f.out, m);
    } catch (const std::bad_alloc &) {
        f.out.error = ENOMEM;
    }
    f.out.bytes = end;
    return CloseOutput(f.out, error);
}

void AbandonPlyFile(ply_parts &f)
{
    if (f.out.fd >= 0)
        AbandonOutput(f.out);
}
