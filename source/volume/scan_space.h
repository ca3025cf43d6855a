// The scan's place in the scanner's frame, kept in two of the volume file's free header lines
// (lines 3 and 4, which the reader skips): the writer's lines and their reader.
#pragma once

#include <string>

// Where grid point p (voxel index times voxel size, world units) lies in the scanner's LPS
// frame: origin + direction * p, in the scan's units.
struct scan_space {
    double origin[3] = {0, 0, 0};
    double direction[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};  // row-major; column a: grid axis a's direction
    std::string units = "mm";                            // one word
};

// The two header lines, each with its newline and at most 253 characters before it:
// "origin X Y Z units WORD" and "direction D0 D1 ... D8", numbers in %.17g so that they read
// back exactly. A units text with whitespace or past 32 characters is cut at the first.
std::string FormatScanSpaceLines(const scan_space &s);

// What keeps a direction from being a rotation, possibly mirroring: "" when its columns are of
// unit length and at right angles, within 1e-3; else which column has which length, or which
// two columns lie how far from a right angle, with *scales set when a length is off. A
// sheared direction (unit columns off right angles) still places a grid; one that scales it
// does what the voxel sizes are for, and is not a scanner's frame.
std::string FindDirectionFault(const double direction[9], bool *scales);

// Reads the first four lines of a volume file as the reader skips them (at most 254
// characters a read) and parses lines 3 and 4 (ParseScanSpace). True with *s filled when both are there and
// well formed; false, *s untouched, when the file has no such lines (a file written by
// other tools, or by make_volume) or cannot be opened. A line that begins with "origin " or
// "direction " but does not parse, or a direction with a zero or non-finite determinant or a
// column not of unit length, sets *error and returns false; *refused, when given, is then set
// for a direction that is no frame at all (a number in it not finite, or a column not of unit
// length: one that scales the grid), cleared for lines that merely do not read.
bool ReadScanSpace(const char *filename, scan_space *s, std::string *error, bool *refused = nullptr);

// ReadScanSpace's parse of lines 3 and 4 once read (each with its newline, as fgets gives
// it): for the lines the reader kept (volume_free_lines), so that a pipe is read once.
// `filename` only names the file in *error.
bool ParseScanSpace(const char *filename, const std::string lines[2], scan_space *s, std::string *error,
                    bool *refused = nullptr);
