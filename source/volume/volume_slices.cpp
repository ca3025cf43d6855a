// Slab reads: a volume file of any size the header allows, read a few z-slices at a time at
// 64-bit offsets.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "volume/volume.h"
#include "volume/volume_internal.h"

static long long NanosecondsOf(const timespec &t) { return (long long)t.tv_sec * 1000000000LL + t.tv_nsec; }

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
        return Fail(error, "read_volume(): '%s' is not a regular file: its slices cannot be read at offsets",
                    filename);
    }
    v->file_bytes = st.st_size;
    v->device = (long long)st.st_dev, v->inode = (long long)st.st_ino;
    v->modified_ns = NanosecondsOf(st.st_mtim), v->changed_ns = NanosecondsOf(st.st_ctim);
    if (v->nx < 0 || v->ny < 0 || v->nz < 0) {
        CloseVolumeFile(v);
        return Fail(error, "read_volume(): '%s' has a negative dimension", filename);
    }
    return true;
}

void CloseVolumeFile(volume_file *v)
{
    if (v->file)
        fclose(v->file);
    v->file = nullptr;
}

bool CheckVolumeUnchanged(const volume_file &v, const char *filename, std::string *error)
{
    struct stat now, named;
    // Replaced by another file under its name (as editors and copies by rename do), or
    // removed: asked first, as the removal changes the file's change time as well.
    if (stat(filename, &named) != 0 || (long long)named.st_dev != v.device || (long long)named.st_ino != v.inode)
        return Fail(error, "'%s' was replaced or removed while it was read: its surface would mix two versions of it",
                    filename);
    if (fstat(fileno(v.file), &now) != 0)
        return Fail(error, "'%s' could not be checked after it was read: %s", filename, strerror(errno));
    if ((long long)now.st_size != v.file_bytes || NanosecondsOf(now.st_mtim) != v.modified_ns ||
        NanosecondsOf(now.st_ctim) != v.changed_ns)
        return Fail(error, "'%s' changed while it was read: its surface would mix two versions of it", filename);
    return true;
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
        return Fail(error, "could not read slices %lld to %lld: %s", z0, z0 + count - 1, strerror(error_number));
    if (got < present)
        return Fail(error, "the file changed while it was read: it ends before slice %lld, where it did not when opened",
                    z0 + (long long)got / ((long long)v.nx * v.ny));
    memset(buffer + got, 0, bytes - got);  // past the end of the file
    return true;
}

void PrefetchVolumeSlices(const volume_file &v, long long z0, long long count)
{
    const long long present = (long long)v.nx * v.ny * count - MissingVoxels(v, z0, count);
    if (present > 0)
        posix_fadvise(fileno(v.file), (off_t)(v.data_offset + z0 * (long long)v.nx * v.ny), (off_t)present,
                      POSIX_FADV_WILLNEED);
}
