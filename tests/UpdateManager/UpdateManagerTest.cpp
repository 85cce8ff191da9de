/*
 * Exercises the update manager through its public calls against a local HTTP test server that
 * answers resources queries and serves installer bytes, with a temporary download folder and a
 * captured log. The fixture builds one manager and an event recorder attached to it; each test
 * publishes release answers, registers products, then drives downloads, installs and polls and
 * checks the resulting status strings, log lines, recorded requests and the files left in the
 * download folder. Many tests rest on the naming rules of that folder: an installer file, its
 * ".confirm" record of a verified download and its ".lock" file, and the "type-SKU-name" names
 * records get when their links clash. Some tests start helper programs or child processes that
 * signal through marker files beside them. Only one manager may exist at a time, so tests that
 * need a fresh one reset the recorder and the old manager first.
 */
#include "UpdateManager/UpdateManager.h"

#include "UpdateManager/download/DownloadFolder.h"
#include "UpdateManager/download/FileDigest.h"
#include "UpdateManager/http/HttpClient.h"
#include "UpdateManager/install/InstallThread.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/ClosedPort.h"
#include "tests/support/HostTable.h"
#include "tests/support/HttpTestServer.h"
#include "tests/support/LogTestSeam.h"
#include "tests/support/Md5Hex.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempDir.h"
#include "tests/support/UpdateManagerProbe.h"
#include "tests/support/WaitUntil.h"

#include <boost/filesystem.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <set>

namespace fs = boost::filesystem;
using namespace Kelvora::UpdateManager;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// Builds the text of a ".confirm" file: a small JSON object whose size and checksum are both
// strings. Tests write it beside an installer to stand for a verified download; for example
// ConfirmJson("5", Md5Hex(installerBytes)) with a 5-byte installer "12345" is the "verified file"
// case, which registers as "installer available".
std::string ConfirmJson(const std::string& size, const std::string& checksum)
{
    return "{\n    \"size\": \"" + size + "\",\n    \"checksum\": \"" + checksum + "\"\n}\n";
}

// Gives each test a manager bound to the test server, a recorder of its events, and
// "/files/setup.exe" served with installerBytes, so most tests only need to publish a release
// answer before registering a product.
class UpdateManagerTest : public ::testing::Test
{
protected:
    // The manager is made before the recorder because the recorder is built from a reference to
    // it; the default installer is served last, once the server exists.
    void SetUp() override
    {
        manager = MakeManager(server.Url());
        recorder = std::make_unique<UpdateEventRecorder>(*manager);
        server.ServeFile("/files/setup.exe", installerBytes);
    }

    // The recorder goes first so it never outlives the manager it was attached to; tests that swap
    // managers keep the same order for the same reason.
    void TearDown() override
    {
        recorder.reset();
        manager.reset();
    }

    // Only one manager may be alive in the process (see OneManagerAtATime), so callers must have
    // destroyed the previous one before calling this. The download folder is set with EXPECT
    // rather than ASSERT, so a refusal is reported but the manager is still returned.
    std::unique_ptr<UpdateManager> MakeManager(const std::string& serverUrl) const
    {
        auto made = std::make_unique<UpdateManager>("", serverUrl, platformWindows);
        EXPECT_TRUE(made->SetDownloadDir(downloads.String()));
        return made;
    }

    // The release every test starts from: link under "/files/", and the size and MD5 of
    // installerBytes. Fields not set here keep the defaults of ReleaseAnswer; the tests rely on
    // its latest version being 2.0 (a local "2.0" is "up-to-date", and the dump shows "Latest
    // Version: 2.0").
    ReleaseAnswer Release(const std::string& sku = "ABC", const std::string& file = "setup.exe") const
    {
        ReleaseAnswer release;
        release.sku = sku;
        release.permalink = server.Url("/files/" + file);
        release.size = std::to_string(installerBytes.size());
        release.checksum = Md5Hex(installerBytes);
        return release;
    }

    // Replaces whatever answer the server held for this product's resources path, so the next
    // query for that SKU and type gets this release's JSON.
    void Publish(const ReleaseAnswer& release, const std::string& type = "soft")
    {
        server.SetAnswer(ResourcesPath(release.sku, type), HttpTestAnswer::Json(release.Json()));
    }

    // Serves `content` at `path` and publishes it as the release of `product` (with its MD5
    // digest unless told otherwise).
    ReleaseAnswer PublishFile(const ProductKey& product, const std::string& path, const std::string& content,
                              bool withChecksum = true)
    {
        // The content is served before the release names it, so any download launched after the
        // call finds the bytes.
        server.ServeFile(path, content);
        ReleaseAnswer release = Release(product.first);
        release.permalink = server.Url(path);
        release.size = std::to_string(content.size());
        // An empty checksum gives a release that only its size and link can tell apart, which the
        // tests use to check that a verified file of another link is never reused.
        release.checksum = withChecksum ? Md5Hex(content) : "";
        Publish(release, product.second);
        return release;
    }

    // Registers `key` against a published release and polls its forced download to its end.
    std::string DownloadToTheEnd(const ProductKey& productKey)
    {
        // A forced launch, with EXPECT rather than ASSERT: on failure the helper still polls and
        // returns whatever status the record then has, so the caller's own check reports it.
        EXPECT_TRUE(manager->LaunchDownload(productKey, true));
        // Stops as soon as the record leaves DownloadInProgress, whether it ended verified,
        // paused, in error or withdrawn; the caller decides which outcome was expected.
        EXPECT_TRUE(PollUntil(*manager, [&] {
            return manager->GetProduct(productKey).installer.GetStatus() != ProductStatus::DownloadInProgress;
        }));
        return StatusOf(*manager, productKey);
    }

    // The manager's own error lines; the scanner's complaint about the empty definition path
    // (the update window passes none) is not one of them.
    std::vector<std::string> ManagerErrors() const
    {
        // Only the "update_manager" category at error level counts; errors of the "web" or
        // "download" categories are checked separately by the tests that need them.
        std::vector<std::string> errors = log.Messages("update_manager", "error");
        errors.erase(std::remove_if(errors.begin(), errors.end(),
                                    [](const std::string& message) {
                                        // rfind with position 0 only matches at the start, so this
                                        // is a prefix test: a line beginning with that text is
                                        // dropped, any other line is kept.
                                        return message.rfind(" Caught exception while parsing json file ", 0) == 0;
                                    }),
                     errors.end());
        return errors;
    }

    bool HasMessage(const std::string& level, const std::string& message) const
    {
        // Matches whole messages, not substrings, which is why expected texts carry the leading
        // space some of the manager's lines begin with.
        const std::vector<std::string> messages = log.Messages("update_manager", level);
        return std::find(messages.begin(), messages.end(), message) != messages.end();
    }

    // First: no other thread logs while the categories are set and cleared.
    LogCapture log{{"update_manager", "web", "download"}};
    TempDir downloads;
    // Members are destroyed in reverse order, so the recorder and manager go before the server and
    // the temporary folder, the same order TearDown keeps.
    HttpTestServer server;
    // 20003 bytes ending in "end", so a copy that is truncated or shifted differs from the
    // original at its tail.
    const std::string installerBytes = std::string(20000, 'i') + "end";
    // The product most tests use; its release is published with Release() defaults.
    const ProductKey key{"ABC", "soft"};
    std::unique_ptr<UpdateManager> manager;
    std::unique_ptr<UpdateEventRecorder> recorder;
};

TEST_F(UpdateManagerTest, TheInstallerFileIsAPlainFileOfTheDownloadFolder)
{
    // The installer path is the download folder plus the link's last segment; a link ending in "/"
    // has no file name and gives an empty path instead of the folder itself.
    EXPECT_EQ(manager->GetInstallerFilePath("http://h/files/setup.exe"), downloads.Path() / "setup.exe");
    EXPECT_EQ(manager->GetInstallerFilePath("http://h/files/"), fs::path());
    // With an empty folder the path is the bare file name, and a link without a file name still
    // yields an empty path.
    ASSERT_TRUE(manager->SetDownloadDir(""));
    EXPECT_EQ(manager->GetInstallerFilePath("http://h/setup.exe"), fs::path("setup.exe"));
    EXPECT_EQ(manager->GetInstallerFilePath("http://h/"), fs::path());
}

// A link whose last segment names the folder, its parent or a path of its own must never lead
// to the download folder (or anything beside it) being written or removed.
TEST_F(UpdateManagerTest, ALinkWithoutAnInstallerFileGivesNoDownloadAndTouchesNothing)
{
    const fs::path folder = downloads.Path() / "Downloads";
    fs::create_directory(folder);
    const fs::path keep = folder / "keep.txt";
    std::ofstream(keep.string()) << "mine";
    // The folder is a subfolder holding a file of its own, so the test can see whether anything in
    // it or beside it was written or removed.
    ASSERT_TRUE(manager->SetDownloadDir(folder.string()));

    // Four last segments that name no installer file. The keys are "L" plus the segment's length:
    // "" gives L0, "." L1, ".." L2 and the backslash name L12, so each case has a record of its
    // own.
    for (const std::string last : {"", ".", "..", "..\\setup.exe"}) {
        SCOPED_TRACE("last segment '" + last + "'");
        const ProductKey product{"L" + std::to_string(last.size()), "soft"};
        ReleaseAnswer release = Release(product.first);
        release.permalink = server.Url("/files/") + last;
        Publish(release);
        // Cleared so the count below sees only requests made by this case's registration and
        // launches.
        server.ClearRequests();

        manager->RegisterProduct(product, "0.0");
        // Registration leaves the record at "unknown" with an empty installer path, instead of
        // pointing it at the folder, its parent or a path outside it.
        EXPECT_EQ(StatusOf(*manager, product), "unknown");
        EXPECT_EQ(manager->GetProduct(product).installer.GetInstallerFile(), fs::path());
        EXPECT_FALSE(manager->LaunchDownload(product, true));
        EXPECT_FALSE(manager->LaunchDownload(product, false));
        // A clean of a record without an installer file succeeds and touches nothing.
        EXPECT_TRUE(manager->CleanDownload(product));
        manager->UpdateStates();
        EXPECT_EQ(StatusOf(*manager, product), "unknown");
        EXPECT_TRUE(HasMessage("error", " Could not launch download for Kelvora Studio (soft/" + product.first
                                            + "): its download link names no installer file"));

        // The registration's resources query is the only request: neither launch reached the
        // server.
        EXPECT_EQ(server.Requests().size(), 1u) << "only the resources request";
        EXPECT_TRUE(fs::is_directory(folder));
        EXPECT_EQ(Entries(folder), std::set<std::string>{"keep.txt"});
        EXPECT_EQ(Entries(downloads.Path()), std::set<std::string>{"Downloads"});
        EXPECT_EQ(ReadFile(keep), "mine");
        // An empty installer path with ".confirm" appended would be a file named ".confirm" in the
        // working directory; none must appear there.
        EXPECT_FALSE(fs::exists(".confirm"));
    }
}

TEST_F(UpdateManagerTest, AnEncodedSeparatorInTheFileNameStaysInsideTheDownloadFolder)
{
    const fs::path folder = downloads.Path() / "Downloads";
    fs::create_directory(folder);
    // The installer lands in a subfolder, so a name that escaped it would show up beside it in the
    // temporary folder.
    ASSERT_TRUE(manager->SetDownloadDir(folder.string()));
    // The request and the file name both take the link's text as it stands.
    server.ServeFile("/files/..%2f..%2fsetup.exe", installerBytes);
    ReleaseAnswer release = Release();
    release.permalink = server.Url("/files/..%2f..%2fsetup.exe");
    Publish(release);

    manager->RegisterProduct(key, "0.0");
    EXPECT_EQ(StatusOf(*manager, key), "update needed");
    EXPECT_EQ(DownloadToTheEnd(key), "installer available");
    // The encoded name is used literally in the folder, together with its ".confirm" record and
    // its ".lock" file.
    EXPECT_EQ(Entries(folder), (std::set<std::string>{"..%2f..%2fsetup.exe", "..%2f..%2fsetup.exe.confirm",
                                                      "..%2f..%2fsetup.exe.lock"}));
    EXPECT_EQ(Entries(downloads.Path()), std::set<std::string>{"Downloads"});
    EXPECT_EQ(ReadFile(folder / "..%2f..%2fsetup.exe"), installerBytes);
    // The lock file exists while the manager lives; destroying the manager must remove it while
    // keeping the verified installer and its record.
    recorder.reset();
    manager.reset();
    EXPECT_EQ(Entries(folder), (std::set<std::string>{"..%2f..%2fsetup.exe", "..%2f..%2fsetup.exe.confirm"}))
        << "no lock file is left";
}

