#include "UpdateManager/http/HttpClient.h"

#include "UpdateManager/http/DeadlineSocket.h"
#include "UpdateManager/http/ReadJson.h"
#include "common/CLog.h"

#include <Poco/Buffer.h>
#include <Poco/Exception.h>
#include <Poco/Net/HTTPBasicCredentials.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/String.h>
#include <Poco/URI.h>
#include <boost/algorithm/string/join.hpp>
#include <boost/algorithm/string/predicate.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <locale>
#include <optional>
#include <sstream>
#include <vector>

namespace Kelvora {
namespace UpdateManager {

// The body is read from the session itself rather than through its body stream: the session
// hands out the bytes it buffered with the head first, then receives straight into the caller's
// buffer, as much as the socket has (HTTPSession::read, reachable only from a subclass).
class HttpClient::BodySession : public Poco::Net::HTTPClientSession
{
public:
    static constexpr int end = -1;

    explicit BodySession(std::chrono::milliseconds waitLimit) : deadlineSocket(new DeadlineSocket(waitLimit))
    {
        // The socket takes the implementation over; the session keeps the socket for its life.
        attachSocket(Poco::Net::StreamSocket(deadlineSocket));
    }

    DeadlineSocket& Socket() { return *deadlineSocket; }

    // Opens a new connection to the first address of `host` that accepts (DeadlineSocket::Connect),
    // as the session's own connect would to the one address it resolves. The session is left
    // without a host, so that it sends on this connection instead of closing it and resolving the
    // host itself; the caller writes the Host header.
    void Connect(const std::string& host, uint16_t port)
    {
        reset();
        deadlineSocket->Connect(host, port);
        deadlineSocket->setNoDelay(true);
        // Bytes an earlier answer left in the buffer are no part of the next one.
        Poco::Buffer<char> leftover(0);
        drainBuffer(leftover);
    }

    int64_t Read(char* target, int64_t length)
    {
        return read(target, static_cast<std::streamsize>(std::min<int64_t>(length, INT_MAX)));
    }

