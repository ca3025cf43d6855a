// Voxel grid: file reader, voxel indexing, cell extraction.
#include "volume/volume.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <unistd.h>

#include "base/parallel.h"

unsigned char *volume = nullptr;
int nx = 0, ny = 0, nz = 0;
float sizex = 0.0f, sizey = 0.0f, sizez = 0.0f;

namespace {

// The header is read through stdio, a character at a time, so that a token or a line may be
// of any length without a buffer to overflow; the voxel block after it is one bulk read.
bool IsSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool IsDigit(int c) { return c >= '0' && c <= '9'; }

// One read of a discarded line: at most 254 characters, ending after a newline, so a longer
// line takes more than one read.
void SkipLine(FILE *f)
{
    for (int n = 0; n < 254; n++) {
        int c = getc(f);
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

// The entry's keyword: any run of non-whitespace characters; its text is not kept.
bool SkipWord(FILE *f)
{
    SkipSpace(f);
    int c = getc(f);
    if (c == EOF)
        return false;
    while (c != EOF && !IsSpace(c))
        c = getc(f);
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
int ReadIntEntry(FILE *f, int *a, int *b, int *c)
{
    if (!SkipWord(f) || !ReadInt(f, a))
        return 0;
    if (!ReadInt(f, b))
        return 1;
    if (!ReadInt(f, c))
        return 2;
    SkipSpace(f);
    return 3;
}

void ReadFloatEntry(FILE *f, float *a, float *b, float *c)
{
    if (SkipWord(f) && ReadFloat(f, a) && ReadFloat(f, b) && ReadFloat(f, c))
        SkipSpace(f);
}

// Room for the voxels, freed with free like the rest of the grid's memory. Small grids get
// calloc's zeros and one plain read. A larger one is read in pieces side by side, each
// thread first touching its part of the buffer: a fresh page costs more to fault in than
// to copy from the page cache, and faults scale over threads where one thread's do not.
// Its bytes are not zeroed here; the reader zeroes what a short read leaves.
const size_t piece_bytes = (size_t)1 << 20;  // smallest piece one thread reads
const size_t max_pieces = 8;                 // more threads faulted no faster here
const size_t page_bytes = 4096;

// 4 KB pages, not 2 MB ones: the pages a 2 MB fault takes are the free blocks the host of a
// virtual machine reclaims first, and faulting them back in cost 3 to 10 times as much as
// 4 KB faults spread over threads (64 MB: 30-120 ms against 10-13 ms, measured here).
unsigned char *AllocateVoxels(size_t count)
{
    if (count < 2 * piece_bytes)  // one byte for an empty grid keeps volume non-null
        return (unsigned char *)calloc(count > 0 ? count : 1, 1);
    const size_t bytes = (count + page_bytes - 1) / page_bytes * page_bytes;
    unsigned char *p = (unsigned char *)aligned_alloc(page_bytes, bytes);
    if (p)
        madvise(p, bytes, MADV_NOHUGEPAGE);
    return p;
}

// Reads count bytes at offset of fd into buffer with pread; returns how many were read
// before the first that could not be, with *error_number the errno of a failed read, or 0
// at the end of the file.
size_t ReadAt(int fd, unsigned char *buffer, size_t count, off_t offset, int *error_number)
{
    size_t done = 0;
    *error_number = 0;
    while (done < count) {
        ssize_t n = pread(fd, buffer + done, count - done, offset + (off_t)done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            *error_number = errno;
        if (n <= 0)
            break;
        done += (size_t)n;
    }
    return done;
}

// Reads count bytes at offset `start` of fd into buffer as pieces side by side, each thread
// first touching its part of the buffer (only the `held` bytes the file holds: the rest is
// left to the caller's zeroing, which need not fault it in). Returns the bytes read before
// the first missing one; *error_number is the errno of a failed read, 0 when the data ended.
size_t ReadInPieces(int fd, unsigned char *buffer, size_t count, off_t start, size_t held, int *error_number)
{
    const size_t threads = std::max<size_t>(
        1, std::min<size_t>({max_pieces, std::thread::hardware_concurrency(), count / piece_bytes}));
    std::vector<size_t> got(threads, 0);
    std::vector<int> errors(threads, 0);
    ParallelFor((long long)threads, [&](long long t) {
        size_t begin = count * t / threads, end = count * (t + 1) / threads;
        uintptr_t first = ((uintptr_t)(buffer + begin) + page_bytes - 1) / page_bytes * page_bytes;
        for (uintptr_t a = first; a < (uintptr_t)(buffer + std::min(end, held)); a += page_bytes)
            *(volatile unsigned char *)a = 0;
        got[t] = ReadAt(fd, buffer + begin, end - begin, start + (off_t)begin, &errors[t]);
    }, (int)threads);
    size_t total = 0;
    *error_number = 0;
    for (size_t t = 0; t < threads; t++) {
        total += got[t];
        if (got[t] < count * (t + 1) / threads - count * t / threads) {
            *error_number = errors[t];
            break;  // a short piece ends the data, whatever later pieces read
        }
    }
    return total;
}

// The voxel block, read in bulk into buffer: returns the bytes read before the first
// missing one. A block of a regular file large enough for pieces is read as pieces side by
// side; anything else goes through stdio.
size_t ReadVoxels(FILE *f, unsigned char *buffer, size_t count)
{
    struct stat st;
    off_t start = count >= 2 * piece_bytes ? ftello(f) : -1;
    if (start < 0 || fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode))  // small, or a pipe
        return fread(buffer, 1, count, f);
    const size_t held = st.st_size > start ? (size_t)(st.st_size - start) : 0;
    int error_number;
    return ReadInPieces(fileno(f), buffer, count, start, held, &error_number);  // an error reads as short data
}

// Zeroes the n bytes at p that a short read left. The whole pages among them of a large
// gap go back to the kernel instead, which hands them out as zeros when they are touched:
// a short file whose header promises gigabytes then costs no memory for the bytes it lacks.
void ZeroUnread(unsigned char *p, size_t n)
{
    const size_t large_unread = (size_t)16 << 20;
    const uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
    const uintptr_t first = ((uintptr_t)p + page - 1) / page * page, last = ((uintptr_t)p + n) / page * page;
    if (n < large_unread || madvise((void *)first, last - first, MADV_DONTNEED) != 0) {
        memset(p, 0, n);
        return;
    }
    memset(p, 0, first - (uintptr_t)p);
    memset((void *)last, 0, (uintptr_t)p + n - last);
}

// Formats the message into *error, whatever its length (file names can be long).
__attribute__((format(printf, 2, 3))) bool fail(std::string *error, const char *format, ...)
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

// The formats users have that are not volume files, told by their signatures in the first
// bytes. A volume file's first lines are free text, so only bytes that no text holds refuse
// a file outright: gzip's magic; NIfTI's header size with its magic; DICOM's preamble with
// the binary start of a group-0002 element. A text format's first line (NRRD's "NRRD000",
// MetaImage's "ObjectType =" or "NDims =") is only evidence: *text_only is set, and the
// file is refused when the volume-file rules then find no usable grid in it.
// Returns the format as "a ... file", or null. Reads with pread, so the stream is untouched;
// a pipe, which cannot be read twice, is not looked at.
const char *ForeignFormat(FILE *f, bool *text_only)
{
    unsigned char b[1024];
    ssize_t got = pread(fileno(f), b, sizeof b, 0);
    const size_t n = got > 0 ? (size_t)got : 0;
    *text_only = false;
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
    if (first.compare(0, 7, "NRRD000") == 0)
        return "a NRRD file";
    if ((first.compare(0, 10, "ObjectType") == 0 || first.compare(0, 5, "NDims") == 0) &&
        first.find('=') != std::string::npos)
        return "a MetaImage file";
    return nullptr;
}

// Prints "Reading FILE", opens it and reads its header by the rules above into dims and
// sizes, printing them; an entry that does not parse leaves the values it did not reach.
// Returns the file positioned at its first voxel, or null with the message in *error: a
// file that cannot be opened, or one in another format (told by its first bytes, or by a
// text signature with no usable grid after it).
FILE *OpenVolumeHeader(const char *filename, int *dims, float *sizes, std::string *error)
{
    printf("Reading %s\n", filename);
    FILE *f = fopen(filename, "rb");
    struct stat st;
    if (f && (fstat(fileno(f), &st) != 0 || S_ISDIR(st.st_mode))) {  // a directory opens, then reads nothing
        fclose(f);
        f = nullptr;
    }
    if (!f) {
        fail(error, "read_volume(): Could not open file '%s' for reading!", filename);
        return nullptr;
    }

    bool text_only;
    const char *foreign = ForeignFormat(f, &text_only);
    auto refuse = [&] {
        fclose(f);
        fail(error, "read_volume(): '%s' is %s, not a volume file; convert it with isoconvert", filename, foreign);
        return nullptr;
    };
    if (foreign && !text_only)
        return refuse();
    for (int n = 0; n < 4; n++)
        SkipLine(f);
    int numbers = ReadIntEntry(f, &dims[0], &dims[1], &dims[2]);
    if (foreign && (numbers < 3 || dims[0] < 1 || dims[1] < 1 || dims[2] < 1))
        return refuse();
    printf("%d x %d x %d voxels\n", dims[0], dims[1], dims[2]);
    ReadFloatEntry(f, &sizes[0], &sizes[1], &sizes[2]);
    printf("voxel sizes: %.3f, %.3f, %.3f\n", sizes[0], sizes[1], sizes[2]);
    for (int n = 0; n < 4; n++)
        SkipLine(f);
    return f;
}

} // namespace

unsigned char IsovalueFromArgument(const char *text)
{
    const char *s = text;
    while (IsSpace((unsigned char)*s))
        s++;
    bool negative = *s == '-';
    if (*s == '-' || *s == '+')
        s++;
    saturating_int v;
    for (; IsDigit(*s); s++)
        v.AddDigit(*s - '0');
    return (unsigned char)(v.value(negative) & 0xff);
}

bool TryReadVolume(const char *filename, std::string *error)
{
    // The previous voxels go first, so that every failure below leaves volume null.
    free(volume);
    volume = nullptr;
    int dims[3] = {nx, ny, nz};
    float sizes[3] = {sizex, sizey, sizez};
    FILE *f = OpenVolumeHeader(filename, dims, sizes, error);
    nx = dims[0], ny = dims[1], nz = dims[2];
    sizex = sizes[0], sizey = sizes[1], sizez = sizes[2];
    if (!f)
        return false;

    // Refused rather than wrapped: voxel2idx must index every voxel with an int.
    if (nx < 0 || ny < 0 || nz < 0) {
        fclose(f);
        return fail(error, "read_volume(): '%s' has a negative dimension", filename);
    }
    // nx*ny fits 64 bits; once it is known to fit an int, so does the product with nz.
    long long count = (long long)nx * ny;
    if (count <= INT_MAX)
        count *= nz;
    if (count > INT_MAX) {
        fclose(f);
        return fail(error, "read_volume(): '%s' has %d x %d x %d voxels, more than the 2147483647 that can be indexed",
                    filename, nx, ny, nz);
    }
    volume = AllocateVoxels((size_t)count);
    if (!volume) {
        fclose(f);
        return fail(error, "read_volume(): '%s' needs %lld bytes for its voxels and they could not be allocated",
                    filename, count);
    }
    size_t got = ReadVoxels(f, volume, (size_t)count);
    if (got < (size_t)count) {
        ZeroUnread(volume + got, (size_t)count - got);  // voxels after a short read are 0
        printf("WARNING: not all data could be read!\n");
    }
    fclose(f);
    return true;
}

void read_volume(const char *filename)
{
    std::string error;
    if (!TryReadVolume(filename, &error)) {
        fprintf(stderr, "%s\n", error.c_str());
        exit(255);
    }
}

bool OpenVolumeFile(const char *filename, volume_file *v, std::string *error)
{
    *v = volume_file();
    int dims[3] = {0, 0, 0};
    float sizes[3] = {0, 0, 0};
    v->file = OpenVolumeHeader(filename, dims, sizes, error);
    if (!v->file)
        return false;
    v->nx = dims[0], v->ny = dims[1], v->nz = dims[2];
    v->sizex = sizes[0], v->sizey = sizes[1], v->sizez = sizes[2];
    struct stat st;
    v->data_offset = ftello(v->file);
    if (fstat(fileno(v->file), &st) != 0 || !S_ISREG(st.st_mode) || v->data_offset < 0) {
        CloseVolumeFile(v);
        return fail(error, "read_volume(): '%s' is not a regular file: its slices cannot be read at offsets",
                    filename);
    }
    v->file_bytes = st.st_size;
    if (v->nx < 0 || v->ny < 0 || v->nz < 0) {
        CloseVolumeFile(v);
        return fail(error, "read_volume(): '%s' has a negative dimension", filename);
    }
    return true;
}

void CloseVolumeFile(volume_file *v)
{
    if (v->file)
        fclose(v->file);
    v->file = nullptr;
}

long long MissingVoxels(const volume_file &v, long long z0, long long count)
{
    // In 128 bits: the offset of a slice far into a grid of huge slices passes 2^63.
    const __int128 slice = (__int128)v.nx * v.ny;
    const __int128 begin = v.data_offset + z0 * slice, end = begin + count * slice;
    return (long long)(end - std::min(end, std::max(begin, (__int128)v.file_bytes)));
}

bool ReadVolumeSlices(const volume_file &v, long long z0, long long count, unsigned char *buffer,
                        std::string *error)
{
    // The part past the end of the file is not read at all, so every offset read is below
    // the file's size.
    const size_t bytes = (size_t)((long long)v.nx * v.ny * count);
    const size_t present = bytes - (size_t)MissingVoxels(v, z0, count);
    const off_t start = (off_t)(v.data_offset + z0 * (long long)v.nx * v.ny);
    int error_number = 0;
    size_t got = present == 0 ? 0 : ReadInPieces(fileno(v.file), buffer, present, start, present, &error_number);
    if (error_number != 0)
        return fail(error, "could not read slices %lld to %lld: %s", z0, z0 + count - 1, strerror(error_number));
    memset(buffer + got, 0, bytes - got);  // past the end of the file, or cut short since opening
    return true;
}

void PrefetchVolumeSlices(const volume_file &v, long long z0, long long count)
{
    const long long present = (long long)v.nx * v.ny * count - MissingVoxels(v, z0, count);
    if (present > 0)
        posix_fadvise(fileno(v.file), (off_t)(v.data_offset + z0 * (long long)v.nx * v.ny), (off_t)present,
                      POSIX_FADV_WILLNEED);
}

cell get_cell(int i, int j, int k)
{
    cell c = {};
    for (int n = 0; n < 8; n++) {
        int ci = i + (n & 1), cj = j + ((n >> 1) & 1), ck = k + ((n >> 2) & 1);
        c.p[n] = v3_create((float)ci, (float)cj, (float)ck);
        c.value[n] = volume[voxel2idx(ci, cj, ck)];
    }
    return c;
}

bool OpenOutput(output_file &out, const char *filename, std::string *error)
{
    out = output_file();
    out.name = filename;
    out.temp = out.name + ".XXXXXX";
    out.fd = mkstemp(&out.temp[0]);
    if (out.fd < 0) {
        *error = "Could not open file '" + out.name + "' for writing: " + strerror(errno);
        return false;
    }
    mode_t mask = umask(0);  // mkstemp makes the file private; give it the mode open would
    umask(mask);
    fchmod(out.fd, 0666 & ~mask);
    return true;
}

bool WriteOutput(output_file &out, const void *data, size_t bytes)
{
    const char *p = (const char *)data;
    while (bytes > 0 && out.error == 0) {
        ssize_t n = write(out.fd, p, std::min<size_t>(bytes, 1 << 30));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            out.error = n < 0 ? errno : ENOSPC;
            break;
        }
        p += n, bytes -= (size_t)n, out.bytes += (uint64_t)n;
    }
    return out.error == 0;
}

bool PatchOutput(output_file &out, uint64_t offset, const void *data, size_t bytes)
{
    const char *p = (const char *)data;
    while (bytes > 0 && out.error == 0) {
        ssize_t n = pwrite(out.fd, p, bytes, (off_t)offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            out.error = n < 0 ? errno : ENOSPC;
            break;
        }
        p += n, bytes -= (size_t)n, offset += (uint64_t)n;
    }
    return out.error == 0;
}

bool CloseOutput(output_file &out, std::string *error)
{
    if (out.fd >= 0) {
        if (close(out.fd) != 0 && out.error == 0)
            out.error = errno;
        out.fd = -1;
    }
    if (out.error == 0 && rename(out.temp.c_str(), out.name.c_str()) != 0)
        out.error = errno;
    if (out.error == 0)
        return true;
    unlink(out.temp.c_str());
    *error = "Could not write file '" + out.name + "': " + strerror(out.error);
    return false;
}

void AbandonOutput(output_file &out)
{
    if (out.fd >= 0)
        close(out.fd);
    out.fd = -1;
    unlink(out.temp.c_str());
}

bool BeginVolumeFile(volume_writer *w, const char *filename, const char *note, int width, int height, int depth,
                       float spacing_x, float spacing_y, float spacing_z, std::string *error)
{
    *w = volume_writer();
    if (width < 0 || height < 0 || depth < 0)
        return fail(error, "write_volume(): '%s': the dimensions cannot be indexed", filename);
    if (!OpenOutput(w->out, filename, error)) {
        *error = "write_volume(): " + *error;
        return false;
    }
    // Four free lines, the two entries, then four lines that must not be blank: blank lines
    // after the spacing entry are skipped as whitespace rather than counted.
    std::string line = note;
    for (char &ch : line)
        if (ch == '\n' || ch == '\r')
            ch = ' ';
    // The reader skips a header line in reads of 254 characters; a longer line would use up
    // two of the four and shift the entries, so "source: " and the note stay within 253.
    if (line.size() > 245)
        line.resize(245);
    long long count = (long long)width * height * depth;  // each below 2^31: fits 63 bits
    char header[768];  // the note's 245 characters, the numbers' at most 100, the fixed text
    int n = snprintf(header, sizeof header,
                     "isoview volume\nsource: %s\nunsigned 8-bit voxels, x fastest, then y, then z\n"
                     "voxel sizes in the units of the source\ndimensions %d %d %d\nspacing %.9g %.9g %.9g\n"
                     "type uchar\nencoding raw\nbytes %lld\nend of header\n",
                     line.c_str(), width, height, depth, spacing_x, spacing_y, spacing_z, count);
    WriteOutput(w->out, header, (size_t)n);
    return true;
}

void WriteVolumeVoxels(volume_writer *w, const unsigned char *voxels, size_t count)
{
    if (count > 0)  // an empty grid may come with no buffer
        WriteOutput(w->out, voxels, count);
}

bool FinishVolumeFile(volume_writer *w, std::string *error)
{
    if (CloseOutput(w->out, error))
        return true;
    *error = "write_volume(): " + *error;
    return false;
}

bool WriteVolume(const char *filename, const char *note, const unsigned char *voxels, int width, int height,
                  int depth, float spacing_x, float spacing_y, float spacing_z, std::string *error)
{
    // Two steps, as in the reader: three ints can overflow a 64-bit product.
    long long area = (long long)width * height;
    if (width < 0 || height < 0 || depth < 0 || area > INT_MAX || area * depth > INT_MAX)
        return fail(error, "write_volume(): '%s': the dimensions cannot be indexed", filename);
    volume_writer w;
    if (!BeginVolumeFile(&w, filename, note, width, height, depth, spacing_x, spacing_y, spacing_z, error))
        return false;
    WriteVolumeVoxels(&w, voxels, (size_t)(area * depth));
    return FinishVolumeFile(&w, error);
}
