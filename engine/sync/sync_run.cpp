#include "engine/sync/sync_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/fs/case_folding.h"
#include "engine/fs/file_copy.h"
#include "engine/fs/file_ops.h"
#include "engine/fs/root_paths.h"
#include "engine/fs/rooted_folders.h"
#include "engine/fs/text.h"
#include "engine/fs/time_resolution.h"
#include "engine/fs/worker_counts.h"
#include "engine/failure_sink.h"
#include "engine/run_frame.h"
#include "engine/run_observer.h"
#include "engine/sync/entry_pool.h"
#include "engine/sync/entry_schedule.h"
#include "engine/sync/plan_overview.h"
#include "engine/sync/sync_entry.h"
#include "engine/versions/versions.h"
#include "engine/versions/versions_place.h"

namespace tandra {

namespace {

struct PhaseTexts {
  ResultList list;
  std::string_view status;   // + destination
  std::string_view success;  // + destination
  std::string_view failure;  // + destination
};

constexpr PhaseTexts kCreate{ResultList::New, "新建: ", "----  新建 ", "失败  新建 "};
constexpr PhaseTexts kUpdate{ResultList::Update, "更新: ", "----   更新 ", "失败  更新 "};
constexpr PhaseTexts kDelete{ResultList::Delete, "删除: ", "----  删除 ", "失败  删除 "};
// While it waits for the workers, the run's thread polls its host at least
// this often, so the window stays as responsive as between two entries and a
// stop reaches the workers' large copies within this time.
constexpr auto kPollEvery = std::chrono::milliseconds(10);

// Entries admitted ahead of the first not told, at most. Admitting ahead lets
// the workers spread over several folders (names in one folder are made one
// at a time), and lets later entries go past a large copy at the head of the
// list.
constexpr size_t kMostAhead = 1024;

// Whether a Sync works on `list`: the delete list only where it deletes;
// a list it does not work on stays with the host untouched.
bool TakesList(const SyncSetting& setting, ResultList list) {
  return list != ResultList::Delete || (setting.FileDelete && !setting.UpdateToOther);
}

class SyncPhases {
 public:
  SyncPhases(const SyncSetting& setting, const SyncJob& job, RunFeedback& feedback, LocalTime started,
             const RunOptions& options, std::vector<std::string> own_paths, std::vector<std::string> guarded,
             const RunSeams& seams)
      : setting_(setting), feedback_(feedback), failures_(options.failures), observer_(options.observer),
        keep_(setting.KeepVersions), started_(started), guarded_(std::move(guarded)),
        durable_(job.durable ? std::make_unique<DurableWrites>(seams.flushes) : nullptr),
        // What a plain run keeps on another file system is put on the disk
        // before the entry goes from the tree, as in a durable run: the copy
        // there is then the only one, and nothing orders its writes before
        // the tree's removal.
        versions_durable_(!job.durable && job.keep_versions && KeptApartFromTree(job.versions, job.destination_root)
                              ? std::make_unique<DurableWrites>(seams.flushes)
                              : nullptr),
        versions_(job.keep_versions ? std::make_unique<VersionStore>(
                                          job.destination_root, job.versions, started,
                                          durable_ != nullptr ? durable_.get() : versions_durable_.get())
                                    : nullptr),
        shared_(job.source_root, job.destination_root, job.target_root, setting.UpdateToOther,
                setting.UpdateReadOnly, seams.entry, durable_.get(), versions_.get(), std::move(own_paths),
                options.dry_run),
        lane_(shared_), fold_case_(job.fold_case),
        pool_(seams.workers > 0 ? seams.workers
                                : PoolWorkersFor(SyncWorkersFor(std::clamp(setting.Jobs, 1, kMaxJobs), job.source_root,
                                                                job.destination_root)),
              shared_),
        facts_(options.facts) {
    if (facts_ != nullptr) facts_->Index();  // the lanes only read it
    shared_.facts = facts_;
    moves_ = options.moves;
  }

  // What the run is to do over all its phases, for its overall progress.
  // Told to the host as the phases begin (RunPhases).
  void Plan(const PlanOverview& overview) {
    overall_.entries_total = overview.entries();
    overall_.bytes_total = overview.bytes();
  }

  // Returns false when a stop request ended the run. The end of the run
  // (the folders' final metadata, the bound on the versions, the final
  // flush) comes also when a host call throws; the exception passes on after
  // it.
  bool Run(RunSummary& summary) {
    bool finished = false;
    try {
      finished = RunPhases(summary);
    } catch (...) {
      Finish(summary);
      throw;
    }
    Finish(summary);
    return finished;
  }

  // The lists as the run took them from the host at its start; each phase
  // works on its own (Take).
  void Hand(std::vector<std::string> (&lists)[3]) {
    for (ResultList list : kResultLists) {
      if (TakesList(setting_, list)) taken_[static_cast<int>(list)] = std::move(lists[static_cast<int>(list)]);
    }
  }

