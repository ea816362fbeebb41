// The Sync with several entries at work at once: everything the host sees
// (log lines, statuses, progress steps, lists written back, failures told)
// is what one job gives, folders are made before what goes into them and
// removed only after what was in them, and a stop is answered at the next
// entry while the entries at work finish or, if large, are abandoned.
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/fs/durable_writes.h"
#include "engine/fs/file_copy.h"
#include "engine/fs/temp_name.h"
#include "engine/fs/worker_counts.h"
#include "engine/sync/sync_entry.h"
#include "engine/sync/sync_run.h"
#include "tests/support/one_processor.h"
#include "tests/support/recording_feedback.h"
#include "tests/support/temp_tree.h"

namespace tandra {
namespace {

using test::Node;
using test::RecordingFeedback;
using test::TempTree;
using test::UtcNs;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Holds the entries named in `held` at their start until Release(); records
// when each entry starts and ends, in the order the threads get there.
class HoldingSeam final : public EntrySeam {
 public:
  void BeforeEntry(ResultList, std::string_view line) override {
    std::unique_lock<std::mutex> lock(mutex_);
    events_.push_back("start " + std::string(line));
    ++running_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return held_.count(std::string(line)) == 0; });
  }
  void AfterEntry(ResultList, std::string_view line) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back("end " + std::string(line));
    --running_;
    changed_.notify_all();
  }
  // The entries that have started and not ended.
  std::set<std::string> Running() {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::set<std::string> running;
    for (const std::string& event : events_) {
      if (event.starts_with("start ")) running.insert(event.substr(6));
      if (event.starts_with("end ")) running.erase(event.substr(4));
    }
    return running;
  }

  // The run stops when an entry whose line starts with `stop_at` is about
  // to start, as a stop seen there would stop it, once every held entry has
  // started and every entry of `stop_after` has ended (a guard time only:
  // the other workers take them); every held entry is released then.
  bool StopAt(Moment moment, ResultList, std::string_view line) override {
    if (moment != Moment::Start || stop_at.empty() || !line.starts_with(stop_at)) return false;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait_for(lock, std::chrono::seconds(20), [this] {
        const auto seen = [this](const std::string& event) {
          return std::find(events_.begin(), events_.end(), event) != events_.end();
        };
        for (const std::string& held : held_) {
          if (!seen("start " + held)) return false;
        }
        for (const std::string& done : stop_after) {
          if (!seen("end " + done)) return false;
        }
        return true;
      });
    }
    ReleaseAll();
    return true;
  }
  std::string stop_at;
  std::vector<std::string> stop_after;

  void Hold(const std::string& line) {
    const std::lock_guard<std::mutex> lock(mutex_);
    held_.insert(line);
  }
  void ReleaseAll() {
    const std::lock_guard<std::mutex> lock(mutex_);
    held_.clear();
    changed_.notify_all();
  }
  // Releases the held entries that have started.
  void ReleaseStarted() {
    const std::lock_guard<std::mutex> lock(mutex_);
    for (const std::string& event : events_) {
      if (event.starts_with("start ")) held_.erase(event.substr(6));
    }
    changed_.notify_all();
  }
  // Waits until `count` entries are at work at the same time; false when
  // that has not happened within a long guard time (the test then fails).
  bool WaitUntilRunning(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return running_ >= count; });
  }
  std::vector<std::string> events() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  // The position of `event` in events(), or -1.
  int IndexOf(const std::string& event) {
    const std::vector<std::string> all = events();
    for (size_t i = 0; i < all.size(); ++i) {
      if (all[i] == event) return static_cast<int>(i);
    }
    return -1;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::string> held_;
  std::vector<std::string> events_;
  int running_ = 0;
};

// A host that tells when the run polls twice with no entry started in
// between: the run is then waiting for its workers.
class WaitingFeedback : public RecordingFeedback {
 public:
  std::function<void()> on_waiting;
  // Called at the first poll after the one that first answered with a stop:
  // by then the run has passed the stop on to its workers.
  std::function<void()> after_stop_seen;

  void ShowStatus(std::string_view text) override {
    RecordingFeedback::ShowStatus(text);
    started_since_poll_ = true;
  }
  bool PumpAndCheckStop() override {
    if (!started_since_poll_ && polled_ && on_waiting) on_waiting();
    started_since_poll_ = false;
    polled_ = true;
    if (stop_answered_ && after_stop_seen) {
      after_stop_seen();
      after_stop_seen = nullptr;
    }
    const bool stop = RecordingFeedback::PumpAndCheckStop();
    stop_answered_ = stop_answered_ || stop;
    return stop;
  }

 private:
  bool started_since_poll_ = false;
  bool polled_ = false;
  bool stop_answered_ = false;
};

struct RecordingFailures final : FailureSink {
  std::vector<std::string> lines;
  void EntryFailed(std::string_view log_line, const FsError& reason) override {
    lines.push_back(std::string(log_line) + " (" + std::to_string(reason.code) + ")");
  }
};

