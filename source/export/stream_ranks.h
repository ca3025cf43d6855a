// How the stream's processes meet: the meeting points a run is given (MPI's under mpirun,
// none alone), their one-process forms, and the gathers built on them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// How the run's processes meet. Alone: rank 0 of 1 and no functions. With MPI, the tool
// fills in MPI's own collectives and file I/O.
struct stream_ranks {
    int rank = 0, count = 1;
    // Every rank's `bytes` bytes at `mine`, rank by rank, into `all` (count * bytes).
    void (*all_gather)(const void *mine, size_t bytes, void *all) = nullptr;
    // Rank 0's `bytes` bytes at `data` to every rank.
    void (*broadcast)(void *data, size_t bytes) = nullptr;
    // Shared files, opened by every rank together; writes at offsets from any rank.
    void *(*open_shared)(const char *path) = nullptr;
    bool (*write_shared)(void *file, uint64_t offset, const void *data, size_t bytes) = nullptr;
    bool (*close_shared)(void *file) = nullptr;
};

// r with every meeting point it lacks filled in by its one-process form: a gather that
// copies, a broadcast that does nothing, files written with pwrite.
stream_ranks CompleteRanks(const stream_ranks &r);

// True on every rank when `ok` is true on every rank.
bool CheckAllRanks(const stream_ranks &r, bool ok);

// As CheckAllRanks, and when some rank failed, every rank takes the message of the first
// that did into *error and that rank into *failed_rank, so that all stop alike.
bool AgreeAllRanks(const stream_ranks &r, bool ok, std::string *error, int *failed_rank);

// True on every rank when every rank gave the same lines; else false on every rank, with
// the first rank whose lines differ from rank 0's and the first line that does in *error:
// "rank K has `LINE`, rank 0 `LINE`" (`none` for a line one of them lacks).
bool CheckSameLines(const stream_ranks &r, const std::vector<std::string> &mine, std::string *error);

// Every rank's items, rank by rank, on every rank: the counts first, then the items padded
// to the longest rank's.
template <class T>
std::vector<T> GatherAll(const stream_ranks &r, const std::vector<T> &mine)
{
    long long n = (long long)mine.size();
    std::vector<long long> counts(r.count);
    r.all_gather(&n, sizeof n, counts.data());
    const long long most = *std::max_element(counts.begin(), counts.end());
    std::vector<T> padded(mine), everything((size_t)(most * r.count));
    padded.resize((size_t)most);
    if (most > 0)
        r.all_gather(padded.data(), sizeof(T) * most, everything.data());
    std::vector<T> all;
    for (int k = 0; k < r.count; k++)
        all.insert(all.end(), everything.begin() + k * most, everything.begin() + k * most + counts[k]);
    return all;
}
