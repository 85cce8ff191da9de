/*
 * Checks the log back end's per-thread rings of 10000 positions: a store copies a line at the
 * write position, wrapping at the end, and refuses it when unread bytes plus its length would
 * reach 10000; a drain prints the unread bytes and moves the read position. The fixture sets slot
 * 0's positions and stores or drains through CLogTestSeam, with no reader task. The free tests go
 * through Write, which claims the lowest free slot for its thread and starts the reader; once
 * every ring is owned, it prints the line at once with a warning.
 */
#include "common/CLogBuffers.h"

#include "tests/support/AllocationCounter.h"
#include "tests/support/LogTestSeam.h"
#include "tests/support/StdoutCapture.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// A ring of a standalone back end, driven without its reader task.
class RingTest : public ::testing::Test
{
protected:
    // Marks slot 0 in use and sets both positions directly; 10000 is a valid position, meaning the
    // ring's end.
    void SetPositions(int32_t readPos, int32_t writePos)
    {
        LogSlot& slot = CLogTestSeam::Slot(buffers, 0);
        slot.inUse = true;
        slot.readPos = readPos;
        slot.writePos = writePos;
    }
    int32_t WritePos() { return CLogTestSeam::Slot(buffers, 0).writePos.load(); }
    int32_t ReadPos() { return CLogTestSeam::Slot(buffers, 0).readPos.load(); }
    char* Ring() { return CLogTestSeam::Ring(buffers, 0); }
    // Stores into ring 0 without the slot claim or reader start that Write does.
    void Store(const std::string& text) { CLogTestSeam::StoreInRing(buffers, 0, text.c_str(), static_cast<int>(text.size())); }
    // Returns what draining ring 0 prints to standard output.
    std::string Drain()
    {
        StdoutCapture output;
        CLogTestSeam::DrainRing(buffers, 0);
        return output.Stop();
    }

    CLogBuffers buffers;
};

std::string Filled(char c, size_t count)
{
    return std::string(count, c);
}

TEST_F(RingTest, WritesAndWrapsAtTheRingEnd)
{
    struct Case
    {
        int32_t readPos, writePos;
        size_t length;
        int32_t expectedWritePos;
        int32_t bytesAtEnd; // how many of the bytes land at the old writePos
    } cases[] = {
        {5000, 9000, 1000, 10000, 1000}, // one copy; the position may equal the ring size
        {5000, 10000, 500, 500, 0},      // at 10000 a write continues at position 0
        {9000, 9000, 2000, 1000, 1000},  // split: 1000 at the end, 1000 at position 0
        {0, 0, 9999, 9999, 9999},        // an empty ring accepts 9999 bytes
        {9000, 500, 100, 600, 100},      // writer behind the reader after a wrap
    };
    // The part expected at the old write position is 'a' and the part expected at position 0 is
    // 'b': with {9000, 9000, 2000}, 1000 'a' fill 9000 to 9999, 1000 'b' fill 0 to 999, and
    // writePos ends at 1000.
    for (const Case& c : cases) {
        SetPositions(c.readPos, c.writePos);
        std::string text = Filled('a', c.bytesAtEnd) + Filled('b', c.length - c.bytesAtEnd);
        Store(text);
        EXPECT_EQ(WritePos(), c.expectedWritePos) << c.readPos << "/" << c.writePos;
        if (c.bytesAtEnd > 0) {
            EXPECT_EQ(std::string(Ring() + c.writePos, c.bytesAtEnd), Filled('a', c.bytesAtEnd));
        }
        if (c.length > static_cast<size_t>(c.bytesAtEnd)) {
            EXPECT_EQ(std::string(Ring(), c.length - c.bytesAtEnd), Filled('b', c.length - c.bytesAtEnd));
        }
    }
}