// One rule for both names of a record, whatever the operation: anything but nothing or a regular
// file there gives "error" with one error line, and nothing is downloaded, run, made executable
// or removed through it.
TEST_F(UpdateManagerTest, PathsThatCannotBeUsedGiveAnErrorAndAreLeftAlone)
{
    TempDir elsewhere;
    const fs::path program = elsewhere.Path() / "program";
    // The program lives outside the download folder; the "link" cases point a symbolic link at it
    // to see whether the manager reads, runs or changes a file through a link.
    fs::copy_file(TestProgramPath("print_args"), program);
    // Owner read and write only, without the execute bit, so the last check of the test can tell
    // whether the manager made the link's target executable.
    fs::permissions(program, fs::owner_read | fs::owner_write);
    const std::string programBytes = ReadFile(program);
    const std::string longName(250, 'n'); // fits; its ".confirm" name does not

    const struct {
        const char* name;
        std::string file; // the release's file name; every case has a name of its own
        std::function<void(const fs::path& installer)> make;
        fs::path unusable; // relative to the download folder
    } cases[] = {
        {"folder with files at the installer's name", "folder.exe",
         [](const fs::path& at) {
             fs::create_directory(at);
             std::ofstream((at / "inside").string()) << "x";
         },
         "folder.exe"},
        {"folder with files at the confirm name", "confirm.exe",
         [&](const fs::path& at) {
             std::ofstream(at.string()) << installerBytes.substr(0, 100);
             fs::create_directory(at.string() + ".confirm");
             std::ofstream(at.string() + ".confirm/inside") << "x";
         },
         "confirm.exe.confirm"},
        {"FIFO at the installer's name", "fifo.exe", [](const fs::path& at) { ::mkfifo(at.c_str(), 0600); },
         "fifo.exe"},
        {"link to a program with a matching confirm file", "link.exe",
         [&](const fs::path& at) {
             fs::create_symlink(program, at);
             std::ofstream(at.string() + ".confirm")
                 << ConfirmJson(std::to_string(programBytes.size()), Md5Hex(installerBytes));
         },
         "link.exe"},
        {"link without a confirm file", "bare-link.exe", [&](const fs::path& at) { fs::create_symlink(program, at); },
         "bare-link.exe"},
        {"confirm name too long", longName, [&](const fs::path& at) { std::ofstream(at.string()) << "partial"; },
         longName + ".confirm"},
    };
    // Gives keys U0 to U5, one per case, so no case sees another's record.
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ProductKey product{"U" + std::to_string(index++), "soft"};
        const fs::path folder = downloads.Path();
        server.ServeFile("/files/" + c.file, installerBytes);
        Publish(Release(product.first, c.file));
        c.make(folder / c.file);
        // With an error code, symlink_status reports a type instead of throwing, including for a
        // name that is too long.
        boost::system::error_code ignored;
        // symlink_status, not status, so a link is recorded as a link and not as the program it
        // points to.
        const fs::file_type made = fs::symlink_status(folder / c.unusable, ignored).type();
        // Only the "confirm.exe" and "confirm name too long" cases leave a regular file at the
        // installer's own name; the others leave a folder, a FIFO or a link there.
        const bool regularInstaller = fs::symlink_status(folder / c.file, ignored).type() == fs::regular_file;
        const std::string installerBefore = regularInstaller ? ReadFile(folder / c.file) : "";
        // The manager's messages quote the full path of the name it cannot use.
        const std::string quoted = "\"" + (folder / c.unusable).string() + "\"";
        // Taken before the registration so the check below demands exactly one new error line for
        // this case.
        const size_t errorsBefore = ManagerErrors().size();

        manager->RegisterProduct(product, "0.0");
        EXPECT_EQ(StatusOf(*manager, product), "error");
        EXPECT_EQ(ManagerErrors().size(), errorsBefore + 1);
        // The too-long case fails when its state is read, so its message carries the system's text
        // for that error instead of "not a regular file".
        EXPECT_TRUE(HasMessage("error", quoted + " cannot be used: not a regular file")
                    || HasMessage("error", quoted + " cannot be used: File name too long"));

        server.ClearRequests();
        EXPECT_FALSE(manager->LaunchInstaller(product, true));
        EXPECT_FALSE(manager->LaunchDownload(product, false));
        EXPECT_FALSE(manager->LaunchDownload(product, true));
        EXPECT_FALSE(manager->CleanDownload(product));
        // Repeated polls and install checks must neither move the record out of "error" nor reach
        // the server or the path.
        for (int poll = 0; poll < 3; ++poll) {
            manager->UpdateStates();
            manager->CheckInstallFinished();
        }
        EXPECT_EQ(StatusOf(*manager, product), "error");
        EXPECT_TRUE(server.Requests().empty());
        EXPECT_EQ(fs::symlink_status(folder / c.unusable, ignored).type(), made) << "left as it was";
        if (regularInstaller) {
            EXPECT_EQ(ReadFile(folder / c.file), installerBefore) << "never removed or written";
        }
    }
    // After every case: the program behind the links was not rewritten, not run (no ".args" file
    // beside it) and did not gain the owner's execute bit.
    EXPECT_EQ(ReadFile(program), programBytes);
    EXPECT_FALSE(fs::exists(program.string() + ".args")) << "the link's target ran";
    EXPECT_EQ(fs::status(program).permissions() & fs::owner_exe, 0) << "made executable through the link";
}

TEST_F(UpdateManagerTest, RegistrationTakesItsStatusFromVersionsFilesAndPlatform)
{
    // Two markers for the table below: "-" means no file or no answer, "release" the standard
    // answer built from Release().
    const std::string none = "-";
    const std::string release = "release";
    // Every confirm built with this digest matches the published release, so only the size in it
    // or the installer's size decides those cases.
    const std::string checksum = Md5Hex(installerBytes); // the digest every release here gives
    const struct {
        const char* name;
        std::string answer; // "release": the standard one; "-": none (404); "HTTP n": status n; else the answer's text
        std::function<void(ReleaseAnswer&)> adjust;
        std::string local;
        std::string installer; // content of the installer file; "-": none
        std::string confirm;   // content of its ".confirm" file; "-": none
        std::string status;
        int64_t resumeOffset;
        bool confirmKept;
        std::string level; // a line that must be logged: level and message ("%" stands for the SKU)
        std::string message;
    } cases[] = {
        {"newer release", release, nullptr, "0.0", none, none, "update needed", 0, false, "", ""},
        {"same version", release, nullptr, "2.0", none, none, "up-to-date", 0, false, "", ""},
        {"newer local version", release, nullptr, "2.1", "12345", none, "up-to-date", 0, false, "", ""},
        {"partial file", release, nullptr, "0.0", "12345", none, "download paused", 5, false, "", ""},
        {"verified file", release, nullptr, "0.0", "12345", ConfirmJson("5", checksum), "installer available", 0, true,
         "", ""},
        {"verified file of another release", release, nullptr, "0.0", "12345", ConfirmJson("5", "0123"),
         "update needed", 0, true, "", ""},
        {"confirm of another size", release, nullptr, "0.0", "12345", ConfirmJson("9", checksum), "download paused", 5,
         false, "", ""},
        {"confirm without installer", release, nullptr, "0.0", none, ConfirmJson("5", checksum), "update needed", 0,
         true, "", ""},
        {"unsupported platform", release, [](ReleaseAnswer& r) { r.platformMin = "99.0"; }, "0.0", none, none,
         "latest update doesn't support this OS", 0, false, "", ""},
        {"unsupported platform, verified file", release, [](ReleaseAnswer& r) { r.platformMin = "99.0"; }, "0.0",
         "12345", ConfirmJson("5", checksum), "installer available", 0, true, "", ""},
        {"no release (404)", none, nullptr, "0.0", none, none, "unknown", 0, false, "warning",
         " The resources server names no release of %"},
        {"release gone (410)", "HTTP 410", nullptr, "0.0", none, none, "unknown", 0, false, "warning",
         " The resources server names no release of %"},
        {"failing server (500)", "HTTP 500", nullptr, "0.0", none, none, "unknown", 0, false, "error",
         " Could not get product information for %: invalid response (no response or invalid json format"},
        {"answer not JSON", "<html>", nullptr, "0.0", none, none, "unknown", 0, false, "error",
         " Could not get product information for %: invalid response (no response or invalid json format"},
        {"empty resources", R"({"total": 0, "resources": []})", nullptr, "0.0", none, none, "unknown", 0, false,
         "warning", " The resources server names no release of %"},
        {"resources empty but counted", R"({"total": 2, "resources": []})", nullptr, "0.0", none, none, "unknown", 0,
         false, "warning", " Could not get product information for %: invalid resource data"},
        {"description of another product", release, [](ReleaseAnswer& r) { r.sku = "OTHER"; }, "0.0", none, none,
         "unknown", 0, false, "warning", " Could not get product information for %: invalid description data"},
    };
    // Keys R0 to R16. The worked number of "partial file": an installer of "12345" without a
    // confirm is a download paused at a resume offset of 5 bytes.
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ProductKey product{"R" + std::to_string(index++), "soft"};
        const std::string file = product.first + ".exe";
        ReleaseAnswer answer = Release(product.first, file);
        if (c.adjust)
            c.adjust(answer);
        // "HTTP 410" becomes a bare status: substr(5) drops "HTTP " and leaves "410". Any other
        // text than the two markers is served as the answer's body as it stands.
        if (c.answer == release)
            server.SetAnswer(ResourcesPath(product.first), HttpTestAnswer::Json(answer.Json()));
        else if (c.answer.rfind("HTTP ", 0) == 0)
            server.SetAnswer(ResourcesPath(product.first), HttpTestAnswer::Status(std::stoi(c.answer.substr(5))));
        else if (c.answer != none)
            server.SetAnswer(ResourcesPath(product.first), HttpTestAnswer::Json(c.answer));
        // The files are written before the registration, so its state check finds them.
        if (c.installer != none)
            downloads.WriteFile(file, c.installer);
        if (c.confirm != none)
            downloads.WriteFile(file + ".confirm", c.confirm);

        manager->RegisterProduct(product, c.local);
        const ProductData& record = manager->GetProduct(product);
        EXPECT_EQ(StatusOf(*manager, product), c.status);
        EXPECT_EQ(record.installer.GetDownloadedSize(), c.resumeOffset);
        EXPECT_EQ(record.description.sku, product.first);
        EXPECT_EQ(record.description.type, "soft");
        EXPECT_EQ(record.description.localVersion, c.local);
        // A confirm whose size disagrees with the installer is removed; one of another digest, or
        // one without an installer, is kept.
        EXPECT_EQ(fs::exists(downloads.Path() / (file + ".confirm")), c.confirmKept);
        if (c.installer != none) {
            // Registration never removes the installer file, whatever the confirm says about it.
            EXPECT_EQ(ReadFile(downloads.Path() / file), c.installer) << "the installer file is never removed here";
        }
        if (!c.level.empty()) {
            std::string message = c.message;
            // Each case with a level has one '%' in its message; it is replaced by that case's
            // key, so the "no release (404)" case, the eleventh, looks for R10.
            message.replace(message.find('%'), 1, product.first);
            EXPECT_TRUE(HasMessage(c.level, message)) << message;
        }
        // A poll moves none of these.
        recorder->Clear();
        // The state registration computed is final: one poll must not change it nor announce
        // anything.
        manager->UpdateStates();
        EXPECT_EQ(StatusOf(*manager, product), c.status);
        EXPECT_TRUE(recorder->Events(true).empty());
    }
}

// The server is asked again once a download is verified. An answer that names no release of the
// product any more takes it back: nothing is left to install, and the verified download goes. An
// answer that does not come, or a failing server, says nothing of the release: it stays
// available.
TEST_F(UpdateManagerTest, AReleaseWithdrawnDuringItsDownloadIsNotInstalled)
{
    const struct {
        const char* name;
        std::function<HttpTestAnswer()> after; // the answer once the download is verified
        std::string status;
        bool filesKept;
    } cases[] = {
        {"not found", [] { return HttpTestAnswer::Status(404); }, "unknown", false},
        {"gone", [] { return HttpTestAnswer::Status(410); }, "unknown", false},
        {"an empty list", [] { return HttpTestAnswer::Json(R"({"total": 0, "resources": []})"); }, "unknown", false},
        {"a failing server", [] { return HttpTestAnswer::Status(500); }, "installer available", true},
        {"an answer cut short",
         [] {
             HttpTestAnswer cut = HttpTestAnswer::Json(R"({"total": 0, "resources": []})");
             // The answer is cut after 5 bytes, so the second query sees no complete answer at
             // all.
             cut.dropAfterBytes = 5;
             return cut;
         },
         "installer available", true},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A product of its own for each case: the server counts the answers of each path.
        const ProductKey product{"W" + std::to_string(index++), "soft"};
        const std::string file = product.first + ".exe";
        server.ServeFile("/files/" + file, installerBytes);
        // Two answers in order: the first for the registration's query, the second for the query
        // made once the download is verified.
        server.SetAnswers(ResourcesPath(product.first),
                          {HttpTestAnswer::Json(Release(product.first, file).Json()), c.after()});
        manager->RegisterProduct(product, "0.0");
        ASSERT_EQ(StatusOf(*manager, product), "update needed");
        EXPECT_EQ(DownloadToTheEnd(product), c.status);
        // A withdrawn release takes the installer and its ".confirm" with it; a failing or cut
        // answer leaves both.
        EXPECT_EQ(fs::exists(downloads.Path() / file), c.filesKept);
        EXPECT_EQ(fs::exists(downloads.Path() / (file + ".confirm")), c.filesKept);
        // Only a record still "installer available" accepts an install.
        EXPECT_EQ(manager->LaunchInstaller(product, true), c.filesKept);
    }
}

// A server that listens on one address of its name only (as one told to listen on "localhost" may
// listen on ::1 alone) is reached by every request: the resources query, the download and its
// resumption. The address that refuses hands over to the next at once.
TEST_F(UpdateManagerTest, EveryRequestReachesTheAddressOfItsNameThatAccepts)
{
    // Without an IPv6 loopback only the IPv4 case runs; the IPv6 port and server are made only
    // when it is there.
    const bool ipv6 = Ipv6LoopbackAvailable();
    const ClosedPort refusing4;
    // Ports that refuse connections, put first in the address lists below.
    const std::unique_ptr<ClosedPort> refusing6 = ipv6 ? std::make_unique<ClosedPort>("::1") : nullptr;
    const std::unique_ptr<HttpTestServer> server6 = ipv6 ? std::make_unique<HttpTestServer>("::1") : nullptr;
    struct Case
    {
        const char* name;
        std::vector<Poco::Net::SocketAddress> addresses;
        HttpTestServer* accepting;
    };
    // Each case lists a refusing address before the one that accepts; the table hands them to the
    // manager in that order.
    std::vector<Case> cases{{"IPv4 refused, then IPv4",
                             {Poco::Net::SocketAddress("127.0.0.1", refusing4.Number()), server.Address()},
                             &server}};
    if (ipv6) {
        cases.push_back({"IPv6 refused, then IPv4",
                         {Poco::Net::SocketAddress("::1", refusing6->Number()), server.Address()},
                         &server});
        cases.push_back({"IPv4 refused, then IPv6",
                         {Poco::Net::SocketAddress("127.0.0.1", refusing4.Number()), server6->Address()},
                         server6.get()});
    } else {
        std::cout << "No IPv6 on the loopback: only the IPv4 case runs\n";
    }
    // The URL's port is the table's business, not the name's.
    recorder.reset();
    manager.reset();
    // Port 8080 appears only in the URL; the host table gives each address its own port, so no
    // request ever goes to 8080 itself. The recorder is not made again, so this test records no
    // events.
    manager = MakeManager("http://twofold.test:8080");
    // The first transfer is dropped after 5000 bytes, so the resumed request must ask for
    // "bytes=5000-".
    const size_t cut = 5000;
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Scoped per case, so each case's name resolves only to its own addresses.
        const ScopedHostTable names({{"twofold.test", c.addresses}});
        const ProductKey product{"N" + std::to_string(index++), "soft"};
        const std::string path = "/files/" + product.first + ".exe";
        HttpTestFileOptions cutFirst;
        // The adjustment depends on the request's index: only the first transfer of the file is
        // cut, the resumption is served whole.
        cutFirst.adjust = [&](HttpTestAnswer& answer, size_t request) {
            if (request == 0)
                answer.dropAfterBytes = cut;
        };
        c.accepting->ServeFile(path, installerBytes, cutFirst);
        ReleaseAnswer release = Release(product.first);
        release.permalink = "http://twofold.test:8080" + path;
        c.accepting->SetAnswer(ResourcesPath(product.first), HttpTestAnswer::Json(release.Json()));

        manager->RegisterProduct(product, "0.0");
        ASSERT_EQ(StatusOf(*manager, product), "update needed");
        // The cut transfer ends the forced download as "download paused"; the unforced launch
        // below then resumes it.
        EXPECT_EQ(DownloadToTheEnd(product), "download paused");
        ASSERT_TRUE(manager->LaunchDownload(product, false));
        ASSERT_TRUE(PollUntil(*manager, [&] { return StatusOf(*manager, product) != "download in progress"; }));
        EXPECT_EQ(StatusOf(*manager, product), "installer available");
        EXPECT_EQ(ReadFile(downloads.Path() / (product.first + ".exe")), installerBytes);

        const std::vector<RecordedRequest> transfers = c.accepting->RequestsFor(path);
        ASSERT_EQ(transfers.size(), 2u);
        EXPECT_EQ(transfers[0].range, "");
        EXPECT_EQ(transfers[1].range, "bytes=" + std::to_string(cut) + "-");
        // Every request carries the host name and the URL's port, even though the connection went
        // to a numeric address.
        for (const RecordedRequest& request : c.accepting->Requests())
            EXPECT_EQ(request.host, "twofold.test:8080");
        // At least three lookups: the resources query, the first transfer and its resumption.
        EXPECT_GE(names.Lookups("twofold.test"), 3u);
        // The refused address is passed over without a "web" error line.
        EXPECT_THAT(log.Messages("web", "error"), ::testing::IsEmpty());
    }
}

