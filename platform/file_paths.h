// Paths as this system reads them: the file name at a path's end, a path in
// a folder, a spelling of a path to compare, and what a path names on the
// disk, so that a batch can tell which of its files may be one file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#ifndef _WIN32
#include <sys/stat.h>
#endif

// What ends a folder name in a path: "/", and on Windows "\" too. (A
// drive's "C:" ends one as well where a path may start with it.)
#ifdef _WIN32
inline constexpr const char* kFolderSeparators = "\\/";
inline constexpr char kFolderSeparator = '\\';  // the one that paths are written with
#else
inline constexpr const char* kFolderSeparators = "/";
inline constexpr char kFolderSeparator = '/';
#endif

// The part after the last folder separator ("/", on Windows also "\" and a
// drive's "C:"): "art/hero.bmp" gives "hero.bmp".
std::string FileNameOf(const std::string& path);

// `name` in `folder`: "out" and "hero.tsa" give "out/hero.tsa" (on Windows
// "out\hero.tsa"); a folder that ends in a separator, or a drive alone
// ("C:"), takes the name straight after it.
std::string PathInFolder(const std::string& folder, const std::string& name);

// The path spelt one way: no "." components or repeated separators, and on
// Windows "\" for "/" and capitals for small letters, as the file system
// ignores case. Two paths with one spelling name one file; two spellings
// may still name one file (links, "..").
std::string ComparableName(const std::string& path);

// ComparableName(a) == ComparableName(b), mostly told without making either.
bool SameComparableName(const std::string& a, const std::string& b);

// What a path names, links followed.
struct FileFacts {
    enum class Kind {
        Missing,  // nothing at the path
        Regular,  // a file
        Folder,
        Other,    // a FIFO, a device, a link to nothing, or a path that cannot be looked at
    };
    Kind kind = Kind::Missing;
    // The file itself, whatever path names it: for Regular and Folder.
    uint64_t volume = 0;
    uint64_t file = 0;
    uint64_t size = 0;  // a Regular file's length

    bool SameFile(const FileFacts& other) const {
        return (kind == Kind::Regular || kind == Kind::Folder) && kind == other.kind && volume == other.volume &&
               file == other.file;
    }
};

FileFacts LookAtPath(const std::string& path);

#ifndef _WIN32
// What the system says of a file (stat, fstat), as LookAtPath tells it.
FileFacts FactsOf(const struct stat& info);
#endif

// Whether anything is at the path: a file, a folder, a device, even a link
// to nothing. A path that cannot be looked at counts as free.
bool SomethingIsAt(const std::string& path);

// Removes the file at the path (a link itself, not what it names); false
// when nothing was removed.
bool RemoveFile(const std::string& path);

#ifdef _WIN32
// The UTF-8 path as the wide calls that open, make, move and look at files
// take it. A path whose full form is too long for the plain calls (260
// characters, MAX_PATH, with its end) is given as that full form after
// "\\?\" ("\\?\UNC\" for a share), which lifts the limit; any other path
// goes as written, so that devices such as NUL and CON stay devices.
std::wstring SystemPath(std::string_view path);
#endif
