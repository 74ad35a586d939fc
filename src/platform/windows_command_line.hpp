#pragma once
// Windows hands a program one command line, which the program splits into
// arguments by the rules of CommandLineToArgvW and the C runtime. A Windows
// start (CreateProcess, ShellExecuteEx) must build that line from the
// argument vector with this quoting, so that every argument, a password with
// blanks or double quotes included, arrives as exactly one argument.
#include <string>
#include <string_view>
#include <vector>

namespace cvx::platform {

// The argument as it must stand on the command line: unchanged when it holds
// no blank, tab, line break or double quote and is not empty; otherwise in
// double quotes, with each double quote escaped by a backslash and the
// backslashes before a double quote (or before the closing quote) doubled.
std::string quote_windows_argument(std::string_view argument);

// The arguments quoted and joined with single blanks (the program's own name
// not included).
std::string windows_command_line(const std::vector<std::string>& arguments);

}  // namespace cvx::platform
