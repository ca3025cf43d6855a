// The cell between eight neighbouring voxels of the loaded grid.
#include "volume/volume.h"

cell get_cell(int i, int j, int k)
{
    cell c = {};
    for (int n = 0; n < 8; n++) {
        int ci = i + (n & 1), cj = j + ((n >> 1) & 1), ck = k + ((n >> 2) & 1);
        c.p[n] = v3_create((float)ci, (float)cj, (float)ck);
        c.value[n] = volume[voxel2idx(ci, cj, ck)];
    }
    return c;
}
