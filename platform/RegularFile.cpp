/*
 * Owns descriptors and reads regular files. FileDescriptor closes its descriptor when it is
 * destroyed or move-assigned over. OnlyRegularFile checks an open descriptor's type with fstat and
 * drops it otherwise. ReadRegularFile reads through OpenRegularFile into a local buffer and swaps
 * it into `content` only on success.
 */
#include "platform/RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace Platform {

FileDescriptor::~FileDescriptor()
{
    if (fd >= 0)
        ::close(fd);
}

// The source is left at -1, so exactly one object closes the descriptor.
FileDescriptor::FileDescriptor(FileDescriptor&& other) noexcept : fd(std::exchange(other.fd, -1))
{
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept
{
    if (this != &other) {
        if (fd >= 0)
            ::close(fd);
        fd = std::exchange(other.fd, -1);
    }
    return *this;
}

FileDescriptor OnlyRegularFile(FileDescriptor file)
{
    if (!file.IsOpen())
        return file;
    struct stat info;
    int error = 0;
    if (::fstat(file.Get(), &info) != 0)
        error = errno;
    else if (S_ISDIR(info.st_mode))
        error = EISDIR;
    else if (!S_ISREG(info.st_mode))
        error = ENODEV;
    if (error == 0)
        return file;
    // The errno is kept aside first, because dropping the descriptor closes it and the close may
    // change errno.
    file = FileDescriptor();
    errno = error;
    return file;
}

FileDescriptor OpenRegularFile(const std::string& path)
{
    // Non-blocking, so that opening a FIFO returns at once; it is refused then.
    return OnlyRegularFile(FileDescriptor(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)));
}

bool ReadRegularFile(const std::string& path, std::size_t maxSize, std::string& content)
{
    const FileDescriptor file = OpenRegularFile(path);
    if (!file.IsOpen())
        return false;
    int error = 0;
    try {
        std::string bytes;
        char chunk[8192];
        for (;;) {
            const ssize_t n = ::read(file.Get(), chunk, sizeof chunk);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                error = errno;
                break;
            }
            if (n == 0)
                break;
            // The size stat gave may already be stale: the limit counts what is read.
            if (static_cast<std::size_t>(n) > maxSize - bytes.size()) {
                error = EFBIG;
                break;
            }
            bytes.append(chunk, static_cast<std::size_t>(n));
        }
        if (error == 0)
            content.swap(bytes);
    } catch (...) {
        error = ENOMEM;
    }
    // On success errno is left at 0.
    errno = error;
    return error == 0;
}

} // namespace Platform
