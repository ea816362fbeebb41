/*
 * Runs the sync engine on real files in a temporary tree and checks what it leaves behind: files,
 * modes and times on disk, the result lists, the titles, the log and the returned summary. Most
 * tests follow one path: add files below src/ and dst/, put lines into the New, Update and Delete
 * lists of a recording feedback, call the run, then compare. The run takes its lines from those
 * lists and puts back the ones that failed or were not reached, so a list after a run is a result
 * and must be filled again before an unrelated second run. Stops, host failures and concurrent
 * work are provoked through seams, polls and a throwing feedback rather than by timing.
 */
#include "engine/sync/sync_run.h"

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <variant>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/feedback_stop_poll.h"
#include "engine/fs/file_copy.h"
#include "engine/fs/temp_name.h"
#include "engine/sync/sync_entry.h"
#include "tests/support/recording_feedback.h"
#include "tests/support/run_process.h"
#include "tests/support/temp_tree.h"

namespace tandra {
namespace {

using test::At;
using test::Node;
using test::RecordingFeedback;
using test::ScriptedClock;
using test::TempTree;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Stops the run at the `count`-th time `line` reaches `moment`, as a stop
// seen there would.
class StopSeam final : public EntrySeam {
 public:
  // With the default count of 1 the first match stops the run. With 3, two matches pass and the
  // third stops it.
  StopSeam(Moment moment, std::string line, int count = 1) : moment_(moment), line_(std::move(line)), count_(count) {}
  void BeforeEntry(ResultList, std::string_view) override {}
  // The order of the tests matters: `--count_` is evaluated only when moment and line both match,
  // so other entries do not use up the count. The result is true for one call alone, since later
  // matches take the count below zero. The list is ignored, so the same line in two lists would
  // count in both.
  bool StopAt(Moment moment, ResultList, std::string_view line) override {
    return moment == moment_ && line == line_ && --count_ == 0;
  }

 private:
  const Moment moment_;
  const std::string line_;
  // A plain int without a lock; the tests that use this seam run one entry at a time.
  int count_;
};

// Gives each test its own tree, feedback and settings, so nothing carries over between tests.
// Within one test the feedback does persist: a second Run() starts from the lists the first one
// left and appends to the same log.
struct SyncFixture : ::testing::Test {
  TempTree tree;
  RecordingFeedback feedback;
  RunMemory memory;
  SyncSetting setting;

