/*
 * Turns a folder tree held in a TreeSnapshot into a flat list of paths that start with the
 * snapshot's root, folders marked by a trailing separator. The filter strings are prepared first;
 * a Walker then goes depth first through the snapshot and appends what passes to the index, with a
 * parallel list of times where one is given. The whole recursion shares one path buffer, which
 * each level extends and cuts back for its caller. A stop is polled before each folder, so a
 * stopped walk leaves a partial index.
 */
#include "folder_index.h"

#include <algorithm>
#include <thread>

#include "temp_name.h"
#include "text.h"

namespace tandra {

namespace {

FragmentList LoweredFragments(const std::string& filter) {
  FragmentList fragments = SplitFilterList(NormalizePathFilter(filter), ",");
  for (std::string& f : fragments) f = LowerAscii(f);
  return fragments;
}

// Good for one walk: it keeps references to the caller's objects, which must outlive it, and the
// paths to pass over as its own split copies.
class Walker {
 public:
  Walker(TreeSnapshot& snapshot, const PreparedFilters& filters, FolderIndex& index, const ScanSwitches& switches,
         RunFeedback& feedback, std::vector<EntryTime>* times, const std::vector<std::string>& pass_over,
         std::vector<UnreadFolder>* unread)
      : snapshot_(snapshot), filters_(filters), index_(index), switches_(switches), feedback_(feedback),
        times_(times), unread_(unread) {
    for (const std::string& path : pass_over) {
      const size_t slash = path.rfind(kSeparator);
      // "/a/b.txt" is kept as folder "/a/" and name "b.txt". A path without a separator, or ending
      // in one, has no such name and is dropped.
      if (slash == std::string::npos || slash + 1 == path.size()) continue;
      pass_over_.push_back({path.substr(0, slash + 1), path.substr(slash + 1)});
    }
  }

  void WalkRoot() {
    if (feedback_.PumpAndCheckStop()) return;
    path_ = snapshot_.root();
    ListAndDescend(snapshot_.Root());
  }

 private:
  // One folder visit: the stop poll, then the listing. `path_` is the folder's
  // path with its trailing separator.
  void Visit(TreeSnapshot::Folder& folder) {
    if (feedback_.PumpAndCheckStop()) return;
    ListAndDescend(snapshot_.Ready(folder));
  }

  void ListAndDescend(const TreeSnapshot::Folder& folder) {
    if (folder.error != 0 || folder.entry_error != 0) {
      // The folder's own error comes first and ends the visit; with an entry error alone the
      // folder is reported, yet the entries it does have are still walked.
      const int error = folder.error != 0 ? folder.error : folder.entry_error;
      if (unread_ != nullptr) unread_->push_back(UnreadFolder{path_, error});
      if (folder.error != 0) return;
    }
    // Files and links share this one answer for their folder; their own names play no part in the
    // path filter. Folders below are still visited when it is false, since a deeper path may pass.
    const bool files_pass = Passes(path_);
    const size_t base = path_.size();
    // Only a folder that holds one of the passed-over paths compares names.
    std::vector<std::string_view> own_names;
    for (const OwnPath& own : pass_over_) {
      if (own.folder == path_) own_names.push_back(own.name);
    }
    for (const TreeSnapshot::Entry& entry : folder.entries) {
      const std::string_view name = folder.NameOf(entry);
      if (!entry.kind_known || IsUnlistableName(name)) continue;
      // Tested before the kind, so a passed-over folder is left out with everything below it.
      if (!own_names.empty() && std::find(own_names.begin(), own_names.end(), name) != own_names.end()) continue;
      path_.resize(base);
      path_.append(name);
      if (entry.kind == EntryKind::Folder && switches_.Recurse) {
        // A folder that had turned into a link (or a file) by the time it
        // was opened is taken for what it has become.
        const TreeSnapshot::Folder& child = snapshot_.Ready(*entry.folder);
        if (child.replaced) {
          if (child.replaced_kind == EntryKind::File || child.replaced_kind == EntryKind::Link) {
            // AppendFile takes the name separately and reads just the time fields of this
            // stand-alone entry.
            AppendFile(name, TreeSnapshot::Entry{0, 0, child.replaced_kind, true, true, child.replaced_mtime_ms});
          }
          continue;
        }
      }
      if (entry.kind == EntryKind::Folder) {
        // Decided while the path still lacks its trailing separator, and kept for use after the
        // descent. A folder "a" holding "x" gives "a/", "a/x", or with FoldersLast "a/x", "a/".
        const bool passes = Passes(path_);
        if (passes && switches_.AddFolders && !switches_.FoldersLast) AppendFolder();
        if (switches_.Recurse) {
          path_.push_back(kSeparator);
          Visit(*entry.folder);
          // Removes the separator again as well as anything below, because AppendFolder adds its
          // own.
          path_.resize(base + name.size());
        }
        if (passes && switches_.AddFolders && switches_.FoldersLast) AppendFolder();
      } else if (entry.kind == EntryKind::File || entry.kind == EntryKind::Link) {
        if (files_pass) AppendFile(name, entry);
      }
    }
    // The loop leaves the last entry's name in the buffer, also when it skips an entry.
    path_.resize(base);
  }

