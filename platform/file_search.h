// Finding files: the images in a folder and its sub-folders, and on Windows
// the files a wildcard pattern on the command line stands for. The portable
// part is in file_search.cpp; the system's calls are in
// file_search_posix.cpp and file_search_windows.cpp.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Whether the file name ends in ".bmp" or ".png", in any case of the letters.
bool IsImageName(const std::string& name);

// One thing a walk through a folder finds: an image file, or a folder in it
// that could not be read.
struct FoundEntry {
    // The path: the folder as given, then the names below it ("art/sub/c.png";
    // on Windows "art\sub\c.png").
    std::string path;
    // The part of the path below the folder ("sub/c.png"), or "" for the
    // folder itself.
    std::string below;
    // Empty for an image; for a folder that could not be read, why
    // ("Permission denied").
    std::string failure;
    // The image's own entry in its folder, no link (where the system tells).
    bool ownEntry = false;
};

// Every .bmp and .png file (any case of the extension) in the folder and its
// sub-folders, and each folder that could not be read, in byte order of
// their paths below the folder written with "/" (so "a.png" comes before
// "a/b.png", and "B.png" before "a.png"), the same on every system. A link
// met on the way is taken when it leads to a file, and never followed into a
// folder, so the walk ends however the links loop; the folder given is
// opened as named, a link to it followed. A folder that cannot be read is
// listed and its contents passed over.
std::vector<FoundEntry> FindImages(const std::string& folder);

// Makes the folders of the path that end after its first `from` bytes
// ("out/sub/deeper/c.tsa" with `from` 3 makes "out/sub" and
// "out/sub/deeper"), leaving those that are there. What cannot be made is
// left: writing into it then fails as it would.
void MakeFoldersOnTheWay(const std::string& path, size_t from);

// The words with each pattern of "*" and "?" in its last part put in place of
// the files and folders it matches, sorted by the bytes of their names; a
// pattern that matches nothing stays as given. Only on Windows, where no
// shell expands them (and no file name can hold them): elsewhere the words
// come back as they are.
std::vector<std::string> ExpandWildcards(const std::vector<std::string>& words);

// Whether path `a` below a folder comes before `b` in FindImages's order:
// the byte order of the paths written with "/" between the names, on every
// system.
bool SortsBefore(const std::string& a, const std::string& b);

// Whether the name matches the pattern, "*" any run of characters and "?"
// one, in UTF-16 as Windows counts them. Letters are compared as given:
// the Windows part passes both in capitals, as its file system compares.
bool MatchesPattern(std::u16string_view pattern, std::u16string_view name);
