// Names of files made beside other files.
#include "platform/file_names.h"

#include "platform/file_paths.h"  // kFolderSeparators

std::string ReplaceExtension(const std::string& path, const std::string& extension) {
    // On Windows a drive prefix such as the "C:" of "C:name.bmp" ends a
    // folder name too, but it holds no "." that could be taken for the
    // extension, so it needs no rule of its own.
    const size_t slash = path.find_last_of(kFolderSeparators);
    const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    const size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || dot < nameStart) return path + "." + extension;
    return path.substr(0, dot + 1) + extension;
}
