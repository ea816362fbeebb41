#include "check_command.h"

#include <cstring>

#include "config/app_files.h"
#include "console_feedback.h"
#include "engine/check/check_run.h"
#include "engine/fs/root_paths.h"
#include "engine/fs/text.h"
#include "plan_store.h"
#include "stop_signal.h"

namespace tandra::cli {

namespace {

// A refusal of the engine's, with the folders it is about.
std::string CheckRefusal(const std::string& message, const SyncSetting& setting) {
  const std::string source = Trim(setting.source);
  const std::string target = Trim(setting.target);
  if (message == "请选择源文件夹!") return message + ": no source folder given (--source)";
  if (message == "请选择目标文件夹!") return message + ": no target folder given (--target)";
  if (message == kSourceUnreadable) return message + ": " + source;
  if (message == kTargetInvalid) return message + ": " + target;
  if (message == kRootsNested) return message + ": " + source + " and " + target;
  return message;
}

// Names every folder that could not be read, with the system's reason: on
// standard error, and as an "unreadable" event.
class UnreadFolders final : public FailureSink {
 public:
  explicit UnreadFolders(ConsoleOutput& output) : output_(output) {}
  void EntryFailed(std::string_view log_line, const FsError& reason) override {
    output_.Error(std::string(log_line) + ": " + reason.Message());
    output_.Event(JsonEvent("unreadable")
                      .Text("path", reason.path)
                      .Text("reason", ReasonText(reason))
                      .Number("errno", reason.code)
                      .Text("strerror", std::strerror(reason.code)));
    ++count_;
  }
  int count() const { return count_; }

 private:
  ConsoleOutput& output_;
  int count_ = 0;
};

}  // namespace

void AddOutputOptions(CLI::App& c, OutputMode& mode, bool verbose) {
  c.add_flag("-q,--quiet", mode.quiet, "Print nothing but errors (on standard error)");
  c.add_flag("--json", mode.json, "Write one JSON object per line for every event instead of text");
  if (verbose) c.add_flag("-v,--verbose", mode.verbose, "Also print why each entry was listed");
}

bool OutputModeFits(const OutputMode& mode) {
  if (!mode.quiet || (!mode.json && !mode.verbose)) return true;
  PrintError(stderr, std::string("-q cannot go with ") + (mode.json ? "--json" : "-v"));
  return false;
}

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
      "read, 4 standard output could not be written, 128 + the signal's number when stopped (130 for Ctrl+C).\n\n"
      "Example:\n"
      "  tandra-cli check --source ~/site --target /media/usb/site --plan ~/site.plan \\\n"
      "      --exclude 'tmp;bak' --dir-exclude '/.git/;/cache/'");
  check->callback([&command, &exit_status] { exit_status = RunCheckCommand(command); });
}

std::vector<std::string> OwnPaths(const JobOptions& job, const std::string& plan_folder) {
  return {plan_folder, IniPathOf(job, /*make_folder=*/false), config::AppLogPath(/*make_folder=*/false)};
}

int FinishCommand(ConsoleOutput& output, JsonEvent& summary, int status) {
  output.Event(summary.Number("exit_status", status));
  if (output.Flush()) return status;
  PrintError(stderr, std::string("cannot write to standard output (") + std::strerror(output.FailureCode()) +
                         "); the run went on to its end");
  return status == kExitDone || status == kExitUnread ? kExitOutputFailed : status;
}

int RunCheckCommand(const CheckCommand& command) {
  if (!OutputModeFits(command.mode)) return kExitRefused;
  ConsoleOutput output(stdout, stderr, command.mode);
  JsonEvent summary("summary");
  summary.Text("command", "check");
  const auto refuse = [&](const std::string& message) {
    output.Error(message);
    summary.Text("outcome", "refused").Text("error", message);
    return FinishCommand(output, summary, StopSignalled() ? StoppedExitStatus() : kExitRefused);
  };
  FsResult<SyncSetting> built = BuildSetting(command.job);
  if (!built) return refuse(config::FailureText(built.error()));
  SyncSetting& setting = built.value();
  PlanStore plan(command.plan);
  InstallStopSignals();
  ConsoleFeedback feedback(output);
  RunExtras extras;
  extras.own_paths = OwnPaths(command.job, plan.folder());
  extras.observer = &feedback;
  std::string plan_refusal;
  // The plan is opened, locked and found writable once the folders passed
  // validation, and before anything is scanned.
  extras.ready = [&plan, &plan_refusal](const RunMemory& roots) {
    if (const FsStatus opened = plan.Open(/*create=*/true); !opened) {
      plan_refusal = opened.error().Message();
      return false;
    }
    FsResult<std::string> folder = ResolveFolder(plan.folder());
    if (folder && (PlaceFolders(folder.value(), roots.SourceRoot) == Placement::Same ||
                   PlaceFolders(folder.value(), roots.TargetRoot) == Placement::Same)) {
      plan_refusal = "the plan folder is the source or the target folder: " + plan.folder();
      return false;
    }
    return true;
  };
  RunMemory memory;
  UnreadFolders unread(output);
  extras.failures = &unread;
  const RunOutcome outcome = RunCheck(setting, feedback, memory, SystemClock(), extras);
  if (outcome == RunOutcome::Refused) {
    return refuse(plan_refusal.empty() ? CheckRefusal(feedback.Refusal(), setting) : plan_refusal);
  }

  const PlanHeader header{memory, outcome == RunOutcome::Stopped};
  const bool saved = FinishRun(plan, feedback, header, /*new_check=*/true);
  summary.Text("outcome", OutcomeName(outcome))
      .Text("source", memory.SourceRoot)
      .Text("target", memory.TargetRoot)
      .Number("new", static_cast<int64_t>(feedback.lists().new_lines.size()))
      .Number("update", static_cast<int64_t>(feedback.lists().update_lines.size()))
      .Number("delete", static_cast<int64_t>(feedback.lists().delete_lines.size()))
      .Number("unreadable", unread.count())
      .Text("plan", plan.folder())
      .Flag("plan_saved", saved);
  int status = kExitDone;
  if (outcome == RunOutcome::Stopped || StopSignalled()) {
    status = StoppedExitStatus();
  } else if (!saved) {
    status = kExitFailed;
  } else if (unread.count() > 0) {
    status = kExitUnread;
  }
  return FinishCommand(output, summary, status);
}

}  // namespace tandra::cli
