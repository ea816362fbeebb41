/*
 * Runs the built command line program as a child process on a small source and target tree, then
 * judges it by its exit code, its two output streams and the plan folder it leaves. The fixture
 * lays out the trees anew for each test, and its Check() puts the command together. Runs within
 * one test share a plan folder: the lists are those of the latest run, while run.log grows. The
 * exit codes told apart are 0 for a finished Check, 2 for a refusal, 3 for a Check that had to
 * pass something over and 130 for an interrupted one.
 */
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/plan_store.h"
#include "tests/support/run_process.h"
#include "tests/support/temp_tree.h"
#include "tests/support/test_hooks.h"

namespace tandra::cli {
namespace {

using test::ProcessResult;
using test::RunProcess;
using test::TempTree;
using test::UtcNs;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

const std::string kCli = TANDRA_CLI_PATH;

std::vector<std::string> Lines(const std::string& text) { return SplitLines(text); }

struct CliCheck : ::testing::Test {
  TempTree tree;
  // Empty until the first unprivileged run makes the copy; later runs of the same test use it
  // again.
  std::string nobody_cli;
  std::string Plan() const { return tree.Path("plan"); }

  // The lists the tests expect follow from these trees. a.txt, sub/ and sub/b.txt exist only in
  // the source (new), changed.txt is a day newer there (update), gone/ and gone/x.txt exist only
  // in the target (delete), and same.txt agrees in size and time, so it is in no list by default.
  void SetUp() override {
    tree.Add({{"a.txt", "new", UtcNs(2024, 3, 1, 0, 0, 0)},
              {"same.txt", "s", UtcNs(2024, 3, 1, 0, 0, 0)},
              {"changed.txt", "v2", UtcNs(2024, 3, 2, 0, 0, 0)},
              {"sub/b.txt", "b", UtcNs(2024, 3, 1, 0, 0, 0)}},
             "src");
    tree.Add({{"same.txt", "s", UtcNs(2024, 3, 1, 0, 0, 0)},
              {"changed.txt", "v1", UtcNs(2024, 3, 1, 0, 0, 0)},
              {"gone/x.txt", "x"}},
             "dst");
  }

  // Runs "check" from src to dst into the shared plan folder, with `extra` put after the fixed
  // options. `env` holds NAME=value entries for the child. `as_nobody` is for tests of denied
  // access, since permission bits do not stop root from reading.
  ProcessResult Check(std::vector<std::string> extra = {}, const std::vector<std::string>& env = {},
                      bool as_nobody = false) {
    // The build folder may not be reachable for an unprivileged user.
    if (as_nobody && nobody_cli.empty()) nobody_cli = tree.CopyExecutable(kCli);
    const std::string cli = as_nobody ? nobody_cli : kCli;
    std::vector<std::string> argv = {cli, "check", "--source", tree.Path("src"), "--target", tree.Path("dst"),
                                     "--plan", Plan()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return RunProcess(argv, "", env, as_nobody);
  }
};

TEST_F(CliCheck, WritesThePlanAndPrintsLogLinesAndTitles) {
  const ProcessResult r = Check();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.err, IsEmpty());  // no progress display when stderr is not a terminal
  const std::vector<std::string> out = Lines(r.out);
  // Five lines up to the blank one, the box text, three titles and the summary of the plan.
  ASSERT_EQ(out.size(), 10u) << r.out;
  EXPECT_EQ(out[0], "■ 检查...");
  EXPECT_THAT(out[1], HasSubstr("【开始时间】"));
  EXPECT_EQ(out[4], "");
  EXPECT_EQ(out[5], "检查完成!");  // the window's box text, without the box's padding
  // Folders count as entries but add no bytes: the new ones are "new" and "b" with 3 + 1 = 4 B
  // plus sub/, and the deleted ones are "x" with 1 B plus gone/.
  EXPECT_THAT(std::vector<std::string>(out.begin() + 6, out.begin() + 9),
              ElementsAre("新建 数量:3", "更新 数量:1", "删除 数量:2"));
  // The entries and bytes of each list, and the time the Check took.
  EXPECT_THAT(out[9], ::testing::MatchesRegex("plan: 3 new \\(4 B\\), 1 to update \\(2 B\\), 2 to delete \\(1 B\\) in "
                                              "[0-9.]+ s"));

