// The option table and the reading of the words before the mode word.
#include "cli/options.h"

#include <algorithm>
#include <string_view>

#include "cli/batch.h"  // kMaxJobs
#include "image/pixels.h"  // kMaxPixels

namespace {

// One option: its name, the name of its value in the help (none for a
// switch), its help text (lines separated by "\n") and what it sets.
struct Option {
    const char* name;
    const char* value;
    std::string help;
    void (*apply)(CommandLine& line, const std::string& name, const std::string& value);
};

// A value of decimal digits only, from `low` to `high`.
int ParseWholeNumber(const std::string& name, const std::string& text, int low, int high) {
    long value = 0;
    // Empty text is refused, and so is anything over nine characters, so the value stays below
    // 10^9 and cannot overflow; "0000000001" is refused even though it means 1.
    bool valid = !text.empty() && text.size() <= 9;
    for (char c : text) {
        // A sign, space or other non-digit marks the text invalid and stops the accumulation, so
        // "+7", " 7" and "7a" are all refused.
        if (c < '0' || c > '9') valid = false;
        if (valid) value = value * 10 + (c - '0');
    }
    // The range check runs after the digits are read. For example, "0" with low 1 fails here with
    // a message naming the option and both bounds.
    if (!valid || value < low || value > high)
        throw UsageError("invalid value '" + text + "' for " + name + ": a whole number from " +
                         std::to_string(low) + " to " + std::to_string(high));
    return static_cast<int>(value);
}

// Frame sizes, margins and spacing: no image is longer than the pixel limit.
constexpr int kLongestSide = static_cast<int>(kMaxPixels);

// A frame size "WxH", two whole numbers from 1.
void ParseFrameSize(const std::string& name, const std::string& text, FrameLayout& frames) {
    // The first 'x' or 'X' splits the text. "16x32" gives width 16 and height 32. "16x8x4" leaves
    // "8x4" as the height, which then fails as a whole number.
    const size_t x = text.find_first_of("xX");
    try {
        // The empty message never shows, because the catch below replaces it. That catch also
        // replaces the range messages from ParseWholeNumber, so every bad size gets the same WxH
        // message.
        if (x == std::string::npos) throw UsageError("");
        frames.width = ParseWholeNumber(name, text.substr(0, x), 1, kLongestSide);
        frames.height = ParseWholeNumber(name, text.substr(x + 1), 1, kLongestSide);
    } catch (const UsageError&) {
        throw UsageError("invalid value '" + text + "' for " + name + ": a frame size WxH, each a whole number from 1 to " +
                         std::to_string(kLongestSide));
    }
}

// This table is the only list of options. FindOption looks names up here, and HelpText prints the
// entries in this order. The help member is a std::string, built at run time so that it can take
// the default threshold.
const Option kOptions[] = {
    {"--alpha-threshold", "N",
     "a pixel whose alpha is below N (1-255, default " + std::to_string(kDefaultAlphaThreshold) +
         ")\n"
         "is stored as transparent; images without alpha are\n"
         "not affected",
     [](CommandLine& line, const std::string& name, const std::string& value) {
         line.options.convert.alphaThreshold = ParseWholeNumber(name, value, 1, 255);
     }},
    {"--dither", nullptr,
     "dither the opaque pixels (ordered, anchored to the\n"
     "image's top left corner) so that gradients do not band",
     [](CommandLine& line, const std::string&, const std::string&) { line.options.convert.dither = true; }},
    {"--frame-margin", "M",
     "with --frames: the frames start M pixels in from the\n"
     "image's edges (default 0)",
     [](CommandLine& line, const std::string& name, const std::string& value) {
         // Margin and spacing may be 0, unlike a frame side. Recording the name lets
         // ParseCommandLine refuse them when no --frames is given, in whichever order the two
         // options come.
         line.options.frames.margin = ParseWholeNumber(name, value, 0, kLongestSide);
         line.needsFrames = name;
     }},
    {"--frame-spacing", "S",
     "with --frames: S pixels between neighbouring frames\n"
     "(default 0)",
     [](CommandLine& line, const std::string& name, const std::string& value) {
         line.options.frames.spacing = ParseWholeNumber(name, value, 0, kLongestSide);
         line.needsFrames = name;
     }},
    {"--frames", "WxH",
     "cut each image into frames of W x H pixels, left to\n"
     "right, top to bottom, a packet each: hero.png gives\n"
     "hero-0.tsa, hero-1.tsa, ... (-00, -01, ... from ten\n"
     "frames on); -i and -n number the frames upwards\n"
     "from the file's number",
     [](CommandLine& line, const std::string& name, const std::string& value) {
         ParseFrameSize(name, value, line.options.frames);
     }},
    {"--help", nullptr, "print this text and exit",
     [](CommandLine& line, const std::string&, const std::string&) { line.request = CommandLine::Request::Help; }},
    {"--jobs", "N",
     "convert up to N files at once (1-256; default: one\n"
     "per processor, or one at a time for files of less\n"
     "than 96 KiB on average); packets, lines and exit\n"
     "status are those of converting them one after another",
     [](CommandLine& line, const std::string& name, const std::string& value) {
         // The lower bound of 1 means the default 0 (one job per processor) can only be had by
         // leaving the option out.
         line.options.jobs = ParseWholeNumber(name, value, 1, kMaxJobs);
     }},
    {"--keep-going", nullptr,
     "convert every file even when some fail, each failure\n"
     "told in its place; then exit 1 (3: out of memory)",
     [](CommandLine& line, const std::string&, const std::string&) { line.options.keepGoing = true; }},
    {"--output-dir", "DIR",
     "write the packets into the folder DIR, which must\n"
     "exist, named after each image's file name",
     [](CommandLine& line, const std::string& name, const std::string& value) {
         // An empty value is refused, as in "--output-dir=". Without this, an empty outputDir
         // would mean "beside each input".
         if (value.empty()) throw UsageError(name + " needs a folder");
         line.options.outputDir = value;
     }},
    {"--recursive", nullptr,
     "a folder among the files stands for every .bmp and\n"
     ".png file in it and its sub-folders, in byte order\n"
     "of their paths; --output-dir keeps their sub-folders",
     [](CommandLine& line, const std::string&, const std::string&) { line.options.recursive = true; }},
    {"--version", nullptr, "print the version and exit",
     [](CommandLine& line, const std::string&, const std::string&) {
         line.request = CommandLine::Request::Version;
     }},
};

// The lookup is a linear search for an exact match, so abbreviations such as "--dith" are unknown
// options.
const Option* FindOption(std::string_view name) {
    for (const Option& option : kOptions)
        if (name == option.name) return &option;
    return nullptr;
}

std::string OptionHeading(const Option& option) {
    return option.value ? std::string(option.name) + " " + option.value : std::string(option.name);
}

}  // namespace

