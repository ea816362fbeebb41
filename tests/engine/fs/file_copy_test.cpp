/*
 * Exercises copying, linking, renaming, deleting and folder creation against real files in
 * temporary folders, checking error codes, contents, modes, owners, times and leftover temporary
 * files. Most tests share a fixture with a source root, a destination root and a canary file
 * outside both. Hooks supply the timing: a feedback object acts at a chosen poll during a large
 * copy, and a metadata seam swaps an entry or refuses calls just where the mode, owner or times
 * are set. A RenameFacts object carries what was learnt about refused kernel features, so tests
 * fill it beforehand to force a fallback way.
 */
#include "engine/fs/file_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/fs/file_ops.h"
#include "engine/fs/new_folders.h"
#include "engine/fs/no_replace_rename.h"
#include "engine/fs/temp_name.h"
#include "tests/support/feedback_copy.h"
#include "tests/support/file_shape.h"
#include "tests/support/recording_feedback.h"
#include "tests/support/run_process.h"
#include "tests/support/temp_tree.h"

namespace tandra {
namespace {

using test::Node;
using test::RecordingFeedback;
using test::TempTree;
using ::testing::ElementsAre;

// Looks at the entry itself through lstat, so a link is reported as a link and not as its target.
// A failed lstat marks the test as failed but goes on, and the caller then gets a zeroed struct.
struct stat StatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

struct CopyFixture : ::testing::Test {
  // Declared first and so destroyed last: the folders are still there while src and dst are torn
  // down.
  TempTree tree;
  RecordingFeedback feedback;
  std::unique_ptr<RootedFolders> src;
  std::unique_ptr<RootedFolders> dst;

  // The roots must exist before the RootedFolders are built on them, which is why these are
  // pointers filled here and not plain members. The outside folder is a sibling of both roots, so
  // "../outside/canary.txt" leads to the canary from either one.
  void SetUp() override {
    tree.Add({{"src/"}, {"dst/"}, {"outside/canary.txt", "canary"}});
    src = std::make_unique<RootedFolders>(tree.Path("src/"));
    dst = std::make_unique<RootedFolders>(tree.Path("dst/"));
  }
  // Records into the fixture's shared feedback. Tests that count polls, stop a copy or act during
  // it pass a feedback of their own to CopyOneFile instead.
  FsStatus Copy(const std::string& relative, bool new_only) {
    return CopyOneFile(*src, *dst, relative, new_only, feedback);
  }
  // No temporary file of ours is left in the destination folder.
  void ExpectNoTemporaryFiles() {
    // Only the last part of a listed path is tested: for "a/b", rfind gives 1 and substr(2) gives
    // "b". A path without a slash is taken whole from index 0.
    for (const std::string& e : tree.List("dst")) {
      EXPECT_FALSE(IsOwnTemporaryName(e.substr(e.rfind('/') == std::string::npos ? 0 : e.rfind('/') + 1))) << e;
    }
  }
};

TEST_F(CopyFixture, ThresholdChoosesTheWayAndBothKeepContentModeAndTimeToTheNanosecond) {
  struct Case {
    uint64_t size;
    int polls;  // before every block, up to the size the source had
  };
  // The threshold itself still belongs to the way without polls; one byte more switches to the
  // block way, where the last block of the 81 may be a partial one.
  const Case cases[] = {{0, 0}, {5, 0}, {kBlockCopyThreshold, 0}, {kBlockCopyThreshold + 1, 81}};
  const int64_t mtime = test::UtcNs(2023, 7, 9, 10, 11, 12, 123'456'789);
  for (const Case& c : cases) {
    std::string content(c.size, '\0');
    // The byte pattern makes misplaced blocks visible. The factor 7 alone would repeat every 256
    // bytes; adding i / 4096 shifts each page by one, so byte 0 is 0 and byte 4096 is 1. The
    // pattern as a whole repeats only after 1 MiB.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 4096);
    const std::string name = "f" + std::to_string(c.size);
    tree.Add({{name, content, mtime}}, "src");
    ASSERT_EQ(chmod(tree.Path("src/" + name).c_str(), 0640), 0);
    tree.SetMtime("src/" + name, mtime);
    // An older file stands at the name, so every size goes through replacement and not through
    // creation.
    tree.Add({{name, "old"}}, "dst");
    RecordingFeedback fresh;
    ASSERT_TRUE(CopyOneFile(*src, *dst, name, false, fresh)) << c.size;
    EXPECT_EQ(fresh.polls, c.polls) << c.size;
    // Compared inside EXPECT_TRUE so that a mismatch does not print the whole content of a large
    // file.
    EXPECT_TRUE(tree.Read("dst/" + name) == content) << c.size;
    const struct stat st = StatOf(tree.Path("dst/" + name));
    // The mask 07777 takes in the set-ID and sticky bits too, so a sticky bit left over from the
    // temporary file would fail here.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec, mtime) << c.size;
  }
  ExpectNoTemporaryFiles();
}

// Content has to be written before the source's mode is given: with 0444 in place from the start,
// an ordinary user could not open the file again for writing. One file lies below the threshold
// and one above it, so both ways are covered.
TEST_F(CopyFixture, ReadOnlySourceGivesReadOnlyDestinationBothWays) {
  tree.Add({{"small", "s"}, {"large", std::string(kBlockCopyThreshold + 10, 'x')}}, "src");
  for (const char* name : {"small", "large"}) {
    ASSERT_EQ(chmod(tree.Path(std::string("src/") + name).c_str(), 0444), 0);
    ASSERT_TRUE(Copy(name, true)) << name;
    EXPECT_EQ(StatOf(tree.Path(std::string("dst/") + name)).st_mode & 07777, 0444u) << name;
  }
}

TEST_F(CopyFixture, RefusalsLeaveTheDestinationAsItWas) {
  tree.Add({{"a.txt", "new"}, {"big", std::string(kBlockCopyThreshold + 1, 'n')}}, "src");
  tree.Add({{"a.txt", "existing"}}, "dst");
  // NewOnly never replaces; a read-only file (no write bit, also as root) and
  // a folder are not overwritten; a missing folder or source fails.
  {
    const FsStatus r = Copy("a.txt", true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, EEXIST);
    EXPECT_EQ(tree.Read("dst/a.txt"), "existing");
  }
  ASSERT_EQ(chmod(tree.Path("dst/a.txt").c_str(), 0444), 0);
  // The answer depends on new_only although the file is read-only both times: the existing name is
  // reported before the missing write bit, so EEXIST wins over EACCES.
  for (bool new_only : {false, true}) {
    const FsStatus r = Copy("a.txt", new_only);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, new_only ? EEXIST : EACCES);
    EXPECT_EQ(tree.Read("dst/a.txt"), "existing");
  }
  // Adding "big/inside" makes "big" a folder in the destination while it is a large file in the
  // source. Here too EEXIST comes first for a new-only copy, and EISDIR is left for the
  // overwriting one.
  tree.Add({{"big/inside"}}, "dst");
  for (bool new_only : {false, true}) {
    const FsStatus r = Copy("big", new_only);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, new_only ? EEXIST : EISDIR);
  }
  // At this point both the source file and the destination folder are missing. The next step adds
  // only the source, so the second ENOENT can come only from the destination side.
  EXPECT_EQ(Copy("missing/x.txt", true).error().code, ENOENT);
  tree.Add({{"missing/x.txt", "x"}}, "src");
  EXPECT_EQ(Copy("missing/x.txt", true).error().code, ENOENT);  // destination folder missing
  EXPECT_EQ(Copy("nothing.txt", false).error().code, ENOENT);
  ExpectNoTemporaryFiles();
}

