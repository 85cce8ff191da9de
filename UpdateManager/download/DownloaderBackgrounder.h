// Downloads one product's installer file on its own worker thread: resumes a partial file with a
// range request, publishes a progress fraction and a state that the GUI thread polls, ends at once
// when stopped, checks size and MD5 at the end and flushes the file before "verified". One per
// product record.
#pragma once

#include "UpdateManager/download/ActiveDownloader.h"
#include "UpdateManager/download/BlockingQueue.h"
#include "UpdateManager/download/DigestPipeline.h"
#include "UpdateManager/download/DownloadFile.h"
#include "UpdateManager/http/HttpClient.h"
#include "platform/WakeEvent.h"

#include <boost/filesystem/path.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace Kelvora {
namespace UpdateManager {

// 3 is never stored; a reader that meets it treats it as Stopped.
enum class DownloadState : int32_t {
    Idle = 0,        // no download yet, or a job posted and not started
    Downloading = 1, // a job is running (transfer or verification)
    Stopped = 2,     // ended before its end and may be resumed
    Verified = 4,    // complete and verified
    Failed = 5,      // refused answer, inconsistent transfer, failed verification, an "ftp" link or an error
};

class DownloaderBackgrounder
{
public:
    // One download request, filled by the update manager.
    struct Data
    {
        Data(const std::string& url, const std::string& path, const std::string& checksum, int64_t expectedSize,
             int64_t resumeOffset);

        std::string url;
        std::string path;     // destination file
        std::string checksum; // expected MD5 as hexadecimal text; empty when none is expected
        // The description's size: seeds the first progress value, and stands for the total where
        // the server gives none (a body ended by the close, a 416 without a total).
        int64_t expectedSize;
        int64_t resumeOffset; // bytes already in the file; set to 0 when the file's size differs
    };

    // Starts the worker thread at once; `name` appears only in its log lines. A download fails
    // (stopped, to be resumed) once it has waited `stallTimeout` for a byte; tests shorten it.
    explicit DownloaderBackgrounder(const std::string& name, std::chrono::milliseconds stallTimeout = HttpClient::timeout);
    // Stops a running download at once, whatever it waits for, skips jobs that have not begun and
    // ends the worker before any other member goes. Must not run on the worker.
    ~DownloaderBackgrounder();
    DownloaderBackgrounder(const DownloaderBackgrounder&) = delete;
    DownloaderBackgrounder& operator=(const DownloaderBackgrounder&) = delete;

    // GUI thread. Sets the state to Idle and queues one download; does not wait. The outcome is
    // read from the state; nothing is thrown. A link without a scheme is fetched over http; an
    // "ftp" link fetches nothing and fails with one error line. A resumed download whose range
    // the server refuses (416) is never left Stopped for it: bytes held of the release's size
    // are verified, others downloaded afresh.
    void Start(Data data);
    // GUI thread. Stops the downloads started so far: one not begun yet before it sends anything
    // (it ends Stopped unless another Start came since), a running one after its current chunk
    // (a stop command is queued only while downloading; one left over stops the next download
    // after its first chunk); none of them sends another request afterwards. With `wait`, a
    // running one ends at once, whatever it waits for (connecting, the answer's head, a chunk's
    // size line, the body, the digest of the part held before a resume), and the call returns
    // once those jobs have ended: only writing or digesting the current block bounds the wait.
    // A job stopped while it verifies ends Stopped, nothing verified. The file does not change
    // afterwards. `wait` true must not be used on the worker.
    void Stop(bool wait);

