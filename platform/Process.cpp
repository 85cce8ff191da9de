#include "platform/Process.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

extern char** environ;

namespace Platform {

namespace {

// The null-terminated vector posix_spawn takes; it points into `texts`.
std::vector<char*> ArgumentVector(std::vector<std::string>& texts)
{
    std::vector<char*> argv;
    argv.reserve(texts.size() + 1);
    for (std::string& text : texts)
        argv.push_back(&text[0]);
    argv.push_back(nullptr);
    return argv;
}

// File actions under which the started program gets standard input, output and error and no
// other descriptor of the caller's: a GUI framework's socket pair, a connection to a server or a
// lock file must not outlive the caller in an installer, whether or not they are close-on-exec.
class StandardStreamsOnly
{
public:
    StandardStreamsOnly()
    {
        ready = posix_spawn_file_actions_init(&actions) == 0;
        if (ready && posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1) != 0) {
            posix_spawn_file_actions_destroy(&actions);
            ready = false;
        }
    }
    ~StandardStreamsOnly()
    {
        if (ready)
            posix_spawn_file_actions_destroy(&actions);
    }
    StandardStreamsOnly(const StandardStreamsOnly&) = delete;
    StandardStreamsOnly& operator=(const StandardStreamsOnly&) = delete;

    // Null when the actions could not be made (out of memory).
    const posix_spawn_file_actions_t* Get() const { return ready ? &actions : nullptr; }

private:
    posix_spawn_file_actions_t actions;
    bool ready = false;
};

} // namespace

SpawnAttributes::SpawnAttributes(short flags)
{
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
}

SpawnAttributes::~SpawnAttributes()
{
    posix_spawnattr_destroy(&attributes);
}

std::string WithoutEnclosingQuotes(const std::string& text)
{
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
        return text.substr(1, text.size() - 2);
    return text;
}

QuotedArgument::QuotedArgument(const std::string& text) : text(text)
{
}

std::string QuotedArgument::Quoted() const
{
    // An empty text has neither end: both quotes are added.
    std::string quoted = text;
    if (text.empty() || text.front() != '"')
        quoted.insert(quoted.begin(), '"');
    if (text.empty() || text.back() != '"')
        quoted.push_back('"');
    return quoted;
}

int RunProcess(const std::string& program, const std::vector<std::string>& arguments)
{
    try {
        std::vector<std::string> texts;
        texts.reserve(arguments.size());
        for (const std::string& argument : arguments)
            texts.push_back(WithoutEnclosingQuotes(argument));
        std::vector<char*> argv = ArgumentVector(texts);

        // A process group of its own: a Ctrl+C in the terminal goes to the whole foreground
        // group, and an installer must not be cut off half-way; the caller decides when to end.
        const SpawnAttributes attributes(POSIX_SPAWN_SETPGROUP);
        const StandardStreamsOnly streams;
        if (streams.Get() == nullptr)
            return -1;
        pid_t pid = 0;
        // Never a search of PATH, as _spawnv does none: a bare name is a file in the current
        // folder, so a download named "ls" cannot start /usr/bin/ls.
        const int spawned = posix_spawn(&pid, program.c_str(), streams.Get(), attributes.Get(), argv.data(), environ);
        if (spawned != 0) {
            errno = spawned;
            return -1;
        }
        int status = 0;
        while (waitpid(pid, &status, 0) < 0) {
            if (errno != EINTR)
                return -1;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    } catch (...) {
        // Only an allocation can fail above; the contract is a result, never an exception.
        return -1;
    }
}

bool StartDetachedProcess(const std::string& program, const std::vector<std::string>& arguments)
{
    if (program.empty()) {
        errno = ENOENT;
        return false;
    }
    try {
        std::vector<std::string> texts(arguments);
        std::vector<char*> argv = ArgumentVector(texts);

        // The caller's ignored signals and blocked mask (a GUI framework's, SIGPIPE) are not the
        // started program's business.
        const SpawnAttributes attributes(POSIX_SPAWN_SETSID);
        const StandardStreamsOnly streams;
        if (streams.Get() == nullptr) {
            errno = ENOMEM;
            return false;
        }
        pid_t pid = 0;
        const int spawned = posix_spawn(&pid, program.c_str(), streams.Get(), attributes.Get(), argv.data(), environ);
        if (spawned != 0) {
            errno = spawned;
            return false;
        }
        return true;
    } catch (...) {
        errno = ENOMEM;
        return false;
    }
}

} // namespace Platform
