// Opens and reads regular files only (CreateFileW + ReadFile on Windows, where a path names a file
// or nothing readable). Used by every reader of small text files (the registry store, the
// user-dirs file, the scanner definitions, the ".confirm" file), the version resource reader and
// the file digest.
#pragma once

#include <cstddef>
#include <string>

namespace Platform {

// An open file descriptor, closed when the object goes; moves, never copies.
class FileDescriptor
{
public:
    explicit FileDescriptor(int fd = -1) : fd(fd) {}
    ~FileDescriptor();
    FileDescriptor(FileDescriptor&& other) noexcept;
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    bool IsOpen() const { return fd >= 0; }
    int Get() const { return fd; }

private:
    int fd;
};

// `file` itself when it is open on a regular file; else not open, with errno set (a folder:
// EISDIR; a FIFO, device or socket: ENODEV; a file that is not open keeps the errno of its open).
// For the units that open a file their own way. Never throws.
FileDescriptor OnlyRegularFile(FileDescriptor file);

// `path` opened for reading when it names a regular file. Not open, with errno set, when it
// cannot be opened (ENOENT...) or names anything else (a folder: EISDIR; a FIFO, device or
// socket: ENODEV). Never blocks on a FIFO or device; never throws.
FileDescriptor OpenRegularFile(const std::string& path);

// True with the file's bytes in `content`. False, with errno set and `content` unchanged, when
// OpenRegularFile refuses the path or the file holds more than `maxSize` bytes (EFBIG; also when
// the file grows past it while read). Never throws.
bool ReadRegularFile(const std::string& path, std::size_t maxSize, std::string& content);

} // namespace Platform
