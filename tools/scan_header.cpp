// Scan headers checked before ITK reads them: NRRD's and MetaImage's text headers, their
// data file names and the length of their voxel data; NIfTI's frame and data offset.
#include "scan_header.h"

#include "base/system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cctype>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// ITK's NRRD reader quotes a field's line, or a data file's path, in messages it formats
// into buffers of 1,025 bytes: half of that leaves room for the rest of the message.
const size_t longest_nrrd_line = 512;
// MetaImage's reader copies keys and string values into buffers of 255 bytes.
const size_t longest_meta_text = 254;
// NDims beyond this is no image anyone writes; a huge one makes the reader spin.
const long most_meta_dims = 32;
// Deflate's best ratio is 1032:1 (258-byte matches for codes of at least 2 bits): c bytes of
// gzip-compressed data inflate to at most c * 1032 bytes, plus a little for the smallest.
const uint64_t deflate_ratio = 1032, deflate_slack = 64 * 1024;
// A header may name a data file a slice; past this many it is no scan anyone writes, and
// looking each one up would take minutes.
const long long most_data_files = 1000000;
// NIfTI's frame entries beyond this magnitude are no scanner's millimetres; ITK's readers
// square them in float, where past about 1e19 they overflow (and 3e38 spins an SVD).
const double largest_nifti_entry = 1e15;

bool fail(std::string *why, const std::string &text)
{
    *why = text;
    return false;
}

// The lines of a header, read from its file one at a time.
struct header_lines {
    FILE *f;
    uint64_t offset = 0;  // bytes read: after the header, where voxel data in the file begins
    int number = 0;       // of the line last read, from 1
    bool key_value = false;  // the line last read has its first ':' in ":=", wherever it is

    // Reads the next line without its end (\n or \r\n): its first keep characters into *line,
    // its whole length into *length, so that a long comment costs no memory. Returns false
    // at the end of the file with nothing read.
    bool Next(std::string *line, size_t *length, size_t keep = 4096)
    {
        line->clear();
        *length = 0;
        int c, previous = 0;
        bool any = false, cr = false, colon = false;
        key_value = false;
        while ((c = getc(f)) != EOF) {
            offset++;
            any = true;
            if (c == '\n')
                break;
            if (!colon && previous == ':')
                colon = true, key_value = c == '=';
            previous = c;
            if (cr) {  // a \r inside the line is part of it
                if (line->size() < keep)
                    line->push_back('\r');
                ++*length;
            }
            cr = c == '\r';
            if (cr)
                continue;
            if (line->size() < keep)
                line->push_back((char)c);
            ++*length;
        }
        if (any)
            number++;
        return any;
    }
};

