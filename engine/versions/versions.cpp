#include "engine/versions/versions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "engine/fs/file_ops.h"
#include "engine/fs/file_system.h"
#include "engine/fs/no_replace_rename.h"
#include "engine/fs/root_paths.h"
#include "engine/fs/temp_name.h"
#include "engine/fs/text.h"

namespace tandra {

namespace {

constexpr int kOpenFolder = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr size_t kDatedLength = 17;  // "YYYY-MM-DD hhmmss"

bool AllDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The N of "... (N)", 1 for a name without it.
long SuffixNumber(std::string_view name) {
  if (name.size() <= kDatedLength) return 1;
  const std::string_view digits = name.substr(kDatedLength + 2, name.size() - kDatedLength - 3);
  return std::atol(std::string(digits).c_str());
}

// Oldest first: by the time in the name, then by the number of a second
// folder of the same second.
bool DatedBefore(const std::string& a, const std::string& b) {
  const int by_time = a.compare(0, kDatedLength, b, 0, kDatedLength);
  if (by_time != 0) return by_time < 0;
  return SuffixNumber(a) < SuffixNumber(b);
}

// The names of `path`, dropping empty and "." components.
std::vector<std::string> NamesOf(std::string_view path) {
  std::vector<std::string> names;
  for (const std::string_view name : PathNames(path)) names.emplace_back(name);
  return names;
}

// The names of the folders on the way to `relative`'s entry.
std::vector<std::string> ParentNames(std::string_view relative) { return NamesOf(ExtractFileDir(relative)); }

std::string ProcPathOf(int fd) { return "/proc/self/fd/" + std::to_string(fd) + "/"; }

// The errors of a hard link where the file system has none (FAT, exFAT,
// some shares) or refuses this one (a file of another user's under
// protected_hardlinks): the old file is copied instead.
bool LinksRefused(int err) {
  return err == EPERM || err == EOPNOTSUPP || err == ENOSYS || err == EMLINK || err == EACCES;
}

// Flushes the folder that holds `path` (a folder just made there).
FsStatus FlushParentOf(DurableWrites& durable, const std::string& path) {
  const size_t slash = path.find_last_of(kSeparator);
  const std::string parent = slash == 0 ? std::string(1, kSeparator) : path.substr(0, slash);
  const int fd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return FsError{errno, parent + "/"};
  FsStatus flushed = durable.FlushFolder(fd, parent + "/");
  close(fd);
  return flushed;
}

// The dated folders among the entries of the open folder `fd` (not consumed).
FsResult<std::vector<std::string>> DatedFoldersIn(int fd, const std::string& path) {
  FsResult<std::vector<std::string>> listed = NamesInFolder(fd, path);
  if (!listed) return listed.error();
  std::vector<std::string> names;
  for (std::string& name : listed.value()) {
    struct stat st {};
    if (IsDatedFolderName(name) && fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(st.st_mode)) {
      names.push_back(std::move(name));
    }
  }
  std::sort(names.begin(), names.end(), DatedBefore);
  return names;
}

// Removes the entry `name` of the open folder `dir`, with everything below it
// when it is a folder, never following a link and never going into a folder
// on another file system than `device` (EXDEV: something is mounted there).
FsStatus RemoveTree(int dir, const std::string& name, const std::string& path, dev_t device) {
  const int fd = openat(dir, name.c_str(), kOpenFolder);
  if (fd < 0) {
    if (errno != ELOOP && errno != ENOTDIR) return FsError{errno, path};
    if (unlinkat(dir, name.c_str(), 0) != 0) return FsError{errno, path};
    return Ok();
  }
  struct stat self {};
  if (fstat(fd, &self) != 0 || self.st_dev != device) {
    const int err = self.st_dev != device ? EXDEV : errno;
    close(fd);
    return FsError{err, path};
  }
  FsResult<std::vector<std::string>> names = NamesInFolder(fd, path);
  if (!names) {
    close(fd);
    return names.error();
  }
  std::optional<FsError> failed;
  for (const std::string& n : names.value()) {
    struct stat st {};
    const std::string below = path + "/" + n;
    if (fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT && !failed) failed = FsError{errno, below};
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      FsStatus removed = RemoveTree(fd, n, below, device);
      if (!removed && !failed) failed = removed.error();
    } else if (unlinkat(fd, n.c_str(), 0) != 0 && errno != ENOENT && !failed) {
      failed = FsError{errno, below};
    }
  }
  close(fd);
  if (failed) return *failed;
  if (unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) return FsError{errno, path};
  return Ok();
}

// Every file and link below the open folder `fd` (consumed), as relative
// paths after `prefix`.
FsStatus CollectFiles(int fd, const std::string& prefix, const std::string& path, DatedFolderContent& out) {
  FsResult<std::vector<std::string>> names = NamesInFolder(fd, path);
  if (!names) {
    close(fd);
    return names.error();
  }
  FsStatus result = Ok();
  for (const std::string& n : names.value()) {
    if (!result) break;
    // The folder's mark is no version.
    if (prefix.empty() && n == kDatedMarkName) continue;
    struct stat st {};
    if (fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      result = FsError{errno, path + n};
      break;
    }
    if (IsMarkedTemporary(n, st.st_mode)) continue;  // a copy killed on its way here
    if (S_ISDIR(st.st_mode)) {
      const int below = openat(fd, n.c_str(), kOpenFolder);
      if (below < 0) {
        result = FsError{errno, path + n + "/"};
        break;
      }
      result = CollectFiles(below, prefix + n + "/", path + n + "/", out);
    } else if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
      out.files.push_back(prefix + n);
      if (S_ISREG(st.st_mode)) out.bytes += static_cast<uint64_t>(st.st_size);
    }
  }
  close(fd);
  return result;
}

}  // namespace

