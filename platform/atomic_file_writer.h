// An output file that appears whole or not at all: the packets pixbake
// writes and the images tsatool unpacks.
//
// The bytes go to a temporary file in the destination's folder; Commit()
// moves it over the destination, so a failure at any point leaves whatever
// was there untouched. Without Commit() the destructor removes the temporary
// file, and so does a signal (on Windows Ctrl-C or Ctrl-Break) that ends the
// process meanwhile: every temporary file of every writer, whichever thread
// made it. On POSIX systems, a destination that already holds the very bytes
// written, and that replacing would give the same owner, group and mode,
// stays as it is: Commit() only moves its times on. Those bytes are compared
// before they are written, so they need no room on the disk, and the
// temporary file is made only at the first byte that differs (a packet made
// again as it was costs no file made and removed); it is named relative to
// its folder, held open, so a path as long as the
// system takes gets its file. Each writer serves one
// thread at a time; several may live at once on different threads. The
// system's part is in atomic_file_writer_posix.cpp and
// atomic_file_writer_windows.cpp.
//
// Replacing, a destination that is a symbolic link gets the file the link
// names, but only where the system itself would follow the link: in a sticky
// folder that anyone may write to (such as /tmp), a link that belongs to
// neither the caller nor the folder's owner is refused, since anyone could
// have planted it there. On POSIX systems that holds for every link on the
// destination's path, its folders' too, keeping or replacing. A folder's
// path walked and checked so for one writer is not walked again for the
// next while the system still finds that very folder at the path (one look
// up); a folder moved, removed or replaced by a link meanwhile is walked and
// checked afresh. The new file takes the owner and group of the one
// it replaces where the caller may give them (root; a group the caller is
// in), and its permission bits without setuid, setgid and sticky. A device
// or a FIFO in the destination's place is written as it is; a FIFO that no
// one reads is refused at once instead of waiting for a reader.
//
// Throws EFCreateError "Cannot create file <path>" when the destination
// cannot be created or replaced, EWriteError "Stream write error" when the
// bytes do not all reach the disk (or the reader of a FIFO goes away).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/file_paths.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

// A folder that the writers of several files in it share: found and checked
// once, as a writer finds its destination's folder, and held open, so that a
// writer given it writes into that very folder without walking its path
// again, wherever the path leads meanwhile (a tree's folders as a walk
// through them found them). Not found where that walk fails, and on
// Windows, where it holds nothing: a writer given it then finds its
// destination by the path, as any other.
class WriterFolder {
public:
    WriterFolder() = default;  // none: writers go by the path
    explicit WriterFolder(const std::string& path);
    bool Found() const { return held_ != nullptr; }

private:
    friend class AtomicFileWriter;
    std::shared_ptr<void> held_;
};

class AtomicFileWriter {
public:
    // What Commit() does with a file that is already at the destination.
    enum class Existing { Replace, Keep };

    explicit AtomicFileWriter(const std::string& path, Existing existing = Existing::Replace);
    // Finds where the file goes and makes nothing yet: Open() then does the
    // rest of what the constructor does, throwing what it would have.
    struct Later {};
    AtomicFileWriter(const std::string& path, Existing existing, Later);
    // The same for a file in `folder`, the folder of `path`, which names the
    // file in messages and gives its name in the folder.
    AtomicFileWriter(const WriterFolder& folder, const std::string& path, Existing existing, Later);
    void Open();
    // The file that the destination names now (its links followed), as
    // LookAtPath would say of the path; unknown where the writer cannot tell
    // (keeping, on Windows, or where the destination was not found).
    std::optional<FileFacts> FoundFile() const;
    // Whether the destination's name holds nothing, or a regular file by
    // that name alone: no link followed to it, and no other name (hard link)
    // of its own. A file opened by its own entry under another name is then
    // not the one at the destination. False where the writer cannot tell.
    bool FoundNoOtherName() const;
    AtomicFileWriter(const AtomicFileWriter&) = delete;
    AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;
    ~AtomicFileWriter();

    void Write(const void* bytes, size_t count);
    // Whether StartOver() may be called: not for a device or a FIFO, which
    // are written in place and cannot take back what they were given.
    bool CanStartOver() const { return !inPlace_; }
    // Empties the file: what is written next begins it again.
    void StartOver();
    // Puts the file in place and returns true. With Existing::Keep, whatever
    // is at the destination by then (a file, a link, even one that appeared
    // after the writer was made) stays as it is: the new file is removed
    // and Commit() returns false.
    bool Commit();

private:
    void Discard() noexcept;

    std::string path_;      // the destination as named, for messages
    std::string target_;    // the file that gets replaced (links followed)
    std::string tempPath_;  // empty when writing straight to the destination, or not made yet
    bool inPlace_ = false;  // writing straight to the destination: a device or a FIFO
    bool keepExisting_ = false;
#ifdef _WIN32
    void* handle_ = nullptr;  // the HANDLE of the file being written
    std::wstring systemTemp_;  // tempPath_ as the wide calls take it
#else
    void MakeTemp();
    void ReleaseHeld();

    // The destination's folder, held open: target_ and tempPath_ are names
    // in it, so no path grows longer than the one given. Other writers may
    // hold the same descriptor: it closes with the last of them.
    int folder_ = -1;
    std::shared_ptr<void> folderHold_;
    bool found_ = false;    // folder_ and target_ are where the file goes
    bool exists_ = false;   // something is at target_ (replacing): existing_ is what lstat says of it
    struct stat existing_ = {};
    bool existingLinked_ = false;  // existing_ was reached by following a link at the name
    int fd_ = -1;
    int pendingSlot_ = -1;  // where the temporary file is recorded for the signal handler
    uint64_t size_ = 0;     // the bytes written
    bool shortWrite_ = false;  // the temporary file took fewer: it is of no use until StartOver()
    struct Replaced;        // the file at the destination, while the bytes are its own
    std::unique_ptr<Replaced> replaced_;
#endif
};
