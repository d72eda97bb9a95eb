// The command-line driver.
//
//   pixbake                            usage text, then wait for a key
//   pixbake -n a.bmp 5 b.bmp 9 ...     each file with its own number, silent
//   pixbake -i 10 a.bmp b.bmp ...      numbered upwards from 10, "Ready" each
//   pixbake a.bmp b.bmp ...            every packet numbered 0, "Ready" each
//
// Options (cli/options.h) may stand before the mode word; the modes read the
// words from the mode word on. The files of a mode make one batch
// (cli/batch.h): converted several at once, but each packet is put in place
// and its "Ready" printed at its turn, in order, and the first error ends the
// run there (unless --keep-going), as if they were converted one after
// another.
#include "cli/cli.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <vector>

#include "cli/batch.h"
#include "platform/console.h"
#include "platform/errors.h"
#include "platform/file_names.h"
#include "platform/file_paths.h"
#include "platform/file_search.h"
#include "platform/numbers.h"

#ifndef PIXBAKE_VERSION
#error "PIXBAKE_VERSION comes from the build: the project version"
#endif

namespace {

constexpr const char* kUsage =
    "The Simple Bmp To Tsa Packet Converter Without Any Stupid Additional Things!\n"
    "Using: pixbake -n file1.bmp number_in_dec_1 file2.bmp number_in_dec_2 ...\n"
    "       pixbake -i start_number_in_dec file1.bmp file2.bmp ...\n"
    "       pixbake file1.bmp file2.bmp ...\n"
    "Transparent color is RGB(255,0,255) (pink)\n\n";

#ifdef _WIN32
// Standard error is in text mode here: each "\n" goes out as "\r\n".
constexpr const char* kAbnormal = "\nAbnormal program termination\n";
#else
constexpr const char* kAbnormal = "\r\nAbnormal program termination\r\n";
#endif

// The packet's path: beside the input, or in the output folder under the
// input's file name.
std::string PacketPath(const std::string& input, const Options& options) {
    if (options.outputDir.empty()) return ReplaceExtension(input, kPacketExtension);
    return PathInFolder(options.outputDir, ReplaceExtension(FileNameOf(input), kPacketExtension));
}

BatchFile FileToConvert(const std::string& input, int32_t number, const Options& options) {
    BatchFile file;
    file.input = input;
    file.output = PacketPath(input, options);
    file.number = number;
    return file;
}

// Whether the text is a packet number, in the syntax -n takes.
bool IsNumber(const std::string& text) {
    try {
        ParseNumberStrict(text);
        return true;
    } catch (const EConvertError&) {
        return false;
    }
}

// What a mode converts, in order, and what it passes over.
struct ModeFiles {
    std::vector<BatchFile> files;
    // Warnings told at their place: each before the turn of the file at its
    // index (after the last file when it is files.size()).
    std::vector<std::pair<size_t, std::string>> notes;
    // -i mode: a start text that is no number (numbering starts at 0).
    std::optional<std::string> badStart;
    // -n mode: a last file without a number, which is not converted.
    std::optional<std::string> unpaired;
};

// Adds the files a word stands for, numbered upwards from `number` by `step`
// (0 in plain mode): the word itself, or with --recursive a folder's images
// (FindImages), a folder that cannot be read failing at its place as a file
// would. Under --output-dir the images keep their path below the folder
// named. A folder that fails takes no number.
void AddFiles(ModeFiles& mode, const std::string& word, uint32_t& number, uint32_t step, const Options& options) {
    if (!options.recursive || LookAtPath(word).kind != FileFacts::Kind::Folder) {
        mode.files.push_back(FileToConvert(word, static_cast<int32_t>(number), options));
        number += step;
        return;
    }
    std::vector<FoundEntry> found = FindImages(word);
    const uint32_t first = number;
    if (found.empty()) mode.notes.emplace_back(mode.files.size(), word + " holds no .bmp or .png file");
    mode.files.reserve(mode.files.size() + found.size());
    for (FoundEntry& entry : found) {
        BatchFile file;
        if (!entry.failure.empty()) {
            file.input = std::move(entry.path);
            file.refused = std::make_exception_ptr(EStreamError(entry.failure));
            mode.files.push_back(std::move(file));
            continue;
        }
        if (options.outputDir.empty()) {
            file.output = PacketPath(entry.path, options);
        } else {
            file.output = PathInFolder(options.outputDir, ReplaceExtension(entry.below, kPacketExtension));
            file.foldersMadeFrom = options.outputDir.size();
        }
        file.input = std::move(entry.path);
        file.number = static_cast<int32_t>(number);
        file.walked = true;
        file.ownEntry = entry.ownEntry;
        file.numberRunsOn = step != 0 && number != first;
        number += step;
        mode.files.push_back(std::move(file));
    }
}

ModeFiles FilesToConvert(const std::vector<std::string>& args, const Options& options) {
    ModeFiles mode;
    std::vector<BatchFile>& files = mode.files;
    if (args[0] == "-n") {
        // Pairs of file and number; an unpaired last file is passed over. A
        // bad number fails its pair at its turn, unread, and without
        // --keep-going nothing after it is looked at.
        size_t k = 1;
        for (; k + 1 < args.size(); k += 2) {
            uint32_t number = 0;
            try {
                number = static_cast<uint32_t>(ParseNumberStrict(args[k + 1]));
            } catch (const EConvertError&) {
                BatchFile refused;
                refused.input = args[k];
                refused.refused = std::current_exception();
                files.push_back(std::move(refused));
                if (!options.keepGoing) return mode;
                continue;
            }
            // A folder's files count up from its number.
            AddFiles(mode, args[k], number, 1, options);
        }
        if (k < args.size()) mode.unpaired = args[k];
    } else if (args[0] == "-i") {
        // The start number is read even when no file follows; a text that is
        // no number starts at 0. The count wraps like a 32-bit register, and
        // goes by place: a file that fails keeps its number.
        const std::string start = args.size() > 1 ? args[1] : "";
        if (args.size() > 1 && !IsNumber(start)) mode.badStart = start;
        uint32_t number = static_cast<uint32_t>(ParseNumberOrDefault(start, 0));
        const std::vector<std::string> inputs(args.begin() + std::min<size_t>(args.size(), 2), args.end());
        for (const std::string& input : ExpandWildcards(inputs)) AddFiles(mode, input, number, 1, options);
    } else {
        uint32_t number = 0;
        for (const std::string& input : ExpandWildcards(args)) AddFiles(mode, input, number, 0, options);
    }
    return mode;
}

// A line on standard error about what the command line leaves out, after the
// lines printed before it. It changes nothing else: the numbers, the packets
// and the exit status are those of the run without it.
void Warn(const std::string& text) {
    FlushStandardOutput();
    WriteText(stderr, "pixbake: warning: " + text + "\n");
}

// How the frames of a file cut into frames are numbered: from the file's
// number, one more for each (-n, -i), or all 0 (plain mode). In -i mode, and
// for the images of a folder after its first in -n mode, the number runs on
// from the frames of the file before, a failed file's too once its header
// told their count; a file that could not be read that far takes no number.
struct FrameNumbers {
    bool counting = false;
    bool running = false;  // -i mode
    uint32_t next = 0;     // the number after the last frame of the file before