// Everything a host sees of one run, with the tree's own folder written
// as "ROOT" so that runs in different trees compare.
struct Seen {
  std::vector<std::string> log;  // without the timing lines
  std::vector<std::string> statuses;
  std::vector<std::string> lists[3];
  std::vector<std::string> titles;
  std::vector<std::string> failures;
  std::vector<std::string> target;  // every entry of dst/ with its content
  size_t steps = 0;
  // The bytes told of each large copy, by the size of its file.
  std::map<uint64_t, std::vector<uint64_t>> copied;
  bool bytes_off_the_run_thread = false;
  // A durable run: the files flushed, the folders flushed (each once), and
  // whether the file systems' flush came last.
  size_t files_flushed = 0;
  std::vector<std::string> folders_flushed;
  bool syncfs_last = false;
};

// Records the flushes of a durable run, from whichever thread makes them.
class CountedFlushes final : public FlushCalls {
 public:
  int FlushFile(int) override { return Note("file", ""); }
  int FlushFolder(int fd) override { return Note("folder", PathOf(fd)); }
  int SyncFileSystem(int) override { return Note("syncfs", ""); }
  int FlushFilesTogether(const int*, size_t count) override {
    for (size_t i = 0; i < count; ++i) Note("file", "");
    return 0;
  }

  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> flushes;  // what, folder

 private:
  static std::string PathOf(int fd) {
    char buf[4096];
    const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }
  int Note(const char* what, std::string path) {
    const std::lock_guard<std::mutex> lock(mutex);
    flushes.emplace_back(what, std::move(path));
    return 0;
  }
};

// What a Sync keeps safe besides the copies themselves.
enum class Safety { Plain, Versions, Durable };

// Notes a ShowCopiedBytes that comes from any thread but the run's.
class ThreadCheckingFeedback final : public RecordingFeedback {
 public:
  void ShowCopiedBytes(uint64_t copied, uint64_t size) override {
    if (std::this_thread::get_id() != run_thread_) elsewhere = true;
    RecordingFeedback::ShowCopiedBytes(copied, size);
  }
  bool elsewhere = false;

 private:
  const std::thread::id run_thread_ = std::this_thread::get_id();
};

std::string Anonymous(std::string text, const std::string& root) {
  for (size_t at = text.find(root); at != std::string::npos; at = text.find(root)) text.replace(at, root.size(), "ROOT");
  return text;
}

std::vector<std::string> Anonymous(const std::vector<std::string>& lines, const std::string& root) {
  std::vector<std::string> out;
  for (const std::string& line : lines) out.push_back(Anonymous(line, root));
  return out;
}

// A Sync with creations in new folders, updates, deletions of files and of
// the folders that held them, and failures among them in every phase.
Seen SyncTheMixedTree(int jobs, Safety safety = Safety::Plain) {
  TempTree tree;
  std::vector<Node> src = {{"n/"}, {"n/deep/"}, {"u/"}};
  std::vector<std::string> create = {"n/"};
  for (int i = 0; i < 6; ++i) {
    src.push_back({"n/f" + std::to_string(i), "file " + std::to_string(i)});
    create.push_back("n/f" + std::to_string(i));
  }
  create.push_back("n/deep/");
  for (int i = 0; i < 3; ++i) {
    src.push_back({"n/deep/g" + std::to_string(i), "deep " + std::to_string(i)});
    create.push_back("n/deep/g" + std::to_string(i));
  }
  src.push_back({"exists.txt", "source"});
  create.push_back("exists.txt");  // fails: a file stands there already
  for (int i = 0; i < 10; ++i) {
    src.push_back({"t" + std::to_string(i), std::string(100 + i, 't')});
    create.push_back("t" + std::to_string(i));
  }
  create.push_back("../escape");  // fails: outside the root
  src.push_back({"big.bin", std::string(kBlockCopyThreshold + 5, 'b')});
  create.push_back("big.bin");
  // A second large copy, at work at the same time as the first.
  src.push_back({"big2.bin", std::string(kBlockCopyThreshold + 3 * kBlockSize, 'c')});
  create.push_back("big2.bin");
  std::vector<Node> dst = {{"exists.txt", "already here"}, {"old/a", "a"}, {"old/b", "b"},
                           {"old/sub/c", "c"},            {"full/keep.txt", "k"}, {"full/listed.txt", "l"}};
  std::vector<std::string> update;
  for (int i = 0; i < 10; ++i) {
    src.push_back({"u/" + std::to_string(i), "new " + std::to_string(i)});
    dst.push_back({"u/" + std::to_string(i), "old", UtcNs(2000, 1, 1, 0, 0, 0)});
    update.push_back("u/" + std::to_string(i));
    if (i == 4) update.push_back("u/missing");  // fails: no source
  }
  const std::vector<std::string> remove = {"old/a",  "old/sub/c",       "old/sub/", "old/b",
                                           "old/",   "full/listed.txt", "full/"};  // full/ fails: not empty
  tree.Add(src, "src");
  tree.Add(dst, "dst");

  ThreadCheckingFeedback feedback;
  feedback.List(ResultList::New) = create;
  feedback.List(ResultList::Update) = update;
  feedback.List(ResultList::Delete) = remove;
  SyncSetting setting;
  setting.FileDelete = true;
  setting.Jobs = jobs;
  setting.Backup = safety == Safety::Versions;
  setting.Durable = safety == Safety::Durable ? DurableMode::On : DurableMode::Off;
  RunMemory memory{tree.Path("src/"), tree.Path("dst/"), "", {}};
  RecordingFailures failures;
  CountedFlushes flushes;
  RunOptions options;
  options.failures = &failures;
  RunSeams seams;
  seams.flushes = &flushes;
  seams.workers = jobs;  // as many at work as asked for, whatever the processors
  // One start time for every run: the same dated folder of versions.
  const RunSummary summary =
      RunSync(setting, memory, feedback, options, test::ScriptedClock({test::At(10, 0, 0)}), seams);
  EXPECT_EQ(summary.outcome, RunOutcome::Completed) << jobs;

  Seen seen;
  const std::string root = tree.root();
  seen.log = Anonymous(std::vector<std::string>(feedback.log.begin(), feedback.log.end() - 4), root);
  seen.statuses = Anonymous(feedback.CallsStartingWith("ShowStatus"), root);
  for (int i = 0; i < 3; ++i) seen.lists[i] = feedback.lists[i];
  seen.titles.assign(std::begin(feedback.titles), std::end(feedback.titles));
  seen.failures = Anonymous(failures.lines, root);
  seen.steps = feedback.CallsStartingWith("StepProgress").size();
  for (const auto& [copied, size] : feedback.copied_bytes) seen.copied[size].push_back(copied);
  seen.bytes_off_the_run_thread = feedback.elsewhere;
  for (const std::string& entry : tree.List("dst")) {
    seen.target.push_back(entry.back() == '/' ? entry : entry + "=" + tree.Read("dst/" + entry));
  }
  std::set<std::string> folders;
  for (const auto& [what, path] : flushes.flushes) {
    if (what == "file") ++seen.files_flushed;
    if (what == "folder") {
      EXPECT_TRUE(folders.insert(Anonymous(path, root)).second) << "flushed twice: " << path;
    }
  }
  seen.folders_flushed.assign(folders.begin(), folders.end());
  seen.syncfs_last = !flushes.flushes.empty() && flushes.flushes.back().first == "syncfs";
  return seen;
}

