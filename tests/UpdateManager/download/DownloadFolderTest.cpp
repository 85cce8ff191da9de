#include "UpdateManager/download/DownloadFolder.h"

#include "tests/support/LogTestSeam.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <vector>

namespace fs = boost::filesystem;
using namespace Kelvora::UpdateManager;

namespace {

TEST(DownloadFolderTest, ALinkNamesAPlainFileOfTheFolderOrNothing)
{
    const fs::path folder = "/home/u/Downloads";
    const struct {
        std::string url;
        fs::path file; // empty: no installer file
    } cases[] = {
        {"http://h/files/setup.exe", folder / "setup.exe"},
        {"setup.exe", folder / "setup.exe"},
        {"http://h/get?name=dir/setup.exe", folder / "setup.exe"},
        {"http://h/files/..%2f..%2fsetup.exe", folder / "..%2f..%2fsetup.exe"},
        {"http://h/a%2Fb.exe", folder / "a%2Fb.exe"},
        {"http://h/files/...", folder / "..."},
        {"", ""},
        {"http://h/files/", ""},
        {"http://h/files/.", ""},
        {"http://h/files/..", ""},
        {"http://h/files/..\\..\\setup.exe", ""},
        {"http://h/files/dir\\setup.exe", ""},
        {std::string("http://h/a\0b.exe", 16), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(LinkedInstallerFile(folder.string(), c.url), c.file);
    }
    EXPECT_EQ(LinkedInstallerFile("", "http://h/setup.exe"), fs::path("setup.exe"));
}

TEST(DownloadFolderTest, AFileOfItsOwnHasNoSeparatorInItsName)
{
    const fs::path linked = "/d/setup.exe";
    EXPECT_EQ(OwnInstallerFile(linked, "soft", "ABC"), fs::path("/d/soft-ABC-setup.exe"));
    EXPECT_EQ(OwnInstallerFile(linked, "so/ft", "../x y"), fs::path("/d/so%2Fft-..%2Fx%20y-setup.exe"));
    EXPECT_EQ(OwnInstallerFile(linked, "", "a\\b:c"), fs::path("/d/-a%5Cb%3Ac-setup.exe"));
    EXPECT_EQ(OwnInstallerFile(linked, "t", std::string("\0\xff\xc3\xa9", 4)), fs::path("/d/t-%00%FF%C3%A9-setup.exe"));
    EXPECT_EQ(OwnInstallerFile("setup.exe", "soft", "A"), fs::path("soft-A-setup.exe"));
}

// A name of its own that would leave no room for its ".confirm" name is shortened: it still
// fits with ".confirm", keeps its head (never half a UTF-8 sequence) and the link's extension,
// and stays distinct from every other product's, counting ".confirm" and ".lock" names.
TEST(DownloadFolderTest, ANameOfItsOwnTooLongForItsConfirmNameIsShortened)
{
    const std::string n236 = std::string(236, 'n');
    const auto accents = [](size_t count) {
        std::string text;
        for (size_t i = 0; i < count; ++i)
            text += "\xc3\xa9";
        return text;
    };
    const struct {
        const char* name;
        std::string link;
        std::string sku;
        std::string kept; // the start of the name
        std::string end;  // its extension, or the end of its digest
    } cases[] = {
        {"fits exactly", std::string(234, 'f') + ".exe", "L22", "soft-L22-" + std::string(234, 'f') + ".exe", ""},
        {"one byte too long", n236 + ".exe", "Q1", "soft-Q1-" + std::string(218, 'n'), ".exe"},
        {"long extension dropped", "a" + std::string(240, 'x') + "." + std::string(16, 'e'), "Q1",
         "soft-Q1-a" + std::string(221, 'x'), ""},
        {"no extension", std::string(250, 'x'), "Q1", "soft-Q1-" + std::string(222, 'x'), ""},
        {"cut inside a character", "x" + accents(120) + ".exe", "Q1", "soft-Q1-x" + accents(108), ".exe"},
    };
    std::vector<fs::path> made;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path own = OwnInstallerFile("/d/" + c.link, "soft", c.sku);
        const std::string name = own.filename().string();
        EXPECT_EQ(own.parent_path(), fs::path("/d"));
        EXPECT_LE(name.size(), 247u);
        EXPECT_EQ(name.rfind(c.kept, 0), 0u) << name;
        EXPECT_EQ(name.size() - name.rfind(c.end), c.end.size()) << name;
        if (c.kept.size() < name.size()) {
            const std::string rest = name.substr(c.kept.size(), name.size() - c.kept.size() - c.end.size());
            EXPECT_EQ(rest.size(), 17u) << name;
            EXPECT_EQ(rest.find_first_not_of("0123456789abcdef", 1), std::string::npos) << name;
            EXPECT_EQ(rest[0], '~') << name;
        }
        EXPECT_EQ(OwnInstallerFile("/d/" + c.link, "soft", c.sku), own) << "the same every time";
        made.push_back(own);
        made.push_back(OwnInstallerFile("/d/" + c.link, "soft", c.sku + "2"));
    }
    // Products whose long names differ only at the end, past the head that is kept.
    made.push_back(OwnInstallerFile("/d/" + n236 + "a.exe", "soft", "Q1"));
    made.push_back(OwnInstallerFile("/d/" + n236 + "b.exe", "soft", "Q1"));
    for (const fs::path& one : made) {
        for (const fs::path& other : made) {
            EXPECT_TRUE(&one == &other || !InstallerFilesClash(one, other)) << one << " and " << other;
        }
    }
}

// Two keys never get one name of their own, nor one that is the other's with ".confirm" or
// ".lock" added: every pair here was one name when other bytes were all written as '_'.
TEST(DownloadFolderTest, NamesOfTheirOwnOfTwoKeysNeverClash)
{
    const std::pair<std::string, std::string> keys[] = {
        {"soft", "a-b"}, {"soft-a", "b"}, {"soft", "a_b"}, {"soft", "a b"}, {"soft", "a/b"}, {"soft", "a%2Db"},
        {"soft", "a%b"}, {"soft", "a.b"}, {"soft", "a-b.confirm"}, {"soft", "a-b.lock"}, {"so-ft", "a"},
        {"", "soft-a"}, {"soft", "A"}, {"soft", "a"}, {"soft", "\xc3\xa9"}, {"soft", "_"},
    };
    const std::string links[] = {"setup.exe", "setup.exe.confirm", "setup.exe.lock", "b-setup.exe"};
    for (const auto& first : keys) {
        for (const std::string& firstLink : links) {
            const fs::path one = OwnInstallerFile("/d/" + firstLink, first.first, first.second);
            EXPECT_EQ(one.parent_path(), fs::path("/d")) << one;
            for (const auto& second : keys) {
                for (const std::string& secondLink : links) {
                    const fs::path other = OwnInstallerFile("/d/" + secondLink, second.first, second.second);
                    EXPECT_TRUE(&first == &second || !InstallerFilesClash(one, other)) << one << " and " << other;
                }
            }
        }
    }
}

// The files of a set of claims do not depend on the order in which the claims come: every order
// of the same set gives every claim the same file.
TEST(DownloadFolderTest, TheFilesOfASetOfClaimsDoNotDependOnTheirOrder)
{
    const fs::path d = "/d";
    const std::vector<InstallerFileClaim> claims{
        {"soft", "A1", d / "setup.sh"},
        {"soft", "B1", d / "setup.sh"},
        {"soft", "C1", d / "soft-B1-setup.sh"},      // another's name of its own
        {"soft", "X3", d / "tool.sh.confirm"},       // the other's ".confirm" file
        {"soft", "Y3", d / "tool.sh"},
        {"soft", "L", d / "tool.sh.confirm.lock"},   // the ".lock" file of X3's plain name
        {"soft", "N", fs::path()},
    };
    const std::vector<fs::path> expected{
        d / "soft-A1-setup.sh", d / "soft-B1-setup.sh", d / "soft-C1-soft-B1-setup.sh",
        d / "soft-X3-tool.sh.confirm", d / "soft-Y3-tool.sh", d / "soft-L-tool.sh.confirm.lock", fs::path(),
    };
    std::vector<size_t> order(claims.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    int orders = 0;
    do {
        std::vector<InstallerFileClaim> ordered;
        for (const size_t index : order)
            ordered.push_back(claims[index]);
        const std::vector<fs::path> files = DecideInstallerFiles(ordered);
        ASSERT_EQ(files.size(), order.size());
        for (size_t i = 0; i < order.size(); ++i)
            ASSERT_EQ(files[i], expected[order[i]]) << "order " << ::testing::PrintToString(order);
        ++orders;
    } while (std::next_permutation(order.begin(), order.end()));
    EXPECT_EQ(orders, 5040);
}

// Two files clash when one of the names of one (the file, its ".confirm", its ".lock") is one of
// the names of the other in one folder, however the folder is spelt.
TEST(DownloadFolderTest, FilesClashByNameInOneFolderHoweverItIsSpelt)
{
    TempDir dir;
    fs::create_directory(dir.Path() / "sub");
    fs::create_directory(dir.Path() / "other");
    fs::create_symlink(dir.Path(), dir.Path() / "sub" / "link");
    const fs::path file = dir.Path() / "setup.sh";
    const struct {
        fs::path other;
        bool clash;
        bool same; // names the same file (SameInstallerFile)
    } cases[] = {
        {file, true, true},
        {dir.Path() / "." / "setup.sh", true, true},
        {dir.Path() / "sub" / ".." / "setup.sh", true, true},
        {dir.Path() / "sub" / "link" / "setup.sh", true, true},
        {dir.Path() / "setup.sh.confirm", true, false},
        {dir.Path() / "sub" / "link" / "setup.sh.lock", true, false},
        {dir.Path() / "setup", false, false},
        {dir.Path() / "setup.sh.confirm.lock", false, false},
        {dir.Path() / "setup.sh.part", false, false},
        {dir.Path() / "other" / "setup.sh", false, false},
        {dir.Path() / "missing" / ".." / "setup.sh", true, true},
        {fs::path(), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.other.string());
        EXPECT_EQ(InstallerFilesClash(file, c.other), c.clash);
        EXPECT_EQ(InstallerFilesClash(c.other, file), c.clash);
        EXPECT_EQ(SameInstallerFile(file, c.other), c.same);
        EXPECT_EQ(SameInstallerFile(c.other, file), c.same);
    }
    EXPECT_EQ(FolderIdentity(dir.Path() / "sub" / "link" / "."), FolderIdentity(dir.Path()));
}

// The lock of an installer file lives in "<installer>.lock": taken once at a time, reused when a
// process left it behind, and removed by the one who lets it go.
TEST(DownloadFolderTest, AnInstallerLockIsTakenOnceAndLeavesNoFileBehind)
{
    TempDir dir;
    const fs::path installer = dir.Path() / "setup.exe";
    const fs::path lockFile = dir.Path() / "setup.exe.lock";
    EXPECT_EQ(LockFileOf(installer), lockFile);
    std::string why;
    {
        Platform::FileLock lock;
        Platform::FileLock second;
        ASSERT_EQ(TakeInstallerLock(installer, lock, why), InstallerLockOutcome::Locked) << why;
        EXPECT_TRUE(fs::is_regular_file(lockFile));
        EXPECT_EQ(TakeInstallerLock(installer, second, why), InstallerLockOutcome::InUse);
        ReleaseInstallerLock(installer, lock);
        EXPECT_FALSE(lock.IsLocked());
        EXPECT_FALSE(fs::exists(lockFile)) << "removed by the one that let go";
        ASSERT_EQ(TakeInstallerLock(installer, second, why), InstallerLockOutcome::Locked);
        ReleaseInstallerLock(installer, second);
    }

    // Left behind by a process that ended without letting go: simply reused.
    dir.WriteFile("setup.exe.lock", "");
    Platform::FileLock lock;
    ASSERT_EQ(TakeInstallerLock(installer, lock, why), InstallerLockOutcome::Locked) << why;
    // A file that another holder made after the name was given away is not removed.
    fs::rename(lockFile, dir.Path() / "gone");
    dir.WriteFile("setup.exe.lock", "another's");
    ReleaseInstallerLock(installer, lock);
    EXPECT_EQ(ReadFile(lockFile), "another's");
    EXPECT_FALSE(lock.IsLocked());

    EXPECT_EQ(TakeInstallerLock(dir.Path() / "missing" / "setup.exe", lock, why), InstallerLockOutcome::NoFolder);
    fs::remove(lockFile);
    fs::create_symlink(dir.Path() / "gone", lockFile);
    EXPECT_EQ(TakeInstallerLock(installer, lock, why), InstallerLockOutcome::Failed);
    EXPECT_EQ(why, std::strerror(ELOOP));
    EXPECT_EQ(TakeInstallerLock(dir.Path() / std::string(252, 'n'), lock, why), InstallerLockOutcome::Failed);
    EXPECT_EQ(why, std::strerror(ENAMETOOLONG));
    EXPECT_FALSE(lock.IsLocked());
}

// A lock file is always empty. A file of its name that holds data is some other file (another
// product's installer whose link ends in ".lock"): it is neither taken as the lock nor removed;
// and one that gets data while it is held is left when the lock goes.
TEST(DownloadFolderTest, ALockFileThatHoldsDataIsNoLockAndIsNeverRemoved)
{
    TempDir dir;
    const fs::path installer = dir.Path() / "setup.exe";
    const fs::path lockFile = dir.WriteFile("setup.exe.lock", "another product's installer");
    Platform::FileLock lock;
    std::string why;
    EXPECT_EQ(TakeInstallerLock(installer, lock, why), InstallerLockOutcome::Failed);
    EXPECT_EQ(why, "it holds data, so it is no lock file");
    EXPECT_FALSE(lock.IsLocked());
    EXPECT_EQ(ReadFile(lockFile), "another product's installer");

    fs::remove(lockFile);
    ASSERT_EQ(TakeInstallerLock(installer, lock, why), InstallerLockOutcome::Locked) << why;
    std::ofstream(lockFile.string(), std::ios::app) << "written by its download";
    ReleaseInstallerLock(installer, lock);
    EXPECT_FALSE(lock.IsLocked());
    EXPECT_EQ(ReadFile(lockFile), "written by its download");
}

TEST(DownloadFolderTest, OnlyNothingOrARegularFileMayBeUsed)
{
    TempDir dir;
    const fs::path file = dir.WriteFile("file", "x");
    const struct {
        const char* name;
        std::function<fs::path()> make;
        bool usable;
        bool present;
        const char* why;
    } cases[] = {
        {"nothing", [&] { return dir.Path() / "none"; }, true, false, ""},
        {"below a file", [&] { return file / "none"; }, true, false, ""},
        {"regular file", [&] { return file; }, true, true, ""},
        {"folder", [&] { return dir.Path(); }, false, false, "not a regular file"},
        {"FIFO",
         [&] {
             ::mkfifo((dir.Path() / "fifo").c_str(), 0600);
             return dir.Path() / "fifo";
         },
         false, false, "not a regular file"},
        {"link to a file",
         [&] {
             fs::create_symlink(file, dir.Path() / "link");
             return dir.Path() / "link";
         },
         false, false, "not a regular file"},
        {"name too long", [&] { return dir.Path() / std::string(300, 'n'); }, false, false, "File name too long"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool present = !c.present;
        std::string why;
        EXPECT_EQ(IsAbsentOrRegularFile(c.make(), present, why), c.usable);
        EXPECT_EQ(present, c.present);
        EXPECT_EQ(why, c.why);
    }
}

TEST(DownloadFolderTest, RemovingAFileThatIsGoneIsNoErrorAndAFailureIsLogged)
{
    TempDir dir;
    LogCapture log({"update_manager"});
    const fs::path file = dir.WriteFile("setup.exe", "x");
    EXPECT_TRUE(RemoveDownloadFile(file));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(RemoveDownloadFile(file));
    EXPECT_TRUE(log.Messages().empty());

    dir.WriteFile("full/inside", "x");
    EXPECT_FALSE(RemoveDownloadFile(dir.Path() / "full"));
    const auto errors = log.Messages("update_manager", "error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("Could not remove \"" + (dir.Path() / "full").string() + "\": ", 0), 0u) << errors[0];
}

} // namespace
