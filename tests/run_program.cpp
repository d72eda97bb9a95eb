/*
 * Runs programs as child processes for tests and inspects what they leave behind. RunProgram forks
 * through StartChild, whose setUp callback runs in the child to apply limits, environment,
 * redirections, ignored signals and an optional account before chdir and exec. The parent then
 * drains the stderr and stdout pipes until both close or the safety timeout passes, waits with
 * WaitUntil, and falls back to KillAndReap. The other helpers read, write, list and hex-dump
 * files, feed a named pipe from a thread, and give each FolderTest a fresh temporary folder with a
 * work subfolder.
 */
#include "tests/run_program.h"

#include "tests/bmp_writer.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testrun {

namespace {

// A child gets default signal handling, whatever the test runner set up.
void ResetSignalsInChild() {
    // Ignored dispositions and the blocked mask both survive execvp, so both are reset; a Launch's
    // ignoredSignals are applied later in setUp and still take effect.
    for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD}) signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

// code is the exit status when the child exited, otherwise the signal that ended it, so a SIGKILL
// gives exited false and code 9.
ExitState Decode(int status) {
    ExitState state;
    state.ended = true;
    state.exited = WIFEXITED(status);
    state.code = state.exited ? WEXITSTATUS(status) : WTERMSIG(status);
    return state;
}

// Quotes each word for failure messages, so {"a", "b c"} becomes 'a' 'b c'.
std::string Describe(const std::vector<std::string>& argv) {
    std::string text;
    for (const auto& word : argv) text += (text.empty() ? "'" : " '") + word + "'";
    return text;
}

}  // namespace

// argv is copied because execvp takes non-const char pointers, and the list ends with nullptr; the
// child exits 126 if setUp or chdir fails and 127 if exec fails, and the parent gets -1 if fork
// fails.
pid_t StartChild(const std::vector<std::string>& argv, const fs::path& folder, const std::function<bool()>& setUp) {
    std::vector<std::string> words = argv;
    std::vector<char*> pointers;
    for (auto& word : words) pointers.push_back(word.data());
    pointers.push_back(nullptr);
    const std::string folderText = folder.string();

    const pid_t pid = fork();
    if (pid != 0) return pid;
    ResetSignalsInChild();
    // The child leads a new process group whose id is its pid, which is what lets KillAndReap
    // signal -pid to reach it and its descendants.
    setsid();
    if (!setUp() || chdir(folderText.c_str()) != 0) _exit(126);
    execvp(pointers[0], pointers.data());
    _exit(127);
}

// Polls every 2 ms without blocking; a default ExitState (ended false) means the deadline passed
// or waitpid failed with something other than EINTR.
ExitState WaitUntil(pid_t pid, Clock::time_point deadline) {
    for (;;) {
        int status = 0;
        pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == pid) return Decode(status);
        if (got < 0 && errno != EINTR) return {};
        if (Clock::now() >= deadline) return {};
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Groups and gid are set before uid, because once the uid is dropped the process may lack
// permission to change them; the first failure returns false, making the child exit 126.
bool TakeAccount(const Account& account) {
    return setgroups(account.groups.size(), account.groups.data()) == 0 &&
           setresgid(account.gid, account.gid, account.gid) == 0 &&
           setresuid(account.uid, account.uid, account.uid) == 0;
}

// Blocks in waitpid, retrying on EINTR, since the child has just been sent SIGKILL.
ExitState KillAndReap(pid_t pid) {
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);  // in case it never got as far as its own session
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return Decode(status);
}

RunResult RunIn(const fs::path& folder, const std::string& program, const std::vector<std::string>& args,
                std::optional<Account> account) {
    Launch launch;
    launch.argv = {program};
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    launch.folder = folder;
    launch.account = std::move(account);
    return RunProgram(launch);
}

std::string CommandText(const std::string& program, const std::vector<std::string>& args) {
    std::string text = program;
    for (const auto& arg : args) text += " '" + arg + "'";
    return text;
}