  void SetUp() override {
    // The canary lies beside both roots, so a line that climbs out of src/ or dst/ has something
    // to damage that a test can check.
    tree.Add({{"src/"}, {"dst/"}, {"outside/canary.txt", "canary"}});
    // These two roots stand for an earlier check; a RunMemory without them makes the run refuse.
    memory.SourceRoot = tree.Path("src/");
    memory.TargetRoot = tree.Path("dst/");
  }
  std::string S(const std::string& rel) const { return tree.Path("src/" + rel); }
  std::string T(const std::string& rel) const { return tree.Path("dst/" + rel); }
  // Replaces all three lists, so passing {} empties a list instead of leaving it as it was.
  void Lists(std::vector<std::string> n, std::vector<std::string> u, std::vector<std::string> d) {
    feedback.List(ResultList::New) = std::move(n);
    feedback.List(ResultList::Update) = std::move(u);
    feedback.List(ResultList::Delete) = std::move(d);
  }
  // Empty by default; a test sets the entry seam or the worker count here before it calls Run(),
  // which passes them on.
  RunSeams seams;
  // Uses the system clock, so the time lines in the log differ from run to run. Tests that go
  // through here compare EntryLog() or single lines, and a test that needs the exact times calls
  // RunSync with a scripted clock.
  RunSummary Run() { return RunSync(setting, memory, feedback, {}, SystemClock(), seams); }
  // The run log without its four timing lines.
  std::vector<std::string> EntryLog() const {
    // Needs a log of at least four lines: with fewer, `end() - 4` would point before the first
    // one.
    return std::vector<std::string>(feedback.log.begin(), feedback.log.end() - 4);
  }
};

TEST_F(SyncFixture, PhasesLogEachEntryAndSetTheirTitlesInOrder) {
  tree.Add({{"sub/b.txt", "b"}, {"a.txt", "a2"}}, "src");
  tree.Add({{"a.txt", "a1"}, {"old/c.txt", "c"}}, "dst");
  // The file comes before its folder in the delete list, since old/ can be removed only once
  // old/c.txt is gone.
  Lists({"sub/", "sub/b.txt"}, {"a.txt"}, {"old/c.txt", "old/"});
  setting.FileDelete = true;
  // One reading for the start and one for the end: 10:00:00 and 10:00:03 give the 00:00:03 in the
  // log.
  const ScriptedClock clock({At(10, 0, 0), At(10, 0, 3)});
  const RunSummary summary = RunSync(setting, memory, feedback, {}, clock);
  ASSERT_EQ(summary.outcome, RunOutcome::Completed);
  // Two new, one updated and two deleted entries; a folder line counts like a file line.
  EXPECT_EQ(summary.done(), 5);
  EXPECT_THAT(feedback.log, ElementsAreArray(std::vector<std::string>{
                                "■ 同步...",
                                "----  新建 " + T("sub/"),
                                "----  新建 " + T("sub/b.txt"),
                                "----   更新 " + T("a.txt"),
                                "----  删除 " + T("old/c.txt"),
                                "----  删除 " + T("old/"),
                                "【开始时间】10:00:00",
                                "【结束时间】10:00:03",
                                "【操作耗时】00:00:03",
                                "",
                            }));
  EXPECT_THAT(feedback.titles, ElementsAre("新建 完成:2/2 失败:0", "更新 完成:1/1 失败:0", "删除 完成:2/2 失败:0"));
  EXPECT_EQ(tree.Read("dst/sub/b.txt"), "b");
  EXPECT_EQ(tree.Read("dst/a.txt"), "a2");
  EXPECT_FALSE(tree.Exists("dst/old"));
  EXPECT_EQ(summary.started, At(10, 0, 0));
  // FieldsAre matches the fields by position and must name every one of them, so adding or moving
  // a field in this struct means changing these lines too.
  EXPECT_THAT(summary.lists[0], ::testing::FieldsAre(2, 2, 0, 0u, 0u));
  EXPECT_THAT(summary.lists[1], ::testing::FieldsAre(1, 1, 0, 0u, 0u));
  EXPECT_THAT(summary.lists[2], ::testing::FieldsAre(2, 2, 0, 0u, 0u));
  // The start in the documented order, once the lists were taken for the
  // plan as a whole (its guard and its overall progress); each phase then
  // takes what was added to its list since.
  EXPECT_THAT(std::vector<std::string>(feedback.calls.begin(), feedback.calls.begin() + 7),
              ElementsAre("TakeList New", "TakeList Update", "TakeList Delete", "ClearStopRequested",
                          "AppendLine RunLog ■ 同步...", "TakeList New", "BeginProgress 2"));
  EXPECT_THAT(feedback.CallsStartingWith("ShowStatus"),
              ElementsAre("ShowStatus 新建: " + T("sub/"), "ShowStatus 新建: " + T("sub/b.txt"),
                          "ShowStatus 更新: " + T("a.txt"), "ShowStatus 删除: " + T("old/c.txt"),
                          "ShowStatus 删除: " + T("old/")));
  // The progress is closed only after the time lines and the blank line are in the log, so
  // EndProgress is the last call the host sees.
  EXPECT_THAT(std::vector<std::string>(feedback.calls.end() - 6, feedback.calls.end()),
              ElementsAre("SetListTitle Delete 删除 完成:2/2 失败:0", "AppendLine RunLog 【开始时间】10:00:00",
                          "AppendLine RunLog 【结束时间】10:00:03", "AppendLine RunLog 【操作耗时】00:00:03",
                          "AppendLine RunLog ", "EndProgress"));
}

TEST_F(SyncFixture, FailedEntriesGoBackInOrderAndASecondSyncRetriesOnlyThem) {
  // The sources of 2.txt and 4.txt are left out, so those two copies fail between others that
  // succeed. That shows a failure does not end the phase and that failed lines keep their order.
  tree.Add({{"1.txt", "1"}, {"3.txt", "3"}, {"5.txt", "5"}}, "src");
  tree.Add({{"1.txt", "o"}, {"2.txt", "o"}, {"3.txt", "o"}, {"4.txt", "o"}, {"5.txt", "o"}}, "dst");
  Lists({}, {"1.txt", "2.txt", "3.txt", "4.txt", "5.txt"}, {"never-applied"});
  ASSERT_EQ(Run().failed(), 2);
  EXPECT_THAT(feedback.List(ResultList::Update), ElementsAre("2.txt", "4.txt"));
  EXPECT_EQ(feedback.Title(ResultList::Update), "更新 完成:3/5 失败:2");
  EXPECT_THAT(EntryLog(), ElementsAre("■ 同步...", "----   更新 " + T("1.txt"), "失败  更新 " + T("2.txt"),
                                      "----   更新 " + T("3.txt"), "失败  更新 " + T("4.txt"),
                                      "----   更新 " + T("5.txt")));
  // Without FileDelete the delete list and its title stay as the Check left them.
  EXPECT_THAT(feedback.List(ResultList::Delete), ElementsAre("never-applied"));
  EXPECT_EQ(feedback.Title(ResultList::Delete), "删除");

  // With its source present, 4.txt can now succeed. The list holds only 2.txt and 4.txt at this
  // point, hence the 1/2 in the second title rather than 1/5.
  tree.Add({{"4.txt", "4"}}, "src");
  feedback.log.clear();
  const RunSummary second = Run();
  EXPECT_EQ(second.done(), 1);
  EXPECT_EQ(second.failed(), 1);
  EXPECT_THAT(feedback.List(ResultList::Update), ElementsAre("2.txt"));
  EXPECT_EQ(feedback.Title(ResultList::Update), "更新 完成:1/2 失败:1");
  EXPECT_EQ(tree.Read("dst/4.txt"), "4");
}

// Each round rebuilds the files and lists: with the option off both entries fail and go back to
// their lists, with it on both succeed.
TEST_F(SyncFixture, ReadOnlyTargetsAreReplacedAndDeletedOnlyWithUpdateReadOnly) {
  for (bool update_read_only : {false, true}) {
    tree.Add({{"ro.txt", "new"}}, "src");
    tree.Add({{"ro.txt", "old"}, {"gone.txt", "g"}}, "dst");
    ASSERT_EQ(chmod(T("ro.txt").c_str(), 0444), 0);
    // On POSIX, removing a file needs write permission on its folder, not on the file. The system
    // would therefore let gone.txt go, and it is the run's own look at the mode that keeps it.
    ASSERT_EQ(chmod(T("gone.txt").c_str(), 0444), 0);
    Lists({}, {"ro.txt"}, {"gone.txt"});
    setting.FileDelete = true;
    setting.UpdateReadOnly = update_read_only;
    const RunSummary summary = Run();
    EXPECT_EQ(summary.failed(), update_read_only ? 0 : 2);
    EXPECT_EQ(tree.Read("dst/ro.txt"), update_read_only ? "new" : "old");
    EXPECT_EQ(tree.Exists("dst/gone.txt"), !update_read_only);
    if (!update_read_only) {
      EXPECT_THAT(feedback.List(ResultList::Update), ElementsAre("ro.txt"));
      EXPECT_THAT(feedback.List(ResultList::Delete), ElementsAre("gone.txt"));
    }
  }
}

// Deploy mode takes the same New and Update lines but puts the results below pub/, which does not
// exist beforehand. FileDelete is switched on as well, to show that it has no effect here: there
// is no delete phase and its list stays.
TEST_F(SyncFixture, DeployModeWritesIntoTheDeployFolderAndLeavesTheTargetAlone) {
  tree.Add({{"new/n.txt", "n"}, {"changed.txt", "v2"}}, "src");
  tree.Add({{"changed.txt", "v1"}, {"extra.txt", "e"}}, "dst");
  Lists({"new/", "new/n.txt"}, {"changed.txt"}, {"extra.txt"});
  setting.UpdateToOther = true;
  setting.FileDelete = true;
  // Given without a trailing slash; the summary reports the root with one, while the setting
  // itself keeps its spelling.
  setting.deploy = tree.Path("pub");
  const RunSummary summary = Run();
  ASSERT_EQ(summary.outcome, RunOutcome::Completed);
  EXPECT_EQ(summary.deploy_root, tree.Path("pub/"));
  EXPECT_EQ(summary.destination_root, tree.Path("pub/"));
  EXPECT_EQ(setting.deploy, tree.Path("pub"));  // the host writes it back
  EXPECT_EQ(feedback.log.front(), "■ 发布...");
  EXPECT_EQ(tree.Read("pub/new/n.txt"), "n");
  EXPECT_EQ(tree.Read("pub/changed.txt"), "v2");
  EXPECT_EQ(tree.List("dst"), (std::vector<std::string>{"changed.txt", "extra.txt"}));
  EXPECT_EQ(tree.Read("dst/changed.txt"), "v1");
  EXPECT_EQ(feedback.Title(ResultList::Delete), "删除");  // no delete phase
  EXPECT_THAT(feedback.List(ResultList::Delete), ElementsAre("extra.txt"));
  // Index 3 follows the heading, new/ and new/n.txt. The entry is logged as an update because of
  // the list it came from, although pub/ held no changed.txt before.
  EXPECT_EQ(feedback.log[3], "----   更新 " + tree.Path("pub/changed.txt"));
}

TEST_F(SyncFixture, TheQuestionToAskFollowsTheOptions) {
  struct Case {
    bool file_delete;
    bool deploy;
    const char* question;
  };
  // The second case shows the precedence: with both options on, the deploy question wins over the
  // warning about deletions, as deploy mode deletes nothing.
  const Case cases[] = {
      {true, false, "将删除所有多余目标文件，是否确认要进行同步?"},
      {true, true, "是否确认要在发布目录中生成更新文件?"},
      {false, true, "是否确认要在发布目录中生成更新文件?"},
      {false, false, "是否确认要进行更新?"},
  };
  tree.Add({{"pub/"}});
  for (const Case& c : cases) {
    setting.FileDelete = c.file_delete;
    setting.UpdateToOther = c.deploy;
    setting.deploy = tree.Path("pub");
    std::variant<SyncJob, Refusal> prepared = PrepareSync(setting, memory);
    // Checked before std::get, which would throw std::bad_variant_access on a Refusal and hide
    // which case failed.
    ASSERT_TRUE(std::holds_alternative<SyncJob>(prepared)) << c.question;
    EXPECT_EQ(QuestionText(std::get<SyncJob>(prepared).question), c.question);
  }
}

TEST_F(SyncFixture, RefusedWithoutACheckOrWithoutADeployFolder) {
  RunMemory none;
  const RunSummary no_check = RunSync(setting, none, feedback);
  EXPECT_EQ(no_check.outcome, RunOutcome::Refused);
  ASSERT_TRUE(no_check.refusal);
  EXPECT_EQ(no_check.refusal->kind, RefusalKind::NoCheck);
  setting.UpdateToOther = true;
  // A deploy folder made of blanks alone counts as none chosen.
  setting.deploy = "   ";
  const RunSummary no_deploy = Run();
  EXPECT_EQ(no_deploy.outcome, RunOutcome::Refused);
  ASSERT_TRUE(no_deploy.refusal);
  EXPECT_EQ(no_deploy.refusal->kind, RefusalKind::NoDeploy);
  EXPECT_EQ(RefusalText(RefusalKind::NoCheck), "请先执行检查!");
  EXPECT_EQ(RefusalText(RefusalKind::NoDeploy), "请选择发布目录!");
  // Covers both refusals: they are decided before the host gets any call, so no list is taken and
  // no log line is written.
  EXPECT_THAT(feedback.calls, IsEmpty());
}

TEST_F(SyncFixture, LinesThatReachOutsideTheRootFailAndTouchNothing) {
  tree.Add({{"ok.txt", "ok"}}, "src");
  // `escape` is a link inside dst/ that points to outside/. A check of the text of a line alone
  // would accept escape/canary.txt, so the links on the way have to count too.
  tree.Add({{"keep.txt", "k"}, {"escape", "../outside", {}, true}}, "dst");
  // Five ways out: a direct climb, a climb behind a folder name, an absolute path, a path through
  // a link, and an embedded NUL. The explicit length 8 keeps the NUL and the x after it in the
  // string; read as a C string the line would be cut to ok.txt, which exists in src/.
  const std::vector<std::string> bad = {"../outside/canary.txt", "a/../../outside/canary.txt",
                                        tree.Path("outside/canary.txt"), "escape/canary.txt",
                                        std::string("ok.txt\0x", 8)};
  std::vector<std::string> with_blank = bad;
  // The empty line goes between two bad ones, to show that skipping it does not disturb the order
  // of those put back.
  with_blank.insert(with_blank.begin() + 1, "");
  with_blank.push_back("ok.txt");
  Lists(with_blank, bad, bad);
  setting.FileDelete = true;
  const RunSummary summary = Run();
  EXPECT_EQ(summary.done(), 1);
  // Five bad lines in each of three lists. In New the blank line is not counted, so the total
  // there is 6: five bad lines and ok.txt.
  EXPECT_EQ(summary.failed(), 15);
  EXPECT_EQ(feedback.List(ResultList::New), bad);  // the empty line is not kept
  EXPECT_EQ(feedback.Title(ResultList::New), "新建 完成:1/6 失败:5");
  EXPECT_EQ(feedback.List(ResultList::Delete), bad);
  EXPECT_EQ(tree.List("outside"), std::vector<std::string>{"canary.txt"});
  EXPECT_EQ(tree.Read("outside/canary.txt"), "canary");
  EXPECT_EQ(tree.Read("dst/ok.txt"), "ok");
}

TEST_F(SyncFixture, NewEntryWhoseFileAppearedMeanwhileFailsAndStaysUntouched) {
  tree.Add({{"a.txt", "source"}, {"dir/"}}, "src");
  tree.Add({{"a.txt", "appeared"}, {"dir/"}}, "dst");
  // Both targets exist already. A new folder line is satisfied by the existing folder, but a new
  // file line must not overwrite a file that the list did not know of.
  Lists({"dir/", "a.txt"}, {}, {});
  const RunSummary summary = Run();
  EXPECT_EQ(summary.failed(), 1);
  EXPECT_THAT(feedback.List(ResultList::New), ElementsAre("a.txt"));
  EXPECT_EQ(tree.Read("dst/a.txt"), "appeared");
  EXPECT_EQ(feedback.Title(ResultList::New), "新建 完成:1/2 失败:1");  // an existing folder counts as done
}

// Parent folders are made on the way to a file that has no folder line. When its copy fails they
// must go again, but not if another entry uses them: kept/ serves both a failing and a succeeding
// line. Running with one worker and with eight shows that the result does not depend on which of
// them ends first.
TEST_F(SyncFixture, AFailedNewEntryTakesTheFoldersItMadeForItselfAwayWhereTheyStayEmpty) {
  tree.Add({{"kept/ok.txt", "ok"}, {"listed/"}}, "src");
  // The sources of these are gone: their copies fail.
  Lists({"a/b/gone.txt", "kept/sub/gone.txt", "kept/ok.txt", "listed/", "listed/deep/gone.txt"}, {}, {});
  for (const int jobs : {1, 8}) {
    setting.Jobs = jobs;
    seams.workers = jobs;
    const RunSummary summary = Run();
    EXPECT_EQ(summary.failed(), 3) << jobs;
    EXPECT_FALSE(tree.Exists("dst/a")) << jobs;          // made for a failed entry alone
    EXPECT_FALSE(tree.Exists("dst/kept/sub")) << jobs;
    EXPECT_EQ(tree.Read("dst/kept/ok.txt"), "ok") << jobs;  // holds a file: stays
    EXPECT_TRUE(tree.Exists("dst/listed")) << jobs;      // a line of its own: stays
    EXPECT_FALSE(tree.Exists("dst/listed/deep")) << jobs;
    // The failed lines stand in list order for eight workers as well, whatever order they ended
    // in.
    EXPECT_THAT(feedback.List(ResultList::New), ElementsAre("a/b/gone.txt", "kept/sub/gone.txt", "listed/deep/gone.txt"));
    // The next round needs an empty dst/ and full lists, since this run left files behind and only
    // its failed lines in New.
    ASSERT_EQ(test::RunProcess({"rm", "-rf", tree.Path("dst")}).exit_code, 0);
    tree.Add({{"dst/"}});
    Lists({"a/b/gone.txt", "kept/sub/gone.txt", "kept/ok.txt", "listed/", "listed/deep/gone.txt"}, {}, {});
  }
}

TEST_F(SyncFixture, StopAtTheFirstUpdateEntryKeepsThatListAndTheLaterOnesWhole) {
  tree.Add({{"n.txt", "n"}, {"u1", "1"}, {"u2", "2"}}, "src");
  Lists({"n.txt"}, {"u1", "u2", "u3", "u4", "u5"}, {"d"});
  setting.FileDelete = true;
  setting.Jobs = 1;  // one entry after the other: the stop comes before u2 and what follows
  // The stop is seen at the start of u1, before anything is written for it. So u1 counts neither
  // as done nor as failed, and the title reads 0/5 with 0 failed.
  StopSeam seam(EntrySeam::Moment::Start, "u1");
  seams.entry = &seam;
  const RunSummary summary = Run();
  EXPECT_EQ(summary.outcome, RunOutcome::Stopped);
  EXPECT_THAT(feedback.List(ResultList::New), IsEmpty());
  EXPECT_THAT(feedback.List(ResultList::Update), ElementsAre("u1", "u2", "u3", "u4", "u5"));
  EXPECT_FALSE(tree.Exists("dst/u1"));
  // The delete phase never started, so its title stays without counts.
  EXPECT_THAT(feedback.titles, ElementsAre("新建 完成:1/1 失败:0", "更新 完成:0/5 失败:0", "删除"));
  EXPECT_THAT(feedback.List(ResultList::Delete), ElementsAre("d"));
  // The heading and the line for n.txt, then the four time lines, which a stopped run writes too.
  EXPECT_EQ(feedback.log.size(), 2u + 4u);
}

TEST_F(SyncFixture, StopDuringALargeCopyFailsThatEntryAndKeepsTheOldFile) {
  // Twice the threshold makes this a copy in blocks, and one with enough of them to reach the
  // third.
  tree.Add({{"big", std::string(kBlockCopyThreshold * 2, 'n')}, {"next", "x"}}, "src");
  tree.Add({{"big", "old"}}, "dst");
  Lists({}, {"big", "next"}, {});
  StopSeam seam(EntrySeam::Moment::Block, "big", 3);  // before its third block
  seams.entry = &seam;
  seams.workers = 1;  // one entry after the other: "next" waits behind "big"
  const RunSummary summary = Run();
  EXPECT_EQ(summary.outcome, RunOutcome::Stopped);
  EXPECT_THAT(feedback.List(ResultList::Update), ElementsAre("big", "next"));
  // Unlike a stop before an entry starts, a stop inside a copy counts that entry as failed. "next"
  // was not tried, so it is in neither number but still goes back to the list.
  EXPECT_EQ(feedback.Title(ResultList::Update), "更新 完成:0/2 失败:1");
  EXPECT_EQ(tree.Read("dst/big"), "old");
  // Only the old file is left, so the half-written temporary file was removed.
  EXPECT_EQ(tree.List("dst"), std::vector<std::string>{"big"});
}

TEST_F(SyncFixture, AllListsEmptyStillCompletesWithZeroCounts) {
  setting.FileDelete = true;
  ASSERT_EQ(Run().outcome, RunOutcome::Completed);
  EXPECT_THAT(feedback.titles, ElementsAre("新建 完成:0/0 失败:0", "更新 完成:0/0 失败:0", "删除 完成:0/0 失败:0"));
  // The heading and the four time lines; empty phases add no log lines.
  EXPECT_EQ(feedback.log.size(), 5u);
}

TEST_F(SyncFixture, FolderThatStillHoldsFilesIsNotRemoved) {
  // filtered-out.log is in no list, as if a filter had hidden it. Removing old/ must not take it
  // along, so the folder line fails once listed.txt is gone.
  tree.Add({{"old/filtered-out.log", "x"}, {"old/listed.txt", "y"}}, "dst");
  Lists({}, {}, {"old/listed.txt", "old/"});
  setting.FileDelete = true;
  EXPECT_EQ(Run().failed(), 1);
  EXPECT_THAT(feedback.List(ResultList::Delete), ElementsAre("old/"));
  EXPECT_EQ(feedback.log[2], "失败  删除 " + T("old/"));
  EXPECT_TRUE(tree.Exists("dst/old/filtered-out.log"));
}

}  // namespace
}  // namespace tandra

