// A picture of a value histogram, written as PNG with libpng's simplified API.
#include "histogram_png.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <png.h>

int HistogramColumn(double value, double lo, double hi, int width)
{
    double c = hi > lo ? (value - lo) * width / (hi - lo) : 0;
    return !(c > 0) ? 0 : c >= width ? width - 1 : (int)c;
}

bool WriteHistogramPng(const char *filename, const std::vector<uint64_t> &counts, int width, int height, double lo,
                         double hi, const std::vector<histogram_mark> &marks, std::string *error)
{
    const size_t bins = counts.size();
    std::vector<unsigned char> rgb((size_t)width * height * 3, 255);
    auto put = [&](int x, int y, const unsigned char *colour) { memcpy(&rgb[((size_t)y * width + x) * 3], colour, 3); };
    uint64_t largest = 0;
    for (uint64_t c : counts)
        largest = c > largest ? c : largest;
    const unsigned char bar[3] = {110, 110, 110};
    for (int x = 0; x < width && largest > 0 && bins > 0; x++) {
        uint64_t count = counts[(size_t)x * bins / width];
        // Rounded up, so that a bin of one voxel still shows as a pixel.
        int h = count == 0 ? 0 : (int)std::ceil(std::log1p((double)count) / std::log1p((double)largest) * height);
        for (int y = height - h; y < height; y++)
            put(x, y, bar);
    }
    for (const histogram_mark &m : marks) {
        int x = HistogramColumn(m.value, lo, hi, width);
        for (int y = 0; y < height; y++)
            if (y / 3 % 2 == 0)
                put(x, y, m.rgb);
    }

    FILE *f = fopen(filename, "wb");
    if (!f) {
        *error = std::string("Could not open file '") + filename + "' for writing: " + strerror(errno);
        return false;
    }
    png_image image;
    memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = (png_uint_32)width;
    image.height = (png_uint_32)height;
    image.format = PNG_FORMAT_RGB;
    errno = 0;
    bool ok = png_image_write_to_stdio(&image, f, 0, rgb.data(), 0, nullptr) != 0;
    std::string why = ok ? "" : errno ? strerror(errno) : image.message;  // a failed write, or libpng's own reason
    png_image_free(&image);
    if (fclose(f) != 0 && ok) {
        ok = false;
        why = strerror(errno);
    }
    if (!ok) {
        *error = std::string("Could not write file '") + filename + "': " + why;
        remove(filename);
    }
    return ok;
}