TEST_F(CopyFixture, StopBeforeABlockKeepsTheOldFileWholeAndRemovesTheTemporaryFile) {
  tree.Add({{"big", std::string(kBlockCopyThreshold * 2, 'N')}}, "src");
  tree.Add({{"big", "the old version"}}, "dst");
  // Stops before the first block, after one block and far into the copy. Twice the threshold gives
  // well over 50 polls, since one byte above the threshold already takes 81.
  for (int stop_at : {1, 2, 50}) {
    RecordingFeedback stopping;
    stopping.stop_at_poll = stop_at;
    const FsStatus r = CopyOneFile(*src, *dst, "big", false, stopping);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ECANCELED);
    EXPECT_EQ(r.error().reason, "拷贝中断");
    // Equal counts show that the copy does not poll again once it has been told to stop.
    EXPECT_EQ(stopping.polls, stop_at);
    EXPECT_EQ(tree.Read("dst/big"), "the old version");
    ExpectNoTemporaryFiles();
  }
}

// Calls `at` before the second block of a large copy, with the folder that
// the copy writes into.
class AtSecondBlock final : public StopPoll {
 public:
  // The callback runs inside the copy, on the thread that called it, so the copy stands still
  // while the test looks at the folder.
  explicit AtSecondBlock(std::function<void()> at) : at_(std::move(at)) {}
  bool StopRequested(uint64_t, uint64_t) override {
    // The second poll is the earliest moment at which a block has already been written. The test
    // for equality makes the callback run once only, however many blocks follow.
    if (++blocks_ == 2) at_();
    return false;
  }

 private:
  std::function<void()> at_;
  int blocks_ = 0;
};

// The temporary files (by their names) of `folder`.
std::vector<std::string> TemporaryFilesIn(const TempTree& tree, const std::string& folder) {
  // Entries are tested as listed, without cutting off a folder part, which suits a folder whose
  // files lie directly in it.
  std::vector<std::string> found;
  for (const std::string& e : tree.List(folder)) {
    if (IsLeftoverTemporaryName(e)) found.push_back(e);
  }
  return found;
}

TEST_F(CopyFixture, ATemporaryFileBearsTheMarkOfOursUntilItsOwnModeIsGiven) {
  tree.Add({{"big", std::string(kBlockCopyThreshold + 2 * kBlockSize, 'B')}}, "src");
  tree.Add({{"big", "old"}}, "dst");
  ASSERT_EQ(chmod(tree.Path("src/big").c_str(), 0644), 0);
  // Filled by the callback during the copy and checked after it. If the number of temporary files
  // is not one, mode stays 0 and the ASSERT on the count ends the test before the mode is used.
  std::vector<std::string> temporary;
  mode_t mode = 0;
  AtSecondBlock poll([&] {
    temporary = TemporaryFilesIn(tree, "dst");
    if (temporary.size() == 1) mode = StatOf(tree.Path("dst/" + temporary[0])).st_mode;
  });
  ASSERT_TRUE(CopyOneFile(*src, *dst, "big", /*NewOnly=*/false, poll));
  ASSERT_EQ(temporary.size(), 1u);
  EXPECT_TRUE(IsMarkedTemporary(temporary[0], mode)) << std::oct << mode;
  // The copy has its source's mode, and so it is no temporary file, even
  // under a name like ours.
  EXPECT_EQ(StatOf(tree.Path("dst/big")).st_mode & 07777, 0644u);
  EXPECT_FALSE(HasTemporaryMark(StatOf(tree.Path("dst/big")).st_mode));
  ExpectNoTemporaryFiles();
}

TEST(TemporaryMark, OnlyARegularFileWithTheStickyBitAndNothingForOthersBearsIt) {
  struct Case {
    mode_t mode;
    bool marked;
  };
  // The owner's bits are free: 01600, 01400 and 01000 all bear the mark. One more bit outside them
  // takes it away, such as group read in 01640, read for others in 01604, set-user-ID in 05600 or
  // set-group-ID in 03600. The file type counts as well, so a link or folder with 01600 does not
  // bear it.
  const Case cases[] = {
      {S_IFREG | 01600, true},  {S_IFREG | 01400, true},  {S_IFREG | 01000, true},  {S_IFREG | 0600, false},
      {S_IFREG | 01640, false}, {S_IFREG | 01604, false}, {S_IFREG | 05600, false}, {S_IFREG | 03600, false},
      {S_IFLNK | 01600, false}, {S_IFDIR | 01600, false},
  };
  for (const Case& c : cases) EXPECT_EQ(HasTemporaryMark(c.mode), c.marked) << std::oct << c.mode;
  EXPECT_TRUE(HasTemporaryMark(S_IFREG | kTempMode));
  EXPECT_TRUE(IsMarkedTemporary(".~tandra.a.k3x9q0zz.tmp", S_IFREG | kTempMode));
  // The mode is right but the unique part has seven characters, "k3x9q0z", where the accepted name
  // has eight. Both name and mode must fit.
  EXPECT_FALSE(IsMarkedTemporary(".~tandra.a.k3x9q0z.tmp", S_IFREG | kTempMode));
}

