// Finding files: the rules every system shares.
#include "platform/file_search.h"

#include <algorithm>

#include "platform/file_paths.h"

bool IsImageName(const std::string& name) {
    if (name.size() < 4 || name[name.size() - 4] != '.') return false;
    std::string extension = name.substr(name.size() - 3);
    for (char& c : extension)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return extension == "bmp" || extension == "png";
}

bool SortsBefore(const std::string& a, const std::string& b) {
    // A byte at a time, the separator read as "/": a tree's thousands of
    // paths are sorted without a copy of any.
    const auto key = [](char c) { return static_cast<unsigned char>(c == kFolderSeparator ? '/' : c); };
    const size_t common = std::min(a.size(), b.size());
    for (size_t i = 0; i < common; ++i)
        if (a[i] != b[i]) return key(a[i]) < key(b[i]);
    return a.size() < b.size();
}

bool MatchesPattern(std::u16string_view pattern, std::u16string_view name) {
    // Left to right; at a mismatch, the last "*" takes one character more.
    size_t p = 0, n = 0;
    size_t star = std::u16string_view::npos, starName = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == u'?' || pattern[p] == name[n])) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == u'*') {
            star = p++;
            starName = n;
        } else if (star != std::u16string_view::npos) {
            p = star + 1;
            n = ++starName;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == u'*') ++p;
    return p == pattern.size();
}
