/*
 * Runs a downloader's jobs on one worker thread. Create starts Run, which takes jobs from the
 * queue in posting order until the stop job sets the done flag. The destructor posts that stop job
 * and then joins the thread.
 */
#include "UpdateManager/download/ActiveDownloader.h"

#include "common/CLog.h"

namespace Kelvora {
namespace UpdateManager {

std::unique_ptr<ActiveDownloader> ActiveDownloader::Create(const std::string& name)
{
    std::unique_ptr<ActiveDownloader> downloader(new ActiveDownloader(name));
    // The thread starts only after the object is fully built, so Run never sees a partly
    // constructed worker. The raw pointer stays valid because the destructor joins before any
    // member is destroyed.
    downloader->thread = std::thread(&ActiveDownloader::Run, downloader.get());
    return downloader;
}

ActiveDownloader::ActiveDownloader(const std::string& name) : name(name) {}

ActiveDownloader::~ActiveDownloader()
{
    if (!thread.joinable())
        return;
    // Through the queue, so every job posted before runs first.
    Post([this] { Stop(); });
    thread.join();
}

void ActiveDownloader::Post(const Job& job)
{
    queue.Push(job);
}

void ActiveDownloader::Stop()
{
    done = true;
}

void ActiveDownloader::Run()
{
    // Nothing may leave the worker: an exception escaping a thread ends the process.
    try {
        Logger()->Debug("download", "ActiveDownloader Start Thread", name);
        while (!done) {
            Job job;
            queue.WaitAndPop(job);
            // Calling an empty std::function would throw std::bad_function_call, so an empty job
            // is skipped.
            if (!job)
                continue;
            try {
                job();
            } catch (const std::exception& error) {
                Logger()->Error("download", "ActiveDownloader job failed", name, ": ", error.what());
            } catch (...) {
                Logger()->Error("download", "ActiveDownloader job failed", name);
            }
        }
        Logger()->Debug("download", "ActiveDownloader Exit Thread", name);
    } catch (...) {
    }
}

} // namespace UpdateManager
} // namespace Kelvora
