#pragma once
// A command line split into arguments by the rules Windows programs apply to their own
// command line (quotes, backslashes before quotes, the program name taken verbatim). The
// job stand-in uses it to turn the one command line it is given into an argument vector.
#include <string>
#include <vector>

namespace tolvane {

std::vector<std::string> split_command_line(const std::string& command_line);

}  // namespace tolvane
