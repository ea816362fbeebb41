// `tandra-cli plan export --rsync DIR`: the lists of a plan as files that
// rsync takes (NUL-separated --files-from lists relative to the source root),
// and the rsync command lines that apply the same plan to any number of
// hosts over ssh. Nothing is sent by this program.
#pragma once

#include <string>

#include <CLI/CLI.hpp>

#include "console_output.h"

namespace tandra::cli {

struct PlanCommand {
  std::string plan;
  std::string rsync_dir;
  OutputMode mode;
};

void AddPlanCommand(CLI::App& app, PlanCommand& command, int& exit_status);

int RunPlanExport(const PlanCommand& command);

// `text` quoted for a POSIX shell: as it is when it holds only safe
// characters, else in single quotes.
std::string ShellQuoted(const std::string& text);

}  // namespace tandra::cli
