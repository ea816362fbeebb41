/*
 * Tests TMorvexConfig as reader and writer of an INI file that holds GB18030 on disk and UTF-8 in
 * memory. The fixture puts raw bytes on disk, opens a config on them, and compares both the values
 * read and the exact bytes left after a write. Because the config goes back to the file for its
 * reads and writes, a test may replace the file under an open config. The later tests cover writes
 * that must fail without harming the file, and window placement kept in a section named after the
 * window.
 */
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/gb18030.h"
#include "config/morvex_config.h"
#include "tests/support/run_process.h"
#include "tests/support/temp_tree.h"

namespace tandra::config {
namespace {

using test::TempTree;
using ::testing::ElementsAre;

const std::string kExample =
    "[setting-\xC4\xAC\xC8\xCF]\r\n"  // 默认 in GB18030
    "source=/work/site\r\n"
    "target=/publish/site\r\n"
    "deploy=\r\n"
    "StayOnTop=False\r\n"
    "EditTime=0\r\n"
    "[system]\r\n"
    "setting=\xC4\xAC\xC8\xCF\r\n"
    "[_FmTandra]\r\n"
    "top=0\r\n"
    "left=0\r\n"
    "width=600\r\n"
    "height=400\r\n"
    "windowstate=0\r\n";

// Shared state is one tree with one INI path. The file does not exist until Write or the config
// makes it, and what the config reports on opening gathers in reports as "caption: text".
struct IniFixture : ::testing::Test {
  TempTree tree;
  std::vector<std::string> reports;
  std::string Path() const { return tree.Path("tandra.ini"); }
  std::string Bytes() const { return tree.Read("tandra.ini"); }
  void Write(const std::string& bytes) { tree.Add({{"tandra.ini", bytes}}); }
  TMorvexConfig Open() {
    // The callback captures this, so a config from Open must not outlive the fixture.
    return TMorvexConfig(Path(), [this](const std::string& text, const std::string& caption) {
      reports.push_back(caption + ": " + text);
    });
  }
};

TEST_F(IniFixture, ReadsTheRulesOfTheFormat) {
  Write(
      "ignored=before any section\r\n"
      "[Alpha]\r\n"
      "  Key1  =  value with blanks  \r\n"
      "empty=\r\n"
      "dq=\"  quoted  \"\r\n"
      "sq='single'\r\n"
      "half=\"unbalanced\r\n"
      "eq=a=b\r\n"
      "dup=first\r\n"
      "dup=second\r\n"
      "\r\n"
      "[alpha]\r\n"
      "other=from the second alpha\n"
      "[Beta]\n"
      "x=1");
  // The callback reports a missing file; this one exists, so reports stays empty in spite of its
  // odd lines.
  TMorvexConfig ini = Open();
  EXPECT_TRUE(reports.empty());
  struct Case {
    const char* section;
    const char* key;
    const char* expected;
  };
  const Case cases[] = {
      {"alpha", "KEY1", "value with blanks"},  // names ignore letter case
      {"Alpha", "empty", ""},                  // present and empty: not the default
      {"Alpha", "dq", "  quoted  "},
      {"Alpha", "sq", "single"},
      {"Alpha", "half", "\"unbalanced"},
      {"Alpha", "eq", "a=b"},
      {"Alpha", "dup", "first"},
      {"Alpha", "other", "DEFAULT"},  // only the first section of a name counts
      {"Alpha", "ignored", "DEFAULT"},
      {"Beta", "x", "1"},                // LF line ends and no final newline read too
      {"Gamma", "x", "DEFAULT"},
  };
  for (const Case& c : cases) EXPECT_EQ(ini.ReadString(c.section, c.key, "DEFAULT"), c.expected) << c.key;
  EXPECT_THAT(ini.ReadSections(), ElementsAre("Alpha", "Beta"));
  // A repeated key is listed once, at its first place and in the spelling of the file. The keys of
  // the second [alpha] do not join the first section.
  EXPECT_THAT(ini.ReadSection("ALPHA"), ElementsAre("Key1", "empty", "dq", "sq", "half", "eq", "dup"));
}

TEST_F(IniFixture, WritesInPlaceOrAtTheEndOfTheSectionOrFileAndKeepsOtherLinesByteForByte) {
  // A hand-edited file: LF and CR LF mixed, a comment, invalid GB18030 bytes.
  const std::string original =
      "; my notes \xFF\xFE\n"
      "[one]\n"
      "a=1\n"
      "\n"
      "[two]\r\n"
      "b=2\r\n"
      "junk \x81\x20 line\r\n";
  Write(original);
  TMorvexConfig ini = Open();
  // The key is found without regard to case, and its whole line is replaced: "a=1" with LF becomes
  // "A=10" with CR LF. The untouched lines keep their own line ends.
  ASSERT_TRUE(ini.WriteString("one", "A", "10"));
  EXPECT_EQ(Bytes(), "; my notes \xFF\xFE\n[one]\nA=10\r\n\n[two]\r\nb=2\r\njunk \x81\x20 line\r\n");
  // A new key goes after the last line of its section that is not blank, so the empty line before
  // [two] still separates the sections.
  ASSERT_TRUE(ini.WriteString("ONE", "new", "x"));
  EXPECT_EQ(Bytes(), "; my notes \xFF\xFE\n[one]\nA=10\r\nnew=x\r\n\n[two]\r\nb=2\r\njunk \x81\x20 line\r\n");
  ASSERT_TRUE(ini.WriteString("three", "c", "3"));
  EXPECT_EQ(Bytes(),
            "; my notes \xFF\xFE\n[one]\nA=10\r\nnew=x\r\n\n[two]\r\nb=2\r\njunk \x81\x20 line\r\n[three]\r\nc=3\r\n");
  // Erasing takes the header and everything up to the next header, including the junk line that is
  // no key.
  ASSERT_TRUE(ini.EraseSection("Two"));
  EXPECT_EQ(Bytes(), "; my notes \xFF\xFE\n[one]\nA=10\r\nnew=x\r\n\n[three]\r\nc=3\r\n");
  // A file without a final newline gets one before anything is appended.
  Write("[s]\r\nk=v");
  ASSERT_TRUE(ini.WriteString("s", "k2", "v2"));
  EXPECT_EQ(Bytes(), "[s]\r\nk=v\r\nk2=v2\r\n");
  // A value that would break the line structure is refused, not written.
  const FsStatus refused = ini.WriteString("s", "k", "a\r\n[system]\r\nsetting=x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, EINVAL);
  // EINVAL alone does not tell a refused value from a file system error, which can carry the same
  // code. IsRefusal separates them, and the text of a refusal gives the reason instead of the
  // path.
  EXPECT_TRUE(IsRefusal(refused.error()));
  EXPECT_EQ(FailureText(refused.error()), "an INI line cannot hold this name or value");
  EXPECT_EQ(Bytes(), "[s]\r\nk=v\r\nk2=v2\r\n");
}

TEST_F(IniFixture, EveryValueComesBackAsWrittenAndPlainValuesStayUnquoted) {
  TMorvexConfig ini = Open();
  struct Case {
    const char* what;
    std::string value;
    std::string line;  // as the file holds it
  };
  // A value gets double quotes when it has a blank at either end, or when it begins and ends with
  // the same quote, since reading would strip either. Reading takes off one outer pair: \"q\" is
  // stored as \"\"q\"\" and comes back as \"q\". A lone quote is no pair and stays as it is.
  const Case cases[] = {
      {"plain", "/data/site", "k=/data/site"},
      {"blanks inside", "a b  c", "k=a b  c"},
      {"quotes inside", "a\"b'c", "k=a\"b'c"},
      {"one quote at the start", "\"dir", "k=\"dir"},
      {"different quotes around", "\"dir'", "k=\"dir'"},
      {"a lone quote", "\"", "k=\""},
      {"empty", "", "k="},
      {"a trailing blank", "dst ", "k=\"dst \""},
      {"a leading blank", " dst", "k=\" dst\""},
      {"blanks only", "   ", "k=\"   \""},
      {"a tab at the end", "dst\t", "k=\"dst\t\""},
      {"in double quotes", "\"q\"", "k=\"\"q\"\""},
      {"in single quotes", "'q'", "k=\"'q'\""},
      {"two quotes", "\"\"", "k=\"\"\"\""},
      {"quoted with blanks outside", " \"q\" ", "k=\" \"q\" \""},
      {"Chinese with a trailing blank", "目标 ", "k=\"" + Utf8ToGb18030("目标") + " \""},
  };
  for (const Case& c : cases) {
    // Emptying the file makes the first write add the section and key, and the second replace an
    // existing line.
    Write("");
    ASSERT_TRUE(ini.WriteString("s", "k", c.value)) << c.what;
    EXPECT_EQ(ini.ReadString("s", "k", "missing"), c.value) << c.what;
    EXPECT_EQ(Bytes(), "[s]\r\n" + c.line + "\r\n") << c.what;
    // Overwriting in place keeps the same form.
    ASSERT_TRUE(ini.WriteString("s", "k", c.value)) << c.what;
    EXPECT_EQ(Bytes(), "[s]\r\n" + c.line + "\r\n") << c.what;
  }
}

TEST_F(IniFixture, Gb18030RoundTripsAndNeverFoldsInsideACharacter) {
  TMorvexConfig ini = Open();
  // Opening a config on a missing file reports it once but does not stop the work: the writes
  // below create the file.
  ASSERT_EQ(reports, std::vector<std::string>{"错误: 配置文件不存在: " + Path()});
  const std::string four_byte = "\xF0\x9F\x98\x80";  // U+1F600, four bytes in GB18030 too
  ASSERT_TRUE(ini.WriteString("setting-默认", "source", "/数据/" + four_byte + "/€"));
  ASSERT_TRUE(ini.WriteString("setting-癆", "k", "B0 41"));
  // B0 41 and B0 61 differ only in a trail byte that looks like "A" and "a". Folding byte by byte
  // would make both names one section, and this write would replace the value of the one before.
  ASSERT_TRUE(ini.WriteString("setting-癮", "k", "B0 61"));
  EXPECT_EQ(ini.ReadString("setting-默认", "source", ""), "/数据/" + four_byte + "/€");
  EXPECT_EQ(ini.ReadString("setting-癆", "k", ""), "B0 41");
  EXPECT_EQ(ini.ReadString("setting-癮", "k", ""), "B0 61");
  EXPECT_THAT(ini.ReadSections(), ElementsAre("setting-默认", "setting-癆", "setting-癮"));
  const std::string bytes = Bytes();
  EXPECT_NE(bytes.find("[setting-\xC4\xAC\xC8\xCF]\r\n"), std::string::npos);
  EXPECT_NE(bytes.find("[setting-\xB0\x41]\r\n"), std::string::npos);
  EXPECT_NE(bytes.find("\x94\x39\xFC\x36"), std::string::npos);  // U+1F600 in GB18030
  // The letters outside the character are folded, while the 41 that ends it stays.
  EXPECT_EQ(FoldAsciiGb18030("AB\xB0\x41Z"), "ab\xB0\x41z");
  // Found by the fuzzer: 乚 is 81 5D in GB18030, its trail byte a "]".
  ASSERT_TRUE(ini.WriteString("setting-乚", "source", "/x"));
  EXPECT_EQ(ini.ReadString("setting-乚", "source", ""), "/x");
  EXPECT_NE(Bytes().find("[setting-\x81\x5D]\r\n"), std::string::npos);
  // A lead byte with digits but no valid four-byte form is no character:
  // the "]" after it closes the header (also found by the fuzzer).
  Write("[a\xAC" "80]b\r\nk=v\r\n");
  EXPECT_THAT(ini.ReadSections(), ElementsAre("a\xEF\xBF\xBD" "80"));
  // The header's raw bytes find the section, although the listing above shows the bad byte as
  // U+FFFD.
  EXPECT_EQ(ini.ReadString("a\xAC" "80", "k", ""), "v");
  // Bytes that are not GB18030 read as U+FFFD instead of being lost silently.
  Write("[s]\r\nk=a\xFF" "b\r\n");
  EXPECT_EQ(ini.ReadString("s", "k", ""), "a\xEF\xBF\xBD" "b");
}

TEST_F(IniFixture, EveryReadSeesTheCurrentFileAndWritesKeepItsPermissionBits) {
  Write(kExample);
  ASSERT_EQ(chmod(Path().c_str(), 0640), 0);
  TMorvexConfig ini = Open();
  // The form without a section reads from DefaultSection, which is "system" until it is changed
  // below.
  EXPECT_EQ(ini.ReadString("setting", ""), "默认");
  Write("[system]\r\nsetting=abc\r\n");  // changed by another program
  EXPECT_EQ(ini.ReadString("setting", ""), "abc");
  // The write has to start from the text just put there, not from what was present when the config
  // was opened.
  ASSERT_TRUE(ini.WriteString("setting", "x"));
  struct stat st {};
  ASSERT_EQ(stat(Path().c_str(), &st), 0);
  // 0640 differs from the 0644 that a new file gets under a common umask, so a file replaced
  // without its mode being copied would show here.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(tree.List(), std::vector<std::string>{"tandra.ini"});  // no temporary file left
  ini.DefaultSection = "other";
  ASSERT_TRUE(ini.WriteString("k", "v"));
  EXPECT_EQ(ini.ReadString("other", "k", ""), "v");
}

TEST_F(IniFixture, ReadFloatAndIntegersFallBackOnAnythingElse) {
  Write("[n]\r\ntwo=2\r\nfrac=2.9\r\nneg=-1\r\nabc=abc\r\nempty=\r\nhex=0x10\r\nnan=nan\r\nbig=1e999\r\n");
  TMorvexConfig ini = Open();
  struct Case {
    const char* key;
    double expected;
  };
  // A number counts only if the whole text is one and it is finite: "1e999" exceeds the range of a
  // double and "nan" is no number, so both give the fallback of 7.5. Hex is not read as a float,
  // though ReadInteger below takes 0x10 as 16.
  const Case cases[] = {{"two", 2},     {"frac", 2.9},  {"neg", -1},  {"abc", 7.5}, {"empty", 7.5},
                        {"missing", 7.5}, {"nan", 7.5}, {"big", 7.5}, {"hex", 7.5}};
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(ini.ReadFloat("n", c.key, 7.5), c.expected) << c.key;
  EXPECT_EQ(ini.ReadInteger("n", "hex", 0), 16);
  // An integer is not cut out of a fraction: "2.9" gives the fallback 5, not 2.
  EXPECT_EQ(ini.ReadInteger("n", "frac", 5), 5);
  EXPECT_EQ(ini.ReadInteger("n", "empty", 600), 600);
}

TEST_F(IniFixture, ARefusedWriteFailsWithItsErrnoAndUnableToWrite) {
  {
    // As root too: a file whose folder is missing, and a folder where the
    // file should be (whose EINVAL is the file system's, not a refusal).
    tree.Add({{"folder.ini/"}});
    TMorvexConfig missing(tree.Path("missing/tandra.ini"), nullptr);
    TMorvexConfig folder(tree.Path("folder.ini"), nullptr);
    // The three calls run while the array is built, so the loop only looks at their results.
    const struct {
      FsStatus failed;
      int code;
      std::string path;
    } cases[] = {
        {missing.WriteString("s", "k", "v"), ENOENT, tree.Path("missing/tandra.ini")},
        {folder.WriteString("s", "k", "v"), EINVAL, tree.Path("folder.ini")},
        {folder.EraseSection("s"), EINVAL, tree.Path("folder.ini")},
    };
    for (const auto& c : cases) {
      ASSERT_FALSE(c.failed) << c.path;
      EXPECT_EQ(c.failed.error().code, c.code) << c.path;
      EXPECT_EQ(c.failed.error().path, c.path);
      // The folder's EINVAL has the same code as a refused value but must name the path, as the
      // missing folder's ENOENT does.
      EXPECT_FALSE(IsRefusal(c.failed.error())) << c.path;
      EXPECT_EQ(FailureText(c.failed.error()), "Unable to write to " + c.path);
    }
  }
  if (!test::RunningAsRoot()) {
    // Without write permission on the folder, the missing file cannot be created in it.
    ASSERT_EQ(chmod(tree.root().c_str(), 0555), 0);
    TMorvexConfig ini = Open();
    const FsStatus written = ini.WriteString("s", "k", "v");
    ASSERT_FALSE(written) << "the write went through";
    EXPECT_EQ(written.error().code, EACCES);
    EXPECT_EQ(FailureText(written.error()), "Unable to write to " + Path());
    // The folder is made writable again so that the tree can be removed.
    ASSERT_EQ(chmod(tree.root().c_str(), 0755), 0);
    return;
  }
  // As root the permission bits do not stop a write; an unprivileged child
  // writes into a folder it may not change.
  tree.Add({{"ro/"}});
  ASSERT_EQ(chmod(tree.Path("ro").c_str(), 0555), 0);
  const test::ProcessResult r = test::RunProcess(
      {tree.CopyExecutable(TANDRA_CLI_PATH), "settings", "save", "x", "--ini", tree.Path("ro/tandra.ini")}, "", {},
      true);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_THAT(r.err, ::testing::HasSubstr("Unable to write to " + tree.Path("ro/tandra.ini")));
  EXPECT_FALSE(tree.Exists("ro/tandra.ini"));
}

TEST_F(IniFixture, AFileThatCannotBeReadIsNeverRewrittenFromNothing) {
  // A hand-edited file the program may not read, in a folder it may write:
  // writing a key must fail instead of replacing every other line.
  const std::string original = "[setting-keep]\r\nsource=/precious\r\n";
  tree.Add({{"shared/tandra.ini", original}});
  // The folder is open to all, so the unreadable file is the one obstacle. A writer that took a
  // failed read for an empty file could put a new file in its place.
  ASSERT_EQ(chmod(tree.Path("shared").c_str(), 0777), 0);
  ASSERT_EQ(chmod(tree.Path("shared/tandra.ini").c_str(), 0), 0);
  const test::ProcessResult r = test::RunProcess(
      {tree.CopyExecutable(TANDRA_CLI_PATH), "settings", "save", "x", "--ini", tree.Path("shared/tandra.ini")}, "", {},
      true);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_THAT(r.err, ::testing::HasSubstr("Unable to write to " + tree.Path("shared/tandra.ini")));
  // The mode is given back so that the test itself can read the file when it does not run as root.
  ASSERT_EQ(chmod(tree.Path("shared/tandra.ini").c_str(), 0644), 0);
  EXPECT_EQ(tree.Read("shared/tandra.ini"), original);
  // The failed save leaves no second file in the folder either.
  EXPECT_EQ(tree.List("shared"), std::vector<std::string>{"tandra.ini"});
}

// A window for the placement tests, with a minimum size of its own.
struct FakeWindow : PlacedWindow {
  int left = 7, top = 7, width = 300, height = 200, min_width = 0;
  State state = Normal;
  std::string Name() const override { return "FmTandra"; }
  int Left() const override { return left; }
  int Top() const override { return top; }
  int Width() const override { return width; }
  int Height() const override { return height; }
  void SetLeft(int v) override { left = v; }
  void SetTop(int v) override { top = v; }
  // The width taken may be larger than the width asked for, so a caller has to read it back before
  // working out whether the window fits.
  void SetWidth(int v) override { width = v < min_width ? min_width : v; }
  void SetHeight(int v) override { height = v; }
  State GetState() const override { return state; }
  void SetState(State s) override { state = s; }
  int ScreenWidth() const override { return 1024; }
  int ScreenHeight() const override { return 768; }
};

TEST_F(IniFixture, WindowPlacementIsClampedToTheScreen) {
  struct Case {
    const char* keys;
    int left, top, width, height;
    PlacedWindow::State state;
  };
  // Any windowstate but 0 leaves position and size alone, and an unknown one such as 5 also leaves
  // the state Normal. Otherwise the size is at least 10 each way, and a negative or overflowing
  // position becomes 0. An edge may touch the border: 424 + 600 = 1024 stays, while 500 + 600 =
  // 1100 moves left to 0. A width of 2000 is kept, but its left of 5 goes to 0.
  const Case cases[] = {
      {"", 0, 0, 600, 400, PlacedWindow::Normal},
      {"windowstate=2\r\ntop=50\r\n", 7, 7, 300, 200, PlacedWindow::Maximized},
      {"windowstate=1\r\n", 7, 7, 300, 200, PlacedWindow::Minimized},
      {"windowstate=5\r\ntop=50\r\n", 7, 7, 300, 200, PlacedWindow::Normal},
      {"width=3\r\nheight=2\r\n", 0, 0, 10, 10, PlacedWindow::Normal},
      {"top=-40\r\n", 0, 0, 600, 400, PlacedWindow::Normal},
      {"left=500\r\nwidth=600\r\n", 0, 0, 600, 400, PlacedWindow::Normal},
      {"left=424\r\nwidth=600\r\n", 424, 0, 600, 400, PlacedWindow::Normal},
      {"top=368\r\nheight=400\r\n", 0, 368, 600, 400, PlacedWindow::Normal},
      {"top=abc\r\nwidth=\r\n", 0, 0, 600, 400, PlacedWindow::Normal},
      {"width=2000\r\nleft=5\r\n", 0, 0, 2000, 400, PlacedWindow::Normal},
  };
  for (const Case& c : cases) {
    Write(std::string("[_FmTandra]\r\n") + c.keys);
    const TMorvexConfig ini = Open();
    FakeWindow w;
    ini.LoadWindowPlacement(w);
    EXPECT_EQ(w.left, c.left) << c.keys;
    EXPECT_EQ(w.top, c.top) << c.keys;
    EXPECT_EQ(w.width, c.width) << c.keys;
    EXPECT_EQ(w.height, c.height) << c.keys;
    EXPECT_EQ(w.state, c.state) << c.keys;
  }
  // The window's own minimum size takes part in the clamping.
  Write("[_FmTandra]\r\nleft=600\r\nwidth=300\r\n");
  FakeWindow wide;
  wide.min_width = 530;
  Open().LoadWindowPlacement(wide);
  EXPECT_EQ(wide.width, 530);
  EXPECT_EQ(wide.left, 0);

  Write("");
  TMorvexConfig ini = Open();
  FakeWindow saved;
  saved.state = PlacedWindow::Maximized;
  ASSERT_TRUE(ini.SaveWindowPlacement(saved));
  // Position and size are written for a maximized window too, although loading windowstate=2 does
  // not apply them.
  EXPECT_EQ(Bytes(), "[_FmTandra]\r\ntop=7\r\nleft=7\r\nwidth=300\r\nheight=200\r\nwindowstate=2\r\n");
}

}  // namespace
}  // namespace tandra::config
