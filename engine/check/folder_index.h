// The walk of one folder tree, as read ahead by a TreeSnapshot, into the
// ordered entries of the files and folders that pass the filters. Folder
// entries end in the separator. Depth first, each folder's names in byte
// order; a folder's entry comes before its contents, or after them with
// FoldersLast.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/check/filters.h"
#include "engine/check/tree_snapshot.h"
#include "engine/fs/file_system.h"
#include "engine/run_feedback.h"

namespace tandra {

struct ScanSwitches {
  bool AddFolders = true;
  bool FoldersLast = false;
  bool Recurse = true;
};

// The four filters made ready once per scan: type filters normalised, path
// fragments split and lower-cased.
struct PreparedFilters {
  std::string include_types;
  std::string exclude_types;  // empty: excludes nothing
  FragmentList include_fragments;
  FragmentList exclude_fragments;
};

PreparedFilters PrepareFilters(const std::string& FileTypeInclude, const std::string& FileTypeExcept,
                               const std::string& dirInclude, const std::string& dirExcept);

// The modification time the scan read for an index entry (files admitted by
// the type filter); folders and files whose stat failed have none.
struct EntryTime {
  bool known = false;
  int64_t mtime_ms = 0;
};

// One entry of a walk: the snapshot folder that lists it and its place in
// that listing. The snapshot holds its name and time; it is valid while the
// snapshot lives.
struct WalkEntry {
  const TreeSnapshot::Folder* folder = nullptr;
  uint32_t index = 0;
  bool as_folder = false;  // listed as a folder: its path ends in the separator
};

// The entries of one walk in the scan's order, 4 bytes each: an entry's
// place in its folder (31 bits of it: a folder of 2^31 entries would take
// 32 GiB of snapshot first), its folder named once for each run of entries
// of the same folder (a marker of 4 bytes and the folder's pointer, 12
// bytes a run). The entries grow in blocks, never by copying what they hold;
// the folders' pointers are one vector.
class WalkIndex {
 public:
  void push_back(const WalkEntry& entry) {
    if (entry.folder != last_folder_) {
      items_.push_back(kNextFolder);
      folders_.push_back(entry.folder);
      last_folder_ = entry.folder;
    }
    if (size_ % kStride == 0) strides_.push_back({items_.size(), folders_.size() - 1});
    items_.push_back(entry.index | (entry.as_folder ? kAsFolder : 0));
    ++size_;
  }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void swap(WalkIndex& other) noexcept {
    items_.swap(other.items_);
    folders_.swap(other.folders_);
    strides_.swap(other.strides_);
    std::swap(last_folder_, other.last_folder_);
    std::swap(size_, other.size_);
  }

  class const_iterator {
   public:
    WalkEntry operator*() const { return {folder_, *item_ & ~kAsFolder, (*item_ & kAsFolder) != 0}; }
    const_iterator& operator++() {
      ++item_;
      Settle();
      return *this;
    }
    bool operator==(const const_iterator& other) const { return item_ == other.item_; }

   private:
    friend class WalkIndex;
    using Items = std::deque<uint32_t>::const_iterator;
    const_iterator(Items item, Items end, const std::vector<const TreeSnapshot::Folder*>::const_iterator folder)
        : item_(item), end_(end), next_folder_(folder) {
      Settle();
    }
    // Past the folders named before the entry at hand.
    void Settle() {
      while (item_ != end_ && *item_ == kNextFolder) {
        folder_ = *next_folder_++;
        ++item_;
      }
    }
    Items item_, end_;
    std::vector<const TreeSnapshot::Folder*>::const_iterator next_folder_;
    const TreeSnapshot::Folder* folder_ = nullptr;
  };
  const_iterator begin() const { return const_iterator(items_.begin(), items_.end(), folders_.begin()); }
  const_iterator end() const { return const_iterator(items_.end(), items_.end(), folders_.end()); }

  // The entries stand in strides of kStride: stride k (less than
  // strides()) begins at entry k * kStride, and a walk of part of the
  // index may start there.
  static constexpr size_t kStride = 4096;  // a whole number of 64-bit words of one bit an entry
  size_t strides() const { return strides_.size(); }
  const_iterator StrideBegin(size_t k) const {
    const Stride& s = strides_[k];
    const_iterator it(items_.begin() + static_cast<std::ptrdiff_t>(s.item), items_.end(),
                      folders_.begin() + static_cast<std::ptrdiff_t>(s.folder) + 1);
    it.folder_ = folders_[s.folder];
    return it;
  }

 private:
  static constexpr uint32_t kNextFolder = UINT32_MAX;  // the entries that follow are of the next folder
  static constexpr uint32_t kAsFolder = uint32_t{1} << 31;
  struct Stride {
    size_t item;    // the place in items_ of the stride's first entry
    size_t folder;  // the place in folders_ of that entry's folder
  };
  std::deque<uint32_t> items_;
  std::vector<const TreeSnapshot::Folder*> folders_;
  std::vector<Stride> strides_;
  const TreeSnapshot::Folder* last_folder_ = nullptr;
  size_t size_ = 0;
};

// Sets `out` to the full path of `entry` (a folder's with its trailing
// separator).
void PathOf(const WalkEntry& entry, std::string& out);

// The modification time the walk has for `entry`.
EntryTime TimeOf(const WalkEntry& entry);

// True when the prepared type filters admit `name` (a PreparedFilters*).
bool AdmittedByTypes(std::string_view name, const void* prepared_filters);

// A folder the walk visited but could not read wholly: not opened, vanished,
// its listing ended in an error (nothing below it is appended), or some of its
// entries could not be examined.
struct UnreadFolder {
  std::string path;  // with its trailing separator
  int error = 0;     // the system's reason
};

// Appends the entries of the tree that `snapshot` reads, in the scan's order
// and under the filters, polling PumpAndCheckStop once per folder visit.
// Entries whose full path (without a trailing separator) is one of
// `pass_over` are passed over with everything below them: the program's own
// files. With `unread`, every folder visited that could not be read wholly is
// appended there, in the order met. Temporary files of a copy of ours
// (IsMarkedTemporary) are passed over; a file merely named like one is an
// entry like any other. An entry whose name no list line can hold
// (IsUnlistableName) is never appended, nor anything below it; with
// `unlistable`, its full path (a folder's with its trailing separator) is
// appended there: a folder always, a file or link where the filters would
// have taken it. The path filters test each path with `filter_root` (the
// root as the user typed it) in place of the snapshot's root; empty: the
// snapshot's root.
void WalkSnapshot(TreeSnapshot& snapshot, const PreparedFilters& filters, WalkIndex& index,
                  const ScanSwitches& switches, RunFeedback& feedback, const std::vector<std::string>& pass_over = {},
                  std::vector<UnreadFolder>* unread = nullptr, std::vector<std::string>* unlistable = nullptr,
                  std::string_view filter_root = {});

// True for a name that no list line can hold: one with a CR or LF in it.
bool IsUnlistableName(std::string_view name);

}  // namespace tandra
