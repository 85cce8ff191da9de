/*
 * Tests Platform::FileLock, which locks a named file and reports Locked, HeldElsewhere or Failed;
 * on Failed, errno gives the cause. The lock file is created when it is missing, and Release
 * leaves it in place. The tests cover exclusion between two locks in one process and against a
 * child process. They also check that only a regular file is ever locked, that IsLockedFile
 * recognises the held file by identity rather than by name, and that IsEmpty reads through the
 * lock's descriptor.
 */
#include "platform/FileLock.h"

#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <set>
#include <string>

namespace fs = boost::filesystem;
using Platform::FileLock;

namespace {

TEST(FileLockTest, OneHolderAtATimeWithinAProcess)
{
    TempDir dir;
    const std::string path = (dir.Path() / "setup.exe.lock").string();
    FileLock first;
    // Both locks live in the same process, yet the second must still see HeldElsewhere while the
    // first holds the file.
    FileLock second;
    ASSERT_EQ(first.TryLock(path), FileLock::Result::Locked);
    EXPECT_TRUE(first.IsLocked());
    // symlink_status, unlike status, does not follow a link, so only a real regular file passes.
    EXPECT_EQ(fs::symlink_status(path).type(), fs::regular_file) << "created";
    EXPECT_EQ(second.TryLock(path), FileLock::Result::HeldElsewhere);
    EXPECT_FALSE(second.IsLocked());

    first.Release();
    EXPECT_FALSE(first.IsLocked());
    EXPECT_EQ(second.TryLock(path), FileLock::Result::Locked);
    EXPECT_TRUE(fs::exists(path)) << "letting go leaves the file";
}

TEST(FileLockTest, ALockHeldByAnotherProcessIsSeenAndGoesWithIt)
{
    TempDir dir;
    const std::string path = (dir.Path() / "setup.exe.lock").string();
    // The child gets the lock path; the test waits for path + ".ready" before trying, then writes
    // path + ".release" to let it go and expects exit code 0.
    StartedChild holder(TestProgramPath("hold_lock"), {path});
    // The wait also ends if the child exits, so a child that died early fails the next check
    // instead of stalling.
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(path + ".ready") || !holder.Running(); }));
    ASSERT_TRUE(fs::exists(path + ".ready"));

    FileLock lock;
    EXPECT_EQ(lock.TryLock(path), FileLock::Result::HeldElsewhere);
    std::ofstream(path + ".release").put('1');
    EXPECT_EQ(holder.Finish().exitCode, 0);
    EXPECT_EQ(lock.TryLock(path), FileLock::Result::Locked) << "the lock file left behind is reused";
}

// Nothing but a regular file is a lock file: a link is never followed (nor its target created),
// a FIFO never waited on.
TEST(FileLockTest, OnlyARegularFileIsLocked)
{
    TempDir dir;
    const fs::path target = dir.Path() / "target";
    const struct {
        const char* name;
        std::function<void(const fs::path& at)> make;
        int error;
    } cases[] = {
        {"folder", [](const fs::path& at) { fs::create_directory(at); }, EISDIR},
        {"FIFO", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, ENODEV},
        {"link to nothing", [&](const fs::path& at) { fs::create_symlink(target, at); }, ELOOP},
        {"link to a file",
         [&](const fs::path& at) {
             // The target's "mine" is checked at the end to show that nothing was written through
             // the link.
             std::ofstream(target.string()) << "mine";
             fs::create_symlink(target, at);
         },
         ELOOP},
        {"missing folder", [](const fs::path&) {}, ENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Under a folder that is never made, make does nothing and TryLock must fail with ENOENT
        // without creating the folder.
        const fs::path at = std::string(c.name) == "missing folder" ? dir.Path() / "none" / "x.lock"
                                                                    : dir.Path() / "x.lock";
        c.make(at);
        // Recorded before TryLock and compared after it, to show that a failed lock replaced
        // nothing at the name, such as a dangling link.
        const fs::file_type made = fs::symlink_status(at).type();
        FileLock lock;
        errno = 0;
        EXPECT_EQ(lock.TryLock(at.string()), FileLock::Result::Failed);
        EXPECT_EQ(errno, c.error);
        EXPECT_FALSE(lock.IsLocked());
        EXPECT_EQ(fs::symlink_status(at).type(), made);
        boost::system::error_code ignored;
        fs::remove_all(at, ignored);
    }
    // Only the target remains: no case left behind a lock file, a link target or the "none"
    // folder.
    EXPECT_EQ(Entries(dir.Path()), std::set<std::string>{"target"});
    EXPECT_EQ(ReadFile(target), "mine");
}

TEST(FileLockTest, TheLockedFileIsToldByIdentityNotByName)
{
    TempDir dir;
    const fs::path path = dir.Path() / "setup.exe.lock";
    FileLock lock;
    EXPECT_FALSE(lock.IsLockedFile(path.string()));
    ASSERT_EQ(lock.TryLock(path.string()), FileLock::Result::Locked);
    EXPECT_TRUE(lock.IsLockedFile(path.string()));
    // A path spelled with "." still names the same file, so it is recognised.
    EXPECT_TRUE(lock.IsLockedFile((dir.Path() / "." / "setup.exe.lock").string()));

    fs::rename(path, dir.Path() / "moved");
    EXPECT_FALSE(lock.IsLockedFile(path.string())) << "the name is gone";
    // A new empty file at the old name is another file, so it is not the locked one.
    std::ofstream(path.string()) << "";
    EXPECT_FALSE(lock.IsLockedFile(path.string())) << "the name is another file's";
    EXPECT_TRUE(lock.IsLockedFile((dir.Path() / "moved").string()));
    lock.Release();
    // After Release no file is locked, not even the one that was held.
    EXPECT_FALSE(lock.IsLockedFile((dir.Path() / "moved").string()));
}

// Whether the locked file holds data is told through the lock's own descriptor.
TEST(FileLockTest, TellsWhetherTheLockedFileIsEmpty)
{
    TempDir dir;
    const fs::path path = dir.Path() / "setup.exe.lock";
    FileLock lock;
    EXPECT_FALSE(lock.IsEmpty()) << "none held";
    ASSERT_EQ(lock.TryLock(path.string()), FileLock::Result::Locked);
    EXPECT_TRUE(lock.IsEmpty());
    fs::rename(path, dir.Path() / "moved");
    std::ofstream((dir.Path() / "moved").string()) << "data";
    // Data written through the other name reaches the same file, and IsEmpty sees it through the
    // descriptor.
    EXPECT_FALSE(lock.IsEmpty());
}

} // namespace
