/*
 * Checks Platform::InstanceLock, a named lock that one InstanceLock object holds at a time, across
 * processes. TryHold answers Held, HeldElsewhere or Failed with errno, and Release or the holder's
 * death frees the name. HoldInChild starts a child that holds a name while the parent probes it;
 * the child is then killed with SIGKILL, so none of its own clean-up runs. A lookalike bound by
 * another user, or one that never listens, must give Failed with EACCES and never HeldElsewhere.
 */
#include "platform/InstanceLock.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

using Platform::InstanceLock;

namespace {

// The names are seen machine-wide: each test's are its process's own.
std::string UniqueName(const std::string& what)
{
    // The pid keeps the names of test runs that happen at the same time apart, and "what" keeps
    // the tests within one run apart.
    return "kelvora-updater-test/" + std::to_string(getpid()) + "/" + what;
}

TEST(InstanceLockTest, OneHolderAtATimeAndEachNameOnItsOwn)
{
    const std::string name = UniqueName("one");
    InstanceLock first;
    InstanceLock second;
    InstanceLock other;
    ASSERT_EQ(first.TryHold(name), InstanceLock::Result::Held);
    // The name is taken, so the second object gets HeldElsewhere and, as the next check shows,
    // holds nothing.
    EXPECT_EQ(second.TryHold(name), InstanceLock::Result::HeldElsewhere);
    EXPECT_FALSE(second.IsHeld());
    EXPECT_EQ(other.TryHold(UniqueName("two")), InstanceLock::Result::Held);

    first.Release();
    // Release frees the name at once for another object in the same process.
    EXPECT_EQ(second.TryHold(name), InstanceLock::Result::Held);
    // Asking for another name lets the first go.
    EXPECT_EQ(second.TryHold(UniqueName("three")), InstanceLock::Result::Held);
    // "name" is free again here only because the TryHold on "three" dropped it.
    EXPECT_EQ(first.TryHold(name), InstanceLock::Result::Held);
}

enum class Holder { Lock, OtherUser, BindOnly };

// A child process that takes `name` as `holder` says, then waits to be killed; its pid, or -1.
pid_t HoldInChild(const std::string& name, Holder holder)
{
    // The text the lookalikes bind, as an abstract address: the user id, a slash and the name. The
    // cases below expect TryHold of `name` to run into it.
    const std::string full = std::to_string(getuid()) + "/" + name;
    int ready[2];
    if (pipe(ready) != 0)
        return -1;
    const pid_t child = fork();
    if (child == 0) {
        bool held = false;
        if (holder == Holder::Lock) {
            // Static, so the lock outlives this block. The child never leaves, because it pauses
            // until it is killed, but a lock local to the block would be let go when the if ends.
            static InstanceLock lock;
            held = lock.TryHold(name) == InstanceLock::Result::Held;
        } else if (holder == Holder::BindOnly || setuid(65534) == 0) {
            // Another user's process, or one that never listens, binding this user's name.
            sockaddr_un address = {};
            address.sun_family = AF_UNIX;
            std::memcpy(address.sun_path + 1, full.data(), full.size());
            const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
            // An abstract address is matched on its whole length: the leading zero byte plus the
            // name, with no trailing zero.
            const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + full.size());
            // BindOnly skips listen, so the address is taken but nothing accepts connections on
            // it.
            held = fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0
                && (holder == Holder::BindOnly || listen(fd, 1) == 0);
        }
        const char byte = held ? '1' : '0';
        [[maybe_unused]] const ssize_t written = write(ready[1], &byte, 1);
        for (;;)
            pause();
    }
    close(ready[1]);
    char byte = 0;
    // The read waits until the child reports. A failed fork (child -1) skips the read and counts
    // as not held.
    const bool held = child > 0 && read(ready[0], &byte, 1) == 1 && byte == '1';
    close(ready[0]);
    // A child that could not take the name is killed and reaped, so the caller's ASSERT_GT fails
    // without leaving a stray process behind.
    if (child > 0 && !held) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        return -1;
    }
    return child;
}

void EndChild(pid_t child)
{
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
}

// A holder killed without any clean-up leaves nothing that keeps the name.
TEST(InstanceLockTest, ANameHeldByAKilledProcessIsFreeAgain)
{
    const std::string name = UniqueName("killed");
    const pid_t child = HoldInChild(name, Holder::Lock);
    ASSERT_GT(child, 0);
    InstanceLock lock;
    // The same lock object is tried again after the holder dies, with nothing released on the
    // child's side.
    EXPECT_EQ(lock.TryHold(name), InstanceLock::Result::HeldElsewhere);
    EndChild(child);
    EXPECT_EQ(lock.TryHold(name), InstanceLock::Result::Held);
}

// Anyone may bind any abstract name: a name taken by another user's process, or by one that does
// not answer as a holder does, never passes for this user's program running.
TEST(InstanceLockTest, ANameTakenByAnotherUserOrAProcessThatDoesNotListenIsNotHeld)
{
    const struct {
        const char* name;
        Holder holder;
    } cases[] = {{"another user", Holder::OtherUser}, {"bound, not listening", Holder::BindOnly}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without root the child's setuid fails. The case is reported as a failure here rather
        // than showing up as a child that could not bind.
        if (c.holder == Holder::OtherUser && getuid() != 0) {
            ADD_FAILURE() << "needs root to start a process of another user";
            continue;
        }
        const std::string name = UniqueName(c.name);
        const pid_t child = HoldInChild(name, c.holder);
        ASSERT_GT(child, 0);
        InstanceLock lock;
        // Cleared so that the expectation shows TryHold itself set EACCES.
        errno = 0;
        EXPECT_EQ(lock.TryHold(name), InstanceLock::Result::Failed);
        EXPECT_EQ(errno, EACCES);
        EndChild(child);
    }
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
    // The third case is exactly MaxNameLength bytes: the unique prefix padded with 'n' up to the
    // limit, one byte shorter than the refused case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.size());
        InstanceLock lock;
        errno = 0;
        EXPECT_EQ(lock.TryHold(c.name), c.result);
        if (c.result == InstanceLock::Result::Failed) {
            EXPECT_EQ(errno, c.error);
        }
        // A refused name leaves the object holding nothing.
        EXPECT_EQ(lock.IsHeld(), c.result == InstanceLock::Result::Held);
    }
}

} // namespace
