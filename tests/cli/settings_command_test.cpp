/*
 * Runs the built program as a child process and judges its settings commands by exit status,
 * output and the files left on disk. In the fixture's tests a save writes the ini file, a check
 * turns a setting into a plan folder, and a sync works from that plan, so the calls have to come
 * in that order. The ini file, both trees and the plan share one temporary folder. The last two
 * tests make their own trees, to see which ini files may be rewritten and what owner, mode or link
 * remains afterwards.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/plan_store.h"
#include "engine/fs/temp_name.h"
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
  // The subcommand and its options come first and --ini is appended last, so a call made through
  // here works on the fixture's own ini file.
  ProcessResult Settings(std::vector<std::string> args) {
    std::vector<std::string> argv = {kCli, "settings"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"--ini", Ini()});
    return RunProcess(argv);
  }
};

TEST_F(CliSettings, SaveListShowAndDelete) {
  // Nothing is saved yet: a missing ini file gives status 0 and an empty list, with the notice on
  // standard error only.
  ProcessResult first = Settings({"list"});
  EXPECT_EQ(first.exit_code, 0);
  EXPECT_EQ(first.out, "");
  EXPECT_THAT(first.err, HasSubstr("配置文件不存在: " + Ini()));
  ASSERT_EQ(Settings({"save", "网站", "--source", "/s", "--rule", "newer", "--delete", "--stay-on-top"}).exit_code, 0);
  ASSERT_EQ(Settings({"save", "other", "--deploy", "/pub"}).exit_code, 0);
  // save starts from the stored setting: only the options given change.
  ASSERT_EQ(Settings({"save", "网站", "--target", "/t", "--no-stay-on-top"}).exit_code, 0);
  EXPECT_EQ(Settings({"list"}).out, "网站\nother\n");
  // Compared as a whole, so a key added, dropped or moved fails here. Source and FileDelete=True
  // remain from the first save, while target and StayOnTop=False come from the third. "--rule
  // newer" shows as UpdateToOther=False; "other", saved without a rule, shows True below.
  EXPECT_EQ(Settings({"show", "网站"}).out,
            "source=/s\ntarget=/t\ndeploy=\nFileTypeInclude=\nFileTypeExcept=\ndirInclude=\ndirExcept=\n"
            "StayOnTop=False\nFileDelete=True\nUpdateReadOnly=True\nUpdateToOther=False\nEditTime=1\n"
            "ModifyWindow=auto\nJobs=8\nBackup=False\nBackupDir=\nKeepVersions=\nDurable=auto\n");
  EXPECT_THAT(Settings({"show", "other"}).out, HasSubstr("deploy=/pub\n"));
  EXPECT_THAT(Settings({"show", "other"}).out, HasSubstr("UpdateToOther=True\n"));
  ASSERT_EQ(Settings({"delete", "网站"}).exit_code, 0);
  EXPECT_EQ(Settings({"list"}).out, "other\n");
  // A name becomes part of a section header such as [setting-new], where a bracket of its own
  // would be ambiguous.
  const ProcessResult bad = Settings({"save", "a]b"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_THAT(bad.err, HasSubstr("设置名称不能包含“[”、“]”或换行!"));
}

TEST_F(CliSettings, CheckAndSyncStartFromASettingAndTheCommandLineOverridesIt) {
  tree.Add({{"a.txt", "a"}, {"b.log", "b"}}, "src");
  tree.Add({{"gone.txt", "g"}}, "dst");
  // The stored target is a folder that is never created, so the check below can only work if its
  // own --target wins.
  ASSERT_EQ(Settings({"save", "job", "--source", tree.Path("src"), "--target", tree.Path("elsewhere"), "--exclude",
                      "log", "--delete"})
                .exit_code,
            0);
  const std::string plan = tree.Path("plan");
  ASSERT_EQ(RunProcess({kCli, "check", "--setting", "job", "--ini", Ini(), "--target", tree.Path("dst"), "--plan", plan})
                .exit_code,
            0);
  const PlanStore store(plan);
  // b.log is missing from the list because the check took the stored --exclude.
  EXPECT_THAT(store.ReadList(ResultList::New).value(), ElementsAre("a.txt"));
  EXPECT_EQ(store.ReadHeader()->memory.TargetRoot, tree.Path("dst") + "/");
  // The setting's FileDelete applies; --no-delete would switch it off.
  const ProcessResult sync = RunProcess({kCli, "sync", "--setting", "job", "--ini", Ini(), "--plan", plan, "--yes"});
  ASSERT_EQ(sync.exit_code, 0) << sync.err;
  EXPECT_FALSE(tree.Exists("dst/gone.txt"));
  // The sync names no target and the setting still says "elsewhere", so a file arriving in dst
  // shows that the folders came from the plan.
  EXPECT_EQ(tree.Read("dst/a.txt"), "a");
}

TEST_F(CliSettings, AFolderInQuotesComesBackAndTheSyncDeletesOnlyInIt) {
  // Two folders side by side, "q" in quotes and q without; the setting names
  // the first one relative to the working folder. Read back as q, the Sync
  // would delete the files of the other one.
  tree.Add({{"src/a.txt", "a"}, {"\"q\"/old.txt", "o"}, {"q/keep.txt", "k"}});
  // The shell receives the root as $0 and the program with its arguments as "$@". They are never
  // pasted into the command text, so the quotes in "q" reach the program untouched. The program
  // starts after the cd, so kCli has to be an absolute path.
  const auto in_tree = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", tree.root(), kCli};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv);
  };
  ASSERT_EQ(in_tree({"settings", "save", "job", "--ini", Ini(), "--source", "src", "--target", "\"q\"", "--delete"})
                .exit_code,
            0);
  // The three characters "q" are stored inside one more pair of quotes. Dropping just that outer
  // pair on reading gives "q" again, not q.
  EXPECT_THAT(tree.Read("t.ini"), HasSubstr("\r\ntarget=\"\"q\"\"\r\n"));
  EXPECT_THAT(Settings({"show", "job"}).out, HasSubstr("\ntarget=\"q\"\n"));
  // The setting holds relative names, so check has to run in the same working folder as the save.
  const ProcessResult check = in_tree({"check", "--setting", "job", "--ini", Ini(), "--plan", tree.Path("plan")});
  ASSERT_EQ(check.exit_code, 0) << check.err;
  const ProcessResult sync =
      in_tree({"sync", "--setting", "job", "--ini", Ini(), "--plan", tree.Path("plan"), "--yes"});
  ASSERT_EQ(sync.exit_code, 0) << sync.err;
  EXPECT_EQ(tree.Read("q/keep.txt"), "k");
  EXPECT_EQ(tree.Read("\"q\"/a.txt"), "a");
  EXPECT_FALSE(tree.Exists("\"q\"/old.txt"));
}

TEST_F(CliSettings, AFolderWhoseNameIsNotUtf8IsRefusedRatherThanStoredAsAnother) {
  // Stored, the GBK name would come back as the folder beside it, whose
  // files a Sync with --delete would then delete.
  const std::string gbk = "gbk\xC4\xE3\xBA\xC3";
  tree.Add({{"src/a.txt", "a"}, {gbk + "/old.txt", "o"}, {"gbk你好/keep.txt", "k"}});
  // Gives the ini file real content, so the byte comparisons below would notice a refused save
  // that rewrote or emptied it.
  ASSERT_EQ(Settings({"save", "other", "--source", "/s"}).exit_code, 0);
  const std::string before = tree.Read("t.ini");
  struct Case {
    std::vector<std::string> options;
    const char* message;
  };
  // One case for each option. The first also passes a good source and --delete, so a single bad
  // value has to reject the whole save.
  const Case cases[] = {
      {{"--source", tree.Path("src"), "--target", tree.Path(gbk), "--delete"},
       "tandra-cli: 目标文件夹名称无法保存到设置中!: the value of target (--target) would not come back"},
      {{"--source", tree.Path("dir\xFF\xFE")}, "tandra-cli: 源文件夹名称无法保存到设置中!: the value of source (--source)"},
      {{"--deploy", "/pub/" + gbk}, "tandra-cli: 发布目录名称无法保存到设置中!: the value of deploy (--deploy)"},
      {{"--backup-dir", "/v\xFF"}, "tandra-cli: 版本目录名称无法保存到设置中!: the value of BackupDir (--backup-dir)"},
      {{"--exclude", "a\xFF"}, "tandra-cli: 排除文件类型无法保存到设置中!: the value of FileTypeExcept (--exclude)"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"save", "job"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const ProcessResult r = Settings(args);
    EXPECT_EQ(r.exit_code, 2) << c.message;
    EXPECT_THAT(r.err, ::testing::StartsWith(c.message));
    EXPECT_THAT(r.err, HasSubstr("nothing was saved"));
    EXPECT_EQ(tree.Read("t.ini"), before) << c.message;
  }
  const ProcessResult name = Settings({"save", "n\xFF"});
  EXPECT_EQ(name.exit_code, 2);
  EXPECT_THAT(name.err, ::testing::StartsWith("tandra-cli: 设置名称无法保存到配置文件中!: the name would not come back"));
  EXPECT_EQ(tree.Read("t.ini"), before);
  // There is no setting to sync with, and the other folder keeps its file.
  EXPECT_EQ(RunProcess({kCli, "check", "--setting", "job", "--ini", Ini(), "--plan", tree.Path("plan")}).exit_code, 2);
  EXPECT_EQ(tree.Read("gbk你好/keep.txt"), "k");
  // On the command line alone (nothing stored) the name is used as it is.
  const ProcessResult check = RunProcess({kCli, "check", "--source", tree.Path("src"), "--target", tree.Path(gbk),
                                          "--plan", tree.Path("plan")});
  ASSERT_EQ(check.exit_code, 0) << check.err;
  // The target reaches sync through the plan alone, so its raw bytes have to survive being written
  // there and read back.
  const ProcessResult sync = RunProcess({kCli, "sync", "--plan", tree.Path("plan"), "--delete", "--yes"});
  ASSERT_EQ(sync.exit_code, 0) << sync.err;
  EXPECT_EQ(tree.Read(gbk + "/a.txt"), "a");
  EXPECT_FALSE(tree.Exists(gbk + "/old.txt"));
  EXPECT_EQ(tree.Read("gbk你好/keep.txt"), "k");
}

TEST(CliSettingsFile, AnIniFileTheUserMayNotWriteIsLeftAsItIsAndTheOwnerNeverChanges) {
  constexpr uid_t kNobody = 65534;
  const uid_t me = geteuid();
  const std::string before = "[setting-old]\r\nsource=/kept\r\n";
  // Owner, group and mode are both the starting state and the expected end state, whether or not
  // the save succeeds.
  struct Case {
    const char* label;
    mode_t mode;
    uid_t owner;
    gid_t group;
    bool as_nobody;  // the writer drops to uid and gid 65534
    bool written;
  };
  const gid_t my_group = getegid();
  // The file's own permissions decide, not what the folder would allow: in the third case nobody
  // could put a new file in the folder, yet the save must fail. The first case must fail even when
  // the tests run as root, whom mode 0444 would not stop.
  const Case cases[] = {
      {"read-only file of the writer", 0444, me, my_group, false, false},
      {"read-only file of nobody, written by nobody", 0444, kNobody, kNobody, true, false},
      {"root's file, closed to nobody, in a folder open to nobody", 0644, 0, 0, true, false},
      {"root's file that nobody's group may write", 0664, 0, kNobody, true, true},
      {"nobody's file written by root", 0640, kNobody, kNobody, false, true},
      {"nobody's own file", 0600, kNobody, kNobody, true, true},
  };
  for (const Case& c : cases) {
    // For an ordinary user only the first case runs; the others need chown or a change of user.
    const bool needs_root = c.as_nobody || c.owner != me;
    if (needs_root && !test::RunningAsRoot()) continue;  // owners and users other than us need root
    TempTree tree;
    // Open to everyone, so a refused save is due to the ini file and not to the folder.
    ASSERT_EQ(chmod(tree.root().c_str(), 0777), 0);
    tree.Add({{"t.ini", before}});
    const std::string ini = tree.Path("t.ini");
    ASSERT_EQ(chown(ini.c_str(), c.owner, c.group), 0) << c.label;
    ASSERT_EQ(chmod(ini.c_str(), c.mode), 0) << c.label;
    // The folders above the built program may be closed to nobody, so that user runs a copy.
    const std::string cli = c.as_nobody ? tree.CopyExecutable(kCli) : kCli;
    const ProcessResult r = RunProcess({cli, "settings", "save", "new", "--source", "/s", "--ini", ini}, "", {},
                                       c.as_nobody);
    struct stat st {};
    ASSERT_EQ(stat(ini.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, c.owner) << c.label;
    EXPECT_EQ(st.st_gid, c.group) << c.label;
    EXPECT_EQ(st.st_mode & 07777, c.mode) << c.label;
    if (c.written) {
      EXPECT_EQ(r.exit_code, 0) << c.label << r.err;
      // The old section has to stay byte for byte, with the new one directly after it.
      EXPECT_THAT(tree.Read("t.ini"), HasSubstr(before + "[setting-new]\r\nsource=/s\r\n")) << c.label;
    } else {
      // A failed write gives 1, unlike the 2 for a name or value that is refused.
      EXPECT_EQ(r.exit_code, 1) << c.label;
      EXPECT_THAT(r.err, HasSubstr("Unable to write to " + ini)) << c.label;
      EXPECT_EQ(tree.Read("t.ini"), before) << c.label;
    }
    for (const std::string& name : tree.List()) EXPECT_FALSE(IsOwnTemporaryName(name)) << c.label << name;
  }
}

TEST(CliSettingsFile, AnIniFileThatIsALinkIsNeverWrittenThroughAndANewOneTakesTheUmask) {
  TempTree tree;
  // The last field makes t.ini a symbolic link to real.ini.
  tree.Add({{"real.ini", "[setting-a]\r\n"}, {"t.ini", "real.ini", std::nullopt, true}});
  const ProcessResult through =
      RunProcess({kCli, "settings", "save", "b", "--source", "/s", "--ini", tree.Path("t.ini")});
  EXPECT_EQ(through.exit_code, 1);
  EXPECT_THAT(through.err, HasSubstr("Unable to write to " + tree.Path("t.ini")));
  EXPECT_EQ(tree.Read("real.ini"), "[setting-a]\r\n");
  struct stat st {};
  // lstat looks at the link itself; stat would follow it and report a regular file.
  ASSERT_EQ(lstat(tree.Path("t.ini").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));

  for (const mode_t mask : {mode_t{022}, mode_t{027}, mode_t{077}}) {
    // The mask is printed in decimal (022 gives new-18.ini), so each round creates a file of its
    // own.
    const std::string ini = tree.Path("new-" + std::to_string(mask) + ".ini");
    // The child inherits the umask. It is put back before the first ASSERT, which could otherwise
    // leave the test with the mask still changed.
    const mode_t old = umask(mask);
    const ProcessResult r = RunProcess({kCli, "settings", "save", "b", "--ini", ini});
    umask(old);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(stat(ini.c_str(), &st), 0);
    // For example, mask 027 leaves 0640 of 0666, and 077 leaves 0600.
    EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);
  }
}

}  // namespace
}  // namespace tandra::cli
