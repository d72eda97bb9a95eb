// The atomic file writer on POSIX systems: the output file replaced in one
// rename, with the signals that end the process taking the temporary file
// with them.
#include "platform/atomic_file_writer.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <vector>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/errors.h"

namespace {

std::string FolderOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// ------------------------------------------------------------------ links --

// The kernel gives up on a path after this many links (ELOOP).
constexpr int kMaxLinks = 40;

// The rule the kernel applies to links when it protects them: in a sticky
// folder that anyone may write to (such as /tmp) only a link of the caller's
// own or of the folder's owner is followed. Anyone could have planted any
// other there, to turn a write meant for that folder onto a file of the
// caller's.
bool MayFollow(const std::string& link, const struct stat& linkInfo) {
    struct stat folder;
    if (stat(FolderOf(link).c_str(), &folder) != 0) return false;
    const bool shared = (folder.st_mode & S_ISVTX) && (folder.st_mode & S_IWOTH);
    return !shared || linkInfo.st_uid == geteuid() || linkInfo.st_uid == folder.st_uid;
}

// Where a link's text leads: a relative one starts in the link's folder.
std::string LinkDestination(const std::string& link, const std::string& text) {
    if (text.starts_with('/')) return text;
    const std::string folder = FolderOf(link);
    return (folder == "/" ? "" : folder) + "/" + text;
}

// The file that a write to `path` reaches: the name itself, or the end of
// its chain of links (a link to nothing names the file to create). Each link
// is checked against the folder it is in; "" when one may not be followed or
// the chain does not end. `exists` tells whether there is a file at the end,
// and `info` is then what lstat says of it.
std::string FollowLinks(const std::string& path, bool& exists, struct stat& info) {
    std::string name = path;
    for (int links = 0;; ++links) {
        exists = lstat(name.c_str(), &info) == 0;
        if (!exists || !S_ISLNK(info.st_mode)) return name;
        if (links == kMaxLinks || !MayFollow(name, info)) return "";
        char text[PATH_MAX];
        const ssize_t size = readlink(name.c_str(), text, sizeof text);
        if (size <= 0 || static_cast<size_t>(size) == sizeof text) return "";
        name = LinkDestination(name, std::string(text, static_cast<size_t>(size)));
    }
}

// ------------------------------------------------------ cleaning up on exit --

// The temporary files being written, so that a signal can remove them before
// the process ends. Several threads may write packets at once and the handler
// may interrupt the main thread anywhere, so the record takes no lock: each
// file has a slot whose state the thread that records it and the handler move
// on with compare-and-swap. Free -> Filling is the recording thread's (which
// then makes the file with the name in the slot), Filling -> Held or Free
// too; Held -> Free is the forgetting thread's, Held -> Taken the handler's,
// and a Taken slot is never used again. A slot's name buffer is made on its
// first use and kept, so the handler never meets one being freed.
enum PendingState : int { kFree, kFilling, kHeld, kTaken };

struct PendingSlot {
    std::atomic<int> state{kFree};
    char* name = nullptr;  // kNameBytes, the name of the file while Held
};

// More than enough: a batch has at most 544 packets in flight (cli/batch.h).
constexpr size_t kPendingSlots = 1024;
constexpr size_t kNameBytes = PATH_MAX;
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs lock-free slots");

PendingSlot g_pending[kPendingSlots];
// Set by the handler before it looks at the slots: nothing is recorded after.
std::atomic<bool> g_ending{false};

// Every signal whose default action ends the process and that may come from
// outside it. The program's own faults (SIGSEGV, SIGBUS, SIGILL, SIGFPE) are
// left to whoever handles them: the sanitizers report them, and SIGBUS
// belongs to the mapping of the input file. SIGXFSZ is ignored instead (see
// InstallCleanupHandlers), and SIGKILL cannot be caught.
constexpr int kEndingSignals[] = {
    SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2,
    SIGVTALRM, SIGPROF, SIGXCPU, SIGABRT, SIGTRAP, SIGSYS,
#ifdef SIGPOLL
    SIGPOLL,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};

// The signals above that the process handles: those that had their default
// action at start.
sigset_t g_handledSignals;

extern "C" void RemovePendingAndReraise(int sig) {
    g_ending = true;
    for (PendingSlot& slot : g_pending) {
        int state = slot.state.load();
        // Another thread is making its file: it is done in a moment. (A
        // thread records with the signals blocked, so this is never the
        // thread that is filling the slot.)
        while (state == kFilling) state = slot.state.load();
        if (state == kHeld && slot.state.compare_exchange_strong(state, kTaken)) unlink(slot.name);
    }
    signal(sig, SIG_DFL);
    raise(sig);  // delivered as the handler returns: the process ends as it would have
}

template <typename Visit>
void ForEachEndingSignal(Visit visit) {
    for (int sig : kEndingSignals) visit(sig);
#ifdef SIGRTMIN
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) visit(sig);  // all end the process too
#endif
}

