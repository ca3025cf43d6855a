// Label interfaces: a multi-material marching tetrahedra over a label volume, welded by exact
// keys; each label's closed mesh cut from them.
//
//   PASS 0  tables    each tetrahedron's triangles for each pattern of equal corner labels,
//                     as offsets in twelfths of a voxel, wound (TetrahedronCases; built once)
//   PASS 1  pad       the labels copied into a grid one voxel larger on every side, zero
//                     there: outside the grid is label 0 (PadLabels)
//   PASS 2  emit      every cell whose corners differ, z-slice by z-slice on the fill threads:
//                     three corner keys and the two labels a triangle (EmitSlice)
//   PASS 3  weld      each slice's own vertices numbered by key as its corners first use them
//                     (NumberSliceVertices, with the emit), a corner on the plane above it
//                     found among the next slice's; each vertex placed and given the labels
//                     that meet there from its key alone (PlaceVertex)
//
// Every vertex is the centre of a simplex of the cells' tetrahedra (an edge, a face or a
// tetrahedron), so twelve times its voxel coordinate is a whole number on each axis (6 for
// an edge's midpoint, 4 a face's centre, 3 a tetrahedron's): that is its key, the same in
// every cell and thread that makes it. Distinct simplices have distinct centres.
#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "base/parallel.h"
#include "mesh/blocks.h"
#include "mesh/labels.h"
#include "mesh/point.h"
#include "surface/marching_tetrahedra.h"

namespace {

// ---------------------------------------------------------------------------------------
// PASS 0

// A corner of cell corner c (0..7) along axis a: 0 or 1 (bit a of c).
inline int CornerBit(int c, int a) { return (c >> a) & 1; }

// One triangle of a tetrahedron's interfaces: its corners as offsets from the cell's lowest
// corner in twelfths of a voxel, wound so that its normal (right hand, in voxel index space)
// faces the label of tetrahedron corner `front`; `back` holds the other label.
struct tet_triangle {
    unsigned char p[3][3];  // [corner][axis], 0..12
    unsigned char front, back;  // tetrahedron corners 0..3
    float clearance;            // label_interfaces::clearance of the triangle
};

// The triangles of one tetrahedron for one pattern: at most two an edge, six edges.
struct tet_case {
    int count = 0;
    tet_triangle t[12];
};

// The pattern of a tetrahedron's corner labels l[0..3]: which pairs are equal, bit 0 l0 == l1,
// bit 1 l0 == l2, bit 2 l0 == l3, bit 3 l1 == l2, bit 4 l1 == l3, bit 5 l2 == l3. 15 of the 64
// occur (the partitions of four corners); 63 is one label, no triangle.
inline unsigned PatternOf(const unsigned char l[4])
{
    return (unsigned)(l[0] == l[1]) | (unsigned)(l[0] == l[2]) << 1 | (unsigned)(l[0] == l[3]) << 2 |
           (unsigned)(l[1] == l[2]) << 3 | (unsigned)(l[1] == l[3]) << 4 | (unsigned)(l[2] == l[3]) << 5;
}

// cases[t][pattern]: the triangles of tetrahedron t (CellTetrahedron) for each pattern.
struct tet_tables {
    tet_case cases[6][64];
    tet_tables();
};

// The distance, voxel units, from a triangle in the cell to the nearest voxel grid point, or
// label_clearance_reach when none is nearer: the nearest are among the grid points from one
// before the cell to one past it on each axis. Rounded down to a float.
float Clearance(const tet_triangle &t)
{
    point c[3];
    for (int k = 0; k < 3; k++)
        c[k] = {t.p[k][0] / 12.0, t.p[k][1] / 12.0, t.p[k][2] / 12.0};
    double nearest = label_clearance_reach * label_clearance_reach;
    for (int z = -1; z <= 2; z++)
        for (int y = -1; y <= 2; y++)
            for (int x = -1; x <= 2; x++)
                nearest = std::min(nearest, DistanceSquared({(double)x, (double)y, (double)z}, c[0], c[1], c[2]));
    const double d = std::sqrt(nearest);
    float f = (float)d;
    if ((double)f > d)
        f = std::nextafter(f, 0.0f);
    return f;
}

// Builds the triangles of tetrahedron `tet` whose corners hold labels l[0..3].
struct case_builder {
    int tet;
    const unsigned char *l;
    int corner[4][3];  // the tetrahedron's corners, 0 or 1 on each axis
    tet_case *out;

