/*
 * Slots pass between a free list and a filled list under one mutex. The download job takes free
 * slots and submits filled ones. The digest thread first digests the held part of the file, then
 * each filled slot in order, and returns each slot to the free list. Finish, the destructor and
 * the thread coordinate through the finishing, ended and cancelled flags. Every wait uses one
 * condition variable that is notified on each change, so both sides wake for any of them.
 */
#include "UpdateManager/download/DigestPipeline.h"

#include "UpdateManager/download/FileDigest.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace Kelvora {
namespace UpdateManager {

DigestPipeline::DigestPipeline(Platform::FileDescriptor held, int64_t heldBytes)
    : held(std::move(held))
    , heldBytes(heldBytes)
    , storage(new char[slotCount * static_cast<size_t>(slotSize)])
    , engine(Md5EngineName())
{
    // Slot i starts i * 262144 bytes into the one block, so the four slots fill exactly 1 MiB.
    for (size_t i = 0; i < slotCount; ++i)
        freeSlots.push_back(storage.get() + i * static_cast<size_t>(slotSize));
    thread = std::thread(&DigestPipeline::Run, this);
}

DigestPipeline::~DigestPipeline()
{
    if (!thread.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The flag is set under the lock so the digest thread cannot test it and then sleep past
        // the notify below.
        cancelled.store(true);
    }
    changed.notify_all();
    thread.join();
}

char* DigestPipeline::AcquireSlot(std::chrono::milliseconds patience)
{
    std::unique_lock<std::mutex> lock(mutex);
    if (!changed.wait_for(lock, patience, [this] { return !freeSlots.empty(); }))
        return nullptr;
    char* slot = freeSlots.back();
    freeSlots.pop_back();
    return slot;
}

void DigestPipeline::Submit(char* slot, int64_t count)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        filledSlots.emplace_back(slot, count);
    }
    changed.notify_all();
}

std::optional<std::string> DigestPipeline::Finish(const std::function<bool()>& stopAsked,
                                                  std::chrono::milliseconds patience)
{
    {
        std::unique_lock<std::mutex> lock(mutex);
        finishing = true;
        changed.notify_all();
        // The held part of a resumed download may take seconds to digest: a stop must not wait
        // for it.
        while (!changed.wait_for(lock, patience, [this] { return ended; })) {
            if (stopAsked && stopAsked()) {
                cancelled.store(true);
                changed.notify_all();
                lock.unlock();
                thread.join();
                return std::nullopt;
            }
        }
    }
    thread.join();
    return whole ? Poco::DigestEngine::digestToHex(engine.digest()) : std::string();
}

void DigestPipeline::Run()
{
    Digest();
    {
        std::lock_guard<std::mutex> lock(mutex);
        ended = true;
    }
    changed.notify_all();
}

void DigestPipeline::Digest()
{
    if (heldBytes > 0) {
        std::vector<char> block(static_cast<size_t>(slotSize));
        // The count is short when the read fails or is cancelled. Then whole stays false, and
        // later slots are handed back without reaching the engine.
        whole = DigestFileBytes(engine, held, heldBytes, block, &cancelled) == heldBytes;
    }
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        changed.wait(lock, [this] { return cancelled.load() || finishing || !filledSlots.empty(); });
        // When finishing is set and nothing is filled, everything handed over has been digested,
        // so the thread leaves and Run sets ended.
        if (cancelled.load() || filledSlots.empty())
            return;
        const std::pair<char*, int64_t> filled = filledSlots.front();
        filledSlots.pop_front();
        // The lock is released while digesting so the job can acquire and submit slots meanwhile.
        lock.unlock();
        try {
            if (filled.second > 0 && whole)
                engine.update(filled.first, static_cast<size_t>(filled.second));
        } catch (const std::exception&) {
            // Slots keep coming back, so that the download never waits for a digest that died.
            whole = false;
        }
        lock.lock();
        freeSlots.push_back(filled.first);
        changed.notify_all();
    }
}

} // namespace UpdateManager
} // namespace Kelvora
