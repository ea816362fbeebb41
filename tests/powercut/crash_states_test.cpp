// The harness itself: the recording file system logs what the kernel hands
// over, and the crash states of each model hold what that model lets a disk
// keep, on small runs of plain system calls made through the mount.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <memory>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/crash_states.h"
#include "tests/support/recording_fs.h"
#include "tests/support/temp_tree.h"

namespace tandra::test {
namespace {

using crash::CrashStates;
using crash::Image;
using crash::Model;
using crash::RebuiltTree;
using crash::Sampling;
using crash::State;
using ::testing::HasSubstr;

// Each test follows one order: Mount, set up the starting content, TakeUp, make the calls under
// test, then rebuild from States. At needs a mounted fs, and States dereferences base, which is
// empty until TakeUp has run.
struct HarnessFixture : ::testing::Test {
  TempTree work;
  std::unique_ptr<RecordingFs> fs;
  off_t from = 0;
  std::optional<Image> base;

  void Mount(const RecordingFs::Options& options = {}) {
    std::string why;
    fs = RecordingFs::Mount(work.root(), options, why);
    if (!fs) GTEST_SKIP() << why;
  }
  std::string At(const std::string& relative) const { return fs->path() + "/" + relative; }
  // What is there now is taken as on the disk; the log from here on is the run.
  void TakeUp() {
    // The image comes from the backing folder and the offset is read right after it, with no call
    // through the mount in between, so base plus the log from that offset describes the whole run.
    base = Image::Read(fs->backing());
    from = fs->LogSize();
  }
  // Built anew on each call, so a test that flushes something more calls it again to have the
  // later operations counted.
  CrashStates States() const { return CrashStates(*base, fs->log_path(), from); }

