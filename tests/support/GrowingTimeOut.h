// For tests of a time-out that a silent peer must meet: the time-out is set short so that the
// test ends soon, yet it bounds every wait, and a busy machine may not even bring the answer's
// head within it. Such a run proves nothing, so the case is run again with a longer time-out
// until one reaches the silence it tests. Shared by the HTTP client and downloader tests.
#pragma once

#include <chrono>
#include <functional>

// Runs `attempt` with `first`, then with twice the last time-out while it returns false (the
// time-out came before what the case tests), up to `limit`. True once a run returned true; false
// when none did. What a run saw is for the caller to keep; the last run's is the one to check.
bool WithGrowingTimeOut(std::chrono::milliseconds first,
                        const std::function<bool(std::chrono::milliseconds timeOut)>& attempt,
                        std::chrono::milliseconds limit = std::chrono::seconds(30));
