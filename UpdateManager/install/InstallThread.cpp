#include "UpdateManager/install/InstallThread.h"

#include "common/CLog.h"
#include "common/Resources.h"

#include <chrono>

namespace Kelvora {
namespace UpdateManager {

namespace {

// The holders of the system's three singletons are set up here, during static initialisation,
// in the order CLog, InstallThread, Resources, whatever the order of their first use; at exit
// the remaining instances are therefore deleted in the order Resources, InstallThread, CLog, the
// log engine last. This is the one unit that sees all three.
const bool holdersSetUp = (CSingleton<CLog>::SetUpHolder(), CSingleton<InstallThread>::SetUpHolder(),
                           CSingleton<Resources>::SetUpHolder(), true);

} // namespace

InstallThread::InstallThread()
{
    // Started here rather than in the member list, once both queues exist.
    thread = std::thread(&InstallThread::Run, this);
}

InstallThread::~InstallThread()
{
    Stop();
}

void InstallThread::Stop()
{
    {
        // Under the mutex, so that the thread cannot miss it between its look and its wait.
        std::lock_guard<std::mutex> lock(wakeMutex);
        stopRequested.store(true);
    }
    try {
        Logger()->Info("install", "Stop install thread");
    } catch (...) {
        // Only the log line is lost; the stop goes on.
    }
    wakeSignal.notify_all();
    if (thread.joinable())
        thread.join();
}

bool InstallThread::Add(Installer* installer)
{
    return CSingleton<InstallThread>::GetInstance()->Push(installer);
}

bool InstallThread::Push(Installer* installer)
{
    if (installer == nullptr)
        return false;
    if (pending.push(installer)) {
        // Begun at once rather than after the thread's pause. The mutex, taken after the push,
        // makes sure the thread either saw the installer before its wait or is waiting now.
        { std::lock_guard<std::mutex> lock(wakeMutex); }
        wakeSignal.notify_all();
        return true;
    }
    // Dropping it silently would leave its status at "install in progress" for ever.
    Logger()->Error("install", "Install queue full, not run: ",
                    installer->GetInstallerFile().string());
    installer->SetStatus(ProductStatus::Error);
    return false;
}

bool InstallThread::HasFinished()
{
    return finished.read_available() > 0;
}

Installer* InstallThread::PopFinished()
{
    Installer* installer = nullptr;
    return finished.pop(installer) ? installer : nullptr;
}

void InstallThread::Run()
{
    try {
        Logger()->Info("install", "Start install thread");
    } catch (...) {
        // Only the log line is lost; the thread still runs installers.
    }
    while (!stopRequested.load()) {
        RunPending();
        std::unique_lock<std::mutex> lock(wakeMutex);
        wakeSignal.wait_for(lock, std::chrono::milliseconds(500), [this] {
            return stopRequested.load() || (pending.read_available() > 0 && finished.write_available() > 0);
        });
    }
    // Installers handed over but not begun are dropped: once stopping, only the one running is
    // waited for, and none is started.
    Installer* dropped = nullptr;
    while (pending.pop(dropped)) {
        if (dropped == nullptr)
            continue;
        try {
            Logger()->Info("install", "Install thread stopped, not run: ", dropped->GetInstallerFile().string());
        } catch (...) {
            // Only the log line is lost.
        }
    }
}

void InstallThread::RunPending()
{
    // An installer is taken only while `finished` has room for it, so every one that was run
    // can be handed back; when the main thread lags, the rest wait for a later pass. Only
    // this thread pushes onto `finished`, so the room seen here cannot shrink before the push.
    Installer* installer = nullptr;
    while (!stopRequested.load() && finished.write_available() > 0 && pending.pop(installer)) {
        if (installer == nullptr)
            continue;
        try {
            // A stop ends the check before the run, which may read a big file for long.
            installer->Install(&stopRequested);
        } catch (...) {
            installer->SetStatus(ProductStatus::Error);
        }
        finished.push(installer);
    }
}

} // namespace UpdateManager
} // namespace Kelvora
