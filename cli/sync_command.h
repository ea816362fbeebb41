// `tandra-cli sync`: applies the lists of a plan folder with the roots that
// the Check remembered there, and writes back what failed.
#pragma once

#include <string>

#include <CLI/CLI.hpp>

#include "job_options.h"

namespace tandra::cli {

struct SyncCommand {
  JobOptions job;
  std::string plan;
  bool yes = false;
};

void AddSyncCommand(CLI::App& app, SyncCommand& command, int& exit_status);

int RunSyncCommand(const SyncCommand& command);

}  // namespace tandra::cli
