// The map from a volume file's bytes back to its scan's values, recorded in the header's
// `values` line (the first free line after the spacing entry): its writer's line, its reader,
// and a scan value's level in the bytes.
#pragma once

#include <string>

// value = offset + step * byte, in `units`: the scan's values that bytes 0..255 stand for.
struct value_scale {
    double offset = 0;
    double step = 1;              // > 0
    std::string units = "unknown";  // one word: "HU" for a CT's Hounsfield units
};

// "values OFFSET STEP units UNIT" with its newline, at most 253 characters before it: numbers
// in %.17g so that they read back exactly; a units text with whitespace or past 32 characters
// is cut at the first, an empty one written "unknown".
std::string FormatValuesLine(const value_scale &v);

// Reads the volume file's header as the reader does, printing nothing, and parses the first
// line after the spacing entry. True with *v filled when it is a values line; false, *v
// untouched, when the file records no map (the line is another, or the file cannot be read)
// or is not a regular file (a pipe, whose header the volume's reader must read instead).
// A line that begins "values " but does not read as two finite numbers (the step above 0),
// "units" and one word, with nothing after them, sets *error and returns false.
bool ReadVolumeValues(const char *filename, value_scale *v, std::string *error);

// The byte level (0 .. 255 inside the map) at which the scan's values reach `value`:
// (value - offset) / step, not rounded.
inline double ByteLevelOf(const value_scale &v, double value) { return (value - v.offset) / v.step; }

// The scan value of byte level `level`.
inline double ValueOfByteLevel(const value_scale &v, double level) { return v.offset + v.step * level; }

// "300 HU", or "300" when the units are unknown: a value as messages name it (%g).
std::string ValueWithUnits(const value_scale &v, double value);
