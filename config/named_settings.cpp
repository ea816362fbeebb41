#include "named_settings.h"

#include "gb18030.h"

#include "engine/fs/text.h"

namespace tandra::config {

namespace {

std::string SectionOf(const std::string& name) { return std::string(kSettingPrefix) + name; }

bool ReadSwitch(const TMorvexConfig& config, const std::string& section, const char* key, bool fallback) {
  return SwitchOf(config.ReadString(section, key, SwitchText(fallback)));
}

// The value of `key` by its rule, or `fallback` when the key is missing or
// its text breaks the rule (a missing key reads as "", which every rule
// either refuses or reads as the default).
template <class T, class Parse>
T ReadValue(const TMorvexConfig& config, const std::string& section, const char* key, Parse parse, T fallback) {
  return parse(config.ReadString(section, key, "")).value_or(fallback);
}

}  // namespace

bool IsStorableSettingName(std::string_view name) { return name.find_first_of("[]\r\n") == std::string_view::npos; }

bool SameSettingName(std::string_view a, std::string_view b) {
  // The INI layer compares the file's GB18030 bytes, folding ASCII only.
  const std::string ga = Utf8ToGb18030(a);
  const std::string gb = Utf8ToGb18030(b);
  return ga.size() == gb.size() && FoldAsciiGb18030(ga) == FoldAsciiGb18030(gb);
}

void LoadSetting(const TMorvexConfig& config, const std::string& name, SyncSetting& setting) {
  const std::string section = SectionOf(name);
  setting.source = config.ReadString(section, "source", "");
  setting.target = config.ReadString(section, "target", "");
  setting.deploy = config.ReadString(section, "deploy", "");
  setting.FileTypeInclude = config.ReadString(section, "FileTypeInclude", "");
  setting.FileTypeExcept = config.ReadString(section, "FileTypeExcept", "");
  setting.dirInclude = config.ReadString(section, "dirInclude", "");
  setting.dirExcept = config.ReadString(section, "dirExcept", "");
  setting.StayOnTop = ReadSwitch(config, section, "StayOnTop", false);
  setting.FileDelete = ReadSwitch(config, section, "FileDelete", false);
  setting.UpdateReadOnly = ReadSwitch(config, section, "UpdateReadOnly", true);
  setting.UpdateToOther = ReadSwitch(config, section, "UpdateToOther", false);
  setting.EditTime = EditTimeOfNumber(config.ReadFloat(section, "EditTime", kDefaultEditTime));
  setting.ModifyWindow = ReadValue(config, section, "ModifyWindow", ParseModifyWindow, kModifyWindowAuto);
  setting.Jobs = ReadValue(config, section, "Jobs", ParseJobs, kDefaultJobs);
  setting.Backup = ReadSwitch(config, section, "Backup", false);
  setting.BackupDir = config.ReadString(section, "BackupDir", "");
  setting.KeepVersions = ReadValue(config, section, "KeepVersions", ParseKeepVersions, KeepVersionsRule{});
  setting.Durable = ReadValue(config, section, "Durable", ParseDurable, DurableMode::Auto);
  setting.CheckEditTime = false;
}

void SaveSetting(TMorvexConfig& config, const std::string& name, const SyncSetting& setting) {
  if (!IsStorableSettingName(name)) throw BadSettingName();
  const std::string section = SectionOf(name);
  config.WriteString(section, "source", setting.source);
  config.WriteString(section, "target", setting.target);
  config.WriteString(section, "deploy", setting.deploy);
  config.WriteString(section, "FileTypeInclude", setting.FileTypeInclude);
  config.WriteString(section, "FileTypeExcept", setting.FileTypeExcept);
  config.WriteString(section, "dirInclude", setting.dirInclude);
  config.WriteString(section, "dirExcept", setting.dirExcept);
  config.WriteString(section, "StayOnTop", SwitchText(setting.StayOnTop));
  config.WriteString(section, "FileDelete", SwitchText(setting.FileDelete));
  config.WriteString(section, "UpdateReadOnly", SwitchText(setting.UpdateReadOnly));
  config.WriteString(section, "UpdateToOther", SwitchText(setting.UpdateToOther));
  config.WriteString(section, "EditTime", EditTimeText(setting.EditTime));
  config.WriteString(section, "ModifyWindow", ModifyWindowText(setting.ModifyWindow));
  config.WriteString(section, "Jobs", JobsText(setting.Jobs));
  config.WriteString(section, "Backup", SwitchText(setting.Backup));
  config.WriteString(section, "BackupDir", setting.BackupDir);
  config.WriteString(section, "KeepVersions", KeepVersionsText(setting.KeepVersions));
  config.WriteString(section, "Durable", DurableText(setting.Durable));
}

std::vector<std::string> ListSettings(const TMorvexConfig& config) {
  std::vector<std::string> names = config.ReadSections();
  for (size_t i = names.size(); i-- > 0;) {
    // A hand-edited header may hold a lone CR: such a name could never be
    // written back (as the name to choose next time), so it is not offered.
    if (names[i].compare(0, kSettingPrefix.size(), kSettingPrefix) == 0 &&
        names[i].find_first_of("\r\n") == std::string::npos) {
      names[i].erase(0, kSettingPrefix.size());
    } else {
      names.erase(names.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  return names;
}

void DeleteSetting(TMorvexConfig& config, const std::string& name) { config.EraseSection(SectionOf(name)); }

bool HasSetting(const TMorvexConfig& config, const std::string& name) {
  const std::string wanted = LowerAscii(SectionOf(name));
  for (const std::string& section : config.ReadSections()) {
    if (LowerAscii(section) == wanted) return true;
  }
  return false;
}

std::string LastChosenSetting(const TMorvexConfig& config) { return config.ReadString("setting", ""); }

void RememberChosenSetting(TMorvexConfig& config, const std::string& name) { config.WriteString("setting", name); }

}  // namespace tandra::config
