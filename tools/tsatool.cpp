// tsatool: looks into Tsa packets and turns them back into BMP or PNG images.
//
//   tsatool info [--width W] [--json] FILE.tsa...
//                                            one line per packet on stdout
//   tsatool unpack [--width W] [--force] [--png] [--output-dir DIR] FILE.tsa...
//                                            FILE.bmp (FILE.png) beside each packet,
//                                            or in DIR
//   tsatool carray [--width W] [--name NAME] [--output FILE [--extern]]
//                  FILE.tsa[:W]...           a C header of the packets on stdout,
//                                            or in FILE (with --extern FILE.h
//                                            and its data in FILE.c)
//   tsatool sheet --output OUT.png [--width W] [--scale N] FILE.tsa...
//                                            every packet on one PNG (tools/sheet.h)
//   tsatool --help | --version
//
// Every file is handled, whatever happened to the ones before it; each one
// that fails gets one line on stderr. Exit status: 0 all handled, 1 any
// failed, 2 a usage error (nothing is read then).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "packet/inspect.h"
#include "packet/packet.h"
#include "packet/unpacked_image.h"
#include "platform/atomic_file_writer.h"
#include "platform/byte_buffer.h"
#include "platform/console.h"
#include "platform/errors.h"
#include "platform/file_names.h"
#include "platform/file_paths.h"
#include "platform/file_search.h"
#include "platform/input_file.h"
#include "tools/sheet.h"
#ifdef _WIN32
#include "platform/wide_text.h"
#endif

#ifndef TSATOOL_VERSION
#error "TSATOOL_VERSION comes from the build: the project version"
#endif

