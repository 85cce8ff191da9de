#include "UpdateManager/download/DownloaderBackgrounder.h"

#include "UpdateManager/download/FileDigest.h"
#include "tests/support/ClosedPort.h"
#include "tests/support/FileSyncLog.h"
#include "tests/support/GrowingTimeOut.h"
#include "tests/support/HoldingAnswers.h"
#include "tests/support/HttpTestServer.h"
#include "tests/support/LogTestSeam.h"
#include "tests/support/Md5Hex.h"
#include "tests/support/NginxServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/UnansweredPort.h"
#include "tests/support/WaitUntil.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <memory>
#include <random>
#include <set>
#include <vector>

namespace Kelvora {
namespace UpdateManager {
void PrintTo(DownloadState state, std::ostream* out)
{
    *out << "DownloadState " << static_cast<int>(state);
}

namespace {

using Data = DownloaderBackgrounder::Data;

enum class ServerKind { TestServer, Nginx };

void PrintTo(ServerKind kind, std::ostream* out)
{
    *out << (kind == ServerKind::TestServer ? "test server" : "nginx");
}

const size_t sourceSize = 300000;

std::string SourceBytes(size_t count)
{
    std::mt19937 generator(7);
    std::string bytes(count, '\0');
    for (char& byte : bytes)
        byte = static_cast<char>(generator());
    return bytes;
}

// Runs one download to its end on `downloader`.
DownloadState RunDownload(DownloaderBackgrounder& downloader, const Data& request)
{
    downloader.Start(request);
    EXPECT_TRUE(WaitUntil([&] { return downloader.IsFinished(); })) << request.url;
    return downloader.GetState();
}

// The installer file lies in `files`, served by the test server under "/files/" or by nginx
// at its root; downloads go to `downloads`.
class DownloadFixture
{
protected:
    explicit DownloadFixture(ServerKind kind) : kind(kind)
    {
        files.WriteFile("installer.bin", source);
        sourceMd5 = FileMd5Hex(files.Path() / "installer.bin");
    }

    // False (with the reason) when the chosen server cannot be started.
    ::testing::AssertionResult StartServer()
    {
        if (kind == ServerKind::TestServer) {
            server.ServeFolder("/files/", files.String());
            return ::testing::AssertionSuccess();
        }
        nginx = std::make_unique<NginxServer>(files.String());
        if (!nginx->Started())
            return ::testing::AssertionFailure() << nginx->Log();
        return ::testing::AssertionSuccess();
    }

    std::string Url(const std::string& name) const
    {
        return kind == ServerKind::TestServer ? server.Url("/files/" + name) : nginx->Url("/" + name);
    }

    std::string Target() const { return (downloads.Path() / "installer.bin").string(); }
    Data Request(const std::string& url, int64_t resumeOffset = 0) const
    {
        return Data(url, Target(), sourceMd5, static_cast<int64_t>(source.size()), resumeOffset);
    }

    const ServerKind kind;
    const std::string source = SourceBytes(sourceSize);
    std::string sourceMd5;
    TempDir files;
    TempDir downloads;
    LogCapture log{{"download"}};
    HttpTestServer server;
    std::unique_ptr<NginxServer> nginx;
    std::unique_ptr<DownloaderBackgrounder> downloader = std::make_unique<DownloaderBackgrounder>("soft/ABC");
};

class DownloaderBackgrounderTest : public DownloadFixture, public ::testing::TestWithParam<ServerKind>
{
protected:
    DownloaderBackgrounderTest() : DownloadFixture(GetParam()) {}

    void SetUp() override
    {
        if (kind == ServerKind::Nginx && !NginxServer::Available())
            GTEST_SKIP() << "nginx is not installed";
        ASSERT_TRUE(StartServer());
    }
};

TEST_P(DownloaderBackgrounderTest, EndsAsTheFileAndTheServerDecide)
{
    enum class Checksum { Right, UpperCase, None };
    const std::string unwritable = (downloads.Path() / "missing-folder" / "installer.bin").string();
    const struct {
        const char* name;
        std::string partial;  // the file before the download; "-" for none
        int64_t resumeOffset;
        Checksum checksum;
        std::string remote;
        std::string path; // empty: Target()
        DownloadState state;
        bool wholeSource;        // the file then equals the source
        std::string range;       // what the test server received
        std::string logged;      // a message that must be there
    } cases[] = {
        {"fresh", "-", 0, Checksum::Right, "installer.bin", "", DownloadState::Verified, true, "", ""},
        {"resumed", source.substr(0, 120000), 120000, Checksum::Right, "installer.bin", "", DownloadState::Verified,
         true, "bytes=120000-", ""},
        {"partial file of another size restarts", std::string(4000, 'x'), 5000, Checksum::Right, "installer.bin", "",
         DownloadState::Verified, true, "", ""},
        {"held part that is not the file's beginning", std::string(120000, 'x'), 120000, Checksum::Right,
         "installer.bin", "", DownloadState::Failed, false, "bytes=120000-", "Bad checksum for " + Target()},
        {"whole file answered 416", source, static_cast<int64_t>(sourceSize), Checksum::Right, "installer.bin", "",
         DownloadState::Verified, true, "bytes=300000-", ""},
        {"upper-case checksum", "-", 0, Checksum::UpperCase, "installer.bin", "", DownloadState::Failed, true, "",
         "Bad checksum for " + Target()},
        {"no checksum", "-", 0, Checksum::None, "installer.bin", "", DownloadState::Verified, true, "",
         "No expected checksum for " + Target() + ". Can't verify download."},
        {"404", "-", 0, Checksum::Right, "missing.bin", "", DownloadState::Failed, false, "", ""},
        {"destination cannot be written", "-", 0, Checksum::Right, "installer.bin", unwritable, DownloadState::Failed,
         false, "", "Error while downloading "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        boost::filesystem::remove(Target());
        if (c.partial != "-")
            downloads.WriteFile("installer.bin", c.partial);
        server.ClearRequests();
        Data request = Request(Url(c.remote), c.resumeOffset);
        if (!c.path.empty())
            request.path = c.path;
        if (c.checksum == Checksum::UpperCase)
            request.checksum = boost::algorithm::to_upper_copy(sourceMd5);
        else if (c.checksum == Checksum::None)
            request.checksum.clear();

        EXPECT_EQ(RunDownload(*downloader, request), c.state);
        if (c.wholeSource) {
            EXPECT_EQ(FileMd5Hex(Target()), sourceMd5);
        }
        if (c.state == DownloadState::Verified) {
            EXPECT_EQ(downloader->GetChecksum(), request.checksum);
        }
        const std::vector<std::string> messages = log.Messages();
        if (!c.logged.empty()) {
            EXPECT_TRUE(std::any_of(messages.begin(), messages.end(),
                                    [&](const std::string& message) { return message.find(c.logged) == 0; }))
                << c.logged;
        }
        if (kind == ServerKind::TestServer && c.path.empty()) {
            const std::vector<RecordedRequest> requests = server.Requests();
            ASSERT_EQ(requests.size(), 1u);
            EXPECT_EQ(requests[0].range, c.range);
        }
    }
}

TEST_P(DownloaderBackgrounderTest, LogsTheStartAndTheEndOfADownload)
{
    ASSERT_EQ(RunDownload(*downloader, Request(Url("installer.bin"))), DownloadState::Verified);
    const std::string quoted = "\"" + Target() + "\"";
    EXPECT_TRUE(log.HasMessage("HttpDownload Start " + Url("installer.bin") + " -> " + quoted
                               + " (expected size: 300000, checksum: " + sourceMd5));
    EXPECT_TRUE(log.HasMessage("Download complete (" + quoted + ")"));
    EXPECT_TRUE(log.HasMessage("Checksum : '" + sourceMd5 + "'. Expected: '" + sourceMd5 + "'"));
}

TEST_P(DownloaderBackgrounderTest, ADroppedConnectionStopsAndTheNextStartCompletesTheFile)
{
    // The drop always comes from a test server; the resumption goes to the server under test.
    HttpTestServer dropping;
    HttpTestFileOptions drop;
    drop.adjust = [](HttpTestAnswer& answer, size_t) { answer.dropAfterBytes = 100000; };
    dropping.ServeFile("/installer.bin", source, drop);

    EXPECT_EQ(RunDownload(*downloader, Request(dropping.Url("/installer.bin"))), DownloadState::Stopped);
    const int64_t partial = FileSizeOrZero(Target());
    EXPECT_EQ(partial, 100000);
    EXPECT_EQ(ReadFile(Target()), source.substr(0, static_cast<size_t>(partial)));

    EXPECT_EQ(RunDownload(*downloader, Request(Url("installer.bin"), partial)), DownloadState::Verified);
    EXPECT_EQ(ReadFile(Target()), source);
}

TEST_P(DownloaderBackgrounderTest, AFileThatChangedSizeIsDownloadedAfreshNotAppended)
{
    ASSERT_EQ(RunDownload(*downloader, Request(Url("installer.bin"))), DownloadState::Verified);
    // A new release under the same name, and a partial file left from the old one.
    const std::string changed = SourceBytes(sourceSize + 50000).substr(25000);
    files.WriteFile("installer.bin", changed);
    downloads.WriteFile("installer.bin", source.substr(0, 100000));
    server.ClearRequests();
    // Without a checksum only the size would guard the file, and the old part plus the new
    // rest has the new size.
    Data request = Request(Url("installer.bin"), 100000);
    request.checksum.clear();
    EXPECT_EQ(RunDownload(*downloader, request), DownloadState::Verified);
    EXPECT_TRUE(ReadFile(Target()) == changed);
    if (kind == ServerKind::TestServer) {
        const std::vector<RecordedRequest> requests = server.Requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[0].range, "bytes=100000-");
        EXPECT_EQ(requests[1].range, "");
    }
}

TEST_P(DownloaderBackgrounderTest, ChunkedBodyIsDownloadedWholeAndResumed)
{
    const std::string url = kind == ServerKind::TestServer ? server.Url("/chunked.bin") : nginx->Url("/chunked/installer.bin");
    if (kind == ServerKind::TestServer) {
        HttpTestFileOptions options;
        options.adjust = [](HttpTestAnswer& answer, size_t) {
            answer.framing = HttpTestAnswer::Framing::Chunked;
            answer.chunkSize = 7000;
        };
        server.ServeFile("/chunked.bin", source, options);
    }
    EXPECT_EQ(RunDownload(*downloader, Request(url)), DownloadState::Verified);
    EXPECT_TRUE(ReadFile(Target()) == source);
    // Resumed: the test server answers the range chunked, nginx sends the whole file again.
    downloads.WriteFile("installer.bin", source.substr(0, 123456));
    EXPECT_EQ(RunDownload(*downloader, Request(url, 123456)), DownloadState::Verified);
    EXPECT_TRUE(ReadFile(Target()) == source);
}

INSTANTIATE_TEST_SUITE_P(Servers, DownloaderBackgrounderTest,
                         ::testing::Values(ServerKind::TestServer, ServerKind::Nginx),
                         [](const ::testing::TestParamInfo<ServerKind>& info) {
                             return info.param == ServerKind::TestServer ? "TestServer" : "Nginx";
                         });

// Faults only the test server can script.
class DownloaderBackgrounderFaultTest : public DownloadFixture, public ::testing::Test
{
protected:
    DownloaderBackgrounderFaultTest() : DownloadFixture(ServerKind::TestServer) {}

