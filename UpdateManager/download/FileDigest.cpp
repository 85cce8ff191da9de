/*
 * Computes a file's MD5 as hexadecimal text and reads file sizes, letting no exception out.
 * FileMd5Hex names its engine through Md5EngineName, so crypto setup happens once per process,
 * then hands a reusable block to DigestFileBytes. The path overload opens the file; the descriptor
 * overload reads it from byte 0 up to the limit, its end or a cancellation. A negative count marks
 * a failed read, which FileMd5Hex turns into an empty string.
 */
#include "UpdateManager/download/FileDigest.h"

#include "platform/RegularFile.h"

#include <Poco/Crypto/Crypto.h>
#include <Poco/Crypto/DigestEngine.h>
#include <boost/filesystem/operations.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>

namespace Kelvora {
namespace UpdateManager {

std::string FileMd5Hex(const boost::filesystem::path& path)
{
    try {
        // Poco::Crypto's engine is OpenSSL's MD5: the same digest as Poco's own, faster.
        Poco::Crypto::DigestEngine engine(Md5EngineName());
        std::vector<char> block(fileDigestBlockSize);
        if (DigestFileBytes(engine, path, -1, block) < 0)
            return std::string();
        return Poco::DigestEngine::digestToHex(engine.digest());
    } catch (const std::exception&) {
        return std::string();
    }
}

int64_t FileSizeOrZero(const boost::filesystem::path& path)
{
    boost::system::error_code error;
    const uintmax_t size = boost::filesystem::file_size(path, error);
    // A missing file and an empty one both give 0 here.
    return error ? 0 : static_cast<int64_t>(size);
}

const std::string& Md5EngineName()
{
    // The comma operator runs initializeCrypto once, when the static is first set up, and keeps
    // "MD5" as the value.
    static const std::string name = (Poco::Crypto::initializeCrypto(), "MD5");
    return name;
}

int64_t OpenFileSize(const Platform::FileDescriptor& file)
{
    struct stat info;
    if (!file.IsOpen() || ::fstat(file.Get(), &info) != 0)
        return -1;
    return static_cast<int64_t>(info.st_size);
}

int64_t DigestFileBytes(Poco::DigestEngine& engine, const boost::filesystem::path& path, int64_t limit,
                        std::vector<char>& block, const std::atomic<bool>* cancelled)
{
    const Platform::FileDescriptor file = Platform::OpenRegularFile(path.string());
    return file.IsOpen() ? DigestFileBytes(engine, file, limit, block, cancelled) : -1;
}

int64_t DigestFileBytes(Poco::DigestEngine& engine, const Platform::FileDescriptor& file, int64_t limit,
                        std::vector<char>& block, const std::atomic<bool>* cancelled)
{
    if (!file.IsOpen() || block.empty())
        return -1;
    int64_t fed = 0;
    // A limit of 0 feeds nothing and returns 0.
    while (limit < 0 || fed < limit) {
        if (cancelled != nullptr && cancelled->load())
            break;
        // With a 300 KiB limit and 256 KiB blocks, the first read asks for 256 KiB and the second
        // for 44 KiB.
        const size_t wanted = limit < 0 ? block.size() : static_cast<size_t>(std::min<int64_t>(limit - fed, static_cast<int64_t>(block.size())));
        const ssize_t count = ::pread(file.Get(), block.data(), wanted, static_cast<off_t>(fed));
        if (count < 0 && errno == EINTR)
            continue;
        // A read error is no end of file: a digest of part of the file would pass for the whole
        // file's.
        if (count < 0)
            return -1;
        // End of file before the limit returns fewer bytes than asked; the caller compares the
        // count.
        if (count == 0)
            break;
        engine.update(block.data(), static_cast<size_t>(count));
        fed += count;
    }
    return fed;
}

} // namespace UpdateManager
} // namespace Kelvora
