// Finding files on Windows: FindFirstFileExW over a folder's names, which
// tells folders, links (reparse points) and files apart without opening them.
#include "platform/file_search.h"

#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/file_paths.h"
#include "platform/wide_text.h"

namespace {

// Closes the search when it goes.
class Search {
public:
    Search(const std::wstring& pattern, WIN32_FIND_DATAW& data)
        : handle_(FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr,
                                   FIND_FIRST_EX_LARGE_FETCH)) {}
    Search(const Search&) = delete;
    Search& operator=(const Search&) = delete;
    ~Search() {
        if (handle_ != INVALID_HANDLE_VALUE) FindClose(handle_);
    }
    bool Found() const { return handle_ != INVALID_HANDLE_VALUE; }
    bool Next(WIN32_FIND_DATAW& data) { return FindNextFileW(handle_, &data) != 0; }

private:
    HANDLE handle_;
};

// The system's reason as the C library words it, as the POSIX build says it.
std::string ReasonOf(DWORD error) {
    switch (error) {
        case ERROR_ACCESS_DENIED: return std::strerror(EACCES);
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND: return std::strerror(ENOENT);
        case ERROR_DIRECTORY: return std::strerror(ENOTDIR);
        default: return std::strerror(EIO);
    }
}

void WalkFolder(const std::string& folder, const std::string& below, std::vector<FoundEntry>& found) {
    const std::string path = below.empty() ? folder : PathInFolder(folder, below);
    WIN32_FIND_DATAW data;
    Search search(SystemPath(PathInFolder(path, "*")), data);
    if (!search.Found()) {
        // An empty folder still lists "." and "..": nothing found is a failure.
        found.push_back({path, below, ReasonOf(GetLastError())});
        return;
    }
    std::vector<std::string> folders;
    do {
        const std::string name = Utf8(data.cFileName);
        if (name == "." || name == "..") continue;
        const std::string inside = below.empty() ? name : PathInFolder(below, name);
        const bool isFolder = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        const bool isLink = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
        // A link to a folder (or a junction) is not followed; one to a file
        // is opened as the file.
        if (isFolder && !isLink)
            folders.push_back(inside);
        else if (!isFolder && IsImageName(name))
            found.push_back({PathInFolder(folder, inside), inside, ""});
    } while (search.Next(data));
    for (const std::string& inside : folders) WalkFolder(folder, inside, found);
}

// The name in capitals, as the file system compares names.
std::u16string Capitals(const std::wstring& name) {
    std::wstring capitals(name.size(), L'\0');
    const int length = static_cast<int>(name.size());
    if (LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, name.data(), length, capitals.data(), length, nullptr,
                      nullptr, 0) != length)
        capitals = name;
    return std::u16string(capitals.begin(), capitals.end());
}

// The folder part of a word as typed, up to its last separator (or "C:"),
// and the pattern after it.
size_t PatternStart(const std::string& word) {
    const size_t separator = word.find_last_of(kFolderSeparators);
    if (separator != std::string::npos) return separator + 1;
    return word.size() >= 2 && word[1] == ':' ? 2 : 0;
}

// The paths the pattern matches, sorted; none when it matches nothing.
std::vector<std::string> Expand(const std::string& word) {
    const size_t start = PatternStart(word);
    const std::u16string pattern = Capitals(Wide(word.substr(start)));
    std::vector<std::string> names;
    WIN32_FIND_DATAW data;
    Search search(SystemPath(word), data);
    if (!search.Found()) return {};
    do {
        const std::wstring name = data.cFileName;
        if (name == L"." || name == L"..") continue;
        // The system matches short 8.3 names too ("*.bmp" would take
        // "picture.bmpx" by its "PICTUR~1.BMP"): the long name decides.
        if (MatchesPattern(pattern, Capitals(name))) names.push_back(Utf8(name));
    } while (search.Next(data));
    std::sort(names.begin(), names.end());
    for (std::string& name : names) name = word.substr(0, start) + name;
    return names;
}

}  // namespace

std::vector<FoundEntry> FindImages(const std::string& folder) {
    std::vector<FoundEntry> found;
    WalkFolder(folder, "", found);
    std::sort(found.begin(), found.end(),
              [](const FoundEntry& a, const FoundEntry& b) { return SortsBefore(a.below, b.below); });
    return found;
}

void MakeFoldersOnTheWay(const std::string& path, size_t from) {
    for (size_t end = path.find_first_of(kFolderSeparators, from + 1); end != std::string::npos;
         end = path.find_first_of(kFolderSeparators, end + 1))
        CreateDirectoryW(SystemPath(path.substr(0, end)).c_str(), nullptr);
}

std::vector<std::string> ExpandWildcards(const std::vector<std::string>& words) {
    std::vector<std::string> expanded;
    for (const std::string& word : words) {
        std::vector<std::string> matches;
        if (word.find_first_of("*?") != std::string::npos) matches = Expand(word);
        if (matches.empty())
            expanded.push_back(word);
        else
            expanded.insert(expanded.end(), matches.begin(), matches.end());
    }
    return expanded;
}
