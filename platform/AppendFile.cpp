#include "platform/AppendFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace Platform {

AppendFile::~AppendFile()
{
    if (fd >= 0)
        ::close(fd);
}

bool AppendFile::Open(const std::string& path, Mode mode)
{
    if (fd >= 0)
        Close();
    // Without blocking, so that a FIFO without a reader fails rather than hang; writes to a
    // regular file are not affected by it.
    const int flags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW |
                      (mode == Mode::CreateNew ? O_CREAT | O_EXCL : 0);
    int opened = -1;
    do {
        opened = ::open(path.c_str(), flags, 0666);
    } while (opened < 0 && errno == EINTR);
    if (opened < 0)
        return false;
    // Told by the descriptor, not the name, which may have been replaced meanwhile. A second
    // link would let the writes reach a file that another name stands for.
    struct stat info;
    const bool read = ::fstat(opened, &info) == 0;
    const int error = !read ? errno : !S_ISREG(info.st_mode) ? EINVAL : info.st_nlink != 1 ? EMLINK : 0;
    if (error != 0) {
        ::close(opened);
        errno = error;
        return false;
    }
    fd = opened;
    size = static_cast<int64_t>(info.st_size);
    return true;
}

FileDescriptor AppendFile::Reader() const
{
    if (fd < 0) {
        errno = EBADF;
        return FileDescriptor();
    }
    // Opened anew through the descriptor, not the name: the very file, even once renamed or
    // removed, with read access that the writing descriptor lacks. Kept write-only, the writing
    // open never makes a FIFO at the name look read (which would release a writer waiting on it).
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    int opened = -1;
    do {
        opened = ::open(self.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    } while (opened < 0 && errno == EINTR);
    return FileDescriptor(opened);
}

bool AppendFile::IsNamedBy(const std::string& path) const
{
    struct stat opened;
    struct stat named;
    return fd >= 0 && ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev
        && opened.st_ino == named.st_ino;
}

bool AppendFile::Write(const char* data, size_t length)
{
    if (fd < 0) {
        errno = EBADF;
        return false;
    }
    while (length > 0) {
        const ssize_t written = ::write(fd, data, length);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        length -= static_cast<size_t>(written);
        size += written;
    }
    return true;
}

bool AppendFile::StartWriteback(int64_t offset, int64_t length)
{
    if (fd < 0) {
        errno = EBADF;
        return false;
    }
    return ::sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE) == 0;
}

bool AppendFile::FlushData()
{
    if (fd < 0) {
        errno = EBADF;
        return false;
    }
    int result = 0;
    do {
        result = ::fdatasync(fd);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

bool AppendFile::Close()
{
    if (fd < 0) {
        errno = EBADF;
        return false;
    }
    const int closing = fd;
    fd = -1;
    // Linux releases the descriptor even when close reports an error; it is never closed twice.
    return ::close(closing) == 0;
}

} // namespace Platform
