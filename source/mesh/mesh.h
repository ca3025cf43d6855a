// Welded triangle meshes and what is done to them; each section below names the file of mesh/ that holds it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "surface/midpoint.h"  // the rule the keys stand for

// ---------------------------------------------------------------------------------------
// Arrays

// The allocator of a mesh's arrays: std::allocator's, except that while `unzeroed` is set on
// a thread, a resize there leaves the new elements as the memory holds them. ResizeFaulted
// sets it, having zeroed them itself on the fill threads as it faulted their pages in: a
// head's surface grows 170 MB of arrays, which value-initialised on one thread took a fifth
// of its export. Every other resize zeroes as a vector's does.
template <class T>
struct mesh_allocator : std::allocator<T> {
    static inline thread_local bool unzeroed = false;
    template <class U>
    struct rebind {
        using other = mesh_allocator<U>;
    };
    mesh_allocator() = default;
    template <class U>
    mesh_allocator(const mesh_allocator<U> &) noexcept {}
    template <class U>
    void construct(U *p)
    {
        if (unzeroed)
            ::new ((void *)p) U;
        else
            ::new ((void *)p) U();
    }
    template <class U, class... Args>
    void construct(U *p, Args &&...args)
    {
        ::new ((void *)p) U(std::forward<Args>(args)...);
    }
};
template <class T>
using mesh_array = std::vector<T, mesh_allocator<T>>;

// ---------------------------------------------------------------------------------------
// The welding rule (weld.cpp)
//
// Every surface vertex is the midpoint of a grid edge, so twice its voxel coordinate is a
// whole number on each axis: (hx, hy, hz) is the vertex's exact key, the same in every cell,
// slab and thread that meets the edge. A key_grid packs the keys of a box of that doubled
// grid into one 64-bit word, x fastest and z slowest (the voxels' storage order), so that
// keys in increasing order list the vertices slice by slice.
struct key_grid {
    long long lo[3];    // smallest h on each axis
    uint64_t size[3];   // how many h values on each axis
};

// The keys of a grid of nx x ny x nz voxels, cap layers included: h from -1 (half a voxel
// below voxel 0, where a cap closes the surface) to 2 n - 1 (half a voxel past the last).
// Throws std::length_error when the box has 2^64 keys or more.
key_grid MakeKeyGrid(long long nx, long long ny, long long nz);

inline uint64_t PackKey(const key_grid &g, long long hx, long long hy, long long hz)
{
    return ((uint64_t)(hz - g.lo[2]) * g.size[1] + (uint64_t)(hy - g.lo[1])) * g.size[0] + (uint64_t)(hx - g.lo[0]);
}

inline void UnpackKey(const key_grid &g, uint64_t key, long long h[3])
{
    h[0] = (long long)(key % g.size[0]) + g.lo[0];
    key /= g.size[0];
    h[1] = (long long)(key % g.size[1]) + g.lo[1];
    h[2] = (long long)(key / g.size[1]) + g.lo[2];
}

// The world coordinate of key h on an axis of voxel spacing `size`: the midpoint of voxel
// coordinates floor(h / 2) and ceil(h / 2), rounded as the viewer's fill rounds it, so that a
// welded vertex is bit for bit the viewer's vertex.
inline float KeyCoordinate(long long h, float size)
{
    long long lo = h >= 0 ? h / 2 : -((1 - h) / 2);
    return MidpointCoordinate((float)lo, (float)(h - lo), size);
}

// Welds n triangle corners given as packed keys (below `key_limit`, three a triangle) into
// vertices: vertex_keys gets every distinct key once, in increasing order, and indices[i]
// the vertex of corner i. corner_keys is used as scratch and left in no particular order.
// Sorts on the fill threads. Throws std::length_error past 2^32 - 1 corners, std::bad_alloc
// when memory runs out.
void WeldKeys(uint64_t *corner_keys, size_t n, uint64_t key_limit, mesh_array<uint64_t> &vertex_keys,
              mesh_array<uint32_t> &indices);

// ---------------------------------------------------------------------------------------
// Meshes (weld.cpp, vertex_order.cpp)

// An indexed triangle mesh. Triangles are wound so that their normal (right hand) points
// from the side above the isovalue to the side at or below it.
struct mesh {
    mesh_array<float> positions;   // vertex v at positions[3v .. 3v + 2], world units
    mesh_array<uint32_t> indices;  // triangle t is vertices indices[3t .. 3t + 2]
    mesh_array<float> normals;     // empty, or vertex v's unit normal at normals[3v .. 3v + 2],
                                   // pointing to the side the winding faces
    long long VertexCount() const { return (long long)positions.size() / 3; }
    long long TriangleCount() const { return (long long)indices.size() / 3; }
};