// The bytes told are those of the large copy whose entry's status is on
// show: each copy's grow block by block, and stay within its size.
void ExpectBytesOfOneCopyAtATime(const Seen& seen) {
  for (const auto& [size, copied] : seen.copied) {
    EXPECT_TRUE(size == kBlockCopyThreshold + 5 || size == kBlockCopyThreshold + 3 * kBlockSize) << size;
    for (size_t i = 0; i < copied.size(); ++i) {
      EXPECT_LE(copied[i], size);
      EXPECT_TRUE(copied[i] % kBlockSize == 0 || copied[i] == size) << copied[i];
      if (i > 0) {
        EXPECT_GT(copied[i], copied[i - 1]);
      }
    }
  }
}

TEST(SyncPool, SeveralJobsShowTheHostExactlyWhatOneJobShows) {
  const Seen one = SyncTheMixedTree(1);
  ASSERT_EQ(one.titles, (std::vector<std::string>{"新建 完成:23/25 失败:2", "更新 完成:10/11 失败:1",
                                                  "删除 完成:6/7 失败:1"}));
  EXPECT_THAT(one.lists[0], ElementsAre("exists.txt", "../escape"));
  EXPECT_THAT(one.lists[1], ElementsAre("u/missing"));
  EXPECT_THAT(one.lists[2], ElementsAre("full/"));
  ExpectBytesOfOneCopyAtATime(one);
  for (const int jobs : {2, 3, 8, kMaxJobs}) {
    const Seen many = SyncTheMixedTree(jobs);
    EXPECT_EQ(many.log, one.log) << jobs;
    EXPECT_EQ(many.statuses, one.statuses) << jobs;
    EXPECT_EQ(many.steps, one.steps) << jobs;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(many.lists[i], one.lists[i]) << jobs << " list " << i;
    EXPECT_EQ(many.titles, one.titles) << jobs;
    EXPECT_EQ(many.failures, one.failures) << jobs;
    EXPECT_EQ(many.target, one.target) << jobs;
    ExpectBytesOfOneCopyAtATime(many);
    EXPECT_FALSE(many.bytes_off_the_run_thread) << jobs;
  }
}

