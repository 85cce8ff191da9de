// The real updater program, end to end, as a child process on a private X server: against the
// project's HTTP test server and against nginx, with a test program as the installer and another
// as the product to relaunch. What the user sees is checked on screenshots of the X server and
// what the user does is done with real pointer clicks.
#include "app/UpdaterLookAndFeel.h"
#include "app/UpdaterPanel.h"

#include "tests/support/ChildProcess.h"
#include "tests/support/ClosedPort.h"
#include "tests/support/HttpTestServer.h"
#include "tests/support/JuceForTest.h"
#include "tests/support/NginxServer.h"
#include "tests/support/SilentDisplay.h"
#include "tests/support/TempDir.h"
#include "tests/support/UpdateManagerProbe.h"
#include "tests/support/UpdaterRelease.h"
#include "tests/support/WaitUntil.h"
#include "tests/support/XvfbServer.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = boost::filesystem;

namespace {

using Kelvora::Updater::UpdaterLookAndFeel;
using Kelvora::Updater::UpdaterPanel;

const std::string sku = "KV-STUDIO";
const std::string windowTitle = "Auto Update";

// What the window's content looks like with a message and either the bar (at `progress`) or the
// buttons, drawn with the program's own classes over the window's background.
juce::Image ExpectedContent(const std::string& message, bool buttons, double progress = 0.0)
{
    UpdaterLookAndFeel lookAndFeel;
    juce::LookAndFeel::setDefaultLookAndFeel(&lookAndFeel);
    juce::Image image(juce::Image::RGB, 300, 100, true);
    {
        UpdaterPanel panel("main", {}, {});
        panel.setBounds(0, 0, 300, 100);
        panel.SetMessage(message);
        panel.ShowButtons(buttons);
        juce::Graphics g(image);
        g.fillAll(juce::Colours::lightgrey);
        panel.paintEntireComponent(g, false);
        // The bar takes its value on its own timer's tick, which a drawing never waits for: it is
        // drawn over with the value, as the window shows it then (no text for "none").
        auto* bar = dynamic_cast<juce::ProgressBar*>(panel.findChildWithID("progress"));
        if (progress != 0.0 && bar != nullptr && bar->isVisible()) {
            const juce::Graphics::ScopedSaveState state(g);
            g.setOrigin(bar->getPosition());
            g.reduceClipRegion(bar->getLocalBounds());
            const juce::String text = progress >= 0.0 ? juce::String(juce::roundToInt(progress * 100.0)) + "%" : "";
            lookAndFeel.drawProgressBar(g, *bar, bar->getWidth(), bar->getHeight(), progress, text);
        }
    }
    juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
    return image;
}

// The window's content areas, in its own coordinates.
const juce::Rectangle<int> wholeContent(0, 0, 300, 100);
const juce::Rectangle<int> messageArea(0, 0, 300, 50);
const juce::Rectangle<int> barArea(10, 45, 280, 30);

// Pixels of the window's content on the screen, within `area`, that differ clearly from the
// expected drawing.
int DifferingPixels(const Screenshot& shot, const XWindow& window, const juce::Image& expected,
                    const juce::Rectangle<int>& area = wholeContent)
{
    int differing = 0;
    for (int y = area.getY(); y < area.getBottom(); ++y) {
        for (int x = area.getX(); x < area.getRight(); ++x) {
            const uint32_t actual = shot.Pixel(window.x + x, window.y + y);
            const juce::Colour want = expected.getPixelAt(x, y);
            const int dr = std::abs(static_cast<int>((actual >> 16) & 0xff) - want.getRed());
            const int dg = std::abs(static_cast<int>((actual >> 8) & 0xff) - want.getGreen());
            const int db = std::abs(static_cast<int>(actual & 0xff) - want.getBlue());
            differing += std::max({dr, dg, db}) > 40 ? 1 : 0;
        }
    }
    return differing;
}

// The window placed at the screen's corner: where its content lies on its own image.
XWindow AtOrigin(const XWindow& window)
{
    XWindow placed = window;
    placed.x = 0;
    placed.y = 0;
    return placed;
}

class UpdaterProgramTest : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(XvfbServer::Available()) << "Xvfb, xdotool and xwininfo are needed";
        x = std::make_unique<XvfbServer>();
        downloads = home.Path() / "Downloads";
        fs::create_directories(home.Path() / "product");
        product = (home.Path() / "product" / "app").string();
        fs::copy_file(TestProgramPath("print_args"), product);
        installer = ReadFile(TestProgramPath("print_args"));
    }

    static std::string Program() { return UPDATER_PROGRAM; }

    std::map<std::string, std::string> Environment(const std::map<std::string, std::string>& extra = {}) const
    {
        std::map<std::string, std::string> environment{
            {"HOME", home.String()},
            {"XDG_CONFIG_HOME", (home.Path() / "config").string()},
            {"DISPLAY", x->Display()},
        };
        for (const auto& entry : extra)
            environment[entry.first] = entry.second;
        return environment;
    }

    void Serve(HttpTestServer& server, const HttpTestFileOptions& options = {}, const std::string& checksum = "")
    {
        ServeRelease(server, sku, installer, options, checksum);
    }

    std::vector<std::string> Arguments(const std::string& server, const std::vector<std::string>& relaunch) const
    {
        std::vector<std::string> arguments{"--product-sku", sku, "--server", server, "--", product};
        arguments.insert(arguments.end(), relaunch.begin(), relaunch.end());
        return arguments;
    }

    static std::string ModulePath() { return fs::canonical(Program()).string(); }
    static std::string StartLines()
    {
        return "#### Log engine initialization.\nLOG - START THREAD " + ModulePath() + "\n";
    }
    static std::string AllFiveLines()
    {
        return StartLines() + "LOG - STOP THREAD asked " + ModulePath() + "\nLOG FLUSH DONE " + ModulePath() +
               "\n#### Log engine destruction.\n";
    }

    std::string InstallerPath() const { return (downloads / "setup").string(); }
    std::string InstallerArgs() const { return ReadFile(InstallerPath() + ".args"); }
    std::string ProductArgs() const { return ReadFile(product + ".args"); }
    bool Relaunched() const { return fs::exists(product + ".args"); }

    // The relaunched product runs on its own; give it the time to write its record.
    std::string WaitForProductArgs(const std::string& expected) const
    {
        WaitUntil([&] { return ProductArgs() == expected; }, 30);
        return ProductArgs();
    }

    // Starts the updater as a shell starts a foreground job, the leader of a process group of its
    // own, so that a signal to the group (a terminal's Ctrl+C) reaches it and not the test; `pid`
    // is its process number.
    std::unique_ptr<StartedChild> StartAsJob(const std::vector<std::string>& arguments,
                                             const std::map<std::string, std::string>& extra, pid_t& pid) const
    {
        const std::string pidFile = (home.Path() / "updater.pid").string();
        fs::remove(pidFile);
        std::vector<std::string> command{pidFile, Program()};
        command.insert(command.end(), arguments.begin(), arguments.end());
        auto child = std::make_unique<StartedChild>(TestProgramPath("own_group"), command, Environment(extra));
        WaitUntil([&] { const std::string text = ReadFile(pidFile); return !text.empty() && text.back() == '\n'; }, 30);
        pid = static_cast<pid_t>(std::atol(ReadFile(pidFile).c_str()));
        // A signal to pid 0 would reach the test's own process group.
        if (pid <= 0)
            throw std::runtime_error("the updater's process id was not written");
        return child;
    }

    // How the slow installer's runs went, from its own record.
    std::string Runs() const { return ReadFile(InstallerPath() + ".runs"); }
    // Lets the slow installer's run that waits (SLOW_INSTALLER_HOLD) end.
    void ReleaseInstaller() const { std::ofstream(InstallerPath() + ".release").put('1'); }
    // Waits until the silent installer has started its one run; false when it has not in 60 s.
    bool WaitUntilTheInstallerRuns() const
    {
        return WaitUntil([&] { return Runs() == "start /SILENT\n"; }, 60);
    }
    // The run that the slow installer's one silent run ended: exit code 0, no closing log lines
    // (a relaunch) and the product relaunched with "after".
    void ExpectRelaunchedAfterTheInstallation(const ChildResult& result, const std::string& context) const
    {
        EXPECT_EQ(result.exitCode, 0) << context << ": " << result.out << result.err;
        EXPECT_EQ(result.out, StartLines()) << context << ": a relaunch";
        EXPECT_EQ(Runs(), "start /SILENT\nend\n") << context << ": run once, to its end";
        const std::string relaunched = "[" + product + "]\n[after]\n";
        EXPECT_EQ(WaitForProductArgs(relaunched), relaunched) << context;
    }

    // The ways in which the program's connection to the X server is lost.
    enum class XLoss { KillClient, ServerEnd };
    // Kills the connection of the program that owns `window` (xkill), or ends the X server (a
    // logout); false when the kill was not done.
    bool LoseXConnection(XLoss loss, const XWindow& window)
    {
        if (loss == XLoss::KillClient)
            return x->KillClient(window);
        x->Stop();
        return true;
    }

    // Waits until the window shows `message` with the buttons or the bar; false when it does not.
    bool WaitForContent(const XWindow& window, const std::string& message, bool buttons, int limitSeconds = 60,
                        double progress = 0.0)
    {
        const juce::Image expected = ExpectedContent(message, buttons, progress);
        return WaitUntil(
            [&] {
                const Screenshot shot = x->Capture();
                lastDifference = shot.width == 0 ? -1 : DifferingPixels(shot, window, expected);
                return lastDifference >= 0 && lastDifference < 30;
            },
            limitSeconds);
    }

    // Waits until the updater `pid` shows its window, the one that stays: as the program starts,
    // the framework maps a window of the same name for a moment, before the content gives the
    // window its size; and a window made anew (when it stops being always on top) is other than
    // the `replaced` one. False when there is none within `limitSeconds`.
    bool WaitForUpdaterWindow(int pid, XWindow& window, std::string replaced = "", int limitSeconds = 30) const
    {
        return x->WaitForWindow(windowTitle, window, limitSeconds, pid, [&](const XWindow& found) {
            return found.width == wholeContent.getWidth() && found.height == wholeContent.getHeight()
                && found.id != replaced;
        });
    }

    JuceForTest framework;
    std::unique_ptr<XvfbServer> x;
    TempDir home;
    fs::path downloads;
    std::string product;
    std::string installer;
    int lastDifference = -1;
};

