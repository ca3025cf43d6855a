// Geometry arrays: the vertex and normal arrays and the fills that build the points, boxes
// and isosurface of the current settings into them.
#pragma once

#include "base/parallel.h"  // fill_threads, which the tools set beside the arrays
#include "base/v3math.h"

// Settings read by the fills: changed by the viewer's keys or a tool's options.
extern unsigned char isovalue;  // surface level and centre of the selection band
extern unsigned char epsilon;   // half-width of the selection band for points and boxes

// The selection band of points and boxes: the voxels with |value - isovalue| <= epsilon,
// which are the bytes lo..lo + range. SelectionBand takes it from the settings;
// InSelectionBand tests one voxel with a single byte compare, which vectorises.
struct selection_band {
    unsigned char lo;     // max(0, isovalue - epsilon)
    unsigned char range;  // min(255, isovalue + epsilon) - lo
};
selection_band SelectionBand();
inline bool InSelectionBand(selection_band band, unsigned char value)
{
    return (unsigned char)(value - band.lo) <= band.range;  // below lo wraps past the range
}

// Vertex v is vertices[3v..3v+2] (world units) and normals[3v..3v+2]; both contiguous.
// The storage starts with room for 5,000,000 vertices and grows in place, up to
// vertex_budget, when a fill needs more; it is reused by every later fill, never freed.
extern float *vertices;
extern float *normals;
extern int num_vertices_in_array;  // vertices filled so far
extern int vertex_budget;          // most vertices the storage may ever hold, a multiple of 12

// What an isosurface fill does with a surface past the budget: keep what fits (the start of
// the surface in fill order, the default), or fill the finest grid of every step-th voxel
// whose surface fits, so that the whole surface is there, coarser.
enum { OVER_BUDGET_KEEP = 0, OVER_BUDGET_WHOLE = 1 };
extern int over_budget;

// Sets the budget: a quarter of the machine's memory (24 bytes a vertex), or the number in
// the environment variable ISOVIEW_VERTEX_BUDGET (a whole decimal number above 0; other text is
// refused with one warning on stderr and the default used); rounded down to a multiple of 12 so that
// a cut never splits a point, quad or triangle. Called by the first fill; callable again.
void SetVertexBudget();

// Gives the memory of vertices [first, first + count) of both arrays back to the system, for
// a caller that holds a copy elsewhere (the viewer's buffer objects): only whole pages inside
// the range go, and they read as zeros until a fill writes them again. num_vertices_in_array
// and the storage's size stay as they are.
void ReleaseArrayPages(long long first, long long count);

// Sets num_vertices_in_array to 0; the storage is kept for the next fill.
void ClearArrays();

// Appends one vertex. At the budget, or when the storage cannot grow, the vertex is dropped
// and counted; FillArraysForDisplayMode reports the count.
void AddVertexToArray(vec3 v, vec3 n);

// Bulk form of AddVertexToArray for the fills: returns how many of the count vertices fit
// (0..count), to be written from index num_vertices_in_array on; the rest are counted as
// dropped. The caller then adds the returned number to num_vertices_in_array.
// The two share one contract: ReserveVertices(N) grows the storage through exactly the steps
// N calls of AddVertexToArray would take, so the storage ends the same size and the budget
// cuts at the same vertex.
long long ReserveVertices(long long count);

// Grows the storage for count more vertices after num_vertices_in_array through the steps
// ReserveVertices(count) would take, and faults in the pages those vertices will be written
// to, on `threads` threads (0: the fill threads); nothing is filled, dropped or counted. For
// a start-up that has time to spare before its first fill: a fresh page costs more to fault
// in than to write.
void PrepareVertices(long long count, int threads = 0);

// Start-up work for a first isosurface fill still to come: on a thread of its own, builds the
// fill's scratch and prepares the arrays (PrepareVertices) for the surface of the current
// volume at the current isovalue, without filling or printing anything. The viewer starts it
// while its window opens. Every fill, ClearArrays and AddVertexToArray first wait for it to
// end, and so does the end of the process. Call it between fills.
void StartPreparingIsosurfaceFill();
void FinishPreparingIsosurfaceFill();  // waits for it; returns at once when none runs

// Vertices a fill may still add before the budget: vertex_budget - num_vertices_in_array, at
// least 0 (the budget set first if it is not).
long long VertexRoom();

// Called by an isosurface fill that filled the grid of every step-th voxel instead of a
// surface of `whole_vertices` past the budget: FillArraysForDisplayMode says so in one line.
void NoteCoarserFill(int step, long long whole_vertices);

