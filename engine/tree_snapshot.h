// A snapshot of one folder tree, read ahead by worker threads: every folder's
// listing with the kind of each entry and, for the files that the type filter
// admits, their modification time. The Check walks it in the scan's order on
// its own thread; a folder it reaches before the workers did is read right
// there. Links are never followed; the root may be a link to a folder.
//
// Every answer is the one the file system gave when the folder was read.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "file_system.h"

namespace tandra {

class TreeSnapshot {
 public:
  struct Folder;
  struct Entry {
    uint32_t name_offset = 0;
    uint32_t name_length = 0;
    EntryKind kind = EntryKind::File;
    bool has_time = false;  // stat'ed (admitted by the type filter) and the stat succeeded
    int64_t mtime_ms = 0;
    Folder* folder = nullptr;  // for folders: the node to descend into
  };

  struct Folder {
    std::string path;          // full path with its trailing separator
    std::atomic<int> state{0};  // 0 queued, 1 being read, 2 read
    int error = 0;             // errno of the listing; 0 when it was read
    std::string names;         // every entry's name, back to back
    std::vector<Entry> entries;      // in listing order
    std::vector<uint32_t> by_name;   // entry indexes sorted by name
    std::string_view NameOf(const Entry& e) const { return std::string_view(names).substr(e.name_offset, e.name_length); }
    const Entry* Find(std::string_view name) const;
  };

  // What lies at a path below the root.
  enum class Presence { Missing, Folder, NonFolder, Unknown };
  struct Lookup {
    Presence presence = Presence::Missing;
    bool has_time = false;
    int64_t mtime_ms = 0;
  };

  // Starts reading `root` (ending in the separator) with `workers` threads.
  // `wants_time(name)` tells which files get their time read. A root that is
  // not a folder (or cannot be read) gives a root with an error.
  TreeSnapshot(std::string root, int workers, bool (*wants_time)(std::string_view name, const void* ctx),
               const void* ctx);
  // Cancels outstanding work and joins the workers.
  ~TreeSnapshot();
  TreeSnapshot(const TreeSnapshot&) = delete;
  TreeSnapshot& operator=(const TreeSnapshot&) = delete;

  // The root folder, read (waits for it, or reads it on this thread).
  const Folder& Root() { return Ready(*root_); }
  // Waits until `folder` has been read (or reads it here) and returns it.
  const Folder& Ready(Folder& folder);

  // What lies at root + `relative` (no leading separator, a trailing one is
  // ignored), found by walking the snapshot from the root without following
  // links. Where a folder on the way could not be listed, lstat answers:
  // "no such file" and "not a folder" give Missing, other errors Unknown.
  // Called from one thread only (it keeps the last parent folder it found, as
  // the runs ask for the entries of one folder after another).
  Lookup Find(std::string_view relative);

  // Stops the workers early; folders not yet read are read on demand.
  void Cancel();

  const std::string& root() const { return root_path_; }

 private:
  void Work();
  void ReadFolder(Folder& folder);
  Folder* NewFolder(std::string path);
  Lookup FindFrom(const Folder* folder, std::string_view relative, size_t pos);
  static Lookup Answer(const Entry& entry);

  std::string root_path_;
  bool (*wants_time_)(std::string_view, const void*);
  const void* ctx_;
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable folder_read_;
  std::deque<std::unique_ptr<Folder>> folders_;  // owns every node
  std::vector<Folder*> stack_;                   // folders waiting for a worker
  Folder* root_ = nullptr;
  int outstanding_ = 0;  // queued or being read
  bool cancelled_ = false;
  std::string cached_parent_;  // relative path of the last parent, with its separator
  const Folder* cached_folder_ = nullptr;
  std::vector<std::thread> workers_;
};

}  // namespace tandra
