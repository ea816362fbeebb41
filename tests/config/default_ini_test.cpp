/*
 * Checks that MakeDefaultIni makes a first INI file only where nothing stands at the path. It
 * returns true when it made the file, false when something was already there, and an error when
 * the file could not be made. Each test works in its own TempTree and judges the outcome by the
 * tree's contents, with the first test also loading the file back as a setting.
 */
#include "config/default_ini.h"

#include "config/config_status.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "config/gb18030.h"
#include "config/ini_file.h"
#include "config/morvex_config.h"
#include "config/named_settings.h"
#include "tests/support/run_process.h"
#include "tests/support/temp_tree.h"

namespace tandra::config {
namespace {

using test::TempTree;

TEST(DefaultIni, MakesTheFileThatTandraCliSavesForTheDefaultSetting) {
  TempTree tree;
  ASSERT_TRUE(MakeDefaultIni(tree.Path("made.ini")).value());
  // What a user gets by `tandra-cli settings save 默认` on a missing file:
  // byte for byte the same, so the two ways of a first INI cannot part.
  const test::ProcessResult r =
      test::RunProcess({TANDRA_CLI_PATH, "settings", "save", "默认", "--ini", tree.Path("saved.ini")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string made = tree.Read("made.ini");
  EXPECT_EQ(made, tree.Read("saved.ini"));

  // It holds the one setting "默认", every key written, each at its default.
  const TMorvexConfig ini(tree.Path("made.ini"), nullptr);
  EXPECT_EQ(ListSettings(ini), std::vector<std::string>{"默认"});
  // The 21 keys are the twelve from source to EditTime and the nine from ModifyWindow to
  // DetectMoves. A key added to what SaveSetting writes changes this count.
  EXPECT_EQ(ini.ReadSection("setting-默认").size(), 21u);
  SyncSetting loaded;
  // Both fields start away from their defaults, so the checks below show that loading overwrote
  // them.
  loaded.UpdateReadOnly = false;
  loaded.source = "left over";
  LoadSetting(ini, "默认", loaded);
  SyncSetting defaults;
  // none.ini is never created, so this load supplies the defaults to compare with.
  LoadSetting(TMorvexConfig(tree.Path("none.ini"), nullptr), "默认", defaults);
  EXPECT_EQ(loaded.source, "");
  EXPECT_TRUE(loaded.UpdateReadOnly);
  EXPECT_EQ(ini.ReadString("setting-默认", "UpdateReadOnly", ""), "True");
  EXPECT_EQ(ini.ReadString("setting-默认", "ModifyWindow", ""), "auto");
  EXPECT_EQ(ini.ReadString("setting-默认", "Jobs", ""), std::to_string(defaults.Jobs));
  EXPECT_NE(made.find("[setting-" + Utf8ToGb18030("默认") + "]\r\n"), std::string::npos);  // as the window writes
}

TEST(DefaultIni, NewFileGetsTheModeThatTheUmaskLeaves) {
  TempTree tree;
  // The umask belongs to the whole process, so it is put back before the assertion, which would
  // leave the test at once on failure.
  const mode_t old = umask(022);
  const bool made = MakeDefaultIni(tree.Path("tandra.ini")).value();
  umask(old);
  ASSERT_TRUE(made);
  struct stat st {};
  ASSERT_EQ(stat(tree.Path("tandra.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(DefaultIni, LeavesWhateverStandsAtTheName) {
  struct Case {
    const char* what;
    test::Node node;
  };
  const Case cases[] = {
      {"an INI file of the user's", {"tandra.ini", "[setting-site]\r\nsource=/srv/site\r\n"}},
      {"an empty file", {"tandra.ini", ""}},
      {"a folder", {"tandra.ini/"}},
      {"a link to a file", {"tandra.ini", "elsewhere.ini", std::nullopt, true}},
      {"a dangling link", {"tandra.ini", "nothing-there.ini", std::nullopt, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempTree tree;
    tree.Add({{"elsewhere.ini", "[system]\r\nsetting=site\r\n"}, c.node});
    const auto before = tree.List();
    // A link's node holds its target as content and a trailing slash marks a folder, so only the
    // plain files have text to compare.
    const bool file = !c.node.link && c.node.path.back() != '/';
    const std::string content = file ? tree.Read("tandra.ini") : "";
    EXPECT_FALSE(MakeDefaultIni(tree.Path("tandra.ini")).value());
    EXPECT_EQ(tree.List(), before);
    if (file) {
      EXPECT_EQ(tree.Read("tandra.ini"), content);
    }
    EXPECT_EQ(tree.Read("elsewhere.ini"), "[system]\r\nsetting=site\r\n");
    if (c.node.link) {
      char target[64] = {};
      // readlink adds no terminating zero; the zeroed buffer and the size less one leave room for
      // it.
      ASSERT_GT(readlink(tree.Path("tandra.ini").c_str(), target, sizeof target - 1), 0);
      EXPECT_EQ(std::string(target), c.node.content);
    }
  }
}

TEST(DefaultIni, AFileThatCannotBeMadeIsAnError) {
  TempTree tree;
  const FsResult<bool> made = MakeDefaultIni(tree.Path("no-such-folder/tandra.ini"));
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().code, ENOENT);
  EXPECT_EQ(FailureText(made.error()), "Unable to write to " + tree.Path("no-such-folder/tandra.ini"));
  // The missing parent folder is not created on the way to the error.
  EXPECT_FALSE(tree.Exists("no-such-folder"));
}

}  // namespace
}  // namespace tandra::config
