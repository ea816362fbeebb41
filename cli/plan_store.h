// A plan folder: what a Check leaves for a later Sync from the command line.
//
//   new.txt, update.txt, delete.txt  one list line per line, each ended by LF
//   seen.txt                         what the Check saw of each listed entry
//   move.txt                         the moves (--detect-moves): two lines a move, the
//                                    entry's line, then its new line (folders end in "/")
//   plan.txt                         the remembered roots and start time
//   run.log                          every run's log lines, appended (UTF-8, LF)
//   plan.lock                        locked by the run that uses the plan
//
// The user may edit the three lists between the Check and the Sync. A line
// read back loses one trailing CR, so a list saved by a Windows editor still
// names the same entries (the scan never lists a name holding CR or LF).
//
// seen.txt has a line per listed entry, its fields separated by TAB:
//   list  N, U or D
//   bytes the bytes it copies or removes, or "-"
//   kind  of the target entry seen: f file, d folder, l link, s other; "-"
//         for none (then the next four fields are "-" too)
//   size, mtime (UTC milliseconds), device, inode of that target entry
//   line  the list line, %XX-escaped (EscapeValue)
// A plan without it (of an earlier version) has no records: its lines are
// applied as they are. Lines starting with "#" are comments.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/fs/fs_result.h"
#include "engine/fs/line_blocks.h"
#include "engine/fs/text_spool.h"
#include "engine/run_feedback.h"
#include "engine/plan_facts.h"
#include "engine/run_memory.h"

namespace tandra::cli {

// A list's lines as a Check appends them: back to back, each ended by LF as
// in its file, in LineBlocks, so that a line takes its bytes and 5 more
// instead of a string of its own, and the lines grow without being copied.
class PackedLines {
 public:
  void Append(std::string_view line);
  size_t size() const { return begins_.size(); }
  bool empty() const { return begins_.empty(); }
  std::string_view operator[](size_t i) const;
  // The blocks, in order: the list file's bytes.
  const std::vector<std::string>& blocks() const { return lines_.blocks(); }
  // Lets go of every line, and of the room they took.
  void clear() {
    lines_.clear();
    std::vector<uint32_t>().swap(begins_);
  }
  // Every line as a string of its own; empty afterwards.
  std::vector<std::string> Take();

 private:
  LineBlocks lines_;
  std::vector<uint32_t> begins_;  // each line's place in `lines_`
};

struct PlanLists {
  std::vector<std::string> new_lines;
  std::vector<std::string> update_lines;
  std::vector<std::string> delete_lines;
  // A Check's lines (ConsoleFeedback::PackLists), kept here instead: a list's
  // lines are in one or the other, never in both.
  PackedLines packed[3];

  std::vector<std::string>& Of(ResultList list);
  const std::vector<std::string>& Of(ResultList list) const;
  const PackedLines& PackedOf(ResultList list) const { return packed[static_cast<int>(list)]; }
  PackedLines& PackedOf(ResultList list) { return packed[static_cast<int>(list)]; }
  // The lines of `list`, wherever they are kept.
  size_t Count(ResultList list) const { return Of(list).size() + PackedOf(list).size(); }
};

// What plan.txt holds.
struct PlanHeader {
  RunMemory memory;
  // The Check that wrote the lists was stopped before it finished them.
  bool check_stopped = false;
};

// One plan folder. Every file in it is opened relative to the folder, never
// through a link, and only when it is a regular file; every file is written
// through a temporary file in the folder and a rename.
class PlanStore {
 public:
  explicit PlanStore(std::string folder);
  ~PlanStore();
  PlanStore(const PlanStore&) = delete;
  PlanStore& operator=(const PlanStore&) = delete;

  const std::string& folder() const { return folder_; }

  // Opens the plan for one command's run, before anything else happens: makes
  // the folder and its parents first with `create`; refuses a folder that is
  // a symbolic link; takes an exclusive lock (flock on plan.lock, held until
  // the store goes away or the process ends, also by a kill), refused at once
  // when another run holds it; refuses plan files that are not regular files;
  // and makes sure that the folder can be written. Each failure comes with a
  // reason that names the folder or the file; ENOENT without `create` when the
  // folder does not exist.
  FsStatus Open(bool create);
  // Opens the plan for a run that only reads it: takes a shared lock on an
  // existing plan.lock (readers may share it; a run that holds the plan
  // refuses them, and they refuse it), and creates, removes and writes
  // nothing. A plan folder without a lock file was never written by a Check
  // and holds nothing to mix up: that is no failure. The same refusals as
  // Open otherwise.
  FsStatus OpenForReading();

