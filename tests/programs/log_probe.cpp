// Child program for the log engine's whole-process tests: each mode ends the process in one of
// the ways the program can end, so the parent can compare standard output byte for byte.
#include "common/CLog.h"
#include "common/Common.h"
#include "tests/support/LogTestSeam.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <thread>

namespace {

// A singleton whose destructor logs, built after the engine: the engine must outlive it.
class LateSingleton : public CSingleton<LateSingleton>
{
public:
    ~LateSingleton() override
    {
        std::fputs("late singleton destroyed\n", stdout);
        std::fflush(stdout);
        CSingleton<CLog>::GetInstance()->Info("probe", "from a destructor");
    }
};

// The "late-log" mode: a thread that logs while the process ends with exit(1), as download
// workers may when the window ends a failed start. It logs once while the engine lives, then
// only after the engine's exit-time deletion (so never during it).
std::atomic<bool> lateLogging{false};
std::atomic<bool> loggedEarly{false};
std::atomic<CLog*> liveEngine{nullptr};
std::atomic<bool> engineDeleted{false};
std::atomic<int> lateCalls{0};
std::atomic<int> staleCalls{0};

void LogUntilTheEnd()
{
    CSingleton<CLog>::GetInstance()->Info("probe", "early");
    loggedEarly.store(true);
    while (!engineDeleted.load())
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    for (;;) {
        CLog* engine = CSingleton<CLog>::GetInstance();
        if (engine == liveEngine.load()) {
            // Calling it would read freed memory; counting it shows the fault in any build.
            ++staleCalls;
        } else {
            engine->Info("probe", "late");
        }
        ++lateCalls;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

// The "threads-at-exit" mode: threads that log one call after another while main returns, so
// that some of their calls are running when the exit-time clean-up deletes the engine.
constexpr int exitLoggerCount = 48;
std::atomic<bool> exitLogging{false};
std::atomic<int> exitLoggersStarted{0};
std::atomic<int> callsEnded[exitLoggerCount];

// A message part that takes a while to convert: a call whose line is written spends most of its
// time composing it, with the engine in use. Longer than the reader task's 200 ms pause, which
// bounds how long the deletion waits for that task, so a call composing its line when the
// deletion starts is still composing when the deletion would free the engine.
struct SlowPart
{
};

std::ostream& operator<<(std::ostream& stream, SlowPart)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return stream << '.';
}

void LogWithoutPause(int index)
{
    Logger()->Info("probe", "started");
    ++exitLoggersStarted;
    for (int line = 0;; ++line) {
        Logger()->Info("probe", "line ", line, SlowPart{});
        ++callsEnded[index];
    }
}

// Keeps the process alive until every logging thread has ended the call it was making when the
// engine was deleted, so that a call that goes on using the deleted engine does so before the
// process ends.
void WaitForCallsRunningAtDeletion()
{
    int before[exitLoggerCount];
    for (int i = 0; i < exitLoggerCount; ++i)
        before[i] = callsEnded[i].load();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (int i = 0; i < exitLoggerCount; ++i) {
        while (callsEnded[i].load() == before[i] && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Registered during this unit's static initialisation, before the library sets up the engine's
// holder, so it runs after the engine's exit-time deletion: it lets the logging threads make a
// few calls in that state and reports calls that reached the deleted engine.
void AfterEngineDeletion()
{
    if (exitLogging.load())
        WaitForCallsRunningAtDeletion();
    if (!lateLogging.load())
        return;
    engineDeleted.store(true);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (lateCalls.load() < 20 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (staleCalls.load() > 0)
        std::fputs("late calls reached the deleted engine\n", stderr);
}

const bool afterEngineDeletionRegistered = (std::atexit(AfterEngineDeletion), true);

} // namespace

int main(int argc, char** argv)
{
    const char* mode = argc > 1 ? argv[1] : "";
    if (std::strcmp(mode, "module-path") == 0) {
        std::fputs(Kelvora::GetModulePath().c_str(), stdout);
        return 0;
    }
    if (std::strcmp(mode, "destroy") == 0) {
        CSingleton<CLog>::GetInstance();
        CSingleton<CLog>::Destroy();
        return 0;
    }
    if (std::strcmp(mode, "exit") == 0) {
        CSingleton<CLog>::GetInstance();
        return 0;
    }
    if (std::strcmp(mode, "rejected-call") == 0) {
        // "after-destroy": the call comes after the first engine's deletion.
        if (argc > 2 && std::strcmp(argv[2], "after-destroy") == 0) {
            CSingleton<CLog>::GetInstance();
            CSingleton<CLog>::Destroy();
        }
        Logger()->Debug("probe", "not written");
        return 0;
    }
    if (std::strcmp(mode, "no-cleanup") == 0) {
        CSingleton<CLog>::GetInstance();
        std::fflush(stdout);
        _exit(0);
    }
    if (std::strcmp(mode, "stop-with-text") == 0) {
        CLogTestSeam::EnableCategory("probe", 0);
        CSingleton<CLog>::GetInstance()->Info("probe", "warm-up");
        // Once the reader has drained the warm-up line it sleeps for 200 ms, so the lines
        // written now are still in the ring when the engine is stopped.
        CLogTestSeam::WaitForDrain(CLogTestSeam::Engine());
        CSingleton<CLog>::GetInstance()->Info("probe", "first pending");
        CSingleton<CLog>::GetInstance()->Error("probe", "second pending");
        CSingleton<CLog>::Destroy();
        return 0;
    }
    if (std::strcmp(mode, "late-singleton") == 0) {
        CLogTestSeam::EnableCategory("probe", 0);
        CSingleton<CLog>::GetInstance();
        CSingleton<LateSingleton>::GetInstance();
        return 0;
    }
    if (std::strcmp(mode, "late-log") == 0) {
        liveEngine.store(CSingleton<CLog>::GetInstance());
        lateLogging.store(true);
        std::thread(LogUntilTheEnd).detach();
        while (!loggedEarly.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::exit(1);
    }
    if (std::strcmp(mode, "threads-at-exit") == 0) {
        // "written" lets the lines through the filter; otherwise every call is rejected.
        if (argc > 2 && std::strcmp(argv[2], "written") == 0)
            CLogTestSeam::EnableCategory("probe", 0);
        CSingleton<CLog>::GetInstance();
        exitLogging.store(true);
        for (int i = 0; i < exitLoggerCount; ++i)
            std::thread(LogWithoutPause, i).detach();
        while (exitLoggersStarted.load() < exitLoggerCount)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return 0;
    }
    std::fprintf(stderr, "unknown mode\n");
    return 2;
}