// Release files reuse their names: a verified file downloaded from an earlier link is never taken
// for the current release's installer, even when neither size nor (missing) digest tells them
// apart. A later run downloads the current release afresh.
TEST_F(UpdateManagerTest, AVerifiedFileOfAnotherLinkIsDownloadedAfresh)
{
    // A first release of 'o' bytes of the same size, without checksum: after it the folder holds a
    // verified file that size alone cannot tell from the next release.
    PublishFile(key, "/v1/setup.exe", std::string(installerBytes.size(), 'o'), false);
    manager->RegisterProduct(key, "0.0");
    ASSERT_EQ(DownloadToTheEnd(key), "installer available");

    // PublishFile publishes the v2 link; the version is then raised to 3.0 and published again.
    ReleaseAnswer release = PublishFile(key, "/v2/setup.exe", installerBytes, false);
    release.version = "3.0";
    Publish(release);
    recorder.reset();
    manager.reset();
    // A new manager stands for a later run that finds the earlier verified file under the same
    // name.
    manager = MakeManager(server.Url());
    manager->RegisterProduct(key, "0.0");
    // The earlier link's verification does not count for the current link, so the record needs the
    // update.
    EXPECT_EQ(StatusOf(*manager, key), "update needed");
    EXPECT_EQ(DownloadToTheEnd(key), "installer available");
    EXPECT_EQ(ReadFile(downloads.Path() / "setup.exe"), installerBytes);
    const std::vector<RecordedRequest> requests = server.RequestsFor("/v2/setup.exe");
    ASSERT_EQ(requests.size(), 1u);
    // One request without a Range header: nothing of the earlier file was resumed.
    EXPECT_EQ(requests[0].range, "");
}

// A verified installer rewritten in place before its run (same size, other bytes) is not run;
// the record then needs the update again, and the next launch downloads it afresh.
TEST_F(UpdateManagerTest, AnInstallerRewrittenAfterItsVerificationIsNotRun)
{
    const std::string program = ReadFile(TestProgramPath("print_args"));
    PublishFile(key, "/files/setup.exe", program);
    manager->RegisterProduct(key, "0.0");
    ASSERT_EQ(DownloadToTheEnd(key), "installer available");

    const fs::path file = downloads.Path() / "setup.exe";
    // A shell script that would write "rewritten" to its own ".args" file if it ran; it is padded
    // with '#' up to the program's size, so the size still matches and the padding stays on the
    // last comment line.
    std::string rewritten = "#!/bin/sh\necho rewritten > \"$0.args\"\n#";
    rewritten.resize(program.size(), '#');
    // Opened for input and output, which does not truncate, so the bytes are replaced in place and
    // the size stays the same.
    std::ofstream(file.string(), std::ios::binary | std::ios::in | std::ios::out) << rewritten;
    manager->UpdateStates();
    ASSERT_EQ(StatusOf(*manager, key), "installer available") << "a poll does not read the whole file";
    // The launch is accepted: the whole file is checked only once the install thread has it.
    ASSERT_TRUE(manager->LaunchInstaller(key, true));
    EXPECT_TRUE(PollUntil(*manager, [&] {
        const std::vector<std::string> seen = recorder->Events();
        return std::find(seen.begin(), seen.end(), "installed ABC/soft false") != seen.end();
    }));
    EXPECT_FALSE(fs::exists(file.string() + ".args")) << "the rewritten file ran";
    // The failed check drops the verified state, so the record needs the update again.
    EXPECT_EQ(StatusOf(*manager, key), "update needed");

    // Cleared so the single request checked below is the new download's.
    server.ClearRequests();
    ASSERT_TRUE(manager->LaunchDownload(key, false));
    EXPECT_TRUE(PollUntil(*manager, [&] { return StatusOf(*manager, key) != "download in progress"; }));
    EXPECT_EQ(StatusOf(*manager, key), "installer available");
    EXPECT_EQ(ReadFile(file), program);
    const std::vector<RecordedRequest> requests = server.RequestsFor("/files/setup.exe");
    ASSERT_EQ(requests.size(), 1u);
    // No Range header: the rewritten bytes are not resumed from.
    EXPECT_EQ(requests[0].range, "");
}

// Destroyed while the install thread still checks a queued installer (a big one, so that the
// check surely reads meanwhile): the installer, though it is the verified one, is never started,
// and its files stay for a later run.
TEST_F(UpdateManagerTest, ADestructionDuringTheCheckBeforeARunStartsNothing)
{
    // A copy of the print_args program, so if it ran it would leave an ".args" file beside it.
    const fs::path file = downloads.WriteFile("setup.exe", ReadFile(TestProgramPath("print_args")));
    // 512 << 20 is 536870912 bytes (512 MiB); resize_file extends the file with zero bytes, large
    // enough that the check is still reading when the manager is destroyed.
    const uintmax_t size = uintmax_t(512) << 20;
    fs::resize_file(file, size);
    ReleaseAnswer release = Release();
    release.size = std::to_string(size);
    // The digest of the whole enlarged file, so the check would pass if it were allowed to finish.
    release.checksum = FileMd5Hex(file);
    Publish(release);
    downloads.WriteFile("setup.exe.confirm", ConfirmJson(release.size, release.checksum));
    manager->RegisterProduct(key, "0.0");
    ASSERT_EQ(StatusOf(*manager, key), "installer available");
    ASSERT_TRUE(manager->LaunchInstaller(key, true));
    manager->UpdateStates();
    ASSERT_EQ(StatusOf(*manager, key), "install in progress");
    // The file being open in this process shows that the check has begun reading it before the
    // destruction.
    ASSERT_TRUE(WaitUntil([&] { return IsOpenInThisProcess(file); })) << "the check never began";

    recorder.reset();
    manager.reset();
    EXPECT_FALSE(fs::exists(file.string() + ".args")) << "it ran";
    // Destruction removed and shortened nothing: the installer keeps its full size and its
    // ".confirm" its content.
    EXPECT_EQ(fs::file_size(file), size);
    EXPECT_EQ(ReadFile(downloads.Path() / "setup.exe.confirm"), ConfirmJson(release.size, release.checksum));
}

TEST_F(UpdateManagerTest, AFirstRegistrationAnnouncesTheRecordThenTheListAndARepeatedOneOnlyTheList)
{
    Publish(Release());
    manager->RegisterProduct(key, "0.0");
    // A first registration emits a change of the record before the list change.
    EXPECT_THAT(recorder->Events(), ElementsAre("changed ABC/soft", "list"));
    EXPECT_EQ(manager->GetProduct(key).installer.GetInstallerFile(), downloads.Path() / "setup.exe");

    // The second answer moves the link: the record keeps its place and is re-pointed.
    recorder->Clear();
    Publish(Release("ABC", "setup-2.exe"));
    ProductData* const first = &manager->GetProduct(key);
    // The three-argument overload takes the SKU, the type and the local version separately.
    manager->RegisterProduct("ABC", "soft", "0.0");
    EXPECT_THAT(recorder->Events(), ElementsAre("list"));
    // The record is updated in place, at the same address, and no second record is added.
    EXPECT_EQ(&manager->GetProduct(key), first);
    EXPECT_EQ(manager->GetProducts().size(), 1u);
    EXPECT_EQ(first->installer.GetUrl(), server.Url("/files/setup-2.exe"));
    // The installer path follows the new link's last segment.
    EXPECT_EQ(first->installer.GetInstallerFile(), downloads.Path() / "setup-2.exe");
    EXPECT_EQ(StatusOf(*manager, key), "update needed");
}

TEST_F(UpdateManagerTest, AnUnreachableServerIsAskedOncePerCall)
{
    ClosedPort closed;
    recorder.reset();
    manager.reset();
    // The closed port refuses connections, so every resources query fails at once.
    manager = MakeManager("http://127.0.0.1:" + std::to_string(closed.Number()));
    recorder = std::make_unique<UpdateEventRecorder>(*manager);
    const auto connectionErrors = [&] {
        const std::vector<std::string> lines = log.Messages("web", "error");
        return std::count_if(lines.begin(), lines.end(),
                             [](const std::string& line) { return line.rfind("Error connecting to ", 0) == 0; });
    };

    // Three products in one call give one connection error: the batch asks the server once.
    manager->ProcessProductInfo({{{"A", "soft"}, "1.0"}, {{"B", "soft"}, "2.0"}, {{"C", "firmware"}, "3.0"}});
    EXPECT_EQ(connectionErrors(), 1);
    EXPECT_EQ(ManagerErrors(), std::vector<std::string>{" Could not connect to resources server."});
    for (const auto& entry : std::vector<std::pair<ProductKey, std::string>>{
             {{"A", "soft"}, "1.0"}, {{"B", "soft"}, "2.0"}, {{"C", "firmware"}, "3.0"}}) {
        const ProductDescription& description = manager->GetProduct(entry.first).description;
        EXPECT_EQ(description.sku, entry.first.first);
        EXPECT_EQ(description.type, entry.first.second);
        EXPECT_EQ(description.localVersion, entry.second);
        // Each record keeps the key and local version it was given, with no link and an installer
        // that was never initialized.
        EXPECT_EQ(description.url, "");
        EXPECT_FALSE(manager->GetProduct(entry.first).installer.IsInitialized());
    }
    EXPECT_TRUE(recorder->Events().empty()) << "no status is computed";

    // A registration after the batch is a new call, so it asks again and its status becomes
    // "unknown".
    manager->RegisterProduct({"D", "soft"}, "0.0");
    EXPECT_EQ(connectionErrors(), 2) << "the next call asks again";
    EXPECT_EQ(StatusOf(*manager, {"D", "soft"}), "unknown");
    EXPECT_EQ(manager->GetProduct({"D", "soft"}).installer.GetInstallerFile(), fs::path());
    // Unlike the batch, a registration computes a status, so it announces the record and the list.
    EXPECT_THAT(recorder->Events(), ElementsAre("changed D/soft", "list"));
}

// Out of descriptors, a product whose download worker cannot be made gets no record, with one
// error line, and the call returns: nothing ends the process.
TEST_F(UpdateManagerTest, AProductWhoseDownloadWorkerCannotBeMadeGetsNoRecord)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' runtimes open files of their own, and misreport without a free descriptor";
#endif
    Publish(Release());
    struct rlimit previous;
    // The previous limit is kept so it can be restored before any later check.
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &previous), 0);
    std::vector<int> filling;
    {
        // Every descriptor below a limit just above those open now is taken.
        struct rlimit tight = previous;
        // The limit is lowered to at most 4096 so filling it takes few descriptors; a lower
        // existing limit is kept as it is.
        tight.rlim_cur = std::min<rlim_t>(previous.rlim_cur, 4096);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
        // Opens /dev/null until open fails, leaving no free descriptor; each is close-on-exec.
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
            filling.push_back(fd);
        // Registration runs with no descriptor left, so creating the record's download worker
        // fails.
        manager->RegisterProduct(key, "0.0");
        // Descriptors are freed and the limit restored before any ASSERT or log check, so the rest
        // of the test has descriptors again.
        for (int fd : filling)
            ::close(fd);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &previous), 0);
    }
    // No record was kept for the key, so looking it up throws.
    EXPECT_THROW(manager->GetProduct(key), std::out_of_range);
    const std::vector<std::string> errors = ManagerErrors();
    EXPECT_THAT(errors, Contains(HasSubstr(" Could not create the record of ABC: ")));

    // With descriptors free again, the same call makes the record and computes its status.
    manager->RegisterProduct(key, "0.0");
    EXPECT_EQ(StatusOf(*manager, key), "update needed") << "a later registration makes the record";
}

TEST_F(UpdateManagerTest, ARequestUrlThatCannotBeParsedFailsOnlyItsOwnProduct)
{
    // A SKU is one encoded segment of the path: it cannot make the URL unparsable, and it is
    // asked for as such.
    Publish(Release("B"));
    // The SKU "A%zz" is sent as one encoded path segment, its '%' becoming "%25", so it fails only
    // as an unknown product while B still gets its description.
    manager->ProcessProductInfo({{{"A%zz", "soft"}, "0.0"}, {{"B", "soft"}, "0.0"}});
    EXPECT_EQ(manager->GetProduct({"B", "soft"}).description.name, "Kelvora Studio");
    EXPECT_EQ(server.RequestsFor("/api/resources/soft/A%25zz/windows/latest").size(), 1u);

    recorder.reset();
    manager.reset();
    // "notaport" cannot be parsed as a port, so every request URL built from this server address
    // is rejected.
    manager = MakeManager("http://127.0.0.1:notaport");
    manager->ProcessProductInfo({{{"A", "soft"}, "0.0"}, {{"B", "soft"}, "0.0"}});
    manager->RegisterProduct({"C", "soft"}, "0.0");
    for (const char* sku : {"A", "B", "C"}) {
        // Each product, both in the batch and in the later registration, gets its own error with
        // the URL parser's text.
        EXPECT_TRUE(HasMessage("error", std::string(" Could not get product information for ") + sku
                                            + ": Bad URI syntax: bad or invalid port number: notaport"))
            << sku;
    }
    EXPECT_EQ(StatusOf(*manager, {"C", "soft"}), "unknown");
}

