#include "engine/sync/leftover_sweep.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/fs/rooted_folders.h"
#include "engine/fs/temp_name.h"
#include "tests/support/temp_tree.h"

namespace tandra {
namespace {

const std::string kOurs = std::string(kTempPrefix) + "f.txt.k3x9q0zz" + std::string(kTempSuffix);

// A folder this run made is never read for leftovers: a marked temporary
// file in it is a copy of this run at work. Every other folder, and the same
// folder when it was not made but found, is swept once, whatever spelling
// its Sweep uses.
TEST(LeftoverSweep, AFolderMadeByTheRunIsLeftToItsCopiesAndEveryOtherIsSwept) {
  struct Case {
    const char* what;
    const char* made;     // the folder told as made, or null
    const char* swept;    // the spelling Sweep is given
    const char* holder;   // the folder the marked file is in
    bool survives;
  };
  const Case cases[] = {
      {"made, then swept", "a/b", "a/b", "a/b", true},
      {"made, swept under another spelling", "a/b", "./a//b/", "a/b", true},
      {"found, not made", nullptr, "a/b", "a/b", false},
      {"its parent made", "a", "a/b", "a/b", false},
      {"a sibling made", "a/c", "a/b", "a/b", false},
      {"the root made, a folder below swept", "", "a/b", "a/b", false},
  };
  for (const Case& c : cases) {
    test::TempTree tree;
    tree.Add({{"a/b/" + kOurs, "half a copy"}, {"a/c/keep", "k"}});
    ASSERT_EQ(chmod(tree.Path(std::string(c.holder) + "/" + kOurs).c_str(), kTempMode), 0);
    RootedFolders root(tree.root() + "/");
    LeftoverSweep sweep;
    if (c.made != nullptr) {
      const int fd = open(tree.Path(c.made).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ASSERT_GE(fd, 0) << c.what;
      sweep.Made(root, c.made, fd);
      close(fd);
    }
    sweep.Sweep(root, c.swept);
    EXPECT_EQ(tree.Exists(std::string(c.holder) + "/" + kOurs), c.survives) << c.what;
  }
}

}  // namespace
}  // namespace tandra