std::string DatedFolderName(LocalTime t) {
  std::string hms = FormatHms(t.ms);
  hms.erase(std::remove(hms.begin(), hms.end(), ':'), hms.end());
  return FormatDate(t) + " " + hms;
}

bool DatedFolderTime(std::string_view name, LocalTime& out) {
  if (name.size() < kDatedLength || name[10] != ' ' || !AllDigits(name.substr(11, 6))) return false;
  if (name.size() > kDatedLength) {
    // " (N)": a second folder of the same second, N from 2 on.
    if (name.size() < kDatedLength + 4 || name.substr(kDatedLength, 2) != " (" || name.back() != ')') return false;
    const std::string_view digits = name.substr(kDatedLength + 2, name.size() - kDatedLength - 3);
    if (!AllDigits(digits) || digits.size() > 6 || digits.front() == '0' || digits == "1") return false;
  }
  LocalTime date;
  if (!ParseDate(std::string(name.substr(0, 10)), date)) return false;
  const int h = (name[11] - '0') * 10 + (name[12] - '0');
  const int m = (name[13] - '0') * 10 + (name[14] - '0');
  const int s = (name[15] - '0') * 10 + (name[16] - '0');
  if (h > 23 || m > 59 || s > 59) return false;
  out = LocalTime{date.ms + (static_cast<int64_t>(h) * 3600 + m * 60 + s) * 1000};
  return true;
}

bool IsDatedFolderName(std::string_view name) {
  LocalTime unused;
  return DatedFolderTime(name, unused);
}

std::vector<std::string> DatedFoldersBeyond(const std::vector<std::string>& names, const KeepVersionsRule& rule,
                                            LocalTime now, std::string_view spare) {
  std::vector<std::string> beyond;
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == spare) continue;
    bool remove = rule.count > 0 && names.size() - i > static_cast<size_t>(rule.count);
    LocalTime made;
    if (rule.days > 0 && DatedFolderTime(names[i], made) &&
        now.ms - made.ms > static_cast<int64_t>(rule.days) * 86'400'000) {
      remove = true;
    }
    if (remove) beyond.push_back(names[i]);
  }
  return beyond;
}

std::string DatedMarkText(std::string_view dated_name) {
  return "tandra 旧版本文件夹 " + std::string(dated_name) + "\n";
}

bool IsMarkedDatedFolder(int dated_fd, std::string_view dated_name) {
  const std::string name(kDatedMarkName);
  const int fd = openat(dated_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  const std::string expected = DatedMarkText(dated_name);
  struct stat st {};
  std::string text(expected.size() + 1, '\0');
  bool marked = false;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) == expected.size()) {
    const ssize_t n = pread(fd, text.data(), text.size(), 0);
    marked = n == static_cast<ssize_t>(expected.size()) && text.compare(0, expected.size(), expected) == 0;
  }
  close(fd);
  return marked;
}

