// `tandra-cli settings list|show|save|delete`: the named settings of the INI
// file that the window uses (or of --ini FILE).
#pragma once

#include <string>

#include <CLI/CLI.hpp>

#include "job_options.h"

namespace tandra::cli {

struct SettingsCommand {
  JobOptions job;
  std::string name;
};

void AddSettingsCommand(CLI::App& app, SettingsCommand& command, int& exit_status);

// `show`'s lines: every key as key=value in its stored order.
std::vector<std::string> DescribeSetting(const SyncSetting& setting);

}  // namespace tandra::cli
