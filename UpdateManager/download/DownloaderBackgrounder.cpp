#include "UpdateManager/download/DownloaderBackgrounder.h"

#include "UpdateManager/download/FileDigest.h"
#include "common/CLog.h"

#include <Poco/Exception.h>
#include <boost/filesystem/operations.hpp>

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

namespace Kelvora {
namespace UpdateManager {

namespace {

const int32_t stopCommand = 1;
// How long the job waits for the digest before it looks for a stop again.
const std::chrono::milliseconds digestPatience(20);

} // namespace

DownloaderBackgrounder::Data::Data(const std::string& url, const std::string& path, const std::string& checksum,
                                   int64_t expectedSize, int64_t resumeOffset)
    : url(url), path(path), checksum(checksum), expectedSize(expectedSize), resumeOffset(resumeOffset)
{
}

DownloaderBackgrounder::DownloaderBackgrounder(const std::string& name, std::chrono::milliseconds stallTimeout)
    : activeDownloader(ActiveDownloader::Create(name))
    , progress(0.0)
    , state(DownloadState::Idle)
    , httpClient(stallTimeout)
    , downloadedBytes(0)
    , expectedSize(0)
    , closing(false)
{
}

DownloaderBackgrounder::~DownloaderBackgrounder()
{
    closing.store(true);
    Stop(true);
    // The worker goes first: a job still queued, or taken but not yet holding downloadMutex,
    // must not run on members that are already released. Such jobs see `closing` and end at once.
    activeDownloader.reset();
}

void DownloaderBackgrounder::Start(Data data)
{
    const std::shared_ptr<Data> request = std::make_shared<Data>(std::move(data));
    uint64_t ticket = 0;
    {
        // Together, so that a job stopped before it began cannot publish "stopped" over the
        // state of a later Start.
        std::lock_guard<std::mutex> lock(jobsMutex);
        ticket = ++lastStarted;
        state.store(DownloadState::Idle);
    }
    // The ticket ends however the job leaves, a throw included: Stop(true) waits for it.
    struct JobEnd
    {
        ~JobEnd() { owner.EndJob(ticket); }
        DownloaderBackgrounder& owner;
        const uint64_t ticket;
    };
    const std::string scheme = LinkScheme(request->url);
    const bool http = scheme.empty() || scheme == "http";
    if (http)
        request->url = WithHttpScheme(request->url);
    const ActiveDownloader::Job job = [this, request, ticket, scheme, http] {
        const JobEnd end{*this, ticket};
        if (http)
            HttpDownload(request, ticket);
        else if (scheme == "ftp")
            FtpDownload(request);
        else
            UnsupportedDownload(request, scheme);
    };
    try {
        activeDownloader->Post(job);
    } catch (const std::exception& error) {
        // Never queued, so never run: it fails now rather than leave a stop waiting for it.
        LogDownloadError(*request, error.what());
        state.store(DownloadState::Failed);
        EndJob(ticket);
    }
}

void DownloaderBackgrounder::Stop(bool wait)
{
    uint64_t started = 0;
    {
        std::lock_guard<std::mutex> lock(jobsMutex);
        started = lastStarted;
    }
    stoppedUpTo.store(started);
    if (state.load() == DownloadState::Downloading)
        commands.Push(stopCommand);
    if (wait) {
        // After the condition is set, so that the wait woken finds it. Without `wait` the job
        // ends after its current chunk, as the stop commands have it.
        wake.Signal();
        // A job may still be queued: waiting on downloadMutex alone would return before it began.
        {
            std::unique_lock<std::mutex> lock(jobsMutex);
            jobEnded.wait(lock, [this, started] { return lastEnded >= started; });
        }
        // Never together with the command queue's lock, so the two cannot deadlock.
        std::lock_guard<std::mutex> lock(downloadMutex);
    }
}

void DownloaderBackgrounder::EndJob(uint64_t ticket)
{
    {
        std::lock_guard<std::mutex> lock(jobsMutex);
        lastEnded = ticket;
    }
    jobEnded.notify_all();
}

std::string DownloaderBackgrounder::GetChecksum() const
{
    std::lock_guard<std::mutex> lock(checksumMutex);
    return computedChecksum;
}

bool DownloaderBackgrounder::IsFinished() const
{
    const DownloadState current = state.load();
    return current != DownloadState::Idle && current != DownloadState::Downloading;
}

void DownloaderBackgrounder::FtpDownload(const std::shared_ptr<Data>& request)
{
    UnsupportedDownload(request, "ftp");
}

void DownloaderBackgrounder::UnsupportedDownload(const std::shared_ptr<Data>& request, const std::string& scheme)
{
    std::lock_guard<std::mutex> lock(downloadMutex);
    if (closing.load())
        return;
    // Left idle, the download would never end; left to the HTTP client, a refused https link
    // would read as a server that may be tried again, and stay paused for ever.
    LogDownloadError(*request, "unsupported URL scheme " + scheme);
    state.store(DownloadState::Failed);
}

void DownloaderBackgrounder::LogDownloadError(const Data& request, const std::string& what) const
{
    Logger()->Error("download", "Error while downloading ", request.url, " to ", request.path,
                    " : ", what);
}

bool DownloaderBackgrounder::StopAsked(uint64_t ticket) const
{
    return stoppedUpTo.load() >= ticket || closing.load();
}

bool DownloaderBackgrounder::StopRequested(uint64_t ticket)
{
    int32_t command = 0;
    if (!commands.IsEmpty()) {
        commands.TryPop(command);
        return true;
    }
    return StopAsked(ticket);
}

void DownloaderBackgrounder::HttpDownload(const std::shared_ptr<Data>& request, uint64_t ticket)
{
    std::lock_guard<std::mutex> lock(downloadMutex);
    if (closing.load())
        return;
    if (StopAsked(ticket)) {
        // Stopped before it began: nothing is sent and the file stays as it is.
        std::lock_guard<std::mutex> jobsLock(jobsMutex);
        if (lastStarted == ticket)
            state.store(DownloadState::Stopped);
        return;
    }
    const boost::filesystem::path file(request->path);
    Logger()->Info("download", "HttpDownload Start ", request->url, " -> ", file, " (expected size: ",
                   request->expectedSize, ", checksum: ", request->checksum);
    // Every wait of this job's requests ends as soon as a Stop or the destructor asks.
    httpClient.SetStopCondition(&wake, [this, ticket] { return StopAsked(ticket); });
    try {
        state.store(DownloadState::Downloading);

        // A file whose size is not the resume point holds something else: start afresh. A download
        // from byte 0 makes its file itself, so whatever is at the name goes first.
        const int64_t size = boost::filesystem::exists(file) ? static_cast<int64_t>(boost::filesystem::file_size(file)) : 0;
        if (request->resumeOffset <= 0 || size != request->resumeOffset) {
            request->resumeOffset = 0;
            boost::filesystem::remove(file);
        }
        if (request->expectedSize > 0 && request->resumeOffset >= 0)
            progress.store(std::min(1.0, static_cast<double>(request->resumeOffset) / static_cast<double>(request->expectedSize)));
        else
            progress.store(0.0);

        // The end of the transfer is published only once the file is closed: a poller that sees
        // "stopped" takes the file's size as the resume point. Every block goes to the file in
        // one write, straight from the block it was received into. A resumed file is opened
        // now, and its held part is digested through it: a file renamed over its name later is
        // neither digested nor written.
        DownloadFile out(file, request->resumeOffset);
        bool writeFailed = request->resumeOffset > 0 && !out.OpenHeld();

        // The digest is computed while the body arrives, on a thread of the job's own, starting
        // with the part already held, so that the verification does not read the file again.
        // None is computed when no checksum is expected.
        std::unique_ptr<DigestPipeline> digest;
        if (!writeFailed && !request->checksum.empty())
            digest = std::make_unique<DigestPipeline>(out.HeldPart(), request->resumeOffset);

        DownloadState outcome =
            writeFailed ? DownloadState::Failed : Transfer(request->url, *request, ticket, out, digest, writeFailed);
        if (outcome == DownloadState::Downloading)
            outcome = JudgeEnd(file, *request);
        // "Verified" makes the update manager record the file as the installer: its bytes must be
        // on the disk by then, not only in the page cache.
        if (outcome == DownloadState::Downloading && !out.Flush())
            writeFailed = true;
        // The size and the digest verified are those of the file written; the name must still
        // stand for it.
        const bool replaced = outcome == DownloadState::Downloading && !writeFailed && !out.IsAtItsName();
        if (!out.Close())
            writeFailed = true;
        if (writeFailed || replaced) {
            LogDownloadError(*request, replaced            ? "another file took the file's name while it was written"
                                       : out.OpenFailed() ? "the file cannot be opened for writing"
                                                          : "the file cannot be written");
            outcome = DownloadState::Failed;
        } else {
            Logger()->Info("download", "Download complete (", file, ")");
            if (outcome == DownloadState::Downloading)
                outcome = Verify(file, request, ticket, digest.get());
        }
        // The digest thread ends before the job is seen to end.
        digest.reset();
        state.store(outcome);
    } catch (const Poco::Exception& error) {
        LogDownloadError(*request, error.displayText());
        state.store(DownloadState::Failed);
    } catch (const std::exception& error) {
        LogDownloadError(*request, error.what());
        state.store(DownloadState::Failed);
    }
    httpClient.SetStopCondition(nullptr, {});
    // A stop command that came while the download was ending must not stop the next one.
    int32_t leftover = 0;
    if (!commands.IsEmpty())
        commands.TryPop(leftover);
}

DownloadState DownloaderBackgrounder::JudgeEnd(const boost::filesystem::path& file, const Data& request)
{
    if (expectedSize >= 0)
        return DownloadState::Downloading;
    if (!httpClient.IsBodyEndedByClose()) {
        // A chunked body ended with its last chunk: its end is the total, whatever size the
        // description gave.
        expectedSize = httpClient.GetPosition();
        return DownloadState::Downloading;
    }
    // A body without an end of its own: a clean close looks like its end, and only the
    // description's size tells a cut body, which may be resumed, from a whole one.
    if (request.expectedSize <= 0)
        return DownloadState::Downloading;
    const int64_t held = FileSizeOrZero(file);
    if (held < request.expectedSize) {
        Logger()->Warning("download", "The transfer of ", file, " ended at ", held, " of ", request.expectedSize,
                          " bytes");
        return DownloadState::Stopped;
    }
    expectedSize = request.expectedSize;
    return DownloadState::Downloading;
}

void DownloaderBackgrounder::Restart(Data& request, DownloadFile& out, std::unique_ptr<DigestPipeline>& digest) const
{
    // The held part was digested, or is being digested: none of it belongs to the file any more.
    if (digest)
        digest = std::make_unique<DigestPipeline>(Platform::FileDescriptor(), 0);
    out.Restart();
    request.resumeOffset = 0;
}

DownloadState DownloaderBackgrounder::Transfer(const std::string& url, Data& request, uint64_t ticket,
                                               DownloadFile& out, std::unique_ptr<DigestPipeline>& digest,
                                               bool& writeFailed)
{
    // However the transfer ends (stopped between two chunks, a 416's body for bytes already held,
    // a throw), nothing more is read from its answer: hang up before the file is flushed and
    // verified, which takes seconds for a large installer, rather than keep the server writing.
    const HttpClient::HangUpOnExit hangUp{httpClient};
    DownloadState outcome = DownloadState::Downloading;
    const boost::filesystem::path file(request.path);
    httpClient.SetResumeOffset(request.resumeOffset);
    httpClient.Request(url);
    const bool rangeRefused = httpClient.IsRangeUnsatisfiable();
    // Once a stop is asked, the file stays as it is, nothing is verified and no further request
    // is sent.
    if ((httpClient.IsRangeMismatched() || httpClient.IsRangeIgnored() || rangeRefused) && StopAsked(ticket))
        return DownloadState::Stopped;
    if (rangeRefused && request.expectedSize > 0 && request.expectedSize == request.resumeOffset) {
        // A 416 without a total (lighttpd's for a range at the end of the file) for as many bytes
        // as the release has: the verification decides whether they are it, as for a 416 whose
        // total is the offset. The 416's own body is no part of the file.
        Logger()->Warning("download", "The server refused the range request without the file's size; verifying the ",
                          request.resumeOffset, " bytes held of ", file);
        expectedSize = request.expectedSize;
        return DownloadState::Downloading;
    }
    if (rangeRefused || httpClient.IsRangeMismatched()) {
        // A 416 without a total for fewer or more bytes than the release has (or a release of
        // unknown size), another part of the resource, or a part of a resource whose size
        // changed: the bytes held cannot be trusted to go with it. Start afresh, without a
        // range; an answer that is still wrong then fails.
        Logger()->Warning("download",
                          rangeRefused ? "The server refused the range request"
                                       : "The server answered the range request with another range",
                          "; downloading ", file, " from the start");
        Restart(request, out, digest);
        httpClient.SetResumeOffset(0);
        httpClient.Request(url);
    }
    if (httpClient.IsRangeIgnored()) {
        // The server sent the whole file instead of the rest: appended to the bytes already
        // held, it would corrupt the file. Start the file afresh.
        Logger()->Warning("download", "The server ignored the range request; downloading ", file, " from the start");
        Restart(request, out, digest);
    }
    expectedSize = httpClient.GetTotalSize();
    if (!httpClient.IsOk()) {
        // An unreachable server may be tried again; a refused answer may not.
        return httpClient.GetStatus() == TransferStatus::ConnectionFailed ? DownloadState::Stopped
                                                                          : DownloadState::Failed;
    }
    progress.store(httpClient.GetProgress());
    // Blocks of DigestPipeline::slotSize, not 8 KiB: see HttpClient::chunkSize.
    std::vector<char> plainBlock(digest ? 0 : static_cast<size_t>(DigestPipeline::slotSize));
    while (httpClient.HasMoreData()) {
        char* block = digest ? digest->AcquireSlot(digestPatience) : plainBlock.data();
        if (block == nullptr) {
            if (StopRequested(ticket)) {
                outcome = DownloadState::Stopped;
                break;
            }
            continue;
        }
        const int64_t count = httpClient.ReadChunk(block, DigestPipeline::slotSize);
        // Handed over before it is written: both only read the block, and the digest thread
        // works meanwhile.
        if (digest)
            digest->Submit(block, count);
        if (count == 0) {
            // A body without a length ends with an empty read: that is its end.
            if (!httpClient.HasMoreData() && httpClient.GetStatus() == TransferStatus::Complete)
                break;
            outcome = DownloadState::Stopped;
            break;
        }
        if (!out.Write(block, count)) {
            writeFailed = true;
            return DownloadState::Failed;
        }
        progress.store(httpClient.GetProgress());
        downloadedBytes = httpClient.GetPosition();
        if (StopRequested(ticket)) {
            outcome = DownloadState::Stopped;
            break;
        }
    }
    if (httpClient.GetStatus() == TransferStatus::Incomplete)
        outcome = DownloadState::Stopped;
    else if (httpClient.GetStatus() == TransferStatus::Inconsistent)
        outcome = DownloadState::Failed;
    return outcome;
}

DownloadState DownloaderBackgrounder::Verify(const boost::filesystem::path& file, const std::shared_ptr<Data>& request,
                                             uint64_t ticket, DigestPipeline* digest)
{
    // An installer of no bytes is no installer, and without a total nothing tells a whole file
    // from a cut one: neither is ever verified, whatever the checksum says.
    if (expectedSize <= 0) {
        Logger()->Error("download", "Invalid expected size for ", request->path, " (", expectedSize, ")");
        return DownloadState::Failed;
    }
    DownloadState result = DownloadState::Verified;
    const std::string name = file.string();
    downloadedBytes = FileSizeOrZero(file);
    if (downloadedBytes != expectedSize) {
        Logger()->Error("download", "The size of ", name, " is ", downloadedBytes, " while ", expectedSize,
                        " is expected");
        result = DownloadState::Failed;
    }
    std::string computed;
    if (!request->checksum.empty()) {
        // The digest of the bytes held and received, as they went into the file.
        if (digest != nullptr) {
            const std::optional<std::string> finished =
                digest->Finish([this, ticket] { return StopAsked(ticket); }, digestPatience);
            if (!finished) {
                // Nothing is verified and the file stays as it is, to be resumed.
                Logger()->Info("download", "Verification of ", name, " stopped");
                return DownloadState::Stopped;
            }
            computed = *finished;
        } else {
            computed = FileMd5Hex(file);
        }
        Logger()->Debug("download", "Checksum : '", computed, "'. Expected: '", request->checksum, "'");
        if (computed != request->checksum) {
            Logger()->Error("download", "Bad checksum for ", name);
            result = DownloadState::Failed;
        }
    } else {
        Logger()->Warning("download", "No expected checksum for ", name, ". Can't verify download.");
    }
    std::lock_guard<std::mutex> lock(checksumMutex);
    computedChecksum = computed;
    return result;
}

} // namespace UpdateManager
} // namespace Kelvora
