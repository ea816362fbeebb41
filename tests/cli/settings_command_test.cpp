#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/plan_store.h"
#include "tests/support/run_process.h"
#include "tests/support/temp_tree.h"

namespace tandra::cli {
namespace {

using test::ProcessResult;
using test::RunProcess;
using test::TempTree;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const std::string kCli = TANDRA_CLI_PATH;

struct CliSettings : ::testing::Test {
  TempTree tree;
  std::string Ini() const { return tree.Path("t.ini"); }
  ProcessResult Settings(std::vector<std::string> args) {
    std::vector<std::string> argv = {kCli, "settings"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"--ini", Ini()});
    return RunProcess(argv);
  }
};

TEST_F(CliSettings, SaveListShowAndDelete) {
  ProcessResult first = Settings({"list"});
  EXPECT_EQ(first.exit_code, 0);
  EXPECT_EQ(first.out, "");
  EXPECT_THAT(first.err, HasSubstr("配置文件不存在: " + Ini()));
  ASSERT_EQ(Settings({"save", "网站", "--source", "/s", "--rule", "newer", "--delete", "--stay-on-top"}).exit_code, 0);
  ASSERT_EQ(Settings({"save", "other", "--deploy", "/pub"}).exit_code, 0);
  // save starts from the stored setting: only the options given change.
  ASSERT_EQ(Settings({"save", "网站", "--target", "/t", "--no-stay-on-top"}).exit_code, 0);
  EXPECT_EQ(Settings({"list"}).out, "网站\nother\n");
  EXPECT_EQ(Settings({"show", "网站"}).out,
            "source=/s\ntarget=/t\ndeploy=\nFileTypeInclude=\nFileTypeExcept=\ndirInclude=\ndirExcept=\n"
            "StayOnTop=False\nFileDelete=True\nUpdateReadOnly=True\nUpdateToOther=False\nEditTime=1\n"
            "ModifyWindow=auto\n");
  EXPECT_THAT(Settings({"show", "other"}).out, HasSubstr("deploy=/pub\n"));
  EXPECT_THAT(Settings({"show", "other"}).out, HasSubstr("UpdateToOther=True\n"));
  ASSERT_EQ(Settings({"delete", "网站"}).exit_code, 0);
  EXPECT_EQ(Settings({"list"}).out, "other\n");
  const ProcessResult bad = Settings({"save", "a]b"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_THAT(bad.err, HasSubstr("设置名称不能包含“[”、“]”或换行!"));
}

TEST_F(CliSettings, CheckAndSyncStartFromASettingAndTheCommandLineOverridesIt) {
  tree.Add({{"a.txt", "a"}, {"b.log", "b"}}, "src");
  tree.Add({{"gone.txt", "g"}}, "dst");
  ASSERT_EQ(Settings({"save", "job", "--source", tree.Path("src"), "--target", tree.Path("elsewhere"), "--exclude",
                      "log", "--delete"})
                .exit_code,
            0);
  const std::string plan = tree.Path("plan");
  ASSERT_EQ(RunProcess({kCli, "check", "--setting", "job", "--ini", Ini(), "--target", tree.Path("dst"), "--plan", plan})
                .exit_code,
            0);
  const PlanStore store(plan);
  EXPECT_THAT(store.ReadList(ResultList::New).value(), ElementsAre("a.txt"));
  EXPECT_EQ(store.ReadMemory()->TargetRoot, tree.Path("dst") + "/");
  // The setting's FileDelete applies; --no-delete would switch it off.
  const ProcessResult sync = RunProcess({kCli, "sync", "--setting", "job", "--ini", Ini(), "--plan", plan, "--yes"});
  ASSERT_EQ(sync.exit_code, 0) << sync.err;
  EXPECT_FALSE(tree.Exists("dst/gone.txt"));
  EXPECT_EQ(tree.Read("dst/a.txt"), "a");
}

}  // namespace
}  // namespace tandra::cli
