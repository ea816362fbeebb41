// `tandra-cli check`: runs a Check from command-line options and stores its
// result in a plan folder for a later `tandra-cli sync`.
#pragma once

#include <string>

#include <CLI/CLI.hpp>

#include "engine/sync_setting.h"

namespace tandra::cli {

// Exit statuses shared by the commands.
inline constexpr int kExitDone = 0;
inline constexpr int kExitFailed = 1;   // entries failed, or the plan could not be written
inline constexpr int kExitRefused = 2;  // bad arguments or a validation message
inline constexpr int kExitStopped = 130;

struct CheckOptions {
  std::string source;
  std::string target;
  std::string plan;
  std::string include;
  std::string exclude;
  std::string dir_include;
  std::string dir_exclude;
  std::string rule;
  std::string since;
};

// "older"|"newer"|"different"|"always" or "0".."3" -> the rule index.
bool ParseRule(const std::string& text, int& index);

// Builds the SyncSetting from the options, starting at the field defaults.
// Returns false with `error` set for a bad --rule or --since.
bool MakeCheckSetting(const CheckOptions& options, SyncSetting& setting, std::string& error);

void AddCheckCommand(CLI::App& app, CheckOptions& options, int& exit_status);

int RunCheckCommand(const CheckOptions& options);

}  // namespace tandra::cli
