/*
 * Checks that VersionFinderSet asks its finders in the order they were added: the first that reads
 * a version supplies it and ends the search. The found flags of the finders asked are combined.
 * When no finder reads a version the result is "unknown", and an empty set gives "not_installed"
 * with found false. ScriptedFinder gives fixed answers and counts its calls.
 */
#include "UpdateManager/scanner/VersionFinderSet.h"

#include "UpdateManager/scanner/FileVersionFinder.h"
#include "tests/support/LogTestSeam.h"
#include "tests/support/PeFileBuilder.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using namespace Kelvora::UpdateManager;

// Answers as told and counts how often it was asked.
class ScriptedFinder : public VersionFinder
{
public:
    // asked is held by reference, so the counter must outlive the finder; several finders may
    // share one.
    ScriptedFinder(bool reads, bool finds, const std::string& text, int& asked)
        : reads(reads), finds(finds), text(text), asked(asked)
    {
    }
    bool FindVersion(std::string& version, bool& found) const override
    {
        ++asked;
        found = finds;
        // The version is written only when it reads, so a failed read leaves the caller's text
        // alone.
        if (reads)
            version = text;
        return reads;
    }

private:
    bool reads;
    bool finds;
    std::string text;
    int& asked;
};

struct Outcome
{
    bool result;
    std::string version;
    bool found;
};

Outcome Ask(const VersionFinderSet& set)
{
    // Starts with found true and the version "before", so the test sees what the set writes in
    // each case.
    Outcome outcome{false, "before", true};
    outcome.result = set.FindVersion(outcome.version, outcome.found);
    return outcome;
}

TEST(VersionFinderSetTest, EmptySetIsNotInstalled)
{
    LogCapture log({"update_manager"});
    const VersionFinderSet set;
    const Outcome outcome = Ask(set);
    EXPECT_FALSE(outcome.result);
    EXPECT_EQ(outcome.version, "not_installed");
    EXPECT_FALSE(outcome.found);
    EXPECT_EQ(log.Messages("update_manager", "debug"),
              std::vector<std::string>{"VersionFinderSet: Didn't find any version number."});
}

TEST(VersionFinderSetTest, FileWithoutVersionThenNothingIsUnknown)
{
    TempDir dir;
    const auto noVersion = dir.WriteFile("plain.exe", "not an executable");
    VersionFinderSet set;
    set.Add(std::make_unique<FileVersionFinder>(noVersion.string()));
    set.Add(std::make_unique<FileVersionFinder>((dir.Path() / "missing.exe").string()));
    const Outcome outcome = Ask(set);
    EXPECT_FALSE(outcome.result);
    // Neither finder read a version, so the text is "unknown" and not "not_installed".
    EXPECT_EQ(outcome.version, "unknown");
    EXPECT_TRUE(outcome.found);
}

TEST(VersionFinderSetTest, FirstFinderThatReadsWinsAndLaterOnesAreNotAsked)
{
    TempDir dir;
    const auto noVersion = dir.WriteFile("plain.exe", "not an executable");
    const auto app = dir.WriteFile("app.exe", PeFileBuilder().FileVersion(2, 3, 4, 5).Build());
    int thirdAsked = 0;
    VersionFinderSet set;
    set.Add(std::make_unique<FileVersionFinder>(noVersion.string()));
    set.Add(std::make_unique<FileVersionFinder>(app.string()));
    set.Add(std::make_unique<ScriptedFinder>(true, true, "9.9.9.9", thirdAsked));
    EXPECT_EQ(set.GetCount(), 3u);
    LogCapture log({"update_manager"});
    const Outcome outcome = Ask(set);
    EXPECT_TRUE(outcome.result);
    EXPECT_EQ(outcome.version, "2.3.4.5");
    EXPECT_TRUE(outcome.found);
    // Zero shows the set stopped after the second finder read 2.3.4.5.
    EXPECT_EQ(thirdAsked, 0);
    // The only debug line is the winning finder's; the set adds none of its own on success.
    EXPECT_EQ(log.Messages("update_manager", "debug"),
              std::vector<std::string>{"FileVersion: Found version 2.3.4.5 for item " + app.string()});
}

TEST(VersionFinderSetTest, FoundFlagOfAnyAskedFinderCounts)
{
    int asked = 0;
    VersionFinderSet set;
    set.Add(std::make_unique<ScriptedFinder>(false, true, "", asked));
    set.Add(std::make_unique<ScriptedFinder>(false, false, "", asked));
    const Outcome outcome = Ask(set);
    EXPECT_FALSE(outcome.result);
    EXPECT_EQ(outcome.version, "unknown");
    // Only the first finder set found, yet found comes back true: the flags of all finders asked
    // are OR-ed together.
    EXPECT_TRUE(outcome.found);
    EXPECT_EQ(asked, 2);
}

} // namespace