TEST_F(RingTest, OverrunAtExactlyTenThousandUnreadStoresNothing)
{
    struct Case
    {
        int32_t readPos, writePos;
        size_t length;
        bool overrun;
    } cases[] = {
        {0, 0, 9999, false},
        {0, 0, 10000, true},
        {0, 5000, 4999, false},
        {0, 5000, 5000, true},
        {6000, 1000, 4999, false}, // wrapped: 5000 unread
        {6000, 1000, 5000, true},
        {10000, 10000, 9999, false},
    };
    // A store is refused when unread bytes plus its length reach 10000: readPos 6000 and writePos
    // 1000 leave 10000 - 6000 + 1000 = 5000 unread, so 4999 fit and 5000 do not. A refused line is
    // printed after the warning and neither position moves.
    for (const Case& c : cases) {
        SetPositions(c.readPos, c.writePos);
        const std::string text = Filled('z', c.length);
        StdoutCapture output;
        Store(text);
        const std::string printed = output.Stop();
        if (c.overrun) {
            EXPECT_EQ(printed, " [WRITE] Writing too fast, no time to read ! Msg: " + text + "\n");
            EXPECT_EQ(WritePos(), c.writePos);
        } else {
            EXPECT_EQ(printed, "");
            EXPECT_NE(WritePos(), c.writePos);
        }
        EXPECT_EQ(ReadPos(), c.readPos);
    }
}

TEST_F(RingTest, DrainOutputsUnreadBytesInOrder)
{
    SetPositions(9000, 9000);
    const std::string text = Filled('x', 1000) + Filled('y', 1000);
    Store(text);
    EXPECT_EQ(Drain(), text);
    EXPECT_EQ(ReadPos(), 1000);
    EXPECT_EQ(Drain(), ""); // equal positions: nothing

    // Read position 10000 is the same place as 0: the 300 bytes stored from 0 drain and readPos
    // ends at 300.
    SetPositions(10000, 0);
    Store(Filled('q', 300));
    EXPECT_EQ(Drain(), Filled('q', 300));
    EXPECT_EQ(ReadPos(), 300);
}

TEST_F(RingTest, ZeroByteEndsTheDrainedText)
{
    SetPositions(0, 0);
    const std::string text("before\0after", 12);
    Store(text);
    // Printing stops at the zero byte, yet readPos passes all 12 stored bytes, so "after" is not
    // left for a later drain.
    EXPECT_EQ(Drain(), "before");
    EXPECT_EQ(ReadPos(), 12);
}

TEST_F(RingTest, ExactlyLengthBytesAreStored)
{
    SetPositions(0, 0);
    const char* text = "first line\n";
    // Only 5 of the 11 bytes are copied, with no terminator added.
    CLogTestSeam::StoreInRing(buffers, 0, text, 5);
    EXPECT_EQ(WritePos(), 5);
    EXPECT_EQ(Drain(), "first");
}

TEST(CLogBuffersTest, WriteAllocatesNothing)
{
    CLogBuffers buffers;
    const std::string line(100, 'w');
    buffers.Write(line.c_str(), 100); // claims the slot and starts the reader task
    // Counting starts after the first write; its 100 bytes and the next 90 × 100 make 9100, under
    // the 10000 at which a store is refused, even if the reader has read nothing.
    AllocationCounter counter;
    for (int i = 0; i < 90; ++i)
        buffers.Write(line.c_str(), 100);
    EXPECT_EQ(counter.Count(), 0u);
}

// Holds every started thread until all of them have written once, so that none ends and
// hands its thread identifier to a later one.
struct Gate
{
    std::mutex mutex;
    std::condition_variable changed;
    // Threads that have written; the main thread waits until this reaches logRingCount.
    int written = 0;
    bool open = false;
};

