#include "engine/fs/file_copy.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>

#include "engine/fs/extended_attributes.h"
#include "engine/fs/file_ops.h"
#include "engine/fs/no_replace_rename.h"
#include "engine/fs/temp_name.h"
#include "engine/fs/text.h"

namespace tandra {

namespace {

constexpr size_t kNameMax = 255;

std::string UniqueSuffix() {
  static std::atomic<uint64_t> counter{0};
  static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  static const uint64_t pid = static_cast<uint64_t>(getpid());
  uint64_t v = (pid << 40) ^ (static_cast<uint64_t>(ts.tv_nsec) << 8) ^
               counter.fetch_add(1) * 0x9E3779B97F4A7C15ull;
  std::string out;
  for (size_t i = 0; i < kTempUniqueLength; ++i) {
    out.push_back(digits[v % 36]);
    v /= 36;
  }
  return out;
}

// Where the kernel cannot move the bytes itself: one buffer for the copy.
class Buffer {
 public:
  char* get() {
    if (!data_) data_ = std::make_unique<char[]>(kBlockSize);
    return data_.get();
  }

 private:
  std::unique_ptr<char[]> data_;
};

// The errors after which copy_file_range is given up for read and write.
bool KernelCopyRefused(int err) {
  return err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == EBADF;
}

FsError WriteSideError(int err, const std::string& source_path, const std::string& dest_path) {
  // ENOSPC, EIO, ...: say which side failed.
  return FsError{err, err == ENOSPC || err == EDQUOT || err == EFBIG ? dest_path : source_path};
}

struct CopyPaths {
  const std::string& source;
  const std::string& dest;
  uint64_t size;  // the source's, for the bytes told before each block
};

// Copies the bytes of `in` from `from` to `to` (to the end of the source when
// `to` is -1) into `out` at the same offsets. With `poll`, asks for a stop
// before every block of kBlockSize bytes, except before the first one when
// `first_polled` says that poll was made already. Gives the offset reached:
// less than `to` when the source ended earlier.
FsResult<off_t> CopyRange(int in, int out, off_t from, off_t to, bool poll, bool first_polled, bool& in_kernel,
                          Buffer& buffer, StopPoll& stop, const CopyPaths& paths) {
  off_t pos = from;
  bool skip_poll = first_polled;
  while (to < 0 || pos < to) {
    if (poll && !skip_poll && stop.StopRequested(static_cast<uint64_t>(pos), paths.size)) {
      return FsError{ECANCELED, paths.dest, std::string(kCopyInterrupted)};
    }
    skip_poll = false;
    size_t chunk = poll ? kBlockSize : size_t{1} << 30;
    if (to >= 0 && static_cast<uint64_t>(to - pos) < chunk) chunk = static_cast<size_t>(to - pos);
    if (in_kernel) {
      loff_t in_off = pos;
      loff_t out_off = pos;
      const ssize_t n = copy_file_range(in, &in_off, out, &out_off, chunk, 0);
      if (n > 0) {
        pos += n;
        continue;
      }
      if (n == 0) return pos;
      if (errno == EINTR) {
        skip_poll = true;
        continue;
      }
      if (!KernelCopyRefused(errno)) return WriteSideError(errno, paths.source, paths.dest);
      in_kernel = false;
    }
    if (chunk > kBlockSize) chunk = kBlockSize;
    const ssize_t n = pread(in, buffer.get(), chunk, pos);
    if (n < 0) {
      if (errno == EINTR) {
        skip_poll = true;
        continue;
      }
      return FsError{errno, paths.source};
    }
    if (n == 0) return pos;
    ssize_t done = 0;
    while (done < n) {
      const ssize_t m = pwrite(out, buffer.get() + done, static_cast<size_t>(n - done), pos + done);
      if (m < 0) {
        if (errno == EINTR) continue;
        return FsError{errno, paths.dest};
      }
      if (m == 0) return FsError{EIO, paths.dest, "写入不完整"};
      done += m;
    }
    pos += n;
  }
  return pos;
}

// Copies the source `in` (as `in_st` describes it when it was opened) into
// the empty file `out` (as `out_st` describes it). First as a clone
// (FICLONE: one call that shares every extent, on btrfs, xfs and the like)
// unless `facts` knows that the two file systems refuse clones; where one is
// refused, the bytes, leaving out the holes of a sparse source (SEEK_DATA /
// SEEK_HOLE) so that the copy is as sparse as the source. The bytes end
// where the source ended when it was opened, or earlier where it was cut
// since. With `poll`, asks for a stop before the clone and before every
// block of kBlockSize bytes.
FsStatus CopyData(int in, const struct stat& in_st, int out, const struct stat& out_st, bool poll, StopPoll& stop,
                  RenameFacts& facts, const std::string& source_path, const std::string& dest_path) {
  if (poll && stop.StopRequested(0, static_cast<uint64_t>(in_st.st_size))) {
    return FsError{ECANCELED, dest_path, std::string(kCopyInterrupted)};
  }
  if (in_st.st_size == 0) return Ok();
  if (!facts.ClonesRefused(in_st.st_dev, out_st.st_dev)) {
    if (ioctl(out, FICLONE, in) == 0) return Ok();
    // Refused (another file system, no clones here, ...): nothing was shared,
    // but make sure the copy starts from an empty file. EINVAL may be about
    // this pair of files alone (btrfs: one without checksums), so it is not
    // held against the file systems.
    if (errno == EOPNOTSUPP || errno == EXDEV || errno == ENOTTY) {
      facts.RememberClonesRefused(in_st.st_dev, out_st.st_dev);
    } else if (errno != EINVAL && ftruncate(out, 0) != 0) {
      return FsError{errno, dest_path};
    }
  }
  const CopyPaths paths{source_path, dest_path, static_cast<uint64_t>(in_st.st_size)};
  bool in_kernel = true;
  Buffer buffer;
  // Fewer blocks than bytes: there may be holes to keep.
  const bool maybe_sparse = static_cast<uint64_t>(in_st.st_blocks) * 512 < static_cast<uint64_t>(in_st.st_size);
  if (!maybe_sparse) {
    FsResult<off_t> end = CopyRange(in, out, 0, in_st.st_size, poll, true, in_kernel, buffer, stop, paths);
    if (!end) return end.error();
    return Ok();
  }
  off_t pos = 0;
  bool first_polled = true;
  while (true) {
    const off_t data = lseek(in, pos, SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break;  // only a hole (or nothing) from pos to the end
      if (errno != EINVAL && errno != EOPNOTSUPP) return FsError{errno, source_path};
      // No holes known here: the rest as it is.
      FsResult<off_t> end = CopyRange(in, out, pos, -1, poll, first_polled, in_kernel, buffer, stop, paths);
      if (!end) return end.error();
      pos = end.value();
      break;
    }
    off_t hole = lseek(in, data, SEEK_HOLE);
    if (hole < 0) return FsError{errno, source_path};
    FsResult<off_t> reached = CopyRange(in, out, data, hole, poll, first_polled, in_kernel, buffer, stop, paths);
    if (!reached) return reached.error();
    first_polled = false;
    pos = reached.value();
    if (pos < hole) break;  // the source was cut meanwhile
  }
  // The holes at the end; a source cut during the copy ends where it ends now.
  const off_t end = lseek(in, 0, SEEK_END);
  if (end < 0) return FsError{errno, source_path};
  if (ftruncate(out, end) != 0) return FsError{errno, dest_path};
  return Ok();
}

class TempFile {
 public:
  TempFile(int dir_fd, std::string_view name) : dir_fd_(dir_fd), name_(name) {}
  // The same file, now through `dir_fd`, an open descriptor of the same folder.
  TempFile(TempFile&& other, int dir_fd)
      : dir_fd_(dir_fd), name_(std::move(other.name_)), temp_(std::move(other.temp_)), fd_(other.fd_),
        created_(other.created_), device_(other.device_) {
    other.fd_ = -1;
    other.created_ = false;
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd_ >= 0) close(fd_);
    if (created_) unlinkat(dir_fd_, temp_.c_str(), 0);
  }

