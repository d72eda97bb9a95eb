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
//   EInvalidGraphic                a file that is not an image we can read, and why
#pragma once

#include <cstdint>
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

#undef PIXBAKE_ERROR_CLASS

// Why an image file was refused. Users see only the message; the cause lets
// tests tell one refusal from another. Unsupported: a kind of file we do not
// read. Malformed: a file that contradicts itself or its format.
enum class GraphicCause {
    NotAnImage,              // no signature of a format we know ("BM")
    UnsupportedHeader,       // a header size that is no header we read
    UnsupportedDepth,        // bits per pixel other than 1, 4, 8, 16, 24 and 32
    UnsupportedCompression,  // unknown, or not at this depth (JPEG, PNG, Huffman, RLE24)
    UnsupportedTopDownRuns,  // run-length data stored top-down
    MalformedHeader,         // planes other than 1, a negative width, a height of INT32_MIN
    MalformedDataOffset,     // pixel data inside the headers or past the end of the file
    MalformedData,           // a PNG's chunks or image data that break the format
    TooLarge,                // more pixels than the loader's limit
    NoWholeFrame,            // smaller than one frame of the layout asked for (--frames)
};

class EInvalidGraphic : public Exception {
public:
    EInvalidGraphic(GraphicCause cause, const std::string& message) : Exception(message), cause_(cause) {}
    GraphicCause Cause() const { return cause_; }

private:
    GraphicCause cause_;
};

// The message texts, fixed because scripts and users match on them.
inline constexpr const char* kMsgStreamRead = "Stream read error";
inline constexpr const char* kMsgStreamWrite = "Stream write error";
inline constexpr const char* kMsgInvalidBitmap = "Bitmap image is not valid";
// What a program says of a file whose conversion or unpacking ran out of
// memory, when it goes on with the next file.
inline constexpr const char* kMsgOutOfMemory = "Out of memory";
// "PNG image is not valid (<reason>)": the reason is the decoder's.
std::string InvalidPngMessage(const std::string& reason);
// An image of more pixels than the reader takes, `format` being "Bitmap" or
// "PNG": "PNG image is too large (17 x 9 pixels; the limit is 100 pixels)".
std::string TooLargeMessage(const char* format, uint64_t width, uint64_t height, uint64_t limit);
// An image with a side longer than the reader takes, told before its other
// side is known; `which` is "wide" or "high":
// "PNG image is too large (more than 268435456 pixels wide)".
std::string TooLongASideMessage(const char* format, uint64_t side, const char* which);
// "Cannot open file %s" and "Cannot create file %s". Where the system
// refused for want of descriptors (`systemError` EMFILE or ENFILE), which
// says nothing about the file, its reason follows in parentheses:
// "Cannot open file a.bmp (Too many open files)".
std::string CannotOpenMessage(const std::string& path, int systemError = 0);
std::string CannotCreateMessage(const std::string& path, int systemError = 0);

// The line a program prints on standard error for a failure (without the
// line end): "<program>: <file>: <message>", or "<program>: <message>" when
// no file was being handled or the message names the file itself, as those
// of EFOpenError and EFCreateError do.
std::string FormatErrorLine(const std::string& program, const std::string& file, const std::exception& error);
