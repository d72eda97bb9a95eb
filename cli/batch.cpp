// A batch of conversions, several at once, handed back in order.
#include "cli/batch.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "image/image.h"
#include "platform/errors.h"
#include "platform/file_paths.h"
#include "platform/file_search.h"

struct Batch::Job {
    enum class State { Waiting, Running, Finished };
    // Planned before the file may start.
    size_t waitsFor = 0;  // may start once this many turns are over
    bool alone = false;   // runs only with no other conversion under way
    // Under the monitor.
    bool besideThreads = false;  // it ran while other threads lived: workers, a read-ahead thread
    State state = State::Waiting;
    BatchResult result;
};

// The folders of the walked files (BatchFile::walked) in hand, their
// input's and their packet's, each opened for the first file in it and
// kept until a file of another folder comes: the files of a folder come
// one after another, and a file in a folder held open costs two calls to
// the system less than walking both paths again. Files converted side by
// side share them.
class WalkedFolders {
public:
    std::shared_ptr<const InputFolder> Input(const std::string& inputPath) {
        return Find(input_, FolderPartOf(inputPath));
    }
    std::shared_ptr<const WriterFolder> Output(const std::string& packetPath) {
        return Find(output_, FolderPartOf(packetPath));
    }

private:
    template <typename Folder>
    using Kept = std::pair<std::string, std::shared_ptr<const Folder>>;

    // The path before the file name, without its last separator ("art/a.bmp"
    // gives "art"; "/a.bmp" gives "/").
    static std::string FolderPartOf(const std::string& path) {
        std::string folder = path.substr(0, path.size() - FileNameOf(path).size());
        if (folder.size() > 1 && std::strchr(kFolderSeparators, folder.back()) != nullptr) folder.pop_back();
        return folder;
    }

    template <typename Folder>
    std::shared_ptr<const Folder> Find(Kept<Folder>& kept, const std::string& folder) {
        MonitorHold hold(monitor_);
        if (!kept.second || kept.first != folder) kept = {folder, std::make_shared<const Folder>(folder)};
        return kept.second;
    }

    Monitor monitor_;
    Kept<InputFolder> input_;
    Kept<WriterFolder> output_;
};