 private:
  // What the run's thread knows of an entry of the phase not yet told.
  struct Slot {
    bool finished = false;   // its outcome came
    bool unreached = false;  // finished without being worked on: a stop came first
    std::optional<FsError> failure;
  };
  struct PhaseState {
    PhaseState(const PhaseTexts& t, const std::vector<std::string>& l) : texts(t), lines(l) {}
    const PhaseTexts& texts;
    const std::vector<std::string>& lines;
    int done = 0;
    int failed = 0;
    uint64_t bytes_done = 0;
    std::vector<uint64_t> bytes;  // of each line, where the Check's records are given
    bool stopped = false;
    std::vector<size_t> unreached;  // never worked on: the run stopped first
    std::deque<Slot> slots;         // the entries from `told` on
    size_t told = 0;
    size_t status_of = EntryPool::kNone;  // the entry whose status is on show
  };

  void Finish(RunSummary& summary) {
    FinishFolders();
    if (versions_ != nullptr) FinishVersions(summary);
    if (durable_ != nullptr) FinishDurable(summary);
  }

  // The folders made get their final mode and times once their contents
  // are written (also after a stop: they hold what was written).
  // What the file systems did not keep is told once, of every lane's copies.
  void FinishFolders() {
    MetadataLosses losses;
    pool_.AddLosses(losses);  // every lane is idle between phases
    RemoveAbandonedFolders();
    shared_.new_folders.Finish(lane_.destination());
    losses.Add(lane_.losses());
    if (failures_ != nullptr && losses.any()) failures_->MetadataNotKept(shared_.destination_root, losses);
  }

  // The folders made for entries that failed go, the deepest first, where
  // nothing was put in them: a failed entry leaves the target as it was.
  void RemoveAbandonedFolders() {
    std::vector<std::string>& abandoned = shared_.abandoned;
    std::sort(abandoned.begin(), abandoned.end(), [](const std::string& a, const std::string& b) {
      return a.size() != b.size() ? a.size() > b.size() : a > b;
    });
    abandoned.erase(std::unique(abandoned.begin(), abandoned.end()), abandoned.end());
    std::sort(shared_.listed_folders.begin(), shared_.listed_folders.end());
    RootedFolders& root = lane_.destination();
    for (const std::string& folder : abandoned) {
      if (std::binary_search(shared_.listed_folders.begin(), shared_.listed_folders.end(), EntryKey(folder))) continue;
      FsResult<RootedFolders::Parent> parent = root.ParentOf(folder);
      if (!parent || unlinkat(parent->fd, parent->name.c_str(), AT_REMOVEDIR) != 0) continue;  // not empty, or gone
      if (durable_ != nullptr) durable_->FolderChanged(parent->fd, root.Full(ExtractFileDir(folder)));
    }
    abandoned.clear();
  }

  bool RunPhases(RunSummary& summary) {
    const bool deletes = setting_.FileDelete && !setting_.UpdateToOther;
    // What no phase reached goes back into its list as it was, before what
    // the run added there; then what a failed rename held back. Also after a
    // host call that failed the run.
    const auto give_back = [this] {
      for (ResultList list : kResultLists) {
        std::optional<std::vector<std::string>>& kept = taken_[static_cast<int>(list)];
        if (!kept) continue;
        const std::vector<std::string> lines = std::exchange(*kept, {});
        kept.reset();
        const std::vector<std::string> added = feedback_.TakeList(list);
        for (const std::string& line : lines) feedback_.AppendLine(LinesOf(list), line);
        for (const std::string& line : added) feedback_.AppendLine(LinesOf(list), line);
      }
      for (const auto& [list, line] : std::exchange(held_back_, {})) feedback_.AppendLine(LinesOf(list), line);
    };
    bool finished = false;
    try {
      feedback_.AppendLine(LineList::RunLog, setting_.UpdateToOther ? "■ 发布..." : "■ 同步...");
      feedback_.ShowOverallProgress(overall_);
      // The moves first: a rename in the target, where a copy and a deletion
      // would take the data twice over the wire. They remove the old names,
      // so only a Sync that deletes makes them.
      if (moves_ != nullptr && !moves_->empty() && deletes && !shared_.dry_run && !ApplyMoves(summary)) {
        give_back();
        return false;
      }
      if (fold_case_ && deletes && !shared_.dry_run) RenameCaseOnly();
      finished = Phase(kCreate, summary) && Phase(kUpdate, summary) && (!deletes || Phase(kDelete, summary));
    } catch (...) {
      give_back();
      throw;
    }
    give_back();
    return finished;
  }

