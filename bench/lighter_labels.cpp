// The labels look's lighter scene on one label volume: the whole scene's triangles and build
// time, then the step BuildLighterLabelScene picks for a budget of MOST triangles, its
// triangles and its build time (the search included; median of three builds).
//
//     lighter_labels VOLUME MOST
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "mesh/label_arrays.h"
#include "quietly.h"
#include "volume/volume.h"

namespace {

double Now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s VOLUME MOST\n", argv[0]);
        return 2;
    }
    Quietly([&] { read_volume(argv[1]); });
    label_table table;
    std::string error;
    if (!ReadVolumeLabels(argv[1], &table, &error)) {
        fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    const long long most = atoll(argv[2]);
    const float size[3] = {sizex, sizey, sizez};
    double t = Now();
    const label_scene whole = BuildLabelScene(volume, nx, ny, nz, size, table, nullptr, label_smoothing_iterations);
    const double whole_ms = 1000 * (Now() - t);
    const long long full = ShownLabelTriangles(whole, 0);
    std::vector<double> ms;
    int step = 0;
    label_scene lighter;
    for (int round = 0; round < 3; round++) {
        t = Now();
        step = BuildLighterLabelScene(volume, nx, ny, nz, size, table, label_smoothing_iterations, full, most, &lighter);
        ms.push_back(1000 * (Now() - t));
    }
    std::sort(ms.begin(), ms.end());
    printf("whole scene: %zu labels, %lld triangles, built in %.0f ms\n", whole.labels.size(), full, whole_ms);
    printf("lighter scene for %lld triangles: step %d, %zu labels, %lld triangles (%.1f %%), built in %.0f ms "
           "(median of 3: %.0f, %.0f, %.0f)\n", most, step, lighter.labels.size(), ShownLabelTriangles(lighter, 0),
           100.0 * ShownLabelTriangles(lighter, 0) / std::max(1LL, full), ms[1], ms[0], ms[1], ms[2]);
    return 0;
}
