/*
 * Registers the job options on a CLI11 command and later turns what was typed into a SyncSetting.
 * The Add functions bind the options to the fields of one JobOptions and, for options that take a
 * value, keep the handle in `given`, with --ini as the exception. After the parse, BuildSetting
 * loads the named setting or takes the defaults, and ApplyOptions lays the typed options over it.
 * The handles belong to the command, so it must still exist when ApplyOptions runs.
 */
#include "job_options.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "config/app_files.h"
#include "config/morvex_config.h"
#include "config/named_settings.h"
#include "config/setting_values.h"
#include "console_output.h"

namespace tandra::cli {

namespace {

// The texts of an option given several times, as one list.
std::string Joined(const std::vector<std::string>& parts) {
  // "jpg;gif" and "html" become "jpg;gif;html". An empty part at the front leaves no leading
  // semicolon, and a sole empty part gives an empty text, which for --include means all types.
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out.push_back(';');
    out += part;
  }
  return out;
}

// One value after each occurrence; every occurrence counts.
CLI::Option* AddList(CLI::App& c, const char* name, std::vector<std::string>& values, const char* value_name,
                     const char* help) {
  // A vector option of CLI11 would by default also take the words that follow its value, so
  // expected(1) limits it to one per occurrence. With that limit a second occurrence would be
  // refused, hence take_all: --exclude tmp --exclude bak gives two parts.
  return c.add_option(name, values, help)->type_name(value_name)->expected(1)->take_all();
}

// Tells an option given with an empty text from one not given, which the value alone cannot show:
// --include "" must clear the list of a named setting. The handle is null where the command never
// registered the option, and that counts as not given, so a command may add just some of the
// groups.
bool Given(const CLI::Option* option) { return option != nullptr && option->count() > 0; }

// A refused option: EINVAL with the text that says what was wrong.
FsError OptionRefused(std::string text) { return config::ValueRefused("", std::move(text)); }

}  // namespace

// CLI11 keeps references to the fields of `o` and writes them during the parse, so `o` must stay
// where it is from this call until the parse has ended.
void AddCheckOptions(CLI::App& c, JobOptions& o) {
  o.given.source = c.add_option("--source", o.source, "Source folder")->type_name("DIR");
  o.given.target = c.add_option("--target", o.target, "Target folder")->type_name("DIR");
  o.given.include = AddList(c, "--include", o.include, "TYPES",
                            "File types to take, e.g. \"jpg;gif\" (empty: all); repeats add up");
  o.given.exclude = AddList(c, "--exclude", o.exclude, "TYPES", "File types to leave out, e.g. \"html;htm\"");
  o.given.dir_include = AddList(c, "--dir-include", o.dir_include, "FRAGMENTS",
                                "Path fragments of which a folder must contain one, e.g. \"/plan\"");
  o.given.dir_exclude = AddList(c, "--dir-exclude", o.dir_exclude, "FRAGMENTS",
                                "Path fragments of which a folder must contain none, e.g. \"/test/;useless\"");
  o.given.rule = c.add_option("--rule", o.rule,
                              "When a file that both trees hold is listed for updating: the target is older "
                              "(default), newer, different, or always; or 0-3")
                     ->type_name("RULE");
  o.given.since = c.add_option("--since", o.since, "Only source files modified on or after this local date")
                      ->type_name("YYYY-MM-DD");
  o.given.modify_window = c.add_option("--modify-window", o.modify_window,
                                       "Times whose whole seconds differ by at most SECONDS count as equal (0: to "
                                       "the millisecond); auto (default): the target file system's own resolution")
                              ->type_name("SECONDS");
  // Switches need no handle: a pair like this one is either set one way, set the other way, or
  // false in both fields, which leaves the setting's own value standing.
  c.add_flag("--detect-moves", o.detect_moves,
             "List a target file with no counterpart and a new source file of the same size and time (and a "
             "folder moved whole) as one move in move.txt, for the Sync to rename instead of copy again");
  c.add_flag("--no-detect-moves", o.no_detect_moves, "List moved files as new and to delete (the default)");
}