// The mesh of welded corners: the positions of vertex_keys by KeyCoordinate with the voxel
// sizes (world units). Takes over indices.
mesh BuildMeshFromKeys(const key_grid &g, const mesh_array<uint64_t> &vertex_keys, mesh_array<uint32_t> &&indices,
                       const float size[3]);

// Renumbers the vertices in the order the triangles first use them, on the fill threads. A
// mesh's triangles in walk order then use vertices stored near each other, which every
// later pass over them (measures, pieces, writers) and a reader's own passes run faster on.
void OrderVerticesByFirstUse(mesh &m);

// Drops the vertices no triangle uses; the others keep their order.
void DropUnusedVertices(mesh &m);

// Adds `offset` (world units) to every position, rounding each sum to float once.
void TranslateMesh(mesh &m, const double offset[3]);

// Moves m into a scanner's frame (scan_transform.cpp): each position p becomes
// origin + matrix * p (matrix row-major, a rotation, possibly mirroring), computed in double
// and rounded to float once; each normal turns with its inverse transpose and is renormalised. A matrix
// of negative determinant mirrors space, so every triangle's winding is reversed as well:
// the normals and the winding still point from above the isovalue to at or below it.
void TransformMesh(mesh &m, const double origin[3], const double matrix[9]);

// Whether matrix (row-major) is the identity, exactly.
bool IsIdentityMatrix(const double matrix[9]);

// TransformMesh's steps, for a caller that places vertices in the frame as it makes them.
// TransformPosition: origin + matrix * p (p + origin for the identity), rounded to float
// once. TransformNormal: n turned by the matrix's inverse transpose (the matrix itself for a
// rotation; under a shear a normal stays normal to the moved surface), renormalised, rounded
// once (the identity only rounds). MatrixMirrors: the determinant is negative, so the winding must be reversed
// (ReverseWinding: every triangle's last two corners swapped).
void TransformPosition(const double origin[3], const double matrix[9], const double p[3], float out[3]);
void TransformNormal(const double matrix[9], const double n[3], float out[3]);
bool MatrixMirrors(const double matrix[9]);
void ReverseWinding(mesh &m);

// Whether origin + matrix * p leaves the float range (or is not a number) at a corner of the
// box lo..hi (grid coordinates, world units): true with the first such corner, as placed, in
// corner. The map is affine, so every position inside the box fits when its corners do.
bool FindGridCornerPastFloats(const double origin[3], const double matrix[9], const double lo[3],
                              const double hi[3], double corner[3]);

// ---------------------------------------------------------------------------------------
// Measures (measures.cpp)

// The bounding box of a mesh's vertices, world units; 0 when it has none.
struct mesh_box {
    double lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
};
mesh_box MeasureBox(const mesh &m);

// What the export prints of a mesh. The counts, area, volume and box add up part by part
// (AddToMeasures, MergeMeasures); pieces, boundary_edges and nonmanifold_edges belong to one
// welded mesh and only MeasureMesh fills them.
struct mesh_measures {
    long long vertices = 0, triangles = 0;
    long long pieces = 0;          // sets of triangles connected through shared vertices
    long long boundary_edges = 0;  // triangle edges with no triangle running the other way along
                                   // them: 0 on a closed, consistently wound surface
    long long nonmanifold_edges = 0;  // edges in more than two triangles, or in two that run
                                      // the same way along them: 0 on a manifold surface
    double area = 0;               // world units^2
    double volume = 0;             // enclosed, world units^3; meaningful when boundary_edges is 0
    double lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};  // bounding box, world units; 0 when empty
};

// Everything measured over the whole mesh, the volume about its box's centre.
mesh_measures MeasureMesh(const mesh &m);

// The census of a mesh's edges, as mesh_measures reports it.
struct edge_census {
    long long boundary = 0, nonmanifold = 0;
};

// MeasureMesh for a mesh whose edges are known without counting them (an extraction's, whose
// walk knows them): the same figures, the edges taken from `known`.
mesh_measures MeasureMesh(const mesh &m, const edge_census &known);

// For a surface measured part by part (slab by slab, rank by rank): adds m's vertices,
// triangles, area and signed volume about `origin` (world units; the same for every part) to
// sums, and widens sums' box, which counts as empty while sums.vertices is 0. Triangles are
// summed in fixed blocks and each block's sum is added to sums in turn, so the figures do not
// depend on the thread count; one part measured about its box's centre gives MeasureMesh's
// area and volume bit for bit. Leaves pieces and boundary_edges alone.
void AddToMeasures(const mesh &m, const double origin[3], mesh_measures &sums);

