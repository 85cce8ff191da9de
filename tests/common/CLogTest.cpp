/*
 * Checks the log engine's front end: which category and level pairs are written, that a refused
 * call converts none of its parts, how parts become text whatever the global locale, and the exact
 * shape of a formatted line. FormatAt builds a line through CLogTestSeam at a time set by
 * FakeClock; LogCapture enables categories and collects what the engine writes for them. The
 * engine is reached as CSingleton<CLog>::GetInstance() or through a handle from Logger(), which
 * keeps working across a deletion of the engine.
 */
#include "common/CLog.h"

#include "platform/ThreadId.h"
#include "tests/support/FakeClock.h"
#include "tests/support/LogTestSeam.h"
#include "tests/support/StdoutCapture.h"
#include "tests/support/WaitUntil.h"

#include <boost/filesystem/path.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <locale>
#include <sstream>

namespace {

// Counts how often it is converted to text: a rejected message must convert no part.
struct CountingPart
{
    // A pointer, so that copies of the part passed by value still count into the test's own
    // variable.
    mutable int* conversions;
};

std::ostream& operator<<(std::ostream& stream, const CountingPart& part)
{
    ++*part.conversions;
    return stream << "counted";
}

std::string Padded(const std::string& text, size_t width)
{
    // Pads on the right up to width and never cuts: a longer text is returned as it is.
    return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

std::string ThreadField()
{
    // The thread field as FormatLine writes it: the current thread's identifier padded to five
    // characters.
    return Padded(std::to_string(Platform::CurrentThreadId()), 5);
}

std::string FormatAt(int64_t elapsedTicks, const char* category, int level, const std::string& text)
{
    // The fake clock stands at engine start plus elapsedTicks only while this function runs; 10000
    // ticks make one unit of the time field, so 1234 * 10000 prints 1234 and 5 prints 0.
    FakeClock clock(CLogTestSeam::StartTicks() + elapsedTicks);
    std::ostringstream message;
    message << text;
    return CLogTestSeam::Engine().FormatLine(category, level, message);
}

// Groups every three digits with a dot, as many user locales do.
struct GroupingPunctuation : std::numpunct<char>
{
    char do_thousands_sep() const override { return '.'; }
    // One group size of three, repeated for every further group: 1048576 becomes 1.048.576.
    std::string do_grouping() const override { return "\3"; }
};

// Makes a grouping locale the global one for the length of a test.
class ScopedGroupingLocale
{
public:
    // std::locale::global returns the locale it replaces, kept for the destructor; the new locale
    // owns the facet made with new.
    ScopedGroupingLocale() : previous(std::locale::global(std::locale(std::locale::classic(), new GroupingPunctuation)))
    {
    }
    ~ScopedGroupingLocale() { std::locale::global(previous); }

private:
    std::locale previous;
};

TEST(CLogTest, NumbersHaveNoDigitGroupingWhateverTheGlobalLocale)
{
    LogCapture capture({"download"});
    const ScopedGroupingLocale grouping;
    // Confirms that new streams really group before showing that the engine's output does not.
    ASSERT_EQ((std::ostringstream() << 1048576).str(), "1.048.576") << "the locale groups";
    CSingleton<CLog>::GetInstance()->Info("download", int64_t{1048576}, " ", -1234567, " ", 4000000000u);
    EXPECT_EQ(capture.Messages("download", "info"), std::vector<std::string>{"1048576 -1234567 4000000000"});
    // 1234567 units of time: the time field also comes out without separators.
    const std::string line = FormatAt(1234567 * int64_t{10000}, "install", 1, "x");
    EXPECT_EQ(line.substr(0, 13), "[LOG] 1234567");
    EXPECT_NE(line.find(" | " + ThreadField() + " | "), std::string::npos) << line;
}

TEST(CLogTest, RejectedMessageWritesNothingAndConvertsNoPart)
{
    int conversions = 0;
    // download is written from level 3 up, so Info at level 1 is refused, as are web and Download,
    // which are not in the table.
    LogCapture capture({"download"}, 3);
    CLog* log = CSingleton<CLog>::GetInstance();
    log->Info("download", CountingPart{&conversions});
    log->Error("web", CountingPart{&conversions});
    log->Error("Download", CountingPart{&conversions});
    EXPECT_EQ(conversions, 0);
    EXPECT_TRUE(capture.Lines().empty());

    // Warning and Error are levels 3 and 4 and pass: each converts its part once, two conversions
    // in all.
    log->Warning("download", CountingPart{&conversions});
    log->Error("download", CountingPart{&conversions});
    EXPECT_EQ(conversions, 2);
    EXPECT_EQ(capture.Messages("download", "warning"), std::vector<std::string>{"counted"});
    EXPECT_EQ(capture.Messages("download", "error"), std::vector<std::string>{"counted"});
}

TEST(CLogTest, EmptyTableEnablesNothing)
{
    CLogTestSeam::ClearCategories();
    CLog* log = CSingleton<CLog>::GetInstance();
    for (int level = 0; level <= 6; ++level) {
        EXPECT_FALSE(log->IsEnabled("update_manager", level));
        EXPECT_FALSE(log->IsEnabled("", level));
    }
}

TEST(CLogTest, IsEnabledComparesMinimumLevel)
{
    LogCapture capture({"download"}, 3);
    CLog* log = CSingleton<CLog>::GetInstance();
    struct Case
    {
        const char* category;
        int level;
        bool enabled;
    } cases[] = {
        {"download", 2, false}, {"download", 3, true}, {"download", 4, true},
        {"Download", 4, false}, {"download ", 4, false}, {"web", 4, false},
    };
    // Category names must match exactly, case and trailing space included, and a level passes when
    // it is at least the category's minimum.
    for (const Case& c : cases)
        EXPECT_EQ(log->IsEnabled(c.category, c.level), c.enabled) << c.category << " " << c.level;
}

TEST(CLogTest, CallsThroughLoggerFollowEveryChangeOfTheTable)
{
    LogCapture capture({});
    // After each change of the table, the lowest level each category is written at.
    constexpr int none = 100;
    struct Step
    {
        const char* category; // nullptr: the table is emptied
        int minLevel;
        int download;
        int web;
    } steps[] = {
        {"download", 3, 3, none},
        {"web", 1, 3, 1},
        // Raising the lowest entry leaves the other category's level as it was.
        {"web", 6, 3, 6},
        {"download", 5, 5, 6},
        {nullptr, 0, none, none},
        {"web", 0, none, 0},
    };
    for (const Step& step : steps) {
        if (step.category == nullptr)
            CLogTestSeam::ClearCategories();
        else
            CLogTestSeam::EnableCategory(step.category, step.minLevel);
        const std::pair<const char*, int> lowestLevels[] = {
            {"download", step.download}, {"web", step.web}, {"install", none}};
        // Levels -1 and 7 lie outside every minimum used; each Log call must add a captured line
        // exactly when IsEnabled reports the pair as written.
        for (int level = -1; level <= 7; ++level) {
            for (const auto& [category, lowest] : lowestLevels) {
                const std::string where = std::string(step.category == nullptr ? "emptied" : step.category) + ": " +
                                          category + " " + std::to_string(level);
                const bool expected = level >= lowest;
                EXPECT_EQ(Logger()->IsEnabled(category, level), expected) << where;
                const size_t before = capture.Lines().size();
                Logger()->Log(category, level, "x");
                EXPECT_EQ(capture.Lines().size(), before + (expected ? 1 : 0)) << where;
            }
        }
    }
}

TEST(CLogTest, AHandleKeptWhileTheEngineIsDeletedHoldsNothingBack)
{
    std::future<void> destroyed;
    bool ended = false;
    {
        // The handle stays alive across the deletion, which runs on another thread and must finish
        // within 10 seconds.
        CLogHandle log = Logger();
        log->Debug("web", "rejected");
        destroyed = std::async(std::launch::async, [] { CSingleton<CLog>::Destroy(); });
        ended = destroyed.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        if (ended) {
            // The next call on the same handle reaches the engine made after the deletion.
            LogCapture capture({"web"});
            log->Info("web", "after");
            EXPECT_EQ(capture.Messages("web", "info"), std::vector<std::string>{"after"});
        }
    }
    // Waits for the deletion thread in every case and rethrows anything Destroy threw.
    destroyed.get();
    EXPECT_TRUE(ended) << "the deletion waited for a handle whose only call was refused";
}

TEST(CLogTest, FormatLineFieldsAndWidths)
{
    const std::string thread = ThreadField();
    struct Case
    {
        int64_t elapsedTicks;
        const char* category;
        int level;
        std::string expectedStart;
    } cases[] = {
        {1234 * 10000LL, "install", 1, "[LOG] 1234   | " + thread + " | install         | info   | "},
        // "warning" is longer than its field: no fill, the separators touch it.
        {0, "download", 3, "[LOG] 0      | " + thread + " | download        | warning | "},
        {5, "update_manager", 4, "[LOG] 0      | " + thread + " | update_manager  | error  | "},
        {0, "a_category_of_twenty", 0, "[LOG] 0      | " + thread + " | a_category_of_twenty | debug  | "},
        // Widths are minimums: seven digits widen the field.
        {1000000 * 10000LL, "web", 0, "[LOG] 1000000 | " + thread + " | web             | debug  | "},
        // The clock set back: negative elapsed time; division truncates toward zero.
        {-19999, "web", 2, "[LOG] -1     | " + thread + " | web             | notice | "},
        // Only the low 32 bits are written: 2^31 ms wraps to the most negative value.
        {2147483648LL * 10000, "web", 2, "[LOG] -2147483648 | " + thread + " | web             | notice | "},
        {2147483647LL * 10000, "web", 2, "[LOG] 2147483647 | " + thread + " | web             | notice | "},
    };
    // Fields are at least 6 wide for time, 5 for the thread, 15 for the category and 6 for the
    // level, each followed by " | ". -19999 ticks divide to -1, and 2147483648 * 10000 ticks keep
    // only the low 32 bits of 2^31, giving -2147483648.
    for (const Case& c : cases) {
        const std::string line = FormatAt(c.elapsedTicks, c.category, c.level, "message");
        EXPECT_EQ(line, c.expectedStart + "message\n");
    }
}

TEST(CLogTest, MessageIsNotEscapedAndEmptyMessageEndsWithSeparator)
{
    // An empty message still gets its separator, so the line ends in " | " and the newline;
    // newlines inside a message are kept as they are.
    const std::string empty = FormatAt(0, "web", 0, "");
    EXPECT_EQ(empty.substr(empty.size() - 4), " | \n");
    const std::string multi = FormatAt(0, "update_manager", 0, "first\nsecond");
    EXPECT_EQ(multi.substr(multi.size() - 16), " | first\nsecond\n");
}

TEST(CLogTest, PartsAreWrittenWithoutSeparators)
{
    struct Case
    {
        std::string expected;
        std::string written;
    };
    auto text = [](auto&&... parts) {
        std::ostringstream stream;
        // AppendParts streams each part in turn with nothing between them.
        CLog::AppendParts(stream, parts...);
        return stream.str();
    };
    // Empty strings add nothing, unsigned values print in full, and a boost::filesystem::path
    // prints quoted, with & doubled and an inner quote preceded by &.
    const Case cases[] = {
        {"abc", text("a", std::string("b"), 'c')},
        {"1048576", text(int64_t{1048576})},
        {"-1", text(int64_t{-1})},
        {"-7|4294967295", text(-7, "|", uint32_t{4294967295u})},
        {"x", text(std::string(), "x", std::string())},
        {"\"C:\\a&&b\\set&\"up.exe\"", text(boost::filesystem::path("C:\\a&b\\set\"up.exe"))},
        {"\"/plain/setup.exe\"", text(boost::filesystem::path("/plain/setup.exe"))},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.written, c.expected);
}

TEST(CLogTest, LongLineIsCutForTheRingButWholeForTheListener)
{
    LogCapture capture({"web"});
    CLog* log = CSingleton<CLog>::GetInstance();
    // Starts from a drained ring so that the captured output holds only this line.
    ASSERT_TRUE(CLogTestSeam::WaitForDrain(*log));
    const std::string body(12000, 'x');

    StdoutCapture output;
    log->Debug("web", body, "END");
    // The reader moves past a line before it prints it: the line is awaited on the output itself.
    EXPECT_TRUE(WaitUntil([&] { return output.Written().size() >= 9999; }));
    const std::string written = output.Stop();

    ASSERT_EQ(capture.Lines().size(), 1u);
    const std::string line = capture.Lines()[0];
    // The whole line reaches the listener: its prefix up to " | ", then 3 for the separator, 12000
    // for the body, 3 for END and 1 for the newline.
    EXPECT_EQ(line.size(), line.find(" | " + body) + 3 + 12000 + 4);
    // Standard output gets only the first 9999 characters of the same line.
    EXPECT_EQ(written, line.substr(0, 9999));
}

} // namespace
