// tandra-cli: the headless host of the synchronisation engine.
#include <CLI/CLI.hpp>

#include "check_command.h"
#include "sync_command.h"

int main(int argc, char** argv) {
  CLI::App app{"Tandra: bring a target folder up to date from a source folder"};
  app.require_subcommand(1);
  int exit_status = tandra::cli::kExitDone;
  tandra::cli::CheckOptions check_options;
  tandra::cli::AddCheckCommand(app, check_options, exit_status);
  tandra::cli::SyncOptions sync_options;
  tandra::cli::AddSyncCommand(app, sync_options, exit_status);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    return code == 0 ? 0 : tandra::cli::kExitRefused;
  }
  return exit_status;
}
