/*
 * Times a scope: construction reads the wall clock, and destruction logs the elapsed count and its
 * unit under category timing at Notice level; Elapsed gives the count so far.
 */
#include "common/CTiming.h"

#include "common/CLog.h"
#include "platform/Clock.h"

namespace Kelvora {

CTiming::CTiming(const std::string& name, bool inMilliseconds)
    : name(name)
    , inMilliseconds(inMilliseconds)
    , startTicks(0)
    , stopTicks(0)
{
    startTicks = Platform::WallClockTicks();
}

CTiming::~CTiming()
{
    stopTicks = Platform::WallClockTicks();
    // Truncating division; for example, 25000 ticks in milliseconds gives 25000 / 10000 = 2.
    const int64_t count = (stopTicks - startTicks) / Divisor();
    Logger()->Notice("timing", name, " : ", static_cast<int32_t>(static_cast<uint32_t>(count)), " ", UnitName());
}

int64_t CTiming::Elapsed()
{
    stopTicks = Platform::WallClockTicks();
    return (stopTicks - startTicks) / Divisor();
}

const char* CTiming::UnitName() const
{
    return inMilliseconds ? "ms" : "micros";
}

int64_t CTiming::Divisor() const
{
    return inMilliseconds ? 10000 : 10;
}

} // namespace Kelvora
