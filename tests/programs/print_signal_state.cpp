// Writes to "<own path>.signals" how it was started as far as signals go, one line:
// "group own|shared INT default|ignored|caught TERM ... HUP ... PIPE ... mask empty|blocked",
// where "own" means it leads a process group of its own (a terminal's Ctrl+C to its starter's
// group does not reach it) and the mask tells whether any of the terminating or terminal signals
// is blocked. Exits with 0 when the record was written.
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace {

const char* Disposition(int signal)
{
    struct sigaction action = {};
    sigaction(signal, nullptr, &action);
    if (action.sa_handler == SIG_DFL)
        return "default";
    return action.sa_handler == SIG_IGN ? "ignored" : "caught";
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 1)
        return 1;
    sigset_t blocked;
    sigprocmask(SIG_BLOCK, nullptr, &blocked);
    // The signals that end a program or that it gets from a terminal.
    bool empty = true;
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT, SIGUSR1, SIGUSR2, SIGCHLD})
        empty = empty && sigismember(&blocked, signal) == 0;
    const std::string path = std::string(argv[0]) + ".signals";
    std::ofstream out(path, std::ios::binary);
    out << "group " << (getpgrp() == getpid() ? "own" : "shared") << " INT " << Disposition(SIGINT) << " TERM "
        << Disposition(SIGTERM) << " HUP " << Disposition(SIGHUP) << " PIPE " << Disposition(SIGPIPE) << " mask "
        << (empty ? "empty" : "blocked") << '\n';
    return out ? 0 : 1;
}
