#include "engine/check/check_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "engine/check/folder_index.h"
#include "engine/check/tree_snapshot.h"
#include "engine/fs/file_system.h"
#include "engine/fs/root_paths.h"
#include "engine/fs/text.h"
#include "engine/fs/thread_signals.h"
#include "engine/fs/time_resolution.h"
#include "engine/fs/worker_counts.h"
#include "engine/failure_sink.h"
#include "engine/plan_facts.h"
#include "engine/run_frame.h"
#include "engine/run_observer.h"
#include "engine/versions/versions_place.h"

namespace tandra {

namespace {

// The root as the user typed it (it may be a link to a folder).
bool CanListFolder(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  close(fd);
  return true;
}

constexpr std::string_view kUnreadPrefix = "失败  读取 ";
constexpr std::string_view kUnlistablePrefix = "失败  名称 ";
constexpr std::string_view kUnlistableReason = "名称中有回车或换行符，无法列入清单";

std::string WithoutTrailingSeparator(std::string path) {
  while (path.size() > 1 && EndsWithSeparator(path)) path.pop_back();
  return path;
}

std::string CountTitle(ResultList list, size_t count) {
  return std::string(BaseTitle(list)) + " 数量:" + std::to_string(count);
}

// Whether an entry of the target is absent from the source, as the
// source's snapshot has it: Unknown counts as present, so that a part of the
// source that could not be read never leads to a deletion.
bool AbsentAs(bool folder, TreeSnapshot::Presence there) {
  if (there == TreeSnapshot::Presence::Unknown) return false;
  return folder ? there != TreeSnapshot::Presence::Folder : there != TreeSnapshot::Presence::NonFolder;
}

// The delete pass's lookups in the source's snapshot, made ahead by helper
// threads a stride of the target's walk at a time while the run's thread
// goes through the entries in their order. Each entry gets its answer: there
// in the source; absent and, asked of the file system now, absent still
// (Confirm), to be listed; or not answered without reading or waiting
// (FindReadIn), for the run's thread to look up itself. A stride that no
// helper has taken yet when the run's thread reaches it is looked up right
// there.
class AbsenceAhead {
  static_assert(WalkIndex::kStride % 64 == 0, "a stride's marks are whole words");

 public:
  enum class Answer { Present, Ask, Gone, KindDiffers };

  AbsenceAhead(const WalkIndex& index, const TreeSnapshot& source, const std::string& target_root, int helpers)
      : index_(index), source_(source), target_root_(target_root), states_(index.strides()),
        ask_((index.size() + 63) / 64), gone_(ask_.size()), differs_(ask_.size()) {
    if (index.strides() < 2) helpers = 0;  // not worth a thread
    const StopSignalsBlocked blocked;  // the signals stay with the run's thread
    try {
      for (int i = 0; i < helpers; ++i) {
        helpers_.emplace_back([this](std::stop_token stop) {
          Lookups mine;
          while (!stop.stop_requested()) {
            const size_t k = next_.fetch_add(1, std::memory_order_relaxed);
            if (k >= states_.size()) return;
            Take(k, mine);
          }
        });
      }
    } catch (const std::system_error&) {
      // Fewer helpers (none, at worst): the run's thread looks up the rest.
    }
  }
  // Stops the helpers at their next stride and joins them.
  ~AbsenceAhead() {
    for (std::jthread& helper : helpers_) helper.request_stop();
  }
  AbsenceAhead(const AbsenceAhead&) = delete;
  AbsenceAhead& operator=(const AbsenceAhead&) = delete;

  // The answer for entry `n` of the walk (in its order).
  Answer Of(size_t n) {
    const size_t k = n / WalkIndex::kStride;
    if (k != ready_stride_) {
      if (!Take(k, own_)) {
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [&] { return states_[k].load(std::memory_order_acquire) == kDone; });
      }
      ready_stride_ = k;
    }
    const uint64_t bit = uint64_t{1} << (n % 64);
    if ((ask_[n / 64] & bit) != 0) return Answer::Ask;
    if ((gone_[n / 64] & bit) != 0) return Answer::Gone;
    if ((differs_[n / 64] & bit) != 0) return Answer::KindDiffers;
    return Answer::Present;
  }

 private:
  static constexpr int kFree = 0, kTaken = 1, kDone = 2;

  // What a thread keeps from one entry to the next.
  struct Lookups {
    TreeSnapshot::ReadLookups found;
    TreeSnapshot::Confirming confirming;
    std::string path;
  };

