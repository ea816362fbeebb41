// What a Check saw of each entry it listed, kept beside the lists without
// changing them: the bytes each entry copies or removes, and, for the target
// entries that the Sync would overwrite or remove, their kind, size,
// modification time and identity (device and inode). A host keeps them with
// its lists; a Sync that is given them refuses to overwrite or remove a
// target entry that has changed since the Check (a line with no record, one
// the user added, is applied as it is).
//
// Records are keyed by list and line: a line the user moved to another list,
// or edited, has no record any more. Memory: one line's bytes and 16 bytes a
// record (4 more while indexed), 40 more for each target entry seen; lines
// are kept in LineBlocks, so a growing set of records never holds two copies
// of them.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/fs/file_system.h"
#include "engine/fs/line_blocks.h"
#include "engine/run_feedback.h"

namespace tandra {

// A target entry as the Check saw it.
struct SeenEntry {
  EntryKind kind = EntryKind::File;
  uint64_t size = 0;
  int64_t mtime_ms = 0;  // UTC, whole milliseconds
  uint64_t device = 0;
  uint64_t inode = 0;

  friend bool operator==(const SeenEntry&, const SeenEntry&) = default;
};

// The entry of `st` as a SeenEntry.
SeenEntry SeenEntryOf(const struct stat& st);

// True when the entry now at that path is still the one seen: the same kind
// and identity (where one was seen: an inode of 0 stands for none), and for
// anything but a folder (whose time changes with its contents) the same size
// and modification time.
bool StillAsSeen(const SeenEntry& seen, const SeenEntry& now);

struct EntryFacts {
  // The bytes the entry copies (a new or updated file: the source file's
  // size) or removes (a deleted file); none for folders, or where unknown.
  std::optional<uint64_t> size;
  // An updated or deleted entry: the target entry the Check saw.
  std::optional<SeenEntry> target;
};

class PlanFacts {
 public:
  void Clear();
  // Returns the record's index in its list.
  uint32_t Add(ResultList list, std::string_view line, const EntryFacts& facts);
  // Replaces the facts of record `index` of `list`.
  void Set(ResultList list, uint32_t index, const EntryFacts& facts);
  std::string_view LineOf(ResultList list, uint32_t index) const {
    return lists_[static_cast<int>(list)].LineOf(index);
  }
  // The record of `line` in `list`, or none. Call Index() first wherever
  // several threads may ask.
  std::optional<EntryFacts> Find(ResultList list, std::string_view line) const;
  // Makes the lookup ready; later calls of Find only read.
  void Index() const;
  bool empty() const;
  size_t size(ResultList list) const { return lists_[static_cast<int>(list)].records.size(); }

  // Every record of `list`, in the order added.
  template <class F>
  void ForEach(ResultList list, F&& f) const {
    const List& l = lists_[static_cast<int>(list)];
    for (uint32_t i = 0; i < l.records.size(); ++i) f(l.LineOf(i), FactsOf(l, l.records[i]));
  }

 private:
  static constexpr uint64_t kNoSize = UINT64_MAX;
  static constexpr uint32_t kNoTarget = UINT32_MAX;
  struct Record {
    uint32_t offset = 0;  // of the line in `lines`; it ends where the next record's starts
    uint32_t target = kNoTarget;  // index in `targets`
    uint64_t size = kNoSize;
  };
  struct List {
    LineBlocks lines;  // every line, back to back
    std::vector<Record> records;
    std::vector<SeenEntry> targets;
    mutable std::vector<uint32_t> by_line;  // record indexes sorted by line (Index)
    mutable bool indexed = true;

    std::string_view LineOf(uint32_t index) const {
      return lines.At(records[index].offset,
                      index + 1 < records.size() ? std::optional(records[index + 1].offset) : std::nullopt);
    }
  };
  static EntryFacts FactsOf(const List& list, const Record& r);

  List lists_[3];
};

// A move the Check found (SyncSetting::DetectMoves): a target entry with no
// counterpart in the source, whose data is a new source entry's, renamed in
// the target instead of copied again and deleted. Both are lines relative to
// the target's root; a folder's end in the separator (a folder moved whole).
struct PlanMove {
  std::string from;
  std::string to;
  friend bool operator==(const PlanMove&, const PlanMove&) = default;
};

// Bytes for people: "512 B", "1.5 KiB", "12.0 MiB", "3.2 GiB".
std::string FormatBytes(uint64_t bytes);

}  // namespace tandra