  // The lines of `list` for its phase: as the run took them at its start,
  // then what the run added there since (a failed move's, a rename's).
  std::vector<std::string> Take(ResultList list) {
    std::optional<std::vector<std::string>>& kept = taken_[static_cast<int>(list)];
    std::vector<std::string> lines;
    if (kept) {
      lines = std::move(*kept);
      kept.reset();
    }
    std::vector<std::string> added = feedback_.TakeList(list);
    if (lines.empty()) return added;
    lines.insert(lines.end(), std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
    return lines;
  }

  // On a target that takes names differing only in case for one name, an
  // entry renamed that way in the source is listed as new under its new name
  // and for deletion under its old one: the new name cannot be made beside
  // the old, and the deletion would remove the only copy. The target's entry
  // is renamed instead (its data is never absent); a file then is updated
  // from the source under its new name, and neither list line is worked on
  // as such. Where the rename fails, both lines stay in their lists and
  // neither is worked on in this run.
  void RenameCaseOnly() {
    std::vector<std::string> news = Take(ResultList::New);
    std::vector<std::string> deletes = Take(ResultList::Delete);
    std::unordered_map<std::string, size_t> delete_at;  // folded key -> first index
    for (size_t i = 0; i < deletes.size(); ++i) delete_at.emplace(FoldedEntryKey(deletes[i]), i);
    std::vector<bool> new_taken(news.size(), false), delete_taken(deletes.size(), false);
    std::vector<std::string> updates;
    // The lists get back what this step did not take, also when a host call
    // fails it part of the way.
    const auto give_back = [&] {
      for (size_t i = 0; i < news.size(); ++i) {
        if (!new_taken[i]) feedback_.AppendLine(LineList::New, news[i]);
      }
      for (size_t i = 0; i < deletes.size(); ++i) {
        if (!delete_taken[i]) feedback_.AppendLine(LineList::Delete, deletes[i]);
      }
      for (const std::string& line : updates) feedback_.AppendLine(LineList::Update, line);
    };
    try {
      MatchCaseRenames(news, deletes, delete_at, new_taken, delete_taken, updates);
    } catch (...) {
      give_back();
      throw;
    }
    give_back();
  }

  // Renames the target's entries whose names the source changed in case
  // only, marking the list lines so handled as taken and adding the files
  // among them to `updates`.
  void MatchCaseRenames(const std::vector<std::string>& news, const std::vector<std::string>& deletes,
                        const std::unordered_map<std::string, size_t>& delete_at, std::vector<bool>& new_taken,
                        std::vector<bool>& delete_taken, std::vector<std::string>& updates) {
    // Folders renamed (old key, new key), and those whose rename failed.
    std::vector<std::pair<std::string, std::string>> renamed;
    std::vector<std::string> failed;
    const auto below = [](const std::string& key, const std::string& folder) {
      return key.size() > folder.size() && key.compare(0, folder.size(), folder) == 0 && key[folder.size()] == '/';
    };
    RootedFolders target(shared_.target_root);
    for (size_t n = 0; n < news.size(); ++n) {
      const std::string& line = news[n];
      const auto found = delete_at.find(FoldedEntryKey(line));
      if (found == delete_at.end() || delete_taken[found->second]) continue;
      const std::string& old_line = deletes[found->second];
      const std::string new_key = EntryKey(line);
      const std::string old_key = EntryKey(old_line);
      if (EndsWithSeparator(old_line) != EndsWithSeparator(line) || old_key == new_key) continue;
      if (!IsContainedLine(line) || !IsContainedLine(old_line)) continue;
      new_taken[n] = delete_taken[found->second] = true;
      // Where the folders above were renamed, the entry lies under their new
      // names now; below a folder whose rename failed, nothing is done.
      std::string now_key = old_key;
      for (const auto& [from, to] : renamed) {
        if (below(now_key, from)) now_key = to + now_key.substr(from.size());
      }
      const bool under_failed = std::any_of(failed.begin(), failed.end(), [&](const std::string& f) {
        return below(old_key, f) || below(new_key, f);
      });
      const std::string from_path = shared_.target_root + old_line;
      const std::string new_name(PathNames(line).back());
      FsStatus done = Ok();
      if (under_failed || ExtractFileDir(now_key) != ExtractFileDir(new_key)) {
        done = FsError{EXDEV, from_path, "上级文件夹未能改名"};
      } else if (now_key != new_key) {
        done = RenameInPlace(target, now_key, new_name);
      }
      // What became of the lines is noted before it is told: a host that
      // fails while told loses none of them.
      if (!done) {
        held_back_.emplace_back(ResultList::New, line);
        held_back_.emplace_back(ResultList::Delete, old_line);
        if (EndsWithSeparator(line)) failed.push_back(old_key);
        const std::string log_line = "失败  改名 " + from_path + " 为 " + new_name;
        feedback_.AppendLine(LineList::RunLog, log_line);
        if (failures_ != nullptr) failures_->EntryFailed(log_line, done.error());
        continue;
      }
      if (EndsWithSeparator(line)) {
        renamed.emplace_back(old_key, new_key);
      } else {
        // A file keeps its data under its new name and is brought up to date
        // from the source like any other it replaces.
        updates.push_back(line);
      }
      if (now_key != new_key) feedback_.AppendLine(LineList::RunLog, "----  改名 " + from_path + " 为 " + new_name);
    }
  }

  // Renames the entry `key` of the target to `new_name` in its folder (the
  // names differ in case only): at once where the file system lets it, else
  // through a name of our own in the same folder and back out of it.
  FsStatus RenameInPlace(RootedFolders& target, const std::string& key, const std::string& new_name) {
    FsResult<RootedFolders::Parent> parent = target.ParentOf(key);
    if (!parent) return parent.error();
    const int dir = parent->fd;
    const char* old_name = parent->name.c_str();
    if (renameat(dir, old_name, dir, new_name.c_str()) != 0) {
      const int direct = errno;
      const std::string aside = TemporaryNameFor(parent->name, "casename");
      if (renameat(dir, old_name, dir, aside.c_str()) != 0) return FsError{direct, target.Full(key)};
      if (renameat(dir, aside.c_str(), dir, new_name.c_str()) != 0) {
        const int second = errno;
        if (renameat(dir, aside.c_str(), dir, old_name) != 0) return FsError{errno, target.Full(ExtractFileDir(key)) + "/" + aside};
        return FsError{second, target.Full(key)};
      }
    }
    if (shared_.durable != nullptr) shared_.durable->FolderChanged(dir, target.Full(ExtractFileDir(key)));
    return Ok();
  }

  static std::string WithoutTrailingSeparators(std::string_view line) {
    while (EndsWithSeparator(line)) line.remove_suffix(1);
    return std::string(line);
  }

  bool Phase(const PhaseTexts& texts, RunSummary& summary) {
    std::vector<std::string> lines = Take(texts.list);
    // An empty line names no entry: it is not processed, counted or kept.
    std::erase_if(lines, [](const std::string& line) { return line.empty(); });
    const int count = static_cast<int>(lines.size());
    try {
      feedback_.BeginProgress(count);
    } catch (...) {
      for (const std::string& line : lines) feedback_.AppendLine(LinesOf(texts.list), line);
      throw;
    }
    ListCounts& counts = summary.Of(texts.list);
    // Files linked together in the source: the first is copied, the others
    // are linked to its copy once the workers are done.
    std::vector<Linked> linked;
    if (texts.list == ResultList::New && setting_.HardLinks && !shared_.dry_run) linked = TakeLinked(lines);
    PhaseState state(texts, lines);
    // The bytes of each entry, looked up once.
    if (facts_ != nullptr) {
      state.bytes.reserve(lines.size());
      for (const std::string& line : lines) state.bytes.push_back(BytesOf(texts.list, line));
      for (const uint64_t bytes : state.bytes) counts.bytes += bytes;
      for (const Linked& link : linked) counts.bytes += BytesOf(texts.list, link.line);
    }
    Work(state);
    LinkTaken(state, linked);
    feedback_.SetListTitle(texts.list, std::string(BaseTitle(texts.list)) + " 完成:" + std::to_string(state.done) +
                                           "/" + std::to_string(count) + " 失败:" + std::to_string(state.failed));
    counts.listed = count;
    counts.done = state.done;
    counts.failed = state.failed;
    counts.bytes_done = state.bytes_done;
    return !state.stopped;
  }

  // Each move in order: its log line, and where it fails, a file's move is
  // made a copy and a deletion (its lines go into the new and delete lists)
  // and a folder's stays to be done. Returns false when a stop came first:
  // the moves not reached stay too.
  bool ApplyMoves(RunSummary& summary) {
    std::vector<PlanMove> moves;
    moves.swap(*moves_);
    summary.moves.listed = static_cast<int64_t>(moves.size());
    for (size_t i = 0; i < moves.size(); ++i) {
      if (Poll()) {
        moves_->insert(moves_->end(), moves.begin() + static_cast<std::ptrdiff_t>(i), moves.end());
        return false;
      }
      const PlanMove& move = moves[i];
      const std::string from = shared_.target_root + move.from;
      const std::string to = shared_.target_root + move.to;
      feedback_.ShowStatus("移动: " + from);
      const FsStatus moved = MoveOne(move);
      if (moved) {
        ++summary.moves.done;
        feedback_.AppendLine(LineList::RunLog, "----  移动 " + from + " 到 " + to);
        continue;
      }
      ++summary.moves.failed;
      const std::string log_line = "失败  移动 " + from + " 到 " + to;
      feedback_.AppendLine(LineList::RunLog, log_line);
      if (failures_ != nullptr) failures_->EntryFailed(log_line, moved.error());
      if (EndsWithSeparator(move.from)) {
        moves_->push_back(move);
      } else {
        feedback_.AppendLine(LineList::New, move.to);
        feedback_.AppendLine(LineList::Delete, move.from);
      }
    }
    return true;
  }

  // Renames the target entry `move.from` to `move.to`, never over anything,
  // once it is found as the Check saw it.
  FsStatus MoveOne(const PlanMove& move) {
    RootedFolders& root = lane_.destination();
    for (const std::string* line : {&move.from, &move.to}) {
      if (!IsContainedLine(*line)) return FsError{EINVAL, root.Full(*line), "路径超出根目录"};
      for (const std::string& own : shared_.own_paths) {
        if (IsAtOrBelow(root.Full(*line), own)) return FsError{EPERM, root.Full(*line), std::string(kOwnPath)};
      }
    }
    if (facts_ != nullptr) {
      const std::optional<EntryFacts> seen = facts_->Find(ResultList::Delete, move.from);
      if (seen && seen->target) {
        FsResult<struct stat> now = root.Stat(move.from);
        if (!now || !StillAsSeen(*seen->target, SeenEntryOf(now.value()))) {
          return FsError{ESTALE, root.Full(move.from), std::string(kChangedSinceCheck)};
        }
      }
    }
    std::string_view to_entry(move.to);
    while (EndsWithSeparator(to_entry)) to_entry.remove_suffix(1);
    if (FsStatus folder = ForceDirectories(root, ExtractFileDir(to_entry)); !folder) return folder;
    FsResult<RootedFolders::Parent> from = root.ParentOf(move.from);
    if (!from) return from.error();
    const int from_fd = fcntl(from->fd, F_DUPFD_CLOEXEC, 0);
    if (from_fd < 0) return FsError{errno, root.Full(move.from)};
    const std::string from_name = from->name;
    FsResult<RootedFolders::Parent> at = root.ParentOf(move.to);
    FsStatus made = Ok();
    if (!at) {
      made = at.error();
    } else if (RenameNoReplaceAt(from_fd, from_name.c_str(), at->fd, at->name.c_str(), &shared_.rename_facts) != 0) {
      made = FsError{errno, root.Full(move.to)};
    } else if (durable_ != nullptr) {
      durable_->FolderChanged(from_fd, root.Full(ExtractFileDir(std::string_view(move.from).substr(
                                           0, move.from.size() - (EndsWithSeparator(move.from) ? 1 : 0)))));
      durable_->FolderChanged(at->fd, root.Full(ExtractFileDir(to_entry)));
    }
    close(from_fd);
    return made;
  }

  // A new file whose source is linked to an earlier one of the list.
  struct Linked {
    std::string line;
    std::string to;  // the earlier line
  };

  // Takes out of `lines` every file line whose source is the same file (a
  // hard link) as an earlier file line's; a line that is not contained, or
  // names one of the program's own files, stays (its work fails it).
  std::vector<Linked> TakeLinked(std::vector<std::string>& lines) {
    std::vector<Linked> linked;
    std::unordered_map<uint64_t, std::unordered_map<uint64_t, size_t>> first;  // device, inode -> line index
    std::vector<bool> taken(lines.size(), false);
    RootedFolders& source = lane_.source();
    for (size_t i = 0; i < lines.size(); ++i) {
      const std::string& line = lines[i];
      if (EndsWithSeparator(line) || !IsContainedLine(line)) continue;
      const std::string destination = shared_.destination_root + line;
      if (std::any_of(shared_.own_paths.begin(), shared_.own_paths.end(),
                      [&](const std::string& own) { return IsAtOrBelow(destination, own); })) {
        continue;
      }
      FsResult<struct stat> st = source.Stat(line);
      if (!st || !S_ISREG(st->st_mode) || st->st_nlink < 2) continue;
      auto [at, added] = first[static_cast<uint64_t>(st->st_dev)].emplace(static_cast<uint64_t>(st->st_ino), i);
      if (added) continue;
      linked.push_back({line, lines[at->second]});
      taken[i] = true;
    }
    if (linked.empty()) return linked;
    size_t kept = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (taken[i]) continue;
      if (kept != i) lines[kept] = std::move(lines[i]);
      ++kept;
    }
    lines.resize(kept);
    return linked;
  }