std::string Trim(const std::string &s)
{
    size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

std::string Lower(std::string s)
{
    for (char &c : s)
        c = (char)tolower((unsigned char)c);
    return s;
}

bool EndsWith(const std::string &s, const char *tail)
{
    size_t n = strlen(tail);
    return s.size() >= n && Lower(s.substr(s.size() - n)) == tail;
}

std::vector<std::string> Words(const std::string &s)
{
    std::vector<std::string> words;
    size_t p = 0;
    while ((p = s.find_first_not_of(" \t", p)) != std::string::npos) {
        size_t e = s.find_first_of(" \t", p);
        words.push_back(s.substr(p, e == std::string::npos ? std::string::npos : e - p));
        p = e;
    }
    return words;
}

// A whole number, the whole of text (signs allowed); false for anything else.
bool WholeNumber(const std::string &text, long long *out)
{
    if (text.empty())
        return false;
    char *end;
    errno = 0;
    long long v = strtoll(text.c_str(), &end, 10);
    if (*end != '\0' || errno != 0)
        return false;
    *out = v;
    return true;
}

// The product of sizes, saturated at 2^64 - 1.
uint64_t Product(const std::vector<uint64_t> &sizes)
{
    uint64_t p = 1;
    for (uint64_t s : sizes) {
        if (s != 0 && p > UINT64_MAX / s)
            return UINT64_MAX;
        p *= s;
    }
    return p;
}

// Where a data file named in the header lies: beside the header unless its path is absolute.
std::string DataPath(const std::string &header, const std::string &name)
{
    if (!name.empty() && name[0] == '/')
        return name;
    size_t slash = header.rfind('/');
    return (slash == std::string::npos ? std::string(".") : header.substr(0, slash)) + "/" + name;
}

// A data file name pattern holds one %d, %i or %u, with an optional 0 flag and at most two
// digits of width, and no other %: the readers pass it to sprintf as it is.
bool IsSafePattern(const std::string &format)
{
    size_t p = format.find('%');
    if (p == std::string::npos)
        return true;
    size_t q = p + 1;
    if (q < format.size() && format[q] == '0')
        q++;
    int digits = 0;
    while (q < format.size() && isdigit((unsigned char)format[q])) {
        q++;
        digits++;
    }
    return digits <= 2 && q < format.size() && strchr("diu", format[q]) && format[q] != '\0' &&
           format.find('%', q + 1) == std::string::npos;
}

std::string Quoted(const std::string &s)
{
    return "'" + (s.size() > 60 ? s.substr(0, 60) + "..." : s) + "'";
}

// The size of a data file, looked up without opening it (a FIFO would block the open): 0 with
// *exists false when there is none. A file that is there but not a regular one (a FIFO, a
// device, a directory) sets *why: it is never read.
uint64_t DataFileSize(const std::string &path, bool *exists, std::string *why)
{
    struct stat st;
    *exists = stat(path.c_str(), &st) == 0;
    if (*exists && !S_ISREG(st.st_mode)) {
        // The whole path, as every data file is named: the header check keeps one within 512
        // characters.
        *why = "the data file '" + path + "' it names is " + NameFileKind(st.st_mode) +
               ", not a regular file: it is not read";
        *exists = false;
        return 0;
    }
    return *exists ? (uint64_t)st.st_size : 0;
}

// How the voxel data is stored, and where, for the length check.
struct data_block {
    uint64_t count = 0;       // values the header gives (voxels times components); 0: unknown
    unsigned value_size = 0;  // bytes of one value; 0: unknown
    enum { RAW, TEXT, HEX, DEFLATE, OTHER } encoding = RAW;
    bool attached = true;     // in the header's file after the header, else in data_file
    std::string data_file;    // the one data file's path; empty: several, or a pattern
    std::vector<std::string> data_files;  // several data files (a LIST, or a pattern's names)
    bool skip_each = false;   // the skip is before each of several files' data (NRRD's)
    long long skip = 0;       // bytes before the data; -1: the data ends the file
    long long compressed = 0; // compressed bytes the header gives (MetaImage's CompressedDataSize); 0: not given
};

// The names a data file pattern gives: format with MIN, MIN + STEP, ... up to MAX, each a path
// as DataPath makes it. False with the reason for a step of 0, a pattern that names no file,
// or more than most_data_files.
bool ExpandPattern(const std::string &header, const std::string &format, long long min, long long max,
                   long long step, std::vector<std::string> *names, std::string *why)
{
    if (format.find('%') == std::string::npos)  // the % was in a later word
        return fail(why, "the data file pattern " + Quoted(format) + " of its header is not a name with one %d");
    const __int128 steps = step == 0 ? -1 : ((__int128)max - min) / step;
    if (steps < 0 || steps >= most_data_files)
        return fail(why, "the data file pattern " + Quoted(format) + " from " + std::to_string(min) + " to " +
                             std::to_string(max) + " in steps of " + std::to_string(step) + " names " +
                             (steps < 0 ? std::string("no files")
                                        : "more than the " + std::to_string(most_data_files) + " data files accepted"));
    // The pattern's one conversion with its flags and width, given a long long (IsSafePattern
    // has let through nothing else).
    const size_t p = format.find('%');
    size_t q = p + 1;
    while (q < format.size() && !strchr("diu", format[q]))
        q++;
    const std::string conversion = format.substr(p, q - p) + "lld";
    for (long long k = 0; k <= (long long)steps; k++) {
        char number[128];
        snprintf(number, sizeof number, conversion.c_str(), (long long)(min + (__int128)k * step));
        names->push_back(DataPath(header, format.substr(0, p) + number + format.substr(q + 1)));
    }
    return true;
}

// Compares the data's length with what the header gives, before anything is sized from it.
// header_end is where data in the header's own file begins. A data file that is not a
// regular file is refused unread.
bool CheckDataLength(const std::string &header, uint64_t header_end, const data_block &d, std::string *why)
{
    bool exists;
    if (!d.data_files.empty()) {
        // Several files: their lengths summed, each looked up once, none opened.
        uint64_t available = 0;
        size_t missing = 0;
        for (const std::string &file : d.data_files) {
            uint64_t size = DataFileSize(file, &exists, why);
            if (!why->empty())
                return false;
            missing += !exists;
            if (d.skip > 0 && (d.skip_each || &file == &d.data_files[0]))
                size = size > (uint64_t)d.skip ? size - (uint64_t)d.skip : 0;
            available += size;
        }
        if (d.count == 0 || d.value_size == 0 || d.encoding != data_block::RAW)
            return true;
        const uint64_t bytes = d.count > UINT64_MAX / d.value_size ? UINT64_MAX : d.count * d.value_size;
        if (available >= bytes)
            return true;
        return fail(why, "its " + std::to_string(d.data_files.size()) + " data files (the first '" +
                             d.data_files[0] + "'" + (missing ? ", " + std::to_string(missing) + " of them missing" : "") +
                             ") hold " + std::to_string(available) + " of the " + std::to_string(bytes) +
                             " bytes its header gives");
    }
    if (!d.attached && !d.data_file.empty()) {
        DataFileSize(d.data_file, &exists, why);
        if (!why->empty())
            return false;
    }
    if (d.count == 0 || d.value_size == 0 || d.encoding == data_block::OTHER ||
        (!d.attached && d.data_file.empty()))
        return true;
    uint64_t available = DataFileSize(d.attached ? header : d.data_file, &exists, why);
    if (!exists)
        return why->empty();  // the reader says which file is missing
    if (d.attached)
        available = available > header_end ? available - header_end : 0;
    if (d.skip > 0)
        available = available > (uint64_t)d.skip ? available - (uint64_t)d.skip : 0;
    const uint64_t bytes = d.count > UINT64_MAX / d.value_size ? UINT64_MAX : d.count * d.value_size;
    uint64_t need = bytes;
    if (d.encoding == data_block::TEXT)
        need = d.count;  // a digit a value at least
    else if (d.encoding == data_block::HEX)
        need = bytes > UINT64_MAX / 2 ? UINT64_MAX : 2 * bytes;
    else if (d.encoding == data_block::DEFLATE && d.compressed > 0)
        need = (uint64_t)d.compressed;  // the reader allocates and reads that many
    else if (d.encoding == data_block::DEFLATE)
        need = bytes / deflate_ratio > deflate_slack ? bytes / deflate_ratio - deflate_slack : 0;
    if (available >= need)
        return true;
    const std::string where = d.attached ? "the file is truncated: its voxel data"
                                         : "the data file " + d.data_file + " is truncated: it";
    const std::string got = std::to_string(available), want = std::to_string(bytes);
    if (d.encoding == data_block::DEFLATE && d.compressed > 0)
        return fail(why, where + " holds " + got + " of the " + std::to_string(d.compressed) +
                             " compressed bytes its CompressedDataSize gives");
    if (d.encoding == data_block::DEFLATE)
        return fail(why, where + " holds " + got + " compressed bytes, too few to inflate to the " + want +
                             " bytes its header gives");
    if (d.encoding == data_block::TEXT)
        return fail(why, where + " holds " + got + " characters, fewer than the " + std::to_string(d.count) +
                             " values its header gives");
    return fail(why, where + " has " + got + " of the " + std::to_string(need) + " bytes its header gives");
}

unsigned NrrdTypeSize(const std::string &type)
{
    static const struct {
        const char *name;
        unsigned size;
    } types[] = {{"signed char", 1}, {"int8", 1}, {"int8_t", 1}, {"uchar", 1}, {"unsigned char", 1}, {"uint8", 1},
                 {"uint8_t", 1}, {"short", 2}, {"short int", 2}, {"signed short", 2}, {"signed short int", 2},
                 {"int16", 2}, {"int16_t", 2}, {"ushort", 2}, {"unsigned short", 2}, {"unsigned short int", 2},
                 {"uint16", 2}, {"uint16_t", 2}, {"int", 4}, {"signed int", 4}, {"int32", 4}, {"int32_t", 4},
                 {"uint", 4}, {"unsigned int", 4}, {"uint32", 4}, {"uint32_t", 4}, {"float", 4},
                 {"longlong", 8}, {"long long", 8}, {"long long int", 8}, {"signed long long", 8},
                 {"signed long long int", 8}, {"int64", 8}, {"int64_t", 8}, {"ulonglong", 8},
                 {"unsigned long long", 8}, {"unsigned long long int", 8}, {"uint64", 8}, {"uint64_t", 8},
                 {"double", 8}};
    for (const auto &t : types)
        if (type == t.name)
            return t.size;
    return 0;
}

bool CheckNrrd(const std::string &name, header_lines &in, std::string *why)
{
    std::string line;
    size_t length;
    in.Next(&line, &length);  // the magic
    data_block d;
    std::vector<uint64_t> sizes;
    bool sizes_ok = true, list = false;
    long long dimension = -1;
    while (in.Next(&line, &length)) {
        if (length == 0)
            break;  // the blank line: the data follows
        if (line[0] == '#')
            continue;
        if (in.key_value)
            continue;  // key:=value, kept as text of any length
        size_t colon = line.find(':');
        const std::string field = Lower(Trim(line.substr(0, colon)));
        if (length > longest_nrrd_line && field != "content")  // content is kept whole, never quoted
            return fail(why, "line " + std::to_string(in.number) + " of its NRRD header (" + Quoted(line) + ") is " +
                                 std::to_string(length) + " characters long, more than the " +
                                 std::to_string(longest_nrrd_line) + " a field may have");
        if (colon == std::string::npos)
            continue;  // the reader refuses it
        const std::string value = Trim(line.substr(colon + 1));
        if (field == "dimension") {
            if (!WholeNumber(value, &dimension))
                dimension = -1;
        } else if (field == "sizes") {
            sizes.clear();
            for (const std::string &w : Words(value)) {
                long long v;
                if (!WholeNumber(w, &v) || v < 1)
                    sizes_ok = false;
                else
                    sizes.push_back((uint64_t)v);
            }
        } else if (field == "type") {
            d.value_size = NrrdTypeSize(Lower(value));
        } else if (field == "encoding") {
            const std::string e = Lower(value);
            d.encoding = e == "raw"                                    ? data_block::RAW
                         : e == "txt" || e == "text" || e == "ascii"   ? data_block::TEXT
                         : e == "hex"                                  ? data_block::HEX
                         : e == "gz" || e == "gzip"                    ? data_block::DEFLATE
                                                                       : data_block::OTHER;
        } else if (field == "byte skip" || field == "byteskip") {
            if (!WholeNumber(value, &d.skip))
                d.skip = 0;
        } else if (field == "data file" || field == "datafile") {
            d.attached = false;
            const std::vector<std::string> words = Words(value);
            if (!words.empty() && words[0] == "LIST") {
                list = true;
                break;  // the rest of the file names the data files
            }
            if (!IsSafePattern(value))
                return fail(why, "the data file pattern " + Quoted(value) + " of its NRRD header is not a name "
                                 "with one %d");
            const bool pattern = value.find('%') != std::string::npos;
            std::string path = DataPath(name, !pattern || words.empty() ? value : words[0]);
            if (path.size() + (pattern ? 20 : 0) > longest_nrrd_line)
                return fail(why, "the data file " + Quoted(value) + " named by its NRRD header makes a path of " +
                                     std::to_string(path.size()) + " characters, more than the " +
                                     std::to_string(longest_nrrd_line) + " accepted");
            long long range[3];
            if (!pattern)
                d.data_file = path;
            else if (words.size() >= 4 && WholeNumber(words[1], &range[0]) && WholeNumber(words[2], &range[1]) &&
                     WholeNumber(words[3], &range[2]) &&
                     !ExpandPattern(name, words[0], range[0], range[1], range[2], &d.data_files, why))
                return false;
        }
    }
    const uint64_t header_end = in.offset;
    while (list && in.Next(&line, &length)) {
        if (DataPath(name, line).size() + (length - line.size()) > longest_nrrd_line)
            return fail(why, "the data file on line " + std::to_string(in.number) + " of its NRRD header makes a "
                             "path longer than the " + std::to_string(longest_nrrd_line) + " characters accepted");
        if (!Trim(line).empty())
            d.data_files.push_back(DataPath(name, Trim(line)));
    }
    d.skip_each = true;
    if (sizes_ok && dimension >= 1 && sizes.size() == (size_t)dimension)
        d.count = Product(sizes);
    return CheckDataLength(name, header_end, d, why);
}

unsigned MetaTypeSize(const std::string &type)
{
    static const struct {
        const char *name;
        unsigned size;
    } types[] = {{"MET_CHAR", 1}, {"MET_UCHAR", 1}, {"MET_SHORT", 2}, {"MET_USHORT", 2},
                 {"MET_INT", 4}, {"MET_UINT", 4}, {"MET_LONG", 4}, {"MET_ULONG", 4},
                 {"MET_LONG_LONG", 8}, {"MET_ULONG_LONG", 8}, {"MET_FLOAT", 4}, {"MET_DOUBLE", 8}};
    for (const auto &t : types)
        if (type == t.name)
            return t.size;
    return 0;
}

// Keys whose values are lists of numbers, which the reader parses without a fixed buffer.
bool IsNumberList(const std::string &key)
{
    static const char *const keys[] = {"DimSize", "ElementSpacing", "ElementSize", "Offset", "Origin", "Position",
                                       "TransformMatrix", "Rotation", "Orientation", "CenterOfRotation"};
    for (const char *k : keys)
        if (key == k)
            return true;
    return false;
}

bool CheckMetaImage(const std::string &name, header_lines &in, std::string *why)
{
    std::string line, ndims_text, dims_text, channels_text, data_file;
    size_t length;
    data_block d;
    bool binary = true, seen_data_file = false;
    while (!seen_data_file && in.Next(&line, &length)) {
        size_t sep = line.find_first_of("=:");
        const std::string key = Trim(line.substr(0, sep));
        size_t key_length = sep == std::string::npos ? length : sep;
        if (key_length > longest_meta_text)
            return fail(why, "line " + std::to_string(in.number) + " of its MetaImage header has a key of " +
                                 std::to_string(key_length) + " characters, more than the " +
                                 std::to_string(longest_meta_text) + " accepted");
        if (sep == std::string::npos)
            continue;
        const std::string value = Trim(line.substr(sep + 1));
        const size_t value_length = length - sep - 1;
        if (key != "ElementDataFile" && !IsNumberList(key) && value_length > longest_meta_text)
            return fail(why, "the value of " + Quoted(key) + " in its MetaImage header is " +
                                 std::to_string(value_length) + " characters long, more than the " +
                                 std::to_string(longest_meta_text) + " accepted");
        if (key == "NDims")
            ndims_text = value;
        else if (key == "DimSize")
            dims_text = value;
        else if (key == "ElementNumberOfChannels")
            channels_text = value;
        else if (key == "ElementType")
            d.value_size = MetaTypeSize(value);
        else if (key == "HeaderSize")
            d.skip = strtoll(value.c_str(), nullptr, 10);
        else if (key == "CompressedDataSize")
            d.compressed = std::max(0LL, strtoll(value.c_str(), nullptr, 10));
        else if (key == "CompressedData")
            d.encoding = Lower(value) == "true" ? data_block::DEFLATE : d.encoding;
        else if (key == "BinaryData")
            binary = Lower(value) != "false";
        else if (key == "ElementDataFile") {
            data_file = value;
            seen_data_file = true;
        }
    }
    if (!seen_data_file)
        return true;  // the reader says what is missing
    const uint64_t header_end = in.offset;

    const std::vector<std::string> nd = Words(ndims_text);
    long long ndims = 0;
    if (nd.empty() || !WholeNumber(nd[0], &ndims) || ndims < 1 || ndims > most_meta_dims)
        return fail(why, "its MetaImage header gives NDims " + Quoted(ndims_text) + ": a whole number from 1 to " +
                             std::to_string(most_meta_dims) + " is needed");
    const std::vector<std::string> dims = Words(dims_text);
    std::vector<uint64_t> sizes;
    for (size_t a = 0; a < dims.size() && a < (size_t)ndims; a++) {
        long long v;
        if (WholeNumber(dims[a], &v) && v >= 1)
            sizes.push_back((uint64_t)v);
    }
    if (sizes.size() != (size_t)ndims || dims.size() < (size_t)ndims)
        return fail(why, "its MetaImage header gives DimSize " + Quoted(dims_text) + ": " + std::to_string(ndims) +
                             " whole numbers of 1 or more are needed");
    long long channels = 1;
    if (!channels_text.empty()) {
        const std::vector<std::string> c = Words(channels_text);
        if (c.empty() || !WholeNumber(c[0], &channels) || channels < 1)
            return fail(why, "its MetaImage header gives ElementNumberOfChannels " + Quoted(channels_text) +
                                 ": a whole number of 1 or more is needed");
    }
    sizes.push_back((uint64_t)channels);
    d.count = Product(sizes);
    if (!binary && d.encoding == data_block::RAW)
        d.encoding = data_block::TEXT;

    const std::vector<std::string> words = Words(data_file);
    if (data_file == "LOCAL") {
        d.attached = true;
    } else if (!words.empty() && words[0] == "LIST") {
        // A file a slice, their names on the lines that follow, a name a line.
        d.attached = false;
        while (in.Next(&line, &length) && d.data_files.size() <= (size_t)most_data_files)
            if (!Trim(line).empty())
                d.data_files.push_back(DataPath(name, Trim(line)));
        if (d.data_files.empty())
            return true;  // the reader says what is missing
    } else {
        d.attached = false;
        if (!IsSafePattern(data_file))
            return fail(why, "the data file pattern " + Quoted(data_file) + " of its MetaImage header is not a name "
                             "with one %d");
        if (data_file.find('%') != std::string::npos) {
            // NAME%03d.raw MIN MAX STEP, a file a slice: from 1 to the last axis's size unless given.
            long long range[3] = {1, (long long)sizes[sizes.size() - 2], 1};
            for (size_t k = 1; k < words.size() && k <= 3; k++)
                if (!WholeNumber(words[k], &range[k - 1]))
                    return true;  // the reader refuses it
            if (!ExpandPattern(name, words[0], range[0], range[1], range[2], &d.data_files, why))
                return false;
        } else {
            d.data_file = DataPath(name, data_file);
        }
    }
    if (!d.data_files.empty())
        d.compressed = 0;  // a size for one block, not for a file a slice
    return CheckDataLength(name, header_end, d, why);
}

// The fields of a NIfTI header that ITK's reader turns into the grid's frame and the data's
// place, in host order: NIfTI-1's floats and NIfTI-2's doubles alike.
struct nifti_fields {
    int version = 0;        // 1 or 2; 0: not a NIfTI header
    bool single = true;     // the data follows the header in the same file ("n+1", "n+2")
    long long dims = 0;     // dim[0]
    double pixdim[8];
    double vox_offset = 0;
    int qform_code = 0, sform_code = 0;
    double quatern[3], qoffset[3];
    double srow[12];        // srow_x, srow_y, srow_z
};

// The header's fields from its first bytes (b, n of them), either byte order; version 0 for
// anything else.
nifti_fields ReadNiftiFields(const unsigned char *b, size_t n)
{
    nifti_fields f;
    auto int32_at = [&](size_t at, bool swap) {
        uint32_t v;
        memcpy(&v, b + at, 4);
        return swap ? __builtin_bswap32(v) : v;
    };
    bool swap = false;
    auto int64_at = [&](size_t at) {
        uint64_t v;
        memcpy(&v, b + at, 8);
        return swap ? __builtin_bswap64(v) : v;
    };
    if (n >= 348 && (int32_at(0, false) == 348 || int32_at(0, true) == 348) &&
        (memcmp(b + 344, "n+1\0", 4) == 0 || memcmp(b + 344, "ni1\0", 4) == 0)) {
        f.version = 1;
        swap = int32_at(0, true) == 348;
        f.single = b[345] == '+';
    } else if (n >= 540 && (int32_at(0, false) == 540 || int32_at(0, true) == 540) &&
               (memcmp(b + 4, "n+2\0", 4) == 0 || memcmp(b + 4, "ni2\0", 4) == 0)) {
        f.version = 2;
        swap = int32_at(0, true) == 540;
        f.single = b[5] == '+';
    } else {
        return f;
    }
    auto real_at = [&](size_t at) {  // a float in NIfTI-1, a double in NIfTI-2
        if (f.version == 1) {
            uint32_t v = int32_at(at, swap);
            float x;
            memcpy(&x, &v, 4);
            return (double)x;
        }
        const uint64_t v = int64_at(at);
        double x;
        memcpy(&x, &v, 8);
        return x;
    };
    auto int16_at = [&](size_t at) {
        uint16_t v;
        memcpy(&v, b + at, 2);
        return (int16_t)(swap ? __builtin_bswap16(v) : v);
    };
    const bool one = f.version == 1;
    f.dims = one ? int16_at(40) : (long long)int64_at(16);
    for (int k = 0; k < 8; k++)
        f.pixdim[k] = real_at((one ? 76 : 104) + (one ? 4 : 8) * k);
    f.vox_offset = one ? real_at(108) : (double)(int64_t)int64_at(168);
    f.qform_code = one ? int16_at(252) : (int)int32_at(344, swap);
    f.sform_code = one ? int16_at(254) : (int)int32_at(348, swap);
    for (int k = 0; k < 3; k++) {
        f.quatern[k] = real_at((one ? 256 : 352) + (one ? 4 : 8) * k);
        f.qoffset[k] = real_at((one ? 268 : 376) + (one ? 4 : 8) * k);
    }
    for (int k = 0; k < 12; k++)
        f.srow[k] = real_at((one ? 280 : 400) + (one ? 4 : 8) * k);
    return f;
}

// A NIfTI header's frame and data offset, as ITK's reader would take them: refused when it
// would abort on them (a NaN or infinite sform), spin (an sform offset of 3e38), or read its
// voxels from nowhere. file_bytes is the file's size when it is not compressed, else -1.
bool CheckNifti(const nifti_fields &f, long long file_bytes, std::string *why)
{
    char text[200];
    auto entries = [&](const char *what, const double *v, int count) {
        for (int k = 0; k < count; k++) {
            if (!std::isfinite(v[k]))
                snprintf(text, sizeof text, "its NIfTI %s holds %g, not a finite number", what, v[k]);
            else if (std::fabs(v[k]) > largest_nifti_entry)
                snprintf(text, sizeof text, "its NIfTI %s holds %g, past the %g that a scanner's frame may reach",
                         what, v[k], largest_nifti_entry);
            else
                continue;
            return fail(why, text);
        }
        return true;
    };
    const int sizes = (int)std::max(3LL, std::min(7LL, f.dims));
    for (int k = 0; k <= sizes; k++)
        if (!std::isfinite(f.pixdim[k]) || (k >= 1 && k <= 3 && f.pixdim[k] == 0)) {
            snprintf(text, sizeof text, "its NIfTI pixdim[%d] is %g: a voxel size must be a finite number other than 0",
                     k, f.pixdim[k]);
            return fail(why, text);
        }
    const double least = f.single ? (f.version == 1 ? 352 : 544) : 0;
    if (!std::isfinite(f.vox_offset) || f.vox_offset < least) {
        if (!std::isfinite(f.vox_offset))
            snprintf(text, sizeof text, "its NIfTI vox_offset is %g, not a finite number", f.vox_offset);
        else
            snprintf(text, sizeof text, "its NIfTI vox_offset is %g: the voxel data cannot begin before byte %g, "
                     "where the header ends", f.vox_offset, least);
        return fail(why, text);
    }
    if (f.single && file_bytes >= 0 && f.vox_offset > (double)file_bytes) {
        snprintf(text, sizeof text, "its NIfTI vox_offset %g lies past the file's end, at %lld bytes", f.vox_offset,
                 file_bytes);
        return fail(why, text);
    }
    if (f.qform_code > 0 && (!entries("qform's quaternion", f.quatern, 3) || !entries("qform's offset", f.qoffset, 3)))
        return false;
    if (f.sform_code > 0) {
        if (!entries("sform", f.srow, 12))
            return false;
        const double *m = f.srow;  // rows of four: the 3 x 3 part is m[0..2], m[4..6], m[8..10]
        const double det = m[0] * (m[5] * m[10] - m[6] * m[9]) - m[1] * (m[4] * m[10] - m[6] * m[8]) +
                           m[2] * (m[4] * m[9] - m[5] * m[8]);
        if (!(det != 0) || !std::isfinite(det))
            return fail(why, "its NIfTI sform cannot be inverted (its 3 x 3 part has determinant " +
                                 std::to_string(det) + "): it places no grid");
    }
    return true;
}

// A NIfTI file's header, read through zlib whether it is compressed or not, and checked. The
// data file of a header and image pair must be a regular file beside it.
bool CheckNiftiFile(const std::string &name, int fd, const struct stat &st, bool *is_nifti, std::string *why)
{
    *is_nifti = false;
    const int copy = dup(fd);
    gzFile z = copy >= 0 ? gzdopen(copy, "rb") : nullptr;
    if (!z) {
        if (copy >= 0)
            close(copy);
        return true;
    }
    unsigned char b[540];
    const int got = gzread(z, b, sizeof b);
    const bool compressed = gzdirect(z) == 0;
    gzclose(z);
    const nifti_fields f = ReadNiftiFields(b, got > 0 ? (size_t)got : 0);
    if (f.version == 0)
        return true;
    *is_nifti = true;
    if (!CheckNifti(f, compressed ? -1 : (long long)st.st_size, why))
        return false;
    if (!f.single) {
        for (const char *ext : {".hdr", ".hdr.gz"}) {
            if (!EndsWith(name, ext))
                continue;
            bool exists;
            DataFileSize(name.substr(0, name.size() - strlen(ext)) + (ext[4] ? ".img.gz" : ".img"), &exists, why);
            return why->empty();
        }
    }
    return true;
}

} // namespace

