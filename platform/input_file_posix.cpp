// Input files on POSIX systems: a descriptor, read with pread where the file
// is regular and with read where it is not.
#include "platform/input_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/errors.h"

struct InputFile::System {
    System(const System&) = delete;
    System& operator=(const System&) = delete;
    System() = default;
    ~System() {
        if (fd >= 0) close(fd);
    }

    int fd = -1;
};

void InputFile::SystemDeleter::operator()(System* system) const noexcept { delete system; }

// Held only to open files in: O_PATH needs no permission to read the
// folder, as a path through it needs none.
#ifdef O_PATH
constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

InputFolder::InputFolder(const std::string& path) : fd_(open(path.c_str(), kFolderFlags)) {}

InputFolder::~InputFolder() {
    if (fd_ >= 0) close(fd_);
}

void InputFile::OpenSystem(const std::string& path, const InputFolder* folder, FileEntry entry) {
    std::unique_ptr<System, SystemDeleter> opened(new System);
    const bool inFolder = folder != nullptr && folder->IsOpen();
    if (inFolder && entry == FileEntry::Own) {
        // A link that has taken the file's place meanwhile fails to open so
        // (ELOOP), and is followed below as any name's.
        opened->fd = openat(folder->fd_, FileNameOf(path).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (opened->fd >= 0) {
            system_ = std::move(opened);
            ownEntry_ = true;
            return;
        }
        if (errno != ELOOP) throw EFOpenError(CannotOpenMessage(path, errno));
    }
    opened->fd = inFolder ? openat(folder->fd_, FileNameOf(path).c_str(), O_RDONLY | O_CLOEXEC)
                          : open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (opened->fd < 0) throw EFOpenError(CannotOpenMessage(path, errno));
    system_ = std::move(opened);
    facts_ = SystemFacts();
    if (!facts_ || facts_->kind == FileFacts::Kind::Folder) {
        system_.reset();
        throw EFOpenError(CannotOpenMessage(path));
    }
    regular_ = facts_->kind == FileFacts::Kind::Regular;
    length_ = facts_->size;
}

std::optional<FileFacts> InputFile::SystemFacts() const {
    struct stat info;
    if (fstat(system_->fd, &info) != 0) return std::nullopt;
    return FactsOf(info);
}

size_t InputFile::ReadAt(uint64_t offset, uint8_t* to, size_t count) {
    for (;;) {
        const ssize_t got = pread(system_->fd, to, count, static_cast<off_t>(offset));
        if (got >= 0) return static_cast<size_t>(got);
        if (errno != EINTR) throw EReadError(kMsgStreamRead);
    }
}

size_t InputFile::ReadNext(uint8_t* to, size_t count) {
    for (;;) {
        const ssize_t got = read(system_->fd, to, count);
        if (got >= 0) return static_cast<size_t>(got);
        if (errno != EINTR) throw EReadError(kMsgStreamRead);
    }
}