void InstallCleanupHandlersNow() {
    // A file-size limit then shows as a short write, reported and cleaned up
    // like a full disk, instead of ending the process.
    signal(SIGXFSZ, SIG_IGN);
    // A signal ignored at start stays ignored (nohup), and one that someone
    // else handles keeps its handler.
    sigemptyset(&g_handledSignals);
    ForEachEndingSignal([](int sig) {
        struct sigaction current;
        if (sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_DFL)
            sigaddset(&g_handledSignals, sig);
    });
    struct sigaction action = {};
    action.sa_handler = RemovePendingAndReraise;
    action.sa_mask = g_handledSignals;  // one clean-up at a time
    ForEachEndingSignal([&](int sig) {
        if (sigismember(&g_handledSignals, sig) == 1) sigaction(sig, &action, nullptr);
    });
}

// Once per process, whichever thread asks first.
void InstallCleanupHandlers() {
    static const bool installed = [] {
        InstallCleanupHandlersNow();
        return true;
    }();
    (void)installed;
}

// Takes a free slot for a file about to be made; -1 when none is left or the
// process is ending.
int TakeFreeSlot() {
    for (size_t i = 0; i < kPendingSlots; ++i) {
        int state = kFree;
        if (!g_pending[i].state.compare_exchange_strong(state, kFilling)) continue;
        if (g_ending) {
            g_pending[i].state = kFree;
            return -1;
        }
        return static_cast<int>(i);
    }
    return -1;
}

// Creates the temporary file from the template, its name recorded in a slot
// (returned in `slot`) before any ending signal can be handled, so no signal
// leaves it behind.
int CreateWatchedTemp(std::string& temp, int& slot) {
    InstallCleanupHandlers();
    if (temp.size() >= kNameBytes) {
        errno = ENAMETOOLONG;
        return -1;
    }
    // Made before a slot is taken: the handler waits for a slot being
    // filled, and must not find it waiting for the allocator.
    std::unique_ptr<char[]> spare(new (std::nothrow) char[kNameBytes]);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &g_handledSignals, &previous);
    int fd = -1;
    slot = TakeFreeSlot();
    if (slot >= 0) {
        PendingSlot& pending = g_pending[slot];
        if (pending.name == nullptr) pending.name = spare.release();
        if (pending.name != nullptr) {
            std::memcpy(pending.name, temp.c_str(), temp.size() + 1);
            fd = mkostemp(pending.name, O_CLOEXEC);
        }
        pending.state = fd >= 0 ? kHeld : kFree;
        if (fd >= 0)
            std::memcpy(temp.data(), pending.name, temp.size());  // the name mkostemp chose
        else
            slot = -1;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return fd;
}

// The file is gone or in place: its slot is free again, unless the handler
// has taken it, in which case the process is ending.
void ForgetPendingTemp(int slot) {
    int state = kHeld;
    g_pending[slot].state.compare_exchange_strong(state, kFree);
}

// ------------------------------------------------- what the new file takes --

// The new file takes the place of `old`: the same owner and group where the
// caller may give them (root may; anyone may give a group they are in), and
// the same permission bits without setuid, setgid and sticky, which were
// granted to the old content, not to this one.
void TakeOwnerAndMode(int fd, const struct stat& old) {
    if (fchown(fd, old.st_uid, old.st_gid) != 0 && fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0) {
        // Neither may be given: the file stays the caller's, like any file
        // the caller creates.
    }
    fchmod(fd, old.st_mode & 0777);
}

// The process's umask, read once: reading it means setting it for a moment,
// and other threads may be making files. (Those are temporary files, which
// get their mode from here or from the file they replace.)
mode_t ProcessUmask() {
    static const mode_t mask = [] {
        const mode_t value = umask(0);
        umask(value);
        return value;
    }();
    return mask;
}

void GiveNewFileMode(int fd) { fchmod(fd, 0666 & ~ProcessUmask()); }

