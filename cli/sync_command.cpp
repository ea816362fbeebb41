#include "sync_command.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "check_command.h"
#include "console_feedback.h"
#include "engine/sync_run.h"
#include "plan_store.h"
#include "stop_signal.h"

namespace tandra::cli {

namespace {

class StderrFailures final : public FailureSink {
 public:
  void EntryFailed(std::string_view log_line, const FsError& reason) override {
    std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(log_line.size()), log_line.data(),
                 reason.Message().c_str());
  }
};

}  // namespace

void AddSyncCommand(CLI::App& app, SyncOptions& options, int& exit_status) {
  CLI::App* sync = app.add_subcommand("sync", "Apply the lists of PLAN to the target (or a deploy folder)");
  sync->add_option("--plan", options.plan, "Plan folder written by tandra-cli check")->required();
  sync->add_flag("--delete", options.delete_extra, "Also delete what delete.txt lists (never in deploy mode)");
  sync->add_flag("--keep-readonly", options.keep_readonly,
                 "Leave read-only target files alone (by default they are made writable and replaced)");
  sync->add_option("--deploy", options.deploy,
                   "Deploy mode: write the new and changed files into DIR and leave the target untouched");
  sync->add_flag("--yes,-y", options.yes, "Answer the confirmation question with yes");
  sync->callback([&options, &exit_status] { exit_status = RunSyncCommand(options); });
}

int RunSyncCommand(const SyncOptions& options) {
  if (!options.yes && isatty(STDIN_FILENO) != 1) {
    std::fprintf(stderr, "tandra-cli sync: no terminal to confirm on; pass --yes to apply the lists\n");
    return kExitRefused;
  }
  const PlanStore plan(options.plan);
  RunMemory memory;
  FsResult<RunMemory> remembered = plan.ReadMemory();
  if (remembered) {
    memory = remembered.value();
  } else if (remembered.error().code != ENOENT) {
    std::fprintf(stderr, "tandra-cli sync: cannot read the plan: %s\n", remembered.error().Message().c_str());
    return kExitRefused;
  }
  InstallStopSignal();
  ConsoleFeedback feedback(stdout, stderr, isatty(STDERR_FILENO) == 1);
  for (ResultList list : {ResultList::New, ResultList::Update, ResultList::Delete}) {
    FsResult<std::vector<std::string>> lines = plan.ReadList(list);
    if (!lines) {
      std::fprintf(stderr, "tandra-cli sync: cannot read the plan: %s\n", lines.error().Message().c_str());
      return kExitRefused;
    }
    feedback.lists().Of(list) = std::move(lines.value());
  }
  if (options.yes) feedback.SetAnswer([](std::string_view) { return true; });

  SyncSetting setting;
  setting.FileDelete = options.delete_extra;
  setting.UpdateReadOnly = !options.keep_readonly;
  setting.UpdateToOther = !options.deploy.empty();
  setting.deploy = options.deploy;
  StderrFailures failures;
  const SyncSummary summary = RunSync(setting, feedback, memory, SystemClock(), &failures);
  if (summary.outcome == RunOutcome::Refused) return kExitRefused;

  FsStatus saved = Ok();
  for (ResultList list : {ResultList::New, ResultList::Update, ResultList::Delete}) {
    if (saved) saved = plan.WriteList(list, feedback.lists().Of(list));
  }
  if (saved) saved = plan.WriteMemory(memory);
  if (saved) saved = plan.AppendLog(feedback.log());
  for (ResultList list : {ResultList::New, ResultList::Update, ResultList::Delete}) {
    std::printf("%s\n", feedback.Title(list).c_str());
  }
  std::fflush(stdout);
  if (!saved) {
    std::fprintf(stderr, "tandra-cli sync: cannot write the plan: %s\n", saved.error().Message().c_str());
  }
  if (summary.outcome == RunOutcome::Stopped || StopSignalled()) return kExitStopped;
  if (summary.failed > 0 || !saved) return kExitFailed;
  return kExitDone;
}

}  // namespace tandra::cli
