// The termination signals' pipe, in the test's own process: each signal is taken once, the
// event loop reports it, and the signals get their earlier actions back.
#include "app/TerminationSignals.h"

#include "tests/support/JuceForTest.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>

namespace {

using Kelvora::Updater::TerminationSignals;

// Empty handler whose address marks the earlier action, so the test can see that it comes back.
void Remember(int)
{
}

TEST(TerminationSignalsTest, EachSignalIsTakenOnceAndTheEarlierActionComesBack)
{
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        // Installs Remember and saves what was there before, to be put back at the end of the
        // pass.
        struct sigaction earlier = {};
        earlier.sa_handler = Remember;
        struct sigaction saved = {};
        ASSERT_EQ(sigaction(signal, &earlier, &saved), 0);
        {
            TerminationSignals signals;
            EXPECT_FALSE(signals.Take()) << signal;
            // Raised twice before any Take: the two fold into one pending signal.
            raise(signal);
            raise(signal);
            EXPECT_TRUE(signals.Take()) << signal;
            EXPECT_FALSE(signals.Take()) << signal << ": taken once for both";
        }
        // The TerminationSignals object is gone here, so the handler read back must be Remember
        // again.
        struct sigaction now = {};
        sigaction(signal, nullptr, &now);
        EXPECT_EQ(now.sa_handler, &Remember) << signal;
        sigaction(signal, &saved, nullptr);
    }
}

TEST(TerminationSignalsTest, TheEventLoopReportsASignalThatCameBeforeAndOneThatComesLater)
{
    JuceForTest framework;
    TerminationSignals signals;
    int reported = 0;
    // Raised once the object exists, so it is caught and does not end the test, and before Listen,
    // to check that an earlier signal is still reported.
    raise(SIGTERM);
    signals.Listen([&] { ++reported; });
    // Runs the message loop in 20 ms slices until the count is reached or 10 seconds pass.
    const auto runUntil = [&](int count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (reported < count && std::chrono::steady_clock::now() < deadline)
            juce::MessageManager::getInstance()->runDispatchLoopUntil(20);
        return reported;
    };
    EXPECT_EQ(runUntil(1), 1);
    raise(SIGHUP);
    EXPECT_EQ(runUntil(2), 2);
    EXPECT_FALSE(signals.Take()) << "the loop took it";
}

} // namespace
