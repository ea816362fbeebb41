// Every option of one check-and-sync job. The field names are the keys under
// which named settings store them.
#pragma once

#include <cstdint>
#include <string>

#include "engine/local_time.h"

namespace tandra {

// Index of the rule that compares a target file's modification time with the
// source file's. Any other value (-1 included) behaves as Always.
enum class EditTimeRule : int {
  TargetOlder = 0,
  TargetNewer = 1,
  TargetDifferent = 2,
  Always = 3,
};

inline constexpr int kModifyWindowAuto = -1;

// How many entries of a phase the Sync works on at once. The default hides
// the round trips of a share or a stick, where each file costs several;
// 1 works on one entry after the other, on the run's own thread. The hosts
// read the value by the rule of config/setting_values.h; the run bounds it to
// 1..kMaxJobs only as a guard.
inline constexpr int kDefaultJobs = 8;
inline constexpr int kMaxJobs = 64;

// Whether a Sync flushes what it writes to the disk before it reports success.
enum class DurableMode : int {
  Auto = -1,  // on where the destination is a stick's file system (FAT, exFAT), off elsewhere
  Off = 0,
  On = 1,
};

// How many dated folders of replaced and deleted files a Sync leaves behind.
// Both 0: every one is kept.
struct KeepVersionsRule {
  int count = 0;  // the newest `count` dated folders
  int days = 0;   // the dated folders of the last `days` days

  bool KeepsAll() const { return count <= 0 && days <= 0; }
  friend bool operator==(const KeepVersionsRule&, const KeepVersionsRule&) = default;
};

// The most files a Sync may delete: a count, or a share of the files the
// Check walked in the target. Not set: a Sync that would delete every file
// of a target that has some and copy none (an empty or unmounted source) is
// refused.
struct DeleteLimit {
  int64_t count = -1;  // at most this many files
  int percent = -1;    // at most this share of the target's files, 0..100

  bool set() const { return count >= 0 || percent >= 0; }
  friend bool operator==(const DeleteLimit&, const DeleteLimit&) = default;
};

struct SyncSetting {
  std::string source;
  std::string target;
  std::string deploy;
  int EditTime = static_cast<int>(EditTimeRule::TargetOlder);
  bool CheckEditTime = false;
  LocalTime EditTimeFrom = LocalTime::TodayAtMidnight();
  std::string FileTypeInclude;
  std::string FileTypeExcept;
  std::string dirInclude;
  std::string dirExcept;
  bool FileDelete = false;
  bool UpdateReadOnly = true;
  bool UpdateToOther = false;
  bool StayOnTop = false;
  // Whole seconds within which two modification times count as the same;
  // kModifyWindowAuto: the target file system's own resolution decides.
  int ModifyWindow = kModifyWindowAuto;
  // Entries the Sync works on at once, 1 to kMaxJobs.
  int Jobs = kDefaultJobs;
  // Every file that the Sync replaces or deletes is moved into a dated folder
  // "YYYY-MM-DD hhmmss" of BackupDir (empty: ".tandra-versions" at the root of
  // the folder the Sync writes to) instead, under its relative path.
  bool Backup = false;
  std::string BackupDir;
  // Applied to the folder of the dated folders at the end of a Sync that keeps versions.
  KeepVersionsRule KeepVersions;
  DurableMode Durable = DurableMode::Auto;
  DeleteLimit MaxDelete;
  // Files linked together in the source (hard links) are linked together
  // among the new files of the target, as `cp -a` does; off: each is a copy
  // of its own.
  bool HardLinks = false;
  // The Check pairs a target file that has no counterpart with a new source
  // file of the same size and time (as the target keeps times), and a folder
  // moved whole, as moves: renamed by the Sync instead of copied again.
  bool DetectMoves = false;
};

// Whether a run that writes into `folder` flushes what it writes under
// `mode`: Auto is on where the folder lies on a stick's file system (FAT,
// exFAT), which is often pulled as soon as a copy looks finished. The one
// rule of the Sync and of the restore.
bool DurableFor(DurableMode mode, const std::string& folder);

// True when a target file with modification time `target_ms` is listed for
// update against a source file with `source_ms` under rule index `edit_time`.
// With `same`, the two times count as equal however far apart they are (the
// target's file system could not keep the source's time more finely).
inline bool RuleListsUpdate(int edit_time, int64_t source_ms, int64_t target_ms, bool same = false) {
  switch (edit_time) {
    case static_cast<int>(EditTimeRule::TargetOlder): return !same && target_ms < source_ms;
    case static_cast<int>(EditTimeRule::TargetNewer): return !same && target_ms > source_ms;
    case static_cast<int>(EditTimeRule::TargetDifferent): return !same && target_ms != source_ms;
    default: return true;
  }
}

}  // namespace tandra