  // Looks up stride k where no one has taken it; false where someone had.
  bool Take(size_t k, Lookups& mine) {
    int expected = kFree;
    if (!states_[k].compare_exchange_strong(expected, kTaken, std::memory_order_acq_rel)) return false;
    size_t n = k * WalkIndex::kStride;
    const size_t end = std::min(index_.size(), n + WalkIndex::kStride);
    // (Strides are whole words of the marks: no two threads write one.)
    for (auto it = index_.StrideBegin(k); n < end; ++it, ++n) {
      const WalkEntry walked = *it;
      const TreeSnapshot::Folder& folder = *walked.folder;
      const std::optional<TreeSnapshot::Lookup> found =
          source_.FindReadIn(std::string_view(folder.path).substr(target_root_.size()),
                             folder.NameOf(folder.entries[walked.index]), mine.found);
      const uint64_t bit = uint64_t{1} << (n % 64);
      if (!found) {
        ask_[n / 64] |= bit;
        continue;
      }
      if (!AbsentAs(walked.as_folder, found->presence)) continue;
      PathOf(walked, mine.path);
      const TreeSnapshot::Presence now =
          source_.ConfirmFrom(std::string_view(mine.path).substr(target_root_.size()), mine.confirming);
      if (!AbsentAs(walked.as_folder, now)) continue;
      (now == TreeSnapshot::Presence::Missing ? gone_ : differs_)[n / 64] |= bit;
    }
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      states_[k].store(kDone, std::memory_order_release);
    }
    done_.notify_all();
    return true;
  }

  const WalkIndex& index_;
  const TreeSnapshot& source_;
  const std::string& target_root_;
  std::vector<std::atomic<int>> states_;  // of each stride: kFree, kTaken, kDone
  // A bit an entry: to be asked by the run's thread; gone from the source;
  // of another kind there.
  std::vector<uint64_t> ask_, gone_, differs_;
  std::atomic<size_t> next_{0};           // the next stride for a helper to try
  std::mutex mutex_;
  std::condition_variable done_;
  Lookups own_;  // the run's thread's
  size_t ready_stride_ = SIZE_MAX;
  std::vector<std::jthread> helpers_;  // last: joined before the rest goes
};

class CheckPasses {
 public:
  CheckPasses(const SyncSetting& setting, RunFeedback& feedback, const CheckJob& job,
              const std::vector<std::string>& own_paths, FailureSink* failures, ReadSeam* seam,
              RunObserver* observer, PlanFacts* facts, std::vector<PlanMove>* moves)
      : setting_(setting), feedback_(feedback), observer_(observer), facts_(facts), source_root_(job.source_root),
        target_root_(job.target_root), source_typed_(job.source_typed), target_typed_(job.target_typed),
        own_paths_(own_paths), offset_ms_(CurrentUtcOffsetMs()),
        times_{setting.ModifyWindow >= 0 ? kExactResolutionMs : TimeResolutionMsOfFolder(target_root_),
               setting.ModifyWindow},
        filters_(PrepareFilters(setting.FileTypeInclude, setting.FileTypeExcept, setting.dirInclude,
                                setting.dirExcept)),
        failures_(failures), seam_(seam), moves_(moves) {}

  // Returns false when a stop request ended the run. What the Check saw of
  // the entries it listed is gathered at its end, also after a stop.
  bool Run() {
    std::optional<TreeSnapshot> source_tree, target_tree;
    // After the snapshots, so that it is joined before they go, however the
    // passes end.
    std::jthread early_gather;
    early_gather_ = &early_gather;
    const bool finished = RunPasses(source_tree, target_tree);
    Gather();
    return finished;
  }

