#include "app/UpdaterWindow.h"

#include "app/X11WindowWatch.h"
#include "common/CLog.h"
#include "common/Common.h"

#include <Poco/DigestEngine.h>
#include <Poco/MD5Engine.h>
#include <boost/filesystem.hpp>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>

namespace Kelvora {
namespace Updater {

using UpdateManager::ProductChangedEvent;
using UpdateManager::ProductStatus;

namespace {

constexpr int contentWidth = 300;
constexpr int contentHeight = 100;
constexpr int tickMs = 50;
constexpr uint32_t maxDownloadRetries = 5;
// Downloads afresh for one launch whose installer was removed or changed before it could run:
// someone who keeps changing the file must not keep the window downloading.
constexpr uint32_t maxFreshDownloads = 2;
constexpr auto retryPause = std::chrono::milliseconds(200);
// How long a failed update's message stays on screen before the run ends.
constexpr auto failureShownFor = std::chrono::seconds(2);
const char* const localVersion = "0.0";

// The name that the one updater of `key` holds: the product and the Downloads folder, one folder
// however it is reached (a linked HOME: the part that exists yet is resolved, as the folder
// itself may be made only by the download).
std::string ProductLockName(const UpdateManager::ProductKey& key)
{
    std::string downloads;
    GetKnownFolderPath(Platform::KnownFolderId::Downloads, downloads);
    boost::system::error_code unresolved;
    const boost::filesystem::path resolved = boost::filesystem::weakly_canonical(downloads, unresolved);
    if (!unresolved)
        downloads = resolved.string();
    Poco::MD5Engine digest;
    digest.update(key.second + "/" + key.first + "\n" + downloads);
    return "kelvora-updater/" + Poco::DigestEngine::digestToHex(digest.digest());
}

} // namespace

UpdaterWindow::SecondaryWindow::SecondaryWindow(const std::string& title)
    : juce::DocumentWindow(juce::String(title), juce::Colours::white, juce::DocumentWindow::allButtons, true)
{
}

void UpdaterWindow::SecondaryWindow::closeButtonPressed()
{
    setVisible(false);
}

UpdaterWindow::UpdaterWindow(const std::string& sku, const std::string& server, std::function<bool()> closeAsked)
    : juce::DocumentWindow("Auto Update", juce::Colours::lightgrey, juce::DocumentWindow::closeButton, true),
      closeAsked(std::move(closeAsked)),
      panel("main", [this] { LaunchInstaller(); }, [this] { closeButtonPressed(); }),
      logWindow("Log window"),
      updateManager(std::make_unique<UpdateManager::UpdateManager>("", server.empty() ? resourcesServer : server,
                                                                  UpdateManager::platformWindows)),
      productKey(sku, UpdateManager::productTypeSoft)
{
}

UpdaterWindow::~UpdaterWindow()
{
    // Not the virtual call: this class's own Stop, whatever a subclass made of it.
    UpdaterWindow::Stop();
    // The panel is a member: take it out of the content holder before it goes.
    clearContentComponent();
}

void UpdaterWindow::closeButtonPressed()
{
    closeRequested = true;
    if (finished) {
        // A failure's message may go at once: the person has seen enough.
        EndNow();
        return;
    }
    if (installing && !InstallHandedOver()) {
        // Accepted, but not yet handed to the install thread by a poll: nothing has started, and
        // nothing will, as the run ends here.
        installing = false;
        EndNow();
        return;
    }
    if (installing) {
        // The installer is never stopped half-way: the run ends when it does. The buttons would
        // do nothing now.
        panel.ShowButtons(false);
        panel.SetMessage("Install in progress...");
        panel.SetProgress(-1.0);
        return;
    }
    EndNow();
}

bool UpdaterWindow::InstallHandedOver()
{
    try {
        return updateManager->GetProduct(productKey).installer.GetStatus() != ProductStatus::InstallerStart;
    } catch (const std::out_of_range&) {
        return false;
    }
}

void UpdaterWindow::EndNow()
{
    closeRequested = true;
    finished = true;
    quitAt = std::chrono::steady_clock::now();
    Quit();
}

void UpdaterWindow::Quit()
{
    juce::JUCEApplication::quit();
}

void UpdaterWindow::Start()
{
    panel.setBounds(0, 0, contentWidth, contentHeight);
    downloadRetryCount = 0;
    // One updater per product and download folder (in practice per user), whatever file its
    // release names now: a second one ends here, before it asks the server or touches a file.
    // Without the means to tell, the run goes on, still kept off the first's installer file by
    // that file's lock.
    switch (productLock.TryHold(ProductLockName(productKey))) {
    case Platform::InstanceLock::Result::Held:
        break;
    case Platform::InstanceLock::Result::HeldElsewhere:
        FailStart(true);
    case Platform::InstanceLock::Result::Failed:
        Logger()->Error("app", "Cannot tell whether another updater updates ", productKey.first, ": ",
                        std::strerror(errno));
        break;
    }
    if (!Guarded("registering the product", [this] { updateManager->RegisterProduct(productKey, localVersion); }))
        FailStart();
    updateManager->EventSource<ProductChangedEvent>::AddListener(this);
    // A signal, or the loss of the X connection (which only an X call finds), during the
    // registration: nothing was downloaded or shown yet, and the run simply ends.
    if ((closeAsked && closeAsked()) || X11WindowWatch::ConnectionLost()) {
        EndNow();
        return;
    }

    bool started = false;
    const bool guarded = Guarded("starting the download", [this, &started] {
        try {
            const ProductStatus status = updateManager->GetProduct(productKey).installer.GetStatus();
            started = status != ProductStatus::Error && status != ProductStatus::Unknown &&
                      status != ProductStatus::UnsupportedOs && updateManager->LaunchDownload(productKey, true);
        } catch (const std::out_of_range&) {
            // No record: a failed start like the others, without a line of its own.
        }
    });
    if (!guarded || !started)
        FailStart();
    launchWhenVerified = true;
    panel.SetMessage("Downloading latest version...");

    setUsingNativeTitleBar(true);
    // While the window is hidden: the framework changes always-on-top by replacing its X window,
    // and whatever a person or a window manager aims at a window shown and then replaced (a
    // close) would be lost with it.
    setAlwaysOnTop(true);
    // Not owned: the panel is a member and goes with the window, exactly once.
    setContentNonOwned(&panel, true);
    centreWithSize(panel.getWidth(), panel.getHeight());
    setVisible(true);
    toFront(true);
    startTimer(tickMs);
}

void UpdaterWindow::Stop()
{
    stopTimer();
    if (updateManager != nullptr)
        updateManager->EventSource<ProductChangedEvent>::RemoveListener(this);
}

void UpdaterWindow::FailStart(bool anotherUpdater)
{
    // A second updater for the same product is the one failure that a person can mend (by
    // waiting for the first): it says so, while the other failed starts stay silent.
    bool inUse = anotherUpdater;
    try {
        inUse = inUse || updateManager->GetProduct(productKey).installer.IsInUse();
    } catch (const std::out_of_range&) {
    }
    if (inUse)
        std::cerr << "Another updater is already updating " << productKey.first << "." << std::endl;
    // The exit-time clean-up deletes the log engine: no download worker may still run then and
    // log into it.
    updateManager.reset();
    std::exit(1);
}

void UpdaterWindow::OnEvent(const ProductChangedEvent&)
{
    // A run that is over, or that waits for the person at "Install failed.", shows and starts
    // nothing of its own: a changed installer file is taken care of by the next launch.
    if (finished || waitingForDecision)
        return;
    // The poll that brought the event may have waited long for the server: a close that came
    // meanwhile is still unread, and must be seen before anything is started.
    NoticeClose();
    if (finished)
        return;
    try {
        UpdateManager::ProductData& product = updateManager->GetProduct(productKey);
        ProductStatus status = product.installer.GetStatus();
        // The install thread may store its outcome while an event of the hand-over is announced:
        // until the manager takes the installer back (and announces the outcome again), nothing
        // may be started for it.
        if (installing && product.installer.IsWithInstallThread())
            status = ProductStatus::InstallInProgress;
        switch (status) {
        case ProductStatus::UpdateNeeded:
        case ProductStatus::DownloadInProgress:
            if (installing) {
                InstallerGone();
                break;
            }
            // A download that was to be installed needs doing again (the server named a newer
            // release when asked after the download): left alone, the run would wait for ever.
            if (status == ProductStatus::UpdateNeeded && launchWhenVerified) {
                DownloadAgain();
                break;
            }
            downloadRetryCount = 0;
            panel.SetMessage("Downloading latest version...");
            panel.SetProgress(product.downloader->GetProgress());
            break;
        case ProductStatus::DownloadPaused: {
            if (installing) {
                InstallerGone();
                break;
            }
            const uint32_t tried = downloadRetryCount++;
            if (tried < maxDownloadRetries) {
                updateManager->LaunchDownload(productKey, false);
                std::this_thread::sleep_for(retryPause);
            } else {
                panel.SetProgress(0.0);
                ShowFailure(true);
            }
            break;
        }
        case ProductStatus::DownloadError:
        case ProductStatus::Error:
            panel.SetProgress(0.0);
            ShowFailure(true);
            break;
        case ProductStatus::InstallerAvailable:
            if (launchWhenVerified)
                LaunchInstall(*launchWhenVerified);
            break;
        case ProductStatus::InstallInProgress: {
            panel.SetMessage("Install in progress...");
            const double progress = product.installer.GetProgress();
            if (progress >= 0.0)
                panel.SetProgress(progress);
            break;
        }
        case ProductStatus::InstallComplete:
            installing = false;
            updateManager->CleanDownload(productKey);
            relaunchRequested = true;
            finished = true;
            Quit();
            break;
        case ProductStatus::InstallerStart:
            break;
        default:
            std::cout << "Update status not handled: " << static_cast<int>(status) << std::flush;
            // No later event would move the run on (the server, asked again, knows no newer
            // release or none for this system): it fails rather than waiting for ever.
            if (launchWhenVerified || installing) {
                installing = false;
                panel.SetProgress(0.0);
                ShowFailure(true);
            }
            break;
        }
    } catch (const std::out_of_range&) {
        ProductMissing();
    }
}

void UpdaterWindow::NoticeClose()
{
    // Asked first: the question is a round trip, which may take events off the connection.
    void* const handle = getWindowHandle();
    if (!windowGone && handle != nullptr && !X11WindowWatch::WindowExists(handle)) {
        windowGone = true;
        closeButtonPressed();
    }
    // A close that Xlib read during a round trip would otherwise wait for other X traffic.
    X11WindowWatch::DispatchQueuedEvents();
    if (closeAsked && closeAsked())
        closeButtonPressed();
}

void UpdaterWindow::timerCallback()
{
    NoticeClose();

    // A run that is over asks nothing more of the update manager: it only waits to quit.
    if (finished) {
        QuitWhenShown();
        return;
    }

    Guarded("polling the update", [this] {
        updateManager->UpdateStates();
        updateManager->CheckInstallFinished();
    });

    try {
        UpdateManager::ProductData& product = updateManager->GetProduct(productKey);
        switch (product.installer.GetStatus()) {
        case ProductStatus::DownloadInProgress:
            panel.SetProgress(product.downloader->GetProgress());
            break;
        case ProductStatus::InstallInProgress: {
            const double progress = product.installer.GetProgress();
            if (progress >= 0.0)
                panel.SetProgress(progress);
            break;
        }
        case ProductStatus::DownloadError:
        case ProductStatus::Error:
            ShowFailure(false);
            break;
        default:
            break;
        }
    } catch (const std::out_of_range&) {
        ProductMissing();
    }

    if (finished)
        QuitWhenShown();
}

void UpdaterWindow::QuitWhenShown()
{
    // The quit message would be dispatched before the repaint that draws the failure: without
    // the wait the window would vanish still showing the download. A completed install goes at
    // once (the relaunched product is what the user waits for).
    const auto now = std::chrono::steady_clock::now();
    if (!relaunchRequested && !quitAt)
        quitAt = now + failureShownFor;
    if (relaunchRequested || now >= *quitAt)
        Quit();
}

void UpdaterWindow::LaunchInstaller()
{
    // Only a failed installation waits for the button; while one runs or a download goes on, a
    // press changes nothing.
    if (!waitingForDecision || finished)
        return;
    Guarded("launching the installer", [this] {
        updateManager->RefreshProduct(productKey);
        // The request may have waited long for the server: a close that came meanwhile ends the
        // run before anything is started.
        NoticeClose();
        if (finished || closeRequested)
            return;
        freshDownloads = 0;
        if (updateManager->LaunchInstaller(productKey, false)) {
            waitingForDecision = false;
            installing = true;
            silent = false;
            setAlwaysOnTop(false);
            return;
        }
        switch (updateManager->GetProduct(productKey).installer.GetStatus()) {
        case ProductStatus::UpdateNeeded:
        case ProductStatus::DownloadPaused:
        case ProductStatus::DownloadError:
            // The verified installer was removed or changed since: the release again.
            DownloadAfresh(false);
            break;
        default:
            // Nothing to run and nothing to download (the server names no release any more, or
            // the installer's name holds something that is no file): the button could only ever
            // do nothing again.
            FailUpdate();
            break;
        }
    });
}

void UpdaterWindow::LaunchInstall(bool silently)
{
    if (closeRequested || !updateManager->LaunchInstaller(productKey, silently))
        return;
    launchWhenVerified.reset();
    installLaunched = true;
    installing = true;
    silent = silently;
    panel.SetMessage("Install in progress...");
    panel.SetProgress(-1.0);
    // The installer's own window must be able to come first.
    if (!silently)
        setAlwaysOnTop(false);
}

void UpdaterWindow::InstallerGone()
{
    installing = false;
    if (closeRequested) {
        EndNow();
        return;
    }
    if (freshDownloads >= maxFreshDownloads) {
        panel.SetProgress(0.0);
        ShowFailure(true);
        return;
    }
    ++freshDownloads;
    DownloadAfresh(silent);
}

void UpdaterWindow::DownloadAgain()
{
    if (closeRequested || ++repeatedDownloads > maxDownloadRetries
        || !updateManager->LaunchDownload(productKey, false)) {
        panel.SetProgress(0.0);
        ShowFailure(true);
        return;
    }
    panel.SetMessage("Downloading latest version...");
    panel.SetProgress(0.0);
}

void UpdaterWindow::DownloadAfresh(bool silently)
{
    waitingForDecision = false;
    if (closeRequested || !updateManager->LaunchDownload(productKey, true)) {
        ShowFailure(true);
        return;
    }
    launchWhenVerified = silently;
    downloadRetryCount = 0;
    panel.ShowButtons(false);
    panel.SetMessage("Downloading latest version...");
    panel.SetProgress(0.0);
}

void UpdaterWindow::ShowFailure(bool fromEvent)
{
    if (installLaunched) {
        installing = false;
        launchWhenVerified.reset();
        panel.SetMessage("Install failed.");
        // The person asked to close while it ran: the run ends without waiting for a decision.
        if (closeRequested) {
            EndNow();
            return;
        }
        panel.ShowButtons(true);
        waitingForDecision = true;
    } else {
        // The event names the failure; the timer only ends the run.
        if (fromEvent)
            panel.SetMessage("Update failed.");
        finished = true;
    }
}

void UpdaterWindow::ProductMissing()
{
    std::cout << "Error: Product " << productKey.first << " not found" << std::flush;
    FailUpdate();
}

void UpdaterWindow::FailUpdate()
{
    waitingForDecision = false;
    panel.ShowButtons(false);
    panel.SetProgress(0.0);
    panel.SetMessage("Update failed.");
    finished = true;
}

template <class Action>
bool UpdaterWindow::Guarded(const char* where, Action action)
{
    try {
        action();
        return true;
    } catch (const std::exception& error) {
        EndWithError(where, error.what());
    } catch (...) {
        EndWithError(where, "unknown exception");
    }
    return false;
}

void UpdaterWindow::EndWithError(const char* where, const char* what)
{
    Logger()->Error("update_manager", "Unexpected error while ", where, ": ", what);
    FailUpdate();
}

} // namespace Updater
} // namespace Kelvora