void AddSyncOptions(CLI::App& c, JobOptions& o) {
  c.add_flag("--delete", o.delete_extra, "Also delete what delete.txt lists (never in deploy mode)");
  c.add_flag("--no-delete", o.no_delete, "Do not delete (the default)");
  c.add_flag("--keep-readonly", o.keep_readonly,
             "Leave read-only target files alone (by default they are made writable and replaced)");
  c.add_flag("--update-readonly", o.update_readonly, "Make read-only target files writable and replace them");
  o.given.deploy = c.add_option("--deploy", o.deploy,
                                "Deploy mode: write the new and changed files into DIR, leave the target untouched")
                       ->type_name("DIR");
  c.add_flag("--deploy-mode", o.deploy_mode, "Deploy mode into the deploy folder of the setting");
  c.add_flag("--no-deploy-mode", o.no_deploy_mode, "Apply the lists to the target itself");
  c.add_flag("--hard-links", o.hard_links,
             "New files that are hard links of each other in the source are linked together in the target "
             "(as cp -a does)");
  c.add_flag("--no-hard-links", o.no_hard_links, "Copy each new file on its own (the default)");
  // The range comes from the same constants as the refusal in ApplyOptions, so the help and the
  // error name the same limits.
  o.given.jobs = c.add_option("--jobs", o.jobs,
                              "Entries to work on at once, " + std::to_string(config::kMinJobs) + "-" +
                                  std::to_string(config::kMaxJobs) + " (default " +
                                  std::to_string(config::kDefaultJobs) + "; 1: one after the other)")
                   ->type_name("N");
}

void AddSafetyOptions(CLI::App& c, JobOptions& o) {
  c.add_flag("--backup", o.backup,
             "Move every file that is replaced or deleted into a dated folder of versions instead "
             "(.tandra-versions at the target's root, or the setting's folder)");
  o.given.backup_dir = c.add_option("--backup-dir", o.backup_dir,
                                    "Like --backup, with the dated folders in DIR (empty: the default folder)")
                         ->type_name("DIR");
  c.add_flag("--no-backup", o.no_backup, "Replace and delete for good (the default)");
  o.given.keep_versions = c.add_option(
      "--keep-versions", o.keep_versions,
      "At the end of a Sync with versions, keep only the newest N dated folders, or with Nd those of the "
      "last N days (0: all)")
                            ->type_name("N|Nd");
  c.add_flag("--durable", o.durable,
             "Flush every file and folder written to the disk before the Sync reports success "
             "(the default on FAT and exFAT)");
  c.add_flag("--no-durable", o.no_durable, "Do not flush, also on FAT and exFAT");
  o.given.max_delete = c.add_option("--max-delete", o.max_delete,
                                    "Refuse the whole Sync when it would delete more than N files, or more than P "
                                    "percent of the files the Check saw in the target (empty: no limit; without a "
                                    "limit a Sync that would delete every file of the target is refused)")
                           ->type_name("N|P%");
}

void AddWindowOptions(CLI::App& c, JobOptions& o) {
  c.add_flag("--stay-on-top", o.stay_on_top, "Keep the window above other windows");
  c.add_flag("--no-stay-on-top", o.no_stay_on_top, "Do not keep the window above other windows");
}

void AddSettingSource(CLI::App& c, JobOptions& o, bool with_setting) {
  if (with_setting) {
    o.given.setting =
        c.add_option("--setting", o.setting, "Start from this named setting (an error when there is none)")
            ->type_name("NAME");
  }
  // No handle is kept, since IniPathOf takes an empty path as not given.
  c.add_option("--ini", o.ini, "The INI file of the named settings (default: the window's)")->type_name("FILE");
}

