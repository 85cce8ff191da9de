// The update window in the test's own process, on a private X server, driven by the framework's
// message loop: the texts, progress and buttons that a run leaves behind, which the real program
// shows only for the moment before its window closes.
#include "app/JUCEUpdaterApplication.h"
#include "app/UpdaterLookAndFeel.h"
#include "app/UpdaterWindow.h"

#include "tests/support/ChildProcess.h"
#include "tests/support/FrameworkRoundTrip.h"
#include "tests/support/HttpTestServer.h"
#include "tests/support/JuceForTest.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempDir.h"
#include "tests/support/UpdateManagerProbe.h"
#include "tests/support/UpdaterRelease.h"
#include "tests/support/WaitUntil.h"
#include "tests/support/XvfbServer.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = boost::filesystem;

namespace {

using Kelvora::Updater::UpdaterLookAndFeel;
using Kelvora::Updater::UpdaterPanel;
using Kelvora::Updater::UpdaterWindow;

const std::string sku = "KV-WINDOW";

class UpdaterWindowTest : public testing::Test
{
protected:
    UpdaterWindowTest()
    {
        // The update manager takes the Downloads folder from HOME when it is built.
        environment.Set("HOME", home.String());
        environment.Set("XDG_CONFIG_HOME", (home.Path() / "config").string());
        juce::LookAndFeel::setDefaultLookAndFeel(&lookAndFeel);
    }
    ~UpdaterWindowTest() override { juce::LookAndFeel::setDefaultLookAndFeel(nullptr); }

    // Runs the message loop until the window quits the application; false when it does not
    // within `limitSeconds`.
    static bool RunUntilQuit(int limitSeconds = 90)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limitSeconds);
        while (std::chrono::steady_clock::now() < deadline) {
            if (!juce::MessageManager::getInstance()->runDispatchLoopUntil(50))
                return true;
        }
        return false;
    }

    // Runs the message loop until `condition` holds; false when it does not in time.
    static bool RunUntil(const std::function<bool()>& condition, int limitSeconds = 60)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limitSeconds);
        while (!condition()) {
            if (std::chrono::steady_clock::now() >= deadline ||
                !juce::MessageManager::getInstance()->runDispatchLoopUntil(50))
                return condition();
        }
        return true;
    }

    static UpdaterPanel& Panel(UpdaterWindow& window) { return dynamic_cast<UpdaterPanel&>(*window.getContentComponent()); }
    // A child of the panel by its component ID.
    template <class T>
    static T& Child(UpdaterWindow& window, const juce::String& id)
    {
        auto* child = dynamic_cast<T*>(Panel(window).findChildWithID(id));
        if (child == nullptr)
            throw std::runtime_error("no child " + id.toStdString());
        return *child;
    }
    static juce::String Message(UpdaterWindow& window) { return Child<juce::Label>(window, "message").getText(); }
    static bool BarVisible(UpdaterWindow& window) { return Child<juce::ProgressBar>(window, "progress").isVisible(); }
    static bool ButtonsVisible(UpdaterWindow& window)
    {
        return Child<juce::TextButton>(window, "launch").isVisible() && Child<juce::TextButton>(window, "quit").isVisible();
    }
    static std::string WindowId(UpdaterWindow& window)
    {
        std::ostringstream id;
        id << reinterpret_cast<uintptr_t>(window.getWindowHandle());
        return id.str();
    }
    std::string DownloadedFile() const { return (home.Path() / "Downloads" / "setup").string(); }
    size_t DownloadedSize() const { return fs::exists(DownloadedFile()) ? fs::file_size(DownloadedFile()) : 0; }

    // As in the program, the framework takes itself for a standalone application, and so handles
    // the X errors of a display without a window manager itself instead of Xlib ending the process.
    static bool Standalone()
    {
        juce::JUCEApplicationBase::createInstance = &Kelvora::Updater::CreateApplication;
        return true;
    }

    XvfbServer x;
    TempDir home;
    ScopedEnvironment environment;
    bool standalone = Standalone();
    JuceForTest framework{x.Display()};
    UpdaterLookAndFeel lookAndFeel;
    const std::string installer = ReadFile(TestProgramPath("print_args"));
};

