#include "versions_command.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "check_command.h"
#include "console_feedback.h"
#include "engine/durable_writes.h"
#include "engine/root_paths.h"
#include "engine/text.h"
#include "engine/time_resolution.h"
#include "engine/version_restore.h"
#include "engine/versions.h"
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

bool PlaceOf(const char* verb, const JobOptions& job, VersionsPlace& place) {
  SyncSetting setting;
  std::string error;
  if (!BuildSetting(job, setting, error)) {
    std::fprintf(stderr, "tandra-cli versions %s: %s\n", verb, error.c_str());
    return false;
  }
  const std::string target = Trim(setting.target);
  if (target.empty()) {
    std::fprintf(stderr, "tandra-cli versions %s: 请选择目标文件夹! (--target DIR)\n", verb);
    return false;
  }
  FsResult<std::string> resolved = ResolveFolder(target);
  if (!resolved) {
    std::fprintf(stderr, "tandra-cli versions %s: %s\n", verb, resolved.error().Message().c_str());
    return false;
  }
  place.target = resolved.value();
  const std::string dir = Trim(setting.BackupDir);
  if (dir.empty()) {
    place.versions = place.target + std::string(kVersionsFolderName) + "/";
    return true;
  }
  FsResult<std::string> versions = ResolveFolder(dir);
  if (!versions) {
    std::fprintf(stderr, "tandra-cli versions %s: %s\n", verb, versions.error().Message().c_str());
    return false;
  }
  place.versions = versions.value();
  place.given = true;
  return true;
}

void AddPlaceOptions(CLI::App& c, JobOptions& job) {
  job.given.target = c.add_option("--target", job.target, "The target folder of the Syncs");
  job.given.backup_dir = c.add_option("--backup-dir", job.backup_dir,
                                      "The folder of versions given to sync (default: TARGET/.tandra-versions)");
  AddSettingSource(c, job, true);
}

std::string LostText(const MetadataLosses& losses) {
  std::string what;
  const auto add = [&what](bool lost, const char* text) {
    if (!lost) return;
    if (!what.empty()) what += ", ";
    what += text;
  };
  add(losses.mode, "mode bits");
  add(losses.owner, "owner and group");
  add(losses.times, "exact modification times");
  add(losses.xattrs, "extended attributes");
  add(losses.acls, "ACLs");
  return what;
}

}  // namespace

void AddVersionsCommand(CLI::App& app, VersionsCommand& command, int& exit_status) {
  CLI::App* versions = app.add_subcommand("versions", "List or restore the versions a Sync with --backup kept");
  versions->require_subcommand(1);

  CLI::App* list = versions->add_subcommand("list", "Print the dated folders of versions, oldest first");
  AddPlaceOptions(*list, command.list_job);
  list->callback([&command, &exit_status] { exit_status = RunVersionsList(command); });

  CLI::App* restore = versions->add_subcommand(
      "restore", "Copy the files of a dated folder back into the target, never over a newer file without --force");
  restore->add_option("NAME", command.name, "The dated folder, as list prints it")->required();
  restore->add_option("PATH", command.paths, "Only these files or folders (relative to the target)");
  AddPlaceOptions(*restore, command.job);
  restore->add_flag("--force", command.force, "Also replace files that are newer than their version");
  restore->add_flag("--durable", command.job.durable, "Flush what is restored to the disk (the default on FAT and exFAT)");
  restore->add_flag("--no-durable", command.job.no_durable, "Do not flush, also on FAT and exFAT");
  restore->callback([&command, &exit_status] { exit_status = RunVersionsRestore(command); });
}

int RunVersionsList(const VersionsCommand& command) {
  VersionsPlace place;
  if (!PlaceOf("list", command.list_job, place)) return kExitRefused;
  FsResult<std::vector<std::string>> names = ListDatedFolders(place.versions);
  if (!names) {
    if (names.error().code == ENOENT) return kExitDone;  // no versions kept yet
    std::fprintf(stderr, "tandra-cli versions list: %s\n", names.error().Message().c_str());
    return kExitFailed;
  }
  int status = kExitDone;
  for (const std::string& name : names.value()) {
    FsResult<DatedFolderContent> content = ReadDatedFolder(place.versions + name + "/");
    if (!content) {
      std::fprintf(stderr, "tandra-cli versions list: %s\n", content.error().Message().c_str());
      status = kExitFailed;
      continue;
    }
    std::printf("%s  %zu files, %llu bytes\n", name.c_str(), content->files.size(),
                static_cast<unsigned long long>(content->bytes));
  }
  if (std::fflush(stdout) != 0 && status == kExitDone) status = kExitOutputFailed;
  return status;
}

