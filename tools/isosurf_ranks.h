// isosurf's processes under mpirun: MPI's collectives and file I/O for the streamed surface.
// Built with MPI where Debian's OpenMPI is installed; without it, or when not started by
// mpirun, the tool runs as one process.
#pragma once

#include "export/surface_stream.h"

// Starts MPI when this process was started by mpirun and fills *ranks with MPI's own
// all-gather, broadcast and MPI-IO; otherwise leaves *ranks as one process.
void BeginRanks(stream_ranks *ranks);
// Ends MPI, if it was started. Every rank gets here: a failure is agreed among the ranks
// before any of them gives up.
void EndRanks();