namespace {

constexpr const char* kUsage =
    "Usage: tsatool info [--width W] [--json] FILE.tsa...\n"
    "       tsatool unpack [--width W] [--force] [--png] [--output-dir DIR] FILE.tsa...\n"
    "       tsatool carray [--width W] [--name NAME] [--output FILE [--extern]]\n"
    "                      FILE.tsa[:W]...\n"
    "       tsatool sheet --output OUT.png [--width W] [--scale N] FILE.tsa...\n";

constexpr const char* kHelp =
    "Looks into Tsa packets made by pixbake.\n"
    "\n"
    "Commands:\n"
    "  info       print one line per packet: the file, packet number, width x height,\n"
    "             form, pixel count, transparent pixels, file size and the size the\n"
    "             same pixels take in the other form\n"
    "  unpack     write a 32-bit BMP with alpha beside each packet (FILE.bmp), or\n"
    "             with --png an 8-bit RGBA PNG (FILE.png), which pixbake converts\n"
    "             back into the same packet; an existing file is left alone\n"
    "             (--output-dir puts the images elsewhere)\n"
    "  carray     print a C header that embeds the packets for tsa.h: per packet\n"
    "             an array of its bytes, named after its file, and #defines of its\n"
    "             number, width and height; printed only when every file was read\n"
    "             (FILE.tsa:W: that packet is W pixels wide, whatever --width says)\n"
    "  sheet      draw every packet on one PNG, OUT.png: a grid of the packets, in\n"
    "             the order given, each labelled with its number, transparent\n"
    "             pixels on a checkerboard; written only when every file was read\n"
    "\n"
    "Options:\n"
    "  --width W  the packets are W pixels wide: settles a size that the header\n"
    "             leaves open (width and height of 256 or more)\n"
    "  --force    unpack: replace a file that is in the image's place\n"
    "  --png      unpack: write the PNG, whose transparent pixels have alpha 0,\n"
    "             instead of the BMP\n"
    "  --output-dir DIR\n"
    "             unpack: write the images into the folder DIR, which must exist,\n"
    "             named after each packet's file name\n"
    "  --name NAME\n"
    "             carray: the array's name, for a single FILE\n"
    "  --json     info: one JSON object per packet instead of the line, for scripts\n"
    "  --output FILE\n"
    "             carray: write the header into FILE instead, guarded by a macro\n"
    "             named after FILE (sprites.h: SPRITES_H); nothing is written\n"
    "             unless every packet was read\n"
    "             sheet: the PNG to write (replaced if it exists)\n"
    "  --extern   carray: with --output FILE.h, declare the arrays in FILE.h and\n"
    "             define them in FILE.c, so that a program may include the header\n"
    "             in any number of files and links one copy of the packets\n"
    "  --scale N  sheet: draw each pixel as N x N pixels, N from 1 to 16 (1)\n"
    "  --help     print this text and exit\n"
    "  --version  print the version and exit\n"
    "\n"
    "Exit status: 0 when every file was handled, 1 when any was not (one line on\n"
    "standard error each), 2 for a wrong command line. See tsatool(1) and tsa(5).\n";

enum class Command { Info, Unpack, CArray, Sheet };

struct Options {
    Command command = Command::Info;
    std::optional<uint64_t> width;
    bool force = false;
    bool png = false;  // unpack to PNG rather than BMP
    std::string outputDir;  // unpack: the images go there, not beside their packets
    std::optional<std::string> name;  // carray: the array's name
    std::string output;        // carray: the header's file, empty for standard output; sheet: the PNG
    bool externData = false;   // carray: the arrays' bytes in a .c file beside the header
    bool json = false;  // info as JSON lines
    uint64_t scale = 1;  // sheet: sheet pixels to a packet pixel, each way
    std::vector<std::string> files;
    // carray: the width of each of files, its own (FILE.tsa:W, taken off
    // the file's name) or --width.
    std::vector<std::optional<uint64_t>> widths;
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

// The keywords of C (to C23) and C++, which no array may be named.
bool IsKeyword(const std::string& word) {
    static const std::set<std::string> keywords = {
        "alignas", "alignof", "and", "and_eq", "asm", "auto", "bitand", "bitor", "bool", "break", "case",
        "catch", "char", "char8_t", "char16_t", "char32_t", "class", "co_await", "co_return", "co_yield",
        "compl", "concept", "const", "const_cast", "consteval", "constexpr", "constinit", "continue",
        "decltype", "default", "delete", "do", "double", "dynamic_cast", "else", "enum", "explicit",
        "export", "extern", "false", "float", "for", "friend", "goto", "if", "inline", "int", "long",
        "mutable", "namespace", "new", "noexcept", "not", "not_eq", "nullptr", "operator", "or", "or_eq",
        "private", "protected", "public", "register", "reinterpret_cast", "requires", "restrict", "return",
        "short", "signed", "sizeof", "static", "static_assert", "static_cast", "struct", "switch",
        "template", "this", "thread_local", "throw", "true", "try", "typedef", "typeid", "typename",
        "typeof", "typeof_unqual", "union", "unsigned", "using", "virtual", "void", "volatile", "wchar_t",
        "while", "xor", "xor_eq"};
    return keywords.contains(word);
}

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// A word that may name an array, and upper-cased its #defines, in C and in
// C++: ASCII letters, digits and '_', starting with a letter (names that
// start with '_' are the compiler's), and no keyword.
bool IsWellFormedName(const std::string& name) {
    if (name.empty() || !IsAsciiLetter(name[0]) || IsKeyword(name)) return false;
    for (char c : name)
        if (!IsAsciiLetter(c) && !IsAsciiDigit(c) && c != '_') return false;
    return true;
}

std::string UpperCase(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// What the header defines for the array `name`: the array, then its
// #defines NAME_NUMBER, NAME_WIDTH and NAME_HEIGHT.
std::vector<std::string> DefinedNames(const std::string& name) {
    const std::string macro = UpperCase(name);
    return {name, macro + "_NUMBER", macro + "_WIDTH", macro + "_HEIGHT"};
}

// The names that a file which includes tsa.h, and the header beside it,
// already has: tsa.h's own (a test compares them with tsa.h), those of the
// C headers it includes (<stddef.h>, <stdint.h>, and <string.h> where its
// functions are compiled), and main, which no array may take.
bool IsNameInUse(const std::string& word) {
    static const std::set<std::string> names = {
        // tsa.h
        "TSA_H", "TSA_IMPLEMENTATION", "TSA_IMPLEMENTED", "TSA_BYTEWISE", "TSA_TRANSPARENT", "TSA_MAX_PIXELS",
        "TSA_AMBIGUOUS", "TSA_BLIT_BIG_ENDIAN", "TSA_RAW_HEADER", "TSA_COMPRESSED_HEADER", "TSA_FETCH_AHEAD",
        "TSA_SPILL", "TSA_E_NOT_PACKET", "TSA_E_FORM", "TSA_E_HEADER", "TSA_E_ODD_RAW", "TSA_E_COUNT",
        "TSA_E_PAST_END", "TSA_E_TOO_MANY_PIXELS", "TSA_E_NO_SIZE", "TSA_E_AMBIGUOUS", "TSA_E_WIDTH",
        "TSA_E_CAPACITY", "TSA_E_ARGUMENT", "tsa_info", "tsa_stream", "tsa_parse", "tsa_size", "tsa_size_at",
        "tsa_decode", "tsa_stream_begin", "tsa_stream_row", "tsa_blit", "tsa_strerror", "tsa_read_word",
        "tsa_read_number", "tsa_host_is_little_endian", "tsa_count_sizes", "tsa_check_packet", "tsa_fit_width",
        "tsa_start_body", "tsa_take_span", "tsa_fill_words", "tsa_copy_words", "tsa_take_words",
        "tsa_decode_tokens", "tsa_skip_pixels", "tsa_clip", "tsa_put_word", "tsa_fill_framebuffer", "tsa_draw_pixels",
        "TSA_STATIC", "TSA_API", "TSA_NO_STRERROR", "TSA_STREAM_BACKGROUND", "TSA_WIDE", "tsa_sprite", "tsa_sprite_parse",
        "tsa_sprite_decode", "tsa_sprite_stream", "tsa_sprite_blit", "tsa_stream_row_flags", "tsa_load", "tsa_fill_bytes",
        "tsa_decode_wide", "tsa_read_u64", "tsa_check_runs", "tsa_next_token", "tsa_draw_literal", "tsa_blit_rows",
        "tsa_blit_clipped", "tsa_blit_tokens", "tsa_draw_piece",
        // <stddef.h>, and <stdint.h> beyond the patterns below
        "NULL", "offsetof", "size_t", "ptrdiff_t", "max_align_t", "PTRDIFF_MIN", "PTRDIFF_MAX", "SIG_ATOMIC_MIN",
        "SIG_ATOMIC_MAX", "SIZE_MAX", "WCHAR_MIN", "WCHAR_MAX", "WINT_MIN", "WINT_MAX",
        // <string.h>
        "memcpy", "memmove", "memset", "memcmp", "memchr", "memccpy", "strcpy", "strncpy", "strcat", "strncat",
        "strcmp", "strncmp", "strcoll", "strxfrm", "strchr", "strrchr", "strspn", "strcspn", "strpbrk", "strstr",
        "strtok", "strerror", "strlen", "strdup", "strndup",
        "main"};
    // <stdint.h>: int8_t, uint_least16_t, intptr_t, INT32_MAX, UINT_FAST8_MAX, INTMAX_C, ...
    static const std::regex integers("u?int(_least|_fast)?([0-9]+|ptr|max)_t|U?INT(_LEAST|_FAST)?([0-9]+|PTR|MAX)_(MIN|MAX|C)");
    return names.contains(word) || std::regex_match(word, integers);
}

// The first of the names an array `name` brings that is in use, if any.
std::optional<std::string> NameTaken(const std::string& name) {
    for (const std::string& defined : DefinedNames(name))
        if (IsNameInUse(defined)) return defined;
    return std::nullopt;
}

// A name for an array: well formed, and neither it nor its #defines in use.
bool IsArrayName(const std::string& name) { return IsWellFormedName(name) && !NameTaken(name); }

std::string ParseArrayName(const std::string& text) {
    if (!IsWellFormedName(text))
        throw UsageError{"invalid name '" + text +
                         "': letters, digits and '_', starting with a letter, and no C or C++ keyword"};
    if (const std::optional<std::string> taken = NameTaken(text))
        throw UsageError{"invalid name '" + text + "': " + *taken + " is a name of tsa.h or the C library"};
    return text;
}

std::string ParseFolder(const std::string& text) {
    if (text.empty()) throw UsageError{"--output-dir needs a folder"};
    return text;
}

std::string ParseOutputFile(const std::string& text) {
    if (text.empty()) throw UsageError{"--output needs a file"};
    return text;
}

// A scale is decimal digits only, 1 to kMaxSheetScale.
uint64_t ParseScale(const std::string& text) {
    const bool digits = !text.empty() && text.size() <= 10 && std::all_of(text.begin(), text.end(), IsAsciiDigit);
    const uint64_t value = digits ? std::stoull(text) : 0;
    if (value < 1 || value > kMaxSheetScale)
        throw UsageError{"invalid scale '" + text + "': a whole number from 1 to " + std::to_string(kMaxSheetScale)};
    return value;
}

// One option: its name, whether a value follows it ("--name value" or
// "--name=value"), and what it sets.
struct Option {
    const char* name;
    bool takesValue;
    void (*apply)(Options& options, const std::string& value);
};

const Option kOptions[] = {
    {"--width", true, [](Options& options, const std::string& value) { options.width = ParseWidth(value); }},
    {"--name", true, [](Options& options, const std::string& value) { options.name = ParseArrayName(value); }},
    {"--output-dir", true,
     [](Options& options, const std::string& value) { options.outputDir = ParseFolder(value); }},
    {"--scale", true, [](Options& options, const std::string& value) { options.scale = ParseScale(value); }},
    {"--force", false, [](Options& options, const std::string&) { options.force = true; }},
    {"--json", false, [](Options& options, const std::string&) { options.json = true; }},
    {"--png", false, [](Options& options, const std::string&) { options.png = true; }},
    {"--output", true,
     [](Options& options, const std::string& value) { options.output = ParseOutputFile(value); }},
    {"--extern", false, [](Options& options, const std::string&) { options.externData = true; }},
};

// Reads the option at args[i], and its value, which moves i on when it is
// the next word. A word that is no option of the table is unknown, whole:
// "--force=1" too.
void ReadOption(const std::vector<std::string>& args, size_t& i, Options& options) {
    const std::string& arg = args[i];
    for (const Option& option : kOptions) {
        const std::string name = option.name;
        if (arg == name) {
            if (!option.takesValue)
                option.apply(options, "");
            else if (i + 1 == args.size())
                throw UsageError{name + " needs a value"};
            else
                option.apply(options, args[++i]);
            return;
        }
        if (option.takesValue && arg.starts_with(name + "=")) {
            option.apply(options, arg.substr(name.size() + 1));
            return;
        }
    }
    throw UsageError{"unknown option '" + arg + "'"};
}

// Takes each file's own width off carray's FILEs and checks --extern's file
// (in the carray part below).
void ReadCArrayArguments(Options& options);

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
        } else if (!optionsEnded && arg.size() > 1 && arg[0] == '-') {
            ReadOption(args, i, options);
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
    } else if (*command == "carray") {
        options.command = Command::CArray;
    } else if (*command == "sheet") {
        options.command = Command::Sheet;
    } else {
        throw UsageError{"unknown command '" + *command + "'"};
    }
    // Patterns that no shell expanded (on Windows) stand for their files.
    options.files = ExpandWildcards(options.files);
    if (options.files.empty()) throw UsageError{"no FILE given"};
    if (options.command == Command::Sheet && options.output.empty())
        throw UsageError{"sheet needs --output OUT.png"};
    if (options.name && options.files.size() > 1)
        throw UsageError{"--name names one packet; with several FILEs each is named after its file"};
    if (options.command == Command::CArray) ReadCArrayArguments(options);
    return options;
}

// Reads the packet file into `input` and returns its length. The header
// tells how long the packet can be at most: a longer file is refused from its
// length, and a pipe is read no further than a byte past it (an endless
// device no further than its first bytes).
size_t ReadPacketFile(InputFile& input, const std::string& file) {
    input.Open(file);
    // Read first, in a statement of its own: the order in which a call's
    // arguments are worked out is the compiler's to choose.
    const size_t headerLength = input.Read(0, kRawHeaderSize);
    const PacketForm form = ReadPacketForm(input.Data(), headerLength);
    const uint64_t longest = LongestPacket(form);
    if (input.KnownLength() > longest) throw EInvalidPacket(TSA_E_TOO_MANY_PIXELS, kTooManyPixels);
    const size_t length = input.Read(0, longest + 1);
    if (length > longest) throw EInvalidPacket(TSA_E_TOO_MANY_PIXELS, kTooManyPixels);
    return length;
}

// The image's path: the packet's with the image's extension, or its file
// name so in the output folder.
std::string ImagePath(const Options& options, const std::string& packet) {
    const std::string extension = options.png ? "png" : "bmp";
    if (options.outputDir.empty()) return ReplaceExtension(packet, extension);
    return PathInFolder(options.outputDir, ReplaceExtension(FileNameOf(packet), extension));
}

void Handle(const Options& options, const std::string& file) {
    InputFile input;
    const size_t length = ReadPacketFile(input, file);
    const DecodedPacket packet = ReadPacket(input.Data(), length);
    if (options.command == Command::Info) {
        const PacketFacts facts = InspectPacket(packet, length, options.width);
        WriteText(stdout, (options.json ? FormatInfoJson(file, facts) : FormatInfoLine(file, facts)) + "\n");
        return;
    }
    const PacketSize size = ChooseSize(packet, options.width);
    const std::string kind = options.png ? "PNG" : "BMP";
    const std::string output = ImagePath(options, file);
    if (output == file) throw Exception("the " + kind + " would take the packet's own name; rename the packet first");
    // A link to the packet, or the packet by another spelling of its path.
    if (LookAtPath(output).SameFile(LookAtPath(file)))
        throw Exception(output + " is the packet itself under another name; the " + kind + " would replace it");
    // The image in that place is often the one the packet was made from,
    // which has more colour than the packet: keep it unless told otherwise,
    // and tell of the way that keeps it. Asked first, so that nothing is
    // made in vain; the final move keeps a file that appeared meanwhile all
    // the same.
    const std::string taken = output + " already exists (use --output-dir DIR, or --force to replace it)";
    if (!options.force && SomethingIsAt(output)) throw Exception(taken);
    ByteBuffer image;
    if (options.png)
        WriteUnpackedPng(packet.words, size.width, size.height, image);
    else
        WriteUnpackedBmp(packet.words, size.width, size.height, image);
    AtomicFileWriter writer(output, options.force ? AtomicFileWriter::Existing::Replace
                                                  : AtomicFileWriter::Existing::Keep);
    writer.Write(image.Memory(), image.Size());
    if (!writer.Commit()) throw Exception(taken);
}

// ------------------------------------------------------------- carray --

// "hero.tsa:480" names the packet hero.tsa, 480 pixels wide: a ':' and
// digits at the end are its width, taken off the file name, unless
// something on the disk has the whole argument for its name, which then
// stays that file's. Only a ':' at the end counts, before digits alone, so
// the drive of "C:\art\hero.tsa" stays in the path.
std::optional<uint64_t> TakeFileWidth(std::string& argument) {
    const size_t colon = argument.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == argument.size()) return std::nullopt;
    for (size_t i = colon + 1; i < argument.size(); ++i)
        if (!IsAsciiDigit(argument[i])) return std::nullopt;
    if (SomethingIsAt(argument)) return std::nullopt;
    const uint64_t width = ParseWidth(argument.substr(colon + 1));
    argument.resize(colon);
    return width;
}

