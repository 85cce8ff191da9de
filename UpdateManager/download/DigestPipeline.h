// The MD5 digest of a download, computed on a thread of its own while the transfer goes on: the
// download job receives into one of a few slots, hands the slot over and receives into the next
// while this thread digests the handed-over slots in order and gives them back. The part of the
// file already on disk is digested first. Owned by one download job; its thread ends with it. The
// thread is one more than the process would otherwise have: digesting on the download worker
// itself, after or between reads, leaves the download well behind the speed of MD5 alone.
#pragma once

#include "platform/RegularFile.h"

#include <Poco/Crypto/DigestEngine.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace Kelvora {
namespace UpdateManager {

class DigestPipeline
{
public:
    // Four slots of 256 KiB: enough to keep both threads busy, and a megabyte of memory whatever
    // the file's size.
    static constexpr size_t slotCount = 4;
    static constexpr int64_t slotSize = 256 * 1024;

    // Starts the digest thread, which first digests the first `heldBytes` bytes of the file open
    // as `held` (none when 0): read at explicit offsets, so the job may append through the same
    // open file meanwhile, and never through a name that another file may take. Throws
    // std::system_error when the thread cannot start.
    DigestPipeline(Platform::FileDescriptor held, int64_t heldBytes);
    // Stops the thread without waiting for what is left to digest.
    ~DigestPipeline();
    DigestPipeline(const DigestPipeline&) = delete;
    DigestPipeline& operator=(const DigestPipeline&) = delete;

    // A free slot of slotSize bytes, waiting at most `patience` for one; null when none came free
    // in that time (the digest is behind), so that the caller can look for a stop meanwhile.
    char* AcquireSlot(std::chrono::milliseconds patience);
    // Hands back a slot from AcquireSlot holding `count` bytes (0 or more), to be digested after
    // those handed over before. The slot must not be written until it is acquired again.
    void Submit(char* slot, int64_t count);
    // Waits until everything handed over is digested and returns the digest as 32 lower-case
    // hexadecimal digits; empty when the held part of the file could not be read in full. Looks
    // at `stopAsked` (when given) every `patience` meanwhile: once it is true, the digest is
    // abandoned (the thread ends after the block it digests) and nothing is returned. Call once.
    std::optional<std::string> Finish(const std::function<bool()>& stopAsked = {},
                                      std::chrono::milliseconds patience = std::chrono::milliseconds(20));

private:
    // The thread: digests and then records that it has ended.
    void Run();
    void Digest();

    const Platform::FileDescriptor held;
    const int64_t heldBytes;
    std::unique_ptr<char[]> storage; // the slots, one block

    // Guards the two lists and the two flags; the download job and the digest thread take it.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<char*> freeSlots;
    std::deque<std::pair<char*, int64_t>> filledSlots;
    bool finishing = false; // Finish was called: end once the filled slots are digested
    bool ended = false;     // the thread has nothing more to do; Finish waits for it
    // Read by the digest thread between the blocks of the held part too, hence atomic.
    std::atomic<bool> cancelled{false};

    // Digest thread only, until Finish has joined it.
    Poco::Crypto::DigestEngine engine;
    bool whole = true; // the digest covers everything: the held part was read and nothing failed

    std::thread thread; // started last, joined by Finish or the destructor (download job)
};

} // namespace UpdateManager
} // namespace Kelvora
