// RunFeedback for the command line, and the RunObserver that follows a run
// entry by entry. The lists live in memory. The run's log lines, its
// information texts and, with -v, why each entry was listed go to the
// ConsoleOutput as they come: as text, or as JSON events with every listed,
// done and failed entry. In a dry run each entry says instead what it would
// do. On a terminal the progress line shows the entry being worked on. The
// stop request is the first stop signal (stop_signal.h).
//
// Every line is written from the engine's own calls, in the order the engine
// makes them, so the output follows the lists' order whatever the engine does
// inside.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "console_output.h"
#include "engine/check/check_run.h"
#include "engine/run_feedback.h"
#include "engine/run_memory.h"
#include "engine/run_observer.h"
#include "plan_store.h"

namespace tandra::cli {

class ConsoleFeedback final : public RunFeedback, public RunObserver {
 public:
  explicit ConsoleFeedback(ConsoleOutput& output);

  void ShowStatus(std::string_view text) override;
  void SetBusy(bool on) override;
  void BeginProgress(int maximum) override;
  void StepProgress() override;
  void EndProgress() override;
  void ShowCopiedBytes(uint64_t copied, uint64_t size) override;
  bool PumpAndCheckStop() override;
  void ClearStopRequested() override;
  void SetListTitle(ResultList list, std::string_view text) override;
  void ShowResults() override {}
  bool AskYesNo(std::string_view text, std::string_view title) override;
  void ShowInfo(std::string_view text, std::string_view title) override;
  void BringAppToFront() override {}
  void SetPointer(Pointer kind) override;
  std::vector<std::string> ReadList(ResultList list) override;
  void ClearList(ResultList list) override;
  void AppendLine(LineList list, std::string_view line) override;

  void Listed(const ListedEntry& entry) override;
  void EntryDone(ResultList list, std::string_view line, std::string_view destination) override;
  void EntryFailed(ResultList list, std::string_view line, std::string_view destination,
                   const FsError& reason) override;

  // A dry run: the log lines and texts of the run stay unprinted, and each
  // entry prints what it would do.
  void SetDryRun(bool on) { dry_run_ = on; }

  ConsoleOutput& output() { return output_; }
  PlanLists& lists() { return lists_; }
  const std::vector<std::string>& log() const { return log_; }
  const std::string& Title(ResultList list) const { return titles_[Index(list)]; }
  // Why the run was refused: the validation message shown before it started
  // (without its padding), or that no terminal could take the question;
  // empty when there was none (a No, say).
  const std::string& Refusal() const { return refusal_; }
  // Entries of a Sync done and failed in `list`.
  int DoneIn(ResultList list) const { return done_[Index(list)]; }
  int FailedIn(ResultList list) const { return failed_[Index(list)]; }
  // The answer AskYesNo gives; unset, it asks on the terminal.
  void SetAnswer(std::function<bool(std::string_view)> ask) { ask_ = std::move(ask); }

 private:
  static int Index(ResultList list) { return static_cast<int>(list); }

  ConsoleOutput& output_;
  ProgressLine& progress_;
  bool started_ = false;
  bool dry_run_ = false;
#if TANDRA_TEST_HOOKS
  long polls_ = 0;
  long interrupt_at_poll_ = 0;
  long kill_at_poll_ = 0;
  long pause_at_poll_ = 0;
#endif
  PlanLists lists_;
  std::vector<std::string> log_;
  std::string titles_[3] = {std::string(BaseTitle(ResultList::New)), std::string(BaseTitle(ResultList::Update)),
                            std::string(BaseTitle(ResultList::Delete))};
  std::string refusal_;
  int done_[3] = {0, 0, 0};
  int failed_[3] = {0, 0, 0};
  std::function<bool(std::string_view)> ask_;
};

// "completed", "stopped", "refused": a run's outcome in JSON.
std::string_view OutcomeName(RunOutcome outcome);
// "new", "update", "delete": a list's name in JSON.
std::string_view ListName(ResultList list);
// The reason of a failure without its path: our own text, else strerror.
std::string ReasonText(const FsError& error);

// Ends a run of `command`: saves the three lists, `header` and the new log
// lines into `plan` as one unit (PlanStore::Save, with `new_check` for a
// Check), then writes the three list titles (as "title" events with their
// counts under --json). On a write failure says why on standard error and
// returns false.
bool FinishRun(const PlanStore& plan, ConsoleFeedback& feedback, const PlanHeader& header, bool new_check);

}  // namespace tandra::cli
