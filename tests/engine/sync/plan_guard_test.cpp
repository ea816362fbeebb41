// What a plan guards: a Check's records keep a Sync from overwriting or
// removing a target entry that changed since, and the deletion limit keeps
// it from deleting too much.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/check/check_run.h"
#include "engine/plan_facts.h"
#include "engine/sync/plan_overview.h"
#include "engine/sync/sync_entry.h"
#include "engine/sync/sync_run.h"
#include "tests/support/recording_feedback.h"
#include "tests/support/temp_tree.h"

namespace tandra {
namespace {

using test::Node;
using test::RecordingFeedback;
using test::TempTree;
using test::UtcNs;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Each test builds a real source and target folder, runs a Check, disturbs the target or the
// lists, runs a Sync and then looks at the disk, the lists and the summary. The Check leaves its
// results in three places the Sync reads: the lists held by `feedback`, the records in `facts`,
// and the roots and file count in `memory`. So the order is Sides, Check, any change by hand,
// Sync; a change made before the Check would be part of the plan instead of a surprise to it. The
// move tests extend the same fixture with a list of planned moves that travels the same way.
struct PlanGuard : ::testing::Test {
  TempTree tree;
  RecordingFeedback feedback;
  SyncSetting setting;
  PlanFacts facts;
  // Check overwrites three fields here on each call, so a test that wants another value, such as a
  // TargetFiles of -1, has to set it after the Check.
  RunMemory memory;

