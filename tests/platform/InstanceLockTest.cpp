#include "platform/InstanceLock.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

using Platform::InstanceLock;

namespace {

// The names are seen machine-wide: each test's are its process's own.
std::string UniqueName(const std::string& what)
{
    return "kelvora-updater-test/" + std::to_string(getpid()) + "/" + what;
}

TEST(InstanceLockTest, OneHolderAtATimeAndEachNameOnItsOwn)
{
    const std::string name = UniqueName("one");
    InstanceLock first;
    InstanceLock second;
    InstanceLock other;
    ASSERT_EQ(first.TryHold(name), InstanceLock::Result::Held);
    EXPECT_EQ(second.TryHold(name), InstanceLock::Result::HeldElsewhere);
    EXPECT_FALSE(second.IsHeld());
    EXPECT_EQ(other.TryHold(UniqueName("two")), InstanceLock::Result::Held);

    first.Release();
    EXPECT_EQ(second.TryHold(name), InstanceLock::Result::Held);
    // Asking for another name lets the first go.
    EXPECT_EQ(second.TryHold(UniqueName("three")), InstanceLock::Result::Held);
    EXPECT_EQ(first.TryHold(name), InstanceLock::Result::Held);
}

// A holder killed without any clean-up leaves nothing that keeps the name.
TEST(InstanceLockTest, ANameHeldByAKilledProcessIsFreeAgain)
{
    const std::string name = UniqueName("killed");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        InstanceLock held;
        const char byte = held.TryHold(name) == InstanceLock::Result::Held ? '1' : '0';
        [[maybe_unused]] const ssize_t written = write(ready[1], &byte, 1);
        for (;;)
            pause();
    }
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    ASSERT_EQ(byte, '1');

    InstanceLock lock;
    EXPECT_EQ(lock.TryHold(name), InstanceLock::Result::HeldElsewhere);
    ASSERT_EQ(kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(lock.TryHold(name), InstanceLock::Result::Held);
}

TEST(InstanceLockTest, NamesOutsideTheLimitsAreRefused)
{
    const struct {
        std::string name;
        InstanceLock::Result result;
        int error;
    } cases[] = {
        {"", InstanceLock::Result::Failed, EINVAL},
        {std::string(InstanceLock::MaxNameLength + 1, 'n'), InstanceLock::Result::Failed, ENAMETOOLONG},
        {UniqueName("") + std::string(InstanceLock::MaxNameLength - UniqueName("").size(), 'n'),
         InstanceLock::Result::Held, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.size());
        InstanceLock lock;
        errno = 0;
        EXPECT_EQ(lock.TryHold(c.name), c.result);
        if (c.result == InstanceLock::Result::Failed) {
            EXPECT_EQ(errno, c.error);
        }
        EXPECT_EQ(lock.IsHeld(), c.result == InstanceLock::Result::Held);
    }
}

} // namespace