TEST_F(UpdateManagerTest, WithoutServerQueriesARecordKeepsItsDescription)
{
    Publish(Release());
    // With queries off, registration makes the record without any request, so its status stays
    // "unknown".
    manager->SetQueryServer(false);
    manager->RegisterProduct(key, "0.0");
    EXPECT_TRUE(server.Requests().empty());
    EXPECT_EQ(StatusOf(*manager, key), "unknown");
    EXPECT_THAT(recorder->Events(), ElementsAre("changed ABC/soft", "list"));

    manager->SetQueryServer(true);
    manager->RegisterProduct(key, "0.0");
    // Turned back on, the next registration asks the server once.
    EXPECT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(StatusOf(*manager, key), "update needed");

    manager->SetQueryServer(false);
    // Queries off again: the record keeps the description of the earlier query, whose latest
    // version is 2.0, so a local 2.0 makes it "up-to-date".
    manager->RegisterProduct(key, "2.0");
    EXPECT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(manager->GetProduct(key).description.latestVersion, "2.0");
    EXPECT_EQ(manager->GetProduct(key).description.localVersion, "2.0");
    EXPECT_EQ(StatusOf(*manager, key), "up-to-date");
}

TEST_F(UpdateManagerTest, TheDownloadFolderChangesOnlyWhileNoProductIsBusy)
{
    Publish(Release("A", "a.exe"));
    Publish(Release("B", "b.exe"));
    server.ServeFile("/files/a.exe", installerBytes);
    // A partial file at B's name makes B a paused download, which keeps its file across the folder
    // change below.
    downloads.WriteFile("b.exe", "partial");
    manager->RegisterProduct({"A", "soft"}, "0.0");
    manager->RegisterProduct({"B", "soft"}, "0.0");
    ASSERT_EQ(StatusOf(*manager, {"B", "soft"}), "download paused");

    recorder->Clear();
    // Setting the folder it already has succeeds and emits no event.
    EXPECT_TRUE(manager->SetDownloadDir(downloads.String()));
    EXPECT_TRUE(recorder->Events().empty()) << "the same folder refreshes nothing";

    const fs::path other = downloads.Path() / "other";
    for (ProductStatus busy :
         {ProductStatus::DownloadInProgress, ProductStatus::InstallerStart, ProductStatus::InstallInProgress}) {
        manager->GetProduct({"A", "soft"}).installer.SetStatus(busy);
        EXPECT_FALSE(manager->SetDownloadDir(other.string())) << ProductStatusToString(busy);
        EXPECT_EQ(manager->GetInstallerFilePath("x.exe"), downloads.Path() / "x.exe");
    }
    // Back to a status that is not busy, so the next change is accepted.
    manager->GetProduct({"A", "soft"}).installer.SetStatus(ProductStatus::UpdateNeeded);

    EXPECT_TRUE(manager->SetDownloadDir(other.string()));
    // The change emits the list event only.
    EXPECT_THAT(recorder->Events(), ElementsAre("list"));
    // A record without a file of its own is re-pointed into the new folder, while the paused one
    // keeps its partial file where it was.
    EXPECT_EQ(manager->GetProduct({"A", "soft"}).installer.GetInstallerFile(), other / "a.exe");
    EXPECT_EQ(manager->GetProduct({"B", "soft"}).installer.GetInstallerFile(), downloads.Path() / "b.exe")
        << "a paused download keeps its file";

    EXPECT_EQ(DownloadToTheEnd({"A", "soft"}), "installer available");
    // The new folder did not exist; the download created it.
    EXPECT_EQ(ReadFile(other / "a.exe"), installerBytes) << "the missing folder was created";
}

TEST_F(UpdateManagerTest, ALaunchCreatesOneMissingFolderLevelOnly)
{
    Publish(Release());
    manager->RegisterProduct(key, "0.0");
    const fs::path deep = downloads.Path() / "a" / "b";
    // Two levels are missing; only one may be created, so the download ends in error and "a" does
    // not appear.
    ASSERT_TRUE(manager->SetDownloadDir(deep.string()));
    EXPECT_EQ(DownloadToTheEnd(key), "download error");
    EXPECT_FALSE(fs::exists(downloads.Path() / "a"));

    // A folder whose state cannot even be read: neither can its installer's.
    const fs::path tooLong = downloads.Path() / std::string(300, 'x');
    ASSERT_TRUE(manager->SetDownloadDir(tooLong.string()));
    // The launch fails while checking its installer path, and the record moves to "error".
    EXPECT_FALSE(manager->LaunchDownload(key, true));
    EXPECT_TRUE(HasMessage("error", " Could not launch download for Kelvora Studio (soft/ABC): \""
                                        + (tooLong / "setup.exe").string() + "\" cannot be used: File name too long"));
    EXPECT_EQ(StatusOf(*manager, key), "error");
}

TEST_F(UpdateManagerTest, RefreshProductReadsTheLocalVersionAgain)
{
    Publish(Release());
    Publish(Release("F"), "firmware");
    manager->RegisterProduct(key, "1.0");
    // A "soft" record reads its local version again through the scanner, which finds nothing and
    // gives "not_installed".
    manager->RefreshProduct(key);
    EXPECT_EQ(manager->GetProduct(key).description.localVersion, "not_installed") << "the scanner has no rules";

    manager->RegisterProduct({"F", "firmware"}, "1.0");
    // A "firmware" record keeps the local version it was registered with.
    manager->RefreshProduct("F", "firmware");
    EXPECT_EQ(manager->GetProduct({"F", "firmware"}).description.localVersion, "1.0");

    recorder->Clear();
    server.ClearRequests();
    // Refreshing an unknown firmware key creates no record, sends no request and emits nothing.
    manager->RefreshProduct({"NEW", "firmware"});
    EXPECT_TRUE(recorder->Events().empty());
    EXPECT_TRUE(server.Requests().empty());
    EXPECT_THROW(manager->GetProduct({"NEW", "firmware"}), std::out_of_range);

    // Refreshing an unknown soft key registers it, with the scanner's version and the usual two
    // events.
    manager->RefreshProduct({"NEW", "soft"});
    EXPECT_EQ(manager->GetProduct({"NEW", "soft"}).description.localVersion, "not_installed");
    EXPECT_THAT(recorder->Events(), ElementsAre("changed NEW/soft", "list"));
}

TEST_F(UpdateManagerTest, UnknownKeysAndRefusedLaunchesAreLoggedAndChangeNothing)
{
    const ProductKey unknown{"NONE", "soft"};
    // Every call on an unknown key fails without throwing, except GetProduct below.
    EXPECT_FALSE(manager->LaunchDownload(unknown, true));
    EXPECT_FALSE(manager->LaunchInstaller(unknown, true));
    EXPECT_FALSE(manager->StopDownload(unknown, true));
    EXPECT_FALSE(manager->CleanDownload("NONE", "soft"));
    EXPECT_FALSE(manager->IsDownloading("NONE", "soft"));
    EXPECT_THROW(manager->GetProduct(unknown), std::out_of_range);
    // Three errors for five calls: launching a download, then stopping it twice, as both
    // StopDownload and CleanDownload log the stopping message; IsDownloading logs nothing.
    EXPECT_EQ(ManagerErrors(),
              (std::vector<std::string>{"Could not find product info for NONE while launching download",
                                        "Could not find product info for NONE while stopping download",
                                        "Could not find product info for NONE while stopping download"}));
    // The refused install launch logs a warning, not an error.
    EXPECT_EQ(log.Messages("update_manager", "warning"),
              std::vector<std::string>{"Could not find product info for NONE while launching install"});

    Publish(Release());
    downloads.WriteFile("setup.exe", installerBytes);
    downloads.WriteFile("setup.exe.confirm", ConfirmJson(std::to_string(installerBytes.size()), Md5Hex(installerBytes)));
    manager->RegisterProduct(key, "0.0");
    ASSERT_EQ(StatusOf(*manager, key), "installer available");
    // An unforced launch is refused while a verified installer is available.
    EXPECT_FALSE(manager->LaunchDownload(key, false));
    EXPECT_TRUE(HasMessage("warning", " Attempt to launch download for Kelvora Studio (soft/ABC) but status is "
                                      "installer available"));
    EXPECT_FALSE(manager->IsDownloading(key));

    EXPECT_TRUE(manager->LaunchInstaller(key, true));
    EXPECT_TRUE(HasMessage("info", "Launch installer for Kelvora Studio (ABC)"));
    // An accepted install launch moves the record to "installer start" until a poll.
    EXPECT_EQ(StatusOf(*manager, key), "installer start");
    // While in "installer start" the installer is not available, so a second launch is refused.
    EXPECT_FALSE(manager->LaunchInstaller(key, true));
    EXPECT_TRUE(HasMessage("warning", "Attempt to launch installer for Kelvora Studio (ABC) but installer is not "
                                      "available."));

    // A refresh before the next poll finds the verified installer again, so nothing is queued.
    manager->RefreshProduct(key);
    EXPECT_EQ(StatusOf(*manager, key), "installer available");
    // Stopping a record that is not downloading succeeds and leaves its status as it was.
    EXPECT_TRUE(manager->StopDownload(key, false));
    EXPECT_TRUE(HasMessage("info", "Stop download for Kelvora Studio (ABC)"));
    EXPECT_EQ(StatusOf(*manager, key), "installer available");
}

TEST_F(UpdateManagerTest, AConfirmFileThatCannotBeWrittenIsADownloadError)
{
    Publish(Release());
    manager->RegisterProduct(key, "0.0");
    recorder->Clear();

    // The name is taken after the launch's checks, while the download runs.
    ASSERT_TRUE(manager->LaunchDownload(key, true));
    const fs::path confirm = downloads.Path() / "setup.exe.confirm";
    // A folder at the ".confirm" name cannot be written as the record of the verified download.
    fs::create_directory(confirm);
    EXPECT_TRUE(PollUntil(*manager, [&] { return StatusOf(*manager, key) != "download in progress"; }));
    EXPECT_EQ(StatusOf(*manager, key), "download error");
    EXPECT_TRUE(HasMessage("error", "Could not record the verified download of Kelvora Studio (soft/ABC): \""
                                        + confirm.string() + "\" cannot be used: not a regular file"));
    EXPECT_TRUE(HasMessage("info", "State for product ABC (soft) switch from download in progress to download error"));
    // One change event for the move to "download error", and no progress event marked finished.
    EXPECT_THAT(recorder->Events(), ElementsAre("changed ABC/soft"));
    EXPECT_TRUE(std::none_of(recorder->Progress().begin(), recorder->Progress().end(),
                             [](const DownloadProgressEvent& event) { return event.finished; }));
    // The obstructing folder is left as it was, and a poll keeps the record in "download error".
    EXPECT_TRUE(fs::is_directory(confirm));
    manager->UpdateStates();
    EXPECT_EQ(StatusOf(*manager, key), "download error");

    // Once the obstacle is gone, a launch from "download error" cleans and downloads again.
    fs::remove(confirm);
    // An unforced launch is accepted from "download error" once the folder is gone.
    EXPECT_TRUE(manager->LaunchDownload(key, false));
    EXPECT_TRUE(PollUntil(*manager, [&] { return StatusOf(*manager, key) != "download in progress"; }));
    EXPECT_EQ(StatusOf(*manager, key), "installer available");
}

TEST_F(UpdateManagerTest, ALaunchAfterADownloadErrorStartsAfresh)
{
    Publish(Release());
    manager->RegisterProduct(key, "0.0");
    // Bytes of the right size but the wrong digest, so the download fails its check.
    const std::string corrupt(installerBytes.size(), 'c');
    server.ServeFile("/files/setup.exe", corrupt);
    ASSERT_EQ(DownloadToTheEnd(key), "download error");
    // The failed file is left in place after the error.
    ASSERT_EQ(ReadFile(downloads.Path() / "setup.exe"), corrupt);

    server.ServeFile("/files/setup.exe", installerBytes);
    server.ClearRequests();
    // The relaunch must start over instead of resuming from the failed file.
    ASSERT_TRUE(manager->LaunchDownload(key, false));
    EXPECT_TRUE(PollUntil(*manager, [&] { return StatusOf(*manager, key) != "download in progress"; }));
    EXPECT_EQ(StatusOf(*manager, key), "installer available");
    EXPECT_EQ(ReadFile(downloads.Path() / "setup.exe"), installerBytes);
    const std::vector<RecordedRequest> requests = server.RequestsFor("/files/setup.exe");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].range, "") << "the file that failed its checks is not resumed";
}

TEST_F(UpdateManagerTest, DumpProductsListsEveryRecord)
{
    Publish(Release());
    // Registration alone writes the dump at debug level; its last two lines are the header and
    // this record.
    manager->RegisterProduct(key, "0.0");
    const std::string expected = "Data for Kelvora Studio:\n  URL:            " + server.Url("/files/setup.exe")
        + "\n  SKU:            ABC\n  Type:           soft\n  Local version:  0.0\n  Latest Version: 2.0"
          "\n  Installer File: "
        + (downloads.Path() / "setup.exe").string() + "\n  Status:         update needed";
    const std::vector<std::string> debug = log.Messages("update_manager", "debug");
    ASSERT_GE(debug.size(), 2u);
    EXPECT_EQ(debug[debug.size() - 2], "  Local computed data:");
    EXPECT_EQ(debug.back(), expected);
}

TEST_F(UpdateManagerTest, ConstructionTakesTheDownloadsFolderAndLogsBothEnds)
{
    recorder.reset();
    manager.reset();
    TempDir home;
    ScopedEnvironment environment;
    // HOME sets the default download folder: HOME/Downloads. XDG_CONFIG_HOME points at a folder
    // that does not exist.
    environment.Set("HOME", home.String());
    environment.Set("XDG_CONFIG_HOME", (home.Path() / "none").string());
    {
        UpdateManager made("", server.Url(), platformWindows);
        EXPECT_EQ(made.GetInstallerFilePath("http://h/setup.exe"), home.Path() / "Downloads" / "setup.exe");
    }
    // Without HOME the default folder is empty, so the installer path is the bare file name.
    environment.Unset("HOME");
    {
        UpdateManager made("", server.Url(), platformWindows);
        EXPECT_EQ(made.GetInstallerFilePath("http://h/setup.exe"), fs::path("setup.exe"));
    }
    const std::vector<std::string> info = log.Messages("update_manager", "info");
    // Three starts and three ends: the fixture's manager and the two made here.
    EXPECT_EQ(std::count(info.begin(), info.end(), " Initialize UpdateManager"), 3);
    EXPECT_EQ(std::count(info.begin(), info.end(), " Terminate UpdateManager"), 3) << "with the fixture's";
}