  // A missing list file reads as an empty list; other errors fail.
  FsResult<std::vector<std::string>> ReadList(ResultList list) const;
  // Fails with ENOENT when the plan holds no roots (no Check wrote it), and
  // with EINVAL when plan.txt cannot be parsed.
  FsResult<PlanHeader> ReadHeader() const;
  // The records of seen.txt; a missing file gives none. EINVAL for a line
  // that cannot be parsed.
  FsStatus ReadFacts(PlanFacts& facts) const;
  // The moves of move.txt; a missing file gives none. EINVAL for a file of
  // an odd number of lines.
  FsResult<std::vector<PlanMove>> ReadMoves() const;

  // Writes the three lists and plan.txt, and appends the run's new log lines
  // to run.log: the lists and plan.txt are staged as temporary files first,
  // the log's lines appended in place, all of them flushed together, and
  // only then are the staged files renamed into place, plan.txt last. A save
  // that fails before any list changes (a cut or a rename) takes the log's
  // new lines off again; once one has changed, they stay with it. With
  // `new_check` the old plan.txt goes before the first list is replaced, so
  // a process that dies in between leaves a plan without roots (which no
  // Sync applies), never roots of one Check with lists of another. A new
  // Check writes seen.txt too, with the records of `facts` (none when null);
  // a Sync leaves it. move.txt is written with `moves` (none: a new Check
  // writes an empty one, a Sync leaves it). The files are written a block at
  // a time, never held whole in memory. With `lasting` every file is
  // written and flushed, and the folder after the renames, so that the plan
  // saved outlives a power cut right after (a failed flush of the folder
  // fails the save, its renames made). Without it (a plain Sync) a file
  // that already holds just what it would be written with is left as it is,
  // a list emptied is cut to nothing in place (where it is a regular file of
  // one link), and on a journaled ext3/ext4 and on XFS the renames reach the
  // disk with the journal's next commit, after what the run changed there
  // before them; on other file systems (ext4 without a journal among them)
  // the folder is flushed all the same. A new Check writes each of
  // its files.
  FsStatus Save(const PlanLists& lists, const PlanHeader& header, const TextSpool& log, bool new_check,
                const PlanFacts* facts = nullptr, const std::vector<PlanMove>* moves = nullptr,
                bool lasting = true) const;
  // Write plan.txt, or one list, alone.
  FsStatus WriteHeader(const PlanHeader& header) const;
  FsStatus WriteList(ResultList list, const std::vector<std::string>& lines) const;

  std::string ListPath(ResultList list) const;
  std::string MemoryPath() const { return folder_ + "/plan.txt"; }
  std::string LogPath() const { return folder_ + "/run.log"; }
  std::string FactsPath() const { return folder_ + "/seen.txt"; }
  std::string MovesPath() const { return folder_ + "/move.txt"; }
  std::string LockPath() const { return folder_ + "/plan.lock"; }

 private:
  FsResult<int> Folder() const;

  std::string folder_;
  mutable int dir_fd_ = -1;
  int lock_fd_ = -1;
};

// %XX-escapes '%', control bytes and DEL, so that any path fits on one line.
std::string EscapeValue(const std::string& raw);
bool UnescapeValue(const std::string& escaped, std::string& raw);

// Splits file content into lines at LF, dropping one trailing CR of each line;
// a final line without LF counts, an empty final piece does not.
std::vector<std::string> SplitLines(const std::string& content);

// seen.txt's text of `facts`, written a block at a time to `fd` or made
// whole (for small ones), and the records it holds.
FsStatus WriteFacts(int fd, const PlanFacts& facts, const std::string& path);
std::string FactsText(const PlanFacts& facts);
FsStatus ParseFacts(const std::string& content, PlanFacts& facts, const std::string& path);
// One line of seen.txt (a comment or an empty line adds nothing).
FsStatus ParseFactsLine(std::string_view text, PlanFacts& facts, const std::string& path);

}  // namespace tandra::cli
