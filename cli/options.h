// pixbake's options: long options before the mode word.
//
//   pixbake [OPTION...] [--] -n FILE NUMBER ...
//   pixbake [OPTION...] [--] -i START FILE ...
//   pixbake [OPTION...] [--] FILE ...
//
// Options are the words before the mode word that start with "--": either
// "--name", or "--name value" / "--name=value" for those that take a value.
// "--" ends them. From the mode word on, every word is read as it always was
// (so "pixbake a.bmp --dither" converts a file named "--dither"), and a
// command line without options means what it always meant.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "convert/convert.h"

// What the options set. The defaults are pixbake without options.
struct Options {
    ConvertSettings convert;
    // Conversions at once, 1 to kMaxJobs; 0: one per processor.
    int jobs = 0;
    // Convert every file, whichever fail.
    bool keepGoing = false;
    // The folder the packets go to; empty: beside each input.
    std::string outputDir;
    // A folder among the files stands for the images in it and below it.
    bool recursive = false;
    // Cut each image into frames, a packet each (--frames); unset: one
    // packet per image.
    FrameLayout frames;
};

// What a command line asks pixbake to do.
struct CommandLine {
    enum class Request { Convert, Help, Version };
    Request request = Request::Convert;
    Options options;
    // No argument at all: the usage text and the key wait.
    bool bare = false;
    // The mode word and every word after it, as typed. Empty when only
    // options were given: nothing to convert.
    std::vector<std::string> words;
    // The last option given that means something only with --frames.
    std::string needsFrames;
};

// A command line that pixbake cannot run, such as an unknown option or a
// bad value. The message names the option; nothing is converted.
class UsageError : public std::runtime_error {
public:
    explicit UsageError(const std::string& message) : std::runtime_error(message) {}
};

// Reads the options in order and stops at the mode word; --help and
// --version are answered as soon as they are read. Throws UsageError.
CommandLine ParseCommandLine(int argc, char* argv[]);

// The text --help prints: the modes and every option.
std::string HelpText();
