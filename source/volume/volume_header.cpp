// The volume file's header: the tokenizer that reads its entries, the sniffing of other
// formats by their first bytes, and the message formatter the folder's files share.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "volume/volume.h"
#include "volume/volume_internal.h"

namespace {

// The header is read through stdio, a character at a time, so that a token or a line may be
// of any length without a buffer to overflow; the voxel block after it is one bulk read.

// One read of a discarded line: at most 254 characters, ending after a newline, so a longer
// line takes more than one read. The characters read, newline included, go to *kept if given.
void SkipLine(FILE *f, std::string *kept = nullptr)
{
    for (int n = 0; n < 254; n++) {
        int c = getc(f);
        if (c != EOF && kept)
            kept->push_back((char)c);
        if (c == EOF || c == '\n')
            return;
    }
}

void SkipSpace(FILE *f)
{
    int c;
    do
        c = getc(f);
    while (IsSpace(c));
    if (c != EOF)
        ungetc(c, f);
}

// What an entry's keyword began with, and whether it held a NUL byte.
struct keyword {
    char start[16] = {};  // its first 15 characters, NUL-terminated
    bool nul = false;     // no text holds one: /dev/zero, or a binary file, would never end the word
};

// The entry's keyword: any run of non-whitespace characters, of any length; only its first
// characters are kept. A NUL byte ends it.
bool SkipWord(FILE *f, keyword *word)
{
    SkipSpace(f);
    int c = getc(f);
    if (c == EOF)
        return false;
    size_t kept = 0;
    for (; c != EOF && !IsSpace(c); c = getc(f)) {
        if (c == '\0') {
            word->nul = true;
            return false;
        }
        if (kept + 1 < sizeof word->start)
            word->start[kept++] = (char)c;
    }
    if (c != EOF)
        ungetc(c, f);
    return true;
}

// A decimal integer with an optional sign, saturated at the int range. On failure the
// character that stopped it stays unread, as with scanf.
bool ReadInt(FILE *f, int *out)
{
    SkipSpace(f);
    int c = getc(f);
    bool negative = c == '-';
    if (c == '-' || c == '+')
        c = getc(f);
    if (!IsDigit(c)) {
        if (c != EOF)
            ungetc(c, f);
        return false;
    }
    saturating_int v;
    for (; IsDigit(c); c = getc(f))
        v.AddDigit(c - '0');
    if (c != EOF)
        ungetc(c, f);
    *out = v.value(negative);
    return true;
}

// Appends to t the longest run of characters that can still begin a float (decimal with
// exponent, inf, infinity, nan), then converts it with strtof.
bool ReadFloat(FILE *f, float *out)
{
    SkipSpace(f);
    std::string t;
    int c = getc(f);
    if (c == '+' || c == '-') {
        t += (char)c;
        c = getc(f);
    }
    const char *word = nullptr;
    if (c == 'i' || c == 'I')
        word = "infinity";
    else if (c == 'n' || c == 'N')
        word = "nan";
    if (word) {
        for (const char *w = word; *w && c != EOF && (c | 0x20) == *w; w++) {
            t += (char)c;
            c = getc(f);
        }
    } else {
        bool digits = false;
        for (; IsDigit(c); c = getc(f), digits = true)
            t += (char)c;
        if (c == '.') {
            t += (char)c;
            for (c = getc(f); IsDigit(c); c = getc(f), digits = true)
                t += (char)c;
        }
        if (digits && (c == 'e' || c == 'E')) {
            t += (char)c;
            c = getc(f);
            if (c == '+' || c == '-') {
                t += (char)c;
                c = getc(f);
            }
            for (; IsDigit(c); c = getc(f))
                t += (char)c;
        }
    }
    if (c != EOF)
        ungetc(c, f);
    char *end = nullptr;
    float v = strtof(t.c_str(), &end);
    if (end == t.c_str())
        return false;
    *out = v;
    return true;
}

// A keyword and three integers; each number read is stored, and the first that does not
// parse ends the entry, leaving the rest unchanged. Whitespace after a whole entry is skipped.
// Returns how many numbers were read.
int ReadIntEntry(FILE *f, keyword *word, int *a, int *b, int *c)
{
    if (!SkipWord(f, word) || !ReadInt(f, a))
        return 0;
    if (!ReadInt(f, b))
        return 1;
    if (!ReadInt(f, c))
        return 2;
    SkipSpace(f);
    return 3;
}

void ReadFloatEntry(FILE *f, keyword *word, float *a, float *b, float *c)
{
    if (SkipWord(f, word) && ReadFloat(f, a) && ReadFloat(f, b) && ReadFloat(f, c))
        SkipSpace(f);
}

// The formats users have that are not volume files, told by their signatures in the first
// bytes. A volume file's first lines are free text, so only bytes that no text holds refuse
// a file outright: gzip's magic; NIfTI's header size with its magic; DICOM's preamble with
// the binary start of a group-0002 element. A text format's first line (NRRD's "NRRD000",
// MetaImage's "ObjectType =" or "NDims =") is only evidence: *text_only is set, and the
// file is refused when the volume-file rules then find no usable grid in it, or when the
// dimension entry's keyword is that format's own (*word).
// Returns the format as "a ... file", or null. Reads with pread, so the stream is untouched;
// a pipe, which cannot be read twice, is not looked at.
const char *ForeignFormat(FILE *f, bool *text_only, const char **word)
{
    unsigned char b[1024];
    ssize_t got = pread(fileno(f), b, sizeof b, 0);
    const size_t n = got > 0 ? (size_t)got : 0;
    *text_only = false;
    *word = nullptr;
    auto int32_is = [&](size_t at, uint32_t v) {  // in either byte order
        if (n < at + 4)
            return false;
        uint32_t le = b[at] | b[at + 1] << 8 | b[at + 2] << 16 | (uint32_t)b[at + 3] << 24;
        uint32_t be = b[at + 3] | b[at + 2] << 8 | b[at + 1] << 16 | (uint32_t)b[at] << 24;
        return le == v || be == v;
    };
    auto bytes_are = [&](size_t at, const char *bytes, size_t length) {
        return n >= at + length && memcmp(b + at, bytes, length) == 0;
    };
    if (bytes_are(0, "\x1f\x8b", 2))
        return "a gzip-compressed file";
    if (int32_is(0, 348) && (bytes_are(344, "n+1\0", 4) || bytes_are(344, "ni1\0", 4)))
        return "a NIfTI-1 file";
    if (int32_is(0, 540) && (bytes_are(4, "n+2\0", 4) || bytes_are(4, "ni2\0", 4)))
        return "a NIfTI-2 file";
    if (bytes_are(128, "DICM\x02\x00", 6))  // the meta group is always little-endian
        return "a DICOM file";
    const unsigned char *end = (const unsigned char *)memchr(b, '\n', n);
    const std::string first((const char *)b, end ? (size_t)(end - b) : n);
    *text_only = true;
    if (first.compare(0, 7, "NRRD000") == 0) {
        *word = "sizes:";
        return "a NRRD file";
    }
    if ((first.compare(0, 10, "ObjectType") == 0 || first.compare(0, 5, "NDims") == 0) &&
        first.find('=') != std::string::npos) {
        *word = "DimSize";
        return "a MetaImage file";
    }
    return nullptr;
}

} // namespace

