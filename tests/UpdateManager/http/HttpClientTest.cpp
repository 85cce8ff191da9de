#include "UpdateManager/http/HttpClient.h"

#include "UpdateManager/http/DeadlineSocket.h"
#include "UpdateManager/http/HostLookup.h"
#include "UpdateManager/http/ReadJson.h"
#include "tests/support/ClosedPort.h"
#include "tests/support/GrowingTimeOut.h"
#include "tests/support/HoldingAnswers.h"
#include "tests/support/HostTable.h"
#include "tests/support/HttpFetch.h"
#include "tests/support/HttpTestServer.h"
#include "tests/support/LogTestSeam.h"
#include "tests/support/UnansweredPort.h"
#include "tests/support/WaitUntil.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

namespace Kelvora {
namespace UpdateManager {
void PrintTo(TransferStatus status, std::ostream* out)
{
    *out << "TransferStatus " << static_cast<int>(status);
}

namespace {

using Framing = HttpTestAnswer::Framing;

std::string Bytes(size_t count)
{
    std::string text(count, '\0');
    for (size_t i = 0; i < count; ++i)
        text[i] = static_cast<char>('a' + i % 26);
    return text;
}

class HttpClientTest : public ::testing::Test
{
protected:
    std::vector<std::string> WebErrors() const { return log.Messages("web", "error"); }