TEST_F(UpdateManagerTest, APollAnnouncesAFinishedInstallUntilAListenerMovesIt)
{
    Publish(Release());
    manager->RegisterProduct(key, "0.0");
    recorder->Clear();
    Installer& installer = manager->GetProduct(key).installer;
    // Set by hand to stand for an install the thread finished.
    installer.SetStatus(ProductStatus::InstallComplete);

    manager->UpdateStates();
    // Each poll announces the finished install again while nothing moves it.
    manager->UpdateStates();
    EXPECT_THAT(recorder->Events(), ElementsAre("changed ABC/soft", "changed ABC/soft"));

    // Like the update window: the listener cleans up, which recomputes the status.
    recorder->Clear();
    // Like the update window: the listener cleans a completed install, and the clean recomputes
    // the record's status.
    recorder->onChanged = [&](const ProductChangedEvent&) {
        if (installer.GetStatus() == ProductStatus::InstallComplete)
            manager->CleanDownload(key);
    };
    manager->UpdateStates();
    // Two change events: the poll's announcement and the one from the clean's recomputed status.
    EXPECT_THAT(recorder->Events(), ElementsAre("changed ABC/soft", "changed ABC/soft"));
    EXPECT_TRUE(HasMessage("info", "State for product ABC (soft) switch from install complete to update needed"));
    recorder->Clear();
    manager->UpdateStates();
    // Once moved to "update needed", a poll has nothing to announce.
    EXPECT_TRUE(recorder->Events().empty());
}

// "Launch Installer" pressed again while the installer runs, and every other operation meanwhile:
// while the install thread has the installer, nothing recomputes its status, re-points, removes
// or queues it again; its outcome is what the next poll sees. Polls race the install thread.
TEST_F(UpdateManagerTest, AnInstallerThatRunsIsNeitherRecomputedNorRunAgain)
{
    // The program waits until a ".release" file appears beside it; the test also reads the
    // ".started" and ".runs" files beside it.
    const std::string program = ReadFile(TestProgramPath("wait_for_release"));
    ReleaseAnswer release = Release();
    release.size = std::to_string(program.size());
    release.checksum = Md5Hex(program);
    Publish(release);
    const fs::path file = downloads.WriteFile("setup.exe", program);
    downloads.WriteFile("setup.exe.confirm", ConfirmJson(release.size, release.checksum));
    // Counts the runs as the lines of the ".runs" file, one per run.
    const auto runs = [&] {
        const std::string text = ReadFile(file.string() + ".runs");
        return std::count(text.begin(), text.end(), '\n');
    };
    manager->RegisterProduct(key, "0.0");
    ASSERT_EQ(StatusOf(*manager, key), "installer available");
    ASSERT_TRUE(manager->LaunchInstaller(key, true));
    // The poll hands the queued installer to the install thread, which moves the record to
    // "install in progress".
    manager->UpdateStates();
    ASSERT_EQ(StatusOf(*manager, key), "install in progress");
    // Waits until the installer has actually started before trying every other operation against
    // it.
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(file.string() + ".started"); }));

    const fs::path other = downloads.Path() / "other";
    // Ten rounds of every call that could recompute, re-point, remove or queue the record, with
    // polls between them; all must leave it "install in progress".
    for (int round = 0; round < 10; ++round) {
        manager->RefreshProduct(key);
        manager->RegisterProduct(key, "0.0");
        EXPECT_FALSE(manager->LaunchInstaller(key, false));
        EXPECT_FALSE(manager->LaunchDownload(key, false));
        EXPECT_FALSE(manager->LaunchDownload(key, true));
        EXPECT_FALSE(manager->CleanDownload(key));
        EXPECT_FALSE(manager->SetDownloadDir(other.string()));
        manager->UpdateStates();
        manager->CheckInstallFinished();
        EXPECT_EQ(StatusOf(*manager, key), "install in progress");
    }
    // The record still points at the same file, and the file is unchanged.
    EXPECT_EQ(manager->GetProduct(key).installer.GetInstallerFile(), file);
    EXPECT_EQ(ReadFile(file), program);

    // The outcome stands until a poll reads it, whatever comes first.
    std::ofstream(file.string() + ".release").put('1');
    // Waits on the status itself, not by polling, so the outcome is set but no poll has read it
    // yet.
    ASSERT_TRUE(WaitUntil([&] { return manager->GetProduct(key).installer.GetStatus() != ProductStatus::InstallInProgress; }));
    // A refresh before the poll does not replace the outcome, and a new launch is refused.
    manager->RefreshProduct(key);
    EXPECT_FALSE(manager->LaunchInstaller(key, false));
    EXPECT_EQ(StatusOf(*manager, key), "install complete");
    recorder->Clear();
    ASSERT_TRUE(PollUntil(*manager, [&] {
        const std::vector<std::string> seen = recorder->Events();
        return std::find(seen.begin(), seen.end(), "installed ABC/soft false") != seen.end();
    }));
    // The first event after the clear is the poll's announcement of the outcome.
    EXPECT_EQ(recorder->Events().front(), "changed ABC/soft") << "the poll announced the outcome";
    EXPECT_EQ(runs(), 1);

    // Taken back: it may run again, once.
    manager->RefreshProduct(key);
    ASSERT_EQ(StatusOf(*manager, key), "installer available");
    ASSERT_TRUE(manager->LaunchInstaller(key, false));
    // The first launch queued it, so a second one right after is refused.
    EXPECT_FALSE(manager->LaunchInstaller(key, false));
    // Polls until the second run happened and the install thread has given the record back.
    ASSERT_TRUE(PollUntil(*manager, [&] { return runs() == 2 && StatusOf(*manager, key) != "install in progress"; }));
    // More polls must not start a third run.
    for (int poll = 0; poll < 4; ++poll) {
        manager->UpdateStates();
        manager->CheckInstallFinished();
    }
    EXPECT_EQ(runs(), 2);
}

// Links of two products that end in the same file name: one after the other and at the same time,
// each record keeps a file of its own, and each verified file is that record's own release.
TEST_F(UpdateManagerTest, TwoProductsWhoseLinksNameOneFileUseAFileEach)
{
    const ProductKey first{"A", "soft"};
    const ProductKey second{"B", "firmware"};
    // 300001 bytes each, ending in a letter of their own, so each file can be told from the other.
    const std::map<ProductKey, std::string> bytes{{first, std::string(300000, 'a') + "A"},
                                                  {second, std::string(300000, 'b') + "B"}};
    for (const auto& product : bytes)
        PublishFile(product.first, "/" + product.first.first + "/setup.exe", product.second);

    // One after the other: the second is not "installer available" with the first one's file, and
    // the first takes its verified download along to the name of its own.
    manager->RegisterProduct(first, "0.0");
    EXPECT_EQ(DownloadToTheEnd(first), "installer available");
    // Alone, the first record uses the plain name of its link.
    EXPECT_EQ(manager->GetProduct(first).installer.GetInstallerFile(), downloads.Path() / "setup.exe");
    server.ClearRequests();
    manager->RegisterProduct(second, "0.0");
    EXPECT_EQ(StatusOf(*manager, second), "update needed");
    EXPECT_EQ(StatusOf(*manager, first), "installer available");
    // The first record's verified download was renamed, not downloaded again.
    EXPECT_TRUE(server.RequestsFor("/A/setup.exe").empty()) << "moved, not downloaded again";
    EXPECT_EQ(DownloadToTheEnd(second), "installer available");
    const fs::path firstFile = manager->GetProduct(first).installer.GetInstallerFile();
    const fs::path secondFile = manager->GetProduct(second).installer.GetInstallerFile();
    // The names of their own are type, SKU and link name joined by '-': "soft-A-setup.exe" and
    // "firmware-B-setup.exe".
    EXPECT_EQ(firstFile, downloads.Path() / "soft-A-setup.exe");
    EXPECT_EQ(secondFile, downloads.Path() / "firmware-B-setup.exe");
    EXPECT_EQ(ReadFile(firstFile), bytes.at(first));
    EXPECT_EQ(ReadFile(secondFile), bytes.at(second));
    // The plain name and its ".confirm" are gone: both records use their own names only.
    EXPECT_EQ(Entries(downloads.Path()),
              (std::set<std::string>{"soft-A-setup.exe", "soft-A-setup.exe.confirm", "soft-A-setup.exe.lock",
                                     "firmware-B-setup.exe", "firmware-B-setup.exe.confirm",
                                     "firmware-B-setup.exe.lock"}))
        << "nothing left at the plain name";

    // At the same time, round after round, polled while both workers write.
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Both forced downloads run at once, into their own files.
        ASSERT_TRUE(manager->LaunchDownload(first, true));
        ASSERT_TRUE(manager->LaunchDownload(second, true));
        ASSERT_TRUE(PollUntil(*manager, [&] {
            return StatusOf(*manager, first) != "download in progress"
                && StatusOf(*manager, second) != "download in progress";
        }));
        for (const auto& product : bytes) {
            const Installer& installer = manager->GetProduct(product.first).installer;
            EXPECT_EQ(StatusOf(*manager, product.first), "installer available") << product.first.first;
            EXPECT_EQ(ReadFile(installer.GetInstallerFile()), product.second) << product.first.first;
        }
        // The names of their own stay the same round after round.
        EXPECT_EQ(manager->GetProduct(first).installer.GetInstallerFile(), firstFile);
        EXPECT_EQ(manager->GetProduct(second).installer.GetInstallerFile(), secondFile);
    }
}

// Which file a record uses follows from the set of records (keys and links) alone: the same set
// gives the same files whatever the order in which its records were registered, and no two of
// them share a name, counting ".confirm" and ".lock" files.
TEST_F(UpdateManagerTest, TheFileOfARecordFollowsFromTheSetOfRecordsNotFromTheirOrder)
{
    const struct {
        ProductKey key;
        std::string link;
        std::string file; // in the download folder
    } records[] = {
        {{"A1", "soft"}, "http://h/a/setup.sh", "soft-A1-setup.sh"},
        {{"B1", "soft"}, "http://h/b/setup.sh", "soft-B1-setup.sh"},
        // Another record's name of its own is no plain name for this one.
        {{"C1", "soft"}, "http://h/c/soft-B1-setup.sh", "soft-C1-soft-B1-setup.sh"},
        // One's ".confirm" file would be the other's installer.
        {{"X3", "soft"}, "http://h/x/tool.sh.confirm", "soft-X3-tool.sh.confirm"},
        {{"Y3", "soft"}, "http://h/y/tool.sh", "soft-Y3-tool.sh"},
        // No clash: the plain name.
        {{"../x y", "so/ft"}, "http://h/odd/plain.exe", "plain.exe"},
    };
    // Five orders of registration, including the reverse one; each must give the same files.
    const std::vector<std::vector<size_t>> orders{{0, 1, 2, 3, 4, 5}, {5, 4, 3, 2, 1, 0}, {1, 0, 4, 2, 5, 3},
                                                  {2, 5, 0, 3, 1, 4}, {3, 1, 5, 0, 4, 2}};
    for (const std::vector<size_t>& order : orders) {
        SCOPED_TRACE(::testing::PrintToString(order));
        recorder.reset();
        manager.reset();
        manager = MakeManager(server.Url());
        // No server queries: each record's link and latest version are set by hand below.
        manager->SetQueryServer(false);
        for (const size_t index : order) {
            manager->ProcessProductInfo({{records[index].key, "0.0"}});
            ProductDescription& description = manager->GetProduct(records[index].key).description;
            description.url = records[index].link;
            description.latestVersion = "2.0";
            // RefreshRecords takes the iterator of the record just changed, so its file is worked
            // out anew after the link is set.
            manager->RefreshRecords(manager->GetProducts().find(records[index].key));
        }
        for (const auto& record : records) {
            const Installer& installer = manager->GetProduct(record.key).installer;
            EXPECT_EQ(installer.GetInstallerFile(), downloads.Path() / record.file) << record.key.first;
            EXPECT_EQ(StatusOf(*manager, record.key), "update needed") << record.key.first;
            for (const auto& other : records) {
                // Compares each pair of records once in each direction and skips a record compared
                // with itself.
                EXPECT_TRUE(&record == &other
                            || !InstallerFilesClash(installer.GetInstallerFile(),
                                                    manager->GetProduct(other.key).installer.GetInstallerFile()))
                    << record.key.first << " and " << other.key.first;
            }
        }
    }
}

