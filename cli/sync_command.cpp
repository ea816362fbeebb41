#include "sync_command.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "check_command.h"
#include "console_feedback.h"
#include "engine/sync_run.h"
#include "plan_store.h"
#include "stop_signal.h"
#include "test_seam.h"

namespace tandra::cli {

namespace {

class StderrFailures final : public FailureSink {
 public:
  void EntryFailed(std::string_view log_line, const FsError& reason) override {
    std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(log_line.size()), log_line.data(),
                 reason.Message().c_str());
  }
  // Once per run: the copies are done, but their file system dropped some of
  // what was to be kept.
  void MetadataNotKept(std::string_view root, const MetadataLosses& losses) override {
    std::string what;
    const auto add = [&what](bool lost, const char* text) {
      if (!lost) return;
      if (!what.empty()) what += ", ";
      what += text;
    };
    add(losses.mode, "mode bits");
    add(losses.owner, "owner and group");
    add(losses.times, "exact modification times");
    add(losses.xattrs, "extended attributes");
    add(losses.acls, "ACLs");
    std::fprintf(stderr, "tandra-cli sync: the file system under %.*s did not keep: %s\n",
                 static_cast<int>(root.size()), root.data(), what.c_str());
  }
};

}  // namespace

void AddSyncCommand(CLI::App& app, SyncCommand& command, int& exit_status) {
  CLI::App* sync = app.add_subcommand("sync", "Apply the lists of PLAN to the target (or a deploy folder)");
  sync->add_option("--plan", command.plan, "Plan folder written by tandra-cli check")->required();
  AddSyncOptions(*sync, command.job);
  AddSafetyOptions(*sync, command.job);
  AddSettingSource(*sync, command.job, true);
  sync->add_flag("--yes,-y", command.yes, "Answer the confirmation question with yes");
  sync->callback([&command, &exit_status] { exit_status = RunSyncCommand(command); });
}

int RunSyncCommand(const SyncCommand& command) {
  SyncSetting setting;
  std::string error;
  if (!BuildSetting(command.job, setting, error)) {
    std::fprintf(stderr, "tandra-cli sync: %s\n", error.c_str());
    return kExitRefused;
  }
  if (!command.yes && isatty(STDIN_FILENO) != 1) {
    std::fprintf(stderr, "tandra-cli sync: no terminal to confirm on; pass --yes to apply the lists\n");
    return kExitRefused;
  }
  InstallStopSignals();
  PlanStore plan(command.plan);
  // The whole run holds the plan, and finds out before the first entry
  // whether it can write the lists back. A plan folder that does not exist
  // holds no Check: the run says so below.
  PlanHeader header;
  const FsStatus opened = plan.Open(/*create=*/false);
  if (!opened && opened.error().code != ENOENT) {
    std::fprintf(stderr, "tandra-cli sync: %s\n", opened.error().Message().c_str());
    return kExitRefused;
  }
  if (opened) {
    FsResult<PlanHeader> remembered = plan.ReadHeader();
    if (remembered) {
      header = remembered.value();
    } else if (remembered.error().code != ENOENT) {
      std::fprintf(stderr, "tandra-cli sync: cannot read the plan: %s\n", remembered.error().Message().c_str());
      return kExitRefused;
    }
  }
  ConsoleFeedback feedback(stdout, stderr, isatty(STDERR_FILENO) == 1);
  for (ResultList list : {ResultList::New, ResultList::Update, ResultList::Delete}) {
    FsResult<std::vector<std::string>> lines = plan.ReadList(list);
    if (!lines) {
      std::fprintf(stderr, "tandra-cli sync: cannot read the plan: %s\n", lines.error().Message().c_str());
      return kExitRefused;
    }
    feedback.lists().Of(list) = std::move(lines.value());
  }
  if (header.check_stopped) {
    std::fprintf(stderr,
                 "tandra-cli sync: the Check that wrote this plan was stopped before it finished; "
                 "its lists hold only what it had found: %s\n",
                 plan.folder().c_str());
  }
  if (command.yes) feedback.SetAnswer([](std::string_view) { return true; });
  StderrFailures failures;
  RunExtras extras;
  extras.own_paths = OwnPaths(command.job, plan.folder());
  extras.flush_calls = TestFlushCalls();
  const SyncSummary summary = RunSync(setting, feedback, header.memory, SystemClock(), &failures, extras);
  if (summary.outcome == RunOutcome::Refused) return StopSignalled() ? StoppedExitStatus() : kExitRefused;

  const bool saved = FinishRun("sync", plan, feedback, header, /*new_check=*/false);
  if (summary.outcome == RunOutcome::Stopped || StopSignalled()) return StoppedExitStatus();
  if (summary.failed > 0 || !saved) return kExitFailed;
  if (feedback.OutputFailed()) return kExitOutputFailed;
  return kExitDone;
}

}  // namespace tandra::cli