    // "/slow.bin": a large file whose first answer is held after its first bytes until the test
    // releases it, so that a test can act while the download runs; later answers are plain.
    std::string SlowUrl()
    {
        slow = SourceBytes(2 * 1024 * 1024);
        server.ServeFile("/slow.bin", slow, StallingAfter(16384, HttpTestAnswer::untilReleased, 0));
        return server.Url("/slow.bin");
    }

    // Starts the slow download and returns once its first chunk is written and the rest held.
    void StartSlowDownload()
    {
        downloader->Start(Data(SlowUrl(), Target(), "", static_cast<int64_t>(slow.size()), 0));
        ASSERT_TRUE(WaitUntil([&] { return downloader->GetProgress() > 0.0; }));
        ASSERT_TRUE(server.WaitForHeld(1));
        ASSERT_EQ(downloader->GetState(), DownloadState::Downloading);
    }

    // The file holds a strict beginning of the slow file.
    void ExpectPartOfSlowFile()
    {
        const std::string written = ReadFile(Target());
        EXPECT_GE(written.size(), 16384u);
        EXPECT_LT(written.size(), slow.size());
        EXPECT_EQ(written, slow.substr(0, written.size()));
    }

    std::string slow;
};

TEST_F(DownloaderBackgrounderFaultTest, ServerThatCannotBeReachedStops)
{
    const ClosedPort closed;
    const std::string url = "http://127.0.0.1:" + std::to_string(closed.Number()) + "/installer.bin";
    EXPECT_EQ(RunDownload(*downloader, Request(url)), DownloadState::Stopped);
}

TEST_F(DownloaderBackgrounderFaultTest, LinksAreFetchedOverHttpByTheirSchemeAndOtherSchemesFailAtOnce)
{
    server.ServeFile("/installer.bin", source);
    const std::string port = std::to_string(server.Port());
    const struct {
        std::string url;
        DownloadState outcome;
        std::string detail; // the Authorization header of the one request made, or the scheme refused
    } cases[] = {
        {server.HostAndPort("/installer.bin"), DownloadState::Verified, ""},
        {"HTTP://127.0.0.1:" + port + "/installer.bin", DownloadState::Verified, ""},
        // No scheme, though the text begins with "http": the user's name.
        {"httpuser@127.0.0.1:" + port + "/installer.bin", DownloadState::Verified, "Basic aHR0cHVzZXI6"},
        {"ftp://127.0.0.1:" + port + "/installer.bin", DownloadState::Failed, "ftp"},
        {"FTP://127.0.0.1:" + port + "/installer.bin", DownloadState::Failed, "ftp"},
        // Refused by the HTTP client too, where it would read as an unreachable server: paused.
        {"https://127.0.0.1:" + port + "/installer.bin", DownloadState::Failed, "https"},
        {"gopher://127.0.0.1:" + port + "/installer.bin", DownloadState::Failed, "gopher"},
    };
    for (const auto& c : cases) {
        server.ClearRequests();
        std::remove(Target().c_str());
        const size_t errorsBefore = log.Messages("download", "error").size();
        EXPECT_EQ(RunDownload(*downloader, Request(c.url)), c.outcome) << c.url;
        const std::vector<RecordedRequest> requests = server.Requests();
        if (c.outcome == DownloadState::Verified) {
            EXPECT_EQ(ReadFile(Target()), source) << c.url;
            ASSERT_EQ(requests.size(), 1u) << c.url;
            EXPECT_EQ(requests[0].authorization, c.detail) << c.url;
        } else {
            EXPECT_TRUE(requests.empty()) << c.url;
            const std::vector<std::string> errors = log.Messages("download", "error");
            ASSERT_EQ(errors.size(), errorsBefore + 1) << c.url;
            EXPECT_NE(errors.back().find("unsupported URL scheme " + c.detail), std::string::npos)
                << errors.back();
        }
    }
}

TEST_F(DownloaderBackgrounderFaultTest, SizeDifferentFromTheServersTotalFails)
{
    // Another writer appends to the file while the body is held.
    server.ServeFile("/installer.bin", source, StallingAfter(1000, HttpTestAnswer::untilReleased));
    Data request = Request(server.Url("/installer.bin"));
    request.checksum.clear();
    downloader->Start(request);
    ASSERT_TRUE(server.WaitForHeld(1));
    ASSERT_TRUE(WaitUntil([&] { return FileSizeOrZero(Target()) == 1000; }));
    std::ofstream(Target(), std::ios::binary | std::ios::app) << "stranger";
    server.Release();
    ASSERT_TRUE(WaitUntil([&] { return downloader->IsFinished(); }));
    EXPECT_EQ(downloader->GetState(), DownloadState::Failed);
    EXPECT_TRUE(log.HasMessage("The size of " + Target() + " is 300008 while 300000 is expected"));
}

// An installer of no bytes is no installer, and a body whose total nobody announced (no length
// from the server, no size in the description) cannot be told from a cut one: neither is ever
// verified, even with the checksum of what arrived. One error line says why.
TEST_F(DownloaderBackgrounderFaultTest, AnEmptyTransferOrOneOfUnknownTotalIsNeverVerified)
{
    using Framing = HttpTestAnswer::Framing;
    const struct {
        const char* name;
        std::string body;
        Framing framing;
        int64_t total; // in the error line
    } cases[] = {
        {"Content-Length: 0", "", Framing::ContentLength, 0},
        {"chunked, the last chunk alone", "", Framing::Chunked, 0},
        {"ended by the close at once", "", Framing::CloseDelimited, -1},
        {"ended by the close", source, Framing::CloseDelimited, -1},
    };
    for (const auto& c : cases) {
        for (const std::string& checksum : {std::string(), Md5Hex(c.body)}) {
            SCOPED_TRACE(std::string(c.name) + (checksum.empty() ? ", no checksum" : ", the checksum of the body"));
            boost::filesystem::remove(Target());
            server.SetAnswer("/installer.bin", HttpTestAnswer::Text(c.body, c.framing));
            Data request = Request(server.Url("/installer.bin"));
            request.expectedSize = 0; // the description gives no size either
            request.checksum = checksum;
            const size_t errorsBefore = log.Messages("download", "error").size();
            EXPECT_EQ(RunDownload(*downloader, request), DownloadState::Failed);
            EXPECT_TRUE(ReadFile(Target()) == c.body);
            const std::vector<std::string> errors = log.Messages("download", "error");
            ASSERT_EQ(errors.size(), errorsBefore + 1);
            EXPECT_EQ(errors.back(), "Invalid expected size for " + Target() + " (" + std::to_string(c.total) + ")");
        }
    }
}

TEST_F(DownloaderBackgrounderFaultTest, BodyWithoutLengthMustHaveTheDescriptionsSize)
{
    // A clean close is all that ends such a body: without a checksum, only the description's
    // size tells a cut one from a whole one.
    const struct {
        const char* name;
        std::string body;
        std::optional<size_t> dropAfterBytes;
        DownloadState state;
        std::string logged;
    } cases[] = {
        {"whole", source, std::nullopt, DownloadState::Verified, ""},
        {"cut by a close", source, 100000, DownloadState::Stopped,
         "The transfer of \"" + Target() + "\" ended at 100000 of 300000 bytes"},
        {"longer than described", source + "tail", std::nullopt, DownloadState::Failed,
         "The size of " + Target() + " is 300004 while 300000 is expected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        boost::filesystem::remove(Target());
        HttpTestAnswer answer = HttpTestAnswer::Text(c.body, HttpTestAnswer::Framing::CloseDelimited);
        answer.dropAfterBytes = c.dropAfterBytes;
        server.SetAnswer("/installer.bin", answer);
        Data request = Request(server.Url("/installer.bin"));
        request.checksum.clear();
        EXPECT_EQ(RunDownload(*downloader, request), c.state);
        if (!c.logged.empty()) {
            EXPECT_TRUE(log.HasMessage(c.logged)) << c.logged;
        }
    }
    // The cut one resumes to the whole file.
    boost::filesystem::remove(Target());
    HttpTestAnswer cut = HttpTestAnswer::Text(source, HttpTestAnswer::Framing::CloseDelimited);
    cut.dropAfterBytes = 100000;
    server.SetAnswer("/installer.bin", cut);
    ASSERT_EQ(RunDownload(*downloader, Request(server.Url("/installer.bin"))), DownloadState::Stopped);
    server.ServeFile("/installer.bin", source);
    EXPECT_EQ(RunDownload(*downloader, Request(server.Url("/installer.bin"), FileSizeOrZero(Target()))),
              DownloadState::Verified);
    EXPECT_TRUE(ReadFile(Target()) == source);
}

TEST_F(DownloaderBackgrounderFaultTest, CutOrMalformedChunkedBodyIsNeverVerified)
{
    const struct {
        const char* name;
        std::optional<size_t> dropAfterBytes;
        bool malformed;
        DownloadState state;
    } cases[] = {
        {"cut inside a chunk", 150500, false, DownloadState::Stopped},
        {"no last chunk", sourceSize, false, DownloadState::Stopped},
        {"size line of letters", std::nullopt, true, DownloadState::Failed},
    };
    for (const auto& c : cases) {
        for (const bool withChecksum : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (withChecksum ? ", with checksum" : ", without checksum"));
            boost::filesystem::remove(Target());
            HttpTestAnswer answer = HttpTestAnswer::Text(source, HttpTestAnswer::Framing::Chunked);
            answer.chunkSize = 10000;
            answer.dropAfterBytes = c.dropAfterBytes;
            if (c.malformed)
                answer.chunkSizeLine = [](size_t index, size_t) { return index == 3 ? std::string("zz\r\n") : std::string("2710\r\n"); };
            server.SetAnswer("/installer.bin", answer);
            Data request = Request(server.Url("/installer.bin"));
            if (!withChecksum)
                request.checksum.clear();
            EXPECT_EQ(RunDownload(*downloader, request), c.state);
            const std::string written = ReadFile(Target());
            EXPECT_TRUE(written == source.substr(0, written.size()));
        }
    }
}

TEST_F(DownloaderBackgrounderFaultTest, PartialAnswerForAnotherRangeRestartsFromTheStart)
{
    // Wrong partial answers to a range request; a request without a range gets the whole file.
    const struct {
        const char* name;
        std::function<void(HttpTestAnswer&)> lie;
    } cases[] = {
        {"another start", [this](HttpTestAnswer& answer) {
             answer.body = source.substr(0, 1000);
             answer.SetHeader("Content-Range", "bytes 0-999/300000");
         }},
        {"body from the start labelled elsewhere", [this](HttpTestAnswer& answer) {
             answer.body = source.substr(0, 270000);
             answer.SetHeader("Content-Range", "bytes 30000-299999/300000");
         }},
        {"no Content-Range", [](HttpTestAnswer& answer) {
             answer.headers.clear();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpTestFileOptions options;
        const auto lie = c.lie;
        options.adjust = [lie](HttpTestAnswer& answer, size_t) {
            if (answer.status == 206)
                lie(answer);
        };
        server.ServeFile("/installer.bin", source, options);
        server.ClearRequests();
        downloads.WriteFile("installer.bin", source.substr(0, 100000));
        Data request = Request(server.Url("/installer.bin"), 100000);
        request.checksum.clear();
        EXPECT_EQ(RunDownload(*downloader, request), DownloadState::Verified);
        EXPECT_TRUE(ReadFile(Target()) == source);
        const std::vector<RecordedRequest> requests = server.Requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[1].range, "");
        EXPECT_TRUE(log.HasMessage("The server answered the range request with another range; downloading \"" + Target()
                                   + "\" from the start"));
    }

    // A server that answers a part even to a request without a range fails the download.
    server.SetAnswer("/installer.bin",
                     HttpTestAnswer::Status(206, source.substr(0, 1000)).Header("Content-Range", "bytes 0-999/300000"));
    downloads.WriteFile("installer.bin", source.substr(0, 100000));
    Data request = Request(server.Url("/installer.bin"), 100000);
    request.checksum.clear();
    EXPECT_EQ(RunDownload(*downloader, request), DownloadState::Failed);
}

// A resumed download answered by a chunked partial answer: the file must end at the total of its
// Content-Range, so a body that ends sooner pauses the download (the rest may still come) and one
// that goes on past it fails it; neither is verified, with or without a checksum.
TEST_F(DownloaderBackgrounderFaultTest, AChunkedPartialAnswerMustFillItsRangeExactly)
{
    const size_t held = sourceSize / 2;
    const std::string rest = source.substr(held);
    const struct {
        const char* name;
        std::string body;
        DownloadState state;
        size_t fileSize;
    } cases[] = {
        {"the whole rest", rest, DownloadState::Verified, sourceSize},
        {"half the rest, then the last chunk", rest.substr(0, rest.size() / 2), DownloadState::Stopped,
         held + rest.size() / 2},
        {"more than the rest", rest + source.substr(0, 4960), DownloadState::Failed, sourceSize},
    };
    for (const auto& c : cases) {
        for (const bool withChecksum : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (withChecksum ? ", with checksum" : ", without checksum"));
            HttpTestAnswer answer = HttpTestAnswer::Status(206, c.body)
                                        .Header("Content-Range", "bytes " + std::to_string(held) + "-"
                                                    + std::to_string(sourceSize - 1) + "/" + std::to_string(sourceSize));
            answer.framing = HttpTestAnswer::Framing::Chunked;
            answer.chunkSize = 7000;
            server.SetAnswer("/installer.bin", answer);
            downloads.WriteFile("installer.bin", source.substr(0, held));
            Data request = Request(server.Url("/installer.bin"), static_cast<int64_t>(held));
            if (!withChecksum)
                request.checksum.clear();
            EXPECT_EQ(RunDownload(*downloader, request), c.state);
            const std::string written = ReadFile(Target());
            EXPECT_EQ(written.size(), c.fileSize);
            EXPECT_TRUE(written == source.substr(0, written.size()));
        }
    }
    // What a paused one holds is resumed from a server that answers properly.
    server.ServeFile("/installer.bin", source);
    downloads.WriteFile("installer.bin", source.substr(0, held + rest.size() / 2));
    EXPECT_EQ(RunDownload(*downloader, Request(server.Url("/installer.bin"), static_cast<int64_t>(held + rest.size() / 2))),
              DownloadState::Verified);
    EXPECT_TRUE(ReadFile(Target()) == source);
}

// A stop that comes while a chunked partial answer holds back its last chunk, all of its range
// received, is a stop like any other: the download is paused.
TEST_F(DownloaderBackgrounderFaultTest, AStopWhileAChunkedRangeAwaitsItsLastChunkPauses)
{
    const size_t held = sourceSize / 2;
    HttpTestAnswer answer = HttpTestAnswer::Status(206, source.substr(held))
                                .Header("Content-Range", "bytes " + std::to_string(held) + "-"
                                            + std::to_string(sourceSize - 1) + "/" + std::to_string(sourceSize));
    answer.framing = HttpTestAnswer::Framing::Chunked;
    answer.chunkSize = 7000;
    answer.stallAfterBytes = sourceSize - held;
    answer.stallFor = std::chrono::seconds(60);
    server.SetAnswer("/installer.bin", answer);
    downloads.WriteFile("installer.bin", source.substr(0, held));
    downloader->Start(Request(server.Url("/installer.bin"), static_cast<int64_t>(held)));
    ASSERT_TRUE(WaitUntil([&] { return FileSizeOrZero(Target()) == static_cast<int64_t>(sourceSize); }));
    downloader->Stop(true);
    EXPECT_EQ(downloader->GetState(), DownloadState::Stopped);
    EXPECT_TRUE(ReadFile(Target()) == source);
}

TEST_F(DownloaderBackgrounderFaultTest, TotalBeyondAnyFileFails)
{
    server.SetAnswer("/installer.bin", HttpTestAnswer::Status(416).Header("Content-Range", "bytes */9223372036854775808"));
    downloads.WriteFile("installer.bin", source);
    EXPECT_EQ(RunDownload(*downloader, Request(server.Url("/installer.bin"), static_cast<int64_t>(sourceSize))),
              DownloadState::Failed);
}

// Serves the source as lighttpd does, except that every range request is refused the way
// lighttpd refuses one that starts at or past the end of the file: a 416 with a page of its own
// and no Content-Range, so no size. `hold`: each refusal waits until the test releases it.
void ServeRefusingRanges(HttpTestServer& server, const std::string& content, bool hold)
{
    HttpTestFileOptions options;
    options.omitContentRangeOn416 = true;
    options.adjust = [hold](HttpTestAnswer& answer, size_t) {
        if (answer.status == 206) {
            answer.status = 416;
            answer.headers.clear();
        }
        if (answer.status != 416)
            return;
        answer.reason = "Range Not Satisfiable";
        answer.body = "<html><head><title>416 Range Not Satisfiable</title></head></html>\n";
        answer.SetHeader("Content-Type", "text/html");
        if (hold)
            answer.stallBeforeHead = HttpTestAnswer::untilReleased;
    };
    server.ServeFile("/installer.bin", content, options);
}

// A range refused without the file's size never pauses the download: bytes held of the release's
// size are verified as they are (no body is written, no request follows), any other bytes are
// downloaded afresh with one request without a range.
TEST_F(DownloaderBackgrounderFaultTest, ARangeRefusedWithoutASizeIsVerifiedOrDownloadedAfresh)
{
    ServeRefusingRanges(server, source, false);
    std::string other = source;
    other[sourceSize / 2] = static_cast<char>(other[sourceSize / 2] ^ 1);
    const std::string verifying = "The server refused the range request without the file's size; verifying the " +
        std::to_string(sourceSize) + " bytes held of \"" + Target() + "\"";
    const std::string afresh = "The server refused the range request; downloading \"" + Target() + "\" from the start";
    const struct {
        const char* name;
        std::string held;
        bool checksum;
        int64_t releaseSize; // the description's
        DownloadState state;
        bool downloadedAfresh;
        std::string logged;
    } cases[] = {
        {"whole release", source, true, sourceSize, DownloadState::Verified, false, verifying},
        {"whole release, no checksum", source, false, sourceSize, DownloadState::Verified, false, verifying},
        {"other bytes of the release's size", other, true, sourceSize, DownloadState::Failed, false,
         "Bad checksum for " + Target()},
        {"part of the release", source.substr(0, 100000), true, sourceSize, DownloadState::Verified, true, afresh},
        {"more than the release", source + "tail", true, sourceSize, DownloadState::Verified, true, afresh},
        {"release of unknown size", source, true, 0, DownloadState::Verified, true, afresh},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        downloads.WriteFile("installer.bin", c.held);
        server.ClearRequests();
        const size_t messagesBefore = log.Messages().size();
        Data request = Request(server.Url("/installer.bin"), static_cast<int64_t>(c.held.size()));
        request.expectedSize = c.releaseSize;
        if (!c.checksum)
            request.checksum.clear();

        EXPECT_EQ(RunDownload(*downloader, request), c.state);
        EXPECT_TRUE(ReadFile(Target()) == (c.state == DownloadState::Verified ? source : c.held));
        const std::vector<RecordedRequest> requests = server.Requests();
        ASSERT_EQ(requests.size(), c.downloadedAfresh ? 2u : 1u);
        EXPECT_EQ(requests[0].range, "bytes=" + std::to_string(c.held.size()) + "-");
        if (c.downloadedAfresh) {
            EXPECT_EQ(requests[1].range, "");
        }
        const std::vector<std::string> messages = log.Messages();
        EXPECT_TRUE(std::find(messages.begin() + static_cast<std::ptrdiff_t>(messagesBefore), messages.end(), c.logged)
                    != messages.end())
            << c.logged;
    }

    // A server that refuses even the request without a range fails the download.
    server.SetAnswer("/installer.bin", HttpTestAnswer::Status(416, "<html>416</html>"));
    server.ClearRequests();
    downloads.WriteFile("installer.bin", source.substr(0, 100000));
    EXPECT_EQ(RunDownload(*downloader, Request(server.Url("/installer.bin"), 100000)), DownloadState::Failed);
    EXPECT_EQ(server.Requests().size(), 2u);
}

// A stop asked while the refusal is on its way (the wait not woken) ends the download once the
// refusal comes: nothing verified, no further request, the file as it was.
TEST_F(DownloaderBackgrounderFaultTest, AStopBeforeARangeRefusedWithoutASizeComesPausesTheDownload)
{
    ServeRefusingRanges(server, source, true);
    for (const std::string& held : {source, source.substr(0, 100000)}) {
        SCOPED_TRACE(held.size());
        downloads.WriteFile("installer.bin", held);
        server.ClearRequests();
        Data request = Request(server.Url("/installer.bin"), static_cast<int64_t>(held.size()));
        // Without a checksum a whole file would be verified at once: only the stop can keep it.
        request.checksum.clear();
        downloader->Start(request);
        ASSERT_TRUE(server.WaitForHeld(1));
        downloader->Stop(false);
        server.Release();
        ASSERT_TRUE(WaitUntil([&] { return downloader->IsFinished(); }));
        EXPECT_EQ(downloader->GetState(), DownloadState::Stopped);
        EXPECT_EQ(server.Requests().size(), 1u);
        EXPECT_TRUE(ReadFile(Target()) == held);
    }
}

TEST_F(DownloaderBackgrounderFaultTest, StopRightAfterStartStopsThatDownload)
{
    // Every answer is held after its first bytes, so no download can end before its stop: a
    // stop that waits ends the held transfer, one that does not ends it after the next chunk,
    // which comes when the test lets it.
    server.ServeFile("/installer.bin", source, StallingAfter(1000, HttpTestAnswer::untilReleased));
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE(round);
        // The answer of an earlier round is no longer held.
        ASSERT_TRUE(WaitUntil([&] { return server.Held() == 0; }));
        boost::filesystem::remove(Target());
        const bool wait = round % 2 == 1;
        downloader->Start(Request(server.Url("/installer.bin")));
        downloader->Stop(wait);
        if (wait) {
            // The job has ended: nothing writes the file once it is removed.
            ASSERT_EQ(downloader->GetState(), DownloadState::Stopped);
            boost::filesystem::remove(Target());
        } else {
            // Stopped before its request, or held.
            ASSERT_TRUE(WaitUntil([&] { return downloader->IsFinished() || server.Held() == 1; }));
            server.Release();
            ASSERT_TRUE(WaitUntil([&] { return downloader->IsFinished(); }));
            ASSERT_EQ(downloader->GetState(), DownloadState::Stopped);
        }
    }
    // The last round's Stop waited for every job started before it: none can write the file now.
    EXPECT_FALSE(boost::filesystem::exists(Target()));

