// A batch of conversions: files converted several at once, each handed back
// at its turn, strictly in command-line order, so that what a run shows and
// leaves is what converting them one after another shows and leaves.
//
//   Batch batch(files, settings, jobs);
//   for (size_t k = 0; k < batch.Size(); ++k) {
//       BatchResult result = batch.Take(k);   // waits for file k
//       ... put result.packet in place, or report result.failure ...
//       batch.EndTurn(k);                      // later files may go on
//   }
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "convert/convert.h"
#include "platform/atomic_file_writer.h"
#include "platform/byte_buffer.h"
#include "platform/input_file.h"
#include "platform/worker_pool.h"

// The most conversions at once that --jobs allows.
constexpr int kMaxJobs = 256;

// One file of a batch.
struct BatchFile {
    std::string input;
    std::string output;
    int32_t number = 0;
    // Non-zero: the folders of `output` that end after this many bytes are
    // made, where missing, before the packet is written (a folder's
    // sub-folders mirrored under --output-dir).
    size_t foldersMadeFrom = 0;
    // Numbered on from the file before it rather than by `number`: the
    // images of a folder after its first, whose frames follow the frames
    // before them.
    bool numberRunsOn = false;
    // Found by a walk through a folder (--recursive): read from, and its
    // packet written into, the folders as the walk's turn finds them, each
    // opened once for the files in it that come one after another.
    bool walked = false;
    // Walked, and the folder's own entry for the file, not a link to it.
    bool ownEntry = false;
    // Set for a file that fails before it is read (a bad number in -n mode):
    // its turn gets this as its failure.
    std::exception_ptr refused;
};

class WalkedFolders;

// One frame's packet of a file cut into frames, made in memory: the frames
// of a file go to the disk together, at its turn (PutFramesInPlace).
struct FramePacket {
    std::string output;
    std::unique_ptr<ByteBuffer> bytes;
};

// What a file's turn gets: its whole packet, not yet in place (Commit() puts
// it there; dropping it discards it), or why the file failed.
struct BatchResult {
    std::unique_ptr<AtomicFileWriter> packet;
    // Cut into frames: a packet per frame instead, in order, numbered as the
    // file; and how many frames its image holds, known once its header is
    // read, even when it failed after that (unset when it failed before).
    std::vector<FramePacket> frames;
    std::optional<size_t> frameCount;
    std::exception_ptr failure;
};

// The packet of frame k of `count` frames: the file's packet name with "-k"
// before its extension, k zero-padded to the digits of the last index
// (hero.tsa: hero-00.tsa ... hero-15.tsa), so that a folder listing sorts
// them; one frame is hero-0.tsa.
std::string FramePacketPath(const std::string& packetPath, size_t k, size_t count);

// At the file's turn: numbers its frames `first`, `first` + 1, ... (wrapping
// past 2147483647 to -2147483648), or all `first` unless `counting`, and puts
// them in place, all or none: when one cannot be created or written, none of
// the file's frames stays (those already in place are removed). `width` and
// `height` are a frame's. Throws the failure, the earliest frame's where
// several failed. A file of more than 64 frames goes to the disk on two
// threads where there are two processors.
void PutFramesInPlace(std::vector<FramePacket>& frames, int32_t first, bool counting, int width, int height);

// Whether the failure is a failed allocation (std::bad_alloc).
bool IsOutOfMemory(const std::exception_ptr& failure);

class Batch {
public:
    // Starts converting, at most `jobs` files at once: on jobs - 1 worker
    // threads, and on the thread that takes the turns, which converts while
    // it waits for one. With 1 (or one file) there are no workers: each file
    // is converted by Take(), at its turn.
    //
    // Files run side by side only where that cannot change what they do. A
    // file waits until the turn of every earlier file whose packet it might
    // read or write is over (same name, or same file on the disk); a file
    // that is not there yet (an earlier packet might create it), and a
    // FIFO or device as input or packet (it cannot be read or written twice),
    // waits for its turn and runs alone. A conversion that runs out of memory
    // while other threads live (other conversions, a thread that reads ahead)
    // is run again at its turn with no thread beside it before it counts as
    // failed, and the files after it are converted so too, one at a time. At
    // most 2 x jobs + 32 files are converted or waiting for their turn, so as
    // many packets at most are in flight, fewer where the process may not
    // open that many files.
    //
    // jobs 0 is the default: one conversion per processor, but one at a
    // time for files of less than 96 KiB on average (of 256 spread over a
    // larger batch), which take the system longer to open and replace than
    // to convert.
    //
    // Cut into frames (`frames` set), a file's packets are made in memory
    // and put in place at its turn, and at most 2 x jobs files are converted
    // ahead of theirs: their packets wait in memory, not on the disk. A
    // file's frames go to the disk on two threads where there are two
    // processors (PutFramesInPlace).
    Batch(std::vector<BatchFile> files, const ConvertSettings& settings, int jobs, const FrameLayout& frames = {});
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
    ~Batch();  // Stop()

    size_t Size() const { return files_.size(); }
    const BatchFile& File(size_t k) const { return files_[k]; }

    // File k's turn, for k = 0, 1, ... in order: waits for its conversion
    // and hands over the result.
    BatchResult Take(size_t k);
    // File k's turn is over: its packet is in place or its failure told.
    void EndTurn(size_t k);
    // Ends the batch before its last turn: waits for the conversions under
    // way to end and discards every packet not taken.
    void Stop();

private:
    struct Job;

    void FitOpenFiles(size_t& conversions);
    struct Planned;
    struct LookedAt;
    bool PlanMore();
    LookedAt LookAtFiles(size_t k) const;
    void PlanFile(size_t k, const LookedAt* looked);
    void Work();
    bool NextCanStart() const;
    void SkipFinished();
    void Run(size_t k);
    void GoOnAlone();

    const std::vector<BatchFile> files_;
    const ConvertSettings settings_;
    const FrameLayout frames_;
    std::vector<Job> jobs_;
    // Under the monitor:
    Monitor monitor_;
    size_t next_ = 0;     // the next file to convert
    size_t turn_ = 0;     // the turns over
    size_t running_ = 0;  // conversions under way
    size_t window_ = 0;   // files from the turn on that may be started
    bool aloneRunning_ = false;
    bool solo_ = false;  // memory ran out: one at a time, no other thread
    // Side by side, the conversions keep the cores busy: a file's next rows
    // are read when they are asked for. One at a time, a thread reads them
    // ahead.
    ReadingAhead readingAhead_ = ReadingAhead::Yes;
    bool stopping_ = false;
    // The plan, made a piece at a time ahead of the files started (PlanMore).
    std::unique_ptr<Planned> plan_;
    std::unique_ptr<WalkedFolders> walked_;  // the folders of walked files, held open
    size_t planned_ = 0;     // the files planned: those before this one
    bool planning_ = false;  // a thread is looking at the next piece's files
    // Last: started once everything above is ready, joined first.
    std::unique_ptr<WorkerThreads> workers_;
};
