// What a run tells a host that follows it entry by entry (the command line's
// --json, -v and --dry-run; the window follows none and sees nothing of it):
// why the Check listed each entry, and how each entry of a Sync ended. Every
// call comes from the thread of the run, in the order of the list, right
// after the run-log line (or list line) of its entry.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/fs/fs_result.h"
#include "engine/run_feedback.h"

namespace tandra {

// Why the Check put an entry into its list.
enum class ListReason {
  Missing,          // the other tree has nothing at that path
  KindDiffers,      // the other tree has a folder where this is none, or the other way round
  TargetUnknown,    // the target's counterpart (or its time) could not be read
  TargetOlder,      // the rules: the target file is older than the source file,
  TargetNewer,      // newer,
  TargetDifferent,  // its time differs,
  Always,           // or the rule lists every file that both trees hold
};

struct ListedEntry {
  ResultList list = ResultList::New;
  std::string_view line;  // the list line: the path relative to its root
  ListReason reason = ListReason::Missing;
  // The modification times that the rule compared (UTC, milliseconds since
  // 1970), for the entries that a rule listed.
  std::optional<int64_t> source_mtime_ms;
  std::optional<int64_t> target_mtime_ms;
};

class RunObserver {
 public:
  virtual ~RunObserver() = default;
  // The Check appended an entry to its list.
  virtual void Listed(const ListedEntry& entry) = 0;
  // A Sync entry of `list` was done (in a dry run: would be attempted);
  // `destination` is the full path it writes or removes.
  virtual void EntryDone(ResultList list, std::string_view line, std::string_view destination) = 0;
  // A Sync entry failed (in a dry run: would be refused), with the reason.
  virtual void EntryFailed(ResultList list, std::string_view line, std::string_view destination,
                           const FsError& reason) = 0;
};

}  // namespace tandra
