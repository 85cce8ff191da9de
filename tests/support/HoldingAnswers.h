// The ways a server can hold a transfer without any single wait reaching the client's time-out:
// a connect that never completes, silence before the head or in the body, and the head, a
// chunk-size line or the body sent one byte every 3 s. Shared by the tests and the measurement of
// the stopping calls (HTTP client, downloader, update manager).
#pragma once

#include "tests/support/HttpTestServer.h"
#include "tests/support/UnansweredPort.h"

#include <optional>
#include <string>
#include <vector>

struct HoldingAnswer
{
    const char* name;
    std::optional<HttpTestAnswer> answer; // none: the connect never completes

    // Scripts `path` of `server` with the answer and returns its URL; for a connect that never
    // completes, the URL of `path` on `unanswered` instead.
    std::string Serve(HttpTestServer& server, const UnansweredPort& unanswered, const std::string& path) const;
};

// One of each, with `body` as the answer's body (the silent body stops after 1000 bytes; the
// dribbled ones send at most its first 1000). The silences last a minute, longer than any test
// waits.
std::vector<HoldingAnswer> HoldingAnswers(const std::string& body);
