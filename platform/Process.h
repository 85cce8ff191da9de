// Starts a program and waits for it to end (_spawnv with _P_WAIT on Windows; posix_spawn and
// waitpid here), by path or through a descriptor open on its file. Used by the installer to run a
// downloaded installer and the disk-image tools.
#pragma once

#include "platform/RegularFile.h"

#include <spawn.h>

#include <string>
#include <vector>

namespace Platform {

// posix_spawn attributes under which the started program gets the default handling of every
// signal and an empty signal mask, as from a shell, whatever the caller ignores or blocks (a GUI
// framework's mask, a network library's ignored SIGPIPE); `flags` adds others (POSIX_SPAWN_SETSID).
// Used by StartDetachedProcess and by the tests' child processes.
class SpawnAttributes
{
public:
    explicit SpawnAttributes(short flags = 0);
    ~SpawnAttributes();
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;

    const posix_spawnattr_t* Get() const { return &attributes; }

private:
    posix_spawnattr_t attributes;
};

// Starts `program` (a path; a bare name is a file in the current folder, PATH is never
// searched) with `arguments` as its whole argument vector, its own name first, waits for it and
// returns its exit code. Each argument reaches the program as one text; one pair of double
// quotes around a whole argument is taken off, as a Windows program's own command-line parsing
// does. The program gets the caller's standard input, output and error and no other descriptor.
// The file's mode is left as it is. Returns -1 when the program cannot be started or ends by a
// signal. The program runs in a process group of its own (a terminal's Ctrl+C does not reach
// it), with default signal handling and an empty signal mask. Never throws.
int RunProcess(const std::string& program, const std::vector<std::string>& arguments);

// `path` opened to be started with RunOpenProgram: read-only, a symbolic link never followed
// (ELOOP), a FIFO never waited on, close-on-exec. Not open, with errno set, when it cannot be
// opened or names no regular file (a folder: EISDIR; a FIFO, device or socket: ENODEV). Never
// throws.
FileDescriptor OpenProgramFile(const std::string& path);

// RunProcess for the file open as `program` (OpenProgramFile), whatever its path names meanwhile:
// "/proc/self/fd/N" is started, N being that descriptor (one of 0 to 2 is first copied above 2).
// Same contract as RunProcess otherwise: `arguments` is the whole argument vector (the program's
// own name first, one pair of enclosing quotes taken off), the caller's standard streams, its
// own process group, default signal handling, an empty signal mask, the exit code or -1. Every
// other descriptor is closed in the child but N, which is close-on-exec: an ELF program holds
// only 0 to 2. A script (a file that starts with "#!") cannot run so, since its interpreter
// opens "/proc/self/fd/N" itself: for one, N is inherited, so the interpreter holds its own
// script open as N and sees "/proc/self/fd/N" as the script's name. The file is read by the
// start itself: bytes written into it through another descriptor before then are what runs.
// The descriptor stays open. Never throws.
int RunOpenProgram(const FileDescriptor& program, const std::vector<std::string>& arguments);

// True when the file open as `program` starts with "#!": a script, whose interpreter opens it
// again by the name that it is started with. False when it does not or cannot be read. Never
// throws.
bool IsScriptFile(const FileDescriptor& program);

// True when `path` (a symbolic link there is not followed) names the very file open as `file`,
// as it is now: the same device and inode, size, modification and change times. False when
// another file (or nothing) has the name, or either cannot be looked up. Never throws.
bool NamesOpenFile(const std::string& path, const FileDescriptor& file);

// One argument as a Windows program's own command-line parsing gives it back: one pair of double
// quotes around the whole text taken off, nothing else unescaped.
std::string WithoutEnclosingQuotes(const std::string& text);

// One argument in the form a Windows command line carries it, as the relaunch keeps its
// arguments: a double quote added at the start unless the text starts with one, and one at the
// end unless it ends with one; an empty text becomes "" and a lone " stays as it is. That form
// cannot tell an added quote from one of the text's own, so the argument keeps the text it was
// made from. Never throws but for allocation.
class QuotedArgument
{
public:
    explicit QuotedArgument(const std::string& text);

    // The command-line form.
    std::string Quoted() const;
    // The text it was made from.
    const std::string& Text() const { return text; }

private:
    std::string text;
};

// Starts `program` as a process of its own, in a new session and with default signal handling,
// and does not wait for it, so that it outlives the caller (the relaunch: _execv on Windows).
// `program` is used as given: a bare name is a file in the current directory, never looked up
// in PATH. `arguments` is the whole argument vector, passed unchanged. Only standard input,
// output and error are passed on, as for RunProcess. False, with errno set,
// when the program cannot be started (missing, not executable, empty path). Never throws.
bool StartDetachedProcess(const std::string& program, const std::vector<std::string>& arguments);

} // namespace Platform
