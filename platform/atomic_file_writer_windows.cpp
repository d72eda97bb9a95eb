// The atomic file writer on Windows: the output file replaced in one move,
// with Ctrl-C and Ctrl-Break taking the temporary file with them. Paths are
// UTF-8, given to the wide calls as SystemPath makes them, so that any name
// and a path of any length works; files are read and written as bytes,
// never as text.
#include "platform/atomic_file_writer.h"

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/file_paths.h"

namespace {

// The most one WriteFile call is asked to move.
constexpr size_t kChunk = size_t{1} << 30;

// The path up to and including its last "\" or "/", or the drive of a path
// like "C:name", or nothing: where the temporary file goes.
std::string FolderPrefix(const std::string& path) {
    const size_t separator = path.find_last_of(kFolderSeparators);
    if (separator != std::string::npos) return path.substr(0, separator + 1);
    if (path.size() >= 2 && path[1] == ':') return path.substr(0, 2);
    return "";
}

// The temporary files of the packets being written, by any thread, so that
// Ctrl-C can remove them. The console runs the handler on a thread of its
// own: the lock keeps it from meeting a temporary file half created or half
// moved into place.
SRWLOCK g_pendingLock = SRWLOCK_INIT;
std::vector<std::wstring> g_pendingTemps;  // as the wide calls take them

BOOL WINAPI RemovePendingOnCtrl(DWORD) {
    AcquireSRWLockExclusive(&g_pendingLock);
    // Each file is open for writing, with deletion shared: it goes when the
    // process ends and closes it.
    for (const std::wstring& temp : g_pendingTemps) DeleteFileW(temp.c_str());
    // The lock stays held: the process is ending, and no packet may be moved
    // into place meanwhile. The next handler is the default one, which ends
    // the process as usual.
    return FALSE;
}

// A name that no file in the folder has yet: ".pixbake-" and six letters.
std::string CandidateName(const std::string& prefix) {
    static uint32_t state = GetCurrentProcessId() * 2654435761u ^ GetTickCount();
    std::string name = prefix + ".pixbake-";
    for (int i = 0; i < 6; ++i) {
        state = state * 1664525u + 1013904223u;
        name += static_cast<char>('a' + (state >> 16) % 26);
    }
    return name;
}

// Creates the temporary file and records its name in one step as far as the
// Ctrl-C handler can see, so no interrupt leaves it behind. Gives its name
// both as UTF-8 and as the wide calls take it.
HANDLE CreateWatchedTemp(const std::string& prefix, std::string& temp, std::wstring& systemTemp) {
    static bool installed = false;  // under the lock, as writers may be on several threads
    HANDLE file = INVALID_HANDLE_VALUE;
    AcquireSRWLockExclusive(&g_pendingLock);
    if (!installed) installed = SetConsoleCtrlHandler(RemovePendingOnCtrl, TRUE) != FALSE;
    // Room for the name, and the name itself, before the file is made, so
    // that recording it cannot fail.
    std::wstring recorded;
    try {
        g_pendingTemps.reserve(g_pendingTemps.size() + 1);
        for (int attempt = 0; attempt < 100 && file == INVALID_HANDLE_VALUE; ++attempt) {
            temp = CandidateName(prefix);
            systemTemp = SystemPath(temp);
            recorded = systemTemp;
            file = CreateFileW(systemTemp.c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
            if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS &&
                GetLastError() != ERROR_ALREADY_EXISTS)
                break;
        }
    } catch (...) {
        ReleaseSRWLockExclusive(&g_pendingLock);
        throw;
    }
    if (file != INVALID_HANDLE_VALUE) g_pendingTemps.push_back(std::move(recorded));
    ReleaseSRWLockExclusive(&g_pendingLock);
    return file;
}

// With the lock held.
void ForgetPendingTempLocked(const std::wstring& temp) {
    const auto found = std::find(g_pendingTemps.begin(), g_pendingTemps.end(), temp);
    if (found != g_pendingTemps.end()) g_pendingTemps.erase(found);
}

void ForgetPendingTemp(const std::wstring& temp) {
    AcquireSRWLockExclusive(&g_pendingLock);
    ForgetPendingTempLocked(temp);
    ReleaseSRWLockExclusive(&g_pendingLock);
}

// The attributes a replaced packet passes on to the new one. Read-only never
// comes to that (such a packet is not replaced), and the new file is marked
// for archiving like any changed file.
constexpr DWORD kCarriedAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                     FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

}  // namespace

