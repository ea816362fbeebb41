/*
 * Lists the dated folders of versions and copies one of them back into the target. Parsing fills a
 * VersionsCommand, and the callback of the chosen subcommand runs it and leaves its exit status
 * with the caller. The listing finds the target and its versions itself and reads folder after
 * folder; the restore hands the whole setting to RunRestore and turns what comes back into lines,
 * events and a status. Once its CommandRun is usable, each of the two ends through Refuse or
 * Finish.
 */
#include "versions_command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "check_command.h"
#include "command_run.h"
#include "console_feedback.h"
#include "engine/fs/root_paths.h"
#include "engine/fs/text.h"
#include "engine/versions/version_restore.h"
#include "engine/versions/versions.h"
#include "json_event.h"
#include "not_kept.h"
#include "stop_signal.h"
#include "test_seam.h"

namespace tandra::cli {

namespace {

// Shared by PlaceOf and RestoreRefusal, so that list and restore word a missing target alike
// although they find it out in different places.
std::string NoTargetGiven() {
  return std::string(RefusalText(RefusalKind::NoTarget)) + ": no target folder given (--target DIR or --setting NAME)";
}

// The target and its folder of versions, from the options (over a setting).
struct VersionsPlaceOfTarget {
  std::string target;     // resolved, ending in the separator
  VersionsPlace versions;
};

// The place, or the reason why there is none.
std::optional<std::string> PlaceOf(const JobOptions& job, VersionsPlaceOfTarget& place) {
  FsResult<SyncSetting> built = BuildSetting(job);
  if (!built) return config::FailureText(built.error());
  const SyncSetting& setting = built.value();
  const std::string target = Trim(setting.target);
  // Tested after Trim, so a target that is blank counts as not given and is never passed to
  // ResolveFolder.
  if (target.empty()) return NoTargetGiven();
  FsResult<std::string> resolved = ResolveFolder(target);
  if (!resolved) return resolved.error().Message();
  // Stored before the versions are looked up, because the lookup starts from the resolved target.
  // If it fails, `place` is only half filled: a caller may use it only when the result is nullopt.
  place.target = resolved.value();
  FsResult<VersionsPlace> versions = VersionsPlaceOf(setting, place.target);
  if (!versions) return versions.error().Message();
  place.versions = std::move(versions.value());
  return std::nullopt;
}

// CLI11 writes into `job` while it parses, so `job` must outlive that. List and restore each pass
// a JobOptions of their own: with a shared one, the second call would overwrite the option
// pointers that the first left in job.given.
void AddPlaceOptions(CLI::App& c, JobOptions& job) {
  job.given.target = c.add_option("--target", job.target, "The target folder of the Syncs")->type_name("DIR");
  job.given.backup_dir = c.add_option("--backup-dir", job.backup_dir,
                                      "The folder of versions given to sync (default: TARGET/.tandra-versions)")
                             ->type_name("DIR");
  AddSettingSource(c, job, true);
}

}  // namespace

// The callbacks capture `command` and `exit_status` by reference, so both must still exist when
// the arguments are parsed. A CLI11 callback returns nothing, which is why the status travels
// through `exit_status`.
void AddVersionsCommand(CLI::App& app, VersionsCommand& command, int& exit_status) {
  CLI::App* versions = app.add_subcommand("versions", "List or restore the versions a Sync with --backup kept");
  // Exactly one of the two: a bare `versions` is a parse error and runs nothing.
  versions->require_subcommand(1);
  versions->footer(
      "Example:\n"
      "  tandra-cli versions list --target /media/usb/site\n"
      "  tandra-cli versions restore '2026-12-22 101500' docs --target /media/usb/site");

  CLI::App* list = versions->add_subcommand("list", "Print the dated folders of versions, oldest first");
  AddPlaceOptions(*list, command.list_job);
  AddOutputOptions(*list, command.list_mode, /*verbose=*/false);
  list->footer("Exit status: 0 listed (also when there are no versions), 1 a folder could not be read, 2 refused.");
  list->callback([&command, &exit_status] { exit_status = RunVersionsList(command); });

  CLI::App* restore = versions->add_subcommand(
      "restore", "Copy the files of a dated folder back into the target, never over a newer file without --force");
  // Positionals are filled in the order they are added, so NAME has to stay before PATH: in the
  // example above, the quoted date is NAME and docs is PATH.
  restore->add_option("NAME", command.name, "The dated folder, as list prints it")->required()->type_name("");
  restore->add_option("PATH", command.paths, "Only these files or folders (relative to the target)")->type_name("");
  AddPlaceOptions(*restore, command.job);
  restore->add_flag("--force", command.force, "Also replace files that are newer than their version");
  restore->add_flag("--durable", command.job.durable, "Flush what is restored to the disk (the default on FAT and exFAT)");
  restore->add_flag("--no-durable", command.job.no_durable, "Do not flush, also on FAT and exFAT");
  AddOutputOptions(*restore, command.mode, /*verbose=*/false);
  restore->footer(
      "Exit status: 0 every file restored, 1 some kept as newer, failed or not found, 2 refused, 128 + the\n"
      "signal's number when stopped.\n\n"
      "Example:\n"
      "  tandra-cli versions restore '2026-12-22 101500' --target /media/usb/site --force");
  restore->callback([&command, &exit_status] { exit_status = RunVersionsRestore(command); });
}

int RunVersionsList(const VersionsCommand& command) {
  CommandRun run("versions list", command.list_mode);
  if (!run.usable()) return kExitRefused;
  ConsoleOutput& output = run.output();
  JsonEvent& summary = run.summary();
  VersionsPlaceOfTarget place;
  if (const std::optional<std::string> refused = PlaceOf(command.list_job, place)) return run.Refuse(*refused);
  // Noted before anything is read, so the summary of an empty or failed listing names both folders
  // too.
  summary.Text("target", place.target).Text("versions", place.versions.folder);
  FsResult<std::vector<std::string>> names = ListDatedFolders(place.versions);
  if (!names) {
    // A missing folder has two meanings: nothing was kept so far, which is a success with 0
    // folders, or the target itself does not exist, which is refused.
    if (names.error().code == ENOENT) {
      // A target that is not there is a typing error more often than not.
      struct stat st {};
      // Only versions that lie inside the target can be missing because the target is; for a
      // folder elsewhere the target is not looked at. errno means something only after stat has
      // failed, so it is tested last.
      if (place.versions.inside_tree && stat(place.target.c_str(), &st) != 0 && errno == ENOENT) {
        return run.Refuse("no such target folder: " + place.target);
      }
      // No folder of versions: none kept yet.
      summary.Text("outcome", "completed").Number("folders", 0);
      return run.Finish(kExitDone);
    }
    output.Error(names.error().Message());
    summary.Text("outcome", "failed").Text("error", names.error().Message());
    return run.Finish(kExitFailed);
  }
  // Starts as done and can only get worse: a folder that cannot be read is told and skipped, and
  // the ones after it are still printed.
  int status = kExitDone;
  for (const std::string& name : names.value()) {
    FsResult<DatedFolderContent> content = ReadDatedFolder(place.versions, name);
    if (!content) {
      output.Error(content.error().Message());
      status = kExitFailed;
      continue;
    }
    output.Text(name + "  " + std::to_string(content->files.size()) + " files, " + std::to_string(content->bytes) +
                " bytes");
    output.Event(JsonEvent("version")
                     .Text("name", name)
                     .Text("path", place.versions.folder + name + "/")
                     .Number("files", static_cast<int64_t>(content->files.size()))
                     .Number("bytes", static_cast<int64_t>(content->bytes)));
  }
  // Counts the names found, not the folders read: with three names of which one is unreadable,
  // this says 3, two version events were sent and the exit status is kExitFailed.
  summary.Text("outcome", "completed").Number("folders", static_cast<int64_t>(names->size()));
  return run.Finish(status);
}

// A refusal of the restore's, with what it is about.
std::string RestoreRefusal(const RestoreSummary& result) {
  // The caller must make sure that a refusal is set, as the outcome Refused implies; it is
  // dereferenced unchecked. The kinds with a wording of their own come first, then the system's
  // error, and last the general text with its paths.
  const Refusal& refusal = *result.refusal;
  switch (refusal.kind) {
    case RefusalKind::NoTarget: return NoTargetGiven();
    case RefusalKind::NoSuchDatedFolder:
      return std::string(RefusalText(refusal.kind)) + ": " + (result.error ? result.error->Message() : "");
    default: break;
  }
  // A folder that could not be resolved says why, as the system does.
  if (result.error) return result.error->Message();
  std::string text(RefusalText(refusal.kind));
  // Two paths a and b give "TEXT: a and b"; without paths the text stands alone.
  for (size_t i = 0; i < refusal.paths.size(); ++i) text += (i == 0 ? ": " : " and ") + refusal.paths[i];
  return text;
}

int RunVersionsRestore(const VersionsCommand& command) {
  CommandRun run("versions restore", command.mode);
  if (!run.usable()) return kExitRefused;
  ConsoleOutput& output = run.output();
  run.summary().Text("name", command.name);
  // PlaceOf is not used here: RunRestore takes the whole setting, and a missing target comes back
  // as a refusal in its result.
  FsResult<SyncSetting> built = BuildSetting(command.job);
  if (!built) return run.Refuse(config::FailureText(built.error()));
  const SyncSetting& setting = built.value();
  // Has to come before RunRestore: from here on a first Ctrl+C sets a flag, which is read again
  // below, instead of ending the process without a summary. A second one ends it at once.
  InstallStopSignals();
  ConsoleFeedback feedback(output);
  // Each file is told as soon as it is done, as the Sync tells its entries.
  const auto tell = [&](const RestoreOutcome& outcome) {
    const std::string& path = outcome.path;
    JsonEvent event("restore");
    event.Text("path", path);
    switch (outcome.kind) {
      case RestoreOutcome::Kind::Restored:
      case RestoreOutcome::Kind::Unchanged:
        // Both kinds print the same line, since either way the file now matches its version; only
        // the event tells them apart.
        output.Text("----  恢复 " + path);
        event.Text("outcome", outcome.kind == RestoreOutcome::Kind::Restored ? "restored" : "unchanged");
        break;
      case RestoreOutcome::Kind::KeptNewer:
        output.Text("跳过  恢复 " + path);
        // The line above says only that the file was skipped; the reason and the way round it go
        // out as an error.
        output.Error("跳过  恢复 " + path + ": newer than its version, kept (--force replaces it)");
        event.Text("outcome", "kept-newer");
        break;
      case RestoreOutcome::Kind::Failed:
        output.Text("失败  恢复 " + path);
        // A Failed outcome must carry its failure, which is dereferenced unchecked here and for
        // the event.
        output.Error("失败  恢复 " + path + ": " + outcome.failure->Message());
        event.Text("outcome", "failed")
            .Text("reason", ReasonText(*outcome.failure))
            .Number("errno", outcome.failure->code)
            .Text("strerror", std::strerror(outcome.failure->code))
            .Text("reason_path", outcome.failure->path);
        break;
    }
    output.Event(event);
  };
  // Only the flushes are hooked, and TestFlushCalls gives null unless a test asks for a log; the
  // entry hooks belong to the Sync and are not set here.
  RunSeams seams;
  seams.flushes = TestFlushCalls();
  const RestoreSummary result =
      RunRestore(setting, command.name, command.paths, command.force, feedback, tell, SystemClock(), seams);
  // Refused and Failed leave early, and Failed must carry an error. What follows serves completed
  // and stopped runs alike, so a stopped restore still tells what was missing, kept or not
  // flushed.
  if (result.outcome == RunOutcome::Refused) return run.Refuse(RestoreRefusal(result));
  if (result.outcome == RunOutcome::Failed) {
    output.Error(result.error->Message());
    run.summary().Text("outcome", "failed").Text("error", result.error->Message());
    return run.Finish(kExitFailed);
  }
  for (const std::string& missing : result.not_found) {
    output.Error("not in " + command.name + ": " + missing);
    // The root ends in its separator, so a missing docs under /media/usb/site/ is told as
    // /media/usb/site/docs.
    output.Event(JsonEvent("restore").Text("path", result.target_root + missing).Text("outcome", "not-found"));
  }
  if (!result.kept.empty()) output.Text("【旧版本】" + result.kept);
  if (result.losses.any()) TellNotKept(output, result.target_root, result.losses);
  if (result.flush_failure) {
    output.Text("失败  写入磁盘 " + result.flush_failure->path);
    output.Error("失败  写入磁盘 " + result.flush_failure->Message());
  }
  // Worked out once, so that the summary and the exit status agree. A signal that comes after the
  // last file still counts as a stop.
  const bool stopped = result.outcome == RunOutcome::Stopped || StopSignalled();
  run.summary()
      .Text("outcome", stopped ? "stopped" : "completed")
      .Text("target", result.target_root)
      .Number("restored", result.restored)
      .Number("not_restored", result.not_restored);
  if (!result.kept.empty()) run.summary().Text("versions_of_replaced", result.kept);
  // A stop goes before failures: after SIGTERM, number 15, the status is 143 even if some files
  // were not restored.
  if (stopped) return run.Finish(StoppedExitStatus());
  // Of the result, only not_restored decides here; a missing path or a failed flush changes the
  // status only as far as RunRestore counts it there.
  return run.Finish(result.not_restored > 0 ? kExitFailed : kExitDone);
}

}  // namespace tandra::cli
