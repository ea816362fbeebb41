// The folders a Sync makes below a destination root. Each gets, as soon as it
// is made, its source counterpart's owner and group (as root; otherwise the
// group where the user belongs to it) and that folder's mode bits exactly,
// whatever the umask; the owner's read, write and search bits are added
// meanwhile where the source folder lacks them, so that the run can fill it.
// Finish() then gives each folder its exact mode and the source folder's
// times, once its contents are written. A folder without a folder for a
// counterpart in the source is made with 0777 less the umask. Folders that
// existed already are never changed. A new folder also gets its source
// folder's extended attributes and ACLs, the default ACL included.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "durable_writes.h"
#include "rooted_folders.h"

namespace tandra {

class NewFolders final : public FolderMaker {
 public:
  explicit NewFolders(RootedFolders& source) : source_(source) {}

  // A durable run: the folder holding each new folder is noted as changed.
  void SetDurable(DurableWrites* durable) { durable_ = durable; }

  mode_t ModeFor(std::string_view relative) override;
  FsStatus Made(RootedFolders& root, int fd, std::string_view relative) override;

  // Gives every folder made through this object below `root` its exact mode
  // and its source's times, the deepest first. A folder that is gone or was
  // replaced meanwhile is passed over; what the file system does not keep
  // is noted in root.losses().
  void Finish(RootedFolders& root);

 private:
  struct Record {
    std::string relative;
    dev_t dev;
    ino_t ino;
    mode_t mode;
    struct timespec times[2];
  };

  RootedFolders& source_;
  DurableWrites* durable_ = nullptr;
  std::string pending_relative_;
  bool pending_is_folder_ = false;
  struct stat pending_ {};
  std::vector<Record> made_;
};

}  // namespace tandra
