// Errors: Exception and its E-classes, each carrying a fixed message text.
//
// Exception
//   EConvertError                  a text that is not a number
//   EStreamError                   the base of the file errors below
//     EFOpenError                  an input file that cannot be opened
//     EFCreateError                an output file that cannot be created
//     EFilerError
//       EReadError                 a file that ends too early
//       EWriteError                a file that takes fewer bytes than written
//   EInvalidGraphic                a file that is not an image we can read
#pragma once

#include <stdexcept>
#include <string>

class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string& message) : std::runtime_error(message) {}
    std::string Message() const { return what(); }
};

#define PIXBAKE_ERROR_CLASS(Name, Base)                                          \
    class Name : public Base {                                                   \
    public:                                                                      \
        explicit Name(const std::string& message) : Base(message) {}             \
    }

PIXBAKE_ERROR_CLASS(EConvertError, Exception);
PIXBAKE_ERROR_CLASS(EStreamError, Exception);
PIXBAKE_ERROR_CLASS(EFOpenError, EStreamError);
PIXBAKE_ERROR_CLASS(EFCreateError, EStreamError);
PIXBAKE_ERROR_CLASS(EFilerError, EStreamError);
PIXBAKE_ERROR_CLASS(EReadError, EFilerError);
PIXBAKE_ERROR_CLASS(EWriteError, EFilerError);
PIXBAKE_ERROR_CLASS(EInvalidGraphic, Exception);

#undef PIXBAKE_ERROR_CLASS

// The message texts, fixed because scripts and users match on them.
inline constexpr const char* kMsgStreamRead = "Stream read error";
inline constexpr const char* kMsgStreamWrite = "Stream write error";
inline constexpr const char* kMsgInvalidBitmap = "Bitmap image is not valid";
std::string CannotOpenMessage(const std::string& path);    // "Cannot open file %s"
std::string CannotCreateMessage(const std::string& path);  // "Cannot create file %s"
