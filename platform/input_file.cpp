// Input files, read no further than their reader asks.
//
// A regular file is read where asked, into the one buffer; a piece that the
// reader says it will want next is read meanwhile on a thread of its own,
// into a second buffer that then trades places with the first. A pipe or a
// device can only be read in order: the bytes of the last piece are
// kept from its start on, bytes before a piece are skipped through a small
// buffer, and nothing is read beyond the end of the piece asked for, so a
// writer finds the rest of what it sent unread.
#include "platform/input_file.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>

#include "platform/errors.h"
#include "platform/worker_pool.h"

namespace {

// Pipes are read and skipped in steps of this size.
constexpr size_t kStep = 65536;

// A regular file of at most this many bytes is read in one piece.
constexpr uint64_t kSmallFile = 65536;

// Whether the sanitizers are built in: they keep state of their own on each
// thread's stack (ThreadSanitizer some 900 KiB), where a small stack leaves
// no room for it and the thread is refused.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
constexpr bool kSanitized = __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#else
constexpr bool kSanitized = false;
#endif

}  // namespace

// One piece at a time: Start hands it over, Take waits for it and trades it
// for the file's buffer. The piece is read in chunks that the thread takes in
// turn; should Take find it still being read, the asking thread takes chunks
// too, so that the two share the copying. The thread is idle between pieces
// and leaves with the file. Its lock and wake-up are the batch's (Monitor),
// the system's own on each system.
class InputFile::Reader {
public:
    // Throws std::runtime_error when the system gives no thread. The thread
    // only reads: a small stack, where the default (the stack limit, often
    // 8 MiB) would take as much address space from what a memory limit
    // leaves the conversion.
    explicit Reader(InputFile& file) : file_(file) {
        thread_ = std::make_unique<WorkerThreads>(1, [this] { Run(); }, kStackBytes);
        if (thread_->Count() != 1) throw std::runtime_error("no thread to read ahead");
    }
    ~Reader() {
        {
            MonitorHold hold(monitor_);
            leaving_ = true;
            monitor_.WakeAll();
        }
        thread_.reset();  // joined
    }

    void Start(uint64_t offset, size_t count) {
        MonitorHold hold(monitor_);
        while (busy_) hold.Wait();
        try {
            buffer_.SetSize(count);
        } catch (...) {
            started_ = false;  // no room for it: the piece is read when it is asked for
            return;
        }
        offset_ = offset;
        count_ = count;
        next_ = 0;
        failed_ = false;
        readers_ = 1;
        threadChunks_ = askerChunks_ = 0;
        started_ = busy_ = owed_ = true;
        monitor_.WakeAll();
    }

    // Puts the piece (offset, count) in `into`, if that is the piece started
    // and it was read; else returns false and leaves `into` as it is.
    bool Take(uint64_t offset, size_t count, ByteBuffer& into) {
        MonitorHold hold(monitor_);
        if (!started_) return false;
        const bool wanted = offset == offset_ && count == count_;
        if (wanted && busy_) {
            ++readers_;
            monitor_.Unlock();
            const Chunks read = ReadChunks();
            monitor_.Lock();
            askerChunks_ = read.count;
            Finish(read.whole);
        }
        while (busy_) hold.Wait();
        started_ = false;
        if (failed_ || !wanted) return false;
        into.Swap(buffer_);
        return true;
    }

    uint64_t PiecesShared() {
        MonitorHold hold(monitor_);
        return shared_;
    }

private:
    static constexpr size_t kChunk = 128 << 10;
    // Enough for the reads; with the sanitizers, a conversion's.
    static constexpr size_t kStackBytes = kSanitized ? kConversionStackBytes : 256 << 10;

    struct Chunks {
        bool whole = true;  // each was read whole
        size_t count = 0;   // how many this reader took
    };

    // Reads chunks of the piece until none is left. A chunk that cannot be
    // read whole ends it: the piece is then read again when it is asked for,
    // and the failure shows there.
    Chunks ReadChunks() {
        Chunks read;
        for (;;) {
            const size_t at = next_.fetch_add(kChunk);
            if (at >= count_) return read;
            ++read.count;
            const size_t n = std::min(kChunk, count_ - at);
            try {
                if (file_.ReadWhole(offset_ + at, buffer_.Memory() + at, n) < n) read.whole = false;
            } catch (...) {
                read.whole = false;
            }
            if (!read.whole) return read;
        }
    }