TEST_F(UpdaterProgramTest, SuccessRunsTheInstallerSilentlyAndRelaunchesTheProduct)
{
    HttpTestServer server;
    Serve(server);
    const ChildResult result =
        RunChild(Program(), Arguments(server.Url(), {"two words", "--server", "", "--", "x;y"}), Environment(), 120);

    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_EQ(result.out, StartLines()) << "a relaunch ends without the engine's closing lines";
    EXPECT_EQ(InstallerArgs(), "[" + InstallerPath() + "]\n[/SILENT]\n");
    const std::string relaunched = "[" + product + "]\n[two words]\n[--server]\n[]\n[--]\n[x;y]\n";
    EXPECT_EQ(WaitForProductArgs(relaunched), relaunched);
    EXPECT_FALSE(fs::exists(InstallerPath())) << "the installer is removed";
    EXPECT_FALSE(fs::exists(InstallerPath() + ".confirm"));
    const std::vector<RecordedRequest> resources = server.RequestsFor(ResourcesPath(sku));
    ASSERT_FALSE(resources.empty());
    EXPECT_EQ(resources.front().method, "GET");
}

TEST_F(UpdaterProgramTest, SuccessAgainstNginx)
{
    ASSERT_TRUE(NginxServer::Available());
    TempDir root;
    root.WriteFile("files/setup", installer);
    NginxServer nginx(root.String());
    ASSERT_TRUE(nginx.Started()) << nginx.Log();
    root.WriteFile(ResourcesPath(sku).substr(1), ReleaseJson(sku, nginx.Url("/files/setup"), installer));

    const ChildResult result = RunChild(Program(), Arguments(nginx.Url(), {"--flag=1"}), Environment(), 120);

    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_EQ(result.out, StartLines());
    EXPECT_EQ(InstallerArgs(), "[" + InstallerPath() + "]\n[/SILENT]\n");
    EXPECT_EQ(WaitForProductArgs("[" + product + "]\n[--flag=1]\n"), "[" + product + "]\n[--flag=1]\n");
    EXPECT_FALSE(fs::exists(InstallerPath()));
    EXPECT_FALSE(fs::exists(InstallerPath() + ".confirm"));
}

TEST_F(UpdaterProgramTest, UnreachableServerEndsWithOneAndNoWindow)
{
    ClosedPort closed;
    StartedChild child(Program(), Arguments("http://127.0.0.1:" + std::to_string(closed.Number()), {}), Environment());
    bool windowSeen = false;
    while (child.Running() && !windowSeen)
        windowSeen = !x->Windows(windowTitle).empty();
    const ChildResult result = child.Finish(60);

    EXPECT_EQ(result.exitCode, 1) << result.err;
    EXPECT_FALSE(windowSeen);
    EXPECT_EQ(result.out, AllFiveLines());
    EXPECT_FALSE(Relaunched());
}

TEST_F(UpdaterProgramTest, WithoutAUsableDisplayEndsWithOneBeforeAskingTheServerOrWriting)
{
    // A partial download from an earlier run: a start would resume it or remove it.
    fs::create_directories(downloads);
    const std::string partial = "partial installer";
    std::ofstream(InstallerPath(), std::ios::binary) << partial;
    struct Case
    {
        std::string display; // empty: unset
        std::string line;
    };
    // No X server listens on the highest display number.
    const Case cases[] = {
        {"", "Cannot open an X display: DISPLAY is not set.\n"},
        {":65535", "Cannot open the X display that DISPLAY names.\n"},
    };
    HttpTestServer server;
    Serve(server);
    for (const Case& c : cases) {
        const ChildResult result =
            RunChild(Program(), Arguments(server.Url(), {}), Environment({{"DISPLAY", c.display}}), 60);
        EXPECT_EQ(result.exitCode, 1) << "[" << c.display << "] " << result.err;
        EXPECT_EQ(result.err, c.line) << "[" << c.display << "]";
        EXPECT_EQ(result.out, "") << "[" << c.display << "]: nothing was started";
        EXPECT_TRUE(server.Requests().empty()) << "[" << c.display << "]";
        EXPECT_EQ(Entries(downloads), std::set<std::string>{"setup"}) << "[" << c.display << "]";
        EXPECT_EQ(ReadFile(InstallerPath()), partial) << "[" << c.display << "]";
    }
    EXPECT_FALSE(Relaunched());
}

TEST_F(UpdaterProgramTest, ChecksumFailureEndsTheRunWithoutInstallOrRelaunch)
{
    HttpTestServer server;
    Serve(server, {}, std::string(32, '0'));
    const ChildResult result = RunChild(Program(), Arguments(server.Url(), {}), Environment(), 120);

    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_EQ(result.out, AllFiveLines());
    EXPECT_FALSE(fs::exists(InstallerPath() + ".args")) << "no install";
    EXPECT_FALSE(Relaunched());
    EXPECT_FALSE(fs::exists(InstallerPath() + ".confirm"));
}

TEST_F(UpdaterProgramTest, UpdateFailedIsOnScreenBeforeTheWindowCloses)
{
    struct Case
    {
        const char* name;
        HttpTestFileOptions options;
        std::string checksum;
    };
    HttpTestFileOptions dropped;
    dropped.adjust = [](HttpTestAnswer& answer, size_t) { answer.dropAfterBytes = 1000; };
    const Case cases[] = {
        {"checksum mismatch", {}, std::string(32, '0')},
        {"transfer dropped every time", dropped, ""},
    };
    const juce::Image failed = ExpectedContent("Update failed.", false);
    const juce::Image downloading = ExpectedContent("Downloading latest version...", false);
    const uint32_t lightBlue = 0xadd8e6;
    using Clock = std::chrono::steady_clock;
    for (const Case& c : cases) {
        HttpTestServer server;
        // When the installer's last answer went out: the failure comes after it, and the window
        // must stay at least the two seconds the failure is shown for. Measured from the server,
        // not from what the test sees, whose pace a busy machine sets.
        const auto lastAnswer = std::make_shared<std::atomic<Clock::rep>>(0);
        // The installer's answers are held until the window's last image is kept, so that the
        // failure cannot come before.
        struct Gate
        {
            std::mutex mutex;
            bool open = false;
            int held = 0;
        };
        const auto gate = std::make_shared<Gate>();
        HttpTestFileOptions options = c.options;
        options.adjust = [adjust = c.options.adjust, lastAnswer, gate](HttpTestAnswer& answer, size_t index) {
            if (adjust)
                adjust(answer, index);
            {
                const std::lock_guard<std::mutex> lock(gate->mutex);
                if (!gate->open) {
                    answer.stallBeforeHead = HttpTestAnswer::untilReleased;
                    ++gate->held;
                }
            }
            lastAnswer->store(Clock::now().time_since_epoch().count());
        };
        Serve(server, options, c.checksum);
        StartedChild child(Program(), Arguments(server.Url(), {}), Environment());
        XWindow window;
        ASSERT_TRUE(WaitForUpdaterWindow(child.Pid(), window)) << c.name << ": no window";
        ASSERT_TRUE(x->KeepLastImage(window)) << c.name;
        bool anyHeld = false;
        {
            const std::lock_guard<std::mutex> lock(gate->mutex);
            gate->open = true;
            anyHeld = gate->held > 0;
        }
        if (anyHeld) {
            ASSERT_TRUE(server.WaitForHeld(1)) << c.name;
            lastAnswer->store(Clock::now().time_since_epoch().count());
            server.Release();
        }
        // What the window showed as it went: the failure, seen however long the test takes to
        // look.
        const Screenshot last = x->LastImage(90);
        const Clock::time_point gone = Clock::now();
        const ChildResult result = child.Finish(60);
        ASSERT_NE(last.width, 0) << c.name << ": the window's last image was not kept";
        const XWindow atOrigin = AtOrigin(window);
        EXPECT_LT(DifferingPixels(last, atOrigin, failed), 30)
            << c.name << "; pixels that differ from the download's drawing: " << DifferingPixels(last, atOrigin, downloading);
        const auto shownFor = gone - Clock::time_point(Clock::duration(lastAnswer->load()));
        EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(shownFor).count(), 1900)
            << c.name << ": milliseconds from the last answer until the window closed";
        const int textChanged = DifferingPixels(last, atOrigin, downloading, messageArea);
        int filled = 0;
        for (int y = barArea.getY(); y < barArea.getBottom(); ++y)
            for (int px = barArea.getX(); px < barArea.getRight(); ++px)
                filled += last.Pixel(px, y) == lightBlue ? 1 : 0;
        EXPECT_GT(textChanged, 100) << c.name << ": the message is not the download's";
        EXPECT_EQ(filled, 0) << c.name << ": the bar shows no progress";
        EXPECT_EQ(result.exitCode, 0) << c.name << ": " << result.out << result.err;
        EXPECT_EQ(result.out, AllFiveLines()) << c.name;
        EXPECT_FALSE(fs::exists(InstallerPath() + ".args")) << c.name << ": no install";
        EXPECT_FALSE(Relaunched()) << c.name;
    }
}