TEST_F(UpdaterWindowTest, StartShowsTheDownloadOnTopAndTheRunEndsWithARelaunchRequest)
{
    HttpTestServer server;
    ServeRelease(server, sku, installer);
    UpdaterWindow window(sku, server.Url());
    window.Start();
    EXPECT_EQ(Message(window), "Downloading latest version...");
    EXPECT_TRUE(window.isVisible());
    EXPECT_TRUE(window.isAlwaysOnTop());
    EXPECT_EQ(window.getName(), "Auto Update");
    EXPECT_EQ(Panel(window).getBounds(), juce::Rectangle<int>(0, 0, 300, 100));
    EXPECT_EQ(window.getWidth(), 300);
    EXPECT_EQ(window.getHeight(), 100);

    ASSERT_TRUE(RunUntilQuit());
    EXPECT_TRUE(window.IsRelaunchRequested());
    EXPECT_EQ(ReadFile(home.Path() / "Downloads" / "setup.args"),
              "[" + (home.Path() / "Downloads" / "setup").string() + "]\n[/SILENT]\n");
    EXPECT_FALSE(fs::exists(home.Path() / "Downloads" / "setup"));
}

TEST_F(UpdaterWindowTest, ANewerReleaseNamedAfterTheDownloadIsDownloadedAndInstalledInstead)
{
    HttpTestServer server;
    ServeRelease(server, sku, installer);
    server.ServeFile("/files/setup-new", installer);
    // The server names a newer release from the second question on: the one asked once the first
    // download was verified.
    server.SetAnswers(ResourcesPath(sku), {HttpTestAnswer::Json(ReleaseJson(sku, server.Url("/files/setup"), installer)),
                                           HttpTestAnswer::Json(ReleaseJson(sku, server.Url("/files/setup-new"), installer))});
    UpdaterWindow window(sku, server.Url());
    window.Start();
    ASSERT_TRUE(RunUntilQuit()) << "the run waits for ever: " << Message(window);
    EXPECT_TRUE(window.IsRelaunchRequested());
    EXPECT_EQ(server.RequestsFor("/files/setup-new").size(), 1u);
    const fs::path downloads = home.Path() / "Downloads";
    EXPECT_EQ(ReadFile(downloads / "setup-new.args"), "[" + (downloads / "setup-new").string() + "]\n[/SILENT]\n");
    EXPECT_FALSE(fs::exists(downloads / "setup.args")) << "the earlier release is not installed";
}

TEST_F(UpdaterWindowTest, FailedChecksumEndsWithUpdateFailed)
{
    HttpTestServer server;
    ServeRelease(server, sku, installer, {}, std::string(32, 'f'));
    UpdaterWindow window(sku, server.Url());
    window.Start();
    ASSERT_TRUE(RunUntilQuit());
    EXPECT_EQ(Message(window), "Update failed.");
    EXPECT_FALSE(window.IsRelaunchRequested());
    EXPECT_TRUE(BarVisible(window));
    EXPECT_FALSE(ButtonsVisible(window));
}

TEST_F(UpdaterWindowTest, FiveRetriesOfADroppedTransferThenUpdateFailed)
{
    HttpTestServer server;
    HttpTestFileOptions options;
    options.adjust = [](HttpTestAnswer& answer, size_t) { answer.dropAfterBytes = 500; };
    ServeRelease(server, sku, installer, options);
    UpdaterWindow window(sku, server.Url());
    window.Start();
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(RunUntilQuit());
    EXPECT_EQ(Message(window), "Update failed.");
    EXPECT_EQ(server.RequestsFor("/files/setup").size(), 6u);
    // Each retry pauses 200 ms on the main thread: five of them at least a second.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1000));
    EXPECT_FALSE(window.IsRelaunchRequested());
}