namespace tandra {
namespace {

// Uses lstat, so a link would be reported itself and not its target. The check is an EXPECT
// because gtest's ASSERT macros return without a value and cannot stand in a function that returns
// one; after a failure the caller gets a zeroed struct.
struct stat StatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Sets the umask for a scope and restores the old one at its end, also when the scope is left by
// an exception. The umask belongs to the whole process, so a changed one would reach every file
// made later.
class UmaskFor {
 public:
  explicit UmaskFor(mode_t mask) : old_(umask(mask)) {}
  ~UmaskFor() { umask(old_); }

 private:
  mode_t old_;
};

// mkdir applies the umask: asked for 02775 under umask 077, it leaves only 0700 of the permission
// bits. The expected modes can thus be met only if they are set explicitly afterwards. All fifteen
// pairs of mask and mode run, each in a fresh tree.
TEST_F(SyncFixture, NewFoldersTakeTheSourceFoldersModeAndTimesWhateverTheUmask) {
  const int64_t folder_time = test::UtcNs(2019, 4, 5, 6, 7, 8, 900);
  for (const mode_t mask : {000, 022, 077}) {
    // 0555 is the hard case: without root's rights nothing can be created in such a folder, so its
    // mode has to wait until its files are in. 01777 and 02775 add the sticky and setgid bits.
    for (const mode_t mode : {0700, 01777, 02775, 0555, 0750}) {
      TempTree fresh;
      fresh.Add({{"d/f.txt", "f"}, {"p/q/r.txt", "r"}, {"keep/g.txt", "g"}}, "src");
      fresh.Add({{"keep/"}}, "dst");
      for (const char* folder : {"src/d", "src/p", "src/p/q"}) ASSERT_EQ(chmod(fresh.Path(folder).c_str(), mode), 0);
      ASSERT_EQ(chmod(fresh.Path("dst/keep").c_str(), 0711), 0);
      // Set after the files were added, because creating an entry changes the time of its folder.
      for (const char* folder : {"src/d", "src/p", "src/p/q"}) fresh.SetMtime(folder, folder_time);
      RunMemory roots{fresh.Path("src/"), fresh.Path("dst/"), "", {}};
      RecordingFeedback run;
      // p/ and p/q/ are made for the file below them, without lines of their own.
      run.List(ResultList::New) = {"d/", "d/f.txt", "p/q/r.txt", "keep/", "keep/g.txt"};
      RunSummary summary;
      {
        // Covers the run alone, so the trees and the checks work under the usual umask.
        const UmaskFor guard(mask);
        summary = RunSync(setting, roots, run);
      }
      // std::to_string writes decimal: mode 0700 appears as 448 and umask 022 as 18 in a failure
      // message.
      const std::string what = "mode " + std::to_string(mode) + " umask " + std::to_string(mask);
      ASSERT_EQ(summary.failed(), 0) << what;
      for (const char* folder : {"dst/d", "dst/p", "dst/p/q"}) {
        const struct stat st = StatOf(fresh.Path(folder));
        // The mask 07777 drops the file type and keeps the permission, setuid, setgid and sticky
        // bits.
        EXPECT_EQ(st.st_mode & 07777, mode) << folder << " " << what;
        // Set after the folder's contents were written.
        EXPECT_EQ(st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec, folder_time) << folder << " " << what;
      }
      EXPECT_EQ(StatOf(fresh.Path("dst/keep")).st_mode & 07777, 0711u) << what;  // existing: as it was
      EXPECT_EQ(fresh.Read("dst/p/q/r.txt"), "r");
    }
  }
}

TEST_F(SyncFixture, NewFoldersAndTheRootKeepTheirOwnersAsRoot) {
  if (!test::RunningAsRoot()) GTEST_SKIP() << "needs root to give folders to other owners";
  tree.Add({{"d/f.txt", "f"}}, "src");
  ASSERT_EQ(chown(tree.Path("src/d").c_str(), 12345, 12346), 0);
  // The ids differ from those of src/d, so the checks can tell whether pub/ took its owner from
  // the source root and pub/d from src/d.
  ASSERT_EQ(chown(tree.Path("src").c_str(), 12347, 12348), 0);
  ASSERT_EQ(chmod(tree.Path("src").c_str(), 0750), 0);
  ASSERT_EQ(chown(tree.Path("src/d/f.txt").c_str(), 12345, 12346), 0);
  // In deploy mode the deploy folder is made; it stands for the source root.
  setting.UpdateToOther = true;
  setting.deploy = tree.Path("pub");
  Lists({"d/", "d/f.txt"}, {}, {});
  ASSERT_EQ(Run().failed(), 0);
  const struct stat pub = StatOf(tree.Path("pub"));
  EXPECT_EQ(pub.st_uid, 12347u);
  EXPECT_EQ(pub.st_gid, 12348u);
  EXPECT_EQ(pub.st_mode & 07777, 0750u);
  const struct stat d = StatOf(tree.Path("pub/d"));
  EXPECT_EQ(d.st_uid, 12345u);
  EXPECT_EQ(d.st_gid, 12346u);
  EXPECT_EQ(StatOf(tree.Path("pub/d/f.txt")).st_uid, 12345u);
}

// A leftover is removed only if it is a regular file, its name fits the pattern and its mode is
// kTempMode. Each other file here misses one of these conditions and must survive. old/ shows why
// this matters: it can be removed only once the leftover in it is gone.
TEST_F(SyncFixture, LeftoverTemporaryFilesGoFromTheFoldersWorkedInAndTheirFolderCanBeRemoved) {
  const std::string ours = std::string(kTempPrefix) + "a.txt.k3x9q0zz" + std::string(kTempSuffix);
  const std::string our_link = std::string(kTempPrefix) + "ln.00000000" + std::string(kTempSuffix);
  const std::string our_folder = std::string(kTempPrefix) + "b.abcdefgh" + std::string(kTempSuffix);
  // Names a copy never makes: no unique part, capitals, no name, too short.
  const std::vector<std::string> not_ours = {".~tandra.keep.tmp", ".~tandra.a.ABCDEFGH.tmp", ".~tandra..abcdefgh.tmp",
                                             ".~tandra.a.abcdefg.tmp", "x.~tandra.a.abcdefgh.tmp"};
  // Our very pattern, but not the mode a copy gives its temporary file:
  // group or others may read it, or it lacks the sticky bit.
  const std::vector<std::pair<std::string, mode_t>> users_modes = {
      {".~tandra.u.k3x9q0zz.tmp", 0644}, {".~tandra.v.k3x9q0zz.tmp", 0600}, {".~tandra.w.k3x9q0zz.tmp", 01640}};
  tree.Add({{"work/new.txt", "n"}, {"untouched/u.txt", "u"}}, "src");
  tree.Add({{"work/" + ours, "half a copy"},
            {"work/" + our_link, "../../outside/canary.txt", {}, true},
            {"work/" + our_folder + "/inner", "a folder is never ours"},
            {"old/f.txt", "f"},
            {"old/" + ours, "half a copy"},
            {"untouched/" + ours, "in a folder the Sync does not work in"}},
           "dst");
  // The three leftovers get the mode that marks them. The one in untouched/ qualifies as well and
  // stays only because no line leads the run into that folder.
  for (const char* left : {"work/", "old/", "untouched/"}) {
    ASSERT_EQ(chmod(T(left + ours).c_str(), kTempMode), 0);
  }
  for (const std::string& name : not_ours) tree.Add({{"work/" + name, "user's"}}, "dst");
  for (const auto& [name, mode] : users_modes) {
    tree.Add({{"work/" + name, "user's"}}, "dst");
    ASSERT_EQ(chmod(T("work/" + name).c_str(), mode), 0);
  }
  Lists({"work/new.txt"}, {}, {"old/f.txt", "old/"});
  setting.FileDelete = true;
  const RunSummary summary = Run();
  EXPECT_EQ(summary.failed(), 0);
  EXPECT_FALSE(tree.Exists("dst/work/" + ours));
  // A link has no mode that could mark it as ours: it stays, and so does
  // what it points to.
  EXPECT_TRUE(tree.Exists("dst/work/" + our_link));
  EXPECT_EQ(tree.Read("outside/canary.txt"), "canary");
  for (const std::string& name : not_ours) EXPECT_EQ(tree.Read("dst/work/" + name), "user's") << name;
  for (const auto& [name, mode] : users_modes) EXPECT_EQ(tree.Read("dst/work/" + name), "user's") << name;
  EXPECT_TRUE(tree.Exists("dst/work/" + our_folder + "/inner"));
  EXPECT_EQ(tree.Read("dst/work/new.txt"), "n");
  EXPECT_FALSE(tree.Exists("dst/old"));
  EXPECT_TRUE(tree.Exists("dst/untouched/" + ours));
}

TEST_F(SyncFixture, AFolderThatHoldsAUsersFileNamedLikeOursIsNotEmpty) {
  // The name fits the pattern, but there is no chmod to kTempMode as in the test before. The name
  // alone does not make the file a leftover, so it still fills old/ and the folder line fails.
  const std::string name = std::string(kTempPrefix) + "notes.k3x9q0zz" + std::string(kTempSuffix);
  tree.Add({{"old/" + name, "the user's notes"}}, "dst");
  Lists({}, {}, {"old/"});
  setting.FileDelete = true;
  const RunSummary summary = Run();
  EXPECT_EQ(summary.failed(), 1);
  EXPECT_EQ(tree.Read("dst/old/" + name), "the user's notes");
  EXPECT_THAT(feedback.List(ResultList::Delete), ElementsAre("old/"));
}

// Two kinds of path are protected: .tandra-versions without being named, and plan/ because it is
// passed in own_paths. Every line reaches one of them through extra dots or slashes, so a
// comparison of the plain text would miss it.
TEST_F(SyncFixture, TheProgramsOwnFilesAreKeptWhateverSpellingALineUses) {
  const std::string kept = ".tandra-versions/2024-01-01 000000/a.txt";
  tree.Add({{kept, "the only version"}, {"plan/run.log", "log"}, {"plan/plan.txt", "plan"}}, "dst");
  // Sources exist for the protected targets that could be written, so those lines would succeed if
  // they were not refused.
  tree.Add({{kept, "would replace it"}, {"plan/new.txt", "would go into the plan"}}, "src");
  // The lines as find(1) prints them, or as a hand edit leaves them.
  const std::vector<std::string> create = {"./plan/new.txt", "plan//new.txt", "./.tandra-versions/x.txt"};
  const std::vector<std::string> update = {"./" + kept, ".tandra-versions//2024-01-01 000000/./a.txt"};
  const std::vector<std::string> remove = {"./" + kept,     ".tandra-versions//2024-01-01 000000/a.txt",
                                           "./plan/run.log", ".//plan/plan.txt",
                                           "plan/./run.log", "./plan/",
                                           "./.tandra-versions/./"};
  // The second round turns backup on, when the run has its own reason to write below
  // .tandra-versions; the listing there must still be unchanged.
  for (const bool backup : {false, true}) {
    setting.Backup = backup;
    setting.FileDelete = true;
    Lists(create, update, remove);
    test::RecordingObserver observer;
    RunOptions options;
    options.own_paths = {T("plan")};
    options.observer = &observer;
    const RunSummary summary = RunSync(setting, memory, feedback, options);
    EXPECT_EQ(summary.failed(), static_cast<int64_t>(create.size() + update.size() + remove.size())) << backup;
    for (const std::string& call : observer.calls) {
      EXPECT_TRUE(call.starts_with("Failed ") && call.ends_with(" " + std::to_string(EPERM))) << call;
    }
    EXPECT_EQ(tree.Read("dst/" + kept), "the only version") << backup;
    EXPECT_EQ(tree.Read("dst/plan/run.log"), "log") << backup;
    EXPECT_EQ(tree.Read("dst/plan/plan.txt"), "plan") << backup;
    EXPECT_FALSE(tree.Exists("dst/plan/new.txt")) << backup;
    EXPECT_FALSE(tree.Exists("dst/.tandra-versions/x.txt")) << backup;
    EXPECT_EQ(tree.List("dst/.tandra-versions"),
              (std::vector<std::string>{"2024-01-01 000000/", "2024-01-01 000000/a.txt"}))
        << backup;
    // Each failed line goes back as it was written.
    EXPECT_EQ(feedback.List(ResultList::New), create);
    EXPECT_EQ(feedback.List(ResultList::Update), update);
    EXPECT_EQ(feedback.List(ResultList::Delete), remove);
  }
}

TEST_F(SyncFixture, LinesSpelledApartWorkOnTheirEntriesAndAreLoggedAsWritten) {
  tree.Add({{"a/b/new.txt", "n"}, {"a/c.txt", "c2"}, {"top.txt", "t"}}, "src");
  tree.Add({{"a/c.txt", "c1"}, {"a/old.txt", "o"}, {"gone/"}}, "dst");
  // Dots and doubled slashes are resolved for the work on disk only: a//b/ makes the same folder
  // that ./a/b/./new.txt is then copied into.
  Lists({"./a/", "a//b/", "./a/b/./new.txt", "./top.txt"}, {"a/./c.txt"}, {".//a/old.txt", "./gone/"});
  setting.FileDelete = true;
  const RunSummary summary = Run();
  EXPECT_EQ(summary.failed(), 0);
  EXPECT_EQ(tree.List("dst"),
            (std::vector<std::string>{"a/", "a/b/", "a/b/new.txt", "a/c.txt", "top.txt"}));
  EXPECT_EQ(tree.Read("dst/a/c.txt"), "c2");
  // The log names each entry as its line did.
  EXPECT_THAT(EntryLog(), ::testing::Contains("----  删除 " + T(".//a/old.txt")));
}

// Asks `between` once, before the second block of a large copy.
class BetweenBlocks final : public StopPoll {
 public:
  explicit BetweenBlocks(std::function<void()> between) : between_(std::move(between)) {}
  bool StopRequested(uint64_t, uint64_t) override {
    // Equality, not >=, makes the call happen once however many blocks follow. Returning false
    // lets the copy go on to its end.
    if (++blocks_ == 2) between_();
    return false;
  }