    // Under the monitor: one reader is done with its chunks; the last one
    // ends the piece.
    void Finish(bool whole) {
        if (!whole) failed_ = true;
        if (--readers_ > 0) return;
        if (threadChunks_ > 0 && askerChunks_ > 0) ++shared_;
        busy_ = false;
        monitor_.WakeAll();
    }

    void Run() {
        MonitorHold hold(monitor_);
        for (;;) {
            while (!owed_ && !leaving_) hold.Wait();
            if (leaving_) return;
            owed_ = false;
            monitor_.Unlock();
            const Chunks read = ReadChunks();
            monitor_.Lock();
            threadChunks_ = read.count;
            Finish(read.whole);
        }
    }

    InputFile& file_;
    Monitor monitor_;
    // The piece; while busy_, buffer_ is written by the readers, each its
    // own chunks, and count_ and offset_ stay as they are.
    uint64_t offset_ = 0;
    size_t count_ = 0;
    ByteBuffer buffer_;
    std::atomic<size_t> next_{0};  // the start of the next chunk to read
    int readers_ = 0;              // those reading chunks of the piece
    size_t threadChunks_ = 0;      // the chunks of the piece each took
    size_t askerChunks_ = 0;
    uint64_t shared_ = 0;   // the pieces that both took chunks of
    bool started_ = false;  // a piece was handed over and not yet taken
    bool busy_ = false;     // ... and is being read
    bool owed_ = false;     // ... and the thread has yet to take its chunks
    bool failed_ = false;
    bool leaving_ = false;
    std::unique_ptr<WorkerThreads> thread_;  // started once everything above is ready
};

InputFile::InputFile(ReadingAhead ahead) : readAhead_(ahead == ReadingAhead::Yes) {}
InputFile::~InputFile() { Close(); }

void InputFile::Open(const std::string& path, const InputFolder* folder, FileEntry entry) {
    Close();
    facts_.reset();
    ownEntry_ = false;
    endSeen_ = true;
    whole_ = false;
    OpenSystem(path, folder, entry);
    if (ownEntry_) ReadFirst(path);
}

// A file's own entry, a regular file as far as the walk saw: read whole when
// small, as Read would read it, its length told by where the read stopped.
// One byte more than a small file fills the room: the length is then asked,
// as it is when the read fails (the entry may since have become a folder).
void InputFile::ReadFirst(const std::string& path) {
    size_t got = kSmallFile + 1;
    buffer_.SetSize(got);
    try {
        got = ReadAt(0, buffer_.Memory(), got);
    } catch (const EReadError&) {
    }
    if (got <= kSmallFile) {
        buffer_.SetSize(got);
        regular_ = true;
        length_ = got;
        whole_ = true;
        endSeen_ = false;
        return;
    }
    buffer_.SetSize(0);
    facts_ = SystemFacts();
    if (!facts_ || facts_->kind == FileFacts::Kind::Folder) throw EFOpenError(CannotOpenMessage(path));
    regular_ = facts_->kind == FileFacts::Kind::Regular;
    length_ = facts_->size;
}

// Whether the file ends where its first read stopped: one more read tells.
// Where the system stopped early, the file is read as any regular file,
// its length asked; the piece read last stays readable.
void InputFile::SeeEnd() {
    endSeen_ = true;
    if (!system_) return;  // closed: nothing more can be read
    uint8_t next;
    if (ReadAt(length_, &next, 1) == 0) return;
    facts_ = SystemFacts();
    if (!facts_ || facts_->kind != FileFacts::Kind::Regular) throw EReadError(kMsgStreamRead);
    length_ = facts_->size;
    whole_ = false;
}

uint64_t InputFile::KnownLength() {
    if (!endSeen_) SeeEnd();
    return regular_ ? length_ : 0;
}

std::optional<FileFacts> InputFile::Facts() {
    if (!facts_ && ownEntry_ && system_) facts_ = SystemFacts();
    return facts_;
}

void InputFile::Close() {
    reader_.reset();  // its thread reads the file
    system_.reset();
}

