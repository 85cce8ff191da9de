/*
 * Checks the worker that ActiveDownloader::Create starts. Its posted jobs run one at a time in
 * posting order, and an empty job is skipped. Destroying it lets the queued jobs finish before the
 * thread ends. It logs its start and exit with its name, and it logs a throwing job's message and
 * then goes on. An object built directly has no thread, so its jobs never run. Journal collects
 * job names under a mutex, so the test thread can read what the worker wrote.
 */
#include "UpdateManager/download/ActiveDownloader.h"

#include "tests/support/LogTestSeam.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

using Kelvora::UpdateManager::ActiveDownloader;

namespace {

// Records job names from the worker thread.
class Journal
{
public:
    // The job captures `this`, so the journal must outlive every worker that may still run the
    // job.
    ActiveDownloader::Job Entry(const std::string& name)
    {
        // Copying `name` into the closure keeps it valid after the caller's string is gone.
        return [this, name] {
            std::lock_guard<std::mutex> lock(mutex);
            entries.push_back(name);
        };
    }
    std::vector<std::string> Entries()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return entries;
    }

private:
    std::mutex mutex;
    std::vector<std::string> entries;
};

TEST(ActiveDownloaderTest, RunsJobsOneAtATimeInOrderAndAllBeforeItEnds)
{
    Journal journal;
    std::promise<void> gate;
    // Shared so the worker can wait on it while another thread sets the promise.
    std::shared_future<void> opened = gate.get_future().share();
    std::promise<void> firstStarted;
    {
        std::unique_ptr<ActiveDownloader> worker = ActiveDownloader::Create("soft/ABC");
        worker->Post([&] {
            firstStarted.set_value();
            opened.wait();
            journal.Entry("first")();
        });
        worker->Post(journal.Entry("second"));
        worker->Post(ActiveDownloader::Job()); // skipped
        worker->Post(journal.Entry("third"));
        // Once the first job has surely begun, an empty journal shows the later jobs are waiting
        // behind it rather than running alongside it.
        firstStarted.get_future().wait();
        EXPECT_TRUE(journal.Entries().empty()) << "the others wait for the running job";
        // Opening the gate from another thread lets reset() begin while the first job is still
        // blocked. The expected three entries show that destruction waits for the queue to drain.
        std::thread opener([&] { gate.set_value(); });
        worker.reset(); // the queued jobs still run, then the thread ends
        opener.join();
    }
    EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"first", "second", "third"}));
}

TEST(ActiveDownloaderTest, LogsStartAndExitWithItsName)
{
    LogCapture log({"download"});
    ActiveDownloader::Create("soft/ABC").reset();
    EXPECT_EQ(log.Messages("download", "debug"),
              (std::vector<std::string>{"ActiveDownloader Start Threadsoft/ABC", "ActiveDownloader Exit Threadsoft/ABC"}));
}

TEST(ActiveDownloaderTest, AThrowingJobIsLoggedAndTheWorkerGoesOn)
{
    LogCapture log({"download"});
    Journal journal;
    {
        std::unique_ptr<ActiveDownloader> worker = ActiveDownloader::Create("soft/ABC");
        worker->Post([] { throw std::runtime_error("boom"); });
        worker->Post(journal.Entry("after"));
    }
    EXPECT_EQ(journal.Entries(), std::vector<std::string>{"after"});
    EXPECT_EQ(log.Messages("download", "error"), std::vector<std::string>{"ActiveDownloader job failedsoft/ABC: boom"});
}

TEST(ActiveDownloaderTest, WorkerWithoutThreadIsDestroyedAtOnce)
{
    Journal journal;
    {
        // Built directly instead of through Create, so no thread exists, the posted job never
        // runs, and destruction does not wait.
        ActiveDownloader idle("soft/ABC");
        idle.Post(journal.Entry("never"));
    }
    EXPECT_TRUE(journal.Entries().empty());
}

} // namespace