// Adds the sums of another part (from AddToMeasures, or gathered from another process) to
// sums: counts, area and volume added, the box widened unless part has no vertices.
void MergeMeasures(mesh_measures &sums, const mesh_measures &part);

// The measures as printed: "vertices=V triangles=T pieces=P boundary_edges=B
// nonmanifold_edges=N area=A volume=W box=X0,Y0,Z0:X1,Y1,Z1", with volume=open when the
// surface is not closed. Every number in %.9g.
std::string FormatMeasures(const mesh_measures &m);

// The measures that add up, printed as FormatMeasures prints them: "vertices=V triangles=T
// area=A volume=W box=X0,Y0,Z0:X1,Y1,Z1", the volume always given.
std::string FormatSums(const mesh_measures &m);

// ---------------------------------------------------------------------------------------
// Pieces (pieces.cpp)

// The piece of every vertex (0, 1, ... in the order of each piece's first vertex; a vertex
// no triangle uses gets a piece of its own), and in *pieces the number of pieces among used
// vertices.
std::vector<uint32_t> NumberPieces(const mesh &m, long long *pieces);

// The number of pieces NumberPieces gives, without numbering them.
long long CountPieces(const mesh &m);

// Keeps only the connected piece of largest area (the first such piece on a tie), dropping
// the other triangles and the vertices no kept triangle uses; vertices keep their order.
struct largest_piece {
    long long pieces = 0;    // before
    double kept_area = 0;    // world units^2
    double total_area = 0;
};
largest_piece KeepLargestPiece(mesh &m);

// The triangles around each vertex of a mesh of nv vertices (three corners a triangle at
// ix): vertex v's are list[first[v] .. first[v + 1] - 1], a triangle once for each of its
// corners at v.
struct vertex_triangles {
    std::vector<uint32_t> first, list;
};
void ListVertexTriangles(const uint32_t *ix, size_t nt, size_t nv, vertex_triangles &vt);

// The triangles around one vertex v, as ReadStar reads them; reused from vertex to vertex.
struct vertex_star {
    std::vector<uint32_t> ahead, behind;  // of each triangle at v: the corner after v, the one before
    std::vector<uint32_t> fan;            // scratch
    std::vector<uint32_t> boundary;       // w of every boundary edge v -> w (no triangle runs w -> v), sorted
    size_t fans = 0;                      // sets of v's triangles joined through their edges at v
};

// Reads v's triangles into star; returns whether the surface is broken at v: a degenerate
// triangle there, an edge at v twice one way (so also one in more than two triangles), three
// vertices in two triangles, or v's triangles in more than one fan (pieces meeting at v
// alone, which are one piece by their vertices and two by their edges).
bool ReadStar(const uint32_t *ix, const vertex_triangles &vt, uint32_t v, vertex_star &star);

// The vertices whose triangles form more than one fan: 0 on a manifold surface, where the
// pieces by shared vertices are the pieces by shared edges.
long long CountNonmanifoldVertices(const mesh &m);

// ---------------------------------------------------------------------------------------
// Distances (distances.cpp)

// How far the surface `reduced` strays from the surface `full`: the distance from points of
// reduced (each triangle's centroid and edge midpoints; its vertices are full's own, at
// distance 0) to the nearest point of full. Distances over `reach` world units are not
// resolved and count as infinite.
struct deviation {
    long long points = 0;
    long long within = 0;   // points at most `bound` away
    double p999 = 0;        // 99.9 % of the points are at most this far (world units)
    double largest = 0;     // the farthest point (infinite when past reach)
};
deviation MeasureDeviation(const mesh &reduced, const mesh &full, double bound, double reach);

// The distances MeasureDeviation summarises: of reduced's triangle t, its centroid's at
// 4t and its edges' midpoints' at 4t + 1 .. 4t + 3; past reach, infinity.
std::vector<float> MeasureSampleDistances(const mesh &reduced, const mesh &full, double reach);

// A surface's triangles bucketed once for the distance queries of several reduced surfaces
// (the attempts of one simplification); it refers to full, which must outlive it.
struct triangle_grid;
struct bucketed_surface {
    const mesh *full = nullptr;
    double reach = 0;
    std::shared_ptr<const triangle_grid> grid;
};
bucketed_surface BucketSurface(const mesh &full, double reach);

// MeasureSampleDistances against a surface bucketed already: the same distances.
std::vector<float> MeasureSampleDistances(const mesh &reduced, const bucketed_surface &full);