// Records whose links would share a file (one name, another's name of its own, another's
// ".confirm" name) download at the same time into files of their own; a later run that registers
// them in another order finds each verified download where it was left, downloads nothing again
// and leaves nothing behind. With and without checksums, which cannot tell them apart otherwise.
TEST_F(UpdateManagerTest, EveryRecordKeepsItsOwnVerifiedDownloadAcrossRunsAndOrders)
{
    const struct {
        ProductKey key;
        std::string path; // on the server
        std::string file; // in the download folder
    } products[] = {
        {{"B1", "soft"}, "/b/setup.sh", "soft-B1-setup.sh"},
        {{"A1", "soft"}, "/a/setup.sh", "soft-A1-setup.sh"},
        {{"C1", "soft"}, "/c/soft-B1-setup.sh", "soft-C1-soft-B1-setup.sh"},
        {{"X3", "soft"}, "/x/setup.sh.confirm", "soft-X3-setup.sh.confirm"},
        {{"Y3", "soft"}, "/y/setup.sh", "soft-Y3-setup.sh"},
    };
    // Once with checksums and once without, each in a folder of its own.
    for (const bool withChecksum : {true, false}) {
        SCOPED_TRACE(withChecksum ? "with checksums" : "without checksums");
        const fs::path folder = downloads.Path() / (withChecksum ? "with" : "without");
        std::map<ProductKey, std::string> bytes;
        std::set<std::string> expectedEntries;
        for (const auto& product : products) {
            // 200000 copies of the SKU's first letter followed by the SKU, "B" repeated then "B1"
            // for example, so each record's file is distinct.
            const std::string content = std::string(200000, product.key.first[0]) + product.key.first;
            bytes[product.key] = content;
            PublishFile(product.key, product.path, content, withChecksum);
            // The installer and its ".confirm" should stay after each manager is destroyed; the
            // lock files only while it lives.
            expectedEntries.insert({product.file, product.file + ".confirm"});
        }
        server.ClearRequests();

        recorder.reset();
        manager.reset();
        manager = MakeManager(server.Url());
        ASSERT_TRUE(manager->SetDownloadDir(folder.string()));
        for (const auto& product : products)
            manager->RegisterProduct(product.key, "0.0");
        for (const auto& product : products)
            ASSERT_TRUE(manager->LaunchDownload(product.key, false)) << product.key.first;
        // Waits until no record is still downloading.
        ASSERT_TRUE(PollUntil(*manager, [&] {
            return std::none_of(std::begin(products), std::end(products), [&](const auto& product) {
                return StatusOf(*manager, product.key) == "download in progress";
            });
        }));
        // Run 0 checks the downloads; run 1 checks a new manager that registered the records in
        // reverse order.
        for (int run = 0; run < 2; ++run) {
            SCOPED_TRACE("run " + std::to_string(run));
            for (const auto& product : products) {
                EXPECT_EQ(StatusOf(*manager, product.key), "installer available") << product.key.first;
                EXPECT_EQ(manager->GetProduct(product.key).installer.GetInstallerFile(), folder / product.file);
                EXPECT_EQ(ReadFile(folder / product.file), bytes[product.key]) << product.key.first;
                // One request per link over both runs: the second run downloaded nothing again.
                EXPECT_EQ(server.RequestsFor(product.path).size(), 1u) << product.key.first;
            }
            std::set<std::string> withLocks = expectedEntries;
            for (const auto& product : products)
                withLocks.insert(product.file + ".lock");
            EXPECT_EQ(Entries(folder), withLocks);

            // The next run registers them the other way round.
            recorder.reset();
            manager.reset();
            // Destroying the manager removes only the lock files.
            EXPECT_EQ(Entries(folder), expectedEntries) << "nothing left behind";
            manager = MakeManager(server.Url());
            ASSERT_TRUE(manager->SetDownloadDir(folder.string()));
            // The reverse order of registration for the next run.
            for (auto product = std::rbegin(products); product != std::rend(products); ++product)
                manager->RegisterProduct(product->key, "0.0");
        }
    }
}

// A second updater for the same product, in another process, while the first downloads: the
// second leaves the file alone (no state check, removal, download or run) and says the file is in
// use by another process, until the first has let it go.
TEST_F(UpdateManagerTest, AFileThatAnotherProcessDownloadsIsLeftAlone)
{
    // The first's download is held until this manager's checks are done.
    server.ServeFile("/files/setup.exe", installerBytes, StallingAfter(5000, HttpTestAnswer::untilReleased));
    Publish(Release());
    const fs::path file = downloads.Path() / "setup.exe";
    const TempDir marks;
    const std::string mark = (marks.Path() / "first").string();
    // A second process runs a manager on the same folder and product; it writes its status to
    // marker files beside "mark" and waits for a ".release" one.
    StartedChild first(TestProgramPath("run_manager"), {server.Url(), downloads.String(), "ABC", mark, "download"});
    // Also ends the wait if the child exits, so a failing child makes the test fail instead of
    // hang.
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(mark + ".ready") || !first.Running(); }));
    ASSERT_EQ(ReadFile(mark + ".ready"), "download in progress\n");
    // Waits until the child has written some bytes, so its download is underway.
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(file) && fs::file_size(file) > 0; }));

    const size_t errorsBefore = ManagerErrors().size();
    manager->RegisterProduct(key, "0.0");
    EXPECT_EQ(StatusOf(*manager, key), "error");
    // The record is "in use", with exactly one error line naming the file.
    EXPECT_TRUE(manager->GetProduct(key).installer.IsInUse());
    EXPECT_EQ(ManagerErrors().size(), errorsBefore + 1);
    EXPECT_TRUE(HasMessage("error", "\"" + file.string() + "\" is in use by another process"));
    // Every operation is refused while the other process holds the file.
    EXPECT_FALSE(manager->LaunchDownload(key, false));
    EXPECT_FALSE(manager->LaunchDownload(key, true));
    EXPECT_FALSE(manager->CleanDownload(key));
    EXPECT_FALSE(manager->LaunchInstaller(key, true));
    manager->UpdateStates();
    EXPECT_EQ(StatusOf(*manager, key), "error");

    // Waits until the child's request is held, then lets the download finish.
    ASSERT_TRUE(server.WaitForHeld(1));
    server.Release();
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(mark + ".done"); }));
    EXPECT_EQ(ReadFile(mark + ".done"), "installer available\n");
    // Tells the child to end once its download is verified.
    std::ofstream(mark + ".release").put('1');
    EXPECT_EQ(first.Finish().exitCode, 0);
    // Only the installer and its ".confirm" remain: the child removed its lock when it ended.
    EXPECT_EQ(Entries(downloads.Path()), (std::set<std::string>{"setup.exe", "setup.exe.confirm"}))
        << "the first let its lock go";
    EXPECT_EQ(ReadFile(file), installerBytes);

    // A later state check tries the lock again.
    manager->RefreshProduct(key);
    EXPECT_EQ(StatusOf(*manager, key), "installer available");
    EXPECT_FALSE(manager->GetProduct(key).installer.IsInUse());
    // The verified file is taken as it is: no request of this manager.
    EXPECT_EQ(server.RequestsFor("/files/setup.exe").size(), 1u);
}

// The first updater waits with a verified installer (as at "Install failed.") and then crashes:
// meanwhile a second one touches nothing; the lock file the crash leaves behind is simply reused.
TEST_F(UpdateManagerTest, AVerifiedInstallerOfAnotherProcessIsLeftAloneUntilItEndsEvenByACrash)
{
    const std::string program = ReadFile(TestProgramPath("exit_zero"));
    ReleaseAnswer release = Release();
    release.size = std::to_string(program.size());
    release.checksum = Md5Hex(program);
    Publish(release);
    const fs::path file = downloads.WriteFile("setup.exe", program);
    const fs::path confirm = downloads.WriteFile("setup.exe.confirm", ConfirmJson(release.size, release.checksum));
    // Its write time, to show later that nothing rewrote the installer.
    const auto written = fs::last_write_time(file);
    const TempDir marks;
    const std::string mark = (marks.Path() / "first").string();
    // "crash" mode: the child makes the installer available, waits for its release mark, then ends
    // abnormally.
    StartedChild first(TestProgramPath("run_manager"), {server.Url(), downloads.String(), "ABC", mark, "crash"});
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(mark + ".ready") || !first.Running(); }));
    ASSERT_EQ(ReadFile(mark + ".ready"), "installer available\n");

    manager->RegisterProduct(key, "0.0");
    EXPECT_EQ(StatusOf(*manager, key), "error");
    EXPECT_TRUE(manager->GetProduct(key).installer.IsInUse());
    // While the other process holds the file, no install, download or clean is accepted, and polls
    // change nothing.
    EXPECT_FALSE(manager->LaunchInstaller(key, true));
    EXPECT_FALSE(manager->LaunchDownload(key, true));
    EXPECT_FALSE(manager->CleanDownload(key));
    for (int poll = 0; poll < 3; ++poll) {
        manager->UpdateStates();
        manager->CheckInstallFinished();
    }
    EXPECT_EQ(StatusOf(*manager, key), "error");
    EXPECT_EQ(ReadFile(file), program);
    EXPECT_EQ(ReadFile(confirm), ConfirmJson(release.size, release.checksum));
    EXPECT_EQ(fs::last_write_time(file), written);

    std::ofstream(mark + ".release").put('1');
    // A non-zero exit is what marks the crash.
    EXPECT_NE(first.Finish().exitCode, 0) << "killed";
    // The crash left the lock file behind.
    EXPECT_TRUE(fs::exists(downloads.Path() / "setup.exe.lock")) << "left by the crash";
    manager->RefreshProduct(key);
    // The lock file left by the crash is taken over, and the installer is available again.
    EXPECT_EQ(StatusOf(*manager, key), "installer available");
    ASSERT_TRUE(manager->LaunchInstaller(key, true));
    EXPECT_TRUE(PollUntil(*manager, [&] {
        const std::vector<std::string> seen = recorder->Events();
        return std::find(seen.begin(), seen.end(), "installed ABC/soft false") != seen.end();
    }));
    EXPECT_TRUE(HasMessage("info", "Installation of Kelvora Studio" + file.string()
                                       + " complete with status install complete"));
    recorder.reset();
    manager.reset();
    // This manager removes the lock file when it is destroyed.
    EXPECT_FALSE(fs::exists(downloads.Path() / "setup.exe.lock"));
}

// Another product's installer may bear the name of a record's lock file (its link ends in
// "setup.exe.lock"), as an earlier run left it. A lock file is always empty, so the record's
// launch refuses that file ("error", one line) and it is neither written nor removed.
TEST_F(UpdateManagerTest, AnotherProductsInstallerIsNeverTakenForALockFile)
{
    const ProductKey other{"X", "soft"};
    const std::string otherBytes = std::string(5000, 'x') + "X";
    // The other product's link ends in "setup.exe.lock", the name of the key's lock file.
    PublishFile(other, "/x/setup.exe.lock", otherBytes);
    manager->RegisterProduct(other, "0.0");
    ASSERT_EQ(DownloadToTheEnd(other), "installer available");
    const fs::path otherFile = downloads.Path() / "setup.exe.lock";
    ASSERT_EQ(manager->GetProduct(other).installer.GetInstallerFile(), otherFile);

    recorder.reset();
    manager.reset();
    // A new manager, which has not registered the other product, so the name is not seen as
    // clashing.
    manager = MakeManager(server.Url());
    Publish(Release());
    manager->RegisterProduct(key, "0.0");
    ASSERT_EQ(StatusOf(*manager, key), "update needed");
    const size_t errorsBefore = ManagerErrors().size();
    server.ClearRequests();
    EXPECT_FALSE(manager->LaunchDownload(key, false));
    EXPECT_EQ(StatusOf(*manager, key), "error");
    EXPECT_EQ(ManagerErrors().size(), errorsBefore + 1);
    // The file at the lock's name holds data, so the key's launch refuses it instead of taking it
    // for a lock file.
    EXPECT_TRUE(HasMessage("error", "\"" + otherFile.string() + "\" cannot be used: it holds data, so it is no lock file"));
    EXPECT_TRUE(server.Requests().empty());
    manager.reset();
    EXPECT_EQ(ReadFile(otherFile), otherBytes);
    // Only the other product's files remain; the key made no lock and no installer.
    EXPECT_EQ(Entries(downloads.Path()), (std::set<std::string>{"setup.exe.lock", "setup.exe.lock.confirm"}));
}

// The download folder given again in another spelling ("DIR/.", a symbolic link to DIR): a paused
// download's record keeps its file and its lock under the new spelling, logs no error, and its
// launch resumes the file.
TEST_F(UpdateManagerTest, ARecordKeepsItsFileAndLockWhenItsFolderIsSpeltAnotherWay)
{
    const fs::path folder = downloads.Path() / "folder";
    fs::create_directory(folder);
    // A symbolic link to the folder, the second spelling tried below.
    fs::create_symlink(folder, downloads.Path() / "link");
    Publish(Release());
    ASSERT_TRUE(manager->SetDownloadDir(folder.string()));
    std::ofstream((folder / "setup.exe").string()) << installerBytes.substr(0, 1000);
    manager->RegisterProduct(key, "0.0");
    ASSERT_EQ(StatusOf(*manager, key), "download paused");
    // The paused record holds its lock from registration on.
    ASSERT_TRUE(manager->GetProduct(key).installer.HoldsLock());

    for (const fs::path& spelling : {folder / ".", downloads.Path() / "link"}) {
        SCOPED_TRACE(spelling.string());
        // The same folder under another spelling: the record keeps its file and lock and logs no
        // error.
        ASSERT_TRUE(manager->SetDownloadDir(spelling.string()));
        manager->RefreshProduct(key);
        const Installer& installer = manager->GetProduct(key).installer;
        EXPECT_EQ(installer.GetInstallerFile(), spelling / "setup.exe");
        EXPECT_EQ(StatusOf(*manager, key), "download paused");
        EXPECT_TRUE(installer.HoldsLock());
        // The streamed message is evaluated only when the check fails, that is only when there is
        // an error, so element 0 exists.
        EXPECT_TRUE(ManagerErrors().empty()) << ManagerErrors()[0];
        EXPECT_EQ(Entries(folder), (std::set<std::string>{"setup.exe", "setup.exe.lock"}));
    }
    server.ClearRequests();
    ASSERT_TRUE(manager->LaunchDownload(key, false));
    ASSERT_TRUE(PollUntil(*manager, [&] { return StatusOf(*manager, key) != "download in progress"; }));
    EXPECT_EQ(StatusOf(*manager, key), "installer available");
    EXPECT_EQ(ReadFile(folder / "setup.exe"), installerBytes);
    const std::vector<RecordedRequest> requests = server.RequestsFor("/files/setup.exe");
    ASSERT_EQ(requests.size(), 1u);
    // The launch resumes the partial file at its 1000th byte.
    EXPECT_EQ(requests[0].range, "bytes=1000-");
}

