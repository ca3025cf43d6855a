// A picture of a value histogram, drawn with cairo and written as PNG through the output file
// that appears whole or not at all: one column of the plot a bin, bar heights on a log scale,
// marked values as vertical lines across the plot, and labelled axes around it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A value to mark, in the units of the histogram's axis, and its colour.
struct histogram_mark {
    double value;
    unsigned char rgb[3];
};

// Where the plot lies in a width x height picture, in pixels from the top left; the rest of
// the picture holds the axes and their labels. A picture too small for labels (under 240 x
// 120) is all plot.
struct histogram_plot {
    int x, y, width, height;
};
histogram_plot HistogramPlot(int width, int height);

// The column (0..width-1) of value on an axis of lo..hi over width columns.
int HistogramColumn(double value, double lo, double hi, int width);

// Draws counts, equal bins of the axis lo..hi (at most plot width of them), as a width x height
// RGB picture: a white ground; in the plot (HistogramPlot), column x a grey bar up from the
// bottom for bin x * counts.size() / plot width, of height log(1 + count) / log(1 + largest
// count) of the plot, rounded up; then each mark in turn, in the plot column HistogramColumn
// gives, as a dashed line of its colour over the plot's height (three pixels on from its
// top, three off), so that the bar behind it still shows. Around the plot: the values lo..hi
// labelled below it, then the bytes 0..255 at the values that map_lo..map_hi (the map of
// values to bytes, byte b at map_lo + b * (map_hi - map_lo) / 255) gives them, where those
// fall inside lo..hi (none when map_hi <= map_lo), and voxel counts labelled up the left.
// The file appears whole or not at all; false with a message naming the file and the
// system's reason in *error, any file of that name left as it was.
bool WriteHistogramPng(const char *filename, const std::vector<uint64_t> &counts, int width, int height, double lo,
                       double hi, double map_lo, double map_hi, const std::vector<histogram_mark> &marks,
                       std::string *error);
