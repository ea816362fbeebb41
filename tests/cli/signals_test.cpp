// Signals and a closed standard output during real tandra-cli runs: SIGTERM
// and SIGHUP stop a run as Ctrl+C does, a second signal ends it at once with
// the old files whole, and a reader that goes away never costs the plan.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/plan_store.h"
#include "engine/fs/file_copy.h"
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

const std::string kCli = TANDRA_CLI_PATH;
const int64_t kOld = test::UtcNs(2000, 1, 1, 0, 0, 0);

struct Signals : ::testing::Test {
  TempTree tree;
  const std::string new_content = std::string(kBlockCopyThreshold * 3, 'N');

  void SetUp() override {
    tree.Add({{"big.bin", new_content}, {"next.txt", "next"}}, "src");
    tree.Add({{"big.bin", "the old version", kOld}, {"next.txt", "old next", kOld}}, "dst");
  }
  std::string Plan() const { return tree.Path("plan"); }
  std::vector<std::string> CheckArgs() const {
    return {kCli, "check", "--source", tree.Path("src"), "--target", tree.Path("dst"), "--plan", Plan()};
  }
  // One entry after the other.
  std::vector<std::string> SyncArgs() const { return {kCli, "sync", "--plan", Plan(), "--yes", "--jobs", "1"}; }
  std::vector<std::string> List(ResultList list) const { return PlanStore(Plan()).ReadList(list).value(); }
  // Plans the update of big.bin first, then next.txt.
  void PlanTheUpdate() {
    ASSERT_EQ(RunProcess(CheckArgs()).exit_code, 0);
    ASSERT_TRUE(PlanStore(Plan()).WriteList(ResultList::Update, {"big.bin", "next.txt"}));
  }
};

// The 40th of the 240 blocks of big.bin.
constexpr const char* kInsideTheLargeCopy = "block-40";

TEST_F(Signals, TermAndHupDuringALargeCopyStopTheRunWhichCleansUpAndALaterSyncCompletes) {
  TANDRA_SKIP_WITHOUT_TEST_HOOKS();
  for (const int signo : {SIGTERM, SIGHUP, SIGINT}) {
    const std::string label = strsignal(signo);
    PlanTheUpdate();
    HeldProcess sync(SyncArgs(), {}, kInsideTheLargeCopy);
    ASSERT_TRUE(sync.WaitUntilHeld()) << label;
    sync.Signal(signo);
    const ProcessResult stopped = sync.Wait();
    EXPECT_EQ(stopped.exit_code, 128 + signo) << label << stopped.err;
    // The old file is whole, the partial copy is gone, and the list holds the
    // interrupted entry and the one not reached.
    EXPECT_EQ(tree.Read("dst/big.bin"), "the old version") << label;
    EXPECT_EQ(tree.List("dst"), (std::vector<std::string>{"big.bin", "next.txt"})) << label;
    EXPECT_THAT(List(ResultList::Update), ElementsAre("big.bin", "next.txt")) << label;
    EXPECT_THAT(stopped.out, HasSubstr("更新 完成:0/2 失败:1")) << label;
    const std::vector<std::string> log = SplitLines(tree.Read("plan/run.log"));
    EXPECT_THAT(log[log.size() - 2], HasSubstr("【操作耗时】")) << label;
    const ProcessResult retry = RunProcess(SyncArgs());
    EXPECT_EQ(retry.exit_code, 0) << label << retry.err;
    EXPECT_THAT(retry.out, HasSubstr("更新 完成:2/2 失败:0")) << label;
    EXPECT_TRUE(tree.Read("dst/big.bin") == new_content) << label;
    EXPECT_THAT(List(ResultList::Update), IsEmpty()) << label;
    tree.Add({{"big.bin", "the old version", kOld}, {"next.txt", "old next", kOld}}, "dst");
  }
}

// A signal that comes once every entry is done still stops the run: the
// outcome, the texts and the exit status say so alike, and the work done
// stays done.
TEST_F(Signals, ASignalAfterTheLastEntryIsAStopInTheOutcomeTheTextsAndTheExitStatus) {
  TANDRA_SKIP_WITHOUT_TEST_HOOKS();
  PlanTheUpdate();
  std::vector<std::string> args = SyncArgs();
  args.push_back("--json");
  HeldProcess sync(args, {}, "done-2");
  ASSERT_TRUE(sync.WaitUntilHeld());
  sync.Signal(SIGINT);
  const ProcessResult stopped = sync.Wait();
  EXPECT_EQ(stopped.exit_code, 130) << stopped.err;
  EXPECT_THAT(stopped.out, HasSubstr("\"outcome\":\"stopped\"")) << stopped.out;
  EXPECT_THAT(stopped.out, ::testing::Not(HasSubstr("同步完成!")));
  EXPECT_TRUE(tree.Read("dst/big.bin") == new_content);
  EXPECT_THAT(List(ResultList::Update), IsEmpty());
}

