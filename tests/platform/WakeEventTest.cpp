/*
 * Checks Platform::WakeEvent, whose Fd becomes readable after Signal and stays so until Drain.
 * Readable polls it with a zero timeout, so it never blocks.
 */
#include "platform/WakeEvent.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <thread>

namespace {

bool Readable(const Platform::WakeEvent& event)
{
    pollfd watched{event.Fd(), POLLIN, 0};
    return ::poll(&watched, 1, 0) == 1 && (watched.revents & POLLIN) != 0;
}

TEST(WakeEventTest, ASignalIsSeenUntilItIsDrained)
{
    Platform::WakeEvent event;
    EXPECT_FALSE(Readable(event));
    event.Drain(); // nothing to take: returns at once
    EXPECT_FALSE(Readable(event));

    event.Signal();
    event.Signal();
    EXPECT_TRUE(Readable(event));
    // One drain takes every signal given so far.
    event.Drain();
    EXPECT_FALSE(Readable(event));

    event.Signal();
    EXPECT_TRUE(Readable(event));
}

TEST(WakeEventTest, ASignalFromAnotherThreadEndsAPollThatWaits)
{
    Platform::WakeEvent event;
    std::thread signaller([&] { event.Signal(); });
    pollfd watched{event.Fd(), POLLIN, 0};
    // Waits up to 60000 ms; the other thread's Signal must end the poll with one ready descriptor.
    EXPECT_EQ(::poll(&watched, 1, 60000), 1);
    signaller.join();
}

} // namespace