TEST_F(CopyFixture, ALargeCopyTellsHowFarItHasComeBeforeEveryBlock) {
  // Three whole blocks and 5 bytes above the threshold, so the reports also have to cope with an
  // end that is not on a block boundary.
  const uint64_t size = kBlockCopyThreshold + 3 * kBlockSize + 5;
  tree.Add({{"big", std::string(size, 'B')}, {"small", std::string(kBlockCopyThreshold, 's')}}, "src");
  RecordingFeedback counting;
  ASSERT_TRUE(CopyOneFile(*src, *dst, "big", true, counting));
  // Each poll must leave one pair of bytes copied and total size, so the pairs can stand for the
  // polls below.
  ASSERT_EQ(counting.copied_bytes.size(), static_cast<size_t>(counting.polls));
  ASSERT_GE(counting.copied_bytes.size(), 2u);
  EXPECT_EQ(counting.copied_bytes.front().first, 0u);
  // The total stays the same throughout while the copied count grows strictly from 0. A repeated
  // count would mean a poll without a block copied since the one before.
  for (size_t i = 0; i < counting.copied_bytes.size(); ++i) {
    EXPECT_EQ(counting.copied_bytes[i].second, size);
    EXPECT_LE(counting.copied_bytes[i].first, size);
    if (i > 0) {
      EXPECT_GT(counting.copied_bytes[i].first, counting.copied_bytes[i - 1].first);
    }
  }
  // A file up to the threshold is copied in one go, with nothing to tell.
  RecordingFeedback quiet;
  ASSERT_TRUE(CopyOneFile(*src, *dst, "small", true, quiet));
  EXPECT_THAT(quiet.copied_bytes, ::testing::IsEmpty());
}

// A source written to while it is copied: the copy holds what it held when
// it was opened, or what is left of that where it was cut meanwhile, never
// bytes from after the time the copy takes from it.
TEST_F(CopyFixture, ASourceThatGrowsOrIsCutDuringTheCopyGivesWhatItHadWhenOpened) {
  // The 7 extra bytes give a short last block, so in the growing case the copy must end inside a
  // block and not take the appended bytes that follow.
  const size_t size = kBlockCopyThreshold + 2 * kBlockSize + 7;
  std::string content(size, '\0');
  for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 13 + i / 4096);
  struct Case {
    const char* name;
    off_t new_size;  // -1: grows by a block
    size_t kept;
  };
  // The cut lies ahead of the copy: when it happens at most three blocks have been copied, and the
  // new end is 100 bytes past the third. The copy must therefore hold exactly 3 * kBlockSize + 100
  // bytes, with no zeros filling up the old size.
  const Case cases[] = {
      {"grows", -1, size},
      {"cut", static_cast<off_t>(3 * kBlockSize + 100), 3 * kBlockSize + 100},
  };
  for (const Case& c : cases) {
    tree.Add({{c.name, content}}, "src");
    const std::string path = tree.Path(std::string("src/") + c.name);
    RecordingFeedback changing;
    changing.on_poll = [&](int poll) {
      if (poll != 3) return;
      if (c.new_size >= 0) {
        // A failing ASSERT returns from this lambda only; the copy itself carries on.
        ASSERT_EQ(truncate(path.c_str(), c.new_size), 0);
        return;
      }
      // The unnamed stream is closed at the end of the statement, so the added bytes are in the
      // file before the copy goes on.
      std::ofstream(path, std::ios::app | std::ios::binary) << std::string(kBlockSize, 'G');
    };
    ASSERT_TRUE(CopyOneFile(*src, *dst, c.name, true, changing)) << c.name;
    // The appended block is made of 'G' and lies beyond the content, so comparing with a prefix of
    // the content also shows that none of it was taken.
    EXPECT_TRUE(tree.Read(std::string("dst/") + c.name) == content.substr(0, c.kept)) << c.name;
  }
  ExpectNoTemporaryFiles();
}

// A new file is linked to its name through its descriptor, or, where the
// kernel refused that once, through /proc: the same file either way, and a
// file that appeared at the name meanwhile is never replaced.
TEST_F(CopyFixture, ANewFileIsLinkedEitherWayAndNeverOverWhatAppeared) {
  for (const bool through_proc : {false, true}) {
    const std::string name = through_proc ? "proc.txt" : "empty-path.txt";
    tree.Add({{name, "content " + name}, {"taken.txt", "source"}}, "src");
    // A new memory for each round, so that the refusal told in one cannot affect the other.
    RenameFacts facts;
    if (through_proc) facts.RememberEmptyPathRefused();
    ASSERT_TRUE(CopyOneFile(*src, *dst, name, true, feedback, &facts)) << name;
    EXPECT_EQ(tree.Read("dst/" + name), "content " + name);
    // The memory shows which way was open: it still allows the link through the descriptor after
    // the first round's copy, and keeps the refusal it was told before the second's.
    EXPECT_EQ(facts.EmptyPathLinks(), !through_proc) << name;
    tree.Add({{"taken.txt", "the user's"}}, "dst");
    const FsStatus refused = CopyOneFile(*src, *dst, "taken.txt", true, feedback, &facts);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().code, EEXIST) << name;
    EXPECT_EQ(tree.Read("dst/taken.txt"), "the user's") << name;
    ASSERT_EQ(unlink(tree.Path("dst/taken.txt").c_str()), 0);
  }
  ExpectNoTemporaryFiles();
}

TEST_F(CopyFixture, LinksAreCopiedAsLinksAndNeverWrittenThrough) {
  // For a node whose fourth field is true, the second field is the link's target and not file
  // content.
  tree.Add({{"ln", "../outside/canary.txt", {}, true}, {"plain.txt", "p"}}, "src");
  tree.SetMtime("src/ln", test::UtcNs(2020, 1, 1, 0, 0, 0, 5));
  ASSERT_TRUE(Copy("ln", true));
  // readlink writes no terminating zero; the zeroed buffer provides it for the string comparison.
  char target[256] = {};
  ASSERT_GT(readlink(tree.Path("dst/ln").c_str(), target, sizeof target), 0);
  EXPECT_STREQ(target, "../outside/canary.txt");
  // StatOf does not follow links, so this is the time of the copied link and not that of the
  // canary. The 5 nanoseconds would be lost by a copy that keeps only whole seconds or
  // microseconds.
  const struct stat st = StatOf(tree.Path("dst/ln"));
  EXPECT_EQ(st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec, test::UtcNs(2020, 1, 1, 0, 0, 0, 5));
  // A destination that is a link is replaced, not written through.
  tree.Add({{"plain.txt", "../outside/canary.txt", {}, true}}, "dst");
  ASSERT_TRUE(Copy("plain.txt", false));
  EXPECT_EQ(tree.Read("dst/plain.txt"), "p");
  EXPECT_FALSE(S_ISLNK(StatOf(tree.Path("dst/plain.txt")).st_mode));
  EXPECT_EQ(tree.Read("outside/canary.txt"), "canary");
}

