// Which entry of a Sync phase a free worker takes next. Entries are admitted
// in the order of their list; any admitted entry may be worked on once every
// earlier admitted entry that overlaps it (the same entry, a folder above it,
// an entry below it) has finished, so a folder is made before what goes into
// it and removed only after what was in it, and two lines for one entry keep
// their order. Among those, an entry in a folder where nothing is at work goes
// first: creating, linking and removing names in one folder wait for each
// other (the kernel locks the folder, on a share for a whole round trip),
// names in different folders do not.
//
// On a target that folds the letter case of names (FAT, exFAT, folders with
// the casefold attribute), entries are compared by their folded keys, so two
// names that the target takes for one are never worked on at once.
//
// Pure bookkeeping, no threads and no file system: its user serialises the
// calls. It holds only the entries admitted and not finished, each with its
// key and the hashes of the folders on its way, so its memory follows what is
// at work, and a line's cost is linear in its length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tandra {

// The names of a line joined by single separators (empty and "." components
// dropped): the key by which two lines are compared.
std::string EntryKey(std::string_view line);

// The key of a line on a target that folds letter case: EntryKey with every
// letter that has a lower-case form in lower case (ASCII and the rest of
// Unicode alike; bytes that are not UTF-8 stay as they are).
std::string FoldedEntryKey(std::string_view line);

class EntrySchedule {
 public:
  static constexpr size_t kNone = static_cast<size_t>(-1);

  // `lines` outlives the schedule. With `fold_case`, lines are compared by
  // FoldedEntryKey.
  explicit EntrySchedule(const std::vector<std::string>& lines, bool fold_case = false)
      : lines_(lines), fold_case_(fold_case) {}

  // Admits the next line (admitted() on from 0, one after the other).
  void Admit();
  // Passes the next line over: it is never worked on, and nothing waits for it.
  void Skip() { ++admitted_; }
  size_t admitted() const { return admitted_; }

  // Takes the next entry to work on: ready, in a folder where nothing is at
  // work if there is one, the earliest such. kNone when no entry is ready,
  // or, with `idle_folder_only`, none in a folder where nothing is at work.
  size_t Pick(bool idle_folder_only = false);
  // Takes the earliest ready entry in the folder of entry `index` (admitted,
  // not finished), or kNone: a worker that keeps that folder open goes on
  // there.
  size_t PickBeside(size_t index);
  // Takes the earliest ready entry of all, whatever its folder; with `only`,
  // only when that is the entry `only`. kNone otherwise. One worker that
  // takes its entries this way works through them in the order of the list.
  size_t PickEarliest(size_t only = kNone);
  // The work on `index` (picked) is over.
  void Finish(size_t index);

  // Folders that hold admitted entries not finished yet.
  size_t FoldersWithWork() const { return folders_.size(); }
  // Admitted entries not picked yet.
  size_t Waiting() const { return waiting_; }
  // Admitted entries not finished yet.
  size_t Unfinished() const { return entries_.size(); }

 private:
  struct Entry {
    std::string key;
    uint64_t hash = 0;                 // of `key`
    uint64_t folder = 0;               // hash of the key of the folder it is made or removed in
    std::vector<uint64_t> ancestors;   // hashes of the keys of the folders on its way, outermost first
    int blockers = 0;                  // earlier overlapping entries not finished
    std::vector<size_t> blocking;      // later entries waiting for this one
  };
  struct Folder {
    int at_work = 0;
    std::set<size_t> ready;  // admitted entries here that may be picked
    size_t unfinished = 0;   // admitted entries here not finished
  };

  void MakeReady(size_t index);
  size_t Take(std::map<size_t, uint64_t>::iterator chosen);

  const std::vector<std::string>& lines_;
  const bool fold_case_;
  size_t admitted_ = 0;
  size_t waiting_ = 0;
  std::unordered_map<size_t, Entry> entries_;  // admitted and not finished
  // Unfinished entries by the hash of their key, and by the hash of every
  // folder on their way.
  std::unordered_map<uint64_t, std::vector<size_t>> at_key_;
  std::unordered_map<uint64_t, std::vector<size_t>> below_key_;
  std::unordered_map<uint64_t, Folder> folders_;
  // The folders with ready entries, by their earliest ready entry.
  std::map<size_t, uint64_t> by_first_ready_;
};

}  // namespace tandra