TEST_F(Signals, ASecondSignalOfAnyKindEndsTheRunAtOnceWithTheOldFilesWhole) {
  TANDRA_SKIP_WITHOUT_TEST_HOOKS();
  const std::pair<int, int> pairs[] = {{SIGTERM, SIGHUP}, {SIGINT, SIGTERM}, {SIGHUP, SIGHUP}, {SIGTERM, SIGINT}};
  for (const auto& [first, second] : pairs) {
    const std::string label = std::string(strsignal(first)) + " then " + strsignal(second);
    PlanTheUpdate();
    HeldProcess sync(SyncArgs(), {}, kInsideTheLargeCopy);
    ASSERT_TRUE(sync.WaitUntilHeld()) << label;
    sync.Signal(first);
    ASSERT_TRUE(sync.WaitUntilHeld()) << label;  // the first was handled: a stop is asked for
    sync.Signal(second);
    const ProcessResult ended = sync.Wait();
    EXPECT_EQ(ended.signal, second) << label;
    EXPECT_EQ(tree.Read("dst/big.bin"), "the old version") << label;
    EXPECT_EQ(tree.Read("dst/next.txt"), "old next") << label;
    // The plan is as the Check left it, so a later Sync does it all.
    EXPECT_THAT(List(ResultList::Update), ElementsAre("big.bin", "next.txt")) << label;
  }
  const ProcessResult retry = RunProcess(SyncArgs());
  EXPECT_EQ(retry.exit_code, 0) << retry.err;
  EXPECT_TRUE(tree.Read("dst/big.bin") == new_content);
}

TEST_F(Signals, AClosedStandardOutputStopsThePrintingNotTheRun) {
  // As `tandra-cli check | head -1` once head has gone.
  const ProcessResult check = test::RunProcessWithClosedOutput(CheckArgs());
  EXPECT_EQ(check.exit_code, 4) << check.err;
  EXPECT_EQ(check.signal, 0);
  EXPECT_THAT(check.err, HasSubstr("cannot write to standard output"));
  EXPECT_THAT(List(ResultList::Update), ::testing::UnorderedElementsAre("big.bin", "next.txt"));
  EXPECT_EQ(PlanStore(Plan()).ReadHeader()->memory.TargetRoot, tree.Path("dst") + "/");
  const ProcessResult sync = test::RunProcessWithClosedOutput(SyncArgs());
  EXPECT_EQ(sync.exit_code, 4) << sync.err;
  EXPECT_THAT(List(ResultList::Update), IsEmpty());
  EXPECT_EQ(tree.Read("dst/next.txt"), "next");
  EXPECT_THAT(tree.Read("plan/run.log"), HasSubstr("----   更新 " + tree.Path("dst/next.txt")));
  // Failed entries still say 1: the output failure only stands in for a 0.
  ASSERT_EQ(chmod(tree.Path("dst/next.txt").c_str(), 0444), 0);
  tree.Add({{"next.txt", "newer"}}, "src");
  ASSERT_TRUE(PlanStore(Plan()).WriteList(ResultList::Update, {"next.txt"}));
  const ProcessResult failed =
      test::RunProcessWithClosedOutput({kCli, "sync", "--plan", Plan(), "--yes", "--keep-readonly"});
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_THAT(List(ResultList::Update), ElementsAre("next.txt"));
}

TEST_F(Signals, ARealPipeIntoHeadKeepsThePlan) {
  std::string command = "set -o pipefail; '" + kCli + "' check";
  for (const char* arg : {"--source", "src", "--target", "dst", "--plan", "plan"}) command += std::string(" ") + arg;
  const ProcessResult r = RunProcess({"bash", "-c", "cd '" + tree.root() + "' && " + command + " | head -1"});
  // Whether the program had written everything before head went is up to
  // the scheduler; the plan is written either way.
  EXPECT_TRUE(r.exit_code == 0 || r.exit_code == 4) << r.exit_code << r.err;
  EXPECT_EQ(r.out, "■ 检查...\n");
  EXPECT_THAT(List(ResultList::Update), ::testing::UnorderedElementsAre("big.bin", "next.txt"));
}

// The default jobs: several workers, which leave every stop signal to the
// run's own thread; a stop reaches them before their next entry.
struct PooledSignals : ::testing::Test {
  TempTree tree;
  std::vector<test::Node> files;

  void SetUp() override {
    for (int i = 0; i < 60; ++i) {
      files.push_back({"d" + std::to_string(i % 6) + "/f" + std::to_string(i), std::string(2000 + i, 'a' + i % 26)});
    }
    tree.Add(files, "src");
    tree.Add({{"dst/"}});
  }
  std::string Plan() const { return tree.Path("plan"); }
  std::vector<std::string> Check() const {
    return {kCli, "check", "--source", tree.Path("src"), "--target", tree.Path("dst"), "--plan", Plan()};
  }
};

