// The process-wide log engine, reached through Logger(). A message is composed and written only
// when its category is in the category table at a level not above the message's; the table starts
// empty and the program never fills it, so in a normal run only the engine's own start and stop
// lines reach standard output.
#pragma once

#include "common/CLogBuffers.h"
#include "common/CSingleton.h"

#include <atomic>
#include <cstdint>
#include <locale>
#include <map>
#include <sstream>
#include <string>

enum class LogLevel : int { Debug = 0, Info = 1, Notice = 2, Warning = 3, Error = 4, Except = 5, Assert = 6 };

// Display names, indexed by level.
extern const char* const logLevelNames[7];

// Receives every line the engine writes, with its final line feed, on the logging thread; may
// be called from several threads at once.
class ILogListener
{
public:
    virtual void OnLogLine(const std::string& line) = 0;
    virtual ~ILogListener() = default;
};

class CLog;

// Once the exit-time clean-up has started to delete the engine, threads that still log get an
// engine whose category table stays empty: their calls do nothing. Calls made through Logger()
// that were already running by then end before the engine's memory goes.
template <>
struct SingletonAfterExit<CLog>
{
    static CLog* Instance();
};

class CLog : public CLogBuffers, public CSingleton<CLog>
{
public:
    virtual ~CLog();

    // Writes the parts one after another, without separators, if the filter lets the message
    // through; otherwise no part is converted. Reports nothing to the caller.
    template <class... Parts>
    void Log(const char* category, int level, const Parts&... parts)
    {
        if (!IsEnabled(std::string(category), level))
            return;
        std::ostringstream message;
        // Numbers have no digit grouping, whatever the global locale.
        message.imbue(std::locale::classic());
        AppendParts(message, parts...);
        WriteMessage(category, level, message);
    }

    template <class... Parts>
    void Debug(const char* category, const Parts&... parts)
    {
        Log(category, static_cast<int>(LogLevel::Debug), parts...);
    }
    template <class... Parts>
    void Info(const char* category, const Parts&... parts)
    {
        Log(category, static_cast<int>(LogLevel::Info), parts...);
    }
    template <class... Parts>
    void Notice(const char* category, const Parts&... parts)
    {
        Log(category, static_cast<int>(LogLevel::Notice), parts...);
    }
    template <class... Parts>
    void Warning(const char* category, const Parts&... parts)
    {
        Log(category, static_cast<int>(LogLevel::Warning), parts...);
    }
    template <class... Parts>
    void Error(const char* category, const Parts&... parts)
    {
        Log(category, static_cast<int>(LogLevel::Error), parts...);
    }

    // The filter; call sites test it before building a costly message.
    bool IsEnabled(const std::string& category, int level) const;

    template <class First, class... Rest>
    static void AppendParts(std::ostream& stream, const First& first, const Rest&... rest)
    {
        stream << first;
        ((stream << rest), ...);
    }

    // Hands the formatted line to the calling thread's ring (cut to 9999 bytes), then, whole, to
    // the listener if one is set.
    void WriteMessage(const char* category, int level, std::ostringstream& message);

    // "[LOG] " elapsed ms (6) " | " thread (5) " | " category (15) " | " level (6) " | " message
    // and a line feed; fields left-aligned, widths are minimums.
    std::string FormatLine(const char* category, int level, std::ostringstream& message);

private:
    friend class CSingleton<CLog>;
    friend struct SingletonAfterExit<CLog>;
    friend struct CLogTestSeam;
    friend class CLogHandle;

    CLog();
    // The engine that writes nothing: no output, no reader task, no buffers.
    explicit CLog(Inert);

    // Counts a call on `engine` when it is still the engine that GetInstance hands out, and
    // returns true; otherwise replaces it by the engine that writes nothing and returns false.
    // The count is raised before the check, and a deletion takes the engine out before it reads
    // the count: one of the two always sees the other.
    static bool BeginCall(CLog*& engine)
    {
        if (IsCurrent(engine)) {
            callsInProgress.fetch_add(1);
            if (IsCurrent(engine))
                return true;
            callsInProgress.fetch_sub(1);
        }
        engine = SingletonAfterExit<CLog>::Instance();
        return false;
    }
    static void EndCall() { callsInProgress.fetch_sub(1); }

    // Never set by the program; read without a lock because nothing changes them while
    // threads log.
    ILogListener* listener;
    std::map<std::string, int> categoryLevels;
    int64_t startTicks;

    // Calls counted by BeginCall and not yet ended, from any thread; the destructor waits until
    // it is zero. Constant-initialised with a trivial destructor, so it stays readable at exit.
    static inline std::atomic<int> callsInProgress{0};

    static const bool holderSetUp;
};

// The engine for the log calls of one statement: while the handle lives, a deletion of the
// engine waits, so calls that began before the exit-time clean-up end on a whole engine. Once
// that clean-up has started, it gives the engine that writes nothing. Keep a handle for one
// statement or a few calls, never across a wait, and never end the process or destroy the engine
// while holding one: the deletion waits for it. Throws what GetInstance throws.
class CLogHandle
{
public:
    CLogHandle()
        : engine(CSingleton<CLog>::GetInstance())
        , counted(CLog::BeginCall(engine))
    {
    }
    ~CLogHandle()
    {
        if (counted)
            CLog::EndCall();
    }
    CLogHandle(const CLogHandle&) = delete;
    CLogHandle& operator=(const CLogHandle&) = delete;

    CLog* operator->() const { return engine; }

private:
    CLog* engine;
    bool counted;
};

// How the program logs: Logger()->Info("category", parts...).
inline CLogHandle Logger()
{
    return {};
}