// The same with versions of what is replaced and deleted, and with every
// write flushed: the workers keep the versions and make the flushes, the run
// tells the host as one job does, and the bound and the file systems' flush
// come at the end.
TEST(SyncPool, SeveralJobsKeepVersionsAndFlushExactlyAsOneJob) {
  for (const Safety safety : {Safety::Versions, Safety::Durable}) {
    const Seen one = SyncTheMixedTree(1, safety);
    ASSERT_EQ(one.titles, (std::vector<std::string>{"新建 完成:23/25 失败:2", "更新 完成:10/11 失败:1",
                                                    "删除 完成:6/7 失败:1"}));
    if (safety == Safety::Versions) {
      EXPECT_THAT(one.log, ::testing::Contains("【旧版本】ROOT/dst/.tandra-versions/2024-05-01 100000/"));
      EXPECT_THAT(one.target, ::testing::Contains(".tandra-versions/2024-05-01 100000/u/3=old"));
      EXPECT_THAT(one.target, ::testing::Contains(".tandra-versions/2024-05-01 100000/old/sub/c=c"));
      EXPECT_EQ(one.files_flushed, 0u);
    } else {
      // The files created and updated, and the copy of exists.txt, which
      // finds its name taken only once complete.
      EXPECT_EQ(one.files_flushed, 21u + 10u + 1u);
      EXPECT_THAT(one.folders_flushed, ::testing::Contains("ROOT/dst/n/deep"));
      EXPECT_TRUE(one.syncfs_last);
    }
    for (const int jobs : {3, 8}) {
      const Seen many = SyncTheMixedTree(jobs, safety);
      EXPECT_EQ(many.log, one.log) << jobs;
      EXPECT_EQ(many.statuses, one.statuses) << jobs;
      for (int i = 0; i < 3; ++i) EXPECT_EQ(many.lists[i], one.lists[i]) << jobs << " list " << i;
      EXPECT_EQ(many.titles, one.titles) << jobs;
      EXPECT_EQ(many.failures, one.failures) << jobs;
      EXPECT_EQ(many.target, one.target) << jobs;
      ExpectBytesOfOneCopyAtATime(many);
      EXPECT_EQ(many.files_flushed, one.files_flushed) << jobs;
      EXPECT_EQ(many.folders_flushed, one.folders_flushed) << jobs;
      EXPECT_EQ(many.syncfs_last, one.syncfs_last) << jobs;
      EXPECT_FALSE(many.bytes_off_the_run_thread) << jobs;
    }
  }
}

struct PoolFixture : ::testing::Test {
  TempTree tree;
  WaitingFeedback feedback;
  HoldingSeam seam;
  SyncSetting setting;
  RunMemory memory;
  RunOptions options;
  RunSeams seams;

  void SetUp() override {
    tree.Add({{"src/"}, {"dst/"}});
    memory.SourceRoot = tree.Path("src/");
    memory.TargetRoot = tree.Path("dst/");
    setting.Jobs = 4;
    setting.FileDelete = true;
    seams.entry = &seam;
  }
  // As many workers as jobs, whatever the processors (0: as sized).
  RunSummary Run(bool sized = false) {
    seams.workers = sized ? 0 : setting.Jobs;
    return RunSync(setting, memory, feedback, options, SystemClock(), seams);
  }
};

TEST_F(PoolFixture, AFolderIsMadeBeforeWhatGoesIntoItAndRemovedAfterWhatWasInIt) {
  tree.Add({{"sub/a.txt", "a"}, {"sub/b.txt", "b"}, {"z.txt", "z"}}, "src");
  tree.Add({{"old/x.txt", "x"}, {"old/y.txt", "y"}, {"other.txt", "o"}}, "dst");
  feedback.List(ResultList::New) = {"sub/", "sub/a.txt", "sub/b.txt", "z.txt"};
  feedback.List(ResultList::Delete) = {"old/x.txt", "old/y.txt", "old/", "other.txt"};
  // Each held until the run has nothing it may start and waits.
  seam.Hold("sub/");
  seam.Hold("old/y.txt");
  feedback.on_waiting = [this] { seam.ReleaseStarted(); };
  const RunSummary summary = Run();
  ASSERT_EQ(summary.outcome, RunOutcome::Completed);
  EXPECT_EQ(summary.failed(), 0);
  EXPECT_LT(seam.IndexOf("end sub/"), seam.IndexOf("start sub/a.txt"));
  EXPECT_LT(seam.IndexOf("end sub/"), seam.IndexOf("start sub/b.txt"));
  EXPECT_LT(seam.IndexOf("end old/y.txt"), seam.IndexOf("start old/"));
  EXPECT_LT(seam.IndexOf("end old/x.txt"), seam.IndexOf("start old/"));
  EXPECT_EQ(tree.List("dst"), (std::vector<std::string>{"sub/", "sub/a.txt", "sub/b.txt", "z.txt"}));
  EXPECT_THAT(std::vector<std::string>(feedback.log.begin(), feedback.log.end() - 4),
              ElementsAre("■ 同步...", "----  新建 " + tree.Path("dst/sub/"), "----  新建 " + tree.Path("dst/sub/a.txt"),
                          "----  新建 " + tree.Path("dst/sub/b.txt"), "----  新建 " + tree.Path("dst/z.txt"),
                          "----  删除 " + tree.Path("dst/old/x.txt"), "----  删除 " + tree.Path("dst/old/y.txt"),
                          "----  删除 " + tree.Path("dst/old/"), "----  删除 " + tree.Path("dst/other.txt")));
}

TEST_F(PoolFixture, OnALocalDiskOneProcessorWorksOnOneEntryAtATime) {
  const test::OnOneProcessor one;  // this thread, and the threads it starts
  ASSERT_TRUE(one.pinned());
  EXPECT_EQ(UsableCores(), 1);
  std::vector<std::string> lines;
  for (int i = 0; i < 12; ++i) {
    tree.Add({{"f" + std::to_string(i), "x"}}, "src");
    lines.push_back("f" + std::to_string(i));
  }
  feedback.List(ResultList::New) = lines;
  // A copy on a local disk keeps the processor busy: more workers than
  // processors would only take turns, so four jobs are one worker here.
  const RunSummary summary = Run(/*sized=*/true);
  EXPECT_EQ(summary.done(), 12);
  EXPECT_EQ(tree.List("dst").size(), 12u);
  int running = 0;
  int most = 0;
  for (const std::string& event : seam.events()) {
    running += event.starts_with("start ") ? 1 : -1;
    most = std::max(most, running);
  }
  EXPECT_EQ(most, 1);
}