TEST_F(UpdaterProgramTest, TransferDroppedEveryTimeIsResumedFiveTimesThenFails)
{
    constexpr size_t part = 1000;
    HttpTestServer server;
    HttpTestFileOptions options;
    options.adjust = [=](HttpTestAnswer& answer, size_t) { answer.dropAfterBytes = part; };
    Serve(server, options);
    const ChildResult result = RunChild(Program(), Arguments(server.Url(), {}), Environment(), 120);

    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_EQ(result.out, AllFiveLines());
    const std::vector<RecordedRequest> transfers = server.RequestsFor("/files/setup");
    ASSERT_EQ(transfers.size(), 6u) << "the first transfer and five resumed ones";
    EXPECT_EQ(transfers[0].range, "");
    for (size_t i = 1; i < transfers.size(); ++i)
        EXPECT_EQ(transfers[i].range, "bytes=" + std::to_string(i * part) + "-") << i;
    EXPECT_FALSE(fs::exists(InstallerPath() + ".args")) << "no install";
    EXPECT_FALSE(Relaunched());
}

TEST_F(UpdaterProgramTest, TransferDroppedTwiceIsResumedToTheWholeFile)
{
    installer = ReadFile(TestProgramPath("copy_self"));
    constexpr size_t part = 4000;
    HttpTestServer server;
    HttpTestFileOptions options;
    options.adjust = [=](HttpTestAnswer& answer, size_t index) {
        if (index < 2)
            answer.dropAfterBytes = part;
    };
    Serve(server, options);
    const ChildResult result = RunChild(Program(), Arguments(server.Url(), {"again"}), Environment(), 120);

    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    const std::vector<RecordedRequest> transfers = server.RequestsFor("/files/setup");
    ASSERT_EQ(transfers.size(), 3u);
    EXPECT_EQ(transfers[1].range, "bytes=4000-");
    EXPECT_EQ(transfers[2].range, "bytes=8000-");
    const std::string ran = ReadFile(InstallerPath() + ".self");
    EXPECT_EQ(ran.size(), installer.size());
    EXPECT_TRUE(ran == installer) << "the installer that ran is the file that was served";
    EXPECT_EQ(WaitForProductArgs("[" + product + "]\n[again]\n"), "[" + product + "]\n[again]\n");
}

TEST_F(UpdaterProgramTest, FailedInstallShowsBothButtonsAndQuitEndsWithoutRelaunch)
{
    HttpTestServer server;
    Serve(server);
    StartedChild child(Program(), Arguments(server.Url(), {}), Environment({{"PRINT_ARGS_EXIT", "1"}}));
    XWindow window;
    ASSERT_TRUE(WaitForUpdaterWindow(child.Pid(), window)) << "no window";
    EXPECT_EQ(window.width, 300);
    EXPECT_EQ(window.height, 100);
    ASSERT_TRUE(x->MovePointer(0, 0));
    EXPECT_TRUE(WaitForContent(window, "Install failed.", true)) << "differing pixels: " << lastDifference;
    EXPECT_EQ(InstallerArgs(), "[" + InstallerPath() + "]\n[/SILENT]\n");
    // Not the screen of another state: the bar with the progress message differs clearly.
    {
        const Screenshot shot = x->Capture();
        EXPECT_GT(DifferingPixels(shot, window, ExpectedContent("Install in progress...", false)), 300);
    }

    ASSERT_TRUE(x->Click(window.x + 225, window.y + 63)) << "Quit";
    const ChildResult result = child.Finish(60);
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_EQ(result.out, AllFiveLines());
    EXPECT_FALSE(Relaunched());
}

TEST_F(UpdaterProgramTest, LaunchInstallerButtonRunsTheInstallerWithoutSilent)
{
    HttpTestServer server;
    Serve(server);
    StartedChild child(Program(), Arguments(server.Url(), {}), Environment({{"PRINT_ARGS_EXIT", "1"}}));
    XWindow window;
    ASSERT_TRUE(WaitForUpdaterWindow(child.Pid(), window));
    ASSERT_TRUE(x->MovePointer(0, 0));
    ASSERT_TRUE(WaitForContent(window, "Install failed.", true)) << "differing pixels: " << lastDifference;

    ASSERT_TRUE(x->Click(window.x + 75, window.y + 63)) << "Launch Installer";
    EXPECT_TRUE(WaitUntil([&] { return InstallerArgs() == "[" + InstallerPath() + "]\n"; }, 60)) << InstallerArgs();
    // It fails again: the buttons are still there for the user.
    ASSERT_TRUE(x->MovePointer(0, 0));
    EXPECT_TRUE(WaitForContent(window, "Install failed.", true)) << "differing pixels: " << lastDifference;

    ASSERT_TRUE(x->Click(window.x + 225, window.y + 63));
    const ChildResult result = child.Finish(60);
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_FALSE(Relaunched());
}

// "Launch Installer" asks the server again before it starts anything: a close that comes while
// that answer is awaited ends the run there, and the installer is not run again.
TEST_F(UpdaterProgramTest, ACloseWhileLaunchInstallerAsksTheServerStartsNothing)
{
    const struct {
        const char* name;
        bool signal;
    } cases[] = {{"close button", false}, {"SIGTERM", true}};
    for (const auto& c : cases) {
        fs::remove_all(downloads);
        HttpTestServer server;
        Serve(server);
        pid_t pid = 0;
        const std::unique_ptr<StartedChild> child = StartAsJob(Arguments(server.Url(), {}), {{"PRINT_ARGS_EXIT", "1"}}, pid);
        XWindow window;
        ASSERT_TRUE(WaitForUpdaterWindow(pid, window)) << c.name;
        ASSERT_TRUE(x->MovePointer(0, 0));
        ASSERT_TRUE(WaitForContent(window, "Install failed.", true)) << c.name << ": " << lastDifference;
        const std::string firstRun = InstallerArgs();
        ASSERT_EQ(firstRun, "[" + InstallerPath() + "]\n[/SILENT]\n") << c.name;

        // The answer to the button's question is held until the close has reached the program.
        HttpTestAnswer held = HttpTestAnswer::Json(ReleaseJson(sku, server.Url("/files/setup"), installer));
        held.stallBeforeHead = HttpTestAnswer::untilReleased;
        server.SetAnswer(ResourcesPath(sku), held);
        ASSERT_TRUE(x->Click(window.x + 75, window.y + 63)) << "Launch Installer";
        ASSERT_TRUE(server.WaitForHeld(1)) << c.name;
        if (c.signal) {
            ASSERT_EQ(kill(pid, SIGTERM), 0) << c.name;
            ASSERT_TRUE(WaitUntil([&] { return !SignalPending(pid, SIGTERM); })) << c.name;
        } else {
            ASSERT_TRUE(x->RequestClose(window)) << c.name;
        }
        server.Release();
        const ChildResult result = child->Finish(60);
        EXPECT_EQ(result.exitCode, 0) << c.name << ": " << result.out << result.err;
        EXPECT_EQ(InstallerArgs(), firstRun) << c.name << ": the installer ran again";
        EXPECT_FALSE(Relaunched()) << c.name;
    }
}

TEST_F(UpdaterProgramTest, LaunchInstallerPressedWhileTheInstallerRunsDoesNotStartItAgain)
{
    installer = ReadFile(TestProgramPath("slow_installer"));
    HttpTestServer server;
    Serve(server);
    // Each run lasts until the test lets it go.
    StartedChild child(Program(), Arguments(server.Url(), {}),
                       Environment({{"SLOW_INSTALLER_HOLD", "1"}, {"SLOW_INSTALLER_EXIT", "1"}}));
    const std::string runs = InstallerPath() + ".runs";
    // How many runs started and how many ended, from the installer's own record.
    const auto count = [&](const std::string& word) {
        std::istringstream lines(ReadFile(runs));
        int n = 0;
        for (std::string line; std::getline(lines, line);)
            n += line.compare(0, word.size(), word) == 0 ? 1 : 0;
        return n;
    };
    XWindow window;
    ASSERT_TRUE(WaitForUpdaterWindow(child.Pid(), window));
    ASSERT_TRUE(WaitUntil([&] { return count("start") == 1; })) << ReadFile(runs);
    ReleaseInstaller();
    ASSERT_TRUE(x->MovePointer(0, 0));
    ASSERT_TRUE(WaitForContent(window, "Install failed.", true)) << "differing pixels: " << lastDifference;
    ASSERT_EQ(count("start"), 1);
    EXPECT_EQ(ReadFile(runs), "start /SILENT\nend\n");

    const int launchX = window.x + 75;
    const int launchY = window.y + 63;
    struct Case
    {
        const char* name;
        int clicks;
        std::chrono::milliseconds apart;
    };
    const Case cases[] = {
        {"two clicks 1.2 s apart", 2, std::chrono::milliseconds(1200)},
        {"three quick clicks", 3, std::chrono::milliseconds(0)},
    };
    int expected = 1;
    for (const Case& c : cases) {
        ASSERT_TRUE(x->Click(launchX, launchY)) << c.name;
        for (int i = 1; i < c.clicks; ++i) {
            std::this_thread::sleep_for(c.apart);
            ASSERT_TRUE(x->ClickInPlace()) << c.name;
        }
        ++expected;
        // The clicks after the first came before the run they started ended: it runs once, and a
        // queued second run would start as soon as it ends, well within one more run's time. The
        // run is let go once the program has taken the clicks in: it draws the window anew after
        // them, as X hands it its events in order.
        ASSERT_TRUE(WaitUntil([&] { return count("start") == expected; })) << c.name << ": " << ReadFile(runs);
        // Made anew at the first launch from the button, when it stopped being always on top.
        XWindow current;
        ASSERT_TRUE(WaitForUpdaterWindow(child.Pid(), current, window.id)) << c.name;
        ASSERT_TRUE(x->CoverAndUncover(current)) << c.name;
        ASSERT_TRUE(x->MovePointer(0, 0));
        ASSERT_TRUE(WaitForContent(current, "Install in progress...", true)) << c.name << ": differing pixels "
                                                                               << lastDifference;
        ReleaseInstaller();
        EXPECT_TRUE(WaitUntil([&] { return count("end") == expected; }, 30)) << c.name << ": " << ReadFile(runs);
        EXPECT_FALSE(WaitUntil([&] { return count("start") > expected; }, 5)) << c.name << ": " << ReadFile(runs);
        EXPECT_EQ(count("start"), expected) << c.name;
    }
    std::string record = "start /SILENT\nend\n";
    for (int i = 1; i < expected; ++i)
        record += "start\nend\n";
    EXPECT_EQ(ReadFile(runs), record) << "the button runs the installer without /SILENT";

    ASSERT_TRUE(x->MovePointer(0, 0));
    EXPECT_TRUE(WaitForContent(window, "Install failed.", true)) << "differing pixels: " << lastDifference;
    ASSERT_TRUE(x->Click(window.x + 225, window.y + 63)) << "Quit";
    const ChildResult result = child.Finish(60);
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_FALSE(Relaunched());
}