 private:
  bool RunPasses(std::optional<TreeSnapshot>& source_slot, std::optional<TreeSnapshot>& target_slot) {
    feedback_.AppendLine(LineList::RunLog, "■ 检查...");
    for (ResultList list : {ResultList::New, ResultList::Update, ResultList::Delete}) {
      feedback_.ClearList(list);
      feedback_.SetListTitle(list, BaseTitle(list));
    }
    // Both trees are read ahead from the start; the walks below take them in
    // the scan's order and poll for a stop at every folder, as the scan does.
    // As many readers per tree as hide its file system's waits, or as the
    // usable processors run where reading keeps them busy.
    const int source_workers = ReadAheadWorkersFor(source_root_);
    TreeSnapshot& source_tree =
        source_slot.emplace(source_root_, source_workers, AdmittedByTypes, &filters_, seam_);
    TreeSnapshot& target_tree =
        target_slot.emplace(target_root_, ReadAheadWorkersFor(target_root_), AdmittedByTypes, &filters_, seam_);
    source_tree_ = &source_tree;
    target_tree_ = &target_tree;
    // The records are gathered once both trees are read: every processor is free.
    gather_workers_ = std::max(ReadAheadWorkersFor(target_root_), UsableCores());
    target_keeps_inodes_ = KeepsInodeNumbers(target_root_);
    // A stop reaches the run while it waits for a folder, or reads a large
    // one itself: both reads end, and the run's next poll answers it.
    for (TreeSnapshot* tree : {&source_tree, &target_tree}) {
      tree->SetWaitPoll([this, &source_tree, &target_tree] {
        if (!feedback_.PumpAndCheckStop()) return false;
        source_tree.Cancel();
        target_tree.Cancel();
        return true;
      });
    }

    feedback_.ShowStatus("生成源文件索引...");
    WalkIndex source_index;
    std::vector<UnreadFolder> unread;
    std::vector<std::string> unlistable;
    WalkSnapshot(source_tree, filters_, source_index, ScanSwitches{true, false, true}, feedback_, own_paths_,
                 &unread, &unlistable, source_typed_);
    Report(unread, false);
    Report(unlistable);
    // The source is read to its end: its readers go on with the target.
    target_tree.AddWorkers(source_workers);
    feedback_.BeginProgress(static_cast<int>(source_index.size()));
    if (!PassOne(source_index, target_tree)) return false;
    feedback_.SetListTitle(ResultList::New, CountTitle(ResultList::New, new_count_));
    feedback_.SetListTitle(ResultList::Update, CountTitle(ResultList::Update, update_count_));
    WalkIndex().swap(source_index);
    GatherEarly();

    feedback_.ShowStatus("生成更多目标文件索引...");
    WalkIndex target_index;
    WalkSnapshot(target_tree, filters_, target_index, ScanSwitches{true, true, true}, feedback_, own_paths_,
                 &unread, &unlistable, target_typed_);
    Report(unread, true);
    Report(unlistable);
    feedback_.BeginProgress(static_cast<int>(target_index.size()));
    if (!PassTwo(target_index, source_tree)) return false;
    feedback_.SetListTitle(ResultList::Delete, CountTitle(ResultList::Delete, delete_count_));
    titles_set_ = true;
    return true;
  }

 public:
  // What the run found, however it ended.
  void Count(RunSummary& summary) const {
    summary.Of(ResultList::New).listed = static_cast<int64_t>(new_count_);
    summary.Of(ResultList::Update).listed = static_cast<int64_t>(update_count_);
    summary.Of(ResultList::Delete).listed = static_cast<int64_t>(delete_count_);
    summary.moves.listed = moves_ != nullptr ? static_cast<int64_t>(moves_->size()) : 0;
    for (ResultList list : kResultLists) summary.Of(list).bytes = bytes_[static_cast<int>(list)];
    summary.unreadable = unread_count_;
    summary.unlistable = unlistable_count_;
    summary.target_files = target_walked_ ? target_files_ : -1;
  }

 private:
  // One run-log line per folder that could not be read wholly, so that the
  // completion is not taken for a complete result; the reasons go to the
  // sink. A target root that does not exist yet is no fault.
  void Report(std::vector<UnreadFolder>& unread, bool target) {
    for (const UnreadFolder& folder : unread) {
      if (target && folder.path == target_root_ && folder.error == ENOENT) continue;
      if (folder.error == ECANCELED) continue;  // a stop cut its read short: the run says it stopped
      const std::string line = std::string(kUnreadPrefix) + folder.path;
      feedback_.AppendLine(LineList::RunLog, line);
      ++unread_count_;
      if (failures_ != nullptr) failures_->EntryFailed(line, FsError{folder.error, folder.path});
    }
    unread.clear();
  }

  // One run-log line per entry whose name no list line can hold, so that a
  // Check that finds the trees alike does not say so while such an entry
  // differs unseen; the sink gets its real path. The line shows the CR and
  // LF of the name as "\r" and "\n": the log keeps one line per item.
  void Report(std::vector<std::string>& unlistable) {
    for (const std::string& path : unlistable) {
      std::string line(kUnlistablePrefix);
      for (const char c : path) {
        if (c == '\r') {
          line += "\\r";
        } else if (c == '\n') {
          line += "\\n";
        } else {
          line.push_back(c);
        }
      }
      feedback_.AppendLine(LineList::RunLog, line);
      ++unlistable_count_;
      if (failures_ != nullptr) failures_->NameNotListed(line, FsError{EINVAL, path, std::string(kUnlistableReason)});
    }
    unlistable.clear();
  }

  // The progress's step for `walked`, and the status naming its full path
  // where the host shows one.
  void Step(const WalkEntry& walked) {
    feedback_.StepProgress();
    if (!feedback_.ShowsStatus()) return;
    PathOf(walked, entry_);
    status_.assign("检查: ");
    status_.append(entry_);
    feedback_.ShowStatus(status_);
  }

  // The path of `walked` relative to `root`, the root of its tree: the
  // lists' line of it (in entry_, until the next call). Made only for the
  // few entries that are listed or asked of the file system.
  std::string_view Relative(const WalkEntry& walked, const std::string& root) {
    PathOf(walked, entry_);
    return std::string_view(entry_).substr(root.size());
  }