AtomicFileWriter::AtomicFileWriter(const std::string& path, Existing existing)
    : AtomicFileWriter(path, existing, Later{}) {
    Open();
}

AtomicFileWriter::AtomicFileWriter(const std::string& path, Existing existing, Later)
    : path_(path), target_(path), keepExisting_(existing == Existing::Keep) {}

// Windows writers go by the path: a folder held open would keep it from
// being renamed or removed while the batch runs.
WriterFolder::WriterFolder(const std::string&) {}

AtomicFileWriter::AtomicFileWriter(const WriterFolder&, const std::string& path, Existing existing, Later)
    : AtomicFileWriter(path, existing, Later{}) {}

std::optional<FileFacts> AtomicFileWriter::FoundFile() const { return std::nullopt; }
bool AtomicFileWriter::FoundNoOtherName() const { return false; }

void AtomicFileWriter::Open() {
    const std::string& path = path_;
    // Keeping, whatever is at the name is left for Commit() to find.
    const DWORD attributes = keepExisting_ ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(SystemPath(path).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)))
        throw EFCreateError(CannotCreateMessage(path));

    // A name of our own in the destination's folder, so that the final move
    // stays within one volume.
    std::string temp;
    std::wstring systemTemp;
    HANDLE file = CreateWatchedTemp(FolderPrefix(path), temp, systemTemp);
    if (file == INVALID_HANDLE_VALUE) throw EFCreateError(CannotCreateMessage(path));
    handle_ = file;
    tempPath_ = temp;
    systemTemp_ = std::move(systemTemp);
}

AtomicFileWriter::~AtomicFileWriter() { Discard(); }

void AtomicFileWriter::Discard() noexcept {
    if (handle_ != nullptr) CloseHandle(handle_);
    handle_ = nullptr;
    if (!tempPath_.empty()) {
        DeleteFileW(systemTemp_.c_str());
        ForgetPendingTemp(systemTemp_);
        tempPath_.clear();
        systemTemp_.clear();
    }
}

void AtomicFileWriter::Write(const void* bytes, size_t count) {
    const uint8_t* next = static_cast<const uint8_t*>(bytes);
    while (count > 0) {
        DWORD put = 0;
        if (!WriteFile(handle_, next, static_cast<DWORD>(count < kChunk ? count : kChunk), &put, nullptr) ||
            put == 0) {
            Discard();
            throw EWriteError(kMsgStreamWrite);
        }
        next += put;
        count -= put;
    }
}

void AtomicFileWriter::StartOver() {
    LARGE_INTEGER start = {};
    if (!SetFilePointerEx(handle_, start, nullptr, FILE_BEGIN) || !SetEndOfFile(handle_)) {
        Discard();
        throw EWriteError(kMsgStreamWrite);
    }
}

bool AtomicFileWriter::Commit() {
    HANDLE file = handle_;
    handle_ = nullptr;
    if (!CloseHandle(file)) {
        Discard();
        throw EWriteError(kMsgStreamWrite);
    }
    std::wstring target;
    try {
        target = SystemPath(target_);
    } catch (...) {
        Discard();
        throw;
    }
    const DWORD existing = keepExisting_ ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(target.c_str());
    if (existing != INVALID_FILE_ATTRIBUTES && (existing & kCarriedAttributes))
        SetFileAttributesW(systemTemp_.c_str(), (existing & kCarriedAttributes) | FILE_ATTRIBUTE_ARCHIVE);
    // Keeping, the move fails when the name is taken.
    const DWORD how = keepExisting_ ? 0 : MOVEFILE_REPLACE_EXISTING;
    AcquireSRWLockExclusive(&g_pendingLock);
    const bool moved = MoveFileExW(systemTemp_.c_str(), target.c_str(), how) != FALSE;
    const DWORD failure = moved ? ERROR_SUCCESS : GetLastError();
    if (moved) ForgetPendingTempLocked(systemTemp_);
    ReleaseSRWLockExclusive(&g_pendingLock);
    if (!moved) {
        Discard();
        if (keepExisting_ && (failure == ERROR_ALREADY_EXISTS || failure == ERROR_FILE_EXISTS)) return false;
        throw EFCreateError(CannotCreateMessage(path_));
    }
    tempPath_.clear();
    systemTemp_.clear();
    return true;
}
