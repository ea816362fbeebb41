// Paths below a root, opened one component at a time without ever following a
// symbolic link, so that a list line can never lead outside its root: not by
// "..", not by an absolute path, not through a link inside the tree. The root
// itself is taken as given (it may be a link to a folder).
#pragma once

#include <string>
#include <string_view>
#include <sys/stat.h>

#include "engine/fs/fs_result.h"
#include "engine/fs/metadata_calls.h"
#include "engine/fs/metadata_losses.h"

namespace tandra {

// True when a list line may be joined to a root: not absolute, no ".."
// component, no NUL byte, and at least one name.
bool IsContainedLine(std::string_view relative);

class RootedFolders;

// Told about every folder that RootedFolders::MakeFolders makes.
class FolderMaker {
 public:
  virtual ~FolderMaker() = default;
  // The mode to make the folder `relative` ("" for the root itself) with;
  // the umask applies. Called right before it is made.
  virtual mode_t ModeFor(std::string_view relative) = 0;
  // The folder `relative` has just been made; `fd` is that folder, open. A
  // failure fails the MakeFolders call (the folder stays).
  virtual FsStatus Made(RootedFolders& root, int fd, std::string_view relative) = 0;
};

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

  // The folder `relative` itself ("" for the root), opened anew without
  // following a link; the caller closes the descriptor. Fails like ParentOf,
  // or with the errno of openat (ELOOP or ENOTDIR for a link or a file).
  FsResult<int> OpenFolder(std::string_view relative);

  // lstat of the entry `relative` ("" for the root), looked up without
  // following a link. Fails like ParentOf, or with the errno of fstatat.
  FsResult<struct stat> Stat(std::string_view relative);

  // Makes the root (following links, as given) and then every missing folder
  // of `relative` below it, never through a link. An existing folder is no
  // error; fails like ParentOf, or with the errno of mkdir. Without a
  // `maker` new folders get 0777 less the umask.
  FsStatus MakeFolders(std::string_view relative, FolderMaker* maker = nullptr);

  // Whether a file made in `fd` (a folder ParentOf gave) may have inherited
  // an ACL from it: the folder has a default ACL, or would not say. Asked
  // once per folder as cached (and once for the root), so one that its
  // owner gives the folder while this run works in it is seen only once the
  // folder is opened again (never, for the root); other folders are asked
  // every time.
  bool HandsDownAcl(int fd);

  // The calls through which metadata is changed below this root (the
  // system's, unless a test put others in place; not owned).
  MetadataCalls& calls() { return *calls_; }
  void SetMetadataCalls(MetadataCalls* calls) { calls_ = calls != nullptr ? calls : &system_calls_; }
  // What the file system under this root did not keep of the copies made.
  MetadataLosses& losses() { return losses_; }
  // Whether copies below this root are given their source's owner (the
  // process runs as root), or only its group where the user may.
  bool as_root() const { return as_root_; }

  // Takes the open folder `fd` (owned from now on) for the root, in place of
  // opening the root's path: a root reached without following links. The
  // root's path still names it in errors.
  void AdoptRoot(int fd);

  const std::string& root() const { return root_; }
  std::string Full(std::string_view relative) const { return root_ + std::string(relative); }

 private:
  FsResult<int> Root();
  void CloseCached();

  std::string root_;
  int root_fd_ = -1;
  std::string cached_parent_;  // relative path of the cached folder
  int cached_fd_ = -1;
  // What HandsDownAcl found for the cached folder and the root: -1 not asked.
  int cached_acl_ = -1;
  int root_acl_ = -1;
  MetadataCalls system_calls_;
  MetadataCalls* calls_ = &system_calls_;
  MetadataLosses losses_;
  bool as_root_;
};

}  // namespace tandra
