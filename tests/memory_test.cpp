// pixbake under a memory limit: whichever allocation of a conversion fails,
// the run ends the same orderly way (exit status 3, one fixed text on
// standard error) and leaves nothing of the failed file behind.
#include <gtest/gtest.h>

#include "tests/bmp_writer.h"
#include "tests/run_program.h"

#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

class MemoryTest : public testrun::FolderTest {
protected:
    MemoryTest() : FolderTest("pixbake-memory") {}

    void SetUp() override {
#ifdef PIXBAKE_SANITIZED
        GTEST_SKIP() << "the sanitizers reserve more address space than any limit leaves";
#endif
        FolderTest::SetUp();
    }

    testrun::RunResult RunLimited(const std::vector<std::string>& args, rlim_t bytes) {
        testrun::Launch launch;
        launch.argv = {PIXBAKE_BINARY};
        launch.argv.insert(launch.argv.end(), args.begin(), args.end());
        launch.folder = work_;
        launch.addressSpaceLimit = bytes;
        return testrun::RunProgram(launch);
    }
};

// Small files that claim 16384 x 16384 pixels, each stopping at a different
// allocation: the run-length index buffer, and the token buffer.
TEST_F(MemoryTest, EveryFailedAllocationIsTheSameOrderlyStop) {
    bmptest::BmpRecipe runs;
    runs.width = 16384;
    runs.height = 16384;
    runs.bitsPerPixel = 8;
    runs.compression = 1;
    runs.palette = {0x0000FF};
    runs.data = std::vector<uint8_t>{0, 1};

    bmptest::BmpRecipe plain;  // 32 MiB of 1-bit pixels
    plain.width = 16384;
    plain.height = 16384;
    plain.bitsPerPixel = 1;
    plain.palette = {0x0000FF, 0x00FF00};
    plain.data = std::vector<uint8_t>(size_t{16384} / 8 * 16384, 0x55);

    const std::vector<std::pair<const char*, bmptest::BmpRecipe>> files = {{"rle", runs}, {"plain", plain}};
    for (const auto& [name, recipe] : files) {
        SCOPED_TRACE(name);
        fs::remove(work_ / "small.tsa");
        testrun::WriteSolidBitmap(work_ / "small.bmp", 2, 2, 0x00FF00);
        bmptest::WriteFile((work_ / "big.bmp").string(), bmptest::MakeBmp(recipe));
        testrun::WriteFile(work_ / "big.tsa", "an earlier packet");
        const std::set<std::string> before = testrun::Listing(work_);

        const testrun::RunResult result = RunLimited({"small.bmp", "big.bmp", "small.bmp"}, rlim_t{200} << 20);
        EXPECT_TRUE(result.exited);
        EXPECT_EQ(result.code, 3);
        EXPECT_EQ(result.out, "Ready\n");
        EXPECT_EQ(result.err, "\r\nAbnormal program termination\r\n");
        std::set<std::string> after = testrun::Listing(work_);
        after.erase("small.tsa");
        EXPECT_EQ(after, before);
        EXPECT_EQ(testrun::ReadFile(work_ / "big.tsa"), "an earlier packet");
    }
}

}  // namespace