TEST_F(PoolFixture, WorkersSpreadOverFoldersAndTheLogKeepsTheOrderOfTheList) {
  std::vector<std::string> lines;
  for (const char* folder : {"a", "b", "c"}) {
    for (int i = 0; i < 5; ++i) {
      const std::string line = std::string(folder) + "/" + std::to_string(i);
      tree.Add({{line, line}}, "src");
      tree.Add({{std::string(folder) + "/"}}, "dst");
      lines.push_back(line);
      seam.Hold(line);
    }
  }
  feedback.List(ResultList::New) = lines;
  setting.Jobs = 3;
  std::set<std::string> running;
  std::thread release([&] {
    EXPECT_TRUE(seam.WaitUntilRunning(3));
    running = seam.Running();
    seam.ReleaseAll();
  });
  const RunSummary summary = Run();
  release.join();
  EXPECT_EQ(summary.done(), 15);
  // Names made in one folder wait for each other: the first entry of each
  // folder went first.
  EXPECT_EQ(running, (std::set<std::string>{"a/0", "b/0", "c/0"}));
  std::vector<std::string> expected = {"■ 同步..."};
  for (const std::string& line : lines) expected.push_back("----  新建 " + tree.Path("dst/" + line));
  EXPECT_EQ(std::vector<std::string>(feedback.log.begin(), feedback.log.end() - 4), expected);
}

TEST_F(PoolFixture, AStopIsAnsweredAtTheNextEntryWhileALargeCopyAtWorkIsAbandoned) {
  const std::string big(kBlockCopyThreshold * 2, 'N');
  std::vector<std::string> update = {"1/a", "2/big", "3/c", "4/d", "4/e"};
  tree.Add({{"1/a", "a2"}, {"2/big", big}, {"3/c", "c2"}, {"4/d", "d2"}, {"4/e", "e2"}}, "src");
  tree.Add({{"1/a", "a1"}, {"2/big", "old big"}, {"3/c", "c1"}, {"4/d", "d1"}, {"4/e", "e1"}}, "dst");
  for (int i = 0; i < 6; ++i) {
    const std::string name = "later/" + std::to_string(i);
    tree.Add({{name, "new"}}, "src");
    tree.Add({{name, "old"}}, "dst");
    update.push_back(name);
  }
  feedback.List(ResultList::Update) = update;
  feedback.List(ResultList::Delete) = {"never"};
  // The stop comes when a free worker is about to start one of later/,
  // while 2/big and 4/d are held at their start and once 1/a and 3/c,
  // taken before any of later/, are done; 4/e waits for 4/d in its folder.
  // The large copy goes on only once the run has stopped.
  seam.stop_at = "later/";
  seam.stop_after = {"1/a", "3/c"};
  seam.Hold("2/big");
  seam.Hold("4/d");
  const RunSummary summary = Run();
  EXPECT_EQ(summary.outcome, RunOutcome::Stopped);
  // At work before the stop: 1/a, 3/c and 4/d finished; 2/big was abandoned
  // at its first block. 4/e and what follows were not worked on.
  EXPECT_EQ(tree.Read("dst/1/a"), "a2");
  EXPECT_EQ(tree.Read("dst/3/c"), "c2");
  EXPECT_EQ(tree.Read("dst/4/d"), "d2");
  EXPECT_EQ(tree.Read("dst/2/big"), "old big");
  EXPECT_EQ(tree.Read("dst/4/e"), "e1");
  EXPECT_EQ(tree.Read("dst/later/0"), "old");
  EXPECT_EQ(seam.IndexOf("start 4/e"), -1);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(seam.IndexOf("start later/" + std::to_string(i)), -1);
  for (const std::string& entry : tree.List("dst")) EXPECT_EQ(entry.find(kTempPrefix), std::string::npos) << entry;
  // The failed entry, then the entries not worked on, in the order of the list.
  EXPECT_THAT(feedback.List(ResultList::Update),
              ElementsAre("2/big", "4/e", "later/0", "later/1", "later/2", "later/3", "later/4", "later/5"));
  EXPECT_EQ(feedback.Title(ResultList::Update), "更新 完成:3/11 失败:1");
  EXPECT_THAT(std::vector<std::string>(feedback.log.begin(), feedback.log.end() - 4),
              ElementsAre("■ 同步...", "----   更新 " + tree.Path("dst/1/a"), "失败  更新 " + tree.Path("dst/2/big"),
                          "----   更新 " + tree.Path("dst/3/c"), "----   更新 " + tree.Path("dst/4/d")));
  EXPECT_THAT(feedback.List(ResultList::Delete), ElementsAre("never"));  // the phase did not run
  EXPECT_EQ(feedback.Title(ResultList::Delete), "删除");
  EXPECT_EQ(feedback.CallsStartingWith("StepProgress").size(), 4u);  // the entries told
}

