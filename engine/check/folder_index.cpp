#include "engine/check/folder_index.h"

#include <algorithm>
#include <cstring>

#include "engine/fs/text.h"
#include "engine/fs/worker_counts.h"

namespace tandra {

namespace {

FragmentList LoweredFragments(const std::string& filter) {
  FragmentList fragments = SplitFilterList(NormalizePathFilter(filter), ",");
  for (std::string& f : fragments) f = LowerAscii(f);
  return fragments;
}

class Walker {
 public:
  Walker(TreeSnapshot& snapshot, const PreparedFilters& filters, WalkIndex& index, const ScanSwitches& switches,
         RunFeedback& feedback, const std::vector<std::string>& pass_over, std::vector<UnreadFolder>* unread,
         std::vector<std::string>* unlistable, std::string_view filter_root)
      : snapshot_(snapshot), filters_(filters), index_(index), switches_(switches), feedback_(feedback),
        unread_(unread), unlistable_(unlistable),
        filter_root_(filter_root.empty() ? snapshot.root() : IncludeTrailingPathDelimiter(std::string(filter_root))) {
    for (const std::string& path : pass_over) {
      const size_t slash = path.rfind(kSeparator);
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
      const int error = folder.error != 0 ? folder.error : folder.entry_error;
      if (unread_ != nullptr) unread_->push_back(UnreadFolder{path_, error});
      if (folder.error != 0) return;
    }
    const bool files_pass = Passes(path_);
    const size_t base = path_.size();
    // Only a folder that holds one of the passed-over paths compares names.
    std::vector<std::string_view> own_names;
    for (const OwnPath& own : pass_over_) {
      if (own.folder == path_) own_names.push_back(own.name);
    }
    const std::vector<uint32_t>* order = WalkOrder(folder);
    for (uint32_t k = 0; k < folder.entries.size(); ++k) {
      const uint32_t i = order != nullptr ? (*order)[k] : k;
      const TreeSnapshot::Entry& entry = folder.entries[i];
      const std::string_view name = folder.NameOf(entry);
      // A temporary file of a copy of ours is no entry of the tree.
      if (!entry.kind_known() || entry.ours()) continue;
      if (!own_names.empty() && std::find(own_names.begin(), own_names.end(), name) != own_names.end()) continue;
      // A file's own path is needed only where its name cannot be listed.
      const bool unlistable = IsUnlistableName(name);
      if (unlistable || entry.kind == EntryKind::Folder) {
        path_.resize(base);
        path_.append(name);
      }
      if (unlistable) {
        Unlistable(entry, name, files_pass);
        continue;
      }
      if (entry.kind == EntryKind::Folder && switches_.Recurse) {
        // A folder that had turned into a link (or a file) by the time it
        // was opened is taken for what it has become.
        const TreeSnapshot::Folder& child = snapshot_.Ready(*entry.folder);
        if (child.replaced) {
          if (child.replaced_kind == EntryKind::File || child.replaced_kind == EntryKind::Link) {
            AppendFile(name, folder, i);
          }
          continue;
        }
      }
      if (entry.kind == EntryKind::Folder) {
        const bool passes = Passes(path_);
        if (passes && switches_.AddFolders && !switches_.FoldersLast) AppendFolder(folder, i);
        if (switches_.Recurse) {
          path_.push_back(kSeparator);
          Visit(*entry.folder);
          path_.resize(base + name.size());
        }
        if (passes && switches_.AddFolders && switches_.FoldersLast) AppendFolder(folder, i);
      } else if (entry.kind == EntryKind::File || entry.kind == EntryKind::Link) {
        if (files_pass) AppendFile(name, folder, i);
      }
    }
    if (order != nullptr) orders_.pop_back();
    path_.resize(base);
  }

  // The entries of `folder` in the order of the lists' lines: names in byte
  // order (as unsigned bytes), a folder's name taken with its separator. A
  // walk that puts each folder before its contents so gives lines in byte
  // order throughout, and two Checks of the same trees list alike. Null for
  // a folder without subfolders: its entries' own order (by name) is that.
  const std::vector<uint32_t>* WalkOrder(const TreeSnapshot::Folder& folder) {
    const auto is_folder = [&folder](uint32_t i) {
      const TreeSnapshot::Entry& e = folder.entries[i];
      return e.kind_known() && e.kind == EntryKind::Folder;
    };
    if (std::none_of(folder.entries.begin(), folder.entries.end(), [](const TreeSnapshot::Entry& e) {
          return e.kind_known() && e.kind == EntryKind::Folder;
        })) {
      return nullptr;
    }
    std::vector<uint32_t>& order = orders_.emplace_back(folder.entries.size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
      return LineLess(folder.NameOf(folder.entries[a]), is_folder(a), folder.NameOf(folder.entries[b]), is_folder(b));
    });
    return &order;
  }

  // name_a (+ "/" when a folder) < name_b (+ "/" when a folder), by bytes.
  static bool LineLess(std::string_view a, bool a_folder, std::string_view b, bool b_folder) {
    const size_t n = std::min(a.size(), b.size());
    if (const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n); c != 0) return c < 0;
    if (a.size() == b.size()) return !a_folder && b_folder;
    if (a.size() < b.size()) return !a_folder || static_cast<unsigned char>(b[n]) > kSeparator;
    return b_folder && static_cast<unsigned char>(a[n]) < kSeparator;
  }

  // Appends entry `i` of `folder`, a file or link named `name`, when the type
  // filter admits it.
  void AppendFile(std::string_view name, const TreeSnapshot::Folder& folder, uint32_t i) {
    if (!TypeFilterAdmits(name, filters_.include_types, filters_.exclude_types)) return;
    index_.push_back(WalkEntry{&folder, i, false});
  }

