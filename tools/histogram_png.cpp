// A picture of a value histogram: bars and marks set pixel by pixel, so that each column is
// exactly its bin; axes and labels drawn with cairo; the PNG streamed into the output file.
#include "histogram_png.h"

#include <cairo.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "volume/volume.h"

namespace {

// The margins around the plot, in pixels: room for the counts' labels on the left and two
// rows of value labels below.
const int margin_left = 64, margin_right = 18, margin_top = 8, margin_bottom = 40;
const int smallest_labelled_width = 240, smallest_labelled_height = 120;
const double font_size = 11;

// Values from lo to hi at a step of 1, 2 or 5 times a power of ten, at most `most` of them
// (at least one step apart); with step_floor, no step below it (whole bytes).
std::vector<double> NiceTicks(double lo, double hi, int most, double step_floor = 0)
{
    std::vector<double> ticks;
    if (!(hi > lo) || most < 1 || !std::isfinite(hi - lo))
        return ticks;
    double raw = (hi - lo) / most;
    double power = std::pow(10, std::floor(std::log10(raw)));
    double step = power;
    for (double f : {1.0, 2.0, 5.0, 10.0})
        if ((step = f * power) >= raw)
            break;
    if (step < step_floor)
        step = step_floor;
    for (double t = std::ceil(lo / step) * step; t <= hi + step * 1e-9; t += step)
        ticks.push_back(std::fabs(t) < step * 1e-9 ? 0 : t);  // no "-0" from rounding
    return ticks;
}

// A count's label: 1, 10, 100, 1k, 10k, 100k, 1M, ...
std::string CountLabel(double count)
{
    const char *suffix[] = {"", "k", "M", "G", "T", "P"};
    int k = 0;
    while (count >= 1000 && k < 5)
        count /= 1000, k++;
    char text[32];
    snprintf(text, sizeof text, "%g%s", count, suffix[k]);
    return text;
}

// Text with its left edge at x, kept inside the picture's width, its baseline at y.
void DrawText(cairo_t *cr, const std::string &text, double x, double y, int width)
{
    cairo_text_extents_t e;
    cairo_text_extents(cr, text.c_str(), &e);
    x = std::fmin(std::fmax(x, 1), width - 1 - e.x_advance);
    cairo_move_to(cr, x, y);
    cairo_show_text(cr, text.c_str());
}

double TextWidth(cairo_t *cr, const std::string &text)
{
    cairo_text_extents_t e;
    cairo_text_extents(cr, text.c_str(), &e);
    return e.x_advance;
}

std::string ValueLabel(double v)
{
    char text[32];
    snprintf(text, sizeof text, "%g", v);
    return text;
}

// The axes: a line under the plot and one left of it, with their ticks and labels. Lines
// lie outside the plot, on pixel centres, so that no bar pixel is touched.
void DrawAxes(cairo_t *cr, histogram_plot p, int width, double lo, double hi, double map_lo, double map_hi,
              double largest)
{
    const double bottom = p.y + p.height + 0.5, left = p.x - 0.5;
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, font_size);
    cairo_set_line_width(cr, 1);
    cairo_set_source_rgb(cr, 0.25, 0.25, 0.25);
    cairo_move_to(cr, left, p.y);
    cairo_line_to(cr, left, bottom);
    cairo_line_to(cr, p.x + p.width, bottom);
    cairo_stroke(cr);
    auto x_of = [&](double v) { return p.x + (v - lo) * p.width / (hi - lo); };

    // Row 1: the source values, in the scan's own units.
    const double row1 = bottom + 15, row2 = bottom + 31;
    for (double v : NiceTicks(lo, hi, p.width / 70)) {
        double x = std::floor(x_of(v)) + 0.5;
        cairo_move_to(cr, x, bottom);
        cairo_line_to(cr, x, bottom + 4);
        std::string label = ValueLabel(v);
        DrawText(cr, label, x - TextWidth(cr, label) / 2, row1, width);
    }
    cairo_stroke(cr);
    DrawText(cr, "value", 2, row1, width);

    // Row 2: the bytes 0..255 the values map to, where they fall inside lo..hi.
    if (map_hi > map_lo && hi > lo) {
        double per_byte = (map_hi - map_lo) / 255;
        double first = std::fmax(0, std::ceil((lo - map_lo) / per_byte));
        double last = std::fmin(255, std::floor((hi - map_lo) / per_byte));
        cairo_set_source_rgb(cr, 0.55, 0.1, 0.1);
        for (double b : NiceTicks(first, last, p.width / 50, 1)) {
            double x = std::floor(x_of(map_lo + b * per_byte)) + 0.5;
            if (x < p.x || x > p.x + p.width)
                continue;
            cairo_move_to(cr, x, row2 - 10);
            cairo_line_to(cr, x, row2 - 13);
            std::string label = ValueLabel(b);
            DrawText(cr, label, x - TextWidth(cr, label) / 2, row2, width);
        }
        cairo_stroke(cr);
        DrawText(cr, "0..255", 2, row2, width);
    }

