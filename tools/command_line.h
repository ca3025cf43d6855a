// What the tools' command lines share: one usage text each, printed whole by -h or --help on
// stdout (exit status 0) and after a mistake on stderr (exit status 2).
#pragma once

#include <cstdio>
#include <cstring>

inline bool IsHelpOption(const char *arg) { return strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0; }

// Prints "PROGRAM: WHY" when there is a why, then the usage text, on stderr; returns 2.
inline int UsageError(const char *program, const char *usage_text, const char *why)
{
    if (why && *why)
        fprintf(stderr, "%s: %s\n", program, why);
    fputs(usage_text, stderr);
    return 2;
}