  // Links each taken line to the copy of its earlier line, never over
  // anything, in the order of the list (a stop leaves the rest in it).
  void LinkTaken(PhaseState& state, const std::vector<Linked>& linked) {
    size_t i = 0;
    for (; i < linked.size() && !state.stopped; ++i) {
      if (Poll()) {
        state.stopped = true;
        break;
      }
      feedback_.StepProgress();
      const std::string& line = linked[i].line;
      feedback_.ShowStatus(std::string(state.texts.status) + shared_.destination_root + line);
      const FsStatus made = LinkOne(linked[i].to, line);
      TellOutcome(state, line, BytesOf(state.texts.list, line),
                  made ? std::nullopt : std::optional<FsError>(made.error()));
    }
    for (; i < linked.size(); ++i) feedback_.AppendLine(LinesOf(state.texts.list), linked[i].line);
  }

  FsStatus LinkOne(const std::string& to, const std::string& line) {
    RootedFolders& root = lane_.destination();
    if (FsStatus folder = ForceDirectories(root, ExtractFileDir(line)); !folder) return folder;
    FsResult<RootedFolders::Parent> from = root.ParentOf(to);
    if (!from) return from.error();
    // The descriptor of the earlier line's folder stays valid only until the
    // next lookup: it is kept apart.
    const int from_fd = fcntl(from->fd, F_DUPFD_CLOEXEC, 0);
    if (from_fd < 0) return FsError{errno, root.Full(to)};
    const std::string from_name = from->name;
    FsResult<RootedFolders::Parent> at = root.ParentOf(line);
    FsStatus made = Ok();
    if (!at) {
      made = at.error();
    } else if (linkat(from_fd, from_name.c_str(), at->fd, at->name.c_str(), 0) != 0) {
      made = FsError{errno, root.Full(line)};
    } else if (durable_ != nullptr) {
      durable_->FolderChanged(at->fd, root.Full(ExtractFileDir(line)));
    }
    close(from_fd);
    return made;
  }