// `s` is a copy that is returned only when nothing was refused, so a caller never gets a
// half-changed setting. The first unreadable value ends the call; a clash of switches is looked
// for last and is reported only when all values could be read.
FsResult<SyncSetting> ApplyOptions(const JobOptions& o, SyncSetting s) {
  if (Given(o.given.source)) s.source = o.source;
  if (Given(o.given.target)) s.target = o.target;
  // A given list replaces the setting's list and is not added to it: over a stored "tmp",
  // --include jpg --include gif leaves "jpg;gif".
  if (Given(o.given.include)) s.FileTypeInclude = Joined(o.include);
  if (Given(o.given.exclude)) s.FileTypeExcept = Joined(o.exclude);
  if (Given(o.given.dir_include)) s.dirInclude = Joined(o.dir_include);
  if (Given(o.given.dir_exclude)) s.dirExcept = Joined(o.dir_exclude);
  if (Given(o.given.rule)) {
    const std::optional<int> rule = config::ParseRule(o.rule);
    // This tests whether a value was read, not the value itself: 0 is a valid rule and must pass.
    if (!rule) {
      return OptionRefused("--rule: expected older, newer, different, always or 0-3, got \"" + o.rule + "\"");
    }
    s.EditTime = *rule;
  }
  if (Given(o.given.modify_window)) {
    const std::optional<int> window = config::ParseModifyWindow(o.modify_window);
    if (!window) {
      return OptionRefused("--modify-window: expected whole seconds (0 or more) or auto, got \"" + o.modify_window +
                           "\"");
    }
    s.ModifyWindow = *window;
  }
  if (Given(o.given.jobs)) {
    const std::optional<int> jobs = config::ParseJobs(o.jobs);
    if (!jobs) {
      return OptionRefused("--jobs: expected a whole number from " + std::to_string(config::kMinJobs) + " to " +
                           std::to_string(config::kMaxJobs) + ", got \"" + o.jobs + "\"");
    }
    s.Jobs = *jobs;
  }
  if (Given(o.given.since)) {
    const std::optional<LocalTime> since = config::ParseDateValue(o.since);
    if (!since) {
      return OptionRefused("--since: expected a date YYYY-MM-DD, got \"" + o.since + "\"");
    }
    s.EditTimeFrom = *since;
    // A given date also switches the date check on, even where the named setting had it off.
    s.CheckEditTime = true;
  }
  if (o.delete_extra) s.FileDelete = true;
  if (o.no_delete) s.FileDelete = false;
  if (o.keep_readonly) s.UpdateReadOnly = false;
  if (o.update_readonly) s.UpdateReadOnly = true;
  if (Given(o.given.deploy)) {
    s.deploy = o.deploy;
    // --deploy /srv/out turns deploy mode on, while --deploy "" clears the folder and turns it
    // off.
    s.UpdateToOther = !o.deploy.empty();
  }
  // These two come after --deploy so that the switches have the last word: --deploy /srv/out
  // --no-deploy-mode stores the folder with deploy mode off, a pair that is not refused below.
  if (o.deploy_mode) s.UpdateToOther = true;
  if (o.no_deploy_mode) s.UpdateToOther = false;
  if (o.stay_on_top) s.StayOnTop = true;
  if (o.no_stay_on_top) s.StayOnTop = false;
  if (o.backup) s.Backup = true;
  if (Given(o.given.backup_dir)) {
    // Giving the folder implies --backup. An empty text counts as given too: versions are turned
    // on and the stored folder is emptied, which stands for the default one.
    s.Backup = true;
    s.BackupDir = o.backup_dir;
  }
  if (o.no_backup) s.Backup = false;
  if (Given(o.given.keep_versions)) {
    const std::optional<KeepVersionsRule> rule = config::ParseKeepVersions(o.keep_versions);
    if (!rule) {
      return OptionRefused("--keep-versions: expected a count N or a number of days Nd, got \"" + o.keep_versions +
                           "\"");
    }
    s.KeepVersions = *rule;
  }
  if (o.detect_moves) s.DetectMoves = true;
  if (o.no_detect_moves) s.DetectMoves = false;
  if (o.hard_links) s.HardLinks = true;
  if (o.no_hard_links) s.HardLinks = false;
  if (o.durable) s.Durable = DurableMode::On;
  if (o.no_durable) s.Durable = DurableMode::Off;
  if (Given(o.given.max_delete)) {
    const std::optional<DeleteLimit> limit = config::ParseMaxDelete(o.max_delete);
    if (!limit) {
      return OptionRefused("--max-delete: expected a number of files N or a percentage P% (0-100), got \"" +
                           o.max_delete + "\"");
    }
    s.MaxDelete = *limit;
  }
  // Tests the typed switches and not the setting, which by now shows just the last one applied.
  // --backup-dir counts as a form of --backup, so it clashes with --no-backup. A new pair of
  // switches needs its own term here, or the one applied later would silently win.
  if ((o.delete_extra && o.no_delete) || (o.keep_readonly && o.update_readonly) ||
      (o.deploy_mode && o.no_deploy_mode) || (o.stay_on_top && o.no_stay_on_top) ||
      ((o.backup || Given(o.given.backup_dir)) && o.no_backup) || (o.durable && o.no_durable) ||
      (o.hard_links && o.no_hard_links) || (o.detect_moves && o.no_detect_moves)) {
    return OptionRefused("a switch and its --no- form were both given");
  }
  return s;
}

// `make_folder` matters for the default path alone; a path from --ini is returned as it stands.
std::string IniPathOf(const JobOptions& options, bool make_folder) {
  return options.ini.empty() ? config::AppIniPath(make_folder) : options.ini;
}

std::string NoSuchSetting(const std::string& name, const std::string& ini_path) {
  return "no named setting \"" + name + "\" in " + ini_path;
}

FsResult<SyncSetting> BuildSetting(const JobOptions& options) {
  SyncSetting setting;
  // Without --setting the INI file is not opened, even when --ini was given.
  if (Given(options.given.setting)) {
    // The reader's messages go straight to standard error, as this function is handed no
    // ConsoleOutput. `make_folder` is left true here, so the default path may get its folder
    // created.
    const config::TMorvexConfig ini(IniPathOf(options), [](const std::string& text, const std::string&) {
      PrintError(stderr, text);
    });
    // Looked up before anything is loaded or applied: an unknown name is refused first, and a bad
    // option typed beside it is not reported in the same run.
    if (!config::HasSetting(ini, options.setting)) {
      return FsError{ENOENT, ini.ConfigFileName(), NoSuchSetting(options.setting, ini.ConfigFileName())};
    }
    config::LoadSetting(ini, options.setting, setting);
  }
  return ApplyOptions(options, std::move(setting));
}

}  // namespace tandra::cli
