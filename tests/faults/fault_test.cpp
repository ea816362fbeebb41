// Real faults injected into real runs of tandra-cli: full and read-only file
// systems, unreadable folders, hostile names and links. After every case the
// target files are each either their old version or the source's, whole; a
// canary folder beside the trees is untouched; the failed entries are back in
// their lists; the exit status is the documented one.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/plan_store.h"
#include "tests/support/run_process.h"
#include "tests/support/temp_tree.h"
#include "tests/support/test_hooks.h"

namespace tandra {
namespace {

using cli::PlanStore;
using test::ProcessResult;
using test::RunProcess;
using test::TempTree;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const std::string kCli = TANDRA_CLI_PATH;

struct FaultFixture : ::testing::Test {
  TempTree tree;
  std::vector<std::string> mounts;

  void SetUp() override {
    tree.Add({{"canary/keep.txt", "canary"}, {"canary/sub/deep.txt", "deep"}, {"src/"}, {"dst/"}});
  }
  void TearDown() override {
    for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
  }

  // Mounts a small tmpfs at `relative` (root only); false when it cannot.
  bool MountTmpfs(const std::string& relative, const std::string& options) {
    if (!test::RunningAsRoot()) return false;
    const std::string path = tree.Path(relative);
    mkdir(path.c_str(), 0755);
    if (mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) != 0) return false;
    mounts.push_back(path);
    return true;
  }

