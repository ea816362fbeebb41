// A snapshot of one folder tree, read ahead by worker threads: every folder's
// listing with the kind of each entry and, for the files that the type filter
// admits, their modification time. The Check walks it in the scan's order on
// its own thread; a folder it reaches before the workers did is read right
// there.
//
// Every folder below the root is opened relative to its parent's descriptor
// with O_NOFOLLOW | O_DIRECTORY, so links are never followed, not even when a
// folder is swapped for a link while the tree is read: such an entry is then
// taken for what it has become (a link, a file), as links always are. Only
// the root is opened by its path, and may be a link to a folder.
//
// Every answer is the one the file system gave when the folder was read.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <sys/stat.h>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "engine/fs/file_system.h"

namespace tandra {

// A test's hook into the reading of a tree, made on the reading thread right
// before the folder `path` (with its trailing separator) is opened, after its
// parent listed it: the moment at which a folder may vanish or turn into a
// link under a running Check.
class ReadSeam {
 public:
  virtual ~ReadSeam() = default;
  virtual void BeforeOpen(const std::string& path) = 0;
  // A worker is done with the folder `path` it took from the queue: it read
  // it, or found another thread reading it. Called with the snapshot's lock
  // held, before the worker looks for more work: it must not call back.
  virtual void Handled(const std::string& path) { (void)path; }
};

class TreeSnapshot {
 public:
  struct Folder;
  // One name of a folder's listing. A Check holds one for every file and
  // folder of both trees, so it takes 16 bytes; the names themselves stand
  // back to back in their folder's `names`.
  struct Entry {
    static constexpr uint8_t kKindUnknown = 1;  // the listing named it, but its kind could not be told
    static constexpr uint8_t kHasTime = 2;      // stat'ed (admitted by the type filter) and the stat succeeded
    static constexpr uint8_t kOurs = 4;         // a temporary file of a copy of ours (IsMarkedTemporary)

    uint32_t name_offset = 0;
    uint16_t name_length = 0;
    EntryKind kind = EntryKind::File;
    uint8_t flags = 0;
    union {
      int64_t mtime_ms = 0;  // files and links with kHasTime
      Folder* folder;        // folders: the node to descend into
    };

    bool kind_known() const { return (flags & kKindUnknown) == 0; }
    bool has_time() const { return (flags & kHasTime) != 0; }
    bool ours() const { return (flags & kOurs) != 0; }
  };

  // A folder's node, path, names and entries stand in the snapshot's room
  // (Room) and go with the snapshot.
  struct Folder {
    std::string_view path;     // full path with its trailing separator
    Folder* parent = nullptr;  // null for the root
    Folder* made_before = nullptr;  // the node made before this one: all of them, from the last one made
    std::atomic<int> state{0};  // 0 queued, 1 being read, 2 read
    // errno of opening the folder or of its listing; 0 when it was opened
    // and read to its end. A folder with an error holds no entries.
    int error = 0;
    // errno of the first entry whose kind or time could not be read; such an
    // entry is kept (its kind unknown, or without a time).
    int entry_error = 0;
    // The parent listed a folder here, but when it was opened it had turned
    // into something else (a link, a file): that is what the entry is.
    bool replaced = false;
    EntryKind replaced_kind = EntryKind::Link;
    int64_t replaced_mtime_ms = 0;
    std::string_view names;    // every entry's name, back to back, in listing order
    std::span<Entry> entries;  // sorted by name (as unsigned bytes)
    // Once read, `names` and `entries` take no more room than they hold.
    // Kept open while subfolders are still to be opened relative to it.
    int fd = -1;
    std::atomic<size_t> unopened{0};

    std::string_view NameOf(const Entry& e) const { return std::string_view(names.data() + e.name_offset, e.name_length); }
    const Entry* Find(std::string_view name) const;
    // Find, looking first at the entry at `hint`, which is then set past the
    // entry found: names asked for in their order take one comparison each.
    const Entry* Find(std::string_view name, size_t& hint) const;
  };