 private:
  std::function<void()> between_;
  int blocks_ = 0;
};

TEST_F(SyncFixture, OneFolderSpelledTwoWaysIsSweptOnceAndTheCopyAtWorkThereKeepsItsTemporaryFile) {
  // Above the threshold, so it is copied in blocks, and long enough for the poll before the second
  // block to come.
  const std::string big(kBlockCopyThreshold + 3 * kBlockSize, 'B');
  tree.Add({{"a/big.bin", big}, {"a/x.txt", "x"}}, "src");
  tree.Add({{"a/big.bin", "old"}, {"a/x.txt", "x0"}}, "dst");
  // Two lanes of one run, as two workers have them: the second works in the
  // same folder, under another spelling, while the first copies there.
  SyncShared shared(S(""), T(""), T(""), false, false, nullptr, nullptr, nullptr, {}, false);
  SyncLane first(shared);
  SyncLane second(shared);
  std::optional<FsStatus> beside;
  std::vector<std::string> during;
  // Runs inside first.Apply on the same thread, while the big copy is half done. The second lane
  // completes its whole entry there, so the overlap is the same in each run and needs no timing.
  BetweenBlocks poll([&] {
    RecordingFeedback quiet;
    FeedbackStopPoll none(quiet);
    beside = second.Apply(ResultList::Update, "./a/x.txt", none);
    during = tree.List("dst/a");
  });
  const FsStatus copied = first.Apply(ResultList::Update, "a/big.bin", poll);
  // An empty optional means the poll never reached the second block, in which case the test would
  // have shown nothing.
  ASSERT_TRUE(beside.has_value());
  EXPECT_TRUE(beside->ok()) << beside->error().Message();
  // The first copy's temporary file was there all along.
  EXPECT_EQ(during.size(), 3u);
  EXPECT_TRUE(copied.ok()) << copied.error().Message();
  EXPECT_EQ(tree.Read("dst/a/big.bin"), big);
  EXPECT_EQ(tree.Read("dst/a/x.txt"), "x");
}

// The lists are handed to the run whole; a host call that fails the run
// part of the way still finds in them every line the run did not finish:
// at the renames of a target that folds case (here one that does not, told
// it does), and at the start of a phase.
TEST_F(SyncFixture, AHostThatFailsThePartWayStillHasEveryLineNotFinished) {
  struct Case {
    const char* fail_at;  // the call that throws: a log line's start, or "BeginProgress"
    std::vector<std::string> new_left, update_left, delete_left;
  };
  const Case cases[] = {
      // At the line of the first rename, made already: its file waits for its update.
      {"----  改名 ", {"other.txt"}, {"case.txt"}, {"gone.txt"}},
      // At the start of the first phase: the renames are done, nothing else.
      {"BeginProgress", {"other.txt"}, {"case.txt"}, {"gone.txt"}},
  };
  for (const Case& c : cases) {
    TempTree here;
    here.Add({{"src/case.txt", "new"}, {"src/other.txt", "o"}, {"dst/CASE.txt", "old"}, {"dst/gone.txt", "g"}});
    RunMemory roots;
    roots.SourceRoot = here.Path("src/");
    roots.TargetRoot = here.Path("dst/");
    setting.FileDelete = true;
    std::variant<SyncJob, Refusal> prepared = PrepareSync(setting, roots);
    ASSERT_TRUE(std::holds_alternative<SyncJob>(prepared));
    SyncJob job = std::get<SyncJob>(prepared);
    // Set by hand so that CASE.txt in the delete list and case.txt in the new list are taken as
    // one file. The run renames CASE.txt to case.txt and moves the line to the update list, which
    // leaves other.txt as new and gone.txt to delete.
    job.fold_case = true;
    struct Failing : RecordingFeedback {
      std::string fail_at;
      void BeginProgress(int maximum) override {
        // Throws before the base class records the call, as a host that failed inside it would.
        if (fail_at == "BeginProgress") throw std::runtime_error("host failed");
        RecordingFeedback::BeginProgress(maximum);
      }
      void AppendLine(LineList list, std::string_view line) override {
        // Matches by the start of the line, so the heading passes and the first rename line
        // throws. With fail_at set to "BeginProgress" no log line matches.
        if (list == LineList::RunLog && line.starts_with(fail_at)) throw std::runtime_error("host failed");
        RecordingFeedback::AppendLine(list, line);
      }
    } failing;
    failing.fail_at = c.fail_at;
    failing.List(ResultList::New) = {"case.txt", "other.txt"};
    failing.List(ResultList::Delete) = {"CASE.txt", "gone.txt"};
    EXPECT_THROW(RunSync(setting, job, failing, {}, SystemClock()), std::runtime_error) << c.fail_at;
    EXPECT_THAT(failing.List(ResultList::New), ElementsAreArray(c.new_left)) << c.fail_at;
    EXPECT_THAT(failing.List(ResultList::Update), ElementsAreArray(c.update_left)) << c.fail_at;
    EXPECT_THAT(failing.List(ResultList::Delete), ElementsAreArray(c.delete_left)) << c.fail_at;
    // The new name with the old content: the rename was made, the update was not. That is why
    // case.txt has to be in the update list.
    EXPECT_EQ(here.Read("dst/case.txt"), "old") << c.fail_at;
    EXPECT_TRUE(here.Exists("dst/gone.txt")) << c.fail_at;
  }
}

TEST_F(SyncFixture, ADryRunChangesNothingAndTellsEachEntry) {
  tree.Add({{"a.txt", "a"}, {"b.txt", "new b"}}, "src");
  tree.Add({{"b.txt", "old b"}, {"old.txt", "o"}}, "dst");
  Lists({"a.txt", "sub/", "../outside/canary.txt"}, {"b.txt"}, {"old.txt"});
  setting.FileDelete = true;
  const std::vector<std::string> before = tree.List();
  test::RecordingObserver observer;
  RunOptions options;
  options.observer = &observer;
  options.dry_run = true;
  const RunSummary summary = RunSync(setting, memory, feedback, options);
  ASSERT_EQ(summary.outcome, RunOutcome::Completed);
  EXPECT_EQ(summary.done(), 4);
  EXPECT_EQ(summary.failed(), 1);
  EXPECT_EQ(tree.List(), before);
  EXPECT_EQ(tree.Read("dst/b.txt"), "old b");
  // The observer gets the list, the line as written and the full target path, and for a failure
  // the errno value. A dry run still refuses the line that leaves the root, with EINVAL.
  EXPECT_THAT(observer.calls, ElementsAre("Done New a.txt " + T("a.txt"), "Done New sub/ " + T("sub/"),
                                          "Failed New ../outside/canary.txt " + T("../outside/canary.txt") + " " +
                                              std::to_string(EINVAL),
                                          "Done Update b.txt " + T("b.txt"), "Done Delete old.txt " + T("old.txt")));

  // A real run tells the same entries as they end.
  test::RecordingObserver real;
  options.observer = &real;
  options.dry_run = false;
  // The lists are filled anew for the real run. missing.txt is not in dst/, so its deletion fails
  // with ENOENT.
  Lists({"a.txt"}, {"b.txt"}, {"old.txt", "missing.txt"});
  ASSERT_EQ(RunSync(setting, memory, feedback, options).outcome, RunOutcome::Completed);
  EXPECT_THAT(real.calls, ElementsAre("Done New a.txt " + T("a.txt"), "Done Update b.txt " + T("b.txt"),
                                      "Done Delete old.txt " + T("old.txt"),
                                      "Failed Delete missing.txt " + T("missing.txt") + " " + std::to_string(ENOENT)));
  EXPECT_EQ(tree.Read("dst/b.txt"), "new b");
}

}  // namespace
}  // namespace tandra
