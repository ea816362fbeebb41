// `tandra-cli versions list|restore`: the dated folders of versions that a
// Sync with --backup left for a target, and bringing one of them back.
#pragma once

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "console_output.h"
#include "job_options.h"

namespace tandra::cli {

struct VersionsCommand {
  JobOptions list_job;     // --target, --backup-dir, --setting, --ini of `list`
  JobOptions job;          // the same and --durable of `restore`
  std::string name;        // the dated folder of `restore`
  std::vector<std::string> paths;  // what of it to restore (empty: all)
  bool force = false;
  OutputMode list_mode;
  OutputMode mode;
};

void AddVersionsCommand(CLI::App& app, VersionsCommand& command, int& exit_status);

int RunVersionsList(const VersionsCommand& command);
int RunVersionsRestore(const VersionsCommand& command);

}  // namespace tandra::cli
