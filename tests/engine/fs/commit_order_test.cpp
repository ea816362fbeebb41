#include "engine/fs/commit_order.h"

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/media.h"
#include "tests/support/temp_tree.h"

namespace tandra {
namespace {

// ext4's options as /proc/fs/ext4/DEVICE/options has them, an option a
// line: the journal's mode is among them only where there is a journal.
TEST(CommitOrder, OnlyAJournalInOrderedOrJournalModeOrdersTheChanges) {
  EXPECT_TRUE(Ext4OptionsCommitInOrder("rw\ndelalloc\nbarrier\nuser_xattr\nacl\ndata=ordered\ncommit=5\n"));
  EXPECT_TRUE(Ext4OptionsCommitInOrder("rw\ndata=journal\n"));
  EXPECT_TRUE(Ext4OptionsCommitInOrder("rw,relatime,data=ordered"));
  // A journal that orders its own blocks only: a file's data may come after its name.
  EXPECT_FALSE(Ext4OptionsCommitInOrder("rw\ndata=writeback\n"));
  // Without a journal (as ext4 lists its options then): no data= at all.
  EXPECT_FALSE(Ext4OptionsCommitInOrder(
      "rw\nbsddf\nnogrpid\nblock_validity\ndelalloc\nnojournal_checksum\nbarrier\nauto_da_alloc\ncommit=5\n"));
  EXPECT_FALSE(Ext4OptionsCommitInOrder(""));
  EXPECT_FALSE(Ext4OptionsCommitInOrder("xdata=ordered\ndata=ordered2\n"));
}

bool OrderedAt(const std::string& folder) {
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << folder;
  const bool ordered = CommitsChangesInOrder(fd);
  if (fd >= 0) close(fd);
  return ordered;
}

// ext4 and ext4 without a journal share a type number: only the first is
// taken as committing its changes in order; XFS is; tmpfs is not.
class CommitOrderOf : public ::testing::TestWithParam<test::MediumKind> {};

TEST_P(CommitOrderOf, AFileSystemIsTakenAsCommittingInOrderOnlyWhereItDoes) {
  test::TempTree work;
  std::string why;
  const std::unique_ptr<test::Medium> medium = test::Medium::Mount(GetParam(), work.root(), why);
  if (!medium) GTEST_SKIP() << why;
  const bool expected = GetParam() == test::MediumKind::Ext4 || GetParam() == test::MediumKind::Xfs;
  EXPECT_EQ(OrderedAt(medium->path()), expected) << test::NameOf(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Media, CommitOrderOf,
                         ::testing::Values(test::MediumKind::Ext4, test::MediumKind::Ext4WithoutJournal,
                                           test::MediumKind::Xfs, test::MediumKind::Tmpfs),
                         [](const ::testing::TestParamInfo<test::MediumKind>& info) {
                           switch (info.param) {
                             case test::MediumKind::Ext4: return std::string("Ext4");
                             case test::MediumKind::Ext4WithoutJournal: return std::string("Ext4WithoutJournal");
                             case test::MediumKind::Xfs: return std::string("Xfs");
                             default: return std::string("Tmpfs");
                           }
                         });

}  // namespace
}  // namespace tandra
