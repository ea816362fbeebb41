// `tandra-cli check`: runs a Check from command-line options (or a named
// setting) and stores its result in a plan folder for a later `sync`.
#pragma once

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "console_output.h"
#include "engine/run_summary.h"
#include "job_options.h"
#include "plan_store.h"

namespace tandra::cli {

// Exit statuses shared by the commands.
inline constexpr int kExitDone = 0;
inline constexpr int kExitFailed = 1;   // entries failed, or the plan could not be written
inline constexpr int kExitRefused = 2;  // bad arguments, a validation message, or a plan that cannot be used
// The Check completed, but some folders could not be read, or some names
// (with a CR or LF) cannot be listed.
inline constexpr int kExitUnread = 3;
// The run did all its work and saved its plan, but standard output could not
// be written (a closed pipe, a full disk).
inline constexpr int kExitOutputFailed = 4;
// A Sync refused because it would delete more than --max-delete allows, or,
// without a limit, every file of the target; nothing was changed.
inline constexpr int kExitTooManyDeletes = 5;
// A stop signal ends a run with 128 + its number (130 for Ctrl+C, 143 for
// SIGTERM, 129 for SIGHUP): StoppedExitStatus().

struct CheckCommand {
  JobOptions job;
  std::string plan;
  OutputMode mode;
};

void AddCheckCommand(CLI::App& app, CheckCommand& command, int& exit_status);

int RunCheckCommand(const CheckCommand& command);

// -q, --json (and with `verbose`, -v) of check and sync.
void AddOutputOptions(CLI::App& command, OutputMode& mode, bool verbose);
// False, having said why, when -q is given with --json or -v.
bool OutputModeFits(const OutputMode& mode);

// The program's own files that a run passes over: the plan folder, the INI
// file of `job` and the window's log file.
std::vector<std::string> OwnPaths(const JobOptions& job, const std::string& plan_folder);

// The end of every check and sync that got past its arguments: under --json
// the "summary" event (`summary` with "exit_status" added), then standard
// output flushed. A run that went well but could not write standard output
// says so on standard error and ends with kExitOutputFailed.
int FinishCommand(ConsoleOutput& output, JsonEvent& summary, int status);

// "1.2 s", "3 min 4 s", "1 h 2 min" for people.
std::string FormatSeconds(int64_t ms);

// The lists' entries and bytes in the summary event: "<list>_bytes" and, for
// a Sync, "<list>_bytes_done", then "elapsed_ms"; and, for people, one line
// such as "plan: 12 new (3.4 MiB), 5 to update (1.2 MiB), 50 to delete
// (800 B) in 1.2 s" (a Check) or "done: 12 of 12 new (3.4 MiB of 3.4 MiB), ..."
// (a Sync).
void TellCounts(ConsoleOutput& output, JsonEvent& summary, const RunSummary& result, bool sync, bool text = true);

}  // namespace tandra::cli
