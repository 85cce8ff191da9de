// Turns SIGINT, SIGTERM and SIGHUP into a request that the program's main thread reads like a
// close of its window. The handler only writes a byte to a pipe, which is all that is safe in a
// handler; the main thread reads it, during the start with Take and afterwards from the
// framework's event loop. Before there is anything to end cleanly the handler may instead end
// the process itself (EndAtOnce). Caught (not ignored) signals go back to their default action
// in every program started later. One instance at a time; main thread only.
#pragma once

#include <csignal>
#include <functional>

namespace Kelvora {
namespace Updater {

class TerminationSignals
{
public:
    // Installs the handlers, replacing the framework's own for SIGINT. Without a pipe (no file
    // descriptor left) installs nothing, logs one error line, and the signals keep their
    // actions.
    TerminationSignals();
    // Stops listening and gives the three signals back the actions they had before.
    ~TerminationSignals();
    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

    // True when one of the signals arrived since the last call (or since the construction).
    bool Take();
    // While `atOnce` holds, a signal ends the process in the handler with exit code 0, as a close
    // that comes before anything has begun: for the start, whose steps (opening the display) may
    // wait for ever. A signal that arrived before is taken so too. Off by default.
    void EndAtOnce(bool atOnce);
    // From now on `onSignal` runs on the message thread, from the framework's event loop, once
    // for each batch of signals; a signal that arrived before is reported at once by the loop.
    // The framework's message manager must exist.
    void Listen(std::function<void()> onSignal);

private:
    static constexpr int count = 3;
    static const int handled[count];

    // Main thread only.
    int readEnd = -1;
    int writeEnd = -1;
    bool listening = false;
    struct sigaction previous[count] = {};
};

} // namespace Updater
} // namespace Kelvora
