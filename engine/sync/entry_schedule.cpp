#include "engine/sync/entry_schedule.h"

#include <algorithm>

#include "engine/fs/text.h"

namespace tandra {

namespace {

// Calls `f` with every proper prefix of `key` that ends before a separator:
// "a/b/c" gives "a" and "a/b".
template <class F>
void ForEachAncestor(const std::string& key, F f) {
  for (size_t slash = key.find(kSeparator); slash != std::string::npos; slash = key.find(kSeparator, slash + 1)) {
    f(key.substr(0, slash));
  }
}

}  // namespace

std::string EntryKey(std::string_view line) {
  std::string key;
  for (const std::string_view name : PathNames(line)) {
    if (!key.empty()) key.push_back(kSeparator);
    key.append(name);
  }
  return key;
}

void EntrySchedule::Admit() {
  const size_t index = admitted_++;
  Entry entry;
  entry.key = EntryKey(lines_[index]);
  const size_t slash = entry.key.rfind(kSeparator);
  entry.folder = slash == std::string::npos ? std::string() : entry.key.substr(0, slash);
  std::vector<size_t> blockers;
  // A line that names no entry fails at once: it overlaps nothing.
  if (!entry.key.empty()) {
    const auto add = [&](const std::string& key) {
      const auto it = at_key_.find(key);
      if (it != at_key_.end()) blockers.insert(blockers.end(), it->second.begin(), it->second.end());
    };
    add(entry.key);
    ForEachAncestor(entry.key, add);
    const auto below = below_key_.find(entry.key);
    if (below != below_key_.end()) {
      for (const auto& [other, e] : entries_) {
        if (e.key.size() > entry.key.size() && e.key.compare(0, entry.key.size(), entry.key) == 0 &&
            e.key[entry.key.size()] == kSeparator) {
          blockers.push_back(other);
        }
      }
    }
    for (const size_t b : blockers) entries_.at(b).blocking.push_back(index);
    entry.blockers = static_cast<int>(blockers.size());
    at_key_[entry.key].push_back(index);
    ForEachAncestor(entry.key, [&](const std::string& key) { ++below_key_[key]; });
  }
  ++folders_[entry.folder].unfinished;
  const bool ready = entry.blockers == 0;
  entries_.emplace(index, std::move(entry));
  ++waiting_;
  if (ready) MakeReady(index);
}

void EntrySchedule::MakeReady(size_t index) {
  const std::string& name = entries_.at(index).folder;
  Folder& folder = folders_.at(name);
  if (!folder.ready.empty()) {
    if (*folder.ready.begin() < index) {
      folder.ready.insert(index);
      return;
    }
    by_first_ready_.erase(*folder.ready.begin());
  }
  folder.ready.insert(index);
  by_first_ready_[index] = name;
}

size_t EntrySchedule::Pick(bool idle_folder_only) {
  if (by_first_ready_.empty()) return kNone;
  auto chosen = by_first_ready_.end();
  for (auto it = by_first_ready_.begin(); it != by_first_ready_.end(); ++it) {
    if (folders_.at(it->second).at_work == 0) {
      chosen = it;
      break;
    }
  }
  if (chosen == by_first_ready_.end()) {
    if (idle_folder_only) return kNone;
    chosen = by_first_ready_.begin();
  }
  const size_t index = chosen->first;
  const std::string name = chosen->second;
  by_first_ready_.erase(chosen);
  Folder& folder = folders_.at(name);
  folder.ready.erase(folder.ready.begin());
  if (!folder.ready.empty()) by_first_ready_[*folder.ready.begin()] = name;
  ++folder.at_work;
  --waiting_;
  return index;
}

void EntrySchedule::Finish(size_t index) {
  const auto found = entries_.find(index);
  if (found == entries_.end()) return;
  Entry entry = std::move(found->second);
  entries_.erase(found);
  for (const size_t later : entry.blocking) {
    if (--entries_.at(later).blockers == 0) MakeReady(later);
  }
  if (!entry.key.empty()) {
    std::vector<size_t>& same = at_key_.at(entry.key);
    same.erase(std::find(same.begin(), same.end(), index));
    if (same.empty()) at_key_.erase(entry.key);
    ForEachAncestor(entry.key, [&](const std::string& key) {
      const auto it = below_key_.find(key);
      if (--it->second == 0) below_key_.erase(it);
    });
  }
  Folder& folder = folders_.at(entry.folder);
  --folder.at_work;
  if (--folder.unfinished == 0) folders_.erase(entry.folder);
}

}  // namespace tandra