  bool PassOne(const WalkIndex& index, TreeSnapshot& target_tree) {
    for (const WalkEntry& walked : index) {
      if (feedback_.PumpAndCheckStop()) return false;
      Step(walked);
      if (walked.as_folder) {
        const TreeSnapshot::Presence there = LookUp(target_tree, walked, source_root_).presence;
        if (there != TreeSnapshot::Presence::Folder) {
          Append(ResultList::New, Relative(walked, source_root_), AbsenceReason(there));
        }
        continue;
      }
      const EntryTime time = TimeOf(walked);
      if (!time.known) continue;  // vanished since it was listed: nothing to copy
      const int64_t source_time = time.mtime_ms + offset_ms_;
      if (setting_.CheckEditTime && source_time < setting_.EditTimeFrom.ms) continue;
      const TreeSnapshot::Lookup target = LookUp(target_tree, walked, source_root_);
      if (target.presence == TreeSnapshot::Presence::NonFolder && target.has_time) {
        const bool same = times_.Same(time.mtime_ms, target.mtime_ms);
        if (RuleListsUpdate(setting_.EditTime, source_time, target.mtime_ms + offset_ms_, same)) {
          Append(ResultList::Update, Relative(walked, source_root_), RuleReason(setting_.EditTime),
                 kSourceSize | kTargetSeen, time.mtime_ms, target.mtime_ms);
        }
      } else {
        Append(ResultList::New, Relative(walked, source_root_),
               target.presence == TreeSnapshot::Presence::NonFolder ? ListReason::TargetUnknown
                                                                    : AbsenceReason(target.presence),
               kSourceSize);
      }
    }
    return true;
  }

  bool PassTwo(const WalkIndex& index, TreeSnapshot& source_tree) {
    AbsenceAhead ahead(index, source_tree, target_root_, UsableCores() - 1);
    size_t n = 0;
    for (const WalkEntry& walked : index) {
      if (feedback_.PumpAndCheckStop()) return false;
      Step(walked);
      // An entry is listed only when its counterpart is established to be
      // absent: the snapshot read every folder on the way to its end without
      // finding it, and asking the file system after that (the helpers ask
      // for the entries they found absent) answers "no such file" too.
      // Anything unknown counts as present, so a part of the source that
      // could not be read never leads to a deletion.
      const bool folder = walked.as_folder;
      if (!folder) ++target_files_;
      const auto absent = [folder](TreeSnapshot::Presence there) { return AbsentAs(folder, there); };
      switch (ahead.Of(n++)) {
        case AbsenceAhead::Answer::Present: break;
        case AbsenceAhead::Answer::Gone:
          Append(ResultList::Delete, Relative(walked, target_root_), ListReason::Missing, kTargetSeen);
          break;
        case AbsenceAhead::Answer::KindDiffers:
          Append(ResultList::Delete, Relative(walked, target_root_), ListReason::KindDiffers, kTargetSeen);
          break;
        case AbsenceAhead::Answer::Ask:
          if (absent(FindIn(source_tree, walked, target_root_).presence)) {
            const std::string_view relative = Relative(walked, target_root_);
            const TreeSnapshot::Presence now = source_tree.Confirm(relative);
            if (absent(now)) Append(ResultList::Delete, relative, AbsenceReason(now), kTargetSeen);
          }
          break;
      }
    }
    target_walked_ = true;
    return true;
  }

  // What `tree` has at the place of `walked`, an entry of the other tree
  // (whose root is `walked_root`), by the snapshot: the folder that lists it
  // and its name, as the walk has them.
  static TreeSnapshot::Lookup FindIn(TreeSnapshot& tree, const WalkEntry& walked, const std::string& walked_root) {
    const TreeSnapshot::Folder& folder = *walked.folder;
    return tree.FindIn(std::string_view(folder.path).substr(walked_root.size()),
                       folder.NameOf(folder.entries[walked.index]));
  }

  // What the snapshot has at the place of `walked` (below `walked_root` in
  // its own tree); where it could not tell (a folder on the
  // way that may be searched but not listed), what the file system answers
  // for the name itself.
  TreeSnapshot::Lookup LookUp(TreeSnapshot& tree, const WalkEntry& walked, const std::string& walked_root) {
    TreeSnapshot::Lookup found = FindIn(tree, walked, walked_root);
    if (found.presence != TreeSnapshot::Presence::Unknown) return found;
    FsResult<struct stat> st = tree.Examine(Relative(walked, walked_root));
    if (!st) {
      if (st.error().code == ENOENT) found.presence = TreeSnapshot::Presence::Missing;
      return found;
    }
    if (S_ISDIR(st->st_mode)) return {TreeSnapshot::Presence::Folder, false, 0};
    return {TreeSnapshot::Presence::NonFolder, true, MillisecondsOf(st->st_mtim)};
  }

