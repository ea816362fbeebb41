#include "versions_command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "check_command.h"
#include "console_feedback.h"
#include "engine/fs/durable_writes.h"
#include "engine/fs/root_paths.h"
#include "engine/fs/text.h"
#include "engine/fs/time_resolution.h"
#include "engine/versions/version_restore.h"
#include "engine/versions/versions.h"
#include "json_event.h"
#include "not_kept.h"
#include "stop_signal.h"
#include "test_seam.h"

namespace tandra::cli {

namespace {

// The target and its folder of versions, from the options (over a setting).
struct VersionsPlace {
  std::string target;    // resolved, ending in the separator
  std::string versions;  // resolved, ending in the separator
  bool given = false;    // a folder of the user's, not the target's own
};

// The place, or the reason why there is none.
std::optional<std::string> PlaceOf(const JobOptions& job, VersionsPlace& place) {
  FsResult<SyncSetting> built = BuildSetting(job);
  if (!built) return config::FailureText(built.error());
  const SyncSetting& setting = built.value();
  const std::string target = Trim(setting.target);
  if (target.empty()) return std::string("请选择目标文件夹!: no target folder given (--target DIR or --setting NAME)");
  FsResult<std::string> resolved = ResolveFolder(target);
  if (!resolved) return resolved.error().Message();
  place.target = resolved.value();
  const std::string dir = Trim(setting.BackupDir);
  if (dir.empty()) {
    place.versions = place.target + std::string(kVersionsFolderName) + "/";
    return std::nullopt;
  }
  FsResult<std::string> versions = ResolveFolder(dir);
  if (!versions) return versions.error().Message();
  place.versions = versions.value();
  place.given = true;
  return std::nullopt;
}

void AddPlaceOptions(CLI::App& c, JobOptions& job) {
  job.given.target = c.add_option("--target", job.target, "The target folder of the Syncs")->type_name("DIR");
  job.given.backup_dir = c.add_option("--backup-dir", job.backup_dir,
                                      "The folder of versions given to sync (default: TARGET/.tandra-versions)")
                             ->type_name("DIR");
  AddSettingSource(c, job, true);
}

}  // namespace

void AddVersionsCommand(CLI::App& app, VersionsCommand& command, int& exit_status) {
  CLI::App* versions = app.add_subcommand("versions", "List or restore the versions a Sync with --backup kept");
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
  if (!OutputModeFits(command.list_mode)) return kExitRefused;
  ConsoleOutput output(stdout, stderr, command.list_mode);
  JsonEvent summary("summary");
  summary.Text("command", "versions list");
  VersionsPlace place;
  if (const std::optional<std::string> refused = PlaceOf(command.list_job, place)) {
    output.Error(*refused);
    return FinishCommand(output, summary.Text("outcome", "refused").Text("error", *refused), kExitRefused);
  }
  summary.Text("target", place.target).Text("versions", place.versions);
  FsResult<std::vector<std::string>> names = ListDatedFolders(place.versions);
  if (!names) {
    if (names.error().code == ENOENT) {
      // A target that is not there is a typing error more often than not.
      struct stat st {};
      if (!place.given && stat(place.target.c_str(), &st) != 0 && errno == ENOENT) {
        const std::string message = "no such target folder: " + place.target;
        output.Error(message);
        return FinishCommand(output, summary.Text("outcome", "refused").Text("error", message), kExitRefused);
      }
      // No folder of versions: none kept yet.
      return FinishCommand(output, summary.Text("outcome", "completed").Number("folders", 0), kExitDone);
    }
    output.Error(names.error().Message());
    return FinishCommand(output, summary.Text("outcome", "failed").Text("error", names.error().Message()),
                         kExitFailed);
  }
  int status = kExitDone;
  for (const std::string& name : names.value()) {
    FsResult<DatedFolderContent> content = ReadDatedFolder(place.versions + name + "/");
    if (!content) {
      output.Error(content.error().Message());
      status = kExitFailed;
      continue;
    }
    output.Text(name + "  " + std::to_string(content->files.size()) + " files, " + std::to_string(content->bytes) +
                " bytes");
    output.Event(JsonEvent("version")
                     .Text("name", name)
                     .Text("path", place.versions + name + "/")
                     .Number("files", static_cast<int64_t>(content->files.size()))
                     .Number("bytes", static_cast<int64_t>(content->bytes)));
  }
  summary.Text("outcome", "completed").Number("folders", static_cast<int64_t>(names->size()));
  return FinishCommand(output, summary, status);
}

int RunVersionsRestore(const VersionsCommand& command) {
  if (!OutputModeFits(command.mode)) return kExitRefused;
  ConsoleOutput output(stdout, stderr, command.mode);
  JsonEvent summary("summary");
  summary.Text("command", "versions restore").Text("name", command.name);
  const auto refuse = [&](const std::string& message) {
    output.Error(message);
    summary.Text("outcome", "refused").Text("error", message);
    return FinishCommand(output, summary, kExitRefused);
  };
  VersionsPlace place;
  if (const std::optional<std::string> refused = PlaceOf(command.job, place)) return refuse(*refused);
  if (!IsDatedFolderName(command.name)) return refuse("not the name of a dated folder: " + command.name);
  RestoreRequest request;
  request.dated_root = place.versions + command.name + "/";
  request.tree_root = place.target;
  request.only = command.paths;
  request.force = command.force;
  for (const std::string& path : request.only) {
    if (!IsContainedLine(path)) return refuse("not a path inside the target: " + path);
  }
  InstallStopSignals();
  const bool durable = !command.job.no_durable &&
                       (command.job.durable || DiskFormatOfFolder(place.target) != DiskFormat::Other);
  std::unique_ptr<DurableWrites> flushes = durable ? std::make_unique<DurableWrites>(TestFlushCalls()) : nullptr;
  // What the restore replaces is kept in turn, in a dated folder of its own.
  VersionStore replaced(place.target, place.given ? place.versions : std::string(), SystemClock().Now(),
                        flushes.get());
  ConsoleFeedback feedback(output);
  int restored = 0;
  int incomplete = 0;
  // Each file is told as soon as it is done, as the Sync tells its entries.
  const auto tell = [&](const RestoreOutcome& outcome) {
    const std::string path = place.target + outcome.relative;
    JsonEvent event("restore");
    event.Text("path", path);
    switch (outcome.kind) {
      case RestoreOutcome::Kind::Restored:
      case RestoreOutcome::Kind::Unchanged:
        ++restored;
        output.Text("----  恢复 " + path);
        event.Text("outcome", outcome.kind == RestoreOutcome::Kind::Restored ? "restored" : "unchanged");
        break;
      case RestoreOutcome::Kind::KeptNewer:
        ++incomplete;
        output.Text("跳过  恢复 " + path);
        output.Error("跳过  恢复 " + path + ": newer than its version, kept (--force replaces it)");
        event.Text("outcome", "kept-newer");
        break;
      case RestoreOutcome::Kind::Failed:
        ++incomplete;
        output.Text("失败  恢复 " + path);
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
  FsResult<RestoreReport> report = RestoreVersions(request, &replaced, flushes.get(), feedback, tell);
  if (!report) {
    if (report.error().code == ENOENT) return refuse("no such dated folder: " + report.error().Message());
    output.Error(report.error().Message());
    return FinishCommand(output, summary.Text("outcome", "failed").Text("error", report.error().Message()),
                         kExitFailed);
  }
  for (const std::string& missing : report->not_found) {
    ++incomplete;
    output.Error("not in " + command.name + ": " + missing);
    output.Event(JsonEvent("restore").Text("path", place.target + missing).Text("outcome", "not-found"));
  }
  const std::string kept = replaced.DatedFolder();
  if (!kept.empty()) output.Text("【旧版本】" + kept);
  if (report->losses.any()) {
    TellNotKept(output, place.target, report->losses);
  }
  if (flushes != nullptr) {
    const FsStatus flushed = flushes->Finish();
    if (!flushed) {
      ++incomplete;
      output.Text("失败  写入磁盘 " + flushed.error().path);
      output.Error("失败  写入磁盘 " + flushed.error().Message());
    }
  }
  const bool stopped = report->stopped || StopSignalled();
  summary.Text("outcome", stopped ? "stopped" : "completed")
      .Text("target", place.target)
      .Number("restored", restored)
      .Number("not_restored", incomplete);
  if (!kept.empty()) summary.Text("versions_of_replaced", kept);
  if (stopped) return FinishCommand(output, summary, StoppedExitStatus());
  return FinishCommand(output, summary, incomplete > 0 ? kExitFailed : kExitDone);
}

}  // namespace tandra::cli