    HttpTestServer server;
    LogCapture log{{"web"}};
    HttpClient client;
};

TEST_F(HttpClientTest, RequestLineAndHeadersFollowTheUrl)
{
    server.SetAnswer("/a", HttpTestAnswer::Text("x"));
    server.SetAnswer("/", HttpTestAnswer::Text("root"));
    const std::string port = std::to_string(server.Port());
    const struct {
        std::string url;
        int64_t resumeOffset;
        std::string uri;
        std::string range;
        std::string authorization;
    } cases[] = {
        {server.HostAndPort("/a"), 0, "/a", "", ""},                 // no scheme: "http://" put in front
        {"HtTp://127.0.0.1:" + port + "/a", 0, "/a", "", ""},        // scheme in any case kept
        {server.Url(), 0, "/", "", ""},                              // no path
        {server.Url("/a?x=1&y=two"), 0, "/a?x=1&y=two", "", ""},     // query kept
        {server.Url("/a"), 1048576, "/a", "bytes=1048576-", ""},
        {server.Url("/a"), -5, "/a", "", ""},
        {"http://user:secret@127.0.0.1:" + port + "/a", 0, "/a", "", "Basic dXNlcjpzZWNyZXQ="},
        {"http://user@127.0.0.1:" + port + "/a", 0, "/a", "", "Basic dXNlcjo="},
    };
    for (const auto& c : cases) {
        server.ClearRequests();
        client.SetResumeOffset(c.resumeOffset);
        Fetch(client, c.url);
        const std::vector<RecordedRequest> requests = server.Requests();
        ASSERT_EQ(requests.size(), 1u) << c.url;
        EXPECT_EQ(requests[0].method, "GET");
        EXPECT_EQ(requests[0].uri, c.uri) << c.url;
        EXPECT_EQ(requests[0].range, c.range) << c.url;
        EXPECT_EQ(requests[0].authorization, c.authorization) << c.url;
        EXPECT_EQ(requests[0].host, "127.0.0.1:" + port);
    }
}

// The server gets the link's path and query as the link writes them: an encoded separator or dot
// is no separator or dot segment to it.
TEST_F(HttpClientTest, TheRequestLineHoldsThePathAsTheLinkWritesIt)
{
    const struct {
        std::string written; // after "http://127.0.0.1:PORT"
        std::string sent;
    } cases[] = {
        {"/files/E1/..%2F..%2Fesc1.sh", "/files/E1/..%2F..%2Fesc1.sh"},
        {"/files/%2e%2e/%2E%2E/esc2.sh", "/files/%2e%2e/%2E%2E/esc2.sh"},
        {"/a%zz/b%/c%4", "/a%zz/b%/c%4"},
        {"/a%20b/c d", "/a%20b/c%20d"},
        {"/\xc3\xa9t\xc3\xa9.exe", "/%C3%A9t%C3%A9.exe"},
        {"/tab\there/del\x7f", "/tab%09here/del%7F"},
        {"/a\"<>{}|\\^`'()!*$,;=:@[]~", "/a\"<>{}|\\^`'()!*$,;=:@[]~"},
        {"/a?x=%41&y=b c&z=/..", "/a?x=%41&y=b%20c&z=/.."},
        {"/a?x=1#fragment", "/a?x=1"},
        {"/a#frag?x=1", "/a"},
        {"?x=1", "/?x=1"},
        {"#fragment", "/"},
        {"", "/"},
    };
    // Unscripted: the 404 is of no interest, the request line is.
    for (const auto& c : cases) {
        server.ClearRequests();
        Fetch(client, server.Url(c.written));
        const std::vector<RecordedRequest> requests = server.Requests();
        ASSERT_EQ(requests.size(), 1u) << c.written;
        EXPECT_EQ(requests[0].uri, c.sent) << c.written;
    }
}

TEST_F(HttpClientTest, PasswordIsNeverLoggedInClear)
{
    server.SetAnswer("/a", HttpTestAnswer::Text("x"));
    Fetch(client, "http://user:secret@" + server.HostAndPort("/a"));
    EXPECT_TRUE(log.HasMessage("Authenticate with user:***"));
    EXPECT_TRUE(log.HasMessage("Request URI: http://user:***@" + server.HostAndPort("/a")));
    const ClosedPort closed;
    Fetch(client, "http://user:secret@127.0.0.1:" + std::to_string(closed.Number()) + "/a");
    for (const std::string& line : log.Messages())
        EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    ASSERT_EQ(WebErrors().size(), 1u);
    EXPECT_EQ(WebErrors()[0].rfind("Error connecting to http://user:***@127.0.0.1:", 0), 0u) << WebErrors()[0];
}

TEST_F(HttpClientTest, AcceptedCodesAreReadAsData)
{
    const std::string body = Bytes(20000);
    for (int code : {200, 201, 202, 206, 302}) {
        server.SetAnswer("/f", HttpTestAnswer::Status(code, body).Header("Location", "/elsewhere"));
        const FetchResult transfer = Fetch(client, server.Url("/f"));
        EXPECT_TRUE(transfer.ok) << code;
        EXPECT_EQ(transfer.status, TransferStatus::Complete) << code;
        EXPECT_EQ(transfer.body, body) << code;
        EXPECT_EQ(client.GetPosition(), 20000);
        EXPECT_EQ(client.GetTotalSize(), 20000);
        EXPECT_DOUBLE_EQ(client.GetProgress(), 1.0);
        EXPECT_FALSE(client.IsBodyEndedByClose());
    }
    EXPECT_TRUE(server.RequestsFor("/elsewhere").empty()); // redirections are not followed
}

TEST_F(HttpClientTest, RefusedCodeLeavesTheTransferRunningUnread)
{
    // Codes no HTTP defines (600 and up) among them: Poco's own enum of codes cannot hold those.
    for (int code : {404, 500, 600, 850, 999}) {
        server.SetAnswer("/missing", HttpTestAnswer::Status(code, "not here"));
        const FetchResult transfer = Fetch(client, server.Url("/missing"));
        EXPECT_FALSE(transfer.ok) << code;
        EXPECT_EQ(transfer.status, TransferStatus::Running) << code;

        boost::property_tree::ptree tree;
        EXPECT_FALSE(client.GetJson(server.Url("/missing"), tree, {})) << code;
    }
    EXPECT_TRUE(WebErrors().empty());
}

// The code of the last head read, accepted or not, and 0 after a request that read none; in an
// order where a code left over from the request before would show.
TEST_F(HttpClientTest, AnswerCodeIsThatOfTheLastHeadRead)
{
    const ClosedPort closed;
    server.SetAnswer("/ok", HttpTestAnswer::Text("x"));
    server.SetAnswer("/missing", HttpTestAnswer::Status(404, "not here"));
    server.SetAnswer("/error", HttpTestAnswer::Status(500, "broken"));
    server.SetAnswer("/odd", HttpTestAnswer::Status(850, "made up"));
    const struct {
        std::string url;
        int code;
    } cases[] = {
        {server.Url("/ok"), 200},
        {"http://127.0.0.1:" + std::to_string(closed.Number()) + "/ok", 0},
        {server.Url("/missing"), 404},
        {server.Url("/error"), 500},
        {"https://127.0.0.1:" + std::to_string(server.Port()) + "/ok", 0},
        {server.Url("/odd"), 850},
    };
    EXPECT_EQ(client.GetAnswerCode(), 0);
    for (const auto& c : cases) {
        client.Request(c.url);
        EXPECT_EQ(client.GetAnswerCode(), c.code) << c.url;
    }
}

TEST_F(HttpClientTest, ResumedTransferCountsTheBytesAlreadyHeld)
{
    const std::string file = Bytes(6000);
    server.ServeFile("/file", file);
    std::ostringstream out(file.substr(0, 5000), std::ios::ate); // like a file opened for appending
    client.SetResumeOffset(5000);
    client.Request(server.Url("/file"));
    ASSERT_TRUE(client.IsOk());
    EXPECT_EQ(client.GetTotalSize(), 6000);
    while (client.HasMoreData())
        client.ReadChunk(out);
    EXPECT_EQ(client.GetStatus(), TransferStatus::Complete);
    EXPECT_EQ(client.GetPosition(), 6000);
    EXPECT_DOUBLE_EQ(client.GetProgress(), 1.0);
    EXPECT_EQ(out.str(), file);
    EXPECT_EQ(server.Requests().at(0).range, "bytes=5000-");
}

TEST_F(HttpClientTest, FullAnswerToARangeRequestCountsFromTheStart)
{
    const std::string file = Bytes(6000);
    HttpTestFileOptions options;
    options.honourRange = false;
    server.ServeFile("/file", file, options);
    client.SetResumeOffset(5000);
    client.Request(server.Url("/file"));
    ASSERT_TRUE(client.IsOk());
    EXPECT_TRUE(client.IsRangeIgnored());
    EXPECT_EQ(client.GetTotalSize(), 6000);
    std::ostringstream out;
    while (client.HasMoreData())
        client.ReadChunk(out);
    EXPECT_EQ(client.GetStatus(), TransferStatus::Complete);
    EXPECT_DOUBLE_EQ(client.GetProgress(), 1.0);
    EXPECT_EQ(out.str(), file);

    // A partial answer, and a request without a range, honour nothing to ignore.
    server.ServeFile("/file", file);
    client.Request(server.Url("/file"));
    EXPECT_FALSE(client.IsRangeIgnored());
    EXPECT_EQ(client.GetTotalSize(), 6000);
    client.SetResumeOffset(0);
    server.ServeFile("/file", file, options);
    client.Request(server.Url("/file"));
    EXPECT_FALSE(client.IsRangeIgnored());
}

TEST_F(HttpClientTest, RangeNotSatisfiable)
{
    const struct {
        const char* name;
        int64_t resumeOffset;
        std::optional<std::string> contentRange; // none: the header is missing
        bool ok;
        TransferStatus status;
        const char* errorLine;                   // "" for none
        bool unsatisfiable;                      // IsRangeUnsatisfiable: no total to judge the bytes held by
        int64_t totalSize;
    } cases[] = {
        {"whole file held", 6000, "bytes */6000", true, TransferStatus::Complete, "", false, 6000},
        {"part held", 5000, "bytes */6000", false, TransferStatus::Running, "", false, 6000},
        {"letters after slash", 6000, "bytes */abc", false, TransferStatus::Inconsistent,
         "Bad response header: Content-Range: bytes */abc", false, -1},
        // The 416's own Content-Length is its page's, not the resource's size.
        {"no slash", 6000, "bytes 6000", false, TransferStatus::Running, "", true, -1},
        // lighttpd's answer to a range at or past the end of the file.
        {"no header", 6000, std::nullopt, false, TransferStatus::Running, "", true, -1},
        {"no header, no range asked", 0, std::nullopt, false, TransferStatus::Running, "", false, -1},
    };
    for (const auto& c : cases) {
        HttpTestAnswer answer = HttpTestAnswer::Status(416, "<html>range</html>");
        if (c.contentRange)
            answer.Header("Content-Range", *c.contentRange);
        server.SetAnswer("/file", answer);
        HttpClient fresh;
        const size_t errorsBefore = WebErrors().size();
        fresh.SetResumeOffset(c.resumeOffset);
        std::ostringstream out;
        const FetchResult transfer = Fetch(fresh, server.Url("/file"), out);
        EXPECT_EQ(transfer.ok, c.ok) << c.name;
        EXPECT_EQ(transfer.status, c.status) << c.name;
        EXPECT_TRUE(out.str().empty()) << c.name;
        EXPECT_EQ(fresh.IsRangeUnsatisfiable(), c.unsatisfiable) << c.name;
        EXPECT_EQ(fresh.GetTotalSize(), c.totalSize) << c.name;
        EXPECT_EQ(fresh.GetAnswerCode(), 416) << c.name;
        const std::vector<std::string> errors = WebErrors();
        if (std::string(c.errorLine).empty()) {
            EXPECT_EQ(errors.size(), errorsBefore) << c.name;
        } else {
            ASSERT_EQ(errors.size(), errorsBefore + 1) << c.name;
            EXPECT_EQ(errors.back().rfind(c.errorLine, 0), 0u) << c.name << ": " << errors.back();
        }
    }

    // Told of the last request only.
    server.SetAnswer("/file", HttpTestAnswer::Status(416));
    client.SetResumeOffset(6000);
    client.Request(server.Url("/file"));
    EXPECT_TRUE(client.IsRangeUnsatisfiable());
    server.SetAnswer("/file", HttpTestAnswer::Status(416).Header("Content-Range", "bytes */6000"));
    client.Request(server.Url("/file"));
    EXPECT_FALSE(client.IsRangeUnsatisfiable());
}

TEST_F(HttpClientTest, RangeNotSatisfiableFromTheFileServer)
{
    server.ServeFile("/file", Bytes(1000));
    client.SetResumeOffset(1000);
    const FetchResult transfer = Fetch(client, server.Url("/file"));
    EXPECT_TRUE(transfer.ok);
    EXPECT_EQ(transfer.status, TransferStatus::Complete);
    EXPECT_EQ(client.GetTotalSize(), 1000);
}

TEST_F(HttpClientTest, BrokenBodyIsIncomplete)
{
    for (bool reset : {false, true}) {
        HttpTestAnswer answer = HttpTestAnswer::Text(Bytes(1000));
        answer.dropAfterBytes = 400;
        answer.resetOnDrop = reset;
        server.SetAnswer("/file", answer);
        const FetchResult transfer = Fetch(client, server.Url("/file"));
        EXPECT_TRUE(transfer.ok);
        // An orderly close before the announced length is no completion either.
        EXPECT_EQ(transfer.status, TransferStatus::Incomplete) << (reset ? "reset" : "close");
        EXPECT_LE(transfer.body.size(), 400u);
        EXPECT_EQ(transfer.body, Bytes(1000).substr(0, transfer.body.size()));
    }
}

TEST_F(HttpClientTest, BrokenBodyAfterTheOutputPassedTheTotalIsInconsistent)
{
    HttpTestAnswer answer = HttpTestAnswer::Text(Bytes(1000));
    answer.dropAfterBytes = 400;
    server.SetAnswer("/file", answer);
    // The output already holds more than the transfer's total, although no resume was asked for.
    std::ostringstream out(std::string(5000, 'x'), std::ios::ate);
    const FetchResult transfer = Fetch(client, server.Url("/file"), out);
    EXPECT_EQ(transfer.status, TransferStatus::Inconsistent);
}

TEST_F(HttpClientTest, UnreachableServerIsAConnectionFailure)
{
    const ClosedPort closed;
    const std::string url = "127.0.0.1:" + std::to_string(closed.Number()) + "/api";
    const FetchResult transfer = Fetch(client, url);
    EXPECT_FALSE(transfer.ok);
    EXPECT_EQ(transfer.status, TransferStatus::ConnectionFailed);
    ASSERT_EQ(WebErrors().size(), 1u);
    EXPECT_EQ(WebErrors()[0].rfind("Error connecting to " + url + ": ", 0), 0u) << WebErrors()[0];

    boost::property_tree::ptree tree;
    EXPECT_FALSE(client.GetJson(url, tree, {}));
    EXPECT_EQ(client.GetStatus(), TransferStatus::ConnectionFailed);
}

TEST_F(HttpClientTest, UrlSyntaxErrorLeavesRequest)
{
    EXPECT_THROW(client.Request("http://127.0.0.1:99999999/"), Poco::SyntaxException);
}

TEST_F(HttpClientTest, SessionFollowsHostAndPort)
{
    HttpTestServer other;
    server.SetAnswer("/a", HttpTestAnswer::Text(Bytes(50000)));
    other.SetAnswer("/b", HttpTestAnswer::Text("other"));
    // Each first request leaves its answer unread, so its connection is still open when the next
    // URL names another port.
    for (int round = 0; round < 2; ++round) {
        client.Request(server.Url("/a"));
        ASSERT_TRUE(client.IsOk());
        client.Request(server.Url("/a"));
        ASSERT_TRUE(client.IsOk());
        const FetchResult transfer = Fetch(client, other.Url("/b"));
        EXPECT_TRUE(transfer.ok);
        EXPECT_EQ(transfer.body, "other");
    }
    EXPECT_EQ(server.RequestsFor("/a").size(), 4u);
    EXPECT_EQ(other.RequestsFor("/b").size(), 2u);
    EXPECT_TRUE(WebErrors().empty());
}

TEST_F(HttpClientTest, GetJson)
{
    server.SetAnswer("/json", HttpTestAnswer::Json(R"({"total": 1, "resources": [{"name": "x"}]})"));
    server.SetAnswer("/bad", HttpTestAnswer::Json(R"({"total": )"));
    HttpTestAnswer broken = HttpTestAnswer::Json(R"({"total": 1, "resources": []})");
    broken.dropAfterBytes = 5;
    server.SetAnswer("/broken", broken);

    boost::property_tree::ptree tree;
    EXPECT_TRUE(client.GetJson(server.Url("/json"), tree, [] { FAIL() << "never called"; }));
    EXPECT_EQ(tree.get<std::string>("resources..name"), "x");

    EXPECT_FALSE(client.GetJson(server.Url("/bad"), tree, {}));
    ASSERT_EQ(WebErrors().size(), 1u);
    EXPECT_EQ(WebErrors()[0].rfind("Invalid json format Response: ", 0), 0u);

    EXPECT_FALSE(client.GetJson(server.Url("/broken"), tree, {}));
    EXPECT_EQ(client.GetStatus(), TransferStatus::Incomplete);
}

TEST_F(HttpClientTest, GetJsonRefusesDeepOrHugeDocumentsAsInvalid)
{
    struct Case
    {
        const char* name;
        std::string body;
    };
    const std::string deepResources = R"({"total": 1, "resources": [)" + std::string(maxJsonDepth, '[') +
                                      std::string(maxJsonDepth, ']') + "]}";
    const Case cases[] = {
        {"160 KB of open brackets", std::string(160 * 1024, '[')},
        {"valid answer whose resources nest too deeply", deepResources},
        {"valid answer above the size limit",
         R"({"total": 1, "resources": [{"name": ")" + std::string(maxJsonDocumentSize, 'x') + R"("}]})"},
    };
    for (const Case& c : cases) {
        server.SetAnswer("/json", HttpTestAnswer::Json(c.body));
        const size_t before = WebErrors().size();
        boost::property_tree::ptree tree;
        EXPECT_FALSE(client.GetJson(server.Url("/json"), tree, {})) << c.name;
        EXPECT_TRUE(tree.empty()) << c.name;
        ASSERT_EQ(WebErrors().size(), before + 1) << c.name;
        EXPECT_EQ(WebErrors().back().rfind("Invalid json format Response: ", 0), 0u) << c.name;
    }
}

TEST_F(HttpClientTest, GetJsonStopsReadingPastTheSizeLimit)
{
    // The answer claims far more than any document may hold and sends it: the client stops
    // reading soon after the limit instead of holding the whole body, and hangs up, which ends
    // the answer that would otherwise be held until the client's next request.
    const std::string body(8 * maxJsonDocumentSize, ' ');
    HttpTestAnswer answer = HttpTestAnswer::Json(body);
    answer.stallAfterBytes = maxJsonDocumentSize + 4 * HttpClient::chunkSize;
    answer.stallFor = HttpTestAnswer::untilReleased;
    server.SetAnswer("/json", answer);
    boost::property_tree::ptree tree;
    EXPECT_FALSE(client.GetJson(server.Url("/json"), tree, {}));
    EXPECT_LE(client.GetPosition(), static_cast<int64_t>(maxJsonDocumentSize) + HttpClient::chunkSize);
    ASSERT_EQ(WebErrors().size(), 1u);
    EXPECT_EQ(WebErrors()[0].rfind("Invalid json format Response: ", 0), 0u);
    EXPECT_TRUE(WaitUntil([&] { return server.Answering() == 0; }));
}

// An answer that GetJson refuses is not read on: the client hangs up at once instead of letting
// the server write the body until its next request.
TEST_F(HttpClientTest, GetJsonHangsUpOnAnAnswerItRefuses)
{
    // Bodies that would take far longer than any wait of the test, byte by byte.
    const std::string longBody(200000, ' ');
    HttpTestAnswer lyingRange = HttpTestAnswer::Json(longBody, 206);
    lyingRange.Header("Content-Range", "bytes 5-9/10");
    const struct {
        const char* name;
        HttpTestAnswer answer;
    } cases[] = {
        {"not found", HttpTestAnswer::Status(404, longBody)},
        {"a range that is not the body's", lyingRange},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        c.answer.trickleBody = std::chrono::milliseconds(1);
        server.SetAnswer("/json", c.answer);
        boost::property_tree::ptree tree;
        EXPECT_FALSE(client.GetJson(server.Url("/json"), tree, {}));
        EXPECT_TRUE(WaitUntil([&] { return server.Answering() == 0; }));
    }
}

TEST_F(HttpClientTest, BodyWithoutLengthIsReadToItsEnd)
{
    const std::string body = Bytes(30000);
    for (Framing framing : {Framing::Chunked, Framing::CloseDelimited}) {
        HttpTestAnswer answer = HttpTestAnswer::Text(body, framing);
        answer.chunkSize = 7000;
        server.SetAnswer("/file", answer);
        client.SetResumeOffset(0);
        const FetchResult transfer = Fetch(client, server.Url("/file"));
        EXPECT_TRUE(transfer.ok);
        EXPECT_EQ(transfer.status, TransferStatus::Complete);
        EXPECT_EQ(transfer.body, body);
        EXPECT_EQ(client.GetPosition(), 30000);
        EXPECT_EQ(client.IsBodyEndedByClose(), framing == Framing::CloseDelimited);
        // The total is unknown: neither a size nor a progress is made up from it.
        EXPECT_EQ(client.GetTotalSize(), -1);
        EXPECT_EQ(client.GetProgress(), 0.0);

        // With a resume offset, too, the unknown total is not reported as offset - 1.
        client.SetResumeOffset(1);
        Fetch(client, server.Url("/file"));
        EXPECT_EQ(client.GetTotalSize(), -1);
        EXPECT_EQ(client.GetProgress(), 0.0);
    }

    HttpTestAnswer json = HttpTestAnswer::Json(R"({"total": "1", "resources": {"a": "b"}})");
    json.framing = Framing::Chunked;
    json.chunkSize = 4;
    server.SetAnswer("/json", json);
    client.SetResumeOffset(0);
    boost::property_tree::ptree tree;
    EXPECT_TRUE(client.GetJson(server.Url("/json"), tree, {}));
    EXPECT_EQ(tree.get<std::string>("resources.a"), "b");
}

TEST_F(HttpClientTest, ChunkedBodyIsCompleteOnlyWithItsLastChunk)
{
    const std::string body = Bytes(5000);
    const auto sizeLine = [](size_t wrongIndex, const std::string& line) {
        return [wrongIndex, line](size_t index, size_t length) {
            std::ostringstream hex;
            hex << std::hex << length << "\r\n";
            return index == wrongIndex ? line : hex.str();
        };
    };
    const struct {
        const char* name;
        std::optional<size_t> dropAfterBytes;
        bool reset;
        std::function<std::string(size_t, size_t)> chunkSizeLine;
        TransferStatus status;
    } cases[] = {
        {"whole", std::nullopt, false, {}, TransferStatus::Complete},
        {"extension and blanks in a size line", std::nullopt, false, sizeLine(1, "3e8 ;name=value\r\n"),
         TransferStatus::Complete},
        {"size line with a bare line feed", std::nullopt, false, sizeLine(2, "3E8\n"), TransferStatus::Complete},
        {"cut inside a chunk", 2500, false, {}, TransferStatus::Incomplete},
        {"reset inside a chunk", 2500, true, {}, TransferStatus::Incomplete},
        {"cut after a size line", 3000, false, {}, TransferStatus::Incomplete},
        {"no last chunk", 5000, false, {}, TransferStatus::Incomplete},
        {"cut inside a size line", 3000, false, sizeLine(3, "3"), TransferStatus::Incomplete},
        {"size line of letters", std::nullopt, false, sizeLine(1, "zz\r\n"), TransferStatus::Inconsistent},
        {"empty size line", std::nullopt, false, sizeLine(1, "\r\n"), TransferStatus::Inconsistent},
        {"size line of a byte 0xFF", std::nullopt, false, sizeLine(1, "\xff\r\n"), TransferStatus::Inconsistent},
        {"size beyond any file", std::nullopt, false, sizeLine(1, "fffffffffffffffffff\r\n"),
         TransferStatus::Inconsistent},
        {"endless leading zeros", std::nullopt, false, sizeLine(1, std::string(10000, '0') + "3e8\r\n"),
         TransferStatus::Inconsistent},
        {"chunk longer than its size line", std::nullopt, false, sizeLine(1, "3e0\r\n"), TransferStatus::Inconsistent},
    };
    for (const auto& c : cases) {
        HttpTestAnswer answer = HttpTestAnswer::Text(body, Framing::Chunked);
        answer.chunkSize = 1000;
        answer.dropAfterBytes = c.dropAfterBytes;
        answer.resetOnDrop = c.reset;
        answer.chunkSizeLine = c.chunkSizeLine;
        server.SetAnswer("/file", answer);
        const FetchResult transfer = Fetch(client, server.Url("/file"));
        EXPECT_TRUE(transfer.ok) << c.name;
        EXPECT_EQ(transfer.status, c.status) << c.name;
        // Whatever was read is the body's beginning: no framing byte is taken for data.
        EXPECT_EQ(transfer.body, body.substr(0, transfer.body.size())) << c.name;
        if (c.status == TransferStatus::Complete) {
            EXPECT_EQ(transfer.body, body) << c.name;
        }
        EXPECT_EQ(client.GetTotalSize(), -1) << c.name;
    }

    HttpTestAnswer json = HttpTestAnswer::Json(R"({"total": 1, "resources": []})");
    json.framing = Framing::Chunked;
    json.chunkSize = 8;
    json.dropAfterBytes = json.body.size();
    server.SetAnswer("/json", json);
    boost::property_tree::ptree tree;
    EXPECT_FALSE(client.GetJson(server.Url("/json"), tree, {}));
    EXPECT_EQ(client.GetStatus(), TransferStatus::Incomplete);
}

TEST_F(HttpClientTest, BodyIsNeverReadPastItsAnnouncedLength)
{
    HttpTestAnswer answer = HttpTestAnswer::Text(Bytes(3000));
    answer.announcedLength = 1000;
    server.SetAnswer("/file", answer);
    std::string block(HttpClient::chunkSize, '\0');
    client.Request(server.Url("/file"));
    ASSERT_TRUE(client.IsOk());
    int64_t total = 0;
    while (client.HasMoreData())
        total += client.ReadChunk(&block[static_cast<size_t>(total)], HttpClient::chunkSize - total);
    EXPECT_EQ(client.GetStatus(), TransferStatus::Complete);
    EXPECT_EQ(total, 1000);
    EXPECT_EQ(block.substr(0, 1000), Bytes(1000));
    EXPECT_EQ(client.GetPosition(), 1000);
    EXPECT_DOUBLE_EQ(client.GetProgress(), 1.0);
}

TEST_F(HttpClientTest, PartialAnswerMustBeTheRestThatWasAskedFor)
{
    const std::string file = Bytes(6000);
    const struct {
        const char* name;
        std::optional<std::string> contentRange; // none: the header is missing
        std::string body;
    } mismatched[] = {
        {"another start", "bytes 0-999/6000", file.substr(0, 1000)},
        {"body from the start labelled elsewhere", "bytes 30000-99999/100000", file},
        {"not up to the end", "bytes 5000-5499/6000", file.substr(5000, 500)},
        {"unknown total", "bytes 5000-5999/*", file.substr(5000)},
        {"no header", std::nullopt, file.substr(5000)},
        {"length other than the range's", "bytes 5000-5998/5999", file.substr(5000)},
        {"letters after the total", "bytes 5000-5999/6000x", file.substr(5000)},
        {"total beyond any file", "bytes 5000-5999/9223372036854775808", file.substr(5000)},
    };
    for (const auto& c : mismatched) {
        HttpTestAnswer answer = HttpTestAnswer::Status(206, c.body);
        if (c.contentRange)
            answer.Header("Content-Range", *c.contentRange);
        server.SetAnswer("/file", answer);
        HttpClient fresh;
        fresh.SetResumeOffset(5000);
        std::ostringstream out(file.substr(0, 5000), std::ios::ate);
        const size_t errorsBefore = WebErrors().size();
        const FetchResult transfer = Fetch(fresh, server.Url("/file"), out);
        EXPECT_FALSE(transfer.ok) << c.name;
        EXPECT_EQ(transfer.status, TransferStatus::Inconsistent) << c.name;
        EXPECT_TRUE(fresh.IsRangeMismatched()) << c.name;
        EXPECT_EQ(out.str(), file.substr(0, 5000)) << c.name;
        const std::vector<std::string> errors = WebErrors();
        ASSERT_EQ(errors.size(), errorsBefore + 1) << c.name;
        EXPECT_EQ(errors.back(), "Bad response header: Content-Range: " + c.contentRange.value_or("")) << c.name;
    }

    // Without a range asked for, a partial answer is the whole file or nothing.
    server.SetAnswer("/file", HttpTestAnswer::Status(206, file.substr(100, 100)).Header("Content-Range", "bytes 100-199/6000"));
    const FetchResult part = Fetch(client, server.Url("/file"));
    EXPECT_FALSE(part.ok);
    EXPECT_EQ(part.status, TransferStatus::Inconsistent);
    EXPECT_FALSE(client.IsRangeMismatched());
    server.SetAnswer("/file", HttpTestAnswer::Status(206, file).Header("Content-Range", "bytes 0-5999/6000"));
    EXPECT_EQ(Fetch(client, server.Url("/file")).body, file);
}

// A partial answer announces its length in its Content-Range whatever its framing: the body must
// end exactly at the range's end, where the total the file is verified against lies.
TEST_F(HttpClientTest, PartialAnswerEndsAtItsRangeWhateverItsFraming)
{
    const std::string file = Bytes(6000);
    const std::string rest = file.substr(5000);
    // After the range's bytes, before the last chunk: the connection is closed, or the server
    // falls silent past the time-out.
    enum class Fault { None, Cut, Silence };
    const struct {
        const char* name;
        Framing framing;
        std::string body;
        size_t chunkSize;
        TransferStatus status;
        size_t written; // body bytes written
        Fault fault = Fault::None;
    } cases[] = {
        {"chunked, the whole range", Framing::Chunked, rest, 300, TransferStatus::Complete, 1000},
        {"chunked, last chunk after half the range", Framing::Chunked, rest.substr(0, 500), 300,
         TransferStatus::Incomplete, 500},
        {"chunked, no data", Framing::Chunked, "", 300, TransferStatus::Incomplete, 0},
        {"chunked, the whole range cut before its last chunk", Framing::Chunked, rest, 300, TransferStatus::Incomplete,
         1000, Fault::Cut},
        {"chunked, the whole range, then silence before its last chunk", Framing::Chunked, rest, 300,
         TransferStatus::Incomplete, 1000, Fault::Silence},
        {"chunked, a chunk past the range", Framing::Chunked, rest + "tail", 250, TransferStatus::Inconsistent, 1000},
        {"chunked, a chunk across the range's end", Framing::Chunked, rest + "tail", 300, TransferStatus::Inconsistent,
         1000},
        {"ended by the close, the whole range", Framing::CloseDelimited, rest, 0, TransferStatus::Complete, 1000},
        {"ended by the close after half the range", Framing::CloseDelimited, rest.substr(0, 500), 0,
         TransferStatus::Incomplete, 500},
    };
    size_t errors = 0;
    for (const auto& c : cases) {
        HttpTestAnswer answer = HttpTestAnswer::Status(206, c.body).Header("Content-Range", "bytes 5000-5999/6000");
        answer.framing = c.framing;
        answer.chunkSize = c.chunkSize;
        if (c.fault == Fault::Cut)
            answer.dropAfterBytes = c.body.size();
        if (c.fault == Fault::Silence) {
            answer.stallAfterBytes = c.body.size();
            answer.stallFor = HttpTestAnswer::untilReleased;
        }
        server.SetAnswer("/file", answer);
        FetchResult transfer;
        std::string written;
        int64_t total = 0;
        int64_t position = 0;
        size_t caseErrors = 0;
        const auto fetch = [&](std::chrono::milliseconds timeOut) {
            const size_t errorsBefore = WebErrors().size();
            HttpClient fresh(timeOut);
            fresh.SetResumeOffset(5000);
            std::ostringstream out(file.substr(0, 5000), std::ios::ate);
            transfer = Fetch(fresh, server.Url("/file"), out);
            written = out.str();
            total = fresh.GetTotalSize();
            position = fresh.GetPosition();
            caseErrors = WebErrors().size() - errorsBefore;
            return written.size() == 5000 + c.written;
        };
        // Only the silence needs a short time-out; the other answers end on their own.
        if (c.fault == Fault::Silence) {
            EXPECT_TRUE(WithGrowingTimeOut(std::chrono::seconds(1), fetch))
                << c.name << ": the range's bytes never came before the time-out";
        } else {
            fetch(HttpClient::timeout);
        }
        EXPECT_TRUE(transfer.ok) << c.name;
        EXPECT_EQ(total, 6000) << c.name;
        EXPECT_EQ(transfer.status, c.status) << c.name;
        EXPECT_TRUE(written == file.substr(0, 5000 + c.written)) << c.name;
        EXPECT_EQ(position, static_cast<int64_t>(5000 + c.written)) << c.name;
        errors += caseErrors;
    }
    EXPECT_EQ(errors, 2u);
}

TEST_F(HttpClientTest, PartialAnswerForAResourceThatChangedSizeIsAMismatch)
{
    server.ServeFile("/file", Bytes(6000));
    std::ostringstream out;
    ASSERT_EQ(Fetch(client, server.Url("/file"), out).status, TransferStatus::Complete);
    // The same URL now announces another total: the 5000 bytes held belong to the old version.
    server.ServeFile("/file", Bytes(7000));
    client.SetResumeOffset(5000);
    const FetchResult transfer = Fetch(client, server.Url("/file"));
    EXPECT_FALSE(transfer.ok);
    EXPECT_EQ(transfer.status, TransferStatus::Inconsistent);
    EXPECT_TRUE(client.IsRangeMismatched());
    // Another URL has no earlier total to differ from.
    server.ServeFile("/other", Bytes(7000));
    EXPECT_EQ(Fetch(client, server.Url("/other")).status, TransferStatus::Complete);
    EXPECT_EQ(client.GetTotalSize(), 7000);
}

TEST_F(HttpClientTest, HeaderNumbersOutOfBoundsAreBadAnswers)
{
    const struct {
        const char* name;
        int status;
        const char* header;
        const char* value;
        int64_t resumeOffset;
    } cases[] = {
        {"416 total of 2^63", 416, "Content-Range", "bytes */9223372036854775808", 6000},
        {"416 total of 2^64", 416, "Content-Range", "bytes */18446744073709551616", 6000},
        {"416 negative total", 416, "Content-Range", "bytes */-1", 6000},
        {"Content-Length of letters", 200, "Content-Length", "abc", 0},
        {"empty Content-Length", 200, "Content-Length", "", 0},
        {"negative Content-Length", 200, "Content-Length", "-5", 0},
        {"Content-Length of 2^64", 200, "Content-Length", "18446744073709551616", 0},
        {"Content-Length of 10^18", 200, "Content-Length", "1000000000000000000", 0},
    };
    for (const auto& c : cases) {
        HttpTestAnswer answer = HttpTestAnswer::Status(c.status, "body");
        answer.framing = Framing::CloseDelimited;
        answer.Header(c.header, c.value);
        server.SetAnswer("/file", answer);
        HttpClient fresh;
        fresh.SetResumeOffset(c.resumeOffset);
        const size_t errorsBefore = WebErrors().size();
        const FetchResult transfer = Fetch(fresh, server.Url("/file"));
        EXPECT_FALSE(transfer.ok) << c.name;
        EXPECT_EQ(transfer.status, TransferStatus::Inconsistent) << c.name;
        const std::vector<std::string> errors = WebErrors();
        ASSERT_EQ(errors.size(), errorsBefore + 1) << c.name;
        EXPECT_EQ(errors.back(), std::string("Bad response header: ") + c.header + ": " + c.value) << c.name;
    }

    // A length in bounds on top of an offset near the end of the 64-bit range: no total is made
    // from the two.
    server.SetAnswer("/file", HttpTestAnswer::Status(404, std::string(100, 'x')));
    client.SetResumeOffset(INT64_MAX - 5);
    client.Request(server.Url("/file"));
    EXPECT_FALSE(client.IsOk());
    EXPECT_EQ(client.GetStatus(), TransferStatus::Inconsistent);
    EXPECT_EQ(client.GetTotalSize(), -1);
}

TEST_F(HttpClientTest, TotalOfARangeNotSatisfiableMayBeSmallerThanTheOffset)
{
    server.SetAnswer("/file", HttpTestAnswer::Status(416).Header("Content-Range", "bytes */3000"));
    client.SetResumeOffset(5000);
    client.Request(server.Url("/file"));
    EXPECT_FALSE(client.IsOk());
    EXPECT_EQ(client.GetTotalSize(), 3000);
    // One byte short of the offset is no unknown size either.
    server.SetAnswer("/file", HttpTestAnswer::Status(416).Header("Content-Range", "bytes */4999"));
    client.Request(server.Url("/file"));
    EXPECT_EQ(client.GetTotalSize(), 4999);
}

TEST_F(HttpClientTest, SchemesOtherThanHttpAreRefusedWithoutNetworkActivity)
{
    server.SetAnswer("/a", HttpTestAnswer::Text("x"));
    const std::string at = "://127.0.0.1:" + std::to_string(server.Port()) + "/a";
    for (const std::string scheme : {"https", "HTTPS", "ftp", "file"}) {
        const std::string url = scheme + at;
        const size_t errorsBefore = WebErrors().size();
        const FetchResult transfer = Fetch(client, url);
        EXPECT_FALSE(transfer.ok);
        EXPECT_EQ(transfer.status, TransferStatus::ConnectionFailed);
        const std::vector<std::string> errors = WebErrors();
        ASSERT_EQ(errors.size(), errorsBefore + 1);
        EXPECT_EQ(errors.back(), "Error connecting to " + url + ": unsupported URL scheme "
                                     + boost::algorithm::to_lower_copy(scheme));
        boost::property_tree::ptree tree;
        EXPECT_FALSE(client.GetJson(url, tree, {}));
        EXPECT_EQ(client.GetStatus(), TransferStatus::ConnectionFailed);
    }
    EXPECT_TRUE(server.Requests().empty());
}

TEST(LinkSchemeTest, IsTheTextBeforeTheFirstSeparatorWhenThatIsAScheme)
{
    const struct {
        const char* url;
        const char* scheme;
    } cases[] = {
        {"http://h/a.exe", "http"},
        {"HtTp://h/a.exe", "http"},
        {"FTP://h/a.exe", "ftp"},
        {"svn+ssh://h/a", "svn+ssh"},
        {"h/a.exe", ""},
        {"http-mirror.example.com/a.exe", ""},
        {"httpuser@h/a.exe", ""},
        {"ftp.example.com/a.exe", ""},
        {"h:8080/a.exe", ""},
        {"h/a?next=http://other/b", ""}, // the first "://" follows a '/'
        {"://h/a", ""},
        {"1http://h/a", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LinkScheme(c.url), c.scheme) << c.url;
        EXPECT_EQ(WithHttpScheme(c.url), *c.scheme ? std::string(c.url) : "http://" + std::string(c.url)) << c.url;
    }
}

TEST_F(HttpClientTest, ContentLengthsThatDifferAreALyingHeader)
{
    const struct {
        std::vector<std::string> lengths;
        bool accepted;
    } cases[] = {
        {{"10", "6000"}, false},
        {{"6000", "10"}, false},
        {{"10", "ten"}, false},
        {{"10", "10"}, true},
        {{"10", " 010"}, true}, // the same number
    };
    for (const auto& c : cases) {
        HttpTestAnswer answer = HttpTestAnswer::Text(Bytes(10), Framing::CloseDelimited);
        for (const std::string& length : c.lengths)
            answer.Header("Content-Length", length);
        server.SetAnswer("/file", answer);
        const size_t errorsBefore = WebErrors().size();
        const FetchResult transfer = Fetch(client, server.Url("/file"));
        const std::string name = c.lengths[0] + "/" + c.lengths[1];
        EXPECT_EQ(transfer.ok, c.accepted) << name;
        if (c.accepted) {
            EXPECT_EQ(transfer.status, TransferStatus::Complete) << name;
            EXPECT_EQ(client.GetTotalSize(), 10) << name;
            continue;
        }
        EXPECT_EQ(transfer.status, TransferStatus::Inconsistent) << name;
        const std::vector<std::string> errors = WebErrors();
        ASSERT_EQ(errors.size(), errorsBefore + 1) << name;
        EXPECT_EQ(errors.back(), "Bad response header: Content-Length: " + c.lengths[0] + ", " + c.lengths[1]);
    }
}

// A body is read as chunked only when "chunked" is its one transfer coding: read as ended by the
// close, any other list would give its chunk framing (or its compressed bytes) as the body.
TEST_F(HttpClientTest, TransferEncodingOtherThanChunkedAloneIsALyingHeader)
{
    const struct {
        std::vector<std::string> codings; // one Transfer-Encoding header each
        bool accepted;
    } cases[] = {
        {{"chunked"}, true},
        {{" CHUNKED\t"}, true},
        {{"gzip, chunked"}, false},
        {{"gzip", "chunked"}, false},
        {{"chunked", "chunked"}, false},
        {{"chunked,"}, false},
        {{"identity"}, false},
        {{"gzip"}, false},
    };
    const std::string framed = "5\r\nABCDE\r\n0\r\n\r\n";
    for (const auto& c : cases) {
        HttpTestAnswer answer = HttpTestAnswer::Text(framed, Framing::CloseDelimited);
        for (const std::string& coding : c.codings)
            answer.Header("Transfer-Encoding", coding);
        server.SetAnswer("/file", answer);
        const size_t errorsBefore = WebErrors().size();
        const FetchResult transfer = Fetch(client, server.Url("/file"));
        const std::string name = c.codings[0] + (c.codings.size() > 1 ? " + " + c.codings[1] : "");
        EXPECT_EQ(transfer.ok, c.accepted) << name;
        if (c.accepted) {
            EXPECT_EQ(transfer.status, TransferStatus::Complete) << name;
            EXPECT_EQ(transfer.body, "ABCDE") << name;
            continue;
        }
        EXPECT_EQ(transfer.status, TransferStatus::Inconsistent) << name;
        EXPECT_EQ(transfer.body, "") << name;
        const std::vector<std::string> errors = WebErrors();
        ASSERT_EQ(errors.size(), errorsBefore + 1) << name;
        EXPECT_EQ(errors.back().rfind("Bad response header: Transfer-Encoding: ", 0), 0u) << errors.back();
    }
    // The resources request refuses such an answer as a bad one, not as an unreachable server.
    HttpTestAnswer json = HttpTestAnswer::Text("d\r\n{\"size\": \"1\"}\r\n0\r\n\r\n", Framing::CloseDelimited);
    json.Header("Transfer-Encoding", "gzip, chunked");
    server.SetAnswer("/json", json);
    boost::property_tree::ptree tree;
    EXPECT_FALSE(client.GetJson(server.Url("/json"), tree, {}));
    EXPECT_EQ(client.GetStatus(), TransferStatus::Inconsistent);
}

// A server that sends a byte every 300 ms never meets the time-out of one read; the whole request
// must still end within the time-out (and a margin for a loaded machine).
class HttpClientTrickleTest : public HttpClientTest, public ::testing::WithParamInterface<bool>
{
};

TEST_P(HttpClientTrickleTest, JsonRequestEndsWithinTheTimeOutAsAWhole)
{
    const bool trickleHead = GetParam();
    HttpTestAnswer answer = HttpTestAnswer::Json(R"({"data": {"resources": [)" + std::string(200, ' ') + "]}}");
    (trickleHead ? answer.trickleHead : answer.trickleBody) = std::chrono::milliseconds(300);
    server.SetAnswer("/json", answer);
    boost::property_tree::ptree tree;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.GetJson(server.Url("/json"), tree, {}));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, HttpClient::timeout - std::chrono::milliseconds(100));
    EXPECT_LT(elapsed, HttpClient::timeout + std::chrono::milliseconds(1500));
    EXPECT_EQ(client.GetStatus(), trickleHead ? TransferStatus::ConnectionFailed : TransferStatus::Incomplete);

