#include "engine/versions/version_restore.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "engine/feedback_stop_poll.h"
#include "engine/fs/file_copy.h"
#include "engine/fs/file_ops.h"
#include "engine/fs/new_folders.h"
#include "engine/fs/rooted_folders.h"
#include "engine/fs/text.h"

namespace tandra {

namespace {

std::string WithoutTrailingSeparators(std::string path) {
  while (EndsWithSeparator(path)) path.pop_back();
  return path;
}

bool AtOrBelow(const std::string& relative, const std::string& wanted) {
  return relative == wanted ||
         (relative.size() > wanted.size() && relative.compare(0, wanted.size(), wanted) == 0 &&
          relative[wanted.size()] == kSeparator);
}

bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool Newer(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}

}  // namespace

FsResult<RestoreReport> RestoreVersions(const RestoreRequest& request, VersionStore* keep_replaced,
                                        DurableWrites* durable, RunFeedback& feedback,
                                        const std::function<void(const RestoreOutcome&)>& told) {
  FsResult<DatedFolderContent> content = ReadDatedFolder(request.dated_root);
  if (!content) return content.error();
  std::vector<std::string> only;
  for (const std::string& path : request.only) only.push_back(WithoutTrailingSeparators(path));

  RestoreReport report;
  std::vector<bool> found(only.size(), false);
  RootedFolders versions(request.dated_root);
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
    RestoreOutcome outcome{relative, RestoreOutcome::Kind::Restored, std::nullopt};
    const auto fail = [&outcome](const FsError& error) {
      outcome.kind = RestoreOutcome::Kind::Failed;
      outcome.failure = error;
    };
    FsResult<struct stat> version = versions.Stat(relative);
    FsResult<struct stat> there = tree.Stat(relative);
    if (!version) {
      fail(version.error());
    } else if (!there && there.error().code == ENOENT) {
      (void)ForceDirectories(tree, ExtractFileDir(relative), &new_folders);  // a missing folder shows at the copy
      FsStatus copied = CopyOneFile(versions, tree, relative, /*NewOnly=*/true, stop, options);
      if (!copied) fail(copied.error());
    } else if (!there) {
      fail(there.error());
    } else if (S_ISDIR(there->st_mode)) {
      fail(FsError{EISDIR, tree.Full(relative)});
    } else if ((there->st_mode & S_IFMT) == (version->st_mode & S_IFMT) && there->st_size == version->st_size &&
               SameTime(there->st_mtim, version->st_mtim)) {
      outcome.kind = RestoreOutcome::Kind::Unchanged;
    } else if (!request.force && Newer(there->st_mtim, version->st_mtim)) {
      outcome.kind = RestoreOutcome::Kind::KeptNewer;
    } else {
      FsStatus copied = CopyOneFile(versions, tree, relative, /*NewOnly=*/false, stop, options);
      if (!copied) fail(copied.error());
    }
    if (told) told(outcome);
    report.outcomes.push_back(std::move(outcome));
  }
  new_folders.Finish(tree);
  report.losses = tree.losses();
  for (size_t i = 0; i < only.size(); ++i) {
    if (!found[i]) report.not_found.push_back(request.only[i]);
  }
  return report;
}

}  // namespace tandra
