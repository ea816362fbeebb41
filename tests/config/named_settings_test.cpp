/*
 * Tests how a SyncSetting is kept as one "setting-" section of the INI file, and how such sections
 * are listed, deleted and remembered as the last chosen. Loading is lenient: a missing or
 * unreadable value gives a defined fallback and replaces what the struct held before. Saving is
 * strict: a name or value that would not come back unchanged is refused before the file is
 * touched. Many tests therefore fill a struct with stray values before loading, or compare the
 * whole file before and after a refused save.
 */
#include "config/named_settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/temp_tree.h"

namespace tandra::config {
namespace {

using test::TempTree;
using ::testing::ElementsAre;

// tree has to be declared before ini, whose initializer asks it for the path. The file does not
// exist until a test writes or saves it, and the one config then sees each later change.
struct NamedFixture : ::testing::Test {
  TempTree tree;
  TMorvexConfig ini{tree.Path("tandra.ini"), nullptr};
  void Write(const std::string& bytes) { tree.Add({{"tandra.ini", bytes}}); }
};

TEST_F(NamedFixture, MissingSettingLoadsTheDefaultsAndSwitchesTheDateFilterOff) {
  SyncSetting s;
  s.source = "left over";
  s.CheckEditTime = true;
  s.UpdateReadOnly = false;
  s.EditTime = 3;
  // No section belongs to this name, so each field has to be reset from the stray values above.
  LoadSetting(ini, "", s);
  const SyncSetting defaults;
  EXPECT_EQ(s.source, "");
  EXPECT_EQ(s.EditTime, 0);
  EXPECT_TRUE(s.UpdateReadOnly);
  // CheckEditTime is not among the keys that SaveSetting writes. Loading switches it off instead
  // of keeping what the caller had.
  EXPECT_FALSE(s.CheckEditTime);
  EXPECT_FALSE(s.FileDelete || s.UpdateToOther || s.StayOnTop);
  EXPECT_EQ(s.EditTimeFrom, defaults.EditTimeFrom);
}

TEST_F(NamedFixture, ReadingRulesOfSwitchesAndTheRule) {
  struct Case {
    const char* value;
    bool on;
    int rule;
  };
  // A switch is on for the exact text "True" and nothing else. The rule is read as a number and
  // cut toward zero: 2.9 gives 2, 3.99 gives 3 and -0.5 gives 0. A result outside 0 to 3 becomes
  // -1, as for 4 and 1e9, while text that is no number gives 0.
  const Case cases[] = {
      {"True", true, 0},   {"true", false, 0},  {"1", false, 1},   {"TRUE", false, 0},  {"", false, 0},
      {"2.9", false, 2},   {"-1", false, -1},   {"7", false, -1},  {"abc", false, 0},   {"-0.5", false, 0},
      {"3", false, 3},     {"3.99", false, 3},  {"4", false, -1},  {"1e9", false, -1},
  };
  for (const Case& c : cases) {
    // The same text goes to two switches with different defaults, StayOnTop off and UpdateReadOnly
    // on. An unreadable value thus means off for both, and the default counts only when the key is
    // missing.
    Write(std::string("[setting-x]\r\nStayOnTop=") + c.value + "\r\nUpdateReadOnly=" + c.value +
          "\r\nEditTime=" + c.value + "\r\n");
    SyncSetting s;
    LoadSetting(ini, "x", s);
    EXPECT_EQ(s.StayOnTop, c.on) << c.value;
    EXPECT_EQ(s.UpdateReadOnly, c.on) << c.value;  // present: only "True" is on
    EXPECT_EQ(s.EditTime, c.rule) << c.value;
  }
}

TEST_F(NamedFixture, SaveWritesTheTwelveKeysInOrderThenTheLaterKeysAndOverwritesInPlace) {
  SyncSetting s;
  s.source = "/src";
  s.target = " /dst ";
  s.FileTypeInclude = "jpg;gif";
  s.FileDelete = true;
  s.EditTime = -1;
  ASSERT_TRUE(SaveSetting(ini, "默认", s));
  // This string fixes the order and spelling of all 21 keys. Unset texts and limits are written as
  // empty values, so a saved section names each key even when the setting is at its defaults.
  const std::string expected =
      "[setting-\xC4\xAC\xC8\xCF]\r\nsource=/src\r\ntarget=\" /dst \"\r\ndeploy=\r\nFileTypeInclude=jpg;gif\r\n"
      "FileTypeExcept=\r\ndirInclude=\r\ndirExcept=\r\nStayOnTop=False\r\nFileDelete=True\r\n"
      "UpdateReadOnly=True\r\nUpdateToOther=False\r\nEditTime=-1\r\nModifyWindow=auto\r\nJobs=8\r\nBackup=False\r\n"
      "BackupDir=\r\nKeepVersions=\r\nDurable=auto\r\nMaxDelete=\r\nHardLinks=False\r\nDetectMoves=False\r\n";
  EXPECT_EQ(tree.Read("tandra.ini"), expected);
  SyncSetting back;
  LoadSetting(ini, "默认", back);
  EXPECT_EQ(back.target, " /dst ");  // stored in quotes, it keeps its blanks
  EXPECT_EQ(back.EditTime, -1);
  EXPECT_TRUE(back.FileDelete);
  s.FileDelete = false;
  ASSERT_TRUE(SaveSetting(ini, "默认", s));
  std::string changed = expected;
  // 15 is the length of "FileDelete=True". The rest of the expected text stays, so the second save
  // must replace that line without moving or repeating a key.
  changed.replace(changed.find("FileDelete=True"), 15, "FileDelete=False");
  EXPECT_EQ(tree.Read("tandra.ini"), changed);
}

TEST_F(NamedFixture, TheTimeWindowReadsWholeSecondsAndAnythingElseAsAutomatic) {
  struct Case {
    const char* line;  // the key's line, or none
    int window;
  };
  // Zero is a real window and differs from automatic. "AUTO" is not recognised as a word; like
  // "1.5", "-1" and a number too large for an int, it falls back to automatic. The blanks around 3
  // are removed when the line is read.
  const Case cases[] = {
      {nullptr, kModifyWindowAuto}, {"ModifyWindow=auto", kModifyWindowAuto}, {"ModifyWindow=", kModifyWindowAuto},
      {"ModifyWindow=0", 0},        {"ModifyWindow=2", 2},                    {"ModifyWindow= 3 ", 3},
      {"ModifyWindow=-1", kModifyWindowAuto}, {"ModifyWindow=1.5", kModifyWindowAuto},
      {"ModifyWindow=AUTO", kModifyWindowAuto}, {"ModifyWindow=99999999999", kModifyWindowAuto},
  };
  for (const Case& c : cases) {
    // EditTime stands beside the tested key to show that a bad window does not disturb its
    // neighbour.
    Write(std::string("[setting-x]\r\nEditTime=2\r\n") + (c.line != nullptr ? c.line + std::string("\r\n") : ""));
    SyncSetting s;
    // 7 appears in none of the cases, so a load that skipped a missing or bad key would be seen.
    s.ModifyWindow = 7;
    LoadSetting(ini, "x", s);
    EXPECT_EQ(s.ModifyWindow, c.window) << (c.line != nullptr ? c.line : "(missing)");
    EXPECT_EQ(s.EditTime, 2);
  }
  // A stored window comes back, after the twelve keys.
  Write("");
  SyncSetting s;
  s.ModifyWindow = 2;
  ASSERT_TRUE(SaveSetting(ini, "x", s));
  SyncSetting back;
  LoadSetting(ini, "x", back);
  EXPECT_EQ(back.ModifyWindow, 2);
  EXPECT_THAT(tree.Read("tandra.ini"), ::testing::HasSubstr("EditTime=0\r\nModifyWindow=2\r\nJobs=8\r\nBackup="));
}

TEST_F(NamedFixture, JobsReadWholeNumbersUpToTheLimitAndAnythingElseAsTheDefault) {
  struct Case {
    const char* line;  // the key's line, or none
    int jobs;
  };
  // One rule with the command line: a number beyond the limit breaks it, as
  // 0 does, and reads as the default.
  const Case cases[] = {
      {nullptr, kDefaultJobs},  {"Jobs=", kDefaultJobs},    {"Jobs=1", 1},          {"Jobs= 3 ", 3},
      {"Jobs=64", kMaxJobs},    {"Jobs=65", kDefaultJobs},  {"Jobs=99999999999", kDefaultJobs},
      {"Jobs=0", kDefaultJobs}, {"Jobs=-2", kDefaultJobs},  {"Jobs=2.5", kDefaultJobs}, {"Jobs=four", kDefaultJobs},
  };
  for (const Case& c : cases) {
    Write(std::string("[setting-x]\r\nEditTime=2\r\n") + (c.line != nullptr ? c.line + std::string("\r\n") : ""));
    SyncSetting s;
    LoadSetting(ini, "x", s);
    EXPECT_EQ(s.Jobs, c.jobs) << (c.line != nullptr ? c.line : "(missing)");
  }
  // Stored after the time window, and read back.
  Write("");
  SyncSetting s;
  s.Jobs = 3;
  ASSERT_TRUE(SaveSetting(ini, "x", s));
  SyncSetting back;
  LoadSetting(ini, "x", back);
  EXPECT_EQ(back.Jobs, 3);
  EXPECT_THAT(tree.Read("tandra.ini"), ::testing::HasSubstr("ModifyWindow=auto\r\nJobs=3\r\nBackup="));
}

TEST_F(NamedFixture, EveryTextComesBackExactlyAsSaved) {
  // These are the texts that plain storage would change: outer blanks would be trimmed and a
  // matching pair of quotes taken off. The lone quote must stay whole as well.
  for (const std::string& text : {std::string("dst "), std::string(" dst"), std::string("\"q\""),
                                  std::string("'q'"), std::string("  "), std::string("/数据/网站 "),
                                  std::string("\"")}) {
    SyncSetting s;
    // All eight text fields get the same text, and each round overwrites the same section. A field
    // left unwritten would come back with the text of the round before.
    s.source = s.target = s.deploy = s.BackupDir = text;
    s.FileTypeInclude = s.FileTypeExcept = s.dirInclude = s.dirExcept = text;
    ASSERT_TRUE(SaveSetting(ini, "x", s)) << text;
    SyncSetting back;
    LoadSetting(ini, "x", back);
    for (const std::string* field : {&back.source, &back.target, &back.deploy, &back.BackupDir,
                                     &back.FileTypeInclude, &back.FileTypeExcept, &back.dirInclude,
                                     &back.dirExcept}) {
      EXPECT_EQ(*field, text);
    }
  }
}

TEST_F(NamedFixture, ATextThatWouldComeBackAsAnotherIsRefusedNamingItsField) {
  // GBK bytes would come back as 你好, other bytes as U+FFFD: another path.
  const std::string unstorable[] = {"gbk\xC4\xE3\xBA\xC3", "dir\xFF\xFE", "a\nb"};
  Write("[setting-x]\r\nsource=/kept\r\n");
  const std::string before = tree.Read("tandra.ini");
  // kTextFields pairs each key with a pointer to its member and its own refusal text, so this loop
  // covers a text field as soon as it is in the table. Only one field is bad at a time, which
  // shows that the message names the right one.
  for (const TextField& field : kTextFields) {
    for (const std::string& text : unstorable) {
      SyncSetting s;
      s.*field.field = text;
      const FsStatus refused = SaveSetting(ini, "x", s);
      ASSERT_FALSE(refused) << field.key;
      EXPECT_EQ(refused.error().code, EINVAL);
      EXPECT_EQ(refused.error().path, tree.Path("tandra.ini"));
      EXPECT_EQ(FailureText(refused.error()), field.refusal) << field.key;
      EXPECT_EQ(tree.Read("tandra.ini"), before) << field.key;  // nothing written, not even the keys before it
    }
  }
  const std::string refusals[] = {"源文件夹名称无法保存到设置中!", "目标文件夹名称无法保存到设置中!",
                                  "发布目录名称无法保存到设置中!", "包括文件类型无法保存到设置中!",
                                  "排除文件类型无法保存到设置中!", "包括文件路径无法保存到设置中!",
                                  "排除文件路径无法保存到设置中!", "版本目录名称无法保存到设置中!"};
  // The loop below indexes both tables together, so the sizes must agree first. The order of
  // kTextFields matters here as well as its contents.
  ASSERT_EQ(std::size(kTextFields), std::size(refusals));
  for (size_t i = 0; i < std::size(refusals); ++i) EXPECT_EQ(kTextFields[i].refusal, refusals[i]);
  // The name too: it would name another section.
  for (const std::string& name : {std::string("gbk\xC4\xE3\xBA\xC3"), std::string("n\xFF")}) {
    // All values are at their defaults, so the name alone causes the refusal.
    const FsStatus refused = SaveSetting(ini, name, SyncSetting{});
    ASSERT_FALSE(refused);
    EXPECT_EQ(FailureText(refused.error()), "设置名称无法保存到配置文件中!");
  }
  EXPECT_EQ(tree.Read("tandra.ini"), before);
  // U+FFFD itself, and GBK text once it is UTF-8, are stored.
  SyncSetting fine;
  // A text that already holds U+FFFD survives the trip to GB18030 and back. The rule asks whether
  // the text returns unchanged, not whether that character occurs.
  fine.source = "a\xEF\xBF\xBD";
  fine.target = "gbk你好";
  ASSERT_TRUE(SaveSetting(ini, "x", fine));
  SyncSetting back;
  LoadSetting(ini, "x", back);
  EXPECT_EQ(back.source, fine.source);
  EXPECT_EQ(back.target, fine.target);
}

TEST_F(NamedFixture, AValueThatBreaksItsRuleIsRefusedBeforeAnythingIsWritten) {
  // Only a setting made in code can hold one: the hosts read every value by
  // its rule. Stored, it would come back as another value.
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*change)(SyncSetting&);
    const char* reason;
  };
  const Case cases[] = {
      {"no jobs", [](SyncSetting& s) { s.Jobs = 0; }, "a setting cannot store Jobs=0"},
      {"jobs beyond the limit", [](SyncSetting& s) { s.Jobs = kMaxJobs + 1; }, "a setting cannot store Jobs=65"},
      {"a negative window", [](SyncSetting& s) { s.ModifyWindow = -5; }, "a setting cannot store ModifyWindow=-5"},
      {"a count and days at once", [](SyncSetting& s) { s.KeepVersions = {3, 7}; },
       "a setting cannot store KeepVersions=3/7d"},
  };
  for (const Case& c : cases) {
    SyncSetting s;
    // A valid source comes before the bad key in the file. If values were checked one by one while
    // writing, it would already have created the file.
    s.source = "/src";
    c.change(s);
    const FsStatus refused = SaveSetting(ini, "x", s);
    ASSERT_FALSE(refused) << c.what;
    EXPECT_EQ(refused.error().code, EINVAL) << c.what;
    EXPECT_EQ(FailureText(refused.error()), c.reason);
    EXPECT_FALSE(tree.Exists("tandra.ini")) << c.what;
  }
}

