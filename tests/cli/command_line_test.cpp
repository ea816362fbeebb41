// The command line itself: the version, what a mistyped command line is told,
// the help and the man page that must cover it, options that repeat, and
// named settings that do not exist or options a setting cannot keep.
#include <algorithm>
#include <regex>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/plan_store.h"
#include "tests/support/run_process.h"
#include "tests/support/temp_tree.h"

namespace tandra::cli {
namespace {

using test::ProcessResult;
using test::RunProcess;
using test::TempTree;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// The tests start the program as a child process from this path, so command-line behaviour is
// judged by exit status, standard output and standard error.
const std::string kCli = TANDRA_CLI_PATH;
// Root for the man page, the README, the HTML manual and the bash completion script, which are
// read from the source tree and not from an installed copy.
const std::string kSource = TANDRA_SOURCE_DIR;

// The whole output is compared, newline included, so extra text on standard output fails the test
// for either spelling of the flag.
TEST(CliCommandLine, VersionPrintsTheProgramsVersion) {
  for (const char* flag : {"--version", "-V"}) {
    const ProcessResult r = RunProcess({kCli, flag});
    EXPECT_EQ(r.exit_code, 0) << flag;
    EXPECT_EQ(r.out, std::string("tandra-cli ") + TANDRA_VERSION + "\n") << flag;
    EXPECT_THAT(r.err, IsEmpty());
  }
}

// Each case must end with exit status 2, nothing on standard output and exactly the expected first
// line on standard error. Later lines are only searched for the help hint, so their other wording
// is free.
TEST(CliCommandLine, AMistakeIsToldForWhatItIsOnStandardError) {
  struct Case {
    std::vector<std::string> args;
    std::string told;  // the first line of standard error
    std::string hint;  // the help it points to
  };
  // A near miss such as "chek" gets a suggestion, while "frobnicate" is close to no command and
  // gets only the list. The last case has an empty hint, which turns the check for a "Try" line
  // off.
  const Case cases[] = {
      {{}, "tandra-cli: a command is required: check, sync, settings, versions or plan", "tandra-cli --help"},
      {{"chek", "--source", "a"},
       "tandra-cli: unknown command \"chek\" (did you mean check?); the commands are check, sync, settings, versions and plan",
       "tandra-cli --help"},
      {{"frobnicate"}, "tandra-cli: unknown command \"frobnicate\"; the commands are check, sync, settings, versions and plan",
       "tandra-cli --help"},
      {{"--frob"}, "tandra-cli: unknown option --frob", "tandra-cli --help"},
      // A word after "--" goes back to the program, whose commands are all
      // named, though only the one given was built.
      {{"check", "--", "frob"},
       "tandra-cli: unknown command \"frob\"; the commands are check, sync, settings, versions and plan",
       "tandra-cli check --help"},
      {{"plan", "plan", "--", "chek"},
       "tandra-cli: unknown command \"chek\" (did you mean check?); the commands are check, sync, settings, versions "
       "and plan",
       "tandra-cli plan --help"},
      // An unknown option is told, not the --plan that is also missing.
      {{"check", "--sourec", "/x"}, "tandra-cli: unknown option --sourec for check (did you mean --source?)",
       "tandra-cli check --help"},
      {{"sync", "--plan", "p", "--dryrun"}, "tandra-cli: unknown option --dryrun for sync (did you mean --dry-run?)",
       "tandra-cli sync --help"},
      {{"settings", "shwo", "x"},
       "tandra-cli: unknown command \"settings shwo\" (did you mean show?); the commands are list, show, save and "
       "delete",
       "tandra-cli settings --help"},
      {{"settings"}, "tandra-cli: settings needs a command: list, show, save or delete", "tandra-cli settings --help"},
      {{"check", "--plan", "p", "jpg"},
       "tandra-cli: unexpected argument \"jpg\" for check (each option takes one value; quote a value that holds "
       "blanks or \";\")",
       "tandra-cli check --help"},
      {{"check", "--source", "/s"}, "tandra-cli: check: --plan is required", "tandra-cli check --help"},
      {{"check", "--plan", "p", "-q", "--json"}, "tandra-cli: -q cannot go with --json", ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {kCli};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const ProcessResult r = RunProcess(argv);
    EXPECT_EQ(r.exit_code, 2) << c.told;
    EXPECT_THAT(r.out, IsEmpty()) << c.told;
    const std::vector<std::string> err = SplitLines(r.err);
    // This has to stop the test, because reading err[0] of an empty vector is undefined behaviour.
    ASSERT_FALSE(err.empty()) << c.told;
    EXPECT_EQ(err[0], c.told);
    EXPECT_THAT(r.err, Not(HasSubstr("A subcommand is required"))) << c.told;
    if (!c.hint.empty()) {
      EXPECT_THAT(r.err, HasSubstr("Try '" + c.hint + "'")) << c.told;
    }
  }
}

// The options that `--help` of `command` lists, long and short.
std::set<std::string> HelpOptions(const std::vector<std::string>& command) {
  std::vector<std::string> argv = {kCli};
  argv.insert(argv.end(), command.begin(), command.end());
  argv.push_back("--help");
  const ProcessResult r = RunProcess(argv);
  // A fatal ASSERT can't be used here, since it returns without a value and this function returns
  // a set. After a failure the function goes on with whatever was printed.
  EXPECT_EQ(r.exit_code, 0);
  std::set<std::string> options;
  // A name counts only at the start or after a blank or comma, and the group leaves that separator
  // out. From "  -V,--version" it takes "-V" and "--version"; the inner dash of "--dry-run" starts
  // no second match because a letter stands before it.
  const std::regex option(R"((?:^|[ ,])(--?[a-zA-Z][a-z-]*))");
  for (const std::string& line : SplitLines(r.out)) {
    if (line.rfind("  -", 0) != 0) continue;  // option lines start with two blanks and a dash
    // The search starts at 2 to skip the indentation, so it finds the gap between the names and
    // the description. Options mentioned in a description are thereby left out. Without such a
    // gap, find gives npos and the whole line is kept.
    const std::string names = line.substr(0, line.find("  ", 2));
    for (std::sregex_iterator it(names.begin(), names.end(), option), end; it != end; ++it) {
      // The set drops repeats and keeps the names in ascending order, which the comparison with
      // the sorted completions relies on.
      options.insert((*it)[1]);
    }
  }
  return options;
}

// The empty entry stands for the program itself. The man page test and the completion test both
// walk this list, so a new command is covered by them only once it is added here.
const std::vector<std::vector<std::string>> kCommands = {
    {}, {"check"}, {"sync"}, {"settings"}, {"settings", "list"}, {"settings", "show"}, {"settings", "save"},
    {"settings", "delete"}, {"versions"}, {"versions", "list"}, {"versions", "restore"}, {"plan"}, {"plan", "export"}};

TEST(CliCommandLine, HelpShowsValueNamesTheExitStatusesAndAnExample) {
  struct Case {
    std::vector<std::string> command;
    std::vector<std::string> shown;
  };
  // Each text is looked for anywhere in the help, in no particular order. Option texts include the
  // value's name, as in "--source DIR", so renaming the value fails the test just as renaming the
  // option does.
  const Case cases[] = {
      {{}, {"-V,--version", "check", "sync", "settings", "Exit status: 0", "130 for Ctrl+C", "Example:"}},
      {{"check"},
       {"--source DIR", "--target DIR", "--plan PLAN", "--rule RULE", "--include TYPES", "--dir-exclude FRAGMENTS",
        "--since YYYY-MM-DD", "--setting NAME", "--ini FILE", "Exit status: 0", "Example:",
        "--exclude 'tmp;bak'"}},
      {{"sync"}, {"--plan PLAN", "--deploy DIR", "-n,--dry-run", "-q,--quiet", "--json", "Exit status: 0", "Example:"}},
      {{"settings", "save"}, {"--source DIR", "--ini FILE", "Exit status: 0", "Example:"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {kCli};
    argv.insert(argv.end(), c.command.begin(), c.command.end());
    argv.push_back("--help");
    const ProcessResult r = RunProcess(argv);
    ASSERT_EQ(r.exit_code, 0);
    // argv[1] labels the failure with the first word of the command. It exists even for the empty
    // command, where it is "--help".
    for (const std::string& text : c.shown) EXPECT_THAT(r.out, HasSubstr(text)) << argv[1];
    EXPECT_THAT(r.out, Not(HasSubstr(" TEXT"))) << "a value without a name";
  }
  // A setting cannot store the date filter: save does not offer it.
  EXPECT_EQ(HelpOptions({"settings", "save"}).count("--since"), 0u);
}

// The man page's source with its markup taken out: "\-" is "-", "\e" a
// backslash, font changes go.
std::string ManPageText() {
  std::string page = test::ReadFile(kSource + "/docs/tandra-cli.1");
  page = std::regex_replace(page, std::regex(R"(\\f[BIRP])"), "");
  page = std::regex_replace(page, std::regex(R"(\\-)"), "-");
  page = std::regex_replace(page, std::regex(R"(\\e)"), "\\");
  return page;
}

TEST(CliCommandLine, TheManPageDocumentsEveryOptionOfTheHelpAndWhereTheOutputGoes) {
  const std::string page = ManPageText();
  for (const std::vector<std::string>& command : kCommands) {
    for (const std::string& option : HelpOptions(command)) {
      // The characters on both sides must not be lower-case letters or dashes, so "--plan" isn't
      // satisfied by a longer name that begins with it, nor "-n" by the inside of "--new". The
      // option goes into the pattern unescaped, which works because HelpOptions yields only
      // letters and dashes.
      const std::regex documented("(^|[^a-z-])" + option + "([^a-z-]|$)");
      EXPECT_TRUE(std::regex_search(page, documented)) << option << " of " << testing::PrintToString(command);
    }
  }
  // These are matched as raw heading lines, because ManPageText leaves the ".SH" macros in place.
  for (const char* section : {".SH ENVIRONMENT", ".SH STANDARD OUTPUT AND STANDARD ERROR", ".SH JSON OUTPUT",
                              ".SH SIGNALS", ".SH EXIT STATUS", ".SH EXAMPLES"}) {
    EXPECT_THAT(page, HasSubstr(section));
  }
  for (const char* text : {"Ctrl+C", "TERM", "XDG_CONFIG_HOME", "\\udc80"}) EXPECT_THAT(page, HasSubstr(text));
}

// Every ";" of a shell command line lies inside quotes: an unquoted one ends
// the command there.
bool SemicolonsQuoted(const std::string& line) {
  // Holds the quote character that is open, or 0 outside quotes. Only the same character closes
  // it, so an apostrophe within double quotes is plain text. For example, --exclude 'tmp;bak'
  // passes and --exclude tmp;bak does not. A backslash before ";" is not taken as quoting.
  char quote = 0;
  for (const char c : line) {
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == ';') {
      return false;
    }
  }
  return true;
}

TEST(CliCommandLine, ShellExamplesQuoteTheirLists) {
  const std::vector<std::string> sources = {ManPageText(), test::ReadFile(kSource + "/README.md"),
                                            test::ReadFile(kSource + "/docs/manual/cli.html"),
                                            RunProcess({kCli, "--help"}).out, RunProcess({kCli, "check", "--help"}).out,
                                            RunProcess({kCli, "settings", "--help"}).out};
  // Counts only the examples that hold a ";", so the test can't pass merely because the texts have
  // lost their lists or the search no longer finds them.
  int examples = 0;
  for (const std::string& text : sources) {
    bool continued = false;  // the line before ended in a backslash
    for (std::string line : SplitLines(text)) {
      // The loop variable is a copy, so the indentation can be cut off here. A line of blanks
      // becomes empty, since find_first_not_of then gives npos; that is why back() is guarded
      // below.
      line.erase(0, line.find_first_not_of(' '));
      // A continuation line belongs to the example though it doesn't start with the program's
      // name. After "tandra-cli check \" the next line is examined too, and the run ends at the
      // first line without a trailing backslash.
      const bool example = continued || line.rfind("tandra-cli ", 0) == 0;
      continued = example && !line.empty() && line.back() == '\\';
      if (!example) continue;
      if (line.find(';') != std::string::npos) ++examples;
      EXPECT_TRUE(SemicolonsQuoted(line)) << line;
    }
  }
  EXPECT_GT(examples, 0) << "no example with a list was looked at";
}

// What the bash completion offers for the words of a command line, the last
// being the one completed.
std::vector<std::string> Completions(const std::vector<std::string>& words) {
  // The second "bash" becomes $0 and the script's path $1. After the shift, only the words are
  // left as arguments. With three words COMP_CWORD is 2, the index of the last one, just as bash
  // sets it when Tab is pressed.
  std::vector<std::string> argv = {
      "bash", "-c",
      "source \"$1\"; shift; COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); _tandra_cli; "
      "printf '%s\\n' \"${COMPREPLY[@]}\"",
      "bash", kSource + "/data/tandra-cli.bash"};
  argv.insert(argv.end(), words.begin(), words.end());
  const ProcessResult r = RunProcess(argv);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.err, IsEmpty());
  std::vector<std::string> offered = SplitLines(r.out);
  // With no completions, printf still writes one blank line, which must not count as an offer.
  std::erase(offered, "");
  std::sort(offered.begin(), offered.end());
  return offered;
}

// Copying is enough, as a std::set is walked in ascending order, the same order that Completions
// returns.
std::vector<std::string> Sorted(std::set<std::string> names) { return {names.begin(), names.end()}; }

TEST(CliCompletion, OffersTheCommandsAndEveryOptionThatTheHelpShows) {
  using ::testing::ElementsAre;
  EXPECT_THAT(Completions({kCli, ""}), ElementsAre("check", "plan", "settings", "sync", "versions"));
  EXPECT_THAT(Completions({kCli, "versions", ""}), ElementsAre("list", "restore"));
  EXPECT_THAT(Completions({kCli, "se"}), ElementsAre("settings"));
  EXPECT_THAT(Completions({kCli, "settings", ""}), ElementsAre("delete", "list", "save", "show"));
  for (const std::vector<std::string>& command : kCommands) {
    std::vector<std::string> words = {kCli};
    words.insert(words.end(), command.begin(), command.end());
    // Every two-word command gets this filler, those of versions and plan included, so the options
    // must also be offered once a positional word has been typed.
    if (command.size() == 2) words.push_back("NAME");  // the setting's name comes first
    words.push_back("-");
    EXPECT_EQ(Completions(words), Sorted(HelpOptions(command))) << testing::PrintToString(command);
  }
  // The value of an option is never taken for the command.
  EXPECT_EQ(Completions({kCli, "check", "--plan", "sync", "--source", "settings", "-"}),
            Sorted(HelpOptions({"check"})));
}

TEST(CliCompletion, OffersRuleNamesFoldersAndTheNamesOfTheSettings) {
  using ::testing::ElementsAre;
  EXPECT_THAT(Completions({kCli, "check", "--rule", ""}), ElementsAre("always", "different", "newer", "older"));
  EXPECT_THAT(Completions({kCli, "settings", "save", "x", "--rule", "n"}), ElementsAre("newer"));
  TempTree tree;
  // "some-file" starts with the same letter as the folders, so its absence below shows that
  // --source completes folders only.
  tree.Add({{"src/"}, {"sub/"}, {"some-file", "f"}});
  EXPECT_THAT(Completions({kCli, "check", "--source", tree.Path("s")}),
              ElementsAre(tree.Path("src"), tree.Path("sub")));
  const std::string ini = tree.Path("t.ini");
  for (const char* name : {"my site", "other", "omega"}) {
    ASSERT_EQ(RunProcess({kCli, "settings", "save", name, "--ini", ini}).exit_code, 0);
  }
  // The names come from the file that the unfinished command line itself gives with --ini. The
  // blank in "my site" comes back escaped, so that the shell keeps the name as one word.
  EXPECT_THAT(Completions({kCli, "check", "--ini", ini, "--setting", ""}), ElementsAre("my\\ site", "omega", "other"));
  EXPECT_THAT(Completions({kCli, "settings", "show", "--ini", ini, "o"}), ElementsAre("omega", "other"));
  EXPECT_THAT(Completions({kCli, "settings", "delete", "--ini", ini, "m"}), ElementsAre("my\\ site"));
}

// GoogleTest builds a fixture object for each test, so no test sees another's tree or INI file.
struct CliSettingsOptions : ::testing::Test {
  TempTree tree;
  std::string Ini() const { return tree.Path("t.ini"); }
  ProcessResult Run(std::vector<std::string> args) {
    args.insert(args.begin(), kCli);
    return RunProcess(args);
  }
};

TEST_F(CliSettingsOptions, RepeatedFilterOptionsAddUp) {
  tree.Add({{"a.jpg", "a"}, {"b.gif", "b"}, {"c.png", "c"}, {"keep/d.jpg", "d"}, {"skip/e.jpg", "e"},
            {"cache/f.jpg", "f"}},
           "src");
  tree.Add({{"dst/"}});
  const ProcessResult check =
      Run({"check", "--source", tree.Path("src"), "--target", tree.Path("dst"), "--plan", tree.Path("plan"),
           "--include", "jpg", "--include", "gif", "--dir-exclude", "/skip", "--dir-exclude", "/cache"});
  ASSERT_EQ(check.exit_code, 0) << check.err;
  // Were the last value of a repeated option the only one to count, "gif" alone would apply and
  // a.jpg would be absent. As it is, c.png falls to the type filter and both excluded folders drop
  // out with their files.
  EXPECT_THAT(PlanStore(tree.Path("plan")).ReadList(ResultList::New).value(),
              ::testing::UnorderedElementsAre("a.jpg", "b.gif", "keep/", "keep/d.jpg"));
  ASSERT_EQ(Run({"settings", "save", "s", "--ini", Ini(), "--exclude", "tmp", "--exclude", "bak;old",
                 "--dir-include", "/a", "--dir-include", "/b"})
                .exit_code,
            0);
  const std::string shown = Run({"settings", "show", "s", "--ini", Ini()}).out;
  // A value that is already a list is joined to the others with ";", so "tmp" and "bak;old" give
  // three types. The newline in the expected text makes sure that nothing follows them.
  EXPECT_THAT(shown, HasSubstr("FileTypeExcept=tmp;bak;old\n"));
  EXPECT_THAT(shown, HasSubstr("dirInclude=/a;/b\n"));
}

TEST_F(CliSettingsOptions, AnUnknownSettingIsAnErrorThatChangesNothing) {
  tree.Add({{"src/a.txt", "a"}, {"dst/"}});
  ASSERT_EQ(Run({"settings", "save", "Known", "--ini", Ini(), "--source", tree.Path("src"), "--target",
                 tree.Path("dst")})
                .exit_code,
            0);
  const std::string ini_before = tree.Read("t.ini");
  const std::string plan = tree.Path("plan");
  struct Case {
    std::vector<std::string> args;
  };
  // The sync case passes --yes, so its refusal can't be put down to a missing confirmation. The
  // commands are ones that could otherwise write the plan, the target or the INI file, and all
  // three are looked at after the loop.
  const Case cases[] = {
      {{"check", "--setting", "Knwon", "--ini", Ini(), "--plan", plan}},
      {{"sync", "--setting", "Knwon", "--ini", Ini(), "--plan", plan, "--yes"}},
      {{"settings", "show", "Knwon", "--ini", Ini()}},
      {{"settings", "delete", "Knwon", "--ini", Ini()}},
  };
  for (const Case& c : cases) {
    const ProcessResult r = Run(c.args);
    EXPECT_EQ(r.exit_code, 2) << c.args[0];
    EXPECT_THAT(r.err, HasSubstr("tandra-cli: no named setting \"Knwon\" in " + Ini() + "\n")) << c.args[0];
    EXPECT_THAT(r.out, IsEmpty()) << c.args[0];
  }
  EXPECT_FALSE(tree.Exists("plan"));
  EXPECT_EQ(tree.Read("t.ini"), ini_before);
  EXPECT_FALSE(tree.Exists("dst/a.txt"));
  // Names match as the INI file matches sections: ASCII letter case aside.
  const ProcessResult known = Run({"check", "--setting", "KNOWN", "--ini", Ini(), "--plan", plan});
  // The command names neither source nor target, so success means both were taken from the
  // setting. This has to run after the checks above, because it creates the plan.
  EXPECT_EQ(known.exit_code, 0) << known.err;
  EXPECT_EQ(Run({"settings", "delete", "known", "--ini", Ini()}).exit_code, 0);
  EXPECT_THAT(tree.Read("t.ini"), Not(HasSubstr("setting-Known")));
}

// The setting already exists and the refused command also carries a valid new --source. The
// unchanged file shows that the save is refused as a whole and not stored in part.
TEST_F(CliSettingsOptions, SaveRefusesAnOptionThatASettingCannotStore) {
  ASSERT_EQ(Run({"settings", "save", "s", "--ini", Ini(), "--source", "/kept"}).exit_code, 0);
  const std::string before = tree.Read("t.ini");
  const ProcessResult r = Run({"settings", "save", "s", "--ini", Ini(), "--source", "/new", "--since", "2024-01-01"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_THAT(r.err, StartsWith("tandra-cli: a named setting cannot store --since"));
  EXPECT_EQ(tree.Read("t.ini"), before);
}

}  // namespace
}  // namespace tandra::cli
