#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/plan_store.h"
#include "engine/file_copy.h"
#include "engine/temp_name.h"
#include "tests/support/run_process.h"
#include "tests/support/temp_tree.h"
#include "tests/support/test_hooks.h"

namespace tandra::cli {
namespace {

using test::ProcessResult;
using test::RunProcess;
using test::TempTree;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const std::string kCli = TANDRA_CLI_PATH;

struct CliSync : ::testing::Test {
  TempTree tree;
  std::string Plan() const { return tree.Path("plan"); }

  ProcessResult Check() {
    return RunProcess({kCli, "check", "--source", tree.Path("src"), "--target", tree.Path("dst"), "--plan", Plan()});
  }
  ProcessResult Sync(std::vector<std::string> extra = {"--yes"}, const std::vector<std::string>& env = {},
                     const std::string& input = "") {
    std::vector<std::string> argv = {kCli, "sync", "--plan", Plan()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return RunProcess(argv, input, env);
  }
  std::vector<std::string> List(ResultList list) { return PlanStore(Plan()).ReadList(list).value(); }
};

TEST_F(CliSync, CheckThenSyncBringsTheTargetUpToDateAndEmptiesTheLists) {
  tree.Add({{"a.txt", "a"}, {"sub/b.txt", "b"}, {"c.txt", "new"}}, "src");
  tree.Add({{"c.txt", "old", test::UtcNs(2000, 1, 1, 0, 0, 0)}, {"extra/x.txt", "x"}}, "dst");
  ASSERT_EQ(Check().exit_code, 0);
  const ProcessResult r = Sync({"--yes", "--delete"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("新建 完成:3/3 失败:0\n更新 完成:1/1 失败:0\n删除 完成:2/2 失败:0\n"));
  EXPECT_EQ(tree.List("dst"), tree.List("src"));
  EXPECT_EQ(tree.Read("dst/c.txt"), "new");
  for (ResultList list : {ResultList::New, ResultList::Update, ResultList::Delete}) EXPECT_THAT(List(list), IsEmpty());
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
  const ProcessResult r = Sync({"--yes", "--keep-readonly"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("失败  更新 " + tree.Path("dst/ro.txt") + ": 只读文件: " + tree.Path("dst/ro.txt")));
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
  EXPECT_THAT(no_check.out, HasSubstr("请先执行检查!"));
  ASSERT_EQ(Check().exit_code, 0);
  const ProcessResult no_terminal = Sync({});
  EXPECT_EQ(no_terminal.exit_code, 2);
  EXPECT_THAT(no_terminal.err, HasSubstr("--yes"));
  EXPECT_FALSE(tree.Exists("dst/a.txt"));
}

TEST_F(CliSync, DeployModePublishesIntoTheDeployFolder) {
  tree.Add({{"a.txt", "a"}}, "src");
  tree.Add({{"gone.txt", "g"}}, "dst");
  ASSERT_EQ(Check().exit_code, 0);
  const ProcessResult r = Sync({"--yes", "--delete", "--deploy", tree.Path("pub")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("■ 发布..."));
  EXPECT_EQ(tree.Read("pub/a.txt"), "a");
  EXPECT_TRUE(tree.Exists("dst/gone.txt"));
  EXPECT_THAT(List(ResultList::Delete), ElementsAre("gone.txt"));
  EXPECT_EQ(PlanStore(Plan()).ReadMemory()->DeployRoot, tree.Path("pub") + "/");
}

TEST_F(CliSync, CtrlCDuringTheRunExitsWith130AndKeepsWhatWasNotReached) {
  TANDRA_SKIP_WITHOUT_TEST_HOOKS();
  tree.Add({{"1.txt", "1"}, {"2.txt", "2"}, {"3.txt", "3"}}, "src");
  tree.Add({{"dst/"}});
  ASSERT_EQ(Check().exit_code, 0);
  const std::vector<std::string> planned = List(ResultList::New);
  ASSERT_EQ(planned.size(), 3u);
  const ProcessResult r = Sync({"--yes"}, {"TANDRA_TEST_SIGINT_AT_POLL=2"});
  EXPECT_EQ(r.exit_code, 130);
  EXPECT_THAT(r.out, HasSubstr("新建 完成:1/3 失败:0"));
  EXPECT_THAT(List(ResultList::New), ElementsAre(planned[1], planned[2]));
  EXPECT_EQ(tree.List("dst"), std::vector<std::string>{planned[0]});
  // The next Sync takes up exactly what was left.
  const ProcessResult rest = Sync();
  EXPECT_EQ(rest.exit_code, 0) << rest.err;
  EXPECT_THAT(rest.out, HasSubstr("新建 完成:2/2 失败:0"));
  EXPECT_EQ(tree.List("dst"), tree.List("src"));
}

TEST_F(CliSync, KilledDuringALargeUpdateLeavesTheOldFileWholeAndTheNextRunConverges) {
  TANDRA_SKIP_WITHOUT_TEST_HOOKS();
  const std::string new_content(kBlockCopyThreshold * 3, 'N');
  tree.Add({{"big.bin", new_content}, {"small.txt", "s"}}, "src");
  tree.Add({{"big.bin", "the old version", test::UtcNs(2000, 1, 1, 0, 0, 0)}}, "dst");
  for (const char* kill_at : {"2", "3", "40", "200", "241"}) {
    ASSERT_EQ(Check().exit_code, 0);
    ASSERT_THAT(List(ResultList::Update), ElementsAre("big.bin"));
    const ProcessResult killed = Sync({"--yes"}, {std::string("TANDRA_TEST_KILL_AT_POLL=") + kill_at});
    ASSERT_EQ(killed.signal, SIGKILL) << kill_at;
    const std::string now = tree.Read("dst/big.bin");
    EXPECT_TRUE(now == "the old version" || now == new_content) << "kill at poll " << kill_at;
    // Whatever our temporary files the kill left behind, the Check passes over them.
    ASSERT_EQ(Check().exit_code, 0);
    for (ResultList list : {ResultList::New, ResultList::Update, ResultList::Delete}) {
      for (const std::string& line : List(list)) EXPECT_FALSE(IsOwnTemporaryName(line)) << line;
    }
    EXPECT_THAT(List(ResultList::Delete), IsEmpty());
    tree.Add({{"big.bin", "the old version", test::UtcNs(2000, 1, 1, 0, 0, 0)}}, "dst");
    if (tree.Exists("dst/small.txt")) {
      ASSERT_EQ(unlink(tree.Path("dst/small.txt").c_str()), 0);
    }
  }
  ASSERT_EQ(Check().exit_code, 0);
  ASSERT_EQ(Sync().exit_code, 0);
  EXPECT_TRUE(tree.Read("dst/big.bin") == new_content);
}

}  // namespace
}  // namespace tandra::cli