// A paused download and a new record whose links name one file, while the download folder is
// given again in another spelling ("DIR/.", a symbolic link to DIR): it is the same folder, so
// the two get files of their own, and both downloads run at once, each into its own file; the
// paused one takes its partial file along and resumes it.
TEST_F(UpdateManagerTest, TheDownloadFolderIsOneFolderHoweverItIsSpelt)
{
    const ProductKey first{"A2", "soft"};
    const ProductKey second{"B2", "soft"};
    const std::map<ProductKey, std::string> bytes{{first, std::string(300000, 'a') + "A2"},
                                                  {second, std::string(300000, 'b') + "B2"}};
    for (const auto& product : bytes)
        PublishFile(product.first, "/" + product.first.first + "/setup.exe", product.second);
    for (const std::string spelling : {"dot", "link"}) {
        SCOPED_TRACE(spelling);
        const fs::path folder = downloads.Path() / spelling;
        fs::create_directory(folder);
        // "dot" uses the folder with "/." appended; "link" uses a symbolic link to the folder.
        const fs::path other = spelling == "dot" ? folder / "." : downloads.Path() / (spelling + "-to-folder");
        if (spelling == "link")
            fs::create_symlink(folder, other);
        recorder.reset();
        manager.reset();
        manager = MakeManager(server.Url());
        ASSERT_TRUE(manager->SetDownloadDir(folder.string()));
        // The first record's first 1000 bytes at the plain name, which makes it a paused download.
        std::ofstream((folder / "setup.exe").string()) << bytes.at(first).substr(0, 1000);
        manager->RegisterProduct(first, "0.0");
        ASSERT_EQ(StatusOf(*manager, first), "download paused");

        // The folder is given again under the other spelling before the second record is
        // registered.
        ASSERT_TRUE(manager->SetDownloadDir(other.string()));
        manager->RegisterProduct(second, "0.0");
        const fs::path firstFile = manager->GetProduct(first).installer.GetInstallerFile();
        const fs::path secondFile = manager->GetProduct(second).installer.GetInstallerFile();
        // Treated as one folder: the two records get files of their own.
        EXPECT_FALSE(InstallerFilesClash(firstFile, secondFile)) << firstFile << " and " << secondFile;
        EXPECT_EQ(StatusOf(*manager, first), "download paused") << "its partial file went along";

        server.ClearRequests();
        ASSERT_TRUE(manager->LaunchDownload(first, false));
        ASSERT_TRUE(manager->LaunchDownload(second, false));
        ASSERT_TRUE(PollUntil(*manager, [&] {
            return StatusOf(*manager, first) != "download in progress"
                && StatusOf(*manager, second) != "download in progress";
        }));
        for (const auto& product : bytes) {
            EXPECT_EQ(StatusOf(*manager, product.first), "installer available") << product.first.first;
            EXPECT_EQ(ReadFile(manager->GetProduct(product.first).installer.GetInstallerFile()), product.second)
                << product.first.first;
        }
        const std::vector<RecordedRequest> resumed = server.RequestsFor("/A2/setup.exe");
        ASSERT_EQ(resumed.size(), 1u);
        // The paused download resumes at 1000 bytes after its file was moved.
        EXPECT_EQ(resumed[0].range, "bytes=1000-");
        EXPECT_EQ(Entries(folder), (std::set<std::string>{"soft-A2-setup.exe", "soft-A2-setup.exe.confirm",
                                                          "soft-A2-setup.exe.lock", "soft-B2-setup.exe",
                                                          "soft-B2-setup.exe.confirm", "soft-B2-setup.exe.lock"}));
    }
}

// A record that must take a name of its own while its download runs keeps its file until the
// download ends; then its verified download goes along, and nothing is left at the old name.
TEST_F(UpdateManagerTest, ARecordKeepsItsFileWhileItsDownloadRunsAndThenTakesItAlong)
{
    // Held until the checks made while the download runs are done.
    server.ServeFile("/files/setup.exe", installerBytes, StallingAfter(5000, HttpTestAnswer::untilReleased));
    Publish(Release());
    const ProductKey otherKey{"OTHER", "soft"};
    const std::string other = std::string(25000, 'o') + "ther";
    PublishFile(otherKey, "/other/setup.exe", other);
    manager->RegisterProduct(key, "0.0");
    ASSERT_TRUE(manager->LaunchDownload(key, false));
    const fs::path plain = downloads.Path() / "setup.exe";
    // Waits until the first download has written bytes, so it is underway when the other product
    // is registered.
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(plain) && fs::file_size(plain) > 0; }));

    manager->RegisterProduct(otherKey, "0.0");
    // The new record takes a name of its own at once, while the running download keeps the plain
    // name.
    EXPECT_EQ(manager->GetProduct(otherKey).installer.GetInstallerFile(), downloads.Path() / "soft-OTHER-setup.exe");
    EXPECT_EQ(manager->GetProduct(key).installer.GetInstallerFile(), plain) << "while its download runs";
    EXPECT_EQ(StatusOf(*manager, key), "download in progress");

    ASSERT_TRUE(server.WaitForHeld(1));
    // Releases the held download so it can finish.
    server.Release();
    ASSERT_TRUE(PollUntil(*manager, [&] { return StatusOf(*manager, key) != "download in progress"; }));
    EXPECT_EQ(StatusOf(*manager, key), "installer available");
    const fs::path own = downloads.Path() / "soft-ABC-setup.exe";
    // Once the download ends, its verified files move to the record's own name.
    EXPECT_EQ(manager->GetProduct(key).installer.GetInstallerFile(), own);
    EXPECT_EQ(ReadFile(own), installerBytes);
    EXPECT_EQ(DownloadToTheEnd(otherKey), "installer available");
    EXPECT_EQ(ReadFile(downloads.Path() / "soft-OTHER-setup.exe"), other);
    EXPECT_EQ(Entries(downloads.Path()),
              (std::set<std::string>{"soft-ABC-setup.exe", "soft-ABC-setup.exe.confirm", "soft-ABC-setup.exe.lock",
                                     "soft-OTHER-setup.exe", "soft-OTHER-setup.exe.confirm",
                                     "soft-OTHER-setup.exe.lock"}));
    // The move did not start a new download.
    EXPECT_EQ(server.RequestsFor("/files/setup.exe").size(), 1u);
}

// Every name the file system takes works: the ".confirm" name of an installer of up to 247 bytes
// fits (255 here), and so does the file it is written through, for a plain name and for a name
// of its own.
TEST_F(UpdateManagerTest, InstallerNamesUpToTheLongestThatFitsDownloadToTheirEnd)
{
    const std::string plain = std::string(243, 'p') + ".exe";   // 247 bytes
    const std::string shared = std::string(234, 's') + ".exe";  // 238 bytes: "soft-L22-" makes 247
    const struct {
        const char* sku;
        std::string name;
        std::string file;
    } cases[] = {
        {"L11", plain, plain},
        {"L22", shared, "soft-L22-" + shared},
        {"L33", shared, "soft-L33-" + shared},
    };
    for (const auto& c : cases) {
        PublishFile({c.sku, "soft"}, "/" + std::string(c.sku) + "/" + c.name, installerBytes);
        manager->RegisterProduct({c.sku, "soft"}, "0.0");
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sku);
        const ProductKey product{c.sku, "soft"};
        // Each name is 247 bytes: 243 + ".exe" for the plain one, and 9 bytes of "soft-L22-" plus
        // 238 for the others. With ".confirm" (8 bytes) this makes 255.
        ASSERT_EQ(c.file.size(), 247u);
        EXPECT_EQ(manager->GetProduct(product).installer.GetInstallerFile(), downloads.Path() / c.file);
        EXPECT_EQ(DownloadToTheEnd(product), "installer available");
        EXPECT_EQ(ReadFile(downloads.Path() / c.file), installerBytes);
        // Again, as a later launch would: the file stays verified.
        manager->RefreshProduct(product);
        EXPECT_EQ(StatusOf(*manager, product), "installer available");
    }
}

// Two products whose links end in one name of 240 bytes: the names of their own would leave no
// room for ".confirm", so they are shortened, and both download into files of their own.
TEST_F(UpdateManagerTest, TwoLongLinkNamesThatClashStillGiveUsableFiles)
{
    // 236 + 4 = 240 bytes. With "soft-Q1-" (8 bytes) a name of its own would be 248, one more than
    // the 247 that leaves room for ".confirm".
    const std::string name = std::string(236, 'n') + ".exe";
    const std::map<ProductKey, std::string> bytes{{{"Q1", "soft"}, std::string(30000, '1')},
                                                  {{"Q2", "soft"}, std::string(30000, '2')}};
    for (const auto& product : bytes) {
        PublishFile(product.first, "/" + product.first.first + "/" + name, product.second);
        manager->RegisterProduct(product.first, "0.0");
    }
    std::set<std::string> files;
    for (const auto& product : bytes) {
        SCOPED_TRACE(product.first.first);
        EXPECT_EQ(StatusOf(*manager, product.first), "update needed");
        EXPECT_EQ(DownloadToTheEnd(product.first), "installer available");
        const fs::path file = manager->GetProduct(product.first).installer.GetInstallerFile();
        EXPECT_EQ(file.parent_path(), downloads.Path());
        // Whatever shortening is used, each name stays within 247 bytes and inside the download
        // folder.
        EXPECT_LE(file.filename().string().size(), 247u);
        EXPECT_EQ(ReadFile(file), product.second);
        files.insert(file.filename().string());
    }
    // The two shortened names differ, and no error was logged.
    EXPECT_EQ(files.size(), 2u);
    EXPECT_TRUE(ManagerErrors().empty()) << ManagerErrors()[0];
}

// A paused download whose release changed: the launch downloads the current release, from the
// start, and the partial file of the earlier one is gone.
TEST_F(UpdateManagerTest, ALaunchDownloadsTheCurrentReleaseOfAPausedRecord)
{
    for (const bool renamed : {false, true}) {
        const ProductKey product{renamed ? "RENAMED" : "SAME", "soft"};
        const std::string oldName = product.first + ".exe";
        // The same name, or a renamed file for the new release.
        const std::string newName = renamed ? product.first + "-2.exe" : oldName;
        SCOPED_TRACE(newName);
        ReleaseAnswer release = Release(product.first, "v1/" + oldName);
        server.ServeFile("/files/v1/" + oldName, installerBytes);
        Publish(release);
        // A partial file of 1000 bytes of the earlier release makes the record a paused download.
        downloads.WriteFile(oldName, installerBytes.substr(0, 1000));
        manager->RegisterProduct(product, "0.0");
        ASSERT_EQ(StatusOf(*manager, product), "download paused");

        const std::string newer = std::string(30000, 'n') + "ewer";
        server.ServeFile("/files/v2/" + newName, newer);
        release.permalink = server.Url("/files/v2/" + newName);
        // A new version with new bytes, size and digest.
        release.version = "3.0";
        release.size = std::to_string(newer.size());
        release.checksum = Md5Hex(newer);
        Publish(release);
        manager->RefreshProduct(product);
        ASSERT_EQ(StatusOf(*manager, product), "download paused") << "a paused download keeps its file";
        server.ClearRequests();

        // The launch takes the current release and starts it from the beginning.
        ASSERT_TRUE(manager->LaunchDownload(product, false));
        EXPECT_TRUE(PollUntil(*manager, [&] { return StatusOf(*manager, product) != "download in progress"; }));
        EXPECT_EQ(StatusOf(*manager, product), "installer available");
        const Installer& installer = manager->GetProduct(product).installer;
        EXPECT_EQ(installer.GetUrl(), release.permalink);
        EXPECT_EQ(installer.GetInstallerFile(), downloads.Path() / newName);
        EXPECT_EQ(ReadFile(downloads.Path() / newName), newer);
        // No request to the earlier link, and the current one without a Range header.
        EXPECT_TRUE(server.RequestsFor("/files/v1/" + oldName).empty());
        const std::vector<RecordedRequest> requests = server.RequestsFor("/files/v2/" + newName);
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].range, "") << "the earlier release's bytes are not resumed";
        // A renamed release leaves no file at the earlier name.
        if (renamed) {
            EXPECT_FALSE(fs::exists(downloads.Path() / oldName));
        }
    }
}

