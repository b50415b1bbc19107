#include "winproc.hpp"

#include <gtest/gtest.h>

namespace morvane {
namespace {

// Arguments are quoted the way Windows programs split their command line.
TEST(QuoteArg, Table) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"--tray", "--tray"},
        {"", "\"\""},
        {"a b", "\"a b\""},
        {"a\tb", "\"a\tb\""},
        {"C:\\Program Files\\x\\", "\"C:\\Program Files\\x\\\\\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},
        {"a\\b c", "\"a\\b c\""},
        {"--browser=C:\\Program Files\\Edge\\msedge.exe",
         "--browser=\"C:\\Program Files\\Edge\\msedge.exe\""},
        {"--browser=C:\\Edge\\msedge.exe", "--browser=C:\\Edge\\msedge.exe"},
        {"--browser=a \"b\"", "\"--browser=a \\\"b\\\"\""},
        {"--Browser=a b", "\"--Browser=a b\""},
    };
    for (const auto& c : cases) EXPECT_EQ(quote_arg(c.in), c.out) << c.in;
}

// The WebAgent's command line: the quoted path, then the flags and the port.
TEST(BuildCommandLine, AgentLine) {
    EXPECT_EQ(build_command_line("C:\\Program Files\\WebAgent\\web-agent.exe", {"--tray", "--port", "21021"}),
              "\"C:\\Program Files\\WebAgent\\web-agent.exe\" --tray --port 21021");
    EXPECT_EQ(build_command_line("/opt/web-agent", {}), "/opt/web-agent");
}

// Console text runs together into one line with single spaces.
TEST(CollapseWhitespace, Table) {
    EXPECT_EQ(collapse_whitespace("  Error: x  \r\n\r\n  Press any key   \t"), "Error: x Press any key");
    EXPECT_EQ(collapse_whitespace("\xC2\xA0"
                                  "a\xE3\x80\x80"
                                  "b "),
              "a b");
    EXPECT_EQ(collapse_whitespace(" \n "), "");
    EXPECT_EQ(collapse_whitespace("bad\xFFtext"), "bad\xEF\xBF\xBDtext");
}

}  // namespace
}  // namespace morvane
