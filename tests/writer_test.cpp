// Where pixbake and tsatool unpack put their files, through the writer they
// share (platform/atomic_file_writer.h): a packet made again as it was needs
// no free space, the links on a path's way are followed only where the
// kernel's link protection would follow them, and a path near the system's
// limit gets its file like any other.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "platform/atomic_file_writer.h"
#include "platform/errors.h"
#include "tests/bmp_writer.h"
#include "tests/run_program.h"

namespace {

namespace fs = std::filesystem;
using testrun::ReadFile;
using testrun::RunResult;

// A picture of noise, whose packet is raw: 24 + 2 x pixels bytes.
std::vector<uint8_t> NoisePicture(uint32_t seed, int size = 64) {
    std::vector<uint32_t> colours(static_cast<size_t>(size) * static_cast<size_t>(size));
    for (size_t i = 0; i < colours.size(); ++i) colours[i] = static_cast<uint32_t>((i + seed) * 2654435761u) & 0xFFFFFF;
    return bmptest::MakeColourBmp(size, size, colours);
}

class WriterTest : public testrun::FolderTest {
protected:
    WriterTest() : FolderTest("pixbake-writer") {}

    RunResult Run(const char* program, const std::vector<std::string>& args, rlim_t fileSizeLimit = RLIM_INFINITY) {
        testrun::Launch launch;
        launch.argv = {program};
        launch.argv.insert(launch.argv.end(), args.begin(), args.end());
        launch.folder = work_;
        launch.fileSizeLimit = fileSizeLimit;
        return testrun::RunProgram(launch);
    }
    RunResult Pixbake(const std::vector<std::string>& args, rlim_t fileSizeLimit = RLIM_INFINITY) {
        return Run(PIXBAKE_BINARY, args, fileSizeLimit);
    }
    RunResult Tsatool(const std::vector<std::string>& args, rlim_t fileSizeLimit = RLIM_INFINITY) {
        return Run(TSATOOL_BINARY, args, fileSizeLimit);
    }
};

ino_t InodeOf(const fs::path& path) {
    struct stat info = {};
    EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
    return info.st_ino;
}

// ------------------------------------------------- a packet made again --

// A small tmpfs of its own, taken away at the end.
class SmallDisk {
public:
    SmallDisk(const fs::path& at, const char* size) : at_(at) {
        fs::create_directory(at_);
        const std::string options = std::string("size=") + size;
        mounted_ = mount("tmpfs", at_.c_str(), "tmpfs", 0, options.c_str()) == 0;
        error_ = errno;
    }
    ~SmallDisk() {
        if (mounted_) umount2(at_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool Mounted() const { return mounted_; }
    std::string Error() const { return std::strerror(error_); }

    // Writes `name` until no byte more fits.
    void Fill(const std::string& name) {
        const int fd = open((at_ / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        const std::vector<char> block(4096, 'f');
        while (write(fd, block.data(), block.size()) > 0) {
        }
        while (write(fd, block.data(), 1) > 0) {
        }
        EXPECT_EQ(errno, ENOSPC);
        close(fd);
    }

private:
    fs::path at_;
    bool mounted_ = false;
    int error_ = 0;
};

// Converting again to the packet that is there writes nothing: it takes no
// room, so neither a full disk nor a file size limit fails it. A packet
// that changes still needs its room, and fails without it, the old one kept.
TEST_F(WriterTest, SamePacketAgainNeedsNoRoom) {
    bmptest::WriteFile((work_ / "a.bmp").string(), NoisePicture(1));
    ASSERT_EQ(Pixbake({"a.bmp"}).code, 0);
    const std::string packet = ReadFile(work_ / "a.tsa");
    ASSERT_EQ(packet.size(), 24u + 2 * 64 * 64);
    const ino_t inode = InodeOf(work_ / "a.tsa");

    // A file size limit far below the packet's size.
    RunResult run = Pixbake({"a.bmp"}, 100);
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(ReadFile(work_ / "a.tsa"), packet);
    EXPECT_EQ(InodeOf(work_ / "a.tsa"), inode);
    bmptest::WriteFile((work_ / "a.bmp").string(), NoisePicture(2));
    run = Pixbake({"a.bmp"}, 100);
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.err, "pixbake: a.bmp: Stream write error\n");
    EXPECT_EQ(ReadFile(work_ / "a.tsa"), packet);
    EXPECT_EQ(testrun::Listing(work_), (std::set<std::string>{"a.bmp", "a.tsa"}));

    // A large picture: megabytes of its compressed form are written before
    // the raw form wins, and that one is the packet already there.
    bmptest::WriteFile((work_ / "big.bmp").string(), NoisePicture(1, 1024));
    ASSERT_EQ(Pixbake({"big.bmp"}).code, 0);
    const std::string big = ReadFile(work_ / "big.tsa");
    ASSERT_EQ(big.size(), 24u + 2 * 1024 * 1024);
    run = Pixbake({"big.bmp"}, 100);
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(ReadFile(work_ / "big.tsa"), big);
    fs::remove(work_ / "big.bmp");
    fs::remove(work_ / "big.tsa");

    // A disk with no room left: the packet and the image unpacked from it
    // made again, and one that changes.
    SmallDisk disk(work_ / "disk", "256k");
    if (!disk.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.Error();
    bmptest::WriteFile((work_ / "disk" / "a.bmp").string(), NoisePicture(1));
    bmptest::WriteFile((work_ / "disk" / "b.bmp").string(), NoisePicture(3));
    fs::create_directory(work_ / "disk" / "out");
    ASSERT_EQ(Pixbake({"disk/a.bmp"}).code, 0);
    fs::copy_file(work_ / "disk" / "a.tsa", work_ / "disk" / "b.tsa");  // not b.bmp's packet
    ASSERT_EQ(Tsatool({"unpack", "--output-dir", "disk/out", "disk/a.tsa"}).code, 0);
    const std::string unpacked = ReadFile(work_ / "disk" / "out" / "a.bmp");
    const std::set<std::string> files = testrun::Listing(work_ / "disk");
    disk.Fill("filler");

    run = Pixbake({"disk/a.bmp"});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(ReadFile(work_ / "disk" / "a.tsa"), packet);
    run = Tsatool({"unpack", "--force", "--output-dir", "disk/out", "disk/a.tsa"});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(ReadFile(work_ / "disk" / "out" / "a.bmp"), unpacked);
    run = Pixbake({"disk/b.bmp"});
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.err, "pixbake: disk/b.bmp: Stream write error\n");
    EXPECT_EQ(ReadFile(work_ / "disk" / "b.tsa"), packet);
    std::set<std::string> expected = files;
    expected.insert("filler");
    EXPECT_EQ(testrun::Listing(work_ / "disk"), expected);  // no temporary file left
}

// ------------------------------------------------- links on the way --

// A link that another user planted in a sticky folder anyone may write to
// is not followed, wherever on the path it is: as a folder (--output-dir),
// or reached through the text of another link. The caller's own link there
// is followed. (The kernel does the same when its link protection is on.)
TEST_F(WriterTest, AnotherUsersLinkOnTheWayIsNotFollowed) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a link another owner";
    const fs::path victim = root_ / "victim";
    const fs::path shared = work_ / "st";
    fs::create_directory(victim);
    fs::create_directory(shared);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    fs::create_directory_symlink(victim, shared / "evildir");
    ASSERT_EQ(lchown((shared / "evildir").c_str(), 4101, 4101), 0);
    bmptest::WriteFile((work_ / "a.bmp").string(), NoisePicture(1));
    bmptest::WriteFile((work_ / "via.bmp").string(), NoisePicture(1));
    fs::create_symlink("st/evildir/via.tsa", work_ / "via.tsa");
    ASSERT_EQ(Pixbake({"a.bmp"}).code, 0);

    struct Case {
        const char* program;
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {PIXBAKE_BINARY, {"--output-dir", "st/evildir", "a.bmp"}, "pixbake: Cannot create file st/evildir/a.tsa\n"},
        {PIXBAKE_BINARY, {"--output-dir", "st/evildir/.", "a.bmp"}, "pixbake: Cannot create file st/evildir/./a.tsa\n"},
        {PIXBAKE_BINARY, {"via.bmp"}, "pixbake: Cannot create file via.tsa\n"},
        {TSATOOL_BINARY, {"unpack", "--output-dir", "st/evildir", "a.tsa"}, "tsatool: Cannot create file st/evildir/a.bmp\n"},
        {TSATOOL_BINARY, {"unpack", "--force", "--output-dir", "st/evildir", "a.tsa"},
         "tsatool: Cannot create file st/evildir/a.bmp\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const RunResult run = Run(c.program, c.args);
        EXPECT_EQ(run.code, 1);
        EXPECT_EQ(run.err, c.err);
        EXPECT_TRUE(fs::is_empty(victim));
    }

    ASSERT_EQ(lchown((shared / "evildir").c_str(), 0, 0), 0);
    EXPECT_EQ(Pixbake({"--output-dir", "st/evildir", "a.bmp"}).code, 0);
    EXPECT_EQ(Pixbake({"via.bmp"}).code, 0);
    EXPECT_EQ(Tsatool({"unpack", "--output-dir", "st/evildir", "a.tsa"}).code, 0);
    EXPECT_EQ(testrun::Listing(victim), (std::set<std::string>{"a.bmp", "a.tsa", "via.tsa"}));
}

// ------------------------------------------- a folder replaced meanwhile --

// Writes `text` to `path` through the writer, in this process: the folders
// it walked for the packets before are the ones it may take again.
void WritePacket(const fs::path& path, const std::string& text) {
    AtomicFileWriter writer(path.string());
    writer.Write(text.data(), text.size());
    writer.Commit();
}

// The packets of one folder path, one after another in one process, each go
// where the path leads at the time: a folder moved away, put back as another
// folder or a link, or removed, takes no later packet with it. A new packet
// gets the mode the umask leaves.
TEST_F(WriterTest, FolderReplacedBetweenPacketsTakesNoLaterPacket) {
    const fs::path shared = work_ / "st";
    fs::create_directory(shared);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    struct Case {
        const char* what;
        void (*replace)(const fs::path& folder, const fs::path& elsewhere);
        bool written;  // false: refused, as the walk refuses it
        bool needsRoot;
    };
    const Case cases[] = {
        {"another folder", [](const fs::path& folder, const fs::path&) { fs::create_directory(folder); }, true, false},
        {"a link of the caller's", [](const fs::path& folder, const fs::path& elsewhere) {
             fs::create_directory_symlink(elsewhere, folder);
         }, true, false},
        {"nothing", [](const fs::path&, const fs::path&) {}, false, false},
        {"another user's link in a sticky folder", [](const fs::path& folder, const fs::path& elsewhere) {
             fs::create_directory_symlink(elsewhere, folder);
             ASSERT_EQ(lchown(folder.c_str(), 4101, 4101), 0);
         }, false, true},
    };
    const mode_t mask = umask(0);
    umask(mask);
    int k = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && geteuid() != 0) continue;
        const fs::path folder = shared / ("out" + std::to_string(k));
        const fs::path moved = work_ / ("moved" + std::to_string(k));
        const fs::path elsewhere = work_ / ("elsewhere" + std::to_string(k++));
        fs::create_directory(folder);
        fs::create_directory(elsewhere);
        WritePacket(folder / "a.tsa", "first");
        WritePacket(folder / "b.tsa", "second");
        fs::rename(folder, moved);
        c.replace(folder, elsewhere);
        if (c.written) {
            WritePacket(folder / "c.tsa", "third");
            EXPECT_EQ(ReadFile(folder / "c.tsa"), "third");
            struct stat info = {};
            ASSERT_EQ(stat((folder / "c.tsa").c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);
        } else {
            EXPECT_THROW(WritePacket(folder / "c.tsa", "third"), EFCreateError);
        }
        EXPECT_EQ(testrun::Listing(moved), (std::set<std::string>{"a.tsa", "b.tsa"}));
        EXPECT_EQ(testrun::Listing(elsewhere), c.written && fs::is_symlink(folder) ? std::set<std::string>{"c.tsa"}
                                                                                  : std::set<std::string>{});
    }
}

// ------------------------------------------------ a path near the limit --

// Folders nested below `top` to make a relative path of `length` bytes that
// ends in `/` and a file name of `nameLength` bytes; made and removed a
// folder at a time, as no path from the root reaches so deep.
class DeepFolders {
public:
    DeepFolders(const fs::path& top, size_t length, size_t nameLength) {
        folders_.push_back(open(top.c_str(), O_DIRECTORY | O_CLOEXEC));
        size_t left = length - nameLength;
        while (left > 0) {
            const size_t size = std::min<size_t>(left - 1, 200);
            const std::string name = std::string(size, static_cast<char>('a' + names_.size() % 26));
            EXPECT_EQ(mkdirat(folders_.back(), name.c_str(), 0755), 0) << std::strerror(errno);
            folders_.push_back(openat(folders_.back(), name.c_str(), O_DIRECTORY | O_CLOEXEC));
            names_.push_back(name);
            path_ += name + "/";
            left -= size + 1;
        }
    }
    ~DeepFolders() {
        for (const std::string& file : Files()) unlinkat(folders_.back(), file.c_str(), 0);
        for (size_t i = names_.size(); i > 0; --i) {
            close(folders_[i]);
            unlinkat(folders_[i - 1], names_[i - 1].c_str(), AT_REMOVEDIR);
        }
        close(folders_[0]);
    }
    DeepFolders(const DeepFolders&) = delete;
    DeepFolders& operator=(const DeepFolders&) = delete;

    const std::string& Path() const { return path_; }  // relative, ending in "/"

    void Write(const std::string& name, const std::vector<uint8_t>& bytes) {
        const int fd = openat(folders_.back(), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        close(fd);
    }
    std::string Read(const std::string& name) {
        std::string bytes;
        const int fd = openat(folders_.back(), name.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return bytes;
        char buffer[4096];
        for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) bytes.append(buffer, static_cast<size_t>(n));
        close(fd);
        return bytes;
    }
    // The names in the deepest folder.
    std::set<std::string> Files() const {
        std::set<std::string> files;
        const int fd = openat(folders_.back(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR* dir = fdopendir(fd);
        if (dir == nullptr) return files;
        while (const dirent* entry = readdir(dir))
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                files.insert(entry->d_name);
        closedir(dir);
        return files;
    }

private:
    std::vector<int> folders_;  // top, then each folder below it
    std::vector<std::string> names_;
    std::string path_;
};

// The files beside a packet are named relative to its folder, so a path a
// few bytes short of PATH_MAX (4096 with its end) gets its packet, and its
// image unpacked.
TEST_F(WriterTest, PathNearTheLimitGetsItsFile) {
    DeepFolders deep(work_, 4090, 5);
    const std::string folder = deep.Path();
    ASSERT_EQ(folder.size() + 5, 4090u);
    deep.Write("x.bmp", NoisePicture(1));

    RunResult run = Pixbake({folder + "x.bmp"});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.err, "");
    const std::string packet = deep.Read("x.tsa");
    EXPECT_EQ(packet.size(), 24u + 2 * 64 * 64);
    deep.Write("x.bmp", NoisePicture(2));
    run = Pixbake({folder + "x.bmp"});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_NE(deep.Read("x.tsa"), packet);

    run = Tsatool({"unpack", "--png", folder + "x.tsa"});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(deep.Files(), (std::set<std::string>{"x.bmp", "x.tsa", "x.png"}));
}

}  // namespace
