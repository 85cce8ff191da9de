#include "platform/FileMode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace Platform {

bool MakeOwnerExecutable(const std::string& path)
{
    // The mode is read and changed through one descriptor, so that the file checked is the one
    // changed.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool done = MakeOwnerExecutable(fd);
    const int error = errno;
    ::close(fd);
    errno = error;
    return done;
}

bool MakeOwnerExecutable(int fd)
{
    struct stat info;
    if (::fstat(fd, &info) != 0)
        return false;
    if (!S_ISREG(info.st_mode)) {
        errno = EINVAL;
        return false;
    }
    if ((info.st_mode & S_IXUSR) != 0)
        return true;
    return ::fchmod(fd, (info.st_mode & 07777) | S_IXUSR) == 0;
}

} // namespace Platform