  const PlanStore plan(Plan());
  EXPECT_THAT(plan.ReadList(ResultList::New).value(), UnorderedElementsAre("a.txt", "sub/", "sub/b.txt"));
  EXPECT_THAT(plan.ReadList(ResultList::Update).value(), ElementsAre("changed.txt"));
  // The order matters here, unlike in the other lists: a folder comes after what it holds, so that
  // it is empty when its turn to be deleted comes.
  EXPECT_THAT(plan.ReadList(ResultList::Delete).value(), ElementsAre("gone/x.txt", "gone/"));
  EXPECT_EQ(tree.Read("plan/delete.txt"), "gone/x.txt\ngone/\n");
  const FsResult<PlanHeader> header = plan.ReadHeader();
  ASSERT_TRUE(header.ok());
  // The roots were given without a separator at the end and are stored with one.
  EXPECT_EQ(header->memory.SourceRoot, tree.Path("src") + "/");
  EXPECT_EQ(header->memory.TargetRoot, tree.Path("dst") + "/");

  // A second run into the same plan folder adds to run.log, so its first line stands at index 5.
  ASSERT_EQ(Check().exit_code, 0);
  const std::vector<std::string> log = Lines(tree.Read("plan/run.log"));
  ASSERT_EQ(log.size(), 10u);  // two runs, five lines each
  EXPECT_EQ(log[5], "■ 检查...");
}

TEST_F(CliCheck, OptionsFillTheSetting) {
  // "always" lists same.txt as well, although its size and time agree on both sides.
  ASSERT_EQ(Check({"--rule", "always", "--include", "txt", "--exclude", "log"}).exit_code, 0);
  EXPECT_THAT(PlanStore(Plan()).ReadList(ResultList::Update).value(),
              UnorderedElementsAre("same.txt", "changed.txt"));
  // Under rule 1 not even changed.txt is an update, though it is newer in the source.
  ASSERT_EQ(Check({"--rule", "1"}).exit_code, 0);
  EXPECT_THAT(PlanStore(Plan()).ReadList(ResultList::Update).value(), IsEmpty());
  // a.txt and sub/b.txt are dated 1 March and drop out, while the folder sub/ is still listed,
  // without its file.
  ASSERT_EQ(Check({"--since", "2024-03-02"}).exit_code, 0);
  EXPECT_THAT(PlanStore(Plan()).ReadList(ResultList::New).value(), ElementsAre("sub/"));
  // Excluding the folder takes away both its own entry and the file in it.
  ASSERT_EQ(Check({"--dir-exclude", "/sub"}).exit_code, 0);
  EXPECT_THAT(PlanStore(Plan()).ReadList(ResultList::New).value(), ElementsAre("a.txt"));
}

TEST_F(CliCheck, ModifyWindowTakesWholeSecondsAndSettingsKeepIt) {
  // A copy on a file system with whole seconds: the source's time cut.
  tree.Add({{"coarse.txt", "s", UtcNs(2024, 3, 1, 0, 0, 1, 700'000'000)}}, "src");
  // The two times differ by 0.7 s: a window of 0 tells them apart, a window of 1 s does not.
  tree.Add({{"coarse.txt", "s", UtcNs(2024, 3, 1, 0, 0, 1)}}, "dst");
  struct Case {
    std::vector<std::string> extra;
    bool listed;
  };
  const Case cases[] = {
      {{}, true},  // this folder keeps nanoseconds: to the millisecond
      {{"--modify-window", "auto"}, true},
      {{"--modify-window", "0"}, true},
      {{"--modify-window", "1"}, false},
      {{"--modify-window", "1", "--rule", "different"}, false},
  };
  for (const Case& c : cases) {
    const ProcessResult r = Check(c.extra);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::vector<std::string> update = PlanStore(Plan()).ReadList(ResultList::Update).value();
    // changed.txt may be listed or not depending on the rule, so only coarse.txt is looked for.
    EXPECT_EQ(std::find(update.begin(), update.end(), "coarse.txt") != update.end(), c.listed)
        << (c.extra.empty() ? "" : c.extra[1]);
  }
  const std::string ini = tree.Path("tandra.ini");
  ASSERT_EQ(RunProcess({kCli, "settings", "save", "stick", "--ini", ini, "--modify-window", "2"}).exit_code, 0);
  EXPECT_THAT(RunProcess({kCli, "settings", "show", "stick", "--ini", ini}).out, HasSubstr("\nModifyWindow=2\n"));
  // The window of 2 s now comes from the saved setting and covers the 0.7 s; changed.txt, a day
  // apart, stays listed.
  ASSERT_EQ(Check({"--setting", "stick", "--ini", ini}).exit_code, 0);
  EXPECT_THAT(PlanStore(Plan()).ReadList(ResultList::Update).value(), ElementsAre("changed.txt"));
  // An option on the command line wins over the saved setting, so coarse.txt is back.
  ASSERT_EQ(Check({"--setting", "stick", "--ini", ini, "--modify-window", "auto"}).exit_code, 0);
  EXPECT_THAT(PlanStore(Plan()).ReadList(ResultList::Update).value(), UnorderedElementsAre("changed.txt", "coarse.txt"));
}

TEST_F(CliCheck, RefusalsExitWithTwoAndWriteNoPlan) {
  // Each case spells out its whole command, as Check() could not leave out --plan or change the
  // roots. `printed` may appear on either output stream.
  struct Case {
    std::vector<std::string> argv;
    const char* printed;
  };
  const Case cases[] = {
      {{kCli, "check", "--source", tree.Path("src"), "--target", tree.Path("dst")}, "--plan"},
      {{kCli, "check", "--source", tree.Path("src"), "--target", tree.Path("dst"), "--plan", Plan(), "--rule", "x"},
       "--rule"},
      {{kCli, "check", "--source", tree.Path("src"), "--target", tree.Path("dst"), "--plan", Plan(), "--since",
        "2024-02-30"},
       "--since"},
      {{kCli, "check", "--source", tree.Path("src"), "--target", tree.Path("dst"), "--plan", Plan(),
        "--modify-window", "-1"},
       "--modify-window"},
      {{kCli, "check", "--source", tree.Path("src"), "--target", tree.Path("dst"), "--plan", Plan(),
        "--modify-window", "1.5"},
       "--modify-window"},
      {{kCli, "check", "--source", " ", "--target", tree.Path("dst"), "--plan", Plan()}, "请选择源文件夹!"},
      {{kCli, "check", "--source", tree.Path("src"), "--target", "", "--plan", Plan()}, "请选择目标文件夹!"},
      {{kCli, "check", "--source", tree.Path("nothing"), "--target", tree.Path("dst"), "--plan", Plan()},
       "源文件夹不存在或无法读取!"},
      // The same folder, or one inside the other, however it is spelt.
      {{kCli, "check", "--source", tree.Path("src"), "--target", tree.Path("src") + "/", "--plan", Plan()},
       "源文件夹与目标文件夹不能相同或互相包含!"},
      {{kCli, "check", "--source", tree.Path("src"), "--target", tree.Path("src/sub/new"), "--plan", Plan()},
       "源文件夹与目标文件夹不能相同或互相包含!"},
      {{kCli, "check", "--source", tree.Path("src/sub"), "--target", tree.Path("dst/../src"), "--plan", Plan()},
       "源文件夹与目标文件夹不能相同或互相包含!"},
      {{kCli, "check", "--source", tree.Path("src"), "--target", tree.Path("src-link/sub"), "--plan", Plan()},
       "源文件夹与目标文件夹不能相同或互相包含!"},
      {{kCli, "check", "--source", tree.Path("src"), "--target", tree.Path("src-bind"), "--plan", Plan()},
       "源文件夹与目标文件夹不能相同或互相包含!"},
      {{kCli, "frobnicate"}, "tandra-cli: unknown command \"frobnicate\""},
  };
  // The table above holds only path strings, so the links that some cases name can still be made
  // here, before the first run.
  tree.Add({{"src-link", tree.Path("src"), std::nullopt, true}});
  // A second name of the source that no text comparison finds: a bind mount
  // where there is root, a hard-to-spot link elsewhere.
  bool bound = false;
  // Mounting takes root and can be refused even then, in a container for instance, so the outcome
  // is kept for the fallback and for the unmount at the end.
  if (test::RunningAsRoot()) {
    tree.Add({{"src-bind/"}});
    bound = mount(tree.Path("src").c_str(), tree.Path("src-bind").c_str(), nullptr, MS_BIND, nullptr) == 0;
  }
  if (!bound) tree.Add({{"src-bind", "src-link", std::nullopt, true}});
  // The expectations in this loop do not end the test when they fail, so the unmount below is
  // reached in any case. All cases name the same plan folder: once a run made it, the later cases
  // would fail as well.
  for (const Case& c : cases) {
    const ProcessResult r = RunProcess(c.argv);
    EXPECT_EQ(r.exit_code, 2) << c.printed;
    EXPECT_THAT(r.out + r.err, HasSubstr(c.printed));
    EXPECT_THAT(r.out, ::testing::Not(HasSubstr("■ 检查...")));  // refused before anything was read
    EXPECT_FALSE(tree.Exists("plan")) << c.printed;
  }
  // A mount point cannot be removed (EBUSY), so it is detached while the tree still stands.
  // MNT_DETACH works even if something below it is in use.
  if (bound) umount2(tree.Path("src-bind").c_str(), MNT_DETACH);
  EXPECT_EQ(RunProcess({kCli, "check", "--help"}).exit_code, 0);
}

TEST_F(CliCheck, FirstCtrlCStopsTheRunWhichStillCleansUp) {
  TANDRA_SKIP_WITHOUT_TEST_HOOKS();
  // Poll 1 is the source root, poll 2 the first entry of pass 1.
  const ProcessResult r = Check({}, {"TANDRA_TEST_SIGINT_AT_POLL=2"});
  // 128 plus the number of SIGINT, 2, as shells report an interrupted program.
  EXPECT_EQ(r.exit_code, 130) << r.out << r.err;
  const std::vector<std::string> out = Lines(r.out);
  // One line fewer than a full run: the titles start at index 5 instead of 6 and carry no counts,
  // as the lists are not complete.
  ASSERT_EQ(out.size(), 9u) << r.out;
  EXPECT_THAT(out[1], HasSubstr("【开始时间】"));
  EXPECT_THAT(std::vector<std::string>(out.begin() + 5, out.begin() + 8), ElementsAre("新建", "更新", "删除"));
  // The log of a stopped run has as many lines as that of a finished one.
  EXPECT_EQ(Lines(tree.Read("plan/run.log")).size(), 5u);
}

// The counterpart of the tests that need the hooks: it runs only in a build without them. Had the
// variables been heeded, the run would have ended by a signal or with 130.
TEST_F(CliCheck, AProgramBuiltWithoutTheTestHooksIgnoresThem) {
  if (TANDRA_TEST_HOOKS) GTEST_SKIP() << "built with the test hooks";
  const ProcessResult r = Check({}, {"TANDRA_TEST_SIGINT_AT_POLL=2", "TANDRA_TEST_KILL_AT_POLL=1"});
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

TEST_F(CliCheck, UnreadableSourceFolderNeverListsItsTargetCounterpartsAndEndsWithThree) {
  tree.Add({{"locked/secret.txt", "s"}, {"locked/inner/deep.txt", "d"}}, "src");
  // stale.txt has no counterpart in the source and would be due for deletion if src/locked could
  // be read. It must not be listed as long as that is unknown.
  tree.Add({{"locked/secret.txt", "s"}, {"locked/stale.txt", "t"}, {"locked/inner/deep.txt", "d"}}, "dst");
  ASSERT_EQ(chmod(tree.Path("").c_str(), 0777), 0);  // the unprivileged child makes plan/ here
  // Listed but not searched (0444), searched but not listed (0111, 0333),
  // neither (0): in each case whether a counterpart exists below src/locked
  // cannot be established, so nothing there is listed; gone/ has none and is.
  for (const mode_t mode : {0444, 0111, 0333, 0}) {
    ASSERT_EQ(chmod(tree.Path("src/locked").c_str(), mode), 0);
    const ProcessResult r = Check({}, {}, /*as_nobody=*/true);
    // Set back before the expectations, so that the folder is open again however they turn out.
    chmod(tree.Path("src/locked").c_str(), 0755);
    EXPECT_EQ(r.exit_code, 3) << std::oct << mode << r.out << r.err;
    EXPECT_THAT(PlanStore(Plan()).ReadList(ResultList::Delete).value(), ElementsAre("gone/x.txt", "gone/"))
        << std::oct << mode;
    // The same line goes to standard output and to the log; standard error adds the program's name
    // and the reason. The Check still runs to its end.
    const std::string line = "失败  读取 " + tree.Path("src/locked/");
    EXPECT_THAT(Lines(r.err),
                ::testing::Contains("tandra-cli: " + line + ": Permission denied: " + tree.Path("src/locked/")))
        << std::oct << mode << r.err;
    EXPECT_THAT(Lines(r.out), ::testing::Contains(line));
    EXPECT_THAT(Lines(tree.Read("plan/run.log")), ::testing::Contains(line));
    EXPECT_THAT(Lines(r.out), ::testing::Contains("检查完成!"));
  }
}

TEST_F(CliCheck, EveryFolderThatCannotBeReadIsNamedOnceInEitherTree) {
  tree.Add({{"one/a.txt", "a"}, {"two/b.txt", "b"}}, "src");
  tree.Add({{"three/c.txt", "c"}}, "dst");
  ASSERT_EQ(chmod(tree.Path("").c_str(), 0777), 0);
  // Two folders in the source and one in the target, so that neither a stop at the first failure
  // nor a look at one tree only would pass.
  for (const char* folder : {"src/one", "src/two", "dst/three"}) ASSERT_EQ(chmod(tree.Path(folder).c_str(), 0), 0);
  const ProcessResult r = Check({}, {}, /*as_nobody=*/true);
  EXPECT_EQ(r.exit_code, 3) << r.err;
  std::vector<std::string> named;
  const std::string prefix = "tandra-cli: ";
  for (const std::string& line : Lines(r.err)) {
    ASSERT_EQ(line.substr(0, prefix.size()), prefix);
    // Cuts out what stands between the prefix and the next ": ". The search starts after the
    // prefix, which holds a ": " of its own at index 10. "tandra-cli: X /t/src/one/: Permission
    // denied" gives "X /t/src/one/".
    named.push_back(line.substr(prefix.size(), line.find(": ", prefix.size()) - prefix.size()));
  }
  const std::string unread = "失败  读取 ";
  // The matcher takes each element once, so a folder reported twice fails the test.
  EXPECT_THAT(named, UnorderedElementsAre(unread + tree.Path("src/one/"), unread + tree.Path("src/two/"),
                                          unread + tree.Path("dst/three/")));
  // The unread target folder itself has no counterpart; nothing inside it is listed.
  EXPECT_THAT(PlanStore(Plan()).ReadList(ResultList::Delete).value(),
              UnorderedElementsAre("three/", "gone/x.txt", "gone/"));
}

TEST_F(CliCheck, EachUnreadFolderIsAnEventOfTheJson) {
  tree.Add({{"locked/secret.txt", "s"}}, "src");
  ASSERT_EQ(chmod(tree.Path("").c_str(), 0777), 0);
  ASSERT_EQ(chmod(tree.Path("src/locked").c_str(), 0), 0);
  const ProcessResult r = Check({"--json"}, {}, /*as_nobody=*/true);
  EXPECT_EQ(r.exit_code, 3) << r.err;
  std::vector<nlohmann::json> unread;
  nlohmann::json summary;
  for (const std::string& line : Lines(r.out)) {
    // Parsing throws on a line that is not JSON, so ordinary log text among the events fails the
    // test.
    const nlohmann::json event = nlohmann::json::parse(line);
    if (event["event"] == "unreadable") unread.push_back(event);
    // Overwritten by each event, so in the end it holds the last one; the checks below thus also
    // require the summary to come last.
    summary = event;
  }
  ASSERT_EQ(unread.size(), 1u) << r.out;
  EXPECT_EQ(unread[0]["path"], tree.Path("src/locked/"));
  EXPECT_EQ(unread[0]["errno"], EACCES);
  EXPECT_EQ(unread[0]["strerror"], "Permission denied");
  EXPECT_EQ(summary["event"], "summary");
  EXPECT_EQ(summary["unreadable"], 1);
  EXPECT_EQ(summary["exit_status"], 3);
  // With --json, standard error still carries the readable message.
  EXPECT_THAT(r.err, HasSubstr("tandra-cli: 失败  读取 " + tree.Path("src/locked/") + ": Permission denied"));
}

TEST_F(CliCheck, ANameWithALineBreakIsToldInTheLogOnStandardErrorAndInTheJsonAndTheCheckEndsWithThree) {
  // A list holds one path per line, so this name would read back as two entries.
  const std::string name = "two\nlines.txt";
  tree.Add({{name, "new"}}, "src");
  tree.Add({{name, "a stale copy"}}, "dst");
  const ProcessResult text = Check();
  EXPECT_EQ(text.exit_code, 3) << text.err;
  // In text the line break is shown as a backslash and an "n", which keeps each message on one
  // line.
  const std::string shown_src = "失败  名称 " + tree.Path("src/two\\nlines.txt");
  const std::string shown_dst = "失败  名称 " + tree.Path("dst/two\\nlines.txt");
  EXPECT_THAT(Lines(text.out), ::testing::IsSupersetOf({shown_src, shown_dst}));
  EXPECT_THAT(Lines(text.err), ::testing::IsSupersetOf({"tandra-cli: " + shown_src + ": 名称中有回车或换行符，无法列入清单",
                                                        "tandra-cli: " + shown_dst + ": 名称中有回车或换行符，无法列入清单"}));
  EXPECT_THAT(Lines(tree.Read("plan/run.log")), ::testing::IsSupersetOf({shown_src, shown_dst}));

  const ProcessResult json = Check({"--json"});
  EXPECT_EQ(json.exit_code, 3) << json.err;
  std::vector<std::string> paths;
  nlohmann::json summary;
  for (const std::string& line : Lines(json.out)) {
    const nlohmann::json event = nlohmann::json::parse(line);
    if (event["event"] == "unlistable") paths.push_back(event["path"]);
    summary = event;
  }
  // The JSON gives the real name: parsing turns the escape back into a line break, so the path can
  // be used as it is.
  EXPECT_THAT(paths, UnorderedElementsAre(tree.Path("src/" + name), tree.Path("dst/" + name)));
  // The name is counted once for each tree, and apart from the folders that could not be read.
  EXPECT_EQ(summary["unlistable"], 2);
  EXPECT_EQ(summary["unreadable"], 0);
  EXPECT_EQ(summary["exit_status"], 3);
}

TEST_F(CliCheck, TargetThatDoesNotExistYetIsNoFault) {
  // Spelt out because Check() fixes the target at dst.
  const ProcessResult r = RunProcess({kCli, "check", "--source", tree.Path("src"), "--target",
                                      tree.Path("not-yet"), "--plan", Plan()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.err, IsEmpty());
}

}  // namespace
}  // namespace tandra::cli
