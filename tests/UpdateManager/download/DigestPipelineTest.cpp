/*
 * Checks DigestPipeline, which computes the MD5 of a file in two parts. The first part is already
 * on disk, read through the descriptor given for the length given. The rest arrives as blocks
 * copied into a fixed pool of slots and handed back with Submit. AcquireSlot gives null when no
 * slot comes free within its wait, and Submit returns a slot to the pool. Finish yields the hex
 * digest, or an empty string when the part on disk cannot be read in full. Results are compared
 * with Md5Hex of the whole content.
 */
#include "UpdateManager/download/DigestPipeline.h"

#include "tests/support/Md5Hex.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <random>
#include <string>

namespace Kelvora {
namespace UpdateManager {
namespace {

// A fixed seed gives the same bytes on every run, so failures can be reproduced.
std::string RandomBytes(size_t count, unsigned seed)
{
    std::mt19937 generator(seed);
    std::string bytes(count, '\0');
    for (char& byte : bytes)
        byte = static_cast<char>(generator());
    return bytes;
}

class DigestPipelineTest : public ::testing::Test
{
protected:
    // Hands `bytes` over in pieces of `piece` bytes, as the download job does.
    static void Feed(DigestPipeline& digest, const std::string& bytes, size_t piece)
    {
        for (size_t at = 0; at < bytes.size(); at += piece) {
            char* slot = nullptr;
            // Null means every slot is still held until the digest catches up, so the loop keeps
            // retrying.
            while (slot == nullptr)
                slot = digest.AcquireSlot(std::chrono::milliseconds(20));
            const size_t count = std::min(piece, bytes.size() - at);
            std::memcpy(slot, bytes.data() + at, count);
            digest.Submit(slot, static_cast<int64_t>(count));
        }
    }

    TempDir folder;
    // Three full slots plus 12345 bytes, so the content crosses several slot boundaries and ends
    // in a partial one.
    const std::string content = RandomBytes(3 * DigestPipeline::slotSize + 12345, 3);
};

TEST_F(DigestPipelineTest, HeldPartAndHandedOverBlocksMakeTheWholeFilesDigest)
{
    const std::string expected = Md5Hex(content);
    // Held lengths of nothing, one byte, exactly one slot, all but 7 bytes and the whole file
    // cover each boundary between the disk part and the handed-over blocks.
    for (const size_t held : {size_t(0), size_t(1), size_t(DigestPipeline::slotSize), content.size() - 7, content.size()}) {
        SCOPED_TRACE(held);
        const auto partial = folder.WriteFile("partial.bin", content.substr(0, held));
        DigestPipeline digest(Platform::OpenRegularFile(partial.string()), static_cast<int64_t>(held));
        // Empty blocks, as a read that brought nothing hands back, change nothing.
        Feed(digest, std::string(), 1);
        char* empty = digest.AcquireSlot(std::chrono::seconds(5));
        ASSERT_NE(empty, nullptr);
        digest.Submit(empty, 0);
        Feed(digest, content.substr(held), 100000);
        EXPECT_EQ(digest.Finish(), expected);
    }
}

TEST_F(DigestPipelineTest, HeldPartThatCannotBeReadInFullGivesNoDigest)
{
    const auto shorter = folder.WriteFile("short.bin", content.substr(0, 1000));
    // The file holds 1000 bytes but 2000 are declared held, so the read falls short and no digest
    // results.
    DigestPipeline digest(Platform::OpenRegularFile(shorter.string()), 2000);
    Feed(digest, content.substr(2000), 5000);
    EXPECT_EQ(digest.Finish(), "");

    // With a default descriptor there is nothing to read the declared 10 bytes from.
    DigestPipeline missing(Platform::FileDescriptor(), 10);
    EXPECT_EQ(missing.Finish(), "");
}

TEST_F(DigestPipelineTest, SlotsRunOutOnlyUntilTheDigestCatchesUp)
{
    // With nothing held and no file, the only constraint left is the slot pool.
    DigestPipeline digest(Platform::FileDescriptor(), 0);
    std::vector<char*> taken;
    for (size_t i = 0; i < DigestPipeline::slotCount; ++i)
        taken.push_back(digest.AcquireSlot(std::chrono::seconds(5)));
    for (char* slot : taken)
        ASSERT_NE(slot, nullptr);
    // All four are in the job's hands: none comes free.
    EXPECT_EQ(digest.AcquireSlot(std::chrono::milliseconds(10)), nullptr);
    // Submitting one slot gives it back once digested, so the next acquire succeeds within its
    // wait.
    digest.Submit(taken[0], 10);
    EXPECT_NE(digest.AcquireSlot(std::chrono::seconds(5)), nullptr);
}

} // namespace
} // namespace UpdateManager
} // namespace Kelvora
