/*
 * Checks Platform::ReplaceFileWith, which puts a regular file with the given bytes at a path,
 * whatever had the name before, and returns false with errno when it refuses. After each call the
 * folder must hold only the expected names, so no temporary file may be left beside the target.
 */
#include "platform/ReplaceFile.h"

#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <string>

namespace fs = boost::filesystem;

namespace {

TEST(ReplaceFileTest, WhateverHasTheNameIsReplacedAsAName)
{
    const struct {
        const char* name;
        void (*make)(TempDir& dir, const fs::path& at);
    } cases[] = {
        {"nothing", [](TempDir&, const fs::path&) {}},
        {"a longer file", [](TempDir&, const fs::path& at) { std::ofstream(at.string()) << std::string(5000, 'x'); }},
        // Opening a FIFO for writing would wait for a reader for ever.
        {"a FIFO", [](TempDir&, const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
        {"a link", [](TempDir& dir, const fs::path& at) { fs::create_symlink(dir.Path() / "target", at); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path target = dir.WriteFile("target", "untouched");
        const fs::path at = dir.Path() / "record";
        c.make(dir, at);
        // The content has "\r\n" to show that it is written byte for byte.
        ASSERT_TRUE(Platform::ReplaceFileWith(at.string(), "new\r\ncontent"));
        EXPECT_EQ(fs::symlink_status(at).type(), fs::regular_file);
        EXPECT_EQ(ReadFile(at), "new\r\ncontent");
        // The link's target keeps its text: the link itself was replaced, not written through.
        EXPECT_EQ(ReadFile(target), "untouched");
        EXPECT_EQ(Entries(dir.Path()), (std::set<std::string>{"record", "target"})) << "nothing left beside it";
    }
}

// The new file's name must fit wherever the target's does, up to the longest name the file
// system takes (255 bytes here).
TEST(ReplaceFileTest, EveryNameTheFileSystemTakesCanBeReplaced)
{
    // Lengths run up to 255 bytes, the longest name; any file made beside it must still fit that
    // limit.
    for (const size_t length : {1, 241, 247, 250, 255}) {
        SCOPED_TRACE(length);
        TempDir dir;
        const fs::path at = dir.Path() / std::string(length, 'n');
        std::ofstream(at.string()) << "old";
        ASSERT_TRUE(Platform::ReplaceFileWith(at.string(), "new")) << std::strerror(errno);
        EXPECT_EQ(ReadFile(at), "new");
        EXPECT_EQ(Entries(dir.Path()), std::set<std::string>{at.filename().string()}) << "nothing left beside it";
    }
}

TEST(ReplaceFileTest, AFolderOrAMissingFolderIsNotReplacedAndLeavesNothing)
{
    TempDir dir;
    const fs::path folder = dir.Path() / "record";
    fs::create_directory(folder);
    errno = 0;
    EXPECT_FALSE(Platform::ReplaceFileWith(folder.string(), "x"));
    // Any nonzero errno passes, since the value for a folder is not fixed.
    EXPECT_NE(errno, 0);
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(Entries(dir.Path()), std::set<std::string>{"record"});

    errno = 0;
    EXPECT_FALSE(Platform::ReplaceFileWith((dir.Path() / "missing" / "record").string(), "x"));
    EXPECT_EQ(errno, ENOENT);
    // An empty path is refused too; its errno is not checked.
    EXPECT_FALSE(Platform::ReplaceFileWith("", "x"));
}

} // namespace
