#include "platform/errors.h"

#include <cerrno>
#include <cstring>

namespace {

std::string SystemReason(int systemError) {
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

std::string FormatErrorLine(const std::string& program, const std::string& file, const std::exception& error) {
    const bool named = dynamic_cast<const EFOpenError*>(&error) != nullptr ||
                       dynamic_cast<const EFCreateError*>(&error) != nullptr;
    if (file.empty() || named) return program + ": " + error.what();
    return program + ": " + file + ": " + error.what();
}