    // The centre of the given tetrahedron corners, in twelfths of a voxel.
    void Centre(std::initializer_list<int> corners, unsigned char p[3]) const
    {
        const int n = (int)corners.size();
        for (int a = 0; a < 3; a++) {
            int sum = 0;
            for (int c : corners)
                sum += corner[c][a];
            p[a] = (unsigned char)(12 * sum / n);
        }
    }

    // Adds the triangle p0 p1 p2 between the labels of corners f and b, wound to face f's:
    // its normal points from the centre of b's corners towards the centre of f's. (The sign
    // is the same in every cell, every tetrahedron being the same one moved.)
    void Add(const unsigned char p0[3], const unsigned char p1[3], const unsigned char p2[3], int f, int b)
    {
        double cf[3] = {0, 0, 0}, cb[3] = {0, 0, 0};
        int nf = 0, nb = 0;
        for (int c = 0; c < 4; c++) {
            if (l[c] == l[f]) nf++;
            if (l[c] == l[b]) nb++;
            for (int a = 0; a < 3; a++) {
                if (l[c] == l[f]) cf[a] += corner[c][a];
                if (l[c] == l[b]) cb[a] += corner[c][a];
            }
        }
        double e1[3], e2[3], d[3];
        for (int a = 0; a < 3; a++) {
            e1[a] = (double)p1[a] - p0[a], e2[a] = (double)p2[a] - p0[a];
            d[a] = cf[a] / nf - cb[a] / nb;
        }
        const double n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                             e1[0] * e2[1] - e1[1] * e2[0]};
        const double side = n[0] * d[0] + n[1] * d[1] + n[2] * d[2];
        assert(side != 0 && "an interface triangle lies across its two labels");
        tet_triangle &t = out->t[out->count++];
        const unsigned char *q[3] = {p0, side > 0 ? p1 : p2, side > 0 ? p2 : p1};
        for (int k = 0; k < 3; k++)
            memcpy(t.p[k], q[k], 3);
        t.front = (unsigned char)f, t.back = (unsigned char)b;
        t.clearance = Clearance(t);
    }
};

