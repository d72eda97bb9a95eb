// pixbake: BMP images to Tsa packets.
#include <cstdio>
#include <new>
#include <string>

#include "cli/cli.h"
#include "platform/console.h"
#include "platform/errors.h"

#ifdef _WIN32
#include <windows.h>

#include <vector>

#include "platform/command_line.h"

// The C runtime would expand wildcards in the arguments it hands to main.
// pixbake splits its command line itself and expands nothing.
extern "C" {
int _dowildcard = 0;
}

// Standard error is in text mode here: each "\n" goes out as "\r\n".
constexpr const char* kAbnormal = "\nAbnormal program termination\n";
#else
constexpr const char* kAbnormal = "\r\nAbnormal program termination\r\n";
#endif

namespace {

// The run, with its failure reported on standard error after the progress
// lines printed before it. Returns the exit status.
int RunAndReport(int argc, char* argv[]) {
    std::string current;
    try {
        RunCommandLine(argc, argv, current);
        return 0;
    } catch (const std::bad_alloc&) {
        // The working arrays of a conversion did not fit in memory.
        FlushStandardOutput();
        std::fputs(kAbnormal, stderr);
        return 3;
    } catch (const std::exception& error) {
        FlushStandardOutput();
        std::fprintf(stderr, "%s\n", FormatErrorLine("pixbake", current, error).c_str());
        return 1;
    }
}

}  // namespace

int main(int argc, char* argv[]) {
#ifdef _WIN32
    // The arguments as the command line writes them, in the system code page.
    std::vector<std::string> words = SplitCommandLine(GetCommandLineA());
    std::vector<char*> pointers;
    for (auto& word : words) pointers.push_back(word.data());
    pointers.push_back(nullptr);
    argc = static_cast<int>(words.size());
    argv = pointers.data();
#endif
    SetUpStandardOutput();
    const int status = RunAndReport(argc, argv);
    // Progress lines that never arrived make a run that succeeded a failure;
    // the packets written stay, and a failure keeps its own status.
    const std::string lost = FlushStandardOutput();
    if (lost.empty()) return status;
    std::fprintf(stderr, "pixbake: %s\n", lost.c_str());
    return status != 0 ? status : 1;
}
