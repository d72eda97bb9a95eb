/*
 * Builds the fixed message texts for file and image errors, and the line printed on standard error
 * for a failure. The open and create messages share one helper that adds the system's reason only
 * when descriptors ran out, and FormatErrorLine leaves out the file name when the error's own
 * message already holds it.
 */
#include "platform/errors.h"

#include <cerrno>
#include <cstring>

namespace {

std::string SystemReason(int systemError) {
    // Any other error, including 0 or ENOENT, adds nothing, so the message is just "Cannot open
    // file a.bmp".
    if (systemError != EMFILE && systemError != ENFILE) return "";
    return std::string(" (") + std::strerror(systemError) + ")";
}

}  // namespace

std::string CannotOpenMessage(const std::string& path, int systemError) {
    return "Cannot open file " + path + SystemReason(systemError);
}

std::string CannotCreateMessage(const std::string& path, int systemError) {
    return "Cannot create file " + path + SystemReason(systemError);
}

std::string InvalidPngMessage(const std::string& reason) { return "PNG image is not valid (" + reason + ")"; }

std::string TooLargeMessage(const char* format, uint64_t width, uint64_t height, uint64_t limit) {
    return std::string(format) + " image is too large (" + std::to_string(width) + " x " + std::to_string(height) +
           " pixels; the limit is " + std::to_string(limit) + " pixels)";
}

std::string TooLongASideMessage(const char* format, uint64_t side, const char* which) {
    return std::string(format) + " image is too large (more than " + std::to_string(side) + " pixels " + which +
           ")";
}

std::string FormatErrorLine(const std::string& program, const std::string& file, const std::exception& error) {
    // dynamic_cast tests the thrown object's real type, so an EFOpenError caught as std::exception
    // still counts.
    const bool named = dynamic_cast<const EFOpenError*>(&error) != nullptr ||
                       dynamic_cast<const EFCreateError*>(&error) != nullptr;
    if (file.empty() || named) return program + ": " + error.what();
    // With "pixbake", "a.bmp" and an EReadError, this gives "pixbake: a.bmp: Stream read error".
    return program + ": " + file + ": " + error.what();
}