TEST_F(CopyFixture, NothingIsReachedThroughALinkOnTheWayOrOutsideTheRoot) {
  tree.Add({{"sub/f.txt", "f"}, {"canary.txt", "from source"}}, "src");
  tree.Add({{"sub", "../outside", {}, true}}, "dst");
  // The first path goes through the destination's link "sub", the second climbs out at once, and
  // the third enters a folder before climbing out. All of them would end up in the outside folder
  // if the path were simply handed to the kernel under the destination root.
  for (const char* relative : {"sub/f.txt", "../outside/canary.txt", "sub/../../outside/canary.txt"}) {
    EXPECT_FALSE(Copy(relative, false)) << relative;
  }
  // A link in the middle of a path is treated as something that is not a folder, hence ENOTDIR,
  // even though its target is one.
  EXPECT_EQ(Copy("sub/f.txt", false).error().code, ENOTDIR);
  EXPECT_EQ(tree.List("outside"), std::vector<std::string>{"canary.txt"});
  EXPECT_EQ(tree.Read("outside/canary.txt"), "canary");
  // The folder operations refuse the same way.
  EXPECT_FALSE(ForceDirectories(*dst, "sub/deeper/"));
  // Followed through the link, this would delete outside/canary.txt.
  EXPECT_FALSE(DeleteFile(*dst, "sub/canary.txt"));
  EXPECT_FALSE(DeleteFile(*dst, "../outside/canary.txt"));
  EXPECT_FALSE(RemoveDir(*dst, "sub/"));  // a link is not a folder
  EXPECT_TRUE(tree.Exists("dst/sub"));
  EXPECT_EQ(tree.Read("outside/canary.txt"), "canary");
}

// RenameFacts keeps its knowledge per device number, so tests need the number of the file system
// they work on to prepare it.
dev_t DeviceOf(const std::string& path) { return StatOf(path).st_dev; }

const char* NameOf(NoReplaceWay way) {
  switch (way) {
    case NoReplaceWay::Flag: return "flag";
    case NoReplaceWay::Link: return "link";
    case NoReplaceWay::Lookup: return "lookup";
  }
  return "?";
}

TEST(NoReplaceRename, EveryWayRenamesOntoAFreeNameAndNeverReplacesAnything) {
  // The file system of the test folder knows RENAME_NOREPLACE and links; the
  // other ways are started by telling the memory that they were refused.
  struct Existing {
    const char* what;
    std::vector<Node> nodes;
    mode_t kind;  // of what stands at "to"
    const char* content;  // of "to" or of the link's target, where there is one
  };
  // With nothing in the way, "to" ends up as the source file, so the first row expects the new
  // content. Where content is null there is nothing to read, as with a folder or a dangling link.
  // In the last row reading "to" follows the link, which shows that the target "other" was not
  // written through.
  const Existing existing[] = {
      {"nothing", {}, S_IFREG, "new content"},
      {"a file", {{"to", "existing"}}, S_IFREG, "existing"},
      {"a folder", {{"to/inner", "i"}}, S_IFDIR, nullptr},
      {"a dangling link", {{"to", "nowhere", {}, true}}, S_IFLNK, nullptr},
      {"a link to a file", {{"to", "other", {}, true}, {"other", "other file"}}, S_IFLNK, "other file"},
  };
  // Each way also with the device handed in, as a copy knows it from the
  // file it made (RenameNoReplaceOn).
  for (const bool device_known : {false, true}) {
    for (NoReplaceWay way : {NoReplaceWay::Flag, NoReplaceWay::Link, NoReplaceWay::Lookup}) {
      for (const Existing& e : existing) {
        TempTree tree;
        tree.Add({{"from", "new content"}});
        tree.Add(e.nodes);
        RenameFacts facts;
        const dev_t device = DeviceOf(tree.Path("from"));
        // Flag needs no entry, because it is what the memory answers for a device it knows nothing
        // about.
        if (way != NoReplaceWay::Flag) facts.Remember(device, way);
        const int dir = open(tree.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(dir, 0);
        const int rc = device_known ? RenameNoReplaceOn(device, dir, "from", "to", &facts)
                                    : RenameNoReplace(dir, "from", "to", &facts);
        // Saved at once, since close may change errno.
        const int err = errno;
        close(dir);
        const std::string label =
            std::string(NameOf(way)) + ", " + e.what + (device_known ? ", device handed in" : "");
        EXPECT_EQ(StatOf(tree.Path("to")).st_mode & S_IFMT, e.kind) << label;
        if (e.content != nullptr) {
          EXPECT_EQ(tree.Read("to"), e.content) << label;
        }
        // An empty node list means the name was free. In the other rows the source must also stay
        // in place with its content: a refused rename changes neither side.
        if (e.nodes.empty()) {
          EXPECT_EQ(rc, 0) << label;
          EXPECT_FALSE(tree.Exists("from")) << label;
        } else {
          EXPECT_EQ(rc, -1) << label;
          EXPECT_EQ(err, EEXIST) << label;
          EXPECT_EQ(tree.Read("from"), "new content") << label;
        }
      }
    }
  }
}

TEST(NoReplaceRename, TheMemoryKeepsTheLastWayPerFileSystemAndNeverGoesBack) {
  // The ways are ranked Flag, Link, Lookup, and an entry moves only towards the end of that order.
  // Device 7 is told Lookup and then Link and stays at Lookup; device 9 is told only Link and
  // keeps that; device 8 was never mentioned and so still gets Flag.
  RenameFacts facts;
  EXPECT_FALSE(facts.Any());
  EXPECT_EQ(facts.WayFor(7), NoReplaceWay::Flag);
  facts.Remember(7, NoReplaceWay::Lookup);
  facts.Remember(7, NoReplaceWay::Link);  // a later, slower copy learnt less
  facts.Remember(9, NoReplaceWay::Link);
  EXPECT_TRUE(facts.Any());
  EXPECT_EQ(facts.WayFor(7), NoReplaceWay::Lookup);
  EXPECT_EQ(facts.WayFor(9), NoReplaceWay::Link);
  EXPECT_EQ(facts.WayFor(8), NoReplaceWay::Flag);
}

TEST(NoReplaceRename, CopiesOnSeveralThreadsShareOneMemory) {
  // Threads rename onto free and onto taken names at once while one of them
  // learns that the file system refuses the flag.
  TempTree tree;
  constexpr int kThreads = 8;
  constexpr int kFiles = 40;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kFiles; ++i) {
      const std::string n = std::to_string(t) + "-" + std::to_string(i);
      tree.Add({{"from" + n, n}});
      // Odd numbers have their destination taken and even ones have it free, so each thread
      // alternates between a refusal and a success. Names contain the thread's number, so no two
      // threads compete for the same one.
      if (i % 2 == 1) tree.Add({{"to" + n, "taken"}});
    }
  }
  RenameFacts facts;
  const dev_t device = DeviceOf(tree.Path("from0-0"));
  const int dir = open(tree.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kFiles; ++i) {
        // Told in the middle of the run: renames before it may use the flag, later ones must look
        // the name up, and others may be under way just then. The results have to be the same for
        // all of them.
        if (t == 3 && i == 5) facts.Remember(device, NoReplaceWay::Lookup);
        const std::string n = std::to_string(t) + "-" + std::to_string(i);
        const int rc = RenameNoReplace(dir, ("from" + n).c_str(), ("to" + n).c_str(), &facts);
        // An odd number must fail with exactly EEXIST and an even one must succeed. errno belongs
        // to the calling thread, so the other renames do not disturb it. Mistakes are counted in
        // an atomic and judged after the join.
        if (i % 2 == 1 ? (rc != -1 || errno != EEXIST) : rc != 0) ++wrong;
      }
    });
  }
  // The threads share the folder's descriptor and hold references to local variables, so they must
  // be finished before it is closed.
  for (std::thread& t : threads) t.join();
  close(dir);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(facts.WayFor(device), NoReplaceWay::Lookup);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kFiles; ++i) {
      const std::string n = std::to_string(t) + "-" + std::to_string(i);
      // For example, "to3-5" still reads "taken", while "to3-4" now holds "3-4", the text of its
      // source.
      EXPECT_EQ(tree.Read("to" + n), i % 2 == 1 ? "taken" : n);
    }
  }
}

