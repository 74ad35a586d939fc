// The loader's arguments quoted for a Windows command line: split again by
// the rules Windows programs use, each comes back whole.
#include <gtest/gtest.h>

#include "commands/game/launch_commands.hpp"
#include "platform/windows_command_line.hpp"

namespace cvx::playing_test {
namespace {

// The C runtime's splitting of a command line (after the program name).
std::vector<std::string> split_like_windows(const std::string& line) {
    std::vector<std::string> out;
    std::size_t i = 0;
    // Each pass reads one argument. Blanks at the end of the line start no further one.
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i >= line.size()) break;
        std::string arg;
        bool quoted = false;
        while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
            // Backslashes are counted before they are copied, since their meaning depends on
            // whether a quote follows.
            std::size_t backslashes = 0;
            while (i < line.size() && line[i] == '\\') {
                ++backslashes;
                ++i;
            }
            if (i < line.size() && line[i] == '"') {
                // Before a quote each pair gives one backslash, and an odd one left over makes the
                // quote literal: three and a quote give one backslash and a quote.
                arg.append(backslashes / 2, '\\');
                if (backslashes % 2) {
                    arg += '"';
                } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
                    arg += '"';
                    ++i;
                } else {
                    // A toggling quote adds no character, which is how "" yields an empty
                    // argument.
                    quoted = !quoted;
                }
                ++i;
            } else {
                arg.append(backslashes, '\\');
                // The run of backslashes may have stopped at a blank or the line's end, which the
                // loop condition must see.
                if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) arg += line[i++];
            }
        }
        out.push_back(arg);
    }
    return out;
}

TEST(WindowsCommandLine, Quoting) {
    struct Case {
        std::string arg;
        std::string quoted;
    };
    const std::vector<Case> cases = {
        {"plain", "plain"},
        {"", "\"\""},
        {"two words", "\"two words\""},
        {"a\"b", "\"a\\\"b\""},
        {"C:\\path\\", "C:\\path\\"},
        {"end \\", "\"end \\\\\""},
        {"x\\\"y", "\"x\\\\\\\"y\""},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::quote_windows_argument(c.arg), c.quoted) << c.arg;
}

TEST(WindowsCommandLine, PasswordsComeBackAsOneArgument) {
    const std::vector<std::string> passwords = {"plain", "two words", "quote\"inside", "back\\slash\\\" mix",
                                                "--user evil", "", "trailing\\", "tab\there", "\"\"", "a \\\\\"\" b"};
    for (const auto& password : passwords) {
        SCOPED_TRACE(password);
        auto args = commands::loader_arguments("Player One", password);
        // Comparing whole lists catches a password that splits as well as one that swallows its
        // neighbour.
        EXPECT_EQ(split_like_windows(platform::windows_command_line(args)), args);
    }
}

}  // namespace
}  // namespace cvx::playing_test
