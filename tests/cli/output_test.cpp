// What check and sync write, and where: JSON events, -q, -v, the dry run,
// refusals on standard error with the path they are about, and standard
// output that reaches a pipe line by line.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/plan_store.h"
#include "tests/support/run_process.h"
#include "tests/support/temp_tree.h"
#include "tests/support/test_hooks.h"

namespace tandra::cli {
namespace {

using nlohmann::json;
using test::ProcessResult;
using test::RunProcess;
using test::TempTree;
using test::UtcNs;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

const std::string kCli = TANDRA_CLI_PATH;
// Fixed times in nanoseconds, so which file is older never depends on when the test creates them.
// A file given neither of them has no time that a test may rely on.
const int64_t kOld = UtcNs(2020, 1, 1, 0, 0, 0);
const int64_t kNew = UtcNs(2024, 3, 1, 0, 0, 0);

std::vector<json> Events(const std::string& out) {
  std::vector<json> events;
  // Each line must be a complete JSON document. json::parse throws on anything else, so a stray
  // line of plain text in --json output fails the test that reads it.
  for (const std::string& line : SplitLines(out)) events.push_back(json::parse(line));
  return events;
}

std::vector<json> Only(const std::vector<json>& events, const std::string& kind) {
  std::vector<json> out;
  for (const json& e : events) {
    // at() throws when the key is absent, so every event has to carry "event". The order of the
    // output is kept, which the tests that compare with ElementsAre depend on.
    if (e.at("event") == kind) out.push_back(e);
  }
  return out;
}

// "list entry" of each event of `kind`.
std::vector<std::string> Entries(const std::vector<json>& events, const std::string& kind) {
  std::vector<std::string> out;
  for (const json& e : Only(events, kind)) {
    out.push_back(e.at("list").get<std::string>() + " " + e.at("entry").get<std::string>());
  }
  return out;
}

// The two trees cover each outcome once: a.txt and sub/b.txt are only in the source, gone.txt only
// in the target, changed.txt is older in the target, and same.txt is equal in both and so is
// listed nowhere under the default rule.
struct CliOutput : ::testing::Test {
  TempTree tree;
  std::string Plan() const { return tree.Path("plan"); }

