#include "engine/sync/sync_entry.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "engine/fs/file_ops.h"
#include "engine/fs/root_paths.h"
#include "engine/sync/entry_schedule.h"
#include "engine/fs/text.h"

namespace tandra {

namespace {

// The folder that holds the entry of a line ("" for the root).
std::string ParentOfEntry(std::string_view line) {
  while (EndsWithSeparator(line)) line.remove_suffix(1);
  return ExtractFileDir(line);
}

// An entry made writable first fails for the reason that kept it read-only
// when the write bit could not be given: the operation's own EACCES says
// less. Where the entry was not there, or the operation went through, the
// attempt to make it writable does not matter.
FsStatus WhyStillReadOnly(FsStatus outcome, const FsStatus& writable) {
  if (!outcome && outcome.error().code == EACCES && !writable && writable.error().code != ENOENT) {
    return writable.error();
  }
  return outcome;
}

// The folders one entry makes for itself, on the way to its file: when the
// entry fails they are left to the end of the run, which removes them if
// they are still empty (another entry may be filling them meanwhile).
class MadeForEntry final : public FolderMaker {
 public:
  MadeForEntry(FolderMaker& maker, SyncShared& shared) : maker_(maker), shared_(shared) {}
  mode_t ModeFor(std::string_view relative) override { return maker_.ModeFor(relative); }
  FsStatus Made(RootedFolders& root, int fd, std::string_view relative) override {
    made_.emplace_back(relative);
    shared_.sweep.Made(root, relative, fd);
    return maker_.Made(root, fd, relative);
  }
  void EntryFailed() {
    if (made_.empty()) return;
    const std::lock_guard<std::mutex> lock(shared_.abandoned_mutex);
    shared_.abandoned.insert(shared_.abandoned.end(), made_.begin(), made_.end());
  }

