#include "platform/Process.h"

#include <fcntl.h>
#include <sys/stat.h>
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
// A descriptor `kept` above 2 stays open for the start, as it is (a close-on-exec one is gone
// once the program runs) or, when `inherited`, made inheritable.
class ChildDescriptors
{
public:
    explicit ChildDescriptors(int kept = -1, bool inherited = false)
    {
        ready = posix_spawn_file_actions_init(&actions) == 0;
        if (!ready)
            return;
        const int first = STDERR_FILENO + 1;
        int result = 0;
        if (kept < first) {
            result = posix_spawn_file_actions_addclosefrom_np(&actions, first);
        } else {
            // closefrom would take `kept` too, so each one below it is closed by itself; a close
            // of a descriptor that is not open is ignored.
            for (int fd = first; result == 0 && fd < kept; ++fd)
                result = posix_spawn_file_actions_addclose(&actions, fd);
            if (result == 0)
                result = posix_spawn_file_actions_addclosefrom_np(&actions, kept + 1);
            // A copy onto itself clears close-on-exec in the child.
            if (result == 0 && inherited)
                result = posix_spawn_file_actions_adddup2(&actions, kept, kept);
        }
        if (result != 0) {
            posix_spawn_file_actions_destroy(&actions);
            ready = false;
        }
    }
    ~ChildDescriptors()
    {
        if (ready)
            posix_spawn_file_actions_destroy(&actions);
    }
    ChildDescriptors(const ChildDescriptors&) = delete;
    ChildDescriptors& operator=(const ChildDescriptors&) = delete;

    // Null when the actions could not be made (out of memory).
    const posix_spawn_file_actions_t* Get() const { return ready ? &actions : nullptr; }

private:
    posix_spawn_file_actions_t actions;
    bool ready = false;
};

// RunProcess's start and wait, with the child's descriptors given by `descriptors`.
int SpawnAndWait(const std::string& program, const ChildDescriptors& descriptors,
                 const std::vector<std::string>& arguments)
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
        if (descriptors.Get() == nullptr)
            return -1;
        pid_t pid = 0;
        // Never a search of PATH, as _spawnv does none: a bare name is a file in the current
        // folder, so a download named "ls" cannot start /usr/bin/ls.
        const int spawned
            = posix_spawn(&pid, program.c_str(), descriptors.Get(), attributes.Get(), argv.data(), environ);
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

bool StartsWithInterpreterLine(int fd)
{
    char head[2] = {};
    return ::pread(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) && head[0] == '#'
        && head[1] == '!';
}

bool SameTime(const timespec& a, const timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

} // namespace

bool IsScriptFile(const FileDescriptor& program)
{
    return program.IsOpen() && StartsWithInterpreterLine(program.Get());
}

bool NamesOpenFile(const std::string& path, const FileDescriptor& file)
{
    struct stat named;
    struct stat open;
    if (!file.IsOpen() || ::lstat(path.c_str(), &named) != 0 || ::fstat(file.Get(), &open) != 0)
        return false;
    return named.st_dev == open.st_dev && named.st_ino == open.st_ino && named.st_size == open.st_size
        && SameTime(named.st_mtim, open.st_mtim) && SameTime(named.st_ctim, open.st_ctim);
}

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
    const ChildDescriptors streams;
    return SpawnAndWait(program, streams, arguments);
}

FileDescriptor OpenProgramFile(const std::string& path)
{
    return OnlyRegularFile(FileDescriptor(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)));
}

int RunOpenProgram(const FileDescriptor& program, const std::vector<std::string>& arguments)
{
    if (!program.IsOpen()) {
        errno = EBADF;
        return -1;
    }
    try {
        // Standard streams that the caller had closed would let the file be one of them.
        FileDescriptor copy;
        int fd = program.Get();
        if (fd <= STDERR_FILENO) {
            copy = FileDescriptor(::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
            if (!copy.IsOpen())
                return -1;
            fd = copy.Get();
        }
        // The start itself gives no error for a script whose descriptor is close-on-exec: its
        // interpreter would only fail to open the script later, so the first bytes decide.
        const ChildDescriptors descriptors(fd, StartsWithInterpreterLine(fd));
        return SpawnAndWait("/proc/self/fd/" + std::to_string(fd), descriptors, arguments);
    } catch (...) {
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
        const ChildDescriptors streams;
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