  void SetUp() override {
    tree.Add({{"a.txt", "new"}, {"changed.txt", "v2", kNew}, {"sub/b.txt", "b"}, {"same.txt", "s", kOld}}, "src");
    tree.Add({{"changed.txt", "v1", kOld}, {"same.txt", "s", kOld}, {"gone.txt", "g"}}, "dst");
  }
  // Leaves the rule to the program's default, which the tests below see as "older". Further
  // options go at the end.
  ProcessResult Check(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {kCli, "check", "--source", tree.Path("src"), "--target", tree.Path("dst"),
                                     "--plan", Plan()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return RunProcess(argv);
  }
  // Sync is given only the plan and takes the folders from it, so a test has to run Check
  // successfully first.
  ProcessResult Sync(std::vector<std::string> extra) {
    std::vector<std::string> argv = {kCli, "sync", "--plan", Plan()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return RunProcess(argv);
  }
};

// Three entries are new because the folder sub/ is listed as well as the file in it. That is the 3
// of both the title and the summary.
TEST_F(CliOutput, CheckJsonTellsEveryListedEntryTheTitlesAndTheSummary) {
  const ProcessResult r = Check({"--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.err, IsEmpty());
  const std::vector<json> events = Events(r.out);
  EXPECT_THAT(Entries(events, "listed"), UnorderedElementsAre("new a.txt", "new sub/", "new sub/b.txt",
                                                              "update changed.txt", "delete gone.txt"));
  for (const json& e : Only(events, "listed")) {
    if (e["entry"] == "changed.txt") {
      EXPECT_EQ(e["reason"], "target-older");
      // The fixture's times are in nanoseconds and the events carry milliseconds, hence the
      // division by a million.
      EXPECT_EQ(e["source_mtime_ms"], kNew / 1'000'000);
      EXPECT_EQ(e["target_mtime_ms"], kOld / 1'000'000);
    } else {
      EXPECT_EQ(e["reason"], "missing") << e;
      // Times are told only where two files were compared. An entry that one side lacks has none,
      // and that holds for the deleted gone.txt too.
      EXPECT_FALSE(e.contains("source_mtime_ms")) << e;
    }
  }
  // The run log comes as it is written to run.log.
  std::vector<std::string> log;
  for (const json& e : Only(events, "log")) log.push_back(e["line"]);
  EXPECT_EQ(log, SplitLines(tree.Read("plan/run.log")));
  const std::vector<json> titles = Only(events, "title");
  // Stops the test before titles[0] to titles[2] are read. They come in the order new, update,
  // delete.
  ASSERT_EQ(titles.size(), 3u);
  // The parsed objects are compared, so the order of the keys doesn't matter, but an extra or
  // missing key fails.
  EXPECT_EQ(titles[0], json::parse(R"({"event":"title","list":"new","title":"新建 数量:3","count":3})"));
  EXPECT_EQ(titles[1]["count"], 1);
  EXPECT_EQ(titles[2]["title"], "删除 数量:1");
  const json& summary = events.back();
  EXPECT_EQ(summary["event"], "summary");
  EXPECT_EQ(summary["command"], "check");
  EXPECT_EQ(summary["outcome"], "completed");
  EXPECT_EQ(summary["exit_status"], 0);
  // The folder was given without a trailing slash and is reported with one.
  EXPECT_EQ(summary["source"], tree.Path("src") + "/");
  EXPECT_EQ(summary["new"], 3);
  EXPECT_EQ(summary["update"], 1);
  EXPECT_EQ(summary["delete"], 1);
  EXPECT_EQ(summary["plan_saved"], true);
}

TEST_F(CliOutput, SyncJsonTellsEachDoneAndFailedEntryWithTheSystemsReason) {
  tree.Add({{"ro.txt", "new", kNew}}, "src");
  tree.Add({{"ro.txt", "old", kOld}}, "dst");
  // The target file is read-only and its source is newer, so Check lists it as an update, which
  // Sync with --keep-readonly must then fail.
  ASSERT_EQ(chmod(tree.Path("dst/ro.txt").c_str(), 0444), 0);
  // Check has to come before the list is rewritten below, as it writes the plan itself. The
  // rewritten list no longer holds sub/ or sub/b.txt, so neither is among the entries done.
  ASSERT_EQ(Check().exit_code, 0);
  // A line that reaches outside the target fails as well.
  ASSERT_TRUE(PlanStore(Plan()).WriteList(ResultList::New, {"a.txt", "../escape.txt"}));
  const ProcessResult r = Sync({"--yes", "--delete", "--keep-readonly", "--json"});
  EXPECT_EQ(r.exit_code, 1);
  const std::vector<json> events = Events(r.out);
  // Entries are done list by list: new, update, delete. A failure in one list doesn't stop the
  // rest, since gone.txt is still deleted after ro.txt has failed.
  EXPECT_THAT(Entries(events, "done"), ElementsAre("new a.txt", "update changed.txt", "delete gone.txt"));
  EXPECT_EQ(Only(events, "done")[0]["path"], tree.Path("dst/a.txt"));
  const std::vector<json> failed = Only(events, "failed");
  // The indexes below need both failures. The one from the new list comes first, for the same
  // reason of order.
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0]["entry"], "../escape.txt");
  EXPECT_EQ(failed[0]["reason"], "路径超出根目录");
  EXPECT_EQ(failed[0]["errno"], EINVAL);
  EXPECT_EQ(failed[1]["list"], "update");
  EXPECT_EQ(failed[1]["entry"], "ro.txt");
  EXPECT_EQ(failed[1]["path"], tree.Path("dst/ro.txt"));
  EXPECT_EQ(failed[1]["errno"], EACCES);
  EXPECT_EQ(failed[1]["strerror"], "Permission denied");
  const std::vector<json> titles = Only(events, "title");
  ASSERT_EQ(titles.size(), 3u);
  EXPECT_EQ(titles[1], json::parse(R"({"event":"title","list":"update","title":"更新 完成:1/2 失败:1","done":1,)"
                                   R"("failed":1,"left":1})"));
  EXPECT_EQ(events.back()["done"], 3);
  EXPECT_EQ(events.back()["failed"], 2);
  // Failed entries stay left over: five were planned, three were done, and the two that failed are
  // counted both as failed and as left.
  EXPECT_EQ(events.back()["left"], 2);
  EXPECT_EQ(events.back()["exit_status"], 1);
  // Standard error still names each failure for people.
  EXPECT_THAT(r.err, HasSubstr("tandra-cli: 失败  更新 " + tree.Path("dst/ro.txt") + ": 只读文件: "));
}

TEST_F(CliOutput, NamesThatAreNotUtf8ComeBackByteForByteFromTheJson) {
  // The names are decoded by Python, so without it there is no independent reader to compare with.
  if (RunProcess({"python3", "-c", "pass"}).exit_code != 0) GTEST_SKIP() << "python3 is not installed";
  // In turn: bytes that never occur in UTF-8, Latin-1 letters, a three-byte sequence cut after two
  // bytes, a noncharacter that is valid UTF-8, and control characters that JSON must escape.
  const std::string names[] = {"bad\xff\xfe.txt", "latin1-\xe9t\xe9.txt", "cut-\xe4\xb8.txt",
                               "marker-\xef\xb7\x90.txt", "tab\tand\x1b[31mred.txt"};
  for (const std::string& name : names) tree.Add({{name, "x"}}, "src");
  const ProcessResult r = Check({"--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Decoded by another program's JSON reader, with the documented rule.
  const std::string decode =
      "import json, sys\n"
      "for line in sys.stdin:\n"
      "    e = json.loads(line)\n"
      "    if e['event'] == 'listed':\n"
      "        sys.stdout.buffer.write(e['entry'].encode('utf-8', 'surrogateescape') + b'\\n')\n";
  // The rule maps a byte that can't be decoded to a lone surrogate: 0xff travels as U+DCFF, and
  // encoding with surrogateescape turns it back into 0xff. The program's output is passed to
  // Python as standard input.
  const ProcessResult decoded = RunProcess({"python3", "-c", decode}, r.out);
  ASSERT_EQ(decoded.exit_code, 0) << decoded.err;
  // Splitting into lines works because none of the names holds a newline.
  const std::vector<std::string> entries = SplitLines(decoded.out);
  for (const std::string& name : names) EXPECT_THAT(entries, ::testing::Contains(name));
  // The plan keeps the bytes too.
  for (const std::string& name : names) {
    EXPECT_THAT(PlanStore(Plan()).ReadList(ResultList::New).value(), ::testing::Contains(name));
  }
}

TEST_F(CliOutput, QuietPrintsOnlyErrors) {
  ProcessResult check = Check({"-q"});
  EXPECT_EQ(check.exit_code, 0);
  EXPECT_THAT(check.out, IsEmpty());
  EXPECT_THAT(check.err, IsEmpty());
  tree.Add({{"ro.txt", "new", kNew}}, "src");
  tree.Add({{"ro.txt", "old", kOld}}, "dst");
  ASSERT_EQ(chmod(tree.Path("dst/ro.txt").c_str(), 0444), 0);
  // Check runs again because the first plan was made before ro.txt existed. The long spelling of
  // the option is covered along the way.
  ASSERT_EQ(Check({"--quiet"}).exit_code, 0);
  const ProcessResult sync = Sync({"--yes", "-q", "--keep-readonly"});
  EXPECT_EQ(sync.exit_code, 1);
  EXPECT_THAT(sync.out, IsEmpty());
  // The whole of standard error is compared, so quiet mode may print the failure but no title or
  // count beside it.
  EXPECT_EQ(sync.err, "tandra-cli: 失败  更新 " + tree.Path("dst/ro.txt") + ": 只读文件: " + tree.Path("dst/ro.txt") +
                          "\n");
  EXPECT_EQ(tree.Read("dst/a.txt"), "new");  // the work is done all the same
}

TEST_F(CliOutput, VerboseTellsWhyEachEntryWasListed) {
  // "clash" and "folder" are a file on one side and a folder on the other, one each way round.
  // "newer.txt" has its newer copy in the target, so the rule "older" passes it over while "newer"
  // and "different" take it.
  tree.Add({{"clash", "a file in the source"}, {"newer.txt", "s", kOld}, {"folder/x.txt", "x"}}, "src");
  tree.Add({{"clash/inside.txt", "c"}, {"newer.txt", "t", kNew}, {"folder", "a file in the target"}}, "dst");
  struct Case {
    std::string rule;
    std::vector<std::string> lines;  // expected among the output
  };
  // Only the date is given. The lines are matched by their beginning, so the time of day that
  // follows isn't checked.
  const std::string older = "(target 2020-01-01 ", newer = "(target 2024-03-01 ";
  const Case cases[] = {
      {"older",
       {"新建 a.txt: not in the target", "新建 sub/: not in the target", "新建 clash: the target has a folder there",
        "新建 folder/: the target has a file there", "删除 gone.txt: not in the source",
        "删除 clash/: the source has a file there", "删除 folder: the source has a folder there",
        "更新 changed.txt: the target file is older " + older}},
      {"newer", {"更新 newer.txt: the target file is newer " + newer}},
      {"different", {"更新 changed.txt: the times differ " + older, "更新 newer.txt: the times differ " + newer}},
      {"always", {"更新 same.txt: the rule takes every file both trees hold (target 2020-01-01 "}},
  };
  for (const Case& c : cases) {
    const ProcessResult r = Check({"-v", "--rule", c.rule});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::vector<std::string> out = SplitLines(r.out);
    for (const std::string& expected : c.lines) {
      EXPECT_THAT(out, ::testing::Contains(::testing::StartsWith(expected))) << c.rule << ": " << expected;
    }
    // One reason line per list line, between the first log line and the end.
    const PlanStore plan(Plan());
    size_t listed = 0;
    for (ResultList list : {ResultList::New, ResultList::Update, ResultList::Delete}) {
      listed += plan.ReadList(list).value().size();
    }
    // Ten lines of the output are not reasons. Adding or dropping a line of the plain check output
    // changes this number, whatever the rule.
    EXPECT_EQ(out.size(), listed + 10) << r.out;
  }
  // Without -v the output has no reasons.
  EXPECT_THAT(Check().out, Not(HasSubstr("not in the target")));
}

TEST_F(CliOutput, DryRunSaysWhatItWouldDoAndChangesNothing) {
  ASSERT_EQ(Check().exit_code, 0);
  // The added "/etc/passwd" is a line that points outside the target. It gives the dry run an
  // entry that it must foresee as failing.
  ASSERT_TRUE(PlanStore(Plan()).WriteList(ResultList::New, {"a.txt", "sub/", "sub/b.txt", "/etc/passwd"}));
  const std::vector<std::string> tree_before = tree.List();
  std::vector<std::string> plan_before;
  // The names alone would not show a rewritten list, so the contents of the plan's files are kept
  // for comparison too.
  for (const std::string& name : tree.List("plan")) plan_before.push_back(tree.Read("plan/" + name));
  // No --yes needed: nothing is to be confirmed.
  const ProcessResult r = Sync({"--dry-run", "--delete"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The 4 B are the three bytes of a.txt and the one of sub/b.txt; the folder adds none, and the
  // last entry is the one of unknown size. Of the six entries in all, five would be done: three
  // new, one updated and one deleted.
  EXPECT_EQ(r.out, "目标文件夹: " + tree.Path("dst/") + "\n" +                                   //
                       "新建: 4 个, 4 B (另有 1 个文件大小未知)\n" +                           //
                       "更新: 1 个, 2 B\n" +                                                   //
                       "删除: 1 个, 1 B\n" +                                                   //
                       "would create " + tree.Path("dst/a.txt") + "\n" +                           //
                       "would create " + tree.Path("dst/sub/") + "\n" +                        //
                       "would create " + tree.Path("dst/sub/b.txt") + "\n" +                   //
                       "would fail to create " + tree.Path("dst//etc/passwd") + ": 路径超出根目录\n" +  //
                       "would update " + tree.Path("dst/changed.txt") + "\n" +                 //
                       "would delete " + tree.Path("dst/gone.txt") + "\n" +                    //
                       "dry run: 5 entries would be done, 1 would fail; nothing was changed\n");
  EXPECT_THAT(r.err, IsEmpty());
  EXPECT_EQ(tree.List(), tree_before);
  std::vector<std::string> plan_after;
  for (const std::string& name : tree.List("plan")) plan_after.push_back(tree.Read("plan/" + name));
  EXPECT_EQ(plan_after, plan_before);

  // In deploy mode the paths are the deploy folder's, and nothing is deleted.
  tree.Add({{"pub/"}});
  // --delete is passed on purpose: the events must hold no deletion all the same, which leaves
  // four entries where the run above had five.
  const std::vector<json> events = Events(Sync({"-n", "--json", "--delete", "--deploy", tree.Path("pub")}).out);
  EXPECT_THAT(Entries(events, "would"), ElementsAre("new a.txt", "new sub/", "new sub/b.txt", "update changed.txt"));
  EXPECT_EQ(Only(events, "would")[3]["path"], tree.Path("pub/changed.txt"));
  EXPECT_THAT(Entries(events, "would-fail"), ElementsAre("new /etc/passwd"));
  // A dry run sends no log events.
  EXPECT_THAT(Only(events, "log"), IsEmpty());
  EXPECT_EQ(events.back()["dry_run"], true);
  EXPECT_EQ(events.back()["done"], 4);
  // The only change allowed is the folder the test itself has added. The expected list is sorted
  // again because it is compared with List() element by element.
  EXPECT_EQ(tree.List(), [&] {
    std::vector<std::string> with_pub = tree_before;
    with_pub.push_back("pub/");
    std::sort(with_pub.begin(), with_pub.end());
    return with_pub;
  }());
}

TEST_F(CliOutput, RefusalsGoToStandardErrorNamingThePath) {
  tree.Add({{"locked-plan/"}});
  struct Case {
    std::vector<std::string> args;
    std::string told;
  };
  const std::string src = tree.Path("src"), dst = tree.Path("dst");
  // A path is quoted back as it was typed, without a trailing slash. The second case has the
  // target inside the source, which is refused just as equal folders are.
  const Case cases[] = {
      {{"check", "--source", tree.Path("missing"), "--target", dst, "--plan", Plan()},
       "tandra-cli: 源文件夹不存在或无法读取!: " + tree.Path("missing")},
      {{"check", "--source", src, "--target", src + "/sub", "--plan", Plan()},
       "tandra-cli: 源文件夹与目标文件夹不能相同或互相包含!: " + src + " and " + src + "/sub"},
      {{"check", "--target", dst, "--plan", Plan()},
       "tandra-cli: 请选择源文件夹!: no source folder given (--source)"},
      {{"check", "--source", src, "--target", dst, "--plan", Plan(), "--rule", "oldest"},
       "tandra-cli: --rule: expected older, newer, different, always or 0-3, got \"oldest\""},
      {{"sync", "--plan", tree.Path("typo"), "--yes"}, "tandra-cli: 请先执行检查!: " + tree.Path("typo") + " holds no Check"},
      // Told before the question that no terminal could take.
      {{"sync", "--plan", tree.Path("typo")}, "tandra-cli: 请先执行检查!: " + tree.Path("typo") + " holds no Check"},
      {{"sync", "--plan", tree.Path("typo"), "--dry-run"},
       "tandra-cli: 请先执行检查!: " + tree.Path("typo") + " holds no Check"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {kCli};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const ProcessResult r = RunProcess(argv);
    EXPECT_EQ(r.exit_code, 2) << c.told;
    // Standard error holds this one line and nothing else, so these refusals come without the
    // "Try" hint that a mistyped command line gets.
    EXPECT_EQ(r.err, c.told + "\n");
    EXPECT_THAT(r.out, IsEmpty()) << c.told;
    // Under --json the refusal ends the events as well.
    argv.push_back("--json");
    const ProcessResult j = RunProcess(argv);
    EXPECT_EQ(j.err, c.told + "\n");
    const std::vector<json> events = Events(j.out);
    // The refusal is the only event: no log line or title may come before it. Stopping here also
    // protects the reads of events[0].
    ASSERT_EQ(events.size(), 1u) << j.out;
    EXPECT_EQ(events[0]["outcome"], "refused");
    // The event carries the message without the program's name: the first 12 characters,
    // "tandra-cli: ", are cut off.
    EXPECT_EQ(events[0]["error"], c.told.substr(std::string("tandra-cli: ").size()));
    EXPECT_EQ(events[0]["exit_status"], 2);
  }
  // Checked before the successful Check below, which does create the plan. Up to here every
  // command was refused, so none may have left the folder behind.
  EXPECT_FALSE(tree.Exists("plan"));
  // The deploy folder of a Sync, by the same rule.
  ASSERT_EQ(Check().exit_code, 0);
  const ProcessResult deploy = Sync({"--yes", "--deploy", tree.Path("src/sub")});
  EXPECT_EQ(deploy.exit_code, 2);
  // The source is shown with a trailing slash here, unlike in the Check cases, because Sync has it
  // from the plan and not from the command line.
  EXPECT_EQ(deploy.err, "tandra-cli: 发布目录与源文件夹不能相同或互相包含!: " + tree.Path("src/sub") + " and " +
                            tree.Path("src/") + "\n");
}

TEST_F(CliOutput, APipeGetsEachLineAsItIsWritten) {
  TANDRA_SKIP_WITHOUT_TEST_HOOKS();
  // Held at its second poll (the first entry), the Check has written its
  // first log line: a reader at the other end of the pipe has it already.
  test::HeldProcess check({kCli, "check", "--source", tree.Path("src"), "--target", tree.Path("dst"), "--plan",
                           Plan()},
                          {}, "poll-2", /*out_to_pipe=*/true);
  ASSERT_TRUE(check.WaitUntilHeld());
  // Output to a pipe is commonly held back until a buffer fills or the program ends. The line must
  // be readable while the process is still held, and nothing may follow it yet.
  EXPECT_EQ(check.OutputSoFar(), "■ 检查...\n");
  // The Check has to finish before the Sync below starts, as that works from the plan it writes.
  EXPECT_EQ(check.Wait().exit_code, 0);

  // A Sync held once it has told its second entry has written it.
  test::HeldProcess sync({kCli, "sync", "--plan", Plan(), "--yes", "--json"}, {}, "done-2",
                         /*out_to_pipe=*/true);
  ASSERT_TRUE(sync.WaitUntilHeld());
  // A line that had arrived only in part would make the parse throw, so this also shows that
  // events reach the pipe whole.
  const std::vector<json> so_far = Events(sync.OutputSoFar());
  // The plan holds four new and updated entries, so two of them show a run caught midway and not
  // one that had already ended.
  EXPECT_EQ(Only(so_far, "done").size(), 2u) << sync.OutputSoFar();
  EXPECT_EQ(sync.Wait().exit_code, 0);
}

}  // namespace
}  // namespace tandra::cli
