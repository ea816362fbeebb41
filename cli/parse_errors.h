// What a command line that could not be parsed did wrong, said in one line:
// an unknown command or option is named (with the nearest known name when
// one is close), rather than the requirement it left unmet.
#pragma once

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace tandra::cli {

// `commands`, where given, are the program's commands, in their order:
// those the errors name, whichever of them `app` was built with.
std::string DescribeParseError(const CLI::App& app, const CLI::ParseError& error,
                               const std::vector<std::string>* commands = nullptr);

// "Try 'tandra-cli check --help' for more information.": the help of the
// innermost command given.
std::string HelpHint(const CLI::App& app);

// The known name nearest to `typed` (at most a third of its letters wrong,
// and no more than 3), or "" when none is that close.
std::string NearestName(const std::string& typed, const std::vector<std::string>& known);

}  // namespace tandra::cli