TEST_F(PooledSignals, EachStopSignalStopsAPooledSyncWhoseListKeepsExactlyWhatWasNotDone) {
  TANDRA_SKIP_WITHOUT_TEST_HOOKS();
  for (const int signo : {SIGINT, SIGTERM, SIGHUP}) {
    const std::string label = strsignal(signo);
    ASSERT_EQ(RunProcess({"rm", "-rf", tree.Path("dst"), Plan()}).exit_code, 0);
    tree.Add({{"dst/"}});
    ASSERT_EQ(RunProcess(Check()).exit_code, 0);
    // Held as a worker is about to start its 20th entry, the signal comes.
    HeldProcess sync({kCli, "sync", "--plan", Plan(), "--yes"}, {}, "entry-20");
    ASSERT_TRUE(sync.WaitUntilHeld()) << label;
    sync.Signal(signo);
    ASSERT_TRUE(sync.WaitUntilHeld()) << label;  // handled by the run's own thread
    const ProcessResult stopped = sync.Wait();
    EXPECT_EQ(stopped.exit_code, 128 + signo) << label << stopped.err;
    // Every file in the target is whole, and the list holds exactly the
    // files that are not there.
    const std::vector<std::string> left = PlanStore(Plan()).ReadList(ResultList::New).value();
    const std::set<std::string> left_set(left.begin(), left.end());
    int done = 0;
    for (const test::Node& f : files) {
      if (tree.Exists("dst/" + f.path)) {
        ++done;
        EXPECT_TRUE(tree.Read("dst/" + f.path) == f.content) << label << f.path;
        EXPECT_EQ(left_set.count(f.path), 0u) << label << f.path;
      } else {
        EXPECT_EQ(left_set.count(f.path), 1u) << label << f.path;
      }
    }
    EXPECT_GE(done, 1) << label;
    EXPECT_LT(done, 60) << label;
    EXPECT_THAT(stopped.out, HasSubstr("新建 完成:")) << label;
    // The next Sync does the rest.
    const ProcessResult rest = RunProcess({kCli, "sync", "--plan", Plan(), "--yes"});
    EXPECT_EQ(rest.exit_code, 0) << label << rest.err;
    for (const test::Node& f : files) EXPECT_TRUE(tree.Read("dst/" + f.path) == f.content) << label << f.path;
  }
}

TEST_F(PooledSignals, EachStopSignalStopsACheckThatReadsAheadAndThePlanSaysSo) {
  TANDRA_SKIP_WITHOUT_TEST_HOOKS();
  for (const int signo : {SIGINT, SIGTERM, SIGHUP}) {
    const std::string label = strsignal(signo);
    HeldProcess check(Check(), {}, "poll-4");
    ASSERT_TRUE(check.WaitUntilHeld()) << label;
    check.Signal(signo);
    ASSERT_TRUE(check.WaitUntilHeld()) << label;
    const ProcessResult stopped = check.Wait();
    EXPECT_EQ(stopped.exit_code, 128 + signo) << label << stopped.err;
    EXPECT_EQ(stopped.signal, 0) << label;
    ASSERT_TRUE(PlanStore(Plan()).ReadHeader().ok()) << label;
    EXPECT_TRUE(PlanStore(Plan()).ReadHeader()->check_stopped) << label;
  }
}

TEST_F(PooledSignals, FewDescriptorsShrinkTheWorkersInsteadOfFailingEntries) {
  // 64 descriptors for 64 jobs, and for one job that flushes every folder.
  ASSERT_EQ(RunProcess(Check()).exit_code, 0);
  const ProcessResult many =
      RunProcess({"prlimit", "--nofile=64", kCli, "sync", "--plan", Plan(), "--yes", "--jobs", "64"});
  EXPECT_EQ(many.exit_code, 0) << many.err;
  EXPECT_THAT(many.err, ::testing::Not(HasSubstr("Too many open files")));
  for (const test::Node& f : files) EXPECT_TRUE(tree.Read("dst/" + f.path) == f.content) << f.path;

  // A folder for each file: every one of them is flushed at the end.
  ASSERT_EQ(RunProcess({"rm", "-rf", tree.Path("dst"), tree.Path("src")}).exit_code, 0);
  std::vector<test::Node> spread;
  for (int i = 0; i < 60; ++i) spread.push_back({"e" + std::to_string(i) + "/f", std::to_string(i)});
  tree.Add(spread, "src");
  tree.Add({{"dst/"}});
  ASSERT_EQ(RunProcess(Check()).exit_code, 0);
  const ProcessResult durable = RunProcess(
      {"prlimit", "--nofile=32", kCli, "sync", "--plan", Plan(), "--yes", "--jobs", "1", "--durable"});
  EXPECT_EQ(durable.exit_code, 0) << durable.err;
  EXPECT_THAT(durable.err, ::testing::Not(HasSubstr("Too many open files")));
  for (const test::Node& f : spread) EXPECT_EQ(tree.Read("dst/" + f.path), f.content) << f.path;
}

}  // namespace
}  // namespace tandra::cli
