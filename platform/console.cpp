// The console's rules shared by every system: the check of standard output
// at the end of a run, and which keys end the key wait. Setting up standard
// output and the key wait themselves are the system's part: console_posix.cpp
// (the terminal) and console_windows.cpp (the console input device).
#include "platform/console_keys.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/console.h"

namespace {

// The reason of the first write to standard output that the system refused.
int firstLoss = 0;

void NoteLoss() {
    if (firstLoss == 0) firstLoss = errno != 0 ? errno : EIO;
}

}  // namespace

void WriteStandardOutput(const std::string& text) {
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), stdout) < text.size()) NoteLoss();
}

std::string FlushStandardOutput(bool close) {
    errno = 0;
    if (std::fflush(stdout) != 0) NoteLoss();
    bool lost = std::ferror(stdout) != 0;
    if (close) {
        // A standard output that was closed when the run began has nothing
        // to lose unless something was written to it, which failed above.
        errno = 0;
        if (std::fclose(stdout) != 0 && errno != EBADF) {
            NoteLoss();
            lost = true;
        }
    }
    if (!lost) return "";
    // The C library refused a write without saying why: a block lost on its
    // way out during the run.
    return std::string("write error on standard output: ") + std::strerror(firstLoss != 0 ? firstLoss : EIO);
}

namespace {

bool IsModifierOrLock(uint16_t key) {
    switch (key) {
        case vk::kShift:
        case vk::kControl:
        case vk::kAlt:
        case vk::kCapsLock:
        case vk::kLeftWindows:
        case vk::kRightWindows:
        case vk::kNumLock:
        case vk::kScrollLock:
            return true;
        default:
            return key >= vk::kLeftShift && key <= vk::kRightAlt;
    }
}

// Keys that mean something without producing a character.
bool IsSpecial(uint16_t key) {
    return key == vk::kClear || key == vk::kPause || key == vk::kApplications ||
           (key >= vk::kPageUp && key <= vk::kHelp) || (key >= vk::kF1 && key <= vk::kF24);
}

}  // namespace

bool KeyEndsWait(const ConsoleKey& key) {
    if (!key.down) return key.virtualKey == vk::kAlt && key.character != 0;
    if (IsModifierOrLock(key.virtualKey)) return false;
    return key.character != 0 || IsSpecial(key.virtualKey);
}
