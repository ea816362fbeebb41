/*
 * Runs whole Checks over small temporary trees and compares what the host was told with what the
 * two trees call for. The fixture builds a source and a target, points the setting at them, runs
 * RunCheck and reads the three result lists back from a recording host. A Check walks the source
 * first, filling the new and update lists, and then the target, filling the delete list; many
 * expectations rest on that order. Tests that need more pass in a scripted clock, a sink for
 * failures, an observer, a store for facts about entries, or a hook that alters the tree just
 * before a folder is opened.
 */
#include "engine/check/check_run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "engine/check/tree_snapshot.h"
#include "engine/failure_sink.h"
#include "engine/plan_facts.h"
#include "engine/run_frame.h"
#include "tests/support/recording_feedback.h"
#include "tests/support/temp_tree.h"
#include "tests/support/without_threads.h"

namespace tandra {
namespace {

using test::At;
using test::Node;
using test::RecordingFeedback;
using test::ScriptedClock;
using test::TempTree;
using test::UtcNs;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;


// googletest builds a fresh fixture for each test, so settings changed inside a loop of cases
// carry over to the next case but not to another test. A test with such a loop must set every
// field its cases depend on.
struct CheckFixture : ::testing::Test {
  TempTree tree;
  RecordingFeedback feedback;
  RunSummary summary;
  SyncSetting setting;

  std::string Src() const { return tree.Path("src"); }
  std::string Dst() const { return tree.Path("dst"); }

  // Adds nodes to whatever the tree already holds. A name ending in a slash makes an empty folder,
  // and parent folders come into being with their files.
  void Sides(const std::vector<Node>& source, const std::vector<Node>& target) {
    tree.Add(source, "src");
    tree.Add(target, "dst");
    setting.source = Src();
    setting.target = Dst();
  }

  // Can be called repeatedly in one test: a run clears the three lists at its start, so they hold
  // the last run's lines only. The log and the recorded calls have no such clearing here, which is
  // why tests that compare them use a single run or a new host.
  RunOutcome Run() {
    summary = RunCheck(setting, feedback);
    return summary.outcome;
  }
  const std::vector<std::string>& New() { return feedback.List(ResultList::New); }
  const std::vector<std::string>& Update() { return feedback.List(ResultList::Update); }
  const std::vector<std::string>& Delete() { return feedback.List(ResultList::Delete); }
};

TEST_F(CheckFixture, CallsTheHostInTheDocumentedOrder) {
  Sides({{"a.txt", "a"}}, {{"old/c.txt", "c"}});
  // The first time is taken as the start and the second as the end, which gives the 00:00:08 in
  // the expected log.
  const ScriptedClock clock({At(9, 15, 2), At(9, 15, 10)});
  summary = RunCheck(setting, feedback, {}, clock);
  ASSERT_EQ(summary.outcome, RunOutcome::Completed);
  const std::string S = Src() + "/", T = Dst() + "/";
  // The whole sequence is compared, so an added, dropped or moved call fails the test. The old
  // stop request is cleared before anything else. The titles of New and Update get their numbers
  // together after the source pass, Delete only after the target pass. Its number is 2 because the
  // folder old/ is a line of its own, placed after the file in it.
  EXPECT_THAT(feedback.calls,
              ElementsAreArray(std::vector<std::string>{
                  "ClearStopRequested",
                  "AppendLine RunLog ■ 检查...",
                  "ClearList New",
                  "SetListTitle New 新建",
                  "ClearList Update",
                  "SetListTitle Update 更新",
                  "ClearList Delete",
                  "SetListTitle Delete 删除",
                  "ShowStatus 生成源文件索引...",
                  "PumpAndCheckStop",
                  "BeginProgress 1",
                  "PumpAndCheckStop",
                  "StepProgress",
                  "ShowStatus 检查: " + S + "a.txt",
                  "AppendLine New a.txt",
                  "SetListTitle New 新建 数量:1",
                  "SetListTitle Update 更新 数量:0",
                  "ShowStatus 生成更多目标文件索引...",
                  "PumpAndCheckStop",
                  "PumpAndCheckStop",
                  "BeginProgress 2",
                  "PumpAndCheckStop",
                  "StepProgress",
                  "ShowStatus 检查: " + T + "old/c.txt",
                  "AppendLine Delete old/c.txt",
                  "PumpAndCheckStop",
                  "StepProgress",
                  "ShowStatus 检查: " + T + "old/",
                  "AppendLine Delete old/",
                  "SetListTitle Delete 删除 数量:2",
                  "AppendLine RunLog 【开始时间】09:15:02",
                  "AppendLine RunLog 【结束时间】09:15:10",
                  "AppendLine RunLog 【操作耗时】00:00:08",
                  "AppendLine RunLog ",
                  "EndProgress",
              }));
  EXPECT_EQ(summary.source_root, S);
  EXPECT_EQ(summary.target_root, T);
  EXPECT_EQ(summary.started, At(9, 15, 2));
  EXPECT_EQ(summary.Of(ResultList::New).listed, 1);
  EXPECT_EQ(summary.Of(ResultList::Update).listed, 0);
  EXPECT_EQ(summary.Of(ResultList::Delete).listed, 2);
  EXPECT_EQ(summary.unreadable, 0);
}

// A target of several strides of the walk, whose lookups in the source are
// made ahead on helper threads: every entry without a counterpart is listed,
// and only those, in the walk's order.
TEST_F(CheckFixture, ALargeTargetListsExactlyTheEntriesTheSourceLacks) {
  std::vector<Node> source, target;
  std::vector<std::string> expected;
  for (int f = 0; f < 120; ++f) {
    char folder[16];
    std::snprintf(folder, sizeof folder, "d%03d/", f);
    // True for folders 5, 42, 79 and 116. The source lacks these altogether, so all 90 files of
    // each are expected, followed by the folder.
    const bool folder_gone = f % 37 == 5;
    for (int i = 0; i < 90; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "f%02d", i);
      const std::string line = std::string(folder) + name;
      target.push_back({line, "t"});
      // Numbering the files through all folders and taking multiples of 211 scatters single gaps
      // over the walk. For example, number 211 is folder 2, file 31, so d002/f31 is expected.
      if (folder_gone || (f * 90 + i) % 211 == 0) {
        expected.push_back(line);
      } else {
        source.push_back({line, "t"});
      }
    }
    if (folder_gone) expected.push_back(folder);
    // Folders 7, 57 and 107 get a file that only the source has. It belongs in the new list and
    // must leave the delete list untouched.
    if (f % 50 == 7) source.push_back({std::string(folder) + "only-in-source", "s"});
  }
  Sides(source, target);
  ASSERT_EQ(Run(), RunOutcome::Completed);
  // Order counts in this comparison. The zero-padded names make the order of creation equal to
  // byte order, which is the order the walk keeps.
  EXPECT_EQ(Delete(), expected);
  // The count covers all 10800 files in the target, not just the listed ones.
  EXPECT_EQ(summary.target_files, 120 * 90);
}

// Where no thread can be started (a limit on processes), the Check reads,
// looks up and gathers on the run's own thread, and finds just what it
// finds with its threads: a tree large enough for every kind of helper.
TEST_F(CheckFixture, ACheckWhereNoThreadCanBeStartedFindsTheSameOnItsOwnThread) {
  std::vector<Node> source, target;
  for (int f = 0; f < 120; ++f) {
    char folder[16];
    std::snprintf(folder, sizeof folder, "d%03d/", f);
    for (int i = 0; i < 90; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "f%02d", i);
      const std::string line = std::string(folder) + name;
      target.push_back({line, "t"});
      if ((f * 90 + i) % 211 != 0) source.push_back({line, "t"});
    }
    // Six files per folder with sizes from 1 to 6 bytes make 720 new lines. As every folder also
    // exists in the target, no folder line is added. The differing sizes let the comparison of
    // facts notice a size attached to the wrong name.
    for (int i = 0; i < 6; ++i) source.push_back({std::string(folder) + "new" + std::to_string(i), std::string(i + 1, 'n')});
  }
  Sides(source, target);
  ASSERT_EQ(chmod(tree.root().c_str(), 0755), 0);  // readable by the child below
  PlanFacts facts;
  RunOptions options;
  options.facts = &facts;
  summary = RunCheck(setting, feedback, options);
  ASSERT_EQ(summary.outcome, RunOutcome::Completed);
  // These two checks make sure that the run with threads found something, so that the comparison
  // below cannot pass on empty lists. The gaps at multiples of 211 give 52 deletions.
  ASSERT_EQ(New().size(), 720u);
  ASSERT_GT(Delete().size(), 40u);
  // The body runs in a child process, where a failed expectation would not reach this test's
  // result. It therefore boils everything down to its return value, which comes back as the
  // status.
  const int status = test::RunWithoutThreads([&] {
    RecordingFeedback alone;
    PlanFacts alone_facts;
    RunOptions alone_options;
    alone_options.facts = &alone_facts;
    const RunSummary ran = RunCheck(setting, alone, alone_options);
    bool same = ran.outcome == RunOutcome::Completed;
    for (ResultList list : {ResultList::New, ResultList::Update, ResultList::Delete}) {
      same = same && alone.List(list) == feedback.List(list);
      for (const std::string& line : feedback.List(list)) {
        const std::optional<EntryFacts> mine = alone_facts.Find(list, line), theirs = facts.Find(list, line);
        // Facts must be present or absent alike on both sides, and where present their sizes must
        // agree. The test on mine keeps an absent fact from being dereferenced.
        same = same && mine.has_value() == theirs.has_value() && (!mine || mine->size == theirs->size);
      }
    }
    return same ? 0 : 1;
  });
  // A system that cannot withhold threads proves nothing either way, so the test is skipped
  // instead of passed.
  if (status == test::kThreadsNotDenied) GTEST_SKIP() << "threads could not be denied to a child here";
  EXPECT_EQ(status, 0) << "2: the Check gave up; 1: it found something else; above 128: a signal ended it";
}