  // Appends `path_`, a file or link named `name`, when the type filter admits it.
  void AppendFile(std::string_view name, const TreeSnapshot::Entry& entry) {
    if (!TypeFilterAdmits(name, filters_.include_types, filters_.exclude_types)) return;
    index_.push_back(path_);
    if (times_ != nullptr) times_->push_back(EntryTime{entry.has_time, entry.mtime_ms});
  }

  void AppendFolder() {
    index_.emplace_back(path_).push_back(kSeparator);
    // An empty time keeps both lists the same length, so that position i means the same entry in
    // each.
    if (times_ != nullptr) times_->push_back(EntryTime{});
  }

  // An empty include list admits every path; a path that matches both lists is rejected.
  bool Passes(const std::string& path) {
    if (!filters_.include_fragments.empty() &&
        !PathMatchesAnyLowered(path, filters_.include_fragments, scratch_)) {
      return false;
    }
    return filters_.exclude_fragments.empty() ||
           !PathMatchesAnyLowered(path, filters_.exclude_fragments, scratch_);
  }

  TreeSnapshot& snapshot_;
  const PreparedFilters& filters_;
  FolderIndex& index_;
  const ScanSwitches& switches_;
  RunFeedback& feedback_;
  std::vector<EntryTime>* times_;
  std::vector<UnreadFolder>* unread_;
  struct OwnPath {
    std::string folder;  // with its trailing separator
    std::string name;
  };
  std::vector<OwnPath> pass_over_;
  std::string path_;
  std::string scratch_;
};

}  // namespace

PreparedFilters PrepareFilters(const std::string& FileTypeInclude, const std::string& FileTypeExcept,
                               const std::string& dirInclude, const std::string& dirExcept) {
  PreparedFilters out;
  out.include_types = NormalizeTypeFilter(FileTypeInclude);
  // A blank exclude filter leaves exclude_types at its default; the include filter is normalized
  // even when blank.
  if (!Trim(FileTypeExcept).empty()) out.exclude_types = NormalizeTypeFilter(FileTypeExcept);
  out.include_fragments = LoweredFragments(dirInclude);
  out.exclude_fragments = LoweredFragments(dirExcept);
  return out;
}

bool IsUnlistableName(std::string_view name) {
  return IsOwnTemporaryName(name) || name.find_first_of("\r\n") != std::string_view::npos;
}

int DefaultScanWorkers() {
  const unsigned cores = std::thread::hardware_concurrency();
  // Half the cores, from 1 to 7: 8 cores give 4, 16 give 7, and an unknown count (0) gives 1.
  return static_cast<int>(std::clamp(cores / 2, 1u, 7u));
}

// The pointer must be to a PreparedFilters that lives as long as the snapshot may call this;
// nothing checks its type.
bool AdmittedByTypes(std::string_view name, const void* prepared_filters) {
  const auto* filters = static_cast<const PreparedFilters*>(prepared_filters);
  return TypeFilterAdmits(name, filters->include_types, filters->exclude_types);
}

void WalkSnapshot(TreeSnapshot& snapshot, const PreparedFilters& filters, FolderIndex& index,
                  const ScanSwitches& switches, RunFeedback& feedback, std::vector<EntryTime>* times,
                  const std::vector<std::string>& pass_over, std::vector<UnreadFolder>* unread) {
  Walker(snapshot, filters, index, switches, feedback, times, pass_over, unread).WalkRoot();
}

void ScanFolder(const std::string& folder, const PreparedFilters& filters, FolderIndex& index,
                const ScanSwitches& switches, RunFeedback& feedback) {
  // Without Recurse only the folder itself is read, on this thread.
  TreeSnapshot snapshot(folder, switches.Recurse ? DefaultScanWorkers() : 0, AdmittedByTypes, &filters);
  WalkSnapshot(snapshot, filters, index, switches, feedback, nullptr);
}

void BuildFolderIndex(const std::string& root, const std::string& FileTypeInclude,
                      const std::string& FileTypeExcept, const std::string& dirInclude,
                      const std::string& dirExcept, FolderIndex& index, bool AddFolders, bool FoldersLast,
                      bool Recurse, RunFeedback& feedback) {
  // The walk itself just appends, so a caller of ScanFolder that reuses an index has to clear it
  // first.
  index.clear();
  const PreparedFilters filters = PrepareFilters(FileTypeInclude, FileTypeExcept, dirInclude, dirExcept);
  const ScanSwitches switches{AddFolders, FoldersLast, Recurse};
  ScanFolder(root, filters, index, switches, feedback);
}

}  // namespace tandra
