// `tandra-cli sync`: applies the lists of a plan folder with the roots that
// the Check remembered there, and writes back what failed.
#pragma once

#include <string>

#include <CLI/CLI.hpp>

namespace tandra::cli {

struct SyncOptions {
  std::string plan;
  bool delete_extra = false;
  bool keep_readonly = false;
  std::string deploy;
  bool yes = false;
};

void AddSyncCommand(CLI::App& app, SyncOptions& options, int& exit_status);

int RunSyncCommand(const SyncOptions& options);

}  // namespace tandra::cli