void InputFile::ReadAhead(uint64_t offset, uint64_t count) {
    // A small file is read whole with its first piece: nothing is left to read.
    if (!readAhead_ || !regular_ || length_ <= kSmallFile || !system_ || offset >= length_ || count == 0) return;
    if (!reader_) {
        try {
            reader_ = std::make_unique<Reader>(*this);
        } catch (...) {
            // No thread, no reading ahead: each piece is read when asked for.
            return;
        }
    }
    reader_->Start(offset, static_cast<size_t>(std::min(count, length_ - offset)));
}

bool InputFile::TakeAhead(uint64_t offset, size_t count) { return reader_ && reader_->Take(offset, count, buffer_); }

uint64_t InputFile::PiecesShared() const { return reader_ ? reader_->PiecesShared() : 0; }

size_t InputFile::ReadSome(uint64_t offset, uint64_t count) {
    if (!endSeen_ && offset < length_) count = std::min(count, length_ - offset);
    return Read(offset, count);
}

size_t InputFile::Read(uint64_t offset, uint64_t count) {
    count = std::min<uint64_t>(count, SIZE_MAX);
    if (!endSeen_ && count > length_ - std::min(offset, length_)) SeeEnd();
    if (regular_ && length_ <= kSmallFile) {
        // A sprite is read whole with its first piece: its headers and rows
        // then cost no more reads.
        if (!whole_) {
            buffer_.SetSize(static_cast<size_t>(length_));
            buffer_.SetSize(ReadWhole(0, buffer_.Memory(), static_cast<size_t>(length_)));
            whole_ = true;
        }
        const size_t start = static_cast<size_t>(std::min<uint64_t>(offset, buffer_.Size()));
        data_ = buffer_.Memory() + start;
        size_ = static_cast<size_t>(std::min<uint64_t>(count, buffer_.Size() - start));
        return size_;
    }
    if (regular_) {
        const size_t wanted = offset < length_ ? static_cast<size_t>(std::min(count, length_ - offset)) : 0;
        if (!TakeAhead(offset, wanted)) {
            buffer_.SetSize(wanted);
            buffer_.SetSize(ReadWhole(offset, buffer_.Memory(), wanted));
        }
        bufferStart_ = offset;
    } else {
        if (offset < bufferStart_) throw std::logic_error("InputFile::Read: a pipe cannot go back");
        if (offset > position_) {
            buffer_.SetSize(0);
            Skip(offset - position_);
            bufferStart_ = position_;
        } else if (offset > bufferStart_) {
            // Keep the bytes from the new piece's start on.
            const size_t kept = static_cast<size_t>(position_ - offset);
            std::memmove(buffer_.Memory(), buffer_.Memory() + (offset - bufferStart_), kept);
            buffer_.SetSize(kept);
            bufferStart_ = offset;
        }
        if (position_ < offset) {  // the file ended before the piece
            data_ = nullptr;
            size_ = 0;
            return 0;
        }
        uint8_t step[kStep];
        while (buffer_.Size() < count && !ended_) {
            const size_t n = ReadNext(step, static_cast<size_t>(std::min<uint64_t>(kStep, count - buffer_.Size())));
            if (n == 0) ended_ = true;
            buffer_.Write(step, n);
            position_ += n;
        }
    }
    data_ = buffer_.Memory();
    size_ = static_cast<size_t>(std::min<uint64_t>(count, buffer_.Size()));
    return size_;
}

size_t InputFile::ReadWhole(uint64_t offset, uint8_t* to, size_t count) {
    size_t got = 0;
    while (got < count) {
        const size_t n = ReadAt(offset + got, to + got, count - got);
        if (n == 0) break;  // the file has shrunk since it was opened
        got += n;
    }
    return got;
}

bool InputFile::Holds(uint64_t length) {
    if (!endSeen_ && length > length_) SeeEnd();
    if (regular_) return length <= length_;
    if (length > position_) {
        // The bytes up to there are not wanted, or they would have been asked for.
        buffer_.SetSize(0);
        data_ = nullptr;
        size_ = 0;
        Skip(length - position_);
        bufferStart_ = position_;
    }
    return length <= position_;
}

void InputFile::Skip(uint64_t count) {
    uint8_t step[kStep];
    while (count > 0 && !ended_) {
        const size_t n = ReadNext(step, static_cast<size_t>(std::min<uint64_t>(kStep, count)));
        if (n == 0) ended_ = true;
        count -= n;
        position_ += n;
    }
}

