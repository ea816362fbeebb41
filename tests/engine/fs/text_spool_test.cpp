#include "engine/fs/text_spool.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/temp_tree.h"

namespace tandra {
namespace {

using test::TempTree;
using ::testing::IsEmpty;

// TMPDIR set for the life of the object, and put back after.
class TmpDirAs {
 public:
  explicit TmpDirAs(const std::string& value) {
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    setenv("TMPDIR", value.c_str(), 1);
  }
  ~TmpDirAs() {
    if (old_) {
      setenv("TMPDIR", old_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }

 private:
  std::optional<std::string> old_;
};

TEST(TextSpool, KeepsEveryLineInOrderWhereverItCanPutThem) {
  struct Case {
    const char* name;
    const char* spill_into;  // below the tree; "" for none
    const char* tmpdir;      // below the tree
    bool spills;             // an unnamed file could be made
  };
  const Case cases[] = {
      {"beside the plan", "plan", "tmp", true},
      {"plan folder gone: the folder for temporary files", "gone", "tmp", true},
      {"none named", "", "tmp", true},
      {"no folder anywhere: memory", "gone", "gone-too", false},
  };
  for (const Case& c : cases) {
    TempTree tree;
    tree.Add({{"plan/"}, {"tmp/"}});
    const TmpDirAs tmpdir(tree.Path(c.tmpdir));
    TextSpool spool(/*memory_bound=*/100);
    if (*c.spill_into != '\0') spool.SpillInto(tree.Path(c.spill_into));
    std::string expected;
    for (int i = 0; i < 500; ++i) {
      const std::string line = "成功  新建 /some/root/folder " + std::to_string(i) + std::string(i % 37, 'x');
      spool.AppendLine(line);
      expected += line + "\n";
    }
    EXPECT_EQ(spool.size(), expected.size()) << c.name;
    EXPECT_EQ(spool.spilled() > 0, c.spills) << c.name;
    // Where it could spill, no more than the bound and a line stay in memory.
    if (c.spills) {
      EXPECT_LE(spool.size() - spool.spilled(), 200u) << c.name;
    }
    FsResult<std::string> text = spool.Text();
    ASSERT_TRUE(text) << c.name;
    EXPECT_TRUE(text.value() == expected) << c.name;
    // Written after what a file holds already, at its end, into a file
    // opened for appending as the plan's run log is (which the kernel's
    // copy between files refuses).
    const std::string out = tree.Path("out.txt");
    const int fd = open(out.c_str(), O_RDWR | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "old\n", 4), 4);
    ASSERT_TRUE(spool.WriteTo(fd, out)) << c.name;
    ASSERT_EQ(close(fd), 0);
    EXPECT_TRUE(tree.Read("out.txt") == "old\n" + expected) << c.name;
    // The file it used has no name: nothing is left in either folder.
    EXPECT_THAT(tree.List("plan"), IsEmpty()) << c.name;
    EXPECT_THAT(tree.List("tmp"), IsEmpty()) << c.name;
  }
}

TEST(TextSpool, AnEmptySpoolWritesNothing) {
  TempTree tree;
  TextSpool spool;
  EXPECT_TRUE(spool.empty());
  const std::string out = tree.Path("out.txt");
  const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(spool.WriteTo(fd, out));
  ASSERT_EQ(close(fd), 0);
  EXPECT_EQ(tree.Read("out.txt"), "");
  EXPECT_EQ(spool.Text().value(), "");
}

}  // namespace
}  // namespace tandra
