// RunFeedback for the command line, and the RunObserver that follows a run
// entry by entry. The lists live in memory. The run's log lines and, with
// -v, why each entry was listed go to the ConsoleOutput as they come: as
// text, or as JSON events with every listed, done and failed entry. In a dry
// run each entry says instead what it would do. On a terminal the progress
// line shows the entry being worked on while the run is busy (SetBusy). The
// stop request is the first stop signal (stop_signal.h).
//
// Every line is written from the engine's own calls, in the order the engine
// makes them, so the output follows the lists' order whatever the engine does
// inside.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "console_output.h"
#include "engine/fs/text_spool.h"
#include "engine/run_feedback.h"
#include "engine/run_memory.h"
#include "engine/run_observer.h"
#include "engine/run_summary.h"
#include "plan_store.h"

namespace tandra::cli {

class ConsoleFeedback final : public RunFeedback, public RunObserver {
 public:
  explicit ConsoleFeedback(ConsoleOutput& output);

  void ShowStatus(std::string_view text) override;
  // Only the progress line on a terminal shows the status.
  bool ShowsStatus() const override { return progress_.enabled(); }
  void BeginProgress(int maximum) override;
  void StepProgress() override;
  void EndProgress() override;
  void ShowCopiedBytes(uint64_t copied, uint64_t size) override;
  void ShowOverallProgress(const OverallProgress& progress) override;
  bool PumpAndCheckStop() override;
  void ClearStopRequested() override;
  void SetListTitle(ResultList list, std::string_view text) override;
  std::vector<std::string> TakeList(ResultList list) override;
  void ClearList(ResultList list) override;
  void AppendLine(LineList list, std::string_view line) override;

  void Listed(const ListedEntry& entry) override;
  void EntryDone(ResultList list, std::string_view line, std::string_view destination) override;
  void EntryFailed(ResultList list, std::string_view line, std::string_view destination,
                   const FsError& reason) override;

  // The result lists' lines are kept packed (PlanLists::packed) from now on,
  // as a Check with many lines wants them.
  void PackLists() { packed_ = true; }
  // The progress line is drawn only while a run is busy.
  void SetBusy(bool on);
  // A dry run: the log lines and texts of the run stay unprinted, and each
  // entry prints what it would do.
  void SetDryRun(bool on) { dry_run_ = on; }
  // A text of the run's end ("检查完成!"): a line on standard output (and an
  // "info" event); nothing in a dry run.
  void Tell(std::string_view text);

  ConsoleOutput& output() { return output_; }
  PlanLists& lists() { return lists_; }
  // The run's log lines, spilled into an unnamed file in the plan folder
  // (SpillInto) once they grow large.
  TextSpool& log() { return log_; }
  const std::string& Title(ResultList list) const { return titles_[Index(list)]; }

 private:
  static int Index(ResultList list) { return static_cast<int>(list); }

  ConsoleOutput& output_;
  ProgressLine& progress_;
  bool dry_run_ = false;
  bool packed_ = false;
#if TANDRA_TEST_HOOKS
  long polls_ = 0;
  long interrupt_at_poll_ = 0;
  long kill_at_poll_ = 0;
  long pause_at_poll_ = 0;
  long pause_at_done_ = 0;
  long done_ = 0;
#endif
  PlanLists lists_;
  TextSpool log_;
  std::string titles_[3] = {std::string(BaseTitle(ResultList::New)), std::string(BaseTitle(ResultList::Update)),
                            std::string(BaseTitle(ResultList::Delete))};
};

// The question of a Sync on the terminal: `title`: `text` [y/N] on standard
// error, the answer read from standard input. No terminal on standard input
// gives no answer (nullopt); a stop signal while it waits, end of input, or
// anything but y or yes is a No.
std::optional<bool> AskOnTerminal(ConsoleOutput& output, std::string_view text, std::string_view title);

// "new", "update", "delete": a list's name in JSON.
std::string_view ListName(ResultList list);
// The reason of a failure without its path: our own text, else strerror.
std::string ReasonText(const FsError& error);

// Ends a run of `command`: saves the three lists, `header` and the new log
// lines into `plan` as one unit (PlanStore::Save, with `new_check` for a
// Check, and `lasting` where the plan must outlive a power cut right after
// the run: a Check's, a durable Sync's), then writes the three list titles (as "title" events with the
// counts of `summary` under --json). On a write failure says why on standard
// error and returns false.
bool FinishRun(const PlanStore& plan, ConsoleFeedback& feedback, const PlanHeader& header, const RunSummary& summary,
               bool new_check, bool lasting, const PlanFacts* facts = nullptr,
               const std::vector<PlanMove>* moves = nullptr);

}  // namespace tandra::cli