tet_tables::tet_tables()
{
    for (int tet = 0; tet < 6; tet++) {
        const int *cc = CellTetrahedron(tet);
        bool done[64] = {};
        // Every labelling of the four corners by 0..3 meets every pattern.
        for (int code = 0; code < 256; code++) {
            const unsigned char l[4] = {(unsigned char)(code & 3), (unsigned char)(code >> 2 & 3),
                                        (unsigned char)(code >> 4 & 3), (unsigned char)(code >> 6)};
            const unsigned pattern = PatternOf(l);
            if (done[pattern])
                continue;
            done[pattern] = true;
            case_builder b{tet, l, {}, &cases[tet][pattern]};
            for (int c = 0; c < 4; c++)
                for (int a = 0; a < 3; a++)
                    b.corner[c][a] = CornerBit(cc[c], a);
            int distinct = 0;
            for (int c = 0; c < 4; c++)
                distinct += std::find(l, l + c, l[c]) == l + c;
            if (distinct == 2) {
                // The isosurface's own triangles, of the corners labelled as corner 0 against
                // the rest: those of this tetrahedron among the cell's (each spans its four corners).
                unsigned mask = 0;
                for (int c = 0; c < 4; c++)
                    mask |= (unsigned)(l[c] == l[0]) << cc[c];
                unsigned char edges[36][2];
                const int n = CellCaseEdges(mask, edges);
                int other = 1;
                while (l[other] == l[0])
                    other++;
                for (int t = 0; t < n; t++) {
                    unsigned used = 0;
                    for (int k = 0; k < 3; k++)
                        used |= 1u << edges[3 * t + k][0] | 1u << edges[3 * t + k][1];
                    unsigned tet_corners = 0;
                    for (int c = 0; c < 4; c++)
                        tet_corners |= 1u << cc[c];
                    if (used != tet_corners)
                        continue;
                    unsigned char p[3][3];
                    for (int k = 0; k < 3; k++)
                        for (int a = 0; a < 3; a++)
                            p[k][a] = (unsigned char)(6 * (CornerBit(edges[3 * t + k][0], a) +
                                                           CornerBit(edges[3 * t + k][1], a)));
                    b.Add(p[0], p[1], p[2], 0, other);
                }
            } else if (distinct == 3) {
                // Corners a1, a2 share a label, b and c hold one each. The faces a1 b c and
                // a2 b c hold all three: their centres f1, f2 are on the junction of the three.
                int a1 = -1, a2 = -1;
                for (int i = 0; i < 4 && a1 < 0; i++)
                    for (int j = i + 1; j < 4; j++)
                        if (l[i] == l[j]) {
                            a1 = i, a2 = j;
                            break;
                        }
                int bc[2], n = 0;
                for (int c = 0; c < 4; c++)
                    if (c != a1 && c != a2)
                        bc[n++] = c;
                const int bb = bc[0], cx = bc[1];
                unsigned char f1[3], f2[3], m[3], m2[3];
                b.Centre({a1, bb, cx}, f1);
                b.Centre({a2, bb, cx}, f2);
                for (int y : {bb, cx}) {  // the quads A|B and A|C
                    b.Centre({a1, y}, m);
                    b.Centre({a2, y}, m2);
                    b.Add(m, f1, f2, a1, y);
                    b.Add(m, f2, m2, a1, y);
                }
                b.Centre({bb, cx}, m);  // the triangle B|C
                b.Add(m, f1, f2, bb, cx);
            } else if (distinct == 4) {
                // Four labels: for each edge x y, the quad from its midpoint through the
                // centres of its two faces to the tetrahedron's centre.
                unsigned char centre[3], m[3], fz[3], fw[3];
                b.Centre({0, 1, 2, 3}, centre);
                for (int x = 0; x < 4; x++)
                    for (int y = x + 1; y < 4; y++) {
                        int zw[2], n = 0;
                        for (int c = 0; c < 4; c++)
                            if (c != x && c != y)
                                zw[n++] = c;
                        b.Centre({x, y}, m);
                        b.Centre({x, y, zw[0]}, fz);
                        b.Centre({x, y, zw[1]}, fw);
                        b.Add(m, fz, centre, x, y);
                        b.Add(m, centre, fw, x, y);
                    }
            }
        }
    }
}

const tet_tables &TetrahedronCases()
{
    static const tet_tables tables;
    return tables;
}

// ---------------------------------------------------------------------------------------
// PASS 1

// The labels with a layer of zeros around them: padded voxel (X, Y, Z) is voxel
// (X - 1, Y - 1, Z - 1), at X + px * (Y + py * Z).
struct padded_labels {
    scratch<unsigned char> data;
    long long px = 0, py = 0, pz = 0;
    unsigned char at(long long x, long long y, long long z) const
    {
        return data.data[(size_t)(x + px * (y + py * z))];
    }
};

void PadLabels(const unsigned char *labels, long long width, long long height, long long depth, padded_labels &p)
{
    p.px = width + 2, p.py = height + 2, p.pz = depth + 2;
    p.data = scratch<unsigned char>((size_t)(p.px * p.py * p.pz));
    unsigned char *d = p.data.data.get();
    ParallelFor(p.pz, [&](long long z) {
        unsigned char *slice = d + (size_t)(z * p.px * p.py);
        if (z == 0 || z == p.pz - 1) {
            memset(slice, 0, (size_t)(p.px * p.py));
            return;
        }
        memset(slice, 0, (size_t)p.px);
        memset(slice + (size_t)((p.py - 1) * p.px), 0, (size_t)p.px);
        for (long long y = 0; y < height; y++) {
            unsigned char *row = slice + (size_t)((y + 1) * p.px);
            row[0] = row[p.px - 1] = 0;
            memcpy(row + 1, labels + (size_t)(width * (y + height * (z - 1))), (size_t)width);
        }
    });
}

