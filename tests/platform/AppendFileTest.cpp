/*
 * Tests Platform::AppendFile, which opens a file either as a new one (CreateNew) or as one already
 * there (Existing) and writes after what it already holds. A failed Open reports its cause in
 * errno, and each test resets errno just before the call it checks. The tests cover sizes after
 * writes, reopening onto another file, and the refusal of symbolic links, second hard links,
 * FIFOs, folders and devices. They also check EBADF from every call on a closed file, and that
 * Reader and IsNamedBy follow the open file rather than its name.
 */
#include "platform/AppendFile.h"

#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

TEST(AppendFileTest, WritesAtTheEndOfWhatTheFileHolds)
{
    TempDir dir;
    const std::string path = (dir.Path() / "setup.exe").string();
    Platform::AppendFile file;
    errno = 0;
    EXPECT_FALSE(file.Open(path, Platform::AppendFile::Mode::Existing)) << "missing, and not to be created";
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(boost::filesystem::exists(path));

    ASSERT_TRUE(file.Open(path, Platform::AppendFile::Mode::CreateNew));
    EXPECT_EQ(file.Size(), 0);
    EXPECT_TRUE(file.Write("abc", 3));
    // Called with 0 and 3, the span of the three bytes just written, before FlushData and Close;
    // on an open file each call returns true.
    EXPECT_TRUE(file.StartWriteback(0, 3));
    EXPECT_TRUE(file.FlushData());
    EXPECT_TRUE(file.Close());
    EXPECT_EQ(ReadFile(path), "abc");

    // Existing mode keeps the file's bytes, so Size starts at 3 for "abc", and Write appends: 3 +
    // 2 = 5.
    ASSERT_TRUE(file.Open(path, Platform::AppendFile::Mode::Existing));
    EXPECT_EQ(file.Size(), 3);
    EXPECT_TRUE(file.Write("de", 2));
    EXPECT_EQ(file.Size(), 5);
    // Opening again closes the first descriptor.
    const std::string other = (dir.Path() / "other.exe").string();
    // The first file is still open with "abcde" here; the check of its content after both files
    // are closed shows that switching files left it whole.
    ASSERT_TRUE(file.Open(other, Platform::AppendFile::Mode::CreateNew));
    EXPECT_EQ(file.Size(), 0);
    EXPECT_TRUE(file.Write("x", 1));
    EXPECT_TRUE(file.Close());
    EXPECT_EQ(ReadFile(path), "abcde");
    EXPECT_EQ(ReadFile(other), "x");
}

