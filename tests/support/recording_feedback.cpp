/*
 * Records what the engine reports to its feedback and observer interfaces, mostly as lines of text
 * in calls, so a test can compare the order of events. RecordingFeedback also keeps lists, titles
 * and progress as state: lines appended through it come back from ReadList, and it can request a
 * stop at a chosen poll. RecordingObserver writes down entries and their outcomes, while
 * ScriptedClock and At supply fixed times.
 */
#include "recording_feedback.h"

namespace tandra::test {

namespace {

const char* NameOf(ResultList list) {
  switch (list) {
    case ResultList::New: return "New";
    case ResultList::Update: return "Update";
    case ResultList::Delete: return "Delete";
  }
  return "?";
}

const char* NameOf(LineList list) {
  switch (list) {
    case LineList::New: return "New";
    case LineList::Update: return "Update";
    case LineList::Delete: return "Delete";
    case LineList::RunLog: return "RunLog";
  }
  return "?";
}

}  // namespace

void RecordingFeedback::ShowStatus(std::string_view text) { calls.push_back("ShowStatus " + std::string(text)); }

void RecordingFeedback::BeginProgress(int maximum) {
  calls.push_back("BeginProgress " + std::to_string(maximum));
  progress_max = maximum;
  progress_pos = 0;
}

void RecordingFeedback::StepProgress() {
  calls.push_back("StepProgress");
  ++progress_pos;
}

void RecordingFeedback::EndProgress() { calls.push_back("EndProgress"); }

// Byte counts go to copied_bytes and not to calls, so their order relative to other calls is not
// kept.
void RecordingFeedback::ShowCopiedBytes(uint64_t copied, uint64_t size) { copied_bytes.emplace_back(copied, size); }

bool RecordingFeedback::PumpAndCheckStop() {
  ++polls;
  calls.push_back("PumpAndCheckStop");
  // Runs before the stop test, so a hook that changes stop_at_poll or stop_requested takes effect
  // in this same poll.
  if (on_poll) on_poll(polls);
  // With stop_at_poll at 3, polls 1 and 2 give false and poll 3 gives true. ClearStopRequested
  // leaves polls as it is, so the next poll requests a stop again. A value of 0 turns this off.
  if (stop_at_poll > 0 && polls >= stop_at_poll) stop_requested = true;
  return stop_requested;
}

void RecordingFeedback::ClearStopRequested() {
  calls.push_back("ClearStopRequested");
  stop_requested = false;
}

void RecordingFeedback::SetListTitle(ResultList list, std::string_view text) {
  calls.push_back(std::string("SetListTitle ") + NameOf(list) + " " + std::string(text));
  titles[static_cast<int>(list)] = text;
}

std::vector<std::string> RecordingFeedback::ReadList(ResultList list) {
  calls.push_back(std::string("ReadList ") + NameOf(list));
  return lists[static_cast<int>(list)];
}

void RecordingFeedback::ClearList(ResultList list) {
  calls.push_back(std::string("ClearList ") + NameOf(list));
  lists[static_cast<int>(list)].clear();
}

void RecordingFeedback::AppendLine(LineList list, std::string_view line) {
  calls.push_back(std::string("AppendLine ") + NameOf(list) + " " + std::string(line));
  // Slots 0, 1 and 2 must match the ResultList values by which ReadList and ClearList index lists.
  // RunLog is no result list and goes to log.
  switch (list) {
    case LineList::New: lists[0].emplace_back(line); break;
    case LineList::Update: lists[1].emplace_back(line); break;
    case LineList::Delete: lists[2].emplace_back(line); break;
    case LineList::RunLog: log.emplace_back(line); break;
  }
}

std::vector<std::string> RecordingFeedback::CallsStartingWith(const std::string& prefix) const {
  std::vector<std::string> out;
  for (const std::string& c : calls) {
    if (c.rfind(prefix, 0) == 0) out.push_back(c);
  }
  return out;
}

LocalTime ScriptedClock::Now() const {
  // Past the end the last time repeats: times a and b give a, b, b. times_ must hold at least one
  // time.
  const LocalTime t = times_[next_ < times_.size() ? next_ : times_.size() - 1];
  if (next_ < times_.size()) ++next_;
  return t;
}

LocalTime At(int hour, int minute, int second) {
  // At(1, 2, 3) adds (62 * 60 + 3) * 1000 = 3,723,000 ms to one fixed day.
  return LocalTime{LocalTime::FromDate(2024, 5, 1).ms + ((hour * 60 + minute) * 60 + second) * 1000LL};
}

namespace {

const char* ListText(ResultList list) {
  switch (list) {
    case ResultList::New: return "New";
    case ResultList::Update: return "Update";
    case ResultList::Delete: return "Delete";
  }
  return "";
}

const char* ReasonText(ListReason reason) {
  switch (reason) {
    case ListReason::Missing: return "Missing";
    case ListReason::KindDiffers: return "KindDiffers";
    case ListReason::TargetUnknown: return "TargetUnknown";
    case ListReason::TargetOlder: return "TargetOlder";
    case ListReason::TargetNewer: return "TargetNewer";
    case ListReason::TargetDifferent: return "TargetDifferent";
    case ListReason::Always: return "Always";
  }
  return "";
}

}  // namespace

void RecordingObserver::Listed(const ListedEntry& entry) {
  std::string call = std::string("Listed ") + ListText(entry.list) + " " + std::string(entry.line) + " " +
                     ReasonText(entry.reason);
  // Times are added only when the entry has them, so a call can read "Listed New a.txt Missing
  // source=5" with no target part.
  if (entry.source_mtime_ms) call += " source=" + std::to_string(*entry.source_mtime_ms);
  if (entry.target_mtime_ms) call += " target=" + std::to_string(*entry.target_mtime_ms);
  calls.push_back(call);
  listed.push_back(std::string(ListText(entry.list)) + " " + std::string(entry.line));
}

void RecordingObserver::EntryDone(ResultList list, std::string_view line, std::string_view destination) {
  calls.push_back(std::string("Done ") + ListText(list) + " " + std::string(line) + " " + std::string(destination));
}

void RecordingObserver::EntryFailed(ResultList list, std::string_view line, std::string_view destination,
                                    const FsError& reason) {
  calls.push_back(std::string("Failed ") + ListText(list) + " " + std::string(line) + " " + std::string(destination) +
                  " " + std::to_string(reason.code));
}

}  // namespace tandra::test
