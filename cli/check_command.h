// `tandra-cli check`: runs a Check from command-line options (or a named
// setting) and stores its result in a plan folder for a later `sync`.
#pragma once

#include <string>

#include <CLI/CLI.hpp>

#include "job_options.h"

namespace tandra::cli {

// Exit statuses shared by the commands.
inline constexpr int kExitDone = 0;
inline constexpr int kExitFailed = 1;   // entries failed, or the plan could not be written
inline constexpr int kExitRefused = 2;  // bad arguments or a validation message
inline constexpr int kExitUnread = 3;   // the Check completed, but some folders could not be read
inline constexpr int kExitStopped = 130;

struct CheckCommand {
  JobOptions job;
  std::string plan;
};

void AddCheckCommand(CLI::App& app, CheckCommand& command, int& exit_status);

int RunCheckCommand(const CheckCommand& command);

}  // namespace tandra::cli
