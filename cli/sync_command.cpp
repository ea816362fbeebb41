#include "sync_command.h"

#include <cerrno>

#include "check_command.h"
#include "console_feedback.h"
#include "engine/fs/text.h"
#include "engine/sync/sync_run.h"
#include "not_kept.h"
#include "plan_store.h"
#include "stop_signal.h"
#include "test_seam.h"

namespace tandra::cli {

namespace {

class StderrFailures final : public FailureSink {
 public:
  explicit StderrFailures(ConsoleOutput& output) : output_(output) {}
  void EntryFailed(std::string_view log_line, const FsError& reason) override {
    output_.Error(std::string(log_line) + ": " + reason.Message());
  }
  // Once per run: the copies are done, but their file system dropped some of
  // what was to be kept.
  void MetadataNotKept(std::string_view root, const MetadataLosses& losses) override {
    TellNotKept(output_, root, losses);
  }

 private:
  ConsoleOutput& output_;
};

// A refusal of the run's, with the folder it is about; an empty message is a
// No at the question.
std::string SyncRefusal(const std::string& message, const SyncSetting& setting, const RunMemory& memory,
                        const std::string& plan_folder) {
  if (message.empty()) return "the Sync was not confirmed; nothing was changed";
  if (message == "请先执行检查!") return message + ": " + plan_folder + " holds no Check";
  const std::string deploy = Trim(setting.deploy);
  if (message == "请选择发布目录!") {
    return message + ": " + (deploy.empty() ? std::string("no deploy folder given (--deploy)") : deploy);
  }
  if (message == kDeployNested) return message + ": " + deploy + " and " + memory.SourceRoot;
  const std::string versions = Trim(setting.BackupDir);
  if (message == kBackupNested) return message + ": " + versions + " and " + memory.SourceRoot;
  if (message == kBackupInTarget) return message + ": " + versions;
  return message;
}

}  // namespace

void AddSyncCommand(CLI::App& app, SyncCommand& command, int& exit_status) {
  CLI::App* sync = app.add_subcommand("sync", "Apply the lists of PLAN to the target (or a deploy folder)");
  sync->add_option("--plan", command.plan, "Plan folder written by tandra-cli check")->required()->type_name("PLAN");
  AddSyncOptions(*sync, command.job);
  AddSafetyOptions(*sync, command.job);
  AddSettingSource(*sync, command.job, true);
  sync->add_flag("--yes,-y", command.yes, "Answer the confirmation question with yes");
  sync->add_flag("-n,--dry-run", command.dry_run,
                 "Print what the Sync would do and change nothing (the lists stay as they are)");
  AddOutputOptions(*sync, command.mode, /*verbose=*/false);
  sync->footer(
      "Exit status: 0 every entry done, 1 some entries failed (they stay in their lists) or the lists could not\n"
      "be written back, 2 refused, 4 standard output could not be written, 128 + the signal's number when\n"
      "stopped (130 for Ctrl+C).\n\n"
      "Example:\n"
      "  tandra-cli sync --plan ~/site.plan --dry-run\n"
      "  tandra-cli sync --plan ~/site.plan --delete --yes");
  sync->callback([&command, &exit_status] { exit_status = RunSyncCommand(command); });
}

int RunSyncCommand(const SyncCommand& command) {
  if (!OutputModeFits(command.mode)) return kExitRefused;
  ConsoleOutput output(stdout, stderr, command.mode);
  JsonEvent summary("summary");
  summary.Text("command", "sync").Flag("dry_run", command.dry_run);
  const auto refuse = [&](const std::string& message) {
    output.Error(message);
    summary.Text("outcome", "refused").Text("error", message);
    return FinishCommand(output, summary, StopSignalled() ? StoppedExitStatus() : kExitRefused);
  };
  FsResult<SyncSetting> built = BuildSetting(command.job);
  if (!built) return refuse(config::FailureText(built.error()));
  SyncSetting& setting = built.value();
  InstallStopSignals();
  PlanStore plan(command.plan);
  // A real Sync holds the plan for its whole run, and finds out before the
  // first entry whether it can write the lists back; a dry run shares the
  // plan with other readers only, so that it never reads the roots of one
  // Check with the lists of another, and writes nothing. A plan folder that
  // does not exist holds no Check: the run says so below.
  PlanHeader header;
  {
    const FsStatus opened = command.dry_run ? plan.OpenForReading() : plan.Open(/*create=*/false);
    if (!opened && opened.error().code != ENOENT) return refuse(opened.error().Message());
  }
  FsResult<PlanHeader> remembered = plan.ReadHeader();
  if (remembered) {
    header = remembered.value();
  } else if (remembered.error().code != ENOENT) {
    return refuse("cannot read the plan: " + remembered.error().Message());
  }
  ConsoleFeedback feedback(output);
  for (ResultList list : {ResultList::New, ResultList::Update, ResultList::Delete}) {
    FsResult<std::vector<std::string>> lines = plan.ReadList(list);
    if (!lines) return refuse("cannot read the plan: " + lines.error().Message());
    feedback.lists().Of(list) = std::move(lines.value());
  }
  if (header.check_stopped) {
    output.Error("the Check that wrote this plan was stopped before it finished; its lists hold only what it had "
                 "found: " +
                 plan.folder());
  }
  if (command.yes) feedback.SetAnswer([](std::string_view) { return true; });
  feedback.SetDryRun(command.dry_run);
  StderrFailures failures(output);
  RunExtras extras;
  extras.own_paths = OwnPaths(command.job, plan.folder());
  extras.flush_calls = TestFlushCalls();
  extras.observer = &feedback;
  extras.dry_run = command.dry_run;
  const SyncSummary result =
      RunSync(setting, feedback, header.memory, SystemClock(), command.dry_run ? nullptr : &failures, extras);
  if (result.outcome == RunOutcome::Refused) {
    return refuse(SyncRefusal(feedback.Refusal(), setting, header.memory, plan.folder()));
  }

  summary.Text("outcome", OutcomeName(result.outcome))
      .Text("source", header.memory.SourceRoot)
      .Text("target", header.memory.TargetRoot);
  if (setting.UpdateToOther) summary.Text("deploy", header.memory.DeployRoot);
  summary.Number("done", result.done).Number("failed", result.failed);
  const bool stopped = result.outcome == RunOutcome::Stopped || StopSignalled();
  if (command.dry_run) {
    output.Text("dry run: " + std::to_string(result.done) + " entries would be done, " +
                std::to_string(result.failed) + " would fail; nothing was changed");
    return FinishCommand(output, summary, stopped ? StoppedExitStatus() : kExitDone);
  }
  const bool saved = FinishRun(plan, feedback, header, /*new_check=*/false);
  int64_t left = 0;
  for (ResultList list : {ResultList::New, ResultList::Update, ResultList::Delete}) {
    left += static_cast<int64_t>(feedback.lists().Of(list).size());
  }
  summary.Number("left", left).Text("plan", plan.folder()).Flag("plan_saved", saved);
  int status = kExitDone;
  if (stopped) {
    status = StoppedExitStatus();
  } else if (result.failed > 0 || !saved) {
    status = kExitFailed;
  }
  return FinishCommand(output, summary, status);
}

}  // namespace tandra::cli