TEST_F(UpdaterWindowTest, FailedInstallShowsInstallFailedWithButtonsAndKeepsRunning)
{
    environment.Set("PRINT_ARGS_EXIT", "1");
    HttpTestServer server;
    ServeRelease(server, sku, installer);
    UpdaterWindow window(sku, server.Url());
    window.Start();
    ASSERT_TRUE(RunUntil([&] { return ButtonsVisible(window); }));
    EXPECT_EQ(Message(window), "Install failed.");
    EXPECT_FALSE(BarVisible(window));
    // The run goes on until the user decides.
    EXPECT_FALSE(RunUntil([] { return false; }, 1));
    EXPECT_TRUE(window.isVisible());
    EXPECT_FALSE(window.IsRelaunchRequested());

    window.LaunchInstaller();
    EXPECT_FALSE(window.isAlwaysOnTop()) << "the installer's own window must be able to come first";
    const std::string record = (home.Path() / "Downloads" / "setup.args").string();
    EXPECT_TRUE(RunUntil([&] { return ReadFile(record) == "[" + (home.Path() / "Downloads" / "setup").string() + "]\n"; }));
    EXPECT_TRUE(RunUntil([&] { return Message(window) == "Install failed."; }));
    EXPECT_TRUE(ButtonsVisible(window));
}

TEST_F(UpdaterWindowTest, CloseThatXlibHasAlreadyReadEndsTheRunAtTheNextTick)
{
    // The transfer stalls: nothing repaints and no other X traffic comes that would make the
    // connection readable again.
    constexpr size_t part = 3000;
    HttpTestServer server;
    ServeRelease(server, sku, installer, StallingAfter(part, std::chrono::milliseconds(60000)));
    UpdaterWindow window(sku, server.Url());
    window.Start();
    ASSERT_TRUE(RunUntil([&] { return DownloadedSize() == part; }));
    EXPECT_FALSE(RunUntil([] { return false; }, 1)) << "the stall left the loop running";

    // What a window manager sends for its close button; the window's own connection reads it
    // during a round trip, before the event loop's poll could see it.
    ASSERT_EQ(RunChild(TestProgramPath("close_window"), {WindowId(window)}, {{"DISPLAY", x.Display()}}).exitCode, 0);
    FrameworkRoundTrip();
    EXPECT_TRUE(RunUntilQuit()) << "the close waits in Xlib's queue";
    // Left in the queue, the close would be read only with the X traffic of what the stall
    // time-out brings: a resumed transfer.
    EXPECT_EQ(server.RequestsFor("/files/setup").size(), 1u) << "the close waited in Xlib's queue";
    EXPECT_EQ(DownloadedSize(), part);
    EXPECT_FALSE(window.IsRelaunchRequested());
}

