// A batch of conversions, several at once, handed back in order.
#include "cli/batch.h"

#include <algorithm>
#include <map>
#include <new>
#include <utility>

#include "platform/file_paths.h"
#include "platform/input_file.h"

struct Batch::Job {
    enum class State { Waiting, Running, Finished };
    // Planned before the workers start.
    size_t waitsFor = 0;  // may start once this many turns are over
    bool alone = false;   // runs only with no other conversion under way
    // Under the monitor.
    State state = State::Waiting;
    BatchResult result;
};

namespace {

// Files converted ahead of the turn beyond twice the conversions at once:
// room for small files to go on past a large one, each holding no more than
// an open temporary file while it waits.
constexpr size_t kWindowSpare = 32;

// Below this size on average, files go faster one at a time than side by
// side: their conversion is soon done, and the system's work on their
// folder (opening, creating, renaming) does not spread over the cores.
constexpr uint64_t kSmallFiles = 96 << 10;

// The conversions at once for the default jobs.
int DefaultJobs(const std::vector<BatchFile>& files) {
    if (files.size() <= 1) return 1;
    uint64_t bytes = 0;
    for (const BatchFile& file : files) bytes += LookAtPath(file.input).size;
    if (bytes < kSmallFiles * files.size()) return 1;
    return std::min(ProcessorCount(), kMaxJobs);
}

BatchResult Convert(const BatchFile& file, const ConvertSettings& settings) {
    BatchResult result;
    try {
        result.packet = ConvertBitmapUncommitted(file.input, file.output, file.number, settings);
    } catch (...) {
        result.failure = std::current_exception();
    }
    return result;
}

}  // namespace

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

Batch::Batch(std::vector<BatchFile> files, const ConvertSettings& settings, int jobs)
    : files_(std::move(files)), settings_(settings), jobs_(files_.size()) {
    for (size_t k = 0; k < files_.size(); ++k) {
        if (!files_[k].refused) continue;
        jobs_[k].state = Job::State::Finished;
        jobs_[k].result.failure = files_[k].refused;
    }
    SkipFinished();
    if (jobs == 0) jobs = DefaultJobs(files_);
    // This thread converts too, while it waits for a turn. One at a time,
    // each file converts at its turn and needs no plan.
    const size_t conversions = std::min<size_t>(static_cast<size_t>(std::max(jobs, 1)), files_.size());
    window_ = 2 * std::max<size_t>(conversions, 1) + kWindowSpare;
    if (conversions <= 1) return;
    Plan();
    workers_ = std::make_unique<WorkerThreads>(static_cast<int>(conversions - 1), [this] { Work(); });
    if (workers_->Count() == 0) workers_.reset();  // the system gave none: one after another, then
    // The conversions side by side keep the cores busy: a file's next rows
    // are read when they are asked for.
    if (workers_) InputFile::AllowReadingAhead(false);
}

Batch::~Batch() { Stop(); }

// Which files must wait for which: see the constructor's comment. A file's
// packet is known by its name and, when something is there already, by the
// file on the disk; an input that exists is known by the file.
void Batch::Plan() {
    using Kind = FileFacts::Kind;
    std::map<std::pair<uint64_t, uint64_t>, size_t> packetFiles;  // the last file to write each
    std::map<std::string, size_t> packetNames;
    for (size_t k = 0; k < files_.size(); ++k) {
        const BatchFile& file = files_[k];
        Job& job = jobs_[k];
        if (file.refused) continue;
        const FileFacts input = LookAtPath(file.input);
        const FileFacts packet = LookAtPath(file.output);
        const std::string packetName = ComparableName(file.output);
        if (input.kind == Kind::Missing || input.kind == Kind::Other || packet.kind == Kind::Other) {
            job.waitsFor = k;
            job.alone = true;
        } else {
            const auto after = [&](const auto& written, const auto& key) {
                const auto found = written.find(key);
                if (found != written.end()) job.waitsFor = std::max(job.waitsFor, found->second + 1);
            };
            after(packetFiles, std::make_pair(input.volume, input.file));
            after(packetNames, ComparableName(file.input));
            if (packet.kind != Kind::Missing) after(packetFiles, std::make_pair(packet.volume, packet.file));
            after(packetNames, packetName);
        }
        if (packet.kind == Kind::Regular || packet.kind == Kind::Folder)
            packetFiles[std::make_pair(packet.volume, packet.file)] = k;
        packetNames[packetName] = k;
    }
}

// Under the monitor: passes over files that failed before they were read.
void Batch::SkipFinished() {
    while (next_ < jobs_.size() && jobs_[next_].state == Job::State::Finished) ++next_;
}

// Under the monitor: whether file next_ may start now.
bool Batch::NextCanStart() const {
    if (stopping_ || paused_ || aloneRunning_) return false;
    if (next_ >= jobs_.size() || next_ >= turn_ + window_) return false;
    const Job& job = jobs_[next_];
    return turn_ >= job.waitsFor && !(job.alone && running_ > 0);
}

// Under the monitor, which it lets go of while file k converts.
void Batch::Run(size_t k) {
    Job& job = jobs_[k];
    job.state = Job::State::Running;
    ++running_;
    if (job.alone) aloneRunning_ = true;
    monitor_.Unlock();
    BatchResult result = Convert(files_[k], settings_);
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
        while (!stopping_ && !NextCanStart()) {
            hold.Wait();
            SkipFinished();
        }
        if (stopping_) return;
        Run(next_++);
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
        if (NextCanStart())
            Run(next_++);
        else
            hold.Wait();
    }
    if (workers_ && !job.alone && IsOutOfMemory(job.result.failure)) {
        // The conversions beside it may have taken the memory: once they are
        // over, it runs again alone, as it would one at a time. (It read a
        // file, which can be read again.)
        paused_ = true;
        while (running_ > 0) hold.Wait();
        Run(k);
        paused_ = false;
        monitor_.WakeAll();
    }
    return std::move(job.result);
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
