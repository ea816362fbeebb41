#include "sync_command.h"

#include <cerrno>
#include <optional>
#include <variant>

#include "check_command.h"
#include "command_run.h"
#include "console_feedback.h"
#include "engine/failure_sink.h"
#include "engine/sync/plan_overview.h"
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

// A refusal of the Sync's, with the folders it is about.
std::string SyncRefusal(const Refusal& refusal, const std::string& plan_folder) {
  const std::string message(RefusalText(refusal.kind));
  switch (refusal.kind) {
    case RefusalKind::NoCheck: return message + ": " + plan_folder + " holds no Check";
    case RefusalKind::NoDeploy:
      if (refusal.paths.empty()) return message + ": no deploy folder given (--deploy)";
      break;
    default: break;
  }
  std::string text = message;
  for (size_t i = 0; i < refusal.paths.size(); ++i) text += (i == 0 ? ": " : " and ") + refusal.paths[i];
  return text;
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
      "be written back, 2 refused, 4 standard output could not be written, 5 refused: it would delete more files\n"
      "than --max-delete allows (without a limit: every file of the target), 128 + the signal's number when\n"
      "stopped (130 for Ctrl+C).\n\n"
      "Example:\n"
      "  tandra-cli sync --plan ~/site.plan --dry-run\n"
      "  tandra-cli sync --plan ~/site.plan --delete --yes");
  sync->callback([&command, &exit_status] { exit_status = RunSyncCommand(command); });
}

int RunSyncCommand(const SyncCommand& command) {
  CommandRun run("sync", command.mode);
  if (!run.usable()) return kExitRefused;
  ConsoleOutput& output = run.output();
  run.summary().Flag("dry_run", command.dry_run);
  FsResult<SyncSetting> built = BuildSetting(command.job);
  if (!built) return run.Refuse(config::FailureText(built.error()));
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
    if (!opened && opened.error().code != ENOENT) return run.Refuse(opened.error().Message());
  }
  FsResult<PlanHeader> remembered = plan.ReadHeader();
  if (remembered) {
    header = remembered.value();
  } else if (remembered.error().code != ENOENT) {
    return run.Refuse("cannot read the plan: " + remembered.error().Message());
  }
  ConsoleFeedback feedback(output);
  // A dry run leaves even an unnamed file out of the plan folder.
  if (!command.dry_run) feedback.log().SpillInto(plan.folder());
  for (ResultList list : kResultLists) {
    FsResult<std::vector<std::string>> lines = plan.ReadList(list);
    if (!lines) return run.Refuse("cannot read the plan: " + lines.error().Message());
    feedback.lists().Of(list) = std::move(lines.value());
  }
  PlanFacts facts;
  if (const FsStatus read = plan.ReadFacts(facts); !read) {
    return run.Refuse("cannot read the plan: " + read.error().Message());
  }
  FsResult<std::vector<PlanMove>> read_moves = plan.ReadMoves();
  if (!read_moves) return run.Refuse("cannot read the plan: " + read_moves.error().Message());
  std::vector<PlanMove> moves = std::move(read_moves.value());
  if (header.check_stopped) {
    output.Error("the Check that wrote this plan was stopped before it finished; its lists hold only what it had "
                 "found: " +
                 plan.folder());
  }
  std::variant<SyncJob, Refusal> prepared = PrepareSync(setting, header.memory, command.dry_run);
  if (const Refusal* refusal = std::get_if<Refusal>(&prepared)) {
    return run.Refuse(SyncRefusal(*refusal, plan.folder()));
  }
  const SyncJob& job = std::get<SyncJob>(prepared);
  // The lists lent to the overview and taken back: never copied.
  std::vector<std::string> lists[3];
  for (ResultList list : kResultLists) lists[static_cast<int>(list)] = std::move(feedback.lists().Of(list));
  const PlanOverview overview = DescribePlan(setting, job, lists, &facts, &moves);
  for (ResultList list : kResultLists) feedback.lists().Of(list) = std::move(lists[static_cast<int>(list)]);
  // What the Sync is about to do, before it is asked or refused.
  if (command.dry_run || !command.yes) {
    for (const std::string& line : OverviewLines(overview)) output.Text(line);
  }
  if (const std::optional<Refusal> refused = DeletionRefusal(setting, overview)) {
    run.summary().Number("delete_files", refused->deletions->files).Number("target_files", refused->deletions->target_files);
    return run.Refuse(std::string(RefusalText(refused->kind)) + " " + DeletionRefusalDetail(*refused->deletions) +
                          " (--max-delete)",
                      kExitTooManyDeletes);
  }
  // A dry run changes nothing, so there is nothing to confirm.
  if (!command.dry_run && !command.yes) {
    const std::optional<bool> yes = AskOnTerminal(output, QuestionText(job.question), "确认");
    if (!yes) return run.Refuse("no terminal to confirm on; pass --yes to apply the lists");
    if (!*yes) return run.Refuse("the Sync was not confirmed; nothing was changed");
  }

  feedback.SetDryRun(command.dry_run);
  StderrFailures failures(output);
  RunOptions options;
  options.own_paths = OwnPaths(command.job, plan.folder());
  options.observer = &feedback;
  options.failures = command.dry_run ? nullptr : &failures;
  options.dry_run = command.dry_run;
  options.facts = &facts;
  options.moves = &moves;
  RunSeams seams;
  seams.flushes = TestFlushCalls();
  seams.entry = TestEntrySeam();
  feedback.SetBusy(true);
  const RunSummary result = RunSync(setting, job, feedback, options, SystemClock(), seams);
  feedback.SetBusy(false);
  // A stop signal that came at the very end stops it too: the outcome, the
  // texts and the exit status all say so.
  const bool stopped = result.outcome == RunOutcome::Stopped || StopSignalled();
  if (!stopped) feedback.Tell("同步完成!");

  if (setting.UpdateToOther) header.memory.DeployRoot = result.deploy_root;
  run.summary()
      .Text("outcome", OutcomeName(stopped ? RunOutcome::Stopped : result.outcome))
      .Text("source", result.source_root)
      .Text("target", result.target_root);
  if (setting.UpdateToOther) run.summary().Text("deploy", result.deploy_root);
  run.summary().Number("done", result.done()).Number("failed", result.failed());
  if (result.outcome == RunOutcome::Refused) return run.Refuse(std::string(RefusalText(result.refusal->kind)));
  // A dry run showed what it would do before it began.
  TellCounts(output, run.summary(), result, /*sync=*/true, /*text=*/!command.dry_run);
  if (command.dry_run) {
    output.Text("dry run: " + std::to_string(result.done()) + " entries would be done, " +
                std::to_string(result.failed()) + " would fail; nothing was changed");
    return run.Finish(stopped ? StoppedExitStatus() : kExitDone);
  }
  const bool saved = FinishRun(plan, feedback, header, result, /*new_check=*/false, /*lasting=*/job.durable, nullptr, &moves);
  int64_t left = 0;
  for (ResultList list : kResultLists) left += static_cast<int64_t>(feedback.lists().Of(list).size());
  left += static_cast<int64_t>(moves.size());
  run.summary().Number("moved", result.moves.done).Number("moves_failed", result.moves.failed);
  run.summary().Number("left", left).Text("plan", plan.folder()).Flag("plan_saved", saved);
  int status = kExitDone;
  if (stopped) {
    status = StoppedExitStatus();
  } else if (result.failed() > 0 || result.moves.failed > 0 || !saved) {
    status = kExitFailed;
  }
  return run.Finish(status);
}

}  // namespace tandra::cli
