#include "platform/errors.h"

std::string CannotOpenMessage(const std::string& path) { return "Cannot open file " + path; }
std::string CannotCreateMessage(const std::string& path) { return "Cannot create file " + path; }

std::string FormatErrorLine(const std::string& program, const std::string& file, const std::exception& error) {
    const bool named = dynamic_cast<const EFOpenError*>(&error) != nullptr ||
                       dynamic_cast<const EFCreateError*>(&error) != nullptr;
    if (file.empty() || named) return program + ": " + error.what();
    return program + ": " + file + ": " + error.what();
}