    // The next byte as 0-255, or `end` once the peer closed. HTTPSession::get would give a byte
    // 0xFF as the end.
    int NextByte()
    {
        if (buffered() == 0)
            refill();
        char byte = 0;
        return buffered() > 0 && read(&byte, 1) == 1 ? static_cast<unsigned char>(byte) : end;
    }

private:
    DeadlineSocket* deadlineSocket; // owned by the attached socket
};

namespace {

// Every number taken from a header stays below this, so that sums of such numbers and of file
// offsets cannot overflow.
constexpr int64_t headerNumberLimit = 1'000'000'000'000'000'000;

// A chunk-size line (digits and extensions) longer than this is not one.
constexpr int chunkSizeLineLimit = 4096;

// Where the authority of `url` begins (after "scheme://", or at 0 without one) and ends (at the
// first '/', '?' or '#' after it, or at the URL's end).
std::pair<size_t, size_t> AuthorityOf(const std::string& url)
{
    const size_t schemeEnd = url.find("://");
    const size_t start = schemeEnd == std::string::npos ? 0 : schemeEnd + 3;
    return {start, std::min(url.find_first_of("/?#", start), url.size())};
}

// The target of the request line for `url`: its path and query exactly as the link writes them
// ("/" in front when it has no path), without its fragment. Bytes that cannot stand in a request
// line at all (controls, blank, DEL, non-ASCII) are percent-encoded; nothing else is, so "%2F"
// and "%2e%2e" reach the server as written, never as "/" or "..".
std::string RequestTarget(const std::string& url)
{
    const size_t start = AuthorityOf(url).second;
    const size_t fragment = url.find('#', start);
    const std::string written = url.substr(start, fragment == std::string::npos ? std::string::npos : fragment - start);
    std::string target = written.empty() || written[0] != '/' ? "/" : "";
    const char* const hex = "0123456789ABCDEF";
    for (const char c : written) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7F) {
            target += '%';
            target += hex[byte >> 4];
            target += hex[byte & 0x0F];
        } else {
            target += c;
        }
    }
    return target;
}

// The URL with the password of its user information replaced by "***", so that log lines never
// hold it in clear. By hand, not through Poco::URI: the line shows the URL as given, which Poco
// would write out normalised, and a URL it cannot parse or without a scheme would lose the mask.
std::string MaskPassword(const std::string& url)
{
    const auto [authorityStart, authorityEnd] = AuthorityOf(url);
    const std::string authority = url.substr(authorityStart, authorityEnd - authorityStart);
    const size_t at = authority.rfind('@');
    if (at == std::string::npos)
        return url;
    const size_t colon = authority.find(':');
    if (colon == std::string::npos || colon > at || colon + 1 == at)
        return url;
    return url.substr(0, authorityStart + colon + 1) + "***" + url.substr(authorityStart + at);
}

// The status code of an answer's head as Poco writes it out ("HTTP/1.1 850 Reason..."). Poco keeps
// the code in an enum whose values end at 511, so reading a code that a server made up (600, 850,
// -12) through getStatus is undefined behaviour; the written status line is plain text.
int StatusCode(const std::string& head)
{
    const size_t space = head.find(' ');
    int code = 0;
    if (space == std::string::npos
        || std::from_chars(head.data() + space + 1, head.data() + head.size(), code).ec != std::errc())
        return 0;
    return code;
}

bool IsAccepted(int code)
{
    using Response = Poco::Net::HTTPResponse;
    return code == Response::HTTP_OK || code == Response::HTTP_CREATED || code == Response::HTTP_ACCEPTED
        || code == Response::HTTP_PARTIAL_CONTENT || code == Response::HTTP_FOUND;
}

// Decimal digits from `at` on, below headerNumberLimit; `at` ends after them. False when there is
// no digit or the number is too large.
bool ParseDigits(const std::string& text, size_t& at, int64_t& value)
{
    const char* const first = text.data() + at;
    const char* const last = text.data() + text.size();
    // from_chars would also take a '-'.
    if (first == last || *first < '0' || *first > '9')
        return false;
    const std::from_chars_result read = std::from_chars(first, last, value);
    if (read.ec != std::errc() || value >= headerNumberLimit)
        return false;
    at = static_cast<size_t>(read.ptr - text.data());
    return true;
}

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

// A header value that is exactly one number (blanks around it allowed), like Content-Length.
bool ParseNumber(const std::string& text, int64_t& value)
{
    size_t at = 0;
    while (at < text.size() && IsBlank(text[at]))
        ++at;
    if (!ParseDigits(text, at, value))
        return false;
    while (at < text.size() && IsBlank(text[at]))
        ++at;
    return at == text.size();
}

// The total of a 416's Content-Range: leading blanks and a '+' allowed, digits up to the first
// character that is not one.
bool ParseLeadingNumber(const std::string& text, int64_t& value)
{
    size_t at = 0;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])))
        ++at;
    if (at < text.size() && text[at] == '+')
        ++at;
    if (!ParseDigits(text, at, value))
        return false;
    return at == text.size() || text[at] < '0' || text[at] > '9';
}

// "bytes FIRST-LAST/TOTAL" with FIRST <= LAST < TOTAL; an unknown total ("*") does not do.
bool ParseContentRange(const std::string& text, int64_t& first, int64_t& last, int64_t& total)
{
    const std::string unit = "bytes ";
    if (!boost::algorithm::istarts_with(text, unit))
        return false;
    size_t at = unit.size();
    while (at < text.size() && IsBlank(text[at]))
        ++at;
    if (!ParseDigits(text, at, first) || at >= text.size() || text[at++] != '-')
        return false;
    if (!ParseDigits(text, at, last) || at >= text.size() || text[at++] != '/')
        return false;
    if (!ParseDigits(text, at, total))
        return false;
    while (at < text.size() && IsBlank(text[at]))
        ++at;
    return at == text.size() && first <= last && last < total;
}

