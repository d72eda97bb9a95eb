// Input files on Windows: a handle, read at an offset (OVERLAPPED) where the
// file is on a disk and in order where it is not.
#include "platform/input_file.h"

#include <windows.h>

#include <algorithm>

#include "platform/errors.h"
#include "platform/file_paths.h"

struct InputFile::System {
    System(const System&) = delete;
    System& operator=(const System&) = delete;
    System() = default;
    ~System() {
        if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    }

    HANDLE handle = INVALID_HANDLE_VALUE;
};

void InputFile::SystemDeleter::operator()(System* system) const noexcept { delete system; }

// Files are opened by their paths: a folder held open would keep it from
// being renamed or removed meanwhile.
InputFolder::InputFolder(const std::string&) {}
InputFolder::~InputFolder() = default;

// Every file is opened by its path and asked what it is at once.
void InputFile::OpenSystem(const std::string& path, const InputFolder*, FileEntry) {
    std::unique_ptr<System, SystemDeleter> opened(new System);
    // Others may keep the file open meanwhile, for reading or writing.
    opened->handle = CreateFileW(SystemPath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (opened->handle == INVALID_HANDLE_VALUE) throw EFOpenError(CannotOpenMessage(path));
    BY_HANDLE_FILE_INFORMATION info = {};
    const bool disk = GetFileType(opened->handle) == FILE_TYPE_DISK;
    if (disk &&
        (!GetFileInformationByHandle(opened->handle, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)))
        throw EFOpenError(CannotOpenMessage(path));
    system_ = std::move(opened);
    regular_ = disk;
    length_ = disk ? uint64_t{info.nFileSizeHigh} << 32 | info.nFileSizeLow : 0;
    if (disk) {
        FileFacts facts;
        facts.kind = FileFacts::Kind::Regular;
        facts.volume = info.dwVolumeSerialNumber;
        facts.file = uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow;
        facts.size = length_;
        facts_ = facts;
    }
}

std::optional<FileFacts> InputFile::SystemFacts() const { return facts_; }

// Each read names its offset, so the reading-ahead thread and the asking one
// may read the same handle at once.
size_t InputFile::ReadAt(uint64_t offset, uint8_t* to, size_t count) {
    OVERLAPPED at = {};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    const DWORD ask = static_cast<DWORD>(std::min<size_t>(count, size_t{1} << 30));
    if (!ReadFile(system_->handle, to, ask, &got, &at)) {
        if (GetLastError() == ERROR_HANDLE_EOF) return 0;
        throw EReadError(kMsgStreamRead);
    }
    return got;
}

size_t InputFile::ReadNext(uint8_t* to, size_t count) {
    DWORD got = 0;
    if (!ReadFile(system_->handle, to, static_cast<DWORD>(count), &got, nullptr)) {
        if (GetLastError() == ERROR_BROKEN_PIPE) return 0;  // the writing end has closed
        throw EReadError(kMsgStreamRead);
    }
    return got;
}
