/*
 * Checks when the program keeps its INI file in its own folder and when in the user's config
 * folder. The first test feeds made-up folder facts straight to FilesBesideProgram, so it needs
 * neither root nor real folders. The other two run a copy of tandra-cli in temporary folders with
 * real owners and modes, and look at which tandra.ini is written or read. Cases that need another
 * owner or another user are left out unless the tests run as root.
 */
#include "config/app_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/run_process.h"
#include "tests/support/temp_tree.h"

namespace tandra::config {
namespace {

// Plain numbers that are compared with each other; no such accounts need to exist. Root is the one
// with a meaning of its own, as its INI file is accepted in a user's folder too.
constexpr uid_t kUser = 1000;
constexpr uid_t kRoot = 0;
constexpr uid_t kOther = 1001;

// One row of the table: the facts about a folder, the user who runs the program, and whether the
// files are expected beside it. `what` names the row when it fails.
struct PlaceCase {
  const char* what;
  ProgramFolder folder;
  uid_t user;
  bool beside;
};

// Starts from a folder that was found and that its owner may write, so a row spells out just what
// differs from that. The fields about others' write access and the INI file keep the defaults of
// ProgramFolder.
ProgramFolder Folder(const char* path, uid_t owner, bool owner_may_write = true, bool read_only_mount = false) {
  ProgramFolder f;
  f.path = path;
  f.found = true;
  f.owner = owner;
  f.owner_may_write = owner_may_write;
  f.read_only_mount = read_only_mount;
  return f;
}

// The folder with others' write bits (sticky or not), or with an INI file.
ProgramFolder OpenToOthers(ProgramFolder f) {
  // `f` is a copy, as in the helpers below, so they can be wrapped around Folder() within a row.
  f.others_may_write = true;
  return f;
}
ProgramFolder WithIni(ProgramFolder f, uid_t owner, bool others_may_write = false) {
  f.ini = ProgramFolder::Ini::Present;
  f.ini_owner = owner;
  f.ini_others_may_write = others_may_write;
  return f;
}
// Unknown is a state apart from Present: nothing can be said about the owner or mode of the file,
// and the answer then has to be no.
ProgramFolder WithUnknownIni(ProgramFolder f) {
  f.ini = ProgramFolder::Ini::Unknown;
  return f;
}

TEST(AppFiles, BesideTheProgramOnlyInAFolderOfTheUsersOwn) {
  // Differs from the first row of the table in `found` alone, so that field by itself has to turn
  // the answer to no.
  ProgramFolder not_found = Folder("/home/ann/tandra", kUser);
  not_found.found = false;
  // Several conditions have to hold at once, and most rows break one of them: the runner owns the
  // folder and may write it, others may not, and it is outside the system folders. Those are
  // matched by whole path components, so /usr and /usr/bin count but /usrdata does not. An INI
  // file already there must belong to the runner or to root and be closed to others' writing.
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
      // Others may have put files there, or written the INI file.
      {"the user's folder that others may write", OpenToOthers(Folder("/home/ann/tandra", kUser)), kUser, false},
      {"root's sticky folder open to all, run by root", OpenToOthers(Folder("/srv/drop", kRoot)), kRoot, false},
      {"the user's own INI file", WithIni(Folder("/home/ann/tandra", kUser), kUser), kUser, true},
      {"an INI file of root in the user's folder", WithIni(Folder("/home/ann/tandra", kUser), kRoot), kUser, true},
      {"root's own INI file, run by root", WithIni(Folder("/root/tools", kRoot), kRoot), kRoot, true},
      {"an INI file of another user", WithIni(Folder("/home/ann/tandra", kUser), kOther), kUser, false},
      {"an INI file of another user, run by root", WithIni(Folder("/root/tools", kRoot), kOther), kRoot, false},
      {"an INI file that others may write", WithIni(Folder("/home/ann/tandra", kUser), kUser, true), kUser, false},
      {"an INI file of root that others may write", WithIni(Folder("/root/tools", kRoot), kRoot, true), kRoot,
       false},
      {"an INI file that could not be looked at", WithUnknownIni(Folder("/home/ann/tandra", kUser)), kUser, false},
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
    // Ownership is given relative to the runner, so the owner's uid follows from this field and
    // the next one together.
    bool folder_of_the_runner;
    bool run_as_nobody;
    mode_t mode;  // of the program's folder
    bool beside;
  };
  const Case cases[] = {
      {"a folder of the user's own", true, true, 0755, true},
      {"root's own folder, run by root", true, false, 0700, true},
      {"root's folder open to all, run by a user", false, true, 0777, false},
      {"a user's folder, run by root", false, false, 0755, false},
      {"a folder of the user's own that others may write", true, true, 0777, false},
      {"a folder of the user's own that its group may write", true, true, 0775, false},
      {"root's own folder, sticky and open to all, run by root", true, false, 01777, false},
  };
  constexpr uid_t kNobody = 65534;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both switching to uid 65534 and giving a folder to it take root. Without root just those
    // cases are skipped, and the rest run as the current user.
    const bool needs_root = c.run_as_nobody || !c.folder_of_the_runner;
    if (needs_root && !test::RunningAsRoot()) continue;
    test::TempTree tree;
    tree.Add({{"app/"}, {"xdg/"}});
    const std::string app = tree.CopyExecutable(TANDRA_CLI_PATH, "app/tandra-cli");
    // Equality covers all four combinations. The runner's own folder with nobody running gives
    // true, and so does someone else's folder with root running; in the two mixed cases the folder
    // stays with the user who runs the tests.
    const bool nobody_owns = c.folder_of_the_runner == c.run_as_nobody;
    if (nobody_owns) {
      ASSERT_EQ(chown(tree.Path("app").c_str(), kNobody, kNobody), 0);
    }
    ASSERT_EQ(chmod(tree.Path("app").c_str(), c.mode), 0);
    // Open to all, so that uid 65534 can create xdg/tandra there when the program falls back to
    // it.
    ASSERT_EQ(chmod(tree.Path("xdg").c_str(), 0777), 0);
    const test::ProcessResult r = test::RunProcess({app, "settings", "save", "job"}, "",
                                                   {"XDG_CONFIG_HOME=" + tree.Path("xdg")}, c.run_as_nobody);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The two checks together demand exactly one file: a setting saved in both places, or in
    // neither, fails.
    EXPECT_EQ(tree.Exists("app/tandra.ini"), c.beside);
    EXPECT_EQ(tree.Exists("xdg/tandra/tandra.ini"), !c.beside);
  }
}

