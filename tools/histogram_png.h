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

// The column (0..width-1) of value on an axis of lo..hi over width columns.
int HistogramColumn(double value, double lo, double hi, int width);

// Draws counts, equal bins of the axis lo..hi (at most width of them), as a width x height RGB
// picture: a white ground; column x a grey bar up from the bottom for bin
// x * counts.size() / width, of height log(1 + count) / log(1 + largest count) of the
// picture, rounded up; then each mark in turn, in the column histogram_column gives, as a
// dashed line of its colour over the whole height (three pixels on from the top, three off),
// so that the bar behind it still shows. False with a message naming the file and the
// system's reason in *error.
bool WriteHistogramPng(const char *filename, const std::vector<uint64_t> &counts, int width, int height, double lo,
                         double hi, const std::vector<histogram_mark> &marks, std::string *error);
