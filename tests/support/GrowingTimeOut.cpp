/*
 * Reruns a timed attempt, doubling its time-out after each failed run, until one run succeeds or
 * the limit is passed.
 */
#include "tests/support/GrowingTimeOut.h"

bool WithGrowingTimeOut(std::chrono::milliseconds first,
                        const std::function<bool(std::chrono::milliseconds timeOut)>& attempt,
                        std::chrono::milliseconds limit)
{
    // With first 1 s and limit 30 s, the runs get 1, 2, 4, 8 and 16 s; 32 s passes the limit.
    for (std::chrono::milliseconds timeOut = first; timeOut <= limit; timeOut *= 2) {
        if (attempt(timeOut))
            return true;
    }
    return false;
}