    // A later Start is not stopped by the earlier stops.
    server.ServeFile("/installer.bin", source);
    EXPECT_EQ(RunDownload(*downloader, Request(server.Url("/installer.bin"))), DownloadState::Verified);
}

// A download stopped in the middle of its body hangs up at once, whichever stop it was: a
// connection left open would keep the server writing the answer until the next request.
TEST_F(DownloaderBackgrounderFaultTest, AStoppedDownloadHangsUp)
{
    HttpTestFileOptions options;
    // Byte by byte, for far longer than any wait of the test: only a hang-up ends it soon.
    options.adjust = [](HttpTestAnswer& answer, size_t) { answer.trickleBody = std::chrono::milliseconds(1); };
    server.ServeFile("/installer.bin", source, options);
    for (const bool wait : {false, true}) {
        SCOPED_TRACE(wait ? "stop that waits" : "stop that does not wait");
        boost::filesystem::remove(Target());
        downloader->Start(Request(server.Url("/installer.bin")));
        ASSERT_TRUE(WaitUntil([&] { return downloader->GetProgress() > 0.0; }));
        downloader->Stop(wait);
        ASSERT_TRUE(WaitUntil([&] { return downloader->IsFinished(); }));
        EXPECT_EQ(downloader->GetState(), DownloadState::Stopped);
        EXPECT_TRUE(WaitUntil([&] { return server.Answering() == 0; }));
    }
}

// A download that fails on its file once the answer has come hangs up too: here the whole file
// sent for a range must replace the bytes held, whose name another program has made a folder.
TEST_F(DownloaderBackgrounderFaultTest, ADownloadThatFailsOnItsFileHangsUp)
{
    HttpTestFileOptions options;
    options.honourRange = false;
    options.adjust = [](HttpTestAnswer& answer, size_t) {
        answer.stallBeforeHead = HttpTestAnswer::untilReleased;
        answer.trickleBody = std::chrono::milliseconds(1);
    };
    server.ServeFile("/installer.bin", source, options);
    downloads.WriteFile("installer.bin", source.substr(0, 1000));
    downloader->Start(Request(server.Url("/installer.bin"), 1000));
    ASSERT_TRUE(server.WaitForHeld(1));
    boost::filesystem::remove(Target());
    downloads.WriteFile("installer.bin/inside", "x");
    server.Release();
    ASSERT_TRUE(WaitUntil([&] { return downloader->IsFinished(); }));
    EXPECT_EQ(downloader->GetState(), DownloadState::Failed);
    EXPECT_TRUE(WaitUntil([&] { return server.Answering() == 0; }));
}

// A range refused (416) for as many bytes as the release has ends the transfer: the bytes held
// are verified, and the 416's body, which is not read, is hung up on before that verification,
// which takes seconds for a large installer, whether the answer gives the total or not.
TEST_F(DownloaderBackgrounderFaultTest, ARefusedRangeIsHungUpOnBeforeTheBytesHeldAreVerified)
{
    // Holds the download where its file is complete and not yet verified, until the server has
    // seen the hang-up or the wait has given up.
    class HangUpWatch : public LogCapture
    {
    public:
        explicit HangUpWatch(const HttpTestServer& server) : LogCapture({"download"}), server(server) {}
        void OnLogLine(const std::string& line) override
        {
            LogCapture::OnLogLine(line);
            if (line.find("Download complete (") != std::string::npos)
                hungUp.store(WaitUntil([this] { return server.Answering() == 0; }, 20));
        }
        std::atomic<bool> hungUp{false};

    private:
        const HttpTestServer& server;
    };
    // The log engine's listener changes only while no download thread logs.
    downloader.reset();
    HangUpWatch watch(server);
    downloader = std::make_unique<DownloaderBackgrounder>("soft/ABC");
    const int64_t total = static_cast<int64_t>(source.size());
    for (const bool withTotal : {false, true}) {
        SCOPED_TRACE(withTotal ? "416 with the total" : "416 without the total");
        watch.hungUp.store(false);
        downloads.WriteFile("installer.bin", source);
        server.SetHandler("/installer.bin", [&](const RecordedRequest&, size_t) {
            // Byte by byte, for far longer than any wait of the test: only a hang-up ends it soon.
            HttpTestAnswer answer = HttpTestAnswer::Status(416, std::string(100000, 'x'));
            answer.trickleBody = std::chrono::milliseconds(1);
            return withTotal ? answer.Header("Content-Range", "bytes */" + std::to_string(total)) : answer;
        });
        EXPECT_EQ(RunDownload(*downloader, Request(server.Url("/installer.bin"), total)), DownloadState::Verified);
        EXPECT_TRUE(watch.hungUp.load()) << "the 416 was still being written when the file was verified";
    }
    // No line may reach the watch once it is gone.
    downloader.reset();
}

TEST_F(DownloaderBackgrounderFaultTest, StopThatWaitsForAQueuedJobEndsItBeforeItBegins)
{
    StartSlowDownload();
    server.ServeFile("/installer.bin", source);
    const std::string queuedTarget = (downloads.Path() / "queued.bin").string();
    downloader->Start(Data(server.Url("/installer.bin"), queuedTarget, sourceMd5, 0, 0));
    downloader->Stop(true);
    EXPECT_EQ(downloader->GetState(), DownloadState::Stopped);
    EXPECT_TRUE(server.RequestsFor("/installer.bin").empty());
    EXPECT_FALSE(boost::filesystem::exists(queuedTarget));
}

TEST_F(DownloaderBackgrounderFaultTest, ServerThatIgnoresTheRangeRestartsTheFile)
{
    HttpTestFileOptions options;
    options.honourRange = false;
    server.ServeFile("/installer.bin", source, options);
    // Without a checksum only the size guards the file: appending the whole body to the part
    // already held would still match the total announced for a resumed transfer.
    for (const std::string& checksum : {std::string(), sourceMd5}) {
        std::ofstream(Target(), std::ios::binary | std::ios::trunc) << source.substr(0, 1000);
        Data request = Request(server.Url("/installer.bin"), 1000);
        request.checksum = checksum;
        EXPECT_EQ(RunDownload(*downloader, request), DownloadState::Verified);
        EXPECT_EQ(ReadFile(Target()), source);
    }
    EXPECT_EQ(server.Requests().at(0).range, "bytes=1000-");
}

TEST_F(DownloaderBackgrounderFaultTest, ProgressOfAResumedDownloadNeverFallsBelowTheBytesHeld)
{
    const std::string url = SlowUrl(); // held after its first 16 KiB
    const int64_t held = static_cast<int64_t>(slow.size() / 2);
    std::ofstream(Target(), std::ios::binary) << slow.substr(0, static_cast<size_t>(held));
    downloader->Start(Data(url, Target(), "", static_cast<int64_t>(slow.size()), held));
    double lowest = 1.0;
    const auto lowestUntil = [&](const std::function<bool()>& condition) {
        return WaitUntil([&] {
            if (downloader->GetState() == DownloadState::Downloading && downloader->GetProgress() > 0.0)
                lowest = std::min(lowest, downloader->GetProgress());
            return condition();
        });
    };
    EXPECT_TRUE(lowestUntil([&] { return server.Held() == 1; }));
    server.Release();
    EXPECT_TRUE(lowestUntil([&] { return downloader->IsFinished(); }));
    EXPECT_EQ(downloader->GetState(), DownloadState::Verified);
    EXPECT_GE(lowest, 0.5);
    EXPECT_EQ(ReadFile(Target()), slow);
}

TEST_F(DownloaderBackgrounderFaultTest, FileIsWholeOnceTheEndIsPublished)
{
    // The status machine takes the file's size as the resume point as soon as it sees
    // "stopped": by then every byte received must be in the file, not in a write buffer.
    // The last 500 bytes come alone after a pause: a write that small waits in the file
    // stream's buffer until the stream is flushed.
    HttpTestFileOptions options;
    options.adjust = [](HttpTestAnswer& answer, size_t) {
        answer.stallAfterBytes = 99501;
        answer.stallFor = std::chrono::milliseconds(20);
        answer.dropAfterBytes = 100001;
    };
    server.ServeFile("/installer.bin", source, options);
    for (int attempt = 0; attempt < 10; ++attempt) {
        std::remove(Target().c_str());
        downloader->Start(Request(server.Url("/installer.bin")));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!downloader->IsFinished() && std::chrono::steady_clock::now() < deadline) {
            // Polled without a pause, so that a state published too early is caught.
        }
        ASSERT_EQ(downloader->GetState(), DownloadState::Stopped);
        ASSERT_EQ(FileSizeOrZero(Target()), 100001) << "attempt " << attempt;
    }
}

TEST_F(DownloaderBackgrounderFaultTest, DropsAtTwentyOffsetsLoseAndDuplicateNothing)
{
    std::mt19937 generator(20240611);
    std::uniform_int_distribution<size_t> anywhere(1, sourceSize - 1);
    for (const HttpTestAnswer::Framing framing : {HttpTestAnswer::Framing::ContentLength, HttpTestAnswer::Framing::Chunked}) {
        SCOPED_TRACE(framing == HttpTestAnswer::Framing::Chunked ? "chunked" : "Content-Length");
        std::set<size_t> drops;
        while (drops.size() < 20)
            drops.insert(anywhere(generator));
        const std::vector<size_t> offsets(drops.begin(), drops.end());

        HttpTestFileOptions options;
        options.adjust = [&](HttpTestAnswer& answer, size_t requestIndex) {
            answer.framing = framing;
            answer.chunkSize = 7001; // drops fall inside chunks, on their edges and after size lines
            if (requestIndex < offsets.size())
                answer.dropAfterBytes = offsets[requestIndex] - (sourceSize - answer.body.size());
        };
        // A path of its own, whose requests are counted from 0.
        const std::string path = framing == HttpTestAnswer::Framing::Chunked ? "/chunked.bin" : "/installer.bin";
        server.ServeFile(path, source, options);
        server.ClearRequests();
        boost::filesystem::remove(Target());

        int64_t held = 0;
        for (const size_t offset : offsets) {
            SCOPED_TRACE(offset);
            ASSERT_EQ(RunDownload(*downloader, Request(server.Url(path), held)), DownloadState::Stopped);
            held = FileSizeOrZero(Target());
            ASSERT_EQ(held, static_cast<int64_t>(offset));
        }
        EXPECT_EQ(RunDownload(*downloader, Request(server.Url(path), held)), DownloadState::Verified);
        EXPECT_TRUE(ReadFile(Target()) == source);
        EXPECT_EQ(server.Requests().size(), offsets.size() + 1);
    }
}

TEST_F(DownloaderBackgrounderFaultTest, StopWithoutWaitingEndsTheDownloadAfterItsNextChunk)
{
    StartSlowDownload();
    downloader->Stop(false);
    server.Release();
    ASSERT_TRUE(WaitUntil([&] { return downloader->IsFinished(); }));
    EXPECT_EQ(downloader->GetState(), DownloadState::Stopped);
    ExpectPartOfSlowFile();
}

TEST_F(DownloaderBackgrounderFaultTest, StopThatWaitsReturnsOnceTheDownloadHasEnded)
{
    StartSlowDownload();
    downloader->Stop(true);
    EXPECT_EQ(downloader->GetState(), DownloadState::Stopped);
    ExpectPartOfSlowFile();
    // The file is left to be resumed.
    const int64_t held = FileSizeOrZero(Target());
    EXPECT_EQ(RunDownload(*downloader, Data(server.Url("/slow.bin"), Target(), "", 0, held)), DownloadState::Verified);
    EXPECT_EQ(ReadFile(Target()), slow);
}

TEST_F(DownloaderBackgrounderFaultTest, StopOutsideADownloadQueuesNothing)
{
    server.ServeFile("/installer.bin", source);
    downloader->Stop(true); // idle: returns at once
    EXPECT_EQ(RunDownload(*downloader, Request(server.Url("/installer.bin"))), DownloadState::Verified);
    downloader->Stop(false); // verified
    boost::filesystem::remove(Target());
    EXPECT_EQ(RunDownload(*downloader, Request(server.Url("/installer.bin"))), DownloadState::Verified);
}

TEST_F(DownloaderBackgrounderFaultTest, ALeftoverStopCommandStopsTheNextDownloadAfterItsFirstChunk)
{
    StartSlowDownload();
    // The first stops the loop, the job's end discards the second, the third stays queued.
    downloader->Stop(false);
    downloader->Stop(false);
    downloader->Stop(false);
    server.Release();
    ASSERT_TRUE(WaitUntil([&] { return downloader->IsFinished(); }));
    EXPECT_EQ(downloader->GetState(), DownloadState::Stopped);

    server.ServeFile("/installer.bin", source);
    EXPECT_EQ(RunDownload(*downloader, Request(server.Url("/installer.bin"))), DownloadState::Stopped);
    const int64_t held = FileSizeOrZero(Target());
    EXPECT_GT(held, 0);
    EXPECT_LT(held, static_cast<int64_t>(sourceSize));
    // Nothing is left for the one after.
    EXPECT_EQ(RunDownload(*downloader, Request(server.Url("/installer.bin"), held)), DownloadState::Verified);
    EXPECT_EQ(ReadFile(Target()), source);
}

TEST_F(DownloaderBackgrounderFaultTest, DestroyingDuringADownloadEndsItAfterTheChunkAndRunsNoQueuedJob)
{
    StartSlowDownload();
    server.ServeFile("/installer.bin", source);
    const std::string queuedTarget = (downloads.Path() / "queued.bin").string();
    downloader->Start(Data(server.Url("/installer.bin"), queuedTarget, sourceMd5, 0, 0));
    downloader.reset();
    ExpectPartOfSlowFile();
    EXPECT_TRUE(server.RequestsFor("/installer.bin").empty());
    EXPECT_FALSE(boost::filesystem::exists(queuedTarget));
}

// Every way a server can hold a download, none of which reaches the 10 s time-out of one wait: a
// Stop that waits, or the downloader's destruction, returns at once, and nothing more happens to
// the download afterwards. When either is not over `limit` after it began, the server is stopped
// (ending every answer it holds) so that the test still ends.
TEST_F(DownloaderBackgrounderFaultTest, StoppingReturnsAtOnceWhateverTheServerDoes)
{
    using namespace std::chrono_literals;
    const UnansweredPort unanswered;
    const auto limit = 5s;
    for (const HoldingAnswer& holding : HoldingAnswers(source)) {
        for (const bool destroy : {false, true}) {
            SCOPED_TRACE(std::string(holding.name) + (destroy ? ", destroyed" : ", stopped"));
            const std::string url = holding.Serve(server, unanswered, "/installer.bin");
            boost::filesystem::remove(Target());
            server.ClearRequests();
            downloader->Start(Request(url));
            // The server holds the download once it has the request (the answers hold it for
            // minutes); a connect that never completes holds it from the start.
            ASSERT_TRUE(WaitUntil([&] { return downloader->GetState() == DownloadState::Downloading; }));
            if (holding.answer) {
                ASSERT_TRUE(WaitUntil([&] { return server.Requests().size() == 1; }));
            }
            std::future<void> stopped = std::async(std::launch::async, [&] {
                if (destroy)
                    downloader.reset();
                else
                    downloader->Stop(true);
            });
            const bool ended = stopped.wait_for(limit) == std::future_status::ready;
            if (!ended)
                server.Stop();
            stopped.get();
            ASSERT_TRUE(ended) << "the download held its stop";
            const size_t requests = server.Requests().size();
            const std::string written = ReadFile(Target());
            if (!destroy) {
                EXPECT_EQ(downloader->GetState(), DownloadState::Stopped);
            }
            EXPECT_EQ(written, source.substr(0, written.size()));
            std::this_thread::sleep_for(100ms);
            EXPECT_EQ(server.Requests().size(), requests);
            EXPECT_EQ(ReadFile(Target()), written);
            server.ClearRequests();
            if (destroy)
                downloader = std::make_unique<DownloaderBackgrounder>("soft/ABC");
        }
    }
}

// A new file is made only at the first body byte, after a wait for the head that the server
// controls; a resumed one is opened before the request. Whatever is put at the installer's name
// meanwhile is never written: a symbolic link (to a file, or dangling out of the folder), a second
// name of another file, a file that appeared where a new download removed the old one, or for a
// resumed download a file of another size. The download fails with one error line, and the link,
// its target and the file stay as they were.
TEST_F(DownloaderBackgrounderFaultTest, WhatIsPutAtTheInstallersNameDuringTheWaitIsNeverWritten)
{
    enum class Put { LinkToFile, DanglingLink, HardLink, File };
    const int64_t held = 1000;
    const struct {
        const char* name;
        int64_t resumeOffset;
        Put put;
    } cases[] = {
        {"new: a link to a file", 0, Put::LinkToFile},
        {"new: a dangling link", 0, Put::DanglingLink},
        {"new: a second name of a file", 0, Put::HardLink},
        {"new: a file", 0, Put::File},
        {"resumed: a link to a file of the held size", held, Put::LinkToFile},
        {"resumed: a dangling link", held, Put::DanglingLink},
        {"resumed: a second name of a file of the held size", held, Put::HardLink},
        {"resumed: a file of another size", held, Put::File},
    };
    // Each answer is held before its head until the name was taken.
    HttpTestFileOptions options;
    options.adjust = [](HttpTestAnswer& answer, size_t) { answer.stallBeforeHead = HttpTestAnswer::untilReleased; };
    server.ServeFile("/installer.bin", source, options);
    const boost::filesystem::path outside = files.Path() / "outside.bin";
    const std::string heldPart = source.substr(0, static_cast<size_t>(held));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        boost::filesystem::remove(Target());
        boost::filesystem::remove(outside);
        if (c.resumeOffset > 0)
            downloads.WriteFile("installer.bin", heldPart);
        server.ClearRequests();
        const size_t errorsBefore = log.Messages("download", "error").size();
        downloader->Start(Request(server.Url("/installer.bin"), c.resumeOffset));
        ASSERT_TRUE(server.WaitForHeld(1));
        boost::filesystem::remove(Target());
        const std::string put = c.put == Put::File ? heldPart.substr(0, 10) : heldPart;
        if (c.put != Put::DanglingLink && c.put != Put::File)
            files.WriteFile("outside.bin", put);
        if (c.put == Put::HardLink)
            boost::filesystem::create_hard_link(outside, Target());
        else if (c.put == Put::File)
            downloads.WriteFile("installer.bin", put);
        else
            boost::filesystem::create_symlink(outside, Target());
        server.Release();
        ASSERT_TRUE(WaitUntil([&] { return downloader->IsFinished(); }));
        EXPECT_EQ(downloader->GetState(), DownloadState::Failed);
        const std::vector<std::string> errors = log.Messages("download", "error");
        ASSERT_EQ(errors.size(), errorsBefore + 1);
        EXPECT_EQ(errors.back(), "Error while downloading " + server.Url("/installer.bin") + " to " + Target() + " : " +
                                     (c.resumeOffset > 0 ? "another file took the file's name while it was written"
                                                         : "the file cannot be opened for writing"));
        EXPECT_EQ(boost::filesystem::exists(outside), c.put != Put::DanglingLink && c.put != Put::File);
        EXPECT_EQ(ReadFile(Target()), c.put == Put::DanglingLink ? "" : put);
        EXPECT_EQ(boost::filesystem::is_symlink(Target()), c.put == Put::LinkToFile || c.put == Put::DanglingLink);
    }
}

