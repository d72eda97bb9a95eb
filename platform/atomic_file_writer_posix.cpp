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
#include <mutex>
#include <new>
#include <optional>
#include <utility>
#include <vector>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "platform/errors.h"

namespace {

// A file descriptor that closes itself.
class OwnedFd {
public:
    OwnedFd() = default;
    explicit OwnedFd(int fd) : fd_(fd) {}
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    ~OwnedFd() { Reset(-1); }
    int Get() const { return fd_; }
    int Release() { return std::exchange(fd_, -1); }
    void Reset(int fd) {
        if (fd_ >= 0) close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// ------------------------------------------------------------------ links --

// The kernel gives up on a path after this many links (ELOOP).
constexpr int kMaxLinks = 40;

// Folders are held open only to name files in them: O_PATH needs no
// permission to read the folder, as a path through it needs none.
#ifdef O_PATH
constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

// The rule the kernel applies to links when it protects them: in a sticky
// folder that anyone may write to (such as /tmp) only a link of the caller's
// own or of the folder's owner is followed. Anyone could have planted any
// other there, to turn a write meant for that folder onto a file of the
// caller's. The rule holds for every link on the way, a folder's as much as
// the file's.
bool MayFollow(int folder, const struct stat& linkInfo) {
    struct stat info;
    if (fstatat(folder, "", &info, AT_EMPTY_PATH) != 0) return false;
    const bool shared = (info.st_mode & S_ISVTX) && (info.st_mode & S_IWOTH);
    return !shared || linkInfo.st_uid == geteuid() || linkInfo.st_uid == info.st_uid;
}

// The components of `path` between its '/'s, pushed so that the first one
// is at the back of `parts`, in front of those already there.
void PushComponents(const std::string& path, std::vector<std::string>& parts) {
    std::vector<std::string> found;
    for (size_t at = 0; at < path.size();) {
        const size_t end = std::min(path.find('/', at), path.size());
        if (end > at) found.push_back(path.substr(at, end - at));
        at = end + 1;
    }
    parts.insert(parts.end(), found.rbegin(), found.rend());
}

bool ReadLinkText(int folder, const std::string& name, std::string& text) {
    char buffer[PATH_MAX];
    const ssize_t size = readlinkat(folder, name.c_str(), buffer, sizeof buffer);
    if (size <= 0 || static_cast<size_t>(size) == sizeof buffer) return false;
    text.assign(buffer, static_cast<size_t>(size));
    return true;
}

// Where a write to a path lands: a name in a folder held open, so that the
// names made beside it stay short however long the path, and no folder on
// the way can be swapped for another meanwhile. The folder may be shared
// with other writers (CheckedFolders): it stays open while any holds it.
struct Destination {
    std::shared_ptr<OwnedFd> folder;
    std::string name;
    bool exists = false;  // something is at the name; `info` is what lstat says of it
    struct stat info = {};
    bool linked = false;  // the name is one a link of the last component led to
};

// A relative path starts at the working folder, which pixbake never leaves:
// named as such, it needs no descriptor of its own.
std::shared_ptr<OwnedFd> StartOf(const std::string& path) {
    return std::make_shared<OwnedFd>(path.front() == '/' ? open("/", kFolderFlags) : AT_FDCWD);
}

bool IsOpen(const std::shared_ptr<OwnedFd>& folder) { return folder->Get() >= 0 || folder->Get() == AT_FDCWD; }

// Walks the components in `parts` (the first at the back) from `folder`, as
// the kernel does, following links (the last component's only when
// `followLast`; a link to nothing then names the file to create). Each link
// is checked against the folder it is in. False when one may not be
// followed, the chain does not end, or a folder on the way is missing.
bool Walk(std::shared_ptr<OwnedFd> folder, std::vector<std::string> parts, bool followLast, Destination& out) {
    int links = 0;
    while (IsOpen(folder) && !parts.empty()) {
        const std::string part = std::move(parts.back());
        parts.pop_back();
        const bool last = parts.empty();
        if (!last) {
            // Most folders on the way are folders: opened without following
            // a link, they need no look first. A link fails to open so, and
            // is looked at below.
            const int next = openat(folder->Get(), part.c_str(), kFolderFlags | O_NOFOLLOW);
            if (next >= 0) {
                folder = std::make_shared<OwnedFd>(next);
                continue;
            }
        }
        struct stat info;
        const bool exists = fstatat(folder->Get(), part.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
        if (exists && S_ISLNK(info.st_mode) && (!last || followLast)) {
            std::string text;
            if (++links > kMaxLinks || !MayFollow(folder->Get(), info) || !ReadLinkText(folder->Get(), part, text))
                return false;
            if (last && text.back() == '/') return false;  // a folder, not a file to write
            out.linked = out.linked || last;
            if (text.front() == '/') folder = StartOf(text);
            PushComponents(text, parts);
            continue;
        }
        if (last) {
            out.folder = std::move(folder);
            out.name = part;
            out.exists = exists;
            out.info = info;
            return true;
        }
        // O_NOFOLLOW: a link that took the folder's place since it was
        // looked at is refused (ENOTDIR), never followed unchecked.
        folder = std::make_shared<OwnedFd>(openat(folder->Get(), part.c_str(), kFolderFlags | O_NOFOLLOW));
    }
    return false;
}

// The folder at `path`, walked and checked, held open, and what the system
// says of it; null when the walk fails or ends at no folder.
std::shared_ptr<OwnedFd> WalkToFolder(const std::string& path, struct stat& info) {
    Destination found;
    std::vector<std::string> parts;
    PushComponents(path, parts);
    if (parts.empty() || !Walk(StartOf(path), std::move(parts), true, found) || !found.exists) return nullptr;
    auto folder =
        std::make_shared<OwnedFd>(openat(found.folder->Get(), found.name.c_str(), kFolderFlags | O_NOFOLLOW));
    if (folder->Get() < 0 || fstat(folder->Get(), &info) != 0) return nullptr;
    return folder;
}

// The folders the last packets went to, walked and checked once: the
// packets of a folder mostly come one after another (a sheet's frames, a
// tree's sprites), and walking the folder's path again for each, a
// component at a time, costs more than the rest of a packet made again.
//
// A folder is known by its path as spelt, and taken from here only while
// that path still leads to it: the system's own look up of the path (one
// call) must give the very folder held open, which cannot be removed and
// its number given to another while it is held. A path that has come to
// lead elsewhere (a folder renamed, removed, made again, a link put in its
// place) is walked and checked afresh. Between that look and the packet's
// rename the folder held is used even if its path changes meanwhile, as a
// writer always used the folder it opened first. Where a link the walk
// would refuse takes the place of a folder on the way and leads to the
// same folder, that folder is still taken: the packet lands where the
// checked walk put it.
class CheckedFolders {
public:
    std::shared_ptr<OwnedFd> Find(const std::string& path) {
        Entry known;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            for (const Entry& entry : entries_)
                if (entry.folder && entry.path == path) known = entry;
        }
        struct stat now;
        if (known.folder && stat(path.c_str(), &now) == 0 && now.st_dev == known.volume && now.st_ino == known.file)
            return known.folder;
        return Remember(path);
    }

private:
    struct Entry {
        std::string path;
        std::shared_ptr<OwnedFd> folder;
        dev_t volume = 0;
        ino_t file = 0;
    };

    // Walks and checks the folder, and keeps it in place of the one kept
    // longest. Null when the walk fails: the packet's own walk then fails
    // as it would have.
    std::shared_ptr<OwnedFd> Remember(const std::string& path) {
        struct stat info;
        std::shared_ptr<OwnedFd> folder = WalkToFolder(path, info);
        if (!folder) return nullptr;
        std::lock_guard<std::mutex> hold(mutex_);
        entries_[next_] = {path, folder, info.st_dev, info.st_ino};
        next_ = (next_ + 1) % kEntries;
        return folder;
    }

    // Two: the files of a batch in flight at once mostly share a folder or
    // two; each kept holds one descriptor for the rest of the run.
    static constexpr size_t kEntries = 2;
    std::mutex mutex_;
    Entry entries_[kEntries];
    size_t next_ = 0;
};

CheckedFolders g_checkedFolders;

// Where `path` leads, as Walk finds it from the start. The folder part of a
// path is taken from the folders already checked where it can be. False
// also when the path ends in '/'.
bool FindDestination(const std::string& path, bool followLast, Destination& out) {
    if (path.empty() || path.back() == '/') return false;
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        std::shared_ptr<OwnedFd> folder = g_checkedFolders.Find(path.substr(0, slash));
        if (folder && Walk(std::move(folder), {path.substr(slash + 1)}, followLast, out)) return true;
    }
    std::vector<std::string> parts;
    PushComponents(path, parts);
    return Walk(StartOf(path), std::move(parts), followLast, out);
}

// ------------------------------------------------------ cleaning up on exit --

// The temporary files being written, so that a signal can remove them before
// the process ends. Several threads may write packets at once and the handler
// may interrupt the main thread anywhere, so the record takes no lock: each
// file has a slot whose state the thread that records it and the handler move
// on with compare-and-swap. Free -> Filling is the recording thread's (which
// then makes the file with the name in the slot), Filling -> Held or Free
// too; Held -> Free is the forgetting thread's, Held -> Taken the handler's,
// and a Taken slot is never used again.
enum PendingState : int { kFree, kFilling, kHeld, kTaken };

// The temporary file's name in its folder: ".pixbake-" and six letters.
constexpr char kTempTemplate[] = ".pixbake-XXXXXX";
constexpr size_t kNameBytes = sizeof kTempTemplate;

struct PendingSlot {
    std::atomic<int> state{kFree};
    int folder = -1;         // the folder of the file while Held, open until the slot is free
    char name[kNameBytes];   // its name there
};

// More than enough: a batch has at most 544 packets in flight (cli/batch.h).
constexpr size_t kPendingSlots = 1024;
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
        if (state == kHeld && slot.state.compare_exchange_strong(state, kTaken)) unlinkat(slot.folder, slot.name, 0);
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

// A writer holds its folder and its temporary file open, and a batch may
// have hundreds of writers at once: more than the 1024 open files that many
// systems allow by default, though they let a process allow itself more.
void RaiseOpenFileLimit() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// Once per process, whichever thread asks first.
void InstallCleanupHandlers() {
    static const bool installed = [] {
        InstallCleanupHandlersNow();
        RaiseOpenFileLimit();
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

// Fills the template's Xs with letters and digits that no other writer of
// any process is likely to pick at the same moment.
void FillTempName(char* name) {
    static std::atomic<uint64_t> counter{0};
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    // splitmix64 of the time, the process and a count of the names made
    static const pid_t process = getpid();  // never changes: pixbake does not fork
    uint64_t x = static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(now.tv_sec) << 30) ^
                 (static_cast<uint64_t>(process) << 40) ^ (++counter * 0x9E3779B97F4A7C15ull);
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    x ^= x >> 31;
    static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (char* c = name + kNameBytes - 7; *c != '\0'; ++c, x /= 62) *c = kLetters[x % 62];
}

// Creates a temporary file in `folder` with `mode` (less the umask), its
// name recorded in a slot (returned in `slot`, the name in `name`) before any
// ending signal can be handled, so no signal leaves it behind.
int CreateWatchedTemp(int folder, mode_t mode, std::string& name, int& slot) {
    InstallCleanupHandlers();
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &g_handledSignals, &previous);
    int fd = -1;
    slot = TakeFreeSlot();
    if (slot >= 0) {
        PendingSlot& pending = g_pending[slot];
        pending.folder = folder;
        for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
            std::memcpy(pending.name, kTempTemplate, kNameBytes);
            FillTempName(pending.name);
            fd = openat(folder, pending.name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
            if (fd < 0 && errno != EEXIST) break;
        }
        pending.state = fd >= 0 ? kHeld : kFree;
        if (fd >= 0)
            name = pending.name;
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

// A device or a FIFO cannot be replaced: the packet is written into it as it
// is. The open does not wait, so a FIFO that no one reads fails at once
// (ENXIO) instead of hanging; the writes then wait as usual.
int OpenInPlace(int folder, const std::string& name) {
    const int fd = openat(folder, name.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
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
int MoveWithoutReplacing(int folder, const std::string& from, const std::string& to) {
#ifdef RENAME_NOREPLACE
    if (renameat2(folder, from.c_str(), folder, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
#endif
    if (linkat(folder, from.c_str(), folder, to.c_str(), 0) != 0) return errno;
    unlinkat(folder, from.c_str(), 0);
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
// The effective user, which pixbake never changes: asked once.
uid_t EffectiveUser() {
    static const uid_t user = geteuid();
    return user;
}

bool InGroup(gid_t group) {
    static const gid_t own = getegid();  // nor its group
    if (group == own) return true;
    std::vector<gid_t> groups(static_cast<size_t>(std::max(getgroups(0, nullptr), 0)));
    const int count = getgroups(static_cast<int>(groups.size()), groups.data());
    return std::find(groups.begin(), groups.begin() + std::max(count, 0), group) != groups.begin() + std::max(count, 0);
}

// Whether the caller may write the file `info` describes, as the system
// would say: by its mode for its owner (an access list gives the owner the
// mode's bits) and for root, who may write any file; by the system for anyone
// else, whose groups and access lists count. A file on a volume mounted
// read-only, or one made immutable, fails only when it is changed or
// replaced, with the same message.
bool MayWrite(int folder, const std::string& name, const struct stat& info) {
    if (EffectiveUser() == 0) return true;
    if (info.st_uid == EffectiveUser()) return (info.st_mode & S_IWUSR) != 0;
    return faccessat(folder, name.c_str(), W_OK, 0) == 0;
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
// give the same owner, group and mode, and if it was found as long as the
// bytes written.
//
// Those bytes are held back meanwhile: none goes to the temporary file, so
// a packet made again as it was needs no free space at all (a full disk
// fails no conversion that changes nothing). At the first byte that
// differs, or when the file turns out longer at the end, the bytes held
// back are copied from the old file, which holds them, and the rest goes
// to the temporary file as it comes.
struct AtomicFileWriter::Replaced {
    static constexpr size_t kChunk = 256 << 10;

    Replaced(int folderFd, std::string target, const struct stat& before)
        : folder(folderFd), name(std::move(target)), old(before),
          mayStay(S_ISREG(before.st_mode) && (before.st_mode & 07000) == 0 &&
                  (EffectiveUser() == 0 || (before.st_uid == EffectiveUser() && InGroup(before.st_gid)))) {}

    int folder;           // the writer's, where the file is
    std::string name;
    struct stat old;      // the file as the writer found it at its name
    bool mayStay;         // replacing it would give the same owner, group and mode
    bool same = true;     // every byte written so far is the file's
    bool holding = true;  // ... and none of them is in the temporary file yet
    std::unique_ptr<uint8_t[]> chunk;  // what the file holds, a piece at a time
    OwnedFd file;

    // Whether the file there now is the one found, as it was then, and one
    // that may stay. No file can take its place and give it back meanwhile
    // without moving its times on: a rename or a link moves the change time
    // of the file it takes away or gives a name.
    bool Unchanged(const struct stat& now) const {
        return mayStay && now.st_dev == old.st_dev && now.st_ino == old.st_ino && now.st_size == old.st_size &&
               now.st_mtim.tv_sec == old.st_mtim.tv_sec && now.st_mtim.tv_nsec == old.st_mtim.tv_nsec &&
               now.st_ctim.tv_sec == old.st_ctim.tv_sec && now.st_ctim.tv_nsec == old.st_ctim.tv_nsec;
    }

    // Not waiting for a writer should a FIFO have taken the file's place.
    int OpenFile() const { return openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); }

    // The `count` bytes written at `offset` against the file's. What is
    // opened here is taken for the file found.
    void Compare(uint64_t offset, const uint8_t* bytes, size_t count) {
        if (!same) return;
        same = mayStay && offset + count <= static_cast<uint64_t>(old.st_size);
        const int fd = same ? Opened() : -1;
        same = fd >= 0 && Holds(fd, offset, bytes, count);
        if (!same) file.Reset(-1);  // of no more use
    }

    // The file compared, opened once and kept for Touch().
    int Opened() {
        if (file.Get() < 0) file.Reset(OpenFile());
        return file.Get();
    }

    bool MakeChunk() {
        // No bigger than the file: a sprite's is small.
        if (!chunk) chunk.reset(new (std::nothrow) uint8_t[ChunkSize()]);
        return chunk != nullptr;
    }
    size_t ChunkSize() const {
        return static_cast<size_t>(std::clamp<uint64_t>(static_cast<uint64_t>(old.st_size), 1, kChunk));
    }

    bool Holds(int fd, uint64_t offset, const uint8_t* bytes, size_t count) {
        if (!MakeChunk()) return false;
        const size_t size = ChunkSize();
        for (size_t at = 0; at < count; at += size) {
            const size_t n = std::min(size, count - at);
            if (pread(fd, chunk.get(), n, static_cast<off_t>(offset + at)) != static_cast<ssize_t>(n) ||
                std::memcmp(chunk.get(), bytes + at, n) != 0)
                return false;
        }
        return true;
    }

    // Puts the `count` bytes held back into `out` (the temporary file): the
    // file's first bytes, which were compared equal to them. False when the
    // file is no longer as compared, and they are lost.
    bool Release(int out, uint64_t count) {
        holding = false;
        if (count == 0) return true;
        const int fd = OpenFile();
        struct stat now;
        bool copied = fd >= 0 && fstat(fd, &now) == 0 && Unchanged(now) && MakeChunk();
        for (uint64_t at = 0; copied && at < count; at += ChunkSize()) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(ChunkSize(), count - at));
            copied = pread(fd, chunk.get(), n, static_cast<off_t>(at)) == static_cast<ssize_t>(n) &&
                     WriteAll(out, chunk.get(), n);
        }
        // Read while it stayed as compared: what was read is what was written.
        copied = copied && fstat(fd, &now) == 0 && Unchanged(now);
        if (fd >= 0) close(fd);
        return copied;
    }

    // Whether the file is the whole of the `size` bytes written and may stay;
    // if so, its times move on, through the descriptor it was read by. It is
    // not looked at again: whatever changes it meanwhile (another program
    // writing it, renaming it away) could as well do so a moment after, and
    // a look would cost every packet made again a tenth of its time.
    bool Touch(uint64_t size) {
        const int fd = same ? Opened() : -1;
        return fd >= 0 && mayStay && static_cast<uint64_t>(old.st_size) == size && futimens(fd, nullptr) == 0;
    }
};

AtomicFileWriter::AtomicFileWriter(const std::string& path, Existing existing)
    : AtomicFileWriter(path, existing, Later{}) {
    Open();
}

WriterFolder::WriterFolder(const std::string& path) {
    struct stat info;
    held_ = WalkToFolder(path, info);
}

AtomicFileWriter::AtomicFileWriter(const std::string& path, Existing existing, Later)
    : AtomicFileWriter(WriterFolder(), path, existing, Later{}) {}

AtomicFileWriter::AtomicFileWriter(const WriterFolder& folder, const std::string& path, Existing existing, Later)
    : path_(path), keepExisting_(existing == Existing::Keep) {
    // Keeping, nothing at the name is looked at or followed: Commit() only
    // puts the file where the name is free. The folders on the way are
    // followed all the same.
    Destination destination;
    const bool found = folder.Found() ? Walk(std::static_pointer_cast<OwnedFd>(folder.held_), {FileNameOf(path)},
                                             !keepExisting_, destination)
                                      : FindDestination(path, !keepExisting_, destination);
    if (!found) return;  // Open() says so
    found_ = true;
    folderHold_ = destination.folder;
    folder_ = destination.folder->Get();
    target_ = destination.name;
    exists_ = !keepExisting_ && destination.exists;
    existing_ = destination.info;
    existingLinked_ = destination.linked;
}

bool AtomicFileWriter::FoundNoOtherName() const {
    if (!found_ || keepExisting_) return false;
    return !exists_ || (!existingLinked_ && S_ISREG(existing_.st_mode) && existing_.st_nlink == 1);
}

std::optional<FileFacts> AtomicFileWriter::FoundFile() const {
    if (!found_ || keepExisting_) return std::nullopt;
    if (!exists_) return FileFacts{};
    // What the walk found at the end of the links is no link itself.
    return FactsOf(existing_);
}

void AtomicFileWriter::Open() {
    if (!found_) throw EFCreateError(CannotCreateMessage(path_));
    const struct stat& old = existing_;
    if (exists_ && S_ISDIR(old.st_mode)) throw EFCreateError(CannotCreateMessage(path_));
    if (exists_ && !S_ISREG(old.st_mode)) {
        fd_ = OpenInPlace(folder_, target_);
        if (fd_ < 0) throw EFCreateError(CannotCreateMessage(path_));
        inPlace_ = true;
        return;
    }
    if (exists_ && !MayWrite(folder_, target_, old)) throw EFCreateError(CannotCreateMessage(path_));

    // A file that may be made again as it was gets its temporary file only
    // when a byte differs (MakeTemp); a new one at once.
    if (exists_)
        replaced_ = std::make_unique<Replaced>(folder_, target_, old);
    else
        MakeTemp();
}

// A name of our own in the destination's folder, so that the final rename
// stays within one file system.
void AtomicFileWriter::MakeTemp() {
    if (inPlace_ || !tempPath_.empty()) return;
    // A new file is made with the mode it keeps: its bytes are all its own.
    // One that replaces another stays private until it takes the old one's
    // mode at Commit(): it may hold bytes copied from that file.
    std::string temp;
    fd_ = CreateWatchedTemp(folder_, replaced_ ? 0600 : 0666, temp, pendingSlot_);
    if (fd_ < 0) throw EFCreateError(CannotCreateMessage(path_));
    tempPath_ = temp;
}

AtomicFileWriter::~AtomicFileWriter() {
    Discard();  // before the folder may close
    folderHold_.reset();
}

void AtomicFileWriter::Discard() noexcept {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    if (!tempPath_.empty()) {
        unlinkat(folder_, tempPath_.c_str(), 0);
        tempPath_.clear();
        ForgetPendingTemp(pendingSlot_);
    }
}

// The bytes held back go to the temporary file after all.
void AtomicFileWriter::ReleaseHeld() {
    MakeTemp();
    if (replaced_ && replaced_->holding && !replaced_->Release(fd_, size_)) shortWrite_ = true;
}

// A temporary file that took fewer bytes than it was given (a full disk, a
// file size limit) fails the writer only at Commit(): the bytes that went
// astray may be a form of the packet that StartOver() takes back, and the
// form that follows may be the old file's, which needs no room.
void AtomicFileWriter::Write(const void* bytes, size_t count) {
    // Straight into a FIFO or a device, whose reader may go away.
    std::optional<PipeSignalHeldBack> held;
    if (inPlace_) held.emplace();
    if (replaced_) {
        replaced_->Compare(size_, static_cast<const uint8_t*>(bytes), count);
        if (replaced_->same && replaced_->holding) {
            size_ += count;
            return;
        }
        ReleaseHeld();
    }
    if (!shortWrite_ && !WriteAll(fd_, static_cast<const uint8_t*>(bytes), count)) {
        if (inPlace_) {
            Discard();
            throw EWriteError(kMsgStreamWrite);
        }
        shortWrite_ = true;
    }
    size_ += count;
}

void AtomicFileWriter::StartOver() {
    const bool held = replaced_ && replaced_->holding;
    if (replaced_) {
        // compared afresh from the start, and held back again
        replaced_->same = true;
        replaced_->holding = true;
    }
    // Nothing to take back. (Emptying a file makes ext4 write it out as it
    // is closed, since it may be one being replaced in place.)
    if (size_ == 0 || held) {
        size_ = 0;
        return;
    }
    if (ftruncate(fd_, 0) != 0 || lseek(fd_, 0, SEEK_SET) != 0) {
        Discard();
        throw EWriteError(kMsgStreamWrite);
    }
    size_ = 0;
    shortWrite_ = false;
}

bool AtomicFileWriter::Commit() {
    const bool same = replaced_ && replaced_->Touch(size_);
    if (!same) ReleaseHeld();
    if (!same && shortWrite_) {
        Discard();
        throw EWriteError(kMsgStreamWrite);
    }
    // A file that takes another's place gets its owner and mode only now:
    // most packets made again never take one. (A new one has its mode.)
    if (!same && !tempPath_.empty() && replaced_) TakeOwnerAndMode(fd_, replaced_->old);
    const int fd = fd_;
    fd_ = -1;
    if (fd >= 0 && close(fd) != 0) {
        Discard();
        throw EWriteError(kMsgStreamWrite);
    }
    if (same) Discard();
    if (tempPath_.empty()) return true;
    int failure = 0;
    if (keepExisting_)
        failure = MoveWithoutReplacing(folder_, tempPath_, target_);
    else if (renameat(folder_, tempPath_.c_str(), folder_, target_.c_str()) != 0)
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