// Records each file flushed, alone or with others, as it stood then; fails
// the flush of the file whose final name it is told (together: the whole
// call, as a write error of that file would).
class BatchFlushes final : public FlushCalls {
 public:
  struct Flush {
    std::string path;  // of the flushed file then
    ino_t inode = 0;
    std::string content;
    size_t together = 1;  // files flushed in the same call
  };
  int FlushFile(int fd) override { return Record(&fd, 1) ? 0 : Fail(); }
  int FlushFolder(int) override { return 0; }
  int SyncFileSystem(int) override { return 0; }
  int FlushFilesTogether(const int* fds, size_t count) override { return Record(fds, count) ? 0 : Fail(); }
  uint64_t UnwrittenBytes() override { return unwritten; }

  std::vector<Flush> Flushes() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return flushes_;
  }
  std::string fail_named;
  uint64_t unwritten = 0;  // what the system is said to hold unwritten

 private:
  static int Fail() {
    errno = EIO;
    return -1;
  }
  // False when a file of these is the one to fail.
  bool Record(const int* fds, size_t count) {
    const std::lock_guard<std::mutex> lock(mutex_);
    bool ok = true;
    for (size_t i = 0; i < count; ++i) {
      Flush f;
      char buf[4096];
      const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fds[i])).c_str(), buf, sizeof buf);
      if (n > 0) f.path.assign(buf, static_cast<size_t>(n));
      struct stat st {};
      if (fstat(fds[i], &st) == 0) f.inode = st.st_ino;
      const int reader = open(("/proc/self/fd/" + std::to_string(fds[i])).c_str(), O_RDONLY | O_CLOEXEC);
      const ssize_t got = reader >= 0 ? pread(reader, buf, sizeof buf, 0) : -1;
      if (got > 0) f.content.assign(buf, static_cast<size_t>(got));
      if (reader >= 0) close(reader);
      f.together = count;
      if (!fail_named.empty() && f.path.find(fail_named) != std::string::npos) ok = false;
      flushes_.push_back(std::move(f));
    }
    return ok;
  }
  std::mutex mutex_;
  std::vector<Flush> flushes_;
};

// A durable run with two jobs whose first entries (one in each folder) wait
// until every entry has been handed out: each worker then finds many
// entries to take before it flushes any.
struct DurablePoolFixture : PoolFixture {
  BatchFlushes flushes;
  std::vector<std::string> create;
  std::vector<std::string> update;

  void SetUp() override {
    PoolFixture::SetUp();
    setting.Jobs = 2;
    setting.FileDelete = false;
    setting.Durable = DurableMode::On;
    seams.flushes = &flushes;
    tree.Add({{"a/"}, {"b/"}, {"u/"}, {"v/"}}, "dst");
    for (int i = 0; i < 20; ++i) {
      const std::string n = (i < 10 ? "0" : "") + std::to_string(i);
      for (const char* folder : {"a/f", "b/g"}) {
        tree.Add({{folder + n + ".txt", std::string(folder) + n}}, "src");
        create.push_back(folder + n + ".txt");
      }
      for (const char* folder : {"u/file-", "v/file-"}) {
        tree.Add({{folder + n + ".txt", "new " + std::string(folder) + n}}, "src");
        tree.Add({{folder + n + ".txt", "old"}}, "dst");
        update.push_back(folder + n + ".txt");
      }
    }
    feedback.List(ResultList::New) = create;
    feedback.List(ResultList::Update) = update;
    for (const char* first : {"a/f00.txt", "b/g00.txt", "u/file-00.txt", "v/file-00.txt"}) seam.Hold(first);
    feedback.on_waiting = [this] { seam.ReleaseAll(); };
  }
  std::vector<std::string> Temporaries() {
    std::vector<std::string> out;
    for (const std::string& e : tree.List("dst")) {
      if (e.find(kTempPrefix) != std::string::npos) out.push_back(e);
    }
    return out;
  }
};

// Every copy flushed once, complete, before it had its name; the most
// flushed in one call.
size_t ExpectEachFlushedCompleteBeforeItsName(DurablePoolFixture& f) {
  const std::vector<BatchFlushes::Flush> flushed = f.flushes.Flushes();
  EXPECT_EQ(flushed.size(), f.create.size() + f.update.size());  // each once
  size_t most_together = 0;
  for (const BatchFlushes::Flush& x : flushed) most_together = std::max(most_together, x.together);
  for (const std::string& line : f.create) EXPECT_EQ(f.tree.Read("dst/" + line), line.substr(0, 5)) << line;
  for (const std::string& line : f.update) EXPECT_EQ(f.tree.Read("dst/" + line), "new " + line.substr(0, 9)) << line;
  // The file in place is the very file that was flushed, complete, before it
  // had its name.
  for (const std::vector<std::string>* lines : {&f.create, &f.update}) {
    for (const std::string& line : *lines) {
      struct stat now {};
      EXPECT_EQ(lstat(f.tree.Path("dst/" + line).c_str(), &now), 0);
      const auto x = std::find_if(flushed.begin(), flushed.end(), [&](const auto& y) { return y.inode == now.st_ino; });
      if (x == flushed.end()) {
        ADD_FAILURE() << line << " was never flushed";
        continue;
      }
      EXPECT_EQ(x->content, f.tree.Read("dst/" + line)) << line;
      const std::string base = x->path.substr(x->path.rfind('/') + 1);
      EXPECT_TRUE(IsOwnTemporaryName(base) || (base.starts_with("#") && base.ends_with(" (deleted)"))) << x->path;
    }
  }
  EXPECT_TRUE(f.Temporaries().empty());
  return most_together;
}