bool CheckScanHeader(const char *filename, std::string *why)
{
    const std::string name = filename;
    // Looked at before it is opened: a FIFO swapped in would block the open, and O_NONBLOCK
    // keeps one from blocking all the same.
    const int fd = open(filename, O_RDONLY | O_NONBLOCK);
    if (fd < 0)
        return true;  // the caller reports why it cannot be opened
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return true;
    }
    char magic[8] = {0};
    const ssize_t got = pread(fd, magic, sizeof magic, 0);
    const bool nrrd = got >= 8 && memcmp(magic, "NRRD000", 7) == 0;
    bool is_nifti = false;
    if (!nrrd && (!CheckNiftiFile(name, fd, st, &is_nifti, why) || is_nifti ||
                  !(EndsWith(name, ".mha") || EndsWith(name, ".mhd")))) {
        close(fd);
        return why->empty();
    }
    // A text header, read line by line from its start (zlib may have read on).
    FILE *f = lseek(fd, 0, SEEK_SET) == 0 ? fdopen(fd, "rb") : nullptr;
    if (!f) {
        close(fd);
        return true;
    }
    header_lines in = {f};
    const bool ok = nrrd ? CheckNrrd(name, in, why) : CheckMetaImage(name, in, why);
    fclose(f);
    return ok;
}

