// pixbake: BMP and PNG images to Tsa packets.
#include <cstdio>
#include <exception>
#include <string>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "cli/cli.h"
#include "cli/options.h"
#include "platform/console.h"

#ifdef _WIN32
#include <windows.h>

#include <vector>

#include "platform/command_line.h"
#include "platform/wide_text.h"

// The C runtime would expand wildcards in the arguments it hands to main.
// pixbake splits its command line itself and expands nothing.
extern "C" {
int _dowildcard = 0;
}
#endif

namespace {

// The run, which reports the failures of its files itself. Returns the exit
// status: 2 for a command line that cannot run, before anything is
// converted; a failure outside any file is reported here.
int RunAndReport(int argc, char* argv[]) {
    try {
        return RunCommandLine(ParseCommandLine(argc, argv));
    } catch (const UsageError& error) {
        WriteText(stderr, std::string("pixbake: ") + error.what() + "; see 'pixbake --help'\n");
        return 2;
    } catch (...) {
        return ReportFailure("", std::current_exception());
    }
}

}  // namespace

int main(int argc, char* argv[]) {
#ifdef _WIN32
    // The arguments as the command line writes them, in UTF-8: every name,
    // whatever the system's code page can spell.
    std::vector<std::string> words = SplitCommandLine(Utf8(GetCommandLineW()));
    std::vector<char*> pointers;
    for (auto& word : words) pointers.push_back(word.data());
    pointers.push_back(nullptr);
    argc = static_cast<int>(words.size());
    argv = pointers.data();
#endif
#if defined(__GLIBC__)
    // Each file's conversion makes buffers of a few MiB, and the next file's
    // makes them again. They come from the heap and stay there in between,
    // instead of going back to the system and being faulted in afresh, page
    // by page, for every file.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
#endif
    SetUpStandardOutput();
    const int status = RunAndReport(argc, argv);
    // Progress lines that never arrived make a run that succeeded a failure;
    // the packets written stay, and a failure keeps its own status.
    const std::string lost = FlushStandardOutput(/*close=*/true);
    if (lost.empty()) return status;
    std::fprintf(stderr, "pixbake: %s\n", lost.c_str());
    return status != 0 ? status : 1;
}
