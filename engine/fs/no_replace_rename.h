// Renaming a finished temporary file to a name that must not exist yet, on
// every kind of file system, and remembering per file system which way works
// there so that a refusal is met once per run, not once per file; and whether
// a rename there keeps the file's modification time.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace tandra {

// The way that renames without replacing on one file system.
enum class NoReplaceWay : uint8_t {
  Flag,    // renameat2 with RENAME_NOREPLACE
  Link,    // a hard link to the new name (never replaces), then the old name removed
  Lookup,  // a no-follow lookup of the new name right before a plain rename
};

// Whether a rename keeps the modification time of the file it moves. Most
// file systems do; fusefat gives the renamed file the time of the rename.
enum class RenameTimes : uint8_t { Unknown, Kept, Reset };

// What the copies of one run have learnt about how the file systems they
// write to rename, one record per device (st_dev). Safe to share between
// threads.
class RenameFacts {
 public:
  // The way to try first on `device`: Flag until a refusal was remembered.
  NoReplaceWay WayFor(dev_t device) const;
  // Remembers that `device` refused the ways before `next`.
  void Remember(dev_t device, NoReplaceWay next);
  // False while no device has refused anything (nothing to look up).
  bool Any() const { return any_.load(std::memory_order_acquire); }

  RenameTimes TimesFor(dev_t device) const;
  void RememberTimes(dev_t device, RenameTimes times);

  // Whether a new file may still be written as an unnamed file (O_TMPFILE)
  // and linked into place: until a file system of the run refused that, or
  // refused anything above (the rename then needs the way learnt for it).
  bool UnnamedFiles() const {
    return !Any() && !unnamed_refused_.load(std::memory_order_acquire);
  }
  void RememberUnnamedRefused() { unnamed_refused_.store(true, std::memory_order_release); }

  // Whether an unnamed file may still be linked through its descriptor
  // itself (linkat with AT_EMPTY_PATH, which older kernels allow only with
  // CAP_DAC_READ_SEARCH), until that was refused once; then through its
  // /proc/self/fd name, whose lookup costs more.
  bool EmptyPathLinks() const { return !empty_path_refused_.load(std::memory_order_acquire); }
  void RememberEmptyPathRefused() { empty_path_refused_.store(true, std::memory_order_release); }

  // Held around a lookup and the rename after it: where a file system has
  // neither the flag nor links, no two copies of the run look and rename at
  // once, so neither takes the other's lookup for its own (on FAT two names
  // that differ in case are one).
  std::mutex& lookup_mutex() { return lookup_mutex_; }

  // Whether a copy from the file system `from` into `to` may still start as
  // a clone (FICLONE): until that pair refused one, the copies of the run
  // try it first; afterwards they go straight to the bytes.
  bool ClonesRefused(dev_t from, dev_t to) const;
  void RememberClonesRefused(dev_t from, dev_t to);

 private:
  struct Record {
    dev_t device;
    NoReplaceWay way;
    RenameTimes times;
  };
  Record& RecordOf(dev_t device);  // with mutex_ held

  mutable std::mutex mutex_;
  std::vector<Record> records_;
  std::atomic<bool> any_{false};  // some device refused the flag
  std::atomic<bool> unnamed_refused_{false};
  std::atomic<bool> empty_path_refused_{false};
  std::mutex lookup_mutex_;
  struct ClonePair {
    dev_t from;
    dev_t to;
  };
  std::vector<ClonePair> clones_refused_;  // with mutex_ held
};

// Renames `from` to `to`, both in the open folder `dir_fd`, unless something
// (a file, a folder, a link, even a dangling one) stands at `to` already.
// Tries RENAME_NOREPLACE; where the file system refuses the flag, a hard link;
// where it has no hard links either (FAT, exFAT, many FUSE and SMB mounts), a
// plain rename checked by a lookup just before it, the two made under the
// facts' lookup mutex. With `facts` (may be
// null) it starts with the way that worked on that file system before, and
// remembers a refusal there.
// Returns 0, or -1 with errno: EEXIST when something stands at `to`, else the
// errno of the failing call. `from` is unchanged on failure.
int RenameNoReplace(int dir_fd, const char* from, const char* to, RenameFacts* facts);
// The same from `from` in the open folder `from_dir` to `to` in `dir_fd` (one
// file system: EXDEV otherwise). The ways are learnt for the file system of
// `dir_fd`.
int RenameNoReplaceAt(int from_dir, const char* from, int dir_fd, const char* to, RenameFacts* facts);
// RenameNoReplace where the caller knows the device of `dir_fd` already (the
// st_dev of a file it made there): the way is looked up for it without an
// fstat of the folder, which on a share is a round trip to the server each
// time (every name made or removed there makes the folder's attributes stale).
int RenameNoReplaceOn(dev_t device, int dir_fd, const char* from, const char* to, RenameFacts* facts);

}  // namespace tandra
