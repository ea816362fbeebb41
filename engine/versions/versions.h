// Versions: every file that a Sync replaces or deletes is moved into a dated
// folder instead, under its relative path, so that a wrong source folder or a
// mistaken edit of a list costs nothing that cannot be brought back. The dated
// folders ("YYYY-MM-DD hhmmss", the local start of the run) lie in a folder of
// versions: ".tandra-versions" at the root of the folder the Sync writes to,
// which every scan passes over, or a folder the user gives.
//
// Where the folder of versions lies on the entry's file system, an entry to
// be replaced gets a second name there (a hard link, no copy, no extra space)
// before the copy is renamed over its old name, which so never stands empty;
// one to be deleted is renamed there. Where there are no hard links (FAT) and
// across file systems the entry is copied there (as the Sync copies:
// temporary file, metadata, rename) and only then removed or replaced, and
// when the copy fails the entry fails and stays. In a durable run every
// folder made on the way to a version is on the disk before anything goes
// into it, and a replaced entry's version before the rename over it. Nothing
// is ever done through a link: the entry is taken from its open folder, and
// every folder on the way into the dated folder is opened without following
// links.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/failure_sink.h"
#include "engine/fs/durable_writes.h"
#include "engine/fs/file_copy.h"
#include "engine/fs/fs_result.h"
#include "engine/fs/no_replace_rename.h"
#include "engine/fs/rooted_folders.h"
#include "engine/local_time.h"
#include "engine/run_feedback.h"
#include "engine/sync_setting.h"
#include "engine/versions/versions_place.h"

namespace tandra {

// "YYYY-MM-DD hhmmss" of a local time.
std::string DatedFolderName(LocalTime t);
// True for "YYYY-MM-DD hhmmss" and "YYYY-MM-DD hhmmss (N)" (a second folder of
// the same second): the only names that a bound on the versions ever removes.
bool IsDatedFolderName(std::string_view name);
// The local time a dated folder's name gives; false for any other name.
bool DatedFolderTime(std::string_view name, LocalTime& out);

// Of the dated folder names `names` (sorted, oldest first), those that `rule`
// does not keep at `now`: beyond the newest rule.count, or older than
// rule.days days. `spare` (the folder of the run at hand) is always kept.
std::vector<std::string> DatedFoldersBeyond(const std::vector<std::string>& names, const KeepVersionsRule& rule,
                                            LocalTime now, std::string_view spare = {});

// The mark of a dated folder that this program made: a small file of this
// name at its top, written when the folder is made, whose text names the
// folder (DatedMarkText). No entry kept can bear the name there: the tree's
// entry of that name is its folder of versions, which no Sync keeps. A file
// system that takes files takes the mark (FAT and exFAT too).
inline constexpr std::string_view kDatedMarkName = ".tandra-versions";
std::string DatedMarkText(std::string_view dated_name);
// True when the open dated folder `dated_fd`, named `dated_name`, bears its
// mark: a regular file (not a link) of the mark's name with the mark's text.
bool IsMarkedDatedFolder(int dated_fd, std::string_view dated_name);

// The folder of versions `place` opened as a tree is: a given folder as a
// root is (links in its path followed), the tree's own below its tree's
// root without following a link. The caller closes the descriptor.
FsResult<int> OpenVersionsFolder(const VersionsPlace& place);
// The dated folder `name` of the folder of versions `place`, opened below it
// without following a link (ELOOP or ENOTDIR for a link or a file there).
FsResult<int> OpenDatedFolder(const VersionsPlace& place, std::string_view name);

// The dated folders in the folder of versions `place` (OpenVersionsFolder;
// links there are no dated folders), sorted oldest first. ENOENT when there
// is no such folder.
FsResult<std::vector<std::string>> ListDatedFolders(const VersionsPlace& place);

// What a dated folder holds: its files and links (relative paths, sorted)
// and their bytes.
struct DatedFolderContent {
  std::vector<std::string> files;
  uint64_t bytes = 0;
};
// Reads the open dated folder `dated_fd` (not consumed; `dated_root`, ending
// in the separator, names it in errors) without following links; its mark and
// the temporary files of a killed copy (IsMarkedTemporary) are left out.
FsResult<DatedFolderContent> ReadDatedFolder(int dated_fd, const std::string& dated_root);
// The same for the dated folder `name` of `place` (OpenDatedFolder).
FsResult<DatedFolderContent> ReadDatedFolder(const VersionsPlace& place, std::string_view name);

// The versions of one run. Every member may be called from several threads at
// once (the copies of a run share it). The dated folder it makes bears the
// mark (kDatedMarkName) before anything is kept in it.
class VersionStore final : public ReplaceHook {
 public:
  // `tree_root`: the root whose entries are kept (ending in the separator).
  // `versions`: the folder of versions (VersionsPlaceOf); the tree's own is
  // opened below the tree's root without following a link, a given one is
  // made as given (links in its path followed, as a root's), its missing
  // folders with 0777 less the umask. The dated folder is named after `started` and made at the first
  // entry kept; where a folder of that name exists, " (2)", " (3)", ...
  // follow. `durable` (may be null) is told every folder changed.
  VersionStore(std::string tree_root, const VersionsPlace& versions, LocalTime started,
               DurableWrites* durable = nullptr);
  ~VersionStore() override;
  VersionStore(const VersionStore&) = delete;
  VersionStore& operator=(const VersionStore&) = delete;

