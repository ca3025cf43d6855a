// A picture of a value histogram, written as PNG with libpng: one column a bin, bar heights
// on a log scale, and marked values as vertical lines across the whole height.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A value to mark, in the units of the histogram's axis, and its colour.
struct histogram_mark {
    double value;
    unsigned char rgb[3];
};

// The column (0..width-1) of value on an axis of lo..hi over width columns: the bin that
// value_histogram(s, lo, hi, width) counts it in.
int histogram_column(double value, double lo, double hi, int width);

// Writes counts (one bin a column, counts.size() wide) as a width x height RGB picture: a
// white ground, each bin a grey bar up from the bottom of height
// log(1 + count) / log(1 + largest count) of the picture, then each mark in turn as a one-pixel
// line of its colour. False with a message naming the file and the system's reason in *error.
bool write_histogram_png(const char *filename, const std::vector<uint64_t> &counts, int height, double lo, double hi,
                         const std::vector<histogram_mark> &marks, std::string *error);
