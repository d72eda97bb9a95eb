// Names of files made beside other files.
#pragma once

#include <string>

// The path up to and including the last "." of its file name, then
// `extension`; a file name without "." gets "." and `extension` appended. The
// file name follows the last "/" (on Windows the last "\" or "/"), so a "."
// in a folder name is no extension. pixbake names its packets so, tsatool
// the BMP images it unpacks; the CMake package repeats the rule for the
// packets it names (cmake/pixbake_add_packets.cmake).
std::string ReplaceExtension(const std::string& path, const std::string& extension);
