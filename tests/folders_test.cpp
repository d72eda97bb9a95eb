// pixbake --recursive as a user meets it: folders among the files stand for
// the images in them and their sub-folders, in a fixed order, and under
// --output-dir their packets keep the sub-folders. Each test runs the built
// binary in a folder of its own.
#include <gtest/gtest.h>

#include "tests/run_program.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using testrun::Listing;
using testrun::RunResult;

std::string Describe(const std::vector<std::string>& args) { return testrun::CommandText("pixbake", args); }

std::string Repeat(const std::string& text, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) out += text;
    return out;
}

class FoldersTest : public testrun::FolderTest {
protected:
    FoldersTest() : FolderTest("pixbake-folders") {}

    RunResult Run(const std::vector<std::string>& args, std::optional<testrun::Account> account = {}) {
        return testrun::RunIn(work_, PIXBAKE_BINARY, args, std::move(account));
    }

    void MakeBitmap(const std::string& name) {
        fs::create_directories((work_ / name).parent_path());
        testrun::WriteSolidBitmap(work_ / name, 3, 2, 0x1EC80A);
    }

    // The packet number of every packet below the folder, by path relative to it.
    std::map<std::string, int32_t> Packets(const fs::path& folder) {
        std::map<std::string, int32_t> packets;
        for (const std::string& name : Listing(folder))
            if (name.ends_with(".tsa")) packets[name] = testrun::PacketNumber(folder / name);
        return packets;
    }
};

// The images of art/, in the byte order of their paths below it: "." (0x2E)
// before "/" (0x2F) before digits, capitals before small letters. Files that
// are no .bmp or .png are passed over.
const std::vector<std::string> kArt = {"art/B.bmp", "art/a-b.BMP", "art/a.png", "art/a/x.bmp", "art/a0.Png",
                                       "art/sub/deeper/c.bmp"};

class FoldersWithArtTest : public FoldersTest {
protected:
    void SetUp() override {
        FoldersTest::SetUp();
        // Made out of order, so that the folder's own order shows nothing.
        for (auto name = kArt.rbegin(); name != kArt.rend(); ++name) MakeBitmap(*name);
        testrun::WriteFile(work_ / "art/notes.txt", "not an image");
        testrun::WriteFile(work_ / "art/old.tsa", "not an image either");
        MakeBitmap("one.bmp");
    }
};

TEST_F(FoldersWithArtTest, FolderStandsForItsImagesInByteOrder) {
    // Each file's packet beside it, numbered in order; a folder among plain
    // files, in every mode.
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, int32_t> packets;
        std::string out;
    };
    std::map<std::string, int32_t> upFrom10, plain, paired;
    for (size_t k = 0; k < kArt.size(); ++k) {
        const std::string packet = kArt[k].substr(0, kArt[k].rfind('.')) + ".tsa";
        upFrom10[packet] = 10 + static_cast<int32_t>(k);
        plain[packet] = 0;
        paired[packet] = -2 + static_cast<int32_t>(k);
    }
    upFrom10["one.tsa"] = 16;
    plain["one.tsa"] = 0;
    paired["one.tsa"] = 9;
    const Case cases[] = {
        {{"--recursive", "-i", "10", "art", "one.bmp"}, upFrom10, Repeat("Ready\n", 7)},
        {{"--recursive", "one.bmp", "art/"}, plain, Repeat("Ready\n", 7)},
        {{"--recursive", "-n", "one.bmp", "9", "art", "-2"}, paired, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Describe(c.args));
        testrun::RemovePackets(work_);
        fs::remove(work_ / "art/old.tsa");
        const RunResult run = Run(c.args);
        EXPECT_EQ(run.code, 0);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(Packets(work_), c.packets);
    }

    // Without the option a folder is no file.
    const RunResult run = Run({"-i", "1", "one.bmp", "art"});
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.out, "Ready\n");
    EXPECT_EQ(run.err, "pixbake: Cannot open file art\n");
}

TEST_F(FoldersWithArtTest, OutputDirMirrorsTheFolder) {
    // The path below the folder named is kept; plain files go straight into
    // DIR. A name two images share (sub/deeper/c.bmp and c.png) makes one
    // packet: the later one's.
    MakeBitmap("art/sub/deeper/c.png");
    fs::create_directory(work_ / "out");
    const std::set<std::string> art = Listing(work_ / "art");
    const RunResult run = Run({"--recursive", "--output-dir", "out", "-i", "1", "art/sub", "one.bmp", "art"});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, Repeat("Ready\n", 10));
    const std::map<std::string, int32_t> packets = {
        {"deeper/c.tsa", 2}, {"one.tsa", 3},  {"B.tsa", 4},   {"a-b.tsa", 5},          {"a.tsa", 6},
        {"a/x.tsa", 7},      {"a0.tsa", 8},  {"sub/deeper/c.tsa", 10}};
    EXPECT_EQ(Packets(work_ / "out"), packets);
    EXPECT_EQ(Listing(work_ / "out"), (std::set<std::string>{"B.tsa", "a", "a-b.tsa", "a.tsa", "a/x.tsa", "a0.tsa",
                                                             "deeper", "deeper/c.tsa", "one.tsa", "sub", "sub/deeper",
                                                             "sub/deeper/c.tsa"}));
    // Nothing beside the images.
    EXPECT_EQ(Listing(work_ / "art"), art);
}

