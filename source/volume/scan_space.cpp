// The scanner-space header lines of a volume file: written by isoconvert, read by isosurf.
#include "volume/scan_space.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "volume/volume_internal.h"

// Builds the two header lines that ParseScanSpace reads back, origin first. Seventeen significant
// digits are enough for a finite double to return to exactly the same value.
std::string FormatScanSpaceLines(const scan_space &s)
{
    const std::string units = HeaderUnitsWord(s.units, "mm");
    // %.17g is at most 24 characters: 9 of them and the keyword stay below 253.
    char line[512];
    int n = snprintf(line, sizeof line, "origin %.17g %.17g %.17g units %s\n", s.origin[0], s.origin[1], s.origin[2],
                     units.c_str());
    std::string out(line, (size_t)n);
    const double *d = s.direction;
    n = snprintf(line, sizeof line, "direction %.17g %.17g %.17g %.17g %.17g %.17g %.17g %.17g %.17g\n", d[0], d[1],
                 d[2], d[3], d[4], d[5], d[6], d[7], d[8]);
    out.append(line, (size_t)n);
    return out;
}

// Returns an empty string when the three columns have unit length and stand at right angles,
// otherwise words for the first fault found. *scales is true only for a length fault, so a caller
// can tell stretching from mere skew.
std::string FindDirectionFault(const double direction[9], bool *scales)
{
    const double tolerance = 1e-3;
    const double *d = direction;
    *scales = false;
    // The matrix is stored row by row, so column c is d[c], d[3 + c], d[6 + c].
    double length[3];
    for (int c = 0; c < 3; c++)
        length[c] = std::hypot(std::hypot(d[c], d[3 + c]), d[6 + c]);  // no overflow on the way
    char text[160];
    // Written as a negated <= so that a NaN length counts as a fault too.
    for (int c = 0; c < 3; c++)
        if (!(std::fabs(length[c] - 1) <= tolerance)) {
            *scales = true;
            snprintf(text, sizeof text, "its column %d has length %.6g, not 1", c + 1, length[c]);
            return text;
        }
    for (int a = 0; a < 3; a++)
        for (int b = a + 1; b < 3; b++) {
            const double dot = d[a] * d[b] + d[3 + a] * d[3 + b] + d[6 + a] * d[6 + b];
            // With lengths already near 1, the dot product is nearly the cosine of the angle: 0.01
            // exceeds the tolerance and is reported as 89.4 degrees. The clamp keeps rounding from
            // pushing acos out of its domain.
            if (!(std::fabs(dot) <= tolerance)) {
                const double degrees = std::acos(std::max(-1.0, std::min(1.0, dot / (length[a] * length[b])))) *
                                       180 / 3.14159265358979323846;
                snprintf(text, sizeof text, "its columns %d and %d are %.3g degrees apart, not 90", a + 1, b + 1,
                         degrees);
                return text;
            }
        }
    return "";
}

// Takes the third and fourth lines of the file and leaves the judging to ParseScanSpace. A file
// that cannot be opened gives false with *error and *refused untouched; a line that is not there
// becomes empty and so counts as absent.
bool ReadScanSpace(const char *filename, scan_space *s, std::string *error, bool *refused)
{
    FILE *f = fopen(filename, "rb");
    if (!f)
        return false;
    char lines[4][256];
    for (int n = 0; n < 4; n++)
        if (!fgets(lines[n], 255, f))  // 254 characters a read, as the reader skips them
            lines[n][0] = '\0';
    fclose(f);
    const std::string kept[2] = {lines[2], lines[3]};
    return ParseScanSpace(filename, kept, s, error, refused);
}

// False has three meanings: neither line present (*error untouched), lines that do not parse
// (*error set), and a frame that is rejected (*refused set as well, where the caller passed it).
// *s is written only on success.
bool ParseScanSpace(const char *filename, const std::string lines[2], scan_space *s, std::string *error, bool *refused)
{
    if (refused)
        *refused = false;
    const char *origin = lines[0].c_str(), *direction = lines[1].c_str();
    const bool has_origin = strncmp(origin, "origin ", 7) == 0, has_direction = strncmp(direction, "direction ", 10) == 0;
    if (!has_origin && !has_direction)
        return false;
    scan_space got;
    char units[64];
    int used = 0;
    const double *d = got.direction;
    // The blank before %n swallows the line's newline, so a terminator at `used` proves that
    // nothing follows the last field. %n is not counted in sscanf's result, hence 4.
    bool ok = has_origin && has_direction &&
              sscanf(origin, "origin %lf %lf %lf units %63s %n", &got.origin[0], &got.origin[1], &got.origin[2], units,
                     &used) == 4 &&
              origin[used] == '\0';
    used = 0;
    ok = ok && sscanf(direction, "direction %lf %lf %lf %lf %lf %lf %lf %lf %lf %n", &got.direction[0],
                      &got.direction[1], &got.direction[2], &got.direction[3], &got.direction[4], &got.direction[5],
                      &got.direction[6], &got.direction[7], &got.direction[8], &used) == 9 &&
         direction[used] == '\0';
    if (ok) {
        for (double v : got.origin)
            ok = ok && std::isfinite(v);
        // A zero determinant means the axes do not span space. An infinite or NaN entry makes the
        // determinant non-finite, so this one test covers all nine; a mirrored frame, with a
        // negative determinant, passes.
        const double det = d[0] * (d[4] * d[8] - d[5] * d[7]) - d[1] * (d[3] * d[8] - d[5] * d[6]) +
                           d[2] * (d[3] * d[7] - d[4] * d[6]);
        ok = ok && std::isfinite(det) && det != 0;
    }
    if (!ok) {
        *error = std::string("'") + filename + "': its origin and direction lines do not read as numbers";
        // Nine numbers were read, but not all finite: a frame that would put the mesh nowhere.
        bool read_nine = has_direction && sscanf(direction, "direction %lf %lf %lf %lf %lf %lf %lf %lf %lf",
                                                 &got.direction[0], &got.direction[1], &got.direction[2],
                                                 &got.direction[3], &got.direction[4], &got.direction[5],
                                                 &got.direction[6], &got.direction[7], &got.direction[8]) == 9;
        // The direction was scanned again because a bad origin line short-circuits the first scan,
        // leaving these values unread.
        bool finite = true;
        for (double v : got.direction)
            finite = finite && std::isfinite(v);
        if (refused && read_nine && !finite) {
            *error = std::string("'") + filename + "': its direction holds a number that is not finite";
            *refused = true;
        }
        return false;
    }
    bool scales;
    const std::string fault = FindDirectionFault(got.direction, &scales);
    // Only a length fault rejects the frame; skewed columns of unit length leave `scales` false
    // and are accepted.
    if (scales) {  // a frame that stretches the grid would stretch the mesh past its scan
        *error = std::string("'") + filename + "': its direction is not a turn: " + fault;
        if (refused)
            *refused = true;
        return false;
    }
    got.units = units;
    *s = got;
    return true;
}