    double GetProgress() const { return progress.load(); }
    // The digest the last verification computed; empty when none was expected. Meaningful once
    // the state has been seen Verified.
    std::string GetChecksum() const;
    DownloadState GetState() const { return state.load(); }
    // Neither Idle nor Downloading.
    bool IsFinished() const;

private:
    // Worker only. Each job holds downloadMutex from its first step to its last and lets no
    // exception out; the outcome is the state. `ticket` numbers the job's Start.
    void HttpDownload(const std::shared_ptr<Data>& request, uint64_t ticket);
    void FtpDownload(const std::shared_ptr<Data>& request);
    // The job of a link whose scheme nothing here speaks (ftp, https, ...): one error line, Failed.
    void UnsupportedDownload(const std::shared_ptr<Data>& request, const std::string& scheme);
    // Requests `url` and writes the body to `out` (started afresh when the server ignored the
    // range, answered another one, or refused it without a total while the bytes held are not
    // the release's size), handing every block to `digest` when there is one (a new one after a
    // restart). Gives Downloading after a complete transfer or a refused range for bytes held of
    // the release's size (read no further: the verification judges them), Stopped when it may
    // be resumed, Failed otherwise; `writeFailed` when the file could not be written.
    DownloadState Transfer(const std::string& url, Data& request, uint64_t ticket, DownloadFile& out,
                           std::unique_ptr<DigestPipeline>& digest, bool& writeFailed);
    // Removes the file and starts the digest afresh, for a body that starts at byte 0.
    void Restart(Data& request, DownloadFile& out, std::unique_ptr<DigestPipeline>& digest) const;
    // After a complete transfer: the total the file must have when the answer announced none
    // (a chunked body's own end; for a body ended by the close, the description's size).
    // Downloading, or Stopped for a close-delimited body shorter than the description says.
    DownloadState JudgeEnd(const boost::filesystem::path& file, const Data& request);
    // True once a Stop came after this job's Start, or the destructor runs: what the waits of
    // the job's requests look at when woken.
    bool StopAsked(uint64_t ticket) const;
    // StopAsked, or a stop command came (one is taken): looked at between blocks.
    bool StopRequested(uint64_t ticket);
    // Verified, Failed, or Stopped when a stop came while it waited for the digest.
    DownloadState Verify(const boost::filesystem::path& file, const std::shared_ptr<Data>& request, uint64_t ticket,
                         DigestPipeline* digest);
    // The error line for `request`, once a library error or a file that cannot be written ended it.
    void LogDownloadError(const Data& request, const std::string& what) const;
    // Worker, at the end of every job: wakes a Stop(true) that waits for it.
    void EndJob(uint64_t ticket);

    // Created by the constructor and ended first by the destructor (GUI thread); runs the jobs.
    std::unique_ptr<ActiveDownloader> activeDownloader;
    // Stop commands (only 1): pushed by the GUI thread, taken by the worker.
    BlockingQueue<int32_t> commands;
    // Written by the worker (and by Start on the GUI thread), read by the GUI thread.
    std::atomic<double> progress;

public:
    // Written by the worker and by Start, polled by the status machine on the GUI thread.
    std::atomic<DownloadState> state;

private:
    // Signalled by Stop with wait (GUI thread, and the destructor's) once the stop is recorded;
    // drained by the worker's socket waits, which then look at StopAsked.
    Platform::WakeEvent wake;
    // Worker only.
    HttpClient httpClient;
    int64_t downloadedBytes;
    int64_t expectedSize; // the server's total for this transfer; -1 when it announced none
    // Written by the worker, copied by GetChecksum on the GUI thread; guarded by checksumMutex.
    std::string computedChecksum;
    mutable std::mutex checksumMutex;
    // Held by a download job for its whole length; Stop(true) takes it to wait for the job.
    std::mutex downloadMutex;
    // Set by the destructor (GUI thread), read by the worker: jobs that have not begun end at
    // once and a running one stops at once.
    std::atomic<bool> closing;

    // A Stop stops every job started before it, also one that has not begun yet (it would not
    // see the command, which is queued only while downloading). Start numbers its job; Stop
    // records the last number; a job whose number is not above it ends at its next look.
    // Guarded by jobsMutex: lastStarted (written by Start, GUI thread) with the state it stores,
    // and lastEnded (written by the worker as each job ends, waited for by Stop(true)).
    std::mutex jobsMutex;
    std::condition_variable jobEnded;
    uint64_t lastStarted = 0;
    uint64_t lastEnded = 0;
    // Written by Stop (GUI thread), read by the worker between chunks and when a wait wakes.
    std::atomic<uint64_t> stoppedUpTo{0};
};

} // namespace UpdateManager
} // namespace Kelvora
