// PASS 0 of the surface kernel: the triangles of each corner mask as corner codes, with
// the side each one faces, derived once from the marching-tetrahedra rule.
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "surface/marching_tetrahedra.h"
#include "surface/surface_walk.h"


namespace {

struct case_table {
    cell_case cases[256];
    case_table();
};

// Corner codes from the corner pairs the triangulation gives: along each axis the midpoint
// of corners a and b is at (bit of a + bit of b) / 2 of the cell, so its code is that sum.
// The winding bit compares the triangle's normal, in codes, with the direction from its
// first corner to the end of that corner's edge that is at or below: the edge crosses the
// triangle's plane there, so the sign says which side the normal faces.
case_table::case_table()
{
    for (unsigned mask = 0; mask < 256; mask++) {
        unsigned char edges[36][2];
        cell_case &cc = cases[mask];
        cc.count = CellCaseEdges(mask, edges);
        cc.flip = 0;
        for (int t = 0; t < cc.count; t++) {
            int code[3][3];
            for (int k = 0; k < 3; k++) {
                const unsigned char a = edges[3 * t + k][0], b = edges[3 * t + k][1];
                for (int axis = 0; axis < 3; axis++)
                    code[k][axis] = ((a >> axis) & 1) + ((b >> axis) & 1);
                cc.ax[3 * t + k] = (unsigned char)code[k][0];
                cc.ay[3 * t + k] = (unsigned char)code[k][1];
                cc.az[3 * t + k] = (unsigned char)code[k][2];
            }
            int u[3], v[3], to_below[3];
            const unsigned char below = (mask >> edges[3 * t][0]) & 1 ? edges[3 * t][0] : edges[3 * t][1];
            for (int axis = 0; axis < 3; axis++) {
                u[axis] = code[1][axis] - code[0][axis];
                v[axis] = code[2][axis] - code[0][axis];
                to_below[axis] = 2 * ((below >> axis) & 1) - code[0][axis];
            }
            const int normal[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
            if (normal[0] * to_below[0] + normal[1] * to_below[1] + normal[2] * to_below[2] < 0)
                cc.flip |= (unsigned short)(1u << t);
        }
    }
}

} // namespace

const cell_case *CellCases()
{
    static const case_table table;  // built once, on first use, thread-safely
    return table.cases;
}