namespace {

// The files of a data file entry's value: one name, LIST (the names on the lines that
// follow), or a pattern NAME%d MIN MAX STEP, each beside the header unless absolute.
void AddDataFiles(const std::string &header, const std::string &value, header_lines &in,
                  std::vector<std::string> *files)
{
    const std::vector<std::string> words = Words(value);
    if (words.empty() || value == "LOCAL")
        return;
    if (words[0] == "LIST") {
        std::string line;
        size_t length;
        while (in.Next(&line, &length))  // a name a line, spaces and all, as the reader takes them
            if (!Trim(line).empty())
                files->push_back(DataPath(header, Trim(line)));
        return;
    }
    long long first, last, step = 1;
    if (words[0].find('%') != std::string::npos && IsSafePattern(words[0]) && words.size() >= 3 &&
        WholeNumber(words[1], &first) && WholeNumber(words[2], &last) &&
        (words.size() < 4 || WholeNumber(words[3], &step)) && step != 0) {
        // At most a million names: a pattern of more is no scan's.
        for (long long i = first, n = 0; (step > 0 ? i <= last : i >= last) && n < 1000000; i += step, n++) {
            char name[600];
            snprintf(name, sizeof name, words[0].c_str(), (int)i);
            files->push_back(DataPath(header, name));
        }
        return;
    }
    files->push_back(DataPath(header, value));
}

} // namespace