TEST(AppFiles, AnIniFileThatSomeoneElseCouldHaveWrittenIsNotUsed) {
  // A copy of tandra-cli with a tandra.ini beside it that holds the setting
  // "planted", in folders and files of different owners and modes.
  if (!test::RunningAsRoot()) GTEST_SKIP() << "needs root: folders and files of another user, and runs as uid 65534";
  constexpr uid_t kNobody = 65534;
  // Unlike in the test above, owners are absolute uids here, since the folder and the INI file in
  // it can belong to different users. `used` says whether the setting in that file should be seen.
  struct Case {
    const char* what;
    uid_t folder_owner;
    mode_t folder_mode;
    uid_t ini_owner;
    mode_t ini_mode;
    bool run_as_nobody;
    bool used;
  };
  const Case cases[] = {
      {"planted by another user in root's sticky folder open to all, run by root", 0, 01777, kNobody, 0644, false,
       false},
      {"root's own INI file in root's sticky folder open to all, run by root", 0, 01777, 0, 0644, false, false},
      {"another user's INI file in root's own folder, run by root", 0, 0755, kNobody, 0644, false, false},
      {"root's INI file that all may write, in root's own folder", 0, 0755, 0, 0666, false, false},
      {"root's own INI file in root's own folder", 0, 0755, 0, 0644, false, true},
      {"an INI file of root in the user's own folder, run by the user", kNobody, 0755, 0, 0644, true, true},
      {"the user's own INI file that its group may write", kNobody, 0755, kNobody, 0664, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempTree tree;
    tree.Add({{"app/tandra.ini", "[setting-planted]\r\nsource=/theirs\r\n"}, {"xdg/"}});
    const std::string app = tree.CopyExecutable(TANDRA_CLI_PATH, "app/tandra-cli");
    // The INI file and the program are in place before the owners and modes change. chmod sets the
    // bits exactly, whatever umask the tests run with.
    ASSERT_EQ(chown(tree.Path("app/tandra.ini").c_str(), c.ini_owner, c.ini_owner), 0);
    ASSERT_EQ(chmod(tree.Path("app/tandra.ini").c_str(), c.ini_mode), 0);
    ASSERT_EQ(chown(tree.Path("app").c_str(), c.folder_owner, c.folder_owner), 0);
    ASSERT_EQ(chmod(tree.Path("app").c_str(), c.folder_mode), 0);
    ASSERT_EQ(chmod(tree.Path("xdg").c_str(), 0777), 0);
    const std::vector<std::string> env = {"XDG_CONFIG_HOME=" + tree.Path("xdg")};
    // Listing comes before saving, so that the output can hold nothing but the setting put there
    // above.
    const test::ProcessResult listed = test::RunProcess({app, "settings", "list"}, "", env, c.run_as_nobody);
    ASSERT_EQ(listed.exit_code, 0) << listed.err;
    // Passing over the file is not an error: the status is 0 and the list is empty, as if no INI
    // file were there.
    EXPECT_EQ(listed.out, c.used ? "planted\n" : "");
    // What is saved goes to the file that is used (root's file is read by
    // the user, but not written), and the other is left alone.
    const uid_t runner = c.run_as_nobody ? kNobody : 0;
    // An unused file sends the save to the config folder, which is writable in every case. A used
    // one can be written only by its owner here: root's file with mode 0644, read by uid 65534,
    // gives false, and the save has to end with 1.
    const bool writable = !c.used || c.ini_owner == runner;
    const test::ProcessResult saved =
        test::RunProcess({app, "settings", "save", "mine", "--source", "/mine"}, "", env, c.run_as_nobody);
    ASSERT_EQ(saved.exit_code, writable ? 0 : 1) << saved.err;
    const std::string beside = tree.Read("app/tandra.ini");
    EXPECT_EQ(beside.find("[setting-mine]") != std::string::npos, c.used && writable);
    // Holds for the failed save as well: when the file beside the program is used but cannot be
    // written, no second INI file may appear in the config folder, or the settings would be split
    // between two places.
    EXPECT_EQ(tree.Exists("xdg/tandra/tandra.ini"), !c.used);
  }
}

}  // namespace
}  // namespace tandra::config
