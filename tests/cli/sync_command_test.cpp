/*
 * Runs the built command line program as a child process on small source and target trees, then
 * judges it by exit status, output, plan folder and resulting target. A Check writes the lists of
 * new, changed and surplus entries into the plan folder, and a Sync carries them out and leaves
 * there what it did not do. The plan folder is the only link between the two processes, so a Check
 * has to come first, and tests may read or edit the lists in between. The statuses seen here are 0
 * for done, 1 for failed entries, 2 for a refused call, 5 for too many deletions and 130 for an
 * interrupt. Some tests stop the program at a chosen entry or block through environment variables,
 * or run it as an unprivileged user.
 */
#include <dirent.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <memory>

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/plan_store.h"
#include "engine/fs/file_copy.h"
#include "engine/fs/temp_name.h"
#include "engine/fs/worker_counts.h"
#include "engine/sync_setting.h"
#include "tests/support/run_process.h"
#include "tests/support/temp_tree.h"
#include "tests/support/test_hooks.h"

namespace tandra::cli {
namespace {

using test::HeldProcess;
using test::ProcessResult;
using test::RunProcess;
using test::TempTree;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The macro gives the program's path at build time, so the tests start a real process and share no
// memory with it.
const std::string kCli = TANDRA_CLI_PATH;

// GoogleTest makes a new fixture object for each test, so each has its own tree. The plan folder
// lies beside src and dst, not inside them, and so never shows up in their listings.
struct CliSync : ::testing::Test {
  TempTree tree;
  std::string Plan() const { return tree.Path("plan"); }

