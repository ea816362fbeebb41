/*
 * Runs the keeping of replaced and deleted files as versions, the bound on how many dated folders
 * stay, and the restore from them, all against real files in a temporary tree. A typical test
 * fills a source and a target, puts lines into the new, update and delete lists, calls RunSync
 * with a clock that stands at 10:00:00, and then compares the disk, the summary and the log. A run
 * takes finished lines off the lists, so they have to be filled again before the next run. The
 * restore tests start from what one finished sync left behind. Where the order of flushes matters,
 * a FlushCalls of the test's own goes in through RunSeams and looks at the tree at the moment of
 * each flush.
 */
#include "engine/versions/versions.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/feedback_stop_poll.h"
#include "engine/fs/durable_writes.h"
#include "engine/fs/temp_name.h"
#include "engine/sync/sync_run.h"
#include "engine/versions/version_restore.h"
#include "tests/support/recording_feedback.h"
#include "tests/support/run_process.h"
#include "tests/support/temp_tree.h"

namespace tandra {
namespace {

using test::At;
using test::RecordingFeedback;
using test::ScriptedClock;
using test::TempTree;
using test::UtcNs;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Expected paths are built on this name, so it must agree with the time the fixture's clock is
// given. A second folder made in the same second bears the same name with " (2)" behind it.
const std::string kDated = "2024-05-01 100000";  // At(10, 0, 0)

// Uses lstat, so a symbolic link is described itself and not what it points to. EXPECT and not
// ASSERT, because the ASSERT macros return without a value and so need a void function; the test
// goes on after a failure.
struct stat StatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Joins seconds and nanoseconds into one number, so that a single comparison covers both: 1 s and
// 700 ns give 1000000700. A time cut to whole seconds would show as a difference.
int64_t MtimeNs(const struct stat& st) { return st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec; }

// readlink puts no terminating zero behind the text, so the string takes its length from the
// return value. A path that is missing or is no link gives an empty string.
std::string LinkText(const std::string& path) {
  char buf[4096];
  const ssize_t n = readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

// gtest builds a new fixture for each test, so changes to the setting or the lists do not reach
// another test. Within one test they do carry over from run to run, and the clock still says
// 10:00:00 on a second run.
struct VersionsFixture : ::testing::Test {
  TempTree tree;
  RecordingFeedback feedback;
  RunMemory memory;
  SyncSetting setting;
  ScriptedClock clock{{At(10, 0, 0)}};

  void SetUp() override {
    // The canary lies outside both roots. Links in the tests point at it or its folder, so a
    // changed canary or an extra entry beside it shows that a link was followed.
    tree.Add({{"src/"}, {"dst/"}, {"outside/canary.txt", "canary"}});
    memory.SourceRoot = tree.Path("src/");
    memory.TargetRoot = tree.Path("dst/");
    setting.Backup = true;
    setting.FileDelete = true;
  }
  std::string T(const std::string& rel) const { return tree.Path("dst/" + rel); }
  // A path in the default place for versions, inside the target itself. Tests that set BackupDir
  // build their paths on that folder instead, without the .tandra-versions level.
  std::string V(const std::string& rel, const std::string& dated = kDated) const {
    return tree.Path("dst/.tandra-versions/" + dated + "/" + rel);
  }
  // Sets all three lists at once; an empty argument also clears lines that an earlier run left
  // standing.
  void Lists(std::vector<std::string> n, std::vector<std::string> u, std::vector<std::string> d) {
    feedback.List(ResultList::New) = std::move(n);
    feedback.List(ResultList::Update) = std::move(u);
    feedback.List(ResultList::Delete) = std::move(d);
  }
  // The empty braces are the run's options, so no own_paths are named. Tests that need options,
  // seams or other roots call RunSync themselves.
  RunSummary Run() { return RunSync(setting, memory, feedback, {}, clock); }
};

TEST_F(VersionsFixture, ReplacedAndDeletedFilesAreMovedIntoTheDatedFolderUnderTheirPaths) {
  // An old and uneven time, so that a version stamped afresh or rounded to the second would not
  // match it.
  const int64_t old_time = UtcNs(2020, 2, 3, 4, 5, 6, 700);
  // The entry ln is a plain file here and a symbolic link in the target, so the update has to put
  // a file in the place of a link without writing through it to the canary.
  tree.Add({{"a.txt", "a2"}, {"sub/deep/b.txt", "b2"}, {"new.txt", "n"}, {"ln", "now a file"}}, "src");
  tree.Add({{"a.txt", "a1", old_time},
            {"sub/deep/b.txt", "b1"},
            {"gone.txt", "g"},
            {"sub/gone2.txt", "g2"},
            {"old/c.txt", "c"},
            {"ln", "../outside/canary.txt", {}, true}},
           "dst");
  // Two unusual modes that are kept in different ways: a.txt takes its own along when it is moved,
  // while sub stays in the target and its counterpart among the versions is a new folder that must
  // be given 0750.
  ASSERT_EQ(chmod(T("a.txt").c_str(), 0640), 0);
  ASSERT_EQ(chmod(T("sub").c_str(), 0750), 0);
  // Taken before the run, because a rename keeps the inode and a copy gets another one. These
  // numbers are what later tells a move from a copy.
  const ino_t a_inode = StatOf(T("a.txt")).st_ino;
  const ino_t gone_inode = StatOf(T("gone.txt")).st_ino;
  // The line old/ stands behind old/c.txt, since a folder can be removed only once it is empty.
  Lists({"new.txt"}, {"a.txt", "sub/deep/b.txt", "ln"}, {"gone.txt", "sub/gone2.txt", "old/c.txt", "old/"});

  const RunSummary summary = Run();
  ASSERT_EQ(summary.failed(), 0);
  // One new line, three updates and four deletions make 8; the folder line old/ counts like a
  // file.
  EXPECT_EQ(summary.done(), 8);
  // The target is up to date, as without versions.
  EXPECT_EQ(tree.Read("dst/a.txt"), "a2");
  EXPECT_EQ(tree.Read("dst/sub/deep/b.txt"), "b2");
  EXPECT_EQ(tree.Read("dst/ln"), "now a file");
  EXPECT_FALSE(tree.Exists("dst/gone.txt"));
  EXPECT_FALSE(tree.Exists("dst/old"));
  // What it replaced or deleted is in the dated folder, moved (the same
  // inode: no copy), with its mode and time; the link as a link.
  // The folder bears the mark of the folders this program made.
  EXPECT_EQ(tree.List("dst/.tandra-versions"),
            (std::vector<std::string>{kDated + "/", kDated + "/.tandra-versions", kDated + "/a.txt",
                                      kDated + "/gone.txt", kDated + "/ln", kDated + "/old/", kDated + "/old/c.txt",
                                      kDated + "/sub/", kDated + "/sub/deep/", kDated + "/sub/deep/b.txt",
                                      kDated + "/sub/gone2.txt"}));
  // The mark's text is made from the folder's name, so a mark is good for one folder only.
  // AMarkThatIsALinkOrNamesAnotherFolderIsNoMark depends on that.
  EXPECT_EQ(tree.Read("dst/.tandra-versions/" + kDated + "/.tandra-versions"), DatedMarkText(kDated));
  const struct stat a = StatOf(V("a.txt"));
  EXPECT_EQ(a.st_ino, a_inode);
  // The mask drops the file type bits from st_mode and leaves the permissions with the setuid,
  // setgid and sticky bits.
  EXPECT_EQ(a.st_mode & 07777, 0640u);
  EXPECT_EQ(MtimeNs(a), old_time);
  EXPECT_EQ(StatOf(V("gone.txt")).st_ino, gone_inode);
  EXPECT_EQ(tree.Read("dst/.tandra-versions/" + kDated + "/sub/deep/b.txt"), "b1");
  // The text of the link is compared because it is relative: from the dated folder it leads to
  // dst/.tandra-versions/outside/canary.txt, which does not exist, so reading through it would
  // prove nothing.
  EXPECT_EQ(LinkText(V("ln")), "../outside/canary.txt");
  EXPECT_EQ(tree.Read("outside/canary.txt"), "canary");
  // A folder on the way has its counterpart's mode.
  EXPECT_EQ(StatOf(V("sub")).st_mode & 07777, 0750u);
  // The run log says where they went, before the timing lines.
  ASSERT_GE(feedback.log.size(), 5u);
  // Four lines follow this one in the log, which puts it at size() - 5. The size assertion before
  // it keeps the unsigned subtraction from wrapping on a short log.
  EXPECT_EQ(feedback.log[feedback.log.size() - 5], "【旧版本】" + tree.Path("dst/.tandra-versions/" + kDated + "/"));
  // Lines that were carried out are gone from their lists. A refused run leaves them standing, as
  // the test of a given folder shows.
  for (ResultList list : {ResultList::New, ResultList::Update, ResultList::Delete}) {
    EXPECT_THAT(feedback.List(list), IsEmpty());
  }
}

// Renaming over a file or unlinking it needs write permission on its folder and not on the file,
// so the mode alone would stop neither step. It is the setting that has to decide here.
TEST_F(VersionsFixture, ReadOnlyFilesAreKeptWithTheirModeOnlyWithUpdateReadOnly) {
  for (const bool update_read_only : {false, true}) {
    // A tree of its own for each turn, so that the second does not start from what the first one
    // left.
    TempTree fresh;
    fresh.Add({{"src/ro.txt", "new"}, {"dst/ro.txt", "old"}, {"dst/ro-gone.txt", "g"}});
    ASSERT_EQ(chmod(fresh.Path("dst/ro.txt").c_str(), 0444), 0);
    ASSERT_EQ(chmod(fresh.Path("dst/ro-gone.txt").c_str(), 0400), 0);
    RunMemory roots{fresh.Path("src/"), fresh.Path("dst/"), "", {}};
    RecordingFeedback run;
    run.List(ResultList::Update) = {"ro.txt"};
    run.List(ResultList::Delete) = {"ro-gone.txt"};
    setting.UpdateReadOnly = update_read_only;
    const RunSummary summary = RunSync(setting, roots, run, {}, clock);
    const std::string versions = "dst/.tandra-versions/" + kDated + "/";
    if (!update_read_only) {
      // Neither replaced nor deleted, and nothing kept: no folder of versions at all.
      EXPECT_EQ(summary.failed(), 2);
      EXPECT_EQ(fresh.Read("dst/ro.txt"), "old");
      EXPECT_EQ(fresh.Read("dst/ro-gone.txt"), "g");
      // The folder of versions is made when the first entry is kept, so a run that keeps nothing
      // leaves no trace of it.
      EXPECT_FALSE(fresh.Exists("dst/.tandra-versions"));
      continue;
    }
    EXPECT_EQ(summary.failed(), 0);
    EXPECT_EQ(fresh.Read("dst/ro.txt"), "new");
    EXPECT_FALSE(fresh.Exists("dst/ro-gone.txt"));
    EXPECT_EQ(fresh.Read(versions + "ro.txt"), "old");
    // The kept file is still read-only: the setting allows replacing it but does not loosen the
    // mode of its version.
    EXPECT_EQ(StatOf(fresh.Path(versions + "ro.txt")).st_mode & 07777, 0444u);
    EXPECT_EQ(StatOf(fresh.Path(versions + "ro-gone.txt")).st_mode & 07777, 0400u);
  }
}

TEST_F(VersionsFixture, NothingReplacedMakesNoFolderAndTwoRunsInOneSecondGetOneEach) {
  tree.Add({{"n.txt", "n"}, {"u.txt", "u2"}}, "src");
  // A new file displaces nothing, so this run has Backup on and still makes no folder and writes
  // no line about old versions.
  Lists({"n.txt"}, {}, {});
  ASSERT_EQ(Run().failed(), 0);
  EXPECT_FALSE(tree.Exists("dst/.tandra-versions"));
  EXPECT_THAT(feedback.log, ::testing::Not(Contains(::testing::StartsWith("【旧版本】"))));

  // Each turn puts an older u.txt back into the target, so that there is something to replace
  // again. The clock does not move, so the second run finds the dated name taken.
  for (const char* old : {"first", "second"}) {
    tree.Add({{"u.txt", old}}, "dst");
    Lists({}, {"u.txt"}, {});
    ASSERT_EQ(Run().failed(), 0);
  }
  EXPECT_EQ(tree.Read("dst/.tandra-versions/" + kDated + "/u.txt"), "first");
  // Counting starts at 2, as the plain name is the first. Had the second run reused the plain
  // folder, it would have met the u.txt already kept there.
  EXPECT_EQ(tree.Read("dst/.tandra-versions/" + kDated + " (2)/u.txt"), "second");
  EXPECT_EQ(feedback.log[feedback.log.size() - 5],
            "【旧版本】" + tree.Path("dst/.tandra-versions/" + kDated + " (2)/"));
}

TEST_F(VersionsFixture, AGivenFolderIsUsedAndOneInsideTheSourceOrAFolderWrittenToIsRefused) {
  struct Case {
    std::string dir;
    std::optional<RefusalKind> refusal;  // none: used
  };
  // The folder kept/versions does not exist beforehand, so the accepted case also covers making it
  // with its parent. The tree's root holds the source and the target alike and is reported as
  // nested. One path ends in a slash, because the refusal has to give it back just as it was
  // written.
  const Case cases[] = {
      {tree.Path("kept/versions"), std::nullopt},
      {tree.Path("src"), RefusalKind::VersionsNested},
      {tree.Path("src/v"), RefusalKind::VersionsNested},
      {tree.root(), RefusalKind::VersionsNested},  // holds the source
      {tree.Path("dst"), RefusalKind::VersionsInTarget},
      {tree.Path("dst/v/"), RefusalKind::VersionsInTarget},
  };
  // Both files are written anew on each turn, since the accepted case leaves the new text in the
  // target.
  for (const Case& c : cases) {
    tree.Add({{"u.txt", "new"}}, "src");
    tree.Add({{"u.txt", "old"}}, "dst");
    RecordingFeedback run;
    run.List(ResultList::Update) = {"u.txt"};
    setting.BackupDir = c.dir;
    const RunSummary summary = RunSync(setting, memory, run, {}, clock);
    if (!c.refusal) {
      ASSERT_EQ(summary.failed(), 0) << c.dir;
      EXPECT_EQ(tree.Read("kept/versions/" + kDated + "/u.txt"), "old");
      EXPECT_EQ(run.log[run.log.size() - 5], "【旧版本】" + tree.Path("kept/versions/" + kDated + "/"));
      EXPECT_FALSE(tree.Exists("dst/.tandra-versions"));
    } else {
      EXPECT_EQ(summary.outcome, RunOutcome::Refused) << c.dir;
      // An ASSERT, because the next lines look into the optional and must not run when it is
      // empty.
      ASSERT_TRUE(summary.refusal) << c.dir;
      EXPECT_EQ(summary.refusal->kind, *c.refusal) << c.dir;
      EXPECT_EQ(summary.refusal->paths.front(), c.dir) << c.dir;
      // The refusal comes before the run makes its first call on the feedback, and the update line
      // stays on its list, so the same lists can be run again once the folder is changed.
      EXPECT_THAT(run.calls, IsEmpty()) << c.dir;
      EXPECT_EQ(tree.Read("dst/u.txt"), "old") << c.dir;
      EXPECT_THAT(run.List(ResultList::Update), ElementsAre("u.txt"));
    }
  }
}

// A folder for versions on /dev/shm, another file system than the test's
// trees, removed at the end; empty where there is none.
struct OtherFileSystemFolder {
  std::string path;
  explicit OtherFileSystemFolder(const std::string& beside) {
    // The comparison is by type of file system and not by mount. If the test tree lies on a tmpfs
    // as well, path stays empty and the tests that need a second file system are skipped.
    struct statfs here {}, shm {};
    if (statfs(beside.c_str(), &here) != 0 || statfs("/dev/shm", &shm) != 0 || here.f_type == shm.f_type ||
        access("/dev/shm", W_OK) != 0) {
      return;
    }
    // An array and not a pointer to a literal, because mkdtemp writes the chosen letters over the
    // X's in place.
    char made[] = "/dev/shm/tandra-versions-XXXXXX";
    if (mkdtemp(made) != nullptr) path = made;
  }
  ~OtherFileSystemFolder() {
    // The path is empty when the constructor gave up, and then there is nothing to remove.
    if (!path.empty()) test::RunProcess({"rm", "-rf", path});
  }
};

// Each file flushed, known by what it holds (a copy may have no name yet),
// and each folder flushed by its path; `held` tells, at each file's flush,
// whether the tree still held the entry that file keeps.
struct FlushedContents final : FlushCalls {
  // May be left unset: FlushFile tests it before the call, since calling an empty std::function
  // throws.
  std::function<bool(const std::string& content)> held;
  std::vector<std::string> files, folders, held_files;
  // Opening the file through /proc/self/fd works even while it has no name, and gives a new open
  // file, so reading does not move the offset of fd. The question to held comes before the real
  // flush, so it sees the tree as it stands at that moment.
  int FlushFile(int fd) override {
    const std::string content = test::ReadFile("/proc/self/fd/" + std::to_string(fd));
    files.push_back(content);
    if (held && held(content)) held_files.push_back(content);
    return FlushCalls::FlushFile(fd);
  }
  // A folder cannot be read like a file, so it is known by the path that the /proc link of its
  // descriptor gives. The call then goes on to the base, as in FlushFile.
  int FlushFolder(int fd) override {
    char buf[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = readlink(link.c_str(), buf, sizeof buf);
    folders.push_back(n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n)));
    return FlushCalls::FlushFolder(fd);
  }
};

// A plain Sync that keeps its versions on another file system copies them
// there: each copy and its folders are flushed while the entry still stands
// in the tree, since the copy is then the only one. On the tree's own file
// system (a move, a second link) a plain Sync flushes nothing.
TEST_F(VersionsFixture, APlainSyncFlushesWhatItKeepsOnAnotherFileSystemBeforeTheEntryGoes) {
  const OtherFileSystemFolder elsewhere(tree.root());
  if (elsewhere.path.empty()) GTEST_SKIP() << "no writable /dev/shm on a file system of its own";
  // The first turn copies to the other file system, the second stays on the tree's own. Both trees
  // are filled again each time, because a run changes them.
  for (const bool other_file_system : {true, false}) {
    tree.Add({{"a.txt", "a2"}}, "src");
    tree.Add({{"a.txt", "a1"}, {"gone.txt", "g"}}, "dst");
    setting.BackupDir = other_file_system ? elsewhere.path : "";
    FlushedContents seen;
    // The texts a1, a2 and g all differ, so the content of a flushed file tells which entry it
    // belongs to. For a1 the target must still hold the old text; for g it is enough that the
    // entry is there. A flush of any other content gives false.
    seen.held = [&](const std::string& content) {
      struct stat st {};
      return (content == "a1" && tree.Read("dst/a.txt") == "a1") ||
             (content == "g" && lstat(T("gone.txt").c_str(), &st) == 0);
    };
    RunSeams seams;
    // The seams hold a plain pointer, so seen has to live until the run has ended.
    seams.flushes = &seen;
    RecordingFeedback run;
    run.List(ResultList::Update) = {"a.txt"};
    run.List(ResultList::Delete) = {"gone.txt"};
    const RunSummary summary = RunSync(setting, memory, run, {}, clock, seams);
    ASSERT_EQ(summary.failed(), 0) << other_file_system;
    EXPECT_EQ(tree.Read("dst/a.txt"), "a2");
    EXPECT_FALSE(tree.Exists("dst/gone.txt"));
    if (!other_file_system) {
      EXPECT_THAT(seen.files, IsEmpty());
      EXPECT_THAT(seen.folders, IsEmpty());
      continue;
    }
    const std::string dated = elsewhere.path + "/" + kDated;
    EXPECT_EQ(test::ReadFile(dated + "/a.txt"), "a1");
    EXPECT_EQ(test::ReadFile(dated + "/gone.txt"), "g");
    EXPECT_THAT(seen.files, Contains("a1"));
    EXPECT_THAT(seen.files, Contains("g"));
    // This is where the order is proved: a copy flushed after its entry had gone would be in files
    // but missing here. The list is compared in full, so each of the two is flushed just once
    // while its entry stands, whereas files may hold others too.
    EXPECT_THAT(seen.held_files, UnorderedElementsAre("a1", "g"));
    // A new name is on the disk only when the folder holding it is flushed: the dated folder holds
    // the names of the copies, and the folder above it holds the name of the dated folder.
    EXPECT_THAT(seen.folders, Contains(dated));
    EXPECT_THAT(seen.folders, Contains(elsewhere.path));
  }
}

// The same for what a plain restore replaces: kept on another file system,
// it is on the disk before the restored file takes its place.
TEST_F(VersionsFixture, APlainRestoreFlushesWhatItKeepsOnAnotherFileSystemBeforeReplacingIt) {
  const OtherFileSystemFolder elsewhere(tree.root());
  if (elsewhere.path.empty()) GTEST_SKIP() << "no writable /dev/shm on a file system of its own";
  setting.BackupDir = elsewhere.path;
  // The source is a day newer than the target. After the sync the target's a2 is therefore newer
  // than the version a1, which is why the restore further down needs force.
  tree.Add({{"a.txt", "a2", UtcNs(2024, 4, 2, 0, 0, 0)}}, "src");
  tree.Add({{"a.txt", "a1", UtcNs(2024, 4, 1, 0, 0, 0)}}, "dst");
  Lists({}, {"a.txt"}, {});
  ASSERT_EQ(Run().failed(), 0);
  ASSERT_EQ(tree.Read("dst/a.txt"), "a2");
  SyncSetting restore;
  restore.target = tree.Path("dst");
  restore.Backup = true;
  restore.BackupDir = elsewhere.path;
  FlushedContents seen;
  // What the restore displaces is a2, so that is the copy to watch. It counts only while the
  // target still reads a2, which is before a1 takes its place.
  seen.held = [&](const std::string& content) { return content == "a2" && tree.Read("dst/a.txt") == "a2"; };
  RunSeams seams;
  seams.flushes = &seen;
  RecordingFeedback run;
  // An hour later, so that what the restore displaces lands in 2024-05-01 110000, apart from the
  // folder it restores from.
  const ScriptedClock later{{At(11, 0, 0)}};
  const RestoreSummary restored = RunRestore(restore, kDated, {"a.txt"}, /*force=*/true, run, {}, later, seams);
  ASSERT_EQ(restored.outcome, RunOutcome::Completed);
  EXPECT_EQ(restored.restored, 1);
  EXPECT_EQ(tree.Read("dst/a.txt"), "a1");
  EXPECT_EQ(test::ReadFile(elsewhere.path + "/2024-05-01 110000/a.txt"), "a2");
  // The full list: a2 was flushed once in time. A flush of the restored a1 would not show up here,
  // as held answers true for a2 alone.
  EXPECT_THAT(seen.held_files, ElementsAre("a2"));
}

TEST_F(VersionsFixture, DeployModeKeepsWhatItReplacesInTheDeployFolder) {
  tree.Add({{"changed.txt", "v2"}}, "src");
  tree.Add({{"changed.txt", "v1"}}, "dst");
  tree.Add({{"pub/changed.txt", "deployed before"}});
  // The same path stands in the delete list too, and yet dst/changed.txt has to stay: in this mode
  // the run works on the deploy folder and leaves the target as it is.
  Lists({}, {"changed.txt"}, {"changed.txt"});
  setting.UpdateToOther = true;
  setting.deploy = tree.Path("pub");
  ASSERT_EQ(Run().failed(), 0);
  EXPECT_EQ(tree.Read("pub/changed.txt"), "v2");
  // The versions go with the folder that is written to, so they lie in pub and hold the text that
  // was deployed there before, not the target's v1.
  EXPECT_EQ(tree.Read("pub/.tandra-versions/" + kDated + "/changed.txt"), "deployed before");
  EXPECT_EQ(tree.List("dst"), std::vector<std::string>{"changed.txt"});
  EXPECT_EQ(tree.Read("dst/changed.txt"), "v1");
}

TEST_F(VersionsFixture, ListLinesIntoTheFolderOfVersionsFailAsTheProgramsOwn) {
  // Looks just like a version kept by an earlier run. The update line would overwrite it and the
  // delete lines would remove it if the lists could reach into this folder.
  const std::string kept = ".tandra-versions/2024-01-01 000000/x.txt";
  tree.Add({{kept, "a version"}}, "dst");
  tree.Add({{kept, "would overwrite it"}}, "src");
  Lists({".tandra-versions/new.txt"}, {kept}, {kept, ".tandra-versions/"});
  // The folder is closed to the lists with Backup off as well, since versions from earlier runs
  // may still lie in it.
  for (const bool backup : {false, true}) {
    setting.Backup = backup;
    RecordingFeedback run;
    // The lists are copied from the fixture's feedback, which is not given to a run here, so both
    // turns start from the same four lines.
    run.List(ResultList::New) = feedback.List(ResultList::New);
    run.List(ResultList::Update) = feedback.List(ResultList::Update);
    run.List(ResultList::Delete) = feedback.List(ResultList::Delete);
    // One new line, one update and two deletions, the folder line included: 4 failures.
    EXPECT_EQ(RunSync(setting, memory, run, {}, clock).failed(), 4);
    EXPECT_EQ(tree.Read("dst/" + kept), "a version");
    EXPECT_FALSE(tree.Exists("dst/.tandra-versions/new.txt"));
  }
}

TEST(DatedFolders, NamesTheirTimesAndTheBound) {
  // The sum is 83109999 ms after midnight, or 23:05:09.999. The name drops the 999 ms instead of
  // rounding up, so it ends in 09.
  EXPECT_EQ(DatedFolderName(LocalTime{LocalTime::FromDate(2024, 12, 31).ms + ((23 * 60 + 5) * 60 + 9) * 1000 + 999}),
            "2024-12-31 230509");
  struct Name {
    const char* name;
    bool dated;
  };
  // A name counts only if the program could have made it: a date that exists, hours up to 23, and
  // a number behind it that starts at 2 and has no leading zero. The last row holds signs and
  // spaces that a lenient number parser such as strtol would accept.
  const Name names[] = {
      {"2024-05-01 100000", true},      {"2024-05-01 100000 (2)", true},  {"2024-05-01 100000 (17)", true},
      {"2024-05-01 100000 (1)", false}, {"2024-05-01 100000 (02)", false}, {"2024-05-01 100000 ()", false},
      {"2024-05-01 100000(2)", false},  {"2024-13-01 100000", false},     {"2024-02-30 100000", false},
      {"2024-05-01 240000", false},     {"2024-05-01 10000", false},      {"2024-05-01T100000", false},
      {"notes", false},                 {"", false},                      {"2024-05-01 100000 (2) x", false},
      {"+024-05-01 100000", false},     {" 024-05-01 100000", false},     {"2024-+5-01 100000", false},
  };
  for (const Name& n : names) EXPECT_EQ(IsDatedFolderName(n.name), n.dated) << n.name;

  // Oldest first, with the numbered folder behind the plain one of the same second. The count
  // rules below rely on that order.
  const std::vector<std::string> folders = {"2024-04-01 000000", "2024-04-20 120000", "2024-04-30 235959",
                                            "2024-04-30 235959 (2)", "2024-05-01 100000"};
  const LocalTime now{LocalTime::FromDate(2024, 5, 1).ms + 10 * 3600 * 1000};
  struct Bound {
    KeepVersionsRule rule;
    std::vector<std::string> removed;
  };
  // The first number is a count, the second an age in days, and 0 switches that side off. The
  // count includes the run's own folder, so 2 leaves it and "2024-04-30 235959 (2)". For the age,
  // 11 days back from 1 May 10:00 is 20 April 10:00, so the folder of 12:00 that day stays, while
  // 10 days reach back only to 21 April and it goes.
  const Bound bounds[] = {
      {{}, {}},
      {{2, 0}, {"2024-04-01 000000", "2024-04-20 120000", "2024-04-30 235959"}},
      {{1, 0}, {"2024-04-01 000000", "2024-04-20 120000", "2024-04-30 235959", "2024-04-30 235959 (2)"}},
      {{9, 0}, {}},
      {{0, 10}, {"2024-04-01 000000", "2024-04-20 120000"}},
      {{0, 11}, {"2024-04-01 000000"}},
      {{0, 1}, {"2024-04-01 000000", "2024-04-20 120000"}},
  };
  for (const Bound& b : bounds) {
    EXPECT_EQ(DatedFoldersBeyond(folders, b.rule, now, "2024-05-01 100000"), b.removed)
        << b.rule.count << " " << b.rule.days;
  }
  // The run's own folder stays whatever the rule says.
  EXPECT_THAT(DatedFoldersBeyond({"2024-05-01 100000"}, {0, 1}, LocalTime{now.ms + 86'400'000LL * 5},
                                 "2024-05-01 100000"),
              IsEmpty());
}

// No folder here bears a mark and the old ones go all the same: inside the target's own
// .tandra-versions the dated name is enough. In a folder given as BackupDir the mark is needed as
// well, as the next tests show.
TEST_F(VersionsFixture, TheBoundRemovesTheOldestDatedFoldersWithoutFollowingLinksAndNothingElse) {
  struct Case {
    KeepVersionsRule rule;
    std::vector<std::string> left;  // dated folders left, besides the run's own
  };
  // With 30 days the limit is 1 April 10:00, so the folder of midnight that day goes by ten hours;
  // age is measured in time and not in calendar days. The empty rule removes nothing.
  const Case cases[] = {
      {{2, 0}, {"2024-04-30 235959 (2)"}},
      {{0, 10}, {"2024-04-30 235959 (2)"}},
      {{0, 30}, {"2024-04-20 120000", "2024-04-30 235959 (2)"}},
      {{}, {"2024-04-01 000000", "2024-04-20 120000", "2024-04-30 235959 (2)"}},
  };
  for (const Case& c : cases) {
    TempTree fresh;
    fresh.Add({{"src/u.txt", "new"}, {"dst/u.txt", "old"}, {"outside/canary.txt", "canary"}});
    const std::string v = "dst/.tandra-versions/";
    // Both links lead to the outside folder: one lies within a dated folder, the other bears a
    // dated name itself. Removing the first must take the link and not what it points to; the
    // second is no folder and must stay. The other entries probe the name check and the type check
    // in the same way.
    fresh.Add({{v + "2024-04-01 000000/a/f.txt", "f"},
               {v + "2024-04-01 000000/a/out", "../../../../outside", {}, true},
               {v + "2024-04-20 120000/f.txt", "f"},
               {v + "2024-04-30 235959 (2)/f.txt", "f"},
               {v + "notes/keep.txt", "the user's"},
               {v + "2024-13-01 000000/keep.txt", "not a date"},
               {v + "2024-04-02 000000", "a file, not a folder"},
               {v + "2024-03-01 000000", "../../outside", {}, true}});
    // Without write permission on a folder, nobody but root can unlink what it holds, so emptying
    // this one takes a change of its mode first.
    ASSERT_EQ(chmod(fresh.Path(v + "2024-04-01 000000/a").c_str(), 0500), 0);
    RunMemory roots{fresh.Path("src/"), fresh.Path("dst/"), "", {}};
    RecordingFeedback run;
    run.List(ResultList::Update) = {"u.txt"};
    setting.KeepVersions = c.rule;
    const RunSummary summary = RunSync(setting, roots, run, {}, clock);
    ASSERT_EQ(summary.failed(), 0) << c.rule.count << " " << c.rule.days;
    // These four stay under any rule: a link, a plain file, a date that does not exist, and a name
    // that is no date. List puts a slash behind folders, which is why only two of them end in one.
    std::vector<std::string> expected = {"2024-03-01 000000", "2024-04-02 000000", "2024-13-01 000000/",
                                         "notes/"};
    for (const std::string& name : c.left) expected.push_back(name + "/");
    expected.push_back(kDated + "/");
    // The names were gathered by group, while List gives its entries sorted, so they are sorted
    // before the comparison.
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> top;
    for (const std::string& e : fresh.List(v)) {
      // Keeps the top level alone: an entry with no slash, or with its one slash at the end. So
      // notes/ passes and notes/keep.txt does not.
      if (e.find('/') == std::string::npos || e.find('/') == e.size() - 1) top.push_back(e);
    }
    EXPECT_EQ(top, expected) << c.rule.count << " " << c.rule.days;
    EXPECT_EQ(fresh.Read("outside/canary.txt"), "canary");
    EXPECT_EQ(fresh.Read(v + "notes/keep.txt"), "the user's");
    EXPECT_EQ(fresh.Read(v + kDated + "/u.txt"), "old");
    for (const char* removed : {"2024-04-01 000000", "2024-04-20 120000"}) {
      const bool gone = std::find(c.left.begin(), c.left.end(), removed) == c.left.end();
      const std::string line = "----  清理旧版本 " + fresh.Path(v + removed + "/");
      // Checks both ways: a removed folder has its line in the log, and one that stayed must have
      // none.
      EXPECT_EQ(std::find(run.log.begin(), run.log.end(), line) != run.log.end(), gone) << line;
    }
  }
}

// Gives the dated folder `relative` of `tree` the mark this program writes
// into the dated folders it makes.
void MarkAsOurs(TempTree& tree, const std::string& relative) {
  // The part after the last slash, so relative must not end in one or the mark would carry an
  // empty name. Without any slash, rfind gives npos, and npos + 1 wraps to 0, which takes the
  // whole string.
  const std::string name = relative.substr(relative.rfind('/') + 1);
  tree.Add({{relative + "/" + std::string(kDatedMarkName), DatedMarkText(name)}});
}

TEST_F(VersionsFixture, TheBoundTakesOnlyItsOwnDatedFoldersAndNothingThatIsHoldsOrLiesInARootOrOwnFile) {
  // A given folder of versions where other things with dated names lie too.
  struct Case {
    const char* name;
    std::string guarded;  // the dated folder that must stay
    bool marked;          // the target there bears the mark of ours (the others always do)
  };
  const std::string bk = "bk/";
  // The target is tried with and without the mark, since neither state may cost it its place. The
  // other guarded folders are all marked, so what saves them is what they hold or where they lie,
  // and not a missing mark.
  const Case cases[] = {
      {"the target itself", "2020-01-01 000000", false},
      {"the target itself, marked", "2020-01-01 000000", true},
      {"holds the deploy folder", "2020-01-02 000000", true},
      {"is the plan folder", "2020-01-03 000000", true},
      {"holds the settings file", "2020-01-06 000000", true},
      {"lies in the plan folder", "2020-01-07 000000", true},
  };
  for (const Case& c : cases) {
    TempTree fresh;
    // Two folders serve as controls: 2020-01-04 is marked and guarded by nothing, so it must go,
    // and 2020-01-05 has no mark, so it must stay.
    fresh.Add({{"src/u.txt", "new"},
               {"dst/u.txt", "old"},
               {bk + "2020-01-01 000000/u.txt", "old"},
               {bk + "2020-01-01 000000/keep.txt", "the user's"},
               {bk + "2020-01-02 000000/pub/u.txt", "deployed"},
               {bk + "2020-01-03 000000/new.txt", "the plan"},
               {bk + "2020-01-04 000000/x.txt", "an old version"},
               {bk + "2020-01-05 000000/y.txt", "the user's own"},
               {bk + "2020-01-06 000000/tandra.ini", "[system]"}});
    for (const char* ours : {"2020-01-02 000000", "2020-01-03 000000", "2020-01-04 000000", "2020-01-06 000000"}) {
      MarkAsOurs(fresh, bk + ours);
    }
    if (c.marked && c.guarded == "2020-01-01 000000") MarkAsOurs(fresh, bk + c.guarded);
    // A copy, so that the deploy mode and folder set for one case do not carry over into the next.
    SyncSetting job = setting;
    job.BackupDir = fresh.Path("bk");
    // A count of 1 is used up by the run's own folder, so all the others are beyond the bound and
    // only the guards can keep them.
    job.KeepVersions = KeepVersionsRule{1, 0};
    RunMemory roots{fresh.Path("src/"), fresh.Path("dst/"), "", {}};
    RunOptions options;
    const std::string guarded = c.guarded;
    if (guarded == "2020-01-01 000000") roots.TargetRoot = fresh.Path(bk + guarded + "/");
    if (guarded == "2020-01-02 000000") {
      job.UpdateToOther = true;
      job.deploy = fresh.Path(bk + guarded + "/pub");
    }
    // A path the program calls its own protects in three ways here: when the dated folder is that
    // path, when it holds the file named, and when the path lies above the whole folder of
    // versions.
    if (guarded == "2020-01-03 000000") options.own_paths = {fresh.Path(bk + guarded)};
    if (guarded == "2020-01-06 000000") options.own_paths = {fresh.Path(bk + guarded + "/tandra.ini")};
    if (guarded == "2020-01-07 000000") {
      // The plan folder holds the folder of versions.
      fresh.Add({{"plan/bk/2020-01-07 000000/z.txt", "z"}});
      MarkAsOurs(fresh, "plan/bk/2020-01-07 000000");
      job.BackupDir = fresh.Path("plan/bk");
      options.own_paths = {fresh.Path("plan")};
    }
    if (roots.TargetRoot != fresh.Path("dst/")) fresh.Add({{"u.txt", "new"}}, "src");
    RecordingFeedback run;
    run.List(ResultList::Update) = {"u.txt"};
    const RunSummary summary = RunSync(job, roots, run, options, clock);
    // Completed and not free of failures: in two kinds of case the single entry fails, and the run
    // still reaches its end and applies the bound.
    ASSERT_EQ(summary.outcome, RunOutcome::Completed) << c.name;
    const std::string versions = guarded == "2020-01-07 000000" ? "plan/bk/" : bk;
    const bool target_in_versions = guarded == "2020-01-01 000000" || guarded == "2020-01-02 000000";
    // A folder written to that lies in the folder of versions is the
    // program's own to every entry; the bound comes all the same.
    EXPECT_EQ(summary.failed(), target_in_versions ? 1 : 0) << c.name;
    EXPECT_TRUE(fresh.Exists(versions + guarded)) << c.name;
    // When the entry fails nothing is kept, and so the run makes no dated folder of its own.
    EXPECT_EQ(fresh.Exists(versions + kDated), !target_in_versions) << c.name;  // this run's
    // In the plan folder case the versions lie in plan/bk, so the controls in bk are out of the
    // run's reach and say nothing.
    if (versions == bk) {
      // Beyond the bound and ours: gone. Not ours: kept, whatever its age.
      EXPECT_FALSE(fresh.Exists(bk + "2020-01-04 000000")) << c.name;
      EXPECT_EQ(fresh.Read(bk + "2020-01-05 000000/y.txt"), "the user's own") << c.name;
      EXPECT_EQ(fresh.Read(bk + "2020-01-01 000000/keep.txt"), "the user's") << c.name;
    }
    // The folder the run made bears the mark.
    if (!target_in_versions) {
      EXPECT_EQ(fresh.Read(versions + kDated + "/" + std::string(kDatedMarkName)), DatedMarkText(kDated)) << c.name;
    }
  }
}

TEST_F(VersionsFixture, AMarkThatIsALinkOrNamesAnotherFolderIsNoMark) {
  struct Case {
    const char* name;
    std::function<void(TempTree&, const std::string&)> make;
    bool ours;
  };
  // A mark has to be a plain file in the folder and name that very folder. Each false case breaks
  // one of these points and leaves the rest as right as it can be.
  const Case cases[] = {
      {"the mark", [](TempTree& t, const std::string& d) { MarkAsOurs(t, d); }, true},
      {"no mark", [](TempTree&, const std::string&) {}, false},
      {"a link to a mark",
       [](TempTree& t, const std::string& d) {
         // The link leads to a text that is right for this folder, so it can be turned down only
         // for being a link.
         t.Add({{"elsewhere/mark", DatedMarkText("2020-01-04 000000")},
                {d + "/" + std::string(kDatedMarkName), t.Path("elsewhere/mark"), {}, true}});
       },
       false},
      {"the mark of another folder",
       [](TempTree& t, const std::string& d) {
         // What a folder would hold if it had been renamed by hand or its mark copied from another
         // one.
         t.Add({{d + "/" + std::string(kDatedMarkName), DatedMarkText("2020-01-09 000000")}});
       },
       false},
      {"a folder of the mark's name",
       [](TempTree& t, const std::string& d) { t.Add({{d + "/" + std::string(kDatedMarkName) + "/"}}); }, false},
  };
  for (const Case& c : cases) {
    TempTree fresh;
    fresh.Add({{"src/u.txt", "new"}, {"dst/u.txt", "old"}, {"bk/2020-01-04 000000/x.txt", "x"}});
    c.make(fresh, "bk/2020-01-04 000000");
    SyncSetting job = setting;
    job.BackupDir = fresh.Path("bk");
    job.KeepVersions = KeepVersionsRule{1, 0};
    RecordingFeedback run;
    run.List(ResultList::Update) = {"u.txt"};
    // Leaving an unmarked folder alone is no failure; the run reports none in any of the cases.
    ASSERT_EQ(RunSync(job, RunMemory{fresh.Path("src/"), fresh.Path("dst/"), "", {}}, run, {}, clock).failed(), 0)
        << c.name;
    EXPECT_EQ(fresh.Exists("bk/2020-01-04 000000"), !c.ours) << c.name;
  }
}

TEST_F(VersionsFixture, TheBoundNeverRemovesWhatIsMountedInADatedFolder) {
  if (!test::RunningAsRoot()) GTEST_SKIP() << "needs root to mount a file system";
  tree.Add({{"u.txt", "new"}}, "src");
  tree.Add({{"u.txt", "old"}}, "dst");
  tree.Add({{"bk/2020-01-04 000000/x.txt", "an old version"}, {"bk/2020-01-04 000000/mnt/"}});
  MarkAsOurs(tree, "bk/2020-01-04 000000");
  const std::string mounted = tree.Path("bk/2020-01-04 000000/mnt");
  // Root alone may not be enough, for instance in a container without the right to mount, so a
  // refused mount skips the test.
  if (mount("tandra-test", mounted.c_str(), "tmpfs", 0, nullptr) != 0) {
    GTEST_SKIP() << "no tmpfs to mount here: " << std::strerror(errno);
  }
  // Unmounts on each way out of the test, a failed ASSERT included, and before the fixture removes
  // the tree, as locals go before the fixture's members. MNT_DETACH takes the mount out of the
  // tree even while it is in use.
  struct Unmount {
    const std::string at;
    ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
  } unmount{mounted};
  // Added after mounting, so the file lies on the mounted file system and not in the folder
  // beneath it.
  tree.Add({{"bk/2020-01-04 000000/mnt/other.txt", "on another file system"}});
  // A dated folder that is itself a mount point, marked as if it were ours.
  tree.Add({{"bk/2020-01-03 000000/"}});
  const std::string mount_point = tree.Path("bk/2020-01-03 000000");
  // An ASSERT and not a skip: one mount has already worked, so this one is expected to work too.
  ASSERT_EQ(mount("tandra-test", mount_point.c_str(), "tmpfs", 0, nullptr), 0) << std::strerror(errno);
  const Unmount unmount_point{mount_point};
  // The mark also has to be written after mounting, or the mount would hide it and the folder
  // would stay merely for having none.
  MarkAsOurs(tree, "bk/2020-01-03 000000");
  tree.Add({{"bk/2020-01-03 000000/kept.txt", "a whole file system"}});
  setting.BackupDir = tree.Path("bk");
  setting.KeepVersions = KeepVersionsRule{1, 0};
  Lists({}, {"u.txt"}, {});
  const RunSummary summary = Run();
  EXPECT_TRUE(tree.Exists("bk/2020-01-04 000000/mnt/other.txt"));
  EXPECT_TRUE(tree.Exists("bk/2020-01-03 000000/kept.txt"));
  // One failure, which the log line gives to 2020-01-04, the folder with a mount inside. The dated
  // folder that is itself a mount point is left alone without being counted.
  EXPECT_EQ(summary.failed(), 1);
  EXPECT_THAT(feedback.log, Contains("失败  清理旧版本 " + tree.Path("bk/2020-01-04 000000/")));
}

TEST_F(VersionsFixture, ManyThreadsKeepingAtOnceLandEveryFileInOneDatedFolder) {
  constexpr int kThreads = 8;
  constexpr int kEach = 40;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      // Shared folders, so that the folders of versions are made by whichever thread comes first.
      tree.Add({{"f" + std::to_string(i % 5) + "/g" + std::to_string(i % 3) + "/t" + std::to_string(t) + "-" +
                     std::to_string(i),
                 std::to_string(t * 1000 + i)}},
               "dst");
    }
  }
  // One store shared by all the threads and used directly, without a run around it, since the race
  // to make the dated folder and those below it lies in the store.
  VersionStore store(tree.Path("dst/"), TreeVersionsPlace(tree.Path("dst/")), At(10, 0, 0));
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop variable changes while the threads run. The rest is
    // captured by reference, which holds because the threads are joined before any of it goes.
    threads.emplace_back([&, t] {
      RootedFolders own(tree.Path("dst/"));  // each thread its own
      RecordingFeedback quiet;
      FeedbackStopPoll poll(quiet);  // each thread its own
      for (int i = 0; i < kEach; ++i) {
        const std::string rel = "f" + std::to_string(i % 5) + "/g" + std::to_string(i % 3) + "/t" + std::to_string(t) +
                                "-" + std::to_string(i);
        if (!store.KeepInsteadOfDelete(own, rel, true, poll)) ++failed;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(store.DatedFolder(), tree.Path("dst/.tandra-versions/" + kDated + "/"));
  // The dated folder, its mark, 5 f folders, 15 g folders and 320 files: 342 entries. All 15 pairs
  // occur, since 5 and 3 have no common divisor and i runs past 15. A second dated folder would
  // raise the number.
  EXPECT_EQ(tree.List("dst/.tandra-versions").size(), 1u + 1u + 5u + 15u + kThreads * kEach);  // with the mark
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      const std::string rel = "f" + std::to_string(i % 5) + "/g" + std::to_string(i % 3) + "/t" + std::to_string(t) +
                              "-" + std::to_string(i);
      EXPECT_FALSE(tree.Exists("dst/" + rel));
      EXPECT_EQ(tree.Read("dst/.tandra-versions/" + kDated + "/" + rel), std::to_string(t * 1000 + i));
    }
  }
}

TEST_F(VersionsFixture, AFolderOfVersionsSwappedForALinkIsNeverFollowed) {
  tree.Add({{"u.txt", "new"}}, "src");
  // The folder of versions is itself a link here, and following it would move the old files into
  // outside.
  tree.Add({{"u.txt", "old"}, {"gone.txt", "g"}, {".tandra-versions", "../outside", {}, true}}, "dst");
  Lists({}, {"u.txt"}, {"gone.txt"});
  const RunSummary summary = Run();
  // Neither entry can be kept, so neither is replaced or deleted: without a version the old file
  // has to stay where it is.
  EXPECT_EQ(summary.failed(), 2);
  EXPECT_EQ(tree.Read("dst/u.txt"), "old");
  EXPECT_EQ(tree.Read("dst/gone.txt"), "g");
  EXPECT_EQ(tree.List("outside"), std::vector<std::string>{"canary.txt"});
}

struct RestoreFixture : VersionsFixture {
  // A Sync at 10:00:00 that replaced a.txt and sub/b.txt and deleted gone.txt
  // and sub/deep/c.txt.
  void SetUp() override {
    // The base comes first, because it makes the roots and the setting that the sync below works
    // with.
    VersionsFixture::SetUp();
    // The source files are a day newer than those they replace. So after the sync the target's
    // a.txt and sub/b.txt are newer than their versions, which is the case that a restore without
    // force must leave alone.
    tree.Add({{"a.txt", "a2", UtcNs(2024, 4, 2, 0, 0, 0)}, {"sub/b.txt", "b2", UtcNs(2024, 4, 2, 0, 0, 0)}}, "src");
    tree.Add({{"a.txt", "a1", UtcNs(2024, 4, 1, 0, 0, 0)},
              {"sub/b.txt", "b1", UtcNs(2024, 4, 1, 0, 0, 0)},
              {"gone.txt", "g", UtcNs(2024, 3, 1, 0, 0, 0)},
              {"sub/deep/c.txt", "c", UtcNs(2024, 3, 1, 0, 0, 0)}},
             "dst");
    Lists({}, {"a.txt", "sub/b.txt"}, {"gone.txt", "sub/deep/c.txt", "sub/deep/"});
    ASSERT_EQ(Run().failed(), 0);
    ASSERT_FALSE(tree.Exists("dst/sub/deep"));
  }
  // Calls RestoreVersions directly, below RunRestore, so that a test sees the outcome of each
  // entry. The caller still owns keep, and null means that no store is given for what gets
  // replaced. A report that failed is recorded and comes back empty, so the caller's own checks
  // fail as well.
  RestoreReport Restore(std::vector<std::string> only, bool force, VersionStore* keep = nullptr) {
    RestoreRequest request{TreeVersionsPlace(tree.Path("dst/")), kDated, tree.Path("dst/"), std::move(only), force};
    RecordingFeedback run;
    FsResult<RestoreReport> report = RestoreVersions(request, keep, nullptr, run);
    EXPECT_TRUE(report.ok());
    return report.ok() ? report.value() : RestoreReport{};
  }
  // Keeps the order of the report, so ElementsAre also checks that the outcomes come sorted by
  // path.
  static std::vector<std::pair<std::string, RestoreOutcome::Kind>> Kinds(const RestoreReport& report) {
    std::vector<std::pair<std::string, RestoreOutcome::Kind>> kinds;
    for (const RestoreOutcome& o : report.outcomes) kinds.emplace_back(o.relative, o.kind);
    return kinds;
  }
};

using Kind = RestoreOutcome::Kind;

TEST_F(RestoreFixture, BringsBackDeletedFilesAndNeverANewerOneWithoutForce) {
  // An empty list asks for the whole dated folder. The outcomes then cover the two files that are
  // skipped as well as the two brought back.
  const RestoreReport report = Restore({}, false);
  EXPECT_THAT(Kinds(report), ElementsAre(std::pair{std::string("a.txt"), Kind::KeptNewer},
                                         std::pair{std::string("gone.txt"), Kind::Restored},
                                         std::pair{std::string("sub/b.txt"), Kind::KeptNewer},
                                         std::pair{std::string("sub/deep/c.txt"), Kind::Restored}));
  EXPECT_EQ(tree.Read("dst/a.txt"), "a2");
  EXPECT_EQ(tree.Read("dst/gone.txt"), "g");
  // The restored file has the time of its version and not that of the restore; the next restore
  // can then find it unchanged.
  EXPECT_EQ(MtimeNs(StatOf(T("gone.txt"))), UtcNs(2024, 3, 1, 0, 0, 0));
  // The sync had removed sub/deep, so the restore has to make the folder again first.
  EXPECT_EQ(tree.Read("dst/sub/deep/c.txt"), "c");
  // The versions stay: a restore copies.
  EXPECT_EQ(tree.Read("dst/.tandra-versions/" + kDated + "/gone.txt"), "g");
  // Once back, they are unchanged for the next restore.
  EXPECT_THAT(Kinds(Restore({"gone.txt"}, false)), ElementsAre(std::pair{std::string("gone.txt"), Kind::Unchanged}));
}

TEST_F(RestoreFixture, ForceReplacesNewerFilesAndKeepsThemAsVersionsInTurn) {
  VersionStore replaced(tree.Path("dst/"), TreeVersionsPlace(tree.Path("dst/")), At(11, 0, 0));
  // Naming a folder takes in all that was kept below it, here one file that is replaced and one
  // that is missing from the target.
  const RestoreReport report = Restore({"sub"}, true, &replaced);
  EXPECT_THAT(Kinds(report), ElementsAre(std::pair{std::string("sub/b.txt"), Kind::Restored},
                                         std::pair{std::string("sub/deep/c.txt"), Kind::Restored}));
  EXPECT_THAT(report.not_found, IsEmpty());
  EXPECT_EQ(tree.Read("dst/sub/b.txt"), "b1");
  EXPECT_EQ(tree.Read("dst/a.txt"), "a2");  // not asked for
  EXPECT_FALSE(tree.Exists("dst/gone.txt"));
  EXPECT_EQ(replaced.DatedFolder(), tree.Path("dst/.tandra-versions/2024-05-01 110000/"));
  EXPECT_EQ(tree.Read("dst/.tandra-versions/2024-05-01 110000/sub/b.txt"), "b2");
  EXPECT_FALSE(tree.Exists("dst/.tandra-versions/2024-05-01 110000/sub/deep"));  // nothing replaced there

  // The slash behind sub/b.txt does no harm: the path is still found, and only the name without a
  // version is reported.
  const RestoreReport missing = Restore({"nothing.txt", "sub/b.txt/"}, false);
  EXPECT_THAT(missing.not_found, ElementsAre("nothing.txt"));
}

TEST_F(RestoreFixture, AFolderOfTheTargetSwappedForALinkFailsAndNothingOutsideIsTouched) {
  ASSERT_EQ(rename(T("sub").c_str(), tree.Path("moved-sub").c_str()), 0);
  // The link stands where sub was and leads to outside, so following it would create b.txt and
  // deep/c.txt next to the canary.
  ASSERT_EQ(symlink("../outside", T("sub").c_str()), 0);
  // With force, so that no entry can end as kept for being newer; what stops both is the link
  // alone.
  const RestoreReport report = Restore({"sub"}, true);
  ASSERT_EQ(report.outcomes.size(), 2u);
  for (const RestoreOutcome& o : report.outcomes) {
    EXPECT_EQ(o.kind, Kind::Failed) << o.relative;
    ASSERT_TRUE(o.failure.has_value());
  }
  EXPECT_EQ(tree.List("outside"), std::vector<std::string>{"canary.txt"});
}

}  // namespace
TEST_F(RestoreFixture, ADatedFolderOrAFolderOfVersionsThatIsALinkIsNeverRead) {
  // A private folder elsewhere, laid out as a dated folder would be.
  tree.Add({{"private/" + kDated + "/gone.txt", "secret"}, {"private/" + kDated + "/.tandra-versions", "x"}});
  ASSERT_EQ(chmod(tree.Path("private").c_str(), 0700), 0);
  const std::string versions = T(".tandra-versions");
  // The real folder of versions is moved aside so that a link can take its name, and it is put
  // back at the end.
  ASSERT_EQ(rename(versions.c_str(), tree.Path("moved-versions").c_str()), 0);
  struct Case {
    const char* name;
    std::string link;    // made in the target's folder of versions
    std::string target;  // what it points to
  };
  const Case cases[] = {
      {"a linked dated folder", ".tandra-versions/" + kDated, tree.Path("private/" + kDated)},
      {"a linked folder of versions", ".tandra-versions", tree.Path("private")},
  };
  for (const Case& c : cases) {
    // The result is not looked at, as the file is normally gone already. It must be missing, so
    // that finding it later can only mean that the private folder was read.
    std::remove(T("gone.txt").c_str());
    // A linked dated folder needs a real folder of versions around it. In the other case the link
    // itself takes that place, so nothing may stand there.
    if (c.link != ".tandra-versions") {
      ASSERT_EQ(mkdir(versions.c_str(), 0700), 0);
    }
    ASSERT_EQ(symlink(c.target.c_str(), T(c.link).c_str()), 0) << c.name;
    SyncSetting restore;
    restore.target = tree.Path("dst");
    RecordingFeedback run;
    const RestoreSummary summary = RunRestore(restore, kDated, {}, true, run);
    EXPECT_NE(summary.outcome, RunOutcome::Completed) << c.name;
    EXPECT_FALSE(tree.Exists("dst/gone.txt")) << c.name;
    EXPECT_EQ(summary.restored, 0) << c.name;
    // Neither listed nor read.
    FsResult<std::vector<std::string>> listed = ListDatedFolders(TreeVersionsPlace(T("")));
    // Either answer will do, an error or a list without the linked folder. The error is tested
    // first, because the list may be looked into only when there is one.
    EXPECT_TRUE(!listed || listed->empty()) << c.name;
    EXPECT_FALSE(ReadDatedFolder(TreeVersionsPlace(T("")), kDated).ok()) << c.name;
    // unlink takes away the link and leaves what it points to. The rmdir after it works only on an
    // empty folder, so it also shows that the restore left nothing behind in it.
    ASSERT_EQ(unlink(T(c.link).c_str()), 0);
    if (c.link != ".tandra-versions") {
      ASSERT_EQ(rmdir(versions.c_str()), 0);
    }
  }
  ASSERT_EQ(rename(tree.Path("moved-versions").c_str(), versions.c_str()), 0);
}