  // Creates an unnamed file in the folder (O_TMPFILE). False with errno when
  // the file system cannot (or for any other failure).
  bool CreateUnnamed(mode_t mode) {
    fd_ = openat(dir_fd_, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, mode);
    return fd_ >= 0;
  }

  // Gives the unnamed file its name; fails with EEXIST when anything stands
  // there (a link never replaces). A durable copy notes the folder as changed.
  FsStatus LinkInto(const std::string& dest_path, DurableWrites* durable, RenameFacts& facts) {
    bool linked = false;
    if (facts.EmptyPathLinks()) {
      linked = linkat(fd_, "", dir_fd_, name_.c_str(), AT_EMPTY_PATH) == 0;
      // Without the capability an older kernel answers ENOENT; the way
      // through /proc tells then whether that was all.
      if (!linked && errno != ENOENT) return FsError{errno, dest_path};
    }
    if (!linked) {
      char self[40];
      std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd_);
      if (linkat(AT_FDCWD, self, dir_fd_, name_.c_str(), AT_SYMLINK_FOLLOW) != 0) return FsError{errno, dest_path};
      if (facts.EmptyPathLinks()) facts.RememberEmptyPathRefused();
    }
    if (durable != nullptr) durable->FolderChanged(dir_fd_, ExtractFileDir(dest_path) + "/");
    return Ok();
  }

