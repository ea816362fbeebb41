/*
 * Stores, list by list, the lines of a plan with their byte counts and seen target entries, and
 * finds a record again by its line. Records stay in the order added; lookups go through by_line, a
 * sorted array of record numbers that Index builds when it is out of date. Add makes it so, while
 * Set changes facts but no line and leaves it valid.
 */
#include "engine/plan_facts.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

namespace tandra {

SeenEntry SeenEntryOf(const struct stat& st) {
  SeenEntry seen;
  seen.kind = EntryKindOfMode(st.st_mode);
  seen.size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
  seen.mtime_ms = MillisecondsOf(st.st_mtim);
  seen.device = static_cast<uint64_t>(st.st_dev);
  seen.inode = static_cast<uint64_t>(st.st_ino);
  return seen;
}

bool StillAsSeen(const SeenEntry& seen, const SeenEntry& now) {
  if (seen.kind != now.kind) return false;
  // Inode numbers are unique only within one file system, so the device has to match too.
  if (seen.inode != 0 && (seen.device != now.device || seen.inode != now.inode)) return false;
  return seen.kind == EntryKind::Folder || (seen.size == now.size && seen.mtime_ms == now.mtime_ms);
}

void PlanFacts::Clear() {
  for (List& list : lists_) list = List();
}

uint32_t PlanFacts::Add(ResultList list, std::string_view line, const EntryFacts& facts) {
  List& l = lists_[static_cast<int>(list)];
  Record r;
  r.offset = l.lines.Append(line);
  // An absent size is stored as kNoSize, which FactsOf turns back into none.
  r.size = facts.size.value_or(kNoSize);
  if (facts.target) {
    // Taken before the push, the count is the index of the slot about to be filled.
    r.target = static_cast<uint32_t>(l.targets.size());
    l.targets.push_back(*facts.target);
  }
  l.records.push_back(r);
  // by_line does not hold the new record yet; the next Index rebuilds it whole.
  l.indexed = false;
  return static_cast<uint32_t>(l.records.size() - 1);
}

void PlanFacts::Set(ResultList list, uint32_t index, const EntryFacts& facts) {
  List& l = lists_[static_cast<int>(list)];
  Record& r = l.records[index];
  r.size = facts.size.value_or(kNoSize);
  if (!facts.target) {
    r.target = kNoTarget;  // its slot stays unused
  } else if (r.target != kNoTarget) {
    // Writing over the slot the record already owns keeps `targets` from growing with each Set.
    l.targets[r.target] = *facts.target;
  } else {
    r.target = static_cast<uint32_t>(l.targets.size());
    l.targets.push_back(*facts.target);
  }
}

EntryFacts PlanFacts::FactsOf(const List& list, const Record& r) {
  EntryFacts facts;
  if (r.size != kNoSize) facts.size = r.size;
  if (r.target != kNoTarget) facts.target = list.targets[r.target];
  return facts;
}

void PlanFacts::Index() const {
  for (const List& l : lists_) {
    // Once built, a list is only read here, which lets later calls of Find run side by side as
    // long as nothing is added.
    if (l.indexed) continue;
    l.by_line.resize(l.records.size());
    for (uint32_t i = 0; i < l.by_line.size(); ++i) l.by_line[i] = i;
    // The last record of a line counts: stable, so that equal lines keep
    // the order they were added in.
    std::stable_sort(l.by_line.begin(), l.by_line.end(),
                     [&l](uint32_t a, uint32_t b) { return l.LineOf(a) < l.LineOf(b); });
    l.indexed = true;
  }
}

std::optional<EntryFacts> PlanFacts::Find(ResultList list, std::string_view line) const {
  const List& l = lists_[static_cast<int>(list)];
  if (l.records.empty()) return std::nullopt;
  Index();
  // Finds the first line greater than `line`, so the one before it is the last added of equal
  // lines. Lines "b", "a", "b" sort to records 1, 0, 2, and a search for "b" ends on record 2.
  const auto it = std::upper_bound(l.by_line.begin(), l.by_line.end(), line,
                                   [&l](std::string_view n, uint32_t i) { return n < l.LineOf(i); });
  if (it == l.by_line.begin()) return std::nullopt;
  const uint32_t found = *std::prev(it);
  // The neighbour may just be a smaller line: a search for "c" there also lands on record 2, which
  // holds "b".
  if (l.LineOf(found) != line) return std::nullopt;
  return FactsOf(l, l.records[found]);
}

bool PlanFacts::empty() const {
  return std::all_of(std::begin(lists_), std::end(lists_), [](const List& l) { return l.records.empty(); });
}

std::string FormatBytes(uint64_t bytes) {
  static const char* const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
  if (bytes < 1024) return std::to_string(bytes) + " B";
  double value = static_cast<double>(bytes);
  int unit = -1;
  // At least 1024 bytes get here, so the loop runs once or more and `unit` is a valid index: 1536
  // gives "1.5 KiB". Values past the last unit stay in PiB.
  while (value >= 1024 && unit < 4) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
  return text;
}

}  // namespace tandra