// Whether `#include "name"` names the file `name` with every compiler: no
// '"', '\' or control character in it.
bool IsIncludable(const std::string& name) {
    for (char c : name)
        if (c == '"' || c == '\\' || (c >= 0 && c < ' ') || c == 0x7F) return false;
    return !name.empty();
}

void ReadCArrayArguments(Options& options) {
    for (std::string& file : options.files) {
        const std::optional<uint64_t> own = TakeFileWidth(file);
        options.widths.push_back(own ? own : options.width);
    }
    if (!options.externData) return;
    if (!options.output.ends_with(".h")) throw UsageError{"--extern needs --output FILE.h"};
    // The data file includes the header by its file name.
    const std::string header = FileNameOf(options.output);
    if (!IsIncludable(header)) throw UsageError{"--extern: '" + header + "' cannot be named in an #include"};
}

// The array name of a packet file: its file name up to the last ".", with
// every character but ASCII letters and digits as '_', and "tsa_" in front
// while that is still no name (empty, a leading digit or '_', a keyword, a
// name that tsa.h or the C library has, for the array or a #define).
std::string ArrayNameFor(const std::string& path) {
    std::string name = FileNameOf(path);
    if (const size_t dot = name.rfind('.'); dot != std::string::npos) name.resize(dot);
    for (char& c : name)
        if (!IsAsciiLetter(c) && !IsAsciiDigit(c)) c = '_';
    while (!IsArrayName(name)) name = "tsa_" + name;  // "tsa_strerror" is tsa.h's too
    return name;
}

