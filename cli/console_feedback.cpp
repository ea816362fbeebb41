/*
 * Turns the engine's calls during a run into lists and a log kept for the plan, and into text,
 * JSON events or a progress line for whoever is watching. AppendLine gathers the lines, the
 * observer methods report single entries, and PumpAndCheckStop tells the engine whether to stop.
 * FinishRun belongs after the run, because it saves the lists and the log gathered so far and
 * prints the titles set meanwhile. AskOnTerminal shares just the output with them and puts a
 * yes-or-no question to the user.
 */
#include "console_feedback.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "engine/local_time.h"
#include "stop_signal.h"
#include "test_seam.h"

namespace tandra::cli {

namespace {

// These words are the JSON form of a reason, which programs may match on, so they stay fixed while
// the sentences of Explain can be reworded.
std::string_view ReasonName(ListReason reason) {
  switch (reason) {
    case ListReason::Missing: return "missing";
    case ListReason::KindDiffers: return "kind-differs";
    case ListReason::TargetUnknown: return "target-unknown";
    case ListReason::TargetOlder: return "target-older";
    case ListReason::TargetNewer: return "target-newer";
    case ListReason::TargetDifferent: return "target-different";
    case ListReason::Always: return "always";
  }
  return "";
}

// "yyyy-MM-dd hh:mm:ss.mmm", local time.
std::string LocalDateTime(int64_t utc_ms) {
  const LocalTime t = LocalTime::FromUtcMs(utc_ms, CurrentUtcOffsetMs());
  char ms[8];
  // The remainder of a negative number is negative in C++, so 1000 is added and the remainder
  // taken again: -250 gives 750, and 1250 stays 250.
  std::snprintf(ms, sizeof ms, ".%03d", static_cast<int>(((t.ms % 1000) + 1000) % 1000));
  return FormatDate(t) + " " + FormatHms(t.ms) + ms;
}

// Why an entry was listed, for people.
std::string Explain(const ListedEntry& entry) {
  // A trailing slash marks a folder. With KindDiffers the other side then holds a file: a new "a/"
  // reads "the target has a file there", and a line "a" to delete reads "the source has a folder
  // there".
  const bool folder = !entry.line.empty() && entry.line.back() == '/';
  const bool in_target = entry.list != ResultList::Delete;  // where the counterpart was looked for
  std::string why;
  switch (entry.reason) {
    case ListReason::Missing: why = in_target ? "not in the target" : "not in the source"; break;
    case ListReason::KindDiffers:
      why = std::string(in_target ? "the target" : "the source") + (folder ? " has a file there" : " has a folder there");
      break;
    case ListReason::TargetUnknown: why = "the target's counterpart could not be read"; break;
    case ListReason::TargetOlder: why = "the target file is older"; break;
    case ListReason::TargetNewer: why = "the target file is newer"; break;
    case ListReason::TargetDifferent: why = "the times differ"; break;
    case ListReason::Always: why = "the rule takes every file both trees hold"; break;
  }
  // Both times are needed for a comparison, so one alone is not shown here; the JSON event in
  // Listed writes whichever it has.
  if (entry.source_mtime_ms && entry.target_mtime_ms) {
    why += " (target " + LocalDateTime(*entry.target_mtime_ms) + ", source " + LocalDateTime(*entry.source_mtime_ms) +
           ")";
  }
  return why;
}

std::string_view DryRunVerb(ResultList list) {
  switch (list) {
    case ResultList::New: return "create";
    case ResultList::Update: return "update";
    case ResultList::Delete: return "delete";
  }
  return "";
}

}  // namespace

std::string_view ListName(ResultList list) {
  switch (list) {
    case ResultList::New: return "new";
    case ResultList::Update: return "update";
    case ResultList::Delete: return "delete";
  }
  return "";
}

std::string ReasonText(const FsError& error) {
  return error.reason.empty() ? std::string(std::strerror(error.code)) : error.reason;
}

// Keeps references to `output` and to its progress line, so `output` must outlive this object.
ConsoleFeedback::ConsoleFeedback(ConsoleOutput& output) : output_(output), progress_(output.progress()) {
#if TANDRA_TEST_HOOKS
  // Test hooks: the process interrupts (or kills) itself at the N-th poll, so
  // that tests drive the real Ctrl+C path, or a crash, at a known point.
  if (const char* at = std::getenv("TANDRA_TEST_SIGINT_AT_POLL")) interrupt_at_poll_ = std::atol(at);
  // Polls are counted from 1, so 0, which is also what atol gives for text without a number,
  // leaves the hook off.
  if (const char* at = std::getenv("TANDRA_TEST_KILL_AT_POLL")) kill_at_poll_ = std::atol(at);
  pause_at_poll_ = PauseNumber("poll-");
  pause_at_done_ = PauseNumber("done-");
#endif
}

void ConsoleFeedback::ShowStatus(std::string_view text) {
  if (!progress_.enabled()) return;
  progress_.SetStatus(text);
  progress_.Draw(false);
}

// Ending the busy state also wipes the line, so that the texts after the run start on a clean row.
void ConsoleFeedback::SetBusy(bool on) {
  progress_.SetBusy(on);
  if (!on) progress_.Clear();
}

void ConsoleFeedback::BeginProgress(int maximum) {
  progress_.ShowCounter(maximum);
  progress_.Draw(true);
}

void ConsoleFeedback::StepProgress() { progress_.Step(); }

void ConsoleFeedback::EndProgress() {
  progress_.HideCounter();
  progress_.Clear();
}

void ConsoleFeedback::ShowCopiedBytes(uint64_t copied, uint64_t size) {
  if (!progress_.enabled()) return;
  progress_.SetBytes(copied, size);
  progress_.Draw(false);
}

void ConsoleFeedback::ShowOverallProgress(const OverallProgress& progress) {
  if (!progress_.enabled()) return;
  progress_.SetOverall(progress);
  progress_.Draw(false);
}

// In test builds the signal is raised before the stop flag is read, so an interrupt at the N-th
// poll is already answered by that same poll.
bool ConsoleFeedback::PumpAndCheckStop() {
#if TANDRA_TEST_HOOKS
  ++polls_;
  if (polls_ == interrupt_at_poll_) raise(SIGINT);
  if (polls_ == kill_at_poll_) raise(SIGKILL);
  if (polls_ == pause_at_poll_) PauseAt("poll-" + std::to_string(polls_));
#endif
  return StopSignalled();
}

// One process runs one run: a stop signal that came before it started (at the
// question, say) still stops it.
void ConsoleFeedback::ClearStopRequested() {}

// The title is only kept here; FinishRun prints it at the end, or the base title when none was
// set.
void ConsoleFeedback::SetListTitle(ResultList list, std::string_view text) { titles_[Index(list)].assign(text); }

void ConsoleFeedback::Tell(std::string_view text) {
  if (dry_run_) return;
  // Text is silent under --json and Event without it, so at most one of the two writes. The flush
  // below brings the line out at once even when standard output is a file.
  output_.Text(text);
  if (output_.json()) output_.Event(JsonEvent("info").Text("text", text));
  output_.Flush();
}

// Hands the lines over and leaves the list empty. The exchange guarantees this, where a plain move
// would leave the vector in an unspecified state.
std::vector<std::string> ConsoleFeedback::TakeList(ResultList list) {
  if (packed_) return lists_.PackedOf(list).Take();
  return std::exchange(lists_.Of(list), {});
}

// Clears the plain and the packed store, so no line survives whichever of them was in use.
void ConsoleFeedback::ClearList(ResultList list) {
  lists_.Of(list).clear();
  lists_.PackedOf(list).clear();
}

// Log lines take the same entrance as list lines but are never packed: they go to the spool, and
// on to the output unless this is a dry run.
void ConsoleFeedback::AppendLine(LineList list, std::string_view line) {
  if (packed_ && list != LineList::RunLog) {
    // The value of `list` is the index, so New, Update and Delete in LineList must keep the order
    // by which PackedOf finds the lists again.
    lists_.packed[static_cast<int>(list)].Append(line);
    return;
  }
  switch (list) {
    case LineList::New: lists_.new_lines.emplace_back(line); return;
    case LineList::Update: lists_.update_lines.emplace_back(line); return;
    case LineList::Delete: lists_.delete_lines.emplace_back(line); return;
    case LineList::RunLog: break;
  }
  log_.AppendLine(line);
  if (dry_run_) return;
  output_.Text(line);
  if (output_.json()) output_.Event(JsonEvent("log").Text("line", line));
}

void ConsoleFeedback::Listed(const ListedEntry& entry) {
  if (output_.json()) {
    JsonEvent event("listed");
    event.Text("list", ListName(entry.list)).Text("entry", entry.line).Text("reason", ReasonName(entry.reason));
    // An unknown time gets no field at all, since 0 would read as a real time in 1970.
    if (entry.source_mtime_ms) event.Number("source_mtime_ms", *entry.source_mtime_ms);
    if (entry.target_mtime_ms) event.Number("target_mtime_ms", *entry.target_mtime_ms);
    output_.Event(event);
  } else if (output_.verbose()) {
    output_.Text(std::string(BaseTitle(entry.list)) + " " + std::string(entry.line) + ": " + Explain(entry));
  }
}

// A real run prints no text here, just the JSON event. A dry run says for people, for example,
// "would create /t/a", and names its event "would", so that readers cannot take it for work done.
void ConsoleFeedback::EntryDone(ResultList list, std::string_view line, std::string_view destination) {
  if (dry_run_) output_.Text("would " + std::string(DryRunVerb(list)) + " " + std::string(destination));
  if (output_.json()) {
    output_.Event(JsonEvent(dry_run_ ? "would" : "done")
                      .Text("list", ListName(list))
                      .Text("entry", line)
                      .Text("path", destination));
  }
#if TANDRA_TEST_HOOKS
  // Counts entries that succeeded; EntryFailed does not advance it.
  if (++done_ == pause_at_done_) PauseAt("done-" + std::to_string(done_));
#endif
}

void ConsoleFeedback::EntryFailed(ResultList list, std::string_view line, std::string_view destination,
                                  const FsError& reason) {
  if (dry_run_) {
    output_.Text("would fail to " + std::string(DryRunVerb(list)) + " " + std::string(destination) + ": " +
                 ReasonText(reason));
  }
  if (!output_.json()) return;
  // "path" is the destination of the entry, while "reason_path" is the path the error itself
  // names, which can be a different one.
  output_.Event(JsonEvent(dry_run_ ? "would-fail" : "failed")
                    .Text("list", ListName(list))
                    .Text("entry", line)
                    .Text("path", destination)
                    .Text("reason", ReasonText(reason))
                    .Number("errno", reason.code)
                    .Text("strerror", std::strerror(reason.code))
                    .Text("reason_path", reason.path));
}

// The progress line is wiped and standard output flushed first, so that earlier output stands
// before the question, which goes to standard error.
std::optional<bool> AskOnTerminal(ConsoleOutput& output, std::string_view text, std::string_view title) {
  output.progress().Clear();
  output.Flush();
  // No value, rather than false, lets the caller tell that nobody could be asked from a No.
  if (isatty(STDIN_FILENO) != 1) return std::nullopt;
  std::fprintf(stderr, "%.*s: %.*s [y/N] ", static_cast<int>(title.size()), title.data(),
               static_cast<int>(text.size()), text.data());
  std::fflush(stderr);
  // A stop signal while the question waits is a No.
  struct pollfd in {STDIN_FILENO, POLLIN, 0};
  // The wait happens in poll because a handled signal interrupts it with EINTR, while a read may
  // be restarted and go on waiting. A signal that is no stop, such as a resized window, just
  // resumes the wait.
  while (poll(&in, 1, -1) < 0) {
    if (errno != EINTR || StopSignalled()) return false;
  }
  // The signal can also arrive as the input becomes ready, when poll succeeds; the typed answer
  // then no longer counts.
  if (StopSignalled()) return false;
  char answer[64] = {};
  if (std::fgets(answer, sizeof answer, stdin) == nullptr) return false;
  std::string a(answer);
  while (!a.empty() && (a.back() == '\n' || a.back() == '\r' || a.back() == ' ')) a.pop_back();
  // Trailing blanks and line ends are gone by now, so "y \r\n" agrees, but a leading space or a
  // spelling such as "yEs" is a No.
  return a == "y" || a == "Y" || a == "yes" || a == "YES" || a == "Yes";
}

// Saving comes first, but its failure does not cut the titles short: the counts are still written,
// then the error, and the false result lets the caller choose its exit status.
bool FinishRun(const PlanStore& plan, ConsoleFeedback& feedback, const PlanHeader& header, const RunSummary& summary,
               bool new_check, bool lasting, const PlanFacts* facts, const std::vector<PlanMove>* moves) {
  ConsoleOutput& output = feedback.output();
  const FsStatus saved = plan.Save(feedback.lists(), header, feedback.log(), new_check, facts, moves, lasting);
  for (ResultList list : {ResultList::New, ResultList::Update, ResultList::Delete}) {
    output.Text(feedback.Title(list));
    JsonEvent title("title");
    title.Text("list", ListName(list)).Text("title", feedback.Title(list));
    // What the lists still hold now: all the entries found after a Check, those left over after a
    // Sync. Hence the name "count" in the one event and "left" in the other.
    const auto left = static_cast<int64_t>(feedback.lists().Count(list));
    if (new_check) {
      title.Number("count", left);
    } else {
      title.Number("done", summary.Of(list).done).Number("failed", summary.Of(list).failed).Number("left", left);
    }
    output.Event(title);
  }
  // A Sync that made all its moves leaves `moves` empty, so the listed count is asked too: 3
  // listed and 3 done still print "3/3". A run without moves prints no such title.
  if (moves != nullptr && (!moves->empty() || summary.moves.listed > 0)) {
    const std::string title = new_check ? "移动 数量:" + std::to_string(moves->size())
                                        : "移动 完成:" + std::to_string(summary.moves.done) + "/" +
                                              std::to_string(summary.moves.listed) + " 失败:" +
                                              std::to_string(summary.moves.failed);
    output.Text(title);
    JsonEvent event("title");
    event.Text("list", "move").Text("title", title);
    if (new_check) {
      event.Number("count", static_cast<int64_t>(moves->size()));
    } else {
      event.Number("done", summary.moves.done).Number("failed", summary.moves.failed)
          .Number("left", static_cast<int64_t>(moves->size()));
    }
    output.Event(event);
  }
  if (!saved) output.Error("cannot write the plan: " + saved.error().Message());
  return saved.ok();
}

}  // namespace tandra::cli
