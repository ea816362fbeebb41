/*
 * Turns a failed CLI11 parse into one line that names the actual mistake. DescribeParseError walks
 * the chain of commands that were recognised, looks first for words none of them took, then for a
 * command still to be chosen, and falls back on the library's own message. NearestName supplies
 * the "did you mean" part by edit distance.
 */
#include "parse_errors.h"

#include <algorithm>
#include <string_view>
#include <vector>

namespace tandra::cli {

namespace {

// Edits from one text to the other: letters inserted, removed, changed, or
// two neighbours swapped.
size_t EditDistance(const std::string& a, const std::string& b) {
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
      // A swap of neighbours counts as one edit, where two changes would cost 2. That lets "snyc"
      // reach "sync", since NearestName allows a word of four letters a single edit. The test on i
      // and j keeps the indexes from going below 0.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

std::vector<std::string> CommandNames(const CLI::App& level) {
  std::vector<std::string> names;
  // The overload with a filter lists the subcommands that were built; the one without, used in
  // CommandsGiven, lists those found on the command line.
  for (const CLI::App* sub : level.get_subcommands([](const CLI::App*) { return true; })) {
    names.push_back(sub->get_name());
  }
  return names;
}

std::vector<std::string> OptionNames(const CLI::App& level) {
  std::vector<std::string> names;
  for (const CLI::Option* option : level.get_options()) {
    // CLI11 stores names without their dashes; they are put back because the typed word is
    // compared with its dashes on.
    for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
    for (const std::string& name : option->get_snames()) names.push_back("-" + name);
  }
  return names;
}

std::string Joined(const std::vector<std::string>& names, std::string_view last_joint) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    // Three names with " or " give "check, sync or plan"; two give "check or sync".
    if (i > 0) out += i + 1 == names.size() ? std::string(last_joint) : std::string(", ");
    out += names[i];
  }
  return out;
}

std::string Suggestion(const std::string& typed, const std::vector<std::string>& known) {
  const std::string nearest = NearestName(typed, known);
  return nearest.empty() ? std::string() : " (did you mean " + nearest + "?)";
}

// The commands given, outermost (the program) first.
std::vector<const CLI::App*> CommandsGiven(const CLI::App& app) {
  std::vector<const CLI::App*> chain{&app};
  while (!chain.back()->get_subcommands().empty()) chain.push_back(chain.back()->get_subcommands().front());
  return chain;
}

// "settings show": the commands given, without the program.
std::string CommandPath(const std::vector<const CLI::App*>& chain) {
  std::string where;
  for (size_t i = 1; i < chain.size(); ++i) where += (where.empty() ? "" : " ") + chain[i]->get_name();
  return where;
}

}  // namespace

std::string HelpHint(const CLI::App& app) {
  const std::string where = CommandPath(CommandsGiven(app));
  return "Try 'tandra-cli " + (where.empty() ? std::string() : where + " ") + "--help' for more information.";
}

std::string NearestName(const std::string& typed, const std::vector<std::string>& known) {
  // One edit per three letters, held between 1 and 3: 4 letters allow 1, 8 allow 2, 12 or more
  // allow 3.
  const size_t allowed = std::min<size_t>(3, std::max<size_t>(1, typed.size() / 3));
  std::string best;
  size_t best_distance = allowed + 1;
  for (const std::string& name : known) {
    const size_t distance = EditDistance(typed, name);
    // Starting at one above the limit rejects names that are too far off, and the strict
    // comparison keeps the earlier name on a tie.
    if (distance < best_distance) {
      best = name;
      best_distance = distance;
    }
  }
  return best;
}

std::string DescribeParseError(const CLI::App& app, const CLI::ParseError& error,
                               const std::vector<std::string>* program_commands) {
  // The commands of a level: the program's as given, the others' as built.
  const auto commands_of = [&](const CLI::App& level) {
    // `app` may have been built with just the command that was typed, so its own list could be too
    // short to name them all.
    return &level == &app && program_commands != nullptr ? *program_commands : CommandNames(level);
  };
  const std::vector<const CLI::App*> chain = CommandsGiven(app);
  const std::string where = CommandPath(chain);
  const std::string prefix = where.empty() ? std::string() : where + ": ";

  // Words that no command took: the first is what went wrong.
  for (size_t i = 0; i < chain.size(); ++i) {
    // Leftover words are checked before the error itself, which may merely report a requirement
    // that the mistyped word left unmet.
    for (std::string word : chain[i]->remaining()) {
      if (word == "--") continue;
      std::string at;
      for (size_t k = 1; k <= i; ++k) at += (at.empty() ? "" : " ") + chain[k]->get_name();
      const std::string for_command = at.empty() ? std::string() : " for " + at;
      if (word.size() > 1 && word[0] == '-') {
        // The value is cut off before the comparison: "--exlude=tmp" after check gives "unknown
        // option --exlude for check (did you mean --exclude?)".
        word = word.substr(0, word.find('='));
        return "unknown option " + word + for_command + Suggestion(word, OptionNames(*chain[i]));
      }
      const std::vector<std::string> commands = commands_of(*chain[i]);
      if (!commands.empty()) {
        return "unknown command \"" + (at.empty() ? word : at + " " + word) + "\"" + Suggestion(word, commands) +
               "; the commands are " + Joined(commands, " and ");
      }
      return "unexpected argument \"" + word + "\"" + for_command +
             " (each option takes one value; quote a value that holds blanks or \";\")";
    }
  }
  // A command that needs one of its own.
  const CLI::App& last = *chain.back();
  const std::vector<std::string> commands = commands_of(last);
  if (!commands.empty() && last.get_subcommands().empty()) {
    return (where.empty() ? std::string("a command is required: ") : where + " needs a command: ") +
           Joined(commands, " or ");
  }
  return prefix + error.what();
}

}  // namespace tandra::cli
