// Named settings: a job's options saved under a name in the section
// "setting-" + name, and the name chosen last under "setting" in "system".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/sync_setting.h"
#include "morvex_config.h"
#include "setting_values.h"

namespace tandra::config {

inline constexpr std::string_view kSettingPrefix = "setting-";
inline constexpr std::string_view kDefaultSettingName = "默认";

// The refusal of a name that a section header cannot hold: it contains "[",
// "]", CR or LF.
inline constexpr std::string_view kBadSettingName = "设置名称不能包含“[”、“]”或换行!";
// The refusal of a name that the INI file would give back as another one
// (setting_values.h: TextComesBack).
inline constexpr std::string_view kNameCannotBeSaved = "设置名称无法保存到配置文件中!";

// The refusal of `name`, or nothing when a section can hold it and give it
// back.
std::optional<std::string_view> SettingNameRefusal(std::string_view name);

// The fields of a setting that hold text, each with the refusal of a text
// that the INI file would give back as another one.
struct TextField {
  std::string_view key;
  std::string SyncSetting::*field;
  std::string_view refusal;
};
inline constexpr TextField kTextFields[] = {
    {"source", &SyncSetting::source, "源文件夹名称无法保存到设置中!"},
    {"target", &SyncSetting::target, "目标文件夹名称无法保存到设置中!"},
    {"deploy", &SyncSetting::deploy, "发布目录名称无法保存到设置中!"},
    {"FileTypeInclude", &SyncSetting::FileTypeInclude, "包括文件类型无法保存到设置中!"},
    {"FileTypeExcept", &SyncSetting::FileTypeExcept, "排除文件类型无法保存到设置中!"},
    {"dirInclude", &SyncSetting::dirInclude, "包括文件路径无法保存到设置中!"},
    {"dirExcept", &SyncSetting::dirExcept, "排除文件路径无法保存到设置中!"},
    {"BackupDir", &SyncSetting::BackupDir, "版本目录名称无法保存到设置中!"},
};

// The first text field of `setting`, in the order above, that the INI file
// would not give back exactly, or nothing.
const TextField* UnstorableText(const SyncSetting& setting);

// True when the two names denote one section of the INI file: equal but for
// the letter case of A-Z (every other character, Cyrillic and full-width
// letters included, must match exactly).
bool SameSettingName(std::string_view a, std::string_view b);

// Reads the twelve keys of "setting-" + name, and then "ModifyWindow",
// "Jobs", "Backup", "BackupDir", "KeepVersions" and "Durable", into
// `setting` by the rules of setting_values.h (a missing section, key, or a
// text that breaks a rule gives the default) and switches the date filter
// off; EditTimeFrom is left as it is.
void LoadSetting(const TMorvexConfig& config, const std::string& name, SyncSetting& setting);
// Writes the twelve keys in their order, then "ModifyWindow", "Jobs",
// "Backup", "BackupDir", "KeepVersions" and "Durable" (keys that versions
// without them pass over). Refuses, before anything is written, a name that
// SettingNameRefusal refuses, a text that would come back as another one
// (the refusal of its field in kTextFields) and a value that breaks its
// rule; fails when the file system refuses a write (config_status.h).
FsStatus SaveSetting(TMorvexConfig& config, const std::string& name, const SyncSetting& setting);
// The names of all named settings, in file order (a name holding a CR, which
// only a hand-edited file can have, is left out: it cannot be stored again).
std::vector<std::string> ListSettings(const TMorvexConfig& config);
FsStatus DeleteSetting(TMorvexConfig& config, const std::string& name);
// True when the file holds the section of `name` (matched as the INI layer
// matches sections: ASCII letter case ignored).
bool HasSetting(const TMorvexConfig& config, const std::string& name);

// "setting" in the default section: the name to choose at the next start.
std::string LastChosenSetting(const TMorvexConfig& config);
FsStatus RememberChosenSetting(TMorvexConfig& config, const std::string& name);

}  // namespace tandra::config