// The summary of distances (reordered in place) against a bound, as MeasureDeviation gives it.
deviation SummariseDistances(std::vector<float> &distance, double bound);

// The distance from each of n points (x, y, z at points[3i .. 3i + 2], world units) to the
// nearest point of full, computed as MeasureDeviation does; past `reach`, infinity.
std::vector<float> MeasureDistances(const float *points, long long n, const mesh &full, double reach);


// ---------------------------------------------------------------------------------------
// The full surface's side of a simplification's bound (bound_certificate.cpp)

// For each triangle of full, a distance within which every point of it lies of the reduced
// surface (`reduced`, over full's vertices), shown over the whole triangle: the distance to
// a triangle is convex, so a full triangle whose three corners are within d of one reduced
// triangle is within d of it. Tried: the reduced triangles its corners lie on (kept) or are
// points of (removed: reduced triangle t's are points[point_first[t] .. point_first[t + 1] - 1]),
// then those around their corners; where none takes all three corners within `bound`, the
// triangle is split in four, up to `depth` times, a piece also shown where its corners'
// nearest distances plus its farthest point from a corner are within the bound. For up to
// `rounds` rounds, a removed vertex at each triangle not shown is put back into the reduced
// surface (its reduced triangle, or the edge it lies beyond, split at it: the surface stays
// manifold, no new triangle facing against the one it replaces, every point of the replaced
// triangles within the bound of a new one and each new triangle's centroid and edges'
// midpoints within it of the full surface) and every full triangle near a change shown
// again; reduced, point_first and points are updated. around: full's triangles around each
// vertex; surface: full bucketed.
struct full_side_bound {
    std::vector<float> shown;  // by full triangle, world units, rounded up; infinity where not shown
    long long inserted = 0;    // removed vertices put back
    long long unshown = 0;     // full triangles not shown within the bound at the end
};
full_side_bound BoundFullSide(const mesh &full, const vertex_triangles &around, const bucketed_surface &surface,
                              mesh_array<uint32_t> &reduced,
                              std::vector<uint32_t> &point_first, std::vector<uint32_t> &points, double bound,
                              int depth, int rounds);

// ---------------------------------------------------------------------------------------
// Simplification (simplify.cpp)

// Reduces m by edge collapses, each vertex merged into a neighbour, within `target_error`
// world units: every removed vertex stays that close to a triangle of the reduced surface,
// and so do every triangle's centroid and edge midpoints to the full surface (the points
// MeasureSampleDistances measures), and on a larger triangle the points halfway from its
// centroid to its corners. Vertices on open edges and where the surface is broken
// stay, and the result is kept whole: no collapse breaks the link condition (so no edge in
// more than two triangles, no pieces joined or split), makes a repeated triangle, turns a
// triangle over, or makes one much thinner than it was. Drops the vertices no triangle uses
// any more.
struct simplify_result {
    long long triangles_before = 0, triangles_after = 0;
    double farthest = 0;  // the largest distance of a removed vertex from its triangle, world units
};
simplify_result SimplifyMesh(mesh &m, double target_error);

// SimplifyMesh aimed at 85 % of the bound (so that the surface between the points it checks
// stays within the bound almost everywhere), then the full surface's side shown over its
// whole triangles (BoundFullSide, its removed vertices put back where that cannot be shown),
// and the reduced surface measured at its triangles' centroids and edges' midpoints. Should
// a measured point still stray past the bound (the collapses keep it within, so only by a
// fault), the next attempt simplifies the full mesh again with the full mesh's triangles held
// as they are around it, up to `attempts` in all; full triangles not shown are counted, not
// held. When the last attempt is not whole (its pieces, boundary, manifold edges or manifold
// vertices differ from the full mesh's), 99.9 % of the measured points are not within the
// bound, or a removed vertex is farther than the bound from its triangle, m is left whole as
// it was (kept_full).
struct bounded_simplify {
    simplify_result result;  // of the attempt kept
    double target = 0;       // the target error it used, world units
    int attempts = 0;
    deviation measured;      // the reduced surface's points to the full surface
    deviation measured_back; // the full surface's triangles, each whole, to the reduced surface:
                             // the distances shown (infinite where none was)
    bool whole = false;      // the last attempt kept pieces, boundary, manifold edges and vertices
    bool held = false;       // ... and its measured points and removed vertices within the bound
    bool kept_full = false;  // it did not: m is the full mesh
    long long inserted = 0;  // removed vertices put back where the full side was not shown
    long long unshown = 0;   // full triangles not shown within the bound (measured_back counts them)
};
bounded_simplify SimplifyWithinBound(mesh &m, double bound, double reach, int attempts);