// ---------------------------------------------------------------------------------------
// PASS 2

// The keys of one extraction: twelve times the padded voxel coordinate on each axis, packed
// x fastest (PackKey with lo 0).
struct label_keys {
    key_grid grid;
    uint64_t offset[6][64][36];  // [tet][pattern]: each triangle corner's key from the cell's
    unsigned char flip;          // 1 when the voxel sizes mirror space: front and back swap
};

// One z-slice of cells' triangles, in the order of the cells.
// A slice's vertices by key: an open-addressing table from key to the vertex's number in the
// slice, in the order its triangles first use them.
const uint32_t above = UINT32_MAX;  // a corner on the slice's upper plane: the next slice's vertex
struct key_table {
    std::vector<uint64_t> keys;    // empty_key where free
    std::vector<uint32_t> number;
    uint64_t mask = 0;
    int shift = 64;
    static constexpr uint64_t empty_key = UINT64_MAX;

    void Reserve(size_t n)
    {
        size_t capacity = 16;
        shift = 60;
        while (capacity < 2 * n)
            capacity *= 2, shift--;
        keys.assign(capacity, empty_key);
        number.resize(capacity);
        mask = capacity - 1;
    }
    size_t Slot(uint64_t key) const { return (size_t)((key * 0x9E3779B97F4A7C15ULL) >> shift) & mask; }
    // The number of key, given `next` (and *added set) when it is new; `next` is the count of
    // keys so far. The table doubles before it is half full.
    uint32_t Add(uint64_t key, uint32_t next, bool *added)
    {
        if (2 * ((size_t)next + 1) > keys.size())
            Grow();
        size_t i = Slot(key);
        while (keys[i] != empty_key && keys[i] != key)
            i = (i + 1) & mask;
        *added = keys[i] == empty_key;
        if (*added)
            keys[i] = key, number[i] = next;
        return number[i];
    }
    void Grow()
    {
        std::vector<uint64_t> old_keys;
        std::vector<uint32_t> old_number;
        old_keys.swap(keys);
        old_number.swap(number);
        Reserve(old_keys.size());
        for (size_t j = 0; j < old_keys.size(); j++)
            if (old_keys[j] != empty_key) {
                size_t i = Slot(old_keys[j]);
                while (keys[i] != empty_key)
                    i = (i + 1) & mask;
                keys[i] = old_keys[j], number[i] = old_number[j];
            }
    }
    uint32_t Find(uint64_t key) const
    {
        for (size_t i = Slot(key);; i = (i + 1) & mask) {
            if (keys[i] == key)
                return number[i];
            if (keys[i] == empty_key)
                return above;
        }
    }
};

struct slice_triangles {
    std::vector<uint64_t> keys;       // three a triangle
    std::vector<uint8_t> front, back;
    std::vector<float> clearance;
    key_table vertices;               // the slice's own vertices: below its upper plane
    std::vector<uint64_t> vertex_keys;  // their keys, by number
    std::vector<uint32_t> local;      // each corner's number, or `above`
};

// Numbers the slice's own vertices in the order its corners first use them; a corner on the
// upper plane (key `upper` or more) is left to the next slice.
void NumberSliceVertices(slice_triangles &st, uint64_t upper)
{
    // A slice has about one vertex for every four or five of its corners.
    st.vertices.Reserve(st.keys.size() / 4);
    st.local.resize(st.keys.size());
    for (size_t c = 0; c < st.keys.size(); c++) {
        const uint64_t key = st.keys[c];
        if (key >= upper) {
            st.local[c] = above;
            continue;
        }
        bool added;
        st.local[c] = st.vertices.Add(key, (uint32_t)st.vertex_keys.size(), &added);
        if (added)
            st.vertex_keys.push_back(key);
    }
}

