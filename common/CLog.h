// The process-wide log engine, reached through Logger(). A message is composed and written only
// when its category is in the category table at a level not above the message's; the table starts
// empty and the program never fills it, so in a normal run only the engine's own start and stop
// lines reach standard output.
#pragma once

#include "common/CLogBuffers.h"
#include "common/CSingleton.h"

#include <atomic>
#include <climits>
#include <cstdint>
#include <locale>
#include <map>
#include <sstream>
#include <string>
#include <string_view>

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

// The per-level forms of Log, for the engine and for the handle that call sites reach.
template <class Logging>
class CLogLevelForms
{
public:
    template <class... Parts>
    void Debug(const char* category, const Parts&... parts)
    {
        Self().Log(category, static_cast<int>(LogLevel::Debug), parts...);
    }
    template <class... Parts>
    void Info(const char* category, const Parts&... parts)
    {
        Self().Log(category, static_cast<int>(LogLevel::Info), parts...);
    }
    template <class... Parts>
    void Notice(const char* category, const Parts&... parts)
    {
        Self().Log(category, static_cast<int>(LogLevel::Notice), parts...);
    }
    template <class... Parts>
    void Warning(const char* category, const Parts&... parts)
    {
        Self().Log(category, static_cast<int>(LogLevel::Warning), parts...);
    }
    template <class... Parts>
    void Error(const char* category, const Parts&... parts)
    {
        Self().Log(category, static_cast<int>(LogLevel::Error), parts...);
    }

private:
    Logging& Self() { return static_cast<Logging&>(*this); }
};

class CLog : public CLogBuffers, public CSingleton<CLog>, public CLogLevelForms<CLog>
{
public:
    virtual ~CLog();

    // Writes the parts one after another, without separators, if the filter lets the message
    // through; otherwise no part is converted. Reports nothing to the caller.
    template <class... Parts>
    void Log(const char* category, int level, const Parts&... parts)
    {
        if (!MayBeEnabled(level) || !IsEnabled(std::string(category), level))
            return;
        std::ostringstream message;
        // Numbers have no digit grouping, whatever the global locale.
        message.imbue(std::locale::classic());
        AppendParts(message, parts...);
        WriteMessage(category, level, message);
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

    // False when the filter would refuse a message at `level` whatever its category. A relaxed
    // read of static storage is enough: a refused call uses nothing that a deletion frees, and a
    // level read late only decides whether a call goes on to BeginCall, which orders itself
    // against the deletion.
    static bool MayBeEnabled(int level) { return level >= lowestEnabledLevel.load(std::memory_order_relaxed); }

    // The only writers of the table, so that `lowestEnabledLevel` follows it.
    void SetCategoryLevel(const std::string& category, int minLevel);
    void ClearCategoryLevels();
    void PublishLowestEnabledLevel();

    // Counts a call on `engine` when it is still the engine that GetInstance hands out, and
    // returns true; otherwise replaces it by the engine that writes nothing and returns false.
    // The count is raised before the check, and a deletion takes the engine out (a sequentially
    // consistent exchange) before it reads the count (a sequentially consistent load). In the
    // single order of these four operations, a check that still finds the engine comes before
    // the take-out, so the raise does too and the deletion's read counts this call; a check that
    // comes after the take-out finds no engine or a newer one, and the call leaves `engine` alone.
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
    // A release: what the call did with the engine happens before a deletion that reads zero.
    static void EndCall() { callsInProgress.fetch_sub(1); }

    // Never set by the program; read without a lock because nothing changes them while
    // threads log.
    ILogListener* listener;
    std::map<std::string, int> categoryLevels;
    int64_t startTicks;

    // Calls counted by BeginCall and not yet ended, from any thread; the destructor waits until
    // it is zero. Constant-initialised with a trivial destructor, so it stays readable at exit.
    static inline std::atomic<int> callsInProgress{0};

    // The lowest minimum level in the table of the engine that GetInstance hands out: INT_MAX
    // when its table is empty, INT_MIN while there is no engine (before the first call, and from
    // the start of a deletion on), so that every call then goes on to GetInstance, which makes
    // the engine as the first call always did. Stored by the engine's constructor and destructor
    // and with the table (by a test, while no thread logs); read by every log call on any thread.
    // Static, like `callsInProgress`, so that a call may read it while the engine is deleted.
    static inline std::atomic<int> lowestEnabledLevel{INT_MIN};

    static const bool holderSetUp;
};

// What Logger() returns, for the log calls of one statement. A call that no category of the
// table enables ends on one relaxed load of static storage: no shared write, no look at the
// engine, nothing to order against its deletion. Any other call asks for the engine (the first
// call of the process makes it) and counts itself on it while it runs, so a deletion of the
// engine waits for it: calls that began before the exit-time clean-up end on a whole engine,
// and once that clean-up has started they get the engine that writes nothing. The handle holds
// nothing, so keeping it longer changes nothing. Throws what GetInstance throws.
class CLogHandle : public CLogLevelForms<CLogHandle>
{
public:
    CLogHandle() = default;
    CLogHandle(const CLogHandle&) = delete;
    CLogHandle& operator=(const CLogHandle&) = delete;

    CLogHandle* operator->() { return this; }

    // As CLog::Log.
    template <class... Parts>
    void Log(const char* category, int level, const Parts&... parts)
    {
        if (!CLog::MayBeEnabled(level))
            return;
        const CountedCall call;
        call.engine->Log(category, level, parts...);
    }

    // As CLog::IsEnabled.
    bool IsEnabled(std::string_view category, int level)
    {
        if (!CLog::MayBeEnabled(level))
            return false;
        const CountedCall call;
        return call.engine->IsEnabled(std::string(category), level);
    }

private:
    // One call counted on the engine from its start to its end, exceptions included.
    struct CountedCall
    {
        CountedCall() : engine(CSingleton<CLog>::GetInstance()), counted(CLog::BeginCall(engine)) {}
        ~CountedCall()
        {
            if (counted)
                CLog::EndCall();
        }
        CountedCall(const CountedCall&) = delete;
        CountedCall& operator=(const CountedCall&) = delete;

        CLog* engine;
        bool counted;
    };
};

// How the program logs: Logger()->Info("category", parts...).
inline CLogHandle Logger()
{
    return {};
}