int HexValue(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The Content-Length of a head: its value, or, when the head gives several that differ, all of
// them joined as one list (which is no number, so the answer is refused as lying); none when the
// head has no Content-Length.
// The values of every header `name` of the answer, in order (the name's letters compared without
// regard to case).
std::vector<std::string> HeaderValues(const Poco::Net::HTTPResponse& response, const std::string& name)
{
    std::vector<std::string> values;
    for (const auto& header : response) {
        if (Poco::icompare(header.first, name) == 0)
            values.push_back(header.second);
    }
    return values;
}

std::optional<std::string> ContentLengthOf(const Poco::Net::HTTPResponse& response)
{
    const std::vector<std::string> values = HeaderValues(response, Poco::Net::HTTPMessage::CONTENT_LENGTH);
    if (values.empty())
        return std::nullopt;
    int64_t first = 0;
    const bool agree = ParseNumber(values.front(), first)
        && std::all_of(values.begin(), values.end(), [first](const std::string& value) {
               int64_t number = 0;
               return ParseNumber(value, number) && number == first;
           });
    return agree ? values.front() : boost::algorithm::join(values, ", ");
}

// The codings of every Transfer-Encoding header, joined as one list; none without such a header.
std::optional<std::string> TransferEncodingOf(const Poco::Net::HTTPResponse& response)
{
    const std::vector<std::string> values = HeaderValues(response, Poco::Net::HTTPMessage::TRANSFER_ENCODING);
    if (values.empty())
        return std::nullopt;
    return boost::algorithm::join(values, ", ");
}

// Exactly one coding, "chunked" (any case, blanks around it). Poco compares only the first header
// with "chunked" and takes any other value for a body ended by the close, whose bytes would then
// hold the chunk framing, or a compression that nothing here undoes.
bool IsChunkedAlone(const std::string& codings)
{
    const auto first = std::find_if_not(codings.begin(), codings.end(), IsBlank);
    const auto last = std::find_if_not(codings.rbegin(), codings.rend(), IsBlank).base();
    return first < last && boost::algorithm::iequals(std::string(first, last), "chunked");
}

} // namespace

std::string LinkScheme(const std::string& url)
{
    // ASCII only, whatever the locale.
    const auto isLetter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    const auto isSchemeChar = [&](char c) {
        return isLetter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    };
    const size_t end = url.find("://");
    if (end == std::string::npos || end == 0 || !isLetter(url[0])
        || !std::all_of(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(end), isSchemeChar))
        return std::string();
    std::string scheme = url.substr(0, end);
    for (char& c : scheme)
        c = std::tolower(c, std::locale::classic());
    return scheme;
}

std::string WithHttpScheme(const std::string& url)
{
    return LinkScheme(url).empty() ? "http://" + url : url;
}

HttpClient::HttpClient(std::chrono::milliseconds timeLimit)
    : timeLimit(timeLimit)
    , session(new BodySession(timeLimit))
    , responseStream(nullptr)
    , buffer(new char[chunkSize])
    , bytesRead(0)
    , progress(0.0)
    , position(0)
    , status(TransferStatus::Running)
    , ok(false)
    , expectedSize(0)
    , sizeAnnounced(true)
    , resumeOffset(0)
    , rangeIgnored(false)
    , rangeMismatched(false)
    , rangeUnsatisfiable(false)
    , answerCode(0)
    , chunkedRange(false)
    , framing(Framing::ContentLength)
    , bodyEnd(BodyEnd::Open)
    , chunkLeft(-1)
    , knownTotal(-1)
{
}

HttpClient::~HttpClient() = default;

void HttpClient::SetStopCondition(Platform::WakeEvent* wake, std::function<bool()> stopRequested)
{
    session->Socket().SetStopCondition(wake, std::move(stopRequested));
}

int64_t HttpClient::BodyStart() const
{
    return rangeIgnored.load() ? 0 : resumeOffset.load();
}

int64_t HttpClient::GetTotalSize() const
{
    return sizeAnnounced.load() ? BodyStart() + expectedSize.load() : -1;
}

void HttpClient::UpdateProgress()
{
    const int64_t total = GetTotalSize();
    if (total > 0)
        progress.store(static_cast<double>(position.load()) / static_cast<double>(total));
}

