#include "UpdateManager/install/Installer.h"

#include "UpdateManager/download/FileDigest.h"
#include "platform/FileLock.h"
#include "platform/Process.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FilePermissionsBound.h"
#include "tests/support/FileSyncLog.h"
#include "tests/support/GroupingLocale.h"
#include "tests/support/LogTestSeam.h"
#include "tests/support/Md5Hex.h"
#include "tests/support/TempDir.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <thread>

namespace fs = boost::filesystem;
using Kelvora::UpdateManager::Installer;
using Kelvora::UpdateManager::ProductStatus;
namespace um = Kelvora::UpdateManager;

namespace {

struct StateCase
{
    // Prints as its name in test names and failure messages.
    friend void PrintTo(const StateCase& c, std::ostream* out) { *out << c.name; }

    const char* name;
    ProductStatus before;
    const char* localVersion;
    const char* latestVersion;
    std::optional<std::string> installer;  // content; none: no file
    std::optional<std::string> confirm;    // content; none: no file
    ProductStatus expected;
    int64_t expectedDownloadedSize;
    bool confirmKept;
    const char* checksum = ""; // the release's; empty: it gives none
};

const std::string five = "12345";

const StateCase stateCases[] = {
    {"RunningDownloadIsNotJudged", ProductStatus::DownloadInProgress, "0.0", "1.0", five, std::string("{\"size\": \"9\"}"),
     ProductStatus::DownloadInProgress, 0, true},
    {"NoLatestVersionIsUnknownEvenWhenVerified", ProductStatus::Unknown, "0.0", "", five,
     std::string("{\"size\": \"5\"}"), ProductStatus::Unknown, 0, true},
    {"MalformedLatestVersionIsUnknown", ProductStatus::Unknown, "0.0", "1.x", std::nullopt, std::nullopt,
     ProductStatus::Unknown, 0, false},
    {"EqualVersionsAreUpToDate", ProductStatus::Unknown, "1.2.0", "1.2", std::nullopt, std::nullopt,
     ProductStatus::UpToDate, 0, false},
    {"NewerLocalIsUpToDate", ProductStatus::Unknown, "2.0", "1.9.9", five, std::nullopt, ProductStatus::UpToDate, 0,
     false},
    {"UnparsableLocalCountsAsZero", ProductStatus::Unknown, "not_installed", "1.0", std::nullopt, std::nullopt,
     ProductStatus::UpdateNeeded, 0, false},
    {"ConfirmWithoutInstallerStays", ProductStatus::Unknown, "0.0", "1.0", std::nullopt,
     std::string("{\"size\": \"5\"}"), ProductStatus::UpdateNeeded, 0, true},
    {"MatchingSizeAsStringIsAvailable", ProductStatus::Unknown, "0.0", "1.0", five,
     std::string("{\r\n    \"size\": \"5\",\r\n    \"checksum\": \"x\"\r\n}\r\n"), ProductStatus::InstallerAvailable, 0,
     true},
    {"MatchingSizeAsNumberIsAvailable", ProductStatus::Error, "0.0", "1.0", five, std::string("{\"size\": 5}"),
     ProductStatus::InstallerAvailable, 0, true},
    {"EmptyInstallerNeverCountsAsVerified", ProductStatus::Unknown, "0.0", "1.0", std::string(),
     std::string("{\"size\": \"0\"}"), ProductStatus::DownloadPaused, 0, false},
    {"OtherSizeIsPartial", ProductStatus::Unknown, "0.0", "1.0", five, std::string("{\"size\": \"4\"}"),
     ProductStatus::DownloadPaused, 5, false},
    {"SizeWithTrailingTextIsPartial", ProductStatus::Unknown, "0.0", "1.0", five, std::string("{\"size\": \"5abc\"}"),
     ProductStatus::DownloadPaused, 5, false},
    {"MissingSizeIsPartial", ProductStatus::Unknown, "0.0", "1.0", five, std::string("{\"checksum\": \"5\"}"),
     ProductStatus::DownloadPaused, 5, false},
    {"ConfirmThatIsNotJsonIsPartial", ProductStatus::Unknown, "0.0", "1.0", five, std::string("size=5"),
     ProductStatus::DownloadPaused, 5, false},
    {"DeeplyNestedConfirmIsPartial", ProductStatus::Unknown, "0.0", "1.0", five,
     "{\"size\": " + std::string(100000, '[') + std::string(100000, ']') + "}", ProductStatus::DownloadPaused, 5,
     false},
    {"InstallerWithoutConfirmIsPartial", ProductStatus::InstallComplete, "0.0", "1.0", five, std::nullopt,
     ProductStatus::DownloadPaused, 5, false},
    // A release with a checksum takes only a ".confirm" file of that digest: release file names
    // are reused, and a whole file of another release is neither its installer nor a resume point.
    {"ConfirmOfTheReleasesDigestIsAvailable", ProductStatus::Unknown, "0.0", "1.0", five,
     std::string("{\"size\": \"5\", \"checksum\": \"abc\"}"), ProductStatus::InstallerAvailable, 0, true, "abc"},
    {"ConfirmOfAnotherDigestIsNoInstaller", ProductStatus::InstallerAvailable, "0.0", "1.0", five,
     std::string("{\"size\": \"5\", \"checksum\": \"old\"}"), ProductStatus::UpdateNeeded, 0, true, "abc"},
    {"ConfirmWithoutDigestIsNoInstallerOfAReleaseWithOne", ProductStatus::Unknown, "0.0", "1.0", five,
     std::string("{\"size\": \"5\"}"), ProductStatus::UpdateNeeded, 0, true, "abc"},
    {"DigestIsComparedAsWrittenByTheDownload", ProductStatus::Unknown, "0.0", "1.0", five,
     std::string("{\"size\": \"5\", \"checksum\": \"abc\"}"), ProductStatus::UpdateNeeded, 0, true, "ABC"},
    {"OtherSizeIsPartialWhateverTheDigest", ProductStatus::Unknown, "0.0", "1.0", five,
     std::string("{\"size\": \"4\", \"checksum\": \"abc\"}"), ProductStatus::DownloadPaused, 5, false, "abc"},
    // The link a file was downloaded from tells releases apart that share a name, a size and, when
    // the release gives none, a digest. A record without one is judged as before links were kept.
    {"ConfirmOfTheInstallersLinkIsAvailable", ProductStatus::Unknown, "0.0", "1.0", five,
     std::string("{\"size\": \"5\", \"checksum\": \"abc\", \"link\": \"http://host/setup.exe\"}"),
     ProductStatus::InstallerAvailable, 0, true, "abc"},
    {"ConfirmOfAnotherLinkIsNoInstaller", ProductStatus::InstallerAvailable, "0.0", "1.0", five,
     std::string("{\"size\": \"5\", \"checksum\": \"abc\", \"link\": \"http://host/v1/setup.exe\"}"),
     ProductStatus::UpdateNeeded, 0, true, "abc"},
    {"ConfirmOfAnotherLinkIsNoInstallerOfAReleaseWithoutDigest", ProductStatus::Unknown, "0.0", "1.0", five,
     std::string("{\"size\": \"5\", \"link\": \"http://host/v1/setup.exe\"}"), ProductStatus::UpdateNeeded, 0,
     true},
    {"LinkIsComparedAsGiven", ProductStatus::Unknown, "0.0", "1.0", five,
     std::string("{\"size\": \"5\", \"link\": \"http://host/setup.exe/\"}"), ProductStatus::UpdateNeeded, 0, true},
    {"OtherSizeIsPartialWhateverTheLink", ProductStatus::Unknown, "0.0", "1.0", five,
     std::string("{\"size\": \"4\", \"link\": \"http://host/v1/setup.exe\"}"), ProductStatus::DownloadPaused, 5,
     false},
};

using CheckStateTest = ::testing::TestWithParam<StateCase>;

TEST_P(CheckStateTest, SetsStatusAndResumeOffset)
{
    const StateCase& c = GetParam();
    TempDir dir;
    const fs::path file = dir.Path() / "setup.exe";
    if (c.installer)
        dir.WriteFile("setup.exe", *c.installer);
    if (c.confirm)
        dir.WriteFile("setup.exe.confirm", *c.confirm);

    Installer installer("http://host/setup.exe", file, c.before);
    installer.SetStatus(c.before);
    installer.CheckState(c.localVersion, c.latestVersion, c.checksum);

    EXPECT_EQ(installer.GetStatus(), c.expected);
    EXPECT_EQ(installer.GetDownloadedSize(), c.expectedDownloadedSize);
    EXPECT_EQ(fs::exists(installer.GetConfirmFilePath()), c.confirmKept);
    if (c.installer) {
        EXPECT_EQ(ReadFile(file), *c.installer) << "the installer file is never touched";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, CheckStateTest, ::testing::ValuesIn(stateCases),
                         [](const ::testing::TestParamInfo<StateCase>& info) { return info.param.name; });

TEST(InstallerTest, ConstructorRunsTheStateCheckAndMarksInitialized)
{
    TempDir dir;
    dir.WriteFile("setup.exe", five);
    Installer fresh;
    EXPECT_FALSE(fresh.IsInitialized());
    EXPECT_EQ(fresh.GetStatus(), ProductStatus::Error);
    EXPECT_EQ(fresh.GetProgress(), -1.0);

    fresh.Initialize("u", dir.Path() / "setup.exe", ProductStatus::Unknown, "0.0", "1.0");
    EXPECT_TRUE(fresh.IsInitialized());
    EXPECT_EQ(fresh.GetStatus(), ProductStatus::DownloadPaused);
    EXPECT_EQ(fresh.GetDownloadedSize(), 5);

    // Without versions there is no latest version to compare with.
    Installer noVersions("u", dir.Path() / "setup.exe", ProductStatus::UpToDate);
    EXPECT_EQ(noVersions.GetStatus(), ProductStatus::Unknown);
}

TEST(InstallerTest, UnreadableConfirmIsLoggedAndRemoved)
{
    LogCapture log({"update_manager"});
    TempDir dir;
    const fs::path file = dir.WriteFile("setup.exe", five);
    dir.WriteFile("setup.exe.confirm", "{ broken");
    Installer installer("u", file, ProductStatus::Unknown, "0.0", "1.0");
    EXPECT_EQ(installer.GetStatus(), ProductStatus::DownloadPaused);
    const auto errors = log.Messages("update_manager", "error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("Error reading confirm file " + file.string() + ".confirm(", 0), 0u) << errors[0];
}

TEST(InstallerTest, AMissingInstallerFileIsNoErrorAndLogsNothing)
{
    TempDir dir;
    LogCapture log({"update_manager"});
    Installer missing("u", dir.Path() / "setup.exe", ProductStatus::Unknown, "0.0", "1.0");
    EXPECT_EQ(missing.GetStatus(), ProductStatus::UpdateNeeded);
    EXPECT_TRUE(log.Messages().empty()) << log.Messages()[0];
}

// What lies at the installer's name or at its ".confirm" name, when it is neither nothing nor a
// regular file.
struct UnusablePath
{
    const char* name;
    std::function<void(TempDir& dir, const fs::path& at)> make;
};

const fs::path outside = fs::temp_directory_path() / "kelvora-installer-test-outside.exe";

const UnusablePath unusablePaths[] = {
    {"folder", [](TempDir&, const fs::path& at) { fs::create_directory(at); }},
    {"folder with files",
     [](TempDir&, const fs::path& at) {
         fs::create_directory(at);
         std::ofstream((at / "inside").string()) << "x";
     }},
    {"FIFO", [](TempDir&, const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
    {"link to a regular file", [](TempDir&, const fs::path& at) { fs::create_symlink(outside, at); }},
    {"link to nothing", [](TempDir& dir, const fs::path& at) { fs::create_symlink(dir.Path() / "none", at); }},
    {"looping link", [](TempDir&, const fs::path& at) { fs::create_symlink(at.filename(), at); }},
};

// One rule for both names: anything but nothing or a regular file gives "error" with one error
// line, and nothing there is read, removed, followed or made executable.
TEST(InstallerTest, PathsThatCannotBeUsedGiveAnErrorAndAreLeftAlone)
{
    std::ofstream(outside.string()) << "not yours";
    fs::permissions(outside, fs::owner_read | fs::owner_write);
    for (const UnusablePath& kind : unusablePaths) {
        for (const std::string at : {"setup.exe", "setup.exe.confirm"}) {
            SCOPED_TRACE(std::string(kind.name) + " at " + at);
            TempDir dir;
            const fs::path file = dir.Path() / "setup.exe";
            if (at != "setup.exe")
                dir.WriteFile("setup.exe", five);
            kind.make(dir, dir.Path() / at);
            const fs::file_type made = fs::symlink_status(dir.Path() / at).type();

            LogCapture log({"update_manager", "install"});
            Installer installer("u", file, ProductStatus::Unknown, "0.0", "1.0");
            EXPECT_EQ(installer.GetStatus(), ProductStatus::Error);
            EXPECT_EQ(installer.GetDownloadedSize(), 0);
            const auto errors = log.Messages("update_manager", "error");
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0].rfind("\"" + (dir.Path() / at).string() + "\" cannot be used: ", 0), 0u) << errors[0];

            fs::path unusable;
            std::string why;
            EXPECT_FALSE(installer.HasUsablePaths(unusable, why));
            EXPECT_EQ(unusable, dir.Path() / at);

            installer.SetStatus(ProductStatus::InstallInProgress);
            installer.Install();
            EXPECT_EQ(installer.GetStatus(), ProductStatus::Error);
            EXPECT_EQ(log.Messages("install", "error").size(), 1u);

            EXPECT_EQ(fs::symlink_status(dir.Path() / at).type(), made);
            if (at != "setup.exe") {
                EXPECT_EQ(ReadFile(file), five);
            }
        }
    }
    EXPECT_EQ(ReadFile(outside), "not yours");
    EXPECT_EQ(fs::status(outside).permissions() & fs::owner_exe, 0) << "never made executable through a link";
    fs::remove(outside);
}

TEST(InstallerTest, NamesTooLongForTheFileSystemCannotBeUsed)
{
    TempDir dir;
    // The installer's name fits, its ".confirm" name does not.
    const std::string name(250, 'n');
    const fs::path file = dir.WriteFile(name, five);
    LogCapture log({"update_manager"});
    Installer installer("u", file, ProductStatus::Unknown, "0.0", "1.0");
    EXPECT_EQ(installer.GetStatus(), ProductStatus::Error);
    EXPECT_EQ(log.Messages("update_manager", "error").size(), 1u);

    Installer tooLong("u", dir.Path() / std::string(300, 'n'), ProductStatus::Unknown, "0.0", "1.0");
    EXPECT_EQ(tooLong.GetStatus(), ProductStatus::Error);
}

TEST(InstallerTest, AnInstallerWithTheInstallThreadIsNeverRecomputed)
{
    TempDir dir;
    const fs::path file = dir.WriteFile("setup.exe", five);
    dir.WriteFile("setup.exe.confirm", "{\"size\": \"5\"}");
    Installer installer("u", file, ProductStatus::Unknown, "0.0", "1.0");
    ASSERT_EQ(installer.GetStatus(), ProductStatus::InstallerAvailable);

    // An installation in progress belongs to the install thread even with no hand-over counted.
    installer.SetStatus(ProductStatus::InstallInProgress);
    ASSERT_FALSE(installer.IsWithInstallThread());
    installer.CheckState("0.0", "1.0");
    EXPECT_EQ(installer.GetStatus(), ProductStatus::InstallInProgress);

    installer.MarkHandedOver();
    EXPECT_TRUE(installer.IsWithInstallThread());
    installer.CheckState("0.0", "1.0");
    EXPECT_EQ(installer.GetStatus(), ProductStatus::InstallInProgress);

    // The install thread's outcome: until a poll has read it, nothing may replace it.
    installer.SetStatus(ProductStatus::Error);
    EXPECT_TRUE(installer.IsWithInstallThread());
    installer.CheckState("0.0", "1.0");
    EXPECT_EQ(installer.GetStatus(), ProductStatus::Error);
    installer.MarkPolled(ProductStatus::InstallInProgress);
    EXPECT_TRUE(installer.IsWithInstallThread()) << "that poll read the status before the outcome";
    installer.MarkPolled(ProductStatus::Error);
    EXPECT_FALSE(installer.IsWithInstallThread());
    installer.CheckState("0.0", "1.0");
    EXPECT_EQ(installer.GetStatus(), ProductStatus::InstallerAvailable);

    // Handed over again before the first run was taken back: the second run has it.
    installer.SetStatus(ProductStatus::InstallInProgress);
    installer.MarkHandedOver();
    installer.MarkTakenBack();
    EXPECT_TRUE(installer.IsWithInstallThread());
    installer.SetStatus(ProductStatus::InstallComplete);
    installer.MarkTakenBack();
    EXPECT_FALSE(installer.IsWithInstallThread()) << "taken back: its outcome is with the taker";
    installer.MarkTakenBack();
    installer.MarkHandedOver();
    EXPECT_TRUE(installer.IsWithInstallThread()) << "taking back more than was handed over counts nothing";
}

// While another process holds the installer file's lock, the state check neither reads nor
// removes anything (here a ".confirm" of another size, which it would remove): "error", one line,
// and IsInUse. A later state check takes the lock, and keeps it until the installer is pointed
// elsewhere or goes.
TEST(InstallerTest, TheStateCheckLeavesAFileInUseElsewhereAlone)
{
    TempDir dir;
    const fs::path file = dir.WriteFile("setup.exe", five);
    dir.WriteFile("setup.exe.confirm", "{\"size\": \"4\"}");
    Platform::FileLock elsewhere;
    ASSERT_EQ(elsewhere.TryLock((dir.Path() / "setup.exe.lock").string()), Platform::FileLock::Result::Locked);

    LogCapture log({"update_manager"});
    Installer installer("u", file, ProductStatus::Unknown, "0.0", "1.0");
    EXPECT_EQ(installer.GetStatus(), ProductStatus::Error);
    EXPECT_TRUE(installer.IsInUse());
    EXPECT_FALSE(installer.HoldsLock());
    EXPECT_EQ(log.Messages("update_manager", "error"),
              std::vector<std::string>{"\"" + file.string() + "\" is in use by another process"});
    EXPECT_EQ(ReadFile(dir.Path() / "setup.exe.confirm"), "{\"size\": \"4\"}");
    EXPECT_EQ(ReadFile(file), five);

    elsewhere.Release();
    installer.CheckState("0.0", "1.0");
    EXPECT_EQ(installer.GetStatus(), ProductStatus::DownloadPaused);
    EXPECT_FALSE(installer.IsInUse());
    EXPECT_TRUE(installer.HoldsLock());
    EXPECT_FALSE(fs::exists(dir.Path() / "setup.exe.confirm"));
    EXPECT_EQ(elsewhere.TryLock((dir.Path() / "setup.exe.lock").string()), Platform::FileLock::Result::HeldElsewhere);

    // Held by copies too; the last owner lets it go and removes the lock file.
    {
        const Installer copy(installer);
        installer.SetSource("u", dir.Path() / "other.exe");
        EXPECT_FALSE(installer.HoldsLock());
        EXPECT_EQ(elsewhere.TryLock((dir.Path() / "setup.exe.lock").string()),
                  Platform::FileLock::Result::HeldElsewhere);
    }
    EXPECT_FALSE(fs::exists(dir.Path() / "setup.exe.lock"));
    EXPECT_EQ(Entries(dir.Path()), std::set<std::string>{"setup.exe"});
}

// A name change takes the installer's own files along, under the locks of both names, and leaves
// the two a pair at the new name.
TEST(InstallerTest, MovedFilesGoAlongAsAPair)
{
    const std::string confirm = "{\"size\": \"5\"}";
    const struct {
        const char* name;
        bool installer;
        bool confirmed;
        const char* leftover; // a file already at the new name; null: none
    } cases[] = {
        {"verified", true, true, nullptr},
        {"partial over a stale verified pair", true, false, "old"},
        {"verified over a stale partial", true, true, "partial-only"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path file = dir.WriteFile("setup.exe", five);
        if (c.confirmed)
            dir.WriteFile("setup.exe.confirm", confirm);
        const fs::path target = dir.Path() / "soft-A-setup.exe";
        if (c.leftover != nullptr) {
            dir.WriteFile("soft-A-setup.exe", c.leftover);
            if (std::string(c.leftover) == "old")
                dir.WriteFile("soft-A-setup.exe.confirm", "{\"size\": \"3\"}");
        }
        Installer installer("u", file, ProductStatus::Unknown, "0.0", "1.0");
        const ProductStatus before = installer.GetStatus();
        std::string why;
        ClearFileSyncCalls();
        ASSERT_TRUE(installer.MoveFiles(target, why)) << why;
        // The new names are flushed with their folder, once they are all there.
        const std::vector<FileSyncCall> flushes = FileSyncCalls(dir.String());
        ASSERT_FALSE(flushes.empty());
        EXPECT_EQ(flushes.back().entries.count("setup.exe") + flushes.back().entries.count("setup.exe.confirm"), 0u);
        EXPECT_EQ(flushes.back().entries.count("soft-A-setup.exe"), 1u);
        EXPECT_EQ(flushes.back().entries.count("soft-A-setup.exe.confirm"), c.confirmed ? 1u : 0u);
        EXPECT_EQ(installer.GetInstallerFile(), target);
        EXPECT_EQ(installer.GetUrl(), "u");
        EXPECT_TRUE(installer.HoldsLock());
        EXPECT_EQ(ReadFile(target), five);
        EXPECT_EQ(fs::exists(target.string() + ".confirm"), c.confirmed);
        std::set<std::string> expected{"soft-A-setup.exe", "soft-A-setup.exe.lock"};
        if (c.confirmed)
            expected.insert("soft-A-setup.exe.confirm");
        EXPECT_EQ(Entries(dir.Path()), expected);
        installer.CheckState("0.0", "1.0");
        EXPECT_EQ(installer.GetStatus(), before);
    }
}

TEST(InstallerTest, FilesAreNotMovedToANameInUseElsewhere)
{
    TempDir dir;
    const fs::path file = dir.WriteFile("setup.exe", five);
    dir.WriteFile("setup.exe.confirm", "{\"size\": \"5\"}");
    Installer installer("u", file, ProductStatus::Unknown, "0.0", "1.0");
    ASSERT_EQ(installer.GetStatus(), ProductStatus::InstallerAvailable);
    Platform::FileLock elsewhere;
    ASSERT_EQ(elsewhere.TryLock((dir.Path() / "new.exe.lock").string()), Platform::FileLock::Result::Locked);
    std::string why;
    EXPECT_FALSE(installer.MoveFiles(dir.Path() / "new.exe", why));
    EXPECT_EQ(why, (dir.Path() / "new.exe").string() + " is in use by another process");
    EXPECT_EQ(installer.GetInstallerFile(), file);
    EXPECT_TRUE(installer.HoldsLock());
    EXPECT_EQ(Entries(dir.Path()), (std::set<std::string>{"new.exe.lock", "setup.exe", "setup.exe.confirm",
                                                           "setup.exe.lock"}));
    fs::create_directory(dir.Path() / "folder.exe.confirm");
    EXPECT_FALSE(installer.MoveFiles(dir.Path() / "folder.exe", why));
    EXPECT_EQ(installer.GetInstallerFile(), file);
    EXPECT_FALSE(fs::exists(dir.Path() / "folder.exe.lock"));
}

// A global locale that groups digits must not make "1,234,567" a number.
TEST(InstallerTest, TheConfirmSizeIsReadInTheClassicLocale)
{
    TempDir dir;
    const fs::path file = dir.WriteFile("setup.exe", "");
    fs::resize_file(file, 1234567);
    for (const char* size : {"\"1,234,567\"", "\"1234567\"", "1234567"}) {
        SCOPED_TRACE(size);
        dir.WriteFile("setup.exe.confirm", std::string("{\"size\": ") + size + "}");
        const GroupingLocale grouping;
        Installer installer("u", file, ProductStatus::Unknown, "0.0", "1.0");
        EXPECT_EQ(installer.GetStatus(), std::string(size).find(',') == std::string::npos
                                             ? ProductStatus::InstallerAvailable
                                             : ProductStatus::DownloadPaused);
    }
}

// Sparse, so cheap: sizes past 2^31 must survive as 64-bit values through the ".confirm" file.
TEST(InstallerTest, FilesOfTwoGibibytesAndMore)
{
    TempDir dir;
    const fs::path file = dir.Path() / "big.exe";
    const int64_t size = (int64_t(1) << 32) + 7;
    dir.WriteFile("big.exe", "");
    fs::resize_file(file, static_cast<uintmax_t>(size));
    EXPECT_EQ(um::FileSizeOrZero(file), size);

    Installer installer("u", file, ProductStatus::Unknown, "0.0", "1.0");
    EXPECT_EQ(installer.GetStatus(), ProductStatus::DownloadPaused);
    EXPECT_EQ(installer.GetDownloadedSize(), size);

    ASSERT_TRUE(installer.WriteConfirmFile("0123456789abcdef0123456789abcdef"));
    EXPECT_EQ(ReadFile(installer.GetConfirmFilePath()),
              "{\r\n    \"size\": \"4294967303\",\r\n    \"checksum\": \"0123456789abcdef0123456789abcdef\",\r\n"
              "    \"link\": \"u\"\r\n}\r\n");
    installer.CheckState("0.0", "1.0");
    EXPECT_EQ(installer.GetStatus(), ProductStatus::InstallerAvailable);
    EXPECT_EQ(installer.GetDownloadedSize(), 0);

    dir.WriteFile("big.exe.confirm", "{\"size\": 4294967303}");
    installer.CheckState("0.0", "1.0");
    EXPECT_EQ(installer.GetStatus(), ProductStatus::InstallerAvailable);
}

struct ConfirmCase
{
    // Prints as its name in test names and failure messages.
    friend void PrintTo(const ConfirmCase& c, std::ostream* out) { *out << c.name; }

    const char* name;
    std::optional<std::string> installer;
    std::string checksum;
    std::string url;
    std::string expected;
};

const ConfirmCase confirmCases[] = {
    {"EmptyChecksumWritesTheDigest", std::string("abc"), "", "u",
     "{\r\n    \"size\": \"3\",\r\n    \"checksum\": \"900150983cd24fb0d6963f7d28e17f72\",\r\n"
     "    \"link\": \"u\"\r\n}\r\n"},
    {"GivenChecksumIsWrittenUnchanged", std::string("abc"), "NOT-A-DIGEST", "http://h/files/setup.exe",
     "{\r\n    \"size\": \"3\",\r\n    \"checksum\": \"NOT-A-DIGEST\",\r\n"
     "    \"link\": \"http:\\/\\/h\\/files\\/setup.exe\"\r\n}\r\n"},
    {"ChecksumAndLinkAreJsonEscaped", std::string(""), "a\"b\\c", "h/\"q\".exe",
     "{\r\n    \"size\": \"0\",\r\n    \"checksum\": \"a\\\"b\\\\c\",\r\n    \"link\": \"h\\/\\\"q\\\".exe\"\r\n}\r\n"},
    {"MissingInstallerWritesZeroAndNoDigest", std::nullopt, "", "u",
     "{\r\n    \"size\": \"0\",\r\n    \"checksum\": \"\",\r\n    \"link\": \"u\"\r\n}\r\n"},
};

using WriteConfirmFileTest = ::testing::TestWithParam<ConfirmCase>;

TEST_P(WriteConfirmFileTest, WritesTheFiveLinesByteForByte)
{
    const ConfirmCase& c = GetParam();
    TempDir dir;
    if (c.installer)
        dir.WriteFile("setup.exe", *c.installer);
    dir.WriteFile("setup.exe.confirm", std::string(500, 'x')); // replaced, not appended to
    Installer installer(c.url, dir.Path() / "setup.exe", ProductStatus::InstallerAvailable);
    ASSERT_TRUE(installer.WriteConfirmFile(c.checksum));
    EXPECT_EQ(installer.GetConfirmFilePath(), dir.Path() / "setup.exe.confirm");
    EXPECT_EQ(ReadFile(installer.GetConfirmFilePath()), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, WriteConfirmFileTest, ::testing::ValuesIn(confirmCases),
                         [](const ::testing::TestParamInfo<ConfirmCase>& info) { return info.param.name; });

TEST(InstallerTest, WrittenConfirmFileVerifiesTheInstaller)
{
    TempDir dir;
    const fs::path file = dir.WriteFile("setup.exe", "installer bytes");
    Installer installer("u", file, ProductStatus::Unknown, "0.0", "1.0");
    ASSERT_EQ(installer.GetStatus(), ProductStatus::DownloadPaused);
    ASSERT_TRUE(installer.WriteConfirmFile(""));
    installer.CheckState("0.0", "1.0");
    EXPECT_EQ(installer.GetStatus(), ProductStatus::InstallerAvailable);
}

// The ".confirm" file's name is flushed with its folder, once it is there: the file's own flush
// leaves the name to a power cut. A folder that cannot be flushed (one that may be written but
// not read) leaves the record written, with one error line.
TEST(InstallerTest, TheConfirmFileIsFlushedWithItsFolder)
{
    for (const bool readable : {true, false}) {
        SCOPED_TRACE(readable ? "readable folder" : "folder that cannot be read");
        TempDir dir;
        const fs::path file = dir.WriteFile("setup.exe", "installer bytes");
        Installer installer("u", file, ProductStatus::Unknown, "0.0", "1.0");
        LogCapture log({"install"});
        ClearFileSyncCalls();
        if (!readable)
            fs::permissions(dir.Path(), fs::owner_write | fs::owner_exe);
        bool written = false;
        ASSERT_TRUE(RunBoundByFilePermissions([&] { written = installer.WriteConfirmFile(""); }));
        fs::permissions(dir.Path(), fs::owner_all);
        EXPECT_TRUE(written);
        EXPECT_TRUE(fs::exists(installer.GetConfirmFilePath()));
        const std::vector<FileSyncCall> flushes = FileSyncCalls(dir.String());
        if (readable) {
            ASSERT_EQ(flushes.size(), 1u);
            EXPECT_EQ(flushes[0].call, "fsync");
            EXPECT_EQ(flushes[0].entries.count("setup.exe.confirm"), 1u) << "flushed after the rename";
            EXPECT_TRUE(log.Messages("install", "error").empty());
        } else {
            EXPECT_TRUE(flushes.empty());
            EXPECT_EQ(log.Messages("install", "error"),
                      std::vector<std::string>{"Could not flush the folder of \"" + installer.GetConfirmFilePath().string()
                                               + "\": Permission denied"});
        }
    }
}

TEST(InstallerTest, ConfirmFileThatCannotBeWrittenIsReportedNotThrown)
{
    LogCapture log({"install"});
    TempDir dir;
    // The ".confirm" path is taken by a folder.
    fs::create_directories(dir.Path() / "setup.exe.confirm");
    const fs::path file = dir.WriteFile("setup.exe", "abc");
    Installer installer("u", file, ProductStatus::InstallerAvailable);
    EXPECT_FALSE(installer.WriteConfirmFile(""));
    ASSERT_EQ(log.Messages("install", "error").size(), 1u);
    EXPECT_EQ(log.Messages("install", "error")[0].rfind("Failed to write confirm file ", 0), 0u);
    EXPECT_EQ(Entries(dir.Path()), (std::set<std::string>{"setup.exe", "setup.exe.confirm"})) << "no file left over";
}

// The record is written beside its name and renamed over it: a FIFO or a link that took the name
// after the caller's checks is replaced, never opened (a FIFO would block for ever) or followed.
TEST(InstallerTest, TheConfirmFileReplacesWhateverTookItsName)
{
    const std::string expected
        = "{\r\n    \"size\": \"3\",\r\n    \"checksum\": \"c\",\r\n    \"link\": \"u\"\r\n}\r\n";
    for (const char* kind : {"FIFO", "link"}) {
        SCOPED_TRACE(kind);
        TempDir dir;
        const fs::path file = dir.WriteFile("setup.exe", "abc");
        const fs::path confirm = dir.Path() / "setup.exe.confirm";
        const fs::path target = dir.WriteFile("elsewhere", "mine");
        if (std::string(kind) == "FIFO")
            ASSERT_EQ(::mkfifo(confirm.c_str(), 0600), 0);
        else
            fs::create_symlink(target, confirm);
        Installer installer("u", file, ProductStatus::InstallerAvailable);

        std::promise<bool> written;
        std::future<bool> result = written.get_future();
        std::thread writer([&] { written.set_value(installer.WriteConfirmFile("c")); });
        const bool finished = result.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        if (!finished) {
            // A reader lets the blocked writer go, so that the test can end.
            const int reader = ::open(confirm.c_str(), O_RDONLY | O_NONBLOCK);
            writer.join();
            ::close(reader);
            FAIL() << "writing the confirm file blocked on the FIFO";
        }
        writer.join();
        EXPECT_TRUE(result.get());
        EXPECT_EQ(fs::symlink_status(confirm).type(), fs::regular_file);
        EXPECT_EQ(ReadFile(confirm), expected);
        EXPECT_EQ(ReadFile(target), "mine");
        EXPECT_EQ(Entries(dir.Path()), (std::set<std::string>{"elsewhere", "setup.exe", "setup.exe.confirm"}));
    }
}

struct InstallCase
{
    // Prints as its name in test names and failure messages.
    friend void PrintTo(const InstallCase& c, std::ostream* out) { *out << c.name; }

    const char* name;
    const char* program;  // test program copied in as the installer; null: a text file
    ProductStatus expected;
};

const InstallCase installCases[] = {
    {"ExitZeroCompletes", "exit_zero", ProductStatus::InstallComplete},
    {"ExitOneIsAnError", "exit_one", ProductStatus::Error},
    {"SignalDeathIsAnError", "kill_self", ProductStatus::Error},
    {"UnstartableFileIsAnError", nullptr, ProductStatus::Error},
};

using InstallTest = ::testing::TestWithParam<InstallCase>;

TEST_P(InstallTest, StoresTheOutcome)
{
    const InstallCase& c = GetParam();
    TempDir dir;
    const fs::path file = dir.Path() / "setup.exe";
    if (c.program != nullptr)
        fs::copy_file(TestProgramPath(c.program), file);
    else
        dir.WriteFile("setup.exe", "MZ not really a program");
    Installer installer("u", file, ProductStatus::InstallInProgress);
    ASSERT_TRUE(installer.WriteConfirmFile(""));
    installer.SetStatus(ProductStatus::InstallInProgress);
    installer.SetSilent(true);
    installer.Install();
    EXPECT_EQ(installer.GetStatus(), c.expected);
    EXPECT_EQ(installer.GetProgress(), -1.0);
}

// A script that finds itself, its folder or its log through its own name is given the
// installer's path as that name, as a program is, also after the check before the run.
TEST(InstallerTest, AScriptInstallerRunsUnderItsOwnPath)
{
    TempDir dir;
    const fs::path file = dir.WriteFile("setup run.sh", "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > \"$0.args\"\n");
    Installer installer("u", file, ProductStatus::InstallInProgress);
    ASSERT_TRUE(installer.WriteConfirmFile(""));
    installer.SetStatus(ProductStatus::InstallInProgress);
    installer.SetSilent(true);
    installer.Install();
    EXPECT_EQ(installer.GetStatus(), ProductStatus::InstallComplete);
    EXPECT_EQ(ReadFile(file.string() + ".args"), file.string() + "\n/SILENT\n");
}

INSTANTIATE_TEST_SUITE_P(Table, InstallTest, ::testing::ValuesIn(installCases),
                         [](const ::testing::TestParamInfo<InstallCase>& info) { return info.param.name; });

// What may happen to a verified installer between its verification and its run. Only the bytes
// that were verified may run; anything else is not run, and is removed so that the next launch
// downloads the release afresh.
struct ChangeCase
{
    // Prints as its name in test names and failure messages.
    friend void PrintTo(const ChangeCase& c, std::ostream* out) { *out << c.name; }

    const char* name;
    std::function<void(const fs::path& file)> change;
    const char* why; // the reason logged; null: it runs
};

// A program of the file's size that records its run as print_args does.
void RewriteInPlace(const fs::path& file)
{
    const uintmax_t size = fs::file_size(file);
    std::string script = "#!/bin/sh\necho rewritten > \"$0.args\"\n#";
    script.resize(static_cast<size_t>(size), '#');
    std::ofstream(file.string(), std::ios::binary | std::ios::in | std::ios::out) << script;
    ASSERT_EQ(fs::file_size(file), size);
}

const ChangeCase changeCases[] = {
    {"UnchangedRuns", [](const fs::path&) {}, nullptr},
    {"RewrittenWithTheSameSize", RewriteInPlace, "its MD5 digest is not the verified one"},
    {"Grown", [](const fs::path& file) { std::ofstream(file.string(), std::ios::app) << "x"; },
     "its size is not the verified one"},
    {"ConfirmGone", [](const fs::path& file) { fs::remove(file.string() + ".confirm"); },
     "its .confirm file is gone"},
    {"ConfirmOfAnotherLink",
     [](const fs::path& file) {
         const std::string confirm = ReadFile(file.string() + ".confirm");
         std::ofstream(file.string() + ".confirm") << confirm.substr(0, confirm.find("\"link\""))
                                                   << "\"link\": \"http://h/v1/setup.exe\"}";
     },
     "its .confirm file names another link"},
    {"ConfirmWithoutDigest",
     [](const fs::path& file) {
         std::ofstream(file.string() + ".confirm") << "{\"size\": \"" << fs::file_size(file) << "\"}";
     },
     "its .confirm file records no checksum"},
};

using ChangedInstallerTest = ::testing::TestWithParam<ChangeCase>;

TEST_P(ChangedInstallerTest, OnlyTheVerifiedBytesRun)
{
    const ChangeCase& c = GetParam();
    TempDir dir;
    const fs::path file = dir.Path() / "setup.exe";
    fs::copy_file(TestProgramPath("print_args"), file);
    Installer installer("http://h/setup.exe", file, ProductStatus::InstallInProgress);
    ASSERT_TRUE(installer.WriteConfirmFile(""));
    std::string why;
    ASSERT_TRUE(installer.IsVerifiedNow(why)) << why;
    c.change(file);

    LogCapture log({"install", "update_manager"});
    installer.SetStatus(ProductStatus::InstallInProgress);
    installer.Install();
    if (c.why == nullptr) {
        EXPECT_EQ(installer.GetStatus(), ProductStatus::InstallComplete);
        EXPECT_EQ(ReadFile(file.string() + ".args"), "[" + file.string() + "]\n");
        return;
    }
    EXPECT_EQ(installer.GetStatus(), ProductStatus::UpdateNeeded);
    EXPECT_FALSE(fs::exists(file.string() + ".args")) << ReadFile(file.string() + ".args");
    EXPECT_EQ(log.Messages("install", "error"),
              std::vector<std::string>{"\"" + file.string() + "\" is not run: " + c.why});
    EXPECT_TRUE(log.Messages("update_manager", "error").empty());
    EXPECT_FALSE(fs::exists(file)) << "downloaded afresh by the next launch";
    EXPECT_FALSE(fs::exists(installer.GetConfirmFilePath()));
}

INSTANTIATE_TEST_SUITE_P(Table, ChangedInstallerTest, ::testing::ValuesIn(changeCases),
                         [](const ::testing::TestParamInfo<ChangeCase>& info) { return info.param.name; });

// An installer made unreadable after its verification cannot be checked: it goes as a changed
// one does, so that the release is downloaded afresh rather than failing again at every launch.
TEST(InstallerTest, AnInstallerThatCannotBeReadIsNotRunAndGoes)
{
    TempDir dir;
    const fs::path file = dir.Path() / "setup.exe";
    fs::copy_file(TestProgramPath("print_args"), file);
    Installer installer("http://h/setup.exe", file, ProductStatus::InstallInProgress);
    ASSERT_TRUE(installer.WriteConfirmFile(""));
    fs::permissions(file, fs::no_perms);

    LogCapture log({"install"});
    installer.SetStatus(ProductStatus::InstallInProgress);
    ASSERT_TRUE(RunBoundByFilePermissions([&] { installer.Install(); }));
    EXPECT_EQ(installer.GetStatus(), ProductStatus::UpdateNeeded);
    EXPECT_EQ(log.Messages("install", "error"),
              std::vector<std::string>{"\"" + file.string() + "\" is not run: it cannot be read: Permission denied"});
    EXPECT_FALSE(fs::exists(file.string() + ".args"));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(fs::exists(installer.GetConfirmFilePath()));
}

// A way in which another file takes the installer's name.
struct NameTaking
{
    const char* name;
    std::function<void(const fs::path& file, const fs::path& impostor)> take;
};

const NameTaking renamedOver{"renamed over",
                             [](const fs::path& file, const fs::path& impostor) { fs::rename(impostor, file); }};
const NameTaking writtenAnew{"written anew", [](const fs::path& file, const fs::path& impostor) {
                                 fs::remove(file);
                                 fs::copy_file(impostor, file);
                             }};

// What the check read is what runs: a file put at the installer's name while the check reads
// it (renamed over it, or written anew after a removal) is never started, nor made executable.
TEST(InstallerTest, AFilePutAtTheNameDuringTheCheckIsNeverWhatRuns)
{
    for (const NameTaking& way : {renamedOver, writtenAnew}) {
        SCOPED_TRACE(way.name);
        TempDir dir;
        const fs::path file = dir.Path() / "setup.exe";
        // A program long enough to read that the impostor is in place well before the check ends.
        std::ofstream(file.string(), std::ios::binary)
            << ReadFile(TestProgramPath("print_args")) << std::string(32 << 20, '\0');
        Installer installer("u", file, ProductStatus::InstallInProgress);
        ASSERT_TRUE(installer.WriteConfirmFile(""));
        const fs::path marker = dir.Path() / "impostor-ran";
        const fs::path impostor = dir.WriteFile("impostor", "#!/bin/sh\necho ran > '" + marker.string() + "'\n");
        fs::permissions(impostor, fs::owner_read | fs::owner_write | fs::owner_exe);

        const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        ASSERT_GE(watch, 0);
        ASSERT_GE(::inotify_add_watch(watch, dir.Path().c_str(), IN_OPEN), 0);
        std::atomic<bool> put{false};
        std::thread swapper([&] {
            alignas(inotify_event) char events[4096];
            pollfd waiting{watch, POLLIN, 0};
            for (int round = 0; round < 100 && !put.load() && ::poll(&waiting, 1, 100) >= 0; ++round) {
                const ssize_t length = ::read(watch, events, sizeof events);
                for (ssize_t at = 0; at < length && !put.load();) {
                    const auto* event = reinterpret_cast<const inotify_event*>(events + at);
                    if (event->len > 0 && std::string(event->name) == "setup.exe") {
                        way.take(file, impostor);
                        put.store(true);
                    }
                    at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                }
            }
        });
        installer.SetStatus(ProductStatus::InstallInProgress);
        installer.Install();
        swapper.join();
        ::close(watch);

        ASSERT_TRUE(put.load()) << "the check never opened the file";
        EXPECT_FALSE(fs::exists(marker)) << "the impostor ran";
        // The name going is no write, and the checked file runs. But the file system lowers the
        // link count and moves the change time in two steps, and a check that began between
        // them sees the change time move under an unchanged count, as a write would show: it
        // then runs nothing and removes what the name holds. Either way the impostor never runs.
        if (installer.GetStatus() == ProductStatus::InstallComplete) {
            EXPECT_EQ(ReadFile(file.string() + ".args"), "[" + file.string() + "]\n") << "the checked file ran";
        } else {
            EXPECT_EQ(installer.GetStatus(), ProductStatus::UpdateNeeded);
            EXPECT_FALSE(fs::exists(file.string() + ".args"));
            EXPECT_FALSE(fs::exists(file));
            EXPECT_FALSE(fs::exists(file.string() + ".confirm"));
        }
    }
}

// Bytes that the check has read and that are then written again in place, through another
// descriptor, while it reads the rest: the digest matches, but the file is no longer what was
// checked, and it is not run.
TEST(InstallerTest, AFileRewrittenInPlaceWhileItIsCheckedIsNotRun)
{
    TempDir dir;
    const fs::path file = dir.Path() / "setup.exe";
    // A program long enough to read (256 MiB, sparse) that the head is written again well before
    // the check ends, however late the writer is woken.
    const std::string program = ReadFile(TestProgramPath("print_args"));
    std::ofstream(file.string(), std::ios::binary) << program;
    fs::resize_file(file, program.size() + (uintmax_t(256) << 20));
    Installer installer("u", file, ProductStatus::InstallInProgress);
    ASSERT_TRUE(installer.WriteConfirmFile(""));
    const fs::path marker = dir.Path() / "rewritten-ran";
    const std::string head = "#!/bin/sh\necho ran > '" + marker.string() + "'\nexit 0\n";

    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, file.c_str(), IN_ACCESS), 0);
    std::atomic<bool> written{false};
    std::thread writer([&] {
        alignas(inotify_event) char events[4096];
        pollfd waiting{watch, POLLIN, 0};
        // The first read of the check has taken the head: it is written again now.
        for (int round = 0; round < 100 && !written.load() && ::poll(&waiting, 1, 100) >= 0; ++round) {
            if (::read(watch, events, sizeof events) <= 0)
                continue;
            const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd >= 0) {
                written.store(::pwrite(fd, head.data(), head.size(), 0) == static_cast<ssize_t>(head.size()));
                ::close(fd);
            }
            break;
        }
    });
    installer.SetStatus(ProductStatus::InstallInProgress);
    installer.Install();
    writer.join();
    ::close(watch);

    ASSERT_TRUE(written.load()) << "the check never read the file";
    EXPECT_FALSE(fs::exists(marker)) << "the rewritten file ran";
    EXPECT_FALSE(fs::exists(file.string() + ".args"));
    EXPECT_EQ(installer.GetStatus(), ProductStatus::UpdateNeeded);
}

// The installer's own descriptor is close-on-exec in it: an installer, like any started
// program, holds the standard streams only, and none of the caller's files (a lock file here).
TEST(InstallerTest, TheInstallerHoldsTheStandardStreamsOnly)
{
    TempDir dir;
    const fs::path file = dir.Path() / "setup.exe";
    fs::copy_file(TestProgramPath("list_fds"), file);
    Installer installer("u", file, ProductStatus::Unknown, "0.0", "1.0");
    ASSERT_TRUE(installer.WriteConfirmFile(""));
    ASSERT_TRUE(installer.TakeLock());
    ASSERT_TRUE(installer.HoldsLock());
    installer.SetStatus(ProductStatus::InstallInProgress);
    installer.Install();
    EXPECT_EQ(installer.GetStatus(), ProductStatus::InstallComplete);
    EXPECT_EQ(ReadFile(file.string() + ".fds"), "0\n1\n2\n");
}

// The install thread's stop ends the check: a file of another size is told at once, without a
// read; a file of the verified size is not read to its end, not run, and left as it is.
TEST(InstallerTest, AStoppedCheckRunsNothingAndASizeIsComparedBeforeAnyRead)
{
    const struct
    {
        const char* name;
        bool grown;
        ProductStatus status;
        bool kept;
        const char* level;
        std::string line;
    } cases[] = {
        {"verified size", false, ProductStatus::InstallerAvailable, true, "info", "its check was stopped"},
        {"another size", true, ProductStatus::UpdateNeeded, false, "error", "its size is not the verified one"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path file = dir.Path() / "setup.exe";
        fs::copy_file(TestProgramPath("print_args"), file);
        Installer installer("u", file, ProductStatus::InstallInProgress);
        ASSERT_TRUE(installer.WriteConfirmFile(""));
        if (c.grown)
            std::ofstream(file.string(), std::ios::app) << "x";
        const std::atomic<bool> stopped{true};

        LogCapture log({"install"});
        installer.SetStatus(ProductStatus::InstallInProgress);
        installer.Install(&stopped);
        EXPECT_EQ(installer.GetStatus(), c.status);
        EXPECT_FALSE(fs::exists(file.string() + ".args")) << "it ran";
        EXPECT_EQ(fs::exists(file), c.kept);
        EXPECT_EQ(fs::exists(installer.GetConfirmFilePath()), c.kept);
        // After the "Run" line, which is at the info level too.
        std::vector<std::string> lines = log.Messages("install", c.level);
        if (std::string(c.level) == "info" && !lines.empty())
            lines.erase(lines.begin());
        EXPECT_EQ(lines, std::vector<std::string>{"\"" + file.string() + "\" is not run: " + c.line});
    }
}

TEST(InstallerTest, AnInstallerBehindALinkIsNeitherRunNorMadeExecutable)
{
    TempDir dir;
    const fs::path program = dir.Path() / "program";
    fs::copy_file(TestProgramPath("print_args"), program);
    fs::permissions(program, fs::owner_read | fs::owner_write);
    const fs::path file = dir.Path() / "setup.exe";
    fs::create_symlink(program, file);
    Installer installer("u", file, ProductStatus::InstallInProgress);
    installer.SetStatus(ProductStatus::InstallInProgress);
    installer.Install();
    EXPECT_EQ(installer.GetStatus(), ProductStatus::Error);
    EXPECT_FALSE(fs::exists(program.string() + ".args")) << "the link's target ran";
    EXPECT_FALSE(fs::exists(file.string() + ".args")) << "the link's target ran";
    EXPECT_EQ(fs::status(program).permissions() & fs::owner_exe, 0);
}

TEST(InstallerTest, InstallOfMissingFileStartsNothingAndNeedsAnUpdate)
{
    LogCapture log({"install"});
    TempDir dir;
    const fs::path file = dir.Path() / "a \"quoted\" & name.exe";
    Installer installer("u", file, ProductStatus::InstallInProgress);
    installer.SetStatus(ProductStatus::InstallInProgress);
    installer.Install();
    EXPECT_EQ(installer.GetStatus(), ProductStatus::UpdateNeeded);
    EXPECT_EQ(log.Messages("install", "info"), std::vector<std::string>{"Run " + file.string()});
    const std::string quoted = "\"" + dir.String() + "/a &\"quoted&\" && name.exe\"";
    EXPECT_EQ(log.Messages("install", "error"), std::vector<std::string>{quoted + " does not exist"});
}

struct ArgumentCase
{
    // Prints as its name in test names and failure messages.
    friend void PrintTo(const ArgumentCase& c, std::ostream* out) { *out << c.name; }

    const char* name;
    const char* fileName;
    bool silent;
};

const ArgumentCase argumentCases[] = {
    {"SilentAddsTheSwitch", "setup.exe", true},
    {"NotSilentPassesOnlyThePath", "setup.exe", false},
    {"PathWithBlanksIsOneArgument", "my setup v2.exe", true},
    {"PathWithShellCharactersIsOneArgument", "x;y & $(z) \"q\".exe", false},
    {"NameEndingInAQuoteIsKept", "setup\"", true},
    {"NameInQuotesIsKept", "\"setup\"", false},
};

using RunInstallerTest = ::testing::TestWithParam<ArgumentCase>;

// What print_args does, as a script: each argument, its own name ($0) first, into "$0.args".
const std::string printArgsScript = "#!/bin/sh\nfor a in \"$0\" \"$@\"; do printf '[%s]\\n' \"$a\"; done > \"$0.args\"\n";

// The installer sees what a Windows program parses from the quoted command line: its own
// path without the quotes, then "/SILENT" when silent; a script too, as its own name.
TEST_P(RunInstallerTest, InstallerReceivesItsPathAndTheSwitch)
{
    const ArgumentCase& c = GetParam();
    for (const bool script : {false, true}) {
        SCOPED_TRACE(script ? "script" : "program");
        TempDir dir;
        const fs::path file = dir.Path() / c.fileName;
        if (script)
            std::ofstream(file.string(), std::ios::binary) << printArgsScript;
        else
            fs::copy_file(TestProgramPath("print_args"), file);
        LogCapture log({"install"});

        EXPECT_TRUE(Installer::RunInstaller(file.string(), c.silent));
        EXPECT_EQ(ReadFile(file.string() + ".args"), "[" + file.string() + "]\n" + (c.silent ? "[/SILENT]\n" : ""));
        EXPECT_EQ(log.Messages("install", "info"),
                  std::vector<std::string>{std::string("Open") + (c.silent ? " silent" : "") + " installer " +
                                           file.string()});
    }
}

// A script given by a relative name that begins with '-' is started as "./name", which its
// interpreter cannot take for an option.
TEST(InstallerTest, ARelativeScriptNameThatLooksLikeAnOptionIsStillItsName)
{
    TempDir dir;
    fs::create_directory(dir.Path() / "-h");
    dir.WriteFile("-h/setup", printArgsScript);
    const int previous = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(previous, 0);
    ASSERT_EQ(::chdir(dir.String().c_str()), 0);
    const bool succeeded = Installer::RunInstaller("-h/setup", true);
    ASSERT_EQ(::fchdir(previous), 0);
    ::close(previous);
    EXPECT_TRUE(succeeded);
    EXPECT_EQ(ReadFile(dir.Path() / "-h" / "setup.args"), "[./-h/setup]\n[/SILENT]\n");
}

// A script is started by its name, which must still be the checked file's when it starts: one
// that another file took (renamed over it, written anew, a link, or nothing) starts nothing.
TEST(InstallerTest, AScriptWhoseNameAnotherFileTookIsNotStarted)
{
    const NameTaking ways[] = {
        renamedOver,
        writtenAnew,
        {"a link to it", [](const fs::path& file, const fs::path&) {
             fs::rename(file, file.string() + ".moved");
             fs::create_symlink(file.string() + ".moved", file);
         }},
        {"nothing", [](const fs::path& file, const fs::path&) { fs::remove(file); }},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        TempDir dir;
        const fs::path file = dir.WriteFile("setup.sh", printArgsScript);
        const fs::path marker = dir.Path() / "impostor-ran";
        const fs::path impostor = dir.WriteFile("impostor", "#!/bin/sh\necho ran > '" + marker.string() + "'\n");
        fs::permissions(impostor, fs::owner_all);
        const Platform::FileDescriptor opened = Platform::OpenProgramFile(file.string());
        ASSERT_TRUE(opened.IsOpen());
        way.take(file, impostor);

        EXPECT_EQ(Installer::RunInstaller(opened, file.string(), true), Installer::RunOutcome::NameTaken);
        EXPECT_FALSE(fs::exists(marker)) << "the impostor ran";
        EXPECT_FALSE(fs::exists(file.string() + ".args")) << "the script ran";
        EXPECT_FALSE(fs::exists(file.string() + ".moved.args")) << "the script ran";
    }
}

TEST(InstallerTest, RunInstallerMakesTheDownloadedFileExecutableForItsOwner)
{
    TempDir dir;
    const fs::path file = dir.Path() / "setup.exe";
    fs::copy_file(TestProgramPath("exit_zero"), file);
    fs::permissions(file, fs::owner_read | fs::owner_write | fs::group_read);

    EXPECT_TRUE(Installer::RunInstaller(file.string(), true));
    struct stat info;
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    EXPECT_NE(info.st_mode & S_IXUSR, 0u);
    EXPECT_EQ(info.st_mode & (S_IXGRP | S_IXOTH), 0u) << "only the owner gains the execute bit";
}

INSTANTIATE_TEST_SUITE_P(Table, RunInstallerTest, ::testing::ValuesIn(argumentCases),
                         [](const ::testing::TestParamInfo<ArgumentCase>& info) { return info.param.name; });

TEST(HasExtensionTest, ComparesTheTextAfterTheLastDotOfRegularFiles)
{
    TempDir dir;
    const fs::path msi = dir.WriteFile("setup.msi", "");
    EXPECT_TRUE(um::HasExtension("msi", msi));
    EXPECT_FALSE(um::HasExtension("MSI", msi));
    EXPECT_FALSE(um::HasExtension("", dir.WriteFile("noext", "")));
    EXPECT_TRUE(um::HasExtension("gz", dir.WriteFile("a.tar.gz", "")));
    fs::create_directories(dir.Path() / "folder.msi");
    EXPECT_FALSE(um::HasExtension("msi", dir.Path() / "folder.msi"));
    EXPECT_FALSE(um::HasExtension("msi", dir.Path() / "missing.msi"));
}

TEST(HasExtensionTest, LogsBothPartsWithTheirBlanks)
{
    LogCapture log({"install"});
    TempDir dir;
    const fs::path file = dir.WriteFile("setup.msi", "");
    um::HasExtension("msi", file);
    um::HasExtension("dmg", file);
    EXPECT_EQ(log.Messages("install", "debug"),
              (std::vector<std::string>{file.string() + " has  the extension msi",
                                        file.string() + " does not have  the extension dmg"}));
}

TEST(FindFileWithExtensionTest, FindsARegularFileOrNothing)
{
    TempDir dir;
    fs::create_directories(dir.Path() / "folder.dmg");
    dir.WriteFile("readme.txt", "");
    EXPECT_EQ(um::FindFileWithExtension(dir.Path(), "dmg"), fs::path());
    const fs::path image = dir.WriteFile("image.dmg", "");
    EXPECT_EQ(um::FindFileWithExtension(dir.Path(), "dmg"), image);
    EXPECT_EQ(um::FindFileWithExtension(dir.Path() / "missing", "dmg"), fs::path());
}

TEST(FindFileWithExtensionTest, ErrorIsLoggedAndGivesNothing)
{
    LogCapture log({"update_manager"});
    TempDir dir;
    const fs::path file = dir.WriteFile("plain", "");
    EXPECT_EQ(um::FindFileWithExtension(file, "dmg"), fs::path());
    const auto errors = log.Messages("update_manager", "error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("Error when trying to find file with extension dmg in directory \"" + file.string() +
                                  "\" : ",
                              0),
              0u)
        << errors[0];
}

TEST(MakeUniquePathTest, AppendsTheFirstFreeNumber)
{
    TempDir dir;
    const fs::path path = dir.Path() / "setup.exe";
    EXPECT_EQ(um::MakeUniquePath(path), path);
    dir.WriteFile("setup.exe", "");
    dir.WriteFile("setup.exe-1", "");
    EXPECT_EQ(um::MakeUniquePath(path), dir.Path() / "setup.exe-2");
}

// The tools are started with an argument vector: text in a path never reaches a command
// interpreter. If it did, the "touch" here would create the marker file.
TEST(DiskImageTest, PathsNeverRunAsCommands)
{
    LogCapture log({"install"});
    TempDir dir;
    const fs::path marker = dir.Path() / "ran";
    const std::string injected = "; touch '" + marker.string() + "'; echo ";
    const fs::path image = dir.WriteFile("image" + injected + ".dmg", "");
    const fs::path mountPoint = dir.Path() / ("mnt" + injected);

    EXPECT_FALSE(um::MountDiskImage(image, mountPoint)); // no hdiutil here
    EXPECT_TRUE(log.HasMessage("/usr/bin/hdiutil attach " + image.string() + " -mountpoint " + mountPoint.string()));
    fs::create_directories(mountPoint);
    EXPECT_FALSE(um::UnmountDiskImage(mountPoint)); // not mounted
    EXPECT_FALSE(fs::exists(marker));
}

TEST(DiskImageTest, RefusesBadImageOrTakenMountPointWithTheirMessages)
{
    LogCapture log({"install"});
    TempDir dir;
    const fs::path image = dir.WriteFile("image.dmg", "");
    EXPECT_FALSE(um::MountDiskImage(dir.Path() / "missing.dmg", dir.Path() / "mnt"));
    EXPECT_FALSE(um::MountDiskImage(image, dir.Path()));
    EXPECT_FALSE(um::UnmountDiskImage(dir.Path() / "mnt"));
    EXPECT_EQ(log.Messages("install", "error"),
              (std::vector<std::string>{
                  "\"" + dir.String() + "/missing.dmg\" is not a valid file and cannot be mounted",
                  "The target directory \"" + dir.String() + "\" already exists ",
                  "Cannot unmount \"" + dir.String() + "/mnt\" because the directory does not exist"}));
}

} // namespace