  // The bytes the Check recorded for `line`, or 0.
  uint64_t BytesOf(ResultList list, const std::string& line) const {
    if (facts_ == nullptr) return 0;
    const std::optional<EntryFacts> found = facts_->Find(list, line);
    return found && found->size ? *found->size : 0;
  }

  // The workers take the entries; this thread tells each in the order of
  // the list once its work is over (its progress step, its status, its log
  // line), shows the status of the earliest entry at work and the bytes of
  // its copy, and polls the host at least every kPollEvery. A stop seen at
  // any poll ends the phase: nothing is started after it.
  void Work(PhaseState& state) {
    const size_t count = state.lines.size();
    bool over = false;
    try {
      pool_.Begin(state.texts.list, state.lines, fold_case_, kMostAhead);
      while (!over) {
        outcomes_.clear();
        progress_.clear();
        over = pool_.Collect(outcomes_, progress_, last_poll_ + kPollEvery);
        for (EntryPool::Outcome& outcome : outcomes_) {
          Slot& slot = SlotOf(state, outcome.index);
          slot.finished = true;
          slot.unreached = outcome.unreached;
          slot.failure = std::move(outcome.failure);
        }
        // What the copy of the next entry to tell made, before it is told.
        ShowAtWork(state);
        TellFinished(state);
        pool_.AllowUpTo(state.told + kMostAhead);
        if (state.told < count && pool_.FirstAtWork() == state.told) ShowStatusOf(state, state.told);
        if (std::chrono::steady_clock::now() - last_poll_ >= kPollEvery || over) {
          if (Poll() && !pool_.stopped()) pool_.Stop();
        }
      }
    } catch (...) {
      // The entries at work finish first (they use the lines); then what was
      // not told stays in the list.
      pool_.Stop();
      std::vector<EntryPool::Outcome> outcomes;
      std::vector<EntryPool::Progress> progress;  // not told: the host failed
      while (!pool_.Collect(outcomes, progress, std::chrono::steady_clock::now() + kPollEvery)) {
        progress.clear();
      }
      for (size_t i = state.told; i < count; ++i) state.unreached.push_back(i);
      KeepUnreached(state);
      throw;
    }
    // A stop, however late, is a stop; what it left is not reached.
    if (pool_.stopped()) state.stopped = true;
    for (; state.told < count; ++state.told) {
      Slot* slot = state.slots.empty() ? nullptr : &state.slots.front();
      if (slot != nullptr && slot->finished && !slot->unreached) {
        Tell(state, state.told, slot->failure);
      } else {
        state.unreached.push_back(state.told);
      }
      if (!state.slots.empty()) state.slots.pop_front();
    }
    KeepUnreached(state);
  }