TEST_F(NamedFixture, VersionsAndDurableKeysComeBackAndUnknownTextsReadAsTheDefaults) {
  struct Case {
    const char* lines;  // the keys' lines after EditTime
    bool backup;
    const char* dir;
    KeepVersionsRule keep;
    DurableMode durable;
  };
  // A bare number is a count and a number with "d" is days, so "10" reads as {10, 0} and "30d" as
  // {0, 30}. Zero, a negative number or a word gives the empty rule. Durable takes "True" and
  // "False" in that exact spelling, and other text means Auto.
  const Case cases[] = {
      {"", false, "", {}, DurableMode::Auto},
      {"Backup=True\r\nBackupDir=/mnt/old\r\nKeepVersions=10\r\nDurable=True\r\n", true, "/mnt/old", {10, 0},
       DurableMode::On},
      {"Backup=True\r\nKeepVersions=30d\r\nDurable=False\r\n", true, "", {0, 30}, DurableMode::Off},
      {"Backup=true\r\nKeepVersions=ten\r\nDurable=yes\r\n", false, "", {}, DurableMode::Auto},
      {"KeepVersions=-3\r\nDurable=auto\r\n", false, "", {}, DurableMode::Auto},
      {"KeepVersions=0\r\nDurable=TRUE\r\n", false, "", {}, DurableMode::Auto},
  };
  for (const Case& c : cases) {
    Write(std::string("[setting-x]\r\nEditTime=1\r\n") + c.lines);
    SyncSetting s;
    // The four fields start away from their defaults, so the first case, with none of these keys,
    // shows that missing keys reset them.
    s.Backup = true;
    s.BackupDir = "left over";
    s.KeepVersions = {5, 0};
    s.Durable = DurableMode::On;
    LoadSetting(ini, "x", s);
    EXPECT_EQ(s.Backup, c.backup) << c.lines;
    EXPECT_EQ(s.BackupDir, c.dir) << c.lines;
    EXPECT_EQ(s.KeepVersions, c.keep) << c.lines;
    EXPECT_EQ(s.Durable, c.durable) << c.lines;
    EXPECT_EQ(s.EditTime, 1);
  }
  // What is stored comes back as it was.
  Write("");
  // Each combination is saved over the one before in the same section, so going back to an empty
  // rule must also clear the stored text.
  for (const KeepVersionsRule keep : {KeepVersionsRule{3, 0}, KeepVersionsRule{0, 14}, KeepVersionsRule{}}) {
    for (const DurableMode durable : {DurableMode::On, DurableMode::Off, DurableMode::Auto}) {
      SyncSetting s;
      s.Backup = true;
      s.BackupDir = "版本 folder";
      s.KeepVersions = keep;
      s.Durable = durable;
      ASSERT_TRUE(SaveSetting(ini, "y", s));
      SyncSetting back;
      LoadSetting(ini, "y", back);
      EXPECT_TRUE(back.Backup);
      EXPECT_EQ(back.BackupDir, "版本 folder");
      EXPECT_EQ(back.KeepVersions, keep);
      EXPECT_EQ(back.Durable, durable);
    }
  }
  // A limit sets one of its two numbers and has -1 in the other. Zero is a limit in its own right
  // and has to come back as such.
  for (const DeleteLimit limit : {DeleteLimit{}, DeleteLimit{0, -1}, DeleteLimit{50, -1}, DeleteLimit{-1, 10},
                                  DeleteLimit{-1, 100}}) {
    SyncSetting s;
    s.MaxDelete = limit;
    ASSERT_TRUE(SaveSetting(ini, "y", s));
    SyncSetting back;
    // {7, -1} is none of the limits tried, so a limit that was not loaded would show.
    back.MaxDelete = {7, -1};
    LoadSetting(ini, "y", back);
    EXPECT_EQ(back.MaxDelete, limit) << MaxDeleteText(limit);
  }
  // A hand-edited value that breaks the rule reads as no limit.
  Write("[setting-z]\r\nMaxDelete=10 %\r\n");
  // The blank before the percent sign is enough to break the rule.
  SyncSetting z;
  z.MaxDelete = {3, -1};
  LoadSetting(ini, "z", z);
  EXPECT_EQ(z.MaxDelete, DeleteLimit{});
  SyncSetting both;
  both.MaxDelete = {3, 5};
  // With both numbers set the limit has no single stored form, so saving fails as it does for
  // KeepVersions.
  EXPECT_FALSE(SaveSetting(ini, "y", both));
}