// A resumed download digests the part it held before the transfer (a gigabyte takes seconds): a
// stop asked while the job waits for that digest, after a short rest or a 416 for a file already
// whole, ends it as stopped, nothing verified and the file left as it is, rather than after the
// digest with its verdict.
// The held part is digested and appended to through one open file: another file of the same size
// renamed over the name while the server holds its answer back is neither written nor verified.
TEST_F(DownloaderBackgrounderFaultTest, AHeldFileReplacedBeforeTheBodyIsNeverVerified)
{
    const size_t held = 1000;
    HttpTestFileOptions options;
    options.adjust = [](HttpTestAnswer& answer, size_t) { answer.stallBeforeHead = HttpTestAnswer::untilReleased; };
    server.ServeFile("/installer.bin", source, options);
    downloads.WriteFile("installer.bin", source.substr(0, held));
    const std::string other(held, 'x');
    const auto replacement = downloads.WriteFile("replacement.bin", other);
    downloader->Start(Request(server.Url("/installer.bin"), static_cast<int64_t>(held)));
    ASSERT_TRUE(server.WaitForHeld(1));
    boost::filesystem::rename(replacement, Target());
    server.Release();
    ASSERT_TRUE(WaitUntil([&] { return downloader->IsFinished(); }));
    EXPECT_EQ(downloader->GetState(), DownloadState::Failed);
    const std::vector<std::string> errors = log.Messages("download", "error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "Error while downloading " + server.Url("/installer.bin") + " to " + Target() +
                             " : another file took the file's name while it was written");
    EXPECT_EQ(ReadFile(Target()), other);
}