  // What the Check saw of the entries it listed, asked of the file system
  // once the passes are over, by several threads at once (the snapshot
  // keeps no sizes: that would cost every Check memory for the few files
  // listed): the source file's bytes, the target entry to find unchanged.
  void Gather() {
    if (facts_ == nullptr) return;
    if (early_gather_->joinable()) early_gather_->join();
    for (ResultList list : kResultLists) {
      if (!gathered_[static_cast<int>(list)]) GatherList(list, gather_workers_);
    }
    if (moves_ != nullptr) FindMoves(found_, source_mtimes_);
    for (std::vector<uint8_t>& what : what_) std::vector<uint8_t>().swap(what);
    for (std::vector<EntryFacts>& found : found_) std::vector<EntryFacts>().swap(found);
    std::vector<int64_t>().swap(source_mtimes_);
  }

  // The new and updated entries are all listed once the first pass is over,
  // and their facts are gathered from then on, on threads of their own,
  // while this thread walks the target and lists what to delete. Their
  // lists' records are not touched by anything else until Gather.
  void GatherEarly() {
    if (facts_ == nullptr) return;
    const StopSignalsBlocked blocked;  // the signals stay with the run's thread
    try {
      *early_gather_ = std::jthread([this] {
        // More gatherers than processors: they share them with the passes'
        // threads while the target is walked and the deletions listed, and
        // have every one of them once the passes are over, none left idle
        // while this thread waits for them.
        const int workers = gather_workers_ + 2;
        for (ResultList list : {ResultList::New, ResultList::Update}) GatherList(list, workers);
      });
    } catch (const std::system_error&) {
      // No thread to be had: Gather takes these lists at the end.
    }
  }

  // The facts of every record of `list`, by `workers` threads at once, in
  // pieces, so that what is found waits in memory for a piece only; with the
  // moves, all of it is kept for their pairing.
  void GatherList(ResultList list, int workers) {
    const int l = static_cast<int>(list);
    std::vector<EntryFacts>& found = found_[l];
    const size_t count = what_[l].size();
    const size_t piece = moves_ != nullptr ? count : size_t{1} << 16;
    for (size_t begin = 0; begin < count; begin += piece) {
      const size_t end = std::min(count, begin + piece);
      found.assign(end - begin, EntryFacts{});
      // The new files' times, kept for the moves; the other lists have none.
      std::vector<int64_t> no_mtimes;
      const bool mtimes = moves_ != nullptr && list == ResultList::New;
      if (mtimes) source_mtimes_.assign(end - begin, 0);
      GatherPiece(list, begin, end, found, mtimes ? source_mtimes_ : no_mtimes, workers);
      for (size_t i = begin; i < end; ++i) {
        if (what_[l][i] == 0) continue;
        const EntryFacts& f = found[i - begin];
        facts_->Set(list, static_cast<uint32_t>(i), f);
        if (f.size) bytes_[l] += *f.size;
      }
      if (moves_ == nullptr) {
        found.clear();
      } else if (list == ResultList::Update) {
        std::vector<EntryFacts>().swap(found);  // the moves pair new files with deleted ones only
      }
    }
    gathered_[l] = true;
  }

  // The facts of the records [begin, end) of `list` into found[0, end -
  // begin), by several threads at once.
  void GatherPiece(ResultList list, size_t begin, size_t end, std::vector<EntryFacts>& found,
                   std::vector<int64_t>& source_mtimes, int workers) {
    const std::vector<uint8_t>& what = what_[static_cast<int>(list)];
    const auto work = [&](size_t from, size_t step) {
      for (size_t i = begin + from; i < end; i += step) {
        if (what[i] == 0) continue;
        const std::string_view line = facts_->LineOf(list, static_cast<uint32_t>(i));
        EntryFacts& facts = found[i - begin];
        if ((what[i] & kSourceSize) != 0) {
          FsResult<struct stat> st = source_tree_->StatNow(line);
          if (st && S_ISREG(st->st_mode)) {
            facts.size = static_cast<uint64_t>(st->st_size);
            if (!source_mtimes.empty()) source_mtimes[i - begin] = MillisecondsOf(st->st_mtim);
          }
        }
        // (A folder on the way swapped for a link since it was read would
        // have the Sync find another entry: it leaves it, as changed.)
        if ((what[i] & kTargetSeen) != 0) {
          if (FsResult<struct stat> st = target_tree_->StatNow(line)) {
            facts.target = SeenEntryOf(st.value());
            // Where the numbers are not kept, another number says nothing.
            if (!target_keeps_inodes_) facts.target->device = facts.target->inode = 0;
            if (list == ResultList::Delete && facts.target->kind != EntryKind::Folder) facts.size = facts.target->size;
          }
        }
      }
    };
    const size_t threads = std::clamp<size_t>((end - begin) / 256, 1, static_cast<size_t>(std::max(1, workers)));
    {
      const StopSignalsBlocked blocked;  // the signals stay with the run's thread
      std::vector<std::thread> helpers;
      size_t helped = 1;  // shares [1, helped) have threads of their own
      try {
        for (; helped < threads; ++helped) helpers.emplace_back(work, helped, threads);
      } catch (const std::system_error&) {
        // No more threads to be had: the rest are done here.
      }
      work(0, threads);
      for (size_t t = helped; t < threads; ++t) work(t, threads);
      for (std::thread& helper : helpers) helper.join();
    }
  }

