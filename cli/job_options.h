// The job options that `check`, `sync` and `settings save` share, and the
// named setting (`--setting NAME [--ini FILE]`) they may start from. Only
// options given on the command line change the setting they are applied to.
#pragma once

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "config/config_status.h"
#include "engine/fs/fs_result.h"
#include "engine/sync_setting.h"

namespace tandra::cli {

struct JobOptions {
  std::string source, target, rule, since, deploy, modify_window, jobs;
  // Each may be given more than once: the lists add up.
  std::vector<std::string> include, exclude, dir_include, dir_exclude;
  bool delete_extra = false, no_delete = false;
  bool keep_readonly = false, update_readonly = false;
  bool deploy_mode = false, no_deploy_mode = false;
  bool stay_on_top = false, no_stay_on_top = false;
  bool backup = false, no_backup = false, durable = false, no_durable = false;
  bool hard_links = false, no_hard_links = false;
  bool detect_moves = false, no_detect_moves = false;
  std::string backup_dir, keep_versions, max_delete;
  std::string setting, ini;

  struct Given {
    CLI::Option *source = nullptr, *target = nullptr, *include = nullptr, *exclude = nullptr,
                *dir_include = nullptr, *dir_exclude = nullptr, *rule = nullptr, *since = nullptr,
                *deploy = nullptr, *setting = nullptr, *modify_window = nullptr, *jobs = nullptr,
                *backup_dir = nullptr, *keep_versions = nullptr, *max_delete = nullptr;
  } given;
};

// --source --target --include --exclude --dir-include --dir-exclude --rule --since --modify-window
// --detect-moves --no-detect-moves
void AddCheckOptions(CLI::App& command, JobOptions& options);
// --delete --no-delete --keep-readonly --update-readonly --deploy DIR --deploy-mode --no-deploy-mode --jobs N
// --hard-links --no-hard-links
void AddSyncOptions(CLI::App& command, JobOptions& options);
// --backup --backup-dir DIR --no-backup --keep-versions N|Nd --durable --no-durable --max-delete N|P%
void AddSafetyOptions(CLI::App& command, JobOptions& options);
// --stay-on-top --no-stay-on-top
void AddWindowOptions(CLI::App& command, JobOptions& options);
// --setting NAME (when `with_setting`) and --ini FILE
void AddSettingSource(CLI::App& command, JobOptions& options, bool with_setting);

// `setting` changed by the options given on the command line, each read by
// the rule of config/setting_values.h. A bad --rule, --since,
// --modify-window, --jobs or --keep-versions, or a switch given with its
// --no- form, is refused: EINVAL with the text to show (config_status.h).
FsResult<SyncSetting> ApplyOptions(const JobOptions& options, SyncSetting setting);

// The named setting of --setting (the defaults without it), then the given
// options. A setting that does not exist is refused with ENOENT and
// NoSuchSetting's text; options as ApplyOptions refuses them.
FsResult<SyncSetting> BuildSetting(const JobOptions& options);

// --ini, or the INI file the window uses (config::AppIniPath, which makes its
// folder when missing unless `make_folder` is false).
std::string IniPathOf(const JobOptions& options, bool make_folder = true);

// The refusal of a named setting that the INI file does not hold.
std::string NoSuchSetting(const std::string& name, const std::string& ini_path);

}  // namespace tandra::cli
