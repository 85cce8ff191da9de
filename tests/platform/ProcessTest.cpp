/*
 * Exercises Platform's ways of starting a program. RunProcess waits and yields the exit code, or
 * -1 when the program cannot start or dies of a signal. StartDetachedProcess returns at once with
 * true, or false and errno. OpenProgramFile opens a program file and RunOpenProgram runs that open
 * file. Each test copies a helper found by TestProgramPath into a TempDir, starts it, and reads
 * what it wrote beside its own path (".args", ".fds", ".session"), polling with WaitUntil where
 * nothing waits for the program.
 */
#include "platform/Process.h"

#include "tests/support/ChildProcess.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <sstream>
#include <string>

namespace fs = boost::filesystem;

namespace {

TEST(ProcessTest, YieldsTheExitCode)
{
    EXPECT_EQ(Platform::RunProcess(TestProgramPath("exit_zero"), {"exit_zero"}), 0);
    EXPECT_EQ(Platform::RunProcess(TestProgramPath("exit_one"), {"exit_one"}), 1);
}

TEST(ProcessTest, FailureToStartOrSignalDeathYieldsMinusOne)
{
    TempDir dir;
    const fs::path text = dir.WriteFile("not-a-program", "this is text, not a program\n");
    // Four ways of not starting: a missing file, a text file, a folder, and a bare name with no
    // such file in the current folder.
    EXPECT_EQ(Platform::RunProcess((dir.Path() / "missing").string(), {"missing"}), -1);
    EXPECT_EQ(Platform::RunProcess(text.string(), {text.string()}), -1);
    EXPECT_EQ(Platform::RunProcess(dir.String(), {dir.String()}), -1);
    EXPECT_EQ(Platform::RunProcess("no-such-program-anywhere", {"x"}), -1);
    // kill_self does start but ends by a signal, which also yields -1 rather than an exit code.
    EXPECT_EQ(Platform::RunProcess(TestProgramPath("kill_self"), {"kill_self"}), -1);
}

TEST(ProcessTest, LeavesTheModeOfAFileWithoutExecuteBitAlone)
{
    TempDir dir;
    const fs::path copy = dir.Path() / "downloaded";
    fs::copy_file(TestProgramPath("exit_zero"), copy);
    // Read and write bits only, so the copy is a real program with no execute bit for anyone.
    fs::permissions(copy, fs::owner_read | fs::owner_write | fs::group_read);

    EXPECT_EQ(Platform::RunProcess(copy.string(), {copy.string()}), -1);
    struct stat info;
    ASSERT_EQ(stat(copy.c_str(), &info), 0);
    // RunProcess must refuse the file, not add an execute bit to make it run.
    EXPECT_EQ(info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH), 0u);
}

// Changes the current folder for the length of a test.
class ScopedCurrentFolder
{
public:
    // The old folder is saved before the change so that the destructor can return to it.
    explicit ScopedCurrentFolder(const fs::path& folder) : previous(fs::current_path()) { fs::current_path(folder); }
    ~ScopedCurrentFolder() { fs::current_path(previous); }

private:
    fs::path previous;
};

// Both ways of starting take a bare name as a file in the current folder, never as one found
// through PATH: an installer named "setup" must not be exchanged for a program of that name.
TEST(ProcessTest, BareNameIsAFileInTheCurrentFolderNeverOneOnThePath)
{
    const struct
    {
        const char* name;
        std::function<bool(const std::string& program)> starts;
    } ways[] = {
        {"RunProcess", [](const std::string& program) { return Platform::RunProcess(program, {program}) == 0; }},
        {"StartDetachedProcess",
         [](const std::string& program) { return Platform::StartDetachedProcess(program, {program}); }},
    };
    for (const auto& way : ways) {
        TempDir dir;
        ScopedEnvironment path;
        // PATH holds the folder of print_args and the system folders, so a PATH search would find
        // both "print_args" and "true".
        path.Set("PATH", fs::path(TestProgramPath("print_args")).parent_path().string() + ":/usr/bin:/bin");
        const ScopedCurrentFolder inDir(dir.Path());
        // The current folder is an empty TempDir, so either name could only succeed through PATH.
        EXPECT_FALSE(way.starts("print_args")) << way.name << ": found in PATH";
        EXPECT_FALSE(way.starts("true")) << way.name << ": found in PATH";
        fs::copy_file(TestProgramPath("print_args"), dir.Path() / "print_args");
        // Once a file of that name is in the current folder, the same bare name starts it.
        EXPECT_TRUE(way.starts("print_args")) << way.name;
        // The detached start does not wait, so the output is polled. "[print_args]" shows that
        // argv[0] arrives as given.
        EXPECT_TRUE(WaitUntil([&] { return ReadFile(dir.Path() / "print_args.args") == "[print_args]\n"; }, 30))
            << way.name;
    }
}