// A host without a status line.
struct NoStatusLine final : RecordingFeedback {
  // Only this answer differs from the base. Everything is still recorded, so the calls of both
  // hosts can be compared one by one.
  bool ShowsStatus() const override { return false; }
};

TEST_F(CheckFixture, AHostWithoutAStatusLineIsCalledAlikeButForTheEntriesStatusTexts) {
  std::vector<Node> source, target;
  for (int i = 0; i < 30; ++i) {
    const std::string n = std::to_string(i);
    source.push_back({"d" + n + "/a.txt", "a", UtcNs(2024, 1, 2, 3, 4, i)});
    // Every third target file is one second later than its source, which gives ten updates under
    // rule 2. The other pairs have equal times and stay unlisted.
    target.push_back({"d" + n + "/a.txt", "a", UtcNs(2024, 1, 2, 3, 4, i % 3 == 0 ? i + 1 : i)});
    if (i % 4 == 0) source.push_back({"d" + n + "/new.txt", "n"});
    if (i % 5 == 0) target.push_back({"d" + n + "/old.txt", "o"});
    if (i % 7 == 0) target.push_back({"gone" + n + "/x/y.txt", "y"});
  }
  Sides(source, target);
  setting.EditTime = 2;
  const ScriptedClock clock({At(9, 15, 2), At(9, 15, 10)});
  ASSERT_EQ(RunCheck(setting, feedback, {}, clock).outcome, RunOutcome::Completed);
  NoStatusLine quiet;
  // A second clock with the same two times keeps the timing lines in both logs equal.
  const ScriptedClock same({At(9, 15, 2), At(9, 15, 10)});
  ASSERT_EQ(RunCheck(setting, quiet, {}, same).outcome, RunOutcome::Completed);
  // How often a wait for a folder polls for a stop depends on how long it
  // waits: polls in a row count as one.
  const auto merged = [](const std::vector<std::string>& calls, bool without_entries) {
    std::vector<std::string> out;
    for (const std::string& call : calls) {
      if (without_entries && call.starts_with("ShowStatus 检查: ")) continue;
      if (call == "PumpAndCheckStop" && !out.empty() && out.back() == call) continue;
      out.push_back(call);
    }
    return out;
  };
  const std::vector<std::string> expected = merged(feedback.calls, true);
  EXPECT_EQ(merged(quiet.calls, false), expected);
  // Shows that the first host really got the texts that were filtered out. The source alone has 30
  // folders, 30 a.txt and 8 new.txt, which is 68 entries, so a margin of 60 is met.
  EXPECT_GT(merged(feedback.calls, false).size(), expected.size() + 60);
  for (ResultList list : kResultLists) EXPECT_EQ(quiet.List(list), feedback.List(list));
  // Guards against two runs that agree only because both found nothing.
  EXPECT_FALSE(quiet.List(ResultList::Update).empty());
  EXPECT_FALSE(quiet.List(ResultList::Delete).empty());
}