  ProcessResult Check(const std::string& dst = "dst") {
    return RunProcess({kCli, "check", "--source", tree.Path("src"), "--target", tree.Path(dst), "--plan",
                       tree.Path("plan"), "--rule", "different"});
  }
  ProcessResult Sync(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {kCli, "sync", "--plan", tree.Path("plan"), "--yes"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return RunProcess(argv);
  }
  std::vector<std::string> List(ResultList list) { return PlanStore(tree.Path("plan")).ReadList(list).value(); }
  // Every line left in a list after a Sync has its failure line in the log.
  void ExpectFailuresLogged() {
    const std::vector<std::string> log = cli::SplitLines(tree.Read("plan/run.log"));
    const std::pair<ResultList, const char*> phases[] = {
        {ResultList::New, "失败  新建 "}, {ResultList::Update, "失败  更新 "}, {ResultList::Delete, "失败  删除 "}};
    for (const auto& [list, prefix] : phases) {
      for (const std::string& line : List(list)) {
        const std::string expected = prefix + tree.Path("dst/") + line;
        EXPECT_NE(std::find(log.begin(), log.end(), expected), log.end()) << expected;
      }
    }
  }
  void ExpectCanaryIntact() {
    EXPECT_EQ(tree.List("canary"), (std::vector<std::string>{"keep.txt", "sub/", "sub/deep.txt"}));
    EXPECT_EQ(tree.Read("canary/keep.txt"), "canary");
  }
};

TEST_F(FaultFixture, DiskFullFailsTheEntriesThatDoNotFitAndKeepsTheOldFiles) {
  if (!MountTmpfs("dst", "size=256k")) GTEST_SKIP() << "needs root to mount a small tmpfs";
  tree.Add({{"big1.bin", std::string(200 * 1024, 'a')},
            {"big2.bin", std::string(200 * 1024, 'b')},
            {"small.txt", "s"}},
           "src");
  tree.Add({{"big2.bin", "old version of big2"}}, "dst");
  tree.SetMtime("dst/big2.bin", test::UtcNs(2000, 1, 1, 0, 0, 0));
  ASSERT_EQ(Check().exit_code, 0);
  const ProcessResult r = Sync();
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_THAT(r.err, HasSubstr("No space left on device"));
  // Whatever did not fit failed and is listed again; nothing is half there.
  const std::string big2 = tree.Read("dst/big2.bin");
  EXPECT_TRUE(big2 == "old version of big2" || big2 == std::string(200 * 1024, 'b'));
  if (tree.Exists("dst/big1.bin")) {
    EXPECT_EQ(tree.Read("dst/big1.bin"), std::string(200 * 1024, 'a'));
  }
  EXPECT_EQ(tree.Read("dst/small.txt"), "s");
  EXPECT_FALSE(List(ResultList::New).empty() && List(ResultList::Update).empty());
  for (const std::string& e : tree.List("dst")) EXPECT_EQ(e.find(".~tandra."), std::string::npos) << e;
  ExpectFailuresLogged();
  ExpectCanaryIntact();
}

TEST_F(FaultFixture, VersionsOnAnotherFileSystemAreCopiedThereAndOnesThatDoNotFitKeepTheOldFile) {
  if (!MountTmpfs("versions", "size=256k")) GTEST_SKIP() << "needs root to mount a small tmpfs";
  const std::string big(300 * 1024, 'B');
  tree.Add({{"doc.txt", "doc v2"}, {"big.bin", "big v2"}, {"sub/"}}, "src");
  tree.Add({{"doc.txt", "doc v1"}, {"big.bin", big}, {"sub/gone.txt", "gone"}, {"huge-gone.bin", big}}, "dst");
  for (const char* old : {"dst/doc.txt", "dst/big.bin"}) tree.SetMtime(old, test::UtcNs(2000, 1, 1, 0, 0, 0));
  ASSERT_EQ(chmod(tree.Path("dst/doc.txt").c_str(), 0604), 0);
  ASSERT_EQ(Check().exit_code, 0);
  // One entry after the other: a large version being copied at the same
  // time as a small one would take the space the small one fits in.
  const ProcessResult r = Sync({"--delete", "--backup-dir", tree.Path("versions"), "--jobs", "1"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_THAT(r.err, HasSubstr("No space left on device"));
  // What fitted was copied across with its mode and time, then replaced or
  // removed in the target.
  const std::vector<std::string> dated = tree.List("versions");
  ASSERT_FALSE(dated.empty());
  const std::string kept = "versions/" + dated.front();
  EXPECT_EQ(tree.Read("dst/doc.txt"), "doc v2");
  EXPECT_EQ(tree.Read(kept + "doc.txt"), "doc v1");
  struct stat st {};
  ASSERT_EQ(lstat(tree.Path(kept + "doc.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  EXPECT_EQ(st.st_mtim.tv_sec, test::UtcNs(2000, 1, 1, 0, 0, 0) / 1'000'000'000);
  EXPECT_FALSE(tree.Exists("dst/sub/gone.txt"));
  EXPECT_EQ(tree.Read(kept + "sub/gone.txt"), "gone");
  // What did not fit failed: the old file is still in the target, whole, and
  // neither it nor a part of it is among the versions.
  EXPECT_EQ(tree.Read("dst/big.bin"), big);
  EXPECT_EQ(tree.Read("dst/huge-gone.bin"), big);
  EXPECT_THAT(List(ResultList::Update), ::testing::ElementsAre("big.bin"));
  EXPECT_THAT(List(ResultList::Delete), ::testing::ElementsAre("huge-gone.bin"));
  for (const std::string& e : tree.List("versions")) {
    EXPECT_EQ(e.find(".~tandra."), std::string::npos) << e;
    EXPECT_EQ(e.find(".bin"), std::string::npos) << e;
  }
  ExpectFailuresLogged();
  ExpectCanaryIntact();
}

TEST_F(FaultFixture, NoInodesLeftFailsTheNewEntriesAndTheRunGoesOn) {
  if (!MountTmpfs("dst", "size=4m,nr_inodes=6")) GTEST_SKIP() << "needs root to mount a small tmpfs";
  std::vector<test::Node> files;
  for (int i = 0; i < 10; ++i) files.push_back({"f" + std::to_string(i) + ".txt", std::to_string(i)});
  tree.Add(files, "src");
  ASSERT_EQ(Check().exit_code, 0);
  const ProcessResult r = Sync();
  EXPECT_EQ(r.exit_code, 1);
  const size_t failed = List(ResultList::New).size();
  EXPECT_GT(failed, 0u);
  EXPECT_EQ(tree.List("dst").size() + failed, 10u);  // each entry either done or listed again
  for (const std::string& e : tree.List("dst")) EXPECT_EQ(tree.Read("dst/" + e), e.substr(1, 1));
  ExpectFailuresLogged();
  ExpectCanaryIntact();
}

TEST_F(FaultFixture, ReadOnlyFileSystemUnderTheTargetFailsEveryEntryAndChangesNothing) {
  if (!MountTmpfs("dst", "size=1m")) GTEST_SKIP() << "needs root to mount a small tmpfs";
  tree.Add({{"a.txt", "new"}, {"b.txt", "b"}, {"sub/c.txt", "c"}}, "src");
  tree.Add({{"a.txt", "old"}, {"extra.txt", "x"}}, "dst");
  tree.SetMtime("dst/a.txt", test::UtcNs(2000, 1, 1, 0, 0, 0));
  ASSERT_EQ(Check().exit_code, 0);
  ASSERT_EQ(mount(nullptr, tree.Path("dst").c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
  const ProcessResult r = Sync({"--delete"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("Read-only file system"));
  // A file whose folder cannot be made fails for the reason the folder
  // could not be made.
  EXPECT_THAT(r.err, HasSubstr("失败  新建 " + tree.Path("dst/sub/c.txt") + ": Read-only file system"));
  EXPECT_THAT(List(ResultList::New), ::testing::UnorderedElementsAre("b.txt", "sub/", "sub/c.txt"));
  EXPECT_EQ(List(ResultList::Update), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(List(ResultList::Delete), std::vector<std::string>{"extra.txt"});
  EXPECT_EQ(tree.Read("dst/a.txt"), "old");
  ExpectFailuresLogged();
  // Writable again, the retry converges.
  ASSERT_EQ(mount(nullptr, tree.Path("dst").c_str(), nullptr, MS_REMOUNT, nullptr), 0);
  EXPECT_EQ(Sync({"--delete"}).exit_code, 0);
  EXPECT_EQ(tree.List("dst"), tree.List("src"));
  ExpectCanaryIntact();
}

TEST_F(FaultFixture, ImmutableTargetFileIsNeitherReplacedNorDeleted) {
  tree.Add({{"a.txt", "new"}}, "src");
  tree.Add({{"a.txt", "old"}, {"gone.txt", "g"}}, "dst");
  tree.SetMtime("dst/a.txt", test::UtcNs(2000, 1, 1, 0, 0, 0));
  if (!test::RunningAsRoot() ||
      RunProcess({"chattr", "+i", tree.Path("dst/a.txt"), tree.Path("dst/gone.txt")}).exit_code != 0) {
    GTEST_SKIP() << "needs root and a file system that takes chattr +i";
  }
  ASSERT_EQ(Check().exit_code, 0);
  const ProcessResult r = Sync({"--delete"});
  RunProcess({"chattr", "-i", tree.Path("dst/a.txt"), tree.Path("dst/gone.txt")});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(tree.Read("dst/a.txt"), "old");
  EXPECT_TRUE(tree.Exists("dst/gone.txt"));
  EXPECT_EQ(List(ResultList::Update), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(List(ResultList::Delete), std::vector<std::string>{"gone.txt"});
  ExpectFailuresLogged();
  ExpectCanaryIntact();
}

TEST_F(FaultFixture, UnreadableTargetFolderIsNeverTouched) {
  tree.Add({{"locked/a.txt", "new"}, {"open/b.txt", "b"}}, "src");
  tree.Add({{"locked/a.txt", "old"}, {"locked/stale.txt", "s"}}, "dst");
  tree.SetMtime("dst/locked/a.txt", test::UtcNs(2000, 1, 1, 0, 0, 0));
  ASSERT_EQ(chmod(tree.root().c_str(), 0777), 0);
  for (const char* d : {"src", "dst", "src/locked", "src/open", "canary"}) chmod(tree.Path(d).c_str(), 0777);
  ASSERT_EQ(chmod(tree.Path("dst/locked").c_str(), 0), 0);
  const std::string cli = tree.CopyExecutable(kCli);
  const ProcessResult check = RunProcess({cli, "check", "--source", tree.Path("src"), "--target", tree.Path("dst"),
                                          "--plan", tree.Path("plan"), "--rule", "different"},
                                         "", {}, true);
  // Completed, but the folder is named as unread.
  ASSERT_EQ(check.exit_code, 3) << check.err;
  EXPECT_THAT(check.err, HasSubstr("失败  读取 " + tree.Path("dst/locked/") + ": Permission denied"));
  EXPECT_THAT(List(ResultList::Delete), IsEmpty());
  const ProcessResult sync = RunProcess({cli, "sync", "--plan", tree.Path("plan"), "--yes", "--delete"}, "", {}, true);
  EXPECT_EQ(sync.exit_code, 1) << sync.err;
  ASSERT_EQ(chmod(tree.Path("dst/locked").c_str(), 0755), 0);
  EXPECT_EQ(tree.Read("dst/locked/a.txt"), "old");
  EXPECT_TRUE(tree.Exists("dst/locked/stale.txt"));
  EXPECT_EQ(tree.Read("dst/open/b.txt"), "b");
  ExpectCanaryIntact();
}

TEST_F(FaultFixture, HostileNamesAreCopiedOrSkippedButNeverMisread) {
  const std::string invalid_utf8 = "bad\xFF\xFEname.txt";
  const std::string long_name(255, 'n');
  tree.Add({{invalid_utf8, "1"},
            {long_name, "2"},
            {"-rf", "3"},
            {" spaced ", "4"},
            {"--help", "5"},
            {std::string("line\nbreak.txt"), "6"}},
           "src");
  // A name holding a line break cannot be one list line: it is passed over,
  // and the Check says so.
  const ProcessResult check = Check();
  ASSERT_EQ(check.exit_code, 3) << check.err;
  EXPECT_THAT(check.err, HasSubstr("失败  名称 " + tree.Path("src/line\\nbreak.txt")));
  for (const std::string& line : List(ResultList::New)) EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_EQ(List(ResultList::New).size(), 5u);
  ASSERT_EQ(Sync().exit_code, 0);
  EXPECT_EQ(tree.Read("dst/" + invalid_utf8), "1");
  EXPECT_EQ(tree.Read("dst/" + long_name), "2");
  EXPECT_EQ(tree.Read("dst/-rf"), "3");
  EXPECT_EQ(tree.Read("dst/ spaced "), "4");
  EXPECT_EQ(tree.Read("dst/--help"), "5");
  EXPECT_FALSE(tree.Exists("dst/line\nbreak.txt"));
  ExpectCanaryIntact();
}

TEST_F(FaultFixture, LinksAreNeverFollowedAndNothingOutsideIsTouched) {
  tree.Add({{"loop", "loop", {}, true}, {"root", "/", {}, true}, {"out", "../canary", {}, true}, {"f.txt", "f"}},
           "src");
  tree.Add({{"escape", "../canary", {}, true}}, "dst");
  // A hand-edited list that tries to reach through the target's link.
  ASSERT_EQ(Check().exit_code, 0);
  PlanStore plan(tree.Path("plan"));
  std::vector<std::string> lines = plan.ReadList(ResultList::New).value();
  lines.push_back("escape/keep.txt");
  lines.push_back("../canary/keep.txt");
  ASSERT_TRUE(plan.WriteList(ResultList::New, lines));
  ASSERT_TRUE(plan.WriteList(ResultList::Delete, {"escape/sub/deep.txt", "escape/sub/", "/etc/hostname"}));
  const ProcessResult r = Sync({"--delete"});
  EXPECT_EQ(r.exit_code, 1);
  char target[64] = {};
  ASSERT_GT(readlink(tree.Path("dst/root").c_str(), target, sizeof target), 0);
  EXPECT_STREQ(target, "/");
  EXPECT_EQ(tree.Read("dst/f.txt"), "f");
  ExpectCanaryIntact();
  EXPECT_THAT(List(ResultList::New), ::testing::ElementsAre("escape/keep.txt", "../canary/keep.txt"));
  EXPECT_EQ(List(ResultList::Delete).size(), 3u);
}

}  // namespace
}  // namespace tandra

namespace tandra {
namespace {

TEST_F(FaultFixture, KilledAtManyPointsOfManySmallCopiesLeavesNoPartialFile) {
  TANDRA_SKIP_WITHOUT_TEST_HOOKS();
  std::vector<test::Node> files;
  for (int i = 0; i < 40; ++i) files.push_back({"d" + std::to_string(i % 4) + "/f" + std::to_string(i), std::string(3000 + i, 'x')});
  tree.Add(files, "src");
  // 4 folders and 40 files: 44 entries. Each round starts empty.
  for (int kill_at : {1, 3, 8, 15, 27, 44}) {
    ASSERT_EQ(RunProcess({"rm", "-rf", tree.Path("dst")}).exit_code, 0);
    ASSERT_EQ(mkdir(tree.Path("dst").c_str(), 0755), 0);
    ASSERT_EQ(Check().exit_code, 0);
    const ProcessResult r = RunProcess({kCli, "sync", "--plan", tree.Path("plan"), "--yes"}, "",
                                       {"TANDRA_TEST_KILL_AT_ENTRY=" + std::to_string(kill_at)});
    ASSERT_EQ(r.signal, SIGKILL) << kill_at;
    // Every file under its final name is whole.
    for (const std::string& e : tree.List("dst")) {
      if (e.back() == '/' || e.find(".~tandra.") != std::string::npos) continue;
      EXPECT_EQ(tree.Read("dst/" + e), tree.Read("src/" + e)) << e;
    }
    ASSERT_EQ(Check().exit_code, 0);
    for (ResultList list : {ResultList::New, ResultList::Update, ResultList::Delete}) {
      for (const std::string& line : List(list)) EXPECT_EQ(line.find(".~tandra."), std::string::npos) << line;
    }
  }
  ASSERT_EQ(Check().exit_code, 0);
  EXPECT_EQ(Sync().exit_code, 0);
  ASSERT_EQ(Check().exit_code, 0);
  EXPECT_THAT(List(ResultList::New), IsEmpty());
  ExpectCanaryIntact();
}

TEST_F(FaultFixture, SourceChangedOrGoneBetweenCheckAndSync) {
  tree.Add({{"grows.txt", "v1"}, {"gone.txt", "g"}}, "src");
  tree.Add({{"gone.txt", "old target"}}, "dst");
  tree.SetMtime("dst/gone.txt", test::UtcNs(2000, 1, 1, 0, 0, 0));
  ASSERT_EQ(Check().exit_code, 0);
  tree.Add({{"grows.txt", "a much longer second version"}}, "src");
  ASSERT_EQ(unlink(tree.Path("src/gone.txt").c_str()), 0);
  const ProcessResult r = Sync();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(tree.Read("dst/grows.txt"), "a much longer second version");  // the file as it is when copied
  EXPECT_EQ(tree.Read("dst/gone.txt"), "old target");
  EXPECT_EQ(List(ResultList::Update), std::vector<std::string>{"gone.txt"});
  ExpectFailuresLogged();
  ExpectCanaryIntact();
}

TEST_F(FaultFixture, LargeSourceTruncatedDuringTheBlockCopyNeverDamagesTheTarget) {
  const std::string big(40 * 1024 * 1024, 'N');
  tree.Add({{"big.bin", big}}, "src");
  tree.Add({{"big.bin", "old"}}, "dst");
  tree.SetMtime("dst/big.bin", test::UtcNs(2000, 1, 1, 0, 0, 0));
  ASSERT_EQ(Check().exit_code, 0);
  // Another process cuts the source in half while the copy runs.
  std::thread cutter([this] {
    for (int i = 0; i < 2000; ++i) {
      bool copying = false;
      for (const std::string& e : tree.List("dst")) copying = copying || e.find(".~tandra.") != std::string::npos;
      if (copying) break;
      usleep(500);
    }
    EXPECT_EQ(truncate(tree.Path("src/big.bin").c_str(), 20 * 1024 * 1024), 0);
  });
  const ProcessResult r = Sync();
  cutter.join();
  const std::string now = tree.Read("dst/big.bin");
  // Either the old file, or a copy of what the source held: never a mix.
  EXPECT_TRUE(now == "old" || now == big || now == big.substr(0, now.size())) << now.size();
  EXPECT_TRUE(r.exit_code == 0 || r.exit_code == 1);
  for (const std::string& e : tree.List("dst")) EXPECT_EQ(e.find(".~tandra."), std::string::npos) << e;
  ExpectFailuresLogged();
  ExpectCanaryIntact();
}

TEST_F(FaultFixture, DamagedIniFileStillStartsAndReadsByTheRules) {
  std::string junk = "[setting-a]\r\nsource=/first\r\nsource=/second\r\n[SETTING-a]\r\ntarget=/dup\r\n";
  static const char kBinary[] = "\x00\x01\xFF\xFE binary \x81\x30 junk\r\n";
  junk += std::string(kBinary, sizeof kBinary - 1);
  // TANDRA_FULL_FAULTS=1 uses a 100 MB value; CI a smaller one (each read
  // goes through the whole file again).
  const size_t big = std::getenv("TANDRA_FULL_FAULTS") != nullptr ? 100u << 20 : 8u << 20;
  junk += "[setting-big]\r\nsource=" + std::string(big, 'v') + "\r\n";
  junk += "[setting-\xFF\xFF]\r\nsource=/invalid-gb18030\r\n[setting-last]\r\nsource=/no-final-newline";
  tree.Add({{"t.ini", junk}});
  const ProcessResult list = RunProcess({kCli, "settings", "list", "--ini", tree.Path("t.ini")});
  ASSERT_EQ(list.exit_code, 0) << list.err;
  EXPECT_EQ(list.out, "a\nbig\n\xEF\xBF\xBD\xEF\xBF\xBD\nlast\n");
  EXPECT_THAT(RunProcess({kCli, "settings", "show", "a", "--ini", tree.Path("t.ini")}).out,
              HasSubstr("source=/first\ntarget=\n"));
  EXPECT_THAT(RunProcess({kCli, "settings", "show", "last", "--ini", tree.Path("t.ini")}).out,
              HasSubstr("source=/no-final-newline\n"));
  // A write rewrites only its own lines.
  ASSERT_EQ(RunProcess({kCli, "settings", "save", "last", "--ini", tree.Path("t.ini"), "--target", "/t"}).exit_code, 0);
  const std::string after = tree.Read("t.ini");
  // The existing key was rewritten in place (gaining its line end); the new
  // keys follow at the end of that section, the file's last one.
  EXPECT_EQ(after.compare(0, junk.size(), junk), 0);
  EXPECT_EQ(after.substr(junk.size(), 13), "\r\ntarget=/t\r\n");
}

TEST_F(FaultFixture, OneFolderWithManyEntriesCompletesInBoundedMemoryWithProgress) {
  // TANDRA_FULL_FAULTS=1 runs the full million; CI runs a smaller folder.
  const bool full = std::getenv("TANDRA_FULL_FAULTS") != nullptr;
  const int count = full ? 1'000'000 : 50'000;
  std::string where = "src/many";
  if (full && !MountTmpfs("src", "size=2g,nr_inodes=1100000")) GTEST_SKIP() << "needs root for a large tmpfs";
  ASSERT_EQ(mkdir(tree.Path(where).c_str(), 0755) == 0 || errno == EEXIST, true);
  for (int i = 0; i < count; ++i) {
    const std::string p = tree.Path(where + "/f" + std::to_string(i));
    const int fd = open(p.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  // On a terminal (script gives one) the check draws its progress line.
  const std::string command = kCli + " check --source " + tree.Path("src") + " --target " + tree.Path("dst") +
                              " --plan " + tree.Path("plan");
  const ProcessResult r = RunProcess({"script", "-qefc", command, "/dev/null"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("新建 数量:" + std::to_string(count + 1)));
  EXPECT_THAT(r.out, HasSubstr("\r\033[K"));
  const ProcessResult plain = Check();
  ASSERT_EQ(plain.exit_code, 0);
  // About 200 bytes per entry across the index, the snapshot and the list
  // (not under the sanitizers, which multiply every allocation).
#ifndef __SANITIZE_ADDRESS__
  EXPECT_LT(plain.peak_rss_kib, 64 * 1024 + count / 5) << "peak " << plain.peak_rss_kib << " KiB";
#endif
  std::printf("check of %d entries in one folder: peak %ld KiB\n", count, plain.peak_rss_kib);
}

}  // namespace
}  // namespace tandra

namespace tandra {
namespace {

// Makes `depth` nested folders named `name` below `base`, one openat at a
// time (the whole path is longer than a path may be), with a file at the end.
void MakeDeepTree(const std::string& base, const std::string& name, int depth) {
  int fd = open(base.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < depth; ++i) {
    ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0);
    const int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  const int file = openat(fd, "deep.txt", O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(file, 0);
  ASSERT_EQ(write(file, "deep", 4), 4);
  close(file);
  close(fd);
}

TEST_F(FaultFixture, PathsLongerThanThePathLimitAndVeryLongLinesNeverStopTheRun) {
  const std::string name(200, 'd');
  MakeDeepTree(tree.Path("src"), name, 30);  // about 6,000 bytes deep
  tree.Add({{"short.txt", "s"}}, "src");
  const ProcessResult check = Check();
  ASSERT_EQ(check.exit_code, 0) << check.err;
  PlanStore plan(tree.Path("plan"));
  std::vector<std::string> lines = plan.ReadList(ResultList::New).value();
  std::string deep;
  for (int i = 0; i < 30; ++i) deep += name + "/";
  lines.push_back(deep + "deep.txt");                 // longer than PATH_MAX: reached one folder at a time
  lines.push_back(std::string(100'000, 'L'));         // a name no file system can hold
  ASSERT_TRUE(plan.WriteList(ResultList::New, lines));
  const ProcessResult sync = Sync();
  EXPECT_TRUE(sync.exit_code == 0 || sync.exit_code == 1) << sync.err;
  EXPECT_THAT(sync.err, HasSubstr("File name too long"));
  EXPECT_EQ(tree.Read("dst/short.txt"), "s");
  const std::vector<std::string> left = List(ResultList::New);
  EXPECT_NE(std::find(left.begin(), left.end(), std::string(100'000, 'L')), left.end());
  ExpectCanaryIntact();
}

}  // namespace
}  // namespace tandra