  Slot& SlotOf(PhaseState& state, size_t index) {
    while (state.slots.size() <= index - state.told) state.slots.emplace_back();
    return state.slots[index - state.told];
  }

  // Tells the entries from `told` on whose outcomes came, in the order of
  // the list; an unreached one waits for the end of the phase.
  void TellFinished(PhaseState& state) {
    while (!state.slots.empty() && state.slots.front().finished && !state.slots.front().unreached) {
      Tell(state, state.told, state.slots.front().failure);
      state.slots.pop_front();
      ++state.told;
    }
  }

  // The bytes of the large copy of the earliest entry not told (its status
  // first); those of later entries' copies are not told.
  void ShowAtWork(PhaseState& state) {
    for (const EntryPool::Progress& p : progress_) {
      if (p.index != state.told) continue;
      ShowStatusOf(state, p.index);
      feedback_.ShowCopiedBytes(p.copied, p.size);
      OverallProgress at_work = overall_;
      at_work.bytes_done += std::min<uint64_t>(p.copied, BytesAt(state, p.index));
      feedback_.ShowOverallProgress(at_work);
    }
  }

  void ShowStatusOf(PhaseState& state, size_t index) {
    if (state.status_of == index) return;
    state.status_of = index;
    status_.assign(state.texts.status).append(RootOf(state.texts.list)).append(state.lines[index]);
    feedback_.ShowStatus(status_);
  }

  bool Poll() {
    last_poll_ = std::chrono::steady_clock::now();
    return feedback_.PumpAndCheckStop();
  }

  const std::string& RootOf(ResultList list) const {
    return list == ResultList::Delete ? shared_.target_root : shared_.destination_root;
  }

  // The entry's progress step, its status (once), its log line, and, when
  // it failed, its line back in its list.
  void Tell(PhaseState& state, size_t index, const std::optional<FsError>& failure) {
    feedback_.StepProgress();
    ShowStatusOf(state, index);
    TellOutcome(state, state.lines[index], BytesAt(state, index), failure);
  }

  static uint64_t BytesAt(const PhaseState& state, size_t index) {
    return index < state.bytes.size() ? state.bytes[index] : 0;
  }

  // The log line of `line`'s outcome (its `bytes` counted), its line back
  // in its list when it failed, and what is told of it.
  void TellOutcome(PhaseState& state, const std::string& line, uint64_t bytes, const std::optional<FsError>& failure) {
    const std::string destination = RootOf(state.texts.list) + line;
    ++overall_.entries_done;
    overall_.bytes_done += bytes;
    feedback_.ShowOverallProgress(overall_);
    if (!failure) {
      ++state.done;
      state.bytes_done += bytes;
      feedback_.AppendLine(LineList::RunLog, std::string(state.texts.success) + destination);
      if (durable_ != nullptr && !shared_.dry_run) durable_done_.emplace_back(state.texts.list, line);
      if (observer_ != nullptr) observer_->EntryDone(state.texts.list, line, destination);
    } else {
      ++state.failed;
      feedback_.AppendLine(LinesOf(state.texts.list), line);
      const std::string log_line = std::string(state.texts.failure) + destination;
      feedback_.AppendLine(LineList::RunLog, log_line);
      if (failures_ != nullptr) failures_->EntryFailed(log_line, *failure);
      if (observer_ != nullptr) observer_->EntryFailed(state.texts.list, line, destination, *failure);
    }
  }