TEST_F(CheckFixture, TimeRulesCompareToTheMillisecond) {
  const int64_t noon = UtcNs(2024, 5, 1, 12, 0, 0);
  const int64_t hour = 3'600'000'000'000;
  // Times are cut down to whole milliseconds before they are compared. The pair in same_ms.txt is
  // almost a millisecond apart, yet both fall into millisecond 500 and count as equal, while
  // ms_apart.txt compares 500 with 501. Before 1970 the cut must go down as well: -1 ns becomes -1
  // ms, where cutting toward zero would give 0 and a false difference.
  Sides(
      {
          {"older.txt", "s", noon},
          {"newer.txt", "s", noon},
          {"same_ms.txt", "s", noon + 500'000'100},
          {"ms_apart.txt", "s", noon + 500'000'000},
          {"pre1970.txt", "s", -1},  // 1 ns before 1970: -1 ms, rounded to the past
      },
      {
          {"older.txt", "t", noon - hour},
          {"newer.txt", "t", noon + hour},
          {"same_ms.txt", "t", noon + 500'999'900},
          {"ms_apart.txt", "t", noon + 501'000'000},
          {"pre1970.txt", "t", -1'000'000},  // -1 ms exactly
      });
  struct Case {
    int rule;
    std::vector<std::string> listed;
  };
  // Rule 0 lists files whose target is older, 1 those whose target is newer, 2 those that differ
  // at all. Rule 3 lists every pair, and so do the numbers outside the range, -1 and 7.
  const Case cases[] = {
      {0, {"older.txt"}},
      {1, {"newer.txt", "ms_apart.txt"}},
      {2, {"older.txt", "newer.txt", "ms_apart.txt"}},
      {3, {"older.txt", "newer.txt", "same_ms.txt", "ms_apart.txt", "pre1970.txt"}},
      {-1, {"older.txt", "newer.txt", "same_ms.txt", "ms_apart.txt", "pre1970.txt"}},
      {7, {"older.txt", "newer.txt", "same_ms.txt", "ms_apart.txt", "pre1970.txt"}},
  };
  for (const Case& c : cases) {
    setting.EditTime = c.rule;
    ASSERT_EQ(Run(), RunOutcome::Completed);
    EXPECT_THAT(Update(), ::testing::UnorderedElementsAreArray(c.listed)) << "rule " << c.rule;
    EXPECT_THAT(New(), IsEmpty());
    EXPECT_THAT(Delete(), IsEmpty());
  }
}

TEST_F(CheckFixture, TimesWithinTheWindowCountAsEqualUnderEveryRuleAndRealChangesAreStillFound) {
  // Targets as a file system with whole seconds keeps them: the source's time
  // cut to the second, except where the file really changed.
  const int64_t noon = UtcNs(2024, 5, 1, 12, 0, 0);
  const int64_t second = 1'000'000'000;
  // The distances decide the cases below: cut.txt is 0.999 s apart, changed_target.txt 2.5 s with
  // the target later, and changed_source.txt 5.001 s with the source later.
  Sides(
      {
          {"cut.txt", "s", noon + 999'000'000},
          {"aligned.txt", "s", noon},
          {"changed_target.txt", "s", noon + 500'000'000},
          {"changed_source.txt", "s", noon + 5 * second + 1'000'000},
      },
      {
          {"cut.txt", "t", noon},
          {"aligned.txt", "t", noon},
          {"changed_target.txt", "t", noon + 3 * second},
          {"changed_source.txt", "t", noon},
      });
  struct Case {
    int window;
    int rule;
    std::vector<std::string> listed;
  };
  // A window of 1 s absorbs the 0.999 s of cut.txt, and one of 3 s also the 2.5 s of
  // changed_target.txt, but neither reaches 5.001 s. Rule 3 does not depend on times, so the
  // window takes nothing off its list and even aligned.txt is there.
  const Case cases[] = {
      {1, 0, {"changed_source.txt"}},
      {1, 1, {"changed_target.txt"}},
      {1, 2, {"changed_source.txt", "changed_target.txt"}},
      {1, 3, {"cut.txt", "aligned.txt", "changed_target.txt", "changed_source.txt"}},
      // 0: to the millisecond, whatever the file system keeps.
      {0, 0, {"cut.txt", "changed_source.txt"}},
      {0, 2, {"cut.txt", "changed_target.txt", "changed_source.txt"}},
      // A wide window hides the change of the target too.
      {3, 2, {"changed_source.txt"}},
      // Automatic: the test folder keeps nanoseconds, so this is the millisecond.
      {kModifyWindowAuto, 2, {"cut.txt", "changed_target.txt", "changed_source.txt"}},
  };
  for (const Case& c : cases) {
    setting.ModifyWindow = c.window;
    setting.EditTime = c.rule;
    ASSERT_EQ(Run(), RunOutcome::Completed);
    EXPECT_THAT(Update(), ::testing::UnorderedElementsAreArray(c.listed)) << c.window << " rule " << c.rule;
  }
}

