// The tools' usage messages and the one checked parser of their number arguments.
#include "command_line.h"

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Turns command-line text into checked numbers and words the usage errors. The whole-number
// parsers share ReadInRange, which accepts a number at the start of the text and reports where it
// stopped, so each caller decides what may surround it. The parsers signal failure only by
// returning false and print nothing.
bool IsHelpOption(const char *arg) { return strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0; }

int UsageError(const char *program, const char *usage_text, const char *why)
{
    if (why && *why)  // the mistake, and where the rest is: a whole usage would bury it
        fprintf(stderr, "%s: %s; see %s --help\n", program, why, program);
    else
        fputs(usage_text, stderr);
    return 2;
}

namespace {

// A whole number at text that strtol can read, without overflow, from lo to hi.
bool ReadInRange(const char *text, const char **end, long lo, long hi, int *out)
{
    char *stop;
    // strtol sets errno on overflow but never clears it, so a stale value would refuse a good
    // number.
    errno = 0;
    long v = strtol(text, &stop, 10);
    if (stop == text || errno != 0 || v < lo || v > hi)
        return false;
    *end = stop;
    *out = (int)v;
    return true;
}

} // namespace

bool ParseWholeNumber(const char *text, long lo, long hi, int *out)
{
    const char *end;
    int v;
    // end is set only on success, so the order of this test matters.
    if (!ReadInRange(text, &end, lo, hi, &v) || *end != '\0')
        return false;
    *out = v;
    return true;
}

bool ReadWholeNumber(const char *text, const char **end, long lo, long hi, int *out)
{
    // strtol would skip whitespace and take a sign; the digit test refuses both.
    return *text >= '0' && *text <= '9' && ReadInRange(text, end, lo, hi, out);
}

bool ParseRealNumber(const char *text, double *out)
{
    char *end;
    errno = 0;
    double v = strtod(text, &end);
    // strtod accepts "inf" and "nan" without a range error, hence isfinite.
    if (end == text || *end != '\0' || errno == ERANGE || strpbrk(text, "xX") || !std::isfinite(v))
        return false;
    *out = v;
    return true;
}

bool ParseFloatNumber(const char *text, float *out)
{
    double v;
    // Checked before the cast, which is undefined for a double beyond float's range.
    if (!ParseRealNumber(text, &v) || std::fabs(v) > FLT_MAX)
        return false;
    *out = (float)v;
    return true;
}

bool ParseLabelValues(const char *text, std::vector<long long> *values)
{
    const char *p = text;
    while (true) {
        char *end;
        errno = 0;
        const long long v = strtoll(p, &end, 10);
        // "1,,2" and "1," fail here: no digits follow the comma, so end == p.
        if (end == p || (*p != '-' && *p != '+' && (*p < '0' || *p > '9')) || errno == ERANGE ||
            (*end != ',' && *end != '\0'))
            return false;
        values->push_back(v);
        if (*end == '\0')
            return true;
        p = end + 1;
    }
}

std::string MissingValue(const valued_option *options, int count, int argc, char **argv, int a)
{
    for (int o = 0; o < count; o++) {
        if (strcmp(argv[a], options[o].name) != 0)
            continue;
        // A single dash passes, so -5 can be a value.
        for (int k = 1; k <= options[o].count; k++)
            if (a + k >= argc || strncmp(argv[a + k], "--", 2) == 0)
                return std::string(argv[a]) + " is missing its value: it takes " + options[o].takes;
    }
    return "";
}
