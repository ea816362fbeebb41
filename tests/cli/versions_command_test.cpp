// tandra-cli sync with versions, and the versions command, as real processes.
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/plan_store.h"
#include "tests/support/run_process.h"
#include "tests/support/temp_tree.h"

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
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

const std::string kCli = TANDRA_CLI_PATH;

// Expects one JSON object on each line of output. json::parse throws on a line that is not JSON,
// so stray text among the events fails the test that called this.
std::vector<json> Events(const std::string& out) {
  std::vector<json> events;
  for (const std::string& line : SplitLines(out)) events.push_back(json::parse(line));
  return events;
}

// Each test gets a tree of its own, with the source in src, the target in dst and the plan beside
// them. Check writes the plan that Sync then carries out, so a test has to run Check again after
// it changes files, or Sync works from a stale plan.
struct CliVersions : ::testing::Test {
  TempTree tree;
  std::string Plan() const { return tree.Path("plan"); }
  std::string Versions() const { return tree.Path("dst/.tandra-versions"); }

  ProcessResult Check() {
    return RunProcess({kCli, "check", "--source", tree.Path("src"), "--target", tree.Path("dst"), "--plan", Plan()});
  }
  // Takes no source or target: both come from the plan that the last Check left. The result is
  // returned unchecked, since some tests expect a failure.
  ProcessResult Sync(std::vector<std::string> extra) {
    std::vector<std::string> argv = {kCli, "sync", "--plan", Plan(), "--yes"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return RunProcess(argv);
  }
  // An overload of Versions() that runs the command instead of naming the folder. The subcommand
  // is the first of `args`.
  ProcessResult Versions(std::vector<std::string> args) {
    std::vector<std::string> argv = {kCli, "versions"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv);
  }
  // The dated folders, as `versions list` prints them (the name before the two blanks).
  std::vector<std::string> Listed(const std::string& target = "", const std::vector<std::string>& more = {}) {
    // An empty `target` stands for the dst folder of this tree.
    std::vector<std::string> args = {"list", "--target", target.empty() ? tree.Path("dst") : target};
    args.insert(args.end(), more.begin(), more.end());
    const ProcessResult r = Versions(args);
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and does not
    // compile in a function that returns one.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> names;
    // A dated name holds a single blank itself, so the cut is at the first two: "2020-01-01 000000
    // 2 files, 12 bytes" gives "2020-01-01 000000". A line without two blanks is kept whole.
    for (const std::string& line : SplitLines(r.out)) names.push_back(line.substr(0, line.find("  ")));
    return names;
  }
  // One Sync that replaces and deletes, with `extra` options.
  ProcessResult ChangeAndSync(const std::string& generation, std::vector<std::string> extra) {
    // `generation` has to be a decimal number, or std::stoll throws. It also sets the time of the
    // source file: "1" gives one second past midnight on 2024-01-01 and "2" two seconds, so a
    // later generation is newer than the one before and is copied again.
    tree.Add({{"doc.txt", "doc " + generation, UtcNs(2024, 1, 1, 0, 0, 0) + std::stoll(generation) * 1'000'000'000}},
             "src");
    // Needed on the first call only. Later calls find the doc.txt that the previous sync copied,
    // and replace that.
    if (!tree.Exists("dst/doc.txt")) tree.Add({{"doc.txt", "first", UtcNs(2023, 1, 1, 0, 0, 0)}}, "dst");
    // This name exists in the target alone, so --delete removes it. One call thus yields two old
    // files to keep: the replaced doc.txt and the deleted extra file.
    tree.Add({{"extra-" + generation + ".txt", "extra " + generation}}, "dst");
    EXPECT_EQ(Check().exit_code, 0);
    extra.push_back("--delete");
    return Sync(extra);
  }
};

TEST_F(CliVersions, SyncKeepsWhatItReplacesAndDeletesAndListAndRestoreBringItBack) {
  ASSERT_EQ(ChangeAndSync("1", {"--backup"}).exit_code, 0);
  const std::vector<std::string> dated = Listed();
  ASSERT_EQ(dated.size(), 1u);
  EXPECT_THAT(dated[0], MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{6}"));
  const ProcessResult list = Versions({"list", "--target", tree.Path("dst")});
  // 12 bytes are the 5 of "first" and the 7 of "extra 1". Comparing the whole output also shows
  // that there is no other line.
  EXPECT_EQ(list.out, dated[0] + "  2 files, 12 bytes\n");
  EXPECT_EQ(tree.Read("dst/.tandra-versions/" + dated[0] + "/doc.txt"), "first");
  EXPECT_EQ(tree.Read("dst/.tandra-versions/" + dated[0] + "/extra-1.txt"), "extra 1");
  EXPECT_THAT(SplitLines(tree.Read("plan/run.log")),
              ::testing::Contains("【旧版本】" + tree.Path("dst/.tandra-versions/" + dated[0] + "/")));

  // The deleted file comes back at once; the replaced one is newer in the
  // target and stays unless forced.
  const ProcessResult restore = Versions({"restore", dated[0], "--target", tree.Path("dst")});
  // Status 1 and not 0, because one of the two files was left alone: the doc.txt in the target is
  // of 2024, its version of 2023.
  EXPECT_EQ(restore.exit_code, 1);
  EXPECT_THAT(restore.out, HasSubstr("----  恢复 " + tree.Path("dst/extra-1.txt") + "\n"));
  EXPECT_THAT(restore.out, HasSubstr("跳过  恢复 " + tree.Path("dst/doc.txt") + "\n"));
  EXPECT_THAT(restore.err, HasSubstr("--force"));
  EXPECT_EQ(tree.Read("dst/extra-1.txt"), "extra 1");
  EXPECT_EQ(tree.Read("dst/doc.txt"), "doc 1");

  // Naming doc.txt limits the restore to that file, and --force lets the older version replace the
  // newer file.
  const ProcessResult forced = Versions({"restore", dated[0], "doc.txt", "--target", tree.Path("dst"), "--force"});
  ASSERT_EQ(forced.exit_code, 0) << forced.err;
  EXPECT_EQ(tree.Read("dst/doc.txt"), "first");
  // What the restore replaced is a version of its own now.
  const std::vector<std::string> after = Listed();
  // A dated name counts in whole seconds, yet the restore has to get a folder of its own even if
  // it runs within the same second as the sync. The older folder is listed first.
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0], dated[0]);
  EXPECT_THAT(forced.out, HasSubstr("【旧版本】" + tree.Path("dst/.tandra-versions/" + after[1] + "/")));
  EXPECT_EQ(tree.Read("dst/.tandra-versions/" + after[1] + "/doc.txt"), "doc 1");
  // The next Check sees neither folder of versions.
  ASSERT_EQ(Check().exit_code, 0);
  // The restored extra-1.txt is again missing from the source, so it belongs on this list. Files
  // below .tandra-versions are missing there too, and would show up here if Check walked into that
  // folder.
  EXPECT_THAT(PlanStore(Plan()).ReadList(ResultList::Delete).value(), ElementsAre("extra-1.txt"));
}

TEST_F(CliVersions, KeepVersionsBoundsTheDatedFoldersAtTheEndOfEachSync) {
  // Dated folders of earlier runs, oldest first.
  for (const char* name : {"2020-01-01 000000", "2020-01-02 000000", "2020-01-03 000000"}) {
    tree.Add({{std::string(".tandra-versions/") + name + "/old.txt", name}}, "dst");
  }
  // The folder that this sync makes counts towards the two. Of the four then present, the two
  // oldest go, which leaves 2020-01-03 and the new one.
  const ProcessResult r = ChangeAndSync("1", {"--backup", "--keep-versions", "2"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("----  清理旧版本 " + Versions() + "/2020-01-01 000000/\n"));
  const std::vector<std::string> left = Listed();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0], "2020-01-03 000000");
  // By days: the folders of 2020 are years old.
  ASSERT_EQ(ChangeAndSync("2", {"--backup", "--keep-versions", "30d"}).exit_code, 0);
  // The last folder of 2020 outlived the limit by count, so its absence now is the work of the
  // limit by age.
  for (const std::string& name : Listed()) EXPECT_THAT(name, Not(HasSubstr("2020-"))) << name;
  EXPECT_EQ(Listed().size(), 2u);  // the two runs of now
}

// Saves the options as a setting, runs check and sync from it, and then overrides it on the
// command line. The steps build on each other: each later sync needs a newer a.txt in the source,
// or there would be nothing to replace.
TEST_F(CliVersions, AGivenFolderOfVersionsAndTheSettingsKeys) {
  const std::string ini = tree.Path("tandra.ini");
  const ProcessResult saved = RunProcess({kCli, "settings", "save", "job", "--ini", ini, "--source", tree.Path("src"),
                                          "--target", tree.Path("dst"), "--backup-dir", tree.Path("old versions"),
                                          "--keep-versions", "5", "--durable"});
  ASSERT_EQ(saved.exit_code, 0) << saved.err;
  // --backup was not given to the save: naming a folder with --backup-dir is enough to turn Backup
  // on.
  const ProcessResult shown = RunProcess({kCli, "settings", "show", "job", "--ini", ini});
  EXPECT_THAT(shown.out, HasSubstr("\nBackup=True\nBackupDir=" + tree.Path("old versions") +
                                   "\nKeepVersions=5\nDurable=True\n"));
  tree.Add({{"a.txt", "new", UtcNs(2024, 1, 1, 0, 0, 0)}}, "src");
  tree.Add({{"a.txt", "old", UtcNs(2023, 1, 1, 0, 0, 0)}}, "dst");
  ASSERT_EQ(RunProcess({kCli, "check", "--setting", "job", "--ini", ini, "--plan", Plan()}).exit_code, 0);
  const ProcessResult r = Sync({"--setting", "job", "--ini", ini});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The versions go to the given folder instead of the default one, not to both.
  EXPECT_FALSE(tree.Exists("dst/.tandra-versions"));
  const std::vector<std::string> dated = Listed(tree.Path("dst"), {"--setting", "job", "--ini", ini});
  ASSERT_EQ(dated.size(), 1u);
  EXPECT_EQ(tree.Read("old versions/" + dated[0] + "/a.txt"), "old");
  // The same folder is found whether it comes from the setting or from the command line.
  EXPECT_EQ(Listed(tree.Path("dst"), {"--backup-dir", tree.Path("old versions")}), dated);
  // --no-backup overrides the setting.
  tree.Add({{"a.txt", "newer", UtcNs(2024, 2, 1, 0, 0, 0)}}, "src");
  ASSERT_EQ(Check().exit_code, 0);
  ASSERT_EQ(Sync({"--setting", "job", "--ini", ini, "--no-backup"}).exit_code, 0);
  // Still the one folder of the first sync: the old a.txt was replaced without a version being
  // kept.
  EXPECT_EQ(Listed(tree.Path("dst"), {"--setting", "job", "--ini", ini}).size(), 1u);
  // A folder inside the target is refused before anything is done.
  tree.Add({{"a.txt", "newest", UtcNs(2024, 3, 1, 0, 0, 0)}}, "src");
  ASSERT_EQ(Check().exit_code, 0);
  const ProcessResult inside = Sync({"--backup-dir", tree.Path("dst/v")});
  EXPECT_EQ(inside.exit_code, 2);
  EXPECT_THAT(inside.err, HasSubstr("tandra-cli: 版本目录不能是目标文件夹或在其中!: " + tree.Path("dst/v")));
  // "newer" is what the sync before this one copied. Finding it unchanged shows that the refusal
  // came before the copy of "newest".
  EXPECT_EQ(tree.Read("dst/a.txt"), "newer");
}

TEST_F(CliVersions, KeepVersionsNeverRemovesATargetThatBearsADatedNameInTheFolderOfVersions) {
  // The target lies directly in the folder given for versions and has a name of the dated form, so
  // by its name alone it could pass for an old version.
  const std::string target = tree.Path("bk/2020-01-01 000000");
  tree.Add({{"a.txt", "new", UtcNs(2024, 1, 1, 0, 0, 0)}}, "src");
  tree.Add({{"bk/2020-01-01 000000/a.txt", "old", UtcNs(2023, 1, 1, 0, 0, 0)},
            {"bk/2020-01-01 000000/only-here.txt", "the user's"},
            {"bk/2020-01-02 000000/b.txt", "a folder of the user's with a dated name"}});
  ASSERT_EQ(RunProcess({kCli, "check", "--source", tree.Path("src"), "--target", target, "--plan", Plan()}).exit_code,
            0);
  // With a limit of 1, both dated names would be due for cleaning if the name decided.
  // only-here.txt is also missing from the source, which makes it a candidate for --delete; it has
  // to survive both. The exit status is not checked, but the output is shown if the file is gone.
  const ProcessResult r = Sync({"--backup-dir", tree.Path("bk"), "--keep-versions", "1", "--delete"});
  EXPECT_EQ(tree.Read("bk/2020-01-01 000000/only-here.txt"), "the user's") << r.out << r.err;
  EXPECT_EQ(tree.Read("bk/2020-01-02 000000/b.txt"), "a folder of the user's with a dated name");
  EXPECT_THAT(r.out, Not(HasSubstr("清理旧版本")));
}

TEST_F(CliVersions, ListAndRestoreNeverGoThroughALinkedDatedFolder) {
  ASSERT_EQ(ChangeAndSync("1", {"--backup"}).exit_code, 0);
  // at() throws on an empty list, where [] would be undefined behaviour.
  const std::string dated = Listed().at(0);
  // A private folder elsewhere, planted as a dated folder of the target.
  tree.Add({{"private/extra-1.txt", "secret"}});
  ASSERT_EQ(chmod(tree.Path("private").c_str(), 0700), 0);
  // The real dated folder has to move away first, since symlink fails when the name is already
  // taken.
  ASSERT_EQ(rename((Versions() + "/" + dated).c_str(), tree.Path("moved").c_str()), 0);
  ASSERT_EQ(symlink(tree.Path("private").c_str(), (Versions() + "/" + dated).c_str()), 0);
  EXPECT_THAT(Listed(), IsEmpty());
  // The linked folder holds an extra-1.txt, the name that the sync deleted from the target, so
  // following the link would bring "secret" into dst. --force rules out that the file stays away
  // merely because of its age.
  const ProcessResult restore = Versions({"restore", dated, "--target", tree.Path("dst"), "--force"});
  EXPECT_NE(restore.exit_code, 0);
  EXPECT_THAT(restore.err, HasSubstr(Versions() + "/" + dated + "/"));
  EXPECT_FALSE(tree.Exists("dst/extra-1.txt"));
}

TEST_F(CliVersions, RefusalsOfBadArguments) {
  tree.Add({{"src/"}, {"dst/.tandra-versions/2024-01-01 000000/a.txt", "a"}});
  // A valid plan has to exist, so that the sync cases are refused for their options and not for
  // want of a plan.
  ASSERT_EQ(Check().exit_code, 0);
  struct Case {
    std::vector<std::string> argv;
    std::string says;
  };
  // The restore cases differ in kind: a well-formed name with no such folder, a name not of the
  // dated form, and a path that climbs out of the target from a folder that does exist.
  const Case cases[] = {
      {{kCli, "sync", "--plan", Plan(), "--yes", "--keep-versions", "ten"}, "--keep-versions"},
      {{kCli, "sync", "--plan", Plan(), "--yes", "--backup", "--no-backup"}, "--no- form"},
      {{kCli, "sync", "--plan", Plan(), "--yes", "--durable", "--no-durable"}, "--no- form"},
      {{kCli, "versions", "restore", "2024-01-02 000000", "--target", tree.Path("dst")}, "2024-01-02 000000"},
      {{kCli, "versions", "restore", "notes", "--target", tree.Path("dst")}, "not the name of a dated folder"},
      {{kCli, "versions", "restore", "2024-01-01 000000", "../escape", "--target", tree.Path("dst")},
       "not a path inside the target"},
      {{kCli, "versions", "list"}, "--target"},
  };
  for (const Case& c : cases) {
    const ProcessResult r = RunProcess(c.argv);
    // Status 2 marks a command refused as a whole; a restore that ran but left files alone ends
    // with 1.
    EXPECT_EQ(r.exit_code, 2) << c.says << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.says));
  }
  EXPECT_EQ(tree.Read("dst/.tandra-versions/2024-01-01 000000/a.txt"), "a");
  // A target without versions lists nothing.
  tree.Add({{"bare/"}});
  const ProcessResult none = Versions({"list", "--target", tree.Path("bare")});
  EXPECT_EQ(none.exit_code, 0);
  EXPECT_EQ(none.out, "");
}