// The cells (X, Y, z) of the padded grid, X and Y from 0 to n: their corners are padded
// voxels, so no cell needs a bounds check.
void EmitSlice(const padded_labels &p, const label_keys &k, long long z, slice_triangles &out)
{
    const tet_tables &tables = TetrahedronCases();
    const long long dy = p.px, dz = p.px * p.py;
    const long long corner_step[8] = {0, 1, dy, 1 + dy, dz, 1 + dz, dy + dz, 1 + dy + dz};
    for (long long y = 0; y + 1 < p.py; y++) {
        const unsigned char *row = p.data.data.get() + (size_t)(y * dy + z * dz);
        const unsigned char *rows[4] = {row, row + dy, row + dz, row + dy + dz};
        for (long long x = 0; x + 1 < p.px;) {
            // Seven cells at once where the eight voxels of each of the four rows are one label.
            if (x + 8 <= p.px) {
                uint64_t w[4];
                for (int r = 0; r < 4; r++)
                    memcpy(&w[r], rows[r] + x, 8);
                if (w[0] == w[1] && w[0] == w[2] && w[0] == w[3] && w[0] == (w[0] & 0xff) * 0x0101010101010101ULL) {
                    x += 7;
                    continue;
                }
            }
            unsigned char c[8];
            for (int i = 0; i < 8; i++)
                c[i] = row[x + corner_step[i]];
            bool uniform = true;
            for (int i = 1; i < 8; i++)
                uniform &= c[i] == c[0];
            if (!uniform) {
                const uint64_t base = PackKey(k.grid, 12 * x, 12 * y, 12 * z);
                for (int t = 0; t < 6; t++) {
                    const int *tc = CellTetrahedron(t);
                    const unsigned char l[4] = {c[tc[0]], c[tc[1]], c[tc[2]], c[tc[3]]};
                    const unsigned pattern = PatternOf(l);
                    const tet_case &tcase = tables.cases[t][pattern];
                    const uint64_t *off = k.offset[t][pattern];
                    for (int i = 0; i < tcase.count; i++) {
                        for (int j = 0; j < 3; j++)
                            out.keys.push_back(base + off[3 * i + j]);
                        const unsigned char f = l[tcase.t[i].front], b = l[tcase.t[i].back];
                        out.front.push_back(k.flip ? b : f);
                        out.back.push_back(k.flip ? f : b);
                        out.clearance.push_back(tcase.t[i].clearance);
                    }
                }
            }
            x++;
        }
    }
}

// ---------------------------------------------------------------------------------------
// PASS 3

