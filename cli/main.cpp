// tandra-cli: the headless host of the synchronisation engine.
#include <CLI/CLI.hpp>

#include "check_command.h"
#include "settings_command.h"
#include "sync_command.h"
#include "versions_command.h"

int main(int argc, char** argv) {
  CLI::App app{"Tandra: bring a target folder up to date from a source folder"};
  app.require_subcommand(1);
  int exit_status = tandra::cli::kExitDone;
  tandra::cli::CheckCommand check;
  tandra::cli::AddCheckCommand(app, check, exit_status);
  tandra::cli::SyncCommand sync;
  tandra::cli::AddSyncCommand(app, sync, exit_status);
  tandra::cli::SettingsCommand settings;
  tandra::cli::AddSettingsCommand(app, settings, exit_status);
  tandra::cli::VersionsCommand versions;
  tandra::cli::AddVersionsCommand(app, versions, exit_status);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    return code == 0 ? 0 : tandra::cli::kExitRefused;
  }
  return exit_status;
}
