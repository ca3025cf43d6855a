// What the tools' command lines share: one usage text each, printed whole by -h or --help on
// stdout (exit status 0) and without arguments on stderr (exit status 2); a mistake named in
// one line with a pointer to --help (exit status 2); and the checked number parser of their
// arguments.
#pragma once

#include <string>
#include <vector>

bool IsHelpOption(const char *arg);

// An option that takes values: how many, and what they are (the usage error's words).
struct valued_option {
    const char *name;
    int count;
    const char *takes;
};

// The usage error's reason when argv[a] is one of the `count` options and a value it takes
// is missing (past the end, or beginning with "--", the next option); empty otherwise.
std::string MissingValue(const valued_option *options, int count, int argc, char **argv, int a);

// Prints "PROGRAM: WHY; see PROGRAM --help" on stderr when there is a why, else the whole
// usage text; returns 2.
int UsageError(const char *program, const char *usage_text, const char *why);

// The numbers below are read in base 10 (strtol's and strtod's forms); on failure *out and
// *end are left as they were. lo and hi lie in the int range.

// The whole of text as a whole number from lo to hi; leading whitespace and a sign are allowed.
bool ParseWholeNumber(const char *text, long lo, long hi, int *out);

// A whole number from lo to hi at the start of text, which must be a digit, for numbers inside
// a longer argument (10:20, 800x400): *end is set past its digits.
bool ReadWholeNumber(const char *text, const char **end, long lo, long hi, int *out);

// The whole of text as a finite real number in base 10; one out of the double range, and a
// hexadecimal one (0x1p4), are refused too.
bool ParseRealNumber(const char *text, double *out);
// As ParseRealNumber, for a value kept as a float: one of magnitude past FLT_MAX is refused
// (it would be written as inf). Numbers below the float's smallest round towards 0.
bool ParseFloatNumber(const char *text, float *out);

// "V,V,..." as whole numbers in the signed 64-bit range, appended to *values (label values, as
// --only takes them); false when an item is empty or not such a number.
bool ParseLabelValues(const char *text, std::vector<long long> *values);