    // Up the left: voxel counts at the powers of ten, on the bars' log scale.
    cairo_set_source_rgb(cr, 0.25, 0.25, 0.25);
    double last_y = 1e9;
    for (double c = 1; largest > 0 && c <= largest; c *= 10) {
        double y = p.y + p.height - std::log1p(c) / std::log1p(largest) * p.height;
        if (last_y - y < font_size + 2)
            continue;  // too close to the label below it
        last_y = y;
        y = std::floor(y) + 0.5;
        cairo_move_to(cr, left - 4, y);
        cairo_line_to(cr, left, y);
        std::string label = CountLabel(c);
        DrawText(cr, label, left - 6 - TextWidth(cr, label), y + 4, width);
    }
    cairo_stroke(cr);
    cairo_save(cr);
    cairo_move_to(cr, 12, p.y + p.height / 2.0 + TextWidth(cr, "voxels (log scale)") / 2);
    cairo_rotate(cr, -M_PI / 2);
    cairo_show_text(cr, "voxels (log scale)");
    cairo_restore(cr);
}

cairo_status_t WritePngBytes(void *closure, const unsigned char *data, unsigned int length)
{
    return WriteOutput(*(output_file *)closure, data, length) ? CAIRO_STATUS_SUCCESS : CAIRO_STATUS_WRITE_ERROR;
}

} // namespace

histogram_plot HistogramPlot(int width, int height)
{
    if (width < smallest_labelled_width || height < smallest_labelled_height)
        return {0, 0, width, height};
    return {margin_left, margin_top, width - margin_left - margin_right, height - margin_top - margin_bottom};
}

int HistogramColumn(double value, double lo, double hi, int width)
{
    double c = hi > lo ? (value - lo) * width / (hi - lo) : 0;
    return !(c > 0) ? 0 : c >= width ? width - 1 : (int)c;
}

bool WriteHistogramPng(const char *filename, const std::vector<uint64_t> &counts, int width, int height, double lo,
                       double hi, double map_lo, double map_hi, const std::vector<histogram_mark> &marks,
                       std::string *error)
{
    output_file out;
    if (!OpenOutput(out, filename, error))  // before any drawing: a place that refuses it costs nothing
        return false;
    cairo_surface_t *surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        *error = std::string("Could not draw the histogram for '") + filename +
                 "': " + cairo_status_to_string(cairo_surface_status(surface));
        cairo_surface_destroy(surface);
        AbandonOutput(out);
        return false;
    }
    cairo_t *cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_surface_flush(surface);

    // The bars and marks, a pixel at a time (0x00RRGGBB words, a row every stride bytes).
    const histogram_plot p = HistogramPlot(width, height);
    unsigned char *pixels = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    auto put = [&](int x, int y, const unsigned char *rgb) {
        uint32_t word = (uint32_t)rgb[0] << 16 | (uint32_t)rgb[1] << 8 | rgb[2];
        memcpy(pixels + (size_t)(p.y + y) * stride + (size_t)(p.x + x) * 4, &word, 4);
    };
    const size_t bins = counts.size();
    uint64_t largest = 0;
    for (uint64_t c : counts)
        largest = c > largest ? c : largest;
    const unsigned char bar[3] = {110, 110, 110};
    for (int x = 0; x < p.width && largest > 0 && bins > 0; x++) {
        uint64_t count = counts[(size_t)x * bins / p.width];
        // Rounded up, so that a bin of one voxel still shows as a pixel.
        int h = count == 0 ? 0 : (int)std::ceil(std::log1p((double)count) / std::log1p((double)largest) * p.height);
        for (int y = p.height - h; y < p.height; y++)
            put(x, y, bar);
    }
    for (const histogram_mark &m : marks) {
        int x = HistogramColumn(m.value, lo, hi, p.width);
        for (int y = 0; y < p.height; y++)
            if (y / 3 % 2 == 0)
                put(x, y, m.rgb);
    }
    cairo_surface_mark_dirty(surface);
    if (p.width < width)
        DrawAxes(cr, p, width, lo, hi, map_lo, map_hi, (double)largest);
    cairo_destroy(cr);

    bool ok;
    cairo_status_t status = cairo_surface_write_to_png_stream(surface, WritePngBytes, &out);
    if (status != CAIRO_STATUS_SUCCESS && out.error == 0) {  // cairo's own failure, not the file's
        *error = std::string("Could not write file '") + filename + "': " + cairo_status_to_string(status);
        AbandonOutput(out);
        ok = false;
    } else {
        ok = CloseOutput(out, error);
    }
    cairo_surface_destroy(surface);
    return ok;
}