TEST_F(CheckFixture, DateFilterTakesFilesFromTheDayOnwardAndAppliesToNewAndUpdate) {
  const LocalTime day = LocalTime::FromDate(2024, 5, 1);
  // A LocalTime counts local milliseconds, so the offset from UTC comes off before the value is
  // scaled to the nanoseconds of file times.
  const int64_t midnight_utc_ns = (day.ms - CurrentUtcOffsetMs()) * 1'000'000;
  // The file at midnight itself is in and the one a millisecond earlier is out. The third file has
  // an older target, so only the filter can keep it off the update list. The folder is listed
  // whatever its date.
  Sides({{"on_day.txt", "s", midnight_utc_ns},
         {"before.txt", "s", midnight_utc_ns - 1'000'000},
         {"before_old_target.txt", "s", midnight_utc_ns - 1'000'000},
         {"folder/", ""}},
        {{"before_old_target.txt", "t", midnight_utc_ns - 9'000'000'000}});
  setting.CheckEditTime = true;
  setting.EditTimeFrom = day;
  ASSERT_EQ(Run(), RunOutcome::Completed);
  EXPECT_THAT(New(), ::testing::UnorderedElementsAre("on_day.txt", "folder/"));
  EXPECT_THAT(Update(), IsEmpty());
  // The date stays set but no longer counts, so both files from before the day appear.
  setting.CheckEditTime = false;
  ASSERT_EQ(Run(), RunOutcome::Completed);
  EXPECT_THAT(New(), ::testing::UnorderedElementsAre("on_day.txt", "before.txt", "folder/"));
  EXPECT_THAT(Update(), ElementsAre("before_old_target.txt"));
}

TEST_F(CheckFixture, FileAndFolderClashesAndMissingFolders) {
  Sides({{"x", "file in the source"}, {"sub/b.txt", "b"}, {"keep/k.txt", "k"}},
        {{"x/y", "folder in the target"}, {"old/c.txt", "c"}, {"keep/k.txt", "k"}, {"keep/extra.txt", "e"}});
  // Under rule 3 the pair keep/k.txt is an update whatever times the two files were created with.
  setting.EditTime = 3;
  ASSERT_EQ(Run(), RunOutcome::Completed);
  // A folder comes before its contents in NewList, after them in DeleteList.
  auto pos = [](const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) - v.begin();
  };
  // The name x is a file on one side and a folder on the other, so it yields two lines: "x" as
  // new, and "x/" with its content as deletions. The closing slash tells them apart.
  EXPECT_THAT(New(), ::testing::UnorderedElementsAre("x", "sub/", "sub/b.txt"));
  EXPECT_LT(pos(New(), "sub/"), pos(New(), "sub/b.txt"));
  EXPECT_THAT(Update(), ElementsAre("keep/k.txt"));
  EXPECT_THAT(Delete(), ::testing::UnorderedElementsAre("x/y", "x/", "old/c.txt", "old/", "keep/extra.txt"));
  // Deletions run through the list from top to bottom, and a folder can be removed only once it is
  // empty, so contents must stand before their folder.
  EXPECT_LT(pos(Delete(), "x/y"), pos(Delete(), "x/"));
  EXPECT_LT(pos(Delete(), "old/c.txt"), pos(Delete(), "old/"));
  EXPECT_EQ(feedback.Title(ResultList::New), "新建 数量:3");
  EXPECT_EQ(feedback.Title(ResultList::Update), "更新 数量:1");
  EXPECT_EQ(feedback.Title(ResultList::Delete), "删除 数量:5");
}

TEST_F(CheckFixture, ListsAreInByteOrderInsideEachFolderWithFoldersWhereTheirListNeedsThem) {
  // Made in an order that no listing keeps sorted; names differing in case,
  // by a dot and by a byte above ASCII.
  const std::vector<Node> names = {{"zeta.txt", "z"}, {"b/", ""},       {"a.txt", "a"},   {"\xc3\xa9t\xc3\xa9.txt", "e"},
                                   {"B.txt", "B"},    {"a/z.txt", "z"}, {"a/m/k.txt", "k"}, {"a/A.txt", "A"},
                                   {"a-b", "-"},      {"_x", "_"}};
  Sides(names, {{"keep.txt", "k"}});
  // The same names, under a folder that the source lacks, show how the delete list orders them.
  tree.Add(names, "dst/gone");
  ASSERT_EQ(Run(), RunOutcome::Completed);
  // The names a-b, a.txt and a/ sort by the bytes 2D, 2E and 2F, which puts the folder after both
  // files. Upper case comes before lower case, and bytes above ASCII come last.
  EXPECT_THAT(New(), ElementsAre("B.txt", "_x", "a-b", "a.txt", "a/", "a/A.txt", "a/m/", "a/m/k.txt", "a/z.txt",
                                 "b/", "zeta.txt", "\xc3\xa9t\xc3\xa9.txt"));
  // A folder before its contents gives lines in byte order throughout.
  EXPECT_TRUE(std::is_sorted(New().begin(), New().end()));
  // Files and subfolders keep the same places relative to each other, but each folder line moves
  // behind its contents: gone/a/ follows gone/a/z.txt and still precedes gone/b/.
  EXPECT_THAT(Delete(), ElementsAre("gone/B.txt", "gone/_x", "gone/a-b", "gone/a.txt", "gone/a/A.txt",
                                    "gone/a/m/k.txt", "gone/a/m/", "gone/a/z.txt", "gone/a/", "gone/b/",
                                    "gone/zeta.txt", "gone/\xc3\xa9t\xc3\xa9.txt", "gone/", "keep.txt"));
}

TEST_F(CheckFixture, LinksCompareAsEntriesOfTheirOwn) {
  // A link is never followed: a link to a folder in the source stands against
  // a real folder in the target as a file against a folder.
  Sides({{"data/f.txt", "f"}, {"alias", "data", {}, true}}, {{"alias/inner.txt", "i"}, {"data/f.txt", "f"}});
  setting.EditTime = 3;
  ASSERT_EQ(Run(), RunOutcome::Completed);
  // The link is listed without a closing slash, as a file is, and nothing below data appears under
  // its name. The real folder in the target goes, contents first.
  EXPECT_THAT(New(), ElementsAre("alias"));
  EXPECT_THAT(Delete(), ElementsAre("alias/inner.txt", "alias/"));
}

TEST_F(CheckFixture, ValidationRefusesWithOneMessageAndChangesNothing) {
  tree.Add({{"src/a.txt", "a"}, {"plain-file", "x"}});
  struct Case {
    std::string source;
    std::string target;
    std::string message;
  };
  // Blanks alone, tabs included, count as no path, and the source is judged before the target, so
  // two empty paths name the source. The overlap is found with a closing slash on either path, for
  // a target that does not exist yet, and when the target is the one that contains the source.
  const Case cases[] = {
      {"", Dst(), "请选择源文件夹!"},
      {" \t ", Dst(), "请选择源文件夹!"},
      {Src(), "  ", "请选择目标文件夹!"},
      {"", "", "请选择源文件夹!"},
      {tree.Path("missing"), Dst(), "源文件夹不存在或无法读取!"},
      {tree.Path("plain-file"), Dst(), "源文件夹不存在或无法读取!"},
      {Src(), Src() + "/", "源文件夹与目标文件夹不能相同或互相包含!"},
      {Src(), Src() + "/new/deeper", "源文件夹与目标文件夹不能相同或互相包含!"},
      {Src() + "/", tree.root(), "源文件夹与目标文件夹不能相同或互相包含!"},
  };
  for (const Case& c : cases) {
    RecordingFeedback fresh;
    // A refused run must leave the lists of the previous Check standing, so a line is planted here
    // and looked for at the end of the loop body.
    fresh.lists[2] = {"from the last Check"};
    setting.source = c.source;
    setting.target = c.target;
    const RunSummary refused = RunCheck(setting, fresh);
    EXPECT_EQ(refused.outcome, RunOutcome::Refused);
    ASSERT_TRUE(refused.refusal) << c.source;
    EXPECT_EQ(RefusalText(refused.refusal->kind), c.message) << c.source;
    // Refusal comes before the first call to the host: not even the lists or the stop request are
    // cleared. The caller learns of it from the summary alone.
    EXPECT_THAT(fresh.calls, IsEmpty()) << c.source;
    EXPECT_TRUE(refused.source_root.empty());
    EXPECT_THAT(fresh.lists[2], ElementsAre("from the last Check"));
  }
}

TEST_F(CheckFixture, MissingTargetListsEverythingNewAndRootsAreTrimmedAndJoined) {
  tree.Add({{"a.txt", "a"}, {"sub/b.txt", "b"}}, "src");
  // Blanks around a path are dropped and a root always ends in one slash: the source gets one
  // added, and the target, typed with one, gets no second.
  setting.source = "  " + Src() + "  ";
  setting.target = tree.Path("not-yet") + "/";
  ASSERT_EQ(Run(), RunOutcome::Completed);
  EXPECT_EQ(summary.source_root, Src() + "/");
  EXPECT_EQ(summary.target_root, tree.Path("not-yet") + "/");
  EXPECT_THAT(New(), ::testing::UnorderedElementsAre("a.txt", "sub/", "sub/b.txt"));
  EXPECT_THAT(Delete(), IsEmpty());
}

TEST_F(CheckFixture, StopRequestedAtEachStageEndsTheRunAsDocumented) {
  // Polls: 1 source root, 2-3 pass 1, 4 target root, 5-6 pass 2.
  Sides({{"a.txt", "s", UtcNs(2024, 1, 1, 0, 0, 0)}, {"b.txt", "s"}},
        {{"a.txt", "t", UtcNs(2023, 1, 1, 0, 0, 0)}, {"c.txt", "t"}});
  // The number stop_at says at which poll the host answers with a stop, and 0 means at none.
  struct Case {
    int stop_at;
    RunOutcome outcome;
    std::vector<std::string> titles;
  };
  // A stop seen while a tree is being read only cuts the reading short, and the run still ends as
  // Completed; one seen before an entry in a pass ends it as Stopped. In the case of 4 the target
  // index stays empty, so the delete title says 0 although c.txt is there. Titles without a number
  // show which pass did not finish.
  const Case cases[] = {
      // Seen first by the source scan: the source index is empty, pass 1 has
      // nothing to poll, and the target scan sees the stop at its root.
      {1, RunOutcome::Completed, {"新建 数量:0", "更新 数量:0", "删除 数量:0"}},
      {2, RunOutcome::Stopped, {"新建", "更新", "删除"}},
      {3, RunOutcome::Stopped, {"新建", "更新", "删除"}},
      {4, RunOutcome::Completed, {"新建 数量:1", "更新 数量:1", "删除 数量:0"}},
      {5, RunOutcome::Stopped, {"新建 数量:1", "更新 数量:1", "删除"}},
      {0, RunOutcome::Completed, {"新建 数量:1", "更新 数量:1", "删除 数量:1"}},
  };
  for (const Case& c : cases) {
    RecordingFeedback fresh;
    fresh.stop_requested = true;  // a stop given before the run has no effect on it
    fresh.stop_at_poll = c.stop_at;
    EXPECT_EQ(RunCheck(setting, fresh).outcome, c.outcome) << "stop at " << c.stop_at;
    EXPECT_THAT(fresh.titles, ElementsAreArray(c.titles)) << "stop at " << c.stop_at;
    // However the run ends, the log has the heading, three timing lines and an empty line, and
    // EndProgress is the last call.
    ASSERT_EQ(fresh.log.size(), 5u);
    EXPECT_EQ(fresh.log[0], "■ 检查...");
    EXPECT_EQ(fresh.log[1].rfind("【开始时间】", 0), 0u);
    EXPECT_EQ(fresh.log[4], "");
    EXPECT_EQ(fresh.calls.back(), "EndProgress");
    EXPECT_LE(fresh.progress_pos, fresh.progress_max);
  }
}

TEST_F(CheckFixture, AnUnexpectedFailureStillRunsTheCleanUpAndPassesOn) {
  Sides({{"a.txt", "a"}}, {});
  // The exception comes from the host at the first entry of the source pass, after the progress
  // display has begun.
  struct Throwing : RecordingFeedback {
    void StepProgress() override { throw std::runtime_error("host failed"); }
  } throwing;
  EXPECT_THROW(RunCheck(setting, throwing), std::runtime_error);
  // The timing lines and EndProgress must have been sent before the exception reached the caller,
  // or the host would be left with a progress display that never closes.
  ASSERT_GE(throwing.log.size(), 5u);
  EXPECT_EQ(throwing.log.back(), "");
  EXPECT_EQ(throwing.calls.back(), "EndProgress");
}

TEST(TimingLines, DurationsWrapAtADayAndTimesUseColons) {
  RecordingFeedback feedback;
  // From 23:30 plus 25 hours the end is 00:30 two dates later, and the duration shows as 01:00:00,
  // because whole days are dropped.
  AppendTimingLines(feedback, At(23, 30, 0), LocalTime{At(23, 30, 0).ms + 25 * 3'600'000LL});
  EXPECT_THAT(feedback.log, ElementsAre("【开始时间】23:30:00", "【结束时间】00:30:00", "【操作耗时】01:00:00", ""));
}

TEST(LocalDates, ParseAndFormatRealCalendarDatesOnly) {
  LocalTime t;
  // The assertion stops the test here if parsing fails, since the lines below read the value
  // written to t.
  ASSERT_TRUE(ParseDate("2024-02-29", t));
  EXPECT_EQ(FormatDate(t), "2024-02-29");
  EXPECT_EQ(t, LocalTime::FromDate(2024, 2, 29));
  for (const char* bad : {"2023-02-29", "2024-13-01", "2024-1-01", "24-01-01", "2024-01-01x", ""}) {
    EXPECT_FALSE(ParseDate(bad, t)) << bad;
  }
}

}  // namespace
}  // namespace tandra