TEST(CLogBuffersTest, ThreadsTakeOwnRingsAndTheTwentyFirstIsWarned)
{
    CLogBuffers buffers;
    Gate gate;
    // From before the first line: the reader prints a ring's text some time after it has read it.
    StdoutCapture output;
    const std::string ringText = "(ring)";
    std::vector<std::thread> threads;
    // One thread per ring, each blocked on the gate after its write, so every slot has a live
    // owner when the slots are read.
    for (int t = 0; t < logRingCount; ++t) {
        threads.emplace_back([&buffers, &gate, &ringText] {
            buffers.Write(ringText.c_str(), static_cast<int>(ringText.size()));
            std::unique_lock<std::mutex> lock(gate.mutex);
            ++gate.written;
            gate.changed.notify_all();
            gate.changed.wait(lock, [&gate] { return gate.open; });
        });
    }
    {
        std::unique_lock<std::mutex> lock(gate.mutex);
        gate.changed.wait(lock, [&gate] { return gate.written == logRingCount; });
    }
    std::vector<uint32_t> owners;
    for (int i = 0; i < logRingCount; ++i) {
        EXPECT_TRUE(CLogTestSeam::Slot(buffers, i).inUse.load());
        owners.push_back(CLogTestSeam::Slot(buffers, i).ownerThread.load());
    }
    // Sorting puts equal owners side by side, where adjacent_find finds them.
    std::sort(owners.begin(), owners.end());
    EXPECT_EQ(std::adjacent_find(owners.begin(), owners.end()), owners.end()) << "two threads share a ring";

    // The reader task is running: let it print the twenty lines first, so that what follows is
    // only what the twenty-first thread prints.
    const auto ringLinesPrinted = [&] {
        const std::string written = output.Written();
        size_t count = 0;
        for (size_t at = written.find(ringText); at != std::string::npos; at = written.find(ringText, at + 1))
            ++count;
        return count == static_cast<size_t>(logRingCount);
    };
    ASSERT_TRUE(WaitUntil(ringLinesPrinted));
    const size_t before = output.Written().size();
    // With every ring owned, each write prints the warning and its line with a newline before
    // returning, not through a ring.
    std::thread extra([&buffers] {
        buffers.Write("line one", 8);
        buffers.Write("line two", 8);
    });
    extra.join();
    const std::string warning = "WARNING : TOO MANY THREADS ARE WORKING TOGETHER- LOG CAN BE CORRUPTED.\n";
    EXPECT_EQ(output.Stop().substr(before), warning + "line one\n" + warning + "line two\n");

    {
        std::lock_guard<std::mutex> lock(gate.mutex);
        gate.open = true;
    }
    gate.changed.notify_all();
    for (std::thread& thread : threads)
        thread.join();
}

TEST(CLogBuffersTest, FirstWriteTakesLowestFreeSlotAndLaterWritesStayThere)
{
    CLogBuffers buffers;
    CLogTestSeam::Slot(buffers, 0).inUse = true; // owned by nobody we know
    CLogTestSeam::Slot(buffers, 0).ownerThread = 1;
    // Slot 0 is taken, so the first write claims slot 1 and the second stays there: the two lines
    // lie back to back as abcde.
    buffers.Write("abc", 3);
    buffers.Write("de", 2);
    const LogSlot& slot = CLogTestSeam::Slot(buffers, 1);
    EXPECT_TRUE(slot.inUse.load());
    EXPECT_EQ(std::string(CLogTestSeam::Ring(buffers, 1), 5), "abcde");
    EXPECT_FALSE(CLogTestSeam::Slot(buffers, 2).inUse.load());
}

TEST(CLogBuffersTest, StopIsIdempotentAndWriteRestartsTheReader)
{
    StdoutCapture output;
    {
        CLogBuffers buffers;
        buffers.Write("one\n", 4);
        EXPECT_TRUE(CLogTestSeam::ReaderRunning(buffers));
        buffers.StopThread();
        // The second stop prints nothing; the second set of lines counted below comes from the
        // restarted reader, stopped again when buffers leaves scope.
        buffers.StopThread();
        EXPECT_FALSE(CLogTestSeam::ReaderRunning(buffers));
        buffers.Write("two\n", 4);
        EXPECT_TRUE(CLogTestSeam::ReaderRunning(buffers));
    }
    const std::string text = output.Stop();
    auto count = [&text](const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count("LOG - START THREAD "), 2u);
    EXPECT_EQ(count("LOG - STOP THREAD asked "), 2u);
    EXPECT_EQ(count("LOG FLUSH DONE "), 2u);
    // The stop drains what the rings hold before it reports the flush.
    EXPECT_LT(text.find("one\n"), text.find("LOG FLUSH DONE "));
    EXPECT_LT(text.find("two\n"), text.rfind("LOG FLUSH DONE "));
}

} // namespace