void HttpClient::Request(const std::string& url)
{
    status = TransferStatus::Running;
    progress.store(0.0);
    bytesRead = 0;
    rangeIgnored.store(false);
    rangeMismatched = false;
    rangeUnsatisfiable = false;
    answerCode = 0;
    chunkedRange = false;
    bodyEnd = BodyEnd::Open;
    chunkLeft = -1;
    // The stream of an earlier answer dies with the session's next request.
    responseStream = nullptr;

    // Only plain HTTP is spoken: an https URL would otherwise go, unencrypted, to a host named
    // "https".
    const std::string scheme = LinkScheme(url);
    if (!scheme.empty() && scheme != "http") {
        ok = false;
        status = TransferStatus::ConnectionFailed;
        Logger()->Error("web", "Error connecting to ", MaskPassword(url), ": ", "unsupported URL scheme ", scheme);
        return;
    }

    // Only the scheme and the authority go through Poco's parser: it would decode the path.
    const std::string link = WithHttpScheme(url);
    const Poco::URI uri(link.substr(0, AuthorityOf(link).second));
    Logger()->Debug("web", "Request URI: ", MaskPassword(link));
    if (session->Socket().StopRequested()) {
        ConnectionFailed();
        Logger()->Info("web", "Request to ", MaskPassword(url), " not sent: the transfer is stopped");
        return;
    }

    try {
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, RequestTarget(link),
                                       Poco::Net::HTTPMessage::HTTP_1_1);

        const std::string& userInfo = uri.getUserInfo();
        if (!userInfo.empty()) {
            const size_t colon = userInfo.find(':');
            const std::string user = userInfo.substr(0, colon);
            const std::string password = colon == std::string::npos ? std::string() : userInfo.substr(colon + 1);
            Logger()->Debug("web", "Authenticate with ", user, ":", password.empty() ? "" : "***");
            Poco::Net::HTTPBasicCredentials(user, password).authenticate(request);
        }

        if (resumeOffset.load() > 0)
            request.set("Range", "bytes=" + std::to_string(resumeOffset.load()) + "-");

        // As the session would set them, in its order.
        request.setKeepAlive(false);
        request.setHost(uri.getHost(), uri.getPort());
        session->Connect(uri.getHost(), uri.getPort());
        session->sendRequest(request);
        Poco::Net::HTTPResponse response;
        std::istream* stream = nullptr;
        try {
            stream = &session->receiveResponse(response);
        } catch (const Poco::SyntaxException&) {
            // Poco reads the Content-Length itself to choose the body's stream; one that is no
            // number is a lying answer, not a connection that failed.
            int64_t length = 0;
            const std::string& contentLength = response.get("Content-Length", "");
            if (!response.has("Content-Length") || ParseNumber(contentLength, length))
                throw;
            // Refused whatever the status line says: Poco may have failed on it before setting it,
            // and an empty value is no length either.
            session->reset();
            BadHeader("Content-Length", contentLength);
            return;
        }
        if (stream->fail()) {
            ConnectionFailed();
            return;
        }

        std::ostringstream head;
        response.write(head);
        const std::string headText = head.str();
        Logger()->Debug("web", "Response Header: ", headText);
        const int code = StatusCode(headText);
        answerCode = code;

        const std::optional<std::string> transferEncoding = TransferEncodingOf(response);
        if (transferEncoding && !IsChunkedAlone(*transferEncoding)) {
            session->reset();
            BadHeader("Transfer-Encoding", *transferEncoding);
            return;
        }
        // A chunked body's own framing wins over any Content-Length, as Poco's choice of stream.
        const bool chunked = transferEncoding.has_value();
        framing = chunked ? Framing::Chunked
                          : response.has("Content-Length") ? Framing::ContentLength : Framing::UntilClose;
        if (CheckAnswerHead(url, code, ContentLengthOf(response), response.get("Content-Range", ""),
                            chunked)) {
            responseStream = stream;
            // What the output holds before the first block of this body.
            position.store(BodyStart());
        }
        UpdateProgress();
    } catch (const TransferStoppedException&) {
        ConnectionFailed();
        Logger()->Info("web", "Request to ", MaskPassword(url), " stopped");
    } catch (const Poco::Exception& error) {
        ConnectionFailed();
        Logger()->Error("web", "Error connecting to ", MaskPassword(url), ": ", error.displayText());
    } catch (const std::exception& error) {
        ConnectionFailed();
        Logger()->Error("web", "Error connecting to ", MaskPassword(url), ": ", error.what());
    }
}

