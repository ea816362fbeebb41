// Copying one file for the Sync. Both ways of copying write into a temporary
// file beside the destination (a hidden name of our own, see temp_name.h),
// give it the source's owner and group (as root; otherwise the group where the
// user belongs to it), mode bits and times to the nanosecond, and only then
// rename it over the destination: on a failure, a stop or a kill the old
// destination stays exactly as it was, and on a failure or a stop the
// temporary file is removed again. A new file (NewOnly), where the file system
// can, is written into an unnamed file in the destination's folder instead
// (O_TMPFILE) and linked to its name once complete: one change of the folder
// instead of two, so copies working in one folder at once wait less for each
// other, and a kill leaves nothing behind at all.
//
// The temporary file never has more permission than the finished copy: a
// named one is made for its owner alone (kTempMode, temp_name.h), so that not
// even an ACL it inherits from a default ACL of its folder grants anyone else
// anything, and it gets the copy's own owner, ACL and mode only once its data
// is written (an unnamed one no one else can open at all). Where the
// destination refuses the source's access ACL, the copy's group bits are
// those the ACL gives its owning group (the ACL's owning-group entry narrowed
// by its mask), never the mask alone. A set-user-ID bit is kept only while
// the copy's owner and group are the source's, a set-group-ID bit only while
// its group is; both are gone before the rename. Mode bits, owners and times that the destination's file system
// cannot store (FAT, some shares) never fail a copy: they are noted in the
// destination's losses(). The same holds for the source's extended attributes
// and ACLs (extended_attributes.h), which the temporary file gets before the
// rename.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/fs/durable_writes.h"
#include "engine/fs/fs_result.h"
#include "engine/fs/no_replace_rename.h"
#include "engine/fs/rooted_folders.h"
#include "engine/fs/stop_poll.h"

namespace tandra {

// A source strictly larger than this goes through BlockCopy.
inline constexpr uint64_t kBlockCopyThreshold = 10'485'760;
inline constexpr size_t kBlockSize = 131'072;
inline constexpr std::string_view kCopyInterrupted = "拷贝中断";

// Told when a copy is about to replace what stands at its destination: the
// versions of a Sync keep the old file. Called on the copying thread; an
// object shared by the copies of a run must be safe to call from several
// threads at once.
class ReplaceHook {
 public:
  virtual ~ReplaceHook() = default;
  // The finished copy is about to be renamed over `name` in the open folder
  // `dir_fd`, the root-relative `relative`, where an entry stands (a file or
  // a link). A failure fails the copy: the entry stays as it is and the copy
  // is removed. `stop` is the copy's own, asked by a long operation before
  // each of its blocks.
  virtual FsStatus BeforeReplace(int dir_fd, const std::string& name, std::string_view relative,
                                 StopPoll& stop) = 0;
  // The rename failed after BeforeReplace succeeded: puts the entry back
  // where it was taken away.
  virtual void ReplaceFailed(int dir_fd, const std::string& name, std::string_view relative) = 0;
};

// A durable copy of a small file, written in full (data, owner, attributes,
// mode bits, times) into its temporary file but neither flushed nor in place
// yet: a worker writes several such copies, flushes them together
// (DurableWrites::FlushTogether) and then puts each in place. Destroyed before
// Complete, it removes its temporary file: the destination stays as it was.
class PendingCopy {
 public:
  PendingCopy();
  ~PendingCopy();
  PendingCopy(PendingCopy&&) noexcept;
  PendingCopy& operator=(PendingCopy&&) noexcept;

  bool pending() const { return state_ != nullptr; }
  // The written file.
  int fd() const;
  uint64_t size() const;  // of the written file
  // Flushes the file (the durable writes of its options; not when
  // `flushed` says it was flushed with others already) and puts it in place,
  // as CopyOneFile would have done; afterwards nothing is pending.
  FsStatus Complete(StopPoll& stop, bool flushed);

  // What the copy leaves here (its own business).
  struct State;
  void Hold(std::unique_ptr<State> state);

 private:
  std::unique_ptr<State> state_;
};

// What a copy may do besides copying (all optional, none owned).
struct CopyOptions {
  // How each destination file system renames, learnt across the copies.
  RenameFacts* facts = nullptr;
  // Told before the copy replaces an existing entry.
  ReplaceHook* before_replace = nullptr;
  // A durable copy: flushed before its rename, its folder flushed later.
  DurableWrites* durable = nullptr;
  // A read-only file at the destination is replaced (the copy is renamed
  // over it; its own write bit is never needed).
  bool replace_read_only = false;
  // With `durable`: a regular file up to kBlockCopyThreshold stops short of
  // its flush and is left here (the copy then succeeds with it pending);
  // every other copy is done in full. The options must outlive it.
  PendingCopy* defer = nullptr;
  // The destination entry's lstat, just taken by the caller: the copy
  // judges it from this instead of looking again.
  const struct stat* destination_seen = nullptr;
};

// Copies root-relative `relative` from `source` to `destination`.
// A regular file is copied with its contents, owner, mode bits and times; a
// link as a link with the same target text, its own times and owner.
// Fails (nothing at the destination changes):
//  - EEXIST with NewOnly when anything stands at the destination already,
//    also when a file appears there while copying;
//  - EISDIR when the destination is a folder, EACCES when it is a read-only
//    file (no write bit);
//  - with the errno of the failing call when the source cannot be opened,
//    read or is not a regular file or link (EINVAL), or when the temporary
//    file cannot be written, set up or renamed (e.g. ENOSPC);
//  - ECANCELED with the reason "拷贝中断" when a stop is seen before a block
//    of a large copy;
//  - with the reason "无法清除设置用户或组ID位" when a set-ID bit that the
//    copy may not keep cannot be removed.
// Sources above kBlockCopyThreshold ask `stop` before every block of
// kBlockSize bytes; smaller ones are copied without asking.
// Where the file system clones files (btrfs, xfs) the data is cloned in one
// step; otherwise the bytes are copied, and the holes of a sparse source stay
// holes. `facts` (may be null) remembers, across the copies of a run, how each
// destination file system renames: which way replaces nothing, and whether
// the times must be set again after the rename.
FsStatus CopyOneFile(RootedFolders& source, RootedFolders& destination, std::string_view relative, bool NewOnly,
                     StopPoll& stop, RenameFacts* facts = nullptr);
// The same with everything of `options`. EACCES for a read-only destination
// only without options.replace_read_only.
FsStatus CopyOneFile(RootedFolders& source, RootedFolders& destination, std::string_view relative, bool NewOnly,
                     StopPoll& stop, const CopyOptions& options);

// The temporary name used for `name`: kTempPrefix + `name` (cut at a
// character boundary so the whole fits 255 bytes) + "." + `unique` + kTempSuffix.
std::string TemporaryNameFor(std::string_view name, std::string_view unique);

}  // namespace tandra