TEST_F(UpdaterProgramTest, CloseButtonDuringDownloadEndsWithoutRelaunchAndKeepsThePartialFile)
{
    constexpr size_t part = 3000;
    HttpTestServer server;
    Serve(server, StallingAfter(part, std::chrono::milliseconds(60000)));
    StartedChild child(Program(), Arguments(server.Url(), {}), Environment());
    XWindow window;
    ASSERT_TRUE(WaitForUpdaterWindow(child.Pid(), window));
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(InstallerPath()) && fs::file_size(InstallerPath()) == part; }, 60));

    ASSERT_TRUE(x->RequestClose(window));
    const ChildResult result = child.Finish(60);
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_EQ(result.out, AllFiveLines());
    EXPECT_FALSE(Relaunched());
    EXPECT_FALSE(fs::exists(InstallerPath() + ".args")) << "no install";
    EXPECT_EQ(server.RequestsFor("/files/setup").size(), 1u) << "no request after the close";
    ASSERT_TRUE(fs::exists(InstallerPath())) << "the partial file is kept";
    EXPECT_EQ(fs::file_size(InstallerPath()), part);
}

TEST_F(UpdaterProgramTest, CommandLineWithoutUsableSkuPrintsTheUsageAndEndsWithOne)
{
    const std::string usage =
        "Usage: updater --product-sku SKU [-- RELAUNCH_ARG [RELAUNCH_ARG ...]]\n"
        "Example: updater --product-sku myproduct -- \"/Application/Kelvora/My Product.app\" myarg1 myarg2\n";
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--server", "http://127.0.0.1:1"},
        {"--product-sku"},
        {"--product-sku", "A", "--product-sku"},
        {"--product-sku", ""},
        {"--server", "--product-sku"},
        {"--server", "--product-sku", "A"},
        {"--PRODUCT-SKU", "A"},
        {"-product-sku", "A"},
        {"--", "--product-sku", "A"},
        {"A", "B", "C"},
    };
    for (const std::vector<std::string>& arguments : cases) {
        std::string shown;
        for (const std::string& argument : arguments)
            shown += "[" + argument + "]";
        const ChildResult result = RunChild(Program(), arguments, Environment(), 60);
        EXPECT_EQ(result.exitCode, 1) << shown << ": " << result.err;
        EXPECT_EQ(result.out, usage) << shown << ": the usage lines alone, no log engine";
        EXPECT_EQ(result.err, "") << shown;
    }
}

TEST_F(UpdaterProgramTest, CommandLineOptionsTakeTheNextArgumentAndTheLastOneWins)
{
    HttpTestServer server;
    ClosedPort closed;
    const std::string unreachable = "http://127.0.0.1:" + std::to_string(closed.Number());
    struct Case
    {
        std::vector<std::string> arguments;
        std::string sku; // the one asked for; the server answers 404, so each run ends with 1
    };
    const Case cases[] = {
        {{"--product-sku", "A", "--product-sku", "B", "--server", server.Url()}, "B"},
        {{"--product-sku", "A", "--server", unreachable, "--server", server.Url()}, "A"},
        {{"--server", server.Url(), "--product-sku", "--", "X"}, "--"},
        {{"--product-sku", "--server", "--server", server.Url()}, "--server"},
        {{"ignored", "--product-sku", "C", "also", "--server", server.Url(), "--", "--server", unreachable}, "C"},
    };
    for (const Case& c : cases) {
        server.ClearRequests();
        const ChildResult result = RunChild(Program(), c.arguments, Environment(), 60);
        EXPECT_EQ(result.exitCode, 1) << c.sku << ": " << result.err;
        EXPECT_EQ(result.out, AllFiveLines()) << c.sku;
        const std::vector<RecordedRequest> requests = server.Requests();
        ASSERT_EQ(requests.size(), 1u) << c.sku;
        EXPECT_EQ(requests.front().path, ResourcesPath(c.sku));
    }
}

TEST_F(UpdaterProgramTest, RelaunchedProductGetsExactlyTheTextsThatFollowedTheSeparator)
{
    // A program whose path ends with a quote, beside the usual one.
    const std::string quotedProduct = (home.Path() / "product" / "app\"").string();
    fs::copy_file(TestProgramPath("print_args"), quotedProduct);
    struct Case
    {
        std::string program;
        std::vector<std::string> arguments;
    };
    const Case cases[] = {
        {product, {"--title=\"My App\"", "\"lead", "trail\"", "\"both\"", "in\"side", "\"", "\"\"", "\"\"\"", "",
                   "--product-sku", "a b"}},
        {quotedProduct, {"plain"}},
    };
    for (const Case& c : cases) {
        HttpTestServer server;
        Serve(server);
        std::vector<std::string> arguments{"--product-sku", sku, "--server", server.Url(), "--", c.program};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const ChildResult result = RunChild(Program(), arguments, Environment(), 120);
        EXPECT_EQ(result.exitCode, 0) << c.program << ": " << result.out << result.err;
        std::string expected = "[" + c.program + "]\n";
        for (const std::string& argument : c.arguments)
            expected += "[" + argument + "]\n";
        const std::string record = c.program + ".args";
        WaitUntil([&] { return ReadFile(record) == expected; }, 30);
        EXPECT_EQ(ReadFile(record), expected) << c.program;
    }
}

TEST_F(UpdaterProgramTest, RelaunchThatCannotStartEndsWithOneAfterTheCleanUp)
{
    TempDir other;
    const std::string notExecutable = other.WriteFile("text", "not a program\n").string();
    const std::vector<std::vector<std::string>> relaunches = {
        {""}, {"\""}, {"\"\""}, {(other.Path() / "missing").string()}, {notExecutable}, {other.String()},
        // A bare name is a file in the current folder, never one found in PATH.
        {"print_args"},
    };
    for (const std::vector<std::string>& relaunch : relaunches) {
        HttpTestServer server;
        Serve(server);
        std::vector<std::string> arguments{"--product-sku", sku, "--server", server.Url(), "--"};
        arguments.insert(arguments.end(), relaunch.begin(), relaunch.end());
        const ChildResult result =
            RunChild(Program(), arguments, Environment({{"PATH", fs::path(TestProgramPath("print_args")).parent_path().string()}}), 120);
        EXPECT_EQ(result.exitCode, 1) << relaunch.front() << ": " << result.err;
        EXPECT_EQ(result.out, AllFiveLines()) << relaunch.front();
        EXPECT_EQ(InstallerArgs(), "[" + InstallerPath() + "]\n[/SILENT]\n") << "the update itself went through";
        fs::remove(InstallerPath() + ".args");
    }
}

TEST_F(UpdaterProgramTest, SuccessWithoutRelaunchArgumentsEndsNormally)
{
    HttpTestServer server;
    Serve(server);
    const ChildResult result =
        RunChild(Program(), {"--product-sku", sku, "--server", server.Url(), "--"}, Environment(), 120);
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_EQ(result.out, AllFiveLines());
    EXPECT_EQ(InstallerArgs(), "[" + InstallerPath() + "]\n[/SILENT]\n");
}

TEST_F(UpdaterProgramTest, ReaderOfStandardOutputThatWentAwayDoesNotStopTheUpdate)
{
    HttpTestServer server;
    Serve(server);
    const std::string code = (home.Path() / "exit-code").string();
    // The reader is gone before the updater starts.
    std::vector<std::string> arguments{"-c", "{ sleep 0.5; \"$0\" \"$@\"; echo $? > " + code + "; } | true", Program()};
    const std::vector<std::string> updater = Arguments(server.Url(), {"after"});
    arguments.insert(arguments.end(), updater.begin(), updater.end());
    const ChildResult result = RunChild("/bin/sh", arguments, Environment(), 120);

    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(WaitUntil([&] { return !ReadFile(code).empty(); }, 30));
    EXPECT_EQ(ReadFile(code), "0\n");
    EXPECT_EQ(WaitForProductArgs("[" + product + "]\n[after]\n"), "[" + product + "]\n[after]\n");
}