// The include guard of a header written to `path`: its file name in
// capitals, every character but ASCII letters and digits as '_'
// (sprites.h: SPRITES_H), and "TSA_" in front while that is still no name
// of its own (a leading digit or '_', a name that tsa.h or the C library
// has: tsa.h's own TSA_H).
std::string GuardFor(const std::string& path) {
    std::string guard = UpperCase(FileNameOf(path));
    for (char& c : guard)
        if (!IsAsciiLetter(c) && !IsAsciiDigit(c)) c = '_';
    while (!IsWellFormedName(guard) || IsNameInUse(guard)) guard = "TSA_" + guard;
    return guard;
}

// A file name as it may stand in a C comment: printable ASCII, with '?' for
// anything else and for '*', so that nothing in it can end the comment.
std::string CommentText(const std::string& text) {
    std::string shown = text;
    for (char& c : shown)
        if (c < ' ' || c > '~' || c == '*') c = '?';
    return shown;
}

// The packets that `tsatool carray` embeds in C: each one's bytes as an
// array NAME of unsigned char, with NAME_NUMBER, NAME_WIDTH and NAME_HEIGHT
// (NAME upper-cased) beside it. Text() is one header that holds the arrays,
// static; with --extern, DeclarationsText() is a header that declares them
// and DataText() the source file that defines them, once for the program.
class CArrayHeader {
public:
    // The header's guard is named after `output`, the file it is written
    // to, or without one after its first array.
    explicit CArrayHeader(const std::string& output) {
        if (!output.empty()) guard_ = GuardFor(output), guardSource_ = output;
    }

