// Text to 32-bit integer, in the one syntax the command line accepts.
//
// Accepted: leading spaces (not tabs), then either an optional sign and
// decimal digits within int32, or one of the prefixes $ x X 0x 0X and 1..n hex
// digits whose value fits 32 bits (taken as a bit pattern: FFFFFFFF is -1).
// Nothing may follow the last digit. The CMake package repeats this syntax
// (cmake/pixbake_add_packets.cmake) to check NUMBERS before pixbake is built.
#pragma once

#include <cstdint>
#include <string>

// Throws EConvertError "'<text>' is not a valid integer value".
int32_t ParseNumberStrict(const std::string& text);
int32_t ParseNumberOrDefault(const std::string& text, int32_t fallback);
