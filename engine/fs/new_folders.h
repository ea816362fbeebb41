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

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/fs/durable_writes.h"
#include "engine/fs/rooted_folders.h"

namespace tandra {

// What the folders made by one run keep until Finish(). Made with a source
// root it is itself the FolderMaker of the thread that made it; threads
// that make folders at the same time each use a Maker of their own, which
// looks source folders up through that thread's view of the source root.
class NewFolders final : public FolderMaker {
 public:
  // The FolderMaker of one thread: it looks the source folder up through
  // that thread's own view of the source root.
  class Maker final : public FolderMaker {
   public:
    Maker(NewFolders& made, RootedFolders& source) : made_(made), source_(source) {}

    mode_t ModeFor(std::string_view relative) override;
    FsStatus Made(RootedFolders& root, int fd, std::string_view relative) override;

   private:
    NewFolders& made_;
    RootedFolders& source_;
    std::string pending_relative_;
    bool pending_is_folder_ = false;
    uint64_t pending_order_ = 0;
    struct stat pending_ {};
  };

  // Records only what the Makers made; as a FolderMaker itself it makes
  // folders with 0777 less the umask and records nothing.
  NewFolders() = default;
  explicit NewFolders(RootedFolders& source) { own_.emplace(*this, source); }

  // A durable run: the folder holding each new folder is noted as changed.
  // Before any Maker is at work.
  void SetDurable(DurableWrites* durable) { durable_ = durable; }

  mode_t ModeFor(std::string_view relative) override { return own_ ? own_->ModeFor(relative) : 0777; }
  FsStatus Made(RootedFolders& root, int fd, std::string_view relative) override {
    return own_ ? own_->Made(root, fd, relative) : Ok();
  }

  // Gives every folder made through a Maker of this object below `root` its
  // exact mode and its source's times, the deepest first. A folder that is
  // gone or was replaced meanwhile is passed over; what the file system does
  // not keep is noted in root.losses(). In a durable run each folder is
  // noted as changed once it has them, so that its flush comes after them.
  // Called once no Maker is at work, before DurableWrites::Finish.
  void Finish(RootedFolders& root);

 private:
  struct Record {
    uint64_t order;  // taken right before the folder was made: a parent's is smaller
    std::string relative;
    dev_t dev;
    ino_t ino;
    mode_t mode;
    struct timespec times[2];
  };

  std::atomic<uint64_t> next_order_{0};
  DurableWrites* durable_ = nullptr;  // set before any Maker is at work
  std::mutex mutex_;
  std::vector<Record> made_;
  std::optional<Maker> own_;
};

}  // namespace tandra