TEST(ProcessTest, EachArgumentArrivesWholeLessOneEnclosingPairOfQuotes)
{
    TempDir dir;
    const std::string program = (dir.Path() / "print_args").string();
    fs::copy_file(TestProgramPath("print_args"), program);
    // Traced: the quoted program path loses its enclosing pair and arrives as the bare path; "\"q
    // r\"" arrives as q r; "in\"side" and the lone "\"" have no enclosing pair and arrive
    // unchanged; "" stays an empty argument; "x;y && z" and "$HOME" arrive literally, so no shell
    // reads them.
    const int result = Platform::RunProcess(program, {"\"" + program + "\"", "a b", "x;y && z", "\"q r\"",
                                                      "in\"side", "\"", "", "$HOME"});
    EXPECT_EQ(result, 0);
    EXPECT_EQ(ReadFile(program + ".args"), "[" + program + "]\n[a b]\n[x;y && z]\n[q r]\n[in\"side]\n[\"]\n[]\n[$HOME]\n");
}

// Whatever the caller holds open (a GUI framework's socket pair, a connection, a file, a lock),
// with or without close-on-exec, never reaches a started program: it gets descriptors 0 to 2 only.
TEST(ProcessTest, AStartedProgramGetsTheStandardStreamsOnly)
{
    TempDir dir;
    int sockets[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    const int file = ::open((dir.Path() / "held").c_str(), O_CREAT | O_RDWR, 0600);
    // One descriptor has close-on-exec, while the socket pair, the pipe and the file do not: both
    // kinds must stay out of the child.
    const int closing = ::open((dir.Path() / "held-cloexec").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GT(file, 2);
    ASSERT_GT(closing, 2);

    const std::string program = (dir.Path() / "list_fds").string();
    fs::copy_file(TestProgramPath("list_fds"), program);
    // Above a gap, so that the descriptors below it are closed one by one.
    const int gap = ::open("/dev/null", O_RDONLY);
    const Platform::FileDescriptor opened = Platform::OpenProgramFile(program);
    ::close(gap);
    // Guards the setup: the opened program file must sit above the gap for the gap to exist.
    ASSERT_GT(opened.Get(), gap);
    const struct
    {
        const char* name;
        std::function<bool()> starts;
    } ways[] = {
        {"RunProcess", [&] { return Platform::RunProcess(program, {program}) == 0; }},
        {"StartDetachedProcess", [&] { return Platform::StartDetachedProcess(program, {program}); }},
        {"RunOpenProgram", [&] { return Platform::RunOpenProgram(opened, {program}) == 0; }},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        // Removed so that the wait below sees this way's list, not the one left by the way before.
        fs::remove(program + ".fds");
        ASSERT_TRUE(way.starts());
        ASSERT_TRUE(WaitUntil([&] { return !ReadFile(program + ".fds").empty(); }, 30));
        std::istringstream listed(ReadFile(program + ".fds"));
        // Every number listed must be 0, 1 or 2. For RunOpenProgram, even the program file's own
        // descriptor, which is above 2, must not appear.
        for (int fd = 0; listed >> fd;)
            EXPECT_LE(fd, 2) << "descriptor " << fd << " reached the program";
    }
    // Closed only after all three ways have run, so each start happened with them open.
    for (const int fd : {sockets[0], sockets[1], pipeEnds[0], pipeEnds[1], file, closing})
        ::close(fd);
}

// The program that runs is the file that was opened, whatever was put at its name since: moved
// away, replaced by a rename, by another file, or by a script. A script runs too, with its
// interpreter holding it open.
TEST(ProcessTest, AnOpenProgramIsTheFileThatRunsWhateverItsNameNamesSince)
{
    const struct
    {
        const char* name;
        std::function<void(const fs::path& file, const fs::path& impostor)> change;
    } changes[] = {
        {"unchanged", [](const fs::path&, const fs::path&) {}},
        {"renamed over", [](const fs::path& file, const fs::path& impostor) { fs::rename(impostor, file); }},
        {"removed and written anew",
         [](const fs::path& file, const fs::path& impostor) {
             fs::remove(file);
             fs::copy_file(impostor, file);
             fs::permissions(file, fs::owner_all);
         }},
        {"moved away", [](const fs::path& file, const fs::path&) { fs::rename(file, file.string() + ".moved"); }},
    };
    for (const auto& change : changes) {
        SCOPED_TRACE(change.name);
        TempDir dir;
        const fs::path file = dir.Path() / "setup.exe";
        fs::copy_file(TestProgramPath("print_args"), file);
        const fs::path marker = dir.Path() / "impostor-ran";
        const fs::path impostor = dir.WriteFile("impostor", "#!/bin/sh\necho ran > '" + marker.string() + "'\n");
        fs::permissions(impostor, fs::owner_all);
        // Opened before the change, so the descriptor refers to the copied print_args whatever the
        // change then does to the name.
        const Platform::FileDescriptor opened = Platform::OpenProgramFile(file.string());
        ASSERT_TRUE(opened.IsOpen());
        // "renamed over" puts the impostor script at the name. "removed and written anew" makes a
        // new file there with the script and execute bits. "moved away" leaves no file at the
        // name.
        change.change(file, impostor);

        EXPECT_EQ(Platform::RunOpenProgram(opened, {"\"" + file.string() + "\"", "a b", "\"q\""}), 0);
        // print_args writes beside argv[0], which arrives as the original path with its quotes
        // taken off. So the list lands at "setup.exe.args" even when the file has moved away.
        EXPECT_EQ(ReadFile(file.string() + ".args"), "[" + file.string() + "]\n[a b]\n[q]\n");
        // No marker means the impostor script never ran.
        EXPECT_FALSE(fs::exists(marker));
    }

    TempDir dir;
    // The script writes its descriptor list beside the path that readlink gives for $0, and exits
    // with 7 on "/SILENT". The exit code therefore shows that both the argument and the result
    // pass through.
    const fs::path script = dir.WriteFile("setup.sh", "#!/bin/sh\nls /proc/$$/fd > \"$(readlink \"$0\").fds\"\n"
                                                      "[ \"$1\" = \"/SILENT\" ] && exit 7\n");
    fs::permissions(script, fs::owner_all);
    const Platform::FileDescriptor opened = Platform::OpenProgramFile(script.string());
    ASSERT_TRUE(opened.IsOpen());
    EXPECT_EQ(Platform::RunOpenProgram(opened, {script.string(), "/SILENT"}), 7);
    const std::string listed = ReadFile(script.string() + ".fds");
    // The opened descriptor's number must be in the list: a script is the one case where it
    // reaches the started process.
    EXPECT_NE(listed.find(std::to_string(opened.Get()) + "\n"), std::string::npos) << listed;
}

TEST(ProcessTest, AnOpenProgramThatCannotStartYieldsMinusOne)
{
    TempDir dir;
    const fs::path text = dir.WriteFile("not-a-program", "this is text, not a program\n");
    fs::permissions(text, fs::owner_all);
    const fs::path link = dir.Path() / "link";
    fs::create_symlink(TestProgramPath("exit_zero"), link);
    // A text file with execute bits opens but cannot run, and a FileDescriptor that was never
    // opened cannot run either.
    EXPECT_EQ(Platform::RunOpenProgram(Platform::OpenProgramFile(text.string()), {"x"}), -1);
    EXPECT_EQ(Platform::RunOpenProgram(Platform::FileDescriptor(), {"x"}), -1);
    errno = 0;
    // A symlink is refused with ELOOP rather than followed, even though it points to a real
    // program.
    EXPECT_FALSE(Platform::OpenProgramFile(link.string()).IsOpen());
    EXPECT_EQ(errno, ELOOP);
    // A folder gives EISDIR.
    EXPECT_FALSE(Platform::OpenProgramFile(dir.String()).IsOpen());
    EXPECT_EQ(errno, EISDIR);
    const fs::path fifo = dir.Path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0700), 0);
    // A FIFO gives ENODEV, and opening it must not wait for a writer.
    EXPECT_FALSE(Platform::OpenProgramFile(fifo.string()).IsOpen()) << "and returns at once";
    EXPECT_EQ(errno, ENODEV);
}

} // namespace

