// A file's MD5 digest and size, as the download's verification and the ".confirm" file record
// them; and the block-wise digest of a file that both share with the digest pipeline.
#pragma once

#include "platform/RegularFile.h"

#include <Poco/DigestEngine.h>
#include <boost/filesystem/path.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Kelvora {
namespace UpdateManager {

// FileMd5Hex reads in blocks of 256 KiB rather than 8 KiB: a read costs a system call, and these
// are few per megabyte.
constexpr size_t fileDigestBlockSize = 256 * 1024;

// MD5 digest of the file as 32 lower-case hexadecimal digits; empty when the file is missing,
// is no regular file or cannot be read to its end. Never throws.
std::string FileMd5Hex(const boost::filesystem::path& path);

// The file's size in bytes; 0 when it is missing or its size cannot be read (a directory, an
// access error). Never throws.
int64_t FileSizeOrZero(const boost::filesystem::path& path);
// The size in bytes of the file open as `file`; -1 when it cannot be read. Never throws.
int64_t OpenFileSize(const Platform::FileDescriptor& file);

// "MD5", once OpenSSL's Poco glue is set up for the whole process. Each engine otherwise sets
// the glue up and tears it down with the last engine, and two download workers hashing at once
// can then free its mutexes twice. Name every MD5 engine through this.
const std::string& Md5EngineName();

// Feeds the first `limit` bytes of the regular file `path` (the whole file when `limit` is
// negative) to `engine` in blocks of `block.size()` bytes, and stops early once `cancelled`
// (optional) is set. Returns the number of bytes fed, or -1 when the file is missing, is no
// regular file (a FIFO is never opened for reading, so it cannot block) or a read fails.
// Never throws.
int64_t DigestFileBytes(Poco::DigestEngine& engine, const boost::filesystem::path& path, int64_t limit,
                        std::vector<char>& block, const std::atomic<bool>* cancelled = nullptr);
// The same for the file open as `file`, read from byte 0 at explicit offsets (pread): the
// descriptor's own offset never moves, so another thread may append through the same open file
// meanwhile. -1 when a read fails.
int64_t DigestFileBytes(Poco::DigestEngine& engine, const Platform::FileDescriptor& file, int64_t limit,
                        std::vector<char>& block, const std::atomic<bool>* cancelled = nullptr);

} // namespace UpdateManager
} // namespace Kelvora
