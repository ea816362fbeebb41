#include "settings_command.h"

#include <cstdio>

#include "check_command.h"
#include "config/morvex_config.h"
#include "config/named_settings.h"
#include "engine/versions.h"

namespace tandra::cli {

namespace {

config::TMorvexConfig OpenIni(const JobOptions& job) {
  return config::TMorvexConfig(IniPathOf(job), [](const std::string& text, const std::string&) {
    std::fprintf(stderr, "%s\n", text.c_str());
  });
}

// Runs `action`, turning a refused write into a message and exit status 1.
template <class Action>
int Guarded(const char* verb, Action action) {
  try {
    return action();
  } catch (const config::BadSettingName& e) {
    std::fprintf(stderr, "tandra-cli settings %s: %s\n", verb, e.what());
    return kExitRefused;
  } catch (const config::ConfigWriteError& e) {
    std::fprintf(stderr, "tandra-cli settings %s: %s\n", verb, e.what());
    return kExitFailed;
  } catch (const std::invalid_argument& e) {
    std::fprintf(stderr, "tandra-cli settings %s: %s\n", verb, e.what());
    return kExitRefused;
  }
}

}  // namespace

std::vector<std::string> DescribeSetting(const SyncSetting& s) {
  const auto b = [](bool on) { return std::string(on ? "True" : "False"); };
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
      "EditTime=" + std::to_string(s.EditTime),
      "ModifyWindow=" + config::ModifyWindowText(s.ModifyWindow),
      "Backup=" + b(s.Backup),
      "BackupDir=" + s.BackupDir,
      "KeepVersions=" + KeepVersionsText(s.KeepVersions),
      "Durable=" + config::DurableText(s.Durable),
  };
}

void AddSettingsCommand(CLI::App& app, SettingsCommand& command, int& exit_status) {
  CLI::App* settings = app.add_subcommand("settings", "List, show, save or delete named settings");
  settings->require_subcommand(1);

  CLI::App* list = settings->add_subcommand("list", "Print the names of the named settings, in file order");
  AddSettingSource(*list, command.job, false);
  list->callback([&command, &exit_status] {
    exit_status = Guarded("list", [&] {
      const config::TMorvexConfig ini = OpenIni(command.job);
      for (const std::string& name : config::ListSettings(ini)) std::printf("%s\n", name.c_str());
      return kExitDone;
    });
  });

  CLI::App* show = settings->add_subcommand("show", "Print the keys of a named setting as loaded");
  show->add_option("NAME", command.name, "Setting name")->required();
  AddSettingSource(*show, command.job, false);
  show->callback([&command, &exit_status] {
    exit_status = Guarded("show", [&] {
      const config::TMorvexConfig ini = OpenIni(command.job);
      SyncSetting setting;
      config::LoadSetting(ini, command.name, setting);
      for (const std::string& line : DescribeSetting(setting)) std::printf("%s\n", line.c_str());
      return kExitDone;
    });
  });

  CLI::App* save = settings->add_subcommand("save", "Save a named setting: as stored (or the defaults), "
                                                    "changed by the options given");
  save->add_option("NAME", command.name, "Setting name")->required();
  AddSettingSource(*save, command.job, false);
  AddCheckOptions(*save, command.job);
  AddSyncOptions(*save, command.job);
  AddSafetyOptions(*save, command.job);
  AddWindowOptions(*save, command.job);
  save->callback([&command, &exit_status] {
    exit_status = Guarded("save", [&] {
      config::TMorvexConfig ini = OpenIni(command.job);
      SyncSetting setting;
      config::LoadSetting(ini, command.name, setting);
      std::string error;
      if (!ApplyOptions(command.job, setting, error)) {
        std::fprintf(stderr, "tandra-cli settings save: %s\n", error.c_str());
        return kExitRefused;
      }
      config::SaveSetting(ini, command.name, setting);
      return kExitDone;
    });
  });

  CLI::App* erase = settings->add_subcommand("delete", "Delete a named setting");
  erase->add_option("NAME", command.name, "Setting name")->required();
  AddSettingSource(*erase, command.job, false);
  erase->callback([&command, &exit_status] {
    exit_status = Guarded("delete", [&] {
      config::TMorvexConfig ini = OpenIni(command.job);
      config::DeleteSetting(ini, command.name);
      return kExitDone;
    });
  });
}

}  // namespace tandra::cli