namespace {

TEST(StartDetachedProcessTest, StartsWithTheArgumentsUnchangedAndDoesNotWait)
{
    TempDir dir;
    const std::string program = (dir.Path() / "print_args").string();
    fs::copy_file(TestProgramPath("print_args"), program);
    // Unlike RunProcess, the detached start keeps enclosing quotes: "\"kept quotes\"" arrives with
    // them, and "" stays an empty argument.
    ASSERT_TRUE(Platform::StartDetachedProcess(program, {program, "\"kept quotes\"", "", "a b"}));
    const std::string expected = "[" + program + "]\n[\"kept quotes\"]\n[]\n[a b]\n";
    EXPECT_TRUE(WaitUntil([&] { return ReadFile(program + ".args") == expected; }, 30)) << ReadFile(program + ".args");
}

TEST(StartDetachedProcessTest, ProgramGetsASessionAndSignalHandlingOfItsOwn)
{
    TempDir dir;
    const std::string program = (dir.Path() / "print_session").string();
    fs::copy_file(TestProgramPath("print_session"), program);
    // What the caller has changed must not reach the started program.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous {};
    // SIGPIPE is ignored and SIGUSR1 blocked in the caller only for the start, then both are
    // restored, so the rest of the test process keeps its own settings.
    sigaction(SIGPIPE, &ignore, &previous);
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    sigset_t previousMask;
    pthread_sigmask(SIG_BLOCK, &usr1, &previousMask);
    // The caller's session id is passed to print_session as its argument, for it to compare
    // against its own.
    const bool started = Platform::StartDetachedProcess(program, {program, std::to_string(getsid(0))});
    pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    sigaction(SIGPIPE, &previous, nullptr);

    ASSERT_TRUE(started);
    EXPECT_TRUE(WaitUntil([&] { return !ReadFile(program + ".session").empty(); }, 30));
    // The whole line must match: it is print_session's report of its session and signal state.
    EXPECT_EQ(ReadFile(program + ".session"), "leader other default unblocked\n");
}

TEST(StartDetachedProcessTest, ProgramThatCannotStartGivesFalseWithErrno)
{
    TempDir dir;
    const fs::path text = dir.WriteFile("text", "not a program\n");
    struct Case
    {
        std::string program;
        int error;
    };
    // An empty name and a missing file give ENOENT; a text file and a folder give EACCES.
    const Case cases[] = {
        {"", ENOENT},
        {(dir.Path() / "missing").string(), ENOENT},
        {text.string(), EACCES},
        {dir.String(), EACCES},
    };
    for (const Case& c : cases) {
        // Reset for each case so that the errno checked is the one that start set.
        errno = 0;
        EXPECT_FALSE(Platform::StartDetachedProcess(c.program, {c.program})) << c.program;
        EXPECT_EQ(errno, c.error) << c.program;
    }
}

} // namespace