    // The client's next request is bounded by the plain time-out again, not by the spent deadline.
    server.SetAnswer("/a", HttpTestAnswer::Text("x"));
    EXPECT_EQ(Fetch(client, server.Url("/a")).status, TransferStatus::Complete);
}

INSTANTIATE_TEST_SUITE_P(HeadOrBody, HttpClientTrickleTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "TrickledHead" : "TrickledBody";
                         });

TEST_F(HttpClientTest, ProgressCanBeReadDuringTheTransfer)
{
    HttpTestAnswer answer = HttpTestAnswer::Text(Bytes(400000));
    server.SetAnswer("/file", answer);
    std::atomic<bool> done{false};
    std::atomic<bool> sane{true};
    std::thread reader([&] {
        double last = 0.0;
        while (!done.load()) {
            const double progress = client.GetProgress();
            if (progress < last || progress > 1.0 || client.GetPosition() < 0)
                sane = false;
            last = progress;
            client.GetTotalSize();
        }
    });
    const FetchResult transfer = Fetch(client, server.Url("/file"));
    done = true;
    reader.join();
    EXPECT_EQ(transfer.status, TransferStatus::Complete);
    EXPECT_TRUE(sane.load());
}

// The client's own 10 s time-out: once while waiting for the head, once in the middle of the
// body. Both run at the same time, so the test takes about 10 s.
TEST_F(HttpClientTest, SilentServerEndsTheTransferAfterTheTimeOut)
{
    HttpTestAnswer silentHead = HttpTestAnswer::Text(Bytes(1000));
    silentHead.stallBeforeHead = std::chrono::seconds(60);
    server.SetAnswer("/head", silentHead);
    HttpTestAnswer silentBody = HttpTestAnswer::Text(Bytes(1000));
    silentBody.stallAfterBytes = 400;
    silentBody.stallFor = std::chrono::seconds(60);
    server.SetAnswer("/body", silentBody);

    FetchResult inBody;
    std::thread bodyThread([&] {
        HttpClient other;
        inBody = Fetch(other, server.Url("/body"));
    });
    const FetchResult inHead = Fetch(client, server.Url("/head"));
    bodyThread.join();

    EXPECT_FALSE(inHead.ok);
    EXPECT_EQ(inHead.status, TransferStatus::ConnectionFailed);
    bool logged = false;
    for (const std::string& line : WebErrors())
        logged = logged || line.rfind("Error connecting to " + server.Url("/head") + ": ", 0) == 0;
    EXPECT_TRUE(logged);

    EXPECT_TRUE(inBody.ok);
    EXPECT_EQ(inBody.status, TransferStatus::Incomplete);
    EXPECT_EQ(inBody.body, Bytes(400));
}

