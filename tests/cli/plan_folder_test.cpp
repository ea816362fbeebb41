// The plan folder as real tandra-cli processes use it: roots that hold from
// any working folder, one run at a time, plan files that are never followed
// through links, a plan that cannot be written found before anything changes,
// and a plan folder inside a tree that the runs leave alone.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/plan_store.h"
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
using ::testing::Not;
using ::testing::UnorderedElementsAre;

// Spawns the built command-line program as child processes against a temporary tree, then judges a
// run by its exit code, its output and the files left on disk, reading the plan back through
// PlanStore in the test's own process. The PlanFolder fixture supplies the tree and the argument
// lists; its tests mostly make a plan with a check, disturb it or hold a run midway, then run
// check or sync again. Tests that must stop a process at a chosen point skip themselves without
// the test hooks. The last test starts no process: it takes the text form of the plan's facts
// through writing and parsing.
const std::string kCli = TANDRA_CLI_PATH;

// `argv` run with `folder` as its working folder.
std::vector<std::string> In(const std::string& folder, std::vector<std::string> argv) {
  // The first word after the sh -c script becomes $0, so the folder lands there and "$@" is
  // exactly the original argv, with spaces intact. exec puts the program in the shell's place, so
  // the exit code is its own; if cd fails, the program is not started at all.
  argv.insert(argv.begin(), {"sh", "-c", "cd \"$0\" && exec \"$@\"", folder});
  return argv;
}

// GoogleTest builds a new fixture for each test, so every test begins with its own tree and makes
// its own plan in it.
struct PlanFolder : ::testing::Test {
  TempTree tree;
  std::string Plan() const { return tree.Path("plan"); }