  // The entries not reached stay in the list, after the failed ones and in
  // their order, for the next Sync.
  void KeepUnreached(const PhaseState& state) {
    const LineList list = LinesOf(state.texts.list);
    std::vector<size_t> unreached = state.unreached;
    std::sort(unreached.begin(), unreached.end());
    for (const size_t i : unreached) feedback_.AppendLine(list, state.lines[i]);
  }

  // Where the versions went, and the bound on them.
  void FinishVersions(RunSummary& summary) {
    const std::string dated = versions_->DatedFolder();
    summary.versions_folder = dated;
    if (!dated.empty()) feedback_.AppendLine(LineList::RunLog, "【旧版本】" + dated);
    for (const VersionStore::Pruned& pruned : versions_->Prune(keep_, started_, guarded_)) {
      if (!pruned.failure) {
        feedback_.AppendLine(LineList::RunLog, "----  清理旧版本 " + pruned.path);
        continue;
      }
      ++summary.other_failures;
      const std::string line = "失败  清理旧版本 " + pruned.path;
      feedback_.AppendLine(LineList::RunLog, line);
      if (failures_ != nullptr) failures_->EntryFailed(line, *pruned.failure);
    }
    const MetadataLosses losses = versions_->Losses();
    if (failures_ != nullptr && losses.any()) failures_->MetadataNotKept(versions_->versions_root(), losses);
  }

  // Success means on the disk: a flush that fails is a failure of the run,
  // and every entry done at or below a folder whose flush failed goes back
  // into its list, since what was made or removed there may not be on the
  // disk.
  void FinishDurable(RunSummary& summary) {
    std::vector<std::string> failed_folders;
    const FsStatus flushed = durable_->Finish(&failed_folders);
    if (flushed) return;
    ++summary.other_failures;
    const std::string line = "失败  写入磁盘 " + flushed.error().path;
    feedback_.AppendLine(LineList::RunLog, line);
    if (failures_ != nullptr) failures_->EntryFailed(line, flushed.error());
    for (const auto& [list, entry] : durable_done_) {
      if (!DependsOnFailedFlush(RootOf(list) + CanonicalLine(entry), failed_folders)) continue;
      const std::string destination = RootOf(list) + entry;
      feedback_.AppendLine(LinesOf(list), entry);
      if (observer_ != nullptr) observer_->EntryFailed(list, entry, destination, flushed.error());
    }
  }

