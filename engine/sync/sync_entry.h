// The work of one entry of the Sync's lists, as one thread does it: a folder
// made, a file copied, an entry removed. Nothing here reports to the host:
// the run's own thread turns the outcome into the log line and the list.
//
// The Sync may work on several entries at once, each thread through a
// SyncLane of its own: a RootedFolders keeps the folder it last opened
// between calls, so every lane has its own views of the roots. What the
// lanes share (SyncShared) is safe to use from several threads.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/failure_sink.h"
#include "engine/fs/durable_writes.h"
#include "engine/fs/file_copy.h"
#include "engine/fs/fs_result.h"
#include "engine/fs/new_folders.h"
#include "engine/fs/no_replace_rename.h"
#include "engine/fs/rooted_folders.h"
#include "engine/plan_facts.h"
#include "engine/run_feedback.h"
#include "engine/sync/leftover_sweep.h"
#include "engine/versions/versions.h"

namespace tandra {

// The reason of an entry that would write or remove one of the program's own
// files (RunOptions::own_paths).
inline constexpr std::string_view kOwnPath = "本程序自己的文件";
// The reason of an entry whose target entry is no longer the one the Check
// saw (PlanFacts): overwriting or removing it would lose what came since.
inline constexpr std::string_view kChangedSinceCheck = "目标文件在检查后已改变";

// A test's hook into the work on the entries.
class EntrySeam {
 public:
  virtual ~EntrySeam() = default;
  // Called on the thread that works on the entry, right before the work and
  // right after it.
  virtual void BeforeEntry(ResultList list, std::string_view line) = 0;
  virtual void AfterEntry(ResultList list, std::string_view line) {
    (void)list;
    (void)line;
  }
  // The moments at which a test may stop the run, as a stop seen there
  // would: before an entry is started, before each block of its large copy,
  // before the copies a worker has written are flushed together (`line`:
  // the first of them), before a flushed copy is put in place.
  enum class Moment { Start, Block, Flush, Place };
  virtual bool StopAt(Moment moment, ResultList list, std::string_view line) {
    (void)moment;
    (void)list;
    (void)line;
    return false;
  }
};

// What all lanes of one Sync share.
struct SyncShared {
  SyncShared(std::string source, std::string destination, std::string target, bool deploy_mode,
             bool make_writable, EntrySeam* entry_seam, DurableWrites* durable_writes, VersionStore* version_store,
             std::vector<std::string> own, bool dry)
      : source_root(std::move(source)), destination_root(std::move(destination)), target_root(std::move(target)),
        deploy(deploy_mode), update_read_only(make_writable), seam(entry_seam), durable(durable_writes),
        versions(version_store), own_paths(std::move(own)), dry_run(dry) {
    new_folders.SetDurable(durable);
  }

  const std::string source_root;       // SourceRoot
  const std::string destination_root;  // TargetRoot, or the deploy root in deploy mode
  const std::string target_root;       // TargetRoot: the delete phase works there
  const bool deploy;                   // UpdateToOther
  const bool update_read_only;         // UpdateReadOnly
  EntrySeam* const seam;
  DurableWrites* const durable;  // a durable run; null otherwise
  VersionStore* const versions;  // a run that keeps versions; null otherwise
  // The program's own files and folders (resolved): no entry writes or
  // removes anything at or below them.
  const std::vector<std::string> own_paths;
  const bool dry_run;  // each entry is only looked at
  RenameFacts rename_facts;  // how each destination file system renames, learnt once
  LeftoverSweep sweep;       // leftover temporary files, once per folder
  NewFolders new_folders;    // the folders made, for their final mode and times
  // Folders made on the way to entries that then failed (relative to the
  // destination root), for the end of the run to remove where still empty.
  std::mutex abandoned_mutex;
  std::vector<std::string> abandoned;
  std::vector<std::string> listed_folders;  // the keys of the folder lines done, which stay
  // What the Check saw of the target entries (indexed before the lanes
  // start); null: every line is applied as it is.
  const PlanFacts* facts = nullptr;
};

class SyncLane {
 public:
  explicit SyncLane(SyncShared& shared);
  SyncLane(const SyncLane&) = delete;
  SyncLane& operator=(const SyncLane&) = delete;

  // Works on the line `line` of `list`:
  //  - New, a folder line: the folder is made, with every missing folder
  //    above it;
  //  - New, a file line: its folder is made, then the file copied without
  //    replacing anything (EEXIST when something stands there);
  //  - Update: in deploy mode its folder is made; then the file is copied
  //    over the destination (with UpdateReadOnly also over a read-only one:
  //    the finished copy is renamed over it, whose write bit is never
  //    needed), the old one kept as a version first where the run keeps
  //    them;
  //  - Delete: with UpdateReadOnly the entry is made writable; then a
  //    folder line removes an empty folder, a file line a file or link (or
  //    keeps it as a version instead).
  // The line is taken in its canonical spelling (CanonicalLine) by every
  // rule: "./a" and "a//b" are "a" and "a/b".
  // An entry at or below one of the program's own files fails with EPERM
  // and the reason "本程序自己的文件"; in a dry run nothing else is done (a
  // line outside its root fails as it would).
  // Leftover temporary files go from every folder written to or deleted in,
  // and from a folder before it is removed. A durable run flushes each copy
  // and notes each folder changed. A large copy, and a version copied across
  // file systems, asks `stop` before every block. Fails with EINVAL for a
  // line that leads outside its root, else as the operation (CopyOneFile,
  // RemoveDir, DeleteFile, VersionStore).
  FsStatus Apply(ResultList list, const std::string& line, StopPoll& stop);
  // The same, but a durable copy of a small file may stop short of its
  // flush and be left in `pending` (CopyOptions::defer): the entry's work is
  // then over only with Complete or Abandon.
  FsStatus Apply(ResultList list, const std::string& line, StopPoll& stop, PendingCopy& pending);
  // The entry `line` of `list` left pending by Apply: flushed (unless
  // `flushed` with others already) and put in place; the outcome is the
  // entry's.
  FsStatus Complete(ResultList list, const std::string& line, PendingCopy& pending, StopPoll& stop, bool flushed);
  // The same entry never put in place: its temporary file is removed, the
  // destination stays as it was.
  void Abandon(ResultList list, const std::string& line, PendingCopy& pending);

  // What the file system under the destination root did not keep of this
  // lane's copies and folders.
  const MetadataLosses& losses() { return destination_.losses(); }
  RootedFolders& destination() { return destination_; }
  RootedFolders& source() { return source_; }

 private:
  SyncShared& shared_;
  RootedFolders source_;
  RootedFolders destination_;
  RootedFolders target_;
  NewFolders::Maker maker_;

  FsStatus Work(ResultList list, const std::string& line, StopPoll& stop, PendingCopy* pending);
  // Fails with ESTALE and kChangedSinceCheck when the target entry of
  // `line` is not the one the Check recorded; a line without a record passes.
  // Where it passes after looking, `looked` (may be null) is given the
  // entry's lstat.
  FsStatus StillAsChecked(ResultList list, const std::string& line, std::optional<struct stat>* looked = nullptr);
  CopyOptions CopyWith(PendingCopy* pending) const;
  // After a removal from the folder of `line` in `root`.
  void FolderChanged(RootedFolders& root, std::string_view line);
};

}  // namespace tandra