    // Reads the packet file and takes it in, named `name` or after its file.
    // Throws as info and unpack do, and when another packet has the name.
    void Add(const std::string& file, std::optional<uint64_t> width, const std::optional<std::string>& name) {
        Packet packet;
        packet.file = file;
        packet.name = name ? *name : ArrayNameFor(file);
        CheckNames(packet);
        InputFile input;
        const size_t length = ReadPacketFile(input, file);
        const DecodedPacket decoded = ReadPacket(input.Data(), length);
        packet.size = ChooseSize(decoded, width);
        packet.number = decoded.number;
        packet.form = decoded.form;
        packet.bytes.assign(input.Data(), input.Data() + length);
        packets_.push_back(std::move(packet));
    }

    std::string Text() const {
        std::string text = Opening("/* Tsa packets to read with tsa.h, made by tsatool carray. */\n");
        for (const Packet& packet : packets_) {
            AppendFacts(packet, text);
            text += "static const unsigned char " + packet.name + "[] = ";
            AppendBytes(packet, text);
        }
        return text + "\n#endif\n";
    }

    // The arrays are declared with their lengths, so that sizeof gives them
    // in every file that includes the header, and the compiler holds the
    // data file, which includes it, to them. They have C linkage in C++ too.
    std::string DeclarationsText(const std::string& dataName) const {
        std::string text = Opening("/* Tsa packets to read with tsa.h, made by tsatool carray; their bytes are in " +
                                   CommentText(dataName) + ". */\n");
        text += "\n#ifdef __cplusplus\nextern \"C\" {\n#endif\n";
        for (const Packet& packet : packets_) {
            AppendFacts(packet, text);
            text += "extern const unsigned char " + packet.name + "[" + std::to_string(packet.bytes.size()) + "];\n";
        }
        return text + "\n#ifdef __cplusplus\n}\n#endif\n\n#endif\n";
    }