TEST_F(CliVersions, ListAndRestoreWriteAsTheOtherCommandsDoUnderJsonAndQuiet) {
  ASSERT_EQ(ChangeAndSync("1", {"--backup"}).exit_code, 0);
  const std::string dated = Listed().at(0);
  const std::string dst = tree.Path("dst") + "/";

  const ProcessResult list = Versions({"list", "--target", tree.Path("dst"), "--json"});
  ASSERT_EQ(list.exit_code, 0) << list.err;
  std::vector<json> events = Events(list.out);
  // One event for the single dated folder, then the summary that closes the output.
  ASSERT_EQ(events.size(), 2u) << list.out;
  EXPECT_EQ(events[0]["event"], "version");
  EXPECT_EQ(events[0]["name"], dated);
  EXPECT_EQ(events[0]["path"], Versions() + "/" + dated + "/");
  EXPECT_EQ(events[0]["files"], 2);
  EXPECT_EQ(events[0]["bytes"], 12);
  EXPECT_EQ(events[1]["event"], "summary");
  EXPECT_EQ(events[1]["command"], "versions list");
  EXPECT_EQ(events[1]["outcome"], "completed");
  EXPECT_EQ(events[1]["target"], dst);
  EXPECT_EQ(events[1]["folders"], 1);
  EXPECT_EQ(events[1]["exit_status"], 0);
  const ProcessResult quiet_list = Versions({"list", "--target", tree.Path("dst"), "-q"});
  EXPECT_EQ(quiet_list.exit_code, 0);
  EXPECT_THAT(quiet_list.out, IsEmpty());
  EXPECT_THAT(quiet_list.err, IsEmpty());

  // One file restored, one newer in the target, one not in the dated folder:
  // each an event; the two left alone are errors on standard error.
  const ProcessResult restore = Versions(
      {"restore", dated, "extra-1.txt", "doc.txt", "nothing.txt", "--target", tree.Path("dst"), "--json"});
  EXPECT_EQ(restore.exit_code, 1);
  // The whole of standard error is compared, so the order counts too: the file kept as newer is
  // reported before the name that was not found.
  EXPECT_EQ(restore.err, "tandra-cli: 跳过  恢复 " + dst + "doc.txt: newer than its version, kept (--force replaces it)\n"
                         "tandra-cli: not in " + dated + ": nothing.txt\n");
  events = Events(restore.out);
  ASSERT_EQ(events.size(), 4u) << restore.out;
  std::vector<std::string> told;
  // Stops before the last event, which is the summary. Writing i + 1 < size() also avoids the
  // wrap-around of size() - 1 on an empty list.
  for (size_t i = 0; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i]["event"], "restore");
    told.push_back(events[i]["path"].get<std::string>() + " " + events[i]["outcome"].get<std::string>());
  }
  // The order of the restore events is left open, unlike that of the error lines above.
  EXPECT_THAT(told, UnorderedElementsAre(dst + "extra-1.txt restored", dst + "doc.txt kept-newer",
                                         dst + "nothing.txt not-found"));
  const json& summary = events.back();
  EXPECT_EQ(summary["command"], "versions restore");
  EXPECT_EQ(summary["outcome"], "completed");
  EXPECT_EQ(summary["restored"], 1);
  EXPECT_EQ(summary["not_restored"], 2);
  EXPECT_EQ(summary["exit_status"], 1);
  EXPECT_EQ(tree.Read("dst/extra-1.txt"), "extra 1");

  // -q: the errors only.
  const ProcessResult quiet = Versions({"restore", dated, "--target", tree.Path("dst"), "-q"});
  // The status stays 1 under -q, as doc.txt is still newer in the target; silence on standard
  // output does not hide the failure from a script.
  EXPECT_EQ(quiet.exit_code, 1);
  EXPECT_THAT(quiet.out, IsEmpty());
  EXPECT_EQ(quiet.err, "tandra-cli: 跳过  恢复 " + dst + "doc.txt: newer than its version, kept (--force replaces it)\n");

  // A refusal: on standard error, and under --json the summary ends the events.
  struct Case {
    std::vector<std::string> args;
    std::string told;
  };
  // Both are refused before any file is touched. `told` is the message without the "tandra-cli: "
  // prefix, since the JSON summary carries it bare.
  const Case refusals[] = {
      {{"list", "--target", tree.Path("typo")}, "no such target folder: " + tree.Path("typo") + "/"},
      {{"restore", "notes", "--target", tree.Path("dst")}, "not the name of a dated folder: notes"},
  };
  // Runs each refusal twice, as text and with --json. The line on standard error has to be the
  // same both times; --json adds the summary and does not replace the error.
  for (const Case& c : refusals) {
    std::vector<std::string> args = c.args;
    const ProcessResult text = Versions(args);
    EXPECT_EQ(text.exit_code, 2) << c.told;
    EXPECT_EQ(text.err, "tandra-cli: " + c.told + "\n");
    EXPECT_THAT(text.out, IsEmpty());
    args.push_back("--json");
    const ProcessResult j = Versions(args);
    EXPECT_EQ(j.err, "tandra-cli: " + c.told + "\n");
    events = Events(j.out);
    ASSERT_EQ(events.size(), 1u) << j.out;
    EXPECT_EQ(events[0]["outcome"], "refused");
    EXPECT_EQ(events[0]["error"], c.told);
    EXPECT_EQ(events[0]["exit_status"], 2);
  }
  // The two options contradict each other, and the refusal comes as status 2 instead of one of
  // them winning.
  const ProcessResult both = Versions({"list", "--target", tree.Path("dst"), "-q", "--json"});
  EXPECT_EQ(both.exit_code, 2);
  EXPECT_EQ(both.err, "tandra-cli: -q cannot go with --json\n");
}

