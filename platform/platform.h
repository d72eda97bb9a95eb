// The platform layer: the small set of services the converter stands on.
//
//   errors    Exception and its E-classes, each carrying a fixed message text
//   numbers   ParseNumberStrict / ParseNumberOrDefault (decimal or $/x/0x hex)
//   streams   TMemoryStream (growable byte buffer), TFileStream (a packet file
//             written beside its destination and moved into place on Commit)
//   bitmap    TBitmap: a BMP loader that hands out rows of colour values
//   console   standard output set-up and the key wait after the usage text
//
// Files and the console differ by system: *_posix.cpp and *_windows.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

// ---------------------------------------------------------------- errors --
//
// Exception
//   EConvertError                  a text that is not a number
//   EStreamError                   the base of the file errors below
//     EFOpenError                  an input file that cannot be opened
//     EFCreateError                an output file that cannot be created
//     EFilerError
//       EReadError                 a file that ends too early
//       EWriteError                a file that takes fewer bytes than written
//   EInvalidGraphic                a file that is not a bitmap we can read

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

// --------------------------------------------------------------- numbers --
//
// Accepted: leading spaces (not tabs), then either an optional sign and
// decimal digits within int32, or one of the prefixes $ x X 0x 0X and 1..n hex
// digits whose value fits 32 bits (taken as a bit pattern: FFFFFFFF is -1).
// Nothing may follow the last digit.

// Throws EConvertError "'<text>' is not a valid integer value".
int32_t ParseNumberStrict(const std::string& text);
int32_t ParseNumberOrDefault(const std::string& text, int32_t fallback);

// --------------------------------------------------------------- streams --

// A growable byte buffer. Growth failure throws std::bad_alloc.
class TMemoryStream {
public:
    TMemoryStream() = default;
    TMemoryStream(const TMemoryStream&) = delete;
    TMemoryStream& operator=(const TMemoryStream&) = delete;
    ~TMemoryStream();

    void Write(const void* bytes, size_t count);  // append at the end
    void SetSize(size_t size);  // bytes beyond the old size are undefined
    size_t Size() const { return size_; }
    uint8_t* Memory() { return data_; }
    const uint8_t* Memory() const { return data_; }


private:
    void Reserve(size_t capacity);

    uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

// An input file, read no further than its reader asks. The reader asks for
// pieces, Read(offset, count), at offsets that never go back before the
// previous piece's start: a pipe or a device is read once, in order, and the
// bytes between two pieces are skipped, not kept. A regular file is read only
// where asked (a piece of 1 MiB or more is mapped into memory instead, so its
// bytes are neither copied nor zero-filled first); its length is known from
// the start, so Holds() answers without reading.
//
// Should the file shrink while a piece is mapped, the missing bytes read as
// zeros and Check() then throws EReadError "Stream read error" instead of the
// process dying of SIGBUS.
class TFileView {
public:
    TFileView() = default;
    TFileView(const TFileView&) = delete;
    TFileView& operator=(const TFileView&) = delete;
    ~TFileView();

    // Throws EFOpenError when the file cannot be opened (or is a directory).
    void Open(const std::string& path);
    // Makes the `count` bytes from `offset` on readable at Data(), or as many
    // of them as the file holds, and returns how many that is. The previous
    // piece's bytes are let go. Throws EReadError when reading fails.
    size_t Read(uint64_t offset, uint64_t count);
    // Whether the file holds at least `length` bytes. A pipe is read up to
    // there when it must be, its bytes skipped and the last piece let go.
    bool Holds(uint64_t length);
    // A regular file's length, known without reading; 0 for anything else.
    uint64_t KnownLength() const { return regular_ ? length_ : 0; }
    const uint8_t* Data() const { return data_; }
    size_t Size() const { return size_; }
    // Closes the file; the last piece stays readable.
    void Close();
    void Check() const;  // throws EReadError if the file was cut short meanwhile

private:
    size_t ReadAt(uint64_t offset, uint8_t* to, size_t count);  // a regular file, anywhere
    size_t ReadNext(uint8_t* to, size_t count);                 // anything else, in order
    void Skip(uint64_t count);
    bool MapPiece(uint64_t offset, size_t count);
    void Unmap();

#ifdef _WIN32
    void* handle_ = nullptr;  // the HANDLE of the file
#else
    int fd_ = -1;
#endif
    bool regular_ = false;   // read anywhere, its length known
    uint64_t length_ = 0;    // a regular file's length when it was opened
    uint64_t position_ = 0;  // anything else: how many bytes were taken from it
    bool ended_ = false;     // anything else: its end was seen
    uint64_t bufferStart_ = 0;  // the file offset of buffer_'s first byte
    TMemoryStream buffer_;      // the bytes read: the last piece, from its start on
    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
    void* mapping_ = nullptr;  // set when the last piece is mapped
    size_t mappingSize_ = 0;
};

// The output file of one packet. The bytes go to a temporary file in the
// destination's folder; Commit() moves it over the destination, so a failure
// at any point leaves whatever was there untouched. Without Commit() the
// destructor removes the temporary file.
//
// Replacing, a destination that is a symbolic link gets the file the link
// names, but only where the system itself would follow the link: in a sticky
// folder that anyone may write to (such as /tmp), a link that belongs to
// neither the caller nor the folder's owner is refused, since anyone could
// have planted it there. The new file takes the owner and group of the one
// it replaces where the caller may give them (root; a group the caller is
// in), and its permission bits without setuid, setgid and sticky. A device
// or a FIFO in the destination's place is written as it is; a FIFO that no
// one reads is refused at once instead of waiting for a reader.
//
// Throws EFCreateError "Cannot create file <path>" when the destination
// cannot be created or replaced, EWriteError "Stream write error" when the
// bytes do not all reach the disk (or the reader of a FIFO goes away).
class TFileStream {
public:
    // What Commit() does with a file that is already at the destination.
    enum class Existing { Replace, Keep };