// A chunked partial answer that brought its whole range and is then cut, or falls silent past the
// stall time-out, before its last chunk is a cut like any other: the download pauses, and the
// next start finds the whole file and verifies it.
TEST_F(DownloaderBackgrounderFaultTest, AChunkedRangeCutBeforeItsLastChunkPausesAndIsThenVerified)
{
    const size_t held = sourceSize / 2;
    for (const bool silent : {false, true}) {
        SCOPED_TRACE(silent ? "silent" : "cut");
        HttpTestFileOptions options;
        options.adjust = [silent](HttpTestAnswer& answer, size_t) {
            // The range's answer; the 416 of the start that finds the file whole is left as it is.
            if (answer.status != 206)
                return;
            answer.framing = HttpTestAnswer::Framing::Chunked;
            answer.chunkSize = 7000;
            if (silent) {
                answer.stallAfterBytes = answer.body.size();
                answer.stallFor = HttpTestAnswer::untilReleased;
            } else {
                answer.dropAfterBytes = answer.body.size();
            }
        };
        const std::string path = "/installer.bin";
        server.ServeFile(path, source, options);
        DownloadState cutState = DownloadState::Idle;
        bool cutWhole = false;
        DownloadState nextState = DownloadState::Idle;
        std::vector<RecordedRequest> requests;
        const auto download = [&](std::chrono::milliseconds stallTimeout) {
            downloader = std::make_unique<DownloaderBackgrounder>("soft/ABC", stallTimeout);
            server.ClearRequests();
            downloads.WriteFile("installer.bin", source.substr(0, held));
            cutState = RunDownload(*downloader, Request(server.Url(path), static_cast<int64_t>(held)));
            cutWhole = ReadFile(Target()) == source;
            nextState = RunDownload(*downloader, Request(server.Url(path), static_cast<int64_t>(sourceSize)));
            requests = server.RequestsFor(path);
            // Both answers came before the time-out: neither start stopped for want of one.
            return cutWhole && nextState != DownloadState::Stopped;
        };
        // Only the silence needs a short stall time-out.
        if (silent)
            EXPECT_TRUE(WithGrowingTimeOut(std::chrono::milliseconds(500), download));
        else
            download(HttpClient::timeout);
        EXPECT_EQ(cutState, DownloadState::Stopped);
        EXPECT_TRUE(cutWhole);
        EXPECT_EQ(nextState, DownloadState::Verified);
        EXPECT_TRUE(ReadFile(Target()) == source);
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[1].range, "bytes=" + std::to_string(sourceSize) + "-");
    }
}

