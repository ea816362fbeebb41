#include "check_command.h"

#include <unistd.h>

#include <cstdio>

#include "console_feedback.h"
#include "engine/check_run.h"
#include "plan_store.h"
#include "stop_signal.h"

namespace tandra::cli {

bool ParseRule(const std::string& text, int& index) {
  static const char* const names[] = {"older", "newer", "different", "always"};
  for (int i = 0; i < 4; ++i) {
    if (text == names[i] || text == std::to_string(i)) {
      index = i;
      return true;
    }
  }
  return false;
}

bool MakeCheckSetting(const CheckOptions& options, SyncSetting& setting, std::string& error) {
  setting.source = options.source;
  setting.target = options.target;
  setting.FileTypeInclude = options.include;
  setting.FileTypeExcept = options.exclude;
  setting.dirInclude = options.dir_include;
  setting.dirExcept = options.dir_exclude;
  if (!options.rule.empty() && !ParseRule(options.rule, setting.EditTime)) {
    error = "--rule: expected older, newer, different, always or 0-3, got \"" + options.rule + "\"";
    return false;
  }
  if (!options.since.empty()) {
    if (!ParseDate(options.since, setting.EditTimeFrom)) {
      error = "--since: expected a date YYYY-MM-DD, got \"" + options.since + "\"";
      return false;
    }
    setting.CheckEditTime = true;
  }
  return true;
}

void AddCheckCommand(CLI::App& app, CheckOptions& options, int& exit_status) {
  CLI::App* check = app.add_subcommand("check", "Compare SOURCE with TARGET and write the three lists to PLAN");
  check->add_option("--source", options.source, "Source folder")->required();
  check->add_option("--target", options.target, "Target folder")->required();
  check->add_option("--plan", options.plan, "Plan folder for the lists (made when missing)")->required();
  check->add_option("--include", options.include, "File types to take, e.g. \"jpg;gif\" (empty: all)");
  check->add_option("--exclude", options.exclude, "File types to leave out, e.g. \"html;htm\"");
  check->add_option("--dir-include", options.dir_include,
                    "Path fragments of which a folder must contain one, e.g. \"/plan\"");
  check->add_option("--dir-exclude", options.dir_exclude,
                    "Path fragments of which a folder must contain none, e.g. \"/test/;useless\"");
  check->add_option("--rule", options.rule,
                    "When an existing target file is updated: older (default), newer, different, always, or 0-3");
  check->add_option("--since", options.since, "Only source files modified on or after this date (YYYY-MM-DD)");
  check->callback([&options, &exit_status] { exit_status = RunCheckCommand(options); });
}

int RunCheckCommand(const CheckOptions& options) {
  SyncSetting setting;
  std::string error;
  if (!MakeCheckSetting(options, setting, error)) {
    std::fprintf(stderr, "tandra-cli check: %s\n", error.c_str());
    return kExitRefused;
  }
  const PlanStore plan(options.plan);
  InstallStopSignal();
  ConsoleFeedback feedback(stdout, stderr, isatty(STDERR_FILENO) == 1);
  RunMemory memory;
  const RunOutcome outcome = RunCheck(setting, feedback, memory);
  if (outcome == RunOutcome::Refused) return kExitRefused;

  FsStatus saved = plan.Prepare();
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
    std::fprintf(stderr, "tandra-cli check: cannot write the plan: %s\n", saved.error().Message().c_str());
    return kExitFailed;
  }
  if (outcome == RunOutcome::Stopped || StopSignalled()) return kExitStopped;
  return kExitDone;
}

}  // namespace tandra::cli
