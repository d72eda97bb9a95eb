// pixbake under a memory limit: an allocation of a conversion that fails
// ends the run the same orderly way, whichever it is (exit status 3, one
// fixed text on standard error), and leaves nothing of the failed file behind.
#include <gtest/gtest.h>

#include "tests/bmp_writer.h"
#include "tests/run_program.h"

#include <set>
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

// A picture read through a pipe is held whole, as a pipe cannot be read
// backwards: 8192 x 4096 pixels of 24 bits do not fit under the limit, and the
// run ends as every failed allocation ends it.
TEST_F(MemoryTest, OutOfMemoryIsAnOrderlyStop) {
    bmptest::BmpRecipe recipe;
    recipe.width = 8192;
    recipe.height = 4096;
    recipe.data = std::vector<uint8_t>(size_t{8192} * 3 * 4096, 0x5A);
    const std::vector<uint8_t> bytes = bmptest::MakeBmp(recipe);
    testrun::WriteSolidBitmap(work_ / "small.bmp", 2, 2, 0x00FF00);
    testrun::WriteFile(work_ / "big.tsa", "an earlier packet");
    testrun::FifoFeeder feeder(work_ / "big.bmp", bytes);
    const std::set<std::string> before = testrun::Listing(work_);

    const testrun::RunResult result = RunLimited({"small.bmp", "big.bmp", "small.bmp"}, rlim_t{64} << 20);
    feeder.Finish();

    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.code, 3);
    EXPECT_EQ(result.out, "Ready\n");
    EXPECT_EQ(result.err, "\r\nAbnormal program termination\r\n");
    std::set<std::string> after = testrun::Listing(work_);
    after.erase("small.tsa");
    EXPECT_EQ(after, before);
    // Not printed when it differs: it could be a whole packet.
    EXPECT_TRUE(testrun::ReadFile(work_ / "big.tsa") == "an earlier packet");
}

// What memory a run has does not depend on --jobs: a file fails for want of
// memory only when it fails alone, with no thread beside it. Under these
// limits a sprite and a picture of noise convert one at a time (the thread
// that reads ahead has a small stack); side by side the picture runs out,
// and runs again once the worker threads and their stacks are gone.
TEST_F(MemoryTest, OutcomeDoesNotDependOnJobs) {
    std::vector<uint32_t> noise(size_t{1200} * 1200);
    uint32_t state = 11;
    for (auto& colour : noise) colour = (state = state * 1664525 + 1013904223) >> 8;
    bmptest::WriteFile((work_ / "noise.bmp").string(), bmptest::MakeColourBmp(1200, 1200, noise));
    testrun::WriteSolidBitmap(work_ / "sprite.bmp", 16, 16, 0x3366CC);
    std::string sprite, picture;
    for (const rlim_t kib : {12000, 16000}) {
        for (const char* jobs : {"1", "2", "4"}) {
            SCOPED_TRACE(std::to_string(kib) + " KiB, --jobs " + jobs);
            testrun::RemovePackets(work_);
            const testrun::RunResult run = RunLimited({"--jobs", jobs, "sprite.bmp", "noise.bmp"}, kib << 10);
            EXPECT_TRUE(run.exited);
            EXPECT_EQ(run.code, 0);
            EXPECT_EQ(run.out, "Ready\nReady\n");
            EXPECT_EQ(run.err, "");
            if (picture.empty()) {
                sprite = testrun::ReadFile(work_ / "sprite.tsa");
                picture = testrun::ReadFile(work_ / "noise.tsa");
            }
            EXPECT_TRUE(testrun::ReadFile(work_ / "sprite.tsa") == sprite);
            EXPECT_TRUE(testrun::ReadFile(work_ / "noise.tsa") == picture) << "the packets differ";
        }
    }
}

}  // namespace
