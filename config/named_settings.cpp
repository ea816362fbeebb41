#include "named_settings.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "engine/versions/versions.h"

#include "gb18030.h"

#include "engine/fs/text.h"

namespace tandra::config {

namespace {

std::string SectionOf(const std::string& name) { return std::string(kSettingPrefix) + name; }

bool ReadSwitch(const TMorvexConfig& config, const std::string& section, const char* key, const char* fallback) {
  return config.ReadString(section, key, fallback) == "True";
}

const char* Text(bool on) { return on ? "True" : "False"; }

}  // namespace

bool IsStorableSettingName(std::string_view name) { return name.find_first_of("[]\r\n") == std::string_view::npos; }

bool SameSettingName(std::string_view a, std::string_view b) {
  // The INI layer compares the file's GB18030 bytes, folding ASCII only.
  const std::string ga = Utf8ToGb18030(a);
  const std::string gb = Utf8ToGb18030(b);
  return ga.size() == gb.size() && FoldAsciiGb18030(ga) == FoldAsciiGb18030(gb);
}

int EditTimeIndexOf(double value) {
  const double cut = std::trunc(value);
  if (!(cut >= 0 && cut <= 3)) return -1;
  return static_cast<int>(cut);
}

int ModifyWindowOf(std::string_view text) {
  if (text.empty() || text.size() > 10) return kModifyWindowAuto;
  int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return kModifyWindowAuto;
    value = value * 10 + (c - '0');
  }
  if (value > 1'000'000'000) return kModifyWindowAuto;
  return static_cast<int>(value);
}

std::string ModifyWindowText(int window) {
  return window < 0 ? std::string(kModifyWindowAutoText) : std::to_string(window);
}

int JobsOf(std::string_view text) {
  if (text.empty()) return kDefaultJobs;
  int value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return kDefaultJobs;
    value = std::min(value * 10 + (c - '0'), kMaxJobs);
  }
  return value == 0 ? kDefaultJobs : value;
}

DurableMode DurableOf(std::string_view text) {
  if (text == "True") return DurableMode::On;
  if (text == "False") return DurableMode::Off;
  return DurableMode::Auto;
}

std::string DurableText(DurableMode mode) {
  switch (mode) {
    case DurableMode::On: return "True";
    case DurableMode::Off: return "False";
    case DurableMode::Auto: break;
  }
  return std::string(kDurableAutoText);
}

KeepVersionsRule KeepVersionsOf(std::string_view text) { return ParseKeepVersions(text).value_or(KeepVersionsRule{}); }

void LoadSetting(const TMorvexConfig& config, const std::string& name, SyncSetting& setting) {
  const std::string section = SectionOf(name);
  setting.source = config.ReadString(section, "source", "");
  setting.target = config.ReadString(section, "target", "");
  setting.deploy = config.ReadString(section, "deploy", "");
  setting.FileTypeInclude = config.ReadString(section, "FileTypeInclude", "");
  setting.FileTypeExcept = config.ReadString(section, "FileTypeExcept", "");
  setting.dirInclude = config.ReadString(section, "dirInclude", "");
  setting.dirExcept = config.ReadString(section, "dirExcept", "");
  setting.StayOnTop = ReadSwitch(config, section, "StayOnTop", "False");
  setting.FileDelete = ReadSwitch(config, section, "FileDelete", "False");
  setting.UpdateReadOnly = ReadSwitch(config, section, "UpdateReadOnly", "True");
  setting.UpdateToOther = ReadSwitch(config, section, "UpdateToOther", "False");
  setting.EditTime = EditTimeIndexOf(config.ReadFloat(section, "EditTime", 0));
  setting.ModifyWindow = ModifyWindowOf(config.ReadString(section, "ModifyWindow", kModifyWindowAutoText));
  setting.Jobs = JobsOf(config.ReadString(section, "Jobs", ""));
  setting.Backup = ReadSwitch(config, section, "Backup", "False");
  setting.BackupDir = config.ReadString(section, "BackupDir", "");
  setting.KeepVersions = KeepVersionsOf(config.ReadString(section, "KeepVersions", ""));
  setting.Durable = DurableOf(config.ReadString(section, "Durable", kDurableAutoText));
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
  config.WriteString(section, "StayOnTop", Text(setting.StayOnTop));
  config.WriteString(section, "FileDelete", Text(setting.FileDelete));
  config.WriteString(section, "UpdateReadOnly", Text(setting.UpdateReadOnly));
  config.WriteString(section, "UpdateToOther", Text(setting.UpdateToOther));
  config.WriteString(section, "EditTime", std::to_string(setting.EditTime));
  config.WriteString(section, "ModifyWindow", ModifyWindowText(setting.ModifyWindow));
  config.WriteString(section, "Jobs", std::to_string(std::clamp(setting.Jobs, 1, kMaxJobs)));
  config.WriteString(section, "Backup", Text(setting.Backup));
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