namespace {

// Files converted ahead of the turn beyond twice the conversions at once:
// room for small files to go on past a large one, each holding no more than
// an open temporary file while it waits.
constexpr size_t kWindowSpare = 32;

// Open files: a packet holds two (its temporary file and the folder it is
// named in) from its start until its turn; a conversion under way holds two
// more (its input, and the old packet it compares with); and the process
// needs a few of its own besides, two of them for the folders of walked
// files (WalkedFolders).
constexpr size_t kFilesPerPacket = 2;
constexpr size_t kFilesPerConversion = kFilesPerPacket + 2;
constexpr size_t kFilesSpare = 6;

// Below this size on average, files go faster one at a time than side by
// side: their conversion is soon done, and the system's work on their
// folder (opening, creating, renaming) does not spread over the cores.
constexpr uint64_t kSmallFiles = 96 << 10;

// Files whose size the default jobs go by, at most: spread evenly over a
// larger batch, they tell its average well enough, and asking the system the
// size of every file of a tree of thousands costs more than the rule saves.
constexpr size_t kFilesSized = 256;

// The conversions at once for the default jobs.
int DefaultJobs(const std::vector<BatchFile>& files) {
    if (files.size() <= 1) return 1;
    const size_t sized = std::min(files.size(), kFilesSized);
    uint64_t bytes = 0;
    for (size_t k = 0; k < sized; ++k) bytes += LookAtPath(files[k * files.size() / sized].input).size;
    if (bytes < kSmallFiles * sized) return 1;
    return std::min(ProcessorCount(), kMaxJobs);
}

// An input that its own packet would replace (art.tsa, or the packet's name
// a link to the input) is refused and left as it is. Names are compared as
// spelt, files where the packet exists; an input that is not there fails as
// it cannot be opened.
[[noreturn]] void RefuseAsOwnPacket(const std::string& inputPath) {
    throw EFCreateError(inputPath + " would be replaced by its own packet");
}

void RefuseOwnPackets(const std::string& inputPath, const std::vector<std::string>& packets) {
    const FileFacts input = LookAtPath(inputPath);
    if (input.kind == FileFacts::Kind::Missing || input.kind == FileFacts::Kind::Folder) return;
    const std::string name = ComparableName(inputPath);
    for (const std::string& packet : packets)
        if (name == ComparableName(packet) || input.SameFile(LookAtPath(packet))) RefuseAsOwnPacket(inputPath);
}

void RefuseOwnPacket(const BatchFile& file) { RefuseOwnPackets(file.input, {file.output}); }

// A file converted whole, which RefuseOwnPacket and ConvertBitmapUncommitted
// would do with the same errors in the same order. Only the input is opened,
// and the packet's place found, before the check, which takes the files they
// saw instead of looking at both paths again: a packet made again as it was
// costs a dozen calls to the system, and those were two of them. An image
// opened by its own entry in its folder, whose packet's name holds nothing
// or a file by that name alone, cannot be that file (the image's name is
// not the packet's): the system is not asked what the image is.
std::unique_ptr<AtomicFileWriter> ConvertWhole(const BatchFile& file, const ConvertSettings& settings,
                                               ReadingAhead ahead, WalkedFolders& walked) {
    auto input = std::make_unique<InputFile>(ahead);
    try {
        input->Open(file.input, file.walked ? walked.Input(file.input).get() : nullptr,
                    file.ownEntry ? FileEntry::Own : FileEntry::Any);
    } catch (const EFOpenError&) {
        RefuseOwnPacket(file);  // an input that cannot be opened may still be refused
        throw;
    }
    auto packet = std::make_unique<AtomicFileWriter>(file.walked ? *walked.Output(file.output) : WriterFolder(),
                                                     file.output, AtomicFileWriter::Existing::Replace,
                                                     AtomicFileWriter::Later{});
    if (SameComparableName(file.input, file.output)) RefuseAsOwnPacket(file.input);
    if (!input->OpenedByOwnEntry() || !packet->FoundNoOtherName()) {
        const std::optional<FileFacts> opened = input->Facts();
        if (!opened) {
            RefuseOwnPacket(file);
        } else {
            const std::optional<FileFacts> found = packet->FoundFile();
            if (opened->SameFile(found ? *found : LookAtPath(file.output))) RefuseAsOwnPacket(file.input);
        }
    }
    const std::unique_ptr<ImageReader> image = LoadImageFile(std::move(input));
    packet->Open();
    EncodePacket(*image, file.number, *packet, settings);
    return packet;
}

std::vector<std::string> FramePacketPaths(const std::string& packetPath, size_t count) {
    std::vector<std::string> paths;
    paths.reserve(count);
    for (size_t k = 0; k < count; ++k) paths.push_back(FramePacketPath(packetPath, k, count));
    return paths;
}

// The packets of a file cut into frames, as many as its image's header says;
// the packets of a file that cannot be opened or whose header cannot be read
// are not known.
std::optional<std::vector<std::string>> FramePacketsOf(const BatchFile& file, const FrameLayout& layout) {
    try {
        const std::unique_ptr<ImageReader> image = LoadImageFile(file.input, ReadingAhead::No);
        return FramePacketPaths(file.output, CountFrames(image->Width(), image->Height(), layout).Count());
    } catch (...) {
        return std::nullopt;
    }
}

// A file cut into frames: each frame's packet made in memory, numbered as
// the file until its turn. The frame count is kept as soon as it is known.
void ConvertFrames(const BatchFile& file, const ConvertSettings& settings, const FrameLayout& layout,
                   ReadingAhead ahead, BatchResult& result) {
    const std::unique_ptr<ImageReader> image = LoadImageFile(file.input, ahead);
    const FrameGrid grid = CountFrames(image->Width(), image->Height(), layout);
    result.frameCount = grid.Count();
    if (grid.Count() == 0) RefuseFramelessImage(image->Width(), image->Height(), layout);
    std::vector<std::string> outputs = FramePacketPaths(file.output, grid.Count());
    RefuseOwnPackets(file.input, outputs);
    std::vector<std::unique_ptr<ByteBuffer>> packets;
    packets.reserve(grid.Count());
    EncodeFrames(*image, layout, file.number, settings, packets);
    result.frames.reserve(packets.size());
    for (size_t k = 0; k < packets.size(); ++k)
        result.frames.push_back({std::move(outputs[k]), std::move(packets[k])});
}

// Whether a conversion can be done over: its input a file, which can be read
// again, and its packet not a FIFO or a device, which has taken what it was
// given.
bool CanRunAgain(const BatchFile& file) {
    return LookAtPath(file.input).kind == FileFacts::Kind::Regular &&
           LookAtPath(file.output).kind != FileFacts::Kind::Other;
}

BatchResult Convert(const BatchFile& file, const ConvertSettings& settings, const FrameLayout& frames,
                    ReadingAhead ahead, WalkedFolders& walked) {
    BatchResult result;
    try {
        if (file.foldersMadeFrom != 0) MakeFoldersOnTheWay(file.output, file.foldersMadeFrom);
        if (frames.Cuts()) {
            ConvertFrames(file, settings, frames, ahead, result);
        } else {
            result.packet = ConvertWhole(file, settings, ahead, walked);
        }
    } catch (...) {
        result.frames.clear();
        result.failure = std::current_exception();
    }
    return result;
}

// Frames put in place at once, at most: each holds its temporary file and
// its folder open until all of them are in place.
constexpr size_t kFramesAtOnce = 64;

// The frames of one file going to the disk, a piece of `atOnce` frames at a
// time, by one thread or by several side by side: creating, writing and
// renaming thousands of small files keeps a core busy on its own. Each
// piece is put in place whole or not at all; when one fails, no thread
// starts another, and the failure of the earliest frame is the file's.
class FramesPlacing {
public:
    FramesPlacing(std::vector<FramePacket>& frames, int32_t first, bool counting, int width, int height,
                  size_t atOnce)
        : frames_(frames), first_(static_cast<uint32_t>(first)), counting_(counting), width_(width),
          height_(height), atOnce_(atOnce), placed_(frames.size(), 0) {}

