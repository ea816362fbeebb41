/*
 * A setting's fields are mapped to the keys of one INI section, whose name is a fixed prefix plus
 * the setting's name. Texts are stored as they are; the other values go through the parse and text
 * functions of setting_values.h, so both directions follow the same rules. Loading does not fail,
 * because defaults replace what is missing or malformed, whereas saving checks the whole setting
 * before its first write. The name chosen last is kept apart from these sections, so deleting a
 * setting leaves it as it is.
 */
#include "named_settings.h"

#include <optional>
#include <utility>

#include "gb18030.h"

#include "engine/fs/text.h"

namespace tandra::config {

namespace {

// Loading, saving, deleting and looking up all build the section name here, so they agree on it:
// "daily" lives in "setting-daily".
std::string SectionOf(const std::string& name) { return std::string(kSettingPrefix) + name; }

bool ReadSwitch(const TMorvexConfig& config, const std::string& section, const char* key, bool fallback) {
  // The fallback is passed as text and so applies only to a missing key. A key that is present
  // with anything but "True" is off, even where the fallback is on: "UpdateReadOnly=yes" reads as
  // false.
  return SwitchOf(config.ReadString(section, key, SwitchText(fallback)));
}

// The value of `key` by its rule, or `fallback` when the key is missing or
// its text breaks the rule (a missing key reads as "", which every rule
// either refuses or reads as the default).
template <class T, class Parse>
T ReadValue(const TMorvexConfig& config, const std::string& section, const char* key, Parse parse, T fallback) {
  // A number out of range is dropped, not clamped: "Jobs=0" is refused by ParseJobs and gives the
  // default.
  return parse(config.ReadString(section, key, "")).value_or(fallback);
}

}  // namespace

std::optional<std::string_view> SettingNameRefusal(std::string_view name) {
  // This test comes first so that a name with a line break gets the message about forbidden
  // characters; TextComesBack would refuse it too, but with the other message.
  if (name.find_first_of("[]\r\n") != std::string_view::npos) return kBadSettingName;
  if (!TextComesBack(name)) return kNameCannotBeSaved;
  return std::nullopt;
}

const TextField* UnstorableText(const SyncSetting& setting) {
  for (const TextField& text : kTextFields) {
    // The result points into kTextFields, which lives as long as the program, so the caller may
    // keep it and must not free it.
    if (!TextComesBack(setting.*text.field)) return &text;
  }
  return nullptr;
}

bool SameSettingName(std::string_view a, std::string_view b) {
  // The INI layer compares the file's GB18030 bytes, folding ASCII only.
  const std::string ga = Utf8ToGb18030(a);
  const std::string gb = Utf8ToGb18030(b);
  // In GB18030 the second byte of a two-byte character can have the value of an ASCII letter. The
  // fold therefore has to know the encoding, or two different characters could compare as equal.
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
  // The number is cut and checked after reading: "2.7" gives 2 and "7" gives -1, while a missing
  // key or a text that is no number gives the default rule.
  setting.EditTime = EditTimeOfNumber(config.ReadFloat(section, "EditTime", kDefaultEditTime));
  setting.ModifyWindow = ReadValue(config, section, "ModifyWindow", ParseModifyWindow, kModifyWindowAuto);
  setting.Jobs = ReadValue(config, section, "Jobs", ParseJobs, kDefaultJobs);
  setting.Backup = ReadSwitch(config, section, "Backup", false);
  setting.BackupDir = config.ReadString(section, "BackupDir", "");
  setting.KeepVersions = ReadValue(config, section, "KeepVersions", ParseKeepVersions, KeepVersionsRule{});
  setting.Durable = ReadValue(config, section, "Durable", ParseDurable, DurableMode::Auto);
  setting.MaxDelete = ReadValue(config, section, "MaxDelete", ParseMaxDelete, DeleteLimit{});
  setting.HardLinks = ReadSwitch(config, section, "HardLinks", false);
  setting.DetectMoves = ReadSwitch(config, section, "DetectMoves", false);
  // The date filter has no key in the section, so it is reset here; otherwise one left on in the
  // caller's object would carry over into the loaded setting.
  setting.CheckEditTime = false;
}

namespace {

// The refusal of a value that breaks its rule, which only a setting made in
// code can hold (the hosts read every value by its rule).
std::optional<std::string> BrokenRule(const SyncSetting& s) {
  if (!ValidModifyWindow(s.ModifyWindow)) return "ModifyWindow=" + std::to_string(s.ModifyWindow);
  if (!ValidJobs(s.Jobs)) return "Jobs=" + std::to_string(s.Jobs);
  // Count and days exclude each other. With count 3 and days 5 the refusal reads
  // "KeepVersions=3/5d"; without this check KeepVersionsText would store "3" and lose the days.
  // EditTime needs no test, as EditTimeText turns any index outside its range into "-1".
  if (!ValidKeepVersions(s.KeepVersions)) {
    return "KeepVersions=" + std::to_string(s.KeepVersions.count) + "/" + std::to_string(s.KeepVersions.days) + "d";
  }
  if (!ValidMaxDelete(s.MaxDelete)) {
    return "MaxDelete=" + std::to_string(s.MaxDelete.count) + "/" + std::to_string(s.MaxDelete.percent) + "%";
  }
  return std::nullopt;
}

}  // namespace

// The name, the texts and the rules are checked in this order before any write, so a refused
// setting leaves the file untouched.
FsStatus SaveSetting(TMorvexConfig& config, const std::string& name, const SyncSetting& setting) {
  if (const std::optional<std::string_view> refusal = SettingNameRefusal(name)) {
    return ValueRefused(config.ConfigFileName(), std::string(*refusal));
  }
  if (const TextField* text = UnstorableText(setting)) {
    return ValueRefused(config.ConfigFileName(), std::string(text->refusal));
  }
  if (const std::optional<std::string> broken = BrokenRule(setting)) {
    return ValueRefused(config.ConfigFileName(), "a setting cannot store " + *broken);
  }
  const std::string section = SectionOf(name);
  // The key names must match those in LoadSetting exactly in spelling, and a new field needs an
  // entry in both places, or it will not survive a save and load.
  const std::pair<const char*, std::string> keys[] = {
      {"source", setting.source},
      {"target", setting.target},
      {"deploy", setting.deploy},
      {"FileTypeInclude", setting.FileTypeInclude},
      {"FileTypeExcept", setting.FileTypeExcept},
      {"dirInclude", setting.dirInclude},
      {"dirExcept", setting.dirExcept},
      {"StayOnTop", SwitchText(setting.StayOnTop)},
      {"FileDelete", SwitchText(setting.FileDelete)},
      {"UpdateReadOnly", SwitchText(setting.UpdateReadOnly)},
      {"UpdateToOther", SwitchText(setting.UpdateToOther)},
      {"EditTime", EditTimeText(setting.EditTime)},
      {"ModifyWindow", ModifyWindowText(setting.ModifyWindow)},
      {"Jobs", JobsText(setting.Jobs)},
      {"Backup", SwitchText(setting.Backup)},
      {"BackupDir", setting.BackupDir},
      {"KeepVersions", KeepVersionsText(setting.KeepVersions)},
      {"Durable", DurableText(setting.Durable)},
      {"MaxDelete", MaxDeleteText(setting.MaxDelete)},
      {"HardLinks", SwitchText(setting.HardLinks)},
      {"DetectMoves", SwitchText(setting.DetectMoves)},
  };
  for (const auto& [key, value] : keys) {
    // Nothing is rolled back: when a write fails, the keys before it keep their new values and
    // those after it their old ones.
    if (FsStatus written = config.WriteString(section, key, value); !written) return written;
  }
  return Ok();
}

std::vector<std::string> ListSettings(const TMorvexConfig& config) {
  std::vector<std::string> names;
  for (std::string& section : config.ReadSections()) {
    // A hand-edited header may hold a lone CR: such a name could never be
    // written back (as the name to choose next time), so it is not offered.
    if (section.compare(0, kSettingPrefix.size(), kSettingPrefix) == 0 &&
        section.find_first_of("\r\n") == std::string::npos) {
      // Cutting off the prefix undoes SectionOf, so the names returned here can be passed straight
      // to LoadSetting or DeleteSetting.
      names.push_back(section.substr(kSettingPrefix.size()));
    }
  }
  return names;
}

// The prefix is added to whatever name is given, so the name "system" addresses "setting-system"
// and not the "system" section.
FsStatus DeleteSetting(TMorvexConfig& config, const std::string& name) { return config.EraseSection(SectionOf(name)); }

bool HasSetting(const TMorvexConfig& config, const std::string& name) {
  // Section names are UTF-8 here, where the bytes of a multi-byte character are never ASCII, so a
  // plain ASCII fold is enough, unlike in SameSettingName.
  const std::string wanted = LowerAscii(SectionOf(name));
  for (const std::string& section : config.ReadSections()) {
    if (LowerAscii(section) == wanted) return true;
  }
  return false;
}

// An empty result means that no name is stored. The name is not checked against the sections, so
// its setting may have been deleted since; HasSetting tells.
std::string LastChosenSetting(const TMorvexConfig& config) { return config.ReadString("setting", ""); }

FsStatus RememberChosenSetting(TMorvexConfig& config, const std::string& name) {
  return config.WriteString("setting", name);
}

}  // namespace tandra::config
