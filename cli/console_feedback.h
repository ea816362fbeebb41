// RunFeedback for the command line: the lists live in memory, run-log lines
// and information texts go to standard output as they come, and on a terminal
// a one-line progress display is drawn on standard error (at most ten times a
// second). The stop request is the first stop signal (stop_signal.h). A write
// to standard output that fails (a closed pipe, a full disk) ends the printing
// and nothing else: the run goes on and OutputFailed() tells.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "engine/run_feedback.h"
#include "engine/run_memory.h"
#include "plan_store.h"

namespace tandra::cli {

class ConsoleFeedback final : public RunFeedback {
 public:
  // `progress` draws the progress line on `err`; the command turns it on only
  // when standard error is a terminal.
  ConsoleFeedback(std::FILE* out, std::FILE* err, bool progress);

  void ShowStatus(std::string_view text) override;
  void SetBusy(bool on) override { busy_ = on; }
  void BeginProgress(int maximum) override;
  void StepProgress() override;
  void EndProgress() override;
  bool PumpAndCheckStop() override;
  void ClearStopRequested() override;
  void SetListTitle(ResultList list, std::string_view text) override;
  void ShowResults() override {}
  bool AskYesNo(std::string_view text, std::string_view title) override;
  void ShowInfo(std::string_view text, std::string_view title) override;
  void BringAppToFront() override {}
  void SetPointer(Pointer) override {}
  std::vector<std::string> ReadList(ResultList list) override;
  void ClearList(ResultList list) override;
  void AppendLine(LineList list, std::string_view line) override;

  // Prints one line on standard output unless an earlier write failed.
  void PrintLine(std::string_view line);
  // Flushes standard output; true when every write to it went through.
  bool FlushOutput();
  bool OutputFailed() const { return output_error_ != 0; }
  int OutputError() const { return output_error_; }

  PlanLists& lists() { return lists_; }
  const std::vector<std::string>& log() const { return log_; }
  const std::string& Title(ResultList list) const { return titles_[static_cast<int>(list)]; }
  // The answer AskYesNo gives; unset, it asks on the terminal.
  void SetAnswer(std::function<bool(std::string_view)> ask) { ask_ = std::move(ask); }

 private:
  void Draw(bool force);
  void ClearProgressLine();
  void NoteOutputError();

  std::FILE* out_;
  std::FILE* err_;
  bool progress_enabled_;
  bool out_is_terminal_;
  bool busy_ = false;
  bool progress_shown_ = false;
  bool line_drawn_ = false;
#if TANDRA_TEST_HOOKS
  long polls_ = 0;
  long interrupt_at_poll_ = 0;
  long kill_at_poll_ = 0;
  long pause_at_poll_ = 0;
#endif
  int output_error_ = 0;
  int maximum_ = 0;
  int position_ = 0;
  std::string status_;
  std::chrono::steady_clock::time_point last_draw_{};
  PlanLists lists_;
  std::vector<std::string> log_;
  std::string titles_[3];
  std::function<bool(std::string_view)> ask_;
};

// Ends a run of `command`: saves the three lists, `header` and the new log
// lines into `plan` as one unit (PlanStore::Save, with `new_check` for a
// Check), then prints the three list titles. On a write failure says why on
// standard error and returns false; a failed standard output is told there
// as well.
bool FinishRun(const char* command, const PlanStore& plan, ConsoleFeedback& feedback, const PlanHeader& header,
               bool new_check);

}  // namespace tandra::cli
