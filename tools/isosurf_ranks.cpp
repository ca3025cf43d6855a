// isosurf's processes under mpirun, with MPI; the one-process stand-in when built without it.
#include "isosurf_ranks.h"

#ifdef ISOSURF_MPI

#define OMPI_SKIP_MPICXX 1  // the C interface alone: no C++ bindings to link
#include <mpi.h>

#include <algorithm>
#include <cerrno>

#include "base/output_file.h"
#include <cstdlib>
#include <mutex>

namespace {

bool started = false;

// MPI counts are ints: large transfers go in pieces of at most 1 GB.
const size_t most = (size_t)1 << 30;

// The gathered counts and measures are kilobytes.
void AllGather(const void *mine, size_t bytes, void *all)
{
    MPI_Allgather(mine, (int)bytes, MPI_BYTE, all, (int)bytes, MPI_BYTE, MPI_COMM_WORLD);
}

void Broadcast(void *data, size_t bytes)
{
    for (size_t done = 0; done < bytes; done += most)
        MPI_Bcast((char *)data + done, (int)std::min(most, bytes - done), MPI_BYTE, 0, MPI_COMM_WORLD);
}

// The system's reason for a failed MPI-IO call, as errno, so that a full disk says "No space
// left on device" as it does on one process; "Input/output error" for what MPI tells no more of.
int ErrnoOf(int code)
{
    int group = MPI_ERR_OTHER;
    MPI_Error_class(code, &group);
    return group == MPI_ERR_NO_SPACE      ? ENOSPC
           : group == MPI_ERR_QUOTA       ? EDQUOT
           : group == MPI_ERR_ACCESS      ? EACCES
           : group == MPI_ERR_READ_ONLY   ? EROFS
           : group == MPI_ERR_NO_SUCH_FILE ? ENOENT
           : group == MPI_ERR_FILE_IN_USE ? EBUSY
                                          : EIO;
}

void *OpenShared(const char *path)
{
    MPI_File *f = new MPI_File;
    const int code = MPI_File_open(MPI_COMM_WORLD, path, MPI_MODE_WRONLY, MPI_INFO_NULL, f);
    if (code != MPI_SUCCESS) {
        delete f;
        errno = ErrnoOf(code);
        return nullptr;
    }
    return f;
}

// The writes come from the fill threads, one at a time: MPI is started for serialized calls.
std::mutex write_lock;

bool WriteShared(void *file, uint64_t offset, const void *data, size_t bytes)
{
    std::lock_guard<std::mutex> hold(write_lock);
    for (size_t done = 0; done < bytes; done += most) {
        const int n = (int)std::min(most, bytes - done);
        MPI_Status status;
        int written = 0;
        const int code = MPI_File_write_at(*(MPI_File *)file, (MPI_Offset)(offset + done), (const char *)data + done,
                                           n, MPI_BYTE, &status);
        if (code != MPI_SUCCESS) {
            errno = ErrnoOf(code);
            return false;
        }
        if (MPI_Get_count(&status, MPI_BYTE, &written) != MPI_SUCCESS || written != n) {
            errno = ENOSPC;  // a short write: the room ran out
            return false;
        }
    }
    return true;
}

bool CloseShared(void *file)
{
    const int code = MPI_File_close((MPI_File *)file);
    delete (MPI_File *)file;
    if (code != MPI_SUCCESS)
        errno = ErrnoOf(code);
    return code == MPI_SUCCESS;
}

} // namespace

void BeginRanks(stream_ranks *ranks)
{
    // mpirun (OpenMPI's, or a PMIx launcher) says so in the environment; alone, MPI is not
    // started, which would cost a second and need a daemon.
    if (!getenv("OMPI_COMM_WORLD_SIZE") && !getenv("PMIX_RANK"))
        return;
    InstallOutputSignalHandlers();  // every rank writes its share of the file rank 0 opened
    int provided;
    MPI_Init_thread(nullptr, nullptr, MPI_THREAD_SERIALIZED, &provided);
    started = true;
    MPI_Comm_rank(MPI_COMM_WORLD, &ranks->rank);
    MPI_Comm_size(MPI_COMM_WORLD, &ranks->count);
    ranks->all_gather = AllGather;
    ranks->broadcast = Broadcast;
    ranks->open_shared = OpenShared;
    ranks->write_shared = WriteShared;
    ranks->close_shared = CloseShared;
}

void EndRanks()
{
    if (started)
        MPI_Finalize();
}

#else

#include <cstdio>
#include <cstdlib>
#include <cstring>

void BeginRanks(stream_ranks *)
{
    // Started by mpirun without MPI in it, every process would walk and write the whole volume.
    const char *size = getenv("OMPI_COMM_WORLD_SIZE");
    if (size && strcmp(size, "1") != 0)
        fprintf(stderr, "WARNING: this isosurf is built without MPI, so each of the %s processes mpirun started "
                        "does the whole work; isosurf-mpi shares it among them\n", size);
}
void EndRanks() {}

#endif
