// Connected regions of the voxels above an isovalue, joined along the edges of the cells'
// tetrahedra, and keeping the largest of them.
#pragma once

#include <cstdint>

// The 14 neighbours a voxel is joined to: the six-tetrahedra split around each cell's 0-7
// diagonal has edges along the 6 axis steps, the 3 face diagonals (1,1,0), (1,0,1), (0,1,1)
// and the body diagonal (1,1,1), and their opposites; the other face and body diagonals of
// a cell are no tetrahedron's edge. Voxel offsets (dx, dy, dz).
extern const int region_neighbours[14][3];

struct region_summary {
    long long regions = 0;       // connected regions above the isovalue
    long long kept_voxels = 0;   // voxels of the largest region
    long long cleared_voxels = 0;  // voxels above the isovalue in the others, now 0
};

// Keeps the largest region of voxels above isovalue (value > isovalue, as the surface counts
// them) in the nx*ny*nz grid voxels (x fastest) and sets every other voxel above isovalue to
// 0; voxels at or below it are left as they are. Of regions of the same size, the one whose
// first voxel in storage order comes first is kept. So the surface of what is left is the
// surface's pieces that bound that region: pieces never join two regions, since the
// tetrahedra that cut an edge hold only voxels of the region at its upper end. Needs 4 to 8 bytes
// a voxel besides the grid; returns false, leaving the grid as it was, when they cannot be had
// or the grid has 2^32 voxels or more.
bool KeepLargestRegion(unsigned char *voxels, int nx, int ny, int nz, unsigned char isovalue,
                       region_summary *summary);