    std::string DataText(const std::string& headerName) const {
        std::string text = "/* The bytes of the Tsa packets that " + CommentText(headerName) +
                           " declares, made by tsatool carray. */\n#include \"" + headerName + "\"\n";
        for (const Packet& packet : packets_) {
            text += "\n/* " + CommentText(packet.file) + " */\nconst unsigned char " + packet.name + "[] = ";
            AppendBytes(packet, text);
        }
        return text;
    }

private:
    struct Packet {
        std::string file;
        std::string name;
        int32_t number = 0;
        PacketSize size;
        PacketForm form = PacketForm::Raw;
        std::vector<uint8_t> bytes;
    };

    // The header's include guard: named after its file, or else after its
    // first array.
    std::string Guard() const { return guard_.empty() ? UpperCase(packets_.front().name) + "_TSA_H" : guard_; }
    const std::string& GuardSource() const { return guard_.empty() ? packets_.front().file : guardSource_; }

    std::string Opening(const std::string& comment) const {
        const std::string guard = Guard();
        return comment + "#ifndef " + guard + "\n#define " + guard + "\n";
    }

    // Throws when the names the packet brings would not compile: one that
    // is in use already, or one that another packet or the guard has. (Two
    // array names that differ only in case would give the same #defines.)
    void CheckNames(const Packet& packet) const {
        const std::vector<std::string> names = DefinedNames(packet.name);
        const std::string retry = "; give one of them another file name";
        for (const Packet& other : packets_) {
            if (UpperCase(other.name) == UpperCase(packet.name))
                throw Exception("the array name " + packet.name + " is taken by " + other.file + retry);
            const std::vector<std::string> others = DefinedNames(other.name);
            if (std::find(others.begin(), others.end(), packet.name) != others.end())
                throw Exception("the array name " + packet.name + " is a #define of " + other.file + retry);
            for (const std::string& macro : names)
                if (macro == other.name)
                    throw Exception("its #define " + macro + " is the array name of " + other.file + retry);
        }
        if (guard_.empty() && packets_.empty()) return;  // this packet names the guard
        const std::string guard = Guard();
        if (packet.name == guard)
            throw Exception("the array name " + packet.name + " is the header's guard, named after " +
                            GuardSource() + retry);
        // Only a guard named after the header's file can end as a #define does.
        for (const std::string& macro : names)
            if (macro == guard)
                throw Exception("its #define " + macro + " is the header's guard, named after " + GuardSource() +
                                retry);
    }

