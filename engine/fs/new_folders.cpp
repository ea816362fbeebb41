#include "engine/fs/new_folders.h"

#include <cerrno>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "engine/fs/extended_attributes.h"
#include "engine/fs/metadata_calls.h"

namespace tandra {

mode_t NewFolders::Maker::ModeFor(std::string_view relative) {
  pending_relative_.assign(relative);
  // A folder can only be made inside one that exists, so the parent's number
  // was taken before this one, whichever thread made it.
  pending_order_ = made_.next_order_.fetch_add(1);
  FsResult<struct stat> st = source_.Stat(relative);
  pending_is_folder_ = st.ok() && S_ISDIR(st->st_mode);
  if (pending_is_folder_) pending_ = st.value();
  // Private until its mode is set; otherwise what mkdir -p would give.
  return pending_is_folder_ ? S_IRWXU : 0777;
}

FsStatus NewFolders::Maker::Made(RootedFolders& root, int fd, std::string_view relative) {
  const std::string path = root.Full(relative);
  if (made_.durable_ != nullptr) made_.durable_->ParentChanged(fd, path);
  if (!pending_is_folder_ || relative != pending_relative_) return Ok();
  MetadataCalls& calls = root.calls();
  struct stat now {};
  if (fstat(fd, &now) != 0) return FsError{errno, path};
  if (root.as_root()) {
    if ((now.st_uid != pending_.st_uid || now.st_gid != pending_.st_gid) &&
        calls.ChangeOwner(fd, pending_.st_uid, pending_.st_gid) != 0) {
      if (!CannotStore(errno) && errno != EINVAL) return FsError{errno, path};
      root.losses().owner = true;
    }
  } else if (now.st_gid != pending_.st_gid && calls.ChangeOwner(fd, static_cast<uid_t>(-1), pending_.st_gid) != 0) {
    // A user may give only a group it belongs to (EPERM otherwise): the
    // folder then keeps the user's own group.
    if (errno != EPERM && !CannotStore(errno) && errno != EINVAL) return FsError{errno, path};
  }
  // The source folder as it is now, unless it was replaced since it was looked at.
  FsResult<int> source_folder = source_.OpenFolder(relative);
  std::optional<mode_t> group_without_acl;
  if (source_folder) {
    struct stat was {};
    FsStatus carried = Ok();
    if (fstat(source_folder.value(), &was) == 0 && was.st_dev == pending_.st_dev && was.st_ino == pending_.st_ino) {
      carried = CopyExtendedAttributes(source_folder.value(), fd, /*folder=*/true, root.as_root(), calls,
                                       root.losses(), source_.Full(relative), path, &group_without_acl);
    }
    close(source_folder.value());
    if (!carried) return carried;
  }
  if (fstat(fd, &now) != 0) return FsError{errno, path};
  const mode_t mode = ModeWithoutAcl(pending_.st_mode & 07777, group_without_acl);
  const mode_t meanwhile = mode | S_IRWXU;
  if ((now.st_mode & 07777) != meanwhile && calls.ChangeMode(fd, meanwhile) != 0) {
    if (!CannotStore(errno)) return FsError{errno, path};
    root.losses().mode = true;
  }
  {
    const std::lock_guard<std::mutex> lock(made_.mutex_);
    made_.made_.push_back(Record{pending_order_, std::string(relative), now.st_dev, now.st_ino, mode,
                                 {pending_.st_atim, pending_.st_mtim}});
  }
  pending_is_folder_ = false;
  return Ok();
}

void NewFolders::Finish(RootedFolders& root) {
  const std::lock_guard<std::mutex> lock(mutex_);
  MetadataCalls& calls = root.calls();
  MetadataLosses& losses = root.losses();
  // In the order they were made (parents first), so the reverse order takes
  // each folder after the folders inside it.
  std::sort(made_.begin(), made_.end(), [](const Record& a, const Record& b) { return a.order < b.order; });
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
    FsResult<int> opened = root.OpenFolder(it->relative);
    if (!opened) continue;
    const int fd = opened.value();
    struct stat now {};
    if (fstat(fd, &now) == 0 && now.st_dev == it->dev && now.st_ino == it->ino) {
      if ((now.st_mode & 07777) != it->mode && calls.ChangeMode(fd, it->mode) != 0) losses.mode = true;
      if (calls.SetTimes(fd, it->times) != 0) losses.times = true;
      if (fstat(fd, &now) == 0) {
        if ((now.st_mode & 07777) != it->mode) losses.mode = true;
        if (now.st_mtim.tv_sec != it->times[1].tv_sec || now.st_mtim.tv_nsec != it->times[1].tv_nsec) {
          losses.times = true;
        }
      }
      // Its mode and times are a change of its own: flushed after them, also
      // a folder flushed before (it waited too long) or never changed since
      // it was made (an empty one).
      if (durable_ != nullptr) {
        std::string path = root.Full(it->relative);
        if (path.empty() || path.back() != '/') path.push_back('/');
        durable_->FolderChanged(fd, path);
      }
    }
    close(fd);
  }
  made_.clear();
}

}  // namespace tandra