  // Pairs each new file with the one target file of the delete list that
  // has its size and time (as the target keeps times), where the pairing is
  // one to one; collapses a deleted folder whose every entry moved to a new
  // folder under the same names into one move of the folder; and takes the
  // moved lines out of the two lists.
  void FindMoves(const std::vector<EntryFacts> (&found)[3], const std::vector<int64_t>& source_mtimes) {
    struct Candidate {
      std::string_view line;
      uint64_t size;
      int64_t mtime_ms;
      int matches = 0;
      size_t with = 0;
    };
    std::vector<Candidate> news, olds;
    std::unordered_map<uint64_t, std::vector<size_t>> olds_by_size;
    const std::vector<EntryFacts>& found_new = found[static_cast<int>(ResultList::New)];
    for (size_t i = 0; i < found_new.size(); ++i) {
      const EntryFacts& f = found_new[i];
      if (f.size) news.push_back({facts_->LineOf(ResultList::New, static_cast<uint32_t>(i)), *f.size, source_mtimes[i]});
    }
    const std::vector<EntryFacts>& found_old = found[static_cast<int>(ResultList::Delete)];
    for (size_t i = 0; i < found_old.size(); ++i) {
      const EntryFacts& f = found_old[i];
      if (f.size && f.target && f.target->kind == EntryKind::File) {
        olds_by_size[*f.size].push_back(olds.size());
        olds.push_back({facts_->LineOf(ResultList::Delete, static_cast<uint32_t>(i)), *f.size, f.target->mtime_ms});
      }
    }
    for (size_t n = 0; n < news.size(); ++n) {
      const auto same_size = olds_by_size.find(news[n].size);
      if (same_size == olds_by_size.end()) continue;
      for (const size_t o : same_size->second) {
        if (!times_.Same(news[n].mtime_ms, olds[o].mtime_ms)) continue;
        ++news[n].matches;
        news[n].with = o;
        ++olds[o].matches;
        olds[o].with = n;
      }
    }
    std::unordered_map<std::string_view, std::string_view> moved;  // old file line -> new file line
    for (const Candidate& n : news) {
      if (n.matches == 1 && olds[n.with].matches == 1) moved.emplace(olds[n.with].line, n.line);
    }
    if (moved.empty()) return;
    // Taken whole from the host, which then holds none of them; they go back
    // without the moved lines below.
    const std::vector<std::string> new_lines = feedback_.TakeList(ResultList::New);
    const std::vector<std::string> old_lines = feedback_.TakeList(ResultList::Delete);
    std::vector<bool> new_taken(new_lines.size(), false), old_taken(old_lines.size(), false);
    std::unordered_map<std::string_view, size_t> new_at;
    for (size_t i = 0; i < new_lines.size(); ++i) new_at.emplace(new_lines[i], i);
    // Folders first, the outermost first: a deleted folder lists its
    // entries right before itself, a new folder right after itself.
    // A folder moves whole only where nothing unlisted can lie in it, and
    // where its file system renames a folder with its contents.
    const bool filtered = !filters_.include_fragments.empty() || !filters_.exclude_fragments.empty() ||
                          filters_.include_types != "*," || !filters_.exclude_types.empty() ||
                          !RenamesFoldersWhole(target_root_);
    std::vector<size_t> folders;
    for (size_t i = 0; i < old_lines.size(); ++i) {
      if (EndsWithSeparator(old_lines[i])) folders.push_back(i);
    }
    std::stable_sort(folders.begin(), folders.end(), [&](size_t a, size_t b) { return old_lines[a].size() < old_lines[b].size(); });
    for (const size_t d : filtered ? std::vector<size_t>{} : folders) {
      if (old_taken[d]) continue;
      const std::string& from = old_lines[d];
      size_t first = d;
      while (first > 0 && old_lines[first - 1].starts_with(from)) --first;
      if (first == d) continue;  // an empty folder: nothing of it is data
      // The new folder that the first moved file's name says.
      std::string to;
      for (size_t i = first; i < d && to.empty(); ++i) {
        const auto it = moved.find(old_lines[i]);
        if (it == moved.end()) continue;
        const std::string_view suffix = std::string_view(old_lines[i]).substr(from.size());
        if (!it->second.ends_with(suffix)) break;
        to.assign(it->second.substr(0, it->second.size() - suffix.size()));
      }
      if (to.empty() || !EndsWithSeparator(to) || to == from) continue;
      const auto at = new_at.find(to);
      if (at == new_at.end() || new_taken[at->second]) continue;
      size_t last = at->second + 1;
      while (last < new_lines.size() && new_lines[last].starts_with(to)) ++last;
      if (last - at->second - 1 != d - first) continue;  // not the same entries
      bool whole = std::none_of(own_paths_.begin(), own_paths_.end(),
                                [&](const std::string& own) { return IsAtOrBelow(own, target_root_ + from); });
      for (size_t i = first; i < d && whole; ++i) {
        const std::string_view suffix = std::string_view(old_lines[i]).substr(from.size());
        const std::string there = to + std::string(suffix);
        const auto n = new_at.find(there);
        if (n == new_at.end() || n->second <= at->second || n->second >= last) {
          whole = false;
        } else if (!EndsWithSeparator(old_lines[i])) {
          const auto it = moved.find(old_lines[i]);
          whole = it != moved.end() && it->second == there;
        }
      }
      if (!whole) continue;
      for (size_t i = first; i <= d; ++i) old_taken[i] = true;
      for (size_t i = at->second; i < last; ++i) new_taken[i] = true;
      moves_->push_back({from, to});
    }
    for (size_t i = 0; i < old_lines.size(); ++i) {
      if (old_taken[i] || EndsWithSeparator(old_lines[i])) continue;
      const auto it = moved.find(old_lines[i]);
      if (it == moved.end()) continue;
      const auto n = new_at.find(it->second);
      if (n == new_at.end() || new_taken[n->second]) continue;
      old_taken[i] = new_taken[n->second] = true;
      moves_->push_back({old_lines[i], std::string(it->second)});
    }
    // The lists without the moved lines, their titles and bytes with them.
    for (ResultList list : {ResultList::New, ResultList::Delete}) {
      const std::vector<std::string>& lines = list == ResultList::New ? new_lines : old_lines;
      const std::vector<bool>& taken = list == ResultList::New ? new_taken : old_taken;
      size_t& count = list == ResultList::New ? new_count_ : delete_count_;
      count = 0;
      bytes_[static_cast<int>(list)] = 0;
      for (size_t i = 0; i < lines.size(); ++i) {
        if (taken[i]) continue;
        feedback_.AppendLine(LinesOf(list), lines[i]);
        ++count;
        if (const std::optional<EntryFacts> f = facts_->Find(list, lines[i]); f && f->size) {
          bytes_[static_cast<int>(list)] += *f->size;
        }
      }
      if (titles_set_) feedback_.SetListTitle(list, CountTitle(list, count));
    }
  }