  // The roots are always src and dst. Tests that need other flags, such as --detect-moves, or
  // another user, build the command themselves.
  ProcessResult Check() {
    return RunProcess({kCli, "check", "--source", tree.Path("src"), "--target", tree.Path("dst"), "--plan", Plan()});
  }
  // A list given as extra replaces the default, so --yes has to be repeated or the Sync is left
  // unconfirmed. Note that env comes before input here, while RunProcess takes the input first.
  ProcessResult Sync(std::vector<std::string> extra = {"--yes"}, const std::vector<std::string>& env = {},
                     const std::string& input = "") {
    std::vector<std::string> argv = {kCli, "sync", "--plan", Plan()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return RunProcess(argv, input, env);
  }
  // Opens the plan anew on each call, so it shows what the last process left on disk.
  std::vector<std::string> List(ResultList list) { return PlanStore(Plan()).ReadList(list).value(); }
};

TEST_F(CliSync, CheckThenSyncBringsTheTargetUpToDateAndEmptiesTheLists) {
  tree.Add({{"a.txt", "a"}, {"sub/b.txt", "b"}, {"c.txt", "new"}}, "src");
  // c.txt gets a date in 2000 so that the source's copy is the newer one and the file is planned
  // as an update.
  tree.Add({{"c.txt", "old", test::UtcNs(2000, 1, 1, 0, 0, 0)}, {"extra/x.txt", "x"}}, "dst");
  ASSERT_EQ(Check().exit_code, 0);
  const ProcessResult r = Sync({"--yes", "--delete"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // Folders count as entries: a.txt, sub/ and sub/b.txt make 3 new ones, c.txt is the 1 update,
  // and extra/x.txt and extra/ are the 2 deletions.
  EXPECT_THAT(r.out, HasSubstr("新建 完成:3/3 失败:0\n更新 完成:1/1 失败:0\n删除 完成:2/2 失败:0\n"));
  // The window's box text, without the box's padding, after the timing lines.
  const std::vector<std::string> out = SplitLines(r.out);
  const auto done = std::find(out.begin(), out.end(), "同步完成!");
  ASSERT_NE(done, out.end()) << r.out;
  ASSERT_NE(done, out.begin());
  EXPECT_TRUE(std::prev(done, 2)->starts_with("【操作耗时】")) << r.out;
  EXPECT_EQ(tree.List("dst"), tree.List("src"));
  EXPECT_EQ(tree.Read("dst/c.txt"), "new");
  for (ResultList list : {ResultList::New, ResultList::Update, ResultList::Delete}) EXPECT_THAT(List(list), IsEmpty());
  // The log still opens with the Check's heading after the Sync has run, so a Sync must not start
  // the log afresh.
  EXPECT_EQ(SplitLines(tree.Read("plan/run.log")).front(), "■ 检查...");
  // A second Check finds nothing left to do.
  ASSERT_EQ(Check().exit_code, 0);
  EXPECT_THAT(List(ResultList::New), IsEmpty());
  EXPECT_THAT(List(ResultList::Update), IsEmpty());
  EXPECT_THAT(List(ResultList::Delete), IsEmpty());
}

TEST_F(CliSync, FailuresAreWrittenBackWithTheirReasonAndExitOne) {
  tree.Add({{"ro.txt", "new"}, {"ok.txt", "ok"}}, "src");
  tree.Add({{"ro.txt", "old", test::UtcNs(2000, 1, 1, 0, 0, 0)}}, "dst");
  ASSERT_EQ(chmod(tree.Path("dst/ro.txt").c_str(), 0444), 0);
  ASSERT_EQ(Check().exit_code, 0);
  // The refusal comes from --keep-readonly and not from the file mode as such: the retry below
  // replaces the same 0444 file without the flag.
  const ProcessResult r = Sync({"--yes", "--keep-readonly"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("失败  更新 " + tree.Path("dst/ro.txt") + ": 只读文件: " + tree.Path("dst/ro.txt")));
  // Only the failed entry remains. ok.txt succeeded in the same run and has left the New list, so
  // a retry does not copy it again.
  EXPECT_THAT(List(ResultList::Update), ElementsAre("ro.txt"));
  EXPECT_THAT(List(ResultList::New), IsEmpty());
  EXPECT_EQ(tree.Read("dst/ro.txt"), "old");
  // Retrying with read-only files allowed handles exactly that entry.
  const ProcessResult retry = Sync();
  EXPECT_EQ(retry.exit_code, 0) << retry.err;
  EXPECT_THAT(retry.out, HasSubstr("更新 完成:1/1 失败:0"));
  EXPECT_EQ(tree.Read("dst/ro.txt"), "new");
}

TEST_F(CliSync, RefusedWithoutConfirmationOrWithoutACheck) {
  tree.Add({{"a.txt", "a"}}, "src");
  tree.Add({{"dst/"}});
  // No plan written yet: the Sync has no roots.
  const ProcessResult no_check = Sync();
  EXPECT_EQ(no_check.exit_code, 2);
  EXPECT_EQ(no_check.err, "tandra-cli: 请先执行检查!: " + Plan() + " holds no Check\n");
  EXPECT_EQ(no_check.out, "");
  ASSERT_EQ(Check().exit_code, 0);
  // The empty list drops the default --yes and no input is given, so nothing can confirm the run.
  // It has to stop with 2 and name the flag that is needed.
  const ProcessResult no_terminal = Sync({});
  EXPECT_EQ(no_terminal.exit_code, 2);
  EXPECT_THAT(no_terminal.err, HasSubstr("--yes"));
  EXPECT_FALSE(tree.Exists("dst/a.txt"));
}

// With a deploy folder the copies go to pub, and dst stays as it is even though --delete is given.
TEST_F(CliSync, DeployModePublishesIntoTheDeployFolder) {
  tree.Add({{"a.txt", "a"}}, "src");
  tree.Add({{"gone.txt", "g"}}, "dst");
  ASSERT_EQ(Check().exit_code, 0);
  const ProcessResult r = Sync({"--yes", "--delete", "--deploy", tree.Path("pub")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("■ 发布..."));
  EXPECT_EQ(tree.Read("pub/a.txt"), "a");
  EXPECT_TRUE(tree.Exists("dst/gone.txt"));
  // The deletion was not carried out, so its entry has to stay listed for a later Sync into dst.
  EXPECT_THAT(List(ResultList::Delete), ElementsAre("gone.txt"));
  // The deploy folder is remembered in the plan's header, with a slash added at its end.
  EXPECT_EQ(PlanStore(Plan()).ReadHeader()->memory.DeployRoot, tree.Path("pub") + "/");
}

TEST_F(CliSync, CtrlCDuringTheRunExitsWith130AndKeepsWhatWasNotReached) {
  TANDRA_SKIP_WITHOUT_TEST_HOOKS();
  tree.Add({{"1.txt", "1"}, {"2.txt", "2"}, {"3.txt", "3"}}, "src");
  tree.Add({{"dst/"}});
  ASSERT_EQ(Check().exit_code, 0);
  // The planned order is read back rather than assumed, because the checks below depend on which
  // entry came first.
  const std::vector<std::string> planned = List(ResultList::New);
  ASSERT_EQ(planned.size(), 3u);
  // Ctrl+C just before the second entry starts, one entry after the other.
  const ProcessResult r = Sync({"--yes", "--jobs", "1"}, {"TANDRA_TEST_SIGINT_AT_ENTRY=2"});
  // 130 is the shell's convention for an end by Ctrl+C: 128 plus SIGINT, which is 2.
  EXPECT_EQ(r.exit_code, 130);
  // With one job the entries run strictly in turn, so a signal ahead of entry 2 leaves exactly
  // planned[0] done. With more jobs the count could differ from run to run.
  EXPECT_THAT(r.out, HasSubstr("新建 完成:1/3 失败:0"));
  EXPECT_THAT(List(ResultList::New), ElementsAre(planned[1], planned[2]));
  EXPECT_EQ(tree.List("dst"), std::vector<std::string>{planned[0]});
  // The next Sync takes up exactly what was left.
  const ProcessResult rest = Sync();
  EXPECT_EQ(rest.exit_code, 0) << rest.err;
  EXPECT_THAT(rest.out, HasSubstr("新建 完成:2/2 失败:0"));
  EXPECT_EQ(tree.List("dst"), tree.List("src"));
}

// Where no thread can be had (a limit on the user's processes), the Check
// lists what it lists with its threads, on its own thread, and the Sync ends
// with 1 and says why, its lists as they were and nothing done: it must not
// abort with no word in its output.
TEST_F(CliSync, WhereNoThreadCanBeHadTheCheckStillListsAndTheSyncFailsWithItsListsKept) {
  if (access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "prlimit (util-linux) is missing";
  tree.Add({{"a.txt", "a"}, {"sub/b.txt", "b"}, {"sub/deep/c.txt", "c"}}, "src");
  tree.Add({{"old.txt", "o"}}, "dst");
  ASSERT_EQ(chmod(tree.Path("").c_str(), 0777), 0);  // for the plan folder
  if (test::RunningAsRoot()) {
    // dst goes to the user the limited run has, so that missing write permission cannot be the
    // reason why nothing changes there.
    ASSERT_EQ(RunProcess({"chown", "-R", "65534:65534", tree.Path("dst")}).exit_code, 0);
  }
  // The other user may have no access to the build folder, so a copy inside the tree is run.
  const std::string cli = tree.CopyExecutable(kCli);
  // A sanitizer build's leak check needs a thread of its own at the end.
  std::string sanitizer = "ASAN_OPTIONS=";
  // Options already set are kept, and detect_leaks=0 goes last so that it wins over an earlier
  // value.
  if (const char* given = std::getenv("ASAN_OPTIONS")) sanitizer += std::string(given) + ":";
  sanitizer += "detect_leaks=0";
  const auto limited = [&](std::vector<std::string> args) {
    // The limit counts the user's processes and threads together. The program itself already uses
    // up the one allowed, so starting any further thread fails. Linux does not hold root to this
    // limit, which is why the last argument of RunProcess, the switch to an unprivileged user, is
    // needed here.
    args.insert(args.begin(), {"/usr/bin/prlimit", "--nproc=1", cli});
    return RunProcess(args, "", {sanitizer}, true);
  };
  const std::vector<std::string> check = {"check", "--source", tree.Path("src"), "--target", tree.Path("dst"),
                                          "--plan", Plan()};
  std::vector<std::string> unlimited = check;
  unlimited.insert(unlimited.begin(), cli);
  // This run without the limit supplies the lists that the limited Check has to match.
  ASSERT_EQ(RunProcess(unlimited, "", {}, true).exit_code, 0);
  const std::vector<std::string> threaded[3] = {List(ResultList::New), List(ResultList::Update),
                                                List(ResultList::Delete)};
  // The five are a.txt, sub/, sub/b.txt, sub/deep/ and sub/deep/c.txt. The count also keeps the
  // comparisons below from passing on two empty lists.
  ASSERT_EQ(threaded[0].size(), 5u);
  const ProcessResult checked = limited(check);
  ASSERT_EQ(checked.exit_code, 0) << checked.err;
  EXPECT_EQ(List(ResultList::New), threaded[0]);
  EXPECT_EQ(List(ResultList::Update), threaded[1]);
  EXPECT_EQ(List(ResultList::Delete), threaded[2]);

  const ProcessResult synced = limited({"sync", "--plan", Plan(), "--yes", "--delete"});
  EXPECT_EQ(synced.exit_code, 1) << synced.out << synced.err;
  EXPECT_THAT(synced.err, HasSubstr("tandra-cli: the run could not go on: "));
  EXPECT_EQ(List(ResultList::New), threaded[0]);
  EXPECT_EQ(List(ResultList::Delete), threaded[2]);
  // old.txt was listed and --delete was given, so its presence, with no new file beside it, shows
  // that the run stopped before its first change.
  EXPECT_EQ(tree.List("dst"), std::vector<std::string>{"old.txt"});
}

// A set-ID bit makes a program run with its file's owner or group, so copying it onto a file with
// another owner would change whose rights it gives.
TEST_F(CliSync, AsAUserSetIdBitsAreKeptOnlyOnTheUsersOwnFiles) {
  if (!test::RunningAsRoot()) GTEST_SKIP() << "needs root to hand the files to another user";
  tree.Add({{"own.bin", "mine"}, {"other.bin", "root's"}}, "src");
  tree.Add({{"dst/"}});
  ASSERT_EQ(chown(tree.Path("src/own.bin").c_str(), 65534, 65534), 0);
  // The mode has to be set after the owner, because Linux clears the set-ID bits of an executable
  // when its owner changes, even for root.
  ASSERT_EQ(chmod(tree.Path("src/own.bin").c_str(), 06755), 0);
  // This file stays root's in the source, while its copy will belong to the user who runs the
  // Sync.
  ASSERT_EQ(chmod(tree.Path("src/other.bin").c_str(), 06755), 0);
  ASSERT_EQ(chown(tree.Path("dst").c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(tree.Path("").c_str(), 0777), 0);  // for the plan folder
  const std::string cli = tree.CopyExecutable(kCli);
  ASSERT_EQ(RunProcess({cli, "check", "--source", tree.Path("src"), "--target", tree.Path("dst"), "--plan", Plan()},
                       "", {}, true)
                .exit_code,
            0);
  const ProcessResult r = RunProcess({cli, "sync", "--plan", Plan(), "--yes"}, "", {}, true);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  struct stat own {}, other {};
  ASSERT_EQ(lstat(tree.Path("dst/own.bin").c_str(), &own), 0);
  ASSERT_EQ(lstat(tree.Path("dst/other.bin").c_str(), &other), 0);
  EXPECT_EQ(own.st_uid, 65534u);
  // The mask 07777 cuts off the file type and keeps the permission and set-ID bits: 06755 is
  // set-user-ID 04000, set-group-ID 02000 and 0755.
  EXPECT_EQ(own.st_mode & 07777, 06755u);
  // Owned by the user, not by root: neither set-ID bit may stay.
  EXPECT_EQ(other.st_uid, 65534u);
  EXPECT_EQ(other.st_mode & 07777, 0755u);
  EXPECT_EQ(tree.Read("dst/other.bin"), "root's");
}

TEST_F(CliSync, AsAUserFoldersWithoutWriteBitsAreFilledAndEndWithTheSourcesModeUnderAnyUmask) {
  // The owner's bits are added while the run fills a folder and taken away
  // again at the end; root would not need them, so the run is a user's.
  tree.Add({{"ro/f.txt", "f"}, {"ro/inner/g.txt", "g"}, {"private/p.txt", "p"}}, "src");
  ASSERT_EQ(chmod(tree.Path("src/ro/inner").c_str(), 0555), 0);
  ASSERT_EQ(chmod(tree.Path("src/ro").c_str(), 0555), 0);
  ASSERT_EQ(chmod(tree.Path("src/private").c_str(), 0700), 0);
  ASSERT_EQ(chmod(tree.Path("src/private/p.txt").c_str(), 0644), 0);
  ASSERT_EQ(chmod(tree.Path("").c_str(), 0777), 0);
  if (test::RunningAsRoot()) {
    // private has mode 0700, so the run's user can read it only as its owner.
    ASSERT_EQ(RunProcess({"chown", "-R", "65534:65534", tree.Path("src")}).exit_code, 0);  // the user's own
  }
  const std::string cli = tree.CopyExecutable(kCli);
  // The mask must not show in the result. A folder created with 0555 under 077 would come out as
  // 0500, so the modes are right in all three rounds only if they are set explicitly after
  // creation.
  for (const mode_t mask : {000, 022, 077}) {
    RunProcess({"rm", "-rf", tree.Path("dst")});
    // Child processes inherit the umask, so setting it here in the test process puts both runs
    // under it.
    const mode_t old = umask(mask);
    const ProcessResult check = RunProcess(
        {cli, "check", "--source", tree.Path("src"), "--target", tree.Path("dst"), "--plan", Plan()}, "", {}, true);
    const ProcessResult sync = RunProcess({cli, "sync", "--plan", Plan(), "--yes"}, "", {}, true);
    // The mask is put back before the first ASSERT, which leaves the function on failure and would
    // otherwise hand the changed mask to the tests that follow.
    umask(old);
    ASSERT_EQ(check.exit_code, 0) << check.err;
    ASSERT_EQ(sync.exit_code, 0) << sync.err;
    struct stat ro {}, inner {}, priv {};
    ASSERT_EQ(lstat(tree.Path("dst/ro").c_str(), &ro), 0);
    ASSERT_EQ(lstat(tree.Path("dst/ro/inner").c_str(), &inner), 0);
    ASSERT_EQ(lstat(tree.Path("dst/private").c_str(), &priv), 0);
    EXPECT_EQ(ro.st_mode & 07777, 0555u) << mask;
    EXPECT_EQ(inner.st_mode & 07777, 0555u) << mask;
    EXPECT_EQ(priv.st_mode & 07777, 0700u) << mask;
    EXPECT_EQ(tree.Read("dst/ro/inner/g.txt"), "g");
    EXPECT_EQ(tree.Read("dst/private/p.txt"), "p");
  }
}

// At whichever point the process dies, the target must hold either the old content or the new one
// in full, never a mixture.
TEST_F(CliSync, KilledDuringALargeUpdateLeavesTheOldFileWholeAndTheNextRunConverges) {
  TANDRA_SKIP_WITHOUT_TEST_HOOKS();
  // Three times the threshold puts the file well into the range that is copied in blocks, which
  // the BLOCK cases need.
  const std::string new_content(kBlockCopyThreshold * 3, 'N');
  tree.Add({{"big.bin", new_content}, {"small.txt", "s"}}, "src");
  tree.Add({{"big.bin", "the old version", test::UtcNs(2000, 1, 1, 0, 0, 0)}}, "dst");
  // As small.txt (the first entry) and big.bin start, before big.bin's first
  // blocks, in the middle and at its last block.
  for (const char* kill_at : {"ENTRY=1", "ENTRY=2", "BLOCK=1", "BLOCK=2", "BLOCK=39", "BLOCK=199", "BLOCK=240"}) {
    ASSERT_EQ(Check().exit_code, 0);
    ASSERT_THAT(List(ResultList::Update), ElementsAre("big.bin"));
    const ProcessResult killed = Sync({"--yes", "--jobs", "1"}, {std::string("TANDRA_TEST_KILL_AT_") + kill_at});
    ASSERT_EQ(killed.signal, SIGKILL) << kill_at;
    const std::string now = tree.Read("dst/big.bin");
    // The comparison stands inside EXPECT_TRUE so that a failure prints the kill point and not the
    // whole content of the large file.
    EXPECT_TRUE(now == "the old version" || now == new_content) << "kill at " << kill_at;
    // Whatever our temporary files the kill left behind, the Check passes over them.
    ASSERT_EQ(Check().exit_code, 0);
    for (ResultList list : {ResultList::New, ResultList::Update, ResultList::Delete}) {
      for (const std::string& line : List(list)) EXPECT_FALSE(IsOwnTemporaryName(line)) << line;
    }
    EXPECT_THAT(List(ResultList::Delete), IsEmpty());
    // A late kill may come after the new content is in place, so the old file and its old date are
    // restored and big.bin is an update again in the next round.
    tree.Add({{"big.bin", "the old version", test::UtcNs(2000, 1, 1, 0, 0, 0)}}, "dst");
    // small.txt has to be new in every round to stay the first entry. If it were left in place,
    // big.bin would become entry 1 and ENTRY=2 would never be reached.
    if (tree.Exists("dst/small.txt")) {
      ASSERT_EQ(unlink(tree.Path("dst/small.txt").c_str()), 0);
    }
  }
  bool left_over = false;
  for (const std::string& e : tree.List("dst")) left_over = left_over || IsLeftoverTemporaryName(e);
  // Without this check the test could pass with nothing to clean up, and the final listing would
  // prove nothing about removal.
  EXPECT_TRUE(left_over);  // the kills during the block copy left some
  ASSERT_EQ(Check().exit_code, 0);
  ASSERT_EQ(Sync().exit_code, 0);
  EXPECT_TRUE(tree.Read("dst/big.bin") == new_content);
  // The Sync that wrote into the folder again removed what the kills left.
  EXPECT_EQ(tree.List("dst"), (std::vector<std::string>{"big.bin", "small.txt"}));
}

TEST_F(CliSync, AUsersFileNamedLikeOurTemporaryFilesIsListedCopiedAndKeptLikeAnyOther) {
  // The name has the prefix and suffix of the program's own temporary files, yet it must not be
  // taken for one. Otherwise a user's file would be left out of the lists or removed without being
  // kept.
  const std::string name = std::string(kTempPrefix) + "notes.k3x9q0zz" + std::string(kTempSuffix);
  tree.Add({{"in/" + name, "the user's notes"}}, "src");
  tree.Add({{"stale/" + name, "older notes"}, {"lone/" + name, "alone in its folder"}}, "dst");
  ASSERT_EQ(Check().exit_code, 0);
  EXPECT_THAT(List(ResultList::New), ElementsAre("in/", "in/" + name));
  EXPECT_THAT(List(ResultList::Delete),
              ::testing::UnorderedElementsAre("stale/" + name, "stale/", "lone/" + name, "lone/"));
  const ProcessResult r = Sync({"--yes", "--delete", "--backup"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(tree.Read("dst/in/" + name), "the user's notes");
  EXPECT_FALSE(tree.Exists("dst/stale"));
  EXPECT_FALSE(tree.Exists("dst/lone"));
  // Both are kept as versions, as every file a Sync deletes.
  std::vector<std::string> kept;
  // The first part of each path is the folder of one version, so cutting through the first slash
  // leaves the path as it was in the target: V/stale/x becomes stale/x.
  for (const std::string& e : tree.List("dst/.tandra-versions")) {
    if (e.ends_with("/" + name)) kept.push_back(e.substr(e.find('/') + 1));
  }
  EXPECT_THAT(kept, ::testing::UnorderedElementsAre("stale/" + name, "lone/" + name));
  // And the versions tell them, to be brought back.
  const ProcessResult listed = RunProcess({kCli, "versions", "list", "--target", tree.Path("dst")});
  EXPECT_THAT(listed.out, HasSubstr("  2 files, "));
}

// The threads of a running process.
int ThreadsOf(int pid) {
  int count = 0;
  // Linux keeps one entry per thread in this folder, so a main thread with three workers gives 4
  // once the dot entries are skipped. If the process has gone the result is -1, which matches no
  // expected count.
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(("/proc/" + std::to_string(pid) + "/task").c_str()), closedir);
  if (!dir) return -1;
  while (const struct dirent* e = readdir(dir.get())) count += e->d_name[0] != '.';
  return count;
}

// The first processor this process may run on.
std::string FirstUsableCpu() {
  // A container or taskset may leave out processor 0, and taskset fails on a processor it may not
  // use. With 2 and 3 allowed, the result is "2".
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return "0";
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) return std::to_string(cpu);
  }
  return "0";
}

TEST_F(CliSync, JobsSetTheWorkersFromTheCommandLineOrTheSettingUpToTheProcessorsOfALocalDiskAndTheEntries) {
  TANDRA_SKIP_WITHOUT_TEST_HOOKS();
  const int files = 12;  // more than any case's workers
  for (int i = 0; i < files; ++i) tree.Add({{"f" + std::to_string(i) + ".txt", "x"}}, "src");
  tree.Add({{"dst/"}});
  const std::string ini = tree.Path("jobs.ini");
  ASSERT_EQ(RunProcess({kCli, "settings", "save", "three", "--ini", ini, "--jobs", "3"}).exit_code, 0);
  EXPECT_THAT(RunProcess({kCli, "settings", "show", "three", "--ini", ini}).out, HasSubstr("\nJobs=3\n"));
  struct Case {
    std::vector<std::string> prefix;  // runs tandra-cli through this
    std::vector<std::string> extra;
    int threads;    // the run's own and its workers
    int entries;    // of the list the Sync is given
  };
  // On this local disk the workers are at most the processors the run may
  // use and the entries of the phase; one job is a pool of one worker.
  const auto workers = [](int jobs, int entries) { return 1 + std::min({jobs, UsableCores(), entries}); };
  // The taskset case spells out 1 + 1, since UsableCores() is asked in this process and knows
  // nothing of the child's single processor. The case with both --setting and --jobs shows that
  // the command line wins over the saved 3.
  const Case cases[] = {
      {{}, {}, workers(kDefaultJobs, files), files},
      {{}, {"--jobs", "3"}, workers(3, files), files},
      {{}, {"--jobs", "1"}, 1 + 1, files},
      {{}, {"--setting", "three", "--ini", ini}, workers(3, files), files},
      {{}, {"--setting", "three", "--ini", ini, "--jobs", "5"}, workers(5, files), files},
      {{"taskset", "-c", FirstUsableCpu()}, {}, 1 + 1, files},
      {{}, {}, workers(kDefaultJobs, 2), 2},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = c.prefix;
    for (const std::string& arg : {kCli, std::string("sync"), std::string("--plan"), Plan(), std::string("--yes")}) {
      argv.push_back(arg);
    }
    argv.insert(argv.end(), c.extra.begin(), c.extra.end());
    const std::string label = ::testing::PrintToString(argv) + " of " + std::to_string(c.entries);
    ASSERT_EQ(Check().exit_code, 0);
    std::vector<std::string> listed = PlanStore(Plan()).ReadList(ResultList::New).value();
    ASSERT_EQ(listed.size(), static_cast<size_t>(files));
    // Shortening the list on disk is how a case gets fewer entries. The Sync works from the list
    // and does not look for the other files again.
    listed.resize(static_cast<size_t>(c.entries));
    ASSERT_TRUE(PlanStore(Plan()).WriteList(ResultList::New, listed));
    // Held at the poll of the first entry, once the phase has its workers.
    HeldProcess sync(argv, {}, "poll-1");
    ASSERT_TRUE(sync.WaitUntilHeld()) << label;
    // The count is reliable only while the process is held: earlier the workers may not have
    // started, and later they may have ended.
    EXPECT_EQ(ThreadsOf(sync.pid()), c.threads) << label;
    const ProcessResult done = sync.Wait();
    EXPECT_EQ(done.exit_code, 0) << label << done.err;
    const std::string count = std::to_string(c.entries);
    EXPECT_THAT(done.out, HasSubstr("新建 完成:" + count + "/" + count + " 失败:0")) << label;
    // An emptied target makes the next case's Check list all 12 files again.
    ASSERT_EQ(RunProcess({"rm", "-rf", tree.Path("dst")}).exit_code, 0);
    tree.Add({{"dst/"}});
  }
}

TEST_F(CliSync, JobsOutsideOneToTheLimitAreRefused) {
  tree.Add({{"a.txt", "a"}}, "src");
  ASSERT_EQ(Check().exit_code, 0);
  // 0 and 65 lie just outside the range at either end. The others are a sign, a letter, a fraction
  // and an empty argument, none of which may be read as a number in part.
  for (const char* jobs : {"0", "65", "-1", "x", "2.5", ""}) {
    const ProcessResult r = Sync({"--yes", "--jobs", jobs});
    EXPECT_EQ(r.exit_code, 2) << jobs;
    EXPECT_THAT(r.err, HasSubstr("--jobs: expected a whole number from 1 to 64")) << jobs;
  }
  EXPECT_FALSE(tree.Exists("dst/a.txt"));
}

}  // namespace
}  // namespace tandra::cli

namespace tandra::cli {
namespace {

// An empty source, such as a disk that is not mounted, would make every target file surplus. The
// deletion limit has to stop such a run before it changes anything.
TEST_F(CliSync, AnEmptySourceIsRefusedWithItsOwnExitStatusAndTheCounts) {
  tree.Add({{"src/"}});
  std::vector<test::Node> files;
  for (int i = 0; i < 50; ++i) files.push_back({"f" + std::to_string(i) + ".txt", "x"});
  tree.Add(files, "dst");
  ASSERT_EQ(Check().exit_code, 0);
  const std::vector<std::string> before = tree.List("dst");
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string said;
  };
  // All 50 target files are due for deletion. That is over the limit of 10, and over 90%, which is
  // 45 of 50. Without --max-delete, losing every file is refused as well, and a dry run reports
  // the same status.
  const Case cases[] = {
      {{"--yes", "--delete"}, 5, "将删除目标文件夹的全部 50 个文件"},
      {{"--yes", "--delete", "--max-delete", "10"}, 5, "将删除 50 个文件，删除上限为 10 个。"},
      {{"--yes", "--delete", "--max-delete", "90%"}, 5, "目标文件夹共 50 个文件，删除上限为 90%。"},
      {{"--dry-run", "--delete"}, 5, "将删除目标文件夹的全部 50 个文件"},
  };
  for (const Case& c : cases) {
    const ProcessResult r = Sync(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    EXPECT_THAT(r.err, HasSubstr("要删除的文件超过删除上限，未进行同步!")) << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.said)) << r.err;
    EXPECT_EQ(tree.List("dst"), before);
    // A refused run keeps its list, so the same plan can be tried again with a higher limit, as
    // happens at the end.
    EXPECT_EQ(List(ResultList::Delete).size(), 50u);
  }
  // The question tells the counts before it asks.
  const ProcessResult asked = Sync({"--max-delete", "100%", "--delete"}, {}, "n\n");
  // The 50 files hold one byte each, hence 50 B. The run leaves the target alone, and the JSON
  // case below relies on finding all 50 again.
  EXPECT_THAT(asked.out, HasSubstr("删除: 50 个, 50 B\n")) << asked.out;
  const ProcessResult json = Sync({"--yes", "--delete", "--json"});
  EXPECT_EQ(json.exit_code, 5);
  // With --json the summary is the last line of the output, so that line is parsed on its own.
  const nlohmann::json summary = nlohmann::json::parse(SplitLines(json.out).back());
  EXPECT_EQ(summary["exit_status"], 5);
  EXPECT_EQ(summary["delete_files"], 50);
  EXPECT_EQ(summary["target_files"], 50);
  EXPECT_THAT(Sync({"--help"}).out, HasSubstr("5 refused: it would delete more files"));
  // The limit that allows it lets it go through.
  const ProcessResult all = Sync({"--yes", "--delete", "--max-delete", "100%"});
  EXPECT_EQ(all.exit_code, 0) << all.err;
  EXPECT_THAT(tree.List("dst"), IsEmpty());
}

TEST_F(CliSync, APlanOfTheEarlierVersionIsAppliedAsBefore) {
  tree.Add({{"a.txt", "new"}, {"sub/b.txt", "b"}}, "src");
  tree.Add({{"a.txt", "old", test::UtcNs(2000, 1, 1, 0, 0, 0)}, {"gone.txt", "g"}}, "dst");
  ASSERT_EQ(Check().exit_code, 0);
  // What the earlier version wrote: bare lists and a plan.txt without the
  // new key, no records.
  ASSERT_EQ(unlink(tree.Path("plan/seen.txt").c_str()), 0);
  std::string header = tree.Read("plan/plan.txt");
  // Cuts from the key to the end of the text, not only that one line. If the key were absent, find
  // would return npos and erase would throw, so the test cannot pass with the header unchanged.
  header.erase(header.find("TargetFiles="));
  tree.Add({{"plan/plan.txt", header}});
  // This edit comes after the Check, but without records the Sync has nothing to compare it with
  // and overwrites the file. With records the file is left alone, as the next test shows.
  tree.Add({{"a.txt", "target, edited"}}, "dst");
  const ProcessResult r = Sync({"--yes", "--delete"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(tree.Read("dst/a.txt"), "new");
  EXPECT_EQ(tree.Read("dst/sub/b.txt"), "b");
  EXPECT_FALSE(tree.Exists("dst/gone.txt"));
}

TEST_F(CliSync, ATargetFileChangedAfterTheCheckIsNotOverwrittenAndStaysListed) {
  tree.Add({{"a.txt", "new"}, {"b.txt", "new"}}, "src");
  tree.Add({{"a.txt", "old", test::UtcNs(2000, 1, 1, 0, 0, 0)}, {"b.txt", "old", test::UtcNs(2000, 1, 1, 0, 0, 0)}},
           "dst");
  ASSERT_EQ(Check().exit_code, 0);
  // Only a.txt changes between Check and Sync. b.txt is the control: one refused entry must not
  // hold up the others.
  tree.Add({{"a.txt", "edited since"}}, "dst");
  const ProcessResult r = Sync({"--yes", "--json"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(tree.Read("dst/a.txt"), "edited since");
  EXPECT_EQ(tree.Read("dst/b.txt"), "new");
  EXPECT_THAT(List(ResultList::Update), ElementsAre("a.txt"));
  EXPECT_THAT(r.out, HasSubstr("\"reason\":\"目标文件在检查后已改变\""));
  const nlohmann::json summary = nlohmann::json::parse(SplitLines(r.out).back());
  // Both sources hold "new", 3 bytes each, so 6 were planned. Only b.txt was copied, which makes 3
  // done.
  EXPECT_EQ(summary["update_bytes"], 6);
  EXPECT_EQ(summary["update_bytes_done"], 3);
  EXPECT_TRUE(summary.contains("elapsed_ms"));
}

}  // namespace
}  // namespace tandra::cli

namespace tandra::cli {
namespace {

TEST_F(CliSync, AnExportedPlanAppliedByRsyncGivesTheTargetTheSyncWouldGive) {
  if (RunProcess({"rsync", "--version"}).exit_code != 0) GTEST_SKIP() << "rsync is not installed";
  // The name with spaces and quotes and the empty folder are the hard cases for the export: the
  // first needs lists separated by NUL, the second an entry of its own.
  tree.Add({{"a.txt", "a"}, {"sub/b.txt", "b"}, {"changed.txt", "new"}, {"empty/"}, {"with space 'q'.txt", "s"}},
           "src");
  tree.Add({{"changed.txt", "old", test::UtcNs(2000, 1, 1, 0, 0, 0)}, {"gone.txt", "g"}, {"gonedir/x.txt", "x"}},
           "dst");
  ASSERT_EQ(Check().exit_code, 0);
  const ProcessResult r = RunProcess({kCli, "plan", "export", "--plan", Plan(), "--rsync", tree.Path("out")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The length is given because a plain literal would end at the first NUL: 8 + 1 for gone.txt and
  // 13 + 1 for gonedir/x.txt make 23.
  EXPECT_EQ(tree.Read("out/delete-files.files0"), std::string("gone.txt\0gonedir/x.txt\0", 23));
  EXPECT_EQ(tree.Read("out/delete-folders.files0"), std::string("gonedir\0", 8));
  const std::string copy = tree.Read("out/copy.files0");
  // Each entry ends with a NUL, and the six are a.txt, sub, sub/b.txt, changed.txt, empty and the
  // name with spaces.
  EXPECT_EQ(std::count(copy.begin(), copy.end(), '\0'), 6) << copy;
  const std::vector<std::string> commands = SplitLines(r.out);
  ASSERT_EQ(commands.size(), 3u) << r.out;
  EXPECT_TRUE(commands[0].starts_with("ssh HOST 'cd ")) << commands[0];
  EXPECT_TRUE(commands[2].starts_with("rsync -a --from0 --files-from=")) << commands[2];
  // Here the host is this machine: the commands as printed, with ssh HOST
  // and HOST: taken out.
  for (std::string command : commands) {
    if (command.starts_with("ssh HOST ")) {
      // The nine characters of "ssh HOST " give way to a local shell, which takes the quoted
      // command as the remote one would, so the printed quoting is tested too.
      command.replace(0, 9, "sh -c ");
    } else {
      command.replace(command.find("HOST:"), 5, "");
    }
    const ProcessResult ran = RunProcess({"bash", "-c", command});
    ASSERT_EQ(ran.exit_code, 0) << command << "\n" << ran.err;
  }
  EXPECT_EQ(tree.List("dst"), tree.List("src"));
  EXPECT_EQ(tree.Read("dst/changed.txt"), "new");
  // A plan without a Check is refused.
  EXPECT_EQ(RunProcess({kCli, "plan", "export", "--plan", tree.Path("none"), "--rsync", tree.Path("o2")}).exit_code, 2);
}

}  // namespace
}  // namespace tandra::cli

namespace tandra::cli {
namespace {

TEST_F(CliSync, MovesStandInMoveTxtTwoLinesEachAndAreAppliedAsEdited) {
  const int64_t t = test::UtcNs(2024, 3, 1, 0, 0, 0);
  // All files share one time, so only their content and length, 10, 13 and 11 bytes, tell which
  // old name belongs to which new one.
  tree.Add({{"b.txt", "bravo data", t}, {"d.txt", "delta data!!!", t}, {"tab\tname.txt", "tabbed data", t}}, "src");
  tree.Add({{"a.txt", "bravo data", t}, {"c.txt", "delta data!!!", t}, {"t.txt", "tabbed data", t}}, "dst");
  ASSERT_EQ(RunProcess({kCli, "check", "--source", tree.Path("src"), "--target", tree.Path("dst"), "--plan", Plan(),
                        "--detect-moves"})
                .exit_code,
            0);
  // Each move is its old name on one line and its new name on the next. A tab needs no escape,
  // since only line ends separate the names.
  EXPECT_EQ(tree.Read("plan/move.txt"), "a.txt\nb.txt\nc.txt\nd.txt\nt.txt\ntab\tname.txt\n");
  EXPECT_THAT(List(ResultList::New), IsEmpty());
  // An export, which has copies and deletions only, refuses the moves
  // rather than leave their entries out, and writes nothing.
  const ProcessResult exported = RunProcess({kCli, "plan", "export", "--plan", Plan(), "--rsync", tree.Path("out")});
  EXPECT_EQ(exported.exit_code, 2);
  EXPECT_THAT(exported.err, HasSubstr("3 moves"));
  EXPECT_FALSE(tree.Exists("out"));
  // The user drops the second move: its entries are neither moved nor listed.
  tree.Add({{"plan/move.txt", "a.txt\nb.txt\nt.txt\ntab\tname.txt\n"}});
  const ProcessResult r = Sync({"--yes", "--delete"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("移动 完成:2/2 失败:0"));
  EXPECT_EQ(tree.Read("dst/b.txt"), "bravo data");
  EXPECT_EQ(tree.Read("dst/tab\tname.txt"), "tabbed data");
  // c.txt survives despite --delete because the Check listed it as half of a move and not as a
  // deletion. Dropping the move does not turn it into one.
  EXPECT_TRUE(tree.Exists("dst/c.txt"));
  EXPECT_FALSE(tree.Exists("dst/d.txt"));
  // Moves that were carried out leave the file, as finished entries leave the other lists.
  EXPECT_EQ(tree.Read("plan/move.txt"), "");
  // A move without its new line is refused before anything happens.
  tree.Add({{"plan/move.txt", "c.txt\n"}});
  const ProcessResult odd = Sync({"--yes", "--delete"});
  EXPECT_EQ(odd.exit_code, 2);
  EXPECT_THAT(odd.err, HasSubstr("move.txt holds an entry without its new line"));
  EXPECT_TRUE(tree.Exists("dst/c.txt"));
}

}  // namespace
}  // namespace tandra::cli
