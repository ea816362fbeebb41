// RunFeedback: what the runs (scan, Check, Sync, restore) tell their host
// while they run, and the one question they ask it: whether to stop. The host
// owns the three result lists, the run log, the list titles and the stop
// request. Everything a host shows around a run (its pointer, its running
// layout, its boxes and questions) is the host's own business: a run returns
// what happened (run_summary.h) and never shows anything. Every call is made
// from the thread that runs the job and has done its work when it returns.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tandra {

enum class ResultList { New, Update, Delete };

// The lists a run may append to: the three result lists and the run log.
enum class LineList { New, Update, Delete, RunLog };

inline LineList LinesOf(ResultList list) {
  switch (list) {
    case ResultList::New: return LineList::New;
    case ResultList::Update: return LineList::Update;
    case ResultList::Delete: return LineList::Delete;
  }
  return LineList::RunLog;
}

inline constexpr ResultList kResultLists[] = {ResultList::New, ResultList::Update, ResultList::Delete};

// How far a Sync is over all its phases: entries told and bytes written,
// against what the lists hold (bytes as the Check recorded them; a line
// without a record counts as an entry of no bytes).
struct OverallProgress {
  int64_t entries_done = 0;
  int64_t entries_total = 0;
  uint64_t bytes_done = 0;  // of the entries told, and of the large copy at work
  uint64_t bytes_total = 0;
};

class RunFeedback {
 public:
  virtual ~RunFeedback() = default;

  // The status line shows `text` before the call returns.
  virtual void ShowStatus(std::string_view text) = 0;
  // False for a host that shows no status line: a run may then leave out
  // the texts that name each entry it goes through.
  virtual bool ShowsStatus() const { return true; }
  // Shows the progress indicator with `maximum` (0 or more) at position 0.
  virtual void BeginProgress(int maximum) = 0;
  virtual void StepProgress() = 0;
  virtual void EndProgress() = 0;
  // A large copy of the current entry has written `copied` of its `size`
  // bytes; told before each block, just before the poll.
  virtual void ShowCopiedBytes(uint64_t copied, uint64_t size) = 0;
  // A Sync's progress over all its phases: at its start, after each entry
  // told, and with each ShowCopiedBytes. Hosts that show only the phase's
  // counter need not follow it.
  virtual void ShowOverallProgress(const OverallProgress& progress) { (void)progress; }
  // Handles pending host events, then answers the stop request. The only point
  // at which a stop reaches a run.
  virtual bool PumpAndCheckStop() = 0;
  virtual void ClearStopRequested() = 0;
  virtual void SetListTitle(ResultList list, std::string_view text) = 0;
  // All lines of a result list, in order, handed over: the list is empty
  // afterwards (a run takes a list whole and gives back what it keeps).
  virtual std::vector<std::string> TakeList(ResultList list) = 0;
  virtual void ClearList(ResultList list) = 0;
  virtual void AppendLine(LineList list, std::string_view line) = 0;
};

// The base titles of the result pages.
inline std::string_view BaseTitle(ResultList list) {
  switch (list) {
    case ResultList::New: return "新建";
    case ResultList::Update: return "更新";
    case ResultList::Delete: return "删除";
  }
  return {};
}

}  // namespace tandra