TEST_F(RestoreFixture, AGivenFolderOfVersionsIsTakenAsARootIsAndItsMarkIsNoVersion) {
  // The folder of versions given through a link, as a root may be.
  ASSERT_EQ(rename(T(".tandra-versions").c_str(), tree.Path("kept").c_str()), 0);
  // The opposite of the test before: a link in the path the user gives as BackupDir is followed,
  // while one standing in the target's own .tandra-versions is not.
  ASSERT_EQ(symlink(tree.Path("kept").c_str(), tree.Path("kept-link").c_str()), 0);
  SyncSetting restore;
  restore.target = tree.Path("dst");
  restore.BackupDir = tree.Path("kept-link");
  RecordingFeedback run;
  std::vector<std::string> told;
  const RestoreSummary summary =
      RunRestore(restore, kDated, {}, false, run, [&](const RestoreOutcome& o) { told.push_back(o.relative); });
  ASSERT_EQ(summary.outcome, RunOutcome::Completed);
  EXPECT_EQ(tree.Read("dst/gone.txt"), "g");
  // The dated folder's mark is not restored as a file of the tree.
  EXPECT_THAT(told, ElementsAre("a.txt", "gone.txt", "sub/b.txt", "sub/deep/c.txt"));
  EXPECT_FALSE(tree.Exists("dst/.tandra-versions"));
}

