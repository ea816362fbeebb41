// Real faults injected into real runs of tandra-cli: full and read-only file
// systems, unreadable folders, hostile names and links. After every case the
// target files are each either their old version or the source's, whole; a
// canary folder beside the trees is untouched; the failed entries are back in
// their lists; the exit status is the documented one.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/plan_store.h"
#include "tests/support/run_process.h"
#include "tests/support/temp_tree.h"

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
  ExpectCanaryIntact();
}

TEST_F(FaultFixture, ReadOnlyFileSystemUnderTheTargetFailsEveryEntryAndChangesNothing) {
  if (!MountTmpfs("dst", "size=1m")) GTEST_SKIP() << "needs root to mount a small tmpfs";
  tree.Add({{"a.txt", "new"}, {"b.txt", "b"}}, "src");
  tree.Add({{"a.txt", "old"}, {"extra.txt", "x"}}, "dst");
  tree.SetMtime("dst/a.txt", test::UtcNs(2000, 1, 1, 0, 0, 0));
  ASSERT_EQ(Check().exit_code, 0);
  ASSERT_EQ(mount(nullptr, tree.Path("dst").c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
  const ProcessResult r = Sync({"--delete"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("Read-only file system"));
  EXPECT_EQ(List(ResultList::New), std::vector<std::string>{"b.txt"});
  EXPECT_EQ(List(ResultList::Update), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(List(ResultList::Delete), std::vector<std::string>{"extra.txt"});
  EXPECT_EQ(tree.Read("dst/a.txt"), "old");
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
  ASSERT_EQ(check.exit_code, 0) << check.err;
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
  ASSERT_EQ(Check().exit_code, 0);
  // A name holding a line break cannot be one list line: it is passed over.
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