    // Puts pieces in place until none is left or one failed.
    void PutPieces() {
        for (;;) {
            size_t start;
            {
                MonitorHold hold(monitor_);
                if (failure_ || next_ >= frames_.size()) return;
                start = next_;
                next_ = std::min(frames_.size(), next_ + atOnce_);
            }
            const size_t end = std::min(frames_.size(), start + atOnce_);
            size_t k = start;
            try {
                std::vector<std::unique_ptr<AtomicFileWriter>> staged;
                for (; k < end; ++k) {
                    FramePacket& frame = frames_[k];
                    const uint32_t number = first_ + (counting_ ? static_cast<uint32_t>(k) : 0);
                    RenumberPacket(*frame.bytes, static_cast<int32_t>(number), width_, height_);
                    staged.push_back(std::make_unique<AtomicFileWriter>(frame.output));
                    staged.back()->Write(frame.bytes->Memory(), frame.bytes->Size());
                    frame.bytes.reset();
                }
                for (k = start; k < end; ++k) {
                    staged[k - start]->Commit();
                    placed_[k] = 1;  // this piece's own: no other thread touches it
                }
            } catch (...) {
                MonitorHold hold(monitor_);
                if (!failure_ || k < failedAt_) {
                    failure_ = std::current_exception();
                    failedAt_ = k;
                }
                return;
            }
        }
    }

    // Once every thread is done: the frames in place are removed if one
    // failed, and its failure thrown.
    void Finish() {
        if (!failure_) return;
        for (size_t k = 0; k < frames_.size(); ++k)
            if (placed_[k]) RemoveFile(frames_[k].output);
        std::rethrow_exception(failure_);
    }

private:
    std::vector<FramePacket>& frames_;
    const uint32_t first_;
    const bool counting_;
    const int width_, height_;
    const size_t atOnce_;
    std::vector<char> placed_;
    // Under the monitor:
    Monitor monitor_;
    size_t next_ = 0;  // the first frame of the next piece
    std::exception_ptr failure_;
    size_t failedAt_ = 0;
};

}  // namespace

