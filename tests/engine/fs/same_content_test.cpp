#include "engine/fs/same_content.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_tree.h"

namespace tandra {
namespace {

using test::TempTree;

// What stands at the name, the pieces fed, and whether they are its bytes.
struct SameCase {
  const char* what;
  std::vector<test::Node> tree;
  std::vector<std::string> pieces;
  bool same;
  int64_t size = -1;  // the size the file is expected to have; -1: the pieces' sum
};

TEST(SameContent, OnlyAFileOfExactlyTheFedBytesIsTheSame) {
  const std::string large(200000, 'x');  // more than one read
  std::string large_changed = large;
  large_changed[150000] = 'y';
  const std::vector<SameCase> cases = {
      {"the same bytes in one piece", {{"f", "a\nbc\n"}}, {"a\nbc\n"}, true},
      {"the same bytes in pieces", {{"f", "a\nbc\n"}}, {"a", "\n", "", "bc", "\n"}, true},
      {"an empty file, nothing fed", {{"f", ""}}, {}, true},
      {"a file over several reads", {{"f", large}}, {large.substr(0, 70000), large.substr(70000)}, true},
      {"a byte differs", {{"f", "a\nbc\n"}}, {"a\nbd\n"}, false},
      {"a byte differs in a later read", {{"f", large}}, {large_changed}, false},
      {"less fed than the file holds", {{"f", "a\nbc\n"}}, {"a\nbc"}, false},
      {"more fed than the file holds", {{"f", "a\n"}}, {"a\n", "b\n"}, false},
      {"no file", {}, {}, false},
      {"a folder", {{"f/"}}, {}, false},
      {"a link to a file of those bytes", {{"g", "a\n"}, {"f", "g", std::nullopt, true}}, {"a\n"}, false},
      // The size the caller gave the file and the bytes it then feeds
      // disagree: fed past that size, or short of it.
      {"more fed than the size given", {{"f", "a\n"}}, {"a\n", "b\n"}, false, 2},
      {"less fed than the size given", {{"f", "a\nb\n"}}, {"a\n"}, false, 4},
  };
  for (const SameCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempTree tree;
    tree.Add(c.tree);
    uint64_t size = 0;
    for (const std::string& piece : c.pieces) size += piece.size();
    if (c.size >= 0) size = static_cast<uint64_t>(c.size);
    const int dir = open(tree.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    SameContent same(dir, "f", size);
    for (const std::string& piece : c.pieces) same.Feed(piece);
    EXPECT_EQ(same.Same(), c.same);
    close(dir);
  }
}

// A file cut shorter after it was opened differs, though its size was right.
TEST(SameContent, AFileCutShorterWhileReadDiffers) {
  TempTree tree;
  tree.Add({{"f", "abcdef"}});
  const int dir = open(tree.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  SameContent same(dir, "f", 6);
  ASSERT_EQ(truncate(tree.Path("f").c_str(), 3), 0);
  same.Feed("abcdef");
  EXPECT_FALSE(same.Same());
  close(dir);
}

// A FIFO at the name is never opened (an open would wait for a writer), and
// a file that grew after it was looked at differs.
TEST(SameContent, AFifoIsNotOpenedAndAFileThatGrewDiffers) {
  TempTree tree;
  tree.Add({{"f", "abc"}});
  ASSERT_EQ(mkfifo(tree.Path("p").c_str(), 0600), 0);
  const int dir = open(tree.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  {
    SameContent fifo(dir, "p", 0);
    EXPECT_FALSE(fifo.Same());
  }
  SameContent grown(dir, "f", 3);
  const int out = open(tree.Path("f").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(out, 0);
  ASSERT_EQ(write(out, "d", 1), 1);
  close(out);
  grown.Feed("abc");
  EXPECT_FALSE(grown.Same());
  close(dir);
}

}  // namespace
}  // namespace tandra