  // The order counts: the linked-folder test overwrites element 7, the plan path, by its index.
  std::vector<std::string> CheckArgs(const std::string& src = "src", const std::string& dst = "dst") const {
    return {kCli, "check", "--source", tree.Path(src), "--target", tree.Path(dst), "--plan", Plan()};
  }
  // Extra flags go behind --yes, which keeps the plan path at element 3, where the linked-folder
  // test replaces it.
  std::vector<std::string> SyncArgs(std::vector<std::string> extra = {}) const {
    std::vector<std::string> argv = {kCli, "sync", "--plan", Plan(), "--yes"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }
  // Reads the list from disk anew on each call. It does so without opening the plan for a run, so
  // it also works while a held process has the plan in use.
  std::vector<std::string> List(ResultList list) const { return PlanStore(Plan()).ReadList(list).value(); }
};

TEST_F(PlanFolder, SyncStartedFromAnotherFolderAppliesThePlanToTheTreesTheCheckSaw) {
  // Two trees with the same names; the Check is given relative roots.
  for (const char* under : {"work", "other"}) {
    tree.Add({{"s/a.txt", "a"}, {"s/sub/b.txt", "b"}, {"t/stale.txt", "x"}}, under);
  }
  // Three spellings of the same two folders: plain, with a trailing slash, and with "./", a
  // doubled slash and "..". The Check has to reduce them all to one form.
  for (const auto& [source, target] : {std::pair{"s", "t"}, std::pair{"s/", "t/"}, std::pair{"./s//", "t/../t"}}) {
    const ProcessResult check = RunProcess(
        In(tree.Path("work"), {kCli, "check", "--source", source, "--target", target, "--plan", "plan"}));
    ASSERT_EQ(check.exit_code, 0) << check.err;
    const RunMemory memory = PlanStore(tree.Path("work/plan")).ReadHeader().value().memory;
    // Seen from work, "./s//" must be recorded as the absolute path of work/s with exactly one
    // slash at its end, the same as for "s".
    EXPECT_EQ(memory.SourceRoot, tree.Path("work/s") + "/") << source;
    EXPECT_EQ(memory.TargetRoot, tree.Path("work/t") + "/") << target;
  }
  // The other folder has its own s and t, so roots resolved against the Sync's working folder
  // would not fail; they would quietly change the wrong tree and delete other/t/stale.txt.
  const ProcessResult apply =
      RunProcess(In(tree.Path("other"), {kCli, "sync", "--plan", "../work/plan", "--yes", "--delete"}));
  ASSERT_EQ(apply.exit_code, 0) << apply.err;
  EXPECT_EQ(tree.List("work/t"), tree.List("work/s"));
  // The unrelated tree of the same names is as it was.
  EXPECT_EQ(tree.List("other/t"), std::vector<std::string>{"stale.txt"});
  EXPECT_EQ(tree.List("other/s"), (std::vector<std::string>{"a.txt", "sub/", "sub/b.txt"}));
  // A deploy folder is made absolute where the Sync runs, and stays so.
  tree.Add({{"s/c.txt", "c"}}, "work");
  ASSERT_EQ(RunProcess(In(tree.Path("work"), {kCli, "check", "--source", "s", "--target", "t", "--plan", "plan"}))
                .exit_code,
            0);
  // After the first Sync c.txt is the one file that t lacks, so it alone is expected in the deploy
  // folder. The relative "pub" is given from other, while the plan lies in work.
  const ProcessResult deploy =
      RunProcess(In(tree.Path("other"), {kCli, "sync", "--plan", "../work/plan", "--yes", "--deploy", "pub"}));
  ASSERT_EQ(deploy.exit_code, 0) << deploy.err;
  EXPECT_EQ(PlanStore(tree.Path("work/plan")).ReadHeader()->memory.DeployRoot, tree.Path("other/pub") + "/");
  EXPECT_EQ(tree.List("other/pub"), std::vector<std::string>{"c.txt"});
}

TEST_F(PlanFolder, APlanWithRelativeRootsIsNoCheckForTheSync) {
  tree.Add({{"src/a.txt", "a"}, {"dst/"}});
  ASSERT_EQ(RunProcess(CheckArgs()).exit_code, 0);
  // Starts from the header of a real Check and changes nothing but the roots, so the refusal can
  // be put down to their being relative.
  PlanHeader header = PlanStore(Plan()).ReadHeader().value();
  header.memory.SourceRoot = "src/";
  header.memory.TargetRoot = "dst/";
  ASSERT_TRUE(PlanStore(Plan()).WriteHeader(header));
  // Run from the tree's root, where src/ and dst/ do exist: the Sync must refuse the relative
  // roots although they would resolve here.
  const ProcessResult sync = RunProcess(In(tree.root(), SyncArgs()));
  EXPECT_EQ(sync.exit_code, 2);
  EXPECT_THAT(sync.err, HasSubstr("tandra-cli: 请先执行检查!: " + Plan() + " holds no Check"));
  EXPECT_FALSE(tree.Exists("dst/a.txt"));
}

TEST_F(PlanFolder, ASecondCommandOnAPlanInUseIsRefusedAtOnceWhileTheFirstGoesOnToTheEnd) {
  TANDRA_SKIP_WITHOUT_TEST_HOOKS();
  tree.Add({{"src/a.txt", "a"}, {"src/sub/b.txt", "b"}, {"dst/"}});
  struct Case {
    bool first_is_check;  // else a Sync, held at its first entry
    bool second_is_check;
  };
  for (const Case c : {Case{true, true}, Case{true, false}, Case{false, true}, Case{false, false}}) {
    const std::string label = std::string(c.first_is_check ? "check" : "sync") + " then " +
                              (c.second_is_check ? "check" : "sync");
    // Makes a finished plan for each round, so that a Sync has entries to work on, whether it
    // comes first or second.
    ASSERT_EQ(RunProcess(CheckArgs()).exit_code, 0);
    // Poll 2 is the Check's first entry of pass 1, poll 1 the Sync's first entry.
    HeldProcess first(c.first_is_check ? CheckArgs() : SyncArgs(), {}, c.first_is_check ? "poll-2" : "poll-1");
    ASSERT_TRUE(first.WaitUntilHeld()) << label;
    // Taken once the first run is held, so a later difference could come only from the second run;
    // the first cannot move on until Wait is called.
    const std::vector<std::string> lists_before = List(ResultList::New);
    const ProcessResult second = RunProcess(c.second_is_check ? CheckArgs() : SyncArgs());
    EXPECT_EQ(second.exit_code, 2) << label;
    EXPECT_THAT(second.err, HasSubstr("the plan is in use by another tandra-cli run: " + Plan())) << label;
    EXPECT_EQ(List(ResultList::New), lists_before) << label;  // the refused run wrote nothing
    const ProcessResult done = first.Wait();
    EXPECT_EQ(done.exit_code, 0) << label << done.err;
    // Only a Sync that goes first changes dst. When a Check goes first, a following Sync is
    // refused and dst stays empty.
    if (!c.first_is_check) {
      EXPECT_THAT(List(ResultList::New), IsEmpty()) << label;
      EXPECT_EQ(tree.List("dst"), tree.List("src")) << label;
    }
    // Empties dst again for the next round. Without this, the Check of the last round would find
    // both trees equal, and its Sync would have no first entry to be held at. Folder names end in
    // a slash and are left to the rmdir below.
    for (const std::string& name : tree.List("dst")) {
      if (name.back() != '/') {
        ASSERT_EQ(unlink(tree.Path("dst/" + name).c_str()), 0);
      }
    }
    // The result is not looked at because sub exists only after a round whose first run was a
    // Sync.
    rmdir(tree.Path("dst/sub").c_str());
  }
}

TEST_F(PlanFolder, DryRunsShareThePlanWithEachOtherButNotWithARunThatWritesIt) {
  TANDRA_SKIP_WITHOUT_TEST_HOOKS();
  tree.Add({{"src/a.txt", "a"}, {"dst/"}});
  ASSERT_EQ(RunProcess(CheckArgs()).exit_code, 0);
  // Lists the names before any dry run, so the comparison at the end shows a plan file that was
  // added or removed.
  const std::vector<std::string> plan_files = tree.List("plan");
  HeldProcess dry(SyncArgs({"--dry-run"}), {}, "poll-1");
  ASSERT_TRUE(dry.WaitUntilHeld());
  const ProcessResult second_dry = RunProcess(SyncArgs({"--dry-run"}));
  EXPECT_EQ(second_dry.exit_code, 0) << second_dry.err;
  EXPECT_THAT(second_dry.out, HasSubstr("would create " + tree.Path("dst/a.txt")));
  // The held dry run must keep out both commands that write the plan, though it has just let a
  // second dry run through. writer[1] is the command name, used as the label.
  for (const std::vector<std::string>& writer : {CheckArgs(), SyncArgs()}) {
    const ProcessResult refused = RunProcess(writer);
    EXPECT_EQ(refused.exit_code, 2) << writer[1];
    EXPECT_THAT(refused.err, HasSubstr("the plan is in use by another tandra-cli run: " + Plan())) << writer[1];
  }
  const ProcessResult done = dry.Wait();
  EXPECT_EQ(done.exit_code, 0) << done.err;
  EXPECT_FALSE(tree.Exists("dst/a.txt"));
  EXPECT_EQ(tree.List("plan"), plan_files);
  EXPECT_THAT(List(ResultList::New), ElementsAre("a.txt"));
}

TEST_F(PlanFolder, ACheckThatDiesWhileSavingNeverLeavesRootsOfOneCheckWithListsOfAnother) {
  TANDRA_SKIP_WITHOUT_TEST_HOOKS();
  // Check A compares a tree whose k.txt exists on both sides; Check B one
  // whose target k.txt has no source. B's lists with A's roots would delete
  // A's k.txt although its source exists.
  tree.Add({{"a/src/k.txt", "k"}, {"a/dst/k.txt", "k"}, {"b/src/"}, {"b/dst/k.txt", "k"}});
  ASSERT_EQ(RunProcess(CheckArgs("a/src", "a/dst")).exit_code, 0);
  HeldProcess check_b(CheckArgs("b/src", "b/dst"), {}, "plan-half-saved");
  ASSERT_TRUE(check_b.WaitUntilHeld());
  // Held between its files: a Sync cannot read the plan meanwhile...
  const ProcessResult during = RunProcess(SyncArgs({"--delete"}));
  EXPECT_EQ(during.exit_code, 2);
  EXPECT_THAT(during.err, HasSubstr("in use"));
  // A dry run changes no files, yet it is refused here too: from a half-saved plan it could
  // announce deletions that belong to neither Check.
  const ProcessResult dry_during = RunProcess(SyncArgs({"--delete", "--dry-run"}));
  EXPECT_EQ(dry_during.exit_code, 2);
  EXPECT_THAT(dry_during.err, HasSubstr("the plan is in use by another tandra-cli run: " + Plan()));
  EXPECT_THAT(dry_during.out, Not(HasSubstr("would delete")));
  // ...and when it dies right there, the plan holds no roots at all.
  check_b.Signal(SIGKILL);
  EXPECT_EQ(check_b.Wait().signal, SIGKILL);
  // The message differs from the one while check_b was held: the killed process no longer keeps
  // the plan in use, so the Sync gets as far as the header and finds no roots there.
  const ProcessResult after = RunProcess(SyncArgs({"--delete"}));
  EXPECT_EQ(after.exit_code, 2);
  EXPECT_THAT(after.err, HasSubstr("tandra-cli: 请先执行检查!: " + Plan() + " holds no Check"));
  // Both targets are looked at, since the lists or roots of either Check could have led the Sync
  // to delete a k.txt.
  EXPECT_EQ(tree.Read("a/dst/k.txt"), "k");
  EXPECT_EQ(tree.Read("b/dst/k.txt"), "k");
  // A Check that finishes writes its lists and roots together, and clears
  // away the temporary files of the one that died.
  ASSERT_EQ(RunProcess(CheckArgs("b/src", "b/dst")).exit_code, 0);
  // The listing is compared whole, so a temporary file left behind by the killed Check would make
  // this fail.
  EXPECT_EQ(tree.List("plan"),
            (std::vector<std::string>{"delete.txt", "move.txt", "new.txt", "plan.lock", "plan.txt", "run.log",
                                      "seen.txt", "update.txt"}));
  EXPECT_EQ(PlanStore(Plan()).ReadHeader()->memory.TargetRoot, tree.Path("b/dst") + "/");
  EXPECT_THAT(List(ResultList::Delete), ElementsAre("k.txt"));
}

TEST_F(PlanFolder, PlanFilesThatAreLinksOrSpecialFilesAreRefusedNamingTheFile) {
  tree.Add({{"src/a.txt", "a"}, {"dst/"}, {"outside/victim.txt", "victim"}});
  struct Case {
    const char* file;
    const char* kind;  // "link", "fifo", "folder"
  };
  // Each kind does its harm in its own way: a link would send writes to victim.txt, opening a fifo
  // can block until its other end is opened, and /dev/zero can be read without end. run.log and
  // plan.lock are covered as well as the lists.
  const Case cases[] = {{"new.txt", "link"},    {"update.txt", "fifo"}, {"delete.txt", "folder"},
                        {"plan.txt", "link"},   {"run.log", "link"},    {"run.log", "fifo"},
                        {"plan.lock", "link"},  {"new.txt", "devzero"}};
  for (const Case& c : cases) {
    const std::string label = std::string(c.file) + " as " + c.kind;
    // A normal Check comes first so that the named file exists and can be swapped for the special
    // one. It also shows that the round before was cleaned up, as a leftover would make this Check
    // fail.
    ASSERT_EQ(RunProcess(CheckArgs()).exit_code, 0) << label;
    const std::string path = tree.Path("plan/" + std::string(c.file));
    ASSERT_EQ(unlink(path.c_str()), 0) << label;
    const std::string kind = c.kind;
    // Stays -1 if the kind matches none of the branches, so a misspelt kind in the table fails the
    // assertion instead of testing nothing.
    int made = -1;
    if (kind == "link") made = symlink(tree.Path("outside/victim.txt").c_str(), path.c_str());
    if (kind == "devzero") made = symlink("/dev/zero", path.c_str());
    if (kind == "fifo") made = mkfifo(path.c_str(), 0644);
    if (kind == "folder") made = mkdir(path.c_str(), 0755);
    ASSERT_EQ(made, 0) << label;
    // Both commands must refuse any of these files, even one they would only read or only write,
    // and the message must give the full path.
    for (const std::vector<std::string>& argv : {CheckArgs(), SyncArgs({"--delete"})}) {
      const ProcessResult r = RunProcess(argv);
      EXPECT_EQ(r.exit_code, 2) << label << " " << argv[1];
      EXPECT_THAT(r.err, HasSubstr("not a regular file: " + path)) << label << " " << argv[1];
      EXPECT_THAT(r.out, Not(HasSubstr("■"))) << label;  // refused before the run started
    }
    EXPECT_EQ(tree.Read("outside/victim.txt"), "victim") << label;
    EXPECT_FALSE(tree.Exists("dst/a.txt")) << label;
    // unlink does not remove a folder, so that kind needs rmdir. For a link, unlink removes the
    // link itself and leaves victim.txt or the device alone.
    if (kind == "folder") {
      ASSERT_EQ(rmdir(path.c_str()), 0);
    } else {
      ASSERT_EQ(unlink(path.c_str()), 0);
    }
  }
  // A plan folder that is itself a link is refused too.
  ASSERT_EQ(symlink(tree.Path("outside").c_str(), tree.Path("linked-plan").c_str()), 0);
  for (const std::string command : {"check", "sync"}) {
    std::vector<std::string> argv = command == "check" ? CheckArgs() : SyncArgs();
    // Swaps the plan path in place: element 7 of the check arguments, element 3 of the sync
    // arguments.
    argv[command == "check" ? 7 : 3] = tree.Path("linked-plan");
    const ProcessResult r = RunProcess(argv);
    EXPECT_EQ(r.exit_code, 2) << command;
    EXPECT_THAT(r.err, HasSubstr("the plan folder is a symbolic link: " + tree.Path("linked-plan"))) << command;
  }
  // Had either run gone through the link, plan files such as plan.lock would now lie beside
  // victim.txt.
  EXPECT_EQ(tree.List("outside"), std::vector<std::string>{"victim.txt"});
}

TEST_F(PlanFolder, APlanThatCannotBeWrittenIsRefusedBeforeAnythingChanges) {
  tree.Add({{"src/a.txt", "a"}, {"dst/old.txt", "o"}});
  ASSERT_EQ(RunProcess(CheckArgs()).exit_code, 0);
  ASSERT_THAT(List(ResultList::New), ElementsAre("a.txt"));
  ASSERT_THAT(List(ResultList::Delete), ElementsAre("old.txt"));
  // Everything but the plan folder may be written by the one who runs it.
  for (const char* folder : {"", "src", "dst"}) ASSERT_EQ(chmod(tree.Path(folder).c_str(), 0777), 0);
  // Mode 0555 still lets the folder be entered and its files read, so the plan itself loads and
  // the refusal has to come from a test for writing. Root's privileges would pass over these bits.
  ASSERT_EQ(chmod(Plan().c_str(), 0555), 0);
  const std::string cli = tree.CopyExecutable(kCli);
  const std::string plan_txt = tree.Read("plan/plan.txt");

  const ProcessResult sync = RunProcess({cli, "sync", "--plan", Plan(), "--yes", "--delete"}, "", {}, true);
  EXPECT_EQ(sync.exit_code, 2);
  EXPECT_THAT(sync.err, HasSubstr("the plan folder cannot be written"));
  EXPECT_THAT(sync.err, HasSubstr(Plan()));
  // With a.txt to create and old.txt to delete in the plan, an unchanged dst shows that neither
  // step was begun.
  EXPECT_EQ(tree.List("dst"), std::vector<std::string>{"old.txt"});

  const ProcessResult check = RunProcess(
      {cli, "check", "--source", tree.Path("src"), "--target", tree.Path("dst"), "--plan", Plan()}, "", {}, true);
  EXPECT_EQ(check.exit_code, 2);
  EXPECT_THAT(check.err, HasSubstr("the plan folder cannot be written"));
  EXPECT_THAT(check.out, Not(HasSubstr("■ 检查...")));  // refused before it scanned
  EXPECT_EQ(tree.Read("plan/plan.txt"), plan_txt);
  // Gives the owner write permission again, without which an ordinary user could not remove the
  // files in the folder when the tree is cleaned up.
  ASSERT_EQ(chmod(Plan().c_str(), 0755), 0);
}

TEST_F(PlanFolder, APlanFolderInsideEitherTreeIsPassedOverAndNeverTouched) {
  tree.Add({{"src/a.txt", "a"}, {"dst/old.txt", "o"}});
  // The plan lies in the source, at the top of the target, and two folders deep in the target. The
  // test does not remove the plan folders of earlier rounds, and the lists expected later leave
  // those out too.
  for (const std::string inside : {"src/.plan", "dst/.plan", "dst/deep/er/plan"}) {
    const std::string plan = tree.Path(inside);
    const std::vector<std::string> check = {kCli,   "check", "--source", tree.Path("src"), "--target",
                                            tree.Path("dst"), "--plan",  plan, "--ini", tree.Path("src/tandra.ini")};
    tree.Add({{"tandra.ini", "[system]\r\n"}}, "src");
    // Twice: the second Check finds the plan files of the first.
    ASSERT_EQ(RunProcess(check).exit_code, 0) << inside;
    ASSERT_EQ(RunProcess(check).exit_code, 0) << inside;
    const PlanStore store(plan);
    // The source also holds tandra.ini, and src/.plan from the first round on, yet a.txt must be
    // the one new entry.
    EXPECT_THAT(store.ReadList(ResultList::New).value(), ElementsAre("a.txt")) << inside;
    std::vector<std::string> deleted = store.ReadList(ResultList::Delete).value();
    const bool deep = inside == "dst/deep/er/plan";
    // In the deep case deep/ and deep/er/ have no counterpart in src, so they are listed for
    // deletion like any other folder. The plan folder and the files in it are not.
    const std::vector<std::string> expected =
        deep ? std::vector<std::string>{"old.txt", "deep/er/", "deep/"} : std::vector<std::string>{"old.txt"};
    EXPECT_THAT(deleted, ::testing::UnorderedElementsAreArray(expected)) << inside;
    // Even a list edited to name the plan's own log cannot remove it.
    const std::string own_log = inside.substr(4) + "/run.log";
    // Put first, so the entries behind it also show that a refused line does not stop the rest of
    // the Sync: old.txt must still go.
    if (inside.starts_with("dst")) deleted.insert(deleted.begin(), own_log);
    ASSERT_TRUE(store.WriteList(ResultList::Delete, deleted));
    const ProcessResult sync = RunProcess({kCli, "sync", "--plan", plan, "--yes", "--delete"});
    EXPECT_TRUE(tree.Exists(inside + "/run.log")) << inside;
    EXPECT_TRUE(tree.Exists("dst/a.txt")) << inside;
    EXPECT_FALSE(tree.Exists("dst/old.txt")) << inside;
    if (inside.starts_with("dst")) {
      // Exit code 1 stands for a run that went through with failed entries, unlike the 2 of a run
      // refused at the start.
      EXPECT_EQ(sync.exit_code, 1) << inside;
      EXPECT_THAT(sync.err, HasSubstr("失败  删除 " + tree.Path("dst/" + own_log) + ": 本程序自己的文件")) << inside;
      // The folders that hold the plan are kept: they are not empty.
      std::vector<std::string> kept = {own_log};
      // Entries that could not be carried out stay in the saved list. old.txt was deleted and is
      // gone from it; the log's line and, in the deep case, both folders remain.
      if (deep) kept.insert(kept.end(), {"deep/er/", "deep/"});
      EXPECT_THAT(PlanStore(plan).ReadList(ResultList::Delete).value(), ::testing::UnorderedElementsAreArray(kept))
          << inside;
    } else {
      EXPECT_EQ(sync.exit_code, 0) << sync.err;
      // With the plan inside the source, the danger is copying rather than deleting: neither the
      // plan folder nor the ini file may turn up in dst.
      EXPECT_FALSE(tree.Exists("dst/.plan")) << inside;
      EXPECT_FALSE(tree.Exists("dst/tandra.ini")) << inside;
    }
    // Undoes the Sync, so that the next round again has a.txt to create and old.txt to delete.
    ASSERT_EQ(unlink(tree.Path("dst/a.txt").c_str()), 0);
    tree.Add({{"old.txt", "o"}}, "dst");
  }
}

TEST_F(PlanFolder, AStoppedCheckIsRecordedAndItsSyncSaysSo) {
  TANDRA_SKIP_WITHOUT_TEST_HOOKS();
  tree.Add({{"src/a.txt", "a"}, {"src/b.txt", "b"}, {"dst/"}});
  // The variable makes the Check interrupt itself at its third poll, so the stop comes at a fixed
  // point and not by timing. Exit code 130 is the usual 128 plus 2, the number of SIGINT.
  const ProcessResult check = RunProcess(CheckArgs(), "", {"TANDRA_TEST_SIGINT_AT_POLL=3"});
  ASSERT_EQ(check.exit_code, 130);
  EXPECT_TRUE(PlanStore(Plan()).ReadHeader()->check_stopped);
  EXPECT_THAT(tree.Read("plan/plan.txt"), HasSubstr("CheckStopped=1\n"));
  const ProcessResult sync = RunProcess(SyncArgs());
  // A stopped Check still leaves a plan that can be applied, so the Sync succeeds and only warns
  // on stderr.
  EXPECT_EQ(sync.exit_code, 0);
  EXPECT_THAT(sync.err, HasSubstr("the Check that wrote this plan was stopped before it finished"));
  // The Sync keeps the mark: the lists are still those of a stopped Check.
  EXPECT_TRUE(PlanStore(Plan()).ReadHeader()->check_stopped);
  // A Check that runs to its end clears the mark, and the next Sync must then be silent about it.
  ASSERT_EQ(RunProcess(CheckArgs()).exit_code, 0);
  EXPECT_FALSE(PlanStore(Plan()).ReadHeader()->check_stopped);
  EXPECT_THAT(RunProcess(SyncArgs()).err, Not(HasSubstr("stopped")));
}

}  // namespace
}  // namespace tandra::cli