// Called by a fill whose scratch memory could not be had (it keeps nothing):
// FillArraysForDisplayMode then reports 0 vertices and one warning naming `what`.
void NoteFillFailure(const char *what);

// Append the geometry of one display mode without clearing first. Points and boxes: every
// voxel with |value - isovalue| <= epsilon, visited in storage order. Isosurface: every
// cell, x outermost and z innermost, three vertices a triangle with its face normal;
// prints "generated N triangles".
void FillArrayWithPoints();
void FillArrayWithCubes();
void FillArrayWithIsosurface();

// The display modes, in the order the fills above take them.
enum { MODE_POINTS = 0, MODE_BOXES = 1, MODE_ISOSURFACE = 2 };

// Appends the geometry of mode with its fill above, without clearing or messages of its own.
void AppendDisplayModeGeometry(int mode);

// Storage a caller holds for a fill instead of the arrays' own (the viewer's buffer objects,
// mapped): pieces of `piece` vertices each, vertex v of the fill at vertices[v / piece] +
// 3 * (v % piece) and its normal likewise in normals[v / piece]. Points carry normals too.
struct vertex_pieces {
    long long piece;         // vertices a piece, a multiple of 24: no point or box straddles two
    float *const *vertices;  // each piece's first vertex
    float *const *normals;   // each piece's first normal
};
// Asked once by a fill that has counted, with the number of vertices it will write (after
// the budget's cut): fills *out with pieces holding at least that many and returns true, or
// returns false for the arrays' own storage.
typedef bool (*vertex_placer)(long long count, vertex_pieces *out);

// Where vertices [v, v + count) of the running fill go: their first vertex and normal when
// they lie in one piece (always so in the arrays' own storage), else null: write them
// through WriteVertexRun then. For the fills' writers.
extern vertex_pieces fill_pieces;  // piece 0 while the fill writes the arrays' own storage
// Where run [v, v + count) of one of the fill's two streams starts: `own` is the arrays' own
// storage, `pieces` the stream's pieces.
inline float *RunIn(float *own, float *const *pieces, long long v, long long count)
{
    if (fill_pieces.piece == 0)
        return own + 3 * (size_t)v;
    const long long p = v / fill_pieces.piece;
    return count > 0 && (v + count - 1) / fill_pieces.piece == p ? pieces[p] + 3 * (size_t)(v - p * fill_pieces.piece)
                                                                 : nullptr;
}
inline float *VertexRun(long long v, long long count) { return RunIn(vertices, fill_pieces.vertices, v, count); }
inline float *NormalRun(long long v, long long count) { return RunIn(normals, fill_pieces.normals, v, count); }
// Copies count vertices and normals (3 floats each) to vertex v on of the running fill's
// destination, across pieces.
void WriteVertexRun(long long v, const float *pv, const float *pn, long long count);

// Grows the arrays' own storage to hold `count` vertices (through the steps single appends
// take), for a caller that puts a fill written elsewhere back into it; false when it cannot.
bool HoldVertices(long long count);

// Clears the arrays and runs the fill of mode, between the "Filling vertex/normal arrays... "
// and "done, N array vertices used ..." messages; then warns once if the budget dropped any.
// With `place`, the fill asks it where to write once it has counted (see vertex_placer):
// placed elsewhere, num_vertices_in_array counts the vertices written there and the arrays'
// own storage is left as it was.
void FillArraysForDisplayMode(int mode, vertex_placer place = nullptr);

// FillArraysForDisplayMode's lines and budget around a fill of a higher layer's geometry
// (a label volume's surfaces): clears the arrays, runs append(context), which adds vertices
// through ReserveVertices, and reports as a display mode's fill reports.
void FillArraysWith(void (*append)(void *context), void *context);
// The surface fills' line "generated N triangles".
void PrintGeneratedTriangles(long long n);

// FillArraysForDisplayMode for a caller that needs the fill's report, not its arrays (an
// export): the same lines and the same num_vertices_in_array, but the isosurface is only
// counted, and the storage is neither grown nor written. It assumes the storage could grow to
// the budget. Points and boxes are filled as FillArraysForDisplayMode fills them.
void CountArraysForDisplayMode(int mode);

// For CountArraysForDisplayMode: what ReserveVertices(count) would return with storage that
// can grow to the budget, counting the rest as dropped; nothing is grown.
long long CountReservedVertices(long long count);

// The isosurface fill's counting pass alone: prints "generated N triangles" as
// FillArrayWithIsosurface does and adds the vertices it would keep to num_vertices_in_array.
void CountArrayWithIsosurface();
