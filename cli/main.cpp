// tandra-cli: the headless host of the synchronisation engine.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "check_command.h"
#include "console_output.h"
#include "parse_errors.h"
#include "plan_command.h"
#include "settings_command.h"
#include "sync_command.h"
#include "versions_command.h"

int main(int argc, char** argv) {
  CLI::App app{"Tandra: bring a target folder up to date from a source folder, in two steps: check writes three "
               "lists into a plan folder, sync applies them (after you may have edited them)."};
  app.name("tandra-cli");
  app.require_subcommand(1);
  app.set_version_flag("-V,--version", "tandra-cli " TANDRA_VERSION, "Print the version and exit");
  app.footer(
      "Run tandra-cli COMMAND --help for the options of a command; man tandra-cli tells everything.\n\n"
      "Exit status: 0 done, 1 entries failed, the plan could not be written or the run could not go on,\n"
      "2 refused (bad arguments, a folder missing, a plan in use...), 3 a check done but some folders could\n"
      "not be read, 4 standard output could not be written, 5 a sync refused that would delete more than\n"
      "--max-delete allows, 128 + the signal's number when stopped (130 for Ctrl+C).\n\n"
      "Example:\n"
      "  tandra-cli check --source ~/site --target /media/usb/site --plan ~/site.plan --exclude 'tmp;bak'\n"
      "  tandra-cli sync --plan ~/site.plan --yes");
  int exit_status = tandra::cli::kExitDone;
  // The program takes no options of its own before its command but the
  // version and the help: where the first word names a command, only that
  // one is built, since every option of every command costs time at each
  // start. Anything else builds them all, for the help and the errors.
  // The commands, in the order the help and the errors name them.
  const std::vector<std::string> commands = {"check", "sync", "settings", "versions", "plan"};
  const std::string_view first = argc > 1 ? argv[1] : "";
  const bool named = std::find(commands.begin(), commands.end(), first) != commands.end();
  const auto wanted = [&](std::string_view name) { return !named || first == name; };
  tandra::cli::CheckCommand check;
  if (wanted("check")) tandra::cli::AddCheckCommand(app, check, exit_status);
  tandra::cli::SyncCommand sync;
  if (wanted("sync")) tandra::cli::AddSyncCommand(app, sync, exit_status);
  tandra::cli::SettingsCommand settings;
  if (wanted("settings")) tandra::cli::AddSettingsCommand(app, settings, exit_status);
  tandra::cli::VersionsCommand versions;
  if (wanted("versions")) tandra::cli::AddVersionsCommand(app, versions, exit_status);
  tandra::cli::PlanCommand plan;
  if (wanted("plan")) tandra::cli::AddPlanCommand(app, plan, exit_status);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    tandra::cli::PrintError(stderr, tandra::cli::DescribeParseError(app, e, &commands));
    std::fprintf(stderr, "%s\n", tandra::cli::HelpHint(app).c_str());
    return tandra::cli::kExitRefused;
  } catch (const std::exception& e) {
    // A run that cannot go on at all (no thread to be had, no memory): it
    // ends with what it has, the plan's lists as they were before it.
    std::fflush(stdout);
    tandra::cli::PrintError(stderr, std::string("the run could not go on: ") + e.what());
    return tandra::cli::kExitFailed;
  }
  return exit_status;
}
