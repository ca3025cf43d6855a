// The lighter surface for pictures in motion: the isosurface of a grid extracted on a
// coarser grid by the surface kernel, so it follows every isovalue the full one does.
#pragma once

#include <vector>

#include "surface/surface_walk.h"

// The isosurface of the block `full` at its isovalue on the grid of every step-th voxel along
// each axis (voxels 0, step, 2 step, ...; the last few voxels of an axis are left out when
// step does not divide it), in world units for voxel sizes `size`: three vertices a
// triangle, each with its triangle's face normal (0, 0, 0 for a triangle of no area), in the
// kernel's walk order.
struct lighter_surface {
    std::vector<float> vertices, normals;  // vertex v is [3v .. 3v + 2] of each
    long long triangles = 0;
    int step = 0;                          // 0: none built
};

// The grid of every step-th voxel of full (voxels 0, step, 2 step, ... along each axis): at
// least 2 samples an axis where full has them.
surface_grid StridedGrid(const surface_grid &full, int step);

// Triangles the lighter surface of step would have, counted without building it.
long long LighterSurfaceTriangles(const surface_grid &full, int step);

// A step from 2 up whose lighter surface has at most `most` triangles while the step before
// it (if above 1) has more, searched from an estimate made with the full surface's count;
// the coarsest step that leaves every axis two samples when no step fits.
int LighterSurfaceStep(const surface_grid &full, long long full_triangles, long long most);

// That search for any surface made on a coarser grid: `shortest` samples on the full grid's
// shortest axis, count(step, context) the triangles made on the grid of every step-th voxel.
int SearchLighterStep(long long shortest, long long full_triangles, long long most,
                      long long (*count)(int step, void *context), void *context);

// Builds the lighter surface of step (at least 1) into out. When its memory cannot be had,
// out is left empty with step 0.
void BuildLighterSurface(lighter_surface &out, const surface_grid &full, const float size[3], int step);
