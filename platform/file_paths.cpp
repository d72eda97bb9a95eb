// Paths as this system reads them.
#include "platform/file_paths.h"

#include <string_view>

#ifdef _WIN32
#include <windows.h>

#include "platform/wide_text.h"
#endif

namespace {

bool IsSeparator(char c) {
#ifdef _WIN32
    return c == '/' || c == '\\';
#else
    return c == '/';
#endif
}

#ifdef _WIN32
// Every letter of the name as a capital, the way the file system compares
// names: by the same table whatever the user's language (an "i" is an "I",
// "é" is "É").
std::string CapitalsOf(const std::string& name) {
    const std::wstring wide = Wide(name);
    const int length = static_cast<int>(wide.size());
    std::wstring capitals(wide.size(), L'\0');
    if (LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide.data(), length, capitals.data(), length, nullptr,
                      nullptr, 0) != length)
        return name;
    return Utf8(capitals);
}
#endif

// The part of the path that names where it starts: "/" on POSIX; on Windows
// "\\" (a share, or a path for the system's own namespace), "C:" or "C:\".
size_t RootLength(const std::string& path) {
#ifdef _WIN32
    if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) return 2;
    if (path.size() >= 2 && path[1] == ':') return path.size() >= 3 && IsSeparator(path[2]) ? 3 : 2;
#endif
    return !path.empty() && IsSeparator(path[0]) ? 1 : 0;
}

}  // namespace

std::string FileNameOf(const std::string& path) {
#ifdef _WIN32
    const size_t separator = path.find_last_of(kFolderSeparators);
#else
    const size_t separator = path.rfind('/');
#endif
    if (separator != std::string::npos) return path.substr(separator + 1);
#ifdef _WIN32
    if (path.size() >= 2 && path[1] == ':') return path.substr(2);
#endif
    return path;
}

std::string PathInFolder(const std::string& folder, const std::string& name) {
    if (folder.empty() || IsSeparator(folder.back())) return folder + name;
#ifdef _WIN32
    if (folder.size() == 2 && folder[1] == ':') return folder + name;
#endif
    return folder + kFolderSeparator + name;
}

std::string ComparableName(const std::string& path) {
    const size_t root = RootLength(path);
    std::string name = path.substr(0, root);
    for (char& c : name)
        if (IsSeparator(c)) c = kFolderSeparator;
    const size_t named = name.size();
    for (size_t start = root; start < path.size();) {
        size_t end = start;
        while (end < path.size() && !IsSeparator(path[end])) ++end;
        const std::string_view part = std::string_view(path).substr(start, end - start);
        if (!part.empty() && part != ".") {
            if (name.size() > named && !IsSeparator(name.back())) name += kFolderSeparator;
            name += part;
        }
        start = end + 1;
    }
    if (name.empty()) return ".";
#ifdef _WIN32
    bool ascii = true;
    for (char& c : name) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
    }
    if (!ascii) name = CapitalsOf(name);
#endif
    return name;
}

#ifndef _WIN32
namespace {

// The last name of the path that is no ".", as ComparableName ends with it;
// empty for a path of "." and separators alone.
std::string_view LastName(std::string_view path) {
    for (;;) {
        while (!path.empty() && IsSeparator(path.back())) path.remove_suffix(1);
        const size_t separator = path.rfind('/');
        const size_t start = separator == std::string_view::npos ? 0 : separator + 1;
        if (path.substr(start) != ".") return path.substr(start);
        path = path.substr(0, start);
    }
}

}  // namespace
#endif

bool SameComparableName(const std::string& a, const std::string& b) {
#ifndef _WIN32
    // Paths whose last names differ are spelt apart: the pairs a batch
    // compares mostly are. (Windows compares names in capitals, the
    // system's table for them.)
    if (LastName(a) != LastName(b)) return false;
#endif
    return ComparableName(a) == ComparableName(b);
}

#ifdef _WIN32

std::wstring SystemPath(std::string_view path) {
    const std::wstring wide = Wide(path);
    // The system's own namespaces ("\\?\", "\\.\") are taken as written.
    if (wide.rfind(L"\\\\?\\", 0) == 0 || wide.rfind(L"\\\\.\\", 0) == 0) return wide;
    std::wstring full(MAX_PATH, L'\0');
    DWORD length = GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length >= full.size()) {
        full.resize(length);
        length = GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    }
    if (length == 0 || length >= full.size() || length < MAX_PATH) return wide;
    full.resize(length);
    // A device's name, such as "\\.\NUL" for "C:\long\...\NUL".
    if (full.rfind(L"\\\\?\\", 0) == 0 || full.rfind(L"\\\\.\\", 0) == 0) return full;
    if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

FileFacts LookAtPath(const std::string& path) {
    FileFacts facts;
    // The system's device namespace ("\\.\pipe\name"): opening one may
    // already do something, so it is not looked at.
    if (path.rfind("\\\\.\\", 0) == 0 || path.rfind("//./", 0) == 0) {
        facts.kind = FileFacts::Kind::Other;
        return facts;
    }
    const std::wstring name = SystemPath(path);
    if (GetFileAttributesW(name.c_str()) == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        const bool missing = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
        facts.kind = missing ? FileFacts::Kind::Missing : FileFacts::Kind::Other;
        return facts;
    }
    facts.kind = FileFacts::Kind::Other;
    // No access asked: only the file's identity is read.
    const HANDLE file = CreateFileW(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return facts;
    BY_HANDLE_FILE_INFORMATION info = {};
    if (GetFileType(file) == FILE_TYPE_DISK && GetFileInformationByHandle(file, &info)) {
        const bool folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        facts.kind = folder ? FileFacts::Kind::Folder : FileFacts::Kind::Regular;
        facts.volume = info.dwVolumeSerialNumber;
        facts.file = uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow;
        facts.size = uint64_t{info.nFileSizeHigh} << 32 | info.nFileSizeLow;
    }
    CloseHandle(file);
    return facts;
}

bool SomethingIsAt(const std::string& path) {
    // Links, as any reparse point, are not followed.
    return GetFileAttributesW(SystemPath(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool RemoveFile(const std::string& path) { return DeleteFileW(SystemPath(path).c_str()) != FALSE; }

#else

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

FileFacts LookAtPath(const std::string& path) {
    FileFacts facts;
    // Most paths name a file or nothing at all: one call tells. A link is
    // followed with a second.
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) {
        facts.kind = errno == ENOENT || errno == ENOTDIR ? FileFacts::Kind::Missing : FileFacts::Kind::Other;
        return facts;
    }
    // A link to nothing, or one that cannot be followed, cannot be told.
    if (S_ISLNK(info.st_mode) && stat(path.c_str(), &info) != 0) {
        facts.kind = FileFacts::Kind::Other;
        return facts;
    }
    return FactsOf(info);
}

FileFacts FactsOf(const struct stat& info) {
    FileFacts facts;
    facts.kind = S_ISREG(info.st_mode)   ? FileFacts::Kind::Regular
                 : S_ISDIR(info.st_mode) ? FileFacts::Kind::Folder
                                         : FileFacts::Kind::Other;
    facts.volume = static_cast<uint64_t>(info.st_dev);
    facts.file = static_cast<uint64_t>(info.st_ino);
    facts.size = facts.kind == FileFacts::Kind::Regular ? static_cast<uint64_t>(info.st_size) : 0;
    return facts;
}

bool SomethingIsAt(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

bool RemoveFile(const std::string& path) { return unlink(path.c_str()) == 0; }

#endif
