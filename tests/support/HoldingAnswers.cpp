/*
 * Builds the six ways a server can hold a transfer, and gives each one a URL: either a scripted
 * path on the test server or a port where the connect is never answered.
 */
#include "tests/support/HoldingAnswers.h"

#include <chrono>

std::string HoldingAnswer::Serve(HttpTestServer& server, const UnansweredPort& unanswered, const std::string& path) const
{
    // An empty answer is the connect case, so the server is left unscripted and the URL names the
    // unanswered port.
    if (!answer)
        return "http://127.0.0.1:" + std::to_string(unanswered.Number()) + path;
    server.SetAnswer(path, *answer);
    return server.Url(path);
}

std::vector<HoldingAnswer> HoldingAnswers(const std::string& body)
{
    using namespace std::chrono_literals;
    // At 3 s per byte, a dribble of 1000 bytes already lasts 3000 s.
    const std::string start = body.substr(0, 1000);
    const auto dribbled = [&](HttpTestAnswer::Framing framing, bool head) {
        HttpTestAnswer answer = HttpTestAnswer::Text(start, framing);
        (head ? answer.trickleHead : answer.trickleBody) = 3s;
        return answer;
    };
    HttpTestAnswer silentHead = HttpTestAnswer::Text(start);
    silentHead.stallBeforeHead = 60s;
    HttpTestAnswer silentBody = HttpTestAnswer::Text(body);
    // The whole body is given so that Content-Length announces all of it, yet only 1000 bytes
    // arrive before the minute of silence.
    silentBody.stallAfterBytes = 1000;
    silentBody.stallFor = 60s;
    return {
        {"connect never completes", std::nullopt},
        {"silent before the head", silentHead},
        {"head 1 byte / 3 s", dribbled(HttpTestAnswer::Framing::ContentLength, true)},
        {"chunk-size line 1 byte / 3 s", dribbled(HttpTestAnswer::Framing::Chunked, false)},
        {"body 1 byte / 3 s", dribbled(HttpTestAnswer::Framing::ContentLength, false)},
        {"silent in the body", silentBody},
    };
}