int RunVersionsRestore(const VersionsCommand& command) {
  VersionsPlace place;
  if (!PlaceOf("restore", command.job, place)) return kExitRefused;
  if (!IsDatedFolderName(command.name)) {
    std::fprintf(stderr, "tandra-cli versions restore: not the name of a dated folder: %s\n", command.name.c_str());
    return kExitRefused;
  }
  RestoreRequest request;
  request.dated_root = place.versions + command.name + "/";
  request.tree_root = place.target;
  request.only = command.paths;
  request.force = command.force;
  for (const std::string& path : request.only) {
    if (!IsContainedLine(path)) {
      std::fprintf(stderr, "tandra-cli versions restore: not a path inside the target: %s\n", path.c_str());
      return kExitRefused;
    }
  }
  InstallStopSignals();
  const bool durable = !command.job.no_durable &&
                       (command.job.durable || DiskFormatOfFolder(place.target) != DiskFormat::Other);
  std::unique_ptr<DurableWrites> flushes = durable ? std::make_unique<DurableWrites>(TestFlushCalls()) : nullptr;
  // What the restore replaces is kept in turn, in a dated folder of its own.
  VersionStore replaced(place.target, place.given ? place.versions : std::string(), SystemClock().Now(),
                        flushes.get());
  ConsoleFeedback feedback(stdout, stderr, isatty(STDERR_FILENO) == 1);
  FsResult<RestoreReport> report = RestoreVersions(request, &replaced, flushes.get(), feedback);
  if (!report) {
    std::fprintf(stderr, "tandra-cli versions restore: %s\n", report.error().Message().c_str());
    return report.error().code == ENOENT ? kExitRefused : kExitFailed;
  }
  bool incomplete = false;
  for (const RestoreOutcome& outcome : report->outcomes) {
    const std::string path = place.target + outcome.relative;
    switch (outcome.kind) {
      case RestoreOutcome::Kind::Restored:
      case RestoreOutcome::Kind::Unchanged:
        feedback.PrintLine("----  恢复 " + path);
        break;
      case RestoreOutcome::Kind::KeptNewer:
        incomplete = true;
        feedback.PrintLine("跳过  恢复 " + path);
        std::fprintf(stderr, "跳过  恢复 %s: newer than its version, kept (--force replaces it)\n", path.c_str());
        break;
      case RestoreOutcome::Kind::Failed:
        incomplete = true;
        feedback.PrintLine("失败  恢复 " + path);
        std::fprintf(stderr, "失败  恢复 %s: %s\n", path.c_str(), outcome.failure->Message().c_str());
        break;
    }
  }
  for (const std::string& missing : report->not_found) {
    incomplete = true;
    std::fprintf(stderr, "tandra-cli versions restore: not in %s: %s\n", command.name.c_str(), missing.c_str());
  }
  const std::string kept = replaced.DatedFolder();
  if (!kept.empty()) feedback.PrintLine("【旧版本】" + kept);
  if (report->losses.any()) {
    std::fprintf(stderr, "tandra-cli versions restore: the file system under %s did not keep: %s\n",
                 place.target.c_str(), LostText(report->losses).c_str());
  }
  if (flushes != nullptr) {
    const FsStatus flushed = flushes->Finish();
    if (!flushed) {
      incomplete = true;
      feedback.PrintLine("失败  写入磁盘 " + flushed.error().path);
      std::fprintf(stderr, "失败  写入磁盘 %s\n", flushed.error().Message().c_str());
    }
  }
  const bool output_ok = feedback.FlushOutput();
  if (report->stopped || StopSignalled()) return StoppedExitStatus();
  if (incomplete) return kExitFailed;
  if (!output_ok) return kExitOutputFailed;
  return kExitDone;
}

}  // namespace tandra::cli