// Both pipes are O_CLOEXEC; the dup2 copies onto 0, 1 and 2 do not carry the flag, so only the
// standard descriptors reach the program. With Redirect::File no stdout pipe is made and
// result.out is read back from the file afterwards.
RunResult RunProgram(const Launch& launch) {
    RunResult result;
    const std::string outText = launch.outFile.string();
    int outPipe[2] = {-1, -1};
    int errPipe[2] = {-1, -1};
    if (pipe2(errPipe, O_CLOEXEC) != 0 ||
        (launch.redirect != Redirect::File && pipe2(outPipe, O_CLOEXEC) != 0)) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return result;
    }
    // The child then writes to a stdout pipe that has no reader.
    if (launch.redirect == Redirect::ClosedPipe) {
        close(outPipe[0]);
        outPipe[0] = -1;
    }

    const pid_t pid = StartChild(launch.argv, launch.folder, [&] {
        if (launch.fileSizeLimit != RLIM_INFINITY) {
            const struct rlimit limit = {launch.fileSizeLimit, launch.fileSizeLimit};
            // With SIGXFSZ ignored, passing the size limit makes write fail with EFBIG instead of
            // killing the child.
            if (launch.ignoreFileSizeSignal && signal(SIGXFSZ, SIG_IGN) == SIG_ERR) return false;
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return false;
        }
        if (launch.addressSpaceLimit != RLIM_INFINITY) {
            const struct rlimit limit = {launch.addressSpaceLimit, launch.addressSpaceLimit};
            if (setrlimit(RLIMIT_AS, &limit) != 0) return false;
        }
        for (const auto& [name, value] : launch.environment)
            if (setenv(name.c_str(), value.c_str(), 1) != 0) return false;
        // Standard input is always /dev/null, so a program that reads it sees end of file at once.
        const int in = open("/dev/null", O_RDONLY);
        const int out = launch.redirect == Redirect::File
                            ? open(outText.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)
                            : outPipe[1];
        if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(errPipe[1], 2) < 0) return false;
        for (int sig : launch.ignoredSignals)
            if (signal(sig, SIG_IGN) == SIG_ERR) return false;
        if (launch.openFileLimit != RLIM_INFINITY) {
            // Last: the files above are open by then.
            struct rlimit limit;
            // Only the soft limit changes; the hard limit is kept as it was.
            if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
            limit.rlim_cur = launch.openFileLimit;
            if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
        }
        // The account is taken last, so the output file is opened and the limits are set under the
        // test's own identity.
        return !launch.account || TakeAccount(*launch.account);
    });
    // The parent closes its write ends so that reads reach end of file once the child side closes.
    close(errPipe[1]);
    if (outPipe[1] >= 0) close(outPipe[1]);
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        close(errPipe[0]);
        if (outPipe[0] >= 0) close(outPipe[0]);
        return result;
    }

    // Both pipes are drained together, so a child that fills one never stalls.
    const auto deadline = Clock::now() + launch.safetyTimeout;
    struct Source {
        int fd;
        std::string* text;
    };
    // stderr is always drained; stdout only when a pipe exists and its read end is still open.
    std::vector<Source> sources{{errPipe[0], &result.err}};
    if (outPipe[0] >= 0) sources.push_back({outPipe[0], &result.out});
    bool timedOut = false;
    while (!sources.empty()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        std::vector<pollfd> fds;
        for (const auto& source : sources) fds.push_back({source.fd, POLLIN, 0});
        // Any poll error other than EINTR ends the loop; the remaining descriptors are closed
        // below.
        if (poll(fds.data(), fds.size(), static_cast<int>(left.count())) < 0 && errno != EINTR) break;
        // Walks backwards so that erasing entry i keeps the earlier entries aligned with fds; a
        // hang-up also sets revents and is seen as a read of 0.
        for (size_t i = fds.size(); i-- > 0;) {
            if (fds[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                sources[i].text->append(buffer, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                close(fds[i].fd);
                sources.erase(sources.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
    }
    for (const auto& source : sources) close(source.fd);

    // After a timeout there is no wait; otherwise the wait shares the same deadline, because the
    // pipes can close before the child exits.
    ExitState state = timedOut ? ExitState{} : WaitUntil(pid, deadline);
    if (!state.ended) {
        ADD_FAILURE() << Describe(launch.argv) << " did not end within the safety timeout";
        state = KillAndReap(pid);
    }
    result.exited = state.exited;
    result.code = state.code;
    // A device such as /dev/full is not read back.
    if (launch.redirect == Redirect::File && fs::is_regular_file(launch.outFile)) result.out = ReadFile(launch.outFile);
    return result;
}

// A file that cannot be opened gives an empty string.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void WriteFile(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    ASSERT_TRUE(out.good()) << path;
}

void WriteSolidBitmap(const fs::path& path, int width, int height, uint32_t colour) {
    const auto count = static_cast<size_t>(width) * static_cast<size_t>(height);
    bmptest::WriteFile(path.string(), bmptest::MakeColourBmp(width, height, std::vector<uint32_t>(count, colour)));
}

// Recurses and names entries relative to the folder, so a file in sub gives both "sub" and
// "sub/a.tsa".
std::set<std::string> Listing(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        names.insert(fs::relative(entry.path(), folder).string());
    return names;
}

// Uppercase byte pairs separated by spaces, e.g. bytes 0x0A 0xFF give "0A FF".
std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (size_t i = 0; i < bytes.size(); ++i) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        if (i) text += ' ';
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

// Feed's open blocks until some reader opens the fifo, which is why it runs on its own thread.
FifoFeeder::FifoFeeder(fs::path path, std::vector<uint8_t> bytes)
    : path_(std::move(path)), bytes_(std::move(bytes)) {
    if (mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed: " + path_.string());
    thread_ = std::thread([this] { Feed(); });
}

// A nonblocking reader opened here lets Feed's blocking open return if the program never opened
// the fifo; once that reader closes, writes fail and the thread ends. Returns the number of bytes
// written.
size_t FifoFeeder::Finish() {
    if (thread_.joinable()) {
        const int reader = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (reader >= 0) close(reader);
        thread_.join();
    }
    return written_;
}

void FifoFeeder::Feed() {
    // A reader that has gone makes write() fail with EPIPE here instead of
    // ending the test program.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    const int fd = open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    while (written_ < bytes_.size()) {
        const ssize_t put = write(fd, bytes_.data() + written_, std::min<size_t>(4096, bytes_.size() - written_));
        // A write failure, such as EPIPE after the reader closes, ends feeding early.
        if (put <= 0) break;
        written_ += static_cast<size_t>(put);
    }
    close(fd);
    // A SIGPIPE raised for this thread is taken, not left pending.
    int taken;
    sigset_t pending;
    // sigwait consumes the pending SIGPIPE so it is not delivered when the mask is later changed.
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) sigwait(&pipe, &taken);
}

// A packet has at least 24 bytes and starts with kMagic; its number is the little-endian int32 at
// bytes 16 to 19, so 05 00 00 00 gives 5 and FF FF FF FF gives -1. On a mismatch it records a
// failure and returns 0.
int32_t PacketNumber(const fs::path& packet) {
    const std::string bytes = ReadFile(packet);
    if (bytes.size() < 24 || bytes.compare(0, 16, kMagic) != 0) {
        ADD_FAILURE() << packet.string() << " is not a packet: " << Hex(bytes.substr(0, 24));
        return 0;
    }
    uint32_t bits = 0;
    for (int i = 0; i < 4; ++i) bits |= uint32_t{static_cast<unsigned char>(bytes[16 + i])} << (8 * i);
    return static_cast<int32_t>(bits);
}

// Removes regular files ending in .tsa at any depth below the folder.
void RemovePackets(const fs::path& folder) {
    for (const auto& name : Listing(folder))
        if (name.ends_with(".tsa") && fs::is_regular_file(folder / name)) fs::remove(folder / name);
}

// mkdtemp replaces the XXXXXX to make a unique folder; if it fails, the assertion leaves root_
// empty, and TearDown checks for that.
void FolderTest::SetUp() {
    std::string pattern = (fs::path(::testing::TempDir()) / (name_ + "-XXXXXX")).string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
    root_ = pattern;
    work_ = root_ / "work";
    fs::create_directory(work_);
}

void FolderTest::TearDown() {
    // The error_code overload keeps a failed removal from throwing.
    std::error_code ignored;
    if (!root_.empty()) fs::remove_all(root_, ignored);
}

}  // namespace testrun
