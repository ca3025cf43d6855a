// The stream's meeting points when it runs as one process, and the gathers of every rank's
// answers.
#include "export/stream_ranks.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "base/system.h"

namespace {

void GatherAlone(const void *mine, size_t bytes, void *all) { memcpy(all, mine, bytes); }

void BroadcastAlone(void *, size_t) {}

// The handle is a heap-allocated int holding the descriptor, which CloseShared must free. Without
// O_CREAT or O_TRUNC the file must already exist, and its contents stay.
void *OpenShared(const char *path)
{
    int fd = open(path, O_WRONLY);
    return fd < 0 ? nullptr : new int(fd);
}

// errno stays the failed call's, for the caller's message.
bool WriteShared(void *file, uint64_t offset, const void *data, size_t bytes)
{
    int failure;
    return WriteAt(*(int *)file, data, bytes, offset, &failure) == bytes;
}

// The handle is freed even when close fails, so it must not be used or closed again.
bool CloseShared(void *file)
{
    bool ok = close(*(int *)file) == 0;
    delete (int *)file;
    return ok;
}

} // namespace

stream_ranks CompleteRanks(const stream_ranks &r)
{
    stream_ranks c = r;
    if (!c.all_gather)
        c.all_gather = GatherAlone;
    if (!c.broadcast)
        c.broadcast = BroadcastAlone;
    // The three go together, because the handle made by one open means nothing to another's write
    // or close.
    if (!c.open_shared)
        c.open_shared = OpenShared, c.write_shared = WriteShared, c.close_shared = CloseShared;
    return c;
}

bool CheckAllRanks(const stream_ranks &r, bool ok)
{
    // Chars rather than bools: the gather needs one addressable byte a rank.
    std::vector<char> all(r.count);
    char mine = ok;
    r.all_gather(&mine, 1, all.data());
    return std::all_of(all.begin(), all.end(), [](char c) { return c != 0; });
}

bool AgreeAllRanks(const stream_ranks &r, bool ok, std::string *error, int *failed_rank)
{
    // Each rank's message length, or -1 when it did not fail.
    const long long mine = ok ? -1 : (long long)error->size();
    std::vector<long long> lengths(r.count);
    r.all_gather(&mine, sizeof mine, lengths.data());
    const auto first = std::find_if(lengths.begin(), lengths.end(), [](long long n) { return n >= 0; });
    if (first == lengths.end())
        return true;
    // Ranks that succeeded must join this gather too, with no characters, since it is collective.
    const std::vector<char> text = GatherAll(r, ok ? std::vector<char>() : std::vector<char>(error->begin(), error->end()));
    const int k = (int)(first - lengths.begin());
    // Ranks before k have length -1 and add nothing: with lengths -1, 5, 7, k is 1, at stays 0 and
    // the first 5 of 12 characters are taken.
    long long at = 0;
    for (int j = 0; j < k; j++)
        at += std::max(0LL, lengths[j]);
    error->assign(text.begin() + at, text.begin() + at + *first);
    *failed_rank = k;
    return false;
}