// A close, through the window manager or a signal, while the silent installer runs: the window
// goes on drawing, the installer is never stopped, and once it has ended the run ends as it would
// have without the close: the installer's files removed and the product relaunched.
TEST_F(UpdaterProgramTest, CloseOrSignalDuringTheInstallationWaitsForTheInstallerThenRelaunches)
{
    ASSERT_TRUE(XvfbServer::WindowManagerAvailable()) << "openbox is needed";
    installer = ReadFile(TestProgramPath("slow_installer"));
    struct Case
    {
        const char* name;
        std::function<bool(pid_t, const XWindow&)> close;
    };
    const Case cases[] = {
        {"the window manager's close button",
         [&](pid_t, const XWindow& window) {
             int closeX = 0;
             int closeY = 0;
             XvfbServer::CloseButtonOf(window, closeX, closeY);
             return x->Click(closeX, closeY);
         }},
        {"Alt+F4", [&](pid_t, const XWindow&) { return x->PressKeys("alt+F4"); }},
        {"Ctrl+C (SIGINT to the process group)", [](pid_t pid, const XWindow&) { return kill(-pid, SIGINT) == 0; }},
        {"SIGTERM", [](pid_t pid, const XWindow&) { return kill(pid, SIGTERM) == 0; }},
        {"SIGHUP", [](pid_t pid, const XWindow&) { return kill(pid, SIGHUP) == 0; }},
    };
    for (const Case& c : cases) {
        // A desktop of its own for each case: the window manager remembers the windows it saw.
        x = std::make_unique<XvfbServer>();
        ASSERT_TRUE(x->StartWindowManager()) << c.name;
        fs::remove_all(downloads);
        fs::remove(product + ".args");
        HttpTestServer server;
        Serve(server);
        pid_t pid = 0;
        // The installer runs until the test has seen what the close did.
        const std::unique_ptr<StartedChild> child =
            StartAsJob(Arguments(server.Url(), {"after"}), {{"SLOW_INSTALLER_HOLD", "1"}}, pid);
        ASSERT_GT(pid, 0) << c.name;
        XWindow window;
        ASSERT_TRUE(WaitForUpdaterWindow(pid, window, "", 90))
            << c.name << ": running " << child->Running() << ", installer runs [" << Runs() << "]";
        ASSERT_TRUE(WaitUntilTheInstallerRuns()) << c.name << ": " << Runs();

        ASSERT_TRUE(c.close(pid, window)) << c.name;
        // Drawn anew after the close: a window whose main thread waits for the installer cannot.
        ASSERT_TRUE(x->CoverAndUncover(window)) << c.name;
        ASSERT_TRUE(WaitForUpdaterWindow(pid, window)) << c.name;
        ASSERT_TRUE(x->MovePointer(0, 0));
        EXPECT_TRUE(WaitForContent(window, "Install in progress...", false, 30, -1.0))
            << c.name << ": differing pixels " << lastDifference;

        ReleaseInstaller();
        ExpectRelaunchedAfterTheInstallation(child->Finish(60), c.name);
        EXPECT_FALSE(fs::exists(InstallerPath())) << c.name;
        EXPECT_FALSE(fs::exists(InstallerPath() + ".confirm")) << c.name;
    }
}

// A close or a signal while an installer started from "Launch Installer" runs and then fails:
// the window says the installation goes on, and the run ends as soon as the installer has,
// without waiting at "Install failed.".
TEST_F(UpdaterProgramTest, CloseOrSignalDuringAFailingInstallationEndsTheRunWhenTheInstallerEnds)
{
    installer = ReadFile(TestProgramPath("slow_installer"));
    struct Case
    {
        const char* name;
        std::function<bool(pid_t, const XWindow&)> close;
    };
    const Case cases[] = {
        {"Quit", [&](pid_t, const XWindow& window) { return x->Click(window.x + 225, window.y + 63); }},
        {"Ctrl+C (SIGINT to the process group)", [](pid_t pid, const XWindow&) { return kill(-pid, SIGINT) == 0; }},
        {"SIGTERM", [](pid_t pid, const XWindow&) { return kill(pid, SIGTERM) == 0; }},
    };
    for (const Case& c : cases) {
        fs::remove_all(downloads);
        HttpTestServer server;
        Serve(server);
        pid_t pid = 0;
        // Each run of the installer lasts until the test lets it go.
        const std::unique_ptr<StartedChild> child = StartAsJob(
            Arguments(server.Url(), {}), {{"SLOW_INSTALLER_HOLD", "1"}, {"SLOW_INSTALLER_EXIT", "1"}}, pid);
        XWindow window;
        ASSERT_TRUE(WaitForUpdaterWindow(pid, window)) << c.name;
        ASSERT_TRUE(WaitUntilTheInstallerRuns()) << c.name << ": " << Runs();
        ReleaseInstaller();
        ASSERT_TRUE(x->MovePointer(0, 0));
        ASSERT_TRUE(WaitForContent(window, "Install failed.", true)) << c.name << ": " << lastDifference;
        ASSERT_TRUE(x->Click(window.x + 75, window.y + 63)) << c.name << ": Launch Installer";
        ASSERT_TRUE(WaitUntil([&] { return Runs() == "start /SILENT\nend\nstart\n"; }, 30)) << c.name << ": " << Runs();
        // The window is made anew when it stops being always on top.
        ASSERT_TRUE(WaitForUpdaterWindow(pid, window, window.id)) << c.name;

        ASSERT_TRUE(c.close(pid, window)) << c.name;
        ASSERT_TRUE(x->MovePointer(0, 0));
        // Only a run that waits for the installer draws this after the close: the buttons gone.
        EXPECT_TRUE(WaitForContent(window, "Install in progress...", false, 30, -1.0))
            << c.name << ": differing pixels " << lastDifference;

        ReleaseInstaller();
        const ChildResult result = child->Finish(60);
        EXPECT_EQ(result.exitCode, 0) << c.name << ": " << result.out << result.err;
        EXPECT_EQ(result.out, AllFiveLines()) << c.name;
        EXPECT_EQ(Runs(), "start /SILENT\nend\nstart\nend\n") << c.name;
        EXPECT_FALSE(Relaunched()) << c.name;
    }
}

// SIGINT (to the whole process group, as from a terminal), SIGTERM and SIGHUP are closes: during
// a download the run ends at once and the partial file stays to be resumed; at "Install failed."
// the run ends.
TEST_F(UpdaterProgramTest, SignalDuringADownloadOrAtInstallFailedEndsTheRun)
{
    constexpr size_t part = 3000;
    struct Case
    {
        const char* name;
        int signal;
        bool toGroup;
    };
    const Case cases[] = {
        {"SIGINT to the process group", SIGINT, true},
        {"SIGTERM", SIGTERM, false},
        {"SIGHUP", SIGHUP, false},
    };
    for (const Case& c : cases) {
        const auto send = [&](pid_t pid) { return kill(c.toGroup ? -pid : pid, c.signal) == 0; };
        {
            fs::remove_all(downloads);
            HttpTestServer server;
            Serve(server, StallingAfter(part, std::chrono::milliseconds(60000)));
            pid_t pid = 0;
            const std::unique_ptr<StartedChild> child = StartAsJob(Arguments(server.Url(), {}), {}, pid);
            XWindow window;
            ASSERT_TRUE(WaitForUpdaterWindow(pid, window)) << c.name;
            ASSERT_TRUE(WaitUntil([&] { return fs::exists(InstallerPath()) && fs::file_size(InstallerPath()) == part; }, 60));
            ASSERT_TRUE(send(pid)) << c.name;
            const ChildResult result = child->Finish(60);
            EXPECT_EQ(result.exitCode, 0) << c.name << " during the download: " << result.out << result.err;
            EXPECT_EQ(result.out, AllFiveLines()) << c.name;
            EXPECT_EQ(server.RequestsFor("/files/setup").size(), 1u) << c.name;
            ASSERT_TRUE(fs::exists(InstallerPath())) << c.name << ": the partial file is kept";
            EXPECT_EQ(fs::file_size(InstallerPath()), part) << c.name;
        }
        {
            fs::remove_all(downloads);
            HttpTestServer server;
            Serve(server);
            pid_t pid = 0;
            const std::unique_ptr<StartedChild> child =
                StartAsJob(Arguments(server.Url(), {}), {{"PRINT_ARGS_EXIT", "1"}}, pid);
            XWindow window;
            ASSERT_TRUE(WaitForUpdaterWindow(pid, window)) << c.name;
            ASSERT_TRUE(x->MovePointer(0, 0));
            ASSERT_TRUE(WaitForContent(window, "Install failed.", true)) << c.name << ": " << lastDifference;
            ASSERT_TRUE(send(pid)) << c.name;
            const ChildResult result = child->Finish(60);
            EXPECT_EQ(result.exitCode, 0) << c.name << " at Install failed.: " << result.out << result.err;
            EXPECT_EQ(result.out, AllFiveLines()) << c.name;
            EXPECT_FALSE(Relaunched()) << c.name;
        }
    }
}