std::string FramePacketPath(const std::string& packetPath, size_t k, size_t count) {
    const size_t dot = packetPath.rfind('.');
    std::string index = std::to_string(k);
    const size_t digits = std::to_string(count > 0 ? count - 1 : 0).size();
    index.insert(0, digits - std::min(digits, index.size()), '0');
    return packetPath.substr(0, dot) + "-" + index + packetPath.substr(dot);
}

void PutFramesInPlace(std::vector<FramePacket>& frames, int32_t first, bool counting, int width, int height) {
    // Several at once when the open-file limit leaves room, so that a file of
    // few frames takes its place whole or not at all; a file of more may
    // have to take back the frames it has put in place. A file of more goes
    // on two threads where there is room for both.
    const size_t room = FilesLeftToOpen(4 * kFramesAtOnce + kFilesSpare);
    const size_t framesRoom = (room - std::min(room, kFilesSpare)) / 2;  // two files each
    const bool beside =
        ProcessorCount() > 1 && frames.size() > kFramesAtOnce && framesRoom >= 2 * kFramesAtOnce;
    const size_t atOnce = std::clamp<size_t>(beside ? framesRoom / 2 : framesRoom, 1, kFramesAtOnce);
    FramesPlacing placing(frames, first, counting, width, height, atOnce);
    {
        std::unique_ptr<WorkerThreads> helper;
        if (beside) helper = std::make_unique<WorkerThreads>(1, [&placing] { placing.PutPieces(); });
        placing.PutPieces();
    }
    placing.Finish();
}

bool IsOutOfMemory(const std::exception_ptr& failure) {
    if (!failure) return false;
    try {
        std::rethrow_exception(failure);
    } catch (const std::bad_alloc&) {
        return true;
    } catch (...) {
        return false;
    }
}

Batch::Batch(std::vector<BatchFile> files, const ConvertSettings& settings, int jobs, const FrameLayout& frames)
    : files_(std::move(files)), settings_(settings), frames_(frames), jobs_(files_.size()),
      walked_(std::make_unique<WalkedFolders>()) {
    for (size_t k = 0; k < files_.size(); ++k) {
        if (!files_[k].refused) continue;
        jobs_[k].state = Job::State::Finished;
        jobs_[k].result.failure = files_[k].refused;
    }
    SkipFinished();
    if (jobs == 0) jobs = DefaultJobs(files_);
    // This thread converts too, while it waits for a turn. One at a time,
    // each file converts at its turn and needs no plan.
    size_t conversions = std::min<size_t>(static_cast<size_t>(std::max(jobs, 1)), files_.size());
    window_ = 2 * std::max<size_t>(conversions, 1) + (frames_.Cuts() ? 0 : kWindowSpare);
    if (conversions > 1) FitOpenFiles(conversions);
    planned_ = files_.size();  // one at a time: each file at its turn, no plan needed
    if (conversions > 1) {
        plan_ = std::make_unique<Planned>();
        planned_ = 0;
        readingAhead_ = ReadingAhead::No;
        workers_ = std::make_unique<WorkerThreads>(static_cast<int>(conversions - 1), [this] { Work(); });
        if (workers_->Count() == 0) {
            // The system gave none: one after another, then.
            workers_.reset();
            readingAhead_ = ReadingAhead::Yes;
        }
    }
}

Batch::~Batch() { Stop(); }

// Fewer files in flight, and fewer conversions at once, where the process may
// not open as many files as they hold: each file still converts, one at a
// time if need be, instead of failing for want of a descriptor.
void Batch::FitOpenFiles(size_t& conversions) {
    constexpr size_t kConversionExtra = kFilesPerConversion - kFilesPerPacket;
    const size_t wanted = kFilesPerPacket * window_ + kConversionExtra * conversions + kFilesSpare;
    const size_t left = FilesLeftToOpen(wanted);
    if (left >= wanted) return;
    const size_t room = left > kFilesSpare ? left - kFilesSpare : 0;
    conversions = std::max<size_t>(std::min(conversions, room / kFilesPerConversion), 1);
    const size_t forPackets = room - std::min(room, kConversionExtra * conversions);
    window_ = std::min(window_, std::max<size_t>(forPackets / kFilesPerPacket, 1));
}