// Places vertex v of key `key` (grid coordinates) and finds the labels that meet there: the
// corners of the simplex whose centre it is, read from its twelfths of a voxel r on each
// axis past the padded voxel `base`: an edge's midpoint has r of 0 or 6 (its ends base and
// base plus one where r is 6); a face's centre 0, 4 or 8 (its corners base, base plus one
// on each axis where r is not 0, and base plus one where r is 8); a tetrahedron's centre 3, 6
// and 9 (a path from base along the axis of 9, then 6, then 3).
void PlaceVertex(const padded_labels &p, const key_grid &g, uint64_t key, const float size[3], float pos[3],
                 uint8_t *labels_met, uint8_t labels[4])
{
    long long h[3], base[3], r[3];
    UnpackKey(g, key, h);
    bool edge = true, face = true;
    for (int a = 0; a < 3; a++) {
        base[a] = h[a] / 12, r[a] = h[a] % 12;
        edge &= r[a] == 0 || r[a] == 6;
        face &= r[a] == 0 || r[a] == 4 || r[a] == 8;
    }
    for (int a = 0; a < 3; a++) {
        const long long grid_h = h[a] - 12;  // back to the grid's voxel coordinates
        // An edge's midpoint as every isosurface vertex is rounded; the rest once from the exact value.
        pos[a] = edge ? KeyCoordinate(grid_h / 6, size[a]) : (float)((double)grid_h / 12.0 * size[a]);
    }
    long long corners[4][3];
    int n = 0;
    auto add = [&](long long x, long long y, long long z) {
        corners[n][0] = x, corners[n][1] = y, corners[n][2] = z;
        n++;
    };
    if (edge) {
        add(base[0], base[1], base[2]);
        add(base[0] + (r[0] == 6), base[1] + (r[1] == 6), base[2] + (r[2] == 6));
    } else if (face) {
        add(base[0], base[1], base[2]);
        add(base[0] + (r[0] != 0), base[1] + (r[1] != 0), base[2] + (r[2] != 0));
        add(base[0] + (r[0] == 8), base[1] + (r[1] == 8), base[2] + (r[2] == 8));
    } else {
        long long q[3] = {base[0], base[1], base[2]};
        add(q[0], q[1], q[2]);
        for (int step : {9, 6}) {
            for (int a = 0; a < 3; a++)
                q[a] += r[a] == step;
            add(q[0], q[1], q[2]);
        }
        add(base[0] + 1, base[1] + 1, base[2] + 1);
    }
    uint8_t l[4];
    for (int i = 0; i < n; i++)
        l[i] = p.at(corners[i][0], corners[i][1], corners[i][2]);
    std::sort(l, l + n);
    const int met = (int)(std::unique(l, l + n) - l);
    *labels_met = (uint8_t)met;
    for (int i = 0; i < 4; i++)
        labels[i] = l[std::min(i, met - 1)];
}

} // namespace

label_interfaces ExtractLabelInterfaces(const unsigned char *labels, long long width, long long height, long long depth,
                                        const float size[3])
{
    label_interfaces s;
    if (width <= 0 || height <= 0 || depth <= 0)
        return s;
    label_keys k;
    double keys = 1;
    const long long n[3] = {width, height, depth};
    for (int a = 0; a < 3; a++) {
        k.grid.lo[a] = 0;
        k.grid.size[a] = (uint64_t)(12 * (n[a] + 1) + 1);
        keys *= (double)k.grid.size[a];
    }
    if (keys >= 18446744073709551616.0)
        throw std::length_error("the grid has too many vertex keys for 64 bits");
    const tet_tables &tables = TetrahedronCases();
    for (int t = 0; t < 6; t++)
        for (int pattern = 0; pattern < 64; pattern++) {
            const tet_case &tc = tables.cases[t][pattern];
            for (int i = 0; i < tc.count; i++)
                for (int j = 0; j < 3; j++)
                    k.offset[t][pattern][3 * i + j] = PackKey(k.grid, tc.t[i].p[j][0], tc.t[i].p[j][1], tc.t[i].p[j][2]);
        }
    k.flip = (unsigned char)(((size[0] < 0) != (size[1] < 0)) != (size[2] < 0));

    padded_labels p;
    PadLabels(labels, width, height, depth, p);
    std::vector<slice_triangles> slices((size_t)(p.pz - 1));
    const uint64_t slice_keys = k.grid.size[0] * k.grid.size[1] * 12;
    ParallelFor((long long)slices.size(), [&](long long z) {
        EmitSlice(p, k, z, slices[(size_t)z]);
        NumberSliceVertices(slices[(size_t)z], (uint64_t)(z + 1) * slice_keys);
    });

    // PASS 3 (NumberSliceVertices ran with each slice's emit): the slices' own vertices
    // numbered one slice after another; a corner on a slice's upper plane is found in the
    // next slice's table.
    std::vector<long long> first(slices.size()), first_vertex(slices.size());
    for (size_t z = 0; z < slices.size(); z++) {
        first[z] = (long long)slices[z].front.size();
        first_vertex[z] = (long long)slices[z].vertex_keys.size();
    }
    const long long triangles = PrefixSums(first), nv = PrefixSums(first_vertex);
    if (3 * triangles > (long long)UINT32_MAX || nv > (long long)UINT32_MAX)
        throw std::length_error("too many vertices for 32-bit indices");
    ResizeFaulted(s.front, (size_t)triangles);
    ResizeFaulted(s.back, (size_t)triangles);
    ResizeFaulted(s.clearance, (size_t)triangles);
    ResizeFaulted(s.indices, 3 * (size_t)triangles);
    ResizeFaulted(s.positions, 3 * (size_t)nv);
    ResizeFaulted(s.labels_met, (size_t)nv);
    ResizeFaulted(s.labels, 4 * (size_t)nv);
    ParallelFor((long long)slices.size(), [&](long long z) {
        const slice_triangles &st = slices[(size_t)z];
        std::copy(st.front.begin(), st.front.end(), s.front.begin() + first[(size_t)z]);
        std::copy(st.back.begin(), st.back.end(), s.back.begin() + first[(size_t)z]);
        std::copy(st.clearance.begin(), st.clearance.end(), s.clearance.begin() + first[(size_t)z]);
        uint32_t *ix = s.indices.data() + 3 * (size_t)first[(size_t)z];
        const long long base = first_vertex[(size_t)z];
        for (size_t c = 0; c < st.keys.size(); c++) {
            if (st.local[c] != above) {
                ix[c] = (uint32_t)(base + st.local[c]);
                continue;
            }
            assert((size_t)z + 1 < slices.size() && "a vertex above the last slice");
            const uint32_t v = slices[(size_t)z + 1].vertices.Find(st.keys[c]);
            assert(v != above && "a vertex its slices do not share");
            ix[c] = (uint32_t)(first_vertex[(size_t)z + 1] + v);
        }
        for (size_t i = 0; i < st.vertex_keys.size(); i++) {
            const size_t v = (size_t)base + i;
            PlaceVertex(p, k.grid, st.vertex_keys[i], size, &s.positions[3 * v], &s.labels_met[v], &s.labels[4 * v]);
        }
    });
    return s;
}

