// An input file, read no further than its reader asks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/byte_buffer.h"

// The reader asks for pieces, Read(offset, count). A regular file is read
// only where asked, in any order, into one buffer that the pieces reuse (a
// small one whole, with the first piece); its length is known from the
// start, so Holds() answers without reading. A pipe
// or a device is read once, in order: its pieces come at offsets that never go
// back before the previous piece's start, and the bytes between two pieces are
// skipped, not kept.
//
// A regular file that has shrunk since it was opened gives a short piece: the
// reader decides whether that is an error.
class InputFile {
public:
    InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile();  // the reader thread, if any, is joined

    // Throws EFOpenError when the file cannot be opened (or is a directory).
    void Open(const std::string& path);
    // Makes the `count` bytes from `offset` on readable at Data(), or as many
    // of them as the file holds, and returns how many that is. The previous
    // piece's bytes are let go. Throws EReadError when reading fails.
    size_t Read(uint64_t offset, uint64_t count);
    // Says which piece the reader will ask for next, so that a regular file
    // can read it on another thread meanwhile. Only a hint: a Read of any
    // other piece is read as usual. The thread starts with the first hint.
    void ReadAhead(uint64_t offset, uint64_t count);
    // Whether hints are taken up, for every file from now on. A process that
    // converts several files at once keeps its cores busy with those, and
    // reading ahead on yet more threads only slows them down.
    static void AllowReadingAhead(bool allow);
    // Whether the file holds at least `length` bytes. A pipe is read up to
    // there when it must be, its bytes skipped and the last piece let go.
    bool Holds(uint64_t length);
    // Whether the file can be read anywhere (a regular file), its length known.
    bool ReadsAnywhere() const { return regular_; }
    // A regular file's length when it was opened; 0 for anything else.
    uint64_t KnownLength() const { return regular_ ? length_ : 0; }
    const uint8_t* Data() const { return data_; }
    size_t Size() const { return size_; }
    // Closes the file; the last piece stays readable.
    void Close();

private:
    size_t ReadAt(uint64_t offset, uint8_t* to, size_t count);  // a regular file, anywhere
    size_t ReadWhole(uint64_t offset, uint8_t* to, size_t count);  // ... as much of it as there is
    size_t ReadNext(uint8_t* to, size_t count);                 // anything else, in order
    void Skip(uint64_t count);
    bool TakeAhead(uint64_t offset, size_t count);

    class Reader;  // the thread that reads ahead
    std::unique_ptr<Reader> reader_;

#ifdef _WIN32
    void* handle_ = nullptr;  // the HANDLE of the file
#else
    int fd_ = -1;
#endif
    bool regular_ = false;   // read anywhere, its length known
    uint64_t length_ = 0;    // a regular file's length when it was opened
    bool whole_ = false;     // a small regular file: read whole into buffer_
    uint64_t position_ = 0;  // anything else: how many bytes were taken from it
    bool ended_ = false;     // anything else: its end was seen
    uint64_t bufferStart_ = 0;  // the file offset of buffer_'s first byte
    ByteBuffer buffer_;         // the bytes read: the last piece, from its start on
    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
};
