// Mesh files: binary STL, binary little-endian PLY, OBJ and glTF binary (GLB). A file
// appears whole or not at all: it is written under a temporary name beside its own and
// renamed when complete. Failures name the file and give the system's reason.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/output_file.h"
#include "mesh/mesh.h"

enum mesh_format { FORMAT_STL, FORMAT_PLY, FORMAT_OBJ, FORMAT_GLB };

// The format named by filename's extension (.stl, .ply, .obj or .glb, in any case); false
// for any other name.
bool FindMeshFormat(const char *filename, mesh_format *format);

// The format as printed: "STL binary", "PLY binary little-endian", "OBJ", "glTF binary".
const char *NameMeshFormat(mesh_format format);

// The extensions, for messages: ".stl, .ply, .obj, .glb".
extern const char mesh_extensions[];

// Writes m in `format`, `note` in the file's header or comment (one line). STL facet
// normals follow the winding; the vertex normals, where m has them, go into PLY, OBJ and GLB
// (PLY nx ny nz, OBJ vn lines with faces v//vn, the glTF NORMAL attribute). Returns false
// with the message in *error, leaving no file.
bool WriteMesh(const char *filename, mesh_format format, const mesh &m, const char *note, std::string *error);

// One mesh of a scene: its name and colour.
struct scene_mesh {
    const mesh *surface;
    std::string name;
    const unsigned char *rgb;  // red, green, blue
};

// Writes a glTF binary scene: a node and a mesh per entry, named, each with a material of its
// colour, under the root node that turns millimetres in LPS into glTF's metres with +Y up;
// entries without triangles are left out; a mesh of at most 65536 vertices has 16-bit indices.
// Returns false with the message in *error, leaving no file.
bool WriteMeshScene(const char *filename, const std::vector<scene_mesh> &meshes, const char *note, std::string *error);

// Writes one named, coloured mesh in `format`: GLB as a scene of one (WriteMeshScene); OBJ
// with its colour in a material file beside it (FILE.mtl for FILE.obj, written first and
// removed again when the OBJ fails); STL and PLY as WriteMesh writes them.
bool WriteColouredMesh(const char *filename, mesh_format format, const scene_mesh &m, const char *note,
                       std::string *error);

// ---------------------------------------------------------------------------------------
// The parts of the writers, for callers that write a file part by part (a surface too large
// to hold whole): each format's header and records, written to an output_file (base/output_file.h).

// Binary STL: an 80-byte header holding `note`, the triangle count (32 bits, little-endian),
// then 50 bytes a triangle: its normal, three corners, a zero attribute word. Fails (false)
// for counts past 2^32 - 1, which the format cannot hold.
const size_t stl_header_bytes = 84, stl_triangle_bytes = 50;
bool FormatStlHeader(unsigned char out[stl_header_bytes], uint64_t triangles, const char *note);
// A triangle's record: its normal from the winding (p1 - p0) x (p2 - p0), unit length, or
// zero for a triangle of no area.
void FormatStlTriangle(unsigned char out[stl_triangle_bytes], const float p0[3], const float p1[3], const float p2[3]);

// Binary little-endian PLY: the header, then 12 bytes a vertex (float x, y, z), or 24 with
// normals (x, y, z, nx, ny, nz), then 13 a triangle (the count 3 as a byte, three 32-bit
// vertex indices). The header's length does not depend on the counts (a comment line pads
// it), so a writer that learns its counts at the end can write the header first and patch
// it. Counts past 2^32 - 1 vertices cannot be indexed; the caller splits such a surface.
std::string FormatPlyHeader(uint64_t vertex_count, uint64_t triangle_count, const char *note, bool normals = false);
const size_t ply_vertex_bytes = 12, ply_normal_vertex_bytes = 24, ply_triangle_bytes = 13;
void FormatPlyTriangle(unsigned char out[ply_triangle_bytes], uint32_t a, uint32_t b, uint32_t c);

// A binary PLY file written in two parts, for an export whose triangles are final before its
// vertices are placed: BeginPlyFile opens it and writes the header and the triangles (three
// indices each), in their place after the vertices' room; FinishPlyFile writes the vertices of
// m (whose triangles must be those given) and closes it. A failure of either, or AbandonPlyFile, leaves no file; the
// messages are WriteMesh's.
struct ply_parts {
    output_file out;
    uint64_t header_bytes = 0;
};
bool BeginPlyFile(ply_parts &f, const char *filename, uint64_t vertices, bool normals, const uint32_t *indices,
                  uint64_t triangles, const char *note, std::string *error);
bool FinishPlyFile(ply_parts &f, const mesh &m, std::string *error);
void AbandonPlyFile(ply_parts &f);