// Once the download is verified the server is asked again, from the window's poll. A close that
// comes while that answer is awaited, or an answer that names no release to install any more,
// ends the run there: no installer runs and nothing is relaunched.
TEST_F(UpdaterProgramTest, AfterTheDownloadACloseDuringTheServersAnswerOrAWithdrawnReleaseStartsNoInstaller)
{
    enum class Act { CloseButton, Signal, Destroy, Withdraw };
    struct Case
    {
        const char* name;
        Act act;
        // The answer once the download is verified, when the release is withdrawn.
        std::function<HttpTestAnswer(const ReleaseAnswer&)> withdrawn;
    };
    const Case cases[] = {
        {"close button", Act::CloseButton, nullptr},
        {"SIGTERM", Act::Signal, nullptr},
        {"window destroyed by another client", Act::Destroy, nullptr},
        {"release withdrawn: the installed version named",
         Act::Withdraw,
         [](ReleaseAnswer release) {
             release.version = "0.0";
             return HttpTestAnswer::Json(release.Json());
         }},
        {"release withdrawn: not found", Act::Withdraw, [](const ReleaseAnswer&) { return HttpTestAnswer::Status(404); }},
        {"release withdrawn: an empty list", Act::Withdraw,
         [](const ReleaseAnswer&) { return HttpTestAnswer::Json(R"({"total": 0, "resources": []})"); }},
    };
    for (const Case& c : cases) {
        fs::remove_all(downloads);
        HttpTestServer server;
        Serve(server);
        // The second answer is scripted before the program starts: the download may end before
        // the test is back from finding the window.
        const ReleaseAnswer release = ReleaseOf(sku, server.Url("/files/setup"), installer);
        HttpTestAnswer after = c.withdrawn ? c.withdrawn(release) : HttpTestAnswer::Json(release.Json());
        // Held until the close has reached the program.
        if (c.act != Act::Withdraw)
            after.stallBeforeHead = HttpTestAnswer::untilReleased;
        server.SetAnswers(ResourcesPath(sku), {HttpTestAnswer::Json(ReleaseJson(sku, server.Url("/files/setup"), installer)), after});
        pid_t pid = 0;
        const std::unique_ptr<StartedChild> child = StartAsJob(Arguments(server.Url(), {}), {}, pid);
        XWindow window;
        ASSERT_TRUE(WaitForUpdaterWindow(pid, window)) << c.name;
        if (c.act != Act::Withdraw) {
            ASSERT_TRUE(server.WaitForHeld(1)) << c.name;
        }
        switch (c.act) {
        case Act::CloseButton:
            ASSERT_TRUE(x->RequestClose(window)) << c.name;
            break;
        case Act::Signal:
            ASSERT_EQ(kill(pid, SIGTERM), 0) << c.name;
            ASSERT_TRUE(WaitUntil([&] { return !SignalPending(pid, SIGTERM); })) << c.name;
            break;
        case Act::Destroy:
            ASSERT_TRUE(x->DestroyWindow(window)) << c.name;
            break;
        case Act::Withdraw:
            break;
        }
        server.Release();
        const ChildResult result = child->Finish(60);
        EXPECT_EQ(result.exitCode, 0) << c.name << ": " << result.out << result.err;
        EXPECT_GE(server.RequestsFor(ResourcesPath(sku)).size(), 2u) << c.name << ": asked again after the download";
        EXPECT_FALSE(fs::exists(InstallerPath() + ".args")) << c.name << ": no install";
        EXPECT_FALSE(Relaunched()) << c.name;
        EXPECT_EQ(server.RequestsFor("/files/setup").size(), 1u) << c.name;
    }
}

// An answer after the download that does not name the release, but only because the server fails
// (500) or the answer is cut short, says nothing of the release: the verified installer runs.
TEST_F(UpdaterProgramTest, AfterTheDownloadAFailingServerStillInstalls)
{
    const struct {
        const char* name;
        std::function<HttpTestAnswer()> after;
    } cases[] = {
        {"500", [] { return HttpTestAnswer::Status(500); }},
        {"answer cut short",
         [] {
             HttpTestAnswer cut = HttpTestAnswer::Json(R"({"total": 0, "resources": []})");
             cut.dropAfterBytes = 5;
             return cut;
         }},
    };
    for (const auto& c : cases) {
        fs::remove_all(downloads);
        fs::remove(product + ".args");
        HttpTestServer server;
        Serve(server);
        server.SetAnswers(ResourcesPath(sku),
                          {HttpTestAnswer::Json(ReleaseJson(sku, server.Url("/files/setup"), installer)), c.after()});
        const ChildResult result = RunChild(Program(), Arguments(server.Url(), {"after"}), Environment(), 120);
        EXPECT_EQ(result.exitCode, 0) << c.name << ": " << result.out << result.err;
        EXPECT_GE(server.RequestsFor(ResourcesPath(sku)).size(), 2u) << c.name << ": asked again after the download";
        EXPECT_EQ(InstallerArgs(), "[" + InstallerPath() + "]\n[/SILENT]\n") << c.name;
        const std::string relaunched = "[" + product + "]\n[after]\n";
        EXPECT_EQ(WaitForProductArgs(relaunched), relaunched) << c.name;
    }
}

TEST_F(UpdaterProgramTest, SignalDuringTheRegistrationEndsTheRunBeforeAnyDownloadOrWindow)
{
    HttpTestServer server;
    Serve(server);
    // The release's answer is held; the signal comes while the program waits for it, and the
    // answer once the program has taken the signal.
    HttpTestAnswer held = HttpTestAnswer::Json(ReleaseJson(sku, server.Url("/files/setup"), installer));
    held.stallBeforeHead = HttpTestAnswer::untilReleased;
    server.SetAnswer(ResourcesPath(sku), held);
    pid_t pid = 0;
    const std::unique_ptr<StartedChild> child = StartAsJob(Arguments(server.Url(), {}), {}, pid);
    ASSERT_TRUE(server.WaitForHeld(1));
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    ASSERT_TRUE(WaitUntil([&] { return !SignalPending(pid, SIGTERM); }));
    server.Release();
    bool windowSeen = false;
    while (child->Running() && !windowSeen)
        windowSeen = !x->Windows(windowTitle).empty();
    const ChildResult result = child->Finish(60);
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_EQ(result.out, AllFiveLines());
    EXPECT_FALSE(windowSeen);
    EXPECT_TRUE(server.RequestsFor("/files/setup").empty()) << "nothing is downloaded";
    EXPECT_FALSE(fs::exists(InstallerPath()));
}

TEST_F(UpdaterProgramTest, InstallerStartsInAProcessGroupOfItsOwnWithDefaultSignalHandling)
{
    installer = ReadFile(TestProgramPath("print_signal_state"));
    HttpTestServer server;
    Serve(server);
    pid_t pid = 0;
    const std::unique_ptr<StartedChild> child = StartAsJob(Arguments(server.Url(), {}), {}, pid);
    const ChildResult result = child->Finish(120);
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_EQ(ReadFile(InstallerPath() + ".signals"), "group own INT default TERM default HUP default PIPE default mask empty\n")
        << "a terminal's Ctrl+C must not reach the installer";
}

// "xdotool windowclose" destroys the window from another client: the run ends as a close does.
TEST_F(UpdaterProgramTest, WindowDestroyedByAnotherClientEndsTheRunAsACloseDoes)
{
    constexpr size_t part = 3000;
    {
        SCOPED_TRACE("during a download");
        HttpTestServer server;
        Serve(server, StallingAfter(part, std::chrono::milliseconds(60000)));
        StartedChild child(Program(), Arguments(server.Url(), {}), Environment());
        XWindow window;
        ASSERT_TRUE(WaitForUpdaterWindow(child.Pid(), window));
        ASSERT_TRUE(WaitUntil([&] { return fs::exists(InstallerPath()) && fs::file_size(InstallerPath()) == part; }, 60));
        ASSERT_TRUE(x->DestroyWindow(window));
        const ChildResult result = child.Finish(60);
        EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
        EXPECT_EQ(result.out, AllFiveLines());
        EXPECT_EQ(server.RequestsFor("/files/setup").size(), 1u);
        EXPECT_EQ(fs::file_size(InstallerPath()), part);
        EXPECT_FALSE(Relaunched());
    }
    {
        SCOPED_TRACE("at Install failed.");
        fs::remove_all(downloads);
        HttpTestServer server;
        Serve(server);
        StartedChild child(Program(), Arguments(server.Url(), {}), Environment({{"PRINT_ARGS_EXIT", "1"}}));
        XWindow window;
        ASSERT_TRUE(WaitForUpdaterWindow(child.Pid(), window));
        ASSERT_TRUE(x->MovePointer(0, 0));
        ASSERT_TRUE(WaitForContent(window, "Install failed.", true)) << lastDifference;
        ASSERT_TRUE(x->DestroyWindow(window));
        const ChildResult result = child.Finish(60);
        EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
        EXPECT_EQ(result.out, AllFiveLines());
        EXPECT_FALSE(Relaunched());
    }
    {
        SCOPED_TRACE("during the installation");
        fs::remove_all(downloads);
        installer = ReadFile(TestProgramPath("slow_installer"));
        HttpTestServer server;
        Serve(server);
        // The installer runs until the window was destroyed.
        StartedChild child(Program(), Arguments(server.Url(), {"again"}), Environment({{"SLOW_INSTALLER_HOLD", "1"}}));
        XWindow window;
        ASSERT_TRUE(WaitForUpdaterWindow(child.Pid(), window));
        ASSERT_TRUE(WaitUntilTheInstallerRuns()) << Runs();
        ASSERT_TRUE(x->DestroyWindow(window));
        ReleaseInstaller();
        const ChildResult result = child.Finish(60);
        EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
        EXPECT_EQ(Runs(), "start /SILENT\nend\n");
        EXPECT_EQ(WaitForProductArgs("[" + product + "]\n[again]\n"), "[" + product + "]\n[again]\n");
    }
}