void HttpClient::ConnectionFailed()
{
    ok = false;
    answerCode = 0;
    session->reset();
    status = TransferStatus::ConnectionFailed;
}

bool HttpClient::CheckAnswerHead(const std::string& url, int code, const std::optional<std::string>& contentLength,
                                 const std::string& contentRange, bool chunked)
{
    int64_t length = -1;
    // An empty value is no length either: Poco would read such a body to the connection's end.
    if (!chunked && contentLength && !ParseNumber(*contentLength, length))
        return BadHeader("Content-Length", *contentLength);
    if (chunked)
        length = -1;
    expectedSize.store(length);
    sizeAnnounced.store(length >= 0);
    ok = IsAccepted(code);
    const int64_t offset = resumeOffset.load();
    const bool rangeAsked = offset > 0;
    rangeIgnored.store(ok && rangeAsked && code != Poco::Net::HTTPResponse::HTTP_PARTIAL_CONTENT);

    int64_t total = length;
    if (code == Poco::Net::HTTPResponse::HTTP_REQUESTED_RANGE_NOT_SATISFIABLE) {
        total = -1;
        const size_t slash = contentRange.rfind('/');
        if (slash == std::string::npos) {
            // lighttpd refuses a range at or past the end of the file without saying the size:
            // the 416's own Content-Length is its page's, no size of the resource.
            expectedSize.store(-1);
            sizeAnnounced.store(false);
            rangeUnsatisfiable = rangeAsked;
        } else {
            int64_t parsed = 0;
            if (!ParseLeadingNumber(contentRange.substr(slash + 1), parsed))
                return BadHeader("Content-Range", contentRange);
            // May be negative: the file holds more than the resource. Bounded on both sides, so
            // neither this nor the total built from it overflows.
            int64_t remainder = 0;
            if (__builtin_sub_overflow(parsed, offset, &remainder))
                return BadHeader("Content-Range", contentRange);
            expectedSize.store(remainder);
            sizeAnnounced.store(true);
            ok = remainder == 0;
            total = parsed;
        }
    } else if (code == Poco::Net::HTTPResponse::HTTP_PARTIAL_CONTENT && (rangeAsked || !contentRange.empty())) {
        // The body is appended at the offset asked for: any other part of the resource, or a part
        // of a resource whose size changed since this URL last announced it, would corrupt the
        // file. Only the whole rest, "bytes OFFSET-(TOTAL-1)/TOTAL", will do.
        int64_t first = 0;
        int64_t last = 0;
        int64_t rangeTotal = 0;
        const bool fits = ParseContentRange(contentRange, first, last, rangeTotal) && first == std::max<int64_t>(offset, 0)
            && last == rangeTotal - 1 && (length < 0 || length == last - first + 1)
            && (url != totalUrl || knownTotal < 0 || knownTotal == rangeTotal);
        if (!fits) {
            rangeMismatched = rangeAsked;
            return BadHeader("Content-Range", contentRange);
        }
        total = rangeTotal;
        // The range announces the body's length whatever its framing: a chunked body or one ended
        // by the close must end exactly at the range's end, or the file would end short of (or
        // past) the total it is then verified against.
        expectedSize.store(last - first + 1);
        sizeAnnounced.store(true);
        chunkedRange = chunked;
    }

    int64_t sum = 0;
    if (sizeAnnounced.load() && __builtin_add_overflow(BodyStart(), expectedSize.load(), &sum))
        return BadHeader("Content-Length", contentLength.value_or(""));
    if (ok) {
        totalUrl = url;
        knownTotal = total;
    }
    return true;
}