TEST_F(RestoreFixture, ARunRefusesWhatItCannotRestoreAndFlushesAsTheSettingSays) {
  SyncSetting restore;
  restore.target = tree.Path("dst");
  struct Case {
    std::string target;
    std::string name;
    std::vector<std::string> only;
    RefusalKind refusal;
  };
  // A target of blanks counts as none, a date without a time is no dated name, a path may not
  // climb out of the target, and a well-formed name still needs a folder behind it. Each case is
  // right in all but one point, so the kind of refusal is clear.
  const Case cases[] = {
      {"  ", kDated, {}, RefusalKind::NoTarget},
      {tree.Path("dst"), "2024-05-01", {}, RefusalKind::NotDatedFolder},
      {tree.Path("dst"), kDated, {"../outside"}, RefusalKind::PathOutsideTarget},
      {tree.Path("dst"), "2020-01-01 000000", {}, RefusalKind::NoSuchDatedFolder},
  };
  for (const Case& c : cases) {
    restore.target = c.target;
    RecordingFeedback run;
    const RestoreSummary refused = RunRestore(restore, c.name, c.only, false, run);
    EXPECT_EQ(refused.outcome, RunOutcome::Refused) << c.name;
    ASSERT_TRUE(refused.refusal) << c.name;
    EXPECT_EQ(refused.refusal->kind, c.refusal) << c.name;
  }

  // Counts and then hands on to the base, so the run does the same work as without it.
  struct Counted final : FlushCalls {
    int files = 0;
    int FlushFile(int fd) override {
      ++files;
      return FlushCalls::FlushFile(fd);
    }
  };
  for (const DurableMode mode : {DurableMode::Off, DurableMode::On}) {
    restore.target = tree.Path("dst");
    restore.Durable = mode;
    // The first turn leaves gone.txt restored, and the second would find it unchanged and restore
    // nothing. Removing it gives both turns the same work.
    std::remove(T("gone.txt").c_str());
    Counted flushes;
    RunSeams seams;
    seams.flushes = &flushes;
    RecordingFeedback run;
    std::vector<std::string> told;
    const RestoreSummary restored = RunRestore(restore, kDated, {"gone.txt"}, false, run,
                                               [&](const RestoreOutcome& o) { told.push_back(o.path); },
                                               SystemClock(), seams);
    EXPECT_EQ(restored.outcome, RunOutcome::Completed);
    EXPECT_EQ(restored.restored, 1);
    EXPECT_EQ(restored.not_restored, 0);
    EXPECT_EQ(restored.target_root, tree.Path("dst/"));
    EXPECT_THAT(told, ElementsAre(T("gone.txt")));
    EXPECT_EQ(tree.Read("dst/gone.txt"), "g");
    // Compares two truth values: with the mode On there must be at least one file flush, and with
    // Off there must be none.
    EXPECT_EQ(flushes.files > 0, mode == DurableMode::On);
  }
}

}  // namespace tandra