TEST_F(UpdaterWindowTest, NoDownloadStartsOnceACloseWasAsked)
{
    // Every transfer is cut off: a window that still polls after the close retries it.
    constexpr size_t part = 1000;
    HttpTestServer server;
    HttpTestFileOptions options;
    options.adjust = [=](HttpTestAnswer& answer, size_t) { answer.dropAfterBytes = part; };
    ServeRelease(server, sku, installer, options);
    UpdaterWindow window(sku, server.Url());
    window.Start();
    ASSERT_TRUE(WaitUntil([&] { return DownloadedSize() == part; }, 30));

    // The close comes before the quit is dispatched; the timer may still tick meanwhile.
    window.closeButtonPressed();
    for (int tick = 0; tick < 20; ++tick) {
        window.timerCallback();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(server.RequestsFor("/files/setup").size(), 1u) << "a download was started after the close";
    EXPECT_EQ(DownloadedSize(), part);
    EXPECT_TRUE(RunUntilQuit());
}

// A close in the moment between the tick that accepts the installer's launch and the poll that
// hands it to the install thread: nothing has started, and nothing does.
TEST_F(UpdaterWindowTest, ACloseBeforeTheInstallerIsHandedOverStartsNothing)
{
    HttpTestServer server;
    ServeRelease(server, sku, installer);
    UpdaterWindow window(sku, server.Url());
    window.Start();
    // Driven tick by tick, without the message loop, so that the close comes right after the tick
    // that launched the installer.
    ASSERT_TRUE(WaitUntil(
        [&] {
            window.timerCallback();
            return Message(window) == "Install in progress...";
        },
        60));
    window.closeButtonPressed();
    for (int tick = 0; tick < 20; ++tick) {
        window.timerCallback();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_FALSE(fs::exists(home.Path() / "Downloads" / "setup.args")) << "the installer ran after the close";
    EXPECT_FALSE(window.IsRelaunchRequested());
    EXPECT_TRUE(RunUntilQuit());
}

TEST_F(UpdaterWindowTest, TheXWindowFirstShownIsTheOneThatStays)
{
    // Whatever a person or a window manager aims at the window once it is on screen (a close)
    // must reach the window that stays.
    struct FirstShown : juce::ComponentListener
    {
        void componentVisibilityChanged(juce::Component& component) override
        {
            if (component.isVisible() && handle == nullptr)
                handle = component.getWindowHandle();
        }
        void* handle = nullptr;
    } firstShown;
    HttpTestServer server;
    ServeRelease(server, sku, installer);
    UpdaterWindow window(sku, server.Url());
    window.addComponentListener(&firstShown);
    window.Start();
    window.removeComponentListener(&firstShown);
    ASSERT_NE(firstShown.handle, nullptr);
    EXPECT_EQ(firstShown.handle, window.getWindowHandle());
    EXPECT_TRUE(window.isAlwaysOnTop());
    ASSERT_TRUE(RunUntilQuit());
}

// The installation finds its verified installer gone (removed after the window launched it,
// before the install thread ran it): the window downloads it afresh for the same silent launch,
// and at most twice for one launch, however often it is removed.
TEST_F(UpdaterWindowTest, InstallationWhoseInstallerWentIsDownloadedAfreshAtMostTwice)
{
    struct Case
    {
        int removals;
        size_t downloads;
        bool ran;
    };
    const Case cases[] = {{1, 2, true}, {5, 3, false}};
    for (const Case& c : cases) {
        fs::remove_all(home.Path() / "Downloads");
        HttpTestServer server;
        ServeRelease(server, sku, installer);
        UpdaterWindow window(sku, server.Url());
        window.Start();
        // Driven tick by tick, without the message loop: between the tick that launches the
        // installer and the one that hands it to the install thread, the file goes.
        int removed = 0;
        bool launched = false;
        const bool settled = WaitUntil(
            [&] {
                window.timerCallback();
                const bool inProgress = Message(window) == "Install in progress...";
                if (inProgress && !launched && removed < c.removals) {
                    fs::remove(DownloadedFile());
                    ++removed;
                }
                launched = inProgress;
                return window.IsRelaunchRequested() || ButtonsVisible(window);
            },
            60);
        ASSERT_TRUE(settled) << c.removals << " removals: " << Message(window);
        EXPECT_EQ(server.RequestsFor("/files/setup").size(), c.downloads) << c.removals << " removals";
        EXPECT_EQ(window.IsRelaunchRequested(), c.ran) << c.removals << " removals";
        const std::string record = ReadFile(home.Path() / "Downloads" / "setup.args");
        EXPECT_EQ(record, c.ran ? "[" + DownloadedFile() + "]\n[/SILENT]\n" : "") << "the launch's own way: silently";
        if (!c.ran) {
            EXPECT_EQ(Message(window), "Install failed.");
        }
    }
}

} // namespace