bool Fail(std::string *error, const char *format, ...)
{
    va_list args, again;
    va_start(args, format);
    va_copy(again, args);
    int n = vsnprintf(nullptr, 0, format, args);
    error->assign(n > 0 ? (size_t)n + 1 : 1, '\0');
    vsnprintf(&(*error)[0], error->size(), format, again);
    error->resize(n > 0 ? (size_t)n : 0);
    va_end(again);
    va_end(args);
    return false;
}

std::string volume_free_lines[2];

FILE *OpenVolumeHeader(const char *filename, int *dims, float *sizes, std::string *error, bool print,
                       std::string *free_lines)
{
    // A quiet look at a header (print false) leaves the loaded volume's lines alone.
    std::string frame_lines[2];
    std::string *kept = print ? volume_free_lines : frame_lines;
    kept[0].clear(), kept[1].clear();
    if (print)
        printf("Reading %s\n", filename);
    FILE *f = fopen(filename, "rb");
    struct stat st;
    if (f && (fstat(fileno(f), &st) != 0 || S_ISDIR(st.st_mode))) {  // a directory opens, then reads nothing
        fclose(f);
        f = nullptr;
    }
    if (!f) {
        Fail(error, "read_volume(): Could not open file '%s' for reading!", filename);
        return nullptr;
    }

    bool text_only;
    const char *own_word;
    const char *foreign = ForeignFormat(f, &text_only, &own_word);
    auto refuse = [&] {
        fclose(f);
        Fail(error, "read_volume(): '%s' is %s, not a volume file; convert it with isoconvert", filename, foreign);
        return nullptr;
    };
    if (foreign && !text_only)
        return refuse();
    for (int n = 0; n < 4; n++)
        SkipLine(f, n >= 2 ? &kept[n - 2] : nullptr);
    auto binary = [&] {
        fclose(f);
        Fail(error, "read_volume(): '%s' is not a volume file: its header holds a NUL byte", filename);
        return nullptr;
    };
    keyword word;
    int numbers = ReadIntEntry(f, &word, &dims[0], &dims[1], &dims[2]);
    if (word.nul)
        return binary();
    // A NRRD's "sizes:" or a MetaImage's "DimSize =" as the dimension entry is that format's
    // own header, however its numbers read; a volume file's free first line alone is not.
    const bool own_entry = foreign && strncmp(word.start, own_word, strlen(own_word)) == 0;
    if (foreign && (own_entry || numbers < 3 || dims[0] < 1 || dims[1] < 1 || dims[2] < 1))
        return refuse();
    if (print)
        printf("%d x %d x %d voxels\n", dims[0], dims[1], dims[2]);
    keyword spacing_word;
    ReadFloatEntry(f, &spacing_word, &sizes[0], &sizes[1], &sizes[2]);
    if (spacing_word.nul)
        return binary();
    if (print)
        printf("voxel sizes: %.3f, %.3f, %.3f\n", sizes[0], sizes[1], sizes[2]);
    for (int n = 0; n < 4; n++)
        SkipLine(f, free_lines ? &free_lines[n] : nullptr);
    return f;
}
