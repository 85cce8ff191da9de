#include "platform/AppendFile.h"

#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>

namespace {

TEST(AppendFileTest, WritesAtTheEndOfWhatTheFileHolds)
{
    TempDir dir;
    const std::string path = (dir.Path() / "setup.exe").string();
    Platform::AppendFile file;
    errno = 0;
    EXPECT_FALSE(file.Open(path, false, false)) << "missing, and not to be created";
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(boost::filesystem::exists(path));

    ASSERT_TRUE(file.Open(path, true, false));
    EXPECT_EQ(file.Size(), 0);
    EXPECT_TRUE(file.Write("abc", 3));
    EXPECT_TRUE(file.StartWriteback(0, 3));
    EXPECT_TRUE(file.FlushData());
    EXPECT_TRUE(file.Close());
    EXPECT_EQ(ReadFile(path), "abc");

    ASSERT_TRUE(file.Open(path, false, false));
    EXPECT_EQ(file.Size(), 3);
    EXPECT_TRUE(file.Write("de", 2));
    EXPECT_EQ(file.Size(), 5);
    // Opening again closes the first descriptor.
    ASSERT_TRUE(file.Open(path, true, true));
    EXPECT_EQ(file.Size(), 0);
    EXPECT_TRUE(file.Write("x", 1));
    EXPECT_TRUE(file.Close());
    EXPECT_EQ(ReadFile(path), "x");
}

TEST(AppendFileTest, AClosedFileRefusesEveryCall)
{
    Platform::AppendFile file;
    EXPECT_FALSE(file.IsOpen());
    for (const auto& call : {+[](Platform::AppendFile& f) { return f.Write("a", 1); },
                             +[](Platform::AppendFile& f) { return f.StartWriteback(0, 1); },
                             +[](Platform::AppendFile& f) { return f.FlushData(); },
                             +[](Platform::AppendFile& f) { return f.Close(); }}) {
        errno = 0;
        EXPECT_FALSE(call(file));
        EXPECT_EQ(errno, EBADF);
    }
}

TEST(AppendFileTest, AFolderOrAFifoWithoutReaderIsNotOpenedAndNeverWaitedFor)
{
    TempDir dir;
    const std::string fifo = (dir.Path() / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    Platform::AppendFile file;
    errno = 0;
    EXPECT_FALSE(file.Open(fifo, true, false));
    EXPECT_EQ(errno, ENXIO);
    EXPECT_FALSE(file.Open(dir.String(), true, false));
    EXPECT_EQ(errno, EISDIR);
    EXPECT_FALSE(file.IsOpen());
}

} // namespace