FsResult<int> OpenVersionsFolder(const VersionsPlace& place) {
  if (!place.inside_tree) {
    const int fd = open(place.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return FsError{errno, place.folder};
    return fd;
  }
  // The tree's root as a root (it may be a link), its folder of versions
  // below it as any entry of the tree.
  std::string tree_root = place.folder;
  while (EndsWithSeparator(tree_root)) tree_root.pop_back();
  tree_root.resize(tree_root.size() - kVersionsFolderName.size());
  const int tree = open(tree_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (tree < 0) return FsError{errno, tree_root};
  const int fd = openat(tree, std::string(kVersionsFolderName).c_str(), kOpenFolder);
  const int err = errno;
  close(tree);
  if (fd < 0) return FsError{err, place.folder};
  return fd;
}

FsResult<int> OpenDatedFolder(const VersionsPlace& place, std::string_view name) {
  FsResult<int> versions = OpenVersionsFolder(place);
  if (!versions) return versions.error();
  const int fd = openat(versions.value(), std::string(name).c_str(), kOpenFolder);
  const int err = errno;
  close(versions.value());
  if (fd < 0) return FsError{err, IncludeTrailingPathDelimiter(place.folder) + std::string(name) + "/"};
  return fd;
}

FsResult<std::vector<std::string>> ListDatedFolders(const VersionsPlace& place) {
  FsResult<int> fd = OpenVersionsFolder(place);
  if (!fd) return fd.error();
  FsResult<std::vector<std::string>> names = DatedFoldersIn(fd.value(), place.folder);
  close(fd.value());
  return names;
}

FsResult<DatedFolderContent> ReadDatedFolder(int dated_fd, const std::string& dated_root) {
  // A listing of its own, from the start, whatever `dated_fd` has read.
  const int fd = openat(dated_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return FsError{errno, dated_root};
  DatedFolderContent content;
  if (FsStatus read = CollectFiles(fd, "", dated_root, content); !read) return read.error();
  std::sort(content.files.begin(), content.files.end());
  return content;
}

FsResult<DatedFolderContent> ReadDatedFolder(const VersionsPlace& place, std::string_view name) {
  FsResult<int> fd = OpenDatedFolder(place, name);
  if (!fd) return fd.error();
  FsResult<DatedFolderContent> content =
      ReadDatedFolder(fd.value(), IncludeTrailingPathDelimiter(place.folder) + std::string(name) + "/");
  close(fd.value());
  return content;
}

VersionStore::VersionStore(std::string tree_root, const VersionsPlace& versions, LocalTime started,
                           DurableWrites* durable)
    : tree_root_(std::move(tree_root)), inside_tree_(versions.inside_tree),
      versions_root_(IncludeTrailingPathDelimiter(versions.folder)),
      dated_base_(DatedFolderName(started)), durable_(durable) {}

VersionStore::~VersionStore() {
  for (const int fd : {dated_fd_, versions_fd_, tree_fd_}) {
    if (fd >= 0) close(fd);
  }
}

std::string VersionStore::DatedFolder() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dated_name_.empty() ? std::string() : versions_root_ + dated_name_ + "/";
}

MetadataLosses VersionStore::Losses() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return losses_;
}

FsResult<int> VersionStore::TreeFd() {
  if (tree_fd_ >= 0) return tree_fd_;
  const int fd = open(tree_root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return FsError{errno, tree_root_};
  tree_fd_ = fd;
  return tree_fd_;
}

FsResult<int> VersionStore::VersionsFd(bool make) {
  if (versions_fd_ >= 0) return versions_fd_;
  FsResult<int> tree = TreeFd();
  if (!tree) return tree.error();
  int fd = -1;
  if (inside_tree_) {
    const std::string name(kVersionsFolderName);
    const bool made = make && mkdirat(tree.value(), name.c_str(), S_IRWXU) == 0;
    if (make && !made && errno != EEXIST) return FsError{errno, versions_root_};
    fd = openat(tree.value(), name.c_str(), kOpenFolder);
    if (fd < 0) return FsError{errno, versions_root_};
    if (made) {
      GiveFolderLike(fd, "");
      if (durable_ != nullptr) {
        if (FsStatus flushed = durable_->FlushFolder(tree.value(), tree_root_); !flushed) {
          close(fd);
          return flushed.error();
        }
      }
    }
  } else {
    if (make) {
      // As a root is made: every missing folder of the path as given.
      std::string path = versions_root_;
      while (path.size() > 1 && path.back() == kSeparator) path.pop_back();
      for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos != path.size() && path[pos] != kSeparator) continue;
        if (mkdir(path.substr(0, pos).c_str(), 0777) != 0) {
          if (errno == EEXIST) continue;
          return FsError{errno, path.substr(0, pos)};
        }
        if (durable_ != nullptr) {
          if (FsStatus flushed = FlushParentOf(*durable_, path.substr(0, pos)); !flushed) return flushed.error();
        }
      }
    }
    fd = open(versions_root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return FsError{errno, versions_root_};
  }
  versions_fd_ = fd;
  return versions_fd_;
}

FsResult<int> VersionStore::DatedFd() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (dated_fd_ >= 0) return dated_fd_;
  FsResult<int> versions = VersionsFd(true);
  if (!versions) return versions.error();
  for (int n = 1; n < 1000; ++n) {
    const std::string name = n == 1 ? dated_base_ : dated_base_ + " (" + std::to_string(n) + ")";
    if (mkdirat(versions.value(), name.c_str(), S_IRWXU) != 0) {
      if (errno == EEXIST) continue;
      return FsError{errno, versions_root_ + name};
    }
    const int fd = openat(versions.value(), name.c_str(), kOpenFolder);
    if (fd < 0) return FsError{errno, versions_root_ + name};
    GiveFolderLike(fd, "");
    // Marked as ours before anything goes in; a folder that cannot be
    // marked goes again, so that the next entry tries the same name.
    if (FsStatus marked = Mark(fd, name); !marked) {
      close(fd);
      if (unlinkat(versions.value(), name.c_str(), AT_REMOVEDIR) != 0) {
        // It stays, empty and unmarked: no bound ever removes it.
      }
      return marked.error();
    }
    if (durable_ != nullptr) {
      if (FsStatus flushed = durable_->FlushFolder(versions.value(), versions_root_); !flushed) {
        close(fd);
        return flushed.error();
      }
    }
    dated_fd_ = fd;
    dated_name_ = name;
    return dated_fd_;
  }
  return FsError{EEXIST, versions_root_ + dated_base_};
}