  // Creates the file (or, with `link_target`, a link) under a fresh name.
  FsStatus Create(const std::string& dest_path, const std::string* link_target, mode_t mode = 0600) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      temp_ = TemporaryNameFor(name_, UniqueSuffix());
      if (link_target != nullptr) {
        if (symlinkat(link_target->c_str(), dir_fd_, temp_.c_str()) == 0) {
          created_ = true;
          return Ok();
        }
      } else {
        fd_ = openat(dir_fd_, temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd_ >= 0) {
          created_ = true;
          return Ok();
        }
      }
      if (errno != EEXIST) return FsError{errno, dest_path};
    }
    return FsError{EEXIST, dest_path};
  }

  int fd() const { return fd_; }
  const std::string& temp_name() const { return temp_; }
  // The file system the file was made on (its fstat's st_dev): the rename
  // learns its way there without an fstat of the folder.
  void SetDevice(dev_t device) { device_ = device; }

  FsStatus Close(const std::string& dest_path) {
    const int fd = fd_;
    fd_ = -1;
    if (close(fd) != 0) return FsError{errno, dest_path};
    return Ok();
  }

  FsStatus RenameOver(const std::string& dest_path, bool no_replace, RenameFacts* facts) {
    int rc = 0;
    if (!no_replace) {
      rc = renameat(dir_fd_, temp_.c_str(), dir_fd_, name_.c_str());
    } else if (device_) {
      rc = RenameNoReplaceOn(*device_, dir_fd_, temp_.c_str(), name_.c_str(), facts);
    } else {
      rc = RenameNoReplace(dir_fd_, temp_.c_str(), name_.c_str(), facts);
    }
    if (rc != 0) return FsError{errno, dest_path};
    created_ = false;
    return Ok();
  }

  // RenameOver, telling options.before_replace first when an entry stands at
  // the name (never under `no_replace`: nothing is replaced then), and
  // noting the folder as changed for a durable copy.
  FsStatus Replace(const std::string& dest_path, std::string_view relative, bool no_replace,
                   const CopyOptions& options, StopPoll& stop) {
    bool told = false;
    if (!no_replace && options.before_replace != nullptr) {
      struct stat existing {};
      if (fstatat(dir_fd_, name_.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
        if (FsStatus kept = options.before_replace->BeforeReplace(dir_fd_, name_, relative, stop); !kept) {
          return kept;
        }
        told = true;
      } else if (errno != ENOENT) {
        return FsError{errno, dest_path};
      }
    }
    FsStatus renamed = RenameOver(dest_path, no_replace, options.facts);
    if (!renamed) {
      if (told) options.before_replace->ReplaceFailed(dir_fd_, name_, relative);
      return renamed;
    }
    if (options.durable != nullptr) options.durable->FolderChanged(dir_fd_, ExtractFileDir(dest_path) + "/");
    return Ok();
  }

 private:
  int dir_fd_;
  std::string name_;
  std::string temp_;
  int fd_ = -1;
  bool created_ = false;
  std::optional<dev_t> device_;
};

bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The set-ID bits a copy may keep: set-user-ID only while owner and group
// are the source's, set-group-ID only while the group is.
mode_t ForbiddenSetIdBits(const struct stat& copy, const struct stat& source) {
  mode_t forbidden = 0;
  if (copy.st_uid != source.st_uid || copy.st_gid != source.st_gid) forbidden |= S_ISUID;
  if (copy.st_gid != source.st_gid) forbidden |= S_ISGID;
  return forbidden;
}

// As root the copy gets the source's owner and group; otherwise its group,
// where the user belongs to that group (as cp -a and rsync -a do). A change
// the file system cannot store is noted, not failed.
// Sets `changed` when a change was made.
FsStatus GiveOwner(RootedFolders& destination, int fd, const struct stat& now, const struct stat& source,
                   const std::string& dest_path, bool& changed) {
  changed = false;
  if (destination.as_root()) {
    if (now.st_uid == source.st_uid && now.st_gid == source.st_gid) return Ok();
    if (destination.calls().ChangeOwner(fd, source.st_uid, source.st_gid) == 0) {
      changed = true;
      return Ok();
    }
    if (!CannotStore(errno) && errno != EINVAL) return FsError{errno, dest_path};
    destination.losses().owner = true;
    return Ok();
  }
  if (now.st_gid != source.st_gid) {
    changed = destination.calls().ChangeOwner(fd, static_cast<uid_t>(-1), source.st_gid) == 0;
  }
  return Ok();
}

// Gives the written temporary file `fd` (named `temp_name` in `dest_dir`,
// or unnamed when `temp_name` is empty; `now` its fstat since it was made)
// the source's owner, extended attributes and ACLs (read from `source_fd`),
// mode bits and times, in this order (a change of owner may clear set-ID
// bits and file capabilities, an ACL sets mode bits). Set-ID bits are given
// only as ForbiddenSetIdBits allows, and are verified gone before the file
// may be renamed into place: a failure there fails the copy whatever the
// file system says. Mode bits, owners, times and attributes that the file
// system cannot store are noted in the destination's losses; the copy is
// still done. On success `now` is the file's fstat as it is set up.
// `inherited` false: the file was made where no ACL could be handed down to
// it, so none is looked for.
FsStatus GiveMetadata(RootedFolders& destination, int dest_dir, const std::string& temp_name, int fd,
                      int source_fd, const struct stat& source, struct stat& now, const std::string& source_path,
                      const std::string& dest_path, bool inherited) {
  MetadataCalls& calls = destination.calls();
  MetadataLosses& losses = destination.losses();
  // An unnamed file has no name that anything could be swapped in for.
  if (!temp_name.empty()) calls.BeforeChange(dest_dir, temp_name.c_str());
  bool owner_changed = false;
  if (FsStatus owned = GiveOwner(destination, fd, now, source, dest_path, owner_changed); !owned) return owned;
  std::optional<mode_t> group_without_acl;
  bool acl_changed = false;
  if (FsStatus carried = CopyExtendedAttributes(source_fd, fd, /*folder=*/false, destination.as_root(), calls,
                                                losses, source_path, dest_path, &group_without_acl, &acl_changed,
                                                inherited);
      !carried) {
    return carried;
  }
  // A change of owner may have cleared mode bits, an ACL set them.
  if ((owner_changed || acl_changed) && fstat(fd, &now) != 0) return FsError{errno, dest_path};
  const mode_t mode = ModeWithoutAcl(source.st_mode & 07777, group_without_acl) & ~ForbiddenSetIdBits(now, source);
  if ((now.st_mode & 07777) != mode && calls.ChangeMode(fd, mode) != 0) {
    if (!CannotStore(errno)) return FsError{errno, dest_path};
    losses.mode = true;
  }
  const struct timespec times[2] = {source.st_atim, source.st_mtim};
  if (calls.SetTimes(fd, times) != 0) {
    if (!CannotStore(errno)) return FsError{errno, dest_path};
    losses.times = true;
  }
  if (fstat(fd, &now) != 0) return FsError{errno, dest_path};
  const mode_t forbidden = ForbiddenSetIdBits(now, source);
  if ((now.st_mode & forbidden) != 0) {
    const int rc = calls.ChangeMode(fd, now.st_mode & 07777 & ~forbidden);
    const int err = rc != 0 ? errno : EPERM;
    if (rc != 0 || fstat(fd, &now) != 0 || (now.st_mode & forbidden) != 0) {
      return FsError{err, dest_path, "无法清除设置用户或组ID位"};
    }
  }
  if ((now.st_mode & 07777) != mode) losses.mode = true;
  if (!SameTime(now.st_mtim, source.st_mtim)) losses.times = true;
  return Ok();
}