namespace tandra::cli {
namespace {

TEST(PlanRecords, EveryNameAndRecordComesBackFromSeenTxtAndABrokenLineIsRefused) {
  PlanFacts facts;
  // The numbers probe the ranges: -5 needs a signed field, and 18446744073709551615, the largest
  // 64-bit unsigned value, would not survive being parsed as signed.
  const SeenEntry file{EntryKind::File, 12, -5, 2049, 77};
  const SeenEntry folder{EntryKind::Folder, 0, 1'700'000'000'123, 18446744073709551615u, 1};
  facts.Add(ResultList::New, "plain.txt", {5, std::nullopt});
  facts.Add(ResultList::New, "dir/", {std::nullopt, std::nullopt});
  // Fields are split at tabs and escapes begin with a percent sign, so a name holding both comes
  // back whole only if it is escaped. The name with \xff\xfe further down does the same for bytes
  // that are not valid UTF-8.
  facts.Add(ResultList::Update, "tab\there 100%.txt", {3, file});
  facts.Add(ResultList::Delete, "old/", {std::nullopt, folder});
  facts.Add(ResultList::Delete, "\xff\xfe name", {0, SeenEntry{EntryKind::Link, 4, 0, 0, 0}});
  const std::string text = FactsText(facts);
  // Written to a file a block at a time, the same text.
  test::TempTree tree;
  const std::string path = tree.Path("seen.txt");
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(WriteFacts(fd, facts, path));
  ASSERT_EQ(close(fd), 0);
  EXPECT_TRUE(tree.Read("seen.txt") == text);
  PlanFacts back;
  ASSERT_TRUE(ParseFacts(text, back, "seen.txt"));
  for (ResultList list : kResultLists) EXPECT_EQ(back.size(list), facts.size(list));
  EXPECT_EQ(back.Find(ResultList::New, "plain.txt")->size, 5u);
  // A missing size must come back as missing and not as 0, which is a real value: the link record
  // above was added with size 0.
  EXPECT_FALSE(back.Find(ResultList::New, "dir/")->size);
  EXPECT_EQ(back.Find(ResultList::Update, "tab\there 100%.txt")->target, file);
  EXPECT_EQ(back.Find(ResultList::Delete, "old/")->target, folder);
  EXPECT_EQ(back.Find(ResultList::Delete, "\xff\xfe name")->target->kind, EntryKind::Link);
  // Records are looked up by list and name together: plain.txt was added under New, so Update must
  // not find it.
  EXPECT_FALSE(back.Find(ResultList::Update, "plain.txt"));
  // One record per line, whatever the names hold.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2 + 5);
  // Each line goes wrong in one place: the list letter X, a size that is not a number, the kind q,
  // seven fields where the others have eight, and the escape %zz, whose digits are not
  // hexadecimal.
  for (const std::string broken : {"X\t1\t-\t-\t-\t-\t-\ta", "N\tmany\t-\t-\t-\t-\t-\ta", "U\t1\tq\t1\t1\t1\t1\ta",
                                   "N\t1\t-\t-\t-\t-\ta", "D\t1\tf\t1\t1\t1\t1\tbad%zz"}) {
    PlanFacts none;
    const FsStatus parsed = ParseFacts(broken + "\n", none, "seen.txt");
    EXPECT_FALSE(parsed) << broken;
  }
}

}  // namespace
}  // namespace tandra::cli
