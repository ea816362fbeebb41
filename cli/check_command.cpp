#include "check_command.h"

#include <unistd.h>

#include <cstdio>

#include "console_feedback.h"
#include "engine/check_run.h"
#include "plan_store.h"
#include "stop_signal.h"

namespace tandra::cli {

namespace {

// Names every folder that could not be read, with the system's reason.
class UnreadFolders final : public FailureSink {
 public:
  void EntryFailed(std::string_view log_line, const FsError& reason) override {
    std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(log_line.size()), log_line.data(), reason.Message().c_str());
    ++count_;
  }
  int count() const { return count_; }

 private:
  int count_ = 0;
};

}  // namespace

void AddCheckCommand(CLI::App& app, CheckCommand& command, int& exit_status) {
  CLI::App* check = app.add_subcommand("check", "Compare SOURCE with TARGET and write the three lists to PLAN");
  check->add_option("--plan", command.plan, "Plan folder for the lists (made when missing)")->required();
  AddCheckOptions(*check, command.job);
  AddSettingSource(*check, command.job, true);
  check->callback([&command, &exit_status] { exit_status = RunCheckCommand(command); });
}

int RunCheckCommand(const CheckCommand& command) {
  SyncSetting setting;
  std::string error;
  if (!BuildSetting(command.job, setting, error)) {
    std::fprintf(stderr, "tandra-cli check: %s\n", error.c_str());
    return kExitRefused;
  }
  const PlanStore plan(command.plan);
  InstallStopSignal();
  ConsoleFeedback feedback(stdout, stderr, isatty(STDERR_FILENO) == 1);
  RunMemory memory;
  UnreadFolders unread;
  const RunOutcome outcome = RunCheck(setting, feedback, memory, SystemClock(), &unread);
  if (outcome == RunOutcome::Refused) return kExitRefused;

  if (!FinishRun("check", plan, feedback, memory)) return kExitFailed;
  if (outcome == RunOutcome::Stopped || StopSignalled()) return kExitStopped;
  if (unread.count() > 0) return kExitUnread;
  return kExitDone;
}

}  // namespace tandra::cli