// While the window waits at "Install failed.", the installer removed or changed by someone else
// starts nothing and changes no text; "Launch Installer" then downloads the release afresh, with
// its progress, and runs it without /SILENT.
TEST_F(UpdaterProgramTest, InstallerRemovedOrChangedWhileWaitingIsDownloadedAfreshByLaunchInstaller)
{
    struct Case
    {
        const char* name;
        std::function<void(const std::string&)> change;
    };
    const Case cases[] = {
        {"removed", [](const std::string& path) { fs::remove(path); }},
        {"rewritten", [](const std::string& path) { std::ofstream(path, std::ios::binary) << "someone else's"; }},
    };
    constexpr size_t part = 1000;
    const juce::Image failedWithButtons = ExpectedContent("Install failed.", true);
    for (const Case& c : cases) {
        fs::remove_all(downloads);
        HttpTestServer server;
        // The fresh download is held after a part until it has been seen, and so is each resumed
        // one should the program's stall time-out end a hold first.
        HttpTestFileOptions held;
        held.adjust = [=](HttpTestAnswer& answer, size_t index) {
            if (index >= 1) {
                answer.stallAfterBytes = part;
                answer.stallFor = HttpTestAnswer::untilReleased;
            }
        };
        Serve(server, held);
        StartedChild child(Program(), Arguments(server.Url(), {}), Environment({{"PRINT_ARGS_EXIT", "1"}}));
        XWindow window;
        ASSERT_TRUE(WaitForUpdaterWindow(child.Pid(), window)) << c.name;
        ASSERT_TRUE(x->MovePointer(0, 0));
        ASSERT_TRUE(WaitForContent(window, "Install failed.", true)) << c.name << ": " << lastDifference;
        fs::remove(InstallerPath() + ".args");

        c.change(InstallerPath());
        // Many polls later: still the failure and its buttons, and nothing asked of the server.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        EXPECT_TRUE(WaitForContent(window, "Install failed.", true)) << c.name << ": " << lastDifference;
        EXPECT_EQ(server.RequestsFor("/files/setup").size(), 1u) << c.name;

        ASSERT_TRUE(x->Click(window.x + 75, window.y + 63)) << c.name << ": Launch Installer";
        ASSERT_TRUE(WaitUntil([&] { return server.RequestsFor("/files/setup").size() == 2; }, 30)) << c.name;
        EXPECT_EQ(server.RequestsFor("/files/setup")[1].range, "") << c.name << ": the whole file again";
        // The download, shown as one: its message, and the bar in place of the buttons.
        ASSERT_TRUE(x->MovePointer(0, 0));
        const juce::Image downloading = ExpectedContent("Downloading latest version...", false);
        EXPECT_TRUE(WaitUntil(
            [&] {
                const Screenshot shot = x->Capture();
                return shot.width != 0 && DifferingPixels(shot, window, downloading, messageArea) < 30 &&
                       DifferingPixels(shot, window, failedWithButtons, wholeContent) > 300;
            },
            60))
            << c.name;
        ASSERT_TRUE(server.WaitForHeld(1)) << c.name;
        server.Release();

        EXPECT_TRUE(WaitUntil([&] { return InstallerArgs() == "[" + InstallerPath() + "]\n"; }, 60))
            << c.name << ": " << InstallerArgs();
        // The window is made anew when it stops being always on top.
        ASSERT_TRUE(WaitForUpdaterWindow(child.Pid(), window, window.id)) << c.name;
        ASSERT_TRUE(x->MovePointer(0, 0));
        EXPECT_TRUE(WaitForContent(window, "Install failed.", true)) << c.name << ": " << lastDifference;
        ASSERT_TRUE(x->Click(window.x + 225, window.y + 63)) << c.name << ": Quit";
        const ChildResult result = child.Finish(60);
        EXPECT_EQ(result.exitCode, 0) << c.name << ": " << result.out << result.err;
        EXPECT_FALSE(Relaunched()) << c.name;
    }
}

// At "Install failed.", "Launch Installer" that finds nothing to run and nothing to download
// (something that is no file took the installer's name, or the server names no release any more)
// says so: "Update failed." in place of the buttons, and the run ends with nothing started.
TEST_F(UpdaterProgramTest, LaunchInstallerWithNothingToRunOrDownloadEndsWithUpdateFailed)
{
    struct Case
    {
        const char* name;
        std::function<void(HttpTestServer&)> change;
    };
    const Case cases[] = {
        {"a folder at the installer's name",
         [&](HttpTestServer&) {
             fs::remove(InstallerPath());
             fs::create_directory(InstallerPath());
         }},
        {"the release withdrawn",
         [&](HttpTestServer& server) { server.SetAnswer(ResourcesPath(sku), HttpTestAnswer::Status(404)); }},
    };
    for (const Case& c : cases) {
        fs::remove_all(downloads);
        HttpTestServer server;
        Serve(server);
        StartedChild child(Program(), Arguments(server.Url(), {}), Environment({{"PRINT_ARGS_EXIT", "1"}}));
        XWindow window;
        ASSERT_TRUE(WaitForUpdaterWindow(child.Pid(), window)) << c.name;
        ASSERT_TRUE(x->MovePointer(0, 0));
        ASSERT_TRUE(WaitForContent(window, "Install failed.", true)) << c.name << ": " << lastDifference;
        fs::remove(InstallerPath() + ".args");
        c.change(server);

        // Update failed. is shown for two seconds only: it is looked for on the window's last image.
        ASSERT_TRUE(x->KeepLastImage(window)) << c.name;
        ASSERT_TRUE(x->Click(window.x + 75, window.y + 63)) << c.name << ": Launch Installer";
        EXPECT_LT(DifferingPixels(x->LastImage(90), AtOrigin(window), ExpectedContent("Update failed.", false)), 30)
            << c.name;
        const ChildResult result = child.Finish(60);
        EXPECT_EQ(result.exitCode, 0) << c.name << ": " << result.out << result.err;
        EXPECT_EQ(result.out, AllFiveLines()) << c.name;
        EXPECT_FALSE(fs::exists(InstallerPath() + ".args")) << c.name << ": nothing ran";
        EXPECT_EQ(server.RequestsFor("/files/setup").size(), 1u) << c.name << ": nothing downloaded";
        EXPECT_FALSE(Relaunched()) << c.name;
    }
}

} // namespace

TEST_F(UpdaterProgramTest, SecondUpdaterForTheSameProductEndsAtOnceAndLeavesTheFirstAlone)
{
    installer = ReadFile(TestProgramPath("slow_installer"));
    const std::string inUse = "Another updater is already updating " + sku + ".\n";
    enum class Phase { Downloading, Installing, AtInstallFailed, AtOnce, NewerRelease, NewerReleaseLinkedHome };
    struct Case
    {
        const char* name;
        Phase phase;
        std::map<std::string, std::string> installerEnvironment;
    };
    // The first's installer is held until the second has ended (but where the first waits at
    // "Install failed."): the first is at work for as long as the second runs, however slowly.
    const Case cases[] = {
        {"during the first's download", Phase::Downloading, {{"SLOW_INSTALLER_HOLD", "1"}}},
        {"during the first's installation", Phase::Installing, {{"SLOW_INSTALLER_HOLD", "1"}}},
        {"while the first waits at Install failed.", Phase::AtInstallFailed, {{"SLOW_INSTALLER_EXIT", "1"}}},
        {"started at the same moment", Phase::AtOnce, {{"SLOW_INSTALLER_HOLD", "1"}}},
        // The second would download another file: the product, not the file, is what is in use.
        {"after the server named a newer release", Phase::NewerRelease, {{"SLOW_INSTALLER_HOLD", "1"}}},
        // The same Downloads folder, reached through a symbolic link to the home folder.
        {"through a linked home, after a newer release", Phase::NewerReleaseLinkedHome, {{"SLOW_INSTALLER_HOLD", "1"}}},
    };
    for (const Case& c : cases) {
        fs::remove_all(downloads);
        fs::remove(product + ".args");
        HttpTestServer server;
        // The first request for the installer stops after a part for longer than the download's
        // stall time-out, so the first updater is downloading for ten seconds; the resumed
        // request gets the rest.
        Serve(server, StallingAfter(3000, std::chrono::milliseconds(30000), 0));
        const auto partHeld = [&] { return fs::exists(InstallerPath()) && fs::file_size(InstallerPath()) >= 3000; };

        std::vector<ChildResult> results;
        if (c.phase == Phase::AtOnce) {
            StartedChild one(Program(), Arguments(server.Url(), {}), Environment(c.installerEnvironment));
            StartedChild two(Program(), Arguments(server.Url(), {}), Environment(c.installerEnvironment));
            ASSERT_TRUE(WaitUntil([&] { return !one.Running() || !two.Running(); }, 120)) << c.name;
            ReleaseInstaller();
            results.push_back(one.Finish(120));
            results.push_back(two.Finish(120));
            // Whichever came second: the other one is the first.
            if (results[0].exitCode == 1)
                std::swap(results[0], results[1]);
        } else {
            StartedChild first(Program(), Arguments(server.Url(), {}), Environment(c.installerEnvironment));
            XWindow window;
            ASSERT_TRUE(WaitForUpdaterWindow(first.Pid(), window)) << c.name;
            if (c.phase == Phase::Downloading) {
                ASSERT_TRUE(WaitUntil(partHeld, 60)) << c.name;
            }
            const bool newer = c.phase == Phase::NewerRelease || c.phase == Phase::NewerReleaseLinkedHome;
            if (c.phase == Phase::Installing || newer) {
                ASSERT_TRUE(WaitUntilTheInstallerRuns()) << c.name << ": " << Runs();
            }
            if (newer) {
                ReleaseAnswer release = ReleaseOf(sku, server.Url("/files/setup2"), installer);
                release.version = "3.0";
                server.SetAnswer(ResourcesPath(sku), HttpTestAnswer::Json(release.Json()));
                server.ServeFile("/files/setup2", installer);
            }
            if (c.phase == Phase::AtInstallFailed) {
                ASSERT_TRUE(x->MovePointer(0, 0));
                ASSERT_TRUE(WaitForContent(window, "Install failed.", true)) << c.name << ": " << lastDifference;
            }
            std::map<std::string, std::string> secondEnvironment;
            if (c.phase == Phase::NewerReleaseLinkedHome) {
                const fs::path linked = home.Path().string() + "-linked";
                fs::remove(linked);
                fs::create_symlink(home.Path(), linked);
                secondEnvironment["HOME"] = linked.string();
            }
            const ChildResult second = RunChild(Program(), Arguments(server.Url(), {}), Environment(secondEnvironment), 60);
            fs::remove(home.Path().string() + "-linked");
            // The first's installer, held so far, ends once the second has.
            if (c.phase != Phase::AtInstallFailed)
                ReleaseInstaller();
            if (c.phase == Phase::AtInstallFailed) {
                // Still waiting for the person, with its files as they were.
                EXPECT_TRUE(first.Running()) << c.name;
                EXPECT_EQ(Entries(downloads), (std::set<std::string>{"setup", "setup.confirm", "setup.lock", "setup.runs"}))
                    << c.name;
                ASSERT_TRUE(x->Click(window.x + 225, window.y + 63)) << c.name << ": Quit";
            }
            results.push_back(first.Finish(120));
            results.push_back(second);
        }

        const ChildResult& first = results[0];
        const ChildResult& second = results[1];
        EXPECT_EQ(second.exitCode, 1) << c.name << ": " << second.out << second.err;
        EXPECT_EQ(second.err, inUse) << c.name;
        EXPECT_EQ(second.out, AllFiveLines()) << c.name;
        EXPECT_EQ(first.exitCode, 0) << c.name << ": " << first.out << first.err;
        EXPECT_EQ(first.err, "") << c.name;
        // The installer ran once, from the first, and only the first downloaded it.
        EXPECT_EQ(Runs(), "start /SILENT\nend\n") << c.name;
        EXPECT_EQ(server.RequestsFor("/files/setup").size(), 2u) << c.name << ": a part, then the rest";
        EXPECT_TRUE(server.RequestsFor("/files/setup2").empty()) << c.name;
        if (c.phase == Phase::AtInstallFailed) {
            EXPECT_FALSE(Relaunched()) << c.name;
            EXPECT_EQ(Entries(downloads), (std::set<std::string>{"setup", "setup.confirm", "setup.runs"})) << c.name;
        } else {
            // The relaunched product runs on its own.
            EXPECT_TRUE(WaitUntil([&] { return Relaunched(); }, 30)) << c.name;
            EXPECT_EQ(Entries(downloads), std::set<std::string>{"setup.runs"}) << c.name << ": nothing else is left";
        }
    }
}

