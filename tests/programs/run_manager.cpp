// A second updater for tests of two processes: runs an update manager that registers one product
// ("soft", local version 0.0) against SERVER with the download folder FOLDER. With MODE
// "download" it launches the download and polls it to its end. It writes its product's status to
// "<MARK>.ready" once registered (and launched), and to "<MARK>.done" once the download ended;
// then it waits until "<MARK>.release" exists (at most a minute) and ends normally, or with MODE
// "crash" is killed by SIGKILL, as a crash would end it, leaving its files behind.
// Usage: run_manager SERVER FOLDER SKU MARK wait|download|crash
#include "UpdateManager/UpdateManager.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

namespace um = Kelvora::UpdateManager;

namespace {

std::string Status(um::UpdateManager& manager, const um::ProductKey& key)
{
    return um::ProductStatusToString(manager.GetProduct(key).installer.GetStatus());
}

void Write(const std::string& path, const std::string& text)
{
    std::ofstream(path + ".tmp") << text << '\n';
    // Whole or not at all for the test that polls for it.
    std::rename((path + ".tmp").c_str(), path.c_str());
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 6)
        return 2;
    const std::string folder = argv[2];
    const um::ProductKey key(argv[3], "soft");
    const std::string mark = argv[4];
    const std::string mode = argv[5];
    {
        um::UpdateManager manager("", argv[1], um::platformWindows);
        if (!manager.SetDownloadDir(folder))
            return 3;
        manager.RegisterProduct(key, "0.0");
        if (mode == "download" && !manager.LaunchDownload(key, false))
            return 4;
        Write(mark + ".ready", Status(manager, key));
        if (mode == "download") {
            for (int i = 0; i < 3000 && Status(manager, key) == "download in progress"; ++i) {
                manager.UpdateStates();
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            Write(mark + ".done", Status(manager, key));
        }
        const std::string release = mark + ".release";
        for (int i = 0; i < 6000 && access(release.c_str(), F_OK) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (mode == "crash")
            raise(SIGKILL);
    }
    return 0;
}