  // Why an entry is listed when the other tree has no entry of its kind there.
  static ListReason AbsenceReason(TreeSnapshot::Presence there) {
    switch (there) {
      case TreeSnapshot::Presence::Missing: return ListReason::Missing;
      case TreeSnapshot::Presence::Unknown: return ListReason::TargetUnknown;
      case TreeSnapshot::Presence::Folder:
      case TreeSnapshot::Presence::NonFolder: break;
    }
    return ListReason::KindDiffers;
  }

  static ListReason RuleReason(int edit_time) {
    switch (edit_time) {
      case static_cast<int>(EditTimeRule::TargetOlder): return ListReason::TargetOlder;
      case static_cast<int>(EditTimeRule::TargetNewer): return ListReason::TargetNewer;
      case static_cast<int>(EditTimeRule::TargetDifferent): return ListReason::TargetDifferent;
      default: return ListReason::Always;
    }
  }

  // `what`: the facts to record of it (kSourceSize, kTargetSeen).
  void Append(ResultList list, std::string_view relative, ListReason reason, uint8_t what = 0,
              std::optional<int64_t> source_mtime_ms = std::nullopt,
              std::optional<int64_t> target_mtime_ms = std::nullopt) {
    feedback_.AppendLine(LinesOf(list), relative);
    if (facts_ != nullptr) {
      facts_->Add(list, relative, {});
      what_[static_cast<int>(list)].push_back(what);
    }
    if (observer_ != nullptr) observer_->Listed({list, relative, reason, source_mtime_ms, target_mtime_ms});
    switch (list) {
      case ResultList::New: ++new_count_; break;
      case ResultList::Update: ++update_count_; break;
      case ResultList::Delete: ++delete_count_; break;
    }
  }

