// Check and Sync on the file systems users copy to: USB sticks (FAT32 and
// exFAT through FUSE), a network share (sshfs of a folder on 127.0.0.1), and
// the local disks that clone or keep holes (btrfs, xfs, ext4, tmpfs). Every
// medium is mounted for the test alone and taken down at its end; a machine
// that cannot mount one skips those cases and says why.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/plan_store.h"
#include "engine/fs/file_copy.h"
#include "engine/fs/no_replace_rename.h"
#include "engine/fs/temp_name.h"
#include "engine/fs/time_resolution.h"
#include "engine/fs/worker_counts.h"
#include "tests/support/feedback_copy.h"
#include "tests/support/file_shape.h"
#include "tests/support/media.h"
#include "tests/support/one_processor.h"
#include "tests/support/recording_feedback.h"
#include "tests/support/run_process.h"
#include "tests/support/temp_tree.h"
#include "tests/support/test_hooks.h"

namespace tandra {
namespace {

using cli::PlanStore;
using test::DataPiece;
using test::Medium;
using test::MediumKind;
using test::ProcessResult;
using test::RecordingFeedback;
using test::RunProcess;
using test::TempTree;
using test::UtcNs;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

const std::string kCli = TANDRA_CLI_PATH;

struct stat StatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

int64_t MtimeNs(const std::string& path) {
  const struct stat st = StatOf(path);
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

std::string ParamName(const ::testing::TestParamInfo<MediumKind>& info) { return test::NameOf(info.param); }

// A temporary tree with src/ on the ordinary disk and a medium mounted at
// work/mnt; dst/ is made on the medium.
struct OnMedium : ::testing::TestWithParam<MediumKind> {
  TempTree tree;
  std::unique_ptr<Medium> medium;

  void SetUp() override {
    tree.Add({{"src/"}, {"work/"}});
    std::string why;
    medium = Medium::Mount(GetParam(), tree.Path("work"), why);
    if (!medium) GTEST_SKIP() << why;
    ASSERT_EQ(mkdir(Dst().c_str(), 0755), 0) << Dst();
  }
  void TearDown() override { medium.reset(); }

  std::string Src() const { return tree.Path("src"); }
  std::string Dst() const { return medium->path() + "/dst"; }
  std::string Plan() const { return tree.Path("plan"); }

  ProcessResult Check(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {kCli, "check", "--source", Src(), "--target", Dst(), "--plan", Plan()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return RunProcess(argv);
  }
  ProcessResult Sync() { return RunProcess({kCli, "sync", "--plan", Plan(), "--yes"}); }
  std::vector<std::string> List(ResultList list) { return PlanStore(Plan()).ReadList(list).value(); }

  std::vector<std::string> TemporaryFilesIn(const std::string& folder) {
    std::vector<std::string> found;
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
    if (!dir) return found;
    while (const struct dirent* e = readdir(dir.get())) {
      if (IsOwnTemporaryName(e->d_name)) found.push_back(e->d_name);
    }
    return found;
  }
};

// The resolution found for each medium, and what the medium really does
// with a time that has a fraction of a second.
struct Resolution : OnMedium {};

TEST_P(Resolution, IsFoundWithoutWritingAndMatchesWhatTheMediumKeeps) {
  struct Expected {
    MediumKind kind;
    int64_t ms;
  };
  const Expected expected[] = {
      {MediumKind::Fat32, 2000}, {MediumKind::Exfat, 1000}, {MediumKind::Sshfs, 1000}, {MediumKind::Btrfs, 1},
      {MediumKind::Xfs, 1},      {MediumKind::Ext4, 1},     {MediumKind::Tmpfs, 1},
  };
  const int64_t want = std::find_if(std::begin(expected), std::end(expected), [&](const Expected& e) {
                         return e.kind == GetParam();
                       })->ms;
  const std::vector<std::string> before = tree.List("work/mnt");
  EXPECT_EQ(TimeResolutionMsOfFolder(Dst()), want);
  EXPECT_EQ(TimeResolutionMsOfFolder(medium->path()), want);
  EXPECT_EQ(tree.List("work/mnt"), before);  // nothing was written to find it

  // Odd seconds and fractions, as a source on an ordinary disk has them.
  for (const int64_t ns : {UtcNs(2024, 5, 1, 12, 0, 1, 987'654'321), UtcNs(2024, 5, 1, 12, 0, 2, 500'000'000),
                           UtcNs(2024, 5, 1, 12, 0, 4)}) {
    tree.Add({{"work/mnt/dst/probe.txt", "p", ns}});
    const int64_t kept_ms = MtimeNs(Dst() + "/probe.txt") / 1'000'000;
    const int64_t source_ms = ns / 1'000'000;
    EXPECT_TRUE((TimeComparison{want}.Same(source_ms, kept_ms))) << source_ms << " kept as " << kept_ms;
    if (want > 1 && source_ms % want != 0) {
      // A coarse medium really loses the fraction; comparing to the
      // millisecond would list this file again after every Sync.
      EXPECT_FALSE((TimeComparison{1}.Same(source_ms, kept_ms))) << source_ms << " kept as " << kept_ms;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Media, Resolution,
                         ::testing::Values(MediumKind::Fat32, MediumKind::Exfat, MediumKind::Sshfs, MediumKind::Btrfs,
                                           MediumKind::Xfs, MediumKind::Ext4, MediumKind::Tmpfs),
                         ParamName);

// A Sync onto a stick or a share, as a user runs it with tandra-cli.
struct SyncOnto : OnMedium {};

TEST_P(SyncOnto, CreatesEveryNewFileAndTheNextCheckListsNothingUntilARealChange) {
  const std::string big(kBlockCopyThreshold + 5, 'B');
  tree.Add({{"a.txt", "alpha", UtcNs(2024, 5, 1, 12, 0, 1, 987'654'321)},
            {"aligned.txt", "on the grid", UtcNs(2024, 5, 1, 12, 0, 4)},
            {"sub/b.txt", "bravo", UtcNs(2024, 5, 1, 12, 0, 2, 500'000'000)},
            {"sub/deeper/empty.dat", "", UtcNs(2024, 5, 1, 12, 0, 3, 1)},
            {"Long Name With Spaces.txt", "spaces", UtcNs(2024, 5, 1, 12, 0, 5, 999'999'999)},
            {"big.bin", big, UtcNs(2024, 5, 1, 12, 0, 7, 123'000'000)}},
           "src");
  ASSERT_EQ(Check().exit_code, 0);
  EXPECT_EQ(List(ResultList::New).size(), 8u);
  const ProcessResult sync = Sync();
  ASSERT_EQ(sync.exit_code, 0) << sync.out << sync.err;
  EXPECT_THAT(sync.out, HasSubstr("新建 完成:8/8 失败:0"));
  for (const char* f : {"a.txt", "aligned.txt", "sub/b.txt", "sub/deeper/empty.dat", "Long Name With Spaces.txt"}) {
    EXPECT_EQ(test::ReadFile(Dst() + "/" + f), tree.Read(std::string("src/") + f)) << f;
  }
  EXPECT_TRUE(test::ReadFile(Dst() + "/big.bin") == big);
  EXPECT_THAT(TemporaryFilesIn(Dst()), IsEmpty());

  // However the medium cut the times, the trees are now the same under every rule.
  for (const char* rule : {"older", "newer", "different"}) {
    ASSERT_EQ(Check({"--rule", rule}).exit_code, 0);
    EXPECT_THAT(List(ResultList::New), IsEmpty()) << rule;
    EXPECT_THAT(List(ResultList::Update), IsEmpty()) << rule;
    EXPECT_THAT(List(ResultList::Delete), IsEmpty()) << rule;
  }

  // Real changes are still found: a source edited a minute later, a target
  // edited an hour later.
  tree.Add({{"a.txt", "alpha, edited", UtcNs(2024, 5, 1, 12, 1, 1, 987'654'321)}}, "src");
  tree.Add({{"work/mnt/dst/sub/b.txt", "bravo, edited there", UtcNs(2024, 5, 1, 13, 0, 2)}});
  struct Case {
    const char* rule;
    std::vector<std::string> listed;
  };
  const Case cases[] = {
      {"older", {"a.txt"}},
      {"newer", {"sub/b.txt"}},
      {"different", {"a.txt", "sub/b.txt"}},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(Check({"--rule", c.rule}).exit_code, 0);
    EXPECT_THAT(List(ResultList::Update), ::testing::UnorderedElementsAreArray(c.listed)) << c.rule;
  }
  // The update replaces the copy on the medium, and then all is settled again.
  ASSERT_EQ(Check({"--rule", "older"}).exit_code, 0);
  const ProcessResult update = Sync();
  ASSERT_EQ(update.exit_code, 0) << update.out << update.err;
  EXPECT_EQ(test::ReadFile(Dst() + "/a.txt"), "alpha, edited");
  ASSERT_EQ(Check({"--rule", "older"}).exit_code, 0);
  EXPECT_THAT(List(ResultList::Update), IsEmpty());
  EXPECT_THAT(TemporaryFilesIn(Dst()), IsEmpty());
}

// Mode bits that FAT cannot hold (chmod refused or ignored), owners that it
// has none of, nanoseconds that none of these keep: the copy is still done.
// The copy's metadata steps take what a file system cannot store as kept as
// well as it can be.
TEST_P(SyncOnto, WhatTheMediumCannotStoreNeverFailsAnEntry) {
  struct Source {
    const char* name;
    mode_t mode;
  };
  const Source sources[] = {
      {"all.txt", 0777}, {"setuid.bin", 04755}, {"private.txt", 0600}, {"readonly.txt", 0444}, {"plain.txt", 0644},
  };
  for (const Source& s : sources) {
    tree.Add({{s.name, s.name, UtcNs(2024, 5, 1, 12, 0, 1, 987'654'321)}}, "src");
    ASSERT_EQ(chmod(tree.Path(std::string("src/") + s.name).c_str(), s.mode), 0);
    // An owner that is neither root nor anyone on the medium's side.
    ASSERT_EQ(lchown(tree.Path(std::string("src/") + s.name).c_str(), 4321, 4321), 0);
  }
  tree.Add({{"big.bin", std::string(kBlockCopyThreshold + 1, 'x'), UtcNs(2024, 5, 1, 12, 0, 3, 3)}}, "src");
  ASSERT_EQ(chmod(tree.Path("src/big.bin").c_str(), 0777), 0);
  ASSERT_EQ(Check().exit_code, 0);
  const ProcessResult sync = Sync();
  EXPECT_EQ(sync.exit_code, 0) << sync.out << sync.err;
  EXPECT_THAT(sync.out, HasSubstr("新建 完成:6/6 失败:0"));
  // Said once for the run, naming the medium's root, not once per file.
  const std::string said = "the file system under " + Dst() + "/ did not keep: ";
  const size_t at = sync.err.find(said);
  if (GetParam() != MediumKind::Sshfs) {
    ASSERT_NE(at, std::string::npos) << sync.err;
    EXPECT_THAT(sync.err.substr(at), HasSubstr("mode bits"));
  }
  if (at != std::string::npos) {
    EXPECT_EQ(sync.err.find(said, at + 1), std::string::npos) << sync.err;
  }
  EXPECT_THAT(List(ResultList::New), IsEmpty());
  for (const Source& s : sources) EXPECT_EQ(test::ReadFile(Dst() + "/" + s.name), s.name);
  EXPECT_THAT(TemporaryFilesIn(Dst()), IsEmpty());
  ASSERT_EQ(Check({"--rule", "different"}).exit_code, 0);
  EXPECT_THAT(List(ResultList::Update), IsEmpty());
}

// Files written a moment ago, the first ones a Sync learns a medium's
// renames from: whether the rename kept their times or gave them its own,
// the copies keep their sources' times as well as the medium can.
TEST_P(SyncOnto, FilesMadeAMomentAgoKeepTheirTimesOverTheRename) {
  struct timespec now {};
  ASSERT_EQ(clock_gettime(CLOCK_REALTIME, &now), 0);
  const int64_t present = static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
  const int64_t second = 1'000'000'000;
  tree.Add({{"a fraction.txt", "a", present - 5 * second + 250'000'000},
            {"b whole.txt", "b", (present / second - 4) * second},
            {"c fraction.txt", "c", present - 3 * second + 750'000'000},
            {"d old.txt", "d", UtcNs(2024, 5, 1, 12, 0, 1, 987'654'321)}},
           "src");
  ASSERT_EQ(Check().exit_code, 0);
  const ProcessResult sync = Sync();
  ASSERT_EQ(sync.exit_code, 0) << sync.out << sync.err;
  for (const char* rule : {"older", "newer", "different"}) {
    ASSERT_EQ(Check({"--rule", rule}).exit_code, 0);
    EXPECT_THAT(List(ResultList::Update), IsEmpty()) << rule;
  }
  for (const char* f : {"a fraction.txt", "b whole.txt", "c fraction.txt", "d old.txt"}) {
    // FAT keeps two seconds, exFAT ten milliseconds, sshfs whole seconds.
    EXPECT_NEAR(MtimeNs(Dst() + "/" + f), MtimeNs(Src() + "/" + f), 2 * second) << f;
  }
}

TEST_P(SyncOnto, ListsAreSortedAndOnlyATargetFileChangedAfterTheCheckIsLeft) {
  // Made on the medium in an order its listing keeps; a Sync in between
  // lets the medium's file system forget and number its files anew.
  tree.Add({{"work/mnt/dst/zz.txt", "old", UtcNs(2020, 1, 1, 0, 0, 0)},
            {"work/mnt/dst/b.txt", "old", UtcNs(2020, 1, 1, 0, 0, 0)},
            {"work/mnt/dst/gone/y.txt", "y"},
            {"work/mnt/dst/a.txt", "old", UtcNs(2020, 1, 1, 0, 0, 0)},
            {"work/mnt/dst/gone.txt", "g"}});
  tree.Add({{"zz.txt", "new", UtcNs(2024, 5, 1, 12, 0, 0)}, {"b.txt", "new", UtcNs(2024, 5, 1, 12, 0, 0)},
            {"a.txt", "new", UtcNs(2024, 5, 1, 12, 0, 0)}, {"m/n.txt", "n"}},
           "src");
  ASSERT_EQ(Check().exit_code, 0);
  EXPECT_THAT(List(ResultList::Update), ElementsAre("a.txt", "b.txt", "zz.txt"));
  EXPECT_THAT(List(ResultList::Delete), ElementsAre("gone.txt", "gone/y.txt", "gone/"));
  tree.Add({{"work/mnt/dst/b.txt", "edited after the check", UtcNs(2021, 1, 1, 0, 0, 0)}});
  // The kernel forgets the medium's files, as it does under memory
  // pressure or after a remount: a FUSE file system may number them anew.
  sync();
  if (FILE* drop = fopen("/proc/sys/vm/drop_caches", "w")) {
    fputs("2\n", drop);
    fclose(drop);
  }
  const ProcessResult sync = RunProcess({kCli, "sync", "--plan", Plan(), "--yes", "--delete"});
  EXPECT_EQ(sync.exit_code, 1) << sync.out << sync.err;
  EXPECT_THAT(sync.err, HasSubstr("目标文件在检查后已改变"));
  EXPECT_EQ(test::ReadFile(Dst() + "/a.txt"), "new");
  EXPECT_EQ(test::ReadFile(Dst() + "/zz.txt"), "new");
  EXPECT_EQ(test::ReadFile(Dst() + "/b.txt"), "edited after the check");
  EXPECT_FALSE(tree.Exists("work/mnt/dst/gone"));
  EXPECT_FALSE(tree.Exists("work/mnt/dst/gone.txt"));
  EXPECT_THAT(List(ResultList::Update), ElementsAre("b.txt"));
  EXPECT_THAT(List(ResultList::Delete), IsEmpty());
}

TEST_P(SyncOnto, AFolderRenamedInTheSourceIsRenamedOnTheMediumWithNoByteCopied) {
  std::vector<test::Node> files;
  for (int i = 0; i < 30; ++i) files.push_back({"f" + std::to_string(i) + ".dat", std::string(1000 + i, 'm'), UtcNs(2024, 5, 1, 12, 0, 2 * i)});
  tree.Add(files, "src/old");
  ASSERT_EQ(Check().exit_code, 0);
  ASSERT_EQ(Sync().exit_code, 0);
  ASSERT_EQ(rename(tree.Path("src/old").c_str(), tree.Path("src/new").c_str()), 0);
  ASSERT_EQ(Check({"--detect-moves"}).exit_code, 0);
  // FAT through FUSE loses a renamed folder's contents: its files move one by one.
  const std::string moves = tree.Read("plan/move.txt");
  if (GetParam() == MediumKind::Fat32) {
    EXPECT_EQ(std::count(moves.begin(), moves.end(), '\n'), 60) << moves;
  } else {
    EXPECT_EQ(moves, "old/\nnew/\n");
  }
  const bool whole = GetParam() != MediumKind::Fat32;  // else the folders stay: made, and removed once empty
  EXPECT_EQ(List(ResultList::New), whole ? std::vector<std::string>{} : std::vector<std::string>{"new/"});
  EXPECT_EQ(List(ResultList::Delete), whole ? std::vector<std::string>{} : std::vector<std::string>{"old/"});
  ino_t before = 0;
  struct stat st {};
  if (GetParam() == MediumKind::Sshfs && stat((medium->served() + "/dst/old/f7.dat").c_str(), &st) == 0) before = st.st_ino;
  const ProcessResult sync = RunProcess({kCli, "sync", "--plan", Plan(), "--yes", "--delete", "--json"});
  ASSERT_EQ(sync.exit_code, 0) << sync.out << sync.err;
  EXPECT_THAT(sync.out, HasSubstr(GetParam() == MediumKind::Fat32 ? "----  移动 " + Dst() + "/old/f0.dat 到 " + Dst() + "/new/f0.dat"
                                                                  : "----  移动 " + Dst() + "/old/ 到 " + Dst() + "/new/"));
  EXPECT_THAT(sync.out, HasSubstr(GetParam() == MediumKind::Fat32 ? "\"moved\":30" : "\"moved\":1"));
  EXPECT_THAT(sync.out, HasSubstr("\"new_bytes_done\":0"));
  for (const test::Node& f : files) EXPECT_TRUE(test::ReadFile(Dst() + "/new/" + f.path) == f.content) << f.path;
  EXPECT_FALSE(tree.Exists("work/mnt/dst/old"));
  // On the share, the file the server keeps is the one that was there.
  if (before != 0) {
    ASSERT_EQ(stat((medium->served() + "/dst/new/f7.dat").c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, before);
  }
  ASSERT_EQ(Check({"--detect-moves"}).exit_code, 0);
  EXPECT_THAT(List(ResultList::New), IsEmpty());
  EXPECT_EQ(tree.Read("plan/move.txt"), "");
}

INSTANTIATE_TEST_SUITE_P(Media, SyncOnto, ::testing::Values(MediumKind::Fat32, MediumKind::Exfat, MediumKind::Sshfs),
                         ParamName);

// Several entries at work at once on a stick or a share: the run tells them
// in the order of the lists, and what failed stays in its list.
struct PooledSync : OnMedium {};

TEST_P(PooledSync, TellsEveryEntryInTheOrderOfItsListAndKeepsTheFailedOne) {
  std::vector<test::Node> files;
  for (int i = 0; i < 40; ++i) {
    files.push_back({"d" + std::to_string(i % 4) + "/f" + std::to_string(i), std::string(500 + i, 'a' + i % 26)});
  }
  files.push_back({"big.bin", std::string(kBlockCopyThreshold + 7, 'B')});
  files.push_back({"taken.txt", "source"});
  tree.Add(files, "src");
  tree.Add({{"work/mnt/dst/old/x.txt", "x"}, {"work/mnt/dst/old/deep/y.txt", "y"}});
  ASSERT_EQ(Check().exit_code, 0);
  // Appears on the medium after the Check: its creation fails.
  tree.Add({{"work/mnt/dst/taken.txt", "already there"}});
  const std::vector<std::string> create = List(ResultList::New);
  const std::vector<std::string> remove = List(ResultList::Delete);
  ASSERT_EQ(create.size(), 46u);
  const ProcessResult sync = RunProcess({kCli, "sync", "--plan", Plan(), "--yes", "--delete", "--jobs", "8"});
  EXPECT_EQ(sync.exit_code, 1) << sync.out << sync.err;
  std::vector<std::string> expected;
  for (const std::string& line : create) {
    expected.push_back((line == "taken.txt" ? "失败  新建 " : "----  新建 ") + Dst() + "/" + line);
  }
  for (const std::string& line : remove) expected.push_back("----  删除 " + Dst() + "/" + line);
  std::vector<std::string> told;
  for (const std::string& line : cli::SplitLines(sync.out)) {
    if (line.starts_with("----") || line.starts_with("失败")) told.push_back(line);
  }
  EXPECT_EQ(told, expected);
  EXPECT_THAT(List(ResultList::New), ElementsAre("taken.txt"));
  EXPECT_THAT(List(ResultList::Delete), IsEmpty());
  EXPECT_EQ(test::ReadFile(Dst() + "/taken.txt"), "already there");
  for (const test::Node& f : files) {
    if (f.path != "taken.txt") {
      EXPECT_TRUE(test::ReadFile(Dst() + "/" + f.path) == f.content) << f.path;
    }
  }
  EXPECT_FALSE(tree.Exists("work/mnt/dst/old"));
  EXPECT_THAT(TemporaryFilesIn(Dst()), IsEmpty());
  ASSERT_EQ(Check().exit_code, 0);
  EXPECT_THAT(List(ResultList::New), IsEmpty());
  EXPECT_THAT(List(ResultList::Delete), IsEmpty());
}

// Every call on these media waits for a FUSE daemon (and, for sshfs, the
// network): the Check reads them ahead with its full set of readers, also
// when the process may use one processor only.
TEST_P(PooledSync, TheCheckReadsTheMediumWithAllItsReadersOnOneProcessor) {
  int on_medium = 0;
  int local = 0;
  {
    const test::OnOneProcessor one;
    ASSERT_TRUE(one.pinned());
    on_medium = ReadAheadWorkersFor(Dst());
    local = ReadAheadWorkersFor(Src());
  }
  EXPECT_EQ(on_medium, kLatencyReaders);
  EXPECT_EQ(local, 1);
}

INSTANTIATE_TEST_SUITE_P(Media, PooledSync, ::testing::Values(MediumKind::Fat32, MediumKind::Exfat, MediumKind::Sshfs),
                         ParamName);

// How many workers a Sync into each local medium gets, as measured there:
// btrfs makes copies and clones at once wait for each other, xfs and ext4
// take one worker a processor.
struct LocalWorkers : OnMedium {};

TEST_P(LocalWorkers, AreOneIntoBtrfsAndAProcessorEachElsewhere) {
  const int workers = SyncWorkersFor(8, Src(), Dst());
  EXPECT_EQ(workers, GetParam() == MediumKind::Btrfs ? 1 : std::min(8, UsableCores()));
}

INSTANTIATE_TEST_SUITE_P(Media, LocalWorkers, ::testing::Values(MediumKind::Btrfs, MediumKind::Xfs, MediumKind::Ext4),
                         ParamName);

// A stick takes names that differ only in letter case for one name.
struct CaseFolding : OnMedium {};

TEST_P(CaseFolding, NamesThatFoldTogetherAreNeverWorkedOnAtOnce) {
  std::vector<test::Node> files;
  for (int i = 0; i < 16; ++i) {
    files.push_back({"pair/A" + std::to_string(i) + ".txt", "upper " + std::to_string(i)});
    files.push_back({"pair/a" + std::to_string(i) + ".txt", "lower " + std::to_string(i)});
  }
  tree.Add(files, "src");
  ASSERT_EQ(Check().exit_code, 0);
  const std::vector<std::string> create = List(ResultList::New);
  const ProcessResult sync = RunProcess({kCli, "sync", "--plan", Plan(), "--yes", "--jobs", "8"});
  EXPECT_EQ(sync.exit_code, 1) << sync.err;
  // Of each pair the one listed first is made, the other finds its name
  // taken and fails: its file is never put over the first one's.
  std::map<std::string, std::string> first_of_pair;  // folded name -> line listed first
  for (const std::string& line : create) {
    if (line.back() == '/') continue;
    std::string folded = line;
    for (char& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    first_of_pair.emplace(folded, line);
  }
  ASSERT_EQ(first_of_pair.size(), 16u);
  std::vector<std::string> failed = List(ResultList::New);
  for (const auto& [folded, first] : first_of_pair) {
    std::string other = first;
    other[5] = static_cast<char>(other[5] == 'A' ? 'a' : 'A');
    EXPECT_THAT(sync.out, HasSubstr("----  新建 " + Dst() + "/" + first)) << first;
    EXPECT_THAT(sync.out, HasSubstr("失败  新建 " + Dst() + "/" + other)) << other;
    EXPECT_NE(std::find(failed.begin(), failed.end(), other), failed.end()) << other;
    const std::string expected = (first[5] == 'A' ? "upper " : "lower ") + first.substr(6, first.size() - 10);
    EXPECT_EQ(test::ReadFile(Dst() + "/" + first), expected) << first;
  }
  EXPECT_THAT(TemporaryFilesIn(Dst() + "/pair"), IsEmpty());
}

// A name changed only in case in the source, onto media that fold case and
// one that does not.
struct CaseRename : OnMedium {};

TEST_P(CaseRename, ACaseOnlyRenameInTheSourceRenamesTheTargetsEntry) {
  tree.Add({{"README.txt", "new text"}, {"docs/a.txt", "a2"}, {"keep.txt", "k"}}, "src");
  tree.Add({{"work/mnt/dst/Readme.txt", "old text"}, {"work/mnt/dst/Docs/a.txt", "a1"}, {"work/mnt/dst/keep.txt", "k"}});
  ASSERT_EQ(Check().exit_code, 0);
  const ProcessResult sync = RunProcess({kCli, "sync", "--plan", Plan(), "--yes", "--delete"});
  ASSERT_EQ(sync.exit_code, 0) << sync.out << sync.err;
  // The entries bear the source's names and contents; nothing else is left.
  std::vector<std::string> names;
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(Dst().c_str()), closedir);
  while (const struct dirent* e = readdir(dir.get())) {
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
  }
  EXPECT_THAT(names, UnorderedElementsAre("README.txt", "docs", "keep.txt"));
  EXPECT_EQ(test::ReadFile(Dst() + "/README.txt"), "new text");
  EXPECT_EQ(test::ReadFile(Dst() + "/docs/a.txt"), "a2");
  if (GetParam() != MediumKind::Ext4) {
    // Renamed where the medium folds case: never deleted and made anew.
    EXPECT_THAT(sync.out, HasSubstr("----  改名 " + Dst() + "/Readme.txt 为 README.txt"));
    EXPECT_THAT(sync.out, HasSubstr("----  改名 " + Dst() + "/Docs/ 为 docs"));
    EXPECT_THAT(sync.out, ::testing::Not(HasSubstr("删除 " + Dst() + "/Readme.txt")));
  } else {
    EXPECT_THAT(sync.out, ::testing::Not(HasSubstr("改名")));  // nothing changes where case counts
  }
  ASSERT_EQ(Check().exit_code, 0);
  for (const ResultList list : {ResultList::New, ResultList::Update, ResultList::Delete}) {
    EXPECT_THAT(List(list), IsEmpty());
  }
}

INSTANTIATE_TEST_SUITE_P(Media, CaseFolding, ::testing::Values(MediumKind::Fat32, MediumKind::Exfat), ParamName);
INSTANTIATE_TEST_SUITE_P(Media, CaseRename, ::testing::Values(MediumKind::Fat32, MediumKind::Exfat, MediumKind::Ext4),
                         ParamName);

// A new file is never put over one that appeared at its name meanwhile,
// whichever way the medium renames without replacing; and the way is learnt
// once for the medium.
struct NewCopy : OnMedium {};

TEST_P(NewCopy, NeverReplacesAFileThatAppearedAndLearnsTheWayOnce) {
  struct Expected {
    MediumKind kind;
    NoReplaceWay way;
  };
  const Expected expected[] = {
      {MediumKind::Fat32, NoReplaceWay::Lookup}, {MediumKind::Exfat, NoReplaceWay::Lookup},
      {MediumKind::Sshfs, NoReplaceWay::Link},   {MediumKind::Btrfs, NoReplaceWay::Flag},
      {MediumKind::Tmpfs, NoReplaceWay::Flag},
  };
  const NoReplaceWay want = std::find_if(std::begin(expected), std::end(expected), [&](const Expected& e) {
                              return e.kind == GetParam();
                            })->way;
  const std::string big(kBlockCopyThreshold + 4 * kBlockSize, 'N');
  tree.Add({{"big.bin", big}}, "src");
  for (int i = 0; i < 10; ++i) tree.Add({{"small" + std::to_string(i) + ".txt", "s" + std::to_string(i)}}, "src");
  RootedFolders source(Src() + "/");
  RootedFolders destination(Dst() + "/");
  RenameFacts facts;

  RecordingFeedback racing;
  racing.on_poll = [&](int poll) {
    if (poll == 3) tree.Add({{"work/mnt/dst/big.bin", "appeared meanwhile"}});
  };
  const FsStatus raced = CopyOneFile(source, destination, "big.bin", /*NewOnly=*/true, racing, &facts);
  ASSERT_FALSE(raced);
  EXPECT_EQ(raced.error().code, EEXIST);
  EXPECT_EQ(test::ReadFile(Dst() + "/big.bin"), "appeared meanwhile");
  EXPECT_THAT(TemporaryFilesIn(Dst()), IsEmpty());

  RecordingFeedback feedback;
  for (int i = 0; i < 10; ++i) {
    const std::string name = "small" + std::to_string(i) + ".txt";
    ASSERT_TRUE(CopyOneFile(source, destination, name, true, feedback, &facts)) << name;
    EXPECT_EQ(test::ReadFile(Dst() + "/" + name), "s" + std::to_string(i));
    EXPECT_EQ(CopyOneFile(source, destination, name, true, feedback, &facts).error().code, EEXIST) << name;
  }
  EXPECT_EQ(facts.WayFor(StatOf(Dst()).st_dev), want);
  EXPECT_THAT(TemporaryFilesIn(Dst()), IsEmpty());
}

// A new file is written unnamed where the medium can (and linked to its name
// once complete), under a temporary name of ours where it cannot; either way
// a stopped copy leaves nothing, and the refusal is learnt once.
TEST_P(NewCopy, IsWrittenUnnamedWhereTheMediumCanAndUnderOurNameWhereItCannot) {
  const bool unnamed = GetParam() == MediumKind::Btrfs || GetParam() == MediumKind::Tmpfs;
  const std::string big(kBlockCopyThreshold + 4 * kBlockSize, 'N');
  tree.Add({{"big.bin", big}, {"second.bin", big}}, "src");
  RootedFolders source(Src() + "/");
  RootedFolders destination(Dst() + "/");
  RenameFacts facts;
  std::vector<std::string> seen;
  RecordingFeedback looking;
  looking.on_poll = [&](int poll) {
    if (poll == 3) seen = TemporaryFilesIn(Dst());
  };
  ASSERT_TRUE(CopyOneFile(source, destination, "big.bin", /*NewOnly=*/true, looking, &facts));
  EXPECT_EQ(seen.size(), unnamed ? 0u : 1u);
  EXPECT_EQ(facts.UnnamedFiles(), unnamed);
  EXPECT_TRUE(test::ReadFile(Dst() + "/big.bin") == big);
  RecordingFeedback stopping;
  stopping.stop_at_poll = 3;
  const FsStatus stopped = CopyOneFile(source, destination, "second.bin", /*NewOnly=*/true, stopping, &facts);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().code, ECANCELED);
  EXPECT_THAT(tree.List("work/mnt/dst"), ElementsAre("big.bin"));
}

INSTANTIATE_TEST_SUITE_P(Media, NewCopy,
                         ::testing::Values(MediumKind::Fat32, MediumKind::Exfat, MediumKind::Sshfs, MediumKind::Btrfs,
                                           MediumKind::Tmpfs),
                         ParamName);

// Clones where the file system makes them, the bytes where it refuses, and
// holes kept either way.
struct DataCopy : OnMedium {
  bool Clones() const { return GetParam() == MediumKind::Btrfs || GetParam() == MediumKind::Xfs; }
};

TEST_P(DataCopy, ClonesOnTheSameFileSystemAndCopiesWhereCloningIsRefused) {
  std::string large(kBlockCopyThreshold + 3 * kBlockSize + 11, '\0');
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 31 + i / 4096);
  const std::string small(200'000, 's');
  // Sources on the ordinary disk (another file system: never a clone) and
  // on the medium itself (a clone is possible), in one run's memory: the
  // refusal learnt from the first pair of file systems holds for that pair
  // alone.
  tree.Add({{"work/mnt/here/large.bin", large}, {"work/mnt/here/small.bin", small}});
  tree.Add({{"large.bin", large}, {"small.bin", small}}, "src");
  struct Case {
    std::string from;
    bool same_file_system;
  };
  const Case cases[] = {{Src() + "/", false}, {medium->path() + "/here/", true}};
  RenameFacts facts;
  for (const Case& c : cases) {
    RootedFolders source(c.from);
    RootedFolders destination(Dst() + "/");
    for (const char* name : {"large.bin", "small.bin"}) {
      RecordingFeedback feedback;
      ASSERT_TRUE(CopyOneFile(source, destination, name, false, feedback, &facts)) << c.from << name;
      const std::string copy = Dst() + "/" + name;
      EXPECT_TRUE(test::ReadFile(copy) == (name[0] == 'l' ? large : small)) << c.from << name;
      const bool cloned = Clones() && c.same_file_system;
      EXPECT_EQ(test::HasSharedExtents(copy), cloned) << c.from << name;
      if (name[0] == 'l') {
        // A clone is one step, polled once; the block copy polls before every
        // block and stops at the size the source had.
        EXPECT_EQ(feedback.polls, cloned ? 1 : static_cast<int>(large.size() / kBlockSize) + 1) << c.from << name;
      }
      ASSERT_EQ(unlink(copy.c_str()), 0);
    }
  }
}

TEST_P(DataCopy, SparseFilesStaySparseFromTheSameAndFromAnotherFileSystem) {
  const off_t size = 64 << 20;
  const std::string block(4096, 'd');
  const std::vector<DataPiece> pieces = {{0, block}, {size - 4096, block}};
  tree.Add({{"work/mnt/here/"}});
  test::WriteSparseFile(medium->path() + "/here/sparse.bin", size, pieces);
  test::WriteSparseFile(Src() + "/sparse.bin", size, pieces);
  test::WriteSparseFile(Src() + "/small_sparse.bin", 8 << 20, {{0, block}});
  struct Case {
    std::string from;
    const char* name;
    off_t size;
  };
  const Case cases[] = {
      {medium->path() + "/here/", "sparse.bin", size},
      {Src() + "/", "sparse.bin", size},
      {Src() + "/", "small_sparse.bin", 8 << 20},
  };
  for (const Case& c : cases) {
    RootedFolders source(c.from);
    RootedFolders destination(Dst() + "/");
    RecordingFeedback feedback;
    ASSERT_TRUE(CopyOneFile(source, destination, c.name, false, feedback)) << c.from << c.name;
    const std::string copy = Dst() + "/" + c.name;
    EXPECT_TRUE(test::HoldsExactly(copy, c.size, c.size == size ? pieces : std::vector<DataPiece>{{0, block}}))
        << c.from << c.name;
    // As small on disk as the source (a little slack for the file system's
    // own allocation granules).
    EXPECT_LE(test::AllocatedBytes(copy), test::AllocatedBytes(c.from + c.name) + (256 << 10)) << c.from << c.name;
    ASSERT_EQ(unlink(copy.c_str()), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Media, DataCopy,
                         ::testing::Values(MediumKind::Btrfs, MediumKind::Xfs, MediumKind::Ext4, MediumKind::Tmpfs),
                         ParamName);

// Sticks are found by their disk format, and a Sync onto one flushes what it
// writes by default; other media flush only when asked.
struct Durable : OnMedium {
  bool Stick() const { return GetParam() == MediumKind::Fat32 || GetParam() == MediumKind::Exfat; }
};

TEST_P(Durable, SticksAreFoundByTheirFormatAndFlushedByDefault) {
  const DiskFormat want = GetParam() == MediumKind::Fat32   ? DiskFormat::Fat
                          : GetParam() == MediumKind::Exfat ? DiskFormat::Exfat
                                                            : DiskFormat::Other;
  EXPECT_EQ(DiskFormatOfFolder(Dst()), want);
  EXPECT_EQ(DiskFormatOfFolder(Dst() + "/not/made/yet"), want);  // the nearest folder there is
  TANDRA_SKIP_WITHOUT_TEST_HOOKS();
  struct Case {
    std::vector<std::string> options;
    bool flushed;
  };
  const Case cases[] = {{{}, Stick()}, {{"--durable"}, true}, {{"--no-durable"}, false}};
  int round = 0;
  for (const Case& c : cases) {
    const std::string log = tree.Path("flushes-" + std::to_string(round));
    std::vector<std::string> names;
    for (int i = 0; i < 3; ++i) names.push_back("r" + std::to_string(round) + "-" + std::to_string(i) + ".txt");
    for (const std::string& name : names) tree.Add({{"sub/" + name, name}}, "src");
    ++round;
    ASSERT_EQ(Check().exit_code, 0);
    std::vector<std::string> argv = {kCli, "sync", "--plan", Plan(), "--yes"};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    const ProcessResult sync = RunProcess(argv, "", {"TANDRA_TEST_FLUSH_LOG=" + log});
    ASSERT_EQ(sync.exit_code, 0) << sync.out << sync.err;
    const std::vector<std::string> lines =
        access(log.c_str(), F_OK) == 0 ? cli::SplitLines(test::ReadFile(log)) : std::vector<std::string>{};
    if (!c.flushed) {
      EXPECT_THAT(lines, IsEmpty()) << ::testing::PrintToString(c.options);
      continue;
    }
    // One flush per file before its rename (under its temporary name, or
    // before it had a name where new files are written unnamed and linked
    // once complete), its folder afterwards, and the medium last.
    const auto unnamed = [&](const std::string& l) {
      return l.starts_with("file " + Dst() + "/sub/#") && l.ends_with(" (deleted)");
    };
    size_t named = 0;
    for (const std::string& name : names) {
      const auto flushed = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.starts_with("file " + Dst() + "/sub/" + std::string(kTempPrefix) + name);
      });
      if (flushed != lines.end()) ++named;
      EXPECT_EQ(test::ReadFile(Dst() + "/sub/" + name), name);
    }
    EXPECT_EQ(named + static_cast<size_t>(std::count_if(lines.begin(), lines.end(), unnamed)), names.size())
        << ::testing::PrintToString(lines);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "folder " + Dst() + "/sub"), lines.end());
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().starts_with("syncfs ")) << lines.back();
  }
}

INSTANTIATE_TEST_SUITE_P(Media, Durable,
                         ::testing::Values(MediumKind::Fat32, MediumKind::Exfat, MediumKind::Sshfs, MediumKind::Ext4,
                                           MediumKind::Tmpfs),
                         ParamName);

// Extended attributes and ACLs from the ordinary disk onto each medium: kept
// where the medium stores them, and never a failed entry where it does not.
struct Attributes : OnMedium {
  // Whether the medium takes the attribute (a probe on a file of its own).
  bool Takes(const std::string& name, const std::string& value) {
    const std::string probe = Dst() + "/probe";
    tree.Add({{"work/mnt/dst/probe", "p"}});
    const bool takes = lsetxattr(probe.c_str(), name.c_str(), value.data(), value.size(), 0) == 0;
    unlink(probe.c_str());
    return takes;
  }
  static std::string ValueOf(const std::string& path, const std::string& name) {
    char buf[4096];
    const ssize_t n = lgetxattr(path.c_str(), name.c_str(), buf, sizeof buf);
    return n < 0 ? std::string("(none)") : std::string(buf, static_cast<size_t>(n));
  }
};

TEST_P(Attributes, AreKeptWhereTheMediumStoresThemAndNeverFailAnEntryWhereItDoesNot) {
  // rw-r----- with r-- for user 4321: version 2, then {tag, perm, id} entries.
  std::string acl("\x02\0\0\0", 4);
  const auto entry = [&acl](uint16_t tag, uint16_t perm, uint32_t id) {
    char raw[8];
    std::memcpy(raw, &tag, 2);
    std::memcpy(raw + 2, &perm, 2);
    std::memcpy(raw + 4, &id, 4);
    acl.append(raw, 8);
  };
  entry(0x01, 6, 0xFFFFFFFF);
  entry(0x02, 4, 4321);
  entry(0x04, 4, 0xFFFFFFFF);
  entry(0x10, 4, 0xFFFFFFFF);
  entry(0x20, 0, 0xFFFFFFFF);
  std::vector<std::pair<std::string, std::string>> attributes = {{"user.origin", "camera"},
                                                                 {"system.posix_acl_access", acl}};
  if (test::RunningAsRoot()) attributes.emplace_back("trusted.checked", "yes");
  tree.Add({{"photo.jpg", "jpeg"}, {"album/"}}, "src");
  for (const auto& [name, value] : attributes) {
    if (lsetxattr(Src().append("/photo.jpg").c_str(), name.c_str(), value.data(), value.size(), 0) != 0) {
      GTEST_SKIP() << "the ordinary disk takes no " << name;
    }
  }
  ASSERT_EQ(lsetxattr(Src().append("/album").c_str(), "user.folder", "f", 1, 0), 0);
  std::vector<bool> takes;
  for (const auto& [name, value] : attributes) takes.push_back(Takes(name, value));
  ASSERT_EQ(Check().exit_code, 0);
  const ProcessResult sync = Sync();
  ASSERT_EQ(sync.exit_code, 0) << sync.out << sync.err;
  EXPECT_EQ(test::ReadFile(Dst() + "/photo.jpg"), "jpeg");
  bool lost = false;
  for (size_t i = 0; i < attributes.size(); ++i) {
    const auto& [name, value] = attributes[i];
    EXPECT_EQ(ValueOf(Dst() + "/photo.jpg", name) == value, takes[i]) << name;
    lost = lost || !takes[i];
  }
  if (takes[0]) {
    EXPECT_EQ(ValueOf(Dst() + "/album", "user.folder"), "f");
  }
  // Said once, and only where something was not kept.
  EXPECT_EQ(sync.err.find("did not keep") != std::string::npos &&
                (sync.err.find("extended attributes") != std::string::npos ||
                 sync.err.find("ACLs") != std::string::npos),
            lost)
      << sync.err;
  if (GetParam() == MediumKind::Ext4 || GetParam() == MediumKind::Btrfs || GetParam() == MediumKind::Xfs) {
    EXPECT_FALSE(lost) << "a disk format of Linux keeps them all";
  }
  if (GetParam() == MediumKind::Fat32 || GetParam() == MediumKind::Exfat) {
    EXPECT_TRUE(lost);
  }
}

INSTANTIATE_TEST_SUITE_P(Media, Attributes,
                         ::testing::Values(MediumKind::Fat32, MediumKind::Exfat, MediumKind::Sshfs, MediumKind::Btrfs,
                                           MediumKind::Xfs, MediumKind::Ext4, MediumKind::Tmpfs),
                         ParamName);

}  // namespace
}  // namespace tandra