TEST_F(CopyFixture, AFileThatAppearsDuringANewCopyIsNeverReplacedWhicheverWayRenames) {
  const std::string big(kBlockCopyThreshold + 3 * kBlockSize, 'N');
  tree.Add({{"big", big}, {"ln", "somewhere", {}, true}}, "src");
  for (NoReplaceWay way : {NoReplaceWay::Flag, NoReplaceWay::Link, NoReplaceWay::Lookup}) {
    // Each way starts with a memory of its own. As entries never go back, one memory for the whole
    // loop would still answer Lookup in any round after it had learnt that.
    RenameFacts facts;
    if (way != NoReplaceWay::Flag) facts.Remember(DeviceOf(tree.Path("dst")), way);
    RecordingFeedback racing;
    racing.on_poll = [&](int poll) {
      // The name is free when the copy starts and is taken while blocks are still being copied, so
      // a check at the start alone cannot catch it; the step that gives the name has to refuse.
      if (poll == 3) tree.Add({{"big", "appeared meanwhile"}}, "dst");
    };
    const FsStatus r = CopyOneFile(*src, *dst, "big", true, racing, &facts);
    ASSERT_FALSE(r) << NameOf(way);
    EXPECT_EQ(r.error().code, EEXIST) << NameOf(way);
    EXPECT_EQ(tree.Read("dst/big"), "appeared meanwhile") << NameOf(way);
    // A link (its own way of copying) meets an existing name the same way.
    tree.Add({{"ln", "a file already"}}, "dst");
    EXPECT_EQ(CopyOneFile(*src, *dst, "ln", true, racing, &facts).error().code, EEXIST) << NameOf(way);
    EXPECT_EQ(tree.Read("dst/ln"), "a file already");
    ExpectNoTemporaryFiles();
    ASSERT_EQ(unlink(tree.Path("dst/big").c_str()), 0);
    ASSERT_EQ(unlink(tree.Path("dst/ln").c_str()), 0);
    // With the name free, each way puts the copy there.
    ASSERT_TRUE(CopyOneFile(*src, *dst, "big", true, feedback, &facts)) << NameOf(way);
    EXPECT_TRUE(tree.Read("dst/big") == big);
    // Frees the name again, so that the next way also starts its copy with nothing there.
    ASSERT_EQ(unlink(tree.Path("dst/big").c_str()), 0);
  }
}