    // The comment on the packet and its #defines.
    static void AppendFacts(const Packet& packet, std::string& text) {
        const std::string macro = UpperCase(packet.name);
        // Negative numbers in parentheses; the smallest has no literal of
        // its own in C.
        char number[24];
        if (packet.number == INT32_MIN)
            std::snprintf(number, sizeof number, "(-2147483647 - 1)");
        else
            std::snprintf(number, sizeof number, packet.number < 0 ? "(%d)" : "%d", static_cast<int>(packet.number));
        text += "\n/* " + CommentText(packet.file) + ": packet " + std::to_string(packet.number) + ", " +
                std::to_string(packet.size.width) + "x" + std::to_string(packet.size.height) + ", " +
                (packet.form == PacketForm::Compressed ? "compressed" : "raw") + ", " +
                std::to_string(packet.bytes.size()) + " bytes */\n";
        text += "#define " + macro + "_NUMBER " + std::string(number) + "\n";
        text += "#define " + macro + "_WIDTH " + std::to_string(packet.size.width) + "\n";
        text += "#define " + macro + "_HEIGHT " + std::to_string(packet.size.height) + "\n";
    }

    // The array's initializer, twelve bytes a line, and the ';' that ends it.
    static void AppendBytes(const Packet& packet, std::string& text) {
        static constexpr char kHex[] = "0123456789abcdef";
        text += "{";
        text.reserve(text.size() + packet.bytes.size() * 6 + packet.bytes.size() / 2 + 8);
        for (size_t i = 0; i < packet.bytes.size(); ++i) {
            text += i % 12 == 0 ? "\n    0x" : " 0x";
            text += kHex[packet.bytes[i] >> 4];
            text += kHex[packet.bytes[i] & 15];
            text += ',';
        }
        text += "\n};\n";
    }

    std::string guard_;        // named after the header's file; empty: after the first array
    std::string guardSource_;  // that file
    std::vector<Packet> packets_;
};

// A file that carray writes, and what goes into it.
struct CArrayFile {
    std::string path;
    std::string text;
};

// What --output asks for: the header alone, or with --extern the data file
// beside it (sprites.h, sprites.c) and the header that declares its arrays.
std::vector<CArrayFile> CArrayFiles(const Options& options, const CArrayHeader& header) {
    if (!options.externData) return {{options.output, header.Text()}};
    const std::string data = ReplaceExtension(options.output, "c");
    return {{data, header.DataText(FileNameOf(options.output))},
            {options.output, header.DeclarationsText(FileNameOf(data))}};
}

// Writes the files all or none: each is made whole beside its place before
// any takes its place, so that a failure on the way leaves every one as it
// was. A file that is one of the packets is refused: the packets were read
// to be kept. Returns false when a file failed, told on standard error.
bool WriteCArrayFiles(const std::vector<CArrayFile>& files, const std::vector<std::string>& packets) {
    std::string current;  // the file at hand, for the error line
    try {
        std::vector<std::unique_ptr<AtomicFileWriter>> writers;
        for (const CArrayFile& file : files) {
            current = file.path;
            const FileFacts facts = LookAtPath(file.path);
            for (const std::string& packet : packets)
                if (facts.SameFile(LookAtPath(packet)))
                    throw Exception("that is the packet " + packet + ", which carray would replace");
            writers.push_back(std::make_unique<AtomicFileWriter>(file.path));
            writers.back()->Write(file.text.data(), file.text.size());
        }
        for (size_t i = 0; i < files.size(); ++i) {
            current = files[i].path;
            writers[i]->Commit();
        }
        return true;
    } catch (const std::bad_alloc&) {
        WriteText(stderr, FormatErrorLine("tsatool", current, std::runtime_error(kMsgOutOfMemory)) + "\n");
    } catch (const std::exception& error) {
        WriteText(stderr, FormatErrorLine("tsatool", current, error) + "\n");
    }
    return false;
}

