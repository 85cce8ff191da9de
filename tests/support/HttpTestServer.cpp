/*
 * Runs a scripted HTTP server on Poco's HTTPServer. Each connection's handler records the request,
 * asks the server's scripts for an answer, and then writes that answer itself on the socket it
 * detaches from Poco, so that lengths, framing, stalls and drops stay under the test's control.
 * The scripts and records sit under one mutex; stop, hold and answering state sit under another,
 * whose condition variable wakes paused and held answers on Release or Stop. Stop joins the pool
 * threads, because their handlers refer back to this server.
 */
#include "tests/support/HttpTestServer.h"

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>
#include <Poco/String.h>
#include <Poco/URI.h>
#include <boost/filesystem.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

namespace {

// Writes all of `data`; false when the peer is gone.
bool SendAll(Poco::Net::StreamSocket& socket, const std::string& data)
{
    size_t sent = 0;
    try {
        while (sent < data.size()) {
            const int n = socket.sendBytes(data.data() + sent, static_cast<int>(data.size() - sent));
            // A non-positive count is taken as the peer gone; any Poco exception, such as one
            // raised by the send time-out, also ends in false.
            if (n <= 0)
                return false;
            sent += static_cast<size_t>(n);
        }
    } catch (const Poco::Exception&) {
        return false;
    }
    return true;
}

// Chunk sizes are written in lower-case hexadecimal without padding: 100 bytes gives "64".
std::string Hex(size_t value)
{
    std::ostringstream text;
    text << std::hex << value;
    return text.str();
}

// "bytes=N-" or "bytes=N-M" as (N, M or -1); false for anything else.
bool ParseRange(const std::string& range, uint64_t& first, int64_t& last)
{
    const std::string prefix = "bytes=";
    if (range.compare(0, prefix.size(), prefix) != 0)
        return false;
    const std::string bounds = range.substr(prefix.size());
    const size_t dash = bounds.find('-');
    // A suffix range such as "bytes=-500" (dash at 0) is rejected, as is text without a dash.
    if (dash == std::string::npos || dash == 0)
        return false;
    try {
        first = std::stoull(bounds.substr(0, dash));
        // An empty upper bound means open-ended: "bytes=200-" gives first 200 and last -1, while
        // "bytes=200-299" gives last 299.
        last = dash + 1 < bounds.size() ? static_cast<int64_t>(std::stoull(bounds.substr(dash + 1))) : -1;
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

} // namespace

HttpTestAnswer& HttpTestAnswer::Header(const std::string& name, const std::string& value)
{
    headers.emplace_back(name, value);
    return *this;
}

HttpTestAnswer& HttpTestAnswer::SetHeader(const std::string& name, const std::string& value)
{
    // Every case-insensitive match is erased before appending, so the header ends up last in
    // order.
    headers.erase(std::remove_if(headers.begin(), headers.end(),
                                 [&](const std::pair<std::string, std::string>& header) {
                                     return Poco::icompare(header.first, name) == 0;
                                 }),
                  headers.end());
    return Header(name, value);
}

HttpTestAnswer HttpTestAnswer::Json(const std::string& json, int status)
{
    HttpTestAnswer answer;
    answer.status = status;
    answer.body = json;
    answer.Header("Content-Type", "application/json");
    return answer;
}

HttpTestAnswer HttpTestAnswer::Status(int status, const std::string& body)
{
    HttpTestAnswer answer;
    answer.status = status;
    answer.body = body;
    return answer;
}

HttpTestAnswer HttpTestAnswer::Text(const std::string& body, Framing framing)
{
    HttpTestAnswer answer;
    answer.body = body;
    answer.framing = framing;
    return answer;
}

HttpTestFileOptions StallingAfter(size_t bytes, std::chrono::milliseconds pause, std::optional<size_t> onlyAnswer)
{
    HttpTestFileOptions options;
    options.adjust = [bytes, pause, onlyAnswer](HttpTestAnswer& answer, size_t index) {
        // The index is the per-path request count, so onlyAnswer 1 stalls only the second request
        // to that path.
        if (onlyAnswer && index != *onlyAnswer)
            return;
        answer.stallAfterBytes = bytes;
        answer.stallFor = pause;
    };
    return options;
}

HttpTestAnswer FileAnswer(const std::string& content, const std::string& range, const HttpTestFileOptions& options)
{
    HttpTestAnswer answer;
    answer.Header("Content-Type", "application/octet-stream");
    uint64_t first = 0;
    int64_t last = -1;
    // A missing range, an unparseable one, or honourRange false all give the whole content with
    // status 200.
    if (!options.honourRange || range.empty() || !ParseRange(range, first, last)) {
        answer.body = content;
        return answer;
    }
    const std::string size = std::to_string(content.size());
    if (first >= content.size()) {
        answer.status = 416;
        if (!options.omitContentRangeOn416)
            answer.Header("Content-Range", "bytes */" + (options.badContentRangeTotal.empty() ? size : options.badContentRangeTotal));
        return answer;
    }
    // The upper bound is clamped to the last byte: for 10 bytes, "bytes=4-99" gives 206, "bytes
    // 4-9/10" and six bytes.
    uint64_t end = content.size() - 1;
    if (last >= 0)
        end = std::min(end, static_cast<uint64_t>(last));
    answer.status = 206;
    answer.Header("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(end) + "/" + size);
    answer.body = content.substr(first, end - first + 1);
    return answer;
}

// Writes the scripted answer itself on the detached socket, so that it can lie about lengths,
// stall and drop the connection at any byte.
class HttpTestServer::RequestHandler : public Poco::Net::HTTPRequestHandler
{
public:
    explicit RequestHandler(HttpTestServer& owner) : owner(owner) {}

    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse&) override
    {
        // This object lives for the whole handler run, including holds and writes, so Answering()
        // drops only after the socket is closed.
        const Answering counted(owner);
        RecordedRequest recorded;
        recorded.method = request.getMethod();
        recorded.uri = request.getURI();
        // The path is the URI up to the first '?', and it is what the scripts and RequestsFor
        // match.
        recorded.path = recorded.uri.substr(0, recorded.uri.find('?'));
        recorded.range = request.get("Range", "");
        recorded.authorization = request.get("Authorization", "");
        recorded.host = request.get("Host", "");
        for (const auto& header : request)
            recorded.headers.emplace_back(header.first, header.second);

        HttpTestAnswer answer;
        // A script that throws still gets a reply: a 500 with the exception's text as its body.
        try {
            answer = owner.Answer(recorded);
        } catch (const std::exception& error) {
            answer = HttpTestAnswer::Status(500, error.what());
        }
        // Detaching takes the socket from Poco so that raw bytes can be written; the response
        // argument goes unused.
        Poco::Net::StreamSocket socket = static_cast<Poco::Net::HTTPServerRequestImpl&>(request).detachSocket();
        // The five-second send time-out bounds a write to a client that has stopped reading.
        socket.setSendTimeout(Poco::Timespan(5, 0));
        Write(socket, answer);
        try {
            // A reset drop sets linger to zero so that the close sends a TCP reset; otherwise
            // shutdownSend ends the stream in order, which is what ends a close-delimited body.
            if (answer.dropAfterBytes && answer.resetOnDrop)
                socket.setLinger(true, 0);
            else
                socket.shutdownSend();
        } catch (const Poco::Exception&) {
            // the peer is gone already
        }
        // Closed here in any case, not by whichever thread drops the last reference.
        try {
            socket.close();
        } catch (const Poco::Exception&) {
        }
    }

private:
    // Counts the answer as being written for its handler's whole run.
    struct Answering
    {
        explicit Answering(HttpTestServer& owner) : owner(owner) { Count(true); }
        ~Answering() { Count(false); }
        void Count(bool begins) const
        {
            {
                std::lock_guard<std::mutex> lock(owner.stopMutex);
                begins ? ++owner.answering : --owner.answering;
            }
            owner.stopSignal.notify_all();
        }
        HttpTestServer& owner;
    };

    void Write(Poco::Net::StreamSocket& socket, const HttpTestAnswer& answer)
    {
        // False here means the server stopped or the client hung up, so the head is never written.
        if (answer.stallBeforeHead.count() > 0 && !Stall(socket, answer.stallBeforeHead))
            return;
        const std::string reason = answer.reason.empty()
            ? Poco::Net::HTTPResponse::getReasonForStatus(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(answer.status))
            : answer.reason;
        std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " " + reason + "\r\n";
        for (const auto& header : answer.headers)
            head += header.first + ": " + header.second + "\r\n";
        const bool chunked = answer.framing == HttpTestAnswer::Framing::Chunked;
        // Only ContentLength framing writes a length; CloseDelimited writes neither header, and
        // the closed connection marks where its body ends.
        if (answer.framing == HttpTestAnswer::Framing::ContentLength)
            head += "Content-Length: " + std::to_string(answer.announcedLength.value_or(static_cast<int64_t>(answer.body.size()))) + "\r\n";
        if (chunked)
            head += "Transfer-Encoding: chunked\r\n";
        head += "Connection: close\r\n\r\n";
        if (!Send(socket, answer.trickleHead, head))
            return;

        const std::string& body = answer.body;
        // A chunk size of 0 is treated as 1 so that the loop always advances.
        const size_t chunkSize = std::max<size_t>(answer.chunkSize, 1);
        bool stalled = false;
        size_t at = 0;
        for (size_t chunk = 0; at < body.size(); ++chunk) {
            // A body that is not chunked forms one chunk spanning all of it, so its size line is
            // built but never sent. Chunked, a 250-byte body at size 100 gives chunks of 100, 100
            // and 50 bytes.
            const size_t chunkEnd = std::min(body.size(), chunked ? at + chunkSize : body.size());
            const std::string sizeLine =
                answer.chunkSizeLine ? answer.chunkSizeLine(chunk, chunkEnd - at) : Hex(chunkEnd - at) + "\r\n";
            if (chunked && !Send(socket, answer.trickleBody, sizeLine))
                return;
            while (at < chunkEnd) {
                size_t pieceEnd = chunkEnd;
                // A piece ends at the drop or stall offset when that offset falls inside the
                // chunk; max(at, …) keeps an offset already passed from moving the end backwards.
                // With stallAfterBytes 150 and 100-byte chunks, the second chunk is sent as
                // 100..150, a stall, then 150..200.
                if (answer.dropAfterBytes)
                    pieceEnd = std::min(pieceEnd, std::max(at, *answer.dropAfterBytes));
                if (answer.stallAfterBytes && !stalled)
                    pieceEnd = std::min(pieceEnd, std::max(at, *answer.stallAfterBytes));
                if (pieceEnd > at && !Send(socket, answer.trickleBody, body.substr(at, pieceEnd - at)))
                    return;
                at = pieceEnd;
                // Returning here skips the chunk's CR LF and the final chunk, so a chunked body is
                // cut mid-stream.
                if (answer.dropAfterBytes && at >= *answer.dropAfterBytes)
                    return;
                if (answer.stallAfterBytes && !stalled && at >= *answer.stallAfterBytes) {
                    stalled = true;
                    if (!Stall(socket, answer.stallFor))
                        return;
                }
            }
            if (chunked && !Send(socket, answer.trickleBody, "\r\n"))
                return;
        }
        // With a drop set, this is reached only for an empty body, since a non-empty body returns
        // inside the loop once it reaches the drop offset; a chunked answer then gets no closing
        // zero chunk.
        if (answer.dropAfterBytes && *answer.dropAfterBytes <= body.size())
            return;
        if (chunked)
            Send(socket, answer.trickleBody, "0\r\n\r\n");
    }

    // A stall of the answer: false when it ended without the answer going on.
    bool Stall(Poco::Net::StreamSocket& socket, std::chrono::milliseconds duration)
    {
        // untilReleased chooses a hold that watches the socket; any other length is a timed pause
        // that only Stop cuts short.
        return duration == HttpTestAnswer::untilReleased ? owner.Hold(socket) : owner.Pause(duration);
    }

    // Sends `data` at once, or a byte at a time `trickle` apart; false when the peer is gone or
    // the server stops.
    bool Send(Poco::Net::StreamSocket& socket, std::chrono::milliseconds trickle, const std::string& data)
    {
        // With a trickle, each byte waits the trickle first, so a 20-byte head trickled at 3 s
        // takes 60 s.
        if (trickle.count() == 0)
            return SendAll(socket, data);
        for (const char byte : data) {
            if (!owner.Pause(trickle) || !SendAll(socket, std::string(1, byte)))
                return false;
        }
        return true;
    }

    HttpTestServer& owner;
};

class HttpTestServer::HandlerFactory : public Poco::Net::HTTPRequestHandlerFactory
{
public:
    explicit HandlerFactory(HttpTestServer& owner) : owner(owner) {}

    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override
    {
        // Each request gets a fresh handler, and every handler holds a reference to the server.
        return new RequestHandler(owner);
    }

private:
    HttpTestServer& owner;
};

HttpTestServer::HttpTestServer(const std::string& host)
    : threads(2, 16)
    , host(host)
{
    // Binding here first learns the ephemeral port before the server starts; keep-alive is off, so
    // each connection carries one request, and the thread limits match the pool of 2 to 16.
    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress(host, 0));
    port = socket.address().port();
    auto* params = new Poco::Net::HTTPServerParams;
    params->setKeepAlive(false);
    params->setMaxThreads(16);
    server = std::make_unique<Poco::Net::HTTPServer>(new HandlerFactory(*this), threads, socket, params);
    server->start();
}

HttpTestServer::~HttpTestServer()
{
    Stop();
}

void HttpTestServer::Stop()
{
    {
        std::lock_guard<std::mutex> lock(stopMutex);
        // Only the first call acts, so the destructor may follow an explicit Stop.
        if (stopping)
            return;
        stopping = true;
    }
    // stopping is set before the notify, so every Pause and Hold predicate sees it and returns
    // false, and the join does not wait out a stall.
    stopSignal.notify_all();
    server->stopAll(true);
    // Handlers still running refer to this object: wait until they are done.
    threads.joinAll();
}

std::string HttpTestServer::Url(const std::string& path) const
{
    return "http://" + HostAndPort(path);
}

std::string HttpTestServer::HostAndPort(const std::string& path) const
{
    return Address().toString() + path;
}

void HttpTestServer::SetHandler(const std::string& path, Handler handler)
{
    std::lock_guard<std::mutex> lock(mutex);
    // Replacing a script keeps the path's request count, so its indices continue from the earlier
    // requests.
    handlers[path] = std::move(handler);
}

void HttpTestServer::SetAnswer(const std::string& path, const HttpTestAnswer& answer)
{
    SetHandler(path, [answer](const RecordedRequest&, size_t) { return answer; });
}

void HttpTestServer::SetAnswers(const std::string& path, const std::vector<HttpTestAnswer>& answers)
{
    SetHandler(path, [answers](const RecordedRequest&, size_t index) {
        // Index 5 of three answers gives the third; an empty list answers 404.
        return answers.empty() ? HttpTestAnswer::Status(404) : answers[std::min(index, answers.size() - 1)];
    });
}

void HttpTestServer::ServeFile(const std::string& path, const std::string& content, const HttpTestFileOptions& options)
{
    // Each request builds its answer from its own Range header, and then options.adjust gets the
    // last word, with the per-path index.
    SetHandler(path, [content, options](const RecordedRequest& request, size_t index) {
        HttpTestAnswer answer = FileAnswer(content, request.range, options);
        if (options.adjust)
            options.adjust(answer, index);
        return answer;
    });
}

void HttpTestServer::ServeFolder(const std::string& prefix, const std::string& folder)
{
    Handler handler = [prefix, folder](const RecordedRequest& request, size_t) {
        // The name is the path after the prefix; an empty name, any "..", or a missing file
        // answers 404, and the file is read afresh at each request.
        const std::string name = Poco::URI(request.path).getPath().substr(prefix.size());
        const boost::filesystem::path file = boost::filesystem::path(folder) / name;
        boost::system::error_code error;
        if (name.empty() || name.find("..") != std::string::npos || !boost::filesystem::is_regular_file(file, error))
            return HttpTestAnswer::Status(404);
        std::ifstream stream(file.string(), std::ios::binary);
        const std::string content((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
        return FileAnswer(content, request.range);
    };
    std::lock_guard<std::mutex> lock(mutex);
    prefixHandlers[prefix] = std::move(handler);
}

std::vector<RecordedRequest> HttpTestServer::Requests() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return requests;
}

std::vector<RecordedRequest> HttpTestServer::RequestsFor(const std::string& path) const
{
    std::vector<RecordedRequest> matching;
    for (const RecordedRequest& request : Requests())
        if (request.path == path)
            matching.push_back(request);
    return matching;
}

void HttpTestServer::ClearRequests()
{
    std::lock_guard<std::mutex> lock(mutex);
    // Only the records are cleared; the per-path counts that scripts receive as indices go on
    // counting.
    requests.clear();
}

HttpTestAnswer HttpTestServer::Answer(const RecordedRequest& request)
{
    Handler handler;
    size_t index = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        requests.push_back(request);
        // The first request to a path gets index 0.
        index = requestCounts[request.path]++;
        auto exact = handlers.find(request.path);
        if (exact != handlers.end()) {
            handler = exact->second;
        } else {
            // The longest matching prefix wins.
            for (const auto& entry : prefixHandlers)
                if (request.path.compare(0, entry.first.size(), entry.first) == 0)
                    handler = entry.second;
        }
    }
    // The handler runs outside the lock, so a slow or blocking script does not hold up other
    // connections or the test's setters.
    return handler ? handler(request, index) : HttpTestAnswer::Status(404, "not scripted");
}

bool HttpTestServer::Pause(std::chrono::milliseconds duration)
{
    std::unique_lock<std::mutex> lock(stopMutex);
    // wait_for returns the predicate's value, so a pause that runs its full length returns true
    // and a stopped one returns false.
    return !stopSignal.wait_for(lock, duration, [this] { return stopping; });
}

bool HttpTestServer::Hold(Poco::Net::StreamSocket& socket)
{
    std::unique_lock<std::mutex> lock(stopMutex);
    // The snapshot means only a Release after this point ends the hold; raising held lets
    // WaitForHeld see it.
    const uint64_t releasesBefore = releases;
    ++held;
    stopSignal.notify_all();
    bool released = false;
    for (;;) {
        // Looked at now and then: a client that hung up leaves nothing to hold, and the held
        // answers of earlier rounds must not take up the server's threads.
        if (stopSignal.wait_for(lock, std::chrono::milliseconds(20),
                                [&] { return stopping || releases != releasesBefore; })) {
            // When Stop and a release come together, Stop wins and the answer counts as not
            // released.
            released = !stopping;
            break;
        }
        // The lock is dropped for the socket check, so Release and Stop are not blocked by it.
        lock.unlock();
        bool gone = false;
        try {
            // The client sends nothing after its request: a readable socket is its hang-up.
            char byte = 0;
            // A readable socket whose peek returns zero bytes has been closed by the client;
            // peeking leaves any data where it is.
            gone = socket.poll(Poco::Timespan(0), Poco::Net::Socket::SELECT_READ)
                && socket.receiveBytes(&byte, 1, MSG_PEEK) <= 0;
        } catch (const Poco::Exception&) {
            gone = true;
        }
        lock.lock();
        if (gone)
            break;
    }
    // A release has already taken this answer off the count.
    if (releases == releasesBefore)
        --held;
    // Wakes WaitForHeld and every other waiter on a change of held.
    stopSignal.notify_all();
    return released;
}

size_t HttpTestServer::Held() const
{
    std::lock_guard<std::mutex> lock(stopMutex);
    return held;
}

size_t HttpTestServer::Answering() const
{
    std::lock_guard<std::mutex> lock(stopMutex);
    return answering;
}

bool HttpTestServer::WaitForHeld(size_t count, int limitSeconds) const
{
    std::unique_lock<std::mutex> lock(stopMutex);
    // Release sets held back to 0, so a wait for the next hold counts only holds that begin after
    // it.
    return stopSignal.wait_for(lock, std::chrono::seconds(limitSeconds), [&] { return held >= count; });
}

void HttpTestServer::Release()
{
    {
        std::lock_guard<std::mutex> lock(stopMutex);
        ++releases;
        // Released now, whenever their threads wake: a test may wait for the next hold at once.
        held = 0;
    }
    stopSignal.notify_all();
}

// Poco is not built with ThreadSanitizer, so TSan cannot see the atomic reference count with which
// the acceptor thread hands a socket to a connection thread, and reports the acceptor's release of
// the socket as a race with the handler's use of it. Only the acceptor's own frame is excused.
extern "C" const char* __tsan_default_suppressions()
{
    return "race:Poco::Net::TCPServer::run\n";
}
