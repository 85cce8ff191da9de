// A file written at its end through one descriptor, whose data can be pushed to the disk
// (CreateFileW with FILE_APPEND_DATA, WriteFile and FlushFileBuffers on Windows; open with
// O_APPEND, write, sync_file_range and fdatasync here). The download worker writes the installer
// file through it, and reads the part a resumed download holds through the same open file.
#pragma once

#include "platform/RegularFile.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace Platform {

class AppendFile
{
public:
    enum class Mode {
        CreateNew, // makes the file (mode 0666 less the umask); anything already at the name fails (EEXIST)
        Existing,  // opens the file that is there; none fails (ENOENT)
    };

    AppendFile() = default;
    // Closes the file, ignoring a failure; call Close to learn of one.
    ~AppendFile();
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;

    // Opens `path` for writing at its end, closing a file opened before. A symbolic link at
    // `path` is never followed, and only a regular file that has no other name is kept open. False,
    // with errno set, when it cannot be opened: as `mode` says, a symbolic link (ELOOP), a folder
    // (EISDIR), a FIFO without a reader (ENXIO, never waited for), another kind of file (EINVAL),
    // a file with more than one link (EMLINK), no permission.
    bool Open(const std::string& path, Mode mode);
    bool IsOpen() const { return fd >= 0; }
    // The file's size: what it held when opened plus what Write added since.
    int64_t Size() const { return size; }
    // A descriptor of its own for reading the open file (opened through /proc/self/fd, so the
    // very file whatever its name stands for now), to read it at explicit offsets (pread) on
    // another thread while writes go on; it stays valid after Close. Not open, with errno set,
    // when no file is open, it cannot be read (no permission) or no descriptor is left.
    FileDescriptor Reader() const;
    // True when `path` (a symbolic link there not followed) names the open file, told by device
    // and inode; false when it names another file or nothing, or no file is open.
    bool IsNamedBy(const std::string& path) const;

    // Appends all `length` bytes (short writes and signals are resumed). False, with errno set,
    // when the file is not open or cannot take them; some of them may then be written.
    bool Write(const char* data, size_t length);
    // Starts writing the `length` bytes from `offset` on to the disk and returns without waiting
    // for it (sync_file_range with SYNC_FILE_RANGE_WRITE). False, with errno set, on failure.
    bool StartWriteback(int64_t offset, int64_t length);
    // Returns once every byte written is on the disk (fdatasync). False, with errno set, when the
    // file is not open or the disk reports a failure.
    bool FlushData();
    // Closes the file. False, with errno set, when it was not open or the close reports an error.
    bool Close();

private:
    int fd = -1;
    int64_t size = 0;
};

} // namespace Platform