// The connection to the X server lost while the silent installer runs: the program's connection
// killed (xkill, "xdotool windowkill") or the server's end (a logout). The window is gone, but the
// installer runs on to its end, a termination signal meanwhile is still a close, and the run then
// ends as it would have without the loss: the installer's files removed and the product relaunched.
TEST_F(UpdaterProgramTest, LostXConnectionDuringTheInstallationWaitsForTheInstallerThenRelaunches)
{
    installer = ReadFile(TestProgramPath("slow_installer"));
    struct Case
    {
        const char* name;
        XLoss loss;
        bool signal;
    };
    const Case cases[] = {
        {"connection killed", XLoss::KillClient, false},
        {"connection killed, then SIGTERM", XLoss::KillClient, true},
        {"X server ended", XLoss::ServerEnd, false},
        {"X server ended, then SIGTERM", XLoss::ServerEnd, true},
    };
    for (const Case& c : cases) {
        x = std::make_unique<XvfbServer>();
        fs::remove_all(downloads);
        fs::remove(product + ".args");
        HttpTestServer server;
        Serve(server);
        pid_t pid = 0;
        // The installer runs until the loss (and the signal) have reached the program.
        const std::unique_ptr<StartedChild> child =
            StartAsJob(Arguments(server.Url(), {"after"}), {{"SLOW_INSTALLER_HOLD", "1"}}, pid);
        XWindow window;
        ASSERT_TRUE(WaitForUpdaterWindow(pid, window)) << c.name;
        ASSERT_TRUE(WaitUntilTheInstallerRuns()) << c.name << ": " << Runs();

        ASSERT_TRUE(LoseXConnection(c.loss, window)) << c.name;
        if (c.signal) {
            ASSERT_EQ(kill(pid, SIGTERM), 0) << c.name;
            ASSERT_TRUE(WaitUntil([&] { return !SignalPending(pid, SIGTERM); })) << c.name;
        }
        EXPECT_TRUE(child->Running()) << c.name << ": the installer still runs";

        ReleaseInstaller();
        const ChildResult result = child->Finish(60);
        ExpectRelaunchedAfterTheInstallation(result, c.name);
        EXPECT_EQ(result.err, "") << c.name;
        EXPECT_EQ(Entries(downloads), std::set<std::string>{"setup.runs"}) << c.name << ": nothing else is left";
    }
}

// The connection to the X server lost during a download ends the run at once, as a close does:
// exit code 0, the partial file kept for the next run, no further request, nothing relaunched.
TEST_F(UpdaterProgramTest, LostXConnectionDuringADownloadEndsTheRunAndKeepsThePartialFile)
{
    constexpr size_t part = 3000;
    struct Case
    {
        const char* name;
        XLoss loss;
    };
    const Case cases[] = {
        {"connection killed", XLoss::KillClient},
        {"X server ended", XLoss::ServerEnd},
    };
    for (const Case& c : cases) {
        x = std::make_unique<XvfbServer>();
        fs::remove_all(downloads);
        HttpTestServer server;
        // The transfer stops after a part, for as long as the program stays.
        Serve(server, StallingAfter(part, HttpTestAnswer::untilReleased));
        StartedChild child(Program(), Arguments(server.Url(), {}), Environment());
        XWindow window;
        ASSERT_TRUE(WaitForUpdaterWindow(child.Pid(), window)) << c.name;
        ASSERT_TRUE(WaitUntil([&] { return fs::exists(InstallerPath()) && fs::file_size(InstallerPath()) == part; }, 60))
            << c.name;

        ASSERT_TRUE(LoseXConnection(c.loss, window)) << c.name;
        const ChildResult result = child.Finish(60);
        EXPECT_EQ(result.exitCode, 0) << c.name << ": " << result.out << result.err;
        EXPECT_EQ(result.out, AllFiveLines()) << c.name;
        EXPECT_EQ(result.err, "") << c.name;
        EXPECT_EQ(server.RequestsFor("/files/setup").size(), 1u) << c.name;
        ASSERT_TRUE(fs::exists(InstallerPath())) << c.name << ": the partial file is kept";
        EXPECT_EQ(fs::file_size(InstallerPath()), part) << c.name;
        EXPECT_FALSE(Relaunched()) << c.name;
    }
}

// The termination signals are taken from the program's start: one that comes while the X display
// is being opened, whose server never answers, ends the run at once as a close does, with exit
// code 0, neither by the signal's default action nor by waiting for the display for ever; nothing
// is written and the server is asked nothing.
TEST_F(UpdaterProgramTest, SignalWhileTheDisplayOpensEndsTheRunAtOnce)
{
    const struct {
        const char* name;
        int signal;
    } cases[] = {{"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}, {"SIGINT", SIGINT}};
    HttpTestServer server;
    Serve(server);
    for (const auto& c : cases) {
        SilentDisplay display;
        pid_t pid = 0;
        const std::unique_ptr<StartedChild> child =
            StartAsJob(Arguments(server.Url(), {}), {{"DISPLAY", display.Display()}}, pid);
        ASSERT_TRUE(display.WaitForClient()) << c.name;
        ASSERT_EQ(kill(pid, c.signal), 0) << c.name;
        // The display stays silent: the run must end without it.
        const ChildResult result = child->Finish(60);
        display.Close();
        EXPECT_EQ(result.exitCode, 0) << c.name << ": " << result.out << result.err;
        EXPECT_EQ(result.err, "") << c.name;
        EXPECT_EQ(result.out, "") << c.name;
        EXPECT_TRUE(server.Requests().empty()) << c.name;
    }
}

// The connection to the X server lost while the first request to the server is awaited: the run
// ends once that request returns, as after a signal then, before anything is downloaded or shown.
TEST_F(UpdaterProgramTest, LostXConnectionDuringTheRegistrationEndsTheRunBeforeAnyDownload)
{
    HttpTestServer server;
    Serve(server);
    HttpTestAnswer held = HttpTestAnswer::Json(ReleaseJson(sku, server.Url("/files/setup"), installer));
    held.stallBeforeHead = HttpTestAnswer::untilReleased;
    server.SetAnswer(ResourcesPath(sku), held);
    StartedChild child(Program(), Arguments(server.Url(), {}), Environment());
    ASSERT_TRUE(server.WaitForHeld(1));
    x->Stop();
    server.Release();
    const ChildResult result = child.Finish(60);
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_EQ(result.out, AllFiveLines());
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(server.RequestsFor("/files/setup").empty()) << "nothing is downloaded";
    EXPECT_FALSE(fs::exists(InstallerPath()));
}
