// The volume file's values line: written by isoconvert, read by isosurf and run.sh.
#include "volume/value_scale.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "volume/volume_internal.h"

// Formats and parses the header line that maps a volume file's bytes to scan values. Writer and
// reader share one text layout, so their format strings must change together. The reader returns
// false with *error untouched when no map is recorded, and sets it for a malformed values line.
std::string FormatValuesLine(const value_scale &v)
{
    const std::string units = HeaderUnitsWord(v.units, "unknown");
    char line[128];  // two %.17g of at most 24 characters each, the words, 32 of units
    int n = snprintf(line, sizeof line, "values %.17g %.17g units %s\n", v.offset, v.step, units.c_str());
    return std::string(line, (size_t)n);
}

bool ReadVolumeValues(const char *filename, value_scale *v, std::string *error)
{
    struct stat st;
    if (stat(filename, &st) != 0 || !S_ISREG(st.st_mode))  // a pipe's header would be gone for the reader
        return false;
    int dims[3] = {0, 0, 0};
    float sizes[3] = {0, 0, 0};
    std::string lines[4], ignored;
    // A header that fails to open counts as no map, so its message is dropped.
    FILE *f = OpenVolumeHeader(filename, dims, sizes, &ignored, false, lines);
    if (!f)
        return false;
    fclose(f);
    const std::string &line = lines[0];
    if (line.compare(0, 7, "values ") != 0)
        return false;
    value_scale got;
    char units[64];
    int used = 0;
    // The blank before %n takes the newline, so line[used] ends the string only if nothing follows
    // the unit. Finite numbers can still overflow at byte 255: step 1e307 gives 2.55e309.
    bool ok = sscanf(line.c_str(), "values %lf %lf units %63s %n", &got.offset, &got.step, units, &used) == 3 &&
              line[used] == '\0' && std::isfinite(got.offset) && std::isfinite(got.step) && got.step > 0 &&
              std::isfinite(ValueOfByteLevel(got, 255));
    if (!ok)
        return Fail(error, "'%s': its values line does not read as OFFSET STEP units UNIT", filename);
    got.units = units;
    *v = got;
    return true;
}

std::string ValueWithUnits(const value_scale &v, double value)
{
    char text[96];
    // %g keeps six significant digits: 1234567 prints as 1.23457e+06.
    snprintf(text, sizeof text, "%g%s%s", value, v.units == "unknown" ? "" : " ",
             v.units == "unknown" ? "" : v.units.c_str());
    return text;
}