// The source is a link: the destination becomes a link with the same target
// text, the link's own times and, as root, its owner.
FsStatus CopyLink(const RootedFolders::Parent& source, RootedFolders& destination, int dest_dir,
                  const std::string& dest_name, std::string_view relative, bool NewOnly,
                  const std::string& source_path, const std::string& dest_path, const CopyOptions& options,
                  StopPoll& stop) {
  struct stat st {};
  if (fstatat(source.fd, source.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return FsError{errno, source_path};
  if (!S_ISLNK(st.st_mode)) return FsError{ELOOP, source_path};
  std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
  const ssize_t n = readlinkat(source.fd, source.name.c_str(), target.data(), target.size());
  if (n < 0) return FsError{errno, source_path};
  if (static_cast<size_t>(n) >= target.size()) return FsError{ENAMETOOLONG, source_path};
  target.resize(static_cast<size_t>(n));
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  TempFile temp(dest_dir, dest_name);
  if (FsStatus made = temp.Create(dest_path, &target); !made) return made;
  MetadataCalls& calls = destination.calls();
  const char* temp_name = temp.temp_name().c_str();
  calls.BeforeChange(dest_dir, temp_name);
  if (destination.as_root()) {
    if (calls.ChangeLinkOwner(dest_dir, temp_name, st.st_uid, st.st_gid) != 0) {
      if (!CannotStore(errno) && errno != EINVAL) return FsError{errno, dest_path};
      destination.losses().owner = true;
    }
  } else if (calls.ChangeLinkOwner(dest_dir, temp_name, static_cast<uid_t>(-1), st.st_gid) != 0) {
    // A user may give only a group it belongs to (EPERM otherwise): the
    // link then keeps the user's own group, as a copy by the user would.
    if (errno != EPERM && !CannotStore(errno) && errno != EINVAL) return FsError{errno, dest_path};
  }
  if (calls.SetLinkTimes(dest_dir, temp_name, times) != 0) {
    if (!CannotStore(errno)) return FsError{errno, dest_path};
    destination.losses().times = true;
  }
  return temp.Replace(dest_path, relative, NewOnly, options, stop);
}

}  // namespace

std::string TemporaryNameFor(std::string_view name, std::string_view unique) {
  const size_t fixed = kTempPrefix.size() + 1 + unique.size() + kTempSuffix.size();
  size_t keep = name.size();
  if (fixed + keep > kNameMax) {
    keep = kNameMax - fixed;
    // Never cut inside a UTF-8 sequence: step back over continuation bytes.
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  }
  std::string out(kTempPrefix);
  out.append(name.substr(0, keep)).push_back('.');
  out.append(unique).append(kTempSuffix);
  return out;
}

namespace {

// Refuses a destination that the copy must not replace: anything under
// NewOnly, a folder, or a read-only file.
FsStatus CheckDestination(int dest_dir, const std::string& dest_name, bool NewOnly, bool replace_read_only,
                          const std::string& dest_path, const struct stat* seen = nullptr) {
  struct stat existing {};
  if (seen != nullptr) {
    existing = *seen;
  } else if (fstatat(dest_dir, dest_name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Ok();
    return FsError{errno, dest_path};
  }
  if (NewOnly) return FsError{EEXIST, dest_path};
  if (S_ISDIR(existing.st_mode)) return FsError{EISDIR, dest_path};
  if (S_ISREG(existing.st_mode) && IsReadOnlyMode(existing.st_mode) && !replace_read_only) {
    return FsError{EACCES, dest_path, "只读文件"};
  }
  return Ok();
}

// After the rename: where the file system gave the file the time of the
// rename (fusefat does), its times are set again. Whether that happens is
// learnt from the first file on each file system that can tell: `kept` is
// the time the temporary file had before the rename. A time that is still
// there tells that renames keep it where it has a fraction of a second (the
// present would have to fall on that very nanosecond) or lies away from the
// present; a whole second close to now may be the rename's own.
FsStatus KeepTimesOverTheRename(int dest_dir, const std::string& dest_name, const struct timespec times[2],
                                dev_t device, const struct timespec& kept, RenameFacts& facts,
                                MetadataLosses& losses, const std::string& dest_path) {
  RenameTimes known = facts.TimesFor(device);
  if (known == RenameTimes::Kept) return Ok();
  if (known == RenameTimes::Unknown) {
    struct stat now {};
    if (fstatat(dest_dir, dest_name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return FsError{errno, dest_path};
    if (now.st_mtim.tv_sec == kept.tv_sec && now.st_mtim.tv_nsec == kept.tv_nsec) {
      struct timespec present {};
      clock_gettime(CLOCK_REALTIME, &present);
      if (kept.tv_nsec != 0 || present.tv_sec - kept.tv_sec > 10 || kept.tv_sec - present.tv_sec > 10) {
        facts.RememberTimes(device, RenameTimes::Kept);
      }
      return Ok();
    }
    facts.RememberTimes(device, RenameTimes::Reset);
  }
  // The name holds our file (a link swapped in meanwhile is not followed).
  if (utimensat(dest_dir, dest_name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    if (!CannotStore(errno)) return FsError{errno, dest_path};
    losses.times = true;
  }
  return Ok();
}

// What a copy needs once its temporary file is written and set up.
struct CopyTail {
  RootedFolders& destination;
  std::string relative;
  std::string dest_path;
  bool NewOnly;
  bool unnamed;
  struct timespec opened_times[2];  // the source's, as it was opened
  struct stat written;              // the temporary file, set up
  CopyOptions options;
};

// Flushes the written temporary file (a durable copy not `flushed` yet),
// puts it in place in the folder `dest_dir` under `dest_name`, and keeps its
// times over the rename.
FsStatus CompleteCopy(TempFile& temp, int dest_dir, const std::string& dest_name, const CopyTail& tail,
                      StopPoll& stop, bool flushed = false) {
  const CopyOptions& options = tail.options;
  FsStatus result = Ok();
  if (options.durable != nullptr && !flushed) result = options.durable->FlushFile(temp.fd(), tail.dest_path);
  if (result && tail.unnamed) result = temp.LinkInto(tail.dest_path, options.durable, *options.facts);
  if (result) result = temp.Close(tail.dest_path);
  if (result && !tail.unnamed) result = temp.Replace(tail.dest_path, tail.relative, tail.NewOnly, options, stop);
  if (result) {
    result = KeepTimesOverTheRename(dest_dir, dest_name, tail.opened_times, tail.written.st_dev,
                                    tail.written.st_mtim, *options.facts, tail.destination.losses(),
                                    tail.dest_path);
  }
  return result;
}

}  // namespace

// A copy waiting for its flush: the folder held open (closed after the
// temporary file is gone), the temporary file in it, what comes next.
struct PendingCopy::State {
  struct Folder {
    int fd;
    ~Folder() { close(fd); }
  };
  State(TempFile&& written, int dir_fd, std::string name, CopyTail&& rest)
      : dir{dir_fd}, dest_name(std::move(name)), temp(std::move(written), dir_fd), tail(std::move(rest)) {}
  Folder dir;
  std::string dest_name;
  TempFile temp;
  CopyTail tail;
};

FsStatus CopyOneFile(RootedFolders& source, RootedFolders& destination, std::string_view relative, bool NewOnly,
                     StopPoll& stop, RenameFacts* facts) {
  CopyOptions options;
  options.facts = facts;
  return CopyOneFile(source, destination, relative, NewOnly, stop, options);
}

// The calls a small file costs, and why each stays (one worker, a local
// disk, a source without attributes, the folders at hand already open):
//  - a new file, 11: openat of the source (never through a link: a link is
//    copied as a link) and its fstat (type, size, mode and times as opened);
//    openat O_TMPFILE in the destination's folder (no name until it is
//    whole) and its fstat (owner and mode as made, and its file system for
//    the clone's memory); one copy_file_range (the bytes, up to the size
//    opened); flistxattr of the source (its attributes and ACLs); futimens
//    (the source's times); fstat of the copy (set-ID bits verified gone,
//    what the file system kept); linkat into its name (which replaces
//    nothing), through the descriptor where the kernel lets it (the way
//    through /proc/self/fd costs a lookup of its own); close of both;
//  - an update, 13: fstatat of the destination first (a folder or a
//    read-only file there is refused before anything is written; a Sync
//    hands in the look it took to see the entry is the one its Check saw,
//    CopyOptions::destination_seen); the
//    temporary file is named (openat O_EXCL) and made for its owner alone
//    with our mark, so it takes its mode with fchmod once written; renameat
//    over the old file instead of linkat.
// Where new files cannot be unnamed (O_TMPFILE refused, remembered once per
// run: sshfs, FAT, exFAT), a new file is named and marked as an update's
// temporary file is, and put in place by RenameNoReplace: where the flag is
// refused (sshfs answers EINVAL, remembered), linkat of the temporary name
// to its own, which fails with EEXIST if anything appeared there meanwhile
// (a plain rename would replace it), then unlinkat of the temporary name.
// The way is looked up for the device of the temporary file's fstat, not
// through an fstat of the folder, which a share answers from the server
// every time (each name made there makes the folder's attributes stale). On
// sshfs such a file costs 14 requests to the server: a lookup of each new
// name before it is made (the temporary one, the final one), open and the
// attributes of the new file (3), the write, fchmod and futimens each
// followed by the file's attributes (4), close, the link and the new name's
// attributes, the removal of the temporary name. cp -a, which writes
// straight into the final name (a partial file there until it is done, and
// whatever stood there overwritten), costs 10: it too makes the file for
// its owner alone and gives the mode once written, and it has the same
// calls but for the second name's lookup, the link, its attributes and the
// removal, which are what keep a partial or a replacing file from ever being
// seen under the final name.
// Once per pair of file systems: FICLONE (remembered when refused); once per
// file system: the fstatat after the rename that learns whether it keeps
// the times; once per destination folder and per source folder: fgetxattr
// of its default ACL (a file made in a folder with one may have inherited an
// ACL its source lacks, which is then looked for and removed: the copy is
// never more open than its source; a folder the run makes takes its source
// folder's default ACL, maybe only after a file is copied into it).
FsStatus CopyOneFile(RootedFolders& source, RootedFolders& destination, std::string_view relative, bool NewOnly,
                     StopPoll& stop, const CopyOptions& run_options) {
  // Without a run's memory, this copy learns for itself.
  RenameFacts own_facts;
  CopyOptions options = run_options;
  if (options.facts == nullptr) options.facts = &own_facts;
  RenameFacts* facts = options.facts;
  const std::string source_path = source.Full(relative);
  const std::string dest_path = destination.Full(relative);

  FsResult<RootedFolders::Parent> dest_parent = destination.ParentOf(relative);
  if (!dest_parent) return dest_parent.error();
  const int dest_dir = dest_parent->fd;
  const std::string dest_name = dest_parent->name;
  FsResult<RootedFolders::Parent> source_parent = source.ParentOf(relative);
  if (!source_parent) return source_parent.error();

  const int in = openat(source_parent->fd, source_parent->name.c_str(),
                        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0 && errno == ELOOP) {
    if (FsStatus ok = CheckDestination(dest_dir, dest_name, NewOnly, options.replace_read_only, dest_path); !ok) {
      return ok;
    }
    return CopyLink(source_parent.value(), destination, dest_dir, dest_name, relative, NewOnly, source_path,
                    dest_path, options, stop);
  }
  if (in < 0) return FsError{errno, source_path};
  struct stat opened {};
  if (fstat(in, &opened) != 0) {
    const int err = errno;
    close(in);
    return FsError{err, source_path};
  }
  if (!S_ISREG(opened.st_mode)) {
    close(in);
    if (S_ISDIR(opened.st_mode)) return FsError{EISDIR, source_path};
    return FsError{EINVAL, source_path, "不是普通文件"};
  }
  const bool block_copy = static_cast<uint64_t>(opened.st_size) > kBlockCopyThreshold;
  // Under NewOnly the final rename never replaces anything, so a small file
  // needs no look beforehand; a large one is not copied for nothing.
  if (!NewOnly || block_copy) {
    if (FsStatus ok = CheckDestination(dest_dir, dest_name, NewOnly, options.replace_read_only, dest_path,
                                       options.destination_seen);
        !ok) {
      close(in);
      return ok;
    }
  }
  FsStatus result = Ok();
  {
    TempFile temp(dest_dir, dest_name);
    bool unnamed = false;
    if (NewOnly && facts->UnnamedFiles()) {
      // A file without a name cannot be opened by anyone else, whatever ACL
      // it inherits: made without set-ID bits, it may have its mode already,
      // and gets its own ACL before it is linked to its name.
      unnamed = temp.CreateUnnamed(opened.st_mode & 0777);
      // Refused by the file system (or an old kernel): named files from now
      // on. Any other failure would meet the named file the same way.
      if (!unnamed && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) facts->RememberUnnamedRefused();
    }
    // A named one is made for the owner alone, whatever the source's mode:
    // where the folder has a default ACL, the mode made with is the mask of
    // the ACL the file inherits, so no entry of it grants anything while the
    // data is written (the umask does not apply then). The sticky bit marks
    // it as one of ours (temp_name.h) until its own mode is given.
    if (!unnamed) result = temp.Create(dest_path, nullptr, kTempMode);
    CopyTail tail{destination, std::string(relative), dest_path, NewOnly, unnamed, {opened.st_atim, opened.st_mtim},
                  {}, options};
    // The look the caller handed in served the check above and points into
    // its frame: a copy completed later must never read it.
    tail.options.destination_seen = nullptr;
    // Its owner and mode as made, which writing its bytes leaves as they are.
    if (result && fstat(temp.fd(), &tail.written) != 0) result = FsError{errno, dest_path};
    if (result) temp.SetDevice(tail.written.st_dev);
    if (result) {
      result = CopyData(in, opened, temp.fd(), tail.written, block_copy, stop, *facts, source_path, dest_path);
    }
    if (result) {
      // The destination's folder hands down an ACL, or may come to: a
      // folder this run makes gets its source folder's default ACL once made,
      // maybe by another worker, maybe while this one already copies into it.
      const bool inherited = destination.HandsDownAcl(dest_dir) || source.HandsDownAcl(source_parent->fd);
      result = GiveMetadata(destination, dest_dir, temp.temp_name(), temp.fd(), in, opened, tail.written,
                            source_path, dest_path, inherited);
    }
    // Deferred only with the run's facts: they outlive this call.
    if (result && options.defer != nullptr && options.durable != nullptr && run_options.facts != nullptr &&
        !block_copy) {
      // Its own descriptor of the folder: the destination's moves on to
      // the folders of the next entries.
      const int held = fcntl(dest_dir, F_DUPFD_CLOEXEC, 0);
      if (held >= 0) {
        close(in);
        options.defer->Hold(std::make_unique<PendingCopy::State>(std::move(temp), held, dest_name, std::move(tail)));
        return Ok();
      }
      // No descriptor to spare: this one is done in full now.
    }
    if (result) result = CompleteCopy(temp, dest_dir, dest_name, tail, stop);
  }
  close(in);
  return result;
}

PendingCopy::PendingCopy() = default;
PendingCopy::~PendingCopy() = default;
PendingCopy::PendingCopy(PendingCopy&&) noexcept = default;
PendingCopy& PendingCopy::operator=(PendingCopy&&) noexcept = default;

void PendingCopy::Hold(std::unique_ptr<State> state) { state_ = std::move(state); }

int PendingCopy::fd() const { return state_->temp.fd(); }


uint64_t PendingCopy::size() const { return static_cast<uint64_t>(state_->tail.written.st_size); }

FsStatus PendingCopy::Complete(StopPoll& stop, bool flushed) {
  std::unique_ptr<State> state = std::move(state_);
  return CompleteCopy(state->temp, state->dir.fd, state->dest_name, state->tail, stop, flushed);
}

}  // namespace tandra
