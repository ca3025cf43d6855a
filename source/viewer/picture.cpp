// A picture without a window: the offscreen platform, the drawing, and libpng through the
// output file.
#include "viewer/picture.h"

#include <csetjmp>
#include <cstring>
#include <vector>

#include <GL/gl.h>
#include <png.h>

#include "base/output_file.h"
#include "viewer/drawing.h"
#include "viewer/offscreen.h"
#include "viewer/viewer.h"

namespace {

void WritePngBytes(png_structp png, png_bytep data, size_t length)
{
    if (!WriteOutput(*(output_file *)png_get_io_ptr(png), data, length))
        png_error(png, "write failed");  // the file's own reason is kept in its error
}

void FlushPng(png_structp) {}

// libpng's own failures (its memory) as a message; the write's are the output file's.
void ReportPngError(png_structp png, png_const_charp message)
{
    std::string *why = (std::string *)png_get_error_ptr(png);
    if (why->empty())
        *why = message;
    png_longjmp(png, 1);
}

// rgba: width x height pixels of 4 bytes, bottom row first, as glReadPixels gives them. The
// rows go top first, without the alpha; zlib's fastest level and the Sub filter, since a
// picture is mostly flat ground that any level packs well.
bool WriteRgbaPng(output_file &out, const unsigned char *rgba, int width, int height, std::string *why)
{
    std::vector<png_bytep> rows(height);
    for (int y = 0; y < height; y++)
        rows[y] = (png_bytep)rgba + (size_t)(height - 1 - y) * width * 4;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, why, ReportPngError, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        *why = "no memory for libpng";
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, &out, WritePngBytes, FlushPng);
    png_set_compression_level(png, 1);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE,
                 PNG_FILTER_TYPE_BASE);
    png_write_info(png, info);
    png_set_filler(png, 0, PNG_FILLER_AFTER);  // each pixel's fourth byte is left out
    png_write_rows(png, rows.data(), height);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace

int OpenPicture(const picture_request &r, std::string *error)
{
    bool past = false;
    int most_width = 0, most_height = 0;
    if (OpenOffscreenContext(r.width, r.height, &past, &most_width, &most_height, error))
        return PICTURE_DONE;
    if (!past)
        return PICTURE_FAILED;
    *error = "--size " + std::to_string(r.width) + "x" + std::to_string(r.height) + " is past the GL's limit of " +
             std::to_string(most_width) + "x" + std::to_string(most_height);
    return PICTURE_PAST_LIMIT;
}

int DrawPicture(const picture_request &r, std::string *error)
{
    output_file out;
    if (!OpenOutput(out, r.output, error)) {  // before the drawing: a place that refuses it costs nothing
        CloseOffscreenContext();
        return PICTURE_FAILED;
    }
    // As a drag turns the eye, the sums rounded to the camera's floats.
    camRotZ = (float)((double)camRotZ + r.turn_z);
    camAzimuth = HeldAzimuth((float)((double)camAzimuth + r.turn_azimuth));
    InitOpenGL();
    ReSizeScene(r.width, r.height);
    cull_unseen = true;  // drawn once: what cannot show need not reach GL
    DrawFrame();
    glFinish();
    std::vector<unsigned char> rgba;
    std::string why;
    bool ok = true;
    try {
        rgba.resize((size_t)r.width * r.height * 4);
    } catch (const std::bad_alloc &) {
        why = "no memory for its pixels";
        ok = false;
    }
    if (ok) {
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glReadPixels(0, 0, r.width, r.height, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    }
    CloseOffscreenContext();
    ok = ok && WriteRgbaPng(out, rgba.data(), r.width, r.height, &why);
    if (!ok && out.error == 0) {
        *error = std::string("Could not write file '") + r.output + "': " + why;
        AbandonOutput(out);
        return PICTURE_FAILED;
    }
    return CloseOutput(out, error) ? PICTURE_DONE : PICTURE_FAILED;
}
