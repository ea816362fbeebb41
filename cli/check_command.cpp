/*
 * Takes a check from its parsed options to an exit status, and holds the helpers for options, own
 * paths, summary and exit status that the header declares. AddCheckCommand binds the options to a
 * CheckCommand, and its callback hands that to RunCheckCommand. There the setting is built, the
 * folders are validated and the plan is opened before anything is scanned; during RunCheck the
 * feedback, the moves and the facts fill up, and FinishRun saves them. Once the output mode is
 * accepted, the returns of RunCheckCommand go through Refuse or Finish, so the summary event and
 * the flush are not skipped.
 */
#include "check_command.h"

#include <cstdio>
#include <cstring>
#include <variant>

#include "config/app_files.h"
#include "command_run.h"
#include "console_feedback.h"
#include "engine/check/check_run.h"
#include "engine/fs/root_paths.h"
#include "engine/failure_sink.h"
#include "plan_store.h"
#include "stop_signal.h"

namespace tandra::cli {

namespace {

// A refusal of the Check's, with the folders it is about.
std::string CheckRefusal(const Refusal& refusal) {
  const std::string message(RefusalText(refusal.kind));
  switch (refusal.kind) {
    case RefusalKind::NoSource: return message + ": no source folder given (--source)";
    case RefusalKind::NoTarget: return message + ": no target folder given (--target)";
    default: break;
  }
  std::string text = message;
  // The first path follows a colon and later ones "and": two paths give "message: /a and /b", none
  // leaves the message alone.
  for (size_t i = 0; i < refusal.paths.size(); ++i) text += (i == 0 ? ": " : " and ") + refusal.paths[i];
  return text;
}

// Names every folder that could not be read, with the system's reason, and
// every entry whose name no list line can hold: on standard error, and as an
// "unreadable" or "unlistable" event.
class UnreadFolders final : public FailureSink {
 public:
  explicit UnreadFolders(ConsoleOutput& output) : output_(output) {}
  void EntryFailed(std::string_view log_line, const FsError& reason) override {
    output_.Error(std::string(log_line) + ": " + reason.Message());
    // The reason may be the engine's own text, so the error number and the system's wording go
    // along in fields of their own.
    output_.Event(JsonEvent("unreadable")
                      .Text("path", reason.path)
                      .Text("reason", ReasonText(reason))
                      .Number("errno", reason.code)
                      .Text("strerror", std::strerror(reason.code)));
  }
  // The log line shows the name's CR and LF escaped; the path itself, with
  // its line breaks, goes only into the event.
  void NameNotListed(std::string_view log_line, const FsError& reason) override {
    output_.Error(std::string(log_line) + ": " + ReasonText(reason));
    output_.Event(JsonEvent("unlistable").Text("path", reason.path).Text("reason", ReasonText(reason)));
  }

