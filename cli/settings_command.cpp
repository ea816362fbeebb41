/*
 * Adds the settings subcommand and its four actions to a CLI11 application. Each action does its
 * work in a callback that CLI11 runs while it parses the command line, and leaves its result in
 * exit_status. The actions share one SettingsCommand, which the parsed options fill before the
 * callback reads it. The callbacks keep references to it and to exit_status, so both must outlive
 * the parse. Names and keys go to standard output, failures to standard error.
 */
#include "settings_command.h"

#include <unistd.h>

#include <cstdio>
#include <string_view>
#include <utility>

#include "check_command.h"
#include "config/morvex_config.h"
#include "config/named_settings.h"
#include "config/setting_values.h"
#include "console_output.h"
#include "terminal_text.h"

namespace tandra::cli {

namespace {

// Gives the INI object a callback that prints its messages to standard error, which keeps them out
// of the names and keys on standard output. The callback's second string is not used.
config::TMorvexConfig OpenIni(const JobOptions& job) {
  return config::TMorvexConfig(IniPathOf(job), [](const std::string& text, const std::string&) {
    PrintError(stderr, text);
  });
}

// The option that sets a text field of a setting.
std::string_view OptionOf(std::string_view key) {
  // A table, since the option cannot be derived from the key: "dirExcept" belongs to
  // --dir-exclude, "FileTypeInclude" to --include.
  static constexpr std::pair<std::string_view, std::string_view> kOptions[] = {
      {"source", "--source"},           {"target", "--target"},       {"deploy", "--deploy"},
      {"FileTypeInclude", "--include"}, {"FileTypeExcept", "--exclude"}, {"dirInclude", "--dir-include"},
      {"dirExcept", "--dir-exclude"},   {"BackupDir", "--backup-dir"},
  };
  for (const auto& [field, option] : kOptions) {
    if (field == key) return option;
  }
  // A key without an entry stands for itself. The view then points into the caller's text, so it
  // must not outlive that.
  return key;
}

// What a failed change to the INI file says: a text that cannot come back
// is named with its option.
std::string Explained(const FsError& error) {
  // Starts with a space because it is appended directly to the name or to the closing bracket
  // after the option.
  constexpr std::string_view kWhy =
      " would not come back from the INI file as it is (it is not UTF-8, or holds a line break or a character "
      "that GB18030 has no form for); nothing was saved";
  for (const config::TextField& text : config::kTextFields) {
    // A refusal is recognised by its reason text alone, so each field's text has to differ from
    // the others for the right option to be named. For the key BackupDir the message then holds
    // "BackupDir (--backup-dir)".
    if (error.reason == text.refusal) {
      return error.reason + ": the value of " + std::string(text.key) + " (" + std::string(OptionOf(text.key)) +
             ")" + std::string(kWhy);
    }
  }
  if (error.reason == config::kNameCannotBeSaved) return error.reason + ": the name" + std::string(kWhy);
  // Whatever is not a text refusal, such as a failed write, gets the general wording.
  return config::FailureText(error);
}

// The exit status of a change to the INI file, having said what failed: 2
// for a refused name or value, 1 for a write the file system refused.
int StatusOf(const FsStatus& changed) {
  if (changed) return kExitDone;
  PrintError(stderr, Explained(changed.error()));
  return config::IsRefusal(changed.error()) ? kExitRefused : kExitFailed;
}

// False, having said so, when the file holds no setting of that name.
bool Exists(const config::TMorvexConfig& ini, const std::string& name) {
  // Asked by show and delete only; save goes without it, because it may create the setting.
  if (config::HasSetting(ini, name)) return true;
  PrintError(stderr, NoSuchSetting(name, ini.ConfigFileName()));
  return false;
}

// Prints one line of a setting's name or keys: escaped on a terminal.
void PrintLine(const std::string& line) {
  // A pipe or a file gets the line unchanged, so that a script reads the name as it is stored.
  const std::string text = isatty(STDOUT_FILENO) == 1 ? EscapeForTerminal(line) : line;
  std::printf("%s\n", text.c_str());
}

}  // namespace

// Gives one "key=value" line per field in a fixed order. The values are not escaped here;
// PrintLine does that where the output is a terminal.
std::vector<std::string> DescribeSetting(const SyncSetting& s) {
  const auto b = config::SwitchText;
  return {
      "source=" + s.source,
      "target=" + s.target,
      "deploy=" + s.deploy,
      "FileTypeInclude=" + s.FileTypeInclude,
      "FileTypeExcept=" + s.FileTypeExcept,
      "dirInclude=" + s.dirInclude,
      "dirExcept=" + s.dirExcept,
      "StayOnTop=" + b(s.StayOnTop),
      "FileDelete=" + b(s.FileDelete),
      "UpdateReadOnly=" + b(s.UpdateReadOnly),
      "UpdateToOther=" + b(s.UpdateToOther),
      "EditTime=" + config::EditTimeText(s.EditTime),
      "ModifyWindow=" + config::ModifyWindowText(s.ModifyWindow),
      "Jobs=" + config::JobsText(s.Jobs),
      "Backup=" + b(s.Backup),
      "BackupDir=" + s.BackupDir,
      "KeepVersions=" + config::KeepVersionsText(s.KeepVersions),
      "Durable=" + config::DurableText(s.Durable),
  };
}

void AddSettingsCommand(CLI::App& app, SettingsCommand& command, int& exit_status) {
  CLI::App* settings = app.add_subcommand("settings", "List, show, save or delete named settings");
  // Exactly one action must be given, so "settings" alone is a parse error and no two callbacks
  // compete for command.name or exit_status.
  settings->require_subcommand(1);
  settings->footer(
      "Exit status: 0 done, 1 the INI file could not be written, 2 refused (a name that cannot be stored, a\n"
      "setting that does not exist, an option that a setting cannot store).\n\n"
      "Example:\n"
      "  tandra-cli settings save site --source ~/site --target /media/usb/site --exclude 'tmp;bak'\n"
      "  tandra-cli check --setting site --plan ~/site.plan");

  CLI::App* list = settings->add_subcommand("list", "Print the names of the named settings, in file order");
  AddSettingSource(*list, command.job, false);
  list->callback([&command, &exit_status] {
    const config::TMorvexConfig ini = OpenIni(command.job);
    for (const std::string& name : config::ListSettings(ini)) PrintLine(name);
    exit_status = kExitDone;
  });

  CLI::App* show = settings->add_subcommand("show", "Print the keys of a named setting as loaded");
  show->add_option("NAME", command.name, "Setting name")->required()->type_name("");
  AddSettingSource(*show, command.job, false);
  show->callback([&command, &exit_status] {
    const config::TMorvexConfig ini = OpenIni(command.job);
    // Without this test, an unknown name would go on to print a setting and end with kExitDone.
    if (!Exists(ini, command.name)) {
      exit_status = kExitRefused;
      return;
    }
    SyncSetting setting;
    config::LoadSetting(ini, command.name, setting);
    for (const std::string& line : DescribeSetting(setting)) PrintLine(line);
    exit_status = kExitDone;
  });

  CLI::App* save = settings->add_subcommand("save", "Save a named setting: as stored (or the defaults), "
                                                    "changed by the options given");
  save->add_option("NAME", command.name, "Setting name")->required()->type_name("");
  AddSettingSource(*save, command.job, false);
  // Added before the line below, which reaches the --since option through command.job.given.
  AddCheckOptions(*save, command.job);
  // A setting has no key for the date filter: --since is taken only to be
  // refused, and not shown in the help.
  command.job.given.since->group("");
  AddSyncOptions(*save, command.job);
  AddSafetyOptions(*save, command.job);
  AddWindowOptions(*save, command.job);
  save->callback([&command, &exit_status] {
    // Tested before the INI file is opened, so that a refusal neither reads nor changes it.
    if (command.job.given.since->count() > 0) {
      PrintError(stderr, "a named setting cannot store --since (give it to check instead); nothing was saved");
      exit_status = kExitRefused;
      return;
    }
    config::TMorvexConfig ini = OpenIni(command.job);
    SyncSetting stored;
    // The stored values are the base that the given options are laid over: saving "site" again
    // with only --exclude keeps its source and target.
    config::LoadSetting(ini, command.name, stored);
    const FsResult<SyncSetting> setting = ApplyOptions(command.job, std::move(stored));
    // Options that cannot be applied end the command before SaveSetting, so the stored setting
    // stays as it was.
    if (!setting) {
      PrintError(stderr, config::FailureText(setting.error()));
      exit_status = kExitRefused;
      return;
    }
    // StatusOf prints the reason of a failure and tells a refused text (2) from a failed write
    // (1).
    exit_status = StatusOf(config::SaveSetting(ini, command.name, setting.value()));
  });

  CLI::App* erase = settings->add_subcommand("delete", "Delete a named setting");
  erase->add_option("NAME", command.name, "Setting name")->required()->type_name("");
  AddSettingSource(*erase, command.job, false);
  erase->callback([&command, &exit_status] {
    config::TMorvexConfig ini = OpenIni(command.job);
    // A mistyped name is reported and refused instead of passing for a deletion that was done.
    if (!Exists(ini, command.name)) {
      exit_status = kExitRefused;
      return;
    }
    exit_status = StatusOf(config::DeleteSetting(ini, command.name));
  });
}

}  // namespace tandra::cli
