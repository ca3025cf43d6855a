// Connected regions above an isovalue: a flood fill in storage order along the tetrahedra's
// edges, then every region but the largest cleared.
#include "volume/regions.h"

#include <cstdlib>
#include <new>
#include <vector>

const int region_neighbours[14][3] = {
    {1, 0, 0},  {0, 1, 0},  {0, 0, 1},  {1, 1, 0},  {1, 0, 1},  {0, 1, 1},  {1, 1, 1},
    {-1, 0, 0}, {0, -1, 0}, {0, 0, -1}, {-1, -1, 0}, {-1, 0, -1}, {0, -1, -1}, {-1, -1, -1},
};

bool KeepLargestRegion(unsigned char *voxels, int nx, int ny, int nz, unsigned char isovalue,
                       region_summary *summary)
{
    *summary = region_summary();
    if (nx <= 0 || ny <= 0 || nz <= 0)
        return true;
    const size_t n = (size_t)nx * ny * nz;
    if (n > UINT32_MAX)  // the fill's stack holds 32-bit voxel indices
        return false;
    // Region numbers from 1 in the order their first voxels come; 0: at or below the isovalue.
    uint32_t *label = (uint32_t *)calloc(n ? n : 1, sizeof(uint32_t));
    if (!label)
        return false;
    std::vector<long long> sizes(1, 0);  // by region number
    std::vector<uint32_t> stack;  // voxels labelled, their neighbours not yet looked at
    const size_t row = (size_t)nx, slice = (size_t)nx * ny;
    try {
        for (size_t start = 0; start < n; start++) {
            if (voxels[start] <= isovalue || label[start])
                continue;
            const uint32_t id = (uint32_t)sizes.size();
            long long size = 0;
            label[start] = id;
            stack.push_back((uint32_t)start);
            while (!stack.empty()) {
                const size_t v = stack.back();
                stack.pop_back();
                size++;
                const int i = (int)(v % row), j = (int)(v / row % ny), k = (int)(v / slice);
                for (const int *d : region_neighbours) {
                    const int a = i + d[0], b = j + d[1], c = k + d[2];
                    if (a < 0 || a >= nx || b < 0 || b >= ny || c < 0 || c >= nz)
                        continue;
                    const size_t w = (size_t)a + b * row + c * slice;
                    if (voxels[w] > isovalue && !label[w]) {
                        label[w] = id;
                        stack.push_back((uint32_t)w);
                    }
                }
            }
            sizes.push_back(size);
        }
    } catch (const std::bad_alloc &) {
        free(label);
        return false;
    }
    uint32_t largest = 0;
    for (uint32_t id = 1; id < sizes.size(); id++)
        if (sizes[id] > sizes[largest])  // strictly larger: a tie keeps the earlier region
            largest = id;
    summary->regions = (long long)sizes.size() - 1;
    summary->kept_voxels = sizes[largest];
    for (size_t v = 0; v < n; v++)
        if (label[v] && label[v] != largest) {
            voxels[v] = 0;
            summary->cleared_voxels++;
        }
    free(label);
    return true;
}
