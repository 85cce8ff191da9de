// An advisory lock on a whole file that every process asking for it sees (LockFileEx on
// Windows; flock here). Used by the download folder's rules, which keep two updaters off one
// installer file through a lock file beside it.
#pragma once

#include "platform/RegularFile.h"

#include <string>

namespace Platform {

class FileLock
{
public:
    enum class Result {
        Locked,        // held by this object until Release or its destruction
        HeldElsewhere, // another open of the file holds it: another process, or another FileLock
        Failed,        // errno tells why
    };

    FileLock() = default;
    // Closes the file, which lets the lock go; the file itself stays.
    ~FileLock() = default;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // Lets a lock held before go, then opens `path` read-only, creating it (mode 0644) when it is
    // missing, without following a symbolic link (ELOOP), without blocking on a FIFO and
    // close-on-exec, and asks for an exclusive lock without waiting. Failed, with errno set, when
    // the file cannot be opened or created, or is no regular file (a folder: EISDIR; a FIFO,
    // device or socket: ENODEV). Never throws.
    Result TryLock(const std::string& path);
    // True when a lock is held and `path` names (a link not followed) the locked file: false once
    // the name was removed or given to another file, even while the lock is held. Never throws.
    bool IsLockedFile(const std::string& path) const;
    // True when a lock is held and the locked file holds no byte. Never throws.
    bool IsEmpty() const;
    // Closes the file, which lets the lock go; nothing when none is held.
    void Release();
    bool IsLocked() const { return file.IsOpen(); }

private:
    FileDescriptor file;
};

} // namespace Platform
