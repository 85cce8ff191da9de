/*
 * Defines fsync, fdatasync and sync_file_range so that the program's calls land here. Each one
 * records the call under a mutex in one process-wide list, then makes the system call itself
 * through syscall. FileSyncCalls filters that list by path, and ClearFileSyncCalls empties it.
 */
#include "tests/support/FileSyncLog.h"

#include <boost/filesystem.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace {

// Built on first use, so a sync call made while another unit's statics are being initialized still
// finds the mutex.
std::mutex& CallsMutex()
{
    static std::mutex mutex;
    return mutex;
}

// Guarded by CallsMutex(); appended by whichever thread makes a call.
std::vector<FileSyncCall>& Calls()
{
    static std::vector<FileSyncCall> calls;
    return calls;
}

void Record(const char* call, int fd, int64_t offset, int64_t length)
{
    // readlink, fstat and the folder listing may change errno; restoring it leaves the caller's
    // value untouched.
    const int saved = errno;
    FileSyncCall record;
    record.call = call;
    record.offset = offset;
    record.length = length;
    char path[4096];
    // readlink writes no terminating NUL, so its returned length is used. The path stays empty
    // when readlink fails.
    const ssize_t size = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path);
    if (size > 0)
        record.path.assign(path, static_cast<size_t>(size));
    struct stat info;
    const bool known = fstat(fd, &info) == 0;
    if (known)
        record.size = static_cast<int64_t>(info.st_size);
    if (known && S_ISDIR(info.st_mode)) {
        boost::system::error_code error;
        // A listing error stops the listing quietly, keeping the names read so far.
        for (boost::filesystem::directory_iterator entry(record.path, error), end; !error && entry != end;
             entry.increment(error))
            record.entries.insert(entry->path().filename().string());
    }
    {
        std::lock_guard<std::mutex> lock(CallsMutex());
        Calls().push_back(record);
    }
    errno = saved;
}

} // namespace

extern "C" int fsync(int fd)
{
    Record("fsync", fd, 0, 0);
    // Calling libc's fsync here would reach this same definition again.
    return static_cast<int>(syscall(SYS_fsync, fd));
}

extern "C" int fdatasync(int fd)
{
    Record("fdatasync", fd, 0, 0);
    return static_cast<int>(syscall(SYS_fdatasync, fd));
}

extern "C" int sync_file_range(int fd, off64_t offset, off64_t length, unsigned int flags)
{
    Record("sync_file_range", fd, offset, length);
    return static_cast<int>(syscall(SYS_sync_file_range, fd, offset, length, flags));
}

std::vector<FileSyncCall> FileSyncCalls(const std::string& path)
{
    std::vector<FileSyncCall> matching;
    std::lock_guard<std::mutex> lock(CallsMutex());
    for (const FileSyncCall& call : Calls()) {
        // An exact match against the link text that /proc gives, which is an absolute path.
        if (call.path == path)
            matching.push_back(call);
    }
    return matching;
}

void ClearFileSyncCalls()
{
    std::lock_guard<std::mutex> lock(CallsMutex());
    Calls().clear();
}
