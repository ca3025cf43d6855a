// What the volume folder's files share and no caller sees: the header reader, the threaded
// bulk read and the message formatter.
#pragma once

#include <sys/types.h>

#include <climits>
#include <cstdio>
#include <string>

inline bool IsSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
inline bool IsDigit(int c) { return c >= '0' && c <= '9'; }

// A decimal number read digit by digit, saturated at the int range: the rule the reader's
// dimension entry and the isovalue argument share.
struct saturating_int {
    long long magnitude = 0;
    void AddDigit(int d)
    {
        if (magnitude <= INT_MAX)  // past it the value only saturates; stop before overflow
            magnitude = magnitude * 10 + d;
    }
    int value(bool negative) const
    {
        long long v = negative ? -magnitude : magnitude;
        return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : (int)v;
    }
};

// Prints "Reading FILE", opens it and reads its header into dims and sizes, printing them;
// an entry that does not parse leaves the values it did not reach. Returns the file
// positioned at its first voxel, or null with the message in *error: a file that cannot be
// opened, or one in another format (told by its first bytes, or by a text signature with no
// usable grid after it). With print false nothing is printed and volume_free_lines stay as they
// were; free_lines, when given, receives the four lines after the spacing entry as the reader
// skips them (the first from its first non-blank character, each at most 254 characters, with
// its newline).
FILE *OpenVolumeHeader(const char *filename, int *dims, float *sizes, std::string *error, bool print = true,
                       std::string *free_lines = nullptr);

// Reads count bytes at offset `start` of fd into buffer as pieces side by side, each thread
// first faulting in its part of the buffer (only the `held` bytes the file holds: the rest is
// left to the caller's zeroing, which need not fault it in). Returns the bytes read before
// the first missing one; *error_number is the errno of a failed read, 0 when the data ended.
size_t ReadInPieces(int fd, unsigned char *buffer, size_t count, off_t start, size_t held, int *error_number);

// A units word as a header line holds it: text up to its first whitespace, at most 32
// characters; `empty` when nothing is left.
inline std::string HeaderUnitsWord(const std::string &text, const char *empty)
{
    std::string word;
    for (char ch : text) {
        if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || word.size() == 32)
            break;
        word += ch;
    }
    return word.empty() ? empty : word;
}

// Formats the message into *error, whatever its length (file names can be long); returns
// false, for `return Fail(...)`.
__attribute__((format(printf, 2, 3))) bool Fail(std::string *error, const char *format, ...);