  // Keeps the file or link `name` of the open folder `dir_fd`, the tree's
  // `relative`, at the same relative path in the dated folder; folders on the
  // way are made with their counterpart's mode (the owner's bits added) and,
  // as root, owner. With `remove_after_copy` (a delete) it is moved there:
  // renamed, or across file systems copied there and then removed from the
  // tree. Otherwise (it is about to be replaced) it stays at its name and
  // gets a second one there: a hard link, or a copy where the file system
  // has no links or the dated folder lies on another. Fails, leaving the entry where
  // it was, with the errno of the failing step (EEXIST when the dated folder
  // holds that path already, ECANCELED when a stop was seen during a copy).
  // An entry that is gone already is no failure.
  FsStatus Keep(int dir_fd, const std::string& name, std::string_view relative, StopPoll& stop,
                bool remove_after_copy);

  // The delete of a Sync: the file or link `relative` of `root` (the tree)
  // is kept. A folder fails with EISDIR; a read-only file (no write bit)
  // fails with EACCES and stays unless `update_read_only`.
  FsStatus KeepInsteadOfDelete(RootedFolders& root, std::string_view relative, bool update_read_only,
                               StopPoll& stop);

  // ReplaceHook: a copy is about to replace an entry of the tree; the entry
  // is kept, linked or copied, and stays at its name for the rename to
  // replace. ReplaceFailed takes a link made here away again.
  FsStatus BeforeReplace(int dir_fd, const std::string& name, std::string_view relative,
                         StopPoll& stop) override;
  void ReplaceFailed(int dir_fd, const std::string& name, std::string_view relative) override;

  // The dated folder (full path ending in the separator), once an entry was
  // kept in it; empty before.
  std::string DatedFolder() const;
  // The folder of versions, full path ending in the separator.
  const std::string& versions_root() const { return versions_root_; }
  // What the file system of the versions did not keep of the copies made
  // there across file systems.
  MetadataLosses Losses() const;

  // Removes the dated folders that `rule` does not keep at `now`, never the
  // one of this run. Only folders this program made count and go: those
  // that bear its mark (IsMarkedDatedFolder), and, in the tree's own folder
  // of versions, which only this program makes and fills, those made before
  // there were marks. A dated folder in a given folder of versions without
  // the mark may be anything of the user's: it stays, and is not counted.
  // Nor does anything go that is one of `guarded` (resolved paths: the
  // roots, the plan folder, the program's own files), holds one or lies in
  // one (except in the tree whose own folder of versions holds it). Nothing
  // on another file system than the folder of versions is removed: not a
  // dated folder that is a mount point, not what is mounted below one
  // (EXDEV). Gives
  // each one removed, or that failed to be removed, with its full path.
  struct Pruned {
    std::string path;
    std::optional<FsError> failure;
  };
  std::vector<Pruned> Prune(const KeepVersionsRule& rule, LocalTime now,
                            const std::vector<std::string>& guarded = {});

 private:
  FsResult<int> TreeFd();       // with mutex_ held
  FsResult<int> VersionsFd(bool make);  // with mutex_ held
  FsResult<int> DatedFd();      // makes it; takes mutex_
  // The folder of `relative`'s parent inside the dated folder, made where
  // `make`; an open descriptor the caller closes.
  FsResult<int> MirrorFolder(int dated_fd, std::string_view relative, bool make);
  void GiveFolderLike(int fd, std::string_view counterpart);
  // Writes the mark into the dated folder `dated_fd` just made.
  FsStatus Mark(int dated_fd, const std::string& dated_name);
  // Whether the bound may take the dated folder `name` of the open folder
  // of versions: this run's, or made by this program and clear of
  // `guarded`; `device` is then its file system's.
  bool IsOurs(int versions_fd, const std::string& name, const std::vector<std::string>& guarded,
              dev_t& device) const;

  const std::string tree_root_;
  const bool inside_tree_;
  const std::string versions_root_;
  const std::string dated_base_;
  DurableWrites* const durable_;
  mutable std::mutex mutex_;
  int tree_fd_ = -1;
  int versions_fd_ = -1;
  int dated_fd_ = -1;
  std::string dated_name_;
  MetadataLosses losses_;
  RenameFacts facts_;  // how the file systems of the tree and the versions rename
};

}  // namespace tandra
