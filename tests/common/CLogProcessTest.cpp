// Whole-process behaviour of the log engine: what a run prints on its real standard output.
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string Probe()
{
    return TestProgramPath("log_probe");
}

std::string ProbePath()
{
    return boost::filesystem::canonical(Probe()).string();
}

// What one engine writes from its creation to its deletion when no line is let through.
std::string OneEngineLines()
{
    const std::string path = ProbePath();
    return "#### Log engine initialization.\n"
           "LOG - START THREAD " + path + "\n"
           "LOG - STOP THREAD asked " + path + "\n"
           "LOG FLUSH DONE " + path + "\n"
           "#### Log engine destruction.\n";
}

TEST(CLogProcessTest, NormalEndWritesExactlyFiveLines)
{
    const std::string expected = OneEngineLines();
    // "rejected-call": the engine is made by a first call whose line is not written.
    for (const char* mode : {"destroy", "exit", "rejected-call"}) {
        const ChildResult result = RunChild(Probe(), {mode});
        EXPECT_EQ(result.exitCode, 0) << mode;
        EXPECT_EQ(result.out, expected) << mode;
        EXPECT_EQ(result.err, "") << mode;
    }
}

TEST(CLogProcessTest, ARejectedCallAfterTheEngineWasDestroyedMakesItAgain)
{
    const ChildResult result = RunChild(Probe(), {"rejected-call", "after-destroy"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, OneEngineLines() + OneEngineLines());
    EXPECT_EQ(result.err, "");
}

TEST(CLogProcessTest, EndWithoutCleanUpWritesOnlyTheStartLines)
{
    const ChildResult result = RunChild(Probe(), {"no-cleanup"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, "#### Log engine initialization.\nLOG - START THREAD " + ProbePath() + "\n");
}

// A probe run that ends with the engine's deletion, and fragments of its standard output that
// must each appear once, in the order of each list.
struct OrderCase
{
    const char* mode;
    std::vector<std::vector<std::string>> orders;
};

TEST(CLogProcessTest, LinesOfTheEngineEndAppearOnceInOrder)
{
    const std::string asked = "LOG - STOP THREAD asked ";
    const std::string done = "LOG FLUSH DONE ";
    const OrderCase cases[] = {
        // Lines still in the ring when Destroy stops the engine come out between its two lines,
        // and the engine is stopped once.
        {"stop-with-text", {{"| warm-up\n", asked, "| first pending\n", "| second pending\n", done}}},
        // A singleton made after the engine is deleted before it at exit, and the line its
        // destructor logs still comes out.
        {"late-singleton",
         {{"late singleton destroyed\n", asked}, {"late singleton destroyed\n", "| from a destructor\n", done}}},
    };
    for (const OrderCase& c : cases) {
        const ChildResult result = RunChild(Probe(), {c.mode});
        ASSERT_EQ(result.exitCode, 0) << c.mode;
        const std::string& out = result.out;
        for (const std::vector<std::string>& order : c.orders) {
            size_t previous = 0;
            for (size_t i = 0; i < order.size(); ++i) {
                const size_t at = out.find(order[i]);
                ASSERT_NE(at, std::string::npos) << c.mode << ": no \"" << order[i] << "\" in\n" << out;
                EXPECT_EQ(out.find(order[i], at + 1), std::string::npos) << c.mode << ": twice " << order[i];
                if (i > 0) {
                    EXPECT_LT(previous, at) << c.mode << ": " << order[i - 1] << " after " << order[i];
                }
                previous = at;
            }
        }
        ASSERT_GE(out.size(), 29u) << c.mode;
        EXPECT_EQ(out.substr(out.size() - 29), "#### Log engine destruction.\n") << c.mode;
    }
}

TEST(CLogProcessTest, ReaderOfStdoutThatWentAwayChangesNothing)
{
    // As "updater | head -1" once head has ended: the engine's lines are dropped, and the
    // process ends as it would otherwise, with its own exit code.
    for (const char* mode : {"exit", "stop-with-text"}) {
        const ChildResult result = RunChildWithoutStdoutReader(Probe(), {mode});
        EXPECT_FALSE(result.timedOut) << mode;
        EXPECT_EQ(result.exitCode, 0) << mode;
        EXPECT_EQ(result.err, "") << mode;
    }
}

TEST(CLogProcessTest, LogCallsAfterTheExitTimeDeletionDoNothing)
{
    const ChildResult result = RunChild(Probe(), {"late-log"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out.substr(result.out.size() - 29), "#### Log engine destruction.\n");
}

TEST(CLogProcessTest, CallsRunningWhileMainReturnsEndBeforeTheEngineGoes)
{
    // 48 threads log through Logger() while main returns: calls running when the exit-time
    // deletion begins must end before the engine's memory goes. A call that reads freed memory
    // shows only as a sanitizer's report on standard error, and a rejected call runs so briefly
    // that it overlaps the deletion only in some runs, hence the repeats (a written call spends
    // its time on a slow part and nearly always overlaps). A line after the closing one is a
    // call that was still writing when the engine was gone.
    for (const char* filter : {"rejected", "written"}) {
        for (int run = 0; run < 20; ++run) {
            const ChildResult result = RunChild(Probe(), {"threads-at-exit", filter});
            ASSERT_EQ(result.exitCode, 0) << filter << " run " << run << "\n" << result.err;
            ASSERT_EQ(result.err, "") << filter << " run " << run;
            const std::string& out = result.out;
            ASSERT_GE(out.size(), 29u) << filter << " run " << run;
            ASSERT_EQ(out.substr(out.size() - 29), "#### Log engine destruction.\n") << filter << " run " << run;
        }
    }
}

TEST(CLogProcessTest, ModulePathIsCutTo259Characters)
{
    TempDir dir;
    boost::filesystem::path deep = dir.Path();
    while (deep.string().size() < 300)
        deep /= std::string(40, 'd');
    boost::filesystem::create_directories(deep);
    const boost::filesystem::path copy = deep / "log_probe";
    boost::filesystem::copy_file(Probe(), copy);
    boost::filesystem::permissions(copy, boost::filesystem::owner_all);

    const ChildResult shortPath = RunChild(Probe(), {"module-path"});
    EXPECT_EQ(shortPath.out, ProbePath());

    const ChildResult longPath = RunChild(copy.string(), {"module-path"});
    const std::string full = boost::filesystem::canonical(copy).string();
    ASSERT_GT(full.size(), 259u);
    EXPECT_EQ(longPath.out, full.substr(0, 259));
}

} // namespace
