#include "UpdateManager/download/FileDigest.h"

#include "tests/support/Md5Hex.h"
#include "tests/support/TempDir.h"

#include <Poco/Crypto/DigestEngine.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

namespace Kelvora {
namespace UpdateManager {
namespace {

std::string Bytes(size_t count)
{
    std::string bytes(count, '\0');
    for (size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<char>((i * 131) ^ (i >> 7));
    return bytes;
}

TEST(FileDigestTest, DigestsTheWholeFileAcrossBufferBoundaries)
{
    TempDir dir;
    EXPECT_EQ(FileMd5Hex(dir.WriteFile("empty", "")), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(FileMd5Hex(dir.WriteFile("abc", "abc")), "900150983cd24fb0d6963f7d28e17f72");
    // Around the size of the blocks the file is read in.
    const size_t blockSize = fileDigestBlockSize;
    for (size_t size : {blockSize - 1, blockSize, blockSize + 1, 3 * blockSize + 5}) {
        const std::string bytes = Bytes(size);
        EXPECT_EQ(FileMd5Hex(dir.WriteFile("file", bytes)), Md5Hex(bytes)) << size;
    }
}

TEST(FileDigestTest, MissingOrUnreadableGivesNoDigest)
{
    TempDir dir;
    EXPECT_EQ(FileMd5Hex(dir.Path() / "missing"), "");
    EXPECT_EQ(FileMd5Hex(dir.Path()), "") << "a folder has no digest, not that of zero bytes";
}

TEST(FileDigestTest, ZeroForMissingOrFolder)
{
    TempDir dir;
    EXPECT_EQ(FileSizeOrZero(dir.Path() / "missing"), 0);
    EXPECT_EQ(FileSizeOrZero(dir.Path()), 0);
    EXPECT_EQ(FileSizeOrZero(dir.WriteFile("five", "12345")), 5);
}

TEST(FileDigestTest, ReadsRegularFilesOnly)
{
    TempDir folder;
    const std::string content = Bytes(3 * fileDigestBlockSize + 12345);
    Poco::Crypto::DigestEngine engine(Md5EngineName());
    std::vector<char> block(4096);
    const auto file = folder.WriteFile("file.bin", content);
    EXPECT_EQ(DigestFileBytes(engine, file, -1, block), static_cast<int64_t>(content.size()));
    EXPECT_EQ(DigestFileBytes(engine, file, 5000, block), 5000);
    EXPECT_EQ(DigestFileBytes(engine, folder.Path(), -1, block), -1);
    EXPECT_EQ(DigestFileBytes(engine, folder.Path() / "missing", -1, block), -1);
    // A FIFO with no writer would block an ordinary open for reading for ever.
    const auto fifo = folder.Path() / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(DigestFileBytes(engine, fifo, -1, block), -1);
    EXPECT_EQ(FileMd5Hex(fifo), "");
    EXPECT_EQ(FileMd5Hex(folder.Path()), "");
}

} // namespace
} // namespace UpdateManager
} // namespace Kelvora