namespace tandra {
namespace {

// Changes a tree at the moment a given folder is about to be opened by the
// read-ahead, on whichever thread reads it: the folder vanishes, or is
// swapped for a link to a folder outside the roots.
class ChangeBeforeOpen final : public ReadSeam {
 public:
  enum class Change { Vanish, SwapForLink };
  ChangeBeforeOpen(std::string folder, Change change, std::string outside)
      : folder_(std::move(folder)), change_(change), outside_(std::move(outside)) {}
  // The path is compared first, so other folders do not use up the single change. The atomic
  // exchange then lets just one caller through, even if several threads arrive at once.
  void BeforeOpen(const std::string& path) override {
    if (path != folder_ || done_.exchange(true)) return;
    std::string real = folder_;
    // The closing separator has to go, because the calls below act on the directory entry itself,
    // and a link cannot be created under a name that ends in a slash.
    real.pop_back();
    if (change_ == Change::Vanish) {
      // Moving the folder away takes it out of the tree in one step, with its contents, so that no
      // reader can meet a half-deleted folder.
      rename(real.c_str(), (outside_ + "/vanished").c_str());
    } else {
      // The folder's real contents stay reachable through the new link. A reader that followed it
      // would find the usual names, so the expected lists reveal whether it did.
      rename(real.c_str(), (outside_ + "/moved").c_str());
      if (symlink((outside_ + "/moved").c_str(), real.c_str()) != 0) ADD_FAILURE() << "symlink: " << std::strerror(errno);
    }
  }

 private:
  std::string folder_;
  Change change_;
  std::string outside_;
  std::atomic<bool> done_{false};
};

struct RecordingSink final : FailureSink {
  std::vector<std::string> lines;
  std::vector<int> codes;
  // The text arrives as a view that does not own its characters, so it is copied to outlast the
  // call.
  void EntryFailed(std::string_view log_line, const FsError& reason) override {
    lines.emplace_back(log_line);
    codes.push_back(reason.code);
  }
};

std::vector<std::string> WithPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    // Searching backward from position 0 can match only at the very start, which makes this a
    // plain prefix test.
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
  }
  return out;
}

