// A plan folder: what a Check leaves for a later Sync from the command line.
//
//   new.txt, update.txt, delete.txt  one list line per line, each ended by LF
//   plan.txt                         the remembered roots and start time
//   run.log                          every run's log lines, appended (UTF-8, LF)
//
// The user may edit the three lists between the Check and the Sync. A line
// read back loses one trailing CR, so a list saved by a Windows editor still
// names the same entries (the scan never lists a name holding CR or LF).
#pragma once

#include <string>
#include <vector>

#include "engine/fs_result.h"
#include "engine/run_feedback.h"
#include "engine/run_memory.h"

namespace tandra::cli {

struct PlanLists {
  std::vector<std::string> new_lines;
  std::vector<std::string> update_lines;
  std::vector<std::string> delete_lines;

  std::vector<std::string>& Of(ResultList list);
  const std::vector<std::string>& Of(ResultList list) const;
};

class PlanStore {
 public:
  explicit PlanStore(std::string folder);

  const std::string& folder() const { return folder_; }

  // Makes the folder (and its parents) when missing. Fails when it cannot be
  // made or a non-folder stands in its place.
  FsStatus Prepare() const;

  // Each file is written to a temporary file in the folder and renamed into
  // place, so a crash never leaves half a list. Fails with errno and path.
  FsStatus WriteList(ResultList list, const std::vector<std::string>& lines) const;
  FsStatus WriteMemory(const RunMemory& memory) const;
  FsStatus AppendLog(const std::vector<std::string>& lines) const;

  // A missing list file reads as an empty list; other errors fail.
  FsResult<std::vector<std::string>> ReadList(ResultList list) const;
  // Fails with ENOENT when the plan holds no roots (no Check wrote it), and
  // with EINVAL when plan.txt cannot be parsed.
  FsResult<RunMemory> ReadMemory() const;

  std::string ListPath(ResultList list) const;
  std::string MemoryPath() const { return folder_ + "/plan.txt"; }
  std::string LogPath() const { return folder_ + "/run.log"; }

 private:
  std::string folder_;
};

// %XX-escapes '%', control bytes and DEL, so that any path fits on one line.
std::string EscapeValue(const std::string& raw);
bool UnescapeValue(const std::string& escaped, std::string& raw);

// Splits file content into lines at LF, dropping one trailing CR of each line;
// a final line without LF counts, an empty final piece does not.
std::vector<std::string> SplitLines(const std::string& content);

}  // namespace tandra::cli