TEST_F(NamedFixture, ListingTakesOnlyTheExactPrefixInFileOrder) {
  Write(
      "[setting-b]\r\n[system]\r\nsetting=b\r\n[Setting-upper]\r\n[setting-a]\r\n[_FmTandra]\r\n"
      "[setting-]\r\n[xsetting-y]\r\n");
  // The prefix is compared with its case, unlike section names elsewhere, so [Setting-upper] is
  // left out. [xsetting-y] has the prefix in the wrong place. [setting-] counts and gives an empty
  // name.
  EXPECT_THAT(ListSettings(ini), ElementsAre("b", "a", ""));
  EXPECT_EQ(LastChosenSetting(ini), "b");
  // "B" removes [setting-b], because deleting goes by the section lookup of the INI file and not
  // by the exact comparison of the listing.
  ASSERT_TRUE(DeleteSetting(ini, "B"));  // section names ignore letter case
  EXPECT_THAT(ListSettings(ini), ElementsAre("a", ""));
  // The choice is kept as the key "setting" in [system], replacing the "b" written above.
  ASSERT_TRUE(RememberChosenSetting(ini, "a"));
  EXPECT_EQ(LastChosenSetting(ini), "a");
}

TEST_F(NamedFixture, AHandEditedHeaderWithALoneCrIsNotOffered) {
  // Found by the fuzzer: such a name, once chosen, could not be stored as the
  // last chosen one, and the write at close would fail.
  Write("[setting-a\rb]\r\nsource=x\r\n[setting-ok]\r\n");
  EXPECT_THAT(ListSettings(ini), ElementsAre("ok"));
  // The writer refuses the same header that the listing leaves out, so the two agree on which
  // names can be used.
  const FsStatus refused = ini.WriteString("setting-a\rb", "k", "v");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, EINVAL);
  // Whatever the listing offers must also be storable as the last choice.
  for (const std::string& name : ListSettings(ini)) EXPECT_TRUE(RememberChosenSetting(ini, name)) << name;
}

