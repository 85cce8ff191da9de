#include "platform/FileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace Platform {

FileLock::Result FileLock::TryLock(const std::string& path)
{
    Release();
    // Read-only is enough for flock, and lets a lock file that another user's process made be
    // opened too.
    FileDescriptor opened = OnlyRegularFile(
        FileDescriptor(::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644)));
    if (!opened.IsOpen())
        return Result::Failed;
    int error = 0;
    while (error == 0 && ::flock(opened.Get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EINTR)
            error = errno;
    }
    if (error == 0) {
        file = std::move(opened);
        return Result::Locked;
    }
    // Closed before errno is set: the close must not change it.
    opened = FileDescriptor();
    errno = error;
    return error == EWOULDBLOCK ? Result::HeldElsewhere : Result::Failed;
}

bool FileLock::IsLockedFile(const std::string& path) const
{
    if (!file.IsOpen())
        return false;
    struct stat locked;
    struct stat named;
    return ::fstat(file.Get(), &locked) == 0 && ::lstat(path.c_str(), &named) == 0 && locked.st_dev == named.st_dev
        && locked.st_ino == named.st_ino;
}

bool FileLock::IsEmpty() const
{
    struct stat locked;
    return file.IsOpen() && ::fstat(file.Get(), &locked) == 0 && locked.st_size == 0;
}

void FileLock::Release()
{
    file = FileDescriptor();
}

} // namespace Platform