  // Adds src/ and dst/ on their own first, so that an empty list of nodes still gives a folder
  // that exists. Calling it again adds to the tree and removes nothing.
  void Sides(const std::vector<Node>& source, const std::vector<Node>& target) {
    tree.Add({{"src/"}, {"dst/"}});
    tree.Add(source, "src");
    tree.Add(target, "dst");
    setting.source = tree.Path("src");
    setting.target = tree.Path("dst");
  }
  RunSummary Check() {
    RunOptions options;
    options.facts = &facts;
    RunSummary summary = RunCheck(setting, feedback, options);
    memory.SourceRoot = summary.source_root;
    memory.TargetRoot = summary.target_root;
    memory.TargetFiles = summary.target_files;
    return summary;
  }
  // With `with_facts` false the options keep their default for `facts`, and the Sync then has no
  // record to compare a target entry with.
  RunSummary Sync(bool with_facts = true) {
    RunOptions options;
    if (with_facts) options.facts = &facts;
    return RunSync(setting, memory, feedback, options);
  }
  // Gives a view for assertions; tests that edit a plan go through `feedback.List(...)`, which can
  // be assigned to.
  const std::vector<std::string>& List(ResultList list) { return feedback.List(list); }
};

// Seven listed entries change after the Check and must survive, while same.txt, gone.txt and
// gonedir/ do not change and must be worked on in the same run. This shows that a stale entry
// fails alone and does not end the Sync.
TEST_F(PlanGuard, ATargetEntryChangedSinceTheCheckIsLeftAsItIsAndStaysListed) {
  const int64_t noon = UtcNs(2024, 5, 1, 12, 0, 0);
  // Times are in nanoseconds: 3,600 s times 1,000,000,000. Target files one hour older than their
  // source are what makes the four names updates.
  const int64_t hour = 3'600'000'000'000;
  Sides({{"newer.txt", "source", noon}, {"replaced.txt", "source", noon}, {"same.txt", "source", noon},
         {"removed.txt", "source", noon}},
        {{"newer.txt", "target", noon - hour}, {"replaced.txt", "target", noon - hour},
         {"same.txt", "target", noon - hour}, {"removed.txt", "target", noon - hour}, {"gone.txt", "old"},
         {"gone-replaced.txt", "old"}, {"gone-grown.txt", "old"}, {"gonedir/x.txt", "x"}, {"swapped/y.txt", "y"}});
  setting.FileDelete = true;
  ASSERT_EQ(Check().outcome, RunOutcome::Completed);
  ASSERT_THAT(List(ResultList::Update), ElementsAre("newer.txt", "removed.txt", "replaced.txt", "same.txt"));
  ASSERT_THAT(List(ResultList::Delete), ElementsAre("gone-grown.txt", "gone-replaced.txt", "gone.txt", "gonedir/x.txt",
                                                    "gonedir/", "swapped/y.txt", "swapped/"));
  // After the Check: a target file made newer (the rule would not list it
  // now), one replaced by another with the same content and time, one
  // removed; a file to delete replaced, one grown; a folder to delete
  // replaced by another of that name.
  tree.Add({{"newer.txt", "target, edited", noon + hour}}, "dst");
  const std::string replaced = tree.Path("dst/replaced.txt");
  // Renamed, not removed: while the old file lives on as dst/aside its inode number cannot be used
  // again, so the new replaced.txt surely differs from the recorded file although content and time
  // are equal.
  ASSERT_EQ(rename(replaced.c_str(), tree.Path("dst/aside").c_str()), 0);
  tree.Add({{"replaced.txt", "target", noon - hour}}, "dst");
  ASSERT_EQ(unlink(tree.Path("dst/removed.txt").c_str()), 0);
  ASSERT_EQ(unlink(tree.Path("dst/gone-replaced.txt").c_str()), 0);
  // gone-grown.txt goes from 3 bytes to 5, while gone-replaced.txt comes back with its old
  // content.
  tree.Add({{"gone-replaced.txt", "old"}, {"gone-grown.txt", "older"}}, "dst");
  // Moved aside for the same reason as replaced.txt: the folder made next under this name cannot
  // get the inode number of the first.
  ASSERT_EQ(rename(tree.Path("dst/swapped").c_str(), tree.Path("dst/swapped-away").c_str()), 0);
  tree.Add({{"swapped/y.txt", "y"}}, "dst");
  // Leaves the new folder empty. An empty folder could be removed without an error, so its
  // survival below comes from the guard and not from a failed removal.
  ASSERT_EQ(unlink(tree.Path("dst/swapped/y.txt").c_str()), 0);

  test::RecordingObserver observer;
  RunOptions options;
  options.facts = &facts;
  options.observer = &observer;
  // Calls RunSync directly because the fixture's Sync has no way to pass an observer.
  const RunSummary summary = RunSync(setting, memory, feedback, options);
  ASSERT_EQ(summary.outcome, RunOutcome::Completed);
  EXPECT_EQ(tree.Read("dst/newer.txt"), "target, edited");
  EXPECT_EQ(tree.Read("dst/replaced.txt"), "target");
  EXPECT_FALSE(tree.Exists("dst/removed.txt"));
  EXPECT_EQ(tree.Read("dst/same.txt"), "source");
  EXPECT_EQ(tree.Read("dst/gone-replaced.txt"), "old");
  EXPECT_EQ(tree.Read("dst/gone-grown.txt"), "older");
  EXPECT_FALSE(tree.Exists("dst/gone.txt"));
  EXPECT_FALSE(tree.Exists("dst/gonedir"));
  EXPECT_TRUE(tree.Exists("dst/swapped"));
  // They stay listed, for a new Check to decide.
  EXPECT_THAT(List(ResultList::Update), ElementsAre("newer.txt", "removed.txt", "replaced.txt"));
  // (swapped/y.txt went with the folder it was in: gone is changed too.)
  EXPECT_THAT(List(ResultList::Delete), ElementsAre("gone-grown.txt", "gone-replaced.txt", "swapped/y.txt", "swapped/"));
  EXPECT_THAT(feedback.log, ::testing::Contains("失败  更新 " + tree.Path("dst/newer.txt")));
  // Counts the failures told to the observer. Each such call ends with its error number, which
  // must be ESTALE; another number would mean the entry failed for a reason other than having
  // changed.
  int stale = 0;
  for (const std::string& call : observer.calls) {
    if (call.starts_with("Failed ")) {
      EXPECT_THAT(call, ::testing::EndsWith(" " + std::to_string(ESTALE))) << call;
      ++stale;
    }
  }
  // Three updates (newer, removed, replaced) and four deletions (gone-grown, gone-replaced,
  // swapped/y.txt, swapped/).
  EXPECT_EQ(stale, 7);
  // Lines with no record (added by hand) are applied as they are.
  tree.Add({{"hand.txt", "by hand"}}, "src");
  tree.Add({{"hand.txt", "t"}, {"hand-gone.txt", "t"}}, "dst");
  // Assigning replaces the stale lines left from the first run, so this Sync sees just the two
  // lines added by hand. The facts are still passed; they hold nothing for these names.
  feedback.List(ResultList::Update) = {"hand.txt"};
  feedback.List(ResultList::Delete) = {"hand-gone.txt"};
  ASSERT_EQ(Sync().outcome, RunOutcome::Completed);
  EXPECT_EQ(tree.Read("dst/hand.txt"), "by hand");
  EXPECT_FALSE(tree.Exists("dst/hand-gone.txt"));
}

TEST_F(PlanGuard, WithoutRecordsEveryLineIsAppliedAsBefore) {
  const int64_t noon = UtcNs(2024, 5, 1, 12, 0, 0);
  // The target copy is one second older than the source, which is enough to list it as an update.
  Sides({{"a.txt", "source", noon}}, {{"a.txt", "target", noon - 1'000'000'000}, {"b.txt", "b"}});
  setting.FileDelete = true;
  ASSERT_EQ(Check().outcome, RunOutcome::Completed);
  // Both files change after the Check, as in the test above, but this Sync is given no facts and
  // so overwrites the one and deletes the other.
  tree.Add({{"a.txt", "target, edited"}, {"b.txt", "bb"}}, "dst");
  ASSERT_EQ(Sync(/*with_facts=*/false).outcome, RunOutcome::Completed);
  EXPECT_EQ(tree.Read("dst/a.txt"), "source");
  EXPECT_FALSE(tree.Exists("dst/b.txt"));
}

// Runs a table of limits against one tree. A refusal must leave everything in place, and an
// accepted run is undone by hand at the end of its round, so each case meets the same 11 target
// files.
TEST_F(PlanGuard, TheDeletionLimitRefusesTheWholeSyncByCountOrShare) {
  std::vector<Node> target;
  for (int i = 0; i < 10; ++i) target.push_back({"f" + std::to_string(i) + ".txt", "x"});
  target.push_back({"sub/keep.txt", "k"});
  // sub/keep.txt is on both sides, so even ten deletions leave one file and the rule about
  // emptying the target is not met. new.txt tells whether the Sync did any work.
  std::vector<Node> source = {{"sub/keep.txt", "k"}, {"new.txt", "n"}};
  struct Case {
    std::string name;
    std::string limit;  // DeleteLimit as count or percent
    // -1 leaves that kind of limit unset; a case sets one of the two or neither.
    int64_t count, percent;
    // The first this many of f0.txt to f9.txt are put on the deletion list.
    int deletions;      // files to delete
    bool refused;
  };
  // The count is inclusive: 4 deletions pass a limit of 4 and fail a limit of 3, and a limit of 0
  // refuses the first. Shares are taken of the target's files: 4 of 11 is about 36 %, so 40 passes
  // and 30 does not.
  const Case cases[] = {
      {"within a count", "", 4, -1, 4, false},
      {"over a count", "", 3, -1, 4, true},
      {"a count of 0", "", 0, -1, 1, true},
      {"within a share", "", -1, 40, 4, false},  // 4 of 11 files: 36 %
      {"over a share", "", -1, 30, 4, true},
      {"100 % allows all", "", -1, 100, 10, false},
      {"no limit, some files stay", "", -1, -1, 10, false},
  };
  Sides(source, target);
  setting.FileDelete = true;
  for (const Case& c : cases) {
    std::vector<std::string> lines;
    for (int i = 0; i < c.deletions; ++i) lines.push_back("f" + std::to_string(i) + ".txt");
    // A new Check for each case renews the records and the count; files put back after the last
    // case are new files, which old records would treat as changed.
    ASSERT_EQ(Check().outcome, RunOutcome::Completed) << c.name;
    ASSERT_EQ(memory.TargetFiles, 11) << c.name;
    // Replaces the ten deletions the Check found with the number this case asks for.
    feedback.List(ResultList::Delete) = lines;
    setting.MaxDelete = DeleteLimit{c.count, static_cast<int>(c.percent)};
    // Cleared after the Check, so that the search for log lines below sees the calls of this Sync
    // alone.
    feedback.calls.clear();
    const RunSummary summary = Sync();
    if (c.refused) {
      EXPECT_EQ(summary.outcome, RunOutcome::Refused) << c.name;
      // An ASSERT, because the lines below dereference both and must not run when either is
      // absent.
      ASSERT_TRUE(summary.refusal && summary.refusal->deletions) << c.name;
      EXPECT_EQ(summary.refusal->kind, RefusalKind::TooManyDeletions) << c.name;
      EXPECT_EQ(summary.refusal->deletions->files, c.deletions) << c.name;
      EXPECT_EQ(summary.refusal->deletions->target_files, 11) << c.name;
      // Nothing happened: no entry, no log line, the lists as they were
      // (taken for the count, then given back whole).
      EXPECT_THAT(feedback.CallsStartingWith("AppendLine RunLog"), IsEmpty()) << c.name;
      EXPECT_EQ(List(ResultList::New), std::vector<std::string>{"new.txt"}) << c.name;
      EXPECT_TRUE(tree.Exists("dst/f0.txt")) << c.name;
      EXPECT_FALSE(tree.Exists("dst/new.txt")) << c.name;
      EXPECT_EQ(List(ResultList::Delete), lines) << c.name;
    } else {
      EXPECT_EQ(summary.outcome, RunOutcome::Completed) << c.name;
      // Looks at the last file on the list: for 4 deletions that is f3.txt.
      EXPECT_FALSE(tree.Exists("dst/f" + std::to_string(c.deletions - 1) + ".txt")) << c.name;
      EXPECT_TRUE(tree.Exists("dst/new.txt")) << c.name;
      // The next case starts from the whole target again.
      ASSERT_EQ(unlink(tree.Path("dst/new.txt").c_str()), 0);
      for (int i = 0; i < c.deletions; ++i) tree.Add({{"f" + std::to_string(i) + ".txt", "x"}}, "dst");
    }
  }
}

// With no limit set, a plan that would delete the target's whole content is refused all the same.
// Four ways past that follow: deletions switched off, a plan without a file count, and a limit of
// 100 %, after the refusal itself.
TEST_F(PlanGuard, AnEmptySourceDeletesNothingUnlessTheLimitAllowsAll) {
  Sides({}, {{"a.txt", "a"}, {"b/c.txt", "c"}, {"b/d.txt", "d"}});
  setting.FileDelete = true;
  ASSERT_EQ(Check().outcome, RunOutcome::Completed);
  ASSERT_THAT(List(ResultList::Delete), ElementsAre("a.txt", "b/c.txt", "b/d.txt", "b/"));
  RunSummary summary = Sync();
  ASSERT_EQ(summary.outcome, RunOutcome::Refused);
  // The list has four lines, but b/ is a folder and does not count, which leaves 3 files of 3.
  EXPECT_EQ(summary.refusal->deletions->files, 3);
  EXPECT_EQ(DeletionRefusalDetail(*summary.refusal->deletions),
            "将删除目标文件夹的全部 3 个文件 (源文件夹是否为空?)。确需如此时，请将删除上限设为 100%。");
  EXPECT_EQ(tree.List("dst"), (std::vector<std::string>{"a.txt", "b/", "b/c.txt", "b/d.txt"}));
  // Without deletions the plan is no danger.
  setting.FileDelete = false;
  EXPECT_EQ(Sync().outcome, RunOutcome::Completed);
  setting.FileDelete = true;
  ASSERT_EQ(Check().outcome, RunOutcome::Completed);
  // An earlier plan, which did not count the target's files, is applied as before.
  memory.TargetFiles = -1;
  // The same plan as the refused one passes here, since without a known total there is nothing to
  // compare the three deletions with.
  EXPECT_EQ(Sync().outcome, RunOutcome::Completed);
  EXPECT_THAT(tree.List("dst"), IsEmpty());
  tree.Add({{"a.txt", "a"}}, "dst");
  // Sets memory.TargetFiles again, replacing the -1 above, so the limit of 100 % is what lets this
  // Sync delete the single file.
  ASSERT_EQ(Check().outcome, RunOutcome::Completed);
  setting.MaxDelete = DeleteLimit{-1, 100};
  EXPECT_EQ(Sync().outcome, RunOutcome::Completed);
  EXPECT_THAT(tree.List("dst"), IsEmpty());
}

TEST_F(PlanGuard, TheOverviewTellsEntriesBytesTheFolderWrittenToAndWhereVersionsGo) {
  Sides({{"big.bin", std::string(3000, 'x')}, {"sub/s.txt", "12345"}, {"upd.txt", "1234567"}},
        {{"upd.txt", "1", UtcNs(2020, 1, 1, 0, 0, 0)}, {"old.txt", std::string(2048, 'o')}});
  setting.FileDelete = true;
  setting.Backup = true;
  ASSERT_EQ(Check().outcome, RunOutcome::Completed);
  // A line added after the Check has no record and therefore no known size; it counts as an entry
  // and a file, and shows up under `unsized`.
  feedback.List(ResultList::New).push_back("by-hand.txt");
  std::variant<SyncJob, Refusal> prepared = PrepareSync(setting, memory);
  // std::get below throws if PrepareSync answered with a Refusal.
  ASSERT_TRUE(std::holds_alternative<SyncJob>(prepared));
  // DescribePlan takes the lists in the order New, Update, Delete.
  const std::vector<std::string> lists[3] = {List(ResultList::New), List(ResultList::Update), List(ResultList::Delete)};
  const PlanOverview overview = DescribePlan(setting, std::get<SyncJob>(prepared), lists, &facts);
  // big.bin, sub/, sub/s.txt and by-hand.txt; three of them are files, and the bytes are 3000 + 5
  // from the two with a record.
  EXPECT_EQ(overview.Of(ResultList::New).entries, 4);
  EXPECT_EQ(overview.Of(ResultList::New).files, 3);
  EXPECT_EQ(overview.Of(ResultList::New).bytes, 3005u);
  EXPECT_EQ(overview.Of(ResultList::New).unsized, 1);
  // An update counts the 7 bytes of the source file to be copied, not the 1 byte it replaces; a
  // deletion counts the size of the target file.
  EXPECT_EQ(overview.bytes(), 3005u + 7 + 2048);
  EXPECT_THAT(OverviewLines(overview),
              ElementsAre("目标文件夹: " + tree.Path("dst/"), "新建: 4 个, 2.9 KiB (另有 1 个文件大小未知)",
                          "更新: 1 个, 7 B", "删除: 1 个, 2.0 KiB",
                          "旧版本保存在: " + tree.Path("dst/.tandra-versions/")));
  setting.FileDelete = false;
  // Index 3 is the deletion line, after the folder, the creations and the updates. With deletions
  // off it still counts the entry but says that it stays.
  EXPECT_EQ(OverviewLines(DescribePlan(setting, std::get<SyncJob>(prepared), lists, &facts))[3], "删除: 1 个, 不删除");
  // The summary counts the bytes planned and done.
  setting.FileDelete = true;
  // Drops by-hand.txt, the last line, since the source holds no such file to copy.
  feedback.List(ResultList::New).pop_back();
  const RunSummary summary = Sync();
  ASSERT_EQ(summary.outcome, RunOutcome::Completed);
  EXPECT_EQ(summary.Of(ResultList::New).bytes, 3005u);
  EXPECT_EQ(summary.Of(ResultList::New).bytes_done, 3005u);
  EXPECT_EQ(summary.Of(ResultList::Update).bytes_done, 7u);
  EXPECT_EQ(summary.Of(ResultList::Delete).bytes_done, 2048u);
}

}  // namespace
}  // namespace tandra

namespace tandra {
namespace {

// Three names in the source share one file. The same Sync runs without and with HardLinks, and
// inode numbers tell whether the target names share one file too, which their content could not
// show.
TEST_F(PlanGuard, FilesLinkedInTheSourceAreLinkedInTheTargetOnlyWhenAsked) {
  Sides({{"a/one.txt", "shared"}, {"solo.txt", "solo"}}, {});
  tree.Add({{"b/"}}, "src");
  ASSERT_EQ(link(tree.Path("src/a/one.txt").c_str(), tree.Path("src/b/two.txt").c_str()), 0);
  ASSERT_EQ(link(tree.Path("src/a/one.txt").c_str(), tree.Path("src/three.txt").c_str()), 0);
  // Uses EXPECT because an ASSERT needs a function that returns void; a failed lstat gives 0 from
  // the cleared struct.
  const auto inode = [&](const std::string& relative) {
    struct stat st {};
    EXPECT_EQ(lstat(tree.Path(relative).c_str(), &st), 0) << relative;
    return st.st_ino;
  };
  for (const bool linked : {false, true}) {
    tree.Add({{"dst/"}});
    ASSERT_EQ(Check().outcome, RunOutcome::Completed);
    setting.HardLinks = linked;
    // With four jobs the linked names may be at work at the same time, and the outcome must not
    // depend on which comes first.
    setting.Jobs = 4;
    const RunSummary summary = Sync();
    ASSERT_EQ(summary.outcome, RunOutcome::Completed);
    EXPECT_EQ(summary.Of(ResultList::New).done, 6);  // a/, b/ and four files
    EXPECT_THAT(List(ResultList::New), IsEmpty());
    for (const char* file : {"dst/a/one.txt", "dst/b/two.txt", "dst/three.txt"}) EXPECT_EQ(tree.Read(file), "shared");
    const bool same = inode("dst/a/one.txt") == inode("dst/b/two.txt") && inode("dst/a/one.txt") == inode("dst/three.txt");
    EXPECT_EQ(same, linked) << "linked " << linked;
    EXPECT_NE(inode("dst/solo.txt"), inode("dst/a/one.txt"));
    // The target files must be linked among themselves and never to the source, or a later edit on
    // one side would change the other.
    EXPECT_NE(inode("dst/a/one.txt"), inode("src/a/one.txt"));
    EXPECT_THAT(feedback.log, ::testing::Contains("----  新建 " + tree.Path("dst/b/two.txt")));
    // A name that stands there meanwhile is never linked over: the entry
    // fails and stays.
    if (linked) {
      ASSERT_EQ(system(("rm -rf " + tree.Path("dst")).c_str()), 0);
      tree.Add({{"dst/three.txt", "mine"}});
      // three.txt stands in the target during this Check, so it is not new. It is then removed,
      // listed by hand and put back, to give a creation whose name is taken by the time the Sync
      // reaches it.
      ASSERT_EQ(Check().outcome, RunOutcome::Completed);
      ASSERT_EQ(unlink(tree.Path("dst/three.txt").c_str()), 0);
      feedback.List(ResultList::New).push_back("three.txt");
      tree.Add({{"three.txt", "in the way"}}, "dst");
      ASSERT_EQ(Sync().outcome, RunOutcome::Completed);
      EXPECT_EQ(tree.Read("dst/three.txt"), "in the way");
      EXPECT_THAT(List(ResultList::New), ElementsAre("three.txt"));
    }
    // Clears the target for the next round, which makes dst/ again at its start.
    ASSERT_EQ(system(("rm -rf " + tree.Path("dst")).c_str()), 0);
  }
}

}  // namespace
}  // namespace tandra

namespace tandra {
namespace {

// Adds move detection to the fixture: CheckMoves fills `moves` along with the lists and records,
// and SyncMoves carries them out and takes from the vector what it has dealt with. Use these two
// together, as the plain Check and Sync do not pass `moves`.
struct MoveFixture : PlanGuard {
  std::vector<PlanMove> moves;
  RunSummary CheckMoves() {
    setting.DetectMoves = true;
    RunOptions options;
    options.facts = &facts;
    options.moves = &moves;
    RunSummary summary = RunCheck(setting, feedback, options);
    memory.SourceRoot = summary.source_root;
    memory.TargetRoot = summary.target_root;
    memory.TargetFiles = summary.target_files;
    return summary;
  }
  RunSummary SyncMoves() {
    RunOptions options;
    options.facts = &facts;
    options.moves = &moves;
    return RunSync(setting, memory, feedback, options);
  }
  // A rename keeps the inode number and a copy gets a new one, so comparing it before and after
  // tells a real move from a copy.
  ino_t Inode(const std::string& relative) {
    struct stat st {};
    EXPECT_EQ(lstat(tree.Path(relative).c_str(), &st), 0) << relative;
    return st.st_ino;
  }
};

TEST_F(MoveFixture, AFolderRenamedWholeIsOneMoveAndNoByteIsCopied) {
  std::vector<Node> files;
  for (int i = 0; i < 300; ++i) {
    // Each file has a size and a time of its own (100 + i bytes, i seconds past midnight), so an
    // old file matches exactly one new one. The first 150 lie directly in the folder and the rest
    // in b/ below it, so the move has to cover nested folders.
    files.push_back({"photos 2024/" + std::string(i < 150 ? "" : "b/") + "img" + std::to_string(i) + ".jpg",
                     std::string(100 + i, 'x'), UtcNs(2024, 1, 1, 0, 0, i)});
  }
  tree.Add({{"src/"}, {"dst/"}});
  tree.Add(files, "dst/old name");
  tree.Add(files, "src/new name");
  tree.Add({{"keep.txt", "k"}}, "src");
  tree.Add({{"keep.txt", "k"}}, "dst");
  setting.source = tree.Path("src");
  setting.target = tree.Path("dst");
  setting.FileDelete = true;
  const ino_t before = Inode("dst/old name/photos 2024/img7.jpg");
  const RunSummary checked = CheckMoves();
  ASSERT_EQ(checked.outcome, RunOutcome::Completed);
  // One move for the topmost renamed folder; the folders and 300 files below it are not listed on
  // their own.
  EXPECT_THAT(moves, ElementsAre(PlanMove{"old name/", "new name/"}));
  EXPECT_EQ(checked.moves.listed, 1);
  EXPECT_THAT(List(ResultList::New), IsEmpty());
  EXPECT_THAT(List(ResultList::Delete), IsEmpty());
  EXPECT_EQ(feedback.Title(ResultList::New), "新建 数量:0");
  const RunSummary synced = SyncMoves();
  ASSERT_EQ(synced.outcome, RunOutcome::Completed);
  EXPECT_EQ(synced.moves.done, 1);
  EXPECT_EQ(synced.bytes_done(), 0u);
  EXPECT_THAT(moves, IsEmpty());
  EXPECT_EQ(Inode("dst/new name/photos 2024/img7.jpg"), before);
  EXPECT_FALSE(tree.Exists("dst/old name"));
  EXPECT_EQ(tree.List("dst"), tree.List("src"));
  EXPECT_THAT(feedback.log, ::testing::Contains("----  移动 " + tree.Path("dst/old name/") + " 到 " +
                                                 tree.Path("dst/new name/")));
  // Nothing is left to do.
  ASSERT_EQ(CheckMoves().outcome, RunOutcome::Completed);
  EXPECT_THAT(moves, IsEmpty());
  EXPECT_THAT(List(ResultList::New), IsEmpty());
  EXPECT_THAT(List(ResultList::Delete), IsEmpty());
}

TEST_F(MoveFixture, FilesMoveOneToOneOnlyAndAFailedMoveIsCopiedAndDeleted) {
  const int64_t t = UtcNs(2024, 3, 1, 0, 0, 0);
  // Two pairs can be moved: old.txt to renamed.txt and here.txt to moved/here.txt. twin.txt has
  // two candidates, and timed.txt has the right content but a time 5 seconds later, so neither is
  // moved.
  Sides({{"renamed.txt", "same data", t}, {"twin1.txt", "twin", t}, {"twin2.txt", "twin", t},
         {"other time.txt", "timed", t}, {"moved/here.txt", "deep data here", t}},
        {{"old.txt", "same data", t}, {"twin.txt", "twin", t}, {"timed.txt", "timed", t + 5'000'000'000},
         {"here.txt", "deep data here", t}, {"kept dir/x.txt", "x"}});
  setting.FileDelete = true;
  ASSERT_EQ(CheckMoves().outcome, RunOutcome::Completed);
  // Two new files for one old one, or another time: copied and deleted.
  EXPECT_THAT(moves, ElementsAre(PlanMove{"here.txt", "moved/here.txt"}, PlanMove{"old.txt", "renamed.txt"}));
  // moved/ is still a creation, since here.txt can be moved into it only once it exists.
  EXPECT_THAT(List(ResultList::New), ElementsAre("moved/", "other time.txt", "twin1.txt", "twin2.txt"));
  EXPECT_THAT(List(ResultList::Delete), ElementsAre("kept dir/x.txt", "kept dir/", "timed.txt", "twin.txt"));
  // A file put in the way of a move: the move fails and is done as a copy
  // and a deletion instead.
  tree.Add({{"renamed.txt", "in the way"}}, "dst");
  // Taken before the Sync, to show below that the other move still went through as a rename after
  // one failed.
  const ino_t here = Inode("dst/here.txt");
  const RunSummary synced = SyncMoves();
  EXPECT_EQ(synced.moves.done, 1);
  EXPECT_EQ(synced.moves.failed, 1);
  EXPECT_EQ(Inode("dst/moved/here.txt"), here);
  EXPECT_EQ(tree.Read("dst/renamed.txt"), "in the way");  // never replaced
  EXPECT_THAT(List(ResultList::New), ElementsAre("renamed.txt"));  // its copy failed: it is there
  EXPECT_FALSE(tree.Exists("dst/old.txt"));
  EXPECT_THAT(moves, IsEmpty());
  // Without deletions, nothing is moved: the moves stay.
  setting.FileDelete = false;
  ASSERT_EQ(system(("rm -rf " + tree.Path("dst") + " && mkdir " + tree.Path("dst")).c_str()), 0);
  tree.Add({{"old.txt", "same data", t}}, "dst");
  ASSERT_EQ(CheckMoves().outcome, RunOutcome::Completed);
  // Makes the last check mean something: moves that were never found could not be shown to stay.
  ASSERT_FALSE(moves.empty());
  ASSERT_EQ(SyncMoves().outcome, RunOutcome::Completed);
  EXPECT_TRUE(tree.Exists("dst/old.txt"));
  EXPECT_FALSE(moves.empty());
}

}  // namespace
}  // namespace tandra
