// Finding files on POSIX systems: folders read a descriptor at a time, each
// sub-folder opened relative to its parent without following a link.
#include "platform/file_search.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file_paths.h"

namespace {

// Reads the open folder `fd` (taken over and closed), whose path below the
// walk's folder is `below`, into `found`, and the folders in it after it.
void WalkFolder(int fd, const std::string& folder, const std::string& below, std::vector<FoundEntry>& found) {
    DIR* listing = fdopendir(fd);
    if (listing == nullptr) {
        found.push_back({below.empty() ? folder : PathInFolder(folder, below), below, std::strerror(errno)});
        close(fd);
        return;
    }
    std::vector<std::string> folders;
    while (const dirent* entry = readdir(listing)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        unsigned char type = entry->d_type;
        struct stat info;
        if (type == DT_UNKNOWN) {
            if (fstatat(dirfd(listing), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
            type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISLNK(info.st_mode) ? DT_LNK : S_ISREG(info.st_mode) ? DT_REG : 0;
        }
        const std::string path = below.empty() ? name : PathInFolder(below, name);
        if (type == DT_DIR) {
            folders.push_back(path);
        } else if (IsImageName(name)) {
            // A link counts where it leads to a file; one to a folder is not
            // followed.
            if (type == DT_LNK &&
                (fstatat(dirfd(listing), name.c_str(), &info, 0) != 0 || !S_ISREG(info.st_mode)))
                continue;
            if (type == DT_REG || type == DT_LNK)
                found.push_back({PathInFolder(folder, path), path, "", type == DT_REG});
        }
    }
    for (const std::string& path : folders) {
        // O_NOFOLLOW: a link that took the folder's place meanwhile is not
        // followed either.
        const int sub = openat(dirfd(listing), FileNameOf(path).c_str(),
                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) {
            if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP)
                found.push_back({PathInFolder(folder, path), path, std::strerror(errno)});
            continue;
        }
        WalkFolder(sub, folder, path, found);
    }
    closedir(listing);
}

}  // namespace

std::vector<FoundEntry> FindImages(const std::string& folder) {
    std::vector<FoundEntry> found;
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        found.push_back({folder, "", std::strerror(errno)});
    else
        WalkFolder(fd, folder, "", found);
    std::sort(found.begin(), found.end(),
              [](const FoundEntry& a, const FoundEntry& b) { return SortsBefore(a.below, b.below); });
    return found;
}

void MakeFoldersOnTheWay(const std::string& path, size_t from) {
    // The files of one folder come one after another: its path, once made
    // or found, is not asked of the system again.
    static std::mutex mutex;
    static std::string last;
    const size_t folderEnd = path.rfind('/');
    if (folderEnd == std::string::npos || folderEnd <= from) return;
    const std::string folder = path.substr(0, folderEnd);
    {
        std::lock_guard<std::mutex> hold(mutex);
        if (folder == last) return;
    }
    for (size_t end = path.find('/', from + 1); end != std::string::npos; end = path.find('/', end + 1))
        if (path[end - 1] != '/') mkdir(path.substr(0, end).c_str(), 0777);
    struct stat info;
    if (stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return;
    std::lock_guard<std::mutex> hold(mutex);
    last = folder;
}

std::vector<std::string> ExpandWildcards(const std::vector<std::string>& words) { return words; }
