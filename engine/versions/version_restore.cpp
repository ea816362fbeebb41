/*
 * Copies the files kept in a dated folder back into the target. RunRestore checks the setting and
 * the request, refusing before anything is written, then sets up the store for replaced files and
 * the flushes. RestoreVersions goes through the dated folder's files and decides for each whether
 * to copy it, leave what is there or report a failure. Each outcome passes through a callback,
 * where RunRestore counts it; the flushes are finished last, and their failure counts too.
 */
#include "engine/versions/version_restore.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "engine/feedback_stop_poll.h"
#include "engine/fs/file_copy.h"
#include "engine/fs/file_ops.h"
#include "engine/fs/new_folders.h"
#include "engine/fs/rooted_folders.h"
#include "engine/fs/root_paths.h"
#include "engine/versions/versions_place.h"
#include "engine/fs/text.h"

namespace tandra {

namespace {

// AtOrBelow expects the separator right after the wanted path, so "docs/" has to become "docs"
// first.
std::string WithoutTrailingSeparators(std::string path) {
  while (EndsWithSeparator(path)) path.pop_back();
  return path;
}

// "docs" covers "docs" and "docs/a.txt" but not "docs2/a.txt", where the character at index 4 is
// no separator.
bool AtOrBelow(const std::string& relative, const std::string& wanted) {
  return relative == wanted ||
         (relative.size() > wanted.size() && relative.compare(0, wanted.size(), wanted) == 0 &&
          relative[wanted.size()] == kSeparator);
}

// Exact to the nanosecond; the ModifyWindow of the setting plays no part here.
bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool Newer(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}

}  // namespace

// Returns an error only when the dated folder cannot be opened or read, thus before any file is
// restored. Later failures become outcomes of their files, and the loop goes on.
FsResult<RestoreReport> RestoreVersions(const RestoreRequest& request, VersionStore* keep_replaced,
                                        DurableWrites* durable, RunFeedback& feedback,
                                        const std::function<void(const RestoreOutcome&)>& told) {
  const std::string dated_root = IncludeTrailingPathDelimiter(request.versions.folder) + request.name + "/";
  FsResult<int> dated = OpenDatedFolder(request.versions, request.name);
  if (!dated) return dated.error();
  // Every file is taken from the very folder that was read.
  RootedFolders versions(dated_root);
  versions.AdoptRoot(dated.value());
  FsResult<DatedFolderContent> content = ReadDatedFolder(dated.value(), dated_root);
  if (!content) return content.error();
  std::vector<std::string> only;
  // Keeps the order of request.only, so that index i leads back to the path as the caller wrote
  // it.
  for (const std::string& path : request.only) only.push_back(WithoutTrailingSeparators(CanonicalLine(path)));

  RestoreReport report;
  std::vector<bool> found(only.size(), false);
  RootedFolders tree(request.tree_root);
  NewFolders new_folders(versions);
  new_folders.SetDurable(durable);
  RenameFacts facts;
  CopyOptions options;
  options.facts = &facts;
  options.durable = durable;
  options.before_replace = keep_replaced;
  // What is replaced is kept as a version: its write bit is never needed.
  options.replace_read_only = true;

  FeedbackStopPoll stop(feedback);
  for (const std::string& relative : content->files) {
    if (!only.empty()) {
      bool wanted = false;
      // Runs on after a match: with both "docs" and "docs/a.txt" asked for, one file marks both as
      // found.
      for (size_t i = 0; i < only.size(); ++i) {
        if (AtOrBelow(relative, only[i])) found[i] = wanted = true;
      }
      if (!wanted) continue;
    }
    if (feedback.PumpAndCheckStop()) {
      report.stopped = true;
      break;
    }
    feedback.ShowStatus("恢复: " + tree.Full(relative));
    RestoreOutcome outcome{relative, tree.Full(relative), RestoreOutcome::Kind::Restored, std::nullopt};
    const auto fail = [&outcome](const FsError& error) {
      outcome.kind = RestoreOutcome::Kind::Failed;
      outcome.failure = error;
    };
    FsResult<struct stat> version = versions.Stat(relative);
    FsResult<struct stat> there = tree.Stat(relative);
    // The order of the branches matters: those that compare the two files come after both stats
    // are known to have succeeded.
    if (!version) {
      fail(version.error());
    } else if (!there && there.error().code == ENOENT) {
      // Only ENOENT counts as a free place. The parent folders come first, as the copy needs them.
      if (FsStatus made = ForceDirectories(tree, ExtractFileDir(relative), &new_folders); !made) {
        fail(made.error());
      } else if (FsStatus copied = CopyOneFile(versions, tree, relative, /*NewOnly=*/true, stop, options); !copied) {
        fail(copied.error());
      }
    } else if (!there) {
      fail(there.error());
    } else if (S_ISDIR(there->st_mode)) {
      // A folder standing where the file belongs is left alone and reported, never replaced.
      fail(FsError{EISDIR, tree.Full(relative)});
    } else if ((there->st_mode & S_IFMT) == (version->st_mode & S_IFMT) && there->st_size == version->st_size &&
               SameTime(there->st_mtim, version->st_mtim)) {
      // Same type, size and time pass for the same file; the contents are not compared.
      outcome.kind = RestoreOutcome::Kind::Unchanged;
    } else if (!request.force && Newer(there->st_mtim, version->st_mtim)) {
      // With a version of 10:00, a target file of 10:05 stays unless `force` is set, while one of
      // 09:55 is replaced. Equal times with different sizes also lead to a replacement.
      outcome.kind = RestoreOutcome::Kind::KeptNewer;
    } else {
      FsStatus copied = CopyOneFile(versions, tree, relative, /*NewOnly=*/false, stop, options);
      if (!copied) fail(copied.error());
    }
    // Must precede the next line, which moves the outcome away.
    if (told) told(outcome);
    report.outcomes.push_back(std::move(outcome));
  }
  // Reached after a stop as well, since the loop breaks instead of returning, so folders made
  // until then are finished too.
  new_folders.Finish(tree);
  report.losses = tree.losses();
  for (size_t i = 0; i < only.size(); ++i) {
    if (!found[i]) report.not_found.push_back(request.only[i]);
  }
  return report;
}

RestoreSummary RunRestore(const SyncSetting& setting, const std::string& name, const std::vector<std::string>& only,
                          bool force, RunFeedback& feedback, const std::function<void(const RestoreOutcome&)>& told,
                          const Clock& clock, const RunSeams& seams) {
  RestoreSummary summary;
  // Returns the summary as filled so far, so a late refusal still carries the resolved roots.
  const auto refuse = [&summary](RefusalKind kind, std::vector<std::string> paths,
                                 std::optional<FsError> error = std::nullopt) {
    summary.refusal = Refusal{kind, std::move(paths)};
    summary.error = std::move(error);
    return summary;
  };
  const std::string target = Trim(setting.target);
  if (target.empty()) return refuse(RefusalKind::NoTarget, {});
  FsResult<std::string> target_root = ResolveFolder(target);
  if (!target_root) return refuse(RefusalKind::TargetInvalid, {target}, target_root.error());
  summary.target_root = target_root.value();
  FsResult<VersionsPlace> place = VersionsPlaceOf(setting, summary.target_root);
  if (!place) return refuse(RefusalKind::NoVersionsFolder, {Trim(setting.BackupDir)}, place.error());
  summary.versions_root = place->folder;
  // The name becomes part of a path in RestoreVersions, so it is checked before it is joined to
  // the versions folder.
  if (!IsDatedFolderName(name)) return refuse(RefusalKind::NotDatedFolder, {name});
  // A single path that fails the check refuses the whole restore, not just that path.
  for (const std::string& path : only) {
    if (!IsContainedLine(path)) return refuse(RefusalKind::PathOutsideTarget, {path});
  }

  RestoreRequest request;
  request.versions = place.value();
  request.name = name;
  request.tree_root = summary.target_root;
  request.only = only;
  request.force = force;
  const bool durable = DurableFor(setting.Durable, summary.target_root);
  std::unique_ptr<DurableWrites> flushes = durable ? std::make_unique<DurableWrites>(seams.flushes) : nullptr;
  // What the restore replaces is kept in turn, in a dated folder of its own;
  // on another file system it is put on the disk before the entry is
  // replaced, durable or not (the copy is then the only one).
  std::unique_ptr<DurableWrites> versions_flushes =
      !durable && KeptApartFromTree(place.value(), summary.target_root)
          ? std::make_unique<DurableWrites>(seams.flushes)
          : nullptr;
  // Durable runs share one set of flushes between restored and kept files; otherwise the store
  // gets its own, or null when the versions lie on the target's file system. The owners are
  // declared first and so outlive the store.
  VersionStore replaced(summary.target_root, place.value(), clock.Now(),
                        flushes != nullptr ? flushes.get() : versions_flushes.get());
  const auto count = [&](const RestoreOutcome& outcome) {
    switch (outcome.kind) {
      case RestoreOutcome::Kind::Restored:
      // An unchanged file counts as restored, because the target already holds that version; a
      // newer one that was kept does not.
      case RestoreOutcome::Kind::Unchanged: ++summary.restored; break;
      case RestoreOutcome::Kind::KeptNewer:
      case RestoreOutcome::Kind::Failed: ++summary.not_restored; break;
    }
    if (told) told(outcome);
  };
  // A stop request left from before would otherwise end the loop at its first file.
  feedback.ClearStopRequested();
  FsResult<RestoreReport> report = RestoreVersions(request, &replaced, flushes.get(), feedback, count);
  if (!report) {
    // ENOENT means there is no such dated folder, which is a refusal; other errors make the run
    // Failed.
    if (report.error().code == ENOENT) return refuse(RefusalKind::NoSuchDatedFolder, {name}, report.error());
    summary.outcome = RunOutcome::Failed;
    summary.error = report.error();
    return summary;
  }
  summary.not_found = report->not_found;
  // A path that matched nothing counts like a failed file: 3 files restored and 1 path unmatched
  // give 3 and 1.
  summary.not_restored += static_cast<int64_t>(report->not_found.size());
  summary.kept = replaced.DatedFolder();
  summary.losses = report->losses;
  if (flushes != nullptr) {
    if (FsStatus flushed = flushes->Finish(); !flushed) {
      summary.flush_failure = flushed.error();
      // Adds one for the flush as a whole; files already counted as restored stay counted.
      ++summary.not_restored;
    }
  }
  // Completed says only that the loop reached its end; failed files show in not_restored.
  summary.outcome = report->stopped ? RunOutcome::Stopped : RunOutcome::Completed;
  return summary;
}

}  // namespace tandra
