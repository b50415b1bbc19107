// Command lines as Windows itself splits them: what build_command_line joins, CommandLineToArgvW
// gives back unchanged.
#include <windows.h>
// Needs the types of windows.h, so it comes after it.
#include <gtest/gtest.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "winproc.hpp"

namespace morvane {
namespace {

// UTF-16 never needs more units than UTF-8 has bytes, so a buffer of s.size() units is enough, and
// the returned count trims it: "João" is 5 bytes and becomes 4 units. Empty text makes the call
// return 0, which leaves the string empty.
std::wstring wide(const std::string& s) {
    std::wstring w(s.size(), L'\0');
    w.resize(MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), w.data(), int(w.size())));
    return w;
}

std::vector<std::wstring> split(const std::string& line) {
    int count = 0;
    // The wide temporary lives until the end of this statement, long enough for the call. The
    // arguments come back in one block, so they are copied out before the single LocalFree.
    LPWSTR* argv = CommandLineToArgvW(wide(line).c_str(), &count);
    std::vector<std::wstring> out;
    if (!argv) return out;
    for (int i = 0; i < count; ++i) out.emplace_back(argv[i]);
    LocalFree(argv);
    return out;
}

TEST(CommandLine, RoundTripsThroughTheSystemSplitter) {
    struct Case {
        const char* name;
        std::string program;
        std::vector<std::string> args;
    };
    // The system halves backslashes only where a quote follows them. The argument a\"b must
    // therefore stand as a\\\"b in the line: two backslashes give one, and the third makes the
    // quote literal.
    const Case cases[] = {
        {"the agent's own line", "C:\\Agents\\1.0.24\\web-agent.exe", {"--tray", "--port", "21021"}},
        {"a program path with spaces", "C:\\Program Files\\Web Agent\\web-agent.exe", {"--tray"}},
        {"an empty argument", "C:\\x.exe", {"", "b", ""}},
        {"spaces and tabs", "C:\\x.exe", {"a b", "a\tb", " lead", "trail "}},
        {"quotes", "C:\\x.exe", {"say \"hi\"", "\"", "\"\"", "a\"b"}},
        {"backslashes before a quote", "C:\\x.exe", {"a\\\"b", "a\\\\\"b c", "\\\"", "\\\\\""}},
        {"trailing backslashes",
         "C:\\x.exe",
         {"C:\\dir\\", "C:\\my dir\\", "a b\\\\", "\\\\server\\share\\"}},
        {"backslashes inside stay", "C:\\x.exe", {"a\\b c", "\\\\?\\C:\\long path\\f"}},
        {"a browser value with spaces", "C:\\x.exe", {"--browser=C:\\Program Files\\Edge\\msedge.exe"}},
        {"a browser value ending in a backslash", "C:\\x.exe", {"--browser=C:\\Program Files\\"}},
        {"a browser value with a quote", "C:\\x.exe", {"--browser=a \"b\""}},
        {"text beyond ASCII", "C:\\Usuários\\João\\web-agent.exe", {"ação", "日本 語"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The path is built from wide text because Windows reads a narrow one in the active code
        // page, which could garble "João".
        const std::string line = build_command_line(std::filesystem::path(wide(c.program)), c.args);
        // The splitter returns the program as its first item, so a null result, split's empty
        // vector, can never match.
        std::vector<std::wstring> expected{wide(c.program)};
        for (const auto& a : c.args) expected.push_back(wide(a));
        EXPECT_EQ(split(line), expected) << line;
    }
}

}  // namespace
}  // namespace morvane