// -------------------------------------------------------------- sheet --

// Reads the packet file and takes its packet into the sheet, sized as
// unpack sizes it. Throws as unpack does, and when --output names the
// packet itself.
void AddToSheet(const Options& options, const std::string& file, Sheet& sheet) {
    if (LookAtPath(options.output).SameFile(LookAtPath(file)))
        throw Exception("--output names this packet; the sheet would replace it");
    InputFile input;
    const size_t length = ReadPacketFile(input, file);
    DecodedPacket packet = ReadPacket(input.Data(), length);
    const PacketSize size = ChooseSize(packet, options.width);
    sheet.Add(packet.number, size, std::move(packet.words));
}

// The sheet goes out whole or not at all, as a packet does.
void WriteSheet(const Options& options, const Sheet& sheet) {
    ByteBuffer png;
    sheet.WritePng(png);
    AtomicFileWriter writer(options.output);
    writer.Write(png.Memory(), png.Size());
    writer.Commit();
}

// Does the work for `file` and returns true, or prints the line of its
// failure on standard error and returns false.
template <typename Work>
bool Attempt(const std::string& file, Work&& work) {
    try {
        work();
        return true;
    } catch (const std::bad_alloc&) {
        WriteText(stderr, FormatErrorLine("tsatool", file, std::runtime_error(kMsgOutOfMemory)) + "\n");
    } catch (const std::exception& error) {
        WriteText(stderr, FormatErrorLine("tsatool", file, error) + "\n");
    }
    return false;
}

int RunTsatool(int argc, char* argv[]) {
    std::optional<Options> options;
    try {
        options = ParseCommandLine(argc, argv);
    } catch (const UsageError& error) {
        WriteText(stderr,
                  "tsatool: " + error.message + "\n" + kUsage + "Try 'tsatool --help' for more information.\n");
        return 2;
    }

    bool failed = false;
    CArrayHeader carray(options ? options->output : "");
    Sheet sheet(options ? options->scale : 1);
    if (options) {
        for (size_t i = 0; i < options->files.size(); ++i) {
            const std::string& file = options->files[i];
            const bool handled = Attempt(file, [&] {
                if (options->command == Command::CArray)
                    carray.Add(file, options->widths[i], options->name);
                else if (options->command == Command::Sheet)
                    AddToSheet(*options, file, sheet);
                else
                    Handle(*options, file);
            });
            failed = failed || !handled;
        }
    }
    // Like the header, the sheet is made only of every packet named.
    if (options && options->command == Command::Sheet && !failed)
        failed = !Attempt(options->output, [&] { WriteSheet(*options, sheet); });
    // The header goes out whole or not at all: one without some of its
    // packets would only fail later, in the firmware's build.
    if (options && options->command == Command::CArray && !failed) {
        if (options->output.empty())
            std::fputs(carray.Text().c_str(), stdout);
        else
            failed = !WriteCArrayFiles(CArrayFiles(*options, carray), options->files);
    }

    // Lines that never reached standard output are a failure too.
    const std::string lost = FlushStandardOutput();
    if (!lost.empty()) {
        std::fprintf(stderr, "tsatool: %s\n", lost.c_str());
        return 1;
    }
    return failed ? 1 : 0;
}

}  // namespace

#ifdef _WIN32
// The C runtime's own expansion of wildcards is off: tsatool expands its
// FILE arguments itself (ExpandWildcards), and no other word.
extern "C" {
int _dowildcard = 0;
}

// The arguments as the C runtime splits the command line, in UTF-16, passed
// on as UTF-8: every file name, whatever the system's code page can spell.
int wmain(int argc, wchar_t* argv[]) {
    std::vector<std::string> words;
    for (int i = 0; i < argc; ++i) words.push_back(Utf8(argv[i]));
    std::vector<char*> pointers;
    for (std::string& word : words) pointers.push_back(word.data());
    pointers.push_back(nullptr);
    return RunTsatool(argc, pointers.data());
}
#else
int main(int argc, char* argv[]) { return RunTsatool(argc, argv); }
#endif