// What the plan knows of the files planned: which of them was the last to
// write each packet, by the file on the disk and by name; and the files
// after which no one knows what is written (a file cut into frames whose
// header cannot be read).
struct Batch::Planned {
    std::map<std::pair<uint64_t, uint64_t>, size_t> packetFiles;
    std::map<std::string, size_t> packetNames;
    size_t unknownPackets = 0;
    bool lost = false;  // memory ran out while planning: every file after runs alone
};

// What planning a file looks at on the disk: its input, and its packets by
// name and by what is there now. A file's packets are known by name, and
// when something is there already, by the file on the disk; an input that
// exists is known by the file.
struct Batch::LookedAt {
    FileFacts input;
    std::optional<std::vector<std::string>> packetPaths;
    std::vector<FileFacts> packets;
};

constexpr size_t kPlanPiece = 32;  // files planned at a time

// Outside the monitor.
Batch::LookedAt Batch::LookAtFiles(size_t k) const {
    const BatchFile& file = files_[k];
    LookedAt looked;
    if (file.refused) return looked;
    looked.input = LookAtPath(file.input);
    looked.packetPaths = std::vector<std::string>{file.output};
    if (frames_.Cuts()) looked.packetPaths = FramePacketsOf(file, frames_);
    for (const std::string& path : looked.packetPaths.value_or(std::vector<std::string>{}))
        looked.packets.push_back(LookAtPath(path));
    return looked;
}

// Under the monitor, which it lets go of while it looks at the files: plans
// the next piece of files when fewer than half a piece are planned and not
// started, unless another thread is planning. Each piece is planned from
// what the pieces before it found, in order; looking at the files, the
// slow part, goes on while the other threads convert. False when no piece
// was due.
bool Batch::PlanMore() {
    if (planning_ || planned_ >= jobs_.size() || planned_ - std::min(planned_, next_) >= kPlanPiece / 2)
        return false;
    planning_ = true;
    const size_t from = planned_;
    const size_t to = std::min(jobs_.size(), from + kPlanPiece);
    std::vector<LookedAt> looked;
    monitor_.Unlock();
    try {
        looked.reserve(to - from);
        for (size_t k = from; k < to; ++k) looked.push_back(LookAtFiles(k));
    } catch (const std::bad_alloc&) {
        looked.clear();  // the files not looked at run alone
    }
    monitor_.Lock();
    for (size_t k = from; k < to; ++k) PlanFile(k, k - from < looked.size() ? &looked[k - from] : nullptr);
    planned_ = to;
    planning_ = false;
    monitor_.WakeAll();
    return true;
}

// Under the monitor: which files file k must wait for (see the
// constructor's comment), from what was found of it; with nothing found,
// it waits for its turn and runs alone.
void Batch::PlanFile(size_t k, const LookedAt* looked) {
    using Kind = FileFacts::Kind;
    const BatchFile& file = files_[k];
    Job& job = jobs_[k];
    if (file.refused) return;
    Planned& plan = *plan_;
    job.waitsFor = plan.unknownPackets;
    if (!looked || plan.lost) {
        job.waitsFor = k;
        job.alone = true;
        plan.lost = true;
        return;
    }
    try {
        const std::vector<std::string> noPaths;
        const std::vector<std::string>& packetPaths = looked->packetPaths ? *looked->packetPaths : noPaths;
        const std::vector<FileFacts>& packets = looked->packets;
        if (!looked->packetPaths) plan.unknownPackets = k + 1;
        const bool otherPacket = std::any_of(packets.begin(), packets.end(),
                                             [](const FileFacts& packet) { return packet.kind == Kind::Other; });
        const FileFacts& input = looked->input;
        if (input.kind == Kind::Missing || input.kind == Kind::Other || otherPacket || !looked->packetPaths) {
            job.waitsFor = k;
            job.alone = true;
        } else {
            const auto after = [&](const auto& written, const auto& key) {
                const auto found = written.find(key);
                if (found != written.end()) job.waitsFor = std::max(job.waitsFor, found->second + 1);
            };
            after(plan.packetFiles, std::make_pair(input.volume, input.file));
            after(plan.packetNames, ComparableName(file.input));
            for (size_t p = 0; p < packets.size(); ++p) {
                if (packets[p].kind != Kind::Missing)
                    after(plan.packetFiles, std::make_pair(packets[p].volume, packets[p].file));
                after(plan.packetNames, ComparableName(packetPaths[p]));
            }
        }
        for (size_t p = 0; p < packets.size(); ++p) {
            if (packets[p].kind == Kind::Regular || packets[p].kind == Kind::Folder)
                plan.packetFiles[std::make_pair(packets[p].volume, packets[p].file)] = k;
            plan.packetNames[ComparableName(packetPaths[p])] = k;
        }
    } catch (const std::bad_alloc&) {
        // What this file writes may not be on record: it and every file
        // after it run alone, at their turns.
        job.waitsFor = k;
        job.alone = true;
        plan.lost = true;
    }
}

