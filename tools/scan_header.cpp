// Scan headers checked before ITK reads them: NRRD's and MetaImage's text headers, their
// data file names and the length of their voxel data.
#include "scan_header.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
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

uint64_t FileSize(const std::string &path, bool *exists)
{
    struct stat st;
    *exists = stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    return *exists ? (uint64_t)st.st_size : 0;
}

// How the voxel data is stored, and where, for the length check.
struct data_block {
    uint64_t count = 0;       // values the header gives (voxels times components); 0: unknown
    unsigned value_size = 0;  // bytes of one value; 0: unknown
    enum { RAW, TEXT, HEX, DEFLATE, OTHER } encoding = RAW;
    bool attached = true;     // in the header's file after the header, else in data_file
    std::string data_file;    // the one data file's path; empty: several, or a pattern
    long long skip = 0;       // bytes before the data; -1: the data ends the file
};

// Compares the data's length with what the header gives. header_end is where data in the
// header's own file begins.
bool CheckDataLength(const std::string &header, uint64_t header_end, const data_block &d, std::string *why)
{
    if (d.count == 0 || d.value_size == 0 || d.encoding == data_block::OTHER ||
        (!d.attached && d.data_file.empty()))
        return true;
    bool exists;
    uint64_t available = FileSize(d.attached ? header : d.data_file, &exists);
    if (!exists)
        return true;  // the reader says which file is missing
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
    else if (d.encoding == data_block::DEFLATE)
        need = bytes / deflate_ratio > deflate_slack ? bytes / deflate_ratio - deflate_slack : 0;
    if (available >= need)
        return true;
    const std::string where = d.attached ? "the file is truncated: its voxel data"
                                         : "the data file " + d.data_file + " is truncated: it";
    const std::string got = std::to_string(available), want = std::to_string(bytes);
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
            std::string path = DataPath(name, value.find('%') == std::string::npos || words.empty() ? value : words[0]);
            if (path.size() + (value.find('%') == std::string::npos ? 0 : 20) > longest_nrrd_line)
                return fail(why, "the data file " + Quoted(value) + " named by its NRRD header makes a path of " +
                                     std::to_string(path.size()) + " characters, more than the " +
                                     std::to_string(longest_nrrd_line) + " accepted");
            if (value.find('%') == std::string::npos)
                d.data_file = path;
        }
    }
    const uint64_t header_end = in.offset;
    while (list && in.Next(&line, &length)) {
        if (DataPath(name, line).size() + (length - line.size()) > longest_nrrd_line)
            return fail(why, "the data file on line " + std::to_string(in.number) + " of its NRRD header makes a "
                             "path longer than the " + std::to_string(longest_nrrd_line) + " characters accepted");
    }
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
        return true;  // one file a slice: their names follow, each checked by the reader
    } else {
        d.attached = false;
        if (!IsSafePattern(data_file))
            return fail(why, "the data file pattern " + Quoted(data_file) + " of its MetaImage header is not a name "
                             "with one %d");
        if (data_file.find('%') != std::string::npos)
            return true;  // a file a slice
        d.data_file = DataPath(name, data_file);
    }
    return CheckDataLength(name, header_end, d, why);
}

} // namespace

bool CheckScanHeader(const char *filename, std::string *why)
{
    const std::string name = filename;
    FILE *f = fopen(filename, "rb");
    if (!f)
        return true;  // the caller reports why it cannot be opened
    struct stat st;
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) {
        fclose(f);
        return true;
    }
    char magic[8] = {0};
    size_t got = fread(magic, 1, sizeof magic, f);
    rewind(f);
    header_lines in = {f};
    bool ok = true;
    if (got >= 8 && memcmp(magic, "NRRD000", 7) == 0)
        ok = CheckNrrd(name, in, why);
    else if (EndsWith(name, ".mha") || EndsWith(name, ".mhd"))
        ok = CheckMetaImage(name, in, why);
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
        while (in.Next(&line, &length))
            for (const std::string &w : Words(line))
                files->push_back(DataPath(header, w));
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