  // What lies at a path below the root. Missing only where it is established:
  // every folder on the way was opened and read to its end and the name was
  // not there (or a folder on the way is no folder). Where a folder on the way
  // could not be read, or the entry's kind could not be told, Unknown.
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
               const void* ctx, ReadSeam* seam = nullptr);
  // Starts `workers` more threads reading ahead (from the constructing
  // thread): the readers of another tree that is read to its end.
  void AddWorkers(int workers);
  // Cancels outstanding work, joins the workers and closes every descriptor.
  ~TreeSnapshot();
  TreeSnapshot(const TreeSnapshot&) = delete;
  TreeSnapshot& operator=(const TreeSnapshot&) = delete;

  // The root folder, read (waits for it, or reads it on this thread).
  const Folder& Root() { return Ready(*root_); }
  // Waits until `folder` has been read (or reads it here) and returns it.
  // While a worker reads it, this thread reads the folders queued next.
  // While it waits, and every few hundred entries of a folder it reads
  // itself, it asks the wait poll (SetWaitPoll); a poll that answers true
  // cancels the snapshot, and the folder comes back with the error
  // ECANCELED unless it was read by then.
  const Folder& Ready(Folder& folder);

  // Asked by the thread that calls Ready, Find and Confirm at least every
  // kWaitPollEvery while it waits for a folder or reads one: true stops the
  // snapshot (a run's stop poll).
  void SetWaitPoll(std::function<bool()> poll) { wait_poll_ = std::move(poll); }
  static constexpr std::chrono::milliseconds kWaitPollEvery{10};

  // What lies at root + `relative` (no leading separator, a trailing one is
  // ignored), by the snapshot. Called from one thread only (it keeps the last
  // parent folder it found, as the runs ask for the entries of one folder
  // after another).
  Lookup Find(std::string_view relative);
  // Find of the entry `name` in the folder `parent` (relative, ending in the
  // separator, or empty for the root): a path already split, as a walk has
  // it. Consecutive calls for the names of one folder cost a comparison or
  // two each where they come in the folder's order.
  Lookup FindIn(std::string_view parent, std::string_view name);

  // What a thread other than the one of Find keeps between its calls of
  // FindReadIn: the folder it found last.
  // The folders on the way from the root to the last folder one thread
  // looked up, each with the place in it to look at first: the way to the
  // next folder starts from the deepest one the two paths share, and the
  // names of folders asked for in their order take a comparison each.
  struct Way {
    struct Level {
      const Folder* folder;
      size_t hint;
    };
    std::string path;           // relative, each folder with its separator
    std::vector<Level> levels;  // the root, then one a folder of `path`

    // Keeps the levels `parent` shares with `path` (the root at least,
    // which is `root`) and gives the place in `parent` past them.
    size_t Shared(std::string_view parent, const Folder* root);
  };

  struct ReadLookups {
    std::string parent;
    const Folder* folder = nullptr;
    Lookup failure;  // where `folder` is null: the answer for any name in `parent`
    bool known = false;  // `parent` was looked up
    size_t hint = 0;
    Way way;
  };
  // FindIn from any thread, with the snapshot as far as it is read: it
  // never reads a folder nor waits for one, and has no answer (nullopt)
  // where a folder it would look at has not been read to its end yet.
  // Where it answers, FindIn answers the same.
  std::optional<Lookup> FindReadIn(std::string_view parent, std::string_view name, ReadLookups& mine) const;

  // What lies at root + `relative` now, asked of the file system: each folder
  // on the way opened relative to the root's descriptor (the one the snapshot
  // read) without following links, then the name looked up. Missing only for
  // ENOENT, or for a way that leads through a non-folder; any other answer
  // is Unknown. From the thread that calls Find.
  Presence Confirm(std::string_view relative);

  // What a thread keeps between its calls of Confirm: the folder it holds
  // open and the ways it found missing last. Each thread that confirms has
  // its own.
  class Confirming {
   public:
    Confirming() = default;
    ~Confirming();
    Confirming(const Confirming&) = delete;
    Confirming& operator=(const Confirming&) = delete;

   private:
    friend class TreeSnapshot;
    std::string parent;     // relative path of the folder `fd` holds
    std::string missing;    // a relative folder path (with its separator) just found missing
    std::string gone_from;  // the folder (as `parent`) of the last entry GoneByOneCall found missing
    int fd = -1;
  };
  // Confirm from any thread once the root has been read (Unknown before),
  // with that thread's own `mine`.
  Presence ConfirmFrom(std::string_view relative, Confirming& mine) const;