bool HttpClient::BadHeader(const char* name, const std::string& value)
{
    Logger()->Error("web", "Bad response header: ", name, ": ", value);
    ok = false;
    status = TransferStatus::Inconsistent;
    sizeAnnounced.store(false);
    expectedSize.store(-1);
    return false;
}

void HttpClient::EndTransfer(TransferStatus end)
{
    status = end;
    responseStream = nullptr;
}

void HttpClient::EndOfBodyFailure()
{
    Close();
    // A chunked range cut, or stalled, between its last data byte and its last chunk holds its
    // bytes and nothing past them: cut like any other body, it is resumed at its end.
    const bool pastTotal = !chunkedRange && sizeAnnounced.load() && position.load() >= GetTotalSize();
    status = pastTotal ? TransferStatus::Inconsistent : TransferStatus::Incomplete;
}

void HttpClient::Close()
{
    responseStream = nullptr;
    session->reset();
}

bool HttpClient::HasMoreData()
{
    if (responseStream == nullptr)
        return false;
    if (bodyEnd == BodyEnd::Open && sizeAnnounced.load() && bytesRead >= expectedSize.load()) {
        if (!chunkedRange) {
            EndTransfer(TransferStatus::Complete);
            return false;
        }
        ReadChunkedRangeEnd();
    }
    switch (bodyEnd) {
    case BodyEnd::Complete:
        EndTransfer(TransferStatus::Complete);
        return false;
    case BodyEnd::Malformed:
        session->reset();
        EndTransfer(TransferStatus::Inconsistent);
        return false;
    case BodyEnd::Cut:
    case BodyEnd::Failed:
        // A body that ends before its announced length, or a chunked one without its last
        // chunk, was cut off, not completed.
        EndOfBodyFailure();
        return false;
    case BodyEnd::Open:
        break;
    }
    return true;
}

void HttpClient::ReadChunkedRangeEnd()
{
    try {
        // Data left in the current chunk, or another chunk with data, goes past the range.
        bool beyond = chunkLeft > 0;
        if (!beyond && (chunkLeft < 0 || ReadChunkDataEnd()))
            beyond = ReadChunkSize();
        if (beyond) {
            Logger()->Error("web", "Bad response body: the chunked body goes on past the end of its range (",
                            GetTotalSize(), " bytes)");
            bodyEnd = BodyEnd::Malformed;
        }
    } catch (const std::exception&) {
        bodyEnd = BodyEnd::Failed;
        session->reset();
    }
}

int64_t HttpClient::ReadBody(char* target, int64_t capacity)
{
    if (responseStream == nullptr || bodyEnd != BodyEnd::Open || capacity <= 0)
        return 0;
    int64_t wanted = capacity;
    // Never past the announced length: what follows it is no part of the body.
    if (sizeAnnounced.load())
        wanted = std::min(wanted, expectedSize.load() - bytesRead);
    if (wanted <= 0)
        return 0;
    int64_t count = 0;
    try {
        if (framing == Framing::Chunked) {
            count = ReadChunkedBody(target, wanted);
        } else {
            count = session->Read(target, wanted);
            if (count <= 0) {
                count = 0;
                // Only a body without an announced length ends with the close.
                bodyEnd = framing == Framing::UntilClose && !sizeAnnounced.load() ? BodyEnd::Complete : BodyEnd::Cut;
            }
        }
    } catch (const std::exception&) {
        // A time-out or a reset: the next HasMoreData reports the end.
        count = 0;
        bodyEnd = BodyEnd::Failed;
        session->reset();
    }
    bytesRead += count;
    return count;
}

int64_t HttpClient::ReadChunkedBody(char* target, int64_t capacity)
{
    if (chunkLeft == 0 && !ReadChunkDataEnd())
        return 0;
    if (chunkLeft < 0 && !ReadChunkSize())
        return 0;
    const int64_t count = session->Read(target, std::min(capacity, chunkLeft));
    if (count <= 0) {
        bodyEnd = BodyEnd::Cut;
        return 0;
    }
    chunkLeft -= count;
    return count;
}

