// isosurf's processes under mpirun, with MPI; the one-process stand-in when built without it.
#include "isosurf_ranks.h"

#ifdef ISOSURF_MPI

#define OMPI_SKIP_MPICXX 1  // the C interface alone: no C++ bindings to link
#include <mpi.h>

#include <algorithm>
#include <cerrno>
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

void *OpenShared(const char *path)
{
    MPI_File *f = new MPI_File;
    if (MPI_File_open(MPI_COMM_WORLD, path, MPI_MODE_WRONLY, MPI_INFO_NULL, f) != MPI_SUCCESS) {
        delete f;
        errno = EIO;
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
        if (MPI_File_write_at(*(MPI_File *)file, (MPI_Offset)(offset + done), (const char *)data + done, n, MPI_BYTE,
                              &status) != MPI_SUCCESS ||
            MPI_Get_count(&status, MPI_BYTE, &written) != MPI_SUCCESS || written != n) {
            errno = EIO;
            return false;
        }
    }
    return true;
}

bool CloseShared(void *file)
{
    bool ok = MPI_File_close((MPI_File *)file) == MPI_SUCCESS;
    delete (MPI_File *)file;
    return ok;
}

} // namespace

void BeginRanks(stream_ranks *ranks)
{
    // mpirun (OpenMPI's, or a PMIx launcher) says so in the environment; alone, MPI is not
    // started, which would cost a second and need a daemon.
    if (!getenv("OMPI_COMM_WORLD_SIZE") && !getenv("PMIX_RANK"))
        return;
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