std::vector<std::string> ScanFiles(const char *filename)
{
    std::vector<std::string> files = {filename};
    struct stat st;  // a FIFO would block the open, and holds no header
    if (stat(filename, &st) != 0 || !S_ISREG(st.st_mode))
        return files;
    FILE *f = fopen(filename, "rb");
    if (!f)
        return files;
    const std::string name = filename;
    char magic[8] = {0};
    const size_t got = fread(magic, 1, sizeof magic, f);
    rewind(f);
    header_lines in = {f};
    const bool nrrd = got >= 8 && memcmp(magic, "NRRD000", 7) == 0;
    const bool meta = EndsWith(name, ".mha") || EndsWith(name, ".mhd");
    std::string line;
    size_t length;
    while ((nrrd || meta) && in.Next(&line, &length)) {
        if (nrrd && length == 0)
            break;  // the blank line: the data follows
        const size_t sep = line.find_first_of(nrrd ? ":" : "=:");
        if (sep == std::string::npos || line[0] == '#' || (nrrd && in.key_value))
            continue;
        const std::string key = Trim(line.substr(0, sep)), value = Trim(line.substr(sep + 1));
        if (nrrd ? Lower(key) == "data file" || Lower(key) == "datafile" : key == "ElementDataFile") {
            AddDataFiles(name, value, in, &files);
            break;
        }
    }
    fclose(f);
    return files;
}