TEST_F(NamedFixture, NamesASectionHeaderCannotHoldAreRefused) {
  // A bracket or line break would end the header early or start another line. The refusal has its
  // own text, different from the one for names that GB18030 cannot carry.
  for (const char* bad : {"a[b", "a]b", "a\nb", "a\rb", "]"}) {
    const FsStatus refused = SaveSetting(ini, bad, SyncSetting{});
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().code, EINVAL) << bad;
    EXPECT_EQ(refused.error().path, tree.Path("tandra.ini")) << bad;
    EXPECT_EQ(FailureText(refused.error()), "设置名称不能包含“[”、“]”或换行!") << bad;
  }
  // Five refused saves have not even created the file, so the save that follows starts from
  // nothing.
  EXPECT_FALSE(tree.Exists("tandra.ini"));
  ASSERT_TRUE(SaveSetting(ini, "  spaced  ", SyncSetting{}));
  EXPECT_THAT(ListSettings(ini), ElementsAre("  spaced  "));
  // Remembered as the name to choose next time, it comes back with its blanks.
  ASSERT_TRUE(RememberChosenSetting(ini, "  spaced  "));
  // As a value the name has outer blanks that reading would trim, so it depends on the quotes that
  // writing adds. In the header the blanks are kept without quotes.
  EXPECT_EQ(LastChosenSetting(ini), "  spaced  ");
}