TEST_F(CheckFixture, FoldersThatVanishOrTurnIntoLinksDuringTheCheckNeverLeadToDeletionsOrOutsideNames) {
  using Change = ChangeBeforeOpen::Change;
  struct Case {
    const char* name;
    std::string folder;  // below the tree, with its separator
    Change change;
    std::vector<std::string> news;
    std::vector<std::string> deletes;
    std::vector<std::string> unread;  // below the tree
  };
  const Case cases[] = {
      // The source folder's parent listed it, then it could not be opened:
      // nothing below it is known, so nothing of the target's sub/ goes.
      {"source subfolder vanishes", "src/sub/", Change::Vanish, {}, {"gone.txt"}, {"src/sub/"}},
      // The whole source tree goes away after the validation (an unmounted drive).
      {"source root vanishes", "src/", Change::Vanish, {}, {}, {"src/"}},
      // A source folder turned into a link: an entry like a file, as links always are.
      {"source folder becomes a link", "src/sub/", Change::SwapForLink, {"sub"},
       {"sub/a.txt", "sub/stale.txt", "sub/", "gone.txt"}, {}},
      // A target folder turned into a link: its outside contents never appear.
      {"target folder becomes a link", "dst/sub/", Change::SwapForLink, {"sub/", "sub/a.txt"}, {"sub", "gone.txt"}, {}},
      {"target subfolder vanishes", "dst/sub/", Change::Vanish, {"sub/a.txt"}, {"gone.txt"}, {"dst/sub/"}},
  };
  // The hook damages the tree, so each case builds its own. The files keep.txt and sub/a.txt have
  // equal times on both sides, which is why no case expects an update.
  for (const Case& c : cases) {
    TempTree fresh;
    const int64_t t = UtcNs(2024, 1, 2, 3, 4, 5);
    fresh.Add({{"keep.txt", "k", t}, {"sub/a.txt", "a", t}}, "src");
    fresh.Add({{"keep.txt", "k", t}, {"sub/a.txt", "a", t}, {"sub/stale.txt", "s"}, {"gone.txt", "g"}}, "dst");
    fresh.Add({{"outside-only.txt", "o"}}, "outside");
    setting.source = fresh.Path("src");
    setting.target = fresh.Path("dst");
    setting.EditTime = 2;
    // Both paths come from the same temporary tree, so the moves stay on one file system, as
    // rename requires.
    ChangeBeforeOpen seam(fresh.Path(c.folder), c.change, fresh.Path("outside"));
    RecordingFeedback run;
    RecordingSink sink;
    RunOptions options;
    options.failures = &sink;
    RunSeams seams;
    seams.read = &seam;
    const RunSummary checked = RunCheck(setting, run, options, SystemClock(), seams);
    ASSERT_EQ(checked.outcome, RunOutcome::Completed) << c.name;
    // A folder that turned into a link is not a failure but an entry of another kind, so only the
    // cases of vanishing expect unread folders. When dst/sub/ vanishes, its file is listed as new
    // but the folder is not, as its parent had already named it.
    EXPECT_EQ(checked.unreadable, static_cast<int64_t>(c.unread.size())) << c.name;
    EXPECT_THAT(run.List(ResultList::New), ::testing::UnorderedElementsAreArray(c.news)) << c.name;
    EXPECT_THAT(run.List(ResultList::Update), IsEmpty()) << c.name;
    EXPECT_THAT(run.List(ResultList::Delete), ::testing::UnorderedElementsAreArray(c.deletes)) << c.name;
    std::vector<std::string> unread;
    for (const std::string& u : c.unread) unread.push_back("失败  读取 " + fresh.Path(u));
    EXPECT_EQ(WithPrefix(run.log, "失败  读取 "), unread) << c.name;
    EXPECT_EQ(sink.lines, unread) << c.name;
    // Only a folder that is gone may be the reason. Another code would mean that the read failed
    // in some way the case did not set up.
    for (const int code : sink.codes) EXPECT_EQ(code, ENOENT) << c.name;
    for (const auto& list : run.lists) {
      for (const std::string& line : list) EXPECT_EQ(line.find("outside-only"), std::string::npos) << c.name;
    }
  }
}

TEST_F(CheckFixture, NamesWithALineBreakAreToldOnceEachAndCountedButNeverListed) {
  const std::string lf = "a\nb.txt";
  const std::string cr = "c\rd.txt";
  // The nodes cover a bad name on both sides, a bad folder name with a good file in it, a carriage
  // return below a target folder, and a bad name that the type filter takes out.
  Sides({{lf, "1"}, {"folder\nname/inner.txt", "2"}, {"same.txt", "s"}, {"skipped\n.log", "excluded by type"}},
        {{lf, "stale copy"}, {"stale/" + cr, "3"}, {"same.txt", "s"}});
  setting.FileTypeExcept = "log";
  struct Names final : FailureSink {
    std::vector<std::string> failed;
    std::vector<std::pair<std::string, std::string>> names;  // log line, real path
    void EntryFailed(std::string_view log_line, const FsError&) override { failed.emplace_back(log_line); }
    void NameNotListed(std::string_view log_line, const FsError& reason) override {
      names.emplace_back(std::string(log_line), reason.path);
    }
  } sink;
  RunOptions options;
  options.failures = &sink;
  summary = RunCheck(setting, feedback, options);
  ASSERT_EQ(summary.outcome, RunOutcome::Completed);
  // Two names in each tree are counted. The file skipped\n.log is filtered out before its name
  // matters, and inner.txt is not told apart from its folder, whose name already rules it out.
  EXPECT_EQ(summary.unlistable, 4);
  EXPECT_EQ(summary.unreadable, 0);
  const std::string S = Src() + "/";
  const std::string T = Dst() + "/";
  // One log line each, the CR and LF shown; the sink gets the path itself.
  EXPECT_THAT(WithPrefix(feedback.log, "失败  名称 "),
              ::testing::UnorderedElementsAre("失败  名称 " + S + "a\\nb.txt", "失败  名称 " + S + "folder\\nname/",
                                              "失败  名称 " + T + "a\\nb.txt", "失败  名称 " + T + "stale/c\\rd.txt"));
  std::vector<std::string> paths;
  for (const auto& [line, path] : sink.names) paths.push_back(path);
  EXPECT_THAT(paths, ::testing::UnorderedElementsAre(S + lf, S + "folder\nname/", T + lf, T + "stale/" + cr));
  // An unlistable name goes to its own callback and must not also be reported as an entry that
  // failed.
  EXPECT_THAT(sink.failed, IsEmpty());
  // A raw line break would split one entry's log line in two, which is the very confusion that
  // keeps such names off the lists.
  for (const std::string& line : feedback.log) EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
  // Nothing of them is listed. The folder that holds one has no counterpart
  // and is listed; it is not empty, so a Sync cannot remove it.
  EXPECT_THAT(New(), IsEmpty());
  EXPECT_THAT(Update(), IsEmpty());
  EXPECT_THAT(Delete(), ElementsAre("stale/"));
}

TEST_F(CheckFixture, AnEntryThatAppearsInTheSourceBeforeTheDeletePassIsNotListed) {
  // Read to its end, the source folder did not hold late.txt; asked again
  // before the target entry is listed, the file system names it.
  Sides({{"sub/keep.txt", "k"}}, {{"sub/late.txt", "l"}, {"sub/gone.txt", "g"}});
  // The status text for the target index is sent after the source pass, so the first poll that
  // finds it among the calls comes when the source has been read. The test for the file makes sure
  // it is added once.
  feedback.on_poll = [&](int) {
    const auto& c = feedback.calls;
    if (std::find(c.begin(), c.end(), "ShowStatus 生成更多目标文件索引...") != c.end() && !tree.Exists("src/sub/late.txt")) {
      tree.Add({{"sub/late.txt", "now"}}, "src");
    }
  };
  ASSERT_EQ(Run(), RunOutcome::Completed);
  // Only the second look into the source saves late.txt from the list. The file gone.txt is still
  // missing then and stays on it.
  EXPECT_THAT(Delete(), ElementsAre("sub/gone.txt"));
}

