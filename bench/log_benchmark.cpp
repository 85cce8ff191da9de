// Cost of the log engine's two paths: a call that the filter rejects, and an accepted line
// formatted and handed to the calling thread's ring. The rejected call runs on 1, 2, 4 and 8
// threads at once beside the least a rejection can cost (one relaxed load of a level and a
// branch), and the summary gives its CPU time per call as a ratio to that floor, measured in the
// same run. The engine's own output goes to /dev/null; the figures are printed on standard error.
// A short run: --benchmark_min_time=0.01
#include "common/CLog.h"
#include "platform/ThreadId.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/LogTestSeam.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <iomanip>
#include <iostream>
#include <map>
#include <utility>
#include <vector>

namespace {

LogSlot& OwnSlot()
{
    CLog& engine = CLogTestSeam::Engine();
    const uint32_t self = Platform::CurrentThreadId();
    for (int i = 0; i < logRingCount; ++i) {
        if (CLogTestSeam::Slot(engine, i).ownerThread.load() == self)
            return CLogTestSeam::Slot(engine, i);
    }
    return CLogTestSeam::Slot(engine, 0);
}

// Marks the ring's bytes as read so that the measured writes never overrun; a benchmark writes
// far faster than the reader's 200 ms drains.
void DiscardUnread(LogSlot& slot)
{
    slot.readPos.store(slot.writePos.load());
}

const std::string hundredBytes(100, 'm');

// The thread counts of the side-by-side comparison.
void OnThreads(benchmark::internal::Benchmark* benchmark)
{
    benchmark->Threads(1)->Threads(2)->Threads(4)->Threads(8);
}

// A level that enables nothing, read as a filter would read its level.
std::atomic<int> floorLevel{INT_MAX};

[[gnu::noinline]] void NeverCalled()
{
    std::abort();
}

// The floor: a relaxed load and a branch that is never taken, with the loop's own cost.
void RelaxedLoadFloor(benchmark::State& state)
{
    for (auto _ : state) {
        if (static_cast<int>(LogLevel::Debug) >= floorLevel.load(std::memory_order_relaxed))
            NeverCalled();
    }
}
BENCHMARK(RelaxedLoadFloor)->Apply(OnThreads);

// Through Logger() on every call, as the call sites log.
void RejectedLogCall(benchmark::State& state)
{
    for (auto _ : state)
        Logger()->Debug("update_manager", "Product ", hundredBytes, " status ", 42);
}
BENCHMARK(RejectedLogCall)->Apply(OnThreads);

// Lines per measured iteration: few enough that a ring never overruns between two discards.
constexpr int linesPerIteration = 50;

// Reports the time of one line rather than of one iteration.
void PerLine(benchmark::State& state)
{
    state.counters["time_per_line"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * linesPerIteration,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void AcceptedLineToRing(benchmark::State& state)
{
    CLogTestSeam::EnableCategory("bench", 0);
    Logger()->Info("bench", hundredBytes); // claims this thread's ring
    LogSlot& slot = OwnSlot();
    for (auto _ : state) {
        for (int i = 0; i < linesPerIteration; ++i)
            Logger()->Info("bench", hundredBytes);
        DiscardUnread(slot);
    }
    PerLine(state);
    CLogTestSeam::ClearCategories();
}
BENCHMARK(AcceptedLineToRing);

// The ring hand-over alone, with the heap allocations it makes counted.
void RingWrite(benchmark::State& state)
{
    CLog& engine = CLogTestSeam::Engine();
    const std::string line = "[LOG] 1234   | 5678  | bench           | info   | " + hundredBytes + "\n";
    const int length = static_cast<int>(line.size());
    engine.Write(line.c_str(), length);
    LogSlot& slot = OwnSlot();
    size_t allocations = 0;
    for (auto _ : state) {
        AllocationCounter counter;
        for (int i = 0; i < linesPerIteration; ++i)
            engine.Write(line.c_str(), length);
        allocations += counter.Count();
        DiscardUnread(slot);
    }
    PerLine(state);
    state.counters["heap_allocations"] = static_cast<double>(allocations);
}
BENCHMARK(RingWrite);

// Keeps the CPU time per iteration of every run, by function name and thread count. Under
// threads, the CPU time of all threads over the iterations of all threads: the cost of one call.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    RatioReporter() : ConsoleReporter(OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred)
                cpuPerCall[{run.run_name.function_name, run.threads}] = run.GetAdjustedCPUTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void PrintRatios(std::ostream& out) const
    {
        out << "\nrejected call against the floor, CPU ns per call (goal: at most 3 x the floor)\n"
            << "threads   floor  rejected   ratio\n";
        for (int threads : {1, 2, 4, 8}) {
            const auto floor = cpuPerCall.find({"RelaxedLoadFloor", threads});
            const auto rejected = cpuPerCall.find({"RejectedLogCall", threads});
            if (floor == cpuPerCall.end() || rejected == cpuPerCall.end() || floor->second <= 0)
                continue;
            out << std::fixed << std::setprecision(2) << std::setw(7) << threads << std::setw(8) << floor->second
                << std::setw(10) << rejected->second << std::setw(8) << rejected->second / floor->second << "\n";
        }
    }

private:
    std::map<std::pair<std::string, int64_t>, double> cpuPerCall;
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (std::freopen("/dev/null", "w", stdout) == nullptr)
        return 1;
    // Made before the threads start, so that no measured call creates it.
    CSingleton<CLog>::GetInstance();
    RatioReporter reporter;
    reporter.SetOutputStream(&std::cerr);
    reporter.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios(std::cerr);
    benchmark::Shutdown();
    return 0;
}
