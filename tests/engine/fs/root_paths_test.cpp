#include "engine/fs/root_paths.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/temp_tree.h"

namespace tandra {
namespace {

using test::TempTree;

// Runs the test body with `folder` as the working folder.
struct InFolder {
  explicit InFolder(const std::string& folder) {
    if (getcwd(old, sizeof old) == nullptr || chdir(folder.c_str()) != 0) throw std::runtime_error("chdir");
  }
  ~InFolder() {
    if (chdir(old) != 0) std::abort();
  }
  char old[4096];
};

TEST(RootPaths, AnySpellingOfAFolderResolvesToOneAbsolutePath) {
  TempTree tree;
  tree.Add({{"real/sub/"}, {"link", "real", std::nullopt, true}});
  const std::string real = tree.Path("real") + "/";
  const InFolder here(tree.root());
  struct Case {
    std::string typed;
    std::string expected;
  };
  const Case cases[] = {
      {"real", real},
      {"real/", real},
      {"./real//", real},
      {"real/sub/..", real},
      {"link", real},                        // a link given as the folder is followed
      {"link/sub/../", real},                // ".." taken as the kernel takes it
      {"missing/x/", tree.Path("missing/x") + "/"},  // not there yet: kept as text
      {"real/missing/../sub", real + "sub/"},
      {"link/missing", real + "missing/"},
      {tree.Path("real") + "/", real},
  };
  for (const Case& c : cases) {
    const FsResult<std::string> resolved = ResolveFolder(c.typed);
    ASSERT_TRUE(resolved.ok()) << c.typed;
    EXPECT_EQ(resolved.value(), c.expected) << c.typed;
  }
  // The program's own files keep their own name, even when it is a link.
  EXPECT_EQ(ResolveOwnPath("link/../link/").value(), tree.Path("link"));
  EXPECT_EQ(ResolveOwnPath("link/tandra.ini").value(), tree.Path("real/tandra.ini"));
}

TEST(RootPaths, PlacementOfTwoFoldersByTextAndByIdentity) {
  TempTree tree;
  tree.Add({{"a/b/"}, {"c/"}, {"alias", "a", std::nullopt, true}, {"ab-alias", "a/b", std::nullopt, true}});
  const auto P = [&](const std::string& rel) { return tree.Path(rel) + "/"; };
  struct Case {
    std::string first, second;
    Placement expected;
  };
  const Case cases[] = {
      {P("a"), P("a"), Placement::Same},
      {P("a/b"), P("a"), Placement::FirstInsideSecond},
      {P("a"), P("a/b/new"), Placement::SecondInsideFirst},
      {P("a"), P("ab"), Placement::Apart},  // a common prefix is no nesting
      {P("a"), P("c"), Placement::Apart},
      // Names that only the identities tell apart (ResolveFolder would resolve
      // the links, a bind mount it could not).
      {P("alias"), P("a"), Placement::Same},
      {P("ab-alias"), P("alias"), Placement::FirstInsideSecond},
      {P("alias"), P("ab-alias/new/deeper"), Placement::SecondInsideFirst},
      {P("c"), P("alias"), Placement::Apart},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PlaceFolders(c.first, c.second), c.expected) << c.first << " " << c.second;
  }
}

}  // namespace
}  // namespace tandra