TEST_F(NamedFixture, NamesAreTheSameExactlyWhenTheIniFileKeepsThemInOneSection) {
  // Each pair is saved under both names; the rule must agree with the file.
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"Site", "SITE", true},
      {"默认", "默认", true},
      {"a默认Z", "A默认z", true},
      {"Дом", "дом", false},    // Cyrillic letters are not folded
      {"ＡＢ", "ａｂ", false},  // nor are full-width ones
      {"Straße", "STRASSE", false},
      {"site", "site ", false},
      {"癆", "癮", false},      // B0 41 and B0 61: the trail bytes are no letters
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    // A separate tree for each pair keeps the section count below free of names saved for earlier
    // pairs.
    TempTree own;
    TMorvexConfig file(own.Path("tandra.ini"), nullptr);
    SyncSetting first, second;
    first.source = "/first";
    second.source = "/second";
    ASSERT_TRUE(SaveSetting(file, c.a, first));
    ASSERT_TRUE(SaveSetting(file, c.b, second));
    // SameSettingName decides without looking at the file, and the number of sections shows what
    // the file did. One section means that the second save overwrote the first, as for "Site" and
    // "SITE"; two mean that both settings survive, as for "site" and "site ".
    EXPECT_EQ(SameSettingName(c.a, c.b), c.same);
    EXPECT_EQ(ListSettings(file).size(), c.same ? 1u : 2u);
  }
}

}  // namespace
}  // namespace tandra::config
