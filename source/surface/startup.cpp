// Start-up shared by the viewer and isosurf: the volume and the isovalue it is shown at.
#include "surface/startup.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "surface/arrays.h"
#include "volume/volume.h"

// Returns only once the volume is loaded: a failed read is reported and ends the process, so
// callers need no check.
void ReadVolumeGivingReason(const char *tool, const char *filename)
{
    std::string error;
    if (TryReadVolume(filename, &error))
        return;
    ReportVolumeFailure(tool, filename, error);
    exit(255);
}

void ReportVolumeFailure(const char *tool, const char *filename, const std::string &error)
{
    fprintf(stderr, "%s\n", error.c_str());
    const std::string reason = FindVolumeFailureReason(filename);
    // An empty reason means the file opens, so the reader's message stands alone.
    if (!reason.empty())
        fprintf(stderr, "%s: %s\n", tool, reason.c_str());
}

int VolumeFailureErrno(const char *filename)
{
    // The reader's message does not say why; ask the system again.
    struct stat st;
    // A directory is singled out because fopen can succeed on one in read mode, which would leave
    // the reason at 0.
    int reason = stat(filename, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
    // Opening catches what stat cannot, such as a file without read permission: stat succeeds,
    // fopen fails and errno is EACCES.
    if (FILE *f = reason ? nullptr : fopen(filename, "rb"))
        fclose(f);
    else if (!reason)
        reason = errno;
    return reason;
}

std::string FindVolumeFailureReason(const char *filename)
{
    const int reason = VolumeFailureErrno(filename);
    return reason ? "'" + std::string(filename) + "': " + strerror(reason) : std::string();
}

void ReadVolumeAtIsovalue(const char *filename, unsigned char iso, const char *tool)
{
    if (tool)
        ReadVolumeGivingReason(tool, filename);
    else
        read_volume(filename);
    // Set after the read, so a failed load never gets as far as printing an isovalue.
    isovalue = iso;
    printf("Iso-value = %d\n", isovalue);
}
