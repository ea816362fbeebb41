#include "check_command.h"

#include <unistd.h>

#include <cstdio>

#include "config/app_files.h"
#include "console_feedback.h"
#include "engine/check_run.h"
#include "engine/root_paths.h"
#include "plan_store.h"
#include "stop_signal.h"

namespace tandra::cli {

void AddCheckCommand(CLI::App& app, CheckCommand& command, int& exit_status) {
  CLI::App* check = app.add_subcommand("check", "Compare SOURCE with TARGET and write the three lists to PLAN");
  check->add_option("--plan", command.plan, "Plan folder for the lists (made when missing)")->required();
  AddCheckOptions(*check, command.job);
  AddSettingSource(*check, command.job, true);
  check->callback([&command, &exit_status] { exit_status = RunCheckCommand(command); });
}

std::vector<std::string> OwnPaths(const JobOptions& job, const std::string& plan_folder) {
  return {plan_folder, IniPathOf(job, /*make_folder=*/false), config::AppLogPath(/*make_folder=*/false)};
}

bool OpenPlan(const char* command, PlanStore& plan, bool create) {
  const FsStatus opened = plan.Open(create);
  if (opened) return true;
  std::fprintf(stderr, "tandra-cli %s: %s\n", command, opened.error().Message().c_str());
  return false;
}

int RunCheckCommand(const CheckCommand& command) {
  SyncSetting setting;
  std::string error;
  if (!BuildSetting(command.job, setting, error)) {
    std::fprintf(stderr, "tandra-cli check: %s\n", error.c_str());
    return kExitRefused;
  }
  PlanStore plan(command.plan);
  InstallStopSignals();
  ConsoleFeedback feedback(stdout, stderr, isatty(STDERR_FILENO) == 1);
  RunExtras extras;
  extras.own_paths = OwnPaths(command.job, plan.folder());
  // The plan is opened, locked and found writable once the folders passed
  // validation, and before anything is scanned.
  extras.ready = [&plan](const RunMemory& roots) {
    if (!OpenPlan("check", plan, /*create=*/true)) return false;
    FsResult<std::string> folder = ResolveFolder(plan.folder());
    if (folder && (PlaceFolders(folder.value(), roots.SourceRoot) == Placement::Same ||
                   PlaceFolders(folder.value(), roots.TargetRoot) == Placement::Same)) {
      std::fprintf(stderr, "tandra-cli check: the plan folder is the source or the target folder: %s\n",
                   plan.folder().c_str());
      return false;
    }
    return true;
  };
  RunMemory memory;
  const RunOutcome outcome = RunCheck(setting, feedback, memory, SystemClock(), extras);
  if (outcome == RunOutcome::Refused) return StopSignalled() ? StoppedExitStatus() : kExitRefused;

  const PlanHeader header{memory, outcome == RunOutcome::Stopped};
  const bool saved = FinishRun("check", plan, feedback, header, /*new_check=*/true);
  if (outcome == RunOutcome::Stopped || StopSignalled()) return StoppedExitStatus();
  if (!saved) return kExitFailed;
  if (feedback.OutputFailed()) return kExitOutputFailed;
  return kExitDone;
}

}  // namespace tandra::cli