void CutLabelMeshes(const label_interfaces &s, const bool wanted[256], std::vector<mesh> &meshes)
{
    meshes.assign(256, mesh());
    const long long nv = s.VertexCount(), nt = s.TriangleCount();
    bool want[256];
    for (int l = 0; l < 256; l++)
        want[l] = l != 0 && wanted[l];
    // Each label's vertices and triangles in the interfaces' order, counted block by block,
    // then placed from each block's share: place[b * 256 + L] is where block b's first of L goes.
    const long long vertex_blocks = CountBlocks(nv), triangle_blocks = CountBlocks(nt);
    std::vector<long long> vertex_place((size_t)vertex_blocks * 256, 0), triangle_place((size_t)triangle_blocks * 256, 0);
    ParallelFor(vertex_blocks, [&](long long b) {
        long long *count = &vertex_place[(size_t)b * 256];
        for (long long v = b * mesh_block; v < std::min(nv, (b + 1) * mesh_block); v++)
            for (int i = 0; i < s.labels_met[(size_t)v]; i++)
                count[s.labels[4 * (size_t)v + i]]++;
    });
    ParallelFor(triangle_blocks, [&](long long b) {
        long long *count = &triangle_place[(size_t)b * 256];
        for (long long t = b * mesh_block; t < std::min(nt, (b + 1) * mesh_block); t++)
            count[s.front[(size_t)t]]++, count[s.back[(size_t)t]]++;
    });
    auto sum_places = [](std::vector<long long> &place, long long blocks, long long totals[256]) {
        for (int l = 0; l < 256; l++) {
            long long at = 0;
            for (long long b = 0; b < blocks; b++) {
                const long long c = place[(size_t)b * 256 + l];
                place[(size_t)b * 256 + l] = at;
                at += c;
            }
            totals[l] = at;
        }
    };
    long long vertices[256], triangles[256];
    sum_places(vertex_place, vertex_blocks, vertices);
    sum_places(triangle_place, triangle_blocks, triangles);
    // Each label's arrays sized on a fill thread of its own, the largest first: a label's pages
    // are faulted in and zeroed by one thread, the labels on all of them at once.
    std::vector<int> cut;
    for (int l = 0; l < 256; l++)
        if (want[l] && triangles[l] > 0)
            cut.push_back(l);
    std::stable_sort(cut.begin(), cut.end(), [&](int a, int b) { return triangles[a] > triangles[b]; });
    ParallelFor((long long)cut.size(), [&](long long i) {
        const int l = cut[(size_t)i];
        meshes[l].positions.resize(3 * (size_t)vertices[l]);
        meshes[l].indices.resize(3 * (size_t)triangles[l]);
    });
    // local[4 v + i]: vertex v's number in the mesh of its i-th label.
    scratch<uint32_t> local(4 * (size_t)nv);
    ParallelFor(vertex_blocks, [&](long long b) {
        long long next[256];
        std::copy(&vertex_place[(size_t)b * 256], &vertex_place[(size_t)b * 256] + 256, next);
        for (long long v = b * mesh_block; v < std::min(nv, (b + 1) * mesh_block); v++)
            for (int i = 0; i < s.labels_met[(size_t)v]; i++) {
                const uint8_t l = s.labels[4 * (size_t)v + i];
                const long long at = next[l]++;
                local[4 * (size_t)v + i] = (uint32_t)at;
                if (want[l] && triangles[l] > 0)
                    std::copy(&s.positions[3 * (size_t)v], &s.positions[3 * (size_t)v] + 3,
                              &meshes[l].positions[3 * (size_t)at]);
            }
    });
    ParallelFor(triangle_blocks, [&](long long b) {
        long long next[256];
        std::copy(&triangle_place[(size_t)b * 256], &triangle_place[(size_t)b * 256] + 256, next);
        for (long long t = b * mesh_block; t < std::min(nt, (b + 1) * mesh_block); t++)
            for (int side = 0; side < 2; side++) {
                const uint8_t l = side ? s.front[(size_t)t] : s.back[(size_t)t];
                const long long at = next[l]++;
                if (!want[l])
                    continue;
                uint32_t *out = &meshes[l].indices[3 * (size_t)at];
                for (int k = 0; k < 3; k++) {
                    const size_t v = s.indices[3 * (size_t)t + k];
                    int i = 0;
                    while (s.labels[4 * v + i] != l)
                        i++;
                    // The front's mesh has the triangle the other way round: outward from it.
                    out[side && k > 0 ? 3 - k : k] = local[4 * v + i];
                }
            }
    });
    // Normals: each vertex the area-weighted mean of its triangles' (the cross products'
    // sum), a label at a time, the largest first.
    ParallelFor((long long)cut.size(), [&](long long i) {
        mesh &m = meshes[(size_t)cut[(size_t)i]];
        const size_t n = (size_t)m.VertexCount();
        std::vector<point> sum(n, point{0, 0, 0});
        for (size_t t = 0; t < (size_t)m.TriangleCount(); t++) {
            const uint32_t *c = &m.indices[3 * t];
            const point a = VertexPoint(m, c[0]);
            const point x = Cross(Sub(VertexPoint(m, c[1]), a), Sub(VertexPoint(m, c[2]), a));
            for (int k = 0; k < 3; k++) {
                point &q = sum[c[k]];
                q = {q.x + x.x, q.y + x.y, q.z + x.z};
            }
        }
        m.normals.resize(3 * n);
        for (size_t v = 0; v < n; v++) {
            const point q = sum[v];
            const double length = std::sqrt(Dot(q, q));
            const bool unit = length > 0 && std::isfinite(length);  // a vertex whose triangles have no area points up
            m.normals[3 * v] = unit ? (float)(q.x / length) : 0.0f;
            m.normals[3 * v + 1] = unit ? (float)(q.y / length) : 0.0f;
            m.normals[3 * v + 2] = unit ? (float)(q.z / length) : 1.0f;
        }
    });
}