// Only "chunked" alone frames a body; any other transfer coding is a lying answer, whose bytes
// (the chunk framing, or a compression) never reach the file, with or without a checksum.
TEST_F(DownloaderBackgrounderFaultTest, AnAnswerWithAnotherTransferCodingWritesNothing)
{
    const size_t held = sourceSize - 10;
    const std::string framedRest = "a\r\n" + source.substr(held) + "\r\n0\r\n\r\n";
    const std::string framedWhole = "a\r\n" + source.substr(0, 10) + "\r\n0\r\n\r\n";
    const std::string range = "bytes " + std::to_string(held) + "-" + std::to_string(sourceSize - 1) + "/"
        + std::to_string(sourceSize);
    const struct {
        const char* name;
        HttpTestAnswer answer;
        size_t held;
    } cases[] = {
        {"a whole answer, gzip and chunked",
         HttpTestAnswer::Text(framedWhole, HttpTestAnswer::Framing::CloseDelimited).Header("Transfer-Encoding", "gzip, chunked"),
         0},
        {"a partial answer, gzip and chunked",
         HttpTestAnswer::Status(206, framedRest).Header("Content-Range", range).Header("Transfer-Encoding", "gzip, chunked"),
         held},
        {"a partial answer, two Transfer-Encoding headers",
         HttpTestAnswer::Status(206, framedRest)
             .Header("Content-Range", range)
             .Header("Transfer-Encoding", "gzip")
             .Header("Transfer-Encoding", "chunked"),
         held},
    };
    for (const auto& c : cases) {
        for (const bool withChecksum : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (withChecksum ? ", with checksum" : ", without checksum"));
            HttpTestAnswer answer = c.answer;
            answer.framing = HttpTestAnswer::Framing::CloseDelimited;
            server.SetAnswer("/installer.bin", answer);
            boost::filesystem::remove(Target());
            if (c.held > 0)
                downloads.WriteFile("installer.bin", source.substr(0, c.held));
            Data request = Request(server.Url("/installer.bin"), static_cast<int64_t>(c.held));
            request.expectedSize = c.held > 0 ? static_cast<int64_t>(sourceSize) : 10;
            if (!withChecksum)
                request.checksum.clear();
            EXPECT_EQ(RunDownload(*downloader, request), DownloadState::Failed);
            EXPECT_EQ(boost::filesystem::exists(Target()), c.held > 0);
            EXPECT_TRUE(ReadFile(Target()) == source.substr(0, c.held));
        }
    }
}

