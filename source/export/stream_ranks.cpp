// The stream's meeting points when it runs as one process, and the gathers of every rank's
// answers.
#include "export/stream_ranks.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "base/system.h"

namespace {

// Correct only for a count of 1, where the gathered result is this rank's own bytes.
void GatherAlone(const void *mine, size_t bytes, void *all) { memcpy(all, mine, bytes); }

void BroadcastAlone(void *, size_t) {}

// Opens without O_CREAT or O_TRUNC, so the file must already exist and keeps its contents. The
// descriptor travels as a heap int behind the opaque pointer, which CloseShared frees.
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

// The handle is freed even when close fails, so it must not be used again either way.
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
    // Replaced as a set: the handle OpenShared makes is an int pointer that only its two partners
    // can read.
    if (!c.open_shared)
        c.open_shared = OpenShared, c.write_shared = WriteShared, c.close_shared = CloseShared;
    return c;
}

bool CheckAllRanks(const stream_ranks &r, bool ok)
{
    // Chars rather than bools, because vector<bool> has no data() to gather into.
    std::vector<char> all(r.count);
    char mine = ok;
    r.all_gather(&mine, 1, all.data());
    return std::all_of(all.begin(), all.end(), [](char c) { return c != 0; });
}

// A failure with an empty message has length 0, which still differs from the -1 of success.
bool AgreeAllRanks(const stream_ranks &r, bool ok, std::string *error, int *failed_rank)
{
    // Each rank's message length, or -1 when it did not fail.
    const long long mine = ok ? -1 : (long long)error->size();
    std::vector<long long> lengths(r.count);
    r.all_gather(&mine, sizeof mine, lengths.data());
    const auto first = std::find_if(lengths.begin(), lengths.end(), [](long long n) { return n >= 0; });
    if (first == lengths.end())
        return true;
    // A collective call: ranks that succeeded must join in too, with no characters, or the others
    // would wait for them.
    const std::vector<char> text = GatherAll(r, ok ? std::vector<char>() : std::vector<char>(error->begin(), error->end()));
    const int k = (int)(first - lengths.begin());
    long long at = 0;
    // A rank at -1 put nothing into the text, so it counts as 0 characters.
    for (int j = 0; j < k; j++)
        at += std::max(0LL, lengths[j]);
    error->assign(text.begin() + at, text.begin() + at + *first);
    *failed_rank = k;
    return false;
}

bool CheckSameLines(const stream_ranks &r, const std::vector<std::string> &mine, std::string *error)
{
    // The lines, each ending in a NUL, rank by rank; each rank's count of characters first.
    std::vector<char> text;
    for (const std::string &line : mine)
        text.insert(text.end(), line.c_str(), line.c_str() + line.size() + 1);
    const long long n = (long long)text.size();
    std::vector<long long> lengths(r.count);
    r.all_gather(&n, sizeof n, lengths.data());
    const std::vector<char> all = GatherAll(r, text);
    std::vector<std::vector<std::string>> each(r.count);
    size_t at = 0;
    for (int k = 0; k < r.count; k++) {
        const size_t end = at + (size_t)lengths[k];
        // The string constructor stops at each NUL, and the step of size + 1 passes over it.
        for (; at < end; at += each[k].back().size() + 1)
            each[k].push_back(std::string(&all[at]));
    }
    for (int k = 1; k < r.count; k++) {
        if (each[k] == each[0])
            continue;
        size_t line = 0;
        // With rank 0 holding a, b and rank 2 only a, this stops at 1: rank 2 has none, rank 0
        // `b`.
        while (line < each[k].size() && line < each[0].size() && each[k][line] == each[0][line])
            line++;
        auto said = [&](int rank) { return line < each[rank].size() ? "`" + each[rank][line] + "`" : std::string("none"); };
        *error = "rank " + std::to_string(k) + " has " + said(k) + ", rank 0 " + said(0);
        return false;
    }
    return true;
}
