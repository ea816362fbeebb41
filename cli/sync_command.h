// `tandra-cli sync`: applies the lists of a plan folder with the roots that
// the Check remembered there, and writes back what failed. With --dry-run it
// only says what it would do.
#pragma once

#include <string>

#include <CLI/CLI.hpp>

#include "console_output.h"
#include "job_options.h"

namespace tandra::cli {

struct SyncCommand {
  JobOptions job;
  std::string plan;
  bool yes = false;
  bool dry_run = false;
  OutputMode mode;
};

void AddSyncCommand(CLI::App& app, SyncCommand& command, int& exit_status);

int RunSyncCommand(const SyncCommand& command);

}  // namespace tandra::cli
