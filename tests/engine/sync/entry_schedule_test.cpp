#include "engine/sync/entry_schedule.h"

#include <gtest/gtest.h>

namespace tandra {
namespace {

constexpr size_t kNone = EntrySchedule::kNone;

// Admits every line, then picks, finishing entries as `script` says: each
// step is either a pick (>= 0: the entry expected) or the finish of an entry
// (written as -1 - index).
struct Case {
  const char* what;
  std::vector<std::string> lines;
  std::vector<long> script;
};

TEST(EntrySchedule, OverlappingEntriesKeepTheirOrderAndFoldersAreSharedOut) {
  const auto finish = [](long index) { return -1 - index; };
  const long none = -1000;
  const Case cases[] = {
      {"what goes into a folder waits for it; another folder does not",
       {"a/", "a/1", "a/2", "b/", "b/1"},
       {0, 3, none, finish(0), 1, 2, finish(3), 4}},
      {"a folder to remove waits for every earlier entry below it",
       {"x/1", "x/deep/2", "x/", "y"},
       {0, 1, 3, none, finish(1), none, finish(0), 2}},
      {"two lines for one entry, however written, keep their order",
       {"f", "./f", "g//h", "g/h"},
       {0, 2, none, finish(2), 3, finish(0), 1}},
      {"a later entry below a folder waits for the folder too",
       {"old/", "old/x", "z"},
       {0, 2, none, finish(0), 1}},
      {"one worker per folder first, then the earliest in a busy one",
       {"a/1", "a/2", "b/1", "b/2", "c/1"},
       {0, 2, 4, 1, 3, none}},
      {"lines that name no entry overlap nothing",
       {"", "/", "a", ""},
       {0, 1, 2, 3}},
  };
  for (const Case& c : cases) {
    EntrySchedule schedule(c.lines);
    for (size_t i = 0; i < c.lines.size(); ++i) schedule.Admit();
    for (const long step : c.script) {
      if (step == none) {
        EXPECT_EQ(schedule.Pick(), kNone) << c.what;
      } else if (step >= 0) {
        EXPECT_EQ(schedule.Pick(), static_cast<size_t>(step)) << c.what;
      } else {
        schedule.Finish(static_cast<size_t>(-1 - step));
      }
    }
  }
}

TEST(EntrySchedule, IdleFoldersOnlyAndCountsOfWhatIsLeft) {
  const std::vector<std::string> lines = {"a/1", "a/2", "skipped", "b/1"};
  EntrySchedule schedule(lines);
  schedule.Admit();
  schedule.Admit();
  EXPECT_EQ(schedule.FoldersWithWork(), 1u);
  EXPECT_EQ(schedule.Pick(true), 0u);
  EXPECT_EQ(schedule.Pick(true), kNone);  // a is busy, and no other folder has work
  schedule.Skip();
  schedule.Admit();
  EXPECT_EQ(schedule.admitted(), 4u);
  EXPECT_EQ(schedule.FoldersWithWork(), 2u);
  EXPECT_EQ(schedule.Waiting(), 2u);
  EXPECT_EQ(schedule.Pick(true), 3u);
  EXPECT_EQ(schedule.Pick(false), 1u);
  EXPECT_EQ(schedule.Waiting(), 0u);
  for (const size_t i : {0u, 1u, 3u}) schedule.Finish(i);
  EXPECT_EQ(schedule.FoldersWithWork(), 0u);
}

TEST(EntrySchedule, KeysJoinTheNamesOfALine) {
  EXPECT_EQ(EntryKey("a/b/c.txt"), "a/b/c.txt");
  EXPECT_EQ(EntryKey("a//b/./c/"), "a/b/c");
  EXPECT_EQ(EntryKey("/"), "");
  EXPECT_EQ(EntryKey("../x"), "../x");
}

TEST(EntrySchedule, OnATargetThatFoldsCaseNamesThatFoldTogetherWaitForEachOther) {
  const std::vector<std::string> lines = {"Docs/A.txt", "docs/a.TXT", "DOCS/", "other"};
  EntrySchedule folded(lines, /*fold_case=*/true);
  for (size_t i = 0; i < lines.size(); ++i) folded.Admit();
  EXPECT_EQ(folded.Pick(), 0u);
  EXPECT_EQ(folded.Pick(), 3u);  // the same file, and the folder that holds it, wait
  EXPECT_EQ(folded.Pick(), kNone);
  folded.Finish(0);
  EXPECT_EQ(folded.Pick(), 1u);
  folded.Finish(1);
  EXPECT_EQ(folded.Pick(), 2u);
  // Where case counts they are three entries apart (the folder waits only
  // for what lies in it).
  EntrySchedule exact(lines);
  for (size_t i = 0; i < lines.size(); ++i) exact.Admit();
  EXPECT_EQ(exact.Pick(), 0u);
  EXPECT_EQ(exact.Pick(), 1u);
  EXPECT_EQ(exact.Pick(), 2u);
}

TEST(EntrySchedule, FoldedKeysLowerEveryLetterAndKeepOtherBytes) {
  EXPECT_EQ(FoldedEntryKey("A//B/./C.TXT/"), "a/b/c.txt");
  EXPECT_EQ(FoldedEntryKey("ÄÖÜ/Straße"), "äöü/straße");
  EXPECT_EQ(FoldedEntryKey("ПРИВЕТ"), "привет");
  EXPECT_EQ(FoldedEntryKey("中文"), "中文");
  EXPECT_EQ(FoldedEntryKey(std::string("X\xff\xfeY", 4)), std::string("x\xff\xfey", 4));
}

TEST(EntrySchedule, ALineOfManyComponentsCostsWhatItHolds) {
  // 300,000 folders deep: the schedule keeps one hash per folder on the way,
  // so admitting it (and an entry below it) takes megabytes, not the square.
  std::string deep;
  for (int i = 0; i < 300'000; ++i) deep += "d/";
  const std::vector<std::string> lines = {deep, deep + "f", "d/"};
  EntrySchedule schedule(lines);
  for (size_t i = 0; i < lines.size(); ++i) schedule.Admit();
  EXPECT_EQ(schedule.Pick(), 0u);
  EXPECT_EQ(schedule.Pick(), kNone);  // what lies below waits, and the folder above it too
  schedule.Finish(0);
  EXPECT_EQ(schedule.Pick(), 1u);
  schedule.Finish(1);
  EXPECT_EQ(schedule.Pick(), 2u);
}

}  // namespace
}  // namespace tandra