    int32_t First(const BatchFile& file) const {
        return running || file.numberRunsOn ? static_cast<int32_t>(next) : file.number;
    }
    void Passed(const BatchFile& file, const BatchResult& result) {
        if (counting)
            next = static_cast<uint32_t>(First(file)) + static_cast<uint32_t>(result.frameCount.value_or(0));
    }
};

// At the file's turn: puts its packet in place, or its frames. Returns its
// failure, if any.
std::exception_ptr PutInPlace(BatchResult& result, const BatchFile& file, const FrameNumbers& numbers,
                              const FrameLayout& frames) {
    if (result.failure) return result.failure;
    try {
        if (frames.Cuts())
            PutFramesInPlace(result.frames, numbers.First(file), numbers.counting, frames.width, frames.height);
        else
            result.packet->Commit();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

int ConvertFiles(const std::vector<std::string>& args, const Options& options) {
    const bool ready = args[0] != "-n";
    ModeFiles mode = FilesToConvert(args, options);
    // A start text meant as a file (pixbake -i a.bmp b.bmp) is told before
    // anything is converted.
    if (mode.badStart) Warn("'" + *mode.badStart + "' is not a number; numbering starts at 0");
    FrameNumbers numbers;
    numbers.counting = args[0] == "-n" || args[0] == "-i";
    numbers.running = args[0] == "-i";
    if (numbers.running && !mode.files.empty()) numbers.next = static_cast<uint32_t>(mode.files[0].number);
    Batch batch(std::move(mode.files), options.convert, options.jobs, options.frames);
    int status = 0;
    size_t note = 0;
    const auto warnUpTo = [&](size_t k) {
        for (; note < mode.notes.size() && mode.notes[note].first <= k; ++note) Warn(mode.notes[note].second);
    };
    for (size_t k = 0; k < batch.Size(); ++k) {
        warnUpTo(k);
        BatchResult result = batch.Take(k);
        const std::exception_ptr failure = PutInPlace(result, batch.File(k), numbers, options.frames);
        numbers.Passed(batch.File(k), result);
        if (failure && !options.keepGoing) {
            // Nothing after the failed file stays on disk, as if it had never
            // been begun.
            const std::string input = batch.File(k).input;
            batch.Stop();
            return ReportFailure(input, failure);
        }
        if (failure)
            status = std::max(status, ReportFailure(batch.File(k).input, failure, true));
        else if (ready)
            WriteStandardOutput("Ready\n");
        batch.EndTurn(k);
    }
    warnUpTo(batch.Size());
    // At its place: after the pairs before it, as the last argument.
    if (mode.unpaired) Warn(*mode.unpaired + " has no number; not converted");
    return status;
}

}  // namespace

int ReportFailure(const std::string& file, const std::exception_ptr& failure, bool runGoesOn) {
    FlushStandardOutput();
    if (IsOutOfMemory(failure)) {
        // The working arrays of a conversion did not fit in memory.
        if (!runGoesOn) {
            std::fputs(kAbnormal, stderr);
        } else {
            WriteText(stderr, FormatErrorLine("pixbake", file, std::runtime_error(kMsgOutOfMemory)) + "\n");
        }
        return 3;
    }
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        WriteText(stderr, FormatErrorLine("pixbake", file, error) + "\n");
    } catch (...) {
        WriteText(stderr, FormatErrorLine("pixbake", file, std::runtime_error("unknown error")) + "\n");
    }
    return 1;
}

int RunCommandLine(const CommandLine& line) {
    if (line.request == CommandLine::Request::Help) {
        WriteStandardOutput(HelpText());
        return 0;
    }
    if (line.request == CommandLine::Request::Version) {
        WriteStandardOutput("pixbake " PIXBAKE_VERSION "\n");
        return 0;
    }
    if (line.bare) {
        WriteStandardOutput(kUsage);
        WaitForKey();
        return 0;
    }
    // words[0] is the mode word; with only options there is nothing to do.
    if (line.words.empty()) return 0;
    return ConvertFiles(line.words, line.options);
}
