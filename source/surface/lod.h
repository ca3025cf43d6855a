// The lighter surface for pictures in motion: the isosurface of the loaded grid extracted on
// a coarser grid by the surface kernel, so it follows every isovalue the full one does.
#pragma once

#include <vector>

// The isosurface at isovalue on the grid of every step-th voxel along each axis (voxels 0,
// step, 2 step, ... of the loaded grid; the last few voxels of an axis are left out when
// step does not divide it), in world units: three vertices a triangle, each with its
// triangle's face normal (0, 0, 0 for a triangle of no area), in the kernel's walk order.
struct coarse_surface {
    std::vector<float> vertices, normals;  // vertex v is [3v .. 3v + 2] of each
    long long triangles = 0;
    int step = 0;                          // 0: none built
};

// Triangles the coarse surface of step would have, counted without building it.
long long CoarseSurfaceTriangles(int step);

// A step from 2 up whose coarse surface has at most `most` triangles while the step before
// it (if above 1) has more, searched from an estimate made with the full surface's count;
// the coarsest step that leaves every axis two samples when no step fits.
int CoarseStepFor(long long full_triangles, long long most);

// Builds the coarse surface of step (at least 1) into out. When its memory cannot be had,
// out is left empty with step 0.
void BuildCoarseSurface(coarse_surface &out, int step);