TEST_F(DownloaderBackgrounderFaultTest, AStopWhileTheHeldPartIsDigestedPausesTheDownload)
{
    using namespace std::chrono_literals;
    // Sixteen gibibytes: the digest outlasts whatever holds the test up.
    const int64_t held = int64_t(16) << 30;
    const std::string rest(1000, 'r');
    for (const bool whole : {false, true}) {
        SCOPED_TRACE(whole ? "416 for a whole file" : "206 with the rest");
        const int64_t total = held + (whole ? 0 : static_cast<int64_t>(rest.size()));
        boost::filesystem::remove(Target());
        { std::ofstream(Target(), std::ios::binary); }
        // Sparse: the digest reads it, the disk holds nothing.
        boost::filesystem::resize_file(Target(), static_cast<uintmax_t>(held));
        server.ClearRequests();
        server.SetHandler("/installer.bin", [&](const RecordedRequest&, size_t) {
            if (whole)
                return HttpTestAnswer::Status(416).Header("Content-Range", "bytes */" + std::to_string(total));
            HttpTestAnswer answer = HttpTestAnswer::Text(rest);
            answer.status = 206;
            return answer.Header("Content-Range",
                                 "bytes " + std::to_string(held) + "-" + std::to_string(total - 1) + "/" +
                                     std::to_string(total));
        });
        // Another file's checksum: without the stop, the verification ends Failed.
        downloader->Start(Data(server.Url("/installer.bin"), Target(), Md5Hex("another"), total, held));
        ASSERT_TRUE(WaitUntil([&] { return server.RequestsFor("/installer.bin").size() == 1; }));
        // The transfer is over long before the digest of the held part.
        ASSERT_TRUE(WaitUntil([&] { return FileSizeOrZero(Target()) == total; }));
        ASSERT_EQ(downloader->GetState(), DownloadState::Downloading);
        downloader->Stop(true);
        EXPECT_EQ(downloader->GetState(), DownloadState::Stopped);
        EXPECT_EQ(FileSizeOrZero(Target()), total);
        EXPECT_FALSE(log.HasMessage("Bad checksum for " + Target()));
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(server.RequestsFor("/installer.bin").size(), 1u);
    }
    boost::filesystem::remove(Target());
}

