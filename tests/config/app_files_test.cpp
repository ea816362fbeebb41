#include "config/app_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/run_process.h"
#include "tests/support/temp_tree.h"

namespace tandra::config {
namespace {

constexpr uid_t kUser = 1000;
constexpr uid_t kRoot = 0;
constexpr uid_t kOther = 1001;

struct PlaceCase {
  const char* what;
  ProgramFolder folder;
  uid_t user;
  bool beside;
};

ProgramFolder Folder(const char* path, uid_t owner, bool owner_may_write = true, bool read_only_mount = false) {
  ProgramFolder f;
  f.path = path;
  f.found = true;
  f.owner = owner;
  f.owner_may_write = owner_may_write;
  f.read_only_mount = read_only_mount;
  return f;
}

TEST(AppFiles, BesideTheProgramOnlyInAFolderOfTheUsersOwn) {
  ProgramFolder not_found = Folder("/home/ann/tandra", kUser);
  not_found.found = false;
  const PlaceCase cases[] = {
      {"unpacked into the user's home", Folder("/home/ann/tandra", kUser), kUser, true},
      {"unpacked on a USB stick the user owns", Folder("/media/ann/STICK/tandra", kUser), kUser, true},
      {"root's own folder outside the system", Folder("/root/tools", kRoot), kRoot, true},
      {"installed, run by a user", Folder("/usr/bin", kRoot), kUser, false},
      {"installed, run by root", Folder("/usr/bin", kRoot), kRoot, false},
      {"below /usr/local, run by root", Folder("/usr/local/bin", kRoot), kRoot, false},
      {"/usr itself", Folder("/usr", kRoot), kRoot, false},
      {"below /opt, run by root", Folder("/opt/tandra", kRoot), kRoot, false},
      {"below /opt, owned by the user", Folder("/opt/tandra", kUser), kUser, false},
      {"/bin without merged /usr", Folder("/bin", kRoot), kRoot, false},
      {"/sbin", Folder("/sbin", kRoot), kRoot, false},
      {"/lib64", Folder("/lib64/tandra", kRoot), kRoot, false},
      {"the root folder", Folder("/", kRoot), kRoot, false},
      {"a name that only starts like /usr", Folder("/usrdata/tandra", kUser), kUser, true},
      {"a name that only starts like /lib", Folder("/library/tandra", kUser), kUser, true},
      {"someone else's folder, even open to all", Folder("/home/bob/tandra", kOther), kUser, false},
      {"a user's folder run by root", Folder("/home/ann/tandra", kUser), kRoot, false},
      {"the user's folder without its write bit", Folder("/home/ann/tandra", kUser, false), kUser, false},
      {"root's folder without its write bit", Folder("/root/tools", kRoot, false), kRoot, false},
      {"on a file system mounted read-only", Folder("/media/ann/CD", kUser, true, true), kUser, false},
      {"a folder that could not be looked at", not_found, kUser, false},
  };
  for (const PlaceCase& c : cases) {
    EXPECT_EQ(FilesBesideProgram(c.folder, c.user), c.beside) << c.what;
  }
}

TEST(AppFiles, TandraCliKeepsItsIniBesideItselfOrInTheConfigFolder) {
  // Through the real program: a copy of tandra-cli in a folder owned by the
  // user who runs it, or by another one (as root: uid 65534 and root).
  struct Case {
    const char* what;
    bool folder_of_the_runner;
    bool run_as_nobody;
    bool beside;
  };
  const Case cases[] = {
      {"a folder of the user's own", true, true, true},
      {"root's own folder, run by root", true, false, true},
      {"root's folder open to all, run by a user", false, true, false},
      {"a user's folder, run by root", false, false, false},
  };
  constexpr uid_t kNobody = 65534;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const bool needs_root = c.run_as_nobody || !c.folder_of_the_runner;
    if (needs_root && !test::RunningAsRoot()) continue;
    test::TempTree tree;
    tree.Add({{"app/"}, {"xdg/"}});
    const std::string app = tree.CopyExecutable(TANDRA_CLI_PATH, "app/tandra-cli");
    const bool nobody_owns = c.folder_of_the_runner == c.run_as_nobody;
    if (nobody_owns) {
      ASSERT_EQ(chown(tree.Path("app").c_str(), kNobody, kNobody), 0);
    }
    ASSERT_EQ(chmod(tree.Path("app").c_str(), 0777), 0);
    ASSERT_EQ(chmod(tree.Path("xdg").c_str(), 0777), 0);
    const test::ProcessResult r = test::RunProcess({app, "settings", "save", "job"}, "",
                                                   {"XDG_CONFIG_HOME=" + tree.Path("xdg")}, c.run_as_nobody);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(tree.Exists("app/tandra.ini"), c.beside);
    EXPECT_EQ(tree.Exists("xdg/tandra/tandra.ini"), !c.beside);
  }
}

}  // namespace
}  // namespace tandra::config