// Whatever stands at the name but a regular file of its own is never written: not through a
// symbolic link (to a file, or dangling to a name that would be created), nor a file that another
// name also stands for; and a new file is never one that is already there.
TEST(AppendFileTest, OnlyARegularFileOfASingleNameIsOpenedAndNoLinkIsFollowed)
{
    using Mode = Platform::AppendFile::Mode;
    enum class AtTheName { File, LinkToFile, DanglingLink, HardLink };
    const struct {
        const char* name;
        AtTheName at;
        Mode mode;
        // The errno Open must leave; 0 means it must succeed, and only "a file, existing" does.
        int error; // 0: opened
    } cases[] = {
        {"a file, to create", AtTheName::File, Mode::CreateNew, EEXIST},
        {"a file, existing", AtTheName::File, Mode::Existing, 0},
        {"a link to a file, to create", AtTheName::LinkToFile, Mode::CreateNew, EEXIST},
        {"a link to a file, existing", AtTheName::LinkToFile, Mode::Existing, ELOOP},
        {"a dangling link, to create", AtTheName::DanglingLink, Mode::CreateNew, EEXIST},
        {"a dangling link, existing", AtTheName::DanglingLink, Mode::Existing, ELOOP},
        {"a second name of a file, to create", AtTheName::HardLink, Mode::CreateNew, EEXIST},
        {"a second name of a file, existing", AtTheName::HardLink, Mode::Existing, EMLINK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh folder for each case, so a link or file made for one case is never seen by the
        // next.
        TempDir dir;
        const boost::filesystem::path name = dir.Path() / "setup.exe";
        const boost::filesystem::path target = dir.Path() / "target";
        if (c.at == AtTheName::File) {
            dir.WriteFile("setup.exe", "held");
        } else {
            // For a dangling link the target is never written, so the symbolic link points at
            // nothing.
            if (c.at != AtTheName::DanglingLink)
                dir.WriteFile("target", "held");
            if (c.at == AtTheName::HardLink)
                boost::filesystem::create_hard_link(target, name);
            else
                boost::filesystem::create_symlink(target, name);
        }
        Platform::AppendFile file;
        errno = 0;
        EXPECT_EQ(file.Open(name.string(), c.mode), c.error == 0);
        EXPECT_EQ(errno, c.error);
        EXPECT_EQ(file.IsOpen(), c.error == 0);
        if (c.error != 0) {
            // A refused Open must not create anything through a link: the target exists afterwards
            // only in the cases that wrote it before the Open.
            EXPECT_EQ(boost::filesystem::exists(target), c.at == AtTheName::LinkToFile || c.at == AtTheName::HardLink);
            EXPECT_EQ(ReadFile(name.string()), c.at == AtTheName::DanglingLink ? "" : "held");
        } else {
            // Only the plain file opened in Existing mode succeeds; 4 is the length of "held".
            EXPECT_EQ(file.Size(), 4);
        }
    }
}

TEST(AppendFileTest, AClosedFileRefusesEveryCall)
{
    Platform::AppendFile file;
    EXPECT_FALSE(file.IsOpen());
    // The unary plus turns each captureless lambda into a plain function pointer, so the braced
    // list has one element type and can be iterated.
    for (const auto& call : {+[](Platform::AppendFile& f) { return f.Write("a", 1); },
                             +[](Platform::AppendFile& f) { return f.StartWriteback(0, 1); },
                             +[](Platform::AppendFile& f) { return f.FlushData(); },
                             +[](Platform::AppendFile& f) { return f.Close(); }}) {
        errno = 0;
        EXPECT_FALSE(call(file));
        EXPECT_EQ(errno, EBADF);
    }
}

// The reader and the name check follow the open file, not its name: once another file is renamed
// over the name, the reader still reads what was written, and the name no longer stands for it.
TEST(AppendFileTest, TheReaderAndTheNameCheckFollowTheOpenFile)
{
    TempDir dir;
    const std::string path = (dir.Path() / "setup.exe").string();
    Platform::AppendFile file;
    EXPECT_FALSE(file.Reader().IsOpen());
    EXPECT_FALSE(file.IsNamedBy(path));
    dir.WriteFile("setup.exe", "held");
    ASSERT_TRUE(file.Open(path, Platform::AppendFile::Mode::Existing));
    EXPECT_TRUE(file.IsNamedBy(path));
    // Taken while the file is open, this descriptor stays usable after Close and is read later
    // with pread.
    const Platform::FileDescriptor reader = file.Reader();
    ASSERT_TRUE(reader.IsOpen());

    const auto other = dir.WriteFile("other.exe", "other");
    // The rename replaces the directory entry, not the open file, which keeps its own data.
    boost::filesystem::rename(other, path);
    EXPECT_FALSE(file.IsNamedBy(path));
    EXPECT_TRUE(file.Write("+body", 5));
    EXPECT_TRUE(file.Close());
    char read[16] = {};
    // 9 bytes = "held" (4) + "+body" (5); the zeroed buffer ends the string after them.
    EXPECT_EQ(::pread(reader.Get(), read, sizeof read, 0), 9);
    EXPECT_EQ(std::string(read), "held+body");
    EXPECT_EQ(ReadFile(path), "other");
}

TEST(AppendFileTest, AFolderAFifoWithoutReaderOrADeviceIsNotOpenedAndNeverWaitedFor)
{
    TempDir dir;
    const std::string fifo = (dir.Path() / "fifo").string();
    // A FIFO with no reader: opening it for writing could block, and the test expects ENXIO
    // instead.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    Platform::AppendFile file;
    errno = 0;
    EXPECT_FALSE(file.Open(fifo, Platform::AppendFile::Mode::Existing));
    EXPECT_EQ(errno, ENXIO);
    // errno is not reset between these Opens, so each failure must set its own code.
    EXPECT_FALSE(file.Open(dir.String(), Platform::AppendFile::Mode::Existing));
    EXPECT_EQ(errno, EISDIR);
    EXPECT_FALSE(file.Open("/dev/null", Platform::AppendFile::Mode::Existing));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(file.IsOpen());
}

} // namespace
