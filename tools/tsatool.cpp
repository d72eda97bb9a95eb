// tsatool: looks into Tsa packets and turns them back into BMP images.
//
//   tsatool info [--width W] FILE.tsa...     one line per packet on stdout
//   tsatool unpack [--width W] [--force] FILE.tsa...
//                                            FILE.bmp beside each packet
//   tsatool --help | --version
//
// Every file is handled, whatever happened to the ones before it; each one
// that fails gets one line on stderr. Exit status: 0 all handled, 1 any
// failed, 2 a usage error (nothing is read then).
#include <cstdio>
#include <filesystem>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "image/bmp_writer.h"
#include "packet/inspect.h"
#include "packet/packet.h"
#include "platform/atomic_file_writer.h"
#include "platform/byte_buffer.h"
#include "platform/console.h"
#include "platform/errors.h"
#include "platform/file_names.h"
#include "platform/input_file.h"

#ifndef TSATOOL_VERSION
#error "TSATOOL_VERSION comes from the build: the project version"
#endif

namespace {

constexpr const char* kUsage =
    "Usage: tsatool info [--width W] FILE.tsa...\n"
    "       tsatool unpack [--width W] [--force] FILE.tsa...\n";

constexpr const char* kHelp =
    "Looks into Tsa packets made by pixbake.\n"
    "\n"
    "Commands:\n"
    "  info       print one line per packet: the file, packet number, width x height,\n"
    "             form, pixel count, transparent pixels, file size and the size the\n"
    "             same pixels take in the other form\n"
    "  unpack     write a 32-bit BMP with alpha beside each packet (FILE.bmp), which\n"
    "             pixbake converts back into the same packet; an existing file is\n"
    "             left alone\n"
    "\n"
    "Options:\n"
    "  --width W  the packets are W pixels wide: settles a size that the header\n"
    "             leaves open (width and height of 256 or more)\n"
    "  --force    unpack: replace a file that is in the BMP's place\n"
    "  --help     print this text and exit\n"
    "  --version  print the version and exit\n"
    "\n"
    "Exit status: 0 when every file was handled, 1 when any was not (one line on\n"
    "standard error each), 2 for a wrong command line. See tsatool(1) and tsa(5).\n";

enum class Command { Info, Unpack };

struct Options {
    Command command = Command::Info;
    std::optional<uint64_t> width;
    bool force = false;
    std::vector<std::string> files;
};

struct UsageError {
    std::string message;
};

// A width is decimal digits only, 1 to the largest BMP width.
uint64_t ParseWidth(const std::string& text) {
    uint64_t value = 0;
    bool valid = !text.empty() && text.size() <= 10;
    for (char c : text) {
        if (c < '0' || c > '9') valid = false;
        if (valid) value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    if (!valid || value < 1 || value > 2147483647)
        throw UsageError{"invalid width '" + text + "': a whole number from 1 to 2147483647"};
    return value;
}

// Returns nullopt when --help or --version was answered.
std::optional<Options> ParseCommandLine(int argc, char* argv[]) {
    std::vector<std::string> args(argv + 1, argv + argc);
    for (const std::string& arg : args) {
        if (arg == "--") break;
        if (arg == "--help") {
            std::fputs(kUsage, stdout);
            std::fputs(kHelp, stdout);
            return std::nullopt;
        }
        if (arg == "--version") {
            std::fputs("tsatool " TSATOOL_VERSION "\n", stdout);
            return std::nullopt;
        }
    }

    Options options;
    std::optional<std::string> command;
    bool optionsEnded = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (!optionsEnded && arg == "--") {
            optionsEnded = true;
        } else if (!optionsEnded && arg == "--width") {
            if (i + 1 == args.size()) throw UsageError{"--width needs a value"};
            options.width = ParseWidth(args[++i]);
        } else if (!optionsEnded && arg.starts_with("--width=")) {
            options.width = ParseWidth(arg.substr(8));
        } else if (!optionsEnded && arg == "--force") {
            options.force = true;
        } else if (!optionsEnded && arg.size() > 1 && arg[0] == '-') {
            throw UsageError{"unknown option '" + arg + "'"};
        } else if (!command) {
            command = arg;
        } else {
            options.files.push_back(arg);
        }
    }
    if (!command) throw UsageError{"no command given"};
    if (*command == "info") {
        options.command = Command::Info;
    } else if (*command == "unpack") {
        options.command = Command::Unpack;
    } else {
        throw UsageError{"unknown command '" + *command + "'"};
    }
    if (options.files.empty()) throw UsageError{"no FILE given"};
    return options;
}

void Handle(const Options& options, const std::string& file) {
    // The header tells how long the packet can be at most: a longer file is
    // refused from its length, and a pipe is read no further than a byte past
    // it (an endless device no further than its first bytes).
    InputFile input;
    input.Open(file);
    const PacketForm form = ReadPacketForm(input.Data(), input.Read(0, kRawHeaderSize));
    const uint64_t longest = LongestPacket(form);
    if (input.KnownLength() > longest) throw EInvalidPacket(kTooManyPixels);
    const size_t length = input.Read(0, longest + 1);
    if (length > longest) throw EInvalidPacket(kTooManyPixels);
    const DecodedPacket packet = ReadPacket(input.Data(), length);
    if (options.command == Command::Info) {
        const PacketFacts facts = InspectPacket(packet, length, options.width);
        std::fputs((FormatInfoLine(file, facts) + "\n").c_str(), stdout);
        return;
    }
    const PacketSize size = ChooseSize(packet, options.width);
    const std::string output = ReplaceExtension(file, "bmp");
    if (output == file) throw Exception("the BMP would take the packet's own name; rename the packet first");
    // The BMP in that place is often the image the packet was made from,
    // which has more colour than the packet: keep it unless told otherwise.
    // Asked first, so that nothing is made in vain; the final move keeps a
    // file that appeared meanwhile all the same.
    const std::string taken = output + " already exists; --force replaces it";
    std::error_code error;
    if (!options.force && std::filesystem::exists(std::filesystem::symlink_status(output, error)))
        throw Exception(taken);
    ByteBuffer bmp;
    WriteUnpackedBmp(packet.words, size.width, size.height, bmp);
    AtomicFileWriter writer(output, options.force ? AtomicFileWriter::Existing::Replace
                                                  : AtomicFileWriter::Existing::Keep);
    writer.Write(bmp.Memory(), bmp.Size());
    if (!writer.Commit()) throw Exception(taken);
}

}  // namespace

int main(int argc, char* argv[]) {
    std::optional<Options> options;
    try {
        options = ParseCommandLine(argc, argv);
    } catch (const UsageError& error) {
        std::fprintf(stderr, "tsatool: %s\n%sTry 'tsatool --help' for more information.\n",
                     error.message.c_str(), kUsage);
        return 2;
    }

    bool failed = false;
    if (options) {
        for (const std::string& file : options->files) {
            try {
                Handle(*options, file);
                continue;
            } catch (const std::bad_alloc&) {
                std::fprintf(stderr, "tsatool: %s: out of memory\n", file.c_str());
            } catch (const std::exception& error) {
                std::fprintf(stderr, "%s\n", FormatErrorLine("tsatool", file, error).c_str());
            }
            failed = true;
        }
    }

    // Lines that never reached standard output are a failure too.
    const std::string lost = FlushStandardOutput();
    if (!lost.empty()) {
        std::fprintf(stderr, "tsatool: %s\n", lost.c_str());
        return 1;
    }
    return failed ? 1 : 0;
}