FsStatus VersionStore::Mark(int dated_fd, const std::string& dated_name) {
  const std::string path = versions_root_ + dated_name + "/" + std::string(kDatedMarkName);
  const std::string text = DatedMarkText(dated_name);
  const int fd = openat(dated_fd, std::string(kDatedMarkName).c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return FsError{errno, path};
  FsStatus result = Ok();
  const ssize_t n = write(fd, text.data(), text.size());
  if (n < 0) {
    result = FsError{errno, path};
  } else if (static_cast<size_t>(n) != text.size()) {
    result = FsError{EIO, path, "写入不完整"};
  }
  if (result && durable_ != nullptr) result = durable_->FlushFile(fd, path);
  if (close(fd) != 0 && result) result = FsError{errno, path};
  if (!result) {
    if (unlinkat(dated_fd, std::string(kDatedMarkName).c_str(), 0) != 0) {
      // The folder then cannot be removed either; it stays unmarked.
    }
    return result;
  }
  if (durable_ != nullptr) durable_->FolderChanged(dated_fd, versions_root_ + dated_name + "/");
  return Ok();
}

void VersionStore::GiveFolderLike(int fd, std::string_view counterpart) {
  // The counterpart in the tree, reached without following links. What
  // cannot be given leaves the folder private to the user (0700), which is
  // safe: the files in it keep their own modes anyway.
  int like = fcntl(tree_fd_, F_DUPFD_CLOEXEC, 0);
  for (const std::string& name : NamesOf(counterpart)) {
    if (like < 0) return;
    const int next = openat(like, name.c_str(), kOpenFolder);
    close(like);
    like = next;
  }
  if (like < 0) return;
  struct stat st {};
  const bool known = fstat(like, &st) == 0;
  close(like);
  if (!known) return;
  const uid_t owner = geteuid() == 0 ? st.st_uid : static_cast<uid_t>(-1);
  if (fchown(fd, owner, st.st_gid) != 0) {
    // Not the user's group: the folder keeps the user's own.
  }
  if (fchmod(fd, (st.st_mode & 07777) | S_IRWXU) != 0) {
    // Mode bits this file system cannot store: it stays as made.
  }
}

FsResult<int> VersionStore::MirrorFolder(int dated_fd, std::string_view relative, bool make) {
  int fd = fcntl(dated_fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return FsError{errno, versions_root_};
  std::string made;  // the relative path of the folder at hand
  std::string path = versions_root_ + dated_name_ + "/";
  for (const std::string& name : ParentNames(relative)) {
    made.append(made.empty() ? "" : "/").append(name);
    const bool created = make && mkdirat(fd, name.c_str(), S_IRWXU) == 0;
    if (make && !created && errno != EEXIST) {
      const int err = errno;
      close(fd);
      return FsError{err, path + name};
    }
    const int next = openat(fd, name.c_str(), kOpenFolder);
    const int err = errno;
    // A durable run: the new folder's name is on the disk before anything
    // goes into it.
    FsStatus flushed = Ok();
    if (created && durable_ != nullptr && next >= 0) flushed = durable_->FlushFolder(fd, path);
    close(fd);
    if (next < 0) return FsError{err, path + name};
    if (!flushed) {
      close(next);
      return flushed.error();
    }
    if (created) GiveFolderLike(next, made);
    fd = next;
    path.append(name).push_back(kSeparator);
  }
  return fd;
}

FsStatus VersionStore::Keep(int dir_fd, const std::string& name, std::string_view relative, StopPoll& stop,
                            bool remove_after_copy) {
  const std::string tree_path = tree_root_ + std::string(relative);
  FsResult<int> dated = DatedFd();
  if (!dated) return dated.error();
  const std::string version_path = versions_root_ + dated_name_ + "/" + std::string(relative);
  FsResult<int> mirror = MirrorFolder(dated.value(), relative, /*make=*/true);
  if (!mirror) return mirror.error();
  const int to = mirror.value();
  const std::string tree_folder = ExtractFileDir(tree_path) + "/";
  const std::string version_folder = ExtractFileDir(version_path) + "/";
  FsStatus result = Ok();
  // An entry about to be replaced keeps its name until the copy is renamed
  // over it: the dated folder gets a second link to it, so the name never
  // stands empty, not even for a moment. One to be deleted moves there.
  const bool linked = !remove_after_copy;
  const int rc = linked ? linkat(dir_fd, name.c_str(), to, name.c_str(), 0)
                        : RenameNoReplaceAt(dir_fd, name.c_str(), to, name.c_str(), &facts_);
  if (rc == 0) {
    if (linked && durable_ != nullptr) {
      // On the disk before the rename over the old name can be.
      result = durable_->FlushFolder(to, version_folder);
      if (!result) unlinkat(to, name.c_str(), 0);
    } else if (durable_ != nullptr) {
      durable_->FolderChanged(dir_fd, tree_folder);
      durable_->FolderChanged(to, version_folder);
    }
  } else if (errno == EEXIST) {
    result = FsError{EEXIST, version_path, "旧版本中已有此路径"};
  } else if (errno != EXDEV && !(linked && LinksRefused(errno))) {
    const int err = errno;
    struct stat st {};
    // Gone already: nothing to keep.
    const bool gone = err == ENOENT && fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 &&
                      errno == ENOENT;
    if (!gone) result = FsError{err, tree_path};
  } else {
    // Another file system: a copy as the Sync makes it, then the removal.
    RootedFolders from(ProcPathOf(dir_fd));
    RootedFolders into(ProcPathOf(to));
    CopyOptions options;
    options.facts = &facts_;
    options.durable = durable_;
    result = CopyOneFile(from, into, name, /*NewOnly=*/true, stop, options);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      losses_.Add(into.losses());
    }
    // The copy's name is on the disk before the entry can go.
    if (result && durable_ != nullptr) result = durable_->FlushFolder(to, version_folder);
    if (!result) {
      FsError error = result.error();
      if (error.path == from.Full(name)) error.path = tree_path;
      if (error.path == into.Full(name)) error.path = version_path;
      if (error.code == EEXIST) error.reason = "旧版本中已有此路径";
      result = error;
    } else if (remove_after_copy) {
      if (unlinkat(dir_fd, name.c_str(), 0) != 0) {
        result = FsError{errno, tree_path};
      } else if (durable_ != nullptr) {
        durable_->FolderChanged(dir_fd, tree_folder);
      }
    }
  }
  close(to);
  return result;
}

FsStatus VersionStore::KeepInsteadOfDelete(RootedFolders& root, std::string_view relative, bool update_read_only,
                                           StopPoll& stop) {
  FsResult<RootedFolders::Parent> parent = root.ParentOf(relative);
  if (!parent) return parent.error();
  struct stat st {};
  if (fstatat(parent->fd, parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return FsError{errno, root.Full(relative)};
  }
  if (S_ISDIR(st.st_mode)) return FsError{EISDIR, root.Full(relative)};
  if (!S_ISLNK(st.st_mode) && IsReadOnlyMode(st.st_mode) && !update_read_only) {
    return FsError{EACCES, root.Full(relative), "只读文件"};
  }
  return Keep(parent->fd, parent->name, relative, stop, /*remove_after_copy=*/true);
}

FsStatus VersionStore::BeforeReplace(int dir_fd, const std::string& name, std::string_view relative,
                                     StopPoll& stop) {
  return Keep(dir_fd, name, relative, stop, /*remove_after_copy=*/false);
}

void VersionStore::ReplaceFailed(int dir_fd, const std::string& name, std::string_view relative) {
  int dated = -1;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    dated = dated_fd_;
  }
  if (dated < 0) return;
  FsResult<int> mirror = MirrorFolder(dated, relative, /*make=*/false);
  if (!mirror) return;
  // The entry never left its name: the second link to it goes again (a
  // copy kept across file systems, or where links do not exist, stays).
  struct stat kept {};
  struct stat named {};
  if (fstatat(mirror.value(), name.c_str(), &kept, AT_SYMLINK_NOFOLLOW) == 0 &&
      fstatat(dir_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && kept.st_dev == named.st_dev &&
      kept.st_ino == named.st_ino) {
    unlinkat(mirror.value(), name.c_str(), 0);
  }
  close(mirror.value());
}

bool VersionStore::IsOurs(int versions_fd, const std::string& name, const std::vector<std::string>& guarded,
                          dev_t& device) const {
  if (name == dated_name_) return true;
  const int fd = openat(versions_fd, name.c_str(), kOpenFolder);
  if (fd < 0) return false;
  struct stat st {};
  struct stat versions {};
  // A file system mounted there is no folder this program made.
  const bool marked = fstat(fd, &st) == 0 && fstat(versions_fd, &versions) == 0 && st.st_dev == versions.st_dev &&
                      (IsMarkedDatedFolder(fd, name) || inside_tree_);
  close(fd);
  if (!marked) return false;
  device = st.st_dev;
  const std::string path = versions_root_ + name + "/";
  for (const std::string& other : guarded) {
    if (other.empty()) continue;
    switch (PlaceFolders(path, other)) {
      case Placement::Apart: break;
      case Placement::Same:
      case Placement::SecondInsideFirst: return false;
      case Placement::FirstInsideSecond:
        // The tree's own folder of versions lies in its tree.
        if (!inside_tree_ || PlaceFolders(other, tree_root_) != Placement::Same) return false;
        break;
    }
  }
  return true;
}

std::vector<VersionStore::Pruned> VersionStore::Prune(const KeepVersionsRule& rule, LocalTime now,
                                                      const std::vector<std::string>& guarded) {
  std::vector<Pruned> pruned;
  if (rule.KeepsAll()) return pruned;
  std::lock_guard<std::mutex> lock(mutex_);
  FsResult<int> versions = VersionsFd(/*make=*/false);
  if (!versions) {
    if (versions.error().code != ENOENT) pruned.push_back(Pruned{versions_root_, versions.error()});
    return pruned;
  }
  FsResult<std::vector<std::string>> names = DatedFoldersIn(versions.value(), versions_root_);
  if (!names) {
    pruned.push_back(Pruned{versions_root_, names.error()});
    return pruned;
  }
  // Only the folders of versions this program made count for the bound.
  std::vector<std::string> ours;
  std::vector<dev_t> devices;
  for (const std::string& name : names.value()) {
    dev_t device = 0;
    if (!IsOurs(versions.value(), name, guarded, device)) continue;
    ours.push_back(name);
    devices.push_back(device);
  }
  for (const std::string& name : DatedFoldersBeyond(ours, rule, now, dated_name_)) {
    const std::string path = versions_root_ + name;
    const dev_t device = devices[static_cast<size_t>(std::find(ours.begin(), ours.end(), name) - ours.begin())];
    FsStatus removed = RemoveTree(versions.value(), name, path, device);
    pruned.push_back(Pruned{path + "/", removed ? std::nullopt : std::optional<FsError>(removed.error())});
    if (durable_ != nullptr) durable_->FolderChanged(versions.value(), versions_root_);
  }
  return pruned;
}

}  // namespace tandra