  const SyncSetting& setting_;
  RunFeedback& feedback_;
  FailureSink* failures_;
  RunObserver* const observer_;
  const KeepVersionsRule keep_;
  const LocalTime started_;
  // What the bound on the versions never removes: the roots and the
  // program's own files (resolved).
  const std::vector<std::string> guarded_;
  std::unique_ptr<DurableWrites> durable_;  // a durable run
  std::unique_ptr<DurableWrites> versions_durable_;  // a plain run's versions on another file system
  std::unique_ptr<VersionStore> versions_;  // a run that keeps versions
  SyncShared shared_;
  SyncLane lane_;  // the run's own thread: the folders' final metadata
  const bool fold_case_;
  EntryPool pool_;
  std::vector<EntryPool::Outcome> outcomes_;
  std::vector<EntryPool::Progress> progress_;
  std::chrono::steady_clock::time_point last_poll_{};
  std::string status_;
  // The entries a durable run did, for the folders whose flush fails.
  std::vector<std::pair<ResultList, std::string>> durable_done_;
  // Lines kept out of this run's phases, to go back into their lists.
  std::vector<std::pair<ResultList, std::string>> held_back_;
  std::optional<std::vector<std::string>> taken_[3];  // a list not yet at its phase
  PlanFacts* const facts_;  // the Check's records, or null
  std::vector<PlanMove>* moves_ = nullptr;  // the Check's moves, or null
  OverallProgress overall_;
};

}  // namespace

std::string_view QuestionText(SyncQuestion question) {
  switch (question) {
    case SyncQuestion::Delete: return "将删除所有多余目标文件，是否确认要进行同步?";
    case SyncQuestion::Deploy: return "是否确认要在发布目录中生成更新文件?";
    case SyncQuestion::Update: return "是否确认要进行更新?";
  }
  return {};
}

std::variant<SyncJob, Refusal> PrepareSync(const SyncSetting& setting, const RunMemory& roots, bool dry_run) {
  // Without a Check behind it a Sync would join the lines to nothing, or to
  // roots that mean another tree from another working folder, and an empty
  // deploy folder would become the root of the file system.
  const auto absolute = [](const std::string& root) { return !root.empty() && root.front() == '/'; };
  if (!absolute(roots.SourceRoot) || !absolute(roots.TargetRoot)) return Refusal{RefusalKind::NoCheck, {}};
  SyncJob job;
  job.source_root = roots.SourceRoot;
  job.target_root = roots.TargetRoot;
  job.destination_root = roots.TargetRoot;
  if (setting.UpdateToOther) {
    const std::string typed = Trim(setting.deploy);
    if (typed.empty()) return Refusal{RefusalKind::NoDeploy, {}};
    FsResult<std::string> resolved = ResolveFolder(typed);
    if (!resolved) return Refusal{RefusalKind::NoDeploy, {typed}};
    // Deploying into the source (or around it) would feed the next Check.
    if (PlaceFolders(resolved.value(), roots.SourceRoot) != Placement::Apart) {
      return Refusal{RefusalKind::DeployNested, {typed, roots.SourceRoot}};
    }
    job.deploy_root = std::move(resolved.value());
    job.destination_root = job.deploy_root;
  }
  if (setting.Backup) {
    FsResult<VersionsPlace> versions = VersionsPlaceOf(setting, job.destination_root);
    const std::string given = Trim(setting.BackupDir);
    if (!versions) return Refusal{RefusalKind::NoVersionsFolder, {given}};
    if (!versions->inside_tree) {
      if (PlaceFolders(versions->folder, roots.SourceRoot) != Placement::Apart) {
        return Refusal{RefusalKind::VersionsNested, {given, roots.SourceRoot}};
      }
      for (const std::string* written : {&job.target_root, &job.deploy_root}) {
        if (written->empty()) continue;
        const Placement placed = PlaceFolders(versions->folder, *written);
        if (placed == Placement::Same || placed == Placement::FirstInsideSecond) {
          return Refusal{RefusalKind::VersionsInTarget, {given}};
        }
      }
    }
    job.versions = std::move(versions.value());
  }
  // A dry run writes nothing: nothing to keep, nothing to flush.
  job.keep_versions = setting.Backup && !dry_run;
  job.durable = !dry_run && DurableFor(setting.Durable, job.destination_root);
  job.fold_case = FoldsCase(job.destination_root);
  job.target_files = roots.TargetFiles;
  job.question = setting.UpdateToOther ? SyncQuestion::Deploy
                 : setting.FileDelete  ? SyncQuestion::Delete
                                       : SyncQuestion::Update;
  return job;
}

RunSummary RunSync(const SyncSetting& setting, const SyncJob& job, RunFeedback& feedback, const RunOptions& options,
                   const Clock& clock, const RunSeams& seams) {
  // The folders of versions are the program's own: no entry writes or
  // removes anything there.
  // The host's own paths are resolved once below, for both uses; these are
  // added to them, each once (without a deploy the target is the
  // destination).
  std::vector<std::string> versions_places;
  const auto add_place = [&](std::string own) {
    while (own.size() > 1 && EndsWithSeparator(own)) own.pop_back();
    if (std::find(versions_places.begin(), versions_places.end(), own) == versions_places.end()) {
      versions_places.push_back(std::move(own));
    }
  };
  for (const std::string* root : {&job.target_root, &job.destination_root}) add_place(TreeVersionsPlace(*root).folder);
  if (setting.Backup && !job.versions.inside_tree) add_place(job.versions.folder);

  // The guard against mass deletion holds whatever the host asked: a Sync
  // over the limit does nothing at all. The lists are taken whole (never
  // copied) and given to the phases, or back to the host where refused.
  std::vector<std::string> lists[3];
  for (ResultList list : kResultLists) {
    if (TakesList(setting, list)) lists[static_cast<int>(list)] = feedback.TakeList(list);
  }
  const PlanOverview overview = DescribePlan(setting, job, lists, options.facts);
  // Until the phases hold the lists, a refusal or a failure gives them back
  // as they were.
  bool handed = false;
  const auto give_back = [&] {
    if (handed) return;
    handed = true;
    for (ResultList list : kResultLists) {
      for (const std::string& line : lists[static_cast<int>(list)]) feedback.AppendLine(LinesOf(list), line);
    }
  };
  if (std::optional<Refusal> refused = DeletionRefusal(setting, overview)) {
    give_back();
    RunSummary summary;
    summary.refusal = std::move(refused);
    return summary;
  }

  RunSummary summary;
  summary.source_root = job.source_root;
  summary.target_root = job.target_root;
  summary.deploy_root = job.deploy_root;
  summary.destination_root = job.destination_root;
  summary.started = clock.Now();
  bool completed = false;
  try {
    completed = RunInFrame(feedback, summary.started, clock, [&] {
      std::vector<std::string> own = ResolveOwnPaths(options.own_paths);
      std::vector<std::string> guarded = own;
      for (const std::string* root : {&job.source_root, &job.target_root, &job.deploy_root}) {
        if (!root->empty()) guarded.push_back(*root);
      }
      for (std::string& place : ResolveOwnPaths(versions_places)) own.push_back(std::move(place));
      SyncPhases phases(setting, job, feedback, summary.started, options, std::move(own), std::move(guarded), seams);
      phases.Hand(lists);
      handed = true;
      phases.Plan(overview);
      return phases.Run(summary);
    });
  } catch (...) {
    give_back();
    throw;
  }
  summary.outcome = completed ? RunOutcome::Completed : RunOutcome::Stopped;
  summary.elapsed_ms = clock.Now().ms - summary.started.ms;
  return summary;
}

RunSummary RunSync(const SyncSetting& setting, const RunMemory& roots, RunFeedback& feedback,
                   const RunOptions& options, const Clock& clock, const RunSeams& seams) {
  std::variant<SyncJob, Refusal> prepared = PrepareSync(setting, roots, options.dry_run);
  if (Refusal* refusal = std::get_if<Refusal>(&prepared)) {
    RunSummary summary;
    summary.refusal = std::move(*refusal);
    return summary;
  }
  return RunSync(setting, std::get<SyncJob>(prepared), feedback, options, clock, seams);
}

}  // namespace tandra