bool HttpClient::ReadChunkSize()
{
    int64_t size = 0;
    int length = 0;
    int c = session->NextByte();
    for (; HexValue(c) >= 0; c = session->NextByte()) {
        if (size >= headerNumberLimit / 16 || ++length > chunkSizeLineLimit) {
            bodyEnd = BodyEnd::Malformed;
            return false;
        }
        size = size * 16 + HexValue(c);
    }
    if (c != BodySession::end && length > 0) {
        while (IsBlank(static_cast<char>(c)) && ++length <= chunkSizeLineLimit)
            c = session->NextByte();
        if (c == ';') {
            // Chunk extensions mean nothing here.
            while (c != '\n' && c != BodySession::end && ++length <= chunkSizeLineLimit)
                c = session->NextByte();
        } else if (c == '\r') {
            c = session->NextByte();
        }
    }
    if (c == BodySession::end) {
        bodyEnd = BodyEnd::Cut;
        return false;
    }
    if (c != '\n' || length == 0 || length > chunkSizeLineLimit) {
        bodyEnd = BodyEnd::Malformed;
        return false;
    }
    if (size == 0) {
        // The last chunk: the body is whole, unless it is a range that ends short of its end (a
        // lying answer, whose rest may still be asked for). Trailers are of no use, and the
        // connection is closed with the next request anyway.
        bodyEnd = BodyEnd::Complete;
        if (chunkedRange && bytesRead < expectedSize.load()) {
            Logger()->Warning("web", "The chunked body ended at ", BodyStart() + bytesRead, " of the ", GetTotalSize(),
                              " bytes its range announced");
            bodyEnd = BodyEnd::Cut;
        }
        return false;
    }
    chunkLeft = size;
    return true;
}

bool HttpClient::ReadChunkDataEnd()
{
    int c = session->NextByte();
    if (c == '\r')
        c = session->NextByte();
    if (c == '\n') {
        chunkLeft = -1;
        return true;
    }
    bodyEnd = c == BodySession::end ? BodyEnd::Cut : BodyEnd::Malformed;
    return false;
}

int64_t HttpClient::ReadChunk(std::ostream& out)
{
    const int64_t count = ReadBody(buffer.get(), chunkSize);
    if (count > 0) {
        out.write(buffer.get(), count);
        position.store(static_cast<int64_t>(out.tellp()));
        UpdateProgress();
    }
    return count;
}

int64_t HttpClient::ReadChunk(char* target, int64_t capacity)
{
    const int64_t count = ReadBody(target, capacity);
    if (count > 0) {
        position.store(BodyStart() + bytesRead);
        UpdateProgress();
    }
    return count;
}

bool HttpClient::GetJson(const std::string& url, boost::property_tree::ptree& out, const std::function<void()>& callback)
{
    static_cast<void>(callback);
    struct Deadline
    {
        Deadline(DeadlineSocket& socket, std::chrono::milliseconds limit) : socket(socket)
        {
            socket.SetDeadline(DeadlineSocket::Clock::now() + limit);
        }
        ~Deadline() { socket.SetDeadline(std::nullopt); }
        DeadlineSocket& socket;
    } const deadline(session->Socket(), timeLimit);
    // However the request ends, its answer is read no further: an answer refused, or read only
    // up to the size limit, must not keep the server writing until the next request.
    const HangUpOnExit hangUp{*this};
    std::stringstream stream;
    Request(url);
    if (!IsOk())
        return false;
    // A server must not make the updater hold an unbounded body: past the reader's limit the
    // rest is not read, and the reader refuses the document.
    bool tooLarge = false;
    while (!tooLarge && HasMoreData()) {
        ReadChunk(stream);
        tooLarge = static_cast<std::size_t>(stream.tellp()) > maxJsonDocumentSize;
    }
    if (!tooLarge && GetStatus() != TransferStatus::Complete)
        return false;
    try {
        ReadJson(stream.str(), out);
        return true;
    } catch (const boost::property_tree::ptree_error& error) {
        Logger()->Error("web", "Invalid json format Response: ", error.what());
    } catch (...) {
        Logger()->Error("web", "Fatal error reading json response.");
    }
    return false;
}

} // namespace UpdateManager
} // namespace Kelvora
