// The program's one visible window, "Auto Update", and the driver of the update: it registers
// the product, starts its download, polls the update manager every 50 ms and reacts to its
// product changes with texts, progress, retries of a paused download, the silent install, the
// failure buttons and the relaunch request. Main thread only.
#pragma once

#include "UpdateManager/UpdateManager.h"
#include "app/UpdaterPanel.h"
#include "common/EventSource.h"
#include "platform/InstanceLock.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace Kelvora {
namespace Updater {

class UpdaterWindow : public juce::DocumentWindow,
                      public IEventListener<UpdateManager::ProductChangedEvent>,
                      public juce::Timer
{
public:
    // An empty server means the built-in default. `closeAsked`, when given, is asked right after
    // the registration request and before the window acts on a poll: true when the run was asked
    // to end meanwhile (a signal that the event loop has not reported yet).
    UpdaterWindow(const std::string& sku, const std::string& server, std::function<bool()> closeAsked = {});
    // Stops the timer and the listening, then the update manager joins its threads.
    ~UpdaterWindow() override;

    // The person's close: the close button, the window manager's close, "Quit", a termination
    // signal, the window destroyed by another client, the connection to the X server lost.
    // During an installation the run waits for the installer and then ends as it would have
    // without the close (a relaunch after a success); at any other time it ends at once, and
    // nothing more is downloaded or started.
    void closeButtonPressed() override;

    // Holds the product's name for this process (platform/InstanceLock), registers the product
    // and starts the download, then shows the window and starts the timer. Ends the process with
    // exit code 1 when the update cannot start; no window is shown then (another updater of the
    // product, or a process that holds its installer file, is named on standard error).
    // When the run was asked to end during the registration (or the X connection was lost
    // meanwhile), asks the application to quit instead, without a download or a window.
    virtual void Start();
    virtual void Stop();

    void OnEvent(const UpdateManager::ProductChangedEvent& event) override;
    void timerCallback() override;
    // The "Launch Installer" button, while the window waits at "Install failed.": asks the server
    // again, then starts the installer (not silently) when it is available, or, when the
    // installer was removed or changed meanwhile, downloads it afresh and then starts it. When
    // there is neither (the server names no release any more, or something that is no file has
    // the installer's name) the update has failed: "Update failed." and the end of the run.
    void LaunchInstaller();

    bool IsRelaunchRequested() const { return relaunchRequested; }

    // A second top-level window: created, never shown or filled.
    class SecondaryWindow : public juce::DocumentWindow
    {
    public:
        explicit SecondaryWindow(const std::string& title);
        void closeButtonPressed() override;
    };

private:
    // "download error" or "error": "Install failed." with the buttons once the install was
    // launched (the end of the run when a close is waiting), else the end of the run ("Update
    // failed." when an event announced it).
    void ShowFailure(bool fromEvent);
    // Asks the update manager to run the verified installer; the installation is then in progress
    // for this window until its outcome is announced.
    void LaunchInstall(bool silent);
    // The installation found no installer of this release to run (removed or changed since its
    // verification): downloads it afresh for the same launch, a bounded number of times.
    void InstallerGone();
    // Downloads the release afresh and runs it as `silent` says once it is verified.
    void DownloadAfresh(bool silent);
    // The release that was being downloaded to be installed needs downloading again ("update
    // needed": a newer one was named meanwhile): downloads it, at most maxDownloadRetries times
    // in a run, then the run fails.
    void DownloadAgain();
    // True once a poll has handed the accepted installer to the install thread ("installer
    // start" no longer): from then on it runs whatever comes.
    bool InstallHandedOver();
    // Takes in a close that came while the main thread was busy (a termination signal, the
    // window's close or its destruction by another client, still unread) as closeButtonPressed.
    void NoticeClose();
    // Ends the run at once: the quit request now, nothing started after it (a relaunch that was
    // already asked for stays asked).
    void EndNow();
    // Posts the application's quit request.
    static void Quit();
    // Ends a start that failed: exit code 1 once the update manager's threads have ended, after
    // one line on standard error when another updater updates the product (`anotherUpdater`) or
    // another process holds the product's installer file.
    [[noreturn]] void FailStart(bool anotherUpdater = false);
    // The end of a finished run: the quit request, after a failure's message has been on screen
    // for a while (from the first call).
    void QuitWhenShown();
    // The product has no record: the diagnostic, "Update failed.", the end of the run.
    void ProductMissing();
    // "Update failed." without the buttons, and the end of the run once it has been seen.
    void FailUpdate();
    // Runs the update-manager calls of `action`; an exception that they let out (none should)
    // ends the run as a failed update through EndWithError. False when one did.
    template <class Action>
    bool Guarded(const char* where, Action action);
    // One error line, then the end of the run as a failed update.
    void EndWithError(const char* where, const char* what);

    // Every member: main thread only.
    std::function<bool()> closeAsked;
    // Held from the start for the whole run: the one updater of this product and download folder.
    Platform::InstanceLock productLock;
    UpdaterPanel panel;
    SecondaryWindow logWindow;
    // Owned for the window's whole life, but let go of before the process ends with exit code 1
    // from Start, so that no worker thread outlives it into the exit-time clean-up.
    std::unique_ptr<UpdateManager::UpdateManager> updateManager;
    bool finished = false;
    // When a finished run quits; set on the first tick that sees it finished.
    std::optional<std::chrono::steady_clock::time_point> quitAt;
    UpdateManager::ProductKey productKey;
    bool relaunchRequested = false;
    // The first installation was launched: from then on a failure is "Install failed.".
    bool installLaunched = false;
    uint32_t downloadRetryCount = 0;
    // What the running download is for: the launch of its installer, silent or not.
    std::optional<bool> launchWhenVerified;
    // An installation that this window launched has not announced its outcome yet; `silent`
    // is how it was launched.
    bool installing = false;
    bool silent = true;
    // Downloads afresh made for the current launch because its installer had gone.
    uint32_t freshDownloads = 0;
    // Downloads started again in this run because the release needed downloading again.
    uint32_t repeatedDownloads = 0;
    // "Install failed." with the buttons: nothing starts until the person decides.
    bool waitingForDecision = false;
    // The person asked the run to end (see closeButtonPressed).
    bool closeRequested = false;
    // Another X client destroyed the window; it is not asked after again.
    bool windowGone = false;
};

} // namespace Updater
} // namespace Kelvora