// A device or a FIFO cannot be replaced: the packet is written into it as it
// is. The open does not wait, so a FIFO that no one reads fails at once
// (ENXIO) instead of hanging; the writes then wait as usual.
int OpenInPlace(const std::string& target) {
    const int fd = open(target.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat info;
    const int flags = fcntl(fd, F_GETFL);
    // A regular file that took the device's place meanwhile is not written over.
    if (fstat(fd, &info) != 0 || S_ISREG(info.st_mode) || flags < 0 ||
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Moves `from` to `to` unless something is at `to` already, even a link to
// nothing. Returns 0, EEXIST, or what else went wrong. A file system that
// cannot rename that way gets a second name for the file instead, which the
// system refuses just the same when the name is taken.
int MoveWithoutReplacing(const std::string& from, const std::string& to) {
#ifdef RENAME_NOREPLACE
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
#endif
    if (link(from.c_str(), to.c_str()) != 0) return errno;
    unlink(from.c_str());
    return 0;
}

// While one lives, a write to a pipe whose reader has gone fails with EPIPE
// instead of ending the process: SIGPIPE is held back, and one raised
// meanwhile is taken before it is let through again.
class PipeSignalHeldBack {
public:
    PipeSignalHeldBack() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
        pendingBefore_ = Pending();
    }
    ~PipeSignalHeldBack() {
        int taken;
        if (!pendingBefore_ && Pending()) sigwait(&pipe_, &taken);
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    PipeSignalHeldBack(const PipeSignalHeldBack&) = delete;
    PipeSignalHeldBack& operator=(const PipeSignalHeldBack&) = delete;

private:
    static bool Pending() {
        sigset_t pending;
        return sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    }

    sigset_t pipe_;
    sigset_t previous_;
    bool pendingBefore_ = false;
};

// Whether the caller is in the group: its own, or one it belongs to as well.
bool InGroup(gid_t group) {
    if (group == getegid()) return true;
    std::vector<gid_t> groups(static_cast<size_t>(std::max(getgroups(0, nullptr), 0)));
    const int count = getgroups(static_cast<int>(groups.size()), groups.data());
    return std::find(groups.begin(), groups.begin() + std::max(count, 0), group) != groups.begin() + std::max(count, 0);
}

bool WriteAll(int fd, const uint8_t* next, size_t count) {
    while (count > 0) {
        const ssize_t put = write(fd, next, count);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        next += put;
        count -= static_cast<size_t>(put);
    }
    return true;
}

}  // namespace

// Converting an image again mostly makes the packet that is already there.
// So while every byte written is the old file's own, as Write compares them,
// that file may stay: Commit() then only moves its times on, as a write
// would (so that make sees it newer than its image), nothing reaches the
// disk and the old file is not freed. It stays only if replacing it would
// give the same owner, group and mode, and if it is still the file first
// compared (the same size and times) when the last byte is written.
struct AtomicFileWriter::Replaced {
    static constexpr size_t kChunk = 256 << 10;

    Replaced(std::string target, const struct stat& before) : path(std::move(target)), old(before) {}

    std::string path;
    struct stat old;      // the file when the writer was made, whose owner and mode a new file takes
    bool same = true;     // every byte written so far is the file's
    bool seen = false;    // `info` holds the file as first compared
    bool mayStay = false; // ... and replacing it would give the same owner, group and mode
    struct stat info = {};
    std::unique_ptr<uint8_t[]> chunk;  // what the file holds, a piece at a time

    // Whether the file there now is the one first compared, and one that
    // may stay; the first time, it is recorded.
    bool Unchanged(const struct stat& now) {
        if (!seen) {
            info = now;
            seen = true;
            mayStay = S_ISREG(now.st_mode) && (now.st_mode & 07000) == 0 &&
                      (geteuid() == 0 || (now.st_uid == geteuid() && InGroup(now.st_gid)));
        }
        return mayStay && now.st_dev == info.st_dev && now.st_ino == info.st_ino && now.st_size == info.st_size &&
               now.st_mtim.tv_sec == info.st_mtim.tv_sec && now.st_mtim.tv_nsec == info.st_mtim.tv_nsec &&
               now.st_ctim.tv_sec == info.st_ctim.tv_sec && now.st_ctim.tv_nsec == info.st_ctim.tv_nsec;
    }

    // The `count` bytes written at `offset` against the file's.
    void Compare(uint64_t offset, const uint8_t* bytes, size_t count) {
        if (!same) return;
        const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        struct stat now;
        same = fd >= 0 && fstat(fd, &now) == 0 && Unchanged(now) &&
               offset + count <= static_cast<uint64_t>(now.st_size) && Holds(fd, offset, bytes, count);
        if (fd >= 0) close(fd);
    }

    bool Holds(int fd, uint64_t offset, const uint8_t* bytes, size_t count) {
        // No bigger than the file: a sprite's is small.
        const size_t size = static_cast<size_t>(std::min<uint64_t>(kChunk, static_cast<uint64_t>(info.st_size)));
        if (!chunk) chunk.reset(new (std::nothrow) uint8_t[size]);
        if (!chunk) return false;
        for (size_t at = 0; at < count; at += size) {
            const size_t n = std::min(size, count - at);
            if (pread(fd, chunk.get(), n, static_cast<off_t>(offset + at)) != static_cast<ssize_t>(n) ||
                std::memcmp(chunk.get(), bytes + at, n) != 0)
                return false;
        }
        return true;
    }

    // Whether the file is the whole of the `size` bytes written and may stay;
    // if so, its times move on.
    bool Touch(uint64_t size) {
        struct stat now;
        return same && lstat(path.c_str(), &now) == 0 && Unchanged(now) &&
               static_cast<uint64_t>(now.st_size) == size &&
               utimensat(AT_FDCWD, path.c_str(), nullptr, AT_SYMLINK_NOFOLLOW) == 0;
    }
};

AtomicFileWriter::AtomicFileWriter(const std::string& path, Existing existing)
    : path_(path), keepExisting_(existing == Existing::Keep) {
    // Keeping, nothing at the name is looked at or followed: Commit() only
    // puts the file where the name is free.
    struct stat old;
    bool exists = false;
    const std::string target = keepExisting_ ? path : FollowLinks(path, exists, old);
    if (target.empty()) throw EFCreateError(CannotCreateMessage(path));

    if (exists && S_ISDIR(old.st_mode)) throw EFCreateError(CannotCreateMessage(path));
    if (exists && !S_ISREG(old.st_mode)) {
        fd_ = OpenInPlace(target);
        if (fd_ < 0) throw EFCreateError(CannotCreateMessage(path));
        return;
    }
    if (exists && access(target.c_str(), W_OK) != 0) throw EFCreateError(CannotCreateMessage(path));

    // A name of our own in the destination's folder, so that the final
    // rename stays within one file system.
    std::string temp = FolderOf(target) + "/.pixbake-XXXXXX";
    fd_ = CreateWatchedTemp(temp, pendingSlot_);
    if (fd_ < 0) throw EFCreateError(CannotCreateMessage(path));
    tempPath_ = temp;
    target_ = target;
    if (exists) replaced_ = std::make_unique<Replaced>(target, old);
}

AtomicFileWriter::~AtomicFileWriter() { Discard(); }

void AtomicFileWriter::Discard() noexcept {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    if (!tempPath_.empty()) {
        unlink(tempPath_.c_str());
        tempPath_.clear();
        ForgetPendingTemp(pendingSlot_);
    }
}

void AtomicFileWriter::Write(const void* bytes, size_t count) {
    // Straight into a FIFO or a device, whose reader may go away.
    std::optional<PipeSignalHeldBack> held;
    if (tempPath_.empty()) held.emplace();
    if (replaced_) replaced_->Compare(size_, static_cast<const uint8_t*>(bytes), count);
    if (!WriteAll(fd_, static_cast<const uint8_t*>(bytes), count)) {
        Discard();
        throw EWriteError(kMsgStreamWrite);
    }
    size_ += count;
}

void AtomicFileWriter::StartOver() {
    if (replaced_) replaced_->same = true;  // compared afresh from the start
    // Nothing to take back. (Emptying a file makes ext4 write it out as it
    // is closed, since it may be one being replaced in place.)
    if (size_ == 0) return;
    if (ftruncate(fd_, 0) != 0 || lseek(fd_, 0, SEEK_SET) != 0) {
        Discard();
        throw EWriteError(kMsgStreamWrite);
    }
    size_ = 0;
}

bool AtomicFileWriter::Commit() {
    const bool same = replaced_ && replaced_->Touch(size_);
    // A file that takes a place gets its owner and mode only now: most
    // packets made again never take one.
    if (!same && !tempPath_.empty()) {
        if (replaced_)
            TakeOwnerAndMode(fd_, replaced_->old);
        else
            GiveNewFileMode(fd_);
    }
    const int fd = fd_;
    fd_ = -1;
    if (close(fd) != 0) {
        Discard();
        throw EWriteError(kMsgStreamWrite);
    }
    if (same) Discard();
    if (tempPath_.empty()) return true;
    int failure = 0;
    if (keepExisting_)
        failure = MoveWithoutReplacing(tempPath_, target_);
    else if (rename(tempPath_.c_str(), target_.c_str()) != 0)
        failure = errno;
    if (failure != 0) {
        Discard();
        if (keepExisting_ && failure == EEXIST) return false;
        throw EFCreateError(CannotCreateMessage(path_));
    }
    tempPath_.clear();
    ForgetPendingTemp(pendingSlot_);
    return true;
}