// A stop asked just as the stall time-out ends the download (200 ms here in place of 10 s), swept
// over offsets around it, many rounds: once the stop has returned, no request reaches the server
// and the file does not change.
TEST_F(DownloaderBackgrounderFaultTest, AStopMeetingTheStallTimeOutEndsEverything)
{
    using namespace std::chrono_literals;
    // Silent for as long as the client waits; a client that hangs up frees the server's thread.
    server.ServeFile("/installer.bin", source, StallingAfter(1000, HttpTestAnswer::untilReleased));
    boost::filesystem::remove(Target());
    const int steps = 16;
    // A round that the machine's pace decided (the time-out came before the answer's bytes, or
    // every stop fell on the same side of the meeting point) proves nothing of the meeting: it is
    // run again with the time-out doubled, and the offsets with it.
    auto stall = 200ms;
    for (int rounds = 0; rounds < 3;) {
        ASSERT_LE(stall, 6400ms) << "no round met both sides of the stall time-out";
        downloader = std::make_unique<DownloaderBackgrounder>("soft/ABC", stall);
        bool paceDecided = false;
        int ended = 0;
        for (int step = 0; step < steps && !paceDecided; ++step) {
            const auto offset = stall / 4 + step * stall / 10;
            SCOPED_TRACE("stop " + std::to_string(offset.count()) + " ms after the last byte, time-out " +
                         std::to_string(stall.count()) + " ms");
            const int64_t held = FileSizeOrZero(Target());
            downloader->Start(Request(server.Url("/installer.bin"), held));
            // The block that ends with the stall's first byte is written as the stall begins.
            ASSERT_TRUE(WaitUntil([&] { return FileSizeOrZero(Target()) > held || downloader->IsFinished(); }));
            std::this_thread::sleep_for(offset);
            const bool endedFirst = downloader->IsFinished();
            downloader->Stop(true);
            ASSERT_EQ(downloader->GetState(), DownloadState::Stopped);
            const size_t requests = server.Requests().size();
            const std::string written = ReadFile(Target());
            ASSERT_EQ(written, source.substr(0, written.size()));
            // Polled as the update window does, for longer than a stall time-out.
            for (auto polled = 0ms; polled <= stall; polled += 50ms) {
                std::this_thread::sleep_for(50ms);
                ASSERT_EQ(downloader->GetState(), DownloadState::Stopped);
            }
            ASSERT_EQ(server.Requests().size(), requests);
            ASSERT_EQ(ReadFile(Target()), written);
            paceDecided = static_cast<int64_t>(written.size()) == held;
            ended += endedFirst ? 1 : 0;
        }
        // Both sides of the meeting point were met.
        if (!paceDecided && ended > 0 && ended < steps)
            ++rounds;
        else
            stall *= 2;
    }
}

// The end of a chunked body is its last chunk, whatever size the description gave: the size and
// digest checks then decide, as for the same release with a Content-Length. Only a body ended by
// the close falls back to the description's size to tell a cut one.
TEST_F(DownloaderBackgrounderFaultTest, AChunkedBodyEndsAtItsLastChunkWhateverTheDescriptionSays)
{
    using Framing = HttpTestAnswer::Framing;
    const struct {
        const char* name;
        Framing framing;
        int64_t describedSize;
        bool withChecksum;
        DownloadState state;
    } cases[] = {
        {"chunked, described twice as large", Framing::Chunked, 2 * sourceSize, true, DownloadState::Verified},
        {"chunked, described half as large", Framing::Chunked, sourceSize / 2, true, DownloadState::Verified},
        {"chunked, described twice as large, no checksum", Framing::Chunked, 2 * sourceSize, false,
         DownloadState::Verified},
        {"chunked, described half as large, no checksum", Framing::Chunked, sourceSize / 2, false,
         DownloadState::Verified},
        {"Content-Length, described twice as large", Framing::ContentLength, 2 * sourceSize, true,
         DownloadState::Verified},
        {"Content-Length, described half as large", Framing::ContentLength, sourceSize / 2, true,
         DownloadState::Verified},
        {"ended by the close, described twice as large", Framing::CloseDelimited, 2 * sourceSize, true,
         DownloadState::Stopped},
        {"ended by the close, described half as large", Framing::CloseDelimited, sourceSize / 2, true,
         DownloadState::Failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        boost::filesystem::remove(Target());
        HttpTestAnswer answer = HttpTestAnswer::Text(source, c.framing);
        answer.chunkSize = 7000;
        server.SetAnswer("/installer.bin", answer);
        Data request = Request(server.Url("/installer.bin"));
        request.expectedSize = c.describedSize;
        if (!c.withChecksum)
            request.checksum.clear();
        // Every launch sees the same outcome: a verified one is not downloaded again.
        for (int launch = 0; launch < 2; ++launch)
            EXPECT_EQ(RunDownload(*downloader, request), c.state);
        if (c.state == DownloadState::Verified) {
            EXPECT_TRUE(ReadFile(Target()) == source);
        }
    }

    // A digest that does not match still fails a whole chunked body, and one cut before its last
    // chunk stays a paused download.
    HttpTestAnswer answer = HttpTestAnswer::Text(source, Framing::Chunked);
    answer.chunkSize = 7000;
    server.SetAnswer("/installer.bin", answer);
    boost::filesystem::remove(Target());
    Data request = Request(server.Url("/installer.bin"));
    request.checksum = std::string(32, '0');
    EXPECT_EQ(RunDownload(*downloader, request), DownloadState::Failed);
    answer.dropAfterBytes = sourceSize;
    server.SetAnswer("/installer.bin", answer);
    boost::filesystem::remove(Target());
    EXPECT_EQ(RunDownload(*downloader, Request(server.Url("/installer.bin"))), DownloadState::Stopped);
}

// A download that receives no byte of a body leaves no file behind, and one that is resumed leaves
// the bytes held as they were.
TEST_F(DownloaderBackgrounderFaultTest, NoByteReceivedLeavesNoFile)
{
    const ClosedPort closed;
    server.SetAnswer("/forbidden.bin", HttpTestAnswer::Status(403, "no"));
    HttpTestFileOptions cut;
    cut.adjust = [](HttpTestAnswer& answer, size_t) { answer.dropAfterBytes = 0; };
    server.ServeFile("/empty.bin", source, cut);
    const struct {
        std::string url;
        DownloadState state;
    } cases[] = {
        {server.Url("/missing.bin"), DownloadState::Failed},
        {server.Url("/forbidden.bin"), DownloadState::Failed},
        {server.Url("/empty.bin"), DownloadState::Stopped},
        {"http://127.0.0.1:" + std::to_string(closed.Number()) + "/installer.bin", DownloadState::Stopped},
    };
    for (const auto& c : cases) {
        boost::filesystem::remove(Target());
        EXPECT_EQ(RunDownload(*downloader, Request(c.url)), c.state) << c.url;
        EXPECT_FALSE(boost::filesystem::exists(Target())) << c.url;

        downloads.WriteFile("installer.bin", source.substr(0, 1000));
        EXPECT_EQ(RunDownload(*downloader, Request(c.url, 1000)), c.state) << c.url;
        EXPECT_EQ(ReadFile(Target()), source.substr(0, 1000)) << c.url;
    }
}

// "Verified" makes the update manager record the file as the installer: by then every byte of it
// must be on the disk, flushed, and writeback must have been started on the way, a few MiB at a
// time, so that the flush finds little left. Seen through the system calls the download makes.
TEST_F(DownloaderBackgrounderFaultTest, AVerifiedFileIsOnTheDiskWhenItIsPublished)
{
    const std::string big = SourceBytes(20 * 1024 * 1024 + 12345);
    server.ServeFile("/big.bin", big);
    const std::string target = boost::filesystem::canonical(downloads.Path()).string() + "/installer.bin";
    ClearFileSyncCalls();
    downloader->Start(Data(server.Url("/big.bin"), target, Md5Hex(big), static_cast<int64_t>(big.size()), 0));
    // Looked at without a pause, so that the calls seen are those made before the state.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!downloader->IsFinished() && std::chrono::steady_clock::now() < deadline) {
    }
    const std::vector<FileSyncCall> calls = FileSyncCalls(target);
    ASSERT_EQ(downloader->GetState(), DownloadState::Verified);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().call, "fdatasync");
    EXPECT_EQ(calls.back().size, static_cast<int64_t>(big.size()));
    // Writeback went on during the download, over consecutive parts of the file.
    int64_t next = 0;
    for (size_t i = 0; i + 1 < calls.size(); ++i) {
        EXPECT_EQ(calls[i].call, "sync_file_range");
        EXPECT_EQ(calls[i].offset, next);
        EXPECT_GE(calls[i].size, calls[i].offset + calls[i].length);
        next = calls[i].offset + calls[i].length;
    }
    EXPECT_GE(calls.size(), 3u) << "writeback started at least every 8 MiB";
    EXPECT_LT(calls.front().size, static_cast<int64_t>(big.size())) << "the first writeback came before the end";

    // A file held whole from an earlier run, which no byte of this run reaches, is flushed too.
    ClearFileSyncCalls();
    EXPECT_EQ(RunDownload(*downloader, Data(server.Url("/big.bin"), target, Md5Hex(big),
                                            static_cast<int64_t>(big.size()), static_cast<int64_t>(big.size()))),
              DownloadState::Verified);
    const std::vector<FileSyncCall> again = FileSyncCalls(target);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].call, "fdatasync");
}

} // namespace
} // namespace UpdateManager
} // namespace Kelvora
