// Running a built program from a test, and the file helpers the command-line
// tests share (tests/cli_test.cpp, tests/tsatool_test.cpp and the Wine tests
// in tests/windows/wine_test.cpp).
//
// Every child starts in a new session with default signal handling, so it has
// no controlling terminal unless the test gives it one, and it can never stop
// on the terminal of whoever runs the tests.
#pragma once

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testrun {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Only a safety net: a correct run takes milliseconds, a hanging one fails.
constexpr auto kSafetyTimeout = std::chrono::seconds(60);

// ------------------------------------------------------ one whole run --

// Standard output: a pipe the test reads, the file `outFile`, or a pipe whose
// reader has gone before the program starts.
enum class Redirect { Pipe, File, ClosedPipe };

// Another user to run as, by number: no such user need exist.
struct Account {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;  // the supplementary groups
};

struct Launch {
    std::vector<std::string> argv;  // the program (looked up in PATH without a '/') and its arguments
    fs::path folder;                // where it runs
    Redirect redirect = Redirect::Pipe;
    fs::path outFile;  // standard output with Redirect::File
    rlim_t fileSizeLimit = RLIM_INFINITY;  // caps every file the program writes
    // Over the limit a write then falls short instead of SIGXFSZ ending the
    // program. pixbake sees to that itself; Wine does not.
    bool ignoreFileSizeSignal = false;
    rlim_t addressSpaceLimit = RLIM_INFINITY;  // caps the program's memory (RLIMIT_AS)
    rlim_t openFileLimit = RLIM_INFINITY;      // caps the files it has open at once (RLIMIT_NOFILE)
    std::vector<std::pair<std::string, std::string>> environment;  // set for the program
    std::vector<int> ignoredSignals;  // ignored from the start, as nohup does
    std::optional<Account> account;   // taken after standard output is opened
    std::chrono::seconds safetyTimeout = kSafetyTimeout;
};

struct RunResult {
    bool exited = false;  // it ended through exit, not a signal
    int code = -1;        // the exit status, or the signal that ended it
    std::string out;
    std::string err;
};

// Runs the program to its end with standard input from /dev/null, standard
// error into a pipe and standard output as `redirect` says (`outFile` is
// read back into `out` when it is a regular file). A run that outlives the
// safety timeout is a test failure and is killed.
RunResult RunProgram(const Launch& launch);

// RunProgram of `program` with `args`, in `folder`, under `account` when
// one is given.
RunResult RunIn(const fs::path& folder, const std::string& program, const std::vector<std::string>& args,
                std::optional<Account> account = {});

// A command line as a test's trace names it: "pixbake 'a.bmp' '-n'".
std::string CommandText(const std::string& program, const std::vector<std::string>& args);

// ------------------------------------- a child the test looks after itself --

// Starts argv in `folder`. `setUp` runs in the child just before, to give it
// its standard input, output and error; false gives up with exit status 126.
// Returns the child's id, or -1 when fork fails.
pid_t StartChild(const std::vector<std::string>& argv, const fs::path& folder, const std::function<bool()>& setUp);

struct ExitState {
    bool ended = false;   // the child has been reaped
    bool exited = false;  // it ended through exit, not a signal
    int code = -1;        // the exit status, or the signal that ended it
};

// Reaps the child if it ends before the deadline; otherwise it keeps running.
ExitState WaitUntil(pid_t pid, Clock::time_point deadline);

// Kills the child with everything in its session's process group, and reaps it.
ExitState KillAndReap(pid_t pid);

// For a child's `setUp`: becomes the account (groups first, then the group,
// then the user, real, effective and saved alike). Needs root.
bool TakeAccount(const Account& account);

// ------------------------------------------------------------------ files --

std::string ReadFile(const fs::path& path);
void WriteFile(const fs::path& path, const std::string& bytes);

// A picture of one colour (0x00BBGGRR).
void WriteSolidBitmap(const fs::path& path, int width, int height, uint32_t colour);

// Every entry below the folder, as paths relative to it ("old.art/sprite").
std::set<std::string> Listing(const fs::path& folder);

// The bytes in hex, "54 69 6C ...".
std::string Hex(const std::string& bytes);

// ------------------------------------------------------------------ FIFOs --

// Makes a FIFO at `path` and feeds it the bytes from a thread of its own, as
// a program piping its output would, until they are all taken or the reader
// closes its end (a write error there, never SIGPIPE).
class FifoFeeder {
public:
    FifoFeeder(fs::path path, std::vector<uint8_t> bytes);
    FifoFeeder(const FifoFeeder&) = delete;
    FifoFeeder& operator=(const FifoFeeder&) = delete;
    ~FifoFeeder() { Finish(); }

    // Waits for the feeding to end; a feeder still waiting for a reader is
    // let go. Returns how many bytes the reader took before it closed its
    // end, the pipe's buffer included.
    size_t Finish();

private:
    void Feed();

    fs::path path_;
    std::vector<uint8_t> bytes_;
    size_t written_ = 0;
    std::thread thread_;
};

// ---------------------------------------------------------------- packets --

constexpr const char* kMagic = "TileSheetArchive";  // how every packet starts

// The packet number the file carries (bytes 16..19, little-endian); a test
// failure and 0 when it holds no packet.
int32_t PacketNumber(const fs::path& packet);

// Removes every packet file (*.tsa) below the folder.
void RemovePackets(const fs::path& folder);

// ----------------------------------------------------------------- fixture --

// A test with a fresh folder of its own, removed afterwards.
class FolderTest : public ::testing::Test {
protected:
    // `name` starts the folder's name, below the test temporary folder.
    explicit FolderTest(std::string name) : name_(std::move(name)) {}
    void SetUp() override;
    void TearDown() override;

    fs::path root_;  // holds the work folder and anything kept beside it, such as captured output
    fs::path work_;  // the folder the programs run in

private:
    std::string name_;
};

}  // namespace testrun