TEST_F(FoldersTest, LinksInsideAreNotFollowedIntoFolders) {
    // A loop of links ends nowhere; a link to an image outside is converted
    // as a file; the folder named may itself be a link.
    MakeBitmap("art/a.bmp");
    MakeBitmap("elsewhere/far.bmp");
    fs::create_directory_symlink("..", work_ / "art/up");
    fs::create_directory_symlink("../elsewhere", work_ / "art/away");
    fs::create_symlink("../elsewhere/far.bmp", work_ / "art/near.bmp");
    fs::create_symlink("nothing.bmp", work_ / "art/dangling.bmp");
    fs::create_directory_symlink("art", work_ / "shortcut");
    const RunResult run = Run({"--recursive", "-i", "1", "shortcut"});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, "Ready\nReady\n");
    EXPECT_EQ(Packets(work_), (std::map<std::string, int32_t>{{"art/a.tsa", 1}, {"art/near.tsa", 2}}));
}

// An image whose packet's name is another name of the image (a link to it, a
// hard link) is refused, beside it and under --output-dir, as a file named
// is; a packet that has another name, not the image's, is converted over.
TEST_F(FoldersTest, ImageThatItsOwnPacketWouldReplaceIsRefused) {
    const std::string refused = " would be replaced by its own packet\n";
    for (const std::string packets : {"art", "out"}) {
        SCOPED_TRACE(packets);
        fs::remove_all(work_);
        fs::create_directories(work_ / packets);
        for (const char* name : {"art/hard.bmp", "art/sym.bmp", "art/twin.bmp"}) MakeBitmap(name);
        fs::create_hard_link(work_ / "art/hard.bmp", work_ / packets / "hard.tsa");
        fs::create_symlink(fs::absolute(work_ / "art/sym.bmp"), work_ / packets / "sym.tsa");
        testrun::WriteFile(work_ / packets / "twin.tsa", "made before");
        fs::create_hard_link(work_ / packets / "twin.tsa", work_ / "twin-elsewhere.tsa");
        const std::string image = testrun::ReadFile(work_ / "art/hard.bmp");

        std::vector<std::string> args = {"--recursive", "--keep-going", "art"};
        if (packets == "out") args.insert(args.begin(), {"--output-dir", "out"});
        const RunResult run = Run(args);
        EXPECT_EQ(run.code, 1);
        EXPECT_EQ(run.out, "Ready\n");
        EXPECT_EQ(run.err, "pixbake: art/hard.bmp" + refused + "pixbake: art/sym.bmp" + refused);
        EXPECT_EQ(testrun::ReadFile(work_ / "art/hard.bmp"), image);
        EXPECT_EQ(testrun::ReadFile(work_ / "art/sym.bmp"), image);
        EXPECT_TRUE(fs::is_symlink(work_ / packets / "sym.tsa"));
        EXPECT_EQ(testrun::PacketNumber(work_ / packets / "twin.tsa"), 0);
        EXPECT_EQ(testrun::ReadFile(work_ / "twin-elsewhere.tsa"), "made before");
    }
}

TEST_F(FoldersTest, UnreadableSubFolderFailsAtItsPlace) {
    MakeBitmap("art/a.bmp");
    MakeBitmap("art/locked/b.bmp");
    MakeBitmap("art/z.bmp");
    std::optional<testrun::Account> account;
    if (geteuid() == 0) {
        // Root reads any folder: the run is another user's, who owns the tree.
        account = testrun::Account{4103, 4203, {}};
        ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
        for (const auto& entry : fs::recursive_directory_iterator(work_))
            ASSERT_EQ(chown(entry.path().c_str(), 4103, 4203), 0);
        ASSERT_EQ(chown(work_.c_str(), 4103, 4203), 0);
    }
    ASSERT_EQ(chmod((work_ / "art/locked").c_str(), 0), 0);

    RunResult run = Run({"--recursive", "-i", "1", "art"}, account);
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.out, "Ready\n");
    EXPECT_EQ(run.err, "pixbake: art/locked: Permission denied\n");
    EXPECT_EQ(Packets(work_ / "art"), (std::map<std::string, int32_t>{{"a.tsa", 1}}));

    testrun::RemovePackets(work_ / "art");
    run = Run({"--recursive", "--keep-going", "-i", "1", "art"}, account);
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.out, "Ready\nReady\n");
    EXPECT_EQ(run.err, "pixbake: art/locked: Permission denied\n");
    EXPECT_EQ(Packets(work_ / "art"), (std::map<std::string, int32_t>{{"a.tsa", 1}, {"z.tsa", 2}}));
    ASSERT_EQ(chmod((work_ / "art/locked").c_str(), 0755), 0);
}

TEST_F(FoldersTest, FolderWithoutImagesIsAWarningAtItsPlace) {
    MakeBitmap("a.bmp");
    MakeBitmap("b.bmp");
    fs::create_directories(work_ / "empty/inside");
    testrun::WriteFile(work_ / "empty/readme.txt", "no pictures here");
    const RunResult run = Run({"--recursive", "a.bmp", "empty", "b.bmp"});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, "Ready\nReady\n");
    EXPECT_EQ(run.err, "pixbake: warning: empty holds no .bmp or .png file\n");
    EXPECT_EQ(Packets(work_), (std::map<std::string, int32_t>{{"a.tsa", 0}, {"b.tsa", 0}}));
}

}  // namespace