// Runs the body with `folder` as the working folder.
struct InFolder {
  // The working folder belongs to the whole process, so the old one is saved before the change. If
  // either call fails the constructor throws, and the destructor, which would go back, does not
  // run.
  explicit InFolder(const std::string& folder) {
    if (getcwd(old, sizeof old) == nullptr || chdir(folder.c_str()) != 0) throw std::runtime_error("chdir");
  }
  ~InFolder() {
    // Going on in the wrong folder would make later relative paths point elsewhere, and a
    // destructor should not throw, so the process ends here.
    if (chdir(old) != 0) std::abort();
  }
  char old[4096];
};

TEST_F(CheckFixture, PathFiltersSeeTheRootsAsTheUserTypedThem) {
  // A source reached through a link, and relative roots under a working
  // folder whose own path holds the fragment.
  tree.Add({{"real/docs/a.txt", "a"}, {"real/lib/b.txt", "b"}, {"link", "real", std::nullopt, true}, {"dst/"}});
  tree.Add({{"bars/src/docs/a.txt", "a"}, {"bars/src/lib/b.txt", "b"}, {"bars/dst/"}});
  struct Case {
    std::string name;
    std::string source, target, cwd;
    std::string include, exclude;
    std::vector<std::string> expected;
  };
  const std::string L = tree.Path("link"), D = tree.Path("dst");
  // The filters match fragments of the path as it was typed. In the case of "s/", the path
  // src/docs/a.txt holds the fragment in "docs/" and is dropped, while src/docs and src/lib/b.txt
  // do not hold it. Were the working folder part of the path, its "bars/" would match and every
  // entry would go.
  const std::vector<Case> cases = {
      // A folder's own path has no closing separator: only its contents match.
      {"excluded through the link's name", L, D, "", "", "link/docs/", {"docs/", "lib/", "lib/b.txt"}},
      {"the real folder's name is not what was typed", L, D, "", "", "real/",
       {"docs/", "docs/a.txt", "lib/", "lib/b.txt"}},
      {"included through the link's name", L, D, "", "link/lib", "", {"lib/", "lib/b.txt"}},
      {"a relative root: the working folder is not seen", "src", "dst", tree.Path("bars"), "", "s/",
       {"docs/", "lib/", "lib/b.txt"}},
      {"a relative root typed with ./", "./src/", "dst", tree.Path("bars"), "./src/lib", "", {"lib/", "lib/b.txt"}},
  };
  for (const Case& c : cases) {
    setting.source = c.source;
    setting.target = c.target;
    setting.dirInclude = c.include;
    setting.dirExcept = c.exclude;
    // Being declared inside the loop, it returns to the old working folder at the end of each
    // case, after the run that needs the relative roots.
    std::optional<InFolder> here;
    if (!c.cwd.empty()) here.emplace(c.cwd);
    ASSERT_EQ(Run(), RunOutcome::Completed) << c.name;
    EXPECT_THAT(New(), ElementsAreArray(c.expected)) << c.name;
  }
}

