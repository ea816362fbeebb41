/*
 * Reaches entries below a root by walking the relative line one openat at a time with O_NOFOLLOW,
 * each from the folder before it. ParentOf does the walk and keeps the last folder open in a cache
 * of one, keyed by its relative path, so consecutive lines in one folder cost a single walk;
 * OpenFolder and Stat build on it. MakeFolders does its own walk, creating what is missing. The
 * object owns the root and cached descriptors, while a descriptor from OpenFolder is the caller's.
 * Nothing here locks this shared state, so calls on one object must not overlap.
 */
#include "engine/fs/rooted_folders.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <vector>

#include "engine/fs/extended_attributes.h"
#include "engine/fs/text.h"

namespace tandra {

namespace {

int OpenBelow(int dir_fd, std::string_view name) {
  // The view is a piece of a longer line without a terminating NUL, hence the copy. It must be a
  // single name, because O_NOFOLLOW guards only the last component of a path.
  const std::string n(name);
  return openat(dir_fd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Splits a contained line into its names; false when it is not contained.
bool SplitContained(std::string_view relative, std::vector<std::string_view>& parts) {
  if (relative.empty() || relative.front() == kSeparator) return false;
  // A NUL would end the name early in the system call, so the name checked and the name opened
  // would differ.
  if (relative.find('\0') != std::string_view::npos) return false;
  parts = PathNames(relative);
  if (parts.empty()) return false;
  for (const std::string_view part : parts) {
    // Only a whole component counts: "a..b" is an ordinary name. The parts point into `relative`
    // and are valid only as long as its text.
    if (part == "..") return false;
  }
  return true;
}

}  // namespace

bool IsContainedLine(std::string_view relative) {
  std::vector<std::string_view> parts;
  return SplitContained(relative, parts);
}

RootedFolders::RootedFolders(std::string root) : root_(std::move(root)), as_root_(geteuid() == 0) {}

RootedFolders::~RootedFolders() {
  CloseCached();
  if (root_fd_ >= 0) close(root_fd_);
}

void RootedFolders::AdoptRoot(int fd) {
  // The cached folder was reached from the old root, so it goes with it, as does the ACL answer
  // below. `fd` must not be the descriptor already held, which is closed here.
  CloseCached();
  if (root_fd_ >= 0) close(root_fd_);
  root_fd_ = fd;
  root_acl_ = -1;
}

void RootedFolders::CloseCached() {
  if (cached_fd_ >= 0) close(cached_fd_);
  cached_fd_ = -1;
  // The kernel may give the same descriptor number to the next folder, so the ACL answer has to be
  // forgotten together with the descriptor.
  cached_acl_ = -1;
  cached_parent_.clear();
}

bool RootedFolders::HandsDownAcl(int fd) {
  const auto ask = [fd] {
    // A size of 0 asks only whether the attribute is there, without fetching its value.
    if (fgetxattr(fd, std::string(kDefaultAclName).c_str(), nullptr, 0) >= 0) return 1;
    // Without ACLs on this file system nothing was inherited.
    return errno == ENODATA || errno == ENOTSUP || errno == ENOSYS ? 0 : 1;
  };
  // An answer is kept only for the two descriptors this object holds, because their fields are
  // reset when the descriptor changes.
  int* known = fd == cached_fd_ ? &cached_acl_ : fd == root_fd_ ? &root_acl_ : nullptr;
  if (known == nullptr) return ask() != 0;
  if (*known < 0) *known = ask();
  return *known != 0;
}

FsResult<int> RootedFolders::Root() {
  if (root_fd_ >= 0) return root_fd_;
  // A failure is not remembered, so a root that is made later can still be opened by a later call.
  const int fd = open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return FsError{errno, root_};
  root_fd_ = fd;
  return root_fd_;
}

FsResult<RootedFolders::Parent> RootedFolders::ParentOf(std::string_view relative) {
  std::vector<std::string_view> parts;
  if (!SplitContained(relative, parts)) return FsError{EINVAL, Full(relative), "路径超出根目录"};
  const std::string_view name = parts.back();
  parts.pop_back();
  std::string parent_key;
  // For "a/b/c" the key is "a/b/", the same form in which MakeFolders compares whole folders.
  for (const std::string_view part : parts) parent_key.append(part).push_back(kSeparator);

  FsResult<int> root = Root();
  if (!root) return root.error();
  // An entry directly in the root leaves the cache untouched.
  if (parts.empty()) return Parent{root.value(), std::string(name)};
  // The cached folder is not looked up by name again: if it was renamed meanwhile, the descriptor
  // still leads to the same folder.
  if (cached_fd_ >= 0 && parent_key == cached_parent_) return Parent{cached_fd_, std::string(name)};

  int fd = root.value();
  for (const std::string_view part : parts) {
    const int next = OpenBelow(fd, part);
    // Saved at once, because the close below may change errno.
    const int err = errno;
    // The walk closes each folder it has passed, but the root's descriptor is only borrowed and
    // must stay open.
    if (fd != root.value()) close(fd);
    if (next < 0) return FsError{err, Full(relative)};
    fd = next;
  }
  // The cache is replaced only after the whole walk succeeded, so a failed one leaves the previous
  // folder usable.
  CloseCached();
  cached_fd_ = fd;
  cached_parent_ = std::move(parent_key);
  return Parent{cached_fd_, std::string(name)};
}

FsResult<int> RootedFolders::OpenFolder(std::string_view relative) {
  if (relative.empty()) {
    FsResult<int> root = Root();
    if (!root) return root.error();
    // Opening "." gives the caller a descriptor with its own read position; a dup would share that
    // of the root's descriptor.
    const int fd = openat(root.value(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return FsError{errno, root_};
    return fd;
  }
  FsResult<Parent> parent = ParentOf(relative);
  if (!parent) return parent.error();
  const int fd = OpenBelow(parent->fd, parent->name);
  if (fd < 0) return FsError{errno, Full(relative)};
  return fd;
}

FsResult<struct stat> RootedFolders::Stat(std::string_view relative) {
  struct stat st {};
  if (relative.empty()) {
    FsResult<int> root = Root();
    if (!root) return root.error();
    if (fstat(root.value(), &st) != 0) return FsError{errno, root_};
    return st;
  }
  FsResult<Parent> parent = ParentOf(relative);
  if (!parent) return parent.error();
  if (fstatat(parent->fd, parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return FsError{errno, Full(relative)};
  }
  return st;
}

FsStatus RootedFolders::MakeFolders(std::string_view relative, FolderMaker* maker) {
  // Done only while the root is not open; once it is held or adopted, its path is not made again.
  if (root_fd_ < 0) {
    // The root as given, with its missing parents; the parents get 0777
    // less the umask, the root itself what the maker says.
    std::string root = root_;
    while (root.size() > 1 && root.back() == kSeparator) root.pop_back();
    bool made_root = false;
    // Starting at 1 skips the leading separator: "/srv/x" makes "/srv" at pos 4 and "/srv/x" at
    // pos 6, the end, which is the root itself.
    for (size_t pos = 1; pos <= root.size(); ++pos) {
      if (pos == root.size() || root[pos] == kSeparator) {
        const std::string part = root.substr(0, pos);
        const bool is_root = pos == root.size();
        const mode_t mode = is_root && maker != nullptr ? maker->ModeFor("") : 0777;
        if (mkdir(part.c_str(), mode) == 0) {
          made_root = is_root;
        } else if (errno != EEXIST) {
          return FsError{errno, part};
        }
      }
    }
    FsResult<int> root_fd = Root();
    if (!root_fd) return root_fd.error();
    if (made_root && maker != nullptr) {
      if (FsStatus given = maker->Made(*this, root_fd.value(), ""); !given) return given;
    }
  }
  FsResult<int> root = Root();
  if (!root) return root.error();
  if (relative.empty()) return Ok();
  std::vector<std::string_view> parts;
  if (!SplitContained(relative, parts)) return FsError{EINVAL, Full(relative), "路径超出根目录"};
  if (cached_fd_ >= 0) {
    // The folder that the last entry was found in: it exists.
    std::string key;
    for (const std::string_view part : parts) key.append(part).push_back(kSeparator);
    // Equal keys mean the whole of `relative` is the cached folder, so neither mkdirat nor the
    // maker is called.
    if (key == cached_parent_) return Ok();
  }
  int fd = root.value();
  std::string made;  // the relative path of the folder at hand
  for (const std::string_view part : parts) {
    const std::string name(part);
    if (!made.empty()) made.push_back(kSeparator);
    made.append(part);
    // The maker is asked for a mode even where the folder turns out to exist, since only mkdirat
    // tells that.
    const mode_t mode = maker != nullptr ? maker->ModeFor(made) : 0777;
    bool created = true;
    if (mkdirat(fd, name.c_str(), mode) != 0) {
      // EEXIST also comes for a file or a link of that name; OpenBelow then refuses it and the
      // call fails.
      created = false;
      if (errno != EEXIST) {
        const int err = errno;
        if (fd != root.value()) close(fd);
        return FsError{err, Full(relative)};
      }
    }
    if (created && maker != nullptr) calls_->BeforeChange(fd, name.c_str());
    const int next = OpenBelow(fd, part);
    const int err = errno;
    if (fd != root.value()) close(fd);
    if (next < 0) return FsError{err, Full(relative)};
    fd = next;
    if (created && maker != nullptr) {
      // The maker sees a new folder before anything is made inside it. If it fails, the folders
      // made so far stay, and `fd` can be closed without a test because it is never the root here.
      if (FsStatus given = maker->Made(*this, fd, made); !given) {
        close(fd);
        return given;
      }
    }
  }
  if (fd != root.value()) close(fd);
  return Ok();
}

}  // namespace tandra
