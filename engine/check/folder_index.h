// The walk of one folder tree, as read ahead by a TreeSnapshot, into the
// ordered entries of the files and folders that pass the filters. Folder
// entries end in the separator. Depth first, each folder's names in byte
// order; a folder's entry comes before its contents, or after them with
// FoldersLast.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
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
// that listing. The snapshot holds its name and time, so an index of a
// million entries takes 16 bytes each; it is valid while the snapshot lives.
struct WalkEntry {
  const TreeSnapshot::Folder* folder = nullptr;
  uint32_t index = 0;
  bool as_folder = false;  // listed as a folder: its path ends in the separator
};

// The entries of one walk in the scan's order. Grows in blocks, never by
// copying what it holds.
using WalkIndex = std::deque<WalkEntry>;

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
