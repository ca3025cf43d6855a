// The output file that appears whole or not at all, under a temporary name until it is done,
// and the signal handlers that remove the temporary names of a process told to stop.
#include "base/output_file.h"

#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/system.h"

const char output_partial_pattern[] = ".partial-";

namespace {

// The temporary files open now, for the signal handler. A slot is free (0), being filled (2)
// or holds a name to remove (1); the handler reads only full slots, and a name is never freed,
// so it stays readable while the handler runs on another thread. A slot is taken before its
// file is made and filled right after, with the signals blocked on that thread, so a signal
// that falls between comes to another thread, whose handler waits for the slot. More files
// at once than slots are written all the same, just not removed by a signal.
const int slot_count = 32;
std::atomic<int> slot_state[slot_count];
char slot_name[slot_count][PATH_MAX];

// SIGPIPE too: progress or measures written to a pipe whose reader has gone (`| head`).
const int caught_signals[] = {SIGTERM, SIGINT, SIGHUP, SIGPIPE};

extern "C" void RemoveTemporariesAndStop(int sig)
{
    const int saved = errno;
    for (int k = 0; k < slot_count; k++) {
        while (slot_state[k].load() == 2) {
            // Being filled on a thread that blocks this signal: done within a few calls.
        }
        if (slot_state[k].load() == 1)
            unlink(slot_name[k]);
    }
    errno = saved;
    // The handler was installed with SA_RESETHAND, so the signal, pending until this returns,
    // ends the process with the default action and the caller sees it die by this signal.
    raise(sig);
}

} // namespace

void InstallOutputSignalHandlers()
{
    static std::once_flag once;
    std::call_once(once, [] {
        for (int sig : caught_signals) {
            struct sigaction old;
            if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL)
                continue;  // ignored (nohup) or someone else's: left alone
            struct sigaction act;
            memset(&act, 0, sizeof act);
            act.sa_handler = RemoveTemporariesAndStop;
            sigemptyset(&act.sa_mask);
            for (int other : caught_signals)
                sigaddset(&act.sa_mask, other);
            act.sa_flags = SA_RESETHAND;
            sigaction(sig, &act, nullptr);
        }
        // A write past the file size limit (ulimit -f) would end the process by SIGXFSZ and leave
        // its temporary file; ignored, the write fails with EFBIG instead, and the writer removes
        // the file and says "File too large" as it says any failed write.
        struct sigaction old;
        if (sigaction(SIGXFSZ, nullptr, &old) == 0 && old.sa_handler == SIG_DFL)
            signal(SIGXFSZ, SIG_IGN);
    });
}

namespace {

// A free slot, marked as being filled, or -1.
int ClaimSlot(const std::string &temp)
{
    if (temp.size() >= PATH_MAX)
        return -1;
    for (int k = 0; k < slot_count; k++) {
        int expected = 0;
        if (slot_state[k].compare_exchange_strong(expected, 2))
            return k;
    }
    return -1;
}

// The claimed slot given the file's name, or freed when there is no file.
void FillSlot(int slot, const std::string &temp, bool made)
{
    if (slot < 0)
        return;
    if (made)
        memcpy(slot_name[slot], temp.c_str(), temp.size() + 1);
    slot_state[slot].store(made ? 1 : 0);
}

void ReleaseSlot(output_file &out)
{
    if (out.slot >= 0)
        slot_state[out.slot].store(0);
    out.slot = -1;
}

std::string FolderOf(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Follows path's symlinks, when its last part is one, to the name they lead to (which need
// not exist yet). false with errno ELOOP past 40 links.
bool FollowLinks(std::string *path)
{
    for (int links = 0; links < 40; links++) {
        struct stat st;
        if (lstat(path->c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return true;
        std::string to(st.st_size > 0 ? (size_t)st.st_size + 1 : PATH_MAX, '\0');
        ssize_t n = readlink(path->c_str(), &to[0], to.size());
        if (n < 0)
            return false;
        to.resize((size_t)n);
        *path = to[0] == '/' ? to : FolderOf(*path) + "/" + to;
    }
    errno = ELOOP;
    return false;
}

} // namespace

bool OpenOutput(output_file &out, const char *filename, std::string *error)
{
    out = output_file();
    out.name = filename;
    out.target = out.name;
    auto fail = [&](const std::string &why) {
        *error = "Could not open file '" + out.name + "' for writing: " + why;
        return false;
    };
    if (!FollowLinks(&out.target))
        return fail(strerror(errno));
    struct stat st;
    const bool exists = stat(out.target.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode))
        return fail(std::string("it is ") + NameFileKind(st.st_mode) + ", which is never replaced");
    const std::string folder = FolderOf(out.target);
    std::string base = out.target.substr(out.target.rfind('/') == std::string::npos ? 0 : out.target.rfind('/') + 1);
    // Room for the dot and the pattern within a name's 255 bytes: a long name is shortened.
    const size_t most = 255 - 1 - (sizeof output_partial_pattern - 1) - 6;
    if (base.size() > most)
        base.resize(most);
    out.temp = folder + "/." + base + output_partial_pattern + "XXXXXX";
    InstallOutputSignalHandlers();
    // Blocked while the name is created and recorded, so that a signal cannot fall between.
    sigset_t block, saved;
    sigemptyset(&block);
    for (int sig : caught_signals)
        sigaddset(&block, sig);
    pthread_sigmask(SIG_BLOCK, &block, &saved);
    const int slot = ClaimSlot(out.temp);
    out.fd = mkstemp(&out.temp[0]);
    const int failure = errno;
    FillSlot(slot, out.temp, out.fd >= 0);
    if (out.fd >= 0)
        out.slot = slot;
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    if (out.fd < 0)
        return fail(strerror(failure));
    if (exists) {  // the target's own permissions and, where allowed, its owner
        if (fchown(out.fd, st.st_uid, st.st_gid) != 0) {
            // Not the owner: the file becomes ours, as any rewrite by us would.
        }
        // The setuid, setgid and sticky bits at the close: a write by an unprivileged
        // process clears the first two, and the file is written after this.
        out.mode = st.st_mode & 07777;
        fchmod(out.fd, out.mode & 0777);
    } else {
        mode_t mask = umask(0);  // mkstemp makes the file private; give it the mode open would
        umask(mask);
        fchmod(out.fd, 0666 & ~mask);
    }
    return true;
}

bool WriteOutput(output_file &out, const void *data, size_t bytes)
{
    if (out.error == 0)
        out.bytes += WriteAll(out.fd, data, bytes, &out.error);
    return out.error == 0;
}

bool CloseOutput(output_file &out, std::string *error)
{
    if (out.fd >= 0) {
        if (out.mode & 07000)
            fchmod(out.fd, out.mode);
        if (close(out.fd) != 0 && out.error == 0)
            out.error = errno;
        out.fd = -1;
    }
    if (out.error == 0 && rename(out.temp.c_str(), out.target.c_str()) != 0)
        out.error = errno;
    if (out.error != 0)
        unlink(out.temp.c_str());
    ReleaseSlot(out);
    if (out.error == 0)
        return true;
    *error = "Could not write file '" + out.name + "': " + strerror(out.error);
    return false;
}

void AbandonOutput(output_file &out)
{
    if (out.fd >= 0)
        close(out.fd);
    out.fd = -1;
    unlink(out.temp.c_str());
    ReleaseSlot(out);
}