TEST_F(CopyFixture, SparseSourcesStaySparseAndWholeInBothWaysOfCopying) {
  const std::string block(4096, 'd');
  struct Case {
    const char* name;
    off_t size;
    std::vector<test::DataPiece> pieces;
  };
  // The two sizes, 64 MiB and 8 MiB, are chosen to fall on either side of the threshold, and the
  // branch on c.size below sets a different limit on polls for each side.
  const off_t large = 64 << 20;
  const off_t small = 8 << 20;
  // Holes at the start, middle and end are told apart. In large_hole_at_end the last data ends at
  // 20 MiB + 8192, so a copy that stopped there would be far shorter than 64 MiB. In
  // large_odd_tail the 17 bytes begin at 64 MiB exactly and end with the file.
  const Case cases[] = {
      {"large_both_ends", large, {{0, block}, {large - 4096, block}}},
      {"large_hole_at_end", large, {{0, block}, {20 << 20, block + block}}},
      {"large_only_hole", large, {}},
      {"large_odd_tail", large + 17, {{large, "seventeen bytes!!"}}},
      {"small_both_ends", small, {{0, block}, {small - 4096, block}}},
      {"small_middle", small, {{3 << 20, block}}},
  };
  for (const Case& c : cases) {
    test::WriteSparseFile(tree.Path(std::string("src/") + c.name), c.size, c.pieces);
    RecordingFeedback fresh;
    ASSERT_TRUE(CopyOneFile(*src, *dst, c.name, false, fresh)) << c.name;
    const std::string copy = tree.Path(std::string("dst/") + c.name);
    EXPECT_TRUE(test::HoldsExactly(copy, c.size, c.pieces)) << c.name;
    // Allows 64 KiB of difference in how blocks are allotted. A copy that wrote the holes out as
    // zeros would take up many MiB more.
    EXPECT_LE(test::AllocatedBytes(copy), test::AllocatedBytes(tree.Path(std::string("src/") + c.name)) + 65536)
        << c.name;
    // A large copy still polls before each block it copies, but never for a hole.
    if (c.size > static_cast<off_t>(kBlockCopyThreshold)) {
      // Two pieces allow at most 4 polls and a file that is all hole at most 2, yet at least one
      // is required. Dense data just over the threshold takes 81, so polling through the holes
      // would exceed the limit.
      EXPECT_GE(fresh.polls, 1) << c.name;
      EXPECT_LE(fresh.polls, static_cast<int>(c.pieces.size()) + 2) << c.name;
    } else {
      EXPECT_EQ(fresh.polls, 0) << c.name;
    }
  }
  ExpectNoTemporaryFiles();
}

TEST_F(CopyFixture, AStopBetweenTheDataOfASparseFileKeepsTheOldFile) {
  const off_t size = 64 << 20;
  const std::vector<test::DataPiece> pieces = {
      {0, std::string(4096, 'a')}, {16 << 20, std::string(4096, 'b')}, {48 << 20, std::string(4096, 'c')}};
  test::WriteSparseFile(tree.Path("src/sparse"), size, pieces);
  tree.Add({{"sparse", "the old version"}}, "dst");
  RecordingFeedback stopping;
  // Polls come before blocks of data, so at the second one at most the first of the three pieces
  // has been copied. The unfinished copy must not take the old file's place.
  stopping.stop_at_poll = 2;
  const FsStatus r = CopyOneFile(*src, *dst, "sparse", false, stopping);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().reason, "拷贝中断");
  EXPECT_EQ(tree.Read("dst/sparse"), "the old version");
  ExpectNoTemporaryFiles();
}

TEST_F(CopyFixture, FolderAndFileOperationsFollowTheReadOnlyRule) {
  tree.Add({{"ro.txt", "r"}, {"rw.txt", "w"}, {"dir/inner.txt", "i"}, {"link", "../outside/canary.txt", {}, true}},
           "dst");
  ASSERT_EQ(chmod(tree.Path("dst/ro.txt").c_str(), 0444), 0);
  ASSERT_EQ(chmod(tree.Path("outside/canary.txt").c_str(), 0444), 0);
  // The kernel would allow this removal, since unlink asks for write permission on the folder and
  // not on the file. The refusal is a rule of DeleteFile itself.
  EXPECT_EQ(DeleteFile(*dst, "ro.txt").error().code, EACCES);
  EXPECT_EQ(DeleteFile(*dst, "dir").error().code, EISDIR);
  EXPECT_EQ(RemoveDir(*dst, "dir/").error().code, ENOTEMPTY);
  // Gives back only the owner's write bit: 0444 becomes 0644, not 0666.
  ASSERT_TRUE(FileSetAttr(*dst, "ro.txt"));
  EXPECT_EQ(StatOf(tree.Path("dst/ro.txt")).st_mode & 07777, 0644u);
  ASSERT_TRUE(FileSetAttr(*dst, "link"));  // leaves the link's target alone
  EXPECT_EQ(StatOf(tree.Path("outside/canary.txt")).st_mode & 07777, 0444u);
  EXPECT_TRUE(DeleteFile(*dst, "ro.txt"));
  // The link goes although its target is read-only: the read-only rule does not look through
  // links.
  EXPECT_TRUE(DeleteFile(*dst, "link"));
  EXPECT_EQ(tree.Read("outside/canary.txt"), "canary");
  ASSERT_TRUE(ForceDirectories(*dst, "made/deep/er/"));
  EXPECT_TRUE(tree.Exists("dst/made/deep/er"));
  EXPECT_TRUE(ForceDirectories(*dst, "made/deep/er"));  // existing: no error
}

TEST(TemporaryNames, FitTheNameLimitAndAreRecognised) {
  const std::string unique = "abcdefgh";
  const std::string long_ascii(255, 'a');
  // 84 characters of 3 bytes make 252 bytes, which fits the limit of 255 by itself but not with
  // the prefix, unique part and suffix added, so the name has to be shortened.
  std::string long_cjk;
  while (long_cjk.size() < 252) long_cjk += "汉";  // 3 bytes each
  for (const std::string& name : {std::string("a.txt"), long_ascii, long_cjk}) {
    const std::string temp = TemporaryNameFor(name, unique);
    EXPECT_LE(temp.size(), 255u);
    EXPECT_TRUE(IsOwnTemporaryName(temp));
    EXPECT_FALSE(IsOwnTemporaryName(name));
    // What is left of the original name once the fixed parts are taken off; the 1 is the separator
    // before the unique part. The kept part must be a plain prefix of the name.
    const size_t kept = temp.size() - kTempPrefix.size() - 1 - unique.size() - kTempSuffix.size();
    EXPECT_EQ(temp.substr(kTempPrefix.size(), kept), name.substr(0, kept));
    if (name == long_cjk) {
      EXPECT_EQ(kept % 3, 0u);  // never cut inside a character
    }
  }
  TempTree tree;
  // A name of the full 255 bytes leaves no room for additions, so a temporary name made by just
  // adding to it would be refused by the file system.
  tree.Add({{"src/" + long_ascii, "x"}, {"dst/"}});
  RootedFolders src(tree.Path("src/")), dst(tree.Path("dst/"));
  RecordingFeedback feedback;
  EXPECT_TRUE(CopyOneFile(src, dst, long_ascii, true, feedback));
  EXPECT_EQ(tree.List("dst"), std::vector<std::string>{long_ascii});
}

