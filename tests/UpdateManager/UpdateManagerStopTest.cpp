// What the update manager's stopping calls and its destruction wait for: a download is ended at
// once whatever its server does, and only an installer that already runs is waited for.
#include "UpdateManager/UpdateManager.h"

#include "tests/support/ChildProcess.h"
#include "tests/support/HoldingAnswers.h"
#include "tests/support/HttpTestServer.h"
#include "tests/support/LogTestSeam.h"
#include "tests/support/Md5Hex.h"
#include "tests/support/TempDir.h"
#include "tests/support/UpdateManagerProbe.h"
#include "tests/support/WaitUntil.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <thread>

namespace fs = boost::filesystem;
using namespace Kelvora::UpdateManager;
using namespace std::chrono_literals;

namespace {

class UpdateManagerStopTest : public ::testing::Test
{
protected:
    void SetUp() override { manager = MakeManager(); }
    void TearDown() override { manager.reset(); }

    std::unique_ptr<UpdateManager> MakeManager() const
    {
        auto made = std::make_unique<UpdateManager>("", server.Url(), platformWindows);
        EXPECT_TRUE(made->SetDownloadDir(downloads.String()));
        return made;
    }

    // Describes an installer of `bytes` at `link` in the release of `sku`.
    void Publish(const std::string& sku, const std::string& link, const std::string& bytes)
    {
        ReleaseAnswer release;
        release.sku = sku;
        release.permalink = link;
        release.size = std::to_string(bytes.size());
        release.checksum = Md5Hex(bytes);
        server.SetAnswer(ResourcesPath(sku), HttpTestAnswer::Json(release.Json()));
    }

    LogCapture log{{"update_manager", "download", "install"}};
    TempDir downloads;
    HttpTestServer server;
    std::unique_ptr<UpdateManager> manager;
};

// Each stopping call, against every way a server can hold a download without ever reaching the
// 10 s time-out of one wait, returns at once. When one has not returned `limit` after it began,
// the server is stopped (ending every answer it holds) so that the test still ends.
TEST_F(UpdateManagerStopTest, StoppingCallsReturnAtOnceWhateverTheServerDoes)
{
    const std::string installer(300000, 'i');
    const UnansweredPort unanswered;
    const ProductKey key{"ABC", "soft"};
    const struct {
        const char* name;
        std::function<void(std::unique_ptr<UpdateManager>&)> call;
    } calls[] = {
        {"StopDownload", [&](std::unique_ptr<UpdateManager>& m) { EXPECT_TRUE(m->StopDownload(key, true)); }},
        {"CleanDownload", [&](std::unique_ptr<UpdateManager>& m) { EXPECT_TRUE(m->CleanDownload(key)); }},
        {"LaunchDownload forced", [&](std::unique_ptr<UpdateManager>& m) { EXPECT_TRUE(m->LaunchDownload(key, true)); }},
        {"destruction", [](std::unique_ptr<UpdateManager>& m) { m.reset(); }},
    };
    const auto limit = 5s;
    for (const HoldingAnswer& holding : HoldingAnswers(installer)) {
        for (const auto& call : calls) {
            SCOPED_TRACE(std::string(call.name) + ", " + holding.name);
            if (!manager)
                manager = MakeManager();
            Publish("ABC", holding.Serve(server, unanswered, "/files/setup.exe"), installer);
            manager->RegisterProduct(key, "0.0");
            ASSERT_TRUE(manager->LaunchDownload(key, true));
            // Long enough for the download to be in its phase: the answers hold it for minutes.
            std::this_thread::sleep_for(500ms);
            manager->UpdateStates();
            ASSERT_EQ(StatusOf(*manager, key), "download in progress");
            std::future<void> returned = std::async(std::launch::async, [&] { call.call(manager); });
            const bool atOnce = returned.wait_for(limit) == std::future_status::ready;
            if (!atOnce)
                server.Stop();
            returned.get();
            ASSERT_TRUE(atOnce) << "the call was held by the download";
            // A forced launch started a new download of the same answer: it ends with the manager.
            manager.reset();
        }
    }
}

// Three installers queued by one poll; the manager is destroyed while the first runs. Only that
// one is waited for: the two behind it are never started.
TEST_F(UpdateManagerStopTest, DestructionWaitsForTheRunningInstallerAndStartsNoOther)
{
    const std::string program = ReadFile(TestProgramPath("wait_for_release"));
    const std::vector<std::string> skus = {"A", "B", "C"};
    for (const std::string& sku : skus) {
        const std::string path = "/files/setup-" + sku + ".exe";
        server.ServeFile(path, program);
        Publish(sku, server.Url(path), program);
        const ProductKey key{sku, "soft"};
        manager->RegisterProduct(key, "0.0");
        ASSERT_TRUE(manager->LaunchDownload(key, true));
        ASSERT_TRUE(PollUntil(*manager, [&] { return StatusOf(*manager, key) != "download in progress"; }));
        ASSERT_EQ(StatusOf(*manager, key), "installer available");
        // Should one of the later ones run after all, it ends at once rather than hold the test.
        if (sku != skus.front())
            std::ofstream((downloads.Path() / ("setup-" + sku + ".exe.release")).string()).put('1');
    }
    for (const std::string& sku : skus)
        ASSERT_TRUE(manager->LaunchInstaller({sku, "soft"}, true));
    manager->UpdateStates();
    const fs::path first = downloads.Path() / "setup-A.exe";
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(first.string() + ".started"); }));

    // The running one ends only once the stop is asked: the thread must then start no other.
    std::thread releaser([&] {
        WaitUntil([&] { return log.HasMessage("Stop install thread"); });
        std::ofstream(first.string() + ".release").put('1');
    });
    manager.reset();
    releaser.join();
    EXPECT_EQ(ReadFile(first.string() + ".runs"), "run\n");
    for (const char* sku : {"B", "C"})
        EXPECT_FALSE(fs::exists(downloads.Path() / ("setup-" + std::string(sku) + ".exe.runs"))) << sku << " was started";
}

} // namespace