    explicit TFileStream(const std::string& path, Existing existing = Existing::Replace);
    TFileStream(const TFileStream&) = delete;
    TFileStream& operator=(const TFileStream&) = delete;
    ~TFileStream();

    void Write(const void* bytes, size_t count);
    // Puts the file in place and returns true. With Existing::Keep, whatever
    // is at the destination by then (a file, a link, even one that appeared
    // after the stream was opened) stays as it is: the new file is removed
    // and Commit() returns false.
    bool Commit();

private:
    void Discard() noexcept;

    std::string path_;      // the destination as named, for messages
    std::string target_;    // the file that gets replaced (links followed)
    std::string tempPath_;  // empty when writing straight to the destination
    bool keepExisting_ = false;
#ifdef _WIN32
    void* handle_ = nullptr;  // the HANDLE of the file being written
#else
    int fd_ = -1;
#endif
};

// ---------------------------------------------------------------- bitmap --

// Images larger than this are refused before any pixel storage is allocated:
// 2^28 pixels (16384 x 16384) keep every working buffer below 1 GiB.
inline constexpr uint64_t kMaxPixels = uint64_t{1} << 28;

// The colour of pixels that run-length codes skip: the transparency key.
inline constexpr uint32_t kSkippedColour = 0x00FF00FF;

// A decoded BMP image. Colour values are 0x00BBGGRR.
class TBitmap {
public:
    TBitmap();
    ~TBitmap();
    TBitmap(const TBitmap&) = delete;
    TBitmap& operator=(const TBitmap&) = delete;

    // Replaces the image with the one in the file. A 0-byte file is an empty
    // image. Throws EFOpenError, EReadError or EInvalidGraphic.
    void LoadFromFile(const std::string& path);
    // The same from bytes already in memory, with an optional lower pixel
    // limit (the fuzz targets keep images small so that they run fast).
    void LoadFromMemory(const uint8_t* bytes, size_t size, uint64_t maxPixels = kMaxPixels);

    int Width() const;
    int Height() const;  // positive, however the rows are stored

    // Writes the Width() colour values of row y (0 = top row as displayed).
    void ReadRow(int y, uint32_t* colours) const;
    // The same for the `count` pixels of row y from column `from` on, so that
    // a wide row can be taken in pieces.
    void ReadRow(int y, size_t from, size_t count, uint32_t* colours) const;

    struct Image;  // the decoded state; defined by the loader

private:
    std::unique_ptr<Image> image_;
};

// --------------------------------------------------------------- console --

// Standard output shows each line at once on a terminal and is buffered in
// 512-byte blocks when redirected. Call once before writing anything.
void SetUpStandardOutput();

// Flushes standard output. Returns "" as long as all of it has arrived,
// otherwise the text of the line a program prints about that at its end:
// "write error on standard output: <reason>", the reason of the first loss
// (a full disk, a device that takes nothing, a pipe whose reader has gone
// while SIGPIPE is ignored).
std::string FlushStandardOutput();

// Waits for one key from the controlling terminal (on Windows the console),
// not standard input, with no echo; returns at once when there is none.
void WaitForKey();