TEST(ContainedLines, Table) {
  struct Case {
    std::string line;
    bool contained;
  };
  // A line must name something below the root. "a/.." and "./" come back to the root itself and so
  // are refused like the empty line, while "..." and "..a" are ordinary names. The last row needs
  // its explicit length 3, or the string would end at the zero byte; a system call would see only
  // "a" there.
  const Case cases[] = {
      {"a.txt", true},        {"sub/", true},          {"a/./b", true},        {"a//b", true},
      {"...", true},          {"..a", true},           {"../x", false},        {"a/../../b", false},
      {"a/..", false},        {"/etc/passwd", false},  {"", false},           {"./", false},
      {std::string("a\0b", 3), false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsContainedLine(c.line), c.contained) << c.line;
}

}  // namespace
}  // namespace tandra

namespace tandra {
namespace {

// The LL factor makes the product 64 bits wide, which holds nanoseconds since 1970 until the year
// 2262.
int64_t NsOf(const struct timespec& t) { return t.tv_sec * 1'000'000'000LL + t.tv_nsec; }

// Swaps the entry about to be changed for a link to `outside` (the entry
// itself moves aside), as a user who may write in the target could between
// the look and the change.
struct SwapForLinkAtTheChange : MetadataCalls {
  std::string outside;
  int swaps = 0;
  void BeforeChange(int dir_fd, const char* name) override {
    const std::string aside = std::string(name) + ".aside";
    // The count goes up only when both the move and the new link succeeded, so a swap that did not
    // come about cannot pass for one that was withstood.
    if (renameat(dir_fd, name, dir_fd, aside.c_str()) == 0 && symlinkat(outside.c_str(), dir_fd, name) == 0) ++swaps;
  }
};

TEST_F(CopyFixture, ALinkSwappedInAtTheMetadataStepChangesNothingOutside) {
  tree.Add({{"outside/secret.txt", "secret"}, {"outside/dir/"}});
  tree.Add({{"ro.txt", "r"}, {"copied.txt", "c"}, {"made/"}}, "src");
  tree.Add({{"ro.txt", "old"}}, "dst");
  ASSERT_EQ(chmod(tree.Path("src/ro.txt").c_str(), 06755), 0);
  ASSERT_EQ(chmod(tree.Path("src/made").c_str(), 0777), 0);
  ASSERT_EQ(chmod(tree.Path("dst/ro.txt").c_str(), 0444), 0);
  // Handed to ForceDirectories in the last case, so that the new folder "made" has a source folder
  // to take its mode from.
  NewFolders made(*src);
  struct Case {
    const char* name;
    const char* outside;  // what the link points to
    std::function<FsStatus()> act;
  };
  const Case cases[] = {
      {"making a read-only target writable", "outside/secret.txt", [&] { return FileSetAttr(*dst, "ro.txt"); }},
      // An update: a new copy is written unnamed where the file system can,
      // and has no name to swap.
      {"giving a copy its mode and times", "outside/secret.txt", [&] { return Copy("copied.txt", false); }},
      {"giving a new folder its mode", "outside/dir", [&] { return ForceDirectories(*dst, "made/", &made); }},
  };
  for (const Case& c : cases) {
    // Sets both outside entries back to 0400 before each case. None of the modes being given is
    // 0400, so a change that went through the link would show up in the comparison with the
    // earlier state.
    for (const char* path : {"outside/secret.txt", "outside/dir"}) ASSERT_EQ(chmod(tree.Path(path).c_str(), 0400), 0);
    tree.SetMtime("outside/secret.txt", test::UtcNs(2001, 1, 1, 0, 0, 0));
    const struct stat before = StatOf(tree.Path(c.outside));
    SwapForLinkAtTheChange swap;
    swap.outside = tree.Path(c.outside);
    // The operation's own result is ignored, since it may succeed or fail once its entry has been
    // moved aside; only the outside is judged. The pointer is taken back afterwards because swap
    // lives for one round while dst lives on.
    dst->SetMetadataCalls(&swap);
    (void)c.act();
    dst->SetMetadataCalls(nullptr);
    // Without exactly one swap the unchanged outside would prove nothing, as the link would never
    // have been there.
    EXPECT_EQ(swap.swaps, 1) << c.name;
    const struct stat after = StatOf(tree.Path(c.outside));
    EXPECT_EQ(after.st_mode, before.st_mode) << c.name;
    EXPECT_EQ(after.st_uid, before.st_uid) << c.name;
    EXPECT_EQ(NsOf(after.st_mtim), NsOf(before.st_mtim)) << c.name;
    EXPECT_EQ(tree.Read("outside/secret.txt"), "secret") << c.name;
  }
}

// A file system as the seam says: each call refused with an errno, ignored
// (answers success, changes nothing), or made.
struct FileSystemThat : MetadataCalls {
  enum Answer { Makes, Ignores, Refuses };
  Answer mode = Makes, owner = Makes, times = Makes;
  // The call for Makes names the base class, so it reaches the real operation and not this
  // override again.
  int ChangeMode(int fd, mode_t m) override { return Do(mode, [&] { return MetadataCalls::ChangeMode(fd, m); }); }
  int ChangeOwner(int fd, uid_t u, gid_t g) override {
    return Do(owner, [&] { return MetadataCalls::ChangeOwner(fd, u, g); });
  }
  int SetTimes(int fd, const struct timespec t[2]) override {
    return Do(times, [&] { return MetadataCalls::SetTimes(fd, t); });
  }
  int ChangeLinkOwner(int d, const char* n, uid_t u, gid_t g) override {
    return Do(owner, [&] { return MetadataCalls::ChangeLinkOwner(d, n, u, g); });
  }
  int SetLinkTimes(int d, const char* n, const struct timespec t[2]) override {
    return Do(times, [&] { return MetadataCalls::SetLinkTimes(d, n, t); });
  }
  template <class F>
  static int Do(Answer a, F made) {
    // Success is reported without touching the file, so a caller can notice the loss only by
    // looking at the file afterwards.
    if (a == Ignores) return 0;
    if (a == Refuses) {
      errno = EPERM;
      return -1;
    }
    return made();
  }
};

TEST_F(CopyFixture, WhatTheFileSystemCannotStoreNeverFailsACopy) {
  using A = FileSystemThat::Answer;
  struct Case {
    const char* name;
    A mode, owner, times;
    MetadataLosses lost;
  };
  const bool root = test::RunningAsRoot();
  // The lost column is in the order mode, owner, times. A refused chown counts as a loss only for
  // root, because only then is the source given to another owner below; otherwise source and copy
  // belong to the same user.
  const Case cases[] = {
      {"everything kept", A::Makes, A::Makes, A::Makes, {}},
      {"chmod refused (FAT)", A::Refuses, A::Makes, A::Makes, {true, false, false}},
      {"chmod without effect", A::Ignores, A::Makes, A::Makes, {true, false, false}},
      {"chown refused", A::Makes, A::Refuses, A::Makes, {false, root, false}},
      {"times refused", A::Makes, A::Makes, A::Refuses, {false, false, true}},
      {"times without effect", A::Makes, A::Makes, A::Ignores, {false, false, true}},
      {"nothing kept", A::Refuses, A::Refuses, A::Refuses, {true, root, true}},
  };
  tree.Add({{"f.txt", "content", test::UtcNs(2020, 2, 3, 4, 5, 6, 789)}, {"ln", "f.txt", {}, true}}, "src");
  // With this mask a new file gets at most 0666 & ~022 = 0644. The source's 0666 therefore needs a
  // real chmod, and a refused or ignored one is a visible loss. The mask belongs to the whole
  // process and is put back at the end.
  const mode_t mask = umask(022);
  ASSERT_EQ(chmod(tree.Path("src/f.txt").c_str(), 0666), 0);  // more than the umask leaves at creation
  if (root) {
    ASSERT_EQ(lchown(tree.Path("src/f.txt").c_str(), 12345, 12345), 0);
  }
  for (const Case& c : cases) {
    FileSystemThat fs;
    fs.mode = c.mode;
    fs.owner = c.owner;
    fs.times = c.times;
    // A new target for each case starts with no losses recorded. fs is declared before it and so
    // outlives it.
    RootedFolders target(tree.Path("dst/"));
    target.SetMetadataCalls(&fs);
    for (const char* name : {"f.txt", "ln"}) {
      // Removes the copy of the case before, which a new-only copy would refuse to replace. In the
      // first round there is nothing to remove, so the result is not checked.
      unlink(tree.Path(std::string("dst/") + name).c_str());
      EXPECT_TRUE(CopyOneFile(*src, target, name, true, feedback)) << c.name << " " << name;
    }
    EXPECT_EQ(tree.Read("dst/f.txt"), "content") << c.name;
    EXPECT_EQ(target.losses().mode, c.lost.mode) << c.name;
    EXPECT_EQ(target.losses().owner, c.lost.owner) << c.name;
    EXPECT_EQ(target.losses().times, c.lost.times) << c.name;
  }
  umask(mask);
  ExpectNoTemporaryFiles();
}

TEST_F(CopyFixture, SetIdBitsAreKeptOnlyWhereOwnerAndGroupAreTheSources) {
  if (!test::RunningAsRoot()) GTEST_SKIP() << "needs root to give files to other owners";
  // A file system that stores mode bits but may refuse or half-make a change
  // of owner; clearing a set-ID bit is refused too, so the only safe copy is
  // one that never had it.
  struct Owners : MetadataCalls {
    int (*chown_as)(int fd, uid_t uid, gid_t gid) = nullptr;
    int ChangeOwner(int fd, uid_t u, gid_t g) override { return chown_as(fd, u, g); }
    int ChangeMode(int fd, mode_t m) override {
      struct stat st {};
      fstat(fd, &st);
      // True when the file has a set-ID bit that the new mode lacks: going from 06755 to 0755
      // gives 06000 and is refused, whereas adding the bits to a file at 0755 passes.
      if ((st.st_mode & (S_ISUID | S_ISGID)) & ~m) {
        errno = EPERM;
        return -1;
      }
      return MetadataCalls::ChangeMode(fd, m);
    }
  };
  struct Case {
    const char* name;
    int (*chown_as)(int, uid_t, gid_t);
    uid_t uid;
    gid_t gid;
    mode_t mode;
  };
  // The last two rows report success after doing half the work, so the answer of the call is not
  // enough and the resulting owner and group must be looked at. Set-group-ID stays when the group
  // is right, even under another owner (02755). Set-user-ID needs both: with the owner right but
  // the group wrong, the result is 0755.
  const Case cases[] = {
      {"owner and group kept", [](int fd, uid_t u, gid_t g) { return fchown(fd, u, g); }, 12345, 12346, 06755},
      {"change of owner refused", [](int, uid_t, gid_t) { errno = EPERM; return -1; }, 0, 0, 0755},
      {"only the group given", [](int fd, uid_t, gid_t g) { return fchown(fd, static_cast<uid_t>(-1), g); }, 0, 12346,
       02755},
      {"only the owner given", [](int fd, uid_t u, gid_t) { return fchown(fd, u, static_cast<gid_t>(-1)); }, 12345, 0,
       0755},
  };
  tree.Add({{"tool", "#!/bin/sh\n"}, {"ln", "tool", {}, true}}, "src");
  ASSERT_EQ(chown(tree.Path("src/tool").c_str(), 12345, 12346), 0);
  // Comes after chown, because Linux clears the set-ID bits of an executable file when its owner
  // changes.
  ASSERT_EQ(chmod(tree.Path("src/tool").c_str(), 06755), 0);
  ASSERT_EQ(lchown(tree.Path("src/ln").c_str(), 12345, 12346), 0);
  for (const Case& c : cases) {
    Owners fs;
    fs.chown_as = c.chown_as;
    RootedFolders target(tree.Path("dst/"));
    target.SetMetadataCalls(&fs);
    unlink(tree.Path("dst/tool").c_str());
    ASSERT_TRUE(CopyOneFile(*src, target, "tool", true, feedback)) << c.name;
    const struct stat st = StatOf(tree.Path("dst/tool"));
    EXPECT_EQ(st.st_uid, c.uid) << c.name;
    EXPECT_EQ(st.st_gid, c.gid) << c.name;
    EXPECT_EQ(st.st_mode & 07777, c.mode) << c.name;
  }
  // Links keep their owner too.
  ASSERT_TRUE(Copy("ln", true));
  // Read with lstat, so these are the link's own owner and group. This copy goes through the
  // fixture's dst and therefore uses the real calls, not the restricted ones above.
  EXPECT_EQ(StatOf(tree.Path("dst/ln")).st_uid, 12345u);
  EXPECT_EQ(StatOf(tree.Path("dst/ln")).st_gid, 12346u);
}

}  // namespace
}  // namespace tandra