CommandLine ParseCommandLine(int argc, char* argv[]) {
    CommandLine line;
    // A command line with only options is not bare. It reaches RunCommandLine with no words and
    // does nothing.
    line.bare = argc <= 1;
    int k = 1;
    for (; k < argc; ++k) {
        const std::string word = argv[k];
        // "--" is consumed, so the next word is taken as the mode word even if it starts with
        // "--".
        if (word == "--") {
            ++k;
            break;
        }
        // Any word without two leading dashes ends the options, such as "-n", "-i" or a file name.
        // It is kept as words[0].
        if (!word.starts_with("--")) break;  // the mode word
        // "--jobs=4" splits into the name "--jobs" and the value "4". Without '=', the whole word
        // is the name.
        const size_t equals = word.find('=');
        const std::string name = word.substr(0, equals);
        const Option* option = FindOption(name);
        if (!option) throw UsageError("unknown option '" + name + "'");
        std::string value;
        if (!option->value) {
            if (equals != std::string::npos) throw UsageError(name + " takes no value");
        } else if (equals != std::string::npos) {
            value = word.substr(equals + 1);
        } else if (k + 1 < argc) {
            // The next word is taken as the value even if it starts with "--". For example,
            // "--output-dir --x" names the folder "--x".
            value = argv[++k];
        } else {
            throw UsageError(name + " needs a value");
        }
        option->apply(line, name, value);
        // --help and --version end parsing at once. Later words, even unknown options, are not
        // read, and the needsFrames check below is skipped.
        if (line.request != CommandLine::Request::Convert) return line;
    }
    // This check runs only after every option has been applied, so "--frame-margin 2 --frames 8x8"
    // is accepted just as the reverse order is.
    if (!line.needsFrames.empty() && !line.options.frames.Cuts())
        throw UsageError(line.needsFrames + " needs --frames");
    line.words.assign(argv + k, argv + argc);
    return line;
}

std::string HelpText() {
    std::string text =
        "Usage: pixbake [OPTION...] -n FILE NUMBER [FILE NUMBER...]\n"
        "       pixbake [OPTION...] -i START FILE...\n"
        "       pixbake [OPTION...] FILE...\n"
        "Converts BMP and PNG images into Tsa packets: 16-bit 5-6-5 pixel words, raw\n"
        "or run-length coded, whichever file is smaller. Each packet is written beside\n"
        "its image (or into --output-dir), under the image's name with the extension\n"
        "\"tsa\".\n"
        "\n"
        "Modes (the first word after the options):\n"
        "  -n FILE NUMBER...   each packet gets the number after its file; silent\n"
        "  -i START FILE...    packets numbered START, START+1, ...; \"Ready\" after each\n"
        "  FILE...             every packet numbered 0; \"Ready\" after each\n"
        "Numbers are decimal (-3, +7) or hexadecimal after $, x or 0x ($FFFFFFFF is -1).\n"
        "\n"
        "Options (before the mode word; -- ends them):\n";
    // Each heading is padded to the longest one plus four. With "--alpha-threshold N" at 19
    // characters, the column is 23. "  --dither" (10 characters) then gets 13 spaces, so every
    // help text starts at character 23.
    size_t column = 0;
    for (const Option& option : kOptions) column = std::max(column, OptionHeading(option).size());
    column += 4;
    for (const Option& option : kOptions) {
        const std::string heading = "  " + OptionHeading(option);
        text += heading;
        text.append(column - heading.size(), ' ');
        // Each help line after a "\n" is indented by the same column, which keeps multi-line help
        // aligned with its first line. The last line has no "\n", so the newline added after the
        // loop ends it.
        for (char c : option.help) {
            text += c;
            if (c == '\n') text.append(column, ' ');
        }
        text += '\n';
    }
    text +=
        "\n"
        "RGB(255,0,255) (pink) is the transparent key: pixels of that colour are stored\n"
        "as transparent. Files are converted several at once but finished in order;\n"
        "the first that fails ends the run, unless --keep-going. Exit status: 0 done,\n"
        "1 a file failed, 2 a wrong command line, 3 out of memory. See pixbake(1).\n";
    return text;
}