  const SyncSetting& setting_;
  RunFeedback& feedback_;
  RunObserver* const observer_;
  PlanFacts* const facts_;
  const std::string& source_root_;
  const std::string& target_root_;
  const std::string& source_typed_;
  const std::string& target_typed_;
  TreeSnapshot* source_tree_ = nullptr;
  TreeSnapshot* target_tree_ = nullptr;
  const std::vector<std::string>& own_paths_;
  const int64_t offset_ms_;
  const TimeComparison times_;  // of the target's file system, or as the user set it
  const PreparedFilters filters_;
  FailureSink* failures_;
  ReadSeam* seam_;
  std::string status_;
  std::string entry_;  // the full path of the entry at hand
  size_t new_count_ = 0;
  size_t update_count_ = 0;
  size_t delete_count_ = 0;
  uint64_t bytes_[3] = {0, 0, 0};
  static constexpr uint8_t kSourceSize = 1;
  static constexpr uint8_t kTargetSeen = 2;
  // The facts to gather at the end of each record of each list: a byte a
  // record, by its index.
  std::vector<uint8_t> what_[3];
  int gather_workers_ = 1;
  std::jthread* early_gather_ = nullptr;  // Run's thread of GatherEarly
  bool gathered_[3] = {false, false, false};  // the lists whose facts are gathered
  // What was gathered of each list (the moves pair the new and the deleted
  // entries' facts), and the new files' times with the moves.
  std::vector<EntryFacts> found_[3];
  std::vector<int64_t> source_mtimes_;
  bool target_keeps_inodes_ = true;  // KeepsInodeNumbers of the target
  std::vector<PlanMove>* moves_ = nullptr;  // with DetectMoves
  bool titles_set_ = false;  // the delete pass went to its end and titled the lists
  int64_t target_files_ = 0;
  bool target_walked_ = false;  // the delete pass went to its end
  int64_t unread_count_ = 0;
  int64_t unlistable_count_ = 0;
};

}  // namespace

std::variant<CheckJob, Refusal> PrepareCheck(const SyncSetting& setting) {
  const std::string source = Trim(setting.source);
  const std::string target = Trim(setting.target);
  if (source.empty()) return Refusal{RefusalKind::NoSource, {}};
  if (target.empty()) return Refusal{RefusalKind::NoTarget, {}};
  FsResult<std::string> source_root = ResolveFolder(source);
  if (!source_root) return Refusal{RefusalKind::SourceUnreadable, {source}};
  FsResult<std::string> target_root = ResolveFolder(target);
  if (!target_root) return Refusal{RefusalKind::TargetInvalid, {target}};
  // Each Sync would copy the tree into itself once more.
  if (PlaceFolders(source_root.value(), target_root.value()) != Placement::Apart) {
    return Refusal{RefusalKind::RootsNested, {source, target}};
  }
  // A source that is missing or unreadable (an unmounted drive) would put
  // every target entry into the delete list; refuse it like an empty field.
  if (!CanListFolder(source_root.value())) return Refusal{RefusalKind::SourceUnreadable, {source}};
  return CheckJob{std::move(source_root.value()), std::move(target_root.value()), IncludeTrailingPathDelimiter(source),
                  IncludeTrailingPathDelimiter(target)};
}

RunSummary RunCheck(const SyncSetting& setting, const CheckJob& job, RunFeedback& feedback,
                    const RunOptions& options, const Clock& clock, const RunSeams& seams) {
  // The program's own files, and every folder of versions the trees may hold.
  std::vector<std::string> own_paths = ResolveOwnPaths(options.own_paths);
  for (const std::string* root : {&job.source_root, &job.target_root}) {
    own_paths.push_back(WithoutTrailingSeparator(TreeVersionsPlace(*root).folder));
  }
  if (setting.Backup) {
    FsResult<VersionsPlace> versions = VersionsPlaceOf(setting, job.target_root);
    if (versions && !versions->inside_tree) own_paths.push_back(WithoutTrailingSeparator(versions->folder));
  }
  RunSummary summary;
  summary.source_root = job.source_root;
  summary.target_root = job.target_root;
  summary.destination_root = job.target_root;
  summary.started = clock.Now();
  std::optional<CheckPasses> passes;
  if (options.facts != nullptr) options.facts->Clear();
  if (options.moves != nullptr) options.moves->clear();
  const bool completed = RunInFrame(feedback, summary.started, clock, [&] {
    passes.emplace(setting, feedback, job, own_paths, options.failures, seams.read, options.observer, options.facts,
                   setting.DetectMoves && options.facts != nullptr ? options.moves : nullptr);
    return passes->Run();
  });
  passes->Count(summary);
  summary.elapsed_ms = clock.Now().ms - summary.started.ms;
  summary.outcome = completed ? RunOutcome::Completed : RunOutcome::Stopped;
  return summary;
}

RunSummary RunCheck(const SyncSetting& setting, RunFeedback& feedback, const RunOptions& options,
                    const Clock& clock, const RunSeams& seams) {
  std::variant<CheckJob, Refusal> prepared = PrepareCheck(setting);
  if (Refusal* refusal = std::get_if<Refusal>(&prepared)) {
    RunSummary summary;
    summary.refusal = std::move(*refusal);
    return summary;
  }
  return RunCheck(setting, std::get<CheckJob>(prepared), feedback, options, clock, seams);
}

}  // namespace tandra
