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

void InputFile::OpenSystem(const std::string& path, const InputFolder* folder) {
    std::unique_ptr<System, SystemDeleter> opened(new System);
    opened->fd = folder != nullptr && folder->IsOpen()
                     ? openat(folder->fd_, FileNameOf(path).c_str(), O_RDONLY | O_CLOEXEC)
                     : open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (opened->fd < 0) throw EFOpenError(CannotOpenMessage(path, errno));
    struct stat info;
    if (fstat(opened->fd, &info) != 0 || S_ISDIR(info.st_mode)) throw EFOpenError(CannotOpenMessage(path));
    system_ = std::move(opened);
    regular_ = S_ISREG(info.st_mode);
    length_ = regular_ ? static_cast<uint64_t>(info.st_size) : 0;
    facts_ = FactsOf(info);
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