  static int Open(const std::string& path, int flags) {
    const int fd = open(path.c_str(), flags | O_CLOEXEC, 0644);
    // A fatal ASSERT needs a function that returns void; this one returns the descriptor, so it
    // records a plain failure and hands back -1.
    if (fd < 0) ADD_FAILURE() << path << ": " << std::strerror(errno);
    return fd;
  }
  static void Write(const std::string& path, const std::string& text, bool flush) {
    const int fd = Open(path, O_WRONLY | O_CREAT | O_TRUNC);
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    if (flush) {
      ASSERT_EQ(fsync(fd), 0);
    }
    close(fd);
  }
  static void FlushFolder(const std::string& path) {
    const int fd = Open(path, O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(fsync(fd), 0);
    close(fd);
  }
  // What `relative` holds in a rebuilt state: its bytes, or "<none>".
  static std::string Content(const RebuiltTree& tree, const std::string& relative) {
    const std::string path = tree.root() + "/" + relative;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return "<none>";
    if (S_ISDIR(st.st_mode)) return "<folder>";
    return ReadFile(path);
  }
  // Every distinct content of `relative` among the states of `model`.
  std::set<std::string> Seen(Model model, const std::string& relative, const Sampling& sampling = {}) const {
    // Being a set, it drops repeats and order; compared whole, it fails both on a content that
    // should not occur and on an expected one that never did.
    std::set<std::string> seen;
    const CrashStates states = States();
    for (const State& state : states.Enumerate(model, sampling)) {
      RebuiltTree tree(states.Apply(state));
      seen.insert(Content(tree, relative));
    }
    return seen;
  }
};

TEST_F(HarnessFixture, AFileRenamedOverAnotherBeforeItsFlushComesBackEmptyOnlyUnderTheStrictModel) {
  Mount();
  Write(At("f"), "old", true);
  TakeUp();
  Write(At("f.tmp"), "new", /*flush=*/false);
  ASSERT_EQ(rename(At("f.tmp").c_str(), At("f").c_str()), 0);
  FlushFolder(fs->path());
  // The write of "new" comes before the rename in the log, so a state that keeps the rename in
  // order has the bytes too.
  EXPECT_EQ(Seen(Model::Ordered, "f"), (std::set<std::string>{"old", "new"}));
  // The empty string is the state where the rename was kept but the unflushed bytes of f.tmp were
  // not.
  EXPECT_EQ(Seen(Model::Strict, "f"), (std::set<std::string>{"old", "new", ""}));
  // Its folder was flushed, its data never: what must persist is the rename.
  const CrashStates states = States();
  RebuiltTree end(states.Apply(states.AtEnd(Model::Strict)));
  EXPECT_EQ(Content(end, "f"), "");
}

TEST_F(HarnessFixture, AFileFlushedBeforeItsRenameIsWholeInEveryStateAndNewOnceItsFolderIsFlushed) {
  Mount();
  Write(At("f"), "old", true);
  TakeUp();
  Write(At("f.tmp"), "new", /*flush=*/true);
  ASSERT_EQ(rename(At("f.tmp").c_str(), At("f").c_str()), 0);
  // No empty content this time: the fsync of f.tmp came before the rename, so wherever the new
  // name is kept its bytes are as well.
  EXPECT_EQ(Seen(Model::Strict, "f"), (std::set<std::string>{"old", "new"}));
  {
    const CrashStates states = States();
    RebuiltTree end(states.Apply(states.AtEnd(Model::Strict)));
    EXPECT_EQ(Content(end, "f"), "old") << "the rename is not flushed yet";
  }
  FlushFolder(fs->path());
  const CrashStates states = States();
  RebuiltTree end(states.Apply(states.AtEnd(Model::Strict)));
  EXPECT_EQ(Content(end, "f"), "new");
}

TEST_F(HarnessFixture, ANewFolderPersistsOnlyWithItsParentsFlush) {
  Mount();
  TakeUp();
  ASSERT_EQ(mkdir(At("x").c_str(), 0755), 0);
  Write(At("x/f"), "data", true);
  FlushFolder(At("x"));
  {
    const CrashStates states = States();
    RebuiltTree end(states.Apply(states.AtEnd(Model::Strict)));
    // Flushing x/f and x keeps the data and the entry f, but the entry x belongs to the root
    // folder, which is not flushed yet; without it nothing below can be reached.
    EXPECT_EQ(Content(end, "x"), "<none>");
    // At the end of the ordered model every logged operation counts, flushed or not, so the same
    // log gives the whole folder here.
    RebuiltTree kept(states.Apply(states.AtEnd(Model::Ordered)));
    EXPECT_EQ(Content(kept, "x/f"), "data");
  }
  FlushFolder(fs->path());
  const CrashStates states = States();
  RebuiltTree end(states.Apply(states.AtEnd(Model::Strict)));
  EXPECT_EQ(Content(end, "x/f"), "data");
}

TEST_F(HarnessFixture, ARenameBetweenFoldersPersistsWholeOrNotAtAllAndItsFlushBringsTheOtherFolderAlong) {
  Mount();
  ASSERT_EQ(mkdir(At("a").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(At("b").c_str(), 0755), 0);
  Write(At("a/f"), "kept", true);
  TakeUp();
  Write(At("b/g"), "earlier in b", true);
  ASSERT_EQ(rename(At("a/f").c_str(), At("b/f").c_str()), 0);
  // Only the folder the file left is flushed; b never is, yet the checks at the end expect both
  // b/f and b/g.
  FlushFolder(At("a"));
  const CrashStates states = States();
  Sampling sampling;
  sampling.random_per_cut = 6;
  std::set<std::string> seen;
  for (const State& state : states.Enumerate(Model::Strict, sampling)) {
    RebuiltTree tree(states.Apply(state));
    seen.insert(Content(tree, "a/f") + " | " + Content(tree, "b/f"));
  }
  EXPECT_EQ(seen, (std::set<std::string>{"kept | <none>", "<none> | kept"}));
  RebuiltTree end(states.Apply(states.AtEnd(Model::Strict)));
  EXPECT_EQ(Content(end, "b/f"), "kept");
  EXPECT_EQ(Content(end, "b/g"), "earlier in b") << "b's earlier entry comes with the rename";
}

TEST_F(HarnessFixture, ModesAndTimesSetAfterTheLastFlushOfTheirInodeMayBeLost) {
  Mount();
  TakeUp();
  ASSERT_EQ(mkdir(At("d").c_str(), 0700), 0);
  FlushFolder(At("d"));
  FlushFolder(fs->path());
  // The flush of d came before this, so 0700 is the last mode known to be on the disk, and the
  // strict end state must still show it.
  ASSERT_EQ(chmod(At("d").c_str(), 0555), 0);
  const struct timespec times[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, At("d").c_str(), times, 0), 0);
  const CrashStates states = States();
  RebuiltTree end(states.Apply(states.AtEnd(Model::Strict)));
  struct stat st {};
  ASSERT_EQ(stat((end.root() + "/d").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permission, setuid, setgid and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  RebuiltTree all(states.Apply(states.AtEnd(Model::Ordered)));
  ASSERT_EQ(stat((all.root() + "/d").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0555u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1'000'000'000);
}

// What FUSE hands over and what it does not: the engine's fallbacks and the
// models rest on these.
TEST_F(HarnessFixture, TheLogHoldsRenameFlagsAndHardLinksAndNoUnnamedFilesOrSyncfs) {
  Mount();
  Write(At("a"), "a", true);
  Write(At("b"), "b", true);
  TakeUp();
  ASSERT_EQ(renameat2(AT_FDCWD, At("a").c_str(), AT_FDCWD, At("b").c_str(), RENAME_EXCHANGE), 0);
  // After the exchange, a holds "b" and b holds "a"; moving a to c therefore puts "b" at c, and
  // the link gives d the same content.
  ASSERT_EQ(renameat2(AT_FDCWD, At("a").c_str(), AT_FDCWD, At("c").c_str(), RENAME_NOREPLACE), 0);
  ASSERT_EQ(link(At("c").c_str(), At("d").c_str()), 0);
  // An unnamed file (O_TMPFILE) is refused: the engine writes named
  // temporary files here, and a link through /proc never happens.
  const int unnamed = open(fs->path().c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  EXPECT_LT(unnamed, 0);
  EXPECT_EQ(errno, EOPNOTSUPP);
  if (unnamed >= 0) close(unnamed);
  // syncfs is answered by the kernel alone.
  const int dir = Open(fs->path(), O_RDONLY | O_DIRECTORY);
  // Measured after the folder is opened, so that only syncfs could make the log grow.
  const off_t before = fs->LogSize();
  EXPECT_EQ(syncfs(dir), 0);
  EXPECT_EQ(fs->LogSize(), before);
  close(dir);
  const CrashStates states = States();
  std::vector<std::string> kinds;
  for (const crash::Op& op : states.ops()) kinds.push_back(op.kind + " " + std::to_string(op.flags));
  // On Linux RENAME_EXCHANGE is 2 and RENAME_NOREPLACE is 1, so the list also shows that the flags
  // arrive unchanged.
  EXPECT_EQ(kinds, (std::vector<std::string>{"rename 2", "rename 1", "link 0"}));
  RebuiltTree end(states.Apply(states.AtEnd(Model::Ordered)));
  EXPECT_EQ(Content(end, "b"), "a");
  EXPECT_EQ(Content(end, "c"), "b");
  EXPECT_EQ(Content(end, "d"), "b");
  struct stat c {}, d {};
  ASSERT_EQ(lstat((end.root() + "/c").c_str(), &c), 0);
  ASSERT_EQ(lstat((end.root() + "/d").c_str(), &d), 0);
  EXPECT_EQ(c.st_ino, d.st_ino) << "a hard link is rebuilt as one";
}

TEST_F(HarnessFixture, AnInjectedFailureOfAFolderFlushIsToldAndFlushesNothing) {
  // The last number is the errno to return: 5 is EIO on Linux, which the caller sees in errno and
  // the log records negated, as rc=-5.
  Mount({{"fsyncdir:/x:5"}});
  ASSERT_EQ(mkdir(At("x").c_str(), 0755), 0);
  // Makes x itself part of the starting image, so what is missing at the end can only be its entry
  // f.
  FlushFolder(fs->path());
  TakeUp();
  Write(At("x/f"), "data", true);
  // Opened and flushed by hand because FlushFolder asserts that fsync succeeds.
  const int fd = Open(At("x"), O_RDONLY | O_DIRECTORY);
  EXPECT_EQ(fsync(fd), -1);
  EXPECT_EQ(errno, EIO);
  close(fd);
  const CrashStates states = States();
  // Fatal, since back() on an empty list is undefined.
  ASSERT_FALSE(states.ops().empty());
  EXPECT_THAT(states.ops().back().text, HasSubstr("rc=-5"));
  RebuiltTree end(states.Apply(states.AtEnd(Model::Strict)));
  // The bytes of x/f were flushed, but the only flush of the folder that names it failed, so the
  // strict end state has no such entry.
  EXPECT_EQ(Content(end, "x/f"), "<none>");
}

}  // namespace
}  // namespace tandra::test
