// The command-line form of a relaunch argument and the way back to the text it was made from:
// quotes of the text's own, at either end or inside, must survive the way back.
#include "platform/Process.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(QuotedArgumentTest, AddsMissingQuotesAndTakesOffExactlyThose)
{
    struct Case
    {
        std::string text;
        std::string quoted;
    };
    const Case cases[] = {
        {"plain", "\"plain\""},
        {"two words", "\"two words\""},
        {"\"both\"", "\"both\""},
        {"\"lead", "\"lead\""},
        {"trail\"", "\"trail\""},
        {"--title=\"My App\"", "\"--title=\"My App\""},
        {"in\"side", "\"in\"side\""},
        {"\"", "\""},
        {"\"\"", "\"\""},
        {"\"\"\"", "\"\"\""},
        {"", "\"\""},
        {"x", "\"x\""},
    };
    for (const Case& c : cases) {
        const Platform::QuotedArgument argument(c.text);
        EXPECT_EQ(argument.Quoted(), c.quoted) << "[" << c.text << "]";
        EXPECT_EQ(argument.Text(), c.text) << "[" << c.text << "]";
    }
}

} // namespace
