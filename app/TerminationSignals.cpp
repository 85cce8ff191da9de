#include "app/TerminationSignals.h"

#include "common/CLog.h"

#include <juce_events/juce_events.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace Kelvora {
namespace Updater {

const int TerminationSignals::handled[TerminationSignals::count] = {SIGINT, SIGTERM, SIGHUP};

namespace {

// The pipe's write end for the handler; written by the main thread, read in the handler on any
// thread. Lock-free, so the handler may read it.
std::atomic<int> handlerPipe{-1};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler reads the pipe's descriptor");
// Whether the handler ends the process itself; written by the main thread, read in the handler.
std::atomic<bool> endAtOnce{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler reads whether to end at once");

void OnSignal(int)
{
    // Nothing has begun that an end would cut short, and nothing is written yet.
    if (endAtOnce.load())
        _exit(0);
    const int saved = errno;
    const int fd = handlerPipe.load();
    if (fd >= 0) {
        const char byte = 1;
        // A full pipe already holds a byte that wakes the reader: nothing is lost.
        [[maybe_unused]] const ssize_t written = write(fd, &byte, 1);
    }
    errno = saved;
}

} // namespace

TerminationSignals::TerminationSignals()
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        Logger()->Error("app", "Cannot watch for termination signals: ", std::strerror(errno));
        return;
    }
    readEnd = ends[0];
    writeEnd = ends[1];
    handlerPipe.store(writeEnd);

    struct sigaction action = {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    // Interrupted system calls of other threads (a download's socket, the install thread's wait)
    // go on as if nothing had happened.
    action.sa_flags = SA_RESTART;
    for (int i = 0; i < count; ++i)
        sigaction(handled[i], &action, &previous[i]);
}

TerminationSignals::~TerminationSignals()
{
    if (readEnd < 0)
        return;
    for (int i = 0; i < count; ++i)
        sigaction(handled[i], &previous[i], nullptr);
    handlerPipe.store(-1);
    endAtOnce.store(false);
    if (listening)
        juce::LinuxEventLoop::unregisterFdCallback(readEnd);
    close(readEnd);
    close(writeEnd);
}

void TerminationSignals::EndAtOnce(bool atOnce)
{
    endAtOnce.store(atOnce && readEnd >= 0);
    // A signal that came before is taken as it would have been.
    if (endAtOnce.load() && Take())
        _exit(0);
}

bool TerminationSignals::Take()
{
    if (readEnd < 0)
        return false;
    bool arrived = false;
    char bytes[64];
    for (;;) {
        const ssize_t n = read(readEnd, bytes, sizeof bytes);
        if (n > 0)
            arrived = true;
        else if (n == 0 || errno != EINTR)
            return arrived;
    }
}

void TerminationSignals::Listen(std::function<void()> onSignal)
{
    if (readEnd < 0 || listening)
        return;
    listening = true;
    juce::LinuxEventLoop::registerFdCallback(readEnd, [this, onSignal = std::move(onSignal)](int) {
        if (Take())
            onSignal();
    });
}

} // namespace Updater
} // namespace Kelvora