  void AppendFolder(const TreeSnapshot::Folder& folder, uint32_t i) { index_.push_back(WalkEntry{&folder, i, true}); }

  // An entry at `path_` whose name no list line can hold. A folder is told
  // whatever the filters say (nothing below it is read); a file or link only
  // where it would have been listed.
  void Unlistable(const TreeSnapshot::Entry& entry, std::string_view name, bool files_pass) {
    if (unlistable_ == nullptr) return;
    if (entry.kind == EntryKind::Folder) {
      unlistable_->push_back(path_ + kSeparator);
    } else if ((entry.kind == EntryKind::File || entry.kind == EntryKind::Link) && files_pass &&
               TypeFilterAdmits(name, filters_.include_types, filters_.exclude_types)) {
      unlistable_->push_back(path_);
    }
  }

  // The path filters see the root as the user typed it: the fragments are
  // about the folders the user named, not about where a link leads or
  // which folder was the working one.
  bool Passes(const std::string& path) {
    if (filters_.include_fragments.empty() && filters_.exclude_fragments.empty()) return true;
    const std::string& root = snapshot_.root();
    const std::string* seen = &path;
    if (filter_root_ != root) {
      typed_.assign(filter_root_).append(path, root.size());
      seen = &typed_;
    }
    if (!filters_.include_fragments.empty() &&
        !PathMatchesAnyLowered(*seen, filters_.include_fragments, scratch_)) {
      return false;
    }
    return filters_.exclude_fragments.empty() ||
           !PathMatchesAnyLowered(*seen, filters_.exclude_fragments, scratch_);
  }

  TreeSnapshot& snapshot_;
  const PreparedFilters& filters_;
  WalkIndex& index_;
  const ScanSwitches& switches_;
  RunFeedback& feedback_;
  std::vector<UnreadFolder>* unread_;
  std::vector<std::string>* unlistable_;
  struct OwnPath {
    std::string folder;  // with its trailing separator
    std::string name;
  };
  std::vector<OwnPath> pass_over_;
  const std::string filter_root_;  // the root the path filters see, with its separator
  std::string path_;
  std::string scratch_;
  std::string typed_;  // the path the filters see, where the root was typed otherwise
  std::deque<std::vector<uint32_t>> orders_;  // the walk orders of the folders being walked
};

}  // namespace

PreparedFilters PrepareFilters(const std::string& FileTypeInclude, const std::string& FileTypeExcept,
                               const std::string& dirInclude, const std::string& dirExcept) {
  PreparedFilters out;
  out.include_types = NormalizeTypeFilter(FileTypeInclude);
  if (!Trim(FileTypeExcept).empty()) out.exclude_types = NormalizeTypeFilter(FileTypeExcept);
  out.include_fragments = LoweredFragments(dirInclude);
  out.exclude_fragments = LoweredFragments(dirExcept);
  return out;
}

// Eight bytes at a time: a byte of `word` that is CR or LF leaves a zero
// byte in the word xor'ed with eight of that character, which the borrow of
// the subtraction finds (exactly, for the question whether there is one).
bool IsUnlistableName(std::string_view name) {
  constexpr uint64_t kOnes = 0x0101010101010101u;
  constexpr uint64_t kHighs = 0x8080808080808080u;
  const auto holds = [](uint64_t word, unsigned char c) {
    const uint64_t x = word ^ (kOnes * c);
    return ((x - kOnes) & ~x & kHighs) != 0;
  };
  const auto breaks = [&holds](const char* at) {
    uint64_t word;
    std::memcpy(&word, at, sizeof word);
    return holds(word, '\r') || holds(word, '\n');
  };
  const size_t n = name.size();
  if (n < 8) {
    for (const char c : name) {
      if (c == '\r' || c == '\n') return true;
    }
    return false;
  }
  for (size_t at = 0; at + 8 <= n; at += 8) {
    if (breaks(name.data() + at)) return true;
  }
  return n % 8 != 0 && breaks(name.data() + n - 8);  // the last bytes, with some seen already
}

bool AdmittedByTypes(std::string_view name, const void* prepared_filters) {
  const auto* filters = static_cast<const PreparedFilters*>(prepared_filters);
  return TypeFilterAdmits(name, filters->include_types, filters->exclude_types);
}

void PathOf(const WalkEntry& entry, std::string& out) {
  const TreeSnapshot::Folder& folder = *entry.folder;
  out.assign(folder.path).append(folder.NameOf(folder.entries[entry.index]));
  if (entry.as_folder) out.push_back(kSeparator);
}

EntryTime TimeOf(const WalkEntry& entry) {
  if (entry.as_folder) return {};
  const TreeSnapshot::Entry& e = entry.folder->entries[entry.index];
  // A folder that had turned into a file or link when it was opened.
  if (e.kind == EntryKind::Folder) return EntryTime{true, e.folder->replaced_mtime_ms};
  return e.has_time() ? EntryTime{true, e.mtime_ms} : EntryTime{};
}

void WalkSnapshot(TreeSnapshot& snapshot, const PreparedFilters& filters, WalkIndex& index,
                  const ScanSwitches& switches, RunFeedback& feedback, const std::vector<std::string>& pass_over,
                  std::vector<UnreadFolder>* unread, std::vector<std::string>* unlistable,
                  std::string_view filter_root) {
  Walker(snapshot, filters, index, switches, feedback, pass_over, unread, unlistable, filter_root).WalkRoot();
}

}  // namespace tandra
