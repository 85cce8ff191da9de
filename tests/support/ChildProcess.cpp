/*
 * Starts a test program with posix_spawn, its standard output and error on pipes, then reads both
 * pipes with poll until they close and reaps the child with waitpid. ChildEnvironment and Pointers
 * build the null-ended argv and envp arrays the spawn needs. A StartedChild owns the pipes' read
 * ends from its constructor on; Finish closes them and marks the child finished, so later calls
 * and the destructor do nothing more. SignalPending reads a process's shared pending mask from
 * /proc.
 */
#include "tests/support/ChildProcess.h"

#include "platform/Process.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace {

// Starts from the test's own environment and applies the changes. For example, {"HOME", ""}
// removes HOME and {"X", "1"} adds or replaces X. Entries without '=' are dropped, and the result
// comes out sorted by name because a std::map holds it.
std::vector<std::string> ChildEnvironment(const std::map<std::string, std::string>& changes)
{
    std::map<std::string, std::string> merged;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const size_t equals = text.find('=');
        if (equals != std::string::npos)
            merged[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const auto& change : changes) {
        if (change.second.empty())
            merged.erase(change.first);
        else
            merged[change.first] = change.second;
    }
    std::vector<std::string> result;
    for (const auto& entry : merged)
        result.push_back(entry.first + "=" + entry.second);
    return result;
}

// The pointers point into the strings' own buffers, so `texts` must outlive them and stay
// unchanged. The closing nullptr ends the array as argv and envp require.
std::vector<char*> Pointers(std::vector<std::string>& texts)
{
    std::vector<char*> pointers;
    for (std::string& text : texts)
        pointers.push_back(&text[0]);
    pointers.push_back(nullptr);
    return pointers;
}

} // namespace

StartedChild::StartedChild(const std::string& program, const std::vector<std::string>& arguments,
                           const std::map<std::string, std::string>& environment, bool readStdout)
{
    int outPipe[2];
    int errPipe[2];
    if (pipe(outPipe) != 0)
        throw std::runtime_error("pipe failed");
    if (pipe(errPipe) != 0) {
        close(outPipe[0]);
        close(outPipe[1]);
        throw std::runtime_error("pipe failed");
    }
    // Closing the read end before the spawn means no process ever reads this pipe, so the child's
    // writes to standard output meet a pipe without a reader.
    if (!readStdout) {
        close(outPipe[0]);
        outPipe[0] = -1;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
    // The child keeps only the write ends, duplicated onto descriptors 1 and 2.
    if (outPipe[0] >= 0)
        posix_spawn_file_actions_addclose(&actions, outPipe[0]);
    posix_spawn_file_actions_addclose(&actions, errPipe[0]);

    std::vector<std::string> argv{program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<std::string> envp = ChildEnvironment(environment);
    std::vector<char*> argvPointers = Pointers(argv);
    std::vector<char*> envPointers = Pointers(envp);

    // The child starts as it would from a shell: signals the test process ignores or blocks
    // (the network library ignores SIGPIPE) are not passed on.
    const Platform::SpawnAttributes attributes;
    pid_t started = 0;
    const int spawned =
        posix_spawn(&started, program.c_str(), &actions, attributes.Get(), argvPointers.data(), envPointers.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops its write ends so each pipe reaches end-of-file once the child's copies
    // close; otherwise Finish would wait until the time-out.
    close(outPipe[1]);
    close(errPipe[1]);
    // The constructor throws here, so the destructor never runs for a child that did not start.
    if (spawned != 0) {
        if (outPipe[0] >= 0)
            close(outPipe[0]);
        close(errPipe[0]);
        throw std::runtime_error("cannot start " + program + ": " + std::strerror(spawned));
    }
    pid = started;
    outFd = outPipe[0];
    errFd = errPipe[0];
}

StartedChild::~StartedChild()
{
    // Kills a child still running and lets Finish reap it, so no zombie stays behind.
    if (!finished) {
        kill(pid, SIGKILL);
        Finish(10);
    }
}

bool StartedChild::Running() const
{
    if (finished)
        return false;
    // With WNOHANG, a child that has not ended leaves si_pid at 0. A failing waitid, for example
    // for a pid already reaped, counts as not running.
    siginfo_t info{};
    // WNOWAIT: look without reaping, so Finish still collects the exit code.
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

ChildResult StartedChild::Finish(int timeoutSeconds)
{
    ChildResult result;
    if (finished)
        return result;
    // Set first, so a second call returns a default result with exitCode -1.
    finished = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    // outFd is -1 without readStdout; poll skips entries with a negative descriptor.
    int open = (outFd >= 0 ? 1 : 0) + (errFd >= 0 ? 1 : 0);
    while (open > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // After the kill the loop stops, and waitpid below reaps the killed child.
        if (left.count() <= 0) {
            kill(pid, SIGKILL);
            result.timedOut = true;
            break;
        }
        // Any poll failure ends the reading; the descriptors still open are closed below.
        if (poll(fds, 2, static_cast<int>(left.count())) < 0)
            break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char chunk[4096];
            const ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
            if (n > 0) {
                sinks[i]->append(chunk, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (pollfd& fd : fds) {
        if (fd.fd >= 0)
            close(fd.fd);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // For example, exit(3) gives 3, while a child ended by a signal or after the time-out gives
    // -1.
    result.exitCode = !result.timedOut && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

ChildResult RunChild(const std::string& program, const std::vector<std::string>& arguments,
                     const std::map<std::string, std::string>& environment, int timeoutSeconds)
{
    StartedChild child(program, arguments, environment);
    // Finish marks the child finished, so the destructor does not kill it.
    return child.Finish(timeoutSeconds);
}

ChildResult RunChildWithoutStdoutReader(const std::string& program, const std::vector<std::string>& arguments,
                                        int timeoutSeconds)
{
    StartedChild child(program, arguments, {}, false);
    return child.Finish(timeoutSeconds);
}

bool SignalPending(int pid, int signal)
{
    // ShdPnd is a hexadecimal mask in which bit signal-1 stands for the signal, so SIGTERM (15) is
    // bit 14. If the process is gone, the file does not open, no line is read and the answer is
    // false.
    if (signal < 1 || signal > 64)
        return false;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    const std::string field = "ShdPnd:";
    for (std::string line; std::getline(status, line);) {
        if (line.compare(0, field.size(), field) == 0)
            return ((std::stoull(line.substr(field.size()), nullptr, 16) >> (signal - 1)) & 1) != 0;
    }
    return false;
}

std::string TestProgramPath(const std::string& name)
{
    // UPDATER_TEST_BIN_DIR is a macro the build defines.
    return std::string(UPDATER_TEST_BIN_DIR) + "/" + name;
}
