// An input file, read no further than its reader asks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/byte_buffer.h"
#include "platform/file_paths.h"

// Whether a file reads the pieces its reader says it will want next on a
// thread of its own. A process that converts several files at once keeps its
// cores busy with those, and reading ahead on yet more threads only slows
// them down; one conversion at a time gains from it.
enum class ReadingAhead { No, Yes };

// A folder held open for the files read in it (a tree's folders as a walk
// through them found them): opened as its path is, links followed, and the
// folder opened wherever the path leads meanwhile. Not open where it cannot
// be opened, and on Windows, where it holds nothing: its files are then
// opened by their paths.
class InputFolder {
public:
    explicit InputFolder(const std::string& path);
    InputFolder(const InputFolder&) = delete;
    InputFolder& operator=(const InputFolder&) = delete;
    ~InputFolder();
    bool IsOpen() const { return fd_ >= 0; }

private:
    friend class InputFile;
    int fd_ = -1;
};

// What a file's name in a folder is known to be: any name (a link is
// followed), or the folder's entry for the file itself, as a walk through
// the folder found it. Such a file is opened without following a link, and
// its length is what its first read finds (FileEntry::Own).
enum class FileEntry { Any, Own };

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
//
// The portable part is in input_file.cpp; the system's calls are in
// input_file_posix.cpp and input_file_windows.cpp.
class InputFile {
public:
    explicit InputFile(ReadingAhead ahead = ReadingAhead::Yes);
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile();  // the reader thread, if any, is joined

    // Throws EFOpenError when the file cannot be opened (or is a directory).
    // With a folder, the folder of `path`, the file is opened by its name in
    // that folder; `path` names it in messages. A file's own entry in the
    // folder (FileEntry::Own) is read at once, up to one byte more than a
    // small file: a read that stops short of that ends at the file's end,
    // and the system need not be asked its length. Should the reader want
    // more than that read gave, the file is read on to see whether it ends
    // there.
    void Open(const std::string& path, const InputFolder* folder = nullptr, FileEntry entry = FileEntry::Any);
    // Makes the `count` bytes from `offset` on readable at Data(), or as many
    // of them as the file holds, and returns how many that is. The previous
    // piece's bytes are let go. Throws EReadError when reading fails.
    size_t Read(uint64_t offset, uint64_t count);
    // Read, for a reader that asks again for what it still lacks: fewer
    // bytes than asked for say nothing of the file's end, only a piece of
    // none does.
    size_t ReadSome(uint64_t offset, uint64_t count);
    // Says which piece the reader will ask for next, so that a regular file
    // can read it on another thread meanwhile (unless made with
    // ReadingAhead::No). Only a hint: a Read of any other piece is read as
    // usual. The thread starts with the first hint.
    void ReadAhead(uint64_t offset, uint64_t count);
    // Whether the file holds at least `length` bytes. A pipe is read up to
    // there when it must be, its bytes skipped and the last piece let go.
    bool Holds(uint64_t length);
    // Whether the file can be read anywhere (a regular file), its length known.
    bool ReadsAnywhere() const { return regular_; }
    // A regular file's length when it was opened (a file's own entry: where
    // its end was seen, read on to it if need be); 0 for anything else.
    uint64_t KnownLength();
    // What was opened, as LookAtPath would say of its path then (a file's
    // own entry: asked of the system now); unknown where the system's part
    // does not tell (on Windows, all but a file on a disk).
    std::optional<FileFacts> Facts();
    // Opened by its own entry in its folder, no link followed: the file has
    // that name.
    bool OpenedByOwnEntry() const { return ownEntry_; }
    const uint8_t* Data() const { return data_; }
    size_t Size() const { return size_; }
    // Closes the file; the last piece stays readable.
    void Close();

    // How many pieces read ahead were read by both threads, the reader's own
    // and the one that asked for the piece while it was still being read.
    uint64_t PiecesShared() const;

private:
    // The system's part (input_file_posix.cpp, input_file_windows.cpp): the
    // open file, which closes as it goes.
    struct System;
    struct SystemDeleter {
        void operator()(System* system) const noexcept;
    };
    // Opens path (in the folder, if open) into system_, and finds whether it
    // is a regular file and its length. Throws EFOpenError when it cannot be
    // opened or is a directory. A file's own entry, opened as such, sets
    // ownEntry_ and is not asked anything.
    void OpenSystem(const std::string& path, const InputFolder* folder, FileEntry entry);
    // What the system says of the open file now; unknown where it does not tell.
    std::optional<FileFacts> SystemFacts() const;
    void ReadFirst(const std::string& path);
    void SeeEnd();
    size_t ReadAt(uint64_t offset, uint8_t* to, size_t count);  // a regular file, anywhere
    size_t ReadNext(uint8_t* to, size_t count);                 // anything else, in order

    size_t ReadWhole(uint64_t offset, uint8_t* to, size_t count);  // ... as much of it as there is
    void Skip(uint64_t count);
    bool TakeAhead(uint64_t offset, size_t count);

    std::unique_ptr<System, SystemDeleter> system_;  // none while closed
    class Reader;  // the thread that reads ahead
    std::unique_ptr<Reader> reader_;
    bool readAhead_ = true;  // ReadAhead's hints are taken up

    std::optional<FileFacts> facts_;
    bool ownEntry_ = false;  // opened by its own entry in its folder
    bool regular_ = false;   // read anywhere, its length known
    uint64_t length_ = 0;    // a regular file's length when it was opened
    // Not while the length is only where the first read of a file's own
    // entry stopped, which the system may, rarely, stop short of the end.
    bool endSeen_ = true;
    bool whole_ = false;     // a small regular file: read whole into buffer_
    uint64_t position_ = 0;  // anything else: how many bytes were taken from it
    bool ended_ = false;     // anything else: its end was seen
    uint64_t bufferStart_ = 0;  // the file offset of buffer_'s first byte
    ByteBuffer buffer_;         // the bytes read: the last piece, from its start on
    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
};
