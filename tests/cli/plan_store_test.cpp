#include "cli/plan_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "engine/fs/commit_order.h"
#include "tests/support/media.h"
#include "tests/support/temp_tree.h"

namespace tandra::cli {
namespace {

// A plan's header with the roots "/s/" and "/t/".
PlanHeader Roots() {
  PlanHeader header;
  header.memory.SourceRoot = "/s/";
  header.memory.TargetRoot = "/t/";
  return header;
}

TEST(PlanStore, EscapeRoundTripsEveryByte) {
  std::string all;
  for (int c = 1; c < 256; ++c) all.push_back(static_cast<char>(c));
  const std::string escaped = EscapeValue(all);
  EXPECT_EQ(escaped.find('\n'), std::string::npos);
  std::string back;
  ASSERT_TRUE(UnescapeValue(escaped, back));
  EXPECT_EQ(back, all);
  EXPECT_FALSE(UnescapeValue("%4", back));
  EXPECT_FALSE(UnescapeValue("%G0", back));
}

TEST(PlanStore, SplitLinesDropsOneTrailingCrAndKeepsEmptyLines) {
  EXPECT_EQ(SplitLines("a\r\nb\n\nc"), (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_EQ(SplitLines("a\r\r\n"), (std::vector<std::string>{"a\r"}));
  EXPECT_EQ(SplitLines(""), std::vector<std::string>{});
}

// The lines a Check keeps packed are the lines it appended, and a plan saves
// them as the same bytes as lines kept one string each: across the blocks
// it writes, with empty lines and any bytes but LF in them.
TEST(PlanStore, PackedListsSaveTheSameFilesAsListsOfStrings) {
  std::vector<std::string> many;
  for (int i = 0; i < 70000; ++i) many.push_back("top" + std::to_string(i % 7) + "/dir/file" + std::to_string(i) + ".txt");
  const std::vector<std::vector<std::string>> cases = {
      {},
      {""},
      {"", "", "a"},
      {"a b/", "a b/%41", "tab\there", "新建/ü.txt", "\x7f\ra", "-x", "a/b/c/"},
      {std::string((size_t{1} << 20) - 1, 'x'), "after a block", std::string((size_t{1} << 20) + 7, 'y')},
      many,
  };
  for (size_t c = 0; c < cases.size(); ++c) {
    SCOPED_TRACE("case " + std::to_string(c));
    const std::vector<std::string>& lines = cases[c];
    test::TempTree tree;
    PlanStore strings(tree.Path("strings")), packed(tree.Path("packed"));
    ASSERT_TRUE(strings.Open(/*create=*/true));
    ASSERT_TRUE(packed.Open(/*create=*/true));
    PlanLists as_strings, as_packed;
    as_strings.Of(ResultList::Update) = lines;
    as_strings.Of(ResultList::Delete) = {"d/"};
    for (const std::string& line : lines) as_packed.PackedOf(ResultList::Update).Append(line);
    as_packed.PackedOf(ResultList::Delete).Append("d/");
    ASSERT_EQ(as_packed.Count(ResultList::Update), lines.size());
    for (size_t i = 0; i < lines.size(); ++i) ASSERT_EQ(as_packed.PackedOf(ResultList::Update)[i], lines[i]);
    const PlanHeader header = Roots();
    const TextSpool log;
    ASSERT_TRUE(strings.Save(as_strings, header, log, /*new_check=*/true));
    ASSERT_TRUE(packed.Save(as_packed, header, log, /*new_check=*/true));
    for (const char* name : {"new.txt", "update.txt", "delete.txt"}) {
      EXPECT_EQ(tree.Read(std::string("packed/") + name), tree.Read(std::string("strings/") + name)) << name;
    }
    EXPECT_EQ(packed.ReadList(ResultList::Update).value(), lines);
    EXPECT_EQ(as_packed.PackedOf(ResultList::Update).Take(), lines);
    EXPECT_TRUE(as_packed.PackedOf(ResultList::Update).empty());
  }
}

// The run's lines go onto the end of the log itself, never into a copy of
// all the runs before (which would grow with every run), after a line feed
// where an earlier run was cut off in the middle of a line; a save refused
// before its renames leaves the log as it was.
TEST(PlanStore, SaveAppendsTheRunsLinesToTheLogInPlace) {
  test::TempTree tree;
  tree.Add({{"plan/"}});
  PlanStore plan(tree.Path("plan"));
  ASSERT_TRUE(plan.Open(/*create=*/true));
  tree.Add({{"plan/run.log", "earlier run\ncut off"}});
  struct stat before {};
  ASSERT_EQ(stat(plan.LogPath().c_str(), &before), 0);
  PlanLists lists;
  lists.new_lines = {"a.txt"};
  const PlanHeader header = Roots();
  TextSpool log;
  log.AppendLine("■ 同步...");
  log.AppendLine("----  新建 /t/a.txt");
  ASSERT_TRUE(plan.Save(lists, header, log, /*new_check=*/false));
  const std::string saved = "earlier run\ncut off\n■ 同步...\n----  新建 /t/a.txt\n";
  EXPECT_EQ(tree.Read("plan/run.log"), saved);
  struct stat after {};
  ASSERT_EQ(stat(plan.LogPath().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(plan.ReadList(ResultList::New).value(), std::vector<std::string>{"a.txt"});

  // The log of a large run, most of it in its unnamed file in the plan
  // folder, goes to the end of the log as well.
  TextSpool large(/*memory_bound=*/64);
  large.SpillInto(plan.folder());
  std::string appended;
  for (int i = 0; i < 200; ++i) {
    const std::string line = "----  新建 /t/f" + std::to_string(i) + ".txt";
    large.AppendLine(line);
    appended += line + "\n";
  }
  ASSERT_GT(large.spilled(), 0u);
  ASSERT_TRUE(plan.Save(lists, header, large, /*new_check=*/false));
  EXPECT_TRUE(tree.Read("plan/run.log") == saved + appended);
  ASSERT_TRUE(plan.Save(lists, header, log, /*new_check=*/false));  // and what came before stays
  const std::string all = saved + appended + "■ 同步...\n----  新建 /t/a.txt\n";
  EXPECT_TRUE(tree.Read("plan/run.log") == all);

  // A folder where a list goes: refused, and the log keeps only what it had.
  ASSERT_EQ(unlink(plan.ListPath(ResultList::Update).c_str()), 0);
  ASSERT_EQ(mkdir(plan.ListPath(ResultList::Update).c_str(), 0755), 0);
  TextSpool more;
  more.AppendLine("■ 同步...");
  EXPECT_FALSE(plan.Save(lists, header, more, /*new_check=*/false));
  EXPECT_TRUE(tree.Read("plan/run.log") == all);
}


// The plan folder `folder` taken as one whose changes are committed in
// order: where its file system does not (ext4 without a journal, tmpfs),
// the test hooks stand in for one that does while this lives. False where
// neither can be had.
class InOrder {
 public:
  explicit InOrder(const std::string& folder) {
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool real = fd >= 0 && CommitsChangesInOrder(fd);
    if (fd >= 0) close(fd);
    if (real || !TANDRA_TEST_HOOKS) {
      ok_ = real;
      return;
    }
    setenv("TANDRA_TEST_COMMITS_IN_ORDER", "1", 1);
    seamed_ = ok_ = true;
  }
  ~InOrder() {
    if (seamed_) unsetenv("TANDRA_TEST_COMMITS_IN_ORDER");
  }
  InOrder(const InOrder&) = delete;
  InOrder& operator=(const InOrder&) = delete;
  explicit operator bool() const { return ok_; }

 private:
  bool ok_ = false;
  bool seamed_ = false;
};

// After a plain Sync, a plan file that already holds what it would be
// written with stays the file it was (neither replaced nor flushed again);
// one whose bytes differ, even at the same size, is replaced; a save that
// must last and a new Check replace every file. The log takes the run's
// lines each time.
TEST(PlanStore, ASyncLeavesThePlanFilesThatHoldWhatTheyWouldBeWrittenWith) {
  test::TempTree tree;
  // Elsewhere every save is made to last (the folder is flushed), and
  // writes every file.
  const InOrder in_order(tree.root());
  if (!in_order) GTEST_SKIP() << "the temporary folder does not commit in order, and no test hooks stand in for it";
  PlanStore plan(tree.Path("plan"));
  ASSERT_TRUE(plan.Open(/*create=*/true));
  PlanLists lists;
  lists.new_lines = {"a.txt", "b/"};
  lists.update_lines = {"u.txt"};
  PlanHeader header = Roots();
  const std::vector<PlanMove> moves = {{"old/", "new/"}};
  TextSpool log;
  log.AppendLine("■ 同步...");
  ASSERT_TRUE(plan.Save(lists, header, log, /*new_check=*/true, nullptr, &moves));
  const auto inode = [&](const char* name) {
    struct stat st {};
    EXPECT_EQ(stat(tree.Path(std::string("plan/") + name).c_str(), &st), 0) << name;
    return st.st_ino;
  };
  const std::vector<const char*> names = {"new.txt", "update.txt", "delete.txt", "move.txt", "plan.txt"};
  std::vector<ino_t> before;
  for (const char* name : names) before.push_back(inode(name));

  // Nothing changed: every file stays.
  ASSERT_TRUE(plan.Save(lists, header, log, /*new_check=*/false, nullptr, &moves, /*lasting=*/false));
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(inode(names[i]), before[i]) << names[i];
  EXPECT_EQ(tree.Read("plan/run.log"), "■ 同步...\n■ 同步...\n");

  // The entry of one list done, another list's line changed at the same
  // size: those two are written, the rest stay.
  lists.new_lines = {"b/"};
  lists.update_lines = {"v.txt"};
  ASSERT_TRUE(plan.Save(lists, header, log, /*new_check=*/false, nullptr, &moves, /*lasting=*/false));
  EXPECT_NE(inode("new.txt"), before[0]);
  EXPECT_NE(inode("update.txt"), before[1]);
  for (size_t i = 2; i < names.size(); ++i) EXPECT_EQ(inode(names[i]), before[i]) << names[i];
  EXPECT_EQ(tree.Read("plan/new.txt"), "b/\n");
  EXPECT_EQ(tree.Read("plan/update.txt"), "v.txt\n");

  // A list edited by hand during the run to what the run would write back
  // stays too; the roots changed are written.
  tree.Add({{"plan/delete.txt", "x\n"}});
  lists.delete_lines = {"x"};
  const ino_t edited = inode("delete.txt");
  header.memory.TargetRoot = "/t2/";
  ASSERT_TRUE(plan.Save(lists, header, log, /*new_check=*/false, nullptr, &moves, /*lasting=*/false));
  EXPECT_EQ(inode("delete.txt"), edited);
  EXPECT_NE(inode("plan.txt"), before[4]);
  EXPECT_EQ(plan.ReadHeader().value().memory.TargetRoot, "/t2/");

  // A save that must last writes and flushes every file, though they hold
  // the same: what they hold may be in memory only.
  std::vector<ino_t> kept;
  for (const char* name : names) kept.push_back(inode(name));
  ASSERT_TRUE(plan.Save(lists, header, log, /*new_check=*/false, nullptr, &moves, /*lasting=*/true));
  for (size_t i = 0; i < names.size(); ++i) EXPECT_NE(inode(names[i]), kept[i]) << names[i];
  EXPECT_EQ(tree.Read("plan/delete.txt"), "x\n");

  // A new Check writes every file, though they hold the same.
  std::vector<ino_t> now;
  for (const char* name : names) now.push_back(inode(name));
  ASSERT_TRUE(plan.Save(lists, header, log, /*new_check=*/true, nullptr, &moves));
  for (size_t i = 0; i < names.size(); ++i) EXPECT_NE(inode(names[i]), now[i]) << names[i];
  EXPECT_EQ(plan.ReadList(ResultList::New).value(), std::vector<std::string>{"b/"});
}

// Where the journal does not commit in the order of the changes (tmpfs
// here; btrfs, FAT and shares alike), a plain Sync's save is made to last
// all the same: every file written again, though it holds the same.
TEST(PlanStore, APlainSyncsSaveLastsWhereChangesAreNotCommittedInOrder) {
  struct statfs fs {};
  if (statfs("/dev/shm", &fs) != 0 || fs.f_type != 0x01021994) GTEST_SKIP() << "no tmpfs at /dev/shm";
  char folder[] = "/dev/shm/tandra-plan-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  {
    PlanStore plan(std::string(folder) + "/plan");
    ASSERT_TRUE(plan.Open(/*create=*/true));
    PlanLists lists;
    lists.update_lines = {"u.txt"};
    const PlanHeader header = Roots();
    const TextSpool log;
    ASSERT_TRUE(plan.Save(lists, header, log, /*new_check=*/true));
    struct stat before {};
    ASSERT_EQ(stat(plan.ListPath(ResultList::Update).c_str(), &before), 0);
    ASSERT_TRUE(plan.Save(lists, header, log, /*new_check=*/false, nullptr, nullptr, /*lasting=*/false));
    struct stat after {};
    ASSERT_EQ(stat(plan.ListPath(ResultList::Update).c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(plan.ReadList(ResultList::Update).value(), std::vector<std::string>{"u.txt"});
  }
  std::filesystem::remove_all(folder);
}

// ext4 without a journal bears ext4's type number but writes its changes
// back in any order: a plain Sync's save there is made to last as well,
// and cuts no list in place.
TEST(PlanStore, APlainSyncsSaveLastsOnExt4WithoutAJournal) {
  test::TempTree work;
  std::string why;
  const std::unique_ptr<test::Medium> medium =
      test::Medium::Mount(test::MediumKind::Ext4WithoutJournal, work.root(), why);
  if (!medium) GTEST_SKIP() << why;
  PlanStore plan(medium->path() + "/plan");
  ASSERT_TRUE(plan.Open(/*create=*/true));
  PlanLists lists;
  lists.new_lines = {"a.txt"};
  lists.update_lines = {"u.txt"};
  const PlanHeader header = Roots();
  const TextSpool log;
  ASSERT_TRUE(plan.Save(lists, header, log, /*new_check=*/true));
  const auto inode = [&](ResultList list) {
    struct stat st {};
    EXPECT_EQ(stat(plan.ListPath(list).c_str(), &st), 0);
    return st.st_ino;
  };
  const ino_t new_before = inode(ResultList::New), update_before = inode(ResultList::Update);
  PlanLists left;  // the new entry done, the update not
  left.update_lines = {"u.txt"};
  ASSERT_TRUE(plan.Save(left, header, log, /*new_check=*/false, nullptr, nullptr, /*lasting=*/false));
  EXPECT_NE(inode(ResultList::New), new_before) << "the emptied list was cut in place";
  EXPECT_NE(inode(ResultList::Update), update_before) << "the list that held the same was left unflushed";
  EXPECT_TRUE(plan.ReadList(ResultList::New).value().empty());
  EXPECT_EQ(plan.ReadList(ResultList::Update).value(), std::vector<std::string>{"u.txt"});
}

// A plain Sync that empties a list cuts that file to nothing in place (no
// file to write, flush and rename), unless it is linked elsewhere too,
// whose other name keeps its lines; a save that must last replaces it.
TEST(PlanStore, AListThatAPlainSyncEmptiesIsCutInPlaceUnlessItHasAnotherName) {
  test::TempTree tree;
  const InOrder in_order(tree.root());
  if (!in_order) GTEST_SKIP() << "the temporary folder does not commit in order, and no test hooks stand in for it";
  PlanStore plan(tree.Path("plan"));
  ASSERT_TRUE(plan.Open(/*create=*/true));
  PlanLists lists;
  lists.new_lines = {"a.txt"};
  lists.update_lines = {"u.txt"};
  lists.delete_lines = {"d.txt"};
  const PlanHeader header = Roots();
  const TextSpool log;
  ASSERT_TRUE(plan.Save(lists, header, log, /*new_check=*/true));
  ASSERT_EQ(link(plan.ListPath(ResultList::Delete).c_str(), tree.Path("kept-delete.txt").c_str()), 0);
  const auto inode = [&](ResultList list) {
    struct stat st {};
    EXPECT_EQ(stat(plan.ListPath(list).c_str(), &st), 0);
    return st.st_ino;
  };
  const ino_t new_before = inode(ResultList::New), update_before = inode(ResultList::Update),
              delete_before = inode(ResultList::Delete);
  PlanLists done;  // every entry done
  ASSERT_TRUE(plan.Save(done, header, log, /*new_check=*/false, nullptr, nullptr, /*lasting=*/false));
  EXPECT_EQ(inode(ResultList::New), new_before);
  EXPECT_EQ(inode(ResultList::Update), update_before);
  EXPECT_NE(inode(ResultList::Delete), delete_before);
  for (ResultList list : {ResultList::New, ResultList::Update, ResultList::Delete}) {
    EXPECT_EQ(tree.Read("plan/" + std::string(list == ResultList::New ? "new.txt"
                                                   : list == ResultList::Update ? "update.txt"
                                                                                : "delete.txt")),
              "");
  }
  EXPECT_EQ(tree.Read("kept-delete.txt"), "d.txt\n");

  // A save that must last writes the emptied list anew.
  ASSERT_TRUE(plan.Save(lists, header, log, /*new_check=*/false, nullptr, nullptr, /*lasting=*/false));
  const ino_t update_now = inode(ResultList::Update);
  ASSERT_TRUE(plan.Save(done, header, log, /*new_check=*/false, nullptr, nullptr, /*lasting=*/true));
  EXPECT_NE(inode(ResultList::Update), update_now);
  EXPECT_EQ(tree.Read("plan/update.txt"), "");
}

}  // namespace
}  // namespace tandra::cli