// Under the monitor: passes over files that failed before they were read.
void Batch::SkipFinished() {
    while (next_ < jobs_.size() && jobs_[next_].state == Job::State::Finished) ++next_;
}

// Under the monitor: whether file next_ may start now.
bool Batch::NextCanStart() const {
    if (stopping_ || aloneRunning_) return false;
    if (next_ >= planned_ || next_ >= turn_ + window_) return false;
    const Job& job = jobs_[next_];
    return turn_ >= job.waitsFor && !(job.alone && running_ > 0);
}

// Under the monitor, which it lets go of while file k converts.
void Batch::Run(size_t k) {
    Job& job = jobs_[k];
    job.state = Job::State::Running;
    job.besideThreads = !solo_;
    ++running_;
    if (job.alone) aloneRunning_ = true;
    const ReadingAhead ahead = readingAhead_;
    monitor_.Unlock();
    BatchResult result = Convert(files_[k], settings_, frames_, ahead, *walked_);
    monitor_.Lock();
    job.result = std::move(result);
    job.state = Job::State::Finished;
    --running_;
    if (job.alone) aloneRunning_ = false;
    monitor_.WakeAll();
}

void Batch::Work() {
    MonitorHold hold(monitor_);
    for (;;) {
        SkipFinished();
        if (stopping_ || solo_) return;
        if (PlanMore()) continue;
        if (NextCanStart())
            Run(next_++);
        else
            hold.Wait();
    }
}

BatchResult Batch::Take(size_t k) {
    MonitorHold hold(monitor_);
    Job& job = jobs_[k];
    // While file k is not done, this thread converts what it may: file k
    // itself unless a worker has taken it, or one after it. With no workers
    // that is file k alone, at its turn.
    for (;;) {
        SkipFinished();
        if (job.state == Job::State::Finished) break;
        if (PlanMore()) continue;
        if (NextCanStart())
            Run(next_++);
        else
            hold.Wait();
    }
    if (job.besideThreads && IsOutOfMemory(job.result.failure) && CanRunAgain(files_[k])) {
        // The threads beside it may have taken the memory: other conversions,
        // and the stacks of every thread. It runs again with no thread but
        // this one, as it would one at a time, and so do the files after it:
        // memory is short.
        job.result = {};  // the failure's own memory too
        GoOnAlone();
        Run(k);
    }
    return std::move(job.result);
}

// Under the monitor: waits for the conversions under way, ends the workers
// and stops reading ahead. Files still to convert are converted at their
// turn by the thread that takes the turns.
void Batch::GoOnAlone() {
    solo_ = true;
    monitor_.WakeAll();
    while (running_ > 0) monitor_.Wait();
    monitor_.Unlock();
    workers_.reset();
    monitor_.Lock();
    readingAhead_ = ReadingAhead::No;
}

void Batch::EndTurn(size_t k) {
    MonitorHold hold(monitor_);
    turn_ = k + 1;
    monitor_.WakeAll();
}

void Batch::Stop() {
    {
        MonitorHold hold(monitor_);
        stopping_ = true;
        monitor_.WakeAll();
    }
    workers_.reset();
    for (Job& job : jobs_) job.result = {};
}
