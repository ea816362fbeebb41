// tandra-cli on a terminal: names that cannot take over the terminal, and the
// progress line, measured and drawn as a terminal shows it.
#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/plan_store.h"
#include "engine/fs/file_copy.h"
#include "tests/support/run_process.h"
#include "tests/support/temp_tree.h"
#include "tests/support/test_hooks.h"

namespace tandra::cli {
namespace {

using test::ProcessResult;
using test::RunProcess;
using test::RunProcessOnTerminal;
using test::TempTree;
using test::TerminalSides;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

const std::string kCli = TANDRA_CLI_PATH;
const std::string kClearLine = "\r\033[K";

// Names that hold what a terminal acts on: a title-setting escape sequence,
// a tab, a byte that is not UTF-8 and the C1 control CSI (U+009B).
const std::string kTitle = "title\033]0;pwned\007.txt";
const std::string kTab = "tab\there.txt";
const std::string kLatin1 = "caf\xe9.txt";
const std::string kCsi = "csi\xc2\x9b" "31m.txt";

// What a terminal would be told, without the progress line's own line clearing.
std::string WithoutLineClearing(std::string text) {
  for (size_t at = text.find(kClearLine); at != std::string::npos; at = text.find(kClearLine, at)) {
    text.erase(at, kClearLine.size());
  }
  return text;
}

bool HasTerminalControls(const std::string& text) {
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\n') || b == 0x7F) return true;
  }
  return text.find("\xc2\x9b") != std::string::npos || text.find("caf\xe9") != std::string::npos;
}

struct CliTerminal : ::testing::Test {
  TempTree tree;
  std::string Plan() const { return tree.Path("plan"); }
  std::vector<std::string> CheckArgs(std::vector<std::string> extra = {}) const {
    std::vector<std::string> argv = {kCli, "check", "--source", tree.Path("src"), "--target", tree.Path("dst"),
                                     "--plan", Plan()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }
};

TEST_F(CliTerminal, NamesAreEscapedOnATerminalAndKeepTheirBytesEverywhereElse) {
  for (const std::string& name : {kTitle, kTab, kLatin1, kCsi}) tree.Add({{name, "x"}}, "src");
  tree.Add({{"dst/"}});
  const ProcessResult shown = RunProcessOnTerminal(CheckArgs({"-v"}), {"TERM=xterm"}, TerminalSides{true, false});
  ASSERT_EQ(shown.exit_code, 0) << shown.err;
  EXPECT_FALSE(HasTerminalControls(shown.out)) << shown.out;
  const std::vector<std::string> lines = SplitLines(shown.out);
  for (const char* escaped : {"title\\033]0;pwned\\a.txt", "tab\\there.txt", "caf\\351.txt", "csi\\302\\23331m.txt"}) {
    EXPECT_THAT(lines, Contains(std::string("新建 ") + escaped + ": not in the target")) << escaped;
  }
  // Into a pipe, in the plan and in the run log the bytes stay as they are.
  const ProcessResult piped = RunProcess(CheckArgs({"-v"}));
  const std::vector<std::string> listed = PlanStore(Plan()).ReadList(ResultList::New).value();
  for (const std::string& name : {kTitle, kTab, kLatin1, kCsi}) {
    EXPECT_THAT(SplitLines(piped.out), Contains("新建 " + name + ": not in the target"));
    EXPECT_THAT(listed, Contains(name));
  }

  // Standard error on a terminal: the failure of an entry named that way.
  ASSERT_TRUE(PlanStore(Plan()).WriteList(ResultList::New, {"../" + kTitle}));
  const ProcessResult failed =
      RunProcessOnTerminal({kCli, "sync", "--plan", Plan(), "--yes"}, {"TERM=xterm"}, TerminalSides{false, true});
  EXPECT_EQ(failed.exit_code, 1);
  const std::string told = WithoutLineClearing(failed.err);
  EXPECT_FALSE(HasTerminalControls(told)) << told;
  EXPECT_THAT(told, HasSubstr("tandra-cli: 失败  新建 " + tree.Path("dst/../title\\033]0;pwned\\a.txt")));
}

TEST_F(CliTerminal, SettingNamesAreEscapedOnATerminalToo) {
  const std::string ini = tree.Path("t.ini");
  // A name may not hold "[" or "]", but ESC c resets a terminal.
  ASSERT_EQ(RunProcess({kCli, "settings", "save", "site\033c\007", "--ini", ini}).exit_code, 0);
  const ProcessResult shown =
      RunProcessOnTerminal({kCli, "settings", "list", "--ini", ini}, {"TERM=xterm"}, TerminalSides{true, false});
  EXPECT_EQ(shown.out, "site\\033c\\a\n");
  EXPECT_EQ(RunProcess({kCli, "settings", "list", "--ini", ini}).out, "site\033c\007\n");
}

TEST_F(CliTerminal, RestoredNamesAreEscapedOnATerminalToo) {
  tree.Add({{"src/"}, {"dst/.tandra-versions/2024-01-01 000000/" + kTitle, "x"}});
  const std::vector<std::string> argv = {kCli, "versions", "restore", "2024-01-01 000000", "--target",
                                         tree.Path("dst")};
  const ProcessResult shown = RunProcessOnTerminal(argv, {"TERM=xterm"}, TerminalSides{true, false});
  ASSERT_EQ(shown.exit_code, 0) << shown.err;
  EXPECT_EQ(shown.out, "----  恢复 " + tree.Path("dst/title\\033]0;pwned\\a.txt") + "\n");
  EXPECT_EQ(tree.Read("dst/" + kTitle), "x");
  // Standard error on a terminal: a file of that name kept as newer.
  ASSERT_EQ(utimensat(AT_FDCWD, tree.Path("dst/.tandra-versions/2024-01-01 000000/" + kTitle).c_str(),
                      std::array<timespec, 2>{timespec{0, 0}, timespec{0, 0}}.data(), 0),
            0);
  tree.Add({{kTitle, "newer"}}, "dst");
  const ProcessResult kept = RunProcessOnTerminal(argv, {"TERM=xterm"}, TerminalSides{false, true});
  EXPECT_EQ(kept.exit_code, 1);
  const std::string told = WithoutLineClearing(kept.err);
  EXPECT_FALSE(HasTerminalControls(told)) << told;
  EXPECT_THAT(told, HasSubstr("tandra-cli: 跳过  恢复 " + tree.Path("dst/title\\033]0;pwned\\a.txt") + ": newer"));
  // Into a pipe the bytes stay as they are.
  EXPECT_EQ(RunProcess(argv).out, "跳过  恢复 " + tree.Path("dst/" + kTitle) + "\n");
}

// The cells that a progress line takes up to the end of `before`: ASCII, and
// the two wide characters of "检查".
int CellsUpTo(const std::string& drawing, const std::string& before) {
  const std::string head = drawing.substr(0, drawing.find(before) + before.size());
  int cells = 0;
  for (const char c : head) cells += static_cast<unsigned char>(c) < 0x80 ? 1 : 0;
  EXPECT_NE(head.find("检查: "), std::string::npos) << head;
  return cells + 4;
}

// Each drawing of the progress line, as the terminal got it.
std::vector<std::string> Drawings(const std::string& err) {
  std::vector<std::string> drawings;
  size_t at = err.find(kClearLine);
  while (at != std::string::npos) {
    const size_t next = err.find(kClearLine, at + kClearLine.size());
    std::string drawing = err.substr(at + kClearLine.size(), next == std::string::npos ? std::string::npos
                                                                                       : next - at - kClearLine.size());
    if (!drawing.empty()) drawings.push_back(drawing);
    at = next;
  }
  return drawings;
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

TEST_F(CliTerminal, TheProgressLineFitsTheTerminalAsItsCharactersAreWide) {
  TANDRA_SKIP_WITHOUT_TEST_HOOKS();
  // Three bytes each, one cell (€) or two (宽); two code points in one cell
  // (e and a combining acute accent).
  struct Case {
    std::string unit;
    int cells;
  };
  const Case cases[] = {{"€", 1}, {"宽", 2}, {"e\xcc\x81", 1}};
  for (const Case& c : cases) {
    std::string name;
    for (int i = 0; i < 70; ++i) name += c.unit;
    tree.Add({{name, "x"}}, "src");
  }
  tree.Add({{"dst/"}});
  constexpr int kColumns = 80;
  const ProcessResult r = RunProcessOnTerminal(CheckArgs(), {"TERM=xterm", "TANDRA_TEST_PROGRESS_UNTHROTTLED=1"},
                                               TerminalSides{false, true}, kColumns);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::vector<std::string> drawings = Drawings(r.err);
  for (const Case& c : cases) {
    bool seen = false;
    for (const std::string& drawing : drawings) {
      if (drawing.find(tree.Path("src/") + c.unit) == std::string::npos) continue;
      seen = true;
      // The last column stays free; the name fills the rest, whole characters only.
      const int room = kColumns - 1 - CellsUpTo(drawing, tree.Path("src/"));
      EXPECT_EQ(static_cast<int>(Count(drawing, c.unit)), room / c.cells) << drawing;
      EXPECT_EQ(drawing.substr(drawing.size() - c.unit.size()), c.unit) << "cut inside a character: " << drawing;
    }
    EXPECT_TRUE(seen) << c.unit;
  }
}

TEST_F(CliTerminal, NothingIsDrawnOnADumbTerminalNorWithoutOne) {
  tree.Add({{"a.txt", "a"}}, "src");
  tree.Add({{"dst/"}});
  for (const char* term : {"TERM=dumb", "TERM="}) {
    const ProcessResult r = RunProcessOnTerminal(CheckArgs(), {term}, TerminalSides{false, true});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_THAT(r.err, IsEmpty()) << term;
  }
  const ProcessResult xterm = RunProcessOnTerminal(CheckArgs(), {"TERM=xterm"}, TerminalSides{false, true});
  EXPECT_THAT(xterm.err, HasSubstr(kClearLine));
  // -q draws nothing either; a pipe never gets the line.
  EXPECT_THAT(RunProcessOnTerminal(CheckArgs({"-q"}), {"TERM=xterm"}, TerminalSides{false, true}).err, IsEmpty());
  EXPECT_THAT(RunProcess(CheckArgs(), "", {"TERM=xterm"}).err, IsEmpty());
}

TEST_F(CliTerminal, ALargeCopyShowsTheShareTheBytesCopiedTheRateAndTheTimeLeft) {
  TANDRA_SKIP_WITHOUT_TEST_HOOKS();
  tree.Add({{"big.bin", std::string(kBlockCopyThreshold + 2 * 1024 * 1024, 'b')}}, "src");
  tree.Add({{"dst/"}});
  ASSERT_EQ(RunProcess(CheckArgs()).exit_code, 0);
  const ProcessResult r =
      RunProcessOnTerminal({kCli, "sync", "--plan", Plan(), "--yes"},
                           {"TERM=xterm", "TANDRA_TEST_PROGRESS_UNTHROTTLED=1"}, TerminalSides{false, true});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The count is of the entries done: the copy at work is not one yet.
  const std::regex bytes_and_rate(
      R"(\[0/1\] [0-9]+% [0-9.]+ (B|KiB|MiB) / 12\.0 MiB, [0-9.]+ (B|KiB|MiB|GiB|TiB)/s, [0-9]+:[0-9]{2} left  新建: )");
  int with_rate = 0;
  for (const std::string& drawing : Drawings(r.err)) {
    if (std::regex_search(drawing, bytes_and_rate)) ++with_rate;
  }
  EXPECT_GT(with_rate, 0) << r.err.substr(0, 2000);
  EXPECT_THAT(r.err, HasSubstr("[0/1] 0% 0 B / 12.0 MiB  新建: " + tree.Path("dst/big.bin")));
}

}  // namespace
}  // namespace tandra::cli
