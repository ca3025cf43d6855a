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
    if (!c.open_shared)
        c.open_shared = OpenShared, c.write_shared = WriteShared, c.close_shared = CloseShared;
    return c;
}

bool CheckAllRanks(const stream_ranks &r, bool ok)
{
    std::vector<char> all(r.count);
    char mine = ok;
    r.all_gather(&mine, 1, all.data());
    return std::all_of(all.begin(), all.end(), [](char c) { return c != 0; });
}