 private:
  FolderMaker& maker_;
  SyncShared& shared_;
  std::vector<std::string> made_;
};

}  // namespace

SyncLane::SyncLane(SyncShared& shared)
    : shared_(shared), source_(shared.source_root), destination_(shared.destination_root),
      target_(shared.target_root), maker_(shared.new_folders, source_) {}

FsStatus SyncLane::Apply(ResultList list, const std::string& line, StopPoll& stop) {
  if (shared_.seam != nullptr) shared_.seam->BeforeEntry(list, line);
  FsStatus outcome = Work(list, line, stop, nullptr);
  if (shared_.seam != nullptr) shared_.seam->AfterEntry(list, line);
  return outcome;
}

FsStatus SyncLane::Apply(ResultList list, const std::string& line, StopPoll& stop, PendingCopy& pending) {
  if (shared_.seam != nullptr) shared_.seam->BeforeEntry(list, line);
  FsStatus outcome = Work(list, line, stop, &pending);
  if (pending.pending() && !outcome) pending = PendingCopy();
  if (shared_.seam != nullptr && !pending.pending()) shared_.seam->AfterEntry(list, line);
  return outcome;
}

FsStatus SyncLane::Complete(ResultList list, const std::string& line, PendingCopy& pending, StopPoll& stop,
                            bool flushed) {
  FsStatus outcome = pending.Complete(stop, flushed);
  if (shared_.seam != nullptr) shared_.seam->AfterEntry(list, line);
  return outcome;
}

void SyncLane::Abandon(ResultList list, const std::string& line, PendingCopy& pending) {
  pending = PendingCopy();
  if (shared_.seam != nullptr) shared_.seam->AfterEntry(list, line);
}

CopyOptions SyncLane::CopyWith(PendingCopy* pending) const {
  CopyOptions options;
  options.facts = &shared_.rename_facts;
  options.durable = shared_.durable;
  options.defer = pending;
  return options;
}

void SyncLane::FolderChanged(RootedFolders& root, std::string_view line) {
  if (shared_.durable == nullptr) return;
  FsResult<RootedFolders::Parent> parent = root.ParentOf(line);
  if (parent) shared_.durable->FolderChanged(parent->fd, root.Full(ParentOfEntry(line)));
}

FsStatus SyncLane::StillAsChecked(ResultList list, const std::string& line, std::optional<struct stat>* looked) {
  if (shared_.facts == nullptr) return Ok();
  const std::optional<EntryFacts> facts = shared_.facts->Find(list, line);
  if (!facts || !facts->target) return Ok();
  FsResult<struct stat> now = target_.Stat(line);
  if (now && StillAsSeen(*facts->target, SeenEntryOf(now.value()))) {
    if (looked != nullptr) *looked = now.value();
    return Ok();
  }
  return FsError{ESTALE, target_.Full(line), std::string(kChangedSinceCheck)};
}

FsStatus SyncLane::Work(ResultList list, const std::string& typed, StopPoll& stop, PendingCopy* pending) {
  // Every rule below sees the line in one spelling: "./a", "a//b" and
  // "a/./b/" name what "a", "a/b" and "a/b/" name.
  const std::string line = CanonicalLine(typed);
  const std::string& root = list == ResultList::Delete ? shared_.target_root : shared_.destination_root;
  for (const std::string& own : shared_.own_paths) {
    if (IsAtOrBelow(root + line, own)) return FsError{EPERM, root + line, std::string(kOwnPath)};
  }
  if (!IsContainedLine(line)) return FsError{EINVAL, root + typed, "路径超出根目录"};
  // What the user chose at the Check is kept to: a target entry that
  // changed since then is left for a new Check to judge. Without a deploy
  // the target is the destination, so what was looked at here serves the
  // copy too.
  std::optional<struct stat> looked;
  if (list == ResultList::Delete || (list == ResultList::Update && !shared_.deploy)) {
    if (FsStatus same = StillAsChecked(list, line, &looked); !same) return same;
  }
  if (shared_.dry_run) return Ok();
  LeftoverSweep& sweep = shared_.sweep;
  VersionStore* const versions = shared_.versions;
  switch (list) {
    case ResultList::New: {
      if (EndsWithSeparator(line)) {
        // The sweep learns of the folders made (a failure abandons none of
        // them: the folder was listed for itself).
        MadeForEntry folders(maker_, shared_);
        FsStatus made = ForceDirectories(destination_, line, &folders);
        if (made) {
          // Listed for itself: it stays, empty or not.
          const std::lock_guard<std::mutex> lock(shared_.abandoned_mutex);
          shared_.listed_folders.push_back(EntryKey(line));
        }
        return made;
      }
      // A folder that cannot be made fails the entry with its own reason.
      MadeForEntry made(maker_, shared_);
      if (FsStatus folder = ForceDirectories(destination_, ExtractFileDir(line), &made); !folder) {
        made.EntryFailed();
        return folder;
      }
      sweep.Sweep(destination_, ExtractFileDir(line));
      FsStatus copied = CopyOneFile(source_, destination_, line, /*NewOnly=*/true, stop, CopyWith(pending));
      if (!copied) made.EntryFailed();
      return copied;
    }
    case ResultList::Update: {
      CopyOptions options = CopyWith(pending);
      options.before_replace = versions;
      if (looked) options.destination_seen = &*looked;
      // A read-only target is replaced by the rename of the finished copy
      // over it: its write bit is never needed, and a copy that fails leaves
      // it exactly as it was.
      options.replace_read_only = !shared_.deploy && shared_.update_read_only;
      MadeForEntry made(maker_, shared_);
      if (shared_.deploy) {
        if (FsStatus folder = ForceDirectories(destination_, ExtractFileDir(line), &made); !folder) {
          made.EntryFailed();
          return folder;
        }
      }
      sweep.Sweep(destination_, ExtractFileDir(line));
      FsStatus copied = CopyOneFile(source_, destination_, line, /*NewOnly=*/false, stop, options);
      if (!copied) made.EntryFailed();
      return copied;
    }
    case ResultList::Delete: {
      const bool folder = EndsWithSeparator(line);
      FsStatus writable = Ok();
      if (shared_.update_read_only && (folder || versions == nullptr)) writable = FileSetAttr(target_, line);
      sweep.Sweep(target_, ParentOfEntry(line));
      if (!folder && versions != nullptr) {
        return versions->KeepInsteadOfDelete(target_, line, shared_.update_read_only, stop);
      }
      if (folder) sweep.Sweep(target_, line);
      FsStatus removed = folder ? RemoveDir(target_, line) : DeleteFile(target_, line);
      if (removed) FolderChanged(target_, line);
      return WhyStillReadOnly(std::move(removed), writable);
    }
  }
  return Ok();
}

}  // namespace tandra