// The stop condition as the download worker sets it: an atomic flag, and the wake event signalled
// once the flag is set.
struct StopFlag
{
    void Arm(HttpClient& client)
    {
        client.SetStopCondition(&wake, [this] { return asked.load(); });
    }
    void Ask()
    {
        asked.store(true);
        wake.Signal();
    }

    Platform::WakeEvent wake;
    std::atomic<bool> asked{false};
};

// Every way a server can hold a request without one wait reaching the 10 s time-out: the stop
// ends it at once, long before the server would. When the request is not over `limit` after the
// stop, the server is stopped so that the test still ends.
TEST_F(HttpClientTest, AStopEndsTheRequestInEveryPhase)
{
    const UnansweredPort unanswered;
    const auto limit = std::chrono::seconds(5);
    for (const HoldingAnswer& holding : HoldingAnswers(Bytes(2000))) {
        SCOPED_TRACE(holding.name);
        const std::string url = holding.Serve(server, unanswered, "/f");
        HttpClient stopped;
        StopFlag stop;
        stop.Arm(stopped);
        server.ClearRequests();
        std::future<FetchResult> fetched = std::async(std::launch::async, [&] { return Fetch(stopped, url); });
        // The server holds the request once it has it (the answers hold it for minutes); a
        // connect that never completes holds it from the start.
        if (holding.answer) {
            ASSERT_TRUE(WaitUntil([&] { return server.Requests().size() == 1; }));
        }
        ASSERT_EQ(fetched.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
        stop.Ask();
        const bool endedByTheStop = fetched.wait_for(limit) == std::future_status::ready;
        if (!endedByTheStop)
            server.Stop();
        const FetchResult transfer = fetched.get();
        ASSERT_TRUE(endedByTheStop) << "the request went on after its stop";
        // Stopped before the head is read: no answer; after it: a cut body, never a whole one.
        // An answer that holds only its body may still be on its way when the stop comes.
        const bool inHead = !holding.answer || holding.answer->stallBeforeHead.count() > 0
            || holding.answer->trickleHead.count() > 0;
        if (inHead || !transfer.ok) {
            EXPECT_FALSE(transfer.ok);
            EXPECT_EQ(transfer.status, TransferStatus::ConnectionFailed);
        } else {
            EXPECT_EQ(transfer.status, TransferStatus::Incomplete);
        }
    }
    EXPECT_TRUE(WebErrors().empty()) << "a stop is no error";
}

TEST_F(HttpClientTest, AStopAskedBeforeTheRequestSendsNothing)
{
    server.SetAnswer("/f", HttpTestAnswer::Text("x"));
    StopFlag stop;
    stop.Arm(client);
    stop.Ask();
    const FetchResult transfer = Fetch(client, server.Url("/f"));
    EXPECT_FALSE(transfer.ok);
    EXPECT_EQ(transfer.status, TransferStatus::ConnectionFailed);
    EXPECT_TRUE(server.Requests().empty());
    EXPECT_TRUE(log.HasMessage("Request to " + server.Url("/f") + " not sent: the transfer is stopped"));

    // Without the condition the client asks again.
    client.SetStopCondition(nullptr, {});
    EXPECT_EQ(Fetch(client, server.Url("/f")).body, "x");
}

// A wake-up whose condition does not hold (a stop of an earlier transfer, or one already taken)
// only costs a look: the transfer goes on to its end.
TEST_F(HttpClientTest, AWakeUpWithoutAStopLetsTheTransferGoOn)
{
    for (const Framing framing : {Framing::ContentLength, Framing::Chunked}) {
        HttpTestAnswer answer = HttpTestAnswer::Text(Bytes(40), framing);
        answer.chunkSize = 7;
        answer.trickleHead = std::chrono::milliseconds(2);
        answer.trickleBody = std::chrono::milliseconds(10);
        server.SetAnswer("/f", answer);
        StopFlag stop;
        stop.Arm(client);
        std::atomic<bool> done{false};
        std::thread waker([&] {
            while (!done.load()) {
                stop.wake.Signal();
                std::this_thread::sleep_for(std::chrono::milliseconds(3));
            }
        });
        const FetchResult transfer = Fetch(client, server.Url("/f"));
        done = true;
        waker.join();
        EXPECT_EQ(transfer.status, TransferStatus::Complete);
        EXPECT_EQ(transfer.body, Bytes(40));
    }
}

// While a request waits, a thread sends its caller a signal every 150 ms, to a handler that does
// nothing, installed with or without SA_RESTART as host programs do. An interrupted wait must go
// on with the time left to its deadline: one that starts its time-out over never ends.
class HttpClientSignalTest : public HttpClientTest, public ::testing::WithParamInterface<bool>
{
protected:
    void SetUp() override
    {
        struct sigaction action {};
        action.sa_handler = [](int) {};
        sigemptyset(&action.sa_mask);
        action.sa_flags = GetParam() ? SA_RESTART : 0;
        ASSERT_EQ(sigaction(SIGUSR2, &action, &previous), 0);
    }
    void TearDown() override { sigaction(SIGUSR2, &previous, nullptr); }

    // Runs `request` on this thread while another signals it; stops the server when the request
    // has not ended after `limit`, so that a broken test still ends. Returns how many seconds it
    // took.
    double Interrupted(const std::function<void()>& request, std::chrono::seconds limit)
    {
        const pthread_t caller = pthread_self();
        std::mutex mutex;
        std::condition_variable changed;
        bool done = false;
        std::thread sender([&] {
            const auto giveUp = std::chrono::steady_clock::now() + limit;
            std::unique_lock<std::mutex> lock(mutex);
            while (!changed.wait_for(lock, std::chrono::milliseconds(150), [&] { return done; })) {
                if (std::chrono::steady_clock::now() > giveUp) {
                    lock.unlock();
                    server.Stop();
                    lock.lock();
                    changed.wait(lock, [&] { return done; });
                    break;
                }
                pthread_kill(caller, SIGUSR2);
            }
        });
        const auto start = std::chrono::steady_clock::now();
        request();
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        {
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
        }
        changed.notify_all();
        sender.join();
        return elapsed.count();
    }

    struct sigaction previous {};
};

TEST_P(HttpClientSignalTest, EveryWaitKeepsItsDeadline)
{
    using namespace std::chrono_literals;
    const UnansweredPort unanswered;
    HttpTestAnswer silentHead = HttpTestAnswer::Json(R"({"total": 1, "resources": []})");
    silentHead.stallBeforeHead = 60s;
    server.SetAnswer("/silent", silentHead);
    HttpTestAnswer trickled = HttpTestAnswer::Json(R"({"total": 1, "resources": [)" + std::string(200, ' ') + "]}");
    trickled.trickleHead = 100ms;
    server.SetAnswer("/trickled", trickled);
    HttpTestAnswer silentBody = HttpTestAnswer::Text(Bytes(1000));
    silentBody.stallAfterBytes = 400;
    silentBody.stallFor = HttpTestAnswer::untilReleased;
    server.SetAnswer("/body", silentBody);

    // A time limit of 1 s in place of 10 s; the request must end within a few of it.
    HttpClient limited(1s);
    const struct {
        const char* name;
        std::function<void()> request;
        TransferStatus status;
    } cases[] = {
        {"connect", [&] { Fetch(limited, "127.0.0.1:" + std::to_string(unanswered.Number()) + "/a"); },
         TransferStatus::ConnectionFailed},
        {"silent head of the JSON request",
         [&] {
             boost::property_tree::ptree tree;
             limited.GetJson(server.Url("/silent"), tree, {});
         },
         TransferStatus::ConnectionFailed},
        {"trickled head of the JSON request, bounded as a whole",
         [&] {
             boost::property_tree::ptree tree;
             limited.GetJson(server.Url("/trickled"), tree, {});
         },
         TransferStatus::ConnectionFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const double seconds = Interrupted(c.request, 20s);
        EXPECT_LT(seconds, 5.0);
        EXPECT_GE(seconds, 0.95);
        EXPECT_EQ(limited.GetStatus(), c.status);
    }

    // The silence in the body comes only after the head and 400 bytes, which a busy machine may
    // not bring within 1 s: the time limit grows until they come before it.
    SCOPED_TRACE("silent body of a download");
    double seconds = 0;
    TransferStatus status = TransferStatus::Running;
    std::chrono::duration<double> timeLimit{0};
    EXPECT_TRUE(WithGrowingTimeOut(1s, [&](std::chrono::milliseconds timeOut) {
        HttpClient silent(timeOut);
        FetchResult transfer;
        seconds = Interrupted([&] { transfer = Fetch(silent, server.Url("/body")); }, 20s);
        status = silent.GetStatus();
        timeLimit = timeOut;
        return transfer.body == Bytes(400);
    }));
    EXPECT_LT(seconds, 5 * timeLimit.count());
    EXPECT_GE(seconds, 0.95 * timeLimit.count());
    EXPECT_EQ(status, TransferStatus::Incomplete);
}

INSTANTIATE_TEST_SUITE_P(Handler, HttpClientSignalTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "WithRestart" : "WithoutRestart";
                         });

// The sockets this process holds open. Other descriptors come and go with the test server's
// threads.
size_t OpenSockets()
{
    size_t count = 0;
    for (const auto& entry : boost::filesystem::directory_iterator("/proc/self/fd")) {
        boost::system::error_code error;
        count += boost::filesystem::read_symlink(entry.path(), error).string().rfind("socket:", 0) == 0 ? 1 : 0;
    }
    return count;
}

// Sends a download's request, or a JSON request, that must end unconnected; returns how many
// seconds it took.
double UnconnectedSeconds(HttpClient& client, const std::string& url, bool json)
{
    const auto start = std::chrono::steady_clock::now();
    if (json) {
        boost::property_tree::ptree tree;
        EXPECT_FALSE(client.GetJson(url, tree, {}));
    } else {
        EXPECT_FALSE(Fetch(client, url).ok);
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(client.GetStatus(), TransferStatus::ConnectionFailed);
    return elapsed.count();
}

// An address whose connects never complete keeps the request only for a moment: the next address
// starts beside it and carries the request, long before the time limit.
TEST_F(HttpClientTest, ASilentAddressHandsOverToTheNextAfterAMoment)
{
    const UnansweredPort silent;
    server.SetAnswer("/a", HttpTestAnswer::Text("served"));
    const ScopedHostTable names(
        {{"twofold.test", {Poco::Net::SocketAddress("127.0.0.1", silent.Number()), server.Address()}}});
    const FetchResult transfer = Fetch(client, "http://twofold.test/a");
    EXPECT_TRUE(transfer.ok);
    EXPECT_EQ(transfer.status, TransferStatus::Complete);
    EXPECT_EQ(transfer.body, "served");
    EXPECT_TRUE(WebErrors().empty());
}

// A resolver that is late with one family's answer (as one that drops the IPv6 queries of an
// IPv4-only network) holds the request only a moment once the other family's addresses are in.
TEST_F(HttpClientTest, ALateFamilyHoldsTheRequestOnlyForAMoment)
{
    const std::unique_ptr<HttpTestServer> server6 = Ipv6LoopbackAvailable() ? std::make_unique<HttpTestServer>("::1")
                                                                          : nullptr;
    server.SetAnswer("/a", HttpTestAnswer::Text("served"));
    if (server6)
        server6->SetAnswer("/a", HttpTestAnswer::Text("served"));
    for (const int late : {AF_INET6, AF_INET}) {
        if (late == AF_INET && !server6)
            break;
        SCOPED_TRACE(late == AF_INET6 ? "IPv6 late" : "IPv4 late");
        // The held family's address is never tried.
        ScopedHostTable names({{"twofold.test",
                                {late == AF_INET6 ? server.Address() : server6->Address(),
                                 Poco::Net::SocketAddress(late == AF_INET6 ? "::1" : "127.0.0.1", 9)}}});
        names.Hold(late);
        // Waiting for the held family would end the connect at its 10 s limit, unserved.
        const FetchResult transfer = Fetch(client, "http://twofold.test/a");
        EXPECT_TRUE(transfer.ok);
        EXPECT_EQ(transfer.body, "served");
        EXPECT_EQ(names.Lookups("twofold.test"), 2u);
    }
    EXPECT_TRUE(WebErrors().empty());
}

// A family that answers after the race has begun still brings the address that accepts: its
// addresses join the race, whenever they come within the request's time limit.
TEST_F(HttpClientTest, AFamilyThatAnswersLateJoinsTheRace)
{
    if (!Ipv6LoopbackAvailable())
        GTEST_SKIP() << "no IPv6 on the loopback";
    const UnansweredPort silent;
    HttpTestServer server6("::1");
    server6.SetAnswer("/a", HttpTestAnswer::Text("served"));
    ScopedHostTable names({{"late.test", {Poco::Net::SocketAddress("127.0.0.1", silent.Number()), server6.Address()}}});
    names.Hold(AF_INET6);
    std::future<FetchResult> fetched = std::async(std::launch::async, [&] { return Fetch(client, "http://late.test/a"); });
    ASSERT_TRUE(names.WaitForHeld(1));
    // On most machines the IPv4 address is tried alone by then; the request must be served either way.
    std::this_thread::sleep_for(2 * DeadlineSocket::headStart);
    names.Release();
    const FetchResult transfer = fetched.get();
    EXPECT_TRUE(transfer.ok);
    EXPECT_EQ(transfer.body, "served");
    EXPECT_TRUE(WebErrors().empty());
}

// A family whose queries the resolver drops keeps a request whose other addresses have all failed
// only a moment past the first answer, not up to its time limit: the failure is told as it was.
TEST_F(HttpClientTest, AFamilyThatNeverAnswersDelaysAFailureOnlyForAMoment)
{
    const ClosedPort refusing;
    const std::string refused = "127.0.0.1:" + std::to_string(refusing.Number());
    // The held family's address is never tried.
    ScopedHostTable names({{"down.test", {Poco::Net::SocketAddress(refused), Poco::Net::SocketAddress("::1", 9)}}});
    names.Hold(AF_INET6);
    const double seconds = UnconnectedSeconds(client, "http://down.test/a", false);
    EXPECT_GE(seconds, 0.95 * std::chrono::duration<double>(HostLookup::lateFamilyLimit).count());
    // Half the 10 s limit that a wait for the dropped family would take.
    EXPECT_LT(seconds, 5.0);
    EXPECT_EQ(WebErrors(), std::vector<std::string>{"Error connecting to http://down.test/a: Connection refused: " + refused});
}

// A host that holds blanks or control bytes is no name and no address, however much of it reads
// as one: nothing is sent, so no such text ever stands in a Host header.
TEST_F(HttpClientTest, AHostWithBlanksOrControlsIsNotFoundAndNothingIsSent)
{
    server.SetAnswer("/a", HttpTestAnswer::Text("served"));
    const std::string port = std::to_string(server.Port());
    for (const char* host : {"127.0.0.1 x.test", "127.0.0.1\tx", "127.0.0.1\nX-Injected"}) {
        SCOPED_TRACE(host);
        const std::string url = std::string("http://") + host + ":" + port + "/a";
        const size_t before = WebErrors().size();
        const FetchResult transfer = Fetch(client, url);
        EXPECT_FALSE(transfer.ok);
        EXPECT_EQ(transfer.status, TransferStatus::ConnectionFailed);
        const std::vector<std::string> errors = WebErrors();
        ASSERT_EQ(errors.size(), before + 1);
        EXPECT_EQ(errors.back().rfind("Error connecting to " + url + ": Host not found", 0), 0u) << errors.back();
    }
    EXPECT_TRUE(server.Requests().empty());
}

// A lookup that never answers ends within the request's time limit, as a silent address does, and
// at once with a stop.
TEST_F(HttpClientTest, ALookupThatNeverAnswersEndsWithTheTimeLimitOrAStop)
{
    using namespace std::chrono_literals;
    ScopedHostTable names({{"silent.test", {server.Address()}}});
    names.Hold(AF_INET);
    names.Hold(AF_INET6);
    HttpClient limited(1s);
    for (const bool json : {false, true}) {
        SCOPED_TRACE(json ? "JSON request" : "download");
        const size_t before = WebErrors().size();
        const double seconds = UnconnectedSeconds(limited, "http://silent.test/a", json);
        EXPECT_GE(seconds, 0.95);
        EXPECT_LT(seconds, 5.0);
        ASSERT_EQ(WebErrors().size(), before + 1);
        EXPECT_EQ(WebErrors().back().rfind("Error connecting to http://silent.test/a: Timeout: ", 0), 0u)
            << WebErrors().back();
    }

    HttpClient stopped;
    StopFlag stop;
    stop.Arm(stopped);
    const size_t held = 4; // both families of each request above still wait
    std::future<FetchResult> fetched = std::async(std::launch::async, [&] { return Fetch(stopped, "http://silent.test/a"); });
    ASSERT_TRUE(names.WaitForHeld(held + 2));
    stop.Ask();
    // Far below the 10 s limit that would end the lookup's wait by itself.
    ASSERT_EQ(fetched.wait_for(5s), std::future_status::ready) << "the request went on after its stop";
    EXPECT_EQ(fetched.get().status, TransferStatus::ConnectionFailed);
    EXPECT_TRUE(log.HasMessage("Request to http://silent.test/a stopped"));
    EXPECT_EQ(server.Requests().size(), 0u);
}

// When no address of a name accepts, the request fails as with one address: one line, with the
// error of the first address, and none of the attempts' sockets left open.
TEST_F(HttpClientTest, WhenNoAddressOfANameAcceptsTheRequestFailsWithOneLine)
{
    const ClosedPort first;
    const ClosedPort second;
    const std::string refusedFirst = "127.0.0.1:" + std::to_string(first.Number());
    const ScopedHostTable names({{"refusing.test",
                                  {Poco::Net::SocketAddress(refusedFirst),
                                   Poco::Net::SocketAddress("127.0.0.1", second.Number())}},
                                 {"empty.test", {}}});
    const struct {
        const char* url;
        std::string error;
    } cases[] = {
        {"http://refusing.test/a", "Connection refused: " + refusedFirst},
        {"http://empty.test/a", "No address found: empty.test"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const size_t before = WebErrors().size();
        const size_t sockets = OpenSockets();
        const FetchResult transfer = Fetch(client, c.url);
        EXPECT_FALSE(transfer.ok);
        EXPECT_EQ(transfer.status, TransferStatus::ConnectionFailed);
        const std::vector<std::string> errors = WebErrors();
        EXPECT_EQ(std::vector<std::string>(errors.begin() + static_cast<std::ptrdiff_t>(before), errors.end()),
                  std::vector<std::string>{"Error connecting to " + std::string(c.url) + ": " + c.error});
        EXPECT_EQ(OpenSockets(), sockets);
    }
}

// However many of a name's addresses stay silent, the connect ends within the one time limit (and
// a JSON request within its bound as a whole): no address gets a limit of its own.
TEST_F(HttpClientTest, SilentAddressesShareTheOneTimeLimit)
{
    using namespace std::chrono_literals;
    std::vector<std::unique_ptr<UnansweredPort>> silent;
    std::vector<Poco::Net::SocketAddress> addresses;
    for (int count = 0; count < 12; ++count) {
        silent.push_back(std::make_unique<UnansweredPort>());
        addresses.emplace_back("127.0.0.1", silent.back()->Number());
    }
    const ScopedHostTable names({{"silent.test", addresses}});
    HttpClient limited(1s);
    for (const bool json : {false, true}) {
        SCOPED_TRACE(json ? "JSON request" : "download");
        const double seconds = UnconnectedSeconds(limited, "http://silent.test/a", json);
        EXPECT_GE(seconds, 0.95);
        // A limit of its own for each address, started a head start after the one before, would
        // end 11 head starts and one limit later: 3.75 s.
        EXPECT_LT(seconds, 3.5);
    }
}

// A stop ends the connect at once whichever of the name's silent addresses it is trying (the
// first alone, or those started after it too), and leaves none of their sockets open.
TEST_F(HttpClientTest, AStopEndsTheConnectWhicheverAddressItIsOn)
{
    using namespace std::chrono_literals;
    const UnansweredPort first;
    const UnansweredPort second;
    const UnansweredPort third;
    const ScopedHostTable names({{"silent.test",
                                  {Poco::Net::SocketAddress("127.0.0.1", first.Number()),
                                   Poco::Net::SocketAddress("127.0.0.1", second.Number()),
                                   Poco::Net::SocketAddress("127.0.0.1", third.Number())}}});
    const std::string url = "http://silent.test/a";
    for (const auto after : {DeadlineSocket::headStart / 2, DeadlineSocket::headStart + 50ms,
                             2 * DeadlineSocket::headStart + 50ms}) {
        SCOPED_TRACE("stopped after " + std::to_string(after.count()) + " ms");
        HttpClient stopped;
        StopFlag stop;
        stop.Arm(stopped);
        const size_t sockets = OpenSockets();
        std::future<FetchResult> fetched = std::async(std::launch::async, [&] { return Fetch(stopped, url); });
        std::this_thread::sleep_for(after);
        stop.Ask();
        // Far below the 10 s limit that would end the connect by itself.
        ASSERT_EQ(fetched.wait_for(5s), std::future_status::ready) << "the connect went on after its stop";
        const FetchResult transfer = fetched.get();
        EXPECT_FALSE(transfer.ok);
        EXPECT_EQ(transfer.status, TransferStatus::ConnectionFailed);
        // A machine slow enough to start the request only after the stop sends nothing at all.
        EXPECT_TRUE(log.HasMessage("Request to " + url + " stopped")
                    || log.HasMessage("Request to " + url + " not sent: the transfer is stopped"));
        EXPECT_EQ(OpenSockets(), sockets);
    }
    EXPECT_TRUE(WebErrors().empty()) << "a stop is no error";
}

} // namespace
} // namespace UpdateManager
} // namespace Kelvora