TEST_F(CheckFixture, AFolderThatMayBeSearchedButNotListedHasItsEntriesLookedUpByName) {
  const int64_t noon = UtcNs(2024, 5, 1, 12, 0, 0);
  Sides({{"home/have.txt", "h", noon}, {"home/older.txt", "o", noon}, {"home/new.txt", "n"}, {"home/sub/x.txt", "x"}},
        {{"home/have.txt", "h", noon}, {"home/older.txt", "o", noon - 1'000'000'000}, {"home/sub/x.txt", "x"},
         {"home/extra.txt", "e"}});
  // Both copies get the same time, so that x.txt is no update and any line about it would come
  // from the lookup.
  tree.SetMtime("src/home/sub/x.txt", noon);
  tree.SetMtime("dst/home/sub/x.txt", noon);
  // With 0711, users other than the owner may reach a name they already know inside the folder but
  // may not list its names.
  ASSERT_EQ(chmod(Dst().append("/home").c_str(), 0711), 0);
  RecordingSink failures;
  RunOptions options;
  options.failures = &failures;
  {
    // Permission bits bind root only when it acts as another user.
    const bool root = geteuid() == 0;
    if (root) {
      ASSERT_EQ(seteuid(65534), 0);
    }
    summary = RunCheck(setting, feedback, options);
    // Root is taken back before the expectations, so that the rest of the test runs with the
    // rights it started with. This works because only the effective user was changed.
    if (root) {
      ASSERT_EQ(seteuid(0), 0);
    }
  }
  ASSERT_EQ(summary.outcome, RunOutcome::Completed);
  // What is there is found by its name: neither listed as new nor taken
  // for another; what the folder holds besides is not known, so nothing
  // of it is deleted, and the folder is named as not read.
  EXPECT_THAT(New(), ElementsAre("home/new.txt"));
  EXPECT_THAT(Update(), ElementsAre("home/older.txt"));
  // The target does hold extra.txt, but without a listing the run cannot know of it, and what it
  // does not know it must not delete.
  EXPECT_THAT(Delete(), IsEmpty());
  EXPECT_THAT(failures.lines, ElementsAre("失败  读取 " + Dst() + "/home/"));
}

TEST_F(CheckFixture, TheCheckRecordsTheBytesOfEachEntryAndWhatItSawOfTheTarget) {
  const int64_t noon = UtcNs(2024, 5, 1, 12, 0, 0);
  Sides({{"new.txt", "12345"}, {"dir/in.txt", "abc"}, {"upd.txt", "new content", noon}},
        {{"upd.txt", "old", noon - 3'600'000'000'000}, {"gone.txt", "1234567"}, {"gonedir/g.txt", "xy"}});
  PlanFacts facts;
  // A fact from an earlier use of the same store must be gone after the run, or a later reader
  // could take it for a current one.
  facts.Add(ResultList::New, "left over", {});
  test::RecordingObserver observer;
  RunOptions options;
  options.facts = &facts;
  options.observer = &observer;
  summary = RunCheck(setting, feedback, options);
  ASSERT_EQ(summary.outcome, RunOutcome::Completed);
  // Looks at the target independently of the Check, and with lstat, so a link would be described
  // as itself. The result has the form in which the run keeps what it saw and can be compared
  // directly.
  const auto seen = [&](const std::string& relative) {
    struct stat st {};
    EXPECT_EQ(lstat(tree.Path("dst/" + relative).c_str(), &st), 0) << relative;
    return SeenEntryOf(st);
  };
  EXPECT_FALSE(facts.Find(ResultList::New, "left over"));
  EXPECT_EQ(facts.Find(ResultList::New, "new.txt")->size, 5u);
  // A new entry has no target to describe, and a folder has no size of its own, so these parts
  // stay empty instead of holding zeros.
  EXPECT_FALSE(facts.Find(ResultList::New, "new.txt")->target);
  EXPECT_FALSE(facts.Find(ResultList::New, "dir/")->size);
  EXPECT_EQ(facts.Find(ResultList::New, "dir/in.txt")->size, 3u);
  const std::optional<EntryFacts> update = facts.Find(ResultList::Update, "upd.txt");
  ASSERT_TRUE(update && update->target);
  EXPECT_EQ(update->size, 11u);  // the bytes to copy: the source's
  EXPECT_EQ(*update->target, seen("upd.txt"));
  EXPECT_EQ(update->target->size, 3u);
  EXPECT_EQ(facts.Find(ResultList::Delete, "gone.txt")->size, 7u);
  EXPECT_EQ(*facts.Find(ResultList::Delete, "gone.txt")->target, seen("gone.txt"));
  EXPECT_EQ(facts.Find(ResultList::Delete, "gonedir/")->target->kind, EntryKind::Folder);
  EXPECT_EQ(*facts.Find(ResultList::Delete, "gonedir/")->target, seen("gonedir"));
  EXPECT_FALSE(facts.Find(ResultList::Update, "gone.txt"));  // keyed by list
  // The sums leave folders out: 5 and 3 bytes are new, 11 are to be copied over an old file, and 7
  // and 2 are deleted.
  EXPECT_EQ(summary.Of(ResultList::New).bytes, 8u);
  EXPECT_EQ(summary.Of(ResultList::Update).bytes, 11u);
  EXPECT_EQ(summary.Of(ResultList::Delete).bytes, 9u);
  EXPECT_EQ(summary.target_files, 3);
  EXPECT_EQ(observer.listed.size(), 7u);
}

TEST_F(CheckFixture, TheObserverIsToldWhyEachEntryIsListedInTheListsOwnOrder) {
  const int64_t noon = UtcNs(2024, 5, 1, 12, 0, 0);
  const int64_t hour = 3'600'000'000'000;
  // A file where the target has a folder, a folder where it has a file, and
  // both on the other side for the delete list.
  Sides({{"new.txt", "n"}, {"clash", "file"}, {"dir/f.txt", "f"}, {"older.txt", "s", noon}, {"newer.txt", "s", noon}},
        {{"clash/z.txt", "z"}, {"dir", "file"}, {"older.txt", "t", noon - hour}, {"newer.txt", "t", noon + hour},
         {"extra.txt", "e"}});
  // The observer is given times in milliseconds, so the expected texts are built from the
  // nanosecond values divided by a million.
  const std::string noon_ms = std::to_string(noon / 1'000'000);
  const std::string earlier_ms = std::to_string((noon - hour) / 1'000'000);
  const std::string later_ms = std::to_string((noon + hour) / 1'000'000);
  struct Case {
    int rule;
    std::vector<std::string> updates;  // the Listed calls of the update list
  };
  const Case cases[] = {
      {0, {"Listed Update older.txt TargetOlder source=" + noon_ms + " target=" + earlier_ms}},
      {1, {"Listed Update newer.txt TargetNewer source=" + noon_ms + " target=" + later_ms}},
      {2,
       {"Listed Update older.txt TargetDifferent source=" + noon_ms + " target=" + earlier_ms,
        "Listed Update newer.txt TargetDifferent source=" + noon_ms + " target=" + later_ms}},
      {3,
       {"Listed Update older.txt Always source=" + noon_ms + " target=" + earlier_ms,
        "Listed Update newer.txt Always source=" + noon_ms + " target=" + later_ms}},
  };
  for (const Case& c : cases) {
    test::RecordingObserver observer;
    RunOptions options;
    options.observer = &observer;
    setting.EditTime = c.rule;
    ASSERT_EQ(RunCheck(setting, feedback, options).outcome, RunOutcome::Completed);
    // The rule for times affects updates only, so these eight calls are the same in every case. A
    // clash gives KindDiffers for the name itself, but clash/z.txt is Missing, because the source
    // has nothing below a plain file.
    std::vector<std::string> expected = {
        "Listed New new.txt Missing",        "Listed New clash KindDiffers",   "Listed New dir/ KindDiffers",
        "Listed New dir/f.txt Missing",      "Listed Delete extra.txt Missing", "Listed Delete clash/z.txt Missing",
        "Listed Delete clash/ KindDiffers",  "Listed Delete dir KindDiffers"};
    expected.insert(expected.end(), c.updates.begin(), c.updates.end());
    EXPECT_THAT(observer.calls, ::testing::UnorderedElementsAreArray(expected)) << "rule " << c.rule;
    // One call per list line, in each list's order.
    std::vector<std::string> lines;
    for (ResultList list : {ResultList::New, ResultList::Update, ResultList::Delete}) {
      for (const std::string& line : feedback.List(list)) {
        lines.push_back(std::string(list == ResultList::New ? "New " : list == ResultList::Update ? "Update " : "Delete ") +
                        line);
      }
    }
    // New and update entries are found in the same walk of the source, so their calls may be
    // mixed. The stable sort groups them by list and keeps the order within each, and only then
    // can they be set against the lines of the lists.
    std::vector<std::string> told = observer.listed;
    std::stable_sort(told.begin(), told.end(), [](const std::string& a, const std::string& b) {
      const auto rank = [](const std::string& s) { return s[0] == 'N' ? 0 : s[0] == 'U' ? 1 : 2; };
      return rank(a) < rank(b);
    });
    EXPECT_EQ(told, lines) << "rule " << c.rule;
  }
}

}  // namespace
}  // namespace tandra

namespace tandra {
namespace {

TEST_F(CheckFixture, FoldersOfVersionsArePassedOverInBothTreesAndOnlyAtTheRoots) {
  Sides({{".tandra-versions/2024-01-01 000000/a.txt", "in the source's own"},
         {"sub/.tandra-versions/b.txt", "an ordinary folder of that name"},
         {"c.txt", "c"}},
        {{".tandra-versions/2024-01-01 000000/old.txt", "a version"},
         {".tandra-versions/2024-01-02 000000/c.txt", "a version"}});
  // This folder lies in the target under an ordinary name, so only the setting for versions can
  // mark it as one to pass over.
  tree.Add({{"elsewhere/2024-01-03 000000/x.txt", "kept elsewhere"}}, "dst");
  setting.Backup = true;
  setting.BackupDir = Dst() + "/elsewhere";
  ASSERT_EQ(Run(), RunOutcome::Completed);
  // At the source's root the versions folder is skipped, yet the same name below sub/ is an
  // ordinary folder and is listed. The file c.txt is new because its only copy in the target lies
  // inside a version.
  EXPECT_THAT(New(), ElementsAre("c.txt", "sub/", "sub/.tandra-versions/", "sub/.tandra-versions/b.txt"));
  EXPECT_THAT(Delete(), IsEmpty());
  // Without versions on, a folder of that name elsewhere is the user's.
  setting.Backup = false;
  ASSERT_EQ(Run(), RunOutcome::Completed);
  // BackupDir is still set but has no effect while Backup is off. The folder .tandra-versions at
  // the target's root stays off the list even now, so it is passed over by its name and place, not
  // by the setting.
  EXPECT_THAT(Delete(), ElementsAre("elsewhere/2024-01-03 000000/x.txt", "elsewhere/2024-01-03 000000/",
                                    "elsewhere/"));
}

}  // namespace
}  // namespace tandra