  // The lstat of root + `relative` now, the way Confirm asks (each folder on
  // the way opened without following links; a folder that may be searched
  // but not listed is gone through all the same). ENOENT also for a way
  // through a non-folder. From the thread that calls Find.
  FsResult<struct stat> Examine(std::string_view relative);

  // The lstat of root + `relative` in one call on the root's descriptor:
  // the folders on the way are gone through as the kernel finds them (a
  // folder swapped for a link since the snapshot read it would be
  // followed), so it serves what is only recorded (a size, what a Sync is
  // to find unchanged), never a decision of the Check. From any thread once
  // the root has been read.
  FsResult<struct stat> StatNow(std::string_view relative);

  // Stops the workers and every folder read at work: a folder whose read is
  // cut short, or that is asked for afterwards, has the error ECANCELED.
  void Cancel();
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }

  const std::string& root() const { return root_path_; }

 private:
  void Work();
  // Reads `folder`; `on_caller` when the thread of Ready reads it (it asks
  // the wait poll meanwhile).
  // `held`: the count of the kept descriptors of the thread at work.
  void ReadFolder(Folder& folder, bool on_caller, ptrdiff_t& held);
  bool PollWhileWaiting();
  int OpenFolder(Folder& folder, ptrdiff_t& held);
  // Room for `count` objects of type T aligned to `align`, from room_
  // under room_mutex_; null for none.
  template <class T>
  T* Take(size_t count, size_t align);
  // The folder at root + `parent` (as FindIn has it), read; null where the
  // way to it ends before it, with `failure` the answer for any name in it.
  const Folder* FolderAt(std::string_view parent, Lookup& failure);
  Lookup Answer(const Entry& entry);
  // The descriptor of the folder `parent` (relative, ending in the separator,
  // or empty for the root), kept in mine.fd; -1 with `answer` (Missing
  // where the way is established not to exist) and errno in `error`.
  int ConfirmParent(std::string_view parent, Presence& answer, int& error, Confirming& mine) const;
  // Confirm's first question: true where one call on the root's descriptor
  // establishes that nothing lies at `relative` (in the folder `parent`).
  bool GoneByOneCall(std::string_view relative, std::string_view parent, Confirming& mine) const;

  std::string root_path_;
  bool (*wants_time_)(std::string_view, const void*);
  const void* ctx_;
  ReadSeam* seam_;
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable folder_read_;
  // The room every folder's node, path, names and entries are carved from:
  // blocks taken from the heap a few at a time and given back with the
  // snapshot, not a few blocks of each folder's own to allocate and free.
  class Room {
   public:
    void* Take(size_t bytes, size_t align);

   private:
    static constexpr size_t kBlockBytes = size_t{64} << 10;
    std::vector<std::unique_ptr<std::byte[]>> blocks_;
    std::byte* at_ = nullptr;
    size_t left_ = 0;
  };
  std::mutex room_mutex_;
  Room room_;
  Folder* last_made_ = nullptr;  // every node, through made_before
  // The folders whose descriptor is kept open, as the workers that ended
  // counted them, and as the thread of Ready did: each thread counts the
  // ones it kept and closed on its own, and a worker adds its count as it ends.
  std::atomic<ptrdiff_t> held_open_{0};
  ptrdiff_t caller_held_ = 0;
  std::vector<Folder*> stack_;                   // folders waiting for a worker
  Folder* root_ = nullptr;
  int root_fd_ = -1;  // the root as read, for Confirm
  int outstanding_ = 0;  // queued or being read, each counted until its read ends
  std::atomic<bool> cancelled_{false};
  std::function<bool()> wait_poll_;
  std::chrono::steady_clock::time_point last_wait_poll_{};
  std::string cached_parent_;  // relative path of the last parent, with its separator
  const Folder* cached_folder_ = nullptr;
  size_t cached_hint_ = 0;  // the index in cached_folder_ to look at first
  Way way_;  // to cached_folder_
  Confirming confirming_;  // of the thread that calls Find
  std::vector<std::thread> workers_;
};

}  // namespace tandra