TEST_F(CliVersions, AUserCopiesUserAttributesAndNeverRootsNamespaces) {
  // The kernel lets only a privileged process set or read trusted.* attributes, so the test
  // prepares the file as root and runs the program as uid 65534.
  if (!test::RunningAsRoot()) GTEST_SKIP() << "needs root to set trusted.* and to run the copy as another user";
  tree.Add({{"src/a.txt", "a"}, {"dst/"}});
  if (setxattr(tree.Path("src/a.txt").c_str(), "user.note", "n", 1, 0) != 0 ||
      setxattr(tree.Path("src/a.txt").c_str(), "trusted.note", "t", 1, 0) != 0) {
    GTEST_SKIP() << "the temporary folder takes no user.* or trusted.* attributes";
  }
  for (const char* path : {"", "src", "src/a.txt", "dst"}) {
    // The empty path is the root of the tree, which uid 65534 has to own in order to create the
    // plan folder there.
    ASSERT_EQ(chown(tree.Path(path).c_str(), 65534, 65534), 0) << path;
  }
  // A copy inside the tree, because uid 65534 may have no access to the folder in which the
  // program was built.
  const std::string cli = tree.CopyExecutable(kCli);
  ASSERT_EQ(RunProcess({cli, "check", "--source", tree.Path("src"), "--target", tree.Path("dst"), "--plan",
                        tree.Path("plan")},
                       "", {}, /*as_nobody=*/true)
                .exit_code,
            0);
  const ProcessResult r = RunProcess({cli, "sync", "--plan", tree.Path("plan"), "--yes"}, "", {}, true);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  char value[16];
  // getxattr returns the length of the value, here the one byte "n".
  EXPECT_EQ(getxattr(tree.Path("dst/a.txt").c_str(), "user.note", value, sizeof value), 1);
  // This process is still root and could read a trusted.* attribute, so a negative result means
  // that the copy has none, not that it is hidden.
  EXPECT_LT(getxattr(tree.Path("dst/a.txt").c_str(), "trusted.note", value, sizeof value), 0);
  EXPECT_THAT(r.err, Not(HasSubstr("extended attributes")));  // nothing it could not keep: it never saw them
}

}  // namespace
}  // namespace tandra::cli