TEST_F(DurablePoolFixture, CopiesFlushedTogetherAreEachCompleteAndNamelessOrTemporaryWhenFlushed) {
  const RunSummary summary = Run();
  ASSERT_EQ(summary.outcome, RunOutcome::Completed);
  EXPECT_EQ(summary.failed(), 0);
  EXPECT_GT(ExpectEachFlushedCompleteBeforeItsName(*this), 1u);
}

// A flush of the whole file system would also wait for what other programs
// wrote: with much of that about, each copy is flushed on its own.
TEST_F(DurablePoolFixture, OnADiskBusyWithOthersWritesEachCopyIsFlushedOnItsOwn) {
  flushes.unwritten = DurableWrites::kOthersUnwritten + (uint64_t{1} << 30);
  const RunSummary summary = Run();
  ASSERT_EQ(summary.outcome, RunOutcome::Completed);
  EXPECT_EQ(summary.failed(), 0);
  EXPECT_EQ(ExpectEachFlushedCompleteBeforeItsName(*this), 1u);
}

TEST_F(DurablePoolFixture, AFlushThatFailsAmongOthersFailsOnlyItsEntryAndKeepsItsOldFile) {
  flushes.fail_named = "file-07.txt";
  const RunSummary summary = Run();
  ASSERT_EQ(summary.outcome, RunOutcome::Completed);
  EXPECT_EQ(summary.failed(), 2);
  EXPECT_THAT(feedback.List(ResultList::Update), ElementsAre("u/file-07.txt", "v/file-07.txt"));
  EXPECT_EQ(feedback.Title(ResultList::Update), "更新 完成:38/40 失败:2");
  for (const std::string& line : update) {
    EXPECT_EQ(tree.Read("dst/" + line), line.find("file-07") != std::string::npos ? "old" : "new " + line.substr(0, 9))
        << line;
  }
  // It failed among others: flushed with them first, then on its own.
  size_t failing_together = 0;
  for (const BatchFlushes::Flush& f : flushes.Flushes()) {
    if (f.path.find("file-07.txt") != std::string::npos) failing_together = std::max(failing_together, f.together);
  }
  EXPECT_GT(failing_together, 1u);
  EXPECT_TRUE(Temporaries().empty());
}

TEST_F(DurablePoolFixture, AStopWhileCopiesWaitForTheirFlushRemovesThemAndKeepsTheirEntries) {
  // The stop comes while the first entries wait; they go on once the
  // workers have been told, and every copy then written waits for a flush.
  feedback.on_waiting = [this] { feedback.stop_requested = true; };
  feedback.after_stop_seen = [this] { seam.ReleaseAll(); };
  const RunSummary summary = Run();
  EXPECT_EQ(summary.outcome, RunOutcome::Stopped);
  EXPECT_EQ(summary.failed(), 0);
  EXPECT_TRUE(flushes.Flushes().empty());
  for (const std::string& line : create) EXPECT_FALSE(tree.Exists("dst/" + line)) << line;
  EXPECT_TRUE(Temporaries().empty());
  // Not reached: every entry stays, in the order of the list, and nothing
  // is told of them.
  EXPECT_EQ(feedback.List(ResultList::New), create);
  EXPECT_EQ(feedback.List(ResultList::Update), update);
  EXPECT_EQ(feedback.Title(ResultList::New), "新建 完成:0/40 失败:0");
  EXPECT_THAT(std::vector<std::string>(feedback.log.begin(), feedback.log.end() - 4), ElementsAre("■ 同步..."));
}

// Stops the run at the moment `moment` of the entry `line`.
class StopHere final : public EntrySeam {
 public:
  StopHere(Moment moment, std::string line) : moment_(moment), line_(std::move(line)) {}
  void BeforeEntry(ResultList, std::string_view) override {}
  bool StopAt(Moment moment, ResultList, std::string_view line) override { return moment == moment_ && line == line_; }

 private:
  const Moment moment_;
  const std::string line_;
};

// What a stopped run must leave, whatever the jobs: each entry done (its log
// line, its file in place) or back in its list, the failed ones first and
// then those not reached, both in the order of the list; titles that count
// the log; no temporary file; the phases after it untouched.
void ExpectAStopKeepsItsPromises(const TempTree& tree, const RecordingFeedback& feedback,
                                 const std::vector<std::string>& create, const std::vector<std::string>& update,
                                 const std::string& what) {
  std::vector<std::string> done;
  for (const std::string& line : feedback.log) {
    if (line.starts_with("----  新建 ")) done.push_back(line.substr(std::string("----  新建 ").size()));
  }
  std::vector<std::string> expected_log_order;
  std::vector<std::string> left;
  for (const std::string& line : create) {
    const std::string path = tree.Path("dst/" + line);
    const bool made = std::find(done.begin(), done.end(), path) != done.end();
    if (made) {
      expected_log_order.push_back(path);
      EXPECT_EQ(tree.Read("dst/" + line), "new " + line) << what << " " << line;
    } else {
      left.push_back(line);
      EXPECT_FALSE(tree.Exists("dst/" + line)) << what << " " << line;
    }
  }
  EXPECT_EQ(done, expected_log_order) << what;  // told in the order of the list
  EXPECT_EQ(feedback.lists[0], left) << what;   // nothing failed: the rest, in order
  EXPECT_EQ(feedback.titles[0], "新建 完成:" + std::to_string(done.size()) + "/" + std::to_string(create.size()) +
                                    " 失败:0")
      << what;
  EXPECT_EQ(feedback.lists[1], update) << what;  // the update phase never ran
  for (const std::string& entry : tree.List("dst")) EXPECT_EQ(entry.find(kTempPrefix), std::string::npos) << what;
}

