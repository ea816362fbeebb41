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
// Pure bookkeeping for the run's own thread: no threads, no file system.
#pragma once

#include <cstddef>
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

class EntrySchedule {
 public:
  static constexpr size_t kNone = static_cast<size_t>(-1);

  // `lines` outlives the schedule.
  explicit EntrySchedule(const std::vector<std::string>& lines) : lines_(lines) {}

  // Admits the next line (admitted() on from 0, one after the other).
  void Admit();
  // Passes the next line over: it is never worked on (it failed before its
  // work), and nothing waits for it.
  void Skip() { ++admitted_; }
  size_t admitted() const { return admitted_; }

  // Takes the next entry to work on: ready, in a folder where nothing is at
  // work if there is one, the earliest such. kNone when no entry is ready,
  // or, with `idle_folder_only`, none in a folder where nothing is at work.
  size_t Pick(bool idle_folder_only = false);
  // The work on `index` (picked) is over.
  void Finish(size_t index);

  // Folders that hold admitted entries not finished yet.
  size_t FoldersWithWork() const { return folders_.size(); }
  // Admitted entries not picked yet.
  size_t Waiting() const { return waiting_; }

 private:
  struct Entry {
    std::string key;
    std::string folder;            // the key of the folder it is made or removed in
    int blockers = 0;              // earlier overlapping entries not finished
    std::vector<size_t> blocking;  // later entries waiting for this one
    bool finished = false;
  };
  struct Folder {
    int at_work = 0;
    std::set<size_t> ready;  // admitted entries here that may be picked
    size_t unfinished = 0;   // admitted entries here not finished
  };

  void MakeReady(size_t index);

  const std::vector<std::string>& lines_;
  size_t admitted_ = 0;
  size_t waiting_ = 0;
  std::unordered_map<size_t, Entry> entries_;  // admitted and not finished
  // Unfinished entries by key, and how many unfinished entries lie below
  // each key.
  std::unordered_map<std::string, std::vector<size_t>> at_key_;
  std::unordered_map<std::string, size_t> below_key_;
  std::unordered_map<std::string, Folder> folders_;
  // The folders with ready entries, by their earliest ready entry.
  std::map<size_t, std::string> by_first_ready_;
};

}  // namespace tandra
