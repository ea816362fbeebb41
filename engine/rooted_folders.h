// Paths below a root, opened one component at a time without ever following a
// symbolic link, so that a list line can never lead outside its root: not by
// "..", not by an absolute path, not through a link inside the tree. The root
// itself is taken as given (it may be a link to a folder).
#pragma once

#include <string>
#include <string_view>

#include "fs_result.h"

namespace tandra {

// True when a list line may be joined to a root: not absolute, no ".."
// component, no NUL byte, and at least one name.
bool IsContainedLine(std::string_view relative);

class RootedFolders {
 public:
  // `root` ends in the separator (a Check's root or a deploy root).
  explicit RootedFolders(std::string root);
  ~RootedFolders();
  RootedFolders(const RootedFolders&) = delete;
  RootedFolders& operator=(const RootedFolders&) = delete;

  struct Parent {
    int fd = -1;       // the open folder holding the entry; owned by RootedFolders
    std::string name;  // the entry's own name in it
  };

  // The open folder that holds the last component of `relative` (a trailing
  // separator is ignored). Fails with EINVAL for a line that is not contained
  // (see IsContainedLine), ENOENT when a folder on the way is missing, ELOOP
  // or ENOTDIR when a link or a file stands in the way. The fd stays valid
  // until the next call.
  FsResult<Parent> ParentOf(std::string_view relative);

  // Makes the root (following links, as given) and then every missing folder
  // of `relative` below it, never through a link. An existing folder is no
  // error; fails like ParentOf, or with the errno of mkdir.
  FsStatus MakeFolders(std::string_view relative);

  const std::string& root() const { return root_; }
  std::string Full(std::string_view relative) const { return root_ + std::string(relative); }

 private:
  FsResult<int> Root();
  void CloseCached();

  std::string root_;
  int root_fd_ = -1;
  std::string cached_parent_;  // relative path of the cached folder
  int cached_fd_ = -1;
};

}  // namespace tandra