TEST(SyncPool, AStopAtAnyEntryKeepsThePromisesOfOneJobForAnyNumberOfJobs) {
  std::vector<std::string> create, update;
  std::vector<Node> src, dst;
  for (int i = 0; i < 16; ++i) {
    const std::string line = "f" + std::to_string(i % 4) + "/n" + std::to_string(i);
    create.push_back(line);
    src.push_back({line, "new " + line});
  }
  for (int i = 0; i < 3; ++i) {
    update.push_back("u" + std::to_string(i));
    src.push_back({"u" + std::to_string(i), "new"});
    dst.push_back({"u" + std::to_string(i), "old", UtcNs(2000, 1, 1, 0, 0, 0)});
  }
  for (const Safety safety : {Safety::Plain, Safety::Durable}) {
    for (const int jobs : {1, 2, 8, kMaxJobs}) {
      for (size_t at = 0; at < create.size(); ++at) {
        const std::string what = std::to_string(jobs) + " jobs, stop at " + create[at] +
                                 (safety == Safety::Durable ? ", durable" : "");
        TempTree tree;
        tree.Add(src, "src");
        tree.Add(dst, "dst");
        for (int f = 0; f < 4; ++f) tree.Add({{"f" + std::to_string(f) + "/"}}, "dst");
        RecordingFeedback feedback;
        feedback.List(ResultList::New) = create;
        feedback.List(ResultList::Update) = update;
        SyncSetting setting;
        setting.Jobs = jobs;
        setting.Durable = safety == Safety::Durable ? DurableMode::On : DurableMode::Off;
        StopHere seam(EntrySeam::Moment::Start, create[at]);
        RunSeams seams;
        seams.entry = &seam;
        seams.workers = jobs;
        const RunSummary summary =
            RunSync(setting, RunMemory{tree.Path("src/"), tree.Path("dst/"), "", {}}, feedback, {}, SystemClock(), seams);
        EXPECT_EQ(summary.outcome, RunOutcome::Stopped) << what;
        ExpectAStopKeepsItsPromises(tree, feedback, create, update, what);
        // One job goes through the list in its order: what it left is the
        // end of the list from that entry on, or, in a durable run, from the
        // first copy that still waited for its flush.
        if (jobs == 1) {
          const std::vector<std::string>& left = feedback.lists[0];
          ASSERT_GE(left.size(), create.size() - at) << what;
          EXPECT_TRUE(std::equal(left.begin(), left.end(), create.end() - static_cast<long>(left.size()))) << what;
          if (safety == Safety::Plain) {
            EXPECT_EQ(left.size(), create.size() - at) << what;
          }
        }
      }
    }
  }
}

TEST(SyncPool, AStopWhileDurableCopiesWaitToBeFlushedOrPlacedLeavesNoneHalfDone) {
  std::vector<std::string> create;
  std::vector<Node> src;
  for (int i = 0; i < 24; ++i) {
    const std::string line = "f" + std::to_string(i % 2) + "/n" + std::to_string(i);
    create.push_back(line);
    src.push_back({line, "new " + line});
  }
  for (const EntrySeam::Moment moment : {EntrySeam::Moment::Flush, EntrySeam::Moment::Place}) {
    int stopped = 0;
    for (const int jobs : {1, 2, 8}) {
      for (const size_t at : {size_t{0}, size_t{5}, size_t{17}}) {
        const std::string what = std::to_string(jobs) + " jobs, " +
                                 (moment == EntrySeam::Moment::Flush ? "flush" : "place") + " of " + create[at];
        TempTree tree;
        tree.Add(src, "src");
        tree.Add({{"dst/f0/"}, {"dst/f1/"}});
        RecordingFeedback feedback;
        feedback.List(ResultList::New) = create;
        SyncSetting setting;
        setting.Jobs = jobs;
        setting.Durable = DurableMode::On;
        StopHere seam(moment, create[at]);
        RunSeams seams;
        seams.entry = &seam;
        seams.workers = jobs;
        const RunSummary summary =
            RunSync(setting, RunMemory{tree.Path("src/"), tree.Path("dst/"), "", {}}, feedback, {}, SystemClock(), seams);
        // The moment may not come for that entry (its copy flushed alone, or
        // with others under another entry's name): then the run completes.
        if (summary.outcome == RunOutcome::Completed) {
          EXPECT_TRUE(feedback.lists[0].empty()) << what;
          continue;
        }
        EXPECT_EQ(summary.outcome, RunOutcome::Stopped) << what;
        ExpectAStopKeepsItsPromises(tree, feedback, create, {}, what);
        ++stopped;
      }
    }
    EXPECT_GT(stopped, 0);  // the moment came in some of the runs
  }
}

}  // namespace
}  // namespace tandra