// Two records whose links swap their names in one refresh over both (the first's new link ends in
// the second's old name and the other way round): neither waits for the other. Each lets the
// files of its earlier link go (a verified download, or a paused one that the other's name
// needs) and is pointed at its current link, and each launch downloads its own current release.
// Without checksums too, where the earlier release's verified file would otherwise pass for the
// current one's.
TEST_F(UpdateManagerTest, RecordsWhoseLinksSwapNamesAreEachPointedAtTheirCurrentLink)
{
    const ProductKey first{"SA", "soft"};
    const ProductKey second{"SB", "soft"};
    const struct {
        const char* set;
        bool withChecksum;
        // The status both records have before their links swap.
        const char* status; // of the downloads of the earlier links
    } cases[] = {
        {"with", true, "installer available"},
        {"without", false, "installer available"},
        {"paused", true, "download paused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.set);
        const std::string set = c.set;
        const bool withChecksum = c.withChecksum;
        const fs::path folder = downloads.Path() / set;
        recorder.reset();
        manager.reset();
        manager = MakeManager(server.Url());
        ASSERT_TRUE(manager->SetDownloadDir(folder.string()));
        PublishFile(first, "/" + set + "/a1/s1.exe", std::string(20000, 'a'), withChecksum);
        PublishFile(second, "/" + set + "/b1/s2.exe", std::string(20000, 'b'), withChecksum);
        // Only for the paused case: partial files at both plain names before registration.
        if (std::string(c.status) == "download paused") {
            fs::create_directory(folder);
            std::ofstream((folder / "s1.exe").string()) << std::string(1000, 'a');
            std::ofstream((folder / "s2.exe").string()) << std::string(1000, 'b');
        }
        for (const ProductKey& product : {first, second}) {
            manager->RegisterProduct(product, "0.0");
            if (std::string(c.status) == "installer available")
                DownloadToTheEnd(product);
            ASSERT_EQ(StatusOf(*manager, product), c.status);
        }

        // The swap: the first's new link ends in "s2.exe" and the second's in "s1.exe".
        const std::map<ProductKey, std::pair<std::string, std::string>> now{
            {first, {"/" + set + "/a2/s2.exe", std::string(20000, 'A')}},
            {second, {"/" + set + "/b2/s1.exe", std::string(20000, 'B')}}};
        for (const auto& product : now)
            PublishFile(product.first, product.second.first, product.second.second, withChecksum);
        // ProcessProductInfo updates both descriptions; RefreshRecords then works out the files of
        // every record in one pass.
        manager->ProcessProductInfo({{first, "0.0"}, {second, "0.0"}});
        manager->RefreshRecords(manager->GetProducts().begin(), manager->GetProducts().end());
        // Both records let go of their earlier files, so the folder is empty.
        EXPECT_EQ(Entries(folder), std::set<std::string>{}) << "the earlier links' files are gone";
        server.ClearRequests();
        for (const auto& product : now) {
            const Installer& installer = manager->GetProduct(product.first).installer;
            EXPECT_EQ(installer.GetUrl(), server.Url(product.second.first));
            EXPECT_EQ(installer.GetInstallerFile(), folder / fs::path(product.second.first).filename());
            // Each record needs its current release.
            EXPECT_EQ(StatusOf(*manager, product.first), "update needed");
            EXPECT_TRUE(manager->LaunchDownload(product.first, false));
        }
        ASSERT_TRUE(PollUntil(*manager, [&] {
            return StatusOf(*manager, first) != "download in progress"
                && StatusOf(*manager, second) != "download in progress";
        }));
        for (const auto& product : now) {
            EXPECT_EQ(StatusOf(*manager, product.first), "installer available");
            EXPECT_EQ(ReadFile(manager->GetProduct(product.first).installer.GetInstallerFile()), product.second.second);
            // One request per current link and none to an earlier one.
            EXPECT_EQ(server.RequestsFor(product.second.first).size(), 1u);
        }
        for (const std::string earlier : {"/a1/s1.exe", "/b1/s2.exe"}) {
            EXPECT_TRUE(server.RequestsFor("/" + set + earlier).empty()) << earlier;
        }
    }
}

// While the install thread has a record's installer, another record comes whose link ends in the
// same name: once the install ends (with success or failure), the record's verified files go
// along to its name of its own, and nothing of it is left at the old name.
TEST_F(UpdateManagerTest, AnInstallerThatRanTakesItsFilesAlongToItsNewName)
{
    const std::string program = ReadFile(TestProgramPath("print_args"));
    for (const char* exitCode : {"0", "1"}) {
        SCOPED_TRACE(std::string("exit code ") + exitCode);
        ScopedEnvironment environment;
        // Sets the exit code of the print_args program, so the install is tried once as a success
        // and once as a failure.
        environment.Set("PRINT_ARGS_EXIT", exitCode);
        const fs::path folder = downloads.Path() / (std::string("exit-") + exitCode);
        recorder.reset();
        manager.reset();
        manager = MakeManager(server.Url());
        // A new recorder for the new manager.
        recorder = std::make_unique<UpdateEventRecorder>(*manager);
        ASSERT_TRUE(manager->SetDownloadDir(folder.string()));
        PublishFile(key, "/files/setup.exe", program);
        manager->RegisterProduct(key, "0.0");
        ASSERT_EQ(DownloadToTheEnd(key), "installer available");
        ASSERT_TRUE(manager->LaunchInstaller(key, true));
        manager->UpdateStates();
        ASSERT_EQ(StatusOf(*manager, key), "install in progress");

        const ProductKey otherKey{"OTHER", "soft"};
        PublishFile(otherKey, "/other/setup.exe", std::string(25000, 'o'));
        // The other record arrives while the install thread has the first record's installer.
        manager->RegisterProduct(otherKey, "0.0");
        EXPECT_EQ(manager->GetProduct(key).installer.GetInstallerFile(), folder / "setup.exe")
            << "kept while the install thread has it";
        ASSERT_TRUE(PollUntil(*manager, [&] {
            const std::vector<std::string> seen = recorder->Events();
            return std::find(seen.begin(), seen.end(), "installed ABC/soft false") != seen.end();
        }));
        // The installer was run with its own path and "/SILENT" as its arguments.
        EXPECT_EQ(ReadFile(folder / "setup.exe.args"), "[" + (folder / "setup.exe").string() + "]\n[/SILENT]\n");
        const fs::path own = folder / "soft-ABC-setup.exe";
        EXPECT_EQ(manager->GetProduct(key).installer.GetInstallerFile(), own);
        // The record is available again and its files moved to its own name after the install
        // ended, whatever the exit code.
        EXPECT_EQ(StatusOf(*manager, key), "installer available");
        EXPECT_EQ(ReadFile(own), program);
        // Only the program's ".args" file remains at the old name.
        EXPECT_EQ(Entries(folder), (std::set<std::string>{"setup.exe.args", "soft-ABC-setup.exe",
                                                          "soft-ABC-setup.exe.confirm", "soft-ABC-setup.exe.lock"}));
    }
}

// A paused download of the folder used before SetDownloadDir: the launch downloads into the
// current folder, afresh, and leaves nothing in the earlier one.
TEST_F(UpdateManagerTest, ALaunchDownloadsIntoTheCurrentFolder)
{
    Publish(Release());
    const fs::path before = downloads.Path() / "before";
    const fs::path now = downloads.Path() / "now";
    fs::create_directory(before);
    ASSERT_TRUE(manager->SetDownloadDir(before.string()));
    // A partial file in the earlier folder makes the record a paused download.
    std::ofstream((before / "setup.exe").string()) << installerBytes.substr(0, 1000);
    manager->RegisterProduct(key, "0.0");
    ASSERT_EQ(StatusOf(*manager, key), "download paused");
    ASSERT_TRUE(manager->SetDownloadDir(now.string()));
    // The record keeps its file in the earlier folder until the next launch.
    ASSERT_EQ(manager->GetProduct(key).installer.GetInstallerFile(), before / "setup.exe") << "kept until a launch";

    server.ClearRequests();
    ASSERT_TRUE(manager->LaunchDownload(key, false));
    ASSERT_TRUE(PollUntil(*manager, [&] { return StatusOf(*manager, key) != "download in progress"; }));
    EXPECT_EQ(StatusOf(*manager, key), "installer available");
    EXPECT_EQ(manager->GetProduct(key).installer.GetInstallerFile(), now / "setup.exe");
    EXPECT_EQ(ReadFile(now / "setup.exe"), installerBytes);
    // The launch downloaded afresh into the current folder and emptied the earlier one.
    EXPECT_EQ(Entries(before), std::set<std::string>{});
    const std::vector<RecordedRequest> requests = server.RequestsFor("/files/setup.exe");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].range, "");
}

// A forced launch (the updater program's) while a download of an earlier link runs: the download
// is stopped, and the record is pointed at its current link, whose release is what is downloaded.
TEST_F(UpdateManagerTest, AForcedLaunchDuringADownloadOfAnEarlierLinkDownloadsTheCurrentOne)
{
    for (const std::string path : {"/v2/setup.exe", "/v2/setup-2.exe"}) {
        SCOPED_TRACE(path);
        const ProductKey product{path == "/v2/setup.exe" ? "SAME" : "RENAMED", "soft"};
        // The v1 file is served again below as a stalled answer, which replaces this one.
        PublishFile(product, "/v1/setup.exe", installerBytes);
        // Held until the forced launch stops it.
        server.ServeFile("/v1/setup.exe", installerBytes, StallingAfter(5000, HttpTestAnswer::untilReleased));
        const fs::path folder = downloads.Path() / product.first;
        recorder.reset();
        manager.reset();
        manager = MakeManager(server.Url());
        ASSERT_TRUE(manager->SetDownloadDir(folder.string()));
        manager->RegisterProduct(product, "0.0");
        ASSERT_TRUE(manager->LaunchDownload(product, false));
        // Waits until the v1 download has written bytes before the link changes.
        ASSERT_TRUE(WaitUntil([&] { return fs::exists(folder / "setup.exe") && fs::file_size(folder / "setup.exe") > 0; }));

        const std::string newer = std::string(30000, 'n') + "ewer";
        PublishFile(product, path, newer);
        manager->RefreshProduct(product);
        // A refresh does not disturb the running download.
        ASSERT_EQ(StatusOf(*manager, product), "download in progress");
        server.ClearRequests();
        // A forced launch stops the running download and points the record at the current link at
        // once.
        ASSERT_TRUE(manager->LaunchDownload(product, true));
        EXPECT_EQ(manager->GetProduct(product).installer.GetUrl(), server.Url(path));
        ASSERT_TRUE(PollUntil(*manager, [&] { return StatusOf(*manager, product) != "download in progress"; }));
        EXPECT_EQ(StatusOf(*manager, product), "installer available");
        const fs::path file = folder / fs::path(path).filename();
        EXPECT_EQ(manager->GetProduct(product).installer.GetInstallerFile(), file);
        EXPECT_EQ(ReadFile(file), newer);
        // The old link is not asked for again.
        EXPECT_TRUE(server.RequestsFor("/v1/setup.exe").empty());
        EXPECT_EQ(server.RequestsFor(path).size(), 1u);
        EXPECT_EQ(Entries(folder), (std::set<std::string>{file.filename().string(), file.filename().string() + ".confirm",
                                                          file.filename().string() + ".lock"}));
    }
}

// The install thread is the process's one: a second manager alive at the same time is refused,
// the first goes on working, and one made after it works as the first did.
TEST_F(UpdateManagerTest, OneManagerAtATime)
{
    Publish(Release());
    try {
        // A second manager throws in its constructor.
        UpdateManager second("", server.Url(), platformWindows);
        ADD_FAILURE() << "a second manager was made";
    } catch (const std::logic_error& error) {
        EXPECT_STREQ(error.what(), "Kelvora::UpdateManager::UpdateManager: another update manager exists in this "
                                   "process; only one may exist at a time");
    }
    manager->RegisterProduct(key, "0.0");
    EXPECT_EQ(DownloadToTheEnd(key), "installer available");

    // Two new managers in turn, each made after the previous one was destroyed.
    for (int generation = 0; generation < 2; ++generation) {
        SCOPED_TRACE("manager " + std::to_string(generation));
        recorder.reset();
        manager.reset();
        manager = MakeManager(server.Url());
        recorder = std::make_unique<UpdateEventRecorder>(*manager);
        // Overwrites the installer with a program that exits with code 0.
        std::ofstream(downloads.String() + "/setup.exe", std::ios::binary)
            << ReadFile(TestProgramPath("exit_zero"));
        const std::string program = ReadFile(downloads.Path() / "setup.exe");
        ReleaseAnswer release = Release();
        release.size = std::to_string(program.size());
        release.checksum = Md5Hex(program);
        Publish(release);
        downloads.WriteFile("setup.exe.confirm", ConfirmJson(release.size, release.checksum));
        manager->RegisterProduct(key, "0.0");
        ASSERT_EQ(StatusOf(*manager, key), "installer available");
        ASSERT_TRUE(manager->LaunchInstaller(key, true));
        // Polls until the install's outcome is announced.
        EXPECT_TRUE(PollUntil(*manager, [&] {
            const std::vector<std::string> seen = recorder->Events();
            return std::find(seen.begin(), seen.end(), "installed ABC/soft false") != seen.end();
        }));
        EXPECT_TRUE(HasMessage("info", "Installation of Kelvora Studio" + (downloads.Path() / "setup.exe").string()
                                           + " complete with status install complete"));
    }
}

TEST_F(UpdateManagerTest, APollLeavesAnUnsupportedReleaseAndADownloadThatHasNotBegunAlone)
{
    ReleaseAnswer release = Release();
    // A minimum platform version that is never met.
    release.platformMin = "99.0";
    Publish(release);
    Publish(Release("IDLE"));
    manager->RegisterProduct(key, "0.0");
    manager->RegisterProduct({"IDLE", "soft"}, "0.0");
    ASSERT_EQ(StatusOf(*manager, key), "latest update doesn't support this OS");
    // No download was started, so the downloader is still idle.
    manager->GetProduct({"IDLE", "soft"}).installer.SetStatus(ProductStatus::DownloadInProgress);
    recorder->Clear();
    for (int i = 0; i < 3; ++i)
        manager->UpdateStates();
    // Polls neither change nor announce either record.
    EXPECT_TRUE(recorder->Events(true).empty());
    EXPECT_EQ(StatusOf(*manager, {"IDLE", "soft"}), "download in progress");

    // The launch's own state check knows nothing of the platform.
    EXPECT_TRUE(manager->LaunchDownload(key, false));
    EXPECT_EQ(StatusOf(*manager, key), "download in progress");
}

TEST_F(UpdateManagerTest, AFinishedInstallerOfNoRecordIsLoggedAndAnnouncesNothing)
{
    Publish(Release());
    manager->RegisterProduct(key, "0.0");
    const fs::path file = downloads.Path() / "stranger.exe";
    // An installer that belongs to no record of the manager.
    Installer stranger("u", file, ProductStatus::Unknown);
    stranger.SetStatus(ProductStatus::InstallInProgress);
    recorder->Clear();
    // Handed to the install thread directly, without any record.
    ASSERT_TRUE(InstallThread::Add(&stranger));
    EXPECT_TRUE(PollUntil(*manager, [&] {
        return HasMessage("error", " Could not find product information for " + file.string()
                                       + " to process completed installer");
    }));
    // The finished installer is logged as an error, and no record changes.
    EXPECT_TRUE(recorder->Events().empty());
    EXPECT_EQ(StatusOf(*manager, key), "update needed");
    // Ends the install thread's singleton while stranger, whose address it was given, still lives.
    CSingleton<InstallThread>::Destroy();
}


// A link is fetched by its scheme: none means http, and one that nothing here speaks ends the
// download at once as an error, which a clean and a new download folder then move on from.
TEST_F(UpdateManagerTest, LinksWithoutASchemeAreFetchedAndFtpOrHttpsLinksEndAsADownloadError)
{
    const struct {
        const char* sku;
        std::string link;
        const char* status;
    } cases[] = {
        {"BARE", server.HostAndPort("/files/setup.exe"), "installer available"},
        {"FTP", "ftp://127.0.0.1:" + std::to_string(server.Port()) + "/files/setup.exe", "download error"},
        {"TLS", "https://127.0.0.1:" + std::to_string(server.Port()) + "/files/setup.exe", "download error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sku);
        const ProductKey product{c.sku, "soft"};
        ReleaseAnswer release = Release(c.sku);
        release.permalink = c.link;
        Publish(release);
        manager->RegisterProduct(product, "0.0");
        ASSERT_EQ(StatusOf(*manager, product), "update needed");
        // The count before the case, so the download error must add exactly one line of the
        // "download" category.
        const size_t errorsBefore = log.Messages("download", "error").size();
        EXPECT_EQ(DownloadToTheEnd(product), c.status);
        if (std::string(c.status) == "download error") {
            EXPECT_EQ(log.Messages("download", "error").size(), errorsBefore + 1);
            // A clean moves a record from "download error" to "update needed".
            EXPECT_TRUE(manager->CleanDownload(product));
            EXPECT_EQ(StatusOf(*manager, product), "update needed");
        }
        // A clean succeeds for every case.
        EXPECT_TRUE(manager->CleanDownload(product));
    }
    const TempDir elsewhere;
    // The folder change is accepted because no record is busy.
    EXPECT_TRUE(manager->SetDownloadDir(elsewhere.String()));
    EXPECT_EQ(server.RequestsFor("/files/setup.exe").size(), 1u) << "the ftp and https links fetched nothing";
}

// A server that sends its answer a byte at a time never meets the time-out of one read; the
// registration must still end within the time-out as a whole.
TEST_F(UpdateManagerTest, ARegistrationEndsWithinTheTimeOutOfATricklingServer)
{
    HttpTestAnswer answer = HttpTestAnswer::Json(Release().Json());
    // The answer's head is sent slowly, spread over time.
    answer.trickleHead = std::chrono::milliseconds(300);
    server.SetAnswer(ResourcesPath("ABC", "soft"), answer);
    const auto start = std::chrono::steady_clock::now();
    manager->RegisterProduct(key, "0.0");
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // The registration must end within the client's time-out plus 1.5 s, even though each read
    // receives something.
    EXPECT_LT(elapsed, HttpClient::timeout + std::chrono::milliseconds(1500));
    // The cut registration leaves the record "unknown" with an error.
    EXPECT_EQ(StatusOf(*manager, key), "unknown");
    EXPECT_TRUE(HasMessage("error", " Could not connect to resources server."));
}

} // namespace