 private:
  ConsoleOutput& output_;
};

}  // namespace

// The flags write into `mode` when the command line is parsed, so `mode` must still exist then.
void AddOutputOptions(CLI::App& c, OutputMode& mode, bool verbose) {
  c.add_flag("-q,--quiet", mode.quiet, "Print nothing but errors (on standard error)");
  c.add_flag("--json", mode.json, "Write one JSON object per line for every event instead of text");
  if (verbose) c.add_flag("-v,--verbose", mode.verbose, "Also print why each entry was listed");
}

// The constructor of CommandRun calls this before any work starts. When --json and -v are both
// given with -q, the message names --json.
bool OutputModeFits(const OutputMode& mode) {
  if (!mode.quiet || (!mode.json && !mode.verbose)) return true;
  PrintError(stderr, std::string("-q cannot go with ") + (mode.json ? "--json" : "-v"));
  return false;
}

// The callback runs while the arguments are parsed and keeps references to `command` and
// `exit_status`, so both must outlive the parsing. The status travels through `exit_status`
// because a callback returns nothing.
void AddCheckCommand(CLI::App& app, CheckCommand& command, int& exit_status) {
  CLI::App* check = app.add_subcommand("check", "Compare SOURCE with TARGET and write the three lists to PLAN");
  check->add_option("--plan", command.plan, "Plan folder for the lists (made when missing)")
      ->required()
      ->type_name("PLAN");
  AddCheckOptions(*check, command.job);
  AddSettingSource(*check, command.job, true);
  AddOutputOptions(*check, command.mode, /*verbose=*/true);
  check->footer(
      "Exit status: 0 done, 1 the plan could not be written, 2 refused, 3 done but some folders could not be\n"
      "read or some names hold a line break (CR or LF) and cannot be listed, 4 standard output could not be\n"
      "written, 128 + the signal's number when stopped (130 for Ctrl+C).\n\n"
      "Example:\n"
      "  tandra-cli check --source ~/site --target /media/usb/site --plan ~/site.plan \\\n"
      "      --exclude 'tmp;bak' --dir-exclude '/.git/;/cache/'");
  check->callback([&command, &exit_status] { exit_status = RunCheckCommand(command); });
}

// With make_folder false, asking for these paths is not meant to create the folders they lie in.
std::vector<std::string> OwnPaths(const JobOptions& job, const std::string& plan_folder) {
  return {plan_folder, IniPathOf(job, /*make_folder=*/false), config::AppLogPath(/*make_folder=*/false)};
}

// The event must precede the flush, or it could stay in the buffer and its write failure would go
// unnoticed. It therefore carries `status` as passed in, before the flush can change the result.
int FinishCommand(ConsoleOutput& output, JsonEvent& summary, int status) {
  output.Event(summary.Number("exit_status", status));
  if (output.Flush()) return status;
  PrintError(stderr, std::string("cannot write to standard output (") + std::strerror(output.FailureCode()) +
                         "); the run went on to its end");
  // A lost output replaces just the statuses of a completed run: 0 and 3 become 4, while 1, 2 or
  // 130 stay, as they say something more important.
  return status == kExitDone || status == kExitUnread ? kExitOutputFailed : status;
}

// Above a minute the units are cut, not rounded: 184,500 ms gives 3 min and 184 % 60 = 4 s, and
// 3,725,000 ms gives 1 h and 62 % 60 = 2 min. A negative time counts as zero.
std::string FormatSeconds(int64_t ms) {
  if (ms < 0) ms = 0;
  char text[48];
  if (ms < 60'000) {
    std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(ms) / 1000);
  } else if (ms < 3'600'000) {
    std::snprintf(text, sizeof text, "%lld min %lld s", static_cast<long long>(ms / 60'000),
                  static_cast<long long>(ms / 1000 % 60));
  } else {
    std::snprintf(text, sizeof text, "%lld h %lld min", static_cast<long long>(ms / 3'600'000),
                  static_cast<long long>(ms / 60'000 % 60));
  }
  return text;
}

// Fills the summary whatever the output mode; `text` governs just the line for people.
void TellCounts(ConsoleOutput& output, JsonEvent& summary, const RunSummary& result, bool sync, bool text) {
  static const char* const kBytes[] = {"new_bytes", "update_bytes", "delete_bytes"};
  static const char* const kBytesDone[] = {"new_bytes_done", "update_bytes_done", "delete_bytes_done"};
  static const char* const kWords[] = {"new", "to update", "to delete"};
  std::string line = sync ? "done:" : "plan:";
  for (ResultList list : kResultLists) {
    // The list's enum value indexes the three name tables, so their order must follow that of
    // ResultList. The separator below likewise expects the list with value 0 to come first.
    const int i = static_cast<int>(list);
    const ListCounts& counts = result.Of(list);
    summary.Number(kBytes[i], static_cast<int64_t>(counts.bytes));
    if (sync) summary.Number(kBytesDone[i], static_cast<int64_t>(counts.bytes_done));
    line += i == 0 ? " " : ", ";
    if (sync) {
      line += std::to_string(counts.done) + " of " + std::to_string(counts.listed) + " " + kWords[i] + " (" +
              FormatBytes(counts.bytes_done) + " of " + FormatBytes(counts.bytes) + ")";
    } else {
      line += std::to_string(counts.listed) + " " + kWords[i] + " (" + FormatBytes(counts.bytes) + ")";
    }
  }
  summary.Number("elapsed_ms", result.elapsed_ms);
  if (text) output.Text(line + " in " + FormatSeconds(result.elapsed_ms));
}

int RunCheckCommand(const CheckCommand& command) {
  CommandRun run("check", command.mode);
  // The constructor has already printed why the flags clash, so this return adds no message and no
  // summary.
  if (!run.usable()) return kExitRefused;
  ConsoleOutput& output = run.output();
  FsResult<SyncSetting> built = BuildSetting(command.job);
  if (!built) return run.Refuse(config::FailureText(built.error()));
  SyncSetting& setting = built.value();
  PlanStore plan(command.plan);
  // Installed before the folders are validated, so that a signal from here on can be noticed
  // through StopSignalled(), which Refuse, the polls of the scan and the end of this function ask.
  InstallStopSignals();
  std::variant<CheckJob, Refusal> prepared = PrepareCheck(setting);
  if (const Refusal* refusal = std::get_if<Refusal>(&prepared)) return run.Refuse(CheckRefusal(*refusal));
  // `job` refers into `prepared`, which must stay alive and unchanged until RunCheck returns.
  const CheckJob& job = std::get<CheckJob>(prepared);
  // The plan is opened, locked and found writable once the folders passed
  // validation, and before anything is scanned.
  if (const FsStatus opened = plan.Open(/*create=*/true); !opened) return run.Refuse(opened.error().Message());
  // The folder is resolved after Open, which may have just created it. Only an identical folder is
  // refused here: a plan folder inside one of the roots is accepted, and OwnPaths below makes the
  // run pass over it.
  FsResult<std::string> folder = ResolveFolder(plan.folder());
  if (folder && (PlaceFolders(folder.value(), job.source_root) == Placement::Same ||
                 PlaceFolders(folder.value(), job.target_root) == Placement::Same)) {
    return run.Refuse("the plan folder is the source or the target folder: " + plan.folder());
  }

  ConsoleFeedback feedback(output);
  // Must come before the first line is appended, because AppendLine picks the packed or the plain
  // store by this switch.
  feedback.PackLists();
  feedback.log().SpillInto(plan.folder());
  UnreadFolders unread(output);
  PlanFacts facts;
  std::vector<PlanMove> moves;
  RunOptions options;
  // The options hold bare pointers to locals of this function, which have to outlive RunCheck.
  // `feedback` is passed both here, as the observer of entries, and to RunCheck itself, as the
  // receiver of lines and stop polls.
  options.moves = &moves;
  options.own_paths = OwnPaths(command.job, plan.folder());
  options.observer = &feedback;
  options.failures = &unread;
  options.facts = &facts;
  feedback.SetBusy(true);
  const RunSummary result = RunCheck(setting, job, feedback, options);
  feedback.SetBusy(false);
  // A stop signal that came at the very end stops it too: the outcome, the
  // texts, the plan and the exit status all say so.
  const bool stopped = result.outcome == RunOutcome::Stopped || StopSignalled();
  if (!stopped) feedback.Tell("检查完成!");

  PlanHeader header;
  header.memory.SourceRoot = result.source_root;
  header.memory.TargetRoot = result.target_root;
  header.memory.RunStarted = result.started;
  // The count of a stopped Check may cover just a part of the target, so the plan gets -1 instead
  // of a number that looks complete.
  header.memory.TargetFiles = stopped ? -1 : result.target_files;
  header.check_stopped = stopped;
  // A stopped Check is saved too, with its partial lists and check_stopped set. The save has to
  // come before the summary, which reports whether it worked.
  const bool saved = FinishRun(plan, feedback, header, result, /*new_check=*/true, /*lasting=*/true, &facts, &moves);
  run.summary()
      .Text("outcome", OutcomeName(stopped ? RunOutcome::Stopped : result.outcome))
      .Text("source", result.source_root)
      .Text("target", result.target_root)
      .Number("new", result.Of(ResultList::New).listed)
      .Number("update", result.Of(ResultList::Update).listed)
      .Number("delete", result.Of(ResultList::Delete).listed)
      .Number("unreadable", result.unreadable)
      .Number("unlistable", result.unlistable)
      .Number("target_files", result.target_files)
      .Number("move", static_cast<int64_t>(moves.size()))
      .Text("plan", plan.folder())
      .Flag("plan_saved", saved);
  TellCounts(output, run.summary(), result, /*sync=*/false);
  // The first matching case wins: a stop outranks a failed save, and that outranks unread folders.
  // A run stopped by Ctrl+C whose plan could not be written ends with 130, and "plan_saved" tells
  // the rest.
  int status = kExitDone;
  if (stopped) {
    status = StoppedExitStatus();
  } else if (!saved) {
    status = kExitFailed;
  } else if (result.unreadable > 0 || result.unlistable > 0) {
    status = kExitUnread;
  }
  return run.Finish(status);
}

}  // namespace tandra::cli
